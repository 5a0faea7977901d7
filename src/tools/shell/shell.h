// The shell tools: the bash tool with its danger classifier, the argument
// vector (wrapper or bwrap sandbox) and filtered child environment, the
// tracker of background children, the process tools that steer them, and the
// test and build runners.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/framework/tool.h"

// ---- Command classifier --------------------------------------------------------

// Pre-check of the bash record: 0, -1304 (refuse) or -1305 (ask).
int morvek_bash_classify(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                         const morvek_harness_config_t *cfg2);
// The reason of an "ask" decision for a command, or NULL; *decision gets the
// classifier's result.
const char *morvek_bash_classify_text(const char *command, int *decision);
bool morvek_bash_word_start(const char *text, size_t pos);
// Offset of the first whole-word occurrence, or -1.
long morvek_bash_find_word(const char *text, const char *word);

// ---- Argument vector and child environment -------------------------------------------

enum {
  MORVEK_BASH_PREFIX_MAX = 94,
  MORVEK_BASH_ARGV_CAP = MORVEK_BASH_PREFIX_MAX + 4,  // plus sh, -c, command, NULL
  MORVEK_BASH_WRAP_BUF = 4096,
  MORVEK_BASH_POOL = 12288
};

// Prefix word count (>0: start argv[0] along PATH), 0 for the plain shell,
// or -1 with *msg set or left NULL.
int morvek_bash_build_argv(const char *command, const char *workdir, const morvek_harness_config_t *cfg,
                           char **argv, const char **msg, char *wrap_buf, char *pool);
// 0 appended, 1 sandbox not available (nothing appended), -1 failure.
int morvek_bash_sandbox_argv(const char *workdir, char **argv, int *count, char *pool, size_t *pool_used);
int morvek_bash_find_bwrap(char *out);
int morvek_bash_resolve_workdir(const char *workdir, char *out);
// NULL only when the arena cannot hold the array: callers must then not
// start the child (never with the unfiltered environment).
char **morvek_bash_child_env(morvek_arena_t *arena, const morvek_json_value_t *env);
int morvek_bash_is_secret_name(const char *name);
int morvek_bash_env_name_blocked(const char *name);
int morvek_bash_sandbox_available(char *buf, size_t size);
// Forgets the cached probe, warning flag and passthrough switch (tests).
void morvek_bash_env_reset(void);

// ---- Background process tracker ----------------------------------------------------

enum { MORVEK_BGPROC_MAX = 64, MORVEK_ERR_BGPROC_FULL = -28 };

struct morvek_bgproc_t {
  int pid;
  uint8_t exited;
  int exit_code;
  int signal;
  int64_t start_ms;
  int stdin_fd;
  char command[256];
  char log_path[512];
};

struct morvek_bgproc_info_t {
  int pid;
  int64_t start_ms;
  int64_t elapsed_ms;
  size_t log_size;
  bool alive;
  bool exited;
  int exit_code, signal;
  const char *command;
  const char *log_path;
};

int morvek_bgproc_add(int pid, const char *command, const char *log_path, const morvek_harness_config_t *cfg);
// Holds a slot (pid 0) for a child about to start: 0, or -28 with 64 live children.
int morvek_bgproc_reserve(void);
// Gives back a held slot when the spawn failed.
void morvek_bgproc_release(void);
void morvek_bgproc_reap(void);
int morvek_bgproc_list_alive(int *pids, int capacity);
int morvek_bgproc_count_alive(void);
int morvek_bgproc_list(morvek_bgproc_info_t *out, int capacity);
int morvek_bgproc_get(int pid, morvek_bgproc_info_t *out);
int morvek_bgproc_signal(int pid, int signo);
int morvek_bgproc_set_stdin(int pid, int fd);
long morvek_bgproc_write_stdin(int pid, const void *data, size_t len);
int morvek_bgproc_close_stdin(int pid);
int morvek_bgproc_count(void);
void morvek_bgproc_cleanup(void);

// ---- Bash tool -------------------------------------------------------------------

int morvek_bash_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                        morvek_tool_output_t *out, void *user_data);
void morvek_bash_strip_ansi(char *text, size_t *len);

// ---- Process tools ------------------------------------------------------------------

const char *morvek_process_state_word(const morvek_bgproc_info_t *info, char *buf, size_t size);

// ---- Test and build runners ------------------------------------------------------------

int morvek_test_fail_summary(const char *output, const char *framework, char *buf, size_t size, int *count);

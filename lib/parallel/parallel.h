// Parallel job engine: turns input items, groups, combinations or blocks of a
// stream into shell command lines from a template and runs them on a pool of
// worker threads. Input values are always quoted for the shell unless the
// caller says each input is itself a command (raw_values); a job whose input
// cannot be placed as data where its field stands is refused: "morvek
// parallel: job N: an input cannot be placed safely in the command (CONTEXT)"
// on the error stream, and it counts as failed.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/core/arena.h"

// Result codes of morvek_parallel_run (0 or more: the number of failed jobs).
enum {
  MORVEK_ERR_PARALLEL_ARGS = -22,       // engine, template, out or err missing
  MORVEK_ERR_PARALLEL_JOBLIST = -1061,  // the job list cannot be built, or pipe mode without a descriptor
  MORVEK_ERR_PARALLEL_INTERRUPTED = -1063,
  MORVEK_ERR_PARALLEL_RESOURCES = -1065  // arena, locks, threads, or no worker able to take jobs
};

enum {
  MORVEK_PARALLEL_PROGRESS_NONE = 0,
  MORVEK_PARALLEL_PROGRESS_BAR = 1,
  MORVEK_PARALLEL_PROGRESS_ETA = 2,
  MORVEK_PARALLEL_PROGRESS_COUNT = 3
};

struct morvek_parallel_opts_t {
  int32_t jobs;           // at once; negative: processors; 0: unlimited (256)
  bool keep_order;
  bool line_buffer;       // wins over keep_order
  bool tag;
  const char *tagstring;  // NULL: "{}" ("{#}" in pipe mode)
  const char *colsep;     // extended regex splitting items into columns
  bool header;
  bool xapply;
  bool shuf;
  bool null_sep;
  int32_t max_args;
  int32_t max_lines;
  bool dry_run;
  const char *results_dir;
  const char *joblog;     // appended to; the header only goes into an empty file
  int32_t timeout_ms;     // 0 or negative: none
  int32_t retries;        // extra attempts; negative counts as 0
  double delay_sec;
  bool pipe;
  int64_t block_size;     // 0: 1 MiB
  int32_t progress;       // MORVEK_PARALLEL_PROGRESS_*
  const char *halt;
  bool honour_interrupt;
  // Values are inserted unquoted: set only when each input is itself a command.
  bool raw_values;
  // Environment of every job (NULL-terminated "NAME=value"); NULL: our own.
  char *const *env;
  // Words run before "/bin/sh" "-c" command (a wrapper or sandbox); the first
  // is the program, searched along PATH. NULL or empty: /bin/sh itself.
  char *const *argv_prefix;
};

struct morvek_parallel_t {
  morvek_parallel_opts_t opts;
  int32_t processors;
  int32_t capped_jobs;  // of the last run
};

struct morvek_parallel_source_t {
  char **items;
  size_t count;
};

struct morvek_parallel_job_t {
  int64_t seq;       // 1-based, input order; "{#}"
  int64_t slot;      // 1-based worker number; "{%}"
  int64_t start_ms;
  char **args;       // args[0] whole input text (may be NULL), args[1..nargs]
  int64_t nargs;
  int64_t nitems;    // grouped items or columns; 0 for a single item
  char *block;       // pipe mode (heap, NUL-terminated)
  int64_t block_len;
  char *output;      // kept output (heap), keep-order mode only
  int64_t output_len;
  bool capped;
  int32_t exit_code; // -1 killed by a time-out or the halt test; 127 no shell
  bool done;
  bool failed;
};

// One segment of a template word: literal text or a field.
struct morvek_parallel_seg_t {
  bool is_field;
  const char *text;
  size_t length;
  int32_t column;  // 1-based
  int32_t kind;    // MORVEK_PARALLEL_FIELD_*
  bool whole;
};

enum {
  MORVEK_PARALLEL_FIELD_TEXT = 0,     // {} {n}
  MORVEK_PARALLEL_FIELD_NOEXT = 1,    // {.}
  MORVEK_PARALLEL_FIELD_BASE = 2,     // {/}
  MORVEK_PARALLEL_FIELD_DIR = 3,      // {//}
  MORVEK_PARALLEL_FIELD_BASENOEXT = 4,  // {/.}
  MORVEK_PARALLEL_FIELD_SEQ = 5,      // {#}
  MORVEK_PARALLEL_FIELD_SLOT = 6      // {%}
};

// Growable heap text, NUL kept after the data.
struct morvek_parallel_buf_t {
  char *data;
  size_t length;
  size_t capacity;
};

// Online processors, clamped to 1 .. INT32_MAX.
int32_t morvek_parallel_default_jobs(void);
// Copies the options (zero for NULL); negative jobs become the processor
// count, a block size of 0 becomes 1 MiB. NULL when out of memory.
morvek_parallel_t *morvek_parallel_new(const morvek_parallel_opts_t *opts);
void morvek_parallel_free(morvek_parallel_t *engine);
// Jobs of the last run whose output passed the per-job cap; 0 for NULL.
int32_t morvek_parallel_capped_jobs(const morvek_parallel_t *engine);

// Builds the jobs and runs them; job output and dry-run lines go to out,
// messages and progress lines to err. fd: where items (or pipe blocks) are
// read when no source has items; negative: standard input for items.
// The number of failed jobs, or a MORVEK_ERR_PARALLEL_* code.
int morvek_parallel_run(morvek_parallel_t *engine, const char *tmpl, const morvek_parallel_source_t *sources,
                        size_t nsources, int fd, FILE *out, FILE *err);

// Expands a template for one job into the arena, each value quoted for the
// shell where it stands, so that it reaches the shell as data in every
// context: it ends no comment, here-document or word, and joins no
// redirection ("{}>out" with "2" is quoted), parameter name ("${}" gets a
// literal "$") or arithmetic expression. 0, -12, or -22: template, arena or
// out missing, or a value that no quoting can place (a newline in a comment,
// a value that is not bare inside $(( )), a field in a here-document's
// delimiter word, a here-document line holding value bytes that equals the
// delimiter).
int morvek_parallel_expand(const char *tmpl, char *const *args, int64_t nargs, int64_t nitems, char *const *names,
                           int64_t seq, int64_t slot, morvek_arena_t *arena, char **out);
// As morvek_parallel_expand; a refused placement names its context in
// *context: "comment", "here-document" or "arithmetic".
int morvek_parallel_expand_checked(const char *tmpl, char *const *args, int64_t nargs, int64_t nitems,
                                   char *const *names, int64_t seq, int64_t slot, morvek_arena_t *arena, char **out,
                                   const char **context);
// As morvek_parallel_expand; quote false inserts values as they are (tag
// texts, and commands whose inputs are commands themselves).
int morvek_parallel_expand_ex(const char *tmpl, char *const *args, int64_t nargs, int64_t nitems,
                              char *const *names, int64_t seq, int64_t slot, bool quote, morvek_arena_t *arena,
                              char **out);
// Splits text at the matches of an extended regex: columns is the arena
// array [NULL, column 1, ..., column count]. 0, -1 (bad pattern or matcher
// failure) or -12.
int morvek_parallel_colsep_split(morvek_arena_t *arena, const char *text, const char *pattern, char ***columns,
                                 size_t *count);
// Appends bytes (first capacity 256, then doubling). 0 or -12.
int morvek_parallel_buf_append(morvek_parallel_buf_t *buf, const char *bytes, size_t length);
void morvek_parallel_buf_free(morvek_parallel_buf_t *buf);

// Writes data with "tag\t" before each line; a last piece without a newline
// gets none added. NULL tag: the data unchanged.
void morvek_parallel_write_tagged(FILE *stream, const char *tag, const char *data, size_t length);

// Test hook: when set, asked before each worker's thread start (what 0) and
// capture-buffer allocation (what 1) with the 0-based slot; true makes that
// step fail. Process-wide; for tests only.
typedef bool (*morvek_parallel_fault_fn)(int what, int slot);
void morvek_parallel_set_fault_hook(morvek_parallel_fault_fn hook);

// Program entry: the start-up sequence main runs (open-files limit, the
// multi-call rewrite, signals, options, configuration, network policy, the
// first word) and the one shutdown routine every path ends in.
#pragma once

// Most arguments the multi-call rewrite takes: one more entry (the word) is
// inserted, and the vector stays NULL-terminated.
#define MORVEK_MAIN_MAX_ARGS 255

// Everything main does; returns the exit status.
int morvek_cli_main(int argc, char **argv);

// Runs before main: MORVEK_TERMINAL_RIGHT_MARGIN, when it is a whole base-10
// number 0..10, becomes the terminal layer's explicit right margin; any other
// value (empty, "3x", "11") is ignored.
void morvek_main_read_right_margin(void);

// Multi-call rule. When argv[0]'s last component is "morvek-WORD" or a bare
// WORD of the vocabulary (never "morvek" itself) and argc <= 255, fills `out`
// (room for MORVEK_MAIN_MAX_ARGS + 2 entries) with argv[0], WORD, argv[1..]
// and a NULL, and returns the new count; otherwise returns 0 and leaves `out`
// alone.
int morvek_main_multicall_rewrite(int argc, char **argv, char **out);

// Soft RLIMIT_NOFILE below 8192 is raised to min(hard, 8192).
void morvek_main_raise_nofile(void);

// Job control: SIGTSTP takes the scroll region, cursor row and cursor
// visibility back to normal (on a terminal only, so piped output never gets
// escape bytes) and then stops; SIGCONT asks the UI to redraw and re-arms the
// SIGTSTP handler. Installed by morvek_main_install_job_control.
void morvek_main_on_sigtstp(int sig);
void morvek_main_on_sigcont(int sig);
void morvek_main_install_job_control(void);

#include <stddef.h>

struct morvek_cli_opts_t;
struct morvek_config_t;
struct morvek_permission_rule_t;

// Configuration, in this order: built-in defaults, the file, the environment,
// the permission rules (process-wide table), the provider sections (into the
// settings' provider table; a first run migrates top-level endpoint settings
// into a "default" section), then the active provider's values. Returns the
// file's load result (-1010: there is no file; defaults are used).
int morvek_main_load_config(morvek_config_t *config);
// Reads up to 16 provider sections into the process-wide table; a failed read
// empties it.
void morvek_main_reload_providers(void);
// The permission rules read at start-up (NULL and 0 when none).
const morvek_permission_rule_t *morvek_main_permission_rules(size_t *count);

// Network policy: no-network from --no-network or MORVEK_NO_NETWORK (set,
// not empty, not beginning with "0"), written back into opts; the allowed
// hosts from MORVEK_WEB_ALLOWED_HOSTS; the byte limit from MORVEK_WEB_MAX_BYTES;
// allow-local from --allow-local or MORVEK_WEB_ALLOW_LOCAL beginning with
// "1", "t" or "T".
void morvek_main_apply_network_policy(morvek_cli_opts_t *opts);

// Releases every process-wide service in a fixed order. Every exit path of
// main after option parsing calls it, as do subcommands that start services.
void morvek_main_shutdown(void);

// Hooks: the user's shell commands run at fixed points of a session (session
// start and end, each prompt, an interrupted turn) and around every tool
// call. The command gets a JSON payload on stdin; its output is captured
// into the caller's buffers and its exit status is its answer. A hook never
// outlives its deadline: the whole process group is killed.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"

struct morvek_harness_config_t;

enum { MORVEK_HOOKS_TIMEOUT_MS = 5000 };

// 0 when the command was started (its outcome in *exit_status: the exit code,
// or -1 when it was killed, timed out, could not be read or its stdout was
// cut at the buffer), -1 when it could not be started. Buffers may be NULL
// with capacity 0; both are emptied first. Notices go to `notice` (may be NULL).
int morvek_hooks_run(const char *command, const char *payload, char *out, size_t out_cap, char *err,
                     size_t err_cap, int *exit_status, const morvek_harness_config_t *notice);
// Runs with a deadline of its own (tests; the program always uses 5000 ms).
int morvek_hooks_run_ms(const char *command, const char *payload, char *out, size_t out_cap, char *err,
                        size_t err_cap, int *exit_status, const morvek_harness_config_t *notice, int timeout_ms);

// Session payloads in the arena, NULL when it is exhausted.
const char *morvek_hooks_session_start_payload(morvek_arena_t *arena, const char *session_id, const char *model);
const char *morvek_hooks_user_prompt_payload(morvek_arena_t *arena, const char *prompt);
const char *morvek_hooks_stop_payload(morvek_arena_t *arena, const char *session_id);
const char *morvek_hooks_session_end_payload(morvek_arena_t *arena, const char *session_id, int64_t messages);

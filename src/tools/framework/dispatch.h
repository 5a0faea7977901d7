// The tool dispatcher: one tool call from the model, through lookup,
// whitelist, argument parsing and schema check, permission decision and
// approval prompt, the PreToolUse hook, the handler, truncation marking, the
// PostToolUse hook and spilling, to one result record. Every refusal reaches
// the model as a JSON object it can act on. It keeps no state between calls
// and may run on several threads at once (each with its own arena).
#pragma once
#include <stddef.h>
#include <stdio.h>

#include "net/api.h"
#include "runtime/core/arena.h"
#include "tools/framework/tool.h"

// 0 success; the handler's non-zero value when it failed; or a negative code
// (-1300 not found, -1304 whitelist or policy or user or hook, -1301 bad
// arguments, -1305/-1306 approval needed, -12). `cfg` may be NULL.
int morvek_tools_dispatch(const morvek_api_tool_call_t *call, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                          morvek_tool_result_t *result);

// {"error_code","hint","detail","suggested_next_tool":"ask_user_question"},
// values escaped and cut (63, 255 and 8191 bytes) on whole characters and
// escapes; NULL when the arena is exhausted.
const char *morvek_tools_error_json(morvek_arena_t *arena, const char *code, const char *hint, const char *detail);
void morvek_tools_set_error(morvek_tool_result_t *result, morvek_arena_t *arena, const char *code, const char *hint,
                            const char *detail);
// A notice of at most 511 bytes through the context's UI table (flag 0);
// without a context, a table or its tool-output slot nothing is shown (a
// front end without a table, such as remote-exec, keeps its streams clean).
void morvek_tools_notice(const morvek_harness_config_t *cfg, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
void morvek_tools_report_truncation(morvek_harness_config_t *cfg, const char *kind, size_t captured, size_t total,
                                    int total_known, const char *hint);
// The kind of the last well-formed marker in the text, or NULL.
const char *morvek_tools_find_truncation_kind(const char *text);
const char *morvek_tools_canonical_kind(const char *kind);
int morvek_tools_edit_distance(const char *a, const char *b);
// The exit code of a trailing "[exit code: N]" line, or -1.
int morvek_tools_parse_exit_code(const char *text);
// JSON-escapes at most `limit` bytes of output, never splitting a character
// or an escape; *consumed (may be NULL) receives the input bytes taken.
const char *morvek_tools_escape_cut(morvek_arena_t *arena, const char *text, size_t limit, size_t *consumed);

// ---- Approval prompt ---------------------------------------------------------------

// Runs the prompt for a decision of -1305 or -1306: 0 to go on (*args may
// be replaced by edited arguments), or -1304 with the refusal in `result`.
int morvek_tools_approval_prompt(const morvek_tool_def_t *tool, const morvek_json_value_t **args,
                                 const char *args_text, int decision, morvek_arena_t *arena,
                                 morvek_harness_config_t *cfg, morvek_tool_result_t *result);
// Hands the terminal to "/bin/sh -c command"; its result, -1 for an empty one.
int morvek_tools_run_interactive(const char *command, const morvek_harness_config_t *cfg);
// One key from standard input within the countdown (0 or less: wait), or
// the default at end of input or when the time runs out; -1 when the user
// interrupted (Ctrl-C) while it waited.
int morvek_tools_read_key(int countdown_ms, int default_key);
void morvek_tools_format_approval(char *title, size_t title_cap, char *argline, size_t arg_cap, const char *tool,
                                  const char *badges, const char *primary);
void morvek_tools_print_approval_prompt(FILE *stream, const char *tool, const char *badges, const char *primary,
                                        int ask_only, int default_key);

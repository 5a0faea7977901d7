// Slash commands of the REPL beyond the registry's own, by family: the
// session commands, the knowledge and inspection commands with their small
// services, the skill, agent and review commands with the one side-turn
// runner, and the compact and plan commands. Internal to src/cli. Every
// handler takes the text after the command name and returns 0 (-1 where
// stated); a bad argument prints the usage line and changes nothing.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "agent/conversation.h"
#include "runtime/core/arena.h"

struct morvek_agent_options_t;
struct morvek_agent_file_t;
struct morvek_footer_web_source_t;
struct morvek_repl_t;

// The text after leading blanks and tabs ("" for NULL).
inline const char *morvek_repl_skip_blanks(const char *s) {
  if (!s) return "";
  while (*s == ' ' || *s == '\t') s++;
  return s;
}
// The running REPL when it has conversation, configuration and command
// line; else NULL after "TAG: unavailable" on stderr.
morvek_repl_t *morvek_repl_full_context(const char *tag);

// ---- Session commands -------------------------------------------------------------
int morvek_slash_session(const char *args, intptr_t extra);
int morvek_slash_sessions(const char *args, intptr_t extra);  // -1 on a bad order word
int morvek_slash_fork(const char *args, intptr_t extra);
int morvek_slash_show(const char *args, intptr_t extra);
int morvek_slash_last(const char *args, intptr_t extra);
int morvek_slash_history(const char *args, intptr_t extra);
int morvek_slash_context(const char *args, intptr_t extra);  // -1 when the scratch arena fails

// Writes text to the user's pager (PAGER, else "less -R", then "more"; a
// pager the shell cannot find counts as failed), else to stdout. The footer
// comes down for the pager's time and goes up again afterwards.
void morvek_repl_page_text(const std::string &text);

// ---- Knowledge and inspection ----------------------------------------------------------
int morvek_slash_instructions(const char *args, intptr_t extra);
int morvek_slash_agent_list(const char *args, intptr_t extra);
int morvek_slash_agent_show(const char *args, intptr_t extra);
int morvek_slash_subagent_list(const char *args, intptr_t extra);
int morvek_slash_memory(const char *args, intptr_t extra);

// Builds the system prompt again from the command line (interactive, with
// the REPL's review flag, which the session gets too) and sets it on the
// conversation. 0; -1 after "LABEL: unavailable" or "LABEL: out of memory"
// on stderr, or when the build fails.
int morvek_repl_rebuild_system_prompt(const char *label);
// One instruction folder (1 user, 0 project) under its title; nothing when
// the folder cannot be loaded.
void morvek_repl_list_instructions(int scope, const char *title);

typedef bool (*morvek_snapshot_filter_fn)(const morvek_conv_touched_file_t *row);
// Tier filters: modified; read and not modified; only inspected.
bool morvek_repl_snapshot_tier1(const morvek_conv_touched_file_t *row);
bool morvek_repl_snapshot_tier2(const morvek_conv_touched_file_t *row);
bool morvek_repl_snapshot_tier3(const morvek_conv_touched_file_t *row);
enum { MORVEK_SNAPSHOT_BYTES_MAX = 51200, MORVEK_SNAPSHOT_FILES_MAX = 5 };
// Appends "[restored file snapshot: PATH]" user messages for rows the filter
// takes, while fewer than `most` were restored and no interrupt is pending.
// A path the policy blocks or the read pre-check refuses (secrets), a final
// symbolic link, anything but a regular file (a FIFO is never waited on)
// and an empty file are passed over; at most 51200 bytes of each are read.
// The number restored.
size_t morvek_repl_restore_file_snapshots(morvek_conv_t *conv, morvek_arena_t *arena,
                                          const morvek_conv_touched_file_t *rows, size_t count, size_t most,
                                          morvek_snapshot_filter_fn filter);
// Copies the run options' zone settings into the conversation; 1 when zoned
// compaction is on, else 0 (also without a REPL or conversation).
int morvek_repl_apply_zone_settings(void);

// A row of /context's per-tool table.
struct morvek_repl_context_row_t {
  const char *label;
  int64_t tokens;
};
// qsort order: the larger estimate first; equal rows compare equal.
int morvek_repl_context_row_order(const void *a, const void *b);

// Hands the status footer the live mirror's hooks (the session's footer
// record, or a temporary one sharing the conversation), drops its cached
// figures and redraws.
void morvek_repl_footer_show_mirror(const morvek_footer_web_source_t *source);
// The warning of a mirror listening on every interface, then its addresses.
void morvek_repl_mirror_warning(FILE *out, unsigned port);

// ---- Web mirror ---------------------------------------------------------------------------
struct morvek_ui_ops_t;
int morvek_slash_start_web(const char *args, intptr_t extra);  // [port] [127.0.0.1|0.0.0.0]
int morvek_slash_stop_web(const char *args, intptr_t extra);
int morvek_slash_clear_web(const char *args, intptr_t extra);
int morvek_slash_webmirror_status(const char *args, intptr_t extra);
// 0 when user and password are cached afterwards (environment or a prompt
// on the terminal; a password needs 12 bytes or more), else -1.
int morvek_repl_mirror_credentials(void);
// Starts the mirror on the address ("127.0.0.1" or "0.0.0.0") and port
// (0: a free one), tees the output into it and prints the report.
void morvek_repl_mirror_start(const char *address, int port);
// Stops and frees the mirror in *place (nothing when empty): the goodbye
// text as the viewers' last screen, the tee and the server off, the UI
// table's input descriptor and the footer's mirror status cleared. `forget`
// wipes the cached credentials too.
void morvek_mirror_stop(void **place, morvek_ui_ops_t *ui, const char *goodbye, int forget);
// The REPL's leaving: stop with the goodbye text and forget the credentials.
void morvek_repl_mirror_shutdown(morvek_repl_t *r);
// 1 when the text is not empty after trimming white space in place.
int morvek_repl_trim(char *text);

// ---- Skill, agent and review commands ------------------------------------------------------
int morvek_slash_skill(const char *args, intptr_t extra);
int morvek_slash_agent_run(const char *args, intptr_t extra);
int morvek_slash_review(const char *args, intptr_t extra);
int morvek_slash_subagent_resume(const char *args, intptr_t extra);

// "[KIND: NAME]\nBODY\n\nUser input: USER" with every line that begins with
// "=== " turned into "___ ", so injected text cannot open a section marker.
std::string morvek_repl_inject_text(const char *kind, const char *name, const char *body, const char *user);
// One agent turn with `opts` in place of the REPL's run options, the prompt
// appended first. No hook runs and nothing is saved. `tag` names the caller
// in messages; a non-zero review state goes to the footer.
void morvek_repl_run_side_turn(const char *tag, const char *prompt, morvek_agent_options_t *opts, int review);
// The agent's run options and text, then a side turn. 0, or -1 when the REPL
// lacks conversation, configuration or command line.
int morvek_repl_agent_run(const morvek_agent_file_t *agent, const char *user_text);

// ---- Compact and plan ----------------------------------------------------------------------
int morvek_slash_compact(const char *args, intptr_t extra);
int morvek_slash_plan(const char *args, intptr_t extra);
enum { MORVEK_COMPACT_SUMMARY_MAX = 32768, MORVEK_COMPACT_KEEP_TOKENS = 40000 };
// The summary turn's content callback: appends to the process-wide summary
// buffer, at most 32767 bytes kept. 0.
int morvek_repl_compact_collect(const char *text, void *user_data);
// The buffer's text and its length (tests).
const char *morvek_repl_compact_summary(size_t *len);
void morvek_repl_compact_summary_reset(void);

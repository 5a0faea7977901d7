// Knowledge and inspection commands: /instructions, /agent-list,
// /agent-show, /subagent-list and /memory, with the small services other
// commands share (system-prompt rebuild, file snapshots after a compaction,
// zone settings, /context's row order, the mirror's footer hooks and
// warning). Nothing here writes a file; a snapshot never follows a final
// link or waits on anything but a regular file.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/agent_options.h"
#include "agent/compact.h"
#include "agent/conversation.h"
#include "agent/session.h"
#include "cli/options.h"
#include "cli/repl.h"
#include "cli/repl_commands.h"
#include "cli/repl_internal.h"
#include "ext/agents.h"
#include "ext/instructions.h"
#include "ext/memory.h"
#include "ext/transcript.h"
#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "system_prompt/sysprompt.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "ui/footer.h"

// ---- System prompt ------------------------------------------------------------------

morvek_repl_t *morvek_repl_full_context(const char *tag) {
  // Returns the current REPL when its conversation, config and cli are set. Otherwise it prints
  // "tag: unavailable" to stderr and returns null, so a caller can give up without a message of
  // its own. The session isn't checked; callers must test it themselves.
  morvek_repl_t *r = morvek_repl_current();
  if (r && r->conversation && r->config && r->cli) return r;
  fprintf(stderr, "%s: unavailable\n", tag ? tag : "");
  return nullptr;
}

// Builds the prompt text anew from config and the command-line options, then puts it into the
// running conversation. Returns 0 on success and -1 on failure, and every way out with -1 comes
// before or at the final set call, so nothing here touches the old prompt earlier.
int morvek_repl_rebuild_system_prompt(const char *label) {
  if (!label) label = "";
  morvek_repl_t *r = morvek_repl_full_context(label);
  if (!r) return -1;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) {
    fprintf(stderr, "%s: out of memory\n", label);
    return -1;
  }
  // The options start from the command line, then interactive and review are overridden with the
  // state of this REPL. The review mode may differ from what the command line gave, and the
  // session gets the same value so that the prompt and the session agree.
  morvek_cli_run_opts_t run;
  morvek_cli_run_opts_init(&run, r->cli);
  run.interactive = 1;
  run.review = r->review;
  if (r->session) morvek_session_set_review(r->session, r->review != 0);
  morvek_sysprompt_opts_t so;
  morvek_repl_sysprompt_opts(&so, &run);
  // A rebuild in the middle of a chat reports only its failure.
  so.quiet = true;
  // The text is built in this call's arena, so no code here may hold on to it after the return.
  char *text = morvek_sysprompt_build(arena.get(), r->config, &so, nullptr);
  if (!text) return -1;
  return morvek_conv_set_system_prompt(r->conversation, text) == 0 ? 0 : -1;
}

// ---- /instructions ---------------------------------------------------------------------

void morvek_repl_list_instructions(int scope, const char *title) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) {
    fputs("instructions: out of memory\n", stderr);
    return;
  }
  morvek_instruction_t *entries = nullptr;
  int32_t count = 0;
  morvek_instr_stats_t stats{};
  // A failed load returns before the title is printed, so a scope that can't be read leaves no
  // empty heading behind.
  if (morvek_instructions_load_scope(scope, nullptr, arena.get(), &entries, &count, &stats) != 0) return;
  printf("%s:\n", title);
  for (int32_t i = 0; i < count; i++) {
    const morvek_instruction_t &e = entries[i];
    printf("  %s", e.file ? e.file : "");
    // Each entry gets one tag and the first match wins: a non-empty apply_to hides the mode, and a
    // mode shows when the entry isn't marked always.
    if (e.apply_to && *e.apply_to)
      printf("  [applyTo=%s · Phase 2, deferred]", e.apply_to);
    else if (!e.always && e.mode && *e.mode)
      printf("  [mode=%s]", e.mode);
    else
      fputs("  [always]", stdout);
    if (e.description && *e.description) printf(" — %s", e.description);
    fputs("\n", stdout);
  }
  if (count == 0) fputs("  (none)\n", stdout);
  if (stats.truncated) fputs("  (list truncated — too many files)\n", stdout);
}

int morvek_slash_instructions(const char *args, intptr_t) {
  const char *a = morvek_repl_skip_blanks(args);
  // The character after the word must be the end or a space, so "reload" and "reload now" match
  // while "reloaded" falls through to the listing. a[6] is read after the first six characters
  // have matched, which keeps the access inside the string.
  if (strncmp(a, "reload", 6) == 0 && (a[6] == 0 || a[6] == ' ')) {
    morvek_repl_t *r = morvek_repl_current();
    // Tested here, ahead of the same test in morvek_repl_full_context, so that the message names
    // the reload.
    if (!r || !r->conversation || !r->config || !r->cli) {
      fputs("instructions: reload unavailable\n", stderr);
      return 0;
    }
    if (morvek_repl_rebuild_system_prompt("instructions") == 0)
      fputs("Instructions reloaded into the system prompt.\n", stdout);
    fflush(stdout);
    return 0;
  }
  morvek_repl_list_instructions(MORVEK_INSTR_SCOPE_USER, "User-global (~/.config/morvek/instructions)");
  morvek_repl_list_instructions(MORVEK_INSTR_SCOPE_PROJECT, "Project-local (./.morvek/instructions)");
  fputs("\nDrop .md files in either directory to add instructions. README.md and dotfiles are ignored.\n", stdout);
  fflush(stdout);
  return 0;
}

// ---- /agent-list and /agent-show ---------------------------------------------------------

int morvek_slash_agent_list(const char *args, intptr_t) {
  // strtok_r cuts its text in place and args is const, so the words are split in a copy. Text past
  // 127 bytes is dropped, and words other than the flag are ignored.
  char buf[128];
  snprintf(buf, sizeof buf, "%s", args ? args : "");
  bool hidden = false;
  char *save = nullptr;
  for (char *w = strtok_r(buf, " \t", &save); w; w = strtok_r(nullptr, " \t", &save))
    if (strcmp(w, "--include-hidden") == 0) hidden = true;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return -1;
  morvek_agent_file_t **entries = nullptr;
  int32_t count = 0;
  // An error is a warning here: whatever entries the scan did deliver are still listed below.
  if (morvek_agents_list_files(nullptr, arena.get(), &entries, &count) != 0)
    fputs("Warning: agent list encountered errors\n", stdout);
  if (!entries || count <= 0) {
    fputs("No agents registered.\n", stdout);
    fflush(stdout);
    return 0;
  }
  printf("Loaded agents (%d):\n", count);
  for (int32_t i = 0; i < count; i++) {
    const morvek_agent_file_t *e = entries[i];
    // The flag brings hidden agents back into the list, where the row marks them with [hidden].
    // Null slots in the array are passed over.
    if (!e || (e->hidden && !hidden)) continue;
    const char *path = e->path && *e->path ? e->path : nullptr;
    printf("  - %s (%s): %s%s\n    max_rounds: %d, priority: %d, file: %s\n", e->name ? e->name : "",
           path ? path : "?", e->description && *e->description ? e->description : "(no description)",
           e->hidden ? " [hidden]" : "", e->max_rounds, e->priority, path ? path : "(unknown)");
  }
  fflush(stdout);
  return 0;
}

int morvek_slash_agent_show(const char *args, intptr_t) {
  const char *a = morvek_repl_skip_blanks(args);
  // The name is the first word and the rest of the line is ignored. A length of 0 means no
  // argument or blanks alone, which gets the usage line.
  size_t n = strcspn(a, " \t");
  if (n == 0) {
    fputs("Usage: /agent-show <name>\n", stdout);
    return 0;
  }
  // The name is cut to 63 bytes before the lookup, so a 70-byte word is searched for by its first
  // 63.
  std::string name(a, n > 63 ? 63 : n);
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return -1;
  // Declared after the arena, so it is destroyed before it. The registry was loaded with that
  // arena, and this order keeps the arena alive for as long as the registry exists.
  std::unique_ptr<morvek_agents_registry_t, decltype(&morvek_agents_registry_free)> reg(
      morvek_agents_registry_new(), morvek_agents_registry_free);
  if (!reg) return -1;
  // A scan error doesn't end the command, because the agent asked for may still have been loaded.
  if (morvek_agents_load(reg.get(), arena.get()) != 0) fputs("Warning: agent scan encountered errors\n", stdout);
  const morvek_agent_def_t *d = morvek_agents_find(reg.get(), name.c_str());
  if (!d) {
    printf("Agent '%s' not found.\n", name.c_str());
    fflush(stdout);
    return 0;
  }
  // Shows null and empty text alike as "(none)", which also keeps a null pointer away from
  // printf's %s.
  auto or_none = [](const char *s) { return s && *s ? s : "(none)"; };
  printf("Agent: %s\n", d->name);
  printf("  Description: %s\n", or_none(d->description));
  printf("  Version: %s\n", or_none(d->version));
  printf("  Author: %s\n", or_none(d->author));
  printf("  Scope: %s\n", d->scope ? d->scope : "");
  printf("  File: %s\n", d->source ? d->source : "");
  printf("  Max rounds: %d\n", d->max_rounds);
  printf("  Depth limit: %d\n", d->depth_limit);
  printf("  Hidden: %s\n", d->hidden ? "yes" : "no");
  if (d->model && *d->model) printf("  Model override: %s\n", d->model);
  if (d->tools_whitelist && d->tools_whitelist_count > 0) {
    fputs("  Tools whitelist:\n", stdout);
    // Stops at the count or at the first null entry, whichever comes first.
    for (int32_t i = 0; i < d->tools_whitelist_count && d->tools_whitelist[i]; i++)
      printf("    - %s\n", d->tools_whitelist[i]);
  } else {
    fputs("  Tools whitelist: (default read-only)\n", stdout);
  }
  // Reports the size of the agent's prompt text, not the text itself, which could flood the
  // terminal.
  if (d->body && *d->body) {
    fputs("  System prompt extension:\n    ---\n", stdout);
    printf("    (system_prompt_append: %zu bytes)\n", strlen(d->body));
    fputs("    ---\n", stdout);
  }
  fflush(stdout);
  return 0;
}

// ---- /subagent-list and /memory ---------------------------------------------------------------

int morvek_slash_subagent_list(const char *, intptr_t) {
  char dir[4096];
  if (morvek_transcript_dir(dir, sizeof dir) != 0) {
    fputs("Error: cannot determine subagents directory\n", stdout);
    return -1;
  }
  DIR *d = opendir(dir);
  if (!d) {
    fputs("Error: cannot list subagents directory\n", stdout);
    return -1;
  }
  std::vector<std::string> names;
  // Names are copied into strings because readdir's entry may be overwritten by the next call and
  // is gone after closedir.
  while (struct dirent *e = readdir(d)) {
    size_t len = strlen(e->d_name);
    // The length test comes before the suffix comparison because len - 5 is unsigned and would
    // wrap for short names. It also drops a name with nothing before the suffix. "ab.json" has
    // length 7, so its first 2 bytes are kept and "ab" is listed.
    if (e->d_name[0] == '.' || len <= 5 || strcmp(e->d_name + len - 5, ".json") != 0) continue;
    names.emplace_back(e->d_name, len - 5);
  }
  closedir(d);
  // readdir gives no useful order; sorting by bytes makes the output repeatable, with capitals
  // ahead of lower case.
  std::sort(names.begin(), names.end());
  fputs("Saved subagent transcripts:\n", stdout);
  if (names.empty()) {
    fputs("  (none)\n", stdout);
  } else {
    for (const std::string &n : names) printf("  - %s\n", n.c_str());
    printf("Total: %d transcript(s)\n", (int)names.size());
  }
  fflush(stdout);
  return 0;
}

int morvek_slash_memory(const char *, intptr_t) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return -1;
  // A null index is reported as none, not as an error, so the command still returns 0.
  const char *index = morvek_memory_read_index(arena.get());
  if (index)
    printf("Memory index:\n%s\n", index);
  else
    fputs("No memory index.\n", stdout);
  fflush(stdout);
  return 0;
}

// ---- File snapshots ---------------------------------------------------------------------------

bool morvek_repl_snapshot_tier1(const morvek_conv_touched_file_t *row) { return row && row->modified; }
// The three tier filters don't overlap: modified beats read, and read beats inspected. A file that
// was both read and modified belongs to tier 1 alone, so running the restore once per tier doesn't
// pick the same row twice.
bool morvek_repl_snapshot_tier2(const morvek_conv_touched_file_t *row) {
  return row && !row->modified && row->read;
}
// The last tier takes rows that were inspected but neither read nor modified. A null row fails
// this filter as it does the other two.
bool morvek_repl_snapshot_tier3(const morvek_conv_touched_file_t *row) {
  return row && !row->modified && !row->read && row->inspected;
}

// Asks the read policy about a path as if a tool had requested it. The policy takes parsed
// arguments, so the path is escaped, wrapped as {"file_path":"..."} and parsed again; unescaped, a
// quote in the path would end the string early. If escaping or parsing fails the answer is no.
static bool read_allowed(morvek_arena_t *arena, const char *path) {
  const char *escaped = morvek_tools_json_escape(arena, path);
  if (!escaped) return false;
  std::string json = std::string("{\"file_path\":\"") + escaped + "\"}";
  const morvek_json_value_t *args = nullptr;
  if (morvek_json_parse(json.c_str(), json.size(), arena, &args) != 0 || !args) return false;
  return morvek_policy_precheck_read(args, nullptr, nullptr) == 0;
}

// Up to 51200 bytes of a regular file; empty when it is anything else. The
// open never blocks (a FIFO without a writer would hold it forever) and
// never follows a final link.
static std::string read_snapshot(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  // The check is made on the open descriptor, not on the path, so it describes the very file that
  // will be read even if the name is replaced in the meantime.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return {};
  }
  // The buffer starts at full size so read can write straight into it; the resize at the end cuts
  // it to the bytes that arrived.
  std::string out(MORVEK_SNAPSHOT_BYTES_MAX, '\0');
  size_t got = 0;
  // One read may return less than was asked for, so the loop goes on until the buffer is full, the
  // file ends, an error occurs or the user interrupts. What was read up to then is kept in each
  // case.
  while (got < out.size() && morvek_intr_check() == 0) {
    ssize_t n = read(fd, &out[got], out.size() - got);
    // A read broken off by a signal is tried again, but through the loop condition, so a user
    // interrupt still ends it.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  out.resize(got);
  return out;
}

// Adds the files picked by filter to the conversation as user messages, in row order, and returns
// how many were added. Skipped rows don't use up the limit: with most = 2 and the first of four
// rows blocked, rows two and three can still be restored. An interrupt ends the work between files
// and keeps the count so far.
size_t morvek_repl_restore_file_snapshots(morvek_conv_t *conv, morvek_arena_t *arena,
                                          const morvek_conv_touched_file_t *rows, size_t count, size_t most,
                                          morvek_snapshot_filter_fn filter) {
  if (!conv || !arena || !rows || !filter) return 0;
  size_t restored = 0;
  for (size_t i = 0; i < count && restored < most && morvek_intr_check() == 0; i++) {
    const morvek_conv_touched_file_t *row = &rows[i];
    if (!filter(row) || !row->path[0]) continue;
    const char *why = nullptr;
    // Both policy checks come before the file is opened, so a refused path is never read. The
    // first judges the path itself, the second judges it as a read request.
    if (morvek_policy_path_blocked(row->path, &why) != 0) continue;
    if (!read_allowed(arena, row->path)) continue;
    std::string bytes = read_snapshot(row->path);
    // Empty means the file couldn't be opened, isn't regular or has no content; none of these is
    // worth a message.
    if (bytes.empty()) continue;
    std::string msg = std::string("[restored file snapshot: ") + row->path + "]\n```\n" + bytes + "\n```";
    // A message the conversation refuses isn't counted, so a later row may take its place.
    if (morvek_conv_add_user(conv, msg.c_str()) == 0) restored++;
  }
  return restored;
}

// ---- Zone settings and /context's order ----------------------------------------------------------

int morvek_repl_apply_zone_settings(void) {
  // Copies the agent options' zone sizes and compression into the conversation. Without options
  // the conversation keeps its values, and the result still tells whether either zone has more
  // than 0 turns.
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->conversation) return 0;
  morvek_conv_t *c = r->conversation;
  if (const morvek_agent_options_t *ao = r->agent_options) {
    morvek_conv_set_recent_zone_turns(c, ao->compact_recent_zone_turns);
    morvek_conv_set_middle_zone_turns(c, ao->compact_middle_zone_turns);
    morvek_conv_set_zone_compression(c, ao->compact_medium_compression, ao->compact_high_compression);
  }
  return morvek_conv_recent_zone_turns(c) > 0 || morvek_conv_middle_zone_turns(c) > 0;
}

int morvek_repl_context_row_order(const void *a, const void *b) {
  // Puts the row with the most tokens first. The values are compared, not subtracted, because a
  // 64-bit difference may not fit the int result: 5 against 9 gives 1, so the 9 goes ahead.
  int64_t x = static_cast<const morvek_repl_context_row_t *>(a)->tokens;
  int64_t y = static_cast<const morvek_repl_context_row_t *>(b)->tokens;
  return x > y ? -1 : x < y ? 1 : 0;
}

// ---- Live mirror ---------------------------------------------------------------------------------

void morvek_repl_footer_show_mirror(const morvek_footer_web_source_t *source) {
  // Hands the source to the footer, and to the session's footer when there is a session, before
  // the redraw, so the redraw already shows it.
  morvek_repl_t *r = morvek_repl_current();
  morvek_footer_set_web_source(source);
  if (r && r->session) morvek_footer_session_set_web_source(r->session, source);
  morvek_repl_footer_redraw(1);
}

void morvek_repl_mirror_warning(FILE *out, unsigned port) {
  if (!out) out = stdout;
  morvek_term_color_t warn = morvek_term_style_fg(3);
  fprintf(out, "%s%s\n⚠  SECURITY — live mirror is exposed on ALL network interfaces.%s\n",
          morvek_term_style_bold(), warn.text, morvek_term_style_reset());
  fputs("  • HTTP Basic Auth is the only protection: use a strong password and rotate it with /clear-web.\n"
        "  • The connection is plain HTTP: anyone on the same network can capture the credentials.\n"
        "  • Through the mirror this session can run bash, edit files and answer permission gates.\n"
        "  • On an untrusted network, tunnel over SSH to the remote side's loopback address instead:\n",
        out);
  fprintf(out, "      ssh -L %u:127.0.0.1:%u user@remote-host\n", port, port);
  fputs("  • Stop the mirror when you are done:  /stop-web\n\n", out);
  char host[256];
  // A failed or empty lookup leaves a placeholder in the URL for the user to fill in.
  if (morvek_sys_hostname(host, sizeof host) != 0 || !host[0]) snprintf(host, sizeof host, "<host>");
  fprintf(out, "Live mirror started on port %u (bound to all interfaces).\n", port);
  fprintf(out, "  Local : http://127.0.0.1:%u/\n", port);
  fprintf(out, "  Remote: http://%s:%u/\n", host, port);
  fflush(out);
}

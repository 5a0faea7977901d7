// The text a finished subagent hands back to its parent's tool call, in one of
// five output modes, with the usage merge and the transcript save around it.
// Evidence from the child's read-only tools is capped per tool and in total,
// and every cut says so with the in-band truncation marker.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent/subagent.h"
#include "ext/transcript.h"
#include "runtime/json/json.h"
#include "runtime/term/term.h"
#include "runtime/text/utf8.h"
#include "tools/framework/toolout.h"

// ---- Growable text -----------------------------------------------------------------

int morvek_agent_buf_append(morvek_agent_buf_t *b, const char *text, size_t len) {
  if (!b || !text) return -12;
  // A len of 0 means "measure the text", not "append nothing". Callers with a slice that may be
  // empty must skip the call, or the whole string goes in.
  if (len == 0) len = strlen(text);
  // Catches wraparound of the size sum. The extra 1 is room for the terminator.
  if (b->len + len + 1 < b->len) return -12;
  size_t need = b->len + len + 1;
  if (need > b->cap) {
    size_t cap = b->cap ? b->cap : 4096;
    // Doubles until the text fits: from 4096, a need of 10001 gives 8192 and then 16384. The check
    // before each doubling keeps cap from wrapping and looping forever.
    while (cap < need) {
      if (cap > SIZE_MAX / 2) return -12;
      cap *= 2;
    }
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated. On failure b keeps its text and stays usable.
    char *grown = static_cast<char *>(realloc(b->data, cap));
    if (!grown) return -12;
    b->data = grown;
    b->cap = cap;
  }
  memcpy(b->data + b->len, text, len);
  b->len += len;
  // The terminator is not counted in len, so data can be read as a C string and the next append
  // overwrites it.
  b->data[b->len] = '\0';
  return 0;
}

int morvek_agent_buf_appendf(morvek_agent_buf_t *b, const char *fmt, ...) {
  char small[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return -22;
  // The test is strict because vsnprintf needs one byte for the terminator: 255 characters fit in
  // small, 256 take the heap path.
  if (static_cast<size_t>(n) < sizeof small) return n == 0 ? 0 : morvek_agent_buf_append(b, small, n);
  char *big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
  if (!big) return -12;
  // The first vsnprintf used up ap, so the list must be started again before the second pass.
  va_start(ap, fmt);
  vsnprintf(big, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  int rc = morvek_agent_buf_append(b, big, n);
  free(big);
  return rc;
}

// Clearing the struct after the free makes a second call harmless and lets the buffer be filled
// again from empty.
void morvek_agent_buf_free(morvek_agent_buf_t *b) {
  if (!b) return;
  free(b->data);
  *b = morvek_agent_buf_t{};
}

namespace {

// Returns an empty string, not null, when the arena is full. morvek_subagent_finish relies on this
// when it takes strlen of the report.
const char *arena_copy(morvek_arena_t *arena, const morvek_agent_buf_t &b) {
  size_t n = b.len;
  char *out = static_cast<char *>(morvek_arena_alloc(arena, n + 1));
  if (!out) return "";
  if (n) memcpy(out, b.data, n);
  out[n] = '\0';
  return out;
}

// The role value is the index into the table, so the order of the names must match the role
// constants. Values outside 0 to 4 give "unknown".
const char *role_name(int32_t role) {
  static const char s_roles[][12] = {"system", "user", "assistant", "tool", "developer"};
  return role >= 0 && role < 5 ? s_roles[role] : "unknown";
}

// Reasoning and cached tokens are not added here; the summary mode lists them on their own lines.
int32_t tokens_of(const morvek_conv_t *c) { return morvek_conv_prompt_tokens(c) + morvek_conv_completion_tokens(c); }

// One of the two diff header prefixes is enough, so a created or deleted file that shows only one
// side still counts.
bool has_diff(const char *text) { return strstr(text, "--- a/") || strstr(text, "+++ b/"); }

// The name of the call with that id among the child's assistant messages.
const char *call_name(const morvek_conv_t *c, const char *id) {
  // The first match wins. Null means that no call has the id or that the matching call has no
  // name.
  for (size_t i = 0; i < morvek_conv_count(c); i++) {
    const morvek_conv_message_t *m = morvek_conv_message(c, i);
    if (m->role != MORVEK_API_ROLE_ASSISTANT) continue;
    for (size_t k = 0; k < m->tool_call_count; k++)
      if (m->tool_calls[k].id && strcmp(m->tool_calls[k].id, id) == 0) return m->tool_calls[k].name;
  }
  return nullptr;
}

// The call with that id among the child's assistant messages.
const morvek_conv_tool_call_t *call_of(const morvek_conv_t *c, const char *id) {
  // The returned pointer leads into the conversation's own message, so it is valid only while that
  // message is.
  for (size_t i = 0; i < morvek_conv_count(c); i++) {
    const morvek_conv_message_t *m = morvek_conv_message(c, i);
    if (m->role != MORVEK_API_ROLE_ASSISTANT) continue;
    for (size_t k = 0; k < m->tool_call_count; k++)
      if (m->tool_calls[k].id && strcmp(m->tool_calls[k].id, id) == 0) return &m->tool_calls[k];
  }
  return nullptr;
}

// The child's calls that approvals stopped, one line each: a call that was
// left waiting for an approval nobody could give (the child asks no one)
// and a call a rule or the user refused. Empty when every call could run.
std::string blocked_lines(morvek_arena_t *arena, const morvek_conv_t *c) {
  // String growth can throw here, and morvek_subagent_report catches it around the call.
  std::string out;
  for (size_t i = 0; i < morvek_conv_count(c); i++) {
    const morvek_conv_message_t *m = morvek_conv_message(c, i);
    // content_len is tested before content[0] is read. The brace test spares a JSON parse for
    // plain-text results, since an error_code can only sit in an object.
    if (m->role != MORVEK_API_ROLE_TOOL || !m->content_len || !m->tool_call_id || m->content[0] != '{') continue;
    const morvek_json_value_t *v = nullptr;
    if (morvek_json_parse(m->content, m->content_len, arena, &v) != 0) continue;
    const char *code = morvek_json_as_string(morvek_json_object_get(v, "error_code"), "");
    const char *what = strcmp(code, "PERMISSION_ASK") == 0      ? "needs approval"
                       : strcmp(code, "PERMISSION_DENIED") == 0 ? "denied"
                                                                : nullptr;
    // Other error codes are ordinary tool failures and are not listed as blocked.
    if (!what) continue;
    const morvek_conv_tool_call_t *tc = call_of(c, m->tool_call_id);
    char subject[256] = "";
    // When the call can't be found, an empty argument object stands in for its arguments and "?"
    // for its name, so the blocked result still gets a line.
    morvek_toolout_summary(subject, sizeof subject, tc && tc->arguments ? tc->arguments : "{}");
    char line[512];
    snprintf(line, sizeof line, "  %s %s: %s\n", tc && tc->name ? tc->name : "?", subject, what);
    out += line;
  }
  return out;
}

// The status word of a child that ran to its end: what approvals stopped is
// not a completed task.
const char *status_word(int rc, const std::string &blocked) {
  // rc is tested first, so a failed run reads "failed" whatever the blocked list holds.
  if (rc != 0) return "failed";
  return blocked.empty() ? "completed" : "blocked by approvals";
}

void findings(morvek_agent_buf_t &b, morvek_arena_t *arena, int rc, const morvek_conv_t *c,
              const std::string &blocked) {
  // Remembers the length on entry, so that the fallback below can tell whether either pass added
  // text.
  size_t start = b.len;
  // Assistant texts come first and in full; the caps apply only to the tool evidence in the second
  // pass.
  for (size_t i = 0; i < morvek_conv_count(c); i++) {
    const morvek_conv_message_t *m = morvek_conv_message(c, i);
    if (m->role != MORVEK_API_ROLE_ASSISTANT || !m->content_len) continue;
    morvek_agent_buf_append(&b, m->content, m->content_len);
    morvek_agent_buf_append(&b, "\n\n", 2);
  }
  size_t total = 0;
  for (size_t i = 0; i < morvek_conv_count(c) && total < MORVEK_SUBAGENT_EVIDENCE_TOTAL_CAP; i++) {
    const morvek_conv_message_t *m = morvek_conv_message(c, i);
    if (m->role != MORVEK_API_ROLE_TOOL || !m->content_len || !m->tool_call_id) continue;
    const char *name = call_name(c, m->tool_call_id);
    const morvek_tool_def_t *def = name ? morvek_tools_find(name) : nullptr;
    // A result whose call has no name, or whose tool is not registered, is skipped as well,
    // because its read_only flag can't be checked.
    if (!def || !def->read_only) continue;
    // Takes the smaller of what is left in total and the per-tool cap. If those caps were 100 and
    // 40 and 80 bytes were already kept, this result could keep 20.
    size_t cap = MORVEK_SUBAGENT_EVIDENCE_TOTAL_CAP - total;
    if (cap > MORVEK_SUBAGENT_EVIDENCE_TOOL_CAP) cap = MORVEK_SUBAGENT_EVIDENCE_TOOL_CAP;
    size_t keep = m->content_len <= cap ? m->content_len : morvek_utf8_floor(m->content, m->content_len, cap);
    morvek_agent_buf_appendf(&b, "--- Tool evidence: %s ---\n", name);
    // A cut to zero must skip the append, since a len of 0 would add the entire content and defeat
    // the cap.
    if (keep) morvek_agent_buf_append(&b, m->content, keep);
    if (keep < m->content_len) {
      const char *marker = morvek_toolout_truncation_marker(arena, "output", keep, m->content_len, "evidence excerpt cap");
      morvek_agent_buf_append(&b, "\n", 1);
      if (marker) morvek_agent_buf_append(&b, marker, 0);
    }
    morvek_agent_buf_append(&b, "\n\n", 2);
    // Counts only kept content; headers and markers come on top, so the section may be longer than
    // the total cap.
    total += keep;
    // Reaching the cap also ends the loop through its condition, so this closing marker appears at
    // most once.
    if (total >= MORVEK_SUBAGENT_EVIDENCE_TOTAL_CAP) {
      const char *marker = morvek_toolout_truncation_marker(arena, "output", MORVEK_SUBAGENT_EVIDENCE_TOTAL_CAP, 0,
                                                            "subagent evidence total cap reached");
      if (marker) morvek_agent_buf_append(&b, marker, 0);
      morvek_agent_buf_append(&b, "\n", 1);
    }
  }
  if (b.len == start) morvek_agent_buf_append(&b, "(no assistant output)\n", 0);
  // Written even when there was no output, so findings always end with the status, rounds and
  // tokens.
  morvek_agent_buf_appendf(&b, "Status: %s | Rounds: %d | Tokens: %d\n", status_word(rc, blocked),
                           morvek_conv_round_count(c), tokens_of(c));
}

void summary(morvek_agent_buf_t &b, const char *prompt, int rc, int dry_run, int32_t max_rounds,
             const morvek_conv_t *c, const std::string &blocked) {
  morvek_agent_buf_append(&b, "=== Subagent Task Execution Summary ===\nTask: ", 0);
  morvek_agent_buf_append(&b, prompt ? prompt : "", 0);
  morvek_agent_buf_append(&b, "\n\nExecution Status: ", 0);
  // Blocked calls go directly under the status. The two codes below get wording of their own, and
  // other failures show their number.
  if (rc == 0) {
    morvek_agent_buf_appendf(&b, "%s\n", status_word(rc, blocked));
    if (!blocked.empty()) morvek_agent_buf_append(&b, blocked.data(), blocked.size());
  }
  else if (rc == -1423) morvek_agent_buf_append(&b, "depth limit exceeded (max 3)\n", 0);
  else if (rc == -1420) morvek_agent_buf_append(&b, "max rounds exceeded\n", 0);
  else morvek_agent_buf_appendf(&b, "error (code %d)\n", rc);
  morvek_agent_buf_append(&b, "Mode: ", 0);
  morvek_agent_buf_append(&b, dry_run ? "dry-run (read-only)\n" : "production (mutation allowed per whitelist)\n", 0);
  morvek_agent_buf_appendf(&b, "Max rounds: %d\n\n", max_rounds);
  morvek_agent_buf_appendf(&b,
                           "Token Usage (subagent):\n  Prompt: %d tokens\n  Completion: %d tokens\n  Reasoning: %d "
                           "tokens\n  Cached: %d tokens\n  API rounds: %d\n",
                           morvek_conv_prompt_tokens(c), morvek_conv_completion_tokens(c),
                           morvek_conv_reasoning_tokens(c), morvek_conv_cached_tokens(c), morvek_conv_round_count(c));
  if (dry_run) morvek_agent_buf_append(&b, "\nNo files were actually modified (dry-run mode).\n", 0);
}

void compact(morvek_agent_buf_t &b, const char *prompt, int rc, int dry_run, const morvek_conv_t *c,
             const std::string &blocked) {
  if (!prompt) prompt = "";
  size_t n = strlen(prompt);
  // The limit counts bytes, not characters. A 60-byte prompt is cut at 50 or slightly lower, so
  // that a multibyte character isn't split, and then gets "...".
  size_t shown = n > 50 ? morvek_utf8_floor(prompt, n, 50) : n;
  // A run with blocked calls counts as not done even when rc is 0, so it gets the same glyph as a
  // failure.
  const bool done = rc == 0 && blocked.empty();
  morvek_agent_buf_append(&b, morvek_term_glyph(done ? 1 : 2), 0);
  morvek_agent_buf_appendf(&b, " Subagent %s ", status_word(rc, blocked));
  morvek_agent_buf_append(&b, morvek_term_glyph(11), 0);  // the dash, with its ASCII fallback
  morvek_agent_buf_append(&b, " Task: ", 0);
  // An empty prompt gives shown = 0 and is skipped, because append treats a zero length as
  // "measure the text".
  if (shown) morvek_agent_buf_append(&b, prompt, shown);
  if (n > 50) morvek_agent_buf_append(&b, "...", 3);
  morvek_agent_buf_append(&b, "\"\n", 2);
  morvek_agent_buf_appendf(&b, "  Mode: %s | Rounds: %d | Tokens: %d\n", dry_run ? "dry-run" : "execute",
                           morvek_conv_round_count(c), tokens_of(c));
  bool modified = false;
  // Stops at the first tool result with a diff. Assistant messages don't count, so a diff merely
  // quoted in an answer doesn't report files as modified.
  for (size_t i = 0; i < morvek_conv_count(c) && !modified; i++) {
    const morvek_conv_message_t *m = morvek_conv_message(c, i);
    modified = m->role == MORVEK_API_ROLE_TOOL && has_diff(m->content);
  }
  morvek_agent_buf_appendf(&b, "  Files: %s\n", modified ? "modified" : "none");
}

}  // namespace

// Returns null only when arena is null; otherwise the result is a string, possibly empty. A null
// or unknown output_mode falls through to the summary.
const char *morvek_subagent_report(morvek_arena_t *arena, const char *prompt, int rc, int dry_run,
                                   int32_t max_rounds, const morvek_conv_t *child, const char *output_mode) {
  if (!arena) return nullptr;
  morvek_agent_buf_t b{};
  const char *mode = output_mode ? output_mode : "summary";
  std::string blocked;
  try {
    // The list is built only for runs that ended with rc 0, as a failed run already has its own
    // status. If building it throws, the report goes on without it.
    if (rc == 0) blocked = blocked_lines(arena, child);
  } catch (...) {
    blocked.clear();
  }
  bool status_shown = true;  // the modes with a status word put the lines after it
  if (strcmp(mode, "findings") == 0) {
    findings(b, arena, rc, child, blocked);
  } else if (strcmp(mode, "full_transcript") == 0) {
    for (size_t i = 0; i < morvek_conv_count(child); i++) {
      const morvek_conv_message_t *m = morvek_conv_message(child, i);
      if (!m->content_len) continue;
      morvek_agent_buf_appendf(&b, "=== %s ===\n", role_name(m->role));
      morvek_agent_buf_append(&b, m->content, m->content_len);
      morvek_agent_buf_append(&b, "\n\n", 2);
    }
    // This mode prints no status of its own, so a status line is added below, but only if calls
    // were blocked.
    status_shown = false;
  } else if (strcmp(mode, "diff_only") == 0) {
    morvek_agent_buf_append(&b, "=== File Changes (diff_only mode) ===\n", 0);
    for (size_t i = 0; i < morvek_conv_count(child); i++) {
      const morvek_conv_message_t *m = morvek_conv_message(child, i);
      // Dry-run results are included because they describe a change without necessarily carrying a
      // diff header.
      if (m->role != MORVEK_API_ROLE_TOOL || !(has_diff(m->content) || strstr(m->content, "[dry_run]"))) continue;
      morvek_agent_buf_append(&b, m->content, m->content_len);
      morvek_agent_buf_append(&b, "\n\n", 2);
    }
    status_shown = false;
  } else if (strcmp(mode, "compact") == 0) {
    compact(b, prompt, rc, dry_run, child, blocked);
  } else {
    summary(b, prompt, rc, dry_run, max_rounds, child, blocked);
    blocked.clear();  // listed under its status line
  }
  if (!blocked.empty()) {
    if (!status_shown) morvek_agent_buf_append(&b, "Status: blocked by approvals\n", 0);
    morvek_agent_buf_append(&b, blocked.data(), blocked.size());
  }
  // b.data is null when nothing was appended, as with full_transcript on a conversation without
  // content.
  const char *out = b.data ? arena_copy(arena, b) : "";
  morvek_agent_buf_free(&b);
  return out;
}

// Merges usage, builds the report, then saves the transcript. The return value covers only missing
// pointers; the child's failure is reported through is_error, and a failed save only through
// stderr.
int morvek_subagent_finish(morvek_arena_t *arena, morvek_conv_t *parent, const morvek_conv_t *child,
                           const morvek_subagent_request_t *req, int rc, uint8_t *is_error, const char **text,
                           morvek_mutex_t *mutex) {
  if (!arena || !parent || !child) return -1;
  // When the child ran in the parent's own conversation its usage is already there, and merging
  // would count it twice.
  if (child != parent) {
    if (mutex) morvek_mutex_lock(mutex);
    morvek_conv_merge_usage(parent, morvek_conv_prompt_tokens(child), morvek_conv_completion_tokens(child),
                            morvek_conv_reasoning_tokens(child), morvek_conv_cached_tokens(child),
                            morvek_conv_round_count(child), morvek_conv_last_prompt_tokens(child));
    if (mutex) morvek_mutex_unlock(mutex);
  }
  const char *prompt = req ? req->prompt : nullptr;
  // Built outside the lock, so siblings don't wait for it; it reads the child and writes to the
  // arena, not to the parent.
  const char *report = morvek_subagent_report(arena, prompt, rc, req ? req->dry_run : 0, req ? req->max_rounds : 0,
                                              child, req ? req->output_mode : nullptr);
  // -1420, the code the summary words as max rounds exceeded, is not flagged as an error, so the
  // parent still gets the partial work as a normal result.
  if (is_error) *is_error = (rc != 0 && rc != -1420) ? 1 : 0;
  if (text) *text = report;
  const char *resume = req && req->resume_id && *req->resume_id ? req->resume_id : nullptr;
  // The transcript id and the file are shared with the other children of a
  // fan-out: save under the same lock as the usage merge.
  if (mutex) morvek_mutex_lock(mutex);
  int saved = 0;
  // A resumed run is saved under the id it came with and its report gets no footer. A new run gets
  // a fresh id, and if none can be made, nothing is saved and no warning is printed.
  if (resume) {
    saved = morvek_transcript_save(child, arena, resume, prompt, report);
  } else if (const char *id = morvek_transcript_new_id(arena)) {
    saved = morvek_transcript_save(child, arena, id, prompt, report);
    // The footer is added only after a successful save, so the parent is never given an id that
    // can't be resumed. The saved report itself lacks the footer.
    if (saved == 0 && text) {
      // The id appears twice, and 96 covers the 63 bytes of fixed text and the terminator. A
      // 1000-byte report with a 12-byte id gets 1120 bytes and needs 1088. If the allocation
      // fails, *text keeps the plain report.
      size_t n = strlen(report) + 2 * strlen(id) + 96;
      char *with = static_cast<char *>(morvek_arena_alloc(arena, n));
      if (with) {
        snprintf(with, n, "%s\n---\nTranscript ID: %s\n(Use resume_id=\"%s\" to resume this subagent)", report, id,
                 id);
        *text = with;
      }
    }
  }
  if (mutex) morvek_mutex_unlock(mutex);
  // Printed after the unlock, so that writing to stderr doesn't hold up the other children.
  if (saved != 0)
    fputs("[harness] subagent transcript save failed (best-effort). The conversation result is still available but "
          "cannot be resumed.\n",
          stderr);
  return 0;
}

void morvek_subtask_phase_counts(morvek_subtask_phases_t *out, const morvek_json_value_t *subtasks) {
  if (!out) return;
  *out = morvek_subtask_phases_t{};
  // A missing, non-array or empty value leaves the struct zeroed, so present and all_known are
  // both 0.
  if (!subtasks || subtasks->type != MORVEK_JSON_ARRAY || subtasks->array.count == 0) return;
  out->present = 1;
  out->count = subtasks->array.count;
  for (size_t i = 0; i < subtasks->array.count; i++) {
    const morvek_json_value_t *item = &subtasks->array.items[i];
    const morvek_json_value_t *ph = item->type == MORVEK_JSON_OBJECT ? morvek_json_object_get(item, "phase") : nullptr;
    const char *phase = ph && ph->type == MORVEK_JSON_STRING ? ph->string.str : nullptr;
    // An absent or empty phase counts as explore, and so does an item that isn't an object. A
    // phase of another type counts as other: {}, {"phase":"execute"} and {"phase":5} give one of
    // each, and all_known becomes 0.
    if (!ph || (phase && (!*phase || strcmp(phase, "explore") == 0))) out->explore++;
    else if (phase && strcmp(phase, "execute") == 0) out->execute++;
    else out->other++;
  }
  out->all_known = out->other == 0 ? 1 : 0;
}

// Writes comma-separated elements without the enclosing brackets, which the caller has to add.
// Either output may be null to skip it, and null entries are passed over without leaving a stray
// comma.
void morvek_subagent_list_fragments(const char *const *texts, size_t text_count,
                                    const morvek_subagent_tool_kind_t *pairs, size_t pair_count, char out1[384],
                                    char out2[512]) {
  if (out1) {
    size_t len = 0;
    out1[0] = '\0';
    for (size_t i = 0; texts && i < text_count; i++) {
      if (!texts[i]) continue;
      size_t left = 383 - len;
      // Four bytes are the least that can hold a comma, two quotes and one character.
      if (left < 4) break;
      // The comma, the two quotes, and the escaped text cut to what still fits.
      size_t room = left - (len ? 3 : 2);
      char esc[384];
      morvek_json_escape(esc, room + 1 < sizeof esc ? room + 1 : sizeof esc, texts[i]);
      len += snprintf(out1 + len, 384 - len, "%s\"%s\"", len ? "," : "", esc);
    }
  }
  if (out2) {
    size_t len = 0;
    out2[0] = '\0';
    for (size_t i = 0; pairs && i < pair_count; i++) {
      if (!pairs[i].tool) continue;
      // Stops once fewer than 48 bytes are free, that is when len passes 463.
      if (511 - len < 48) break;
      char one[1200], tool[256], kind[256];
      morvek_json_escape(tool, sizeof tool, pairs[i].tool);
      morvek_json_escape(kind, sizeof kind, pairs[i].kind);
      int n = snprintf(one, sizeof one, "%s{\"tool\":\"%s\",\"kind\":\"%s\"}", len ? "," : "", tool, kind);
      // A pair is written whole or not at all, so the fragment never ends inside an object. Two
      // 255-byte values give up to 532 bytes, more than out2 can hold. On a break, out2 keeps the
      // terminator from the previous copy.
      if (n < 0 || len + static_cast<size_t>(n) > 511) break;
      memcpy(out2 + len, one, static_cast<size_t>(n) + 1);
      len += static_cast<size_t>(n);
    }
  }
}

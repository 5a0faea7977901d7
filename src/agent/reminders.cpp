// Round reminders and request size: the notes the turn adds for the model at
// the start of a round, and the body measure behind the preflight. Every
// reminder is built whole before it is appended, so a failure adds nothing.
#include "agent/reminders.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdarg.h>

#include <string>
#include <vector>

#include "agent/agent_options.h"
#include "runtime/platform/fswatch.h"

// Holds fixed reminder texts, builds the two reminders that depend on what happened in a round,
// and measures a request against its size limit. Truncated results gather in a tracker as distinct
// (tool, kind) pairs; the truncation reminder only reads it, so emptying it between rounds is up
// to the caller. The external-change reminder polls the watcher from the caller's cursor, filters
// out this process's own writes and then moves the cursor on. Both texts grow in a std::string
// through appendf and go out as one user message.
const char MORVEK_REMINDER_PLAN[] =
    "<system-reminder>[PLAN MODE ACTIVE] This is a planning/design turn. Do not execute write/exec tools or any "
    "non-read-only tool this turn. Before proposing changes, gather enough read-only evidence. Separate known facts "
    "from assumptions. For design or architecture claims, cite the AGENTS.md/DESIGN.md body or file:line you read; "
    "section-title references alone are not evidence. Produce a concrete plan with: goal, constraints/invariants, "
    "relevant files inspected, options/tradeoffs, chosen steps, verification, and open questions. End with an "
    "execution handoff naming the next editable/testable actions after leaving PLAN, but do not perform them now. "
    "Ask only for blocking unknowns.</system-reminder>";

const char MORVEK_REMINDER_NO_TOOLS[] =
    "<system-reminder>[TOOL CALLING UNAVAILABLE] No morvek tools are available for this request because tool use "
    "is disabled or the current model/backend does not support native API tool calls. Do not claim to call tools, "
    "and do not write text-form tool requests. Answer from the available conversation context "
    "only.</system-reminder>";

// The \x escapes spell UTF-8 bytes for dashes and section signs. A hex escape swallows every hex
// digit after it, so a digit or a letter from a to f must not directly follow one when this text
// is edited.
const char MORVEK_REMINDER_REVIEW_FIRST[] =
    "<system-reminder>[REVIEW MODE \xE2\x80\x94 FIRST TURN] Before emitting ANY finding, severity, or summary, you "
    "MUST: (1) enumerate the change scope via git_show, git_diff, or bash 'git show HEAD --stat'; (2) read_file "
    "every changed file end-to-end (full file, not just diff-touched ranges \xE2\x80\x94 surrounding code is "
    "required context for axis judgement and rules out anti-pattern N); (3) read_file the AGENTS.md / DESIGN.md "
    "\xC2\xA7s you intend to cite, fetching the body verbatim (\xC2\xA7-title reference alone is anti-pattern D). "
    "Skipping any of (1)\xE2\x80\x93(3) and proceeding to findings triggers anti-patterns B "
    "(assertion-over-unread-code) and N (absence-claim-without-full-range-read) by construction. After the review, "
    "stop at the review report; do not begin patching, refactoring, adding tests, or otherwise implementing fixes "
    "unless the user gives a separate follow-up instruction. The purpose is high-quality review, not automatic "
    "repair. This reminder fires ONCE per review session; subsequent rounds rely on the system-prompt "
    "overlay.</system-reminder>";

namespace {

// NULL comes back both for a NULL input and for exhausted memory; a caller has to look at its
// input to tell them apart.
char *dup_or_null(const char *s) { return s ? strdup(s) : nullptr; }

// Two NULLs are equal, but NULL differs from "", so a pair without a kind stays distinct from one
// with an empty kind.
bool same(const char *a, const char *b) {
  if (!a || !b) return a == b;
  return strcmp(a, b) == 0;
}

// Matches single values only: a combined type such as 3 yields "?".
const char *event_kind(int32_t type) {
  switch (type) {
    case 1: return "created";
    case 2: return "modified";
    case 4: return "deleted";
    case 8: return "moved";
    case 16: return "overflow";
    default: return "?";
  }
}

// A temporary sibling this process writes a file through: the file tools'
// ".morvek_*" names and the atomic writer's "<target>.tmp.<our pid>.*". Its
// events are part of the agent's own write, never someone else's change.
bool own_temporary(const char *path) {
  // Only the last path component is tested, so a directory named ".morvek_x" does not hide the
  // files inside it.
  const char *slash = strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  if (strncmp(base, ".morvek_", 8) == 0) return true;
  char mark[32];
  // The dots on both sides keep pid 12 from matching a name with ".tmp.123.".
  snprintf(mark, sizeof mark, ".tmp.%d.", static_cast<int>(getpid()));
  return strstr(base, mark) != nullptr;
}

void appendf(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string &s, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // n leaves out the terminating NUL, so 1023 bytes is the longest text that fits; at 1024 the
  // stack copy is already cut and the text is formatted again at full size.
  if ((size_t)n < sizeof buf) {
    s.append(buf, (size_t)n);
    return;
  }
  std::string big((size_t)n + 1, '\0');
  // The first vsnprintf used up the argument list, so it has to be started anew.
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size(), fmt, ap);
  va_end(ap);
  big.resize((size_t)n);
  s += big;
}

}  // namespace

int morvek_truncations_add(morvek_truncations_t *t, const char *tool, const char *kind) {
  if (!t || !tool) return -22;
  // The search comes before the cap check, so a pair that is already stored never counts as
  // dropped, even when the table is full.
  for (size_t i = 0; i < t->count; i++)
    if (same(t->entries[i].tool, tool) && same(t->entries[i].kind, kind)) return 0;
  if (t->count >= MORVEK_TRUNCATIONS_MAX) {
    t->dropped++;
    return 0;
  }
  if (t->count == t->capacity) {
    size_t cap = t->capacity ? t->capacity * 2 : 4;
    // The result goes to a separate pointer: when realloc fails, the old array is still valid and
    // still owned by the tracker. Capacity runs 4, 8, 16, 32, which ends exactly at the cap.
    auto *grown = (morvek_truncation_note_t *)realloc(t->entries, cap * sizeof(morvek_truncation_note_t));
    if (!grown) return -12;
    t->entries = grown;
    t->capacity = cap;
  }
  char *tc = strdup(tool);
  char *kc = dup_or_null(kind);
  // A NULL kc is an error only if there was a kind to copy. The entry is counted after both copies
  // exist, so a failure leaves no half-filled entry.
  if (!tc || (kind && !kc)) {
    free(tc);
    free(kc);
    return -12;
  }
  t->entries[t->count++] = {tc, kc};
  return 0;
}

// The tracker is zeroed at the end, so it can be filled again and a second call frees nothing
// twice.
void morvek_truncations_free(morvek_truncations_t *t) {
  if (!t) return;
  for (size_t i = 0; i < t->count; i++) {
    free(t->entries[i].tool);
    free(t->entries[i].kind);
  }
  free(t->entries);
  *t = morvek_truncations_t{};
}

void morvek_turn_external_change_reminder(const morvek_agent_options_t *opts, morvek_conv_t *conv, uint64_t *cursor,
                                          const morvek_owned_paths_t *owned) {
  if (!opts || !conv || !cursor || !opts->notify_watcher) return;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return;
  uint64_t next = *cursor;
  // A zero cursor means no starting point yet: the poll only fetches the current position, and
  // earlier changes are not reported. If it fails, the cursor stays 0 and the next call tries
  // again.
  if (*cursor == 0) {
    if (morvek_fswatch_poll(opts->notify_watcher, arena.get(), 0, nullptr, nullptr, &next) == 0) *cursor = next;
    return;
  }
  morvek_fswatch_event_t *events = nullptr;
  uint64_t n = 0;
  if (morvek_fswatch_poll(opts->notify_watcher, arena.get(), *cursor, &events, &n, &next) != 0) return;
  // Holds pointers into the polled events, so the arena handed to the poll must outlive it.
  std::vector<const morvek_fswatch_event_t *> ext;
  for (uint64_t i = 0; i < n; i++) {
    const char *path = events[i].path ? events[i].path : "";
    if (!own_temporary(path) && !morvek_owned_paths_lookup(owned, path)) ext.push_back(&events[i]);
  }
  // When nothing is left after filtering, the cursor still moves on, so these events are not
  // examined again next round.
  if (ext.empty()) {
    *cursor = next;
    return;
  }
  try {
    std::string text;
    appendf(text,
            "<system-reminder>\n%zu external file change%s since the previous turn (made outside this turn's tool "
            "calls \xE2\x80\x94 another editor, build system, untracked tool such as bash/git, or background "
            "process):\n",
            ext.size(), ext.size() == 1 ? "" : "s");
    // At most 20 changes are listed: 23 give 20 lines and "(and 3 more)".
    for (size_t i = 0; i < ext.size() && i < 20; i++)
      appendf(text, "%s- %s: %s\n", "", event_kind(ext[i]->type), ext[i]->path ? ext[i]->path : "");
    if (ext.size() > 20) appendf(text, "%s(and %zu more)\n", "", ext.size() - 20);
    appendf(text, "%sRe-read these files if your current work depends on their state.</system-reminder>", "");
    if (morvek_conv_add_user(conv, text.c_str()) != 0) return;
  } catch (...) {
    return;  // cursor unchanged: the changes are reported next round
  }
  if (opts->verbose >= 1) {
    bool tty = isatty(2);
    const char *on = tty ? "\033[1;33m" : "", *off = tty ? "\033[0m" : "";
    std::string line;
    // Up to three changes are named one by one. From four on they are summed by kind: two created
    // and three modified print "[fs] 5 external changes: 2 created, 3 modified".
    if (ext.size() < 4) {
      appendf(line, "%s[fs] %zu external change%s:", on, ext.size(), ext.size() == 1 ? "" : "s");
      for (size_t i = 0; i < ext.size(); i++)
        appendf(line, "%s %s %s", i ? "," : "", event_kind(ext[i]->type), ext[i]->path ? ext[i]->path : "");
    } else {
      size_t c[5] = {0, 0, 0, 0, 0};
      for (auto *e : ext) {
        if (e->type == 1) c[0]++;
        else if (e->type == 2) c[1]++;
        else if (e->type == 4) c[2]++;
        else if (e->type == 8) c[3]++;
        else if (e->type == 16) c[4]++;
      }
      appendf(line, "%s[fs] %zu external changes:", on, ext.size());
      bool first = true;
      static const char s_names[][12] = {"created", "modified", "deleted", "moved"};
      for (int k = 0; k < 4; k++) {
        if (!c[k]) continue;
        appendf(line, "%s %zu %s", first ? "" : ",", c[k], s_names[k]);
        first = false;
      }
      // Overflow is printed without a number, which is why the loop above stops at four kinds.
      if (c[4]) appendf(line, "%s overflow (rescan)", first ? "" : ",");
    }
    appendf(line, "%s\n", off);
    fputs(line.c_str(), stderr);
  }
  *cursor = next;
}

int morvek_turn_truncation_reminder(const morvek_agent_options_t *, morvek_conv_t *conv,
                                    const morvek_truncations_t *t) {
  if (!t || t->count == 0 || !conv) return 0;
  try {
    std::string text;
    appendf(text, "<system-reminder>\nPrevious round had %zu truncated tool result%s:\n", t->count,
            t->count == 1 ? "" : "s");
    // Eight pairs are listed, so 11 stored pairs end in "(and 3 more)"; pairs refused at the cap
    // are reported separately below.
    for (size_t i = 0; i < t->count && i < 8; i++)
      appendf(text, "%s- %s (kind=%s)\n", "", t->entries[i].tool ? t->entries[i].tool : "?",
              t->entries[i].kind ? t->entries[i].kind : "output");
    if (t->count > 8) appendf(text, "%s(and %zu more)\n", "", t->count - 8);
    if (t->dropped)
      appendf(text,
              "%s(plus %zu additional source(s) dropped after the internal cap of %d distinct (tool, kind) entries "
              "was hit \xE2\x80\x94 this round produced a runaway truncation pattern)\n",
              "", t->dropped, (int)MORVEK_TRUNCATIONS_MAX);
    appendf(text,
            "%sIf you still need the full data, re-call the tool with a narrower scope (offset/limit, smaller "
            "pattern, ranges) or accept the cap and proceed with the partial result.</system-reminder>",
            "");
    // Any failure to append becomes -12, whatever code the conversation returned.
    return morvek_conv_add_user(conv, text.c_str()) == 0 ? 0 : -12;
  } catch (...) {
    return -12;
  }
}

int morvek_turn_request_body_size(const morvek_agent_options_t *opts, const morvek_api_request_t *req, size_t *size) {
  if (!opts || !opts->api || !req || !size) return MORVEK_API_ERR_REQUEST;
  morvek_arena_ptr scratch(morvek_arena_new(0));
  if (!scratch) return MORVEK_API_ERR_REQUEST;
  size_t n = 0;
  // Builds the whole body in a scratch arena just to learn its length. *size is written only on
  // success, so the caller must check the result first.
  int rc = morvek_api_build_body(opts->api, req, scratch.get(), &n);
  if (rc != 0) return rc;
  *size = n;
  return 0;
}

size_t morvek_turn_estimate_request_bytes(const morvek_api_request_t *req) {
  if (!req) return 0;
  auto len = [](const char *s) { return s ? strlen(s) : (size_t)0; };
  size_t n = 0;
  for (size_t i = 0; i < req->message_count; i++) {
    const morvek_api_message_t &m = req->messages[i];
    // The constants 32, 64 and 96 are flat allowances per message, tool call and tool for the text
    // around the strings. Strings count at raw length, without JSON escaping: a message "hello"
    // with no call id adds 37.
    n += 32 + len(m.content) + len(m.tool_call_id);
    for (size_t j = 0; j < m.tool_call_count; j++) {
      const morvek_api_tool_call_t &c = m.tool_calls[j];
      // A zero arguments_len is taken as not set, and the text is measured instead.
      n += 64 + len(c.id) + len(c.name) + (c.arguments ? (c.arguments_len ? c.arguments_len : strlen(c.arguments)) : 0);
    }
  }
  for (size_t i = 0; i < req->tool_count; i++)
    n += 96 + len(req->tools[i].name) + len(req->tools[i].description) + len(req->tools[i].parameters);
  return n;
}

size_t morvek_turn_body_limit(size_t window_tokens) {
  const char *env = getenv("MORVEK_REQUEST_BODY_LIMIT_BYTES");
  if (env && *env) {
    bool digits = true;
    for (const char *p = env; *p; p++)
      if (*p < '0' || *p > '9') digits = false;
    // Nineteen digits always fit in 64 bits, so strtoull cannot overflow. Values such as "-5",
    // "4096k" or a 20-digit number are ignored and the window decides.
    if (digits && strlen(env) <= 19) return (size_t)strtoull(env, nullptr, 10);
  }
  // A window of 200000 tokens gives a limit of 600000 bytes.
  return window_tokens * 3;
}

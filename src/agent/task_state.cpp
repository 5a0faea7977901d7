// The Task State Capsule's updates and text form. Texts from outside are
// cleaned to one line, and every cut lands on a character boundary so the
// capsule (and every summary it heads) stays valid UTF-8.
#include "agent/task_state.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/text/utf8.h"

namespace {

// Capacity, label and place of each field, in the text form's order. Labels
// are inline so the table stays in plain read-only data (no relocation at start-up).
struct field_row {
  char label[24];
  size_t offset;
  size_t cap;
};

#define MORVEK_TS_ROW(name, label) {label, offsetof(morvek_task_state_t, name), sizeof(morvek_task_state_t::name)}
const field_row s_fields[] = {
    MORVEK_TS_ROW(objective, "Objective"),
    MORVEK_TS_ROW(success_criteria, "Success criteria"),
    MORVEK_TS_ROW(explicit_constraints, "Constraints"),
    MORVEK_TS_ROW(current_phase, "Current phase"),
    MORVEK_TS_ROW(next_action, "Next action"),
    MORVEK_TS_ROW(active_files, "Active files"),
    MORVEK_TS_ROW(files_modified, "Files modified"),
    MORVEK_TS_ROW(commands_run, "Commands run"),
    MORVEK_TS_ROW(blockers, "Blockers"),
    MORVEK_TS_ROW(open_questions, "Open questions"),
    MORVEK_TS_ROW(verification_status, "Verification"),
    MORVEK_TS_ROW(last_user_directive_excerpt, "Last user directive"),
};
#undef MORVEK_TS_ROW

const char s_header[] = "[Task State Capsule]\nThis state is owned by morvek and survives compaction.\n";

// The program's own texts: summaries, continue messages, capsules, restored
// snapshots and reminders never count as what the user asked.
const char *const s_own_prefixes[] = {"## Compaction Summary", "[Session compacted.", "[Task State Capsule]",
                                      "[restored file snapshot:", "[essence:", "<system-reminder>"};

const char *const s_continuations[] = {"go", "continue", "proceed", "ok", "yes", "all proceed", "proceed all"};

// Copies `n` bytes into a field of capacity `cap`, cut back to a character
// boundary so no multi-byte character is split.
void set_field(char *field, size_t cap, const char *text, size_t n) {
  if (n > cap - 1) n = morvek_utf8_floor(text, n, cap - 1);
  memcpy(field, text, n);
  field[n] = '\0';
}

void set_field(char *field, size_t cap, const char *text) { set_field(field, cap, text, strlen(text)); }

// One line: tab, LF and CR become blanks, other control bytes and DEL go,
// the copy stops when `cap - 1` bytes are held (never inside a character),
// trailing blanks are removed. The length written.
size_t clean_line(const char *in, char *out, size_t cap) {
  size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(in); *p && n + 1 < cap; p++) {
    unsigned char c = *p;
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    else if (c < 0x20 || c == 0x7F) continue;
    out[n++] = static_cast<char>(c);
  }
  // A character cut by the buffer's end is dropped whole.
  n = morvek_utf8_floor(out, n, n);
  while (n > 0 && out[n - 1] == ' ') n--;
  out[n] = '\0';
  return n;
}

// Adds `entry` to a ", "-joined list unless it occurs in it already or
// would not fit. True when added.
bool add_entry(char *field, size_t cap, const char *entry) {
  size_t len = strlen(field), el = strlen(entry);
  if (el == 0 || strstr(field, entry)) return false;
  if (len == 0) {
    if (el >= cap) return false;
    memcpy(field, entry, el + 1);
    return true;
  }
  if (len + 2 + el >= cap) return false;
  memcpy(field + len, ", ", 2);
  memcpy(field + len + 2, entry, el + 1);
  return true;
}

}  // namespace

morvek_task_state_t *morvek_conv_task_state(morvek_conv_t *conv) { return conv ? &conv->task_state : nullptr; }

int morvek_conv_set_task_state(morvek_conv_t *conv, const morvek_task_state_t *state) {
  if (!conv) return MORVEK_CONV_ERR_NOMEM;
  if (state)
    conv->task_state = *state;
  else
    memset(&conv->task_state, 0, sizeof conv->task_state);
  return 0;
}

void morvek_conv_clear_task_state(morvek_conv_t *conv) {
  if (conv) memset(&conv->task_state, 0, sizeof conv->task_state);
}

bool morvek_task_state_has_content(const morvek_task_state_t *state) {
  if (!state) return false;
  const char *base = reinterpret_cast<const char *>(state);
  for (const field_row &f : s_fields)
    if (base[f.offset]) return true;
  return false;
}

char *morvek_task_state_render(const morvek_conv_t *conv) {
  if (!conv || !morvek_task_state_has_content(&conv->task_state)) return nullptr;
  std::string text;
  try {
    text.reserve(1024);
    text += s_header;
    const char *base = reinterpret_cast<const char *>(&conv->task_state);
    for (const field_row &f : s_fields) {
      const char *v = base + f.offset;
      if (!*v) continue;
      text += "- ";
      text += f.label;
      text += ": ";
      text.append(v, strnlen(v, f.cap));
      text += '\n';
    }
  } catch (...) {
    return nullptr;
  }
  char *out = static_cast<char *>(malloc(text.size() + 1));
  if (out) memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

char *morvek_conv_task_state_text(const morvek_conv_t *conv, morvek_arena_t *arena) {
  if (!arena) return nullptr;
  char *text = morvek_task_state_render(conv);
  if (!text) return nullptr;
  char *copy = morvek_arena_strdup(arena, text);
  free(text);
  return copy;
}

char *morvek_conv_summary_with_capsule(const morvek_conv_t *conv, const char *summary) {
  if (!summary) summary = "";
  char *capsule = morvek_task_state_render(conv);
  size_t sl = strlen(summary);
  if (!capsule) {
    char *copy = static_cast<char *>(malloc(sl + 1));
    if (copy) memcpy(copy, summary, sl + 1);
    return copy;
  }
  size_t cl = strlen(capsule);
  char *out = static_cast<char *>(malloc(cl + 2 + sl + 1));
  if (out) {
    memcpy(out, capsule, cl);
    memcpy(out + cl, "\n\n", 2);
    memcpy(out + cl + 2, summary, sl + 1);
  }
  free(capsule);
  return out;
}

bool morvek_task_state_own_text(const char *text) {
  if (!text) return false;
  for (const char *prefix : s_own_prefixes)
    if (strncmp(text, prefix, strlen(prefix)) == 0) return true;
  return false;
}

void morvek_task_state_note_user(morvek_conv_t *conv, const char *text) {
  if (!conv || !text || morvek_task_state_own_text(text)) return;
  char cleaned[1024];
  if (clean_line(text, cleaned, sizeof cleaned) == 0) return;
  morvek_task_state_t &ts = conv->task_state;
  set_field(ts.last_user_directive_excerpt, sizeof ts.last_user_directive_excerpt, cleaned);
  char brief[64];
  size_t bl = clean_line(text, brief, sizeof brief);
  bool continuation = bl == 0;
  if (!continuation && bl <= 24)
    for (const char *word : s_continuations) continuation = continuation || strcmp(brief, word) == 0;
  if (continuation) {
    if (!ts.next_action[0]) set_field(ts.next_action, sizeof ts.next_action, "Continue the active task.");
    return;
  }
  set_field(ts.objective, sizeof ts.objective, cleaned);
  set_field(ts.current_phase, sizeof ts.current_phase, "working");
  set_field(ts.next_action, sizeof ts.next_action, "Continue the user's latest requested work.");
}

void morvek_task_state_note_tool(morvek_conv_t *conv, const char *tool, const char *arguments, int failed) {
  if (!conv || !tool || !*tool) return;
  morvek_task_state_t &ts = conv->task_state;
  char entry[256];
  const char *suffix = failed ? " failed" : "";
  if (arguments && *arguments) {
    char args[96];
    clean_line(arguments, args, sizeof args);
    snprintf(entry, sizeof entry, "%s(%s)%s", tool, args, suffix);
  } else {
    snprintf(entry, sizeof entry, "%s%s", tool, suffix);
  }
  size_t el = strlen(entry);
  entry[morvek_utf8_floor(entry, el, el)] = '\0';  // snprintf may have cut a character
  if (!add_entry(ts.commands_run, sizeof ts.commands_run, entry) && !strstr(ts.commands_run, entry)) {
    static const char marker[] = " (commands_run truncated; capacity reached)";
    size_t len = strlen(ts.commands_run);
    if (!strstr(ts.commands_run, marker) && len + sizeof marker <= sizeof ts.commands_run)
      memcpy(ts.commands_run + len, marker, sizeof marker);
  }
  if (failed) {
    std::string blocker = std::string("Last tool error: ") + tool;
    set_field(ts.blockers, sizeof ts.blockers, blocker.c_str());
    set_field(ts.verification_status, sizeof ts.verification_status,
              "Tool execution failed; inspect the latest tool result.");
  }
}

int morvek_conv_touch_file(morvek_conv_t *conv, const char *path, int modified, int read, int inspected) {
  if (!conv || !path || !*path) return -22;
  morvek_conv_touched_file_t *entry = nullptr;
  for (size_t i = 0; i < conv->touched_count && !entry; i++)
    if (strncmp(conv->touched[i].path, path, sizeof conv->touched[i].path) == 0) entry = &conv->touched[i];
  if (!entry) {
    if (conv->touched_count >= MORVEK_CONV_TOUCHED_MAX) return -12;
    entry = &conv->touched[conv->touched_count++];
    memset(entry, 0, sizeof *entry);
    set_field(entry->path, sizeof entry->path, path);
  }
  entry->modified |= modified ? 1 : 0;
  entry->read |= read ? 1 : 0;
  entry->inspected |= inspected ? 1 : 0;
  entry->touches++;
  morvek_task_state_t &ts = conv->task_state;
  if (modified) add_entry(ts.files_modified, sizeof ts.files_modified, path);
  if (modified || read || inspected) add_entry(ts.active_files, sizeof ts.active_files, path);
  return 0;
}

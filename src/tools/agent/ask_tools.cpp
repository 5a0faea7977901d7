// The tools that talk to the user and the running session rather than to
// files: todo_write (the session's task list), notify_user (a one-way notice)
// and ask_user_question (free text or a choice). A question never waits when
// nobody can answer it: it falls back on its default or fails with a reason.
#include "tools/agent/ask_tools.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "runtime/config/config.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "tools/agent/agent_tools.h"
#include "tools/families.h"
#include "tools/framework/toolout.h"
#include "ui/ask.h"
#include "ui/picker.h"

using agent_tools::answer;
using agent_tools::nonempty;
using agent_tools::str;

namespace {

// This bounds the array positions looked at, not the items stored: of 70 entries whose first 10
// have no content, positions 0 to 63 are examined and 54 are stored.
constexpr int kTodoMax = 64;
// Matches maxItems in kAskParams. Later options are neither shown nor compared with the default,
// so a default that names only the 17th option counts as unmatched.
constexpr int kOptionsMax = 16;

const char kTodoParams[] =
    R"J({"type":"object","properties":{"todos":{"type":"array","items":{"type":"object","properties":{)J"
    R"J("id":{"type":"string"},"content":{"type":"string"},)J"
    R"J("status":{"type":"string","enum":["pending","in_progress","completed"],)J"
    R"J("description":"pending=not started, in_progress=being worked on, completed=done"}},)J"
    R"J("required":["content","status"]}}},"required":["todos"],"additionalProperties":false})J";

const char kNotifyParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("title":{"type":"string","description":"Optional short heading shown on the box header line."},)J"
    R"J("message":{"type":"string","description":"Body text displayed inside the notification box."},)J"
    R"J("level":{"type":"string","enum":["info","warning","error"],"description":"Visual severity. Default: warning."})J"
    R"J(},"required":["message"],"additionalProperties":false})J";

const char kAskParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("question":{"type":"string","description":"Question to ask the user (one line)","examples":["Which feature should we ship first?"]},)J"
    R"J("hint":{"type":"string","description":"Optional one-line hint shown below the question"},)J"
    R"J("options":{"type":"array","minItems":2,"maxItems":16,"description":"When present, shows a picker instead of free-text input.",)J"
    R"J("items":{"type":"object","properties":{"label":{"type":"string"},)J"
    R"J("value":{"type":"string","description":"Value returned on selection (defaults to label)"},)J"
    R"J("description":{"type":"string","description":"Dim supplementary text shown right of label"}},)J"
    R"J("required":["label"],"additionalProperties":false},)J"
    R"J("examples":[[{"label":"Yes, proceed","value":"yes"},{"label":"No, abort","value":"no"}]]},)J"
    R"J("default":{"type":"string","description":"Answer used when (a) timeout expires, (b) non-TTY stdio, (c) auto_approve (--yes), (d) PLAN permission mode, (e) free-text TTY input submits an empty line. For a picker it must match an option's value (or its label when it has no value). Bypass mode still shows the prompt on a terminal. Without a default, plan mode on a terminal shows the prompt, while auto_approve or a non-terminal makes the call fail."},)J"
    R"J("timeout_ms":{"type":"integer","minimum":0,"description":"If > 0, auto-adopt the default answer after this many ms of inactivity. 0 = wait indefinitely (default)."})J"
    R"J(},"required":["question"],"additionalProperties":false})J";

// ---- todo_write ---------------------------------------------------------------------

const char *todo_status(const char *s) {
  // The match is exact and case-sensitive; a missing or unknown status is stored as pending rather
  // than failing the call.
  if (s && (strcmp(s, "pending") == 0 || strcmp(s, "in_progress") == 0 || strcmp(s, "completed") == 0)) return s;
  return "pending";
}

// Replaces the whole list, then builds the answer from what the session table reports back.
// Without a session reference the loops are skipped and the answer shows zero counts.
int todo_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                 morvek_tool_output_t *out, void *) {
  const morvek_json_value_t *todos = morvek_json_object_get(args, "todos");
  if (!todos || todos->type != MORVEK_JSON_ARRAY) return answer(out, "missing 'todos' array", MORVEK_TOOLS_EINVAL);
  const morvek_agent_access_ref_t *ref = agent_tools::access(cfg);
  int total = 0, pending = 0, running = 0, done = 0;
  std::string list;
  try {
    if (ref) {
      ref->table->todo_clear(ref->session);
      // Stored items close up: a skipped item leaves no empty line behind.
      int pos = 0;
      for (size_t i = 0; i < todos->array.count && i < kTodoMax; i++) {
        const morvek_json_value_t *it = &todos->array.items[i];
        const char *content = nonempty(it, "content");
        if (!content) continue;
        // pos advances only for stored items: contents "a", "" and "b" land at positions 0 and 1.
        ref->table->todo_set(ref->session, pos++, content, todo_status(str(it, "status")));
      }
      // Counting from the table rather than from the arguments makes the answer reflect what the
      // session holds, not what was sent.
      total = ref->table->todo_count(ref->session);
      for (int i = 0; i < total; i++) {
        const char *st = ref->table->todo_status(ref->session, i);
        const char *label = ref->table->todo_label(ref->session, i);
        const char *box = "[ ] ";
        // Whatever is neither completed nor in_progress, a null status included, falls through to
        // pending, so the three counters add up to total.
        if (st && strcmp(st, "completed") == 0)
          box = "[x] ", done++;
        else if (st && strcmp(st, "in_progress") == 0)
          box = "[>] ", running++;
        else
          pending++;
        list += box;
        list += label ? label : "";
        list += '\n';
      }
    }
    // The fixed text takes 55 characters and four ints at most 11 each, 99 in all, so the heading
    // is not cut.
    char head[128];
    snprintf(head, sizeof head, "Todos updated: %d total (%d pending, %d in_progress, %d done)\n\n", total, pending,
             running, done);
    // The joined string dies with this function, so the answer has to be a copy in the arena.
    return answer(out, agent_tools::text(arena, head + list), 0);
  } catch (...) {
    // Building the strings can throw; catching here turns that into an error code. Changes already
    // made to the session's list are not rolled back.
    return answer(out, "out of memory", -1);
  }
}

// ---- notify_user --------------------------------------------------------------------

struct level_style_t {
  const char *name;
  int colour;
  const char *glyph;
};
// level_style falls back by position, so the warning row has to stay at index 2 when rows are
// added or moved.
const level_style_t s_levels[] = {
    {"error", 1, "\xE2\x9C\x96"},    // ✖
    {"info", 6, "\xE2\x84\xB9"},     // ℹ
    {"warning", 3, "\xE2\x9A\xA0"},  // ⚠, also every unknown level
};

// level goes straight to strcmp and must not be null; notify_handler guarantees that by
// substituting "warning" for a missing or empty level.
const level_style_t &level_style(const char *level) {
  for (const level_style_t &l : s_levels)
    if (strcmp(level, l.name) == 0) return l;
  return s_levels[2];
}

int notify_handler(const morvek_json_value_t *args, morvek_arena_t *, morvek_harness_config_t *cfg,
                   morvek_tool_output_t *out, void *) {
  const char *message = nonempty(args, "message");
  if (!message) return answer(out, "missing 'message'", MORVEK_TOOLS_EINVAL);
  const char *level = nonempty(args, "level");
  if (!level) level = "warning";
  // Everything but an exact "info" rings the terminal bell, unknown levels included, and this
  // happens whether or not a UI is attached.
  if (strcmp(level, "info") != 0) {
    fputc('\a', stderr);
    fflush(stderr);
  }
  const level_style_t &ls = level_style(level);
  const morvek_tools_ui_t *ui = cfg ? cfg->ui : nullptr;
  if (ui && ui->tool_output) {
    const char *title = nonempty(args, "title");
    if (title) {
      morvek_term_color_t fg = morvek_term_style_fg(ls.colour);
      char head[512];
      int n = snprintf(head, sizeof head, "%s%s%s  %s%s", morvek_term_style_bold(), fg.text, ls.glyph, title,
                       morvek_term_style_reset());
      // snprintf returns the length it wanted, not the length it wrote: a 600-byte heading gives
      // 511 here, and a formatting error gives 0. Passing n on directly would read past head.
      size_t len = n < 0 ? 0 : (size_t)n >= sizeof head ? sizeof head - 1 : (size_t)n;
      ui->tool_output(head, len, 1, ui->self);
      // The body goes out in its own call, so the 512-byte heading buffer does not limit its
      // length.
      ui->tool_output(message, strlen(message), 0, ui->self);
    } else {
      morvek_toolout_diag(cfg, 0, ls.glyph, message);
    }
  }
  return answer(out, "ok", 0);
}

// ---- ask_user_question ------------------------------------------------------------

void show_line(const morvek_harness_config_t *cfg, const std::string &line) {
  const morvek_tools_ui_t *ui = cfg ? cfg->ui : nullptr;
  if (ui && ui->tool_output) {
    // Callers pass lines without a trailing newline; the UI receives them that way, while the
    // stderr path below adds one.
    ui->tool_output(line.data(), line.size(), 0, ui->self);
    return;
  }
  fputs(line.c_str(), stderr);
  fputc('\n', stderr);
}

// Standard output is left out of the test, so redirecting it does not stop questions: the fallback
// prompts are written to stderr.
bool on_terminal() { return isatty(0) == 1 && isatty(2) == 1; }

const char *const kNoDefaultAuto = "ask_user_question: auto_approve is on; no default provided";

// The picker over the first 16 options; the chosen value, or the default
// option's value on a cancel.
int ask_picker(const morvek_json_value_t *options, const char *question, const char *hint, const char *def, int timeout,
               morvek_arena_t *arena, morvek_harness_config_t *cfg, morvek_tool_output_t *out) {
  // ask_handler comes here only with at least 2 options, so n lies between 2 and 16 and the arrays
  // are not empty.
  const size_t n = options->array.count < kOptionsMax ? options->array.count : kOptionsMax;
  auto *items = static_cast<morvek_picker_item_t *>(morvek_arena_calloc(arena, n * sizeof(morvek_picker_item_t)));
  auto *values = static_cast<const char **>(morvek_arena_calloc(arena, n * sizeof(const char *)));
  if (!items || !values) return answer(out, "ask_user_question: arena alloc failed", -1);
  int def_index = -1;
  for (size_t i = 0; i < n; i++) {
    const morvek_json_value_t *o = &options->array.items[i];
    const char *label = str(o, "label");
    items[i].label = label ? label : "";
    items[i].description = str(o, "description");
    const char *value = str(o, "value");
    // Only a missing value falls back to the label; an empty string is kept as the value. As
    // labels were replaced by "" when missing, values[i] is not null for the strcmp below.
    values[i] = value ? value : items[i].label;
    // The first match wins among duplicates. For label "Yes, proceed" with value "yes", the
    // default "yes" matches and "Yes, proceed" does not.
    if (def_index < 0 && def && strcmp(values[i], def) == 0) def_index = static_cast<int>(i);
  }
  morvek_ask_show(cfg, question, hint, def, false);
  morvek_picker_t p{};
  p.items = items;
  p.count = n;
  // An unmatched default still starts the picker at option 0, but the two auto fields below stay
  // off, so a timeout cannot adopt an option nobody named as default.
  p.default_index = def_index >= 0 ? def_index : 0;
  p.auto_timeout_ms = timeout > 0 && def_index >= 0 ? timeout : 0;
  p.auto_index = timeout > 0 && def_index >= 0 ? def_index : -1;
  p.input_fd = cfg ? cfg->picker_input_fd : -1;
  p.host = cfg ? cfg->picker_host : nullptr;
  // Suspend and resume must stay paired around the run. The result is examined only after
  // resuming, so no return path can skip it.
  morvek_keys_suspend();
  int r = morvek_picker_run(&p);
  morvek_keys_resume();
  // A result outside 0 to n-1 counts as no choice; a matched default then answers the question,
  // and without one the call fails.
  if (r >= 0 && static_cast<size_t>(r) < n) return answer(out, values[r], 0);
  if (def_index >= 0) return answer(out, values[def_index], 0);
  return answer(out, "ask_user_question: cancelled", -1);
}

int ask_free_text(const char *question, const char *hint, const char *def, int timeout, morvek_arena_t *arena,
                  morvek_harness_config_t *cfg, morvek_tool_output_t *out) {
  morvek_ask_show(cfg, question, hint, def, true);
  const morvek_tools_ui_t *ui = cfg ? cfg->ui : nullptr;
  // Rounded up so that a short wait does not show as zero: 1500 ms gives 2 and 1 ms gives 1.
  // Without a default no countdown is shown, even if a timeout was given.
  const int seconds = timeout > 0 && def ? (timeout + 999) / 1000 : 0;
  if (ui && ui->countdown) {
    // Called with 0 as well, when there is nothing to count down.
    ui->countdown(seconds, ui->self);
  } else {
    fputs(" > ", stderr);
    if (seconds > 0) fprintf(stderr, "[%ds] ", seconds);
  }
  fflush(stderr);
  morvek_ask_buf_t buf{};
  int rc = morvek_ask_read_line(&buf, timeout, def, cfg ? cfg->picker_input_fd : -1);
  if (rc == 0) {
    // The line read is on the heap and the answer must outlive it, so it is copied into the arena
    // before the free. A null text becomes an empty answer.
    const char *t = morvek_arena_strdup(arena, buf.text ? buf.text : "");
    free(buf.text);
    return t ? answer(out, t, 0) : answer(out, "ask_user_question: arena alloc failed", -1);
  }
  // The failure paths release the buffer too; it starts zeroed, so freeing it when nothing was
  // read does nothing.
  free(buf.text);
  fputc('\n', stderr);
  if (rc == MORVEK_ASK_EXPIRED) return answer(out, "ask_user_question: timed out (no default)", -1);
  if (rc == MORVEK_ASK_CANCELLED) return answer(out, "ask_user_question: cancelled", -1);
  return answer(out, "ask_user_question: read failure", -1);
}

// The order of the checks matters: each case that must not wait returns before anything is
// displayed, and only then are the hint and options read and a prompt chosen.
int ask_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                morvek_tool_output_t *out, void *) {
  const char *question = nonempty(args, "question");
  if (!question) return answer(out, "missing 'question'", MORVEK_TOOLS_EINVAL);
  const morvek_json_value_t *tv = morvek_json_object_get(args, "timeout_ms");
  int timeout = 0;
  // Zero, negative and non-integer values leave timeout at 0, which means no limit. Larger values
  // are capped before the cast, which could otherwise change them.
  if (tv && tv->type == MORVEK_JSON_INT && tv->integer > 0)
    timeout = tv->integer > INT32_MAX ? INT32_MAX : (int)tv->integer;
  // Read with str rather than nonempty, because an empty default is a real answer and differs from
  // having none.
  const char *def = str(args, "default");
  const bool auto_approve = cfg && cfg->auto_approve;
  const bool bypass = cfg && cfg->permission_mode == MORVEK_PERM_BYPASS;
  const bool interactive = cfg && cfg->interactive;
  if (!on_terminal()) {
    if (def) return answer(out, def, 0);
    return answer(out, auto_approve ? kNoDefaultAuto : "ask_user_question: no TTY; no default provided",
                  MORVEK_TOOLS_DENY);
  }
  if (auto_approve) return def ? answer(out, def, 0) : answer(out, kNoDefaultAuto, MORVEK_TOOLS_DENY);
  // Plan mode never waits for an answer it has a default for.
  const bool plan = cfg && cfg->permission_mode == MORVEK_PERM_PLAN;
  // The second part holds for a configured session that is neither interactive nor in bypass mode.
  // A null cfg does not match, so with a default it still prompts.
  if (def && (plan || !(!cfg || interactive || bypass))) return answer(out, def, 0);
  // Plan mode is not tested here: an interactive plan session without a default gets past both
  // checks and prompts, while a null cfg is refused.
  if (!def && !interactive && !bypass)
    return answer(out, "ask_user_question: non-interactive context; no default provided", MORVEK_TOOLS_DENY);
  const char *hint = nonempty(args, "hint");
  const morvek_json_value_t *options = morvek_json_object_get(args, "options");
  // An array with fewer than two options is ignored, and the question is asked as free text.
  if (options && options->type == MORVEK_JSON_ARRAY && options->array.count >= 2)
    return ask_picker(options, question, hint, def, timeout, arena, cfg, out);
  return ask_free_text(question, hint, def, timeout, arena, cfg, out);
}

morvek_tool_def_t record(const char *name, const char *description, const char *params, morvek_tool_handler_fn fn,
                         bool concurrent) {
  // The braces follow record_kind_t's order: group, risk, concurrency_safe, read_only,
  // destructive. The tools here differ only in the third, which is true for notify_user alone.
  return agent_tools::record(name, description, params, fn, {"read", 0, concurrent, true, false});
}

}  // namespace

void morvek_ask_show(const morvek_harness_config_t *cfg, const char *question, const char *hint, const char *def,
                     bool show_default) {
  // Display is best effort: a failed allocation is swallowed, and the caller goes on to prompt for
  // the answer.
  try {
    std::string q = question ? question : "";
    if (q.size() > 1087) q.resize(1087);
    show_line(cfg, "\xE2\x9D\x93 " + q);  // ❓
    if (hint && hint[0]) show_line(cfg, std::string(morvek_term_style_dim()) + hint + morvek_term_style_reset());
    if (show_default && def) {
      // Filled only for a non-empty default; the line below prints "(empty)" in the other case, so
      // the uninitialised buffer is not read.
      char cut[512];
      if (def[0]) morvek_term_truncate_cols(cut, sizeof cut, def, 73);
      show_line(cfg, std::string(morvek_term_style_dim()) + "default: " + (def[0] ? cut : "(empty)") +
                         morvek_term_style_reset());
    }
  } catch (...) {
  }
}

int morvek_tool_todo_register(void) {
  // Static storage keeps the record at a valid address after this function returns.
  static const morvek_tool_def_t s_def =
      record("todo_write", "Replace the agent task list. Use to plan and track multi-step work.", kTodoParams,
             todo_handler, false);
  int rc = morvek_tools_register(&s_def);
  return rc < 0 ? rc : 1;
}

int morvek_tool_notify_register(void) {
  static const morvek_tool_def_t s_defs[] = {
      record("ask_user_question",
             "Ask the user a question. Returns the user's answer. Supports free-text input and option picker. In "
             "non-interactive / auto_approve contexts, uses the 'default' field if provided.",
             kAskParams, ask_handler, false),
      record("notify_user",
             "Display a one-way attention message to the user (info, warning, or error). Does not wait for a "
             "response. Works in non-interactive and auto_approve environments. Use for important observations the "
             "user must not miss.",
             kNotifyParams, notify_handler, true),
  };
  // Any negative registry code becomes -1. Registration stops at the first failure without undoing
  // earlier ones, so ask_user_question can stay registered when notify_user fails.
  return agent_tools::register_all(s_defs, 2) < 0 ? -1 : 2;
}

// The callbacks a turn installs when its caller gives none: adapters that
// forward to the front end's UI table, and plain console printers on
// stdout/stderr. Neither keeps state beyond its per-turn context record.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "runtime/json/json.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "tools/framework/toolout.h"
#include "ui/ui_ops.h"

namespace {

// Both readings come from the monotonic clock, so a change of the wall clock has no effect. The
// nanosecond part may be negative and the sum corrects it: from 1 s 900000000 ns to 3 s 100000000
// ns gives 2000 - 800 = 1200 ms. A failed reading gives -1, which the console printer takes as no
// time to show; a negative difference becomes 0.
int64_t elapsed_ms(const struct timespec &start) {
  struct timespec now;
  if (morvek_sys_clock_monotonic(&now) != 0) return -1;
  int64_t ms = (int64_t)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
  return ms < 0 ? 0 : ms;
}

// ---- UI adapters -------------------------------------------------------------------

morvek_agent_ui_ctx_t *U(void *p) { return static_cast<morvek_agent_ui_ctx_t *>(p); }
// The context holds the table as const, but the table's functions are handed the table itself as
// last argument, so the const is dropped here. ui must not be null; morvek_agent_ui_callbacks
// installs the adapters only when it is set.
morvek_ui_ops_t *ops(void *p) { return const_cast<morvek_ui_ops_t *>(U(p)->ui); }

// A slot the UI left null counts as 0, which lets the turn go on; a negative value from the UI
// passes through and aborts the turn.
int ui_content(const char *text, void *p) {
  return ops(p)->assistant_text ? ops(p)->assistant_text(text, ops(p)) : 0;
}
int ui_reasoning(const char *text, void *p) {
  return ops(p)->reasoning_text ? ops(p)->reasoning_text(text, ops(p)) : 0;
}
int ui_tool_start(const morvek_api_tool_call_t *c, void *p) {
  // The context has one start time, so a second start before the first result would overwrite it.
  // The UI has no say in whether the call runs: 0 is returned in either case.
  morvek_sys_clock_monotonic(&U(p)->tool_start);
  U(p)->timing = 1;
  if (ops(p)->tool_start) ops(p)->tool_start(c->name, c->id, c->arguments, 0, ops(p));
  return 0;
}
void ui_tool_result(const morvek_api_tool_call_t *c, const morvek_tool_result_t *r, void *p) {
  // The flag is set by ui_tool_start and cleared here, so a result without a start of its own
  // reports -1 instead of a time measured from an older call.
  int64_t ms = U(p)->timing ? elapsed_ms(U(p)->tool_start) : -1;
  U(p)->timing = 0;
  if (ops(p)->tool_finish)
    ops(p)->tool_finish(c->name, c->id, r && !r->is_error, ms, r ? r->output : "", r ? r->detail : nullptr, ops(p));
}
void ui_usage(int, void *p) {
  morvek_conv_t *c = U(p)->conv;
  // The round number is ignored. The figures are read from the conversation, so a context without
  // one reports nothing.
  if (!ops(p)->token_usage || !c) return;
  ops(p)->token_usage(morvek_conv_prompt_tokens(c), morvek_conv_completion_tokens(c), morvek_conv_reasoning_tokens(c),
                      -1, morvek_conv_round_count(c), morvek_conv_cached_tokens(c), ops(p));
}
void ui_progress(uint64_t sent, uint64_t total, void *p) {
  if (ops(p)->upload_progress) ops(p)->upload_progress((size_t)sent, (size_t)total, ops(p));
}
void ui_error(int, const char *msg, void *p) {
  if (ops(p)->message) ops(p)->message(msg ? msg : "unknown error", 2, ops(p));
}
// Without a slot the answer is 0, which does not extend the limit: a UI that cannot ask amounts to
// a no.
int ui_round_limit(int round, void *p) {
  return ops(p)->ask_round_limit ? ops(p)->ask_round_limit(round, ops(p)) : 0;
}
int ui_repeat(const char *name, int count, void *p) {
  return ops(p)->ask_repeated_tool ? ops(p)->ask_repeated_tool(name, count, ops(p)) : 0;
}

// ---- Console printers ----------------------------------------------------------------

morvek_agent_console_t *C(void *p) { return static_cast<morvek_agent_console_t *>(p); }

// Brings stderr back to a plain state before other output: the spinner goes first, then an open
// reasoning block gets its style reset and a newline. With neither active it prints nothing, so
// the printers call it freely. Without it, later text would run on in the dim reasoning line.
void settle(morvek_agent_console_t *c) {
  morvek_agent_console_spinner_stop(c);
  if (c->reasoning_open) {
    morvek_term_printf(stderr, "%s\n", morvek_term_style_reset());
    c->reasoning_open = 0;
  }
}

// Columns for a text once 24 are set aside for the rest of its line. With a cap of 120, a width of
// 100 gives 76, 200 gives 176 cut to 120, and 42 gives 18 raised to 20. Below 40 the width is not
// used and the result is 56.
int width_limit(int cap) {
  int w = morvek_term_width();
  if (w < 40) return 56;
  int l = w - 24;
  return l < 20 ? 20 : (l > cap ? cap : l);
}

std::string cut_cols(const char *text, int cols) {
  std::string out;
  // The buffer is the input's length plus 8 bytes, so it is larger than the text; the returned
  // length then trims the string to what was written. A null text is treated as empty.
  out.resize(strlen(text ? text : "") * 1 + 8);
  size_t n = morvek_term_truncate_cols(out.data(), out.size(), text ? text : "", cols + 1);
  out.resize(n);
  return out;
}

int con_content(const char *text, void *p) {
  auto *c = C(p);
  // The answer goes to stdout while spinner and reasoning use stderr, so those are closed first,
  // and the flush below keeps the two streams in order on a shared terminal.
  settle(c);
  size_t n = strlen(text);
  morvek_term_write(stdout, text, n);
  fflush(stdout);
  // An empty piece prints nothing and leaves the flag as it was; the test also keeps text[n - 1]
  // within the string.
  if (n) c->at_line_start = text[n - 1] == '\n';
  return 0;
}

int con_reasoning(const char *text, void *p) {
  auto *c = C(p);
  // A full settle would be wrong here: reasoning arrives in pieces, and settle would close the
  // block between them. The prefix is printed for the first piece alone, and the dim style stays
  // on until settle resets it.
  morvek_agent_console_spinner_stop(c);
  if (!c->reasoning_open) {
    morvek_term_printf(stderr, "%sr: ", morvek_term_style_dim());
    c->reasoning_open = 1;
  }
  morvek_term_puts(stderr, text);
  return 0;
}

int con_tool_start(const morvek_api_tool_call_t *call, void *p) {
  auto *c = C(p);
  settle(c);
  std::string name = cut_cols(call->name, 40);
  morvek_term_printf(stderr, "%s\xE2\x96\xB6 %s%s", morvek_term_style_bold(), name.c_str(), morvek_term_style_reset());
  if (c->call_count > 1)
    morvek_term_printf(stderr, "%s [%d/%d]%s", morvek_term_style_dim(), c->call_index + 1, c->call_count,
                       morvek_term_style_reset());
  char summary[512];
  morvek_toolout_summary(summary, sizeof summary, call->arguments);
  std::string s = cut_cols(summary, width_limit(120));
  morvek_term_printf(stderr, "%s %s%s\n", morvek_term_style_dim(), s.c_str(), morvek_term_style_reset());
  fflush(stderr);
  // The clock starts after the header is printed and flushed, so that output is not counted in the
  // tool's time.
  morvek_sys_clock_monotonic(&c->tool_start);
  c->timing = 1;
  if (c->interactive) {
    char label[512];
    char desc[256] = "";
    // The spinner label prefers the call's own description argument. desc starts empty, so null
    // arguments lead to the name and summary instead.
    if (call->arguments) morvek_json_scan_string(call->arguments, "description", desc, sizeof desc);
    if (desc[0]) snprintf(label, sizeof label, "%s", desc);
    else {
      char sm[220];
      morvek_toolout_summary(sm, sizeof sm, call->arguments);
      snprintf(label, sizeof label, "%s: %s", call->name ? call->name : "", sm);
    }
    // The settle at the top has removed an earlier spinner; otherwise this start would be ignored
    // and the old label kept.
    morvek_agent_console_spinner_start(c, label);
  }
  return 0;
}

void print_args(const char *args) {
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *v = nullptr;
  morvek_term_printf(stderr, "%s  Call arguments:\n", morvek_term_style_dim());
  // Arguments that do not parse to a JSON object leave just the heading. The arena owns the parsed
  // values and the writers' text, and val takes a copy of what it prints.
  if (args && a && morvek_json_parse(args, strlen(args), a.get(), &v) == 0 && v->type == MORVEK_JSON_OBJECT) {
    for (size_t i = 0; i < v->object.count; i++) {
      const morvek_json_value_t &m = v->object.values[i];
      std::string val;
      if (m.type == MORVEK_JSON_STRING) {
        for (size_t k = 0; k < m.string.len; k++) {
          char ch = m.string.str[k];
          // Line breaks and tabs become escapes so that an argument stays on one line. Strings are
          // not shortened, unlike arrays and objects, whose JSON text is cut to 508 bytes plus
          // three dots.
          val += ch == '\n' ? std::string("\\n") : ch == '\t' ? std::string("\\t") : ch == '\r' ? std::string("\\r")
                                                                                                 : std::string(1, ch);
        }
      } else {
        morvek_json_writer_t *w = morvek_json_writer_new(a.get());
        morvek_json_writer_value(w, &m);
        const char *raw = morvek_json_writer_finish(w);
        val = raw ? raw : "";
        if ((m.type == MORVEK_JSON_ARRAY || m.type == MORVEK_JSON_OBJECT) && val.size() > 508)
          val = val.substr(0, 508) + "...";
      }
      morvek_term_printf(stderr, "    %s = %s\n", v->object.keys[i], val.c_str());
    }
  }
  morvek_term_printf(stderr, "%s", morvek_term_style_reset());
}

void con_tool_result(const morvek_api_tool_call_t *call, const morvek_tool_result_t *r, void *p) {
  auto *c = C(p);
  settle(c);
  // A null result counts as a failure with empty output.
  bool ok = r && !r->is_error;
  int64_t ms = c->timing ? elapsed_ms(c->tool_start) : -1;
  c->timing = 0;
  bool agent_tool = morvek_toolout_is_agent_tool(call->name, call->arguments, c->verbose);
  const char *out = r && r->output ? r->output : "";
  std::string first(out, strcspn(out, "\n"));
  std::string shown = cut_cols(first.c_str(), agent_tool ? 64 : width_limit(160));
  morvek_term_color_t col = morvek_term_style_fg(ok ? 2 : 1);
  std::string glyph = std::string(col.text) + (ok ? "\xE2\x9C\x93" : "\xE2\x9C\x97") + morvek_term_style_reset();
  std::string name = cut_cols(call->name, 40);
  bool multi = c->call_count > 1;
  // The position appears when the round has more than one call, counted from 1, so index 0 of 3
  // prints as 1/3. The time is left out when it is -1.
  if (multi && ms >= 0)
    morvek_term_printf(stderr, "%s %s [%d/%d %ldms]: %s\n", glyph.c_str(), name.c_str(), c->call_index + 1,
                       c->call_count, (long)ms, shown.c_str());
  else if (multi)
    morvek_term_printf(stderr, "%s %s [%d/%d]: %s\n", glyph.c_str(), name.c_str(), c->call_index + 1, c->call_count,
                       shown.c_str());
  else if (ms >= 0)
    morvek_term_printf(stderr, "%s %s [%ldms]: %s\n", glyph.c_str(), name.c_str(), (long)ms, shown.c_str());
  else morvek_term_printf(stderr, "%s %s: %s\n", glyph.c_str(), name.c_str(), shown.c_str());
  // Failures end here, after the arguments that led to them. Past this block ok is true, which
  // implies a non-null r, so the code below may read it directly.
  if (!ok) {
    if (call->arguments && call->arguments[0]) print_args(call->arguments);
    return;
  }
  if (r->detail && r->detail[0])
    morvek_term_printf(stderr, "%s%s%s\n", morvek_term_style_dim(), r->detail, morvek_term_style_reset());
  if (agent_tool && out[0]) morvek_term_printf(stderr, "\xE2\x95\xAD\xE2\x94\x80\xE2\x96\xA0 %s\n", call->name);
  if (!morvek_toolout_show_full(call->name, call->arguments, c->verbose)) return;
  std::vector<std::string> lines;
  // A final newline adds no empty line: "a\nb\n" gives two entries.
  for (const char *q = out; *q;) {
    const char *nl = strchr(q, '\n');
    lines.emplace_back(q, nl ? (size_t)(nl - q) : strlen(q));
    if (!nl) break;
    q = nl + 1;
  }
  // A single line has already appeared, possibly shortened, in the status line above.
  if (lines.size() < 2) return;
  int w = morvek_term_width();
  // Two columns are taken off for the indent that put prints.
  int lw = w < 40 ? 78 : w - 2;
  auto put = [&](const std::string &l) {
    std::string t = l.size() > 2047 ? l.substr(0, 2047) : l;
    morvek_term_printf(stderr, "  %s\n", cut_cols(t.c_str(), lw).c_str());
  };
  if (agent_tool || lines.size() < 22) {
    for (auto &l : lines) put(l);
    return;
  }
  // From 22 lines on, the first 12 and the last 8 are printed and the note counts the rest: 30
  // lines hide 10. The threshold keeps the two ranges from overlapping. An agent tool's output was
  // printed whole above.
  for (size_t i = 0; i < 12; i++) put(lines[i]);
  morvek_term_printf(stderr, "  \xE2\x80\xA6 (%d more lines)\n", (int)(lines.size() - 20));
  for (size_t i = lines.size() - 8; i < lines.size(); i++) put(lines[i]);
}

void con_usage(int, void *p) {
  auto *c = C(p);
  if (!c->interactive || !c->conv) return;
  int pr = morvek_conv_prompt_tokens(c->conv), co = morvek_conv_completion_tokens(c->conv),
      re = morvek_conv_reasoning_tokens(c->conv);
  // Settling comes after the checks, so a run that prints no usage keeps its reasoning block open.
  // The total printed below is prompt plus completion; reasoning is shown but not added: 1200, 300
  // and 100 give 1500.
  settle(c);
  if (re > 0)
    morvek_term_printf(stderr, "%s[\xE2\x86\x91 %d tok \xE2\x86\x93 %d tok r: %d tok total %d tok]%s\n",
                       morvek_term_style_dim(), pr, co, re, pr + co, morvek_term_style_reset());
  else
    morvek_term_printf(stderr, "%s[\xE2\x86\x91 %d tok \xE2\x86\x93 %d tok total %d tok]%s\n", morvek_term_style_dim(),
                       pr, co, pr + co, morvek_term_style_reset());
}

void con_error(int code, const char *msg, void *p) {
  settle(C(p));
  morvek_term_color_t red = morvek_term_style_fg(1);
  if (msg) morvek_term_printf(stderr, "%s%sError %d: %s\n%s", morvek_term_style_bold(), red.text, code, msg,
                              morvek_term_style_reset());
  else morvek_term_printf(stderr, "%s%sError %d\n%s", morvek_term_style_bold(), red.text, code, morvek_term_style_reset());
}

}  // namespace

void morvek_agent_ui_callbacks(morvek_agent_ui_ctx_t *ctx, const morvek_ui_ops_t *ui, morvek_conv_t *conv,
                               morvek_agent_callbacks_t *out) {
  if (!ctx || !out) return;
  *ctx = morvek_agent_ui_ctx_t{};
  ctx->ui = ui;
  ctx->conv = conv;
  *out = morvek_agent_callbacks_t{};
  // Without a table the callbacks stay empty, so no adapter can reach a null ui.
  if (!ui) return;
  out->on_content = ui_content;
  out->on_reasoning = ui_reasoning;
  out->on_tool_start = ui_tool_start;
  out->on_tool_result = ui_tool_result;
  out->on_usage = ui_usage;
  // Set only when the UI has the slot, so that otherwise the turn sees no progress callback. The
  // other adapters are installed regardless and test their slot when called.
  if (ui->upload_progress) out->on_progress = ui_progress;
  out->on_error = ui_error;
  out->on_round_limit = ui_round_limit;
  out->on_repeat = ui_repeat;
  // The adapters get the context back through this pointer, so ctx, ui and conv must live as long
  // as the callbacks are in use.
  out->user_data = ctx;
}

void morvek_agent_console_callbacks(morvek_agent_console_t *ctx, const morvek_agent_options_t *opts,
                                    morvek_conv_t *conv, morvek_agent_callbacks_t *out) {
  if (!ctx || !out) return;
  *ctx = morvek_agent_console_t{};
  ctx->conv = conv;
  ctx->at_line_start = 1;
  // The two flags are copied, so opts need not outlive this call; ctx and conv must last as long
  // as the callbacks do.
  ctx->verbose = opts ? opts->verbose : 0;
  ctx->interactive = opts ? opts->interactive : 0;
  *out = morvek_agent_callbacks_t{};
  out->on_content = con_content;
  out->on_reasoning = con_reasoning;
  out->on_tool_start = con_tool_start;
  out->on_tool_result = con_tool_result;
  out->on_usage = con_usage;
  // The round limit and repeat slots stay null, so on the console both questions take "no".
  out->on_error = con_error;
  out->user_data = ctx;
}

void morvek_agent_console_spinner_start(morvek_agent_console_t *c, const char *label) {
  // A running spinner is kept with its label; to change the label, stop it first.
  if (!c || c->spinner) return;
  c->spinner = morvek_spinner_start(stderr, label);
}

void morvek_agent_console_spinner_stop(morvek_agent_console_t *c) {
  // May be called with no spinner running. Clearing the pointer after the free makes a second stop
  // harmless and lets the next start work.
  if (!c || !c->spinner) return;
  morvek_spinner_stop(c->spinner, nullptr);
  morvek_spinner_free(c->spinner);
  c->spinner = nullptr;
}

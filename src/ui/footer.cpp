// Status footer: the bottom rows of the REPL's terminal (separator and status
// segments) below a scroll region, kept across resizes. Every draw, relayout
// and field change runs under the one UI drawing lock that the spinner ticker
// also holds, so escape sequences of two threads never interleave. The
// signal handlers only set an int or write bytes built beforehand.
#include "ui/footer.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "runtime/config/settings.h"
#include "runtime/core/signals.h"
#include "runtime/platform/sys.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "ui/footer_internal.h"
#include "ui/ui_ops.h"

// Composes the state held here into coloured status lines and draws them with a separator below
// the scroll region. Setters change a field and run a relayout, which reads the terminal size,
// fits the footer height and the region, and ends in a draw; a draw whose signature and width
// match the last one writes nothing. Functions named _locked expect the caller to hold the UI
// lock, which ui_guard takes. Installing has to come before any drawing, and uninstalling, process
// exit or a fatal signal writes a restore sequence built in advance.
static morvek_footer_state_t s_f;
// Whoever handles the flag clears it before the relayout, not after: the relayout ends in a draw
// that tests it again, so a resize arriving meanwhile leads to another round.
static volatile sig_atomic_t s_winch = 0;  // the window-size flag
// Never cleared again, so a later install does not register the exit hook twice.
static int s_handlers_installed = 0;       // once-only: exit hook and fatal handlers
// Only the pointer is kept, so the table must stay alive while it is set.
static std::atomic<const morvek_footer_sources_t *> s_sources{nullptr};
// Columns of the rows last drawn (separator first): a narrower terminal that
// rewraps them pushes the screen up by the extra rows.
static int s_drawn_cols[1 + MORVEK_FOOTER_MAX_LINES];
// Entries in use; 0 until the first draw, so a relayout before that counts no rewrapped rows.
static int s_drawn_count = 0;

// Fallback while no sequence has been built: frees the scroll region, goes to the row above the
// last, erases from there down and shows the cursor. Row 999 is clamped to the last row by the
// terminal.
static const char s_default_restore[] = "\033[r\033[999;1H\033[A\033[J\033[?25h";

const morvek_footer_sources_t *morvek_footer_sources(void) { return s_sources.load(); }
void morvek_footer_set_sources(const morvek_footer_sources_t *sources) { s_sources.store(sources); }

// Hands out the live object without taking the lock, so a caller needs the UI lock for its own
// reads and writes while other threads may draw.
morvek_footer_state_t *morvek_footer_state(void) { return &s_f; }

// ---- Window-size flag ---------------------------------------------------------

void morvek_footer_mark_resized(void) { s_winch = 1; }
int morvek_footer_resize_flag(void) { return s_winch ? 1 : 0; }
int morvek_footer_take_resize_flag(void) {
  int v = s_winch ? 1 : 0;
  s_winch = 0;
  return v;
}

static void on_resize(int, void *) { s_winch = 1; }
static const morvek_term_resize_listener_t s_resize_listener = {on_resize};

// ---- Small text helpers -------------------------------------------------------

static void copy_cut(char *dst, size_t cap, const char *src) {
  // NULL gives an empty string; a longer text is cut and still terminated.
  snprintf(dst, cap, "%s", src ? src : "");
}

// The buffer must hold 32 bytes. Examples: 1023 gives "1023", 131072 gives "128Ki" and 1048576
// gives "1.0Mi".
void morvek_footer_format_tokens(char *buffer, size_t count) {
  if (!buffer) return;
  if (count < 1024)
    snprintf(buffer, 32, "%zu", count);
  else if (count <= 1048575)
    snprintf(buffer, 32, "%.0fKi", static_cast<double>(count) / 1024.0);
  else
    snprintf(buffer, 32, "%.1fMi", static_cast<double>(count) / 1048576.0);
}

// For 50, 65536, 131072 and 2 compactions the text is "ctx 50% | 64Ki/128Ki | cpt 2"; the last
// part is left out at zero.
void morvek_footer_format_ctx(char *buffer, size_t size, int percent, size_t used, size_t window,
                              unsigned compactions) {
  if (!buffer || size == 0) return;
  char u[32], w[32];
  morvek_footer_format_tokens(u, used);
  morvek_footer_format_tokens(w, window);
  if (compactions > 0)
    snprintf(buffer, size, "ctx %d%% | %s/%s | cpt %u", percent, u, w, compactions);
  else
    snprintf(buffer, size, "ctx %d%% | %s/%s", percent, u, w);
}

// The byte behind the prefix must be '/' or the end: with HOME as /home/me, "/home/me/x" becomes
// "~/x" while "/home/menu" stays whole.
void morvek_footer_abbrev_home(char *buffer, size_t size, const char *path) {
  if (!buffer || size == 0) return;
  if (!path) path = "";
  const char *home = getenv("HOME");
  size_t hl = home ? strlen(home) : 0;
  if (hl > 0 && strncmp(path, home, hl) == 0 && (path[hl] == '/' || path[hl] == '\0'))
    snprintf(buffer, size, "~%s", path + hl);
  else
    snprintf(buffer, size, "%s", path);
}

// The line must be a terminated array of MORVEK_FOOTER_LINE_MAX bytes. What does not fit is
// dropped without notice, and the terminator is kept.
void morvek_footer_append(char *line, const char *text) {
  if (!line || !text) return;
  size_t have = strlen(line);
  if (have >= MORVEK_FOOTER_LINE_MAX - 1) return;
  size_t room = MORVEK_FOOTER_LINE_MAX - 1 - have;
  size_t n = strlen(text);
  if (n > room) n = room;
  memcpy(line + have, text, n);
  line[have + n] = '\0';
}

// Uses write and no stdio, because the fatal signal handler calls it.
void morvek_footer_write_stderr(const char *text) {
  if (!text) return;
  ssize_t r = write(2, text, strlen(text));
  (void)r;
}

// ---- Sources --------------------------------------------------------------------

namespace {

// The initial values are what the footer shows without a conversation or without a callback for
// the field.
struct conv_view {
  size_t used = 0, window = 131072;
  int64_t prompt = 0, cached = 0;
  int rounds = 0;
  unsigned compactions = 0;
};

// Each callback is optional, and a missing one leaves its default in place.
conv_view read_conv(const morvek_conv_t *conv) {
  conv_view v;
  const morvek_footer_sources_t *s = morvek_footer_sources();
  if (!conv || !s) return v;
  if (s->conv_token_estimate) v.used = s->conv_token_estimate(conv);
  if (s->conv_context_window) v.window = s->conv_context_window(conv);
  // A window of 0 would otherwise become the divisor of the percentage.
  if (v.window == 0) v.window = 131072;
  if (s->conv_prompt_tokens) v.prompt = s->conv_prompt_tokens(conv);
  if (s->conv_cached_tokens) v.cached = s->conv_cached_tokens(conv);
  if (s->conv_round_count) v.rounds = s->conv_round_count(conv);
  if (s->conv_compaction_count) v.compactions = s->conv_compaction_count(conv);
  return v;
}

int repl_mode(const morvek_repl_t *repl) {
  const morvek_footer_sources_t *s = morvek_footer_sources();
  if (!repl || !s || !s->repl_permission_mode) return 0;
  return s->repl_permission_mode(repl);
}

// A missing callback, NULL and "" all come back as nullptr, so callers test once for their
// fallback text.
const char *repl_text(const morvek_repl_t *repl, const char *(*fn)(const morvek_repl_t *)) {
  if (!repl || !fn) return nullptr;
  const char *t = fn(repl);
  return t && *t ? t : nullptr;
}

// Ties the lock to a scope, so the many early returns below release it too. Copying is ruled out
// because a copy would unlock a second time.
struct ui_guard {
  ui_guard() { morvek_spinner_ui_lock(); }
  ~ui_guard() { morvek_spinner_ui_unlock(); }
  ui_guard(const ui_guard &) = delete;
  ui_guard &operator=(const ui_guard &) = delete;
};

// Segment: style prefix, text, style suffix.
struct segment {
  // Kept apart so that width and truncation work on the text alone and cannot cut a style sequence
  // in half.
  std::string pre, text, suf;
};

// Starts from the normal style, so the dim base of the line does not carry over into the segment.
std::string styled(std::initializer_list<std::string> parts) {
  std::string s = morvek_term_style_normal();
  for (const std::string &p : parts) s += p;
  return s;
}

std::string fg(int n) { return morvek_term_style_fg(n).text; }

// Indexed by the permission mode; callers map values outside 0..4 to 0 first.
const char s_mode_names[][8] = {"ask", "allow", "deny", "bypass", "plan"};
// Shares its index with the colours below, so both tables must grow together, as must the range
// check in compose_locked.
const char s_compaction_names[][12] = {"unknown", "prune", "llm", "short-llm", "force", "essence"};
const int s_compaction_colors[] = {7, 2, 4, 6, 3, 5};

// Text without CSI, OSC (to BEL or ESC \) and DCS/PM/APC (to ESC \).
std::string strip_escapes(const std::string &in, bool *had) {
  // Sets *had when at least one sequence was dropped. One that is never finished swallows the rest
  // of the text.
  std::string o;
  *had = false;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\033') {
      o += in[i];
      continue;
    }
    *had = true;
    // The byte after ESC selects the form; 0 stands for an ESC at the very end.
    char k = i + 1 < in.size() ? in[i + 1] : 0;
    if (k == '[') {
      // Stops on the final byte, which the loop's own step then skips: ESC [ 3 1 m x leaves just
      // "x".
      i += 2;
      while (i < in.size() && !(in[i] >= 0x40 && in[i] <= 0x7E)) i++;
    } else if (k == ']' || k == 'P' || k == '^' || k == '_') {
      i += 2;
      while (i < in.size()) {
        if (k == ']' && in[i] == '\a') break;
        if (in[i] == '\033' && i + 1 < in.size() && in[i + 1] == '\\') {
          i++;
          break;
        }
        i++;
      }
    } else {
      i++;
    }
  }
  return o;
}

// Folder names, model and tool names come from outside: their control
// characters (C0, DEL, C1) are shown as "?" so that they cannot move the
// cursor or send sequences to the terminal from inside the footer.
std::string printable(const std::string &in) {
  std::string o;
  o.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    // In UTF-8 a C1 control is the pair 0xC2 0x80..0x9F, so both bytes become one "?". Other
    // characters that start with 0xC2 pass unchanged.
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x20 || c == 0x7F) {
      o += '?';
    } else if (c == 0xC2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(in[i + 1]) <= 0x9F) {
      o += '?';
      i++;
    } else {
      o += static_cast<char>(c);
    }
  }
  return o;
}

int text_width(const std::string &s) {
  // A line of 1 << 20 columns keeps the text from wrapping, so the final column is its width.
  int rows = 0, col = 0;
  morvek_term_measure(s.data(), s.size(), 1 << 20, 0, &rows, &col);
  return col;
}

}  // namespace

// ---- Activity labels ---------------------------------------------------------------

void morvek_footer_state_label(const morvek_footer_state_t *f, char *out, size_t size) {
  // A state without a case reads "ready". The tool name is not cut here; compose_locked cuts the
  // whole label to 24 bytes.
  switch (f->state) {
    case MORVEK_FOOTER_PREPARING: snprintf(out, size, "preparing"); break;
    case MORVEK_FOOTER_SENDING:
      if (f->state_detail[0])
        snprintf(out, size, "sending:%.24s", f->state_detail);
      else
        snprintf(out, size, "sending");
      break;
    case MORVEK_FOOTER_WAITING: snprintf(out, size, "waiting"); break;
    case MORVEK_FOOTER_RESPONDING: snprintf(out, size, "responding"); break;
    case MORVEK_FOOTER_TOOL:
      if (f->state_detail[0])
        snprintf(out, size, "tool:%s", f->state_detail);
      else
        snprintf(out, size, "tool");
      break;
    case MORVEK_FOOTER_AWAITING: snprintf(out, size, "awaiting"); break;
    default: snprintf(out, size, "ready"); break;
  }
}

// ---- Compose ----------------------------------------------------------------------

static int compose_locked(char (*lines)[MORVEK_FOOTER_LINE_MAX]) {
  // Works in two passes: first the segments are collected in display order, then they are packed
  // into rows. Returns the number of rows filled, at most MORVEK_FOOTER_MAX_LINES.
  morvek_footer_state_t &f = s_f;
  const morvek_footer_sources_t *src = morvek_footer_sources();
  std::vector<segment> segs;
  segs.reserve(16);
  // Suffix of every segment: back to the dim base, so the dot that follows does not take the
  // segment's colour.
  const std::string back = std::string(morvek_term_style_normal()) + morvek_term_style_default_fg() +
                           morvek_term_style_dim();
  // Empty text adds no segment, hence no stray separator. Cleaning it here covers every name from
  // outside, while the styles in `pre` stay intact.
  auto add = [&](std::string pre, std::string text) {
    if (text.empty()) return;
    segs.push_back({std::move(pre), printable(text), back});
  };
  char buf[512];

  // 1. Activity.
  {
    char label[96];
    morvek_footer_state_label(&f, label, sizeof label);
    // States outside 1..6 count as ready and keep a steady dot; busy ones show it only while
    // f.blink is set, with a space holding its column.
    bool ready = f.state < 1 || f.state > 6;
    const char *glyph = (ready || f.blink) ? "\u25CF" : " ";
    snprintf(buf, sizeof buf, "%s %.24s", glyph, label);
    std::string pre;
    if (ready)
      pre = styled({fg(2), morvek_term_style_bold()});
    else if (f.state == MORVEK_FOOTER_TOOL)
      pre = styled({fg(6)});
    else if (f.state == MORVEK_FOOTER_AWAITING)
      pre = styled({fg(5), morvek_term_style_bold()});
    else
      pre = styled({fg(3)});
    add(pre, buf);
  }
  // 2. Verbosity.
  int verbose = morvek_settings_get_verbose();
  if (verbose >= 1) add("", verbose >= 2 ? "v:debug" : "v:info");
  // 3. Network.
  if (f.offline) add(styled({fg(1)}), "net off");
  // 4. Session.
  if (f.session_id[0]) {
    snprintf(buf, sizeof buf, "sid %.16s", f.session_id);
    add("", buf);
  }
  // 5. Permission mode.
  {
    int mode = repl_mode(f.repl);
    if (mode < 0 || mode > 4) mode = 0;
    int auto_approve = f.auto_approve;
    // The REPL is asked only when the footer's own flag is off, so either of them can bring up the
    // "!".
    if (!auto_approve && f.repl && src && src->repl_auto_approve) auto_approve = src->repl_auto_approve(f.repl);
    snprintf(buf, sizeof buf, auto_approve ? "perm %s!" : "perm %s", s_mode_names[mode]);
    std::string pre;
    if (mode == 4) pre = styled({fg(4)});
    if (mode == 1) pre = styled({fg(3)});
    if (mode == 2) pre = styled({fg(1)});
    if (mode == 3) pre = styled({fg(1), morvek_term_style_bold()});
    add(pre, buf);
  }
  conv_view cv = read_conv(f.conv);
  // 6. Context.
  {
    // 32768 of 131072 gives 25. The figure is capped because the estimate may exceed the window.
    size_t pct = cv.window ? cv.used * 100 / cv.window : 0;
    if (pct > 100) pct = 100;
    morvek_footer_format_ctx(buf, sizeof buf, static_cast<int>(pct), cv.used, cv.window, cv.compactions);
    add("", buf);
  }
  // 7. Cache.
  if (cv.cached > 0 && cv.prompt > 0) {
    // 300 cached of 400 prompt tokens reads "cache 75%"; the enclosing test keeps a zero prompt
    // from being the divisor.
    snprintf(buf, sizeof buf, "cache %d%%", static_cast<int>(cv.cached * 100 / cv.prompt));
    add("", buf);
  }
  // 8. Output limit.
  if (f.max_tokens > 0) {
    snprintf(buf, sizeof buf, "out %d", f.max_tokens);
    add("", buf);
  }
  // 9. Model.
  {
    // The footer's own label wins over the REPL's model. With neither, "(default)" stands alone,
    // without a provider.
    const char *model = f.model_label[0] ? f.model_label : repl_text(f.repl, src ? src->repl_model : nullptr);
    if (!model) model = "(default)";
    const char *provider = repl_text(f.repl, src ? src->repl_provider : nullptr);
    if (provider && strcmp(model, "(default)") != 0)
      snprintf(buf, sizeof buf, "%s | %s", provider, model);
    else
      snprintf(buf, sizeof buf, "%s", model);
    add("", buf);
  }
  // 10. Folder.
  snprintf(buf, sizeof buf, "%.255s", f.cwd);
  add("", buf);
  // 11. Review.
  if (f.review == 1) add(styled({morvek_term_style_bold(), fg(5)}), "REVIEW");
  if (f.review == 2) add(styled({morvek_term_style_bold(), fg(3)}), "REVIEW ONCE");
  // 12. Subagents.
  if (f.subagent_count > 0) {
    if (f.subagent_depth >= 2)
      snprintf(buf, sizeof buf, "subagent d%d %d", f.subagent_depth, f.subagent_count);
    else
      snprintf(buf, sizeof buf, "subagent %d", f.subagent_count);
    add(styled({morvek_term_style_bold(), fg(4)}), buf);
  }
  // 13. Compaction marker.
  if (f.compaction_until_ms > 0) {
    // No timer ends the marker: the first compose after the time has passed clears both fields.
    // Composing therefore changes the state and needs the lock even when nothing is drawn.
    if (morvek_sys_now_ms() < f.compaction_until_ms) {
      int k = (f.compaction_kind >= 1 && f.compaction_kind <= 5) ? f.compaction_kind : 0;
      snprintf(buf, sizeof buf, "compacted %s", s_compaction_names[k]);
      add(styled({morvek_term_style_bold(), fg(s_compaction_colors[k])}), buf);
    } else {
      f.compaction_until_ms = 0;
      f.compaction_kind = 0;
    }
  }
  // 14. Live mirror.
  if (f.web_source.is_active && f.web_source.is_active(f.web_source.ctx)) {
    // Port and viewer callbacks are optional and count as 0 when absent.
    unsigned port = f.web_source.port ? f.web_source.port(f.web_source.ctx) : 0;
    unsigned viewers = f.web_source.viewers ? f.web_source.viewers(f.web_source.ctx) : 0;
    if (viewers > 0) {
      snprintf(buf, sizeof buf, "\U0001F310 :%u \u00B7%u", port, viewers);
      add(styled({morvek_term_style_bold(), fg(6)}), buf);
    } else {
      snprintf(buf, sizeof buf, "\U0001F310 :%u", port);
      add("", buf);
    }
  }
  // 15. API trouble.
  {
    const char *t = nullptr;
    switch (f.api_status) {
      case MORVEK_FOOTER_API_AUTH: t = "\u2717 api:auth"; break;
      case MORVEK_FOOTER_API_RATE: t = "\u26A0 api:429"; break;
      case MORVEK_FOOTER_API_SERVER: t = "\u2717 api:5xx"; break;
      case MORVEK_FOOTER_API_NET: t = "\u2717 api:net"; break;
      default: break;
    }
    if (t) add(styled({morvek_term_style_bold(), fg(f.api_status == MORVEK_FOOTER_API_RATE ? 3 : 1)}), t);
  }

  // Packing.
  int cols = f.cols;
  // Leaves 3 columns free from 7 columns up, so 80 gives 77; narrower terminals use their full
  // width, with at least 1.
  int budget = cols < 7 ? cols : cols - 3;
  if (budget < 1) budget = 1;
  int line = 0, used = 0;
  bool started = false;
  for (segment &s : segs) {
    int w = text_width(s.text);
    // Wider than a whole row, so moving it to the next one would not help; it is cut to the budget
    // instead.
    if (w > budget) {
      bool had = false;
      std::string plain = strip_escapes(s.text, &had);
      char cut[MORVEK_FOOTER_SEG_TEXT_MAX * 2];
      morvek_term_truncate_cols(cut, sizeof cut, plain.c_str(), budget);
      s.text = cut;
      if (had) s.pre = morvek_term_style_reset();
      w = text_width(s.text);
    }
    // The 3 is the width of " · ". With a budget of 77 and 70 columns used, a segment of 5 would
    // need 78 and starts a new row.
    if (started && used + 3 + w > budget) {
      line++;
      used = 0;
      started = false;
    }
    // Segments past the last row are dropped, so those added last go first.
    if (line >= MORVEK_FOOTER_MAX_LINES) break;
    if (!started) {
      lines[line][0] = '\0';
      morvek_footer_append(lines[line], morvek_term_style_dim());
    } else {
      morvek_footer_append(lines[line], " \u00B7 ");
      used += 3;
    }
    morvek_footer_append(lines[line], s.pre.c_str());
    morvek_footer_append(lines[line], s.text.c_str());
    morvek_footer_append(lines[line], s.suf.c_str());
    used += w;
    started = true;
  }
  // When the loop stopped at the row limit, nothing is started and `line` is already the count.
  int count = started ? line + 1 : line;
  if (count > MORVEK_FOOTER_MAX_LINES) count = MORVEK_FOOTER_MAX_LINES;
  for (int i = 0; i < count; i++) {
    morvek_footer_append(lines[i], morvek_term_style_normal());
    morvek_footer_append(lines[i], morvek_term_style_default_fg());
  }
  return count;
}

int morvek_footer_compose(char (*lines)[MORVEK_FOOTER_LINE_MAX]) {
  if (!lines) return 0;
  ui_guard g;
  return compose_locked(lines);
}

// ---- Geometry --------------------------------------------------------------------

static void rebuild_restore_seq(void) {
  // From the last row, footer_rows - 1 steps up reach the separator: one step for a footer of 2.
  // It has to be rebuilt whenever the height changes, since the handlers only write the finished
  // bytes.
  int up = std::max(1, s_f.footer_rows - 1);
  int n = snprintf(s_f.restore_seq, sizeof s_f.restore_seq,
                   "\033]0;morvek\a\033[r\033[999;1H\033[%dA\033[J\033[?25h", up);
  // A sequence that did not fit gets length 0, which makes write_restore use the default one.
  s_f.restore_len = (n > 0 && n < static_cast<int>(sizeof s_f.restore_seq)) ? n : 0;
}

// Footer height for `lines` composed status lines (at least 1 counts).
static void reserve_for(int lines) {
  if (lines < 1) lines = 1;
  if (s_f.requested_rows < 2) s_f.requested_rows = 2;
  // The height includes the separator. With 2 rows requested, 1 line gives 2 and 3 lines give 4;
  // with 5 requested, 3 lines leave it at 5.
  s_f.footer_rows = lines < s_f.requested_rows ? s_f.requested_rows : lines + 1;
  morvek_term_set_footer_rows(s_f.footer_rows);
}

void morvek_footer_reserve_rows(void) {
  ui_guard g;
  // The static array relies on the lock taken above: two threads here at once would overwrite each
  // other's lines.
  static char lines[MORVEK_FOOTER_MAX_LINES][MORVEK_FOOTER_LINE_MAX];
  memset(lines, 0, sizeof lines);
  reserve_for(compose_locked(lines));
}

static int scroll_region_locked(int n) {
  // The region is released before scrolling so that the whole screen moves up by n rows and makes
  // room for the footer.
  if (n > 0) {
    morvek_term_reset_scroll_region(stdout);
    if (morvek_term_stream_isatty(stdout)) morvek_term_printf(stdout, "\033[%dS", n);
  }
  // Last row of the text area: 24 rows with a footer of 2 give the region 1..22.
  int bottom = std::max(1, s_f.rows - s_f.footer_rows);
  // Setting a region sends the terminal's cursor home, so callers save and restore it or place it
  // afterwards.
  morvek_term_write_scroll_region(stdout, 1, bottom);
  morvek_term_set_scroll_region(1, bottom);
  rebuild_restore_seq();
  return bottom;
}

int morvek_footer_set_scroll_region(int n) {
  ui_guard g;
  return scroll_region_locked(n);
}

static void invalidate_locked(void) {
  // A composed signature starts with "r", so the empty one never matches and the next draw writes
  // its rows.
  s_f.drawn_signature[0] = '\0';
  s_f.drawn_width = 0;
}

void morvek_footer_invalidate(void) {
  ui_guard g;
  invalidate_locked();
}

// Draw and relayout call each other. A draw clears the resize flag before it turns into a
// relayout, so every further round needs a new resize.
static void draw_locked(int save_cursor);

// Needs the lock and an installed footer. Takes the live size, refits the height and the region,
// puts the cursor back and draws.
static void relayout_locked(void) {
  int old_rows = s_f.rows, old_cols = s_f.cols;
  // The height actually drawn (a draw updates footer_rows when it changes).
  int old_footer = s_f.footer_rows ? s_f.footer_rows : 2;
  int old_bottom = old_rows - old_footer;
  s_f.rows = morvek_term_height();
  s_f.cols = morvek_term_width();
  s_f.previous_footer_rows = s_f.footer_rows;
  static char lines[MORVEK_FOOTER_MAX_LINES][MORVEK_FOOTER_LINE_MAX];
  memset(lines, 0, sizeof lines);
  reserve_for(compose_locked(lines));
  if (s_f.rows == old_rows && s_f.cols == old_cols && s_f.footer_rows == old_footer) {
    // With the same geometry only the region is renewed. The signature survives, so the draw at
    // the end stays silent when the text is unchanged too.
    morvek_term_cursor_save(stdout);
    scroll_region_locked(0);
  } else {
    invalidate_locked();
    s_f.layout_changed = 1;
    morvek_term_cursor_save(stdout);
    // A terminal that shrinks pushes the top lines away and so moves the
    // old footer up by the lost rows; one that narrows may rewrap it onto
    // twice the rows. Erase wherever it can be now, down to the new bottom.
    int lost = old_rows > s_f.rows ? old_rows - s_f.rows : 0;
    // Extra rows caused by narrowing: a row of 80 columns on a terminal now 50 wide takes (80 +
    // 49) / 50 = 2 rows, thus 1 more.
    int rewrap = 0;
    if (s_f.cols < old_cols && s_f.cols > 0)
      for (int i = 0; i < s_drawn_count; i++)
        if (s_drawn_cols[i] > s_f.cols) rewrap += (s_drawn_cols[i] + s_f.cols - 1) / s_f.cols - 1;
    // From 24 rows with a footer of 2 down to 20 rows, old_bottom is 22 and lost is 4, so erasing
    // starts at row 19 when nothing rewrapped.
    for (int r = std::max(old_bottom + 1 - lost - rewrap, 1); r <= std::max(old_rows, s_f.rows); r++) {
      morvek_term_cursor_move(stdout, r, 1);
      morvek_term_erase_line(stdout);
    }
    // A lower terminal scrolls by the whole footer height, a footer that merely grew by the
    // difference, and otherwise the text stays in place.
    int scroll = 0;
    if (s_f.rows < old_rows)
      scroll = s_f.footer_rows;
    else if (s_f.footer_rows > old_footer)
      scroll = s_f.footer_rows - old_footer;
    scroll_region_locked(scroll);
  }
  morvek_term_cursor_restore(stdout);
  int bottom = std::max(1, s_f.rows - s_f.footer_rows);
  // The restored cursor could now stand on a footer row, so it moves to the last row of the text
  // area.
  if (bottom < old_bottom) morvek_term_cursor_move(stdout, bottom, 1);
  morvek_term_flush(stdout);
  draw_locked(1);
}

void morvek_footer_relayout(void) {
  ui_guard g;
  if (s_f.installed) relayout_locked();
}

// ---- Draw ---------------------------------------------------------------------------

static void draw_locked(int save_cursor) {
  if (!s_f.installed || !morvek_term_isatty(1)) return;
  // A pending resize turns the draw into a relayout, which draws by itself. With save_cursor 0
  // this is skipped, and the installer handles the flag after its own cursor work.
  if (save_cursor && s_winch) {
    s_winch = 0;
    relayout_locked();
    return;
  }
  static char lines[MORVEK_FOOTER_MAX_LINES][MORVEK_FOOTER_LINE_MAX];
  memset(lines, 0, sizeof lines);
  int count = compose_locked(lines);
  // Composed lines can come and go between draws, so the height is fitted here before any row is
  // written.
  int before = s_f.footer_rows;
  reserve_for(count);
  if (s_f.footer_rows != before) {
    int old_bottom = s_f.rows - before;
    morvek_term_cursor_save(stdout);
    // A taller footer scrolls the text up by the difference, so the lines it would cover are kept.
    // A lower one frees rows that are blanked below: from 4 to 2 on 24 rows, rows 21 and 22.
    scroll_region_locked(s_f.footer_rows > before ? s_f.footer_rows - before : 0);
    if (s_f.footer_rows < before)
      for (int r = old_bottom + 1; r <= s_f.rows - s_f.footer_rows; r++) {
        morvek_term_cursor_move(stdout, r, 1);
        morvek_term_erase_line(stdout);
      }
    morvek_term_cursor_restore(stdout);
    int bottom = std::max(1, s_f.rows - s_f.footer_rows);
    if (bottom < old_bottom) morvek_term_cursor_move(stdout, bottom, 1);
    invalidate_locked();
    s_f.layout_changed = 1;
  }
  // Rows requested beyond the composed lines are drawn blank.
  int status_rows = std::max(s_f.footer_rows - 1, count);
  // The signature: the status lines and the round number of the separator.
  int rounds = 0;
  if (s_f.conv) rounds = read_conv(s_f.conv).rounds;
  char sig[1024];
  int sl = snprintf(sig, sizeof sig, "r%d", rounds);
  for (int i = 0; i < status_rows && sl < static_cast<int>(sizeof sig) - 1; i++) {
    int room = static_cast<int>(sizeof sig) - sl;
    int w = snprintf(sig + sl, static_cast<size_t>(room), "|||%s", i < count ? lines[i] : "");
    // A result of `room` or more means the text was cut; setting sl to the last index then ends
    // the loop.
    sl = w < room ? sl + w : static_cast<int>(sizeof sig) - 1;
  }
  // The width counts too, because the separator's length depends on it.
  if (strcmp(sig, s_f.drawn_signature) == 0 && s_f.cols == s_f.drawn_width) return;
  // Copies the whole array, so drawn_signature must be at least as large as sig.
  memcpy(s_f.drawn_signature, sig, sizeof sig);
  s_f.drawn_width = s_f.cols;

  // The frame is built as one string and written at once; where the terminal supports synchronized
  // output, the 2026 pair makes it appear in one step.
  std::string out;
  out.reserve(4096);
  if (morvek_term_info()->sync_output) out += "\033[?2026h";
  if (save_cursor) out += "\0337";
  out += morvek_term_style_reset();
  char mv[32];
  auto move = [&](int row) {
    snprintf(mv, sizeof mv, "\033[%d;1H\033[2K", row);
    out += mv;
  };
  // The separator sits right above the status rows: on row 23 of 24 when there is one.
  move(s_f.rows - status_rows);
  out += morvek_term_style_dim();
  int width = s_f.cols;
  if (!s_f.conv || rounds <= 0) {
    for (int i = 0; i < width; i++) out += "\u2500";
  } else {
    char head[32];
    int digits = snprintf(head, sizeof head, "\u2500[ r%d ]", rounds) - 3 - 5;  // bytes of "─" and "[ r ]"
    out += head;
    // The head fills digits + 6 columns. For round 12 it is 10 bytes, hence 2 digits and 8
    // columns, and 72 dashes complete a width of 80.
    for (int i = 0; i < width - digits - 6; i++) out += "\u2500";
  }
  out += morvek_term_style_reset();
  for (int i = 0; i < status_rows; i++) {
    // Rows are placed from the bottom up: lines[0] on the last row and lines[1] above it.
    move(s_f.rows - i);
    out += morvek_term_style_dim();
    if (i < count) out += lines[i];
    out += morvek_term_style_reset();
  }
  if (save_cursor) out += "\0338";
  out += morvek_term_style_reset();
  if (morvek_term_info()->sync_output) out += "\033[?2026l";
  // Remembers the width of each row for the rewrap estimate of the next relayout; blank rows count
  // as 0.
  s_drawn_count = 0;
  s_drawn_cols[s_drawn_count++] = width;
  for (int i = 0; i < status_rows && s_drawn_count < 1 + MORVEK_FOOTER_MAX_LINES; i++)
    s_drawn_cols[s_drawn_count++] = i < count ? text_width(lines[i]) : 0;
  // The stream's line flag is put back after the footer's own output, so a draw leaves it as it
  // was; a negative reading becomes 0.
  int mid = morvek_term_line_flag(stdout);
  morvek_term_puts(stdout, out.c_str());
  morvek_term_flush(stdout);
  morvek_term_set_line_flag(stdout, mid < 0 ? 0 : mid);
}

void morvek_footer_draw(int save_cursor) {
  ui_guard g;
  draw_locked(save_cursor);
}

void morvek_footer_redraw(void) { morvek_footer_draw(1); }
void morvek_footer_redraw_hook(void *) { morvek_footer_draw(1); }

void morvek_footer_refresh(void) { morvek_footer_relayout(); }

// Clears the flag even when no footer is installed, so an old resize does not trigger work after a
// later install.
void morvek_footer_poll_resize(void) {
  ui_guard g;
  if (!s_winch) return;
  s_winch = 0;
  if (s_f.installed) relayout_locked();
}

int morvek_footer_is_installed(void) {
  ui_guard g;
  return s_f.installed;
}

int morvek_footer_rows(void) {
  ui_guard g;
  return s_f.installed ? s_f.footer_rows : 0;
}

// Reading and clearing happen under one lock, so each change is reported to one caller only.
int morvek_footer_take_layout_changed(void) {
  ui_guard g;
  int v = s_f.layout_changed;
  s_f.layout_changed = 0;
  return v;
}

// Wipes every field and marks the footer installed at the given size without checking the terminal
// or drawing anything.
void morvek_footer_reset(int rows, int cols) {
  ui_guard g;
  memset(&s_f, 0, sizeof s_f);
  s_f.installed = 1;
  s_f.footer_rows = 2;
  s_f.requested_rows = 2;
  s_f.rows = rows;
  s_f.cols = cols;
}

void morvek_footer_set_requested_rows(int n) {
  ui_guard g;
  // The lower limit of 2 is the separator and one status row.
  n = std::clamp(n, 2, 8);
  if (n == s_f.requested_rows) return;
  s_f.requested_rows = n;
  static char lines[MORVEK_FOOTER_MAX_LINES][MORVEK_FOOTER_LINE_MAX];
  memset(lines, 0, sizeof lines);
  reserve_for(compose_locked(lines));
  // The height may have changed even when no relayout follows, and the restore sequence depends on
  // it.
  rebuild_restore_seq();
  if (s_f.installed && morvek_term_isatty(1)) relayout_locked();
}

// ---- Fatal signals and exit -----------------------------------------------------------

static void write_restore(void) {
  // Runs in the fatal signal handler as well, so it takes no lock and uses only finished bytes and
  // write.
  const char *seq = s_f.restore_len > 0 ? s_f.restore_seq : s_default_restore;
  size_t n = s_f.restore_len > 0 ? static_cast<size_t>(s_f.restore_len) : sizeof s_default_restore - 1;
  while (n > 0) {
    ssize_t w = write(1, seq, n);
    // An interrupted write is repeated and a partial one goes on from where it stopped; other
    // failures end the attempt.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    seq += w;
    n -= static_cast<size_t>(w);
  }
}

// Reports first, then restores the terminal, then lets the signal take its default action so that
// the process still ends by it.
void morvek_footer_on_fatal_signal(int sig, void *info, void *ucontext) {
  (void)info;
  int saved = errno;
  if (ucontext) {
    auto *uc = static_cast<ucontext_t *>(ucontext);
    // Reads the x86-64 instruction pointer, so this part is tied to that architecture.
    unsigned long long pc = static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]);
    char hex[20];
    int n = 0;
    char rev[17];
    // Converted by hand because snprintf is not async-signal-safe. Digits come out lowest first
    // and are reversed below; 16 of them with newline and terminator fit in hex.
    do {
      rev[n++] = "0123456789abcdef"[pc & 0xf];
      pc >>= 4;
    } while (pc && n < 16);
    for (int i = 0; i < n; i++) hex[i] = rev[n - 1 - i];
    hex[n++] = '\n';
    hex[n] = '\0';
    morvek_footer_write_stderr("[");
    morvek_footer_write_stderr("tui_footer");
    morvek_footer_write_stderr("] faulting pc: 0x");
    morvek_footer_write_stderr(hex);
  }
  morvek_footer_write_stderr("[");
  morvek_footer_write_stderr("tui_footer");
  morvek_footer_write_stderr("] fatal signal\n");
  void *frames[32];
  int count = morvek_sig_backtrace(frames, 32);
  if (count > 0) {
    morvek_footer_write_stderr("[");
    morvek_footer_write_stderr("tui_footer");
    morvek_footer_write_stderr("] backtrace:\n");
    backtrace_symbols_fd(frames, count, 2);
  }
  if (s_f.installed) {
    write_restore();
    // Keeps the exit hook from writing the sequence a second time.
    s_f.installed = 0;
  }
  // Raw input mode and the attribute stack come back too (the runtime's
  // restore step is a plain function of direct calls).
  if (morvek_sig_restore_fn restore = morvek_sig_set_crash_restore(nullptr)) restore();
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // A signal is normally blocked while its handler runs, and raise would then only leave it
  // pending.
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  errno = saved;
  raise(sig);
  // Reached only if raise returns; for SIGSEGV, number 11, the status is 139.
  _exit(128 + sig);
}

static void fatal_action(int sig, siginfo_t *info, void *uc) { morvek_footer_on_fatal_signal(sig, info, uc); }

void morvek_footer_restore_at_exit(void) {
  if (s_f.installed) {
    write_restore();
    s_f.installed = 0;
  }
}

// Only the first call has an effect, so its reset_hand value holds for the rest of the process.
void morvek_footer_install_handlers(int reset_hand) {
  if (s_handlers_installed) return;
  s_handlers_installed = 1;
  atexit(morvek_footer_restore_at_exit);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  // With SA_RESETHAND the default action is back before the handler runs, so a second fault inside
  // it ends the process.
  sa.sa_flags = SA_SIGINFO | (reset_hand ? SA_RESETHAND : 0);
  sa.sa_sigaction = fatal_action;
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS}) sigaction(sig, &sa, nullptr);
}

// ---- Install and uninstall -------------------------------------------------------------

static void set_cwd_locked(morvek_footer_state_t *f) {
  // With a null buffer getcwd allocates the path itself, so it is freed here. If the folder cannot
  // be read, "?" is shown.
  char *cwd = getcwd(nullptr, 0);
  if (cwd) {
    morvek_footer_abbrev_home(f->cwd, sizeof f->cwd, cwd);
    free(cwd);
  } else {
    copy_cut(f->cwd, sizeof f->cwd, "?");
  }
}

// A null `opts` marks a reinstall, which carries over the earlier settings; `keep` supplies the
// state to continue from. It returns without a message when already installed, switched off, not
// on a terminal or when the window is too small.
void morvek_footer_install_common(morvek_footer_state_t *keep, void *handle, morvek_conv_t *conv,
                                  morvek_repl_t *repl, const morvek_cli_opts_t *opts, int reset_hand) {
  ui_guard g;
  if (s_f.installed) return;
  if (opts && opts->no_footer) return;
  if (!morvek_term_isatty(1)) return;
  int rows = handle ? morvek_term_height_of(handle) : morvek_term_height();
  int cols = handle ? morvek_term_width_of(handle) : morvek_term_width();
  if (handle) {  // the handle's copy may be stale: the live size decides
    rows = morvek_term_height();
    cols = morvek_term_width();
  }
  if (rows < MORVEK_FOOTER_MIN_ROWS || cols < MORVEK_FOOTER_MIN_COLS) return;
  int reinstall = opts == nullptr;
  int old_rows = s_f.rows, old_footer = s_f.footer_rows ? s_f.footer_rows : 2;
  // Everything worth keeping is copied to locals before the memset, since `prev` may be s_f
  // itself.
  const morvek_footer_state_t *prev = keep ? keep : &s_f;
  int state = prev->state, auto_approve = prev->auto_approve, review = prev->review, api = prev->api_status;
  char detail[40], sid[20], model[128];
  memcpy(detail, prev->state_detail, sizeof detail);
  memcpy(sid, prev->session_id, sizeof sid);
  memcpy(model, s_f.model_label, sizeof model);
  int blink = s_f.blink, max_tokens = s_f.max_tokens, offline = s_f.offline;
  morvek_footer_web_source_t web = s_f.web_source;
  memset(&s_f, 0, sizeof s_f);
  if (reinstall || keep) {
    s_f.state = state;
    s_f.auto_approve = auto_approve;
    s_f.review = review;
    s_f.api_status = api;
  }
  if (keep) {
    memcpy(s_f.state_detail, detail, sizeof detail);
    memcpy(s_f.session_id, sid, sizeof sid);
  }
  if (reinstall) {  // the command-line settings of the first install stay
    memcpy(s_f.model_label, model, sizeof model);
    memcpy(s_f.state_detail, detail, sizeof detail);
    memcpy(s_f.session_id, sid, sizeof sid);
    s_f.blink = blink;
    s_f.max_tokens = max_tokens;
    s_f.offline = offline;
    s_f.web_source = web;
  }
  s_f.footer_rows = 2;
  s_f.requested_rows = 2;
  s_f.cols = cols;
  s_f.rows = rows;
  s_f.conv = conv;
  s_f.repl = repl;
  if (opts) {
    s_f.blink = 1;
    s_f.offline = opts->no_network ? 1 : 0;
    if (opts->model && *opts->model) copy_cut(s_f.model_label, sizeof s_f.model_label, opts->model);
    // A negative limit becomes 0, which hides the "out" segment.
    s_f.max_tokens = opts->max_tokens < 0 ? 0 : opts->max_tokens;
    const morvek_footer_sources_t *src = morvek_footer_sources();
    // The command-line option decides first, then the REPL's callback, and the kept state only
    // when there is no callback to ask.
    s_f.auto_approve = opts->auto_approve ? 1
                       : (repl && src && src->repl_auto_approve) ? src->repl_auto_approve(repl)
                                                                  : (keep ? keep->auto_approve : 0);
    s_f.review = opts->review ? 1 : (keep ? keep->review : 0);
  }
  set_cwd_locked(&s_f);
  bool first = !reinstall;
  morvek_footer_install_handlers(reset_hand);
  static char lines[MORVEK_FOOTER_MAX_LINES][MORVEK_FOOTER_LINE_MAX];
  memset(lines, 0, sizeof lines);
  // A reinstall leaves the text and the cursor where they are. A first install scrolls the screen
  // up by the footer height and puts the cursor on the last text row.
  if (!first) {
    morvek_term_cursor_save(stdout);
    reserve_for(compose_locked(lines));
    scroll_region_locked(0);
  } else {
    reserve_for(compose_locked(lines));
    scroll_region_locked(s_f.footer_rows);
    morvek_term_cursor_move(stdout, s_f.rows - s_f.footer_rows, 1);
  }
  morvek_term_flush(stdout);
  morvek_term_add_resize_listener(&s_resize_listener, nullptr);
  // Has to be set before the draws below, which return at once while it is 0.
  s_f.installed = 1;
  rebuild_restore_seq();
  if (!first) {
    // The cursor was already saved above, so the draw must not do it again. The 0 also keeps it
    // from becoming a relayout, which is why the flag is tested after the restore.
    draw_locked(0);
    morvek_term_cursor_restore(stdout);
    int row = s_f.rows - s_f.footer_rows;
    // The old position may lie below the new text area when the footer grew or the window shrank.
    if (row < old_rows - old_footer) morvek_term_cursor_move(stdout, row, 1);
    morvek_term_flush(stdout);
    if (s_winch) {
      s_winch = 0;
      relayout_locked();
    }
  } else {
    draw_locked(1);
  }
  morvek_term_set_title(stdout, "morvek");
  morvek_term_flush(stdout);
  morvek_ui_set_footer_hooks(morvek_footer_ui_hooks());
}

void morvek_footer_install(morvek_conv_t *conv, morvek_repl_t *repl, const morvek_cli_opts_t *opts) {
  morvek_footer_install_common(nullptr, nullptr, conv, repl, opts, 0);
}

void morvek_footer_uninstall(void) {
  {
    ui_guard g;
    if (!s_f.installed) return;
  }
  // A tick in progress may be drawing: wait for it without holding the lock
  // it takes.
  morvek_spinner_ticker_off();
  morvek_spinner_ticker_sync();
  ui_guard g;
  // Tested again because the lock was free in between and another thread may have finished the
  // uninstall.
  if (!s_f.installed) return;
  // Buffered output must leave first, since the restore sequence bypasses stdio.
  morvek_term_flush(stdout);
  write_restore();
  s_f.installed = 0;
  s_f.conv = nullptr;
  morvek_term_set_footer_rows(0);
  morvek_term_set_scroll_region(1, morvek_term_height());
  morvek_term_remove_resize_listener(&s_resize_listener, nullptr);
  morvek_term_set_line_flag(stdout, 0);
  s_winch = 0;
}

// ---- Setters ----------------------------------------------------------------------------

static void changed_locked(void) {
  // Runs a relayout and not just a draw, because the changed text may need another number of rows.
  // Without an installed footer the new value simply waits.
  invalidate_locked();
  if (s_f.installed && morvek_term_isatty(1)) relayout_locked();
}

void morvek_footer_set_conv(morvek_conv_t *conv) {
  ui_guard g;
  s_f.conv = conv;
  changed_locked();
}

// NULL or "" clears the id, and clearing an empty one causes no redraw. Longer ids are cut to 16
// bytes.
void morvek_footer_set_session_id(const char *text) {
  ui_guard g;
  if (!text || !*text) {
    if (!s_f.session_id[0]) return;
    s_f.session_id[0] = '\0';
  } else {
    snprintf(s_f.session_id, sizeof s_f.session_id, "%.16s", text);
  }
  changed_locked();
}

void morvek_footer_set_offline(int flag) {
  ui_guard g;
  // An unchanged value returns early and saves a relayout; the setters below do the same.
  if (s_f.offline == flag) return;
  s_f.offline = flag;
  changed_locked();
}

// The struct is copied, but its ctx and callbacks are used on later draws and must stay valid
// until replaced. NULL removes the segment.
void morvek_footer_set_web_source(const morvek_footer_web_source_t *source) {
  ui_guard g;
  if (source)
    s_f.web_source = *source;
  else
    memset(&s_f.web_source, 0, sizeof s_f.web_source);
  changed_locked();
}

void morvek_footer_set_api_status(int status) {
  ui_guard g;
  if (s_f.api_status == status) return;
  s_f.api_status = status;
  changed_locked();
}

void morvek_footer_set_review(int mode) {
  ui_guard g;
  // Only 0, 1 and 2 have a meaning; other values switch the marker off.
  if (mode >= 3 || mode < 0) mode = 0;
  if (s_f.review == mode) return;
  s_f.review = mode;
  changed_locked();
}

void morvek_footer_set_subagents(int depth, int count) {
  ui_guard g;
  if (s_f.subagent_depth == depth && s_f.subagent_count == count) return;
  s_f.subagent_depth = depth;
  s_f.subagent_count = count;
  changed_locked();
}

// Draws nothing itself: the next draw shows the REPL's model, or "(default)".
void morvek_footer_clear_model(void) {
  ui_guard g;
  s_f.model_label[0] = '\0';
  invalidate_locked();
}

// ---- Text views -------------------------------------------------------------------------

void morvek_footer_round_marker(char *buffer, size_t size) {
  // Gives the separator and the status lines as text, top to bottom with line feeds, and cuts the
  // whole to the buffer size.
  if (!buffer || size == 0) return;
  ui_guard g;
  std::string out;
  int rounds = s_f.conv ? read_conv(s_f.conv).rounds : 0;
  if (rounds > 0) {
    char head[32];
    // The 8 is the 3 bytes of the line character plus the 5 of "[ r ]", as in draw_locked.
    int digits = snprintf(head, sizeof head, "\u2500[ r%d ]", rounds) - 8;
    out += head;
    for (int i = 0; i < s_f.cols - digits - 6; i++) out += "\u2500";
  } else {
    for (int i = 0; i < s_f.cols; i++) out += "\u2500";
  }
  static char lines[MORVEK_FOOTER_MAX_LINES][MORVEK_FOOTER_LINE_MAX];
  memset(lines, 0, sizeof lines);
  int n = compose_locked(lines);
  for (int i = 0; i < n; i++) {
    out += '\n';
    out += lines[i];
  }
  snprintf(buffer, size, "%s", out.c_str());
}

void morvek_footer_status_line(char *buffer, size_t size) {
  if (!buffer || size == 0) return;
  ui_guard g;
  char label[96];
  morvek_footer_state_label(&s_f, label, sizeof label);
  int mode = repl_mode(s_f.repl);
  if (mode < 0 || mode > 4) mode = 0;
  conv_view cv = read_conv(s_f.conv);
  // Same capped percentage as in the footer, so the two views agree.
  size_t pct = cv.window ? std::min<size_t>(100, cv.used * 100 / cv.window) : 0;
  std::string s = std::string("state ") + label + " \u00B7 perm " + s_mode_names[mode];
  if (s_f.review) s += std::string(" \u00B7 review ") + (s_f.review == 2 ? "review:once" : "review:on");
  if (s_f.web_source.is_active) {
    char w[48];
    if (s_f.web_source.is_active(s_f.web_source.ctx))
      snprintf(w, sizeof w, "web:%u/%u", s_f.web_source.port ? s_f.web_source.port(s_f.web_source.ctx) : 0,
               s_f.web_source.viewers ? s_f.web_source.viewers(s_f.web_source.ctx) : 0);
    else
      snprintf(w, sizeof w, "web:off");
    s += std::string(" \u00B7 web ") + w;
  }
  char tail[64];
  snprintf(tail, sizeof tail, " \u00B7 ctx %d%%", static_cast<int>(pct));
  s += tail;
  if (cv.cached > 0 && cv.prompt > 0) {
    snprintf(tail, sizeof tail, " \u00B7 cache %d%%", static_cast<int>(cv.cached * 100 / cv.prompt));
    s += tail;
  }
  const morvek_footer_sources_t *src = morvek_footer_sources();
  const char *model = s_f.model_label[0] ? s_f.model_label : repl_text(s_f.repl, src ? src->repl_model : nullptr);
  s += std::string(" \u00B7 ") + (model ? model : "(default)");
  snprintf(buffer, size, "%s", s.c_str());
}

void morvek_footer_status_compact(char *buffer, size_t size) {
  if (!buffer || size == 0) return;
  ui_guard g;
  char label[96];
  morvek_footer_state_label(&s_f, label, sizeof label);
  const morvek_footer_sources_t *src = morvek_footer_sources();
  const char *model = s_f.model_label[0] ? s_f.model_label : repl_text(s_f.repl, src ? src->repl_model : nullptr);
  // The folder part is left out while none is known; model and folder are cut to 34 and 36 bytes.
  if (s_f.cwd[0])
    snprintf(buffer, size, "%s%s%s \u00B7 model %.34s \u00B7 cwd %.36s%s", "", label, "",
             model ? model : "(default)", s_f.cwd, "");
  else
    snprintf(buffer, size, "%s%s%s \u00B7 model %.34s%s", "", label, "", model ? model : "(default)", "");
}

// ---- UI callback hooks ----------------------------------------------------------------

static int hook_rows(void) { return morvek_footer_rows(); }
// Status 1 is stored as 0, so it shows no API segment; other values pass through.
static void hook_api(int status) { morvek_footer_set_api_status(status == 1 ? 0 : status); }
// True while a resize is unhandled or the signature was invalidated, thus when the next draw has
// something to do.
static int hook_pending(void) {
  ui_guard g;
  return s_f.installed && (s_winch || !s_f.drawn_signature[0]);
}
// Without force the signature still decides, so an unchanged footer costs no output.
static void hook_redraw(int force) {
  ui_guard g;
  if (force) invalidate_locked();
  draw_locked(1);
}
// The hook carries an untyped pointer, so callers must pass a morvek_session_t.
static void hook_session_api(void *session, int status) {
  morvek_footer_session_set_api_status(static_cast<morvek_session_t *>(session), status);
}
static void hook_session_compaction(void *session, int kind) {
  morvek_footer_session_set_compaction(static_cast<morvek_session_t *>(session), kind);
}

// Filled by position, so the order must match the fields of morvek_ui_footer_hooks_t.
static const morvek_ui_footer_hooks_t s_ui_hooks = {
    hook_rows, hook_api, morvek_footer_set_state, hook_pending, hook_redraw, morvek_footer_set_subagents,
    hook_session_api, hook_session_compaction,
};

const morvek_ui_footer_hooks_t *morvek_footer_ui_hooks(void) { return &s_ui_hooks; }

// The REPL's own drawing: the start-up box naming the provider, model,
// endpoint, session, folder, mode, tools and files in use, and the prompt
// echo that repaints each submitted input as a highlighted block. Both are
// drawn only on a terminal; neither ever prints the API key.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "agent/rollout.h"
#include "cli/repl.h"
#include "cli/repl_internal.h"
#include "runtime/config/config.h"
#include "runtime/config/settings.h"
#include "runtime/term/term.h"
#include "runtime/text/utf8.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "words/opts.h"
#include "words/version.h"

// "~" for the home folder at the start of a path.
static std::string abbrev_home(const char *path) {
  // HOME is read at each call; when it is unset or empty, n stays 0 and the path comes back
  // unchanged. A null path gives an empty string.
  const char *home = getenv("HOME");
  if (!path) return "";
  size_t n = home ? strlen(home) : 0;
  // One trailing slash is dropped so that a HOME of "/home/ann/" still matches "/home/ann/src". A
  // HOME of just "/" keeps its slash.
  if (n > 1 && home[n - 1] == '/') n--;
  // The character after the match must end the path or be a slash; otherwise HOME "/home/ann"
  // would turn "/home/anna" into "~a".
  if (n > 0 && strncmp(path, home, n) == 0 && (path[n] == 0 || path[n] == '/')) {
    // Appended rather than "~" + rest: g++ 12 reports a false -Wrestrict for that.
    std::string out(1, '~');
    out.append(path + n);
    return out;
  }
  return path;
}

// A long path as head "/.../" tail, in at most r columns of text.
static std::string shorten(const std::string &path, const char *suffix, int w) {
  size_t slen = strlen(suffix);
  // w is the width of the whole box, not of the value. Lengths are counted in bytes, and the
  // suffix is reckoned in first so that it is never the part cut away.
  if ((int)(path.size() + slen) <= w - 16) return path + suffix;
  // The 21 is the same margin of 16 plus the 5 bytes of "/.../". With w 80 and " (absent)" (9
  // bytes), r is 50, tail 33 and head 17; 17 + 5 + 33 + 9 gives 64, which is 80 - 16. The tail
  // gets two thirds because the end of a path tells more.
  int r = w - 21 - (int)slen;
  if (r < 2) r = 2;
  int tail = 2 * r / 3;
  int head = r - tail;
  if (head < 1) head = 1;
  std::string out = path.substr(0, (size_t)head) + "/.../";
  out += path.size() > (size_t)tail ? path.substr(path.size() - (size_t)tail) : path;
  return out + suffix;
}

// Cuts the value to f bytes, then pads it to exactly f so that the right border lines up. The cut
// must come first: it keeps f - v.size() from going below zero. f itself must not be negative.
static void row(FILE *out, const char *label, const std::string &value, int f) {
  std::string v = value.substr(0, (size_t)f);
  v.append((size_t)f - v.size(), ' ');
  morvek_term_printf(out, "│ %-8.8s  %s │\n", label, v.c_str());
}

// The glyph is a string because the box characters take several bytes in UTF-8. A count of zero or
// less draws nothing.
static void repeat(FILE *out, const char *glyph, int n) {
  for (int i = 0; i < n; i++) morvek_term_puts(out, glyph);
}

// r may be null, and so may its config and command line; each row then falls back to a default or
// is left out. There is no early return, so the synchronized update opened here is closed at the
// end.
void morvek_repl_print_banner(FILE *out, const morvek_repl_t *r, int width) {
  int w = width < 40 ? 40 : width > 100 ? 100 : width;
  // The 14 columns are what row() puts around the value: 2 for the left border, 8 for the label, 2
  // blanks and 2 for the right border. The clamp above keeps f between 26 and 86.
  int f = w - 14;
  const morvek_config_t *cfg = r ? r->config : nullptr;
  const morvek_cli_opts_t *cli = r ? r->cli : nullptr;
  morvek_term_sync_begin(out);

  // The 37 columns are the two corners and the title with a five-character version; change the
  // number along with the title. At w 80, fill is 43, split 21 left and 22 right, so the odd
  // column goes to the right.
  int fill = w - 37;
  fputs(morvek_term_style_dim(), out);
  morvek_term_puts(out, "╭");
  repeat(out, "─", fill / 2);
  fputs(morvek_term_style_reset(), out);
  fputs(morvek_term_style_bold(), out);
  morvek_term_printf(out, " morvek v%s · Vantrel Work Loom ", MORVEK_VERSION);
  fputs(morvek_term_style_reset(), out);
  fputs(morvek_term_style_dim(), out);
  repeat(out, "─", fill - fill / 2);
  morvek_term_puts(out, "╮\n");

  size_t pcount = 0;
  const morvek_provider_t *providers = morvek_settings_get_providers(&pcount);
  std::string provider = "(none — using globals)";
  // The configured name is shown only when at least one provider is defined; it is not looked up
  // in the list here.
  if (cfg && cfg->provider[0] && providers && pcount) provider = cfg->provider;
  row(out, "provider", provider, f);

  // The command line wins over the configuration, and an empty string counts as not given. The api
  // row follows the same order.
  const char *model = cli && cli->model && *cli->model ? cli->model : cfg && cfg->model[0] ? cfg->model : "(default)";
  row(out, "model", model, f);
  const char *api = cli && cli->api_base && *cli->api_base ? cli->api_base
                    : cfg && cfg->api_base[0]                ? cfg->api_base
                                                             : "(default)";
  row(out, "api", api, f);
  char sid[16];
  snprintf(sid, sizeof sid, "%.8s", r ? r->session_id : "");
  row(out, "session", sid[0] ? sid : "(new)", f);
  char cwd[PATH_MAX];
  row(out, "cwd", getcwd(cwd, sizeof cwd) ? abbrev_home(cwd) : std::string("?"), f);
  int mode = cfg ? cfg->permission_mode : 0;
  // The range is checked before the lookup, so a mode outside the known ones shows as "?".
  row(out, "perm", mode < 0 || mode > MORVEK_PERM_PLAN ? "?" : morvek_perm_mode_name(mode), f);
  if (!(cli && cli->no_tools)) {
    char tools[64];
    int mcp = morvek_repl_mcp_server_count();
    if (mcp > 0)
      snprintf(tools, sizeof tools, "%d tools · %d MCP", morvek_tools_count(), mcp);
    else
      snprintf(tools, sizeof tools, "%d tools", morvek_tools_count());
    row(out, "tools", tools, f);
  }
  if (cfg && cfg->verify_command[0]) row(out, "verify", cfg->verify_command, f);
  if (cli && cli->minimal) row(out, "flags", "[minimal]", f);
  char scratch[MORVEK_POLICY_PATH_MAX];
  if (morvek_tools_scratch_dir(scratch, sizeof scratch) >= 0 && scratch[0]) {
    struct stat st;
    const char *suffix = "";
    // stat comes first so that a missing folder is told apart from one that exists but cannot be
    // both read and written.
    if (stat(scratch, &st) != 0)
      suffix = " (absent)";
    else if (access(scratch, R_OK | W_OK) != 0)
      suffix = " (unusable)";
    row(out, "tmpdir", shorten(abbrev_home(scratch), suffix, w), f);
  }
  char log[PATH_MAX];
  // A session without an id yet has no log path to show, so the row is left out.
  if (r && r->session_id[0] && morvek_rollout_path(log, sizeof log, r->session_id) == 0)
    row(out, "log", shorten(abbrev_home(log), "", w), f);

  morvek_term_puts(out, "╰");
  repeat(out, "─", w - 2);
  morvek_term_puts(out, "╯\n");

  fputs(morvek_term_style_dim(), out);
  fputs("  Sessions are saved after every turn; resume with --session ID.\n", out);
  fputs("  Type a request, or start a line with / for a command.\n", out);
  fputs("  Uses OpenSSL (Apache 2.0)\n", out);
  fputs(morvek_term_style_reset(), out);
  fputs("\n", out);
  fputs("Type /help for commands and shortcuts.\n", out);
  fputs(morvek_term_style_reset(), out);
  fputs("\n", out);
  morvek_term_sync_end(out);
  fflush(out);
}

// Moves up over the input as the editor left it and draws it again on a background. Wrapping here
// must agree with the measurement, or the block would cover too few or too many rows.
void morvek_repl_echo_prompt(FILE *out, const char *text, int prompt_width, int width, int height, int reserved) {
  if (!text || width < 8) return;
  int pw = prompt_width > 0 ? prompt_width : 2;
  int rows = 0, col = 0;
  morvek_term_measure(text, strlen(text), width, pw, &rows, &col);
  rows += 1;
  if (rows < 1) rows = 1;
  int room = height - reserved;
  if (room < 1) room = 1;
  // The cursor cannot climb to rows that have scrolled away, so a tall input stays as it was
  // typed. With height 24 and 3 reserved, 21 rows are repainted and 22 are not.
  if (rows > room) return;

  char bg[32];
  morvek_term_color_t c = morvek_term_style_bright_bg(0);
  snprintf(bg, sizeof bg, "%s", c.text);
  morvek_term_sync_begin(out);
  morvek_term_cursor_up(out, rows);
  morvek_term_erase_line(out);
  fputs(bg, out);
  fputs(morvek_term_style_bold(), out);
  morvek_term_write_fg(out, 2);
  fputs(morvek_term_glyph(0), out);
  fputs(morvek_term_style_normal(), out);
  fputs(morvek_term_style_default_fg(), out);
  fputs(" ", out);
  fputs(bg, out);

  // Erasing while the background is on colours the rest of the row. The reset before the line
  // break keeps that colour out of a row the terminal may scroll in, so the background has to be
  // sent again afterwards.
  auto line_break = [&] {
    morvek_term_erase_to_eol(out);
    fputs(morvek_term_style_reset(), out);
    fputs("\r\n", out);
    morvek_term_erase_line(out);
    fputs(bg, out);
  };
  // Only the first row starts after the prompt; later rows start at column 0.
  col = pw;
  const char *p = text;
  const char *end = text + strlen(text);
  while (p < end) {
    uint32_t cp = 0;
    int n = morvek_utf8_decode(p, (size_t)(end - p), &cp);
    // Without progress from the decoder the loop would never end.
    if (n <= 0) break;
    if (cp == '\n') {
      line_break();
      col = 0;
      p += n;
      continue;
    }
    int cw = morvek_term_char_width(cp);
    if (cw < 0) cw = 0;
    // The break is made here instead of by the terminal, so each row gets its background filled.
    // At width 80 and column 79, a one-column character still fits, while a two-column one moves
    // to the next row.
    if (col + cw > width) {
      line_break();
      col = 0;
    }
    fwrite(p, 1, (size_t)n, out);
    col += cw;
    p += n;
  }
  morvek_term_erase_to_eol(out);
  fputs(morvek_term_style_reset(), out);
  fputs("\n", out);
  morvek_term_sync_end(out);
  fflush(out);
}

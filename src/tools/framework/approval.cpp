// The approval prompt of the dispatcher and the terminal hand-off to an
// interactive child (the editor). The prompt's default answer is the one it
// shows, and Enter or end of input take it; a rule the user grants from a
// call matches that call's argument literally, never as a wildcard.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "runtime/config/config.h"
#include "runtime/core/signals.h"
#include "runtime/proc/proc.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/schema.h"
#include "ui/picker.h"

// ---- Terminal hand-off -------------------------------------------------------------

int morvek_tools_run_interactive(const char *command, const morvek_harness_config_t *) {
  if (!command || !command[0]) return -1;
  morvek_key_watch_t watch{};
  bool raw = morvek_keys_get_watch(&watch) == 1;
  // Inside a tool call the watch is suspended (the prompt reads cooked
  // lines); it comes back the same way, or the prompt would read nothing.
  bool suspended = raw && morvek_keys_suspended();
  if (raw) morvek_keys_raw_off();
  morvek_tools_handoff_before(nullptr, nullptr, nullptr, nullptr, nullptr);
  fflush(stdout);
  fflush(stderr);
  char sh[] = "/bin/sh", c[] = "-c";
  char *argv[] = {sh, c, const_cast<char *>(command), nullptr};
  int rc = morvek_sys_run_editor(argv);
  if (isatty(2)) {
    fputs("\0337\033[r\033[0m\0338\033[?25h", stderr);
    fflush(stderr);
  }
  morvek_tools_handoff_after(nullptr, nullptr, nullptr, nullptr, nullptr);
  if (raw && morvek_keys_raw_on(&watch) != 0)
    fputs("morvek: warning \xE2\x80\x94 could not re-arm key watcher after $EDITOR; ESC / Shift-Tab may not work this "
          "session.\n",
          stderr);
  else if (suspended)
    morvek_keys_suspend();
  return rc;
}

// ---- Pieces of the prompt -------------------------------------------------------------

void morvek_tools_format_approval(char *title, size_t title_cap, char *argline, size_t arg_cap, const char *tool,
                                  const char *badges, const char *primary) {
  if (title && title_cap)
    snprintf(title, title_cap < 768 ? title_cap : 768, "%s%s\xE2\x9A\xA0%s  Approve tool %s%s%s%s?",
             morvek_term_style_fg(3).text, morvek_term_style_bold(), morvek_term_style_reset(),
             morvek_term_style_bold(), tool ? tool : "", morvek_term_style_reset(), badges ? badges : "");
  if (argline && arg_cap)
    snprintf(argline, arg_cap < 512 ? arg_cap : 512, "  Args: %s%s%s", morvek_term_style_dim(), primary ? primary : "",
             morvek_term_style_reset());
}

void morvek_tools_print_approval_prompt(FILE *stream, const char *tool, const char *badges, const char *primary,
                                        int ask_only, int default_key) {
  char title[768], argline[512], prompt[2048];
  morvek_tools_format_approval(title, sizeof title, argline, sizeof argline, tool, badges, primary);
  const morvek_term_color_t cyan = morvek_term_style_fg(6);
  const char *cy = cyan.text, *rs = morvek_term_style_reset();
  char persist[256] = "";
  if (!ask_only) snprintf(persist, sizeof persist, " %s[s]%session %s[a]%slways", cy, rs, cy, rs);
  snprintf(prompt, sizeof prompt, "%s\n%s\n  %s[y]%ses once%s %s[e]%sdit %s[n]%so (%c) > ", title, argline, cy, rs,
           persist, cy, rs, cy, rs, default_key);
  fputs(prompt, stream);
  fflush(stream);
}

// Ctrl-C while the prompt waits: the signal handler raised the flags and the
// wait returned early.
static bool interrupted(void) { return morvek_intr_check() || morvek_sig_interrupt_level != 0; }

int morvek_tools_read_key(int countdown_ms, int default_key) {
  if (countdown_ms > 0) {
    struct pollfd p = {0, POLLIN, 0};
    int rc;
    do {
      rc = poll(&p, 1, countdown_ms);
      if (rc < 0 && errno == EINTR && interrupted()) return -1;
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return default_key;
  }
  char line[8];
  size_t n = 0;
  bool any = false;
  for (;;) {
    char ch;
    ssize_t r = read(0, &ch, 1);
    if (r < 0 && errno == EINTR) {
      if (interrupted()) return -1;
      continue;
    }
    if (r <= 0) break;
    any = true;
    if (ch == '\n') break;
    if (n < 7) line[n++] = ch;  // the rest of a long line is read and dropped
  }
  if (!any || n == 0 || line[0] == '\r') return default_key;
  return static_cast<unsigned char>(line[0]);
}

// ---- The prompt --------------------------------------------------------------------------

// Keys typed before the prompt was there (an Enter meant for something else)
// must not answer it: on a terminal, pending input is dropped. A pipe is read
// as it comes.
static void drop_typed_ahead(void) {
  if (isatty(0)) tcflush(0, TCIFLUSH);
}

// Rows the line prompt occupies on a terminal once its answer's line feed
// ended it (0 when standard error is not a terminal): the redrawn preview
// after an edit starts where the prompt began, so the prompt is erased first.
static int prompt_rows(const char *tool, const char *badges, const char *primary, int ask_only, int dkey,
                       int countdown) {
  if (!isatty(2)) return 0;
  char *text = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&text, &len);
  if (!f) return 0;
  morvek_tools_print_approval_prompt(f, tool, badges, primary, ask_only, dkey);
  if (countdown > 0) fprintf(f, " [%ds] ", (countdown + 999) / 1000);
  fclose(f);
  int rows = 0, col = 0;
  int width = morvek_term_width();
  morvek_term_measure(text, len, width > 0 ? width : 80, 0, &rows, &col);
  free(text);
  return rows + 1;
}

static void erase_rows(int rows) {
  fprintf(stderr, "\033[%dF\033[J", rows);
  fflush(stderr);
}

static bool picker_disabled(void) {
  const char *v = getenv("MORVEK_NO_PICKER");
  return v && v[0] && v[0] != '0';
}

static void deny_result(morvek_tool_result_t *r, morvek_arena_t *arena) {
  morvek_tools_set_error(r, arena, "PERMISSION_DENIED",
                         "Picker returned 'n'.  Ask the user differently or try a less invasive tool.",
                         "user denied permission");
}

static const char *serialise(morvek_arena_t *arena, const morvek_json_value_t *v) {
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  if (!w) return nullptr;
  morvek_json_writer_value(w, v);
  return morvek_json_writer_finish(w);
}

// The editor command: VISUAL, EDITOR, else vi; a value with shell syntax in
// it runs vi instead, since the command line goes through the shell.
static const char *editor(void) {
  for (const char *var : {"VISUAL", "EDITOR"}) {
    const char *v = getenv(var);
    if (!v || !v[0]) continue;
    if (strpbrk(v, "\n\r`$&;<>|")) return "vi";
    return v;
  }
  return "vi";
}

// The picker form of the prompt (the two header lines above the items). The
// picker clears the thread's interrupt flag as it leaves, so it runs with a
// private one: a Ctrl-C in it stays raised for the turn. -2 without a
// terminal; -1 cancelled; -4 interrupted; else the chosen key.
static int picker_key(const char *title, const char *argline, bool ask_only, bool must, bool read_only,
                      bool destructive, int ro_timeout, int timeout, int default_key,
                      const morvek_harness_config_t *cfg) {
  static const morvek_picker_item_t s_full[] = {
      {"Yes     \xE2\x80\x94 allow once", nullptr, nullptr, 'y', 0},
      {"Session \xE2\x80\x94 trust for this session only", nullptr, nullptr, 's', 0},
      {"Always  \xE2\x80\x94 always allow (persist to disk)", nullptr, nullptr, 'a', 0},
      {"Edit    \xE2\x80\x94 modify arguments in $EDITOR", nullptr, nullptr, 'e', 0},
      {"No      \xE2\x80\x94 deny", nullptr, nullptr, 'n', 0}};
  static const morvek_picker_item_t s_ask_only[] = {s_full[0], s_full[3], s_full[4]};
  const morvek_picker_item_t *items = ask_only ? s_ask_only : s_full;
  const size_t count = ask_only ? 3 : 5;
  const char *const headers[] = {title, argline};
  morvek_picker_t p{};
  p.hint = ask_only ? "\xE2\x86\x91\xE2\x86\x93 \xC2\xB7 Enter \xC2\xB7 Esc \xC2\xB7 y/e/n \xC2\xB7 1-3"
                    : "\xE2\x86\x91\xE2\x86\x93 \xC2\xB7 Enter \xC2\xB7 Esc \xC2\xB7 y/s/a/e/n \xC2\xB7 1-5";
  p.items = items;
  p.count = count;
  p.header_lines = headers;
  p.header_count = 2;
  p.auto_index = -1;
  if (must) {
    // first item, no countdown
  } else if (read_only) {
    if (ro_timeout > 0) p.auto_timeout_ms = ro_timeout, p.auto_index = 0;
  } else if (destructive || timeout <= 0) {
    // first item, no countdown
  } else {
    int i = morvek_picker_find_shortcut(items, count, default_key);
    p.default_index = i >= 0 ? i : 0;
    p.auto_timeout_ms = timeout;
    p.auto_index = p.default_index;
  }
  p.input_fd = cfg ? cfg->picker_input_fd : -1;
  p.host = cfg ? cfg->picker_host : nullptr;
  p.out = stderr;  // beside the line prompt, so a piped stdout keeps the picker

  volatile int *prev = morvek_intr_current();
  volatile int mine = 0;
  morvek_intr_install(&mine);
  drop_typed_ahead();
  int pick = morvek_picker_run(&p);
  morvek_intr_install(prev);
  if (pick == MORVEK_PICKER_NOTTY) return -2;
  if (pick < 0) return interrupted() ? -4 : -1;
  return items[pick].shortcut;
}

enum edit_outcome { EDIT_AGAIN, EDIT_REPLACED, EDIT_DENIED };

static edit_outcome edit_round(const morvek_tool_def_t *tool, const morvek_json_value_t **args, const char **atext,
                               int *decision, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                               morvek_tool_result_t *r) {
  char dir[4096];
  if (morvek_tools_scratch_dir(dir, sizeof dir) != 0 || strlen(dir) > 4072) return EDIT_AGAIN;
  char path[4120];
  snprintf(path, sizeof path, "%s/.morvek_args_XXXXXX", dir);
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return EDIT_AGAIN;
  const char *text = *atext && (*atext)[0] ? *atext : "{}";
  size_t n = strlen(text);
  bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
  if (close(fd) != 0) ok = false;
  struct stat before, after;
  if (!ok || stat(path, &before) != 0) {
    unlink(path);
    return EDIT_AGAIN;
  }
  char cmd[4160];
  snprintf(cmd, sizeof cmd, "%s %s", editor(), path);
  int rc = morvek_tools_run_interactive(cmd, cfg);
  if (rc != 0 || stat(path, &after) != 0 ||
      (after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
       after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)) {
    unlink(path);
    return EDIT_AGAIN;
  }
  std::string content;
  if (FILE *f = fopen(path, "rbe")) {
    char buf[65536];
    size_t got;
    while (content.size() < (1u << 20) && (got = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, got);
    fclose(f);
  }
  unlink(path);
  if (content.size() > (1u << 20)) content.resize(1u << 20);
  const morvek_json_value_t *edited = nullptr;
  if (morvek_json_parse(content.data(), content.size(), arena, &edited) != MORVEK_JSON_OK || !edited) {
    morvek_tools_notice(cfg, "\xE2\x9C\x97 JSON parse error \xE2\x80\x94 fix and try again.");
    return EDIT_AGAIN;
  }
  const char *msg = nullptr;
  if (morvek_tools_validate_args(tool, edited, arena, &msg) != 0) {
    morvek_tools_notice(cfg, "\xE2\x9C\x97 Schema error: %s", msg ? msg : "invalid arguments");
    return EDIT_AGAIN;
  }
  int d = morvek_policy_decide(tool, edited, cfg);
  if (d == MORVEK_TOOLS_DENY) {
    morvek_tools_notice(cfg, "\xE2\x9C\x97 Permission denied for edited args.");
    morvek_tools_set_error(r, arena, "PERMISSION_DENIED",
                           "edit_args denied after hook_pre rewrite \xE2\x80\x94 the edited path fell under a deny rule "
                           "that the original path did not",
                           "permission denied");
    return EDIT_DENIED;
  }
  if (d == MORVEK_TOOLS_MUST_ASK) *decision = MORVEK_TOOLS_MUST_ASK;
  *args = edited;
  const char *again = serialise(arena, edited);
  if (again) *atext = again;
  return EDIT_REPLACED;
}

int morvek_tools_approval_prompt(const morvek_tool_def_t *tool, const morvek_json_value_t **args,
                                 const char *args_text, int decision, morvek_arena_t *arena,
                                 morvek_harness_config_t *cfg, morvek_tool_result_t *r) {
  char badges[192] = "";
  {
    std::string b;
    const char *rs = morvek_term_style_reset();
    if (tool->mcp) b += std::string(" ") + morvek_term_style_fg(4).text + "[MCP]" + rs;
    if (tool->risk == 2) b += std::string(" ") + morvek_term_style_fg(3).text + "[DESTRUCTIVE]" + rs;
    if (tool->risk == 3)
      b += std::string(" ") + morvek_term_style_fg(1).text + morvek_term_style_bold() + "[CRITICAL]" + rs;
    snprintf(badges, sizeof badges, "%s", b.c_str());
  }
  const morvek_tools_ui_t *ui = cfg ? cfg->ui : nullptr;
  int mark = ui && ui->mark ? ui->mark(ui->self) : -1;
  const char *atext = args_text;
  bool again = false;  // the prompt is shown once more (after an edit)
  for (;;) {
    const char *primary = morvek_policy_primary_arg(*args);
    if (tool->preview) {
      if (ui && ui->rewind && mark >= 0) ui->rewind(mark, ui->self);
      tool->preview(*args, arena, cfg);
      // A rewind redraws the turn with the scroll region reset: the footer
      // takes its rows back before the prompt is drawn below the preview.
      if (again) morvek_tools_request_redraw();
    }
    const bool must = decision == MORVEK_TOOLS_MUST_ASK;
    const bool ask_only = tool->no_persist || must;
    int ro_to = 0, to = 0, def = 0;
    morvek_config_gate_timeouts(&cfg->gates, tool->group ? tool->group : "", &ro_to, &to, &def);
    int countdown = 0, dkey = 'n';
    if (must) {
      countdown = 0, dkey = 'n';
    } else if (tool->read_only) {
      countdown = ro_to, dkey = 'y';
    } else if (tool->destructive) {
      countdown = 0, dkey = 'n';
    } else {
      countdown = to, dkey = def ? 'y' : 'n';
    }

    int key = -2;
    int line_rows = 0;  // rows the line prompt took, once answered
    if (!picker_disabled()) {
      char title[768], argline[512];
      morvek_tools_format_approval(title, sizeof title, argline, sizeof argline, tool->name, badges, primary);
      key = picker_key(title, argline, ask_only, must, tool->read_only, tool->destructive, ro_to, to, dkey, cfg);
      if (key == -1) key = 'n';
    }
    if (key == -2) {
      morvek_tools_print_approval_prompt(stderr, tool->name, badges, primary, ask_only, dkey);
      if (countdown > 0) {
        fprintf(stderr, " [%ds] ", (countdown + 999) / 1000);
        fflush(stderr);
      }
      line_rows = prompt_rows(tool->name, badges, primary, ask_only, dkey, countdown);
      drop_typed_ahead();
      key = morvek_tools_read_key(countdown, dkey);
      if (key < 0) {
        fputc('\n', stderr);  // after the terminal's "^C"
        key = -4;
      }
    }
    if (key == -4) {
      // Ctrl-C refuses the call; the interrupt stays raised and ends the turn.
      morvek_intr_set(1);
      deny_result(r, arena);
      return MORVEK_TOOLS_DENY;
    }
    if (ask_only && (key == 'A' || key == 'S' || key == 'a' || key == 's')) key = 'n';

    if (key == 'e' || key == 'E') {
      if (line_rows > 0) erase_rows(line_rows);
      edit_outcome o = edit_round(tool, args, &atext, &decision, arena, cfg, r);
      if (o == EDIT_DENIED) return MORVEK_TOOLS_DENY;
      again = true;
      continue;
    }
    if (key == '\n' || key == '\r' || key == 'y' || key == 'Y') return 0;
    // A granted rule matches this argument only: "ls *" must not cover
    // "ls ; rm -rf ~".
    const char *pattern = morvek_policy_literal_pattern(arena, primary && strcmp(primary, "*") ? primary : "");
    if (!pattern) pattern = "*";
    if (key == 's' || key == 'S') {
      if (morvek_policy_session_allow(cfg->session_rules, tool->name, pattern, MORVEK_PERM_ACTION_ALLOW) == 0)
        morvek_tools_notice(cfg, "\xE2\x9C\x93 session rule added: %s %s", tool->name, pattern);
      else
        morvek_tools_notice(cfg, "\xE2\x9C\x97 session rule NOT added \xE2\x80\x94 session table full (this call "
                                 "still proceeds).");
      return 0;
    }
    if (key == 'a' || key == 'A') {
      bool saved = morvek_config_add_permission(nullptr, tool->name, pattern, MORVEK_PERM_ACTION_ALLOW) == 0;
      bool session =
          morvek_policy_session_allow(cfg->session_rules, tool->name, pattern, MORVEK_PERM_ACTION_ALLOW) == 0;
      if (saved && session)
        morvek_tools_notice(cfg, "\xE2\x9C\x93 rule added: permission.%s.%s = allow", tool->name, pattern);
      else if (saved)
        morvek_tools_notice(cfg, "\xE2\x9A\xA0 rule persisted to config; session table full \xE2\x80\x94 restart "
                                 "morvek for in-memory effect.");
      else if (session)
        morvek_tools_notice(cfg, "\xE2\x9A\xA0 rule active for this session only (persist failed; pattern may be too "
                                 "long).");
      else
        morvek_tools_notice(cfg, "\xE2\x9C\x97 rule NOT added \xE2\x80\x94 pattern too long or session table full.");
      return 0;
    }
    deny_result(r, arena);
    return MORVEK_TOOLS_DENY;
  }
}

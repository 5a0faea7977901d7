// Pieces of the front end that the tmux and pty tests run in a child: the
// status footer over a scrolling screen and the line editor in a loop. A
// child started with MORVEK_UI_DRIVER set runs one of them instead of the
// tests (the gate lives in footer_test.cpp, once per binary).
#pragma once
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "runtime/core/arena.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "ui/footer.h"
#include "ui/lineedit.h"
#include "ui/mention.h"

namespace uitest {

// A stand-in conversation: only the counters the footer reads.
struct fake_conv {
  size_t used = 0, window = 131072;
  int64_t prompt = 0, cached = 0;
  int rounds = 0;
  unsigned compactions = 0;
};

inline const fake_conv *fc(const morvek_conv_t *c) { return reinterpret_cast<const fake_conv *>(c); }

inline const morvek_footer_sources_t *fake_sources() {
  static const morvek_footer_sources_t s = {
      [](const morvek_conv_t *c) { return fc(c)->used; },
      [](const morvek_conv_t *c) { return fc(c)->window; },
      [](const morvek_conv_t *c) { return fc(c)->prompt; },
      [](const morvek_conv_t *c) { return fc(c)->cached; },
      [](const morvek_conv_t *c) { return fc(c)->rounds; },
      [](const morvek_conv_t *c) { return fc(c)->compactions; },
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &s;
}

inline morvek_conv_t *as_conv(fake_conv *c) { return reinterpret_cast<morvek_conv_t *>(c); }

inline void write_marker(const char *name, const std::string &text) {
  const char *dir = getenv("MORVEK_UI_DIR");
  if (!dir) return;
  std::string path = std::string(dir) + "/" + name;
  std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "we");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
  rename(tmp.c_str(), path.c_str());
}

inline void apply_margin() {
  if (const char *m = getenv("MORVEK_TERMINAL_RIGHT_MARGIN")) morvek_term_set_right_margin(atoi(m));
}

// Footer over a screen of numbered lines. Keys: r 12 rounds, t tool state,
// l one more scrolling line, q quit. Writes its pid to "pid".
inline int driver_footer() {
  apply_margin();
  if (const char *d = getenv("MORVEK_UI_DIR")) (void)!chdir(d);  // a short working folder in the footer
  static fake_conv conv;
  morvek_footer_set_sources(fake_sources());
  morvek_term_resize_dispatch_start();
  struct termios t;
  if (tcgetattr(0, &t) == 0) {
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    morvek_term_termios_push(&t);
  }
  for (int i = 1; i <= 30; i++) printf("line %d\n", i);
  fflush(stdout);
  morvek_cli_opts_t opts;
  memset(&opts, 0, sizeof opts);
  opts.model = const_cast<char *>("test-model");
  morvek_footer_install(as_conv(&conv), nullptr, &opts);
  printf("installed=%d rows=%d\n", morvek_footer_is_installed(), morvek_footer_rows());
  fflush(stdout);
  write_marker("pid", std::to_string(getpid()));
  int n = 30;
  std::string drawn;
  for (;;) {
    struct pollfd p = {0, POLLIN, 0};
    int k = poll(&p, 1, 100);
    morvek_term_poll_resize();
    morvek_footer_poll_resize();
    // The size the footer last laid out for: a test waits for it before
    // typing, as tmux's own reflow can look settled before the redraw.
    std::string size = std::to_string(morvek_term_width()) + "x" + std::to_string(morvek_term_height());
    if (size != drawn) write_marker("size", drawn = size);
    if (k <= 0) continue;
    char c;
    if (read(0, &c, 1) != 1) break;
    if (c == 'q') break;
    if (c == 'r') {
      conv.rounds = 12;
      morvek_footer_set_conv(as_conv(&conv));
    }
    if (c == 't') morvek_footer_set_state(MORVEK_FOOTER_TOOL, "bash");
    if (c == 'l') {
      printf("line %d\n", ++n);
      fflush(stdout);
    }
  }
  morvek_footer_uninstall();
  morvek_term_termios_pop();
  printf("uninstalled\n");
  fflush(stdout);
  return 0;
}

inline void mention_completion(const char *, size_t, const char *word, char ***out, void *) {
  *out = nullptr;
  if (word[0] == '@') morvek_mention_complete(word + 1, out, 0);
}

inline std::string escape_line(const char *s) {
  std::string o;
  for (const char *p = s; *p; p++) {
    if (*p == '\n')
      o += "\\n";
    else if (*p == '\\')
      o += "\\\\";
    else
      o += *p;
  }
  return o;
}

// The editor in a loop: every accepted line is printed as GOT[...] (newlines
// as \n) with its length; "quit" or end of input ends it. MORVEK_UI_HISTORY
// names the history file (loaded at start, saved at the end).
inline int driver_editor() {
  if (const char *d = getenv("MORVEK_UI_CWD")) (void)!chdir(d);
  const char *hist = getenv("MORVEK_UI_HISTORY");
  morvek_lineedit_t *ed = morvek_lineedit_new(hist);
  if (!ed) return 3;
  if (hist) morvek_lineedit_history_load(ed);
  morvek_lineedit_set_completion(ed, mention_completion, nullptr);
  if (getenv("MORVEK_UI_HINT")) morvek_lineedit_set_hint(ed, getenv("MORVEK_UI_HINT"));
  morvek_arena_t *arena = morvek_arena_new(0);
  for (;;) {
    char *line = morvek_lineedit_read(ed, "> ", arena);
    if (!line) {
      printf("EOF\n");
      break;
    }
    printf("GOT[%s] LEN:%zu\n", escape_line(line).c_str(), strlen(line));
    fflush(stdout);
    if (strcmp(line, "quit") == 0) break;
    morvek_lineedit_history_add(ed, line);
  }
  fflush(stdout);
  if (hist) morvek_lineedit_history_save(ed);
  morvek_lineedit_free(ed);
  morvek_arena_free(arena);
  return 0;
}

// The REPL's arrangement: the footer at the bottom, the editor reading in
// the scroll region with the footer's redraw hook.
inline int driver_both() {
  apply_margin();
  if (const char *d = getenv("MORVEK_UI_DIR")) (void)!chdir(d);
  static fake_conv conv;
  morvek_footer_set_sources(fake_sources());
  morvek_term_resize_dispatch_start();
  for (int i = 1; i <= 30; i++) printf("line %d\n", i);
  fflush(stdout);
  morvek_cli_opts_t opts;
  memset(&opts, 0, sizeof opts);
  morvek_footer_install(as_conv(&conv), nullptr, &opts);
  morvek_lineedit_t *ed = morvek_lineedit_new(nullptr);
  if (!ed) return 3;
  morvek_lineedit_set_redraw_hook(ed, morvek_footer_redraw_hook, nullptr);
  morvek_arena_t *arena = morvek_arena_new(0);
  for (;;) {
    char *line = morvek_lineedit_read(ed, "> ", arena);
    if (!line) break;
    printf("GOT[%s]\n", escape_line(line).c_str());
    fflush(stdout);
    if (strcmp(line, "quit") == 0) break;
  }
  morvek_lineedit_free(ed);
  morvek_arena_free(arena);
  morvek_footer_uninstall();
  return 0;
}

inline int run_driver(const char *name) {
  if (strcmp(name, "both") == 0) return driver_both();
  if (strcmp(name, "footer") == 0) return driver_footer();
  if (strcmp(name, "editor") == 0) return driver_editor();
  return 2;
}

}  // namespace uitest

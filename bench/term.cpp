// One million short lines through the output family against plain stdio:
// morvek_term_puts vs fputs and morvek_term_printf vs fprintf, in Unicode
// and in ASCII mode. Lines go to stdout redirected to /dev/null (so the
// mid-line tracking of stdout is part of the cost); results go to stderr.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>

#include "runtime/term/term.h"

namespace {

constexpr int kLines = 1000000;

void report(const char *what, double ours, double peer, double target) {
  fprintf(stderr, "%-44s ours %.3fs  peer %.3fs  ratio %.2fx (target <= %.1fx)\n", what, ours, peer, ours / peer,
          target);
}

// CPU time of this thread: other work on the machine does not count.
double cpu_now() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
double seconds(F body) {
  fflush(stdout);
  double t0 = cpu_now();
  body();
  fflush(stdout);
  return cpu_now() - t0;
}

// Ours and the peer alternate over seven rounds; the best of each counts.
template <typename F, typename G>
void compare(const char *what, double target, F ours, G peer) {
  double o = 1e9, p = 1e9;
  for (int r = 0; r < 7; r++) {
    p = std::min(p, seconds(peer));
    o = std::min(o, seconds(ours));
  }
  report(what, o, p, target);
}


void run_mode(const char *mode) {
  const char *plain = "a short line of text\n";
  const char *glyph = "\u2713 step done \u2192 next\n";
  fprintf(stderr, "[%s mode]\n", mode);
  compare(
      "morvek_term_puts vs fputs (ASCII text)", 2.0,
      [&] { for (int i = 0; i < kLines; i++) morvek_term_puts(stdout, plain); },
      [&] { for (int i = 0; i < kLines; i++) fputs(plain, stdout); });
  compare(
      "morvek_term_printf vs fprintf", 1.5,
      [&] { for (int i = 0; i < kLines; i++) morvek_term_printf(stdout, "line %d: %s\n", i, "ok"); },
      [&] { for (int i = 0; i < kLines; i++) fprintf(stdout, "line %d: %s\n", i, "ok"); });
  compare(
      "morvek_term_printf vs fprintf (ends in %s)", 1.5,
      [&] { for (int i = 0; i < kLines; i++) morvek_term_printf(stdout, "line %d: %s", i, "ok\n"); },
      [&] { for (int i = 0; i < kLines; i++) fprintf(stdout, "line %d: %s", i, "ok\n"); });
  compare(
      "morvek_term_puts vs fputs (line with glyphs)", 2.0,
      [&] { for (int i = 0; i < kLines; i++) morvek_term_puts(stdout, glyph); },
      [&] { for (int i = 0; i < kLines; i++) fputs(glyph, stdout); });
}

}  // namespace

int main() {
  int saved = dup(1);
  int null_fd = open("/dev/null", O_WRONLY);
  if (saved < 0 || null_fd < 0) return 1;
  dup2(null_fd, 1);
  close(null_fd);

  setenv("MORVEK_ASCII", "0", 1);
  morvek_term_unicode_reset();
  run_mode("Unicode");
  setenv("MORVEK_ASCII", "1", 1);
  morvek_term_unicode_reset();
  run_mode("ASCII");

  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return 0;
}

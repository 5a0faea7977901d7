// Web-mirror slash commands: /start-web, /stop-web, /clear-web and
// /webmirror-status, with the credentials they collect. The mirror listens
// on this machine only unless the user names 0.0.0.0, and then every report
// says it is exposed. A password shorter than 12 bytes is never used.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cli/repl.h"
#include "cli/repl_commands.h"
#include "cli/repl_internal.h"
#include "runtime/core/signals.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "ui/footer.h"
#include "ui/mirror.h"
#include "ui/ui_ops.h"

// Runs the life of one web mirror: gathers a user and password, starts the server, connects it to
// the REPL's input and footer, and takes it all down again. The credentials are cached in the
// REPL, apart from the mirror, so they can outlive one mirror and serve the next start. r->mirror
// holds the mirror once it has started and is set back to null when it stops; the handlers decide
// from it and its running flag what to report. Teardown must detach the footer and the input
// before the mirror is freed, since both were given something of it.
enum { MIRROR_PASSWORD_MIN = 12 };
static const char s_goodbye[] = "morvek session ended.  You can close this tab.";

// The REPL keeps the mirror as an untyped pointer, and this is where it gets its type back. A null
// REPL and a REPL without a mirror both give null.
static morvek_mirror_t *mirror_of(const morvek_repl_t *r) {
  return r ? static_cast<morvek_mirror_t *>(r->mirror) : nullptr;
}

// Gives -1 unless a mirror exists and runs, so a caller can't wait on the input of a stopped one.
int morvek_repl_mirror_input_fd(const morvek_repl_t *r) {
  morvek_mirror_t *m = mirror_of(r);
  return m && m->running ? morvek_mirror_input_fd(m) : -1;
}

// Trims in place and returns 1 if any text is left, 0 if not. For "  bob \n" the start moves to 2
// and the end to 5, three bytes move to the front and text[3] becomes the end. memmove is needed
// because the two ranges may overlap.
int morvek_repl_trim(char *text) {
  if (!text) return 0;
  size_t n = strlen(text), a = 0;
  while (a < n && strchr(" \t\r\n\f\v", text[a])) a++;
  while (n > a && strchr(" \t\r\n\f\v", text[n - 1])) n--;
  memmove(text, text + a, n - a);
  text[n - a] = 0;
  return text[0] != 0;
}

// explicit_bzero is used because a plain memset may be optimised away when the memory isn't read
// afterwards.
static void wipe_credentials(morvek_repl_t *r) {
  explicit_bzero(r->mirror_user, sizeof r->mirror_user);
  explicit_bzero(r->mirror_password, sizeof r->mirror_password);
}

// ---- Credentials ---------------------------------------------------------------------

// One line of the terminal into buf (cap bytes), echo off when asked. false
// at end of input.
static bool read_line(char *buf, size_t cap, bool hidden) {
  struct termios old {};
  // The terminal is changed, and later restored, only if its settings could be read. With a pipe
  // as input tcgetattr fails and the line is read as it is.
  bool restore = hidden && tcgetattr(0, &old) == 0;
  if (restore) {
    struct termios quiet = old;
    quiet.c_lflag &= ~(tcflag_t)ECHO;
    tcsetattr(0, TCSANOW, &quiet);
  }
  bool ok = fgets(buf, (int)cap, stdin) != nullptr;
  // Echo comes back before the result is looked at, so end of input can't leave the terminal
  // silent.
  if (restore) tcsetattr(0, TCSANOW, &old);
  if (!ok) {
    clearerr(stdin);  // a later prompt reads again
    return false;
  }
  size_t n = strlen(buf);
  // No newline at the end means the line didn't fit, unless the input ended there. With cap 8,
  // "abcdefghij" leaves "abcdefg" in buf and "hij" waiting; undrained, that rest would answer the
  // next prompt.
  if (n && buf[n - 1] != '\n' && !feof(stdin)) {
    // Longer than the field: the rest of the line goes.
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
  }
  while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = 0;
  return true;
}

// Caches a trimmed password of 12 bytes or more: 0. A shorter one: -1
// after `refusal`, with both cached fields wiped. The copy is wiped either way.
static int cache_password(morvek_repl_t *r, char (&pass)[sizeof morvek_repl_t::mirror_password],
                          const std::string &refusal) {
  int rc = 0;
  // The length is counted in bytes, so a letter that takes two bytes in UTF-8 counts twice.
  if (strlen(pass) < MIRROR_PASSWORD_MIN) {
    fputs(refusal.c_str(), stderr);
    wipe_credentials(r);
    rc = -1;
  } else {
    // Copying the whole array is in bounds because the parameter is a reference to an array of
    // exactly the field's size; another size wouldn't compile.
    memcpy(r->mirror_password, pass, sizeof pass);
  }
  explicit_bzero(pass, sizeof pass);
  return rc;
}

// A password from the environment: 1 when it is blank (look further).
static int env_password(morvek_repl_t *r, const char *name, const char *value) {
  // Works on a copy because trimming writes to the text, and getenv's string belongs to the
  // environment. Returns 1 for blank, 0 when cached and -1 when too short.
  char pass[sizeof r->mirror_password];
  snprintf(pass, sizeof pass, "%s", value);
  if (!morvek_repl_trim(pass)) return 1;
  return cache_password(r, pass,
                        std::string("/start-web: ") + name + " is shorter than " +
                            std::to_string(MIRROR_PASSWORD_MIN) + " characters — not started.\n");
}

// Makes sure both credentials are cached, and returns 0 if so. The order is: the cached pair, the
// environment, then a prompt on the terminal. The environment's passwords are looked at only if
// MORVEK_WEB_USER is set and not blank.
int morvek_repl_mirror_credentials(void) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return -1;
  if (r->mirror_user[0] && r->mirror_password[0]) return 0;
  const char *user = getenv("MORVEK_WEB_USER");
  if (user) {
    char u[sizeof r->mirror_user];
    snprintf(u, sizeof u, "%s", user);
    if (morvek_repl_trim(u)) {
      // The user is cached before a password is found. If the environment has no usable password,
      // the prompt below therefore skips the user and asks for the password alone.
      memcpy(r->mirror_user, u, sizeof u);
      const char *pass = getenv("MORVEK_WEB_PASS");
      int got = pass ? env_password(r, "MORVEK_WEB_PASS", pass) : 1;
      // Both 0 and -1 are final: a password that is set but too short ends the start and isn't
      // replaced by a prompt. Only a blank or unset one goes on to the next source.
      if (got <= 0) return got;
      const char *var = getenv("MORVEK_WEB_PASS_ENV");
      // This variable holds the name of another one: with MORVEK_WEB_PASS_ENV=MY_PASS the password
      // is taken from MY_PASS.
      if (var && *var) {
        const char *v = getenv(var);
        got = v ? env_password(r, var, v) : 1;
        if (got <= 0) return got;
        fprintf(stderr, "MORVEK_WEB_PASS_ENV=%s but %s is unset or blank.\n", var, var);
      }
    }
  }
  // Without a terminal nobody can answer a prompt, so the command ends with a hint.
  if (!isatty(0)) {
    fputs("/start-web: no credentials configured. Set MORVEK_WEB_USER and MORVEK_WEB_PASS (or run from a TTY for an "
          "interactive prompt).\n",
          stderr);
    return -1;
  }
  fputs("Set HTTP Basic Auth credentials for this live mirror.\n  (stored in REPL session memory until /stop-web or "
        "/clear-web)\n",
        stdout);
  if (!r->mirror_user[0]) {
    fputs("  User: ", stdout);
    fflush(stdout);
    char u[sizeof r->mirror_user];
    if (!read_line(u, sizeof u, false)) return -1;
    if (!morvek_repl_trim(u)) {
      fputs("  Empty or whitespace-only user — cancelled.\n", stderr);
      return -1;
    }
    memcpy(r->mirror_user, u, sizeof u);
  }
  fputs("  Password: ", stdout);
  fflush(stdout);
  char p[sizeof r->mirror_password];
  bool got = read_line(p, sizeof p, true);
  fputs("\n", stdout);
  // End of input cancels without a message, blank input with one. Either way the user name is
  // wiped too, so the next attempt doesn't begin with half a pair.
  if (!got || !morvek_repl_trim(p)) {
    if (got) fputs("  Empty or whitespace-only password — cancelled.\n", stderr);
    wipe_credentials(r);
    return -1;
  }
  return cache_password(r, p,
                        "  Password must be at least " + std::to_string(MIRROR_PASSWORD_MIN) +
                            " characters — cancelled.\n");
}

// ---- Start and stop -----------------------------------------------------------------------

static int src_active(void *ctx) { return morvek_mirror_is_running(static_cast<morvek_mirror_t *>(ctx)); }
// The footer's callbacks get the mirror as ctx, set when morvek_repl_mirror_start fills in the
// source. They may be called only while that mirror exists.
static unsigned src_port(void *ctx) { return morvek_mirror_port(static_cast<morvek_mirror_t *>(ctx)); }
static unsigned src_viewers(void *ctx) { return morvek_mirror_viewers(static_cast<morvek_mirror_t *>(ctx)); }

static void loopback_report(const char *head, unsigned port) {
  printf("%s on port %u (this machine only).\n  Local : http://127.0.0.1:%u/\n  /stop-web to tear it down.\n", head,
         port, port);
}

static std::string host_name() {
  char host[256];
  if (morvek_sys_hostname(host, sizeof host) != 0 || !host[0]) return "<host>";
  return host;
}

// Starts a mirror with the cached or newly gathered credentials. Each failure after the allocation
// frees the mirror, and r->mirror is set only once the server has started, so the REPL never holds
// one that failed to start.
void morvek_repl_mirror_start(const char *address, int port) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || morvek_repl_mirror_credentials() != 0) return;
  morvek_mirror_t *m = morvek_mirror_new();
  if (!m) {
    fputs("Failed to allocate web mirror.\n", stderr);
    return;
  }
  if (morvek_mirror_set_credentials(m, r->mirror_user, r->mirror_password) != 0) {
    fputs("Failed to install credentials (length overflow?).\n", stderr);
    morvek_mirror_free(m);
    return;
  }
  morvek_mirror_set_interrupt(m, morvek_sig_interrupt_main);
  // The input is connected before the server starts, so it is in place for the first viewer; a
  // failed start sets it back to -1.
  morvek_ui_ops_set_input_fd(r->ui_ops, morvek_mirror_input_fd(m));
  if (morvek_mirror_start(m, address, port) != 0) {
    morvek_ui_ops_set_input_fd(r->ui_ops, -1);
    fputs("Failed to start web mirror (port in use?).\n", stderr);
    morvek_mirror_free(m);
    return;
  }
  r->mirror = m;
  // Static because the footer is given its address and this function returns while the mirror is
  // still running. Each start refills it with the new mirror.
  static morvek_footer_web_source_t source;
  source = {src_active, src_port, src_viewers, m};
  morvek_repl_footer_show_mirror(&source);
  morvek_mirror_tee_on(m);
  // The cursor and clear sequences are sent only to a terminal; in redirected output they would be
  // stray bytes.
  if (morvek_term_isatty(1)) {
    morvek_term_cursor_move(stdout, 1, 1);
    morvek_term_clear_screen(stdout);
  }
  if (morvek_footer_is_installed()) {
    morvek_footer_invalidate();
    morvek_footer_refresh();
  }
  // The reports ask the mirror for its port, because the requested one is 0 when the user named
  // none.
  if (m->all_interfaces)
    morvek_repl_mirror_warning(stdout, morvek_mirror_port(m));
  else
    loopback_report("Live mirror started", morvek_mirror_port(m));
  fflush(stdout);
}

// Takes down the mirror at *place and sets *place to null. With forget set, the current REPL's
// credentials are wiped first, even if there is no mirror to stop.
void morvek_mirror_stop(void **place, morvek_ui_ops_t *ui, const char *goodbye, int forget) {
  morvek_repl_t *r = morvek_repl_current();
  if (forget && r) wipe_credentials(r);
  auto *m = place ? static_cast<morvek_mirror_t *>(*place) : nullptr;
  if (!m) return;
  // The 200 ms pause gives viewers time to receive the goodbye before the server goes down.
  if (goodbye && *goodbye) {
    morvek_mirror_send_end(m, goodbye);
    struct timespec wait = {0, 200 * 1000000L};
    nanosleep(&wait, nullptr);
  }
  // The order matters: output stops flowing into the mirror, the server stops, input and footer
  // let go, and only then is the memory freed. The footer's source points at this mirror, so
  // freeing earlier would leave its callbacks with a dead pointer.
  morvek_mirror_tee_off(m);
  morvek_mirror_stop_server(m);
  morvek_ui_ops_set_input_fd(ui, -1);
  morvek_footer_set_web_source(nullptr);
  if (r && r->session) morvek_footer_session_set_web_source(r->session, nullptr);
  morvek_mirror_free(m);
  *place = nullptr;
}

void morvek_repl_mirror_shutdown(morvek_repl_t *r) {
  if (r) morvek_mirror_stop(&r->mirror, r->ui_ops, s_goodbye, 1);
}

// ---- Handlers -----------------------------------------------------------------------------

static const char s_start_usage[] = "Usage: /start-web [port] [127.0.0.1|0.0.0.0]\n";

int morvek_slash_start_web(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return 0;
  // A word with a "." is the address; any other word is the port.
  std::string address = "127.0.0.1";
  int port = 0;
  char buf[256];
  snprintf(buf, sizeof buf, "%s", args ? args : "");
  char *save = nullptr;
  for (char *w = strtok_r(buf, " \t", &save); w; w = strtok_r(nullptr, " \t", &save)) {
    if (strchr(w, '.')) {
      address = w;
    } else {
      char *end = nullptr;
      long v = strtol(w, &end, 10);
      // The whole word must be a number from 1 to 65535. "80x" and "70000" both become 0, the same
      // as giving no port.
      port = end && *end == 0 && v >= 1 && v <= 65535 ? (int)v : 0;
    }
  }
  if (address != "127.0.0.1" && address != "0.0.0.0") {
    fputs(s_start_usage, stdout);
    return 0;
  }
  morvek_mirror_t *m = mirror_of(r);
  // A running mirror is reported, not restarted, so a new port or address has no effect until it
  // is stopped.
  if (m && m->running) {
    unsigned p = morvek_mirror_port(m);
    if (m->all_interfaces) {
      printf("%s⚠  Mirror is still exposed on ALL interfaces — Basic Auth is the only protection.\n%s",
             morvek_term_style_fg(3).text, morvek_term_style_reset());
      printf("Live mirror already running on port %u (bound to all interfaces).\n  Local : http://127.0.0.1:%u/\n  "
             "Remote: http://%s:%u/\n  /stop-web to tear it down.\n",
             p, p, host_name().c_str(), p);
    } else {
      loopback_report("Live mirror already running", p);
    }
    fflush(stdout);
    return 0;
  }
  morvek_repl_mirror_start(address.c_str(), port);
  return 0;
}

int morvek_slash_stop_web(const char *, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return 0;
  // Tests for the mirror itself, not its running flag, so an instance that has stopped running is
  // still cleaned up.
  if (!r->mirror) {
    fputs("Live mirror is not running.\n", stdout);
    return 0;
  }
  morvek_mirror_stop(&r->mirror, r->ui_ops, s_goodbye, 0);
  fputs("Live mirror stopped.\n", stdout);
  fflush(stdout);
  return 0;
}

int morvek_slash_clear_web(const char *, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return 0;
  // With both fields empty, the early return in morvek_repl_mirror_credentials no longer applies
  // and the next start has to gather a pair again.
  wipe_credentials(r);
  fputs("Web-mirror credentials cleared. Next /start-web will prompt.\n", stdout);
  return 0;
}

int morvek_slash_webmirror_status(const char *, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  morvek_mirror_t *m = mirror_of(r);
  if (!m) {
    fputs("Web mirror is not running.  Use /start-web to start it.\n", stdout);
    return 0;
  }
  // An instance can exist without running; this case returns before the port and viewer counts are
  // asked for.
  if (!m->running) {
    fputs("Web mirror instance exists but is not running.\n", stdout);
    return 0;
  }
  unsigned port = morvek_mirror_port(m), viewers = morvek_mirror_viewers(m);
  unsigned long jumps = (unsigned long)morvek_mirror_lag_jumps(m);
  printf("Web mirror status:\n  Local : http://127.0.0.1:%u/\n", port);
  if (m->all_interfaces) printf("  Remote: http://%s:%u/\n", host_name().c_str(), port);
  printf("  Viewers: %u\n  Lag jumps (dropped frames): %lu\n", viewers, jumps);
  // The warning is repeated with each status while the mirror is exposed, and is coloured only
  // when someone is watching.
  if (m->all_interfaces) {
    if (viewers) fputs(morvek_term_style_fg(3).text, stdout);
    printf("\n⚠  Mirror is exposed on ALL interfaces — Basic Auth is the only protection.\n%s",
           morvek_term_style_reset());
  }
  fflush(stdout);
  return 0;
}

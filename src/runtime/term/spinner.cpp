// Spinner animated by the shared 100 ms ticker, raw keyboard mode with its
// small key decoder, and the UI pump that blocking waits run between slices.
// A tick never touches a spinner after stop or free returned, and raw mode is
// undone on every exit path that runs code (normal exit and the crash handler).
#include "runtime/term/spinner.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

#include "runtime/core/signals.h"
#include "runtime/core/startup_data.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "runtime/core/thread.h"

// ---- Shared lock and ticker bookkeeping ------------------------------------------

// Taken by the tick, set_label, tick and stop: the spinner record and what the
// tick hook draws are only touched under it. Recursive so a hook may call
// back into the spinner functions.
static morvek_mutex_t *ui_mutex(void) {
  static morvek_mutex_t *m = morvek_mutex_new(1);
  return m;
}

void morvek_spinner_ui_lock(void) { morvek_mutex_lock(ui_mutex()); }
void morvek_spinner_ui_unlock(void) { morvek_mutex_unlock(ui_mutex()); }

struct ui_guard {
  ui_guard() { morvek_spinner_ui_lock(); }
  ~ui_guard() { morvek_spinner_ui_unlock(); }
};

static std::atomic<morvek_spinner_t *> s_current{nullptr};
// The stream a spinner is drawn on right now: writers compare against it
// without touching a spinner record that its owner may be freeing.
static std::atomic<FILE *> s_drawn_on{nullptr};
static std::atomic<void (*)(void)> s_tick_hook{nullptr};
MORVEK_STARTUP_BSS static std::atomic<int> s_anim_wanted{0};
MORVEK_STARTUP_BSS static std::atomic<int> s_raw_wanted{0};
MORVEK_STARTUP_BSS static std::atomic<int> s_disabled{0};
static int *s_countdown_counter = nullptr;  // guarded by the ui lock
static int *s_countdown_flag = nullptr;

// Ticker handle and running flag: changed only under s_ctl, which the tick
// never takes (pausing waits for the tick, so the tick must not wait for us).
MORVEK_STARTUP_BSS static std::mutex s_ctl;
MORVEK_STARTUP_BSS static morvek_ticker_t *s_ticker = nullptr;
MORVEK_STARTUP_BSS static bool s_running = false;
MORVEK_STARTUP_BSS static std::atomic<int> s_running_flag{0};
// Set before a ticker is made, and s_disabled read after it; shutdown sets
// s_disabled first and reads this after (both in the one total order): so
// either shutdown sees a ticker may exist and takes the lock, or the maker
// sees the shutdown and makes none. Most runs never make one, and skip the
// lock (a C library call) at exit.
MORVEK_STARTUP_BSS static std::atomic<int> s_ticker_wanted_once{0};

static thread_local bool t_on_ticker = false;

static void tick_cb(void *) {
  if (!t_on_ticker) {
    t_on_ticker = true;
    // Window-size signals belong to the threads that drain the resize ring.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGWINCH);
    morvek_thread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  morvek_spinner_ticker_tick();
}

int morvek_spinner_ticker_ensure(void) {
  if (t_on_ticker) return 0;  // called from a tick: the ticker exists
  std::lock_guard<std::mutex> lock(s_ctl);
  s_ticker_wanted_once.store(1);
  if (s_disabled.load()) return -1;
  if (!s_ticker) s_ticker = morvek_ticker_new();
  return s_ticker ? 0 : -1;
}

void morvek_spinner_ticker_update(void) {
  // From a tick (a hook starting or stopping a spinner) the ticker runs
  // already and cannot pause itself; s_ctl may be held by a thread waiting
  // for this very tick. The next reconcile elsewhere applies the flags.
  if (t_on_ticker) return;
  std::lock_guard<std::mutex> lock(s_ctl);
  bool wanted = s_anim_wanted.load() || s_raw_wanted.load();
  if (wanted) s_ticker_wanted_once.store(1);
  if (wanted && !s_disabled.load()) {
    if (!s_ticker) s_ticker = morvek_ticker_new();
    if (s_ticker && !s_running && morvek_ticker_start(s_ticker, 100, tick_cb, nullptr) == 0) {
      s_running = true;
    }
  } else if (!wanted && s_running) {
    morvek_ticker_pause(s_ticker);
    s_running = false;
  }
  s_running_flag.store(s_running ? 1 : 0);
}

int morvek_spinner_ticker_running(void) { return s_running_flag.load(); }

void morvek_spinner_ticker_on(void) {
  s_anim_wanted.store(1);
  morvek_spinner_ticker_update();
}

void morvek_spinner_ticker_off(void) {
  s_anim_wanted.store(0);
  morvek_spinner_ticker_update();
}

void morvek_spinner_ticker_sync(void) {
  if (t_on_ticker) return;  // waiting for ourselves would never end
  std::lock_guard<std::mutex> lock(s_ctl);
  if (s_running && s_ticker) morvek_ticker_wait_idle(s_ticker);
}

void morvek_spinner_ticker_shutdown(void) {
  s_disabled.store(1);
  if (!s_ticker_wanted_once.load()) {
    s_anim_wanted.store(0);
    s_raw_wanted.store(0);
    return;
  }
  std::lock_guard<std::mutex> lock(s_ctl);
  s_anim_wanted.store(0);
  s_raw_wanted.store(0);
  if (s_ticker) {
    morvek_ticker_free(s_ticker);
    s_ticker = nullptr;
  }
  s_running = false;
  s_running_flag.store(0);
}

void morvek_spinner_set_tick_hook(void (*fn)(void)) {
  s_tick_hook.store(fn);
  // A hook call runs under the ui lock: once we hold it, none is in progress.
  ui_guard g;
}

void morvek_spinner_set_countdown(int *counter, int *flag) {
  ui_guard g;
  s_countdown_counter = counter;
  s_countdown_flag = flag;
}

void morvek_spinner_set_current(morvek_spinner_t *sp) {
  ui_guard g;
  s_current.store(sp);
}

morvek_spinner_t *morvek_spinner_current(void) { return s_current.load(); }

// ---- Spinner ------------------------------------------------------------------------

static const char s_frames_unicode[10][4] = {
    "\u280B", "\u2819", "\u2839", "\u2838", "\u283C", "\u2834", "\u2826", "\u2827", "\u2807", "\u280F",
};
static const char s_frames_ascii[10][2] = {"|", "/", "-", "\\", "|", "/", "-", "\\", "|", "/"};

const char *morvek_spinner_frame(int n) {
  if (n < 0 || n > 9) n = 0;
  return morvek_term_unicode_ok() ? s_frames_unicode[n] : s_frames_ascii[n];
}

void morvek_spinner_elapsed_text(char *out, size_t out_size, long ms) {
  if (!out || out_size == 0) return;
  if (ms < 0) ms = 0;
  ms = (ms + 50) / 100 * 100;
  if (ms < 1000)
    snprintf(out, out_size, "%.1fs", static_cast<double>(ms) / 1000.0);
  else if (ms < 60000)
    snprintf(out, out_size, "%ld.%lds", ms / 1000, (ms % 1000) / 100);
  else if (ms < 3600000)
    snprintf(out, out_size, "%ld:%02ldm", ms / 60000, (ms / 1000) % 60);
  else
    snprintf(out, out_size, "%ld:%02ld:%02ldh", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60);
}

int morvek_spinner_format(char *out, int frame, const char *label, const struct timespec *start) {
  long ms = 0;
  if (start) {
    struct timespec now;
    if (morvek_sys_clock_monotonic(&now) == 0)
      ms = (now.tv_sec - start->tv_sec) * 1000L + (now.tv_nsec - start->tv_nsec) / 1000000L;
  }
  char elapsed[48];
  morvek_spinner_elapsed_text(elapsed, sizeof elapsed, ms);
  int f = ((frame % 10) + 10) % 10;
  snprintf(out, MORVEK_SPINNER_LINE_MAX, "%s %s [%s]", morvek_spinner_frame(f), label ? label : "", elapsed);
  int rows = 0, col = 0;
  morvek_term_measure(out, strlen(out), 9999, 0, &rows, &col);
  return col;
}

static void write_repeated(FILE *stream, char c, int n) {
  for (int i = 0; i < n; i++) fputc(c, stream);
}

void morvek_spinner_redraw(morvek_spinner_t *sp, const char *line, int width) {
  if (!sp || !line) return;
  ui_guard g;
  write_repeated(sp->stream, '\b', sp->drawn);
  fputs(line, sp->stream);
  if (width < sp->drawn) {
    write_repeated(sp->stream, ' ', sp->drawn - width);
    write_repeated(sp->stream, '\b', sp->drawn - width);
  }
  sp->drawn = width;
  s_drawn_on.store(sp->stream);
  morvek_term_set_line_flag(sp->stream, 1);
  fflush(sp->stream);
}

static void draw(morvek_spinner_t *sp) {
  // Taken down for another writer whose line is still open: the spinner
  // comes back only on a line of its own.
  if (sp->drawn == 0 && morvek_term_line_flag(sp->stream) == 1) return;
  char line[MORVEK_SPINNER_LINE_MAX];
  int w = morvek_spinner_format(line, sp->frame, sp->label, &sp->start);
  morvek_spinner_redraw(sp, line, w);
}

// Copies at most 95 bytes, never ending inside a UTF-8 character.
static void set_label_text(morvek_spinner_t *sp, const char *label) {
  snprintf(sp->label, sizeof sp->label, "%s", label ? label : "");
  size_t n = strlen(sp->label);
  if (label && strlen(label) > n) {
    size_t cut = n;
    while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) cut--;
    sp->label[cut] = '\0';
  }
}

static bool term_is_dumb(void) {
  const char *t = getenv("TERM");
  return t && strcmp(t, "dumb") == 0;
}

morvek_spinner_t *morvek_spinner_start(FILE *stream, const char *label) {
  morvek_spinner_t *sp = new (std::nothrow) morvek_spinner_t();
  if (!sp) return nullptr;
  sp->stream = stream;
  set_label_text(sp, label);
  sp->frame = 0;
  sp->drawn = 0;
  if (!stream || !morvek_term_stream_isatty(stream) || term_is_dumb()) {
    sp->active = false;
    morvek_spinner_set_current(sp);
    return sp;
  }
  sp->active = true;
  morvek_sys_clock_monotonic(&sp->start);
  {
    ui_guard g;
    if (morvek_term_line_flag(stream) == 1) {
      fputc('\n', stream);
      morvek_term_set_line_flag(stream, 0);
    }
    char line[MORVEK_SPINNER_LINE_MAX];
    int w = morvek_spinner_format(line, 0, sp->label, &sp->start);
    fputs(line, stream);
    sp->drawn = w;
    s_drawn_on.store(stream);
    morvek_term_set_line_flag(stream, 1);
    fflush(stream);
    s_current.store(sp);
  }
  s_anim_wanted.store(1);
  morvek_spinner_ticker_update();
  return sp;
}

void morvek_spinner_set_label(morvek_spinner_t *sp, const char *label) {
  if (!sp) return;
  ui_guard g;
  set_label_text(sp, label);
  if (sp->active) draw(sp);
}

void morvek_spinner_tick(morvek_spinner_t *sp) {
  if (!sp) return;
  ui_guard g;
  sp->frame = (sp->frame + 1) % 10;
  if (sp->active) draw(sp);
}

void morvek_spinner_tick_current(void) {
  ui_guard g;
  morvek_spinner_tick(s_current.load());
}

void morvek_spinner_ticker_tick(void) {
  ui_guard g;
  morvek_spinner_t *sp = s_current.load();
  if (sp && sp->active) {
    sp->frame = (sp->frame + 1) % 10;
    draw(sp);
  }
  if (void (*hook)(void) = s_tick_hook.load()) hook();
  if (s_countdown_counter) {
    int v = __atomic_load_n(s_countdown_counter, __ATOMIC_ACQUIRE);
    if (v > 0) {
      __atomic_store_n(s_countdown_counter, v - 1, __ATOMIC_RELEASE);
      if (v - 1 == 0 && s_countdown_flag) __atomic_store_n(s_countdown_flag, 1, __ATOMIC_RELEASE);
    }
  }
}

// Steps 1 and 2 of stop and free: after this no tick touches sp.
static void detach(morvek_spinner_t *sp) {
  bool was_current;
  {
    ui_guard g;
    morvek_spinner_t *expected = sp;
    was_current = s_current.compare_exchange_strong(expected, nullptr);
  }
  if (was_current) {
    s_anim_wanted.store(0);
    morvek_spinner_ticker_update();
  }
  morvek_spinner_ticker_sync();
}

static void erase(morvek_spinner_t *sp) {
  FILE *f = sp->stream;
  write_repeated(f, '\b', sp->drawn);
  write_repeated(f, ' ', sp->drawn);
  write_repeated(f, '\b', sp->drawn);
  if (sp->drawn > 0) morvek_term_set_line_flag(f, 0);
  sp->drawn = 0;
  s_drawn_on.store(nullptr);
}

void morvek_spinner_stop(morvek_spinner_t *sp, const char *final_text) {
  if (!sp) return;
  detach(sp);
  ui_guard g;
  if (!sp->active) return;
  FILE *f = sp->stream;
  erase(sp);
  // Without a final text the line is gone: whatever follows writes there,
  // and no empty line stays in the scrollback.
  if (final_text) {
    fputs(final_text, f);
    fputc('\n', f);
    morvek_term_set_line_flag(f, 0);
  }
  fflush(f);
  sp->active = false;  // a second stop draws nothing
}

int morvek_spinner_yield_hold(FILE *stream) {
  if (!stream || s_drawn_on.load() != stream) return 0;
  morvek_spinner_ui_lock();
  morvek_spinner_t *sp = s_current.load();
  if (sp && sp->active && sp->drawn > 0 && sp->stream == stream) {
    erase(sp);
    fflush(stream);
  }
  return 1;
}

void morvek_spinner_yield(FILE *stream) {
  if (morvek_spinner_yield_hold(stream)) morvek_spinner_ui_unlock();
}

void morvek_spinner_free(morvek_spinner_t *sp) {
  if (!sp) return;
  detach(sp);
  delete sp;
}

// ---- Raw keys -----------------------------------------------------------------------

static const char s_kbd_on[] = "\033[>1u\033[>4;2m";
static const char s_kbd_off[] = "\033[<1u\033[>4;0m";

static std::atomic<int> s_raw{0};
static std::atomic<int> s_suspended{0};
static struct termios s_saved;
static morvek_key_watch_t s_watch;
// Read by the exit hook and the crash handler: only plain stores of flags
// after s_saved is complete.
static volatile sig_atomic_t s_restore_armed = 0;
static volatile sig_atomic_t s_restore_kbd = 0;
static morvek_sig_restore_fn s_prev_crash_restore = nullptr;

static void write_fd(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// The attribute stack below also changes descriptor 0 (the list picker's raw
// mode): while it holds anything, its bottom slot is what the terminal had
// before and is restored at exit and on a crash as well.
struct termios_slot {
  struct termios attrs;
  bool restorable;
};
static termios_slot s_tstack[MORVEK_TERMIOS_STACK];
static int s_tdepth = 0;
static volatile sig_atomic_t s_tstack_armed = 0;
// Raw keys came on while the stack was holding: the stack's bottom is older.
static volatile sig_atomic_t s_raw_inside_stack = 0;

// Async-signal-safe: tcsetattr of the saved copies and the protocol-off bytes,
// the older saved state last.
static void restore_terminal_now(void) {
  int saved_errno = errno;
  bool stack = s_tstack_armed, raw = s_restore_armed;
  s_tstack_armed = 0;
  s_restore_armed = 0;
  if (raw && s_restore_kbd) write_fd(1, s_kbd_off, sizeof s_kbd_off - 1);
  if (s_raw_inside_stack) {
    if (raw) tcsetattr(0, TCSANOW, &s_saved);
    if (stack) tcsetattr(0, TCSANOW, &s_tstack[0].attrs);
  } else {
    if (stack) tcsetattr(0, TCSANOW, &s_tstack[0].attrs);
    if (raw) tcsetattr(0, TCSANOW, &s_saved);
  }
  errno = saved_errno;
}

static void crash_restore(void) {
  restore_terminal_now();
  if (s_prev_crash_restore) s_prev_crash_restore();
}

static void exit_restore(void) {
  restore_terminal_now();
  s_raw.store(0);
}

static void install_exit_hooks(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    atexit(exit_restore);
    s_prev_crash_restore = morvek_sig_set_crash_restore(crash_restore);
  });
}

int morvek_keys_raw_on(const morvek_key_watch_t *watch) {
  if (s_raw.load()) return 0;
  if (morvek_sys_isatty(0) != 1) return MORVEK_TERM_ENOTTY;
  struct termios attrs;
  if (morvek_sys_term_get(0, &attrs) != 0) return MORVEK_TERM_EATTR;
  install_exit_hooks();
  s_restore_armed = 0;
  s_raw_inside_stack = s_tstack_armed;
  s_saved = attrs;
  if (watch)
    s_watch = *watch;
  else
    memset(&s_watch, 0, sizeof s_watch);
  morvek_sys_term_raw(0, &attrs);
  // The protocol bytes only go to a terminal: on a pipe they would corrupt output.
  bool kbd = morvek_term_info()->kitty_keyboard && morvek_sys_isatty(1) == 1;
  s_restore_kbd = kbd ? 1 : 0;
  s_restore_armed = 1;
  s_suspended.store(0);
  s_raw.store(1);
  if (kbd) write_fd(1, s_kbd_on, sizeof s_kbd_on - 1);
  s_raw_wanted.store(1);
  morvek_spinner_ticker_update();
  return 0;
}

void morvek_keys_raw_off(void) {
  if (!s_raw.load()) return;
  if (s_restore_kbd) write_fd(1, s_kbd_off, sizeof s_kbd_off - 1);
  s_restore_armed = 0;
  morvek_sys_term_set(0, &s_saved);
  s_raw.store(0);
  s_suspended.store(0);
  s_raw_wanted.store(0);
  morvek_spinner_ticker_update();
}

void morvek_keys_suspend(void) {
  if (!s_raw.load() || s_suspended.load()) return;
  morvek_sys_term_set(0, &s_saved);
  s_suspended.store(1);
}

void morvek_keys_resume(void) {
  if (!s_raw.load() || !s_suspended.load()) return;
  morvek_sys_term_raw(0, &s_saved);
  s_suspended.store(0);
}

int morvek_keys_get_watch(morvek_key_watch_t *out) {
  if (!s_raw.load()) return 0;
  if (out) *out = s_watch;
  return 1;
}

int morvek_keys_suspended(void) { return s_raw.load() && s_suspended.load() ? 1 : 0; }

static void raise_interrupt(const morvek_key_watch_t *w) {
  if (w && w->interrupt_flag) *w->interrupt_flag = 1;
}

static void shift_tab(const morvek_key_watch_t *w) {
  if (w && w->on_key) w->on_key(w->user_data);
}

// Leading decimal of a parameter field (up to ';' or ':'); `present` tells
// whether any digit was there.
static long param_value(const unsigned char *p, const unsigned char *end, bool *present) {
  long v = 0;
  *present = false;
  while (p < end && *p >= '0' && *p <= '9') {
    if (v < 100000) v = v * 10 + (*p - '0');
    *present = true;
    p++;
  }
  return v;
}

static void decode_csi_u(const morvek_key_watch_t *w, const unsigned char *p, const unsigned char *end) {
  bool present;
  long key = param_value(p, end, &present);
  const unsigned char *semi = static_cast<const unsigned char *>(memchr(p, ';', static_cast<size_t>(end - p)));
  long mod = 1;
  if (semi) mod = param_value(semi + 1, end, &present);  // empty counts as 0
  if (key == 9 && mod == 2) {
    shift_tab(w);
  } else if (key == 27 || key == 3) {
    raise_interrupt(w);
  } else if ((key == 67 || key == 99) && mod > 1 && ((mod - 1) & 4)) {
    raise_interrupt(w);
  }
}

int morvek_keys_feed(const morvek_key_watch_t *watch, const unsigned char *bytes, size_t len) {
  if (!bytes || len == 0) return 1;
  size_t i = 0;
  while (i < len) {
    unsigned char c = bytes[i];
    if (c == 0x03) {
      raise_interrupt(watch);
      i++;
      continue;
    }
    if (c != 0x1B) {
      i++;
      continue;
    }
    if (i + 1 >= len) {  // a lone ESC
      raise_interrupt(watch);
      break;
    }
    if (bytes[i + 1] != '[') {
      raise_interrupt(watch);
      i++;  // the next byte is decoded on its own
      continue;
    }
    if (i + 2 >= len) break;  // ESC [ cut off: ignored
    if (bytes[i + 2] == 'Z') {
      shift_tab(watch);
      i += 3;
      continue;
    }
    size_t j = i + 2;
    while (j < len && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) j++;
    if (j >= len) break;
    if (bytes[j] == 'u') decode_csi_u(watch, bytes + i + 2, bytes + j);
    i = j + 1;
  }
  return 0;
}

void morvek_keys_idle(void) {}

static ssize_t read_retry(int fd, unsigned char *buf, size_t n) {
  for (;;) {
    ssize_t r = read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void morvek_keys_pump_input(void) {
  if (!s_raw.load() || s_suspended.load()) return;
  unsigned char buf[64];
  ssize_t n = read_retry(0, buf, sizeof buf);
  if (n > 0) {
    morvek_keys_feed(&s_watch, buf, static_cast<size_t>(n));
    return;
  }
  int fd = s_watch.extra_fd;
  if (fd <= 0) return;
  // The extra descriptor may be blocking: read only what is there now.
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP))) return;
  n = read_retry(fd, buf, sizeof buf);
  if (n > 0) morvek_keys_feed(&s_watch, buf, static_cast<size_t>(n));
}

// ---- Terminal-attribute stack -----------------------------------------------------
// (slots declared with the raw-key state above: the exit hook restores them)

int morvek_term_termios_push(const struct termios *attrs) {
  if (s_tdepth >= MORVEK_TERMIOS_STACK) return -1;
  termios_slot &slot = s_tstack[s_tdepth++];
  slot.restorable = morvek_sys_term_get(0, &slot.attrs) == 0;
  if (s_tdepth == 1 && slot.restorable) {
    install_exit_hooks();
    s_tstack_armed = 1;
  }
  if (slot.restorable && attrs) morvek_sys_term_set(0, attrs);
  return 0;
}

void morvek_term_termios_pop(void) {
  if (s_tdepth == 0) return;
  termios_slot &slot = s_tstack[--s_tdepth];
  if (s_tdepth == 0) s_tstack_armed = 0;
  if (slot.restorable) morvek_sys_term_set(0, &slot.attrs);
}

int morvek_term_termios_depth(void) { return s_tdepth; }

// ---- UI pump ------------------------------------------------------------------------

static std::atomic<void (*)(void *)> s_pump_hook{nullptr};
static std::atomic<void *> s_pump_data{nullptr};

void morvek_keys_set_pump_hook(void (*fn)(void *user_data), void *user_data) {
  s_pump_data.store(user_data);
  s_pump_hook.store(fn);
}

void morvek_keys_call_pump_hook(void) {
  if (void (*fn)(void *) = s_pump_hook.load()) fn(s_pump_data.load());
}

void morvek_keys_pump(void) {
  morvek_keys_pump_input();
  morvek_term_poll_resize();
  morvek_keys_call_pump_hook();
}

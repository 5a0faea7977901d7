// Terminal core: the process-wide terminal state (size, footer, scroll region,
// resize ring), terminal-program detection, display widths and measuring.
// The SIGWINCH handler only stores integers; listeners run from the poll,
// never inside the handler.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>

#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "runtime/term/term_internal.h"
#include "runtime/core/thread.h"
#include "runtime/text/utf8.h"

// Fields shared with the signal handler and other threads go through these,
// so that readers never see torn or stale values under the thread checker.
static inline int32_t ld(const int32_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
// Relaxed order keeps each integer whole but says nothing about the order between fields. Where
// order matters, the initialised flag carries it: morvek_term_init stores it with release and
// readers load it with acquire.
static inline void st(int32_t *p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

// Static storage starts as zeros, so initialised reads 0 and the signal handler can look at this
// record before morvek_term_init has run.
static morvek_term_state_t s_state;
static std::mutex s_init_mutex;
static std::atomic<int> s_margin{1};
static std::atomic<int> s_margin_explicit{0};
static const morvek_term_ops_t *s_ops = nullptr;

// A registration is identified by both pointers together, so one listener record may be registered
// several times with different data.
struct listener_pair {
  const morvek_term_resize_listener_t *listener;
  void *user_data;
};
static listener_pair s_listeners[MORVEK_TERM_MAX_LISTENERS];
// The first s_listener_count entries are in use, without gaps and in registration order; dispatch
// relies on both.
static int s_listener_count = 0;

// Window size of descriptor 1 from inside the signal handler: one ioctl,
// 80 x 24 kept for anything unknown or zero.
static int read_size_in_handler(int *cols, int *rows) {
  *cols = 80;
  *rows = 24;
  struct winsize ws;
  memset(&ws, 0, sizeof ws);
  if (ioctl(1, TIOCGWINSZ, &ws) != 0) return -1;
  // Each axis falls back on its own: a reported size of 0 x 50 gives 80 columns and 50 rows.
  if (ws.ws_col > 0) *cols = ws.ws_col;
  if (ws.ws_row > 0) *rows = ws.ws_row;
  return 0;
}

static bool env_set(const char *name) { return getenv(name) != nullptr; }

// The first check avoids the lock once the state is ready. The window size is asked for only by
// the thread that really initialises.
void morvek_term_init(void) {
  if (__atomic_load_n(&s_state.initialised, __ATOMIC_ACQUIRE)) return;
  std::lock_guard<std::mutex> lock(s_init_mutex);
  // A thread that waited for the lock finds the work done here; going on would wipe the geometry,
  // queued resizes and callback set since then.
  if (s_state.initialised) return;
  int cols, rows;
  morvek_sys_term_size(1, &cols, &rows);
  if (!s_margin_explicit.load() && (env_set("TMUX") || env_set("STY"))) s_margin.store(2);
  // resize_unqueued survives: a resize that came before us is handled by the next poll.
  st(&s_state.cols, cols);
  st(&s_state.rows, rows);
  st(&s_state.scroll_top, 1);
  st(&s_state.scroll_bottom, rows);
  st(&s_state.footer_rows, 0);
  st(&s_state.region_a, 0);
  st(&s_state.region_b, 0);
  st(&s_state.stdout_mid_line, 0);
  st(&s_state.stderr_mid_line, 0);
  st(&s_state.resize_state, 0);
  memset(s_state.ring, 0, sizeof s_state.ring);
  st(&s_state.ring_head, 0);
  st(&s_state.ring_tail, 0);
  st(&s_state.ring_count, 0);
  s_state.resize_cb = nullptr;
  s_state.resize_user_data = nullptr;
  s_state.trailing_a = -1;
  s_state.trailing_b = -1;
  // Stored last and with release: whoever sees 1 also sees the emptied ring. A resize signal that
  // arrives earlier only raises resize_unqueued, because a ring entry would be cleared above.
  __atomic_store_n(&s_state.initialised, 1, __ATOMIC_RELEASE);
}

static inline void ensure_init(void) {
  if (!__atomic_load_n(&s_state.initialised, __ATOMIC_ACQUIRE)) morvek_term_init();
}

morvek_term_state_t *morvek_term_state(void) {
  ensure_init();
  return &s_state;
}

// Used by the output family: the mid-line flag slots of stdout and stderr.
int32_t *morvek_term_mid_line_slot(int which) {
  ensure_init();
  return which == 1 ? &s_state.stdout_mid_line : &s_state.stderr_mid_line;
}

// Keeps scroll_bottom in step with the height and never below 1: 24 rows with a footer of 3 give
// 21, and a footer of 30 gives 1. scroll_top is left alone.
static void store_rows(int rows) {
  st(&s_state.rows, rows);
  st(&s_state.scroll_bottom, std::max(rows - ld(&s_state.footer_rows), 1));
}

int morvek_term_width(void) {
  ensure_init();
  int cols, rows;
  morvek_sys_term_size(1, &cols, &rows);
  st(&s_state.cols, cols);
  // The margin comes off the result only. With 80 columns and a margin of 1 this returns 79, while
  // morvek_term_cols goes on reporting 80.
  return cols - s_margin.load();
}

int morvek_term_height(void) {
  ensure_init();
  int cols, rows;
  morvek_sys_term_size(1, &cols, &rows);
  store_rows(rows);
  return rows;
}

void morvek_term_set_right_margin(int n) {
  ensure_init();
  s_margin.store(std::clamp(n, 0, 10));
  s_margin_explicit.store(1);
}

int morvek_term_right_margin(void) {
  ensure_init();
  return s_margin.load();
}

// Works from the stored row count and does not ask the terminal again: 24 stored rows and n = 4
// put scroll_bottom at 20. A later height query or resize repeats the sum with the new row count.
void morvek_term_set_footer_rows(int n) {
  ensure_init();
  st(&s_state.footer_rows, n);
  st(&s_state.scroll_bottom, std::max(ld(&s_state.rows) - n, 1));
}

int morvek_term_get_footer_rows(void) {
  ensure_init();
  return ld(&s_state.footer_rows);
}

// Both values are stored as given. The bottom lasts only until the next height query, footer
// change or handled resize, each of which computes scroll_bottom afresh from rows and footer.
void morvek_term_set_scroll_region(int top, int bottom) {
  ensure_init();
  st(&s_state.scroll_top, top);
  st(&s_state.scroll_bottom, bottom);
}

int morvek_term_cols(void) { return ld(&morvek_term_state()->cols); }
int morvek_term_rows(void) { return ld(&morvek_term_state()->rows); }
int morvek_term_scroll_top(void) { return ld(&morvek_term_state()->scroll_top); }
int morvek_term_scroll_bottom(void) { return ld(&morvek_term_state()->scroll_bottom); }
int morvek_term_scroll_height(void) {
  ensure_init();
  // Both edges belong to the region, hence the 1: rows 1 to 24 give 24.
  return ld(&s_state.scroll_bottom) - ld(&s_state.scroll_top) + 1;
}
void morvek_term_set_resize_state(int s) { st(&morvek_term_state()->resize_state, s); }

// ---- Per-handle accessors ---------------------------------------------------

void morvek_term_set_ops(const morvek_term_ops_t *ops) { s_ops = ops; }

// The `global` argument is pasted in as an expression, so it is evaluated only when the handle,
// the table or the slot is missing. The table is kept by pointer and must stay valid while it is
// installed.
#define MORVEK_TERM_GETTER(name, slot, global)              \
  int name(void *handle) {                                  \
    if (handle && s_ops && s_ops->slot) return s_ops->slot(handle); \
    return global;                                          \
  }
// The fallback is the stored full column count: no margin is taken off and the size is not read
// again, unlike morvek_term_width.
MORVEK_TERM_GETTER(morvek_term_width_of, width, morvek_term_cols())
MORVEK_TERM_GETTER(morvek_term_height_of, height, morvek_term_rows())
MORVEK_TERM_GETTER(morvek_term_scroll_top_of, scroll_top, morvek_term_scroll_top())
MORVEK_TERM_GETTER(morvek_term_scroll_bottom_of, scroll_bottom, morvek_term_scroll_bottom())
MORVEK_TERM_GETTER(morvek_term_footer_rows_of, footer_rows, morvek_term_get_footer_rows())
MORVEK_TERM_GETTER(morvek_term_region_a_of, region_a, ld(&morvek_term_state()->region_a))
MORVEK_TERM_GETTER(morvek_term_region_b_of, region_b, ld(&morvek_term_state()->region_b))
MORVEK_TERM_GETTER(morvek_term_resize_state_of, resize_state, ld(&morvek_term_state()->resize_state))
#undef MORVEK_TERM_GETTER

int morvek_term_scroll_height_of(void *handle) {
  // Each edge is looked up separately, so a table that fills only one of the two slots gets the
  // other edge from the global state.
  return morvek_term_scroll_bottom_of(handle) - morvek_term_scroll_top_of(handle) + 1;
}

void morvek_term_set_footer_rows_of(void *handle, int n) {
  // When the handle has its own setter, the global footer and scroll region stay untouched; the
  // two setters below follow the same rule.
  if (handle && s_ops && s_ops->set_footer_rows) return s_ops->set_footer_rows(handle, n);
  morvek_term_set_footer_rows(n);
}

void morvek_term_set_scroll_region_of(void *handle, int top, int bottom) {
  if (handle && s_ops && s_ops->set_scroll_region) return s_ops->set_scroll_region(handle, top, bottom);
  morvek_term_set_scroll_region(top, bottom);
}

void morvek_term_set_region_of(void *handle, int a, int b) {
  if (handle && s_ops && s_ops->set_region) return s_ops->set_region(handle, a, b);
  ensure_init();
  st(&s_state.region_a, a);
  st(&s_state.region_b, b);
}

void morvek_term_save_state(void *handle) {
  ensure_init();
  if (handle && s_ops && s_ops->save_state) s_ops->save_state(handle, &s_state, ld(&s_state.resize_unqueued));
}

void morvek_term_load_state(void *handle) {
  ensure_init();
  if (!handle || !s_ops || !s_ops->load_state) return;
  // Seeded with the present flag, so a load_state that leaves it alone does not lose a resize that
  // is still waiting.
  int unqueued = ld(&s_state.resize_unqueued);
  s_ops->load_state(handle, &s_state, &unqueued);
  st(&s_state.resize_unqueued, unqueued);
}

// ---- Resize -----------------------------------------------------------------

void morvek_term_sigwinch_handler(int) {
  // The ioctl may change errno, and the interrupted code may be about to read it, so each way out
  // of the handler puts it back.
  int saved = errno;
  int cols, rows;
  if (read_size_in_handler(&cols, &rows) != 0) {
    cols = 80;
    rows = 24;
  }
  // The ring is not ready yet, so only the fact of a resize is kept. The poll later asks for the
  // size itself.
  if (!__atomic_load_n(&s_state.initialised, __ATOMIC_ACQUIRE)) {
    st(&s_state.resize_unqueued, 1);
    errno = saved;
    return;
  }
  int count = ld(&s_state.ring_count);
  // On a full ring the oldest event gives way and the count stays at 16. With head and tail both
  // at 3, tail moves to 4, slot 3 takes the new size and head follows to 4.
  if (count >= MORVEK_TERM_RING_SIZE)
    st(&s_state.ring_tail, (ld(&s_state.ring_tail) + 1) % MORVEK_TERM_RING_SIZE);
  else
    st(&s_state.ring_count, count + 1);
  st(&s_state.resize_state, 1);
  int head = ld(&s_state.ring_head);
  st(&s_state.ring[head].cols, cols);
  st(&s_state.ring[head].rows, rows);
  st(&s_state.ring_head, (head + 1) % MORVEK_TERM_RING_SIZE);
  // The queued event carries the size, so the poll no longer needs to ask for it separately.
  st(&s_state.resize_unqueued, 0);
  errno = saved;
}

// The callback and its data are in place before the handler is installed. Passing NULL does not
// empty the ring: events already queued still update the stored size at the next poll, with nobody
// called.
void morvek_term_set_resize_callback(morvek_term_resize_fn fn, void *user_data) {
  ensure_init();
  s_state.resize_cb = fn;
  s_state.resize_user_data = user_data;
  // No restart flag: a blocking wait returns and its pump applies the resize.
  morvek_sys_on_winch(fn ? morvek_term_sigwinch_handler : SIG_DFL);
}

int morvek_term_pop_resize(morvek_term_resize_event_t *out) {
  ensure_init();
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGWINCH);
  // The handler changes the count and, on a full ring, the tail. A signal between the loads and
  // stores below would have its update overwritten, and an event would be lost or read twice.
  morvek_thread_sigmask(SIG_BLOCK, &block, &old);
  int taken = 0;
  int count = ld(&s_state.ring_count);
  if (count > 0) {
    int tail = ld(&s_state.ring_tail);
    if (out) {
      out->cols = ld(&s_state.ring[tail].cols);
      out->rows = ld(&s_state.ring[tail].rows);
      memset(out->zero, 0, sizeof out->zero);
    }
    st(&s_state.ring_tail, (tail + 1) % MORVEK_TERM_RING_SIZE);
    st(&s_state.ring_count, count - 1);
    if (count - 1 == 0) st(&s_state.resize_state, 0);
    taken = 1;
  }
  // Puts back the earlier mask instead of just unblocking, so a caller that already had SIGWINCH
  // blocked keeps it blocked.
  morvek_thread_sigmask(SIG_SETMASK, &old, nullptr);
  return taken;
}

int morvek_term_poll_resize(void) {
  ensure_init();
  st(&s_state.resize_state, 2);
  int popped = 0;
  morvek_term_resize_event_t ev;
  // Draining before the callback merges a burst: queued widths of 100, 90 and 120 lead to one call
  // with 120.
  while (morvek_term_pop_resize(&ev)) {
    st(&s_state.cols, ev.cols);
    store_rows(ev.rows);
    popped++;
  }
  morvek_term_resize_fn cb = s_state.resize_cb;
  void *ud = s_state.resize_user_data;
  if (popped) {
    if (cb) cb(ld(&s_state.cols), ud);
    st(&s_state.resize_state, 0);
    return 1;
  }
  st(&s_state.resize_state, 0);
  // Reached only when the ring was empty. The flag holds no size, so the size is read now; without
  // a callback the flag is just cleared and the result is 0.
  if (ld(&s_state.resize_unqueued)) {
    st(&s_state.resize_unqueued, 0);
    if (cb) {
      int cols, rows;
      morvek_sys_term_size(1, &cols, &rows);
      st(&s_state.cols, cols);
      store_rows(rows);
      cb(cols, ud);
      return 1;
    }
  }
  return 0;
}

// The record is kept by pointer and must outlive its registration. Duplicates are looked for
// before the capacity test, so registering a known pair again succeeds even when the registry is
// full. No lock is taken, so registration and dispatch belong on one thread.
int morvek_term_add_resize_listener(const morvek_term_resize_listener_t *listener, void *user_data) {
  if (!listener) return -1;
  for (int i = 0; i < s_listener_count; i++)
    if (s_listeners[i].listener == listener && s_listeners[i].user_data == user_data) return 0;
  if (s_listener_count >= MORVEK_TERM_MAX_LISTENERS) return -1;
  s_listeners[s_listener_count++] = {listener, user_data};
  return 0;
}

void morvek_term_remove_resize_listener(const morvek_term_resize_listener_t *listener, void *user_data) {
  for (int i = 0; i < s_listener_count; i++) {
    if (s_listeners[i].listener == listener && s_listeners[i].user_data == user_data) {
      // Closes the gap by shifting, which keeps the registration order: removing A from A, B, C
      // leaves B, C.
      for (int j = i + 1; j < s_listener_count; j++) s_listeners[j - 1] = s_listeners[j];
      s_listener_count--;
      return;
    }
  }
}

int morvek_term_resize_listener_count(void) { return s_listener_count; }

static void resize_dispatch(int, void *) {
  // A listener may remove itself (or others) while being called: walk a copy.
  listener_pair copy[MORVEK_TERM_MAX_LISTENERS];
  int n = s_listener_count;
  std::copy(s_listeners, s_listeners + n, copy);
  // Because of the copy, a listener removed during this pass may still be called once more, so its
  // data must live until the pass ends; one added now waits for the next resize. Each call gets a
  // fresh width with the margin taken off, not the column count passed in.
  for (int i = 0; i < n; i++)
    if (copy[i].listener->fn) copy[i].listener->fn(morvek_term_width(), copy[i].user_data);
}

void morvek_term_resize_dispatch_start(void) { morvek_term_set_resize_callback(resize_dispatch, nullptr); }

// Clears the registrations too, so listeners must be added again after a later start.
void morvek_term_resize_dispatch_stop(void) {
  morvek_term_set_resize_callback(nullptr, nullptr);
  s_listener_count = 0;
}

// ---- Detection ----------------------------------------------------------------

static morvek_term_info_t s_info;
static std::atomic<int> s_info_ready{0};
static std::mutex s_info_mutex;

static bool one_of(std::string_view v, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), v) != names.end();
}

// Matches the whole name or a "foot-" prefix: "foot-extra" counts, "footer" does not. A substring
// search would accept unrelated names.
static bool is_foot(std::string_view t) { return t == "foot" || t.starts_with("foot-"); }

static bool term_has_protocol(std::string_view t) {
  return t.find("kitty") != t.npos || t.find("alacritty") != t.npos || t.find("ghostty") != t.npos ||
         is_foot(t);
}

static void detect(morvek_term_info_t *info) {
  memset(info, 0, sizeof *info);
  const char *pe = getenv("TERM_PROGRAM");
  const char *te = getenv("TERM");
  std::string_view p = pe ? pe : "";
  std::string_view t = te ? te : "";
  if (!p.empty()) {
    // At most 31 bytes are copied and no terminator is written; the memset above already supplies
    // it.
    size_t n = std::min(p.size(), sizeof info->program - 1);
    memcpy(info->program, p.data(), n);
  }
  info->in_tmux = env_set("TMUX");
  info->in_screen = te && t.starts_with("screen");
  bool dumb = t == "dumb";
  // Under tmux or a dumb terminal sync_output keeps the 0 from the memset, whatever the other
  // variables say.
  if (!dumb && !info->in_tmux) {
    bool sync = one_of(p, {"iTerm.app", "WezTerm", "WarpTerminal", "ghostty", "contour", "vscode", "alacritty"}) ||
                term_has_protocol(t) || env_set("KITTY_WINDOW_ID") || env_set("WT_SESSION") ||
                env_set("ZED_TERM");
    const char *vte = getenv("VTE_VERSION");
    // The value is compared as a number: "6800" passes, "6799" does not, and text without leading
    // digits reads as 0.
    if (!sync && vte && *vte && strtol(vte, nullptr, 10) >= 6800) sync = true;
    info->sync_output = sync;
  }
  // The first source that applies decides. TERM comes before TERM_PROGRAM, and a non-empty
  // TERM_PROGRAM that is not listed gives 0 even when KITTY_WINDOW_ID is set. Unlike sync_output,
  // tmux does not switch this off.
  int kitty;
  if (dumb)
    kitty = 0;
  else if (term_has_protocol(t))
    kitty = 1;
  else if (!p.empty())
    kitty = one_of(p, {"iTerm.app", "WezTerm", "ghostty", "kitty", "alacritty", "contour", "vscode"});
  else
    kitty = env_set("KITTY_WINDOW_ID") || env_set("WT_SESSION");
  info->kitty_keyboard = info->modify_other_keys = kitty;
  // Runs before ide_terminal and direct are worked out, because both read the program name and
  // must see the one filled in here.
  if (!info->program[0]) {
    const char *emu = getenv("TERMINAL_EMULATOR");
    if (emu && strstr(emu, "JetBrains")) strcpy(info->program, "intellij");
  }
  std::string_view prog = info->program;
  info->ide_terminal = prog == "vscode" || prog == "intellij" || env_set("CURSOR_TRACE_ID");
  info->direct = !info->in_tmux && !info->in_screen && !prog.empty();
  info->reserved = 0;
}

const morvek_term_info_t *morvek_term_info(void) {
  if (!s_info_ready.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(s_info_mutex);
    // Another thread may have finished detection while this one waited. The mutex already orders
    // the accesses, so a relaxed load is enough.
    if (!s_info_ready.load(std::memory_order_relaxed)) {
      detect(&s_info);
      s_info_ready.store(1, std::memory_order_release);
    }
  }
  return &s_info;
}

// Only the flag is cleared. Pointers handed out earlier stay valid, but the next query rewrites
// the same record in place, so values should not be read across a reset.
void morvek_term_info_reset(void) {
  std::lock_guard<std::mutex> lock(s_info_mutex);
  s_info_ready.store(0, std::memory_order_release);
}

// ---- Widths -------------------------------------------------------------------

struct cp_range {
  // Both ends belong to the range.
  uint32_t lo, hi;
};

// Looked up before the wide table. The vowels and finals at U+1160 to U+11FF join the leading
// consonant at U+1100 to U+115F, which takes 2, so U+1100 followed by U+1161 measures 2 columns in
// all.
static const cp_range s_zero_width[] = {
    {0x0300, 0x036F}, {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x20D0, 0x20FF}, {0xFE20, 0xFE2F}, {0x200B, 0x200D}, {0xFEFF, 0xFEFF},
};
static const cp_range s_wide[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x4DBF}, {0x4E00, 0xA4CF},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1FAFF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};
static const cp_range s_ambiguous[] = {
    {0x00A1, 0x00FE}, {0x2010, 0x2027}, {0x2030, 0x205E}, {0x2160, 0x2188},
    {0x2190, 0x23FF}, {0x2460, 0x24FF}, {0x25A0, 0x26FF},
};

template <size_t N>
static bool in_ranges(const cp_range (&table)[N], uint32_t cp) {
  for (const cp_range &r : table)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

// 0 means not read yet. Threads that race on first use work out the same value, and later changes
// to the environment have no effect.
static std::atomic<int> s_ambiguous_width{0};

int morvek_term_ambiguous_width(void) {
  int w = s_ambiguous_width.load(std::memory_order_relaxed);
  if (w) return w;
  const char *v = getenv("MORVEK_AMBIGUOUS_WIDTH");
  // Only the first character counts: "2" and "20" both give 2, while an unset, empty or different
  // value gives 1.
  w = v && v[0] == '2' ? 2 : 1;
  s_ambiguous_width.store(w, std::memory_order_relaxed);
  return w;
}

int morvek_term_codepoint_width(uint32_t cp) {
  // Short way for the commonest characters, without searching the tables. Control codes count as 1
  // here; morvek_term_char_width is the one that gives them 0.
  if (cp < 0x300) {
    if (cp >= 0xA1 && cp <= 0xFE) return morvek_term_ambiguous_width();
    return 1;
  }
  if (in_ranges(s_zero_width, cp)) return 0;
  if (in_ranges(s_wide, cp)) return 2;
  if (in_ranges(s_ambiguous, cp)) return morvek_term_ambiguous_width();
  return 1;
}

int morvek_term_char_width(uint32_t cp) {
  if (cp < 32 || (cp >= 127 && cp <= 159)) return 0;
  return morvek_term_codepoint_width(cp);
}

// One UTF-8 character: its length (1..4) and code point. An invalid byte is
// one character whose value is the byte itself; *valid tells which.
static size_t decode(const unsigned char *s, size_t avail, uint32_t *cp, bool *valid) {
  int n = morvek_utf8_decode(reinterpret_cast<const char *>(s), avail, cp);
  // A failed decode still consumes one byte, so the callers' loops always move forward.
  if (n <= 0) n = 1, *cp = s[0];
  // A valid code point from U+0080 up takes two bytes or more.
  *valid = !(n == 1 && *cp >= 0x80);
  return static_cast<size_t>(n);
}

size_t morvek_term_truncate_cols(char *out, size_t out_size, const char *text, int max_cols) {
  if (!out || out_size == 0) return 0;
  out[0] = '\0';
  if (!text || max_cols <= 0 || !text[0]) return 0;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  size_t len = strlen(text), i = 0, o = 0;
  int cols = 0;
  bool cut = false;
  while (i < len) {
    uint32_t cp;
    bool valid;
    size_t n = decode(s + i, len - i, &cp, &valid);
    // A tab or line feed becomes a single space, which keeps the result on one line and its width
    // predictable.
    bool blank = valid && (cp < 32 || cp == 127);
    int w;
    // Combining marks count as one column here, unlike in morvek_term_measure, so text that
    // carries them may be cut earlier than its visible width requires.
    if (blank || !valid || (cp >= 128 && cp <= 159))
      w = 1;
    else
      w = std::max(1, morvek_term_codepoint_width(cp));
    cols += w;
    size_t out_n = blank ? 1 : n;
    // The character that would reach max_cols is not written, which leaves room for the ellipsis:
    // with max_cols 4, "abc" stays whole and "abcd" becomes "abc…". The 4 spare bytes are the 3 of
    // the ellipsis and the NUL.
    if (cols >= max_cols || o + out_n + 4 > out_size) {
      cut = true;
      break;
    }
    if (blank)
      out[o] = ' ';
    else
      memcpy(out + o, s + i, n);
    o += out_n;
    i += n;
  }
  static const char ellipsis[] = "\xE2\x80\xA6";
  // Fails only for buffers under 4 bytes, which then hold an empty string. With exactly 4, the
  // ellipsis and NUL fill the buffer.
  if (cut && o + 4 <= out_size) {
    memcpy(out + o, ellipsis, 3);
    o += 3;
  }
  if (o >= out_size) o = out_size - 1;
  out[o] = '\0';
  return o;
}

void morvek_term_measure(const char *text, size_t len, int width, int start_col, int *rows_out,
                         int *col_out) {
  if (width <= 0) width = 80;
  int col = std::max(start_col, 0);
  int rows = 0;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  size_t i = 0;
  if (!text) len = 0;
  while (i < len) {
    unsigned char c = s[i];
    if (c == '\n') {
      rows++, col = 0, i++;
    } else if (c == '\r') {
      col = 0, i++;
    } else if (c == 0x1B) {
      // A sequence cut off by the end of the text stops the measuring; the rows and column reached
      // so far are still reported.
      if (i + 1 >= len) break;
      unsigned char k = s[i + 1];
      if (k == '[') {
        // Skips parameters up to the final byte in 0x40 to 0x7E: for ESC [ 3 1 m the search stops
        // at m and all five bytes add no columns.
        size_t j = i + 2;
        while (j < len && !(s[j] >= 0x40 && s[j] <= 0x7E)) j++;
        if (j >= len) break;
        i = j + 1;
      } else if (k == ']') {
        // This form ends at BEL or at ESC followed by a backslash, so the text inside, such as a
        // title or link target, is not counted.
        size_t j = i + 2;
        bool done = false;
        while (j < len) {
          if (s[j] == 0x07) {
            i = j + 1, done = true;
            break;
          }
          if (s[j] == 0x1B && j + 1 < len && s[j + 1] == '\\') {
            i = j + 2, done = true;
            break;
          }
          j++;
        }
        if (!done) break;
      } else {
        i += 2;
      }
    } else if (c == '\t') {
      // To the next multiple of 8; reaching the right edge first wraps and
      // ends the tab at column 1.
      int stop = (col / 8 + 1) * 8;
      // At width 80, column 3 moves to 8. At width 10, column 9 aims for 16, meets the edge at 10
      // and ends on the next row at column 1. At width 16 the same tab stops at 16 without
      // wrapping.
      while (col < stop) {
        col++;
        if (col >= width && col < stop) {
          rows++, col = 1;
          break;
        }
      }
      i++;
    } else if (c < 32) {
      i++;
    } else {
      int w;
      size_t n = 1;
      if (c < 0x80) {
        w = c == 127 ? 0 : 1;
      } else {
        uint32_t cp;
        bool valid;
        n = decode(s + i, len - i, &cp, &valid);
        // A byte that is not valid UTF-8 takes one column; a combining mark takes none and so
        // cannot cause a wrap.
        w = !valid ? 1 : morvek_term_char_width(cp);
      }
      col += w;
      // Wrapping waits for the character that no longer fits: at width 4, "abcd" gives 0 rows and
      // column 4, "abcde" 1 row and column 1. A wide character is never split: at width 5 after
      // four columns it moves down whole and leaves column 2.
      if (col > width) rows++, col = w;
      i += n;
    }
  }
  // The count is of moves to a new row, not of lines, so text that fits on one line reports 0.
  if (rows_out) *rows_out = rows;
  if (col_out) *col_out = col;
}

// Signal handlers and the crash report.
// Handlers touch only plain integers and the thread's interrupt flag; the
// crash path uses only direct writes to descriptor 2, never stdio or malloc.
#include "runtime/core/signals.h"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>
#include <unwind.h>
#include <unistd.h>

#include <atomic>

#include "runtime/core/arena.h"
#include "runtime/core/startup_data.h"
#include "runtime/core/thread.h"

// Turns asynchronous signals into values that ordinary code can poll, and fatal ones into a report
// followed by death from the same signal. morvek_sig_install goes first, on the main thread,
// because it records the thread that morvek_sig_interrupt_main later signals. After that, SIGINT
// and SIGTERM set the receiving thread's flag and the shared level, while a crash runs the
// optional restore step, prints, resets the signal's action and raises it again. Nothing here sets
// the level or the terminate request back to 0.
MORVEK_STARTUP_BSS volatile int morvek_sig_interrupt_level = 0;
MORVEK_STARTUP_BSS volatile int morvek_sig_escalate = 0;
MORVEK_STARTUP_BSS volatile int morvek_sig_terminate_requested = 0;

MORVEK_STARTUP_BSS static morvek_thread_t s_main_thread;
// Set to 1 only after s_main_thread is written, so a thread that reads 1 here also sees a complete
// thread id.
MORVEK_STARTUP_BSS static std::atomic<int> s_main_known{0};
static std::atomic<void *> s_session{nullptr};
static std::atomic<morvek_sig_restore_fn> s_crash_restore{nullptr};

static const int s_fatal_signals[] = {SIGSEGV, SIGABRT, SIGILL, SIGBUS, SIGFPE};

void morvek_sig_on_int(int) {
  // The handler can land between a failed call and the code that reads its errno, so the value is
  // put back on the way out.
  int saved = errno;
  morvek_intr_set(1);
  // Must follow morvek_intr_set: on the main thread the installed flag is this same integer, and
  // setting the flag last would turn a 2 back into 1.
  morvek_sig_interrupt_level = morvek_sig_escalate ? 2 : 1;
  errno = saved;
}

void morvek_sig_on_term(int) {
  int saved = errno;
  morvek_sig_terminate_requested = 1;
  morvek_intr_set(1);
  morvek_sig_interrupt_level = 1;
  errno = saved;
}

static void write_all(const char *p, size_t n) {
  while (n > 0) {
    // A write may take only part of the text, so the loop moves on by what was accepted. EINTR is
    // retried; after another error the rest of the text is dropped, since there is nowhere left to
    // report it.
    ssize_t w = write(2, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

static void write_str(const char *s) { write_all(s, strlen(s)); }

static void write_line_start(void) {
  write_str("[");
  write_str("morvek");
}

namespace {

struct frame_walk {
  void **frames;
  int max;
  int count;  // -1 while on the walker's own frame
};

_Unwind_Reason_Code take_frame(struct _Unwind_Context *ctx, void *arg) {
  auto *w = static_cast<frame_walk *>(arg);
  // The first call sees morvek_sig_backtrace's own frame with count -1 and stores nothing; the
  // next fills slot 0. With max 1 the walk ends on that second call, so frames is never overrun.
  if (w->count >= 0) w->frames[w->count] = reinterpret_cast<void *>(_Unwind_GetIP(ctx));
  return ++w->count == w->max ? _URC_END_OF_STACK : _URC_NO_REASON;
}

}  // namespace

int morvek_sig_backtrace(void **frames, int max) {
  if (max <= 0) return 0;
  frame_walk w{frames, max, -1};
  _Unwind_Backtrace(take_frame, &w);
  // The count is still -1 if the unwinder delivered no frame at all, which is reported as 0.
  return w.count > 0 ? w.count : 0;
}

void morvek_sig_on_fatal(int sig, void *info, void *ucontext) {
  (void)info;
  morvek_sig_restore_fn restore = s_crash_restore.load();
  // Runs before the first write so that the report is printed with the restore step already done.
  if (restore) restore();

  if (ucontext) {
    auto *uc = static_cast<ucontext_t *>(ucontext);
    unsigned long long pc = static_cast<unsigned long long>(uc->uc_mcontext.gregs[REG_RIP]);
    char hex[17];
    int n = 0;
    // Digits come out lowest first and are reversed below: 0x4a gives 'a', '4', then "4a". The do
    // form prints one digit even for pc 0, and 16 digits plus the newline exactly fill out[17].
    do {
      hex[n++] = "0123456789abcdef"[pc & 0xf];
      pc >>= 4;
    } while (pc && n < 16);
    char out[17];
    for (int i = 0; i < n; i++) out[i] = hex[n - 1 - i];
    out[n] = '\n';
    write_line_start();
    write_str("] faulting pc: 0x");
    write_all(out, static_cast<size_t>(n) + 1);
  }
  write_line_start();
  write_str("] fatal signal\n");

  void *frames[32];
  int count = morvek_sig_backtrace(frames, 32);
  if (count > 0) {
    write_line_start();
    write_str("] backtrace:\n");
    backtrace_symbols_fd(frames, count, 2);
  }

  // Die by the signal itself. It is blocked while this handler runs, so
  // unblock it after restoring the default action.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  // With the default action back and the signal unblocked, this ends the process, and the parent
  // sees the real signal. The exit below is the fallback, with the shell's convention for the
  // status: signal 11 gives 139.
  raise(sig);
  _exit(128 + sig);
}

static void on_fatal_action(int sig, siginfo_t *info, void *ucontext) {
  morvek_sig_on_fatal(sig, info, ucontext);
}

int morvek_sig_install(void) {
  s_main_thread = morvek_thread_self();
  s_main_known.store(1);
  morvek_intr_install(&morvek_sig_interrupt_level);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  // Ignored, a write to a closed pipe fails with EPIPE instead of killing the process. An error
  // here or below returns at once and leaves the handlers already set in place.
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) return -errno;

  sa.sa_flags = 0;  // no SA_RESTART: blocking calls return EINTR
  sa.sa_handler = morvek_sig_on_int;
  if (sigaction(SIGINT, &sa, nullptr) != 0) return -errno;
  sa.sa_handler = morvek_sig_on_term;
  if (sigaction(SIGTERM, &sa, nullptr) != 0) return -errno;

  struct sigaction fa;
  memset(&fa, 0, sizeof fa);
  sigemptyset(&fa.sa_mask);
  fa.sa_flags = SA_SIGINFO;
  fa.sa_sigaction = on_fatal_action;
  for (int sig : s_fatal_signals)
    if (sigaction(sig, &fa, nullptr) != 0) return -errno;
  return 0;
}

void morvek_sig_interrupt_main(void) {
  morvek_intr_set(1);
  // The signal makes morvek_sig_on_int run on the main thread, which sets that thread's own flag;
  // the line above reaches only the caller's. Before installation there is no id to signal, so
  // only the caller's flag is set.
  if (s_main_known.load()) morvek_thread_kill(s_main_thread, SIGINT);
}

void morvek_sig_set_session(void *session) { s_session.store(session); }

morvek_sig_restore_fn morvek_sig_set_crash_restore(morvek_sig_restore_fn fn) {
  // Swaps in one atomic step, so a caller can keep the old step and put it back later without
  // losing one set in between.
  return s_crash_restore.exchange(fn);
}

// Thread wrappers and the ticker: result codes, run-once, and the ticker's
// promises (pause waits for a running callback, free joins cleanly, overrun
// ticks are caught up, a bad period changes nothing).
#include <errno.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "runtime/core/thread.h"
#include "support/testkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `cond` for up to 10 s; true when it became true.
bool eventually(const std::function<bool()> &cond) {
  // The steady clock keeps a change of the wall clock from shortening or stretching the limit.
  auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // One last look after the deadline: a thread held off the processor during its sleep may wake
  // past the end with the condition already true.
  return cond();
}

void *return_arg(void *arg) { return arg; }

// Locks the mutex on another thread and keeps it until released.
struct Holder {
  morvek_mutex_t *m;
  std::atomic<int> locked{0};
  std::atomic<int> release{0};
  std::thread th;
  // Returns only once the other thread has the mutex, so a trylock made after construction cannot
  // run too early. The thread uses this object's flags through `this`, so a Holder must stay where
  // it was built.
  explicit Holder(morvek_mutex_t *mu) : m(mu) {
    th = std::thread([this] {
      morvek_mutex_lock(m);
      locked = 1;
      while (!release) std::this_thread::sleep_for(1ms);
      morvek_mutex_unlock(m);
    });
    while (!locked) std::this_thread::sleep_for(1ms);
  }
  // Lets the thread unlock, then joins it. The mutex must outlive this, which is why the cases
  // declare it before the Holder: locals are destroyed in reverse order, after the returned
  // trylock code has been worked out.
  ~Holder() {
    release = 1;
    th.join();
  }
};

// One row of the table. Mutex, condition and thread calls are expected to return a negated Linux
// error number (-16 is EBUSY, -22 EINVAL, -110 ETIMEDOUT), while ticker and alarm failures are -1
// with the reason in errno.
struct CodeCase {
  const char *name;
  std::function<int()> run;
  int want;
  int want_errno;  // checked when non-zero
};

void noop_init() {}
void noop_tick(void *) {}

TEST(ThreadCodes, EachRowGivesItsCode) {
  static const CodeCase cases[] = {
      {"trylock free mutex",
       [] {
         morvek_mutex_ptr m(morvek_mutex_new(0));
         int rc = morvek_mutex_trylock(m.get());
         morvek_mutex_unlock(m.get());
         return rc;
       },
       0, 0},
      {"trylock held by another thread",
       [] {
         morvek_mutex_ptr m(morvek_mutex_new(0));
         Holder h(m.get());
         return morvek_mutex_trylock(m.get());
       },
       -16, 0},
      {"trylock recursive held by another thread",
       [] {
         morvek_mutex_ptr m(morvek_mutex_new(1));
         Holder h(m.get());
         return morvek_mutex_trylock(m.get());
       },
       -16, 0},
      {"trylock plain held by caller",
       [] {
         morvek_mutex_ptr m(morvek_mutex_new(0));
         morvek_mutex_lock(m.get());
         // A plain mutex refuses even the thread that holds it. The failed trylock adds no hold,
         // so a single unlock is enough.
         int rc = morvek_mutex_trylock(m.get());
         morvek_mutex_unlock(m.get());
         return rc;
       },
       -16, 0},
      {"trylock recursive held by caller",
       [] {
         morvek_mutex_ptr m(morvek_mutex_new(1));
         morvek_mutex_lock(m.get());
         int rc = morvek_mutex_trylock(m.get());
         // A recursive mutex counts its holds: a trylock that succeeds needs an unlock of its own
         // before the one for the first lock.
         if (rc == 0) morvek_mutex_unlock(m.get());
         morvek_mutex_unlock(m.get());
         return rc;
       },
       0, 0},
      {"timed wait, monotonic deadline in the past",
       [] {
         morvek_mutex_ptr m(morvek_mutex_new(0));
         morvek_cond_ptr c(morvek_cond_new(1));
         struct timespec past;
         // The condition is passed because the deadline must be on the clock it waits by. The
         // negative offset puts it in the past, so the wait has to time out without any signal.
         morvek_cond_deadline(c.get(), -1000, &past);
         morvek_mutex_lock(m.get());
         int rc = morvek_cond_timedwait(c.get(), m.get(), &past);
         morvek_mutex_unlock(m.get());
         return rc;
       },
       -110, 0},
      {"timed wait, wall-clock deadline of 1970",
       [] {
         morvek_mutex_ptr m(morvek_mutex_new(0));
         morvek_cond_ptr c(morvek_cond_new(0));
         struct timespec past = {1, 0};
         morvek_mutex_lock(m.get());
         int rc = morvek_cond_timedwait(c.get(), m.get(), &past);
         morvek_mutex_unlock(m.get());
         return rc;
       },
       -110, 0},
      {"timed wait without deadline",
       [] {
         morvek_mutex_ptr m(morvek_mutex_new(0));
         morvek_cond_ptr c(morvek_cond_new(1));
         return morvek_cond_timedwait(c.get(), m.get(), nullptr);
       },
       -22, 0},
      {"create with NULL fn",
       [] {
         morvek_thread_t id{};
         return morvek_thread_create(&id, 0, nullptr, nullptr);
       },
       -22, 0},
      {"create with NULL slot", [] { return morvek_thread_create(nullptr, 0, return_arg, nullptr); },
       -22, 0},
      {"create and join hands back the result",
       [] {
         morvek_thread_t id;
         // The new thread gets the address of this local, which stays valid because the join comes
         // before the return. The row expects that same address back; -1 and -2 tell a failed
         // create from a bad join or result.
         int v = 7;
         if (morvek_thread_create(&id, 0, return_arg, &v) != 0) return -1;
         void *res = nullptr;
         int rc = morvek_thread_join(id, &res);
         return rc == 0 && res == &v ? 0 : -2;
       },
       0, 0},
      {"create detached",
       [] {
         morvek_thread_t id;
         // Nobody may join a detached thread, so it is given nothing of this frame to use:
         // return_arg only hands back the null argument.
         return morvek_thread_create(&id, 1, return_arg, nullptr);
       },
       0, 0},
      {"once with NULL control", [] { return morvek_thread_once(nullptr, noop_init); }, -22, 0},
      {"once with NULL initialiser",
       [] {
         morvek_once_t once = MORVEK_ONCE_INIT;
         return morvek_thread_once(&once, nullptr);
       },
       -22, 0},
      {"kill self with signal 0", [] { return morvek_thread_kill(morvek_thread_self(), 0); }, 0, 0},
      {"kill with a bad signal", [] { return morvek_thread_kill(morvek_thread_self(), 9999); }, -22, 0},
      {"equal self", [] { return morvek_thread_equal(morvek_thread_self(), morvek_thread_self()); },
       1, 0},
      {"sigmask with a bad how",
       [] {
         sigset_t s;
         sigemptyset(&s);
         return morvek_thread_sigmask(12345, &s, nullptr);
       },
       -22, 0},
      {"ticker start NULL", [] { return morvek_ticker_start(nullptr, 100, noop_tick, nullptr); }, -1,
       EINVAL},
      {"ticker start period 0",
       [] {
         morvek_ticker_ptr t(morvek_ticker_new());
         return morvek_ticker_start(t.get(), 0, noop_tick, nullptr);
       },
       -1, EINVAL},
      {"ticker start negative period",
       [] {
         morvek_ticker_ptr t(morvek_ticker_new());
         return morvek_ticker_start(t.get(), -5, noop_tick, nullptr);
       },
       -1, EINVAL},
      {"ticker pause NULL", [] { return morvek_ticker_pause(nullptr); }, -1, EINVAL},
      {"ticker wait_idle NULL", [] { return morvek_ticker_wait_idle(nullptr); }, -1, EINVAL},
      {"ticker fired NULL", [] { return morvek_ticker_fired(nullptr); }, 0, 0},
      {"ticker take_fired NULL", [] { return morvek_ticker_take_fired(nullptr); }, 0, 0},
      {"alarm new NULL slot", [] { return morvek_sys_alarm_new(SIGUSR1, nullptr); }, -1, EINVAL},
      {"alarm arm NULL", [] { return morvek_sys_alarm_arm(nullptr, 10); }, -1, EINVAL},
      {"alarm arm period 0",
       [] {
         morvek_sys_alarm_t *a = nullptr;
         if (morvek_sys_alarm_new(SIGUSR1, &a) != 0) return -99;
         int rc = morvek_sys_alarm_arm(a, 0);
         // Freeing the alarm may change errno, so the value left by the refused arm is kept and
         // put back for the loop to read.
         int e = errno;
         morvek_sys_alarm_free(a);
         errno = e;
         return rc;
       },
       -1, EINVAL},
      {"alarm disarm NULL", [] { return morvek_sys_alarm_disarm(nullptr); }, -1, EINVAL},
  };
  for (const auto &c : cases) {
    // Cleared for each row so that an error left by an earlier one cannot pass for this row's. It
    // is copied right after the call, before the EXPECT macros can disturb it.
    errno = 0;
    int rc = c.run();
    int e = errno;
    EXPECT_EQ(rc, c.want) << c.name;
    if (c.want_errno) {
      EXPECT_EQ(e, c.want_errno) << c.name;
    }
  }
  // NULL frees are ignored.
  morvek_mutex_free(nullptr);
  morvek_cond_free(nullptr);
  morvek_ticker_free(nullptr);
  morvek_sys_alarm_free(nullptr);
}

std::atomic<int> g_once_runs{0};
// The sleep keeps the initialiser running while the other threads arrive. The count goes up only
// after it, so a caller let through too early would read 0 and be noticed.
void slow_once_init() {
  std::this_thread::sleep_for(20ms);
  g_once_runs++;
}

// The id is read without the C library: it must be the one the C library
// gives, on the main thread and on others, or signals go to the wrong thread.
TEST(ThreadSelf, IsTheLibraryIdOnEveryThread) {
  EXPECT_TRUE(pthread_equal(morvek_thread_self(), pthread_self()));
  std::atomic<int> same{-1};
  // The comparison must run on the other thread, as both ids are the caller's own. The result
  // starts at -1, which differs from both answers, and is checked after the join.
  std::thread other([&] { same = pthread_equal(morvek_thread_self(), pthread_self()) ? 1 : 0; });
  other.join();
  EXPECT_EQ(same.load(), 1);
  EXPECT_FALSE(pthread_equal(morvek_thread_self(), 0));
}

TEST(ThreadOnce, RunsOnceAndEveryCallerSeesItDone) {
  static morvek_once_t once = MORVEK_ONCE_INIT;
  std::vector<std::thread> ths;
  std::atomic<int> bad{0};
  for (int i = 0; i < 8; i++)
    ths.emplace_back([&] {
      if (morvek_thread_once(&once, slow_once_init) != 0) bad++;
      // Checked straight after the call returns, not just at the end: a thread that did not run
      // the initialiser must still have waited for it.
      if (g_once_runs.load() != 1) bad++;
    });
  for (auto &t : ths) t.join();
  EXPECT_EQ(g_once_runs.load(), 1);
  EXPECT_EQ(bad.load(), 0);
}

TEST(ThreadCond, SignalWakesTimedWaitBeforeDeadline) {
  // Runs once with the monotonic clock and once with the wall clock, since the deadline and the
  // wait must agree on which one is used.
  for (int monotonic : {1, 0}) {
    morvek_mutex_ptr m(morvek_mutex_new(0));
    morvek_cond_ptr c(morvek_cond_new(monotonic));
    ASSERT_TRUE(m && c);
    // A plain int is enough because both threads touch it under the mutex until the join. The
    // waiter tests it before waiting, so a broadcast sent earlier is not missed, and a spurious
    // wakeup just goes round again. The deadline is absolute, so repeated waits do not extend it.
    int ready = 0;
    std::thread th([&] {
      morvek_mutex_lock(m.get());
      ready = 1;
      morvek_cond_broadcast(c.get());
      morvek_mutex_unlock(m.get());
    });
    struct timespec dl;
    ASSERT_EQ(morvek_cond_deadline(c.get(), 10000, &dl), 0);
    morvek_mutex_lock(m.get());
    int rc = 0;
    while (!ready && rc == 0) rc = morvek_cond_timedwait(c.get(), m.get(), &dl);
    morvek_mutex_unlock(m.get());
    th.join();
    EXPECT_EQ(rc, 0) << "monotonic=" << monotonic;
    EXPECT_EQ(ready, 1);
  }
}

// Callback state shared with the timer thread.
struct Probe {
  std::atomic<int> running{0};
  std::atomic<int> calls{0};
  std::atomic<int> finished{0};
  // Not atomic, so it may be changed only while no callback can run: before the first start, or
  // after a pause has returned.
  std::chrono::milliseconds hold{0};
};

// The order matters to the tests: running is set before the call is counted and cleared after it
// is counted as finished. So once the callback has ended, running is 0 and calls equals finished;
// a callback cut short or still going breaks one of the two.
void probe_tick(void *arg) {
  auto *p = static_cast<Probe *>(arg);
  p->running = 1;
  p->calls++;
  std::this_thread::sleep_for(p->hold);
  p->finished++;
  p->running = 0;
}

TEST(Ticker, PauseWaitsForRunningCallbackAndNoneFollows) {
  morvek_ticker_ptr t(morvek_ticker_new());
  ASSERT_TRUE(t);
  Probe p;
  p.hold = 60ms;
  ASSERT_EQ(morvek_ticker_start(t.get(), 5, probe_tick, &p), 0);
  // Waiting for running makes the pause land inside the 60 ms callback rather than between two
  // ticks.
  ASSERT_TRUE(eventually([&] { return p.running.load() == 1; }));
  ASSERT_EQ(morvek_ticker_pause(t.get()), 0);
  EXPECT_EQ(p.running.load(), 0) << "pause returned while the callback ran";
  EXPECT_EQ(p.finished.load(), p.calls.load());
  int after = p.calls.load();
  // Thirty periods of 5 ms, ample time for a stray tick to show up.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(p.calls.load(), after) << "a callback ran after pause";

  // It starts again after a pause.
  p.hold = 0ms;
  ASSERT_EQ(morvek_ticker_start(t.get(), 5, probe_tick, &p), 0);
  EXPECT_TRUE(eventually([&] { return p.calls.load() >= after + 3; }));
  EXPECT_EQ(morvek_ticker_take_fired(t.get()), 1);
}

TEST(Ticker, FreeDuringRunningCallbackWaitsAndJoins) {
  Probe p;
  p.hold = 80ms;
  morvek_ticker_t *t = morvek_ticker_new();
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(morvek_ticker_start(t, 5, probe_tick, &p), 0);
  ASSERT_TRUE(eventually([&] { return p.running.load() == 1; }));
  // The probe lives on this stack, so the free must not return while the timer thread can still
  // use it. Afterwards only the probe is read, as the ticker is gone.
  morvek_ticker_free(t);
  EXPECT_EQ(p.running.load(), 0);
  EXPECT_EQ(p.finished.load(), p.calls.load());
  int after = p.calls.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p.calls.load(), after);
}

TEST(Ticker, FreeRightAfterNewOrStartIsClean) {
  for (int i = 0; i < 20; i++) {
    // A ticker that was never started must be freed as readily as a running one.
    morvek_ticker_free(morvek_ticker_new());
    Probe p;
    morvek_ticker_t *t = morvek_ticker_new();
    ASSERT_NE(t, nullptr);
    morvek_ticker_start(t, 1, probe_tick, &p);
    // Even rounds free the ticker straight after the start, when its thread may not have ticked
    // yet; odd rounds leave a 1 ms ticker 2 ms, so that a tick may have come first.
    if (i % 2) std::this_thread::sleep_for(2ms);
    morvek_ticker_free(t);
    EXPECT_EQ(p.running.load(), 0);
  }
}

// The time points are not atomic: the callback writes them before it raises calls, and the test
// reads them only after seeing the count. With calls at 4, entries 0 to 3 are filled.
struct Overrun {
  std::atomic<int> calls{0};
  Clock::time_point first_end;
  Clock::time_point starts[8];
};

void overrun_tick(void *arg) {
  auto *o = static_cast<Overrun *>(arg);
  int n = o->calls.load();
  // Later ticks can still come before the pause, so anything past the eighth is counted but not
  // stored.
  if (n < 8) o->starts[n] = Clock::now();
  if (n == 0) {
    std::this_thread::sleep_for(1000ms);  // overruns about five periods
    o->first_end = Clock::now();
  }
  o->calls++;
}

TEST(Ticker, OverrunTicksAreCaughtUp) {
  Overrun o;
  morvek_ticker_ptr t(morvek_ticker_new());
  ASSERT_TRUE(t);
  // If the first tick comes one period after the start, at 200 ms, it ends near 1200 ms. The
  // deadlines at 400, 600 and 800 ms have then passed, so ticks 1 to 3 are due at once. The 150 ms
  // limit is below one period, so an ordinary wait cannot meet it.
  ASSERT_EQ(morvek_ticker_start(t.get(), 200, overrun_tick, &o), 0);
  ASSERT_TRUE(eventually([&] { return o.calls.load() >= 4; }));
  morvek_ticker_pause(t.get());
  // Without catch-up the next tick would come a whole period (200 ms) after
  // the slow one; the missed deadlines make three follow at once.
  for (int i = 1; i <= 3; i++)
    EXPECT_LT(o.starts[i] - o.first_end, 150ms) << "tick " << i << " was not caught up";
}

struct Counter {
  std::atomic<int> calls{0};
};
void count_tick(void *arg) { static_cast<Counter *>(arg)->calls++; }

TEST(Ticker, PeriodZeroIsRefusedAndChangesNothing) {
  // Running ticker: keeps its callback.
  {
    morvek_ticker_ptr t(morvek_ticker_new());
    Counter a, b;
    ASSERT_EQ(morvek_ticker_start(t.get(), 5, count_tick, &a), 0);
    errno = 0;
    EXPECT_EQ(morvek_ticker_start(t.get(), 0, count_tick, &b), -1);
    EXPECT_EQ(errno, EINVAL);
    // Taken after the refused start, so the three further calls prove that the old callback
    // survived it.
    int base = a.calls.load();
    EXPECT_TRUE(eventually([&] { return a.calls.load() >= base + 3; }));
    morvek_ticker_pause(t.get());
    EXPECT_EQ(b.calls.load(), 0);
    EXPECT_EQ(t->period_ms, 5);
  }
  // Paused ticker: stays paused.
  {
    morvek_ticker_ptr t(morvek_ticker_new());
    Counter b;
    EXPECT_EQ(morvek_ticker_start(t.get(), 0, count_tick, &b), -1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(b.calls.load(), 0);
    EXPECT_EQ(morvek_ticker_fired(t.get()), 0);
    // The ticker's thread is still alive, so its state is read under the ticker's own mutex.
    morvek_mutex_lock(t->mutex);
    EXPECT_EQ(t->state, MORVEK_TICKER_PAUSED);
    morvek_mutex_unlock(t->mutex);
  }
}

TEST(Ticker, StartWhileRunningSwitchesCallbackAndMarksFired) {
  morvek_ticker_ptr t(morvek_ticker_new());
  Counter a, b;
  ASSERT_EQ(morvek_ticker_start(t.get(), 5, count_tick, &a), 0);
  ASSERT_TRUE(eventually([&] { return a.calls.load() >= 2; }));
  // Started again without a pause: the new callback and argument must take over from the old ones.
  ASSERT_EQ(morvek_ticker_start(t.get(), 5, count_tick, &b), 0);
  ASSERT_TRUE(eventually([&] { return b.calls.load() >= 2; }));
  morvek_ticker_pause(t.get());
  int a_after = a.calls.load();
  // Asking whether it fired leaves the mark in place, while taking it clears it, hence 1, 1 and
  // then 0. The ticker is paused first so that no new tick can set the mark again in between.
  EXPECT_EQ(morvek_ticker_fired(t.get()), 1);
  EXPECT_EQ(morvek_ticker_take_fired(t.get()), 1);
  EXPECT_EQ(morvek_ticker_fired(t.get()), 0);
  EXPECT_EQ(morvek_ticker_wait_idle(t.get()), 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(a.calls.load(), a_after);
}

// Raised inside a signal handler, where little more than a lock-free atomic may be touched.
std::atomic<int> g_alarm_hits{0};
void on_alarm(int) { g_alarm_hits++; }

TEST(SysAlarm, SendsTheSignalEveryPeriodUntilDisarmed) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  // Lets blocking calls that can be restarted carry on when the signal interrupts them, instead of
  // failing with EINTR.
  sa.sa_flags = SA_RESTART;
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  morvek_sys_alarm_t *a = nullptr;
  ASSERT_EQ(morvek_sys_alarm_new(SIGUSR2, &a), 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->signo, SIGUSR2);
  ASSERT_EQ(morvek_sys_alarm_arm(a, 10), 0);
  EXPECT_TRUE(eventually([] { return g_alarm_hits.load() >= 3; }));
  EXPECT_EQ(morvek_sys_alarm_disarm(a), 0);
  std::this_thread::sleep_for(20ms);  // a signal already sent may still land
  int hits = g_alarm_hits.load();
  // Six periods of 10 ms: an alarm still armed would add hits here.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(g_alarm_hits.load(), hits);
  morvek_sys_alarm_free(a);
  // The old disposition comes back only once the alarm is freed, because the default action of
  // SIGUSR2 would end the test process.
  sigaction(SIGUSR2, &old, nullptr);
}

}  // namespace

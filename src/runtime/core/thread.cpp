// POSIX thread wrappers and the ticker thread.
// Results are 0 or a negated errno (the ticker: -1 with errno); nothing here
// prints, and a ticker callback never runs with the ticker's mutex held.
#include "runtime/core/thread.h"

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <new>

// ---- Mutexes and condition variables ---------------------------------------

morvek_mutex_t *morvek_mutex_new(int recursive) {
  auto *m = new (std::nothrow) morvek_mutex_t;
  if (!m) {
    errno = ENOMEM;
    return nullptr;
  }
  int rc = pthread_mutexattr_init(&m->attr);
  if (rc != 0) {
    delete m;
    // The pthread calls return their error code instead of setting errno, so it is copied there
    // for the caller, after the delete, which might change errno.
    errno = rc;
    return nullptr;
  }
  // Only the exact value 1 asks for a recursive mutex; 2, for example, gives a default one. A
  // failure here skips the next step and shares its cleanup.
  if (recursive == 1) rc = pthread_mutexattr_settype(&m->attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc == 0) rc = pthread_mutex_init(&m->mutex, &m->attr);
  if (rc != 0) {
    pthread_mutexattr_destroy(&m->attr);
    delete m;
    errno = rc;
    return nullptr;
  }
  return m;
}

void morvek_mutex_free(morvek_mutex_t *m) {
  if (!m) return;
  pthread_mutex_destroy(&m->mutex);
  pthread_mutexattr_destroy(&m->attr);
  delete m;
}

int morvek_mutex_lock(morvek_mutex_t *m) {
  if (!m) return -EINVAL;
  // Negating the pthread result gives the program's convention: 0 stays 0, and EBUSY (16) from a
  // trylock becomes -16.
  return -pthread_mutex_lock(&m->mutex);
}

int morvek_mutex_unlock(morvek_mutex_t *m) {
  if (!m) return -EINVAL;
  return -pthread_mutex_unlock(&m->mutex);
}

int morvek_mutex_trylock(morvek_mutex_t *m) {
  if (!m) return -EINVAL;
  return -pthread_mutex_trylock(&m->mutex);
}

morvek_cond_t *morvek_cond_new(int monotonic) {
  auto *c = new (std::nothrow) morvek_cond_t;
  if (!c) {
    errno = ENOMEM;
    return nullptr;
  }
  // Kept with the variable because morvek_cond_deadline must read the same clock that the wait
  // below is set to use; a deadline from the other clock would be meaningless.
  c->monotonic = monotonic == 1 ? 1 : 0;
  int rc = pthread_condattr_init(&c->attr);
  if (rc != 0) {
    delete c;
    errno = rc;
    return nullptr;
  }
  if (c->monotonic) rc = pthread_condattr_setclock(&c->attr, CLOCK_MONOTONIC);
  if (rc == 0) rc = pthread_cond_init(&c->cond, &c->attr);
  if (rc != 0) {
    pthread_condattr_destroy(&c->attr);
    delete c;
    errno = rc;
    return nullptr;
  }
  return c;
}

void morvek_cond_free(morvek_cond_t *c) {
  if (!c) return;
  pthread_cond_destroy(&c->cond);
  pthread_condattr_destroy(&c->attr);
  delete c;
}

int morvek_cond_wait(morvek_cond_t *c, morvek_mutex_t *m) {
  if (!c || !m) return -EINVAL;
  // The mutex is released while waiting and held again on return. Wake-ups can be spurious, so
  // callers recheck their condition in a loop.
  return -pthread_cond_wait(&c->cond, &m->mutex);
}

int morvek_cond_timedwait(morvek_cond_t *c, morvek_mutex_t *m, const struct timespec *deadline) {
  if (!c || !m || !deadline) return -EINVAL;
  return -pthread_cond_timedwait(&c->cond, &m->mutex, deadline);
}

int morvek_cond_signal(morvek_cond_t *c) {
  if (!c) return -EINVAL;
  return -pthread_cond_signal(&c->cond);
}

int morvek_cond_broadcast(morvek_cond_t *c) {
  if (!c) return -EINVAL;
  return -pthread_cond_broadcast(&c->cond);
}

static void timespec_add_ms(struct timespec *ts, int64_t ms) {
  // With 1500 ms added to 10 s 700000000 ns, the sums are 11 s and 1200000000 ns, which carry to
  // 12 s 200000000 ns. A negative ms leaves a negative remainder, so the second loop borrows:
  // -1500 ms on 10 s 200000000 ns gives 8 s 700000000 ns.
  ts->tv_sec += ms / 1000;
  ts->tv_nsec += (ms % 1000) * 1000000L;
  while (ts->tv_nsec >= 1000000000L) {
    ts->tv_nsec -= 1000000000L;
    ts->tv_sec++;
  }
  while (ts->tv_nsec < 0) {
    ts->tv_nsec += 1000000000L;
    ts->tv_sec--;
  }
}

int morvek_cond_deadline(const morvek_cond_t *c, int64_t ms, struct timespec *deadline) {
  if (!c || !deadline) return -EINVAL;
  if (clock_gettime(c->monotonic ? CLOCK_MONOTONIC : CLOCK_REALTIME, deadline) != 0) return -errno;
  timespec_add_ms(deadline, ms);
  return 0;
}

// ---- Threads ----------------------------------------------------------------

int morvek_thread_create(morvek_thread_t *id, int detached, morvek_thread_fn fn, void *arg) {
  if (!id || !fn) return -EINVAL;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return -rc;
  if (detached == 1) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A local id, copied out only on success, keeps the caller's *id untouched when creation fails.
  pthread_t tid;
  if (rc == 0) rc = pthread_create(&tid, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return -rc;
  *id = tid;
  return 0;
}

int morvek_thread_join(morvek_thread_t id, void **result) { return -pthread_join(id, result); }
int morvek_thread_detach(morvek_thread_t id) { return -pthread_detach(id); }
// On x86-64 Linux the C library's thread id is the thread's own control
// block, which the thread pointer names: read here without a library call
// (every run records its main thread at start-up). Tests hold the two equal.
morvek_thread_t morvek_thread_self(void) {
#if defined(__x86_64__) && defined(__GLIBC__)
  return reinterpret_cast<morvek_thread_t>(__builtin_thread_pointer());
#else
  return pthread_self();
#endif
}

int morvek_thread_usable_cpus(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int n = 0;
  // The call fails when the kernel's mask does not fit cpu_set_t; n then stays 0 and the online
  // count is used. If sysconf fails too, its -1 ends up as 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
  if (n <= 0) n = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return n > 0 ? n : 1;
}
int morvek_thread_equal(morvek_thread_t a, morvek_thread_t b) { return pthread_equal(a, b) ? 1 : 0; }
int morvek_thread_kill(morvek_thread_t id, int sig) { return -pthread_kill(id, sig); }

int morvek_thread_sigmask(int how, const sigset_t *set, sigset_t *old) {
  return -pthread_sigmask(how, set, old);
}

int morvek_thread_once(morvek_once_t *once, void (*init)(void)) {
  if (!once || !init) return -EINVAL;
  return -pthread_once(once, init);
}

// ---- Ticker -----------------------------------------------------------------

static void *ticker_main(void *arg) {
  auto *t = static_cast<morvek_ticker_t *>(arg);
  struct timespec deadline = {0, 0};
  // The mutex is held for the whole loop except inside the condition waits and around the
  // callback, so each state check and the change that follows it are one step to other threads.
  morvek_mutex_lock(t->mutex);
  for (;;) {
    while (t->state == MORVEK_TICKER_PAUSED) morvek_cond_wait(t->cond, t->mutex);
    // Tested after the paused loop because morvek_ticker_free can also end that loop, by moving a
    // paused ticker to STOPPING.
    if (t->state == MORVEK_TICKER_STOPPING) break;
    // True on the first pass after a new ticker starts, so the zero deadline above is never waited
    // on.
    if (t->rearm) {
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      timespec_add_ms(&deadline, t->period_ms);
      t->rearm = 0;
    }
    int rc = morvek_cond_timedwait(t->cond, t->mutex, &deadline);
    // Both tests are needed: a pause can take the mutex just as the deadline passes, and the wait
    // then reports a timeout although no tick may run.
    if (rc == MORVEK_THREAD_ETIMEDOUT && t->state == MORVEK_TICKER_RUNNING) {
      // Whole periods from the last deadline: overrun ticks follow at once.
      timespec_add_ms(&deadline, t->period_ms);
      t->fired = 1;
      // Set under the same lock as the RUNNING test, so a pauser either prevents this tick or sees
      // busy and waits for it. With a period of 100 and a deadline of 1000, a callback lasting
      // until 1250 is followed at once by the ticks for 1100 and 1200, then a wait until 1300.
      t->busy = 1;
      // Copied while locked, because morvek_ticker_start may replace both fields while the
      // callback runs unlocked.
      morvek_ticker_fn cb = t->callback;
      void *ud = t->user_data;
      morvek_mutex_unlock(t->mutex);
      if (cb) cb(ud);
      morvek_mutex_lock(t->mutex);
      t->busy = 0;
      // Wakes callers of morvek_ticker_pause and morvek_ticker_wait_idle that are waiting for busy
      // to clear. The continue then skips the re-arm below, which would drop the missed ticks.
      morvek_cond_broadcast(t->cond);
      continue;
    }
    if (t->state == MORVEK_TICKER_STOPPING) break;
    // Woken by a start or a pause (or spuriously): count from now.
    t->rearm = 1;
  }
  morvek_mutex_unlock(t->mutex);
  return nullptr;
}

morvek_ticker_t *morvek_ticker_new(void) {
  auto *t = new (std::nothrow) morvek_ticker_t{};
  if (!t) return nullptr;
  t->mutex = morvek_mutex_new(0);
  t->cond = morvek_cond_new(1);
  t->state = MORVEK_TICKER_PAUSED;
  t->rearm = 1;
  // The thread comes last because it locks the mutex and reads state as soon as it runs. Both free
  // functions accept NULL, so one cleanup covers a failure at whichever step.
  if (!t->mutex || !t->cond || morvek_thread_create(&t->thread, 0, ticker_main, t) != 0) {
    morvek_cond_free(t->cond);
    morvek_mutex_free(t->mutex);
    delete t;
    return nullptr;
  }
  return t;
}

int morvek_ticker_start(morvek_ticker_t *t, int64_t period_ms, morvek_ticker_fn cb, void *user_data) {
  if (!t || period_ms <= 0) {
    errno = EINVAL;
    return -1;
  }
  morvek_mutex_lock(t->mutex);
  // On a running ticker the pending deadline stands and the new period is added when it passes:
  // going from 1000 to 50 with a deadline at 5000 gives ticks at 5000 and 5050.
  t->period_ms = period_ms;
  t->callback = cb;
  t->user_data = user_data;
  if (t->state == MORVEK_TICKER_PAUSED) {
    t->state = MORVEK_TICKER_RUNNING;
    t->rearm = 1;
    // Broadcast: a pauser may share the condition variable with the thread.
    morvek_cond_broadcast(t->cond);
  }
  morvek_mutex_unlock(t->mutex);
  return 0;
}

int morvek_ticker_pause(morvek_ticker_t *t) {
  if (!t) {
    errno = EINVAL;
    return -1;
  }
  morvek_mutex_lock(t->mutex);
  t->state = MORVEK_TICKER_PAUSED;
  // Gets the timer thread out of its timed wait; it finds the ticker paused, marks a re-arm and
  // settles in the untimed wait.
  morvek_cond_broadcast(t->cond);
  while (t->busy) morvek_cond_wait(t->cond, t->mutex);
  morvek_mutex_unlock(t->mutex);
  return 0;
}

int morvek_ticker_wait_idle(morvek_ticker_t *t) {
  if (!t) {
    errno = EINVAL;
    return -1;
  }
  // Leaves the state alone, so on a running ticker a new tick may begin right after this returns;
  // pause first if none may.
  morvek_mutex_lock(t->mutex);
  while (t->busy) morvek_cond_wait(t->cond, t->mutex);
  morvek_mutex_unlock(t->mutex);
  return 0;
}

void morvek_ticker_free(morvek_ticker_t *t) {
  if (!t) return;
  morvek_mutex_lock(t->mutex);
  t->state = MORVEK_TICKER_STOPPING;
  morvek_cond_broadcast(t->cond);
  // Must be released before the join, since the thread needs the mutex to see STOPPING and leave.
  // Only after the join may the mutex, the condition variable and the ticker be freed.
  morvek_mutex_unlock(t->mutex);
  morvek_thread_join(t->thread, nullptr);
  morvek_cond_free(t->cond);
  morvek_mutex_free(t->mutex);
  delete t;
}

int morvek_ticker_fired(morvek_ticker_t *t) {
  if (!t) return 0;
  morvek_mutex_lock(t->mutex);
  int v = t->fired;
  morvek_mutex_unlock(t->mutex);
  return v;
}

int morvek_ticker_take_fired(morvek_ticker_t *t) {
  if (!t) return 0;
  morvek_mutex_lock(t->mutex);
  // Read and cleared under one lock, so a tick landing between the two steps cannot be lost.
  // Several ticks since the last call still count as a single 1.
  int v = t->fired;
  t->fired = 0;
  morvek_mutex_unlock(t->mutex);
  return v;
}

// ---- Signal alarm -------------------------------------------------------------

static void alarm_tick(void *arg) {
  auto *a = static_cast<morvek_sys_alarm_t *>(arg);
  // Directed at the process, not the ticker's thread, so the kernel may deliver it on whichever
  // thread does not block the signal.
  kill(getpid(), a->signo);
}

int morvek_sys_alarm_new(int signo, morvek_sys_alarm_t **out) {
  if (!out) {
    errno = EINVAL;
    return -1;
  }
  auto *a = new (std::nothrow) morvek_sys_alarm_t{};
  if (!a) {
    errno = ENOMEM;
    return -1;
  }
  a->signo = signo;
  a->ticker = morvek_ticker_new();
  if (!a->ticker) {
    delete a;
    return -1;
  }
  *out = a;
  return 0;
}

int morvek_sys_alarm_arm(morvek_sys_alarm_t *a, int64_t period_ms) {
  if (!a) {
    errno = EINVAL;
    return -1;
  }
  // The ticker's thread keeps the pointer to the alarm as callback data, so the alarm has to
  // outlive its ticks. Arming an armed alarm only changes the period.
  return morvek_ticker_start(a->ticker, period_ms, alarm_tick, a);
}

int morvek_sys_alarm_disarm(morvek_sys_alarm_t *a) {
  if (!a) {
    errno = EINVAL;
    return -1;
  }
  return morvek_ticker_pause(a->ticker);
}

void morvek_sys_alarm_free(morvek_sys_alarm_t *a) {
  if (!a) return;
  // Goes first: it joins the thread, whose callback reads signo from the alarm deleted next.
  morvek_ticker_free(a->ticker);
  delete a;
}

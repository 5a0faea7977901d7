// Threads, mutexes, condition variables, run-once and the ticker (a periodic
// timer thread), as thin wrappers over POSIX threads with the program's result
// convention. Nothing else in the program calls the thread library directly.
// These wrappers never print and add no locking of their own.
#pragma once
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>

#include <memory>

// Codes (negated errno values) the wrappers return.
enum {
  MORVEK_THREAD_EBUSY = -16,      // trylock: the mutex is held
  MORVEK_THREAD_EINVAL = -22,     // a missing or invalid argument
  MORVEK_THREAD_ETIMEDOUT = -110  // timed wait: the deadline passed
};

// ---- Mutexes and condition variables ---------------------------------------

struct morvek_mutex_t {
  pthread_mutex_t mutex;
  pthread_mutexattr_t attr;
};

struct morvek_cond_t {
  pthread_cond_t cond;
  pthread_condattr_t attr;
  int monotonic;  // 1 when deadlines are on CLOCK_MONOTONIC, 0 for the wall clock
};

// New mutex: recursive when `recursive` is 1, a default mutex otherwise.
// NULL with errno set (ENOMEM, or the initialisation error).
morvek_mutex_t *morvek_mutex_new(int recursive);
// Destroys and frees; NULL is ignored. The mutex must not be held.
void morvek_mutex_free(morvek_mutex_t *m);
// 0 or a negated errno.
int morvek_mutex_lock(morvek_mutex_t *m);
int morvek_mutex_unlock(morvek_mutex_t *m);
// 0 when acquired; -16 when the mutex is held by another thread, or by the
// caller for a non-recursive mutex; else a negated errno.
int morvek_mutex_trylock(morvek_mutex_t *m);

// New condition variable timed on CLOCK_MONOTONIC when `monotonic` is 1, on
// the wall clock otherwise. NULL with errno set.
morvek_cond_t *morvek_cond_new(int monotonic);
// Destroys and frees; NULL is ignored. Nobody may be waiting on it.
void morvek_cond_free(morvek_cond_t *c);
// Waits with `m` locked by the caller. 0 or a negated errno.
int morvek_cond_wait(morvek_cond_t *c, morvek_mutex_t *m);
// As morvek_cond_wait until the absolute `deadline` on the variable's clock:
// 0, -110 when the deadline passed (at once for a deadline in the past), or a
// negated errno (-22 for a NULL deadline).
int morvek_cond_timedwait(morvek_cond_t *c, morvek_mutex_t *m, const struct timespec *deadline);
// 0 or a negated errno.
int morvek_cond_signal(morvek_cond_t *c);
int morvek_cond_broadcast(morvek_cond_t *c);
// Fills `deadline` with now + `ms` milliseconds on the variable's clock, for
// morvek_cond_timedwait. 0, or -22 for a missing argument.
int morvek_cond_deadline(const morvek_cond_t *c, int64_t ms, struct timespec *deadline);

struct morvek_mutex_deleter {
  void operator()(morvek_mutex_t *m) const { morvek_mutex_free(m); }
};
struct morvek_cond_deleter {
  void operator()(morvek_cond_t *c) const { morvek_cond_free(c); }
};
using morvek_mutex_ptr = std::unique_ptr<morvek_mutex_t, morvek_mutex_deleter>;
using morvek_cond_ptr = std::unique_ptr<morvek_cond_t, morvek_cond_deleter>;

// ---- Threads ----------------------------------------------------------------

// A thread is identified by the system thread id.
typedef pthread_t morvek_thread_t;
typedef void *(*morvek_thread_fn)(void *arg);

// Starts `fn(arg)` on a new thread, detached when `detached` is 1, joinable
// otherwise. 0 with the id in *id; -22 when `id` or `fn` is NULL (nothing is
// created); else the negated creation error, *id untouched.
int morvek_thread_create(morvek_thread_t *id, int detached, morvek_thread_fn fn, void *arg);
// Waits for a joinable thread; its result goes to *result when not NULL.
// 0 or a negated errno.
int morvek_thread_join(morvek_thread_t id, void **result);
int morvek_thread_detach(morvek_thread_t id);
morvek_thread_t morvek_thread_self(void);
// Processors this process may run on (its affinity mask, else those online); at least 1.
int morvek_thread_usable_cpus(void);
// 1 when both ids name the same thread, else 0.
int morvek_thread_equal(morvek_thread_t a, morvek_thread_t b);
// Sends `sig` to one thread of this process. 0 or a negated errno.
int morvek_thread_kill(morvek_thread_t id, int sig);
// pthread_sigmask for the calling thread. 0 or a negated errno.
int morvek_thread_sigmask(int how, const sigset_t *set, sigset_t *old);

// Run-once: `init` runs exactly once in the process however many threads call
// with the same control word; every caller returns after it has finished.
// 0, -22 when either argument is NULL, or a negated errno.
typedef pthread_once_t morvek_once_t;
#define MORVEK_ONCE_INIT PTHREAD_ONCE_INIT
int morvek_thread_once(morvek_once_t *once, void (*init)(void));

// ---- Ticker -----------------------------------------------------------------
//
// A reusable periodic timer thread. While running, it calls the callback every
// `period` ms on its own thread, without the ticker's mutex held. Deadlines
// advance by whole periods from the previous deadline, so after a callback
// that overran the period the missed ticks follow at once until the schedule
// has caught up.
//
// RULE: a callback must never call morvek_ticker_pause, morvek_ticker_wait_idle
// or morvek_ticker_free on its own ticker: each waits for the running callback
// to finish, i.e. for itself, and would hang forever. A callback may read
// morvek_ticker_fired. Data shared with the callback is the caller's to guard;
// detach it from the callback, then pause (or wait_idle) before freeing it.
//
// Unlike the other wrappers, the ticker calls return -1 with errno set.

enum { MORVEK_TICKER_PAUSED = 0, MORVEK_TICKER_RUNNING = 1, MORVEK_TICKER_STOPPING = 2 };

typedef void (*morvek_ticker_fn)(void *user_data);

struct morvek_ticker_t {
  morvek_mutex_t *mutex;      // not recursive; guards every field below
  morvek_cond_t *cond;        // monotonic; wakes the timer thread and pausers
  morvek_thread_t thread;     // the timer thread (joinable)
  int32_t state;              // MORVEK_TICKER_PAUSED / _RUNNING / _STOPPING
  int32_t fired;              // set to 1 each time the callback is about to run
  int32_t rearm;              // 1: count the next deadline from now
  int32_t busy;               // 1 while the callback runs
  int64_t period_ms;
  morvek_ticker_fn callback;
  void *user_data;
};

// New paused ticker with its thread already started. NULL when memory, the
// mutex, the condition variable or the thread cannot be had.
morvek_ticker_t *morvek_ticker_new(void);
// Sets period, callback and data and runs the ticker. 0; -1 with errno EINVAL
// for a NULL ticker or a period <= 0 (the ticker is then left as it was).
// A ticker already running keeps its current interval until its next re-arm
// and calls the new callback from the next tick on.
int morvek_ticker_start(morvek_ticker_t *t, int64_t period_ms, morvek_ticker_fn cb, void *user_data);
// Pauses and returns once no callback is running; none runs again until the
// next start. 0 (-1 with EINVAL for NULL).
int morvek_ticker_pause(morvek_ticker_t *t);
// Returns once no callback is running. 0 (-1 with EINVAL for NULL).
int morvek_ticker_wait_idle(morvek_ticker_t *t);
// Stops and joins the thread (waiting for a running callback), frees all.
// NULL is ignored.
void morvek_ticker_free(morvek_ticker_t *t);
// The fired mark (0 for NULL).
int morvek_ticker_fired(morvek_ticker_t *t);
// The fired mark, which is reset to 0 (0 for NULL).
int morvek_ticker_take_fired(morvek_ticker_t *t);

struct morvek_ticker_deleter {
  void operator()(morvek_ticker_t *t) const { morvek_ticker_free(t); }
};
using morvek_ticker_ptr = std::unique_ptr<morvek_ticker_t, morvek_ticker_deleter>;

// ---- Signal alarm -------------------------------------------------------------
// Sends a signal to this process every period, from a ticker.

struct morvek_sys_alarm_t {
  morvek_ticker_t *ticker;
  int32_t signo;
};

// Creates the alarm with a paused ticker into *out. 0; -1 with EINVAL for a
// NULL slot; -1 when memory or the ticker cannot be had.
int morvek_sys_alarm_new(int signo, morvek_sys_alarm_t **out);
// Sends the signal to this process every `period_ms`. 0; -1 with EINVAL for a
// NULL alarm or a period <= 0.
int morvek_sys_alarm_arm(morvek_sys_alarm_t *a, int64_t period_ms);
// Stops the signals (waits for a send in progress). 0; -1 with EINVAL for NULL.
int morvek_sys_alarm_disarm(morvek_sys_alarm_t *a);
// Frees the alarm; NULL is ignored.
void morvek_sys_alarm_free(morvek_sys_alarm_t *a);

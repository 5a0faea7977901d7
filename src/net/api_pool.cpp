// API request worker pool (see api_pool.h).
// Must never block a worker past the job's time-out or a cancel (the cancel
// flag is polled between the HTTP client's 100 ms wait slices), never free a
// job a worker still runs, and never let a worker touch the terminal.
#include "net/api_pool.h"
#include "net/pool.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "net/api.h"
#include "net/api_internal.h"
#include "runtime/core/arena.h"
#include "runtime/core/thread.h"

namespace {

struct chunk_t {
  chunk_t *next;
  size_t len;
  uint8_t bytes[1];
};

}  // namespace

struct morvek_api_job_t {
  int64_t id;
  int32_t cancel;              // guarded by mutex
  volatile int *interrupt;     // the submitter's flag; read only by the waiter
  char host[256];
  uint16_t port;
  uint8_t tls, insecure;
  uint32_t timeout_ms;
  const char *path, *content_type;
  const void *body;
  size_t body_len;
  const char *extra;
  uint8_t post;
  int32_t status, result, retry_after;
  char error[MORVEK_API_ERRBUF];
  chunk_t *head, *tail;
  size_t queued;  // bytes in the chunk list; guarded by mutex
  uint8_t done;  // guarded by mutex
  morvek_mutex_t *mutex;
  morvek_cond_t *cond;
};

struct morvek_api_pool_t {
  int32_t minimum, maximum;
  int64_t idle_ms;
  morvek_mutex_t *mutex;
  morvek_cond_t *work;
  morvek_cond_t *exit;
  int32_t shutdown, live, idle;
  morvek_api_job_t *ring[MORVEK_API_POOL_QUEUE];
  int32_t head, tail, count;
  morvek_mutex_t *table_mutex;
  morvek_api_job_t *table[MORVEK_API_POOL_JOBS];
  int32_t table_count;
  int64_t next_id;
};

namespace {

enum : size_t { kQueueMax = 4u << 20 };  // bytes of chunks a job may hold for its waiter

bool carries_credential(const char *extra) {
  for (const char *line = extra; line && *line;) {
    if (strncasecmp(line, "Authorization:", 14) == 0) return true;
    const char *eol = strstr(line, "\r\n");
    if (!eol) break;
    line = eol + 2;
  }
  return false;
}

// The job the calling worker runs, for the poll hook and the sink.
thread_local morvek_api_job_t *t_job = nullptr;

morvek_api_job_t *job_new() {
  auto *j = (morvek_api_job_t *)calloc(1, sizeof(morvek_api_job_t));
  if (!j) return nullptr;
  j->mutex = morvek_mutex_new(0);
  j->cond = morvek_cond_new(1);
  if (!j->mutex || !j->cond) {
    morvek_mutex_free(j->mutex);
    morvek_cond_free(j->cond);
    free(j);
    return nullptr;
  }
  return j;
}

void free_chunks(chunk_t *c) {
  while (c) {
    chunk_t *n = c->next;
    free(c);
    c = n;
  }
}

void job_free(morvek_api_job_t *j) {
  if (!j) return;
  free_chunks(j->head);
  morvek_cond_free(j->cond);
  morvek_mutex_free(j->mutex);
  free(j);
}

bool job_cancelled(morvek_api_job_t *j) {
  morvek_mutex_lock(j->mutex);
  bool c = j->cancel != 0;
  morvek_mutex_unlock(j->mutex);
  return c;
}

void job_set_cancel(morvek_api_job_t *j) {
  morvek_mutex_lock(j->mutex);
  j->cancel = 1;
  morvek_cond_broadcast(j->cond);
  morvek_mutex_unlock(j->mutex);
}

// Run between the HTTP client's wait slices on a worker: a cancel raises
// the worker's own interrupt flag, which the client checks next.
void worker_poll(void) {
  if (t_job && job_cancelled(t_job)) morvek_intr_set(1);
}

int job_sink(const void *data, size_t len, void *user) {
  auto *j = (morvek_api_job_t *)user;
  if (job_cancelled(j)) return MORVEK_HTTP_ERR_CANCELLED;
  auto *c = (chunk_t *)malloc(sizeof(chunk_t) + len);
  if (!c) return -1;
  c->next = nullptr;
  c->len = len;
  memcpy(c->bytes, data, len);
  morvek_mutex_lock(j->mutex);
  // A server faster than the waiter must not pile the reply up in memory:
  // past the limit the worker waits until the waiter has taken the chunks.
  while (!j->cancel && j->queued >= kQueueMax) {
    struct timespec dl;
    morvek_cond_deadline(j->cond, 25, &dl);
    morvek_cond_timedwait(j->cond, j->mutex, &dl);
  }
  if (j->cancel) {
    morvek_mutex_unlock(j->mutex);
    free(c);
    return MORVEK_HTTP_ERR_CANCELLED;
  }
  if (j->tail)
    j->tail->next = c;
  else
    j->head = c;
  j->tail = c;
  j->queued += len;
  morvek_cond_broadcast(j->cond);
  morvek_mutex_unlock(j->mutex);
  return 0;
}

void run_job(morvek_api_job_t *j) {
  // The worker's own flag: only this thread writes it (from worker_poll), so
  // the HTTP client's unlocked reads of it are never racy.
  volatile int stop = 0;
  morvek_intr_install(&stop);
  t_job = j;
  int rc;
  if (job_cancelled(j)) {
    rc = MORVEK_HTTP_ERR_CANCELLED;
  } else {
    morvek_http_conn_t *c = nullptr;
    rc = morvek_http_connect(j->host, j->port, j->tls, j->insecure, (int)j->timeout_ms, worker_poll, &c, nullptr);
    // A credential over plain TCP goes only to the loopback or private peer
    // actually reached; the check is here because this is where the connect is.
    if (rc == 0 && !j->tls && carries_credential(j->extra) && !morvek_api_clear_key_conn_ok(c)) {
      morvek_http_close(c);
      rc = MORVEK_API_POOL_ERR_CLEAR_KEY;
    } else if (rc == 0) {
      morvek_http_set_cancel_flag(c, &stop);
      // The socket keeps its receive time-out (the job's time-out): a provider
      // that goes silent before the head or mid-stream ends with -1116 instead
      // of holding the worker forever.
      if (j->post) {
        int status = 0, ra = 0;
        rc = morvek_http_post_stream_job(c, j->path, j->content_type, j->body, j->body_len, j->extra, &status,
                                         j->error, sizeof j->error, &ra, job_sink, j);
        j->status = status;
        j->retry_after = ra;
      } else {
        int status = 0;
        rc = morvek_http_get_stream(c, j->path, j->extra, &status, nullptr, job_sink, j);
        j->status = status;
      }
      morvek_http_close(c);
    }
  }
  if (rc != 0 && rc != MORVEK_HTTP_ERR_STATUS && rc != MORVEK_API_POOL_ERR_CLEAR_KEY && job_cancelled(j))
    rc = MORVEK_HTTP_ERR_CANCELLED;
  j->result = rc;
  t_job = nullptr;
  morvek_intr_install(nullptr);
}

void *worker_main(void *arg) {
  auto *p = (morvek_api_pool_t *)arg;
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGUSR1, SIGWINCH, SIGINT, SIGTERM, SIGALRM, SIGTSTP, SIGCONT}) sigaddset(&set, s);
  morvek_thread_sigmask(SIG_BLOCK, &set, nullptr);
  morvek_mutex_lock(p->mutex);
  p->idle++;
  while (true) {
    if (p->shutdown) break;
    if (p->count == 0) {
      struct timespec dl;
      morvek_cond_deadline(p->work, p->idle_ms, &dl);
      int w = morvek_cond_timedwait(p->work, p->mutex, &dl);
      if (w == MORVEK_THREAD_ETIMEDOUT && p->count == 0 && !p->shutdown && p->live > p->minimum) break;
      continue;
    }
    morvek_api_job_t *j = p->ring[p->head];
    p->head = (p->head + 1) % MORVEK_API_POOL_QUEUE;
    p->count--;
    p->idle--;
    morvek_mutex_unlock(p->mutex);
    run_job(j);
    morvek_mutex_lock(j->mutex);
    j->done = 1;
    morvek_cond_broadcast(j->cond);
    morvek_mutex_unlock(j->mutex);
    morvek_mutex_lock(p->mutex);
    p->idle++;
  }
  p->live--;
  p->idle--;
  if (p->live == 0) morvek_cond_broadcast(p->exit);
  morvek_mutex_unlock(p->mutex);
  return nullptr;
}

// With the pool mutex held.
bool start_worker(morvek_api_pool_t *p) {
  morvek_thread_t id;
  if (morvek_thread_create(&id, 1, worker_main, p) != 0) return false;
  p->live++;
  return true;
}

void table_remove(morvek_api_pool_t *p, morvek_api_job_t *j) {
  for (int i = 0; i < MORVEK_API_POOL_JOBS; i++)
    if (p->table[i] == j) {
      p->table[i] = nullptr;
      p->table_count--;
      return;
    }
}

int64_t submit(morvek_api_pool_t *p, morvek_api_job_t *j) {
  morvek_mutex_lock(p->table_mutex);
  if (p->table_count >= MORVEK_API_POOL_JOBS) {
    morvek_mutex_unlock(p->table_mutex);
    job_free(j);
    return 0;
  }
  j->id = p->next_id++;
  if (p->next_id <= 0) p->next_id = 1;
  for (int i = 0; i < MORVEK_API_POOL_JOBS; i++)
    if (!p->table[i]) {
      p->table[i] = j;
      p->table_count++;
      break;
    }
  int64_t id = j->id;
  morvek_mutex_unlock(p->table_mutex);

  morvek_mutex_lock(p->mutex);
  if (p->shutdown || p->count >= MORVEK_API_POOL_QUEUE) {
    morvek_mutex_unlock(p->mutex);
    morvek_mutex_lock(p->table_mutex);
    table_remove(p, j);
    morvek_mutex_unlock(p->table_mutex);
    job_free(j);
    return 0;
  }
  p->ring[p->tail] = j;
  p->tail = (p->tail + 1) % MORVEK_API_POOL_QUEUE;
  p->count++;
  // Idle counts workers already signalled for earlier jobs: start one more
  // whenever queued jobs outnumber them, so a burst never waits behind slow
  // streams while the pool is below its maximum.
  if (p->count > p->idle && p->live < p->maximum) start_worker(p);
  morvek_cond_signal(p->work);
  morvek_mutex_unlock(p->mutex);
  return id;
}

morvek_api_job_t *find(morvek_api_pool_t *p, int64_t id) {
  morvek_api_job_t *j = nullptr;
  morvek_mutex_lock(p->table_mutex);
  for (int i = 0; i < MORVEK_API_POOL_JOBS && !j; i++)
    if (p->table[i] && p->table[i]->id == id) j = p->table[i];
  morvek_mutex_unlock(p->table_mutex);
  return j;
}

int64_t make_job(morvek_api_pool_t *p, const char *host, uint16_t port, int tls, int insecure, int timeout_ms,
                 const char *path, const char *ctype, const void *body, size_t len, const char *extra,
                 volatile int *interrupt, bool post) {
  if (!p || !host || !path) return 0;
  morvek_api_job_t *j = job_new();
  if (!j) return 0;
  snprintf(j->host, sizeof j->host, "%s", host);
  j->port = port;
  j->tls = tls ? 1 : 0;
  j->insecure = insecure ? 1 : 0;
  j->timeout_ms = timeout_ms < 1 ? 600000u : (uint32_t)timeout_ms;
  j->path = path;
  j->content_type = ctype;
  j->body = body;
  j->body_len = len;
  j->extra = extra;
  j->post = post ? 1 : 0;
  j->interrupt = interrupt;
  // A job submitted under a raised flag is cancelled before it sends anything.
  if (interrupt && *interrupt) j->cancel = 1;
  return submit(p, j);
}

}  // namespace

morvek_api_pool_t *morvek_api_pool_new(int minimum, int maximum, int64_t idle_ms) {
  if (minimum < 1) minimum = 1;
  if (maximum < minimum) maximum = minimum;
  if (idle_ms <= 0) idle_ms = 60000;
  auto *p = (morvek_api_pool_t *)calloc(1, sizeof(morvek_api_pool_t));
  if (!p) return nullptr;
  p->minimum = minimum;
  p->maximum = maximum;
  p->idle_ms = idle_ms;
  p->next_id = 1;
  p->mutex = morvek_mutex_new(0);
  p->table_mutex = morvek_mutex_new(0);
  p->work = morvek_cond_new(1);
  p->exit = morvek_cond_new(1);
  if (!p->mutex || !p->table_mutex || !p->work || !p->exit) {
    morvek_mutex_free(p->mutex);
    morvek_mutex_free(p->table_mutex);
    morvek_cond_free(p->work);
    morvek_cond_free(p->exit);
    free(p);
    return nullptr;
  }
  morvek_mutex_lock(p->mutex);
  for (int i = 0; i < minimum; i++) {
    if (!start_worker(p)) {
      p->shutdown = 1;
      morvek_cond_broadcast(p->work);
      break;
    }
  }
  morvek_mutex_unlock(p->mutex);
  return p;
}

void morvek_api_pool_free(morvek_api_pool_t *p) {
  if (!p) return;
  morvek_mutex_lock(p->mutex);
  p->shutdown = 1;
  while (p->count > 0) {
    morvek_api_job_t *j = p->ring[p->head];
    p->head = (p->head + 1) % MORVEK_API_POOL_QUEUE;
    p->count--;
    morvek_mutex_lock(j->mutex);
    j->cancel = 1;
    j->result = MORVEK_HTTP_ERR_CANCELLED;
    j->done = 1;
    morvek_cond_broadcast(j->cond);
    morvek_mutex_unlock(j->mutex);
  }
  morvek_mutex_lock(p->table_mutex);
  for (int i = 0; i < MORVEK_API_POOL_JOBS; i++)
    if (p->table[i]) job_set_cancel(p->table[i]);
  morvek_mutex_unlock(p->table_mutex);
  morvek_cond_broadcast(p->work);
  while (p->live > 0) morvek_cond_wait(p->exit, p->mutex);
  morvek_mutex_unlock(p->mutex);
  morvek_mutex_lock(p->table_mutex);
  for (int i = 0; i < MORVEK_API_POOL_JOBS; i++) {
    job_free(p->table[i]);
    p->table[i] = nullptr;
  }
  morvek_mutex_unlock(p->table_mutex);
  morvek_cond_free(p->work);
  morvek_cond_free(p->exit);
  morvek_mutex_free(p->mutex);
  morvek_mutex_free(p->table_mutex);
  free(p);
}

int64_t morvek_api_pool_post(morvek_api_pool_t *pool, const char *host, uint16_t port, int tls, int insecure,
                             int timeout_ms, const char *path, const char *content_type, const void *body,
                             size_t len, const char *extra, volatile int *interrupt) {
  return make_job(pool, host, port, tls, insecure, timeout_ms, path, content_type ? content_type : "application/json",
                  body, len, extra, interrupt, true);
}

int64_t morvek_api_pool_get(morvek_api_pool_t *pool, const char *host, uint16_t port, int tls, int insecure,
                            int timeout_ms, const char *path, const char *extra, volatile int *interrupt) {
  return make_job(pool, host, port, tls, insecure, timeout_ms, path, nullptr, nullptr, 0, extra, interrupt, false);
}

int morvek_api_pool_wait(morvek_api_pool_t *p, int64_t id, morvek_http_sink_fn sink, void *sink_user, int *status,
                         int *result, int *retry_after, char *errbuf, size_t errcap) {
  if (!p) return MORVEK_API_POOL_ERR_UNKNOWN_JOB;
  morvek_api_job_t *j = find(p, id);
  if (!j) return MORVEK_API_POOL_ERR_UNKNOWN_JOB;
  auto interrupted = [&]() { return j->interrupt ? *j->interrupt != 0 : morvek_intr_check() != 0; };
  while (true) {
    morvek_mutex_lock(j->mutex);
    chunk_t *list = j->head;
    j->head = j->tail = nullptr;
    if (j->queued) {
      j->queued = 0;
      morvek_cond_broadcast(j->cond);  // a worker held back by the limit goes on
    }
    bool done = j->done;
    morvek_mutex_unlock(j->mutex);
    while (list) {
      chunk_t *c = list;
      list = c->next;
      int rc = sink ? sink(c->bytes, c->len, sink_user) : 0;
      free(c);
      if (rc < 0) {
        job_set_cancel(j);
        free_chunks(list);
        list = nullptr;
      }
    }
    if (done) break;
    morvek_mutex_lock(j->mutex);
    if (!j->head && !j->done) {
      if (interrupted()) j->cancel = 1;
      struct timespec dl;
      morvek_cond_deadline(j->cond, 25, &dl);
      morvek_cond_timedwait(j->cond, j->mutex, &dl);
      if (interrupted()) j->cancel = 1;
    }
    morvek_mutex_unlock(j->mutex);
    morvek_api_pump();
    if (interrupted()) job_set_cancel(j);
  }
  morvek_mutex_lock(p->table_mutex);
  table_remove(p, j);
  morvek_mutex_unlock(p->table_mutex);
  if (status) *status = j->status;
  if (result) *result = j->result;
  if (retry_after) *retry_after = j->retry_after;
  if (errbuf && errcap) {
    size_t n = strnlen(j->error, sizeof j->error);
    if (n > errcap - 1) n = errcap - 1;
    memcpy(errbuf, j->error, n);
    errbuf[n] = '\0';
  }
  job_free(j);
  return 0;
}

void morvek_api_pool_cancel(morvek_api_pool_t *p, int64_t id) {
  if (!p) return;
  // Under the table lock so the job cannot be collected meanwhile.
  morvek_mutex_lock(p->table_mutex);
  for (int i = 0; i < MORVEK_API_POOL_JOBS; i++)
    if (p->table[i] && p->table[i]->id == id) job_set_cancel(p->table[i]);
  morvek_mutex_unlock(p->table_mutex);
}

int morvek_api_pool_workers(morvek_api_pool_t *p) {
  if (!p) return 0;
  morvek_mutex_lock(p->mutex);
  int n = p->live;
  morvek_mutex_unlock(p->mutex);
  return n;
}

int morvek_api_pool_queued(morvek_api_pool_t *p) {
  if (!p) return 0;
  morvek_mutex_lock(p->mutex);
  int n = p->count;
  morvek_mutex_unlock(p->mutex);
  return n;
}

// API request worker pool: background threads that run the network side of
// streaming provider requests (connect, send, read) while the submitting
// thread drains the received chunks, runs every callback and may cancel.
// Workers never run sinks, parsers or callbacks, and never read a flag that
// another thread writes without the job's lock.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "net/http.h"

enum {
  MORVEK_API_POOL_QUEUE = 64,   // queued jobs at most
  MORVEK_API_POOL_JOBS = 128,   // live jobs (queued, running, uncollected) at most
  MORVEK_API_POOL_ERR_UNKNOWN_JOB = -1191,
  // A job whose headers carry a credential, over plain TCP to a peer that is
  // neither loopback nor private: nothing was sent.
  MORVEK_API_POOL_ERR_CLEAR_KEY = -1192,
};

struct morvek_api_pool_t;

// Pool with `minimum` workers started (at least 1), growing to `maximum` on
// demand; idle workers above the minimum leave after `idle_ms` (<= 0: 60000).
// NULL when memory runs out.
morvek_api_pool_t *morvek_api_pool_new(int minimum, int maximum, int64_t idle_ms);
// Ends queued jobs with -1117, cancels running ones and returns once every
// worker has left. No thread may be waiting on one of its jobs. NULL ignored.
void morvek_api_pool_free(morvek_api_pool_t *pool);
// Streaming POST job; its id, or 0 (NULL pool, host or path, pool shut down,
// queue or table full). `path`, `content_type`, `body` and `extra` are
// borrowed until the wait returns. `interrupt` is the flag the submitter
// installed; the waiter polls it and cancels the job when it is set.
int64_t morvek_api_pool_post(morvek_api_pool_t *pool, const char *host, uint16_t port, int tls, int insecure,
                             int timeout_ms, const char *path, const char *content_type, const void *body,
                             size_t len, const char *extra, volatile int *interrupt);
// Streaming GET job; the reply body goes to the chunks.
int64_t morvek_api_pool_get(morvek_api_pool_t *pool, const char *host, uint16_t port, int tls, int insecure,
                            int timeout_ms, const char *path, const char *extra, volatile int *interrupt);
// Waits for the job on the calling thread, handing every chunk to `sink` in
// order, in 25 ms slices with the input pump between them. A negative sink
// result or an interrupt cancels the job; the wait still collects it. 0, or
// -1191 for an unknown id. Outputs may be NULL; the error buffer gets the
// start of a non-2xx body (up to 4095 bytes).
int morvek_api_pool_wait(morvek_api_pool_t *pool, int64_t id, morvek_http_sink_fn sink, void *sink_user,
                         int *status, int *result, int *retry_after, char *errbuf, size_t errcap);
// Sets the job's cancel flag.
void morvek_api_pool_cancel(morvek_api_pool_t *pool, int64_t id);
// Live workers and queued jobs, for tests.
int morvek_api_pool_workers(morvek_api_pool_t *pool);
int morvek_api_pool_queued(morvek_api_pool_t *pool);

// API request worker pool: jobs on workers, chunks drained on the caller's
// thread, the queue limit, cancels and shutdown with running and queued jobs.
#include "net/api_pool.h"
#include "net/pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/provider_fixture.h"

namespace {

using provfix::Provider;

// Posts jobs to a worker pool and collects them on the test's thread, with timing checks that tell
// a prompt cancel from a timeout. A post returns a positive id, or 0 when refused; waiting on that
// id feeds body chunks to sink() and then fills in status, result, Retry-After and error text. The
// wait's own return value says whether the id was known, while the job's outcome is in result.
// Times come from the monotonic clock, so a change of the system time does not disturb them. Tests
// free their pool at the end, and one does so with jobs still running and queued.
int64_t now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Collects what a wait delivers and can be told to fail partway.
struct Sink {
  std::string bytes;
  // Number of calls that succeed before sink() starts to fail; a negative value means it does not
  // fail.
  int fail_after = -1;
  int calls = 0;
};

// The user pointer must be a Sink as soon as a chunk arrives. Tests that pass null use stalled or
// unknown jobs, where no chunk is expected.
int sink(const void *data, size_t len, void *user) {
  auto *s = (Sink *)user;
  s->calls++;
  s->bytes.append((const char *)data, len);
  // The count is raised before this test, so fail_after = 0 fails on the first chunk (1 > 0). The
  // chunk has been stored by then.
  if (s->fail_after >= 0 && s->calls > s->fail_after) return -1;
  return 0;
}

// The posts pass its length as a literal 2, which must change along with the text.
const char *kBody = "{}";

TEST(ApiPool, PostAndGetDeliverChunksInOrder) {
  Provider p(R"({"steps":[{"sse":[{"choices":[{"delta":{"content":"abc"}}]}],"splits":[3,7,20],"piece_delay_ms":20}]})");
  // Zeros are accepted for the three settings, and the pool then starts with one worker.
  morvek_api_pool_t *pool = morvek_api_pool_new(0, 0, 0);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(morvek_api_pool_workers(pool), 1);
  int64_t id = morvek_api_pool_post(pool, "127.0.0.1", (uint16_t)p.port(), 0, 0, 5000, "/v1/chat/completions",
                                    "application/json", kBody, 2, nullptr, nullptr);
  ASSERT_GT(id, 0);
  Sink s;
  int status = 0, result = 1, ra = -1;
  // The outputs start with wrong values, so the checks below show that the wait wrote them,
  // including the empty error text.
  char err[64] = "junk";
  EXPECT_EQ(morvek_api_pool_wait(pool, id, sink, &s, &status, &result, &ra, err, sizeof err), 0);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ra, 0);
  EXPECT_STREQ(err, "");
  // The pool hands on the raw event stream without parsing it. The splits at 3, 7 and 20 cut
  // through the first event, so the joined text also proves the order of the chunks.
  EXPECT_EQ(s.bytes, "data: {\"choices\": [{\"delta\": {\"content\": \"abc\"}}]}\n\ndata: [DONE]\n\n");
  // A wait uses up the job, so a second one on the same id finds nothing.
  EXPECT_EQ(morvek_api_pool_wait(pool, id, sink, &s, nullptr, nullptr, nullptr, nullptr, 0),
            MORVEK_API_POOL_ERR_UNKNOWN_JOB);

  int64_t g = morvek_api_pool_get(pool, "127.0.0.1", (uint16_t)p.port(), 0, 0, 5000, "/v1/models", nullptr, nullptr);
  Sink m;
  EXPECT_EQ(morvek_api_pool_wait(pool, g, sink, &m, &status, &result, nullptr, nullptr, 0), 0);
  EXPECT_EQ(result, 0);
  EXPECT_NE(m.bytes.find("test-model"), std::string::npos);
  // A missing host or a missing pool is refused with 0, the same answer as for a full queue.
  EXPECT_EQ(morvek_api_pool_post(pool, nullptr, 1, 0, 0, 1, "/", nullptr, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(morvek_api_pool_post(nullptr, "h", 1, 0, 0, 1, "/", nullptr, nullptr, 0, nullptr, nullptr), 0);
  morvek_api_pool_free(pool);
}

TEST(ApiPool, ErrorStatusFillsErrorText) {
  std::string msg(3000, 'e');
  Provider p(R"({"steps":[{"status":429,"headers":{"Retry-After":"7"},"framing":"length","raw":")" + msg + R"("}]})");
  morvek_api_pool_t *pool = morvek_api_pool_new(1, 2, 0);
  int64_t id = morvek_api_pool_post(pool, "127.0.0.1", (uint16_t)p.port(), 0, 0, 5000, "/v1/chat/completions",
                                    nullptr, kBody, 2, nullptr, nullptr);
  Sink s;
  int status = 0, result = 0, ra = 0;
  // Leaves room for the 3000 bytes of the message and its terminator.
  std::vector<char> err(4096);
  EXPECT_EQ(morvek_api_pool_wait(pool, id, sink, &s, &status, &result, &ra, err.data(), err.size()), 0);
  EXPECT_EQ(status, 429);
  EXPECT_EQ(result, MORVEK_HTTP_ERR_STATUS);
  EXPECT_EQ(ra, 7);
  EXPECT_EQ(std::string(err.data()), msg);  // more than 256 bytes survive
  // The body of an error status goes to the error text and does not pass through the sink.
  EXPECT_EQ(s.calls, 0);
  morvek_api_pool_free(pool);
}

TEST(ApiPool, FailingSinkCancelsJob) {
  // Five cuts make six pieces. With 500 ms between them the whole reply takes about 2.5 s, which
  // is more than the limit checked below.
  Provider p(R"({"steps":[{"sse":["1","2","3","4","5","6"],"splits":[8,16,24,32,40],"piece_delay_ms":500}]})");
  morvek_api_pool_t *pool = morvek_api_pool_new(1, 1, 0);
  int64_t id = morvek_api_pool_post(pool, "127.0.0.1", (uint16_t)p.port(), 0, 0, 5000, "/v1/chat/completions",
                                    nullptr, kBody, 2, nullptr, nullptr);
  Sink s;
  s.fail_after = 0;
  int result = 0;
  int64_t t0 = now_ms();
  // The wait itself succeeds; the sink's failure shows up as a cancelled result.
  EXPECT_EQ(morvek_api_pool_wait(pool, id, sink, &s, nullptr, &result, nullptr, nullptr, 0), 0);
  EXPECT_EQ(result, MORVEK_HTTP_ERR_CANCELLED);
  EXPECT_LT(now_ms() - t0, 2000);  // well before the six slow pieces
  morvek_api_pool_free(pool);
}

TEST(ApiPool, InterruptFlagCancelsWait) {
  Provider p(R"({"steps":[{"stall":true}]})");
  morvek_api_pool_t *pool = morvek_api_pool_new(1, 1, 0);
  // The pool is given the address at post time, so the flag has to outlive the job.
  volatile int flag = 0;
  int64_t id = morvek_api_pool_post(pool, "127.0.0.1", (uint16_t)p.port(), 0, 0, 30000, "/v1/chat/completions",
                                    nullptr, kBody, 2, nullptr, &flag);
  flag = 1;  // set on this (the waiting) thread
  int result = 0;
  int64_t t0 = now_ms();
  EXPECT_EQ(morvek_api_pool_wait(pool, id, sink, nullptr, nullptr, &result, nullptr, nullptr, 0), 0);
  EXPECT_EQ(result, MORVEK_HTTP_ERR_CANCELLED);
  // The job's own timeout is 30 s, so returning within 3 s can't be the timeout at work.
  EXPECT_LT(now_ms() - t0, 3000);
  morvek_api_pool_free(pool);
}

TEST(ApiPool, QueueLimitAndShutdown) {
  Provider p(R"({"steps":[{"stall":true}]})");
  // With one worker at most, a single stalled job blocks the pool and later posts stay in the
  // queue.
  morvek_api_pool_t *pool = morvek_api_pool_new(1, 1, 0);
  // One job runs (stalled at the server); 64 more fill the queue.
  int64_t running = morvek_api_pool_post(pool, "127.0.0.1", (uint16_t)p.port(), 0, 0, 30000, "/v1/chat/completions",
                                         nullptr, kBody, 2, nullptr, nullptr);
  ASSERT_GT(running, 0);
  // Waits up to a second for the worker to take the job. If it still sat in the queue, the limit
  // would be reached one post too early.
  for (int i = 0; i < 100 && morvek_api_pool_queued(pool) != 0; i++) {
    struct timespec d = {0, 10 * 1000000L};
    nanosleep(&d, nullptr);
  }
  // Waits up to two seconds for the request to be logged, so that the count of 1 at the end stands
  // for the running job.
  for (int i = 0; i < 200 && p.requests().empty(); i++) {
    struct timespec d = {0, 10 * 1000000L};
    nanosleep(&d, nullptr);
  }
  ASSERT_EQ(p.requests().size(), 1u);
  std::vector<int64_t> ids;
  for (int i = 0; i < MORVEK_API_POOL_QUEUE; i++) {
    int64_t id = morvek_api_pool_post(pool, "127.0.0.1", (uint16_t)p.port(), 0, 0, 30000, "/v1/chat/completions",
                                      nullptr, kBody, 2, nullptr, nullptr);
    ASSERT_GT(id, 0) << i;
    ids.push_back(id);
  }
  EXPECT_EQ(morvek_api_pool_queued(pool), MORVEK_API_POOL_QUEUE);
  int64_t extra = morvek_api_pool_post(pool, "127.0.0.1", (uint16_t)p.port(), 0, 0, 30000, "/v1/chat/completions",
                                       nullptr, kBody, 2, nullptr, nullptr);
  EXPECT_EQ(extra, 0);
  // The refused job left no trace: its id is unknown.
  EXPECT_EQ(morvek_api_pool_wait(pool, ids.back() + 1, sink, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
            MORVEK_API_POOL_ERR_UNKNOWN_JOB);
  int64_t t0 = now_ms();
  // The jobs have not been waited for, so freeing has to deal with them. Their 30 s timeout is far
  // beyond the limit checked next.
  morvek_api_pool_free(pool);  // returns once the running job saw its cancel and the worker left
  EXPECT_LT(now_ms() - t0, 3000);
  // Gives a request from a queued job time to show up in the log before the count is read.
  struct timespec d = {0, 200 * 1000000L};
  nanosleep(&d, nullptr);
  EXPECT_EQ(p.requests().size(), 1u);  // queued jobs never reached the server
}

// Two slow streams on a pool of two, then a third job at once: a worker is
// started for it, whether or not the first two have been picked up yet.
TEST(ApiPool, ABurstGetsAWorkerWhileBelowTheMaximum) {
  Provider p(R"({"steps":[{"sse":["x"],"delay_ms":1500}]})");
  // The idle time of 60 s keeps workers from leaving during the test, so the count below reflects
  // growth alone.
  morvek_api_pool_t *pool = morvek_api_pool_new(2, 8, 60000);
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; i++)
    ids.push_back(morvek_api_pool_post(pool, "127.0.0.1", (uint16_t)p.port(), 0, 0, 10000, "/v1/chat/completions",
                                       nullptr, kBody, 2, nullptr, nullptr));
  // The first two streams are held for 1500 ms, so neither worker is free again when the third job
  // is posted.
  EXPECT_GE(morvek_api_pool_workers(pool), 3);
  for (int64_t id : ids) {
    Sink s;
    int result = -1;
    EXPECT_EQ(morvek_api_pool_wait(pool, id, sink, &s, nullptr, &result, nullptr, nullptr, 0), 0);
  }
  morvek_api_pool_free(pool);
}

TEST(ApiPool, GrowsToMaximumAndShrinksWhenIdle) {
  Provider p(R"({"steps":[{"sse":["x"],"delay_ms":300}]})");
  // Starts with one worker, allows three and lets an idle one leave after 200 ms.
  morvek_api_pool_t *pool = morvek_api_pool_new(1, 3, 200);
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; i++)
    ids.push_back(morvek_api_pool_post(pool, "127.0.0.1", (uint16_t)p.port(), 0, 0, 5000, "/v1/chat/completions",
                                       nullptr, kBody, 2, nullptr, nullptr));
  EXPECT_LE(morvek_api_pool_workers(pool), 3);
  // Two or three workers are accepted: growth past the starting one is required, while the check
  // above guards the maximum.
  EXPECT_GE(morvek_api_pool_workers(pool), 2);
  for (int64_t id : ids) {
    Sink s;
    int result = -1;
    EXPECT_EQ(morvek_api_pool_wait(pool, id, sink, &s, nullptr, &result, nullptr, nullptr, 0), 0);
    EXPECT_EQ(result, 0);
  }
  // Polls for up to three seconds, since the extra workers leave some time after their last job
  // and not at a fixed moment.
  for (int i = 0; i < 300 && morvek_api_pool_workers(pool) > 1; i++) {
    struct timespec d = {0, 10 * 1000000L};
    nanosleep(&d, nullptr);
  }
  // Shrinking stops at the minimum of one, so the pool can still take jobs at once.
  EXPECT_EQ(morvek_api_pool_workers(pool), 1);
  morvek_api_pool_free(pool);
}

}  // namespace

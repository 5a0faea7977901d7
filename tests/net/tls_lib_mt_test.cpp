// The TLS library's first load raced by many threads: one load, one table,
// every caller sees it filled.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/tls_lib.h"

TEST(TlsLibThreads, ConcurrentFirstUseLoadsOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<const morvek_tls_lib_t *> seen(kThreads, nullptr);
  std::vector<char> filled(kThreads, 0);  // not vector<bool>: threads write neighbours
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      char err[256] = "";
      seen[i] = morvek_tls_lib(err, sizeof err);
      filled[i] = seen[i] && seen[i]->SSL_CTX_new && seen[i]->ERR_error_string_n;
    });
  for (auto &t : threads) t.join();
  for (int i = 0; i < kThreads; i++) {
    EXPECT_NE(seen[i], nullptr) << i;
    EXPECT_EQ(seen[i], seen[0]) << i;
    EXPECT_TRUE(filled[i]) << i;
  }
}

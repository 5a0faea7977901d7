// Checksum tables are built on first use under run-once controls: threads that
// all make that first use at once must get the same, correct results.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/crypto/checksum.h"
#include "support/testkit.h"

namespace {

TEST(ChecksumThreads, FirstUseFromManyThreads) {
  const std::string data = testkit::pseudo_random_bytes(4096, 3);
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<uint32_t> c32(kThreads), c32c(kThreads);
  std::vector<uint16_t> c16(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      c32[t] = morvek_crc32(0xFFFFFFFFu, data.data(), data.size());
      c32c[t] = morvek_crc32c(0xFFFFFFFFu, data.data(), data.size());
      c16[t] = morvek_crc16_ibm(0, data.data(), data.size());
    });
  }
  for (auto &th : threads) th.join();
  for (int t = 0; t < kThreads; t++) {
    EXPECT_EQ(c32[t], c32[0]);
    EXPECT_EQ(c32c[t], c32c[0]);
    EXPECT_EQ(c16[t], c16[0]);
  }
  EXPECT_EQ(morvek_crc32(0xFFFFFFFFu, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(morvek_crc32c(0xFFFFFFFFu, "123456789", 9), 0xE3069283u);
  EXPECT_EQ(morvek_crc16_ibm(0, "123456789", 9), 0xBB3D);
}

}  // namespace

// Response cache: validators, byte budget, slot LRU order and replacement.
#include "net/http_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Cache {
  morvek_http_cache_t *c;
  Cache(uint64_t slots, uint64_t budget) : c(morvek_http_cache_new(slots, budget)) {}
  ~Cache() { morvek_http_cache_free(c); }
  int store(const std::string &url, const std::string &body, const char *etag = "\"e\"", const char *lm = nullptr) {
    return morvek_http_cache_store(c, url.c_str(), etag, lm, body.data(), body.size());
  }
  bool has(const std::string &url) { return morvek_http_cache_lookup(c, url.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr) == 0; }
};

}  // namespace

TEST(HttpCache, ArgumentsAndValidators) {
  EXPECT_EQ(morvek_http_cache_new(0, 10), nullptr);
  EXPECT_EQ(morvek_http_cache_new(10, 0), nullptr);
  Cache cache(4, 1000);
  EXPECT_EQ(cache.store("u", "x", nullptr, nullptr), -22);
  EXPECT_EQ(cache.store("u", "x", "", ""), -22);
  EXPECT_EQ(cache.store("", "x"), -22);
  EXPECT_EQ(morvek_http_cache_store(cache.c, "u", "e", nullptr, nullptr, 3), -22);
  EXPECT_EQ(morvek_http_cache_store(nullptr, "u", "e", nullptr, "x", 1), -22);
  EXPECT_EQ(cache.store("u", "x", nullptr, "Tue, 14 Nov 2023 22:14:50 GMT"), 0);
  morvek_arena_ptr arena(morvek_arena_new(0));
  char *etag = (char *)"unset", *lm = nullptr, *body = nullptr;
  uint64_t len = 0;
  ASSERT_EQ(morvek_http_cache_lookup(cache.c, "u", arena.get(), &etag, &lm, &body, &len), 0);
  EXPECT_EQ(etag, nullptr);
  EXPECT_STREQ(lm, "Tue, 14 Nov 2023 22:14:50 GMT");
  EXPECT_STREQ(body, "x");
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(morvek_http_cache_lookup(cache.c, "v", arena.get(), &etag, &lm, &body, &len), -2);
  EXPECT_EQ(morvek_http_cache_lookup(cache.c, "", arena.get(), &etag, &lm, &body, &len), -22);
  EXPECT_EQ(morvek_http_cache_lookup(nullptr, "u", arena.get(), &etag, &lm, &body, &len), -22);
  // An empty body is fine and comes back as an empty text.
  EXPECT_EQ(morvek_http_cache_store(cache.c, "empty", "e", nullptr, nullptr, 0), 0);
  ASSERT_EQ(morvek_http_cache_lookup(cache.c, "empty", arena.get(), nullptr, nullptr, &body, &len), 0);
  EXPECT_STREQ(body, "");
}

TEST(HttpCache, BudgetEvictsAndRefusesOversizedBodies) {
  Cache cache(16, 100);
  EXPECT_EQ(cache.store("a", std::string(60, 'a')), 0);
  EXPECT_EQ(cache.store("b", std::string(60, 'b')), 0);
  EXPECT_FALSE(cache.has("a"));
  EXPECT_TRUE(cache.has("b"));
  EXPECT_EQ(cache.store("c", std::string(101, 'c')), -7);
  EXPECT_EQ(cache.store("d", std::string(100, 'd')), 0);  // exactly the budget: everything else goes
  EXPECT_EQ(morvek_http_cache_count(cache.c), 1u);
  EXPECT_TRUE(cache.has("d"));
}

TEST(HttpCache, HitRefreshesLruOrder) {
  Cache cache(16, 1 << 20);
  for (int i = 0; i < 16; i++) ASSERT_EQ(cache.store("u" + std::to_string(i), "body"), 0);
  EXPECT_TRUE(cache.has("u0"));  // u0 is now the most recent; u1 the oldest
  EXPECT_EQ(cache.store("u16", "body"), 0);
  EXPECT_TRUE(cache.has("u0"));
  EXPECT_FALSE(cache.has("u1"));
  EXPECT_TRUE(cache.has("u16"));
  EXPECT_EQ(morvek_http_cache_count(cache.c), 16u);
}

TEST(HttpCache, StoreForSameUrlReplaces) {
  Cache cache(4, 1000);
  EXPECT_EQ(cache.store("u", "old", "\"1\""), 0);
  EXPECT_EQ(cache.store("u", "newer", nullptr, "Mon"), 0);
  EXPECT_EQ(morvek_http_cache_count(cache.c), 1u);
  morvek_arena_ptr arena(morvek_arena_new(0));
  char *etag = nullptr, *lm = nullptr, *body = nullptr;
  uint64_t len = 0;
  ASSERT_EQ(morvek_http_cache_lookup(cache.c, "u", arena.get(), &etag, &lm, &body, &len), 0);
  EXPECT_EQ(etag, nullptr);
  EXPECT_STREQ(lm, "Mon");
  EXPECT_EQ(std::string(body, len), "newer");
  morvek_http_cache_remove(cache.c, "u");
  EXPECT_EQ(morvek_http_cache_count(cache.c), 0u);
  morvek_http_cache_remove(cache.c, nullptr);
}

TEST(HttpCache, GlobalInstance) {
  EXPECT_EQ(morvek_http_cache_global(), nullptr);
  morvek_http_cache_global_init(16, 16777216);
  morvek_http_cache_t *g = morvek_http_cache_global();
  ASSERT_NE(g, nullptr);
  morvek_http_cache_global_init(1, 1);
  EXPECT_EQ(morvek_http_cache_global(), g);
  morvek_http_cache_global_free();
  EXPECT_EQ(morvek_http_cache_global(), nullptr);
}

// The coordination store on one thread: least-recently-used replacement, keys
// and clear, the event ring's bounds and hand-over, and the barrier limits.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "ext/coord.h"

namespace {

// Checks the shared key and value store, the event ring and the barriers from a single thread, so
// results are repeatable and the tests can look straight into slots and barrier fields. Store and
// Coord each own one object and free it in the destructor, which also covers a test that a failed
// ASSERT ends early. Reads go through Store::get, and a read counts as a use, so the order of the
// reads in a test decides which entry is evicted next. The barrier tests ask for a party of one or
// set a time limit, because no second thread is there to release them.
struct Store {
  morvek_coord_shared_t *s;
  explicit Store(size_t n) : s(morvek_coord_shared_new(n)) {}
  ~Store() { morvek_coord_shared_free(s); }
  std::string get(const char *k) {
    char *v = morvek_coord_shared_get(s, k);
    std::string out = v ? v : "<none>";
    free(v);
    return out;
  }
};

// Keep it as a local and do not copy it: the destructor frees c, so a copy would free it twice.
struct Coord {
  morvek_coord_t *c;
  explicit Coord(size_t n) : c(morvek_coord_new(n)) {}
  ~Coord() { morvek_coord_free(c); }
};

TEST(CoordShared, ZeroSlotsIsRefused) { EXPECT_EQ(morvek_coord_shared_new(0), nullptr); }

TEST(CoordShared, ReadMakesAnEntryRecentlyUsed) {
  Store st(2);
  ASSERT_EQ(morvek_coord_shared_set(st.s, "a", "1"), 0);
  ASSERT_EQ(morvek_coord_shared_set(st.s, "b", "2"), 0);
  // This read moves a ahead of b. With both slots full, setting c must then evict b, although a
  // was stored first.
  EXPECT_EQ(st.get("a"), "1");
  ASSERT_EQ(morvek_coord_shared_set(st.s, "c", "3"), 0);
  EXPECT_EQ(st.get("b"), "<none>");
  EXPECT_EQ(st.get("a"), "1");
  EXPECT_EQ(st.get("c"), "3");
}

TEST(CoordShared, AFreedSlotIsTakenBeforeALiveEntryIsEvicted) {
  // set a, set b, delete a, set c: c takes a's free slot and b stays.
  Store st(2);
  morvek_coord_shared_set(st.s, "a", "1");
  morvek_coord_shared_set(st.s, "b", "2");
  EXPECT_EQ(morvek_coord_shared_delete(st.s, "a"), 0);
  // The entry is already gone, so a second delete reports failure and not success.
  EXPECT_EQ(morvek_coord_shared_delete(st.s, "a"), MORVEK_COORD_FAIL);
  morvek_coord_shared_set(st.s, "c", "3");
  // The order of these two reads matters: b and then c leaves b as the oldest entry, so storing d
  // further down evicts b and not c.
  EXPECT_EQ(st.get("b"), "2");
  EXPECT_EQ(st.get("c"), "3");
  EXPECT_EQ(morvek_coord_shared_count(st.s), 2u);
  // Slot 0 was the one a held, which shows that the slot itself was reused.
  EXPECT_STREQ(st.s->slots[0].key, "c");
  // Full again: now the least recently used live entry goes.
  morvek_coord_shared_set(st.s, "d", "4");
  EXPECT_EQ(st.get("b"), "<none>");
  EXPECT_EQ(st.get("c"), "3");
  EXPECT_EQ(st.get("d"), "4");
}

TEST(CoordShared, SettingAgainReplacesInPlaceAndCountsAsUse) {
  Store st(2);
  morvek_coord_shared_set(st.s, "a", "1");
  morvek_coord_shared_set(st.s, "b", "2");
  morvek_coord_shared_set(st.s, "a", "one");  // a is now the most recent
  // The store is full and b is now the oldest, so b goes. The second set of a took no extra slot.
  morvek_coord_shared_set(st.s, "c", "3");
  EXPECT_EQ(st.get("a"), "one");
  EXPECT_EQ(st.get("b"), "<none>");
  EXPECT_EQ(st.get("zz"), "<none>");
}

TEST(CoordShared, KeysCountAndClear) {
  Store st(4);
  // A value other than zero, so the check below proves that the call writes n even for an empty
  // store.
  size_t n = 99;
  EXPECT_EQ(morvek_coord_shared_keys(st.s, &n), nullptr);
  EXPECT_EQ(n, 0u);
  morvek_coord_shared_set(st.s, "x", "1");
  morvek_coord_shared_set(st.s, "y", "2");
  char **keys = morvek_coord_shared_keys(st.s, &n);
  ASSERT_NE(keys, nullptr);
  ASSERT_EQ(n, 2u);
  EXPECT_STREQ(keys[0], "x");
  EXPECT_STREQ(keys[1], "y");
  // The keys are the caller's own copies: they outlive the entries.
  EXPECT_NE(keys[0], st.s->slots[0].key);
  morvek_coord_shared_delete(st.s, "x");
  EXPECT_STREQ(keys[0], "x");
  morvek_coord_shared_keys_free(keys, n);
  // x is already deleted but y is still live here, so the clear has an entry to drop.
  morvek_coord_shared_clear(st.s);
  EXPECT_EQ(morvek_coord_shared_count(st.s), 0u);
  EXPECT_EQ(st.get("x"), "<none>");
  // After a clear every slot was handed out before and none is live: a free one is used.
  EXPECT_EQ(morvek_coord_shared_set(st.s, "z", "3"), 0);
  EXPECT_EQ(st.get("z"), "3");
}

TEST(CoordShared, MissingArgumentsAreRefused) {
  Store st(1);
  EXPECT_EQ(morvek_coord_shared_set(nullptr, "a", "b"), MORVEK_COORD_FAIL);
  EXPECT_EQ(morvek_coord_shared_set(st.s, nullptr, "b"), MORVEK_COORD_FAIL);
  // A null value is an error; it does not act as a delete.
  EXPECT_EQ(morvek_coord_shared_set(st.s, "a", nullptr), MORVEK_COORD_FAIL);
  EXPECT_EQ(morvek_coord_shared_get(st.s, nullptr), nullptr);
  EXPECT_EQ(morvek_coord_shared_count(nullptr), 0u);
}

TEST(Coord, RingHoldsItsCapacityAndHandsEventsOverInOrder) {
  Coord co(256);
  ASSERT_NE(co.c, nullptr);
  for (int i = 0; i < 256; i++) {
    // p dies at the end of each round, so the post must take its own copy of the payload; the
    // comparisons after the loop rely on that.
    std::string p = std::to_string(i);
    morvek_coord_event_t ev{};
    ev.kind = MORVEK_COORD_EV_BROADCAST;
    ev.from = const_cast<char *>("coordinator");
    ev.payload = const_cast<char *>(p.c_str());
    ev.timestamp = i;
    ASSERT_EQ(morvek_coord_post(co.c, &ev), 0) << i;
  }
  morvek_coord_event_t extra{};
  // The blank event is refused because the ring is full, not for its content: the same event is
  // accepted once there is room.
  EXPECT_EQ(morvek_coord_post(co.c, &extra), MORVEK_COORD_FAIL);
  EXPECT_EQ(morvek_coord_pending(co.c), 256u);
  EXPECT_EQ(morvek_coord_empty(co.c), 0);
  for (int i = 0; i < 3; i++) {
    morvek_coord_event_t got{};
    ASSERT_EQ(morvek_coord_receive(co.c, &got, 0), 0);
    EXPECT_STREQ(got.payload, std::to_string(i).c_str());
    EXPECT_STREQ(got.from, "coordinator");
    // The sender left this field null, and it arrives as null, not as an empty string.
    EXPECT_EQ(got.to, nullptr);
    EXPECT_EQ(got.timestamp, i);
    // A received event holds its own strings, so each one is cleared before the next round.
    morvek_coord_event_clear(&got);
  }
  // Room again after receiving; the ring wraps around.
  EXPECT_EQ(morvek_coord_post(co.c, &extra), 0);
  // 256 posted, 3 received and 1 posted again leaves 254.
  EXPECT_EQ(morvek_coord_pending(co.c), 254u);
}

TEST(Coord, ReceiveOnEmptyRingTimesOut) {
  Coord co(4);
  morvek_coord_event_t got{};
  // For receive, a limit of 0 means do not wait, whereas a barrier takes 0 as no limit.
  EXPECT_EQ(morvek_coord_receive(co.c, &got, 0), MORVEK_COORD_FAIL);
  EXPECT_EQ(morvek_coord_receive(co.c, &got, 20), MORVEK_COORD_FAIL);
  EXPECT_EQ(morvek_coord_empty(co.c), 1);
  EXPECT_EQ(morvek_coord_empty(nullptr), 1);
  EXPECT_EQ(morvek_coord_pending(nullptr), 0u);
}

TEST(Coord, BarrierArgumentsAndSoloRelease) {
  Coord co(256);
  EXPECT_EQ(co.c->barrier_capacity, 16u);
  EXPECT_EQ(morvek_coord_barrier_wait(co.c, "", 2, 10), MORVEK_COORD_FAIL);
  EXPECT_EQ(morvek_coord_barrier_wait(co.c, nullptr, 2, 10), MORVEK_COORD_FAIL);
  EXPECT_EQ(morvek_coord_barrier_wait(co.c, "x", 0, 10), MORVEK_COORD_FAIL);
  // A party of one is complete with its own arrival, so this returns at once even without a time
  // limit.
  EXPECT_EQ(morvek_coord_barrier_wait(co.c, "solo", 1, 0), 0);
  EXPECT_EQ(co.c->barriers[0].generation, 1);
  EXPECT_EQ(morvek_coord_barrier_wait(co.c, "solo", 1, 0), 0);
  // The generation goes up by one per release, and the same name keeps using the same slot.
  EXPECT_EQ(co.c->barriers[0].generation, 2);
}

TEST(Coord, LoneWaiterTimesOutAndWithdrawsItsArrival) {
  Coord co(8);
  EXPECT_EQ(morvek_coord_barrier_wait(co.c, "x", 2, 50), MORVEK_COORD_FAIL);
  // If the arrival stayed counted, the next lone caller would make it two and be released without
  // a partner.
  EXPECT_EQ(co.c->barriers[0].arrived, 0u);
  EXPECT_EQ(co.c->barriers[0].used, 1);
}

TEST(Coord, SeventeenthBarrierNameFails) {
  Coord co(256);
  for (int i = 0; i < 16; i++) {
    std::string name = "b" + std::to_string(i);
    // Each barrier is released at once, yet its name keeps the slot, so b0 to b15 fill all 16.
    ASSERT_EQ(morvek_coord_barrier_wait(co.c, name.c_str(), 1, 0), 0);
  }
  EXPECT_EQ(morvek_coord_barrier_wait(co.c, "b16", 1, 0), MORVEK_COORD_FAIL);
  EXPECT_EQ(morvek_coord_barrier_wait(co.c, "b3", 1, 0), 0);  // existing names still work
  Coord small(4);
  EXPECT_EQ(small.c->barrier_capacity, 4u);
}

TEST(Coord, ZeroEventsIsRefused) { EXPECT_EQ(morvek_coord_new(0), nullptr); }

}  // namespace

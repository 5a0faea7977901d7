// The program's allocator for thrown exceptions: the C++ runtime must find
// its record where the allocator leaves room for it, and every way of
// throwing, holding and rethrowing must come back to the allocator intact.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <array>
#include <exception>
#include <stdexcept>
#include <string>

#include "runtime/core/eh_alloc.h"

// A macro: GTEST_SKIP only leaves the function it is written in.
#define SKIP_WITHOUT_OWN_ALLOCATOR()                                                             \
  do {                                                                                           \
    if (!morvek_eh_own_allocator()) GTEST_SKIP() << "this build keeps the C++ runtime's allocator"; \
  } while (0)

namespace {

struct big_t {
  std::array<unsigned char, 4096> bytes;
};

}  // namespace

// The runtime's record of the exception being handled ends right where the
// thrown object starts; its reference count lies 16 bytes before the
// record. Both must fall inside the 128 bytes the allocator keeps.
TEST(EhAlloc, TheRuntimeFindsItsRecordInTheRoomKept) {
  SKIP_WITHOUT_OWN_ALLOCATOR();
  try {
    throw std::runtime_error("record");
  } catch (const std::runtime_error &e) {
    auto *globals = reinterpret_cast<char **>(abi::__cxa_get_globals());
    ASSERT_NE(globals, nullptr);
    const char *record = globals[0];  // the caught exceptions' list: this one first
    const char *object = reinterpret_cast<const char *>(&e);
    EXPECT_EQ(object - record, 112);
    EXPECT_STREQ(e.what(), "record");
  }
}

TEST(EhAlloc, EveryWayOfThrowingComesBackIntact) {
  SKIP_WITHOUT_OWN_ALLOCATOR();
  // A small object, a message longer than any short-string room, a large object.
  try {
    throw 42;
  } catch (int v) {
    EXPECT_EQ(v, 42);
  }
  const std::string long_text(3000, 'x');
  try {
    throw std::runtime_error(long_text);
  } catch (const std::exception &e) {
    EXPECT_EQ(std::string(e.what()), long_text);
  }
  try {
    big_t b;
    b.bytes.fill(7);
    throw b;
  } catch (const big_t &b) {
    EXPECT_EQ(b.bytes[0], 7);
    EXPECT_EQ(b.bytes[4095], 7);
  }
  // Nested: two exceptions alive at once.
  try {
    try {
      throw std::logic_error("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (const std::runtime_error &outer) {
    EXPECT_STREQ(outer.what(), "outer");
    try {
      std::rethrow_if_nested(outer);
      ADD_FAILURE() << "no nested exception";
    } catch (const std::logic_error &inner) {
      EXPECT_STREQ(inner.what(), "inner");
    }
  }
  // Held past its handler and rethrown twice (dependent exceptions), and
  // made without a throw.
  std::exception_ptr held;
  try {
    throw std::out_of_range("held");
  } catch (...) {
    held = std::current_exception();
  }
  for (int i = 0; i < 2; i++) {
    try {
      std::rethrow_exception(held);
    } catch (const std::out_of_range &e) {
      EXPECT_STREQ(e.what(), "held");
    }
  }
  held = std::make_exception_ptr(std::invalid_argument("made"));
  try {
    std::rethrow_exception(held);
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ(e.what(), "made");
  }
  held = nullptr;
  EXPECT_EQ(morvek_eh_reserve_in_use(), 0);
}

// With malloc failing, exceptions come from the reserve, which gets each
// block back; one too large for a block cannot come from there.
TEST(EhAlloc, TheReserveServesWhenMallocFails) {
  SKIP_WITHOUT_OWN_ALLOCATOR();
  morvek_eh_reserve_next(2);
  try {
    throw std::runtime_error("from the reserve");
  } catch (const std::exception &outer) {
    EXPECT_EQ(morvek_eh_reserve_in_use(), 1);
    try {
      throw std::bad_alloc();
    } catch (const std::bad_alloc &) {
      EXPECT_EQ(morvek_eh_reserve_in_use(), 2);
    }
    EXPECT_EQ(morvek_eh_reserve_in_use(), 1);
    EXPECT_STREQ(outer.what(), "from the reserve");
  }
  EXPECT_EQ(morvek_eh_reserve_in_use(), 0);
  // The reserve is used up by the two: the next one comes from malloc again.
  try {
    throw 1;
  } catch (int) {
    EXPECT_EQ(morvek_eh_reserve_in_use(), 0);
  }
}

TEST(EhAllocDeathTest, AnObjectTooLargeForTheReserveEndsTheProcess) {
  SKIP_WITHOUT_OWN_ALLOCATOR();
  EXPECT_DEATH(
      {
        morvek_eh_reserve_next(1);
        big_t b{};
        throw b;
      },
      "");
}

// Shared pieces of the archive tests: shell quoting, a checked shell step,
// and an arena holder.
#pragma once
#include <string>

#include <gtest/gtest.h>

#include "runtime/core/arena.h"
#include "support/testkit.h"

namespace archkit {

inline std::string q(const std::string &s) { return testkit::shell_quote(s); }

inline void sh(const std::string &cmd) {
  auto res = testkit::run_shell(cmd);
  ASSERT_EQ(res.status, 0) << cmd << "\n" << res.out << res.err;
}

struct Arena {
  morvek_arena_ptr a{morvek_arena_new(1 << 16)};
  morvek_arena_t *get() { return a.get(); }
};

}  // namespace archkit

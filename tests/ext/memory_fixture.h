// A fresh HOME and a fresh working folder for one memory-store test, both
// restored afterwards, and the scope folders' paths inside them.
#pragma once
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "ext/memory.h"
#include "support/testkit.h"

class MemoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *h = getenv("HOME");
    had_home_ = h != nullptr;
    old_home_ = h ? h : "";
    ASSERT_EQ(setenv("HOME", home_.path().c_str(), 1), 0);
    ASSERT_TRUE(in_work_.ok());
    arena_ = morvek_arena_new(0);
    ASSERT_NE(arena_, nullptr);
  }
  void TearDown() override {
    morvek_arena_free(arena_);
    if (had_home_)
      setenv("HOME", old_home_.c_str(), 1);
    else
      unsetenv("HOME");
  }
  std::string global_dir() const { return home_.path() + "/.config/morvek/memories"; }
  std::string project_dir() const { return work_.path() + "/.morvek/memories"; }
  std::string dir_of(int scope) const { return scope == MORVEK_MEMORY_SCOPE_GLOBAL ? global_dir() : project_dir(); }

  testkit::TempDir home_, work_;
  testkit::WorkingDir in_work_{work_.path()};
  morvek_arena_t *arena_ = nullptr;

 private:
  std::string old_home_;
  bool had_home_ = false;
};

// The lines of a text that start with `prefix`.
inline int count_lines_starting(const std::string &text, const std::string &prefix) {
  int n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) n++;
    at = end + 1;
  }
  return n;
}

// Helpers for the command-line tests: a writable argument vector built from
// words, and running the option parser with both output streams captured.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"

namespace clitest {

// Owns mutable copies of the words (the parser and the key wipe write to them).
struct Argv {
  std::vector<std::vector<char>> storage;
  std::vector<char *> ptrs;
  explicit Argv(std::vector<std::string> words) {
    storage.reserve(words.size());
    for (const std::string &w : words) storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    for (auto &s : storage) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(ptrs.size()) - 1; }
  char **argv() { return ptrs.data(); }
};

struct Parsed {
  int rc = 0;
  std::string out, err;
};

inline Parsed parse(Argv &args, morvek_cli_opts_t *opts) {
  Parsed p;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  p.rc = morvek_cli_parse_options(args.argc(), args.argv(), opts);
  p.out = testing::internal::GetCapturedStdout();
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

}  // namespace clitest

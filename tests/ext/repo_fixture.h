// A fresh working folder holding a small source tree for one repository-map
// test, the old working folder restored afterwards.
#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ext/repomap.h"
#include "support/testkit.h"

class RepoDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_dir_.ok());
    arena_ = morvek_arena_new(0);
    ASSERT_NE(arena_, nullptr);
  }
  void TearDown() override { morvek_arena_free(arena_); }
  // Writes a file below the working folder, making its folders.
  void put(const std::string &rel, const std::string &text) {
    for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
      mkdir(dir_.file(rel.substr(0, at)).c_str(), 0755);
    testkit::write_file(dir_.file(rel), text);
  }
  // The map's lines between the opening and closing fences.
  static std::vector<std::string> lines_of(const std::string &map) {
    std::vector<std::string> out;
    size_t at = map.find("```\n");
    if (at == std::string::npos) return out;
    for (at += 4; at < map.size();) {
      size_t end = map.find('\n', at);
      if (end == std::string::npos) break;
      std::string line = map.substr(at, end - at);
      if (line == "```") break;
      out.push_back(line);
      at = end + 1;
    }
    return out;
  }
  // Fails under CI=true, skips elsewhere, when Universal Ctags is missing.
  static bool need_ctags() {
    if (morvek_repomap_have_ctags()) return true;
    if (testkit::in_ci()) ADD_FAILURE() << "needs Universal Ctags (universal-ctags)";
    return false;
  }

  testkit::TempDir dir_;
  testkit::WorkingDir in_dir_{dir_.path()};
  morvek_arena_t *arena_ = nullptr;
};

// Spilled results: the 16000-byte threshold, the file's content against the
// original (cmp), its name against an independent FNV-1a, reuse of an
// existing file, head and tail cuts, private modes, failure leaving the
// output inline, and pruning that spares young and foreign files.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "tools/framework/spill.h"
#include "tools/tools_env.h"

namespace {

std::string fnv1a_hex(const std::string &s) {
  unsigned long long h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", h);
  return buf;
}

struct Spill : ::testing::Test {
  ToolsEnv env;
  morvek_arena_t *a = morvek_arena_new(0);
  ~Spill() override { morvek_arena_free(a); }
  std::string dir() const { return env.home() + "/.local/share/morvek/tool_results"; }
  morvek_tool_result_t result(const std::string &text) {
    morvek_tool_result_t r{};
    r.output = morvek_arena_strdup(a, text.c_str());
    return r;
  }
};

TEST_F(Spill, ThresholdAndFile) {
  std::string exact(16000, 'x');
  morvek_tool_result_t r = result(exact);
  const char *before = r.output;
  EXPECT_EQ(morvek_tools_spill_result(&r, a), 0);
  EXPECT_EQ(r.output, before);

  std::string big = testkit::pseudo_random_bytes(16001, 3);
  for (char &c : big)
    if (c == 0) c = 'z';
  r = result(big);
  ASSERT_EQ(morvek_tools_spill_result(&r, a), 0);
  std::string id = fnv1a_hex(big);
  std::string head = "[morvek-tool-result: id=" + id + " bytes=16001]\n";
  EXPECT_EQ(std::string(r.output).rfind(head, 0), 0u);
  std::string file = dir() + "/" + id;
  testkit::write_file(dir() + "/../orig", big);
  EXPECT_EQ(testkit::run_shell("cmp " + testkit::shell_quote(file) + " " + testkit::shell_quote(dir() + "/../orig")).status, 0);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  char path[600];
  ASSERT_EQ(morvek_tools_result_path(morvek_tools_result_id(big.data(), big.size()), path, sizeof path), 0);
  EXPECT_EQ(std::string(path), file);

  // The same text reuses the file: its time stays as it was.
  struct timeval old[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimes(file.c_str(), old), 0);
  r = result(big);
  ASSERT_EQ(morvek_tools_spill_result(&r, a), 0);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000);
}

TEST_F(Spill, HeadAndTail) {
  // No newline: 1000 bytes from each end, on character boundaries.
  std::string text = std::string(999, 'a') + "\xC3\xA9" + std::string(14000, 'b') + "\xC3\xA9" + std::string(999, 'c');
  morvek_tool_result_t r = result(text);
  ASSERT_EQ(morvek_tools_spill_result(&r, a), 0);
  std::string out = r.output;
  size_t nl = out.find('\n');
  std::string body = out.substr(nl + 1);
  EXPECT_EQ(body.rfind(std::string(999, 'a') + "[\xE2\x80\xA6 ", 0), 0u);
  size_t elided = text.size() - 999 - 999;
  EXPECT_NE(body.find("[\xE2\x80\xA6 " + std::to_string(elided) + " bytes elided \xE2\x80\xA6]\n" + std::string(999, 'c')),
            std::string::npos);
  EXPECT_EQ(body.substr(body.size() - 999), std::string(999, 'c'));

  // First newline at 15500: head 1000 bytes, tail after that newline.
  std::string t2 = std::string(15500, 'x') + "\n" + std::string(500, 'y');
  r = result(t2);
  ASSERT_EQ(morvek_tools_spill_result(&r, a), 0);
  std::string o2 = r.output;
  EXPECT_NE(o2.find(std::string(1000, 'x') + "[\xE2\x80\xA6 14501 bytes elided \xE2\x80\xA6]\n" + std::string(500, 'y')),
            std::string::npos);
  EXPECT_EQ(o2.size(), o2.find('\n') + 1 + 1000 + strlen("[\xE2\x80\xA6 14501 bytes elided \xE2\x80\xA6]\n") + 500);
}

TEST_F(Spill, FailureKeepsTheOutputInline) {
  // The folder cannot be made: a file stands where it should be.
  std::string parent = env.home() + "/.local/share/morvek";
  ASSERT_EQ(testkit::run_shell("mkdir -p " + testkit::shell_quote(parent)).status, 0);
  testkit::write_file(parent + "/tool_results", "in the way");
  morvek_tool_result_t r = result(std::string(20000, 'q'));
  const char *before = r.output;
  EXPECT_EQ(morvek_tools_spill_result(&r, a), -1);
  EXPECT_EQ(r.output, before);
}

TEST_F(Spill, ShortWriteLeavesNoPartialFile) {
  // A file-size limit below the text makes the write fall short.
  std::string text(20000, 'w');
  morvek_tool_result_t r = result(text);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit lim = old;
  lim.rlim_cur = 4096;
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  const char *before = r.output;
  int rc = morvek_tools_spill_result(&r, a);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(r.output, before);
  testkit::RunResult ls = testkit::run_shell("ls -A " + testkit::shell_quote(dir()));
  EXPECT_EQ(ls.out, "");
  // Once writing works again the same text spills in full.
  EXPECT_EQ(morvek_tools_spill_result(&r, a), 0);
  EXPECT_EQ(testkit::read_file(dir() + "/" + fnv1a_hex(text)), text);
}

TEST_F(Spill, PruneSparesYoungAndForeignFiles) {
  ASSERT_EQ(testkit::run_shell("mkdir -p " + testkit::shell_quote(dir())).status, 0);
  std::string old = dir() + "/0123456789abcdef", young = dir() + "/fedcba9876543210";
  std::string other = dir() + "/notes.txt";
  for (const std::string &p : {old, young, other}) testkit::write_file(p, "x");
  struct timeval t[2] = {{1000, 0}, {1000, 0}};
  utimes(old.c_str(), t);
  utimes(other.c_str(), t);
  EXPECT_EQ(morvek_tools_prune_results(-1), 1);  // a fresh start: only old spill files
  EXPECT_NE(access(young.c_str(), F_OK), -1);
  EXPECT_NE(access(other.c_str(), F_OK), -1);
  EXPECT_EQ(access(old.c_str(), F_OK), -1);
  EXPECT_EQ(morvek_tools_prune_results(0), 1);
  unsetenv("HOME");  // the account's own home, never a shared /tmp
  char buf[512];
  ASSERT_EQ(morvek_tools_results_dir(buf, sizeof buf), 0);
  EXPECT_NE(std::string(buf).rfind("/tmp/", 0), 0u);
}

}  // namespace

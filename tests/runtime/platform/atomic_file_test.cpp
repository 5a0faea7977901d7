// Atomic replacement: a failed write (file-size limit in a helper process)
// leaves the target byte-identical with no temporary file behind; a good
// write leaves mode 0600 whatever the old mode; begin refuses leftovers and
// planted links.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/platform/atomic_file.h"
#include "runtime/platform/atomic_file_internal.h"
#include "support/testkit.h"

namespace {

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
    closedir(d);
  }
  return out;
}

bool has_tmp(const std::string &dir) {
  for (const std::string &n : names_in(dir))
    if (n.find(".tmp.") != std::string::npos) return true;
  return false;
}

unsigned mode_of(const std::string &p) {
  struct stat s;
  return stat(p.c_str(), &s) == 0 ? (s.st_mode & 07777) : 0;
}

// Temporary names come from a counter while a test holds this, so it can
// plant files at the names the next begin will try.
int s_next_suffix = 0;
struct CountedSuffixes {
  CountedSuffixes() {
    s_next_suffix = 0;
    morvek_file_atomic_set_suffix_source([](char *text) { snprintf(text, 9, "%08x", s_next_suffix++); });
  }
  ~CountedSuffixes() { morvek_file_atomic_set_suffix_source(nullptr); }
};
std::string tmp_name(const std::string &target, int n) {
  char suffix[9];
  snprintf(suffix, sizeof suffix, "%08x", n);
  return target + ".tmp." + std::to_string(getpid()) + "." + suffix;
}

// Runs morvek_file_write_atomic in a child whose files may not grow past
// 1024 bytes (as under `ulimit -f 1`) with SIGXFSZ ignored, so writes fail
// with EFBIG. Returns the call's result as the child reports it.
int write_under_size_limit(const std::string &target, const std::string &data, int sync) {
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {1024, 1024};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(255);
    int rc = morvek_file_write_atomic(target.c_str(), data.data(), data.size(), sync);
    _exit(rc > 0 || rc < -254 ? 255 : -rc);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 1000;
  return -WEXITSTATUS(status);
}

TEST(AtomicFile, FailedWriteLeavesTargetIntact) {
  struct Case {
    const char *what;
    size_t len;
    int sync;
    int rc;
  };
  // Large data fails in the stream write itself (short write, -5); small data
  // sits in the stream buffer and fails at the flush (sync) or at the close.
  const Case cases[] = {
      {"short write", 64 * 1024, 0, -5},
      {"short write, sync", 64 * 1024, 1, -5},
      {"flush before sync", 2000, 1, -EFBIG},
      {"close", 2000, 0, -EFBIG},
  };
  for (const Case &c : cases) {
    testkit::TempDir tmp;
    std::string target = tmp.file("config");
    std::string old = testkit::pseudo_random_bytes(3000, 7);
    testkit::write_file(target, old);
    ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    EXPECT_EQ(write_under_size_limit(target, testkit::pseudo_random_bytes(c.len, 9), c.sync), c.rc) << c.what;
    EXPECT_EQ(testkit::read_file(target), old) << c.what;
    EXPECT_EQ(mode_of(target), 0644u) << c.what;
    EXPECT_FALSE(has_tmp(tmp.path())) << c.what;
  }
}

TEST(AtomicFile, GoodWriteReplacesWithMode0600) {
  for (int sync : {0, 1}) {
    for (unsigned old_mode : {0644u, 0755u, 0400u}) {
      testkit::TempDir tmp;
      std::string target = tmp.file("t");
      testkit::write_file(target, "old contents that are longer");
      ASSERT_EQ(chmod(target.c_str(), old_mode), 0);
      mode_t old_umask = umask(0);  // a permissive umask must not widen the mode
      int rc = morvek_file_write_atomic(target.c_str(), "new", 3, sync);
      umask(old_umask);
      EXPECT_EQ(rc, 0) << sync << " " << old_mode;
      EXPECT_EQ(testkit::read_file(target), "new");
      EXPECT_EQ(mode_of(target), 0600u) << sync << " " << old_mode;
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"t"});
    }
  }
  testkit::TempDir tmp;
  std::string target = tmp.file("empty");
  testkit::write_file(target, "something");
  EXPECT_EQ(morvek_file_write_atomic(target.c_str(), "", 0, 1), 0);
  EXPECT_EQ(testkit::read_file(target), "");
  EXPECT_EQ(morvek_file_write_atomic(target.c_str(), nullptr, 0, 0), 0);
  EXPECT_EQ(morvek_file_write_atomic(target.c_str(), nullptr, 1, 0), -22);
}

TEST(AtomicFile, BeginRefusals) {
  testkit::TempDir tmp;
  std::string target = tmp.file("t");
  testkit::write_file(target, "orig");
  std::string long_path = tmp.path() + "/" + std::string(4096 - tmp.path().size() - 1, 'a');
  morvek_atomic_file_t f;

  struct Case {
    const char *what;
    const char *path;
    int rc;
  };
  const Case cases[] = {
      {"NULL", nullptr, -22},
      {"empty", "", -22},
      {"4096 bytes", long_path.c_str(), -36},
  };
  for (const Case &c : cases) EXPECT_EQ(morvek_file_atomic_begin(&f, c.path), c.rc) << c.what;
  EXPECT_EQ(morvek_file_atomic_begin(nullptr, target.c_str()), -22);
  std::string in_missing = tmp.file("no/such/file");
  EXPECT_EQ(morvek_file_atomic_begin(&f, in_missing.c_str()), -ENOENT);

}

// A stale temporary (a killed process with the same id) and planted links at
// the names a begin picks are skipped, never written through or removed; the
// save succeeds. Only when every try is taken does begin give up with -17.
TEST(AtomicFile, StaleTemporariesAndPlantedLinksAreSkipped) {
  testkit::TempDir tmp;
  std::string target = tmp.file("t");
  testkit::write_file(target, "orig");
  std::string victim = tmp.file("victim");
  testkit::write_file(victim, "precious");
  CountedSuffixes counted;
  testkit::write_file(tmp_name(target, 0), "stale");
  ASSERT_EQ(symlink(victim.c_str(), tmp_name(target, 1).c_str()), 0);
  ASSERT_EQ(symlink(tmp.file("nowhere").c_str(), tmp_name(target, 2).c_str()), 0);
  EXPECT_EQ(morvek_file_write_atomic(target.c_str(), "new", 3, 0), 0);
  EXPECT_EQ(testkit::read_file(target), "new");
  EXPECT_EQ(testkit::read_file(tmp_name(target, 0)), "stale");
  EXPECT_EQ(testkit::read_file(victim), "precious");
  EXPECT_EQ(access(tmp.file("nowhere").c_str(), F_OK), -1);
  EXPECT_EQ(s_next_suffix, 4);

  // Every one of the 8 names taken: -17, nothing written anywhere.
  s_next_suffix = 0;
  for (int i = 3; i < 8; i++) testkit::write_file(tmp_name(target, i), "stale");
  morvek_atomic_file_t f;
  EXPECT_EQ(morvek_file_atomic_begin(&f, target.c_str()), -17);
  EXPECT_EQ(testkit::read_file(target), "new");
  EXPECT_EQ(testkit::read_file(victim), "precious");
}

// A write that failed inside the stream (file-size limit) leaves the error
// flag; the final flush has nothing to fail on, and the commit must still
// refuse the incomplete temporary.
TEST(AtomicFile, CommitRefusesAStreamWithAFailedWrite) {
  for (int sync : {0, 1}) {
    testkit::TempDir tmp;
    std::string target = tmp.file("t");
    std::string old = testkit::pseudo_random_bytes(3000, 3);
    testkit::write_file(target, old);
    pid_t pid = fork();
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {1024, 1024};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(255);
      morvek_atomic_file_t f;
      if (morvek_file_atomic_begin(&f, target.c_str()) != 0) _exit(254);
      std::string big = testkit::pseudo_random_bytes(64 * 1024, 5);
      (void)!fwrite(big.data(), 1, big.size(), morvek_file_atomic_stream(&f));
      int rc = morvek_file_atomic_commit(&f, sync);
      _exit(-rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 5) << sync;
    EXPECT_EQ(testkit::read_file(target), old) << sync;
    EXPECT_FALSE(has_tmp(tmp.path())) << sync;
  }
}

TEST(AtomicFile, BeginCommitAbortCycle) {
  testkit::TempDir tmp;
  std::string target = tmp.file("t");
  testkit::write_file(target, "orig");
  morvek_atomic_file_t f;
  ASSERT_EQ(morvek_file_atomic_begin(&f, target.c_str()), 0);
  FILE *s = morvek_file_atomic_stream(&f);
  ASSERT_NE(s, nullptr);
  fputs("partial", s);
  morvek_file_atomic_abort(&f);
  EXPECT_EQ(morvek_file_atomic_stream(&f), nullptr);
  morvek_file_atomic_abort(&f);  // already inactive: nothing
  EXPECT_EQ(morvek_file_atomic_commit(&f, 0), -22);
  EXPECT_EQ(morvek_file_atomic_commit(nullptr, 0), -22);
  EXPECT_EQ(testkit::read_file(target), "orig");
  EXPECT_FALSE(has_tmp(tmp.path()));

  ASSERT_EQ(morvek_file_atomic_begin(&f, target.c_str()), 0);
  fputs("whole", morvek_file_atomic_stream(&f));
  EXPECT_EQ(testkit::read_file(target), "orig") << "untouched before the commit";
  EXPECT_EQ(morvek_file_atomic_commit(&f, 1), 0);
  EXPECT_EQ(f.active, 0);
  EXPECT_EQ(testkit::read_file(target), "whole");
  EXPECT_FALSE(has_tmp(tmp.path()));

  // A rename that fails (the target is a non-empty folder) removes the temporary file.
  std::string dir_target = tmp.file("dir");
  ASSERT_EQ(mkdir(dir_target.c_str(), 0700), 0);
  testkit::write_file(dir_target + "/x", "x");
  ASSERT_EQ(morvek_file_atomic_begin(&f, dir_target.c_str()), 0);
  EXPECT_EQ(morvek_file_atomic_commit(&f, 1), -EISDIR);
  EXPECT_EQ(f.active, 0);
  EXPECT_FALSE(has_tmp(tmp.path()));
}

TEST(AtomicFile, OpenTemp) {
  testkit::TempDir tmp;
  std::string target = tmp.file("t");
  char name[4096];
  errno = 0;
  EXPECT_EQ(morvek_file_open_temp(target.c_str(), "w", name, sizeof name), nullptr);
  EXPECT_EQ(errno, EINVAL);
  FILE *f = morvek_file_open_temp(target.c_str(), "wb", name, sizeof name);
  ASSERT_NE(f, nullptr);
  std::string n = name;
  const std::string prefix = target + ".tmp." + std::to_string(getpid()) + ".";
  EXPECT_EQ(n.rfind(prefix, 0), 0u) << n;
  EXPECT_EQ(n.size(), prefix.size() + 6);
  EXPECT_EQ(mode_of(n), 0600u);
  fputs("x", f);
  fclose(f);
  EXPECT_EQ(testkit::read_file(n), "x");
  unlink(n.c_str());

  // Too small a buffer: nothing is left behind.
  char small[8];
  errno = 0;
  EXPECT_EQ(morvek_file_open_temp(target.c_str(), "wb", small, sizeof small), nullptr);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(names_in(tmp.path()).empty());

  errno = 0;
  EXPECT_EQ(morvek_file_fopen(nullptr, "r"), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace

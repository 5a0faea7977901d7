// Platform layer: directory creation, listing, the result codes of each row,
// process statistics, the private temporary directory with its sweep of dead
// processes' folders, and tree removal that never leaves the tree.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/platform/sys.h"
#include "runtime/platform/sys_resolve.h"
#include "support/testkit.h"

namespace {

// Runs the platform layer against the real system: the tests build files, links, pipes and child
// processes, call the morvek_sys functions, then compare the result, errno and what is left on
// disk. Paths are checked with lstat, so a link is judged as itself and not as its target.
// Failures come back in two ways, as a negative errno value or as -1 with errno set, which is why
// the tables clear errno before a call and save it right after. The environment, the working
// directory, the cached private directory and the resolver table belong to the whole process, so
// tests that change them put them back.
bool exists(const std::string &p) {
  struct stat s;
  return lstat(p.c_str(), &s) == 0;
}

// A symlink to a folder gives false here, so a true result means a real folder stands at the path.
bool is_dir(const std::string &p) {
  struct stat s;
  return lstat(p.c_str(), &s) == 0 && S_ISDIR(s.st_mode);
}

// The mask keeps the setuid, setgid and sticky bits too, so equality with 0700 also proves those
// are clear. A path that cannot be read gives 0, which no caller expects as a mode.
unsigned mode_of(const std::string &p) {
  struct stat s;
  return lstat(p.c_str(), &s) == 0 ? (s.st_mode & 07777) : 0;
}

// Sets (or unsets, for nullopt) an environment variable for one scope.
class EnvGuard {
 public:
  EnvGuard(const char *name, std::optional<std::string> value) : name_(name) {
    // Copies the old value before setenv or unsetenv runs, because the pointer from getenv may not
    // survive a change to the variable.
    if (const char *old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // Guards on one name may nest: the inner one ends first and restores the outer one's value. A
  // variable that was unset at the start is unset again, not left as an empty string.
  ~EnvGuard() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Borrowed, not copied: the name must outlive the guard, which string literals do.
  const char *name_;
  std::optional<std::string> old_;
};

// Keeps the process-wide private directory cache out of other tests.
struct TmpdirScope {
  TmpdirScope() { morvek_sys_tmpdir_forget(); }
  ~TmpdirScope() { morvek_sys_tmpdir_forget(); }
};

TEST(SysMkdirP, CreatesNestedAndReportsCodes) {
  testkit::TempDir tmp;
  std::string file = tmp.file("plain");
  testkit::write_file(file, "x");
  // The filler makes the whole path 4096 bytes: with a 20-byte base it is 4096 - 20 - 1 = 4075
  // letters after the slash. Linux's path limit of 4096 counts the closing NUL, so this is one
  // byte too long.
  std::string long_path = tmp.path() + "/" + std::string(4096 - tmp.path().size() - 1, 'a');
  ASSERT_EQ(long_path.size(), 4096u);

  struct Case {
    const char *what;
    std::string path;
    int rc;
    int err;
  };
  // The rows run in order on one tree: "again" relies on the first row having made a/b/c already.
  const Case cases[] = {
      {"nested with trailing slash", tmp.file("a/b/c/"), 0, 0},
      {"again", tmp.file("a/b/c/"), 0, 0},
      {"double slashes", tmp.file("d//e///"), 0, 0},
      {"over a file", file, -1, ENOTDIR},
      {"below a file", file + "/sub/x", -1, ENOTDIR},
      {"4096 bytes", long_path, -1, ENAMETOOLONG},
      {"empty", "", -1, EINVAL},
  };
  for (const Case &c : cases) {
    errno = 0;
    int rc = morvek_sys_mkdir_p(c.path.c_str(), 0755);
    int err = errno;
    EXPECT_EQ(rc, c.rc) << c.what;
    // errno is compared for failing rows alone, since a call that succeeds may still leave a value
    // in it.
    if (c.rc != 0) {
      EXPECT_EQ(err, c.err) << c.what;
    }
  }
  // NULL is tested outside the table because a std::string cannot be built from a null pointer.
  errno = 0;
  EXPECT_EQ(morvek_sys_mkdir_p(nullptr, 0755), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(is_dir(tmp.file("a")) && is_dir(tmp.file("a/b")) && is_dir(tmp.file("a/b/c")));
  EXPECT_TRUE(is_dir(tmp.file("d/e")));
  // The two rows that ran into this file must have left its content as it was.
  EXPECT_EQ(testkit::read_file(file), "x");
}

TEST(SysMkdirP, RelativePath) {
  testkit::TempDir tmp;
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  int rc = morvek_sys_mkdir_p("a/b/c/", 0700);
  // The path is relative, so this has to be evaluated before the directory is changed back.
  bool made = is_dir("a/b/c");
  // Returns to the old directory before the results are judged, so a failed expectation does not
  // leave later tests in the temporary folder.
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(made);
}

// Each row: the call and the code the platform layer promises for it.
TEST(SysCodes, EachRowGivesItsCode) {
  testkit::TempDir tmp;
  std::string missing = tmp.file("missing");
  std::string file = tmp.file("f");
  testkit::write_file(file, "data");
  std::string link = tmp.file("l");
  // The target text is 5 bytes long and names nothing in the temporary folder. The readlink checks
  // use the length, and the stat check further down needs the link to dangle.
  ASSERT_EQ(symlink("12345", link.c_str()), 0);
  morvek_sys_stat_t st;
  char buf[64];
  size_t len = 0;
  int code = 0, sig = 0;
  int cols = 0, rows = 0;
  struct timespec ts;

  struct Case {
    const char *what;
    // Returning long lets calls with different integer results share one table. The call is made
    // in the loop below, after errno is cleared, and not while the table is built.
    std::function<long()> call;
    long rc;
    int err;  // errno to expect for -1 results, 0 for none
  };
  // A row with a nonzero last column expects the reason in errno. In the other failing rows the
  // returned value is all that is checked.
  const Case cases[] = {
      {"mkdir NULL", [] { return morvek_sys_mkdir(nullptr, 0700); }, -22, 0},
      {"mkdir existing", [&] { return morvek_sys_mkdir(tmp.path().c_str(), 0700); }, -EEXIST, 0},
      {"unlink missing", [&] { return morvek_sys_unlink(missing.c_str()); }, -ENOENT, 0},
      {"rename NULL", [&] { return morvek_sys_rename(nullptr, file.c_str()); }, -22, 0},
      {"rename missing", [&] { return morvek_sys_rename(missing.c_str(), file.c_str()); }, -ENOENT, 0},
      {"chmod missing", [&] { return morvek_sys_chmod(missing.c_str(), 0600); }, -ENOENT, 0},
      {"symlink NULL", [&] { return morvek_sys_symlink(nullptr, missing.c_str()); }, -22, 0},
      {"stat missing", [&] { return morvek_sys_stat(missing.c_str(), &st); }, -ENOENT, 0},
      {"stat NULL record", [&] { return morvek_sys_stat(file.c_str(), nullptr); }, -22, 0},
      {"lstat NULL path", [&] { return morvek_sys_lstat(nullptr, &st); }, -22, 0},
      {"readlink exact fit", [&] { return morvek_sys_readlink(link.c_str(), buf, 5, &len); }, -36, 0},
      {"readlink of a file", [&] { return morvek_sys_readlink(file.c_str(), buf, 64, &len); }, -EINVAL, 0},
      {"readlink NULL", [&] { return morvek_sys_readlink(nullptr, buf, 64, &len); }, -22, 0},
      {"flock negative fd", [] { return morvek_sys_flock(-1, MORVEK_SYS_LOCK_EX); }, -1, EBADF},
      {"flock no kind", [] { return morvek_sys_flock(0, MORVEK_SYS_LOCK_NB); }, -1, EINVAL},
      {"mkstemps NULL", [] { return morvek_sys_mkstemps(nullptr, 0); }, -22, 0},
      {"realpath missing", [&] { return morvek_sys_realpath(missing.c_str(), buf); }, -ENOENT, 0},
      {"getline NULL", [] { return (long)morvek_sys_getline(nullptr, nullptr, stdin); }, -22, 0},
      {"kill pid 0", [] { return morvek_sys_kill(0, 0); }, -1, EINVAL},
      {"kill_group pid -1", [] { return morvek_sys_kill_group(-1, 0); }, -1, EINVAL},
      {"pid_alive 0", [] { return morvek_sys_pid_alive(0); }, 0, 0},
      {"pid_alive self", [] { return morvek_sys_pid_alive(getpid()); }, 1, 0},
      {"pid_alive init", [] { return morvek_sys_pid_alive(1); }, 1, 0},
      {"try_wait pid 0", [&] { return morvek_sys_try_wait(0, &code, &sig); }, -22, 0},
      {"try_wait not a child", [&] { return morvek_sys_try_wait(1, &code, &sig); }, -ECHILD, 0},
      {"proc_stats NULL", [] { return morvek_sys_proc_stats(getpid(), nullptr); }, -22, 0},
      {"proc_stats pid 0", [] {
         // A real record is passed so that the pid is the one bad argument in this row.
         morvek_sys_proc_stats_t ps;
         return morvek_sys_proc_stats(0, &ps);
       }, -22, 0},
      {"proc_stats no such pid", [] {
         // This number is above the largest pid Linux can hand out, so no process can have it.
         morvek_sys_proc_stats_t ps;
         return morvek_sys_proc_stats(999999999, &ps);
       }, -3, 0},
      {"isatty -1", [] { return morvek_sys_isatty(-1); }, -1, 0},
      {"term_size negative fd", [&] { return morvek_sys_term_size(-1, &cols, &rows); }, -1, 0},
      {"term_get NULL", [] { return morvek_sys_term_get(0, nullptr); }, -1, EINVAL},
      {"term_set NULL", [] { return morvek_sys_term_set(0, nullptr); }, 0, 0},
      {"term_raw NULL", [] { return morvek_sys_term_raw(0, nullptr); }, -1, EINVAL},
      {"clock NULL", [] { return morvek_sys_clock(0, nullptr); }, -1, EINVAL},
      {"clock wall", [&] { return morvek_sys_clock(1, &ts); }, 0, 0},
      {"random_fill NULL", [] { return morvek_sys_random_fill(nullptr, 8); }, -1, EINVAL},
      {"random_fill length 0", [&] { return morvek_sys_random_fill(buf, 0); }, -1, EINVAL},
      {"random_fill", [&] { return morvek_sys_random_fill(buf, sizeof buf); }, 0, 0},
      {"copy_str NULL text", [&] { return morvek_sys_copy_str(buf, sizeof buf, nullptr); }, -1, 0},
      {"no_value", [&] { return morvek_sys_no_value(buf, sizeof buf); }, -1, 0},
      {"info NULL", [] { return morvek_sys_info(nullptr); }, -1, 0},
      {"open NULL", [] { return morvek_sys_open(nullptr, O_RDONLY, 0); }, -22, 0},
      {"open missing", [&] { return morvek_sys_open(missing.c_str(), O_RDONLY, 0); }, -ENOENT, 0},
      {"close bad fd", [] { return morvek_sys_close(-1); }, -EBADF, 0},
      {"read NULL", [] { return (long)morvek_sys_read(0, nullptr, 1); }, -22, 0},
      {"connect NULL", [] { return morvek_sys_connect(0, nullptr, 0); }, -22, 0},
      {"fclose NULL", [] { return morvek_sys_fclose(nullptr); }, -22, 0},
      {"feof NULL", [] { return morvek_sys_feof(nullptr); }, -22, 0},
      {"tmpdir_remove when none", [] {
         // Forgets whatever directory an earlier test cached, so that there really is none to
         // remove.
         TmpdirScope s;
         return morvek_sys_tmpdir_remove();
       }, 0, 0},
      {"remove_tree NULL", [] { return morvek_sys_remove_tree(nullptr, 0); }, -22, 0},
      {"remove_tree missing", [&] { return morvek_sys_remove_tree(missing.c_str(), 0); }, -ENOENT, 0},
      {"private_dir NULL", [] { return morvek_sys_private_dir(nullptr); }, -1, 0},
      {"private_dir over a file", [&] { return morvek_sys_private_dir(file.c_str()); }, -1, 0},
  };
  for (const Case &c : cases) {
    errno = 0;
    long rc = c.call();
    // Saved at once, because the expectation macros may make calls that change errno.
    int err = errno;
    EXPECT_EQ(rc, c.rc) << c.what;
    if (c.err) {
      EXPECT_EQ(err, c.err) << c.what;
    }
  }
  // Rows whose slots carry part of the result.
  EXPECT_EQ(morvek_sys_readlink(link.c_str(), buf, 5, &len), -36);
  // The call that failed for lack of room still reports the length: 5 bytes of text filled the
  // buffer and left no place for the NUL. With capacity 6 the same link fits.
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(morvek_sys_readlink(link.c_str(), buf, 6, &len), 0);
  EXPECT_EQ(len, 5u);
  EXPECT_STREQ(buf, "12345");
  int fd = open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // A regular file has no terminal size, so the call fails, yet it must still fill in the fallback
  // of 80 by 24.
  EXPECT_EQ(morvek_sys_term_size(fd, &cols, &rows), -1);
  EXPECT_EQ(cols, 80);
  EXPECT_EQ(rows, 24);
  EXPECT_EQ(morvek_sys_isatty(fd), 0);
  // Shared wins over exclusive; exclusive over unlock.
  EXPECT_EQ(morvek_sys_flock(fd, MORVEK_SYS_LOCK_SH | MORVEK_SYS_LOCK_EX | MORVEK_SYS_LOCK_NB), 0);
  // A second open is needed: flock locks belong to the open file description, so fd2 competes with
  // fd even inside one process, which a dup of fd would not.
  int fd2 = open(file.c_str(), O_RDONLY);
  // Succeeds only if the first call took a shared lock; had it taken the exclusive one, this would
  // be refused.
  EXPECT_EQ(morvek_sys_flock(fd2, MORVEK_SYS_LOCK_SH | MORVEK_SYS_LOCK_NB), 0);
  EXPECT_EQ(morvek_sys_flock(fd2, MORVEK_SYS_LOCK_UN), 0);
  // fd2 has just dropped its own lock, so the refusal comes from the shared lock that fd still
  // holds.
  EXPECT_EQ(morvek_sys_flock(fd2, MORVEK_SYS_LOCK_EX | MORVEK_SYS_LOCK_NB), -EWOULDBLOCK);
  close(fd2);
  close(fd);
  // Capacity 4 leaves room for 3 bytes and the NUL, and the result is the length stored, not the 6
  // bytes of the source.
  EXPECT_EQ(morvek_sys_copy_str(buf, 4, "abcdef"), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(morvek_sys_stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.size, 4);
  EXPECT_EQ(st.is_file, 1);
  EXPECT_EQ(morvek_sys_stat(link.c_str(), &st), -ENOENT);  // dangling: follows
  EXPECT_EQ(morvek_sys_lstat(link.c_str(), &st), 0);
  EXPECT_EQ(st.is_symlink, 1);
  EXPECT_EQ(st.is_file, 0);
}

TEST(SysTryWait, ReportsExitAndSignal) {
  pid_t a = fork();
  // The child leaves through _exit so that it does not run the test program's exit handlers or
  // flush its copied output buffers.
  if (a == 0) _exit(7);
  pid_t b = fork();
  if (b == 0) {
    pause();
    _exit(0);
  }
  int code = 0, sig = 0, rc = 0;
  // Polls for up to 500 x 10 ms, about 5 seconds. A result of 0 means the child is still running;
  // if it never ends, rc stays 0 and the next check fails.
  for (int i = 0; i < 500 && (rc = morvek_sys_try_wait(a, &code, &sig)) == 0; i++) usleep(10000);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(code, 7);
  // The second child is still paused, so this has to return 0 without blocking.
  EXPECT_EQ(morvek_sys_try_wait(b, &code, &sig), 0);
  ASSERT_EQ(morvek_sys_kill(b, SIGKILL), 0);
  for (int i = 0; i < 500 && (rc = morvek_sys_try_wait(b, &code, &sig)) == 0; i++) usleep(10000);
  EXPECT_EQ(rc, 1);
  // Death by a signal gives no exit code: code is set to -1 and the signal number arrives in sig.
  EXPECT_EQ(code, -1);
  EXPECT_EQ(sig, SIGKILL);
}

TEST(SysReaddir, ClassifiesEveryEntry) {
  testkit::TempDir tmp;
  ASSERT_EQ(mkdir(tmp.file("sub").c_str(), 0700), 0);
  testkit::write_file(tmp.file("file"), "x");
  ASSERT_EQ(symlink("sub", tmp.file("to_sub").c_str()), 0);
  ASSERT_EQ(mkfifo(tmp.file("fifo").c_str(), 0600), 0);
  morvek_sys_dir_t *d = morvek_sys_opendir(tmp.path().c_str());
  ASSERT_NE(d, nullptr);
  // Keyed by name because a directory is listed in no fixed order.
  std::map<std::string, std::array<int, 3>> seen;
  while (const morvek_sys_dirent_t *e = morvek_sys_readdir(d)) {
    EXPECT_EQ(strlen(e->name), e->len);
    seen[e->name] = {e->is_dir, e->is_file, e->is_symlink};
  }
  morvek_sys_closedir(d);
  morvek_sys_closedir(nullptr);
  // This count must come before the lookups below: operator[] adds an all-zero entry for an absent
  // name, which would make a lost fifo look correct.
  EXPECT_EQ(seen.size(), 6u);  // ".", ".." and the four made here
  EXPECT_EQ(seen["."], (std::array<int, 3>{1, 0, 0}));
  EXPECT_EQ(seen[".."], (std::array<int, 3>{1, 0, 0}));
  EXPECT_EQ(seen["sub"], (std::array<int, 3>{1, 0, 0}));
  EXPECT_EQ(seen["file"], (std::array<int, 3>{0, 1, 0}));
  // A link to a folder is reported as a link alone, not also as a folder.
  EXPECT_EQ(seen["to_sub"], (std::array<int, 3>{0, 0, 1}));
  EXPECT_EQ(seen["fifo"], (std::array<int, 3>{0, 0, 0}));
  errno = 0;
  EXPECT_EQ(morvek_sys_opendir(tmp.file("file").c_str()), nullptr);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(SysProcStats, CommandNameWithParenthesis) {
  testkit::TempDir tmp;
  // The status line in /proc puts the command name in parentheses, so a name holding ")" and a
  // space would shift the fields of a parser that stops at the first closing one.
  std::string exe = tmp.file("a) b");
  // The kernel takes the command name from the executable's file name and not from argv[0], hence
  // a copy of sleep under the odd name.
  ASSERT_EQ(testkit::run_shell("cp /bin/sleep " + testkit::shell_quote(exe)).status, 0);
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), "a) b", "30", (char *)nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the exec has happened (the name in the status file changes).
  std::string want = "a) b";
  // Before the exec the child is still a copy of the test program, and its figures would be
  // measured instead. The name is compared as a prefix because the comm file ends in a newline.
  for (int i = 0; i < 500; i++) {
    std::string comm = testkit::read_file("/proc/" + std::to_string(pid) + "/comm");
    if (comm.rfind(want, 0) == 0) break;
    usleep(10000);
  }
  morvek_sys_proc_stats_t ps;
  int rc = morvek_sys_proc_stats(pid, &ps);
  // The child is killed and reaped before the result is asserted, so a failure does not leave a
  // 30-second sleeper behind.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(ps.state == 'S' || ps.state == 'R') << ps.state;
  EXPECT_EQ(ps.threads, 1);
  EXPECT_GT(ps.resident_bytes, 0);
  EXPECT_GE(ps.virtual_bytes, ps.resident_bytes);
  EXPECT_GE(ps.user_ms, 0);

  ASSERT_EQ(morvek_sys_proc_stats(getpid(), &ps), 0);
  EXPECT_GE(ps.threads, 1);
}

TEST(SysEnv, SourcesAndFallbacks) {
  char buf[256];
  {
    // An empty TMPDIR has to count as unset: both blocks expect "/tmp", length 4.
    EnvGuard t("TMPDIR", std::string());
    EXPECT_EQ(morvek_sys_tmp_base(buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "/tmp");
  }
  {
    EnvGuard t("TMPDIR", std::nullopt);
    EXPECT_EQ(morvek_sys_tmp_base(buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "/tmp");
  }
  {
    EnvGuard h("HOME", std::string());
    // Junk is put in first to show that a failed call empties the buffer rather than leaving old
    // text.
    strcpy(buf, "junk");
    EXPECT_EQ(morvek_sys_home_dir(buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "");
  }
  {
    // The empty USER is passed over and LOGNAME supplies the 2 bytes of "lg".
    EnvGuard u("USER", std::string()), l("LOGNAME", std::string("lg"));
    EXPECT_EQ(morvek_sys_user_name(buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "lg");
  }
  {
    // LC_ALL is unset and LC_MESSAGES empty, so the value comes from LANG: "C.UTF-8", 7 bytes.
    EnvGuard a("LC_ALL", std::nullopt), m("LC_MESSAGES", std::string()), l("LANG", std::string("C.UTF-8"));
    EXPECT_EQ(morvek_sys_locale(buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "C.UTF-8");
  }
  morvek_sys_info_t info;
  ASSERT_EQ(morvek_sys_info(&info), 0);
  EXPECT_STREQ(info.platform, "linux");
  EXPECT_STREQ(info.sysname, "Linux");
  EXPECT_EQ(info.pid, getpid());
  EXPECT_GT(morvek_sys_machine(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, info.machine);
  EXPECT_GT(morvek_sys_os_version(buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), std::string(info.sysname) + " " + info.release);
  EXPECT_STREQ(morvek_sys_platform_name(), "linux");
}

TEST(SysTeeStream, CopiesEachWriteToTheCallback) {
  testkit::TempDir tmp;
  std::string path = tmp.file("out");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  std::vector<std::string> chunks;
  // The lambda captures nothing, so it can be passed as a plain function pointer, and the vector
  // travels through the user pointer. chunks must therefore outlive the stream.
  FILE *f = morvek_sys_tee_stream(
      fd, [](const char *d, size_t n, void *ud) { static_cast<std::vector<std::string> *>(ud)->emplace_back(d, n); },
      &chunks);
  ASSERT_NE(f, nullptr);
  fputs("hello ", f);
  EXPECT_EQ(chunks.size(), 1u);  // unbuffered: seen at once
  fprintf(f, "%d\n", 42);
  fclose(f);
  // The descriptor stays open for its owner.
  EXPECT_EQ(write(fd, "!", 1), 1);
  close(fd);
  std::string joined;
  // The formatted print may arrive in more than one piece, so the joined text is compared and not
  // the number of chunks.
  for (auto &c : chunks) joined += c;
  EXPECT_EQ(joined, "hello 42\n");
  // The "!" was written straight to the descriptor, so it is in the file but not in the chunks.
  EXPECT_EQ(testkit::read_file(path), "hello 42\n!");
}

TEST(SysPrivateDir, RefusesLinksFilesAndResetsMode) {
  testkit::TempDir tmp;
  std::string d = tmp.file("d");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  EXPECT_EQ(morvek_sys_private_dir(d.c_str()), 0);
  EXPECT_EQ(mode_of(d), 0700u);
  // A link to a folder of ours is refused, and its target's mode is untouched.
  std::string other = tmp.file("other");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask; the chmod makes it exactly 0755, which the check after the
  // refusal depends on.
  ASSERT_EQ(chmod(other.c_str(), 0755), 0);
  std::string link = tmp.file("link");
  ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
  EXPECT_EQ(morvek_sys_private_dir(link.c_str()), -1);
  EXPECT_EQ(mode_of(other), 0755u);
  EXPECT_EQ(morvek_sys_private_dir(tmp.file("new").c_str()), 0);
  EXPECT_EQ(mode_of(tmp.file("new")), 0700u);
  // Creates the last level alone: a missing parent is a failure here, unlike in
  // morvek_sys_mkdir_p.
  EXPECT_EQ(morvek_sys_private_dir(tmp.file("no/parent").c_str()), -1);
}

// The member order matters: env reads tmp.path(), so tmp has to be declared first. On teardown
// TMPDIR is restored, then the cached path is forgotten, and tmp goes last.
class SysTmpdir : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  TmpdirScope scope;
  EnvGuard env{"TMPDIR", tmp.path()};

  // The layout expected for the per-user folder: for uid 1000 and n = 0 it is
  // <base>/morvek-1000-0.
  std::string candidate(int n) const {
    return tmp.path() + "/morvek-" + std::to_string(getuid()) + "-" + std::to_string(n);
  }
};

TEST_F(SysTmpdir, LayoutAndCache) {
  char buf[4096];
  ASSERT_EQ(morvek_sys_tmpdir(buf, sizeof buf), 0);
  std::string want = candidate(0) + "/" + std::to_string(getpid());
  EXPECT_EQ(buf, want);
  EXPECT_EQ(mode_of(candidate(0)), 0700u);
  EXPECT_EQ(mode_of(want), 0700u);
  char small[8];
  // A path that does not fit in 8 bytes must be an error even though the directory is already
  // cached.
  EXPECT_EQ(morvek_sys_tmpdir(small, sizeof small), -1);
  {
    // Cached: a changed base does not move it.
    EnvGuard t("TMPDIR", std::string("/nonexistent"));
    ASSERT_EQ(morvek_sys_tmpdir(buf, sizeof buf), 0);
    EXPECT_EQ(buf, want);
  }
  // Puts a file in the folder so that the removal has to empty it first.
  testkit::write_file(want + "/f", "x");
  EXPECT_EQ(morvek_sys_tmpdir_remove(), 0);
  EXPECT_FALSE(exists(want));
  // The per-user level stays, since other processes of the same user may have folders in it.
  EXPECT_TRUE(is_dir(candidate(0)));
}

TEST_F(SysTmpdir, SkipsRefusedCandidates) {
  // A symlink at n = 0 (pointing at a folder we own) and a file at n = 1 are
  // refused; n = 2 is used.
  std::string elsewhere = tmp.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), candidate(0).c_str()), 0);
  testkit::write_file(candidate(1), "not a folder");
  char buf[4096];
  ASSERT_EQ(morvek_sys_tmpdir(buf, sizeof buf), 0);
  EXPECT_EQ(buf, candidate(2) + "/" + std::to_string(getpid()));
  // Looks behind the link: refusing the candidate must also mean that nothing was created in its
  // target.
  EXPECT_FALSE(exists(elsewhere + "/" + std::to_string(getpid())));
}

TEST_F(SysTmpdir, SkipsAnotherUsersFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  // The mode is already the 0700 a good candidate has, which leaves the owner as the reason for
  // skipping it.
  ASSERT_EQ(mkdir(candidate(0).c_str(), 0700), 0);
  ASSERT_EQ(chown(candidate(0).c_str(), 65534, 65534), 0);
  char buf[4096];
  ASSERT_EQ(morvek_sys_tmpdir(buf, sizeof buf), 0);
  EXPECT_EQ(buf, candidate(1) + "/" + std::to_string(getpid()));
}

TEST_F(SysTmpdir, FailsWhenBaseMissing) {
  EnvGuard t("TMPDIR", tmp.file("missing"));
  char buf[4096];
  EXPECT_EQ(morvek_sys_tmpdir(buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

// A helper process makes its private folder, reports the path and waits.
struct Holder {
  // Stays -1 when the pipe or the fork fails, so callers must check it before they use or kill it.
  pid_t pid = -1;
  std::string dir;
};

// The child reports its folder through a pipe and then sleeps for good, so the caller has to kill
// and reap it. If the child fails before reporting, dir comes back empty.
Holder start_holder() {
  int p[2];
  Holder h;
  if (pipe(p) != 0) return h;
  h.pid = fork();
  if (h.pid == 0) {
    close(p[0]);
    // fork copied the parent's cached path, which carries the parent's pid; without this the child
    // would report that folder instead of making its own.
    morvek_sys_tmpdir_forget();
    char buf[4096];
    if (morvek_sys_tmpdir(buf, sizeof buf) != 0) _exit(1);
    std::string f = std::string(buf) + "/work";
    int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) close(fd);
    (void)!write(p[1], buf, strlen(buf));
    // Closing the write end ends the parent's read loop while the child lives on.
    close(p[1]);
    for (;;) pause();
  }
  // The parent's own copy of the write end must go too, or the loop below would never see the end
  // of the data.
  close(p[1]);
  char buf[4096];
  ssize_t n, got = 0;
  while ((n = read(p[0], buf + got, sizeof buf - 1 - got)) > 0) got += n;
  close(p[0]);
  h.dir.assign(buf, static_cast<size_t>(got > 0 ? got : 0));
  return h;
}

TEST_F(SysTmpdir, SweepRemovesOnlyDeadHoldersFolders) {
  // Made before the holder starts, so that the sweep also meets the caller's own folder.
  char mine[4096];
  ASSERT_EQ(morvek_sys_tmpdir(mine, sizeof mine), 0);
  Holder h = start_holder();
  ASSERT_GT(h.pid, 0);
  ASSERT_EQ(h.dir, candidate(0) + "/" + std::to_string(h.pid));

  // Beside them: a non-numeric folder and a link named like a dead process,
  // pointing outside, whose target must survive.
  std::string outside = tmp.file("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  testkit::write_file(outside + "/keep", "k");
  ASSERT_EQ(symlink(outside.c_str(), (candidate(0) + "/999999999").c_str()), 0);
  ASSERT_EQ(mkdir((candidate(0) + "/notapid").c_str(), 0700), 0);

  EXPECT_EQ(morvek_sys_tmpdir_sweep(), 0);
  EXPECT_TRUE(exists(h.dir + "/work")) << "the live holder's folder is kept";

  ASSERT_EQ(kill(h.pid, SIGKILL), 0);
  // The child must be reaped before the next sweep: until then its pid still exists as a zombie
  // and can pass for a live process.
  ASSERT_EQ(waitpid(h.pid, nullptr, 0), h.pid);
  // The result counts removed folders: just the holder's, not the link and not the folder whose
  // name is no number.
  EXPECT_EQ(morvek_sys_tmpdir_sweep(), 1);
  EXPECT_FALSE(exists(h.dir));
  EXPECT_TRUE(is_dir(mine)) << "our own folder is kept";
  EXPECT_TRUE(exists(candidate(0) + "/notapid"));
  EXPECT_EQ(testkit::read_file(outside + "/keep"), "k");
  EXPECT_EQ(morvek_sys_tmpdir_remove(), 0);
}

TEST(SysRemoveTree, NeverFollowsLinksOutOfTheTree) {
  testkit::TempDir tmp;
  std::string outside = tmp.file("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  testkit::write_file(outside + "/keep", "k");
  std::string tree = tmp.file("tree");
  ASSERT_EQ(morvek_sys_mkdir_p((tree + "/a/b").c_str(), 0700), 0);
  testkit::write_file(tree + "/a/b/f", "x");
  testkit::write_file(tree + "/top", "y");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/to_outside").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/a/b/to_keep").c_str()), 0);
  // A fifo must be unlinked without being opened, since a plain open for reading would wait for a
  // writer.
  ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0600), 0);

  EXPECT_EQ(morvek_sys_remove_tree(tree.c_str(), 0), 0);
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(testkit::read_file(outside + "/keep"), "k");

  // A link given as the root is itself removed, its target kept.
  std::string link = tmp.file("link");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  EXPECT_EQ(morvek_sys_remove_tree(link.c_str(), 0), 0);
  EXPECT_FALSE(exists(link));
  EXPECT_EQ(testkit::read_file(outside + "/keep"), "k");

  // A plain file is unlinked.
  std::string file = tmp.file("file");
  testkit::write_file(file, "z");
  EXPECT_EQ(morvek_sys_remove_tree(file.c_str(), 0), 0);
  EXPECT_FALSE(exists(file));
}

TEST(SysRemoveTree, StopsAtDepth65) {
  testkit::TempDir tmp;
  std::string root = tmp.file("deep");
  std::string p = root;
  // Builds a chain of 67 folders below the root, two deeper than the level where removal is
  // expected to stop.
  for (int i = 1; i <= 67; i++) p += "/d";
  ASSERT_EQ(morvek_sys_mkdir_p(p.c_str(), 0700), 0);
  std::string at65 = root;
  for (int i = 1; i <= 65; i++) at65 += "/d";
  EXPECT_EQ(morvek_sys_remove_tree(root.c_str(), 0), -ENOTEMPTY);
  EXPECT_TRUE(is_dir(at65)) << "the folder at depth 65 is left in place";
  // The deepest folder, at level 67, is still there too, so nothing beyond the limit was touched.
  EXPECT_TRUE(is_dir(p));
}

}  // namespace

// The runtime alone has no resolver: the wrappers fail rather than reach the
// system's, and an installed table is what they forward to.
TEST(SysResolve, FailsUntilAResolverIsInstalled) {
  // Starts as a non-null marker so that the check below proves the failing call cleared it.
  struct addrinfo *list = reinterpret_cast<struct addrinfo *>(1);
  EXPECT_EQ(morvek_sys_getaddrinfo("localhost", "80", nullptr, &list), EAI_FAIL);
  EXPECT_EQ(list, nullptr);
  morvek_sys_freeaddrinfo(nullptr);

  // Static because the lambdas become plain function pointers and can capture nothing. A lookup
  // adds 1 and a release adds 10, so the final 11 means one of each reached the installed table.
  static int calls = 0;
  static const morvek_sys_resolver_t fake = {
      [](const char *, const char *, const struct addrinfo *, struct addrinfo **out) {
        calls++;
        *out = nullptr;
        return EAI_NONAME;
      },
      [](struct addrinfo *) { calls += 10; }};
  morvek_sys_set_resolver(&fake);
  EXPECT_EQ(morvek_sys_getaddrinfo("example.test", "80", nullptr, &list), EAI_NONAME);
  // The address is just a non-null value to pass on; the fake release never reads through it.
  morvek_sys_freeaddrinfo(reinterpret_cast<struct addrinfo *>(&calls));
  // The table is global to the process, so it is removed again, and the last check shows that
  // lookups then fail as before.
  morvek_sys_set_resolver(nullptr);
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(morvek_sys_getaddrinfo("localhost", "80", nullptr, &list), EAI_FAIL);
}

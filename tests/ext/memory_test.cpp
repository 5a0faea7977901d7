// The memory store on a temporary HOME and working folder: argument checks,
// the file and index formats, one index line per name, the index going with
// the last memory, the size limit writing nothing, front matter read back in
// both line-end styles, the home taken from the password entry when HOME is
// unset (and a uid without one), and two processes updating one index.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ext/memory.h"
#include "memory_fixture.h"
#include "support/testkit.h"

namespace {

using testkit::read_file;
using testkit::write_file;

// A stat failure of whatever cause counts as absent. Because stat follows links, a link whose
// target is missing also gives false.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The rows run in order on one store, and each writes, reads and deletes, so the two accepted rows
// leave no memory behind. The codes are negative errno values: -22 is EINVAL, -2 is ENOENT. The
// last two rows show where the calls differ: write refuses an unknown or null type, while read and
// delete merely find nothing.
TEST_F(MemoryStore, ArgumentsAndNamesAreChecked) {
  // 64 characters are still accepted in a name; 65 are refused by write, read and delete alike.
  const std::string n64(64, 'a'), n65(65, 'a');
  struct Case {
    int scope;
    const char *type, *name;
    int write, read, del;
  } cases[] = {
      {0, "user", "ok-name_1", 0, 0, 0},
      {1, "reference", n64.c_str(), 0, 0, 0},
      {1, "user", n65.c_str(), -22, -22, -22},
      {1, "user", "a.b", -22, -22, -22},
      {1, "user", "a/b", -22, -22, -22},
      {1, "user", "", -22, -22, -22},
      {1, "user", nullptr, -22, -22, -22},
      {2, "user", "n", -22, -22, -22},
      {-1, "user", "n", -22, -22, -22},
      {1, "notes", "n", -22, -2, -2},
      {1, nullptr, "never", -22, -2, -2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.scope) + " " + (c.type ? c.type : "NULL") + " " + (c.name ? c.name : "NULL"));
    EXPECT_EQ(morvek_memory_write(c.scope, c.type, c.name, "d", "b"), c.write);
    morvek_memory_entry_t e{};
    EXPECT_EQ(morvek_memory_read(c.scope, c.type, c.name, arena_, &e), c.read);
    EXPECT_EQ(morvek_memory_delete(c.scope, c.type, c.name), c.del);
  }
  // No memory "n" exists here, so -22 instead of -2 shows that a null arena or result pointer is
  // rejected before the lookup.
  morvek_memory_entry_t e{};
  EXPECT_EQ(morvek_memory_read(1, nullptr, "n", nullptr, &e), -22);
  EXPECT_EQ(morvek_memory_read(1, nullptr, "n", arena_, nullptr), -22);
  EXPECT_EQ(morvek_memory_valid_name(nullptr), 0);
}

TEST_F(MemoryStore, WriteGivesTheFileAndIndexFormats) {
  // The description holds a line break and two trailing spaces, and three places treat it
  // differently. The file turns the break into a space, so the header keeps one line per key; the
  // index takes just the first line, "use tabs"; a read trims the end. The body gains a final
  // newline.
  ASSERT_EQ(morvek_memory_write(1, "feedback", "tabs", "use tabs\nalways  ", "Indent with tabs."), 0);
  EXPECT_EQ(read_file(project_dir() + "/feedback/tabs.md"),
            "---\nname: tabs\ndescription: use tabs always  \ntype: feedback\n---\nIndent with tabs.\n");
  EXPECT_EQ(read_file(project_dir() + "/MEMORY.md"), "- [tabs](feedback/tabs.md) \u2014 use tabs\n");
  // With a null description and body the file keeps the bare description key and ends at the
  // closing marker, and the index line carries no dash.
  ASSERT_EQ(morvek_memory_write(1, "user", "bare", nullptr, nullptr), 0);
  EXPECT_EQ(read_file(project_dir() + "/user/bare.md"), "---\nname: bare\ndescription: \ntype: user\n---\n");
  EXPECT_EQ(read_file(project_dir() + "/MEMORY.md"),
            "- [tabs](feedback/tabs.md) \u2014 use tabs\n- [bare](user/bare.md)\n");
  EXPECT_FALSE(exists(global_dir()));

  morvek_memory_entry_t e{};
  ASSERT_EQ(morvek_memory_read(1, "", "tabs", arena_, &e), 0);
  EXPECT_STREQ(e.name, "tabs");
  EXPECT_STREQ(e.description, "use tabs always");
  EXPECT_STREQ(e.type, "feedback");
  EXPECT_STREQ(e.body, "Indent with tabs.\n");
  // The type narrows the lookup: "tabs" lies under feedback, so asking for user gives -2. The
  // global scope does not fall back to the project one.
  EXPECT_EQ(morvek_memory_read(1, "user", "tabs", arena_, &e), -2);
  EXPECT_EQ(morvek_memory_read(0, nullptr, "tabs", arena_, &e), -2);
}

TEST_F(MemoryStore, OneIndexLinePerNameTheNewestLast) {
  ASSERT_EQ(morvek_memory_write(0, "user", "notes", "first", "a"), 0);
  ASSERT_EQ(morvek_memory_write(0, "user", "other", "o", "b"), 0);
  // A rewrite drops the old line and appends the new one, so "notes" moves from before "other" to
  // after it.
  ASSERT_EQ(morvek_memory_write(0, "user", "notes", "second", "c"), 0);
  EXPECT_EQ(read_file(global_dir() + "/MEMORY.md"),
            "- [other](user/other.md) \u2014 o\n- [notes](user/notes.md) \u2014 second\n");
  // Another type of the same name takes over the line; both files stay.
  ASSERT_EQ(morvek_memory_write(0, "feedback", "notes", "third", "d"), 0);
  std::string index = read_file(global_dir() + "/MEMORY.md");
  // The index is keyed by name alone, so user/notes.md stays on disk without a line. The "](" in
  // the prefix keeps longer names such as "notes2" out of the count.
  EXPECT_EQ(count_lines_starting(index, "- [notes]("), 1);
  EXPECT_NE(index.find("- [notes](feedback/notes.md) \u2014 third\n"), std::string::npos);
  EXPECT_TRUE(exists(global_dir() + "/user/notes.md"));
  EXPECT_TRUE(exists(global_dir() + "/feedback/notes.md"));
}

TEST_F(MemoryStore, DeletingTheLastMemoryRemovesTheIndex) {
  ASSERT_EQ(morvek_memory_write(1, "project", "a", "A", "x"), 0);
  ASSERT_EQ(morvek_memory_write(1, "reference", "b", "B", "y"), 0);
  // A wrong type and an unknown type both give -2 and leave the memory in place; the null type
  // below then finds it under project.
  EXPECT_EQ(morvek_memory_delete(1, "user", "a"), -2);
  EXPECT_EQ(morvek_memory_delete(1, "notes", "a"), -2);
  ASSERT_EQ(morvek_memory_delete(1, nullptr, "a"), 0);
  EXPECT_FALSE(exists(project_dir() + "/project/a.md"));
  EXPECT_EQ(read_file(project_dir() + "/MEMORY.md"), "- [b](reference/b.md) \u2014 B\n");
  EXPECT_EQ(morvek_memory_delete(1, nullptr, "a"), -2);
  // Taking out the last line removes the index file instead of leaving an empty one. The global
  // scope has no index either, so read_index returns null.
  ASSERT_EQ(morvek_memory_delete(1, "reference", "b"), 0);
  EXPECT_FALSE(exists(project_dir() + "/MEMORY.md"));
  EXPECT_EQ(morvek_memory_read_index(arena_), nullptr);
  // Unlinking a lock file could let one process hold the old inode while another locks a new file
  // of the same name, and both would then update the index at once.
  EXPECT_TRUE(exists(project_dir() + "/MEMORY.md.lock"));  // never removed
}

TEST_F(MemoryStore, IndexIsUpdatedWhenTheLockCannotBeHad) {
  // A link planted at the lock's name is not followed; the update goes on.
  ASSERT_EQ(morvek_memory_write(1, "user", "first", nullptr, "x"), 0);
  std::string lock = project_dir() + "/MEMORY.md.lock";
  // The first write left a lock file here, and symlink fails on a name that already exists.
  ASSERT_EQ(unlink(lock.c_str()), 0);
  ASSERT_EQ(symlink(work_.file("elsewhere").c_str(), lock.c_str()), 0);
  ASSERT_EQ(morvek_memory_write(1, "user", "second", nullptr, "x"), 0);
  // Following the link while creating the lock file would have made "elsewhere".
  EXPECT_FALSE(exists(work_.file("elsewhere")));
  EXPECT_EQ(read_file(project_dir() + "/MEMORY.md"), "- [first](user/first.md)\n- [second](user/second.md)\n");
  // A lock that another holder keeps is waited for (5 s), then given up.
  ASSERT_EQ(unlink(lock.c_str()), 0);
  // The unlink above took away the link itself, so this creates an ordinary file at the lock's
  // name.
  int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // A flock lock belongs to the open file description, so the store's own open of this file
  // conflicts with it even inside one process.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // The result is 0 although the lock was not obtained, and the wait makes this test take about
  // five seconds.
  EXPECT_EQ(morvek_memory_delete(1, nullptr, "first"), 0);
  close(fd);
  EXPECT_EQ(read_file(project_dir() + "/MEMORY.md"), "- [second](user/second.md)\n");
}

TEST_F(MemoryStore, TooLargeWritesNothing) {
  // Description and body together may hold 65280 bytes.
  const std::string desc(1000, 'd');
  // 65280 - 1000 = 64280 body bytes just fit; 64281 bring the sum to 65281, one too many. The
  // limit lies 256 below the 65536 bytes a read takes in. The rest of this file needs 44 of those:
  // 43 for the front matter around the description and 1 for the added newline.
  const std::string fits(65280 - desc.size(), 'b'), over(fits.size() + 1, 'b');
  EXPECT_EQ(morvek_memory_write(1, "user", "big", desc.c_str(), over.c_str()), -27);
  // The size is checked before a folder is made, so a refused write (-27, EFBIG) leaves no trace.
  EXPECT_FALSE(exists(project_dir()));
  EXPECT_EQ(morvek_memory_write(1, "user", "big", nullptr, std::string(65281, 'b').c_str()), -27);
  EXPECT_FALSE(exists(project_dir()));
  ASSERT_EQ(morvek_memory_write(1, "user", "big", desc.c_str(), fits.c_str()), 0);
  morvek_memory_entry_t e{};
  ASSERT_EQ(morvek_memory_read(1, "user", "big", arena_, &e), 0);
  EXPECT_EQ(std::string(e.body), fits + "\n");
}

// An expected null stands for a key that was absent, which differs from a key with nothing after
// its colon. Without a closing marker no header is parsed and the whole text is the body. In the
// CRLF row the blanks around values go, but the body keeps its line ends. "named:" is not taken
// for "name:", and a "---" after the closing marker is plain body text.
TEST_F(MemoryStore, FilesReadBackWithAndWithoutFrontMatter) {
  struct Case {
    const char *text;
    const char *name, *description, *type, *body;
  } cases[] = {
      {"plain text\nno header\n", nullptr, nullptr, nullptr, "plain text\nno header\n"},
      {"---\nname: x\nno closing marker\n", nullptr, nullptr, nullptr, "---\nname: x\nno closing marker\n"},
      {"---\r\nname: crlf  \r\ndescription:\t spaced \r\ntype: user\r\n---\r\nbody\r\n", "crlf", "spaced", "user",
       "body\r\n"},
      {"---\nname:\ntype: project\nnamed: not-this\n---\n", "", nullptr, "project", ""},
      {"---\ndescription: d\n---\nafter\n---\nmore\n", nullptr, "d", nullptr, "after\n---\nmore\n"},
  };
  std::string path = work_.file("m.md");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    write_file(path, c.text);
    morvek_memory_entry_t e{};
    ASSERT_EQ(morvek_memory_read_file(path.c_str(), arena_, &e), 0);
    auto same = [](const char *got, const char *want) {
      return want ? got && std::string(got) == want : got == nullptr;
    };
    EXPECT_TRUE(same(e.name, c.name)) << (e.name ? e.name : "NULL");
    EXPECT_TRUE(same(e.description, c.description)) << (e.description ? e.description : "NULL");
    EXPECT_TRUE(same(e.type, c.type)) << (e.type ? e.type : "NULL");
    EXPECT_TRUE(same(e.body, c.body)) << (e.body ? e.body : "NULL");
  }
  morvek_memory_entry_t e{};
  // A folder and a missing file both give -5 (EIO), unlike morvek_memory_read, where a missing
  // memory is -2.
  EXPECT_EQ(morvek_memory_read_file(work_.path().c_str(), arena_, &e), -5);
  EXPECT_EQ(morvek_memory_read_file(work_.file("missing.md").c_str(), arena_, &e), -5);
  // Only the first 64 KiB of a file is read.
  write_file(path, std::string(70000, 'z'));
  // The cut is silent: the call still returns 0, though 70000 - 65536 = 4464 bytes are left out.
  ASSERT_EQ(morvek_memory_read_file(path.c_str(), arena_, &e), 0);
  EXPECT_EQ(std::string(e.body).size(), 65536u);
}

TEST_F(MemoryStore, ListingTakesTypesInOrderAndSkipsOtherFiles) {
  ASSERT_EQ(morvek_memory_write(1, "reference", "r", "ref", "x"), 0);
  ASSERT_EQ(morvek_memory_write(1, "user", "u", nullptr, "x"), 0);
  // This file and the next three entries must be skipped: a leading dot, a wrong suffix, a suffix
  // with no name before it, and a folder with a fitting name.
  write_file(project_dir() + "/user/.hidden.md", "x");
  write_file(project_dir() + "/user/notes.txt", "x");
  write_file(project_dir() + "/user/.md", "x");
  ASSERT_EQ(mkdir((project_dir() + "/user/dir.md").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((project_dir() + "/feedback").c_str(), 0755), 0);
  // This file has no index line, yet it is listed, so the listing goes by the folders and not by
  // MEMORY.md. Its name then comes from the file name, and its description is null.
  write_file(project_dir() + "/feedback/raw.md", "no front matter\n");
  morvek_memory_list_entry_t *rows = nullptr;
  size_t n = 0;
  ASSERT_EQ(morvek_memory_list(1, arena_, &rows, &n), 0);
  ASSERT_EQ(n, 3u);
  EXPECT_STREQ(rows[0].type, "user");
  EXPECT_STREQ(rows[0].name, "u");
  EXPECT_STREQ(rows[0].description, "");
  EXPECT_STREQ(rows[1].type, "feedback");
  EXPECT_STREQ(rows[1].name, "raw");
  EXPECT_EQ(rows[1].description, nullptr);
  EXPECT_STREQ(rows[2].name, "r");
  EXPECT_STREQ(rows[2].description, "ref");
  EXPECT_EQ(rows[2].scope, 1);
  EXPECT_STREQ(rows[2].path, "./.morvek/memories/reference/r.md");
  // The global folder was not created, which counts as an empty listing and not as an error; n
  // goes from 3 to 0.
  ASSERT_EQ(morvek_memory_list(0, arena_, &rows, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(morvek_memory_list(3, arena_, &rows, &n), -22);
}

TEST_F(MemoryStore, PromptBlockShowsProjectThenGlobal) {
  EXPECT_EQ(morvek_memory_prompt_block(arena_), nullptr);
  ASSERT_EQ(morvek_memory_write(0, "user", "who", "the user", "Likes short answers."), 0);
  ASSERT_EQ(morvek_memory_write(1, "project", "build", nullptr, "Run make."), 0);
  const char *index = morvek_memory_read_index(arena_);
  ASSERT_NE(index, nullptr);
  // The project index comes first although the global memory was written first, with one blank
  // line between the two.
  EXPECT_STREQ(index, "- [build](project/build.md)\n\n- [who](user/who.md) \u2014 the user\n");
  const char *block = morvek_memory_prompt_block(arena_);
  ASSERT_NE(block, nullptr);
  // The word in parentheses is the memory's type, not its scope: "who" is global and shows "user".
  // A description is set off from the body by a blank line; "build" has none and starts with its
  // body.
  EXPECT_EQ(std::string(block), std::string("=== Memory Index ===\n") + index +
                                    "\n\n=== Memory: build (project) ===\nRun make.\n"
                                    "\n\n=== Memory: who (user) ===\nthe user\n\nLikes short answers.\n");
}

// A line is dropped when it starts with "- [name](", so for "a" both "- [ab](" and "- [a] text"
// stay. The new line goes at the end, an empty one makes the call a pure removal, and old text
// lacking its last newline gets one.
TEST(MemoryIndex, ReplaceDropsTheNamesLinesOnly) {
  struct Case {
    const char *old, *name, *line, *want;
  } cases[] = {
      {"", "a", "- [a](user/a.md)\n", "- [a](user/a.md)\n"},
      {"- [a](user/a.md)\n- [b](user/b.md)", "a", "", "- [b](user/b.md)\n"},
      {"- [a](user/a.md)\n", "a", "", ""},
      {"# title\n- [ab](user/ab.md)\n- [a](x)\n- [a] text\n", "a", "- [a](new)\n",
       "# title\n- [ab](user/ab.md)\n- [a] text\n- [a](new)\n"},
  };
  morvek_arena_t *a = morvek_arena_new(0);
  for (const Case &c : cases) {
    size_t len = 0;
    char *got = morvek_memory_index_replace(a, c.old, strlen(c.old), c.name, c.line, strlen(c.line), &len);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got, len), c.want) << c.old;
  }
  morvek_arena_free(a);
}

TEST_F(MemoryStore, HomeUnsetUsesThePasswordEntry) {
  struct passwd *pw = getpwuid(getuid());
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') GTEST_SKIP() << "needs a password entry for this uid";
  // The fixture's TearDown puts HOME back, so changing it here does not reach later tests.
  unsetenv("HOME");
  char dir[MORVEK_MEMORY_PATH_MAX];
  ASSERT_EQ(morvek_memory_dir(MORVEK_MEMORY_DIR_GLOBAL, dir), 0);
  EXPECT_EQ(std::string(dir), std::string(pw->pw_dir) + "/.config/morvek/memories");
  setenv("HOME", "", 1);
  ASSERT_EQ(morvek_memory_dir(MORVEK_MEMORY_DIR_GLOBAL, dir), 0);
  EXPECT_EQ(std::string(dir), std::string(pw->pw_dir) + "/.config/morvek/memories");
  // The project folder is relative to the working folder and does not depend on HOME.
  ASSERT_EQ(morvek_memory_dir(MORVEK_MEMORY_DIR_PROJECT, dir), 0);
  EXPECT_STREQ(dir, "./.morvek/memories");
  EXPECT_EQ(morvek_memory_dir(2, dir), -1);
}

// The half of UidWithoutPasswordEntry that runs as that uid.
TEST(MemoryNoAccount, GlobalUnavailableProjectWorks) {
  if (!getenv("MORVEK_TEST_MEMORY_NO_ACCOUNT")) GTEST_SKIP() << "runs as the child of UidWithoutPasswordEntry";
  // Both sources of a home folder must be missing, or the global calls below would succeed.
  ASSERT_EQ(getpwuid(getuid()), nullptr);
  ASSERT_EQ(getenv("HOME"), nullptr);
  morvek_arena_t *a = morvek_arena_new(0);
  char dir[MORVEK_MEMORY_PATH_MAX];
  morvek_memory_entry_t e{};
  morvek_memory_list_entry_t *rows = nullptr;
  size_t n = 0;
  EXPECT_EQ(morvek_memory_dir(MORVEK_MEMORY_DIR_GLOBAL, dir), -1);
  // Without a global folder write and delete report -2, while read and list report -22.
  EXPECT_EQ(morvek_memory_write(0, "user", "g", "d", "b"), -2);
  EXPECT_EQ(morvek_memory_read(0, nullptr, "g", a, &e), -22);
  EXPECT_EQ(morvek_memory_list(0, a, &rows, &n), -22);
  EXPECT_EQ(morvek_memory_delete(0, nullptr, "g"), -2);
  EXPECT_EQ(morvek_memory_write(1, "user", "p", "d", "body"), 0);
  EXPECT_EQ(morvek_memory_read(1, nullptr, "p", a, &e), 0);
  EXPECT_STREQ(e.body, "body\n");
  EXPECT_EQ(morvek_memory_list(1, a, &rows, &n), 0);
  EXPECT_EQ(n, 1u);
  const char *block = morvek_memory_prompt_block(a);
  // The null check makes a missing block fail the expectation instead of passing null to strstr.
  EXPECT_NE(block ? strstr(block, "=== Memory: p (user) ===") : nullptr, nullptr);
  morvek_arena_free(a);
}

TEST(MemoryHomeRule, UidWithoutPasswordEntry) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a uid without a password entry (through setpriv)";
  MORVEK_NEED_PEER("setpriv");
  // The search counts up from here until a uid has no password entry.
  uid_t uid = 54321;
  while (getpwuid(uid)) uid++;
  char exe[4096];
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  testkit::TempDir work;
  // The child runs under the new uid and must be able to create .morvek in this folder.
  ASSERT_EQ(chown(work.path().c_str(), uid, uid), 0);
  std::string id = std::to_string(uid);
  testkit::RunResult r = testkit::run_shell(
      "cd " + testkit::shell_quote(work.path()) + " && env -u HOME MORVEK_TEST_MEMORY_NO_ACCOUNT=1 setpriv --reuid=" +
      id + " --regid=" + id + " --clear-groups " + testkit::shell_quote(exe) +
      " --gtest_filter=MemoryNoAccount.GlobalUnavailableProjectWorks 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  // A skipped test also exits with 0, so the status alone would not prove that the child's checks
  // ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_TRUE(exists(work.path() + "/.morvek/memories/user/p.md"));
}

TEST_F(MemoryStore, TwoProcessesKeepEveryIndexLine) {
  constexpr int kPerWriter = 40;
  pid_t kids[2];
  for (int w = 0; w < 2; w++) {
    kids[w] = fork();
    ASSERT_GE(kids[w], 0);
    if (kids[w] == 0) {
      int bad = 0;
      for (int i = 0; i < kPerWriter; i++) {
        std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
        if (morvek_memory_write(1, "project", name.c_str(), "from a process", "x") != 0) bad++;
      }
      // _exit keeps the child from running the fixture's teardown and destructors on folders the
      // parent still uses. The status carries the result, since a failed expectation in the child
      // would not reach the parent.
      _exit(bad ? 1 : 0);
    }
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::string index = read_file(project_dir() + "/MEMORY.md");
  // The total is 2 * 40 = 80; the count per name below also catches one line lost while another is
  // doubled.
  EXPECT_EQ(count_lines_starting(index, "- ["), 2 * kPerWriter) << index;
  for (int w = 0; w < 2; w++)
    for (int i = 0; i < kPerWriter; i++)
      EXPECT_EQ(count_lines_starting(index, "- [w" + std::to_string(w) + "_" + std::to_string(i) + "]("), 1);
  EXPECT_TRUE(exists(project_dir() + "/MEMORY.md.lock"));
}

}  // namespace

// File watcher: both back ends report create, modify and delete; recursion
// picks up new folders; cursors, ignores and the events-lost entry (the
// polling queue built here with a tiny bound so it overflows).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/platform/atomic_file.h"
#include "runtime/platform/fswatch.h"
#include "runtime/platform/fswatch_internal.h"
#include "support/testkit.h"


namespace {

using namespace std::chrono_literals;

struct ev {
  std::string path;
  int type;
  int is_dir;
};

// Polls once with `cursor` (advanced) and returns the events.
std::vector<ev> poll(morvek_fswatch_t *w, uint64_t &cursor) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_fswatch_event_t *e = nullptr;
  uint64_t n = 0, next = 0;
  EXPECT_EQ(morvek_fswatch_poll(w, arena.get(), cursor, &e, &n, &next), 0);
  std::vector<ev> out;
  for (uint64_t i = 0; i < n; i++) out.push_back({e[i].path, e[i].type, e[i].is_dir});
  cursor = next;
  return out;
}

bool has(const std::vector<ev> &evs, const std::string &path, int type) {
  for (const auto &e : evs)
    if (e.path == path && e.type == type) return true;
  return false;
}

std::string dump(const std::vector<ev> &evs) {
  std::string s;
  for (const auto &e : evs) s += std::to_string(e.type) + " " + e.path + "\n";
  return s;
}

// Sets a file's mtime explicitly so a change never hides in the clock's grain.
void touch_time(const std::string &path, time_t sec) {
  struct timespec ts[2] = {{sec, 0}, {sec, 0}};
  utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

class FsWatchBoth : public ::testing::TestWithParam<int> {};

TEST_P(FsWatchBoth, CreateModifyDelete) {
  morvek_fswatch_ptr w(morvek_fswatch_new(GetParam()));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(morvek_fswatch_backend(w.get()), GetParam());
  testkit::TempDir dir;
  ASSERT_EQ(morvek_fswatch_add(w.get(), dir.path().c_str(), MORVEK_FSWATCH_RECURSIVE), 0);
  uint64_t cur = 0;
  EXPECT_TRUE(poll(w.get(), cur).empty());  // cursor 0: only the cursor
  std::string f = dir.file("a.txt");
  testkit::write_file(f, "one");
  auto created = poll(w.get(), cur);
  EXPECT_TRUE(has(created, f, MORVEK_FSWATCH_CREATED)) << dump(created);
  testkit::write_file(f, "longer contents");
  touch_time(f, 1000000);
  auto modified = poll(w.get(), cur);
  EXPECT_TRUE(has(modified, f, MORVEK_FSWATCH_MODIFIED)) << dump(modified);
  EXPECT_FALSE(has(modified, f, MORVEK_FSWATCH_CREATED)) << "an old event came again";
  unlink(f.c_str());
  auto deleted = poll(w.get(), cur);
  EXPECT_TRUE(has(deleted, f, MORVEK_FSWATCH_DELETED)) << dump(deleted);
  EXPECT_TRUE(poll(w.get(), cur).empty());
}

TEST_P(FsWatchBoth, RecursiveFolderCreatedLater) {
  morvek_fswatch_ptr w(morvek_fswatch_new(GetParam()));
  ASSERT_NE(w, nullptr);
  testkit::TempDir dir;
  ASSERT_EQ(morvek_fswatch_add(w.get(), dir.path().c_str(), MORVEK_FSWATCH_RECURSIVE), 0);
  uint64_t cur = 0;
  poll(w.get(), cur);
  std::string sub = dir.file("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  auto first = poll(w.get(), cur);
  ASSERT_TRUE(has(first, sub, MORVEK_FSWATCH_CREATED)) << dump(first);
  for (const auto &e : first) {
    if (e.path == sub) {
      EXPECT_EQ(e.is_dir, 1);
    }
  }
  std::string inner = sub + "/inner.c";
  testkit::write_file(inner, "x");
  auto second = poll(w.get(), cur);
  EXPECT_TRUE(has(second, inner, MORVEK_FSWATCH_CREATED)) << dump(second);
}

TEST_P(FsWatchBoth, IgnoredNamesAndRemove) {
  morvek_fswatch_ptr w(morvek_fswatch_new(GetParam()));
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(morvek_fswatch_ignore_defaults(w.get()), 0);
  EXPECT_EQ(morvek_fswatch_is_ignored(w.get(), "src/node_modules/x.js"), 1);
  EXPECT_EQ(morvek_fswatch_is_ignored(w.get(), "src/builder/x.js"), 0);
  EXPECT_EQ(morvek_fswatch_is_ignored(w.get(), ""), 0);
  testkit::TempDir dir;
  ASSERT_EQ(mkdir(dir.file(".git").c_str(), 0755), 0);
  ASSERT_EQ(morvek_fswatch_add(w.get(), dir.path().c_str(), MORVEK_FSWATCH_RECURSIVE), 0);
  uint64_t cur = 0;
  poll(w.get(), cur);
  testkit::write_file(dir.file(".git/index"), "x");
  testkit::write_file(dir.file("kept"), "x");
  auto evs = poll(w.get(), cur);
  EXPECT_TRUE(has(evs, dir.file("kept"), MORVEK_FSWATCH_CREATED)) << dump(evs);
  for (const auto &e : evs) EXPECT_EQ(e.path.find("/.git/"), std::string::npos) << e.path;
  EXPECT_EQ(morvek_fswatch_remove(w.get(), "/never/added"), MORVEK_FSWATCH_ERR_NOT_WATCHED);
  EXPECT_EQ(morvek_fswatch_remove(w.get(), dir.path().c_str()), 0);
  poll(w.get(), cur);
  testkit::write_file(dir.file("after"), "x");
  EXPECT_FALSE(has(poll(w.get(), cur), dir.file("after"), MORVEK_FSWATCH_CREATED));
}

// Polls until `done` holds for what has come in, for at most 10 s (the
// inotify back end looks for a vanished root once a second).
std::vector<ev> poll_until(morvek_fswatch_t *w, uint64_t &cur, const std::function<bool(const std::vector<ev> &)> &done) {
  std::vector<ev> all;
  for (int i = 0; i < 200; i++) {
    auto got = poll(w, cur);
    all.insert(all.end(), got.begin(), got.end());
    if (done(all)) break;
    std::this_thread::sleep_for(50ms);
  }
  return all;
}

bool any_under(const std::vector<ev> &evs, const std::string &top) {
  for (const auto &e : evs)
    if (e.path.rfind(top + "/", 0) == 0) return true;
  return false;
}

// What a folder holds when it appears (mkdir -p, tar x, git checkout) is
// reported, not only the folder.
TEST_P(FsWatchBoth, ANewFolderTreeIsReportedWhole) {
  morvek_fswatch_ptr w(morvek_fswatch_new(GetParam()));
  testkit::TempDir dir;
  ASSERT_EQ(morvek_fswatch_add(w.get(), dir.path().c_str(), MORVEK_FSWATCH_RECURSIVE), 0);
  uint64_t cur = 0;
  poll(w.get(), cur);
  ASSERT_EQ(testkit::run_shell("mkdir -p '" + dir.file("p/q") + "' && echo x > '" + dir.file("p/q/file") + "'").status, 0);
  auto evs = poll_until(w.get(), cur, [&](const std::vector<ev> &e) { return has(e, dir.file("p/q/file"), MORVEK_FSWATCH_CREATED); });
  EXPECT_TRUE(has(evs, dir.file("p"), MORVEK_FSWATCH_CREATED)) << dump(evs);
  EXPECT_TRUE(has(evs, dir.file("p/q"), MORVEK_FSWATCH_CREATED)) << dump(evs);
  EXPECT_TRUE(has(evs, dir.file("p/q/file"), MORVEK_FSWATCH_CREATED)) << dump(evs);
}

// A folder moved within the tree is watched under its new name; moved out of
// the tree, nothing below it is reported any more.
TEST_P(FsWatchBoth, AMovedFolderIsReportedUnderItsNewName) {
  morvek_fswatch_ptr w(morvek_fswatch_new(GetParam()));
  testkit::TempDir dir, outside;
  const std::string a = dir.file("a"), b = dir.file("b");
  ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((a + "/x").c_str(), 0755), 0);
  ASSERT_EQ(morvek_fswatch_add(w.get(), dir.path().c_str(), MORVEK_FSWATCH_RECURSIVE), 0);
  uint64_t cur = 0;
  poll(w.get(), cur);
  ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
  poll_until(w.get(), cur, [&](const std::vector<ev> &e) { return has(e, b, MORVEK_FSWATCH_CREATED); });
  testkit::write_file(b + "/f", "1");
  testkit::write_file(b + "/x/g", "2");
  auto evs = poll_until(w.get(), cur, [&](const std::vector<ev> &e) {
    return has(e, b + "/f", MORVEK_FSWATCH_CREATED) && has(e, b + "/x/g", MORVEK_FSWATCH_CREATED);
  });
  EXPECT_TRUE(has(evs, b + "/f", MORVEK_FSWATCH_CREATED)) << dump(evs);
  EXPECT_TRUE(has(evs, b + "/x/g", MORVEK_FSWATCH_CREATED)) << dump(evs);
  EXPECT_FALSE(any_under(evs, a)) << dump(evs);

  ASSERT_EQ(rename(b.c_str(), outside.file("b").c_str()), 0);
  poll_until(w.get(), cur, [&](const std::vector<ev> &e) { return has(e, b, MORVEK_FSWATCH_DELETED); });
  testkit::write_file(outside.file("b/h"), "3");
  testkit::write_file(outside.file("b/x/i"), "4");
  std::this_thread::sleep_for(100ms);
  auto after = poll(w.get(), cur);
  EXPECT_FALSE(any_under(after, a)) << dump(after);
  EXPECT_FALSE(any_under(after, b)) << dump(after);
}

// A watched file replaced by rename (how files are saved) and a watched
// folder deleted and made again go on being watched; a reader at the
// returned cursor never gets a second events-lost entry for one loss.
TEST_P(FsWatchBoth, AReplacedRootIsWatchedAgain) {
  morvek_fswatch_ptr w(morvek_fswatch_new(GetParam()));
  testkit::TempDir dir;
  const std::string f = dir.file("watched.conf");
  testkit::write_file(f, "v0");
  ASSERT_EQ(morvek_fswatch_add(w.get(), f.c_str(), 0), 0);
  uint64_t cur = 0;
  poll(w.get(), cur);
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    // Back ends that must look for the file again do so within about a second.
    std::this_thread::sleep_for(1200ms);
    poll(w.get(), cur);
    std::string text = "version " + std::to_string(round) + " of the file";
    ASSERT_EQ(morvek_file_write_atomic(f.c_str(), text.data(), text.size(), 0), 0);
    auto evs = poll_until(w.get(), cur, [&](const std::vector<ev> &e) { return !e.empty(); });
    EXPECT_FALSE(evs.empty()) << "replacement " << round << " not reported";
  }

  const std::string root = dir.file("tree");
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(morvek_fswatch_add(w.get(), root.c_str(), MORVEK_FSWATCH_RECURSIVE), 0);
  poll(w.get(), cur);
  ASSERT_EQ(testkit::run_shell("rm -rf '" + root + "' && mkdir '" + root + "'").status, 0);
  auto gone = poll_until(w.get(), cur, [&](const std::vector<ev> &e) { return has(e, root, MORVEK_FSWATCH_DELETED) || has(e, root, MORVEK_FSWATCH_CREATED) || has(e, root, MORVEK_FSWATCH_MODIFIED); });
  ASSERT_FALSE(gone.empty());
  std::this_thread::sleep_for(1200ms);  // the root is looked for again
  poll(w.get(), cur);
  testkit::write_file(root + "/new", "x");
  auto evs = poll_until(w.get(), cur, [&](const std::vector<ev> &e) { return has(e, root + "/new", MORVEK_FSWATCH_CREATED); });
  EXPECT_TRUE(has(evs, root + "/new", MORVEK_FSWATCH_CREATED)) << dump(evs);
  // One loss, one entry: the poll right after it had none left to give.
  uint64_t at = cur;
  EXPECT_TRUE(poll(w.get(), at).empty());
  EXPECT_EQ(morvek_fswatch_remove(w.get(), root.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, FsWatchBoth, ::testing::Values(MORVEK_FSWATCH_POLLING, MORVEK_FSWATCH_INOTIFY),
                         [](const auto &info) { return info.param == 1 ? std::string("polling") : "inotify"; });

TEST(FsWatch, ChoosingTheBackend) {
  EXPECT_EQ(morvek_fswatch_new(MORVEK_FSWATCH_KQUEUE), nullptr);
  EXPECT_EQ(morvek_fswatch_new(7), nullptr);
  const char *old = getenv("MORVEK_FSWATCH_BACKEND");
  std::string saved = old ? old : "";
  setenv("MORVEK_FSWATCH_BACKEND", "polling", 1);
  {
    morvek_fswatch_ptr w(morvek_fswatch_new(0));
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->name, "polling");
    EXPECT_EQ(morvek_fswatch_fd(w.get()), -1);
  }
  setenv("MORVEK_FSWATCH_BACKEND", "kqueue", 1);
  testing::internal::CaptureStderr();
  {
    morvek_fswatch_ptr w(morvek_fswatch_new(0));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(morvek_fswatch_backend(w.get()), MORVEK_FSWATCH_INOTIFY);
    EXPECT_GE(morvek_fswatch_fd(w.get()), 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "morvek: MORVEK_FSWATCH_BACKEND=kqueue but kqueue backend was not compiled in; ignoring.\n");
  setenv("MORVEK_FSWATCH_BACKEND", "fsevents", 1);
  testing::internal::CaptureStderr();
  morvek_fswatch_ptr w(morvek_fswatch_new(0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "morvek: MORVEK_FSWATCH_BACKEND=fsevents unrecognised (expected polling|inotify|kqueue); ignoring.\n");
  EXPECT_EQ(morvek_fswatch_backend(w.get()), MORVEK_FSWATCH_INOTIFY);
  if (old)
    setenv("MORVEK_FSWATCH_BACKEND", saved.c_str(), 1);
  else
    unsetenv("MORVEK_FSWATCH_BACKEND");
}

TEST(FsWatch, Arguments) {
  morvek_fswatch_ptr w(morvek_fswatch_new(MORVEK_FSWATCH_POLLING));
  morvek_arena_ptr arena(morvek_arena_new(0));
  uint64_t next = 0, n = 0;
  morvek_fswatch_event_t *e = nullptr;
  EXPECT_EQ(morvek_fswatch_add(w.get(), "", 0), MORVEK_FSWATCH_ERR_INVALID);
  EXPECT_EQ(morvek_fswatch_add(nullptr, "x", 0), MORVEK_FSWATCH_ERR_INVALID);
  EXPECT_EQ(morvek_fswatch_add_ignore(w.get(), ""), MORVEK_FSWATCH_ERR_INVALID);
  EXPECT_EQ(morvek_fswatch_poll(w.get(), arena.get(), 1, &e, nullptr, &next), MORVEK_FSWATCH_ERR_INVALID);
  EXPECT_EQ(morvek_fswatch_poll(w.get(), nullptr, 1, &e, &n, &next), MORVEK_FSWATCH_ERR_INVALID);
  EXPECT_EQ(morvek_fswatch_poll(w.get(), arena.get(), 1, nullptr, nullptr, &next), 0);
  EXPECT_EQ(next, 1u);  // no event yet: the counter's start
  EXPECT_EQ(morvek_fswatch_backend(nullptr), 0);
  EXPECT_EQ(morvek_fswatch_fd(nullptr), -1);
  morvek_fswatch_free(nullptr);
  // inotify: a path that cannot be examined is a failed system call.
  morvek_fswatch_ptr in(morvek_fswatch_new(MORVEK_FSWATCH_INOTIFY));
  EXPECT_EQ(morvek_fswatch_add(in.get(), "/nonexistent/path", 0), MORVEK_FSWATCH_ERR_SYSCALL);
}

TEST(FsWatch, OverflowGivesEventsLostFirst) {
  // A queue bound of 8 entries, so 13 events overflow it.
  struct restore_bound {
    ~restore_bound() { morvek_fswatch_set_queue_max(0); }
  } restore;
  morvek_fswatch_set_queue_max(8);
  morvek_fswatch_ptr hold(morvek_fswatch_new(MORVEK_FSWATCH_POLLING));
  morvek_fswatch_t *w = hold.get();
  ASSERT_NE(w, nullptr);
  morvek_arena_ptr arena(morvek_arena_new(0));
  testkit::TempDir dir;
  ASSERT_EQ(morvek_fswatch_add(w, dir.path().c_str(), 0), 0);
  uint64_t start = 0, next = 0, n = 0;
  morvek_fswatch_event_t *e = nullptr;
  ASSERT_EQ(morvek_fswatch_poll(w, arena.get(), 0, &e, &n, &start), 0);
  EXPECT_EQ(start, 1u);
  for (int i = 0; i < 12; i++) testkit::write_file(dir.file("f" + std::to_string(i)), "x");
  touch_time(dir.path(), 1000000);  // the folder itself changes too: one modified event
  ASSERT_EQ(morvek_fswatch_poll(w, arena.get(), start, &e, &n, &next), 0);
  // 13 events (sequence 2..14) into 8 places: 2..6 were dropped.
  EXPECT_EQ(next, 14u);
  ASSERT_EQ(n, 9u);
  EXPECT_EQ(e[0].type, MORVEK_FSWATCH_LOST);
  EXPECT_STREQ(e[0].path, "");
  for (uint64_t i = 1; i < n; i++) EXPECT_EQ(e[i].type, MORVEK_FSWATCH_CREATED);
  EXPECT_EQ(std::string(e[8].path), dir.file("f9"));  // sorted by name: f0 f1 f10 f11 f2 ... f9
  // A cursor at the last dropped number (6) has seen it: no lost entry.
  ASSERT_EQ(morvek_fswatch_poll(w, arena.get(), 6, &e, &n, &next), 0);
  ASSERT_EQ(n, 8u);
  EXPECT_EQ(e[0].type, MORVEK_FSWATCH_CREATED);
  ASSERT_EQ(morvek_fswatch_poll(w, arena.get(), 5, &e, &n, &next), 0);
  ASSERT_EQ(n, 9u);
  EXPECT_EQ(e[0].type, MORVEK_FSWATCH_LOST);
  // Readers keep their own cursors: the queue is not trimmed by reading.
  ASSERT_EQ(morvek_fswatch_poll(w, arena.get(), 13, &e, &n, &next), 0);
  EXPECT_EQ(n, 1u);
}

TEST(FsWatch, PollingSnapshotRules) {
  morvek_fswatch_ptr w(morvek_fswatch_new(MORVEK_FSWATCH_POLLING));
  testkit::TempDir dir;
  ASSERT_EQ(mkdir(dir.file("deep").c_str(), 0755), 0);
  // Not recursive: the folder's own entries are seen, not those below.
  ASSERT_EQ(morvek_fswatch_add(w.get(), dir.path().c_str(), 0), 0);
  uint64_t cur = 0;
  poll(w.get(), cur);
  testkit::write_file(dir.file("deep/below"), "x");
  testkit::write_file(dir.file("top"), "x");
  ASSERT_EQ(symlink("/nonexistent", dir.file("dangling").c_str()), 0);
  auto evs = poll(w.get(), cur);
  EXPECT_TRUE(has(evs, dir.file("top"), MORVEK_FSWATCH_CREATED)) << dump(evs);
  EXPECT_TRUE(has(evs, dir.file("dangling"), MORVEK_FSWATCH_CREATED)) << dump(evs);  // links are recorded
  EXPECT_FALSE(has(evs, dir.file("deep/below"), MORVEK_FSWATCH_CREATED)) << dump(evs);
  // A new ignore makes a new baseline: what it hides is not reported deleted.
  ASSERT_EQ(morvek_fswatch_add_ignore(w.get(), "top"), 0);
  EXPECT_TRUE(poll(w.get(), cur).empty());
  unlink(dir.file("dangling").c_str());
  auto del = poll(w.get(), cur);
  EXPECT_TRUE(has(del, dir.file("dangling"), MORVEK_FSWATCH_DELETED)) << dump(del);
  for (const auto &e : del) {  // beside it only the folder's own change
    if (e.path != dir.file("dangling")) {
      EXPECT_EQ(e.path, dir.path());
    }
  }
}

}  // namespace

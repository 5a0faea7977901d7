// The content tools and delete_file take the per-path lock of the session's
// lock manager: while another thread holds a path, a write to it waits and
// the file is untouched; dry runs take no lock and finish. edit_files waits
// for every one of its paths.
#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/platform/file_lock.h"
#include "tools/files/files_env.h"

namespace {

// The test thread holds a path through this manager while a worker dispatches a tool whose config
// points at the same manager, so both contend for one lock.
struct EditLocks : FilesTest {
  file_lock_manager_t *locks = file_lock_manager_new();
  void SetUp() override {
    FilesTest::SetUp();
    cfg.auto_approve = 1;
    cfg.locks = locks;
  }
  void TearDown() override {
    FilesTest::TearDown();
    // Freed after the base teardown, since cfg holds a pointer to the manager until the fixture is
    // done with it.
    file_lock_manager_free(locks);
  }
  // Runs the call on a worker thread; true when it finished within `ms`.
  struct worker {
    std::atomic<bool> done{false};
    std::thread t;
    int rc = 0;
    // Polls every 10 ms and returns early once done is set: 300 gives at most 30 polls, 20000 at
    // most 2000. A false result means the call is still running, not that it failed.
    bool wait(int ms) {
      for (int i = 0; i < ms / 10 && !done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return done;
    }
    // The thread writes through a reference to this worker, so it must end first. Release the held
    // path before the scope closes, or the join waits on a blocked call.
    ~worker() {
      if (t.joinable()) t.join();
    }
  };
  void start(worker &w, const char *tool, const std::string &args) {
    // args is captured by value because the thread outlives this call; w is captured by reference
    // and must stay in place.
    w.t = std::thread([this, &w, tool, args] {
      morvek_arena_t *a = morvek_arena_new(0);
      morvek_api_tool_call_t tc{};
      tc.id = "c";
      tc.name = tool;
      tc.arguments = args.c_str();
      morvek_tool_result_t r;
      // Each worker passes its own copy of the config; the copied locks pointer still names the
      // shared manager.
      morvek_harness_config_t c = cfg;
      w.rc = morvek_tools_dispatch(&tc, a, &c, &r);
      morvek_arena_free(a);
      // Set last, so a caller that has seen done as true reads the final rc.
      w.done = true;
    });
  }
};

TEST_F(EditLocks, WritersWaitForThePathDryRunsDoNot) {
  write("f.txt", "old\n");
  write("g.txt", "g\n");
  ASSERT_EQ(call("read_file", obj("file_path", path("f.txt"))).rc, 0);
  ASSERT_EQ(call("read_file", obj("file_path", path("g.txt"))).rc, 0);
  // The closing brace is left off so that the dry run can append a member and the real edit can
  // just close the object.
  const std::string edit = "{\"file_path\":\"" + esc(path("f.txt")) + "\",\"old_string\":\"old\",\"new_string\":\"new\"";
  ASSERT_EQ(file_lock_manager_acquire(locks, path("f.txt").c_str(), nullptr), 0);
  {
    worker dry;
    start(dry, "edit_file", edit + ",\"dry_run\":true}");
    EXPECT_TRUE(dry.wait(20000));
    EXPECT_EQ(dry.rc, 0);
  }
  struct job {
    const char *tool;
    std::string args, after;
  };
  // The jobs form a chain on f.txt: old, new, written, multi, batch. Each old_string is what the
  // previous job left, so the order matters. The last job names the free g.txt first, and the held
  // f.txt must still stop the whole call.
  const job jobs[] = {
      {"edit_file", edit + "}", "new\n"},
      {"write_file", obj("file_path", path("f.txt"), R"("content":"written\n")"), "written\n"},
      {"multi_edit", "{\"file_path\":\"" + esc(path("f.txt")) + "\",\"edits\":[{\"old_string\":\"written\",\"new_string\":\"multi\"}]}", "multi\n"},
      {"edit_files", "{\"edits\":[{\"file_path\":\"" + esc(path("g.txt")) + "\",\"old_string\":\"g\",\"new_string\":\"G\"},"
                     "{\"file_path\":\"" + esc(path("f.txt")) + "\",\"old_string\":\"multi\",\"new_string\":\"batch\"}]}",
       "batch\n"},
  };
  for (const job &j : jobs) {
    worker w;
    std::string before = testkit::read_file(path("f.txt"));
    start(w, j.tool, j.args);
    EXPECT_FALSE(w.wait(300)) << j.tool << " did not wait for the lock";
    EXPECT_EQ(testkit::read_file(path("f.txt")), before) << j.tool;
    ASSERT_EQ(file_lock_manager_release(locks, path("f.txt").c_str()), 0);
    ASSERT_TRUE(w.wait(20000)) << j.tool;
    EXPECT_EQ(w.rc, 0) << j.tool;
    EXPECT_EQ(testkit::read_file(path("f.txt")), j.after) << j.tool;
    // Taken again so that the next job, or the delete after the loop, starts against a held path.
    ASSERT_EQ(file_lock_manager_acquire(locks, path("f.txt").c_str(), nullptr), 0);
  }
  EXPECT_EQ(testkit::read_file(path("g.txt")), "G\n");
  {
    worker w;
    start(w, "delete_file", obj("file_path", path("f.txt")));
    EXPECT_FALSE(w.wait(300));
    // access returns 0 while the file exists, so the blocked delete has not removed it yet.
    EXPECT_EQ(access(path("f.txt").c_str(), F_OK), 0);
    file_lock_manager_release(locks, path("f.txt").c_str());
    ASSERT_TRUE(w.wait(20000));
    EXPECT_NE(access(path("f.txt").c_str(), F_OK), 0);
  }
}

}  // namespace

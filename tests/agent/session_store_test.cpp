// Session files, the event log, the memory file and the git change summary,
// against the tools users check them with (jq, cmp, git) and other processes
// holding locks or appending at the same time.
#include "agent/session_store.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/conversation.h"
#include "agent/rollout.h"
#include "agent/session.h"
#include "agent/session_memory.h"
#include "agent/task_state.h"
#include "support/testkit.h"

namespace {

// HOME is a private folder for the whole binary: the store and log folders
// are fixed once per process.
class HomeEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<testkit::TempDir>();
    setenv("HOME", home_->path().c_str(), 1);
  }
  std::unique_ptr<testkit::TempDir> home_;
};
const auto *s_home = ::testing::AddGlobalTestEnvironment(new HomeEnv);

struct conv_deleter {
  void operator()(morvek_conv_t *c) const { morvek_conv_free(c); }
};
using conv_ptr = std::unique_ptr<morvek_conv_t, conv_deleter>;

conv_ptr sample() {
  conv_ptr c(morvek_conv_new());
  morvek_conv_set_system_prompt(c.get(), "system\ttext");
  morvek_conv_add_user(c.get(), "fix the \x01 bug in \"main.c\"\n");
  morvek_api_tool_call_t tc = {};
  tc.id = "call_1";
  tc.name = "read_file";
  tc.arguments = "{\"path\":\"main.c\"}";
  tc.arguments_len = strlen(tc.arguments);
  morvek_api_result_t r = {};
  r.content = "";
  r.reasoning = "look first";
  r.reasoning_len = strlen(r.reasoning);
  r.tool_calls = &tc;
  r.tool_call_count = 1;
  morvek_conv_add_assistant(c.get(), &r);
  morvek_conv_add_tool_message(c.get(), "call_1", "int main() {}\n");
  morvek_api_result_t done = {};
  done.content = "fixed \xc3\xa9";
  morvek_conv_add_assistant(c.get(), &done);
  return c;
}

morvek_session_info_t info_for(const char *id) {
  morvek_session_info_t info = {};
  snprintf(info.id, sizeof info.id, "%s", id);
  snprintf(info.name, sizeof info.name, "%s", "demo");
  snprintf(info.model, sizeof info.model, "%s", "m-1");
  info.created = 1700000000;
  return info;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

std::string without_modified(const std::string &line) {
  size_t at = line.find(",\"modified\":");
  return at == std::string::npos ? line : line.substr(0, at);
}

TEST(SessionStore, FileFormatRoundTrips) {
  testkit::TempDir dir;
  char id[17];
  morvek_session_new_id(id);
  ASSERT_TRUE(morvek_session_id_valid(id));
  auto c = sample();
  morvek_session_info_t info = info_for(id);
  ASSERT_EQ(morvek_session_save(c.get(), &info, dir.path().c_str()), 0);
  const std::string path = dir.file(std::string(id) + ".jsonl");
  const std::string text = testkit::read_file(path);
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("{\"version\":1,\"id\":", 0), 0u) << lines[0];
  EXPECT_NE(text.find("\\u0001"), std::string::npos);
  EXPECT_NE(lines[3].find("\"content\":null"), std::string::npos) << lines[3];
  if (testkit::have_tool("jq")) {
    for (const std::string &l : lines) EXPECT_EQ(testkit::run_shell("jq -e . >/dev/null", l).status, 0) << l;
  }
  morvek_conv_t *loaded = nullptr;
  morvek_session_info_t back;
  ASSERT_EQ(morvek_session_load(id, dir.path().c_str(), nullptr, &loaded, &back), 0);
  conv_ptr hold(loaded);
  EXPECT_EQ(back.message_count, 4);
  EXPECT_STREQ(back.name, "demo");
  EXPECT_STREQ(back.preview, "fix the bug in \"main.c\"");
  EXPECT_STREQ(morvek_conv_message(loaded, 0)->content, "fix the \x01 bug in \"main.c\"\n");
  EXPECT_STREQ(morvek_conv_message(loaded, 1)->content, "");
  // Load then save gives the same lines but for the time of the save.
  ASSERT_EQ(morvek_session_save(loaded, &back, dir.path().c_str()), 0);
  auto again = lines_of(testkit::read_file(path));
  ASSERT_EQ(again.size(), lines.size());
  for (size_t i = 0; i < lines.size(); i++) EXPECT_EQ(without_modified(again[i]), without_modified(lines[i])) << i;
  morvek_session_unlock_all();
}

TEST(SessionStore, RefusedLoads) {
  testkit::TempDir dir;
  const char *id = "0123456789abcdef";
  morvek_conv_t *c = nullptr;
  EXPECT_EQ(morvek_session_load(id, dir.path().c_str(), nullptr, &c, nullptr), MORVEK_STORE_ERR_UNKNOWN);
  testkit::write_file(dir.file(std::string(id) + ".jsonl"), "{\"version\":2,\"id\":\"x\"}\n");
  EXPECT_EQ(morvek_session_load(id, dir.path().c_str(), nullptr, &c, nullptr), MORVEK_STORE_ERR_CORRUPT);
  testkit::write_file(dir.file(std::string(id) + ".jsonl"), "{\"id\":\"x\"}\n");
  EXPECT_EQ(morvek_session_load(id, dir.path().c_str(), nullptr, &c, nullptr), MORVEK_STORE_ERR_CORRUPT);
  // Over 50 MiB: refused by its size, without being read.
  int fd = open(dir.file(std::string(id) + ".jsonl").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 52428801), 0);
  close(fd);
  EXPECT_EQ(morvek_session_load(id, dir.path().c_str(), nullptr, &c, nullptr), MORVEK_STORE_ERR_CORRUPT);
  // Ids name files only when they are what the store makes.
  for (const char *bad : {"../x", "0123456789ABCDEF", "0123456789abcde", ""}) {
    EXPECT_EQ(morvek_session_load(bad, dir.path().c_str(), nullptr, &c, nullptr), MORVEK_STORE_ERR_UNKNOWN) << bad;
    EXPECT_EQ(morvek_session_delete(bad, dir.path().c_str()), MORVEK_STORE_ERR_UNKNOWN) << bad;
    auto conv = sample();
    morvek_session_info_t info = info_for(bad);
    EXPECT_EQ(morvek_session_save(conv.get(), &info, dir.path().c_str()), MORVEK_STORE_ERR_IO) << bad;
  }
  EXPECT_EQ(c, nullptr);
}

// Another instance holding the session's lock: the save is refused and the
// file stays byte for byte as it was.
TEST(SessionStore, LockedByAnotherProcess) {
  testkit::TempDir dir;
  const char *id = "00000000000000aa";
  auto c = sample();
  morvek_session_info_t info = info_for(id);
  ASSERT_EQ(morvek_session_save(c.get(), &info, dir.path().c_str()), 0);
  morvek_session_unlock_all();
  const std::string path = dir.file(std::string(id) + ".jsonl");
  const std::string before = testkit::read_file(path);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open((path + ".lock").c_str(), O_RDWR);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  morvek_conv_add_user(c.get(), "more");
  EXPECT_EQ(morvek_session_save(c.get(), &info, dir.path().c_str()), MORVEK_STORE_ERR_LOCKED);
  EXPECT_EQ(testkit::read_file(path), before);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // Once it is gone the lock is ours, and stays ours on one descriptor.
  EXPECT_EQ(morvek_session_save(c.get(), &info, dir.path().c_str()), 0);
  EXPECT_EQ(morvek_session_save(c.get(), &info, dir.path().c_str()), 0);
  pid_t rival = fork();
  if (rival == 0) _exit(morvek_session_save(c.get(), &info, dir.path().c_str()) == MORVEK_STORE_ERR_LOCKED ? 0 : 1);
  int st = 0;
  waitpid(rival, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "a second instance could save";
  morvek_session_unlock_all();
}

// A save that cannot be written whole leaves the old file intact.
TEST(SessionStore, FailedSaveKeepsTheOldFile) {
  testkit::TempDir dir;
  const char *id = "00000000000000bb";
  auto c = sample();
  morvek_session_info_t info = info_for(id);
  ASSERT_EQ(morvek_session_save(c.get(), &info, dir.path().c_str()), 0);
  morvek_session_unlock_all();
  const std::string path = dir.file(std::string(id) + ".jsonl");
  const std::string before = testkit::read_file(path);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {1024, 1024};
    setrlimit(RLIMIT_FSIZE, &rl);
    morvek_conv_add_user(c.get(), std::string(8000, 'z').c_str());
    _exit(morvek_session_save(c.get(), &info, dir.path().c_str()) == MORVEK_STORE_ERR_IO ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(testkit::read_file(path), before);
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

void age(const std::string &path, int days) {
  struct utimbuf t;
  t.actime = t.modtime = time(nullptr) - days * 86400;
  utime(path.c_str(), &t);
}

TEST(SessionStore, PruneTakesOldSessionsButNeverALockedOne) {
  testkit::TempDir dir;
  auto c = sample();
  const char *ids[] = {"000000000000000a", "000000000000000b", "000000000000000c"};
  for (const char *id : ids) {
    morvek_session_info_t info = info_for(id);
    ASSERT_EQ(morvek_session_save(c.get(), &info, dir.path().c_str()), 0);
    testkit::write_file(dir.file(std::string(id) + ".memory.md"), "m");
  }
  morvek_session_unlock_all();
  age(dir.file(std::string(ids[0]) + ".jsonl"), 8);
  age(dir.file(std::string(ids[2]) + ".jsonl"), 8);
  ASSERT_EQ(morvek_session_lock(ids[2], dir.path().c_str()), 0);  // still in use
  EXPECT_EQ(morvek_session_prune(dir.path().c_str()), 1);
  EXPECT_FALSE(exists(dir.file(std::string(ids[0]) + ".jsonl")));
  EXPECT_FALSE(exists(dir.file(std::string(ids[0]) + ".jsonl.lock")));
  EXPECT_FALSE(exists(dir.file(std::string(ids[0]) + ".memory.md")));
  EXPECT_TRUE(exists(dir.file(std::string(ids[1]) + ".jsonl")));
  EXPECT_TRUE(exists(dir.file(std::string(ids[2]) + ".jsonl")));
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_session_info_t *list = nullptr;
  size_t n = 0;
  ASSERT_EQ(morvek_session_list(dir.path().c_str(), arena.get(), 0, &list, &n), 0);
  EXPECT_EQ(n, 2u);
  morvek_session_unlock_all();
}

TEST(SessionStore, TodoClearForgetsTheEntries) {
  morvek_session_t *s = morvek_session_new(nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(morvek_session_todo_set(s, 5, "write tests", "pending"), 7);
  EXPECT_EQ(morvek_session_todo_count(s), 6);
  EXPECT_STREQ(morvek_session_todo_label(s, 2), "");
  EXPECT_EQ(morvek_session_todo_set(s, 64, "x", "y"), 0);
  morvek_session_todo_clear(s);
  morvek_session_todo_set(s, 6, "new", "done");
  EXPECT_STREQ(morvek_session_todo_label(s, 5), "");  // the old item does not come back
  morvek_session_free(s);
}

TEST(Rollout, LinesFromSeveralProcesses) {
  const char *id = "00000000000000cc";
  ASSERT_EQ(morvek_rollout_open(id), 0);
  std::vector<pid_t> kids;
  for (int p = 0; p < 4; p++) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < 50; i++) morvek_rollout_event("tool_end", "\"call_id\":\"x\",\"is_error\":false");
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  morvek_rollout_event("api_round", "");
  morvek_rollout_close();
  char path[640];
  ASSERT_EQ(morvek_rollout_path(path, sizeof path, id), 0);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto lines = lines_of(testkit::read_file(path));
  ASSERT_EQ(lines.size(), 203u);
  const std::string ts_re = "\"ts\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\"";
  for (const std::string &l : lines) {
    EXPECT_TRUE(testing::internal::RE::PartialMatch(l, "^\\{\"ev\":\"[a-z_]+\"," + ts_re)) << l;
  }
  EXPECT_NE(lines[201].find("\"api_round\""), std::string::npos);
  EXPECT_EQ(lines[201].back(), '}');
  EXPECT_EQ(lines[201].find(",}"), std::string::npos);
}

TEST(SessionMemory, NewestActivityFirst) {
  const char *id = "00000000000000dd";
  ASSERT_EQ(morvek_session_memory_update(nullptr, id, "first round"), 0);
  ASSERT_EQ(morvek_session_memory_update(nullptr, id, "second round"), 0);
  morvek_arena_ptr arena(morvek_arena_new(0));
  int found = 0;
  std::string text = morvek_session_memory_read(id, arena.get(), &found);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(text.rfind("---\nversion: 1\n---\n# Session Memory\n\n", 0), 0u);
  EXPECT_LT(text.find("second round"), text.find("first round"));
  EXPECT_EQ(text.find("# Session Memory", 20), std::string::npos) << "the head came twice";
}

TEST(SessionMemory, GitSummaryMatchesShortstat) {
  if (!testkit::have_tool("git")) GTEST_SKIP() << "needs git";
  testkit::TempDir repo;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(repo.path().c_str()), 0);
  ASSERT_EQ(testkit::run_shell("git init -q . && git -c user.email=t@t -c user.name=t commit -q --allow-empty -m i && "
                               "printf 'a\\nb\\n' > f && git add f && git -c user.email=t@t -c user.name=t commit -q -m f")
                .status,
            0);
  morvek_session_git_baseline();
  char base[64];
  ASSERT_EQ(morvek_run_first_line("git rev-parse HEAD", base, sizeof base), 0);
  testkit::write_file(repo.file("f"), "a\nc\nd\n");
  std::string expect = testkit::run_shell(std::string("git diff --shortstat ") + base).out;
  testing::internal::CaptureStderr();
  morvek_session_git_summary();
  std::string got = testing::internal::GetCapturedStderr();
  ASSERT_EQ(chdir(cwd), 0);
  while (!expect.empty() && expect.back() == '\n') expect.pop_back();
  EXPECT_EQ(got, "[session change summary: " + expect + "]\n");
}

}  // namespace

// Writers of the user's configuration from several processes and threads at
// once: every call that returns 0 is in the file afterwards (read, change and
// write run under one lock), and nothing is lost.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/config/config.h"
#include "runtime/config/config_env.h"
#include "support/testkit.h"

namespace {

// Creates directories p0 to p(n-1) and returns their paths in that order, so writer w can take the
// slice starting at w * each without overlapping another writer.
std::vector<std::string> make_projects(const ConfigEnv &env, int n) {
  std::vector<std::string> dirs;
  for (int i = 0; i < n; i++) {
    dirs.push_back(env.file("p" + std::to_string(i)));
    mkdir(dirs.back().c_str(), 0700);
  }
  return dirs;
}

// Counts only answers of exactly 1, so an error code from the query lowers the total just as a
// lost entry would.
int trusted_count(const std::vector<std::string> &dirs) {
  int n = 0;
  for (const std::string &d : dirs) n += morvek_config_project_trusted(nullptr, d.c_str()) == 1;
  return n;
}

TEST(ConfigWriters, ProcessesTrustingAtOnceLoseNothing) {
  ConfigEnv env;
  env.write_config("model = m\n");
  const int procs = 8, each = 25;
  std::vector<std::string> dirs = make_projects(env, procs * each);
  std::vector<pid_t> kids;
  for (int p = 0; p < procs; p++) {
    pid_t pid = fork();
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < each; i++) failed += morvek_config_trust_project(nullptr, dirs[p * each + i].c_str()) != 0;
      // _exit ends the child here, so it neither forks further writers nor runs the ConfigEnv
      // destructor the parent still depends on. The count is at most 25, which fits an exit
      // status.
      _exit(failed);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "calls failed in a writer process";
  }
  // The directories are all distinct, so one update overwritten by another writer would leave
  // fewer than 8 * 25 = 200.
  EXPECT_EQ(trusted_count(dirs), procs * each);
  EXPECT_NE(env.read_config().find("model = m"), std::string::npos);
}

TEST(ConfigWriters, ThreadsSavingAndTrustingLoseNothing) {
  ConfigEnv env;
  env.write_config("model = m\n");
  const int threads = 4, each = 25;
  std::vector<std::string> dirs = make_projects(env, threads * each);
  // One slot per trusting thread plus a last one for the saver. Each thread touches only its own
  // slot, and the slots are read after the joins, so no lock is needed.
  std::vector<int> failed(threads + 1, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      for (int i = 0; i < each; i++) failed[t] += morvek_config_trust_project(nullptr, dirs[t * each + i].c_str()) != 0;
    });
  // A saver in the middle rewrites the managed block over and over.
  pool.emplace_back([&] {
    for (int i = 0; i < 20; i++) {
      morvek_config_t c;
      // Loading and saving are separate calls, so a project trusted between them is not part of
      // what was loaded and must still survive the save.
      morvek_config_load_ex(nullptr, &c, MORVEK_CONFIG_LOAD_USER_ONLY);
      failed[threads] += morvek_config_save(nullptr, &c) != 0;
    }
  });
  for (auto &th : pool) th.join();
  for (int t = 0; t <= threads; t++) EXPECT_EQ(failed[t], 0) << "writer " << t;
  EXPECT_EQ(trusted_count(dirs), threads * each);
}

}  // namespace

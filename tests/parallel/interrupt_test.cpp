// An interrupt of the calling thread stops the running jobs and the run.
// The flag is raised from a plain thread the way the signal handler raises
// it, unsynchronised by design, so this test stays out of the race-detector
// run of the thread tests (the command's SIGINT test covers the real signal).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "parallel/parallel.h"
#include "runtime/core/arena.h"
#include "support/testkit.h"

namespace {

TEST(ParallelInterrupt, StopsRunningJobsAndTheRun) {
  volatile int flag = 0;
  volatile int *old = morvek_intr_current();
  morvek_intr_install(&flag);
  testkit::TempDir dir;
  std::string pids = dir.file("pids");
  std::string items[] = {"1", "2", "3", "4", "5", "6"};
  char *ptrs[6];
  for (int i = 0; i < 6; i++) ptrs[i] = items[i].data();
  morvek_parallel_source_t src{ptrs, 6};
  morvek_parallel_opts_t o{};
  o.jobs = 2;
  o.honour_interrupt = true;
  morvek_parallel_t *e = morvek_parallel_new(&o);
  FILE *out = tmpfile(), *err = tmpfile();
  // The flag goes up once both first jobs have started, however long a
  // loaded machine takes to start them.
  std::thread t([&] {
    for (int i = 0; i < 6000; i++) {
      std::string l = testkit::read_file(pids);
      if (std::count(l.begin(), l.end(), '\n') >= 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    flag = 1;
  });
  auto t0 = std::chrono::steady_clock::now();
  std::string tmpl = "echo $$ >> " + pids + "; exec sleep 30; : {}";
  int rc = morvek_parallel_run(e, tmpl.c_str(), &src, 1, -1, out, err);
  auto took = std::chrono::steady_clock::now() - t0;
  t.join();
  morvek_intr_install(old);
  morvek_parallel_free(e);
  fclose(out);
  fclose(err);
  EXPECT_EQ(rc, MORVEK_ERR_PARALLEL_INTERRUPTED);
  EXPECT_LT(took, std::chrono::seconds(10));
  std::string l = testkit::read_file(pids);
  int n = 0;
  for (size_t s = 0; s < l.size();) {
    size_t nl = l.find('\n', s);
    int pid = std::stoi(l.substr(s, nl - s));
    EXPECT_EQ(kill(pid, 0), -1) << "job " << pid << " outlived the run";
    s = nl + 1;
    n++;
  }
  EXPECT_EQ(n, 2);  // jobs never taken never ran
}

}  // namespace

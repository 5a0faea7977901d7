// The read-only file tools are marked concurrency-safe: the dispatcher may
// run them side by side on worker threads, sharing one read-before-edit
// registry. Several threads at once must each get the single-thread answer.
#include <thread>
#include <vector>

#include "tools/files/files_env.h"

namespace {

// Builds one list of read-only calls, records each answer through the fixture's call() on one
// thread, then lets four threads run the whole list at once and compares. Each worker has its own
// arena and config copy, but the pointer in that copy still leads to the one registry in reg. The
// expected answers must come first, and the registry is emptied in between.
struct FilesParallel : FilesTest {};

TEST_F(FilesParallel, ReadOnlyToolsSideBySide) {
  for (int i = 0; i < 8; i++) write("p/f" + std::to_string(i) + ".txt", "alpha\nneedle " + std::to_string(i) + "\n");
  struct job {
    const char *tool;
    std::string args;
  };
  std::vector<job> jobs;
  for (int i = 0; i < 8; i++) {
    std::string f = path("p/f" + std::to_string(i) + ".txt");
    jobs.push_back({"read_file", obj("file_path", f)});
    jobs.push_back({"hex_dump", obj("file_path", f)});
    jobs.push_back({"file_hash", obj("path", f)});
  }
  jobs.push_back({"search_files", "{\"path\":\"" + path("p/f3.txt") + "\",\"pattern\":\"needle\"}"});
  jobs.push_back({"glob", "{\"pattern\":\"*.txt\",\"path\":\"" + path("p") + "\"}"});
  jobs.push_back({"tree", obj("path", path("p"))});

  // The single-thread answers first.
  std::vector<std::string> want;
  for (const job &j : jobs) want.push_back(call(j.tool, j.args).out);
  // Without this the count at the end would already be 8 from the single-thread pass and prove
  // nothing about the workers.
  morvek_readreg_clear(reg);

  // 27 jobs times 4 threads give 108 slots. Thread t writes only t * 27 + k, so no lock is needed.
  std::vector<std::string> got(jobs.size() * 4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      morvek_arena_t *a = morvek_arena_new(0);
      for (size_t k = 0; k < jobs.size(); k++) {
        morvek_api_tool_call_t tc{};
        tc.id = "c";
        tc.name = jobs[k].tool;
        tc.arguments = jobs[k].args.c_str();
        morvek_tool_result_t r;
        morvek_harness_config_t mine = cfg;
        morvek_tools_dispatch(&tc, a, &mine, &r);
        got[static_cast<size_t>(t) * jobs.size() + k] = r.output;
      }
      morvek_arena_free(a);
    });
  for (std::thread &th : threads) th.join();
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], want[i % jobs.size()]) << jobs[i % jobs.size()].tool;
  // Eight distinct files, though every thread reads each of them: repeats must not add entries.
  EXPECT_EQ(morvek_readreg_count(reg), 8u);
}

}  // namespace

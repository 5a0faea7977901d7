// An interrupt (the thread's flag raised, as Ctrl-C does) stops the long
// loops of the file tools with their texts, and cut answers carry a marker.
#include <string>

#include "tools/files/files_env.h"

namespace {

// Each test gets its own flag, whose address is installed only after the base setup and withdrawn
// before the base teardown, so no pointer to a destroyed fixture stays installed.
struct Interrupted : FilesTest {
  volatile int flag = 0;
  void SetUp() override {
    FilesTest::SetUp();
    morvek_intr_install(&flag);
  }
  void TearDown() override {
    morvek_intr_install(nullptr);
    FilesTest::TearDown();
  }
};

TEST_F(Interrupted, LongLoopsStopWithTheirTexts) {
  // Just over 11 MiB, so that read_file has a long run of lines to count.
  std::string big;
  while (big.size() < 11u * 1024 * 1024) big += "some line of text\n";
  write("big.txt", big);
  write("dir/a.txt", "needle\n");
  write("small.bin", "0123456789");
  // Raised only once the files exist and never lowered, so each call below starts already
  // interrupted.
  flag = 1;

  ToolCall r = call("read_file", obj("file_path", path("big.txt"), R"("offset":5)"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail, "read_file: interrupted while counting lines");

  r = call("file_hash", obj("path", path("small.bin")));
  ASSERT_EQ(r.rc, 0) << r.out;
  // An interrupted hash is still a success: rc is 0, and the marker inside the JSON gives the 10
  // bytes read.
  EXPECT_EQ(r.out, "{\"path\":\"" + path("small.bin") +
                       "\",\"algorithm\":\"sha256\",\"size\":10,\"interrupted\":true,\"truncation\":\"[morvek-"
                       "truncated: kind=output captured=10 total=unknown hint=\\\"interrupted by user\\\"]\"}");

  r = call("file_meta", obj("path", path("small.bin")));
  EXPECT_EQ(r.detail, "file_info: interrupted at 10 bytes");

  // With no rg to be found on PATH, the tool's own engine has to answer.
  std::string saved = getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  r = call("search_files", "{\"path\":\"" + path("dir") + "\",\"pattern\":\"needle\"}");
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[morvek-truncated: kind=output captured=0 total=unknown hint=\"interrupted by user before "
                   "completion\"]\n");

  r = call("tree", obj("path", path("dir")));
  EXPECT_EQ(r.rc, 0);
  // The folder holds one file and a.txt is not printed, so 200 cannot be a count of entries shown.
  EXPECT_NE(r.out.find("kind=results captured=200"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("a.txt"), std::string::npos);
}

}  // namespace

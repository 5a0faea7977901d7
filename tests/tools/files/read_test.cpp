// read_file through the dispatcher: numbered lines with header and footer,
// paging by offset/limit and merged ranges, long lines cut on a character
// with the line marker, images as base64 equal to the system's encoder,
// binaries as a preview, the streaming path over 10 MiB, the registry
// recorded before the image/binary/size checks, and symbolic links.
#include <errno.h>
#include <unistd.h>

#include <string>

#include "tools/files/files_env.h"

namespace {

std::string numbered(int n) {
  std::string s;
  for (int i = 1; i <= n; i++) s += "line " + std::to_string(i) + "\n";
  return s;
}

struct ReadFile : FilesTest {
  ToolCall read(const std::string &rel, const std::string &more = "") {
    return call("read_file", obj("file_path", path(rel), more));
  }
};

TEST_F(ReadFile, LinesHeaderAndFooter) {
  const char *em = " \xE2\x80\x94 ";
  for (const char *data : {"a\nb\n", "a\nb"}) {
    write("main.c", data);
    ToolCall r = read("main.c");
    ASSERT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(r.out, std::string("[text/x-c | 2 lines | limit=2000]\n1: a\n2: b\n[showing lines 1-2 of 2 total") + em +
                         "end of file]");
  }
  write("empty.txt", "");
  EXPECT_EQ(read("empty.txt").out, "[empty file: " + path("empty.txt") + "]");

  write("hundred.txt", numbered(100));
  ToolCall r = read("hundred.txt", R"("offset":5,"limit":10)");
  ASSERT_EQ(r.rc, 0);
  std::string want = "[text/plain | 100 lines | offset=5 limit=10]\n";
  for (int i = 5; i <= 14; i++) want += std::to_string(i) + ": line " + std::to_string(i) + "\n";
  want += std::string("[showing lines 5-14 of 100 total") + em + "use offset=15 to continue]";
  EXPECT_EQ(r.out, want);
  r = read("hundred.txt", R"("offset":200)");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "[offset 200 beyond file: " + path("hundred.txt") + " has 100 total lines]");
  r = read("hundred.txt", R"("offset":99)");
  EXPECT_NE(r.out.find("99: line 99\n100: line 100\n[showing lines 99-100 of 100 total"), std::string::npos);
}

TEST_F(ReadFile, RangesMergeAndSeparate) {
  write("big.md", numbered(300));
  ToolCall r = read("big.md", R"("ranges":[[200,260],[1,50],[51,60]])");
  ASSERT_EQ(r.rc, 0) << r.out;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "[text/markdown | 300 lines | ranges=1-60,200-260]");
  EXPECT_NE(r.out.find("\n60: line 60\n---\n200: line 200\n"), std::string::npos);
  size_t seps = 0;
  for (size_t p = 0; (p = r.out.find("\n---\n", p)) != std::string::npos; p++) seps++;
  EXPECT_EQ(seps, 1u);
  EXPECT_EQ(r.out.substr(r.out.rfind('\n') + 1), "[showing 121 lines across 2 range(s) of 300 total]");

  r = read("big.md", R"("ranges":[[400,500]])");
  EXPECT_EQ(r.out, "[no requested ranges intersect " + path("big.md") + " (300 total lines)]");
  r = read("big.md", R"("ranges":[])");
  EXPECT_NE(r.out.find("| limit=2000]"), std::string::npos);

  // Out-of-order pairs reach the handler; wrong shapes stop at the schema.
  r = read("big.md", R"("ranges":[[5,3]])");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.detail,
            "read_file: 'ranges' must be an array of [start,end] integer pairs (1-indexed, start<=end, up to 16 "
            "ranges)");
  std::string seventeen = "\"ranges\":[";
  for (int i = 0; i < 17; i++) seventeen += std::string(i ? "," : "") + "[" + std::to_string(i * 3 + 1) + "," +
                                            std::to_string(i * 3 + 1) + "]";
  seventeen += "]";
  for (const std::string &bad : {seventeen, std::string(R"("ranges":[[1]])")}) {
    r = read("big.md", bad);
    EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL) << bad;
  }
  EXPECT_EQ(call("read_file", "{}").rc, MORVEK_TOOLS_EINVAL);
}

TEST_F(ReadFile, LongLinesAreCutOnACharacter) {
  write("long.txt", std::string(5000, 'x') + "\nshort\n");
  ToolCall r = read("long.txt");
  ASSERT_EQ(r.rc, 0);
  std::string want = "1: " + std::string(2000, 'x') +
                     "[morvek-truncated: kind=line captured=2000 total=5000 hint=\"line capped at 2000 bytes\"]\n2: "
                     "short\n";
  EXPECT_NE(r.out.find(want), std::string::npos) << r.out.substr(0, 200);
  // A two-byte letter across byte 2000 is kept out whole.
  write("utf.txt", std::string(1999, 'y') + "\xC3\xA9" + std::string(3000, 'z') + "\n");
  r = read("utf.txt");
  EXPECT_NE(r.out.find("1: " + std::string(1999, 'y') + "[morvek-truncated: kind=line captured=1999 total=5001"),
            std::string::npos);
}

TEST_F(ReadFile, ImagesAndBinaries) {
  std::string png = "\x89PNG\r\n\x1a\n" + testkit::pseudo_random_bytes(3000, 7);
  write("pic.png", png);
  write("PIC.PNG", png);
  std::string b64 = sh("base64 -w0 " + testkit::shell_quote(path("pic.png")));
  ASSERT_FALSE(b64.empty());
  for (const char *name : {"pic.png", "PIC.PNG"}) {
    ToolCall r = read(name);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "[image file: image/png, 3008 bytes]\n" + b64) << name;
  }
  write("huge.png", std::string(6 * 1024 * 1024, 'p'));
  ToolCall r = read("huge.png");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail, path("huge.png") + ": image too large (6291456 bytes, limit 5242880)");
  // The suffix alone makes a text file binary on this path.
  write("lib.so", "just text\n");
  r = read("lib.so");
  EXPECT_EQ(r.out.rfind("[binary output: 10 bytes]\n", 0), 0u) << r.out;
  write("nul.txt", std::string("ab\0cd\n", 6));
  EXPECT_EQ(read("nul.txt").out.rfind("[binary output: 6 bytes]", 0), 0u);
  // Every one of them was recorded as read, the refused image included.
  for (const char *name : {"pic.png", "huge.png", "lib.so", "nul.txt"}) {
    struct stat st;
    ASSERT_EQ(stat(path(name).c_str(), &st), 0);
    EXPECT_EQ(morvek_readreg_check(reg, path(name).c_str(), st.st_mtime, nullptr), 0) << name;
  }
  EXPECT_EQ(morvek_readreg_check(reg, path("never.txt").c_str(), 0, nullptr), MORVEK_READREG_NEVER_READ);
}

TEST_F(ReadFile, DirectoriesAndRefusals) {
  write("d/a.txt", "1");
  write("d/sub/b.txt", "2");
  write("d/sub/deeper/c.txt", "3");
  ToolCall r = read("d");
  ASSERT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("[f] 1  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[d] sub/  "), std::string::npos);
  EXPECT_NE(r.out.find("  [f] 1  "), std::string::npos);  // b.txt, one level down
  EXPECT_NE(r.out.find("  [d] deeper/"), std::string::npos);
  EXPECT_EQ(r.out.find("c.txt"), std::string::npos);  // two levels only

  r = call("read_file", obj("file_path", "/proc/self/environ"));
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  // The message names the resolved path (/proc/<pid>/environ).
  EXPECT_EQ(r.detail.rfind("read_file: /proc/", 0), 0u) << r.detail;
  EXPECT_NE(r.detail.find("/environ: proc introspection path blocked (API key exposure risk)"), std::string::npos);
  r = read("missing.txt");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail, path("missing.txt") + ": No such file or directory");
  r = call("read_file", obj("file_path", "/dev/null"));
  EXPECT_EQ(r.detail, "/dev/null: not a regular file");
}

TEST_F(ReadFile, SymbolicLinks) {
  write("real.txt", "real\n");
  ASSERT_EQ(symlink("real.txt", path("link.txt").c_str()), 0);
  // The shared open never follows a final link.
  errno = 0;
  EXPECT_EQ(morvek_tools_open_read(path("link.txt").c_str()), nullptr);
  EXPECT_EQ(errno, ELOOP);
  errno = 0;
  EXPECT_EQ(morvek_tools_open_read(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
  FILE *f = morvek_tools_open_read(path("real.txt").c_str());
  ASSERT_NE(f, nullptr);
  fclose(f);
  // The path is resolved before the checks, so a link is judged and read as
  // its target, and the target is what counts as read.
  ToolCall r = read("link.txt");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.out.find("1: real\n"), std::string::npos);
  const char *recorded = nullptr;
  ASSERT_EQ(morvek_readreg_entry(reg, 0, &recorded, nullptr), 0);
  EXPECT_EQ(std::string(recorded), path("real.txt"));
  // A link that never resolves stays a link, and fails with the system's text.
  ASSERT_EQ(symlink("loop.txt", path("loop.txt").c_str()), 0);
  r = read("loop.txt");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail, path("loop.txt") + ": Too many levels of symbolic links");
}

TEST_F(ReadFile, StreamingPathOverTenMiB) {
  // 11 MiB of lines: paged without being held, numbered like the small path.
  std::string big;
  big.reserve(11 * 1024 * 1024 + 64);
  int lines = 0;
  while (big.size() < 11u * 1024 * 1024) big += "row " + std::to_string(++lines) + "\n";
  write("big.log.so", big);  // the binary suffix list is not consulted here
  ToolCall r = read("big.log.so", R"("offset":1000,"limit":3)");
  ASSERT_EQ(r.rc, 0) << r.out;
  std::string n = std::to_string(lines);
  EXPECT_EQ(r.out, "[text/plain | " + n + " lines | offset=1000 limit=3]\n1000: row 1000\n1001: row 1001\n1002: row "
                       "1002\n[showing lines 1000-1002 of " + n + " total \xE2\x80\x94 use offset=1003 to continue]");
  r = read("big.log.so", R"("ranges":[[2,2],[)" + n + "," + n + "]]");
  EXPECT_EQ(r.out, "[text/plain | " + n + " lines | ranges=2-2," + n + "-" + n + "]\n2: row 2\n---\n" + n + ": row " +
                       n + "\n[showing 2 lines across 2 range(s) of " + n + " total]");
  struct stat st;
  ASSERT_EQ(stat(path("big.log.so").c_str(), &st), 0);
  EXPECT_EQ(morvek_readreg_check(reg, path("big.log.so").c_str(), st.st_mtime, nullptr), 0);
  // No window at all (only a direct call can ask for that): refused, yet recorded.
  const morvek_tool_def_t *t = morvek_tools_find("read_file");
  ASSERT_NE(t, nullptr);
  const morvek_json_value_t *args = nullptr;
  ASSERT_EQ(morvek_json_parse(obj("file_path", path("big.log.so"), R"("limit":0)").c_str(), 0, arena, &args), 0);
  morvek_tool_output_t out{};
  morvek_readreg_clear(reg);
  EXPECT_EQ(t->handler(args, arena, &cfg, &out, nullptr), -1);
  EXPECT_EQ(std::string(out.text), path("big.log.so") + ": file too large (" + std::to_string(big.size()) +
                                       " bytes, limit 10485760); use offset/limit or ranges to read a portion");
  EXPECT_EQ(morvek_readreg_count(reg), 1u);
  // Binary by content: the streaming text names the size from stat.
  big[10] = '\0';
  write("big.bin", big);
  r = read("big.bin");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.rfind("[binary file: " + std::to_string(big.size()) + " bytes]\n[binary output: 4096 bytes]", 0),
            0u)
      << r.out.substr(0, 100);
}

}  // namespace

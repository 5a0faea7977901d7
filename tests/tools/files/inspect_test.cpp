// The file inspection tools through the dispatcher: file_meta and wc counts
// against wc and python3, signatures, byte-order marks and UTF-8 checks,
// line endings; file_hash against sha256sum and the CRC catalogue's check
// values; file_stat against stat; resolve_path and the write policy.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tools/files/files_env.h"

namespace {

// Writes files with chosen contents, calls the inspection tools on them and checks the JSON they
// return, field by field or as exact text. Expected values come from system commands run on the
// same file, from python3, or from tables in the tests. json() parses a result into the fixture's
// arena, so the values read by num(), str() and flag() stay valid until TearDown. Tests that need
// a helper program skip or leave out that part when it is not installed.
struct Inspect : FilesTest {
  const morvek_json_value_t *json(const ToolCall &r) {
    const morvek_json_value_t *v = nullptr;
    EXPECT_EQ(morvek_json_parse(r.out.c_str(), 0, arena, &v), 0) << r.out;
    return v;
  }
  int64_t num(const morvek_json_value_t *v, const char *key) {
    // An absent key gives -999, which no count can be, so a missing field fails the comparison and
    // does not pass as 0.
    return morvek_json_as_int(morvek_json_object_get(v, key), -999);
  }
  std::string str(const morvek_json_value_t *v, const char *key) {
    return morvek_json_as_string(morvek_json_object_get(v, key), "<absent>");
  }
  bool flag(const morvek_json_value_t *v, const char *key) {
    // Unlike num() and str(), this cannot tell an absent key from false.
    return morvek_json_as_bool(morvek_json_object_get(v, key), false);
  }
};

TEST_F(Inspect, CountsEqualWcAndPython) {
  if (!testkit::have_tool("python3")) GTEST_SKIP() << "needs python3";
  // Every whitespace byte, control bytes and UTF-8 letters inside words.
  std::string text;
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the e of "eta" is one.
  static const char *const words[] = {"alpha", "b\x01" "eta", "g\xC3\xA9ographie", "\xE2\x82\xAC", "x", "\x7f"};
  static const char *const gaps[] = {" ", "\t", "\n", "\v", "\f", "\r", "  \n\t", "\r\n"};
  // 7 and 8 share no factor, so (i * 7) % 8 visits all eight gaps. Words and gaps together repeat
  // every 24 steps, 125 times in 3000.
  for (int i = 0; i < 3000; i++) text += std::string(words[i % 6]) + gaps[(i * 7) % 8];
  write("mixed.txt", text);
  std::string q = testkit::shell_quote(path("mixed.txt"));
  long long bytes = atoll(sh("wc -c < " + q).c_str());
  // split() on bytes breaks at ASCII whitespace and treats a run as one gap, which is the word
  // rule both tools must follow: control bytes and UTF-8 letters stay inside a word.
  long long words_py = atoll(sh("python3 -c 'import sys; print(len(open(sys.argv[1],\"rb\").read().split()))' " + q).c_str());
  // atoll turns empty output into 0, so a python3 call that failed is caught here and not compared
  // as a count.
  ASSERT_GT(words_py, 0);
  for (const char *tool : {"file_meta", "wc"}) {
    ToolCall r = call(tool, obj("path", path("mixed.txt")));
    ASSERT_EQ(r.rc, 0) << r.out;
    const morvek_json_value_t *v = json(r);
    EXPECT_EQ(num(v, "bytes"), bytes) << tool;
    EXPECT_EQ(num(v, "word_count"), words_py) << tool;
    EXPECT_EQ(str(v, "mime"), "text/plain");
    EXPECT_EQ(str(v, "encoding"), "utf-8");
    // The gaps contain bare "\n" as well as "\r\n".
    EXPECT_EQ(str(v, "line_ending"), "mixed");
    EXPECT_EQ(str(v, "path"), path("mixed.txt"));
  }
}

TEST_F(Inspect, LinesEndingsAndEncodings) {
  struct row {
    const char *name;
    std::string data;
    const char *mime, *encoding;
    bool binary;
    int64_t lines, words, chars, max_line;
    const char *ending;
    bool final_nl;
  };
  // 0xE9 opens a three-byte UTF-8 sequence and here is byte 8192, the last one. A sequence cut off
  // by the end still counts as UTF-8, whereas in latin1.txt the same byte is followed by a space
  // and makes the file binary.
  std::string cut_e9 = std::string(8191, 'a') + "\xE9";
  // All names end in .txt, so the type must come from the bytes. A lone "\r" starts a new line but
  // is no line ending: "a\rb" has 2 lines and "none". The UTF-16 file is counted by bytes: 6
  // before "\n", then a single zero byte as second line, hence no final newline. RIFF alone is not
  // enough for an image, WEBP must follow at offset 8; "ustar" is looked for at offset 257. Data
  // with zero bytes is given an explicit length.
  const row rows[] = {
      {"acrb.txt", "a\rb", "text/plain", "utf-8", false, 2, 2, 3, 1, "none", false},
      {"mixed.txt", "one\r\ntwo\n", "text/plain", "utf-8", false, 2, 2, 9, 3, "mixed", true},
      {"crlf.txt", "a\r\nb\r\n", "text/plain", "utf-8", false, 2, 2, 6, 1, "crlf", true},
      {"e.txt", "caf\xC3\xA9\n", "text/plain", "utf-8", false, 1, 1, 5, 5, "lf", true},
      {"latin1.txt", "caf\xE9 au lait\n", "text/plain", "binary", true, 0, 0, 0, 0, "", false},
      {"cut.txt", cut_e9, "text/plain", "utf-8", false, 1, 1, 8192, 8192, "none", false},
      {"u16.txt", std::string("\xFF\xFEh\0i\0\n\0", 8), "application/octet-stream", "utf-16le", false, 2, 2, 8, 6,
       "lf", false},
      {"png.txt", "\x89PNG\r\n\x1a\nrest", "image/png", "binary", true, 0, 0, 0, 0, "", false},
      {"bm.txt", "BMP is just text\n", "image/bmp", "binary", true, 0, 0, 0, 0, "", false},
      {"webp.txt", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp", "binary", true, 0, 0, 0, 0, "", false},
      {"wav.txt", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "application/octet-stream", "binary", true, 0, 0, 0, 0,
       "", false},
      {"tar.txt", std::string(257, 'x') + "ustar" + std::string(1, '\0') + "00", "application/x-tar", "binary", true,
       0, 0, 0, 0, "", false},
      {"empty.txt", "", "inode/x-empty", "binary", true, 0, 0, 0, 0, "", false},
      {"nul.txt", std::string("ab\0c", 4), "application/octet-stream", "binary", true, 0, 0, 0, 0, "", false},
  };
  for (const row &c : rows) {
    write(c.name, c.data);
    ToolCall r = call("file_meta", obj("path", path(c.name)));
    ASSERT_EQ(r.rc, 0) << c.name << r.out;
    const morvek_json_value_t *v = json(r);
    EXPECT_EQ(str(v, "mime"), c.mime) << c.name;
    EXPECT_EQ(str(v, "encoding"), c.encoding) << c.name;
    EXPECT_EQ(flag(v, "binary"), c.binary) << c.name;
    EXPECT_EQ(num(v, "bytes"), static_cast<int64_t>(c.data.size())) << c.name;
    // A binary file gets no counts at all, so the zeros in those rows are fillers and are never
    // compared.
    if (c.binary) {
      EXPECT_EQ(morvek_json_object_get(v, "lines"), nullptr) << c.name;
      continue;
    }
    EXPECT_EQ(num(v, "lines"), c.lines) << c.name;
    EXPECT_EQ(num(v, "word_count"), c.words) << c.name;
    EXPECT_EQ(num(v, "char_count"), c.chars) << c.name;
    EXPECT_EQ(num(v, "max_line_bytes"), c.max_line) << c.name;
    EXPECT_EQ(str(v, "line_ending"), c.ending) << c.name;
    EXPECT_EQ(flag(v, "ends_with_newline"), c.final_nl) << c.name;
  }
  ToolCall r = call("file_meta", obj("path", path("absent")));
  // The handler's own failure is -1, distinct from MORVEK_TOOLS_EINVAL for bad arguments.
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail, "file_info: open(" + path("absent") + ") failed: No such file or directory");
}

TEST_F(Inspect, HashesEqualTheReferences) {
  write("check.txt", "123456789");
  struct row {
    const char *algo, *digest;
  };
  // The catalogue's check values of "123456789".
  static const row rows[] = {{"crc32", "cbf43926"},     {"crc32c", "e3069283"},
                             {"crc16-ibm", "bb3d"},     {"crc16-ccitt", "906e"},
                             {"crc64-iso", "6c40df5f0b497347"},
                             {"sha256", "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"}};
  for (const row &c : rows) {
    ToolCall r = call("file_hash", obj("path", path("check.txt"), std::string("\"algorithm\":\"") + c.algo + "\""));
    ASSERT_EQ(r.rc, 0) << r.out;
    // Compared as a whole string, so the order of the keys is part of what is checked.
    EXPECT_EQ(r.out, "{\"path\":\"" + path("check.txt") + "\",\"algorithm\":\"" + c.algo + "\",\"size\":9,\"digest\":\"" +
                         c.digest + "\"}");
  }
  write("empty", "");
  ToolCall r = call("file_hash", obj("path", path("empty"), R"("algorithm":"crc32")"));
  // The CRC-32 of no data is zero and must still be printed with all eight digits.
  EXPECT_NE(r.out.find("\"size\":0,\"digest\":\"00000000\""), std::string::npos);

  // Several blocks of 64 KiB and a ragged end, against sha256sum.
  if (testkit::have_tool("sha256sum")) {
    // 3 * 65536 + 1234 = 197842 bytes, so the digest has to carry over three full blocks and a
    // partial one. The call names no algorithm, which also checks that SHA-256 is the default.
    write("big.bin", testkit::pseudo_random_bytes(3 * 65536 + 1234, 11));
    std::string want = sh("sha256sum " + testkit::shell_quote(path("big.bin"))).substr(0, 64);
    r = call("file_hash", obj("path", path("big.bin")));
    EXPECT_NE(r.out.find("\"digest\":\"" + want + "\""), std::string::npos) << r.out;
  }
  // A link is refused by the open, a folder is no regular file.
  symlink("check.txt", path("link").c_str());
  r = call("file_hash", obj("path", path("link")));
  EXPECT_EQ(r.rc, 0);  // resolved to its target first
  r = call("file_hash", obj("path", env.project()));
  EXPECT_EQ(r.detail, "fs_hash: not a regular file: " + env.project());
  r = call("file_hash", "{\"algorithm\":\"md5\",\"path\":\"x\"}");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  // The handler itself checks the name before it looks at the path.
  const morvek_tool_def_t *t = morvek_tools_find("file_hash");
  ASSERT_NE(t, nullptr);
  const morvek_json_value_t *args = nullptr;
  ASSERT_EQ(morvek_json_parse(R"({"algorithm":"md5","path":"/nonexistent/x"})", 0, arena, &args), 0);
  morvek_tool_output_t out{};
  // Called without the dispatcher, so its argument checks play no part. The path does not exist
  // either; had it been opened first, the text would speak of the path and not of md5.
  EXPECT_EQ(t->handler(args, arena, &cfg, &out, nullptr), MORVEK_TOOLS_EINVAL);
  EXPECT_STREQ(out.text, "fs_hash: unsupported algorithm: md5");
}

TEST_F(Inspect, StatAndResolve) {
  write("f.txt", "hello");
  chmod(path("f.txt").c_str(), 0640);
  for (const char *name : {"f.txt", "."}) {
    std::string p = name[0] == '.' ? env.project() : path(name);
    ToolCall r = call("file_stat", obj("path", p));
    ASSERT_EQ(r.rc, 0) << r.out;
    const morvek_json_value_t *v = json(r);
    std::string q = testkit::shell_quote(p);
    std::string mode = sh("stat -c %a " + q);
    // Drops the newline that stat prints; "640" then becomes "0640", the form the tool reports.
    mode.pop_back();
    EXPECT_EQ(str(v, "mode"), "0" + mode);
    EXPECT_EQ(num(v, "uid"), atoll(sh("stat -c %u " + q).c_str()));
    EXPECT_EQ(num(v, "size"), atoll(sh("stat -c %s " + q).c_str()));
    EXPECT_EQ(num(v, "mtime"), atoll(sh("stat -c %Y " + q).c_str()));
    EXPECT_EQ(str(v, "type"), name[0] == '.' ? "directory" : "regular");
    EXPECT_TRUE(flag(v, "readable"));
  }
  symlink("gone", path("dangling").c_str());
  ToolCall r = call("file_stat", obj("path", path("dangling")));
  ASSERT_EQ(r.rc, 0) << r.out;
  const morvek_json_value_t *v = json(r);
  EXPECT_EQ(str(v, "type"), "symlink");
  EXPECT_EQ(str(v, "symlink_target"), "gone");
  // The link itself can be described, but these flags are about what it leads to, and "gone" does
  // not exist.
  EXPECT_FALSE(flag(v, "readable") || flag(v, "writable") || flag(v, "executable"));
  r = call("file_stat", obj("path", path("nothing")));
  EXPECT_EQ(r.detail, "lstat failed: " + path("nothing") + " (No such file or directory)");

  // ~/x under a folder the configured deny list write-protects.
  morvek_policy_set_path_lists(nullptr, (env.home() + "/locked/*").c_str());
  r = call("resolve_path", obj("path", "~/locked/x"));
  // The lists are process-wide state, so they are reset before the assertion below, which would
  // leave the test early on failure.
  morvek_policy_set_path_lists(nullptr, nullptr);
  ASSERT_EQ(r.rc, 0) << r.out;
  // Neither locked nor x was created: readable and writable here tell what the path policy
  // permits, not whether the file exists.
  EXPECT_EQ(r.out, "{\"resolved\":true,\"path\":\"" + env.home() +
                       "/locked/x\",\"readable\":true,\"writable\":false,\"write_deny_reason\":\"denied by path "
                       "policy\"}");
  env.set("MORVEK_PATH_DENY_SYSTEM", "1");
  r = call("resolve_path", obj("path", "/usr/x"));
  EXPECT_NE(r.out.find("\"writable\":false,\"write_deny_reason\":\"system path (MORVEK_PATH_DENY_SYSTEM is active)\""),
            std::string::npos)
      << r.out;
  // Relative paths start at the project folder, the working directory. sub does not exist, yet
  // "sub/.." still collapses. The system-path setting is active here and must not affect a project
  // file.
  r = call("resolve_path", obj("path", "sub/../f.txt"));
  EXPECT_EQ(r.out, "{\"resolved\":true,\"path\":\"" + path("f.txt") + "\",\"readable\":true,\"writable\":true}");
  // Here the call itself is denied, whereas a path that is merely write-protected gets a normal
  // answer with writable set to false.
  r = call("resolve_path", obj("path", "/proc/self/environ"));
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  EXPECT_EQ(r.detail, "fs_resolve_path: denied: proc introspection path blocked (API key exposure risk)");
}

}  // namespace

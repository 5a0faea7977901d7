// Output helpers: the four marker forms, the binary test at its thresholds,
// the hex preview's layout, the sanitiser's handling of control sequences,
// call summaries, read-only shell commands and the PATH lookup order.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"

namespace {

// Checks the helpers that turn raw tool output and arguments into something fit to show: markers,
// binary detection, hex preview, sanitising, summaries and diagnostics, together with the
// read-only and PATH decisions. Most tests pass literal input and compare exact bytes, so a change
// in spacing or wording shows up here. Helpers that return new text take an arena, and
// arena_holder frees it when the test ends, even after a failed ASSERT; returned strings must not
// be used beyond that. The PATH test alters process state and puts it back.
struct arena_holder {
  morvek_arena_t *a = morvek_arena_new(0);
  ~arena_holder() { morvek_arena_free(a); }
};

TEST(ToolOutput, MarkerForms) {
  arena_holder h;
  EXPECT_STREQ(morvek_toolout_truncation_marker(h.a, "results", 3, 10, nullptr),
               "[morvek-truncated: kind=results captured=3 total=10]");
  EXPECT_STREQ(morvek_toolout_truncation_marker(h.a, "line", 2000, 5000, "use offset"),
               "[morvek-truncated: kind=line captured=2000 total=5000 hint=\"use offset\"]");
  // An empty kind falls back to "output" just as a null one does, a total of 0 prints as unknown,
  // and an empty hint is left out.
  EXPECT_STREQ(morvek_toolout_truncation_marker(h.a, "", 7, 0, ""),
               "[morvek-truncated: kind=output captured=7 total=unknown]");
  EXPECT_STREQ(morvek_toolout_truncation_marker(h.a, nullptr, 5, 0, "x"),
               "[morvek-truncated: kind=output captured=5 total=unknown hint=\"x\"]");
}

TEST(ToolOutput, BinaryThresholds) {
  std::string s(512, 'a');
  // Index 511 is the last of the first 512 bytes, so this zero counts; the one at index 512 below
  // lies past the part examined.
  s[511] = 0;
  EXPECT_TRUE(morvek_toolout_is_binary(s.data(), s.size()));
  std::string t(513, 'a');
  t[512] = 0;
  EXPECT_FALSE(morvek_toolout_is_binary(t.data(), t.size()));
  std::string ff(100, 'a');
  // 31 control bytes in 100 are binary and 30 are not, so the share has to exceed 30 percent. Tabs
  // and escapes do not count towards it, even when they fill the text.
  for (int i = 0; i < 31; i++) ff[i] = '\f';
  EXPECT_TRUE(morvek_toolout_is_binary(ff.data(), ff.size()));
  ff[30] = 'a';
  EXPECT_FALSE(morvek_toolout_is_binary(ff.data(), ff.size()));
  std::string tabs(100, '\t');
  EXPECT_FALSE(morvek_toolout_is_binary(tabs.data(), tabs.size()));
  std::string esc(100, '\033');
  EXPECT_FALSE(morvek_toolout_is_binary(esc.data(), esc.size()));
  EXPECT_FALSE(morvek_toolout_is_binary("", 0));
}

TEST(ToolOutput, BinaryPreview) {
  arena_holder h;
  std::string data(300, '\x01');
  std::string p = morvek_toolout_binary_preview(data.data(), data.size(), h.a);
  EXPECT_EQ(p.rfind("[binary output: 300 bytes]\n", 0), 0u);
  size_t rows = 0;
  // Every dump row ends in "|" and a newline, so this counts rows. 16 rows of 16 bytes show 256 of
  // the 300, leaving the 44 reported below.
  for (size_t i = 0; (i = p.find("|\n", i)) != std::string::npos; i++) rows++;
  EXPECT_EQ(rows, 16u);
  EXPECT_NE(p.find("[44 more bytes truncated]\n"), std::string::npos);
  EXPECT_LT(p.size(), 1408u);
  // The length is passed explicitly because the data contains a zero byte.
  std::string q = morvek_toolout_binary_preview("ab\x00\xff!", 5, h.a);
  // Padding stands in for the 3 missing columns of the first group and all 8 of the second, which
  // keeps the text column aligned.
  EXPECT_EQ(q, "[binary output: 5 bytes]\n00000000  61 62 00 ff 21 " + std::string(3 * 3, ' ') + " " +
                   std::string(8 * 3, ' ') + " |ab..!|\n");
}

std::string sanitize(std::string s) {
  // Taken before the terminator is added, so n counts text alone. The call updates it to the new
  // length.
  size_t n = s.size();
  s.push_back(0);  // room for the terminator
  morvek_toolout_sanitize(s.data(), &n);
  return s.substr(0, n);
}

TEST(ToolOutput, Sanitize) {
  struct sanitize_case {
    std::string in, out;
  };
  // Colour sequences pass unchanged, while in others the escape byte becomes "^". A title keeps
  // its text but loses its terminator, either BEL or escape and backslash. The unfinished "[12"
  // loses its digits.
  const sanitize_case cases[] = {
      {"\033[31mred\033[0m", "\033[31mred\033[0m"},
      {"\033[2J", "^[2J"},
      {"\033]0;title\007rest", "^]0;titlerest"},
      {"x\033[12", "x^["},
      {std::string("a\0b\x7f", 4), "a b?"},
      {"end\033", "end^"},
      {"\033]0;a\033\\b", "^]0;ab"},
      {"\033]0;a\033xb\001\007", "^]0;a?xb?"},
      {"\033(B", "^(B"},
      {"\033\001", "^?"},
      {"caf\xC3\xA9 \t\n", "caf\xC3\xA9 \t\n"},
  };
  for (const sanitize_case &c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
  morvek_toolout_sanitize(nullptr, nullptr);
}

TEST(ToolOutput, Summary) {
  char buf[64];
  morvek_toolout_summary(buf, sizeof buf, R"({"command":"ls\n-l"})");
  EXPECT_STREQ(buf, "ls -l");
  // The empty command is passed over, so the path is used although "x" comes first.
  morvek_toolout_summary(buf, sizeof buf, R"({"x":1,"path":"a.c","command":""})");
  EXPECT_STREQ(buf, "a.c");
  char small[8];
  morvek_toolout_summary(small, sizeof small, R"({"x":12345})");
  // Seven usable bytes: four of text and three for the ellipsis.
  EXPECT_STREQ(small, "{\"x\"\xE2\x80\xA6");
  char four[4];
  morvek_toolout_summary(four, sizeof four, R"({"x":1})");
  EXPECT_STREQ(four, "\xE2\x80\xA6");
  // Two usable bytes cannot hold the three-byte ellipsis, so the result is empty.
  char three[3];
  morvek_toolout_summary(three, sizeof three, R"({"x":1})");
  EXPECT_STREQ(three, "");
  morvek_toolout_summary(buf, sizeof buf, "");
  EXPECT_STREQ(buf, "");
  // A cut never leaves half a character behind.
  char cut[9];
  // Eight usable bytes less three for the ellipsis leave five. The opening two and one accented
  // letter take four; a second letter would need six.
  morvek_toolout_summary(cut, sizeof cut, "{\"\xC3\xA9\xC3\xA9\xC3\xA9\"}");
  EXPECT_STREQ(cut, "{\"\xC3\xA9\xE2\x80\xA6");
}

TEST(ToolOutput, ReadOnlyShell) {
  struct ro_case {
    const char *command;
    bool ro;
  };
  // Each command joined by a pipe or "&&" has to qualify. "catx" shows that the whole word is
  // compared, and echo stops qualifying once it redirects or substitutes.
  const ro_case cases[] = {
      {"echo hi | head -1", true}, {"ls &", true},        {"  cat a", true},    {"ls && rm x", false},
      {"echo > f", false},         {"echo $(id)", false}, {"ls; rm x", false},  {"catx a", false},
      {"a || b", false},           {"echo `id`", false},  {"tree", true},       {"", false},
  };
  for (const ro_case &c : cases) {
    // Nothing is escaped here, so commands in the table must not contain quotes or backslashes.
    std::string args = std::string("{\"command\":\"") + c.command + "\"}";
    EXPECT_EQ(morvek_toolout_bash_read_only(args.c_str()), c.ro) << c.command;
  }
  EXPECT_FALSE(morvek_toolout_show_full("read_file", "{}", 0));
  EXPECT_TRUE(morvek_toolout_show_full("read_file", "{}", 2));
  EXPECT_FALSE(morvek_toolout_show_full("bash", R"({"command":"ls"})", 0));
  EXPECT_TRUE(morvek_toolout_show_full("bash", R"({"command":"rm x"})", 0));
  EXPECT_TRUE(morvek_toolout_show_full(nullptr, nullptr, 0));
  EXPECT_TRUE(morvek_toolout_is_agent_tool("todo_write", nullptr, 0));
  EXPECT_FALSE(morvek_toolout_is_agent_tool("bash", nullptr, 0));
  EXPECT_FALSE(morvek_toolout_is_agent_tool(nullptr, nullptr, 1));
}

TEST(ToolOutput, DryRunArgument) {
  arena_holder h;
  const morvek_json_value_t *v = nullptr;
  ASSERT_EQ(morvek_json_parse(R"({"dry_run":true})", 0, h.a, &v), 0);
  EXPECT_TRUE(morvek_tools_args_dry_run(v));
  // The string "true" does not count; the value must be a JSON boolean.
  ASSERT_EQ(morvek_json_parse(R"({"dry_run":"true"})", 0, h.a, &v), 0);
  EXPECT_FALSE(morvek_tools_args_dry_run(v));
  EXPECT_FALSE(morvek_tools_args_dry_run(nullptr));
}

TEST(ToolOutput, PathLookupOrder) {
  testkit::TempDir d;
  std::string a = d.file("a"), b = d.file("b"), cwd = d.file("cwd");
  for (const std::string &p : {a, b, cwd}) mkdir(p.c_str(), 0755);
  testkit::write_file(b + "/only_b", "#!/bin/sh\n");
  chmod((b + "/only_b").c_str(), 0755);
  testkit::write_file(cwd + "/here", "#!/bin/sh\n");
  chmod((cwd + "/here").c_str(), 0755);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  const char *saved = getenv("PATH");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  // Folder a is empty, so finding only_b shows that the search goes on past elements without a
  // match.
  setenv("PATH", (a + "::" + b).c_str(), 1);
  EXPECT_TRUE(morvek_tools_on_path("only_b"));
  EXPECT_TRUE(morvek_tools_on_path("here"));  // the empty element is the working directory
  setenv("PATH", (a + ":").c_str(), 1);
  EXPECT_FALSE(morvek_tools_on_path("here"));  // a trailing empty element is not tried
  // A name with a slash is checked as a path, so it is found although b is no longer on PATH.
  EXPECT_TRUE(morvek_tools_on_path((b + "/only_b").c_str()));
  setenv("PATH", "", 1);
  EXPECT_FALSE(morvek_tools_on_path("sh"));
  EXPECT_FALSE(morvek_tools_on_path(""));
  setenv("PATH", keep.c_str(), 1);
  ASSERT_EQ(chdir(old), 0);
}

TEST(ToolOutput, DiagnosticLine) {
  struct sink {
    std::string text;
    // Starts at a value the callback is not expected to pass, so the 1 checked below must come
    // from a call.
    int flag = -1;
  } s;
  morvek_tools_ui_t ui{};
  ui.tool_output = [](const char *t, size_t n, int flag, void *self) {
    auto *k = static_cast<sink *>(self);
    k->text.assign(t, n);
    k->flag = flag;
  };
  ui.self = &s;
  morvek_harness_config_t cfg{};
  cfg.ui = &ui;
  morvek_toolout_diag(&cfg, 0, "\xE2\x9A\xA0", "careful");
  EXPECT_EQ(s.text, "\xE2\x9A\xA0  careful");
  EXPECT_EQ(s.flag, 1);
  // Text that already begins with the icon does not get a second one.
  morvek_toolout_diag(&cfg, 0, "\xE2\x9A\xA0", "\xE2\x9A\xA0 already");
  EXPECT_EQ(s.text, "\xE2\x9A\xA0 already");
  // Emptied so that text left by the previous call cannot hide whether the quiet call reached the
  // sink.
  s.text.clear();
  morvek_toolout_diag(&cfg, 1, nullptr, "quiet");
  EXPECT_EQ(s.text, "");
  morvek_toolout_diag(nullptr, 0, nullptr, "nowhere");
}

}  // namespace

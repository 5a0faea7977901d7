// The tools subcommand: the grouped list against the request's tool array,
// the optional groups' tools shown as unavailable when their program is
// missing, descriptions cut to the terminal width, schemas printed the way
// jq prints them, and unknown names as usage errors.
#include <stdio.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/slash.h"
#include "cli/tools_list.h"
#include "tools/framework/tool.h"
#include "repl_fixture.h"
#include "subcmd_fixture.h"

using subcmd::Home;

namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

size_t utf8_chars(const std::string &s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A listed line: four blanks, the name padded to 22, a blank, the 13-column
// access label, two blanks, the description.
struct Row {
  std::string name, label, desc;
  bool unavailable = false;
};
bool parse_row(const std::string &l, Row *r) {
  if (l.size() < 4 || l.compare(0, 4, "    ") != 0 || l[4] == ' ') return false;
  size_t end = l.find(' ', 4);
  if (end == std::string::npos) return false;
  r->name = l.substr(4, end - 4);
  size_t label = 4 + std::max<size_t>(22, r->name.size()) + 1;
  if (l.size() < label + 15) return false;
  r->label = l.substr(label, 13);
  r->desc = l.substr(label + 15);
  r->unavailable = r->desc.compare(0, 14, "[unavailable] ") == 0;
  if (r->unavailable) r->desc = r->desc.substr(14);
  return true;
}

TEST(ToolsCmd, ListsTheRegistryAndTheMissingGroups) {
  MORVEK_NEED_PEER("jq");
  Home h;
  // Without git, svn or clangd on PATH their tools are unavailable, not gone.
  auto list = h.run("tools", {}, "PATH=/nonexistent");
  ASSERT_EQ(list.status, 0) << list.err;
  auto schema = h.run("tools schema", {}, "PATH=/nonexistent");
  ASSERT_EQ(schema.status, 0);
  auto names = testkit::run_shell("jq -r '.[].function.name'", schema.out);
  std::set<std::string> registered;
  for (const std::string &n : lines_of(names.out)) registered.insert(n);
  ASSERT_FALSE(registered.empty());

  std::vector<std::string> lines = lines_of(list.out);
  ASSERT_GE(lines.size(), 2u);
  std::set<std::string> listed, unavailable;
  for (size_t i = 2; i < lines.size(); i++) {
    Row r;
    ASSERT_TRUE(parse_row(lines[i], &r)) << lines[i];
    EXPECT_TRUE(r.label == "[read-only]  " || r.label == "[destructive]" || r.label == "[write]      ") << lines[i];
    (r.unavailable ? unavailable : listed).insert(r.name);
  }
  // Every tool of the request is listed, except hidden ones.
  morvek_tools_register_builtin();
  for (const std::string &n : registered) {
    if (listed.count(n)) continue;
    const morvek_tool_def_t *t = morvek_tools_find(n.c_str());
    EXPECT_TRUE(t && t->hidden) << n << " is missing from the list";
  }
  for (const std::string &n : listed) EXPECT_TRUE(registered.count(n)) << n << " is listed but not registered";
  EXPECT_TRUE(unavailable.count("git_status")) << list.out;
  EXPECT_EQ(lines[0], "Tools (" + std::to_string(listed.size() + unavailable.size()) + "):");
  EXPECT_EQ(lines[1], "  builtin (" + std::to_string(listed.size() + unavailable.size()) + "):");

  auto git = h.run("tools git_status", {}, "PATH=/nonexistent");
  EXPECT_EQ(git.status, 0);
  EXPECT_EQ(git.out.rfind("Tool: git_status  (builtin) [unavailable \xe2\x80\x94 git(1) not in PATH]\n", 0), 0u)
      << git.out;
}

TEST(ToolsCmd, UnknownNamesAreUsageErrors) {
  Home h;
  auto r = h.run("tools no_such_tool");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "morvek tools: no such tool: no_such_tool\n");
  EXPECT_EQ(r.out, "");
}

// Every schema whose text jq and this printer agree on (no backslashes, only
// integer numbers), indented four more blanks than jq's.
TEST(ToolsCmd, SchemasPrintLikeJq) {
  MORVEK_NEED_PEER("jq");
  Home h;
  auto schema = h.run("tools schema");
  ASSERT_EQ(schema.status, 0);
  auto names = testkit::run_shell("jq -r '.[].function.name'", schema.out);
  int compared = 0;
  for (const std::string &name : lines_of(names.out)) {
    auto params = testkit::run_shell("jq -c --arg n " + testkit::shell_quote(name) +
                                         " '.[] | select(.function.name == $n) | .function.parameters'",
                                     schema.out);
    if (params.out.find('\\') != std::string::npos || params.out.find('.') != std::string::npos) continue;
    auto details = h.run("tools " + testkit::shell_quote(name));
    size_t at = details.out.find("  Parameters schema:\n");
    if (at == std::string::npos) continue;
    std::string ours = details.out.substr(at + strlen("  Parameters schema:\n"));
    // The registry's own text, as jq pretty-prints it.
    auto jq = testkit::run_shell("jq . | sed 's/^/    /'", params.out);
    EXPECT_EQ(ours, jq.out) << name;
    compared++;
  }
  EXPECT_GT(compared, 10);
}

TEST(ToolsCmd, PrinterKeepsEmptyPairsAndStrings) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  morvek_tools_print_schema(f, "{\"type\":\"object\",\"properties\":{},\"a\":[ ],\"s\":\"x, {y}: \\\"z\\\"\"}", 1);
  fclose(f);
  std::string out(buf, len);
  free(buf);
  EXPECT_EQ(out,
            "  {\n    \"type\": \"object\",\n    \"properties\": {},\n    \"a\": [],\n"
            "    \"s\": \"x, {y}: \\\"z\\\"\"\n  }\n");
}

TEST(ToolsCmd, EllipsizeCutsBeforeACharacter) {
  struct Case {
    const char *src;
    size_t size;
    const char *out;
  } cases[] = {
      {"short", 10, "short"},         {"exactly9!", 10, "exactly9!"}, {"0123456789", 10, "012345..."},
      {"ab\xc3\xa9" "cdefgh", 7, "ab..."}, {"abc\xc3\xa9" "defgh", 8, "abc..."}, {"abc\xc3\xa9" "defgh", 9, "abc\xc3\xa9..."}, {"abcdef", 4, "abc"},
      {nullptr, 5, ""},
  };
  for (const Case &c : cases) {
    char out[32];
    morvek_cli_ellipsize(c.src, out, c.size);
    EXPECT_STREQ(out, c.out) << (c.src ? c.src : "(null)") << " " << c.size;
  }
}

// On a real terminal the description column follows the width: 80 columns
// give 39 characters, 200 give 100 (the right margin set to 0).
TEST(ToolsCmd, DescriptionsFollowTheTerminalWidth) {
  if (!testkit::have_tool("tmux")) {
    if (testkit::in_ci()) FAIL() << "needs tmux";
    GTEST_SKIP() << "needs tmux";
  }
  struct Case {
    int cols;
    size_t width;
  } cases[] = {{80, 39}, {200, 100}};
  for (const Case &c : cases) {
    Home h;
    repltest::Tmux tmux(h.dir.path());
    tmux.start("cd " + testkit::shell_quote(h.project()) + " && HOME=" + testkit::shell_quote(h.dir.path()) +
                   " MORVEK_TERMINAL_RIGHT_MARGIN=0 " + testkit::shell_quote(testkit::morvek_bin()) +
                   " tools; echo __END__; sleep 600",
               c.cols, 60);
    ASSERT_TRUE(tmux.wait_for("__END__", 20000)) << tmux.screen();
    std::string screen = tmux.run("capture-pane -p -J -S -1000").out;
    size_t longest = 0, cut = 0;
    for (const std::string &l : lines_of(screen)) {
      Row r;
      if (!parse_row(l, &r)) continue;
      size_t n = utf8_chars(r.desc);
      size_t limit = r.unavailable ? std::max<size_t>(c.width - 14, 4) : c.width;
      EXPECT_LE(n, limit) << c.cols << ": " << l;
      if (!r.unavailable) longest = std::max(longest, n);
      if (!r.unavailable && n == c.width && r.desc.ends_with("...")) cut++;
    }
    EXPECT_EQ(longest, c.width) << screen;
    EXPECT_GT(cut, 0u) << c.cols;
  }
}

}  // namespace

namespace {

// /tools: blanks alone list, any other rest is one name.
TEST(ToolsCmd, SlashFormTakesTheRestAsOneName) {
  struct Case {
    const char *args, *prefix;
  } cases[] = {{"", "Tools ("}, {" \t ", "Tools ("}, {"  no such", "No such tool: no such\n"}};
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(morvek_cli_tools_command(c.args), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(c.prefix, 0), 0u) << "[" << c.args << "] " << out;
  }
}

}  // namespace

namespace {

// The REPL's /tools row reaches the listing, and /usage's help names the
// real default window.
TEST(ToolsCmd, SlashRowsAreWired) {
  morvek_cli_slash_reset();
  ASSERT_GE(morvek_cli_slash_register_defaults(), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  morvek_cli_slash_dispatch("/tools   ", 0);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out.rfind("Tools (", 0), 0u) << out << err;
  EXPECT_EQ(err.find("not available"), std::string::npos) << err;
  const char *help = morvek_cli_slash_long_help("usage");
  ASSERT_NE(help, nullptr);
  EXPECT_NE(std::string(help).find("(default 30)"), std::string::npos) << help;
  morvek_cli_slash_reset();
}

}  // namespace

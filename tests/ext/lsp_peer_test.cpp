// The lsp_* tools against real servers: clangd (with clang-format and cc as
// referees) and pyright. The fixture project (tests/fixtures/lsp/project,
// with compile_flags.txt and a .clang-format) is copied to a fresh folder
// that becomes the working folder, so clangd runs without an index and
// knows only its open files. A missing peer fails the test and names it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ext/lsp.h"
#include "ext/lsp_kit.h"

using lspkit::Env;
using lspkit::jstr;

namespace {

// The fixture project copied into `dir` (created), which becomes the working folder.
std::string copy_project(Env &env, const std::string &name = "work") {
  std::string dir = env.root() + "/" + name;
  std::string src = testkit::fixtures_dir() + "/lsp/project";
  auto r = testkit::run_shell("mkdir -p " + testkit::shell_quote(dir) + " && cp -R " + testkit::shell_quote(src) +
                              "/. " + testkit::shell_quote(dir));
  EXPECT_EQ(r.status, 0) << r.err;
  // Replaces the working folder that Env's constructor chose; its destructor goes back to the one
  // before the test. The checks here are EXPECT because ASSERT needs a function returning void, so
  // a failed copy is recorded but the test goes on.
  EXPECT_EQ(chdir(dir.c_str()), 0);
  return dir;
}

// Arguments for a tool that takes a position. Line and character count from zero while the tools'
// reports count from one, so pos(b, 4, 10) asks about what a report prints as 5:11.
std::string pos(const std::string &path, int line, int ch) {
  return "{\"path\":" + jstr(path) + ",\"line\":" + std::to_string(line) + ",\"character\":" + std::to_string(ch) + "}";
}

// Each test gets its own object and so its own Env, whose destructor stops the servers and
// restores the environment even when an ASSERT leaves the test early.
class LspPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.use_peers();
    // Env's constructor has already saved and cleared this variable, so the value set here ends
    // with the test. It has to be set before start().
    setenv("MORVEK_LSP_BACKGROUND_INDEX", "0", 1);
  }
  Env env_;
};

struct DiagCase {
  const char *server;
  const char *file;
  const char *expect;  // a row of the report
};

const DiagCase kDiagCases[] = {
    {"clangd", "broken.c", "error:4:16: Use of undeclared identifier 'undeclared_thing'"},
    {"pyright-langserver", "broken.py", "error:3:17: \"undeclared_thing\" is not defined"},
};

class LspPeerDiagnostics : public LspPeer, public ::testing::WithParamInterface<DiagCase> {};

// LSP_NEED and ASSERT both return from the function they stand in, so they are used directly in
// the test body.
TEST_P(LspPeerDiagnostics, UndeclaredIdentifierAtItsLineAndColumn) {
  const DiagCase &c = GetParam();
  LSP_NEED(c.server);
  std::string dir = copy_project(env_);
  ASSERT_EQ(env_.start(), 0);
  // A loaded machine can take a server past one call's wait for its first
  // analysis: ask again (each call waits for the next push) before judging.
  std::string out;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // The deadline is looked at after a call, so at least one report is always fetched. A tool error
  // ends the test at once, while a report without the row leads to another try after 200 ms.
  for (;;) {
    ASSERT_EQ(env_.tool("lsp_diagnostics", "{\"path\":" + jstr(dir + "/" + c.file) + "}", &out), 0) << out;
    if (out.find(c.expect) != std::string::npos || std::chrono::steady_clock::now() > give_up) break;
    usleep(200 * 1000);
  }
  // The loop also ends on the deadline, so the row is checked here, with the last report as the
  // failure message.
  EXPECT_NE(out.find(c.expect), std::string::npos) << out;
  // Asked again with nothing changed, the same report comes from the store.
  std::string again;
  // Both expected rows start with "error:", so the severity filter has to keep them.
  ASSERT_EQ(env_.tool("lsp_diagnostics", "{\"path\":" + jstr(dir + "/" + c.file) + ",\"severity\":\"error\"}", &again), 0);
  EXPECT_NE(again.find(c.expect), std::string::npos) << again;
}

// Test names must be unique within the suite. Index 7 is the first letter of the extension: 'c' in
// broken.c, 'p' in broken.py. A new row needs a file name that fits this or another rule.
INSTANTIATE_TEST_SUITE_P(Servers, LspPeerDiagnostics, ::testing::ValuesIn(kDiagCases),
                         [](const auto &info) { return std::string(info.param.file[7] == 'c' ? "c" : "python"); });

TEST_F(LspPeer, DefinitionAndReferencesAcrossTwoFiles) {
  LSP_NEED("clangd");
  std::string dir = copy_project(env_);
  ASSERT_EQ(env_.start(), 0);
  std::string a = dir + "/a.c", b = dir + "/b.c", out;
  ASSERT_EQ(env_.tool("lsp_diagnostics", "{\"path\":" + jstr(a) + "}", &out), 0) << out;
  ASSERT_EQ(env_.tool("lsp_definition", pos(b, 4, 10), &out), 0) << out;
  // Without an index clangd finds the definition in a.c because a.c is open.
  EXPECT_EQ(out, a + ":1:5\n");
  ASSERT_EQ(env_.tool("lsp_references", pos(b, 4, 10), &out), 0) << out;
  // The newline closes each needle, so that ":1:5" can't match ":1:50". The row 5:11 is the very
  // position asked about, counted from one.
  EXPECT_NE(out.find(b + ":1:5\n"), std::string::npos) << out;
  EXPECT_NE(out.find(b + ":5:11\n"), std::string::npos) << out;
  EXPECT_NE(out.find(b + ":5:31\n"), std::string::npos) << out;
}

TEST_F(LspPeer, RenameAcrossTwoFilesCompiles) {
  LSP_NEED("clangd");
  LSP_NEED("cc");
  std::string dir = copy_project(env_);
  ASSERT_EQ(env_.start(), 0);
  std::string a = dir + "/a.c", b = dir + "/b.c", out;
  ASSERT_EQ(env_.tool("lsp_diagnostics", "{\"path\":" + jstr(a) + "}", &out), 0) << out;
  // Both files are opened before the rename, since without an index clangd can only edit uses in
  // files it knows.
  ASSERT_EQ(env_.tool("lsp_diagnostics", "{\"path\":" + jstr(b) + "}", &out), 0) << out;
  ASSERT_EQ(env_.tool("lsp_rename", "{\"path\":" + jstr(a) + ",\"line\":0,\"character\":6,\"new_name\":\"tally\"}", &out),
            0)
      << out;
  EXPECT_NE(out.find("across 2 file(s)"), std::string::npos) << out;
  for (const std::string &f : {a, b}) {
    std::string text = testkit::read_file(f);
    EXPECT_EQ(text.find("shared_counter"), std::string::npos) << text;
    EXPECT_NE(text.find("tally("), std::string::npos) << text;
    // Each file is checked alone and nothing is linked, so a name that differs between the two
    // files would pass here; the text checks above catch that.
    auto r = testkit::run_shell("cc -std=c11 -Wall -fsyntax-only -Werror " + testkit::shell_quote(f));
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(LspPeer, FormatEqualsClangFormat) {
  LSP_NEED("clangd");
  LSP_NEED("clang-format");
  std::string dir = copy_project(env_);
  ASSERT_EQ(env_.start(), 0);
  std::string f = dir + "/messy.c";
  auto ref = testkit::run_shell("clang-format --style=file --assume-filename=" + testkit::shell_quote(f) + " < " +
                                testkit::shell_quote(f));
  ASSERT_EQ(ref.status, 0) << ref.err;
  std::string before = testkit::read_file(f), out;
  ASSERT_EQ(env_.tool("lsp_format", "{\"path\":" + jstr(f) + ",\"dry_run\":true}", &out), 0) << out;
  EXPECT_EQ(out.rfind("[dry_run] lsp_format: ", 0), 0u) << out;
  EXPECT_EQ(testkit::read_file(f), before);
  ASSERT_EQ(env_.tool("lsp_format", "{\"path\":" + jstr(f) + ",\"tab_size\":8}", &out), 0) << out;
  // The result must equal the reference although a tab_size of 8 was passed: the project's style
  // file wins over the option.
  EXPECT_EQ(testkit::read_file(f), ref.out);
  ASSERT_EQ(env_.tool("lsp_format", "{\"path\":" + jstr(f) + "}", &out), 0) << out;
  EXPECT_NE(out.find("already formatted (no changes)"), std::string::npos) << out;
}

struct Utf8Case {
  const char *server;
  const char *file;
  const char *hover_word;  // in the hover text
  const char *renamed;     // the second line after renaming count to number
};

// Line 1 holds "é中" before the symbol: its UTF-8 column is 35 in C, 19 in Python.
const Utf8Case kUtf8Cases[] = {
    {"clangd", "utf.c", "count", "const char *s = \"\xC3\xA9\xE4\xB8\xAD\"; int total = number + 1;\n"},
    {"pyright-langserver", "utf.py", "count", "s = \"\xC3\xA9\xE4\xB8\xAD\"; total = number + 1\n"},
};

class LspPeerUtf8 : public LspPeer, public ::testing::WithParamInterface<Utf8Case> {};

TEST_P(LspPeerUtf8, NonAsciiBeforeTheSymbolHitsIt) {
  const Utf8Case &c = GetParam();
  LSP_NEED(c.server);
  std::string dir = copy_project(env_);
  ASSERT_EQ(env_.start(), 0);
  std::string f = dir + "/" + c.file;
  std::string text = testkit::read_file(f);
  size_t line1 = text.find('\n') + 1;
  // std::string counts bytes, so this is a UTF-8 column. "é" takes two bytes and "中" three but
  // each is one UTF-16 unit, so a column mixed up between the encodings is off by three.
  int col = (int)(text.find("count", line1) - line1);
  std::string out;
  ASSERT_EQ(env_.tool("lsp_hover", pos(f, 1, col), &out), 0) << out;
  EXPECT_NE(out.find(c.hover_word), std::string::npos) << out;
  ASSERT_EQ(env_.tool("lsp_definition", pos(f, 1, col), &out), 0) << out;
  EXPECT_NE(out.find(f + ":1:"), std::string::npos) << out;
  ASSERT_EQ(env_.tool("lsp_references", pos(f, 0, (int)text.find("count")), &out), 0) << out;
  EXPECT_NE(out.find(f + ":2:" + std::to_string(col + 1) + "\n"), std::string::npos) << out;
  ASSERT_EQ(env_.tool("lsp_rename", "{\"path\":" + jstr(f) + ",\"line\":1,\"character\":" + std::to_string(col) +
                                        ",\"new_name\":\"number\"}",
                      &out),
            0)
      << out;
  std::string after = testkit::read_file(f);
  // Compares everything after the first newline, so a misplaced edit or an extra line also fails.
  EXPECT_EQ(after.substr(after.find('\n') + 1), c.renamed) << after;
  // The declaration must be renamed too: the Python file starts with the name, the C file has it
  // after "int".
  EXPECT_EQ(after.rfind("number", 0) == 0 || after.find("int number") != std::string::npos, true) << after;
}

INSTANTIATE_TEST_SUITE_P(Servers, LspPeerUtf8, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto &info) { return std::string(info.param.file[4] == 'c' ? "c" : "python"); });

TEST_F(LspPeer, ChangedFileOnDiskIsWhatTheServerSees) {
  LSP_NEED("clangd");
  std::string dir = copy_project(env_);
  ASSERT_EQ(env_.start(), 0);
  std::string f = dir + "/a.c", out;
  ASSERT_EQ(env_.tool("lsp_diagnostics", "{\"path\":" + jstr(f) + "}", &out), 0) << out;
  // Two lines in front move the function: the old offsets would hit a comment.
  testkit::write_file(f, "/* moved */\n/* down */\nint shared_counter(int step)\n{\n   return step * 2;\n}\n"
                         "int twice(void) { return shared_counter(1); }\n");
  ASSERT_EQ(env_.tool("lsp_definition", pos(f, 6, 26), &out), 0) << out;
  EXPECT_EQ(out, f + ":3:5\n");
  ASSERT_EQ(env_.tool("lsp_rename", "{\"path\":" + jstr(f) + ",\"line\":2,\"character\":6,\"new_name\":\"first\"}", &out),
            0)
      << out;
  // Works on the text the first rename wrote: "first" still starts at character 25, so the same
  // position hits it.
  ASSERT_EQ(env_.tool("lsp_rename", "{\"path\":" + jstr(f) + ",\"line\":6,\"character\":26,\"new_name\":\"second\"}", &out),
            0)
      << out;
  EXPECT_EQ(testkit::read_file(f), "/* moved */\n/* down */\nint second(int step)\n{\n   return step * 2;\n}\n"
                                   "int twice(void) { return second(1); }\n");
}

// A blank and a '#' must be escaped in a file URI, where a bare '#' would start a fragment; the
// paths in the replies must come back unescaped.
TEST_F(LspPeer, FolderNamedWithBlankAndHash) {
  LSP_NEED("clangd");
  std::string dir = copy_project(env_, "a b#c");
  ASSERT_EQ(env_.start(), 0);
  std::string out;
  ASSERT_EQ(env_.tool("lsp_diagnostics", "{\"path\":" + jstr(dir + "/broken.c") + "}", &out), 0) << out;
  EXPECT_NE(out.find("error:4:16: Use of undeclared identifier 'undeclared_thing'"), std::string::npos) << out;
  std::string f = dir + "/a.c";
  ASSERT_EQ(env_.tool("lsp_rename", "{\"path\":" + jstr(f) + ",\"line\":0,\"character\":6,\"new_name\":\"renamed\"}", &out),
            0)
      << out;
  EXPECT_NE(testkit::read_file(f).find("int renamed(int step)"), std::string::npos);
  ASSERT_EQ(env_.tool("lsp_definition", pos(f, 0, 6), &out), 0) << out;
  EXPECT_EQ(out, f + ":1:5\n");
}

}  // namespace

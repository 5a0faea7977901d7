// Slash-command registry, dispatch and /help: exact-name lookup with the
// blank-only name end, the 63-byte cut, slot replacement, the 64-row limit,
// grouped help, long help and the near-miss suggestion.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/repl.h"
#include "cli/slash.h"
#include "tools/framework/tool.h"

namespace {

// Copy of the argument text from the latest record() call, so a test can still read it once the
// dispatch has returned.
std::string g_args;
int g_calls = 0;

// Returns 7, which differs from the 9 of other() and the 1 that /quit yields, so a dispatch result
// tells which handler ran.
int record(const char *args, intptr_t) {
  g_args = args;
  g_calls++;
  return 7;
}
int other(const char *, intptr_t) { return 9; }

class Slash : public testing::Test {
 protected:
  // The registry outlives a single test, so rows left by an earlier one would change the row
  // counts and lookups checked here.
  void SetUp() override {
    morvek_cli_slash_reset();
    g_calls = 0;
    g_args.clear();
  }
  void TearDown() override { morvek_cli_slash_reset(); }
};

std::string help_text(const char *args) {
  testing::internal::CaptureStdout();
  morvek_cli_slash_help(args, 0);
  return testing::internal::GetCapturedStdout();
}

TEST_F(Slash, DispatchFindsExactNameAndSkipsBlanks) {
  // Static because the registry keeps the row's address, and TearDown runs after the locals of the
  // test body are gone.
  static const morvek_slash_cmd_t row{"clear", "", "Clear", record};
  ASSERT_EQ(morvek_cli_slash_register(&row), 0);
  struct Case {
    const char *line;
    int rc;
    const char *args;
  };
  // The name ends at the first blank and the whole run of blanks after it is skipped, while a
  // trailing blank stays: "/clear   a b " hands over "a b ". A null args marks a line that reaches
  // no handler, so only its return code is compared.
  const Case cases[] = {
      {"/clear", 7, ""},
      {"/clear   a b ", 7, "a b "},
      {"/clear\tmore", MORVEK_ERR_SLASH_UNKNOWN, nullptr},  // a tab belongs to the name
      {"/clea", MORVEK_ERR_SLASH_UNKNOWN, nullptr},
      {"/clears", MORVEK_ERR_SLASH_UNKNOWN, nullptr},
      {"clear", MORVEK_ERR_SLASH_UNKNOWN, nullptr},
      {"", MORVEK_ERR_SLASH_UNKNOWN, nullptr},
  };
  for (const Case &c : cases) {
    // Without this marker, an empty g_args left from before could pass for a handler that was
    // called with "".
    g_args = "(unset)";
    EXPECT_EQ(morvek_cli_slash_dispatch(c.line, 0), c.rc) << c.line;
    if (c.args) {
      EXPECT_EQ(g_args, c.args) << c.line;
    }
  }
  EXPECT_EQ(morvek_cli_slash_dispatch(nullptr, 0), MORVEK_ERR_SLASH_UNKNOWN);
}

TEST_F(Slash, LongNamesAreCutTo63Bytes) {
  static std::string name(63, 'n');
  static const morvek_slash_cmd_t row{name.c_str(), "", "", record};
  ASSERT_EQ(morvek_cli_slash_register(&row), 0);
  // The typed name has 100 bytes and matches on its first 63. The arguments still start after all
  // 100, so the handler gets "x" and not the 37 bytes that were cut off.
  std::string line = "/" + std::string(100, 'n') + " x";
  EXPECT_EQ(morvek_cli_slash_dispatch(line.c_str(), 0), 7);
  EXPECT_EQ(g_args, "x");
}

TEST_F(Slash, SameNameTakesOverTheSlotAndTheTableHoldsSixtyFour) {
  morvek_cli_slash_register_builtin();
  size_t n = 0;
  morvek_cli_slash_rows(&n);
  ASSERT_EQ(n, 4u);
  // Reuses a name that is already registered: the row takes slot 0, the count stays at 4 and
  // dispatch reaches the new handler.
  static const morvek_slash_cmd_t help2{"help", "", "mine", other};
  EXPECT_EQ(morvek_cli_slash_register(&help2), 0);
  const morvek_slash_cmd_t *const *rows = morvek_cli_slash_rows(&n);
  EXPECT_EQ(n, 4u);
  // Compares addresses, not contents: the table holds the caller's pointer, so a row must live as
  // long as it is registered.
  EXPECT_EQ(rows[0], &help2);
  EXPECT_EQ(morvek_cli_slash_dispatch("/help", 0), 9);

  static std::vector<std::string> names;
  static std::vector<morvek_slash_cmd_t> extra(64);
  names.clear();
  // All names are pushed before any c_str() is taken, since growth of the vector may move the
  // strings and leave earlier pointers dangling.
  for (int i = 0; i < 64; i++) names.push_back("c" + std::to_string(i));
  // The 4 built-in rows plus these 60 fill the table to exactly 64, so the next new name is
  // refused with -1.
  for (int i = 0; i < 60; i++) {
    extra[i] = {names[i].c_str(), "", "", record};
    EXPECT_EQ(morvek_cli_slash_register(&extra[i]), 0) << i;
  }
  extra[60] = {names[60].c_str(), "", "", record};
  EXPECT_EQ(morvek_cli_slash_register(&extra[60]), -1);
  EXPECT_EQ(morvek_cli_slash_register(nullptr), -1);
  // This row can be a plain local because a refused row is not kept.
  morvek_slash_cmd_t unnamed{nullptr, "", "", record};
  EXPECT_EQ(morvek_cli_slash_register(&unnamed), -1);
}

TEST_F(Slash, QuitLeavesWhateverFollows) {
  morvek_cli_slash_register_builtin();
  EXPECT_EQ(morvek_cli_slash_dispatch("/quit now please", 0), 1);
  EXPECT_EQ(morvek_cli_slash_dispatch("/exit", 0), 1);
}

TEST(SlashDistance, Levenshtein) {
  EXPECT_EQ(morvek_cli_slash_distance("compact", "compact"), 0);
  // Swapping two neighbours has no operation of its own, so "ap" against "pa" costs two
  // substitutions.
  EXPECT_EQ(morvek_cli_slash_distance("comapct", "compact"), 2);
  EXPECT_EQ(morvek_cli_slash_distance("", "abc"), 3);
  // Two substitutions, k to s and e to i, and one added g.
  EXPECT_EQ(morvek_cli_slash_distance("kitten", "sitting"), 3);
  // Only the first 32 bytes count.
  std::string a(40, 'a'), b = std::string(32, 'a') + "bbbbbbbb";
  EXPECT_EQ(morvek_cli_slash_distance(a.c_str(), b.c_str()), 0);
}

TEST_F(Slash, HelpOverviewGroupsAndShortcuts) {
  morvek_cli_slash_register_builtin();
  morvek_cli_slash_register_defaults();
  size_t n = 0;
  morvek_cli_slash_rows(&n);
  EXPECT_EQ(n, 39u);
  // An argument of blanks alone gives the same overview as an empty one.
  for (const char *arg : {"", "   "}) {
    std::string out = help_text(arg);
    EXPECT_NE(out.find("Quick start: /setup configures the active provider"), std::string::npos);
    EXPECT_NE(out.find("For detail on any command:  /help <command>\n"), std::string::npos);
    // Groups in their order, each heading once.
    size_t h = out.find("\n[Help]\n"), c = out.find("\n[Config]\n"), t = out.find("\n[Tools]\n"),
           s = out.find("\n[Session]\n"), q = out.find("\n[Quit]\n"), sc = out.find("\n[Shortcuts]\n");
    ASSERT_NE(h, std::string::npos);
    EXPECT_LT(h, c);
    EXPECT_LT(c, t);
    EXPECT_LT(t, s);
    EXPECT_LT(s, q);
    EXPECT_LT(q, sc);
    EXPECT_EQ(out.find("[Other]"), std::string::npos);
    // The column is capped at 28: a long argument hint pushes its line, a
    // short name is padded to the cap.
    EXPECT_NE(out.find("  /help" + std::string(23, ' ') + "  List commands and shortcuts\n"), std::string::npos);
    // Name and hint take 45 characters, past the cap of 28, so only the two separating spaces
    // follow. "/help" has 5 and gets 23 spaces of padding before those two.
    EXPECT_NE(out.find("  /config [get|set|unset|list|keys] [key] [val]  Get/set config keys\n"), std::string::npos);
    EXPECT_NE(out.find("  Ctrl-D        Exit on empty line\n"), std::string::npos);
  }
}

TEST_F(Slash, HelpForOneCommandAndSuggestions) {
  morvek_cli_slash_register_builtin();
  morvek_cli_slash_register_defaults();
  // Leading blanks and the slash are dropped before the lookup, so "  /compact" and "compact" name
  // the same command.
  std::string out = help_text("  /compact");
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(out.rfind("/compact\nCompact conversation history\n\n", 0), 0u) << out;
  out = help_text("undo");
  EXPECT_NE(out.find("Remove the most recent turn.\n\n  /undo                 Drop the last user prompt"),
            std::string::npos);
  // The name is registered but has no long text, so help prints a note instead of the
  // unknown-command message.
  out = help_text("?");
  EXPECT_NE(out.find("(No detailed help registered."), std::string::npos);
  // Two edits away from "compact", which is near enough for a suggestion; "zzzzzq" below is near
  // no name and gets the plain message.
  out = help_text("comapct");
  EXPECT_EQ(out, "Unknown command: /comapct.  Did you mean /compact?\nType /help for the full list.\n");
  out = help_text("zzzzzq");
  EXPECT_EQ(out, "Unknown command: /zzzzzq\nType /help for the full list.\n");
  // Every registered row of the defaults has its long help, except the aliases.
  size_t n = 0;
  const morvek_slash_cmd_t *const *rows = morvek_cli_slash_rows(&n);
  int without = 0;
  for (size_t i = 0; i < n; i++)
    if (!morvek_cli_slash_long_help(rows[i]->name)) without++;
  EXPECT_EQ(without, 2);  // help and ?
}

// The topics sit in one block of names and texts: the first and the last
// come back whole, and a text is never taken for a topic name.
TEST(SlashLongHelp, FirstLastAndOnlyNamesMatch) {
  const char *first = morvek_cli_slash_long_help("provider");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first).rfind("Show or switch the active provider section.\n", 0), 0u);
  // This phrase comes from further inside the text, so a topic cut short after its opening line
  // would fail here.
  EXPECT_NE(std::string(first).find("as [provider NAME]."), std::string::npos);
  const char *last = morvek_cli_slash_long_help("subagent-resume");
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last, "Resume a subagent from its transcript.\n\n  /subagent-resume ID");
  EXPECT_STREQ(morvek_cli_slash_long_help("memory"), "Show the memory index.\n\n  /memory");
  // Passes a topic's own text as the name, which must not match even though it is stored in the
  // same block.
  EXPECT_EQ(morvek_cli_slash_long_help("Show the memory index.\n\n  /memory"), nullptr);
  EXPECT_EQ(morvek_cli_slash_long_help(""), nullptr);
  EXPECT_EQ(morvek_cli_slash_long_help(nullptr), nullptr);
  EXPECT_EQ(morvek_cli_slash_long_help("provide"), nullptr);
}

TEST_F(Slash, UnknownCommandOffTerminalOnlyPrints) {
  // The test runs with standard input not a terminal.
  testing::internal::CaptureStderr();
  int rc = morvek_repl_unknown_command("/nope x");
  // The capture ends before the possible skip, which returns from the test at once and would
  // otherwise leave stderr redirected.
  std::string err = testing::internal::GetCapturedStderr();
  if (isatty(0) && isatty(1) && isatty(2)) GTEST_SKIP() << "needs a non-terminal stdin";
  EXPECT_EQ(rc, 0);
  // The message repeats the whole line with its arguments, not just the name.
  EXPECT_EQ(err, "Unknown command: /nope x  (use /help for list)\n");
}

}  // namespace

namespace {

// Copies the null-terminated result array into a vector; an array left null, as when nothing
// matches, gives an empty vector.
std::vector<std::string> complete(const char *line, const char *word) {
  char **out = nullptr;
  morvek_repl_complete(line, strlen(line), word, &out, nullptr);
  std::vector<std::string> v;
  for (int i = 0; out && out[i]; i++) v.push_back(out[i]);
  return v;
}

TEST(ReplComplete, SlashNamesToolNamesAndNothingElse) {
  // A plain TEST has no fixture to clear the registry, so this one resets it at both ends.
  morvek_cli_slash_reset();
  morvek_cli_slash_register_builtin();
  morvek_cli_slash_register_defaults();
  EXPECT_EQ(complete("/clea", "/clea"), (std::vector<std::string>{"/clear", "/clear-web"}));
  EXPECT_EQ(complete("/he", "/he"), (std::vector<std::string>{"/help"}));
  // All 39 registered names begin with the slash, but the list stops at 32.
  EXPECT_EQ(complete("/", "/").size(), 32u);  // capped
  EXPECT_TRUE(complete("/zz", "/zz").empty());
  EXPECT_TRUE(complete("hello wor", "wor").empty());

  morvek_tools_register_builtin();
  auto tools = complete("/tools read_", "read_");
  // Stops here on an empty list, because the loop below would then pass without checking anything.
  ASSERT_FALSE(tools.empty());
  for (const std::string &t : tools) EXPECT_EQ(t.rfind("read_", 0), 0u) << t;
  // "/tools" must be followed by a blank or a tab.
  EXPECT_TRUE(complete("/toolsx read_", "read_").empty());
  // Completion accepts a tab after the command, unlike dispatch, where a tab counts as part of the
  // name.
  EXPECT_FALSE(complete("/tools\tread_", "read_").empty());
  morvek_cli_slash_reset();
}

}  // namespace

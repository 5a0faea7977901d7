// init, config, model, api-base and provider as a user runs them: what they
// print, their exit codes, and that refused input leaves the configuration
// file byte for byte as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_cmd_fixture.h"
#include "support/testkit.h"

using cfgtest::contains;

namespace {

// Drives the built program one shell command at a time and compares exit status, printed text and
// the configuration file left behind. Commands in a test share state only through files in the
// fixture's temporary folders, so the order of run() calls matters: a provider is added before it
// is used, and used before model or api-base can write to its section. Some tests seed the file
// with write_file, others start with none and let the program create it. gtest builds a new
// fixture object for each test, so dir_ and the paths under it are set up again every time.
class ConfigCmd : public cfgtest::Cmd {};

TEST_F(ConfigCmd, InitTwiceSaysAlreadyPresent) {
  auto first = run("init");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(contains(first.out, "Initialized ./.morvek/instructions/")) << first.out;
  EXPECT_TRUE(exists(project_ + "/.morvek/instructions/README.md"));
  std::string readme = testkit::read_file(project_ + "/.morvek/instructions/README.md");
  // The added line makes the README differ from what init writes, so a second init that rewrote
  // the file would lose "mine" and fail the last check.
  testkit::write_file(project_ + "/.morvek/instructions/README.md", readme + "mine\n");
  auto second = run("init");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "./.morvek/instructions/ already present.\n");
  EXPECT_EQ(testkit::read_file(project_ + "/.morvek/instructions/README.md"), readme + "mine\n");
}

// Each case expects status 2 and a given start of the error text. The arguments are pasted
// unquoted into a shell command, so the printf in the api-base case runs there and hands the
// program a real tab, reported as 0x09. The seeded file holds a comment and an unknown key, which
// makes even a rewrite that merely tidied the file show up.
TEST_F(ConfigCmd, RefusedSetsLeaveTheFileByteIdentical) {
  const std::string original = "# my notes\ntimeout_ms = 1234\nunknown_key = kept\n";
  struct Case {
    const char *args;
    int status;
    const char *err;
  } cases[] = {
      {"config set timeout_ms abc", 2, "morvek config: invalid value for timeout_ms: abc\n"},
      {"config set permission_mode sometimes", 2, "morvek config: invalid value for permission_mode: sometimes\n"},
      {"config set no_such_key 1", 2, "morvek config: unknown key: no_such_key\n"},
      {"config unset no_such_key", 2, "morvek config: unknown key: no_such_key\n"},
      {"config get no_such_key", 2, "morvek config: unknown key: no_such_key\n"},
      {"config set timeout_ms", 2, "Usage: morvek config get <key>\n"},
      {"config frobnicate", 2, "Usage: morvek config get <key>\n"},
      {"api-base \"$(printf 'http://x/\\tv1')\"", 2, "api-base contains a control character (0x09).\n"},
  };
  // The file is seeded again for each case, so damage done by one command cannot make the next one
  // fail.
  for (const Case &c : cases) {
    testkit::write_file(config_, original);
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    // Only the prefix is compared, because a usage text may go on after its first line. When the
    // output is shorter than expected, substr returns what there is and the comparison fails
    // normally.
    EXPECT_EQ(r.err.substr(0, strlen(c.err)), c.err) << c.args;
    EXPECT_EQ(config_text(), original) << c.args;
  }
}

// Follows one key through set, get and unset while max_rounds and a comment sit beside it.
// max_rounds is seeded as 7, not its default of 100, so losing the line would change what get
// prints.
TEST_F(ConfigCmd, SetAndUnsetTouchOnlyTheirKey) {
  testkit::write_file(config_, "# kept comment\nmax_rounds = 7\n");
  auto set = run("config set timeout_ms 600000");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "saved: timeout_ms = 600000\n");
  std::string text = config_text();
  EXPECT_TRUE(contains(text, "timeout_ms = 600000")) << text;
  EXPECT_TRUE(contains(text, "max_rounds = 7")) << text;
  EXPECT_TRUE(contains(text, "# kept comment")) << text;
  auto get = run("config get timeout_ms");
  EXPECT_EQ(get.out, "600000\n");
  auto unset = run("config unset timeout_ms");
  EXPECT_EQ(unset.status, 0) << unset.err;
  // Unset reports the default that applies from then on, 3600000, and not the 600000 it removed.
  EXPECT_EQ(unset.out, "reset: timeout_ms = 3600000\n");
  EXPECT_EQ(run("config get timeout_ms").out, "3600000\n");
  EXPECT_EQ(run("config get max_rounds").out, "7\n");
  // Unset of a key already at its default still rewrites and prints it.
  auto again = run("config unset timeout_ms");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "reset: timeout_ms = 3600000\n");
}

// The cases sit on both sides of the length limit: 11 characters are hidden completely as "***",
// while 12 show the first three and last four around an ellipsis, so abcdefghijkl gives abc…ijkl.
// The bytes e2 80 a6 are that ellipsis in UTF-8.
TEST_F(ConfigCmd, ApiKeyIsMaskedByLength) {
  struct Case {
    std::string key, shown;
  } cases[] = {
      {"", "(empty)"},
      {"abcdefghijk", "***"},
      {"abcdefghijkl", "abc\xe2\x80\xa6ijkl"},
      {"sk-0123456789abcdefghijklmnopqrstuvwxyzAB", "sk-\xe2\x80\xa6yzAB"},
  };
  for (const Case &c : cases) {
    // For the empty case the file holds another setting and no api_key line, so "(empty)" here
    // stands for a key that is absent.
    testkit::write_file(config_, c.key.empty() ? "timeout_ms = 5\n" : "api_key = " + c.key + "\n");
    auto get = run("config get api_key");
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, c.shown + "\n") << c.key.size();
    auto list = run("config list");
    EXPECT_TRUE(contains(list.out, "api_key                   = " + c.shown + "\n")) << list.out;
    // An empty string is found in any text, so the leak check would always fail for the empty key.
    if (!c.key.empty()) {
      EXPECT_FALSE(contains(list.out + list.err, c.key)) << c.key.size();
    }
  }
}

TEST_F(ConfigCmd, LoadFailuresAndOddFiles) {
  // A folder where the file should be: the loader cannot read it.
  std::string folder = dir_.file("a-folder");
  mkdir(folder.c_str(), 0700);
  auto list = run_with(folder, "config list");
  // A file that cannot be read gives 78, distinct from the 2 used for refused arguments, and get
  // fails the same way as list.
  EXPECT_EQ(list.status, 78) << list.out;
  EXPECT_EQ(list.err, "morvek config: load failed: config file parse error\n");
  EXPECT_EQ(run_with(folder, "config get timeout_ms").status, 78);

  // Below a regular file (ENOTDIR): a missing file, so the defaults.
  testkit::write_file(dir_.file("plain"), "x\n");
  auto below = run_with(dir_.file("plain") + "/config", "config list");
  EXPECT_EQ(below.status, 0) << below.err;
  EXPECT_TRUE(contains(below.out, "timeout_ms                = 3600000\n")) << below.out;

  // Garbage lines are unknown keys, ignored.
  testkit::write_file(config_, "\x01\x02 garbage\n= = =\n[[[\nnot a line at all\n");
  auto garbage = run("config list");
  EXPECT_EQ(garbage.status, 0) << garbage.err;
  EXPECT_TRUE(contains(garbage.out, "max_rounds                = 100\n")) << garbage.out;
}

TEST_F(ConfigCmd, ModelAndApiBaseFollowTheActiveProvider) {
  // No configuration file exists yet, so these two commands print built-in values, marked
  // "(global)" because no provider is active.
  auto global = run("model");
  EXPECT_EQ(global.status, 0);
  EXPECT_TRUE(contains(global.out, "   (global)\n")) << global.out;
  auto base = run("api-base");
  EXPECT_EQ(base.out, "https://zen.zaridova.ai/v1   (global)\n");

  // Adding and selecting are asserted, since everything below depends on loc being the active
  // provider.
  ASSERT_EQ(run("provider add --name loc --api-base http://127.0.0.1:9/v1 --model m1 --no-tls").status, 0);
  ASSERT_EQ(run("provider use loc").status, 0);
  EXPECT_EQ(run("model").out, "m1   (from [provider loc])\n");
  // The command itself does not look for control bytes in a model; the
  // file's writer still keeps a tab out of the section.
  auto tab = run("model \"$(printf 'm2\\tx')\"");
  // The failure comes from saving and not from argument checking, hence 70 and not 2. The 27
  // characters compared are the fixed prefix; the reason after it is left open.
  EXPECT_EQ(tab.status, 70) << tab.err;
  EXPECT_EQ(tab.err.substr(0, 27), "morvek model: save failed: ");
  auto set = run("model m2");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "model = m2   (saved to [provider loc])\n");
  auto setb = run("api-base http://127.0.0.1:10/v1");
  EXPECT_EQ(setb.out, "api_base = http://127.0.0.1:10/v1   (saved to [provider loc])\n");
  // Reads the address back through another command, so the check does not rest on the message
  // api-base printed about itself.
  auto show = run("provider show loc");
  EXPECT_TRUE(contains(show.out, "api_base    = http://127.0.0.1:10/v1\n")) << show.out;
  auto key = run("config set api_key sk-secret-value-123");
  EXPECT_EQ(key.out, "saved: api_key = sk-\xe2\x80\xa6-123   (in [provider loc])\n");
}

TEST_F(ConfigCmd, ProviderAddWritesTheSection) {
  auto r = run("provider add --preset openai --api-key-env K");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Saved [provider openai] to " + config_ + "\n");
  std::string text = config_text();
  // One search string spans three lines, which fixes their order and allows nothing between them.
  // The name and address come from the preset.
  EXPECT_TRUE(contains(text, "[provider openai]\napi_base = https://api.openai.com/v1\napi_key_env = K\n")) << text;
  EXPECT_TRUE(contains(text, "model = gpt-4o-mini\n")) << text;
  // "api_key =" does not match the "api_key_env =" line, so this proves that no literal key was
  // stored.
  EXPECT_FALSE(contains(text, "api_key =")) << text;
  auto list = run("provider list");
  EXPECT_TRUE(contains(list.out, "  openai           https://api.openai.com/v1")) << list.out;
  // The list looks the variable up in the environment, so K must not be set where the tests run.
  EXPECT_TRUE(contains(list.out, "env=K(unset)")) << list.out;
}

TEST_F(ConfigCmd, LiteralKeyFileIsPrivateAndKeyNeverPrinted) {
  auto r = run("provider add --name lit --api-base http://127.0.0.1:9/v1 --api-key sk-literal-0123456789");
  ASSERT_EQ(r.status, 0) << r.err;
  // mode_of returns 0 for a missing file, so this also fails when nothing was written.
  EXPECT_EQ(mode_of(config_), 0600u);
  EXPECT_TRUE(contains(config_text(), "api_key = sk-literal-0123456789\n"));
  for (const char *args : {"provider show lit", "provider list", "config list"}) {
    auto s = run(args);
    EXPECT_FALSE(contains(s.out + s.err, "sk-literal-0123456789")) << args;
  }
  // The later of the key options wins; --api-key-env drops the literal.
  auto both = run("provider add --name both --api-base http://127.0.0.1:9/v1 --api-key KEYX --api-key-env V");
  ASSERT_EQ(both.status, 0);
  std::string text = config_text();
  size_t at = text.find("[provider both]");
  // Must stop the test here: substr with npos as its start would throw.
  ASSERT_NE(at, std::string::npos);
  EXPECT_FALSE(contains(text.substr(at), "KEYX")) << text;
  EXPECT_TRUE(contains(text.substr(at), "api_key_env = V\n")) << text;
}

// The openai section added first is needed by several cases: the duplicate add, and the suggestion
// for "opnai", which is one letter short of it. It is never selected, so show and test without a
// name find no active provider and print their usage.
TEST_F(ConfigCmd, ProviderRefusalsExitTwoAndChangeNothing) {
  ASSERT_EQ(run("provider add --preset openai").status, 0);
  // Taken once and not restored between cases, so a command that alters the file fails its own
  // case and the later ones too.
  const std::string before = config_text();
  struct Case {
    const char *args;
    const char *err;
  } cases[] = {
      {"provider add --preset custom", "morvek provider add: unknown preset 'custom'.\n"},
      {"provider add --preset OpenAI", "morvek provider add: unknown preset 'OpenAI'.\n"},
      {"provider add --name x", "morvek provider add: --api-base <url> is required (or use --preset to fill it in).\n"},
      {"provider add --api-base http://127.0.0.1:1/v1", "morvek provider add: --name <name> is required"},
      {"provider add --preset openai", "morvek provider add: [provider openai] already exists. Pass --force"},
      {"provider add extra --preset groq", "morvek provider: unexpected argument 'extra'.\nUsage: morvek provider add\n"},
      {"provider list --model x", "morvek provider: option --model is not valid for this command.\n"},
      {"provider use openai --with-chat", "morvek provider: option --with-chat is not valid for this command.\n"},
      {"provider add --with-chat --preset groq", "morvek provider: option --with-chat is not valid for this command.\n"},
      {"provider use opnai", "provider 'opnai' not found. Did you mean 'openai'?\n"},
      {"provider use zzzzzzzzzzzz", "provider 'zzzzzzzzzzzz' not found. Run `morvek provider list`.\n"},
      {"provider show zzzzzzzzzzzz", "provider 'zzzzzzzzzzzz' not found\n"},
      {"provider show", "Usage: morvek provider show [<name>]   (no active provider"},
      {"provider test", "Usage: morvek provider test [<name>]   (no active provider"},
      {"provider remove zzzzzzzzzzzz", "provider 'zzzzzzzzzzzz' not found\n"},
      {"provider edit", "Usage: morvek provider edit <name>\n"},
      {"provider frob", "Usage: morvek provider list\n"},
      {"provider use", "Usage: morvek provider list\n"},
  };
  for (const Case &c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.substr(0, strlen(c.err)), c.err) << c.args;
    EXPECT_EQ(config_text(), before) << c.args;
  }
  // --force replaces the section.
  auto forced = run("provider add --preset openai --model other --force");
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(contains(config_text(), "model = other\n"));
}

TEST_F(ConfigCmd, ProviderUseAndRemove) {
  // Two providers are added so that removing the active one can be seen to leave the other section
  // alone.
  ASSERT_EQ(run("provider add --preset groq").status, 0);
  ASSERT_EQ(run("provider add --preset openai").status, 0);
  auto use = run("provider use groq");
  EXPECT_EQ(use.status, 0) << use.err;
  EXPECT_EQ(use.out, "Active provider \xe2\x86\x92 groq (model=llama-3.3-70b-versatile)\n");
  EXPECT_TRUE(contains(config_text(), "provider = groq\n"));
  auto list = run("provider list");
  EXPECT_TRUE(contains(list.out, "* groq ")) << list.out;
  EXPECT_EQ(run("provider show").out.substr(0, 16), "[provider groq]\n");

  // No terminal: removal asks nothing; the active one is cleared too.
  auto rm = run("provider remove groq");
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(rm.out, "Removed [provider groq]\n");
  std::string text = config_text();
  EXPECT_FALSE(contains(text, "[provider groq]")) << text;
  // The line selecting groq has to go with its section, or the file would name a provider that no
  // longer exists.
  EXPECT_FALSE(contains(text, "provider = groq")) << text;
  EXPECT_TRUE(contains(text, "[provider openai]")) << text;
}

TEST_F(ConfigCmd, SetupWithoutTerminalPrintsTheScriptedForm) {
  testkit::write_file(config_, "timeout_ms = 5\n");
  auto r = run("setup", "", "");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "morvek setup: requires a terminal (TTY) for interactive prompts.\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "  morvek provider add --preset openai --api-key-env OPENAI_API_KEY\n")) << r.err;
  EXPECT_EQ(config_text(), "timeout_ms = 5\n");
  // With no options at all, add takes the interactive path and needs a terminal; given only some
  // options, as in the refusal cases, it names the missing one instead.
  auto add = run("provider add");
  EXPECT_EQ(add.status, 2);
  EXPECT_TRUE(contains(add.err, "morvek provider add: requires an interactive terminal.\n")) << add.err;
}

TEST_F(ConfigCmd, PresetCataloguesPrint) {
  auto p = run("provider presets");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out.substr(0, 46), "Built-in presets (use `morvek provider add`):\n");
  EXPECT_TRUE(contains(p.out, "  OpenAI         https://api.openai.com/v1        gpt-4o-mini      OPENAI_API_KEY\n"))
      << p.out;
  EXPECT_TRUE(contains(p.out, "  vLLM           http://127.0.0.1:8000/v1                          (no key)\n"))
      << p.out;
  // The provider catalogue has no Custom row, which agrees with "--preset custom" being refused as
  // unknown, whereas the MCP catalogue below does list one.
  EXPECT_FALSE(contains(p.out, "  Custom "));
  auto m = run("mcp presets");
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(m.out.substr(0, 59), "Built-in MCP server presets (use `morvek mcp add <key>`):\n\n");
  EXPECT_TRUE(contains(m.out, "  Custom                 (manual command)\n")) << m.out;
  EXPECT_TRUE(contains(m.out, "\nA `Custom` slot is also available for arbitrary MCP servers.\n"));
}

}  // namespace

// The global option parser: the messages of refused options and values, the
// help and applet scans, positional words, provider options, POSIXLY_CORRECT
// and the wipe of a key given on the command line.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "cli/options.h"
#include "cli_helpers.h"
#include "runtime/term/term.h"

using clitest::Argv;

namespace {

// One row of the refusal table: a full command line with the program's name first, the parser's
// return code, and the text it prints. As in the rest of these tests, the arguments go through
// Argv into clitest::parse, which hands back the code and the captured output, and the options
// record is released with morvek_cli_opts_free afterwards.
struct RefusalCase {
  std::vector<std::string> args;
  int rc;
  const char *message;  // whole stderr
};

class OptionRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(OptionRefusals, PrintOneLineAndFail) {
  const RefusalCase &c = GetParam();
  Argv a(c.args);
  // Left uninitialised on purpose of the check: the parser has to bring the record into a state
  // that can be freed even when it refuses the command line, as the last line frees it.
  morvek_cli_opts_t o;
  clitest::Parsed p = clitest::parse(a, &o);
  EXPECT_EQ(p.rc, c.rc);
  EXPECT_EQ(p.err, c.message);
  // Refusals go to stderr alone, so a caller that reads stdout gets nothing unexpected.
  EXPECT_EQ(p.out, "");
  morvek_cli_opts_free(&o);
}

// getopt_long accepts a unique beginning of a long option, but this parser refuses it and names
// the full one; "--no" begins several options and counts as unknown. The number rows sit just
// outside a range, as 2.01 and 100 do, or are not wholly a number: "1.5x", an empty string, and "5
// " with its trailing space. 99999999999 is more than 32 bits hold. An unquoted prompt such as fix
// the bug is refused at its second word.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionRefusals,
    testing::Values(
        RefusalCase{{"morvek", "--mod", "x"}, -1501,
                    "morvek: --mod is an abbreviation of --model; spell the option in full.\n"},
        RefusalCase{{"morvek", "--mod=x"}, -1501,
                    "morvek: --mod is an abbreviation of --model; spell the option in full.\n"},
        RefusalCase{{"morvek", "--no"}, -1501, "morvek: unknown option: --no\n"},
        RefusalCase{{"morvek", "--bogus"}, -1501, "morvek: unknown option: --bogus\n"},
        RefusalCase{{"morvek", "-x"}, -1501, "morvek: unknown option: -x\n"},
        RefusalCase{{"morvek", "provider", "add", "--bogus"}, -1501,
                    "morvek: unknown option: --bogus\n  See `morvek provider --help` for the flag list.\n"},
        RefusalCase{{"morvek", "--model"}, -1502, "morvek: --model requires an argument.\n"},
        RefusalCase{{"morvek", "-p"}, -1502, "morvek: -p requires an argument.\n"},
        RefusalCase{{"morvek", "-t", "2.01"}, -1501, "morvek: invalid temperature: 2.01 (expected 0.0–2.0)\n"},
        RefusalCase{{"morvek", "-t", "1.5x"}, -1501, "morvek: invalid temperature: 1.5x (expected 0.0–2.0)\n"},
        RefusalCase{{"morvek", "--temperature", "nan"}, -1501,
                    "morvek: invalid temperature: nan (expected 0.0–2.0)\n"},
        RefusalCase{{"morvek", "--max-rounds", "0"}, -1501, "morvek: invalid max-rounds: 0 (expected 1–10000)\n"},
        RefusalCase{{"morvek", "--compact-threshold", "100"}, -1501,
                    "morvek: invalid compact-threshold: 100 (expected 1–99)\n"},
        RefusalCase{{"morvek", "--compact-keep-tokens", "-1"}, -1501,
                    "morvek: invalid compact-keep-tokens: -1 (expected 0–1000000)\n"},
        RefusalCase{{"morvek", "--compact-checkpoint-at", ""}, -1501,
                    "morvek: invalid compact-checkpoint-at:  (expected 1–99)\n"},
        RefusalCase{{"morvek", "--compact-swap-at", "5 "}, -1501,
                    "morvek: invalid compact-swap-at: 5  (expected 1–99)\n"},
        RefusalCase{{"morvek", "--terminal-right-margin", "11"}, -1501,
                    "morvek: invalid terminal-right-margin: 11 (expected 0–10)\n"},
        RefusalCase{{"morvek", "--max-tokens", "99999999999"}, -1501,
                    "morvek: invalid max-tokens: 99999999999 (expected 1–1000000)\n"},
        RefusalCase{{"morvek", "--output", "xml"}, -1501, "morvek: unknown output format: xml\n"},
        RefusalCase{{"morvek", "--tool-schema-mode", "tiny"}, -1501,
                    "morvek: invalid tool-schema-mode: tiny (expected full or compact)\n"},
        RefusalCase{{"morvek", "fix", "the", "bug"}, -1503, "morvek: duplicate prompt argument.\n"},
        RefusalCase{{"morvek", "update", "now"}, -1503, "morvek: duplicate prompt argument.\n"},
        RefusalCase{{"morvek", "-p", "hi", "version"}, -1503, "morvek: duplicate prompt argument.\n"},
        RefusalCase{{"morvek", "doctor", "--with-chat"}, -1501,
                    "morvek: provider options require the provider subcommand.\n"},
        RefusalCase{{"morvek", "--name", "x"}, -1501, "morvek: provider options require the provider subcommand.\n"}));

TEST(Options, DefaultsWithoutArguments) {
  Argv a({"morvek"});
  morvek_cli_opts_t o;
  ASSERT_EQ(clitest::parse(a, &o).rc, 0);
  // With no prompt and no subcommand the program is to run interactively.
  EXPECT_EQ(o.interactive, 1);
  EXPECT_EQ(o.word, nullptr);
  EXPECT_EQ(o.word_index, -1);
  // NaN stands for a temperature that was not given, because 0.0 is a valid setting. It has to be
  // tested with isnan, as NaN does not compare equal even to itself.
  EXPECT_TRUE(isnan(o.temperature));
  morvek_cli_opts_free(&o);
}

TEST(Options, AcceptedValuesAtTheLimits) {
  // The values lie on the edges of the accepted ranges: 2.0, 0, 10000 and 99. The counterparts
  // just outside some of them are in the refusal table.
  Argv a({"morvek", "-t", "2.0", "--compact-keep-tokens", "0", "--max-rounds", "10000", "--compact-threshold",
          "99", "--output", "json", "--tool-schema-mode", "compact", "-vv", "--verbose", "-m", "gpt", "--no-tls"});
  morvek_cli_opts_t o;
  clitest::Parsed p = clitest::parse(a, &o);
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(o.temperature, 2.0);
  EXPECT_EQ(o.compact_keep_tokens, 0);
  EXPECT_EQ(o.max_rounds, 10000);
  EXPECT_EQ(o.compact_threshold, 99);
  EXPECT_EQ(o.output, 1);
  EXPECT_STREQ(o.tool_schema_mode, "compact");
  // Each v counts: -vv adds two and --verbose one more.
  EXPECT_EQ(o.verbose, 3);
  EXPECT_STREQ(o.model, "gpt");
  EXPECT_EQ(o.no_tls, 1);
  // Options alone do not make a one-shot run; that takes a prompt or a word.
  EXPECT_EQ(o.interactive, 1);
  morvek_cli_opts_free(&o);
}

TEST(Options, OnePromptArgumentAndPromptOption) {
  {
    Argv a({"morvek", "fix the bug"});
    morvek_cli_opts_t o;
    ASSERT_EQ(clitest::parse(a, &o).rc, 0);
    // The shell would pass a quoted prompt as one argument, so its spaces do not lead to the
    // duplicate refusal.
    EXPECT_STREQ(o.word, "fix the bug");
    EXPECT_EQ(o.word_index, 1);
    EXPECT_EQ(o.interactive, 0);
    morvek_cli_opts_free(&o);
  }
  {
    Argv a({"morvek", "-p", "version"});
    morvek_cli_opts_t o;
    ASSERT_EQ(clitest::parse(a, &o).rc, 0);
    // As a bare word "version" names a subcommand. Given with -p it is prompt text, and the index
    // of -1 is what tells the two apart.
    EXPECT_STREQ(o.word, "version");
    EXPECT_EQ(o.word_index, -1);  // a -p prompt is never dispatched
    EXPECT_EQ(o.interactive, 0);
    morvek_cli_opts_free(&o);
  }
}

TEST(Options, FilesGrowPastTheFirstCapacity) {
  std::vector<std::string> words{"morvek"};
  for (int i = 0; i < 20; i++) {
    words.push_back("-f");
    words.push_back("file" + std::to_string(i));
  }
  Argv a(words);
  morvek_cli_opts_t o;
  ASSERT_EQ(clitest::parse(a, &o).rc, 0);
  // Twenty options make the list grow, and the first and last names show that the entries and
  // their order survive it.
  ASSERT_EQ(o.file_count, 20u);
  EXPECT_STREQ(o.files[0], "file0");
  EXPECT_STREQ(o.files[19], "file19");
  morvek_cli_opts_free(&o);
  // Freeing also clears the pointer and the count, so the record does not keep pointing at
  // released memory.
  EXPECT_EQ(o.files, nullptr);
  EXPECT_EQ(o.file_count, 0u);
}

TEST(Options, SubcommandsThatTakeArguments) {
  Argv a({"morvek", "config", "set", "model", "x", "-v"});
  morvek_cli_opts_t o;
  clitest::Parsed p = clitest::parse(a, &o);
  // The words after config belong to it, so they do not count as duplicate prompts as they would
  // after update.
  ASSERT_EQ(p.rc, 0) << p.err;
  EXPECT_STREQ(o.word, "config");
  // getopt_long moved -v in front: the word's index is in the permuted vector.
  ASSERT_GT(o.word_index, 0);
  // After the parse the vector reads morvek, -v, config, set, model, x. Code that used the word's
  // original position, 1, would find -v there.
  EXPECT_STREQ(a.argv()[o.word_index], "config");
  EXPECT_STREQ(a.argv()[o.word_index + 1], "set");
  EXPECT_EQ(o.verbose, 1);
  morvek_cli_opts_free(&o);
}

TEST(Options, SetupWordIsTakenBeforeAWordClaimsIt) {
  {
    // Directly after config, setup sets the flag and config stays the word. In the next block get
    // comes between them, so setup is an ordinary argument. In the last one setup stands alone: it
    // leaves no word behind, yet the run is not interactive.
    Argv a({"morvek", "config", "setup"});
    morvek_cli_opts_t o;
    ASSERT_EQ(clitest::parse(a, &o).rc, 0);
    EXPECT_EQ(o.setup, 1);
    EXPECT_STREQ(o.word, "config");
    morvek_cli_opts_free(&o);
  }
  {
    Argv a({"morvek", "config", "get", "setup"});
    morvek_cli_opts_t o;
    ASSERT_EQ(clitest::parse(a, &o).rc, 0);
    EXPECT_EQ(o.setup, 0);
    EXPECT_STREQ(o.word, "config");
    morvek_cli_opts_free(&o);
  }
  {
    Argv a({"morvek", "setup"});
    morvek_cli_opts_t o;
    ASSERT_EQ(clitest::parse(a, &o).rc, 0);
    EXPECT_EQ(o.setup, 1);
    EXPECT_EQ(o.word, nullptr);
    EXPECT_EQ(o.interactive, 0);
    morvek_cli_opts_free(&o);
  }
}

TEST(Options, ProviderOptionsWithTheProviderWord) {
  Argv a({"morvek", "provider", "test", "--with-chat"});
  morvek_cli_opts_t o;
  ASSERT_EQ(clitest::parse(a, &o).rc, 0);
  // The same option is accepted here and refused after doctor in the table above; the provider
  // word makes the difference.
  EXPECT_EQ(o.with_chat, 1);
  EXPECT_STREQ(o.word, "provider");
  morvek_cli_opts_free(&o);
}

TEST(Options, PosixlyCorrectIsUnsetForTheParseAndRestored) {
  // With this variable set, getopt_long stops at the first word that is not an option. The --name
  // after "provider add" would then go unseen, so the parser has to hide the variable while it
  // works.
  setenv("POSIXLY_CORRECT", "keep-me", 1);
  Argv a({"morvek", "provider", "add", "--name", "x"});
  morvek_cli_opts_t o;
  clitest::Parsed p = clitest::parse(a, &o);
  EXPECT_EQ(p.rc, 0) << p.err;
  EXPECT_STREQ(o.name, "x");
  ASSERT_NE(getenv("POSIXLY_CORRECT"), nullptr);
  EXPECT_STREQ(getenv("POSIXLY_CORRECT"), "keep-me");
  morvek_cli_opts_free(&o);

  // Restored on a refusal too.
  Argv b({"morvek", "--bogus"});
  EXPECT_EQ(clitest::parse(b, &o).rc, -1501);
  EXPECT_STREQ(getenv("POSIXLY_CORRECT"), "keep-me");
  morvek_cli_opts_free(&o);
  // Removed so that later tests in this process do not inherit it, and so that the next parse
  // starts without it.
  unsetenv("POSIXLY_CORRECT");

  Argv c({"morvek", "--no-tls"});
  EXPECT_EQ(clitest::parse(c, &o).rc, 0);
  // A variable that was not set before must stay unset and not come back as an empty one.
  EXPECT_EQ(getenv("POSIXLY_CORRECT"), nullptr);
  morvek_cli_opts_free(&o);
}

TEST(Options, AppletScanLeavesTheRestToTheApplet) {
  Argv a({"morvek", "-v", "grep", "-v", "pattern", "file"});
  morvek_cli_opts_t o;
  clitest::Parsed p = clitest::parse(a, &o);
  ASSERT_EQ(p.rc, 0) << p.err;
  // Counts the -v in front of grep. The second one is an option of grep, and counting it too would
  // give 2.
  EXPECT_EQ(o.verbose, 1);
  EXPECT_STREQ(o.word, "grep");
  // The applet needs its own arguments exactly as typed, so the index still fits the original
  // order.
  EXPECT_EQ(o.word_index, 2);
  EXPECT_EQ(o.interactive, 0);
  // Nothing after the word was touched or reordered.
  EXPECT_STREQ(a.argv()[3], "-v");
  EXPECT_STREQ(a.argv()[4], "pattern");
  morvek_cli_opts_free(&o);
}

TEST(Options, AppletOptionsUnknownToTheParserAreNotRefused) {
  Argv a({"morvek", "tar", "--bogus", "-xzf", "--mod"});
  morvek_cli_opts_t o;
  clitest::Parsed p = clitest::parse(a, &o);
  // The refusal table shows --bogus and --mod failing with -1501. After an applet's name they are
  // the applet's business, and the parser lets them through without a message.
  EXPECT_EQ(p.rc, 0) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_STREQ(o.word, "tar");
  morvek_cli_opts_free(&o);
}

TEST(Options, ValueOfAGlobalOptionIsNoWord) {
  // "grep" is the model's name here, so the applet scan passes it over.
  Argv a({"morvek", "-m", "grep", "hello"});
  morvek_cli_opts_t o;
  ASSERT_EQ(clitest::parse(a, &o).rc, 0);
  // If the scan took the value for the applet, everything after it would be left unparsed and
  // hello would not become the prompt.
  EXPECT_STREQ(o.model, "grep");
  EXPECT_STREQ(o.word, "hello");
  morvek_cli_opts_free(&o);
}

TEST(Options, HelpScan) {
  // A return code of 1 means that help was printed, 0 that parsing went on. In the last row diff
  // is the value of -m and fix is no applet, so the help shown is that of wc; it comes before the
  // two words could be refused as duplicates.
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char *out_prefix;  // NULL: nothing on stdout
  } cases[] = {
      {{"morvek", "grep", "--help"}, 1, "Usage: morvek grep [OPTIONS] PATTERN [FILE...]\n"},
      {{"morvek", "grep", "-h", "x", "f"}, 0, nullptr},  // -h is grep's own (no file names)
      {{"morvek", "config", "-h"}, 1, "Usage: morvek config <verb> [key] [value]\n"},
      {{"morvek", "version", "--help"}, 1, "Usage: morvek version\n"},
      {{"morvek", "parallel", "--help"}, 0, nullptr},  // parallel prints its own
      {{"morvek", "--help"}, 1, "Usage: morvek [options] [prompt]\n"},
      {{"morvek", "-h"}, 1, "Usage: morvek [options] [prompt]\n"},
      {{"morvek", "-m", "diff", "fix", "wc", "--help"}, 1, "Usage: morvek wc [OPTION]... [FILE]...\n"},
  };
  for (Case &c : cases) {
    Argv a(c.args);
    morvek_cli_opts_t o;
    clitest::Parsed p = clitest::parse(a, &o);
    EXPECT_EQ(p.rc, c.rc) << c.args[1];
    // Compares just the beginning, so the rest of a help text can change without touching this
    // table.
    if (c.out_prefix)
      EXPECT_EQ(p.out.substr(0, strlen(c.out_prefix)), c.out_prefix) << c.args[1];
    else
      EXPECT_EQ(p.out, "") << c.args[1];
    morvek_cli_opts_free(&o);
  }
}

TEST(Options, ApiKeyIsCopiedAndWipedFromArgv) {
  // Both spellings of the option are used, since each puts the key in a different place within the
  // arguments. The later one wins, but both have to be wiped.
  Argv a({"morvek", "--api-key", "sk-secret-1", "--api-key=sk-secret-2", "hello"});
  morvek_cli_opts_t o;
  ASSERT_EQ(clitest::parse(a, &o).rc, 0);
  ASSERT_NE(o.api_key, nullptr);
  EXPECT_STREQ(o.api_key, "sk-secret-2");
  for (auto &s : a.storage) {
    // Built from the full size of the buffer and not as a C string, so key text left behind an
    // early zero byte would be found too.
    std::string text(s.data(), s.size());
    EXPECT_EQ(text.find("sk-secret"), std::string::npos) << text;
  }
  // The record owns its copy: it is outside the argument strings.
  for (auto &s : a.storage) EXPECT_FALSE(o.api_key >= s.data() && o.api_key < s.data() + s.size());
  morvek_cli_opts_free(&o);
  EXPECT_EQ(o.api_key, nullptr);
}

TEST(Options, RightMarginIsAppliedAtOnce) {
  Argv a({"morvek", "--terminal-right-margin", "4"});
  morvek_cli_opts_t o;
  ASSERT_EQ(clitest::parse(a, &o).rc, 0);
  EXPECT_EQ(o.terminal_right_margin, 4);
  // The parser passes the margin on to the terminal code while it parses, besides storing it in
  // the record.
  EXPECT_EQ(morvek_term_right_margin(), 4);
  // The margin belongs to the whole process, so it is set back to 1 for the tests that follow.
  morvek_term_set_right_margin(1);
  morvek_cli_opts_free(&o);
}

TEST(Options, RunOptionsCopyTheRecord) {
  Argv a({"morvek", "--api-base", "http://127.0.0.1:1/v1", "--review", "--max-rounds", "7", "-f", "x", "hi"});
  morvek_cli_opts_t o;
  ASSERT_EQ(clitest::parse(a, &o).rc, 0);
  morvek_cli_run_opts_t run;
  morvek_cli_run_opts_init(&run, &o);
  EXPECT_STREQ(run.api_base, "http://127.0.0.1:1/v1");
  EXPECT_EQ(run.review, 1);
  EXPECT_EQ(run.max_rounds, 7);
  // The prompt "hi" makes the run non-interactive, which the run options express as oneshot.
  EXPECT_EQ(run.oneshot, 1);
  EXPECT_EQ(run.file_count, 1u);
  // A null record is allowed and resets the run options, including the address copied a moment
  // ago.
  morvek_cli_run_opts_init(&run, nullptr);
  EXPECT_EQ(run.api_base, nullptr);
  morvek_cli_opts_free(&o);
}

TEST(Options, NullArguments) {
  morvek_cli_opts_t o;
  // A null vector and a null record are both turned down with the code also used for an option
  // without its argument. The record from this call is not looked at afterwards.
  EXPECT_EQ(morvek_cli_parse_options(1, nullptr, &o), -1502);
  Argv a({"morvek"});
  EXPECT_EQ(morvek_cli_parse_options(a.argc(), a.argv(), nullptr), -1502);
  // Freeing a null record has to do nothing, so callers need no check of their own.
  morvek_cli_opts_free(nullptr);
}

}  // namespace

// Usage and help texts: the option summary and word list, the version line
// and the help table (one entry per word, %s replaced by the program name).
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cli/dispatch.h"
#include "cli/word_table.h"
#include "words/usage.h"
#include "words/version.h"
#include "support/testkit.h"

namespace {

// The program installs its word table at start-up; so do these tests.
const bool s_words_installed = (morvek_cli_words_install(), true);

// Runs a printer into a memory stream.
template <typename F>
std::string capture(F print) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  print(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

TEST(Usage, OptionSummaryAndSortedWordList) {
  std::string u = capture([](FILE *f) { morvek_cli_print_usage(f, "prog"); });
  EXPECT_EQ(u.rfind("Usage: prog [options] [prompt]\n\nOptions:\n", 0), 0u);
  EXPECT_NE(u.find("  --compact-threshold N      Token-use % (1-99) that triggers proactive compaction\n"),
            std::string::npos);
  EXPECT_NE(u.find("OPENAI_API_KEY"), std::string::npos);  // the key belongs in the environment
  EXPECT_NE(u.find("  --version                  Print version\n\nSubcommands:\n"), std::string::npos);
  EXPECT_NE(u.find("\nRun 'morvek <subcommand> --help' for detailed usage.\n"), std::string::npos);
  EXPECT_TRUE(std::string_view(u).ends_with("\n\nRun with no arguments to enter interactive REPL mode.\n"));

  // The word list: cells of 13 columns ("remote-exec" + 2), six to a line,
  // byte-wise sorted, every word once.
  size_t start = u.find("Subcommands:\n") + strlen("Subcommands:\n");
  size_t end = u.find("\nRun 'morvek");
  std::vector<std::string> rows = lines_of(u.substr(start, end - start));
  std::vector<std::string> seen;
  for (size_t r = 0; r < rows.size(); r++) {
    const std::string &row = rows[r];
    ASSERT_EQ(row.size() % 15, 0u) << row;
    size_t cells = row.size() / 15;
    if (r + 1 < rows.size()) {
      EXPECT_EQ(cells, 6u) << row;
    }
    for (size_t c = 0; c < cells; c++) {
      std::string cell = row.substr(c * 15, 15);
      ASSERT_EQ(cell.substr(0, 2), "  ");
      std::string word = cell.substr(2);
      word.erase(word.find_last_not_of(' ') + 1);
      seen.push_back(word);
    }
  }
  int count = 0;
  const morvek_cli_word_t *words = morvek_cli_words(&count);
  ASSERT_EQ(count, 59);
  std::vector<std::string> expected;
  for (int i = 0; i < count; i++) expected.push_back(words[i].word);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

TEST(Usage, NullProgramIsMorvek) {
  std::string u = capture([](FILE *f) { morvek_cli_print_usage(f, nullptr); });
  EXPECT_EQ(u.rfind("Usage: morvek [options]", 0), 0u);
}

TEST(Usage, VersionLine) {
  // The version comes from the build's project version; the date is a day.
  EXPECT_STREQ(MORVEK_VERSION, MORVEK_TEST_PROJECT_VERSION);
  const std::string line = capture([](FILE *f) { morvek_cli_print_version(f); });
  EXPECT_EQ(line, "morvek " MORVEK_TEST_PROJECT_VERSION " (built " MORVEK_BUILD_DATE ")\n");
  EXPECT_TRUE(testing::internal::RE::FullMatch(MORVEK_BUILD_DATE, "[0-9]{4}-[0-9]{2}-[0-9]{2}")) << MORVEK_BUILD_DATE;
}

TEST(Usage, EveryWordHasHelpButParallel) {
  int count = 0;
  const morvek_cli_word_t *words = morvek_cli_words(&count);
  for (int i = 0; i < count; i++) {
    int rc = -9;
    std::string text = capture([&](FILE *f) { rc = morvek_cli_print_subcommand_help(f, "prog", words[i].word); });
    EXPECT_EQ(rc, 0) << words[i].word;
    if (strcmp(words[i].word, "parallel") == 0) {
      EXPECT_EQ(text, "");
      continue;
    }
    // The PDF and image commands carry their own fixed usage text.
    const bool own = text.rfind(std::string("usage: morvek ") + words[i].word, 0) == 0;
    std::string head = std::string(own ? "usage: morvek " : "Usage: prog ") + words[i].word;
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n') << words[i].word;
    EXPECT_EQ(text.find("%s"), std::string::npos) << words[i].word;
  }
}

TEST(Usage, HelpEntriesSubstituteTheProgramEverywhere) {
  std::string help = capture([](FILE *f) { morvek_cli_print_subcommand_help(f, "P", "help"); });
  EXPECT_EQ(help,
            "Usage: P help\n  Print the global help and exit.  Same as `P --help`.\n  For subcommand-specific help, "
            "use `P <sub> --help`.\n");
  std::string gz = capture([](FILE *f) { morvek_cli_print_subcommand_help(f, nullptr, "gunzip"); });
  EXPECT_EQ(gz.rfind("Usage: morvek gunzip [OPTIONS] FILE...\n", 0), 0u) << gz;
  EXPECT_NE(gz.find("  -t, --test"), std::string::npos) << gz;
  std::string rx = capture([](FILE *f) { morvek_cli_print_subcommand_help(f, "m", "remote-exec"); });
  EXPECT_NE(rx.find("standard input"), std::string::npos);
  EXPECT_NE(rx.find("one JSON result line"), std::string::npos);
}

// A built applet's --help comes from this table, so its entry must list the
// applet's options, not only the synopsis line.
TEST(Usage, BuiltAppletsListTheirOptions) {
  int count = 0;
  const morvek_cli_word_t *rows = morvek_cli_words(&count);
  int built = 0;
  for (int i = 0; i < count; i++) {
    if (!rows[i].run && !rows[i].run_plain) continue;
    if (!rows[i].help) continue;  // parallel prints its own help
    built++;
    std::string text = capture([&](FILE *f) { morvek_cli_print_subcommand_help(f, "m", rows[i].word); });
    EXPECT_GT(lines_of(text).size(), 3u) << rows[i].word << ":\n" << text;
    EXPECT_NE(text.find("\n  -"), std::string::npos) << rows[i].word;
  }
  EXPECT_GE(built, 9);
}

// Each row's entry matches its shape (a subcommand with an entry of its own,
// such as serve, takes the options shape), and only parallel has no help text.
TEST(Usage, RowsAreConsistent) {
  int count = 0;
  const morvek_cli_word_t *rows = morvek_cli_words(&count);
  ASSERT_EQ(count, 59);
  for (int i = 0; i < count; i++) {
    const morvek_cli_word_t &r = rows[i];
    switch (r.shape) {
      case MORVEK_WORD_OPTS: EXPECT_TRUE(r.run && !r.run_plain) << r.word; break;
      case MORVEK_WORD_PLAIN: EXPECT_TRUE(!r.run && r.run_plain) << r.word; break;
      default: EXPECT_TRUE(!r.run && !r.run_plain) << r.word; break;
    }
    if (r.shape != MORVEK_WORD_BUILTIN && !r.applet) {
      EXPECT_EQ(r.shape, MORVEK_WORD_OPTS) << r.word;
    }
    EXPECT_EQ(r.help == nullptr, strcmp(r.word, "parallel") == 0) << r.word;
  }
}

// Texts cut short (an option list ending early) show up as missing options.
TEST(Usage, AppletHelpNamesItsOptions) {
  const struct {
    const char *word;
    const char *option;
  } cases[] = {
      {"gzip", "-k, --keep"},   {"gzip", "-S, --suffix"},   {"gzip", "-1 ... -9"},
      {"gunzip", "-t, --test"}, {"zcat", "-c, --stdout"},   {"bzip2", "-k, --keep"},
      {"bunzip2", "-t, --test"}, {"bzcat", "-1 .. -9"},     {"diff", "-u, -U NUM"},
      {"diff", "--strip-trailing-cr"}, {"grep", "-c, --count"}, {"grep", "-r, --recursive"},
      {"sed", "-i[SUF], --in-place"},
  };
  for (const auto &c : cases) {
    std::string text = capture([&](FILE *f) { morvek_cli_print_subcommand_help(f, "m", c.word); });
    EXPECT_NE(text.find(c.option), std::string::npos) << c.word << " lacks " << c.option << ":\n" << text;
  }
}

TEST(Usage, HelpRefusals) {
  std::string none = capture([](FILE *f) {
    EXPECT_EQ(morvek_cli_print_subcommand_help(f, "m", "nosuchword"), -1);
    EXPECT_EQ(morvek_cli_print_subcommand_help(f, "m", ""), -1);
    EXPECT_EQ(morvek_cli_print_subcommand_help(f, "m", nullptr), -1);
  });
  EXPECT_EQ(none, "");
  EXPECT_EQ(morvek_cli_print_subcommand_help(nullptr, "m", "grep"), -1);
}

}  // namespace

// The words area on its own: lookups and help over whatever table is
// installed, before and after installation.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "words/usage.h"
#include "words/words.h"

namespace {

// Returns what the help call prints and stores its result in rc. The stream is closed before buf
// and len are read, since open_memstream only settles them on a flush or close; the buffer then
// belongs to the caller and is freed here.
std::string help_of(const char *program, const char *word, int *rc) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  *rc = morvek_cli_print_subcommand_help(f, program, word);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

int ok_entry(const morvek_cli_opts_t *, int, char **, int) { return 0; }

// The lookups return pointers into this array, so it must outlive its installation.
const morvek_cli_word_t s_rows[] = {
    {"alpha", 0, 0, "Usage: %s alpha\n100%% sure, %s\n", MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"beta", 1, 1, "Usage: %s beta FILE\n", MORVEK_WORD_OPTS, ok_entry, nullptr},
    {"parallel", 1, 1, nullptr, MORVEK_WORD_BUILTIN, nullptr, nullptr},
};

TEST(Words, EmptyUntilInstalledThenLooksUpExactly) {
  morvek_words_install(nullptr, 0);
  // Starting from -1 shows that the call writes the count even when it returns null.
  int count = -1;
  EXPECT_EQ(morvek_cli_words(&count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(morvek_main_is_applet("beta"), 0);
  int rc = 0;
  EXPECT_EQ(help_of("m", "beta", &rc), "");
  EXPECT_EQ(rc, -1);

  morvek_words_install(s_rows, 3);
  EXPECT_EQ(morvek_cli_words(&count), s_rows);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(morvek_cli_word_find("beta"), &s_rows[1]);
  for (const char *miss : {"bet", "betaa", "Beta", ""}) EXPECT_EQ(morvek_cli_word_find(miss), nullptr) << miss;
  EXPECT_EQ(morvek_cli_word_find(nullptr), nullptr);
  EXPECT_EQ(morvek_main_is_applet("alpha"), 1);

  // Both %s take the program name and %% becomes a single percent sign.
  EXPECT_EQ(help_of("prog", "alpha", &rc), "Usage: prog alpha\n100% sure, prog\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(help_of(nullptr, "beta", &rc), "Usage: morvek beta FILE\n");
  // A row without usage text prints nothing yet returns 0, while an unknown word returns -1.
  EXPECT_EQ(help_of("m", "parallel", &rc), "");  // its applet prints its own help
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(help_of("m", "gamma", &rc), "");
  EXPECT_EQ(rc, -1);
  // Leaves the table empty for tests that run later in this process.
  morvek_words_install(nullptr, 0);
}

}  // namespace

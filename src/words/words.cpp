// The program's vocabulary and its lookups over the installed word table.
#include "words/words.h"


#include "runtime/core/startup_data.h"
#include "runtime/core/short_run.h"

// Keeps a pointer to the one installed word table and searches it from front to back for the
// lookups.
MORVEK_STARTUP_BSS static const morvek_cli_word_t *s_rows = nullptr;
MORVEK_STARTUP_BSS static int s_count = 0;

void morvek_words_install(const morvek_cli_word_t *rows, int count) {
  s_rows = rows;
  // A missing table or a negative count becomes zero rows, so the search loop then never touches
  // s_rows.
  s_count = rows && count > 0 ? count : 0;
}

const morvek_cli_word_t *morvek_cli_words(int *count) {
  if (count) *count = s_count;
  return s_rows;
}

const morvek_cli_word_t *morvek_cli_word_find(const char *word) {
  if (!word || !*word) return nullptr;
  for (int i = 0; i < s_count; i++)
    if (morvek_streq(s_rows[i].word, word)) return &s_rows[i];
  return nullptr;
}

int morvek_main_is_applet(const char *word) { return morvek_cli_word_find(word) ? 1 : 0; }

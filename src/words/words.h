// The program's vocabulary: the 59 subcommand and applet words, which the
// dispatcher, the multi-call rule and the help table all read.
#pragma once

// One row of the usage table.
struct morvek_cli_word_t {
  const char *word;
  int applet;      // 1 for the toolkit's applets, 0 for the agent's subcommands
  int takes_args;  // 0: the word accepts no further positional argument
};

// The 59 words in vocabulary order; *count receives 59 when count is given.
const morvek_cli_word_t *morvek_cli_words(int *count);
// The row of exactly that word, or NULL (also for NULL or "").
const morvek_cli_word_t *morvek_cli_word_find(const char *word);
// 1 when `word` is non-NULL, non-empty and in the vocabulary (subcommands
// included), else 0.
int morvek_main_is_applet(const char *word);


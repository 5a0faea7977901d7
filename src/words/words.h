// The program's vocabulary: the 59 subcommand and applet words, which the
// dispatcher, the multi-call rule and the help table all read. The rows come
// from one table assembled at the top of the program (cli), which installs it
// here at start-up, so the help printers below the applets can read texts and
// entries that live above them without a link that climbs.
#pragma once

struct morvek_cli_opts_t;

// How a word's entry is called.
enum morvek_word_shape_t {
  MORVEK_WORD_BUILTIN = 0,  // the dispatcher's own route, or not in this build
  MORVEK_WORD_OPTS = 1,     // (opts, argc, argv, word index): every applet but entropy
  MORVEK_WORD_PLAIN = 2,    // (argc, argv, word index): entropy
};

// Applet entries find their own arguments after the word index in the full
// argument vector; the result is the exit status (-1: --help met, or invalid
// arguments reported by the dispatcher).
typedef int (*morvek_word_opts_fn)(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
typedef int (*morvek_word_plain_fn)(int argc, char **argv, int word_index);

// One row per word.
struct morvek_cli_word_t {
  // Inline, so a lookup reads only the table (the names would otherwise lie
  // scattered over the program's strings, a page fault each at start-up).
  char word[16];
  int applet;      // 1 for the toolkit's applets, 0 for the agent's subcommands
  int takes_args;  // 0: the word accepts no further positional argument
  const char *help;  // help text, every %s the program name; NULL for parallel
  int shape;         // morvek_word_shape_t
  morvek_word_opts_fn run;          // MORVEK_WORD_OPTS, else NULL
  morvek_word_plain_fn run_plain;   // MORVEK_WORD_PLAIN, else NULL
};

// Installs the word table (kept, not copied); the program does it once at
// start-up. Until then the vocabulary is empty.
void morvek_words_install(const morvek_cli_word_t *rows, int count);

// The 59 words in table order; *count receives 59 when count is given.
const morvek_cli_word_t *morvek_cli_words(int *count);
// The row of exactly that word, or NULL (also for NULL or "").
const morvek_cli_word_t *morvek_cli_word_find(const char *word);
// 1 when `word` is non-NULL, non-empty and in the vocabulary (subcommands
// included), else 0.
int morvek_main_is_applet(const char *word);

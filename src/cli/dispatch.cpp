// Subcommand dispatcher: the 59-word vocabulary with its usage table, and the
// routes from a word to its handler. It passes applet results on (a negative
// one becomes a usage error, never "not a subcommand"), and never starts a
// chat itself.
#include "cli/dispatch.h"

#include <stdio.h>
#include <string.h>

#include "applets/applets.h"
#include "applets/grep.h"
#include "cli/options.h"
#include "cli/usage.h"

// Vocabulary order; the applet flag is 1 from diff on.
static const morvek_cli_word_t s_words[] = {
    {"version", 0, 0},    {"help", 0, 0},       {"memory", 0, 1},    {"skill", 0, 1},
    {"models", 0, 1},     {"mcp", 0, 1},        {"config", 0, 1},    {"session", 0, 1},
    {"replay", 0, 1},     {"tools", 0, 1},      {"usage", 0, 1},     {"update", 0, 0},
    {"chat", 0, 1},       {"provider", 0, 1},   {"setup", 0, 0},     {"model", 0, 1},
    {"api-base", 0, 1},   {"doctor", 0, 1},     {"serve", 0, 1},     {"init", 0, 0},
    {"remote-exec", 0, 0}, {"diff", 1, 1},      {"grep", 1, 1},      {"gzip", 1, 1},
    {"gunzip", 1, 1},     {"sed", 1, 1},        {"patch", 1, 1},     {"zcat", 1, 1},
    {"entropy", 1, 1},    {"bzip2", 1, 1},      {"bunzip2", 1, 1},   {"bzcat", 1, 1},
    {"xz", 1, 1},         {"unxz", 1, 1},       {"xzcat", 1, 1},     {"lzma", 1, 1},
    {"unlzma", 1, 1},     {"lzcat", 1, 1},      {"lz4", 1, 1},       {"unlz4", 1, 1},
    {"lz4cat", 1, 1},     {"brotli", 1, 1},     {"unbrotli", 1, 1},  {"brotlicat", 1, 1},
    {"file", 1, 1},       {"tar", 1, 1},        {"zdiff", 1, 1},     {"wc", 1, 1},
    {"pdftotext", 1, 1},  {"pdfinfo", 1, 1},    {"txt2pdf", 1, 1},   {"pdftomd", 1, 1},
    {"pdfimages", 1, 1},  {"pdftohtml", 1, 1},  {"pdfconvert", 1, 1}, {"imgconvert", 1, 1},
    {"dig", 1, 1},        {"nslookup", 1, 1},   {"parallel", 1, 1},
};
static constexpr int s_word_count = static_cast<int>(sizeof s_words / sizeof s_words[0]);
static_assert(s_word_count == 59);

const morvek_cli_word_t *morvek_cli_words(int *count) {
  if (count) *count = s_word_count;
  return s_words;
}

const morvek_cli_word_t *morvek_cli_word_find(const char *word) {
  if (!word || !*word) return nullptr;
  for (const morvek_cli_word_t &w : s_words)
    if (strcmp(w.word, word) == 0) return &w;
  return nullptr;
}

int morvek_main_is_applet(const char *word) { return morvek_cli_word_find(word) ? 1 : 0; }

static int unavailable(const char *word) {
  fprintf(stderr, "morvek: %s is not available in this build\n", word);
  return MORVEK_CLI_EXIT_UNAVAILABLE;
}

int morvek_cli_applet_status(const char *word, int rc, const char *program) {
  if (rc >= 0) return rc;
  if (!word) word = "";
  if (strcmp(word, "grep") == 0 && rc == -1) {
    (void)program;
    morvek_grep_print_usage(stdout);
    return 0;
  }
  fprintf(stderr, "morvek %s: invalid arguments (see morvek %s --help)\n", word, word);
  return MORVEK_CLI_EXIT_USAGE;
}

// Applets take (argc, argv) with argv[0] their word.
static int run_applet(const morvek_cli_word_t *row, int argc, char **argv, int word_index) {
  const morvek_applet_t *applet = morvek_applet_find(row->word);
  if (!applet) return unavailable(row->word);
  int rc = applet->main(argc - word_index, argv + word_index);
  return morvek_cli_applet_status(row->word, rc, argv[0]);
}

int morvek_cli_dispatch(int argc, char **argv, const morvek_config_t *config, const morvek_cli_opts_t *opts) {
  (void)config;  // read by the agent's subcommands once they are built
  if (!argv || !opts || !opts->word || opts->word_index < 1 || opts->word_index >= argc)
    return MORVEK_CLI_NOT_SUBCOMMAND;
  const morvek_cli_word_t *row = morvek_cli_word_find(opts->word);
  if (!row) return MORVEK_CLI_NOT_SUBCOMMAND;
  const char *word = row->word;
  int wi = opts->word_index;
  // The first verb argument: options never count as verbs or names.
  const char *a1 = (wi + 1 < argc && argv[wi + 1][0] != '-') ? argv[wi + 1] : nullptr;

  if (strcmp(word, "chat") == 0) return MORVEK_CLI_NOT_SUBCOMMAND;
  if (strcmp(word, "version") == 0) {
    morvek_cli_print_version(stdout);
    return 0;
  }
  if (strcmp(word, "help") == 0) {
    morvek_cli_print_usage(stdout, argv[0]);
    return 0;
  }
  if (row->applet) return run_applet(row, argc, argv, wi);
  // replay without a session id falls through to a chat.
  if (strcmp(word, "replay") == 0 && !a1) return MORVEK_CLI_NOT_SUBCOMMAND;
  return unavailable(word);
}

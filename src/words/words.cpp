// The program's vocabulary and its lookups.
#include "words/words.h"

#include <string.h>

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


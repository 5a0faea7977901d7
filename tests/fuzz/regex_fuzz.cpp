// Fuzz target: the regular-expression front end. The first byte picks the
// options, then a pattern up to a NUL, then the text. Compiling is bounded
// by the complexity limit; matching runs here unless the pattern holds a
// back-reference (the system matcher's road to exponential time), which
// runs in the tools' child under a time limit instead.
#include <string.h>

#include <string>

#include "runtime/core/arena.h"
#include "runtime/text/regex.h"

namespace {

bool has_backref(const std::string &p) {
  for (size_t i = 0; i + 1 < p.size(); i++) {
    if (p[i] != '\\') continue;
    if (p[i + 1] >= '1' && p[i + 1] <= '9') return true;
    i++;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0];
  const char *p = reinterpret_cast<const char *>(data + 1);
  size_t rest = size - 1;
  const char *nul = static_cast<const char *>(memchr(p, 0, rest));
  std::string pattern(p, nul ? static_cast<size_t>(nul - p) : rest);
  std::string text = nul ? std::string(nul + 1, p + rest) : std::string("abc");
  if (text.size() > 512) text.resize(512);
  morvek_regex_options_t o{(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0, (flags & 8) != 0};
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  morvek_regex_t *re = nullptr;
  const char *err = nullptr;
  int rc = (flags & 16) ? morvek_regex_compile_list(&re, arena, pattern.c_str(), &o, &err)
                        : morvek_regex_compile(&re, arena, pattern.c_str(), &o, &err);
  if (rc == 0 && !has_backref(pattern)) {
    morvek_regex_match_t g[10];
    size_t count = 0;
    for (size_t off = 0; off <= text.size(); off += 1 + text.size() / 4) {
      if (morvek_regex_exec(re, text.data(), text.size(), off, g, 10, &count, &err, arena) == 0) {
        for (size_t i = 0; i < 10; i++)
          if (g[i].matched && (g[i].start > g[i].end || g[i].end > text.size())) __builtin_trap();
      }
    }
    morvek_regex_match_t *all = nullptr;
    morvek_regex_find_all(re, text.data(), text.size(), 64, 3, arena, &all, &count, &err);
    char *out = nullptr;
    size_t out_len = 0;
    morvek_regex_replace(re, text.data(), text.size(), "<\\1&\\U\\2>", 10, 1, true, 32, arena, &out, &out_len,
                         &count, &err);
  } else if (rc == 0 && (flags & 32)) {
    char out[512];
    size_t out_len = 0;
    morvek_regex_run_test(pattern.c_str(), &o, text.data(), text.size(), true, 4, 200, out, sizeof out, &out_len,
                          &err, arena);
  }
  morvek_regex_free(re);
  if (rc != 0 && rc != MORVEK_REGEX_ERR_INVALID && rc != MORVEK_REGEX_ERR_NOMEM) __builtin_trap();
  morvek_arena_free(arena);
  return 0;
}

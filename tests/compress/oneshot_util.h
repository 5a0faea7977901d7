// Test helpers shared by the LZMA/XZ, Zstandard, LZ4, Brotli and LZW tests:
// one-shot calls on std::string, word-like text, and running a system peer
// over bytes.
#pragma once
#include <string>

#include "runtime/core/arena.h"
#include "support/testkit.h"

namespace oneshot_util {

typedef int (*oneshot_fn)(const uint8_t *, uint64_t, morvek_arena_t *, uint8_t **, uint64_t *);

inline const uint8_t *u8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Runs a one-shot codec call; the output is set only on success.
inline int run(oneshot_fn fn, const std::string &in, std::string *out = nullptr) {
  morvek_arena_ptr a(morvek_arena_new(1 << 20));
  uint8_t *o = nullptr;
  uint64_t n = 0;
  int rc = fn(u8(in), in.size(), a.get(), &o, &n);
  if (rc == 0 && out) out->assign(reinterpret_cast<const char *>(o), n);
  return rc;
}

// Text made of words, newlines and sentences: compresses like prose.
inline std::string words_text(size_t n, unsigned seed = 1) {
  static const char *const s_words[] = {"the",   "stream", "block",  "of",    "a",      "dictionary", "and",
                                        "bytes", "match",  "range",  "coder", "chunk",  "literal",    "index",
                                        "check", "frame",  "window", "file",  "output", "input",      "\n"};
  std::string s;
  s.reserve(n + 16);
  uint64_t x = 0x2545F4914F6CDD1Dull ^ seed;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += s_words[(x >> 20) % (sizeof s_words / sizeof s_words[0])];
    s += (x & 15) == 0 ? ". " : " ";
  }
  s.resize(n);
  return s;
}

// The peer's standard output for `cmd` run over `input`; an exit status other
// than 0 fails the test.
inline std::string peer(const std::string &cmd, const std::string &input) {
  testkit::RunResult r = testkit::run_shell(cmd, input);
  EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
  return r.out;
}

}  // namespace oneshot_util

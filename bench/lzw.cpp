// Unix compress (LZW) through the library calls against the system compress
// on the same text: compress and decompress time ratios, best of 3, and the
// output sizes. Usage: bench_lzw [size in MB, default 50]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench.h"
#include "compress/lzw.h"
#include "runtime/core/arena.h"

namespace {

// Builds n bytes of word-like text. The generator starts from a fixed state, so two runs with the
// same n compress identical bytes.
std::string words(size_t n) {
  static const char *const s_words[] = {"the",  "of",   "and",  "to",    "in",   "is",    "that",  "for",
                                        "it",   "as",   "with", "was",   "on",   "be",    "by",    "this",
                                        "are",  "at",   "from", "or",    "an",   "which", "but",   "not",
                                        "have", "one",  "all",  "were",  "time", "these", "two",   "may",
                                        "then", "do",   "first", "any",  "now",  "such",  "like",  "over"};
  std::string s;
  s.reserve(n + 16);
  // The state must not be zero: shifts and xors of zero give zero, and the same word would repeat
  // forever.
  uint64_t x = 42;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    uint64_t r = (x >> 11) % 1000;
    // Squaring skews the pick towards the front of the table, so some words are far more frequent
    // than others. r is 0 to 999: r = 500 gives 250 and index 10 ("with"), so half the draws share
    // the first ten words, and r = 999 gives 998 and index 39, the last entry.
    s += s_words[(r * r / 1000) * 40 / 1000];
    // About one word in 32 ends a line; the five bits tested lie below those used for r.
    s += (x & 31) == 0 ? ".\n" : " ";
  }
  // The last word can overshoot n by a few bytes, which the 16 spare bytes reserved above absorb.
  s.resize(n);
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  size_t mb = argc > 1 ? static_cast<size_t>(atoi(argv[1])) : 50;
  // With no system tool there is nothing to compare against, so the benchmark counts as skipped
  // and exits 0.
  if (system("command -v compress >/dev/null") != 0) {
    puts("needs compress");
    return 0;
  }
  const std::string text = words(mb * 1000000);
  char dir[] = "/tmp/bench-lzw-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string in = std::string(dir) + "/big", z = in + ".Z";
  FILE *f = fopen(in.c_str(), "wb");
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);

  std::string c_cmd = "compress -c '" + in + "' > '" + z + "'";
  std::string d_cmd = "compress -dc '" + z + "' > /dev/null";
  // Compression has to run first, since it leaves the .Z file that the decompression command and
  // the size check read. The negation uses the result, because a plain void cast does not silence
  // GCC's unused-result warning.
  double sys_c = bench::best_of(3, [&] { (void)!system(c_cmd.c_str()); });
  double sys_d = bench::best_of(3, [&] { (void)!system(d_cmd.c_str()); });

  std::string ours;
  double our_c = bench::best_of(3, [&] {
    morvek_arena_ptr a(morvek_arena_new(0));
    uint8_t *o = nullptr;
    uint64_t n = 0;
    // The output is copied inside the round, before the arena handle goes out of scope; the
    // decompression rounds read this copy.
    if (morvek_lzw_compress(reinterpret_cast<const uint8_t *>(text.data()), text.size(), a.get(), &o, &n) == 0)
      ours.assign(reinterpret_cast<char *>(o), n);
  });
  bool same = false;
  double our_d = bench::best_of(3, [&] {
    morvek_arena_ptr a(morvek_arena_new(0));
    uint8_t *o = nullptr;
    uint64_t n = 0;
    // Lengths are compared first, so memcmp never reads past the end of text.
    if (morvek_lzw_uncompress(reinterpret_cast<const uint8_t *>(ours.data()), ours.size(), a.get(), &o, &n) == 0)
      same = n == text.size() && memcmp(o, text.data(), n) == 0;
  });
  FILE *zf = fopen(z.c_str(), "rb");
  fseek(zf, 0, SEEK_END);
  long sys_size = ftell(zf);
  fclose(zf);
  (void)!system(("rm -rf '" + std::string(dir) + "'").c_str());

  printf("input %.1f MB of text\n", text.size() / 1e6);
  printf("LZW compress:   system %.3fs  morvek %.3fs  ratio %.2fx (target <= 2x)\n", sys_c, our_c, our_c / sys_c);
  printf("LZW decompress: system %.3fs  morvek %.3fs  ratio %.2fx (target <= 2x)%s\n", sys_d, our_d, our_d / sys_d,
         same ? "" : "  ROUND TRIP FAILED");
  printf("output: system %ld bytes  morvek %zu bytes (morvek never clears its table)\n", sys_size, ours.size());
  return 0;
}

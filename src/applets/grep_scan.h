// grep's whole-buffer scanners (internal to the grep applet): one literal
// found by its two rarest bytes, and a small set of literals found by a
// nibble fingerprint of their first bytes, both 16 or 32 bytes at a time.
// They only say where the next occurrence starts; they never decide which
// records are selected, so every answer equals the scalar reference's.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

// Instruction sets a scanner may use: chosen once from the processor, or
// forced by tests to compare every level with the scalar one.
enum morvek_grep_simd_t { MORVEK_GREP_SIMD_SCALAR = 0, MORVEK_GREP_SIMD_SSE = 1, MORVEK_GREP_SIMD_AVX2 = 2 };

// The best level this processor offers (SSE2 for the needle, SSSE3 for the
// fingerprint count as SSE; AVX2 when present).
morvek_grep_simd_t morvek_grep_simd_best(void);

// One literal, folded under icase (ASCII letters), with the offsets of its
// two rarest bytes by a static frequency table and both cases of each.
struct morvek_grep_needle_t {
  std::string lit;
  bool icase = false;
  uint32_t i1 = 0, i2 = 0;
  unsigned char b1[2] = {0, 0}, b2[2] = {0, 0};
  morvek_grep_simd_t level = MORVEK_GREP_SIMD_SCALAR;
};

void morvek_grep_needle_init(morvek_grep_needle_t *n, std::string_view lit, bool icase);
// Start of the first occurrence in text[from, len), or len. An empty
// literal occurs at `from`.
size_t morvek_grep_needle_find(const morvek_grep_needle_t *n, const char *text, size_t from, size_t len);
size_t morvek_grep_needle_find_at(const morvek_grep_needle_t *n, morvek_grep_simd_t level, const char *text,
                                  size_t from, size_t len);
// The first start in text[from, len) where the literal occurs or a NUL byte
// is (*nul then says which), or len: the search and a binary check in one
// pass. An empty literal occurs at `from`, unless text[from] is a NUL.
size_t morvek_grep_needle_find_nul(const morvek_grep_needle_t *n, const char *text, size_t from, size_t len,
                                   bool *nul);
size_t morvek_grep_needle_find_nul_at(const morvek_grep_needle_t *n, morvek_grep_simd_t level, const char *text,
                                      size_t from, size_t len, bool *nul);

// A set of non-empty literals in up to eight buckets; each bucket's bit is
// set in a nibble table for every byte its literals have at offsets 0..width-1.
struct morvek_grep_fprint_t {
  struct Lit {
    std::string text;  // folded under icase
    uint32_t head;     // first min(4, length) bytes, little-endian, for a quick reject
  };
  std::vector<Lit> bucket[8];
  uint32_t width = 0;    // fingerprint bytes: min(3, shortest literal)
  uint32_t min_len = 0;  // shortest literal
  bool icase = false;
  alignas(16) unsigned char lo[3][16] = {}, hi[3][16] = {};
  // One bit per 16-bit hash of the first min(4, min_len) bytes of every
  // literal: most false candidates of a larger set stop here.
  std::vector<uint64_t> heads;
  morvek_grep_simd_t level = MORVEK_GREP_SIMD_SCALAR;
};

// False when the set does not suit a fingerprint (empty, too many literals,
// an empty literal); the caller then scans without one.
bool morvek_grep_fprint_init(morvek_grep_fprint_t *f, const std::vector<std::string> &lits, bool icase);
// Start of the first occurrence of any literal in text[from, len), or len.
size_t morvek_grep_fprint_find(const morvek_grep_fprint_t *f, const char *text, size_t from, size_t len);
size_t morvek_grep_fprint_find_at(const morvek_grep_fprint_t *f, morvek_grep_simd_t level, const char *text,
                                  size_t from, size_t len);

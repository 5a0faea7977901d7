// grep's whole-buffer scanners: every instruction-set level gives the same
// answer as a plain byte-by-byte reference, on random texts, at the 16- and
// 32-byte block edges, and on a text that ends at an unreadable page.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "applets/grep_scan.h"

namespace {

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

bool occurs_at(const std::string &t, size_t s, size_t len, const std::string &w, bool icase) {
  if (s + w.size() > len) return false;
  for (size_t i = 0; i < w.size(); i++) {
    unsigned char a = static_cast<unsigned char>(t[s + i]), b = static_cast<unsigned char>(w[i]);
    if (icase ? fold(a) != fold(b) : a != b) return false;
  }
  return true;
}

size_t reference(const std::string &t, size_t from, size_t len, const std::vector<std::string> &ws, bool icase) {
  for (size_t s = from; s < len; s++)
    for (const std::string &w : ws)
      if (occurs_at(t, s, len, w, icase)) return s;
  return len;
}

// The first start that is a NUL byte or an occurrence, or len.
size_t reference_nul(const std::string &t, size_t from, size_t len, const std::string &w, bool icase, bool *nul) {
  *nul = false;
  for (size_t s = from; s < len; s++) {
    if (t[s] == '\0') {
      *nul = true;
      return s;
    }
    if (occurs_at(t, s, len, w, icase)) return s;
  }
  return len;
}

std::vector<morvek_grep_simd_t> levels() {
  std::vector<morvek_grep_simd_t> v{MORVEK_GREP_SIMD_SCALAR, MORVEK_GREP_SIMD_SSE};
  if (morvek_grep_simd_best() == MORVEK_GREP_SIMD_AVX2) v.push_back(MORVEK_GREP_SIMD_AVX2);
  return v;
}

// Texts over a small alphabet (so words recur), with case pairs, bytes
// above 0x7f, newlines and NUL bytes.
std::string random_text(std::mt19937 &rng, size_t n) {
  static const char s_alpha[] = "abcAB\n\0\xc3\xa9_z";
  std::string t(n, ' ');
  for (char &c : t) c = s_alpha[rng() % (sizeof s_alpha - 1)];
  return t;
}

std::string random_word(std::mt19937 &rng, const std::string &text, size_t max_len) {
  size_t n = 1 + rng() % max_len;
  if (rng() % 2 && text.size() >= n) return text.substr(rng() % (text.size() - n + 1), n);
  return random_text(rng, n);
}

TEST(GrepScan, NeedleLevelsAgreeWithReference) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; round++) {
    const std::string t = random_text(rng, rng() % 300);
    const bool icase = rng() % 2;
    const std::string w = random_word(rng, t, 1 + rng() % 40);
    morvek_grep_needle_t n;
    morvek_grep_needle_init(&n, w, icase);
    const size_t len = t.empty() ? 0 : rng() % (t.size() + 1);
    const size_t from = rng() % (len + 2);
    const size_t want = from > len ? len : reference(t, from, len, {w}, icase);
    bool want_nul = false;
    const size_t want_z = reference_nul(t, from, len, w, icase, &want_nul);
    for (morvek_grep_simd_t lv : levels()) {
      ASSERT_EQ(morvek_grep_needle_find_at(&n, lv, t.data(), from, len), want)
          << "level " << lv << " word '" << w << "' icase " << icase << " from " << from << " len " << len;
      bool nul = !want_nul;
      ASSERT_EQ(morvek_grep_needle_find_nul_at(&n, lv, t.data(), from, len, &nul), want_z)
          << "level " << lv << " word '" << w << "' icase " << icase << " from " << from << " len " << len;
      ASSERT_EQ(nul, want_nul);
    }
  }
}

// A NUL byte and one occurrence placed around the 32- and 64-byte block
// edges: whichever starts first is found, and says what it is.
TEST(GrepScan, NeedleOrNulAtBlockEdges) {
  for (size_t L : {1u, 3u, 17u}) {
    const std::string w = std::string(L - 1, 'q') + "Z";
    morvek_grep_needle_t n;
    morvek_grep_needle_init(&n, w, false);
    for (size_t len : {L + 63, L + 64, size_t(130), size_t(200)}) {
      for (size_t at : {size_t(0), size_t(31), size_t(32), size_t(63), size_t(64), size_t(100), len}) {
        for (size_t z = 0; z <= len; z++) {
          std::string t(len, 'x');
          if (at + L <= len) t.replace(at, L, w);
          if (z < len) t[z] = '\0';
          bool want_nul = false;
          const size_t want = reference_nul(t, 0, len, w, false, &want_nul);
          for (morvek_grep_simd_t lv : levels()) {
            bool nul = false;
            ASSERT_EQ(morvek_grep_needle_find_nul_at(&n, lv, t.data(), 0, len, &nul), want)
                << L << " " << len << " " << at << " " << z;
            ASSERT_EQ(nul, want_nul) << L << " " << len << " " << at << " " << z;
          }
        }
      }
    }
  }
}

TEST(GrepScan, NeedleAtBlockEdges) {
  // One occurrence placed at every start near the 16-, 32- and 64-byte
  // block edges, in texts whose length also sits on those edges.
  for (size_t L : {1u, 2u, 3u, 7u, 16u, 17u, 31u, 33u}) {
    const std::string w = std::string(L - 1, 'q') + "Z";
    for (bool icase : {false, true}) {
      morvek_grep_needle_t n;
      morvek_grep_needle_init(&n, w, icase);
      for (size_t len : {L, L + 15, L + 16, L + 31, L + 32, L + 63, L + 64, L + 65, size_t(200)}) {
        for (size_t at = 0; at + L <= len; at++) {
          std::string t(len, 'x');
          t.replace(at, L, icase ? std::string(L - 1, 'Q') + "z" : w);
          for (morvek_grep_simd_t lv : levels()) {
            ASSERT_EQ(morvek_grep_needle_find_at(&n, lv, t.data(), 0, len), at) << L << " " << len << " " << at;
            // A text cut one byte short of the occurrence's end has none.
            ASSERT_EQ(morvek_grep_needle_find_at(&n, lv, t.data(), 0, at + L - 1), at + L - 1);
          }
        }
      }
    }
  }
}

TEST(GrepScan, SetLevelsAgreeWithReference) {
  std::mt19937 rng(5);
  for (int round = 0; round < 2000; round++) {
    const std::string t = random_text(rng, rng() % 300);
    const bool icase = rng() % 2;
    std::vector<std::string> ws;
    const size_t count = 1 + rng() % (round % 10 == 0 ? 40 : 9);
    for (size_t i = 0; i < count; i++) ws.push_back(random_word(rng, t, 1 + rng() % 8));
    morvek_grep_fprint_t f;
    ASSERT_TRUE(morvek_grep_fprint_init(&f, ws, icase));
    const size_t len = t.empty() ? 0 : rng() % (t.size() + 1);
    const size_t from = rng() % (len + 2);
    const size_t want = from > len ? len : reference(t, from, len, ws, icase);
    for (morvek_grep_simd_t lv : levels())
      ASSERT_EQ(morvek_grep_fprint_find_at(&f, lv, t.data(), from, len), want)
          << "level " << lv << " round " << round << " from " << from << " len " << len;
  }
  morvek_grep_fprint_t f;
  EXPECT_FALSE(morvek_grep_fprint_init(&f, {"a", ""}, false));
  EXPECT_FALSE(morvek_grep_fprint_init(&f, {}, false));
}

TEST(GrepScan, ScannersStopAtAnUnreadablePage) {
  // The text ends exactly where an inaccessible page begins: a scanner that
  // loads a byte past the end faults.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char *>(p) + page, page, PROT_NONE), 0);
  char *base = static_cast<char *>(p);
  for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(33), size_t(64), size_t(100), page}) {
    char *t = base + page - len;
    memset(t, 'a', len);
    if (len) t[len - 1] = 'Z';
    morvek_grep_needle_t n;
    morvek_grep_needle_init(&n, "aaZ", true);
    morvek_grep_fprint_t f;
    ASSERT_TRUE(morvek_grep_fprint_init(&f, {"aaz", "qq", "Zb"}, true));
    const size_t want = len >= 3 ? len - 3 : len;
    for (morvek_grep_simd_t lv : levels()) {
      EXPECT_EQ(morvek_grep_needle_find_at(&n, lv, t, 0, len), want) << len;
      EXPECT_EQ(morvek_grep_fprint_find_at(&f, lv, t, 0, len), want) << len;
      bool nul = true;
      EXPECT_EQ(morvek_grep_needle_find_nul_at(&n, lv, t, 0, len, &nul), want) << len;
      EXPECT_FALSE(nul);
    }
  }
  munmap(p, 2 * page);
}

}  // namespace

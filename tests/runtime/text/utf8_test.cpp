// UTF-8 utilities: decoding agrees with python3's strict decoder on every
// short sequence (overlong forms, surrogates, values above U+10FFFF, cut
// sequences), cutting never splits a character, and the width tables hold
// their fixed rows.
#include "runtime/text/utf8.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The decoding of a whole run as one word per character: "U<hex>" for a valid
// sequence, "B<hex>" for an invalid byte (the same form the python side prints).
std::string decode_listing(const std::string &s) {
  std::string out;
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    int n = morvek_utf8_decode(s.data() + i, s.size() - i, &cp);
    bool invalid = n == 1 && static_cast<unsigned char>(s[i]) >= 0x80;
    snprintf(buf, sizeof buf, "%s%X", invalid ? "B" : "U", cp);
    if (!out.empty()) out.push_back(',');
    out += buf;
    i += static_cast<size_t>(n);
  }
  return out;
}

TEST(Utf8, DecodeTable) {
  struct row {
    std::string in;
    size_t avail;
    int len;
    uint32_t cp;
  };
  const row rows[] = {
      {bytes({0x41}), 1, 1, 0x41},
      {bytes({0xC3, 0xA9}), 2, 2, 0xE9},
      {bytes({0xC0, 0x80}), 2, 1, 0xC0},              // overlong NUL
      {bytes({0xE0, 0x80, 0xAF}), 3, 1, 0xE0},        // overlong "/"
      {bytes({0xED, 0xA0, 0x80}), 3, 1, 0xED},        // surrogate
      {bytes({0xE2, 0x82, 0xAC}), 2, 1, 0xE2},        // cut by the length
      {bytes({0xE2, 0x82, 0xAC}), 3, 3, 0x20AC},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), 4, 4, 0x1F600},
      {bytes({0xF4, 0x8F, 0xBF, 0xBF}), 4, 4, 0x10FFFF},
      {bytes({0xF4, 0x90, 0x80, 0x80}), 4, 1, 0xF4},  // above U+10FFFF
      {bytes({0xF8, 0x88, 0x80, 0x80}), 4, 1, 0xF8},
      {bytes({0x80}), 1, 1, 0x80},                    // stray continuation
      {bytes({0xFF}), 1, 1, 0xFF},
  };
  for (const row &r : rows) {
    uint32_t cp = 12345;
    EXPECT_EQ(morvek_utf8_decode(r.in.data(), r.avail, &cp), r.len) << hex(r.in);
    EXPECT_EQ(cp, r.cp) << hex(r.in);
    EXPECT_EQ(morvek_utf8_decode(r.in.data(), r.avail, nullptr), r.len);
  }
  uint32_t cp = 7;
  EXPECT_EQ(morvek_utf8_decode(nullptr, 4, &cp), 0);
  EXPECT_EQ(cp, 0u);
  cp = 7;
  EXPECT_EQ(morvek_utf8_decode("a", 0, &cp), 0);
  EXPECT_EQ(cp, 0u);
}

TEST(Utf8, EncodeRoundTripsEveryScalarValue) {
  char buf[4];
  EXPECT_EQ(morvek_utf8_encode(0xD800, buf), 3);
  EXPECT_EQ(std::string(buf, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(morvek_utf8_encode(0x110000, buf), 3);
  EXPECT_EQ(std::string(buf, 3), "\xEF\xBF\xBD");
  EXPECT_EQ(morvek_utf8_encode(0x1F600, buf), 4);
  EXPECT_EQ(std::string(buf, 4), "\xF0\x9F\x98\x80");
  EXPECT_EQ(morvek_utf8_encode(0x41, nullptr), 0);
  for (uint32_t c = 0; c <= 0x10FFFF; c++) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    int n = morvek_utf8_encode(c, buf);
    uint32_t back = 0;
    ASSERT_EQ(morvek_utf8_decode(buf, static_cast<size_t>(n), &back), n) << c;
    ASSERT_EQ(back, c);
    ASSERT_EQ(n, c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4);
  }
}

// Every 1- and 2-byte run, every 3-byte run with a lead of 0xC0 and above
// against a set of telling later bytes, every 4-byte run with a lead of 0xF0
// and above likewise, plus mixed random runs: python3 decides validity and
// the per-character decoding (each invalid byte resumed one byte on).
TEST(Utf8, AgreesWithPythonStrictDecoder) {
  MORVEK_NEED_PEER("python3");
  // Past the second byte only "continuation or not" matters; the second byte
  // (where overlong, surrogate and too-large forms show) is taken in full.
  const int tail[] = {0x00, 0x41, 0x7F, 0x80, 0xBF, 0xC0};
  std::vector<std::string> cases;
  for (int a = 0; a < 256; a++) cases.push_back(bytes({a}));
  for (int a = 0; a < 256; a++)
    for (int b = 0; b < 256; b++) cases.push_back(bytes({a, b}));
  for (int a = 0xC0; a < 256; a++)
    for (int b = 0; b < 256; b++)
      for (int c : tail) cases.push_back(bytes({a, b, c}));
  for (int a = 0xF0; a < 256; a++)
    for (int b = 0; b < 256; b++)
      for (int c : tail)
        for (int d : tail) cases.push_back(bytes({a, b, c, d}));
  // Random runs built from pieces that are likely to meet at awkward places.
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82",
                                "\xF0\x9F\x98", "\x80", "\xBF", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80",
                                "\xFE", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"};
  std::string noise = testkit::pseudo_random_bytes(20000 * 3, 7);
  for (size_t k = 0; k < 20000; k++) {
    std::string s;
    size_t n = 1 + static_cast<unsigned char>(noise[k * 3]) % 8;
    for (size_t j = 0; j < n; j++) {
      unsigned char r = static_cast<unsigned char>(noise[(k * 3 + 1 + j) % noise.size()]);
      s += pieces[(r + j * 7) % std::size(pieces)];
    }
    cases.push_back(s);
  }

  testkit::TempDir dir;
  std::string input;
  for (const std::string &c : cases) input += hex(c) + "\n";
  testkit::write_file(dir.file("cases"), input);
  testkit::write_file(dir.file("peer.py"), R"PY(
import codecs, sys
codecs.register_error('one', lambda e: ('\udc00', e.start + 1))
out = []
for line in open(sys.argv[1]):
    b = bytes.fromhex(line.strip())
    try:
        b.decode('utf-8', 'strict'); ok = '1'
    except UnicodeDecodeError:
        ok = '0'
    words, i = [], 0
    text = b.decode('utf-8', 'one')
    # Walk the bytes beside the decoded text to name each invalid byte.
    for ch in text:
        if ch == '\udc00':
            words.append('B%X' % b[i]); i += 1
        else:
            words.append('U%X' % ord(ch)); i += len(ch.encode('utf-8'))
    fixed = text.replace('\udc00', '\ufffd').encode('utf-8')
    stripped = text.replace('\udc00', '').encode('utf-8')
    out.append('%s %s %s %s' % (ok, ','.join(words), fixed.hex(), stripped.hex()))
sys.stdout.write('\n'.join(out) + '\n')
)PY");
  auto r = run_shell("python3 " + shell_quote(dir.file("peer.py")) + " " + shell_quote(dir.file("cases")));
  ASSERT_EQ(r.status, 0) << r.err;

  size_t pos = 0, mismatches = 0;
  for (const std::string &c : cases) {
    size_t end = r.out.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    std::string line = r.out.substr(pos, end - pos);
    pos = end + 1;
    size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1), s3 = line.find(' ', s2 + 1);
    ASSERT_NE(s3, std::string::npos) << line;
    int want_valid = line[0] == '1';
    std::string want_words = line.substr(s1 + 1, s2 - s1 - 1);
    std::string want_fixed = line.substr(s2 + 1, s3 - s2 - 1);
    std::string want_stripped = line.substr(s3 + 1);

    bool same = morvek_utf8_valid(c.data(), c.size()) == want_valid && decode_listing(c) == want_words &&
                morvek_utf8_count(c.data(), c.size()) ==
                    static_cast<size_t>(std::count(want_words.begin(), want_words.end(), ',') + 1);
    if (c.find('\0') == std::string::npos) {
      // The NUL-terminated forms (length 0) and the two cleaning functions.
      same = same && morvek_utf8_valid(c.c_str(), 0) == want_valid;
      char *fixed = morvek_utf8_sanitize(c.c_str());
      same = same && fixed && hex(fixed) == want_fixed;
      free(fixed);
      std::string copy = c;
      size_t n = morvek_utf8_strip_invalid(copy.data());
      same = same && hex(std::string(copy.c_str(), n)) == want_stripped && strlen(copy.c_str()) == n;
    }
    if (!same && ++mismatches <= 10) ADD_FAILURE() << "differs from python3 on " << hex(c) << ": " << line;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(Utf8, ValidCountSanitizeStrip) {
  const std::string s = bytes({0x61, 0xFF, 0x62});
  EXPECT_EQ(morvek_utf8_count(s.data(), s.size()), 3u);
  EXPECT_EQ(morvek_utf8_valid(s.data(), s.size()), 0);
  char *fixed = morvek_utf8_sanitize(s.c_str());
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(std::string(fixed), "a\xEF\xBF\xBD" "b");
  free(fixed);
  std::string copy = s;
  EXPECT_EQ(morvek_utf8_strip_invalid(copy.data()), 2u);
  EXPECT_STREQ(copy.c_str(), "ab");

  EXPECT_EQ(morvek_utf8_valid(nullptr, 3), 1);
  EXPECT_EQ(morvek_utf8_valid("", 0), 1);
  EXPECT_EQ(morvek_utf8_valid("caf\xC3\xA9", 0), 1);
  EXPECT_EQ(morvek_utf8_count(nullptr, 3), 0u);
  EXPECT_EQ(morvek_utf8_count("", 0), 0u);
  EXPECT_EQ(morvek_utf8_count("caf\xC3\xA9", 0), 4u);
  EXPECT_EQ(morvek_utf8_sanitize(nullptr), nullptr);
  EXPECT_EQ(morvek_utf8_strip_invalid(nullptr), 0u);
}

TEST(Utf8, FloorTable) {
  struct row {
    std::string in;
    size_t limit;
    size_t cut;
  };
  const row rows[] = {
      {bytes({0x61, 0xC3, 0xA9}), 2, 1},
      {bytes({0x61, 0xC3, 0xA9}), 3, 3},
      {bytes({0x61, 0xC3, 0xA9}), 99, 3},
      {bytes({0x61, 0xC3, 0xA9}), 1, 1},
      {bytes({0x61, 0xC3, 0xA9}), 0, 0},
      {bytes({0xE2, 0x82, 0xAC, 0x62}), 2, 0},
      {bytes({0xE2, 0x82, 0xAC, 0x62}), 3, 3},
      {bytes({0xF0, 0x9F, 0x98, 0x80}), 3, 0},
      {bytes({0x61, 0x80, 0x80}), 3, 1},        // stray continuation bytes after ASCII are cut off
      {bytes({0x80, 0x80}), 2, 0},              // nothing but continuation bytes
      {bytes({0x61, 0xFE, 0x80}), 3, 1},        // 0xF8-0xFF starts no sequence
      {bytes({0x61, 0xC3, 0xA9, 0xA9}), 4, 4},  // too many continuation bytes: not a split
  };
  for (const row &r : rows)
    EXPECT_EQ(morvek_utf8_floor(r.in.data(), r.in.size(), r.limit), r.cut) << hex(r.in) << " " << r.limit;
  EXPECT_EQ(morvek_utf8_floor(nullptr, 5, 5), 0u);
  EXPECT_EQ(morvek_utf8_floor_str(nullptr, 5), 0u);
  EXPECT_EQ(morvek_utf8_floor_str("a\xC3\xA9", 2), 1u);
  EXPECT_EQ(morvek_utf8_truncate(nullptr, 5), 0u);
}

// Over random runs of valid and invalid pieces and every limit: the cut is
// never inside a valid sequence, never beyond the limit, a valid text stays
// valid after truncation, and for valid text the cut is the last boundary.
TEST(Utf8, CuttingNeverSplitsACharacter) {
  const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82", "\x80",
                                "\xFF", "\xED\xA0\x80"};
  std::string noise = testkit::pseudo_random_bytes(40000, 3);
  for (size_t k = 0; k + 12 < noise.size(); k += 13) {
    std::string s;
    bool valid_only = k % 2 == 0;
    for (size_t j = 0; j < 12; j++) {
      size_t pick = static_cast<unsigned char>(noise[k + j]) % (valid_only ? 4 : std::size(pieces));
      s += pieces[pick];
    }
    // Boundaries of the decoding, and positions strictly inside a valid sequence.
    std::set<size_t> inside;
    std::set<size_t> boundary = {0};
    for (size_t i = 0; i < s.size();) {
      int n = morvek_utf8_decode(s.data() + i, s.size() - i, nullptr);
      for (int j = 1; j < n; j++) inside.insert(i + static_cast<size_t>(j));
      i += static_cast<size_t>(n);
      boundary.insert(i);
    }
    for (size_t limit = 0; limit <= s.size() + 1; limit++) {
      size_t cut = morvek_utf8_floor(s.data(), s.size(), limit);
      ASSERT_LE(cut, std::min(limit, s.size()));
      ASSERT_EQ(inside.count(cut), 0u) << hex(s) << " limit " << limit << " cut " << cut;
      std::string t = s;
      size_t n = morvek_utf8_truncate(t.data(), limit);
      ASSERT_EQ(n, cut);
      ASSERT_EQ(strlen(t.c_str()), n);
      if (valid_only) {
        ASSERT_EQ(morvek_utf8_valid(t.c_str(), n), 1) << hex(s) << " limit " << limit;
        ASSERT_EQ(cut, *std::prev(boundary.upper_bound(std::min(limit, s.size()))));
      }
    }
  }
}

TEST(Utf8, WidthTable) {
  struct row {
    uint32_t cp;
    int width;
  };
  const row rows[] = {
      {0x0301, 0}, {0x4E2D, 2},  {0x0041, 1},   {0x1100, 0},   {0x1159, 0},  {0x115A, 2},  {0x115F, 2},
      {0x0007, 1}, {0x007F, 1},  {0x0085, 1},   {0x00AD, 1},   {0x200B, 1},  {0xFEFF, 1},  {0x0483, 0},
      {0x0489, 0}, {0x1DC0, 0},  {0x1DFF, 0},   {0x20D0, 0},   {0x20F0, 0},  {0x20F1, 1},  {0xFE00, 0},
      {0xFE0F, 0}, {0xFE10, 2},  {0xE0100, 0},  {0xE01EF, 0},  {0xE01F0, 1}, {0x302A, 0},  {0x3099, 0},
      {0x3000, 2}, {0xFF01, 2},  {0xFF61, 1},   {0x1F200, 2},  {0x20000, 2}, {0x2FFFE, 1}, {0x3FFFD, 2},
      {0xAC00, 2}, {0xD7A3, 2},  {0xD7A4, 1},   {0x02FF, 1},   {0x0370, 1},
  };
  for (const row &r : rows) EXPECT_EQ(morvek_unicode_width(r.cp), r.width) << std::hex << r.cp;

  // The zero-width list read back as ranges: 131 rows with the fixed bounds.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  for (uint32_t c = 0; c <= 0x10FFFF; c++) {
    if (!morvek_unicode_is_zero_width(c)) continue;
    if (!ranges.empty() && ranges.back().second == c - 1)
      ranges.back().second = c;
    else
      ranges.push_back({c, c});
  }
  ASSERT_EQ(ranges.size(), 131u);
  EXPECT_EQ(ranges[0], std::make_pair(0x0300u, 0x036Fu));
  EXPECT_EQ(ranges[1], std::make_pair(0x0483u, 0x0489u));
  EXPECT_EQ(ranges.back(), std::make_pair(0xE0100u, 0xE01EFu));
  for (auto want : {std::make_pair(0x1100u, 0x1159u), std::make_pair(0x1DC0u, 0x1DFFu),
                    std::make_pair(0x20D0u, 0x20F0u), std::make_pair(0xFE00u, 0xFE0Fu),
                    std::make_pair(0x1D1AAu, 0x1D1ADu)}) {
    EXPECT_NE(std::find(ranges.begin(), ranges.end(), want), ranges.end()) << std::hex << want.first;
  }
}

// The zero-width list against python3's character data: every nonspacing or
// enclosing mark of Unicode 3.2 is in it, and every listed point is such a mark
// in today's data, was assigned only after Unicode 5.0 inside a run the list
// spans, or is one of the few points that changed category or are kept on purpose.
TEST(Utf8, ZeroWidthListMatchesCharacterData) {
  MORVEK_NEED_PEER("python3");
  testkit::TempDir dir;
  std::string listed;
  for (uint32_t c = 0; c <= 0x10FFFF; c++)
    if (morvek_unicode_is_zero_width(c)) listed += std::to_string(c) + "\n";
  testkit::write_file(dir.file("listed"), listed);
  testkit::write_file(dir.file("check.py"), R"PY(
import sys, unicodedata as u
listed = set(int(l) for l in open(sys.argv[1]))
old = u.ucd_3_2_0
for c in range(0x110000):
    if old.category(chr(c)) in ('Mn', 'Me') and c not in listed:
        print('missing U+%04X' % c)
# Points assigned after 5.0 inside runs kept whole, the Hangul leading
# consonants, and marks whose category changed after 5.0.
spans = [(0x0487, 0x0487), (0x1DCB, 0x1DFD), (0x20F0, 0x20F0), (0x1100, 0x1159)]
changed = {0x06DE, 0x1734, 0x302E, 0x302F}
for c in sorted(listed):
    if u.category(chr(c)) in ('Mn', 'Me') or c in changed: continue
    if any(a <= c <= b for a, b in spans): continue
    print('unexpected U+%04X %s' % (c, u.category(chr(c))))
)PY");
  auto r = run_shell("python3 " + shell_quote(dir.file("check.py")) + " " + shell_quote(dir.file("listed")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Utf8, DisplayWidth) {
  struct row {
    std::string text;
    size_t limit;
    size_t chars;
    size_t cols;
  };
  const row rows[] = {
      {"\xE4\xB8\xAD" "a", 99, 2, 3},
      {"\xE4\xB8\xAD" "a", 4, 2, 3},
      {"\xE4\xB8\xAD" "a", 2, 2, 2},        // the cut sequence is two invalid bytes
      {"e\xCC\x81", 99, 2, 1},              // e + combining acute
      {"a\xFF" "b", 99, 3, 3},              // an invalid byte measures 1
      {"\t\x1B", 99, 2, 2},                 // control characters measure 1
      {"", 99, 0, 0},
      {"abc", 0, 0, 0},
  };
  for (const row &r : rows) {
    size_t chars = 99, cols = 99;
    morvek_utf8_display_width(r.text.c_str(), r.limit, &chars, &cols);
    EXPECT_EQ(chars, r.chars) << hex(r.text) << " " << r.limit;
    EXPECT_EQ(cols, r.cols) << hex(r.text) << " " << r.limit;
  }
  size_t chars = 5, cols = 5;
  morvek_utf8_display_width(nullptr, 10, &chars, &cols);
  EXPECT_EQ(chars, 0u);
  EXPECT_EQ(cols, 0u);
  morvek_utf8_display_width("ab", 10, nullptr, nullptr);
}

}  // namespace

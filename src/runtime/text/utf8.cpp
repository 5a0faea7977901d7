// UTF-8 decoding, validation, cutting and width lookup for every place that
// cuts, cleans or measures text. It must never read past the given length,
// never split a valid sequence when cutting, and never allocate but in sanitize.
#include "runtime/text/utf8.h"

#include <stdlib.h>
#include <string.h>

#include <iterator>

namespace {

// Both ends belong to the range. A table of these must be sorted and free of overlaps, because
// in_ranges searches it by halves.
struct range_t {
  uint32_t lo;
  uint32_t hi;
};

// Continuation bytes start with the bits 10, so the mask leaves 0x80 for 0x80-0xBF and for nothing
// else.
inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Sequence length announced by a lead byte 0xC0-0xF7; 0 for anything else.
inline size_t lead_length(unsigned char b) {
  if (b >= 0xC0 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF7) return 4;
  return 0;
}

// Decodes one sequence; never reads beyond len. Invalid gives 1 and the byte.
inline int decode_one(const unsigned char *s, size_t len, uint32_t *out) {
  unsigned char b0 = s[0];
  *out = b0;
  if (b0 < 0x80) return 1;
  size_t n = lead_length(b0);
  // The length is tested before any further byte is read, so a sequence cut off by len counts as
  // an invalid lead byte and the read stays within bounds.
  if (n == 0 || len < n) return 1;
  // The shift clears the length bits of the lead byte: 0x7F >> 3 is 0x0F. For E2 82 AC the lead
  // gives 2, the second byte makes it 0x82 and the third 0x20AC.
  uint32_t v = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; i++) {
    // *out still holds the lead byte here, because the partial value stays in v until all checks
    // have passed. The caller then moves on by one byte and judges the next one afresh.
    if (!is_cont(s[i])) return 1;
    v = (v << 6) | (s[i] & 0x3F);
  }
  // The smallest value each length may carry; below it the form is overlong.
  static const uint32_t s_min_value[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < s_min_value[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 1;
  *out = v;
  return static_cast<int>(n);
}

// A len of 0 means "measure up to the NUL", so a caller holding an empty slice of a longer text
// has to handle that case itself.
inline size_t text_length(const char *bytes, size_t len) { return len ? len : strlen(bytes); }

// Binary search over the half-open index span [lo, hi). The count test must come first, since the
// next two read table[0] and the last row. Code points outside the whole table, such as ASCII in
// both tables here, are settled without a search.
bool in_ranges(const range_t *table, size_t count, uint32_t cp) {
  if (count == 0 || cp < table[0].lo || cp > table[count - 1].hi) return false;
  size_t lo = 0, hi = count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (cp < table[mid].lo) {
      hi = mid;
    } else if (cp > table[mid].hi) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

// Must stay sorted for in_ranges. Some rows overlap s_zero_width, for example at U+1100-U+1159 and
// U+302A-U+302F; morvek_unicode_width settles those by the order of its tests.
const range_t s_wide[] = {
    {0x1100, 0x115F},   {0x2329, 0x232A},   {0x2E80, 0x303E},   {0x3041, 0x33BF},
    {0x3400, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA960, 0xA97C},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF01, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1B000, 0x1B0FF}, {0x1F200, 0x1F2FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

// Nonspacing (Mn) and enclosing (Me) marks of Unicode 5.0, 131 rows, sorted.
// U+0483-U+0489, U+1DC0-U+1DFF and U+20D0-U+20F0 span their whole runs
// (including the few points assigned after 5.0), and U+1100-U+1159, the Hangul
// leading consonants, is listed so they measure 0 while U+115A-U+115F stay 2.
// Format characters (soft hyphen, zero-width space, bidi controls) are left
// out: they measure 1 like control characters.
const range_t s_zero_width[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF},
    {0x05C1, 0x05C2}, {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x0615},
    {0x064B, 0x065E}, {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DE, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0711, 0x0711}, {0x0730, 0x074A},
    {0x07A6, 0x07B0}, {0x07EB, 0x07F3}, {0x0901, 0x0902}, {0x093C, 0x093C},
    {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0954}, {0x0962, 0x0963},
    {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD},
    {0x09E2, 0x09E3}, {0x0A01, 0x0A02}, {0x0A3C, 0x0A3C}, {0x0A41, 0x0A42},
    {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D}, {0x0A70, 0x0A71}, {0x0A81, 0x0A82},
    {0x0ABC, 0x0ABC}, {0x0AC1, 0x0AC5}, {0x0AC7, 0x0AC8}, {0x0ACD, 0x0ACD},
    {0x0AE2, 0x0AE3}, {0x0B01, 0x0B01}, {0x0B3C, 0x0B3C}, {0x0B3F, 0x0B3F},
    {0x0B41, 0x0B43}, {0x0B4D, 0x0B4D}, {0x0B56, 0x0B56}, {0x0B82, 0x0B82},
    {0x0BC0, 0x0BC0}, {0x0BCD, 0x0BCD}, {0x0C3E, 0x0C40}, {0x0C46, 0x0C48},
    {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56}, {0x0CBC, 0x0CBC}, {0x0CBF, 0x0CBF},
    {0x0CC6, 0x0CC6}, {0x0CCC, 0x0CCD}, {0x0CE2, 0x0CE3}, {0x0D41, 0x0D43},
    {0x0D4D, 0x0D4D}, {0x0DCA, 0x0DCA}, {0x0DD2, 0x0DD4}, {0x0DD6, 0x0DD6},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x0EB1, 0x0EB1},
    {0x0EB4, 0x0EB9}, {0x0EBB, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19},
    {0x0F35, 0x0F35}, {0x0F37, 0x0F37}, {0x0F39, 0x0F39}, {0x0F71, 0x0F7E},
    {0x0F80, 0x0F84}, {0x0F86, 0x0F87}, {0x0F90, 0x0F97}, {0x0F99, 0x0FBC},
    {0x0FC6, 0x0FC6}, {0x102D, 0x1030}, {0x1032, 0x1032}, {0x1036, 0x1037},
    {0x1039, 0x1039}, {0x1058, 0x1059}, {0x1100, 0x1159}, {0x135F, 0x135F},
    {0x1712, 0x1714}, {0x1732, 0x1734}, {0x1752, 0x1753}, {0x1772, 0x1773},
    {0x17B7, 0x17BD}, {0x17C6, 0x17C6}, {0x17C9, 0x17D3}, {0x17DD, 0x17DD},
    {0x180B, 0x180D}, {0x18A9, 0x18A9}, {0x1920, 0x1922}, {0x1927, 0x1928},
    {0x1932, 0x1932}, {0x1939, 0x193B}, {0x1A17, 0x1A18}, {0x1B00, 0x1B03},
    {0x1B34, 0x1B34}, {0x1B36, 0x1B3A}, {0x1B3C, 0x1B3C}, {0x1B42, 0x1B42},
    {0x1B6B, 0x1B73}, {0x1DC0, 0x1DFF}, {0x20D0, 0x20F0}, {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B},
    {0xA825, 0xA826}, {0xFB1E, 0xFB1E}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE23},
    {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A},
    {0x10A3F, 0x10A3F}, {0x1D167, 0x1D169}, {0x1D17B, 0x1D182}, {0x1D185, 0x1D18B},
    {0x1D1AA, 0x1D1AD}, {0x1D242, 0x1D244}, {0xE0100, 0xE01EF},
};

}  // namespace

// v and n start at 0 so that NULL bytes or len 0 still store a defined value in *cp. Here len 0
// means nothing to read, unlike in the validating and counting calls, where it means a
// NUL-terminated text.
int morvek_utf8_decode(const char *bytes, size_t len, uint32_t *cp) {
  uint32_t v = 0;
  int n = 0;
  if (bytes && len > 0) n = decode_one(reinterpret_cast<const unsigned char *>(bytes), len, &v);
  if (cp) *cp = v;
  return n;
}

int morvek_utf8_encode(uint32_t cp, char *out) {
  if (!out) return 0;
  unsigned char *o = reinterpret_cast<unsigned char *>(out);
  // The replacement comes before the size tests, so a surrogate such as U+D800 takes the
  // three-byte path and leaves as EF BF BD.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // U+20AC splits into 0x2, 0x02 and 0x2C, which gives E2 82 AC.
  if (cp < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
}

int morvek_utf8_valid(const char *bytes, size_t len) {
  if (!bytes) return 1;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
  size_t n = text_length(bytes, len);
  for (size_t i = 0; i < n;) {
    if (s[i] < 0x80) {
      i++;
      continue;
    }
    uint32_t v;
    int k = decode_one(s + i, n - i, &v);
    // ASCII was handled above, so a length of 1 can only mean an invalid byte: a valid sequence
    // starting at 0x80 or above takes at least two.
    if (k == 1) return 0;
    i += static_cast<size_t>(k);
  }
  return 1;
}

size_t morvek_utf8_count(const char *bytes, size_t len) {
  if (!bytes) return 0;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
  size_t n = text_length(bytes, len);
  size_t count = 0;
  for (size_t i = 0; i < n; count++) {
    uint32_t v;
    // decode_one returns at least 1, even for an invalid byte, so the walk moves forward on every
    // turn and ends.
    i += static_cast<size_t>(decode_one(s + i, n - i, &v));
  }
  return count;
}

char *morvek_utf8_sanitize(const char *text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  // In the worst case every byte is invalid and grows to the three bytes of U+FFFD. This test
  // keeps n * 3 + 1 from wrapping around.
  if (n > (SIZE_MAX - 1) / 3) return nullptr;
  char *out = static_cast<char *>(malloc(n * 3 + 1));
  if (!out) return nullptr;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    uint32_t v;
    int k = decode_one(s + i, n - i, &v);
    // ASCII also has length 1, so the byte's value is needed to tell an invalid byte from a plain
    // one.
    if (k == 1 && s[i] >= 0x80) {
      memcpy(out + o, "\xEF\xBF\xBD", 3);
      o += 3;
    } else {
      memcpy(out + o, s + i, static_cast<size_t>(k));
      o += static_cast<size_t>(k);
    }
    i += static_cast<size_t>(k);
  }
  out[o] = '\0';
  return out;
}

// Steps back from the cut over continuation bytes to the byte that could have started them, then
// checks whether the sequence it announces ends by the cut. For E2 82 AC with limit 2, p stops at
// 1, i is 0 and 0 + 3 > 2, so the result is 0; with limit 3 the cut stays at 3.
size_t morvek_utf8_floor(const char *bytes, size_t len, size_t limit) {
  if (!bytes || limit == 0) return 0;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(bytes);
  size_t a = len < limit ? len : limit;
  size_t p = a;
  while (p > 0 && is_cont(s[p - 1])) p--;
  if (p == 0) return 0;
  unsigned char b = s[p - 1];
  if (b < 0x80) return p;
  size_t i = p - 1;
  size_t n = lead_length(b);
  if (n == 0) return i;  // 0xF8-0xFF can start no sequence
  return i + n > a ? i : a;
}

size_t morvek_utf8_floor_str(const char *text, size_t limit) {
  if (!text) return 0;
  return morvek_utf8_floor(text, strlen(text), limit);
}

size_t morvek_utf8_truncate(char *text, size_t limit) {
  if (!text) return 0;
  size_t n = morvek_utf8_floor_str(text, limit);
  // n is at most the text's length, so the NUL lands inside the string or on its old NUL.
  text[n] = '\0';
  return n;
}

size_t morvek_utf8_strip_invalid(char *text) {
  if (!text) return 0;
  unsigned char *s = reinterpret_cast<unsigned char *>(text);
  size_t n = strlen(text);
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    uint32_t v;
    size_t k = static_cast<size_t>(decode_one(s + i, n - i, &v));
    if (!(k == 1 && s[i] >= 0x80)) {
      // The write position o never passes the read position i, but the two areas can overlap,
      // which memmove allows and memcpy does not.
      memmove(s + o, s + i, k);
      o += k;
    }
    i += k;
  }
  s[o] = '\0';
  return o;
}

bool morvek_unicode_is_wide(uint32_t cp) { return in_ranges(s_wide, std::size(s_wide), cp); }

bool morvek_unicode_is_zero_width(uint32_t cp) {
  return in_ranges(s_zero_width, std::size(s_zero_width), cp);
}

int morvek_unicode_width(uint32_t cp) {
  // Zero width is asked first because the tables overlap: U+1100 is in both and measures 0, while
  // U+115A is only in the wide one and measures 2.
  if (morvek_unicode_is_zero_width(cp)) return 0;
  return morvek_unicode_is_wide(cp) ? 2 : 1;
}

void morvek_utf8_display_width(const char *text, size_t limit, size_t *chars, size_t *columns) {
  size_t nchars = 0, ncols = 0;
  if (text) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    // strnlen stops at limit, so the text needs no NUL within that distance. A sequence that the
    // limit cuts apart is counted byte by byte, each byte as one character of width 1.
    size_t n = strnlen(text, limit);
    for (size_t i = 0; i < n; nchars++) {
      uint32_t v;
      int k = decode_one(s + i, n - i, &v);
      // An invalid byte's value (0x80-0xFF) lies outside both tables: width 1.
      ncols += static_cast<size_t>(morvek_unicode_width(v));
      i += static_cast<size_t>(k);
    }
  }
  if (chars) *chars = nchars;
  if (columns) *columns = ncols;
}

// Edit text matcher: finds the text an edit replaces (exact, fuzzy, regex or
// line-anchored, with normalisations and a location window) and builds the new
// content. One scan decides the spans; the replacer changes exactly those, and
// text outside them is copied from the original bytes (CR LF kept).
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/text/regex.h"
#include "tools/files/edit.h"

// ---- Output buffer -------------------------------------------------------------------

static int buf_add(morvek_edit_buf_t *b, const char *p, size_t n) {
  // One byte beyond the content is always reserved for the closing NUL, so even adding zero bytes
  // to an empty buffer allocates and leaves a valid empty string.
  if (b->length + n + 1 > b->capacity) {
    size_t cap = b->capacity ? b->capacity : 4096;
    while (cap < b->length + n + 1) cap *= 2;
    char *d = static_cast<char *>(realloc(b->data, cap));
    if (!d) return -12;
    b->data = d;
    b->capacity = cap;
  }
  if (n) memcpy(b->data + b->length, p, n);
  b->length += n;
  b->data[b->length] = 0;
  return 0;
}

// Zeroes the struct after the free, so the buffer can be filled again and a second call frees
// nothing.
void morvek_edit_buf_free(morvek_edit_buf_t *b) {
  if (!b) return;
  free(b->data);
  *b = {};
}

// ---- Argument parsing ------------------------------------------------------------------

int morvek_edit_parse_mode(const char *name) {
  // The index is the returned mode, so the order must match the MORVEK_EDIT_ constants.
  static const char *const s_modes[] = {"exact", "fuzzy", "regex", "line_anchor"};
  if (!name) return MORVEK_EDIT_EXACT;
  for (int i = 0; i < 4; i++)
    if (strcmp(name, s_modes[i]) == 0) return i;
  return -1;
}

// A value of another type, such as the string "true", counts as absent and gives the default.
static bool opt_bool(const morvek_json_value_t *o, const char *k, bool def) {
  const morvek_json_value_t *v = morvek_json_object_get(o, k);
  return v && v->type == MORVEK_JSON_BOOL ? v->boolean != 0 : def;
}

// Fills o with defaults first, so a missing or malformed match_options object still leaves usable
// options. Null args returns null with o untouched.
morvek_edit_match_options_t *morvek_edit_parse_options(const morvek_json_value_t *args,
                                                       morvek_edit_match_options_t *o) {
  if (!args || !o) return nullptr;
  *o = {true, false, false, false, true, false, MORVEK_EDIT_FUZZY_THRESHOLD, ""};
  const morvek_json_value_t *m = morvek_json_object_get(args, "match_options");
  if (!m || m->type != MORVEK_JSON_OBJECT) return o;
  o->case_sensitive = opt_bool(m, "case_sensitive", true);
  o->ignore_whitespace = opt_bool(m, "ignore_whitespace", false);
  o->ignore_indent = opt_bool(m, "ignore_indent", false);
  o->normalize_unicode = opt_bool(m, "normalize_unicode", false);
  o->normalize_crlf = opt_bool(m, "normalize_crlf", true);
  o->normalize_escape = opt_bool(m, "normalize_escape", false);
  const morvek_json_value_t *t = morvek_json_object_get(m, "fuzzy_threshold");
  if (t && t->type == MORVEK_JSON_INT)
    o->fuzzy_threshold = static_cast<int>(std::clamp<int64_t>(t->integer, INT32_MIN, INT32_MAX));
  o->regex_flags = morvek_json_as_string(morvek_json_object_get(m, "regex_flags"), "");
  return o;
}

// Zero stands for an unset number and null for an unset marker. Numbers of the wrong type become
// unset too, and range checks are left to check_location.
morvek_edit_location_t *morvek_edit_parse_location(const morvek_json_value_t *args, morvek_edit_location_t *loc) {
  if (!loc) return nullptr;
  *loc = {};
  const morvek_json_value_t *l = morvek_json_object_get(args, "location");
  if (!l || l->type != MORVEK_JSON_OBJECT) return loc;
  // Clamping keeps huge values from wrapping in the cast: 5000000000 becomes 2147483647, not
  // 705032704.
  auto num = [&](const char *k) {
    const morvek_json_value_t *v = morvek_json_object_get(l, k);
    return v && v->type == MORVEK_JSON_INT ? static_cast<int>(std::clamp<int64_t>(v->integer, INT32_MIN, INT32_MAX))
                                               : 0;
  };
  loc->line_start = num("line_start");
  loc->line_end = num("line_end");
  loc->nth_occurrence = num("nth_occurrence");
  loc->after_marker = morvek_json_as_string(morvek_json_object_get(l, "after_marker"), nullptr);
  loc->before_marker = morvek_json_as_string(morvek_json_object_get(l, "before_marker"), nullptr);
  return loc;
}

// ---- Location window -------------------------------------------------------------------

static const char *find_in(const char *text, size_t len, size_t from, const char *needle) {
  size_t n = strlen(needle);
  if (from > len) return nullptr;
  return static_cast<const char *>(memmem(text + from, len - from, needle, n));
}

// Reports the first problem found: -22 for bad numbers, -2 for a marker that is absent. Markers
// are looked up in the whole text, so one that exists only outside the line range passes here.
static int check_location(const morvek_edit_location_t *loc, const char *text, size_t len, morvek_arena_t *arena,
                          const char **msg) {
  auto say = [&](int code, const char *t) {
    if (msg) *msg = t ? t : "invalid location";
    return code;
  };
  if (msg) *msg = nullptr;
  if (!loc) return 0;
  if (loc->line_start < 0 || loc->line_end < 0)
    return say(-22, morvek_arena_printf(arena, "line_start/line_end must be >= 0 (got %d/%d)", loc->line_start,
                                        loc->line_end));
  if (loc->line_start && loc->line_end && loc->line_end < loc->line_start)
    return say(-22, morvek_arena_printf(arena, "line_start (%d) must be <= line_end (%d)", loc->line_start,
                                        loc->line_end));
  if (loc->nth_occurrence < 0)
    return say(-22, morvek_arena_printf(arena, "nth_occurrence must be >= 0 (got %d)", loc->nth_occurrence));
  if (loc->after_marker && !find_in(text, len, 0, loc->after_marker))
    return say(-2, morvek_arena_printf(arena, "after_marker '%.40s' not found in file", loc->after_marker));
  if (loc->before_marker && !find_in(text, len, 0, loc->before_marker))
    return say(-2, morvek_arena_printf(arena, "before_marker '%.40s' not found in file", loc->before_marker));
  return 0;
}

int morvek_edit_check_location(const morvek_edit_location_t *loc, const char *text, morvek_arena_t *arena,
                               const char **msg) {
  return check_location(loc, text ? text : "", text ? strlen(text) : 0, arena, msg);
}

// Narrows the text step by step: first to whole lines, then to what follows after_marker, then to
// what precedes before_marker. Each marker search starts at the current s, so before_marker is
// found only behind after_marker. A marker that is not found leaves its edge where it was.
void morvek_edit_location_window(const morvek_edit_location_t *loc, const char *text, size_t len, size_t *offset,
                                 size_t *length) {
  size_t s = 0, e = len;
  if (loc && text) {
    // Steps over line_start - 1 newlines: for "a\nb\nc\n" and line_start 3, s becomes 2 and then
    // 4.
    if (loc->line_start > 1) {
      int line = 1;
      while (s < len && line < loc->line_start) {
        const char *nl = static_cast<const char *>(memchr(text + s, '\n', len - s));
        if (!nl) {
          s = len;
          break;
        }
        s = static_cast<size_t>(nl - text) + 1;
        line++;
      }
    }
    // line_end is inclusive: e lands just past that line's newline, so line_end 2 in "a\nb\nc\n"
    // gives 4. With fewer lines e stays at len.
    if (loc->line_end >= 1) {
      size_t p = 0;
      int line = 1;
      e = len;
      while (p < len) {
        const char *nl = static_cast<const char *>(memchr(text + p, '\n', len - p));
        if (!nl) break;
        p = static_cast<size_t>(nl - text) + 1;
        if (line == loc->line_end) {
          e = p;
          break;
        }
        line++;
      }
    }
    if (loc->after_marker && loc->after_marker[0]) {
      const char *m = find_in(text, len, s, loc->after_marker);
      if (m && static_cast<size_t>(m - text) < e) s = static_cast<size_t>(m - text) + strlen(loc->after_marker);
    }
    if (loc->before_marker && loc->before_marker[0]) {
      const char *m = find_in(text, len, std::min(s, len), loc->before_marker);
      if (m) e = std::min(e, static_cast<size_t>(m - text));
    }
  }
  if (e > len) e = len;
  // s can pass e when after_marker straddles the end of the range or line_start lies beyond
  // line_end; the window is then empty and e - s cannot wrap.
  if (s > e) s = e;
  if (offset) *offset = s;
  if (length) *length = e - s;
}

// ---- Comparators -------------------------------------------------------------------

static bool blank(char c) { return c == ' ' || c == '\t'; }
static bool all_blank(const char *p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (!blank(p[i])) return false;
  return true;
}

size_t morvek_edit_cmp_escape(const char *t, size_t len, size_t pos, const char *nd, size_t nlen) {
  size_t i = pos, j = 0;
  while (j < nlen) {
    char want = nd[j];
    size_t step = 1;
    if (nd[j] == '\\') {
      if (j + 1 < nlen) {
        switch (nd[j + 1]) {
          case 'n': want = '\n', step = 2; break;
          case 'r': want = '\r', step = 2; break;
          case 't': want = '\t', step = 2; break;
          case '\\': want = '\\', step = 2; break;
          default: break;  // a lone backslash stands for itself
        }
      }
    }
    if (i >= len || t[i] != want) return 0;
    i++;
    j += step;
  }
  return i - pos;
}

// Compares line by line with leading blanks skipped on both sides. The result counts text bytes
// including the skipped indentation, so a replacement overwrites it: "if x\n  y" against "if
// x\n\ty" gives 7.
size_t morvek_edit_cmp_indent(const char *t, size_t len, size_t pos, const char *nd, size_t nlen) {
  size_t i = pos, j = 0;
  bool bol = true;
  while (true) {
    if (bol) {
      while (i < len && blank(t[i])) i++;
      while (j < nlen && blank(nd[j])) j++;
      bol = false;
    }
    if (j >= nlen) break;
    if (all_blank(nd + j, nlen - j)) break;
    if (i >= len || t[i] != nd[j]) return 0;
    // Indentation of the next line is skipped only after both sides consumed this newline.
    if (nd[j] == '\n') bol = true;
    i++, j++;
  }
  return i - pos;
}

// A run of spaces and tabs equals any other such run, but inside the text it must be present on
// both sides: "a  b" matches "a\tb" with 3 bytes and does not match "ab". Newlines are not blanks
// and must agree exactly.
size_t morvek_edit_cmp_whitespace(const char *t, size_t len, size_t pos, const char *nd, size_t nlen) {
  size_t i = pos, j = 0;
  while (j < nlen) {
    if (i >= len) {
      if (all_blank(nd + j, nlen - j)) break;
      return 0;
    }
    bool bn = blank(nd[j]), bt = blank(t[i]);
    if (bn && bt) {
      while (i < len && blank(t[i])) i++;
      while (j < nlen && blank(nd[j])) j++;
      continue;
    }
    if (bn != bt || t[i] != nd[j]) return 0;
    i++, j++;
  }
  return i - pos;
}

// A lead byte with the right number of continuation bytes inside the buffer
// gives its code point; anything else is one byte standing for itself.
static uint32_t decode_lenient(const unsigned char *s, size_t avail, size_t *used) {
  unsigned c = s[0];
  // Continuation bytes announced by the lead byte. E2 80 94 announces 2 and builds up to U+2014.
  size_t need = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xC0 && c < 0xE0 ? 1 : 0;
  *used = 1;
  if (!need || avail <= need) return c;
  uint32_t cp = need == 1 ? (c & 0x1F) : need == 2 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k <= need; k++) {
    if ((s[k] & 0xC0) != 0x80) return c;
    cp = (cp << 6) | (s[k] & 0x3F);
  }
  *used = need + 1;
  return cp;
}

// Maps typographic spaces, dashes and quotes to their ASCII forms; every other code point stays
// itself, so the comparison is otherwise exact.
static uint32_t fold(uint32_t cp) {
  if (cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F || cp == 0x205F || cp == 0x3000) return ' ';
  if ((cp >= 0x2010 && cp <= 0x2015) || cp == 0x2212) return '-';
  if (cp >= 0x2018 && cp <= 0x201B) return '\'';
  if (cp >= 0x201C && cp <= 0x201F) return '"';
  return cp;
}

// Advances both sides by their own widths: an ASCII hyphen in the needle (1 byte) matches a U+2014
// dash in the text (3 bytes), and the result is 3. The match length can thus differ from nlen.
size_t morvek_edit_cmp_unicode(const char *t, size_t len, size_t pos, const char *nd, size_t nlen) {
  size_t i = pos, j = 0;
  while (j < nlen) {
    if (i >= len) return 0;
    size_t ui, uj;
    uint32_t a = decode_lenient(reinterpret_cast<const unsigned char *>(t + i), len - i, &ui);
    uint32_t b = decode_lenient(reinterpret_cast<const unsigned char *>(nd + j), nlen - j, &uj);
    if (fold(a) != fold(b)) return 0;
    i += ui, j += uj;
  }
  return i - pos;
}

// Only ASCII letters are folded, bytewise, so a match has exactly nlen bytes.
size_t morvek_edit_cmp_nocase(const char *t, size_t len, size_t pos, const char *nd, size_t nlen) {
  if (pos > len || len - pos < nlen) return 0;
  for (size_t k = 0; k < nlen; k++) {
    unsigned char a = static_cast<unsigned char>(t[pos + k]), b = static_cast<unsigned char>(nd[k]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return 0;
  }
  return nlen;
}

// Every comparator tests the needle at pos only and returns how many text bytes matched, with 0
// for no match. The scan relies on a nonzero result to jump past a match, so new comparators must
// keep to this.
typedef size_t (*cmp_fn)(const char *, size_t, size_t, const char *, size_t);

// One comparator per call, in this priority; the options do not combine.
static cmp_fn pick_cmp(const morvek_edit_match_options_t *o) {
  if (!o) return nullptr;
  if (o->normalize_escape) return morvek_edit_cmp_escape;
  if (o->ignore_indent) return morvek_edit_cmp_indent;
  if (o->ignore_whitespace) return morvek_edit_cmp_whitespace;
  if (o->normalize_unicode) return morvek_edit_cmp_unicode;
  if (!o->case_sensitive) return morvek_edit_cmp_nocase;
  return nullptr;
}

// ---- Levenshtein, bit-parallel -------------------------------------------------------

namespace {

// Edit distance of a fixed pattern against the prefixes of a text, one text
// byte at a time, by the bit-vector recurrence over 64-row blocks. It gives
// the same last-row values as the full table, in m/64 word steps per byte.
struct myers_t {
  size_t m = 0, w = 0;
  uint64_t last = 0;  // the bit of the pattern's last row in the last block
  // peq holds w words for each byte value, with bit i set where the pattern has that byte at i. vp
  // and vn mark the rows whose distance is one above or one below the row before.
  std::vector<uint64_t> peq, vp, vn;
  long score = 0;

  // n must be at least 1, or n - 1 wraps. For n 70, w is 2 and last is bit 5 of the second block.
  bool init(const char *p, size_t n) {
    m = n;
    w = (n + 63) / 64;
    last = 1ull << ((n - 1) % 64);
    try {
      peq.assign(256 * w, 0);
      vp.assign(w, 0);
      vn.assign(w, 0);
    } catch (...) {
      return false;
    }
    for (size_t i = 0; i < n; i++) peq[static_cast<unsigned char>(p[i]) * w + i / 64] |= 1ull << (i % 64);
    return true;
  }
  // Before any text byte the distances down the column are 0, 1, 2 up to m, so each row is one
  // above the last and the score is m. The pattern tables stay, which lets one init serve many
  // starts.
  void reset() {
    std::fill(vp.begin(), vp.end(), ~0ull);
    std::fill(vn.begin(), vn.end(), 0ull);
    score = static_cast<long>(m);
  }
  // Distance of the pattern to the text read so far, after one more byte.
  long step(unsigned char c) {
    const uint64_t *eqs = &peq[c * w];
    int hin = 1;  // row 0 grows by one per text byte
    for (size_t k = 0; k < w; k++) {
      uint64_t pv = vp[k], mv = vn[k], eq = eqs[k];
      uint64_t hneg = hin < 0 ? 1 : 0, hpos = hin > 0 ? 1 : 0;
      uint64_t xv = eq | mv;
      eq |= hneg;
      // The addition carries along runs of matching rows, which settles the whole block in one
      // operation instead of row by row.
      uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
      uint64_t ph = mv | ~(xh | pv);
      uint64_t mh = pv & xh;
      // hb picks the bottom row of the block. The change found there, +1, 0 or -1, enters the next
      // block as hin, so blocks have to run in order from the top.
      uint64_t hb = k + 1 == w ? last : (1ull << 63);
      int hout = (ph & hb) ? 1 : (mh & hb) ? -1 : 0;
      // Shifting lines each row up with the change in the row above it; the change from the
      // previous block fills the freed bit.
      ph = (ph << 1) | hpos;
      mh = (mh << 1) | hneg;
      vp[k] = mh | ~(xv | ph);
      vn[k] = ph & xv;
      hin = hout;
    }
    // After the last block hin is the change in the pattern's last row.
    score += hin;
    return score;
  }
};

}  // namespace

// Feeds a through a matcher built on b. An empty string is answered up front because init needs at
// least one byte. Negative results are failures: -1 for memory, -4 for an interrupt.
int morvek_edit_levenshtein(const char *a, size_t alen, const char *b, size_t blen) {
  if (blen == 0) return static_cast<int>(alen);
  if (alen == 0) return static_cast<int>(blen);
  myers_t my;
  if (!my.init(b, blen)) return -1;
  my.reset();
  long d = static_cast<long>(blen);
  for (size_t i = 0; i < alen; i++) {
    if (morvek_intr_check()) return -4;
    d = my.step(static_cast<unsigned char>(a[i]));
  }
  return static_cast<int>(d);
}

int morvek_edit_levenshtein_or_len(const char *a, size_t alen, const char *b, size_t blen) {
  if (alen == 0) return static_cast<int>(blen);
  if (blen == 0) return static_cast<int>(alen);
  return morvek_edit_levenshtein(a, alen, b, blen);
}

// ---- The shared scan ------------------------------------------------------------------

namespace {

// The bytes matched on: the window itself, or its copy with every CR LF
// turned into LF, with the copy offsets whose CR was dropped.
struct view_t {
  const char *p = nullptr;
  size_t n = 0, base = 0;
  bool crlf = false;
  std::vector<size_t> dropped;

  // Adds back the CRs dropped before q. "a\r\nb" becomes "a\nb" with dropped {1}: offset 2 maps to
  // 3, while 1 stays 1, the CR itself. A match on the LF alone, [1, 2), thus covers [1, 3) and
  // takes both bytes.
  size_t orig(size_t q) const {
    if (!crlf) return base + q;
    size_t k = static_cast<size_t>(std::lower_bound(dropped.begin(), dropped.end(), q) - dropped.begin());
    return base + q + k;
  }
};

struct span_t {
  size_t s, e;  // view offsets
};

// Everything one find or replace needs. Both build it with make_scan and prepare, so they work on
// the same window and the same offsets.
struct scan_t {
  morvek_arena_t *arena;
  const char *text;
  size_t len;
  const char *needle;
  size_t nlen;
  int mode;
  const morvek_edit_match_options_t *opts;
  const morvek_edit_location_t *loc;
  int nth = 0;
  view_t v;
  const char *error = nullptr;
};

scan_t make_scan(morvek_arena_t *arena, const char *text, size_t len, const char *needle, size_t nlen, int mode,
                 const morvek_edit_match_options_t *opts, const morvek_edit_location_t *loc) {
  scan_t s;
  s.arena = arena;
  s.text = text ? text : "";
  s.len = text ? len : 0;
  s.needle = needle ? needle : "";
  s.nlen = needle ? nlen : 0;
  s.mode = mode;
  s.opts = opts;
  s.loc = loc;
  return s;
}

// Window and CR LF copy. 0, or a negative code with the error set.
int prepare(scan_t &s, bool check) {
  size_t off = 0, wl = s.len;
  if (s.loc) {
    // Only the finder validates the location and reports errors; the replacer uses the window as
    // it comes out.
    if (check) {
      const char *msg = nullptr;
      int rc = check_location(s.loc, s.text, s.len, s.arena, &msg);
      if (rc) {
        s.error = msg;
        return rc;
      }
    }
    morvek_edit_location_window(s.loc, s.text, s.len, &off, &wl);
    s.nth = std::max(s.loc->nth_occurrence, 0);
  }
  s.v.p = s.text + off;
  s.v.n = wl;
  s.v.base = off;
  // Regular expressions see the bytes as they are, in the finder and the
  // replacer alike.
  if (s.mode == MORVEK_EDIT_REGEX || !s.opts || !s.opts->normalize_crlf) return 0;
  const char *cr = static_cast<const char *>(memchr(s.v.p, '\r', wl));
  if (!cr || static_cast<size_t>(cr - s.v.p) + 1 >= wl || cr[1] != '\n') return 0;
  // Dropping bytes can only shorten the window, so wl + 1 covers the copy and its NUL. It lives in
  // the arena and is not freed here.
  char *copy = static_cast<char *>(morvek_arena_alloc(s.arena, wl + 1));
  if (!copy) {
    s.error = "out of memory for CRLF normalization";
    return -12;
  }
  size_t q = 0;
  try {
    for (size_t i = 0; i < wl; i++) {
      if (s.v.p[i] == '\r' && i + 1 < wl && s.v.p[i + 1] == '\n') {
        // q is where the LF will land in the copy. The offsets come out ascending, as the binary
        // search in orig requires.
        s.v.dropped.push_back(q);
        continue;
      }
      copy[q++] = s.v.p[i];
    }
  } catch (...) {
    s.error = "out of memory for CRLF normalization";
    return -12;
  }
  copy[q] = 0;
  s.v.p = copy;
  s.v.n = q;
  s.v.crlf = true;
  return 0;
}

// Every non-overlapping match left to right: fn(start, end) returns false to
// stop. 0, or -4 when interrupted.
template <class F>
int each_exact(const scan_t &s, F fn) {
  const view_t &v = s.v;
  cmp_fn cmp = pick_cmp(s.opts);
  if (!cmp) {
    // Searching 1 MiB at a time gives an interrupt check between pieces of a long search.
    const size_t chunk = 1u << 20;
    size_t pos = 0;
    // Callers rule out an empty needle; with nlen 0 pos would never advance.
    while (pos + s.nlen <= v.n) {
      if (morvek_intr_check()) return -4;
      // The piece reaches nlen - 1 bytes further, so a match that begins on its last byte is still
      // seen whole. With nlen 5 a match at 1048575 ends at 1048580, exactly lim for pos 0.
      size_t lim = std::min(v.n, pos + chunk + s.nlen - 1);
      const char *hit = static_cast<const char *>(memmem(v.p + pos, lim - pos, s.needle, s.nlen));
      if (!hit) {
        pos += chunk;
        continue;
      }
      size_t at = static_cast<size_t>(hit - v.p);
      if (!fn(at, at + s.nlen)) return 0;
      pos = at + s.nlen;
    }
    return 0;
  }
  for (size_t pos = 0; pos < v.n;) {
    if ((pos & 4095) == 0 && morvek_intr_check()) return -4;
    size_t c = cmp(v.p, v.n, pos, s.needle, s.nlen);
    if (c) {
      if (!fn(pos, pos + c)) return 0;
      pos += c;
    } else {
      pos++;
    }
  }
  return 0;
}

struct fuzzy_pos_t {
  int dist;  // best over the sizes 0, -1, +1 at this position (that order wins ties)
  int size;
};

struct fuzzy_t {
  int threshold = MORVEK_EDIT_FUZZY_THRESHOLD;
  // Counts positions, not separate matches: neighbouring windows over the threshold each add one.
  int count = 0;
  long nth_pos = -1;
  int nth_pct = 0;
  long best_pos = -1;
  int best_dist = 9999, best_size = 0;
  std::vector<fuzzy_pos_t> at;  // per position, for replace-all
};

// Share of the needle left unchanged, rounded toward zero: 3 edits in 20 bytes give 85. nlen must
// not be 0.
int pct_of(size_t nlen, int dist) { return static_cast<int>((static_cast<long>(nlen) - dist) * 100 / static_cast<long>(nlen)); }

// Distances of the needle against the windows of its length and one byte
// shorter and longer at every position. 0, -4, -1.
int fuzzy_scan(scan_t &s, fuzzy_t &f, bool keep_positions) {
  const view_t &v = s.v;
  const size_t n = s.nlen;
  if (s.opts && s.opts->fuzzy_threshold >= 1) f.threshold = s.opts->fuzzy_threshold;
  myers_t my;
  if (!my.init(s.needle, n)) {
    s.error = "levenshtein computation failed";
    return -1;
  }
  const size_t sizes[3] = {n, n - 1, n + 1};  // d = 0, -1, +1
  struct best_t {
    int dist = 9999;
    long pos = -1;
  } best[3];
  // The window of n - 1 bytes decides how far starts go: with v.n 10 and n 5 the last start is 6,
  // where only 4 bytes are left. Callers guarantee v.n >= n, or this could wrap.
  size_t last_start = v.n - (n > 1 ? n - 1 : n);  // the smallest size that fits decides the positions
  if (keep_positions) {
    try {
      f.at.assign(last_start + 1, fuzzy_pos_t{9999, 0});
    } catch (...) {
      s.error = "levenshtein computation failed";
      return -1;
    }
  }
  for (size_t pos = 0; pos <= last_start; pos++) {
    if (morvek_intr_check()) {
      s.error = "interrupted";
      return -4;
    }
    my.reset();
    size_t room = v.n - pos;
    size_t upto = std::min(room, n + 1);
    // -1 marks a window that runs past the end of the region.
    int d_at[3] = {-1, -1, -1};
    // One pass over up to n + 1 bytes yields all three distances, since the matcher gives the
    // distance after each prefix; they are picked up at lengths n - 1, n and n + 1.
    for (size_t j = 1; j <= upto; j++) {
      long d = my.step(static_cast<unsigned char>(v.p[pos + j - 1]));
      for (int k = 0; k < 3; k++)
        if (sizes[k] == j) d_at[k] = static_cast<int>(d);
    }
    fuzzy_pos_t here{9999, 0};
    for (int k = 0; k < 3; k++) {
      if (sizes[k] < 1 || d_at[k] < 0) continue;
      if (d_at[k] < best[k].dist) best[k] = {d_at[k], static_cast<long>(pos)};
      if (d_at[k] < here.dist) here = {d_at[k], static_cast<int>(sizes[k])};
    }
    if (d_at[0] >= 0) {
      int pct = pct_of(n, d_at[0]);
      // Only windows of the needle's own length count towards an occurrence number. nth 0 never
      // equals the count, which is at least 1 here.
      if (pct >= f.threshold && ++f.count == s.nth) f.nth_pos = static_cast<long>(pos), f.nth_pct = pct;
    }
    if (keep_positions) f.at[pos] = here;
  }
  // Strict comparison in the order n, n - 1, n + 1 prefers the needle's own length when distances
  // tie.
  for (int k = 0; k < 3; k++)
    if (best[k].pos >= 0 && best[k].dist < f.best_dist)
      f.best_dist = best[k].dist, f.best_pos = best[k].pos, f.best_size = static_cast<int>(sizes[k]);
  return 0;
}

// Every start costs up to n + 1 matcher steps, so the work grows with region times needle; these
// caps bound it.
int fuzzy_limits(scan_t &s) {
  if (s.nlen > MORVEK_EDIT_FUZZY_NEEDLE_MAX) {
    s.error = morvek_arena_printf(s.arena,
                                  "fuzzy match rejected: old_string too long (%zu bytes, max %d) - use exact or "
                                  "line_anchor mode",
                                  s.nlen, static_cast<int>(MORVEK_EDIT_FUZZY_NEEDLE_MAX));
    return -7;
  }
  if (s.v.n > MORVEK_EDIT_FUZZY_REGION_MAX) {
    s.error = morvek_arena_printf(s.arena,
                                  "fuzzy match rejected: search region too large (%zu bytes, max %d) - narrow with "
                                  "location or use exact/line_anchor mode",
                                  s.v.n, static_cast<int>(MORVEK_EDIT_FUZZY_REGION_MAX));
    return -7;
  }
  return 0;
}

int compile(scan_t &s, morvek_regex_t **re) {
  morvek_regex_options_t o{true, false, false, false};
  for (const char *f = s.opts && s.opts->regex_flags ? s.opts->regex_flags : ""; *f; f++) {
    if (*f == 'i') o.icase = true;
    if (*f == 'm') o.newline = true;
  }
  std::string pat(s.needle, s.nlen);
  const char *err = nullptr;
  int rc = morvek_regex_compile(re, s.arena, pat.c_str(), &o, &err);
  if (rc != 0) {
    const char *reason = err ? err : "compile failed";
    const char *pre = "regex compile error: ";
    if (strncmp(reason, pre, strlen(pre)) == 0) reason += strlen(pre);
    s.error = morvek_arena_printf(s.arena, "regex compile error: %s", reason);
    return -22;
  }
  return 0;
}

// The k-th match (k >= 1) of the regex in the window, counting as the finder
// does. 1 found, 0 not, -1 exec failure; *count the matches seen.
int regex_kth(scan_t &s, const morvek_regex_t *re, int k, span_t *sp, int *count) {
  size_t from = 0;
  *count = 0;
  while (from <= s.v.n) {
    morvek_regex_match_t g{};
    size_t got = 0;
    const char *err = nullptr;
    int rc = morvek_regex_exec(re, s.v.p, s.v.n, from, &g, 1, &got, &err, s.arena);
    if (rc == MORVEK_ERR_REGEX_NOMATCH) return 0;
    if (rc != 0) {
      const char *reason = err ? err : "exec failed";
      const char *pre = "regex exec error: ";
      if (strncmp(reason, pre, strlen(pre)) == 0) reason += strlen(pre);
      s.error = morvek_arena_printf(s.arena, "regex exec error: %s", reason);
      return -1;
    }
    ++*count;
    if (*count == k) {
      *sp = {g.start, g.end};
      return 1;
    }
    // An empty match would be found again at the same place, so the search moves one byte on: [4,
    // 4) continues at 5.
    from = g.end > g.start ? g.end : g.end + 1;
  }
  return 0;
}

// The span the finder reports (and a single replacement changes): 0 with
// *found and *sp, or a negative code.
int decide(scan_t &s, morvek_edit_match_t *m, span_t *sp) {
  m->found = false;
  if (s.mode == MORVEK_EDIT_EXACT || s.mode == MORVEK_EDIT_LINE_ANCHOR) {
    if (s.nlen == 0) {
      // An empty needle returns 0 with the error set: the caller sees not found plus a reason, not
      // a failure code.
      s.error = "needle is empty";
      return 0;
    }
    int count = 0;
    bool have = false;
    // Goes on past the chosen match because the total is what tells the caller that the text is
    // ambiguous.
    int rc = each_exact(s, [&](size_t a, size_t b) {
      ++count;
      if (!have && (s.nth == 0 || count == s.nth)) *sp = {a, b}, have = true;
      return true;
    });
    if (rc) {
      s.error = "interrupted";
      return rc;
    }
    m->count = count;
    m->found = have;
    return 0;
  }
  if (s.mode == MORVEK_EDIT_FUZZY) {
    if (s.nlen == 0) {
      s.error = "needle is empty";
      return 0;
    }
    if (int rc = fuzzy_limits(s)) return rc;
    if (s.v.n < s.nlen) return 0;
    fuzzy_t f;
    if (int rc = fuzzy_scan(s, f, false)) return rc;
    m->count = f.count;
    // A numbered occurrence is always a window of the needle's own length, while the best match
    // below may be a byte shorter or longer.
    if (s.nth > 0) {
      m->found = f.nth_pos >= 0;
      m->similarity = f.nth_pct;
      if (m->found) *sp = {static_cast<size_t>(f.nth_pos), static_cast<size_t>(f.nth_pos) + s.nlen};
    } else if (f.best_pos >= 0) {
      m->similarity = pct_of(s.nlen, f.best_dist);
      m->found = m->similarity >= f.threshold;
      *sp = {static_cast<size_t>(f.best_pos), static_cast<size_t>(f.best_pos) + static_cast<size_t>(f.best_size)};
    }
    return 0;
  }
  if (s.mode == MORVEK_EDIT_REGEX) {
    if (s.nlen == 0) {
      s.error = "pattern is empty";
      return 0;
    }
    morvek_regex_t *re = nullptr;
    if (int rc = compile(s, &re)) return rc;
    int count = 0;
    int rc = regex_kth(s, re, std::max(s.nth, 1), sp, &count);
    morvek_regex_free(re);
    if (rc < 0) return -1;
    m->found = rc == 1;
    // The search stops at the wanted match, so count is the number seen up to there, not the
    // total; without nth it is 1 or 0.
    m->count = s.nth > 0 ? count : (m->found ? 1 : 0);
    return 0;
  }
  s.error = "unknown match_mode";
  return -22;
}

}  // namespace

int morvek_edit_find(morvek_arena_t *arena, const char *text, size_t len, const char *needle, size_t nlen,
                     morvek_edit_mode_t mode, const morvek_edit_match_options_t *opts,
                     const morvek_edit_location_t *loc, morvek_edit_match_t *m) {
  if (!m) return -22;
  *m = {};
  scan_t s = make_scan(arena, text, len, needle, nlen, mode, opts, loc);
  int rc = prepare(s, true);
  span_t sp{0, 0};
  if (rc == 0) rc = decide(s, m, &sp);
  m->error = s.error;
  if (rc != 0) {
    m->found = false;
    return rc;
  }
  if (m->found) {
    // Both ends are mapped on their own: in a CR LF window the original span can be longer than
    // the matched one.
    m->start = s.v.orig(sp.s);
    m->length = s.v.orig(sp.e) - m->start;
    m->error = nullptr;
  }
  return 0;
}

// ---- Replacer -----------------------------------------------------------------------

static int emit(const scan_t &s, const std::vector<span_t> &spans, const char *repl, size_t rlen,
                morvek_edit_buf_t *out) {
  // In a CR LF window the replacement's bare newlines become CR LF too.
  std::string conv;
  if (s.v.crlf) {
    bool bare = false;
    for (size_t i = 0; i < rlen && !bare; i++) bare = repl[i] == '\n' && (i == 0 || repl[i - 1] != '\r');
    if (bare) {
      try {
        conv.reserve(rlen + rlen / 8 + 8);
        for (size_t i = 0; i < rlen; i++) {
          if (repl[i] == '\n' && (i == 0 || repl[i - 1] != '\r')) conv += '\r';
          conv += repl[i];
        }
        // repl switches only once conv is complete, so an exception midway leaves the original in
        // use. conv is declared outside this block because repl points into it until the end.
        repl = conv.data();
        rlen = conv.size();
      } catch (...) {
        // The replacement is used as it is.
      }
    }
  }
  size_t last = 0;
  // Spans must be ascending and free of overlap, or a - last would wrap. With no spans the loop is
  // skipped and the output is a plain copy of the text.
  for (const span_t &sp : spans) {
    size_t a = s.v.orig(sp.s), b = s.v.orig(sp.e);
    if (buf_add(out, s.text + last, a - last) || buf_add(out, repl, rlen)) return -12;
    last = b;
  }
  if (buf_add(out, s.text + last, s.len - last)) return -12;
  return 0;
}

// Returns the number of replacements or a negative code. An empty list of spans is no failure: out
// then holds the unchanged text and the result is 0.
int morvek_edit_replace(morvek_arena_t *arena, const char *text, size_t len, const char *needle, size_t nlen,
                        const char *repl, size_t rlen, morvek_edit_mode_t mode,
                        const morvek_edit_match_options_t *opts, const morvek_edit_location_t *loc, bool all,
                        morvek_edit_buf_t *out) {
  if (!out) return -22;
  scan_t s = make_scan(arena, text, len, needle, nlen, mode, opts, loc);
  if (!repl) repl = "", rlen = 0;
  if (int rc = prepare(s, false); rc != 0) return rc == -12 ? -12 : rc;
  std::vector<span_t> spans;
  try {
    if (mode == MORVEK_EDIT_REGEX && all) {
      if (s.nlen == 0) return -22;
      morvek_regex_t *re = nullptr;
      if (compile(s, &re)) return -22;
      char *res = nullptr;
      size_t res_len = 0, count = 0;
      const char *err = nullptr;
      int rc = morvek_regex_replace(re, s.v.p, s.v.n, repl, rlen, 1, true, 0, arena, &res, &res_len, &count, &err);
      morvek_regex_free(re);
      if (rc == -4) return -4;
      if (rc != 0) return -1;
      // Regex mode never makes the CR LF copy, so v.n is the window's length in the original and
      // base + n is where the tail starts.
      if (buf_add(out, s.text, s.v.base) || buf_add(out, res, res_len) ||
          buf_add(out, s.text + s.v.base + s.v.n, s.len - s.v.base - s.v.n))
        return -12;
      return static_cast<int>(count);
    }
    if (mode == MORVEK_EDIT_REGEX && s.nlen == 0) return -22;
    // Tested ahead of decide, whose own limit check would return without filling out; here the
    // caller gets the text unchanged together with -7.
    if (mode == MORVEK_EDIT_FUZZY && (s.nlen > MORVEK_EDIT_FUZZY_NEEDLE_MAX || s.v.n > MORVEK_EDIT_FUZZY_REGION_MAX)) {
      if (buf_add(out, s.text, s.len)) return -12;
      return -7;
    }
    // One replacement is exactly the finder's span; with replace-all the
    // occurrence number is ignored.
    if (all) s.nth = 0;
    if (!all) {
      morvek_edit_match_t m{};
      span_t sp{0, 0};
      int rc = decide(s, &m, &sp);
      if (rc == -22 && mode == MORVEK_EDIT_REGEX) return -22;
      if (rc < 0) return rc == -7 || rc == -4 || rc == -12 ? rc : -1;
      if (m.found) spans.push_back(sp);
    } else if (mode == MORVEK_EDIT_EXACT || mode == MORVEK_EDIT_LINE_ANCHOR) {
      if (s.nlen) {
        int rc = each_exact(s, [&](size_t a, size_t b) {
          spans.push_back({a, b});
          return true;
        });
        if (rc) return rc;
      }
    } else if (mode == MORVEK_EDIT_FUZZY) {
      if (s.nlen && s.v.n >= s.nlen) {
        fuzzy_t f;
        if (int rc = fuzzy_scan(s, f, true)) return rc;
        // Left to right without overlaps; of candidates that overlap, the
        // closest one wins (the earliest on ties).
        size_t i = 0, npos = f.at.size();
        while (i < npos) {
          const fuzzy_pos_t &c = f.at[i];
          if (c.size < 1 || pct_of(s.nlen, c.dist) < f.threshold) {
            i++;
            continue;
          }
          size_t b = i;
          // b moves to a closer overlapping candidate, and the range moves with it. With size 5 at
          // both, distance 2 at 10 and 0 at 12, b becomes 12, the span is [12, 17) and the start
          // at 10 is dropped.
          for (size_t j = i + 1; j < npos && j < b + static_cast<size_t>(f.at[b].size); j++) {
            const fuzzy_pos_t &o = f.at[j];
            if (o.size >= 1 && o.dist < f.at[b].dist && pct_of(s.nlen, o.dist) >= f.threshold) b = j;
          }
          spans.push_back({b, b + static_cast<size_t>(f.at[b].size)});
          i = b + static_cast<size_t>(f.at[b].size);
        }
      }
    } else {
      return -22;
    }
  } catch (...) {
    return -12;
  }
  if (int rc = emit(s, spans, repl, rlen, out)) return rc;
  return static_cast<int>(spans.size());
}

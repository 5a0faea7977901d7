// TrueType reader and subset builder for the embedded-font pages: the table
// directory, the character maps, glyph collection with composite closure,
// and a subset font holding only the glyphs a page needs. Every read of the
// font is checked against its table and the file, so a cut or damaged font
// gives a code, never a read outside the data.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "pdf/pdf.h"

namespace {

// Private failure codes. They are negative like the -errno values that morvek_ttf_read_file
// returns, so callers need only test for non-zero. kErrCff singles out an OTTO font that lacks the
// glyf or loca table which subsetting needs.
enum { kErrDir = -1166, kErrTable = -1167, kErrCmap = -1168, kErrCff = -1169 };

// Takes a four-letter literal plus its terminator and packs it big-endian, so tag("head") is
// 0x68656164 and compares directly with a be32 read of the file. Going through uint8_t first keeps
// a negative char from sign-extending over the higher bytes.
constexpr uint32_t tag(const char (&t)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(t[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(t[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(t[2])) << 8) | static_cast<uint8_t>(t[3]);
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Reinterprets the same two bytes as signed, so 0xFFFF reads as -1. Descents, box corners and the
// composite marker in a glyph header depend on this.
int16_t sbe16(const uint8_t *p) { return static_cast<int16_t>(be16(p)); }
uint32_t be32(const uint8_t *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8) |
         p[3];
}
// Stores the low 16 bits and drops the rest, so the caller must already have the value in range.
void set16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void set32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A font file read and parsed; owns its bytes.
struct loaded_font {
  // Allocated with malloc by morvek_ttf_read_file and released in the destructor, so every early
  // return after a load frees the file. font.data points at the same buffer, which means font must
  // not be used once this object is gone.
  uint8_t *bytes = nullptr;
  size_t len = 0;
  morvek_ttf_font_t font{};
  ~loaded_font() { free(bytes); }
  // Meant to run once per object, because a second call would overwrite bytes without freeing it.
  // When the directory is rejected the buffer stays held and the destructor still releases it.
  int load(const char *path) {
    int rc = morvek_ttf_read_file(path, &bytes, &len);
    if (rc) return rc;
    font.data = bytes;
    font.length = len;
    return morvek_ttf_parse_directory(&font);
  }
  // Does no check of its own. The directory parse has already rejected tables that run past the
  // file, but the caller must test present and the table's length before reading a field.
  const uint8_t *at(const morvek_ttf_table_t &t) const { return bytes + t.offset; }
};

// The decoded code points of a text, the page walk and the collection alike.
template <typename Fn>
int each_code_point(const char *text, size_t len, Fn &&fn) {
  size_t pos = 0;
  while (pos < len) {
    if (morvek_intr_check()) return MORVEK_PDF_EINTR;
    uint32_t cp = 0;
    // Moves pos forward by at least one byte even on malformed input, which is what makes this
    // loop end.
    morvek_ttf_utf8_next(text, len, &pos, &cp);
    // A non-zero result from fn stops the walk at once and becomes the result of the whole call.
    int rc = fn(cp);
    if (rc) return rc;
  }
  return 0;
}

// Copies the elements with memcpy, so T must be trivially copyable. An empty vector succeeds with
// a null pointer and a zero count, and the copy lives as long as the arena does.
template <typename T>
int copy_to_arena(morvek_arena_t *arena, const std::vector<T> &v, T **out, size_t *count) {
  *count = v.size();
  *out = nullptr;
  if (v.empty()) return 0;
  *out = static_cast<T *>(morvek_arena_alloc(arena, v.size() * sizeof(T)));
  if (!*out) return MORVEK_PDF_ENOMEM;
  memcpy(*out, v.data(), v.size() * sizeof(T));
  return 0;
}

}  // namespace

// Reads the whole file into a malloc buffer that the caller must release with free. The outputs
// are written only on success. An open failure returns the negated errno, while a failed or short
// read returns MORVEK_PDF_EIO.
int morvek_ttf_read_file(const char *path, uint8_t **data, size_t *length) {
  if (!path || !data || !length) return MORVEK_PDF_EINVAL;
  FILE *f = fopen(path, "rbe");
  if (!f) return -errno;
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || st.st_size < 0) {
    fclose(f);
    return MORVEK_PDF_EIO;
  }
  size_t n = static_cast<size_t>(st.st_size);
  // malloc(0) may return null, which would look like running out of memory, so an empty file gets
  // one byte. It then fails later as too short for a table directory.
  auto *buf = static_cast<uint8_t *>(malloc(n ? n : 1));
  if (!buf) {
    fclose(f);
    return MORVEK_PDF_ENOMEM;
  }
  size_t got = n ? fread(buf, 1, n, f) : 0;
  fclose(f);
  if (got != n) {
    free(buf);
    return MORVEK_PDF_EIO;
  }
  *data = buf;
  *length = n;
  return 0;
}

// Expects data and length to be set, then fills the version, the raw records and one slot per
// known table. One entry that runs past the end of the file rejects the whole font, even if its
// tag is unknown here.
int morvek_ttf_parse_directory(morvek_ttf_font_t *f) {
  if (!f || !f->data) return MORVEK_PDF_EINVAL;
  const uint8_t *d = f->data;
  if (f->length < 12) return kErrDir;
  f->version = be32(d);
  if (f->version != 0x00010000 && f->version != tag("true") && f->version != tag("OTTO")) return kErrDir;
  f->num_tables = be16(d + 4);
  // The upper limit also bounds the index used to fill records below.
  if (f->num_tables < 1 || f->num_tables > 64) return kErrDir;
  // The header takes 12 bytes and each record 16, so a font with 10 tables needs at least 172
  // bytes before any record is read.
  if (f->length < 12 + 16u * f->num_tables) return kErrDir;
  struct known {
    uint32_t t;
    morvek_ttf_table_t *slot;
  } named[] = {{tag("head"), &f->head}, {tag("hhea"), &f->hhea}, {tag("maxp"), &f->maxp}, {tag("cmap"), &f->cmap},
               {tag("glyf"), &f->glyf}, {tag("loca"), &f->loca}, {tag("hmtx"), &f->hmtx}, {tag("name"), &f->name},
               {tag("OS/2"), &f->os2},  {tag("post"), &f->post}, {tag("cvt "), &f->cvt},  {tag("fpgm"), &f->fpgm},
               {tag("prep"), &f->prep}, {tag("gasp"), &f->gasp}};
  // Slots are cleared first so that a reused font struct cannot keep a table from an earlier
  // parse. A table the file lacks is left with present false.
  for (auto &k : named) *k.slot = morvek_ttf_table_t{};
  for (uint16_t i = 0; i < f->num_tables; i++) {
    const uint8_t *r = d + 12 + 16u * i;
    morvek_ttf_table_t t{be32(r), be32(r + 4), be32(r + 8), be32(r + 12), true};
    // The sum is made in 64 bits because offset and length are both 32-bit values from the file,
    // and a wrapped sum could pass as small.
    if (static_cast<uint64_t>(t.offset) + t.length > f->length) return kErrDir;
    f->records[i] = t;
    // Unknown tags stay only in records. If a tag occurs twice, the later record takes the slot.
    for (auto &k : named)
      if (k.t == t.tag) *k.slot = t;
  }
  return 0;
}

// Picks at most one subtable each of formats 4, 12, 0 and 6 and stores its position from the start
// of the file, with its length. The result keeps a pointer to the font's bytes, so it must not
// outlive them.
int morvek_ttf_select_cmap(const morvek_ttf_font_t *f, morvek_ttf_cmap_t *c) {
  if (!f || !c) return MORVEK_PDF_EINVAL;
  *c = morvek_ttf_cmap_t{};
  c->data = f->data;
  c->data_len = f->length;
  if (!f->cmap.present || f->cmap.length < 4) return kErrTable;
  const uint8_t *t = f->data + f->cmap.offset;
  const size_t tl = f->cmap.length;
  uint16_t n = be16(t + 2);
  // A record count too large for the table is cut to what fits instead of failing: with 30 bytes
  // and a claimed count of 5, (30 - 4) / 8 leaves 3 records.
  if (4 + 8ull * n > tl) n = static_cast<uint16_t>((tl - 4) / 8);
  const int pairs[5][2] = {{3, 1}, {0, 3}, {3, 10}, {0, 4}, {0, 6}};
  // Passes 0 to 4 try the platform and encoding pairs in order of preference, and the last pass
  // accepts any platform other than 0 and 3. Since a format that is already filled is not
  // replaced, the earliest pass wins for each format. Other encodings of platforms 0 and 3, such
  // as (3, 0), are not used.
  for (int pass = 0; pass < 6; pass++) {
    for (uint16_t i = 0; i < n; i++) {
      const uint8_t *rec = t + 4 + 8u * i;
      uint16_t plat = be16(rec), enc = be16(rec + 2);
      bool ok = pass < 5 ? (plat == pairs[pass][0] && enc == pairs[pass][1]) : (plat != 0 && plat != 3);
      if (!ok) continue;
      uint32_t off = be32(rec + 4);
      // Six bytes cover the format field and the 16-bit length that follows it. Format 12 keeps a
      // 32-bit length at byte 4, so it asks for its full 16-byte header further down.
      if (off + 6ull > tl) continue;
      const uint8_t *sub = t + off;
      uint16_t format = be16(sub);
      size_t abs = f->cmap.offset + off;
      if (format == 4 && !c->has4) {
        uint16_t len = be16(sub + 2);
        if (off + static_cast<uint64_t>(len) <= tl && len >= 16) c->has4 = true, c->off4 = abs, c->len4 = len;
      } else if (format == 12 && !c->has12) {
        if (off + 16ull > tl) continue;
        uint32_t len = be32(sub + 4);
        if (off + static_cast<uint64_t>(len) <= tl && len >= 16) c->has12 = true, c->off12 = abs, c->len12 = len;
      } else if (format == 0 && !c->has0) {
        // Format 0 has a fixed size: a 6-byte header and 256 one-byte glyph ids make 262.
        if (off + 262ull <= tl) c->has0 = true, c->off0 = abs, c->len0 = 262;
      } else if (format == 6 && !c->has6) {
        uint16_t len = be16(sub + 2);
        if (off + static_cast<uint64_t>(len) <= tl && len >= 10) c->has6 = true, c->off6 = abs, c->len6 = len;
      }
    }
  }
  return (c->has4 || c->has12 || c->has0 || c->has6) ? 0 : kErrCmap;
}

namespace {

uint32_t lookup4(const morvek_ttf_cmap_t *c, uint32_t cp) {
  const uint8_t *s = c->data + c->off4;
  size_t len = c->len4;
  uint16_t segx2 = be16(s + 6);
  size_t segs = segx2 / 2;
  if (14 + 4ull * segs + 2 > len) return 0;
  const uint8_t *ends = s + 14, *starts = ends + 2 * segs + 2, *deltas = starts + 2 * segs, *ranges = deltas + 2 * segs;
  // Segments are sorted by end code, so the first one whose end reaches cp is the only one that
  // can hold it. If its start lies above cp, the code point falls in a gap and gets glyph 0.
  for (size_t i = 0; i < segs; i++) {
    if (be16(ends + 2 * i) < cp) continue;
    uint16_t start = be16(starts + 2 * i);
    if (cp < start) return 0;
    uint16_t delta = be16(deltas + 2 * i), ro = be16(ranges + 2 * i);
    // The delta is added modulo 65536, which lets it act as a negative number. With delta 0xFFE3,
    // code point 0x41 gives 0x10024, which is masked to glyph 0x24.
    if (ro == 0) return (cp + delta) & 0xFFFF;
    // The range offset counts from the position of its own entry in the ranges array, not from the
    // subtable start. Adding that position turns it into an offset from s, which can be compared
    // with len.
    size_t at = static_cast<size_t>(ranges + 2 * i - s) + ro + 2 * (cp - start);
    if (at + 2 > len) return 0;
    uint16_t g = be16(s + at);
    // A stored 0 means no glyph and must stay 0; adding the delta would turn it into a real glyph
    // id.
    return g ? ((g + delta) & 0xFFFF) : 0;
  }
  return 0;
}

uint32_t lookup12(const morvek_ttf_cmap_t *c, uint32_t cp) {
  const uint8_t *s = c->data + c->off12;
  uint32_t groups = be32(s + 12);
  // Cuts an oversized group count to what the subtable can hold. The subtraction cannot go below
  // zero because morvek_ttf_select_cmap accepts only lengths of 16 or more.
  if (16 + 12ull * groups > c->len12) groups = static_cast<uint32_t>((c->len12 - 16) / 12);
  for (uint32_t i = 0; i < groups; i++) {
    const uint8_t *g = s + 16 + 12u * i;
    uint32_t a = be32(g), b = be32(g + 4);
    if (cp >= a && cp <= b) {
      uint64_t gid = static_cast<uint64_t>(be32(g + 8)) + (cp - a);
      // Glyph ids are 16 bits wide in a TrueType font, so a larger sum counts as unmapped.
      // used_glyphs relies on this limit when it indexes its table of 65536 flags.
      return gid <= 0xFFFF ? static_cast<uint32_t>(gid) : 0;
    }
  }
  return 0;
}

uint32_t lookup6(const morvek_ttf_cmap_t *c, uint32_t cp) {
  const uint8_t *s = c->data + c->off6;
  uint16_t first = be16(s + 6), count = be16(s + 8);
  // The sum is taken in 32 bits, since first plus count can exceed 65535.
  if (cp < first || cp >= static_cast<uint32_t>(first) + count) return 0;
  size_t at = 10 + 2ull * (cp - first);
  return at + 2 <= c->len6 ? be16(s + at) : 0;
}

}  // namespace

// Returns 0 for a code point without a glyph. Code points from 0x10000 up are looked up in format
// 12 alone. Below that the first format present decides, and a miss there is not retried in
// another subtable.
uint32_t morvek_ttf_cmap_lookup(const morvek_ttf_cmap_t *c, uint32_t cp) {
  if (!c || !c->data) return 0;
  if (cp >= 0x10000) return c->has12 ? lookup12(c, cp) : 0;
  if (c->has4) return lookup4(c, cp);
  if (c->has12) return lookup12(c, cp);
  if (c->has6) return lookup6(c, cp);
  if (c->has0 && cp < 256) return c->data[c->off0 + 6 + cp];
  return 0;
}

// Decodes one code point at *pos, which must be less than len. Bad input yields U+FFFD and skips a
// single byte, so decoding picks up again at the next one: E2 82 41 gives U+FFFD twice and then
// the letter A.
void morvek_ttf_utf8_next(const char *text, size_t len, size_t *pos, uint32_t *cp) {
  const auto *s = reinterpret_cast<const uint8_t *>(text);
  size_t i = *pos;
  uint8_t b = s[i];
  *cp = 0xFFFD;
  if (b < 0x80) {
    *cp = b;
    *pos = i + 1;
    return;
  }
  // C0 and C1 could only begin overlong forms and F5 upward would exceed U+10FFFF, so they count
  // as invalid, as do stray continuation bytes.
  int n = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
  if (n == 0 || i + n > len) {
    *pos = i + 1;
    return;
  }
  // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4
  // bytes. E2 82 AC starts with 2, grows to 0x82 and ends as 0x20AC.
  uint32_t v = b & (0x7F >> n);
  for (int k = 1; k < n; k++) {
    if ((s[i + k] & 0xC0) != 0x80) {
      *pos = i + 1;
      return;
    }
    v = (v << 6) | (s[i + k] & 0x3F);
  }
  // Smallest value that needs a sequence of n bytes, indexed by n. Anything lower is an overlong
  // form and is refused, as are surrogates.
  static const uint32_t min_of[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < min_of[n] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
    *pos = i + 1;
    return;
  }
  *cp = v;
  *pos = i + n;
}

namespace {

// The glyph of every code point of the text in the font at `path`, handed to
// fn in text order (the collection and the page walk step alike).
template <typename Fn>
int each_text_glyph(const char *path, const char *text, size_t len, Fn &&fn) {
  // The font bytes live only for this call, which is enough because fn receives plain glyph ids.
  loaded_font lf;
  int rc = lf.load(path);
  if (rc) return rc;
  morvek_ttf_cmap_t cm;
  rc = morvek_ttf_select_cmap(&lf.font, &cm);
  if (rc) return rc;
  return each_code_point(text, len, [&](uint32_t cp) {
    fn(morvek_ttf_cmap_lookup(&cm, cp));
    return 0;
  });
}

}  // namespace

// Gives the distinct non-zero glyphs of the text in ascending order, in arena memory. Composite
// parts are not included here; morvek_ttf_subset adds them itself. Empty text succeeds with no
// glyphs and without opening the font.
int morvek_ttf_used_glyphs(const char *path, const char *text, size_t len, morvek_arena_t *arena, uint32_t **glyphs,
                           size_t *count) {
  if (!path || !arena || !glyphs || !count) return MORVEK_PDF_EINVAL;
  *glyphs = nullptr;
  *count = 0;
  if (!text || len == 0) return 0;
  std::vector<uint32_t> set;
  std::vector<bool> seen(65536, false);
  int rc = each_text_glyph(path, text, len, [&](uint32_t g) {
    if (g && !seen[g]) {
      seen[g] = true;
      set.push_back(g);
    }
  });
  if (rc) return rc;
  std::sort(set.begin(), set.end());
  return copy_to_arena(arena, set, glyphs, count);
}

// Gives one glyph per decoded code point in text order, keeping repeats and zeros. Dropping the
// zeros would break the match between the list and the text's code points.
int morvek_ttf_text_glyphs(const char *path, const char *text, size_t len, morvek_arena_t *arena, uint32_t **glyphs,
                           size_t *count) {
  if (!path || !arena || !glyphs || !count) return MORVEK_PDF_EINVAL;
  *glyphs = nullptr;
  *count = 0;
  if (!text || len == 0) return 0;
  std::vector<uint32_t> out;
  int rc = each_text_glyph(path, text, len, [&](uint32_t g) { out.push_back(g); });
  if (rc) return rc;
  return copy_to_arena(arena, out, glyphs, count);
}

// Finds a glyph's bytes relative to the start of glyf. It needs two neighbouring loca entries, the
// glyph's own and the next, hence glyph + 2 entries in the size check. The range is not compared
// with glyf here, so callers do that themselves.
int morvek_ttf_glyph_range(const uint8_t *data, const morvek_ttf_table_t *loca, uint32_t glyph, int long_format,
                           uint32_t *offset, uint32_t *length) {
  const uint8_t *l = data + loca->offset;
  uint64_t need = long_format ? 4ull * (glyph + 2) : 2ull * (glyph + 2);
  if (need > loca->length) return -1;
  uint32_t a, b;
  if (long_format) {
    a = be32(l + 4 * glyph);
    b = be32(l + 4 * glyph + 4);
  } else {
    // Short entries store half the offset: a stored 50 means byte 100.
    a = 2u * be16(l + 2 * glyph);
    b = 2u * be16(l + 2 * glyph + 2);
  }
  *offset = a;
  *length = b > a ? b - a : 0;
  return 0;
}

namespace {

// Walks a composite glyph's components; fn(component id, byte offset of its index).
template <typename Fn>
void each_component(const uint8_t *g, uint32_t len, Fn &&fn) {
  // A contour count of zero or more marks a simple glyph, which has no components. The first
  // component record follows the 10-byte header.
  if (len < 10 || sbe16(g) >= 0) return;
  uint32_t p = 10;
  for (;;) {
    if (p + 4 > len) return;
    uint16_t flags = be16(g + p);
    fn(be16(g + p + 2), p + 2);
    p += 4;
    // Steps over the placement arguments, two words or two bytes, and then over an optional
    // transform of one, two or four 16-bit values. The three transform flags exclude one another,
    // so the first one found sets the size. Flag 0x0020 says that another record follows.
    p += (flags & 0x0001) ? 4 : 2;
    if (flags & 0x0008)
      p += 2;
    else if (flags & 0x0040)
      p += 4;
    else if (flags & 0x0080)
      p += 8;
    if (!(flags & 0x0020)) return;
  }
}

}  // namespace

// Marks the glyphs that a composite draws on, directly or through other composites. The glyph
// itself is not marked here, so the caller does that first. A glyph whose range cannot be read
// adds nothing and raises no error.
void morvek_ttf_mark_components(const morvek_ttf_font_t *f, int long_format, uint32_t glyph_count, uint8_t *marks,
                                uint32_t glyph, int depth) {
  if (depth > 64) return;
  uint32_t off = 0, len = 0;
  if (morvek_ttf_glyph_range(f->data, &f->loca, glyph, long_format, &off, &len) != 0) return;
  if (static_cast<uint64_t>(off) + len > f->glyf.length) return;
  const uint8_t *g = f->data + f->glyf.offset + off;
  each_component(g, len, [&](uint32_t comp, uint32_t) {
    // The mark is set before descending, so components that refer back to each other cannot
    // recurse forever. The depth limit separately bounds the stack on a long chain.
    if (comp < glyph_count && !marks[comp]) {
      marks[comp] = 1;
      morvek_ttf_mark_components(f, long_format, glyph_count, marks, comp, depth + 1);
    }
  });
}

// Adds the data up as big-endian 32-bit words, wrapping on overflow. A tail of one to three bytes
// counts as a word padded with zeros, so 5 bytes make two words and the sum matches that of the
// padded table in the file.
int morvek_ttf_table_checksum(const uint8_t *data, size_t length, uint32_t *sum) {
  uint32_t s = 0;
  size_t words = length / 4;
  for (size_t i = 0; i < words; i++) {
    if ((i & 1023) == 0 && morvek_intr_check()) return MORVEK_PDF_EINTR;
    s += be32(data + 4 * i);
  }
  if (length % 4) {
    uint8_t last[4] = {0, 0, 0, 0};
    memcpy(last, data + 4 * words, length % 4);
    s += be32(last);
  }
  *sum = s;
  return 0;
}

int morvek_ttf_buf_put16(morvek_ttf_buf_t *b, uint32_t v) {
  uint8_t x[2];
  set16(x, v);
  if (b->length + 2 > b->capacity) {
    size_t cap = b->capacity ? b->capacity : 256;
    while (cap < b->length + 2) cap *= 2;
    // The result goes into a separate pointer so that a failed realloc leaves the buffer valid and
    // still owned by b.
    auto *g = static_cast<uint8_t *>(realloc(b->data, cap));
    if (!g) return MORVEK_PDF_ENOMEM;
    b->data = g;
    b->capacity = cap;
  }
  memcpy(b->data + b->length, x, 2);
  b->length += 2;
  return 0;
}

// Writes the high half first, which keeps the value big-endian. If the second write fails, the
// first two bytes remain in the buffer.
int morvek_ttf_buf_put32(morvek_ttf_buf_t *b, uint32_t v) {
  int rc = morvek_ttf_buf_put16(b, v >> 16);
  return rc ? rc : morvek_ttf_buf_put16(b, v & 0xFFFF);
}

// Falls back to 1000 when the head table is missing or short, or the value lies outside 16 to
// 16384. The result is therefore never zero, and morvek_ttf_metrics can divide by it.
int morvek_ttf_units_per_em(const morvek_ttf_font_t *f) {
  if (!f || !f->head.present || f->head.length < 20) return 1000;
  int u = be16(f->data + f->head.offset + 18);
  return (u < 16 || u > 16384) ? 1000 : u;
}

int morvek_ttf_advances(const morvek_ttf_font_t *f, uint16_t *widths, size_t count) {
  if (!f->hhea.present || f->hhea.length < 36 || !f->hmtx.present) return kErrTable;
  uint16_t metrics = be16(f->data + f->hhea.offset + 34);
  const uint8_t *h = f->data + f->hmtx.offset;
  uint16_t last = 0;
  for (size_t i = 0; i < count; i++) {
    // hmtx may hold fewer long records than there are glyphs. Later glyphs then share the last
    // advance read, as in a fixed-width font with a single record.
    if (i < metrics && 4 * i + 2 <= f->hmtx.length) last = be16(h + 4 * i);
    widths[i] = (i < metrics && 4 * i + 2 <= f->hmtx.length) ? be16(h + 4 * i) : last;
  }
  return 0;
}

int morvek_ttf_metrics(const char *path, int *ascent, int *descent, int *cap_height, int *stem_v, int bbox[4]) {
  if (!path || !ascent || !descent || !cap_height || !stem_v || !bbox) return MORVEK_PDF_EINVAL;
  loaded_font lf;
  int rc = lf.load(path);
  if (rc) return rc;
  const morvek_ttf_font_t &f = lf.font;
  if (!f.head.present || f.head.length < 54 || !f.hhea.present || f.hhea.length < 36) return kErrTable;
  const uint8_t *head = lf.at(f.head), *hhea = lf.at(f.hhea);
  int box[4] = {sbe16(head + 36), sbe16(head + 38), sbe16(head + 40), sbe16(head + 42)};
  int asc = sbe16(hhea + 4), desc = sbe16(hhea + 6);
  // A guess from the hhea ascent, taken before the OS/2 values may replace asc. It stands only if
  // OS/2 gives no cap height.
  int cap = static_cast<int>(0.7 * asc);
  if (f.os2.present && f.os2.length >= 96) {
    const uint8_t *os2 = lf.at(f.os2);
    int sc = sbe16(os2 + 88);
    if (sc != 0) cap = sc;
    int ta = sbe16(os2 + 68), td = sbe16(os2 + 70);
    // The OS/2 pair replaces the hhea pair as a whole, so ascent and descent come from the same
    // table. Both being zero is read as not set.
    if (ta != 0 || td != 0) {
      asc = ta;
      desc = td;
    }
  }
  // In PDF units (1000 per em), as the font descriptor wants them.
  const double scale = 1000.0 / morvek_ttf_units_per_em(&f);
  // Rounds to nearest, with halves going away from zero, because the cast alone truncates. At 2048
  // units per em, 1900 becomes 928 and -500 becomes -244.
  auto sc = [scale](int v) { return static_cast<int>(v * scale + (v < 0 ? -0.5 : 0.5)); };
  *ascent = sc(asc);
  *descent = sc(desc);
  *cap_height = sc(cap);
  *stem_v = 80;
  for (int i = 0; i < 4; i++) bbox[i] = sc(box[i]);
  return 0;
}

// ---- Subset ----------------------------------------------------------------------------

namespace {

struct out_table {
  uint32_t tag;
  std::vector<uint8_t> data;
};

void append16(std::vector<uint8_t> &v, uint32_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}
void append32(std::vector<uint8_t> &v, uint32_t x) {
  append16(v, x >> 16);
  append16(v, x & 0xFFFF);
}

// A subset cmap from sorted (code point, new glyph) pairs.
std::vector<uint8_t> build_cmap(const std::vector<std::pair<uint32_t, uint32_t>> &pairs) {
  struct seg {
    uint32_t start, end, gid;
  };
  std::vector<seg> segs;
  // Joins neighbours into one segment while code point and glyph both rise by one. The pairs
  // (65,1), (66,2), (67,3), (70,4) give two segments, 65 to 67 and 70 alone. This works only on
  // input that is sorted and free of repeated code points.
  for (auto &[cp, g] : pairs) {
    if (!segs.empty() && segs.back().end + 1 == cp && segs.back().gid + (cp - segs.back().start) == g)
      segs.back().end = cp;
    else
      segs.push_back({cp, cp, g});
  }
  bool bmp = pairs.empty() || pairs.back().first < 0x10000;
  // One extra segment for the closing 0xFFFF entry that format 4 requires.
  size_t n4 = segs.size() + 1;
  size_t len4 = 16 + 8 * n4;
  std::vector<uint8_t> t;
  // Format 4 holds only 16-bit code points and a 16-bit length. If either is exceeded, the code
  // below writes format 12 under encoding 10 instead.
  if (bmp && n4 < 8192 && len4 < 65536) {
    append16(t, 0);
    append16(t, 1);
    append16(t, 3);
    append16(t, 1);
    append32(t, 12);
    append16(t, 4);
    append16(t, static_cast<uint32_t>(len4));
    append16(t, 0);
    append16(t, static_cast<uint32_t>(2 * n4));
    // The largest power of two not above n4 feeds the binary search fields. With n4 = 3, pow is 2
    // and log is 1, so the three fields are 4, 1 and 2.
    uint32_t pow = 1, log = 0;
    while (pow * 2 <= n4) pow *= 2, log++;
    append16(t, 2 * pow);
    append16(t, log);
    append16(t, static_cast<uint32_t>(2 * n4 - 2 * pow));
    for (auto &s : segs) append16(t, s.end);
    append16(t, 0xFFFF);
    append16(t, 0);  // reservedPad
    for (auto &s : segs) append16(t, s.start);
    append16(t, 0xFFFF);
    // The delta takes a segment's start to its first glyph modulo 65536: start 65 and glyph 1 give
    // 0xFFC0. The closing segment uses 1, which sends 0xFFFF to glyph 0.
    for (auto &s : segs) append16(t, (s.gid - s.start) & 0xFFFF);
    append16(t, 1);
    // Zero range offsets tell readers to use the delta alone, so no glyph id array follows.
    for (size_t i = 0; i < n4; i++) append16(t, 0);
    return t;
  }
  append16(t, 0);
  append16(t, 1);
  append16(t, 3);
  append16(t, 10);
  append32(t, 12);
  append16(t, 12);
  append16(t, 0);
  append32(t, static_cast<uint32_t>(16 + 12 * segs.size()));
  append32(t, 0);
  append32(t, static_cast<uint32_t>(segs.size()));
  for (auto &s : segs) {
    append32(t, s.start);
    append32(t, s.end);
    append32(t, s.gid);
  }
  return t;
}

// Every (code point, old glyph) the chosen subtables map.
void collect_pairs(const morvek_ttf_cmap_t &c, std::vector<std::pair<uint32_t, uint32_t>> &out) {
  // Formats 4 and 12 are both collected, so a code point can appear twice in out; the caller sorts
  // and removes repeats. Formats 6 and 0 are read only when no better one is present.
  if (c.has4) {
    const uint8_t *s = c.data + c.off4;
    size_t segs = be16(s + 6) / 2;
    if (14 + 4ull * segs + 2 <= c.len4) {
      const uint8_t *ends = s + 14, *starts = ends + 2 * segs + 2;
      for (size_t i = 0; i < segs; i++) {
        uint32_t a = be16(starts + 2 * i), b = be16(ends + 2 * i);
        // Leaves out the closing segment, and the next line trims 0xFFFF from a real segment that
        // reaches it, because that code is format 4's end marker.
        if (b == 0xFFFF && a == 0xFFFF) continue;
        if (b == 0xFFFF) b = 0xFFFE;
        for (uint32_t cp = a; cp <= b; cp++) out.push_back({cp, morvek_ttf_cmap_lookup(&c, cp)});
      }
    }
  }
  if (c.has12) {
    const uint8_t *s = c.data + c.off12;
    uint32_t groups = be32(s + 12);
    if (16 + 12ull * groups > c.len12) groups = static_cast<uint32_t>((c.len12 - 16) / 12);
    for (uint32_t i = 0; i < groups; i++) {
      const uint8_t *g = s + 16 + 12u * i;
      uint32_t a = be32(g), b = std::min<uint32_t>(be32(g + 4), 0x10FFFF), gid = be32(g + 8);
      if (b < a || b - a > 0x10FFFF) continue;
      for (uint64_t cp = a; cp <= b; cp++) {
        uint64_t id = gid + (cp - a);
        if (id <= 0xFFFF) out.push_back({static_cast<uint32_t>(cp), static_cast<uint32_t>(id)});
      }
    }
  }
  if (!c.has4 && !c.has12 && c.has6) {
    const uint8_t *s = c.data + c.off6;
    uint16_t first = be16(s + 6), count = be16(s + 8);
    for (uint32_t k = 0; k < count && 10 + 2ull * k + 2 <= c.len6; k++) out.push_back({first + k, be16(s + 10 + 2 * k)});
  }
  if (!c.has4 && !c.has12 && !c.has6 && c.has0)
    for (uint32_t cp = 0; cp < 256; cp++) out.push_back({cp, c.data[c.off0 + 6 + cp]});
}

}  // namespace

// Builds a font with the requested glyphs, glyph 0 and all the components found, renumbered
// without gaps in source order. If 0, 5 and 9 are kept they become 0, 1 and 2. Glyph ids in page
// text must be renumbered the same way to match. The result lives in the arena.
int morvek_ttf_subset(const char *path, const uint32_t *glyphs, size_t count, morvek_arena_t *arena, uint8_t **font,
                      size_t *font_len) {
  if (!path || !arena || !font || !font_len || (count && !glyphs)) return MORVEK_PDF_EINVAL;
  loaded_font lf;
  int rc = lf.load(path);
  if (rc) return rc;
  const morvek_ttf_font_t &f = lf.font;
  if (!f.head.present || !f.hhea.present || !f.maxp.present || !f.hmtx.present) return kErrTable;
  if (!f.glyf.present || !f.loca.present) return f.version == tag("OTTO") ? kErrCff : kErrTable;
  if (f.head.length < 54 || f.maxp.length < 6 || f.hhea.length < 36) return kErrTable;
  const uint8_t *head = lf.at(f.head);
  int16_t loc_format = sbe16(head + 50);
  if (loc_format != 0 && loc_format != 1) return kErrTable;
  const int long_format = loc_format;
  morvek_ttf_cmap_t cm;
  // A font without a usable character map can still be subset; its new cmap then maps nothing.
  bool have_cmap = f.cmap.present && morvek_ttf_select_cmap(&f, &cm) == 0;

  const uint32_t num = be16(lf.at(f.maxp) + 4);
  std::vector<uint8_t> marks(num ? num : 1, 0);
  // Glyph 0 is the missing-glyph shape and has to stay at index 0. Requested ids beyond the font's
  // glyph count are ignored.
  if (num) marks[0] = 1;
  for (size_t i = 0; i < count; i++)
    if (glyphs[i] < num) marks[glyphs[i]] = 1;
  for (uint32_t g = 0; g < num; g++) {
    if (morvek_intr_check()) return MORVEK_PDF_EINTR;
    if (marks[g]) morvek_ttf_mark_components(&f, long_format, num, marks.data(), g, 0);
  }
  // -1 marks a dropped glyph. Numbers are given in ascending source order, so kept[new] and
  // old_to_new[old] are inverses of each other.
  std::vector<int32_t> old_to_new(num, -1);
  std::vector<uint32_t> kept;
  for (uint32_t g = 0; g < num; g++)
    if (marks[g]) {
      old_to_new[g] = static_cast<int32_t>(kept.size());
      kept.push_back(g);
    }

  // glyf and loca (long offsets).
  std::vector<uint8_t> glyf, loca;
  for (uint32_t old : kept) {
    if (morvek_intr_check()) return MORVEK_PDF_EINTR;
    // The offset is recorded before the glyph is added. An empty or unreadable glyph adds no
    // bytes, so its entry equals the next one, which is how loca expresses no outline.
    append32(loca, static_cast<uint32_t>(glyf.size()));
    uint32_t off = 0, len = 0;
    if (morvek_ttf_glyph_range(f.data, &f.loca, old, long_format, &off, &len) == 0 && len &&
        static_cast<uint64_t>(off) + len <= f.glyf.length) {
      size_t at = glyf.size();
      const uint8_t *src = f.data + f.glyf.offset + off;
      glyf.insert(glyf.end(), src, src + len);
      // Walks the source bytes but patches the copy, so the ids read are still the old ones. If
      // glyph 9 uses glyph 5 and they become 2 and 1, the stored 5 is rewritten as 1.
      each_component(src, len, [&](uint32_t comp, uint32_t p) {
        if (comp < num && old_to_new[comp] >= 0) set16(glyf.data() + at + p, static_cast<uint32_t>(old_to_new[comp]));
      });
      while (glyf.size() % 4) glyf.push_back(0);
    }
  }
  // loca needs one entry more than there are glyphs, so that the last glyph's length can be
  // derived.
  append32(loca, static_cast<uint32_t>(glyf.size()));

  // hmtx: one long metric per kept glyph.
  std::vector<uint8_t> hmtx;
  const uint16_t src_metrics = be16(lf.at(f.hhea) + 34);
  const uint8_t *h = lf.at(f.hmtx);
  for (uint32_t old : kept) {
    if (morvek_intr_check()) return MORVEK_PDF_EINTR;
    uint32_t adv = 0, lsb = 0;
    if (old < src_metrics) {
      if (4ull * old + 4 <= f.hmtx.length) adv = be16(h + 4 * old), lsb = be16(h + 4 * old + 2);
    } else if (src_metrics > 0 && 4ull * src_metrics <= f.hmtx.length) {
      adv = be16(h + 4 * (src_metrics - 1));
      // Past the long records the table holds bare side bearings of two bytes each. With 3 long
      // records, glyph 5 takes its advance from byte 8 and its bearing from byte 12 + 2 * 2 = 16.
      uint64_t at = 4ull * src_metrics + 2ull * (old - src_metrics);
      lsb = at + 2 <= f.hmtx.length ? be16(h + at) : 0;
    }
    append16(hmtx, adv);
    append16(hmtx, lsb);
  }

  // cmap: the code points whose glyphs are kept.
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  if (have_cmap) {
    std::vector<std::pair<uint32_t, uint32_t>> all;
    collect_pairs(cm, all);
    for (auto &[cp, g] : all)
      if (g && g < num && old_to_new[g] > 0) pairs.push_back({cp, static_cast<uint32_t>(old_to_new[g])});
    // Sorting orders equal code points by new glyph, so the duplicate removal keeps the lowest one
    // where two subtables disagree. build_cmap needs this order and uniqueness.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end(),
                            [](const auto &a, const auto &b) { return a.first == b.first; }),
                pairs.end());
  }

  std::vector<out_table> tables;
  tables.push_back({tag("cmap"), build_cmap(pairs)});
  tables.push_back({tag("glyf"), std::move(glyf)});
  std::vector<uint8_t> nhead(head, head + 54);
  // The checksum adjustment must be zero while the head table and the whole file are summed; the
  // real value is written at the very end.
  set32(nhead.data() + 8, 0);
  // Declares long loca offsets, matching the 32-bit entries written above whatever the source
  // used.
  set16(nhead.data() + 50, 1);
  tables.push_back({tag("head"), nhead});
  std::vector<uint8_t> nhhea(lf.at(f.hhea), lf.at(f.hhea) + 36);
  // Must equal the number of long records in the new hmtx, which has one for each kept glyph.
  set16(nhhea.data() + 34, static_cast<uint32_t>(kept.size()));
  tables.push_back({tag("hhea"), nhhea});
  tables.push_back({tag("hmtx"), std::move(hmtx)});
  tables.push_back({tag("loca"), std::move(loca)});
  std::vector<uint8_t> nmaxp(lf.at(f.maxp), lf.at(f.maxp) + f.maxp.length);
  set16(nmaxp.data() + 4, static_cast<uint32_t>(kept.size()));
  tables.push_back({tag("maxp"), nmaxp});
  auto copy = [&](const morvek_ttf_table_t &t, uint32_t tg) {
    if (t.present) tables.push_back({tg, std::vector<uint8_t>(lf.at(t), lf.at(t) + t.length)});
  };
  copy(f.name, tag("name"));
  copy(f.os2, tag("OS/2"));
  // Glyph names would refer to the source's glyph count: format 3 has none.
  if (f.post.present && f.post.length >= 32) {
    std::vector<uint8_t> post(lf.at(f.post), lf.at(f.post) + 32);
    set32(post.data(), 0x00030000);
    tables.push_back({tag("post"), post});
  }
  // The glyphs keep their instructions, so the programs they call stay.
  copy(f.cvt, tag("cvt "));
  copy(f.fpgm, tag("fpgm"));
  copy(f.prep, tag("prep"));
  copy(f.gasp, tag("gasp"));
  // The directory has to be in ascending tag order for readers that search it by halves. Comparing
  // tags as numbers puts OS/2 before the lower-case names.
  std::sort(tables.begin(), tables.end(), [](const out_table &a, const out_table &b) { return a.tag < b.tag; });

  const uint32_t nt = static_cast<uint32_t>(tables.size());
  uint32_t pow = 1, log = 0;
  while (pow * 2 <= nt) pow *= 2, log++;
  std::vector<uint8_t> out;
  append32(out, 0x00010000);
  append16(out, nt);
  append16(out, 16 * pow);
  append16(out, log);
  // With 13 tables pow is 8 and log is 3, so the search fields are 128, 3 and 80.
  append16(out, 16 * nt - 16 * pow);
  size_t at = 12 + 16 * nt;
  std::vector<size_t> offsets;
  for (auto &t : tables) {
    uint32_t sum = 0;
    rc = morvek_ttf_table_checksum(t.data.data(), t.data.size(), &sum);
    if (rc) return rc;
    append32(out, t.tag);
    append32(out, sum);
    append32(out, static_cast<uint32_t>(at));
    append32(out, static_cast<uint32_t>(t.data.size()));
    offsets.push_back(at);
    // Space is reserved up to the next multiple of 4 while the record keeps the true length: head
    // has 54 bytes but takes 56. The padding in the copy loop below must follow the same rule, or
    // the recorded offsets would be wrong.
    at += (t.data.size() + 3) / 4 * 4;
  }
  size_t head_at = 0;
  for (size_t i = 0; i < tables.size(); i++) {
    if (tables[i].tag == tag("head")) head_at = offsets[i];
    out.insert(out.end(), tables[i].data.begin(), tables[i].data.end());
    while (out.size() % 4) out.push_back(0);
  }
  uint32_t whole = 0;
  rc = morvek_ttf_table_checksum(out.data(), out.size(), &whole);
  if (rc) return rc;
  // 0xB1B0AFBA is the total that the TrueType format prescribes for a finished font. Storing the
  // difference at byte 8 of head brings the file to that sum, so nothing in out may change after
  // this.
  set32(out.data() + head_at + 8, 0xB1B0AFBAu - whole);
  return copy_to_arena(arena, out, font, font_len);
}

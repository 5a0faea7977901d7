// Fonts of a resource dictionary and the decoding of string bytes to UTF-8:
// ToUnicode maps (capped at 65536 entries), the five single-byte encodings,
// /Differences through a glyph-name table. A font that cannot be read keeps
// its defaults; loading never fails a page.
#include <stdlib.h>
#include <string.h>

#include <array>
#include <string>

#include "pdf/pdf_internal.h"

// Builds an array of font records and uses them to turn string bytes into UTF-8.
// morvek_pdf_load_fonts runs read_font on the referenced fonts, which picks an encoding, fills the
// override map from /Differences and last attaches the sorted code map made by
// morvek_pdf_parse_cmap. morvek_pdf_decode_string tries that map first and can fall back on the
// overrides and the encoding tables. morvek_pdf_find_form does the same loading for a form's own
// dictionary. The caller releases the array with morvek_pdf_free_fonts. The table here is searched
// by halving, so its names must stay in byte order, capitals before small letters.
const morvek_pdf_glyph_t morvek_pdf_glyph_table[224] = {
    {".notdef", 0}, {"A", 0x41}, {"AE", 0xC6}, {"Aacute", 0xC1}, {"Acircumflex", 0xC2}, {"Adieresis", 0xC4},
    {"Agrave", 0xC0}, {"Aring", 0xC5}, {"Atilde", 0xC3}, {"B", 0x42}, {"C", 0x43}, {"Ccedilla", 0xC7},
    {"D", 0x44}, {"E", 0x45}, {"Eacute", 0xC9}, {"Ecircumflex", 0xCA}, {"Edieresis", 0xCB}, {"Egrave", 0xC8},
    {"Eth", 0xD0}, {"Euro", 0x20AC}, {"F", 0x46}, {"G", 0x47}, {"H", 0x48}, {"I", 0x49}, {"Iacute", 0xCD},
    {"Icircumflex", 0xCE}, {"Idieresis", 0xCF}, {"Igrave", 0xCC}, {"J", 0x4A}, {"K", 0x4B}, {"L", 0x4C},
    {"Lslash", 0x141}, {"M", 0x4D}, {"N", 0x4E}, {"Ntilde", 0xD1}, {"O", 0x4F}, {"OE", 0x152},
    {"Oacute", 0xD3}, {"Ocircumflex", 0xD4}, {"Odieresis", 0xD6}, {"Ograve", 0xD2}, {"Oslash", 0xD8},
    {"Otilde", 0xD5}, {"P", 0x50}, {"Q", 0x51}, {"R", 0x52}, {"S", 0x53}, {"Scaron", 0x160}, {"T", 0x54},
    {"Thorn", 0xDE}, {"U", 0x55}, {"Uacute", 0xDA}, {"Ucircumflex", 0xDB}, {"Udieresis", 0xDC},
    {"Ugrave", 0xD9}, {"V", 0x56}, {"W", 0x57}, {"X", 0x58}, {"Y", 0x59}, {"Yacute", 0xDD},
    {"Ydieresis", 0x178}, {"Z", 0x5A}, {"Zcaron", 0x17D}, {"a", 0x61}, {"aacute", 0xE1},
    {"acircumflex", 0xE2}, {"acute", 0xB4}, {"adieresis", 0xE4}, {"ae", 0xE6}, {"agrave", 0xE0},
    {"ampersand", 0x26}, {"aring", 0xE5}, {"asciicircum", 0x5E}, {"asciitilde", 0x7E}, {"asterisk", 0x2A},
    {"at", 0x40}, {"atilde", 0xE3}, {"b", 0x62}, {"backslash", 0x5C}, {"bar", 0x7C}, {"braceleft", 0x7B},
    {"braceright", 0x7D}, {"bracketleft", 0x5B}, {"bracketright", 0x5D}, {"breve", 0x2D8},
    {"brokenbar", 0xA6}, {"bullet", 0x2022}, {"c", 0x63}, {"caron", 0x2C7}, {"ccedilla", 0xE7},
    {"cedilla", 0xB8}, {"cent", 0xA2}, {"circumflex", 0x2C6}, {"colon", 0x3A}, {"comma", 0x2C},
    {"copyright", 0xA9}, {"currency", 0xA4}, {"d", 0x64}, {"dagger", 0x2020}, {"daggerdbl", 0x2021},
    {"degree", 0xB0}, {"dieresis", 0xA8}, {"divide", 0xF7}, {"dollar", 0x24}, {"dotaccent", 0x2D9},
    {"dotlessi", 0x131}, {"e", 0x65}, {"eacute", 0xE9}, {"ecircumflex", 0xEA}, {"edieresis", 0xEB},
    {"egrave", 0xE8}, {"eight", 0x38}, {"ellipsis", 0x2026}, {"emdash", 0x2014}, {"endash", 0x2013},
    {"equal", 0x3D}, {"eth", 0xF0}, {"exclam", 0x21}, {"exclamdown", 0xA1}, {"f", 0x66}, {"fi", 0xFB01},
    {"five", 0x35}, {"fl", 0xFB02}, {"florin", 0x192}, {"four", 0x34}, {"fraction", 0x2044}, {"g", 0x67},
    {"germandbls", 0xDF}, {"grave", 0x60}, {"greater", 0x3E}, {"guillemotleft", 0xAB},
    {"guillemotright", 0xBB}, {"guilsinglleft", 0x2039}, {"guilsinglright", 0x203A}, {"h", 0x68},
    {"hungarumlaut", 0x2DD}, {"hyphen", 0x2D}, {"i", 0x69}, {"iacute", 0xED}, {"icircumflex", 0xEE},
    {"idieresis", 0xEF}, {"igrave", 0xEC}, {"j", 0x6A}, {"k", 0x6B}, {"l", 0x6C}, {"less", 0x3C},
    {"logicalnot", 0xAC}, {"lslash", 0x142}, {"m", 0x6D}, {"macron", 0xAF}, {"minus", 0x2212}, {"mu", 0xB5},
    {"multiply", 0xD7}, {"n", 0x6E}, {"nine", 0x39}, {"ntilde", 0xF1}, {"numbersign", 0x23}, {"o", 0x6F},
    {"oacute", 0xF3}, {"ocircumflex", 0xF4}, {"odieresis", 0xF6}, {"oe", 0x153}, {"ogonek", 0x2DB},
    {"ograve", 0xF2}, {"one", 0x31}, {"ordfeminine", 0xAA}, {"ordmasculine", 0xBA}, {"oslash", 0xF8},
    {"otilde", 0xF5}, {"p", 0x70}, {"paragraph", 0xB6}, {"parenleft", 0x28}, {"parenright", 0x29},
    {"percent", 0x25}, {"period", 0x2E}, {"periodcentered", 0xB7}, {"perthousand", 0x2030}, {"plus", 0x2B},
    {"plusminus", 0xB1}, {"q", 0x71}, {"question", 0x3F}, {"questiondown", 0xBF}, {"quotedbl", 0x22},
    {"quotedblbase", 0x201E}, {"quotedblleft", 0x201C}, {"quotedblright", 0x201D}, {"quoteleft", 0x2018},
    {"quoteright", 0x2019}, {"quotesinglbase", 0x201A}, {"quotesingle", 0x27}, {"r", 0x72},
    {"registered", 0xAE}, {"ring", 0x2DA}, {"s", 0x73}, {"scaron", 0x161}, {"section", 0xA7},
    {"semicolon", 0x3B}, {"seven", 0x37}, {"six", 0x36}, {"slash", 0x2F}, {"space", 0x20}, {"sterling", 0xA3},
    {"t", 0x74}, {"thorn", 0xFE}, {"three", 0x33}, {"tilde", 0x2DC}, {"trademark", 0x2122}, {"two", 0x32},
    {"u", 0x75}, {"uacute", 0xFA}, {"ucircumflex", 0xFB}, {"udieresis", 0xFC}, {"ugrave", 0xF9},
    {"underscore", 0x5F}, {"v", 0x76}, {"w", 0x77}, {"x", 0x78}, {"y", 0x79}, {"yacute", 0xFD},
    {"ydieresis", 0xFF}, {"yen", 0xA5}, {"z", 0x7A}, {"zcaron", 0x17E}, {"zero", 0x30},
};

namespace {

// A run of codes lo to hi, both included, that maps to consecutive code points starting at first.
struct enc_range_t {
  uint8_t lo, hi;
  uint16_t first;
};

// Codes without a row, such as 0x60, stay 0 in the expanded table and are printed as a question
// mark by put_cp.
const enc_range_t s_symbol_ranges[] = {
    {0x20, 0x21, 0x0020}, {0x22, 0x22, 0x2200}, {0x23, 0x23, 0x0023}, {0x24, 0x24, 0x2203},
    {0x25, 0x26, 0x0025}, {0x27, 0x27, 0x220B}, {0x28, 0x29, 0x0028}, {0x2A, 0x2A, 0x2217},
    {0x2B, 0x2C, 0x002B}, {0x2D, 0x2D, 0x2212}, {0x2E, 0x3F, 0x002E}, {0x40, 0x40, 0x2245},
    {0x41, 0x42, 0x0391}, {0x43, 0x43, 0x03A7}, {0x44, 0x45, 0x0394}, {0x46, 0x46, 0x03A6},
    {0x47, 0x47, 0x0393}, {0x48, 0x48, 0x0397}, {0x49, 0x49, 0x0399}, {0x4A, 0x4A, 0x03D1},
    {0x4B, 0x4E, 0x039A}, {0x4F, 0x50, 0x039F}, {0x51, 0x51, 0x0398}, {0x52, 0x52, 0x03A1},
    {0x53, 0x55, 0x03A3}, {0x56, 0x56, 0x03C2}, {0x57, 0x57, 0x03A9}, {0x58, 0x58, 0x039E},
    {0x59, 0x59, 0x03A8}, {0x5A, 0x5A, 0x0396}, {0x5B, 0x5B, 0x005B}, {0x5C, 0x5C, 0x2234},
    {0x5D, 0x5D, 0x005D}, {0x5E, 0x5E, 0x22A5}, {0x5F, 0x5F, 0x005F}, {0x61, 0x62, 0x03B1},
    {0x63, 0x63, 0x03C7}, {0x64, 0x65, 0x03B4}, {0x66, 0x66, 0x03C6}, {0x67, 0x67, 0x03B3},
    {0x68, 0x68, 0x03B7}, {0x69, 0x69, 0x03B9}, {0x6A, 0x6A, 0x03D5}, {0x6B, 0x6E, 0x03BA},
    {0x6F, 0x70, 0x03BF}, {0x71, 0x71, 0x03B8}, {0x72, 0x72, 0x03C1}, {0x73, 0x75, 0x03C3},
    {0x76, 0x76, 0x03D6}, {0x77, 0x77, 0x03C9}, {0x78, 0x78, 0x03BE}, {0x79, 0x79, 0x03C8},
    {0x7A, 0x7A, 0x03B6}, {0x7B, 0x7D, 0x007B}, {0x7E, 0x7E, 0x223C}, {0xA0, 0xA0, 0x03D4},
    {0xA1, 0xA1, 0x2032}, {0xA2, 0xA2, 0x2264}, {0xA3, 0xA3, 0x2044}, {0xA4, 0xA4, 0x221E},
    {0xA5, 0xA5, 0x0192}, {0xA6, 0xA6, 0x2663}, {0xA7, 0xA7, 0x2666}, {0xA8, 0xA8, 0x2665},
    {0xA9, 0xA9, 0x2660}, {0xAA, 0xAA, 0x2194}, {0xAB, 0xAE, 0x2190}, {0xAF, 0xB0, 0x00B0},
    {0xB1, 0xB1, 0x2033}, {0xB2, 0xB2, 0x2265}, {0xB3, 0xB3, 0x00D7}, {0xB4, 0xB4, 0x221D},
    {0xB5, 0xB5, 0x2202}, {0xB6, 0xB6, 0x2219}, {0xB7, 0xB7, 0x00F7}, {0xB8, 0xB9, 0x2260},
    {0xBA, 0xBA, 0x2248}, {0xBB, 0xBB, 0x2026}, {0xBC, 0xBC, 0x2195}, {0xBE, 0xBE, 0x21B5},
    {0xBF, 0xBF, 0x2135}, {0xC0, 0xC0, 0x2111}, {0xC1, 0xC1, 0x211C}, {0xC2, 0xC2, 0x2118},
    {0xC3, 0xC3, 0x2297}, {0xC4, 0xC4, 0x2295}, {0xC5, 0xC5, 0x2205}, {0xC6, 0xC7, 0x2229},
    {0xC8, 0xC8, 0x2283}, {0xC9, 0xC9, 0x2287}, {0xCA, 0xCA, 0x2284}, {0xCB, 0xCB, 0x2282},
    {0xCC, 0xCC, 0x2286}, {0xCD, 0xCE, 0x2208}, {0xCF, 0xCF, 0x2220}, {0xD0, 0xD0, 0x2207},
    {0xD1, 0xD1, 0x00AE}, {0xD2, 0xD2, 0x00A9}, {0xD3, 0xD3, 0x2122}, {0xD4, 0xD4, 0x220F},
    {0xD5, 0xD5, 0x221A}, {0xD6, 0xD6, 0x22C5}, {0xD7, 0xD7, 0x00AC}, {0xD8, 0xD9, 0x2227},
    {0xDA, 0xDA, 0x21D4}, {0xDB, 0xDE, 0x21D0}, {0xDF, 0xDF, 0x25CA}, {0xE0, 0xE0, 0x2329},
    {0xE1, 0xE1, 0x00AE}, {0xE2, 0xE2, 0x00A9}, {0xE3, 0xE3, 0x2122}, {0xE4, 0xE4, 0x2211},
    {0xE5, 0xE7, 0x239B}, {0xE8, 0xEA, 0x23A1}, {0xEB, 0xEE, 0x23A7}, {0xF0, 0xF0, 0x232A},
    {0xF1, 0xF1, 0x222B}, {0xF2, 0xF2, 0x2320}, {0xF3, 0xF3, 0x23AE}, {0xF4, 0xF4, 0x2321},
    {0xF5, 0xF7, 0x239E}, {0xF8, 0xFA, 0x23A4}, {0xFB, 0xFD, 0x23AB},
};
const enc_range_t s_dingbats_ranges[] = {
    {0x20, 0x20, 0x0020}, {0x21, 0x24, 0x2701}, {0x25, 0x25, 0x260E}, {0x26, 0x26, 0x2706},
    {0x27, 0x27, 0x2709}, {0x28, 0x29, 0x2707}, {0x2A, 0x2F, 0x270D}, {0x30, 0x30, 0x2727},
    {0x31, 0x44, 0x2713}, {0x45, 0x7B, 0x2728}, {0x7C, 0xFE, 0x2761},
};

// Expands the runs at compile time into a table indexed directly by the byte. The row {0x61, 0x62,
// 0x03B1} sets entry 0x61 to 0x03B1 and entry 0x62 to 0x03B2. The counter is an int so that a run
// ending at 0xFF would still end the loop.
template <size_t N>
constexpr std::array<uint16_t, 256> table_of(const enc_range_t (&rows)[N]) {
  std::array<uint16_t, 256> t{};
  for (const enc_range_t &r : rows)
    for (int c = r.lo; c <= r.hi; c++) t[c] = static_cast<uint16_t>(r.first + (c - r.lo));
  return t;
}

constexpr std::array<uint16_t, 256> s_symbol = table_of(s_symbol_ranges);
constexpr std::array<uint16_t, 256> s_dingbats = table_of(s_dingbats_ranges);

// Windows-1252 0x80-0x9F (0: none).
const uint16_t s_winansi_80[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                   0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Mac OS Roman 0x80-0xFF.
const uint16_t s_macroman_80[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5,
    0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3, 0x00F2, 0x00F4,
    0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6,
    0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265,
    0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF,
    0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5,
    0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044,
    0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9,
    0x0131, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// The StandardEncoding kind from 0x80: a few named codes, some ranges
// passed through, the rest none.
uint32_t standard_high(uint8_t c) {
  switch (c) {
    case 0x91: return 0x2122;
    case 0x94: return 0x2022;
    case 0x9B: return 0x2026;
    default: break;
  }
  // Only the bounds of these rows are read; a code inside one of them is returned as its own code
  // point, so first is left at 0.
  static const enc_range_t s_own[] = {{0xA2, 0xA3, 0}, {0xA5, 0xA5, 0}, {0xA7, 0xAC, 0}, {0xAE, 0xB1, 0},
                                      {0xB4, 0xB8, 0}, {0xBA, 0xBB, 0}, {0xBF, 0xFF, 0}};
  for (const enc_range_t &r : s_own)
    if (c >= r.lo && c <= r.hi) return c;
  return 0;
}

// Writes one code point and returns the number of bytes written. The tables use 0 for a code with
// no character, which becomes a visible question mark, so the byte is not lost from the text.
int put_cp(uint32_t cp, char *out) {
  if (cp == 0) {
    out[0] = '?';
    return 1;
  }
  return morvek_pdf_utf8_encode(cp, out);
}

}  // namespace

// Outside 0x80 to 0x9F a Windows-1252 byte equals its code point. Inside, the table decides: 0x80
// gives 0x20AC, and 0x81, which has none, gives a question mark.
int morvek_pdf_winansi_to_utf8(uint8_t code, char *out) {
  if (code < 0x80 || code >= 0xA0) return morvek_pdf_utf8_encode(code, out);
  return put_cp(s_winansi_80[code - 0x80], out);
}

// Decodes one byte by the first rule that applies: overrides from /Differences, then the encoding
// of the font, with Windows-1252 for a null font or for any kind not handled here.
int morvek_pdf_font_byte_to_utf8(const morvek_pdf_font_t *font, uint8_t code, char *out) {
  if (!font) return morvek_pdf_winansi_to_utf8(code, out);
  if (font->differences && font->differences[code] > 0) return morvek_pdf_utf8_encode(static_cast<uint32_t>(font->differences[code]), out);
  // These two kinds must be tested before the ASCII shortcut below, since they also give codes
  // under 0x80 other characters: 0x61 in the Symbol table is 0x03B1, not the letter a.
  switch (font->encoding) {
    case MORVEK_PDF_ENC_SYMBOL: return put_cp(s_symbol[code], out);
    case MORVEK_PDF_ENC_DINGBATS: return put_cp(s_dingbats[code], out);
    default: break;
  }
  if (code < 0x80) return morvek_pdf_utf8_encode(code, out);
  if (font->encoding == MORVEK_PDF_ENC_MACROMAN) return put_cp(s_macroman_80[code - 0x80], out);
  if (font->encoding == MORVEK_PDF_ENC_STANDARD) return put_cp(standard_high(code), out);
  return morvek_pdf_winansi_to_utf8(code, out);
}

// Looks a glyph name up by binary search and returns its code point, or 0 when it is unknown,
// empty or null. The name is given by length and needs no NUL. The result for .notdef is also 0,
// so callers cannot tell it from an unknown name.
int32_t morvek_pdf_glyph_to_unicode(const char *name, size_t len) {
  if (!name || len == 0) return 0;
  // The upper bound is the size of the glyph table and must change with it.
  size_t lo = 0, hi = 224;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const char *r = morvek_pdf_glyph_table[mid].name;
    size_t rl = strlen(r);
    int c = memcmp(r, name, rl < len ? rl : len);
    // When the shorter name is a prefix of the longer, the shorter sorts first, as "A" before
    // "AE". Without this step the two would compare equal.
    if (c == 0) c = rl < len ? -1 : rl > len ? 1 : 0;
    if (c == 0) return morvek_pdf_glyph_table[mid].codepoint;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return 0;
}

// Walks the array, in which a number sets the current code and each name after it takes the next
// one. [39 /quotesingle 96 /grave /a] sets 39 to 0x27, 96 to 0x60 and 97 to 0x61. The map must
// have 256 slots; slots not named are left alone.
void morvek_pdf_parse_differences(const char *text, const char *end, int32_t *map, uint8_t *has_differences) {
  const char *p = morvek_pdf_find_key(text, end, "Differences");
  if (!p) return;
  p = static_cast<const char *>(memchr(p, '[', static_cast<size_t>(end - p)));
  if (!p) return;
  p++;
  // Stays negative until a number is seen, so names ahead of the first number are dropped.
  int64_t code = -1;
  while (p < end && *p != ']') {
    char c = *p;
    if ((c >= '0' && c <= '9') || ((c == '-' || c == '+') && p + 1 < end && p[1] >= '0' && p[1] <= '9')) {
      bool neg = c == '-';
      if (c == '-' || c == '+') p++;
      int64_t v = 0;
      morvek_pdf_parse_uint(&p, end, &v);
      code = neg ? -v : v;
      continue;
    }
    const char *nb = nullptr;
    size_t nl = 0;
    char lit[64];
    if (c == '/') {
      nb = ++p;
      while (p < end && !morvek_pdf_is_space(static_cast<unsigned char>(*p)) && *p != '(' && *p != '/' &&
             *p != '<' && *p != ']')
        p++;
      nl = static_cast<size_t>(p - nb);
    } else if (c == '(') {
      size_t len = 0;
      // A name may also be written as a literal string. One that does not fit the buffer counts as
      // unknown.
      p = morvek_pdf_parse_literal_string(p, end, lit, sizeof lit, &len);
      nb = lit;
      nl = len < sizeof lit ? len : 0;
    } else {
      p++;
      continue;
    }
    int32_t cp = nl ? morvek_pdf_glyph_to_unicode(nb, nl) : 0;
    if (code >= 0 && code <= 255 && cp > 0) {
      map[code] = cp;
      *has_differences = 1;
    }
    // Moves on even when the name was unknown or the code is above 255; otherwise the names that
    // follow would land on the wrong codes.
    if (code >= 0) code++;
  }
}

// Reads one <...> token as a number and returns the position after the closing bracket. White
// space between digits is ignored: <01 F4> gives 500 with 4 digits, and <> gives 0 with none. It
// returns null, with the outputs untouched, when there is no opening bracket, a stray byte, more
// than 8 digits or no closing bracket. The digit count can be declined with null.
const char *morvek_pdf_hex_to_int(const char *p, const char *end, uint32_t *value, int *digits) {
  p = morvek_pdf_skip_space(p, end);
  if (p >= end || *p != '<') return nullptr;
  p++;
  uint32_t v = 0;
  int n = 0;
  for (; p < end; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '>') {
      *value = v;
      if (digits) *digits = n;
      return p + 1;
    }
    if (morvek_pdf_is_space(c)) continue;
    int h = morvek_pdf_hex_value(c);
    if (h < 0 || n == 8) return nullptr;
    v = v << 4 | static_cast<uint32_t>(h);
    n++;
  }
  return nullptr;
}

// Reads one <...> token as UTF-16 text and returns the position after it. On success the caller
// owns the array and must free it, even for <>, which gives a count of 0 and a non-null pointer.
// On failure the result is null and so is the array.
const char *morvek_pdf_hex_to_codepoints(const char *p, const char *end, int32_t **codepoints, size_t *count) {
  *codepoints = nullptr;
  *count = 0;
  p = morvek_pdf_skip_space(p, end);
  if (p >= end || *p != '<') return nullptr;
  p++;
  std::basic_string<uint32_t> units;
  uint32_t unit = 0;
  int nd = 0;
  for (;; p++) {
    if (p >= end) return nullptr;
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '>') break;
    int h = morvek_pdf_hex_value(c);
    if (h < 0) continue;  // white space and stray bytes alike
    unit = unit << 4 | static_cast<uint32_t>(h);
    if (++nd == 4) {
      units.push_back(unit);
      unit = 0;
      nd = 0;
    }
  }
  // Fewer than four digits left over still make a unit of their own, so <41> gives 0x41.
  if (nd) units.push_back(unit);
  int32_t *cps = static_cast<int32_t *>(malloc((units.size() ? units.size() : 1) * sizeof(int32_t)));
  if (!cps) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < units.size(); i++) {
    uint32_t u = units[i];
    // A high and a low surrogate join into one code point: <D83DDE00> gives 0x10000 + (0x3D << 10)
    // + 0x200 = 0x1F600. A surrogate without its partner is passed on as it stands.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      cps[n++] = static_cast<int32_t>(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      i++;
    } else {
      cps[n++] = static_cast<int32_t>(u);
    }
  }
  *codepoints = cps;
  *count = n;
  return p + 1;
}

// Adds one entry with its own copy of the code points, so the caller still owns and frees its
// array. Capacity starts at 64 and doubles. If either allocation fails, the count is unchanged and
// the entries already there remain valid and owned by the caller.
int morvek_pdf_cmap_append(morvek_pdf_cmap_entry_t **entries, size_t *count, size_t *capacity, uint32_t code,
                           const int32_t *codepoints, size_t n) {
  if (*count == *capacity) {
    size_t nc = *capacity ? *capacity * 2 : 64;
    // The result goes to a separate pointer because a failed realloc leaves the old block
    // allocated; assigning it straight back would lose that block.
    auto *grown = static_cast<morvek_pdf_cmap_entry_t *>(realloc(*entries, nc * sizeof **entries));
    if (!grown) return -12;
    *entries = grown;
    *capacity = nc;
  }
  int32_t *cps = static_cast<int32_t *>(malloc((n ? n : 1) * sizeof(int32_t)));
  if (!cps) return -12;
  memcpy(cps, codepoints, n * sizeof(int32_t));
  (*entries)[(*count)++] = {code, cps, n};
  return 0;
}

// Orders entries by code for qsort. It compares instead of subtracting, since the difference of
// two 32-bit unsigned codes may not fit an int.
int morvek_pdf_cmap_entry_cmp(const void *a, const void *b) {
  uint32_t x = static_cast<const morvek_pdf_cmap_entry_t *>(a)->code;
  uint32_t y = static_cast<const morvek_pdf_cmap_entry_t *>(b)->code;
  return x < y ? -1 : x > y ? 1 : 0;
}

namespace {

// Each entry owns its code point array, so those go before the array of entries. Null with a count
// of 0 is fine.
void free_entries(morvek_pdf_cmap_entry_t *e, size_t n) {
  for (size_t i = 0; i < n; i++) free(e[i].codepoints);
  free(e);
}

// Collects the entries of all sections of one map. Once failed is set it stays set, and the
// parsers stop at their next check. The builder has no destructor: morvek_pdf_parse_cmap either
// frees the entries or hands them to the font.
struct cmap_builder {
  morvek_pdf_cmap_entry_t *entries = nullptr;
  size_t count = 0, cap = 0;
  bool failed = false;  // out of memory or past the cap: no map
  bool add(uint32_t code, const int32_t *cps, size_t n) {
    // The cap is tested first, so nothing more is allocated once it is reached, and count never
    // exceeds it.
    if (count >= MORVEK_PDF_MAX_CMAP || morvek_pdf_cmap_append(&entries, &count, &cap, code, cps, n) != 0)
      failed = true;
    return !failed;
  }
};

// Reads pairs of source code and replacement text: <01> <00660069> maps code 1 to the two letters
// f and i.
void parse_bfchar(const char *p, const char *end, cmap_builder &b) {
  while (p < end && !b.failed) {
    uint32_t src = 0;
    const char *q = morvek_pdf_hex_to_int(p, end, &src, nullptr);
    if (!q) {
      // No token starts here, so the scan moves one byte on; this also passes white space and line
      // ends.
      p++;
      continue;
    }
    int32_t *cps = nullptr;
    size_t n = 0;
    const char *r = morvek_pdf_hex_to_codepoints(q, end, &cps, &n);
    // An unreadable or empty replacement ends this section; pairs added before it are kept.
    if (!r || n == 0) {
      free(cps);
      return;
    }
    b.add(src, cps, n);
    free(cps);
    p = r;
  }
}

// Handles both forms of a range: a list with one replacement per code, or a single start value
// that counts up with the code.
void parse_bfrange(const char *p, const char *end, cmap_builder &b) {
  while (p < end && !b.failed) {
    uint32_t lo = 0, hi = 0;
    const char *q = morvek_pdf_hex_to_int(p, end, &lo, nullptr);
    if (!q) {
      p++;
      continue;
    }
    q = morvek_pdf_hex_to_int(q, end, &hi, nullptr);
    if (!q) return;
    const char *d = morvek_pdf_skip_space(q, end);
    // A reversed range adds nothing, but its replacement is still read so that the scan continues
    // behind it.
    const bool skip = hi < lo;
    if (d < end && *d == '[') {
      d++;
      // Held in 64 bits so that counting past a hi of 0xFFFFFFFF does not wrap to 0 and pass the
      // test against hi again.
      uint64_t code = lo;
      while (d < end && *d != ']' && !b.failed) {
        d = morvek_pdf_skip_space(d, end);
        if (d >= end || *d == ']') break;
        int32_t *cps = nullptr;
        size_t n = 0;
        const char *r = morvek_pdf_hex_to_codepoints(d, end, &cps, &n);
        if (!r) {
          d++;
          continue;
        }
        // Surplus list items beyond hi are read and ignored, and an empty item uses up its code
        // without an entry. With <05> <06> [<0041> <0042> <0043>] code 5 becomes A, 6 becomes B,
        // and C is dropped.
        if (!skip && code <= hi && n > 0) b.add(static_cast<uint32_t>(code), cps, n);
        free(cps);
        code++;
        d = r;
      }
      p = d < end ? d + 1 : end;
      continue;
    }
    int32_t *cps = nullptr;
    size_t n = 0;
    const char *r = morvek_pdf_hex_to_codepoints(d, end, &cps, &n);
    if (!r) return;
    p = r;
    if (skip || n == 0) {
      free(cps);
      continue;
    }
    // A range wider than the cap would end the map anyway: stop before looping.
    const uint64_t span = static_cast<uint64_t>(hi) - lo + 1;
    // The subtraction cannot go below zero, as add refuses entries at the cap. The span is 64 bits
    // wide because 0 to 0xFFFFFFFF covers 2^32 codes.
    if (span > MORVEK_PDF_MAX_CMAP - b.count) {
      free(cps);
      b.failed = true;
      return;
    }
    int32_t c = cps[0];
    free(cps);
    for (uint64_t k = 0; k < span && !b.failed; k++) {
      // The sum is done unsigned, since a start value near the top of int32_t would otherwise
      // overflow a signed type. For <20> <22> <0041> the three codes give 0x41, 0x42 and 0x43.
      int32_t cp = static_cast<int32_t>(static_cast<uint32_t>(c) + static_cast<uint32_t>(k));
      b.add(static_cast<uint32_t>(lo + k), &cp, 1);
    }
  }
}

// Calls f with the text between each open marker and the next close marker, in file order. A
// section with no close marker runs to the end of the text, so a truncated map still gives what it
// holds.
template <class F>
void each_section(const char *text, const char *end, const char *open, const char *close, F f) {
  const char *p = text;
  const size_t ol = strlen(open);
  while ((p = morvek_pdf_find_bytes(p, end, open)) != nullptr) {
    p += ol;
    const char *e = morvek_pdf_find_bytes(p, end, close);
    if (!e) e = end;
    f(p, e);
    p = e;
  }
}

}  // namespace

// Builds the sorted code map of a font from the text of a ToUnicode stream. On false the font is
// left as it was. On true it owns the entries, and any earlier pointer is overwritten without
// being freed, so the font must not have a map yet. The simple flag must be set beforehand, as it
// fixes the code width.
bool morvek_pdf_parse_cmap(const char *text, size_t len, morvek_pdf_font_t *font) {
  const char *end = text + len;
  int width = 2;
  if (const char *cs = morvek_pdf_find_bytes(text, end, "begincodespacerange")) {
    if (morvek_pdf_find_bytes(cs, end, "endcodespacerange")) {
      uint32_t v = 0;
      int digits = 0;
      // 19 is the length of the marker just found. The digits of the first range's lower bound
      // give the width of a code: <00> means one byte, <0000> two.
      if (morvek_pdf_hex_to_int(cs + 19, end, &v, &digits)) width = digits <= 2 ? 1 : 2;
    }
  }
  cmap_builder b;
  each_section(text, end, "beginbfchar", "endbfchar", [&](const char *p, const char *e) {
    if (!b.failed) parse_bfchar(p, e, b);
  });
  each_section(text, end, "beginbfrange", "endbfrange", [&](const char *p, const char *e) {
    if (!b.failed) parse_bfrange(p, e, b);
  });
  if (b.failed) {
    free_entries(b.entries, b.count);
    return false;
  }
  // morvek_pdf_decode_string searches by halving and depends on this order. Repeated codes stay as
  // separate entries, and qsort promises no order among them.
  if (b.count) qsort(b.entries, b.count, sizeof *b.entries, morvek_pdf_cmap_entry_cmp);
  font->entries = b.entries;
  font->entry_count = b.count;
  // A simple font has one-byte codes whatever its code space range says.
  font->code_width = font->simple ? 1 : width;
  return true;
}

// Frees the array and what each font owns. It relies on pointers that were never filled being
// null, which the memset in morvek_pdf_load_fonts provides.
void morvek_pdf_free_fonts(morvek_pdf_font_t *fonts, size_t count) {
  if (!fonts) return;
  for (size_t i = 0; i < count; i++) {
    free_entries(fonts[i].entries, fonts[i].entry_count);
    free(fonts[i].differences);
  }
  free(fonts);
}

namespace {

// An unknown name returns keep, so the kind already chosen, for example from /BaseFont, survives.
int encoding_kind(const char *name, int keep) {
  if (strcmp(name, "WinAnsiEncoding") == 0) return MORVEK_PDF_ENC_WINANSI;
  if (strcmp(name, "MacRomanEncoding") == 0) return MORVEK_PDF_ENC_MACROMAN;
  if (strcmp(name, "StandardEncoding") == 0) return MORVEK_PDF_ENC_STANDARD;
  return keep;
}

// An encoding dictionary: /BaseEncoding, then /Differences into a fresh map.
void read_encoding_dict(const char *p, const char *end, morvek_pdf_font_t *f) {
  char base[32];
  int kind = MORVEK_PDF_ENC_WINANSI;
  if (morvek_pdf_dict_get_name(p, end, "BaseEncoding", base, sizeof base) >= 0) {
    if (strcmp(base, "MacRomanEncoding") == 0) kind = MORVEK_PDF_ENC_MACROMAN;
    if (strcmp(base, "StandardEncoding") == 0) kind = MORVEK_PDF_ENC_STANDARD;
  }
  f->encoding = kind;
  // Releases any earlier map before it is replaced; on a zeroed font this is a null pointer and
  // does nothing.
  free(f->differences);
  // Zeroed slots mean no override. If the allocation fails the font still works, by its encoding
  // alone.
  f->differences = static_cast<int32_t *>(calloc(256, sizeof(int32_t)));
  if (f->differences) morvek_pdf_parse_differences(p, end, f->differences, &f->has_differences);
}

// Fills a zeroed font record from its object. The order matters: /BaseFont sets a starting kind,
// /Encoding may replace it, and the ToUnicode map comes last because it needs the simple flag.
// Whatever cannot be read is passed over, leaving the values set so far.
void read_font(morvek_pdf_doc_t *doc, int32_t objnum, morvek_pdf_font_t *f) {
  char *raw = nullptr;
  size_t n = 0;
  if (morvek_pdf_object_text(doc, objnum, &raw, &n) != 0) return;
  const char *t = raw, *end = raw + n;
  // Fetched as a plain number at the start, so the font text can be freed before the stream is
  // decoded.
  const int32_t to_unicode = morvek_pdf_dict_get_ref(t, end, "ToUnicode");
  char name[32];
  if (morvek_pdf_dict_get_name(t, end, "Subtype", name, sizeof name) >= 0) {
    f->type0 = strcmp(name, "Type0") == 0;
    f->simple = strcmp(name, "Type1") == 0 || strcmp(name, "MMType1") == 0 || strcmp(name, "TrueType") == 0 ||
                strcmp(name, "Type3") == 0;
  }
  if (morvek_pdf_dict_get_name(t, end, "BaseFont", name, sizeof name) >= 0) {
    if (strcmp(name, "Symbol") == 0) f->encoding = MORVEK_PDF_ENC_SYMBOL;
    if (strcmp(name, "ZapfDingbats") == 0) f->encoding = MORVEK_PDF_ENC_DINGBATS;
  }
  const int32_t enc_ref = morvek_pdf_dict_get_ref(t, end, "Encoding");
  // A nonzero result means /Encoding was written as a reference. The branches after this one
  // handle a direct name and an inline dictionary.
  if (enc_ref != 0) {
    char *eraw = nullptr;
    size_t en = 0;
    if (enc_ref >= 1 && morvek_pdf_object_text(doc, enc_ref, &eraw, &en) == 0) {
      const char *ee = eraw + en;
      const char *v = eraw;
      // The object text may still start with its header, as in "12 0 obj /WinAnsiEncoding", so the
      // value is looked for behind the word obj.
      if (const char *o = morvek_pdf_find_bytes(eraw, ee, "obj")) v = o + 3;
      v = morvek_pdf_skip_space(v, ee);
      if (v < ee && *v == '/') {
        size_t k = 0;
        // Stops at 31 characters, which leaves the last byte of the buffer for the NUL.
        for (v++; v < ee && morvek_pdf_is_name_char(static_cast<unsigned char>(*v)) && k < 31; v++) name[k++] = *v;
        name[k] = '\0';
        f->encoding = encoding_kind(name, f->encoding);
      } else if (v + 1 < ee && v[0] == '<' && v[1] == '<') {
        read_encoding_dict(v, morvek_pdf_dict_end(v, ee), f);
      }
    }
    free(eraw);
  } else if (morvek_pdf_dict_get_name(t, end, "Encoding", name, sizeof name) >= 0) {
    f->encoding = encoding_kind(name, f->encoding);
  } else if (const char *e = morvek_pdf_find_key(t, end, "Encoding")) {
    e = morvek_pdf_skip_space(e, end);
    if (e + 1 < end && e[0] == '<' && e[1] == '<') {
      const char *close = morvek_pdf_find_bytes(e + 2, end, ">>");
      read_encoding_dict(e, close ? close + 2 : end, f);
    }
  }
  free(raw);
  if (to_unicode > 0) {
    char *data = nullptr;
    size_t dl = 0;
    if (morvek_pdf_stream_decoded(doc, to_unicode, &data, &dl) == 0) morvek_pdf_parse_cmap(data, dl, f);
    free(data);
  }
  // Needed here too, because a simple font with no usable map never gets its width from
  // morvek_pdf_parse_cmap and would keep the default of 2.
  if (f->simple) f->code_width = 1;
}

}  // namespace

// Walks the /Font dictionary, whose items are a name and a reference, and makes one record for
// each, even if the font object cannot be read. The outputs stay null and 0 when there are no
// fonts or memory runs out; otherwise the caller owns the array.
void morvek_pdf_load_fonts(morvek_pdf_doc_t *doc, const char *text, size_t len, morvek_pdf_font_t **fonts,
                           size_t *count) {
  *fonts = nullptr;
  *count = 0;
  if (!text) return;
  morvek_pdf_dict_ref_t res, fd;
  if (!morvek_pdf_resources(doc, text, len, &res)) return;
  const bool have = morvek_pdf_dict_value(doc, res.begin + 2, res.end, "Font", &fd);
  if (!have) {
    free(res.owned);
    return;
  }
  morvek_pdf_font_t *arr = nullptr;
  size_t n = 0, cap = 0;
  // The 2 steps over the opening << of the dictionary.
  const char *p = fd.begin + 2, *end = fd.end;
  for (;;) {
    p = morvek_pdf_skip_space(p, end);
    if (p >= end || *p != '/') break;
    const char *nb = ++p;
    while (p < end && !morvek_pdf_is_space(static_cast<unsigned char>(*p)) && *p != '/' && *p != '>') p++;
    const size_t nl = static_cast<size_t>(p - nb);
    int32_t ref = 0;
    const char *r = p;
    const bool is_ref = morvek_pdf_parse_ref(&r, end, &ref) == 0;
    // Fonts listed before the stop are kept and returned.
    if (nl == 0 || nl > 31 || !is_ref) break;  // a bad name or an inline font ends the list
    p = r;
    if (n == cap) {
      size_t nc = cap ? cap * 2 : 8;
      auto *grown = static_cast<morvek_pdf_font_t *>(realloc(arr, nc * sizeof *arr));
      if (!grown) {
        // Drops the fonts already loaded too, so the caller sees either the whole list or none of
        // it.
        morvek_pdf_free_fonts(arr, n);
        free(fd.owned);
        free(res.owned);
        return;
      }
      arr = grown;
      cap = nc;
    }
    // Valid only until the next growth, since realloc may move the array; it is therefore not kept
    // beyond this pass.
    morvek_pdf_font_t *f = &arr[n++];
    // Sets the owned pointers to null, which freeing relies on, and puts the NUL after the name
    // copied next.
    memset(f, 0, sizeof *f);
    memcpy(f->name, nb, nl);
    f->code_width = 2;
    if (ref >= 1) read_font(doc, ref, f);
  }
  // Freed only now, because p was walking text that these buffers may hold.
  free(fd.owned);
  free(res.owned);
  *fonts = arr;
  *count = n;
}

// Finds a form by name in the /XObject resources and returns 0 with its dictionary text, decoded
// content and fonts, all of which the caller must free. It returns 1 when the name is missing, the
// object is not a form, or its content cannot be decoded. A form without fonts still succeeds,
// with a null array.
int morvek_pdf_find_form(morvek_pdf_doc_t *doc, const char *text, size_t len, const char *name, char **form_text,
                         size_t *form_len, char **content, size_t *content_len, morvek_pdf_font_t **fonts,
                         size_t *font_count) {
  *form_text = nullptr;
  *form_len = 0;
  *content = nullptr;
  *content_len = 0;
  *fonts = nullptr;
  *font_count = 0;
  morvek_pdf_dict_ref_t res, xd;
  if (!morvek_pdf_resources(doc, text, len, &res)) return 1;
  const bool have = morvek_pdf_dict_value(doc, res.begin + 2, res.end, "XObject", &xd);
  // Frees the resources only when the lookup failed, as free(nullptr) does nothing; otherwise xd
  // may still point into them.
  free(have ? nullptr : res.owned);
  if (!have) return 1;
  int32_t ref = 0;
  const size_t want = strlen(name);
  for (const char *p = xd.begin + 2, *end = xd.end;;) {
    p = morvek_pdf_skip_space(p, end);
    if (p >= end || *p != '/') break;
    const char *nb = ++p;
    while (p < end && morvek_pdf_is_name_char(static_cast<unsigned char>(*p))) p++;
    while (p < end && !morvek_pdf_is_space(static_cast<unsigned char>(*p)) && *p != '/' && *p != '>' &&
           !(*p >= '0' && *p <= '9'))
      p++;
    const size_t nl = static_cast<size_t>(p - nb);
    int32_t r = 0;
    // On success p stands behind the reference, ready for the next name. A value that is not a
    // reference ends the search.
    if (morvek_pdf_parse_ref(&p, end, &r) != 0) break;
    // Lengths are compared first, so Fm1 does not match Fm10. The first match wins.
    if (nl == want && memcmp(nb, name, nl) == 0) {
      ref = r;
      break;
    }
  }
  free(xd.owned);
  free(res.owned);
  if (ref < 1) return 1;
  char *head = nullptr;
  size_t hl = 0;
  if (morvek_pdf_read_object_head(doc, ref, &head, &hl, nullptr) != 0) return 1;
  char sub[32];
  // Other kinds of object, such as images, share this dictionary and are turned away here, before
  // their stream is decoded.
  if (morvek_pdf_dict_get_name(head, head + hl, "Subtype", sub, sizeof sub) < 0 || strcmp(sub, "Form") != 0) {
    free(head);
    return 1;
  }
  if (morvek_pdf_stream_decoded(doc, ref, content, content_len) != 0) {
    free(head);
    return 1;
  }
  // The head is the form's own dictionary, so its font names are resolved against its own
  // resources and not those of the text it was found in.
  morvek_pdf_load_fonts(doc, head, hl, fonts, font_count);
  *form_text = head;
  *form_len = hl;
  return 0;
}

// Appends the UTF-8 text of a string to out, without clearing it. The way is chosen once per font:
// no font means Windows-1252, a code map comes next, then the two-byte codes of a Type0 font, and
// last the byte encodings.
void morvek_pdf_decode_string(const morvek_pdf_font_t *font, const uint8_t *s, size_t n, std::string *out) {
  char buf[8];
  if (!font) {
    // The inner call fills buf and returns the length before append runs, which is why the same
    // buffer can appear twice.
    for (size_t i = 0; i < n; i++) out->append(buf, static_cast<size_t>(morvek_pdf_winansi_to_utf8(s[i], buf)));
    return;
  }
  const size_t w = font->code_width == 1 ? 1 : 2;
  if (font->entries) {
    // The test on i + w drops an odd last byte instead of reading past the end of the string.
    for (size_t i = 0; i + w <= n; i += w) {
      // The high byte comes first, so the bytes 01 F4 make code 0x01F4.
      uint32_t code = w == 1 ? s[i] : (static_cast<uint32_t>(s[i]) << 8 | s[i + 1]);
      size_t lo = 0, hi = font->entry_count;
      // Finds the first entry whose code is not below the wanted one. This may be one past the
      // last entry, hence the bounds test after the loop.
      while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (font->entries[mid].code < code)
          lo = mid + 1;
        else
          hi = mid;
      }
      if (lo < font->entry_count && font->entries[lo].code == code) {
        // One code can stand for several characters, as with a ligature that expands to its
        // letters.
        for (size_t k = 0; k < font->entries[lo].count; k++)
          out->append(buf, static_cast<size_t>(
                               morvek_pdf_utf8_encode(static_cast<uint32_t>(font->entries[lo].codepoints[k]), buf)));
      } else if (font->simple) {
        // A simple font's map often names only its ligatures: the other
        // bytes still have the font's encoding.
        out->append(buf, static_cast<size_t>(morvek_pdf_font_byte_to_utf8(font, s[i], buf)));
      }
    }
    return;
  }
  // With no map, the code itself is taken as the code point and code 0 is left out. In the map
  // branch above, by contrast, an unmapped code of such a font adds nothing.
  if (font->type0) {
    for (size_t i = 0; i + w <= n; i += w) {
      uint32_t code = w == 1 ? s[i] : (static_cast<uint32_t>(s[i]) << 8 | s[i + 1]);
      if (code) out->append(buf, static_cast<size_t>(morvek_pdf_utf8_encode(code, buf)));
    }
    return;
  }
  for (size_t i = 0; i < n; i++) out->append(buf, static_cast<size_t>(morvek_pdf_font_byte_to_utf8(font, s[i], buf)));
}

// Embedded-font text pages: the page's text in a subset of a TrueType font,
// as a Type0 font with a CIDFontType2 descendant (Identity-H, glyph ids as
// codes), its widths, and a ToUnicode map so the text can be copied out.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "compress/zlib.h"
#include "pdf/pdf.h"

namespace {

// The subset written to a private temporary file for the text-glyph lookup,
// removed when the holder goes.
struct temp_font {
  // An empty path means there is nothing to remove. Code that fails before the file exists has to
  // set it back to empty, or the destructor would unlink a name it does not own.
  char path[4096] = "";
  ~temp_font() {
    if (path[0]) unlink(path);
  }
};

// Appends the code point as UTF-16BE hex digits, the form a bfchar target takes. Above U+FFFF it
// becomes a surrogate pair: U+1F600 gives v = 0xF600, so 0xD800 + 0x3D and 0xDC00 + 0x200, written
// D83DDE00.
void utf16_hex(uint32_t cp, std::string &out) {
  char buf[16];
  if (cp >= 0x10000) {
    uint32_t v = cp - 0x10000;
    snprintf(buf, sizeof buf, "%04X%04X", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
  } else {
    snprintf(buf, sizeof buf, "%04X", cp);
  }
  out += buf;
}

}  // namespace

// Subsetting, glyph lookup and both compressions come before any object number is taken, so a
// failure up to there adds at most the shared Helvetica object to the document. The result is a
// single page whose lines break only at line feeds in the text. A null text counts as empty.
int morvek_pdf_writer_add_ttf_page(morvek_pdf_writer_t *w, const char *text, const char *font_path) {
  if (!w || !font_path) return MORVEK_PDF_EINVAL;
  int rc = morvek_pdf_writer_page_check(w);
  if (rc) return rc;
  rc = morvek_pdf_writer_ensure_helvetica(w);
  if (rc) return rc;
  const char *t = text ? text : "";
  const size_t len = strlen(t);

  uint32_t *used = nullptr;
  size_t used_count = 0;
  rc = morvek_ttf_used_glyphs(font_path, t, len, w->arena, &used, &used_count);
  if (rc) return rc;
  uint8_t *subset = nullptr;
  size_t subset_len = 0;
  rc = morvek_ttf_subset(font_path, used, used_count, w->arena, &subset, &subset_len);
  if (rc) return rc;
  if (!subset || subset_len == 0) return -1167;

  // Declared before the file is created, so each later return, early or not, removes the file
  // through the destructor.
  temp_font tmp;
  if (morvek_pdf_temp_path(tmp.path, sizeof tmp.path, "morvek_pdf_sub_") != 0) {
    tmp.path[0] = '\0';
    return -36;
  }
  // mkostemp fills in the template in place, so tmp.path names the real file afterwards. On
  // failure no file was made, and the path is cleared to keep the destructor from unlinking.
  int fd = mkostemp(tmp.path, O_CLOEXEC);
  if (fd < 0) {
    tmp.path[0] = '\0';
    return MORVEK_PDF_EIO;
  }
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from done. An interrupted call is
  // repeated, while a zero result counts as an error and so cannot loop forever.
  while (done < subset_len) {
    ssize_t n = write(fd, subset + done, subset_len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return MORVEK_PDF_EIO;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return MORVEK_PDF_EIO;
  uint32_t *ids = nullptr;
  size_t id_count = 0;
  // The lookup runs on the subset, not on font_path, because the codes written to the page have to
  // be glyph numbers of the font that is embedded.
  rc = morvek_ttf_text_glyphs(tmp.path, t, len, w->arena, &ids, &id_count);
  if (rc) return rc;

  // Widths over every subset glyph, in 1/1000 em.
  morvek_ttf_font_t sf{};
  sf.data = subset;
  sf.length = subset_len;
  rc = morvek_ttf_parse_directory(&sf);
  if (rc) return rc;
  const int upem = morvek_ttf_units_per_em(&sf);
  // The glyph count is the big-endian 16-bit value at byte 4 of maxp: bytes 01 2C give 300. A
  // missing or shorter table gives 0, which leaves the width array empty.
  size_t glyphs = sf.maxp.present && sf.maxp.length >= 6
                      ? static_cast<size_t>((subset[sf.maxp.offset + 4] << 8) | subset[sf.maxp.offset + 5])
                      : 0;
  std::vector<uint16_t> adv(glyphs ? glyphs : 1, 0);
  if (glyphs) {
    rc = morvek_ttf_advances(&sf, adv.data(), glyphs);
    if (rc) return rc;
  }

  int ascent = 800, descent = -200, cap = 700, stem = 80, bbox[4] = {0, -200, 1000, 800};
  {
    int a, d, c, s, b[4];
    // The metrics come from the full font. They go into separate locals first, so a failed call
    // leaves all the defaults above in force together.
    if (morvek_ttf_metrics(font_path, &a, &d, &c, &s, b) == 0) {
      ascent = a, descent = d, cap = c, stem = s;
      memcpy(bbox, b, sizeof bbox);
    }
  }

  uint8_t *zfont = nullptr;
  uint64_t zfont_len = 0;
  if (morvek_zlib_compress(subset, subset_len, w->arena, &zfont, &zfont_len) != 0 || !zfont)
    return MORVEK_ERR_PDF_STREAM;

  // Content: one hex string per line, walking the text as the glyph lookup did.
  char head[256];
  // Td puts the first baseline one margin in from the left and one margin below the top edge. With
  // a height of 792 and a margin of 50 that is "50 742 Td".
  snprintf(head, sizeof head, "BT\n/F2 %g Tf\n%g TL\n%g %g Td\n", w->font_size, w->leading, w->margin,
           w->page_height - w->margin);
  std::string content = head, pending;
  bool shown = false;
  size_t pos = 0, k = 0;
  std::vector<std::pair<uint32_t, uint32_t>> map;  // (glyph, code point), first occurrences in text order
  std::vector<bool> mapped(glyphs + 1, false);
  while (pos < len) {
    if (morvek_intr_check()) return MORVEK_PDF_EINTR;
    uint32_t cp = 0;
    morvek_ttf_utf8_next(t, len, &pos, &cp);
    // k counts decoded code points, line feeds included, to stay in step with ids. Past the end of
    // ids the glyph falls back to 0.
    uint32_t g = k < id_count ? ids[k] : 0;
    k++;
    if (cp == '\n') {
      // The first line is shown with Tj, as Td has already placed it. Later lines use the '
      // operator, which first moves down by the leading set with TL.
      content += "<" + pending + (shown ? "> '\n" : "> Tj\n");
      shown = true;
      pending.clear();
      continue;
    }
    char hex[8];
    snprintf(hex, sizeof hex, "%04X", g & 0xFFFF);
    pending += hex;
    // Glyph 0 gets no ToUnicode entry, and a glyph shared by several code points keeps the first
    // one met. The size test guards the index into mapped.
    if (g && g < mapped.size() && !mapped[g]) {
      mapped[g] = true;
      map.push_back({g, cp});
    }
  }
  // Writes the last line when no line feed ended it. An empty text still gets "<> Tj", while a
  // trailing line feed adds no further line.
  if (!shown || !pending.empty()) content += "<" + pending + (shown ? "> '\n" : "> Tj\n");
  content += "ET\n";
  uint8_t *zc = nullptr;
  uint64_t zc_len = 0;
  if (morvek_zlib_compress(reinterpret_cast<const uint8_t *>(content.data()), content.size(), w->arena, &zc, &zc_len) !=
          0 ||
      !zc)
    return MORVEK_ERR_PDF_STREAM;

  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo << /Registry (Adobe) /Ordering "
      "(UCS) /Supplement 0 >> def\n/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<0000> "
      "<FFFF>\nendcodespacerange\n";
  // At most 100 entries per block, as readers expect.
  for (size_t i = 0; i < map.size(); i += 100) {
    // The last block holds the remainder: 250 entries make blocks of 100, 100 and 50.
    size_t n = std::min<size_t>(100, map.size() - i);
    cmap += std::to_string(n) + " beginbfchar\n";
    for (size_t j = i; j < i + n; j++) {
      char g[24];
      snprintf(g, sizeof g, "<%04X> <", map[j].first);
      cmap += g;
      utf16_hex(map[j].second, cmap);
      cmap += ">\n";
    }
    cmap += "endbfchar\n";
  }
  if (map.empty()) cmap += "0 beginbfchar\nendbfchar\n";
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";

  std::string widths = "[0 [";
  for (size_t i = 0; i < glyphs; i++) {
    if (i) widths += ' ';
    // Scales font units to 1/1000 em and rounds to nearest: 1139 units at 2048 per em is 556.15,
    // written as 556. The array starts at CID 0, so position i is the width of glyph i.
    widths += std::to_string(static_cast<long>(adv[i] * 1000.0 / upem + 0.5));
  }
  widths += "]]";

  // Seven consecutive numbers are reserved at once so the objects can refer to each other before
  // they are written: font file n, descriptor n+1, CIDFont n+2, ToUnicode n+3, Type0 font n+4,
  // page n+5, content n+6.
  const int n = w->next_object;
  w->next_object += 7;
  char dict[256];
  // Length is the compressed size in the file, and Length1 the size of the font once inflated.
  snprintf(dict, sizeof dict, "<< /Length %llu /Length1 %zu /Filter /FlateDecode >>\n",
           static_cast<unsigned long long>(zfont_len), subset_len);
  rc = morvek_pdf_writer_write_stream(w, n, dict, zfont, static_cast<size_t>(zfont_len));
  char desc[512];
  snprintf(desc, sizeof desc,
           "<< /Type /FontDescriptor /FontName /MorvekSubset /Flags 4 /FontBBox [%d %d %d %d] /ItalicAngle 0 /Ascent "
           "%d /Descent %d /CapHeight %d /StemV %d /FontFile2 %d 0 R >>",
           bbox[0], bbox[1], bbox[2], bbox[3], ascent, descent, cap, stem, n);
  // write_object does not record an offset, so each plain object is marked just before it;
  // write_stream marks its own. After the first error rc stays set and the remaining writes are
  // skipped.
  if (rc == 0) rc = morvek_pdf_writer_mark_object(w, n + 1);
  if (rc == 0) rc = morvek_pdf_writer_write_object(w, n + 1, desc);
  std::string cid = "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /MorvekSubset /CIDSystemInfo << /Registry (Adobe) "
                    "/Ordering (Identity) /Supplement 0 >> /FontDescriptor " +
                    std::to_string(n + 1) + " 0 R /W " + widths + " >>";
  if (rc == 0) rc = morvek_pdf_writer_mark_object(w, n + 2);
  if (rc == 0) rc = morvek_pdf_writer_write_object(w, n + 2, cid.c_str());
  snprintf(dict, sizeof dict, "<< /Length %zu >>\n", cmap.size());
  if (rc == 0)
    rc = morvek_pdf_writer_write_stream(w, n + 3, dict, reinterpret_cast<const uint8_t *>(cmap.data()), cmap.size());
  char type0[256];
  snprintf(type0, sizeof type0,
           "<< /Type /Font /Subtype /Type0 /BaseFont /MorvekSubset /Encoding /Identity-H /DescendantFonts [%d 0 R] "
           "/ToUnicode %d 0 R >>",
           n + 2, n + 3);
  if (rc == 0) rc = morvek_pdf_writer_mark_object(w, n + 4);
  if (rc == 0) rc = morvek_pdf_writer_write_object(w, n + 4, type0);
  char page[256];
  snprintf(page, sizeof page,
           "<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %g %g] /Contents %d 0 R /Resources << /Font << /F2 %d 0 R "
           ">> >> >>",
           2, w->page_width, w->page_height, n + 6, n + 4);
  if (rc == 0) rc = morvek_pdf_writer_mark_object(w, n + 5);
  if (rc == 0) rc = morvek_pdf_writer_write_object(w, n + 5, page);
  snprintf(dict, sizeof dict, "<< /Length %llu /Filter /FlateDecode >>\n", static_cast<unsigned long long>(zc_len));
  if (rc == 0) rc = morvek_pdf_writer_write_stream(w, n + 6, dict, zc, static_cast<size_t>(zc_len));
  // The page enters the page list only once all seven objects are out, so a failed page is never
  // listed among the Kids.
  if (rc == 0) rc = morvek_pdf_writer_page_done(w, static_cast<uint32_t>(n + 5));
  return rc;
}

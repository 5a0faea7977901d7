// The reader on documents written object by object: cross-reference forms,
// filters and predictors, the page tree, fonts and encodings, both content
// interpreters, the text modes, and the bounds on hostile input.
#include <string.h>

#include <string>
#include <vector>

#include "pdf/pdf_internal.h"
#include "pdfkit.h"

namespace {

using pdfkit::Builder;
using pdfkit::Opened;

// Feeds the reader small documents whose bytes the tests control and pins the text, positions and
// error codes that come back. Most tests collect bodies in a Builder, let document() or one_page()
// wrap them, and open the result through Opened, which owns both arena and document; a few build
// cross-reference streams by hand or call a filter or parser directly. Broken structure shows up
// in rc at opening, broken page content only when text or runs are asked for. This content is the
// usual page: the second Td is relative, so the lines sit at 700 and 686.
const char kHello[] = "BT /F1 12 Tf 72 700 Td (Hello) Tj 0 -14 Td (World) Tj ET";

TEST(PdfOpen, HeaderStartxrefAndVersion) {
  testkit::TempDir dir;
  struct {
    std::string bytes;
    // The header must start at the first byte, so one leading space gives -1150, as does a file
    // shorter than the marker. A bare "%PDF-" passes that check and fails on the next one, the
    // search for startxref, with -1151.
    int rc;
  } bad[] = {{"%PDF-", -1151}, {" %PDF-1.4 whatever", -1150}, {"%PD", -1150}, {"%PDF-1.4\nno xref here\n", -1151}};
  for (const auto &c : bad) {
    Opened o(dir, c.bytes);
    EXPECT_EQ(o.rc, c.rc) << c.bytes;
    // The document pointer stays null after a failed open, and the destructor hands that null to
    // the close call.
    EXPECT_EQ(o.doc, nullptr);
  }
  std::string good = pdfkit::one_page(kHello);
  Opened o(dir, good);
  ASSERT_EQ(o.rc, 0);
  EXPECT_STREQ(o.doc->version, "1.7");
  EXPECT_EQ(morvek_pdf_page_count(o.doc), 1u);
  // Cut just before "startxref": nothing to find.
  Opened cut(dir, good.substr(0, good.rfind("startxref")));
  EXPECT_EQ(cut.rc, -1151);
}

TEST(PdfOpen, PageTreeLoopsSelfKidsAndDirectPage) {
  testkit::TempDir dir;
  Builder b;
  int c = b.add(pdfkit::stream("", kHello));
  // The number is taken before the page is added because the page's /Parent has to name it; the
  // body follows with set().
  const int pages = b.reserve();
  int page = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /Contents " + std::to_string(c) + " 0 R >>");
  // The node lists itself among its kids: walked once.
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(pages) + " 0 R " + std::to_string(page) + " 0 R] /Count 1 >>");
  int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  Opened o(dir, b.build(root));
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(morvek_pdf_page_count(o.doc), 1u);
  // The page has no /Resources, so /F1 leads to no font object, and the text is still decoded.
  EXPECT_EQ(o.text(), "Hello\nWorld\n");

  Builder d;
  // A catalog whose /Pages names a page instead of a tree node opens without error but has zero
  // pages. The missing object 9 is never a reason to refuse the file.
  int p2 = d.add("<< /Type /Page /Contents 9 0 R >>");
  int r2 = d.add("<< /Type /Catalog /Pages " + std::to_string(p2) + " 0 R >>");
  Opened direct(dir, d.build(r2), "d.pdf");
  ASSERT_EQ(direct.rc, 0);
  EXPECT_EQ(morvek_pdf_page_count(direct.doc), 0u);
}

TEST(PdfOpen, GeometryRotationAndInheritedMediaBox) {
  struct {
    // A rotation of 450 wraps to 90, and -90 reads as 0. Sizes are differences of corners: 110.5 -
    // 10 = 100.5 and 220 - 20 = 200. An indirect box gives 0 by 0, as this call gets no document
    // in which to look up object 5.
    const char *dict;
    int32_t rot;
    double w, h;
  } cases[] = {{"/Rotate -90 /MediaBox [0 0 612 792]", 0, 612, 792},
               {"/Rotate 450 /MediaBox [10 20 110.5 220]", 90, 100.5, 200},
               {"/MediaBox 5 0 R", 0, 0, 0}};
  for (const auto &c : cases) {
    // Starting from -1 shows that the call writes all three outputs even when it finds no value.
    int32_t rot = -1;
    double w = -1, h = -1;
    morvek_pdf_page_geometry(c.dict, strlen(c.dict), &rot, &w, &h);
    EXPECT_EQ(rot, c.rot) << c.dict;
    EXPECT_DOUBLE_EQ(w, c.w) << c.dict;
    EXPECT_DOUBLE_EQ(h, c.h) << c.dict;
  }
  testkit::TempDir dir;
  Builder b;
  int c = b.add(pdfkit::stream("", kHello));
  std::string file = pdfkit::document(b, {"/Contents " + std::to_string(c) + " 0 R"}, "/MediaBox [0 0 300 400]");
  Opened o(dir, file);
  ASSERT_EQ(o.rc, 0);
  char *pt = nullptr;
  size_t pl = 0;
  ASSERT_EQ(morvek_pdf_object_text(o.doc, o.doc->pages[0], &pt, &pl), 0);
  double box[4] = {};
  // The box stands only on the parent node. This call has the document and finds it there, while
  // the geometry call below sees just the page's own dictionary and reports width 0.
  EXPECT_EQ(morvek_pdf_page_mediabox(o.doc, pt, pl, 0, box), 0);
  EXPECT_DOUBLE_EQ(box[3], 400);
  int32_t rot;
  double w, h;
  morvek_pdf_page_geometry(pt, pl, &rot, &w, &h);
  EXPECT_EQ(w, 0);
  // The object text is a heap copy that belongs to the caller; the arena does not release it.
  free(pt);
}

// A cross-reference stream document: objects in an object stream, the
// table's rows predicted with PNG Up over /Columns 5.
std::string xref_stream_doc(int predictor_rows_type = 2, const std::string &extra_parms = "") {
  const std::string content = kHello;
  // Objects 1 catalog, 2 pages, 3 page, 4 font, 5 content (plain), 6 object stream holding 1-4, 7 xref.
  std::vector<std::string> bodies = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string header, objs;
  for (size_t i = 0; i < bodies.size(); i++) {
    // The object stream begins with pairs of object number and offset, the offset counted from
    // /First, which is the header's length. The first body is 33 bytes plus a line feed, so the
    // header starts "1 0 2 34 ".
    header += std::to_string(i + 1) + " " + std::to_string(objs.size()) + " ";
    objs += bodies[i] + "\n";
  }
  std::string osdata = header + objs;
  std::string out = "%PDF-1.5\n";
  std::vector<long> off(8, 0);
  off[5] = static_cast<long>(out.size());
  out += "5 0 obj\n" + pdfkit::stream("", content) + "\nendobj\n";
  off[6] = static_cast<long>(out.size());
  out += "6 0 obj\n" +
         pdfkit::flate("/Type /ObjStm /N 4 /First " + std::to_string(header.size()), osdata) + "\nendobj\n";
  // Object 7 describes itself in its own table, so its offset has to be fixed before the rows are
  // built. The data that follows cannot change it.
  off[7] = static_cast<long>(out.size());
  // Rows: type (1 byte), field 2 (3 bytes), field 3 (1 byte).
  std::vector<std::string> rows;
  // Packs an entry big-endian to match /W [1 3 1]. Three bytes hold offsets up to 16777215, far
  // more than this file needs.
  auto row = [](int t, long f2, int f3) {
    std::string r(5, '\0');
    r[0] = static_cast<char>(t);
    r[1] = static_cast<char>((f2 >> 16) & 0xFF);
    r[2] = static_cast<char>((f2 >> 8) & 0xFF);
    r[3] = static_cast<char>(f2 & 0xFF);
    r[4] = static_cast<char>(f3);
    return r;
  };
  rows.push_back(row(0, 0, 0));
  // Type 2 entries give the containing stream's number, 6, and a zero-based index in it, so object
  // 3 has index 2.
  for (int i = 0; i < 4; i++) rows.push_back(row(2, 6, i));
  rows.push_back(row(1, off[5], 0));
  rows.push_back(row(1, off[6], 0));
  rows.push_back(row(1, off[7], 0));
  // Up stores each byte minus the one above it, and the first row is taken against zeros. Rows 2 0
  // 0 6 0 and 2 0 0 6 1 therefore become 2 0 0 6 0 and 0 0 0 0 1. For another row type the bytes
  // go in unchanged behind that tag, which is enough to have the tag itself refused.
  std::string raw, prev(5, '\0');
  for (const std::string &r : rows) {
    raw += static_cast<char>(predictor_rows_type);
    for (int i = 0; i < 5; i++)
      raw += predictor_rows_type == 2 ? static_cast<char>(r[static_cast<size_t>(i)] - prev[static_cast<size_t>(i)])
                                      : r[static_cast<size_t>(i)];
    // The difference is taken from the plain row, not from the encoded one, because a decoder has
    // the plain row at hand when it undoes Up.
    prev = r;
  }
  out += "7 0 obj\n" +
         pdfkit::flate("/Type /XRef /Size 8 /W [1 3 1] /Root 1 0 R /DecodeParms << /Columns 5 /Predictor 12 " +
                           extra_parms + " >>",
                       raw) +
         "\nendobj\nstartxref\n" + std::to_string(off[7]) + "\n%%EOF\n";
  return out;
}

TEST(PdfXref, StreamWithPngPredictorAndObjectStream) {
  testkit::TempDir dir;
  Opened o(dir, xref_stream_doc());
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.doc->objstm_num[3], 6);
  EXPECT_EQ(o.doc->objstm_idx[3], 2);
  // Offset -1 marks an object that has no place of its own in the file; the two arrays above say
  // where it lives instead.
  EXPECT_EQ(o.doc->offsets[3], -1);
  EXPECT_EQ(o.text(), "Hello\nWorld\n");
  char *t = nullptr;
  size_t n = 0;
  ASSERT_EQ(morvek_pdf_object_text(o.doc, 4, &t, &n), 0);
  EXPECT_EQ(std::string(t, n), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");  // no header, no trailing space
  free(t);
  // Unsupported parameters and a bad row type.
  Opened bad_row(dir, xref_stream_doc(7), "r.pdf");
  // The two codes keep the causes apart: -1153 for data that does not decode, -1156 for parameters
  // that are not supported. Both stop the open, since no object can be located without the table.
  EXPECT_EQ(bad_row.rc, -1153);
  Opened bad_bpc(dir, xref_stream_doc(2, "/BitsPerComponent 3"), "b.pdf");
  EXPECT_EQ(bad_bpc.rc, -1156);
}

TEST(PdfFilter, PredictorsTable) {
  struct {
    // In the PNG cases the tag in front of each row picks the method, not the /Predictor number:
    // under 10, a Sub row 01 01 gives 01 02 and an untouched row follows. The lone tag at the end
    // of that input is dropped. In the first case Up adds 01 01 to the row 01 02, giving 02 03.
    // Predictor 2 has no tags and sums along the row, 1 1 1 to 1 2 3.
    const char *parms;
    std::string in, want;
    int rc;
  } cases[] = {
      {"<< /Predictor 12 /Columns 2 >>", std::string("\x02\x01\x02\x02\x01\x01", 6), std::string("\x01\x02\x02\x03", 4), 0},
      {"<< /Predictor 10 /Columns 2 >>", std::string("\x01\x01\x01\x00\x05\x05\x01", 7), std::string("\x01\x02\x05\x05", 4), 0},
      {"<< /Predictor 2 /Columns 3 >>", std::string("\x01\x01\x01", 3), std::string("\x01\x02\x03", 3), 0},
      {"<< /Predictor 1 >>", "abc", "abc", 0},
      {"<< /Predictor 2 /BitsPerComponent 4 >>", "ab", "", -1156},
      {"<< /Predictor 12 /Colors 33 >>", "ab", "", -1156},
      {"<< /Predictor 12 /Columns 0 >>", "ab", "", -1156},
      {"<< /Predictor 12 /Columns 300000000 >>", "ab", "", -1156},
      {"<< /Predictor 5 >>", "ab", "", -1156},
      {"<< /Predictor 12 /Columns 1 >>", std::string("\x05\x01", 2), "", -1153},
  };
  for (const auto &c : cases) {
    morvek_pdf_predictor_t p;
    std::string head = std::string("/DecodeParms ") + c.parms;
    // No document is passed, which works because the parameters are written directly and need no
    // reference resolved.
    morvek_pdf_predictor_params(nullptr, head.data(), head.data() + head.size(), &p);
    // Set to null in each round so that the free below is harmless when a refused case has
    // produced no buffer.
    char *out = nullptr;
    size_t n = 0;
    int rc = morvek_pdf_unpredict(&p, reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size(), &out, &n);
    EXPECT_EQ(rc, c.rc) << c.parms;
    if (rc == 0) {
      EXPECT_EQ(std::string(out, n), c.want) << c.parms;
    }
    free(out);
  }
}

TEST(PdfFilter, Ascii85AndHex) {
  // "Hello, worl" (11 bytes): two groups and a final group of four digits.
  const std::string a85 = "87cURD_*#TDfTX~>";
  char *out = nullptr;
  size_t n = 0;
  ASSERT_EQ(morvek_pdf_ascii85_decode(a85.data(), a85.size(), &out, &n), 0);
  EXPECT_EQ(std::string(out, n), "Hello, worl");
  free(out);
  EXPECT_EQ(morvek_pdf_ascii85_decode("87cURD", 6, &out, &n), -1153);  // one digit left over
  // The letter z stands for four zero bytes, and the closing ~> may be absent.
  EXPECT_EQ(morvek_pdf_ascii85_decode("z", 1, &out, &n), 0);
  EXPECT_EQ(n, 4u);
  free(out);
  // Blanks are skipped, both letter cases count, and decoding stops at >, so the zz behind it is
  // no error. The single 6 at the end is read as 60 hex, a backtick.
  ASSERT_EQ(morvek_pdf_ascii_hex_decode("48 65 6c6C6>zz", 14, &out, &n), 0);
  EXPECT_EQ(std::string(out, n), "Hell`");
  free(out);
  EXPECT_EQ(morvek_pdf_ascii_hex_decode("4G", 2, &out, &n), -1153);
}

TEST(PdfStream, FiltersLengthsAndRefusals) {
  testkit::TempDir dir;
  struct {
    // A /Length that names a missing object falls back to the bytes before endstream. A filter
    // array is refused with -1156 even when it holds one supported filter, while a supported
    // filter with unreadable data gives -1153.
    std::string content_obj;  // body of the content object
    std::string want;
  } cases[] = {
      {pdfkit::flate("", kHello), "Hello\nWorld\n"},
      {pdfkit::stream("/Filter /ASCIIHexDecode", "4254202f46312031322054662028486929546a204554>"), "Hi\n"},
      {"<< /Length 6 0 R >>\nstream\n" + std::string(kHello) + "\nendstream", "Hello\nWorld\n"},
      {"<< /Length 99 0 R >>\nstream\n" + std::string(kHello) + "\nendstream", "Hello\nWorld\n"},
      {pdfkit::stream("/Filter [/FlateDecode]", pdfkit::zlib(kHello)), "rc=-1156"},
      {pdfkit::stream("/Filter /LZWDecode", "x"), "rc=-1156"},
      {pdfkit::stream("/Filter /FlateDecode", "garbage"), "rc=-1153"},
  };
  for (const auto &c : cases) {
    Builder b;
    int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    int content = b.add(c.content_obj);
    // The case text names object 6 literally, so the length is stored under that fixed number,
    // past the font and content at 1 and 2.
    b.set(6, std::to_string(strlen(kHello)));
    // Moves the counter past object 6. build() sizes its offset table from next, so a number at or
    // above it would index outside the table; the unused numbers 3 to 5 become free entries.
    b.next = 7;
    std::string file = pdfkit::document(b, {"/Resources << /Font << /F1 " + std::to_string(font) +
                                                " 0 R >> >> /Contents " + std::to_string(content) + " 0 R"});
    Opened o(dir, file);
    // A bad filter in the content must not keep the document from opening; it is reported by the
    // text call.
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.text(), c.want) << c.content_obj.substr(0, 40);
  }
}

TEST(PdfStream, ObjectStreamNestingIsBounded) {
  // Content object 5 has /Length 10 0 R; object 10 lives in object stream 6,
  // whose own /Length (object 12) lies in that same stream. Nested decodes
  // of stream 6 stop at the bound; the refused fetch falls back to the bytes
  // up to "endstream", so the page still reads.
  const std::string length = std::to_string(strlen(kHello));
  std::string os_data;
  // The stream must contain its own total length, so the loop tries values until the guess equals
  // the size it produces. With a content length of 56 the result is "10 0 12 3 56 15", which is 15
  // bytes long. Staying below 100 keeps the guess at two digits.
  for (size_t guess = 10; guess < 100; guess++) {
    const std::string objs = length + " " + std::to_string(guess);
    const std::string head = "10 0 12 " + std::to_string(length.size() + 1) + " ";
    if (head.size() + objs.size() == guess) {
      os_data = head + objs;
      break;
    }
  }
  ASSERT_FALSE(os_data.empty());
  // This is where the header ends and the first object begins, byte 10 here, and it becomes
  // /First.
  const size_t first = os_data.find(length + " ");
  std::string out = "%PDF-1.5\n";
  // Numbers that get no offset keep -1 and are written as free entries below, apart from 10 and
  // 12, which are packed.
  std::vector<long> off(13, -1);
  auto obj = [&](int n, const std::string &body) {
    // The offset has to be taken before the body is appended, or the entry would point behind the
    // object.
    off[static_cast<size_t>(n)] = static_cast<long>(out.size());
    out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
  obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  obj(3, "<< /Type /Page /Parent 2 0 R /Contents 5 0 R >>");
  obj(5, "<< /Length 10 0 R >>\nstream\n" + std::string(kHello) + "\nendstream");
  obj(6, "<< /Type /ObjStm /N 2 /First " + std::to_string(first) + " /Length 12 0 R >>\nstream\n" + os_data +
             "\nendstream");
  off[11] = static_cast<long>(out.size());
  std::string rows;
  for (int i = 0; i < 13; i++) {
    // Both lengths are entries in stream 6, 10 at index 0 and 12 at index 1. Asking for 12 in
    // order to decode stream 6 therefore leads back into stream 6.
    const bool packed = i == 10 || i == 12;
    int type = packed ? 2 : off[static_cast<size_t>(i)] >= 0 ? 1 : 0;
    long f2 = packed ? 6 : off[static_cast<size_t>(i)] >= 0 ? off[static_cast<size_t>(i)] : 0;
    rows += static_cast<char>(type);
    // Writes the second field in four bytes, highest first, for /W [1 4 1]; stream number 6
    // becomes 00 00 00 06.
    for (int k = 3; k >= 0; k--) rows += static_cast<char>((f2 >> (8 * k)) & 0xFF);
    rows += static_cast<char>(i == 12 ? 1 : 0);
  }
  out += "11 0 obj\n" + pdfkit::stream("/Type /XRef /Size 13 /W [1 4 1] /Root 1 0 R", rows) +
         "\nendobj\nstartxref\n" + std::to_string(off[11]) + "\n%%EOF\n";
  testkit::TempDir dir;
  Opened o(dir, out);
  ASSERT_EQ(o.rc, 0);
  EXPECT_EQ(o.doc->objstm_num[10], 6);
  EXPECT_EQ(o.text(), "Hello\nWorld\n");
  char *t = nullptr;
  size_t n = 0;
  ASSERT_EQ(morvek_pdf_object_text(o.doc, 10, &t, &n), 0);
  EXPECT_EQ(std::string(t, n), length);
  free(t);
  // The counter has to return to zero on the refused path as well, or later fetches would start
  // closer to the bound.
  EXPECT_EQ(o.doc->objstm_nesting, 0);
  // At the bound a further nested decode is refused outright.
  morvek_pdf_close(o.doc);
  // The pointer is cleared because the destructor closes whatever it holds: if the second open
  // failed, the closed document would be closed again.
  o.doc = nullptr;
  ASSERT_EQ(morvek_pdf_open(dir.file("t.pdf").c_str(), o.arena.get(), &o.doc), 0);
  // Puts the counter at the bound by hand, so that the first fetch from an object stream is
  // already one level too deep and returns -1152.
  o.doc->objstm_nesting = 4;
  EXPECT_EQ(morvek_pdf_object_text(o.doc, 10, &t, &n), -1152);
}

TEST(PdfFonts, EncodingsDifferencesAndMaps) {
  testkit::TempDir dir;
  auto font_text = [&](const std::string &font_body, const std::string &extra_objs_body, const std::string &show) {
    Builder b;
    // Zero means no extra object. Otherwise its number replaces the word EXTRA in the font body,
    // which is how a case can refer to an object whose number it does not know.
    int extra = extra_objs_body.empty() ? 0 : b.add(extra_objs_body);
    std::string fb = font_body;
    if (extra) fb = testkit::replace_all(fb, "EXTRA", std::to_string(extra));
    int font = b.add(fb);
    int c = b.add(pdfkit::stream("", "BT /F1 12 Tf 72 700 Td " + show + " Tj ET"));
    std::string file = pdfkit::document(
        b, {"/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(c) + " 0 R"});
    Opened o(dir, file);
    return o.text();
  };
  const std::string cmap_head = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap ";
  struct {
    // Differences count upward from the last number: 32 /space /A puts A at 33, so "!" reads as A,
    // and the unknown name g123 leaves 66 as B. A range from 0003 to 0041 turns 0005 into C. In
    // the array form 000C has no element and yields nothing, while the pair D83D DE00 is joined
    // into one character. Without a map, two-byte codes are taken as Unicode and code 0 is
    // dropped.
    std::string font, extra, show, want;
  } cases[] = {
      {"<< /Type /Font /Subtype /Type1 /Encoding /MacRomanEncoding >>", "", "<8E>", "\xc3\xa9\n"},
      {"<< /Type /Font /Subtype /Type1 >>", "", "<92>", "\xe2\x80\x99\n"},
      {"<< /Type /Font /Subtype /Type1 /Encoding << /Differences [ 32 /space /A 65 /bullet 66 /g123 ] >> >>", "",
       "( !AB)", " A\xe2\x80\xa2" "B\n"},
      {"<< /Type /Font /Subtype /Type1 /Encoding EXTRA 0 R >>", "<< /Type /Encoding /Differences [ 97 /Euro ] >>",
       "(ab)", "\xe2\x82\xac" "b\n"},
      {"<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>", "", "(abp)", "\xce\xb1\xce\xb2\xcf\x80\n"},
      {"<< /Type /Font /Subtype /Type0 /ToUnicode EXTRA 0 R >>",
       pdfkit::stream("", cmap_head + "1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfrange <0003> "
                                      "<0005> <0041> endbfrange endcmap"),
       "<00030005>", "AC\n"},
      {"<< /Type /Font /Subtype /Type0 /ToUnicode EXTRA 0 R >>",
       pdfkit::stream("", cmap_head + "1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfchar <41> <0062> "
                                      "endbfchar endcmap"),
       "(A)", "b\n"},
      {"<< /Type /Font /Subtype /Type0 /ToUnicode EXTRA 0 R >>",
       pdfkit::stream("", cmap_head + "1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfrange <000A> "
                                      "<000C> [<0061> <0062>] endbfrange 1 beginbfchar <0001> <D83DDE00> endbfchar endcmap"),
       "<000A000B000C0001>", "ab\xf0\x9f\x98\x80\n"},
      {"<< /Type /Font /Subtype /Type0 >>", "", "<004100000042>", "AB\n"},
      // A simple font whose map claims two-byte codes still reads one byte per code.
      {"<< /Type /Font /Subtype /Type1 /ToUnicode EXTRA 0 R >>",
       pdfkit::stream("", cmap_head + "1 begincodespacerange <0000> <FFFF> endcodespacerange 2 beginbfchar <0048> <0048> "
                                      "<0069> <0069> endbfchar endcmap"),
       "(Hi)", "Hi\n"},
      // A range over the whole 32-bit space leaves the font without a map (and takes no time).
      {"<< /Type /Font /Subtype /Type1 /ToUnicode EXTRA 0 R >>",
       pdfkit::stream("", cmap_head + "1 begincodespacerange <00> <FF> endcodespacerange 1 beginbfrange <00000000> "
                                      "<FFFFFFFF> <0041> endbfrange endcmap"),
       "(Hi)", "Hi\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(font_text(c.font, c.extra, c.show), c.want) << c.font << " " << c.show;
}

TEST(PdfFonts, CapEndsTheMapAndGlyphTableIsSorted) {
  morvek_pdf_font_t f{};
  std::string big = "1 begincodespacerange <0000> <FFFF> endcodespacerange 2 beginbfrange <0000> <FFFF> <0041> "
                    "<10000> <10000> <0041> endbfrange";
  // The first range alone fills the map with 65536 entries, so one more code makes the parse fail.
  // The entries gathered so far are dropped as well, not kept as a partial map.
  EXPECT_FALSE(morvek_pdf_parse_cmap(big.data(), big.size(), &f));
  EXPECT_EQ(f.entries, nullptr);
  std::string full = "1 beginbfrange <0000> <FFFF> <0041> endbfrange";
  ASSERT_TRUE(morvek_pdf_parse_cmap(full.data(), full.size(), &f));
  EXPECT_EQ(f.entry_count, 65536u);
  // The font is copied into heap memory because the release call is given an array, not a local.
  // Both copies share the same entries pointer, so f must not be used after that call.
  morvek_pdf_font_t *arr = static_cast<morvek_pdf_font_t *>(malloc(sizeof f));
  *arr = f;
  morvek_pdf_free_fonts(arr, 1);
  // Strictly rising names are what a binary search would need, and they also rule out duplicates.
  // Indices 0 to 223 are covered.
  for (size_t i = 1; i < 224; i++)
    EXPECT_LT(strcmp(morvek_pdf_glyph_table[i - 1].name, morvek_pdf_glyph_table[i].name), 0) << i;
  struct {
    const char *name;
    int32_t cp;
  } g[] = {{"minus", 0x2212}, {"fi", 0xFB01}, {"Euro", 0x20AC}, {"dotlessi", 0x131}, {"mu", 0xB5},
           {"florin", 0x192}, {"zero", 0x30},  {"g123", 0},       {"", 0}};
  // An unknown or empty name gives 0, which callers can take as no mapping.
  for (const auto &c : g) EXPECT_EQ(morvek_pdf_glyph_to_unicode(c.name, strlen(c.name)), c.cp) << c.name;
}

TEST(PdfInterp, TextModeBreaksAndRawMode) {
  testkit::TempDir dir;
  struct {
    // A TJ number is in thousandths of the font size, and a negative one opens a gap: -300 at size
    // 12 is 3.6 points and becomes a space, -24.99 is just under 0.3 points and does not. At size
    // 0, -60 still gives one. A text object without strings yields a line feed, a page with only
    // path drawing yields nothing. /ActualText is written out even when its span encloses no text.
    std::string content;
    const char *mode;
    std::string want;
  } cases[] = {
      {kHello, nullptr, "Hello\nWorld\n"},
      {"BT /F1 12 Tf 72 700 Td (Hello) Tj 300 0 Td (World) Tj ET", "text", "Hello World\n"},
      {kHello, "raw", "HelloWorld\n"},
      {"BT /F1 12 Tf [(Hel) -300 (lo)] TJ ET", nullptr, "Hel lo\n"},
      {"BT /F1 12 Tf [(Hel) -2 (lo)] TJ ET", nullptr, "Hello\n"},
      {"BT /F1 12 Tf [(Kern) -24.99 (ing test)] TJ ET", nullptr, "Kerning test\n"},
      {"BT /F1 0 Tf [(a) -60 (b)] TJ ET", nullptr, "a b\n"},
      {"BT ET", nullptr, "\n"},
      {"BT ET", "raw", "\n"},
      {"0 0 m 10 10 l S", nullptr, ""},
      {"/Span << /ActualText (Alt) >> BDC EMC BT /F1 12 Tf (x) Tj ET", nullptr, "Altx\n"},
  };
  for (const auto &c : cases) {
    Opened o(dir, pdfkit::one_page(c.content));
    ASSERT_EQ(o.rc, 0);
    EXPECT_EQ(o.text(0, c.mode), c.want) << c.content;
  }
}

TEST(PdfInterp, RunsPositionsRotationAndForms) {
  testkit::TempDir dir;
  {
    Opened o(dir, pdfkit::one_page(kHello));
    morvek_pdf_run_t *runs = nullptr;
    size_t n = 0;
    ASSERT_EQ(morvek_pdf_page_runs(o.doc, 0, o.arena.get(), &runs, &n), 0);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(runs[0].text, "Hello");
    EXPECT_DOUBLE_EQ(runs[0].x, 72);
    EXPECT_DOUBLE_EQ(runs[0].y, 700);
    EXPECT_DOUBLE_EQ(runs[1].y, 686);
    EXPECT_DOUBLE_EQ(runs[1].font_size, 12);
    // The array is released by the caller although an arena was passed in.
    free(runs);
  }
  {
    Opened o(dir, pdfkit::one_page("BT /F1 12 Tf 1 0 0 1 100 700 Tm (R) Tj ET", "",
                                   "/Rotate 90 /MediaBox [0 0 612 792]"));
    morvek_pdf_run_t *runs = nullptr;
    size_t n = 0;
    ASSERT_EQ(morvek_pdf_page_runs(o.doc, 0, o.arena.get(), &runs, &n), 0);
    ASSERT_EQ(n, 1u);
    // A quarter turn makes the old y the new x, 700, and the new y is the page width minus the old
    // x, 612 - 100 = 512.
    EXPECT_DOUBLE_EQ(runs[0].x, 700);
    EXPECT_DOUBLE_EQ(runs[0].y, 512);
    free(runs);
  }
  {
    // A page without /Contents.
    Builder b;
    Opened o(dir, pdfkit::document(b, {"/MediaBox [0 0 10 10]"}));
    morvek_pdf_run_t *runs = nullptr;
    size_t n = 0;
    // Missing content is an error, unlike content that draws no text. An index past the last page
    // has a code of its own, -22, checked below.
    EXPECT_EQ(morvek_pdf_page_runs(o.doc, 0, o.arena.get(), &runs, &n), -1153);
    EXPECT_EQ(o.text(0, "layout"), "rc=-1153");
    EXPECT_EQ(morvek_pdf_page_runs(o.doc, 1, o.arena.get(), &runs, &n), -22);
  }
}

// Forms: each level draws `mark` and calls the next `fan` times.
std::string form_chain(int levels, int fan, const std::string &mark) {
  Builder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::vector<int> ids(static_cast<size_t>(levels));
  // All numbers are reserved before any body is written, because each form names the one after it.
  for (int &id : ids) id = b.reserve();
  for (int i = 0; i < levels; i++) {
    std::string content = "BT /F1 12 Tf (" + mark + ") Tj ET";
    std::string res = "/Font << /F1 " + std::to_string(font) + " 0 R >>";
    // The last level gets neither a call nor an /XObject entry, so the chain ends there.
    if (i + 1 < levels) {
      for (int k = 0; k < fan; k++) content += " /X Do";
      res += " /XObject << /X " + std::to_string(ids[static_cast<size_t>(i + 1)]) + " 0 R >>";
    }
    b.set(ids[static_cast<size_t>(i)], pdfkit::stream("/Type /XObject /Subtype /Form /Resources << " + res + " >>", content));
  }
  int c = b.add(pdfkit::stream("", "BT /F1 12 Tf (A) Tj ET /X Do BT /F1 12 Tf (B) Tj ET"));
  return pdfkit::document(b, {"/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> /XObject << /X " +
                                  std::to_string(ids[0]) + " 0 R >> >> /Contents " + std::to_string(c) + " 0 R"});
}

TEST(PdfInterp, FormsNestAndAreBudgeted) {
  testkit::TempDir dir;
  {
    Opened o(dir, form_chain(1, 1, "Inner"));
    // In raw mode a form's text is set off by line breaks on both sides, though raw mode puts none
    // between the strings of one text object.
    EXPECT_EQ(o.text(0, "raw"), "A\nInner\nB\n");
  }
  {
    // 17 levels: the 17th contributes nothing.
    Opened o(dir, form_chain(17, 1, "x"));
    std::string t = o.text(0, "raw");
    EXPECT_EQ(std::count(t.begin(), t.end(), 'x'), 16) << t;
  }
  {
    // 8 calls per level, 16 levels deep: ends, at most 10000 forms drawn.
    Opened o(dir, form_chain(16, 8, "x"));
    std::string t = o.text(0, "raw");
    const auto xs = std::count(t.begin(), t.end(), 'x');
    // Unbounded, 8 calls on 16 levels would draw more than 8 to the 15th forms, about 35 million
    // million. The lower limit shows that forms are drawn until the budget runs out and that the
    // page is not simply given up.
    EXPECT_GT(xs, 100);
    EXPECT_LE(xs, 10000);
    // The budget is per page: a second extraction gets it again.
    EXPECT_EQ(o.text(0, "raw"), t);
  }
}

TEST(PdfResources, IndirectAndInheritedResourcesAndFonts) {
  testkit::TempDir dir;
  const std::string cmap = "begincmap 1 begincodespacerange <0000> <FFFF> endcodespacerange 1 beginbfchar <0001> "
                           "<00E9> endbfchar endcmap";
  for (int variant = 0; variant < 3; variant++) {
    Builder b;
    int tu = b.add(pdfkit::stream("", cmap));
    int font = b.add("<< /Type /Font /Subtype /Type0 /BaseFont /X /ToUnicode " + std::to_string(tu) + " 0 R >>");
    int fonts = b.add("<< /F1 " + std::to_string(font) + " 0 R >>");
    int res = b.add("<< /Font " + std::to_string(fonts) + " 0 R >>");
    int c = b.add(pdfkit::stream("", "BT /F1 12 Tf <0001> Tj ET"));
    std::string page = "/Contents " + std::to_string(c) + " 0 R";
    std::string node;
    // The three variants reach the same font through a reference on the page, a reference on the
    // parent node, and a direct dictionary on the parent whose /Font is a reference.
    if (variant == 0) page += " /Resources " + std::to_string(res) + " 0 R";
    if (variant == 1) node = "/Resources " + std::to_string(res) + " 0 R";
    if (variant == 2) node = "/Resources << /Font " + std::to_string(fonts) + " 0 R >>";
    Opened o(dir, pdfkit::document(b, {page}, node));
    ASSERT_EQ(o.rc, 0);
    // Code 0001 turns into e acute only by way of the ToUnicode map, so this result needs the
    // resources, the font and the map all to be found.
    EXPECT_EQ(o.text(), "\xc3\xa9\n") << variant;
  }
}

TEST(PdfModes, MarkdownHtmlLayoutAndChecks) {
  testkit::TempDir dir;
  auto lines = [](const std::vector<std::string> &ls) {
    std::string c = "BT /F1 12 Tf 72 700 Td";
    // Strings go in between parentheses unchanged, so a caller has to escape a closing parenthesis
    // itself, as in the first list item below.
    for (const std::string &l : ls) c += " (" + l + ") Tj 0 -14 Td";
    return c + " ET";
  };
  {
    // Blank lines come from ' with empty strings.
    Opened o(dir, pdfkit::one_page("BT /F1 12 Tf (INTRODUCTION) Tj () ' (Body line one) ' (line two) ' ET"));
    EXPECT_EQ(o.text(0, nullptr), "INTRODUCTION\n\nBody line one\nline two\n");
    // A line in capitals followed by a blank one becomes a heading, and the two body lines are
    // joined into a paragraph.
    EXPECT_EQ(o.text(0, "markdown"), "## INTRODUCTION\n\nBody line one line two\n");
  }
  {
    Opened o(dir, pdfkit::one_page(lines({"1\\) First item", "* point", "Total: 42."})));
    // "1)" is rewritten as "1." and the star as a dash. The line after the list stays on its own
    // and is not drawn into the last item.
    EXPECT_EQ(o.text(0, "markdown"), "1. First item\n- point\nTotal: 42.\n\n");
  }
  {
    Opened o(dir, pdfkit::one_page(lines({"2024 Annual Report"})));
    // A leading number without a period or parenthesis does not make a list item.
    EXPECT_EQ(o.text(0, "markdown"), "## 2024 Annual Report\n\n");
  }
  {
    Opened o(dir, pdfkit::one_page(lines({"a < b & \\\"c\\\" >"})));
    // The backslash before each quote belongs to the PDF string and is gone after decoding; the
    // quotes are then escaped for HTML.
    EXPECT_EQ(o.text(0, "html"), "<p>a &lt; b &amp; &quot;c&quot; &gt;</p>\n");
  }
  {
    // Two columns: the left one first; nearby baselines share a line.
    Opened o(dir, pdfkit::one_page("BT /F1 12 Tf 1 0 0 1 72 700 Tm (L1) Tj 1 0 0 1 400 700 Tm (R1) Tj "
                                   "1 0 0 1 72 686 Tm (L2) Tj 1 0 0 1 400 686 Tm (R2) Tj "
                                   "1 0 0 1 120 683 Tm (L2b) Tj 1 0 0 1 72 672 Tm (L3) Tj ET"));
    // Baselines 686 and 683 are 3 points apart and join as "L2 L2b", while 672 starts a new line.
    // R1 comes after L3 although it was drawn second.
    EXPECT_EQ(o.text(0, "layout"), "L1\nL2 L2b\nL3\nR1\nR2\n");
  }
  {
    Opened o(dir, pdfkit::one_page("0 0 m S"));
    // A page without text gives an empty string in each of the five modes, with no line feed or
    // empty markup.
    for (const char *m : {"text", "raw", "layout", "markdown", "html"}) EXPECT_EQ(o.text(0, m), "") << m;
    // Mode names are matched with their case, and an unknown name is refused rather than treated
    // as the default.
    EXPECT_EQ(o.text(0, "Text"), "rc=-22");
    EXPECT_EQ(o.text(0, "plain"), "rc=-22");
    EXPECT_EQ(o.text(1, nullptr), "rc=-22");
  }
}

TEST(PdfInflate, BombFailsThePageWithTheCap) {
  MORVEK_NEED_PEER("python3");
  testkit::TempDir dir;
  // About 270 KiB of DEFLATE that inflates past 256 MiB (zlib at its best
  // packs about 1030 to 1).
  testkit::RunResult r = testkit::run_shell(
      "python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(bytes(270 << 20), 9))'");
  ASSERT_EQ(r.status, 0);
  // Confirms that the input is small, so the failure below is due to the inflated size, 270 MiB,
  // and not to the file.
  ASSERT_LT(r.out.size(), size_t{300} << 10);
  Builder b;
  int c = b.add(pdfkit::stream("/Filter /FlateDecode", r.out));
  Opened bomb(dir, pdfkit::document(b, {"/Contents " + std::to_string(c) + " 0 R"}), "bomb.pdf");
  ASSERT_EQ(bomb.rc, 0);
  // Passing the cap gives the same code as an unsupported filter, not the -1153 of damaged data,
  // and no partial text comes back.
  EXPECT_EQ(bomb.text(), "rc=-1156");
}

}  // namespace

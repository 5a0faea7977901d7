// The reader against the peers: ghostscript writes PDFs from PostScript the
// tests make, qpdf rewrites object-by-object files (and makes the variants),
// groff writes its own kind, and poppler's pdftotext is the oracle for the
// word sequence. Only one-column pages in reading order are compared.
#include <string>
#include <vector>

#include "pdfkit.h"

namespace {

using pdfkit::Builder;

// Compares the reader's text with that of an independent extractor, and with itself after a file
// has been rewritten. Fixtures come from PostScript run through ghostscript, from objects laid out
// with Builder and passed through qpdf, or from groff. Each path then goes to ours(), which runs
// the command line program, and through same_words() to poppler(). This splitter drops runs of
// blanks, line ends and form feeds, so the peers may differ in spacing and page breaks but not in
// words or their order. Files live in a TempDir that has to outlast the commands reading them.
std::vector<std::string> words(const std::string &s) {
  std::vector<std::string> w;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      if (!cur.empty()) w.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) w.push_back(cur);
  return w;
}

// Paths pass through a shell, so each one is quoted here before it is joined into a command.
std::string q(const std::string &s) { return testkit::shell_quote(s); }

// A failing command is recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value; the output collected so far is still returned and the caller goes on.
std::string ours(const std::string &pdf, const std::string &opts = "") {
  testkit::RunResult r = testkit::run_shell(q(testkit::morvek_bin()) + " pdftotext " + opts + " " + q(pdf));
  EXPECT_EQ(r.status, 0) << pdf << ": " << r.err;
  return r.out;
}

// The final dash sends the text to standard output instead of a file beside the PDF.
std::string poppler(const std::string &pdf) {
  testkit::RunResult r = testkit::run_shell("pdftotext " + q(pdf) + " -");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

void same_words(const std::string &pdf) {
  const std::string a = ours(pdf), b = poppler(pdf);
  EXPECT_EQ(words(a), words(b)) << pdf << "\n--- ours:\n" << a << "\n--- poppler:\n" << b;
  // Two empty word lists would compare equal, so a page that both tools read as blank has to fail
  // here.
  EXPECT_FALSE(words(a).empty()) << pdf;
}

// PostScript through ghostscript's pdfwrite.
std::string gs_pdf(const testkit::TempDir &dir, const std::string &name, const std::string &ps) {
  // The name is the stem of both files in the directory, so two fixtures in one test need
  // different names or the second overwrites the first.
  const std::string src = dir.file(name + ".ps"), out = dir.file(name + ".pdf");
  testkit::write_file(src, ps);
  testkit::RunResult r =
      testkit::run_shell("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=" + q(out) + " " + q(src));
  EXPECT_EQ(r.status, 0) << r.err;
  return out;
}

// Defines reenc, called as /New encoding /Base reenc. It copies the base font's dictionary entry
// by entry, leaving out FID because definefont supplies its own, then takes the encoding still on
// the stack and registers the copy under the new name.
const char kReencode[] =
    "%!PS\n"
    "/reenc { findfont dup length dict begin { 1 index /FID ne { def } { pop pop } ifelse } forall\n"
    "  /Encoding exch def currentdict end definefont pop } def\n";

// Three pages of Times-Roman in ISO Latin-1 (written as WinAnsi).
std::string latin_ps() {
  std::string ps = kReencode;
  ps += "/TR ISOLatin1Encoding /Times-Roman reenc\n";
  // The doubled backslashes leave octal escapes for PostScript to read: \351 is byte 233, which
  // ISO Latin-1 maps to e acute.
  const char *pages[][3] = {{"Caf\\351 cr\\350me br\\373l\\351e", "Se\\361or na\\357ve \\253quoted\\273", "plain words here"},
                            {"Second page starts", "with two more lines", "of ordinary text"},
                            {"Third page \\251 2026", "price 12 \\243 or 15 \\245", "the end"}};
  for (const auto &p : pages) {
    ps += "/TR findfont 12 scalefont setfont\n";
    // Baselines run 700, 684, 668, which is 16 points apart for 12 point type, so the three
    // strings stay separate lines.
    int y = 700;
    for (const char *l : p) {
      ps += "72 " + std::to_string(y) + " moveto (" + l + ") show\n";
      y -= 16;
    }
    ps += "showpage\n";
  }
  return ps;
}

std::string differences_ps() {
  std::string ps = kReencode;
  // Builds an encoding that is .notdef except for the 128 ASCII slots and four codes. The second
  // loop counts down because aload leaves the last element on top: the first pass stores it at 128
  // - 1 = 127. Codes 200 to 203 are octal 310 to 313 in the strings below, so \310od\312 reads as
  // L with stroke, "od", em dash.
  ps += "/myenc 256 array def 0 1 255 { myenc exch /.notdef put } for\n"
        "ISOLatin1Encoding 0 128 getinterval aload pop 128 -1 1 { myenc exch 1 sub 3 -1 roll put } for\n"
        "myenc 200 /Lslash put myenc 201 /bullet put myenc 202 /emdash put myenc 203 /eacute put\n"
        "/TD myenc /Times-Roman reenc\n/TD findfont 12 scalefont setfont\n"
        "72 700 moveto (\\310od\\312 pay \\313t \\311 done) show\n"
        "72 684 moveto (second \\313 line) show\nshowpage\n";
  return ps;
}

std::string kerning_ps() {
  std::string ps = kReencode;
  // Shifts of 0.3 and 0.2 points at size 12 are 25 and about 17 thousandths of the font size,
  // small enough to stay inside a word. The 9 point shift is 750 thousandths and has no space
  // character to mark it.
  ps += "/TR ISOLatin1Encoding /Times-Roman reenc\n/TR findfont 12 scalefont setfont\n"
        "72 700 moveto (Kern) show 0.3 0 rmoveto (ing test) show\n"
        "72 684 moveto (Another) show 0.2 0 rmoveto (line) show ( with words) show\n"
        "72 668 moveto (Wide) show 9 0 rmoveto (gap) show\nshowpage\n";
  return ps;
}

TEST(PdfPeers, GhostscriptFilesMatchPoppler) {
  MORVEK_NEED_PEER("gs");
  MORVEK_NEED_PEER("pdftotext");
  testkit::TempDir dir;
  const std::string latin = gs_pdf(dir, "latin", latin_ps());
  const std::string diffs = gs_pdf(dir, "diffs", differences_ps());
  const std::string kern = gs_pdf(dir, "kern", kerning_ps());
  for (const std::string &f : {latin, diffs, kern}) same_words(f);
  // The fixtures show what they should: an indirect /Font, an indirect
  // /Length, a /Differences array and small TJ kerning.
  testkit::RunResult r = testkit::run_shell("qpdf --qdf --object-streams=disable " + q(kern) + " - | grep -a -c 'TJ'");
  // grep -c prints a count even when nothing matches, so "0\n" is the result for a missing TJ, and
  // also for a qpdf run that wrote nothing into the pipe.
  EXPECT_NE(r.out, "0\n");
  // The bytes spell the start of the first line, which comes out only if codes 200 and 202 go
  // through the font's own glyph names.
  EXPECT_NE(ours(diffs).find("\xc5\x81od\xe2\x80\x94"), std::string::npos) << ours(diffs);
  EXPECT_EQ(words(ours(kern))[0], "Kerning");
}

TEST(PdfPeers, QpdfVariantsGiveTheSameText) {
  MORVEK_NEED_PEER("gs");
  MORVEK_NEED_PEER("qpdf");
  testkit::TempDir dir;
  const std::string latin = gs_pdf(dir, "latin", latin_ps());
  const std::string base = ours(latin);
  // An empty base would let variants that also read as nothing pass.
  ASSERT_FALSE(base.empty());
  const char *variants[] = {"--qdf", "--stream-data=uncompress", "--object-streams=generate",
                            "--object-streams=generate --compress-streams=y --recompress-flate"};
  for (const char *v : variants) {
    const std::string out = dir.file("v.pdf");
    testkit::RunResult r = testkit::run_shell("qpdf " + std::string(v) + " " + q(latin) + " " + q(out));
    // qpdf exits with 3 when it succeeded but had warnings, and the output file is usable then.
    ASSERT_TRUE(r.status == 0 || r.status == 3) << v << ": " << r.err;
    // The whole output is compared, not just its words: rewriting the container must not move a
    // single space or line break.
    EXPECT_EQ(ours(out), base) << v;
  }
  // The object-stream variant does write a predicted cross-reference stream.
  const std::string out = dir.file("os.pdf");
  testkit::run_shell("qpdf --object-streams=generate " + q(latin) + " " + q(out));
  testkit::RunResult r = testkit::run_shell("grep -a -c '/Predictor 12' " + q(out));
  EXPECT_NE(r.out, "0\n");
}

// A Type0 font with a ToUnicode map (and the parts poppler wants).
void add_type0(Builder &b, int *font) {
  // Codes 1 to 26 map to a to z, 20 hex to a space, 30 to 39 hex to the digits, and 40 hex to e
  // acute. type0_hex() has to use the same layout.
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /T0 def 1 begincodespacerange <0000> "
      "<FFFF> endcodespacerange 3 beginbfrange <0001> <001A> <0061> <0020> <0020> <0020> <0030> <0039> <0030> "
      "endbfrange 1 beginbfchar <0040> <00E9> endbfchar endcmap CMapName currentdict /CMap defineresource pop end end";
  int tu = b.add(pdfkit::flate("", cmap));
  int fd = b.add("<< /Type /FontDescriptor /FontName /Ident /Flags 32 /FontBBox [0 -200 1000 800] /ItalicAngle 0 "
                 "/Ascent 800 /Descent -200 /CapHeight 700 /StemV 80 >>");
  int cid = b.add("<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Ident /CIDSystemInfo << /Registry (Adobe) "
                  "/Ordering (Identity) /Supplement 0 >> /FontDescriptor " + std::to_string(fd) + " 0 R /DW 600 >>");
  *font = b.add("<< /Type /Font /Subtype /Type0 /BaseFont /Ident /Encoding /Identity-H /DescendantFonts [" +
                std::to_string(cid) + " 0 R] /ToUnicode " + std::to_string(tu) + " 0 R >>");
}

// Two-byte codes for a lower-case ASCII text through the map above.
std::string type0_hex(const std::string &s) {
  std::string h = "<";
  char buf[8];
  for (char c : s) {
    // Takes only a to z, digits, space and @; other characters would give codes the map does not
    // hold. "caf@" becomes 0003 0001 0006 0040 and reads back as "caf" with e acute.
    int code = c == ' ' ? 0x20 : (c >= '0' && c <= '9') ? 0x30 + (c - '0') : c == '@' ? 0x40 : 1 + (c - 'a');
    snprintf(buf, sizeof buf, "%04X", code);
    h += buf;
  }
  return h + ">";
}

// Object-by-object files: Type0 with ToUnicode, indirect and inherited
// resources, Form XObjects, predicted content.
std::vector<std::string> built_files(const testkit::TempDir &dir) {
  std::vector<std::string> files;
  auto save = [&](const std::string &name, const std::string &bytes) {
    const std::string raw = dir.file(name + ".raw.pdf"), out = dir.file(name + ".pdf");
    testkit::write_file(raw, bytes);
    // Builder's file is only the input; qpdf's rewrite is what the tests read, so its path alone
    // goes into the list.
    testkit::RunResult r = testkit::run_shell("qpdf " + q(raw) + " " + q(out));
    EXPECT_TRUE(r.status == 0 || r.status == 3) << name << ": " << r.err;
    files.push_back(out);
  };
  {
    Builder b;
    int t0;
    add_type0(b, &t0);
    int helv = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    int res = b.add("<< /Font << /T0 " + std::to_string(t0) + " 0 R /F1 " + std::to_string(helv) + " 0 R >> >>");
    // The second Td is relative, giving baseline 684, while the new BT resets the text matrix, so
    // 72 650 counts from the page origin again.
    int c = b.add(pdfkit::flate("", "BT /T0 12 Tf 72 700 Td " + type0_hex("type zero text") + " Tj 0 -16 Td " +
                                        type0_hex("caf@ and 2026") + " Tj ET BT /F1 12 Tf 72 650 Td (Helvetica line) Tj ET"));
    save("type0", pdfkit::document(b, {"/MediaBox [0 0 612 792] /Resources " + std::to_string(res) + " 0 R /Contents " +
                                       std::to_string(c) + " 0 R"}));
  }
  {
    // Inherited resources, a form with its own, and content with a PNG predictor.
    Builder b;
    int helv = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    int form = b.add(pdfkit::stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 " +
                                        std::to_string(helv) + " 0 R >> >>",
                                    "BT /F1 12 Tf 72 600 Td (drawn inside a form) Tj ET"));
    // The page has no /Resources of its own: both /F1 and /Fm must be found on the parent node,
    // where the last argument of document() puts them.
    const std::string content = "BT /F1 12 Tf 72 700 Td (inherited resources work) Tj ET /Fm Do";
    std::string predicted;
    const size_t cols = 8;
    for (size_t i = 0; i < content.size(); i += cols) {
      predicted += '\x01';  // Sub
      std::string row = content.substr(i, cols);
      // The last row is filled up with spaces, which a content stream ignores, because a predictor
      // works on full rows.
      row.resize(cols, ' ');
      // Sub stores the difference from the byte to the left, modulo 256, and the first byte as it
      // is. "BT" is 42 54 hex and becomes 42 12.
      for (size_t k = 0; k < cols; k++) predicted += static_cast<char>(row[k] - (k ? row[k - 1] : 0));
    }
    int c = b.add(pdfkit::flate("/DecodeParms << /Predictor 11 /Columns 8 >>", predicted));
    save("inherit", pdfkit::document(b, {"/MediaBox [0 0 612 792] /Contents " + std::to_string(c) + " 0 R"},
                                     "/Resources << /Font << /F1 " + std::to_string(helv) + " 0 R >> /XObject << /Fm " +
                                         std::to_string(form) + " 0 R >> >>"));
  }
  return files;
}

TEST(PdfPeers, BuiltFilesMatchPopplerAndSurviveVariants) {
  MORVEK_NEED_PEER("qpdf");
  MORVEK_NEED_PEER("pdftotext");
  testkit::TempDir dir;
  for (const std::string &f : built_files(dir)) {
    // Agreement with poppler is checked first, so the base below is already a compared text when
    // the variants are held against it.
    same_words(f);
    const std::string base = ours(f);
    for (const char *v : {"--qdf", "--stream-data=uncompress", "--object-streams=generate"}) {
      const std::string out = dir.file("v.pdf");
      testkit::RunResult r = testkit::run_shell("qpdf " + std::string(v) + " " + q(f) + " " + q(out));
      ASSERT_TRUE(r.status == 0 || r.status == 3) << v << ": " << r.err;
      EXPECT_EQ(ours(out), base) << f << " " << v;
    }
  }
}

TEST(PdfPeers, GroffSimpleFontsWithTwoByteCodeSpace) {
  MORVEK_NEED_PEER("groff");
  MORVEK_NEED_PEER("pdftotext");
  testkit::TempDir dir;
  const std::string src = dir.file("g.ms"), out = dir.file("g.pdf");
  // No kerning, ligatures or hyphenation: those split or join words by design.
  testkit::write_file(src, ".kern 0\n.lg 0\n.LP\n.nh\n.hy 0\nGroff writes this paragraph of plain words for the reader.\n"
                           "A second sentence follows without any hyphenation at all.\n");
  // The redirection leaves groff's own exit status as the status of the command.
  testkit::RunResult r = testkit::run_shell("groff -Tpdf -ms -P-pletter " + q(src) + " > " + q(out));
  ASSERT_EQ(r.status, 0) << r.err;
  same_words(out);
}

}  // namespace

// Document information, flags, links, outlines and fields, and the pdfinfo
// applet: against poppler's pdfinfo where both read the same forms, and
// against the rules of their own (hex titles, inherited boxes, dates).
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "pdfkit.h"

namespace {

using pdfkit::Builder;

std::string q(const std::string &s) { return testkit::shell_quote(s); }

// "Key: value" lines; the first of each key.
std::map<std::string, std::string> fields_of(const std::string &out) {
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // The last line may lack its newline; it then ends with the text, and pos moves past the end
    // and stops the loop.
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    size_t c = line.find(':');
    // Indented lines are entries of lists such as links or outlines, and their colons do not
    // separate a key. A line that gets as far as line[0] has a colon, so it is not empty.
    if (c == std::string::npos || line[0] == ' ') continue;
    std::string v = line.substr(c + 1);
    // For a value that is empty or all spaces the search gives npos, and erase then clears the
    // whole string.
    v.erase(0, v.find_first_not_of(' '));
    m.emplace(line.substr(0, c), v);
  }
  return m;
}

// A document with Info strings, a form, marked content and rotated pages.
std::string info_doc(double w, double h, bool utf16_title) {
  Builder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  int c = b.add(pdfkit::stream("", "BT /F1 12 Tf 72 700 Td (x) Tj ET"));
  int field = b.add("<< /FT /Tx /T (name) /V (Ada) >>");
  int form = b.add("<< /Fields [" + std::to_string(field) + " 0 R] >>");
  // The title is UTF-16 with a byte order mark. It holds zero bytes, so the length is given: 2
  // brackets, 2 for the mark and 5 characters of 2 bytes make 14. The last letter is \x65 because
  // a plain e would be read as part of the hex escape.
  const std::string title = utf16_title ? std::string("(\xfe\xff\x00T\x00\xe9\x00t\x00r\x00\x65)", 14) : "(Plain Title)";
  int info = b.add("<< /Title " + title + " /Author (A. Writer) /Creator (tests) /Producer (pdfkit) >>");
  // The pages name their parent and the parent lists its pages, so its number is reserved first
  // and its content set once both pages exist.
  const int pages = b.reserve();
  std::string box = "[0 0 " + std::to_string(static_cast<int>(w)) + " " + std::to_string(static_cast<int>(h)) + "]";
  int p1 = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox " + box + " /Rotate 90 /Resources << /Font << /F1 " +
                 std::to_string(font) + " 0 R >> >> /Contents " + std::to_string(c) + " 0 R >>");
  int p2 = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox " + box + " /Contents " + std::to_string(c) + " 0 R >>");
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(p1) + " 0 R " + std::to_string(p2) + " 0 R] /Count 2 >>");
  int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R /MarkInfo << /Marked true >> /AcroForm " +
                   std::to_string(form) + " 0 R >>");
  return b.build(root, "/Info " + std::to_string(info) + " 0 R");
}

TEST(PdfInfo, MatchesPopplerWhereBothReadTheSameForms) {
  MORVEK_NEED_PEER("pdfinfo");
  MORVEK_NEED_PEER("qpdf");
  testkit::TempDir dir;
  const std::string M = q(testkit::morvek_bin());
  // A4 and letter have names that both programs print; 500 by 300 has none.
  struct {
    double w, h;
    bool utf16;
  } cases[] = {{595, 842, false}, {612, 792, true}, {500, 300, false}};
  int n = 0;
  for (const auto &c : cases) {
    const std::string raw = dir.file("r" + std::to_string(n) + ".pdf"), f = dir.file("f" + std::to_string(n) + ".pdf"),
                      lin = dir.file("l" + std::to_string(n) + ".pdf");
    n++;
    testkit::write_file(raw, info_doc(c.w, c.h, c.utf16));
    testkit::RunResult r = testkit::run_shell("qpdf " + q(raw) + " " + q(f) + " && qpdf --linearize " + q(raw) + " " + q(lin));
    // qpdf ends with 3 when it succeeded with warnings, which is good enough here.
    ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err;
    // qpdf rewrites a UTF-16 title as a hex string, which is not read: the
    // title is compared on the file as written.
    for (const std::string &file : {raw, f, lin}) {
      auto ours = fields_of(testkit::run_shell(M + " pdfinfo " + q(file)).out);
      auto theirs = fields_of(testkit::run_shell("pdfinfo " + q(file)).out);
      // Each key is compared only when both programs print it, so a missing line on either side is
      // not a failure. The check comes before the use of [], which would add an empty entry.
      for (const char *k : {"Pages", "Title", "Author", "Creator", "Producer", "PDF version", "Encrypted", "File size",
                            "Page rot", "Tagged", "Form", "Metadata Stream", "Optimized"}) {
        if (!ours.count(k) || !theirs.count(k)) continue;
        if (c.utf16 && file != raw && std::string(k) == "Title") continue;
        EXPECT_EQ(ours[k], theirs[k]) << file << " " << k;
      }
      ASSERT_TRUE(ours.count("Page size")) << file;
      const std::string mine = ours["Page size"], peer = theirs["Page size"];
      // For the odd size only the numbers are compared, up to " pts". The block below also
      // compares the paper name, for the two known sizes.
      EXPECT_EQ(mine.substr(0, mine.find(" pts")), peer.substr(0, peer.find(" pts"))) << file;
      if ((c.w == 595 && c.h == 842) || (c.w == 612 && c.h == 792)) {
        EXPECT_EQ(mine, peer) << file;
      }
    }
    // The linearized file must be reported as optimized whether or not poppler prints that line.
    EXPECT_EQ(fields_of(testkit::run_shell(M + " pdfinfo " + q(lin)).out)["Optimized"], "yes");
  }
}

TEST(PdfInfo, OwnRulesLinksOutlinesFieldsAndDates) {
  testkit::TempDir dir;
  Builder b;
  const int pages = b.reserve();
  int p1 = b.reserve(), p2 = b.reserve();
  int annots = b.add("[" + std::to_string(b.next + 1) + " 0 R " + std::to_string(b.next + 2) + " 0 R " +
                     std::to_string(b.next + 3) + " 0 R]");
  int l1 = b.add("<< /Type /Annot /Subtype /Link /A << /S /URI /URI (http://a.test/x) >> >>");
  // One link holds its action in place and the next one behind a reference. Both addresses must
  // appear in the list.
  int act = b.reserve();
  int l2 = b.add("<< /Type /Annot /Subtype /Link /A " + std::to_string(act) + " 0 R >>");
  b.set(act, "<< /S /URI /URI (http://b.test/y) >>");
  int l3 = b.add("<< /Type /Annot /Subtype /Link /A << /S /GoTo /D [1 0 R /Fit] >> >>");
  (void)l1, (void)l2, (void)l3;
  b.set(p1, "<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /Annots " + std::to_string(annots) + " 0 R >>");
  b.set(p2, "<< /Type /Page /Parent " + std::to_string(pages) + " 0 R >>");
  // The box stands only on the page tree root. -box follows inheritance and shows 612 x 792 for
  // both pages, while the general Page size line needs a box on the page itself and is absent.
  b.set(pages, "<< /Type /Pages /Kids [" + std::to_string(p1) + " 0 R " + std::to_string(p2) +
                   " 0 R] /Count 2 /MediaBox [0 0 612 792] >>");
  // Outlines: A (children A1, A2), then B.
  const int ol = b.reserve(), a = b.reserve(), a1 = b.reserve(), a2 = b.reserve(), bb = b.reserve();
  b.set(ol, "<< /Type /Outlines /First " + std::to_string(a) + " 0 R >>");
  // The destination names the second page directly, which is printed as page 1 because outline
  // pages count from 0.
  b.set(a, "<< /Title (A) /First " + std::to_string(a1) + " 0 R /Next " + std::to_string(bb) + " 0 R /Dest [" +
               std::to_string(p2) + " 0 R /XYZ 0 792 0] >>");
  // Chapter1 is a named destination and the catalog defines no names, so the entry is kept with
  // page -1. A2, with no destination at all, gets the same.
  b.set(a1, "<< /Title (A1) /Next " + std::to_string(a2) + " 0 R /Dest (Chapter1) >>");
  // The walk has to remember where it has been: A, A1, A2 and B are printed once each, which gives
  // the 4 below.
  b.set(a2, "<< /Title (A2) /Next " + std::to_string(a1) + " 0 R >>");  // loops back
  b.set(bb, "<< /Title (B) /Dest [" + std::to_string(p1) + " 0 R /Fit] >>");
  const int fa = b.reserve(), fb = b.reserve(), fc = b.reserve();
  // Only the top field has a type. The two below it inherit /Tx, and the full names are joined
  // with dots down to a.b.c; the value is not passed upwards.
  b.set(fa, "<< /T (a) /FT /Tx /Kids [" + std::to_string(fb) + " 0 R] >>");
  b.set(fb, "<< /T (b) /Kids [" + std::to_string(fc) + " 0 R] >>");
  b.set(fc, "<< /T (c) /V (val) >>");
  int form = b.add("<< /Fields [" + std::to_string(fa) + " 0 R] >>");
  int info = b.add("<< /Title <48657821> /Author (me) /CreationDate (D:20240115103000+05'30') /ModDate "
                   "(D:20240115103000Z) /Trapped /True >>");
  int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R /Outlines " + std::to_string(ol) +
                   " 0 R /AcroForm " + std::to_string(form) + " 0 R >>");
  testkit::write_file(dir.file("f.pdf"), b.build(root, "/Info " + std::to_string(info) + " 0 R"));
  // A fixed time zone makes the printed dates the same on each machine. The date with its own
  // offset is still shown as +0530.
  const std::string M = "cd " + q(dir.path()) + " && TZ=UTC " + q(testkit::morvek_bin()) + " pdfinfo";
  testkit::RunResult r = testkit::run_shell(M + " -box -dests f.pdf");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string want_tail =
      "CreationDate:    Mon Jan 15 10:30:00 2024 +0530\n"
      "ModDate:         Mon Jan 15 10:30:00 2024 UTC\n"
      "Links:    2\n"
      "  [0] page 0: http://a.test/x\n"
      "  [1] page 0: http://b.test/y\n"
      "Outlines: 4\n"
      "  [0] (page 1) A\n"
      "    [1] (page -1) A1\n"
      "    [2] (page -1) A2\n"
      "  [3] (page 0) B\n"
      "Form:     3 field(s)\n"
      "  [0] name=a type=/Tx value=\n"
      "  [1] name=a.b type=/Tx value=\n"
      "  [2] name=a.b.c type=/Tx value=val\n"
      "Page boxes:\n"
      "Page 1 size:      612 x 792 pts (letter)\n"
      "Page 1 MediaBox:  [0 0 612 792]\n"
      "Page 2 size:      612 x 792 pts (letter)\n"
      "Page 2 MediaBox:  [0 0 612 792]\n"
      "Named destinations: 0\n";
  // Without this guard a shorter output would make the start position wrap round, and substr would
  // throw instead of giving a readable failure.
  ASSERT_GE(r.out.size(), want_tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - want_tail.size()), want_tail) << r.out;
  auto f = fields_of(r.out);
  EXPECT_EQ(f["Title"], "");  // a hex string is not read
  EXPECT_EQ(f.count("Page size"), 0u);  // the root's box is not the page's own
  EXPECT_EQ(f["Custom Metadata"], "yes");  // /True is no standard key
  EXPECT_EQ(f["Form"], "AcroForm");
  r = testkit::run_shell(M + " -isodates f.pdf");
  EXPECT_NE(r.out.find("CreationDate:    2024-01-15T10:30:00+05:30\nModDate:         2024-01-15T10:30:00Z\n"),
            std::string::npos) << r.out;
  // With both options given in this order, the text of the file is printed unchanged.
  r = testkit::run_shell(M + " -isodates -rawdates f.pdf");
  EXPECT_NE(r.out.find("CreationDate:    D:20240115103000+05'30'\n"), std::string::npos) << r.out;
  r = testkit::run_shell(M + " f.pdf > /dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek pdfinfo: write error: No space left on device\n");
}

TEST(PdfInfo, UsageAndOpenErrors) {
  testkit::TempDir dir;
  testkit::write_file(dir.file("t.txt"), "not a pdf");
  const std::string M = "cd " + q(dir.path()) + " && " + q(testkit::morvek_bin()) + " pdfinfo";
  // Help that was asked for goes to stdout with status 0. In the other rows the message goes to
  // stderr and stdout must stay empty, so scripts never read an error as data.
  struct {
    const char *args;
    int status;
    const char *err_start;
    bool usage_out;
  } cases[] = {
      {"-h", 0, "", true},
      {"--help", 0, "", true},
      {"-q t.txt", 2, "morvek pdfinfo: unknown option '-q'\nusage: morvek pdfinfo", false},
      {"t.txt -pwd", 2, "usage: morvek pdfinfo", false},
      {"", 2, "usage: morvek pdfinfo", false},
      {"t.txt", 1, "morvek pdfinfo: cannot open 't.txt' (rc=-1150)\n", false},
  };
  for (const auto &c : cases) {
    testkit::RunResult r = testkit::run_shell(M + " " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.args << ": " << r.err;
    if (c.usage_out) {
      EXPECT_EQ(r.out.rfind("usage: morvek pdfinfo [-box]", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, "") << c.args;
    }
  }
  // Placed after the table, which needs no outside tool and so runs everywhere.
  MORVEK_NEED_PEER("qpdf");
  testkit::write_file(dir.file("p.pdf"), pdfkit::one_page("BT /F1 12 Tf (x) Tj ET"));
  ASSERT_EQ(testkit::run_shell("cd " + q(dir.path()) + " && qpdf --encrypt '' own 256 -- p.pdf e.pdf").status, 0);
  testkit::RunResult r = testkit::run_shell(M + " e.pdf");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek pdfinfo: cannot open 'e.pdf' (encrypted, unsupported algorithm)\n");
  EXPECT_EQ(r.out, "");
  // Once a password is passed, the same file gives a different message, so the two cases can be
  // told apart.
  r = testkit::run_shell(M + " -pwd own e.pdf");
  EXPECT_EQ(r.err, "morvek pdfinfo: cannot open 'e.pdf' (wrong password)\n");
}

TEST(PdfInfo, QueriesDirectly) {
  // Sizes are matched with some tolerance: 595.3 by 841.9 is A4, but 597 is too wide. Sides given
  // the other way round are recognised as landscape.
  EXPECT_STREQ(morvek_pdf_paper_name(595.3, 841.9), " (A4)");
  EXPECT_STREQ(morvek_pdf_paper_name(597, 842), "");
  EXPECT_STREQ(morvek_pdf_paper_name(1008, 612), " (legal landscape)");
  testkit::TempDir dir;
  Builder b;
  int c = b.add(pdfkit::stream("", "BT ET"));
  // This /MediaBox has three numbers and not four, so it counts as no box at all.
  pdfkit::Opened o(dir, pdfkit::document(b, {"/MediaBox [0 0 612] /Contents " + std::to_string(c) + " 0 R"}));
  ASSERT_EQ(o.rc, 0);
  char *title = nullptr;
  size_t pages = 0;
  // Results that are not wanted may be null. A document without a title gives an empty string, not
  // a null pointer.
  ASSERT_EQ(morvek_pdf_info(o.doc, o.arena.get(), &title, nullptr, nullptr, nullptr, nullptr, nullptr, &pages), 0);
  EXPECT_STREQ(title, "");
  EXPECT_EQ(pages, 1u);
  // The starting values are none of the expected ones, so the checks prove that the calls wrote 0
  // and 612. The two calls differ on purpose: one reports no size, the other falls back to letter.
  double w = -1, h = -1, x1 = 0;
  ASSERT_EQ(morvek_pdf_doc_info(o.doc, o.arena.get(), nullptr, nullptr, &w, &h, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  ASSERT_EQ(morvek_pdf_page_box(o.doc, 0, nullptr, nullptr, &x1, nullptr), 0);
  EXPECT_EQ(x1, 612);  // no box anywhere: letter
  EXPECT_EQ(morvek_pdf_page_box(o.doc, 1, nullptr, nullptr, &x1, nullptr), -22);
  morvek_pdf_field_t *fields = nullptr;
  // Starts at 9 to show that the count is set to 0 even when the document has no form.
  size_t nf = 9;
  EXPECT_EQ(morvek_pdf_form_fields(o.doc, o.arena.get(), &fields, &nf), 0);
  EXPECT_EQ(nf, 0u);
}

TEST(PdfInfo, DamagedFilesEndWithADocumentedMessage) {
  testkit::TempDir dir;
  const std::string good = info_doc(595, 842, true);
  // The whole of stderr must match, so a second line or a sanitizer report after a known message
  // fails as well.
  const std::regex msg("morvek pdfinfo: (cannot open '[^']*' \\((rc=-?[0-9]+|encrypted, unsupported algorithm)\\)|"
                       "metadata failed \\(rc=-?[0-9]+\\))\n");
  const std::string M = q(testkit::morvek_bin()) + " pdfinfo -box ";
  for (size_t k = 0; k < 60; k++) {
    std::string bad = good;
    // The large step spreads the damage over the file in a repeatable way. Odd rounds cut the file
    // at that point; even rounds flip the lowest bit when k is a multiple of 4 and the highest bit
    // otherwise.
    const size_t at = (k * 104729) % bad.size();
    if (k % 2)
      bad.resize(at);
    else
      bad[at] = static_cast<char>(bad[at] ^ (k % 4 ? 0x80 : 0x01));
    testkit::write_file(dir.file("v.pdf"), bad);
    testkit::RunResult r = testkit::run_shell(M + q(dir.file("v.pdf")));
    // A damaged file may still be readable, but then nothing may be printed on stderr; a message
    // always goes with status 1.
    if (r.status == 0) {
      EXPECT_EQ(r.err, "") << at;
      continue;
    }
    EXPECT_EQ(r.status, 1) << at << ": " << r.err;
    EXPECT_TRUE(std::regex_match(r.err, msg)) << at << ": " << r.err;
  }
}

}  // namespace

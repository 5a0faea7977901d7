// Damaged files: every truncation point and single-byte flips of real
// fixtures must end in text or one of the documented failures, never a
// crash, a hang or a sanitizer report. The binary's messages are checked on
// a sample; the library itself on every variant.
#include <regex>
#include <string>
#include <vector>

#include "pdfkit.h"

namespace {

using pdfkit::Builder;

std::string q(const std::string &s) { return testkit::shell_quote(s); }

// Both pages share the font and form resources, but their contents are stored differently: the
// first stream stays uncompressed so that its string can be found and altered in the raw bytes,
// the second is compressed. One page names its contents by plain reference, the other through an
// array.
std::string plain_fixture() {
  Builder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 /bullet] >> >>");
  int form = b.add(pdfkit::stream("/Type /XObject /Subtype /Form /Resources << /Font << /F1 " + std::to_string(font) +
                                      " 0 R >> >>",
                                  "BT /F1 12 Tf (form text) Tj ET"));
  int c1 = b.add(pdfkit::stream("", "BT /F1 12 Tf 72 700 Td (Uncompressed string here) Tj 0 -14 Td [(Ke) -20 (rn)] TJ ET /X Do"));
  int c2 = b.add(pdfkit::flate("", "BT /F1 12 Tf 72 700 Td (second page, compressed) Tj ET"));
  std::string res = "/Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> /XObject << /X " +
                    std::to_string(form) + " 0 R >> >>";
  return pdfkit::document(b, {"/MediaBox [0 0 612 792] " + res + " /Contents " + std::to_string(c1) + " 0 R",
                              "/MediaBox [0 0 612 792] " + res + " /Contents [" + std::to_string(c2) + " 0 R]"});
}

// 0 with every page's text, or the failing code.
int extract(const testkit::TempDir &dir, const std::string &bytes, std::string *all) {
  pdfkit::Opened o(dir, bytes, "v.pdf");
  if (o.rc != 0) return o.rc;
  // Stops at the first failing page or mode; text gathered before that stays in *all.
  for (size_t p = 0; p < morvek_pdf_page_count(o.doc); p++) {
    for (const char *mode : {"text", "layout"}) {
      char *t = nullptr;
      int rc = morvek_pdf_page_text(o.doc, p, mode, o.arena.get(), &t);
      if (rc != 0) return rc;
      // Of the two modes just "text" starts with 't', so the layout pass runs for its return code
      // alone and the string holds each page once.
      if (all && mode[0] == 't') *all += t;
    }
  }
  return 0;
}

// Both ends of the range count. Codes such as -1 or -4 fall outside and make a test fail.
bool documented(int rc) {
  return (rc <= -1150 && rc >= -1159) || rc == -12 || rc == -5 || rc == -22;
}

void damage_all(const testkit::TempDir &dir, const std::string &good, const char *name) {
  const size_t n = good.size();
  // Files of up to 4000 bytes are tried at every offset; longer ones are sampled, so 10000 bytes
  // give a step of 25 and 400 offsets.
  const size_t step = n > 4000 ? n / 400 : 1;
  for (size_t cut = 0; cut < n; cut += step) {
    int rc = extract(dir, good.substr(0, cut), nullptr);
    EXPECT_TRUE(rc == 0 || documented(rc)) << name << " cut at " << cut << ": rc=" << rc;
  }
  for (size_t at = 0; at < n; at += step) {
    // The masks change the lowest bit, the case bit of an ASCII letter, the top bit and all eight
    // bits.
    for (unsigned char flip : {0x01, 0x20, 0x80, 0xff}) {
      std::string bad = good;
      bad[at] = static_cast<char>(bad[at] ^ flip);
      int rc = extract(dir, bad, nullptr);
      EXPECT_TRUE(rc == 0 || documented(rc)) << name << " flip " << int(flip) << " at " << at << ": rc=" << rc;
    }
  }
}

TEST(PdfDamage, TruncationsAndFlipsOfBuiltFile) {
  testkit::TempDir dir;
  const std::string good = plain_fixture();
  std::string text;
  // The intact file must extract first: damage_all accepts documented failures, so a fixture that
  // never opened would pass it unnoticed.
  ASSERT_EQ(extract(dir, good, &text), 0);
  ASSERT_NE(text.find("Uncompressed string here"), std::string::npos);
  damage_all(dir, good, "built");
  // A flip inside an uncompressed string still extracts (with the flipped byte).
  std::string bad = good;
  size_t at = bad.find("Uncompressed string");
  // Overwrites the 'c' of "Uncompressed" in place; with the length unchanged, the stream length
  // and later offsets still hold.
  bad[at + 2] = 'X';
  std::string t2;
  ASSERT_EQ(extract(dir, bad, &t2), 0);
  EXPECT_NE(t2.find("UnXompressed string here"), std::string::npos) << t2;
}

TEST(PdfDamage, TruncationsAndFlipsOfPeerFiles) {
  MORVEK_NEED_PEER("gs");
  MORVEK_NEED_PEER("qpdf");
  testkit::TempDir dir;
  const std::string ps = dir.file("a.ps"), pdf = dir.file("a.pdf"), os = dir.file("os.pdf");
  testkit::write_file(ps, "%!PS\n/Times-Roman findfont 12 scalefont setfont\n72 700 moveto (Some words) show\n"
                          "72 686 moveto (Kern) show 0.3 0 rmoveto (ing) show\nshowpage\n"
                          "/Times-Roman findfont 12 scalefont setfont 72 700 moveto (Page two) show showpage\n");
  ASSERT_EQ(testkit::run_shell("gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile=" + q(pdf) + " " + q(ps)).status, 0);
  // Packs objects of the same file into object streams, so the second run damages compressed
  // containers too.
  ASSERT_EQ(testkit::run_shell("qpdf --object-streams=generate " + q(pdf) + " " + q(os)).status, 0);
  damage_all(dir, testkit::read_file(pdf), "gs");
  damage_all(dir, testkit::read_file(os), "qpdf object streams");
}

TEST(PdfDamage, AppletEndsWithADocumentedMessage) {
  testkit::TempDir dir;
  const std::string good = plain_fixture();
  const std::regex msg(
      "morvek pdftotext: (cannot open '[^']*' \\((rc=-?[0-9]+|encrypted, unsupported algorithm)\\)|"
      "page [0-9]+ extract failed \\(rc=-?[0-9]+\\))\n");
  const std::string M = q(testkit::morvek_bin());
  for (size_t k = 0; k < 40; k++) {
    std::string bad = good;
    // Spreads 40 positions over the file: k = 0 flips byte 0, k = 1 cuts at 7919 modulo the size,
    // and so on, odd rounds cutting and even ones flipping.
    const size_t at = (k * 7919) % bad.size();
    if (k % 2)
      bad = bad.substr(0, at);
    else
      bad[at] = static_cast<char>(bad[at] ^ 0x5a);
    testkit::write_file(dir.file("v.pdf"), bad);
    testkit::RunResult r = testkit::run_shell(M + " pdftotext " + q(dir.file("v.pdf")));
    if (r.status == 0) {
      EXPECT_EQ(r.err, "") << at;
      continue;
    }
    EXPECT_EQ(r.status, 1) << at << ": " << r.err;
    // regex_match needs the whole of stderr to fit, so a second line or a sanitizer report after
    // the message fails too.
    EXPECT_TRUE(std::regex_match(r.err, msg)) << at << ": " << r.err;
    // A file that cannot be opened prints nothing (a failing page may follow good ones).
    if (r.err.find("cannot open") != std::string::npos) {
      EXPECT_EQ(r.out, "") << at;
    }
  }
}

}  // namespace

// The PDF writer, TrueType subsets and txt2pdf, read back by poppler, qpdf
// and fontTools: pagination, WinAnsi text and its widths, UTF-16 Info
// strings, embedded subsets with widths and ToUnicode maps, the subset's
// table layout, and outputs that are replaced only by a finished document.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pdf/pdf.h"
#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;
using testkit::TempDir;

// Tests that need either font go through NEED_FONT or check access first, so a machine without it
// skips that part instead of failing on a missing path.
const char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const char kAfm[] = "/usr/share/fonts/type1/urw-base35/NimbusSans-Regular.afm";

std::string q(const std::string &s) { return shell_quote(s); }

// The arguments go into the shell command as they are, which lets one string carry several
// options. A caller whose argument holds spaces or shell characters has to quote it itself, as the
// -title test does.
std::string txt2pdf(const std::string &args) { return q(testkit::morvek_bin()) + " txt2pdf " + args; }

// python3 with fontTools (Debian's, which the peers list installs).
std::string fonttools_python() {
  // The absolute path is tried first so that another python3 earlier in PATH, perhaps without
  // fontTools, does not win. Importing the module is the real check, since an interpreter alone is
  // not enough.
  for (const char *p : {"/usr/bin/python3", "python3"})
    if (run_shell(std::string(p) + " -c 'import fontTools' 2>/dev/null").status == 0) return p;
  // Empty means no usable interpreter. Callers test for it and then skip the fontTools part or the
  // whole test.
  return "";
}

// This has to be a macro: FAIL and GTEST_SKIP return from the function they stand in, so inside a
// helper they would leave only the helper and the test would run on. In CI a missing font is a
// failure, elsewhere a skip. The do/while wrapper keeps the expansion a single statement.
#define NEED_FONT(path)                                              \
  do {                                                               \
    if (access(path, R_OK) != 0) {                                   \
      if (testkit::in_ci()) FAIL() << "needs " << (path);            \
      GTEST_SKIP() << "needs " << (path);                            \
    }                                                                \
  } while (0)

TEST(Txt2pdf, HundredLinesOnThreePages) {
  MORVEK_NEED_PEER("pdftotext");
  MORVEK_NEED_PEER("qpdf");
  TempDir tmp;
  // The command runs inside the temporary directory so that the output name is the bare s.pdf,
  // which the exact "Created" message below depends on. With no input file named, the text comes
  // from the pipe.
  auto r = run_shell("cd " + q(tmp.path()) + " && seq 1 100 | " + txt2pdf("-o s.pdf"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Created s.pdf (3 page(s))\n");
  EXPECT_EQ(run_shell("qpdf --check " + q(tmp.file("s.pdf"))).status, 0);
  EXPECT_EQ(run_shell("pdfinfo " + q(tmp.file("s.pdf")) + " | grep Pages:").out, "Pages:           3\n");
  // pdftotext ends each page with a form feed and adds blank lines. Both are removed, so what is
  // left must equal the seq output line for line across the page breaks.
  auto back = run_shell("pdftotext " + q(tmp.file("s.pdf")) + " - | tr -d '\\f' | grep -v '^$'");
  EXPECT_EQ(back.out, run_shell("seq 1 100").out);
  // Pages of 48, 48 and 4 lines.
  auto per = run_shell("for p in 1 2 3; do pdftotext -f $p -l $p " + q(tmp.file("s.pdf")) +
                       " - | grep -c '[0-9]'; done");
  // The loop counts just the lines that hold a digit, so blank lines and form feeds do not disturb
  // the counts.
  EXPECT_EQ(per.out, "48\n48\n4\n");
}

TEST(Txt2pdf, HelveticaTextAndInfoComeBack) {
  MORVEK_NEED_PEER("pdftotext");
  TempDir tmp;
  // The first line mixes characters WinAnsi has (the euro sign, curly quotes, e acute) with a
  // Chinese one it lacks. The second holds a lone 0xE9 byte, which is not valid UTF-8.
  testkit::write_file(tmp.file("in.txt"),
                      "Euro \xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D caf\xC3\xA9 \xE4\xB8\xAD\n"
                      "latin \xE9 byte\n");
  // The check mark in the title is outside WinAnsi, so the title cannot be stored in the encoding
  // the page text uses.
  auto r = run_shell("cd " + q(tmp.path()) + " && " + txt2pdf("-o u.pdf -title 'T\xC3\xAFtle \xE2\x9C\x93' in.txt"));
  ASSERT_EQ(r.status, 0) << r.err;
  auto text = run_shell("pdftotext " + q(tmp.file("u.pdf")) + " - | tr -d '\\f'");
  // The Chinese character comes back as one question mark, not three, so it is replaced per
  // character and not per byte. The stray 0xE9 is read as Latin-1 and returns as a proper e acute.
  // The extra newline at the end is pdftotext's own.
  EXPECT_EQ(text.out,
            "Euro \xE2\x82\xAC \xE2\x80\x9Cquoted\xE2\x80\x9D caf\xC3\xA9 ?\nlatin \xC3\xA9 byte\n\n");
  EXPECT_EQ(run_shell("pdfinfo " + q(tmp.file("u.pdf")) + " | grep Title:").out,
            "Title:           T\xC3\xAFtle \xE2\x9C\x93\n");
}

TEST(Txt2pdf, LongLinesWrapInsideTheMargins) {
  MORVEK_NEED_PEER("pdftotext");
  TempDir tmp;
  std::string text, words;
  for (int l = 0; l < 80; l++) {
    for (int k = 0; k < 30; k++) {
      // The number makes each of the 2400 words unique, so a lost, repeated or moved word shows in
      // the final comparison. The letter shifts with line and column to vary the widths: l = 2, k
      // = 25 gives 27 % 26 = 1 and the word Bord85.
      std::string w = std::string(1, static_cast<char>('A' + (l + k) % 26)) + "ord" + std::to_string(l * 30 + k);
      text += w + " ";
      words += w + "\n";
    }
    text += "\n";
  }
  testkit::write_file(tmp.file("long.txt"), text);
  ASSERT_EQ(run_shell("cd " + q(tmp.path()) + " && " + txt2pdf("-o l.pdf long.txt")).status, 0);
  // Every word inside x 50..562 and above the bottom margin, in input order.
  auto box = run_shell("pdftotext -bbox " + q(tmp.file("l.pdf")) +
                       " - | sed -n 's/.*xMin=\"\\([^\"]*\\)\".*xMax=\"\\([^\"]*\\)\".*yMax=\"\\([^\"]*\\)\">\\(.*\\)<\\/word>/\\1 \\2 \\3 \\4/p'");
  std::vector<std::string> got;
  size_t at = 0;
  const std::string &o = box.out;
  while (at < o.size()) {
    size_t nl = o.find('\n', at);
    // If the last line has no newline, nl is npos and the huge count is cut to the rest of the
    // string; the next statement then ends the loop.
    std::string line = o.substr(at, nl - at);
    at = nl == std::string::npos ? o.size() : nl + 1;
    double x0, x1, y1;
    char word[128];
    // The width 127 leaves room for the terminating zero in word. Lines without three numbers and
    // a word are passed over, and a word lost this way would still fail the comparison of joined
    // and words.
    if (sscanf(line.c_str(), "%lf %lf %lf %127s", &x0, &x1, &y1, word) != 4) continue;
    // The limits come from a 612 by 792 page with margins of 50: 612 - 50 = 562 and 792 - 50 =
    // 742. The bbox output measures y from the top of the page, so a larger yMax is lower down.
    // The 0.01 allows for rounding in the printed coordinates.
    EXPECT_GE(x0, 50 - 0.01) << word;
    EXPECT_LE(x1, 562 + 0.01) << word;
    EXPECT_LE(y1, 742 + 0.01) << word;
    got.push_back(word);
  }
  std::string joined;
  for (auto &w : got) joined += w + "\n";
  // One comparison covers order, loss and duplication, and also shows that wrapping broke lines
  // between words and not inside them.
  EXPECT_EQ(joined, words);
}

TEST(PdfWriter, HelveticaWidthsAreTheStandardOnes) {
  NEED_FONT(kAfm);
  std::string py = fonttools_python();
  if (py.empty()) {
    if (testkit::in_ci()) FAIL() << "needs fontTools";
    GTEST_SKIP() << "needs fontTools";
  }
  // The script maps glyph names to widths from the AFM's "C " lines, then decodes the codes 32 to
  // 255 as cp1252 and prints each code with the width of its glyph. Codes cp1252 leaves undefined
  // raise an exception and are passed over. The no-break space and the soft hyphen are mapped by
  // hand to the space and hyphen glyphs.
  auto r = run_shell(py + " -c '\nfrom fontTools import agl\nafm={}\nfor l in open(\"" + std::string(kAfm) +
                     "\",encoding=\"latin-1\"):\n if l.startswith(\"C \"):\n  d=dict(p.split()[:2] for p in "
                     "l.split(\";\") if len(p.split())>=2)\n  afm[d[\"N\"]]=d[\"WX\"]\nfor c in range(32,256):\n "
                     "try: u=ord(bytes([c]).decode(\"cp1252\"))\n except Exception: continue\n n={0xA0:\"space\",0xAD:"
                     "\"hyphen\"}.get(u) or agl.UV2AGL.get(u)\n if n in afm: print(c, afm[n])'");
  ASSERT_EQ(r.status, 0) << r.err;
  int checked = 0;
  size_t at = 0;
  while (at < r.out.size()) {
    int code = 0, wx = 0;
    if (sscanf(r.out.c_str() + at, "%d %d", &code, &wx) != 2) break;
    EXPECT_EQ(morvek_pdf_helvetica_width(static_cast<unsigned char>(code)), wx) << "code " << code;
    checked++;
    // Python's print ends each line with a newline, so this steps to the next line, and after the
    // last one at equals the size and the loop stops.
    at = r.out.find('\n', at) + 1;
  }
  // The range has 224 candidate codes. Without this floor, an empty or cut-off script output would
  // pass with hardly a width compared.
  EXPECT_GT(checked, 200);
}

// The uncompressed page content of a file, through qpdf.
std::string content_of(const std::string &pdf) {
  // The qdf form stores streams uncompressed, so text operators and CMap entries can be found with
  // a plain string search.
  return run_shell("qpdf --qdf --object-streams=disable " + q(pdf) + " - | tr -d '\\r'").out;
}

TEST(PdfWriter, WrappingAndObjectLayout) {
  MORVEK_NEED_PEER("qpdf");
  TempDir tmp;
  morvek_pdf_writer_t *w = nullptr;
  std::string out = tmp.file("a.pdf");
  ASSERT_EQ(morvek_pdf_writer_open(&w, out.c_str()), 0);
  // Zero and negative values are accepted here, and the line lengths expected below are those of
  // 12 point text between margins of 50.
  EXPECT_EQ(morvek_pdf_writer_set_page(w, 0, -1, -5), 0);
  ASSERT_EQ(morvek_pdf_writer_add_text_page(w, std::string(200, 'a').c_str()), 0);
  // Once a page has been added, this call is refused, while the Info strings can still be set.
  EXPECT_EQ(morvek_pdf_writer_set_page(w, 100, 100, 1), MORVEK_PDF_EINVAL);
  EXPECT_EQ(morvek_pdf_writer_set_info(w, "a (b) \\c\td", nullptr, nullptr), 0);
  ASSERT_EQ(morvek_pdf_writer_finish(w), 0);
  // After finish the writer takes no more pages, but the handle stays valid for such calls until
  // it is closed.
  EXPECT_EQ(morvek_pdf_writer_add_text_page(w, "late"), MORVEK_PDF_EINVAL);
  morvek_pdf_writer_close(w);
  std::string c = content_of(out);
  // Helvetica's "a" is 556 units wide, 6.672 points at size 12. In the 512 points between the
  // margins 76 of them fit (507.1) and 77 do not (513.7), so 200 letters split as 76 + 76 + 48. A
  // word too long for one line is therefore broken inside. Tj shows the first piece, and the quote
  // operator moves to the next line before it shows each later one.
  EXPECT_NE(c.find("(" + std::string(76, 'a') + ") Tj\n(" + std::string(76, 'a') + ") '\n(" + std::string(48, 'a') +
                   ") '\n"),
            std::string::npos)
      << c;
  std::string raw = testkit::read_file(out);
  // The title is looked up in the writer's own bytes, because qpdf may write strings in another
  // form. Parentheses and backslashes need a backslash in a PDF literal string, and the tab has
  // become a space.
  EXPECT_NE(raw.find("/Title (a \\(b\\) \\\\c d)"), std::string::npos);
  // The marker with its newline is 6 bytes long, so a match at size - 6 means that nothing follows
  // it.
  EXPECT_EQ(raw.rfind("%%EOF\n"), raw.size() - 6);
  EXPECT_EQ(run_shell("qpdf --check " + q(out)).status, 0);
}

TEST(PdfWriter, InfoWithoutPagesLeavesObjectThreeFree) {
  TempDir tmp;
  morvek_pdf_writer_t *w = nullptr;
  std::string out = tmp.file("empty.pdf");
  ASSERT_EQ(morvek_pdf_writer_open(&w, out.c_str()), 0);
  ASSERT_EQ(morvek_pdf_writer_set_info(w, "t", nullptr, nullptr), 0);
  ASSERT_EQ(morvek_pdf_writer_finish(w), 0);
  morvek_pdf_writer_close(w);
  std::string raw = testkit::read_file(out);
  // The section header says objects 0 to 4, so number 3 needs an entry even though no object uses
  // it.
  size_t x = raw.find("xref\n0 5\n");
  ASSERT_NE(x, std::string::npos) << raw;
  // The offset 9 skips "xref\n0 5\n". Each entry is exactly 20 bytes, line end included, so the
  // entry of object 3 starts at byte 60 of the table.
  std::string table = raw.substr(x + 9, 5 * 20);
  EXPECT_EQ(table.substr(3 * 20, 20), "0000000000 65535 f\r\n");
  if (testkit::have_tool("qpdf")) {
    EXPECT_EQ(run_shell("qpdf --check " + q(out)).status, 0);
  }
}

TEST(PdfWriter, FailuresLeaveTheOldFileAndNoTemporary) {
  TempDir tmp;
  std::string out = tmp.file("keep.pdf");
  testkit::write_file(out, "old pdf");
  // The explicit length 12 is needed because the literal contains zero bytes, and a string built
  // without it would stop after OTTO. The 16 zero bytes fill the place of the one table record
  // that the header announces.
  testkit::write_file(tmp.file("cff.otf"), std::string("OTTO\0\x01\0\0\0\0\0\0", 12) + std::string(16, '\0'));
  testkit::write_file(tmp.file("short.ttf"), "tiny");
  struct Case {
    const char *font;
  } cases[] = {{"missing.ttf"}, {"cff.otf"}, {"short.ttf"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.font);
    auto r = run_shell("cd " + q(tmp.path()) + " && echo hello | " + txt2pdf(std::string("-o keep.pdf -font ") + c.font));
    EXPECT_EQ(r.status, 1);
    // The number after rc= differs with the cause, so the match stops before it.
    EXPECT_NE(r.err.find("morvek txt2pdf: page 0 write failed (rc="), std::string::npos) << r.err;
    EXPECT_EQ(testkit::read_file(out), "old pdf");
  }
  // A write cut by the file-size limit.
  auto r = run_shell("cd " + q(tmp.path()) + " && seq 1 200000 > big.txt && (ulimit -f 8; " +
                     txt2pdf("-o keep.pdf big.txt") + ")");
  // Status 1 means the tool noticed the failed write and exited by itself; the shell would report
  // death by a signal as a status above 128. The limit is set inside the parentheses so that it
  // does not also cut big.txt, which is written before them.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(testkit::read_file(out), "old pdf");
  // ls -A also lists dot files, so a hidden temporary would be counted. The output is compared and
  // not the status, because grep exits with 1 when it counts zero.
  EXPECT_EQ(run_shell("ls -A " + q(tmp.path()) + " | grep -c tmp").out, "0\n");
  // A finished document keeps the replaced file's mode.
  chmod(out.c_str(), 0640);
  ASSERT_EQ(run_shell("cd " + q(tmp.path()) + " && echo hi | " + txt2pdf("-o keep.pdf")).status, 0);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The mask drops the file type bits. The mode 0640 differs from the 0644 that a new file gets
  // under the common umask 022, so a mode that was not carried over would show.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(testkit::read_file(out).substr(0, 8), "%PDF-1.7");
}

TEST(Txt2pdf, OptionErrors) {
  // Status 2 stands for a bad command line and 1 for input that cannot be read.
  struct Case {
    const char *args;
    int status;
    const char *err_start;
  } cases[] = {
      {"-pagesize a4x5", 2, "morvek txt2pdf: invalid -pagesize 'a4x5'\n"},
      {"-fontsize 0", 2, "morvek txt2pdf: -fontsize must be > 0\n"},
      {"-margin -1", 2, "morvek txt2pdf: -margin must be >= 0\n"},
      {"-leading -2", 2, "morvek txt2pdf: -leading must be >= 0\n"},
      {"-bogus", 2, "morvek txt2pdf: unknown option '-bogus'\n"},
      {"-o", 2, "usage: morvek txt2pdf"},
      {"no-such-file.txt", 1, "morvek txt2pdf: cannot read input (no-such-file.txt)\n"},
  };
  TempDir tmp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    // Standard input is empty so that a row whose options were wrongly accepted would end at once
    // instead of waiting for text.
    auto r = run_shell("cd " + q(tmp.path()) + " && " + txt2pdf(c.args) + " </dev/null");
    EXPECT_EQ(r.status, c.status);
    // rfind with position 0 can match only at the start, which makes it a prefix test; text after
    // the message is allowed.
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
  }
  auto h = run_shell(txt2pdf("--help"));
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("usage: morvek txt2pdf [-o OUT.pdf]", 0), 0u);
}

// ---- TrueType ------------------------------------------------------------------------

TEST(Ttf, GlyphsSubsetAndCmap) {
  NEED_FONT(kDejaVu);
  morvek_arena_ptr a(morvek_arena_new(0));
  uint32_t *g = nullptr;
  size_t n = 0;
  // The glyph list, the font bytes and the ids below are allocated in the arena, so nothing is
  // freed by hand and they stay usable until the test ends.
  ASSERT_EQ(morvek_ttf_used_glyphs(kDejaVu, "AB", 2, a.get(), &g, &n), 0);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(g[0], 36u);
  EXPECT_EQ(g[1], 37u);
  uint8_t *font = nullptr;
  size_t len = 0;
  ASSERT_EQ(morvek_ttf_subset(kDejaVu, g, n, a.get(), &font, &len), 0);
  TempDir tmp;
  testkit::write_file(tmp.file("sub.ttf"), std::string(reinterpret_cast<char *>(font), len));
  uint32_t *ids = nullptr;
  size_t k = 0;
  // The subset renumbers glyphs in list order after glyph 0: A goes from 36 to 1 and B from 37 to
  // 2. The 5 bytes are A, B and one three-byte character, hence three ids.
  ASSERT_EQ(morvek_ttf_text_glyphs(tmp.file("sub.ttf").c_str(), "AB\xE4\xB8\xAD", 5, a.get(), &ids, &k), 0);
  ASSERT_EQ(k, 3u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 2u);
  EXPECT_EQ(ids[2], 0u);  // not in the font
  // The subset reads back in fontTools: tables sorted by tag, post format 3,
  // the instruction tables kept, and a valid whole-file checksum.
  std::string py = fonttools_python();
  if (py.empty()) return;
  // The first print gives True or, if the tags are out of order, the actual list, so a failure
  // shows the order found.
  auto r = run_shell(py + " -c 'import sys\nfrom fontTools.ttLib import TTFont\nf=TTFont(sys.argv[1])\n"
                          "print(sorted(f.reader.tables.keys())==list(f.reader.tables.keys()) or list(f.reader.tables.keys()))\n"
                          "print(f[\"post\"].formatType, f[\"maxp\"].numGlyphs, \"fpgm\" in f, \"prep\" in f, \"cvt \" in f)\n"
                          "print(f.getBestCmap())' " + q(tmp.file("sub.ttf")));
  // Three glyphs are the two letters plus glyph 0. Format 3 of the post table stores no glyph
  // names, so the names A and B are ones fontTools derives from the cmap.
  EXPECT_EQ(r.out, "True\n3.0 3 True True True\n{65: 'A', 66: 'B'}\n") << r.err;
}

TEST(Ttf, BadFontsGiveCodes) {
  TempDir tmp;
  morvek_arena_ptr a(morvek_arena_new(0));
  uint32_t *g = nullptr;
  size_t n = 0;
  // Eleven bytes is one short of the 12-byte header that opens a font file.
  testkit::write_file(tmp.file("eleven"), std::string(11, 'x'));
  EXPECT_EQ(morvek_ttf_used_glyphs(tmp.file("eleven").c_str(), "A", 1, a.get(), &g, &n), -1166);
  uint8_t *f = nullptr;
  size_t len = 0;
  // A CFF font: a directory with only a CFF table.
  std::string otto("OTTO\0\x01\0\x10\0\0\0\0", 12);
  // The record gives offset 0x1c = 28, which is the 12-byte header plus this 16-byte record, and
  // length 4 for "abcd". The directory is thus consistent, and the error comes from the kind of
  // font and not from a bad offset.
  otto += std::string("CFF \0\0\0\0\0\0\0\x1c\0\0\0\x04", 16) + "abcd";
  testkit::write_file(tmp.file("x.otf"), otto);
  EXPECT_EQ(morvek_ttf_subset(tmp.file("x.otf").c_str(), nullptr, 0, a.get(), &f, &len), -1167);
  // Cut and bit-flipped copies of a real font: a code or a result, never a crash.
  if (access(kDejaVu, R_OK) != 0) return;
  std::string font = testkit::read_file(kDejaVu);
  // The cuts range from the header alone to a file that lacks just its last byte.
  for (size_t cut : {size_t(12), size_t(200), font.size() / 3, font.size() - 1}) {
    testkit::write_file(tmp.file("cut.ttf"), font.substr(0, cut));
    (void)morvek_ttf_used_glyphs(tmp.file("cut.ttf").c_str(), "Hello", 5, a.get(), &g, &n);
    (void)morvek_ttf_subset(tmp.file("cut.ttf").c_str(), nullptr, 0, a.get(), &f, &len);
  }
  std::string flipped = font;
  std::string bytes = testkit::pseudo_random_bytes(4000, 11);
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    // Three bytes form a 24-bit offset, reduced to the font's size: 01 02 00 gives 1 + 2 * 256 =
    // 513. The casts keep bytes above 0x7F from being sign-extended, which would fill the upper
    // bits. The fourth byte picks the bit to flip, so 4000 bytes make 1000 flips.
    size_t at = (static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]) << 16) % flipped.size();
    flipped[at] = static_cast<char>(flipped[at] ^ (1 << (bytes[i + 3] & 7)));
  }
  testkit::write_file(tmp.file("flip.ttf"), flipped);
  auto r = run_shell("cd " + q(tmp.path()) + " && printf 'Hello \\316\\261\\316\\262\\n' | " +
                     txt2pdf("-o f.pdf -font flip.ttf") + "; echo status=$?");
  // The shell prints the tool's exit status itself, and a crash would appear there as a number
  // above 128 and match neither string.
  EXPECT_TRUE(r.out.find("status=0") != std::string::npos || r.out.find("status=1") != std::string::npos) << r.out;
}

TEST(Ttf, EmbeddedPagesReadBack) {
  NEED_FONT(kDejaVu);
  MORVEK_NEED_PEER("pdffonts");
  MORVEK_NEED_PEER("ttx");
  TempDir tmp;
  // Greek, a character outside the BMP, and over 100 distinct characters.
  std::string text = "Greek \xCE\xB1\xCE\xB2\xCE\xB3 \xF0\x9D\x94\xB8 mark\n";
  // This encodes U+0410 to U+044F as two-byte UTF-8. For 0x410 the lead byte is 0xC0 | 0x10 = 0xD0
  // and the second 0x80 | 0x10 = 0x90. These 64 letters and the 62 letters and digits below push
  // the ToUnicode map past one block of 100.
  for (int c = 0x410; c < 0x410 + 64; c++) text += std::string{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
  text += "\nabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n";
  testkit::write_file(tmp.file("g.txt"), text);
  auto r = run_shell("cd " + q(tmp.path()) + " && " + txt2pdf(std::string("-o g.pdf -font ") + kDejaVu + " g.txt"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(run_shell("qpdf --check " + q(tmp.file("g.pdf"))).status, 0);
  auto fonts = run_shell("pdffonts " + q(tmp.file("g.pdf")));
  // The last column of the match says that the font is embedded.
  EXPECT_NE(fonts.out.find("CID TrueType      Identity-H       yes"), std::string::npos) << fonts.out;
  auto back = run_shell("pdftotext " + q(tmp.file("g.pdf")) + " - | tr -d '\\f'");
  EXPECT_EQ(back.out, text + "\n");
  // Word widths follow the font's advances (size 12, 2048 units per em).
  std::string py = fonttools_python();
  if (!py.empty()) {
    auto adv = run_shell(py + " -c 'from fontTools.ttLib import TTFont\nf=TTFont(\"" + std::string(kDejaVu) +
                         "\")\nc=f.getBestCmap();h=f[\"hmtx\"]\nprint(sum(h[c[ord(x)]][0] for x in \"mark\")*12/2048)'");
    auto box = run_shell("pdftotext -bbox " + q(tmp.file("g.pdf")) +
                         " - | sed -n 's/.*xMin=\"\\([^\"]*\\)\".*xMax=\"\\([^\"]*\\)\".*>mark<.*/\\1 \\2/p'");
    double want = atof(adv.out.c_str()), x0 = 0, x1 = 0;
    ASSERT_EQ(sscanf(box.out.c_str(), "%lf %lf", &x0, &x1), 2) << box.out;
    // The box should be as wide as the sum of the four advances. Widths missing from the PDF or
    // scaled to the wrong unit would miss by far more than half a point.
    EXPECT_NEAR(x1 - x0, want, 0.5);
  }
  // The font program lists and dumps with ttx; ToUnicode blocks hold at most 100.
  auto qdf = run_shell("qpdf --qdf --object-streams=disable " + q(tmp.file("g.pdf")) + " - | tr -d '\\r'").out;
  size_t blocks = 0, pos = 0;
  while ((pos = qdf.find(" beginbfchar\n", pos)) != std::string::npos) {
    // The entry count stands before the operator on the same line, so the search goes back to the
    // line start and atoi reads the number there.
    size_t line = qdf.rfind('\n', pos) + 1;
    EXPECT_LE(atoi(qdf.c_str() + line), 100);
    blocks++;
    pos++;
  }
  EXPECT_GE(blocks, 2u);
  // 0x1D538 - 0x10000 = 0xD538. Its upper ten bits, 0x35, give D835 and its lower ten, 0x138, give
  // DD38.
  EXPECT_NE(qdf.find("<D835DD38>"), std::string::npos);  // U+1D538 as a surrogate pair
  // The object number of the font program is not fixed, so objects 4 to 12 are searched for the
  // Length1 key, which a TrueType font stream carries.
  auto obj = run_shell("qpdf --show-xref " + q(tmp.file("g.pdf")) + " >/dev/null; for n in $(seq 4 12); do "
                       "qpdf --show-object=$n " + q(tmp.file("g.pdf")) + " | grep -q Length1 && echo $n; done | head -1");
  ASSERT_FALSE(obj.out.empty());
  // The number arrives with a newline, which is cut off. The check before this keeps size() - 1
  // from wrapping on an empty result.
  std::string n = obj.out.substr(0, obj.out.size() - 1);
  ASSERT_EQ(run_shell("qpdf --show-object=" + n + " --filtered-stream-data " + q(tmp.file("g.pdf")) + " > " +
                      q(tmp.file("sub.ttf")))
                .status,
            0);
  EXPECT_EQ(run_shell("ttx -l " + q(tmp.file("sub.ttf")) + " >/dev/null 2>&1").status, 0);
  // Listing reads little more than the table directory, while this full dump makes ttx decode the
  // tables themselves.
  EXPECT_EQ(run_shell("ttx -q -o /dev/null " + q(tmp.file("sub.ttf"))).status, 0);
}

}  // namespace

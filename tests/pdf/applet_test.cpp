// The pdftotext, pdftomd and pdftohtml applets as a script runs them: page
// ranges and separators, end-of-line and Latin-1 output, the layout mode,
// usage and exit codes, messages for bad input, and failed writes.
#include <string>
#include <vector>

#include "pdfkit.h"

namespace {

using pdfkit::Builder;

// Commands here are strings run by a shell, so the binary and the temporary directory are quoted
// before they are joined in.
std::string q(const std::string &s) { return testkit::shell_quote(s); }

// Pages of lines (WinAnsi Helvetica), 14 points apart.
std::string pages_doc(const std::vector<std::vector<std::string>> &pages) {
  // All pages share one font object, and each gets its own content stream. The numbers returned by
  // b.add go into the page entries as "N 0 R" references, so an object must be added before an
  // entry can name it. Lines are pasted into PDF string literals as they are: a caller has to
  // escape parentheses and backslashes itself and write non-ASCII characters as octal.
  Builder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::vector<std::string> entries;
  for (const auto &lines : pages) {
    // Td moves relative to the start of the current line. The first line sits at y 700, and
    // without blanks the second is at 686 and the third at 672.
    std::string c = "BT /F1 12 Tf 72 700 Td";
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].empty())
        c += " () ' () '";  // a blank line
      else
        c += std::string(i ? " 0 -14 Td" : "") + " (" + lines[i] + ") Tj";
    }
    c += " ET";
    int cid = b.add(pdfkit::flate("", c));
    entries.push_back("/MediaBox [0 0 612 792] /Resources << /Font << /F1 " + std::to_string(font) +
                      " 0 R >> >> /Contents " + std::to_string(cid) + " 0 R");
  }
  return pdfkit::document(b, entries);
}

// Each test gets its own fixture object and so its own directory. Inputs go in through file() and
// commands run there through sh(), which lets tests use bare file names and expect those same
// names in messages.
class PdfApplets : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  std::string M = q(testkit::morvek_bin());
  std::string file(const std::string &name, const std::string &bytes) {
    testkit::write_file(dir.file(name), bytes);
    return dir.file(name);
  }
  // The && keeps the command from running in the wrong directory if cd fails; the status is then
  // non-zero.
  testkit::RunResult sh(const std::string &cmd) { return testkit::run_shell("cd " + q(dir.path()) + " && " + cmd); }
};

TEST_F(PdfApplets, PageRangesSeparatorsAndEncodings) {
  // \351 is octal for 0xE9, e acute in WinAnsi. It must come out as C3 A9 in UTF-8 and as the
  // single byte E9 in Latin-1.
  file("three.pdf", pages_doc({{"caf\\351 one", "first page"}, {"second page"}, {"third page"}, {"fourth page"}}));
  // A form feed stands between pages, not after the last, so -f 2 -l 3 yields exactly one and
  // -nopgbrk removes it. An empty or reversed range is not an error: it prints nothing and exits
  // 0. With -f 4, both -l 0 and -l 99 run to the last page. -raw joins the two lines of page 1
  // with nothing between them.
  struct {
    const char *args;
    std::string out;
  } cases[] = {
      {"three.pdf", "caf\xc3\xa9 one\nfirst page\n\fsecond page\n\fthird page\n\ffourth page\n"},
      {"-f 2 -l 3 three.pdf", "second page\n\fthird page\n"},
      {"-nopgbrk -f 2 -l 3 three.pdf", "second page\nthird page\n"},
      {"-l 1 -eol dos three.pdf", "caf\xc3\xa9 one\r\nfirst page\r\n"},
      {"-l 1 -eol mac three.pdf", "caf\xc3\xa9 one\rfirst page\r"},
      {"-l 1 -enc latin-1 three.pdf", "caf\xe9 one\nfirst page\n"},
      {"-l 1 -enc ISO-8859-1 three.pdf", "caf\xe9 one\nfirst page\n"},
      {"-f 5 three.pdf", ""},
      {"-f 2 -l 1 three.pdf", ""},
      {"-l 0 -f 4 three.pdf", "fourth page\n"},
      {"-l 99 -f 4 three.pdf", "fourth page\n"},
      {"-raw -l 1 three.pdf", "caf\xc3\xa9 onefirst page\n"},
  };
  for (const auto &c : cases) {
    testkit::RunResult r = sh(M + " pdftotext " + c.args);
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_EQ(r.err, "") << c.args;
  }
  // dos: every line end is CR LF, no bare LF anywhere.
  testkit::RunResult dos = sh(M + " pdftotext -eol dos three.pdf");
  for (size_t i = 0; i < dos.out.size(); i++)
    if (dos.out[i] == '\n') {
      // Testing i > 0 first makes a newline at offset 0 fail the check instead of reading before
      // the string.
      EXPECT_TRUE(i > 0 && dos.out[i - 1] == '\r') << i;
    }
  // An unknown encoding is only a warning: the status stays 0 and the text still comes out, as
  // UTF-8.
  testkit::RunResult warn = sh(M + " pdftotext -l 1 -enc KOI8-R three.pdf");
  EXPECT_EQ(warn.status, 0);
  EXPECT_EQ(warn.err, "morvek pdftotext: unsupported -enc 'KOI8-R' (using UTF-8)\n");
  EXPECT_EQ(warn.out, "caf\xc3\xa9 one\nfirst page\n");
}

TEST_F(PdfApplets, LayoutMarkdownAndHtml) {
  Builder b;
  int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  // Tm sets absolute positions, giving two columns at x 72 and 400. The stream draws row by row,
  // while -layout must print the whole left column before the right, so stream order alone cannot
  // pass.
  int c = b.add(pdfkit::stream("", "BT /F1 12 Tf 1 0 0 1 72 700 Tm (left one) Tj 1 0 0 1 400 700 Tm (right one) Tj "
                                   "1 0 0 1 72 686 Tm (left two) Tj 1 0 0 1 400 686 Tm (right two) Tj ET"));
  file("cols.pdf", pdfkit::document(b, {"/MediaBox [0 0 612 792] /Resources << /Font << /F1 " + std::to_string(font) +
                                        " 0 R >> >> /Contents " + std::to_string(c) + " 0 R"}));
  testkit::RunResult r = sh(M + " pdftotext -layout cols.pdf");
  EXPECT_EQ(r.out, "left one\nleft two\nright one\nright two\n");
  // After C++ unescaping the last page holds \"c\", and a PDF string drops the backslash before a
  // quote, leaving plain quotes.
  file("md.pdf", pages_doc({{"INTRODUCTION", "", "Body line one", "line two"}, {"Next page text."}, {"a < b & \\\"c\\\""}}));
  r = sh(M + " pdftomd md.pdf");
  EXPECT_EQ(r.status, 0) << r.err;
  // Markdown turns the capitals line into a heading, joins the body lines with a space, puts ---
  // between pages and leaves < and & as they are.
  EXPECT_EQ(r.out, "## INTRODUCTION\n\nBody line one line two\n\n---\n\nNext page text.\n\n---\n\na < b & \"c\"\n");
  r = sh(M + " pdftohtml -f 3 md.pdf");
  // HTML escapes the same characters, and below it keeps each line as its own paragraph, the
  // capitals line included.
  EXPECT_EQ(r.out, "<p>a &lt; b &amp; &quot;c&quot;</p>\n");
  r = sh(M + " pdftohtml -l 1 md.pdf");
  EXPECT_EQ(r.out, "<p>INTRODUCTION</p>\n<p>Body line one</p>\n<p>line two</p>\n");
}

TEST_F(PdfApplets, UsageAndOptionErrors) {
  file("one.pdf", pages_doc({{"x"}}));
  for (const char *w : {"pdftotext", "pdftomd", "pdftohtml"}) {
    for (const char *h : {"-h", "--help"}) {
      testkit::RunResult r = sh(M + " " + w + " " + h);
      EXPECT_EQ(r.status, 0) << w << h;
      // rfind with position 0 can match only at the start, so this is a prefix test. Requested
      // help goes to stdout with status 0; the errors below go to stderr with status 2.
      EXPECT_EQ(r.out.rfind(std::string("usage: morvek ") + w, 0), 0u) << w << h << r.out;
      EXPECT_EQ(r.err, "");
    }
  }
  testkit::RunResult h = sh(M + " pdftomd --help");
  EXPECT_EQ(h.out, "usage: morvek pdftomd [-f FIRST] [-l LAST] [-pwd PASSWORD] FILE\n"
                   "  Extract text from FILE.pdf as Markdown to stdout.\n"
                   "  -f FIRST   First page (1-based, default 1)\n"
                   "  -l LAST    Last page (1-based, default last)\n"
                   "  -pwd PASSWORD password for encrypted PDF (empty for no password).\n");
  // err_start is only a prefix, so more text may follow it. The first row also pins that usage
  // comes after the message. An option lacking its value, or a missing file name, gives usage
  // alone.
  struct {
    const char *cmd;
    int status;
    const char *err_start;
  } cases[] = {
      {"pdftotext -x one.pdf", 2, "morvek pdftotext: unknown option '-x'\nusage: morvek pdftotext"},
      {"pdftotext one.pdf -", 2, "morvek pdftotext: unknown option '-'\n"},
      {"pdftomd -layout one.pdf", 2, "morvek pdftomd: unknown option '-layout'\n"},
      {"pdftotext --layout one.pdf", 2, "morvek pdftotext: unknown option '--layout'\n"},
      {"pdftotext one.pdf -f", 2, "usage: morvek pdftotext"},
      {"pdftohtml one.pdf -l", 2, "usage: morvek pdftohtml"},
      {"pdftotext", 2, "usage: morvek pdftotext"},
      {"pdftotext -raw", 2, "usage: morvek pdftotext"},
      {"pdftotext -f 0 one.pdf", 2, "morvek pdftotext: -f must be >= 1\n"},
      {"pdftotext -eol vms one.pdf", 2, "morvek pdftotext: invalid -eol 'vms'\n"},
  };
  for (const auto &c : cases) {
    testkit::RunResult r = sh(M + " " + c.cmd);
    EXPECT_EQ(r.status, c.status) << c.cmd;
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << c.cmd << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.cmd;
  }
}

TEST_F(PdfApplets, BadInputMessages) {
  const std::string good = pages_doc({{"hello"}});
  file("f.pdf", "plain text, not a PDF\n");
  // Dropping everything from the last startxref leaves the header and objects but no pointer to
  // the cross-reference table, so this fails with a different rc from a file that is no PDF at
  // all.
  file("cut.pdf", good.substr(0, good.rfind("startxref")));
  struct {
    const char *cmd;
    const char *err;
  } cases[] = {
      {"pdftotext f.pdf", "morvek pdftotext: cannot open 'f.pdf' (rc=-1150)\n"},
      {"pdftomd f.pdf", "morvek pdftomd: cannot open 'f.pdf' (rc=-1150)\n"},
      {"pdftotext cut.pdf", "morvek pdftotext: cannot open 'cut.pdf' (rc=-1151)\n"},
      {"pdftohtml missing.pdf", "morvek pdftohtml: cannot open 'missing.pdf' (rc=-2)\n"},
  };
  for (const auto &c : cases) {
    testkit::RunResult r = sh(M + " " + c.cmd);
    // Unusable input exits 1, which scripts can tell from the 2 of a usage error.
    EXPECT_EQ(r.status, 1) << c.cmd;
    EXPECT_EQ(r.err, c.err) << c.cmd;
    EXPECT_EQ(r.out, "") << c.cmd;
  }
  // A page whose content cannot be read.
  Builder b;
  // This document opens, and the failure comes only when the page content is decoded. The message
  // counts pages from 0, unlike -f and -l, which count from 1.
  int c = b.add(pdfkit::stream("/Filter /LZWDecode", "x"));
  file("lzw.pdf", pdfkit::document(b, {"/Contents " + std::to_string(c) + " 0 R"}));
  testkit::RunResult r = sh(M + " pdftotext lzw.pdf");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek pdftotext: page 0 extract failed (rc=-1156)\n");
}

TEST_F(PdfApplets, EncryptedFileIsReportedNotEmpty) {
  MORVEK_NEED_PEER("qpdf");
  file("in.pdf", pages_doc({{"secret words"}}));
  // The user password is empty, the owner password is "own" and the key has 256 bits. Stopping
  // here on failure matters, as the loop would otherwise report a missing f.pdf.
  ASSERT_EQ(sh("qpdf --encrypt '' own 256 -- in.pdf f.pdf").status, 0);
  for (const char *w : {"pdftotext", "pdftomd", "pdftohtml"}) {
    testkit::RunResult r = sh(M + " " + w + " f.pdf");
    EXPECT_EQ(r.status, 1) << w;
    EXPECT_EQ(r.err, std::string("morvek ") + w + ": cannot open 'f.pdf' (encrypted, unsupported algorithm)\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(PdfApplets, WriteErrorsAndClosedPipe) {
  std::vector<std::vector<std::string>> many;
  // 400 two-line pages give about 16 KB of text, far more than the single line head reads below.
  for (int i = 0; i < 400; i++) many.push_back({"page line number " + std::to_string(i), "and a second line"});
  file("many.pdf", pages_doc(many));
  // /dev/full refuses every write for lack of space, so the applet has to notice and report it.
  testkit::RunResult r = sh(M + " pdftotext many.pdf > /dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek pdftotext: write error: No space left on device\n");
  // One page is short enough to sit in an output buffer until the final flush, so a failure there
  // must be caught too.
  r = sh(M + " pdftomd -l 1 many.pdf > /dev/full");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek pdftomd: write error: No space left on device\n");
  // pipefail needs bash. The skip comes after the /dev/full checks so that those run regardless.
  if (!testkit::have_tool("bash")) GTEST_SKIP() << "needs bash";
  r = sh("bash -o pipefail -c \"" + M + " pdftotext many.pdf | head -n 1 >/dev/null\"");
  // 141 is 128 + 13, death by SIGPIPE. Without pipefail the pipeline would return head's 0 and
  // hide it.
  EXPECT_EQ(r.status, 141) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(PdfApplets, FlateBombKeepsMemoryNearTheCap) {
  MORVEK_NEED_PEER("python3");
  MORVEK_NEED_PEER("time");
  // 270 << 20 is 270 MiB of zero bytes, which deflate shrinks to a small fraction of that.
  testkit::RunResult z = testkit::run_shell(
      "python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(bytes(270 << 20), 9))'");
  ASSERT_EQ(z.status, 0);
  Builder b;
  // The data is already compressed, so it goes in through stream() with its filter named, not
  // through flate().
  int c = b.add(pdfkit::stream("/Filter /FlateDecode", z.out));
  file("bomb.pdf", pdfkit::document(b, {"/Contents " + std::to_string(c) + " 0 R"}));
  // %M is the peak resident size in KiB. -o sends it to a file, keeping stderr clean for the exact
  // comparison below.
  testkit::RunResult r = sh("/usr/bin/time -f %M -o peak " + M + " pdftotext bomb.pdf");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "morvek pdftotext: page 0 extract failed (rc=-1156)\n");
  // The last line holds the figure ("Command exited with ..." may come first).
  std::string peak = testkit::read_file(dir.file("peak"));
  while (!peak.empty() && peak.back() == '\n') peak.pop_back();
  // Trailing newlines had to go first, or rfind would find the last one and leave stol an empty
  // string. With a single line rfind returns npos, and npos + 1 wraps to 0, so the whole text is
  // parsed.
  const long kib = std::stol(peak.substr(peak.rfind('\n') + 1));
#if defined(__SANITIZE_ADDRESS__)
  const long limit = 700L << 10;  // the sanitizer's shadow and quarantine come on top
#else
  // In KiB this is 320 MiB: one decoded copy of 270 MiB leaves 50 MiB for the rest, and a second
  // copy would fail.
  const long limit = 320L << 10;
#endif
  EXPECT_LT(kib, limit);
}

}  // namespace

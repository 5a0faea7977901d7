// The structured converter and pdfconvert: the text layer's bands, the
// classifier and equation rules, the four renderers read back by python's
// json and html parsers, tables in structure mode, page ranges, output files
// replaced only by a complete result, and damaged input.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pdf/pdfkit.h"
#include "pdf_converter/pdf_converter.h"
#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;
using testkit::TempDir;

std::string q(const std::string &s) { return shell_quote(s); }
std::string bin() { return q(testkit::morvek_bin()); }

// Converts one file and keeps the result for the test. The document is allocated in the arena
// member, so it remains readable after the converter is destroyed and goes away together with this
// object. Tests must check rc before they use doc, which stays null if the converter could not be
// created.
struct Conv {
  morvek_arena_ptr arena{morvek_arena_new(0)};
  morvek_pdfconv_doc_t *doc = nullptr;
  int rc = 0;
  Conv(const std::string &path, int mode = MORVEK_PDFCONV_TEXT_ONLY, int first = 1, int last = 0) {
    morvek_pdfconv_options_t o;
    morvek_pdfconv_options_init(&o);
    o.mode = mode;
    o.first_page = first;
    o.last_page = last;
    morvek_pdfconv_t *c = nullptr;
    rc = morvek_pdfconv_create(&c, &o);
    // Conversion runs only if creation worked, so rc keeps the first error.
    if (rc == 0) rc = morvek_pdfconv_convert(c, path.c_str(), arena.get(), &doc);
    morvek_pdfconv_destroy(c);
  }
  std::string md() {
    char *t = nullptr;
    if (morvek_pdfconv_render_markdown(doc, arena.get(), nullptr, &t) != 0) return "<error>";
    return t ? t : "";
  }
};

// A page of text lines at the given baselines (x, y, text).
struct Line {
  double x, y;
  const char *text;
};
// Each line gets its own text matrix, so x and y are absolute page positions and do not depend on
// the line before. The text is put between parentheses unescaped, so it must not contain
// unbalanced parentheses or backslashes. A formatted line longer than 255 bytes would be cut.
std::string page_of(const std::vector<Line> &lines) {
  std::string c = "BT /F1 12 Tf\n";
  for (const Line &l : lines) {
    char buf[256];
    snprintf(buf, sizeof buf, "1 0 0 1 %g %g Tm (%s) Tj\n", l.x, l.y, l.text);
    c += buf;
  }
  return c + "ET\n";
}

TEST(PdfConverter, BandsFollowTheFirstLineOfEachBand) {
  TempDir tmp;
  // The baselines are 14.4 points apart, so the lines lie 0, 14.4 and 28.8 below the first one.
  testkit::write_file(tmp.file("b.pdf"), pdfkit::one_page(page_of({{72, 700, "one"}, {72, 685.6, "two"}, {72, 671.2, "three"}})));
  Conv c(tmp.file("b.pdf"));
  ASSERT_EQ(c.rc, 0);
  ASSERT_EQ(c.doc->page_count, 1u);
  const morvek_pdfconv_block_t *page = c.doc->pages[0];
  // "three" is as close to "two" as "two" is to "one", yet it starts a new band. What counts is
  // the distance from the band's first line, 28.8 here, and not the gap to the previous line;
  // otherwise evenly spaced text would run together into one block.
  ASSERT_EQ(page->children.count, 2u);
  EXPECT_STREQ(page->children.items[0]->text, "one\ntwo\n");
  EXPECT_STREQ(page->children.items[1]->text, "three\n");
  // A band takes its y from its first line and not from its last line or an average.
  EXPECT_DOUBLE_EQ(page->children.items[0]->y, 700);
}

TEST(PdfConverter, ClassifierRules) {
  morvek_arena_ptr a(morvek_arena_new(0));
  // Several rows are near misses of each other. A final period turns the capitals into plain text,
  // "b." starts a list item but "B." does not, and a lone quotation mark cannot both open and
  // close a quote. A bullet character is reported as '-', and "12)" keeps only its first digit as
  // the marker.
  struct Case {
    const char *text;
    double x;
    int32_t type;
    char marker;
  } cases[] = {
      {"INTRODUCTION\n", 72, MORVEK_PDFCONV_SECTION_HEADER, 0},
      {"INTRODUCTION.\n", 72, MORVEK_PDFCONV_TEXT, 0},
      {"Introduction\n", 72, MORVEK_PDFCONV_TEXT, 0},
      {"x = 1; { y }\n", 72, MORVEK_PDFCONV_CODE, 0},
      {"- hyphen item\n", 72, MORVEK_PDFCONV_LIST_ITEM, '-'},
      {"* star item\n", 72, MORVEK_PDFCONV_LIST_ITEM, '*'},
      {"\xE2\x80\xA2 bullet item\n", 72, MORVEK_PDFCONV_LIST_ITEM, '-'},
      {"12) twelve\n", 72, MORVEK_PDFCONV_LIST_ITEM, '1'},
      {"b. bee\n", 72, MORVEK_PDFCONV_LIST_ITEM, 'b'},
      {"B. Bee\n", 72, MORVEK_PDFCONV_TEXT, 0},
      {"\"quoted words\"", 72, MORVEK_PDFCONV_BLOCKQUOTE, 0},
      {"\"", 72, MORVEK_PDFCONV_TEXT, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    morvek_pdfconv_block_t *b = morvek_pdfconv_block_new(a.get(), MORVEK_PDFCONV_TEXT, 1);
    // The cast drops const from a string literal, so the classifier must not write into the text
    // it is given.
    b->text = const_cast<char *>(c.text);
    b->x = c.x;
    morvek_pdfconv_classify_block(b, 612, 792, 50);
    EXPECT_EQ(b->type, c.type);
    // Zero marks a row that is not a list item and has no marker to compare.
    if (c.marker) {
      EXPECT_EQ(b->a.c[4], c.marker);
    }
  }
  // Capitals alone are not enough for a header: the 12 letters of INTRODUCTION qualify, and 201 do
  // not.
  std::string long_caps(201, 'A');
  morvek_pdfconv_block_t *b = morvek_pdfconv_block_new(a.get(), MORVEK_PDFCONV_TEXT, 1);
  b->text = long_caps.data();
  morvek_pdfconv_classify_block(b, 612, 792, 50);
  EXPECT_NE(b->type, MORVEK_PDFCONV_SECTION_HEADER);
  // The language markers.
  b = morvek_pdfconv_block_new(a.get(), MORVEK_PDFCONV_TEXT, 1);
  b->text = const_cast<char *>("#include <x.h>\nint f() { return 0; }\n");
  morvek_pdfconv_classify_block(b, 612, 792, 50);
  // The type is asserted before the language is read, because the pointer is known to hold a
  // language string only when the block was classified as code.
  ASSERT_EQ(b->type, MORVEK_PDFCONV_CODE);
  EXPECT_STREQ(static_cast<const char *>(b->a.ptr), "c");
  // Equations and their LaTeX.
  EXPECT_STREQ(morvek_pdfconv_math_to_latex("\xCE\xB1 + \xCE\xB2", a.get()), "\\alpha  + \\beta ");
  morvek_pdfconv_block_t *e = morvek_pdfconv_block_new(a.get(), MORVEK_PDFCONV_TEXT, 1);
  e->text = const_cast<char *>("E = mc^2");
  // With x = 290 and width 40 the centre is at 310, close to the middle of a 612-point page at
  // 306.
  e->x = 290;
  e->y = 400;
  e->width = 40;
  EXPECT_EQ(morvek_pdfconv_detect_equation(e, 612, 792), 2);
  EXPECT_EQ(e->type, MORVEK_PDFCONV_EQUATION);
  // The first call has changed the type, so it is set back to give the second call a fresh text
  // block.
  e->type = MORVEK_PDFCONV_TEXT;
  e->y = 780;
  // The text and the horizontal position are the same, and only y moved from 400 to 780 on a page
  // 792 high. The result drops from 2 to 1, so vertical position counts in the score too.
  EXPECT_EQ(morvek_pdfconv_detect_equation(e, 612, 792), 1);
}

TEST(PdfConverter, RenderersOfAHandBuiltTree) {
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_pdfconv_doc_t doc{};
  doc.root = morvek_pdfconv_block_new(a.get(), MORVEK_PDFCONV_DOCUMENT, 0);
  // The page gets number 2 although it is the only one, so output that used the array index or a
  // running count would not produce the {2} expected below.
  morvek_pdfconv_block_t *page = morvek_pdfconv_block_new(a.get(), MORVEK_PDFCONV_PAGE, 2);
  morvek_pdfconv_block_add_child(doc.root, page);
  morvek_pdfconv_block_t *pages[] = {page};
  // The document reaches the page in two ways, as a child of the root and through this array. A
  // tree built by hand has to fill both, and the array must live as long as doc is used.
  doc.pages = pages;
  doc.page_count = 1;
  // The blocks keep the pointer they are given, so strings passed here must outlive the last
  // renderer call.
  auto add = [&](int32_t type, const char *text) {
    morvek_pdfconv_block_t *b = morvek_pdfconv_block_new(a.get(), type, 2);
    b->text = const_cast<char *>(text);
    morvek_pdfconv_block_add_child(page, b);
    return b;
  };
  add(MORVEK_PDFCONV_TEXT, "Version 1.2 (beta)! costs $5 <b>&\"");
  morvek_pdfconv_block_t *eq = add(MORVEK_PDFCONV_EQUATION, "x^2");
  // With this flag set, the equation is expected between single dollar signs, inline in the text.
  eq->a.flag = true;
  // A figure whose source came from a model: never markup.
  morvek_pdfconv_block_t *fig = add(MORVEK_PDFCONV_FIGURE, "javascript:alert(1)\" onerror=\"x");
  morvek_pdfconv_block_t *img = add(MORVEK_PDFCONV_FIGURE, "figs/a&b.png");
  img->b.ptr = const_cast<char *>("alt [x]");
  (void)fig;
  char *md = nullptr;
  ASSERT_EQ(morvek_pdfconv_render_markdown(&doc, a.get(), nullptr, &md), 0);
  // Characters with a meaning in Markdown get a backslash, including the dollar sign, which would
  // otherwise open a formula. The angle brackets, the ampersand and the quotation mark pass
  // through unchanged here, while the HTML renderer turns them into entities.
  EXPECT_NE(std::string(md).find("Version 1\\.2 \\(beta\\)\\! costs \\$5 <b>&\"\n\n"), std::string::npos) << md;
  EXPECT_NE(std::string(md).find("$x^2$"), std::string::npos);
  EXPECT_EQ(std::string(md).find("](javascript"), std::string::npos) << md;
  // Brackets inside the alt text are escaped because a bare one could end it early. The ampersand
  // in the path stays as it is, unlike in the HTML attribute below.
  EXPECT_NE(std::string(md).find("![alt \\[x\\]](figs/a&b.png)"), std::string::npos) << md;

  morvek_pdfconv_md_options_t mo;
  morvek_pdfconv_md_options_init(&mo);
  mo.paginate = true;
  ASSERT_EQ(morvek_pdfconv_render_markdown(&doc, a.get(), &mo, &md), 0);
  EXPECT_NE(std::string(md).find("\n\n{2}------------------------------------------------\n\n"), std::string::npos);
  char *html = nullptr;
  ASSERT_EQ(morvek_pdfconv_render_html(&doc, a.get(), nullptr, &html), 0);
  std::string h = html;
  EXPECT_EQ(h.find("<script"), std::string::npos);
  EXPECT_NE(h.find("&lt;b&gt;&amp;&quot;"), std::string::npos);
  EXPECT_NE(h.find("<img src=\"figs/a&amp;b.png\" alt=\"alt [x]\">"), std::string::npos) << h;
  EXPECT_EQ(h.find("src=\"javascript"), std::string::npos);
  // A source that is not accepted as an image address is not dropped: its text appears as an
  // escaped caption, so the reader still sees what was there.
  EXPECT_NE(h.find("<p class=\"caption\">javascript:alert(1)&quot; onerror=&quot;x</p>"), std::string::npos);
  EXPECT_NE(h.find("    @media (max-width: 600px) { body { margin: 1rem; } }\n"), std::string::npos);
  char *json = nullptr;
  morvek_pdfconv_json_options_t jo = morvek_pdfconv_json_options_default();
  jo.pretty = false;
  ASSERT_EQ(morvek_pdfconv_render_json(&doc, a.get(), &jo, &json), 0);
  // Line breaks inside text have to be written as escapes in JSON, so without pretty printing the
  // output has no newline.
  EXPECT_EQ(std::string(json).find('\n'), std::string::npos);
  // Chunks: 100 bytes make one, 99 do not.
  std::string hundred(100, 'h'), ninety_nine(99, 'n');
  // These are added only now, so that the earlier renderers worked on the smaller tree. Each
  // string repeats its own letter, which keeps the search for 99 times 'n' from matching inside
  // the other block.
  add(MORVEK_PDFCONV_TEXT, hundred.c_str());
  add(MORVEK_PDFCONV_TEXT, ninety_nine.c_str());
  char *chunks = nullptr;
  ASSERT_EQ(morvek_pdfconv_render_chunks(&doc, a.get(), nullptr, &chunks), 0);
  EXPECT_NE(std::string(chunks).find(hundred), std::string::npos);
  EXPECT_EQ(std::string(chunks).find(ninety_nine), std::string::npos);
  EXPECT_NE(std::string(chunks).find("\"confidence\": 1.000,"), std::string::npos);
}

class Pdfconvert : public ::testing::Test {
 protected:
  // Makes s.pdf afresh for each test. At 48 lines a page, 150 numbered lines fill three pages and
  // leave 6 on a fourth, and the page counts and ranges below rely on this. A failed ASSERT here
  // also keeps the test body from running.
  void SetUp() override {
    auto r = run_shell("cd " + q(tmp.path()) + " && seq 1 150 | " + bin() + " txt2pdf -o s.pdf");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The arguments reach the shell unquoted, so they may hold several options or a redirection such
  // as the one to /dev/full. File names are relative to the temporary directory.
  testkit::RunResult conv(const std::string &args) {
    return run_shell("cd " + q(tmp.path()) + " && " + bin() + " pdfconvert " + args);
  }
  TempDir tmp;
};

TEST_F(Pdfconvert, JsonChunksAndHtmlParse) {
  MORVEK_NEED_PEER("python3");
  auto j = conv("-f json s.pdf");
  ASSERT_EQ(j.status, 0) << j.err;
  auto pages = run_shell("python3 -c 'import json,sys; d=json.load(sys.stdin); "
                         "print(sum(1 for c in d[\"document\"][\"children\"] if c[\"type\"]==\"Page\"))'",
                         j.out);
  EXPECT_EQ(pages.out, "4\n") << pages.err;
  std::string para;
  // Each line is 53 or 54 bytes with its newline, so two lines together pass the 100-byte minimum
  // for a chunk and one alone does not. The short numbers in s.pdf would not do for this check.
  for (int i = 0; i < 40; i++) para += "A longer line of prose number " + std::to_string(i) + " that fills the chunk\n";
  testkit::write_file(tmp.file("para.txt"), para);
  ASSERT_EQ(run_shell("cd " + q(tmp.path()) + " && " + bin() + " txt2pdf -o p.pdf para.txt").status, 0);
  auto c = conv("-f chunks p.pdf");
  ASSERT_EQ(c.status, 0);
  // The length is checked as well, because all() is true for an empty list and would pass if no
  // chunk came out. The encode() call makes the limit count bytes and not characters.
  auto chunk_ok = run_shell("python3 -c 'import json,sys; d=json.load(sys.stdin); "
                            "print(len(d)>0 and all(len(x[\"content\"].encode())>=100 for x in d))'",
                            c.out);
  EXPECT_EQ(chunk_ok.out, "True\n") << chunk_ok.err;
  auto h = conv("-f html s.pdf");
  ASSERT_EQ(h.status, 0);
  auto parsed = run_shell("python3 -c 'import sys,html.parser\nclass P(html.parser.HTMLParser):\n"
                          " ids=[];scripts=0\n def handle_starttag(s,t,a):\n  d=dict(a)\n"
                          "  if t==\"script\": P.scripts+=1\n  if \"id\" in d: P.ids.append(d[\"id\"])\n"
                          "p=P();p.feed(sys.stdin.read());print(P.ids, P.scripts)'",
                          h.out);
  // The ids must come in page order, one for each page, and the parser must meet no script
  // element.
  EXPECT_EQ(parsed.out, "['page-1', 'page-2', 'page-3', 'page-4'] 0\n");
}

TEST_F(Pdfconvert, TablesInStructureMode) {
  // Two rows 20 points apart share the same two x positions, which is what makes them recognizable
  // as a grid.
  testkit::write_file(tmp.file("t.pdf"), pdfkit::one_page(page_of({{72, 700, "Name"}, {250, 700, "Age"},
                                                                    {72, 680, "Ann"}, {250, 680, "31"}})));
  auto r = conv("-m structure t.pdf");
  ASSERT_EQ(r.status, 0) << r.err;
  // Cells are padded to the widest entry of their column, so "Ann" gets one space to match "Name"
  // and "31" one to match "Age". The separator has one dash more than the column width: 5 for 4
  // letters and 4 for 3.
  EXPECT_NE(r.out.find("| Name | Age |\n|-----|----|\n| Ann  | 31  |\n"), std::string::npos) << r.out;
  auto j = conv("-m structure -f json t.pdf");
  EXPECT_NE(j.out.find("\"type\": \"Table\""), std::string::npos);
}

TEST_F(Pdfconvert, PageRangesAndUsage) {
  // Errors in the command line give status 2, whereas a file that is missing gives 1, because it
  // shows only when the conversion starts.
  struct Case {
    const char *args;
    int status;
    const char *err;
  } cases[] = {
      {"-p 0 s.pdf", 2, "morvek pdfconvert: page number must be >= 1\n"},
      {"-p 1,3 s.pdf", 2, "morvek pdfconvert: invalid page range '1,3'\n"},
      {"-p 3x s.pdf", 2, "morvek pdfconvert: invalid page range '3x'\n"},
      {"-m fast s.pdf", 2, "morvek pdfconvert: unknown mode 'fast'\n"},
      {"-f pdf s.pdf", 2, "morvek pdfconvert: unknown format 'pdf'\n"},
      {"s.pdf other.pdf", 2, "morvek pdfconvert: unexpected operand 'other.pdf'\n"},
      {"", 2, "morvek pdfconvert: missing FILE operand\n"},
      {"missing.pdf", 1, "morvek pdfconvert: conversion failed: file not found\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    auto r = conv(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  auto p3 = conv("-p 3 s.pdf");
  EXPECT_NE(p3.out.find("97"), std::string::npos);
  EXPECT_EQ(p3.out.find("\n1\n"), std::string::npos);
  // A range that runs backwards selects no page and prints nothing; it is not reordered into 2-5.
  EXPECT_EQ(conv("-p 5-2 s.pdf").out, "");
  auto vlm = conv("-m vlm -p 1 s.pdf");
  // Without any reply from a model the run still succeeds. The warning goes to standard error
  // alone, so standard output stays identical to that of a plain conversion of the same page.
  EXPECT_EQ(vlm.status, 0);
  EXPECT_EQ(vlm.err, "morvek pdfconvert: warning: no page got a model reply; printing the text layer\n");
  EXPECT_EQ(vlm.out, conv("-p 1 s.pdf").out);
}

TEST_F(Pdfconvert, OutputFileReplacedOnlyByAResult) {
  testkit::write_file(tmp.file("out.md"), "old");
  chmod(tmp.file("out.md").c_str(), 0640);
  // The two failures occur at different stages, the first while the options are read and the
  // second during conversion. Neither may touch the existing file.
  EXPECT_EQ(conv("-o out.md -f nope s.pdf").status, 2);
  EXPECT_EQ(conv("-o out.md missing.pdf").status, 1);
  EXPECT_EQ(testkit::read_file(tmp.file("out.md")), "old");
  ASSERT_EQ(conv("-o out.md s.pdf").status, 0);
  // 150 is the last line of the last page, so finding it shows that the end of the document was
  // written too.
  EXPECT_NE(testkit::read_file(tmp.file("out.md")).find("150"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(tmp.file("out.md").c_str(), &st), 0);
  // The replacement must take over the mode set above; a newly created file would normally get a
  // mode based on the umask.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(run_shell("ls -A " + q(tmp.path()) + " | grep -c tmp").out, "0\n");
  // Writes to /dev/full fail with "no space left". With buffered output such an error may appear
  // only at the flush, so the tool has to check that as well before it reports success.
  auto full = conv("s.pdf > /dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("write error"), std::string::npos) << full.err;
}

TEST_F(Pdfconvert, EncryptedAndDamagedInput) {
  // Only the encryption part needs qpdf; the damaged copies below are tested without it.
  if (testkit::have_tool("qpdf")) {
    ASSERT_EQ(run_shell("cd " + q(tmp.path()) + " && qpdf --encrypt '' own 256 -- s.pdf f.pdf").status, 0);
    auto r = conv("f.pdf");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvek pdfconvert: conversion failed: encrypted, unsupported algorithm\n");
    auto pw = conv("-pwd wrong f.pdf");
    EXPECT_EQ(pw.status, 1);
    // A wrong password gets its own message, different from the one given when no password was
    // supplied for the same file.
    EXPECT_EQ(pw.err, "morvek pdfconvert: conversion failed: wrong password\n");
  }
  std::string pdf = testkit::read_file(tmp.file("s.pdf"));
  std::string noise = testkit::pseudo_random_bytes(2000, 5);
  for (int i = 0; i < 40; i++) {
    std::string bad = pdf;
    if (i % 2 == 0) {
      // Even rounds cut the file, from 1/41 of its size at i = 0 up to 39/41 at i = 38.
      // Multiplying before dividing matters, since (i + 1) / 41 alone would be 0 in integer
      // arithmetic.
      bad.resize(pdf.size() * static_cast<size_t>(i + 1) / 41);
    } else {
      for (int k = 0; k < 20; k++) {
        // Odd rounds flip 20 bits. The index into noise is at most 39 * 40 + 19 = 1579, inside the
        // 2000 bytes. One byte alone could reach only 256 places, so it is multiplied by 131 and
        // shifted by 977 per step to spread the flips, then reduced to the file size.
        size_t at = (static_cast<unsigned char>(noise[i * 40 + k]) * 131u + static_cast<unsigned>(k) * 977u) % bad.size();
        bad[at] = static_cast<char>(bad[at] ^ (1 << (k % 8)));
      }
    }
    testkit::write_file(tmp.file("bad.pdf"), bad);
    auto r = conv("-m structure -f json bad.pdf");
    // Damaged input may convert or fail with status 1, and any other status, such as that of a
    // crash, fails the test. The printed i tells which damaged copy was the cause.
    EXPECT_TRUE(r.status == 0 || r.status == 1) << i << ": " << r.status << " " << r.err;
  }
}

}  // namespace

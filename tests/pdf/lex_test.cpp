// The byte-range scanners: key search, integer, name and string getters,
// the two string decoders and the dictionary end.
#include <string.h>

#include <string>

#include "pdf/pdf_internal.h"
#include "support/testkit.h"

namespace {

// Runs the byte-range scanners on short literal texts and compares return values and outputs with
// fixed expectations. The tests pass a start and an end pointer, mostly taken from this holder,
// which owns the bytes; pointers from b() and e() hold only while it lives unchanged. The cases
// pin the edges callers depend on: missing keys, overflow, truncation and input that ends too
// early.
struct range {
  std::string s;
  const char *b() const { return s.data(); }
  const char *e() const { return s.data() + s.size(); }
};

TEST(PdfLex, KeyLookupsFindWholeNamesAndFittingValues) {
  range r{"<< /Types 1 /Type /Page >>"};
  const char *q = morvek_pdf_find_key(r.b(), r.e(), "Type");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::string(q, 6), " /Page");
  struct {
    const char *text, *key;
    // A value of the wrong kind does not end the search: /N /X is passed over and the later /N 4
    // gives 4. Too many digits saturate at INT64_MAX. The -1 for "+5" means no integer was found.
    int64_t want;
  } ints[] = {{"/Length1 5 /Length 9", "Length", 9}, {"/Size 12 0 R", "Size", 12}, {"/W -3", "W", -3},
              {"/N 1.5", "N", 1},                   {"/N +5", "N", -1},             {"/N /X /N 4", "N", 4},
              {"/N 99999999999999999999999", "N", INT64_MAX}};
  for (const auto &c : ints) {
    range t{c.text};
    EXPECT_EQ(morvek_pdf_dict_get_int(t.b(), t.e(), c.key), c.want) << c.text;
  }
  range n{"/BaseFont /ABCDEF+Arial-Bold"};
  char buf[32];
  EXPECT_EQ(morvek_pdf_dict_get_name(n.b(), n.e(), "BaseFont", buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "ABCDEF");
  // The name ends at the plus sign. With room for 4 bytes, three letters and the terminator fit,
  // and the result is the length written, not the full 6.
  EXPECT_EQ(morvek_pdf_dict_get_name(n.b(), n.e(), "BaseFont", buf, 4), 3);
  EXPECT_STREQ(buf, "ABC");
  range s{"/T <41> /T (x)"};
  EXPECT_EQ(morvek_pdf_dict_get_string(s.b(), s.e(), "T", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "x");
  // A key longer than the pattern buffer, or empty, is never found.
  std::string longkey(63, 'k');
  range lk{"/" + longkey + " 1"};
  EXPECT_EQ(morvek_pdf_find_key(lk.b(), lk.e(), longkey.c_str()), nullptr);
  EXPECT_EQ(morvek_pdf_find_key(lk.b(), lk.e(), ""), nullptr);
  range at_end{"/Type"};
  // A key that ends the range is found, and the pointer equals the end, so a caller must compare
  // before reading through it.
  EXPECT_EQ(morvek_pdf_find_key(at_end.b(), at_end.e(), "Type"), at_end.e());
}

TEST(PdfLex, StringDecoders) {
  struct {
    // Octal escapes take at most three digits: \0612 is \061, the digit 1, followed by a plain 2.
    std::string in, want;
  } lits[] = {{"(a(b)c)", "a(b)c"}, {"(a\\)b)", "a)b"}, {"(\\101\\0612)", "A12"}, {"(ab\\\ncd)", "abcd"},
              {"(x\\\r\ny)", "xy"}, {"(t\\tn\\n)", "t\tn\n"}, {"(open", "open"}};
  for (const auto &c : lits) {
    size_t len = 0;
    char buf[64];
    morvek_pdf_parse_literal_string(c.in.data(), c.in.data() + c.in.size(), buf, sizeof buf, &len);
    EXPECT_EQ(std::string(buf, len), c.want) << c.in;
  }
  struct {
    // An odd last digit is padded with zero, so 414 becomes 41 40.
    std::string in, want;
  } hexes[] = {{"<41 4 2>", "AB"}, {"<414>", std::string("A@")}, {"<901FA>", "\x90\x1f\xa0"}};
  for (const auto &c : hexes) {
    size_t len = 0;
    char buf[64];
    morvek_pdf_parse_hex_string(c.in.data(), c.in.data() + c.in.size(), buf, sizeof buf, &len);
    EXPECT_EQ(std::string(buf, len), c.want) << c.in;
  }
  // Measuring with no buffer gives the full length.
  std::string lit = "(abcdef)";
  size_t len = 0;
  morvek_pdf_parse_literal_string(lit.data(), lit.data() + lit.size(), nullptr, 0, &len);
  EXPECT_EQ(len, 6u);
  char small[3];
  // Three bytes hold "ab" and the terminator while len still says 6, which is how truncation
  // shows.
  morvek_pdf_parse_literal_string(lit.data(), lit.data() + lit.size(), small, sizeof small, &len);
  EXPECT_EQ(len, 6u);
  EXPECT_STREQ(small, "ab");
}

TEST(PdfLex, TextGetterConvertsUtf16WithoutJoiningSurrogates) {
  morvek_arena_ptr a(morvek_arena_new(0));
  range r{std::string("/T (\xfe\xff\x00\x41\x00\x42)", 11)};
  char *t = nullptr;
  EXPECT_EQ(morvek_pdf_dict_get_text(r.b(), r.e(), "T", a.get(), &t), 2);
  EXPECT_STREQ(t, "AB");
  // D83D and DE00 each become three bytes, hence 6; a joined pair would take four.
  range s{std::string("/T (\xfe\xff\xd8\x3d\xde\x00)", 11)};
  EXPECT_EQ(morvek_pdf_dict_get_text(s.b(), s.e(), "T", a.get(), &t), 6);
  EXPECT_EQ(std::string(t), "\xed\xa0\xbd\xed\xb8\x80");
}

TEST(PdfLex, ReferencesAndDictionaryEnd) {
  struct {
    const char *text;
    int rc;
    int32_t obj;
  } refs[] = {{"12 0 R", 0, 12}, {"12 0 obj", -1, 0}, {"3000000000 0 R", -1, 0}, {" 7\n0\nR", 0, 7}};
  for (const auto &c : refs) {
    const char *p = c.text;
    int32_t n = 0;
    EXPECT_EQ(morvek_pdf_parse_ref(&p, c.text + strlen(c.text), &n), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(n, c.obj);
    } else {
      EXPECT_EQ(p, c.text);
    }
  }
  range d{"<< /A << /B 1 >> /D (>>) >>"};
  // Brackets are counted inside strings too, so the >> in (>>) closes the outer level and the
  // result points just past it.
  const char *e = morvek_pdf_dict_end(d.b(), d.e());
  EXPECT_EQ(std::string(d.b(), e), "<< /A << /B 1 >> /D (>>");
  range open{"<< /A 1"};
  EXPECT_EQ(morvek_pdf_dict_end(open.b(), open.e()), open.e());
}

}  // namespace

/*
 * Feeds small Markdown texts to the renderer and checks what comes out: pipe tables are drawn with
 * box characters and other text passes unchanged. The plain callback collects the output in an
 * Out, next to the row and column the renderer reports. Several tests then cut that text into
 * lines and compare them, or their display widths, with the expected table. The renderer also
 * obeys two environment variables, so the test that sets them unsets them again.
 */
#include "ui/markdown.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ui/ui_text.h"

namespace {

struct Out {
  std::string text;
  int rows = 0, col = 0;
};

// Appends by length rather than up to a NUL, so output holding any byte is kept whole.
void plain(void *ud, const char *b, size_t n, FILE *) { static_cast<Out *>(ud)->text.append(b, n); }

Out render(const std::string &md, int width = 80) {
  Out o;
  morvek_markdown_render(md.data(), md.size(), width, nullptr, 0, plain, nullptr, &o, &o.rows, &o.col);
  return o;
}

std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  size_t a = 0;
  while (a < s.size()) {
    size_t b = s.find('\n', a);
    // A last line without a newline still counts, while a final newline adds no empty entry.
    if (b == std::string::npos) b = s.size();
    v.push_back(s.substr(a, b - a));
    a = b + 1;
  }
  return v;
}

// Display columns, not bytes: a box character takes three bytes in UTF-8 but one column.
int cols(const std::string &l) { return morvek_ui_text_width(l.data(), l.size()); }

TEST(MarkdownTable, PassesThroughWhatIsNoTable) {
  struct Case {
    const char *name, *md;
    int width;
  } cases[] = {
      {"one column", "| a |\n|---|\n| b |\n", 80},
      {"inside fence", "```\n| a | b |\n|---|---|\n| 1 | 2 |\n```\n", 80},
      {"ragged row", "| a | b |\n|---|---|\n| 1 | 2 | 3 |\n", 80},
      {"too narrow", "| a | b |\n|---|---|\n| 1 | 2 |\n", 19},
      {"bad delimiter", "| a | b |\n|--|---|\n| 1 | 2 |\n", 80},
      {"plain text", "# Heading\n- item\n---\n", 80},
  };
  // Output equal to the input means nothing was drawn or reformatted: a two-dash delimiter cell, a
  // body row with an extra cell or a width of 19 leaves the whole table as typed.
  for (const Case &c : cases) {
    Out o = render(c.md, c.width);
    EXPECT_EQ(o.text, c.md) << c.name;
    EXPECT_EQ(o.text.find("┌"), std::string::npos) << c.name;
  }
}

TEST(MarkdownTable, DrawsAfterAClosedFence) {
  std::string md = "~~~\n| x | y |\n|---|---|\n~~~\n| a | b |\n|---|---|\n| 1 | 2 |\ntail\n";
  Out o = render(md);
  // Position 0 lets rfind match at the start only, so the fenced table must come first and
  // untouched.
  EXPECT_EQ(o.text.rfind("~~~\n| x | y |\n|---|---|\n~~~\n", 0), 0u);
  EXPECT_NE(o.text.find("┌─────┬─────┐\n│  a  │  b  │\n├─────┼─────┤\n│ 1   │ 2   │\n└─────┴─────┘\ntail\n"),
            std::string::npos)
      << o.text;
  // Four fence lines, five table lines and the tail make 10 rows, and the final newline leaves
  // column 0.
  EXPECT_EQ(o.rows, (int)lines(o.text).size());
  EXPECT_EQ(o.col, 0);
  EXPECT_EQ(morvek_markdown_has_table(md.data(), md.size()), 1);
}

TEST(MarkdownTable, AlignmentsFollowTheDelimiterRowHeaderCentred) {
  std::string md = "| left | mid | right |\n|------|:---:|------:|\n| a | b | c |\n";
  Out o = render(md);
  auto l = lines(o.text);
  ASSERT_EQ(l.size(), 5u) << o.text;
  EXPECT_EQ(l[1], "│ left │ mid │ right │");
  // The columns are 4, 3 and 5 wide, so b gets one extra space on each side and c four in front.
  EXPECT_EQ(l[3], "│ a    │  b  │     c │");
}

TEST(MarkdownTable, OverWideTableFillsExactlyTheWidth) {
  // Three columns cost 4 borders and 6 padding spaces, so a width of 80 leaves 70 for text that
  // would need 131 or more.
  std::string md = "| " + std::string(60, 'a') + " | " + std::string(70, 'b') + " | c |\n|---|---|---|\n| x | y | z |\n";
  Out o = render(md, 80);
  auto l = lines(o.text);
  ASSERT_GE(l.size(), 5u) << o.text;
  for (const std::string &line : l) EXPECT_EQ(cols(line), 80) << line;
  // The narrow third column keeps at least 3 columns.
  EXPECT_NE(l[0].find("┬─────┐"), std::string::npos) << l[0];
  // Long cells wrap onto several physical lines.
  EXPECT_GT(l.size(), 5u);
}

TEST(MarkdownTable, CellTextIsMadePlain) {
  std::string md =
      "| **bold** | [link](http://x/(a(b))) | snake_case | a\\|b | x<br/>y |\n|---|---|---|---|---|\n| `co*de` | _em_ | ![img](p) | ~~s~~ | z |\n";
  // No cell needs to wrap at width 100, so the sixth line can come only from the line break tag.
  Out o = render(md, 100);
  // The spaces belong to the match: they prove that the markers around the word are gone.
  EXPECT_NE(o.text.find(" bold "), std::string::npos) << o.text;
  EXPECT_NE(o.text.find(" link "), std::string::npos);
  EXPECT_EQ(o.text.find("http"), std::string::npos);
  EXPECT_NE(o.text.find("snake_case"), std::string::npos);
  EXPECT_NE(o.text.find("a|b"), std::string::npos);
  EXPECT_NE(o.text.find("co*de"), std::string::npos);
  EXPECT_NE(o.text.find(" em "), std::string::npos);
  EXPECT_NE(o.text.find(" img "), std::string::npos);
  auto l = lines(o.text);
  ASSERT_EQ(l.size(), 6u) << o.text;  // the <br/> gives the header two lines
}

TEST(MarkdownTable, SwitchedOffByEitherVariable) {
  std::string md = "| a | b |\n|---|---|\n| 1 | 2 |\n";
  for (const char *var : {"MORVEK_MARKDOWN_TABLES", "MORVEK_MARKDOWN_RENDER"}) {
    // The value must take effect at the next call; a setting cached by an earlier render would
    // fail here.
    setenv(var, "no", 1);
    EXPECT_EQ(render(md).text, md) << var;
    EXPECT_EQ(morvek_markdown_has_table(md.data(), md.size()), 0);
    setenv(var, "yes", 1);
    EXPECT_NE(render(md).text, md) << var;
    unsetenv(var);
  }
  for (const char *v : {"0", "false", "FALSE", "off", "OFF", "no", "NO"}) EXPECT_EQ(morvek_markdown_env_off(v), 1);
  // Spelling is matched exactly, so the mixed-case No does not switch tables off.
  for (const char *v : {"1", "No", "", "yes"}) EXPECT_EQ(morvek_markdown_env_off(v), 0);
}

// A model's answer can carry any byte (JSON "\u0000"): the cell keeps its
// full length and control bytes other than tab are drawn as "?".
TEST(MarkdownTable, ControlBytesInACellAreShownAsQuestionMarks) {
  // The body row has no closing bar or newline, so the tested cell runs to the very end of the
  // input.
  const std::string head = "a||\n---|:-:\na|";
  struct Case {
    const char *name;
    std::string cell;
    size_t xs;
  } cases[] = {
      {"nul tabs vt", std::string(1, '\0') + std::string(9, '\t') + "\v", 0},
      {"nul then long text", std::string(1, '\0') + std::string(9, '\t') + "\v" + std::string(70000, 'x'), 70000},
      {"other controls", "b\x01\x1b[31mc\x7f", 0},
  };
  for (const Case &c : cases) {
    Out o = render(head + c.cell);
    ASSERT_NE(o.text.find("┌"), std::string::npos) << c.name;
    for (char ch : o.text) {
      ASSERT_FALSE((unsigned char)ch < 0x20 && ch != '\n' && ch != '\t') << c.name << ": byte " << (int)ch;
    }
    EXPECT_NE(o.text.find('?'), std::string::npos) << c.name;
    EXPECT_EQ((size_t)std::count(o.text.begin(), o.text.end(), 'x'), c.xs) << c.name;
  }
  Out o = render(head + "b\x01\x1b[31mc");
  EXPECT_NE(o.text.find("b??[31mc"), std::string::npos) << o.text;
}

TEST(MarkdownTable, CountsOnlyWithoutWriters) {
  std::string md = "x\n| a | b |\n|---|---|\n| 1 | 2 |\nend";
  int rows = 0, col = 0;
  // Without callbacks the renderer only counts: x ends row 1, the table adds 5, and the open last
  // line leaves column 3.
  morvek_markdown_render_plain(md.data(), md.size(), 80, nullptr, 0, nullptr, nullptr, &rows, &col);
  EXPECT_EQ(rows, 6);
  EXPECT_EQ(col, 3);
}

}  // namespace

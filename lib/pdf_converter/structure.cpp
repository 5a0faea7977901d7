// Rule-based structure: a classifier for text-layer blocks (headings, code,
// list items, quotations), a table detector that clusters a page's lines
// into a grid, and an equation detector with a LaTeX rewrite of common
// mathematical symbols. Plain byte scanning in the "C" locale.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>
#include <vector>

#include "pdf_converter/pdf_converter.h"

namespace {

// Finds structure in extracted text using fixed rules on position, font and characters. Blocks are
// reclassified in place: the document pass runs the block classifier over the text blocks of each
// page, and list grouping then gathers neighbouring items under a group. Lines take another path,
// from a detected grid to a table block, Markdown or HTML. Equation checks share one symbol test,
// and display equations are also rewritten as LaTeX. Results live in the caller's arena, while
// grid cells and tables keep pointing at the text of the input lines.
bool has(const char *t, const char *needle) { return strstr(t, needle) != nullptr; }

// Plain ASCII operators count too, so a hyphenated word is enough for morvek_pdfconv_is_math to
// return true.
const char *const s_math[] = {"=", "+", "-", "*", "/", "^", "_", "∑", "∏", "∫", "∂", "∇", "α", "β", "γ",
                              "δ", "ε", "θ", "λ", "μ", "π", "σ", "φ", "ω", "Γ", "Δ", "Θ", "Λ", "Σ", "Φ",
                              "Ω", "∈", "∉", "⊂", "⊃", "∪", "∩", "≤", "≥", "≠", "≈", "√", "∞", "∝"};

struct latex_row {
  const char *sym, *cmd;
};
// Order does not matter, because no UTF-8 character is the start of another. Symbols that s_math
// knows but this table lacks, such as √, are copied unchanged.
const latex_row s_latex[] = {
    {"α", "\\alpha"},   {"β", "\\beta"},   {"γ", "\\gamma"},     {"δ", "\\delta"},  {"ε", "\\epsilon"},
    {"θ", "\\theta"},   {"λ", "\\lambda"}, {"μ", "\\mu"},        {"π", "\\pi"},     {"σ", "\\sigma"},
    {"φ", "\\phi"},     {"ω", "\\omega"},  {"Γ", "\\Gamma"},     {"Δ", "\\Delta"},  {"Σ", "\\Sigma"},
    {"×", "\\times"},   {"÷", "\\div"},    {"±", "\\pm"},        {"≤", "\\leq"},    {"≥", "\\geq"},
    {"≠", "\\neq"},     {"∞", "\\infty"},  {"∫", "\\int"},       {"∑", "\\sum"},    {"∏", "\\prod"},
    {"∂", "\\partial"}, {"∇", "\\nabla"},  {"∈", "\\in"},        {"∉", "\\notin"},  {"⊂", "\\subset"},
    {"⊃", "\\supset"},
};

}  // namespace

// Tries heading, code, list item and quotation in that order, and the first match wins. Returns 1
// if the type changed, 0 if not. On entry b.font_size holds the size and a.ptr the font name or
// null; the code and list branches reuse a for their own results. The type test therefore matters:
// a block that is already classified is left alone, so a second call does not read a language as a
// font.
int morvek_pdfconv_classify_block(morvek_pdfconv_block_t *b, double pw, double, double left_margin) {
  if (!b) return -22;
  if (b->type != MORVEK_PDFCONV_TEXT || !b->text) return 0;
  const char *t = b->text;
  const size_t len = strlen(t);
  const double size = b->b.font_size;
  // 1. Headings.
  if (len <= 200) {
    const double centre = b->x + b->width / 2;
    // On a page 612 wide the middle is 306, so the block's centre must lie between 256 and 356.
    const bool centered = centre > pw / 2 - 50 && centre < pw / 2 + 50 && size >= 16 && len < 100;
    // The scan stops at the first lower-case letter, or after 50 capitals, which settle the
    // matter. The "C" locale limits isalpha to ASCII, so accented letters count as neither.
    int letters = 0;
    bool lower = false, capitals = false;
    for (const char *p = t; *p; p++) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (!isalpha(c)) continue;
      if (islower(c)) {
        lower = true;
        break;
      }
      if (++letters >= 50) {
        capitals = true;
        break;
      }
    }
    bool heading = false;
    if (lower)
      heading = centered;
    else {
      // Three capitals are needed: "FAQ" can be a heading, "AB" only if centred. A full stop rules
      // out the capitals test, so "1.2 RESULTS" also has to be centred.
      if (!capitals) capitals = letters > 2;
      heading = centered || (capitals && len < 100 && !strchr(t, '.'));
    }
    if (heading) {
      b->type = MORVEK_PDFCONV_SECTION_HEADER;
      b->confidence = 0.9;
      return 1;
    }
  }
  // 2. Code.
  const char *font = static_cast<const char *>(b->a.ptr);
  const bool mono = font && (has(font, "Mono") || has(font, "Courier") || has(font, "Consolas") || has(font, "Monaco"));
  const bool braces = strchr(t, '{') && strchr(t, '}');
  size_t newlines = 0;
  for (const char *p = t; *p; p++) newlines += *p == '\n';
  // One sign is enough: a monospace font name, a semicolon together with both braces, or a block
  // right of x = 100 with at least four newlines.
  if (mono || (strchr(t, ';') && braces) || (b->x > 100 && newlines > 3)) {
    // The first match decides, so the order of tests is part of the result: text with both "import
    // " and "const " is called python. With no match the language stays null and the renderers
    // leave it out.
    const char *lang = nullptr;
    if (has(t, "#include") || has(t, "int main") || has(t, "printf"))
      lang = "c";
    else if (has(t, "def ") || has(t, "import ") || has(t, "print("))
      lang = "python";
    else if (has(t, "function ") || has(t, "const ") || has(t, "=>"))
      lang = "javascript";
    else if (has(t, "public class") || has(t, "public static void"))
      lang = "java";
    else if (has(t, "fn ") || has(t, "let mut") || has(t, "impl "))
      lang = "rust";
    else if (strchr(t, '$') && (has(t, "echo") || has(t, "if [")))
      lang = "bash";
    b->type = MORVEK_PDFCONV_CODE;
    // The language is a string literal, so it needs no arena copy, but nobody may write through
    // this pointer.
    b->a.ptr = const_cast<char *>(lang);
    b->confidence = 0.85;
    return 1;
  }
  // 3. List items.
  const char *s = t;
  while (*s && isspace(static_cast<unsigned char>(*s))) s++;
  const unsigned char c = static_cast<unsigned char>(*s);
  char marker = 0;
  // The character alone is enough; no space after it is required.
  if (c == '*' || c == '+' || c == '-') {
    marker = static_cast<char>(c);
  } else if (strncmp(s, "\xE2\x80\xA2", 3) == 0 || strncmp(s, "\xE2\x80\xA3", 3) == 0 ||
             strncmp(s, "\xE2\x80\x83", 3) == 0) {
    // These marks take three bytes, but a.c[4] holds one character, so they are stored as a dash.
    marker = '-';
  } else if (isdigit(c)) {
    // Skips the whole number and looks at the next character: "12) text" is an item, "2024 report"
    // is not. Whatever the number, the stored marker is '1'.
    const char *d = s;
    while (isdigit(static_cast<unsigned char>(*d))) d++;
    if (*d == '.' || *d == ')' || *d == ':') marker = '1';
  } else if (islower(c) && (s[1] == '.' || s[1] == ')' || s[1] == ':')) {
    marker = static_cast<char>(c);
  }
  if (marker) {
    const double off = b->x - left_margin;
    // One level per 20 units, rounded down: an offset of 45 gives 2 and 15 gives 0. Blocks left of
    // the margin also get 0.
    const int32_t indent = off >= 10 ? static_cast<int32_t>(off / 20) : 0;
    b->type = MORVEK_PDFCONV_LIST_ITEM;
    b->a.i[0] = indent;
    b->a.i[1] = 0;
    b->a.c[4] = marker;
    b->confidence = 0.9;
    return 1;
  }
  // 4. Quotations.
  if (c == '>' || (c == '"' && strlen(s) >= 2 && t[len - 1] == '"')) {
    b->type = MORVEK_PDFCONV_BLOCKQUOTE;
    b->confidence = 0.85;
    return 1;
  }
  return 0;
}

// Returns 1 with a grid, or 0 with *out null when there are fewer than two lines, rows or columns,
// or when the arena runs out.
int morvek_pdfconv_detect_grid(const morvek_pdfconv_line_t *lines, size_t count, morvek_arena_t *arena,
                               morvek_pdfconv_grid_t **out) {
  if (!lines || !arena || !out) return -22;
  *out = nullptr;
  if (count < 2) return 0;
  // Each list holds the first position seen for a cluster, and later lines join if they are close:
  // x values 50, 53 and 200 give columns 50 and 200. Indices follow first appearance and are not
  // sorted, so the order of the input lines decides which row is row 0.
  std::vector<double> cols, rows;
  for (size_t i = 0; i < count; i++) {
    bool known = false;
    for (double x : cols) known = known || std::fabs(lines[i].x - x) < 5;
    if (!known) cols.push_back(lines[i].x);
    known = false;
    for (double y : rows) known = known || std::fabs(lines[i].y - y) < 3;
    if (!known) rows.push_back(lines[i].y);
  }
  if (cols.size() < 2 || rows.size() < 2) return 0;
  auto *g = static_cast<morvek_pdfconv_grid_t *>(morvek_arena_calloc(arena, sizeof(morvek_pdfconv_grid_t)));
  if (!g) return 0;
  g->rows = static_cast<int32_t>(rows.size());
  g->cols = static_cast<int32_t>(cols.size());
  g->capacity = count;
  g->items = static_cast<morvek_pdfconv_cell_t **>(morvek_arena_alloc(arena, count * sizeof(void *)));
  if (!g->items) return 0;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (size_t i = 0; i < count; i++) {
    auto *cell = static_cast<morvek_pdfconv_cell_t *>(morvek_arena_calloc(arena, sizeof(morvek_pdfconv_cell_t)));
    if (!cell) return 0;
    // The text pointer is shared, so the text of the lines must outlive the grid.
    cell->text = lines[i].text;
    cell->x = lines[i].x, cell->y = lines[i].y, cell->width = lines[i].width, cell->height = lines[i].height;
    // Uses the same tolerances as the clustering above, which guarantees a match for every line.
    // If they differed, an unmatched line would silently stay in row or column 0.
    for (size_t r = 0; r < rows.size(); r++)
      if (std::fabs(lines[i].y - rows[r]) < 3) {
        cell->row = static_cast<int32_t>(r);
        break;
      }
    for (size_t k = 0; k < cols.size(); k++)
      if (std::fabs(lines[i].x - cols[k]) < 5) {
        cell->col = static_cast<int32_t>(k);
        break;
      }
    cell->row_span = cell->col_span = 1;
    cell->header = cell->row == 0;
    // The first cell seeds the box; starting from the zeros would stretch it to the page origin.
    if (i == 0) {
      x0 = cell->x, y0 = cell->y, x1 = cell->x + cell->width, y1 = cell->y + cell->height;
    } else {
      x0 = std::min(x0, cell->x), y0 = std::min(y0, cell->y);
      x1 = std::max(x1, cell->x + cell->width), y1 = std::max(y1, cell->y + cell->height);
    }
    g->items[g->count++] = cell;
  }
  g->x = x0, g->y = y0, g->width = x1 - x0, g->height = y1 - y0;
  g->has_header = g->count > 0;
  *out = g;
  return 1;
}

// Lays the cells out row by row, as the renderers expect. An empty grid returns 0 with *out null,
// so callers must check *out as well as the result.
int morvek_pdfconv_grid_to_table(const morvek_pdfconv_grid_t *g, morvek_arena_t *arena, morvek_pdfconv_block_t **out) {
  if (!g || !arena || !out) return -22;
  *out = nullptr;
  if (g->rows <= 0 || g->cols <= 0) return 0;
  morvek_pdfconv_block_t *t = morvek_pdfconv_block_new(arena, MORVEK_PDFCONV_TABLE, 0);
  if (!t) return -12;
  const size_t cells = static_cast<size_t>(g->rows) * static_cast<size_t>(g->cols);
  auto **texts = static_cast<char **>(morvek_arena_calloc(arena, cells * sizeof(char *)));
  auto *cspan = static_cast<int32_t *>(morvek_arena_calloc(arena, cells * sizeof(int32_t)));
  auto *rspan = static_cast<int32_t *>(morvek_arena_calloc(arena, cells * sizeof(int32_t)));
  if (!texts || !cspan || !rspan) return -12;
  for (size_t i = 0; i < g->count; i++) {
    const morvek_pdfconv_cell_t *c = g->items[i];
    // Cells outside the grid are dropped to keep the index within the arrays. If two cells share a
    // slot, the later one wins.
    if (c->row < 0 || c->row >= g->rows || c->col < 0 || c->col >= g->cols) continue;
    size_t at = static_cast<size_t>(c->row) * static_cast<size_t>(g->cols) + static_cast<size_t>(c->col);
    texts[at] = const_cast<char *>(c->text);
    cspan[at] = c->col_span;
    rspan[at] = c->row_span;
  }
  t->confidence = 0.7;
  t->x = g->x, t->y = g->y, t->width = g->width, t->height = g->height;
  // From here on text is an array of pointers in disguise. Code that treats text as a string must
  // check for the table type first.
  t->text = reinterpret_cast<char *>(texts);
  t->a.i[0] = g->rows;
  t->a.i[1] = g->cols;
  t->b.ptr = cspan;
  t->c = rspan;
  t->has_header = g->has_header;
  *out = t;
  return 0;
}

bool morvek_pdfconv_is_math(const char *text) {
  // Counts bytes, not characters: a lone "=" is refused, while a lone "α" takes two bytes and
  // passes.
  if (!text || strlen(text) < 2) return false;
  for (const char *m : s_math)
    if (strstr(text, m)) return true;
  return false;
}

char *morvek_pdfconv_math_to_latex(const char *text, morvek_arena_t *arena) {
  if (!text || !arena) return nullptr;
  std::string out;
  for (const char *p = text; *p;) {
    bool replaced = false;
    for (const latex_row &r : s_latex) {
      size_t n = strlen(r.sym);
      if (strncmp(p, r.sym, n) == 0) {
        out += r.cmd;
        // The space ends the command, so "αx" becomes "\alpha x" and not the unknown command
        // \alphax.
        out += ' ';
        p += n;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += *p++;
  }
  char *res = static_cast<char *>(morvek_arena_alloc(arena, out.size() + 1));
  if (res) memcpy(res, out.c_str(), out.size() + 1);
  return res;
}

// Returns 2 for a display equation, 1 for text with inline math and 0 for neither. The text must
// be a string, so table blocks must not be passed in. The block's type is not checked and is
// overwritten on a match.
int morvek_pdfconv_detect_equation(morvek_pdfconv_block_t *b, double pw, double ph) {
  if (!b || !b->text || !morvek_pdfconv_is_math(b->text)) return 0;
  const double centre = b->x + b->width / 2;
  // On a 600 by 800 page, the centre must lie between 250 and 350, y between 160 and 640, and the
  // width below 360.
  if (centre > pw / 2 - 50 && centre < pw / 2 + 50 && b->y > 0.2 * ph && b->y < 0.8 * ph && b->width < 0.6 * pw) {
    b->type = MORVEK_PDFCONV_EQUATION;
    b->a.flag = false;
    // If the arena runs out, the original text is kept and the block is still an equation.
    if (char *latex = morvek_pdfconv_math_to_latex(b->text, b->arena)) b->text = latex;
    return 2;
  }
  b->type = MORVEK_PDFCONV_TEXT_INLINE_MATH;
  return 1;
}

// Gives the same codes for a single line without changing it, but with a narrower band: on a page
// 800 high, y must lie between 240 and 560. A line at y = 200 gets 1 here, where the block version
// could give 2.
int morvek_pdfconv_equation_kind(const morvek_pdfconv_line_t *l, double pw, double ph) {
  if (!l || !morvek_pdfconv_is_math(l->text)) return 0;
  const double centre = l->x + l->width / 2;
  if (l->y > 0.3 * ph && l->y < 0.7 * ph && std::fabs(centre - pw / 2) < 50 && l->width < 0.6 * pw) return 2;
  return 1;
}

int morvek_pdfconv_classify_doc(morvek_pdfconv_doc_t *doc, double pw, double ph) {
  if (!doc || !doc->root) return -22;
  // Page slots can be null, as after a vision conversion that skipped pages, and are passed over.
  // The left margin is taken as 50 on every page.
  for (size_t p = 0; p < doc->page_count; p++)
    for (size_t i = 0; doc->pages[p] && i < doc->pages[p]->children.count; i++)
      if (doc->pages[p]->children.items[i]->type == MORVEK_PDFCONV_TEXT)
        morvek_pdfconv_classify_block(doc->pages[p]->children.items[i], pw, ph, 50);
  return 0;
}

// Replaces each run of neighbouring list items with one group: text, item, item, text, item
// becomes text, group, text, group. Only direct children are looked at, so call it on the block
// that holds the items, such as a page. Existing groups are not items, so a second call leaves
// them as they are.
int morvek_pdfconv_group_lists(morvek_pdfconv_block_t *b, morvek_arena_t *arena) {
  if (!b || !arena) return -22;
  morvek_pdfconv_vec_t old = b->children;
  if (old.count == 0) return 0;
  // Each child adds at most one entry, so the old count is enough room.
  auto **items = static_cast<morvek_pdfconv_block_t **>(morvek_arena_alloc(arena, old.count * sizeof(void *)));
  if (!items) return -12;
  size_t n = 0;
  morvek_pdfconv_block_t *group = nullptr;
  for (size_t i = 0; i < old.count; i++) {
    morvek_pdfconv_block_t *c = old.items[i];
    if (c->type == MORVEK_PDFCONV_LIST_ITEM) {
      if (!group) {
        group = morvek_pdfconv_block_new(arena, MORVEK_PDFCONV_LIST_GROUP, c->page);
        if (!group) return -12;
        items[n++] = group;
      }
      morvek_pdfconv_vec_push(group, c, arena);
    } else {
      // Any other block ends the run, and the next item opens a new group.
      group = nullptr;
      items[n++] = c;
    }
  }
  // Stored only at the end, so a failed allocation leaves the block with its old child list.
  b->children.items = items;
  b->children.count = n;
  b->children.capacity = old.count;
  return 0;
}

namespace {

// Scans all cells and returns the first match. For two cells in one slot, the Markdown and HTML
// output thus shows the earlier one, while morvek_pdfconv_grid_to_table keeps the later.
const morvek_pdfconv_cell_t *cell_at(const morvek_pdfconv_grid_t *g, int32_t r, int32_t c) {
  for (size_t i = 0; i < g->count; i++)
    if (g->items[i]->row == r && g->items[i]->col == c) return g->items[i];
  return nullptr;
}

}  // namespace

int morvek_pdfconv_grid_to_markdown(const morvek_pdfconv_grid_t *g, morvek_arena_t *arena, char **text) {
  if (!g || !arena || !text) return -22;
  *text = nullptr;
  if (g->count == 0 || g->rows <= 0 || g->cols <= 0) return 0;
  std::vector<int> width(static_cast<size_t>(g->cols), 0);
  for (size_t i = 0; i < g->count; i++) {
    const morvek_pdfconv_cell_t *c = g->items[i];
    if (c->col >= 0 && c->col < g->cols && c->text)
      width[static_cast<size_t>(c->col)] = std::max<int>(width[static_cast<size_t>(c->col)], static_cast<int>(strlen(c->text)));
  }
  std::string out = "|";
  auto row_out = [&](int32_t r) {
    for (int32_t c = 0; c < g->cols; c++) {
      const morvek_pdfconv_cell_t *cell = cell_at(g, r, c);
      const char *t = cell && cell->text ? cell->text : "";
      int w = width[static_cast<size_t>(c)];
      out += ' ';
      out.append(t, std::min<size_t>(strlen(t), static_cast<size_t>(w)));
      out += " |";
    }
  };
  // A Markdown table needs a header line, so row 0 takes that place whatever has_header says.
  row_out(0);
  out += "\n|";
  for (int32_t c = 0; c < g->cols; c++) out += std::string(static_cast<size_t>(width[static_cast<size_t>(c)] + 1), '-') + "|";
  out += "\n";
  for (int32_t r = 1; r < g->rows; r++) {
    out += "|";
    row_out(r);
    out += "\n";
  }
  // The output is limited by the grid's size: 4 cells in 2 columns give a cap of 220, so at most
  // 219 bytes of text remain.
  size_t cap = g->count * 50 + static_cast<size_t>(g->cols) * 10;
  if (out.size() + 1 > cap) out.resize(cap ? cap - 1 : 0);
  *text = static_cast<char *>(morvek_arena_alloc(arena, out.size() + 1));
  if (!*text) return -12;
  memcpy(*text, out.c_str(), out.size() + 1);
  return 0;
}

int morvek_pdfconv_grid_to_html(const morvek_pdfconv_grid_t *g, morvek_arena_t *arena, char **text) {
  if (!g || !arena || !text) return -22;
  *text = nullptr;
  if (g->count == 0 || g->rows <= 0 || g->cols <= 0) return 0;
  std::string out = "<table>\n";
  for (int32_t r = 0; r < g->rows; r++) {
    out += "  <tr>";
    for (int32_t c = 0; c < g->cols; c++) {
      const char *tag = (r == 0 && g->has_header) ? "th" : "td";
      out += std::string("<") + tag + ">";
      // A slot without a cell still gets an empty tag pair, which keeps the number of cells equal
      // in all rows.
      const morvek_pdfconv_cell_t *cell = cell_at(g, r, c);
      for (const char *p = cell && cell->text ? cell->text : ""; *p; p++) {
        switch (*p) {
          case '"': out += "&quot;"; break;
          case '&': out += "&amp;"; break;
          case '<': out += "&lt;"; break;
          case '>': out += "&gt;"; break;
          default: out += *p;
        }
      }
      out += std::string("</") + tag + ">";
    }
    out += "</tr>\n";
  }
  out += "</table>\n";
  *text = static_cast<char *>(morvek_arena_alloc(arena, out.size() + 1));
  if (!*text) return -12;
  memcpy(*text, out.c_str(), out.size() + 1);
  return 0;
}

// Markdown renderer of a converted document.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "pdf_converter/pdf_converter.h"

namespace {

// Writes a converted document as Markdown into an arena buffer. The entry point starts block at
// the root; block picks the output by block type, hands lists and tables to their own functions,
// and reaches nested blocks through children, which calls block again. All of them share one md
// writer with the buffer, the options and the first error, and after an error nothing more is
// appended. The depth passed down sets how far list markers are indented.
struct md {
  morvek_pdfconv_buf_t buf;
  const morvek_pdfconv_md_options_t *o;
  int rc = 0;
  void puts(const char *s) {
    if (rc == 0) rc = morvek_pdfconv_buf_puts(&buf, s);
  }
  void put(const char *s, size_t n) {
    if (rc == 0) rc = morvek_pdfconv_buf_append(&buf, s, n);
  }
  void put(const std::string &s) { put(s.data(), s.size()); }
};

// Puts a backslash before characters that Markdown would read as markup, so a_b becomes a\_b.
// Dollar signs are escaped only on request, because they can open math. Null text writes nothing.
void escape(md &m, const char *t, bool dollars) {
  if (!t) return;
  std::string out;
  for (const char *p = t; *p; p++) {
    if (strchr("!#()*+-.[\\]_`", *p) && *p) out += '\\';
    else if (*p == '$' && dollars) out += '\\';
    out += *p;
  }
  m.put(out);
}

// The limits are exclusive: size 18 gives level 2 and size 14 gives level 3.
int heading_level(double size) { return size > 18 ? 1 : size > 14 ? 2 : 3; }

void block(md &m, const morvek_pdfconv_block_t *b, int depth);

void list(md &m, const morvek_pdfconv_block_t *g, int depth) {
  for (size_t i = 0; i < g->children.count; i++) {
    const morvek_pdfconv_block_t *c = g->children.items[i];
    // Children that are not list items, or have no text, are skipped together with whatever is
    // nested under them.
    if (c->type != MORVEK_PDFCONV_LIST_ITEM || !c->text) continue;
    m.put(std::string(2 * static_cast<size_t>(depth), ' '));
    // The classifier in structure.cpp leaves the marker character in a.c[4]; zero means none was
    // recorded, and a dash is used.
    char marker = c->a.c[4] ? c->a.c[4] : '-';
    m.put(std::string(1, marker) + " ");
    escape(m, c->text, m.o->escape_dollars);
    m.puts("\n");
    for (size_t k = 0; k < c->children.count; k++) {
      const morvek_pdfconv_block_t *n = c->children.items[k];
      if (n->type == MORVEK_PDFCONV_LIST_GROUP || n->type == MORVEK_PDFCONV_LIST_ITEM) list(m, n, depth + 1);
    }
  }
  m.puts("\n");
}

void table(md &m, const morvek_pdfconv_block_t *t) {
  const int32_t rows = t->a.i[0], cols = t->a.i[1];
  char **cells = reinterpret_cast<char **>(t->text);
  // This check must come before any cell is read, since text is treated as an array of rows * cols
  // pointers only when both counts are positive.
  if (!cells || rows <= 0 || cols <= 0) return;
  auto cell = [&](int32_t r, int32_t c) -> const char * {
    const char *s = cells[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)];
    return s ? s : "";
  };
  if (m.o->html_tables) {
    m.puts("<table>");
    for (int32_t r = 0; r < rows; r++) {
      m.puts("  <tr>");
      const char *tag = (r == 0 && t->has_header) ? "th" : "td";
      for (int32_t c = 0; c < cols; c++) {
        m.put(std::string("<") + tag + ">");
        escape(m, cell(r, c), false);
        m.put(std::string("</") + tag + ">");
      }
      m.puts("</tr>\n");
    }
    m.puts("</table>\n\n");
    return;
  }
  // Widths are byte counts over all rows, so the padding subtraction in row cannot go below zero.
  // In a column of width 3, the cell "a" gets two spaces of padding.
  std::vector<size_t> width(static_cast<size_t>(cols), 0);
  for (int32_t r = 0; r < rows; r++)
    for (int32_t c = 0; c < cols; c++) width[static_cast<size_t>(c)] = std::max(width[static_cast<size_t>(c)], strlen(cell(r, c)));
  auto row = [&](int32_t r) {
    m.puts("|");
    for (int32_t c = 0; c < cols; c++) {
      const char *s = cell(r, c);
      std::string cell_text = " ";
      cell_text.append(s);
      cell_text.append(width[static_cast<size_t>(c)] - strlen(s), ' ');
      cell_text.append(" |");
      m.put(cell_text);
    }
  };
  row(0);
  m.puts("\n|");
  // At least two dashes, even for a column whose cells are all empty; a column of width 3 gets
  // four.
  for (int32_t c = 0; c < cols; c++) m.put(std::string(std::max<size_t>(width[static_cast<size_t>(c)] + 1, 2), '-') + "|");
  m.puts("\n");
  for (int32_t r = t->has_header ? 1 : 0; r < rows; r++) {
    row(r);
    m.puts("\n");
  }
  m.puts("\n");
}

void children(md &m, const morvek_pdfconv_block_t *b, int depth) {
  for (size_t i = 0; i < b->children.count && m.rc == 0; i++) block(m, b->children.items[i], depth);
}

void block(md &m, const morvek_pdfconv_block_t *b, int depth) {
  if (!b || m.rc) return;
  // Blocks flagged as page header or footer lose their own text, but their children are still
  // drawn.
  if (b->is_header || b->is_footer) {
    children(m, b, depth);
    return;
  }
  const char *t = b->text;
  switch (b->type) {
    case MORVEK_PDFCONV_DOCUMENT: children(m, b, 0); break;
    case MORVEK_PDFCONV_PAGE:
      // Children of a page go one level deeper, so a list group directly on a page is drawn at
      // depth 1 and its markers start after two spaces.
      children(m, b, depth + 1);
      if (m.o->paginate) {
        // The page mark follows the content of its page: page 3 ends with {3} and the separator.
        m.put("\n\n{" + std::to_string(b->page) + "}" + (m.o->page_separator ? m.o->page_separator : "") + "\n\n");
      }
      break;
    case MORVEK_PDFCONV_TEXT:
    case MORVEK_PDFCONV_TEXT_INLINE_MATH:
      if (t) {
        escape(m, t, m.o->escape_dollars);
        m.puts("\n\n");
      }
      break;
    case MORVEK_PDFCONV_SECTION_HEADER:
      if (t) {
        m.put(std::string(static_cast<size_t>(heading_level(b->b.font_size)), '#') + " ");
        escape(m, t, m.o->escape_dollars);
        m.puts("\n\n");
      }
      break;
    case MORVEK_PDFCONV_BLOCKQUOTE: {
      if (!t) break;
      const char *p = t;
      // Each source line needs its own "> " prefix: "a\nb" gives "> a" and "> b". A final newline
      // adds no empty quoted line, because the loop ends at the terminator.
      while (*p) {
        const char *nl = strchr(p, '\n');
        size_t n = nl ? static_cast<size_t>(nl - p) : strlen(p);
        m.puts("> ");
        m.put(p, n);
        m.puts("\n");
        if (!nl) break;
        p = nl + 1;
      }
      m.puts("\n");
      break;
    }
    // List items are drawn only through their group. One outside a group reaches the default case,
    // which ignores its text, so morvek_pdfconv_group_lists has to run before rendering.
    case MORVEK_PDFCONV_LIST_GROUP: list(m, b, depth); break;
    case MORVEK_PDFCONV_TABLE: table(m, b); break;
    case MORVEK_PDFCONV_EQUATION:
      if (!t) break;
      // A false flag means display math, set apart by newlines. Inline math adds no newline, so
      // what follows continues on the same line. The text goes out unescaped, as backslashes and
      // underscores are part of LaTeX.
      if (!b->a.flag) {
        m.puts("\n");
        if (m.o->display_open) m.puts(m.o->display_open);
        m.puts(t);
        if (m.o->display_close) m.puts(m.o->display_close);
        m.puts("\n\n");
      } else {
        if (m.o->inline_open) m.puts(m.o->inline_open);
        m.puts(t);
        if (m.o->inline_close) m.puts(m.o->inline_close);
      }
      break;
    case MORVEK_PDFCONV_CODE:
      if (!t) break;
      m.puts("```");
      // The language goes straight after the fence, as in ```c; with none the fence stays bare.
      if (b->a.ptr) m.puts(static_cast<const char *>(b->a.ptr));
      m.puts("\n");
      m.puts(t);
      m.puts("\n```\n");
      break;
    case MORVEK_PDFCONV_CHEMICAL_BLOCK: {
      const char *body = t ? t : static_cast<const char *>(b->a.ptr);
      if (!body) break;
      m.puts("\n```chem\n");
      m.puts(body);
      m.puts("\n```\n\n");
      break;
    }
    case MORVEK_PDFCONV_FIGURE:
    case MORVEK_PDFCONV_PICTURE: {
      const char *alt = b->b.ptr ? static_cast<const char *>(b->b.ptr) : "Figure";
      if (t && morvek_pdfconv_local_source(t)) {
        m.puts("![");
        escape(m, alt, m.o->escape_dollars);
        m.puts("](");
        m.puts(t);
        m.puts(")\n\n");
      } else if (t) {
        // Not a local path (a model's description, a URL): shown as text.
        escape(m, t, m.o->escape_dollars);
        m.puts("\n\n");
      }
      if (b->a.ptr) {
        m.puts("*");
        escape(m, static_cast<const char *>(b->a.ptr), m.o->escape_dollars);
        m.puts("*\n\n");
      }
      break;
    }
    case MORVEK_PDFCONV_TABLE_OF_CONTENTS:
      if (!t) break;
      // With a.i[1] = 2 and a.i[0] = 7, "Intro" becomes "    - Intro (p. 7)". A negative level is
      // raised to 0, since the cast to size_t would otherwise ask for a huge string.
      m.put(std::string(2 * static_cast<size_t>(std::max(b->a.i[1], 0)), ' ') + "- " + t + " (p. " +
            std::to_string(b->a.i[0]) + ")\n");
      break;
    case MORVEK_PDFCONV_FORM:
      m.put(std::string("**Form Field**: `") + (t ? t : "unknown") + "`");
      if (b->a.ptr) m.put(std::string(" (") + static_cast<const char *>(b->a.ptr) + ")");
      if (b->b.ptr) m.put(std::string(" = `") + static_cast<const char *>(b->b.ptr) + "`");
      m.puts("\n\n");
      break;
    default: children(m, b, depth + 1); break;
  }
}

}  // namespace

morvek_pdfconv_md_options_t *morvek_pdfconv_md_options_init(morvek_pdfconv_md_options_t *o) {
  if (!o) return o;
  *o = morvek_pdfconv_md_options_t{};
  o->page_separator = "------------------------------------------------";
  o->inline_open = o->inline_close = "$";
  o->display_open = o->display_close = "$$";
  o->escape_dollars = true;
  return o;
}

int morvek_pdfconv_render_markdown(const morvek_pdfconv_doc_t *doc, morvek_arena_t *arena,
                                   const morvek_pdfconv_md_options_t *options, char **text) {
  if (!doc || !arena || !text) return -22;
  *text = nullptr;
  morvek_pdfconv_md_options_t defaults;
  // The writer keeps a pointer to the options, so defaults must live until rendering is over. A
  // document with a null root returns 0 with *text still null.
  md m{{nullptr, 0, 0, arena}, options ? options : morvek_pdfconv_md_options_init(&defaults)};
  block(m, doc->root, 0);
  if (m.rc) return m.rc;
  *text = m.buf.data;
  return 0;
}

// HTML renderer: one standalone page with its own style sheet. It loads no
// script: equations keep their "$" or "$$" delimiters and show as LaTeX.
#include <string.h>

#include <string>

#include "pdf_converter/pdf_converter.h"

namespace {

// Writes the block tree as HTML into a growing arena buffer. The entry point prints the head from
// the options and the document's title and author, then hands the root to block, which picks the
// markup by type and recurses through children. Output goes through the ht writer, which remembers
// the first error and ignores later writes, so the result is checked once at the end. Strings
// taken from the document pass through esc on the way, while fixed markup and these style rules
// are written as they stand.
const char *const s_style[] = {
    "body { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', Roboto, Oxygen, Ubuntu, sans-serif; "
    "line-height: 1.6; margin: 2rem; max-width: 900px; margin-left: auto; margin-right: auto; }",
    ".page { margin: 2rem 0; padding: 1rem; border: 1px solid #ddd; border-radius: 4px; }",
    ".block { margin: 0.5rem 0; }",
    "h1, h2, h3, h4, h5, h6 { margin: 1rem 0 0.5rem; }",
    "pre { background: #f5f5f5; padding: 1rem; border-radius: 4px; overflow-x: auto; }",
    "code { font-family: 'SFMono-Regular', Consolas, 'Liberation Mono', Menlo, monospace; }",
    "table { border-collapse: collapse; width: 100%; margin: 1rem 0; }",
    "th, td { border: 1px solid #ddd; padding: 0.5rem; text-align: left; }",
    "th { background: #f5f5f5; font-weight: bold; }",
    "blockquote { border-left: 4px solid #ddd; margin: 1rem 0; padding-left: 1rem; color: #666; }",
    ".equation { text-align: center; margin: 1rem 0; font-size: 1.2em; }",
    ".figure { text-align: center; margin: 1rem 0; }",
    ".figure img { max-width: 100%; height: auto; }",
    ".caption { font-size: 0.9em; color: #666; margin-top: 0.5rem; }",
    "@media (max-width: 600px) { body { margin: 1rem; } }",
};

// Writer with a sticky error: once rc is nonzero both methods do nothing, which lets callers chain
// writes without tests. buf must stay the first member, because the entry point initializes the
// struct by position.
struct ht {
  morvek_pdfconv_buf_t buf;
  int rc = 0;
  void puts(const char *s) {
    if (rc == 0) rc = morvek_pdfconv_buf_puts(&buf, s);
  }
  void put(const std::string &s) {
    if (rc == 0) rc = morvek_pdfconv_buf_append(&buf, s.data(), s.size());
  }
};

// Null text writes nothing, so callers can pass optional fields directly. The single quote is left
// alone, so an attribute filled from here has to be enclosed in double quotes.
void esc(ht &h, const char *t) {
  if (!t) return;
  std::string out;
  for (const char *p = t; *p; p++) {
    switch (*p) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += *p;
    }
  }
  h.put(out);
}

// Both limits are exclusive: size 18.5 gives level 1, 18 gives 2, and 14 gives 3.
int level(double size) { return size > 18 ? 1 : size > 14 ? 2 : 3; }

void block(ht &h, const morvek_pdfconv_block_t *b);

// The rc test only ends the walk early after a failure; block itself skips null children.
void children(ht &h, const morvek_pdfconv_block_t *b) {
  for (size_t i = 0; i < b->children.count && h.rc == 0; i++) block(h, b->children.items[i]);
}

// The marker byte of the node passed in sets the kind for its whole list: '1' or 'b' gives a
// numbered list, '-' or a zero byte a bulleted one. The byte lies behind the four bytes of a.i[0]
// in the same union, so indent and marker coexist. Child entries must not be null here, as their
// type is read at once.
void list(ht &h, const morvek_pdfconv_block_t *g) {
  const char m = g->a.c[4];
  const bool ordered = (m >= '0' && m <= '9') || (m >= 'a' && m <= 'z') || (m >= 'A' && m <= 'Z');
  h.puts(ordered ? "<ol>\n" : "<ul>\n");
  for (size_t i = 0; i < g->children.count; i++) {
    const morvek_pdfconv_block_t *c = g->children.items[i];
    if (c->type != MORVEK_PDFCONV_LIST_ITEM) continue;
    h.puts("<li>");
    esc(h, c->text);
    for (size_t k = 0; k < c->children.count; k++)
      if (c->children.items[k]->type == MORVEK_PDFCONV_LIST_ITEM) list(h, c->children.items[k]);
    h.puts("</li>\n");
  }
  h.puts(ordered ? "</ol>\n" : "</ul>\n");
}

void block(ht &h, const morvek_pdfconv_block_t *b) {
  if (!b || h.rc) return;
  // A running header or footer loses its own markup and text, but its children are still visited
  // and judged by their own flags.
  if (b->is_header || b->is_footer) {
    children(h, b);
    return;
  }
  const char *t = b->text;
  switch (b->type) {
    case MORVEK_PDFCONV_DOCUMENT: children(h, b); break;
    case MORVEK_PDFCONV_PAGE:
      h.put("<div class=\"page\" id=\"page-" + std::to_string(b->page) + "\">\n");
      children(h, b);
      h.puts("</div>\n");
      break;
    case MORVEK_PDFCONV_TEXT:
      h.puts("<p class=\"block\">");
      esc(h, t);
      h.puts("</p>\n");
      break;
    case MORVEK_PDFCONV_SECTION_HEADER: {
      // b is a union, and its font_size is meaningful for text-like blocks such as this one; a
      // Figure stores a pointer in the same bytes.
      std::string n = std::to_string(level(b->b.font_size));
      h.put("<h" + n + ">");
      esc(h, t);
      h.put("</h" + n + ">\n");
      break;
    }
    case MORVEK_PDFCONV_BLOCKQUOTE:
      h.puts("<blockquote class=\"block\">\n");
      esc(h, t);
      h.puts("\n</blockquote>\n");
      break;
    case MORVEK_PDFCONV_LIST_GROUP: list(h, b); break;
    case MORVEK_PDFCONV_TABLE: {
      h.puts("<table>\n");
      // For a Table, text is really an array of rows * cols string pointers in row order: with 3
      // columns, row 1 column 2 is entry 1 * 3 + 2 = 5. A null array gives a table without rows,
      // and a null entry an empty cell. The index is computed in size_t so that large tables do
      // not overflow int32_t.
      char **cells = reinterpret_cast<char **>(b->text);
      const int32_t rows = b->a.i[0], cols = b->a.i[1];
      for (int32_t r = 0; cells && r < rows; r++) {
        h.puts("  <tr>");
        const char *tag = (r == 0 && b->has_header) ? "th" : "td";
        for (int32_t c = 0; c < cols; c++) {
          h.put(std::string("<") + tag + ">");
          esc(h, cells[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)]);
          h.put(std::string("</") + tag + ">");
        }
        h.puts("</tr>\n");
      }
      h.puts("</table>\n");
      break;
    }
    case MORVEK_PDFCONV_EQUATION: {
      // The flag changes only the delimiters; inline equations get the same div as display ones.
      // Escaping the LaTeX is harmless to the reader, since the browser decodes the entities
      // before showing it.
      const char *d = b->a.flag ? "$" : "$$";
      h.puts("<div class=\"equation\">");
      h.puts(d);
      esc(h, t);
      h.puts(d);
      h.puts("</div>\n");
      break;
    }
    case MORVEK_PDFCONV_CODE:
      // The tag stays open until the optional language class is added. No line break is written
      // between the tags and the text, because white space inside pre is displayed.
      h.puts("<pre><code");
      if (b->a.ptr) {
        h.puts(" class=\"language-");
        esc(h, static_cast<const char *>(b->a.ptr));
        h.puts("\"");
      }
      h.puts(">");
      esc(h, t);
      h.puts("</code></pre>\n");
      break;
    case MORVEK_PDFCONV_FIGURE:
    case MORVEK_PDFCONV_PICTURE:
      h.puts("<div class=\"figure\">\n");
      if (t && morvek_pdfconv_local_source(t)) {
        h.puts("  <img src=\"");
        esc(h, t);
        h.puts("\" alt=\"");
        esc(h, b->b.ptr ? static_cast<const char *>(b->b.ptr) : "Figure");
        h.puts("\">\n");
      } else if (t) {
        // Not a local path (a model's description, a URL): shown as text.
        h.puts("  <p class=\"caption\">");
        esc(h, t);
        h.puts("</p>\n");
      }
      // The caption is independent of the text above, so a figure whose text is not a local path
      // can show two caption paragraphs.
      if (b->a.ptr) {
        h.puts("  <p class=\"caption\">");
        esc(h, static_cast<const char *>(b->a.ptr));
        h.puts("</p>\n");
      }
      h.puts("</div>\n");
      break;
    // Other types add no markup and no text of their own; they only pass the walk on to their
    // children.
    default: children(h, b); break;
  }
}

}  // namespace

morvek_pdfconv_html_options_t *morvek_pdfconv_html_options_init(morvek_pdfconv_html_options_t *o) {
  if (!o) return o;
  *o = morvek_pdfconv_html_options_t{};
  o->include_meta = true;
  o->viewport = true;
  return o;
}

// Returns 0, -22 for a missing argument, or the first buffer error. *text is cleared before any
// work and set only on success, so a failed render leaves it null.
int morvek_pdfconv_render_html(const morvek_pdfconv_doc_t *doc, morvek_arena_t *arena,
                               const morvek_pdfconv_html_options_t *options, char **text) {
  if (!doc || !arena || !text) return -22;
  *text = nullptr;
  morvek_pdfconv_html_options_t defaults;
  const morvek_pdfconv_html_options_t &o = options ? *options : *morvek_pdfconv_html_options_init(&defaults);
  ht h{{nullptr, 0, 0, arena}};
  h.puts("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n");
  if (o.viewport) h.puts("  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n");
  if (o.include_meta) {
    if (doc->title) {
      h.puts("  <title>");
      esc(h, doc->title);
      h.puts("</title>\n  <meta name=\"title\" content=\"");
      esc(h, doc->title);
      h.puts("\">\n");
    }
    if (doc->author) {
      h.puts("  <meta name=\"author\" content=\"");
      esc(h, doc->author);
      h.puts("\">\n");
    }
  }
  // The link comes before the built-in style element, so at equal specificity the built-in rules
  // override the linked sheet. Swapping the two would reverse that.
  if (o.stylesheet) {
    h.puts("  <link rel=\"stylesheet\" href=\"");
    esc(h, o.stylesheet);
    h.puts("\">\n");
  }
  h.puts("  <style>\n");
  // The rules are not escaped, because a browser does not decode entities inside a style element.
  for (const char *rule : s_style) {
    h.puts("    ");
    h.puts(rule);
    h.puts("\n");
  }
  h.puts("  </style>\n</head>\n<body>\n");
  // A null root is accepted and leaves the body empty.
  block(h, doc->root);
  h.puts("</body>\n</html>\n");
  if (h.rc) return h.rc;
  *text = h.buf.data;
  return 0;
}

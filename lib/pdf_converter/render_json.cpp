// JSON renderer of a converted document.
#include <string.h>

#include <string>

#include "pdf_converter/pdf_converter.h"

namespace {

// Writes a converted document as JSON text into an arena buffer. The entry point writes the outer
// object, block walks the tree from the root and calls itself for children, and str quotes the
// strings taken from the document. They share one js writer, which holds the buffer, the nesting
// depth and the first error. Code that raises depth lowers it again before it writes the closing
// bracket, so brackets line up with the line that opened them.
struct js {
  morvek_pdfconv_buf_t buf;
  int depth = 0;
  bool pretty = true;
  // Keeps the first append error. Once it is set, puts and put do nothing, so callers can go on
  // writing without checks and the entry point tests it once at the end.
  int rc = 0;
  void puts(const char *s) {
    if (rc == 0) rc = morvek_pdfconv_buf_puts(&buf, s);
  }
  void put(const std::string &s) {
    if (rc == 0) rc = morvek_pdfconv_buf_append(&buf, s.data(), s.size());
  }
  void nl() {
    if (pretty) puts("\n");
  }
  void indent() {
    // Two spaces per level, so depth 3 gives six spaces. With pretty off, this and nl write
    // nothing.
    if (pretty) put(std::string(2 * static_cast<size_t>(depth), ' '));
  }
};

void str(js &j, const char *t) {
  if (!t) {
    j.puts("null");
    return;
  }
  std::string out = "\"";
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(t); *p; p++) {
    if (*p < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", *p);
      out += esc;
    } else if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else {
      out += static_cast<char>(*p);
    }
  }
  out += "\"";
  j.put(out);
}

void block(js &j, const morvek_pdfconv_block_t *b, const morvek_pdfconv_json_options_t &o) {
  char line[256];
  j.puts("{");
  j.depth++;
  j.nl();
  j.indent();
  j.put(std::string("\"type\": \"") + morvek_pdfconv_block_type_name(b->type) + "\",");
  j.nl();
  j.indent();
  snprintf(line, sizeof line, "\"page_id\": %d,", b->page);
  j.puts(line);
  if (o.include_bbox) {
    j.nl();
    j.indent();
    snprintf(line, sizeof line, "\"bbox\": {\"x\": %.2f, \"y\": %.2f, \"width\": %.2f, \"height\": %.2f},", b->x, b->y,
             b->width, b->height);
    j.puts(line);
  }
  j.nl();
  j.indent();
  j.puts("\"content\": {");
  j.depth++;
  // Marks where the fields begin, so the comma trim after the switch can only remove a comma
  // written inside this object.
  const size_t content_start = j.buf.length;
  const char *t = b->text;
  switch (b->type) {
    case MORVEK_PDFCONV_TEXT:
    case MORVEK_PDFCONV_SECTION_HEADER:
    case MORVEK_PDFCONV_BLOCKQUOTE:
      if (t) {
        j.indent();
        j.puts("\"text\": ");
        str(j, t);
      }
      break;
    case MORVEK_PDFCONV_TABLE: {
      // For a table, text is not a string but an array of rows * cols string pointers, row by row:
      // with 3 columns, row 1, column 2 is entry 5. A null entry is written as null.
      char **cells = reinterpret_cast<char **>(b->text);
      const int32_t rows = b->a.i[0], cols = b->a.i[1];
      if (!cells || rows < 1) break;
      j.indent();
      snprintf(line, sizeof line, "\"nrows\": %d, \"ncols\": %d, \"has_header\": %s,", rows, cols,
               b->has_header ? "true" : "false");
      j.puts(line);
      j.nl();
      j.indent();
      j.puts("\"cells\": [");
      j.depth++;
      for (int32_t r = 0; r < rows; r++) {
        if (r) j.puts(",");
        j.nl();
        j.indent();
        j.puts("[");
        for (int32_t c = 0; c < cols; c++) {
          if (c) j.puts(", ");
          str(j, cells[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)]);
        }
        j.puts("]");
      }
      j.depth--;
      j.nl();
      j.indent();
      j.puts("],");
      break;
    }
    case MORVEK_PDFCONV_EQUATION:
      if (t) {
        j.indent();
        j.puts("\"latex\": ");
        str(j, t);
        j.put(std::string(", \"is_inline\": ") + (b->a.flag ? "true" : "false") + ",");
      }
      break;
    case MORVEK_PDFCONV_CODE:
      if (t) {
        j.indent();
        j.puts("\"code\": ");
        str(j, t);
        if (b->a.ptr) {
          j.puts(", \"lang\": ");
          str(j, static_cast<const char *>(b->a.ptr));
        }
      }
      break;
    default: break;
  }
  // Table and equation fields end in a comma that must go before the closing brace. An empty
  // object has added nothing since content_start and is left alone.
  if (j.rc == 0 && j.buf.length > content_start && j.buf.data[j.buf.length - 1] == ',') {
    j.buf.length--;
    j.buf.data[j.buf.length] = '\0';
  }
  j.depth--;
  j.nl();
  j.indent();
  j.puts("}");
  if (b->children.count) {
    j.puts(",");
    j.nl();
    j.indent();
    j.puts("\"children\": [");
    j.depth++;
    for (size_t i = 0; i < b->children.count && j.rc == 0; i++) {
      if (i) j.puts(",");
      j.nl();
      j.indent();
      block(j, b->children.items[i], o);
    }
    j.depth--;
    j.nl();
    j.indent();
    j.puts("]");
  }
  j.depth--;
  j.nl();
  j.indent();
  j.puts("}");
}

}  // namespace

morvek_pdfconv_json_options_t morvek_pdfconv_json_options_default(void) {
  // Zeroing leaves omit_metadata off, so the metadata object is written by default.
  morvek_pdfconv_json_options_t o{};
  o.pretty = true;
  o.include_bbox = true;
  return o;
}

int morvek_pdfconv_render_json(const morvek_pdfconv_doc_t *doc, morvek_arena_t *arena,
                               const morvek_pdfconv_json_options_t *options, char **text) {
  if (!doc || !arena || !text) return -22;
  *text = nullptr;
  const morvek_pdfconv_json_options_t o = options ? *options : morvek_pdfconv_json_options_default();
  js j{{nullptr, 0, 0, arena}};
  j.pretty = o.pretty;
  j.puts("{");
  j.depth = 1;
  j.nl();
  j.indent();
  j.puts("\"document\": ");
  if (doc->root) block(j, doc->root, o);
  if (!o.omit_metadata) {
    j.puts(",");
    j.nl();
    j.indent();
    j.puts("\"metadata\": {");
    j.depth++;
    if (doc->title) {
      j.indent();
      j.puts("\"title\": ");
      str(j, doc->title);
    }
    if (doc->author) {
      // The comma belongs between the two fields, so it is needed only if a title was written.
      if (doc->title) {
        j.puts(",");
        j.nl();
      }
      j.indent();
      j.puts("\"author\": ");
      str(j, doc->author);
    }
    j.depth--;
    j.nl();
    j.indent();
    j.puts("}");
  }
  j.depth = 0;
  j.nl();
  j.puts("}");
  // After an error *text stays null, and the partly filled buffer is not handed out.
  if (j.rc) return j.rc;
  *text = j.buf.data;
  return 0;
}

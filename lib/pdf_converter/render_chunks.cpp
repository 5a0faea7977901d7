// Chunk renderer: a JSON array of retrieval chunks, one per long enough
// text-bearing block.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "pdf_converter/pdf_converter.h"

namespace {

// Turns a block tree into a JSON array. collect walks the tree depth first and builds one complete
// JSON object per accepted block, a parent before its children; the entry point then joins those
// strings with commas in an arena buffer. A type refused here yields no chunk of its own, yet its
// children are still visited.
bool eligible(int32_t type) {
  return type == MORVEK_PDFCONV_TEXT || type == MORVEK_PDFCONV_SECTION_HEADER || type == MORVEK_PDFCONV_BLOCKQUOTE ||
         type == MORVEK_PDFCONV_EQUATION || type == MORVEK_PDFCONV_CODE;
}

void collect(std::vector<std::string> &out, const morvek_pdfconv_block_t *b, const morvek_pdfconv_chunk_options_t &o) {
  if (!b) return;
  const char *name = morvek_pdfconv_block_type_name(b->type);
  // The type test must come first: a Table keeps a char ** in text, which strlen would misread.
  // The length is in bytes, and a negative minimum counts as 0, since its cast to size_t would be
  // huge and reject every block.
  if (eligible(b->type) && b->text && strlen(b->text) >= static_cast<size_t>(o.min_chars > 0 ? o.min_chars : 0)) {
    char line[512];
    std::string s = "{\n";
    if (o.id_prefix)
      snprintf(line, sizeof line, "  \"chunk_id\": \"%s-p%d-%s\",\n", o.id_prefix, b->page, name);
    else
      snprintf(line, sizeof line, "  \"chunk_id\": \"chunk-p%d-%s\",\n", b->page, name);
    s += line;
    s += "  \"content\": \"";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(b->text); *p; p++) {
      switch (*p) {
        case '\t': s += "\\t"; break;
        case '\n': s += "\\n"; break;
        case '\r': s += "\\r"; break;
        case '"': s += "\\\""; break;
        case '\\': s += "\\\\"; break;
        default:
          if (*p < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", *p);
            s += esc;
          } else {
            s += static_cast<char>(*p);
          }
      }
    }
    s += "\",\n";
    snprintf(line, sizeof line, "  \"block_type\": \"%s\",\n  \"page_id\": %d,\n", name, b->page);
    s += line;
    if (o.include_bbox) {
      snprintf(line, sizeof line, "  \"bbox\": {\"x\": %.2f, \"y\": %.2f, \"width\": %.2f, \"height\": %.2f},\n", b->x,
               b->y, b->width, b->height);
      s += line;
    }
    // Written whatever the options are, and it ends in ",\n" just as the metadata text does, so
    // the second last byte is a comma in either case.
    snprintf(line, sizeof line, "  \"confidence\": %.3f,\n", b->confidence);
    s += line;
    if (o.include_metadata)
      s += "  \"metadata\": {\n    \"source_type\": \"pdf\",\n    \"extracted_at\": \"auto\"\n  },\n";
    // The comma after the last member goes.
    s[s.size() - 2] = ' ';
    s += "}\n";
    out.push_back(std::move(s));
  }
  for (size_t i = 0; i < b->children.count; i++) collect(out, b->children.items[i], o);
}

}  // namespace

morvek_pdfconv_chunk_options_t *morvek_pdfconv_chunk_options_init(morvek_pdfconv_chunk_options_t *o) {
  if (!o) return o;
  *o = morvek_pdfconv_chunk_options_t{};
  o->min_chars = 100;
  o->reserved_max = 2000;
  o->reserved_flag = true;
  o->include_metadata = true;
  o->include_bbox = true;
  return o;
}

int morvek_pdfconv_render_chunks(const morvek_pdfconv_doc_t *doc, morvek_arena_t *arena,
                                 const morvek_pdfconv_chunk_options_t *options, char **text) {
  if (!doc || !arena || !text) return -22;
  *text = nullptr;
  morvek_pdfconv_chunk_options_t defaults;
  const morvek_pdfconv_chunk_options_t &o = options ? *options : *morvek_pdfconv_chunk_options_init(&defaults);
  std::vector<std::string> chunks;
  collect(chunks, doc->root, o);
  morvek_pdfconv_buf_t buf{nullptr, 0, 0, arena};
  // The first failing write stops the rest through rc. A null root or no accepted block still
  // gives a valid empty array.
  int rc = morvek_pdfconv_buf_puts(&buf, "[\n");
  for (size_t i = 0; rc == 0 && i < chunks.size(); i++) {
    if (i) rc = morvek_pdfconv_buf_puts(&buf, ",\n");
    if (rc == 0) rc = morvek_pdfconv_buf_append(&buf, chunks[i].data(), chunks[i].size());
  }
  if (rc == 0) rc = morvek_pdfconv_buf_puts(&buf, "\n]\n");
  if (rc) return rc;
  *text = buf.data;
  return 0;
}

// Fuzz target: the markdown table renderer at a width the input picks, with a
// plain writer, with a span writer, and counting only. Whatever the text,
// it renders without reading past its cells, and the counted rows agree
// with what is written.
#include <string>

#include "ui/markdown.h"

namespace {

struct sink {
  std::string text;
};

void plain(void *ud, const char *b, size_t n, FILE *) { static_cast<sink *>(ud)->text.append(b, n); }
void span(void *ud, const char *b, size_t n, FILE *, int) { static_cast<sink *>(ud)->text.append(b, n); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int width = data[0] % 160;
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t len = size - 1;
  sink a, b;
  int rows_a = 0, col_a = 0, rows_b = 0, col_b = 0, rows_c = 0, col_c = 0;
  morvek_markdown_render(text, len, width, nullptr, 0, plain, nullptr, &a, &rows_a, &col_a);
  morvek_markdown_render(text, len, width, nullptr, 0, plain, span, &b, &rows_b, &col_b);
  morvek_markdown_render_plain(text, len, width, nullptr, 0, nullptr, nullptr, &rows_c, &col_c);
  if (a.text != b.text || rows_a != rows_c || col_a != col_c) __builtin_trap();
  morvek_markdown_has_table(text, len);
  return 0;
}

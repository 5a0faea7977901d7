// The converter's block model, the conversion entry point and the text
// layer: one page's positioned runs banded into Text blocks, then classified.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pdf_converter/pdf_converter.h"
#include "runtime/platform/sys.h"

namespace {

// The position in this table is the block type's number, so the order has to follow the type
// constants. A new type needs its name here and a larger 36, both in the array and in the range
// check of the lookup.
const char *const s_type_names[36] = {
    "Unknown",     "Document",      "Page",       "Text",         "TextInlineMath",  "SectionHeader",
    "Blockquote",  "ListGroup",     "ListItem",   "Table",        "TableGroup",      "TableCell",
    "Equation",    "Code",          "ChemicalBlock", "Figure",    "FigureGroup",     "Picture",
    "PictureGroup", "Diagram",      "Caption",    "Footnote",     "Reference",       "Bibliography",
    "TableOfContents", "Form",      "PageHeader", "PageFooter",   "Marginalia",      "LineNumber",
    "BlankPage",   "Line",          "Span",       "Char",         "ComplexRegion",   "Handwriting",
};

}  // namespace

// The converter's state across calls. The counters add up over all conversions made with it and
// are not reset in between. options.temp_dir may point at the temp_dir array in the same struct,
// so a plain copy of the struct would still refer to the old one.
struct morvek_pdfconv_t {
  morvek_pdfconv_options_t options;
  morvek_arena_t *arena;
  char temp_dir[4096];
  int32_t pages_with_text;
  int32_t blocks;
  int32_t vision;
  int32_t replies;
};

const char *morvek_pdfconv_block_type_name(int32_t id) {
  return (id >= 0 && id < 36) ? s_type_names[id] : "Unknown";
}

void morvek_pdfconv_options_init(morvek_pdfconv_options_t *o) {
  if (!o) return;
  *o = morvek_pdfconv_options_t{};
  // Fields not set here are zero. For last_page that means "up to the last page", because
  // morvek_pdfconv_build_pages accepts only values from 1.
  o->reserved2 = true;
  o->first_page = 1;
}

// The options are copied as a struct, but their strings only as pointers. Password, model, API
// settings and a given temp_dir therefore have to stay valid as long as the converter is used.
// NULL options select the defaults.
int morvek_pdfconv_create(morvek_pdfconv_t **out, const morvek_pdfconv_options_t *options) {
  if (!out) return -22;
  *out = nullptr;
  auto *c = static_cast<morvek_pdfconv_t *>(calloc(1, sizeof(morvek_pdfconv_t)));
  if (!c) return -12;
  if (options)
    c->options = *options;
  else
    morvek_pdfconv_options_init(&c->options);
  c->arena = morvek_arena_new(0);
  if (!c->arena) {
    free(c);
    return -12;
  }
  // The system's directory is looked up only when the options name none; if that fails, temp_dir
  // stays NULL and creation still succeeds.
  if (!c->options.temp_dir && morvek_sys_tmpdir(c->temp_dir, sizeof c->temp_dir) == 0)
    c->options.temp_dir = c->temp_dir;
  *out = c;
  return 0;
}

void morvek_pdfconv_destroy(morvek_pdfconv_t *c) {
  if (!c) return;
  morvek_arena_free(c->arena);
  free(c);
}

// Counts page blocks with text, the Text blocks made from them and the tables added by the
// structure pass. A page without text adds nothing.
int32_t morvek_pdfconv_block_counter(const morvek_pdfconv_t *c) { return c ? c->blocks : 0; }
int32_t morvek_pdfconv_reply_count(const morvek_pdfconv_t *c) { return c ? c->replies : 0; }

// The block remembers its arena, so that morvek_pdfconv_block_add_child can enlarge the child list
// without being given one. Fields not set here start at zero.
morvek_pdfconv_block_t *morvek_pdfconv_block_new(morvek_arena_t *arena, int32_t type, int32_t page) {
  auto *b = static_cast<morvek_pdfconv_block_t *>(morvek_arena_calloc(arena, sizeof(morvek_pdfconv_block_t)));
  if (!b) return nullptr;
  b->type = type;
  b->page = page;
  b->arena = arena;
  b->confidence = 1.0;
  return b;
}

// Appends to the parent's child list and reports no status: with a NULL argument, or when the
// arena has no memory for a larger list, the parent stays as it was.
void morvek_pdfconv_vec_push(morvek_pdfconv_block_t *parent, morvek_pdfconv_block_t *child, morvek_arena_t *arena) {
  if (!parent || !child || !arena) return;
  morvek_pdfconv_vec_t &v = parent->children;
  if (v.count == v.capacity) {
    // Capacity goes 16, 32, 64 and so on, so 40 children take three arrays. An arena block is not
    // resized; the pointers are copied to a new array, and an items pointer saved before a push
    // may therefore be out of date afterwards.
    size_t cap = v.capacity ? v.capacity * 2 : 16;
    auto **items = static_cast<morvek_pdfconv_block_t **>(morvek_arena_alloc(arena, cap * sizeof(void *)));
    if (!items) return;
    if (v.count) memcpy(items, v.items, v.count * sizeof(void *));
    v.items = items;
    v.capacity = cap;
  }
  v.items[v.count++] = child;
}

void morvek_pdfconv_block_add_child(morvek_pdfconv_block_t *parent, morvek_pdfconv_block_t *child) {
  if (parent) morvek_pdfconv_vec_push(parent, child, parent->arena);
}

// Turns each positioned run of a page into one line, without joining runs. The page argument
// counts from 0, whereas the page stored in a line counts from 1. A page without runs returns 0
// with *lines NULL.
int morvek_pdfconv_page_lines(morvek_pdf_doc_t *pdf, size_t page, morvek_arena_t *arena,
                              morvek_pdfconv_line_t **lines, size_t *count) {
  if (!pdf || !arena || !lines || !count) return -22;
  *lines = nullptr;
  *count = 0;
  morvek_pdf_run_t *runs = nullptr;
  size_t n = 0;
  int rc = morvek_pdf_page_runs(pdf, page, arena, &runs, &n);
  if (rc) return rc;
  if (n == 0) {
    free(runs);
    return 0;
  }
  auto *out = static_cast<morvek_pdfconv_line_t *>(morvek_arena_calloc(arena, n * sizeof(morvek_pdfconv_line_t)));
  if (!out) {
    free(runs);
    return -12;
  }
  for (size_t i = 0; i < n; i++) {
    out[i].text = runs[i].text;
    out[i].x = runs[i].x;
    out[i].y = runs[i].y;
    // The line height is estimated from the font size: 10 gives 12.
    out[i].height = runs[i].font_size * 1.2;
    out[i].page = static_cast<int32_t>(page + 1);
    out[i].font_size = runs[i].font_size;
  }
  // The array of runs is malloc'ed and freed here; the lines keep using the text pointers taken
  // from it.
  free(runs);
  *lines = out;
  *count = n;
  return 0;
}

// The first page's size, 612 x 792 when the document gives none.
static void page_size_of(morvek_pdf_doc_t *pdf, morvek_arena_t *arena, double *w, double *h) {
  double width = 0, height = 0;
  char *version = nullptr, *created = nullptr, *modified = nullptr;
  uint8_t enc = 0;
  int64_t size = 0;
  // Width and height are used only as a pair: if one of them is not positive, both fall back.
  if (morvek_pdf_doc_info(pdf, arena, &version, &enc, &width, &height, &size, &created, &modified) != 0)
    width = height = 0;
  *w = width > 0 && height > 0 ? width : 612;
  *h = width > 0 && height > 0 ? height : 792;
}

// Builds the text layer for the chosen pages: each page's lines are sorted, gathered into bands
// and stored as Text blocks under a Page block. Everything is allocated from the given arena, and
// doc->pages[i] is page first + i.
int morvek_pdfconv_build_pages(morvek_pdfconv_t *c, morvek_pdf_doc_t *pdf, morvek_arena_t *arena,
                               morvek_pdfconv_doc_t **out) {
  if (!c || !pdf || !arena || !out) return -22;
  auto *doc = static_cast<morvek_pdfconv_doc_t *>(morvek_arena_calloc(arena, sizeof(morvek_pdfconv_doc_t)));
  if (!doc) return -12;
  doc->root = morvek_pdfconv_block_new(arena, MORVEK_PDFCONV_DOCUMENT, 0);
  if (!doc->root) return -12;
  doc->arena = arena;
  doc->pdf = pdf;
  const size_t total = morvek_pdf_page_count(pdf);
  const long first = std::max<long>(c->options.first_page, 1);
  // A last page of 0, or one beyond the document, means the final page. For 10 pages, first 3 with
  // last 0 gives pages 3 to 10, which are 8 slots; first 12 gives a document without pages and
  // still returns 0.
  const long last = (c->options.last_page >= 1 && static_cast<size_t>(c->options.last_page) <= total)
                        ? c->options.last_page
                        : static_cast<long>(total);
  if (last < first) {
    *out = doc;
    return 0;
  }
  double pw = 612, ph = 792;
  page_size_of(pdf, arena, &pw, &ph);
  const size_t slots = static_cast<size_t>(last - first + 1);
  doc->pages = static_cast<morvek_pdfconv_block_t **>(morvek_arena_calloc(arena, slots * sizeof(void *)));
  if (!doc->pages) return -12;
  doc->page_count = slots;
  for (long p = first; p <= last; p++) {
    morvek_pdfconv_block_t *page = morvek_pdfconv_block_new(arena, MORVEK_PDFCONV_PAGE, static_cast<int32_t>(p));
    if (!page) return -12;
    // The page is entered before its text is read, so a page without text, or whose text cannot be
    // read, remains as an empty page and does not end the conversion.
    doc->pages[p - first] = page;
    morvek_pdfconv_block_add_child(doc->root, page);
    morvek_pdfconv_line_t *lines = nullptr;
    size_t n = 0;
    if (morvek_pdfconv_page_lines(pdf, static_cast<size_t>(p - 1), arena, &lines, &n) != 0 || n == 0) continue;
    std::sort(lines, lines + n, [](const morvek_pdfconv_line_t &a, const morvek_pdfconv_line_t &b) {
      // PDF's y axis points up, so a descending y is reading order from the top; runs at the same
      // y go from left to right. The banding below relies on this order.
      return a.y != b.y ? a.y > b.y : a.x < b.x;
    });
    int32_t made = 0;
    for (size_t i = 0; i < n;) {
      const double anchor = lines[i].y;
      double height = lines[i].height;
      size_t j = i + 1;
      // The distance is measured from the band's first line, not from the previous one, so a band
      // cannot creep down the page. With lines at 700, 690, 683 and 680, the first three lie
      // within 18 of 700 and the fourth starts a new band.
      while (j < n && lines[j].y >= anchor - 18 && lines[j].y <= anchor + 18) {
        // The height reaches from the anchor to the foot of the last line: 700 to 683 with a line
        // height of 12 gives 17 + 12 = 29.
        height = (anchor - lines[j].y) + lines[j].height;
        j++;
      }
      std::string text;
      for (size_t k = i; k < j; k++) {
        text += lines[k].text ? lines[k].text : "";
        text += '\n';
      }
      morvek_pdfconv_block_t *b = morvek_pdfconv_block_new(arena, MORVEK_PDFCONV_TEXT, lines[i].page);
      if (!b) return -12;
      b->text = static_cast<char *>(morvek_arena_alloc(arena, text.size() + 1));
      if (!b->text) return -12;
      memcpy(b->text, text.c_str(), text.size() + 1);
      b->x = lines[i].x;
      b->y = anchor;
      b->height = height;
      // The size passed here is the one found for the first page, used for all pages.
      morvek_pdfconv_classify_block(b, pw, ph, 50);
      morvek_pdfconv_block_add_child(page, b);
      made++;
      i = j;
    }
    c->pages_with_text++;
    // The 1 stands for the page block itself.
    c->blocks += 1 + made;
  }
  *out = doc;
  return 0;
}

namespace {

// The structure pass over every page slot: a grid of the page's lines as a
// Table, then equations among the remaining Text blocks.
int structure_pass(morvek_pdfconv_t *c, morvek_pdfconv_doc_t *doc, morvek_arena_t *arena) {
  double pw = 612, ph = 792;
  page_size_of(doc->pdf, arena, &pw, &ph);
  // This has to be the same first page as in morvek_pdfconv_build_pages, otherwise the slots would
  // be paired with the lines of other pages.
  const long first = std::max<long>(c->options.first_page, 1);
  for (size_t slot = 0; slot < doc->page_count; slot++) {
    morvek_pdfconv_block_t *page = doc->pages[slot];
    const long number = first + static_cast<long>(slot);
    morvek_pdfconv_line_t *lines = nullptr;
    size_t n = 0;
    // The lines are read again because the built document keeps only the banded text. A single
    // line cannot form a grid, and a page whose lines cannot be read simply gets no table.
    if (morvek_pdfconv_page_lines(doc->pdf, static_cast<size_t>(number - 1), arena, &lines, &n) == 0 && n > 1) {
      morvek_pdfconv_grid_t *grid = nullptr;
      if (morvek_pdfconv_detect_grid(lines, n, arena, &grid) == 1 && grid) {
        morvek_pdfconv_block_t *table = nullptr;
        if (morvek_pdfconv_grid_to_table(grid, arena, &table) == 0 && table) {
          table->page = static_cast<int32_t>(number);
          morvek_pdfconv_block_add_child(page, table);
          c->blocks++;
        }
      }
    }
    // Only direct children are visited. A table appended just above is among them, but its type
    // excludes it.
    for (size_t k = 0; k < page->children.count; k++) {
      morvek_pdfconv_block_t *b = page->children.items[k];
      if (b->type == MORVEK_PDFCONV_TEXT) morvek_pdfconv_detect_equation(b, pw, ph);
    }
  }
  return 0;
}

}  // namespace

int morvek_pdfconv_convert(morvek_pdfconv_t *c, const char *path, morvek_arena_t *arena, morvek_pdfconv_doc_t **out) {
  if (!c || !path || !arena || !out) return -22;
  *out = nullptr;
  clock_t started = clock();
  morvek_pdf_doc_t *pdf = nullptr;
  // The security handler opens an unencrypted document at once and refuses an
  // encrypted one it cannot open, so it never reads as empty.
  int rc = morvek_pdf_open_with_password(path, arena, c->options.password, &pdf);
  // Separates "needs a password" from "wrong password": a caller who gave none gets the encrypted
  // error.
  if (rc == MORVEK_ERR_PDF_PASSWORD && !c->options.password) rc = MORVEK_ERR_PDF_ENCRYPTED;
  if (rc) return rc;
  const int mode = c->options.mode;
  // The range check relies on TEXT_ONLY being the lowest mode constant and VLM the highest. The
  // document is already open here, so this exit has to close it.
  if (mode < MORVEK_PDFCONV_TEXT_ONLY || mode > MORVEK_PDFCONV_VLM) {
    morvek_pdf_close(pdf);
    return -22;
  }
  morvek_pdfconv_doc_t *doc = nullptr;
  rc = morvek_pdfconv_build_pages(c, pdf, arena, &doc);
  if (rc == 0 && mode == MORVEK_PDFCONV_STRUCTURE) rc = structure_pass(c, doc, arena);
  // ocr and vlm: the vision pass replaces the text layer only when some page
  // got a model reply (otherwise the caller warns and the text layer stays).
  if (rc == 0 && doc && (mode == MORVEK_PDFCONV_OCR || mode == MORVEK_PDFCONV_VLM)) {
    morvek_pdfconv_vlm_options_t vo;
    morvek_pdfconv_vlm_options_init(&vo);
    // The model replaces the initialised one only when it is set; the fields below are copied even
    // if they are NULL or 0.
    if (c->options.model) vo.model = c->options.model;
    vo.first_page = c->options.first_page;
    vo.last_page = c->options.last_page;
    vo.temp_dir = c->options.temp_dir;
    vo.api_base = c->options.api_base;
    vo.api_key = c->options.api_key;
    morvek_pdfconv_doc_t *vision = nullptr;
    int32_t replies = 0;
    // A failed vision pass is not an error of the conversion: rc stays 0 and doc still points at
    // the text layer.
    if (morvek_pdfconv_vlm_convert(pdf, arena, &vo, &vision, &replies) == 0 && vision && replies > 0) {
      doc = vision;
      c->vision++;
      c->replies += replies;
    }
  }
  // List items go into list groups: the renderers print an item only there.
  for (size_t p = 0; rc == 0 && doc && p < doc->page_count; p++)
    if (doc->pages[p]) rc = morvek_pdfconv_group_lists(doc->pages[p], arena);
  if (rc == 0 && doc) {
    // The path is copied so that the document does not depend on the caller's string. If there is
    // no memory for it, source_path stays NULL and the conversion goes on.
    size_t n = strlen(path);
    doc->source_path = static_cast<char *>(morvek_arena_alloc(arena, n + 1));
    if (doc->source_path) memcpy(doc->source_path, path, n + 1);
    // Converts clock ticks to milliseconds: with 1000000 ticks per second, 250000 ticks give 250.
    doc->elapsed = static_cast<double>(clock() - started) * 1000.0 / CLOCKS_PER_SEC;
    doc->block_count = c->blocks;
    // The PDF is closed right below, so the pointer is cleared and the finished document does not
    // refer to a closed one.
    doc->pdf = nullptr;
  }
  morvek_pdf_close(pdf);
  if (rc) return rc;
  *out = doc;
  return 0;
}

// Collects the blocks of one type in document order, a parent before its children. The walk starts
// at the pages, so the root is not tested. Finding none returns 0 with *items NULL; the result
// array lives in the arena, the blocks stay where they are.
int morvek_pdfconv_find_blocks(morvek_pdfconv_doc_t *doc, int32_t type, morvek_arena_t *arena,
                               morvek_pdfconv_block_t ***items, size_t *count) {
  if (!doc || !arena || !items || !count) return -22;
  *items = nullptr;
  *count = 0;
  std::vector<morvek_pdfconv_block_t *> found;
  // A lambda has no name for itself inside its body, so it receives itself as the first argument
  // to be able to recurse. NULL page slots end at its first check.
  auto walk = [&](auto &self, morvek_pdfconv_block_t *b) -> void {
    if (!b) return;
    if (b->type == type) found.push_back(b);
    for (size_t i = 0; i < b->children.count; i++) self(self, b->children.items[i]);
  };
  for (size_t p = 0; p < doc->page_count; p++) walk(walk, doc->pages[p]);
  if (found.empty()) return 0;
  *items = static_cast<morvek_pdfconv_block_t **>(morvek_arena_alloc(arena, found.size() * sizeof(void *)));
  if (!*items) return -12;
  memcpy(*items, found.data(), found.size() * sizeof(void *));
  *count = found.size();
  return 0;
}

int morvek_pdfconv_block_id(const morvek_pdfconv_block_t *b, morvek_arena_t *arena, char **text) {
  if (!b || !arena || !text) return -22;
  *text = morvek_arena_printf(arena, "Page%d/%s", b->page, morvek_pdfconv_block_type_name(b->type));
  return *text ? 0 : -12;
}

int morvek_pdfconv_merge_text_blocks(morvek_pdfconv_doc_t *doc, morvek_arena_t *arena) {
  if (!doc || !arena) return -22;
  for (size_t p = 0; p < doc->page_count; p++) {
    if (!doc->pages[p]) continue;  // vision documents leave pages without a reply empty
    morvek_pdfconv_vec_t &v = doc->pages[p]->children;
    size_t i = 0;
    // Written as i + 1 < v.count because v.count - 1 would wrap around for an empty list.
    while (i + 1 < v.count) {
      morvek_pdfconv_block_t *a = v.items[i], *b = v.items[i + 1];
      if (a->type == MORVEK_PDFCONV_TEXT && b->type == MORVEK_PDFCONV_TEXT && a->b.font_size == b->b.font_size) {
        char *joined = morvek_arena_printf(arena, "%s %s", a->text ? a->text : "", b->text ? b->text : "");
        if (!joined) return -12;
        a->text = joined;
        // Closes the gap left by b: with 5 children and i = 1, the two pointers behind index 2
        // move up by one. i stays where it is, so a run of matching blocks A, B, C is joined first
        // to "A B" and then to "A B C".
        memmove(v.items + i + 1, v.items + i + 2, (v.count - i - 2) * sizeof(void *));
        v.count--;
      } else {
        i++;
      }
    }
  }
  return 0;
}

int morvek_pdfconv_mark_headers_footers(morvek_pdfconv_doc_t *doc, morvek_arena_t *) {
  if (!doc) return -22;
  for (size_t p = 0; p < doc->page_count; p++) {
    morvek_pdfconv_block_t *page = doc->pages[p];
    if (!page) continue;
    // Pages from morvek_pdfconv_build_pages have height 0, so the largest y + height among the
    // children serves as the reference. The test is written as !(ref > 0) so that NaN also counts
    // as unusable.
    double ref = page->height;
    if (!(ref > 0))
      for (size_t i = 0; i < page->children.count; i++)
        ref = std::max(ref, page->children.items[i]->y + page->children.items[i]->height);
    if (!(ref > 0)) continue;
    for (size_t i = 0; i < page->children.count; i++) {
      morvek_pdfconv_block_t *b = page->children.items[i];
      // y grows upwards, so large values are at the top. For a reference of 800, blocks above 720
      // become headers and those below 80 footers, whatever type they had before.
      if (b->y > 0.9 * ref) {
        b->type = MORVEK_PDFCONV_PAGE_HEADER;
        b->is_header = true;
      } else if (b->y < 0.1 * ref) {
        b->type = MORVEK_PDFCONV_PAGE_FOOTER;
        b->is_footer = true;
      }
    }
  }
  return 0;
}

// Does nothing, because the blocks and texts live in the arena and go when it is freed.
void morvek_pdfconv_doc_free(morvek_pdfconv_doc_t *) {}

// ---- Text buffer --------------------------------------------------------------------

int morvek_pdfconv_buf_reserve(morvek_pdfconv_buf_t *b, size_t n) {
  // The extra byte is for the closing NUL, which length does not count.
  if (b->length + n + 1 <= b->capacity) return 0;
  // With length 4000, capacity 4096 and n = 5000, 9001 bytes are needed: doubling gives 8192 and
  // then 16384. The old block stays in the arena, so a saved data pointer would show the old
  // contents after growth.
  size_t cap = b->capacity ? b->capacity * 2 : 4096;
  while (cap < b->length + n + 1) cap *= 2;
  char *grown = static_cast<char *>(morvek_arena_alloc(b->arena, cap));
  if (!grown) return -12;
  // Copies the closing NUL as well. A buffer used for the first time becomes an empty string, so
  // data is a valid C string after any successful reserve.
  if (b->data) memcpy(grown, b->data, b->length + 1);
  else grown[0] = '\0';
  b->data = grown;
  b->capacity = cap;
  return 0;
}

// The length is explicit, so bytes may contain NULs. With n = 0 nothing is added, but data is
// allocated and can be read as a string.
int morvek_pdfconv_buf_append(morvek_pdfconv_buf_t *b, const char *bytes, size_t n) {
  if (morvek_pdfconv_buf_reserve(b, n) != 0) return -12;
  if (n) memcpy(b->data + b->length, bytes, n);
  b->length += n;
  b->data[b->length] = '\0';
  return 0;
}

int morvek_pdfconv_buf_puts(morvek_pdfconv_buf_t *b, const char *text) {
  return morvek_pdfconv_buf_append(b, text ? text : "", text ? strlen(text) : 0);
}

int morvek_pdfconv_buf_printf(morvek_pdfconv_buf_t *b, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The first vsnprintf only measures and uses up the argument list it is given, so it works on a
  // copy and ap is kept for the real output.
  va_list copy;
  va_copy(copy, ap);
  int need = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (need < 0 || morvek_pdfconv_buf_reserve(b, static_cast<size_t>(need)) != 0) {
    va_end(ap);
    return -12;
  }
  // The reserve above left at least need + 1 bytes behind length, so the output is not cut.
  vsnprintf(b->data + b->length, b->capacity - b->length, fmt, ap);
  va_end(ap);
  b->length += static_cast<size_t>(need);
  return 0;
}

bool morvek_pdfconv_local_source(const char *s) {
  if (!s || !*s) return false;
  // "//host/a.png" names another host even without a scheme; a path with a single leading slash
  // passes.
  if (s[0] == '/' && s[1] == '/') return false;
  for (const char *p = s; *p; p++) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // be refused as a control character.
    unsigned char c = static_cast<unsigned char>(*p);
    // Refusing the colon excludes everything with a scheme, such as "http:" or "data:".
    // "images/p1.png" passes, while "a b.png" fails because of its space.
    if (c == ':' || c <= 0x20 || c == 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
        c == '(' || c == ')')
      return false;
  }
  return true;
}

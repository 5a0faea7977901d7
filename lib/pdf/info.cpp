// Read-only document queries for pdfinfo and the metadata tools: Info
// strings, version and sizes, document flags, URI links, the outline tree and
// form fields. Nothing is cached or decrypted; results go to the caller's arena.
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "pdf/pdf_internal.h"

namespace {

// Each query loads the object text it needs into a heap buffer that frees itself, searches that
// text by key and copies what it finds into the arena, so results outlive the buffers. Bad
// arguments give -22, and a missing optional object gives an empty or default result with 0. The
// three list queries clear their outputs first and publish a local array only on success, so -12
// or -4 leaves null and 0. The constant below caps links and outline entries; reaching it ends the
// walk but still returns what was gathered.
constexpr size_t kMaxItems = 100000;

// Appends to an arena array: 8 first, doubled by copying.
template <class T>
int arena_push(morvek_arena_t *arena, T **arr, size_t *count, size_t *cap, const T &v) {
  // State is updated only after the copy, so a failed allocation leaves the old array and its
  // count intact. Elements move by memcpy, hence T must be trivially copyable. Outgrown blocks
  // stay in the arena: the 9th item moves 8 entries to a block of 16.
  if (*count == *cap) {
    size_t nc = *cap ? *cap * 2 : 8;
    T *grown = static_cast<T *>(morvek_arena_alloc(arena, nc * sizeof(T)));
    if (!grown) return -12;
    // The first growth has a null source, which memcpy must not be given even for zero bytes.
    if (*count) memcpy(grown, *arr, *count * sizeof(T));
    *arr = grown;
    *cap = nc;
  }
  (*arr)[(*count)++] = v;
  return 0;
}

// Owns the malloc'ed text of one object. Copying is disabled because two owners would free the
// same pointer; pointers into the text die with it or at the next fetch.
struct text_t {
  char *p = nullptr;
  size_t n = 0;
  text_t() = default;
  text_t(const text_t &) = delete;
  text_t &operator=(const text_t &) = delete;
  ~text_t() { free(p); }
  // Zero and negative object numbers fail here, so callers can pass the result of a failed
  // reference lookup straight in. The old text is released first, which makes the struct reusable.
  bool fetch(morvek_pdf_doc_t *doc, int32_t obj) {
    free(p);
    p = nullptr;
    n = 0;
    return obj > 0 && morvek_pdf_object_text(doc, obj, &p, &n) == 0;
  }
  const char *end() const { return p + n; }
};

// Each reference of an array [p, end), object 0 skipped.
template <class F>
int each_ref(const char *p, const char *end, F f) {
  // A nonzero result from f stops the walk and is returned unchanged, so a caller may use its own
  // positive codes beside the negative errors.
  while (p < end) {
    int32_t r = 0;
    const char *q = morvek_pdf_skip_space(p, end);
    if (morvek_pdf_parse_ref(&q, end, &r) != 0) {
      // Whatever is not a reference is stepped over by at least one byte, which guarantees
      // progress: in "null 5 0 R" the four letters are passed one by one before 5 is found.
      p = (q > p ? q : p) + 1;
      continue;
    }
    p = q;
    if (r == 0) continue;
    if (int rc = f(r); rc != 0) return rc;
  }
  return 0;
}

const char *const s_std_keys[] = {"Title",   "Author",   "Subject",      "Keywords", "Creator",
                                  "Producer", "CreationDate", "ModDate", "Trapped"};

}  // namespace

int morvek_pdf_info(morvek_pdf_doc_t *doc, morvek_arena_t *arena, char **title, char **author, char **producer,
                    char **creator, char **keywords, char **subject, size_t *page_count) {
  if (!doc || !arena) return -22;
  // The order here must match s_keys, since one index serves both arrays.
  char **outs[] = {title, author, producer, creator, keywords, subject};
  static const char *const s_keys[] = {"Title", "Author", "Producer", "Creator", "Keywords", "Subject"};
  // Every requested output becomes an empty string before the Info object is read, so the early
  // return below and absent keys leave valid strings. A null output pointer means the caller does
  // not want that value.
  for (char **o : outs)
    if (o && !(*o = morvek_arena_strdup(arena, ""))) return -12;
  if (page_count) *page_count = doc->page_count;
  text_t info;
  if (!info.fetch(doc, doc->info_obj)) return 0;
  for (size_t i = 0; i < 6; i++) {
    if (!outs[i]) continue;
    char *v = nullptr;
    int64_t rc = morvek_pdf_dict_get_text(info.p, info.end(), s_keys[i], arena, &v);
    // Only running out of memory ends the call; another negative result means this key has no
    // usable text and its empty string stays.
    if (rc == -12) return -12;
    if (rc >= 0) *outs[i] = v;
  }
  return 0;
}

int morvek_pdf_doc_info(morvek_pdf_doc_t *doc, morvek_arena_t *arena, char **version, uint8_t *encrypted,
                        double *width, double *height, int64_t *file_size, char **creation_date, char **mod_date) {
  if (!doc || !arena) return -22;
  if (version) *version = morvek_arena_strdup(arena, doc->version);
  if (encrypted) *encrypted = doc->encrypted;
  if (file_size) *file_size = doc->file_size;
  if (creation_date || mod_date) {
    // Both dates may end up pointing to this one string, so callers must not edit a result in
    // place.
    char *empty = morvek_arena_strdup(arena, "");
    if (creation_date) *creation_date = empty;
    if (mod_date) *mod_date = empty;
    text_t info;
    if (info.fetch(doc, doc->info_obj)) {
      char buf[64];
      if (creation_date && morvek_pdf_dict_get_string(info.p, info.end(), "CreationDate", buf, sizeof buf) >= 0)
        *creation_date = morvek_arena_strdup(arena, buf);
      if (mod_date && morvek_pdf_dict_get_string(info.p, info.end(), "ModDate", buf, sizeof buf) >= 0)
        *mod_date = morvek_arena_strdup(arena, buf);
    }
  }
  if (width || height) {
    // The size stays 0 by 0 unless the first page's own text holds four numbers after MediaBox.
    double w = 0, h = 0;
    text_t page;
    if (doc->page_count && page.fetch(doc, doc->pages[0])) {
      const char *m = morvek_pdf_find_bytes(page.p, page.end(), "/MediaBox");
      const char *end = page.end();
      if (m) {
        // 9 is the length of "/MediaBox", slash included.
        const char *p = morvek_pdf_skip_space(m + 9, end);
        double v[4];
        int got = 0;
        if (p < end && *p == '[') {
          p++;
          // Bytes that cannot belong to a number are skipped up to the closing bracket. For "[10
          // 20 605 862]" v becomes 10, 20, 605, 862, giving a width of 595 and a height of 842.
          for (; got < 4; got++) {
            while (p < end && *p != ']' && !((*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.')) p++;
            if (p >= end || *p == ']') break;
            // strtod needs a terminated string and the object text is bounded by a pointer
            // instead, so the number is copied first, with one byte kept for the terminator.
            char tmp[64];
            size_t k = 0;
            while (p < end && k < 63 && ((*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.')) tmp[k++] = *p++;
            tmp[k] = '\0';
            char *stop = nullptr;
            v[got] = strtod(tmp, &stop);
            // A lone sign or dot converts nothing; got then stays below 4 and the size is left at
            // zero.
            if (stop == tmp) break;
          }
        }
        if (got == 4) {
          w = v[2] - v[0];
          h = v[3] - v[1];
        }
      }
    }
    if (width) *width = w;
    if (height) *height = h;
  }
  return 0;
}

const char *morvek_pdf_paper_name(double w, double h) {
  // Sizes are in points. The names start with a space so that they can be appended directly to a
  // printed size.
  static const struct {
    double w, h;
    const char *name;
  } s_papers[] = {{595, 842, " (A4)"},       {842, 595, " (A4 landscape)"},     {612, 792, " (letter)"},
                  {792, 612, " (letter landscape)"}, {612, 1008, " (legal)"}, {1008, 612, " (legal landscape)"}};
  // Each side may differ by less than 2 points, so 595.28 by 841.89 still counts as A4. The result
  // is a static string, empty when nothing fits, and must not be freed.
  for (const auto &p : s_papers)
    if (w > p.w - 2 && w < p.w + 2 && h > p.h - 2 && h < p.h + 2) return p.name;
  return "";
}

int morvek_pdf_page_box(morvek_pdf_doc_t *doc, size_t page, double *x0, double *y0, double *x1, double *y1) {
  if (!doc || page >= doc->page_count) return -22;
  text_t t;
  // Here an unreadable page is an error for the caller, whereas the default box below covers only
  // a page without a usable MediaBox.
  int rc = morvek_pdf_object_text(doc, doc->pages[page], &t.p, &t.n);
  if (rc != 0) return rc;
  double box[4] = {0, 0, 612, 792};
  // The box is set again because a failed lookup may already have overwritten part of it.
  if (morvek_pdf_page_mediabox(doc, t.p, t.n, 0, box) != 0) {
    box[0] = box[1] = 0;
    box[2] = 612;
    box[3] = 792;
  }
  if (x0) *x0 = box[0];
  if (y0) *y0 = box[1];
  if (x1) *x1 = box[2];
  if (y1) *y1 = box[3];
  return 0;
}

int morvek_pdf_doc_flags(morvek_pdf_doc_t *doc, morvek_pdf_doc_flags_t *f) {
  if (!doc || !f) return -22;
  // Later steps only switch flags on, so whatever cannot be read stays 0.
  memset(f, 0, sizeof *f);
  f->has_form = doc->acroform_obj > 0;
  if (doc->file) {
    // The file handle belongs to the document, so its position is saved and put back after peeking
    // at the start.
    const off_t at = ftello(doc->file);
    char head[512];
    size_t got = fseeko(doc->file, 0, SEEK_SET) == 0 ? fread(head, 1, 511, doc->file) : 0;
    if (at >= 0) fseeko(doc->file, at, SEEK_SET);
    // The buffer has no terminator; the search is bounded by the bytes actually read.
    if (got && morvek_pdf_find_bytes(head, head + got, "/Linearized")) f->linearized = 1;
  }
  text_t cat;
  if (cat.fetch(doc, doc->root_obj)) {
    const char *end = cat.end();
    if (const char *m = morvek_pdf_find_key(cat.p, end, "MarkInfo")) {
      m = morvek_pdf_skip_space(m, end);
      // Only a dictionary written directly in the catalog is examined; with a reference here the
      // three flags stay 0.
      if (end - m >= 2 && m[0] == '<' && m[1] == '<') {
        // Searching up to the end of this dictionary keeps a same-named key later in the catalog
        // from setting a flag.
        const char *me = morvek_pdf_dict_end(m, end);
        struct {
          const char *key;
          uint8_t *flag;
        } rows[] = {{"Marked", &f->tagged}, {"UserProperties", &f->user_properties}, {"Suspects", &f->suspects}};
        for (const auto &r : rows)
          if (const char *k = morvek_pdf_find_key(m, me, r.key)) {
            k = morvek_pdf_skip_space(k, me);
            if (me - k >= 4 && memcmp(k, "true", 4) == 0) *r.flag = 1;
          }
      }
    }
    // For these keys presence is enough; their values are not read.
    f->has_javascript = morvek_pdf_find_key(cat.p, end, "JavaScript") || morvek_pdf_find_key(cat.p, end, "JS");
    f->has_metadata = morvek_pdf_find_key(cat.p, end, "Metadata") != nullptr;
    text_t page;
    if (doc->page_count && page.fetch(doc, doc->pages[0]))
      if (const char *r = morvek_pdf_find_key(page.p, page.end(), "Rotate")) {
        r = morvek_pdf_skip_space(r, page.end());
        // The copy of at most 32 bytes gives strtol a terminator and keeps it inside the page
        // text. Text without a leading number yields 0.
        f->rotation = static_cast<int32_t>(strtol(std::string(r, std::min<size_t>(32, page.end() - r)).c_str(), nullptr, 10));
      }
  }
  text_t info;
  if (!info.fetch(doc, doc->info_obj)) return 0;
  for (const char *p = info.p; (p = static_cast<const char *>(memchr(p, '/', info.end() - p))) != nullptr;) {
    const char *nb = ++p;
    while (p < info.end() && morvek_pdf_is_name_char(static_cast<unsigned char>(*p))) p++;
    const size_t nl = static_cast<size_t>(p - nb);
    // A slash with no name after it carries nothing to compare.
    if (!nl) continue;
    bool standard = false;
    // Length is compared before bytes, so a longer name that merely begins with "Title" does not
    // match.
    for (const char *k : s_std_keys)
      if (strlen(k) == nl && memcmp(k, nb, nl) == 0) standard = true;
    if (!standard) {
      f->custom_info = 1;
      break;
    }
  }
  return 0;
}

int morvek_pdf_links(morvek_pdf_doc_t *doc, morvek_arena_t *arena, morvek_pdf_link_t **links, size_t *count) {
  if (!doc || !arena || !links || !count) return -22;
  *links = nullptr;
  *count = 0;
  morvek_pdf_link_t *arr = nullptr;
  size_t n = 0, cap = 0;
  for (size_t pg = 0; pg < doc->page_count; pg++) {
    // Checked once per page, so a long document can be stopped; links gathered so far are then not
    // published.
    if (morvek_intr_check()) return -4;
    text_t page, holder;
    if (!page.fetch(doc, doc->pages[pg])) continue;
    const char *a = morvek_pdf_find_key(page.p, page.end(), "Annots");
    if (!a) continue;
    a = morvek_pdf_skip_space(a, page.end());
    const char *ab, *ae;
    // Annots is either an array in the page itself or a reference to an object holding the array.
    // Without a closing bracket the list runs to the end of the text.
    if (a < page.end() && *a == '[') {
      ab = a + 1;
      ae = static_cast<const char *>(memchr(ab, ']', page.end() - ab));
      if (!ae) ae = page.end();
    } else {
      int32_t r = 0;
      if (morvek_pdf_parse_ref(&a, page.end(), &r) != 0 || !holder.fetch(doc, r)) continue;
      ab = static_cast<const char *>(memchr(holder.p, '[', holder.n));
      if (!ab) continue;
      ab++;
      ae = static_cast<const char *>(memchr(ab, ']', holder.end() - ab));
      if (!ae) ae = holder.end();
    }
    std::string refs(ab, ae);
    int rc = each_ref(refs.data(), refs.data() + refs.size(), [&](int32_t r) -> int {
      text_t an;
      if (!an.fetch(doc, r)) return 0;
      char sub[32];
      if (morvek_pdf_dict_get_name(an.p, an.end(), "Subtype", sub, sizeof sub) < 0 || strcmp(sub, "Link") != 0) return 0;
      char uri[4096];
      // An action written inside the annotation puts its URI in this same text, so that is tried
      // first; otherwise the A reference is followed.
      bool have = morvek_pdf_dict_get_string(an.p, an.end(), "URI", uri, sizeof uri) >= 0;
      if (!have) {
        text_t act;
        if (!act.fetch(doc, morvek_pdf_dict_get_ref(an.p, an.end(), "A"))) return 0;
        char s[16];
        // Other action types are ignored, so only URI actions reach the list.
        if (morvek_pdf_dict_get_name(act.p, act.end(), "S", s, sizeof s) < 0 || strcmp(s, "URI") != 0) return 0;
        have = morvek_pdf_dict_get_string(act.p, act.end(), "URI", uri, sizeof uri) >= 0;
      }
      if (!have) return 0;
      // 1 is a private stop code meaning the list is full; it must be told apart from errors
      // below, before the general test.
      if (n >= kMaxItems) return 1;
      char *t = morvek_arena_strdup(arena, uri);
      if (!t) return -12;
      return arena_push(arena, &arr, &n, &cap, morvek_pdf_link_t{t, pg});
    });
    if (rc == 1) break;
    if (rc != 0) return rc;
  }
  *links = arr;
  *count = n;
  return 0;
}

int morvek_pdf_outlines(morvek_pdf_doc_t *doc, morvek_arena_t *arena, morvek_pdf_outline_t **items, size_t *count) {
  if (!doc || !arena || !items || !count) return -22;
  *items = nullptr;
  *count = 0;
  if (doc->outlines_obj <= 0) return 0;
  // One mark per object number. Damaged files can link items in a circle, and the marks make each
  // object count once, so the walk ends.
  std::vector<uint8_t> visited(doc->table_size, 0);
  text_t root;
  if (!root.fetch(doc, doc->outlines_obj)) return 0;
  const int32_t first = morvek_pdf_dict_get_ref(root.p, root.end(), "First");
  if (first <= 0) return 0;
  // An explicit stack replaces recursion, so neither deep nesting nor long sibling chains use up
  // the call stack.
  std::vector<std::pair<int32_t, uint32_t>> stack;
  stack.reserve(64);
  stack.emplace_back(first, 0);
  morvek_pdf_outline_t *arr = nullptr;
  size_t n = 0, cap = 0;
  while (!stack.empty()) {
    if (morvek_intr_check()) return -4;
    auto [obj, depth] = stack.back();
    stack.pop_back();
    // The range test has to come before the index into visited, because the number comes straight
    // from the file.
    if (obj < 1 || static_cast<size_t>(obj) >= doc->table_size || visited[static_cast<size_t>(obj)]) continue;
    visited[static_cast<size_t>(obj)] = 1;
    text_t it;
    if (!it.fetch(doc, obj)) continue;
    char title[4096];
    const bool has_title = morvek_pdf_dict_get_string(it.p, it.end(), "Title", title, sizeof title) >= 0;
    const int32_t child = morvek_pdf_dict_get_ref(it.p, it.end(), "First");
    const int32_t next = morvek_pdf_dict_get_ref(it.p, it.end(), "Next");
    // -1 remains when the item has no destination.
    int32_t page = -1;
    // The destination may be a separate object or be written in the item; both forms go through
    // the same page lookup.
    if (const int32_t dref = morvek_pdf_dict_get_ref(it.p, it.end(), "Dest"); dref > 0) {
      text_t d;
      if (d.fetch(doc, dref)) page = morvek_pdf_dest_page_index(doc, d.p, d.n);
    } else if (const char *d = morvek_pdf_find_key(it.p, it.end(), "Dest")) {
      page = morvek_pdf_dest_page_index(doc, d, static_cast<size_t>(it.end() - d));
    }
    // An item without a title is not listed, yet its children and siblings are still visited.
    if (has_title) {
      if (n >= kMaxItems) break;
      char *t = morvek_arena_strdup(arena, title);
      if (!t || arena_push(arena, &arr, &n, &cap, morvek_pdf_outline_t{t, depth, page}) != 0) return -12;
    }
    // The sibling goes on first so that the child is popped first, which gives reading order. For
    // A with child B and sibling C, the output is A at depth 0, B at depth 1, C at depth 0.
    if (next > 0) stack.emplace_back(next, depth);
    if (child > 0) stack.emplace_back(child, depth + 1);
  }
  *items = arr;
  *count = n;
  return 0;
}

int morvek_pdf_form_fields(morvek_pdf_doc_t *doc, morvek_arena_t *arena, morvek_pdf_field_t **fields,
                           size_t *count) {
  if (!doc || !arena || !fields || !count) return -22;
  *fields = nullptr;
  *count = 0;
  text_t af;
  if (doc->acroform_obj <= 0 || !af.fetch(doc, doc->acroform_obj)) return 0;
  // One set of marks serves the walks from all root fields.
  std::vector<uint8_t> visited(doc->table_size, 0);
  const char *f = morvek_pdf_find_key(af.p, af.end(), "Fields");
  if (!f) return 0;
  const char *b = static_cast<const char *>(memchr(f, '[', af.end() - f));
  if (!b) return 0;
  const char *e = static_cast<const char *>(memchr(b, ']', af.end() - b));
  if (!e) e = af.end();
  std::string refs(b + 1, e);
  // The references were copied out, so the form text can be released before the walk. Clearing the
  // pointer keeps the destructor from freeing it twice; af must not be read after this.
  free(af.p);
  af.p = nullptr;
  morvek_pdf_field_t *arr = nullptr;
  size_t n = 0, cap = 0;
  // The first nonzero result from a walk ends the loop and goes to the caller with the outputs
  // still null and 0.
  int rc = each_ref(refs.data(), refs.data() + refs.size(), [&](int32_t r) {
    return morvek_pdf_walk_fields(doc, arena, r, "", nullptr, &arr, &n, &cap, visited.data(), 0);
  });
  if (rc != 0) return rc;
  *fields = arr;
  *count = n;
  return 0;
}

// The open document: header and "startxref" checks, the cross-reference
// chain, trailer facts for encryption, the catalog and the flattened page
// tree, plus the page-level reads the interpreters share (geometry, inherited
// MediaBox and resources, contents). Every failure closes what it opened.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "pdf/pdf_internal.h"

namespace {

// The first /ID string: "[", "<", 1 to 63 hex digits, ">".
void read_id(morvek_pdf_doc_t *doc, const char *t, const char *end) {
  // Each early return leaves id_len as it was, which is 0 in a freshly opened document.
  const char *p = morvek_pdf_find_bytes(t, end, "/ID");
  if (!p) return;
  auto skip = [&](const char *q) {
    while (q < end && (*q == '\t' || *q == '\n' || *q == '\r' || *q == ' ')) q++;
    return q;
  };
  p = skip(p + 3);
  if (p >= end || *p != '[') return;
  p = skip(p + 1);
  if (p >= end || *p != '<') return;
  p++;
  const char *d = p;
  while (p < end && morvek_pdf_hex_value(static_cast<unsigned char>(*p)) >= 0) p++;
  size_t digits = static_cast<size_t>(p - d);
  // The run must be closed by ">" directly, so white space between digits rejects the whole
  // string.
  if (p >= end || *p != '>' || digits < 1 || digits > 63) return;
  int n = 0;
  // Takes whole pairs and drops an odd last digit: "0A1B2" gives the bytes 0A and 1B. The 63-digit
  // limit therefore means at most 31 bytes.
  for (size_t i = 0; i + 1 < digits && n < 31; i += 2)
    doc->id[n++] = static_cast<uint8_t>(morvek_pdf_hex_value(static_cast<unsigned char>(d[i])) << 4 |
                                        morvek_pdf_hex_value(static_cast<unsigned char>(d[i + 1])));
  doc->id_len = n;
}

// Numbers of a "[ ... ]" array after white space; how many were read (at most 4 kept).
int read_box(const char *p, const char *end, double box[4]) {
  p = morvek_pdf_skip_space(p, end);
  if (p >= end || *p != '[') return 0;
  p++;
  int n = 0;
  while (p < end && *p != ']') {
    char c = *p;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      char tmp[64];
      size_t k = 0;
      // The token is copied so that strtod gets a terminated string. The exponent letter counts
      // only inside a token, not as its start.
      while (p < end && k < 63 && ((*p >= '0' && *p <= '9') || *p == '+' || *p == '-' || *p == '.' || *p == 'e' || *p == 'E'))
        tmp[k++] = *p++;
      tmp[k] = '\0';
      char *stop = nullptr;
      double v = strtod(tmp, &stop);
      // A lone sign or dot converts to nothing and is not counted. p has already moved past it, so
      // the loop still advances.
      if (stop == tmp) continue;
      // Numbers past the fourth are counted but not stored, so callers that test for exactly 4
      // reject a longer array.
      if (n < 4) box[n] = v;
      n++;
    } else {
      p++;
    }
  }
  return n;
}

}  // namespace

// Also serves as the cleanup for a half-built document: calloc left the unset pointers NULL, and
// free accepts those.
void morvek_pdf_close(morvek_pdf_doc_t *doc) {
  if (!doc) return;
  // Must come before the frees, while the document still leads to its security state.
  if (doc->encrypted && doc->sec) morvek_pdf_sec_wipe(doc->sec);
  if (doc->file) fclose(doc->file);
  free(doc->path);
  free(doc->offsets);
  free(doc->objstm_num);
  free(doc->objstm_idx);
  free(doc->cache_data);
  free(doc->pages);
  free(doc);
}

size_t morvek_pdf_page_count(const morvek_pdf_doc_t *doc) { return doc ? doc->page_count : 0; }

// Works from the outside in: header, last "startxref", cross-reference chain, trailer, catalog.
// *out is set only on success. An encrypted document also counts as success, but comes back with
// no page list, since the catalog has not been read yet.
int morvek_pdf_open(const char *path, morvek_arena_t *arena, morvek_pdf_doc_t **out) {
  if (!out) return -22;
  *out = nullptr;
  if (!path || !arena) return -22;
  FILE *f = fopen(path, "rbe");
  if (!f) return errno ? -errno : -5;
  if (fseeko(f, 0, SEEK_END) != 0) {
    fclose(f);
    return -5;
  }
  const int64_t size = ftello(f);
  if (size <= 4) {
    fclose(f);
    return size < 0 ? -5 : MORVEK_ERR_PDF_NOT_PDF;
  }
  char head[8];
  size_t got = (fseeko(f, 0, SEEK_SET) == 0) ? fread(head, 1, 8, f) : 0;
  if (got < 5) {
    fclose(f);
    return MORVEK_ERR_PDF_SHORT;
  }
  if (memcmp(head, "%PDF-", 5) != 0) {
    fclose(f);
    return MORVEK_ERR_PDF_NOT_PDF;
  }
  morvek_pdf_doc_t *doc = static_cast<morvek_pdf_doc_t *>(calloc(1, sizeof *doc));
  if (!doc) {
    fclose(f);
    return -12;
  }
  // From here the document owns the file handle, so failures go through morvek_pdf_close and no
  // longer call fclose directly.
  doc->file = f;
  doc->arena = arena;
  doc->file_size = size;
  doc->path = strdup(path);
  if (!doc->path) {
    morvek_pdf_close(doc);
    return -12;
  }
  for (size_t i = 5, n = 0; i < got && n < 7 && ((head[i] >= '0' && head[i] <= '9') || head[i] == '.'); i++)
    doc->version[n++] = head[i];

  // The last "startxref" of the last 64 KiB.
  const int64_t tail_len = size < 65536 ? size : 65536;
  char *tail_raw = nullptr;
  size_t tn = 0;
  int rc = morvek_pdf_read_range(f, size - tail_len, tail_len, &tail_raw, &tn);
  if (rc != 0) {
    morvek_pdf_close(doc);
    return rc;
  }
  morvek_pdf_heap_ptr tail(tail_raw);
  const char *sx = nullptr;
  // Incremental updates append further sections to a PDF, so the last match is the current one.
  // Stepping by 9 moves past the keyword just found.
  for (const char *q = tail_raw; (q = morvek_pdf_find_bytes(q, tail_raw + tn, "startxref")) != nullptr; q += 9) sx = q;
  int64_t w = 0;
  const char *wp = sx ? sx + 9 : nullptr;
  // The offset must fall inside the file; 0 is refused too, as the header sits there.
  if (!sx || morvek_pdf_parse_uint(&wp, tail_raw + tn, &w) != 0 || w <= 0 || w >= size) {
    morvek_pdf_close(doc);
    return MORVEK_ERR_PDF_XREF;
  }
  tail.reset();

  char *section_raw = nullptr;
  const char *trailer = nullptr;
  size_t trailer_len = 0;
  rc = morvek_pdf_load_xref(doc, w, &section_raw, &trailer, &trailer_len);
  morvek_pdf_heap_ptr section(section_raw);
  // A chain that loads without a trailer is still a failure, because the root object number comes
  // from the trailer.
  if (rc == 0 && !trailer) rc = MORVEK_ERR_PDF_XREF;
  if (rc != 0) {
    morvek_pdf_close(doc);
    return rc;
  }
  const char *te = trailer + trailer_len;
  const char *enc = morvek_pdf_find_key(trailer, te, "Encrypt");
  // The presence of the key decides, whatever form its value has. Catalog reading is put off, and
  // the trailer is copied to the arena so that it outlives this call and can be given to
  // morvek_pdf_read_catalog later.
  if (enc) {
    doc->encrypted = 1;
    doc->encrypt_obj = morvek_pdf_dict_get_ref(trailer, te, "Encrypt");
    read_id(doc, trailer, te);
    doc->trailer = morvek_arena_strndup(arena, trailer, trailer_len);
    if (!doc->trailer) {
      morvek_pdf_close(doc);
      return -12;
    }
    doc->trailer_len = trailer_len;
    *out = doc;
    return 0;
  }
  rc = morvek_pdf_read_catalog(doc, trailer, trailer_len);
  if (rc != 0) {
    morvek_pdf_close(doc);
    return rc;
  }
  *out = doc;
  return 0;
}

// Follows Root to Pages and flattens the tree into doc->pages. The new list is installed only
// after the whole walk succeeds, so a failed call leaves the previous list in place.
int morvek_pdf_read_catalog(morvek_pdf_doc_t *doc, const char *trailer, size_t len) {
  const char *te = trailer + len;
  doc->root_obj = morvek_pdf_dict_get_ref(trailer, te, "Root");
  doc->info_obj = morvek_pdf_dict_get_ref(trailer, te, "Info");
  if (doc->root_obj < 1) return MORVEK_ERR_PDF_OBJECT;
  char *root_raw = nullptr;
  size_t rl = 0;
  int rc = morvek_pdf_object_text(doc, doc->root_obj, &root_raw, &rl);
  if (rc != 0) return rc;
  morvek_pdf_heap_ptr root(root_raw);
  const int32_t pages_obj = morvek_pdf_dict_get_ref(root_raw, root_raw + rl, "Pages");
  doc->outlines_obj = morvek_pdf_dict_get_ref(root_raw, root_raw + rl, "Outlines");
  doc->acroform_obj = morvek_pdf_dict_get_ref(root_raw, root_raw + rl, "AcroForm");
  if (pages_obj < 1) return MORVEK_ERR_PDF_OBJECT;
  // One mark per object number, indexed directly. The minimum of one byte keeps an empty table
  // from making calloc return NULL and look like a lack of memory.
  uint8_t *visited = static_cast<uint8_t *>(calloc(doc->table_size ? doc->table_size : 1, 1));
  if (!visited) return -12;
  int32_t *pages = nullptr;
  size_t count = 0, cap = 0;
  rc = morvek_pdf_walk_pages(doc, pages_obj, &pages, &count, &cap, visited, 0);
  free(visited);
  // The walk hands back whatever it had gathered even when it fails, so the partial list is
  // released here.
  if (rc != 0) {
    free(pages);
    return rc;
  }
  free(doc->pages);
  doc->pages = pages;
  doc->page_count = count;
  return 0;
}

// Depth-first walk that appends leaf object numbers in reading order. The list, count and capacity
// start at NULL, 0 and 0 and are shared by the whole recursion, as is visited, which needs
// table_size bytes.
int morvek_pdf_walk_pages(morvek_pdf_doc_t *doc, int32_t objnum, int32_t **pages, size_t *count,
                          size_t *capacity, uint8_t *visited, int depth) {
  if (depth >= 65) return MORVEK_ERR_PDF_LIMIT;
  if (objnum < 1 || static_cast<size_t>(objnum) >= doc->table_size) return MORVEK_ERR_PDF_OBJECT;
  // A tree node reached again, through a cycle or a second parent, adds nothing and is not an
  // error.
  if (visited[objnum]) return 0;
  visited[objnum] = 1;
  char *raw = nullptr;
  size_t n = 0;
  int rc = morvek_pdf_object_text(doc, objnum, &raw, &n);
  if (rc != 0) return rc;
  morvek_pdf_heap_ptr text(raw);
  const char *end = raw + n;
  const char *k = morvek_pdf_find_key(raw, end, "Kids");
  if (!k) return 0;
  k = morvek_pdf_skip_space(k, end);
  if (k >= end || *k != '[') return 0;
  k++;
  std::unique_ptr<int32_t[]> kids;
  size_t nk = 0, ck = 0;
  while (k < end && *k != ']') {
    int32_t r = 0;
    // On success the parser moves k past the reference; otherwise one byte is skipped, so stray
    // content between references is tolerated.
    if (morvek_pdf_parse_ref(&k, end, &r) == 0) {
      if (nk == ck) {
        size_t nc = ck ? ck * 2 : 16;
        int32_t *grown = new (std::nothrow) int32_t[nc];
        if (!grown) return -12;
        if (nk) memcpy(grown, kids.get(), nk * sizeof(int32_t));
        kids.reset(grown);
        ck = nc;
      }
      kids[nk++] = r;
    } else {
      k++;
    }
  }
  // The kid numbers are all that is needed now. Releasing the text before recursing keeps a deep
  // tree from holding the text of every ancestor at once.
  text.reset();
  for (size_t i = 0; i < nk; i++) {
    if (morvek_intr_check()) return -4;
    const int32_t kid = kids[i];
    if (kid < 1) continue;
    char *kraw = nullptr;
    size_t kn = 0;
    // An unreadable kid is skipped and its siblings are still listed, whereas an unreadable node
    // at the top of this function fails the walk.
    if (morvek_pdf_object_text(doc, kid, &kraw, &kn) != 0) continue;
    char type[32];
    const bool has_type = morvek_pdf_dict_get_name(kraw, kraw + kn, "Type", type, sizeof type) >= 0;
    const bool has_kids = morvek_pdf_find_key(kraw, kraw + kn, "Kids") != nullptr;
    free(kraw);
    // An explicit Type wins: a kid marked Page is a leaf even if it has Kids. The Kids test
    // decides only when Type is absent.
    const bool node = has_type ? strcmp(type, "Pages") == 0 : has_kids;
    if (node) {
      rc = morvek_pdf_walk_pages(doc, kid, pages, count, capacity, visited, depth + 1);
      if (rc != 0) return rc;
      continue;
    }
    if (*count >= 100000) return MORVEK_ERR_PDF_LIMIT;
    if (*count == *capacity) {
      size_t nc = *capacity ? *capacity * 2 : 16;
      // If realloc fails, *pages still holds the old block, which the caller frees.
      int32_t *grown = static_cast<int32_t *>(realloc(*pages, nc * sizeof(int32_t)));
      if (!grown) return -12;
      *pages = grown;
      *capacity = nc;
    }
    (*pages)[(*count)++] = kid;
  }
  return 0;
}

// Looks at the page's own dictionary only and follows no Parent; without a four-number MediaBox
// both sizes stay 0. A box of [10 20 622 812] gives 612 by 792, and a Rotate of 450 gives 90.
void morvek_pdf_page_geometry(const char *text, size_t len, int32_t *rotation, double *width, double *height) {
  const char *end = text + len;
  int64_t rot = morvek_pdf_dict_get_int(text, end, "Rotate");
  *rotation = rot >= 0 ? static_cast<int32_t>(rot % 360) : 0;
  *width = 0;
  *height = 0;
  double box[4];
  const char *m = morvek_pdf_find_key(text, end, "MediaBox");
  if (m && read_box(m, end, box) == 4) {
    *width = box[2] - box[0];
    *height = box[3] - box[1];
  }
}

// Tries this dictionary, then climbs through Parent. box is meaningful only when the result is 0.
// A NULL doc limits the search to the given text.
int morvek_pdf_page_mediabox(morvek_pdf_doc_t *doc, const char *text, size_t len, int depth, double box[4]) {
  const char *end = text + len;
  const char *m = morvek_pdf_find_key(text, end, "MediaBox");
  if (m && read_box(m, end, box) == 4) return 0;
  // The depth limit also ends a Parent chain that loops back on itself.
  if (depth >= 64 || !doc) return -1;
  const int32_t parent = morvek_pdf_dict_get_ref(text, end, "Parent");
  if (parent < 1 || static_cast<size_t>(parent) >= doc->table_size) return -1;
  char *raw = nullptr;
  size_t n = 0;
  if (morvek_pdf_object_text(doc, parent, &raw, &n) != 0) return -1;
  int rc = morvek_pdf_page_mediabox(doc, raw, n, depth + 1, box);
  free(raw);
  return rc;
}

// Accepts a single stream reference or an array of them, whose decoded parts are joined in order.
// The caller frees *data; an array without references succeeds with NULL and length 0.
int morvek_pdf_page_contents(morvek_pdf_doc_t *doc, const char *text, size_t len, char **data, size_t *data_len) {
  *data = nullptr;
  *data_len = 0;
  const char *end = text + len;
  const char *c = morvek_pdf_find_bytes(text, end, "/Contents");
  if (!c) return MORVEK_ERR_PDF_STREAM;
  c = morvek_pdf_skip_space(c + 9, end);
  int32_t ref = 0;
  // Parsing works on a copy, so c still points at the bracket when the value is not a reference.
  const char *r = c;
  if (morvek_pdf_parse_ref(&r, end, &ref) == 0) return morvek_pdf_stream_decoded(doc, ref, data, data_len);
  if (c >= end || *c != '[') return MORVEK_ERR_PDF_STREAM;
  c++;
  char *joined = nullptr;
  size_t total = 0;
  while (c < end && *c != ']') {
    if (morvek_pdf_parse_ref(&c, end, &ref) != 0) {
      c++;
      continue;
    }
    char *part = nullptr;
    size_t pl = 0;
    int rc = morvek_pdf_stream_decoded(doc, ref, &part, &pl);
    // One part that cannot be decoded fails the whole page, and the outputs stay NULL and 0.
    if (rc != 0) {
      free(joined);
      return rc;
    }
    if (total + pl > MORVEK_PDF_MAX_STREAM) {
      free(part);
      free(joined);
      return MORVEK_ERR_PDF_LIMIT;
    }
    // The extra byte keeps the size above zero when the parts so far are empty, since realloc with
    // size 0 may free the block.
    char *grown = static_cast<char *>(realloc(joined, total + pl + 1));
    if (!grown) {
      free(part);
      free(joined);
      return -12;
    }
    joined = grown;
    if (pl) memcpy(joined + total, part, pl);
    total += pl;
    free(part);
  }
  *data = joined;
  *data_len = joined ? total : 0;
  return 0;
}

// Maps a destination to a zero-based page index by object number, not page number. With pages 4, 9
// and 12, "[12 0 R /Fit]" gives 2.
int morvek_pdf_dest_page_index(morvek_pdf_doc_t *doc, const char *text, size_t len) {
  const char *end = text + len;
  int64_t v = -1;
  const char *b = static_cast<const char *>(memchr(text, '[', len));
  if (b) {
    const char *p = b + 1;
    if (morvek_pdf_parse_uint(&p, end, &v) != 0) v = -1;
  }
  // With no usable number after a bracket, the text itself is read as starting with the object
  // number.
  if (v < 1) {
    const char *p = text;
    if (morvek_pdf_parse_uint(&p, end, &v) != 0) return -1;
  }
  for (size_t i = 0; i < doc->page_count; i++)
    if (doc->pages[i] == v) return static_cast<int>(i);
  return -1;
}

// Flattens the form field tree, passing the qualified name and field type down. Strings and the
// list live in the arena. Bad, repeated or unreadable objects are passed over with 0; only lack of
// memory (-12) and an interrupt (-4) stop the walk.
int morvek_pdf_walk_fields(morvek_pdf_doc_t *doc, morvek_arena_t *arena, int32_t objnum, const char *parent,
                           const char *type, morvek_pdf_field_t **fields, size_t *count, size_t *capacity,
                           uint8_t *visited, int depth) {
  if (objnum < 1 || depth >= 65 || static_cast<size_t>(objnum) >= doc->table_size || visited[objnum]) return 0;
  visited[objnum] = 1;
  if (morvek_intr_check()) return -4;
  char *raw = nullptr;
  size_t n = 0;
  if (morvek_pdf_object_text(doc, objnum, &raw, &n) != 0) return 0;
  morvek_pdf_heap_ptr text(raw);
  const char *end = raw + n;
  char *t = nullptr, *v = nullptr;
  int64_t tl = morvek_pdf_dict_get_text(raw, end, "T", arena, &t);
  // Other negative results mean no usable T, which is normal for a node that is not a field of its
  // own.
  if (tl == -12) return -12;
  char ft[32];
  // The type inherited from the parent holds unless this object has its own FT.
  const char *my_type = type ? type : "";
  if (morvek_pdf_dict_get_name(raw, end, "FT", ft, sizeof ft) >= 0) {
    my_type = morvek_arena_printf(arena, "/%s", ft);
    if (!my_type) return -12;
  }
  const char *qualified = parent ? parent : "";
  // Only an object with T gets an entry: under "form", a T of "name" gives "form.name". One
  // without T adds none, but still hands the parent's name to its kids.
  if (tl >= 0) {
    qualified = (parent && parent[0]) ? morvek_arena_printf(arena, "%s.%s", parent, t) : t;
    if (!qualified) return -12;
    if (morvek_pdf_dict_get_text(raw, end, "V", arena, &v) == -12) return -12;
    if (*count == *capacity) {
      size_t nc = *capacity ? *capacity * 2 : 8;
      morvek_pdf_field_t *grown =
          static_cast<morvek_pdf_field_t *>(morvek_arena_alloc(arena, nc * sizeof(morvek_pdf_field_t)));
      if (!grown) return -12;
      // Arena blocks are not resized here: a larger one is allocated and the entries are copied
      // over.
      if (*count) memcpy(grown, *fields, *count * sizeof(morvek_pdf_field_t));
      *fields = grown;
      *capacity = nc;
    }
    (*fields)[(*count)++] = {qualified, my_type, v ? v : ""};
    if (*count >= 100000) return 0;
  }
  const char *k = morvek_pdf_find_key(raw, end, "Kids");
  if (!k) return 0;
  k = morvek_pdf_skip_space(k, end);
  if (k >= end || *k != '[') return 0;
  const char *kend = static_cast<const char *>(memchr(k, ']', static_cast<size_t>(end - k)));
  if (!kend) kend = end;
  // The array body is copied so that the object's text can be released before the recursion.
  std::string kids(k + 1, kend);
  text.reset();
  for (const char *p = kids.data(), *e = kids.data() + kids.size(); p < e;) {
    int32_t r = 0;
    if (morvek_pdf_parse_ref(&p, e, &r) != 0) {
      p++;
      continue;
    }
    int rc = morvek_pdf_walk_fields(doc, arena, r, qualified, my_type, fields, count, capacity, visited, depth + 1);
    if (rc != 0) return rc;
  }
  return 0;
}

// Yields a pointer range, not a copy. For an inline dictionary it lies in the caller's text, which
// must outlive it, and owned stays NULL; for a referenced one, owned holds the loaded text and the
// caller must free it.
bool morvek_pdf_dict_value(morvek_pdf_doc_t *doc, const char *p, const char *end, const char *key,
                           morvek_pdf_dict_ref_t *out) {
  *out = morvek_pdf_dict_ref_t{};
  const char *q = morvek_pdf_find_key(p, end, key);
  if (!q) return false;
  q = morvek_pdf_skip_space(q, end);
  if (q < end && *q == '<') {
    out->begin = q;
    out->end = morvek_pdf_dict_end(q, end);
    return true;
  }
  int32_t ref = 0;
  if (!doc || morvek_pdf_parse_ref(&q, end, &ref) != 0 || ref < 1) return false;
  char *raw = nullptr;
  size_t n = 0;
  if (morvek_pdf_object_text(doc, ref, &raw, &n) != 0) return false;
  // One level: the referenced object's own dictionary, never a further reference.
  const char *d = morvek_pdf_find_bytes(raw, raw + n, "<<");
  if (!d) {
    free(raw);
    return false;
  }
  out->owned = raw;
  out->begin = d;
  out->end = morvek_pdf_dict_end(d, raw + n);
  return true;
}

bool morvek_pdf_resources(morvek_pdf_doc_t *doc, const char *text, size_t len, morvek_pdf_dict_ref_t *out) {
  *out = morvek_pdf_dict_ref_t{};
  // The page's own entry is final: if its value cannot be resolved, the result is false and no
  // ancestor is tried.
  if (morvek_pdf_find_key(text, text + len, "Resources"))
    return morvek_pdf_dict_value(doc, text, text + len, "Resources", out);
  if (!doc) return false;
  // Inherited from the nearest ancestor that has its own.
  int32_t parent = morvek_pdf_dict_get_ref(text, text + len, "Parent");
  // The depth bound ends a circular Parent chain.
  for (int depth = 0; depth < 64 && parent > 0 && static_cast<size_t>(parent) < doc->table_size; depth++) {
    char *raw = nullptr;
    size_t n = 0;
    if (morvek_pdf_object_text(doc, parent, &raw, &n) != 0) return false;
    if (morvek_pdf_find_key(raw, raw + n, "Resources")) {
      morvek_pdf_dict_ref_t r;
      bool ok = morvek_pdf_dict_value(doc, raw, raw + n, "Resources", &r);
      if (!ok) {
        free(raw);
        return false;
      }
      // If the dictionary came from a further object, the ancestor's text is no longer needed.
      // Otherwise the range points into raw, so raw becomes the owned buffer instead of being
      // freed.
      if (r.owned) {
        free(raw);
      } else {
        r.owned = raw;
      }
      *out = r;
      return true;
    }
    // The next parent has to be read before the text holding it is freed.
    parent = morvek_pdf_dict_get_ref(raw, raw + n, "Parent");
    free(raw);
  }
  return false;
}

// Cross-reference sections (classic tables and streams, chained by /Prev),
// object texts from the file or from an object stream, and stream data raw
// or decoded. Every read is bounded (64 MiB per object text or section,
// 256 MiB per stream) and nested object-stream decodes are limited.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "pdf/pdf_internal.h"

namespace {

// Skips one CR LF, LF or CR.
const char *skip_eol(const char *p, const char *end) {
  if (p < end && *p == '\r') {
    p++;
    if (p < end && *p == '\n') p++;
  } else if (p < end && *p == '\n') {
    p++;
  }
  return p;
}

// Drops one EOL before q (not before lo).
const char *drop_eol(const char *lo, const char *q) {
  if (q > lo && q[-1] == '\n') {
    q--;
    if (q > lo && q[-1] == '\r') q--;
  } else if (q > lo && q[-1] == '\r') {
    q--;
  }
  return q;
}

// The end of a head: after the first "stream" keyword in [p, limit) that a
// line break follows (end bounds that byte). NULL when there is none.
const char *stream_line_in(const char *p, const char *limit, const char *end) {
  const char *q = p;
  while ((q = morvek_pdf_find_bytes(q, limit, "stream")) != nullptr) {
    // The byte after the keyword has to be readable: a "stream" that ends exactly at end is no
    // match yet, and read_until meets it again after its next read. The keyword must end before
    // limit, while the line break may lie beyond it.
    const char *r = q + 6;
    // "endstream" ends some data, never a head.
    if (r < end && (*r == '\r' || *r == '\n') && !(q >= p + 3 && memcmp(q - 3, "end", 3) == 0))
      return skip_eol(r, end);
    q = r;
  }
  return nullptr;
}

// The same over a whole text, only before its first "endobj".
const char *stream_line_end(const char *p, const char *end) {
  // A "stream" after the first "endobj" would belong to a later object, so the search stops there;
  // without an "endobj" the whole text is searched.
  const char *stop = morvek_pdf_find_bytes(p, end, "endobj");
  return stream_line_in(p, stop ? stop : end, end);
}

// STOP_HEAD stops reading at a stream line or at the first "endobj", whichever comes first.
// STOP_ENDOBJ reads through any stream data and ends the text just after "endobj".
enum { STOP_HEAD, STOP_ENDOBJ };

// Reads from `offset` 4 KiB at a time into a doubling buffer until the stop
// rule ends the text. *data_offset: file offset after a head's stream line.
int read_until(morvek_pdf_doc_t *doc, int64_t offset, int stop, char **text, size_t *len, int64_t *data_offset) {
  *text = nullptr;
  *len = 0;
  if (data_offset) *data_offset = -1;
  if (fseeko(doc->file, offset, SEEK_SET) != 0) return -5;
  // buf belongs to this function until it is stored in *text. Each error return frees it and
  // leaves *text NULL, so a caller has something to free only after a return of 0.
  size_t cap = 4096, n = 0;
  // One byte beyond cap is allocated, here and in the realloc below, so the closing NUL fits even
  // when the buffer is full.
  char *buf = static_cast<char *>(malloc(cap + 1));
  if (!buf) return -12;
  for (;;) {
    if (morvek_intr_check()) {
      free(buf);
      return -4;
    }
    // Space for a whole 4 KiB block is made before reading. Capacity goes 4096, 8192, 16384 and on
    // to MORVEK_PDF_MAX_READ; when a buffer of that size has no room for another block, the text
    // is refused, not cut short.
    if (n + 4096 > cap) {
      if (cap >= MORVEK_PDF_MAX_READ) {
        free(buf);
        return MORVEK_ERR_PDF_LIMIT;
      }
      size_t ncap = std::min<size_t>(cap * 2, MORVEK_PDF_MAX_READ);
      char *nb = static_cast<char *>(realloc(buf, ncap + 1));
      if (!nb) {
        free(buf);
        return -12;
      }
      buf = nb;
      cap = ncap;
    }
    size_t got = fread(buf + n, 1, std::min<size_t>(4096, cap - n), doc->file);
    // The search restarts 16 bytes before the new data. The longest pattern judged is "end" plus
    // "stream" plus one line break byte, 10 bytes in all, so one split across two reads is still
    // seen whole.
    size_t before = n;
    n += got;
    buf[n] = '\0';
    // Look again only where a keyword may have been cut by the last read.
    const char *from = buf + (before > 16 ? before - 16 : 0);
    if (stop == STOP_HEAD) {
      // Earlier bytes held neither keyword, so only the new ones are searched.
      const char *eo = morvek_pdf_find_bytes(from, buf + n, "endobj");
      // Looking only before "endobj" keeps the stream of a following object, which may already be
      // in the buffer, from being taken for this one's.
      const char *se = stream_line_in(from, eo ? eo : buf + n, buf + n);
      if (se) {
        size_t hl = static_cast<size_t>(se - buf);
        // The head is cut right after the stream line, so its length is also the distance to the
        // data: a head of 57 bytes read from offset 1000 puts the data at 1057.
        buf[hl] = '\0';
        *text = buf;
        *len = hl;
        if (data_offset) *data_offset = offset + static_cast<int64_t>(hl);
        return 0;
      }
      // An object without a stream ends here; *data_offset stays -1, which tells the caller that
      // there is no data position.
      if (eo) break;
    } else {
      const char *e = morvek_pdf_find_bytes(from, buf + n, "endobj");
      if (e) {
        // The 6 keeps the "endobj" keyword itself in the text and drops whatever was read after
        // it.
        n = static_cast<size_t>(e + 6 - buf);
        buf[n] = '\0';
        break;
      }
    }
    // At the end of the file a text without its stop keyword is still returned as success. Only an
    // offset that yields no byte at all is an error.
    if (got == 0) {
      if (n == 0) {
        free(buf);
        return MORVEK_ERR_PDF_SHORT;
      }
      break;
    }
  }
  *text = buf;
  *len = n;
  return 0;
}

}  // namespace

// Makes object numbers 0 to n - 1 valid indexes in all three arrays; it never shrinks them. Both
// section parsers call it before they store entries.
int morvek_pdf_xref_grow(morvek_pdf_doc_t *doc, size_t n) {
  if (doc->table_size >= n) return 0;
  int64_t *o = static_cast<int64_t *>(realloc(doc->offsets, n * sizeof(int64_t)));
  if (!o) return -12;
  // Each pointer is stored as soon as its realloc succeeds, because the old block is gone by then.
  // If a later realloc fails, doc still holds valid pointers, and table_size, changed last, still
  // gives a length that all three arrays have.
  doc->offsets = o;
  int32_t *s = static_cast<int32_t *>(realloc(doc->objstm_num, n * sizeof(int32_t)));
  if (!s) return -12;
  doc->objstm_num = s;
  int32_t *x = static_cast<int32_t *>(realloc(doc->objstm_idx, n * sizeof(int32_t)));
  if (!x) return -12;
  doc->objstm_idx = x;
  // A new slot means "unknown object": offset -1 is no file position, and object stream number 0
  // means that the object is not compressed.
  for (size_t i = doc->table_size; i < n; i++) {
    o[i] = -1;
    s[i] = 0;
    x[i] = 0;
  }
  doc->table_size = n;
  return 0;
}

// Reads exactly len bytes or fails; a partial read is freed and reported as short. The caller
// frees *buf, which has a NUL after the data that *n does not count. A len of 0 gives an empty,
// allocated buffer.
int morvek_pdf_read_range(FILE *file, int64_t offset, int64_t len, char **buf, size_t *n) {
  *buf = nullptr;
  *n = 0;
  if (len < 0) return -22;
  char *b = static_cast<char *>(malloc(static_cast<size_t>(len) + 1));
  if (!b) return -12;
  if (fseeko(file, offset, SEEK_SET) != 0) {
    free(b);
    return -5;
  }
  size_t got = len ? fread(b, 1, static_cast<size_t>(len), file) : 0;
  if (got < static_cast<size_t>(len)) {
    free(b);
    return MORVEK_ERR_PDF_SHORT;
  }
  b[got] = '\0';
  *buf = b;
  *n = got;
  return 0;
}

int morvek_pdf_read_object_head(morvek_pdf_doc_t *doc, int32_t objnum, char **text, size_t *len,
                                int64_t *data_offset) {
  *text = nullptr;
  *len = 0;
  if (data_offset) *data_offset = -1;
  // Only objects with a file offset have a head to read. A compressed object has offset -1 and is
  // refused, which loses nothing, since PDF does not allow a stream inside an object stream.
  if (objnum <= 0 || static_cast<size_t>(objnum) >= doc->table_size || doc->offsets[objnum] < 0)
    return MORVEK_ERR_PDF_OBJECT;
  return read_until(doc, doc->offsets[objnum], STOP_HEAD, text, len, data_offset);
}

// Returns a malloc'ed text in one of two shapes: a file object comes with its "n g obj" and
// "endobj" around it, a compressed one as the bare value. Callers such as indirect_length have to
// accept both.
int morvek_pdf_object_text(morvek_pdf_doc_t *doc, int32_t objnum, char **text, size_t *len) {
  *text = nullptr;
  *len = 0;
  if (objnum <= 0 || static_cast<size_t>(objnum) >= doc->table_size) return MORVEK_ERR_PDF_OBJECT;
  const int32_t sn = doc->objstm_num ? doc->objstm_num[objnum] : 0;
  if (sn == 0) {
    if (doc->offsets[objnum] < 0) return MORVEK_ERR_PDF_OBJECT;
    return read_until(doc, doc->offsets[objnum], STOP_ENDOBJ, text, len, nullptr);
  }
  const int32_t idx = doc->objstm_idx[objnum];
  if (sn < 1 || idx < 0) return MORVEK_ERR_PDF_OBJECT;
  // One decoded object stream is cached, keyed by its number, so reading its objects one after
  // another decodes it once. Switching between two streams decodes again at each switch.
  if (sn != doc->cache_num || !doc->cache_data) {
    // A stream's /Length may sit in an object stream whose own /Length needs
    // the same stream: the nesting bound ends that loop.
    if (doc->objstm_nesting >= MORVEK_PDF_MAX_OBJSTM_NESTING) return MORVEK_ERR_PDF_OBJECT;
    char *head = nullptr;
    size_t hl = 0;
    int rc = morvek_pdf_read_object_head(doc, sn, &head, &hl, nullptr);
    if (rc != 0) return rc;
    int64_t nn = morvek_pdf_dict_get_int(head, head + hl, "N");
    int64_t first = morvek_pdf_dict_get_int(head, head + hl, "First");
    free(head);
    if (nn < 1 || first < 0) return MORVEK_ERR_PDF_OBJECT;
    char *data = nullptr;
    size_t dl = 0;
    // The counter is raised only around the decode and lowered before rc is looked at, so a failed
    // decode does not leave it raised and block later lookups.
    doc->objstm_nesting++;
    rc = morvek_pdf_stream_decoded(doc, sn, &data, &dl);
    doc->objstm_nesting--;
    if (rc != 0) return rc;
    // The old cache is dropped only after the new data has arrived. A nested lookup during the
    // decode may have replaced it meanwhile, so the pointer is taken from doc here and not
    // remembered from before the call.
    free(doc->cache_data);
    doc->cache_data = data;
    doc->cache_len = dl;
    doc->cache_num = sn;
    doc->cache_first = first;
    doc->cache_n = nn;
  } else if (doc->cache_n < 1) {
    return MORVEK_ERR_PDF_OBJECT;
  }
  const char *d = doc->cache_data;
  const size_t dl = doc->cache_len;
  // The pairs of object number and offset stand before /First. Parsing stops there, or at the end
  // of the data if /First lies beyond it, so object contents are not read as pairs.
  const char *pend = d + std::min<uint64_t>(static_cast<uint64_t>(doc->cache_first), dl);
  const char *p = d;
  int64_t start = -1, stop = -1;
  // Two pairs matter: the object's own offset and the next one, which marks its end. With the
  // pairs "11 0 12 15 13 40 " and /First 17, index 1 gets start 15 and stop 40, thus bytes 32 to
  // 56. The last object has no next pair and runs to the end of the data.
  const int64_t want = std::min<int64_t>(doc->cache_n, static_cast<int64_t>(idx) + 2);
  if (idx >= doc->cache_n) return MORVEK_ERR_PDF_OBJECT;
  for (int64_t i = 0; i < want; i++) {
    int64_t num = 0, off = 0;
    if (morvek_pdf_parse_uint(&p, pend, &num) != 0 || morvek_pdf_parse_uint(&p, pend, &off) != 0)
      return MORVEK_ERR_PDF_OBJECT;
    if (i == idx) start = off;
    if (i == idx + 1) stop = off;
  }
  const uint64_t first = static_cast<uint64_t>(doc->cache_first);
  // Both terms are at most INT64_MAX, so their sum fits in 64 unsigned bits and cannot wrap past
  // the bounds check below.
  const uint64_t s = first + static_cast<uint64_t>(start);
  const uint64_t e = stop >= 0 ? first + static_cast<uint64_t>(stop) : dl;
  // Offsets come from the file and need not ascend; an end before the start would turn the length
  // below into a huge unsigned number.
  if (s > dl || e > dl || e < s) return MORVEK_ERR_PDF_OBJECT;
  size_t n = static_cast<size_t>(e - s);
  while (n > 0) {
    char c = d[s + n - 1];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ')
      n--;
    else
      break;
  }
  char *out = static_cast<char *>(malloc(n + 1));
  if (!out) return -12;
  memcpy(out, d + s, n);
  out[n] = '\0';
  *text = out;
  *len = n;
  return 0;
}

namespace {

// /Length of an indirect object: the first integer after "obj" (or at the
// start of a compressed object's bare value).
int64_t indirect_length(morvek_pdf_doc_t *doc, int32_t objnum) {
  char *t = nullptr;
  size_t n = 0;
  if (morvek_pdf_object_text(doc, objnum, &t, &n) != 0) return -1;
  const char *p = t;
  // In "12 0 obj 345 endobj" the number wanted follows "obj"; reading from the start would give
  // 12. The bare value of a compressed object has no such keyword and is read from its first byte.
  const char *o = morvek_pdf_find_bytes(t, t + n, "obj");
  if (o) p = o + 3;
  int64_t v = -1;
  if (morvek_pdf_parse_uint(&p, t + n, &v) != 0) v = -1;
  free(t);
  return v;
}

}  // namespace

// Takes the data by its /Length when that is usable, otherwise by searching for "endstream". The
// bytes are still filtered as stored in the file, and the caller frees *data.
int morvek_pdf_stream_raw(morvek_pdf_doc_t *doc, int32_t objnum, char **data, size_t *len) {
  if (!data || !len) return -22;
  *data = nullptr;
  *len = 0;
  char *head = nullptr;
  size_t hl = 0;
  int64_t data_off = -1;
  if (morvek_pdf_read_object_head(doc, objnum, &head, &hl, &data_off) != 0) return MORVEK_ERR_PDF_OBJECT;
  int64_t length = -1;
  if (const char *q = morvek_pdf_find_key(head, head + hl, "Length")) {
    const char *r = q;
    int32_t ref = 0;
    // The reference form is tried first, because "12 0 R" read as a plain integer would pass for a
    // length of 12.
    if (morvek_pdf_parse_ref(&r, head + hl, &ref) == 0) {
      if (ref > 0) length = indirect_length(doc, ref);
    } else {
      int64_t v = 0;
      if (morvek_pdf_parse_uint(&r, head + hl, &v) == 0) length = v;
    }
  }
  free(head);
  // A length that is missing, zero or unreadable does not fail the stream; it leads to the search
  // below. A positive length is final: if it is too large or runs past the file, the call fails
  // without searching.
  if (length >= 1 && data_off >= 0) {
    // This check comes before the sum below, so what is added to data_off is small, and malloc is
    // not asked for an absurd size.
    if (static_cast<uint64_t>(length) > MORVEK_PDF_MAX_STREAM) return MORVEK_ERR_PDF_LIMIT;
    if (data_off + length > doc->file_size) return MORVEK_ERR_PDF_SHORT;
    int rc = morvek_pdf_read_range(doc->file, data_off, length, data, len);
    if (rc == -5) return MORVEK_ERR_PDF_SHORT;
    return rc;
  }
  char *t = nullptr;
  size_t n = 0;
  if (morvek_pdf_object_text(doc, objnum, &t, &n) != 0) return MORVEK_ERR_PDF_OBJECT;
  int rc = 0;
  const char *s = stream_line_end(t, t + n);
  if (!s) {
    // Accepts a "stream" keyword that no line break follows; the data then starts with the very
    // next byte.
    const char *k = morvek_pdf_find_bytes(t, t + n, "stream");
    s = k ? skip_eol(k + 6, t + n) : nullptr;
  }
  if (!s) {
    rc = MORVEK_ERR_PDF_STREAM;
  } else {
    const char *e = morvek_pdf_find_bytes(s, t + n, "endstream");
    if (!e) {
      rc = MORVEK_ERR_PDF_SHORT;
    } else {
      // The line break before "endstream" is not data. At most one is removed: "abc\r\nendstream"
      // gives 3 bytes, and "abc\n\nendstream" gives 4.
      e = drop_eol(s, e);
      size_t dl = static_cast<size_t>(e - s);
      if (dl > MORVEK_PDF_MAX_STREAM) {
        rc = MORVEK_ERR_PDF_LIMIT;
      } else {
        char *out = static_cast<char *>(malloc(dl + 1));
        if (!out) {
          rc = -12;
        } else {
          memcpy(out, s, dl);
          out[dl] = '\0';
          *data = out;
          *len = dl;
        }
      }
    }
  }
  free(t);
  return rc;
}

int morvek_pdf_stream_decoded(morvek_pdf_doc_t *doc, int32_t objnum, char **data, size_t *len) {
  if (!data || !len) return -22;
  *data = nullptr;
  *len = 0;
  char *raw = nullptr;
  size_t rl = 0;
  int rc = morvek_pdf_stream_raw(doc, objnum, &raw, &rl);
  if (rc != 0) return rc;
  char *head = nullptr;
  size_t hl = 0;
  char filter[32] = "";
  bool unsupported = false;
  morvek_pdf_predictor_t params;
  // The head is read a second time, now for the filter and its parameters. If that fails, filter
  // stays empty, params is not used and the bytes pass through unfiltered.
  if (morvek_pdf_read_object_head(doc, objnum, &head, &hl, nullptr) == 0) {
    const char *e = head + hl;
    if (const char *q = morvek_pdf_find_key(head, e, "Filter")) {
      q = morvek_pdf_skip_space(q, e);
      if (q < e && *q == '/') {
        size_t n = 0;
        // A name longer than 31 characters is cut to fit the array and then marked unsupported, so
        // its first part cannot match a known filter.
        for (q++; q < e && morvek_pdf_is_name_char(static_cast<unsigned char>(*q)) && n < 31; q++) filter[n++] = *q;
        filter[n] = '\0';
        if (q < e && morvek_pdf_is_name_char(static_cast<unsigned char>(*q))) unsupported = true;
      } else if (q < e && *q == '[') {
        // A filter array, even one with a single name, is answered with MORVEK_ERR_PDF_LIMIT.
        unsupported = true;
      }
    }
    morvek_pdf_predictor_params(doc, head, e, &params);
    free(head);
  }
  // Without a filter the raw buffer itself becomes the result, which is why raw is freed below
  // only when a decoder made a new buffer or failed.
  char *out = raw;
  size_t ol = rl;
  if (unsupported) {
    rc = MORVEK_ERR_PDF_LIMIT;
  } else if (strcmp(filter, "FlateDecode") == 0) {
    rc = morvek_pdf_inflate(reinterpret_cast<const uint8_t *>(raw), rl, &params, &out, &ol);
  } else if (strcmp(filter, "ASCIIHexDecode") == 0) {
    rc = morvek_pdf_ascii_hex_decode(raw, rl, &out, &ol);
  } else if (strcmp(filter, "ASCII85Decode") == 0) {
    rc = morvek_pdf_ascii85_decode(raw, rl, &out, &ol);
  } else if (filter[0]) {
    rc = MORVEK_ERR_PDF_LIMIT;
  }
  if (out != raw || rc != 0) free(raw);
  if (rc != 0) return rc;
  if (doc->encrypted && doc->sec && objnum != doc->encrypt_obj) {
    uint8_t *dec = static_cast<uint8_t *>(malloc(ol + 1));
    if (!dec) {
      free(out);
      return -12;
    }
    size_t dl = 0;
    rc = morvek_pdf_decrypt_object(doc, objnum, reinterpret_cast<uint8_t *>(out), ol, dec, ol, &dl);
    free(out);
    if (rc != 0) {
      free(dec);
      return rc;
    }
    dec[dl] = 0;
    out = reinterpret_cast<char *>(dec);
    ol = dl;
  }
  *data = out;
  *len = ol;
  return 0;
}

namespace {

// Reads w bytes, most significant first: 04 D2 gives 4 * 256 + 210 = 1234. A width of 0 gives 0,
// and more than 8 bytes would push the top ones out.
uint64_t be_field(const uint8_t *p, int w) {
  uint64_t v = 0;
  for (int i = 0; i < w; i++) v = v << 8 | p[i];
  return v;
}

// Sets one entry from a section, unless an older section only fills gaps.
void set_entry(morvek_pdf_doc_t *doc, size_t obj, bool fill_missing, int type, uint64_t f2, uint64_t f3) {
  if (fill_missing && doc->offsets[obj] >= 0) return;
  if (type == 1) {
    // An 8-byte field can hold more than a signed file position; such a value is stored as "no
    // offset".
    doc->offsets[obj] = f2 > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(f2);
    return;
  }
  doc->offsets[obj] = -1;
  if (type == 2) {
    // The masks keep both numbers within a non-negative int32_t whatever width the fields had.
    doc->objstm_num[obj] = static_cast<int32_t>(f2 & 0x7FFFFFFF);
    doc->objstm_idx[obj] = static_cast<int32_t>(f3 & 0x7FFFFFFF);
  }
}

// Classic table after "xref". *trailer: the "trailer" keyword, or NULL.
int parse_classic(morvek_pdf_doc_t *doc, const char *p, const char *end, bool fill_missing, const char **trailer) {
  *trailer = nullptr;
  for (;;) {
    p = morvek_pdf_skip_space(p, end);
    int64_t first = 0, count = 0;
    // No number where a subsection should start ends the table without an error but with *trailer
    // still NULL; morvek_pdf_load_xref decides what that means.
    if (morvek_pdf_parse_uint(&p, end, &first) != 0) return 0;
    if (morvek_pdf_parse_uint(&p, end, &count) != 0) return MORVEK_ERR_PDF_XREF;
    // The limit is written as a subtraction so that first + count cannot overflow; first is
    // checked beforehand, which keeps the difference from going negative.
    if (first > MORVEK_PDF_MAX_OBJECTS || count > MORVEK_PDF_MAX_OBJECTS - first) return MORVEK_ERR_PDF_LIMIT;
    if (int rc = morvek_pdf_xref_grow(doc, static_cast<size_t>(first + count)); rc != 0) return rc;
    for (int64_t i = 0; i < count; i++) {
      if (morvek_intr_check()) return -4;
      p = morvek_pdf_skip_space(p, end);
      // A standard row is 20 bytes, as in "0000000015 00000 n" plus a two-byte line ending. The
      // check only asks for that much text; the fields are then parsed one by one and the next row
      // starts after the line feed, so a 19-byte row also passes.
      if (end - p < 20) return MORVEK_ERR_PDF_SHORT;
      int64_t off = 0, gen = 0;
      if (morvek_pdf_parse_uint(&p, end, &off) != 0 || morvek_pdf_parse_uint(&p, end, &gen) != 0)
        return MORVEK_ERR_PDF_XREF;
      p = morvek_pdf_skip_space(p, end);
      char type = p < end ? *p : 0;
      const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
      if (!lf) return MORVEK_ERR_PDF_SHORT;
      p = lf + 1;
      set_entry(doc, static_cast<size_t>(first + i), fill_missing, type == 'n' ? 1 : 0,
                static_cast<uint64_t>(off), 0);
    }
    p = morvek_pdf_skip_space(p, end);
    if (end - p >= 7 && memcmp(p, "trailer", 7) == 0) {
      *trailer = p;
      return 0;
    }
  }
}

}  // namespace

// Reads a section of the form "n g obj << ... >> stream" between start and end. *dict_start is set
// only on success, whereas entries stored before an error stay in the table.
int morvek_pdf_parse_xref_stream(morvek_pdf_doc_t *doc, const char *end, const char *start,
                                 const char **dict_start, bool fill_missing) {
  const char *p = start;
  int64_t num = 0, gen = 0;
  if (morvek_pdf_parse_uint(&p, end, &num) != 0 || morvek_pdf_parse_uint(&p, end, &gen) != 0)
    return MORVEK_ERR_PDF_XREF;
  p = morvek_pdf_skip_space(p, end);
  if (end - p < 3 || memcmp(p, "obj", 3) != 0) return MORVEK_ERR_PDF_XREF;
  p += 3;
  // Keys are read inside the stream's dictionary, not past it.
  const char *db = morvek_pdf_find_bytes(p, end, "<<");
  if (!db) return MORVEK_ERR_PDF_XREF;
  const char *de = morvek_pdf_dict_end(db, end);
  const char *t = morvek_pdf_find_bytes(p, de, "/Type");
  if (!t) return MORVEK_ERR_PDF_XREF;
  t = morvek_pdf_skip_space(t + 5, de);
  if (de - t < 5 || memcmp(t, "/XRef", 5) != 0) return MORVEK_ERR_PDF_XREF;
  const int64_t size = morvek_pdf_dict_get_int(db, de, "Size");
  if (size < 1) return MORVEK_ERR_PDF_XREF;
  int w[3];
  const char *wp = morvek_pdf_find_bytes(db, de, "/W");
  if (!wp) return MORVEK_ERR_PDF_XREF;
  wp = morvek_pdf_skip_space(wp + 2, de);
  if (wp >= de || *wp != '[') return MORVEK_ERR_PDF_XREF;
  wp++;
  for (int &x : w) {
    int64_t v = 0;
    // Widths above 8 are refused because be_field collects a field in 64 bits.
    if (morvek_pdf_parse_uint(&wp, de, &v) != 0 || v > 8) return MORVEK_ERR_PDF_XREF;
    x = static_cast<int>(v);
  }
  const int row = w[0] + w[1] + w[2];
  // Rows of zero bytes would never use up any data, so the bounds check in the row loop could not
  // stop a large count.
  if (row <= 0) return MORVEK_ERR_PDF_XREF;
  std::vector<std::pair<int64_t, int64_t>> index;
  if (const char *ip = morvek_pdf_find_bytes(db, de, "/Index")) {
    ip = morvek_pdf_skip_space(ip + 6, de);
    if (ip < de && *ip == '[') {
      ip++;
      for (;;) {
        int64_t a = 0, b = 0;
        if (morvek_pdf_parse_uint(&ip, de, &a) != 0 || morvek_pdf_parse_uint(&ip, de, &b) != 0) break;
        // Up to 64 ranges are accepted; the next pair is refused. A lone number at the end of the
        // array forms no pair and is dropped.
        if (index.size() == 64) return MORVEK_ERR_PDF_LIMIT;
        index.emplace_back(a, b);
      }
    }
  }
  // Without a usable /Index there is one range from object 0 for /Size entries, as the PDF format
  // defines it.
  if (index.empty()) index.emplace_back(0, size);
  const char *s = morvek_pdf_find_bytes(p, end, "stream");
  if (!s) return MORVEK_ERR_PDF_STREAM;
  s = skip_eol(s + 6, end);
  const int64_t length = morvek_pdf_dict_get_int(db, de, "Length");
  const char *data_end;
  // The stated length is used only if it fits in the text that was read; otherwise the data ends
  // at "endstream".
  if (length >= 1 && length <= end - s) {
    data_end = s + length;
  } else {
    const char *es = morvek_pdf_find_bytes(s, end, "endstream");
    if (!es) return MORVEK_ERR_PDF_SHORT;
    data_end = drop_eol(s, es);
  }
  const uint8_t *rows = reinterpret_cast<const uint8_t *>(s);
  size_t rows_len = static_cast<size_t>(data_end - s);
  char *decoded = nullptr;
  if (const char *fp = morvek_pdf_find_bytes(db, de, "/Filter")) {
    fp = morvek_pdf_skip_space(fp + 7, de);
    char name[32] = "";
    size_t n = 0;
    if (fp < de && *fp == '/')
      for (fp++; fp < de && morvek_pdf_is_name_char(static_cast<unsigned char>(*fp)) && n < 31; fp++) name[n++] = *fp;
    name[n] = '\0';
    if (strcmp(name, "FlateDecode") != 0 || (fp < de && morvek_pdf_is_name_char(static_cast<unsigned char>(*fp))))
      return MORVEK_ERR_PDF_LIMIT;
    morvek_pdf_predictor_t params;
    morvek_pdf_predictor_params(doc, db, de, &params);
    size_t dl = 0;
    int rc = morvek_pdf_inflate(rows, rows_len, &params, &decoded, &dl);
    if (rc != 0) return rc;
    if (dl == 0) {
      free(decoded);
      return -12;
    }
    rows = reinterpret_cast<const uint8_t *>(decoded);
    rows_len = dl;
  }
  // From here on errors leave through break, so that decoded is freed in one place; it is NULL
  // when the rows lie in the section text itself.
  int rc = 0;
  // The rows of all ranges follow each other without gaps, so this position runs on from one range
  // to the next.
  size_t at = 0;
  for (const auto &[first, count] : index) {
    if (first > MORVEK_PDF_MAX_OBJECTS || count > MORVEK_PDF_MAX_OBJECTS - first) {
      rc = MORVEK_ERR_PDF_LIMIT;
      break;
    }
    if ((rc = morvek_pdf_xref_grow(doc, static_cast<size_t>(first + count))) != 0) break;
    for (int64_t i = 0; i < count && rc == 0; i++) {
      if (morvek_intr_check()) {
        rc = -4;
        break;
      }
      if (at + static_cast<size_t>(row) > rows_len) {
        rc = MORVEK_ERR_PDF_SHORT;
        break;
      }
      const uint8_t *r = rows + at;
      at += static_cast<size_t>(row);
      // A first field of width 0 means type 1 by definition. With widths 1 2 1, the row 01 04 D2
      // 00 is an object at offset 1234, and 02 00 0A 03 is the object at index 3 of object stream
      // 10.
      uint64_t f1 = w[0] ? be_field(r, w[0]) : 1;
      uint64_t f2 = be_field(r + w[0], w[1]);
      uint64_t f3 = be_field(r + w[0] + w[1], w[2]);
      set_entry(doc, static_cast<size_t>(first + i), fill_missing, f1 == 1 ? 1 : f1 == 2 ? 2 : 0, f2, f3);
    }
    if (rc != 0) break;
  }
  free(decoded);
  if (rc == 0 && dict_start) *dict_start = start;
  return rc;
}

int morvek_pdf_load_xref(morvek_pdf_doc_t *doc, int64_t w, char **section, const char **trailer,
                         size_t *trailer_len) {
  *section = nullptr;
  *trailer = nullptr;
  *trailer_len = 0;
  std::vector<int64_t> visited;
  bool first = true;
  for (;;) {
    if (morvek_intr_check()) return -4;
    // A /Prev that leads back to a section already read, or a chain of 4096 sections, ends the
    // walk with success and keeps what was loaded.
    if (std::find(visited.begin(), visited.end(), w) != visited.end() || visited.size() >= 4096) break;
    visited.push_back(w);
    char *buf = nullptr;
    size_t n = 0;
    // A section's length is not known in advance, so everything from w to the end of the file is
    // read, up to the limit. A w past the end gives a negative length, which morvek_pdf_read_range
    // refuses.
    int64_t len = std::min<int64_t>(doc->file_size - w, static_cast<int64_t>(MORVEK_PDF_MAX_READ));
    int rc = morvek_pdf_read_range(doc->file, w, len, &buf, &n);
    if (rc != 0) return rc;
    const char *end = buf + n;
    const char *p = morvek_pdf_skip_space(buf, end);
    const char *ts = nullptr;
    if (end - p >= 4 && memcmp(p, "xref", 4) == 0) {
      rc = parse_classic(doc, p + 4, end, !first, &ts);
      if (rc == 0 && !ts) {
        free(buf);
        // The first section has to supply the trailer. An older one without a trailer merely ends
        // the chain, since there is no /Prev to follow.
        if (first) return MORVEK_ERR_PDF_XREF;
        break;
      }
    } else {
      rc = morvek_pdf_parse_xref_stream(doc, end, p, &ts, !first);
    }
    if (rc != 0) {
      free(buf);
      return rc;
    }
    const char *te = morvek_pdf_dict_end(ts, end);
    const int64_t prev = morvek_pdf_dict_get_int(ts, te, "Prev");
    // *trailer points into the buffer of the first section, so that buffer goes to the caller, who
    // frees *section and not *trailer. This also holds when an older section fails later, as
    // *section is then already set.
    if (first) {
      *section = buf;
      *trailer = ts;
      *trailer_len = static_cast<size_t>(te - ts);
    } else {
      free(buf);
    }
    first = false;
    // A /Prev of zero, or one at or beyond the end of the file, ends the chain without an error.
    if (prev > 0 && prev < doc->file_size)
      w = prev;
    else
      break;
  }
  return 0;
}

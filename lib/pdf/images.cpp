// Image discovery and extraction: the image XObjects a page's resources
// name (their own, inherited or behind a reference), their soft masks, and
// the inline images of its content; each written to a new private temporary
// as PNG, or as the stored JPEG bytes. Every buffer is the call's own and
// freed on every path; a failed extraction leaves no file behind.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "image/jpeg.h"
#include "image/png.h"
#include "pdf/pdf_internal.h"

namespace {

// 2^28, checked against pixels and samples before write_png allocates or converts anything.
constexpr uint64_t kMaxSamples = 268435456;
// The "not found" answer of the inline image search; no real offset can equal it.
constexpr size_t kNpos = static_cast<size_t>(-1);

using heap = morvek_pdf_heap_ptr;

// A temporary file that is removed unless kept.
struct temp_file {
  // Larger than the 4096 bytes make_temp may fill, so that write_jpeg can append ".jpg". An empty
  // path means there is nothing to remove.
  char path[4352] = "";
  // Set by copy_path once the caller has the name; until then an early return deletes the file.
  bool keep = false;
  ~temp_file() {
    if (path[0] && !keep) unlink(path);
  }
};

// A unique, empty temporary with the prefix. 0 or -5.
int make_temp(temp_file &t, const char *prefix) {
  // On failure the path is emptied, or the destructor would try to unlink a name this call never
  // created.
  if (morvek_pdf_temp_path(t.path, 4096, prefix) != 0) {
    t.path[0] = '\0';
    return MORVEK_PDF_EIO;
  }
  // mkostemp replaces the template's final XXXXXX and creates the file. The descriptor is closed
  // at once because the later steps open the file by its path.
  int fd = mkostemp(t.path, O_CLOEXEC);
  if (fd < 0) {
    t.path[0] = '\0';
    return MORVEK_PDF_EIO;
  }
  close(fd);
  return 0;
}

// Writes bytes to a new file (never an existing one). 0 or -5.
int write_new(const char *path, const char *data, size_t len) {
  // O_EXCL with O_CREAT fails if the name exists, even as a symbolic link. Mode 0600 keeps the
  // file to its owner.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return MORVEK_PDF_EIO;
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from done. A signal means another
  // try; a result of 0 counts as failure and cannot loop forever.
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(path);
      return MORVEK_PDF_EIO;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file counts as complete only
  // after this succeeds.
  if (close(fd) != 0) {
    unlink(path);
    return MORVEK_PDF_EIO;
  }
  return 0;
}

// Hands the file to the caller. keep is set only after the name has been copied into the arena, so
// the file survives only if the caller learns its path.
int copy_path(morvek_arena_t *arena, temp_file &t, char **path) {
  char *p = morvek_arena_strdup(arena, t.path);
  if (!p) return MORVEK_PDF_ENOMEM;  // the file goes with t
  t.keep = true;
  *path = p;
  return 0;
}

// The dictionary text of an image object: its head when it is a stream in
// the file, else the whole object.
int image_text(morvek_pdf_doc_t *doc, int32_t obj, char **text, size_t *len) {
  // Whatever the reason the first read failed, the second is tried and its code is the one
  // returned. The text is a heap buffer that the caller frees.
  if (morvek_pdf_read_object_head(doc, obj, text, len, nullptr) == 0) return 0;
  return morvek_pdf_object_text(doc, obj, text, len);
}

// White space and the PDF delimiters. Names, numbers and bare words all stop here, so "/W/H" reads
// as two names.
bool name_end(unsigned char c) {
  return morvek_pdf_is_space(c) || c == '/' || c == '[' || c == ']' || c == '<' || c == '>' || c == '(' ||
         c == ')' || c == '%' || c == '{' || c == '}';
}

// A name at p ("/" included); copies at most size - 1 bytes. The end.
const char *read_name(const char *p, const char *end, char *buf, size_t size) {
  size_t n = 0;
  if (p < end && *p == '/') p++;
  while (p < end && !name_end(static_cast<unsigned char>(*p))) {
    // A name that is too long is cut, but p still runs to its real end so the next token starts in
    // the right place. With a 32-byte buffer, 31 bytes are kept. Escapes such as #20 are copied as
    // written.
    if (n + 1 < size) buf[n++] = *p;
    p++;
  }
  buf[n] = '\0';
  return p;
}

// Colour space of an image dictionary.
struct color_t {
  // 0 until the space is understood. An Indexed image has 1, as each sample is a single table
  // index.
  int channels = 0;  // of the samples
  // Nonzero only for Indexed, which is how write_png and the JPEG branch recognise such an image.
  int base = 0;      // Indexed: channels of the table entries
  // Points at a string literal and is set before the details are parsed, so morvek_pdf_image_info
  // can report "icc" or "indexed" even when rc holds an error.
  const char *kind = "";
  std::string table;  // Indexed
  int rc = 0;         // why the space cannot be decoded
};

// Leaves channels at 0 and sets rc for any other name, such as CalRGB or a name defined in the
// page's resources.
void set_device(color_t &c, const char *name) {
  if (strcmp(name, "DeviceGray") == 0) {
    c.channels = 1, c.kind = "gray";
  } else if (strcmp(name, "DeviceRGB") == 0) {
    c.channels = 3, c.kind = "rgb";
  } else if (strcmp(name, "DeviceCMYK") == 0) {
    c.channels = 4, c.kind = "cmyk";
  } else {
    c.rc = MORVEK_ERR_PDF_LIMIT;
  }
}

// Reads the colour space after "/ColorSpace"; with `tables` the Indexed
// lookup table is fetched and decoded too.
color_t read_color(morvek_pdf_doc_t *doc, const char *p, const char *end, bool tables) {
  color_t c;
  // The result starts as a failure and each successful branch clears it, so the early returns
  // below need not set a code.
  c.rc = MORVEK_ERR_PDF_LIMIT;
  const char *q = morvek_pdf_find_key(p, end, "ColorSpace");
  if (!q) return c;
  q = morvek_pdf_skip_space(q, end);
  char name[32];
  if (q < end && *q == '/') {
    read_name(q, end, name, sizeof name);
    c.rc = 0;
    set_device(c, name);
    return c;
  }
  // A space that is neither a name nor an array, for example a reference like "12 0 R", stays
  // undecodable.
  if (q >= end || *q != '[') return c;
  q = morvek_pdf_skip_space(q + 1, end);
  if (q >= end || *q != '/') return c;
  q = read_name(q, end, name, sizeof name);
  if (strcmp(name, "Indexed") == 0 || strcmp(name, "I") == 0) {
    c.kind = "indexed";
    q = morvek_pdf_skip_space(q, end);
    // The base has to be a plain device name; Indexed over an array such as [/ICCBased ...] is
    // refused.
    if (q >= end || *q != '/') return c;
    q = read_name(q, end, name, sizeof name);
    if (strcmp(name, "DeviceRGB") == 0 || strcmp(name, "RGB") == 0) {
      c.base = 3;
    } else if (strcmp(name, "DeviceGray") == 0 || strcmp(name, "G") == 0) {
      c.base = 1;
    } else {
      return c;
    }
    int64_t hival = -1;
    // hival is the highest valid index, and indices are single bytes, hence the limit of 255.
    if (morvek_pdf_parse_uint(&q, end, &hival) != 0 || hival > 255) return c;
    c.channels = 1;
    // morvek_pdf_image_info needs only the kind, so it is spared fetching and decoding a table.
    if (!tables) {
      c.rc = 0;
      return c;
    }
    // The table size in bytes: an RGB base with hival 15 has 16 entries, so 48 bytes.
    const size_t want = static_cast<size_t>(c.base) * static_cast<size_t>(hival + 1);
    q = morvek_pdf_skip_space(q, end);
    int32_t ref = 0;
    const char *r = q;
    // A string table: measured, then decoded.
    auto string_table = [&](const char *(*parse)(const char *, const char *, char *, size_t, size_t *)) {
      size_t n = 0;
      parse(q, end, nullptr, 0, &n);
      c.table.resize(n + 1);
      parse(q, end, c.table.data(), c.table.size(), &n);
      c.table.resize(n);
    };
    if (q < end && *q == '<') {
      string_table(morvek_pdf_parse_hex_string);
    } else if (q < end && *q == '(') {
      string_table(morvek_pdf_parse_literal_string);
    } else if (morvek_pdf_parse_ref(&r, end, &ref) == 0 && ref > 0) {
      char *data = nullptr;
      size_t n = 0;
      // The table may also be a stream of its own. The decoded copy is heap memory, freed once its
      // bytes are in c.table.
      int rc = morvek_pdf_stream_decoded(doc, ref, &data, &n);
      if (rc != 0) {
        c.rc = rc;
        return c;
      }
      c.table.assign(data, n);
      free(data);
    }
    // Surplus bytes are dropped, so 50 bytes become 48 in the example above. A short table is
    // kept, and write_png paints its missing entries black. An empty one leaves rc at the error.
    if (c.table.size() > want) c.table.resize(want);
    if (c.table.empty()) return c;
    c.rc = 0;
    return c;
  }
  if (strcmp(name, "ICCBased") == 0) {
    c.kind = "icc";
    int32_t ref = 0;
    if (morvek_pdf_parse_ref(&q, end, &ref) != 0 || ref < 1) return c;
    char *t = nullptr;
    size_t n = 0;
    int rc = image_text(doc, ref, &t, &n);
    if (rc != 0) {
      c.rc = rc;
      return c;
    }
    // The profile itself is not interpreted. Only /N counts, and the samples are then handled as
    // gray, RGB or CMYK with 1, 3 or 4 channels.
    int64_t comps = morvek_pdf_dict_get_int(t, t + n, "N");
    free(t);
    if (comps == 1 || comps == 3 || comps == 4) {
      c.channels = static_cast<int>(comps);
      c.rc = 0;
    }
    return c;
  }
  // Other array spaces, Separation and DeviceN among them, end here with rc still set.
  return c;
}

// The /Filter names of a dictionary (at most 8), false for a malformed list.
struct filters_t {
  char names[8][32];
  int count = 0;
  // Tells "/Filter [/FlateDecode]" from "/Filter /FlateDecode"; the extraction decodes the two
  // forms by different routes.
  bool array = false;
};

bool read_filters(const char *p, const char *end, filters_t *f) {
  f->count = 0;
  f->array = false;
  const char *q = morvek_pdf_find_key(p, end, "Filter");
  // No /Filter is valid and means unfiltered data: true, with count 0.
  if (!q) return true;
  q = morvek_pdf_skip_space(q, end);
  if (q < end && *q == '/') {
    read_name(q, end, f->names[0], sizeof f->names[0]);
    f->count = 1;
    return true;
  }
  if (q >= end || *q != '[') return false;
  f->array = true;
  q++;
  for (;;) {
    q = morvek_pdf_skip_space(q, end);
    if (q >= end) return false;
    if (*q == ']') return true;
    // A ninth filter, or an element that is not a name, makes the list malformed. Running out of
    // text before "]" does so too.
    if (*q != '/' || f->count == 8) return false;
    q = read_name(q, end, f->names[f->count], sizeof f->names[0]);
    f->count++;
  }
}

// The predictor paired with filter `i` of a filter array: the i-th element
// of a /DecodeParms array (null or a dictionary, inline or by reference).
morvek_pdf_predictor_t nth_params(morvek_pdf_doc_t *doc, const char *p, const char *end, int i) {
  // A default predictor, returned wherever filter i has no parameters.
  morvek_pdf_predictor_t none;
  const char *q = morvek_pdf_find_key(p, end, "DecodeParms");
  if (!q) return none;
  q = morvek_pdf_skip_space(q, end);
  if (q >= end) return none;
  if (*q != '[') {
    // A value outside an array belongs to the first filter only.
    if (i != 0) return none;
    morvek_pdf_predictor_t one;
    morvek_pdf_predictor_params(doc, p, end, &one);
    return one;
  }
  q++;
  // Each round finds one element as the range from b to e. For [null << /Predictor 12 >>] and i =
  // 1, null is element 0 and the dictionary element 1; counting null keeps parameters and filters
  // in step.
  for (int k = 0;; k++) {
    q = morvek_pdf_skip_space(q, end);
    if (q >= end || *q == ']') return none;
    const char *b = q, *e = nullptr;
    int32_t ref = 0;
    const char *r = q;
    if (q + 1 < end && q[0] == '<' && q[1] == '<') {
      e = morvek_pdf_dict_end(q, end);
    } else if (morvek_pdf_parse_ref(&r, end, &ref) == 0) {
      e = r;
    } else {
      while (q < end && !name_end(static_cast<unsigned char>(*q))) q++;  // null
      // A stray delimiter forms no word, so it is stepped over by hand; otherwise the loop would
      // stand still.
      if (q == b) q++;
      e = q;
    }
    if (k == i) {
      // A one-entry text "/DecodeParms <element>" for the shared reader.
      std::string one = "/DecodeParms " + std::string(b, static_cast<size_t>(e - b));
      morvek_pdf_predictor_t pp;
      morvek_pdf_predictor_params(doc, one.data(), one.data() + one.size(), &pp);
      return pp;
    }
    q = e;
  }
}

// Undoes filters [0, n) of the list over data, in order.
int apply_filters(morvek_pdf_doc_t *doc, const char *dict, const char *dict_end, const filters_t &f, int n,
                  heap &data, size_t &len) {
  // The output of one filter is the input of the next. The JPEG path passes the index of DCTDecode
  // as n, so [/FlateDecode /DCTDecode] has only its first filter undone and the JPEG bytes remain.
  for (int i = 0; i < n; i++) {
    morvek_pdf_predictor_t pp = nth_params(doc, dict, dict_end, i);
    char *out = nullptr;
    size_t ol = 0;
    int rc = morvek_pdf_decode_filter(f.names[i], &pp, data.get(), len, &out, &ol);
    if (rc != 0) return rc;
    // The old buffer is freed only now, because the decoder was still reading from it. On an error
    // data keeps the last good stage.
    data.reset(out);
    len = ol;
  }
  return 0;
}

bool size_ok(int64_t w, int64_t h, int channels) {
  // The sign is tested before the casts, since a negative value would turn into a huge unsigned
  // one. With both sides at most 2^28 the product below cannot wrap, and write_png can narrow them
  // to 32 bits.
  if (w < 1 || h < 1 || static_cast<uint64_t>(w) > kMaxSamples || static_cast<uint64_t>(h) > kMaxSamples) return false;
  const uint64_t px = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  return px <= kMaxSamples && px * static_cast<uint64_t>(channels) <= kMaxSamples;
}

// Samples to PNG in a new temporary: CMYK as RGB, Indexed through its table.
int write_png(const uint8_t *samples, size_t n, int64_t w, int64_t h, const color_t &c, const char *prefix,
              morvek_arena_t *arena, char **path) {
  if (!size_ok(w, h, c.channels)) return MORVEK_ERR_PDF_LIMIT;
  const size_t px = static_cast<size_t>(w) * static_cast<size_t>(h);
  // Too few samples is an error, which keeps the loops below inside the buffer; extra bytes are
  // ignored. A 2 x 2 RGB image needs 12.
  if (n < px * static_cast<size_t>(c.channels)) return MORVEK_ERR_PDF_STREAM;
  const uint8_t *pixels = samples;
  int out_ch = c.channels;
  std::unique_ptr<uint8_t[]> conv;
  // base is tested before channels because Indexed samples have 1 channel but produce 1 or 3 in
  // the output.
  if (c.base) {
    out_ch = c.base;
    conv.reset(new (std::nothrow) uint8_t[px * static_cast<size_t>(out_ch)]);
    if (!conv) return MORVEK_PDF_ENOMEM;
    const uint8_t *t = reinterpret_cast<const uint8_t *>(c.table.data());
    // Rounds down, so an incomplete last entry is not used: 47 bytes of RGB give 15 entries, and
    // index 15 comes out black.
    const size_t entries = c.table.size() / static_cast<size_t>(c.base);
    for (size_t i = 0; i < px; i++) {
      // The user can interrupt every 4096 pixels. No temporary exists yet, and conv frees itself.
      if ((i & 4095) == 0 && morvek_intr_check()) return MORVEK_PDF_EINTR;
      uint8_t *o = conv.get() + i * static_cast<size_t>(out_ch);
      const size_t idx = samples[i];
      if (idx < entries)
        memcpy(o, t + idx * static_cast<size_t>(c.base), static_cast<size_t>(c.base));
      else
        memset(o, 0, static_cast<size_t>(c.base));
    }
    pixels = conv.get();
  } else if (c.channels == 4) {
    out_ch = 3;
    conv.reset(new (std::nothrow) uint8_t[px * 3]);
    if (!conv) return MORVEK_PDF_ENOMEM;
    for (size_t i = 0; i < px; i++) {
      if ((i & 4095) == 0 && morvek_intr_check()) return MORVEK_PDF_EINTR;
      const uint8_t *s = samples + i * 4;
      // k is the share of light the black ink lets through. For C 0, M 255, Y 0, K 51 it is 0.8,
      // so red and blue become 204 and green 0.
      const double k = 1.0 - s[3] / 255.0;
      for (int j = 0; j < 3; j++) {
        // Adding 0.5 makes the cast round to nearest, and the clamp below keeps the result within
        // a byte.
        double v = (1.0 - s[j] / 255.0) * 255.0 * k + 0.5;
        conv[i * 3 + static_cast<size_t>(j)] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
      }
    }
    pixels = conv.get();
  }
  // The temporary is created only after the checks and conversions. From here its destructor
  // removes it unless copy_path succeeds.
  temp_file out;
  int rc = make_temp(out, prefix);
  if (rc) return rc;
  rc = morvek_png_encode_file(out.path, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                              static_cast<uint32_t>(out_ch), pixels);
  if (rc) return rc;
  return copy_path(arena, out, path);
}

// JPEG bytes: as a ".jpg" file (raw), or decoded and written as PNG.
int write_jpeg(const char *data, size_t len, bool raw, const char *prefix, morvek_arena_t *arena, char **path) {
  if (raw) {
    // The placeholder reserves a unique name, and the real file takes that name plus ".jpg". The
    // placeholder is deleted when this block ends.
    temp_file place;
    int rc = make_temp(place, prefix);
    if (rc) return rc;
    temp_file jpg;
    const size_t pl = strlen(place.path);  // below 4096
    memcpy(jpg.path, place.path, pl);
    memcpy(jpg.path + pl, ".jpg", 5);
    rc = write_new(jpg.path, data, len);
    if (rc) {
      // write_new has either removed its own partial file or found one that was already there.
      // Clearing the path keeps the destructor from deleting a file this call did not create.
      jpg.path[0] = '\0';
      return rc;
    }
    return copy_path(arena, jpg, path);  // the placeholder goes with `place`
  }
  // The JPEG decoder reads from a path, so the bytes go through a temporary that src removes on
  // return.
  temp_file src;
  int rc = make_temp(src, "morvek_pdf_jpg_");
  if (rc) return rc;
  // write_new refuses an existing name, so the empty placeholder has to go first.
  unlink(src.path);
  rc = write_new(src.path, data, len);
  if (rc) return rc;
  // The decoded picture lives only as long as this call.
  morvek_arena_ptr scratch(morvek_arena_new(0));
  if (!scratch) return MORVEK_PDF_ENOMEM;
  uint32_t w = 0, h = 0, ch = 0;
  uint8_t *px = nullptr;
  rc = morvek_jpeg_decode(src.path, scratch.get(), &w, &h, &ch, &px);
  if (rc) return rc;
  temp_file out;
  rc = make_temp(out, prefix);
  if (rc) return rc;
  // Size and channels come from the JPEG data, not from the PDF dictionary. px belongs to scratch,
  // so it must be encoded before this function returns.
  rc = morvek_png_encode_file(out.path, w, h, ch, px);
  if (rc) return rc;
  return copy_path(arena, out, path);
}

// The page's object text; -22 for a page out of range.
int page_text(morvek_pdf_doc_t *doc, size_t page, heap &text, size_t &len) {
  // page counts from zero, and doc->pages maps it to an object number.
  if (!doc || page >= doc->page_count) return MORVEK_PDF_EINVAL;
  char *t = nullptr;
  int rc = morvek_pdf_object_text(doc, doc->pages[page], &t, &len);
  if (rc) return rc;
  text.reset(t);
  return 0;
}

bool is_space_at(const char *data, size_t len, size_t i) {
  // The end of the data counts as white space, so an "EI" in the last two bytes still closes an
  // image.
  return i >= len || morvek_pdf_is_space(static_cast<unsigned char>(data[i]));
}

}  // namespace

int morvek_pdf_decode_filter(const char *filter, const morvek_pdf_predictor_t *params, const char *data, size_t len,
                             char **out, size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  // Only FlateDecode is undone here; any other name, or none, gives the limit error with *out
  // null. On success the caller frees *out.
  if (!filter || strcmp(filter, "FlateDecode") != 0) return MORVEK_ERR_PDF_LIMIT;
  return morvek_pdf_inflate(reinterpret_cast<const uint8_t *>(data), len, params, out, out_len);
}

int morvek_pdf_image_list_append(morvek_pdf_image_ref_t **list, size_t *count, size_t *capacity,
                                 const morvek_pdf_image_ref_t &entry) {
  // Capacity runs 8, 16, 32 and so on. If realloc fails the old list stays valid and still belongs
  // to the caller. entry must not refer to an element of the list, since growing may move it.
  if (*count == *capacity) {
    size_t cap = *capacity ? *capacity * 2 : 8;
    auto *grown = static_cast<morvek_pdf_image_ref_t *>(realloc(*list, cap * sizeof(morvek_pdf_image_ref_t)));
    if (!grown) return MORVEK_PDF_ENOMEM;
    *list = grown;
    *capacity = cap;
  }
  (*list)[(*count)++] = entry;
  return 0;
}

int morvek_pdf_is_image_object(morvek_pdf_doc_t *doc, int32_t objnum) {
  char *t = nullptr;
  size_t n = 0;
  // An object that cannot be read counts as "not an image", so a broken reference is skipped and
  // does not fail the whole page.
  if (image_text(doc, objnum, &t, &n) != 0) return 0;
  heap hold(t);
  const char *q = morvek_pdf_find_key(t, t + n, "Subtype");
  if (!q) return 0;
  q = morvek_pdf_skip_space(q, t + n);
  return (t + n - q >= 6 && memcmp(q, "/Image", 6) == 0) ? 1 : 0;
}

// Returns the offset of a "BI" that stands alone: white space must follow it, and must precede it
// unless it opens the data. "ABI " and "BIG" are passed over.
size_t morvek_pdf_find_inline_begin(const char *data, size_t len, size_t pos) {
  for (size_t i = pos; i + 1 < len; i++) {
    if (data[i] != 'B' || data[i + 1] != 'I') continue;
    if (i > 0 && !morvek_pdf_is_space(static_cast<unsigned char>(data[i - 1]))) continue;
    if (i + 2 >= len || !morvek_pdf_is_space(static_cast<unsigned char>(data[i + 2]))) continue;
    return i;
  }
  return kNpos;
}

// p starts just after "BI", and the result points just after "ID", or is null if the text ends
// first. Only the short keys W, H, BPC, CS and F are recorded: "/W 8 /H 4 /BPC 8 /CS /G ID " gives
// width 8, height 4, bpc 8 and colour space "G". Other entries are stepped over.
const char *morvek_pdf_parse_inline_dict(const char *p, const char *end, morvek_pdf_inline_image_t *info) {
  *info = morvek_pdf_inline_image_t{};
  // The key still waiting for its value; empty when there is none.
  char key[16] = "";
  while (p < end) {
    p = morvek_pdf_skip_space(p, end);
    if (p >= end) break;
    const char c = *p;
    if (c == '/') {
      // A key, or a name value of the key before it.
      char name[23];  // names of values: at most 22 bytes
      const char *q = read_name(p, end, name, sizeof name);
      // Only CS and F take a name as their value. After any other key a name is stored as the new
      // key, which does no harm: in "/Intent /Perceptual /W 8" it is replaced when W arrives.
      bool value = key[0] && (strcmp(key, "CS") == 0 || strcmp(key, "F") == 0);
      if (value) {
        memcpy(strcmp(key, "CS") == 0 ? info->color_space : info->filter, name, sizeof name);
        key[0] = '\0';
      } else {
        size_t n = 0;
        for (const char *k = p + 1; k < q && n < 15; k++) {
          unsigned char ch = static_cast<unsigned char>(*k);
          if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-')) break;
          key[n++] = static_cast<char>(ch);
        }
        key[n] = '\0';
      }
      p = q;
    } else if (c == '[') {
      // An array value: its last name wins.
      char last[23] = "";
      p++;
      while (p < end && *p != ']') {
        if (*p == '/') {
          p = read_name(p, end, last, sizeof last);
        } else {
          p++;
        }
      }
      if (p < end) p++;
      if (strcmp(key, "CS") == 0) memcpy(info->color_space, last, sizeof last);
      if (strcmp(key, "F") == 0) memcpy(info->filter, last, sizeof last);
      key[0] = '\0';
    } else if (c == '(') {
      size_t n = 0;
      // Called without a buffer just to find the end of the string, so that an "ID" inside it
      // cannot end the dictionary.
      p = morvek_pdf_parse_literal_string(p, end, nullptr, 0, &n);
      key[0] = '\0';
    } else if (c == '<' && p + 1 < end && p[1] == '<') {
      p = morvek_pdf_dict_end(p, end);
      key[0] = '\0';
    } else if (c == '<') {
      const char *q = morvek_pdf_find_bytes(p, end, ">");
      p = q ? q + 1 : end;
      key[0] = '\0';
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
      const char *q = p;
      while (q < end && !name_end(static_cast<unsigned char>(*q))) q++;
      int64_t v = -1;
      const char *r = p;
      // Only a token that is entirely an unsigned integer is stored. "8.5" fails the r == q test
      // and "-4" the digit test; both are stepped over.
      if (c >= '0' && c <= '9' && morvek_pdf_parse_uint(&r, q, &v) == 0 && r == q) {
        if (strcmp(key, "W") == 0) info->width = v;
        if (strcmp(key, "H") == 0) info->height = v;
        if (strcmp(key, "BPC") == 0) info->bpc = v;
      }
      p = q;
      key[0] = '\0';
    } else {
      // A bare word; "ID" and white space end the dictionary.
      const char *q = p;
      while (q < end && !name_end(static_cast<unsigned char>(*q))) q++;
      if (q == p) q++;
      // The white space after "ID" is checked but not consumed; morvek_pdf_inline_data_range skips
      // it.
      if (q - p == 2 && p[0] == 'I' && p[1] == 'D' && q < end && morvek_pdf_is_space(static_cast<unsigned char>(*q)))
        return q;
      p = q;
      key[0] = '\0';
    }
  }
  return nullptr;
}

// Finds the data between "ID" and "EI". *end is the offset of the "E", so the white space before
// it is included: in "ID abc\nEI" with after_id 2 the range is 3 to 7, four bytes. write_png
// ignores such surplus.
bool morvek_pdf_inline_data_range(const char *data, size_t len, size_t after_id, size_t *begin, size_t *end,
                                  size_t *next) {
  size_t b = after_id;
  // A single white-space byte separates "ID" from the data; a second one already belongs to the
  // image.
  if (b < len && morvek_pdf_is_space(static_cast<unsigned char>(data[b]))) b++;
  for (size_t i = b; i + 1 < len; i++) {
    if (((i - b) & 16383) == 16383 && morvek_intr_check()) return false;
    if (data[i] != 'E' || data[i + 1] != 'I') continue;
    // The byte before may be the separator itself, so "ID EI" is found as an image with no data.
    if (i == 0 || !morvek_pdf_is_space(static_cast<unsigned char>(data[i - 1]))) continue;
    if (!is_space_at(data, len, i + 2)) continue;
    *begin = b;
    *end = i < b ? b : i;
    *next = i + 2;
    return true;
  }
  return false;
}

// Counts inline images from 0, using the same three steps as morvek_pdf_page_images, so an index
// stored there finds the same image here. The two loops must stay in step.
bool morvek_pdf_find_inline_image(const char *data, size_t len, int64_t index, morvek_pdf_inline_image_t *info,
                                  size_t *begin, size_t *end) {
  size_t pos = 0;
  for (int64_t i = 0;; i++) {
    size_t bi = morvek_pdf_find_inline_begin(data, len, pos);
    if (bi == kNpos) return false;
    const char *id = morvek_pdf_parse_inline_dict(data + bi + 2, data + len, info);
    if (!id) return false;
    size_t b = 0, e = 0, next = 0;
    if (!morvek_pdf_inline_data_range(data, len, static_cast<size_t>(id - data), &b, &e, &next)) return false;
    if (i == index) {
      *begin = b;
      *end = e;
      return true;
    }
    // The search resumes after "EI", so a "BI" within image data is not taken for a new image.
    pos = next;
  }
}

// The order of this list is what every image index refers to: each XObject is followed directly by
// its soft mask, and the inline images come last. Changing it would renumber the images for
// callers. On success the caller frees *list.
int morvek_pdf_page_images(morvek_pdf_doc_t *doc, const char *text, size_t len, morvek_pdf_image_ref_t **list,
                           size_t *count) {
  *list = nullptr;
  *count = 0;
  size_t cap = 0;
  int rc = 0;
  // Image XObjects of the page's resources (own, inherited or by reference).
  morvek_pdf_dict_ref_t res;
  if (morvek_pdf_resources(doc, text, len, &res)) {
    heap res_hold(res.owned);
    morvek_pdf_dict_ref_t xo;
    if (morvek_pdf_dict_value(doc, res.begin, res.end, "XObject", &xo)) {
      heap xo_hold(xo.owned);
      // The scan runs between the opening "<<" and the closing ">>", which is trimmed here if
      // present.
      const char *p = xo.begin + 2, *end = xo.end;
      if (end - p >= 2 && end[-1] == '>' && end[-2] == '>') end -= 2;
      while (rc == 0) {
        p = morvek_pdf_skip_space(p, end);
        if (p >= end || *p != '/') break;
        // The resource name is read only to get past it; images are identified by object number.
        char name[128];
        p = read_name(p, end, name, sizeof name);
        int32_t obj = 0;
        // An entry that is not a reference ends the scan, and the images found so far are kept.
        if (morvek_pdf_parse_ref(&p, end, &obj) != 0) break;
        // Form XObjects share this dictionary and are passed over.
        if (obj < 1 || !morvek_pdf_is_image_object(doc, obj)) continue;
        rc = morvek_pdf_image_list_append(list, count, &cap, {MORVEK_PDF_IMAGE_XOBJECT, obj, 0, 0});
        char *t = nullptr;
        size_t n = 0;
        if (rc == 0 && image_text(doc, obj, &t, &n) == 0) {
          int32_t mask = morvek_pdf_dict_get_ref(t, t + n, "SMask");
          free(t);
          // The mask entry records obj as the image it belongs to, and is added only if the mask
          // is itself an image object.
          if (mask > 0 && morvek_pdf_is_image_object(doc, mask))
            rc = morvek_pdf_image_list_append(list, count, &cap, {MORVEK_PDF_IMAGE_SMASK, mask, obj, 0});
        }
      }
    }
  }
  // Inline images of the content, in order, until one fails to scan.
  char *content = nullptr;
  size_t cl = 0;
  // A page whose content cannot be read still lists its XObjects; rc stays 0.
  if (rc == 0 && morvek_pdf_page_contents(doc, text, len, &content, &cl) == 0) {
    heap hold(content);
    size_t pos = 0;
    for (int64_t i = 0; rc == 0; i++) {
      size_t bi = morvek_pdf_find_inline_begin(content, cl, pos);
      if (bi == kNpos) break;
      morvek_pdf_inline_image_t info;
      const char *id = morvek_pdf_parse_inline_dict(content + bi + 2, content + cl, &info);
      if (!id) break;
      size_t b = 0, e = 0;
      // The call moves pos past "EI", where the next round begins.
      if (!morvek_pdf_inline_data_range(content, cl, static_cast<size_t>(id - content), &b, &e, &pos)) break;
      rc = morvek_pdf_image_list_append(list, count, &cap, {MORVEK_PDF_IMAGE_INLINE, 0, 0, i});
    }
  }
  // A partial list is not returned: after an error *list is null and the caller has nothing to
  // free.
  if (rc != 0) {
    free(*list);
    *list = nullptr;
    *count = 0;
  }
  return rc;
}

namespace {

// The page's list; -22 for an index out of range.
int page_entry(morvek_pdf_doc_t *doc, size_t page, size_t index, heap &text, size_t &len,
               morvek_pdf_image_ref_t *entry) {
  int rc = page_text(doc, page, text, len);
  if (rc) return rc;
  morvek_pdf_image_ref_t *list = nullptr;
  size_t count = 0;
  rc = morvek_pdf_page_images(doc, text.get(), len, &list, &count);
  if (rc) return rc;
  // Also covers a page without images, where count is 0 and every index is out of range.
  if (index >= count) {
    free(list);
    return MORVEK_PDF_EINVAL;
  }
  *entry = list[index];
  free(list);
  return 0;
}

// The inline image `index` of the page: its facts and data (heap content).
int inline_image(morvek_pdf_doc_t *doc, const char *text, size_t len, int64_t index, heap &content,
                 morvek_pdf_inline_image_t *info, size_t *begin, size_t *end) {
  char *c = nullptr;
  size_t cl = 0;
  // Unlike in the listing, unreadable content is an error here, because the image asked for lies
  // in it.
  if (morvek_pdf_page_contents(doc, text, len, &c, &cl) != 0) return MORVEK_ERR_PDF_STREAM;
  // begin and end are offsets into this buffer, so the caller must keep content as long as it uses
  // the data.
  content.reset(c);
  if (!morvek_pdf_find_inline_image(c, cl, index, info, begin, end)) return MORVEK_ERR_PDF_OBJECT;
  return 0;
}

}  // namespace

// Every failure, including a page out of range, is reported as 0 images.
size_t morvek_pdf_page_image_count(morvek_pdf_doc_t *doc, size_t page) {
  heap text;
  size_t len = 0;
  if (page_text(doc, page, text, len) != 0) return 0;
  morvek_pdf_image_ref_t *list = nullptr;
  size_t count = 0;
  if (morvek_pdf_page_images(doc, text.get(), len, &list, &count) != 0) return 0;
  free(list);
  return count;
}

int morvek_pdf_image_info(morvek_pdf_doc_t *doc, size_t page, size_t index, morvek_pdf_image_info_t *info) {
  if (!info) return MORVEK_PDF_EINVAL;
  // The defaults are set before anything can fail, so after an error the sizes read -1 and the
  // kind is empty.
  info->width = -1;
  info->height = -1;
  info->kind[0] = '\0';
  heap text;
  size_t len = 0;
  morvek_pdf_image_ref_t e;
  int rc = page_entry(doc, page, index, text, len, &e);
  if (rc) return rc;
  if (e.kind == MORVEK_PDF_IMAGE_INLINE) {
    heap content;
    morvek_pdf_inline_image_t in;
    size_t b = 0, end = 0;
    rc = inline_image(doc, text.get(), len, e.index, content, &in, &b, &end);
    if (rc) return rc;
    info->width = in.width;
    info->height = in.height;
    snprintf(info->kind, sizeof info->kind, "inline");
    return 0;
  }
  if (e.kind != MORVEK_PDF_IMAGE_XOBJECT && e.kind != MORVEK_PDF_IMAGE_SMASK) return MORVEK_PDF_EINVAL;
  char *t = nullptr;
  size_t n = 0;
  rc = image_text(doc, e.object, &t, &n);
  if (rc) return rc;
  heap hold(t);
  // The key is looked up first so that a missing size is reported as -1, whatever the integer
  // reader answers in that case.
  info->width = morvek_pdf_find_key(t, t + n, "Width") ? morvek_pdf_dict_get_int(t, t + n, "Width") : -1;
  info->height = morvek_pdf_find_key(t, t + n, "Height") ? morvek_pdf_dict_get_int(t, t + n, "Height") : -1;
  if (e.kind == MORVEK_PDF_IMAGE_SMASK) {
    snprintf(info->kind, sizeof info->kind, "smask");
  } else {
    // The rc of the colour space is not checked: an image that cannot be extracted can still be
    // described, with an empty kind if its space is unknown.
    snprintf(info->kind, sizeof info->kind, "%s", read_color(doc, t, t + n, false).kind);
  }
  return 0;
}

// soft_mask affects only the prefix of the temporary's name; masks are decoded like other images.
int morvek_pdf_extract_xobject_image(morvek_pdf_doc_t *doc, int32_t objnum, morvek_arena_t *arena, char **path,
                                     bool raw, bool soft_mask) {
  char *t = nullptr;
  size_t n = 0;
  int rc = image_text(doc, objnum, &t, &n);
  if (rc) return rc;
  heap hold(t);
  const char *end = t + n;
  const int64_t w = morvek_pdf_dict_get_int(t, end, "Width"), h = morvek_pdf_dict_get_int(t, end, "Height");
  // Only 8 bits per component are handled, so 1-bit and 16-bit images give the limit error.
  if (w < 1 || h < 1 || morvek_pdf_dict_get_int(t, end, "BitsPerComponent") != 8) return MORVEK_ERR_PDF_LIMIT;
  color_t c = read_color(doc, t, end, true);
  if (c.rc) return c.rc;
  filters_t f;
  if (!read_filters(t, end, &f)) return MORVEK_ERR_PDF_LIMIT;
  const char *prefix = soft_mask ? "morvek_pdf_mask_" : "morvek_pdf_img_";
  // The position of the first DCTDecode, or -1. It decides between the JPEG path and the sample
  // path.
  int dct = -1;
  for (int i = 0; i < f.count; i++)
    if (strcmp(f.names[i], "DCTDecode") == 0 && dct < 0) dct = i;
  heap data;
  size_t dl = 0;
  if (dct >= 0) {
    if (c.base) return MORVEK_ERR_PDF_LIMIT;
    // A four-channel JPEG can only be handed out as stored; decoding it to PNG is refused.
    if (c.channels == 4 && !raw) return MORVEK_ERR_PDF_LIMIT;
    char *d = nullptr;
    // The raw stream is needed here, since only the filters before the JPEG layer are to be
    // undone.
    rc = morvek_pdf_stream_raw(doc, objnum, &d, &dl);
    if (rc) return rc;
    data.reset(d);
    rc = apply_filters(doc, t, end, f, dct, data, dl);
    if (rc) return rc;
    return write_jpeg(data.get(), dl, raw, prefix, arena, path);
  }
  char *d = nullptr;
  // A single filter, or none, is left to the document's own stream decoder. For an array each
  // filter has to be paired with its own parameters, which apply_filters does.
  if (!f.array) {
    rc = morvek_pdf_stream_decoded(doc, objnum, &d, &dl);
    if (rc) return rc;
    data.reset(d);
  } else {
    rc = morvek_pdf_stream_raw(doc, objnum, &d, &dl);
    if (rc) return rc;
    data.reset(d);
    rc = apply_filters(doc, t, end, f, f.count, data, dl);
    if (rc) return rc;
  }
  return write_png(reinterpret_cast<const uint8_t *>(data.get()), dl, w, h, c, prefix, arena, path);
}

// page_obj is the object number of the page, and inline_index counts only inline images, not all
// images of the page.
int morvek_pdf_extract_inline_image(morvek_pdf_doc_t *doc, int32_t page_obj, int64_t inline_index,
                                    morvek_arena_t *arena, char **path, bool raw) {
  char *t = nullptr;
  size_t len = 0;
  int rc = morvek_pdf_object_text(doc, page_obj, &t, &len);
  if (rc) return rc;
  heap text(t);
  heap content;
  morvek_pdf_inline_image_t in;
  size_t b = 0, e = 0;
  rc = inline_image(doc, t, len, inline_index, content, &in, &b, &e);
  if (rc) return rc;
  // A space outside these short and long device names leaves channels at 0 and is refused below.
  // base stays 0, so write_png does no table lookup.
  color_t c;
  const char *cs = in.color_space;
  if (strcmp(cs, "G") == 0 || strcmp(cs, "DeviceGray") == 0)
    c.channels = 1;
  else if (strcmp(cs, "RGB") == 0 || strcmp(cs, "DeviceRGB") == 0)
    c.channels = 3;
  else if (strcmp(cs, "CMYK") == 0 || strcmp(cs, "DeviceCMYK") == 0)
    c.channels = 4;
  if (in.width < 1 || in.height < 1 || in.bpc != 8 || c.channels == 0) return MORVEK_ERR_PDF_LIMIT;
  // Points into content, which must stay alive until the picture has been written.
  const char *data = content.get() + b;
  const size_t dl = e - b;
  const char *f = in.filter;
  if (strcmp(f, "DCT") == 0 || strcmp(f, "DCTDecode") == 0)
    return write_jpeg(data, dl, raw, "morvek_pdf_img_", arena, path);
  if (strcmp(f, "Fl") == 0 || strcmp(f, "FlateDecode") == 0) {
    char *out = nullptr;
    size_t ol = 0;
    rc = morvek_pdf_decode_filter("FlateDecode", nullptr, data, dl, &out, &ol);
    if (rc) return rc;
    heap hold(out);
    return write_png(reinterpret_cast<const uint8_t *>(out), ol, in.width, in.height, c, "morvek_pdf_img_", arena,
                     path);
  }
  // Any other filter is refused; with none named, the bytes are the samples themselves.
  if (f[0]) return MORVEK_ERR_PDF_LIMIT;
  return write_png(reinterpret_cast<const uint8_t *>(data), dl, in.width, in.height, c, "morvek_pdf_img_", arena,
                   path);
}

// index is a position in the list of morvek_pdf_page_images. *path is null after any failure past
// the argument check; on success it is a string in the arena, and the file is left for the caller
// to remove.
int morvek_pdf_extract_image_ex(morvek_pdf_doc_t *doc, size_t page, size_t index, morvek_arena_t *arena,
                                char **path, bool raw) {
  if (!doc || !arena || !path) return MORVEK_PDF_EINVAL;
  *path = nullptr;
  heap text;
  size_t len = 0;
  morvek_pdf_image_ref_t e;
  int rc = page_entry(doc, page, index, text, len, &e);
  if (rc) return rc;
  switch (e.kind) {
    case MORVEK_PDF_IMAGE_XOBJECT: return morvek_pdf_extract_xobject_image(doc, e.object, arena, path, raw, false);
    case MORVEK_PDF_IMAGE_SMASK: return morvek_pdf_extract_xobject_image(doc, e.object, arena, path, raw, true);
    case MORVEK_PDF_IMAGE_INLINE:
      // An inline image has no object number, so the page's own object is passed along with its
      // place in the content.
      return morvek_pdf_extract_inline_image(doc, doc->pages[page], e.index, arena, path, raw);
    default: return MORVEK_PDF_EINVAL;
  }
}

// JPEG images are decoded, so the result is a PNG whatever the stored format.
int morvek_pdf_extract_image(morvek_pdf_doc_t *doc, size_t page, size_t index, morvek_arena_t *arena, char **path) {
  return morvek_pdf_extract_image_ex(doc, page, index, arena, path, false);
}

// raw matters only for JPEG data, which is written unchanged as a ".jpg" file; other images still
// come out as PNG.
int morvek_pdf_extract_image_raw(morvek_pdf_doc_t *doc, size_t page, size_t index, morvek_arena_t *arena,
                                 char **path) {
  return morvek_pdf_extract_image_ex(doc, page, index, arena, path, true);
}

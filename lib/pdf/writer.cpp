// PDF writer and its Helvetica text pages. Objects are streamed as they are
// made into a temporary beside the target; only a finished document is
// renamed into place, so a failed run never leaves a partial PDF (or
// damages the file it would have replaced).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "compress/zlib.h"
#include "pdf/pdf.h"
#include "runtime/platform/sys.h"
#include "runtime/text/utf8.h"

namespace {

// Standard Helvetica advance widths of the WinAnsi codes, 1/1000 em.
const uint16_t s_helvetica[256] = {
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,  // 0x00
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,  // 0x10
     278,  278,  355,  556,  556,  889,  667,  191,  333,  333,  389,  584,  278,  333,  278,  278,  // 0x20
     556,  556,  556,  556,  556,  556,  556,  556,  556,  556,  278,  278,  584,  584,  584,  556,  // 0x30
    1015,  667,  667,  722,  722,  667,  611,  778,  722,  278,  500,  667,  556,  833,  722,  778,  // 0x40
     667,  778,  722,  667,  611,  722,  667,  944,  667,  667,  611,  278,  278,  278,  469,  556,  // 0x50
     333,  556,  556,  500,  556,  556,  278,  556,  556,  222,  222,  500,  222,  833,  556,  556,  // 0x60
     556,  556,  333,  500,  278,  556,  500,  722,  500,  500,  500,  334,  260,  334,  584,    0,  // 0x70
     556,    0,  222,  556,  333, 1000,  556,  556,  333, 1000,  667,  333, 1000,    0,  611,    0,  // 0x80
       0,  222,  222,  333,  333,  350,  556, 1000,  333, 1000,  500,  333,  944,    0,  500,  667,  // 0x90
     278,  333,  556,  556,  556,  556,  260,  556,  333,  737,  370,  556,  584,  333,  737,  333,  // 0xA0
     400,  584,  333,  333,  333,  556,  537,  278,  333,  333,  365,  556,  834,  834,  834,  611,  // 0xB0
     667,  667,  667,  667,  667,  667, 1000,  722,  667,  667,  667,  667,  278,  278,  278,  278,  // 0xC0
     722,  722,  778,  778,  778,  778,  778,  584,  778,  722,  722,  722,  722,  667,  667,  611,  // 0xD0
     556,  556,  556,  556,  556,  556,  889,  500,  556,  556,  556,  556,  278,  278,  278,  278,  // 0xE0
     556,  556,  556,  556,  556,  556,  556,  584,  611,  556,  556,  556,  556,  500,  556,  500,  // 0xF0
};

// The 27 characters WinAnsi places at 0x80..0x9F, by code.
const uint16_t s_winansi_high[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// The width table is in 1/1000 of the font size, so a width in points is entry * size / 1000.
constexpr double kWidthUnits = 1000.0;

// Tells whether objects may still be added. finish clears the file pointer whether it succeeds or
// fails, so a document whose finish failed is refused here too, although finished is not set.
bool writable(const morvek_pdf_writer_t *w) { return w && !w->finished && w->file; }

// Writes raw bytes, zeros included, where putf would stop at the first zero of a string. A length
// of 0 succeeds without touching the file.
int put(morvek_pdf_writer_t *w, const void *p, size_t n) {
  if (n && fwrite(p, 1, n, w->file) != n) return MORVEK_PDF_EIO;
  return 0;
}

// The attribute lets the compiler check the arguments against the format: the format is parameter
// 2 and the values start at parameter 3.
int putf(morvek_pdf_writer_t *w, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int putf(morvek_pdf_writer_t *w, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vfprintf(w->file, fmt, ap);
  va_end(ap);
  return n < 0 ? MORVEK_PDF_EIO : 0;
}

// A null source is a valid "not set" and returns null without raising failed. The flag is only
// ever set, not cleared, so one flag can cover several calls in a row.
char *dup_or_null(const char *s, bool *failed) {
  if (!s) return nullptr;
  char *d = strdup(s);
  if (!d) *failed = true;
  return d;
}

// A page string: WinAnsi codes escaped for a literal string; the codes
// 0x80..0x9F (the typographic characters) as octal escapes.
void escape_codes(const std::string &codes, std::string &out) {
  // The output is cleared but keeps its storage, so a caller can reuse one string for line after
  // line.
  out.clear();
  for (unsigned char c : codes) {
    // Parentheses and backslash have a meaning inside a PDF literal string. Left bare, an
    // unbalanced ")" would end the string early.
    if (c == '(' || c == ')' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      // A raw carriage return in a literal string would be read as a line feed, so it is written
      // as an escape.
      out += "\\r";
    } else if (c >= 0x80 && c <= 0x9F) {
      char esc[8];
      // Three octal digits are always written, so a digit that follows in the text is not taken
      // into the escape: code 0x80 becomes \200.
      snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    } else if ((c >= 0x20 && c <= 0x7E) || c >= 0xA0) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('?');
    }
  }
}

// One source line as WinAnsi codes: UTF-8 decoded (an invalid byte stands
// for the Latin-1 character of its value); tab becomes a space and other
// controls "?" as the string escaper would show them; CR is kept (shown as
// \r); characters WinAnsi lacks become "?".
std::string line_codes(const char *p, size_t n) {
  std::string codes;
  size_t i = 0;
  while (i < n) {
    uint32_t cp = 0;
    int used = morvek_utf8_decode(p + i, n - i, &cp);
    // A decode that consumes nothing still advances by one byte, or the loop would never end.
    if (used <= 0) used = 1;
    i += static_cast<size_t>(used);
    if (cp == '\f') continue;  // form feeds are dropped
    unsigned char code;
    if (cp == '\t' || cp == '\n')
      code = ' ';
    else if (cp == '\r')
      code = '\r';
    else if (cp < 0x20)
      code = '?';
    else
      code = morvek_pdf_winansi_code(cp);
    // A code of 0 means WinAnsi has no such character. One code is stored per character kept, so
    // the caller can measure and cut the line by index.
    codes.push_back(static_cast<char>(code ? code : '?'));
  }
  return codes;
}

// The width in points: "e" is 556 in the table, so at size 12 it takes 6.672. Codes with a 0
// entry, such as the carriage return, add nothing to a line's width.
double code_width(unsigned char c, double size) { return s_helvetica[c] * size / kWidthUnits; }

// One Helvetica content stream under construction.
struct text_page {
  // Uncompressed operators, opened by start_page with BT and closed by flush_page with ET.
  std::string stream;
  // Lines shown so far. It decides when the page is full, and whether the next line is shown with
  // Tj or with '.
  size_t lines = 0;
};

// Ends the text object, compresses the stream and writes the page object followed by its content.
// The page refers to object 3, so ensure_helvetica has to run first. Afterwards pg still holds the
// closed stream, and start_page has to reset it before more text is added.
int flush_page(morvek_pdf_writer_t *w, text_page &pg) {
  pg.stream += "ET\n";
  uint8_t *z = nullptr;
  uint64_t zlen = 0;
  if (morvek_zlib_compress(reinterpret_cast<const uint8_t *>(pg.stream.data()), pg.stream.size(), w->arena, &z,
                           &zlen) != 0)
    return MORVEK_ERR_PDF_STREAM;
  if (!z) return MORVEK_PDF_ENOMEM;
  // Checked again for each page, because one call of add_text_page can produce many and may reach
  // the page limit on the way. Object numbers are taken only after this passes.
  int rc = morvek_pdf_writer_page_check(w);
  if (rc) return rc;
  int n = w->next_object;
  w->next_object += 2;
  char page[256];
  // Parent 2 is the page tree, which finish writes later. Content n + 1 is also a forward
  // reference, resolved through the cross-reference table.
  snprintf(page, sizeof page,
           "<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %g %g] /Contents %d 0 R /Resources << /Font << /F1 %d 0 R "
           ">> >> >>",
           2, w->page_width, w->page_height, n + 1, 3);
  rc = morvek_pdf_writer_mark_object(w, n);
  if (rc == 0) rc = morvek_pdf_writer_write_object(w, n, page);
  char dict[96];
  snprintf(dict, sizeof dict, "<< /Length %llu /Filter /FlateDecode >>\n", static_cast<unsigned long long>(zlen));
  if (rc == 0) rc = morvek_pdf_writer_write_stream(w, n + 1, dict, z, static_cast<size_t>(zlen));
  if (rc == 0) rc = morvek_pdf_writer_page_done(w, static_cast<uint32_t>(n));
  return rc;
}

// Opens a text object with font, leading and the first baseline at the top left margin. It
// overwrites the whole stream, so the previous page has to be flushed before.
void start_page(const morvek_pdf_writer_t *w, text_page &pg) {
  char head[256];
  snprintf(head, sizeof head, "BT\n/F1 %g Tf\n%g TL\n%g %g Td\n", w->font_size, w->leading, w->margin,
           w->page_height - w->margin);
  pg.stream = head;
  pg.lines = 0;
}

// Literal string of the document information: UTF-8 that is not plain ASCII
// as UTF-16BE with a byte-order mark, so readers show it as written.
std::string info_string(const char *s) {
  size_t n = strlen(s);
  bool ascii = true;
  for (size_t i = 0; i < n; i++) ascii = ascii && static_cast<unsigned char>(s[i]) < 0x80;
  // Plain ASCII needs no conversion, and bytes that are not valid UTF-8 cannot be converted, so
  // both go through the byte escaper. Its buffer allows two bytes for each input byte plus the
  // terminator, so nothing is cut off.
  if (ascii || !morvek_utf8_valid(s, n)) {
    std::string out(2 * n + 1, '\0');
    size_t k = morvek_pdf_escape_string(s, n, out.data(), out.size());
    out.resize(k);
    return out;
  }
  // The two leading bytes are the byte-order mark. For "é" the string becomes FE FF 00 E9, written
  // below as \376\377\000\351.
  std::string be = "\xFE\xFF";
  for (size_t i = 0; i < n;) {
    uint32_t cp = 0;
    int used = morvek_utf8_decode(s + i, n - i, &cp);
    i += used > 0 ? static_cast<size_t>(used) : 1;
    auto unit = [&be](uint32_t u) {
      be.push_back(static_cast<char>(u >> 8));
      be.push_back(static_cast<char>(u & 0xFF));
    };
    // Code points above U+FFFF take two units, high surrogate first. The rest fit in one.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  std::string out;
  // Escaping works on the bytes of the UTF-16 text, since either half of a unit may equal a
  // parenthesis or backslash. Zero bytes become \000, so the result holds no NUL and can be
  // printed through c_str().
  for (unsigned char c : be) {
    if (c == '(' || c == ')' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c <= 0x7E) {
      out.push_back(static_cast<char>(c));
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
    }
  }
  return out;
}

}  // namespace

// ---- Shared helpers ------------------------------------------------------------------

int morvek_pdf_helvetica_width(unsigned char code) { return s_helvetica[code]; }

// Returns 0 for a character WinAnsi lacks. ASCII and U+00A0..U+00FF keep their value, and the rest
// is searched by position: U+2022 sits at index 21 and gives 0x95. Empty slots are skipped, as
// otherwise code point 0 would match the first of them.
unsigned char morvek_pdf_winansi_code(uint32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
  for (int i = 0; i < 32; i++)
    if (s_winansi_high[i] && s_winansi_high[i] == cp) return static_cast<unsigned char>(0x80 + i);
  return 0;
}

// Appends formatted text at *length and grows the buffer by doubling. Any failure after the
// argument check frees the buffer and sets the caller's pointer to null, so the text gathered
// before is lost as well.
int morvek_pdf_buf_appendf(char **buffer, size_t *capacity, size_t *length, const char *fmt, ...) {
  if (!buffer || !capacity || !length || !fmt) return MORVEK_PDF_EINVAL;
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  // The arguments are walked twice, once to measure and once to print. A va_list cannot be reused
  // after vsnprintf, hence the copy.
  va_copy(copy, ap);
  int need = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  if (need < 0) {
    va_end(ap);
    free(*buffer);
    *buffer = nullptr;
    return MORVEK_PDF_ENOMEM;
  }
  // One byte beyond the text is kept for the terminator. Starting from no capacity, 200 characters
  // need 201 bytes, so 128 doubles to 256.
  size_t cap = *capacity ? *capacity : 128;
  while (cap < *length + static_cast<size_t>(need) + 1) {
    // Doubling past this point would wrap around and leave the loop with a buffer that is too
    // small.
    if (cap > SIZE_MAX / 2) {
      va_end(ap);
      free(*buffer);
      *buffer = nullptr;
      return MORVEK_PDF_ENOMEM;
    }
    cap *= 2;
  }
  if (cap != *capacity || !*buffer) {
    // The result goes to a separate pointer because realloc leaves the old block allocated when it
    // fails, and that block still has to be freed.
    char *grown = static_cast<char *>(realloc(*buffer, cap));
    if (!grown) {
      va_end(ap);
      free(*buffer);
      *buffer = nullptr;
      return MORVEK_PDF_ENOMEM;
    }
    *buffer = grown;
    *capacity = cap;
  }
  vsnprintf(*buffer + *length, cap - *length, fmt, ap);
  va_end(ap);
  *length += static_cast<size_t>(need);
  return 0;
}

int morvek_pdf_is_printable_latin1(unsigned char c) { return (c >= 0x20 && c <= 0x7E) || c >= 0xA0; }

// Returns the number of bytes written without the terminator. Output that does not fit is cut
// short and still terminated. Unlike escape_codes, it shows 0x80..0x9F as "?" and turns tab, line
// feed and form feed into spaces.
size_t morvek_pdf_escape_string(const char *source, size_t length, char *dst, size_t size) {
  if (!dst || size == 0) return 0;
  size_t k = 0;
  if (size <= 2 || !source) {
    dst[0] = '\0';
    return 0;
  }
  for (size_t i = 0; i < length; i++) {
    // One step may write two bytes, and the terminator needs a third, so an escape is never split.
    // With size 6, "ab(cd" gives ab\( and stops there.
    if (size - k < 3) break;
    unsigned char c = static_cast<unsigned char>(source[i]);
    if (c == '(' || c == ')' || c == '\\') {
      dst[k++] = '\\';
      dst[k++] = static_cast<char>(c);
    } else if (c == '\r') {
      dst[k++] = '\\';
      dst[k++] = 'r';
    } else if (c == '\t' || c == '\n' || c == '\f') {
      dst[k++] = ' ';
    } else if (morvek_pdf_is_printable_latin1(c)) {
      dst[k++] = static_cast<char>(c);
    } else {
      dst[k++] = '?';
    }
  }
  dst[k] = '\0';
  return k;
}

// Builds only the name template in the temporary directory and creates no file. The six X at the
// end are what mkostemp replaces. A name that does not fit is an error, since a cut template would
// lose them.
int morvek_pdf_temp_path(char *buffer, size_t size, const char *prefix) {
  if (!buffer || size == 0) return -1;
  char dir[4096];
  if (morvek_sys_tmpdir(dir, sizeof dir) != 0) return -1;
  int n = snprintf(buffer, size, "%s/%sXXXXXX", dir, prefix ? prefix : "");
  return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : 0;
}

// ---- Writer ---------------------------------------------------------------------------

int morvek_pdf_writer_open(morvek_pdf_writer_t **out, const char *path) {
  // Either hands over a writer with the header already written, or leaves *out null and releases
  // what was built so far. The caller releases the writer with close, whether or not it was
  // finished.
  if (!out || !path) return MORVEK_PDF_EINVAL;
  *out = nullptr;
  // Zeroed memory matters here: close may run on a half-built writer and relies on unset pointers
  // being null.
  auto *w = static_cast<morvek_pdf_writer_t *>(calloc(1, sizeof(morvek_pdf_writer_t)));
  if (!w) return MORVEK_PDF_ENOMEM;
  w->path = strdup(path);
  w->arena = morvek_arena_new(4096);
  // Numbers 1 to 3 are reserved for the catalog, the page tree and Helvetica, which other objects
  // refer to by fixed number.
  w->next_object = 4;
  w->page_width = 612;
  w->page_height = 792;
  w->margin = 50;
  w->font_size = 12;
  w->leading = 14.4;
  // Both allocations are tested together, after the fields are set, so that close can clean up
  // whichever one succeeded.
  if (!w->path || !w->arena) {
    morvek_pdf_writer_close(w);
    return MORVEK_PDF_ENOMEM;
  }
  // A link to a regular file is replaced at the file it names; any other
  // existing target that is no regular file is written as it is.
  std::string target = path;
  struct stat st;
  bool exists = stat(path, &st) == 0;
  if (exists && S_ISREG(st.st_mode)) {
    char real[PATH_MAX];
    if (realpath(path, real)) target = real;
  }
  if (exists && !S_ISREG(st.st_mode)) {
    w->file = fopen(path, "wbe");
    if (!w->file) {
      // errno is saved first because the calls made by close may change it. The caller gets it
      // negated.
      int e = errno;
      morvek_pdf_writer_close(w);
      return -e;
    }
    w->direct = 1;
  } else {
    int rc = morvek_file_atomic_begin(&w->atomic, target.c_str());
    if (rc) {
      morvek_pdf_writer_close(w);
      return rc == MORVEK_ATOMIC_EIO ? MORVEK_PDF_EIO : rc;
    }
    w->file = morvek_file_atomic_stream(&w->atomic);
    // A replaced file keeps its permission bits. A new one gets what an ordinary create would
    // give: umask 022 leaves 0644.
    mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~morvek_sys_umask());
    (void)fchmod(fileno(w->file), mode);
  }
  // The four bytes above 127 in the comment line mark the file as binary for programs that would
  // otherwise treat it as text. The terminating zero of the array is not written.
  static const char header[] = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  if (put(w, header, sizeof header - 1) != 0) {
    morvek_pdf_writer_close(w);
    return MORVEK_PDF_EIO;
  }
  *out = w;
  return 0;
}

// Accepted only before the first page. A width or height that is not positive keeps its current
// value, and so does a negative margin, while a margin of 0 is allowed.
int morvek_pdf_writer_set_page(morvek_pdf_writer_t *w, double width, double height, double margin) {
  if (!writable(w) || w->page_count) return MORVEK_PDF_EINVAL;
  if (width > 0) w->page_width = width;
  if (height > 0) w->page_height = height;
  if (margin >= 0) w->margin = margin;
  return 0;
}

// Like set_page, refused once a page exists. A value of 0 or less leaves that setting unchanged.
int morvek_pdf_writer_set_font(morvek_pdf_writer_t *w, double size, double leading) {
  if (!writable(w) || w->page_count) return MORVEK_PDF_EINVAL;
  if (size > 0) w->font_size = size;
  if (leading > 0) w->leading = leading;
  return 0;
}

int morvek_pdf_writer_set_info(morvek_pdf_writer_t *w, const char *title, const char *author, const char *producer) {
  if (!writable(w)) return MORVEK_PDF_EINVAL;
  bool failed = false;
  // All copies are made before any old value is freed, so running out of memory leaves the earlier
  // information intact. A null argument clears its field. Unlike page and font settings, this may
  // change until finish, which is where the values are written.
  char *t = dup_or_null(title, &failed), *a = dup_or_null(author, &failed), *p = dup_or_null(producer, &failed);
  if (failed) {
    free(t);
    free(a);
    free(p);
    return MORVEK_PDF_ENOMEM;
  }
  free(w->title);
  free(w->author);
  free(w->producer);
  w->title = t;
  w->author = a;
  w->producer = p;
  return 0;
}

size_t morvek_pdf_writer_page_count(const morvek_pdf_writer_t *w) { return w ? w->page_count : 0; }

// Records the current file position as the start of object n, so it has to be called immediately
// before that object's first byte. Object n lives in slot n - 1.
int morvek_pdf_writer_mark_object(morvek_pdf_writer_t *w, int n) {
  if (!w || n < 1) return MORVEK_PDF_EINVAL;
  off_t pos = ftello(w->file);
  if (pos < 0) return MORVEK_PDF_EIO;
  size_t need = static_cast<size_t>(n);
  if (need > w->offsets_cap) {
    size_t cap = w->offsets_cap ? w->offsets_cap : 64;
    while (cap < need) cap *= 2;
    auto *grown = static_cast<int64_t *>(realloc(w->offsets, cap * sizeof(int64_t)));
    if (!grown) return MORVEK_PDF_ENOMEM;
    // New slots start at -1, which finish takes as "never written". Position 0 could not serve as
    // clearly, being a valid file offset.
    for (size_t i = w->offsets_cap; i < cap; i++) grown[i] = -1;
    w->offsets = grown;
    w->offsets_cap = cap;
  }
  w->offsets[n - 1] = static_cast<int64_t>(pos);
  // The highest number marked sets the length of the cross-reference table.
  if (need > w->highest) w->highest = need;
  return 0;
}

// Writes the object without recording where it starts, so the caller marks it first. The body is a
// C string, which is why binary data goes through write_stream.
int morvek_pdf_writer_write_object(morvek_pdf_writer_t *w, int n, const char *body) {
  return putf(w, "%d 0 obj\n%s\nendobj\n", n, body ? body : "");
}

// Marks the object itself, unlike write_object. The dictionary has to end in a line feed, since
// the stream keyword follows it directly, and its Length has to equal len; the line feed before
// endstream is not counted.
int morvek_pdf_writer_write_stream(morvek_pdf_writer_t *w, int n, const char *dict, const uint8_t *data,
                                   size_t len) {
  int rc = morvek_pdf_writer_mark_object(w, n);
  if (rc) return rc;
  rc = putf(w, "%d 0 obj\n%sstream\n", n, dict);
  if (rc == 0) rc = put(w, data, len);
  if (rc == 0) rc = putf(w, "\nendstream\nendobj\n");
  return rc;
}

int morvek_pdf_writer_ensure_helvetica(morvek_pdf_writer_t *w) {
  if (!writable(w)) return MORVEK_PDF_EINVAL;
  // The font is written once, when a page first asks for it, and then shared by number. The flag
  // is set only after a successful write.
  if (w->helvetica_written) return 0;
  int rc = morvek_pdf_writer_mark_object(w, 3);
  if (rc) return rc;
  rc = morvek_pdf_writer_write_object(w, 3,
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  if (rc) return rc;
  w->helvetica_written = true;
  return 0;
}

int morvek_pdf_writer_page_check(const morvek_pdf_writer_t *w) {
  if (!writable(w)) return MORVEK_PDF_EINVAL;
  if (w->page_count >= MORVEK_PDF_WRITER_MAX_PAGES) return MORVEK_ERR_PDF_WRITER_FULL;
  return 0;
}

// Appends a page object's number to the list that finish turns into Kids, so the order of these
// calls is the page order. The count also locks the page and font settings.
int morvek_pdf_writer_page_done(morvek_pdf_writer_t *w, uint32_t n) {
  if (w->page_count >= w->pages_cap) {
    size_t cap = w->pages_cap ? w->pages_cap * 2 : 16;
    auto *grown = static_cast<uint32_t *>(realloc(w->pages, cap * sizeof(uint32_t)));
    if (!grown) return MORVEK_PDF_ENOMEM;
    w->pages = grown;
    w->pages_cap = cap;
  }
  w->pages[w->page_count++] = n;
  return 0;
}

// Lays the text out in Helvetica over as many pages as it needs. Pages filled along the way are
// written at once, so after an error or interrupt those already flushed stay in the document. A
// null text counts as empty and still yields one page.
int morvek_pdf_writer_add_text_page(morvek_pdf_writer_t *w, const char *text) {
  int rc = morvek_pdf_writer_page_check(w);
  if (rc) return rc;
  rc = morvek_pdf_writer_ensure_helvetica(w);
  if (rc) return rc;
  const double avail = w->page_width - 2 * w->margin;
  size_t per_page = 1;
  if (w->leading > 0) {
    // With the defaults, (792 - 100) / 14.4 is 48.05, so 48 lines. A page always takes at least
    // one line, even when the margins leave no room, and the upper bound keeps the conversion to
    // an integer in range.
    double fit = (w->page_height - 2 * w->margin) / w->leading;
    if (fit >= 1) per_page = fit > 1e9 ? 1000000000 : static_cast<size_t>(fit);
  }
  text_page pg;
  start_page(w, pg);
  std::string shown;
  // Shows one segment, starting a further page when this one is full.
  auto show = [&](const std::string &codes) -> int {
    // The full page is flushed only when another line arrives, so text that exactly fills a page
    // does not leave an empty one behind it.
    if (pg.lines >= per_page) {
      int r = flush_page(w, pg);
      if (r) return r;
      start_page(w, pg);
    }
    escape_codes(codes, shown);
    pg.stream += "(";
    pg.stream += shown;
    // Td has already placed the first line, so it uses Tj. Later lines use ', which moves down by
    // the leading before showing.
    pg.stream += pg.lines == 0 ? ") Tj\n" : ") '\n";
    pg.lines++;
    return 0;
  };
  const char *t = text ? text : "";
  size_t len = strlen(t);
  size_t start = 0;
  for (;;) {
    if (morvek_intr_check()) return MORVEK_PDF_EINTR;
    // The search covers only the rest of the text. Without a further line feed the segment runs to
    // the end and the loop stops after it.
    const char *nl = static_cast<const char *>(memchr(t + start, '\n', len - start));
    size_t end = nl ? static_cast<size_t>(nl - t) : len;
    std::string codes = line_codes(t + start, end - start);
    double width = 0;
    for (unsigned char c : codes) width += code_width(c, w->font_size);
    // When the margins leave no width, wrapping is pointless and the line is shown whole. An empty
    // line has width 0 and also passes here, so blank lines are kept.
    if (avail <= 0 || width <= avail) {
      rc = show(codes);
      if (rc) return rc;
    } else {
      size_t off = 0;
      while (off < codes.size()) {
        // The longest run of codes that fits, at least one.
        double run = 0;
        size_t stop = off;
        while (stop < codes.size()) {
          double cw = code_width(static_cast<unsigned char>(codes[stop]), w->font_size);
          // The test for stop > off lets the first code through even if it alone is too wide, so
          // each round consumes something and the loop ends.
          if (stop > off && run + cw > avail) break;
          run += cw;
          stop++;
        }
        size_t seg_end = stop;
        size_t next = stop;
        if (stop < codes.size()) {
          // The last space among off+2 .. stop (the code right after the window included).
          size_t space = std::string::npos;
          for (size_t k = stop + 1; k-- > off + 2;)
            if (codes[k] == ' ') {
              space = k;
              break;
            }
          // If four codes fit in "ab cdef", stop is 4 and the space found is at 2: "ab" is shown
          // and the next line starts at "cdef". Without a usable space the word is cut at stop.
          if (space != std::string::npos) seg_end = next = space;
        }
        rc = show(codes.substr(off, seg_end - off));
        if (rc) return rc;
        // Spaces at the break are skipped, so a continued line does not start with them, and a
        // line ending in spaces does not produce an empty one.
        off = next;
        while (off < codes.size() && codes[off] == ' ') off++;
      }
    }
    if (!nl) break;
    start = end + 1;
    if (start == len) {
      // A trailing line feed adds one empty line, where it still fits.
      if (pg.lines < per_page) {
        pg.stream += "() '\n";
        pg.lines++;
      }
      break;
    }
  }
  // The last page is always still open here, as show flushes only to make room for another line.
  return flush_page(w, pg);
}

// Writes what could not be known earlier, then the cross-reference table and trailer, and puts the
// file in place. It works once: success sets finished, and failure drops the stream, so a second
// call is refused either way and only close remains.
int morvek_pdf_writer_finish(morvek_pdf_writer_t *w) {
  if (!writable(w)) return MORVEK_PDF_EINVAL;
  // The page tree comes after the pages because its Kids and Count are complete only now. The
  // pages already name it as their Parent.
  int rc = morvek_pdf_writer_mark_object(w, 2);
  if (rc == 0) rc = putf(w, "%d 0 obj\n<< /Type /Pages /Kids [", 2);
  for (size_t i = 0; rc == 0 && i < w->page_count; i++) {
    if (morvek_intr_check()) {
      rc = MORVEK_PDF_EINTR;
      break;
    }
    rc = putf(w, "%u 0 R ", w->pages[i]);
  }
  if (rc == 0) rc = putf(w, "] /Count %zu >>\nendobj\n", w->page_count);
  if (rc == 0) rc = morvek_pdf_writer_mark_object(w, 1);
  if (rc == 0) rc = morvek_pdf_writer_write_object(w, 1, "<< /Type /Catalog /Pages 2 0 R >>");
  int info = 0;
  if (rc == 0 && (w->title || w->author || w->producer)) {
    // The number is taken from next_object only when there is information to write, so 0 can stand
    // for "no Info entry" in the trailer below.
    info = w->next_object++;
    rc = morvek_pdf_writer_mark_object(w, info);
    if (rc == 0) rc = putf(w, "%d 0 obj\n<<", info);
    const char *keys[3] = {"Title", "Author", "Producer"};
    const char *vals[3] = {w->title, w->author, w->producer};
    for (int i = 0; rc == 0 && i < 3; i++)
      if (vals[i]) rc = putf(w, " /%s (%s)", keys[i], info_string(vals[i]).c_str());
    if (rc == 0) rc = putf(w, " >>\nendobj\n");
  }
  // The position is taken before the table is written, because startxref has to point at the
  // "xref" keyword.
  off_t xref = rc == 0 ? ftello(w->file) : -1;
  if (rc == 0 && xref < 0) rc = MORVEK_PDF_EIO;
  // The table has one entry more than the highest object, for the free entry 0. One Helvetica page
  // on a new writer uses objects 1 to 5, giving "0 6". Each entry has to be exactly 20 bytes, line
  // ending included, since readers compute its place.
  if (rc == 0) rc = putf(w, "xref\n0 %zu\n0000000000 65535 f\r\n", w->highest + 1);
  for (size_t i = 0; rc == 0 && i < w->highest; i++) {
    // An object number never written (Helvetica in a document without
    // pages) is listed as free, so readers do not look for it.
    if (w->offsets[i] < 0)
      rc = putf(w, "0000000000 65535 f\r\n");
    else
      rc = putf(w, "%010lld 00000 n\r\n", static_cast<long long>(w->offsets[i]));
  }
  if (rc == 0) {
    if (info)
      rc = putf(w, "trailer\n<< /Size %zu /Root %d 0 R /Info %d 0 R >>\nstartxref\n%lld\n%%%%EOF\n", w->highest + 1, 1,
                info, static_cast<long long>(xref));
    else
      rc = putf(w, "trailer\n<< /Size %zu /Root %d 0 R >>\nstartxref\n%lld\n%%%%EOF\n", w->highest + 1, 1,
                static_cast<long long>(xref));
  }
  if (rc == 0) {
    if (w->direct) {
      // Buffered writes may fail only when flushed, so the flush, the stream's error flag and the
      // close are all checked. fclose runs even after a failed flush, and the pointer is cleared
      // because the stream must not be closed twice.
      if (fflush(w->file) != 0 || ferror(w->file)) rc = MORVEK_PDF_EIO;
      if (fclose(w->file) != 0 && rc == 0) rc = MORVEK_PDF_EIO;
      w->file = nullptr;
    } else {
      rc = morvek_file_atomic_commit(&w->atomic, 0);
      w->file = nullptr;
      if (rc == MORVEK_ATOMIC_EIO) rc = MORVEK_PDF_EIO;
    }
  }
  if (rc) {
    // Nothing of a failed document reaches the target.
    if (w->direct && w->file) {
      fclose(w->file);
    } else {
      morvek_file_atomic_abort(&w->atomic);
    }
    // With the file pointer cleared, writable refuses all further use of this writer, and close
    // does not touch the stream again.
    w->file = nullptr;
    return rc;
  }
  w->finished = true;
  return 0;
}

// Releases the writer in any state, including one that open only half built. It does not finish
// the document: an unfinished temporary is abandoned and the target keeps its old content. Null is
// accepted.
void morvek_pdf_writer_close(morvek_pdf_writer_t *w) {
  if (!w) return;
  if (w->direct) {
    if (w->file) fclose(w->file);
  } else {
    morvek_file_atomic_abort(&w->atomic);  // nothing when committed
  }
  // The compressed streams were made with this arena and are not freed one by one, so they last
  // until here.
  morvek_arena_free(w->arena);
  free(w->path);
  free(w->offsets);
  free(w->pages);
  free(w->title);
  free(w->author);
  free(w->producer);
  free(w);
}

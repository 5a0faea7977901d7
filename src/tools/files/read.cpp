// read_file and hex_dump: the agent's view of one file, as numbered lines
// (paged by offset/limit or line ranges), base64 for images, a hex preview for
// binaries, or a hex dump of a byte range. Every regular file opened is
// recorded in the read-before-edit registry. Neither tool ever follows a final
// symbolic link when opening, nor holds a file over 10 MiB in memory.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/platform/sys.h"
#include "runtime/term/spinner.h"
#include "runtime/text/base64.h"
#include "tools/families.h"
#include "tools/files/files.h"
#include "tools/framework/policy.h"
#include "tools/framework/readreg.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"

// ---- Shared pieces ------------------------------------------------------------------

FILE *morvek_tools_open_read(const char *path) {
  // errno is set by hand so that a caller can report any null result with strerror(errno), as the
  // readers below do.
  if (!path) {
    errno = EINVAL;
    return nullptr;
  }
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link; links in earlier
  // components are still followed. O_CLOEXEC keeps the descriptor from child programs that are
  // started meanwhile.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "rb");
  if (!f) {
    // close can change errno, so the reason fdopen failed is kept across it. When fdopen succeeds
    // the stream owns the descriptor, and fclose releases both.
    int e = errno;
    close(fd);
    errno = e;
  }
  return f;
}

// Makes room for extra more bytes plus a terminator. Failure is sticky: once failed is set, later
// appends do nothing, which lets callers make a long series of them and test the flag once at the
// end.
static bool buf_reserve(morvek_hexdump_buf_t *b, size_t extra) {
  if (b->failed) return false;
  size_t need = b->length + extra + 1;
  // If the sum wraps round it comes out smaller than the current length. Treating that as failure
  // avoids a tiny allocation followed by a large copy.
  if (need < b->length) return b->failed = true, false;
  if (need <= b->capacity) return true;
  size_t cap = b->capacity ? b->capacity : 4096;
  // Doubling keeps the number of reallocations low. With 4000 bytes held and 5000 to add, need is
  // 9001, and the capacity goes from 4096 through 8192 to 16384. The test before each doubling
  // keeps it from overflowing.
  while (cap < need) {
    if (cap > SIZE_MAX / 2) return b->failed = true, false;
    cap *= 2;
  }
  char *p = static_cast<char *>(realloc(b->data, cap));
  // A failed realloc leaves the old block alive and still held in b->data, so
  // morvek_hexdump_release can free it.
  if (!p) return b->failed = true, false;
  b->data = p;
  b->capacity = cap;
  return true;
}

// The text must not point into the buffer itself, because growing may move the block before the
// copy. A length of 0 is allowed and still leaves a terminated string.
int morvek_hexdump_append(morvek_hexdump_buf_t *b, const char *text, size_t len) {
  if (!b || !buf_reserve(b, len)) return -1;
  if (len) memcpy(b->data + b->length, text, len);
  b->length += len;
  b->data[b->length] = 0;
  return 0;
}

// Formats into a small stack array first, since most lines are short. Only a longer result is
// formatted a second time, straight into the buffer.
int morvek_hexdump_appendf(morvek_hexdump_buf_t *b, const char *fmt, ...) {
  if (!b || b->failed) return -1;
  char stack[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(stack, sizeof stack, fmt, ap);
  va_end(ap);
  if (n < 0) return b->failed = true, -1;
  // vsnprintf returns the length without the terminator, so 255 characters still fit the array and
  // 256 do not.
  if (static_cast<size_t>(n) < sizeof stack) return morvek_hexdump_append(b, stack, static_cast<size_t>(n));
  if (!buf_reserve(b, static_cast<size_t>(n))) return -1;
  // The first call used up the argument list, so it must be started again. The n + 1 bytes written
  // here are covered by buf_reserve, which counts the terminator itself.
  va_start(ap, fmt);
  vsnprintf(b->data + b->length, static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  b->length += static_cast<size_t>(n);
  return 0;
}

// Resetting the whole record also clears failed, so the buffer can be used again and a second
// release is harmless.
void morvek_hexdump_release(morvek_hexdump_buf_t *b) {
  if (!b) return;
  free(b->data);
  *b = {};
}

// Moves the text into the arena and frees the heap block in all cases; the caller must not use the
// buffer's old text afterwards. Null means that an append had failed or the arena had no room. A
// buffer never written to gives an empty string, not null.
const char *morvek_hexdump_finish(morvek_hexdump_buf_t *b, morvek_arena_t *arena) {
  const char *r = nullptr;
  if (!b->failed) r = b->length ? morvek_arena_strndup(arena, b->data, b->length) : morvek_arena_strdup(arena, "");
  morvek_hexdump_release(b);
  return r;
}

// The widths are minimums, padded with zeros. Offset 256 prints as 0000000256 in base 10,
// 00000000400 in base 8 and 00000100 otherwise; larger offsets simply widen the column.
int morvek_hexdump_offset(morvek_hexdump_buf_t *b, size_t offset, int base) {
  if (base == 10) return morvek_hexdump_appendf(b, "%010zu  ", offset);
  if (base == 8) return morvek_hexdump_appendf(b, "%011zo  ", offset);
  return morvek_hexdump_appendf(b, "%08zx  ", offset);
}

// Bytes outside 32..126 become dots, so control bytes and parts of multi-byte characters cannot
// disturb the row. Only the n real bytes are shown, even when the row is short.
int morvek_hexdump_gutter(morvek_hexdump_buf_t *b, const unsigned char *row, size_t n) {
  if (morvek_hexdump_append(b, " |", 2)) return -1;
  for (size_t i = 0; i < n; i++) {
    char c = row[i] >= 32 && row[i] <= 126 ? static_cast<char>(row[i]) : '.';
    if (morvek_hexdump_append(b, &c, 1)) return -1;
  }
  return morvek_hexdump_append(b, "|", 1);
}

// Lets callers pass a formatted arena string directly: if that allocation failed, the null becomes
// a fixed message. The code goes through unchanged, so it also serves for a plain success text
// with code 0.
static int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "out of memory";
  return code;
}

// Never fails: a missing value or one of another type gives def, and numbers too large for 32 bits
// stop at the nearest limit. Range rules are left to each caller.
int32_t morvek_files_arg_int(const morvek_json_value_t *v, int32_t def) {
  if (!v) return def;
  if (v->type == MORVEK_JSON_INT)
    return static_cast<int32_t>(std::clamp<int64_t>(v->integer, INT32_MIN, INT32_MAX));
  if (v->type == MORVEK_JSON_DOUBLE) {
    double d = v->number;
    // NaN fails every comparison, so it has to be caught before the limit tests.
    if (d != d) return 0;
    // The limits are tested first because converting an out-of-range double to an integer is
    // undefined. Within range the fraction is dropped toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(d);
  }
  return def;
}

// ---- Suffix tables --------------------------------------------------------------------

namespace {
// Texts are inline so the tables stay in plain read-only data (no relocation at start-up).
struct suffix_row {
  // Both arrays need room for the terminator: a suffix may have 11 characters and a label 19. A
  // longer literal does not compile.
  char suffix[12];
  char label[20];
};
}  // namespace

// These labels only fill the header line of a text answer and do not decide how a file is read. A
// suffix without a row is labelled text/plain by the readers.
static const suffix_row s_type_labels[] = {
    {".md", "text/markdown"},     {".markdown", "text/markdown"}, {".c", "text/x-c"},
    {".h", "text/x-c"},           {".cpp", "text/x-c++"},         {".cc", "text/x-c++"},
    {".hpp", "text/x-c++"},       {".hh", "text/x-c++"},          {".py", "text/x-python"},
    {".js", "text/javascript"},   {".mjs", "text/javascript"},    {".jsx", "text/javascript"},
    {".ts", "text/typescript"},   {".tsx", "text/typescript"},    {".json", "application/json"},
    {".yaml", "text/yaml"},       {".yml", "text/yaml"},          {".toml", "application/toml"},
    {".sh", "text/x-sh"},         {".bash", "text/x-sh"},         {".zsh", "text/x-sh"},
    {".html", "text/html"},       {".htm", "text/html"},          {".css", "text/css"},
    {".rs", "text/x-rust"},       {".go", "text/x-go"},           {".java", "text/x-java"},
    {".rb", "text/x-ruby"},       {".php", "text/x-php"},         {".swift", "text/x-swift"},
    {".kt", "text/x-kotlin"},     {".xml", "text/xml"},           {".svg", "image/svg+xml"},
    {".sql", "text/x-sql"},       {".txt", "text/plain"},         {".csv", "text/csv"},
    {".ini", "text/plain"},       {".conf", "text/plain"},        {".m4", "text/plain"},
    {".ac", "text/plain"},        {".am", "text/plain"}};

// A match here sends the file to read_image before its contents are looked at. ".svg" is absent,
// so such files are read as text with numbered lines.
static const suffix_row s_images[] = {{".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
                                      {".gif", "image/gif"},   {".webp", "image/webp"}, {".bmp", "image/bmp"},
                                      {".ico", "image/x-icon"}};

// Consulted only for files read whole into memory, where the suffix alone is enough to call a file
// binary. The streaming reader judges by the first bytes instead.
static const char s_binary_suffixes[][8] = {
    ".exe", ".dll", ".so",  ".dylib", ".wasm", ".zip", ".gz",  ".bz2", ".xz",  ".7z",
    ".rar", ".tar", ".pdf", ".tiff",  ".psd",  ".mp3", ".mp4", ".avi", ".mov", ".mkv",
    ".wav", ".ogg", ".flac", ".iso",  ".img",  ".dmg", ".pyc", ".pyo", ".class"};

// From the last "." to the end; NULL when there is none or it lies in a
// folder name.
static const char *suffix_of(const char *path) {
  // "x.tar.gz" gives ".gz" and ".bashrc" gives itself. For "/a.b/file" the last dot belongs to the
  // folder, which the slash after it reveals, so there is no suffix.
  const char *dot = strrchr(path, '.');
  if (!dot || strchr(dot, '/')) return nullptr;
  return dot;
}

// The array is taken by reference so that its length is known and no end row is needed. Case is
// ignored, so ".PNG" finds ".png"; a null suffix finds nothing.
template <size_t N>
static const char *lookup(const suffix_row (&table)[N], const char *suffix) {
  if (!suffix) return nullptr;
  for (const suffix_row &r : table)
    if (strcasecmp(r.suffix, suffix) == 0) return r.label;
  return nullptr;
}

static bool binary_suffix(const char *suffix) {
  if (!suffix) return false;
  for (const char *s : s_binary_suffixes)
    if (strcasecmp(s, suffix) == 0) return true;
  return false;
}

// ---- read_file ------------------------------------------------------------------------

enum {
  // Applies to the raw bytes of the image; base64 then makes the text about a third longer.
  READ_IMAGE_MAX = 5242880,
  // Files up to and including this size are loaded whole; larger ones go through read_streaming.
  READ_MEMORY_MAX = 10485760,
  // Measured in bytes, not characters. The marker text in line_pager::line spells the number out,
  // so it must be changed there as well.
  READ_LINE_MAX = 2000,
  // Also sizes the array in read_file_handler that parse_ranges fills. The error text and the
  // schema repeat the number.
  READ_RANGES_MAX = 16,
  // Used only when 'limit' is absent or not a number. A given limit below 1 means no limit to the
  // pager.
  READ_DEFAULT_LIMIT = 2000
};

static const char s_ranges_msg[] =
    "read_file: 'ranges' must be an array of [start,end] integer pairs (1-indexed, start<=end, up to 16 ranges)";

namespace {
// Line numbers are 1-based and both ends are included, so 5,5 is a single line.
struct line_range {
  int32_t start, end;
};

// Which lines are shown and how: shared by the in-memory and streaming paths.
struct line_pager {
  line_pager(const line_range *r, int n, int32_t off, int32_t lim, morvek_hexdump_buf_t *o, morvek_arena_t *a)
      : ranges(r), nranges(n), offset(off), limit(lim), out(o), arena(a) {}
  // Borrowed, and must be sorted and disjoint as parse_ranges leaves them, because the cursor only
  // moves forward.
  const line_range *ranges;
  int nranges;
  // Ignored when there are ranges. Offsets 0 and 1 both begin at the first line, and a limit below
  // 1 means no limit.
  int32_t offset, limit;
  morvek_hexdump_buf_t *out;
  morvek_arena_t *arena;
  int shown = 0;
  int cursor = 0;       // first kept range that may still hold lines
  int last_range = -1;  // range of the last shown line

  bool done() const { return nranges == 0 ? (limit > 0 && shown >= limit) : cursor >= nranges; }

  // Shows or skips line `no` (1-based); false when memory ran out.
  bool line(int64_t no, const char *p, size_t len) {
    // Lines must arrive in rising order, without their newline. A skipped line also returns true,
    // so the caller's loop goes on.
    if (nranges == 0) {
      if (no < offset || (limit > 0 && shown >= limit)) return true;
    } else {
      while (cursor < nranges && no > ranges[cursor].end) cursor++;
      if (cursor >= nranges || no < ranges[cursor].start) return true;
      if (last_range >= 0 && last_range != cursor && morvek_hexdump_append(out, "---\n", 4)) return false;
      last_range = cursor;
    }
    size_t keep = len;
    // p[keep] is the first byte dropped. While it is a UTF-8 continuation byte, the cut moves
    // back, so no character is split: one filling bytes 1999 to 2001 is dropped whole and 1999
    // bytes remain.
    if (len > READ_LINE_MAX) {
      keep = READ_LINE_MAX;
      while (keep > 0 && (static_cast<unsigned char>(p[keep]) & 0xC0) == 0x80) keep--;
    }
    // The results of these appends are not tested one by one, since the return value at the end
    // reports the buffer's lasting failure flag.
    morvek_hexdump_appendf(out, "%lld: ", static_cast<long long>(no));
    morvek_hexdump_append(out, p, keep);
    if (keep < len) {
      const char *m = morvek_toolout_truncation_marker(arena, "line", keep, len, "line capped at 2000 bytes");
      if (!m) return false;
      morvek_hexdump_append(out, m, strlen(m));
    }
    morvek_hexdump_append(out, "\n", 1);
    shown++;
    return !out->failed;
  }
};
}  // namespace

// Writes the first line of the answer: type, total lines and the selection in force. As it states
// the total, callers must have counted the lines before they show any.
static void write_header(morvek_hexdump_buf_t *out, const char *label, int64_t total, const line_range *ranges,
                         int nranges, int32_t offset, int32_t limit) {
  long long t = static_cast<long long>(total);
  if (nranges > 0) {
    char list[160];
    size_t used = 0;
    list[0] = 0;
    // The loop ends when fewer than 16 bytes are left, so a long list of ranges is shortened in
    // the header. It affects only this text, not which lines are shown.
    for (int i = 0; i < nranges && sizeof list - used >= 16; i++) {
      int w = snprintf(list + used, sizeof list - used, "%s%d-%d", i ? "," : "", ranges[i].start, ranges[i].end);
      if (w < 0) break;
      // snprintf returns the length it wanted, which can exceed the space. Holding used to the
      // last index keeps the next size calculation from going below zero.
      used = std::min(sizeof list - 1, used + static_cast<size_t>(w));
    }
    morvek_hexdump_appendf(out, "[%s | %lld lines | ranges=%s]\n", label, t, list);
  } else if (offset > 0 && limit > 0) {
    morvek_hexdump_appendf(out, "[%s | %lld lines | offset=%d limit=%d]\n", label, t, offset, limit);
  } else if (offset > 0) {
    morvek_hexdump_appendf(out, "[%s | %lld lines | offset=%d]\n", label, t, offset);
  } else if (limit < 1) {
    morvek_hexdump_appendf(out, "[%s | %lld lines]\n", label, t);
  } else {
    morvek_hexdump_appendf(out, "[%s | %lld lines | limit=%d]\n", label, t, limit);
  }
}

// The footer, or the whole answer when no line was shown (then *whole is set).
static void write_footer(morvek_hexdump_buf_t *out, const line_pager &pg, int64_t total, const char *path,
                         bool *whole) {
  long long t = static_cast<long long>(total);
  *whole = false;
  // Nothing matched although a position was asked for. The header already in the buffer would
  // mislead, so it is replaced by a single explanatory message.
  if (pg.shown == 0 && (pg.nranges > 0 || pg.offset > 0)) {
    *whole = true;
    // Only the length goes back to zero; the allocated block is kept for the message that follows.
    out->length = 0;
    if (out->data) out->data[0] = 0;
    if (pg.nranges > 0)
      morvek_hexdump_appendf(out, "[no requested ranges intersect %s (%lld total lines)]", path, t);
    else
      morvek_hexdump_appendf(out, "[offset %d beyond file: %s has %lld total lines]", pg.offset, path, t);
    return;
  }
  if (pg.nranges > 0) {
    morvek_hexdump_appendf(out, "[showing %d lines across %d range(s) of %lld total]", pg.shown, pg.nranges, t);
    return;
  }
  long long first = std::max(pg.offset, 1);
  long long last = first + pg.shown - 1;
  if (last < t)
    morvek_hexdump_appendf(out, "[showing lines %lld-%lld of %lld total \xE2\x80\x94 use offset=%lld to continue]",
                           first, last, t, last + 1);
  else
    morvek_hexdump_appendf(out, "[showing lines %lld-%lld of %lld total \xE2\x80\x94 end of file]", first, last, t);
}

// Checks, sorts and merges the requested ranges into an array that must hold READ_RANGES_MAX
// entries. An absent or empty list succeeds with count 0, which leaves offset and limit in force.
// On -1 the array may be partly filled and must not be used.
static int parse_ranges(const morvek_json_value_t *v, line_range *ranges, int *count) {
  *count = 0;
  if (!v) return 0;
  if (v->type != MORVEK_JSON_ARRAY) return -1;
  if (v->array.count == 0) return 0;
  if (v->array.count > READ_RANGES_MAX) return -1;
  for (size_t i = 0; i < v->array.count; i++) {
    const morvek_json_value_t *pair = &v->array.items[i];
    if (pair->type != MORVEK_JSON_ARRAY || pair->array.count != 2) return -1;
    const morvek_json_value_t *a = &pair->array.items[0], *b = &pair->array.items[1];
    for (const morvek_json_value_t *x : {a, b})
      if (x->type != MORVEK_JSON_INT && x->type != MORVEK_JSON_DOUBLE) return -1;
    // Fractions are dropped toward zero, so [1.9, 4.2] is taken as 1 to 4. A start of 0.5 becomes
    // 0 and is refused.
    int32_t s = morvek_files_arg_int(a, 0), e = morvek_files_arg_int(b, 0);
    if (s < 1 || e < 1 || s > e) return -1;
    ranges[i] = {s, e};
  }
  int n = static_cast<int>(v->array.count);
  std::sort(ranges, ranges + n, [](const line_range &x, const line_range &y) {
    return x.start != y.start ? x.start < y.start : x.end < y.end;
  });
  // Overlapping and directly adjacent ranges are joined in place, so no line is shown twice and no
  // separator falls between neighbours. [1,5], [6,9], [20,30] become [1,9] and [20,30]. Sorting
  // first means that only the last kept range needs comparing.
  int kept = 0;
  for (int i = 0; i < n; i++) {
    // The sum is done in 64 bits because an end may be INT32_MAX, and adding 1 to that would
    // overflow.
    if (kept > 0 && static_cast<int64_t>(ranges[i].start) <= static_cast<int64_t>(ranges[kept - 1].end) + 1)
      ranges[kept - 1].end = std::max(ranges[kept - 1].end, ranges[i].end);
    else
      ranges[kept++] = ranges[i];
  }
  *count = kept;
  return 0;
}

static int read_image(const char *path, const char *mime, int64_t size, morvek_arena_t *arena,
                      morvek_tool_output_t *out) {
  // Refused before opening, so an oversized image costs no memory. The caller tests for images
  // before its own size checks, so this limit is the one that applies.
  if (size > READ_IMAGE_MAX)
    return fail(out, -1,
                morvek_arena_printf(arena, "%s: image too large (%zu bytes, limit %d)", path,
                                    static_cast<size_t>(size), READ_IMAGE_MAX));
  FILE *f = morvek_tools_open_read(path);
  if (!f) return fail(out, -1, morvek_arena_printf(arena, "%s: %s", path, strerror(errno)));
  char *data = size > 0 ? static_cast<char *>(morvek_arena_alloc(arena, static_cast<size_t>(size))) : nullptr;
  if (size > 0 && !data) {
    fclose(f);
    return fail(out, -1, "out of memory");
  }
  // Reads at most the size found earlier. If the file has shrunk since, the smaller n is used from
  // here on for both the encoding and the reported size.
  size_t n = size > 0 ? fread(data, 1, static_cast<size_t>(size), f) : 0;
  // The error flag belongs to the stream and has to be read before fclose.
  bool err = ferror(f);
  fclose(f);
  if (err && n < static_cast<size_t>(size))
    return fail(out, -1,
                morvek_arena_printf(arena, "%s: read error after %zu of %zu bytes", path, n,
                                    static_cast<size_t>(size)));
  const char *b64 = morvek_b64_encode(arena, data, n, false);
  if (!b64) return fail(out, -1, "out of memory");
  const char *text = morvek_arena_printf(arena, "[image file: %s, %zu bytes]\n%s", mime, n, b64);
  if (!text) return fail(out, -1, "out of memory");
  out->text = text;
  return 0;
}

static int read_in_memory(const char *path, int64_t size, const line_range *ranges, int nranges, int32_t offset,
                          int32_t limit, morvek_arena_t *arena, morvek_tool_output_t *out) {
  FILE *f = morvek_tools_open_read(path);
  if (!f) return fail(out, -1, morvek_arena_printf(arena, "%s: %s", path, strerror(errno)));
  // The additional byte is for the terminator written after the read. It also makes the request at
  // least 1 byte for an empty file.
  char *data = static_cast<char *>(morvek_arena_alloc(arena, static_cast<size_t>(size) + 1));
  if (!data) {
    fclose(f);
    return fail(out, -1, "out of memory");
  }
  size_t n = size > 0 ? fread(data, 1, static_cast<size_t>(size), f) : 0;
  bool err = ferror(f);
  fclose(f);
  // A short read by itself is accepted, as the file may have shrunk since its size was taken. Only
  // a short read with a stream error fails the call.
  if (n < static_cast<size_t>(size) && err)
    return fail(out, -1,
                morvek_arena_printf(arena, "%s: read error after %zu of %zu bytes", path, n,
                                    static_cast<size_t>(size)));
  data[n] = 0;
  // An empty file is a success: fail is used here with code 0 just to set the text. Returning now
  // also protects data[n - 1] below, which needs at least one byte.
  if (n == 0) return fail(out, 0, morvek_arena_printf(arena, "[empty file: %s]", path));
  const char *suffix = suffix_of(path);
  // The suffix is tried first and the contents only if it does not settle the matter. Either way
  // the answer is a preview without line numbers, and the selection arguments have no effect.
  if (binary_suffix(suffix) || morvek_toolout_is_binary(data, n)) {
    out->text = morvek_toolout_binary_preview(data, n, arena);
    return 0;
  }
  int64_t total = 0;
  for (const char *p = data; (p = static_cast<const char *>(memchr(p, '\n', n - (p - data)))); p++) total++;
  // Text after the last newline counts as a line: "a\nb" has one newline and 2 lines, while "a\n"
  // has 1.
  if (data[n - 1] != '\n') total++;
  const char *label = lookup(s_type_labels, suffix);
  morvek_hexdump_buf_t buf{};
  write_header(&buf, label ? label : "text/plain", total, ranges, nranges, offset, limit);
  line_pager pg(ranges, nranges, offset, limit, &buf, arena);
  int64_t no = 0;
  // Each pass finds one line and steps over its newline. For a last line without one, end is n and
  // pos becomes n + 1, which ends the loop.
  for (size_t pos = 0; pos < n && !pg.done();) {
    const char *nl = static_cast<const char *>(memchr(data + pos, '\n', n - pos));
    size_t end = nl ? static_cast<size_t>(nl - data) : n;
    if (!pg.line(++no, data + pos, end - pos)) break;
    pos = end + 1;
  }
  bool whole = false;
  write_footer(&buf, pg, total, path, &whole);
  // Tested before the cleaning step, which works directly on buf.data and needs a complete text
  // there.
  if (buf.failed) {
    morvek_hexdump_release(&buf);
    return fail(out, -1, "out of memory");
  }
  // Works in place on the finished text and takes the length by pointer so that it can adjust it.
  // It must come before morvek_hexdump_finish, which copies that many bytes.
  morvek_toolout_sanitize(buf.data, &buf.length);
  const char *text = morvek_hexdump_finish(&buf, arena);
  return text ? (out->text = text, 0) : fail(out, -1, "out of memory");
}

static int read_streaming(const char *path, int64_t size, const line_range *ranges, int nranges, int32_t offset,
                          int32_t limit, morvek_arena_t *arena, morvek_tool_output_t *out) {
  // A large file is refused only when nothing narrows the read. As limit defaults to 2000, that
  // takes an explicit limit below 1 with no offset and no ranges.
  if (nranges == 0 && offset < 1 && limit < 1)
    return fail(out, -1,
                morvek_arena_printf(arena,
                                    "%s: file too large (%zu bytes, limit %d); use offset/limit or ranges to read "
                                    "a portion",
                                    path, static_cast<size_t>(size), READ_MEMORY_MAX));
  FILE *f = morvek_tools_open_read(path);
  if (!f) return fail(out, -1, morvek_arena_printf(arena, "%s: %s", path, strerror(errno)));
  char block[8192];
  // The first 4096 bytes decide whether the file is binary, and they are also all that the preview
  // covers. The stream is then rewound, so these bytes are counted and shown like the rest.
  size_t head = fread(block, 1, 4096, f);
  if (morvek_toolout_is_binary(block, head)) {
    fclose(f);
    const char *preview = morvek_toolout_binary_preview(block, head, arena);
    const char *text = morvek_arena_printf(arena, "[binary file: %zu bytes]\n%s", static_cast<size_t>(size), preview);
    return text ? (out->text = text, 0) : fail(out, -1, "out of memory");
  }
  rewind(f);
  // The first of two passes over the file. The header gives the total before any line is written,
  // and counting in fixed blocks gets it without holding the file.
  int64_t total = 0;
  // Starts as a newline so that a file which yields no bytes counts as zero lines.
  char last = '\n';
  for (size_t got; (got = fread(block, 1, sizeof block, f)) > 0;) {
    for (const char *p = block; (p = static_cast<const char *>(memchr(p, '\n', got - (p - block)))); p++) total++;
    // The final byte is carried from block to block, because only after the last block is it known
    // whether the file ends without a newline.
    last = block[got - 1];
    morvek_keys_pump();
    // Polled once a block, so counting a very large file can be broken off within about 8 KiB of
    // reading.
    if (morvek_intr_check()) {
      fclose(f);
      return fail(out, -1, "read_file: interrupted while counting lines");
    }
  }
  if (last != '\n') total++;
  rewind(f);
  const char *label = lookup(s_type_labels, suffix_of(path));
  morvek_hexdump_buf_t buf{};
  write_header(&buf, label ? label : "text/plain", total, ranges, nranges, offset, limit);
  line_pager pg(ranges, nranges, offset, limit, &buf, arena);
  // One buffer serves every line: morvek_sys_getline may enlarge it and updates cap. It is freed
  // once after the loop, whichever way the loop ends.
  char *line = nullptr;
  size_t cap = 0;
  int64_t no = 0;
  bool stopped = false;
  // done() is tested before the read, so a satisfied limit does not cost another line. A negative
  // length ends the loop.
  for (ssize_t len; !pg.done() && (len = morvek_sys_getline(&line, &cap, f)) >= 0;) {
    size_t l = static_cast<size_t>(len);
    // The last line may have no newline, hence the test. The pager adds its own, and the length it
    // gets must not include this one.
    if (l > 0 && line[l - 1] == '\n') l--;
    if (!pg.line(++no, line, l)) break;
    morvek_keys_pump();
    // Interrupts are checked every 256 lines instead of on each line.
    if (no % 256 == 0 && morvek_intr_check()) {
      stopped = true;
      break;
    }
  }
  free(line);
  fclose(f);
  // An interrupted read returns only the message; the lines collected so far are thrown away.
  if (stopped) {
    morvek_hexdump_release(&buf);
    return fail(out, -1, "read_file: interrupted while streaming output");
  }
  bool whole = false;
  write_footer(&buf, pg, total, path, &whole);
  // No separate test of the failure flag is needed, since this returns null for a failed buffer
  // and frees it as well.
  const char *text = morvek_hexdump_finish(&buf, arena);
  return text ? (out->text = text, 0) : fail(out, -1, "out of memory");
}

static int read_file_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                             morvek_tool_output_t *out, void *) {
  const char *given = morvek_json_as_string(morvek_json_object_get(args, "file_path"), nullptr);
  if (!given || !given[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'file_path'");
  int32_t offset = morvek_files_arg_int(morvek_json_object_get(args, "offset"), 0);
  int32_t limit = morvek_files_arg_int(morvek_json_object_get(args, "limit"), READ_DEFAULT_LIMIT);
  line_range ranges[READ_RANGES_MAX];
  int nranges = 0;
  // Parsed even if offset or limit is also given; when ranges are found they win. A malformed list
  // is an error and does not fall back to offset and limit.
  if (parse_ranges(morvek_json_object_get(args, "ranges"), ranges, &nranges) != 0)
    return fail(out, MORVEK_TOOLS_EINVAL, s_ranges_msg);

  char resolved[MORVEK_POLICY_PATH_MAX];
  // An unresolvable path is used as given. The same string then goes to the policy check, the read
  // registry and open, so all of them speak of one path.
  const char *path = morvek_policy_resolve_path(given, resolved) == 0 ? resolved : given;
  const char *reason = nullptr;
  if (morvek_policy_path_blocked(path, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "read_file: %s: %s", path, reason ? reason : ""));
  morvek_sys_stat_t st;
  // morvek_sys_stat returns a negated error number, so the sign is turned back for strerror.
  if (int rc = morvek_sys_stat(path, &st); rc != 0)
    return fail(out, -1, morvek_arena_printf(arena, "%s: %s", path, strerror(-rc)));
  if (st.is_dir) {
    morvek_hexdump_buf_t buf{};
    morvek_dirlist_seen_t seen[MORVEK_DIRLIST_SEEN_MAX];
    size_t seen_count = 0;
    struct stat ds;
    // Records the starting folder so that links back to it are recognised. If this stat fails the
    // list starts empty and the listing goes ahead all the same.
    if (::stat(path, &ds) == 0) seen[seen_count++] = {ds.st_dev, ds.st_ino};
    int count = 0;
    // A max_depth of 1 shows two levels: the folder's entries and those of its direct subfolders.
    // The tool list_dir with its default depth shows only the first.
    morvek_dirlist_walk(path, 0, 1, &buf, &count, seen, &seen_count);
    buf.failed = false;  // a failed walk shows what it had
    // With the flag cleared, null can only mean that the arena had no room, and the answer is then
    // an empty text with code 0.
    const char *text = morvek_hexdump_finish(&buf, arena);
    out->text = text ? text : "";
    return 0;
  }
  // Turns away pipes, sockets and devices before anything is opened; opening a pipe with no writer
  // could wait forever.
  if (!st.is_file) return fail(out, -1, morvek_arena_printf(arena, "%s: not a regular file", path));
  // Before the image, binary and size checks: those files count as read too.
  if (cfg && cfg->read_paths) morvek_readreg_record(cfg->read_paths, path, st.mtime);

  if (const char *mime = lookup(s_images, suffix_of(path))) return read_image(path, mime, st.size, arena, out);
  if (st.size < 0) return fail(out, -1, morvek_arena_printf(arena, "%s: invalid file size", path));
  // A file of exactly 10485760 bytes is still read in memory; one byte more is streamed.
  if (st.size <= READ_MEMORY_MAX) return read_in_memory(path, st.size, ranges, nranges, offset, limit, arena, out);
  return read_streaming(path, st.size, ranges, nranges, offset, limit, arena, out);
}

// ---- hex_dump -------------------------------------------------------------------------

static const char *const s_hex_formats[] = {"canonical",    "one_byte_hex",     "one_byte_octal", "one_byte_char",
                                            "two_byte_hex", "two_byte_decimal", "two_byte_octal", "plain_hex"};
// Indexes into s_hex_formats. hex_row relies on the rest of the order too: 1 to 3 are the one-byte
// forms and 4 to 6 the two-byte forms, so reordering the names changes what is printed.
enum { HEX_CANONICAL = 0, HEX_PLAIN = 7 };

// Returns either a fixed string or tmp, so the result lasts only until tmp is used again. No
// spelling is longer than three characters, which the caller's column width relies on.
static const char *char_spelling(unsigned char c, char tmp[4]) {
  switch (c) {
    case 0: return "\\0";
    case 7: return "\\a";
    case 8: return "\\b";
    case 9: return "\\t";
    case 10: return "\\n";
    case 11: return "\\v";
    case 12: return "\\f";
    case 13: return "\\r";
    case '\\': return "\\\\";
    default: break;
  }
  if (c >= 32 && c <= 126) {
    tmp[0] = static_cast<char>(c);
    tmp[1] = 0;
  } else {
    // Three octal digits cover every byte, so they and the terminator fill tmp exactly: 27 gives
    // 033 and 255 gives 377.
    snprintf(tmp, 4, "%03o", c);
  }
  return tmp;
}

// Writes only the bytes of one row; the handler adds the offset before it, and the gutter and
// newline after it.
static void hex_row(morvek_hexdump_buf_t *b, int fmt, const unsigned char *row, size_t n, size_t per_line,
                    bool big) {
  char tmp[4];
  if (fmt >= 4 && fmt <= 6) {
    for (size_t i = 0; i < n; i += 2) {
      // An odd last byte is paired with 0. Bytes 12 34 (hex) print as 3412 in little order and
      // 1234 in big; a lone 12 prints as 0012 and 1200.
      unsigned first = row[i], second = i + 1 < n ? row[i + 1] : 0;
      unsigned v = big ? first * 256 + second : second * 256 + first;
      morvek_hexdump_appendf(b, fmt == 4 ? " %04x" : fmt == 5 ? " %05u" : " %06o", v);
    }
    return;
  }
  if (fmt == HEX_CANONICAL) {
    // Runs to per_line and not to n: missing bytes become three spaces, so the text gutter of a
    // short last row lines up with the rows above. The other formats do not pad.
    for (size_t i = 0; i < per_line; i++) {
      // Adds the wider gap after the eighth byte, but only for rows of 16 or more. It depends on
      // the position alone, so short rows get it too.
      if (i == 8 && per_line >= 16) morvek_hexdump_append(b, " ", 1);
      if (i < n)
        morvek_hexdump_appendf(b, "%02x ", row[i]);
      else
        morvek_hexdump_append(b, "   ", 3);
    }
    return;
  }
  for (size_t i = 0; i < n; i++) {
    switch (fmt) {
      case 1: morvek_hexdump_appendf(b, " %02x", row[i]); break;
      case 2: morvek_hexdump_appendf(b, " %03o", row[i]); break;
      case 3: morvek_hexdump_appendf(b, " %-3s", char_spelling(row[i], tmp)); break;
      default: morvek_hexdump_appendf(b, "%02x", row[i]); break;
    }
  }
}

static int hex_dump_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                            morvek_tool_output_t *out, void *) {
  const char *given = morvek_json_as_string(morvek_json_object_get(args, "file_path"), nullptr);
  if (!given || !given[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'file_path'");
  int64_t offset = morvek_json_as_int(morvek_json_object_get(args, "byte_offset"), 0);
  int64_t count = morvek_json_as_int(morvek_json_object_get(args, "byte_count"), 256);
  int64_t per_line = morvek_json_as_int(morvek_json_object_get(args, "bytes_per_line"), 16);
  // The numeric arguments are refused when out of range, not clamped. The casts to size_t further
  // down depend on this, as a negative value would turn into a huge one.
  if (offset < 0) return fail(out, MORVEK_TOOLS_EINVAL, "hex_dump: 'byte_offset' out of range");
  if (count < 1 || count > 65536) return fail(out, MORVEK_TOOLS_EINVAL, "hex_dump: 'byte_count' must be in [1, 65536]");
  if (per_line < 1 || per_line > 32)
    return fail(out, MORVEK_TOOLS_EINVAL, "hex_dump: 'bytes_per_line' must be in [1, 32]");
  const char *format = morvek_json_as_string(morvek_json_object_get(args, "format"), "canonical");
  // An unknown format name leaves the canonical form in place and is no error. In the same way,
  // byte order falls back to little and the offset base to hex.
  int fmt = HEX_CANONICAL;
  for (int i = 0; i < 8; i++)
    if (strcmp(format, s_hex_formats[i]) == 0) fmt = i;
  const char *endian = morvek_json_as_string(morvek_json_object_get(args, "endian"), "little");
  bool big = strcmp(endian, "big") == 0;
  const morvek_json_value_t *sa = morvek_json_object_get(args, "show_ascii");
  const morvek_json_value_t *so = morvek_json_object_get(args, "show_offset");
  const morvek_json_value_t *sq = morvek_json_object_get(args, "squeeze_repeated");
  bool show_ascii = morvek_json_as_bool(sa, true), show_offset = morvek_json_as_bool(so, true);
  bool squeeze = morvek_json_as_bool(sq, false);
  const char *ob = morvek_json_as_string(morvek_json_object_get(args, "offset_base"), "hex");
  int base = strcmp(ob, "decimal") == 0 ? 10 : strcmp(ob, "octal") == 0 ? 8 : 16;

  char resolved[MORVEK_POLICY_PATH_MAX];
  const char *path = morvek_policy_resolve_path(given, resolved) == 0 ? resolved : given;
  const char *reason = nullptr;
  if (morvek_policy_path_blocked(path, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "hex_dump: %s: %s", path, reason ? reason : ""));
  morvek_sys_stat_t st;
  if (int rc = morvek_sys_stat(path, &st); rc != 0)
    return fail(out, -1, morvek_arena_printf(arena, "hex_dump: %s: %s", path, strerror(-rc)));
  if (st.is_dir)
    return fail(out, -1, morvek_arena_printf(arena, "hex_dump: %s: is a directory; use list_dir or tree", path));
  if (!st.is_file) return fail(out, -1, morvek_arena_printf(arena, "hex_dump: %s: not a regular file", path));
  if (st.size < 0) return fail(out, -1, morvek_arena_printf(arena, "hex_dump: %s: invalid file size", path));
  if (cfg && cfg->read_paths) morvek_readreg_record(cfg->read_paths, path, st.mtime);

  size_t size = static_cast<size_t>(st.size), off = static_cast<size_t>(offset), cnt = static_cast<size_t>(count);
  // Also covers an empty file, where offset 0 is already at the end. It is a normal answer with
  // code 0, and it keeps size - off below from wrapping round.
  if (off >= size) {
    const char *t = morvek_arena_printf(arena,
                                        "[hex_dump file=%s size=%zu byte_offset=%zu byte_count=%zu bytes_read=0 "
                                        "format=%s]\n[offset beyond end of file]\n[next_byte_offset=%zu more=no]",
                                        path, size, off, cnt, format, size);
    return t ? (out->text = t, 0) : fail(out, -1, "out of memory");
  }
  // Only the bytes that exist are allocated and read: with size 1000, offset 900 and count 256,
  // want is 100.
  size_t want = std::min(cnt, size - off);
  unsigned char *data = static_cast<unsigned char *>(morvek_arena_alloc(arena, want));
  if (!data) return fail(out, -1, "out of memory");
  FILE *f = morvek_tools_open_read(path);
  if (!f) return fail(out, -1, morvek_arena_printf(arena, "hex_dump: %s: %s", path, strerror(errno)));
  if (off && fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0) {
    // fclose may change errno, so the cause is saved before it and used in the message.
    int e = errno;
    fclose(f);
    return fail(out, -1, morvek_arena_printf(arena, "hex_dump: %s: seek failed: %s", path, strerror(e)));
  }
  // got may be smaller than want if the file shrank after its size was taken, so everything below
  // works from got.
  size_t got = fread(data, 1, want, f);
  if (ferror(f)) {
    int e = errno;
    fclose(f);
    return fail(out, -1, morvek_arena_printf(arena, "hex_dump: %s: read failed: %s", path, strerror(e)));
  }
  fclose(f);

  morvek_hexdump_buf_t b{};
  morvek_hexdump_appendf(&b, "[hex_dump file=%s size=%zu byte_offset=%zu byte_count=%zu bytes_read=%zu format=%s]\n",
                         path, size, off, cnt, got, format);
  size_t pl = static_cast<size_t>(per_line);
  bool in_run = false;
  for (size_t pos = 0; pos < got; pos += pl) {
    size_t n = std::min(pl, got - pos);
    // A row is compared with the one just before it in the data, whether or not that one was
    // printed. The first row and a short last row are always written, so the dump shows where a
    // run began and where the data ends.
    if (squeeze && pos > 0 && n == pl && memcmp(data + pos, data + pos - pl, pl) == 0) {
      // One star stands for the whole run: four equal rows print as one row and one star. The next
      // different row ends the run, and its offset shows how much was left out.
      if (!in_run) morvek_hexdump_append(&b, "*\n", 2);
      in_run = true;
      continue;
    }
    in_run = false;
    // Shows the position in the file, not in the dump: with byte_offset 256 and 16 bytes a row,
    // the second row is marked 00000110.
    if (show_offset) morvek_hexdump_offset(&b, off + pos, base);
    hex_row(&b, fmt, data + pos, n, pl, big);
    // The plain form gets no gutter even when asked for, so its rows hold nothing but the optional
    // offset and hex digits.
    if (show_ascii && fmt != HEX_PLAIN) morvek_hexdump_gutter(&b, data + pos, n);
    morvek_hexdump_append(&b, "\n", 1);
  }
  // The footer lets the model page on: reading 256 bytes from offset 0 of a 1000-byte file gives
  // next_byte_offset=256 and more=yes. The call that reaches the end gives 1000 and more=no.
  size_t next = off + got;
  morvek_hexdump_appendf(&b, "[next_byte_offset=%zu more=%s]", got == 0 ? off : next,
                         got == 0 || next < size ? "yes" : "no");
  const char *text = morvek_hexdump_finish(&b, arena);
  return text ? (out->text = text, 0) : fail(out, -1, "out of memory");
}

// ---- Records and registration ---------------------------------------------------------

static const char s_read_schema[] =
    R"({"type":"object","additionalProperties":false,"required":["file_path"],"properties":{)"
    R"("file_path":{"type":"string","description":"Absolute path to the file to read.  Same key shape as edit_file / multi_edit / write_file so the LLM uses one consistent vocabulary across the file-content tools (Contract A)."},)"
    R"("offset":{"type":"integer","minimum":1,"description":"1-indexed start line (default: 1). Ignored when 'ranges' is supplied."},)"
    R"("limit":{"type":"integer","minimum":1,"default":2000,"description":"Maximum lines to read (default: 2000). Ignored when 'ranges' is supplied."},)"
    R"("ranges":{"type":"array","maxItems":16,"items":{"type":"array","minItems":2,"maxItems":2,"items":{"type":"integer","minimum":1}},"examples":[[[1,50],[200,260]]],"description":"Multiple disjoint line ranges as [start,end] pairs (1-indexed, inclusive). Up to 16 ranges; output emits each range with a `---` separator between non-adjacent ones, line numbers preserved. Overrides offset/limit."}}})";

// The limits stated here are enforced by hex_dump_handler itself, and the format names must match
// s_hex_formats letter for letter, since the handler compares them with strcmp.
static const char s_hex_schema[] =
    R"({"type":"object","additionalProperties":false,"required":["file_path"],"properties":{)"
    R"("file_path":{"type":"string","description":"Path to a regular file to dump as bytes.  Uses the file-content vocabulary shared with read_file / write_file / edit_file (Contract A)."},)"
    R"("byte_offset":{"type":"integer","minimum":0,"default":0,"description":"0-indexed byte offset in the file.  This is bytes, not read_file's line-based offset."},)"
    R"("byte_count":{"type":"integer","minimum":1,"maximum":65536,"default":256,"description":"Maximum number of bytes to dump.  Use the next_byte_offset footer for paging."},)"
    R"("format":{"type":"string","enum":["canonical","one_byte_hex","one_byte_octal","one_byte_char","two_byte_hex","two_byte_decimal","two_byte_octal","plain_hex"],"default":"canonical","description":"Display mode.  canonical is hexdump -C style; the one_byte_* and two_byte_* modes cover the common hexdump -b/-c/-x/-d/-o use cases; plain_hex is compact hex."},)"
    R"("endian":{"type":"string","enum":["little","big"],"default":"little","description":"Byte order for two_byte_* formats."},)"
    R"("show_ascii":{"type":"boolean","default":true,"description":"Show printable ASCII gutter when the selected format supports it."},)"
    R"("show_offset":{"type":"boolean","default":true,"description":"Prefix each output line with the file byte offset."},)"
    R"("offset_base":{"type":"string","enum":["hex","decimal","octal"],"default":"hex","description":"Base used for displayed offsets."},)"
    R"("bytes_per_line":{"type":"integer","minimum":1,"maximum":32,"default":16,"description":"Bytes rendered per output row."},)"
    R"("squeeze_repeated":{"type":"boolean","default":false,"description":"Emit a single '*' line for adjacent identical rows, like hexdump without -v.  Default false so repeated bytes remain visible to the LLM."}}})";

// Each record joins a schema to its handler by position in the initializer. Both use the same read
// precheck, and each handler also runs its own path check.
static const morvek_tool_def_t s_read_tools[] = {
    {"read_file",
     "Read the contents of a regular file with line numbers. Use list_dir for directories.  Related: search_files "
     "(grep), file_meta (encoding/MIME), file_stat (metadata), apply_context_patch (mutation after a fresh read).",
     s_read_schema, read_file_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"hex_dump",
     "Dump a byte range of a regular file in hexadecimal.  Uses byte_offset and byte_count; unlike read_file.offset, "
     "these are byte-based.  Supports canonical, one-byte, two-byte, and plain hex formats for byte-level inspection "
     "without shelling out to hexdump(1).",
     s_hex_schema, hex_dump_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
};

// Returns the number of records in s_read_tools, written out as 2, so it has to follow when a tool
// is added. The first non-zero result is returned at once.
int morvek_tool_read_register(void) {
  for (const morvek_tool_def_t &t : s_read_tools)
    if (int rc = morvek_tools_register(&t); rc != 0) return rc;
  return 2;
}

int morvek_tool_files_register(void) {
  // The steps run in this order, and each returns how many tools it registered or a negative
  // error.
  static int (*const s_steps[])(void) = {morvek_tool_read_register, morvek_tool_edit_register,
                                         morvek_tool_search_register, morvek_tool_patch_register,
                                         morvek_tool_fsops_register};
  int sum = 0;
  for (auto step : s_steps) {
    int rc = step();
    // A negative result ends the sequence and is handed up. Steps already completed are not
    // undone, so some tools stay registered after a failure.
    if (rc < 0) return rc;
    sum += rc;
  }
  return sum;
}

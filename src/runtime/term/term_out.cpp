// Output family: every message, listing and applet result is written through
// here, so the mid-line flags stay true, Unicode glyphs fall back to ASCII on
// terminals that cannot show them, and colour escapes vanish when colour is off.
// Control sequences are never written to something that is not a terminal.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/text/base64.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "runtime/term/term_internal.h"
#include "runtime/text/utf8.h"


// Turns text, colours and cursor commands into bytes on a stdio stream, adapted to what the
// terminal can show. Text writers take a spinner_pause, write, then hand the last byte to
// note_written, which keeps the mid-line flag that morvek_term_begin_line reads to decide whether
// a newline is due. Colour, Unicode and prompt-mark choices come from the environment on first use
// and stay cached in these atomics, so a later change of environment goes unseen until a reset.
// Style getters return an empty string when colour is off. Cursor movements leave the mid-line
// flag alone.
static std::atomic<int> s_color{-1};     // -1 undecided, 0 off, 1 on
static std::atomic<int> s_unicode{-1};   // -1 undecided, 0 ASCII, 1 Unicode
static std::atomic<int> s_prompt_marks{0};  // 0 undecided, 1 on, -1 off
static std::atomic<int> s_virtual_tty{0};

static bool term_is_dumb(void) {
  const char *t = getenv("TERM");
  return t && strcmp(t, "dumb") == 0;
}

// ---- Switches -------------------------------------------------------------------

int morvek_term_isatty(int fd) {
  // A negative descriptor has no device to ask, so the virtual switch answers. A memory stream,
  // whose fileno is -1, can thus be treated as a terminal.
  if (fd < 0) return s_virtual_tty.load(std::memory_order_relaxed) ? 1 : 0;
  return isatty(fd) ? 1 : 0;
}

int morvek_term_stream_isatty(FILE *stream) {
  if (!stream) return 0;
  return morvek_term_isatty(fileno(stream));
}

void morvek_term_set_virtual_tty(int flag) { s_virtual_tty.store(flag ? 1 : 0); }

int morvek_term_color_enabled(void) {
  int c = s_color.load(std::memory_order_relaxed);
  if (c >= 0) return c;
  // NO_COLOR counts by its presence, even with an empty value. The terminal test looks at stdout
  // alone, and the cached answer then serves stderr and other streams too.
  c = (getenv("NO_COLOR") || term_is_dumb() || !morvek_term_isatty(1)) ? 0 : 1;
  int expected = -1;
  // A disable that raced with the first decision wins.
  s_color.compare_exchange_strong(expected, c);
  // Reloads instead of returning c: if another thread stored 0 after the first load, the exchange
  // failed and that 0 is the answer to give.
  return s_color.load();
}

void morvek_term_disable_color(void) { s_color.store(0); }

// Back to undecided, so the next morvek_term_color_enabled reads the environment again; this also
// undoes morvek_term_disable_color.
void morvek_term_color_reset(void) { s_color.store(-1); }

// Number of colours, taken from the first source that gives an answer: the override, COLORTERM,
// then TERM. An override with an unknown value falls through to the others. Nothing is cached, and
// the result says nothing about whether colour is on; morvek_term_color_level combines the two and
// gives 0 for off.
int morvek_term_color_depth(void) {
  if (const char *d = getenv("MORVEK_COLOR_DEPTH")) {
    if (strcmp(d, "16") == 0) return 16;
    if (strcmp(d, "256") == 0) return 256;
    if (strcmp(d, "true") == 0 || strcmp(d, "24bit") == 0) return 16777216;
  }
  const char *ct = getenv("COLORTERM");
  if (ct && (strstr(ct, "truecolor") || strstr(ct, "24bit"))) return 16777216;
  const char *t = getenv("TERM");
  if (t && strstr(t, "256color")) return 256;
  return 16;
}

int morvek_term_color_level(void) { return morvek_term_color_enabled() ? morvek_term_color_depth() : 0; }

static bool names_utf8(const char *v) {
  return strstr(v, "UTF-8") || strstr(v, "utf-8") || strstr(v, "UTF8") || strstr(v, "utf8");
}

int morvek_term_unicode_ok(void) {
  int u = s_unicode.load(std::memory_order_relaxed);
  if (u >= 0) return u;
  // The override is judged by its first character and comes before the dumb-terminal test, so a
  // value starting with 0 forces Unicode even there. Other values, or none, leave the choice to
  // TERM and the locale variables.
  const char *a = getenv("MORVEK_ASCII");
  if (a && a[0] == '1') {
    u = 0;
  } else if (a && a[0] == '0') {
    u = 1;
  } else if (term_is_dumb()) {
    u = 0;
  } else {
    u = 0;
    for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
      const char *v = getenv(name);
      if (v && names_utf8(v)) {
        u = 1;
        break;
      }
    }
  }
  s_unicode.store(u, std::memory_order_relaxed);
  return u;
}

void morvek_term_unicode_reset(void) { s_unicode.store(-1); }

// ---- Glyphs ---------------------------------------------------------------------

// The text is inline (no pointers), so the table needs no relocation at
// start-up.
struct glyph_row {
  // Four bytes hold the longest entry, three bytes of text and the NUL. The views below find their
  // length at that NUL, so a longer glyph or fallback needs wider arrays.
  char glyph_text[4];
  char fallback_text[4];
  constexpr std::string_view glyph() const { return glyph_text; }
  constexpr std::string_view fallback() const { return fallback_text; }
};

// The position of a row is the number morvek_term_glyph takes, so rows cannot be reordered freely.
// A fallback may be at most half again as long as its glyph in bytes: the two-byte degree sign
// with "deg" is exactly at that limit, which the unchecked loop in morvek_term_glyphs_to_ascii
// relies on.
static constexpr glyph_row s_glyphs[MORVEK_TERM_GLYPH_COUNT] = {
    {"\u276F", ">"},  {"\u2713", "+"},  {"\u2717", "x"},   {"\u2716", "x"},  {"\u2192", "->"},
    {"\u2191", "^"},  {"\u2193", "v"},  {"\u2190", "<-"},  {"\u2194", "<>"}, {"\u2022", "*"},
    {"\u2026", "..."}, {"\u2014", "--"}, {"\u2013", "-"},  {"\u26A0", "!!"}, {"\u2139", "i"},
    {"\u25CF", "*"},  {"\u25CB", "o"},  {"\u25A0", "#"},   {"\u25C6", "*"},  {"\u25C7", "o"},
    {"\u25B6", ">"},  {"\u25C0", "<"},  {"\u2502", "|"},   {"\u2500", "-"},  {"\u256D", "+"},
    {"\u256E", "+"},  {"\u2570", "+"},  {"\u256F", "+"},   {"\u251C", "+"},  {"\u2524", "+"},
    {"\u2514", "+"},  {"\u2588", "#"},  {"\u2591", "-"},   {"\u00B0", "deg"}, {"\u00B7", "."},
    {"\u00D7", "x"},  {"\u00B1", "+/-"}, {"\u2212", "-"},  {"\u2260", "!="}, {"\u2264", "<="},
    {"\u2265", ">="}, {"\u2248", "~"},
};

// Every glyph starts with E2 (three bytes) or C2/C3 (two bytes). The index
// maps the continuation bytes to row + 1 (0: no glyph), so a lookup is one
// load instead of a walk over the rows.
static bool glyph_lead(unsigned char c) { return c == 0xE2 || c == 0xC2 || c == 0xC3; }

// Two direct-mapped tables, one per glyph length. The six payload bits of each continuation byte
// form the index; for two-byte glyphs the low bit of the lead byte picks the half, C2 first and C3
// second. Rows are stored plus one in a byte, so at most 255 fit.
struct glyph_index {
  uint8_t e2[64 * 64];
  uint8_t c2c3[2 * 64];
};

// Runs at compile time. U+2713 is E2 9C 93, so its slot is (0x1C << 6) | 0x13 = 1811 and holds 2
// for row 1. U+00D7 is C3 97, slot 64 + 0x17 = 87, holding 36 for row 35. glyph_at must compute
// its index in the same way.
static constexpr glyph_index make_glyph_index() {
  glyph_index ix{};
  for (int r = 0; r < MORVEK_TERM_GLYPH_COUNT; r++) {
    std::string_view g = s_glyphs[r].glyph();
    auto b = [&](size_t k) { return static_cast<unsigned char>(g[k]); };
    if (g.size() == 3)
      ix.e2[((b(1) & 0x3F) << 6) | (b(2) & 0x3F)] = static_cast<uint8_t>(r + 1);
    else
      ix.c2c3[((b(0) & 1) << 6) | (b(1) & 0x3F)] = static_cast<uint8_t>(r + 1);
  }
  return ix;
}

static constexpr glyph_index s_glyph_index = make_glyph_index();

static constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Eight bytes at a time: output text is nearly always plain ASCII.
static bool has_high_byte(const char *s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    // Copying into w permits a load from any alignment. The mask then tests the top bit of all
    // eight bytes at once, whatever the byte order.
    memcpy(&w, s + i, 8);
    if (w & kHighBits) return true;
  }
  for (; i < n; i++)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return true;
  return false;
}

static bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// The glyph row at text[i] (lead byte already checked), or nullptr.
static const glyph_row *glyph_at(const unsigned char *t, size_t i, size_t len) {
  unsigned char c = t[i];
  int r = 0;
  if (c == 0xE2) {
    // The length test comes first, so a sequence cut off at the end of the text is never read
    // past. It yields no row, and its bytes are copied as they are.
    if (i + 2 < len && is_cont(t[i + 1]) && is_cont(t[i + 2]))
      r = s_glyph_index.e2[((t[i + 1] & 0x3F) << 6) | (t[i + 2] & 0x3F)];
  } else if (i + 1 < len && is_cont(t[i + 1])) {
    r = s_glyph_index.c2c3[((c & 1) << 6) | (t[i + 1] & 0x3F)];
  }
  return r ? &s_glyphs[r - 1] : nullptr;
}

const char *morvek_term_glyph(int n) {
  // A number outside the table gives an empty string, not null. Otherwise the pointer leads into
  // the static table and must not be freed.
  if (n < 0 || n >= MORVEK_TERM_GLYPH_COUNT) return "";
  return morvek_term_unicode_ok() ? s_glyphs[n].glyph_text : s_glyphs[n].fallback_text;
}

// Returns the length written without the NUL, or -1 when the result does not fit; out then holds
// an unterminated partial result. Bytes that belong to no glyph in the table are copied unchanged,
// including other UTF-8 text.
int morvek_term_glyphs_to_ascii(char *out, size_t out_size, const char *text, size_t len) {
  if (!out || out_size == 0) return -1;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  // No fallback is more than half again as long as its glyph: with that much
  // room the per-byte bounds checks can go.
  if (out_size > len + len / 2 + 1) {
    size_t o = 0;
    for (size_t i = 0; i < len;) {
      // Takes eight plain ASCII bytes in one step. A block with a high byte falls to the
      // single-step code below, which advances by one byte or one glyph before the block test is
      // tried again.
      if (i + 8 <= len) {
        uint64_t w;
        memcpy(&w, t + i, 8);
        if (!(w & kHighBits)) {
          memcpy(out + o, &w, 8);
          o += 8, i += 8;
          continue;
        }
      }
      unsigned char c = t[i];
      const glyph_row *hit = glyph_lead(c) ? glyph_at(t, i, len) : nullptr;
      if (!hit) {
        out[o++] = static_cast<char>(c);
        i++;
        continue;
      }
      for (char f : hit->fallback()) out[o++] = f;
      i += hit->glyph().size();
    }
    out[o] = '\0';
    return static_cast<int>(o);
  }
  size_t o = 0;
  for (size_t i = 0; i < len;) {
    const glyph_row *hit = glyph_lead(t[i]) ? glyph_at(t, i, len) : nullptr;
    size_t need = hit ? hit->fallback().size() : 1;
    // Using >= keeps one byte free for the NUL. An arrow that becomes "->" fits in out_size 3,
    // since 0 + 2 < 3, but fails in out_size 2.
    if (o + need >= out_size) return -1;
    if (hit) {
      memcpy(out + o, hit->fallback_text, need);
      i += hit->glyph().size();
    } else {
      out[o] = text[i++];
    }
    o += need;
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

// ---- Mid-line flags -------------------------------------------------------------

static int32_t *line_slot(FILE *stream) {
  if (!stream) return nullptr;
  if (stream == stdout) return morvek_term_mid_line_slot(1);
  if (stream == stderr) return morvek_term_mid_line_slot(2);
  // Another FILE opened on descriptor 1 or 2 reaches the same screen line, so it shares the flag
  // of stdout or stderr. Other streams have no slot.
  int fd = fileno(stream);
  if (fd == 1 || fd == 2) return morvek_term_mid_line_slot(fd);
  return nullptr;
}

// Gives 1 for mid-line, 0 for line start and -1 for a stream that is not tracked. Callers must
// compare with 1, as -1 is also true.
int morvek_term_line_flag(FILE *stream) {
  int32_t *slot = line_slot(stream);
  return slot ? __atomic_load_n(slot, __ATOMIC_RELAXED) : -1;
}

void morvek_term_set_line_flag(FILE *stream, int mid_line) {
  if (int32_t *slot = line_slot(stream)) __atomic_store_n(slot, mid_line ? 1 : 0, __ATOMIC_RELAXED);
}

// Holds a spinner on the stream down for the length of one write.
namespace {
struct spinner_pause {
  int held;
  // A nonzero result means the hold was taken and must be given back, which the destructor does on
  // every return path. The helpers write_text, note_written and format_and_write take no pause
  // themselves; their callers already hold one.
  explicit spinner_pause(FILE *stream) : held(morvek_spinner_yield_hold(stream)) {}
  ~spinner_pause() {
    if (held) morvek_spinner_ui_unlock();
  }
};
}  // namespace

void morvek_term_begin_line(FILE *stream) {
  if (!stream) return;
  spinner_pause pause(stream);
  FILE *other = stream == stdout ? stderr : stream == stderr ? stdout : nullptr;
  // A stream in the middle of its own line always gets the newline, even when it is a file or
  // pipe. The other standard stream matters only when both are terminals, where its unfinished
  // text may share the line.
  if (morvek_term_line_flag(stream) == 1) {
    fputc('\n', stream);
    morvek_term_set_line_flag(stream, 0);
  } else if (other && morvek_term_line_flag(other) == 1 && morvek_term_stream_isatty(stream) &&
             morvek_term_stream_isatty(other)) {
    // The other stream is flushed first, otherwise its buffered text could appear after the
    // newline meant to end it. The newline goes to the stream about to write, but it is the other
    // one's flag that is cleared.
    fflush(other);
    fputc('\n', stream);
    morvek_term_set_line_flag(other, 0);
  }
}

// After a write of n bytes ending with `last`.
static void note_written(FILE *stream, size_t n, char last) {
  // An empty write leaves the cursor where it was, so the old flag stands. A carriage return
  // counts as line start, like a newline.
  if (n == 0) return;
  morvek_term_set_line_flag(stream, !(last == '\n' || last == '\r'));
}

// ---- Writers --------------------------------------------------------------------



// Writes text through the glyph fallback (when Unicode is off).
static void write_text(FILE *stream, const char *text, size_t len) {
  if (len == 0) return;
  // Text without a high byte can contain no glyph, so it skips the translation even when Unicode
  // is off.
  if (morvek_term_unicode_ok() || !has_high_byte(text, len)) {
    fwrite(text, 1, len, stream);
    return;
  }
  // Up to 2729 bytes of input take the unchecked loop with this buffer, as 2729 + 1364 + 1 is
  // below 4096. Longer text goes through the checked loop and moves to the heap only if the result
  // does not fit.
  char stack[4096];
  int n = morvek_term_glyphs_to_ascii(stack, sizeof stack, text, len);
  if (n >= 0) {
    fwrite(stack, 1, static_cast<size_t>(n), stream);
    return;
  }
  for (size_t size : {2 * len + 32, 4 * (len + 16)}) {
    std::unique_ptr<char[]> heap(new (std::nothrow) char[size]);
    if (!heap) break;
    n = morvek_term_glyphs_to_ascii(heap.get(), size, text, len);
    if (n >= 0) {
      fwrite(heap.get(), 1, static_cast<size_t>(n), stream);
      return;
    }
  }
  // Without memory for the translation the original bytes are written: wrong-looking glyphs are
  // preferred to lost output.
  fwrite(text, 1, len, stream);
}

void morvek_term_puts(FILE *stream, const char *text) {
  if (!stream || !text) return;
  spinner_pause pause(stream);
  size_t len = strlen(text);
  write_text(stream, text, len);
  if (len) note_written(stream, len, text[len - 1]);
}

void morvek_term_putc(FILE *stream, int byte) {
  if (!stream) return;
  spinner_pause pause(stream);
  fputc(byte, stream);
  note_written(stream, 1, static_cast<char>(byte));
}

// Raw bytes: no glyph fallback, and zero bytes are allowed because the length is given.
void morvek_term_write(FILE *stream, const void *bytes, size_t len) {
  if (!stream || !bytes || len == 0) return;
  spinner_pause pause(stream);
  fwrite(bytes, 1, len, stream);
  note_written(stream, len, static_cast<const char *>(bytes)[len - 1]);
}

void morvek_term_flush(FILE *stream) {
  if (stream) fflush(stream);
}

// Formats once into a buffer and writes those bytes; `translate` applies the
// glyph fallback. The mid-line flag follows the last byte actually written.
static int format_and_write(FILE *stream, bool translate, const char *fmt, va_list ap) {
  char stack[4096];
  va_list again;
  // vsnprintf consumes ap, so a second pass over the same arguments needs this copy, made before
  // the first. Each return path below must end it.
  va_copy(again, ap);
  int n = vsnprintf(stack, sizeof stack, fmt, ap);
  if (n < 0) {
    va_end(again);
    return n;
  }
  const char *buf = stack;
  std::unique_ptr<char[]> heap;
  // The result excludes the NUL, so 4096 characters already do not fit and 4095 do. The second
  // pass then gets exactly n + 1 bytes.
  if (static_cast<size_t>(n) >= sizeof stack) {
    heap.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
    if (!heap) {
      va_end(again);
      return -1;
    }
    vsnprintf(heap.get(), static_cast<size_t>(n) + 1, fmt, again);
    buf = heap.get();
  }
  va_end(again);
  if (translate)
    write_text(stream, buf, static_cast<size_t>(n));
  else
    fwrite(buf, 1, static_cast<size_t>(n), stream);
  // buf holds the text before translation, yet the flag comes out right: a glyph ends in a high
  // byte and no fallback contains a newline or carriage return. The returned n is likewise the
  // length before translation.
  if (n > 0) note_written(stream, static_cast<size_t>(n), buf[n - 1]);
  return n;
}

// The last byte a format writes when it ends in literal text (not in a
// conversion), else -1: then the output's last byte is known without looking.
// Only the end matters: '%' never occurs inside a conversion except as "%%",
// so the last run of '%' tells whether a conversion is the final piece.
static bool in_set(const char *set, char c) { return c && strchr(set, c); }

static int literal_tail(const char *fmt) {
  size_t len = strlen(fmt);
  if (len == 0) return -1;
  int last = static_cast<unsigned char>(fmt[len - 1]);
  const char *pct = static_cast<const char *>(memrchr(fmt, '%', len));
  if (!pct) return last;
  size_t p = static_cast<size_t>(pct - fmt), q = p;
  while (q > 0 && fmt[q - 1] == '%') q--;
  // An even run is only escaped percent signs, so what follows is literal. In "100%%" the run has
  // length 2 and the result is '%'. In an odd run the last '%' opens a conversion, as in "%%%d".
  if ((p - q + 1) % 2 == 0) return last;  // all escaped: "%%" prints '%'
  // Skips flags, width, precision and length modifiers to the conversion letter. "%5d\n" stops at
  // 'd' with text after it and returns the newline; "%s" ends with its letter and returns -1. An
  // unknown letter also gives -1, which only costs the slower buffered route.
  size_t e = p + 1;
  while (e < len && in_set("#0- +'I$*.123456789hlLqjzt", fmt[e])) e++;
  if (e >= len || !in_set("diouxXeEfFgGaAcspnmCS", fmt[e])) return -1;
  return e + 1 < len ? last : -1;
}

int morvek_term_vprintf(FILE *stream, const char *fmt, va_list ap) {
  if (!stream || !fmt) return -1;
  spinner_pause pause(stream);
  bool unicode = morvek_term_unicode_ok();
  // With Unicode off the text must pass through a buffer for translation, so the format is not
  // examined. With Unicode on, a format such as "%s" still needs the buffer, because only the
  // finished text shows its last byte.
  int tail = unicode ? literal_tail(fmt) : -1;
  if (tail >= 0) {
    // Nothing to translate and the mid-line flag follows from the format:
    // format straight into the stream.
    int n = vfprintf(stream, fmt, ap);
    // A failed or empty print leaves the flag untouched.
    if (n > 0) note_written(stream, static_cast<size_t>(n), static_cast<char>(tail));
    return n;
  }
  return format_and_write(stream, !unicode, fmt, ap);
}

int morvek_term_printf(FILE *stream, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = morvek_term_vprintf(stream, fmt, ap);
  va_end(ap);
  return n;
}

static const char *message_escape(int kind) {
  static const char s_kinds[][12] = {
      "",           "\033[1;31m", "\033[32m", "\033[33m", "\033[36m", "\033[1;36m", "\033[2m",
      "\033[1m",    "\033[1m",    "\033[1;32m", "\033[2;36m", "\033[32m", "\033[31m",
  };
  // Unknown kinds and kind 0 give an empty string, so the text that follows stays unstyled. The
  // bound is taken from the table and follows it when rows are added.
  if (kind < 0 || kind >= static_cast<int>(sizeof s_kinds / sizeof s_kinds[0])) return "";
  return s_kinds[kind];
}

void morvek_term_message_style(FILE *stream, int kind) {
  if (!stream || !morvek_term_color_enabled()) return;
  const char *e = message_escape(kind);
  if (*e) fputs(e, stream);
}

void morvek_term_write_style(FILE *stream, int kind) { morvek_term_message_style(stream, kind); }

void morvek_term_write_reset(FILE *stream) {
  if (stream && morvek_term_color_enabled()) fputs("\033[0m", stream);
}

int morvek_term_printf_styled(FILE *stream, int kind, const char *fmt, ...) {
  if (!stream || !fmt) return -1;
  spinner_pause pause(stream);
  // Read once, so the closing reset is decided by the same answer as the opening style, even if
  // colour is switched off during the write.
  bool color = morvek_term_color_enabled();
  if (color) morvek_term_message_style(stream, kind);
  va_list ap;
  va_start(ap, fmt);
  int n = format_and_write(stream, false, fmt, ap);
  va_end(ap);
  if (color) fputs("\033[0m", stream);
  return n;
}

void morvek_term_puts_styled(FILE *stream, int kind, const char *text) {
  if (!stream || !text) return;
  spinner_pause pause(stream);
  bool color = morvek_term_color_enabled();
  if (color) morvek_term_message_style(stream, kind);
  size_t len = strlen(text);
  fwrite(text, 1, len, stream);
  if (color) fputs("\033[0m", stream);
  // The flag follows the text, not the reset just written: escapes do not move the cursor. Text
  // ending in a newline therefore still counts as line start.
  if (len) note_written(stream, len, text[len - 1]);
}

void morvek_term_clear_line(FILE *stream) {
  if (!morvek_term_stream_isatty(stream)) return;
  // The carriage return is needed because the erase sequence clears the whole line but leaves the
  // cursor in its column. Only after both is the line flag truly 0.
  fputs("\r\033[2K", stream);
  morvek_term_set_line_flag(stream, 0);
}

// ---- Styles -----------------------------------------------------------------------

static const char *when_color(const char *e) { return morvek_term_color_enabled() ? e : ""; }

const char *morvek_term_style_reset(void) { return when_color("\033[0m"); }
const char *morvek_term_style_dim(void) { return when_color("\033[2m"); }
const char *morvek_term_style_bold(void) { return when_color("\033[1m"); }
const char *morvek_term_style_normal(void) { return when_color("\033[22m"); }
const char *morvek_term_style_default_fg(void) { return when_color("\033[39m"); }
const char *morvek_term_style_strike(void) { return when_color("\033[9m"); }

// Returns the sequence by value, inside the struct, so several colours can be used in one print
// call without overwriting a shared buffer. With colour off the text is empty.
static morvek_term_color_t color_code(int code) {
  morvek_term_color_t c;
  c.text[0] = '\0';
  if (morvek_term_color_enabled()) snprintf(c.text, sizeof c.text, "\033[%dm", code);
  return c;
}

// The mask wraps any number into the eight basic colours: 9 gives code 31, the same as 1, and -1
// gives 37.
morvek_term_color_t morvek_term_style_fg(int k) { return color_code(30 + (k & 7)); }
morvek_term_color_t morvek_term_style_bg(int k) { return color_code(40 + (k & 7)); }

morvek_term_color_t morvek_term_style_bright_fg(int k) {
  // Codes 90 to 97 are used from 256 colours up. Below that bold plus the basic colour stands in,
  // so k = 1 gives "1;31" instead of "91".
  if (morvek_term_color_depth() >= 256) return color_code(90 + (k & 7));
  morvek_term_color_t c;
  c.text[0] = '\0';
  if (morvek_term_color_enabled()) snprintf(c.text, sizeof c.text, "\033[1;%dm", 30 + (k & 7));
  return c;
}

morvek_term_color_t morvek_term_style_bright_bg(int k) {
  // Bold affects the foreground, so it cannot stand in here: with 16 colours a bright background
  // is simply the basic one, 41 instead of 101 for k = 1.
  return color_code((morvek_term_color_depth() >= 256 ? 100 : 40) + (k & 7));
}

static void put_if_color(FILE *stream, const char *e) {
  if (stream && *e) fputs(e, stream);
}

void morvek_term_write_bold(FILE *stream) { put_if_color(stream, morvek_term_style_bold()); }
void morvek_term_write_dim(FILE *stream) { put_if_color(stream, morvek_term_style_dim()); }
void morvek_term_write_normal(FILE *stream) { put_if_color(stream, morvek_term_style_normal()); }
void morvek_term_write_default_fg(FILE *stream) { put_if_color(stream, morvek_term_style_default_fg()); }
void morvek_term_write_strike(FILE *stream) { put_if_color(stream, morvek_term_style_strike()); }
// The struct returned here is a temporary; it lives until the end of the full expression, long
// enough for put_if_color to write its text. Keeping the pointer beyond that would leave it
// dangling.
void morvek_term_write_fg(FILE *stream, int k) { put_if_color(stream, morvek_term_style_fg(k).text); }
void morvek_term_write_bright_fg(FILE *stream, int k) { put_if_color(stream, morvek_term_style_bright_fg(k).text); }
void morvek_term_write_bg(FILE *stream, int k) { put_if_color(stream, morvek_term_style_bg(k).text); }
void morvek_term_write_bright_bg(FILE *stream, int k) { put_if_color(stream, morvek_term_style_bright_bg(k).text); }

static bool deep(void) { return morvek_term_color_depth() >= 256; }

const char *morvek_term_style_diff_context(void) { return when_color("\033[2m"); }
const char *morvek_term_style_diff_add(void) { return when_color(deep() ? "\033[102;30m" : "\033[42;30m"); }
const char *morvek_term_style_diff_del(void) { return when_color(deep() ? "\033[101;30m" : "\033[41;30m"); }
const char *morvek_term_style_diff_hunk(void) { return when_color("\033[36m"); }
const char *morvek_term_style_diff_new_file(void) { return when_color(deep() ? "\033[1;92m" : "\033[1;32m"); }
const char *morvek_term_style_diff_old_file(void) { return when_color(deep() ? "\033[1;91m" : "\033[1;31m"); }
const char *morvek_term_style_info(void) { return when_color("\033[36m"); }
const char *morvek_term_style_caution(void) { return when_color("\033[1;33m"); }
const char *morvek_term_style_prompt(void) { return when_color("\033[32m"); }

// Holds functions rather than strings, so each use sees the colour state and depth of that moment.
// The order is the numbering by which entries are found.
const morvek_term_style_fn s_term_styles[MORVEK_TERM_STYLE_KINDS] = {
    morvek_term_style_diff_context,  morvek_term_style_diff_add,      morvek_term_style_diff_del,
    morvek_term_style_diff_hunk,     morvek_term_style_diff_new_file, morvek_term_style_diff_old_file,
    morvek_term_style_info,          morvek_term_style_caution,       morvek_term_style_prompt,
};

// ---- Control sequences --------------------------------------------------------------

static void put_on_tty(FILE *stream, const char *seq) {
  if (morvek_term_stream_isatty(stream)) fputs(seq, stream);
}

// many_fmt must contain exactly one %d. For cursor up, n = 3 sends ESC[3A, while n = 1 uses the
// shorter ESC[A, since one is the default count.
static void put_n_on_tty(FILE *stream, int n, char one, const char *many_fmt) {
  if (!morvek_term_stream_isatty(stream)) return;
  if (n == 1)
    fprintf(stream, "\033[%c", one);
  else
    fprintf(stream, many_fmt, n);
}

void morvek_term_cursor_show(FILE *stream) { put_on_tty(stream, "\033[?25h"); }
void morvek_term_cursor_hide(FILE *stream) { put_on_tty(stream, "\033[?25l"); }
void morvek_term_cursor_save(FILE *stream) { put_on_tty(stream, "\0337"); }
void morvek_term_cursor_restore(FILE *stream) { put_on_tty(stream, "\0338"); }
void morvek_term_cursor_up(FILE *stream, int n) { put_n_on_tty(stream, n, 'A', "\033[%dA"); }
void morvek_term_cursor_down(FILE *stream, int n) { put_n_on_tty(stream, n, 'B', "\033[%dB"); }
void morvek_term_cursor_prev_line(FILE *stream, int n) { put_n_on_tty(stream, n, 'F', "\033[%dF"); }
void morvek_term_cursor_next_line(FILE *stream, int n) { put_n_on_tty(stream, n, 'E', "\033[%dE"); }

void morvek_term_cursor_column(FILE *stream, int n) {
  if (morvek_term_stream_isatty(stream)) fprintf(stream, "\033[%dG", n);
}

void morvek_term_cursor_move(FILE *stream, int row, int column) {
  if (morvek_term_stream_isatty(stream)) fprintf(stream, "\033[%d;%dH", row, column);
}

void morvek_term_erase_line(FILE *stream) { put_on_tty(stream, "\033[2K"); }
void morvek_term_erase_to_eol(FILE *stream) { put_on_tty(stream, "\033[K"); }
void morvek_term_erase_below(FILE *stream) { put_on_tty(stream, "\033[J"); }
void morvek_term_clear_screen(FILE *stream) { put_on_tty(stream, "\033[2J"); }

void morvek_term_write_scroll_region(FILE *stream, int top, int bottom) {
  if (morvek_term_stream_isatty(stream)) fprintf(stream, "\033[%d;%dr", top, bottom);
}

void morvek_term_reset_scroll_region(FILE *stream) { put_on_tty(stream, "\033[r"); }

void morvek_term_bracketed_paste_on(FILE *stream) {
  if (!term_is_dumb()) put_on_tty(stream, "\033[?2004h");
}

void morvek_term_bracketed_paste_off(FILE *stream) {
  if (!term_is_dumb()) put_on_tty(stream, "\033[?2004l");
}

// The title comes from file names and model text: drop C0, DEL and the C1
// code points (U+0080..U+009F after decoding) so nothing can end the OSC
// early or start a sequence of its own. Other bytes pass unchanged.
void morvek_term_set_title(FILE *stream, const char *title) {
  if (!title || term_is_dumb() || !morvek_term_stream_isatty(stream)) return;
  std::string clean;
  const unsigned char *s = reinterpret_cast<const unsigned char *>(title);
  size_t len = strlen(title);
  clean.reserve(len);
  for (size_t i = 0; i < len;) {
    uint32_t cp = 0;
    int d = morvek_utf8_decode(title + i, len - i, &cp);
    // A byte that does not decode is taken as one unit, so the loop always advances.
    size_t n = d > 0 ? static_cast<size_t>(d) : 1;
    // Single bytes are judged by value, longer sequences by code point. A BEL inside the title is
    // dropped, as it would end the sequence, and U+009B, encoded as C2 9B, is dropped whole. A
    // continuation byte in the same range inside another character is kept.
    bool control = n == 1 ? (s[i] < 0x20 || s[i] == 0x7F) : (cp >= 0x80 && cp <= 0x9F);
    if (!control) clean.append(title + i, n);
    i += n;
  }
  fputs("\033]0;", stream);
  fwrite(clean.data(), 1, clean.size(), stream);
  fputc('\007', stream);
  // Sends the title out at once, as it carries no newline that would flush a line-buffered stream.
  fflush(stream);
}

static bool prompt_marks_on(void) {
  int m = s_prompt_marks.load(std::memory_order_relaxed);
  if (m == 0) {
    const char *v = getenv("MORVEK_NO_PROMPT_MARKS");
    // The test of v[0] matters: strchr also finds the terminating NUL, so without it an empty
    // value would switch the marks off. Off is stored as -1 because 0 already means undecided.
    m = v && v[0] && strchr("1tTyY", v[0]) ? -1 : 1;
    s_prompt_marks.store(m, std::memory_order_relaxed);
  }
  return m == 1;
}

void morvek_term_prompt_mark(FILE *stream, int letter) {
  // Only the letters A to D are sent; others are dropped without an error.
  if (letter < 'A' || letter > 'D' || !prompt_marks_on() || !morvek_term_stream_isatty(stream)) return;
  fprintf(stream, "\033]133;%c\007", letter);
}

void morvek_term_sync_begin(FILE *stream) {
  if (stream && morvek_term_info()->sync_output) fputs("\033[?2026h", stream);
}

void morvek_term_sync_end(FILE *stream) {
  if (stream && morvek_term_info()->sync_output) fputs("\033[?2026l", stream);
}

void morvek_term_keyboard_protocol_on(FILE *stream) {
  // Pushes a keyboard mode and turns on modified-key reports; the off function pops one entry and
  // resets the reports. Calls should be paired, since each extra push needs its own pop.
  if (morvek_term_info()->kitty_keyboard) put_on_tty(stream, "\033[>1u\033[>4;2m");
}

void morvek_term_keyboard_protocol_off(FILE *stream) {
  if (morvek_term_info()->kitty_keyboard) put_on_tty(stream, "\033[<1u\033[>4;0m");
}

// Tests only the flag, not the stream, so the caller must have settled beforehand that these
// sequences may be written there.
static void put_if(FILE *stream, int flag, const char *seq) {
  if (stream && flag) fputs(seq, stream);
}

void morvek_term_cursor_save_if(FILE *stream, int flag) { put_if(stream, flag, "\0337"); }
void morvek_term_cursor_restore_if(FILE *stream, int flag) { put_if(stream, flag, "\0338"); }
void morvek_term_reset_scroll_region_if(FILE *stream, int flag) { put_if(stream, flag, "\033[r"); }
void morvek_term_erase_below_if(FILE *stream, int flag) { put_if(stream, flag, "\033[J"); }

void morvek_term_cursor_prev_line_if(FILE *stream, int n, int flag) {
  if (stream && flag) fprintf(stream, "\033[%dF", n);
}

int morvek_term_osc52_copy(FILE *stream, const void *data, size_t len) {
  if (!stream || !data) return MORVEK_TERM_ENULL;
  if (!morvek_term_stream_isatty(stream)) return MORVEK_TERM_ENOTTY;
  // Caps the input before encoding: 102400 bytes become 136536 base64 characters. Longer data is
  // cut at that point and the call still returns 0.
  len = std::min<size_t>(len, 102400);
  morvek_arena_ptr arena(morvek_arena_new(0));
  // The arena provides the memory for the encoded text, so it has to outlive the writes below. A
  // failed arena and a failed encoding both end as out of memory.
  const char *text = arena ? morvek_b64_encode(arena.get(), data, len, false) : nullptr;
  if (!text) return MORVEK_TERM_ENOMEM;
  fputs("\033]52;c;", stream);
  fputs(text, stream);
  fputc('\007', stream);
  return 0;
}

int morvek_term_light_background(void) {
  const char *v = getenv("COLORFGBG");
  if (!v) return 0;
  // The background is the last field, which also copes with values of three fields. "0;15" gives
  // 15 and counts as light, "15;0" gives 0 and does not; a word such as "default" parses no digits
  // and counts as dark.
  const char *semi = strrchr(v, ';');
  if (!semi || !semi[1]) return 0;
  char *end = nullptr;
  long bg = strtol(semi + 1, &end, 10);
  if (end == semi + 1) return 0;
  return bg == 7 || bg == 15 || bg >= 250;
}

// One side of the inline diff: runs of changed bytes in reverse video.
static void marked_line(FILE *stream, const char *color, char sign, const char *text, size_t len,
                        const std::vector<char> &changed) {
  fputs(color, stream);
  fputc(sign, stream);
  bool in_run = false;
  for (size_t i = 0; i < len; i++) {
    // Switches reverse video only where a run begins or ends, not around every byte. Code 27 ends
    // it without touching the line's colour. The array changed must have at least len entries.
    if (changed[i] && !in_run) fputs("\033[7m", stream), in_run = true;
    if (!changed[i] && in_run) fputs("\033[27m", stream), in_run = false;
    fputc(text[i], stream);
  }
  if (in_run) fputs("\033[27m", stream);
  fputs("\033[0m\n", stream);
}

void morvek_term_inline_diff(FILE *stream, const char *old_text, size_t old_len, const char *new_text,
                             size_t new_len) {
  if (!stream) return;
  if (!old_text) old_len = 0, old_text = "";
  if (!new_text) new_len = 0, new_text = "";
  // Both limits bound the cost: the table has at most 1025 * 1025 entries of two bytes, about 2
  // MB, and the longest common subsequence of 1024 fits uint16_t. Longer texts, colour off or
  // failed allocations lead to the plain two-line form below.
  if (old_len <= 1024 && new_len <= 1024 && morvek_term_color_enabled()) {
    size_t w = new_len + 1;
    std::unique_ptr<uint16_t[]> t(new (std::nothrow) uint16_t[(old_len + 1) * w]);
    std::vector<char> old_changed, new_changed;
    bool ok = t != nullptr;
    if (ok) {
      try {
        // Every byte starts as changed and the walk below clears the matched ones, so whatever
        // remains when one side runs out stays marked.
        old_changed.assign(old_len, 1);
        new_changed.assign(new_len, 1);
      } catch (...) {
        ok = false;
      }
    }
    if (ok) {
      // Suffix table: t[i][j] = LCS of old[i..] and new[j..].
      for (size_t i = old_len + 1; i-- > 0;) {
        for (size_t j = new_len + 1; j-- > 0;) {
          uint16_t v;
          // Both loops run backwards because a cell needs the next row and the next column. The
          // extra row and column stand for an empty rest and hold 0.
          if (i == old_len || j == new_len)
            v = 0;
          else if (old_text[i] == new_text[j])
            v = static_cast<uint16_t>(t[(i + 1) * w + j + 1] + 1);
          else
            v = std::max(t[(i + 1) * w + j], t[i * w + j + 1]);
          t[i * w + j] = v;
        }
      }
      // Follows the table from the start, stepping past the byte whose loss keeps the longer
      // match; ties skip the old side. For "cat" and "cut", c matches, a is skipped on the tie 1
      // to 1, u is skipped as 0 < 1, and t matches, leaving a and u marked.
      for (size_t i = 0, j = 0; i < old_len && j < new_len;) {
        if (old_text[i] == new_text[j]) {
          old_changed[i++] = 0;
          new_changed[j++] = 0;
        } else if (t[(i + 1) * w + j] >= t[i * w + j + 1]) {
          i++;
        } else {
          j++;
        }
      }
      marked_line(stream, "\033[31m", '-', old_text, old_len, old_changed);
      marked_line(stream, "\033[32m", '+', new_text, new_len, new_changed);
      // The diff bypasses note_written, so the flag is set by hand; both lines end in a newline.
      morvek_term_set_line_flag(stream, 0);
      return;
    }
  }
  fprintf(stream, "-%.*s\n+%.*s\n", static_cast<int>(old_len), old_text, static_cast<int>(new_len), new_text);
  morvek_term_set_line_flag(stream, 0);
}

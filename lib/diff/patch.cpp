// The multi-file patch engine: format detection, the four parsers (unified,
// context, normal, ed), path stripping, reversal, per-file application with
// fuzz, conflict blocks and rejects, and the whole-file replacement. A file's
// text is worked on as a table of lines with a gap at the working place, so
// hunks applied from last to first cost one pass over the file however many
// there are; the bytes produced are those of one application per hunk.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "diff/patch_internal.h"

using namespace morvek_patch_detail;

namespace {

// ---- Patch lines --------------------------------------------------------------

// The patch split at LF, a CR before the LF dropped.
struct patch_lines {
  // These views point into the patch text itself, so that text has to stay in place while a parser
  // runs. Names and hunk lines are copied into the arena, so the parsed result no longer needs it.
  arena_vec<line_view> v;
  int32_t count() const { return v.count; }
  line_view operator[](int32_t i) const { return v.data[i]; }
};

// A final LF adds no empty line after it, while a last piece without an LF still counts as a line:
// "a\r\nb" gives "a" and "b". The result is 0, or -12 when the arena cannot grow the table.
int split_patch(const char *text, morvek_arena_t *arena, patch_lines *out) {
  const size_t length = strlen(text);
  size_t pos = 0;
  while (pos < length) {
    const char *b = text + pos;
    const char *nl = static_cast<const char *>(memchr(b, '\n', length - pos));
    size_t n = nl ? static_cast<size_t>(nl - b) : length - pos;
    pos += n + (nl ? 1 : 0);
    // A CR is dropped only in front of an LF; one at the end of an unterminated last line stays in
    // the view.
    if (nl && n && b[n - 1] == '\r') n--;
    if (!out->v.push(arena, line_view{b, n}, 128)) return -12;
  }
  return 0;
}

// The length test comes first because the views are not NUL-terminated, so memcmp must not run
// past a short line.
bool starts(line_view l, const char *prefix) {
  size_t n = strlen(prefix);
  return l.n >= n && memcmp(l.p, prefix, n) == 0;
}

// A name written as a C string, as diff tools quote names holding blanks or
// unusual bytes: the bytes between the quotes with their escapes decoded.
// NULL when the quote is not closed or an escape is not one of ours (the
// caller then takes the text as written); a decoded NUL is refused too.
char *quoted_name(const char *p, const char *e, morvek_arena_t *arena) {
  // Pairs of bytes: the character written after the backslash, then the byte it stands for. The
  // search below therefore moves in steps of two.
  static const char s_esc[] = "\\\\\"\"a\ab\bf\fn\nr\rt\tv\v";
  std::string out;
  // p arrives on the opening quote, so the first step moves past it.
  for (p++; p < e; p++) {
    // Whatever follows the closing quote, such as a tab and a timestamp, is ignored.
    if (*p == '"') return morvek_arena_strndup(arena, out.data(), out.size());
    if (*p != '\\') {
      out.push_back(*p);
      continue;
    }
    if (++p == e) return nullptr;
    if (*p >= '0' && *p <= '7') {
      unsigned v = 0;
      // One to three octal digits make a byte: \303 gives 3*64 + 0*8 + 3 = 195. The loop stops one
      // past the last digit, so p steps back once to let the outer loop's increment land
      // correctly.
      for (int k = 0; k < 3 && p < e && *p >= '0' && *p <= '7'; k++, p++) v = v * 8 + static_cast<unsigned>(*p - '0');
      p--;
      // Three digits can reach \777, which is 511, so values over 255 are refused along with the
      // zero that would cut the C string short.
      if (v == 0 || v > 255) return nullptr;
      out.push_back(static_cast<char>(v));
      continue;
    }
    const char *m = nullptr;
    for (const char *t = s_esc; *t; t += 2)
      if (*t == *p) m = t;
    if (!m) return nullptr;
    out.push_back(m[1]);
  }
  return nullptr;
}

// A header's name: from the fifth byte to the first tab or CR, or a quoted
// C string when it begins with a double quote.
char *header_name(line_view l, morvek_arena_t *arena) {
  // The callers have already matched a four-byte prefix such as "--- ", which is what makes
  // skipping four bytes valid.
  const char *p = l.p + 4, *e = l.p + l.n;
  if (p < e && *p == '"') {
    if (char *q = quoted_name(p, e, arena)) return q;
  }
  // Blanks do not end a plain name, so "--- my file", a tab and a timestamp give "my file". An
  // opening quote that failed to decode is kept as part of the name.
  const char *q = p;
  while (q < e && *q != '\t' && *q != '\r') q++;
  return morvek_arena_strndup(arena, p, static_cast<size_t>(q - p));
}

// A hunk line's text: up to the first CR.
bool make_line(morvek_arena_t *arena, uint32_t kind, const char *p, size_t n, morvek_diff_line_t *out) {
  // The stored length is the length after this cut, so text and length agree. The copy belongs to
  // the arena and does not depend on the patch text.
  const char *cr = static_cast<const char *>(memchr(p, '\r', n));
  if (cr) n = static_cast<size_t>(cr - p);
  *out = morvek_diff_line_t{};
  out->kind = kind;
  out->text = morvek_arena_strndup(arena, p, n);
  out->length = n;
  return out->text != nullptr;
}

// Reads decimal digits at p and leaves p on the first byte after them. It needs at least one
// digit, accepts no sign, and writes *out only on success, so a default set by the caller survives
// a failure.
bool read_num(const char *&p, const char *e, int32_t *out) {
  if (p >= e || *p < '0' || *p > '9') return false;
  int64_t v = 0;
  while (p < e && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    // Testing after each digit keeps v far from the 64-bit limit however long the digit run is.
    // The largest accepted value is 2147483647.
    if (v >= (int64_t(1) << 31)) return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// Collects the files of one patch for the parsers. The file record takes over the pointer to the
// hunk array, so the hunks are not copied and stay where the arena put them.
struct set_builder {
  arena_vec<morvek_patch_file_t> files;
  bool push(morvek_arena_t *arena, morvek_patch_file_t f, arena_vec<morvek_diff_hunk_t> &hunks) {
    f.hunks = hunks.data;
    f.hunk_count = hunks.count;
    // Normal and ed patches have null names, so both flags come out false for them.
    f.creates_file = f.old_name && strcmp(f.old_name, "/dev/null") == 0;
    f.deletes_file = f.new_name && strcmp(f.new_name, "/dev/null") == 0;
    return files.push(arena, f, 8);
  }
};

// Hands the finished line array to the hunk. The old and new counts are left alone, because the
// parsers take those from the header or command, or set them separately.
bool finish_lines(morvek_diff_hunk_t *h, arena_vec<morvek_diff_line_t> &lines) {
  h->lines = lines.data;
  h->line_count = lines.count;
  return true;
}

// Lines before a "--- " header are skipped, so leading prose or "diff" lines do no harm, and a
// text with no such header gives zero files and no error. Once a header is seen the rules are
// strict: a missing "+++ " or a broken range fails the whole parse.
int parse_unified_multi(const patch_lines &L, morvek_arena_t *arena, set_builder *set) {
  int32_t i = 0;
  while (i < L.count()) {
    if (!starts(L[i], "--- ")) {
      i++;
      continue;
    }
    morvek_patch_file_t f{};
    f.format = MORVEK_PATCH_FMT_UNIFIED;
    f.old_name = header_name(L[i], arena);
    i++;
    if (i >= L.count() || !starts(L[i], "+++ ")) return MORVEK_ERR_DIFF_MALFORMED;
    f.new_name = header_name(L[i], arena);
    if (!f.old_name || !f.new_name) return -12;
    i++;
    arena_vec<morvek_diff_hunk_t> hunks;
    while (i < L.count() && starts(L[i], "@@ -")) {
      morvek_diff_hunk_t h{};
      const char *p = L[i].p + 2, *e = L[i].p + L[i].n;
      while (p < e && *p == ' ') p++;
      // A count left out of the header means one line, so "@@ -5 +5 @@" reads as 5,1 and 5,1.
      int32_t os, oc = 1, ns, nc = 1;
      if (p >= e || *p++ != '-' || !read_num(p, e, &os)) return MORVEK_ERR_DIFF_MALFORMED;
      // The comma expression steps over the ',' before reading, so a comma with no number after it
      // is malformed rather than a default of one.
      if (p < e && *p == ',' && (++p, !read_num(p, e, &oc))) return MORVEK_ERR_DIFF_MALFORMED;
      while (p < e && *p == ' ') p++;
      if (p >= e || *p++ != '+' || !read_num(p, e, &ns)) return MORVEK_ERR_DIFF_MALFORMED;
      if (p < e && *p == ',' && (++p, !read_num(p, e, &nc))) return MORVEK_ERR_DIFF_MALFORMED;
      // Headers count lines from 1 and hunks from 0. A start of 0, as in "@@ -0,0 +1,3 @@" for a
      // new file, stays 0 instead of becoming -1.
      h.old_start = os ? os - 1 : 0;
      h.old_count = oc;
      h.new_start = ns ? ns - 1 : 0;
      h.new_count = nc;
      i++;
      arena_vec<morvek_diff_line_t> lines;
      // These count the lines each side has received so far, to be compared with the counts in the
      // header.
      int32_t old_seen = 0, new_seen = 0;
      while (i < L.count()) {
        if (morvek_intr_check()) return MORVEK_ERR_DIFF_CANCELLED;
        line_view s = L[i];
        // True once both sides hold as many lines as the header announced. Until then a doubtful
        // line is read as part of the hunk; afterwards the same line can end it.
        const bool met = old_seen >= h.old_count && new_seen >= h.new_count;
        morvek_diff_line_t l;
        if (s.n == 0) {
          // Some tools strip trailing blanks, which turns an empty context line " " into "". While
          // lines are still owed it counts as context on both sides; after that it is a separator.
          if (met) break;
          if (!make_line(arena, MORVEK_DIFF_LINE_CONTEXT, s.p, 0, &l) || !lines.push(arena, l, 32)) return -12;
          old_seen++, new_seen++, i++;
          continue;
        }
        // A "--- "/"+++ " line ends the file only once the hunk holds what its
        // header announced; before that it deletes "-- ..." or adds "++ ...".
        if (met && (starts(s, "--- ") || starts(s, "+++ "))) break;
        const char c = s.p[0];
        if (c == ' ' || c == '-' || c == '+') {
          uint32_t kind = c == ' ' ? MORVEK_DIFF_LINE_CONTEXT : c == '-' ? MORVEK_DIFF_LINE_DELETE : MORVEK_DIFF_LINE_INSERT;
          if (!make_line(arena, kind, s.p + 1, s.n - 1, &l) || !lines.push(arena, l, 32)) return -12;
          // Context counts on both sides, a deletion on the old side and an insertion on the new
          // one.
          if (c != '+') old_seen++;
          if (c != '-') new_seen++;
          i++;
        } else if (c == '\\') {
          if (lines.count) lines.data[lines.count - 1].no_newline = true;
          i++;
        } else {
          // i is not advanced here, so the outer loops can test this line as the next hunk header
          // or the next file header.
          break;
        }
      }
      finish_lines(&h, lines);
      if (!hunks.push(arena, h, 16)) return -12;
    }
    if (!set->push(arena, f, hunks)) return -12;
  }
  return 0;
}

// "first[,last]" after a context range marker.
bool context_range(line_view l, int32_t *start, int32_t *count) {
  // The marker is "*** " or "--- ", four bytes in both cases. "*** 3,7 ****" gives start 2 and
  // count 7 - 3 + 1 = 5, while a first number of 0 gives start 0 and count 0.
  const char *p = l.p + 4, *e = l.p + l.n;
  int32_t first, last;
  if (!read_num(p, e, &first)) return false;
  // A single number is a range of one line: "*** 5 ****" gives start 4 and count 1.
  last = first;
  if (p < e && *p == ',' && (++p, !read_num(p, e, &last))) return false;
  *start = first ? first - 1 : 0;
  *count = (first == 0 || last < first) ? 0 : last - first + 1;
  return true;
}

// The length test guards the read of the first byte, since an empty view has none.
bool is_marker(line_view l) { return l.n >= 1 && strchr(" !+-", l.p[0]); }

// Each hunk is read in two steps: the bounds of its old and new sections are found first, then the
// two are walked together into one list of context, deleted and inserted lines, the shape the
// unified parser also produces.
int parse_context_multi(const patch_lines &L, morvek_arena_t *arena, set_builder *set) {
  int32_t i = 0;
  while (i < L.count()) {
    if (!starts(L[i], "*** ")) {
      i++;
      continue;
    }
    morvek_patch_file_t f{};
    f.format = MORVEK_PATCH_FMT_CONTEXT;
    f.old_name = header_name(L[i], arena);
    i++;
    if (i >= L.count() || !starts(L[i], "--- ")) return MORVEK_ERR_DIFF_MALFORMED;
    f.new_name = header_name(L[i], arena);
    if (!f.old_name || !f.new_name) return -12;
    i++;
    arena_vec<morvek_diff_hunk_t> hunks;
    while (i < L.count() && starts(L[i], "***************")) {
      i++;
      morvek_diff_hunk_t h{};
      if (i >= L.count() || !starts(L[i], "*** ") || !context_range(L[i], &h.old_start, &h.old_count))
        return MORVEK_ERR_DIFF_MALFORMED;
      i++;
      // The old section is the index range [ob, oe). It may be empty, since the format leaves out
      // a section that has no changes of its own.
      int32_t ob = i;
      while (i < L.count() && !starts(L[i], "--- ") && is_marker(L[i])) i++;
      int32_t oe = i;
      if (i >= L.count() || !starts(L[i], "--- ") || !context_range(L[i], &h.new_start, &h.new_count))
        return MORVEK_ERR_DIFF_MALFORMED;
      i++;
      // The new section is [nb, ne). A '*' is not a change marker, so both the next hunk's row of
      // stars and the next file's "*** " header end it.
      int32_t nb = i;
      while (i < L.count() && !starts(L[i], "****") && !(i > nb && starts(L[i], "--- ")) && is_marker(L[i])) i++;
      int32_t ne = i;
      // Merge the two sections. When one section is empty, the other's
      // unchanged lines are context on both sides (a pure insertion or
      // deletion keeps the lines that place it).
      const bool old_empty = oe == ob, new_empty = ne == nb;
      arena_vec<morvek_diff_line_t> lines;
      int32_t oi = ob, ni = nb;
      auto text_of = [](line_view l, const char **p, size_t *n) {
        *p = l.n >= 2 ? l.p + 2 : l.p + l.n;
        *n = l.n >= 2 ? l.n - 2 : 0;
      };
      // Old " a", "! b" against new " a", "! c" merges to context a, delete b, insert c. Each pass
      // advances at least one of the two indexes, which is what ends the loop.
      while (oi < oe || ni < ne) {
        if (morvek_intr_check()) return MORVEK_ERR_DIFF_CANCELLED;
        const char om = oi < oe ? L[oi].p[0] : 0, nm = ni < ne ? L[ni].p[0] : 0;
        uint32_t kind;
        line_view src;
        // Unchanged lines appear in both sections, so both indexes move and one line is produced.
        if (om == ' ' && nm == ' ') {
          kind = MORVEK_DIFF_LINE_CONTEXT, src = L[oi++], ni++;
        } else if (om == '!' || om == '-') {
          // Old changes are taken before new ones, so a block marked '!' on both sides comes out
          // as its deletions followed by its insertions.
          kind = MORVEK_DIFF_LINE_DELETE, src = L[oi++];
        } else if (nm == '!' || nm == '+') {
          kind = MORVEK_DIFF_LINE_INSERT, src = L[ni++];
        } else if (oi >= oe && nm == ' ' && old_empty) {
          kind = MORVEK_DIFF_LINE_CONTEXT, src = L[ni++];
        } else if (ni >= ne && om == ' ' && new_empty) {
          kind = MORVEK_DIFF_LINE_CONTEXT, src = L[oi++];
        } else {
          // A line that fits none of the cases, such as context left over on one side while the
          // other section was given but has run out, is passed over without producing output.
          // Advancing here keeps the loop moving.
          if (ni < ne) ni++;
          else oi++;
          continue;
        }
        const char *tp;
        size_t tn;
        // Context lines carry a marker and a blank, so the text starts at the third byte. A line
        // holding just the marker gives empty text.
        text_of(src, &tp, &tn);
        morvek_diff_line_t l;
        if (!make_line(arena, kind, tp, tn, &l) || !lines.push(arena, l, 32)) return -12;
      }
      finish_lines(&h, lines);
      if (!hunks.push(arena, h, 16)) return -12;
    }
    if (!set->push(arena, f, hunks)) return -12;
  }
  return 0;
}

// The format carries no file names, so the whole patch becomes one file with null names. A line
// that does not read completely as a command such as "3,5c4" is skipped, and the body lines below
// a command are consumed with it.
int parse_normal(const patch_lines &L, morvek_arena_t *arena, set_builder *set) {
  arena_vec<morvek_diff_hunk_t> hunks;
  int32_t i = 0;
  while (i < L.count()) {
    line_view s = L[i++];
    const char *p = s.p, *e = s.p + s.n;
    int32_t a, b, c, d;
    if (!read_num(p, e, &a)) continue;
    // One number stands for a range of one line; a ",b" part overrides it.
    b = a;
    if (p < e && *p == ',' && (++p, !read_num(p, e, &b))) continue;
    if (p >= e || !strchr("acd", *p)) continue;
    char cmd = *p++;
    if (!read_num(p, e, &c)) continue;
    d = c;
    if (p < e && *p == ',' && (++p, !read_num(p, e, &d))) continue;
    // Nothing may follow the second range, which keeps prose that happens to begin with digits
    // from being taken as a command.
    if (p != e) continue;
    morvek_diff_hunk_t h{};
    if (cmd == 'c') {
      // "3,5c4" gives old start 2, count 3 and new start 3, count 1.
      h.old_start = a - 1, h.old_count = b - a + 1, h.new_start = c - 1, h.new_count = d - c + 1;
    } else if (cmd == 'd') {
      // For "d" the right-hand number names the line after which the deleted lines would have
      // stood, so it is already the 0-based position: "3,5d2" gives old start 2, count 3 and new
      // start 2, count 0.
      h.old_start = a - 1, h.old_count = b - a + 1, h.new_start = c, h.new_count = 0;
    } else {
      // For "a" the left-hand number is the line to append after, which equals the 0-based index
      // of the insertion point: "4a5,6" gives old start 4, count 0 and new start 4, count 2.
      h.old_start = a, h.old_count = 0, h.new_start = c - 1, h.new_count = d - c + 1;
    }
    // A line number of 0 would turn into -1 after the step to 0-based positions.
    if (h.old_start < 0) h.old_start = 0;
    if (h.new_start < 0) h.new_start = 0;
    arena_vec<morvek_diff_line_t> lines;
    while (i < L.count()) {
      if (morvek_intr_check()) return MORVEK_ERR_DIFF_CANCELLED;
      line_view t = L[i];
      morvek_diff_line_t l;
      if (t.n >= 1 && (t.p[0] == '<' || t.p[0] == '>')) {
        // Normally the marker and a blank are skipped. A bare "<" or ">" whose blank was stripped
        // stands for an empty line.
        const size_t skip = t.n >= 2 ? 2 : 1;
        uint32_t kind = t.p[0] == '<' ? MORVEK_DIFF_LINE_DELETE : MORVEK_DIFF_LINE_INSERT;
        if (!make_line(arena, kind, t.p + skip, t.n - skip, &l) || !lines.push(arena, l, 32)) return -12;
      } else if (cmd == 'c' && t.n == 3 && memcmp(t.p, "---", 3) == 0) {
      } else if (t.n >= 1 && t.p[0] == '\\' && lines.count) {
        lines.data[lines.count - 1].no_newline = true;
      } else {
        // This line was not consumed, so the outer loop reads it again as a possible command.
        break;
      }
      i++;
    }
    finish_lines(&h, lines);
    if (!hunks.push(arena, h, 32)) return -12;
  }
  // The file is added even when no command was found, so a normal patch always gives one file,
  // possibly with zero hunks.
  morvek_patch_file_t f{};
  f.format = MORVEK_PATCH_FMT_NORMAL;
  return set->push(arena, f, hunks) ? 0 : -12;
}

// Ed scripts apply by position, so a "c" hunk carries only its new lines (no
// placeholders standing for the lines it replaces).
int parse_ed(const patch_lines &L, morvek_arena_t *arena, set_builder *set) {
  arena_vec<morvek_diff_hunk_t> hunks;
  int32_t i = 0;
  while (i < L.count()) {
    line_view s = L[i++];
    const char *p = s.p, *e = s.p + s.n;
    int32_t a, b;
    if (!read_num(p, e, &a)) continue;
    b = a;
    if (p < e && *p == ',' && (++p, !read_num(p, e, &b))) continue;
    // The command letter has to be the last byte of the line. This also rejects a line that ends
    // after its number, because p is then equal to e.
    if (p + 1 != e || !strchr("acd", *p)) continue;
    const char cmd = *p;
    morvek_diff_hunk_t h{};
    if (cmd == 'a') {
      h.old_start = a, h.old_count = 0;
    } else {
      // Changes and deletions need real lines, so a range that starts at 0 or runs backwards is
      // not taken as a command.
      if (a < 1 || b < a) continue;
      h.old_start = a - 1, h.old_count = b - a + 1;
    }
    // The new start is not adjusted for other hunks. Application by position uses the old start
    // alone.
    h.new_start = h.old_start;
    arena_vec<morvek_diff_line_t> lines;
    if (cmd != 'd') {
      // The text runs up to a line holding a single dot. Its lines have no marker to strip, so
      // each is stored from its first byte.
      while (i < L.count() && !(L[i].n == 1 && L[i].p[0] == '.')) {
        if (morvek_intr_check()) return MORVEK_ERR_DIFF_CANCELLED;
        morvek_diff_line_t l;
        if (!make_line(arena, MORVEK_DIFF_LINE_INSERT, L[i].p, L[i].n, &l) || !lines.push(arena, l, 32)) return -12;
        i++;
      }
      // A script that ends without the closing dot still keeps the lines read so far.
      if (i < L.count()) i++;  // the "."
    }
    h.new_count = lines.count;
    finish_lines(&h, lines);
    if (!hunks.push(arena, h, 32)) return -12;
  }
  morvek_patch_file_t f{};
  f.format = MORVEK_PATCH_FMT_ED;
  return set->push(arena, f, hunks) ? 0 : -12;
}

// ---- The line table -----------------------------------------------------------

// Line entries (terminators included) with a gap at the working place:
// entries [0, gs) then [ge, cap). Every entry is one line of the canonical
// split of the current text, so lines here are exactly the lines a search
// over the flat text would see.
struct line_table {
  // Entries are views into the loaded text, into replacement bytes or into joined buffers, so all
  // of those must outlive the table. The arena has to be set before load(). Copying the struct
  // copies pointers, not entries.
  morvek_arena_t *arena = nullptr;
  line_view *buf = nullptr;
  int32_t cap = 0, gs = 0, ge = 0;

  int32_t count() const { return gs + (cap - ge); }
  line_view &at(int32_t i) { return i < gs ? buf[i] : buf[ge + (i - gs)]; }
  const line_view &at(int32_t i) const { return i < gs ? buf[i] : buf[ge + (i - gs)]; }
  line_view get(int32_t i) const {
    const line_view &e = at(i);
    return {e.p, e.n - terminator_length(e.p, e.n)};
  }
  // Costs one move per line crossed, and the logical order does not change. p must lie in
  // 0..count().
  void move_gap(int32_t p) {
    while (gs > p) buf[--ge] = buf[--gs];
    while (gs < p) buf[gs++] = buf[ge++];
  }
  bool reserve(int32_t extra) {
    if (ge - gs >= extra) return true;
    // Doubling keeps repeated growth cheap. An empty table asked for 1024 entries gets 0*2 + 1024
    // + 64 = 1088. The sum is made in 64 bits so that it can be compared with INT32_MAX before
    // narrowing.
    int64_t want = static_cast<int64_t>(cap) * 2 + extra + 64;
    if (want > INT32_MAX) return false;
    int32_t ncap = static_cast<int32_t>(want);
    auto *n = static_cast<line_view *>(morvek_arena_alloc(arena, sizeof(line_view) * static_cast<size_t>(ncap)));
    if (!n) return false;
    const int32_t back = cap - ge;
    if (gs) memcpy(n, buf, sizeof(line_view) * static_cast<size_t>(gs));
    // Entries after the gap go to the end of the new buffer, so all the new room falls inside the
    // gap and logical indexes stay valid.
    if (back) memcpy(n + ncap - back, buf + ge, sizeof(line_view) * static_cast<size_t>(back));
    buf = n;
    ge = ncap - back;
    cap = ncap;
    return true;
  }
  // Appends the canonical split of bytes at the gap.
  bool insert_split(const char *p, size_t n) {
    // New entries go in front of those after the gap, and gs grows with them. They point at p
    // directly, so the caller's bytes must stay alive.
    while (n) {
      size_t k = next_line_length(p, n);
      if (!reserve(1)) return false;
      buf[gs++] = line_view{p, k};
      p += k, n -= k;
    }
    return true;
  }
  // Joins entry i with entry i + 1 when their bytes would not split there
  // (no terminator, or a lone CR before an LF).
  bool fix_junction(int32_t i) {
    // Out-of-range positions are accepted as nothing to do, so replace() can pass -1 at the top of
    // the file or the last index at its end.
    if (i < 0 || i + 1 >= count()) return true;
    // Copies, not references, because move_gap() below relocates entries.
    line_view a = at(i), b = at(i + 1);
    // "x" before "y\n" must become the single line "xy\n", and "x\r" before "\n" must become
    // "x\r\n". Left apart, the table would count a line more than a split of the flat text.
    const bool join = terminator_length(a.p, a.n) == 0 || (a.p[a.n - 1] == '\r' && b.n && b.p[0] == '\n');
    if (!join) return true;
    // The two pieces usually lie in different buffers, so the joined line needs storage of its
    // own.
    char *m = static_cast<char *>(morvek_arena_alloc(arena, a.n + b.n + 1));
    if (!m) return false;
    memcpy(m, a.p, a.n);
    memcpy(m + a.n, b.p, b.n);
    // With the gap between the two, entry i is buf[gs - 1] and entry i + 1 is buf[ge].
    move_gap(i + 1);
    ge++;  // drop entry i + 1
    buf[gs - 1] = line_view{m, a.n + b.n};
    return true;
  }
  // Lines [p, p + m) become the canonical split of the replacement bytes.
  bool replace(int32_t p, int32_t m, const char *bytes, size_t n) {
    // The caller guarantees that p + m does not exceed count(); nothing is checked here.
    move_gap(p);
    // Widening the gap over the m entries after it deletes them without moving anything.
    ge += m;
    const int32_t before = count();
    if (!insert_split(bytes, n)) return false;
    // The number of lines inserted, measured after the old ones were dropped. It is 0 for a pure
    // deletion, and then the lines around the hole meet at p - 1.
    const int32_t k = count() - before;
    // The lower junction is repaired first: joining at p - 1 would shift the indexes below it by
    // one.
    if (k > 0 && !fix_junction(p + k - 1)) return false;
    return fix_junction(p - 1);
  }
  bool load(const char *text, size_t length) {
    // One table of the right size (and room for growth at the gap).
    int64_t lines = 0;
    for (const char *q = text, *e = text + length; q < e; lines++) {
      const char *nl = static_cast<const char *>(memchr(q, '\n', static_cast<size_t>(e - q)));
      if (!nl) break;
      q = nl + 1;
    }
    if (memchr(text, '\r', length)) {  // lone CRs end lines too
      lines = 0;
      for (size_t q = 0; q < length; lines++) q += next_line_length(text + q, length - q);
    }
    // The count above may miss a last line without an LF, and the 1024 spare entries cover that as
    // well as later insertions.
    if (lines + 1024 > INT32_MAX || !reserve(static_cast<int32_t>(lines + 1024))) return false;
    size_t p = 0;
    while (p < length) {
      size_t k = next_line_length(text + p, length - p);
      if (!reserve(1)) return false;
      buf[gs++] = line_view{text + p, k};
      p += k;
    }
    return true;
  }
  // Concatenates the entries in logical order into one arena buffer. The NUL at the end is not
  // part of *out_len, and the table stays usable afterwards.
  char *flatten(size_t *out_len) const {
    size_t total = 0;
    for (int32_t i = 0; i < count(); i++) total += at(i).n;
    char *o = static_cast<char *>(morvek_arena_alloc(arena, total + 1));
    if (!o) return nullptr;
    size_t w = 0;
    for (int32_t i = 0; i < count(); i++) {
      memcpy(o + w, at(i).p, at(i).n);
      w += at(i).n;
    }
    o[w] = '\0';
    *out_len = w;
    return o;
  }
};

// The hunk without its first t and last f - t context lines, when it has them.
bool fuzzed_copy(const morvek_diff_hunk_t *h, int32_t t, int32_t f, morvek_diff_hunk_t *out) {
  // Counts the context at both ends, since fuzz may drop context but no changed line. With t = 1
  // and f = 2, one line goes from the top and one from the bottom.
  int32_t lead = 0, trail = 0;
  while (lead < h->line_count && h->lines[lead].kind == MORVEK_DIFF_LINE_CONTEXT) lead++;
  while (trail < h->line_count && h->lines[h->line_count - 1 - trail].kind == MORVEK_DIFF_LINE_CONTEXT) trail++;
  // The last test matters for a hunk made of context alone, where lead and trail count the same
  // lines: with 3 lines and f = 4, t = 2, both other tests pass but only 3 lines exist.
  if (lead < t || trail < f - t || h->line_count < f) return false;
  *out = *h;
  out->lines = h->lines + t;
  out->line_count = h->line_count - f;
  // Dropping t lines at the top moves the first remaining line down by t, so both starts follow.
  // Context belongs to both sides, so both counts shrink by f.
  out->old_start += t;
  out->new_start += t;
  out->old_count -= f;
  out->new_count -= f;
  return true;
}

// Ed hunks in the order they apply: highest old start first, and at an equal
// start a change or deletion before an append.
void ed_order(const morvek_patch_file_t *file, int32_t *order) {
  for (int32_t i = 0; i < file->hunk_count; i++) order[i] = i;
  // Stability keeps hunks that compare equal in script order. Two appends at the same position
  // then run as written, and the second lands above the first.
  std::stable_sort(order, order + file->hunk_count, [file](int32_t a, int32_t b) {
    const morvek_diff_hunk_t &x = file->hunks[a], &y = file->hunks[b];
    if (x.old_start != y.old_start) return x.old_start > y.old_start;
    return (x.old_count > 0) > (y.old_count > 0);
  });
}

// One hunk on the table: 0 applied, -1020 failed, or a hard error.
int table_apply(line_table *t, const morvek_diff_hunk_t *h, int ignore_blanks, bool by_position, morvek_arena_t *arena) {
  int32_t pos, m;
  if (by_position) {
    if (h->old_start < 0) return MORVEK_ERR_DIFF_NO_MATCH;
    // Summed in 64 bits because both numbers come from the patch and may together exceed 32 bits.
    const int64_t end = static_cast<int64_t>(h->old_start) + h->old_count;
    if (end > t->count()) return MORVEK_ERR_DIFF_NO_MATCH;
    pos = h->old_start, m = h->old_count;
  } else if (h->old_count > 0) {
    // The search sets both the position and the number of lines to replace. The line after it cuts
    // that number to what the table holds, which replace() relies on.
    int rc = find_hunk(*t, h, ignore_blanks, &pos, &m);
    if (rc) return rc;
    if (pos + m > t->count()) m = t->count() - pos;
  } else {
    // A hunk without old lines has nothing to search for, so it goes in at its stated position, or
    // at the end when the file is shorter.
    if (h->old_start < 0) return MORVEK_ERR_DIFF_INVALID;
    pos = h->old_start < t->count() ? h->old_start : t->count();
    m = 0;
  }
  const size_t n = replacement_size(h);
  // The bytes must come from the arena because the table keeps views into them after this call. A
  // pure deletion has n = 0 and needs no buffer.
  char *bytes = n ? static_cast<char *>(morvek_arena_alloc(arena, n)) : nullptr;
  if (n && !bytes) return -12;
  if (n) write_replacement(h, bytes);
  return t->replace(pos, m, bytes, n) ? 0 : -12;
}

// The same on a flat text (the reference path).
int text_apply(const char *text, size_t len, const morvek_diff_hunk_t *h, int ignore_blanks, bool by_position,
               morvek_arena_t *arena, char **out, size_t *out_len) {
  if (!by_position) return morvek_patch_apply_hunk_ex(text, len, h, ignore_blanks, arena, out, out_len);
  if (h->old_start < 0) return MORVEK_ERR_DIFF_NO_MATCH;
  // Count the lines once; positions are checked against that count.
  int32_t lines = 0;
  for (size_t p = 0; p < len; lines++) p += next_line_length(text + p, len - p);
  if (static_cast<int64_t>(h->old_start) + h->old_count > lines) return MORVEK_ERR_DIFF_NO_MATCH;
  const char *from = morvek_diff_line_start(text, len, h->old_start);
  const char *to = morvek_diff_line_start(text, len, h->old_start + h->old_count);
  // No line starts at a position equal to the line count, so a null result stands for the end of
  // the text.
  if (!from) from = text + len;
  if (!to) to = text + len;
  const size_t a = static_cast<size_t>(from - text), b = static_cast<size_t>(to - text);
  // The result is the first a bytes, the replacement, and the tail from b onward.
  const size_t n = replacement_size(h), total = a + n + (len - b);
  char *o = static_cast<char *>(morvek_arena_alloc(arena, total + 1));
  if (!o) return -12;
  memcpy(o, text, a);
  write_replacement(h, o + a);
  memcpy(o + a + n, text + b, len - b);
  o[total] = '\0';
  *out = o;
  *out_len = total;
  return 0;
}

// These two codes mean that the hunk did not fit. They lead on to fuzz, a conflict block or a
// reject, while any other error stops the whole file.
bool soft_failure(int rc) { return rc == MORVEK_ERR_DIFF_NO_MATCH || rc == MORVEK_ERR_DIFF_INVALID; }

// The shared driver: `Text` is the line table or the flat text.
template <typename Try, typename Merge>
int drive(const morvek_patch_file_t *file, int fuzz, int merge, const char *merge_label, morvek_arena_t *arena,
          morvek_diff_result_t *rejects, Try try_hunk, Merge merge_hunk) {
  const int32_t n = file->hunk_count;
  if (n <= 0) return 0;
  const bool ed = file->format == MORVEK_PATCH_FMT_ED;
  int32_t *order = static_cast<int32_t *>(morvek_arena_alloc(arena, sizeof(int32_t) * static_cast<size_t>(n)));
  if (!order) return -12;
  if (ed) {
    ed_order(file, order);
  } else {
    // Working from last to first leaves the lines above untouched, so the old starts of the
    // remaining hunks stay valid without a running offset.
    for (int32_t i = 0; i < n; i++) order[i] = n - 1 - i;
  }
  arena_vec<morvek_diff_hunk_t> failed;
  int32_t applied = 0;
  for (int32_t k = 0; k < n; k++) {
    if (morvek_intr_check()) return MORVEK_ERR_DIFF_CANCELLED;
    const morvek_diff_hunk_t *h = &file->hunks[order[k]];
    int rc = try_hunk(h, ed);
    if (soft_failure(rc) && !ed) {
      // Tries the least fuzz first, and at each level every split between top and bottom: for f =
      // 1 one line off the bottom, then one off the top. When a copy cannot be made rc keeps its
      // failure and the next split is tried. Ed hunks skip this because they carry no context.
      for (int32_t f = 1; f <= fuzz && soft_failure(rc); f++) {
        for (int32_t t = 0; t <= f && soft_failure(rc); t++) {
          morvek_diff_hunk_t copy;
          if (fuzzed_copy(h, t, f, &copy)) rc = try_hunk(&copy, false);
        }
        // No more lines can be dropped than the hunk has, so higher levels would find nothing.
        if (f >= h->line_count) break;
      }
    }
    if (rc == 0) {
      applied++;
      continue;
    }
    if (!soft_failure(rc)) return rc;
    if (merge) {
      // Without a merge label the new name marks both sides. A conflict block counts as applied,
      // so a merge run does not report the hunk as failed.
      rc = merge_hunk(h, merge_label ? merge_label : file->new_name, file->new_name);
      if (rc) return rc;
      applied++;
      continue;
    }
    // The original hunk is stored, not a fuzzed copy, so the reject shows its full context.
    // Without a reject list just the number is kept for the return value.
    if (rejects && !failed.push(arena, *h, 16)) return -12;
    if (!rejects) failed.count++;
  }
  if (rejects) {
    // Hunks failed in last-to-first order, so reversing restores the order of the patch. Ed hunks
    // ran in their own order and are sorted by old start instead.
    std::reverse(failed.data, failed.data + failed.count);
    if (ed) {
      std::sort(failed.data, failed.data + failed.count,
                [](const morvek_diff_hunk_t &a, const morvek_diff_hunk_t &b) { return a.old_start < b.old_start; });
    }
    rejects->old_label = file->old_name;
    rejects->new_label = file->new_name;
    rejects->hunks = failed.data;
    rejects->hunk_count = failed.count;
  }
  if (n == 0 || failed.count == 0) return 0;
  // 1 means that some hunks went in and some did not; the no-match error means that none did.
  return applied == 0 ? MORVEK_ERR_DIFF_NO_MATCH : 1;
}

}  // namespace

// ---- Detection, parsing, names ---------------------------------------------------

int morvek_patch_detect_format(const char *text) {
  if (!text) return MORVEK_PATCH_FMT_UNKNOWN;
  const char *p = text;
  while (*p) {
    const char *nl = strchr(p, '\n');
    const char *e = nl ? nl : p + strlen(p);
    line_view l{p, static_cast<size_t>(e - p)};
    if (l.n && l.p[l.n - 1] == '\r') l.n--;
    const char *next = nl ? nl + 1 : e;
    // Blank lines and "diff " lines say nothing about the format, so the scan goes on.
    if (l.n == 0 || starts(l, "diff ")) {
    } else if (starts(l, "--- ") || starts(l, "@@ -")) {
      // A context patch also has "--- " lines, but its "*** " header comes first, so the first of
      // the two to appear decides.
      return MORVEK_PATCH_FMT_UNIFIED;
    } else if (starts(l, "*** ")) {
      return MORVEK_PATCH_FMT_CONTEXT;
    } else if (l.p[0] >= '0' && l.p[0] <= '9') {
      // An ed command has nothing after its letter; a normal one has the
      // new range. Only when the line alone cannot tell does the next decide.
      const char *q = l.p, *e2 = l.p + l.n;
      int32_t num;
      // "3,5d" ends right after its letter and is taken as ed. "3,5d2" has more text, fails the q
      // + 1 == e2 test and goes on to the look at the next line.
      if (read_num(q, e2, &num) && (q >= e2 || *q != ',' || (++q, read_num(q, e2, &num))) && q + 1 == e2 &&
          strchr("acd", *q))
        return MORVEK_PATCH_FMT_ED;
      const char *ne = strchr(next, '\n');
      size_t n = ne ? static_cast<size_t>(ne - next) : strlen(next);
      if (n && next[n - 1] == '\r') n--;
      if (n == 0) return MORVEK_PATCH_FMT_NORMAL;
      if (n == 1 && next[0] == '.') return MORVEK_PATCH_FMT_ED;
      if (next[0] == '<' || next[0] == '>') return MORVEK_PATCH_FMT_NORMAL;
      return MORVEK_PATCH_FMT_ED;
    }
    p = next;
  }
  return MORVEK_PATCH_FMT_UNKNOWN;
}

int morvek_patch_parse_multi(const char *text, int format, morvek_arena_t *arena, morvek_patch_set_t *out) {
  if (!text || !arena || !out) return MORVEK_ERR_DIFF_INVALID;
  // Cleared before any parsing, so an empty patch succeeds with zero files and a failed parse
  // leaves no half-built set behind.
  memset(out, 0, sizeof *out);
  if (!*text) return 0;
  if (format < 0 || format > MORVEK_PATCH_FMT_ED) return MORVEK_ERR_DIFF_MALFORMED;
  if (format == MORVEK_PATCH_FMT_UNKNOWN) format = morvek_patch_detect_format(text);
  patch_lines L;
  if (split_patch(text, arena, &L)) return -12;
  set_builder set;
  int rc;
  switch (format) {
    case MORVEK_PATCH_FMT_CONTEXT: rc = parse_context_multi(L, arena, &set); break;
    case MORVEK_PATCH_FMT_NORMAL: rc = parse_normal(L, arena, &set); break;
    case MORVEK_PATCH_FMT_ED: rc = parse_ed(L, arena, &set); break;
    // An undetected format also lands here, and gives an empty set when no "--- " header is found.
    default: rc = parse_unified_multi(L, arena, &set); break;
  }
  if (rc) return rc;
  out->files = set.files.data;
  out->count = set.files.count;
  return 0;
}

// Returns a pointer into name, not a copy. For "a/src/x.c", count 0 keeps it whole, 1 gives
// "src/x.c" and a negative count gives "x.c". A run of slashes counts as one separator.
const char *morvek_patch_strip_path(const char *name, int count) {
  if (!name) return nullptr;
  if (count < 0) {
    const char *s = strrchr(name, '/');
    return s ? s + 1 : name;
  }
  const char *p = name;
  for (int i = 0; i < count; i++) {
    if (!*p) break;
    const char *s = strchr(p, '/');
    // With fewer directories than asked for, the last component is kept rather than stripped to
    // nothing.
    if (!s) return p;
    p = s;
    while (*p == '/') p++;
  }
  return p;
}

// Works in place and leaves the lines in their order, so a replaced block then has its insertions
// before its deletions. Calling it twice restores the hunk.
void morvek_patch_reverse_hunk(morvek_diff_hunk_t *h) {
  if (!h) return;
  std::swap(h->old_start, h->new_start);
  std::swap(h->old_count, h->new_count);
  for (int32_t i = 0; i < h->line_count; i++) {
    uint32_t &k = h->lines[i].kind;
    if (k == MORVEK_DIFF_LINE_DELETE) k = MORVEK_DIFF_LINE_INSERT;
    else if (k == MORVEK_DIFF_LINE_INSERT) k = MORVEK_DIFF_LINE_DELETE;
  }
}

void morvek_patch_reverse_file(morvek_patch_file_t *f) {
  if (!f) return;
  // The names and the two flags must be swapped together: a patch that creates a file becomes one
  // that deletes it.
  std::swap(f->old_name, f->new_name);
  std::swap(f->creates_file, f->deletes_file);
  for (int32_t i = 0; i < f->hunk_count; i++) morvek_patch_reverse_hunk(&f->hunks[i]);
}

// ---- Application ------------------------------------------------------------------

int morvek_patch_merge_hunk(const char *text, size_t length, const morvek_diff_hunk_t *hunk, const char *first_label,
                            const char *second_label, morvek_arena_t *arena, char **out_text, size_t *out_length) {
  if (out_text) *out_text = nullptr;
  if (out_length) *out_length = 0;
  if (!text || !hunk || !arena || !out_text || !out_length) return MORVEK_ERR_DIFF_INVALID;
  // The block goes at the hunk's stated position without a search, since this is used for hunks
  // whose text was not found.
  const int32_t s = hunk->old_start > 0 ? hunk->old_start : 0;
  const char *from = morvek_diff_line_start(text, length, s);
  if (!from) from = text + length;
  size_t a = static_cast<size_t>(from - text), b = a;
  // Covers old_count existing lines, or fewer when the text ends first.
  for (int32_t i = 0; i < hunk->old_count && b < length; i++) b += next_line_length(text + b, length - b);
  char *buf = nullptr;
  size_t len = 0, cap = 0;
  // For text a, b, c and a hunk at start 1 replacing one line with x, the output is a, the opening
  // marker, b, the separator, x, the closing marker, c.
  int rc = morvek_patch_buf_printf(&buf, &len, &cap, arena, "%.*s<<<<<<< %s\n%.*s=======\n", static_cast<int>(a), text,
                                   first_label ? first_label : "", static_cast<int>(b - a), text + a);
  for (int32_t i = 0; rc == 0 && i < hunk->line_count; i++) {
    const morvek_diff_line_t &l = hunk->lines[i];
    // The second side shows the text the hunk wanted, which is its context and inserted lines.
    if (l.kind == MORVEK_DIFF_LINE_DELETE) continue;
    rc = morvek_patch_buf_printf(&buf, &len, &cap, arena, "%.*s%s", static_cast<int>(l.length), l.text,
                                 l.no_newline ? "" : "\n");
  }
  if (rc == 0)
    rc = morvek_patch_buf_printf(&buf, &len, &cap, arena, ">>>>>>> %s\n%.*s", second_label ? second_label : "",
                                 static_cast<int>(length - b), text + b);
  if (rc) return -12;
  *out_text = buf;
  *out_length = len;
  return 0;
}

// Returns 0 when all hunks applied, 1 when some failed, and the no-match error when none applied.
// In all three cases the output is set; after any other error it stays null.
int morvek_patch_apply_file(const char *text, size_t length, const morvek_patch_file_t *file, int fuzz,
                            int ignore_blanks, int merge, const char *merge_label, morvek_arena_t *arena,
                            char **out_text, size_t *out_length, morvek_diff_result_t *rejects) {
  if (out_text) *out_text = nullptr;
  if (out_length) *out_length = 0;
  if (rejects) memset(rejects, 0, sizeof *rejects);
  if (!text || !file || !arena || !out_text || !out_length) return MORVEK_ERR_DIFF_INVALID;
  line_table t;
  t.arena = arena;
  if (!t.load(text, length)) return -12;
  if (file->hunk_count > 0) t.move_gap(t.count());
  auto try_hunk = [&](const morvek_diff_hunk_t *h, bool by_pos) { return table_apply(&t, h, ignore_blanks, by_pos, arena); };
  auto merge_hunk = [&](const morvek_diff_hunk_t *h, const char *l1, const char *l2) {
    // A conflict block is built on flat text, so the table is flattened, merged and loaded again.
    // This costs a full pass over the file for each conflict.
    size_t flen;
    char *flat = t.flatten(&flen), *merged;
    size_t mlen;
    if (!flat) return -12;
    int rc = morvek_patch_merge_hunk(flat, flen, h, l1, l2, arena, &merged, &mlen);
    if (rc) return rc;
    line_table n;
    n.arena = arena;
    if (!n.load(merged, mlen)) return -12;
    // Copies the pointers of the new table. Its entries live in the arena, so they outlast the
    // local variable.
    t = n;
    return 0;
  };
  int rc = drive(file, fuzz, merge, merge_label, arena, rejects, try_hunk, merge_hunk);
  // No match is let through so that the caller still receives the text along with the rejects.
  if (rc < 0 && rc != MORVEK_ERR_DIFF_NO_MATCH) return rc;
  size_t n;
  char *o = t.flatten(&n);
  if (!o) return -12;
  *out_text = o;
  *out_length = n;
  return rc;
}

// Runs the same driver, but each hunk rebuilds the whole text, which makes the cost grow with
// hunks times file size. Order, fuzz, merging and rejects are shared with the table version.
int morvek_patch_apply_file_slow(const char *text, size_t length, const morvek_patch_file_t *file, int fuzz,
                                 int ignore_blanks, int merge, const char *merge_label, morvek_arena_t *arena,
                                 char **out_text, size_t *out_length, morvek_diff_result_t *rejects) {
  if (out_text) *out_text = nullptr;
  if (out_length) *out_length = 0;
  if (rejects) memset(rejects, 0, sizeof *rejects);
  if (!text || !file || !arena || !out_text || !out_length) return MORVEK_ERR_DIFF_INVALID;
  char *cur = static_cast<char *>(morvek_arena_alloc(arena, length + 1));
  if (!cur) return -12;
  memcpy(cur, text, length);
  cur[length] = '\0';
  size_t len = length;
  auto try_hunk = [&](const morvek_diff_hunk_t *h, bool by_pos) {
    char *next;
    size_t nlen;
    int rc = text_apply(cur, len, h, ignore_blanks, by_pos, arena, &next, &nlen);
    // The current text changes on success alone, so each fuzz attempt starts from the same bytes.
    if (rc == 0) cur = next, len = nlen;
    return rc;
  };
  auto merge_hunk = [&](const morvek_diff_hunk_t *h, const char *l1, const char *l2) {
    char *next;
    size_t nlen;
    int rc = morvek_patch_merge_hunk(cur, len, h, l1, l2, arena, &next, &nlen);
    if (rc == 0) cur = next, len = nlen;
    return rc;
  };
  int rc = drive(file, fuzz, merge, merge_label, arena, rejects, try_hunk, merge_hunk);
  if (rc < 0 && rc != MORVEK_ERR_DIFF_NO_MATCH) return rc;
  *out_text = cur;
  *out_length = len;
  return rc;
}

// ---- Rejects and buffers -----------------------------------------------------------

int morvek_patch_buf_printf(char **buffer, size_t *length, size_t *capacity, morvek_arena_t *arena, const char *fmt,
                            ...) {
  // Appends formatted text at *length and grows the buffer as needed. A caller starts with a null
  // buffer and zero length and capacity; old buffers are left to the arena. Returns 0 or -1.
  if (!buffer || !length || !capacity || !arena || !fmt) return -1;
  for (;;) {
    size_t room = *capacity - *length;
    va_list ap;
    // The argument list is started anew for each attempt, since vsnprintf uses it up.
    va_start(ap, fmt);
    // Without a buffer, -2 forces a first allocation and stays distinct from the -1 of a
    // formatting error.
    int n = *buffer ? vsnprintf(*buffer + *length, room, fmt, ap) : -2;
    va_end(ap);
    if (n == -1) return -1;
    if (n >= 0 && static_cast<size_t>(n) < room) {
      *length += static_cast<size_t>(n);
      return 0;
    }
    // With length 250, capacity 256 and 20 new bytes, 271 bytes are needed including the NUL, so
    // the capacity doubles to 512 and the next pass fits.
    size_t need = *length + (n > 0 ? static_cast<size_t>(n) : 0) + 1;
    size_t cap = *capacity ? *capacity : 256;
    while (cap < need) cap *= 2;
    char *nb = static_cast<char *>(morvek_arena_alloc(arena, cap));
    if (!nb) return -1;
    if (*buffer) memcpy(nb, *buffer, *length + 1);
    else nb[0] = '\0';
    *buffer = nb;
    *capacity = cap;
  }
}

char *morvek_patch_reject_text(const morvek_patch_file_t *file, const morvek_diff_result_t *rejects,
                               morvek_arena_t *arena) {
  if (!file || !rejects || !arena || rejects->hunk_count <= 0) return nullptr;
  char *buf = nullptr;
  size_t len = 0, cap = 0;
  int rc = 0;
  // Normal and ed patches have no names, so their rejects start directly with the first hunk.
  if (file->old_name && file->new_name)
    rc = morvek_patch_buf_printf(&buf, &len, &cap, arena, "--- %s\n+++ %s\n", file->old_name, file->new_name);
  for (int32_t i = 0; rc == 0 && i < rejects->hunk_count; i++) {
    const morvek_diff_hunk_t &h = rejects->hunks[i];
    // Goes back to 1-based numbers and leaves out a count of 1, matching the default the unified
    // parser applies: old start 2, count 1 prints as "-3".
    rc = morvek_patch_buf_printf(&buf, &len, &cap, arena, "@@ -%d", h.old_start + 1);
    if (rc == 0 && h.old_count != 1) rc = morvek_patch_buf_printf(&buf, &len, &cap, arena, ",%d", h.old_count);
    if (rc == 0) rc = morvek_patch_buf_printf(&buf, &len, &cap, arena, " +%d", h.new_start + 1);
    if (rc == 0 && h.new_count != 1) rc = morvek_patch_buf_printf(&buf, &len, &cap, arena, ",%d", h.new_count);
    if (rc == 0) rc = morvek_patch_buf_printf(&buf, &len, &cap, arena, " @@\n");
    for (int32_t j = 0; rc == 0 && j < h.line_count; j++) {
      const morvek_diff_line_t &l = h.lines[j];
      const char mark = l.kind == MORVEK_DIFF_LINE_DELETE ? '-' : l.kind == MORVEK_DIFF_LINE_INSERT ? '+' : ' ';
      rc = morvek_patch_buf_printf(&buf, &len, &cap, arena, "%c%.*s\n", mark, static_cast<int>(l.length), l.text);
      if (rc == 0 && l.no_newline) rc = morvek_patch_buf_printf(&buf, &len, &cap, arena, "\\ No newline at end of file\n");
    }
  }
  // Any failed append stops both loops, and the partial text is not returned.
  return rc ? nullptr : buf;
}

// ---- Writing -----------------------------------------------------------------------

namespace {

int make_parents(const char *path) {
  if (strlen(path) >= 4096) return -36;
  char buf[4096];
  snprintf(buf, sizeof buf, "%s", path);
  // Cuts the path at each slash in turn, so "/a/b/f" makes "/a" and "/a/b" but not "f". Starting
  // at the second byte keeps a leading slash from giving an empty name.
  for (char *s = buf + 1; *s; s++) {
    if (*s != '/') continue;
    *s = '\0';
    // An existing entry is fine here, and the stat below then checks that it really is a directory
    // or a link to one.
    if (mkdir(buf, 0777) != 0 && errno != EEXIST) return -errno;
    struct stat st;
    if (stat(buf, &st) != 0) return -errno;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    *s = '/';
  }
  return 0;
}

}  // namespace

// Writes a temporary file beside the target and then renames it, so a reader sees the old or the
// new content and a failed write leaves the target as it was. *stage tells where a failure
// happened: 0 for checks and parent directories, 1 for the temporary file, 2 for writing and
// closing, 3 for putting it in place.
int morvek_patch_replace_file(const char *path, const char *data, size_t length, mode_t new_mode, unsigned flags,
                              int *stage) {
  if (stage) *stage = 0;
  if (!path || !*path || (!data && length)) return -EINVAL;
  const size_t plen = strlen(path);
  // Leaves room for the suffix of the temporary name within the 4096-byte buffer.
  if (plen >= 4096 || plen + 32 > 4095) return -36;
  if (flags & MORVEK_PATCH_REPLACE_MKDIRS) {
    int rc = make_parents(path);
    if (rc) return rc;
  }
  if (stage) *stage = 1;
  struct stat st;
  const bool exists = stat(path, &st) == 0;
  char tmp[4096];
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; i++) {
    if (i == 0) snprintf(tmp, sizeof tmp, "%s.morvek-tmp", path);
    else snprintf(tmp, sizeof tmp, "%s.morvek-tmp.%d.%d", path, static_cast<int>(getpid()), i);
    // O_EXCL refuses a name already in use, so a leftover or another process's file is not
    // overwritten; the loop then tries the next name, up to 100 in all.
    fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, new_mode & 07777);
    if (fd < 0 && errno != EEXIST) return -errno;
  }
  if (fd < 0) return -EEXIST;
  int rc = 0;
  // fchmod sets the old file's permission bits exactly, whereas the mode given to open is reduced
  // by the umask.
  if (exists && (flags & MORVEK_PATCH_REPLACE_KEEP_MODE) && fchmod(fd, st.st_mode & 07777) != 0) rc = -errno;
  if (stage && rc == 0) *stage = 2;
  size_t done = 0;
  while (rc == 0 && done < length) {
    // write may accept fewer bytes than asked, so the loop continues from done, and an interrupted
    // call is simply repeated.
    ssize_t w = write(fd, data + done, length - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      rc = -errno;
    } else if (w == 0) {
      rc = -EIO;
    } else {
      done += static_cast<size_t>(w);
    }
  }
  // Some file systems report a write error only at close, so it counts as a failure, but an
  // earlier error keeps precedence.
  if (close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == 0) {
    if (stage) *stage = 3;
    if (flags & MORVEK_PATCH_REPLACE_NOREPLACE) {
      if (renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_NOREPLACE) != 0) {
        if (errno == EINVAL || errno == ENOSYS) {
          // The file system refuses the flag: a hard link fails the same way
          // when the target exists.
          if (link(tmp, path) != 0) rc = -errno;
        } else {
          rc = -errno;
        }
      }
    } else if (rename(tmp, path) != 0) {
      rc = -errno;
    }
  }
  // Cleans up after a failure and, when link was used, removes the second name. After a successful
  // rename the name is already gone and this call does nothing. rc was stored before, so a changed
  // errno does no harm.
  unlink(tmp);
  return rc;
}

int morvek_patch_write_file(const char *path, const char *data, size_t length) {
  // 0644 applies to a new file, while an existing one keeps its own mode.
  return morvek_patch_replace_file(path, data, length, 0644, MORVEK_PATCH_REPLACE_KEEP_MODE, nullptr);
}

// Applies the first section of the patch whose stripped name equals path exactly, and ignores the
// others.
int morvek_patch_apply_to_path(const char *path, const char *patch_text, int strip, morvek_arena_t *arena,
                               const char **message) {
  if (message) *message = nullptr;
  if (!path || !patch_text || !arena) return MORVEK_ERR_DIFF_INVALID;
  morvek_patch_set_t set;
  int rc = morvek_patch_parse_multi(patch_text, MORVEK_PATCH_FMT_UNKNOWN, arena, &set);
  if (rc) return rc;
  for (int32_t i = 0; i < set.count; i++) {
    const morvek_patch_file_t *f = &set.files[i];
    // A section that creates a file has "/dev/null" as its old name, so the new name is the one to
    // compare.
    const char *name = morvek_patch_strip_path(f->creates_file ? f->new_name : f->old_name, strip);
    // Normal and ed patches have null names and never match here, so they end in the no-section
    // message below.
    if (!name || strcmp(name, path) != 0) continue;
    const char *text = "";
    size_t len = 0;
    if (!f->creates_file) {
      text = morvek_diff_read_file(path, arena, &len);
      if (!text) {
        // Saved at once, because building the message may change errno.
        int e = errno;
        if (message) *message = morvek_arena_printf(arena, "cannot read %s: %s", path, strerror(e));
        return -e;
      }
    }
    char *out;
    size_t olen;
    rc = morvek_patch_apply_file(text, len, f, 2, 0, 0, nullptr, arena, &out, &olen, nullptr);
    if (rc < 0) {
      if (message) *message = morvek_arena_printf(arena, "patch failed for %s", path);
      return rc;
    }
    // The file is removed only when nothing is left after patching. If content remains, it is
    // written back instead.
    if (f->deletes_file && olen == 0) {
      if (unlink(path) != 0) return -errno;
      if (message) *message = morvek_arena_printf(arena, "removed %s", path);
      return 0;
    }
    rc = morvek_patch_write_file(path, out, olen);
    if (rc) {
      if (message) *message = morvek_arena_printf(arena, "cannot write %s: %s", path, strerror(-rc));
      return rc;
    }
    if (message) *message = morvek_arena_printf(arena, "patched %s", path);
    return 0;
  }
  if (message) *message = morvek_arena_printf(arena, "no patch section found for %s", path);
  return MORVEK_ERR_DIFF_NO_MATCH;
}

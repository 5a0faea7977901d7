// Internal to lib/diff: the pieces the single-hunk code and the multi-file
// engine share, so both place a hunk by exactly the same rules (line
// comparison, the nearest-first search, the interrupt polling).
#pragma once
#include <string.h>

#include "diff/patch.h"

namespace morvek_patch_detail {

// A growable array in the arena: capacity doubles, the old block is
// abandoned (arenas never free piecemeal).
template <typename T>
struct arena_vec {
  T *data = nullptr;
  int32_t count = 0;
  int32_t capacity = 0;
  bool push(morvek_arena_t *arena, const T &v, int32_t first = 16) {
    if (count == capacity) {
      int32_t cap = capacity ? capacity * 2 : first;
      if (cap <= capacity) return false;
      T *n = static_cast<T *>(morvek_arena_alloc(arena, sizeof(T) * static_cast<size_t>(cap)));
      if (!n) return false;
      if (count) memcpy(static_cast<void *>(n), data, sizeof(T) * static_cast<size_t>(count));
      data = n;
      capacity = cap;
    }
    data[count++] = v;
    return true;
  }
};

// A line's content without its terminator.
struct line_view {
  const char *p;
  size_t n;
};

inline line_view trim_blanks(line_view v) {
  while (v.n && (v.p[0] == ' ' || v.p[0] == '\t')) v.p++, v.n--;
  while (v.n && (v.p[v.n - 1] == ' ' || v.p[v.n - 1] == '\t')) v.n--;
  return v;
}

inline bool lines_equal(line_view hunk_line, line_view text_line, int ignore_blanks) {
  if (ignore_blanks) {
    hunk_line = trim_blanks(hunk_line);
    text_line = trim_blanks(text_line);
  }
  return hunk_line.n == text_line.n && (hunk_line.n == 0 || memcmp(hunk_line.p, text_line.p, hunk_line.n) == 0);
}

// Compares the hunk's context and delete lines with the lines from `pos` on.
// Past the last line only an empty (blank) hunk line matches. Returns the
// number of compared lines, 0 for no match.
template <typename Lines>
int32_t match_lines(const Lines &lines, const morvek_diff_hunk_t *h, int32_t pos, int ignore_blanks) {
  const int32_t count = lines.count();
  if (pos < 0 || pos >= count || h->line_count <= 0) return 0;
  int32_t k = 0;
  for (int32_t i = 0; i < h->line_count; i++) {
    const morvek_diff_line_t &l = h->lines[i];
    if (l.kind == MORVEK_DIFF_LINE_INSERT) continue;
    line_view hl{l.text, l.length};
    if (pos + k >= count) {
      if ((ignore_blanks ? trim_blanks(hl).n : hl.n) != 0) return 0;
    } else if (!lines_equal(hl, lines.get(pos + k), ignore_blanks)) {
      return 0;
    }
    k++;
  }
  return k;
}

// Finds the hunk: its old start, then old start + 1, - 1, + 2, - 2, ... (the
// place below wins at an equal distance); an old start past the end searches
// upwards from the last line. 0 with *pos and *matched, -1020, -1022.
template <typename Lines>
int find_hunk(const Lines &lines, const morvek_diff_hunk_t *h, int ignore_blanks, int32_t *pos, int32_t *matched) {
  const int32_t count = lines.count();
  if (count <= 0) return MORVEK_ERR_DIFF_NO_MATCH;
  int64_t steps = 0;
  auto try_at = [&](int32_t p) -> bool {
    int32_t m = match_lines(lines, h, p, ignore_blanks);
    if (m <= 0) return false;
    *pos = p;
    *matched = m;
    return true;
  };
  if (h->old_start >= count) {
    for (int32_t p = count - 1; p >= 0; p--) {
      if (++steps % 1000 == 0 && morvek_intr_check()) return MORVEK_ERR_DIFF_CANCELLED;
      if (try_at(p)) return 0;
    }
    return MORVEK_ERR_DIFF_NO_MATCH;
  }
  const int32_t s = h->old_start < 0 ? 0 : h->old_start;
  if (try_at(s)) return 0;
  for (int64_t d = 1;; d++) {
    const int64_t below = s + d, above = s - d;
    if (below >= count && above < 0) break;
    if (++steps % 1000 == 0 && morvek_intr_check()) return MORVEK_ERR_DIFF_CANCELLED;
    if (below < count && try_at(static_cast<int32_t>(below))) return 0;
    if (above >= 0 && try_at(static_cast<int32_t>(above))) return 0;
  }
  return MORVEK_ERR_DIFF_NO_MATCH;
}

// Bytes a hunk writes in place of its region: context and insert lines, each
// with LF unless flagged as the last line without newline.
inline size_t replacement_size(const morvek_diff_hunk_t *h) {
  size_t n = 0;
  for (int32_t i = 0; i < h->line_count; i++) {
    const morvek_diff_line_t &l = h->lines[i];
    if (l.kind == MORVEK_DIFF_LINE_DELETE) continue;
    n += l.length + (l.no_newline ? 0 : 1);
  }
  return n;
}
inline char *write_replacement(const morvek_diff_hunk_t *h, char *o) {
  for (int32_t i = 0; i < h->line_count; i++) {
    const morvek_diff_line_t &l = h->lines[i];
    if (l.kind == MORVEK_DIFF_LINE_DELETE) continue;
    if (l.length) memcpy(o, l.text, l.length);
    o += l.length;
    if (!l.no_newline) *o++ = '\n';
  }
  return o;
}

// Length of the terminator at the end of a line entry (LF, CRLF, CR or none).
inline size_t terminator_length(const char *p, size_t n) {
  if (n && p[n - 1] == '\n') return n >= 2 && p[n - 2] == '\r' ? 2 : 1;
  if (n && p[n - 1] == '\r') return 1;
  return 0;
}

// Length of the line entry starting at p (its terminator included).
inline size_t next_line_length(const char *p, size_t avail) {
  for (size_t i = 0; i < avail; i++) {
    if (p[i] == '\n') return i + 1;
    if (p[i] == '\r') return i + 1 < avail && p[i + 1] == '\n' ? i + 2 : i + 1;
  }
  return avail;
}

}  // namespace morvek_patch_detail

// Diff output writers: unified, context, normal, ed, RCS, #ifdef and the
// group/line formats, plus the binary test. Each builds one growable arena
// buffer; none allocates per line, and none ever writes outside the arena.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "diff/diff.h"

namespace {

// Carries its own LF because writers put it after the LF that ends the line body: the unterminated
// line and the marker come out as two separate output lines.
const char kNoNewline[] = "\\ No newline at end of file\n";
// Size of the hidden word in front of every finished text. buf_reserve leaves room for it,
// buf_finish fills it and morvek_diff_rendered_length reads it back, so these three must agree on
// the layout.
constexpr size_t kLenWord = sizeof(size_t);

// Makes room for `extra` more bytes plus the NUL, hence the strict comparison: with capacity 4096,
// length 4000 and 96 more bytes the buffer grows to 8192, since 4096 is not below 4096. A failure
// sets `failed`, which is never cleared here, so each later append returns at once.
bool buf_reserve(morvek_diff_buf_t *b, size_t extra) {
  if (b->failed) return false;
  if (b->data && b->length + extra < b->capacity) return true;
  size_t cap = b->capacity ? b->capacity : 4096;
  while (b->length + extra >= cap) {
    // Stops before the doubling could wrap around; a wrapped capacity would pass the loop test and
    // the copy below would overrun the block.
    if (cap > SIZE_MAX / 2) {
      b->failed = true;
      return false;
    }
    cap *= 2;
  }
  // The text's length is kept in the word before it (rendered_length).
  char *raw = cap <= SIZE_MAX - kLenWord ? static_cast<char *>(morvek_arena_alloc(b->arena, cap + kLenWord)) : nullptr;
  if (!raw) {
    b->failed = true;
    return false;
  }
  char *grown = raw + kLenWord;
  // The old block stays behind in the arena, so only the live bytes are copied; doubling keeps the
  // total of these copies proportional to the final text.
  if (b->length) memcpy(grown, b->data, b->length);
  grown[b->length] = '\0';
  b->data = grown;
  b->capacity = cap;
  return true;
}

// Reserves at once so that a writer that appends nothing still has a block for buf_finish to
// close. The result is not checked: a failed allocation sets `failed` and comes out as a null text
// at the end.
void buf_init(morvek_diff_buf_t *b, morvek_arena_t *arena) {
  *b = morvek_diff_buf_t{};
  b->arena = arena;
  buf_reserve(b, 0);
}

// Callers may ignore the result, because a failure stays recorded in the buffer and buf_finish
// turns it into a null return.
int buf_str(morvek_diff_buf_t *b, const char *s) { return morvek_diff_buf_append(b, s, strlen(s)); }

int buf_printf(morvek_diff_buf_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// For short formatted pieces only: 511 bytes at most. A longer result, for instance from a very
// long macro name in the #ifdef writer, fails the whole buffer instead of being cut short
// unnoticed.
int buf_printf(morvek_diff_buf_t *b, const char *fmt, ...) {
  char tmp[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(tmp, sizeof(tmp), fmt, ap);
  va_end(ap);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(tmp)) {
    b->failed = true;
    return -1;
  }
  return morvek_diff_buf_append(b, tmp, static_cast<size_t>(n));
}

// Closes the text and stores its length in the word before it. The returned pointer lies kLenWord
// bytes inside the arena block, so it is not the address the arena handed out. Any earlier append
// failure gives null here, never a partial text.
char *buf_finish(morvek_diff_buf_t *b) {
  if (b->failed || !b->data) return nullptr;
  b->data[b->length] = '\0';
  memcpy(b->data - kLenWord, &b->length, kLenWord);
  return b->data;
}

// A text of length zero with the same layout as buf_finish gives: the zeroed block serves as both
// the length word and the NUL, so morvek_diff_rendered_length works on it too.
char *empty_text(morvek_arena_t *arena) {
  char *raw = static_cast<char *>(morvek_arena_calloc(arena, kLenWord + 1));
  return raw ? raw + kLenWord : nullptr;
}

// "--- label\t2026-01-02 03:04:05 +0000\n" (time only when it converts). An
// absent side carries the epoch, which is how patch tools see a file that is
// created or removed.
void header_line(morvek_diff_buf_t *b, const char *prefix, const char *label, int64_t mtime, bool absent) {
  // A side without a label gets no header line at all, not an empty one.
  if (!label) return;
  buf_str(b, prefix);
  buf_str(b, label);
  // Zero normally means "no time known" and prints no stamp; the `absent` test in the next
  // condition is what lets a real epoch through.
  if (absent) mtime = 0;
  if (mtime != 0 || absent) {
    time_t t = static_cast<time_t>(mtime);
    struct tm tmv;
    char stamp[32];
    // The stamp is local time with its offset, so the epoch of an absent side reads 1969-12-31
    // 19:00:00 -0500 in a zone five hours behind UTC. If either call fails the label stands alone,
    // without a tab.
    if (localtime_r(&t, &tmv) && strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S %z", &tmv) > 0) {
      buf_str(b, "\t");
      buf_str(b, stamp);
    }
  }
  buf_str(b, "\n");
}

// Prints line i of a line set, despite the name for either side: the context writer passes the new
// set as well. An i inside [0, count) is the caller's duty.
void old_line_out(morvek_diff_buf_t *b, const morvek_diff_lines_t *set, int32_t i, const char *prefix, int tab) {
  buf_str(b, prefix);
  morvek_diff_append_expanded(b, set->starts[i], static_cast<size_t>(set->lengths[i]), tab);
  buf_str(b, "\n");
  if (i == set->count - 1 && !set->last_has_newline) buf_str(b, kNoNewline);
}

// Hunks [first, last] printed as one: consecutive hunks whose context would
// touch or overlap (at most 2c common lines apart) and whose gap is the same
// on both sides (so the shared lines really are common).
int32_t group_end(const morvek_diff_result_t *r, int32_t first, int c, bool can_merge) {
  int32_t last = first;
  // Joining needs the line sets, since the common lines between two hunks are in no hunk record
  // and have to be printed from the old text.
  if (!can_merge) return last;
  while (last + 1 < r->hunk_count) {
    const morvek_diff_hunk_t &a = r->hunks[last], &b = r->hunks[last + 1];
    const int64_t old_gap = int64_t(b.old_start) - (int64_t(a.old_start) + a.old_count);
    const int64_t new_gap = int64_t(b.new_start) - (int64_t(a.new_start) + a.new_count);
    if (old_gap < 0 || old_gap > 2 * int64_t(c) || old_gap != new_gap) break;
    last++;
  }
  return last;
}

// All bounds are 0-based and half-open. The from/to pairs include the context and give the header
// ranges; the second row leaves the context out, so old_from..os is the leading context and
// oe..old_to the trailing one.
struct Span {
  int32_t old_from, old_to, new_from, new_to;
  int32_t os, oe, ns, ne;  // changed region of the group
};

Span group_span(const morvek_diff_result_t *r, int32_t first, int32_t last, int c, int32_t n, int32_t m) {
  Span s;
  s.os = r->hunks[first].old_start;
  s.ns = r->hunks[first].new_start;
  s.oe = r->hunks[last].old_start + r->hunks[last].old_count;
  s.ne = r->hunks[last].new_start + r->hunks[last].new_count;
  // Both start at the full context and are only ever lowered, down to zero at the end. One value
  // serves both sides, which keeps old and new ranges equally long outside the changes.
  int64_t lead = c, trail = c;
  // Equal amounts of context on both sides keep the header counts true to
  // the printed lines even when filtered-out changes sit nearby.
  if (s.os < lead) lead = s.os;
  // The new start can be nearer to the top than the old one, for example os = 5 and ns = 2: three
  // lines of lead would make new_from negative, so lead becomes 2.
  if (s.ns < lead) lead = s.ns;
  if (n - int64_t(s.oe) < trail) trail = n - int64_t(s.oe);
  if (m - int64_t(s.ne) < trail) trail = m - int64_t(s.ne);
  // A neighbour left unjoined because a filtered-out change sits between
  // (the gaps differ) may be closer than two contexts: each gets half of
  // the lines between them, so no hunk overlaps the next (patch tools
  // refuse that), and the context is then balanced, since an exact patch
  // takes less context on one end to mean the start or end of the file.
  auto room = [r](int32_t before, int32_t after) {
    // Lines between two neighbouring hunks, counted on the side that has fewer. It can be negative
    // if the hunks overlap; the clamps to zero further down catch that.
    const morvek_diff_hunk_t &x = r->hunks[before], &y = r->hunks[after];
    const int64_t og = int64_t(y.old_start) - (int64_t(x.old_start) + x.old_count);
    const int64_t ng = int64_t(y.new_start) - (int64_t(x.new_start) + x.new_count);
    return og < ng ? og : ng;
  };
  if (first > 0) {
    const int64_t gap = room(first - 1, first);
    // With c = 3 and a gap of 5 both neighbours get 5 / 2 = 2 lines of context and one line
    // between them stays unprinted. A gap of 6 or more leaves room for full context on both sides.
    if (gap < 2 * int64_t(c) && gap / 2 < lead) lead = gap / 2;
  }
  if (last + 1 < r->hunk_count) {
    const int64_t gap = room(last, last + 1);
    if (gap < 2 * int64_t(c) && gap / 2 < trail) trail = gap / 2;
  }
  if (lead < trail && s.os - lead > 0) trail = lead;
  if (trail < lead && s.oe + trail < n) lead = trail;
  // Must come after the balancing, which can copy a negative value from one end to the other.
  if (lead < 0) lead = 0;
  if (trail < 0) trail = 0;
  s.old_from = s.os - static_cast<int32_t>(lead);
  s.new_from = s.ns - static_cast<int32_t>(lead);
  s.old_to = s.oe + static_cast<int32_t>(trail);
  s.new_to = s.ne + static_cast<int32_t>(trail);
  return s;
}

// Part's unclamped form when no line sets are given: max(0, start - c) and
// start + count + c.
Span bare_span(const morvek_diff_hunk_t &h, int c, const morvek_diff_lines_t *a, const morvek_diff_lines_t *b) {
  Span s;
  s.os = h.old_start;
  s.ns = h.new_start;
  s.oe = h.old_start + h.old_count;
  s.ne = h.new_start + h.new_count;
  s.old_from = s.os - c < 0 ? 0 : s.os - c;
  s.new_from = s.ns - c < 0 ? 0 : s.ns - c;
  s.old_to = s.oe + c;
  s.new_to = s.ne + c;
  // Each side is cut to its own file only when its line set is given; without a set the file's
  // length is not known here.
  if (a && s.old_to > a->count) s.old_to = a->count;
  if (b && s.new_to > b->count) s.new_to = b->count;
  return s;
}

// Searches upwards from the line just above the printed context for the first non-empty line that
// starts with neither a blank nor a brace. The result points into the old text and has no NUL of
// its own, so it is usable only together with *len, at most 80 bytes. Null when no line qualifies.
const char *function_heading(const morvek_diff_lines_t *a, int32_t old_from, size_t *len) {
  for (int32_t i = old_from - 1; i >= 0; i--) {
    // Has to come before the look at the first byte: an empty line has none of its own.
    if (a->lengths[i] == 0) continue;
    const char c = a->starts[i][0];
    if (c == ' ' || c == '\t' || c == '{' || c == '}') continue;
    *len = static_cast<size_t>(a->lengths[i] > 80 ? 80 : a->lengths[i]);
    return a->starts[i];
  }
  return nullptr;
}

// A hunk line at old position op and new position np has no newline: its
// record says so, or it is the last line of a side that lacks a final one.
bool lacks_newline(const morvek_diff_line_t &ln, int32_t op, int32_t np, const morvek_diff_lines_t *a,
                   const morvek_diff_lines_t *bn) {
  if (ln.no_newline) return true;
  // Only deletes and context lines stand at an old position, and only inserts and context lines at
  // a new one. Without the kind tests an insert after the last old line could be marked because of
  // the old file's ending.
  if (ln.kind != MORVEK_DIFF_LINE_INSERT && a && op == a->count - 1 && !a->last_has_newline) return true;
  return ln.kind != MORVEK_DIFF_LINE_DELETE && bn && np == bn->count - 1 && !bn->last_has_newline;
}

void hunk_lines_out(morvek_diff_buf_t *b, const morvek_diff_hunk_t &h, const morvek_diff_lines_t *a,
                    const morvek_diff_lines_t *bn, int tab) {
  // Positions of the next old and new line. A delete moves the first, an insert the second, a
  // context line both, and each moves only after the newline test, which needs the position of the
  // line just printed.
  int32_t op = h.old_start, np = h.new_start;
  for (int32_t l = 0; l < h.line_count; l++) {
    const morvek_diff_line_t &ln = h.lines[l];
    const char *prefix = ln.kind == MORVEK_DIFF_LINE_DELETE ? "-" : ln.kind == MORVEK_DIFF_LINE_INSERT ? "+" : " ";
    buf_str(b, prefix);
    morvek_diff_append_expanded(b, ln.text, ln.length, tab);
    buf_str(b, "\n");
    if (lacks_newline(ln, op, np, a, bn)) buf_str(b, kNoNewline);
    if (ln.kind != MORVEK_DIFF_LINE_INSERT) op++;
    if (ln.kind != MORVEK_DIFF_LINE_DELETE) np++;
  }
}

// First line of a unified or context range, 1-based. An empty range names
// the line it follows (patch inserts after it), 0 for an empty side, as
// patch tools read it; from + 1 would move the change one line down, and
// "1,0" on an empty side makes them look for a file to patch.
int32_t range_start(int32_t from, int32_t to) { return from == to ? from : from + 1; }

// A unified range: "START,COUNT", or START alone for exactly one line, as
// every patch reader and golden file of unified output expects.
void range_unified(char *out, size_t cap, int32_t from, int32_t to) {
  // The 0-based range 4..5 prints "5", 4..7 prints "5,3" and the empty range 4..4 prints "4,0".
  if (to - from == 1) snprintf(out, cap, "%d", range_start(from, to));
  else snprintf(out, cap, "%d,%d", range_start(from, to), to - from);
}

void range_ctx(char *out, size_t cap, int32_t from, int32_t to) {
  if (from + 1 == to) snprintf(out, cap, "%d", to);
  else if (from == to) snprintf(out, cap, "%d", from);
  else snprintf(out, cap, "%d,%d", from + 1, to);
}

// Turns a 0-based start and a count into 1-based first and last lines: start 4, count 3 gives
// "5,7". It is meant for non-empty ranges, as count 0 would put the last line before the first;
// for an empty side the writers print the bare start instead.
void range_normal(char *out, size_t cap, int32_t start, int32_t count) {
  if (count == 1) snprintf(out, cap, "%d", start + 1);
  else snprintf(out, cap, "%d,%d", start + 1, start + count);
}

}  // namespace

// The text is NUL-terminated after every successful append, but it may hold NUL bytes of its own,
// so `length` is what counts. With n = 0 `bytes` is not read.
int morvek_diff_buf_append(morvek_diff_buf_t *buf, const char *bytes, size_t n) {
  if (!buf) return -1;
  if (!buf_reserve(buf, n)) return -1;
  if (n) memcpy(buf->data + buf->length, bytes, n);
  buf->length += n;
  buf->data[buf->length] = '\0';
  return 0;
}

// Replaces tabs by spaces up to the next multiple of tab_size. Columns count bytes from the start
// of `text`, so a diff prefix printed before it does not shift the stops. With tab_size 8, "ab"
// and a tab give 6 spaces and column 8; a tab at column 8 gives a full 8.
int morvek_diff_append_expanded(morvek_diff_buf_t *buf, const char *text, size_t n, int tab_size) {
  if (tab_size <= 0 || !memchr(text, '\t', n)) return morvek_diff_buf_append(buf, text, n);
  static const char spaces[] = "                                ";
  size_t col = 0, run = 0;
  for (size_t i = 0; i < n; i++) {
    if (text[i] != '\t') {
      col++;
      continue;
    }
    // Flushes the plain bytes gathered since the last tab in one append; `run` is where the next
    // such stretch begins.
    if (morvek_diff_buf_append(buf, text + run, i - run) != 0) return -1;
    size_t pad = static_cast<size_t>(tab_size) - (col % static_cast<size_t>(tab_size));
    col += pad;
    // A pad wider than the constant run of spaces is written in several pieces, so tab_size has no
    // upper limit here.
    while (pad > 0) {
      size_t k = pad < sizeof(spaces) - 1 ? pad : sizeof(spaces) - 1;
      if (morvek_diff_buf_append(buf, spaces, k) != 0) return -1;
      pad -= k;
    }
    run = i + 1;
  }
  return morvek_diff_buf_append(buf, text + run, n - run);
}

// Null stands for bad arguments, a failed allocation and an interrupt alike, while identical
// inputs give an empty text. Each round of the loop prints one group: group_end decides how many
// hunks share a header, and group_span how much context surrounds them.
char *morvek_diff_render_unified(const morvek_diff_result_t *r, const morvek_diff_lines_t *a,
                                 const morvek_diff_lines_t *bn, int context,
                                 const morvek_diff_render_opts_t *opts, morvek_arena_t *arena) {
  if (!r || !arena) return nullptr;
  if (r->identical) return empty_text(arena);
  const int c = context < 0 ? 3 : context;
  const int tab = opts && opts->tab_size > 0 ? opts->tab_size : 0;
  const bool heading = opts && (opts->show_function || opts->show_function_line);
  morvek_diff_buf_t b;
  buf_init(&b, arena);
  header_line(&b, "--- ", r->old_label, r->old_mtime, r->old_absent);
  header_line(&b, "+++ ", r->new_label, r->new_mtime, r->new_absent);
  const bool sets = a && bn;
  for (int32_t h = 0; h < r->hunk_count;) {
    if (morvek_intr_check()) return nullptr;
    const int32_t last = group_end(r, h, c, sets);
    const Span s = sets ? group_span(r, h, last, c, a->count, bn->count) : bare_span(r->hunks[h], c, a, bn);
    char head[96];
    buf_str(&b, "@@ -");
    range_unified(head, sizeof head, s.old_from, s.old_to);
    buf_str(&b, head);
    buf_str(&b, " +");
    range_unified(head, sizeof head, s.new_from, s.new_to);
    buf_str(&b, head);
    buf_str(&b, " @@");
    size_t flen = 0;
    // Looks for a heading only when more lines lie above the change than the requested context.
    // The search starts above old_from, so the heading never repeats a printed context line.
    const char *fn = heading && a && s.os - c > 0 ? function_heading(a, s.old_from, &flen) : nullptr;
    if (fn) {
      buf_str(&b, " ");
      morvek_diff_buf_append(&b, fn, flen);
    }
    buf_str(&b, "\n");
    // Context is printed from the old side alone; these lines are common to both files, so the new
    // set is not needed for them.
    if (a) {
      for (int32_t i = s.old_from; i < s.os; i++) old_line_out(&b, a, i, " ", tab);
    }
    for (int32_t g = h; g <= last; g++) {
      const morvek_diff_hunk_t &hk = r->hunks[g];
      // Lines between two joined hunks. group_end required the same gap on both sides, so printing
      // the old ones also accounts for the new range in the header. Without line sets a group is a
      // single hunk and this is never reached.
      if (g > h && a) {
        const int32_t prev_end = r->hunks[g - 1].old_start + r->hunks[g - 1].old_count;
        for (int32_t i = prev_end; i < hk.old_start; i++) old_line_out(&b, a, i, " ", tab);
      }
      hunk_lines_out(&b, hk, a, bn, tab);
    }
    if (a) {
      for (int32_t i = s.oe; i < s.old_to && i < a->count; i++) old_line_out(&b, a, i, " ", tab);
    }
    h = last + 1;
  }
  return buf_finish(&b);
}

// Without options tabs stay as they are and no function heading is added.
char *morvek_diff_render_unified_simple(const morvek_diff_result_t *r, const morvek_diff_lines_t *a,
                                        const morvek_diff_lines_t *bn, int context, morvek_arena_t *arena) {
  return morvek_diff_render_unified(r, a, bn, context, nullptr, arena);
}

namespace {

// Prefix of line i of one side inside a context-format group: "! " within a
// change that both deletes and inserts, "- "/"+ " within a one-sided one.
const char *ctx_prefix(const morvek_diff_result_t *r, int32_t first, int32_t last, int32_t i, bool old_side) {
  for (int32_t g = first; g <= last; g++) {
    const morvek_diff_hunk_t &h = r->hunks[g];
    const int32_t start = old_side ? h.old_start : h.new_start;
    const int32_t count = old_side ? h.old_count : h.new_count;
    // A hunk that is empty on this side can contain no i, so around a pure insert every old line
    // stays unmarked.
    if (i >= start && i < start + count)
      return (h.old_count > 0 && h.new_count > 0) ? "! " : (old_side ? "- " : "+ ");
  }
  return "  ";
}

}  // namespace

// Grouping and context are the same as in the unified writer, but the lines come from the two line
// sets and not from the hunk records: a side whose set is missing shows only its range line.
char *morvek_diff_render_context(const morvek_diff_result_t *r, const morvek_diff_lines_t *a,
                                 const morvek_diff_lines_t *bn, int context,
                                 const morvek_diff_render_opts_t *opts, morvek_arena_t *arena) {
  if (!r || !arena) return nullptr;
  if (r->identical) return empty_text(arena);
  const int c = context < 0 ? 3 : context;
  const int tab = opts && opts->tab_size > 0 ? opts->tab_size : 0;
  morvek_diff_buf_t b;
  buf_init(&b, arena);
  header_line(&b, "*** ", r->old_label, r->old_mtime, r->old_absent);
  header_line(&b, "--- ", r->new_label, r->new_mtime, r->new_absent);
  const bool sets = a && bn;
  for (int32_t h = 0; h < r->hunk_count;) {
    if (morvek_intr_check()) return nullptr;
    const int32_t last = group_end(r, h, c, sets);
    const Span s = sets ? group_span(r, h, last, c, a->count, bn->count) : bare_span(r->hunks[h], c, a, bn);
    // Totals over the whole group decide whether a side's lines are printed. In a group that only
    // inserts, the old block is just its range line, as the format allows, since the new block
    // already holds all the context.
    int64_t dels = 0, ins = 0;
    for (int32_t g = h; g <= last; g++) {
      dels += r->hunks[g].old_count;
      ins += r->hunks[g].new_count;
    }
    char range[64];
    buf_str(&b, "***************\n");
    range_ctx(range, sizeof(range), s.old_from, s.old_to);
    buf_printf(&b, "*** %s ****\n", range);
    if (dels > 0 && a) {
      for (int32_t i = s.old_from; i < s.old_to && i < a->count; i++)
        old_line_out(&b, a, i, ctx_prefix(r, h, last, i, true), tab);
    }
    range_ctx(range, sizeof(range), s.new_from, s.new_to);
    buf_printf(&b, "--- %s ----\n", range);
    if (ins > 0 && bn) {
      for (int32_t i = s.new_from; i < s.new_to && i < bn->count; i++)
        old_line_out(&b, bn, i, ctx_prefix(r, h, last, i, false), tab);
    }
    h = last + 1;
  }
  return buf_finish(&b);
}

char *morvek_diff_render_context_simple(const morvek_diff_result_t *r, const morvek_diff_lines_t *a,
                                        const morvek_diff_lines_t *bn, int context, morvek_arena_t *arena) {
  return morvek_diff_render_context(r, a, bn, context, nullptr, arena);
}

char *morvek_diff_render_normal(const morvek_diff_result_t *r, morvek_arena_t *arena) {
  if (!r || !arena) return nullptr;
  if (r->identical || r->hunk_count == 0) return empty_text(arena);
  morvek_diff_buf_t b;
  buf_init(&b, arena);
  for (int32_t h = 0; h < r->hunk_count; h++) {
    if (morvek_intr_check()) return nullptr;
    const morvek_diff_hunk_t &hk = r->hunks[h];
    char ro[48], rn[48];
    range_normal(ro, sizeof(ro), hk.old_start, hk.old_count);
    range_normal(rn, sizeof(rn), hk.new_start, hk.new_count);
    if (hk.old_count < 1) buf_printf(&b, "%da%s\n", hk.old_start, rn);
    else if (hk.new_count > 0) buf_printf(&b, "%sc%s\n", ro, rn);
    else buf_printf(&b, "%sd%d\n", ro, hk.new_start);
    // Two passes over the same records bring all deletes before all inserts, whatever their order
    // in the hunk; the "---" line separates them only when both exist.
    for (int pass = 0; pass < 2; pass++) {
      const uint32_t kind = pass == 0 ? MORVEK_DIFF_LINE_DELETE : MORVEK_DIFF_LINE_INSERT;
      if (pass == 1 && hk.old_count > 0 && hk.new_count > 0) buf_str(&b, "---\n");
      for (int32_t l = 0; l < hk.line_count; l++) {
        const morvek_diff_line_t &ln = hk.lines[l];
        if (ln.kind != kind) continue;
        buf_str(&b, pass == 0 ? "< " : "> ");
        morvek_diff_buf_append(&b, ln.text, ln.length);
        buf_str(&b, "\n");
        // No line sets are passed in, so the flag in the record is the only source for the marker.
        if (ln.no_newline) buf_str(&b, kNoNewline);
      }
    }
  }
  return buf_finish(&b);
}

char *morvek_diff_render_ed(const morvek_diff_result_t *r, morvek_arena_t *arena) {
  if (!r || !arena) return nullptr;
  if (r->identical) return empty_text(arena);
  morvek_diff_buf_t b;
  buf_init(&b, arena);
  // Last hunk first: ed applies each command to the text as changed so far, and working upwards
  // leaves the line numbers of the hunks still to come valid.
  for (int32_t h = r->hunk_count - 1; h >= 0; h--) {
    if (morvek_intr_check()) return nullptr;
    const morvek_diff_hunk_t &hk = r->hunks[h];
    if (hk.old_count > 0) {
      char ro[48];
      range_normal(ro, sizeof(ro), hk.old_start, hk.old_count);
      buf_printf(&b, "%s%s\n", ro, hk.new_count == 0 ? "d" : "c");
    } else {
      buf_printf(&b, "%da\n", hk.old_start);
    }
    // "a" and "c" switch ed to text input, which needs the lines and a closing dot; "d" takes
    // neither.
    if (hk.new_count > 0 || hk.old_count <= 0) {
      // A line that is one dot would end ed's insert: it is written as "..",
      // the insert ended, the extra dot removed, and insertion resumed with
      // "a" only when more lines follow.
      bool inserting = true;
      for (int32_t l = 0; l < hk.line_count; l++) {
        const morvek_diff_line_t &ln = hk.lines[l];
        if (ln.kind != MORVEK_DIFF_LINE_INSERT) continue;
        if (!inserting) {
          buf_str(&b, "a\n");
          inserting = true;
        }
        if (ln.length == 1 && ln.text[0] == '.') {
          // The substitution works on ed's current line, the last one inserted, and cuts ".." back
          // to one dot. Inserting "." and then "x" therefore gives "..", ".", "s/.//", "a", "x",
          // "." on separate lines.
          buf_str(&b, "..\n.\ns/.//\n");
          inserting = false;
          continue;
        }
        morvek_diff_buf_append(&b, ln.text, ln.length);
        buf_str(&b, "\n");
      }
      // After a final dot line the insert is already closed, and a second "." would be read as a
      // command.
      if (inserting) buf_str(&b, ".\n");
    }
  }
  return buf_finish(&b);
}

char *morvek_diff_render_rcs(const morvek_diff_result_t *r, morvek_arena_t *arena) {
  if (!r || !arena) return nullptr;
  if (r->identical) return empty_text(arena);
  morvek_diff_buf_t b;
  buf_init(&b, arena);
  // Runs from first to last, unlike the ed writer, because the printed numbers are taken from the
  // old text and are not shifted by earlier hunks.
  for (int32_t h = 0; h < r->hunk_count; h++) {
    if (morvek_intr_check()) return nullptr;
    const morvek_diff_hunk_t &hk = r->hunks[h];
    // Start line and count, not a range: old_start 4 with two lines gives "d5 2".
    if (hk.old_count > 0) buf_printf(&b, "d%d %d\n", hk.old_start + 1, hk.old_count);
    if (hk.new_count > 0) {
      buf_printf(&b, "a%d %d\n", hk.old_count > 0 ? hk.old_start + 1 : hk.old_start, hk.new_count);
      for (int32_t l = 0; l < hk.line_count; l++) {
        const morvek_diff_line_t &ln = hk.lines[l];
        if (ln.kind != MORVEK_DIFF_LINE_INSERT) continue;
        morvek_diff_buf_append(&b, ln.text, ln.length);
        buf_str(&b, "\n");
      }
    }
  }
  return buf_finish(&b);
}

namespace {

// Always ends a line with LF, whatever no_newline says, so that the directive written next starts
// on a line of its own.
void hunk_kind_out(morvek_diff_buf_t *b, const morvek_diff_hunk_t &h, uint32_t kind) {
  for (int32_t l = 0; l < h.line_count; l++) {
    if (h.lines[l].kind != kind) continue;
    morvek_diff_buf_append(b, h.lines[l].text, h.lines[l].length);
    buf_str(b, "\n");
  }
}

}  // namespace

char *morvek_diff_render_ifdef(const morvek_diff_result_t *r, const morvek_diff_lines_t *a, const char *macro,
                               morvek_arena_t *arena) {
  if (!r || !arena) return nullptr;
  if (r->identical) return empty_text(arena);
  const char *name = macro ? macro : "";
  morvek_diff_buf_t b;
  buf_init(&b, arena);
  const int32_t n = a ? a->count : 0;
  int32_t i = 0, h = 0;
  // Merges two ordered streams: i is the next old line not yet written, h the next hunk. The loop
  // ends when both are used up.
  while (i < n || h < r->hunk_count) {
    // A hunk is due once i reaches its start, or when no old lines are left, which lets inserts at
    // the end of the file and hunks without a line set through. Past this branch i < n holds, so
    // `a` is not null there.
    if (h < r->hunk_count && (r->hunks[h].old_start <= i || i >= n)) {
      if (morvek_intr_check()) return nullptr;
      const morvek_diff_hunk_t &hk = r->hunks[h++];
      if (hk.old_count > 0 && hk.new_count > 0) {
        buf_printf(&b, "#ifndef %s\n", name);
        hunk_kind_out(&b, hk, MORVEK_DIFF_LINE_DELETE);
        buf_printf(&b, "#else /* %s */\n", name);
        hunk_kind_out(&b, hk, MORVEK_DIFF_LINE_INSERT);
        buf_printf(&b, "#endif /* %s */\n", name);
      } else if (hk.new_count == 0) {
        buf_printf(&b, "#ifndef %s\n", name);
        hunk_kind_out(&b, hk, MORVEK_DIFF_LINE_DELETE);
        buf_printf(&b, "#endif /* ! %s */\n", name);
      } else {
        buf_printf(&b, "#ifdef %s\n", name);
        hunk_kind_out(&b, hk, MORVEK_DIFF_LINE_INSERT);
        buf_printf(&b, "#endif /* %s */\n", name);
      }
      // Skips the old lines the hunk has just written: old_start 4 with three lines moves i to 7.
      // The comparison keeps i from going backwards; a pure insert consumes no old line and leaves
      // i alone.
      if (hk.old_count > 0) i = hk.old_start + hk.old_count > i ? hk.old_start + hk.old_count : i;
      continue;
    }
    // Long unchanged stretches contain no hunk, so they need an interrupt check of their own,
    // every 1024 lines.
    if (i % 1024 == 0 && morvek_intr_check()) return nullptr;
    old_line_out(&b, a, i, "", 0);
    i++;
  }
  return buf_finish(&b);
}

int morvek_diff_expand_line_format(morvek_diff_buf_t *buf, const char *fmt, const morvek_diff_line_t *line,
                                   bool no_newline) {
  if (!buf || !line) return -1;
  if (!fmt) {
    morvek_diff_buf_append(buf, line->text, line->length);
    // The default form obeys the record's own flag and not the `no_newline` argument.
    // unchanged_out relies on this: its record has the flag clear, so the LF is written and the
    // marker can follow on the next line.
    if (!line->no_newline) buf_str(buf, "\n");
    return buf->failed ? -1 : 0;
  }
  // A format given is copied as written: nothing is added after it.
  for (const char *p = fmt; *p; p++) {
    if (*p != '%') {
      const char *q = strchr(p, '%');
      size_t run = q ? static_cast<size_t>(q - p) : strlen(p);
      morvek_diff_buf_append(buf, p, run);
      // One less than the run, because the loop's own increment adds the last step; the run is at
      // least one byte here, as *p is not a percent sign.
      p += run - 1;
      continue;
    }
    if (!p[1]) {
      buf_str(buf, "%");
      break;
    }
    // %l is the bare content, %L the content with its line end, which is left off when the caller
    // says the line has none.
    if (p[1] == 'l' || p[1] == 'L') {
      morvek_diff_buf_append(buf, line->text, line->length);
      if (p[1] == 'L' && !no_newline) buf_str(buf, "\n");
    } else if (p[1] == '%') {
      buf_str(buf, "%");
    } else {
      // An unknown directive is copied through with its percent sign, so a mistyped format shows
      // up in the output instead of vanishing.
      morvek_diff_buf_append(buf, p, 2);
    }
    p++;
  }
  return buf->failed ? -1 : 0;
}

// Prints the lines of one kind but walks all of them: op and np have to move past the other kinds
// too, or lacks_newline would test the wrong positions.
int morvek_diff_expand_hunk_lines(morvek_diff_buf_t *buf, const morvek_diff_hunk_t *h, uint32_t kind,
                                  const char *fmt, const morvek_diff_lines_t *a, const morvek_diff_lines_t *bn) {
  if (!buf || !h) return -1;
  int32_t op = h->old_start, np = h->new_start;
  for (int32_t l = 0; l < h->line_count; l++) {
    const morvek_diff_line_t &ln = h->lines[l];
    if (ln.kind == kind && morvek_diff_expand_line_format(buf, fmt, &ln, lacks_newline(ln, op, np, a, bn)) != 0)
      return -1;
    if (ln.kind != MORVEK_DIFF_LINE_INSERT) op++;
    if (ln.kind != MORVEK_DIFF_LINE_DELETE) np++;
  }
  return 0;
}

namespace {

void unchanged_out(morvek_diff_buf_t *b, const morvek_diff_lines_t *a, int32_t i, const char *fmt) {
  // A temporary record over the old text, so that unchanged lines go through the same formatter as
  // hunk lines. The cast only satisfies the field's type; the formatter does not write through it.
  morvek_diff_line_t ln{MORVEK_DIFF_LINE_CONTEXT, const_cast<char *>(a->starts[i]),
                        static_cast<size_t>(a->lengths[i]), false};
  const bool last_without_newline = i == a->count - 1 && !a->last_has_newline;
  morvek_diff_expand_line_format(b, fmt, &ln, last_without_newline);
  // The marker belongs to the default form; a given format says all itself.
  if (!fmt && last_without_newline) buf_str(b, kNoNewline);
}

}  // namespace

char *morvek_diff_render_formats(const morvek_diff_result_t *r, const morvek_diff_lines_t *a,
                                 const morvek_diff_lines_t *bn, const char *old_group, const char *new_group,
                                 const char *changed_group, const char *, const char *line_fmt,
                                 const char *old_line_fmt, const char *new_line_fmt,
                                 const char *unchanged_line_fmt, morvek_arena_t *arena) {
  if (!r || !arena) return nullptr;
  // A format for one kind of line wins over the general one; if both are null, the formatter's
  // default form applies.
  const char *old_lf = old_line_fmt ? old_line_fmt : line_fmt;
  const char *new_lf = new_line_fmt ? new_line_fmt : line_fmt;
  const char *same_lf = unchanged_line_fmt ? unchanged_line_fmt : line_fmt;
  morvek_diff_buf_t b;
  buf_init(&b, arena);
  const int32_t n = a ? a->count : 0;
  if (r->identical) {
    // Without a format for unchanged lines, identical files give an empty text, like the other
    // writers; with one, every line is printed through it.
    if (!same_lf) return empty_text(arena);
    for (int32_t i = 0; i < n; i++) {
      if (i % 1024 == 0 && morvek_intr_check()) return nullptr;
      unchanged_out(&b, a, i, same_lf);
    }
    return buf_finish(&b);
  }
  int32_t i = 0, h = 0;
  while (i < n || h < r->hunk_count) {
    // The same merge of old lines and hunks as in the #ifdef writer, with the same guarantee that
    // `a` exists once this branch is passed.
    if (h < r->hunk_count && (r->hunks[h].old_start <= i || i >= n)) {
      if (morvek_intr_check()) return nullptr;
      const morvek_diff_hunk_t &hk = r->hunks[h++];
      const char *group = (hk.old_count > 0 && hk.new_count > 0) ? changed_group
                          : hk.new_count == 0                     ? old_group
                                                                  : new_group;
      // Without a group format the deletes and inserts go out in record order through their line
      // formats; context records print nothing but still move both positions.
      if (!group) {
        int32_t op = hk.old_start, np = hk.new_start;
        for (int32_t l = 0; l < hk.line_count; l++) {
          const morvek_diff_line_t &ln = hk.lines[l];
          const bool lacks = lacks_newline(ln, op, np, a, bn);
          if (ln.kind == MORVEK_DIFF_LINE_DELETE) morvek_diff_expand_line_format(&b, old_lf, &ln, lacks);
          else if (ln.kind == MORVEK_DIFF_LINE_INSERT) morvek_diff_expand_line_format(&b, new_lf, &ln, lacks);
          if (ln.kind != MORVEK_DIFF_LINE_INSERT) op++;
          if (ln.kind != MORVEK_DIFF_LINE_DELETE) np++;
        }
      } else {
        // Only the group string's own directives are read here; %<, %> and %= hand the hunk's
        // lines to the line formats. Failures inside those calls are not tested, as they stay in
        // the buffer and make buf_finish return null.
        for (const char *p = group; *p; p++) {
          if (*p != '%') {
            morvek_diff_buf_append(&b, p, 1);
            continue;
          }
          if (!p[1]) {
            buf_str(&b, "%");
            break;
          }
          switch (p[1]) {
            case '<': morvek_diff_expand_hunk_lines(&b, &hk, MORVEK_DIFF_LINE_DELETE, old_lf, a, bn); break;
            case '>': morvek_diff_expand_hunk_lines(&b, &hk, MORVEK_DIFF_LINE_INSERT, new_lf, a, bn); break;
            case '=': morvek_diff_expand_hunk_lines(&b, &hk, MORVEK_DIFF_LINE_CONTEXT, same_lf, a, bn); break;
            case '%': buf_str(&b, "%"); break;
            default: morvek_diff_buf_append(&b, p, 2); break;
          }
          p++;
        }
      }
      if (hk.old_count > 0) i = hk.old_start + hk.old_count > i ? hk.old_start + hk.old_count : i;
      continue;
    }
    if (i % 1024 == 0 && morvek_intr_check()) return nullptr;
    unchanged_out(&b, a, i, same_lf);
    i++;
  }
  return buf_finish(&b);
}

// Works only on the exact pointer a writer in this file returned, because it reads the word in
// front of it; a copy or a pointer into the middle of the text has no such word. It also counts
// correctly when the text contains NUL bytes, where strlen would stop early.
size_t morvek_diff_rendered_length(const char *text) {
  if (!text) return 0;
  size_t n;
  memcpy(&n, text - kLenWord, kLenWord);
  return n;
}

bool morvek_diff_is_binary(const void *data, size_t length) {
  if (!data) return false;
  // Only the first 8192 bytes are searched, so the cost is bounded and a first NUL at offset 9000
  // still counts as text. Empty data is text as well.
  return memchr(data, 0, length > 8192 ? 8192 : length) != nullptr;
}

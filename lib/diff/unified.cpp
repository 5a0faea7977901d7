// Single-file unified diffs: the strict parser (hunk line counts must match
// their headers) and hunk application to a text in memory. A hunk is placed
// at the nearest matching line; the caller's text is never modified.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "diff/patch_internal.h"

using namespace morvek_patch_detail;

namespace {

// Line starts of a whole text, for random access during the search.
struct text_lines {
  // A borrowed pointer, so the text must outlive this index. An empty text has no starts and a
  // count of 0, which leaves no valid index for get().
  const char *text = nullptr;
  size_t length = 0;
  arena_vec<size_t> starts;  // offsets; the last line's end is `length`
  int32_t count() const { return starts.count; }
  // Line i without its terminator; i must lie in 0..count-1, as nothing checks it here. For "a\nb"
  // the starts are 0 and 2, so get(0) takes bytes 0 and 1 and drops the newline.
  line_view get(int32_t i) const {
    size_t b = starts.data[i];
    size_t e = i + 1 < starts.count ? starts.data[i + 1] : length;
    size_t n = e - b;
    return {text + b, n - terminator_length(text + b, n)};
  }
  // Offset where the first i lines end, which is also where line i begins. An index at or past the
  // count gives the text length, so a range may run up to or beyond the last line.
  size_t end_of(int32_t i) const { return i < starts.count ? starts.data[i] : length; }
};

int index_text(const char *text, size_t length, morvek_arena_t *arena, text_lines *out) {
  out->text = text;
  out->length = length;
  size_t p = 0;
  int32_t n = 0;
  while (p < length) {
    // Polls on the first line and then once per 1000, which keeps a long text cancellable without
    // a check per line.
    if (n % 1000 == 0 && morvek_intr_check()) return MORVEK_ERR_DIFF_CANCELLED;
    if (!out->starts.push(arena, p, 256)) return -12;
    p += next_line_length(text + p, length - p);
    n++;
  }
  return 0;
}

// Collects one hunk while its body is read. The two seen counters run against the counts from the
// header; a context line adds to both.
struct hunk_builder {
  morvek_diff_hunk_t h{};
  arena_vec<morvek_diff_line_t> lines;
  bool open = false;
  int32_t old_seen = 0, new_seen = 0;
  // Uses >= so that a hunk with surplus lines still counts as complete; close_hunk makes the exact
  // comparison.
  bool complete() const { return old_seen >= h.old_count && new_seen >= h.new_count; }
};

// Closes the open hunk: counts checked, lines copied into an exact array.
int close_hunk(hunk_builder *b, morvek_arena_t *arena, arena_vec<morvek_diff_hunk_t> *hunks) {
  // Closing with nothing open succeeds, which covers the first header of a patch and a patch
  // without hunks.
  if (!b->open) return 0;
  if (b->lines.count > 0) {
    if (b->old_seen != b->h.old_count || b->new_seen != b->h.new_count) return MORVEK_ERR_DIFF_MALFORMED;
    b->h.lines = static_cast<morvek_diff_line_t *>(
        morvek_arena_alloc(arena, sizeof(morvek_diff_line_t) * static_cast<size_t>(b->lines.count)));
    if (!b->h.lines) return -12;
    memcpy(b->h.lines, b->lines.data, sizeof(morvek_diff_line_t) * static_cast<size_t>(b->lines.count));
    b->h.line_count = b->lines.count;
  }
  if (!hunks->push(arena, b->h, 64)) return -12;
  b->open = false;
  return 0;
}

// A decimal number of at most 2^31 - 1 that starts with a digit.
bool parse_number(const char *&p, const char *end, int32_t *out) {
  if (p >= end || *p < '0' || *p > '9') return false;
  int64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    // Tested after each digit, so v cannot overflow however long the digit run is: 2147483647
    // passes, 2147483648 fails.
    if (v >= (int64_t(1) << 31)) return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// "-S[,C]" or "+S[,C]" of a hunk header.
bool parse_range(const char *&p, const char *end, char sign, int32_t *start, int32_t *count) {
  if (p >= end || *p != sign) return false;
  p++;
  if (!parse_number(p, end, start)) return false;
  *count = 1;
  // Without a comma the count stays 1: "-7" means start 7, count 1, while "-7,3" means start 7,
  // count 3. A comma must be followed by a digit.
  if (p < end && *p == ',') {
    p++;
    if (!parse_number(p, end, count)) return false;
  }
  return true;
}

// Stops after the second range, so a section heading behind it has no effect. h is written only
// once both ranges are accepted.
int parse_header(const char *p, const char *end, morvek_diff_hunk_t *h) {
  if (end - p < 2 || p[0] != '@' || p[1] != '@') return MORVEK_ERR_DIFF_MALFORMED;
  p += 2;
  while (p < end && *p == ' ') p++;
  int32_t os, oc, ns, nc;
  if (!parse_range(p, end, '-', &os, &oc)) return MORVEK_ERR_DIFF_MALFORMED;
  while (p < end && *p == ' ') p++;
  if (!parse_range(p, end, '+', &ns, &nc)) return MORVEK_ERR_DIFF_MALFORMED;
  // Header lines are numbered from 1, so start 0 is accepted only for a side without lines, as in
  // "-0,0 +1,3" for a new file.
  if ((os == 0 && oc != 0) || (ns == 0 && nc != 0)) return MORVEK_ERR_DIFF_MALFORMED;
  // Stored starts count from 0: a header start of 1 becomes 0, and 0 stays 0 rather than going
  // negative.
  h->old_start = os ? os - 1 : 0;
  h->old_count = oc;
  h->new_start = ns ? ns - 1 : 0;
  h->new_count = nc;
  return 0;
}

}  // namespace

// Hunks, line texts and labels live in the arena, so the result lasts only as long as it does. The
// hunk list is handed over at the very end: after a parse error hunk_count is still 0, though
// labels may be set.
int morvek_patch_parse_unified(const char *text, morvek_arena_t *arena, morvek_diff_result_t *out) {
  if (!text || !arena || !out) return MORVEK_ERR_DIFF_INVALID;
  memset(out, 0, sizeof *out);
  arena_vec<morvek_diff_hunk_t> hunks;
  hunk_builder b;
  const size_t length = strlen(text);
  size_t pos = 0;
  while (pos < length) {
    if (morvek_intr_check()) return MORVEK_ERR_DIFF_CANCELLED;
    const char *line = text + pos;
    const char *nl = static_cast<const char *>(memchr(line, '\n', length - pos));
    const char *end = nl ? nl : text + length;
    // Advanced before the CR is trimmed from end, so the next pass starts after the whole
    // terminator.
    pos = nl ? static_cast<size_t>(nl - text) + 1 : length;
    // A CR that ends a CRLF line belongs to the line end, not to its text.
    if (nl && end > line && end[-1] == '\r') end--;
    const char *p = line;
    while (p < end && !strchr("@ +-\\", *p)) p++;
    if (p >= end) continue;
    const size_t n = static_cast<size_t>(end - p);
    if (*p == '@') {
      int rc = close_hunk(&b, arena, &hunks);
      if (rc) return rc;
      // A fresh builder resets both counters and the line array; close_hunk has already copied the
      // previous hunk's lines.
      b = hunk_builder{};
      rc = parse_header(p, end, &b.h);
      if (rc) return rc;
      b.open = true;
      continue;
    }
    if (*p == '\\') {
      // The marker qualifies the hunk line before it, so one must exist. The length test comes
      // first to keep memcmp within this line.
      if (!b.open || b.lines.count == 0 || n < 27 || memcmp(p, "\\ No newline at end of file", 27) != 0)
        return MORVEK_ERR_DIFF_MALFORMED;
      b.lines.data[b.lines.count - 1].no_newline = true;
      continue;
    }
    const bool file_header = n >= 4 && (memcmp(p, "--- ", 4) == 0 || memcmp(p, "+++ ", 4) == 0);
    if (b.open) {
      // Inside a hunk, "--- x" may be a deleted line whose text is "-- x", so it is read as one
      // while lines are still owed. Once both counts are met it can only start another file, which
      // this single-file parser rejects.
      if (*p != ' ' && file_header && b.complete()) return MORVEK_ERR_DIFF_MALFORMED;
      morvek_diff_line_t l{};
      l.kind = *p == ' ' ? MORVEK_DIFF_LINE_CONTEXT : *p == '-' ? MORVEK_DIFF_LINE_DELETE : MORVEK_DIFF_LINE_INSERT;
      l.text = morvek_arena_strndup(arena, p + 1, n - 1);
      if (!l.text) return -12;
      // n includes the marker character, which is not part of the line's text.
      l.length = n - 1;
      if (l.kind != MORVEK_DIFF_LINE_INSERT) b.old_seen++;
      if (l.kind != MORVEK_DIFF_LINE_DELETE) b.new_seen++;
      if (!b.lines.push(arena, l, 256)) return -12;
      continue;
    }
    if (!file_header) continue;
    const char *name = p + 4;
    const char *ne = name;
    while (ne < end && *ne != '\t' && *ne != '\r') ne++;
    size_t nn = static_cast<size_t>(ne - name);
    // Drops the one-letter prefix: "a/src/x.c" is stored as "src/x.c".
    if (nn > 1 && (name[0] == 'a' || name[0] == 'b') && name[1] == '/') name += 2, nn -= 2;
    const char **slot = *p == '-' ? &out->old_label : &out->new_label;
    // The first name seen for each side wins; later ones are ignored.
    if (!*slot) {
      char *copy = morvek_arena_strndup(arena, name, nn);
      if (!copy) return -12;
      *slot = copy;
    }
  }
  // No header follows the last hunk, so its counts are checked here.
  int rc = close_hunk(&b, arena, &hunks);
  if (rc) return rc;
  out->hunks = hunks.data;
  out->hunk_count = hunks.count;
  return 0;
}

// Start of line n, counted from 0, or null when the text has too few terminated lines. For
// "a\nb\n", n = 2 gives the end of the text; for "a\nb" it gives null, as "b" has no terminator.
const char *morvek_diff_line_start(const char *text, size_t length, int32_t n) {
  if (!text || n < 0) return nullptr;
  size_t p = 0;
  for (int32_t i = 0; i < n; i++) {
    size_t k = next_line_length(text + p, length - p);
    if (terminator_length(text + p, k) == 0) return nullptr;
    p += k;
  }
  return text + p;
}

// Compares the hunk's old side, context and deleted lines, with the text from a byte position that
// should be a line start. matched stays 0 on failure, and a hunk with only inserted lines never
// matches.
bool morvek_patch_match_at(const char *text, size_t length, const morvek_diff_hunk_t *hunk, size_t position,
                           int32_t *matched, int ignore_blanks) {
  if (matched) *matched = 0;
  if (!text || !hunk || position >= length || hunk->line_count <= 0) return false;
  int32_t k = 0;
  size_t p = position;
  for (int32_t i = 0; i < hunk->line_count; i++) {
    const morvek_diff_line_t &l = hunk->lines[i];
    if (l.kind == MORVEK_DIFF_LINE_INSERT) continue;
    line_view hl{l.text, l.length};
    if (p >= length) {
      // Past the end of the text, a hunk line matches only if it is empty, or blank with
      // ignore_blanks. Such lines are counted too, so matched can exceed the number of lines left.
      if ((ignore_blanks ? trim_blanks(hl).n : hl.n) != 0) return false;
    } else {
      size_t e = next_line_length(text + p, length - p);
      line_view tl{text + p, e - terminator_length(text + p, e)};
      if (!lines_equal(hl, tl, ignore_blanks)) return false;
      p += e;
    }
    k++;
  }
  if (matched) *matched = k;
  return k >= 1;
}

int morvek_patch_apply_hunk_ex(const char *text, size_t length, const morvek_diff_hunk_t *hunk, int ignore_blanks,
                               morvek_arena_t *arena, char **out_text, size_t *out_length) {
  if (out_text) *out_text = nullptr;
  if (out_length) *out_length = 0;
  if (!text || !hunk || !arena || !out_text || !out_length) return MORVEK_ERR_DIFF_INVALID;
  text_lines lines;
  int rc = index_text(text, length, arena, &lines);
  if (rc) return rc;
  size_t from, to;
  if (hunk->old_count > 0) {
    int32_t pos = 0, m = 0;
    rc = find_hunk(lines, hunk, ignore_blanks, &pos, &m);
    if (rc) return rc;
    from = lines.end_of(pos);
    // The replaced bytes are [from, to). With "a\nb\nc\n", pos 1 and m 1, from is 2 and to is 4,
    // so "b\n" is cut out.
    to = lines.end_of(pos + m);
  } else {
    if (hunk->old_start < 0) return MORVEK_ERR_DIFF_INVALID;
    from = to = lines.end_of(hunk->old_start < lines.count() ? hunk->old_start : lines.count());
  }
  // Must agree with what write_replacement writes, since the buffer is sized from it.
  const size_t rep = replacement_size(hunk);
  const size_t total = from + rep + (length - to);
  char *o = static_cast<char *>(morvek_arena_alloc(arena, total + 1));
  if (!o) return -12;
  memcpy(o, text, from);
  char *w = write_replacement(hunk, o + from);
  memcpy(w, text + to, length - to);
  o[total] = '\0';
  *out_text = o;
  *out_length = total;
  return 0;
}

int morvek_patch_apply_hunk(const char *text, size_t length, const morvek_diff_hunk_t *hunk, morvek_arena_t *arena,
                            char **out_text, size_t *out_length) {
  return morvek_patch_apply_hunk_ex(text, length, hunk, 0, arena, out_text, out_length);
}

int morvek_patch_apply_result(const char *text, size_t length, const morvek_diff_result_t *result,
                              morvek_arena_t *arena, char **out_text, size_t *out_length) {
  if (out_text) *out_text = nullptr;
  if (out_length) *out_length = 0;
  if (!text || !result || !arena || !out_text || !out_length) return MORVEK_ERR_DIFF_INVALID;
  // Copying first means the caller gets an arena text of its own even when the result is identical
  // or has no hunks.
  char *cur = static_cast<char *>(morvek_arena_alloc(arena, length + 1));
  if (!cur) return -12;
  memcpy(cur, text, length);
  cur[length] = '\0';
  size_t len = length;
  for (int32_t i = result->identical ? -1 : result->hunk_count - 1; i >= 0; i--) {
    char *next;
    size_t nlen;
    int rc = morvek_patch_apply_hunk(cur, len, &result->hunks[i], arena, &next, &nlen);
    if (rc) return rc;
    cur = next;
    len = nlen;
  }
  *out_text = cur;
  *out_length = len;
  return 0;
}

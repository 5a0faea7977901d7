// Markdown table renderer: recognises tables line by line, fits and wraps
// them, and draws them with box characters. It never drops text: anything it
// cannot draw goes out unchanged.
#include "ui/markdown.h"

#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/term/term.h"
#include "ui/ui_text.h"

namespace {

// Finds pipe tables in text and redraws them as framed boxes, while the text around them goes to
// the writers as it came. The render loop splits the text into lines, tracks code fences and tries
// parse_table at each line outside them; a table that fit_widths can bring within the width is
// then drawn row by row. Cells, widths and rows live in one arena per call, freed at the end.
// Output of either kind passes through emit, which also advances the caller's row and column
// counts. A table is parsed and fitted in full before its first byte goes out, so rejecting it
// leaves nothing to undo.
struct line_t {
  size_t start, len, full;  // full counts the newline
};

struct ctx_t {
  morvek_markdown_out_t out;
  morvek_arena_t *arena;
};

// Table bytes skip the span writer, so its styling is not applied to a drawn frame. Without a
// writer the bytes go to the stream, and without a stream they are only measured.
void emit(ctx_t *c, const char *b, size_t n, bool table) {
  if (n == 0) return;
  morvek_markdown_out_t &o = c->out;
  if (!table && o.span)
    o.span(o.user_data, b, n, o.stream, o.flag);
  else if (o.plain)
    o.plain(o.user_data, b, n, o.stream);
  else if (o.stream)
    fwrite(b, 1, n, o.stream);
  int r = 0, col = 0;
  // Measuring starts at the caller's current column, so the resulting column replaces the old one
  // while the rows are added up.
  morvek_term_measure(b, n, o.width, o.column ? *o.column : 0, &r, &col);
  if (o.rows) *o.rows += r;
  if (o.column) *o.column = col;
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Trim and drop one leading and one trailing "|".
std::string_view row_body(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '|') s.remove_prefix(1);
  // An escaped closing pipe is cell text and stays: in "a | b\|" the last two bytes belong to the
  // second cell.
  if (!s.empty() && s.back() == '|' && !(s.size() >= 2 && s[s.size() - 2] == '\\')) s.remove_suffix(1);
  return s;
}

// Offsets of the separating "|" (not escaped, not in a code span).
std::vector<size_t> pipes(std::string_view s) {
  std::vector<size_t> at;
  bool code = false;
  for (size_t i = 0; i < s.size(); i++) {
    // The byte after a backslash is skipped whatever it is, so neither "\|" nor an escaped
    // backtick takes part in the tests below.
    if (s[i] == '\\' && i + 1 < s.size()) {
      i++;
      continue;
    }
    if (s[i] == '`') code = !code;
    else if (s[i] == '|' && !code) at.push_back(i);
  }
  return at;
}

// Three equal backticks or tildes after optional blanks make a fence. The character is handed back
// so that the callers can close a fence only with the kind that opened it.
bool fence_line(std::string_view s, char *which) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) i++;
  if (i + 3 <= s.size() && (s[i] == '`' || s[i] == '~') && s[i + 1] == s[i] && s[i + 2] == s[i]) {
    *which = s[i];
    return true;
  }
  return false;
}

bool alnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Finds a link's end at s[i] == '[' ( "[text](target)" ); returns the index
// after ")" or 0, with the text range.
size_t link_end(std::string_view s, size_t i, size_t *ts, size_t *te) {
  // In "[a](b(c))" the bracket scan stops at index 2, the target scan starts at 4 and depth runs
  // 1, 2, 1, 0, giving 9. Counting depth keeps a target with its own parentheses whole.
  size_t j = i + 1;
  while (j < s.size() && s[j] != ']') {
    if (s[j] == '\\' && j + 1 < s.size()) j++;
    j++;
  }
  if (j >= s.size() || j + 1 >= s.size() || s[j + 1] != '(') return 0;
  size_t k = j + 2;
  int depth = 1;
  while (k < s.size() && depth > 0) {
    if (s[k] == '(') depth++;
    else if (s[k] == ')') depth--;
    k++;
  }
  // The target never closed, so this is no link and the caller keeps the bracket as ordinary text.
  if (depth != 0) return 0;
  *ts = i + 1;
  *te = j;
  return k;
}

// "<br>", "<BR/>", "<br />": length of the tag at s[i], or 0.
size_t br_tag(std::string_view s, size_t i) {
  if (i + 3 >= s.size() + 0 || s[i] != '<') return 0;
  // Setting bit 0x20 folds ASCII capitals to small letters, so "<BR>" and "<br>" both match.
  if (i + 2 >= s.size() || (s[i + 1] | 0x20) != 'b' || (s[i + 2] | 0x20) != 'r') return 0;
  // For "<br />" at index 0, j moves from 3 over the blank to 4, over the slash to 5 and finds ">"
  // there, so the length is 6.
  size_t j = i + 3;
  while (j < s.size() && is_blank(s[j])) j++;
  if (j < s.size() && s[j] == '/') j++;
  if (j < s.size() && s[j] == '>') return j + 1 - i;
  return 0;
}

// The plain text of one cell.
std::string cell_text(std::string_view raw) {
  // A single pass in which each branch consumes its bytes before the later ones can see them, so
  // the order of the tests decides what a character means. The result may hold newlines, which
  // widest_line and wrap_segment treat as forced breaks.
  std::string_view s = trim(raw);
  std::string out;
  bool code = false;
  bool open_star = false, open_us = false;  // a removed opener waits for its closer
  for (size_t i = 0; i < s.size(); i++) {
    char ch = s[i];
    if (ch == '`') {
      code = !code;
      continue;
    }
    // Doubled markers go as a pair, otherwise the single-marker branch below would take each half
    // for an opener or a closer.
    if ((ch == '*' || ch == '_' || ch == '~') && i + 1 < s.size() && s[i + 1] == ch) {
      i++;
      continue;
    }
    if (!code && (ch == '*' || ch == '_')) {
      // An underscore between letters or digits is part of a word, so "snake_case" keeps it. An
      // asterisk gets no such exception.
      bool between = ch == '_' && i > 0 && i + 1 < s.size() && alnum(s[i - 1]) && alnum(s[i + 1]);
      bool &open = ch == '*' ? open_star : open_us;
      if (!between && open) {
        open = false;
        continue;
      }
      if (!between) {
        // An opener is dropped only if a lone closer follows; the asterisk in "2 * 3" has none and
        // is kept. In "a *b* c" the one at index 2 finds its partner at index 4, both go, and "a b
        // c" remains.
        bool match = false;
        for (size_t j = i + 1; j < s.size(); j++) {
          if (s[j] == ch && !(j + 1 < s.size() && s[j + 1] == ch) && !(s[j - 1] == ch)) {
            match = true;
            break;
          }
        }
        if (match) {
          open = true;
          continue;
        }
      }
      out += ch;
      continue;
    }
    if (!code && (ch == '[' || (ch == '!' && i + 1 < s.size() && s[i + 1] == '['))) {
      // For an image the bracket sits one past the "!", and both forms leave just their bracket
      // text in the cell.
      size_t b = ch == '!' ? i + 1 : i, ts, te;
      size_t e = link_end(s, b, &ts, &te);
      if (e) {
        for (size_t k = ts; k < te; k++) {
          if (s[k] == '\\' && k + 1 < te && (s[k + 1] == '[' || s[k + 1] == ']' || s[k + 1] == '\\' ||
                                             s[k + 1] == '|'))
            k++;
          out += s[k];
        }
        // One less than the end of the link, because the loop's own increment adds it back.
        i = e - 1;
        continue;
      }
    }
    if (!code && ch == '<') {
      size_t n = br_tag(s, i);
      if (n) {
        // The break becomes a real newline; widths are then taken per line and wrapping ends a
        // segment here.
        out += '\n';
        i += n - 1;
        continue;
      }
    }
    // Only the backslash is dropped; the pipe is appended by the next round.
    if (ch == '\\' && i + 1 < s.size() && s[i + 1] == '|') continue;
    // A control byte from the model's text (a NUL from JSON "\u0000", a
    // vertical tab) would move the cursor or end the cell for C readers.
    if ((unsigned char)ch < 0x20 && ch != '\t') ch = '?';
    out += ch;
  }
  return out;
}

int widest_line(const std::string &t) {
  int w = 0;
  size_t a = 0;
  // The bound includes t.size(), so an empty text or one ending in a newline still gets its last,
  // empty line looked at. For "ab\ncdef" the widths are 2 and 4, and 4 is returned.
  while (a <= t.size()) {
    size_t b = t.find('\n', a);
    if (b == std::string::npos) b = t.size();
    int lw = morvek_ui_text_width(t.data() + a, b - a);
    if (lw > w) w = lw;
    a = b + 1;
  }
  return w;
}

// Cuts one line into arena cells. The output vector is cleared first, so it can be reused from row
// to row; false means that the arena had no memory.
bool split_cells(ctx_t *c, std::string_view line, std::vector<morvek_markdown_cell_t> *cells) {
  std::string_view body = row_body(line);
  std::vector<size_t> at = pipes(body);
  size_t a = 0;
  cells->clear();
  // There is one more cell than there are pipes: "| a | b |" has the body " a | b " with one pipe
  // and gives two cells.
  for (size_t k = 0; k <= at.size(); k++) {
    size_t b = k < at.size() ? at[k] : body.size();
    std::string t = cell_text(body.substr(a, b - a));
    morvek_markdown_cell_t cell{};
    // Copied by length: the drawing reads cell.len bytes.
    cell.text = static_cast<char *>(morvek_arena_alloc(c->arena, t.size() + 1));
    if (!cell.text) return false;
    // The copy lets the text outlive t, which dies at the end of this round.
    memcpy(cell.text, t.data(), t.size());
    cell.text[t.size()] = '\0';
    cell.len = t.size();
    cell.width = widest_line(t);
    cells->push_back(cell);
    a = b + 1;
  }
  return true;
}

// The outer pipes are gone before counting, so "| a |" has no separator left and is not a table
// row.
bool is_table_row(std::string_view line) { return !pipes(row_body(line)).empty(); }

}  // namespace

// ---- recognition and fitting ----------------------------------------------------

static bool parse_table(ctx_t *c, const char *text, const std::vector<line_t> &lines, size_t i,
                        morvek_markdown_table_t *t, size_t *end) {
  auto lv = [&](size_t k) { return std::string_view(text + lines[k].start, lines[k].len); };
  // A table needs a header and the line below it, so the last line of the text cannot start one.
  // On every false return t may be partly filled; its memory stays in the arena until the caller
  // frees that.
  if (i + 1 >= lines.size() || !is_table_row(lv(i)) || !is_table_row(lv(i + 1))) return false;
  std::vector<morvek_markdown_cell_t> head, delim, row;
  if (!split_cells(c, lv(i), &head) || head.size() < 2) return false;
  std::string_view db = row_body(lv(i + 1));
  std::vector<size_t> at = pipes(db);
  // The delimiter line must have as many cells as the header, or this is ordinary text that
  // happens to contain pipes.
  if (at.size() + 1 != head.size()) return false;
  int n = (int)head.size();
  t->columns = n;
  t->widths = (int *)morvek_arena_calloc(c->arena, sizeof(int) * n);
  t->align = (char *)morvek_arena_calloc(c->arena, (size_t)n);
  if (!t->widths || !t->align) return false;
  size_t a = 0;
  for (int k = 0; k < n; k++) {
    size_t b = k < (int)at.size() ? at[k] : db.size();
    std::string_view d = trim(db.substr(a, b - a));
    a = b + 1;
    if (d.size() < 3) return false;
    // Colons at the ends choose the alignment and the rest must be dashes: ":--:" leaves "--" and
    // centres, "--:" goes right, and "---" and ":--" go left.
    bool lc = d.front() == ':', rc = d.back() == ':';
    std::string_view mid = d.substr(lc ? 1 : 0);
    if (rc && !mid.empty()) mid.remove_suffix(1);
    if (mid.empty()) return false;
    for (char ch : mid)
      if (ch != '-') return false;
    t->align[k] = lc && rc ? 'c' : rc ? 'r' : 'l';
    // Three columns is the floor for every width, and fit_widths relies on it.
    t->widths[k] = head[k].width < 3 ? 3 : head[k].width;
  }
  std::vector<std::vector<morvek_markdown_cell_t>> rows{head};
  size_t k = i + 2;
  while (k < lines.size() && is_table_row(lv(k))) {
    // One row with a different cell count rejects the whole table, so its lines go out unchanged
    // instead of with cells lost or invented.
    if (!split_cells(c, lv(k), &row) || (int)row.size() != n) return false;
    for (int j = 0; j < n; j++)
      if (row[j].width > t->widths[j]) t->widths[j] = row[j].width;
    rows.push_back(row);
    k++;
  }
  t->row_count = (int)rows.size();
  // The row vectors are local, so the finished cells are copied into arena arrays; the text
  // pointers inside them already point into the arena.
  t->rows = (morvek_markdown_cell_t **)morvek_arena_calloc(c->arena, sizeof(void *) * rows.size());
  if (!t->rows) return false;
  for (size_t r = 0; r < rows.size(); r++) {
    t->rows[r] = (morvek_markdown_cell_t *)morvek_arena_alloc(c->arena, sizeof(morvek_markdown_cell_t) * n);
    if (!t->rows[r]) return false;
    memcpy(t->rows[r], rows[r].data(), sizeof(morvek_markdown_cell_t) * n);
  }
  *end = k;
  return true;
}

// Returns the drawn width after fitting the widths to W.
static int fit_widths(morvek_markdown_table_t *t, int W) {
  int n = t->columns;
  // Each column takes its text plus two padding blanks and one bar, and the leading bar adds 1.
  auto drawn = [&] {
    int d = 1;
    for (int k = 0; k < n; k++) d += t->widths[k] + 3;
    return d;
  };
  if (W < 20) return drawn();
  // B is the room for text alone. With W = 40 and two columns it is 40 - 6 - 1 = 33.
  int B = W - 3 * n - 1;
  // Not even three per column fit. The widths stay as they are, the result exceeds W and the
  // caller leaves the table as text.
  if (B < 3 * n) return drawn();
  long total = 0;
  for (int k = 0; k < n; k++) total += t->widths[k];
  if (total <= B) return drawn();
  long sum = 0;
  // Each column gets its share of B, rounded down. Widths 30 and 50 with B = 33 become 12 and 20;
  // the missing 1 goes to the last column below, and the drawn width is exactly 40.
  for (int k = 0; k < n; k++) {
    long w = (long)B * t->widths[k] / total;
    t->widths[k] = w < 3 ? 3 : (int)w;
    sum += t->widths[k];
  }
  // Raising narrow columns to 3 can overshoot B. Widths 3 and 97 with B = 13 give 3 and 12, and
  // two passes bring the 12 down to 10. B is at least 3 per column here, so the target can be
  // reached without going below the floor.
  while (sum > B) {
    bool took = false;
    for (int k = 0; k < n && sum > B; k++) {
      if (t->widths[k] >= 4) {
        t->widths[k]--;
        sum--;
        took = true;
      }
    }
    if (!took) break;
  }
  if (sum < B) t->widths[n - 1] += (int)(B - sum);
  return drawn();
}

// Next wrapped segment of cell text from *pos at width w.
static std::string_view wrap_segment(std::string_view s, size_t *pos, int w) {
  size_t i = *pos;
  while (i < s.size() && is_blank(s[i])) i++;
  size_t start = i, last_space = std::string_view::npos;
  int cols = 0;
  while (i < s.size() && s[i] != '\n') {
    size_t n = morvek_ui_char_len(s.data() + i, s.size() - i);
    int cw = morvek_ui_text_width(s.data() + i, n);
    // The i > start test lets the first character through even when it is wider than w; without it
    // pos would not move and draw_row would loop forever.
    if (cols + cw > w && i > start) {
      // Break at the last space if there is one: "alpha beta" at width 7 overflows on the "e",
      // yields "alpha" and resumes at index 6. A word with no space before the overflow is cut
      // where it stands.
      if (last_space != std::string_view::npos && last_space > start) {
        *pos = last_space + 1;
        std::string_view seg = s.substr(start, last_space - start);
        while (!seg.empty() && is_blank(seg.back())) seg.remove_suffix(1);
        return seg;
      }
      break;
    }
    if (s[i] == ' ') last_space = i;
    cols += cw;
    i += n;
  }
  // Reached at the end of the text, at a newline, which is consumed, or at a cut inside a word,
  // where the next call resumes at the same character.
  std::string_view seg = s.substr(start, i - start);
  *pos = (i < s.size() && s[i] == '\n') ? i + 1 : i;
  while (!seg.empty() && is_blank(seg.back())) seg.remove_suffix(1);
  return seg;
}

// Box characters, or their ASCII forms when the terminal cannot show Unicode.
static const char *glyph(const char *g) {
  // The comparisons need the exact literals the drawing code passes; corners and junctions match
  // neither and become "+".
  if (morvek_term_unicode_ok()) return g;
  if (strcmp(g, "─") == 0) return "-";
  if (strcmp(g, "│") == 0) return "|";
  return "+";
}

static void border(ctx_t *c, const morvek_markdown_table_t *t, const char *l, const char *m, const char *r) {
  std::string s = glyph(l);
  const char *dash = glyph("─");
  for (int k = 0; k < t->columns; k++) {
    if (k) s += glyph(m);
    // The extra 2 covers the blanks draw_row puts on both sides of the text, which keeps the
    // junctions under the bars.
    for (int j = 0; j < t->widths[k] + 2; j++) s += dash;
  }
  s += glyph(r);
  s += '\n';
  emit(c, s.data(), s.size(), true);
}

static void draw_row(ctx_t *c, const morvek_markdown_table_t *t, int r) {
  int n = t->columns;
  // The segments are views into the cell text in the arena, so nothing is copied until a line is
  // put together.
  std::vector<std::vector<std::string_view>> segs(n);
  // Starting at 1 gives a row of empty cells one line.
  size_t height = 1;
  for (int k = 0; k < n; k++) {
    std::string_view s(t->rows[r][k].text, t->rows[r][k].len);
    size_t pos = 0;
    while (pos < s.size()) segs[k].push_back(wrap_segment(s, &pos, t->widths[k]));
    if (segs[k].size() > height) height = segs[k].size();
  }
  for (size_t h = 0; h < height; h++) {
    const char *bar = glyph("│");
    std::string line = bar;
    for (int k = 0; k < n; k++) {
      std::string_view seg = h < segs[k].size() ? segs[k][h] : std::string_view();
      int free = t->widths[k] - morvek_ui_text_width(seg.data(), seg.size());
      // A negative value would turn into a huge count in the size_t casts below.
      if (free < 0) free = 0;
      // The header is centred whatever the delimiter line says; the other rows follow their
      // column.
      char al = r == 0 ? 'c' : t->align[k];
      // When centring, an odd blank goes to the right: 5 free columns become 2 and 3.
      int left = al == 'c' ? free / 2 : al == 'r' ? free : 0;
      line += ' ';
      line.append((size_t)left, ' ');
      line.append(seg);
      line.append((size_t)(free - left), ' ');
      line += ' ';
      line += bar;
    }
    line += '\n';
    emit(c, line.data(), line.size(), true);
  }
}

static void draw_table(ctx_t *c, const morvek_markdown_table_t *t) {
  border(c, t, "┌", "┬", "┐");
  for (int r = 0; r < t->row_count; r++) {
    draw_row(c, t, r);
    // Every pair of rows gets a rule between them, not just the header and the first body row.
    if (r < t->row_count - 1) border(c, t, "├", "┼", "┤");
  }
  border(c, t, "└", "┴", "┘");
}

// "ab\nc" gives {0, 2, 3} and {3, 1, 1}: a last line without a newline has full equal to len, and
// a final newline adds no empty line. Render relies on full to step past a table without losing a
// byte.
static std::vector<line_t> split_lines(const char *text, size_t len) {
  std::vector<line_t> v;
  size_t a = 0;
  while (a < len) {
    const void *nl = memchr(text + a, '\n', len - a);
    size_t b = nl ? (size_t)((const char *)nl - text) : len;
    v.push_back({a, b - a, (nl ? b + 1 : b) - a});
    a = nl ? b + 1 : len;
  }
  return v;
}

int morvek_markdown_env_off(const char *v) {
  if (!v) return 0;
  // The match is exact, so "Off" or an empty value leaves tables on, as does an unset variable.
  static const char *const s_off[] = {"0", "false", "FALSE", "off", "OFF", "no", "NO"};
  for (const char *o : s_off)
    if (strcmp(v, o) == 0) return 1;
  return 0;
}

int morvek_markdown_enabled(void) {
  return !morvek_markdown_env_off(getenv("MORVEK_MARKDOWN_RENDER")) &&
         !morvek_markdown_env_off(getenv("MORVEK_MARKDOWN_TABLES"));
}

void morvek_markdown_render(const char *text, size_t len, int width, FILE *stream, int flag,
                            morvek_markdown_plain_fn plain, morvek_markdown_span_fn span, void *user_data,
                            int *rows, int *column) {
  if (!text || len == 0) return;
  if (width <= 0) width = 80;
  ctx_t c{{stream, width, flag, plain, span, user_data, rows, column}, nullptr};
  // With tables off or no arena, the whole text goes out as one piece of ordinary text and nothing
  // has to be freed.
  if (!morvek_markdown_enabled() || !(c.arena = morvek_arena_new(0))) {
    emit(&c, text, len, false);
    return;
  }
  std::vector<line_t> lines = split_lines(text, len);
  char fence = 0;
  size_t pending = 0;  // start of text not yet written
  for (size_t i = 0; i < lines.size(); i++) {
    std::string_view lv(text + lines[i].start, lines[i].len);
    char which;
    // A fence line only flips the state and stays in the pending text. While "```" is open, a
    // "~~~" line does not close it.
    if (fence_line(lv, &which)) {
      if (!fence) fence = which;
      else if (fence == which) fence = 0;
      continue;
    }
    if (fence) continue;
    morvek_markdown_table_t t{};
    size_t end;
    if (!parse_table(&c, text, lines, i, &t, &end)) continue;
    int drawn = fit_widths(&t, width);
    // A table that cannot be fitted is left alone: pending does not move, so its lines go out
    // later with the text around them.
    if (width < 20 || drawn > width) continue;
    // Text before the table goes out as one piece so spans keep their state.
    emit(&c, text + pending, lines[i].start - pending, false);
    draw_table(&c, &t);
    // The loop's increment then lands on the first line after the table. Index i now names the
    // table's last line, which the next statement uses to move pending past its newline.
    i = end - 1;
    pending = lines[i].start + lines[i].full;
  }
  emit(&c, text + pending, len - pending, false);
  morvek_arena_free(c.arena);
}

void morvek_markdown_render_plain(const char *text, size_t len, int width, FILE *stream, int flag,
                                  morvek_markdown_span_fn span, void *user_data, int *rows, int *column) {
  morvek_markdown_render(text, len, width, stream, flag, nullptr, span, user_data, rows, column);
}

int morvek_markdown_has_table(const char *text, size_t len) {
  if (!text || len == 0 || !morvek_markdown_enabled()) return 0;
  ctx_t c{{nullptr, 80, 0, nullptr, nullptr, nullptr, nullptr, nullptr}, morvek_arena_new(0)};
  if (!c.arena) return 0;
  std::vector<line_t> lines = split_lines(text, len);
  char fence = 0;
  int found = 0;
  // Follows the same fence rules as rendering but stops at the first table. No width is tested, so
  // a table too wide to draw counts as well.
  for (size_t i = 0; i < lines.size() && !found; i++) {
    std::string_view lv(text + lines[i].start, lines[i].len);
    char which;
    if (fence_line(lv, &which)) {
      if (!fence) fence = which;
      else if (fence == which) fence = 0;
      continue;
    }
    morvek_markdown_table_t t{};
    size_t end;
    if (!fence && parse_table(&c, text, lines, i, &t, &end)) found = 1;
  }
  morvek_arena_free(c.arena);
  return found;
}

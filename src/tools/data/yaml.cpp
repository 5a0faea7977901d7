// YAML subset, structure: splits the text into lines and reads block
// mappings, block sequences and block scalars by indentation, writing compact
// JSON as it goes. Inline values go to yaml_scalar.cpp. Nesting is capped, the
// user's interrupt is honoured, and nothing outlives the call but the output.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/term/spinner.h"
#include "tools/data/yaml.h"

namespace {

using parser = morvek_yaml_parser_t;
using line_t = morvek_yaml_line_t;

// The parser and the split lines that the readers below hand to one another. The lines are
// borrowed from the vector in morvek_yaml_to_json. The position is kept apart, in *cursor: a
// reader moves it past the lines it consumed and its caller carries on from there, so a value may
// take up several lines without any other signal.
struct doc_t {
  parser *p;
  const line_t *lines;
  size_t count;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_anchor_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool emit(parser *p, const char *s) { return morvek_yaml_emit(p, s, strlen(s)); }

// Run this before comparing indentation: blank and comment lines hold indent -1 and would look
// like a dedent. The result may be d.count, so callers test the range before they index d.lines.
size_t next_content(const doc_t &d, size_t c) {
  while (c < d.count && d.lines[c].blank) c++;
  return c;
}

// Offset of the first ":" followed by a blank or the end; n when none.
size_t key_colon(const char *t, size_t n) {
  // The blank test keeps colons inside a key: in "a:b: 1" the colon at 1 is followed by "b", so
  // the result is 3.
  for (size_t i = 0; i < n; i++)
    if (t[i] == ':' && (i + 1 == n || is_blank(t[i + 1]))) return i;
  return n;
}

// "&name" and nothing else.
bool anchor_only(const char *t, size_t n) {
  if (n < 2 || t[0] != '&') return false;
  for (size_t i = 1; i < n; i++)
    if (!is_anchor_char(t[i])) return false;
  return true;
}

// The value of an entry with nothing after its colon: the node on the next
// lines when they are deeper than the parent, else null.
int child(const doc_t &d, size_t *cursor, int parent, int depth) {
  size_t c = next_content(d, *cursor);
  // When the next content is not deeper, the cursor stays where it was, so that line is still
  // there for the parent's loop.
  if (c < d.count && d.lines[c].indent > parent) {
    *cursor = c;
    // Block depth grows here; inline values and further keys of a "- key:" element cost no level.
    return morvek_yaml_parse_node(d.p, d.lines, d.count, cursor, d.lines[c].indent, depth + 1);
  }
  return emit(d.p, "null");
}

// Finds the extent of the scalar first, then joins its lines. The first content line fixes the
// column g that is stripped, and deeper lines keep their extra spaces. The cursor ends past
// trailing blank lines too, whether or not chomping keeps them.
int block_scalar(const doc_t &d, size_t *cursor, int parent, int folded, int chomp) {
  parser *p = d.p;
  size_t first = next_content(d, *cursor);
  if (first >= d.count || d.lines[first].indent <= parent) return emit(p, "\"\"");
  int g = d.lines[first].indent;
  size_t end = first, last = first;
  // Blank lines are let through by name because their indent of -1 would end the run. "last" stays
  // on the final line with text, which leaves the blanks after it to chomping.
  while (end < d.count && (d.lines[end].blank || d.lines[end].indent >= g)) {
    if (!d.lines[end].blank) last = end;
    end++;
  }
  std::string text;
  try {
    size_t empties = 0;
    bool started = false, prev_more = false;
    for (size_t k = first; k <= last; k++) {
      const line_t &l = d.lines[k];
      if (l.blank) {
        empties++;
        continue;
      }
      bool more = l.indent > g;
      // The separator is written in front of a line because it depends on the blanks just passed.
      // For "a", one blank line and "b", the literal style adds two line feeds and the folded
      // style one. Without a blank, folding joins with a space, unless either neighbour is
      // indented deeper than g.
      if (started) {
        if (!folded) text.append(empties + 1, '\n');
        else if (empties) text.append(empties, '\n');
        else text += (more || prev_more) ? '\n' : ' ';
      }
      text.append(l.text + g, l.length - static_cast<size_t>(g));
      started = true;
      prev_more = more;
      empties = 0;
    }
    if (chomp == 0) text += '\n';
    else if (chomp == 2) text.append(1 + (end - last - 1), '\n');
  } catch (...) {
    return morvek_yaml_error(p, "yaml: out of memory in block scalar");
  }
  *cursor = end;
  return morvek_yaml_write_string(p, text.data(), text.size());
}

// A value after "key:" (or "- key:"), cut at its comment: a block scalar, the
// node on the following lines, an anchored such node, or an inline value.
int entry_value(const doc_t &d, size_t *cursor, const char *v, size_t n, int parent, int depth) {
  int folded, chomp;
  if (morvek_yaml_block_header(v, n, &folded, &chomp)) return block_scalar(d, cursor, parent, folded, chomp);
  if (n == 0) return child(d, cursor, parent, depth);
  // This has to precede the inline case: morvek_yaml_scalar would read a lone "&a" as an anchored
  // null and leave the deeper lines unread. The output length taken before child() marks where the
  // anchored JSON begins.
  if (anchor_only(v, n)) {
    size_t start = d.p->out_len;
    if (!child(d, cursor, parent, depth)) return 0;
    return morvek_yaml_anchor_set(d.p, v + 1, n - 1, start);
  }
  return morvek_yaml_scalar(d.p, v, n);
}

// The text after a colon at t[k], blanks skipped and comment cut.
void value_after(const char *t, size_t n, size_t k, const char **v, size_t *vn) {
  size_t i = k + 1;
  while (i < n && is_blank(t[i])) i++;
  *v = t + i;
  *vn = morvek_yaml_cut_comment(t + i, n - i);
}

// Reads entries until it meets another column, a "-" item or the end, and leaves that line
// unconsumed. A dedent thus closes the mapping for its parent, while a stray deeper line fits no
// enclosing level and surfaces as extra content in morvek_yaml_to_json.
int block_mapping(const doc_t &d, size_t *cursor, int indent, int depth) {
  parser *p = d.p;
  if (!emit(p, "{")) return 0;
  bool first = true;
  for (;;) {
    size_t c = next_content(d, *cursor);
    if (c >= d.count || d.lines[c].indent != indent || d.lines[c].item) break;
    const line_t &l = d.lines[c];
    // Set before the key and value are read so that their messages name this line. The cursor
    // moves on now because child() and block_scalar() look for the value from *cursor.
    p->line = l.number;
    *cursor = c + 1;
    const char *t = l.text + l.content;
    size_t n = l.length - l.content, k;
    if (t[0] == '"' || t[0] == '\'') {
      k = morvek_yaml_closing_quote(t, n);
      if (k >= n) return morvek_yaml_error(p, "yaml: line %d: unterminated quoted key", p->line);
      if (k + 1 >= n || t[k + 1] != ':') return morvek_yaml_error(p, "yaml: line %d: expected ':' after quoted key", p->line);
      // From the closing quote to the colon, so that k is the key's length with both quotes: for
      // "ab": 1 the quote is at 3 and k becomes 4.
      k++;
    } else {
      k = key_colon(t, n);
      if (k >= n) return morvek_yaml_error(p, "yaml: line %d: expected mapping entry 'key:' but found a scalar", p->line);
    }
    if (!first && !emit(p, ",")) return 0;
    first = false;
    if (!morvek_yaml_key(p, t, k) || !emit(p, ":")) return 0;
    const char *v;
    size_t vn;
    value_after(t, n, k, &v, &vn);
    if (!entry_value(d, cursor, v, vn, indent, depth)) return 0;
  }
  return emit(p, "}");
}

// "- key: value" and the entries below it at the key's column.
int mapping_element(const doc_t &d, size_t *cursor, const char *t, size_t n, size_t k, int column, int depth) {
  // The first key was already found on the dash line; later ones must start at the same column. In
  // "- name: x" at the margin the key stands at offset 2, so "  age: 3" below it joins the same
  // object.
  parser *p = d.p;
  if (!emit(p, "{") || !morvek_yaml_key(p, t, k) || !emit(p, ":")) return 0;
  const char *v;
  size_t vn;
  value_after(t, n, k, &v, &vn);
  if (!entry_value(d, cursor, v, vn, column, depth)) return 0;
  for (;;) {
    size_t c = next_content(d, *cursor);
    if (c >= d.count || d.lines[c].indent != column || d.lines[c].item) break;
    const line_t &l = d.lines[c];
    const char *tt = l.text + l.content;
    size_t nn = l.length - l.content;
    size_t kk = key_colon(tt, nn);
    // Leaves before the cursor moves, so a line without a key colon is not consumed here.
    if (kk >= nn) break;
    p->line = l.number;
    *cursor = c + 1;
    if (!emit(p, ",") || !morvek_yaml_key(p, tt, kk) || !emit(p, ":")) return 0;
    value_after(tt, nn, kk, &v, &vn);
    if (!entry_value(d, cursor, v, vn, column, depth)) return 0;
  }
  return emit(p, "}");
}

// The key's colon of a "- key: value" element; n when the element is no
// mapping (a quote before the colon, a flow collection, or no colon at all).
size_t element_key(const char *t, size_t n) {
  if (n > 0 && (t[0] == '[' || t[0] == '{')) return n;
  for (size_t i = 0; i < n; i++) {
    if (t[i] == '"' || t[i] == '\'') return n;
    if (t[i] == ':' && (i + 1 == n || is_blank(t[i + 1]))) return i;
  }
  return n;
}

int block_sequence(const doc_t &d, size_t *cursor, int indent, int depth) {
  parser *p = d.p;
  if (!emit(p, "[")) return 0;
  bool first = true;
  for (;;) {
    size_t c = next_content(d, *cursor);
    if (c >= d.count || d.lines[c].indent != indent || !d.lines[c].item) break;
    const line_t &l = d.lines[c];
    p->line = l.number;
    *cursor = c + 1;
    // The offset counts from the start of the line, the same measure as indent, so it can serve as
    // the column for the element's further keys.
    size_t off = l.content + 1;
    while (off < l.length && is_blank(l.text[off])) off++;
    const char *t = l.text + off;
    size_t n = morvek_yaml_cut_comment(t, l.length - off);
    if (!first && !emit(p, ",")) return 0;
    first = false;
    int folded, chomp;
    size_t k = element_key(t, n);
    int ok;
    if (n == 0) ok = child(d, cursor, indent, depth);
    else if (k < n) ok = mapping_element(d, cursor, t, n, k, static_cast<int>(off), depth);
    else if (morvek_yaml_block_header(t, n, &folded, &chomp)) ok = block_scalar(d, cursor, indent, folded, chomp);
    else if (anchor_only(t, n)) {
      size_t start = p->out_len;
      ok = child(d, cursor, indent, depth) && morvek_yaml_anchor_set(p, t + 1, n - 1, start);
    } else {
      ok = morvek_yaml_scalar(p, t, n);
    }
    if (!ok) return 0;
  }
  return emit(p, "]");
}

// Lookups stop at anchor_count, so the freed pointers left in the slots are out of reach once it
// is 0.
void free_anchors(parser *p) {
  for (size_t i = 0; i < p->anchor_count; i++) free(p->anchors[i].text);
  p->anchor_count = 0;
  p->anchor_bytes = 0;
}

}  // namespace

int morvek_yaml_parse_node(morvek_yaml_parser_t *p, const morvek_yaml_line_t *lines, size_t count, size_t *cursor,
                           int indent, int depth) {
  // The top node has depth 0, so a node at depth 16 is still read and one at 17 is refused.
  if (depth > MORVEK_YAML_MAX_DEPTH)
    return morvek_yaml_error(p, "yaml: nesting exceeds %d levels (subset cap)", MORVEK_YAML_MAX_DEPTH);
  morvek_keys_pump();
  if (morvek_intr_check()) return morvek_yaml_error(p, "yaml: interrupted by user");
  doc_t d{p, lines, count};
  size_t c = next_content(d, *cursor);
  if (c >= count || lines[c].indent < indent) return emit(p, "null");
  *cursor = c;
  return lines[c].item ? block_sequence(d, cursor, indent, depth) : block_mapping(d, cursor, indent, depth);
}

int morvek_yaml_to_json(const char *text, size_t len, morvek_yaml_parser_t *p) {
  // This clears p->out without freeing it, so a caller that reuses a parser has to free the
  // earlier output first.
  memset(p, 0, sizeof *p);
  p->input = text;
  p->input_len = len;
  std::vector<line_t> lines;
  bool ok = true, content = false, started = false;
  size_t first_content = 0;
  try {
    lines.reserve(64);
    size_t pos = 0;
    int number = 0;
    while (ok && text && pos < len) {
      const char *nl = static_cast<const char *>(memchr(text + pos, '\n', len - pos));
      size_t end = nl ? static_cast<size_t>(nl - text) : len;
      // A line starts out blank with indent -1 and changes only when content is found, so comment
      // lines and the "---" marker stay blank entries.
      line_t l{text + pos, end - pos, ++number, -1, 1, 0, 0};
      pos = nl ? end + 1 : len;
      p->line = number;
      if (number % 1024 == 0 && morvek_intr_check()) {
        ok = morvek_yaml_error(p, "yaml: interrupted by user");
        break;
      }
      const char *t = l.text;
      if (l.length >= 3 && memcmp(t, "...", 3) == 0 && (l.length == 3 || t[3] == ' ')) break;
      if (l.length >= 3 && memcmp(t, "---", 3) == 0 && (l.length == 3 || t[3] == '#' || t[3] == ' ')) {
        if (content || started) {
          ok = morvek_yaml_error(p, "yaml: line %d: multi-document (--- after first doc) not supported in subset", number);
          break;
        }
        started = true;
        lines.push_back(l);
        continue;
      }
      size_t i = 0;
      while (i < l.length && t[i] == ' ') i++;
      // Tested before the comment check, so a comment or whitespace-only line with a tab after its
      // leading spaces is refused too.
      if (i < l.length && t[i] == '\t') {
        ok = morvek_yaml_error(p, "yaml: line %d: tab character in indentation (subset: spaces only)", number);
        break;
      }
      l.content = i;
      if (i < l.length && t[i] != '#') {
        l.blank = 0;
        l.indent = static_cast<int>(i);
        l.item = t[i] == '-' && (i + 1 == l.length || is_blank(t[i + 1]));
        if (!content) first_content = lines.size();
        content = true;
      }
      lines.push_back(l);
    }
  } catch (...) {
    ok = morvek_yaml_error(p, "out of memory");
  }
  if (ok) {
    // Null text, zero length and a text of comments alone end here and give the JSON value null.
    if (!content) {
      ok = emit(p, "null");
    } else {
      doc_t d{p, lines.data(), lines.size()};
      size_t cursor = first_content;
      p->line = lines[cursor].number;
      ok = morvek_yaml_parse_node(p, d.lines, d.count, &cursor, lines[cursor].indent, 0);
      // The top node must use up the text: content it left behind, such as a line dedented below
      // the first one, is an error.
      size_t rest = ok ? next_content(d, cursor) : d.count;
      if (ok && rest < d.count)
        ok = morvek_yaml_error(p, "yaml: line %d: extra content after document (possible dedent / second top-level node)",
                               lines[rest].number);
    }
  }
  free_anchors(p);
  // Drops the partial output, so a failure leaves p->out null while p->error keeps its message.
  if (!ok || p->error[0]) {
    free(p->out);
    p->out = nullptr;
    p->out_len = p->out_cap = 0;
    return -1;
  }
  return 0;
}

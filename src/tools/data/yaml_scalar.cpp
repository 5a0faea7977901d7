// YAML subset, inline values: plain scalars with their typing, quoted
// scalars, anchors and aliases, flow sequences and mappings, and the JSON
// string writer. Output goes to the parser's one buffer under a shared cap,
// so alias expansion can never grow it past 16 MiB, and flow nesting is
// bounded so a run of brackets cannot exhaust the stack.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "runtime/text/utf8.h"
#include "tools/data/quote.h"
#include "tools/data/yaml.h"

namespace {

using parser = morvek_yaml_parser_t;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_flow_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_anchor_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns the shortened length and leaves the text alone; a run of blanks gives 0.
size_t trim_right(const char *t, size_t n) {
  while (n > 0 && is_blank(t[n - 1])) n--;
  return n;
}

bool emit(parser *p, const char *s) { return morvek_yaml_emit(p, s, strlen(s)); }

}  // namespace

// Reads t[0] unconditionally, so n must be at least 1. In 'it''s' the quote at 3 is doubled and
// skipped, and the result is 6. In double quotes a backslash hides the byte after it, so an
// escaped quote does not close the run.
size_t morvek_yaml_closing_quote(const char *t, size_t n) {
  char q = t[0];
  for (size_t i = 1; i < n; i++) {
    if (q == '"' && t[i] == '\\') {
      i++;
      continue;
    }
    if (t[i] == q) {
      if (q == '\'' && i + 1 < n && t[i + 1] == '\'') {
        i++;
        continue;
      }
      return i;
    }
  }
  return n;
}

namespace {

// Decodes the text between double quotes into `out`; 0 after an error.
int decode_double(parser *p, const char *t, size_t n, std::string &out) {
  try {
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
      char c = t[i];
      if (c != '\\') {
        out += c;
        continue;
      }
      // Can happen although a closing quote was seen: in "abc\" the last quote is itself escaped,
      // and once both ends are taken off the text finishes with the backslash.
      if (i + 1 >= n) return morvek_yaml_error(p, "yaml: line %d: dangling backslash in double-quoted string", p->line);
      char e = t[++i];
      switch (e) {
        case '"': out += '"'; break;
        case '/': out += '/'; break;
        case '\\': out += '\\'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // i stands on the "u", so n - (i + 1) bytes remain for the four digits; i < n keeps the
          // subtraction from wrapping.
          if (n - (i + 1) < 4) return morvek_yaml_error(p, "yaml: line %d: short \\u escape", p->line);
          unsigned cp = 0;
          for (int k = 1; k <= 4; k++) {
            int h = hex_value(t[i + k]);
            if (h < 0) return morvek_yaml_error(p, "yaml: line %d: bad hex in \\u escape", p->line);
            cp = cp * 16 + static_cast<unsigned>(h);
          }
          // Surrogate halves are not characters and have no valid UTF-8 form, so they are refused
          // before encoding.
          if (cp >= 0xD800 && cp <= 0xDFFF)
            return morvek_yaml_error(p, "yaml: line %d: surrogate \\u%04x (subset: BMP only, no pairs)", p->line, cp);
          char buf[4];
          int w = morvek_utf8_encode(cp, buf);
          out.append(buf, static_cast<size_t>(w));
          // Lands on the last hex digit; the loop's own step then moves past it.
          i += 4;
          break;
        }
        default: return morvek_yaml_error(p, "yaml: line %d: unsupported \\%c escape", p->line, e);
      }
    }
  } catch (...) {
    return morvek_yaml_error(p, "out of memory");
  }
  return 1;
}

std::string decode_single(const char *t, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    out += t[i];
    // Skips the second quote of a pair after the first was copied, so it''s becomes it's.
    if (t[i] == '\'' && i + 1 < n && t[i + 1] == '\'') i++;
  }
  return out;
}

// A quoted text of length n >= 2 with matching quotes at both ends, decoded.
int write_quoted(parser *p, const char *t, size_t n) {
  // The two decoders report lack of memory differently: decode_single throws and is caught here,
  // while decode_double catches its own and has already recorded the error when it answers 0.
  if (t[0] == '\'') {
    std::string s;
    try {
      s = decode_single(t + 1, n - 2);
    } catch (...) {
      return morvek_yaml_error(p, "out of memory");
    }
    return morvek_yaml_write_string(p, s.data(), s.size());
  }
  std::string s;
  if (!decode_double(p, t + 1, n - 2, s)) return 0;
  return morvek_yaml_write_string(p, s.data(), s.size());
}

// The length test keeps a lone quote from counting as both of its ends.
bool quoted_whole(const char *t, size_t n) { return n > 1 && (t[0] == '"' || t[0] == '\'') && t[n - 1] == t[0]; }

// Writes a text that passed the number test as a JSON number: "+" dropped,
// a "0" added on a bare side of the point. A leading zero before more digits
// or an exponent without digits is no JSON number: 0 then, for a string.
bool write_number(parser *p, const char *t, size_t n, bool *ok) {
  // Needs a non-empty text that number_like accepted. The result tells whether the text was a JSON
  // number, and *ok whether the output took it. Output is written at the very end, so after a
  // false return the caller can still write the text as a string. "+.5" becomes 0.5 and "-7."
  // becomes -7.0.
  size_t i = 0;
  std::string s;
  if (t[i] == '+') i++;
  else if (t[i] == '-') s += t[i++];
  size_t int_start = i;
  while (i < n && t[i] >= '0' && t[i] <= '9') i++;
  size_t int_digits = i - int_start;
  // "0" and "0.5" pass with one digit before the point; "007" has three, the first of them 0, and
  // stays a string.
  if (int_digits > 1 && t[int_start] == '0') return false;
  s.append(t + int_start, int_digits);
  if (int_digits == 0) s += '0';
  if (i < n && t[i] == '.') {
    i++;
    size_t f = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') i++;
    s += '.';
    if (i == f) s += '0';
    else s.append(t + f, i - f);
  }
  if (i < n) {  // exponent
    s += t[i++];
    if (i < n && (t[i] == '+' || t[i] == '-')) s += t[i++];
    // Catches "1e" and "1e+", which number_like lets through.
    if (i == n) return false;
    s.append(t + i, n - i);
  }
  *ok = morvek_yaml_emit(p, s.data(), s.size());
  return true;
}

// An optional sign (not alone), digits with at most one point, at least one
// digit before any exponent, then "e" with an optional sign and digits.
bool number_like(const char *t, size_t n) {
  // Looser than JSON on purpose of the later rewrite: ".5", "5." and "+5" pass and write_number
  // repairs them. "1.2.3" fails at the second point, "." for want of a digit, and "0x1F" at the
  // "x", so these stay strings.
  size_t i = 0;
  if (i < n && (t[i] == '+' || t[i] == '-')) i++;
  if (i == n) return false;
  size_t digits = 0;
  bool point = false;
  while (i < n && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) {
    if (t[i] == '.') {
      if (point) return false;
      point = true;
    } else {
      digits++;
    }
    i++;
  }
  if (digits == 0) return false;
  if (i == n) return true;
  if (t[i] != 'e' && t[i] != 'E') return false;
  i++;
  if (i < n && (t[i] == '+' || t[i] == '-')) i++;
  while (i < n && t[i] >= '0' && t[i] <= '9') i++;
  return i == n;
}

bool one_of(const char *t, size_t n, const char *const *words) {
  // The lengths are compared first, so memcmp stays inside both texts. The word lists must end in
  // nullptr, which stops the loop.
  for (; *words; words++)
    if (strlen(*words) == n && memcmp(*words, t, n) == 0) return true;
  return false;
}

const char *const s_true[] = {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", nullptr};
const char *const s_false[] = {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", nullptr};
const char *const s_null[] = {"null", "Null", "NULL", "~", nullptr};

// Gives unquoted text its type: the exact spellings in the lists first, then numbers, then a
// string. "yes" turns into true, but "yEs" is in no list and stays a string. Quoted text goes to
// write_quoted instead, which is how "no" in quotes remains a string.
int plain(parser *p, const char *t, size_t n) {
  if (one_of(t, n, s_true)) return emit(p, "true");
  if (one_of(t, n, s_false)) return emit(p, "false");
  if (n == 0 || one_of(t, n, s_null)) return emit(p, "null");
  if (number_like(t, n)) {
    bool ok = false;
    if (write_number(p, t, n, &ok)) return ok;
  }
  return morvek_yaml_write_string(p, t, n);
}

int alias(parser *p, const char *name, size_t n) {
  // The stored text is a separate heap copy, so a realloc of the output inside morvek_yaml_emit
  // cannot move the bytes being read. An anchor is stored after its value is complete, so an alias
  // inside that value finds an earlier anchor of the same name or none.
  for (size_t i = p->anchor_count; i-- > 0;) {
    const morvek_yaml_anchor_t &a = p->anchors[i];
    if (strlen(a.name) == n && memcmp(a.name, name, n) == 0) return morvek_yaml_emit(p, a.text, a.len);
  }
  return morvek_yaml_error(p, "yaml: line %d: unknown anchor `&%.*s`", p->line, static_cast<int>(n), name);
}

// Flow collections and anchors nest on their own counter, per value.
struct nest_guard {
  parser *p;
  bool ok;
  // The count goes up even when the limit is passed, and the destructor takes it down again on
  // each way out, so the two stay balanced. Sixteen open levels are accepted and the seventeenth
  // is refused; the holder must test ok before going on.
  explicit nest_guard(parser *pp) : p(pp), ok(++pp->flow_depth <= MORVEK_YAML_MAX_DEPTH) {
    if (!ok) morvek_yaml_error(p, "yaml: nesting exceeds %d levels (subset cap)", MORVEK_YAML_MAX_DEPTH);
  }
  ~nest_guard() { p->flow_depth--; }
};

}  // namespace

int morvek_yaml_error(morvek_yaml_parser_t *p, const char *fmt, ...) {
  // The innermost failure is recorded first; callers that unwind after it cannot overwrite its
  // message.
  if (p->error[0]) return 0;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(p->error, sizeof p->error, fmt, ap);
  va_end(ap);
  // An empty message would read as "no error", because p->error[0] doubles as the failure flag.
  if (!p->error[0]) snprintf(p->error, sizeof p->error, "yaml: error");
  return 0;
}

// Does nothing once an error is recorded. The bytes must not lie inside p->out, since growing the
// buffer may move it.
int morvek_yaml_emit(morvek_yaml_parser_t *p, const char *bytes, size_t len) {
  if (p->error[0]) return 0;
  if (p->out_len + p->anchor_bytes + len > MORVEK_YAML_OUTPUT_CAP)
    return morvek_yaml_error(p, "yaml: line %d: output exceeds 16 MiB (alias expansion cap)", p->line);
  // The extra byte is for the terminating NUL. Capacity doubles from 4096: a first write of 5000
  // bytes needs 5001 and gets 8192. If realloc fails, the old buffer is still held by p->out and
  // is freed by morvek_yaml_to_json.
  if (p->out_len + len + 1 > p->out_cap) {
    size_t cap = p->out_cap ? p->out_cap : 4096;
    while (p->out_len + len + 1 > cap) cap *= 2;
    char *grown = static_cast<char *>(realloc(p->out, cap));
    if (!grown) return morvek_yaml_error(p, "out of memory");
    p->out = grown;
    p->out_cap = cap;
  }
  if (len) memcpy(p->out + p->out_len, bytes, len);
  p->out_len += len;
  p->out[p->out_len] = 0;
  return 1;
}

// Copies what the value wrote, so "start" must be the output length from just before it and
// nothing else may have been appended since. A name already in the table has its text replaced,
// which works even when all 64 slots are taken.
int morvek_yaml_anchor_set(morvek_yaml_parser_t *p, const char *name, size_t name_len, size_t start) {
  if (name_len > MORVEK_YAML_ANCHOR_NAME_MAX)
    return morvek_yaml_error(p, "yaml: line %d: anchor name too long (max %d)", p->line, MORVEK_YAML_ANCHOR_NAME_MAX);
  size_t len = p->out_len - start;
  morvek_yaml_anchor_t *slot = nullptr;
  for (size_t i = 0; i < p->anchor_count; i++)
    if (strlen(p->anchors[i].name) == name_len && memcmp(p->anchors[i].name, name, name_len) == 0) slot = &p->anchors[i];
  if (!slot && p->anchor_count == MORVEK_YAML_MAX_ANCHORS)
    return morvek_yaml_error(p, "yaml: line %d: too many anchors (cap %d)", p->line, MORVEK_YAML_MAX_ANCHORS);
  size_t old = slot ? slot->len : 0;
  // The copy being replaced no longer counts: with 30 stored bytes, an old text of 10 and a new
  // one of 4, the anchors' share becomes 24.
  if (p->out_len + p->anchor_bytes - old + len > MORVEK_YAML_OUTPUT_CAP)
    return morvek_yaml_error(p, "yaml: line %d: output exceeds 16 MiB (alias expansion cap)", p->line);
  char *copy = static_cast<char *>(malloc(len + 1));
  if (!copy) return morvek_yaml_error(p, "out of memory");
  memcpy(copy, p->out + start, len);
  copy[len] = 0;
  if (!slot) {
    slot = &p->anchors[p->anchor_count++];
    memcpy(slot->name, name, name_len);
    slot->name[name_len] = 0;
  } else {
    // The old text is released only after its replacement has been allocated and filled, so a
    // failed malloc leaves the slot intact.
    free(slot->text);
  }
  p->anchor_bytes = p->anchor_bytes - old + len;
  slot->text = copy;
  slot->len = len;
  return 1;
}

int morvek_yaml_write_string(morvek_yaml_parser_t *p, const char *bytes, size_t len) {
  // Plain strings, decoded quoted text and keys all pass here, so this one check covers them.
  if (len > 0 && !morvek_utf8_valid(bytes, len)) return morvek_yaml_error(p, "yaml: line %d: invalid UTF-8", p->line);
  std::string s;
  try {
    morvek_data_json_quote(s, bytes, len);
  } catch (...) {
    return morvek_yaml_error(p, "out of memory");
  }
  return morvek_yaml_emit(p, s.data(), s.size());
}

size_t morvek_yaml_cut_comment(const char *t, size_t n) {
  // The scan starts at 1 because it looks at the byte before "#"; "a#b" therefore stays whole. For
  // "a # b" # c, quotes included, the closing quote is at 6, the scan starts at 7, the cut falls
  // at 8 and trimming leaves 7.
  size_t from = 1;
  if (n > 0 && (t[0] == '"' || t[0] == '\'')) {
    size_t q = morvek_yaml_closing_quote(t, n);
    if (q < n) from = q + 1;
  }
  for (size_t i = from; i < n; i++)
    if (t[i] == '#' && is_blank(t[i - 1])) {
      n = i;
      break;
    }
  return trim_right(t, n);
}

// The outputs are written only on success. "|-" gives folded 0 and chomp 1; "|2" answers 0, since
// a digit is neither a chomping sign nor a blank.
int morvek_yaml_block_header(const char *t, size_t n, int *folded, int *chomp) {
  if (n == 0 || (t[0] != '|' && t[0] != '>')) return 0;
  size_t i = 1;
  int c = 0;
  if (i < n && (t[i] == '-' || t[i] == '+')) c = t[i++] == '-' ? 1 : 2;
  if (i < n && !is_blank(t[i])) return 0;
  *folded = t[0] == '>';
  *chomp = c;
  return 1;
}

int morvek_yaml_scalar(morvek_yaml_parser_t *p, const char *t, size_t n) {
  if (n > 0 && t[0] != '"' && t[0] != '\'') {
    for (size_t i = 1; i < n; i++)
      if (t[i] == '#' && is_blank(t[i - 1])) {
        n = i;
        break;
      }
  }
  // Trimming comes before the switch so that t[0] is read only from a non-empty text and the
  // closing quote or bracket is the last byte.
  n = trim_right(t, n);
  if (n == 0) return emit(p, "null");
  switch (t[0]) {
    case '!': return morvek_yaml_error(p, "yaml: line %d: explicit tags (!) not supported in subset", p->line);
    // For "&id 5" the name ends at 3 and the value starts at 4. The value is written first and
    // then stored under the name, so in "&a &b 1" b is set before a, both to 1. With nothing after
    // the name, the inner call writes null and that is what gets anchored.
    case '&': {
      size_t i = 1;
      while (i < n && is_anchor_char(t[i])) i++;
      if (i == 1) return morvek_yaml_error(p, "yaml: line %d: missing anchor name after `&`", p->line);
      size_t name_end = i;
      while (i < n && is_blank(t[i])) i++;
      size_t start = p->out_len;
      if (i < n && t[i] == '&') {  // a chain of anchors nests, so it stays bounded
        nest_guard g(p);
        if (!g.ok || !morvek_yaml_scalar(p, t + i, n - i)) return 0;
      } else if (!morvek_yaml_scalar(p, t + i, n - i)) {
        return 0;
      }
      return morvek_yaml_anchor_set(p, t + 1, name_end - 1, start);
    }
    case '*': {
      size_t i = 1;
      while (i < n && is_anchor_char(t[i])) i++;
      // The name has to fill the whole value, so "*a b" is refused.
      if (i == 1 || i != n) return morvek_yaml_error(p, "yaml: line %d: malformed alias `*\xE2\x80\xA6`", p->line);
      return alias(p, t + 1, n - 1);
    }
    // A header that morvek_yaml_block_header turned down, such as "|2", arrives here.
    case '|':
    case '>':
      return morvek_yaml_error(p,
                               "yaml: line %d: unrecognised block scalar header at \"%c\"; supported: |, |-, |+, >, "
                               ">-, >+ (no explicit indentation indicators)",
                               p->line, t[0]);
    case '[': {
      long used = morvek_yaml_flow_seq(p, t, n);
      if (used < 0) return 0;
      // The reader stops at the matching bracket: for "[1] x" it uses 3 of 5 bytes, and the rest
      // is refused.
      if (static_cast<size_t>(used) != n)
        return morvek_yaml_error(p, "yaml: line %d: trailing junk after flow sequence", p->line);
      return 1;
    }
    case '{': {
      long used = morvek_yaml_flow_map(p, t, n);
      if (used < 0) return 0;
      if (static_cast<size_t>(used) != n)
        return morvek_yaml_error(p, "yaml: line %d: trailing junk after flow mapping", p->line);
      return 1;
    }
    default: break;
  }
  if (quoted_whole(t, n)) return write_quoted(p, t, n);
  if (n >= 2 && t[0] == '<' && t[1] == '<')
    return morvek_yaml_error(p, "yaml: line %d: merge keys (<<) not supported in subset", p->line);
  return plain(p, t, n);
}

// Keys skip the typing in plain() because JSON object names must be strings: 1 becomes "1" and
// true becomes "true".
int morvek_yaml_key(morvek_yaml_parser_t *p, const char *t, size_t n) {
  if (n > 0 && t[0] != '"' && t[0] != '\'') n = morvek_yaml_cut_comment(t, n);
  n = trim_right(t, n);
  if (quoted_whole(t, n)) return write_quoted(p, t, n);
  if (n >= 2 && t[0] == '<' && t[1] == '<')
    return morvek_yaml_error(p, "yaml: line %d: merge keys (<<) not supported in subset", p->line);
  if (n > 0 && t[0] == '!') return morvek_yaml_error(p, "yaml: line %d: explicit tags (!) not supported in subset", p->line);
  return morvek_yaml_write_string(p, t, n);
}

long morvek_yaml_flow_seq(morvek_yaml_parser_t *p, const char *t, size_t n) {
  nest_guard g(p);
  if (!g.ok || !emit(p, "[")) return -1;
  size_t i = 1;
  bool first = true;
  for (;;) {
    while (i < n && is_flow_blank(t[i])) i++;
    // morvek_yaml_error returns 0, which would mean zero bytes consumed here, so the comma
    // operator turns it into -1.
    if (i >= n) return morvek_yaml_error(p, "yaml: unterminated flow sequence (missing ])"), -1;
    if (t[i] == ']') return emit(p, "]") ? static_cast<long>(i + 1) : -1;
    if (t[i] == ',') {
      if (first) return morvek_yaml_error(p, "yaml: flow sequence: empty entry before ','"), -1;
      i++;
      continue;
    }
    // The comma is written when the next entry starts, not when one is read, so "[1, ]" gives [1].
    if (!first && !emit(p, ",")) return -1;
    first = false;
    long used = morvek_yaml_flow_value(p, t + i, n - i);
    if (used < 0) return -1;
    i += static_cast<size_t>(used);
  }
}

long morvek_yaml_flow_map(morvek_yaml_parser_t *p, const char *t, size_t n) {
  nest_guard g(p);
  if (!g.ok || !emit(p, "{")) return -1;
  size_t i = 1;
  bool first = true;
  for (;;) {
    while (i < n && is_flow_blank(t[i])) i++;
    if (i >= n) return morvek_yaml_error(p, "yaml: unterminated flow mapping (missing })"), -1;
    if (t[i] == '}') return emit(p, "}") ? static_cast<long>(i + 1) : -1;
    if (t[i] == ',') {
      if (first) return morvek_yaml_error(p, "yaml: flow mapping: empty entry before ','"), -1;
      i++;
      continue;
    }
    if (!first && !emit(p, ",")) return -1;
    first = false;
    size_t k = i, kend;
    if (t[i] == '"' || t[i] == '\'') {
      // q counts from the opening quote. In {"a": 1} the key starts at 1 and q is 2, so kend is 4,
      // the colon's index.
      size_t q = morvek_yaml_closing_quote(t + i, n - i);
      if (q >= n - i) return morvek_yaml_error(p, "yaml: flow mapping: unterminated quoted key"), -1;
      kend = i + q + 1;
      i = kend;
    } else {
      while (i < n && t[i] != '\n' && t[i] != ',' && t[i] != ':' && t[i] != '}') i++;
      kend = k + trim_right(t + k, i - k);
      if (kend == k) return morvek_yaml_error(p, "yaml: flow mapping: missing key"), -1;
    }
    if (!morvek_yaml_key(p, t + k, kend - k) || !emit(p, ":")) return -1;
    while (i < n && is_flow_blank(t[i])) i++;
    // Also stops a key without a value: in {a} the scan ends at the brace, not at a colon.
    if (i >= n || t[i] != ':') return morvek_yaml_error(p, "yaml: flow mapping: expected ':' after key"), -1;
    i++;
    while (i < n && is_flow_blank(t[i])) i++;
    // A missing value is null. The delimiter is left for the top of the loop, so "{a: , b: 1}"
    // gives {"a":null,"b":1}.
    if (i < n && (t[i] == ',' || t[i] == '}')) {
      if (!emit(p, "null")) return -1;
      continue;
    }
    if (i >= n) return morvek_yaml_error(p, "yaml: flow value: unexpected end of input"), -1;
    long used = morvek_yaml_flow_value(p, t + i, n - i);
    if (used < 0) return -1;
    i += static_cast<size_t>(used);
  }
}

// Writes one entry and returns the bytes used, leading blanks included, leaving the delimiter
// after it to the caller. Sequences and mappings call this and it calls them back; their
// nest_guard bounds that recursion.
long morvek_yaml_flow_value(morvek_yaml_parser_t *p, const char *t, size_t n) {
  size_t i = 0;
  while (i < n && is_flow_blank(t[i])) i++;
  if (i >= n) return morvek_yaml_error(p, "yaml: flow value: unexpected end of input"), -1;
  char c = t[i];
  if (c == '"' || c == '\'') {
    size_t q = morvek_yaml_closing_quote(t + i, n - i);
    if (q >= n - i) return morvek_yaml_error(p, "yaml: flow value: unterminated quoted scalar"), -1;
    // Passes exactly the quoted run, so commas and brackets inside the quotes do not end the
    // entry.
    if (!morvek_yaml_scalar(p, t + i, q + 1)) return -1;
    return static_cast<long>(i + q + 1);
  }
  if (c == '*') {
    size_t j = i + 1;
    while (j < n && is_anchor_char(t[j])) j++;
    if (j == i + 1) return morvek_yaml_error(p, "yaml: flow value: malformed alias `*\xE2\x80\xA6`"), -1;
    if (!alias(p, t + i + 1, j - i - 1)) return -1;
    return static_cast<long>(j);
  }
  if (c == '[' || c == '{') {
    long used = c == '[' ? morvek_yaml_flow_seq(p, t + i, n - i) : morvek_yaml_flow_map(p, t + i, n - i);
    return used < 0 ? -1 : static_cast<long>(i) + used;
  }
  size_t j = i;
  while (j < n && t[j] != ',' && t[j] != ']' && t[j] != '}' && t[j] != '\n' && t[j] != '\r') j++;
  size_t len = trim_right(t + i, j - i);
  // Refusing an empty entry also guarantees progress: a success consumes at least one byte, so the
  // callers' loops cannot stand still on a stray "}" or "]".
  if (len == 0) return morvek_yaml_error(p, "yaml: flow value: empty entry"), -1;
  if (!morvek_yaml_scalar(p, t + i, len)) return -1;
  // Returns j rather than the trimmed length: for " ab ," the text is 2 bytes long but 4 are used,
  // which puts the caller on the comma.
  return static_cast<long>(j);
}

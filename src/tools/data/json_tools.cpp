// json_patch and json_extract. json_patch applies add, remove, replace and
// test operations to a JSON file in memory and replaces the file only after
// every operation succeeded, keeping the file's layout (compact, or one
// member per line with its indent unit) and its numbers as written.
// json_extract selects values from an inline document by a dotted path.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "runtime/platform/file_lock.h"
#include "tools/data/quote.h"
#include "tools/families.h"
#include "tools/files/edit.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"

namespace {

// Edits a JSON file through a list of operations, or picks values out of an inline document. For
// an edit, the handler resolves the path, asks the policy and takes the lock; patch_file then
// reads the file, copies the parsed tree into jnode, runs the operations in order, serialises in
// the layout of the old text and renames a staged file over the target. Until that rename the work
// happens on the copy, so a failing operation leaves the file as it was. Extraction needs no
// mutable copy and walks the parsed tree directly. Parsed values and answer text live in the
// caller's arena, while jnode owns its own memory.
enum { kMaxOps = 256, kMaxTokens = 64 };

// A mutable document: the parsed tree copied into standard containers, so
// members can be set, inserted and removed in place.
struct jnode {
  // Tells which of the fields below counts; the others keep their defaults.
  morvek_json_type_t type = MORVEK_JSON_NULL;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::string s;
  std::vector<jnode> items;        // array elements, or object values
  // For an object, keys[k] names items[k], so both vectors must have the same length and each
  // insertion or removal must touch both. For other types it stays empty.
  std::vector<std::string> keys;   // object member names, same order
};

// Copies recursively, so the depth of the calls follows the nesting of the document. A null needs
// no more than its type and falls to the default case.
jnode copy_tree(const morvek_json_value_t *v) {
  jnode n;
  n.type = v->type;
  switch (v->type) {
    case MORVEK_JSON_BOOL: n.b = v->boolean; break;
    case MORVEK_JSON_INT: n.i = v->integer; break;
    case MORVEK_JSON_DOUBLE: n.d = v->number; break;
    // Copied by length, so a string value holding a NUL byte is kept whole.
    case MORVEK_JSON_STRING: n.s.assign(v->string.str, v->string.len); break;
    case MORVEK_JSON_ARRAY:
      n.items.reserve(v->array.count);
      for (size_t k = 0; k < v->array.count; k++) n.items.push_back(copy_tree(&v->array.items[k]));
      break;
    case MORVEK_JSON_OBJECT:
      n.items.reserve(v->object.count);
      for (size_t k = 0; k < v->object.count; k++) {
        n.keys.emplace_back(v->object.keys[k]);
        n.items.push_back(copy_tree(&v->object.values[k]));
      }
      break;
    default: break;
  }
  return n;
}

// Rebuilds a library value so that equal can use the library's own number comparison. Anything
// that is not an integer is read as a double, so callers check is_number first.
morvek_json_value_t as_number(const jnode &n) {
  morvek_json_value_t v{};
  v.type = n.type;
  if (n.type == MORVEK_JSON_INT) v.integer = n.i;
  else v.number = n.d;
  return v;
}

bool is_number(const jnode &n) { return n.type == MORVEK_JSON_INT || n.type == MORVEK_JSON_DOUBLE; }

// Values of different types are unequal, except integers and doubles, which
// compare numerically; object members compare in any order.
bool equal(const jnode &a, const jnode &b) {
  // Must come before the type check, which would call 1 and 1.0 different.
  if (is_number(a) && is_number(b)) {
    morvek_json_value_t x = as_number(a), y = as_number(b);
    return morvek_json_number_compare(&x, &y) == 0;
  }
  if (a.type != b.type) return false;
  switch (a.type) {
    case MORVEK_JSON_NULL: return true;
    case MORVEK_JSON_BOOL: return a.b == b.b;
    case MORVEK_JSON_STRING: return a.s == b.s;
    case MORVEK_JSON_ARRAY:
      if (a.items.size() != b.items.size()) return false;
      for (size_t k = 0; k < a.items.size(); k++)
        if (!equal(a.items[k], b.items[k])) return false;
      return true;
    case MORVEK_JSON_OBJECT:
      if (a.items.size() != b.items.size()) return false;
      // The sizes already match, so with distinct names it is enough to find each member of a in b
      // with an equal value; no second pass from b to a is needed.
      for (size_t k = 0; k < a.keys.size(); k++) {
        size_t m = 0;
        while (m < b.keys.size() && b.keys[m] != a.keys[k]) m++;
        if (m == b.keys.size() || !equal(a.items[k], b.items[m])) return false;
      }
      return true;
    default: return false;
  }
}

// An array index token as strtol reads it, the whole token consumed.
bool index_token(const std::string &t, size_t count, bool allow_end, size_t *out) {
  if (t.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would make a
  // good index look bad.
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(t.c_str(), &end, 10);
  // Refuses overflow, a token with no digits, leftover characters as in "12x", and negative
  // numbers.
  if (errno || end == t.c_str() || *end || v < 0) return false;
  size_t idx = static_cast<size_t>(v);
  // With allow_end the position just past the last element counts too, which is how add can
  // append. For 3 elements, index 3 is accepted then and refused otherwise.
  if (allow_end ? idx > count : idx >= count) return false;
  *out = idx;
  return true;
}

// Goes one level down and returns null for a missing member, a bad index or a scalar. The pointer
// leads into the node's own vector, so it holds only until that vector is changed.
jnode *step(jnode *n, const std::string &token) {
  if (n->type == MORVEK_JSON_OBJECT) {
    for (size_t k = 0; k < n->keys.size(); k++)
      if (n->keys[k] == token) return &n->items[k];
    return nullptr;
  }
  size_t idx;
  if (n->type == MORVEK_JSON_ARRAY && index_token(token, n->items.size(), false, &idx)) return &n->items[idx];
  return nullptr;
}

// ---- Serialiser ------------------------------------------------------------------------

// The fewest digits that read back to the same double, laid out as Python's
// repr: fixed notation for decimal exponents -4..15 ("1.0", "0.0001"), else
// "1e-05" / "1.5e+16".
void put_double(std::string &out, double x) {
  char buf[64];
  // Scientific form without a precision gives the shortest digits that round-trip. 1234.5 becomes
  // "1.2345e+03", which is split below into the digits "12345" and the exponent 3; the layout is
  // then built from these two.
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = atoi(sci.c_str() + e + 1);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (neg) out += '-';
  if (exp >= -4 && exp < 16) {
    // Below 1, zeros fill the gap after the point: 0.00012 has digits "12" and exponent -4, so
    // three zeros go in between.
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
      // The digits end before the point, so zeros fill up: "12" with exponent 3 needs two and
      // gives "1200.0". The ".0" keeps the value from reading as an integer next time.
      out += digits;
      out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      // The point falls inside the digits, after exp + 1 of them: "12345" with exponent 3 becomes
      // "1234.5".
      out.append(digits, 0, static_cast<size_t>(exp) + 1);
      out += '.';
      out.append(digits, static_cast<size_t>(exp) + 1, std::string::npos);
    }
    return;
  }
  // Exponent notation: one digit, then a point only if more digits follow, then a signed exponent
  // of at least two digits.
  out += digits[0];
  if (digits.size() > 1) out += '.' + digits.substr(1);
  char tail[16];
  snprintf(tail, sizeof tail, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
  out += tail;
}

void put_string(std::string &out, const std::string &s) { morvek_data_json_quote(out, s.data(), s.size()); }

// Compact when unit is NULL; else one member or element per line.
void put_value(std::string &out, const jnode &n, const std::string *unit, int depth) {
  // Dereferences unit, so it may be called only when unit is not null; both calls below test that
  // first.
  auto newline = [&](int d) {
    out += '\n';
    for (int k = 0; k < d; k++) out += *unit;
  };
  switch (n.type) {
    case MORVEK_JSON_NULL: out += "null"; break;
    case MORVEK_JSON_BOOL: out += n.b ? "true" : "false"; break;
    case MORVEK_JSON_INT: {
      char buf[32];
      snprintf(buf, sizeof buf, "%lld", static_cast<long long>(n.i));
      out += buf;
      break;
    }
    case MORVEK_JSON_DOUBLE: put_double(out, n.d); break;
    case MORVEK_JSON_STRING: put_string(out, n.s); break;
    case MORVEK_JSON_ARRAY:
    case MORVEK_JSON_OBJECT: {
      bool obj = n.type == MORVEK_JSON_OBJECT;
      out += obj ? '{' : '[';
      for (size_t k = 0; k < n.items.size(); k++) {
        if (k) out += ',';
        if (unit) newline(depth + 1);
        if (obj) {
          put_string(out, n.keys[k]);
          out += unit ? ": " : ":";
        }
        put_value(out, n.items[k], unit, depth + 1);
      }
      // The closing bracket goes back to the container's own depth. An empty container gets no
      // line break and stays "{}" or "[]".
      if (unit && !n.items.empty()) newline(depth);
      out += obj ? '}' : ']';
      break;
    }
    default: out += "null"; break;
  }
}

// The file's layout: compact when its value holds no line break, else the
// leading blanks of its first indented line (2 spaces when none is).
std::string serialise(const jnode &doc, const std::string &file) {
  // a and b bound the value without the blanks around it, so a line break after the closing
  // bracket does not count as layout.
  size_t a = 0, b = file.size();
  while (a < b && strchr(" \t\r\n", file[a])) a++;
  while (b > a && strchr(" \t\r\n", file[b - 1])) b--;
  // Remembered here because the serialiser itself never ends with a line break; it is put back at
  // the end.
  bool final_lf = !file.empty() && file.back() == '\n';
  std::string out;
  // find returns npos when there is no line break at all, and npos is also at least b, so one test
  // covers both compact cases. The text {"a":1} with a final newline is compact, since its only
  // line break lies at b.
  if (file.find('\n', a) >= b) {
    put_value(out, doc, nullptr, 0);
  } else {
    std::string unit = "  ";
    // Looks for the first line that starts with blanks and has something after them, and takes
    // those blanks as one level of indent. A first member indented by four spaces gives a unit of
    // four spaces, by a tab one tab; lines of blanks alone are passed over.
    for (size_t nl = file.find('\n'); nl != std::string::npos; nl = file.find('\n', nl + 1)) {
      size_t k = nl + 1;
      while (k < file.size() && (file[k] == ' ' || file[k] == '\t')) k++;
      if (k > nl + 1 && k < file.size() && file[k] != '\n' && file[k] != '\r') {
        unit = file.substr(nl + 1, k - nl - 1);
        break;
      }
    }
    put_value(out, doc, &unit, 0);
  }
  if (final_lf) out += '\n';
  return out;
}

// ---- Operations -----------------------------------------------------------------------

struct op_result {
  // 0 means applied, with an empty text; otherwise the tool's return code, with the message for
  // the answer in text.
  int rc;
  std::string text;
};

op_result op_fail(int rc, std::string text) { return {rc, std::move(text)}; }

// Operations are numbered from 0, as their position in the patch array.
std::string opnum(size_t i) { return "json_patch: op #" + std::to_string(i); }

// Applies one operation to doc in place. Each failure returns before this operation has changed
// anything, but earlier operations stay applied, so the caller has to drop doc after an error.
op_result apply_op(jnode &doc, const morvek_json_value_t *op, size_t index) {
  if (!op || op->type != MORVEK_JSON_OBJECT) return op_fail(MORVEK_TOOLS_EINVAL, opnum(index) + " is not an object");
  const char *name = morvek_json_as_string(morvek_json_object_get(op, "op"), nullptr);
  const char *path = morvek_json_as_string(morvek_json_object_get(op, "path"), nullptr);
  if (!name || !path) return op_fail(MORVEK_TOOLS_EINVAL, opnum(index) + " missing 'op' or 'path'");
  const morvek_json_value_t *value = morvek_json_object_get(op, "value");
  std::string op_name = name;
  bool is_test = op_name == "test", is_add = op_name == "add", is_remove = op_name == "remove",
       is_replace = op_name == "replace";
  // The empty path means the whole document, which has no parent to look in, so it is settled
  // before the path is split. Besides test, it allows add and replace with a value.
  if (!path[0]) {
    if (is_test) {
      if (!value) return op_fail(MORVEK_TOOLS_EINVAL, opnum(index) + " test missing 'value'");
      if (!equal(doc, copy_tree(value))) return op_fail(-1, opnum(index) + " test failed at " + path);
      return {0, ""};
    }
    if ((is_add || is_replace) && value) {
      doc = copy_tree(value);
      return {0, ""};
    }
    return op_fail(-1, opnum(index) + " cannot " + op_name + " document root");
  }
  std::vector<std::string> tokens;
  if (path[0] != '/') return op_fail(MORVEK_TOOLS_EINVAL, opnum(index) + " invalid path: " + path);
  // Splits at each slash and unescapes afterwards, so an escaped slash does not split: "/a~1b/0"
  // gives the tokens "a/b" and "0". At least one token always results; the path "/" gives a single
  // empty one, which names the member "".
  for (const char *t = path + 1;;) {
    const char *slash = strchr(t, '/');
    std::string raw(t, slash ? static_cast<size_t>(slash - t) : strlen(t)), tok;
    for (size_t k = 0; k < raw.size(); k++) {
      // Both escapes are decoded in one pass from left to right, so "~01" becomes "~1" and is not
      // decoded again into a slash. Any other "~" is kept as it is.
      if (raw[k] == '~' && k + 1 < raw.size() && (raw[k + 1] == '0' || raw[k + 1] == '1')) {
        tok += raw[k + 1] == '1' ? '/' : '~';
        k++;
      } else {
        tok += raw[k];
      }
    }
    tokens.push_back(tok);
    if (tokens.size() > kMaxTokens) return op_fail(MORVEK_TOOLS_EINVAL, opnum(index) + " invalid path: " + path);
    if (!slash) break;
    t = slash + 1;
  }
  // A test follows the full path, including the last token, and a place that does not exist fails
  // with the same message as a different value.
  if (is_test) {
    if (!value) return op_fail(MORVEK_TOOLS_EINVAL, opnum(index) + " test missing 'value'");
    jnode *n = &doc;
    for (const std::string &t : tokens)
      if (!(n = step(n, t))) break;
    if (!n || !equal(*n, copy_tree(value))) return op_fail(-1, opnum(index) + " test failed at " + path);
    return {0, ""};
  }
  // Stops one token short, because the last token is handled by the operation itself and need not
  // exist yet. Missing levels are not created: adding "/a/b" fails when there is no "a".
  jnode *parent = &doc;
  for (size_t k = 0; k + 1 < tokens.size(); k++)
    if (!(parent = step(parent, tokens[k]))) return op_fail(-1, opnum(index) + " path not found: " + path);
  const std::string &last = tokens.back();
  auto op_error = [&](const char *message) { return op_fail(-1, opnum(index) + ": " + message); };
  if (is_add || is_replace) {
    if (!value) return op_fail(MORVEK_TOOLS_EINVAL, opnum(index) + " " + op_name + " missing 'value'");
    if (parent->type == MORVEK_JSON_OBJECT) {
      for (size_t k = 0; k < parent->keys.size(); k++)
        if (parent->keys[k] == last) {
          parent->items[k] = copy_tree(value);  // in place: the member keeps its position
          return {0, ""};
        }
      if (is_replace) return op_error("json_patch: remove: object key not found");
      // Only add gets here; the new member goes to the end, and key and value are pushed together
      // to keep the vectors in step.
      parent->keys.push_back(last);
      parent->items.push_back(copy_tree(value));
      return {0, ""};
    }
    if (parent->type == MORVEK_JSON_ARRAY) {
      size_t idx;
      if (is_replace) {
        // An array replace needs an existing element, so both the index equal to the size and "-"
        // are refused.
        if (!index_token(last, parent->items.size(), false, &idx))
          return op_error("json_patch: remove: array index out of range");
        parent->items[idx] = copy_tree(value);
        return {0, ""};
      }
      // "-" stands for the place after the last element, the same as an index equal to the size.
      if (last == "-") idx = parent->items.size();
      else if (!index_token(last, parent->items.size(), true, &idx))
        return op_error("json_patch: add: array index out of range");
      // Inserting moves later elements up by one: adding x at /1 in [a, b] gives [a, x, b].
      parent->items.insert(parent->items.begin() + static_cast<ptrdiff_t>(idx), copy_tree(value));
      return {0, ""};
    }
    return op_error(is_add ? "json_patch: add: parent is not object or array"
                           : "json_patch: remove: parent is not object or array");
  }
  if (is_remove) {
    if (parent->type == MORVEK_JSON_OBJECT) {
      for (size_t k = 0; k < parent->keys.size(); k++)
        if (parent->keys[k] == last) {
          // Name and value have to go at the same index, or every later name would point at the
          // wrong value.
          parent->keys.erase(parent->keys.begin() + static_cast<ptrdiff_t>(k));
          parent->items.erase(parent->items.begin() + static_cast<ptrdiff_t>(k));
          return {0, ""};
        }
      return op_error("json_patch: remove: object key not found");
    }
    if (parent->type == MORVEK_JSON_ARRAY) {
      size_t idx;
      if (!index_token(last, parent->items.size(), false, &idx))
        return op_error("json_patch: remove: array index out of range");
      // Later elements move down, and the following operations see the new numbering: removing /0
      // twice from [a, b, c] leaves [c].
      parent->items.erase(parent->items.begin() + static_cast<ptrdiff_t>(idx));
      return {0, ""};
    }
    return op_error("json_patch: remove: parent is not object or array");
  }
  // Reached after the parent was found, so an unknown operation on a missing path is reported as a
  // path error instead.
  return op_fail(MORVEK_TOOLS_EINVAL,
                 opnum(index) + " unknown op '" + op_name + "' (supported: add, remove, replace, test)");
}

// Releases the lock on every way out of the handler, and does nothing while locks is null. The
// path is borrowed, so its buffer must outlive this object.
struct lock_guard {
  file_lock_manager_t *locks = nullptr;
  const char *path = nullptr;
  ~lock_guard() {
    if (locks) file_lock_manager_release(locks, path);
  }
};

// Expects a resolved path that the policy has accepted, with the lock held where there is one. It
// does not check either itself.
int patch_file(const char *path, const morvek_json_value_t *ops, bool dry_run, morvek_arena_t *arena,
               morvek_tool_output_t *out) {
  FILE *f = fopen(path, "rbe");
  if (!f) return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "json_patch: open: %s (%s)", path, strerror(errno)));
  std::string file;
  long size = -1;
  if (fseek(f, 0, SEEK_END) != 0 || (size = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return morvek_edit_fail(out, -1, "json_patch: ftell/fseek failed");
  }
  // Only the allocation is guarded here, so that the open file is closed before leaving.
  try {
    file.resize(static_cast<size_t>(size));
  } catch (...) {
    fclose(f);
    return morvek_edit_fail(out, -1, "out of memory");
  }
  // An empty file skips the read and is refused just below as invalid JSON.
  size_t got = size ? fread(file.data(), 1, file.size(), f) : 0;
  fclose(f);
  file.resize(got);
  const morvek_json_value_t *root = nullptr;
  if (file.empty() || morvek_json_parse(file.data(), file.size(), arena, &root) != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "json_patch: %s is not valid JSON", path));
  std::string text;
  // Copying, patching and serialising all allocate and may throw; nothing has been written by
  // then, so leaving from here keeps the file intact.
  try {
    jnode doc = copy_tree(root);
    for (size_t k = 0; k < ops->array.count; k++) {
      op_result r = apply_op(doc, &ops->array.items[k], k);
      // The message is copied to the arena because r ends with this round of the loop.
      if (r.rc != 0) return morvek_edit_fail(out, r.rc, morvek_arena_strdup(arena, r.text.c_str()));
    }
    text = serialise(doc, file);
  } catch (...) {
    return morvek_edit_fail(out, -1, "out of memory");
  }
  // A dry run has applied every operation and built the full text, but returns before a temporary
  // file is staged.
  if (dry_run)
    return morvek_edit_fail(out, 0,
                  morvek_arena_printf(arena, "[dry_run] json_patch: %zu op(s) applied, %zu output bytes\n%s",
                                      ops->array.count, text.size(), text.c_str()));
  struct stat st;
  // The replacement is a new file, so the permission bits of the old one are carried over; 0644 is
  // used when they cannot be read.
  unsigned mode = stat(path, &st) == 0 ? (st.st_mode & 0777) : 0644;
  char tmp[4112];
  const char *what = "mkstemp";
  // On failure, what names the step that went wrong, and the messages below are chosen by
  // comparing it. errno is saved first, since later calls may change it.
  if (morvek_edit_stage(path, ".morvek_jp_", nullptr, text.data(), text.size(), mode, tmp, sizeof tmp, &what) != 0) {
    int e = errno;
    if (e == ENAMETOOLONG && strcmp(what, "mkstemp") == 0) return morvek_edit_fail(out, -1, "json_patch: path too long");
    if (strcmp(what, "mkstemp") == 0)
      return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "json_patch: mkstemp(%s): %s", tmp, strerror(e)));
    if (strcmp(what, "fdopen") == 0) return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "json_patch: fdopen: %s", strerror(e)));
    if (strcmp(what, "write") == 0)
      return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "json_patch: fwrite truncated (%zu/%zu)", size_t{0}, text.size()));
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "json_patch: fclose: %s", strerror(e)));
  }
  // Renaming swaps the name in one step, so a reader opening the path gets the old content or the
  // new, not a half-written file. On failure the staged file is removed, with errno saved before
  // unlink can overwrite it.
  if (rename(tmp, path) != 0) {
    int e = errno;
    unlink(tmp);
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "json_patch: rename: %s", strerror(e)));
  }
  return morvek_edit_fail(out, 0,
                morvek_arena_printf(arena, "json_patch: %s \xE2\x80\x94 %zu op(s) applied, %zu bytes written", path,
                                    ops->array.count, text.size()));
}

}  // namespace

// The order matters: arguments first, then the resolved path, then the policy on that path, then
// the lock, and only then the file.
static int json_patch_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                              morvek_tool_output_t *out, void *) {
  const char *path = morvek_json_as_string(morvek_json_object_get(args, "path"), nullptr);
  if (!path || !path[0]) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  const morvek_json_value_t *ops = morvek_json_object_get(args, "patch");
  if (!ops || ops->type != MORVEK_JSON_ARRAY)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "json_patch: 'patch' must be an array of operations");
  if (ops->array.count > kMaxOps)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                  morvek_arena_printf(arena, "json_patch: too many ops (%zu > %d)", ops->array.count, kMaxOps));
  bool dry_run = morvek_tools_args_dry_run(args);
  // The policy, the lock and the file access all use this resolved form, so they agree on one
  // name. It is declared before lock and therefore still exists when the destructor releases it.
  char resolved[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(path, resolved) != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "json_patch: cannot resolve path: %s", path));
  const char *reason = nullptr;
  // A dry run skips the write permission but not the blocked-path check, because its answer shows
  // the file's content.
  if ((!dry_run && morvek_policy_check_write(resolved, &reason) != 0) || morvek_policy_path_blocked(resolved, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                  morvek_arena_printf(arena, "json_patch: %s: %s", resolved, reason ? reason : "refused by policy"));
  lock_guard lock;
  // Held from before the read until after the rename, so another holder of the same lock cannot
  // change the file in between. Without a lock manager the edit runs unlocked.
  if (cfg && cfg->locks) {
    if (file_lock_manager_acquire(cfg->locks, resolved, nullptr) != 0)
      return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "json_patch: failed to acquire lock on %s", resolved));
    // Set only after the lock was acquired, so a failed attempt releases nothing.
    lock.locks = cfg->locks;
    lock.path = resolved;
  }
  return patch_file(resolved, ops, dry_run, arena, out);
}

// ---- json_extract ---------------------------------------------------------------------

namespace {

// Takes one segment as a member name under 256 bytes or as a plain decimal index. The limit of 19
// digits keeps idx from overflowing 64 bits, since the largest such number is below 10^19.
const morvek_json_value_t *extract_step(const morvek_json_value_t *v, const std::string &seg) {
  if (v->type == MORVEK_JSON_OBJECT) return seg.size() < 256 ? morvek_json_object_get(v, seg.c_str()) : nullptr;
  if (v->type != MORVEK_JSON_ARRAY || seg.empty() || seg.size() > 19) return nullptr;
  size_t idx = 0;
  for (char c : seg) {
    if (c < '0' || c > '9') return nullptr;
    idx = idx * 10 + static_cast<size_t>(c - '0');
  }
  return morvek_json_array_get(v, idx);
}

// Collects matches depth first, in document order. A branch where the rest of the path is missing
// adds nothing: items.*.name over [{"name":"a"},{}] in items finds one value.
void extract_walk(const morvek_json_value_t *v, const std::vector<std::string> &segs, size_t at,
                  std::vector<const morvek_json_value_t *> &found) {
  if (at == segs.size()) {
    found.push_back(v);
    return;
  }
  // "*" is treated as a wildcard on objects too, so a member with that name cannot be selected
  // alone. A scalar has nothing to expand and yields no match.
  if (segs[at] == "*") {
    if (v->type == MORVEK_JSON_ARRAY)
      for (size_t k = 0; k < v->array.count; k++) extract_walk(&v->array.items[k], segs, at + 1, found);
    else if (v->type == MORVEK_JSON_OBJECT)
      for (size_t k = 0; k < v->object.count; k++) extract_walk(&v->object.values[k], segs, at + 1, found);
    return;
  }
  if (const morvek_json_value_t *next = extract_step(v, segs[at])) extract_walk(next, segs, at + 1, found);
}

}  // namespace

static int json_extract_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                                morvek_tool_output_t *out, void *) {
  const char *input = morvek_json_as_string(morvek_json_object_get(args, "input"), nullptr);
  if (!input) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'input'");
  const char *path = morvek_json_as_string(morvek_json_object_get(args, "path"), nullptr);
  if (!path) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  const morvek_json_value_t *root = nullptr;
  if (morvek_json_parse(input, strlen(input), arena, &root) != 0 || !root)
    return morvek_edit_fail(out, -1, "json_extract: input is not valid JSON");
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  try {
    std::vector<std::string> segs;
    bool wild = false;
    // Empty segments are dropped, so an empty path selects the whole document and "a..b" equals
    // "a.b". There is no escape for a dot, so a member name containing one cannot be reached.
    for (const char *s = path;;) {
      const char *dot = strchr(s, '.');
      std::string seg(s, dot ? static_cast<size_t>(dot - s) : strlen(s));
      if (!seg.empty()) segs.push_back(seg), wild |= seg == "*";
      if (!dot) break;
      s = dot + 1;
    }
    // One wildcard anywhere makes the answer an array, even with one match or none. Without a
    // wildcard the value is returned bare and a missing path is an error.
    if (wild) {
      std::vector<const morvek_json_value_t *> found;
      extract_walk(root, segs, 0, found);
      morvek_json_writer_begin_array(w);
      for (const morvek_json_value_t *v : found) morvek_json_writer_value(w, v);
      morvek_json_writer_end_array(w);
    } else {
      const morvek_json_value_t *v = root;
      for (const std::string &seg : segs)
        if (!(v = extract_step(v, seg)))
          return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "json_extract: path not found: %s", path));
      morvek_json_writer_value(w, v);
    }
  } catch (...) {
    return morvek_edit_fail(out, -1, "out of memory");
  }
  const char *text = morvek_json_writer_finish(w);
  // The writer's calls above are not checked one by one; a failure shows up here as a null text,
  // and its error code tells lack of memory from the rest.
  if (!text) return morvek_edit_fail(out, -1, w && morvek_json_writer_error(w) == MORVEK_JSON_WRITER_ENOMEM ? "out of memory"
                                                                                               : "json_extract: serialise failed");
  return morvek_edit_fail(out, 0, text);
}

static const morvek_tool_def_t s_json_extract = {
    "json_extract",
    "Parse a JSON document and return a single value selected by a dotted path. Integer path segments index "
    "arrays. Saves context budget when only a small field of a large JSON response is needed.  Related: "
    "json_validate (parse-only), json_patch (mutation), yaml_to_json (convert YAML first).",
    R"J({"type":"object","required":["input","path"],"additionalProperties":false,"properties":{)J"
    R"J("input":{"type":"string","description":"JSON document to inspect."},)J"
    R"J("path":{"type":"string","description":"Dotted path; integer segments index into arrays; a '*' segment matches every element of an array or every value of an object, and the result is then an array of all matches (empty when nothing matched). Examples: items.0.name, items.*.name, *.email"}}})J",
    json_extract_handler, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

// Unlike json_extract, this one is listed as "edit" and names a write precheck. The handler still
// asks the policy itself, on the resolved path.
static const morvek_tool_def_t s_json_patch = {
    "json_patch",
    "Apply an RFC 6902 JSON Patch to a JSON file. Supported ops: add / remove / replace / test. Survives "
    "reformatting and key reordering, and is safer than edit_file for structured configuration files such as "
    "package.json and tsconfig.json: the file keeps its layout (compact, or one member per line with its indent) "
    "and its numbers as written, and is replaced atomically only when every op succeeded. Path syntax: RFC 6901 "
    "(/foo/bar, /0/name, /a/-).",
    R"J({"type":"object","required":["path","patch"],"additionalProperties":false,"properties":{)J"
    R"J("path":{"type":"string","description":"Absolute path to a JSON file.  The file is parsed, mutated in memory, and written back atomically."},)J"
    R"J("patch":{"type":"array","description":"RFC 6902 patch document: an array of {op, path, value?} objects. Supported ops: add, remove, replace, test. move and copy are reserved.",)J"
    R"J("items":{"type":"object","required":["op","path"],"properties":{"op":{"type":"string"},"path":{"type":"string"},"value":{}}},)J"
    R"J("examples":[[{"op":"add","path":"/scripts/lint","value":"eslint ."}],[{"op":"replace","path":"/version","value":"1.2.0"}],[{"op":"remove","path":"/old_field"}],[{"op":"test","path":"/name","value":"expected"}]]},)J"
    R"J("dry_run":{"type":"boolean","description":"Validate + compute the post-patch document but do not touch the filesystem.  Returns the would-be content."}}})J",
    json_patch_handler, 0, 0, 0, morvek_policy_precheck_write, nullptr, 0, 1, nullptr, 0, 0, "edit", 0};

// Returns 2, the number of tools, or the first nonzero code. If the second registration fails, the
// first is not undone.
int morvek_tool_json_register(void) {
  int rc = morvek_tools_register(&s_json_extract);
  if (rc) return rc;
  rc = morvek_tools_register(&s_json_patch);
  return rc ? rc : 2;
}

// Fuzz target: the JSON parser (sized and NUL-terminated forms), a walk of the
// tree through the accessors, a write and re-parse that must give the same
// tree (strings with NUL bytes whole), and the raw string scanner.
#include <string.h>

#include <string>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"

namespace {

void walk(const morvek_json_value_t *v, int depth) {
  if (!v || depth > MORVEK_JSON_MAX_DEPTH + 2) __builtin_trap();
  switch (v->type) {
    case MORVEK_JSON_STRING:
      if (v->string.str[v->string.len] != '\0') __builtin_trap();
      break;
    case MORVEK_JSON_ARRAY:
      for (size_t i = 0; i < v->array.count; i++) walk(morvek_json_array_get(v, i), depth + 1);
      break;
    case MORVEK_JSON_OBJECT:
      for (size_t i = 0; i < v->object.count; i++) {
        (void)strlen(v->object.keys[i]);
        walk(&v->object.values[i], depth + 1);
      }
      if (v->object.count) morvek_json_object_get(v, v->object.keys[0]);
      break;
    default:
      break;
  }
}

// The same tree: types, string bytes and lengths, member names, order.
bool is_number(const morvek_json_value_t *v) { return v->type == MORVEK_JSON_INT || v->type == MORVEK_JSON_DOUBLE; }

bool same(const morvek_json_value_t *a, const morvek_json_value_t *b) {
  if (!a || !b) return false;
  // An integral double is written as an integer and comes back as one.
  if (is_number(a) && is_number(b)) return morvek_json_as_number(a, 0) == morvek_json_as_number(b, 0);
  if (a->type != b->type) return false;
  switch (a->type) {
    case MORVEK_JSON_STRING:
      return a->string.len == b->string.len && memcmp(a->string.str, b->string.str, a->string.len) == 0;
    case MORVEK_JSON_ARRAY:
      if (a->array.count != b->array.count) return false;
      for (size_t i = 0; i < a->array.count; i++)
        if (!same(&a->array.items[i], &b->array.items[i])) return false;
      return true;
    case MORVEK_JSON_OBJECT:
      if (a->object.count != b->object.count) return false;
      for (size_t i = 0; i < a->object.count; i++) {
        // Member names are NUL-terminated texts: a NUL inside one ends it.
        if (strcmp(a->object.keys[i], b->object.keys[i]) != 0) return false;
        if (!same(&a->object.values[i], &b->object.values[i])) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  const morvek_json_value_t *root = nullptr;
  // Exact-size copy so a read past `size` is caught.
  std::string copy((const char *)data, size);
  char *exact = new char[size ? size : 1];
  memcpy(exact, data, size);
  if (size && morvek_json_parse(exact, size, arena, &root) == 0) {
    walk(root, 0);
    morvek_json_writer_t *w = morvek_json_writer_new(arena);
    morvek_json_writer_value(w, root);
    const char *text = morvek_json_writer_finish(w);
    if (text && !morvek_json_valid(text, 0)) __builtin_trap();
    // Written back and parsed again, every string keeps its length and
    // bytes, NUL bytes included.
    const morvek_json_value_t *again = nullptr;
    if (text && morvek_json_parse(text, 0, arena, &again) == 0 && !same(root, again)) __builtin_trap();
  }
  delete[] exact;
  morvek_arena_reset(arena);
  root = nullptr;
  if (morvek_json_parse(copy.c_str(), 0, arena, &root) == 0) walk(root, 0);
  // Scanner over raw (possibly cut) text; the first line of input is the key.
  char out[64];
  size_t nl = copy.find('\n');
  std::string key = nl == std::string::npos ? std::string("content") : copy.substr(0, nl);
  std::string rest = nl == std::string::npos ? copy : copy.substr(nl + 1);
  size_t n = morvek_json_scan_string(rest.c_str(), key.c_str(), out, sizeof out);
  if (n >= sizeof out) __builtin_trap();
  if (n) (void)strlen(out);
  char tiny[4];
  if (morvek_json_scan_string(rest.c_str(), key.c_str(), tiny, sizeof tiny) >= sizeof tiny) __builtin_trap();
  char one[1];
  morvek_json_scan_string(rest.c_str(), key.c_str(), one, sizeof one);
  char big[4096];
  morvek_json_scan_string(rest.c_str(), key.c_str(), big, sizeof big);
  // Escaping arbitrary bytes into buffers of every small size, and whole.
  for (size_t cap = 0; cap <= 16; cap++) {
    char esc[16];
    size_t n2 = morvek_json_escape_n(cap ? esc : nullptr, cap, copy.data(), copy.size());
    if (cap && (n2 >= cap || esc[n2] != '\0')) __builtin_trap();
  }
  const char *whole = morvek_json_escape_dup_n(arena, copy.data(), copy.size());
  std::string quoted = std::string("\"") + whole + "\"";
  const morvek_json_value_t *back = nullptr;
  if (morvek_json_parse(quoted.data(), quoted.size(), arena, &back) == 0 && back->type == MORVEK_JSON_STRING &&
      memchr(copy.data(), 0, copy.size()) == nullptr && back->string.len > 6 * copy.size() + 6)
    __builtin_trap();
  morvek_arena_free(arena);
  return 0;
}

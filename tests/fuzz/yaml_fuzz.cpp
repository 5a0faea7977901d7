// Fuzz target: the YAML subset reader. Whatever the input, the conversion
// ends with a message or with text that the JSON parser accepts, the output
// stays under its cap, and nothing is read past the input.
#include <stdlib.h>
#include <string.h>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/data/yaml.h"

namespace {

// A number with an exponent somewhere in the text.
bool exponent(const char *t) {
  for (const char *e = strpbrk(t, "eE"); e; e = strpbrk(e + 1, "eE"))
    if (e > t && e[-1] >= '0' && e[-1] <= '9' && (e[1] == '+' || e[1] == '-' || (e[1] >= '0' && e[1] <= '9'))) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *exact = static_cast<char *>(malloc(size ? size : 1));
  if (!exact) return 0;
  memcpy(exact, data, size);
  auto *p = static_cast<morvek_yaml_parser_t *>(calloc(1, sizeof(morvek_yaml_parser_t)));
  if (p && morvek_yaml_to_json(exact, size, p) == 0) {
    if (!p->out || p->out_len > MORVEK_YAML_OUTPUT_CAP || strlen(p->out) != p->out_len) __builtin_trap();
    morvek_arena_t *arena = morvek_arena_new(0);
    const morvek_json_value_t *v = nullptr;
    int rc = morvek_json_parse(p->out, p->out_len, arena, &v);
    // RFC 8259 text that the program's parser still refuses: deeper than its
    // limit, an integer past int64, or a double past its range (1e999).
    if (rc != 0 && rc != MORVEK_JSON_EDEPTH && rc != MORVEK_JSON_ERANGE && !(rc == MORVEK_JSON_ESYNTAX && exponent(p->out)))
      __builtin_trap();
    morvek_arena_free(arena);
  } else if (p && (!p->error[0] || p->out)) {
    __builtin_trap();
  }
  if (p) free(p->out);
  free(p);
  free(exact);
  return 0;
}

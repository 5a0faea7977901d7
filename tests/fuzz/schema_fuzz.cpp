// Fuzz target: the tool-argument schema validator, over a schema and a value
// parsed from the input (schema text, a NUL, then the value), patterns
// compiled under the complexity limit. Every failure is one message that
// starts with the value's path.
#include <string.h>

#include <string>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/framework/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *p = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(p, 0, size));
  std::string schema_text(p, nul ? static_cast<size_t>(nul - p) : size);
  std::string value_text = nul ? std::string(nul + 1, p + size) : std::string("{\"a\":[1,\"x\",{\"b\":null}]}");
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  const morvek_json_value_t *schema = nullptr, *value = nullptr;
  if (morvek_json_parse(schema_text.data(), schema_text.size(), arena, &schema) == 0 &&
      morvek_json_parse(value_text.data(), value_text.size(), arena, &value) == 0) {
    const char *msg = nullptr;
    int rc = morvek_schema_validate(schema, value, "$", arena, &msg);
    if (rc != 0 && rc != -1301) __builtin_trap();
    if (rc == -1301 && msg && msg[0] != '$') __builtin_trap();
    for (const char *t : {"object", "array", "string", "number", "boolean", "integer", "null"})
      morvek_schema_type_matches(value, t);
  }
  morvek_arena_free(arena);
  return 0;
}

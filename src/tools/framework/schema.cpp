// The argument schema validator (see schema.h). It only reads the schema and
// the value; messages are arena strings and a failed allocation leaves NULL.
#include "tools/framework/schema.h"

#include <string.h>

#include <string>

#include "runtime/text/regex.h"

// Walks a schema and a value side by side and stops at the first rule the value breaks, leaving a
// message that begins with the path to the offending part. Tool arguments enter through
// morvek_tools_validate_args, which parses the tool's schema text and starts the walk at "$"; the
// validator then calls itself for oneOf alternatives, properties and array items. Keywords that
// are not handled, or whose own value has the wrong type, mostly impose no limit. A type name
// outside the six compared here accepts any value.
bool morvek_schema_type_matches(const morvek_json_value_t *v, const char *type) {
  if (!type) return true;
  int t = v ? v->type : -1;
  if (strcmp(type, "object") == 0) return t == MORVEK_JSON_OBJECT;
  if (strcmp(type, "array") == 0) return t == MORVEK_JSON_ARRAY;
  if (strcmp(type, "string") == 0) return t == MORVEK_JSON_STRING;
  if (strcmp(type, "number") == 0) return t == MORVEK_JSON_INT || t == MORVEK_JSON_DOUBLE;
  if (strcmp(type, "boolean") == 0) return t == MORVEK_JSON_BOOL;
  if (strcmp(type, "integer") == 0) return t == MORVEK_JSON_INT;
  return true;
}

// Reports integers and doubles alike as "number", so a double given for an integer reads "expected
// integer, got number".
static const char *type_name(const morvek_json_value_t *v) {
  switch (v ? v->type : -1) {
    case MORVEK_JSON_NULL: return "null";
    case MORVEK_JSON_BOOL: return "boolean";
    case MORVEK_JSON_INT:
    case MORVEK_JSON_DOUBLE: return "number";
    case MORVEK_JSON_STRING: return "string";
    case MORVEK_JSON_ARRAY: return "array";
    case MORVEK_JSON_OBJECT: return "object";
    default: return "unknown";
  }
}

// Strings are compared by length and bytes, so an embedded zero byte does not end the comparison.
// Arrays and objects never match an enum entry.
static bool enum_equal(const morvek_json_value_t *a, const morvek_json_value_t *b) {
  if (a->type != b->type) return false;  // an integer never equals a floating-point entry
  switch (a->type) {
    case MORVEK_JSON_STRING:
      return a->string.len == b->string.len && memcmp(a->string.str, b->string.str, a->string.len) == 0;
    case MORVEK_JSON_INT:
    case MORVEK_JSON_DOUBLE: return morvek_json_number_compare(a, b) == 0;
    case MORVEK_JSON_BOOL: return a->boolean == b->boolean;
    case MORVEK_JSON_NULL: return true;
    default: return false;
  }
}

static bool is_number(const morvek_json_value_t *v) {
  return v && (v->type == MORVEK_JSON_INT || v->type == MORVEK_JSON_DOUBLE);
}

// A limit that is missing or not an integer node comes back as null, which makes the caller skip
// that check.
static const morvek_json_value_t *int_node(const morvek_json_value_t *schema, const char *key) {
  const morvek_json_value_t *n = morvek_json_object_get(schema, key);
  return n && n->type == MORVEK_JSON_INT ? n : nullptr;
}

static int fail(morvek_arena_t *arena, const char **message, const char *text) {
  // The text usually lives in a temporary string that ends with the caller's statement, hence the
  // arena copy. The error code is returned even when no message is wanted.
  if (message) *message = morvek_arena_strdup(arena, text);
  return MORVEK_TOOLS_EINVAL;
}

// "%s.%s" / "%s[%zu]" cut at 255 bytes.
static std::string sub_path(const char *path, const std::string &tail) {
  std::string p = std::string(path) + tail;
  if (p.size() > 255) p.resize(255);
  return p;
}

// Returns 0 when the value passes, and also when there is no value or the schema is not an object.
// Checks run in a fixed order, with a container's own limits before its contents, so the outer
// problem is reported first.
int morvek_schema_validate(const morvek_json_value_t *schema, const morvek_json_value_t *value, const char *path,
                           morvek_arena_t *arena, const char **message) {
  if (message) *message = nullptr;
  if (!schema || schema->type != MORVEK_JSON_OBJECT || !value) return 0;
  if (!path) path = "$";
  std::string p(path);

  if (const morvek_json_value_t *t = morvek_json_object_get(schema, "type")) {
    if (t->type == MORVEK_JSON_STRING) {
      if (!morvek_schema_type_matches(value, t->string.str))
        return fail(arena, message, (p + ": expected " + t->string.str + ", got " + type_name(value)).c_str());
    } else if (t->type == MORVEK_JSON_ARRAY) {
      // A list of types passes if any of them fits. For ["string", "integer"] and the value true
      // the message reads "expected string or integer, got boolean".
      bool ok = false;
      std::string expected;
      for (size_t i = 0; i < t->array.count; i++) {
        const morvek_json_value_t &e = t->array.items[i];
        if (e.type != MORVEK_JSON_STRING) continue;
        if (morvek_schema_type_matches(value, e.string.str)) ok = true;
        if (!expected.empty()) expected += " or ";
        expected += e.string.str;
      }
      if (expected.size() > 63) expected.resize(63);
      // Reached when the list holds no type names; ok is then still false, so every value is
      // refused.
      if (expected.empty()) expected = "value";
      if (!ok) return fail(arena, message, (p + ": expected " + expected + ", got " + type_name(value)).c_str());
    }
  }

  // Exactly one alternative has to accept the value, in addition to the other keywords. With
  // {"type":"integer"} and {"type":"number"}, the value 5 fits both and fails as "multiple".
  if (const morvek_json_value_t *one = morvek_json_object_get(schema, "oneOf"); one && one->type == MORVEK_JSON_ARRAY) {
    size_t good = 0;
    for (size_t i = 0; i < one->array.count; i++) {
      const morvek_json_value_t &e = one->array.items[i];
      if (e.type != MORVEK_JSON_OBJECT) continue;
      // Messages from failed alternatives are dropped here, so a non-match cannot overwrite the
      // caller's message when the value as a whole passes.
      const char *ignored = nullptr;
      if (morvek_schema_validate(&e, value, path, arena, &ignored) == 0) good++;
    }
    if (good != 1)
      return fail(arena, message, (p + ": value matches " + (good == 0 ? "no" : "multiple") + " allowed schemas").c_str());
  }

  if (const morvek_json_value_t *en = morvek_json_object_get(schema, "enum"); en && en->type == MORVEK_JSON_ARRAY) {
    bool found = false;
    for (size_t i = 0; i < en->array.count && !found; i++) found = enum_equal(value, &en->array.items[i]);
    if (!found) return fail(arena, message, (p + ": value is not in enum").c_str());
  }

  if (is_number(value)) {
    const morvek_json_value_t *mn = morvek_json_object_get(schema, "minimum");
    // Both bounds are inclusive: with minimum 1, the value 1 passes.
    if (is_number(mn) && morvek_json_number_compare(value, mn) < 0)
      return fail(arena, message, (p + ": number below minimum").c_str());
    const morvek_json_value_t *mx = morvek_json_object_get(schema, "maximum");
    if (is_number(mx) && morvek_json_number_compare(value, mx) > 0)
      return fail(arena, message, (p + ": number above maximum").c_str());
  }

  if (value->type == MORVEK_JSON_STRING) {
    // In UTF-8 "é" takes two bytes, so maxLength 1 refuses it.
    const int64_t len = static_cast<int64_t>(value->string.len);  // bytes, not characters
    if (const morvek_json_value_t *n = int_node(schema, "minLength"); n && len < n->integer)
      return fail(arena, message, (p + ": string shorter than minLength").c_str());
    if (const morvek_json_value_t *n = int_node(schema, "maxLength"); n && len > n->integer)
      return fail(arena, message, (p + ": string longer than maxLength").c_str());
    if (const morvek_json_value_t *pat = morvek_json_object_get(schema, "pattern");
        pat && pat->type == MORVEK_JSON_STRING) {
      morvek_regex_t *re = nullptr;
      const morvek_regex_options_t opts{true, false, false, true};
      const char *err = nullptr;
      // A pattern that does not compile sets no limit on the value.
      if (morvek_regex_compile(&re, nullptr, pat->string.str, &opts, &err) == 0) {
        bool hit = morvek_regex_test(re, value->string.str, value->string.len);
        // Freed before the result is tested, so the failing return does not leak the expression.
        morvek_regex_free(re);
        if (!hit) return fail(arena, message, (p + ": string does not match required pattern").c_str());
      }
    }
  }

  if (value->type == MORVEK_JSON_ARRAY) {
    const int64_t n = static_cast<int64_t>(value->array.count);
    if (const morvek_json_value_t *m = int_node(schema, "minItems"); m && n < m->integer)
      return fail(arena, message, (p + ": array shorter than minItems").c_str());
    if (const morvek_json_value_t *m = int_node(schema, "maxItems"); m && n > m->integer)
      return fail(arena, message, (p + ": array longer than maxItems").c_str());
  }

  if (value->type == MORVEK_JSON_OBJECT) {
    const morvek_json_value_t *props = morvek_json_object_get(schema, "properties");
    // Treated as if absent; with additionalProperties false, every key is then unexpected.
    if (props && props->type != MORVEK_JSON_OBJECT) props = nullptr;
    // Runs before the unexpected-key check, so an object with a misspelt required key is reported
    // as missing the right one.
    if (const morvek_json_value_t *req = morvek_json_object_get(schema, "required"); req && req->type == MORVEK_JSON_ARRAY) {
      for (size_t i = 0; i < req->array.count; i++) {
        const morvek_json_value_t &e = req->array.items[i];
        if (e.type == MORVEK_JSON_STRING && !morvek_json_object_get(value, e.string.str))
          return fail(arena, message, (p + ": missing '" + e.string.str + "'").c_str());
      }
    }
    const morvek_json_value_t *ap = morvek_json_object_get(schema, "additionalProperties");
    // Only the literal false closes the object; a schema given for additionalProperties is not
    // applied.
    if (ap && ap->type == MORVEK_JSON_BOOL && !ap->boolean && value->object.count > 0) {
      for (size_t i = 0; i < value->object.count; i++) {
        const char *k = value->object.keys[i];
        if (!props || !morvek_json_object_get(props, k))
          return fail(arena, message, (p + ": unexpected property '" + k + "'").c_str());
      }
    }
    if (props) {
      // Goes over the keys the value has, so an optional property that was left out is never
      // checked.
      for (size_t i = 0; i < value->object.count; i++) {
        const morvek_json_value_t *s = morvek_json_object_get(props, value->object.keys[i]);
        if (!s || s->type != MORVEK_JSON_OBJECT) continue;
        // The path grows with each level, so a nested failure is reported as, say, "$.opts.mode".
        std::string sp = sub_path(path, std::string(".") + value->object.keys[i]);
        int rc = morvek_schema_validate(s, &value->object.values[i], sp.c_str(), arena, message);
        // The inner call has already set the message with the deeper path, so it is passed up
        // unchanged.
        if (rc) return rc;
      }
    }
  }

  if (value->type == MORVEK_JSON_ARRAY) {
    const morvek_json_value_t *items = morvek_json_object_get(schema, "items");
    // One schema applies to each element; a list of schemas under items is ignored. A bad third
    // element is reported at a path such as "$.files[2]".
    if (items && items->type == MORVEK_JSON_OBJECT) {
      for (size_t i = 0; i < value->array.count; i++) {
        std::string sp = sub_path(path, "[" + std::to_string(i) + "]");
        int rc = morvek_schema_validate(items, &value->array.items[i], sp.c_str(), arena, message);
        if (rc) return rc;
      }
    }
  }
  return 0;
}

// A tool without schema text accepts any arguments. The schema is parsed anew on each call into
// the caller's arena, which also holds the message, so the message has to be used before that
// arena is freed.
int morvek_tools_validate_args(const morvek_tool_def_t *tool, const morvek_json_value_t *args,
                               morvek_arena_t *arena, const char **message) {
  if (message) *message = nullptr;
  if (!tool || !tool->parameters || !tool->parameters[0]) return 0;
  const morvek_json_value_t *schema = nullptr;
  // A schema that cannot be parsed refuses the call instead of letting unchecked arguments
  // through, and the message names the tool rather than a path.
  if (morvek_json_parse(tool->parameters, 0, arena, &schema) != MORVEK_JSON_OK || !schema) {
    if (message) *message = morvek_arena_printf(arena, "%s: internal tool schema is invalid", tool->name);
    return MORVEK_TOOLS_EINVAL;
  }
  if (schema->type != MORVEK_JSON_OBJECT) return 0;
  return morvek_schema_validate(schema, args, "$", arena, message);
}

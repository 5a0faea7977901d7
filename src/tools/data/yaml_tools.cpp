// yaml_to_json and yaml_validate: the YAML subset reader exposed to the
// model. Both read only their "text" argument (at most 1 MiB) and never
// touch a file; the reader's heap output is freed before they return.
#include <stdlib.h>
#include <string.h>

#include "tools/data/yaml.h"
#include "tools/families.h"
#include "tools/files/edit.h"

namespace {

// Both answers put this text after a fixed prefix, so an empty parser message still leaves the
// model a reason to read. The first byte is read at once, so `message` must not be null.
const char *or_unknown(const char *message) { return message[0] ? message : "unknown error"; }

// Both tools: the "text" argument under the cap, converted; `answer` then
// sets the output from the finished conversion (ok, parser, text length).
template <class Answer>
int convert(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_tool_output_t *out, const char *tool,
            Answer answer) {
  // The null default marks a text that could not be had. An empty string is not null and goes on
  // to the parser with length 0.
  const char *text = morvek_json_as_string(morvek_json_object_get(args, "text"), nullptr);
  if (!text) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'text'");
  size_t len = strlen(text);
  // The length is tested before the parser is allocated. A text of exactly the cap passes, since
  // only a greater length is refused.
  if (len > MORVEK_YAML_INPUT_CAP)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                            morvek_arena_printf(arena, "%s: text exceeds 1 MiB cap (%zu bytes)", tool, len));
  // The parser holds 64 anchor slots: on the heap, not the handler's stack.
  auto *p = static_cast<morvek_yaml_parser_t *>(calloc(1, sizeof(morvek_yaml_parser_t)));
  // calloc zeroes the struct, so `out` starts as null and the free below also holds for a parse
  // that stops before making output.
  if (!p) return morvek_edit_fail(out, -1, "out of memory");
  // The answer runs while the parser is alive and must copy what it needs into the arena, because
  // `p->out` and `p->error` are gone once this function returns.
  int rc = answer(morvek_yaml_to_json(text, len, p) == 0, p, len);
  // Both answers take their text from arena calls that can yield null. Testing it here spares each
  // lambda the check, and the -1 overrides whatever code the answer returned.
  if (!out->text) out->text = "out of memory", rc = -1;
  // The output goes first because its pointer is stored in the struct freed next.
  free(p->out);
  free(p);
  return rc;
}

}  // namespace

static int yaml_to_json_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                                morvek_tool_output_t *out, void *) {
  return convert(args, arena, out, "yaml_to_json", [&](bool ok, const morvek_yaml_parser_t *p, size_t) {
    if (!ok) {
      out->text = morvek_arena_printf(arena, "yaml_to_json: parse failed: %s", or_unknown(p->error));
      return -1;
    }
    // A parse can succeed without an output buffer; the result is then the JSON literal null, a
    // static string that needs no arena copy.
    out->text = p->out ? morvek_arena_strndup(arena, p->out, p->out_len) : "null";
    return 0;
  });
}

static int yaml_validate_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                                 morvek_tool_output_t *out, void *) {
  // Rejected YAML is a proper result for this tool, so both verdicts return 0, whereas
  // yaml_to_json returns -1 for the same text.
  return convert(args, arena, out, "yaml_validate", [&](bool ok, const morvek_yaml_parser_t *p, size_t len) {
    // The 4 is the length of the word null, which yaml_to_json returns when there is no output
    // buffer, so the two tools agree on the size.
    out->text = ok ? morvek_arena_printf(arena, "valid: bytes=%zu json_bytes=%zu", len, p->out ? p->out_len : 4)
                   : morvek_arena_printf(arena, "invalid: %s", or_unknown(p->error));
    return 0;
  });
}

// A macro, because adjacent string literals join at compile time into one description.
#define YAML_SUBSET                                                                                                 \
  "Subset: block mappings and sequences by indentation (spaces only), plain, single- and double-quoted scalars, "  \
  "block scalars (| > with - or +), flow collections ({} []), anchors (&) and aliases (*) defined earlier in the " \
  "text, and comments. Rejected: explicit tags (!), multi-document input, tabs in indentation, complex keys (?) " \
  "and merge keys (<<)."

static const morvek_tool_def_t s_yaml_to_json = {
    "yaml_to_json",
    "Convert YAML text to JSON in memory. " YAML_SUBSET
    " Plain scalars: true/false/yes/no/on/off, null/~ and numbers are typed, everything else is a string (0x1F and "
    "007 stay strings; dates are strings). Output is RFC 8259 JSON suitable for json_extract / json_patch / "
    "json_validate.  No filesystem access.",
    R"J({"type":"object","required":["text"],"additionalProperties":false,"properties":{)J"
    R"J("text":{"type":"string","description":"YAML document text, at most 1 MiB. Rejected: explicit tags (!), multi-document input, tabs in indentation, complex keys (?), merge keys (<<). Use 'bash + yq' for files outside this subset."}}})J",
    yaml_to_json_handler, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

static const morvek_tool_def_t s_yaml_validate = {
    "yaml_validate",
    "Check whether YAML text parses under the morvek subset (see yaml_to_json for the subset / rejection list).  "
    "Reports 'valid' with byte counts, or 'invalid: <reason>' with a line number when available.  Use before "
    "yaml_to_json on untrusted input so a subset-violating file is rejected as data rather than producing "
    "surprising JSON.",
    R"J({"type":"object","required":["text"],"additionalProperties":false,"properties":{)J"
    R"J("text":{"type":"string","description":"YAML document text.  Same subset and cap as yaml_to_json."}}})J",
    yaml_validate_handler, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

// Returns 2 when both records are in. If the second is refused its code is returned, and nothing
// here takes the first one back.
int morvek_yaml_register(void) {
  int rc = morvek_tools_register(&s_yaml_to_json);
  if (rc) return rc;
  rc = morvek_tools_register(&s_yaml_validate);
  return rc ? rc : 2;
}

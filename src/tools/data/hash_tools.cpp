// string_hash, crc_string, random_bytes and uuid_v4: exact digests, CRCs and
// random values the model cannot compute itself. Random bytes come only from
// the system's entropy; without it the tools fail rather than answer bytes
// that are not random.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/crypto/checksum.h"
#include "runtime/crypto/hmac.h"
#include "runtime/crypto/sha2.h"
#include "runtime/text/base64.h"
#include "tools/families.h"
#include "tools/files/edit.h"

namespace {

// Answers four small requests: the SHA-256 or a CRC of an inline string, encoded random bytes, and
// random UUIDs. The two string handlers share capped_input, which yields a string within the cap
// or has already written the refusal; the two random handlers share int_arg and check the range
// themselves. Answers, good or bad, leave through morvek_edit_fail, which despite its name also
// carries success when given code 0. A failed random draw ends the call without partial output.
enum { kInputCap = 1048576, kRandomMax = 4096, kUuidMax = 64 };

// The "input" string under the cap, or NULL with the answer set in *rc.
const char *capped_input(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_tool_output_t *out,
                         const char *who, size_t *len, int *rc) {
  const char *input = morvek_json_as_string(morvek_json_object_get(args, "input"), nullptr);
  // On refusal the answer is already in out and the code in *rc, so callers return rc at once and
  // must not write another answer.
  if (!input) {
    *rc = morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'input'");
    return nullptr;
  }
  *len = strlen(input);
  // Exactly 1048576 bytes still passes. The count is in bytes, so multi-byte text reaches the cap
  // with fewer characters.
  if (*len > kInputCap) {
    *rc = morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "%s: input exceeds 1 MiB cap (%zu bytes)", who, *len));
    return nullptr;
  }
  return input;
}

// An integer argument; a double counts by its integral part, absent is `def`.
int64_t int_arg(const morvek_json_value_t *args, const char *key, int64_t def) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  if (v && v->type == MORVEK_JSON_INT) return v->integer;
  // Converting a double outside the int64_t range is undefined, so the bounds come first; NaN
  // fails both comparisons and falls through. The cast drops the fraction, so 2.9 counts as 2.
  if (v && v->type == MORVEK_JSON_DOUBLE && v->number > -1e18 && v->number < 1e18) return static_cast<int64_t>(v->number);
  // A key that is present but unusable, such as "count":"5", gives 0 and not the default. Both
  // callers require at least 1, so a wrong type is refused instead of silently replaced.
  return v ? 0 : def;
}

}  // namespace

static int string_hash_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                               morvek_tool_output_t *out, void *) {
  size_t len = 0;
  int rc = 0;
  const char *input = capped_input(args, arena, out, "hash_string", &len, &rc);
  if (!input) return rc;
  // 64 hex digits and the terminator.
  char hex[65];
  morvek_sha256_hex(input, len, hex);
  return morvek_edit_fail(out, 0, morvek_arena_printf(arena, "sha256:%s", hex));
}

static int crc_string_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                              morvek_tool_output_t *out, void *) {
  size_t len = 0;
  int rc = 0;
  const char *input = capped_input(args, arena, out, "crc_string", &len, &rc);
  if (!input) return rc;
  const char *alg = morvek_json_as_string(morvek_json_object_get(args, "algorithm"), nullptr);
  if (!alg) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'algorithm'");
  // The widest value is the 64-bit CRC: 16 digits and a terminator.
  char value[24];
  // The first argument is the starting value, all ones for crc32, crc32c and crc16-ccitt and 0 for
  // the other two; changing one changes that algorithm's answers. The formats pad with zeros to
  // the full width, so a 32-bit value of 0x1a prints as "0000001a".
  if (strcmp(alg, "crc32") == 0)
    snprintf(value, sizeof value, "%08x", morvek_crc32(0xFFFFFFFFu, input, len));
  else if (strcmp(alg, "crc32c") == 0)
    snprintf(value, sizeof value, "%08x", morvek_crc32c(0xFFFFFFFFu, input, len));
  else if (strcmp(alg, "crc16-ibm") == 0)
    snprintf(value, sizeof value, "%04x", morvek_crc16_ibm(0, input, len));
  else if (strcmp(alg, "crc16-ccitt") == 0)
    snprintf(value, sizeof value, "%04x", morvek_crc16_ccitt(0xFFFF, input, len));
  else if (strcmp(alg, "crc64-iso") == 0)
    snprintf(value, sizeof value, "%016llx", static_cast<unsigned long long>(morvek_crc64(0, input, len)));
  else
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "crc_string: unknown algorithm '%s'", alg));
  return morvek_edit_fail(out, 0, morvek_arena_printf(arena, "%s:%s", alg, value));
}

static int random_bytes_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                                morvek_tool_output_t *out, void *) {
  // The default of 0 lies outside the range, so a missing length is refused by the same check as a
  // bad one.
  int64_t n = int_arg(args, "length", 0);
  if (n < 1 || n > kRandomMax)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "random_bytes: 'length' must be in [1, %d]", kRandomMax));
  // Sized for the largest accepted length; the range check above is what keeps the draw inside
  // this buffer.
  unsigned char bytes[kRandomMax];
  int rc = morvek_rand_bytes(bytes, static_cast<size_t>(n));
  // There is no fallback generator: on failure the buffer is dropped without being encoded.
  if (rc != 0) return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "random_bytes: CSPRNG draw failed (rc=%d)", rc));
  const char *enc = morvek_json_as_string(morvek_json_object_get(args, "encoding"), nullptr);
  if (!enc || strcmp(enc, "hex") == 0) {
    // Two digits per byte and the terminator, so 16 bytes need 33.
    char *text = static_cast<char *>(morvek_arena_alloc(arena, 2 * static_cast<size_t>(n) + 1));
    if (!text) return morvek_edit_fail(out, -1, "out of memory");
    morvek_hex_lower(bytes, static_cast<size_t>(n), text);
    return morvek_edit_fail(out, 0, text);
  }
  // One encoder serves both alphabets; its last argument is true for base64url.
  if (strcmp(enc, "base64") == 0 || strcmp(enc, "base64url") == 0)
    return morvek_edit_fail(out, 0, morvek_b64_encode(arena, bytes, static_cast<size_t>(n), strcmp(enc, "base64url") == 0));
  return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "random_bytes: unknown encoding '%s'", enc));
}

static int uuid_v4_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                           morvek_tool_output_t *out, void *) {
  int64_t count = int_arg(args, "count", 1);
  if (count < 1 || count > kUuidMax) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "uuid_v4: 'count' must be in [1, 64]");
  size_t cap = 4096, len = 0;
  char *buf = static_cast<char *>(malloc(cap));
  if (!buf) return morvek_edit_fail(out, -1, "uuid_v4: out of memory");
  for (int64_t i = 0; i < count; i++) {
    unsigned char b[16];
    int rc = morvek_rand_bytes(b, sizeof b);
    if (rc != 0) {
      free(buf);
      return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "uuid_v4: CSPRNG draw failed (rc=%d)", rc));
    }
    // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B. In byte 8 the top two
    // bits become 10, so 0xFF turns into 0xBF and the fourth group starts with 8, 9, a or b. These
    // six fixed bits leave 122 random ones.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // One round writes 36 characters and a newline, 37 bytes, so the test keeps one byte spare.
    // The result of realloc goes to its own pointer because the old block stays allocated on
    // failure and must still be freed.
    if (len + 38 > cap) {
      char *grown = static_cast<char *>(realloc(buf, cap * 2));
      if (!grown) {
        free(buf);
        return morvek_edit_fail(out, -1, "uuid_v4: out of memory");
      }
      buf = grown;
      cap *= 2;
    }
    // Byte counts, not digits: 4, 2, 2, 2 and 6 bytes print as 8-4-4-4-12 and add up to the 16
    // bytes of b.
    static const size_t groups[] = {4, 2, 2, 2, 6};
    size_t at = 0;
    for (size_t g = 0; g < 5; g++) {
      if (g) buf[len++] = '-';
      // Room for the 12 digits of the largest group and a terminator; the copy below takes the
      // digits alone.
      char hex[13];
      morvek_hex_lower(b + at, groups[g], hex);
      memcpy(buf + len, hex, 2 * groups[g]);
      len += 2 * groups[g];
      at += groups[g];
    }
    buf[len++] = '\n';
  }
  // buf has no terminator, so the copy goes by length, and it must be made before buf is freed.
  const char *text = morvek_arena_strndup(arena, buf, len);
  free(buf);
  return morvek_edit_fail(out, text ? 0 : -1, text);
}

static const morvek_tool_def_t s_string_hash = {
    "string_hash",
    "Compute SHA-256 of an inline string and return 'sha256:<64-hex>'.  Cap 1 MiB. The input is hashed as its UTF-8 "
    "bytes (FIPS 180-4). For files on disk use file_hash. Pure compute, no file access.",
    R"J({"type":"object","required":["input"],"additionalProperties":false,"properties":{)J"
    R"J("input":{"type":"string","description":"Text to hash, at most 1 MiB."}}})J",
    string_hash_handler, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

static const morvek_tool_def_t s_crc_string = {
    "crc_string",
    "Compute CRC-32/16/64 of an inline string and return '<algo>:<hex>'.  Cap 1 MiB. Algorithms: crc32 (IEEE "
    "802.3), crc32c (Castagnoli), crc16-ibm (ARC/IBM), crc16-ccitt (X.25), crc64-iso (ECMA-182). Pure compute.",
    R"J({"type":"object","required":["input","algorithm"],"additionalProperties":false,"properties":{)J"
    R"J("input":{"type":"string","description":"Text to checksum, at most 1 MiB."},)J"
    R"J("algorithm":{"type":"string","enum":["crc32","crc32c","crc16-ibm","crc16-ccitt","crc64-iso"],"description":"CRC variant."}}})J",
    crc_string_handler, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

// The maximum of 4096 repeats kRandomMax, and the count limit of 64 in the next definition repeats
// kUuidMax; the handlers check both again.
static const morvek_tool_def_t s_random_bytes = {
    "random_bytes",
    "Draw N bytes from the operating system's random source and encode them as hex (lower case, 2N characters), "
    "base64 (standard alphabet, '=' padded) or base64url (URL-safe alphabet, padded). For test fixtures and "
    "short-lived values, not for long-lived keys: the value ends up in the transcript.",
    R"J({"type":"object","required":["length"],"additionalProperties":false,"properties":{)J"
    R"J("length":{"type":"integer","minimum":1,"maximum":4096,"description":"Number of random bytes."},)J"
    R"J("encoding":{"type":"string","enum":["hex","base64","base64url"],"default":"hex","description":"Output encoding."}}})J",
    random_bytes_handler, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

static const morvek_tool_def_t s_uuid_v4 = {
    "uuid_v4",
    "Mint RFC 4122 section 4.4 random UUIDs (version 4, variant 1) in the canonical 8-4-4-4-12 lower-case form, one "
    "per line; 122 bits come from the operating system's random source.",
    R"J({"type":"object","additionalProperties":false,"properties":{)J"
    R"J("count":{"type":"integer","minimum":1,"maximum":64,"default":1,"description":"Number of UUIDs."}}})J",
    uuid_v4_handler, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

int morvek_tool_hash_register(void) {
  // Stops at the first failure and does not undo the registrations before it. The 4 returned at
  // the end must match the length of this list.
  for (const morvek_tool_def_t *t : {&s_string_hash, &s_crc_string, &s_random_bytes, &s_uuid_v4}) {
    int rc = morvek_tools_register(t);
    if (rc) return rc;
  }
  return 4;
}

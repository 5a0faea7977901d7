// Member readers of a chat reply (see reply_internal.h). They copy what they
// keep into the call's arena and never keep a pointer into the parsed tree.
#include <string.h>

#include "net/reply_internal.h"
#include "net/sse.h"
#include "runtime/crypto/hmac.h"

// Chat reply JSON is turned into a result structure here, with missing and empty strings mostly
// treated alike. A complete body goes through morvek_reply_parse_whole, which parses into a
// temporary arena and copies out the texts, tool calls and token counts. The append and grow
// functions let a result be built up piece by piece instead, replacing buffers and arrays in the
// arena as they get longer. morvek_reply_settle_calls belongs at the end, once the calls are
// complete, because it removes nameless ones and shifts the rest down.
const char *morvek_reply_nonempty(const morvek_json_value_t *v) {
  const char *s = morvek_json_as_string(v, nullptr);
  return (s && *s) ? s : nullptr;
}

// Copies by stored length, so a zero byte inside the string survives. An empty string yields an
// empty copy, not NULL, and `len` is left untouched on failure.
const char *morvek_reply_dup(morvek_arena_t *arena, const morvek_json_value_t *v, size_t *len) {
  if (!v || v->type != MORVEK_JSON_STRING) return nullptr;
  char *s = (char *)morvek_arena_alloc(arena, v->string.len + 1);
  if (!s) return nullptr;
  memcpy(s, v->string.str, v->string.len);
  s[v->string.len] = '\0';
  if (len) *len = v->string.len;
  return s;
}

// The nested extra_content.google object is tried before the element itself, and in both places
// the snake_case key comes before the camelCase one. The first non-empty string wins; the result
// still points into the parsed tree, so callers must copy it.
const char *morvek_reply_signature(const morvek_json_value_t *el) {
  const morvek_json_value_t *extra = morvek_json_object_get(el, "extra_content");
  if (extra && extra->type == MORVEK_JSON_OBJECT) {
    const morvek_json_value_t *g = morvek_json_object_get(extra, "google");
    if (g && g->type == MORVEK_JSON_OBJECT) {
      if (const char *s = morvek_reply_nonempty(morvek_json_object_get(g, "thought_signature"))) return s;
      if (const char *s = morvek_reply_nonempty(morvek_json_object_get(g, "thoughtSignature"))) return s;
    }
  }
  if (const char *s = morvek_reply_nonempty(morvek_json_object_get(el, "thought_signature"))) return s;
  return morvek_reply_nonempty(morvek_json_object_get(el, "thoughtSignature"));
}

// Fills only fields that are still unset, so it can be called again for the same call: an id of
// "a" is not replaced by a later "b", while a name that arrives later is still picked up.
void morvek_reply_tool_call_fields(const morvek_json_value_t *el, morvek_arena_t *arena,
                                   morvek_api_tool_call_t *tc) {
  if (!tc->id)
    if (const char *s = morvek_reply_nonempty(morvek_json_object_get(el, "id"))) tc->id = morvek_arena_strdup(arena, s);
  const morvek_json_value_t *fn = morvek_json_object_get(el, "function");
  if (!tc->name)
    if (const char *s = morvek_reply_nonempty(morvek_json_object_get(fn, "name")))
      tc->name = morvek_arena_strdup(arena, s);
  if (!tc->thought_signature)
    if (const char *s = morvek_reply_signature(el)) tc->thought_signature = morvek_arena_strdup(arena, s);
}

// ---- Arena texts and tool-call arrays of both accumulators ---------------------

const char *morvek_api_append_text(morvek_arena_t *arena, const char **text, size_t *len, const void *bytes,
                                   size_t count) {
  if (!arena || !text || !len) return nullptr;
  size_t old = (*text && *len) ? *len : 0;
  // Each append builds a complete new copy: "ab" plus "cd" takes 5 bytes with the terminator. The
  // old text is not modified, and a failed allocation leaves text and length as they were.
  char *n = (char *)morvek_arena_alloc(arena, old + count + 1);
  if (!n) return nullptr;
  if (old) memcpy(n, *text, old);
  if (count) memcpy(n + old, bytes, count);
  n[old + count] = '\0';
  *text = n;
  *len = old + count;
  return n;
}

const char *morvek_api_append_text_cap(morvek_arena_t *arena, const char **text, size_t *len, size_t *cap,
                                       const void *bytes, size_t count) {
  if (!arena || !text || !len || !cap) return nullptr;
  size_t old = (*text && *len) ? *len : 0;
  // Appending in place needs a non-zero capacity, which marks the text as a buffer allocated here.
  // Code that points the text at anything else, such as a literal, must set the capacity to 0, or
  // this would write into foreign memory.
  if (*text && *cap && old + count + 1 <= *cap) {
    char *t = const_cast<char *>(*text);  // our own growth buffer
    if (count) memcpy(t + old, bytes, count);
    t[old + count] = '\0';
    *len = old + count;
    return t;
  }
  size_t need = old + count + 1;
  // Doubling keeps the copying low over many small appends. Starting empty, 10 bytes get a 64-byte
  // buffer; at length 60, 3 more bytes still fit with the terminator, while 10 more need 71 and
  // move the text to 128.
  size_t ncap = *cap * 2;
  if (ncap < need) ncap = need;
  if (ncap < 64) ncap = 64;
  char *n = (char *)morvek_arena_alloc(arena, ncap);
  if (!n) return nullptr;
  if (old) memcpy(n, *text, old);
  if (count) memcpy(n + old, bytes, count);
  n[old + count] = '\0';
  *text = n;
  *len = old + count;
  *cap = ncap;
  return n;
}

int morvek_api_grow_tool_calls(morvek_arena_t *arena, morvek_api_result_t *r, size_t count) {
  if (!arena || !r) return -1;
  // The array only grows, and a request for the present size or less succeeds without touching it.
  if (r->tool_call_count >= count) return 0;
  // New slots start zeroed, which the field readers rely on to see them as unset. The existing
  // calls are copied shallowly, so their strings are shared with the old array, but pointers to
  // the old elements no longer reach the live ones.
  auto *n = (morvek_api_tool_call_t *)morvek_arena_calloc(arena, sizeof(morvek_api_tool_call_t) * count);
  if (!n) return -1;
  if (r->tool_call_count) memcpy(n, r->tool_calls, sizeof(morvek_api_tool_call_t) * r->tool_call_count);
  r->tool_calls = n;
  r->tool_call_count = count;
  return 0;
}

// Counts are never negative: anything but a non-negative number is ignored.
void morvek_reply_count(const morvek_json_value_t *v, int32_t *slot) {
  if (!v || (v->type != MORVEK_JSON_INT && v->type != MORVEK_JSON_DOUBLE)) return;
  double d = morvek_json_as_number(v, 0);
  // Written as a negation so that NaN is rejected along with negative numbers.
  if (!(d >= 0)) return;
  // Converting a double outside the int32_t range is undefined, so 3000000000 is stored as
  // 2147483647.
  if (d > 2147483647.0) d = 2147483647.0;
  if (d < -2147483648.0) d = -2147483648.0;
  int32_t x = (int32_t)d;
  // A zero, or a fraction such as 0.7 that truncates to zero, does not wipe out a count reported
  // earlier.
  if (x != 0) *slot = x;
}

void morvek_reply_usage(const morvek_json_value_t *usage, morvek_api_result_t *r) {
  if (!usage || usage->type != MORVEK_JSON_OBJECT) return;
  morvek_reply_count(morvek_json_object_get(usage, "prompt_tokens"), &r->prompt_tokens);
  morvek_reply_count(morvek_json_object_get(usage, "completion_tokens"), &r->completion_tokens);
  morvek_reply_count(morvek_json_object_get(morvek_json_object_get(usage, "prompt_tokens_details"), "cached_tokens"),
             &r->cached_tokens);
  morvek_reply_count(morvek_json_object_get(morvek_json_object_get(usage, "completion_tokens_details"), "reasoning_tokens"),
             &r->reasoning_tokens);
}

int morvek_reply_parse_whole(const char *body, size_t len, morvek_arena_t *arena, morvek_api_result_t *r) {
  // The parsed tree lives in this arena and goes away on return, so whatever the result keeps has
  // to be copied into the caller's arena.
  morvek_arena_ptr tmp(morvek_arena_new(0));
  if (!tmp) return -12;
  const morvek_json_value_t *root = nullptr;
  if (!body || morvek_json_parse(body, len, tmp.get(), &root) != 0 || !root || root->type != MORVEK_JSON_OBJECT)
    return MORVEK_API_ERR_PARSE;
  const morvek_json_value_t *choices = morvek_json_object_get(root, "choices");
  if (!choices || choices->type != MORVEK_JSON_ARRAY) return MORVEK_API_ERR_PARSE;
  const morvek_json_value_t *choice = morvek_json_array_get(choices, 0);
  const morvek_json_value_t *msg = morvek_json_object_get(choice, "message");
  // An empty content string is kept as an empty text, unlike the refusal and reasoning below,
  // which are set only when non-empty.
  if (const morvek_json_value_t *c = morvek_json_object_get(msg, "content"))
    if (const char *s = morvek_reply_dup(arena, c, &r->content_len)) r->content = s;
  if (morvek_reply_nonempty(morvek_json_object_get(msg, "refusal")))
    r->refusal = morvek_reply_dup(arena, morvek_json_object_get(msg, "refusal"), &r->refusal_len);
  if (const char *s = morvek_reply_nonempty(morvek_json_object_get(root, "system_fingerprint")))
    r->system_fingerprint = morvek_arena_strdup(arena, s);
  const morvek_json_value_t *reasoning = morvek_json_object_get(msg, "reasoning");
  const char *key = "reasoning";
  if (!reasoning) {
    reasoning = morvek_json_object_get(msg, "reasoning_content");
    key = "reasoning_content";
  }
  if (morvek_reply_nonempty(reasoning)) {
    r->reasoning = morvek_reply_dup(arena, reasoning, &r->reasoning_len);
    // Records which of the two member names supplied the text; the key is a string literal and
    // needs no copy.
    if (r->reasoning) r->reasoning_key = key;
  }
  const morvek_json_value_t *calls = morvek_json_object_get(msg, "tool_calls");
  if (calls && calls->type == MORVEK_JSON_ARRAY && calls->array.count > 0 &&
      morvek_api_grow_tool_calls(arena, r, calls->array.count) == 0) {
    for (size_t i = 0; i < calls->array.count; i++) {
      const morvek_json_value_t *el = &calls->array.items[i];
      morvek_api_tool_call_t *tc = &r->tool_calls[i];
      morvek_reply_tool_call_fields(el, arena, tc);
      const morvek_json_value_t *fn = morvek_json_object_get(el, "function");
      const morvek_json_value_t *args = morvek_json_object_get(fn, "arguments");
      if (morvek_reply_nonempty(args))
        tc->arguments = morvek_reply_dup(arena, args, &tc->arguments_len);
      // Missing or empty arguments become an empty JSON object, so that the call still carries
      // something parseable.
      if (!tc->arguments) {
        tc->arguments = "{}";
        tc->arguments_len = 2;
      }
      // Malformed arguments only flag the call; it stays in the array with its text unchanged.
      tc->invalid = morvek_json_valid(tc->arguments, tc->arguments_len) ? 0 : 1;
    }
  }
  if (const morvek_json_value_t *fr = morvek_json_object_get(choice, "finish_reason"))
    if (const char *s = morvek_json_as_string(fr, nullptr)) r->finish_reason = morvek_arena_strdup(arena, s);
  morvek_reply_usage(morvek_json_object_get(root, "usage"), r);
  return 0;
}

// Compacts the array in place and reports two counts: `dropped` covers all nameless calls, the
// return value only those that carried an id or arguments. For a named call, an entirely empty
// one, a nameless one with an id and another named one, 2 are kept, `dropped` is 2 and the result
// is 1. Calls from morvek_reply_parse_whole have arguments of at least "{}", so a nameless one
// from there is counted in both.
size_t morvek_reply_settle_calls(morvek_api_result_t *r, morvek_arena_t *arena, size_t *dropped) {
  if (dropped) *dropped = 0;
  if (!r || !r->tool_calls) return 0;
  size_t kept = 0, noticed = 0;
  for (size_t i = 0; i < r->tool_call_count; i++) {
    // Taken by value because the write position trails the read position; `kept` never exceeds
    // `i`, so no unread call is overwritten.
    morvek_api_tool_call_t tc = r->tool_calls[i];
    if (!tc.name || !tc.name[0]) {
      if ((tc.id && tc.id[0]) || tc.arguments_len) noticed++;
      if (dropped) (*dropped)++;
      continue;
    }
    if (!tc.id || !tc.id[0]) {
      // Strict providers refuse an answer whose call id is empty.
      char *id = static_cast<char *>(morvek_arena_alloc(arena, 5 + 24 + 1));
      // The id is "call_" plus 24 hex digits, with the terminator at index 5 + 24 = 29. If the
      // allocation fails, the call is still kept, with its id as it was.
      if (id) {
        memcpy(id, "call_", 5);
        morvek_rand_hex(id + 5, 24);
        id[29] = '\0';
        tc.id = id;
      }
    }
    r->tool_calls[kept++] = tc;
  }
  r->tool_call_count = kept;
  return noticed;
}


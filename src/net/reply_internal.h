// Readers of the members of a chat reply shared by the whole-reply parse and
// the stream accumulator, so both read a tool call, a signature and the usage
// the same way. Internal to net; the two assembly rules stay with their
// callers.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "net/api.h"
#include "runtime/json/json.h"

// The node's text when it is a non-empty string, else NULL.
const char *morvek_reply_nonempty(const morvek_json_value_t *v);
// A string node copied into the arena with its length (NUL bytes kept);
// NULL for anything else or when memory runs out.
const char *morvek_reply_dup(morvek_arena_t *arena, const morvek_json_value_t *v, size_t *len);
// The first non-empty thought signature among the places providers put it.
const char *morvek_reply_signature(const morvek_json_value_t *el);
// Fills the call's id, function name and signature from a tool-call element,
// each only when the call has none yet and the element's value is non-empty.
void morvek_reply_tool_call_fields(const morvek_json_value_t *el, morvek_arena_t *arena,
                                   morvek_api_tool_call_t *tc);
// Stores a token count: a non-zero, non-negative number (capped to int32);
// anything else leaves the slot as it is.
void morvek_reply_count(const morvek_json_value_t *v, int32_t *slot);
// Stores the four token counts of a `usage` object; a count is stored only
// when it is a non-zero, non-negative number. Anything but an object is
// ignored.
void morvek_reply_usage(const morvek_json_value_t *usage, morvek_api_result_t *r);

// One parsed chat-completions stream event applied to `r` (the accumulator
// behind morvek_api_chat_chunk_ex, with its results but "[DONE]").
int morvek_reply_apply_chunk(const morvek_json_value_t *root, morvek_arena_t *arena, morvek_api_result_t *r);

// The whole (non-streamed) chat reply `body` assembled into `r`, its strings
// in `arena`. 0, or -1211 when the body is not a chat reply (not JSON, not an
// object, or without a `choices` array), with the result left as it was.
int morvek_reply_parse_whole(const char *body, size_t len, morvek_arena_t *arena, morvek_api_result_t *r);

// A complete reply's tool calls made fit to send back: a call without an id
// gets "call_" and 24 random hex digits (in `arena`); a call without a name
// is dropped (the records after it move up). Returns the number of dropped
// calls that carried an id or arguments; *dropped (may be NULL) gets every
// dropped record, empty ones of index gaps included.
size_t morvek_reply_settle_calls(morvek_api_result_t *r, morvek_arena_t *arena, size_t *dropped);

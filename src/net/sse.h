// Server-sent-events parser (fixed line and event caps, JSON-aware line
// joining) and the chat-completions stream accumulator that applies one event
// to a reply. The parser never allocates after creation and never holds more
// than one line and one event; the accumulator never grows a text by copying
// it whole for every delta.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "net/api.h"
#include "runtime/core/arena.h"

enum {
  MORVEK_SSE_LINE_DEFAULT = 65536,
  MORVEK_SSE_EVENT_DEFAULT = 524288,
  MORVEK_SSE_NAME_MAX = 256,
};

// Cap of the texts one streamed reply accumulates, as for a buffered body.
enum { MORVEK_API_REPLY_MAX = 67108864 };

struct morvek_sse_event_t {
  const char *name;  // NULL when the event had no "event:" line
  const char *data;  // NUL-terminated
  size_t len;
};

// A negative return stops the feed.
typedef int (*morvek_sse_event_fn)(const morvek_sse_event_t *event, void *user);

struct morvek_sse_parser_t {
  morvek_arena_t *arena;
  morvek_sse_event_fn callback;
  void *user;
  size_t line_cap, event_cap;
  char *line;
  size_t line_len;
  int32_t line_overflow;
  char name[MORVEK_SSE_NAME_MAX];
  char *data;
  size_t data_len;
  int32_t event_overflow;
  int32_t truncated;  // sticky: some line or event overflowed
  int32_t in_string, escape;
  // Whether the current line carries data (a "data:" line, or a first line of
  // an event starting with "{" or "["): 0 not known yet, 1 yes, 2 no. Quoting
  // is tracked only in such lines, so a stray quote in a comment, an "event:"
  // or an "id:" line cannot join the lines after it.
  int32_t line_kind;
};

// Parser in `arena` (no destructor). Caps of 0 mean the defaults above.
// NULL for a NULL arena or when the buffers cannot be had.
morvek_sse_parser_t *morvek_sse_parser_new(morvek_arena_t *arena, morvek_sse_event_fn cb, void *user,
                                           size_t line_cap, size_t event_cap);
// 0, -4 (interrupted) or -1201 (callback stopped, or an event overflowed).
int morvek_sse_parser_feed(morvek_sse_parser_t *p, const void *bytes, size_t len);
void morvek_sse_parser_reset(morvek_sse_parser_t *p);
int morvek_sse_parser_truncated(const morvek_sse_parser_t *p);

// Applies one chat-completions event; 1 for "[DONE]", -1201 when its text
// would take the reply's texts (content, reasoning, refusal and tool-call
// arguments together) past MORVEK_API_REPLY_MAX, -1211 when it names a
// tool-call index of MORVEK_API_TOOL_CALLS_MAX or more, else 0 (an event
// that is not JSON changes nothing). The event is parsed
// in a scratch arena of its own; only kept texts reach `arena`.
int morvek_api_chat_chunk(const morvek_sse_event_t *event, morvek_arena_t *arena, morvek_api_result_t *result);
// The same with the caller's scratch arena, which it resets afterwards.
int morvek_api_chat_chunk_ex(const morvek_sse_event_t *event, morvek_arena_t *scratch, morvek_arena_t *arena,
                             morvek_api_result_t *result);
// End of a stream: flags every tool call whose arguments (or "{}") do not
// parse as JSON. Run once all pieces have arrived.
void morvek_api_chat_finish(morvek_api_result_t *result, morvek_arena_t *scratch);

// Makes the tool-call array hold at least `count` records. 0 or -1.
int morvek_api_grow_tool_calls(morvek_arena_t *arena, morvek_api_result_t *result, size_t count);
// Appends to an arena text kept as pointer and length, copying the old text.
// NULL (text unchanged) when memory runs out.
const char *morvek_api_append_text(morvek_arena_t *arena, const char **text, size_t *len, const void *bytes,
                                   size_t count);
// As morvek_api_append_text with a capacity that at least doubles on growth.
const char *morvek_api_append_text_cap(morvek_arena_t *arena, const char **text, size_t *len, size_t *cap,
                                       const void *bytes, size_t count);

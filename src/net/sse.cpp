// Server-sent-events parser and the chat-completions stream accumulator.
// Must never write past a cap (an over-long line is dropped, an over-long
// event stops the feed), never parse an event into the call's arena, and
// never allocate a tool-call record for an index beyond the fixed limit.
#include "net/sse.h"

#include <string.h>

#include "net/reply_internal.h"
#include "runtime/json/json.h"

namespace {

// 1 for the bytes that need more than a copy into the line.
struct byte_classes {
  uint8_t special[256] = {};
  constexpr byte_classes() {
    special[(unsigned char)'\n'] = 1;
    special[(unsigned char)'\r'] = 1;
    special[(unsigned char)'"'] = 1;
    special[(unsigned char)'\\'] = 1;
  }
};
constexpr byte_classes s_classes;

void put_bytes(morvek_sse_parser_t *p, const uint8_t *b, size_t n) {
  if (p->line_overflow || n == 0) return;
  if (p->line_len + n < p->line_cap) {
    memcpy(p->line + p->line_len, b, n);
    p->line_len += n;
    return;
  }
  p->line_overflow = 1;
  p->truncated = 1;
}

void overflow_event(morvek_sse_parser_t *p) {
  if (!p->event_overflow) {
    p->event_overflow = 1;
    p->truncated = 1;
  }
}

void append_data(morvek_sse_parser_t *p, const char *v, size_t n) {
  if (p->event_overflow) return;
  if (p->data_len + n + 1 < p->event_cap) {
    memcpy(p->data + p->data_len, v, n);
    p->data_len += n;
    p->data[p->data_len++] = '\n';
  } else {
    overflow_event(p);
  }
}

void clear_event(morvek_sse_parser_t *p) {
  p->name[0] = '\0';
  p->data_len = 0;
  p->event_overflow = 0;
}

void clear_line(morvek_sse_parser_t *p) {
  p->line_len = 0;
  p->line_overflow = 0;
  p->in_string = 0;
  p->escape = 0;
  p->line_kind = 0;
}

// Decided at the line's first quote or backslash: by then its first bytes
// are fixed (a "data:" prefix holds neither).
bool carries_data(const morvek_sse_parser_t *p) {
  if (p->line_len >= 5 && memcmp(p->line, "data:", 5) == 0) return true;
  return p->line_len >= 1 && (p->line[0] == '{' || p->line[0] == '[') && p->data_len == 0;
}

// 0 to go on, -1201 to stop the feed.
int dispatch(morvek_sse_parser_t *p) {
  if (p->event_overflow) {
    clear_event(p);
    clear_line(p);
    return MORVEK_API_ERR_STOPPED;
  }
  if (p->data_len == 0) return 0;
  size_t n = p->data_len;
  while (n > 0 && (p->data[n - 1] == '\n' || p->data[n - 1] == '\r')) n--;
  p->data[n] = '\0';
  morvek_sse_event_t ev = {p->name[0] ? p->name : nullptr, p->data, n};
  int rc = p->callback ? p->callback(&ev, p->user) : 0;
  p->name[0] = '\0';
  p->data_len = 0;
  return rc < 0 ? MORVEK_API_ERR_STOPPED : 0;
}

// A "data:" line appends its value and a line feed, so even an empty value
// leaves data_len above 0 and the event is dispatched (with empty data).
int end_line(morvek_sse_parser_t *p) {
  int rc = 0;
  const char *l = p->line;
  size_t n = p->line_len;
  if (p->line_overflow) {
    // dropped
  } else if (n == 0) {
    rc = dispatch(p);
  } else if (l[0] == ':') {
    // comment
  } else if (n >= 5 && memcmp(l, "data:", 5) == 0) {
    size_t off = 5;
    if (off < n && l[off] == ' ') off++;
    append_data(p, l + off, n - off);
  } else if (n >= 6 && memcmp(l, "event:", 6) == 0) {
    size_t off = 6;
    if (off < n && l[off] == ' ') off++;
    size_t vn = n - off;
    if (vn > MORVEK_SSE_NAME_MAX - 1) vn = MORVEK_SSE_NAME_MAX - 1;
    memcpy(p->name, l + off, vn);
    p->name[vn] = '\0';
  } else if (p->data_len == 0 && (l[0] == '{' || l[0] == '[')) {
    if (n + 1 < p->event_cap) {
      memcpy(p->data, l, n);
      p->data[n] = '\n';
      p->data_len = n + 1;
    } else {
      overflow_event(p);
    }
  }
  clear_line(p);
  return rc;
}

}  // namespace

morvek_sse_parser_t *morvek_sse_parser_new(morvek_arena_t *arena, morvek_sse_event_fn cb, void *user,
                                           size_t line_cap, size_t event_cap) {
  if (!arena) return nullptr;
  if (line_cap == 0) line_cap = MORVEK_SSE_LINE_DEFAULT;
  if (event_cap == 0) event_cap = MORVEK_SSE_EVENT_DEFAULT;
  auto *p = (morvek_sse_parser_t *)morvek_arena_calloc(arena, sizeof(morvek_sse_parser_t));
  if (!p) return nullptr;
  p->line = (char *)morvek_arena_calloc(arena, line_cap);
  p->data = (char *)morvek_arena_calloc(arena, event_cap);
  if (!p->line || !p->data) return nullptr;
  p->arena = arena;
  p->callback = cb;
  p->user = user;
  p->line_cap = line_cap;
  p->event_cap = event_cap;
  return p;
}

int morvek_sse_parser_feed(morvek_sse_parser_t *p, const void *bytes, size_t len) {
  if (!p) return -22;
  if (len == 0) return 0;
  const uint8_t *b = (const uint8_t *)bytes;
  size_t i = 0;
  while (i < len) {
    if ((i & 511) == 0 && morvek_intr_check()) return -4;
    size_t seg_end = (i | 511) + 1;
    if (seg_end > len) seg_end = len;
    while (i < seg_end) {
      uint8_t c = b[i];
      if (!s_classes.special[c]) {
        size_t j = i + 1;
        while (j < seg_end && !s_classes.special[b[j]]) j++;
        p->escape = 0;
        put_bytes(p, b + i, j - i);
        i = j;
        continue;
      }
      i++;
      if (c == '\r') continue;
      if (c == '\n') {
        // Once a line has overflowed, its next LF ends it whatever the quoting:
        // no single quote may swallow the rest of the stream.
        if (p->in_string && !p->line_overflow) {
          if (p->line_len + 2 < p->line_cap) {
            p->line[p->line_len++] = '\\';
            p->line[p->line_len++] = 'n';
          } else {
            p->line_overflow = 1;
            p->truncated = 1;
          }
          p->escape = 0;
          continue;
        }
        int rc = end_line(p);
        if (rc) return rc;
        continue;
      }
      if (p->line_kind == 0) p->line_kind = carries_data(p) ? 1 : 2;
      if (p->line_kind == 2) {
        // not a data line: no quoting state
      } else if (p->escape) {
        p->escape = 0;
      } else if (c == '\\' && p->in_string) {
        p->escape = 1;
      } else if (c == '"') {
        p->in_string = !p->in_string;
      }
      put_bytes(p, &c, 1);
    }
  }
  return 0;
}

void morvek_sse_parser_reset(morvek_sse_parser_t *p) {
  if (!p) return;
  clear_event(p);
  clear_line(p);
}

int morvek_sse_parser_truncated(const morvek_sse_parser_t *p) { return p ? p->truncated : 0; }

// ---- Accumulator ----------------------------------------------------------------

namespace {

size_t str_len(const morvek_json_value_t *v) { return v->string.len; }

// Bytes of text the reply holds: content, reasoning, refusal and every tool
// call's arguments.
size_t reply_bytes(const morvek_api_result_t *r) {
  size_t n = r->content_len + r->reasoning_len + r->refusal_len;
  for (size_t i = 0; i < r->tool_call_count; i++) n += r->tool_calls[i].arguments_len;
  return n;
}

bool over_cap(const morvek_api_result_t *r, size_t more) { return reply_bytes(r) + more > MORVEK_API_REPLY_MAX; }

// 0, -1201 when the arguments would take the reply past its cap, or -1211
// for an index beyond the records a reply keeps (a call that would be lost).
int apply_tool_call(const morvek_json_value_t *el, morvek_arena_t *arena, morvek_api_result_t *r) {
  if (!el || el->type != MORVEK_JSON_OBJECT) return 0;
  // A missing index is 0; one that is not a number says nothing about where
  // the piece belongs, so the element is skipped rather than merged into 0.
  const morvek_json_value_t *iv = morvek_json_object_get(el, "index");
  if (iv && iv->type != MORVEK_JSON_INT && iv->type != MORVEK_JSON_DOUBLE) return 0;
  double idx = morvek_json_as_number(iv, 0);
  if (!(idx >= 0)) return 0;
  if (idx >= (double)MORVEK_API_TOOL_CALLS_MAX) return MORVEK_API_ERR_PARSE;
  size_t i = (size_t)idx;
  if (r->tool_call_count < i + 1 && morvek_api_grow_tool_calls(arena, r, i + 1) != 0) return 0;
  morvek_api_tool_call_t *tc = &r->tool_calls[i];
  const morvek_json_value_t *args = morvek_json_object_get(morvek_json_object_get(el, "function"), "arguments");
  if (morvek_reply_nonempty(args)) {
    if (over_cap(r, str_len(args))) return MORVEK_API_ERR_STOPPED;
    morvek_api_append_text_cap(arena, &tc->arguments, &tc->arguments_len, &tc->arguments_cap, args->string.str,
                               str_len(args));
  }
  morvek_reply_tool_call_fields(el, arena, tc);
  return 0;
}

}  // namespace

int morvek_api_chat_chunk_ex(const morvek_sse_event_t *ev, morvek_arena_t *scratch, morvek_arena_t *arena,
                             morvek_api_result_t *r) {
  if (!ev || !ev->data) return 0;
  if (ev->len == 6 && memcmp(ev->data, "[DONE]", 6) == 0) return 1;
  if (!scratch || !arena || !r || ev->len == 0) return 0;
  const morvek_json_value_t *root = nullptr;
  int rc = 0;
  if (morvek_json_parse(ev->data, ev->len, scratch, &root) == 0 && root) rc = morvek_reply_apply_chunk(root, arena, r);
  morvek_arena_reset(scratch);
  return rc;
}

int morvek_reply_apply_chunk(const morvek_json_value_t *root, morvek_arena_t *arena, morvek_api_result_t *r) {
  const morvek_json_value_t *choice = morvek_json_array_get(morvek_json_object_get(root, "choices"), 0);
  const morvek_json_value_t *delta = morvek_json_object_get(choice, "delta");
  const morvek_json_value_t *v;
  // The texts of one reply are capped together, like a buffered body: past
  // the cap the stream stops for good (the same reply would come again).
  const morvek_json_value_t *texts[] = {morvek_json_object_get(delta, "content"),
                                        morvek_json_object_get(delta, "refusal"),
                                        morvek_json_object_get(delta, "reasoning"),
                                        morvek_json_object_get(delta, "reasoning_content")};
  size_t more = 0;
  for (const morvek_json_value_t *t : texts)
    if (morvek_reply_nonempty(t)) more += str_len(t);
  if (more && over_cap(r, more)) return MORVEK_API_ERR_STOPPED;
  if (morvek_reply_nonempty(v = morvek_json_object_get(delta, "content")))
    morvek_api_append_text_cap(arena, &r->content, &r->content_len, &r->content_cap, v->string.str, str_len(v));
  if (morvek_reply_nonempty(v = morvek_json_object_get(delta, "refusal")))
    morvek_api_append_text_cap(arena, &r->refusal, &r->refusal_len, &r->refusal_cap, v->string.str, str_len(v));
  if (!r->system_fingerprint)
    if (const char *s = morvek_reply_nonempty(morvek_json_object_get(root, "system_fingerprint")))
      r->system_fingerprint = morvek_arena_strdup(arena, s);
  if (morvek_reply_nonempty(v = morvek_json_object_get(delta, "reasoning"))) {
    if (morvek_api_append_text_cap(arena, &r->reasoning, &r->reasoning_len, &r->reasoning_cap, v->string.str,
                                   str_len(v)) &&
        !r->reasoning_key)
      r->reasoning_key = "reasoning";
  }
  if (morvek_reply_nonempty(v = morvek_json_object_get(delta, "reasoning_content"))) {
    if (morvek_api_append_text_cap(arena, &r->reasoning, &r->reasoning_len, &r->reasoning_cap, v->string.str,
                                   str_len(v)) &&
        !r->reasoning_key)
      r->reasoning_key = "reasoning_content";
  }
  if (const char *fr = morvek_reply_nonempty(morvek_json_object_get(choice, "finish_reason"))) {
    if (!r->finish_reason || strcmp(r->finish_reason, fr) != 0) {
      const char *c = morvek_arena_strdup(arena, fr);
      if (c) r->finish_reason = c;
    }
  }
  const morvek_json_value_t *calls = morvek_json_object_get(delta, "tool_calls");
  if (calls && calls->type == MORVEK_JSON_ARRAY)
    for (size_t k = 0; k < calls->array.count; k++)
      if (int rc = apply_tool_call(&calls->array.items[k], arena, r); rc != 0) return rc;
  morvek_reply_usage(morvek_json_object_get(root, "usage"), r);
  return 0;
}

int morvek_api_chat_chunk(const morvek_sse_event_t *ev, morvek_arena_t *arena, morvek_api_result_t *r) {
  if (ev && ev->data && ev->len == 6 && memcmp(ev->data, "[DONE]", 6) == 0) return 1;
  morvek_arena_ptr scratch(morvek_arena_new(ev && ev->len > 16384 ? ev->len * 4 : 0));
  if (!scratch) return 0;
  return morvek_api_chat_chunk_ex(ev, scratch.get(), arena, r);
}

void morvek_api_chat_finish(morvek_api_result_t *r, morvek_arena_t *scratch) {
  (void)scratch;
  if (!r) return;
  for (size_t i = 0; i < r->tool_call_count; i++) {
    morvek_api_tool_call_t *tc = &r->tool_calls[i];
    const char *t = (tc->arguments && tc->arguments_len) ? tc->arguments : "{}";
    size_t n = (tc->arguments && tc->arguments_len) ? tc->arguments_len : 2;
    tc->invalid = morvek_json_valid(t, n) ? 0 : 1;
  }
}

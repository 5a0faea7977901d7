// Server-sent-events parser and the chat-completions stream accumulator.
// Must never write past a cap (an over-long line is dropped, an over-long
// event stops the feed), never parse an event into the call's arena, and
// never allocate a tool-call record for an index beyond the fixed limit.
#include "net/sse.h"

#include <string.h>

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
        if (p->in_string) {
          if (!p->line_overflow) {
            if (p->line_len + 2 < p->line_cap) {
              p->line[p->line_len++] = '\\';
              p->line[p->line_len++] = 'n';
            } else {
              p->line_overflow = 1;
              p->truncated = 1;
            }
          }
          p->escape = 0;
          continue;
        }
        int rc = end_line(p);
        if (rc) return rc;
        continue;
      }
      if (p->escape)
        p->escape = 0;
      else if (c == '\\' && p->in_string)
        p->escape = 1;
      else if (c == '"')
        p->in_string = !p->in_string;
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

const char *morvek_api_append_text(morvek_arena_t *arena, const char **text, size_t *len, const void *bytes,
                                   size_t count) {
  if (!arena || !text || !len) return nullptr;
  size_t old = (*text && *len) ? *len : 0;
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
  if (*text && *cap && old + count + 1 <= *cap) {
    char *t = const_cast<char *>(*text);  // our own growth buffer
    if (count) memcpy(t + old, bytes, count);
    t[old + count] = '\0';
    *len = old + count;
    return t;
  }
  size_t need = old + count + 1;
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
  if (r->tool_call_count >= count) return 0;
  auto *n = (morvek_api_tool_call_t *)morvek_arena_calloc(arena, sizeof(morvek_api_tool_call_t) * count);
  if (!n) return -1;
  if (r->tool_call_count) memcpy(n, r->tool_calls, sizeof(morvek_api_tool_call_t) * r->tool_call_count);
  r->tool_calls = n;
  r->tool_call_count = count;
  return 0;
}

namespace {

const char *nonempty(const morvek_json_value_t *v) {
  const char *s = morvek_json_as_string(v, nullptr);
  return (s && *s) ? s : nullptr;
}

size_t str_len(const morvek_json_value_t *v) { return v->string.len; }

// The first non-empty signature among the places providers put it.
const char *signature_of(const morvek_json_value_t *el) {
  const morvek_json_value_t *extra = morvek_json_object_get(el, "extra_content");
  if (extra && extra->type == MORVEK_JSON_OBJECT) {
    const morvek_json_value_t *g = morvek_json_object_get(extra, "google");
    if (g && g->type == MORVEK_JSON_OBJECT) {
      if (const char *s = nonempty(morvek_json_object_get(g, "thought_signature"))) return s;
      if (const char *s = nonempty(morvek_json_object_get(g, "thoughtSignature"))) return s;
    }
  }
  if (const char *s = nonempty(morvek_json_object_get(el, "thought_signature"))) return s;
  return nonempty(morvek_json_object_get(el, "thoughtSignature"));
}

void apply_tool_call(const morvek_json_value_t *el, morvek_arena_t *arena, morvek_api_result_t *r) {
  if (!el || el->type != MORVEK_JSON_OBJECT) return;
  double idx = morvek_json_as_number(morvek_json_object_get(el, "index"), 0);
  if (!(idx >= 0) || idx >= (double)MORVEK_API_TOOL_CALLS_MAX) return;
  size_t i = (size_t)idx;
  if (r->tool_call_count < i + 1 && morvek_api_grow_tool_calls(arena, r, i + 1) != 0) return;
  morvek_api_tool_call_t *tc = &r->tool_calls[i];
  if (!tc->id)
    if (const char *s = nonempty(morvek_json_object_get(el, "id"))) tc->id = morvek_arena_strdup(arena, s);
  const morvek_json_value_t *fn = morvek_json_object_get(el, "function");
  if (!tc->name)
    if (const char *s = nonempty(morvek_json_object_get(fn, "name"))) tc->name = morvek_arena_strdup(arena, s);
  const morvek_json_value_t *args = morvek_json_object_get(fn, "arguments");
  if (nonempty(args))
    morvek_api_append_text_cap(arena, &tc->arguments, &tc->arguments_len, &tc->arguments_cap, args->string.str,
                               str_len(args));
  if (!tc->thought_signature)
    if (const char *s = signature_of(el)) tc->thought_signature = morvek_arena_strdup(arena, s);
}

void store_usage(const morvek_json_value_t *v, int32_t *slot) {
  if (!v) return;
  double d = morvek_json_as_number(v, 0);
  if (!(d == d)) return;
  if (d > 2147483647.0) d = 2147483647.0;
  if (d < -2147483648.0) d = -2147483648.0;
  int32_t x = (int32_t)d;
  if (x != 0) *slot = x;
}

}  // namespace

int morvek_api_chat_chunk_ex(const morvek_sse_event_t *ev, morvek_arena_t *scratch, morvek_arena_t *arena,
                             morvek_api_result_t *r) {
  if (!ev || !ev->data) return 0;
  if (ev->len == 6 && memcmp(ev->data, "[DONE]", 6) == 0) return 1;
  if (!scratch || !arena || !r || ev->len == 0) return 0;
  const morvek_json_value_t *root = nullptr;
  if (morvek_json_parse(ev->data, ev->len, scratch, &root) != 0 || !root) {
    morvek_arena_reset(scratch);
    return 0;
  }
  const morvek_json_value_t *choice = morvek_json_array_get(morvek_json_object_get(root, "choices"), 0);
  const morvek_json_value_t *delta = morvek_json_object_get(choice, "delta");
  const morvek_json_value_t *v;
  if (nonempty(v = morvek_json_object_get(delta, "content")))
    morvek_api_append_text_cap(arena, &r->content, &r->content_len, &r->content_cap, v->string.str, str_len(v));
  if (nonempty(v = morvek_json_object_get(delta, "refusal")))
    morvek_api_append_text_cap(arena, &r->refusal, &r->refusal_len, &r->refusal_cap, v->string.str, str_len(v));
  if (!r->system_fingerprint)
    if (const char *s = nonempty(morvek_json_object_get(root, "system_fingerprint")))
      r->system_fingerprint = morvek_arena_strdup(arena, s);
  if (nonempty(v = morvek_json_object_get(delta, "reasoning"))) {
    if (morvek_api_append_text_cap(arena, &r->reasoning, &r->reasoning_len, &r->reasoning_cap, v->string.str,
                                   str_len(v)) &&
        !r->reasoning_key)
      r->reasoning_key = "reasoning";
  }
  if (nonempty(v = morvek_json_object_get(delta, "reasoning_content"))) {
    if (morvek_api_append_text_cap(arena, &r->reasoning, &r->reasoning_len, &r->reasoning_cap, v->string.str,
                                   str_len(v)) &&
        !r->reasoning_key)
      r->reasoning_key = "reasoning_content";
  }
  if (const char *fr = nonempty(morvek_json_object_get(choice, "finish_reason"))) {
    if (!r->finish_reason || strcmp(r->finish_reason, fr) != 0) {
      const char *c = morvek_arena_strdup(arena, fr);
      if (c) r->finish_reason = c;
    }
  }
  const morvek_json_value_t *calls = morvek_json_object_get(delta, "tool_calls");
  if (calls && calls->type == MORVEK_JSON_ARRAY)
    for (size_t k = 0; k < calls->array.count; k++) apply_tool_call(&calls->array.items[k], arena, r);
  const morvek_json_value_t *usage = morvek_json_object_get(root, "usage");
  if (usage && usage->type == MORVEK_JSON_OBJECT) {
    store_usage(morvek_json_object_get(usage, "prompt_tokens"), &r->prompt_tokens);
    store_usage(morvek_json_object_get(usage, "completion_tokens"), &r->completion_tokens);
    store_usage(morvek_json_object_get(morvek_json_object_get(usage, "prompt_tokens_details"), "cached_tokens"),
                &r->cached_tokens);
    store_usage(
        morvek_json_object_get(morvek_json_object_get(usage, "completion_tokens_details"), "reasoning_tokens"),
        &r->reasoning_tokens);
  }
  morvek_arena_reset(scratch);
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

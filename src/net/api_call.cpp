// Provider call: validates a chat request, serialises it once, sends it on
// the caller's thread or through the API worker pool, feeds the streamed
// reply to the parser and the callbacks, and retries by the retry policy.
// Never sends an unchecked request, never prints the key, never sends the key
// in clear to a remote host, and never re-sends a reply the user has seen.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "net/api.h"
#include "net/api_pool.h"
#include "net/model_caps.h"
#include "net/sse.h"
#include "net/url.h"
#include "runtime/crypto/hmac.h"
#include "runtime/json/json.h"
#include "runtime/core/signals.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "runtime/text/utf8.h"

namespace {

bool starts(const char *s, const char *prefix) { return s && strncmp(s, prefix, strlen(prefix)) == 0; }

bool nonempty(const char *s) { return s && *s; }

struct call_state {
  const morvek_api_options_t *opts;
  morvek_arena_t *arena;
  morvek_arena_t *scratch;  // one event at a time
  morvek_api_result_t *result;
  morvek_api_text_cb on_content, on_reasoning;
  void *user;
  morvek_sse_parser_t *parser;
  int done;       // "[DONE]" seen
  int delivered;  // text of this attempt reached a callback
  int stopped;    // a callback or a parser cap stopped the stream
};

bool loopback_host(const char *host) {
  if (strcmp(host, "localhost") == 0 || strcmp(host, "::1") == 0) return true;
  struct in_addr a;
  if (inet_pton(AF_INET, host, &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

const char *dup_string(morvek_arena_t *arena, const morvek_json_value_t *v, size_t *len) {
  if (!v || v->type != MORVEK_JSON_STRING) return nullptr;
  char *s = (char *)morvek_arena_alloc(arena, v->string.len + 1);
  if (!s) return nullptr;
  memcpy(s, v->string.str, v->string.len);
  s[v->string.len] = '\0';
  if (len) *len = v->string.len;
  return s;
}

const char *nonempty_json(const morvek_json_value_t *v) {
  const char *s = morvek_json_as_string(v, nullptr);
  return (s && *s) ? s : nullptr;
}

const char *signature_of(const morvek_json_value_t *el) {
  const morvek_json_value_t *extra = morvek_json_object_get(el, "extra_content");
  if (extra && extra->type == MORVEK_JSON_OBJECT) {
    const morvek_json_value_t *g = morvek_json_object_get(extra, "google");
    if (g && g->type == MORVEK_JSON_OBJECT) {
      if (const char *s = nonempty_json(morvek_json_object_get(g, "thought_signature"))) return s;
      if (const char *s = nonempty_json(morvek_json_object_get(g, "thoughtSignature"))) return s;
    }
  }
  if (const char *s = nonempty_json(morvek_json_object_get(el, "thought_signature"))) return s;
  return nonempty_json(morvek_json_object_get(el, "thoughtSignature"));
}

void usage_slot(const morvek_json_value_t *v, int32_t *slot) {
  double d = morvek_json_as_number(v, 0);
  if (d > 2147483647.0) d = 2147483647.0;
  if (d < -2147483648.0) d = -2147483648.0;
  int32_t x = (int32_t)d;
  if (x) *slot = x;
}

// A whole (non-streamed) chat reply; a body that does not parse leaves the
// result empty.
void parse_whole(const char *body, size_t len, morvek_arena_t *arena, morvek_api_result_t *r) {
  morvek_arena_ptr tmp(morvek_arena_new(0));
  if (!tmp || !body) return;
  const morvek_json_value_t *root = nullptr;
  if (morvek_json_parse(body, len, tmp.get(), &root) != 0 || !root) return;
  const morvek_json_value_t *choice = morvek_json_array_get(morvek_json_object_get(root, "choices"), 0);
  const morvek_json_value_t *msg = morvek_json_object_get(choice, "message");
  if (const morvek_json_value_t *c = morvek_json_object_get(msg, "content"))
    if (const char *s = dup_string(arena, c, &r->content_len)) r->content = s;
  if (nonempty_json(morvek_json_object_get(msg, "refusal")))
    r->refusal = dup_string(arena, morvek_json_object_get(msg, "refusal"), &r->refusal_len);
  if (const char *s = nonempty_json(morvek_json_object_get(root, "system_fingerprint")))
    r->system_fingerprint = morvek_arena_strdup(arena, s);
  const morvek_json_value_t *reasoning = morvek_json_object_get(msg, "reasoning");
  const char *key = "reasoning";
  if (!reasoning) {
    reasoning = morvek_json_object_get(msg, "reasoning_content");
    key = "reasoning_content";
  }
  if (nonempty_json(reasoning)) {
    r->reasoning = dup_string(arena, reasoning, &r->reasoning_len);
    if (r->reasoning) r->reasoning_key = key;
  }
  const morvek_json_value_t *calls = morvek_json_object_get(msg, "tool_calls");
  if (calls && calls->type == MORVEK_JSON_ARRAY && calls->array.count > 0 &&
      morvek_api_grow_tool_calls(arena, r, calls->array.count) == 0) {
    for (size_t i = 0; i < calls->array.count; i++) {
      const morvek_json_value_t *el = &calls->array.items[i];
      morvek_api_tool_call_t *tc = &r->tool_calls[i];
      if (const char *s = nonempty_json(morvek_json_object_get(el, "id"))) tc->id = morvek_arena_strdup(arena, s);
      const morvek_json_value_t *fn = morvek_json_object_get(el, "function");
      if (const char *s = nonempty_json(morvek_json_object_get(fn, "name"))) tc->name = morvek_arena_strdup(arena, s);
      if (const char *s = signature_of(el)) tc->thought_signature = morvek_arena_strdup(arena, s);
      const morvek_json_value_t *args = morvek_json_object_get(fn, "arguments");
      if (nonempty_json(args))
        tc->arguments = dup_string(arena, args, &tc->arguments_len);
      if (!tc->arguments) {
        tc->arguments = "{}";
        tc->arguments_len = 2;
      }
      tc->invalid = morvek_json_valid(tc->arguments, tc->arguments_len) ? 0 : 1;
    }
  }
  if (const morvek_json_value_t *fr = morvek_json_object_get(choice, "finish_reason"))
    if (const char *s = morvek_json_as_string(fr, nullptr)) r->finish_reason = morvek_arena_strdup(arena, s);
  const morvek_json_value_t *usage = morvek_json_object_get(root, "usage");
  if (usage && usage->type == MORVEK_JSON_OBJECT) {
    usage_slot(morvek_json_object_get(usage, "prompt_tokens"), &r->prompt_tokens);
    usage_slot(morvek_json_object_get(usage, "completion_tokens"), &r->completion_tokens);
    usage_slot(morvek_json_object_get(morvek_json_object_get(usage, "prompt_tokens_details"), "cached_tokens"),
               &r->cached_tokens);
    usage_slot(
        morvek_json_object_get(morvek_json_object_get(usage, "completion_tokens_details"), "reasoning_tokens"),
        &r->reasoning_tokens);
  }
}

// The extra header block, or NULL when no line was written.
const char *header_block(const morvek_api_options_t *o, morvek_arena_t *arena) {
  std::string h;
  try {
    if (nonempty(o->api_key)) h += std::string("Authorization: Bearer ") + o->api_key + "\r\n";
    h += "User-Agent: morvek/0.1\r\n";
    if (nonempty(o->client_header_name) && o->client_header_value) {
      if (morvek_api_has_crlf(o->client_header_name) || morvek_api_has_crlf(o->client_header_value))
        morvek_term_printf(stderr, "[api] client_header contains CR/LF, skipped.\n");
      else
        h += std::string(o->client_header_name) + ": " + o->client_header_value + "\r\n";
    }
    if (nonempty(o->request_id_header_name)) {
      if (morvek_api_has_crlf(o->request_id_header_name)) {
        morvek_term_printf(stderr, "[api] request_id_header_name contains CR/LF, skipped.\n");
      } else {
        char id[9];
        morvek_rand_hex(id, 8);
        h += std::string(o->request_id_header_name) + ": " + id + "\r\n";
      }
    }
  } catch (...) {
    return nullptr;
  }
  return morvek_arena_strndup(arena, h.data(), h.size());
}

void truncation_notice(const morvek_sse_parser_t *p) {
  if (morvek_sse_parser_truncated(p))
    morvek_term_printf(stderr,
                       "morvek: stream truncated by internal parser limits (64 KiB line / 512 KiB event) — "
                       "assistant output may be incomplete for this turn\n");
}

}  // namespace

// ---- Pieces shared with the other provider roads -------------------------------

void morvek_api_pump(void) {
  // The terminal belongs to the main thread; subagent threads must not read keys.
  if ((pid_t)syscall(SYS_gettid) == getpid()) morvek_keys_pump();
}

volatile int *morvek_api_install_interrupt(const morvek_api_options_t *opts) {
  volatile int *flag = (opts && opts->interrupt) ? opts->interrupt : &morvek_sig_interrupt_level;
  morvek_intr_install(flag);
  return flag;
}

int morvek_api_parse_base(const char *api_base, morvek_api_endpoint_t *out) {
  if (!api_base || !out) return -22;
  morvek_url_t u;
  if (morvek_url_parse(api_base, &u) != 0) return -22;
  memset(out, 0, sizeof *out);
  snprintf(out->host, sizeof out->host, "%s", u.host);
  out->port = u.port;
  out->tls = u.tls;
  std::string path = u.path;
  if (path == "/") path.clear();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  snprintf(out->base_path, sizeof out->base_path, "%s", path.c_str());
  return 0;
}

int morvek_api_check_parts(const morvek_api_request_t *req) {
  if (!req) return 0;
  for (size_t i = 0; req->messages && i < req->message_count; i++) {
    const morvek_api_message_t &m = req->messages[i];
    if (!m.parts || m.part_count == 0) continue;
    if (m.role != MORVEK_API_ROLE_USER || m.content) return MORVEK_API_ERR_PARTS;
    for (size_t k = 0; k < m.part_count; k++) {
      const morvek_api_content_part_t &p = m.parts[k];
      switch (p.type) {
        case MORVEK_API_PART_TEXT:
          if (!p.text) return MORVEK_API_ERR_PARTS;
          break;
        case MORVEK_API_PART_IMAGE:
        case MORVEK_API_PART_FILE_DATA:
          if (!starts(p.url, "data:") && !starts(p.url, "https://") && !starts(p.url, "http://"))
            return MORVEK_API_ERR_PARTS;
          break;
        case MORVEK_API_PART_FILE_ID:
          if (!nonempty(p.file_id)) return MORVEK_API_ERR_PARTS;
          break;
        case MORVEK_API_PART_AUDIO:
          if (!starts(p.url, "data:")) return MORVEK_API_ERR_PARTS;
          break;
        default:
          return MORVEK_API_ERR_PARTS;
      }
    }
  }
  return 0;
}

int morvek_api_check_modalities(const morvek_api_options_t *opts, const morvek_api_request_t *req) {
  if (!req) return 0;
  bool any = false;
  for (size_t i = 0; req->messages && i < req->message_count && !any; i++)
    for (size_t k = 0; req->messages[i].parts && k < req->messages[i].part_count; k++)
      if (req->messages[i].parts[k].type >= 1 && req->messages[i].parts[k].type <= 4) any = true;
  if (!any) return 0;
  morvek_model_caps_t caps = *morvek_model_caps_get(opts ? opts->model : nullptr);
  for (size_t i = 0; i < req->message_count; i++)
    for (size_t k = 0; req->messages[i].parts && k < req->messages[i].part_count; k++) {
      uint32_t t = req->messages[i].parts[k].type;
      if (t == MORVEK_API_PART_IMAGE && !caps.vision_input) return MORVEK_API_ERR_MODALITY;
      if ((t == MORVEK_API_PART_FILE_DATA || t == MORVEK_API_PART_FILE_ID) && !caps.pdf_input)
        return MORVEK_API_ERR_MODALITY;
      if (t == MORVEK_API_PART_AUDIO && !caps.audio_input) return MORVEK_API_ERR_MODALITY;
    }
  return 0;
}

// The parser's event callback: applies the event and hands new reasoning,
// then new content, to the callbacks.
int morvek_api_chat_event(const morvek_sse_event_t *ev, void *user) {
  auto *st = (call_state *)user;
  if (morvek_intr_check()) return -4;
  if (!st->result) {
    if (ev->len == 6 && memcmp(ev->data, "[DONE]", 6) == 0) st->done = 1;
    return 0;
  }
  morvek_api_result_t *r = st->result;
  size_t content_before = r->content_len, reasoning_before = r->reasoning_len;
  int rc = morvek_api_chat_chunk_ex(ev, st->scratch, st->arena, r);
  if (rc < 0) return rc;
  if (rc == 1) st->done = 1;
  if (r->reasoning_len > reasoning_before && st->on_reasoning) {
    st->delivered = 1;
    if (st->on_reasoning(r->reasoning + reasoning_before, r, st->user) < 0) return -1;
  }
  if (r->content_len > content_before && st->on_content) {
    st->delivered = 1;
    if (st->on_content(r->content + content_before, r, st->user) < 0) return -1;
  }
  return 0;
}

// The HTTP sink of a streamed attempt: every block goes to the parser.
int morvek_api_stream_sink(const void *data, size_t len, void *user) {
  auto *st = (call_state *)user;
  if (st->stopped) return MORVEK_API_ERR_STOPPED;
  int rc = morvek_sse_parser_feed(st->parser, data, len);
  if (rc == MORVEK_API_ERR_STOPPED) st->stopped = 1;
  return rc < 0 ? rc : 0;
}

int morvek_api_chat(const morvek_api_options_t *opts, const morvek_api_request_t *req, morvek_arena_t *arena,
                    morvek_api_text_cb on_content, morvek_api_text_cb on_reasoning, void *user,
                    morvek_api_result_t *result) {
  if (!opts || !req || !arena) return MORVEK_API_ERR_REQUEST;
  int rc = morvek_api_check_parts(req);
  if (rc) return rc;
  if ((rc = morvek_api_check_modalities(opts, req))) return rc;
  if (opts->api_mode == 1) {
    // The Responses road lives in its own component; until it is linked in,
    // refuse rather than send a chat body to a Responses endpoint.
    morvek_term_printf(stderr, "[api] the Responses dialect is not available in this build.\n");
    return MORVEK_API_ERR_REQUEST;
  }
  volatile int *intr = morvek_api_install_interrupt(opts);
  auto interrupted = [&]() { return *intr != 0; };

  morvek_api_endpoint_t ep;
  if (!opts->api_base || morvek_api_parse_base(opts->api_base, &ep) != 0) return MORVEK_API_ERR_REQUEST;
  char path[512];
  if (snprintf(path, sizeof path, "%s/chat/completions", ep.base_path) >= (int)sizeof path)
    return MORVEK_API_ERR_REQUEST;

  const char *built = morvek_api_chat_body(arena, opts, req);
  if (!built) return MORVEK_API_ERR_REQUEST;
  char *body = const_cast<char *>(built);  // our own arena copy
  size_t body_len = morvek_utf8_strip_invalid(body);
  if (body_len > MORVEK_API_BODY_MAX) return MORVEK_API_ERR_BODY_SIZE;
  for (size_t i = 0; i < body_len; i++) {
    if ((unsigned char)body[i] < 0x20) {
      size_t from = i > 32 ? i - 32 : 0, to = i + 32 < body_len ? i + 32 : body_len;
      morvek_term_printf(stderr,
                         "[api] BUG: unescaped control char 0x%02x at request body offset %zu; context: %.*s\n",
                         (unsigned char)body[i], i, (int)(to - from), body + from);
      break;
    }
  }
  if (opts->api_key)
    for (const unsigned char *k = (const unsigned char *)opts->api_key; *k; k++)
      if (*k < 0x20 || *k == 0x7f) {
        morvek_term_printf(stderr,
                           "[api] api_key contains a control character (0x%02x). Edit ~/.config/morvek/config or "
                           "run 'morvek setup' to reconfigure.\n",
                           *k);
        return MORVEK_API_ERR_AUTH;
      }
  int tls = ep.tls;
  if (opts->no_tls && ep.tls) {
    // Plain HTTP to an https:// base would put the bearer key on the wire in
    // clear; only loopback, where nothing leaves the machine, is allowed.
    if (nonempty(opts->api_key) && !loopback_host(ep.host)) {
      morvek_term_printf(stderr,
                         "[api] no_tls refused for %s: the API key would be sent in clear; use an http:// "
                         "api_base or turn no_tls off.\n",
                         ep.host);
      return MORVEK_API_ERR_REQUEST;
    }
    tls = 0;
  }
  const char *headers = header_block(opts, arena);
  int timeout = opts->timeout_ms < 1 ? 600000 : opts->timeout_ms;

  morvek_arena_ptr scratch(morvek_arena_new(0));
  if (!scratch) return -12;
  call_state st = {opts, arena, scratch.get(), result, on_content, on_reasoning, user, nullptr, 0, 0, 0};
  bool worker = opts->api_pool && !req->no_stream && !req->progress;
  int32_t budget = 1;
  char errbuf[MORVEK_API_ERRBUF];

  for (int attempt = 0;; attempt++) {
    if (interrupted()) return MORVEK_API_ERR_INTERRUPTED;
    // Each attempt starts from an empty reply: a retried stream must not be
    // appended to what an earlier attempt had accumulated.
    if (result) memset(result, 0, sizeof *result);
    st.done = st.delivered = st.stopped = 0;
    errbuf[0] = '\0';
    int status = 0, retry_after = 0;
    const char *error_body = errbuf;
    morvek_http_conn_t *conn = nullptr;
    bool pooled = false;

    if (worker) {
      st.parser = morvek_sse_parser_new(arena, morvek_api_chat_event, &st, opts->sse_line_cap, opts->sse_event_cap);
      if (!st.parser) return MORVEK_API_ERR_REQUEST;
      int64_t id = morvek_api_pool_post(opts->api_pool, ep.host, ep.port, tls, opts->insecure, timeout, path,
                                        "application/json", body, body_len, headers, intr);
      if (id == 0) return MORVEK_API_ERR_REQUEST;
      rc = 0;
      morvek_api_pool_wait(opts->api_pool, id, morvek_api_stream_sink, &st, &status, &rc, &retry_after, errbuf,
                           sizeof errbuf);
      truncation_notice(st.parser);
    } else {
      int crc = 0;
      if (opts->http_pool) {
        conn = morvek_http_pool_acquire(opts->http_pool, ep.host, ep.port, tls, opts->insecure, timeout,
                                        morvek_api_pump);
        crc = conn ? 0 : MORVEK_HTTP_ERR_CONNECT;
        pooled = conn != nullptr;
      } else {
        crc = morvek_http_connect(ep.host, ep.port, tls, opts->insecure, timeout, morvek_api_pump, &conn, nullptr);
      }
      if (crc != 0) {
        if (attempt == 0) {
          morvek_api_sleep_ms(1000);
          continue;
        }
        return crc;
      }
      if (req->no_stream) {
        morvek_http_response_t resp;
        memset(&resp, 0, sizeof resp);
        rc = morvek_http_post_progress(conn, path, "application/json", body, body_len, headers, req->progress,
                                       req->progress_data, arena, &resp);
        status = resp.status;
        retry_after = resp.retry_after;
        error_body = resp.body;
        if (rc == 0 && result) parse_whole(resp.body, (size_t)resp.body_len, arena, result);
      } else {
        st.parser =
            morvek_sse_parser_new(arena, morvek_api_chat_event, &st, opts->sse_line_cap, opts->sse_event_cap);
        if (!st.parser) {
          if (pooled)
            morvek_http_pool_release(opts->http_pool, conn);
          else
            morvek_http_close(conn);
          return MORVEK_API_ERR_REQUEST;
        }
        rc = morvek_http_post_stream(conn, path, "application/json", body, body_len, headers, req->progress,
                                     req->progress_data, &status, errbuf, sizeof errbuf, &retry_after,
                                     morvek_api_stream_sink, &st);
        truncation_notice(st.parser);
      }
      if (pooled)
        morvek_http_pool_release(opts->http_pool, conn);
      else
        morvek_http_close(conn);
    }

    bool intr_now = interrupted();
    // A stream that a callback or a parser cap stopped ends here, on both
    // roads (the worker road reports it as a cancelled job).
    if (st.stopped && !intr_now) return MORVEK_API_ERR_STOPPED;
    if (rc == 0 && result && !req->no_stream) morvek_api_chat_finish(result, scratch.get());
    // Text the user has already seen is never streamed a second time.
    if (rc != 0 && st.delivered && !intr_now) return rc;
    morvek_api_retry_t d;
    morvek_api_retry_decide(rc, status, retry_after, error_body, opts->model, attempt, intr_now ? 1 : 0, &budget,
                            &d);
    morvek_api_act_t act = morvek_api_retry_act(&d, status, error_body, body);
    if (act.action == MORVEK_API_RETRY_AGAIN) continue;
    if (act.action == MORVEK_API_RETRY_FAIL) return act.code;
    if (act.action == MORVEK_API_RETRY_DONE) return 0;
    return MORVEK_API_ERR_PARSE;
  }
}

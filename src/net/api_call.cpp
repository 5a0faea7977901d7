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
#include "net/api_internal.h"
#include "net/api_pool.h"
#include "net/model_caps.h"
#include "net/pool.h"
#include "net/reply_internal.h"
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

// Bytes of a reply's start kept for the report of a reply that cannot be
// parsed.
constexpr size_t kHeadKept = 200;

struct call_state {
  const morvek_api_options_t *opts = nullptr;
  morvek_arena_t *arena = nullptr;
  morvek_arena_t *scratch = nullptr;  // one event at a time
  morvek_api_result_t *result = nullptr;
  morvek_api_text_cb on_content = nullptr, on_reasoning = nullptr;
  void *user = nullptr;
  morvek_sse_parser_t *parser = nullptr;
  int done = 0;       // "[DONE]" seen
  int finished = 0;   // a finish reason seen (tracked here when there is no result)
  int delivered = 0;  // text of this attempt reached a callback
  int stopped = 0;    // a callback or a parser cap stopped the stream
  int capped = 0;     // the reply's texts reached their cap
  int events = 0;     // events that parsed as JSON
  int malformed = 0;  // an event that is not JSON, or a call that would be lost
  const char *error_event = nullptr;  // an event whose top-level member is "error"
  char head[kHeadKept + 1] = "";      // the stream's first bytes
  size_t head_len = 0;

  void new_attempt() {
    done = finished = delivered = stopped = capped = events = malformed = 0;
    error_event = nullptr;
    head[0] = '\0';
    head_len = 0;
  }
};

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

// Whether an event names a finish reason, for a call that keeps no result.
bool has_finish_reason(const morvek_sse_event_t *ev, morvek_arena_t *scratch) {
  const morvek_json_value_t *root = nullptr;
  bool found = false;
  if (morvek_json_parse(ev->data, ev->len, scratch, &root) == 0 && root) {
    const morvek_json_value_t *choice = morvek_json_array_get(morvek_json_object_get(root, "choices"), 0);
    found = morvek_reply_nonempty(morvek_json_object_get(choice, "finish_reason")) != nullptr;
  }
  morvek_arena_reset(scratch);
  return found;
}

void truncation_notice(const morvek_sse_parser_t *p) {
  if (morvek_sse_parser_truncated(p))
    morvek_term_printf(stderr,
                       "morvek: stream truncated by internal parser limits (64 KiB line / 512 KiB event) — "
                       "assistant output may be incomplete for this turn\n");
}

// The parser's event callback: applies the event and hands new reasoning,
// then new content, to the callbacks.
int chat_event(const morvek_sse_event_t *ev, void *user) {
  auto *st = (call_state *)user;
  if (morvek_intr_check()) return -4;
  if (!st->result) {
    if (ev->len == 6 && memcmp(ev->data, "[DONE]", 6) == 0)
      st->done = 1;
    else if (!st->finished && has_finish_reason(ev, st->scratch))
      st->finished = 1;
    return 0;
  }
  morvek_api_result_t *r = st->result;
  size_t content_before = r->content_len, reasoning_before = r->reasoning_len;
  if (ev->len == 6 && memcmp(ev->data, "[DONE]", 6) == 0) {
    st->done = 1;
    return 0;
  }
  if (ev->len == 0) return 0;
  const morvek_json_value_t *root = nullptr;
  if (morvek_json_parse(ev->data, ev->len, st->scratch, &root) != 0 || !root) {
    morvek_arena_reset(st->scratch);
    st->malformed = 1;
    return -1;
  }
  // A provider that fails after its 200 says so in an event of its own.
  if (root->type == MORVEK_JSON_OBJECT && morvek_json_object_get(root, "error")) {
    st->error_event = morvek_arena_strndup(st->arena, ev->data, ev->len);
    if (!st->error_event) st->error_event = "";
    morvek_arena_reset(st->scratch);
    return -1;
  }
  st->events++;
  int rc = morvek_reply_apply_chunk(root, st->arena, r);
  morvek_arena_reset(st->scratch);
  if (rc == MORVEK_API_ERR_PARSE) {
    st->malformed = 1;
    return -1;
  }
  if (rc < 0) {
    st->capped = 1;  // the accumulator refuses otherwise only past the reply cap
    return rc;
  }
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
int stream_sink(const void *data, size_t len, void *user) {
  auto *st = (call_state *)user;
  if (st->stopped) return MORVEK_API_ERR_STOPPED;
  if (st->head_len < kHeadKept) {
    size_t n = len < kHeadKept - st->head_len ? len : kHeadKept - st->head_len;
    memcpy(st->head + st->head_len, data, n);
    st->head_len += n;
    st->head[st->head_len] = '\0';
  }
  int rc = morvek_sse_parser_feed(st->parser, data, len);
  if (rc == MORVEK_API_ERR_STOPPED) st->stopped = 1;
  return rc < 0 ? rc : 0;
}

void cap_notice(const call_state &st) {
  if (st.capped)
    morvek_term_printf(stderr,
                       "morvek: reply stopped at the 64 MiB reply cap — assistant output is incomplete for this "
                       "turn\n");
}

// Gives a connection back where it came from.
void give_back(const morvek_api_options_t *opts, morvek_http_conn_t *conn, bool pooled) {
  if (pooled)
    morvek_http_pool_release(opts->http_pool, conn);
  else
    morvek_http_close(conn);
}

}  // namespace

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

int morvek_api_chat(const morvek_api_options_t *opts, const morvek_api_request_t *req, morvek_arena_t *arena,
                    morvek_api_text_cb on_content, morvek_api_text_cb on_reasoning, void *user,
                    morvek_api_result_t *result) {
  if (!opts || !req || !arena) return MORVEK_API_ERR_REQUEST;
  int rc = morvek_api_check_parts(req);
  if (rc) return rc;
  if ((rc = morvek_api_check_modalities(opts, req))) return rc;
  if (opts->api_mode == 1) return morvek_api_responses(opts, req, arena, on_content, on_reasoning, user, result);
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
  size_t body_len = 0;
  if ((rc = morvek_api_body_ready(body, &body_len)) != 0) return rc;
  if ((rc = morvek_api_key_unusable(opts->api_key, morvek_api_key_control_line)) != 0) return rc;
  int tls = (ep.tls && !opts->no_tls) ? 1 : 0;
  // Over plain TCP the bearer key is on the wire in clear: it may only go to
  // a loopback or private peer, checked on the address actually connected to
  // (an address literal is checked before anything is opened).
  bool clear_key = !tls && nonempty(opts->api_key);
  if (clear_key && morvek_api_clear_key_literal(ep.host) == 0) {
    morvek_api_print_clear_key_refusal(ep.host);
    return MORVEK_API_ERR_REQUEST;
  }
  morvek_api_report_key_scope key_scope(opts->api_key);
  const char *headers = header_block(opts, arena);
  int timeout = opts->timeout_ms < 1 ? 600000 : opts->timeout_ms;

  morvek_arena_ptr scratch(morvek_arena_new(0));
  if (!scratch) return -12;
  call_state st;
  st.opts = opts;
  st.arena = arena;
  st.scratch = scratch.get();
  st.result = result;
  st.on_content = on_content;
  st.on_reasoning = on_reasoning;
  st.user = user;
  bool worker = opts->api_pool && !req->no_stream && !req->progress;
  int32_t budget = 1;
  char errbuf[MORVEK_API_ERRBUF];

  for (int attempt = 0;; attempt++) {
    if (interrupted()) return MORVEK_API_ERR_INTERRUPTED;
    // Each attempt starts from an empty reply: a retried stream must not be
    // appended to what an earlier attempt had accumulated.
    if (result) memset(result, 0, sizeof *result);
    st.new_attempt();
    errbuf[0] = '\0';
    int status = 0, retry_after = 0;
    const char *error_body = errbuf;
    morvek_http_conn_t *conn = nullptr;
    bool pooled = false;

    if (worker) {
      st.parser = morvek_sse_parser_new(arena, chat_event, &st, opts->sse_line_cap, opts->sse_event_cap);
      if (!st.parser) return MORVEK_API_ERR_REQUEST;
      int64_t id = morvek_api_pool_post(opts->api_pool, ep.host, ep.port, tls, opts->insecure, timeout, path,
                                        "application/json", body, body_len, headers, intr);
      if (id == 0) return MORVEK_API_ERR_REQUEST;
      rc = 0;
      morvek_api_pool_wait(opts->api_pool, id, stream_sink, &st, &status, &rc, &retry_after, errbuf,
                           sizeof errbuf);
      if (rc == MORVEK_API_POOL_ERR_CLEAR_KEY) {
        morvek_api_print_clear_key_refusal(ep.host);
        return MORVEK_API_ERR_REQUEST;
      }
      truncation_notice(st.parser);
      cap_notice(st);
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
      if (clear_key && !morvek_api_clear_key_conn_ok(conn)) {
        give_back(opts, conn, pooled);
        morvek_api_print_clear_key_refusal(ep.host);
        return MORVEK_API_ERR_REQUEST;
      }
      if (req->no_stream) {
        morvek_http_response_t resp;
        memset(&resp, 0, sizeof resp);
        rc = morvek_http_post_progress(conn, path, "application/json", body, body_len, headers, req->progress,
                                       req->progress_data, arena, &resp);
        status = resp.status;
        retry_after = resp.retry_after;
        error_body = resp.body;
        if (rc == 0 && result &&
            morvek_reply_parse_whole(resp.body, (size_t)resp.body_len, arena, result) == MORVEK_API_ERR_PARSE) {
          st.malformed = 1;
          size_t n = resp.body && resp.body_len > 0 ? (size_t)resp.body_len : 0;
          st.head_len = n < kHeadKept ? n : kHeadKept;
          if (st.head_len) memcpy(st.head, resp.body, st.head_len);
          st.head[st.head_len] = '\0';
        }
      } else {
        st.parser =
            morvek_sse_parser_new(arena, chat_event, &st, opts->sse_line_cap, opts->sse_event_cap);
        if (!st.parser) {
          give_back(opts, conn, pooled);
          return MORVEK_API_ERR_REQUEST;
        }
        rc = morvek_http_post_stream(conn, path, "application/json", body, body_len, headers, req->progress,
                                     req->progress_data, &status, errbuf, sizeof errbuf, &retry_after,
                                     stream_sink, &st);
        truncation_notice(st.parser);
        cap_notice(st);
      }
      give_back(opts, conn, pooled);
    }

    bool intr_now = interrupted();
    morvek_api_retry_t d;
    // A 200 stream that ends in an error event: its error object decides.
    if (st.error_event) {
      morvek_api_error_event_decide(st.error_event, opts->model, attempt, st.delivered, intr_now ? 1 : 0, &d);
      morvek_api_act_t act = morvek_api_retry_act(&d, status, st.error_event, body);
      if (act.action == MORVEK_API_RETRY_AGAIN) continue;
      return act.code;
    }
    // A 2xx reply that is not what it should be is never success, nor a 5xx.
    if (rc == 0 && !req->no_stream && !st.malformed && !st.done && st.events == 0) st.malformed = 1;
    if (rc == 0 && result && !st.malformed) {
      if (!req->no_stream) morvek_api_chat_finish(result, scratch.get());
      size_t dropped = 0;
      if (morvek_reply_settle_calls(result, arena, &dropped) > 0)
        morvek_term_printf(stderr, "morvek: the model sent a tool call without a name; ignored\n");
      if (dropped && result->tool_call_count == 0 && result->content_len == 0 && result->refusal_len == 0)
        st.malformed = 1;
    }
    if (st.malformed && (rc == 0 || st.stopped)) {
      morvek_api_malformed_decide(attempt, st.delivered, intr_now ? 1 : 0, &d);
      morvek_api_act_t act = morvek_api_retry_act(&d, status, st.head, body);
      if (act.action == MORVEK_API_RETRY_AGAIN) continue;
      return act.code;
    }
    // A stream that a callback or a parser cap stopped ends here, on both
    // roads (the worker road reports it as a cancelled job).
    if (st.stopped && !intr_now) return MORVEK_API_ERR_STOPPED;
    // A chat stream that ends with neither "[DONE]" nor a finish reason was
    // cut short: a transport failure, retried only while nothing was shown;
    // the text already shown stays in the result.
    if (rc == 0 && !req->no_stream && !st.done && !(result ? result->finish_reason != nullptr : st.finished)) {
      if (st.delivered && !intr_now) return MORVEK_API_ERR_SERVER;
      rc = MORVEK_HTTP_ERR_EARLY_CLOSE;
    }
    // Text the user has already seen is never streamed a second time.
    if (rc != 0 && st.delivered && !intr_now) return rc;
    morvek_api_retry_decide(rc, status, retry_after, error_body, opts->model, attempt, intr_now ? 1 : 0, &budget,
                            &d);
    morvek_api_act_t act = morvek_api_retry_act(&d, status, error_body, body);
    if (act.action == MORVEK_API_RETRY_AGAIN) continue;
    if (act.action == MORVEK_API_RETRY_FAIL) return act.code;
    if (act.action == MORVEK_API_RETRY_DONE) return 0;
    return MORVEK_API_ERR_PARSE;
  }
}

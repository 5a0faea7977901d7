// Provider errors: classification of error replies into provider codes, the
// retry decision and its sliced sleep, backoff, and the user-facing retry
// lines, failure reports and fix hints. Never prints the request's key and
// never waits without polling the interrupt flag.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "net/api.h"
#include "net/api_internal.h"
#include "net/model_caps.h"
#include "net/safe_text_internal.h"
#include "runtime/json/json.h"
#include "runtime/term/term.h"
#include "runtime/core/thread.h"

namespace {

// A null body holds no phrase, so callers can pass a missing error body straight in. The match is
// case-sensitive and ignores JSON structure.
bool has(const char *body, const char *needle) { return body && strstr(body, needle) != nullptr; }

// Taking the array by reference lets the row count and width be deduced, so a phrase can be added
// to a list without touching a count. Each row must fit with its terminator:
// "context_length_exceeded" is 23 characters and exactly fills a 24-byte row.
template <size_t N, size_t M>
bool any_of(const char *body, const char (&list)[N][M]) {
  for (const char *phrase : list)
    if (has(body, phrase)) return true;
  return false;
}

// The phrase lists and the tables below hold their text inline (no
// pointers), so they need no relocation at start-up.
static const char s_context_phrases[][24] = {
    "context_length_exceeded", "maximum context length", "prompt is too long", "too many tokens",
    "input is too long",       "input too large",        "request too large",  "message too long",
    "exceeds the maximum",     "exceeds maximum"};
// Searched after the context phrases, so a body that holds phrases from both lists is classed as a
// context error.
static const char s_model_phrases[][24] = {"ModelError",    "model_not_found", "model not found", "model not supported",
                                           "unknown model", "invalid model",   "no such model"};
// Several entries are plain field names that an unrelated error could quote, so this list is
// searched last and only for status 400, 415 or 422.
static const char s_modality_phrases[][32] = {
    "image_url",          "image input",           "image_content",      "vision is not supported",
    "does not support vision", "does not support image", "does not support multi-modal",
    "does not support multimodal", "input_image", "no vision capability", "does not support pdf", "pdf input",
    "input_pdf",          "does not support audio", "audio input",       "input_audio"};

// The code is compared whole with strcmp, unlike the phrase lists, which match anywhere in the
// body.
struct code_row {
  char code[32];
  int result;
};
// Looked up with the "code" member of a parsed error object. Some codes are repeated in the phrase
// searches of the classifier, which also cover bodies that do not parse into such an object.
static const code_row s_error_codes[] = {
    {"context_length_exceeded", MORVEK_API_ERR_CONTEXT}, {"model_not_found", MORVEK_API_ERR_MODEL},
    {"model_not_supported", MORVEK_API_ERR_MODEL},       {"unknown_model", MORVEK_API_ERR_MODEL},
    {"invalid_api_key", MORVEK_API_ERR_AUTH},            {"token_expired", MORVEK_API_ERR_TOKEN_EXPIRED},
    {"expired_token", MORVEK_API_ERR_TOKEN_EXPIRED},     {"insufficient_quota", MORVEK_API_ERR_QUOTA},
    {"billing_hard_limit_reached", MORVEK_API_ERR_QUOTA},
};

// Last resort when the body tells nothing more precise. Statuses below 500 without a row of their
// own, such as 408, become a request error, while 500 and above become a server error.
int status_table(int status) {
  switch (status) {
    case 400:
      return MORVEK_API_ERR_REJECTED;
    case 401:
    case 403:
      return MORVEK_API_ERR_AUTH;
    case 404:
      return MORVEK_API_ERR_MODEL;
    case 429:
      return MORVEK_API_ERR_RATE_LIMIT;
    default:
      return status >= 500 ? MORVEK_API_ERR_SERVER : MORVEK_API_ERR_REQUEST;
  }
}

// Both phrases must be present. The match comes before the status table, so a 400 carrying them is
// a server error and not a rejected request.
bool proxy_parse_failure(const char *body) { return has(body, "Unterminated string") && has(body, "Model Group"); }

// Guards s_seeded and the calls to rand(), whose hidden state is shared by the whole process.
morvek_mutex_t *s_seed_lock;
morvek_once_t s_seed_once = MORVEK_ONCE_INIT;
bool s_seeded = false;

void make_seed_lock() { s_seed_lock = morvek_mutex_new(0); }

// Spreads a delay by a tenth either way. For 3000 the tenth is 300, r % 601 gives 0 to 600, and
// the result lies between 2700 and 3300.
int jitter_value(int e) {
  morvek_thread_once(&s_seed_once, make_seed_lock);
  if (s_seed_lock) morvek_mutex_lock(s_seed_lock);
  if (!s_seeded) {
    // The process id is mixed in so that processes started within the same second do not draw the
    // same delays.
    srand((unsigned)((unsigned long)time(nullptr) ^ (unsigned long)getpid()));
    s_seeded = true;
  }
  int r = rand();
  if (s_seed_lock) morvek_mutex_unlock(s_seed_lock);
  int tenth = e / 10;
  return e + r % (2 * tenth + 1) - tenth;
}

// Limit in bytes for the general dumps of a failure report; a reply that could not be parsed has
// its own fixed limit.
size_t dump_max() { return morvek_http_debug_level() >= 1 ? 8192 : 256; }

// A code without a row, such as the server error, is reported as "server error" and gets a hint
// only for the recognised proxy failure.
struct report_row {
  int code;
  char label[32];
  char hint[240];
};
static const report_row s_reports[] = {
    {MORVEK_API_ERR_REJECTED, "request rejected by server",
     "The request body did not satisfy the API schema — check the model name, parameter types, and tool schema "
     "format.  Large project docs (AGENTS.md, DESIGN.md) may exceed the provider's limit: try morvek --minimal to "
     "reduce prompt size."},
    {MORVEK_API_ERR_MODEL, "model not available", "Run 'morvek /models' or pass --model to choose an available model."},
    {MORVEK_API_ERR_QUOTA, "quota exhausted", "Check your usage limits at the provider's billing dashboard."},
    {MORVEK_API_ERR_TOKEN_EXPIRED, "API key expired", "Refresh or replace the key in ~/.config/morvek/config."},
    {MORVEK_API_ERR_CONTEXT, "context window exceeded",
     "The prompt (system prompt + user message) is too large for this model.  Use --minimal to strip AGENTS.md, "
     "instructions, memory and skills from the system prompt, or --no-system-prompt to omit it entirely."},
    {MORVEK_API_ERR_RATE_LIMIT, "rate limit exceeded",
     "The API provider is throttling requests — wait a moment before trying again."},
    {MORVEK_API_ERR_AUTH, "authentication failed",
     "Check api_key in ~/.config/morvek/config or run 'morvek setup' to reconfigure."},
    {MORVEK_API_ERR_PARSE, "reply could not be parsed",
     "The server answered with something that is not a chat-completions reply; check that api_base names an "
     "OpenAI-compatible endpoint."},
};

// Bytes of a malformed reply shown in its report.
constexpr size_t kMalformedShown = 200;

// A server's text as it may be printed: the call's key taken out (a server or
// proxy may quote the request headers). Cut and escaped by the printers.
std::string shown_text(const char *text, size_t len) {
  // A null key becomes an empty view, because building a string_view from a null pointer is
  // undefined.
  const char *key = morvek_api_report_key();
  return morvek_net_redact(std::string_view(text, len), key ? std::string_view(key) : std::string_view());
}

// A member of an error reply, redacted and with control bytes escaped.
std::string shown_member(const char *text) {
  // Redaction comes before escaping: escaping could change bytes of a quoted key, and it would
  // then no longer match.
  std::string r = shown_text(text, strlen(text));
  return morvek_net_visible(r.data(), r.size());
}

// The dump of an already redacted text: cut to `maximum`, then escaped.
void dump_redacted(const std::string &text, size_t maximum) {
  // The limit counts bytes before escaping, so the printed line can be longer than `maximum`. A
  // 300-byte text with a limit of 256 shows 256 bytes and reports 44 more.
  if (text.empty()) {
    morvek_term_printf(stderr, "  (empty)\n");
  } else if (text.size() > maximum) {
    morvek_term_printf(stderr, "  %s\n  ... (truncated, %zu bytes more)\n",
                       morvek_net_visible(text.data(), maximum).c_str(), text.size() - maximum);
  } else {
    morvek_term_printf(stderr, "  %s\n", morvek_net_visible(text.data(), text.size()).c_str());
  }
}

// Length of a JSON string's raw text starting after its opening quote.
size_t quoted_len(const char *p, const char *end) {
  // A backslash takes the next byte with it, so an escaped quote does not end the string: for the
  // raw text a\"b" the length is 4. Without a closing quote the length runs to `end`, and the
  // escapes are counted but not decoded.
  const char *q = p;
  while (q < end && *q != '"') {
    if (*q == '\\' && q + 1 < end) q++;
    q++;
  }
  return (size_t)(q - p);
}

// Position after `"key"`, white space and a colon, within [p, end); NULL when absent.
const char *member_value(const char *p, const char *end, const char *key) {
  // Room for a key of up to 29 characters, plus its two quotes and the terminator.
  char pat[32];
  snprintf(pat, sizeof pat, "\"%s\"", key);
  size_t pl = strlen(pat);
  // A plain text search that ignores nesting: the first match at any depth wins. That is how
  // "name" is found inside the nested "function" object of a tool call.
  for (const char *q = p; q + pl <= end; q++) {
    if (memcmp(q, pat, pl) != 0) continue;
    const char *v = q + pl;
    while (v < end && isspace((unsigned char)*v)) v++;
    if (v < end && *v == ':') v++;
    while (v < end && isspace((unsigned char)*v)) v++;
    return v;
  }
  return nullptr;
}

// Lists the tool calls of the request's first "tool_calls" array.
void list_tool_calls(const char *req) {
  // Works on the raw request text without parsing it. The search finds the first occurrence only,
  // so tool calls of later messages are not listed.
  const char *at = strstr(req, "\"tool_calls\"");
  if (!at) return;
  const char *p = strchr(at, '[');
  if (!p) return;
  p++;
  morvek_term_printf(stderr, "  tool calls in request:\n");
  const char *req_end = req + strlen(req);
  for (int idx = 0;; idx++) {
    while (*p && (isspace((unsigned char)*p) || *p == ',')) p++;
    // Anything but an opening brace, normally the closing bracket of the array, ends the list.
    if (*p != '{') return;
    // The object's end by bracket depth, quotes respected.
    const char *q = p;
    // Braces inside strings must not count, since the arguments are themselves JSON held in a
    // string. The opening brace at p raises the depth to 1, and the brace that brings it back to 0
    // closes the call.
    int depth = 0;
    bool in_str = false;
    for (; *q; q++) {
      if (in_str) {
        if (*q == '\\' && q[1])
          q++;
        else if (*q == '"')
          in_str = false;
        continue;
      }
      if (*q == '"') in_str = true;
      else if (*q == '{') depth++;
      else if (*q == '}' && --depth == 0) break;
    }
    const char *obj_end = *q ? q : req_end;
    // The search for keys is limited to the first 4096 bytes of the call, but the lengths below
    // are measured up to obj_end, so a value may begin inside the window and end beyond it.
    const char *scan_end = p + 4096 < obj_end ? p + 4096 : obj_end;
    const char *id = member_value(p, scan_end, "id");
    const char *name = member_value(p, scan_end, "name");
    const char *args = member_value(p, scan_end, "arguments");
    int id_len = 0, args_len = 0;
    const char *id_text = "(none)", *args_text = "(none)";
    char name_buf[128] = "(none)";
    if (id && *id == '"') {
      id_text = id + 1;
      id_len = (int)quoted_len(id + 1, obj_end);
    } else {
      // The length of "(none)", needed because the text is printed with an explicit precision.
      id_len = 6;
    }
    if (name && *name == '"') {
      size_t n = quoted_len(name + 1, obj_end);
      // Longer names are cut to leave the last byte of name_buf for the terminator.
      if (n > 127) n = 127;
      memcpy(name_buf, name + 1, n);
      name_buf[n] = '\0';
    }
    bool more = false;
    if (args && *args == '"') {
      args_text = args + 1;
      size_t n = quoted_len(args + 1, obj_end);
      // Arguments can be very long, so only their first 80 raw bytes are shown, with dots to mark
      // the cut.
      if (n > 80) {
        n = 80;
        more = true;
      }
      args_len = (int)n;
    } else {
      args_len = 6;
    }
    morvek_term_printf(stderr, "    [%d] id=%.*s name=%s args=%.*s%s\n", idx, id_len, id_text, name_buf, args_len,
                       args_text, more ? "..." : "");
    // The text ended before the call was closed. Going on would move p beyond the string's
    // terminator.
    if (!*q) return;
    p = q + 1;
  }
}

}  // namespace

// A line break in a header name or value would end that header line and begin another, so
// header_block leaves out a header for which this returns 1. A null text counts as having none.
int morvek_api_has_crlf(const char *text) {
  if (!text) return 0;
  return strpbrk(text, "\r\n") ? 1 : 0;
}

int morvek_api_parse_error(const char *body, morvek_arena_t *arena, morvek_api_error_t *out) {
  if (!body || !arena || !out) return -22;
  // Set before parsing, so that after a parse failure the four members are still valid empty
  // strings. The -22 return leaves the record untouched.
  out->code = out->type = out->param = out->message = "";
  const morvek_json_value_t *root = nullptr;
  if (morvek_json_parse(body, 0, arena, &root) != 0 || !root) return MORVEK_API_ERR_PARSE;
  const morvek_json_value_t *err = morvek_json_object_get(root, "error");
  // An "error" that is a bare string is refused here; the classifier then still has its phrase
  // search over the raw body.
  if (!err || err->type != MORVEK_JSON_OBJECT) return MORVEK_API_ERR_PARSE;
  out->code = morvek_json_as_string(morvek_json_object_get(err, "code"), "");
  out->type = morvek_json_as_string(morvek_json_object_get(err, "type"), "");
  out->param = morvek_json_as_string(morvek_json_object_get(err, "param"), "");
  out->message = morvek_json_as_string(morvek_json_object_get(err, "message"), "");
  return 0;
}

// Goes from the most specific evidence to the least: the exact error code, then phrases in the
// body, then the status. A 429 whose body says "insufficient_quota" thus becomes a quota error,
// which the retry decision fails at once instead of waiting.
int morvek_api_classify_error(int status, const char *body) {
  if (!body) return status == 413 ? MORVEK_API_ERR_CONTEXT : status_table(status);
  if (*body) {
    morvek_arena_ptr tmp(morvek_arena_new(0));
    morvek_api_error_t e;
    // A code that is not in the table is no verdict, and the phrase searches below still run.
    if (tmp && morvek_api_parse_error(body, tmp.get(), &e) == 0 && *e.code) {
      for (const code_row &r : s_error_codes)
        if (strcmp(e.code, r.code) == 0) return r.result;
    }
  }
  // Status 413 means a payload too large, so it counts as a context error even when the body holds
  // no known phrase, unless an exact code has already decided otherwise.
  if (any_of(body, s_context_phrases) || status == 413) return MORVEK_API_ERR_CONTEXT;
  if (any_of(body, s_model_phrases)) return MORVEK_API_ERR_MODEL;
  if (has(body, "token_expired") || has(body, "expired_token")) return MORVEK_API_ERR_TOKEN_EXPIRED;
  if (has(body, "invalid_api_key")) return MORVEK_API_ERR_AUTH;
  if (has(body, "insufficient_quota") || has(body, "billing_hard_limit_reached")) return MORVEK_API_ERR_QUOTA;
  if (proxy_parse_failure(body)) return MORVEK_API_ERR_SERVER;
  if ((status == 400 || status == 415 || status == 422) && any_of(body, s_modality_phrases))
    return MORVEK_API_ERR_MODALITY;
  return status_table(status);
}

// Exponential delays double from `base`: with 3000 and a cap of 32000, attempts 0 to 4 give 3000,
// 6000, 12000, 24000 and 32000. Linear ones add `step` each time: 3000, 4000, 5000.
int morvek_api_backoff_ms(int attempt, int base, int cap, int jitter, int linear, int step) {
  int64_t e;
  if (linear) {
    e = (int64_t)base + (int64_t)attempt * step;
  } else {
    // Shifting by a negative count is undefined, and a limit of 30 keeps the shifted value within
    // 64 bits for every positive int base.
    int shift = attempt < 0 ? 0 : attempt > 30 ? 30 : attempt;
    e = (int64_t)base << shift;
  }
  // The cap applies before the jitter, so a delay capped at 32000 can still come out as high as
  // 35200.
  if (e > cap) e = cap;
  int v = (int)e;
  if (jitter && v > 9) v = jitter_value(v);
  return v < 0 ? 0 : v;
}

// Sleeps in slices of at most 100 ms, so 250 becomes 100, 100 and 50, and an interrupt is noticed
// between slices. It returns early without saying so: the caller must check the flag itself, as
// the chat loop does at the top of each attempt.
void morvek_api_sleep_ms(int ms) {
  int left = ms;
  while (left > 0) {
    if (morvek_intr_check()) return;
    int slice = left < 100 ? left : 100;
    struct timespec ts = {slice / 1000, (long)(slice % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
    left -= slice;
    morvek_api_pump();
  }
}

// `attempt` counts from zero and is printed from one. A status below 1 means that no HTTP status
// is to be shown, so the transport or provider code is printed instead.
void morvek_api_print_retry(int attempt, int maximum, int delay_ms, int status, int rc) {
  // Printed while the spinner waits: the line must not glue to it.
  morvek_term_begin_line(stderr);
  if (status >= 1)
    morvek_term_printf(stderr, "[retry %d/%d after %.1fs (HTTP %d)]\n", attempt + 1, maximum, delay_ms / 1000.0,
                       status);
  else
    morvek_term_printf(stderr, "[retry %d/%d after %.1fs (rc %d)]\n", attempt + 1, maximum, delay_ms / 1000.0, rc);
}

// Decides and prints the retry line but does not sleep or report; morvek_api_retry_act carries the
// decision out. `attempt` is the zero-based number of the attempt that just ended, so a limit of 3
// allows three retries, four requests in all.
void morvek_api_retry_decide(int rc, int status, int retry_after, const char *body, const char *model, int attempt,
                             int interrupted, int32_t *budget, morvek_api_retry_t *out) {
  if (!out) return;
  *out = {MORVEK_API_RETRY_FAIL, 0, 0, 0};
  auto fail = [&](int code, int report) {
    out->action = MORVEK_API_RETRY_FAIL;
    out->code = code;
    out->report = report;
  };
  auto retry = [&](int delay) {
    out->action = MORVEK_API_RETRY_AGAIN;
    out->delay_ms = delay;
  };
  // Comes before the success test, so an interrupted call reports the interrupt even when its
  // reply arrived.
  if (interrupted) return fail(MORVEK_API_ERR_INTERRUPTED, 0);
  if (rc == 0) {
    out->action = MORVEK_API_RETRY_DONE;
    return;
  }
  if (rc == MORVEK_HTTP_ERR_STATUS) {
    int g = morvek_api_classify_error(status, body);
    if (g == MORVEK_API_ERR_CONTEXT) {
      // The server's message is handed to the model table before failing, as it may state the
      // model's limit.
      if (model && *model && body) morvek_model_caps_learn_context(model, body);
      return fail(g, 0);
    }
    // Sending the same request again would not change these outcomes, so they fail at once, with a
    // report.
    if (g == MORVEK_API_ERR_REJECTED || g == MORVEK_API_ERR_MODEL || g == MORVEK_API_ERR_QUOTA) return fail(g, 1);
    if (status == 429) {
      if (attempt >= 5) return fail(MORVEK_API_ERR_RATE_LIMIT, 0);
      // The server's wait is in seconds: 12 gives 12000 ms and 90 is held to 60000. Comparing
      // before multiplying also keeps a huge value from overflowing. Without a positive value the
      // exponential delay applies.
      int delay = retry_after > 0 ? (retry_after > 60 ? 60000 : retry_after * 1000)
                                  : morvek_api_backoff_ms(attempt, 3000, 32000, 1, 0, 0);
      morvek_api_print_retry(attempt, 5, delay, 429, 0);
      return retry(delay);
    }
    if (status == 401 || status == 403) {
      // The budget belongs to the whole call and not to one attempt. The chat loop starts it at 1,
      // so a refused key is tried once more however many other retries took place. A null budget
      // allows no retry.
      if (budget && *budget > 0) {
        (*budget)--;
        morvek_api_print_retry(attempt, 1, 500, status, 0);
        return retry(500);
      }
      return fail(g, 1);
    }
    // The remaining statuses below 500 are final and fail without a report.
    if (status < 500) return fail(g, 0);
    if (attempt >= 3) return fail(MORVEK_API_ERR_SERVER, 1);
    // Attempts 0 to 2 wait about 3, 4 and 5 seconds, each varied by up to a tenth.
    int delay = morvek_api_backoff_ms(attempt, 3000, 8000, 1, 1, 1000);
    morvek_api_print_retry(attempt, 3, delay, status, rc);
    return retry(delay);
  }
  if (rc == MORVEK_HTTP_ERR_CANCELLED) return fail(MORVEK_API_ERR_INTERRUPTED, 0);
  if (rc == MORVEK_HTTP_ERR_SEND_TIMEOUT || rc == MORVEK_HTTP_ERR_TIMEOUT) return fail(MORVEK_API_ERR_TIMEOUT, 0);
  // The transport code is passed on unchanged, because morvek_api_print_http_hints recognises
  // these codes and points to the address and network settings.
  if (rc == MORVEK_HTTP_ERR_CONNECT || rc == MORVEK_HTTP_ERR_RESOLVE || rc == MORVEK_HTTP_ERR_CONNECT_TIMEOUT)
    return fail(rc, 0);
  // A stream that a callback or a parser cap stopped is not sent again.
  if (rc == MORVEK_API_ERR_STOPPED) return fail(MORVEK_API_ERR_STOPPED, 0);
  // What remains are transport faults such as a connection closed early. Once the retries are used
  // up they become a server error without a report.
  if (attempt >= 3) return fail(MORVEK_API_ERR_SERVER, 0);
  int delay = morvek_api_backoff_ms(attempt, 3000, 8000, 1, 1, 1000);
  morvek_api_print_retry(attempt, 3, delay, status, rc);
  retry(delay);
}

// Retried like a transport fault while nothing reached a callback (at most
// three times), then failed with `code` and its report.
static void retry_then_report(int code, int attempt, int delivered, morvek_api_retry_t *out) {
  // Text that has reached a callback cannot be taken back, and a new attempt would show it twice,
  // so `delivered` rules out a retry at once.
  if (delivered || attempt >= 3) {
    *out = {MORVEK_API_RETRY_FAIL, 0, code, 1};
    return;
  }
  int delay = morvek_api_backoff_ms(attempt, 3000, 8000, 1, 1, 1000);
  morvek_api_print_retry(attempt, 3, delay, 0, code);
  *out = {MORVEK_API_RETRY_AGAIN, delay, 0, 0};
}

// For a reply that arrived but is not what it should be. No HTTP status is printed on the retry
// line, as the status was a success.
void morvek_api_malformed_decide(int attempt, int delivered, int interrupted, morvek_api_retry_t *out) {
  if (!out) return;
  if (interrupted) {
    *out = {MORVEK_API_RETRY_FAIL, 0, MORVEK_API_ERR_INTERRUPTED, 0};
    return;
  }
  retry_then_report(MORVEK_API_ERR_PARSE, attempt, delivered, out);
}

void morvek_api_error_event_decide(const char *event, const char *model, int attempt, int delivered,
                                   int interrupted, morvek_api_retry_t *out) {
  if (!out) return;
  if (interrupted) {
    *out = {MORVEK_API_RETRY_FAIL, 0, MORVEK_API_ERR_INTERRUPTED, 0};
    return;
  }
  // As the body of a failed reply; an error that names nothing better is a
  // server-side one (the status table's 5xx row).
  int code = morvek_api_classify_error(500, event);
  // Classified with status 500, so the modality phrases and the 4xx rows play no part: only a
  // known code or phrase moves the result away from a server error.
  if (code == MORVEK_API_ERR_CONTEXT) {
    if (model && *model && event) morvek_model_caps_learn_context(model, event);
    *out = {MORVEK_API_RETRY_FAIL, 0, code, 0};
    return;
  }
  // A named cause such as a wrong model, a bad key or a spent quota will not pass by waiting, so
  // it fails even when nothing was delivered.
  if (code != MORVEK_API_ERR_SERVER) {
    *out = {MORVEK_API_RETRY_FAIL, 0, code, 1};
    return;
  }
  retry_then_report(code, attempt, delivered, out);
}

// Carries out a decision: waits, or reports and fails. On a retry the full delay may have been cut
// short by an interrupt, yet the action is still "again"; the caller's loop has to test the flag
// before sending.
morvek_api_act_t morvek_api_retry_act(const morvek_api_retry_t *d, int status, const char *body,
                                      const char *request_body) {
  if (!d) return {MORVEK_API_RETRY_FAIL, MORVEK_API_ERR_PARSE};
  if (d->action == MORVEK_API_RETRY_AGAIN) {
    morvek_api_sleep_ms(d->delay_ms);
    return {MORVEK_API_RETRY_AGAIN, 0};
  }
  if (d->action == MORVEK_API_RETRY_FAIL) {
    if (d->report) morvek_api_report_http_error(d->code, status, body, request_body);
    return {MORVEK_API_RETRY_FAIL, d->code};
  }
  if (d->action == MORVEK_API_RETRY_DONE) return {MORVEK_API_RETRY_DONE, 0};
  return {d->action, MORVEK_API_ERR_PARSE};
}

void morvek_api_dump_body(const char *text, size_t len, size_t maximum) {
  if (!text || len == 0) {
    morvek_term_printf(stderr, "  (empty)\n");
    return;
  }
  // The whole text is redacted before it is cut, so a key lying across the limit cannot leave its
  // first part in the output.
  dump_redacted(shown_text(text, len), maximum);
}

// `body` is the reply or the part of it that was kept, and `req` the request sent. Either may be
// null or empty, and the parts that depend on it are then left out or replaced by a note.
void morvek_api_report_http_error(int code, int status, const char *body, const char *req) {
  const report_row *row = nullptr;
  for (const report_row &r : s_reports)
    if (r.code == code) row = &r;
  morvek_term_printf(stderr, "[api] HTTP %d %s.\n", status, row ? row->label : "server error");
  if (row)
    morvek_term_printf(stderr, "  hint: %s\n", row->hint);
  else if (proxy_parse_failure(body))
    morvek_term_printf(stderr, "  hint: %s\n",
                       "The proxy failed to parse the model's streaming output (likely a literal newline inside a "
                       "JSON string field from a model with thinking/reasoning mode enabled).  Connect directly to "
                       "the model endpoint instead of through the proxy, or try disabling streaming: morvek "
                       "--no-stream");
  size_t max = dump_max();
  // For a malformed streamed reply the chat call passes only the first bytes it kept, at most 200.
  // A length of exactly 200 therefore may be a cut reply, and the heading says "first".
  if (code == MORVEK_API_ERR_PARSE && body && *body) {
    // The reply's start: enough to tell an HTML page or a proxy's text apart.
    size_t n = strlen(body);
    if (n < kMalformedShown)
      morvek_term_printf(stderr, "  server response (%zu bytes):\n", n);
    else
      morvek_term_printf(stderr, "  server response (first %zu bytes):\n", kMalformedShown);
    morvek_api_dump_body(body, n, kMalformedShown);
  } else if (!body || !*body) {
    morvek_term_printf(stderr, "  server response: (none — server returned an empty body)\n");
  } else {
    morvek_arena_ptr tmp(morvek_arena_new(0));
    morvek_api_error_t e;
    // The message is not repeated here, since it appears in the response dump below. A body
    // without a code, type or param gets no detail line.
    if (tmp && morvek_api_parse_error(body, tmp.get(), &e) == 0 && (*e.code || *e.type || *e.param)) {
      morvek_term_printf(stderr, "  error detail:");
      if (*e.type) morvek_term_printf(stderr, " type=%s", shown_member(e.type).c_str());
      if (*e.code) morvek_term_printf(stderr, " code=%s", shown_member(e.code).c_str());
      if (*e.param) morvek_term_printf(stderr, " param=%s", shown_member(e.param).c_str());
      morvek_term_printf(stderr, "\n");
    }
    std::string shown = shown_text(body, strlen(body));
    // The size is that of the redacted text, which can differ from the number of bytes received.
    morvek_term_printf(stderr, "  server response (%zu bytes):\n", shown.size());
    dump_redacted(shown, max);
  }
  // Only these two errors concern the content of the request. Its text is shown at debug level 1
  // and above, while the short list of tool calls is printed for every rejected request that has
  // them.
  if ((code == MORVEK_API_ERR_REJECTED || code == MORVEK_API_ERR_CONTEXT) && req && *req) {
    if (morvek_http_debug_level() >= 1) {
      size_t n = strlen(req);
      morvek_term_printf(stderr, "  sent request (%zu bytes):\n", n);
      dump_redacted(shown_text(req, n), max);
    }
    if (code == MORVEK_API_ERR_REJECTED) list_tool_calls(req);
  }
  if (code == MORVEK_API_ERR_MODEL && req && *req) {
    const char *v = member_value(req, req + strlen(req), "model");
    if (v && *v == '"') {
      const char *end = strchr(v + 1, '"');
      // Longer names are left out entirely instead of being cut.
      if (end && end - (v + 1) <= 126)
        morvek_term_printf(stderr, "  requested model: %.*s\n", (int)(end - (v + 1)), v + 1);
    }
  }
}

// Reads the raw text without parsing, so it also works on a body that is not a well-formed error
// object. The result lies in `buf`, cut to fit: a 64-byte buffer holds at most 63 characters.
char *morvek_api_error_param(const char *body, char *buf, size_t size) {
  if (!body || !buf || size == 0) return nullptr;
  // The search pattern includes the closing quote, so "param" does not match "parameter". A null
  // or numeric value counts as absent, and the next key is tried.
  for (const char *key : {"param", "parameter"}) {
    const char *v = member_value(body, body + strlen(body), key);
    if (!v || *v != '"') continue;
    v++;
    size_t n = 0;
    while (v[n] && v[n] != '"') n++;
    if (n > size - 1) n = size - 1;
    memcpy(buf, v, n);
    buf[n] = '\0';
    return buf;
  }
  return nullptr;
}

// Prints to stdout, unlike the failure reports, which go to stderr. The first hint that fits ends
// the call.
void morvek_api_print_http_hints(const char *probe, int code, const char *body) {
  if (code == 0) return;
  FILE *o = stdout;
  if (code == MORVEK_API_ERR_REJECTED) {
    char param[64];
    const char *pm = body ? morvek_api_error_param(body, param, sizeof param) : nullptr;
    // The parameter named by the server is the best evidence and is tried first. Substring tests
    // let a longer path match, such as "tools[0].function", which leads to the hint about tools.
    if (pm) {
      if (strstr(pm, "stream_options") || strstr(pm, "stream_usage"))
        return (void)morvek_term_printf(
            o, "  → provider rejected stream_options: /config set provider_supports_stream_usage -1\n");
      if (strstr(pm, "tool_choice"))
        return (void)morvek_term_printf(
            o, "  → provider rejected tool_choice: /config set provider_supports_tool_choice -1\n");
      if (strstr(pm, "tools") || strstr(pm, "functions"))
        return (void)morvek_term_printf(o, "  → provider rejected tools: /config set provider_supports_tools -1\n");
      if (strstr(pm, "parallel_tool") || strstr(pm, "parallel_calls"))
        return (void)morvek_term_printf(
            o, "  → provider rejected parallel_tool_calls: /config set provider_supports_parallel_tool_calls -1\n");
      if (strstr(pm, "temperature"))
        return (void)morvek_term_printf(
            o, "  → provider rejected temperature: /config set provider_supports_temperature -1\n");
    }
    // When the server named no known parameter, the name of the probe that failed serves as the
    // next clue.
    if (probe && strstr(probe, "stream"))
      return (void)morvek_term_printf(o, "  → streaming rejected: try /config set provider_supports_stream_usage -1\n");
    if (probe && strstr(probe, "tool"))
      return (void)morvek_term_printf(o,
                                      "  → tool schema rejected: try /config set provider_supports_tools -1\n"
                                      "     or: /config set provider_supports_tool_choice -1\n");
    morvek_term_printf(o, "  → check model name, parameter types, and provider compatibility\n");
    morvek_term_printf(o, "  → request body may exceed the provider's limit: try morvek --minimal to reduce prompt size\n");
    return;
  }
  if (code == MORVEK_API_ERR_AUTH || code == MORVEK_API_ERR_TOKEN_EXPIRED)
    return (void)morvek_term_printf(o, "  → check API key: /setup  or  /config set api_key <key>\n");
  if (code == MORVEK_API_ERR_MODEL)
    return (void)morvek_term_printf(o, "  → check model name: /models  then  /model <name>\n");
  // Takes the raw transport codes as well as the provider's own connect code, since the retry
  // decision lets the former through unchanged.
  if (code == MORVEK_HTTP_ERR_CONNECT || code == MORVEK_HTTP_ERR_RESOLVE || code == MORVEK_HTTP_ERR_CONNECT_TIMEOUT ||
      code == MORVEK_API_ERR_CONNECT)
    return (void)morvek_term_printf(o, "  → check api_base URL and network: /config show api_base\n");
  if (code == MORVEK_HTTP_ERR_TLS_REFUSED)
    return (void)morvek_term_printf(o, "  → TLS cert error: /config set insecure true  (debugging only)\n");
}

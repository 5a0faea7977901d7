// Provider API client: the dialect-neutral request and reply records, the
// endpoint options of one call, the provider result codes and the chat call.
// A call never sends a request it has not validated, never logs the key, and
// leaves every string it produces in the caller's arena.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "net/http.h"
#include "runtime/core/arena.h"

struct morvek_api_pool_t;
struct morvek_http_pool_t;
struct morvek_session_t;
struct morvek_sse_event_t;

// Provider result codes.
enum {
  MORVEK_API_ERR_STOPPED = -1201,        // a callback or a parser cap stopped the stream
  MORVEK_API_ERR_REQUEST = -1210,        // request not built or sent; unclassified 4xx
  MORVEK_API_ERR_PARSE = -1211,          // reply not parsed; unexpected decision
  MORVEK_API_ERR_AUTH = -1212,           // authentication failed or key unusable
  MORVEK_API_ERR_RATE_LIMIT = -1213,     // rate limited after all retries
  MORVEK_API_ERR_SERVER = -1214,         // 5xx, proxy parse failure, transport after retries
  MORVEK_API_ERR_CONNECT = -1215,        // cannot connect (other subsystems)
  MORVEK_API_ERR_INTERRUPTED = -1216,    // user interrupt or cancelled job
  MORVEK_API_ERR_CONTEXT = -1217,        // context window exceeded
  MORVEK_API_ERR_TOKEN_EXPIRED = -1218,  // API token expired
  MORVEK_API_ERR_QUOTA = -1219,          // quota exhausted
  MORVEK_API_ERR_MODEL = -1220,          // model not found or not supported
  MORVEK_API_ERR_REJECTED = -1221,       // HTTP 400
  MORVEK_API_ERR_TIMEOUT = -1222,        // network time-out sending or awaiting the reply
  MORVEK_API_ERR_PARTS = -1223,          // content parts rejected
  MORVEK_API_ERR_MODALITY = -1224,       // model lacks an input modality
  MORVEK_API_ERR_BODY_SIZE = -1225,      // request body over 32 MiB
};

enum {
  MORVEK_API_BODY_MAX = 33554432,  // largest request body sent
  MORVEK_API_ERRBUF = 4096,        // bytes of an error body kept for the decision, on both roads
  MORVEK_API_TOOL_CALLS_MAX = 128, // tool-call indexes at or above this are skipped
};

// Message roles.
enum {
  MORVEK_API_ROLE_SYSTEM = 0,
  MORVEK_API_ROLE_USER = 1,
  MORVEK_API_ROLE_ASSISTANT = 2,
  MORVEK_API_ROLE_TOOL = 3,
  MORVEK_API_ROLE_DEVELOPER = 4,
};

// Content part kinds.
enum {
  MORVEK_API_PART_TEXT = 0,
  MORVEK_API_PART_IMAGE = 1,
  MORVEK_API_PART_FILE_DATA = 2,
  MORVEK_API_PART_FILE_ID = 3,
  MORVEK_API_PART_AUDIO = 4,
};

struct morvek_api_content_part_t {
  uint32_t type;
  const char *text;          // type 0
  const char *url;           // type 1 image URL, 2 file data, 4 audio data ("data:" URL)
  const char *detail;        // type 1, or NULL
  const char *file_id;       // type 3
  const char *audio_format;  // carried, never sent
};

// A tool call of a reply, or of an assistant message being echoed. In a
// reply the texts live in the call's arena.
struct morvek_api_tool_call_t {
  const char *id;
  const char *name;
  const char *arguments;  // JSON text exactly as received
  size_t arguments_len;
  int32_t invalid;        // 1 when the arguments text is not valid JSON
  const char *thought_signature;
  size_t arguments_cap;   // growth room of a streamed arguments text
};

struct morvek_api_message_t {
  int32_t role;  // MORVEK_API_ROLE_*
  const char *content;
  const morvek_api_content_part_t *parts;  // user messages only; then no content
  size_t part_count;
  const char *reasoning;
  const char *reasoning_key;  // "reasoning" or "reasoning_content"; else not echoed
  const morvek_api_tool_call_t *tool_calls;
  size_t tool_call_count;
  const char *tool_call_id;  // role tool
};

struct morvek_api_tool_def_t {
  const char *name;
  const char *description;  // may be NULL
  const char *parameters;   // JSON schema text, copied unchanged
};

struct morvek_api_request_t {
  const morvek_api_message_t *messages;
  size_t message_count;
  const morvek_api_tool_def_t *tools;
  size_t tool_count;
  double temperature;             // NaN: not set
  int32_t max_tokens;             // <= 0: not set
  int32_t max_completion_tokens;  // <= 0: not set; preferred
  int64_t seed;                   // negative: not set
  uint8_t no_stream;
  uint8_t no_stream_options;
  const char *response_format;
  const char *json_schema_name;
  const char *json_schema;
  uint8_t json_schema_strict;
  const char *reasoning_effort;
  const char *tool_choice;  // NULL: "auto"
  uint8_t no_tool_choice;
  int32_t parallel_tool_calls;  // 0 not set, > 0 true, < 0 false
  uint8_t store;
  const char *metadata;
  const char *logit_bias;
  double frequency_penalty, presence_penalty, top_p;  // sent when not NaN and not 0
  uint8_t logprobs;
  int32_t top_logprobs, n;
  const char *stop, *user, *service_tier;
  const char *previous_response_id;
  const char *encrypted_reasoning;
  const char *extra_tools;
  morvek_http_progress_fn progress;  // set: the caller-thread road
  void *progress_data;
};

// A request with every optional member unset (NaN doubles, seed -1).
void morvek_api_request_init(morvek_api_request_t *req);

struct morvek_api_media_t {
  int32_t kind;  // 0 image, 1 audio
  const char *data;
  size_t data_len;
};

// The reply; every string in the call's arena.
struct morvek_api_result_t {
  const char *content;
  size_t content_len;
  const char *reasoning;
  size_t reasoning_len;
  const char *reasoning_key;
  const char *refusal;
  size_t refusal_len;
  const char *system_fingerprint;
  morvek_api_tool_call_t *tool_calls;
  size_t tool_call_count;
  const char *finish_reason;
  const char *response_id;
  const char *encrypted_reasoning;
  int32_t prompt_tokens, completion_tokens, cached_tokens, reasoning_tokens;
  morvek_api_media_t *media;
  size_t media_count;
  // Growth room of the streamed texts (geometric, so k deltas cost O(n)).
  size_t content_cap, reasoning_cap, refusal_cap;
};

// New text (the unseen tail of content or reasoning), the result, user data.
// A negative return stops the stream.
typedef int (*morvek_api_text_cb)(const char *text, morvek_api_result_t *result, void *user);

// Endpoint options of one call (built by morvek_services_init_api_options).
struct morvek_api_options_t {
  const char *api_base;
  const char *api_key;  // empty: no Authorization header
  const char *model;
  int32_t timeout_ms;   // below 1 at use: 600000
  uint8_t no_tls;
  uint8_t insecure;
  const char *client_header_name, *client_header_value;
  const char *request_id_header_name;
  // Provider settings: -1 off, 0 automatic, 1 on.
  int32_t supports_stream_usage, supports_tools, supports_tool_choice, supports_json_mode, supports_json_schema,
      supports_parallel_tool_calls, supports_temperature, supports_reasoning_effort, uses_developer_role,
      uses_max_completion_tokens;
  int32_t context_limit;
  int32_t context_bytes_per_token;
  int32_t api_mode;  // 1 Responses, 0 chat completions
  morvek_api_pool_t *api_pool;
  morvek_http_pool_t *http_pool;
  morvek_session_t *session;
  volatile int *interrupt;  // NULL: the process-wide interrupt level
  size_t sse_line_cap, sse_event_cap;
  const char *media_output_dir, *media_image_model, *media_tts_model, *media_tts_voice;
};

struct morvek_api_endpoint_t {
  char host[256];
  char base_path[256];
  uint16_t port;
  int32_t tls;
};

// ---- Provider call --------------------------------------------------------------

// Sends the conversation and assembles the reply into `result` (may be NULL:
// the reply is discarded). 0, a provider code above, or a connection code.
// Content that reached a callback is never re-sent: a later failure of that
// attempt is returned as it is, and a stream cut short (neither "[DONE]" nor
// a finish reason) after text was shown is -1214 with that text kept. The
// key never travels over plain TCP to a peer that is neither loopback nor
// private: such a call is -1210 before anything is sent. A reply whose texts
// pass 64 MiB stops with -1201, without a retry.
int morvek_api_chat(const morvek_api_options_t *opts, const morvek_api_request_t *req, morvek_arena_t *arena,
                    morvek_api_text_cb on_content, morvek_api_text_cb on_reasoning, void *user,
                    morvek_api_result_t *result);
// Body for the dialect the options select, with its length. 0 or -1210.
int morvek_api_build_body(const morvek_api_options_t *opts, const morvek_api_request_t *req, morvek_arena_t *arena,
                          size_t *size);
// Every message with parts must be a user message without plain content,
// and each part well formed for its kind (text set, a file id, a "data:",
// "https://" or "http://" URL as the kind allows). 0, or -1223.
int morvek_api_check_parts(const morvek_api_request_t *req);
// 0 when no part needs an input modality or the options' model has every
// one the parts need (image: vision, file data or id: PDF, audio: audio);
// else -1224. Looks at the model only when some part needs it.
int morvek_api_check_modalities(const morvek_api_options_t *opts, const morvek_api_request_t *req);
// The options' interrupt pointer, else morvek_sig_interrupt_level, as this
// thread's interrupt flag; returns what was installed.
volatile int *morvek_api_install_interrupt(const morvek_api_options_t *opts);
// Fills the endpoint from a base URL: host, port, TLS flag, and the path
// without trailing slashes ("/" alone becomes empty). 0, or -22 for a NULL
// argument or a URL that does not parse.
int morvek_api_parse_base(const char *api_base, morvek_api_endpoint_t *out);
// The terminal input pump, run only on the main thread (subagents call the
// provider from their own threads).
void morvek_api_pump(void);
// The Responses dialect form of the call: the same checks, key rules, caps,
// retries and callbacks as morvek_api_chat, POSTed to "/responses" without
// the connection pool or a request-id header. A streamed request needs a
// result record. A stream that ends without a terminal event still returns 0
// (finish reason "tool_calls" or "stop"). A failed response (a "failed",
// "error" event, or a whole reply with status "failed") has the finish reason
// "error" and returns the provider code its error object classifies to
// (-1214 when it names nothing better), retried only while no text reached
// a callback.
int morvek_api_responses(const morvek_api_options_t *opts, const morvek_api_request_t *req, morvek_arena_t *arena,
                         morvek_api_text_cb on_content, morvek_api_text_cb on_reasoning, void *user,
                         morvek_api_result_t *result);

// Applies one Responses stream event to the result: 1 when it ends the
// response (completed, incomplete, failed or error), -1201 when its text
// would take the reply past MORVEK_API_REPLY_MAX, else 0. While streaming a
// function call sits at its output index; a terminal event compacts the
// records, so indices of other output items leave no empty record behind.
int morvek_api_responses_event(const morvek_sse_event_t *event, morvek_arena_t *arena, morvek_api_result_t *result);
// As morvek_api_append_text; nothing happens for NULL bytes or a zero count.
void morvek_api_append_bytes(morvek_arena_t *arena, const char **text, size_t *len, const void *bytes, size_t count);

// ---- Request bodies ---------------------------------------------------------------

// The chat-completions request body as NUL-terminated JSON in the arena, or
// NULL when an argument is NULL or memory runs out.
const char *morvek_api_chat_body(morvek_arena_t *arena, const morvek_api_options_t *opts,
                                 const morvek_api_request_t *req);
// The Responses dialect request body, as morvek_api_chat_body.
const char *morvek_api_responses_body(morvek_arena_t *arena, const morvek_api_options_t *opts,
                                      const morvek_api_request_t *req);
// The Responses body with its length in *size. 0, or -1210.
int morvek_api_build_responses_body(const morvek_api_options_t *opts, const morvek_api_request_t *req,
                                    morvek_arena_t *arena, size_t *size);

// ---- Errors, classification and retry ------------------------------------------------

struct morvek_api_error_t {
  const char *code, *type, *param, *message;  // empty text when absent
};

enum { MORVEK_API_RETRY_DONE = 0, MORVEK_API_RETRY_AGAIN = 1, MORVEK_API_RETRY_FAIL = 2 };

struct morvek_api_retry_t {
  int32_t action;  // MORVEK_API_RETRY_*
  int32_t delay_ms;
  int32_t code;
  int32_t report;
};

struct morvek_api_act_t {
  int32_t action;
  int32_t code;
};

// Turns one attempt's outcome (HTTP client code, status, Retry-After
// seconds, error body, attempt number from 0) into done, retry after a delay,
// or fail with a provider code (and whether to print the report). Prints the
// retry line for a retry. `auth_budget` (1 before the first attempt) allows
// one retry after 401/403. Learns the model's window from a context error.
void morvek_api_retry_decide(int rc, int status, int retry_after, const char *error_body, const char *model,
                             int attempt, int interrupted, int32_t *auth_budget, morvek_api_retry_t *out);
// Carries out a decision: a retry sleeps its delay (sliced, interruptible);
// a fail prints the report when the decision asks for it. Returns the action
// and, for a fail, the code to return. A NULL decision fails with -1211.
morvek_api_act_t morvek_api_retry_act(const morvek_api_retry_t *d, int status, const char *error_body,
                                      const char *request_body);
// The decision for a 2xx reply that cannot be parsed (-1211): retried like a
// transport fault while nothing reached a callback, at most three times,
// then failed with its report (the reply's first 200 bytes as the body).
void morvek_api_malformed_decide(int attempt, int delivered, int interrupted, morvek_api_retry_t *out);
// The decision for an error object a 2xx stream sent as an event: classified
// as the body of a failed reply; a context overflow fails at once (-1217,
// the window learnt), any other classified code fails with its report, and
// an unclassified one is retried like a transport fault, at most three times
// and only while nothing reached a callback, then fails with -1214 and the
// report.
void morvek_api_error_event_decide(const char *event, const char *model, int attempt, int delivered,
                                   int interrupted, morvek_api_retry_t *out);
// The provider code for a non-2xx reply: the error object's code, then
// phrases of the body, then the status table. Never fails.
int morvek_api_classify_error(int status, const char *body);
// The members of the body's `error` object (texts in the arena, empty when
// absent). 0, -1211 when the body has no error object, -22 for NULL.
int morvek_api_parse_error(const char *body, morvek_arena_t *arena, morvek_api_error_t *out);
// Milliseconds to wait before a retry: min(cap, base + attempt * step) when
// linear, else min(cap, base << attempt); jitter moves it by up to 10 %.
// Never negative.
int morvek_api_backoff_ms(int attempt, int base, int cap, int jitter, int linear, int step);
// Sliced (100 ms), interruptible sleep that keeps the input pump running.
void morvek_api_sleep_ms(int ms);
// The one-line retry notice on stderr, naming the status, or the result
// code when there is no status.
void morvek_api_print_retry(int attempt, int maximum, int delay_ms, int status, int rc);
// The failure report on stderr: headline and hint for the code, the error
// detail and the server's body (the call's key redacted, cut to 256 bytes or
// 8192 when verbose, control bytes shown as escapes), and for some
// codes parts of the request body (may be NULL).
void morvek_api_report_http_error(int code, int status, const char *error_body, const char *request_body);
// Prints at most `maximum` bytes of a server's text on stderr, indented,
// with the count of the bytes left out; the call's key is redacted before
// the cut and control bytes appear as visible escapes (\x1b).
void morvek_api_dump_body(const char *text, size_t len, size_t maximum);
// Fix hints on stdout for a failed probe of the API diagnosis, chosen by the
// code, the error body's param and the probe's label. Nothing for code 0.
void morvek_api_print_http_hints(const char *probe, int code, const char *error_body);
// The quoted text after "param" (or "parameter") in the body, cut to fit
// `buf`; returns buf, or NULL when absent or an argument is unusable.
char *morvek_api_error_param(const char *body, char *buf, size_t size);
// 1 when the text holds a CR or an LF (a header value that could split the
// header), else 0; 0 for NULL.
int morvek_api_has_crlf(const char *text);

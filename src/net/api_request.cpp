// Request bodies: the chat-completions and Responses serialisations of one
// dialect-neutral request, members in a fixed order. Never re-parses or
// re-quotes the raw JSON texts it is given (schemas, metadata, logit bias),
// and never validates: the provider call checks the request first.
#include <math.h>
#include <string.h>

#include "net/api.h"
#include "runtime/json/json.h"

namespace {

using W = morvek_json_writer_t;

// NULL and "" both count as missing, so an optional text set to "" is left out of the body just
// like one that was not given.
bool set(const char *s) { return s && *s; }
// Zero counts as missing here as well as NaN: the penalties and top_p are dropped at 0.0.
// Temperature is tested with isnan alone, so a temperature of 0 is still sent.
bool set_num(double d) { return !isnan(d) && d != 0.0; }

// Indexed by the numeric role, so the order must match the role constants. A row holds 12 bytes,
// NUL included, which limits a new name to 11 characters.
static const char s_roles[][12] = {"system", "user", "assistant", "tool", "developer"};

// A role outside 0..4 falls back to "user": 4 gives "developer", while 5 or -1 gives "user". A
// sixth role needs both a table row and a wider range here.
const char *role_name(int32_t role) { return (role >= 0 && role <= 4) ? s_roles[role] : "user"; }

// Writes one string member into the object currently open. Callers replace a NULL value with "" or
// skip the member before they get here.
void key_str(W *w, const char *k, const char *v) {
  morvek_json_writer_key(w, k);
  morvek_json_writer_string(w, v);
}

// Both the pointer and the count must be set; otherwise the callers fall back to the plain content
// text.
bool has_parts(const morvek_api_message_t &m) { return m.parts && m.part_count > 0; }

void chat_part(W *w, const morvek_api_content_part_t &p) {
  morvek_json_writer_begin_object(w);
  switch (p.type) {
    case MORVEK_API_PART_TEXT:
      key_str(w, "type", "text");
      key_str(w, "text", p.text ? p.text : "");
      break;
    case MORVEK_API_PART_IMAGE:
      key_str(w, "type", "image_url");
      morvek_json_writer_key(w, "image_url");
      morvek_json_writer_begin_object(w);
      key_str(w, "url", p.url ? p.url : "");
      if (set(p.detail)) key_str(w, "detail", p.detail);
      morvek_json_writer_end_object(w);
      break;
    case MORVEK_API_PART_FILE_DATA:
      key_str(w, "type", "file");
      morvek_json_writer_key(w, "file");
      morvek_json_writer_begin_object(w);
      key_str(w, "file_data", p.url ? p.url : "");
      morvek_json_writer_end_object(w);
      break;
    case MORVEK_API_PART_FILE_ID:
      key_str(w, "type", "file");
      morvek_json_writer_key(w, "file");
      morvek_json_writer_begin_object(w);
      key_str(w, "file_id", p.file_id ? p.file_id : "");
      morvek_json_writer_end_object(w);
      break;
    case MORVEK_API_PART_AUDIO:
      key_str(w, "type", "input_audio");
      morvek_json_writer_key(w, "input_audio");
      morvek_json_writer_begin_object(w);
      key_str(w, "data", p.url ? p.url : "");
      morvek_json_writer_end_object(w);
      break;
    // An unknown type adds no members, so the element becomes {} and the array still has one
    // element per part.
    default:
      break;
  }
  morvek_json_writer_end_object(w);
}

// Adds a member to the tool call object the caller has open, so it must run before that object is
// ended. Without a signature nothing is written, not even an empty extra_content.
void signature(W *w, const char *sig) {
  if (!set(sig)) return;
  morvek_json_writer_key(w, "extra_content");
  morvek_json_writer_begin_object(w);
  morvek_json_writer_key(w, "google");
  morvek_json_writer_begin_object(w);
  key_str(w, "thought_signature", sig);
  morvek_json_writer_end_object(w);
  morvek_json_writer_end_object(w);
}

// Writes one element of "messages". The role decides which extra members follow the content:
// reasoning and tool calls for the assistant, the call id for a tool result.
void chat_message(W *w, const morvek_api_message_t &m) {
  morvek_json_writer_begin_object(w);
  key_str(w, "role", role_name(m.role));
  morvek_json_writer_key(w, "content");
  // Parts win over the plain text: when a message has both, m.content is not sent. Without parts,
  // content is still written, as "" when NULL, so an assistant message holding just tool calls
  // keeps the member.
  if (has_parts(m)) {
    morvek_json_writer_begin_array(w);
    for (size_t i = 0; i < m.part_count; i++) chat_part(w, m.parts[i]);
    morvek_json_writer_end_array(w);
  } else {
    morvek_json_writer_string(w, m.content ? m.content : "");
  }
  if (m.role == MORVEK_API_ROLE_ASSISTANT) {
    // The reasoning text goes back under the member name given in the message, but just for these
    // two names. With another name, or none, it is dropped, so reasoning_key cannot introduce an
    // arbitrary member.
    if (set(m.reasoning) && m.reasoning_key &&
        (strcmp(m.reasoning_key, "reasoning") == 0 || strcmp(m.reasoning_key, "reasoning_content") == 0))
      key_str(w, m.reasoning_key, m.reasoning);
    if (m.tool_calls && m.tool_call_count > 0) {
      morvek_json_writer_key(w, "tool_calls");
      morvek_json_writer_begin_array(w);
      for (size_t i = 0; i < m.tool_call_count; i++) {
        const morvek_api_tool_call_t &tc = m.tool_calls[i];
        morvek_json_writer_begin_object(w);
        key_str(w, "id", tc.id ? tc.id : "");
        key_str(w, "type", "function");
        morvek_json_writer_key(w, "function");
        morvek_json_writer_begin_object(w);
        key_str(w, "name", tc.name ? tc.name : "");
        // Arguments are a JSON text inside a JSON string, so they go through the string writer and
        // get quoted. Missing ones become the string "{}", which a receiver can still parse as an
        // object.
        key_str(w, "arguments", set(tc.arguments) ? tc.arguments : "{}");
        morvek_json_writer_end_object(w);
        signature(w, tc.thought_signature);
        morvek_json_writer_end_object(w);
      }
      morvek_json_writer_end_array(w);
    }
  }
  // Just NULL leaves the member out; an empty id is written as "".
  if (m.role == MORVEK_API_ROLE_TOOL && m.tool_call_id) key_str(w, "tool_call_id", m.tool_call_id);
  morvek_json_writer_end_object(w);
}

bool has_tools(const morvek_api_request_t *r) { return r->tools && r->tool_count > 0; }

// parallel_tool_calls has three states: 0 leaves the member out, 1 writes true, -1 writes false. A
// negative supports_parallel_tool_calls in the options suppresses it in all three cases.
void parallel_calls(W *w, const morvek_api_options_t *o, const morvek_api_request_t *r) {
  if (r->parallel_tool_calls != 0 && o->supports_parallel_tool_calls >= 0) {
    morvek_json_writer_key(w, "parallel_tool_calls");
    morvek_json_writer_bool(w, r->parallel_tool_calls > 0);
  }
}

// The value is written as a quoted string, so it suits a word such as "auto" and not a JSON
// object. Both body builders call this just after they have written a tools array.
void tool_choice(W *w, const morvek_api_request_t *r) {
  if (!r->no_tool_choice) key_str(w, "tool_choice", r->tool_choice ? r->tool_choice : "auto");
}

// Compares response_format without a NULL check, so callers must test it with set() first.
// "json_schema" without a schema text gives false, and then just the type is written.
bool is_schema(const morvek_api_request_t *r) {
  return strcmp(r->response_format, "json_schema") == 0 && set(r->json_schema);
}

// Fills the object the caller has open, because the dialects nest it differently: chat opens a
// "json_schema" object for it, Responses puts the members beside "type". Call it after is_schema,
// which guarantees the schema text is there.
void schema_members(W *w, const morvek_api_request_t *r) {
  if (set(r->json_schema_name)) key_str(w, "name", r->json_schema_name);
  morvek_json_writer_key(w, "schema");
  // Raw output goes into the body as it stands, so a malformed schema makes the whole body
  // malformed.
  morvek_json_writer_raw(w, r->json_schema);
  if (r->json_schema_strict) {
    morvek_json_writer_key(w, "strict");
    morvek_json_writer_bool(w, true);
  }
}

}  // namespace

// Zero is a real value for temperature and seed, so they get NaN and -1 as their "not given"
// marks. A request that is merely zeroed would send temperature 0 and seed 0, so call this before
// filling in fields.
void morvek_api_request_init(morvek_api_request_t *req) {
  if (!req) return;
  memset(req, 0, sizeof *req);
  req->temperature = NAN;
  req->frequency_penalty = NAN;
  req->presence_penalty = NAN;
  req->top_p = NAN;
  req->seed = -1;
}

// Builds the chat-completions body in the arena, or gives NULL when an argument is missing or no
// writer can be made. Model and messages are written even when empty; the other members appear
// when their field is set.
const char *morvek_api_chat_body(morvek_arena_t *arena, const morvek_api_options_t *o,
                                 const morvek_api_request_t *r) {
  if (!arena || !o || !r) return nullptr;
  W *w = morvek_json_writer_new(arena);
  if (!w) return nullptr;
  morvek_json_writer_begin_object(w);
  key_str(w, "model", o->model ? o->model : "");
  morvek_json_writer_key(w, "messages");
  morvek_json_writer_begin_array(w);
  for (size_t i = 0; r->messages && i < r->message_count; i++) chat_message(w, r->messages[i]);
  morvek_json_writer_end_array(w);
  if (has_tools(r)) {
    morvek_json_writer_key(w, "tools");
    morvek_json_writer_begin_array(w);
    for (size_t i = 0; i < r->tool_count; i++) {
      const morvek_api_tool_def_t &t = r->tools[i];
      morvek_json_writer_begin_object(w);
      key_str(w, "type", "function");
      morvek_json_writer_key(w, "function");
      morvek_json_writer_begin_object(w);
      key_str(w, "name", t.name ? t.name : "");
      key_str(w, "description", t.description ? t.description : "");
      morvek_json_writer_key(w, "parameters");
      // Unlike tool call arguments, parameters are a JSON value and not a string, so they go in
      // raw and unquoted, with {} when missing.
      morvek_json_writer_raw(w, set(t.parameters) ? t.parameters : "{}");
      morvek_json_writer_end_object(w);
      morvek_json_writer_end_object(w);
    }
    morvek_json_writer_end_array(w);
    tool_choice(w, r);
  }
  parallel_calls(w, o, r);
  // The flag is negative, so a freshly initialised request streams. The usage option is nested
  // here because it applies to streamed replies.
  if (!r->no_stream) {
    morvek_json_writer_key(w, "stream");
    morvek_json_writer_bool(w, true);
    if (!r->no_stream_options) {
      morvek_json_writer_key(w, "stream_options");
      morvek_json_writer_begin_object(w);
      morvek_json_writer_key(w, "include_usage");
      morvek_json_writer_bool(w, true);
      morvek_json_writer_end_object(w);
    }
  }
  if (!isnan(r->temperature)) {
    morvek_json_writer_key(w, "temperature");
    morvek_json_writer_double(w, r->temperature);
  }
  // At most one limit is sent and the newer name wins: with max_completion_tokens 500 and
  // max_tokens 1000, the body holds just the 500.
  if (r->max_completion_tokens > 0) {
    morvek_json_writer_key(w, "max_completion_tokens");
    morvek_json_writer_int(w, r->max_completion_tokens);
  } else if (r->max_tokens > 0) {
    morvek_json_writer_key(w, "max_tokens");
    morvek_json_writer_int(w, r->max_tokens);
  }
  // Seed 0 is valid and sent; a negative seed means none.
  if (r->seed >= 0) {
    morvek_json_writer_key(w, "seed");
    morvek_json_writer_int(w, r->seed);
  }
  if (set(r->reasoning_effort)) key_str(w, "reasoning_effort", r->reasoning_effort);
  if (set(r->response_format)) {
    morvek_json_writer_key(w, "response_format");
    morvek_json_writer_begin_object(w);
    key_str(w, "type", r->response_format);
    if (is_schema(r)) {
      morvek_json_writer_key(w, "json_schema");
      morvek_json_writer_begin_object(w);
      schema_members(w, r);
      morvek_json_writer_end_object(w);
    }
    morvek_json_writer_end_object(w);
  }
  if (r->store) {
    morvek_json_writer_key(w, "store");
    morvek_json_writer_bool(w, true);
  }
  if (set(r->metadata)) {
    morvek_json_writer_key(w, "metadata");
    morvek_json_writer_raw(w, r->metadata);
  }
  if (set_num(r->frequency_penalty)) {
    morvek_json_writer_key(w, "frequency_penalty");
    morvek_json_writer_double(w, r->frequency_penalty);
  }
  if (set_num(r->presence_penalty)) {
    morvek_json_writer_key(w, "presence_penalty");
    morvek_json_writer_double(w, r->presence_penalty);
  }
  if (set(r->logit_bias)) {
    morvek_json_writer_key(w, "logit_bias");
    morvek_json_writer_raw(w, r->logit_bias);
  }
  if (r->logprobs) {
    morvek_json_writer_key(w, "logprobs");
    morvek_json_writer_bool(w, true);
  }
  if (r->top_logprobs > 0) {
    morvek_json_writer_key(w, "top_logprobs");
    morvek_json_writer_int(w, r->top_logprobs);
  }
  if (r->n > 0) {
    morvek_json_writer_key(w, "n");
    morvek_json_writer_int(w, r->n);
  }
  if (set(r->stop)) key_str(w, "stop", r->stop);
  if (set_num(r->top_p)) {
    morvek_json_writer_key(w, "top_p");
    morvek_json_writer_double(w, r->top_p);
  }
  if (set(r->user)) key_str(w, "user", r->user);
  if (set(r->service_tier)) key_str(w, "service_tier", r->service_tier);
  morvek_json_writer_end_object(w);
  return morvek_json_writer_finish(w);
}

namespace {

// The Responses form of chat_part: members lie flat beside "type", so image_url is a plain string
// here and not an object with a url. An unknown type again gives {}.
void responses_part(W *w, const morvek_api_content_part_t &p) {
  morvek_json_writer_begin_object(w);
  switch (p.type) {
    case MORVEK_API_PART_TEXT:
      key_str(w, "type", "input_text");
      key_str(w, "text", p.text ? p.text : "");
      break;
    case MORVEK_API_PART_IMAGE:
      key_str(w, "type", "input_image");
      key_str(w, "image_url", p.url ? p.url : "");
      if (set(p.detail)) key_str(w, "detail", p.detail);
      break;
    case MORVEK_API_PART_FILE_DATA:
      key_str(w, "type", "input_file");
      key_str(w, "file_data", p.url ? p.url : "");
      break;
    case MORVEK_API_PART_FILE_ID:
      key_str(w, "type", "input_file");
      key_str(w, "file_id", p.file_id ? p.file_id : "");
      break;
    case MORVEK_API_PART_AUDIO:
      key_str(w, "type", "input_audio");
      key_str(w, "audio", p.url ? p.url : "");
      break;
    default:
      break;
  }
  morvek_json_writer_end_object(w);
}

// System and developer contents joined by two line feeds, or NULL.
const char *instructions(morvek_arena_t *arena, const morvek_api_request_t *r) {
  // First pass: measures. Each text reserves two bytes for a separator, one more separator than is
  // needed. "ab" and "cde" give 4 + 5 = 9, so 10 bytes are allocated and 8 are used: "ab", two
  // line feeds, "cde" and the NUL.
  size_t total = 0;
  int count = 0;
  for (size_t i = 0; r->messages && i < r->message_count; i++) {
    const morvek_api_message_t &m = r->messages[i];
    if ((m.role == MORVEK_API_ROLE_SYSTEM || m.role == MORVEK_API_ROLE_DEVELOPER) && set(m.content)) {
      total += strlen(m.content) + 2;
      count++;
    }
  }
  if (!count) return nullptr;
  char *out = (char *)morvek_arena_alloc(arena, total + 1);
  if (!out) return nullptr;
  size_t n = 0;
  // Second pass: copies. Its test must stay the same as in the first pass, or the copy could
  // outgrow the buffer. r->messages needs no check, since a non-zero count proves it is set.
  for (size_t i = 0; i < r->message_count; i++) {
    const morvek_api_message_t &m = r->messages[i];
    if ((m.role == MORVEK_API_ROLE_SYSTEM || m.role == MORVEK_API_ROLE_DEVELOPER) && set(m.content)) {
      // Texts are non-empty, so n is 0 just before the first one; the separator thus goes between
      // texts and not in front.
      if (n) {
        memcpy(out + n, "\n\n", 2);
        n += 2;
      }
      size_t l = strlen(m.content);
      memcpy(out + n, m.content, l);
      n += l;
    }
  }
  out[n] = '\0';
  return out;
}

}  // namespace

// Builds the Responses body in the arena. The message list is split: system and developer texts go
// to "instructions", the rest become items of "input" in their original order. NULL for a missing
// argument or a writer failure.
const char *morvek_api_responses_body(morvek_arena_t *arena, const morvek_api_options_t *o,
                                      const morvek_api_request_t *r) {
  if (!arena || !o || !r) return nullptr;
  W *w = morvek_json_writer_new(arena);
  if (!w) return nullptr;
  morvek_json_writer_begin_object(w);
  key_str(w, "model", o->model ? o->model : "");
  if (const char *ins = instructions(arena, r)) key_str(w, "instructions", ins);
  morvek_json_writer_key(w, "input");
  morvek_json_writer_begin_array(w);
  // System and developer messages match no branch below, because instructions() has already
  // gathered their text; a branch for them here would send it twice.
  for (size_t i = 0; r->messages && i < r->message_count; i++) {
    const morvek_api_message_t &m = r->messages[i];
    if (m.role == MORVEK_API_ROLE_USER) {
      morvek_json_writer_begin_object(w);
      key_str(w, "role", "user");
      morvek_json_writer_key(w, "content");
      if (has_parts(m)) {
        morvek_json_writer_begin_array(w);
        for (size_t k = 0; k < m.part_count; k++) responses_part(w, m.parts[k]);
        morvek_json_writer_end_array(w);
      } else {
        morvek_json_writer_string(w, m.content ? m.content : "");
      }
      morvek_json_writer_end_object(w);
    } else if (m.role == MORVEK_API_ROLE_ASSISTANT) {
      // Text and tool calls are separate input items in this dialect, so one assistant message
      // with text and two calls becomes three items. Empty text adds no item.
      if (set(m.content)) {
        morvek_json_writer_begin_object(w);
        key_str(w, "role", "assistant");
        key_str(w, "content", m.content);
        morvek_json_writer_end_object(w);
      }
      for (size_t k = 0; m.tool_calls && k < m.tool_call_count; k++) {
        const morvek_api_tool_call_t &tc = m.tool_calls[k];
        morvek_json_writer_begin_object(w);
        key_str(w, "type", "function_call");
        key_str(w, "call_id", tc.id ? tc.id : "");
        key_str(w, "name", tc.name ? tc.name : "");
        key_str(w, "arguments", set(tc.arguments) ? tc.arguments : "{}");
        signature(w, tc.thought_signature);
        morvek_json_writer_end_object(w);
      }
    } else if (m.role == MORVEK_API_ROLE_TOOL) {
      // A tool result has no role here; call_id ties it to the function_call item that carries the
      // same id.
      morvek_json_writer_begin_object(w);
      key_str(w, "type", "function_call_output");
      key_str(w, "call_id", m.tool_call_id ? m.tool_call_id : "");
      key_str(w, "output", m.content ? m.content : "");
      morvek_json_writer_end_object(w);
    }
  }
  morvek_json_writer_end_array(w);
  if (has_tools(r) || set(r->extra_tools)) {
    morvek_json_writer_key(w, "tools");
    morvek_json_writer_begin_array(w);
    // has_tools is tested again because extra_tools alone can open the array, and r->tools may
    // then be NULL.
    for (size_t i = 0; has_tools(r) && i < r->tool_count; i++) {
      const morvek_api_tool_def_t &t = r->tools[i];
      morvek_json_writer_begin_object(w);
      key_str(w, "type", "function");
      key_str(w, "name", t.name ? t.name : "");
      if (set(t.description)) key_str(w, "description", t.description);
      morvek_json_writer_key(w, "parameters");
      morvek_json_writer_raw(w, set(t.parameters) ? t.parameters : "{}");
      morvek_json_writer_end_object(w);
    }
    // extra_tools is itself a JSON array, so it is parsed and its elements are added one by one;
    // written raw, it would nest an array inside "tools". A text that does not parse, or is no
    // array, adds nothing and the function tools stay.
    if (set(r->extra_tools)) {
      // The parsed tree is needed just for this loop, so it gets an arena of its own and does not
      // grow the caller's.
      morvek_arena_ptr tmp(morvek_arena_new(0));
      const morvek_json_value_t *extra = nullptr;
      if (tmp && morvek_json_parse(r->extra_tools, 0, tmp.get(), &extra) == 0 && extra &&
          extra->type == MORVEK_JSON_ARRAY)
        for (size_t k = 0; k < extra->array.count; k++) morvek_json_writer_value(w, &extra->array.items[k]);
    }
    morvek_json_writer_end_array(w);
    tool_choice(w, r);
  }
  parallel_calls(w, o, r);
  if (!r->no_stream) {
    morvek_json_writer_key(w, "stream");
    morvek_json_writer_bool(w, true);
  }
  // Written even when false, unlike in the chat body, because the Responses API stores a reply
  // when the member is missing. It follows previous_response_id and not r->store.
  morvek_json_writer_key(w, "store");
  morvek_json_writer_bool(w, set(r->previous_response_id));
  if (set(r->previous_response_id)) key_str(w, "previous_response_id", r->previous_response_id);
  if (!isnan(r->temperature)) {
    morvek_json_writer_key(w, "temperature");
    morvek_json_writer_double(w, r->temperature);
  }
  // The same precedence as in the chat body, but both limits share one member name here: 500 and
  // 1000 give max_output_tokens 500.
  if (r->max_completion_tokens >= 1 || r->max_tokens >= 1) {
    morvek_json_writer_key(w, "max_output_tokens");
    morvek_json_writer_int(w, r->max_completion_tokens >= 1 ? r->max_completion_tokens : r->max_tokens);
  }
  // Either field opens the object, and each is tested again inside, so no empty member is written.
  if (set(r->reasoning_effort) || set(r->encrypted_reasoning)) {
    morvek_json_writer_key(w, "reasoning");
    morvek_json_writer_begin_object(w);
    if (set(r->reasoning_effort)) key_str(w, "effort", r->reasoning_effort);
    if (set(r->encrypted_reasoning)) key_str(w, "encrypted_content", r->encrypted_reasoning);
    morvek_json_writer_end_object(w);
  }
  // The format sits two levels deep, under text.format, and the schema members go directly beside
  // "type" without a json_schema object around them.
  if (set(r->response_format)) {
    morvek_json_writer_key(w, "text");
    morvek_json_writer_begin_object(w);
    morvek_json_writer_key(w, "format");
    morvek_json_writer_begin_object(w);
    key_str(w, "type", r->response_format);
    if (is_schema(r)) schema_members(w, r);
    morvek_json_writer_end_object(w);
    morvek_json_writer_end_object(w);
  }
  morvek_json_writer_end_object(w);
  // A writer error gives NULL here, so the caller gets a failure and not a damaged body.
  if (morvek_json_writer_error(w)) return nullptr;
  return morvek_json_writer_finish(w);
}

// Reports the length of the Responses body without its NUL. Missing arguments return before *size
// is touched; a failed build leaves it at 0.
int morvek_api_build_responses_body(const morvek_api_options_t *o, const morvek_api_request_t *r,
                                    morvek_arena_t *arena, size_t *size) {
  if (!o || !r || !arena || !size) return MORVEK_API_ERR_REQUEST;
  *size = 0;
  const char *body = morvek_api_responses_body(arena, o, r);
  if (!body) return MORVEK_API_ERR_REQUEST;
  *size = strlen(body);
  return 0;
}

// Picks the dialect by api_mode: 1 gives the Responses body, any other value the chat body.
// Results and error code are the same for both.
int morvek_api_build_body(const morvek_api_options_t *o, const morvek_api_request_t *r, morvek_arena_t *arena,
                          size_t *size) {
  if (!o || !r || !arena || !size) return MORVEK_API_ERR_REQUEST;
  if (o->api_mode == 1) return morvek_api_build_responses_body(o, r, arena, size);
  *size = 0;
  const char *body = morvek_api_chat_body(arena, o, r);
  if (!body) return MORVEK_API_ERR_REQUEST;
  *size = strlen(body);
  return 0;
}

// The Responses dialect form of the provider call: the request sent to
// "/responses", its named stream events and its whole reply assembled into
// the same result record as a chat reply. Shares the chat road's checks, key
// rules, reply cap and retry policy; never re-sends text the user has seen
// and never reports a failed response as a success.
#include <stdio.h>
#include <string.h>

#include <string>

#include "net/api.h"
#include "net/api_internal.h"
#include "net/api_pool.h"
#include "net/model_caps.h"
#include "net/pool.h"
#include "net/reply_internal.h"
#include "net/sse.h"
#include "runtime/json/json.h"
#include "runtime/term/term.h"

namespace {

using J = morvek_json_value_t;

// Lookups are chained with no checks between the steps, as in get(get(root, "response"), "error"),
// so the getter underneath must accept a missing parent and hand back nothing.
const J *get(const J *v, const char *k) { return morvek_json_object_get(v, k); }
const char *text_of(const J *v) { return morvek_reply_nonempty(v); }
// An item whose type is missing is equal to no name, so callers can test it against one type after
// another without checking for the field first.
bool is_type(const J *item, const char *type) {
  const char *t = morvek_json_as_string(get(item, "type"), nullptr);
  return t && strcmp(t, type) == 0;
}

// Content, reasoning, refusal and all call arguments are summed, so they share a single cap. Ids
// and names are not counted. The sum is taken afresh for each delta, which spares a running total
// that would have to be kept in step.
size_t reply_bytes(const morvek_api_result_t *r) {
  size_t n = r->content_len + r->reasoning_len + r->refusal_len;
  for (size_t i = 0; i < r->tool_call_count; i++) n += r->tool_calls[i].arguments_len;
  return n;
}

// Appends a delta to one of the reply's texts; -1201 past the reply cap.
int add_text(morvek_arena_t *arena, morvek_api_result_t *r, const char **text, size_t *len, size_t *cap,
             const J *delta) {
  // An empty or missing delta counts as success and changes nothing; the test must come before the
  // string fields are read below.
  if (!morvek_reply_nonempty(delta)) return 0;
  // The test comes before the append, so a refused delta leaves the reply as it was. Reaching the
  // cap exactly is allowed: with 10 bytes left a 10-byte delta is taken, and an 11-byte one is
  // refused whole rather than cut.
  if (reply_bytes(r) + delta->string.len > MORVEK_API_REPLY_MAX) return MORVEK_API_ERR_STOPPED;
  morvek_api_append_text_cap(arena, text, len, cap, delta->string.str, delta->string.len);
  return 0;
}

// The record of the function call at an output index (the record's place in
// the array while the stream runs). NULL for an index that is not a
// non-negative number below the record limit, or when memory runs out.
morvek_api_tool_call_t *call_at(morvek_arena_t *arena, morvek_api_result_t *r, const J *index) {
  // JSON has one number type, so an index may have been parsed as an integer or as a double; both
  // are accepted.
  if (!index || (index->type != MORVEK_JSON_INT && index->type != MORVEK_JSON_DOUBLE)) return nullptr;
  double d = morvek_json_as_number(index, -1);
  // The negated comparison also rejects NaN. The range must be settled before the cast on the next
  // line, because converting a negative or oversized double to size_t is undefined.
  if (!(d >= 0) || d >= (double)MORVEK_API_TOOL_CALLS_MAX) return nullptr;
  size_t i = (size_t)d;
  // The array grows to cover the index, not by one record: index 3 on an empty reply asks for four
  // records. The unused ones stay blank until finish_calls drops them.
  if (r->tool_call_count < i + 1 && morvek_api_grow_tool_calls(arena, r, i + 1) != 0) return nullptr;
  return &r->tool_calls[i];
}

// A failed response's error object as the body the classifier reads:
// {"error": {...}}, from the response's `error`, the event's `error`, or the
// event itself when it carries `code` or `message`. An empty text when there
// is none.
const char *error_body_of(const J *root, morvek_arena_t *arena) {
  // The candidates are tried from the most specific to the least, and one that is not an object is
  // passed over. The last step takes the event itself, so the whole event then becomes the value
  // of "error".
  const J *e = get(get(root, "response"), "error");
  if (!e || e->type != MORVEK_JSON_OBJECT) e = get(root, "error");
  if (!e || e->type != MORVEK_JSON_OBJECT) e = (get(root, "code") || get(root, "message")) ? root : nullptr;
  if (!e || e->type != MORVEK_JSON_OBJECT) return "";
  // The text is built in the arena passed in. Both callers pass a short-lived one and copy the
  // result into the reply's arena before the short-lived one is reset or freed.
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  if (!w) return "";
  morvek_json_writer_begin_object(w);
  morvek_json_writer_key(w, "error");
  morvek_json_writer_value(w, e);
  morvek_json_writer_end_object(w);
  // A writer that failed part way gives an empty text, so the classifier is not handed broken
  // JSON.
  if (morvek_json_writer_error(w)) return "";
  const char *s = morvek_json_writer_finish(w);
  return s ? s : "";
}

// Maps this dialect's input and output counts onto the prompt and completion fields that the
// result record uses. A usage value that is missing or not an object leaves the counts untouched.
void responses_usage(const J *u, morvek_api_result_t *r) {
  if (!u || u->type != MORVEK_JSON_OBJECT) return;
  morvek_reply_count(get(u, "input_tokens"), &r->prompt_tokens);
  morvek_reply_count(get(u, "output_tokens"), &r->completion_tokens);
  morvek_reply_count(get(get(u, "input_tokens_details"), "cached_tokens"), &r->cached_tokens);
  morvek_reply_count(get(get(u, "output_tokens_details"), "reasoning_tokens"), &r->reasoning_tokens);
}

// Stores the pointer without copying it, so the reason must outlive the result; the callers here
// pass string literals.
void set_finish(morvek_api_result_t *r, const char *reason) { r->finish_reason = reason; }

// End of a response: records without an id, a name or arguments are
// dropped, the rest keep their order, and every arguments text is checked.
void finish_calls(morvek_api_result_t *r) {
  // n is the place for the next kept record and never runs ahead of i, so the array is compacted
  // in place. If index 0 was a reasoning item and 1 and 2 were calls, the calls move to 0 and 1
  // and the count becomes 2.
  size_t n = 0;
  for (size_t i = 0; i < r->tool_call_count; i++) {
    morvek_api_tool_call_t &tc = r->tool_calls[i];
    // A record goes only when id, name and arguments are all absent; one that has just a name is
    // kept.
    if (!tc.id && !tc.name && tc.arguments_len == 0) continue;
    if (n != i) r->tool_calls[n] = tc;
    n++;
  }
  r->tool_call_count = n;
  if (n == 0) r->tool_calls = nullptr;
  morvek_api_chat_finish(r, nullptr);
}

struct event_out {
  const char *error_body = nullptr;  // set for a failed response
};

// One event, parsed in `scratch` (reset afterwards): 1 terminal, 0, or -1201.
int apply_event(const morvek_sse_event_t *ev, morvek_arena_t *scratch, morvek_arena_t *arena,
                morvek_api_result_t *r, event_out *out) {
  // Events with no name or no data are ignored. This return comes before anything is parsed, so
  // scratch needs no reset here.
  if (!ev || !ev->name || !ev->data || !arena || !r) return 0;
  const J *root = nullptr;
  // Data that does not parse is skipped with a result of 0, so one bad event does not end the
  // stream.
  if (morvek_json_parse(ev->data, ev->len, scratch, &root) != 0 || !root) {
    morvek_arena_reset(scratch);
    return 0;
  }
  std::string_view name = ev->name;
  int rc = 0;
  if (name == "response.output_text.delta") {
    rc = add_text(arena, r, &r->content, &r->content_len, &r->content_cap, get(root, "delta"));
  } else if (name == "response.reasoning_summary_text.delta" || name == "response.reasoning_text.delta" ||
             name == "response.reasoning.delta") {
    // The length is compared before and after, so the key is set only when text was really added;
    // an empty or refused delta leaves it unset.
    size_t before = r->reasoning_len;
    rc = add_text(arena, r, &r->reasoning, &r->reasoning_len, &r->reasoning_cap, get(root, "delta"));
    if (r->reasoning_len > before && !r->reasoning_key) r->reasoning_key = "reasoning";
  } else if (name == "response.refusal.delta") {
    rc = add_text(arena, r, &r->refusal, &r->refusal_len, &r->refusal_cap, get(root, "delta"));
  } else if (name == "response.output_item.added") {
    const J *item = get(root, "item");
    if (is_type(item, "function_call"))
      if (morvek_api_tool_call_t *tc = call_at(arena, r, get(root, "output_index"))) {
        // The first id and name seen for an index win, and a repeated event does not replace them.
        // They are copied into the reply's arena because the parsed event disappears when scratch
        // is reset.
        if (!tc->id)
          if (const char *s = text_of(get(item, "call_id"))) tc->id = morvek_arena_strdup(arena, s);
        if (!tc->name)
          if (const char *s = text_of(get(item, "name"))) tc->name = morvek_arena_strdup(arena, s);
        // Arguments sent along with the item are appended and so become the start of the text that
        // later argument deltas extend.
        rc = add_text(arena, r, &tc->arguments, &tc->arguments_len, &tc->arguments_cap, get(item, "arguments"));
      }
  } else if (name == "response.function_call_arguments.delta") {
    // The delta is tested before call_at, because call_at may grow the array and an empty delta
    // should not create a record.
    const J *delta = get(root, "delta");
    if (morvek_reply_nonempty(delta))
      if (morvek_api_tool_call_t *tc = call_at(arena, r, get(root, "output_index")))
        rc = add_text(arena, r, &tc->arguments, &tc->arguments_len, &tc->arguments_cap, delta);
  } else if (name == "response.completed") {
    // The text of the final response object is not read again, since the deltas have already built
    // it; taking it here as well would double the reply. Only the id, the encrypted reasoning and
    // the usage come from it.
    const J *resp = get(root, "response");
    if (const char *s = text_of(get(resp, "id"))) r->response_id = morvek_arena_strdup(arena, s);
    const J *output = get(resp, "output");
    for (size_t i = 0; output && output->type == MORVEK_JSON_ARRAY && i < output->array.count; i++)
      if (is_type(&output->array.items[i], "reasoning")) {
        if (const char *s = text_of(get(&output->array.items[i], "encrypted_content")))
          r->encrypted_reasoning = morvek_arena_strdup(arena, s);
        break;
      }
    responses_usage(get(resp, "usage"), r);
    finish_calls(r);
    // The reason depends on the count left by finish_calls, so it is chosen after the blank
    // records are gone. Before that, a gap could pass for a call and turn "stop" into
    // "tool_calls".
    set_finish(r, r->tool_call_count ? "tool_calls" : "stop");
    rc = 1;
  } else if (name == "response.incomplete") {
    // Calls gathered before the cut are kept and take precedence over "length" as the reason.
    finish_calls(r);
    set_finish(r, r->tool_call_count ? "tool_calls" : "length");
    rc = 1;
  } else if (name == "response.failed" || name == "response.error" || name == "error") {
    set_finish(r, "error");
    // Without an out record the failure shows only in the finish reason and in the return value of
    // 1.
    if (out) {
      const char *b = error_body_of(root, scratch);
      out->error_body = morvek_arena_strdup(arena, b);
      // The caller tells a failed response by the pointer being non-null, not by its text, so even
      // a failed copy must leave a pointer to an empty string here.
      if (!out->error_body) out->error_body = "";
    }
    rc = 1;
  }
  // The parsed tree and everything pointing into it end here, which is why each branch copies what
  // it keeps into the reply's arena.
  morvek_arena_reset(scratch);
  return rc;
}

// ---- Whole reply ----------------------------------------------------------------------

void append(morvek_arena_t *arena, const char **text, size_t *len, const char *s) {
  // Null and empty text are accepted and ignored, so the result of text_of can be passed straight
  // in.
  if (s && *s) morvek_api_append_bytes(arena, text, len, s, strlen(s));
}

// The whole (non-streamed) reply into `r`: 0, or -1211 when it does not parse
// or its arrays cannot be had. `error_body` gets the classifier's body of a
// failed response (else NULL).
int parse_whole(const char *body, size_t len, morvek_arena_t *arena, morvek_api_result_t *r, const char **error_body) {
  *error_body = nullptr;
  // The parsed tree lives in this temporary arena and goes away on return; values kept in the
  // result are copied to the caller's arena.
  morvek_arena_ptr tmp(morvek_arena_new(0));
  if (!tmp || !body) return MORVEK_API_ERR_PARSE;
  const J *root = nullptr;
  if (morvek_json_parse(body, len, tmp.get(), &root) != 0 || !root) return MORVEK_API_ERR_PARSE;
  const J *output = get(root, "output");
  size_t items = (output && output->type == MORVEK_JSON_ARRAY) ? output->array.count : 0;
  // A first pass counts calls and media so that each array can be allocated once at its full size.
  // The tests here must match the branches of the second pass, whose bounds rely on f and m.
  size_t f = 0, m = 0;
  for (size_t i = 0; i < items; i++) {
    const J *it = &output->array.items[i];
    if (is_type(it, "function_call")) f++;
    if (is_type(it, "image_generation_call") || is_type(it, "output_audio")) m++;
  }
  morvek_api_tool_call_t *calls = nullptr;
  morvek_api_media_t *media = nullptr;
  // Nothing is allocated for a count of zero, so a null array means failure only when there was
  // something to store.
  if (f && !(calls = (morvek_api_tool_call_t *)morvek_arena_calloc(arena, f * sizeof *calls)))
    return MORVEK_API_ERR_PARSE;
  if (m && !(media = (morvek_api_media_t *)morvek_arena_calloc(arena, m * sizeof *media))) return MORVEK_API_ERR_PARSE;
  size_t fc = 0, mc = 0;
  for (size_t i = 0; i < items; i++) {
    const J *it = &output->array.items[i];
    if (is_type(it, "message")) {
      const J *c = get(it, "content");
      for (size_t k = 0; c && c->type == MORVEK_JSON_ARRAY && k < c->array.count; k++)
        if (is_type(&c->array.items[k], "output_text"))
          append(arena, &r->content, &r->content_len, text_of(get(&c->array.items[k], "text")));
    } else if (is_type(it, "reasoning")) {
      const J *sum = get(it, "summary");
      for (size_t k = 0; sum && sum->type == MORVEK_JSON_ARRAY && k < sum->array.count; k++)
        if (const char *s = text_of(get(&sum->array.items[k], "text"))) {
          // A newline is put between summary parts, also across reasoning items, but not before
          // the first: parts "a" and "b" become "a\nb".
          if (r->reasoning_len) append(arena, &r->reasoning, &r->reasoning_len, "\n");
          append(arena, &r->reasoning, &r->reasoning_len, s);
        }
      if (r->reasoning_len && !r->reasoning_key) r->reasoning_key = "reasoning";
    } else if (is_type(it, "function_call") && fc < f) {
      morvek_api_tool_call_t &tc = calls[fc++];
      // A missing id or name becomes an empty string and not null, so the null test below catches
      // only a failed copy.
      const char *id = morvek_json_as_string(get(it, "call_id"), "");
      const char *name = morvek_json_as_string(get(it, "name"), "");
      tc.id = morvek_arena_strdup(arena, id);
      tc.name = morvek_arena_strdup(arena, name);
      if (!tc.id || !tc.name) tc.invalid = 1;
      const J *args = get(it, "arguments");
      if (morvek_reply_nonempty(args)) tc.arguments = morvek_reply_dup(arena, args, &tc.arguments_len);
      // A call without arguments gets an empty object, which passes the validity check below and
      // gives its reader JSON to parse. The length is set by hand to match the two characters.
      if (!tc.arguments) {
        tc.arguments = "{}";
        tc.arguments_len = 2;
      }
      // A call with malformed arguments stays in the list and is only marked invalid, so the calls
      // keep their number and order.
      if (!morvek_json_valid(tc.arguments, tc.arguments_len)) tc.invalid = 1;
    } else if (is_type(it, "image")) {
      const J *img = get(it, "image");
      // The URL may sit in a nested image object or directly on the item; the nested object is
      // preferred when there is one.
      const J *src = (img && img->type == MORVEK_JSON_OBJECT) ? img : it;
      append(arena, &r->content, &r->content_len, text_of(get(src, "url")));
    } else if (is_type(it, "image_generation_call") || is_type(it, "output_audio")) {
      bool image = is_type(it, "image_generation_call");
      const J *data = nullptr;
      if (image) {
        data = get(it, "result");
      } else {
        const J *au = get(it, "audio");
        data = get((au && au->type == MORVEK_JSON_OBJECT) ? au : it, "data");
      }
      // The slot is claimed only after its data has been copied. An item without data, or a copy
      // that fails, leaves mc where it was, and the next item reuses the slot, so media_count
      // covers filled entries only.
      if (morvek_reply_nonempty(data) && mc < m) {
        morvek_api_media_t &md = media[mc];
        md.kind = image ? 0 : 1;
        md.data = morvek_reply_dup(arena, data, &md.data_len);
        if (md.data) mc++;
      }
      // The marker is added even when no data came with the item, so the text still shows where
      // the output stood.
      append(arena, &r->content, &r->content_len, image ? "[image generated]" : "[audio generated]");
    } else if (is_type(it, "code_interpreter")) {
      const J *res = get(it, "results");
      for (size_t k = 0; res && res->type == MORVEK_JSON_ARRAY && k < res->array.count; k++)
        append(arena, &r->content, &r->content_len, text_of(get(&res->array.items[k], "text")));
    }
  }
  // The arrays are attached only when something was stored, so a reply without calls or media
  // keeps the null pointers and zero counts it started with.
  if (fc) {
    r->tool_calls = calls;
    r->tool_call_count = fc;
  }
  if (mc) {
    r->media = media;
    r->media_count = mc;
  }
  // A reply without a status is treated as completed.
  const char *status = morvek_json_as_string(get(root, "status"), "completed");
  if (strcmp(status, "completed") == 0) {
    r->finish_reason = fc ? "tool_calls" : "stop";
  } else if (strcmp(status, "incomplete") == 0) {
    const char *why = morvek_json_as_string(get(get(root, "incomplete_details"), "reason"), "");
    // Hitting the token limit gives "length" even when calls are present, since the last one may
    // be cut short. For another reason calls win: one call gives "tool_calls", none gives
    // "length".
    r->finish_reason = strcmp(why, "max_output_tokens") == 0 ? "length" : fc ? "tool_calls" : "length";
  } else if (strcmp(status, "failed") == 0) {
    r->finish_reason = "error";
    const char *b = error_body_of(root, tmp.get());
    *error_body = morvek_arena_strdup(arena, b);
    if (!*error_body) *error_body = "";
  } else {
    // A status not handled above is passed on as the finish reason; "cancelled" would come out as
    // "cancelled".
    r->finish_reason = morvek_arena_strdup(arena, status);
  }
  if (const char *s = text_of(get(root, "id"))) r->response_id = morvek_arena_strdup(arena, s);
  // Items without encrypted content are passed over until one that has it is found, and the search
  // ends there.
  for (size_t i = 0; i < items; i++)
    if (is_type(&output->array.items[i], "reasoning"))
      if (const char *s = text_of(get(&output->array.items[i], "encrypted_content"))) {
        r->encrypted_reasoning = morvek_arena_strdup(arena, s);
        break;
      }
  responses_usage(get(root, "usage"), r);
  return 0;
}

// ---- The call -------------------------------------------------------------------------

struct stream_state {
  // Holds what must last beyond an event, such as the reply's text and the parser; scratch below
  // is emptied after each parsed event.
  morvek_arena_t *arena;
  morvek_arena_t *scratch;
  morvek_sse_parser_t *parser;
  morvek_api_result_t *result;
  morvek_api_text_cb on_content, on_reasoning;
  void *user;
  // Number of bytes already handed to each callback; the difference from the current length is
  // what is new.
  size_t content_seen, reasoning_seen;
  int done;       // a terminal event arrived
  int aborted;    // a callback stopped the stream
  int stopped;    // the parser or the reply cap stopped the feed
  int capped;     // the reply's texts reached their cap
  int delivered;  // text of this attempt reached a callback
  event_out ev;
};

// Called by the parser for each event. It applies the event to the result, then passes on any text
// that was added. A negative return asks the parser to stop.
int stream_event(const morvek_sse_event_t *ev, void *user) {
  auto *st = (stream_state *)user;
  morvek_api_result_t *r = st->result;
  int rc = apply_event(ev, st->scratch, st->arena, r, &st->ev);
  if (rc < 0) {
    st->capped = 1;
    return rc;
  }
  if (rc == 1) st->done = 1;
  // New text is found by comparing lengths, not by event name, so the same code serves any event
  // that adds to the reply.
  if (st->on_content && r->content && r->content_len > st->content_seen) {
    // The callback gets only the added tail: with 5 bytes seen and the content now "Hello wor", it
    // receives " wor".
    const char *fresh = r->content + st->content_seen;
    st->content_seen = r->content_len;
    // Marked before the callback runs, so text counts as shown even if the callback then stops the
    // stream. This flag is what later forbids another attempt.
    st->delivered = 1;
    if (st->on_content(fresh, r, st->user) < 0) {
      st->aborted = 1;
      return -1;
    }
  }
  if (st->on_reasoning && r->reasoning && r->reasoning_len > st->reasoning_seen) {
    const char *fresh = r->reasoning + st->reasoning_seen;
    st->reasoning_seen = r->reasoning_len;
    st->delivered = 1;
    if (st->on_reasoning(fresh, r, st->user) < 0) {
      st->aborted = 1;
      return -1;
    }
  }
  return 0;
}

int stream_sink(const void *data, size_t len, void *user) {
  auto *st = (stream_state *)user;
  // Once stopped, later chunks are refused without reaching the parser, so nothing more is added
  // to the reply.
  if (st->stopped) return MORVEK_API_ERR_STOPPED;
  int rc = morvek_sse_parser_feed(st->parser, data, len);
  if (rc == MORVEK_API_ERR_STOPPED) st->stopped = 1;
  // Positive parser results are folded into 0, so the transport sees only success or a negative
  // error.
  return rc < 0 ? rc : 0;
}

void cap_notice(const stream_state &st) {
  if (st.capped)
    morvek_term_printf(stderr,
                       "morvek: reply stopped at the 64 MiB reply cap — assistant output is incomplete for this "
                       "turn\n");
}

}  // namespace

void morvek_api_append_bytes(morvek_arena_t *arena, const char **text, size_t *len, const void *bytes, size_t count) {
  if (!bytes || count == 0) return;
  morvek_api_append_text(arena, text, len, bytes, count);
}

int morvek_api_responses_event(const morvek_sse_event_t *ev, morvek_arena_t *arena, morvek_api_result_t *r) {
  // A large event gets a scratch arena of four times its size, as the parsed tree takes more room
  // than the text: 20000 bytes ask for 80000. Smaller ones use the arena's default size.
  morvek_arena_ptr scratch(morvek_arena_new(ev && ev->len > 16384 ? ev->len * 4 : 0));
  if (!scratch) return 0;
  return apply_event(ev, scratch.get(), arena, r, nullptr);
}

// Checks the request, builds the body and headers once, then loops over attempts that all send the
// same bytes. An attempt ends in a finished reply, a final error or a retry. The result is cleared
// at the start of each attempt, so callers must not keep anything in it beforehand.
int morvek_api_responses(const morvek_api_options_t *opts, const morvek_api_request_t *req, morvek_arena_t *arena,
                         morvek_api_text_cb on_content, morvek_api_text_cb on_reasoning, void *user,
                         morvek_api_result_t *result) {
  if (!opts || !req || !arena) return MORVEK_API_ERR_REQUEST;
  int rc = morvek_api_check_parts(req);
  if (rc) return rc;
  if ((rc = morvek_api_check_modalities(opts, req))) return rc;
  volatile int *intr = morvek_api_install_interrupt(opts);
  morvek_api_endpoint_t ep;
  if (!opts->api_base || morvek_api_parse_base(opts->api_base, &ep) != 0) return MORVEK_API_ERR_REQUEST;
  if ((rc = morvek_api_key_unusable(opts->api_key, "[api] api_key contains a control character (0x%02x).\n")))
    return rc;
  // Every event is applied to a result record; a streamed call keeps one.
  if (!result && !req->no_stream) return MORVEK_API_ERR_REQUEST;
  const char *built = morvek_api_responses_body(arena, opts, req);
  if (!built) return MORVEK_API_ERR_REQUEST;
  // The body must be writable because morvek_api_body_ready strips invalid UTF-8 in place and
  // reports the new length.
  char *body = const_cast<char *>(built);  // our own arena copy
  size_t body_len = 0;
  if ((rc = morvek_api_body_ready(body, &body_len)) != 0) return rc;
  char path[512];
  // snprintf returns the length it wanted to write, so 512 or more means the path was cut: 511
  // characters still fit beside the terminator.
  if (snprintf(path, sizeof path, "%s/responses", ep.base_path) >= (int)sizeof path) return MORVEK_API_ERR_REQUEST;
  int tls = (ep.tls && !opts->no_tls) ? 1 : 0;
  // Turns away a literal public address before any connection is made; a host name can only be
  // judged once connected, further down.
  if ((rc = morvek_api_clear_key_precheck(ep.host, tls, opts->api_key))) return rc;
  morvek_api_report_key_scope key_scope(opts->api_key);
  const char *headers = morvek_api_header_lines(opts, arena, 1);
  if (!headers) return -12;
  // A timeout that is unset or negative becomes 600000 ms, which is ten minutes.
  int timeout = opts->timeout_ms < 1 ? 600000 : opts->timeout_ms;
  morvek_arena_ptr scratch(morvek_arena_new(0));
  if (!scratch) return -12;
  // The pool serves only streamed calls without upload progress, as its post call takes no
  // progress callback; other calls use a connection of their own.
  bool worker = opts->api_pool && !req->no_stream && !req->progress;
  // Declared outside the loop so that what one attempt spends stays spent for the next.
  int32_t budget = 1;
  char errbuf[MORVEK_API_ERRBUF];

  for (int attempt = 0;; attempt++) {
    // Checked at the top so that an interrupt during the wait before a retry stops the call before
    // it connects again.
    if (*intr) return MORVEK_API_ERR_INTERRUPTED;
    // Each attempt starts from an empty reply, as on the chat road.
    if (result) memset(result, 0, sizeof *result);
    // Fresh state for each attempt: a seen count left from a failed attempt would make the
    // callbacks miss the start of the new reply.
    stream_state st{};
    st.arena = arena;
    st.scratch = scratch.get();
    st.result = result;
    st.on_content = on_content;
    st.on_reasoning = on_reasoning;
    st.user = user;
    errbuf[0] = '\0';
    int status = 0, retry_after = 0;
    // Streamed calls get their error text in errbuf; the whole-reply path below points this at the
    // response body instead.
    const char *error_body = errbuf;
    const char *failed_body = nullptr;  // set when the provider reported a failed response

    if (worker) {
      // The parser is also new for each attempt, so half a line from a broken connection cannot
      // run into the next stream.
      st.parser = morvek_sse_parser_new(arena, stream_event, &st, opts->sse_line_cap, opts->sse_event_cap);
      if (!st.parser) return MORVEK_API_ERR_REQUEST;
      int64_t id = morvek_api_pool_post(opts->api_pool, ep.host, ep.port, tls, opts->insecure, timeout, path,
                                        "application/json", body, body_len, headers, intr);
      if (id == 0) return MORVEK_API_ERR_REQUEST;
      rc = 0;
      morvek_api_pool_wait(opts->api_pool, id, stream_sink, &st, &status, &rc, &retry_after, errbuf, sizeof errbuf);
      // The pool makes its own connection, so its refusal to send the key in clear arrives as an
      // error code. It is reported here and is final, as another attempt would meet the same rule.
      if (rc == MORVEK_API_POOL_ERR_CLEAR_KEY) {
        morvek_api_print_clear_key_refusal(ep.host);
        return MORVEK_API_ERR_REQUEST;
      }
      if (morvek_sse_parser_truncated(st.parser))
        morvek_term_printf(stderr, "morvek: responses stream truncated (SSE chunk too large)\n");
      cap_notice(st);
    } else {
      morvek_http_conn_t *conn = nullptr;
      int crc = morvek_http_connect(ep.host, ep.port, tls, opts->insecure, timeout, morvek_api_pump, &conn, nullptr);
      if (crc != 0) {
        // A failed connect is retried once, after a second, and only on the first attempt. If a
        // later attempt cannot connect, its error is returned at once.
        if (attempt == 0) {
          morvek_api_sleep_ms(1000);
          continue;
        }
        return crc;
      }
      // Must stay between connecting and posting: the headers carry the key, and only now is the
      // real peer address known.
      if ((rc = morvek_api_clear_key_postcheck(conn, ep.host, tls, opts->api_key))) {
        morvek_http_close(conn);
        return rc;
      }
      if (req->no_stream) {
        morvek_http_response_t resp;
        memset(&resp, 0, sizeof resp);
        rc = morvek_http_post_progress(conn, path, "application/json", body, body_len, headers, req->progress,
                                       req->progress_data, arena, &resp);
        morvek_http_close(conn);
        status = resp.status;
        retry_after = resp.retry_after;
        error_body = resp.body ? resp.body : "";
        if (rc == 0) {
          if (!result) return 0;
          int prc = parse_whole(resp.body, (size_t)resp.body_len, arena, result, &failed_body);
          if (prc != 0) return prc;
          if (!failed_body) {
            // The whole text goes out in a single call. The callback's return value is ignored
            // because there is no stream left to stop.
            if (on_content && result->content_len) on_content(result->content, result, user);
            if (on_reasoning && result->reasoning_len) on_reasoning(result->reasoning, result, user);
            return 0;
          }
        }
      } else {
        st.parser = morvek_sse_parser_new(arena, stream_event, &st, opts->sse_line_cap, opts->sse_event_cap);
        if (!st.parser) {
          morvek_http_close(conn);
          return MORVEK_API_ERR_REQUEST;
        }
        rc = morvek_http_post_stream(conn, path, "application/json", body, body_len, headers, req->progress,
                                     req->progress_data, &status, errbuf, sizeof errbuf, &retry_after, stream_sink,
                                     &st);
        morvek_http_close(conn);
        if (morvek_sse_parser_truncated(st.parser))
          morvek_term_printf(stderr,
                             "morvek: responses stream truncated by internal parser limits (64 KiB line / 512 KiB "
                             "event)\n");
        cap_notice(st);
      }
    }

    // The flag can change at any moment, so it is read once and the decisions below all use the
    // same answer.
    bool intr_now = *intr != 0;
    if (!req->no_stream) {
      // A callback, a parser cap or the reply cap stopped the stream: final.
      if ((st.aborted || st.stopped) && !intr_now) return MORVEK_API_ERR_STOPPED;
      // The failure reported in the stream counts only when the transport itself succeeded;
      // otherwise the transport error goes to the retry policy.
      if (rc == 0 && st.ev.error_body) failed_body = st.ev.error_body;
      if (rc == 0 && !failed_body) {
        // A stream that closed cleanly without a terminal event has not had its calls compacted or
        // its reason set, so both are done here.
        if (!st.done) {
          finish_calls(result);
          if (!result->finish_reason) result->finish_reason = result->tool_call_count ? "tool_calls" : "stop";
        }
        return 0;
      }
      // Text the user has already seen is never streamed a second time.
      if (rc != 0 && st.delivered && !intr_now) return rc;
    }
    morvek_api_retry_t d;
    if (rc == 0 && failed_body) {
      // The provider answered 2xx but reported the response as failed: its
      // error object decides, as an error body would. Only a server-side
      // failure is worth another attempt, and only before anything was shown.
      int code = morvek_api_classify_error(500, failed_body);
      if (st.delivered && !intr_now) return code;
      // Errors that another attempt would not cure end here. A context error teaches the model's
      // limit and prints no report; the others are reported unless the user interrupted.
      if (code != MORVEK_API_ERR_SERVER || intr_now) {
        if (code == MORVEK_API_ERR_CONTEXT && opts->model && *opts->model)
          morvek_model_caps_learn_context(opts->model, failed_body);
        else if (!intr_now)
          morvek_api_report_http_error(code, status, failed_body, body);
        return intr_now ? MORVEK_API_ERR_INTERRUPTED : code;
      }
      // From here the failure looks like an ordinary server error to the retry policy. The status
      // is cleared because the 2xx received would contradict that.
      error_body = failed_body;
      rc = MORVEK_API_ERR_SERVER;
      status = 0;
    }
    morvek_api_retry_decide(rc, status, retry_after, error_body, opts->model, attempt, intr_now ? 1 : 0, &budget,
                            &d);
    morvek_api_act_t act = morvek_api_retry_act(&d, status, error_body, body);
    // Goes round with the same body and headers; an action that is neither again nor fail ends the
    // call as a parse error.
    if (act.action == MORVEK_API_RETRY_AGAIN) continue;
    if (act.action == MORVEK_API_RETRY_FAIL) return act.code;
    return MORVEK_API_ERR_PARSE;
  }
}

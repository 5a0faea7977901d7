// The conversation record and its plain operations: lifetime, appends of the
// four kinds of message, removal, and export into a provider request. Every
// append either adds one whole message or changes nothing.
#include "agent/conversation.h"

#include <stdlib.h>
#include <string.h>

#include "agent/conversation_internal.h"
#include "agent/task_state.h"
#include "runtime/json/json.h"

// Copies exactly n bytes, embedded zeros included, and adds a terminator. Unlike the C library
// function of similar name it does not stop at a zero, so s must have n readable bytes; it may be
// null when n is 0.
char *morvek_conv_strndup(const char *s, size_t n) {
  char *p = static_cast<char *>(malloc(n + 1));
  if (!p) return nullptr;
  if (n) memcpy(p, s, n);
  p[n] = '\0';
  return p;
}

// Null comes back both for a null input and for a failed allocation; copy_opt tells the two apart.
char *morvek_conv_strdup(const char *s) { return s ? morvek_conv_strndup(s, strlen(s)) : nullptr; }

namespace {

// Copies an optional text: true when it was NULL or copied.
bool copy_opt(const char *s, char **out) {
  *out = nullptr;
  if (!s) return true;
  *out = morvek_conv_strdup(s);
  return *out != nullptr;
}

// The conversation owns these strings, which copy_part allocated; the API type merely declares
// them const, hence the casts.
void free_part(morvek_api_content_part_t &p) {
  free(const_cast<char *>(p.text));
  free(const_cast<char *>(p.url));
  free(const_cast<char *>(p.detail));
  free(const_cast<char *>(p.file_id));
  free(const_cast<char *>(p.audio_format));
  p = {};
}

bool copy_part(const morvek_api_content_part_t &in, morvek_api_content_part_t *out) {
  *out = {};
  out->type = in.type;
  // The copies stay in locals until all five succeed. On failure the ones made so far are freed
  // and out holds no strings, so the caller has nothing to release for this part.
  char *t = nullptr, *u = nullptr, *d = nullptr, *f = nullptr, *a = nullptr;
  if (!copy_opt(in.text, &t) || !copy_opt(in.url, &u) || !copy_opt(in.detail, &d) || !copy_opt(in.file_id, &f) ||
      !copy_opt(in.audio_format, &a)) {
    free(t), free(u), free(d), free(f), free(a);
    return false;
  }
  out->text = t, out->url = u, out->detail = d, out->file_id = f, out->audio_format = a;
  return true;
}

// Arguments that parse as JSON are kept, anything else becomes "{}".
bool valid_json(const char *text, size_t len) { return len > 0 && morvek_json_valid(text, len); }

// On success the conversation takes over every pointer in m, so the caller must not release it. On
// failure the caller still owns them.
int append(morvek_conv_t *conv, const morvek_conv_message_t &m) {
  if (morvek_conv_reserve(conv) != 0) return MORVEK_CONV_ERR_NOMEM;
  conv->messages[conv->count++] = m;
  return 0;
}

}  // namespace

// Frees what the message owns but not the struct, which usually sits inside the array. Clearing it
// at the end makes a second release do nothing.
void morvek_conv_message_release(morvek_conv_message_t *m) {
  free(m->content);
  free(m->reasoning);
  free(m->reasoning_key);
  free(m->tool_call_id);
  for (size_t i = 0; i < m->tool_call_count; i++) {
    morvek_conv_tool_call_t &c = m->tool_calls[i];
    free(c.id);
    free(c.name);
    free(c.arguments);
    free(c.thought_signature);
  }
  free(m->tool_calls);
  for (size_t i = 0; i < m->part_count; i++) free_part(m->parts[i]);
  free(m->parts);
  *m = {};
}

// Room for one more message, by doubling from 8. Growing may move the array, so pointers from
// morvek_conv_message must not be held across an append. If realloc fails, the old array and its
// capacity stay valid.
int morvek_conv_reserve(morvek_conv_t *conv) {
  if (!conv) return MORVEK_CONV_ERR_NOMEM;
  if (conv->count < conv->capacity) return 0;
  size_t cap = conv->capacity ? conv->capacity * 2 : 8;
  auto *grown = static_cast<morvek_conv_message_t *>(realloc(conv->messages, cap * sizeof(morvek_conv_message_t)));
  if (!grown) return MORVEK_CONV_ERR_NOMEM;
  conv->messages = grown;
  conv->capacity = cap;
  return 0;
}

// Requires index <= count and a free slot, so call morvek_conv_reserve first. Ownership of m
// passes to the conversation. Inserting at 1 into three messages shifts the last two.
void morvek_conv_insert_at(morvek_conv_t *conv, size_t index, const morvek_conv_message_t &m) {
  memmove(conv->messages + index + 1, conv->messages + index, (conv->count - index) * sizeof(morvek_conv_message_t));
  conv->messages[index] = m;
  conv->count++;
}

// Takes over content, which must come from malloc because releasing the message frees it. A null
// from a failed copy is accepted, so callers have to check it.
morvek_conv_message_t morvek_conv_user_message(char *content) {
  morvek_conv_message_t m = {};
  m.role = MORVEK_CONV_ROLE_USER;
  m.content = content;
  m.content_len = content ? strlen(content) : 0;
  return m;
}

// Removes exactly k messages with no regard for tool results at the cut; morvek_conv_keep_last
// moves its cut first for that reason.
void morvek_conv_drop_prefix(morvek_conv_t *conv, size_t k) {
  if (k > conv->count) k = conv->count;
  for (size_t i = 0; i < k; i++) morvek_conv_message_release(&conv->messages[i]);
  memmove(conv->messages, conv->messages + k, (conv->count - k) * sizeof(morvek_conv_message_t));
  conv->count -= k;
}

// ---- Lifetime and plain fields ---------------------------------------------------

morvek_conv_t *morvek_conv_new(void) {
  // Zero already means default for the other settings. The two set below need a value, because a
  // zero tier4_essence means off.
  auto *c = static_cast<morvek_conv_t *>(calloc(1, sizeof(morvek_conv_t)));
  if (!c) return nullptr;
  c->bytes_per_token = 4;
  c->tier4_essence = 1;
  return c;
}

void morvek_conv_free(morvek_conv_t *conv) {
  if (!conv) return;
  // Releases the messages while the array that holds them still exists.
  morvek_conv_truncate(conv, 0);
  free(conv->messages);
  free(conv->system_prompt);
  free(conv->stored_summary);
  free(conv);
}

// Resets the history, its usage counters, the task state and the stored summary. The system
// prompt, window, tier settings, calibrated ratio, round ring and failure count stay, as does the
// allocated array.
void morvek_conv_clear(morvek_conv_t *conv) {
  if (!conv) return;
  morvek_conv_truncate(conv, 0);
  conv->compaction_count = 0;
  conv->prompt_tokens = conv->completion_tokens = conv->reasoning_tokens = conv->cached_tokens = 0;
  conv->last_prompt_tokens = 0;
  conv->rounds = 0;
  conv->base_prompt = conv->base_completion = conv->base_reasoning = conv->base_cached = 0;
  conv->touched_count = 0;
  memset(&conv->task_state, 0, sizeof conv->task_state);
  free(conv->stored_summary);
  conv->stored_summary = nullptr;
  conv->stored_summary_len = 0;
  conv->stored_summary_valid = 0;
  conv->stored_summary_count = 0;
}

int morvek_conv_set_system_prompt(morvek_conv_t *conv, const char *text) {
  if (!conv) return MORVEK_CONV_ERR_NOMEM;
  char *copy = nullptr;
  // Copying before freeing keeps the old prompt when memory runs out, and lets text point into the
  // current prompt. A null text removes the prompt.
  if (text && !(copy = morvek_conv_strdup(text))) return MORVEK_CONV_ERR_NOMEM;
  free(conv->system_prompt);
  conv->system_prompt = copy;
  return 0;
}

const char *morvek_conv_system_prompt(const morvek_conv_t *conv) { return conv ? conv->system_prompt : nullptr; }
bool morvek_conv_has_system_prompt(const morvek_conv_t *conv) {
  return conv && conv->system_prompt && conv->system_prompt[0];
}
int32_t morvek_conv_depth(const morvek_conv_t *conv) { return conv ? conv->depth : 0; }
void morvek_conv_set_depth(morvek_conv_t *conv, int32_t depth) {
  if (conv) conv->depth = depth;
}
size_t morvek_conv_count(const morvek_conv_t *conv) { return conv ? conv->count : 0; }
// The pointer belongs to the conversation and lasts until the next append or removal.
const morvek_conv_message_t *morvek_conv_message(const morvek_conv_t *conv, size_t index) {
  return conv && index < conv->count ? &conv->messages[index] : nullptr;
}

// ---- Appending ----------------------------------------------------------------------

int morvek_conv_add_user(morvek_conv_t *conv, const char *text) {
  if (!conv) return MORVEK_CONV_ERR_NOMEM;
  char *copy = morvek_conv_strdup(text ? text : "");
  if (!copy) return MORVEK_CONV_ERR_NOMEM;
  morvek_conv_message_t m = morvek_conv_user_message(copy);
  if (append(conv, m) != 0) {
    free(copy);
    return MORVEK_CONV_ERR_NOMEM;
  }
  // Noted only once the message is in, so a failed append leaves the task state unchanged.
  morvek_task_state_note_user(conv, text ? text : "");
  return 0;
}

int morvek_conv_add_user_parts(morvek_conv_t *conv, const morvek_api_content_part_t *parts, size_t count) {
  if (!conv || !parts || count == 0) return MORVEK_CONV_ERR_NOMEM;
  // The content is an empty string rather than null, since readers such as typed_by_user and byte
  // counting expect text beside the parts.
  morvek_conv_message_t m = morvek_conv_user_message(morvek_conv_strdup(""));
  m.parts = static_cast<morvek_api_content_part_t *>(calloc(count, sizeof(morvek_api_content_part_t)));
  bool ok = m.content && m.parts;
  for (size_t i = 0; ok && i < count; i++) {
    ok = copy_part(parts[i], &m.parts[i]);
    // The count rises only after a part is complete, so on failure the release covers the finished
    // parts and no others.
    if (ok) m.part_count = i + 1;
  }
  if (!ok || append(conv, m) != 0) {
    morvek_conv_message_release(&m);
    return MORVEK_CONV_ERR_NOMEM;
  }
  return 0;
}

// Builds the message aside and appends it last, so a failure at any point is undone by a single
// release. A null reply becomes an empty assistant message.
int morvek_conv_add_assistant(morvek_conv_t *conv, const morvek_api_result_t *reply) {
  if (!conv) return MORVEK_CONV_ERR_NOMEM;
  morvek_conv_message_t m = {};
  m.role = MORVEK_CONV_ROLE_ASSISTANT;
  const char *content = reply && reply->content ? reply->content : "";
  // A length of 0 beside a non-null text means not measured, and strlen is used. Reasoning and
  // call arguments follow the same rule.
  size_t content_len = reply && reply->content ? (reply->content_len ? reply->content_len : strlen(content)) : 0;
  m.content = morvek_conv_strndup(content, content_len);
  m.content_len = content_len;
  bool ok = m.content != nullptr;
  if (ok && reply && reply->reasoning && reply->reasoning[0]) {
    size_t rl = reply->reasoning_len ? reply->reasoning_len : strlen(reply->reasoning);
    m.reasoning = morvek_conv_strndup(reply->reasoning, rl);
    m.reasoning_len = rl;
    m.reasoning_key = morvek_conv_strdup(reply->reasoning_key && reply->reasoning_key[0] ? reply->reasoning_key
                                                                                          : "reasoning");
    ok = m.reasoning && m.reasoning_key;
  }
  if (ok && reply && reply->tool_call_count > 0 && reply->tool_calls) {
    m.tool_calls = static_cast<morvek_conv_tool_call_t *>(calloc(reply->tool_call_count, sizeof(morvek_conv_tool_call_t)));
    ok = m.tool_calls != nullptr;
    for (size_t i = 0; ok && i < reply->tool_call_count; i++) {
      const morvek_api_tool_call_t &in = reply->tool_calls[i];
      morvek_conv_tool_call_t &out = m.tool_calls[i];
      // Raised before the call is filled, so that a copy failing halfway still has its earlier
      // strings released; calloc left the others null.
      m.tool_call_count = i + 1;
      size_t alen = in.arguments ? (in.arguments_len ? in.arguments_len : strlen(in.arguments)) : 0;
      // Arguments cut off in the middle, such as an object with no closing brace, do not parse.
      // They are stored as an empty object of length 2, so the history holds only valid JSON
      // arguments.
      bool keep = in.arguments && valid_json(in.arguments, alen);
      out.arguments = keep ? morvek_conv_strndup(in.arguments, alen) : morvek_conv_strdup("{}");
      out.arguments_len = keep ? alen : 2;
      ok = out.arguments && copy_opt(in.id, &out.id) && copy_opt(in.name, &out.name) &&
           copy_opt(in.thought_signature, &out.thought_signature);
    }
  }
  if (!ok || append(conv, m) != 0) {
    morvek_conv_message_release(&m);
    return MORVEK_CONV_ERR_NOMEM;
  }
  return 0;
}

int morvek_conv_add_tool_message(morvek_conv_t *conv, const char *call_id, const char *output) {
  if (!conv) return MORVEK_CONV_ERR_NOMEM;
  morvek_conv_message_t m = {};
  m.role = MORVEK_CONV_ROLE_TOOL;
  m.content = morvek_conv_strdup(output ? output : "");
  m.content_len = m.content ? strlen(m.content) : 0;
  // A null call id is kept as null and is not an error.
  bool ok = m.content && copy_opt(call_id, &m.tool_call_id);
  if (!ok || append(conv, m) != 0) {
    morvek_conv_message_release(&m);
    return MORVEK_CONV_ERR_NOMEM;
  }
  return 0;
}

// ---- Removing -----------------------------------------------------------------------

void morvek_conv_truncate(morvek_conv_t *conv, size_t index) {
  // An index at or past the end changes nothing. The capacity is kept for later appends.
  if (!conv || index >= conv->count) return;
  for (size_t i = index; i < conv->count; i++) morvek_conv_message_release(&conv->messages[i]);
  conv->count = index;
}

// Looks at the last message only: -1 means it has another role and nothing was removed. Notes
// added by the program carry the user role too and are popped alike.
int morvek_conv_pop_user(morvek_conv_t *conv) {
  if (!conv || conv->count == 0) return MORVEK_CONV_ERR_EMPTY;
  if (conv->messages[conv->count - 1].role != MORVEK_CONV_ROLE_USER) return -1;
  morvek_conv_truncate(conv, conv->count - 1);
  return 0;
}

// The turn's continue messages (a cut reply, unfinished task items, an
// empty reply) begin so.
static const char *const s_continue_prefixes[] = {"[Response truncated due to token limit.",
                                                  "[You stopped before completing the pending task items.",
                                                  "[The model returned an empty response."};

// A user message that the user typed: not a note the program added during
// the turn, nor the attachments a tool queued.
static bool typed_by_user(const morvek_conv_message_t &m) {
  if (m.role != MORVEK_CONV_ROLE_USER || m.part_count > 0) return false;
  if (morvek_task_state_own_text(m.content)) return false;
  // Only the beginning is compared. If the turn changed the wording of these notes, undo would
  // take one for typed text and stop there, leaving the real prompt in place.
  for (const char *p : s_continue_prefixes)
    if (strncmp(m.content, p, strlen(p)) == 0) return false;
  return true;
}

// Removes the latest typed message and everything after it. With typed text at 4, a reply at 5, a
// tool result at 6 and a continue note at 7, four messages remain. When no typed message is found,
// nothing changes and the result is still 0.
int morvek_conv_undo_turn(morvek_conv_t *conv) {
  if (!conv) return 0;
  for (size_t i = conv->count; i-- > 0;) {
    if (typed_by_user(conv->messages[i])) {
      morvek_conv_truncate(conv, i);
      break;
    }
  }
  return 0;
}

void morvek_conv_keep_last(morvek_conv_t *conv, size_t n) {
  if (!conv || n == 0 || n >= conv->count) return;
  // A cut must not leave tool results without their call, so the start moves back over them and
  // more than n messages may stay. With ten messages and n = 3 the start is 7; if 6 and 7 are
  // results of a call at 5, the cut moves to 5 and five are kept.
  size_t start = conv->count - n;
  while (start > 0 && conv->messages[start].role == MORVEK_CONV_ROLE_TOOL) start--;
  if (start == 0) return;
  morvek_conv_drop_prefix(conv, start);
}

// ---- Export -------------------------------------------------------------------------

bool morvek_conv_export_message(const morvek_conv_message_t &m, morvek_arena_t *arena, bool signatures,
                                morvek_api_message_t *e) {
  // Strings are borrowed, not copied, so the exported message is valid only while the conversation
  // is unchanged and the arena lives.
  e->role = m.role;
  e->content = m.content;
  e->reasoning = m.reasoning;
  e->reasoning_key = m.reasoning_key;
  e->tool_call_id = m.tool_call_id;
  // Leaves the call fields of e alone, so e must arrive zeroed, as morvek_conv_export provides.
  if (m.tool_call_count == 0) return true;
  auto *calls =
      static_cast<morvek_api_tool_call_t *>(morvek_arena_calloc(arena, m.tool_call_count * sizeof(morvek_api_tool_call_t)));
  if (!calls) return false;
  for (size_t j = 0; j < m.tool_call_count; j++) {
    const morvek_conv_tool_call_t &c = m.tool_calls[j];
    calls[j].id = c.id;
    calls[j].name = c.name;
    calls[j].arguments = c.arguments;
    calls[j].arguments_len = c.arguments_len;
    // With signatures off the field stays null from the zeroed arena memory.
    if (signatures) calls[j].thought_signature = c.thought_signature;
  }
  e->tool_calls = calls;
  e->tool_call_count = m.tool_call_count;
  return true;
}

morvek_api_message_t *morvek_conv_export(const morvek_conv_t *conv, morvek_arena_t *arena, size_t *count) {
  // Set first, so each early return pairs a null result with a count of 0. An empty conversation
  // and a failed allocation look the same to the caller.
  if (count) *count = 0;
  if (!conv || !arena) return nullptr;
  const bool sys = conv->system_prompt != nullptr;
  size_t n = conv->count + (sys ? 1 : 0);
  if (n == 0) return nullptr;
  auto *out = static_cast<morvek_api_message_t *>(morvek_arena_calloc(arena, n * sizeof(morvek_api_message_t)));
  if (!out) return nullptr;
  size_t k = 0;
  // The system prompt is stored apart from the messages and always goes out first, which shifts
  // each message by one place.
  if (sys) {
    out[k].role = MORVEK_CONV_ROLE_SYSTEM;
    out[k].content = conv->system_prompt;
    k++;
  }
  for (size_t i = 0; i < conv->count; i++, k++)
    if (!morvek_conv_export_message(conv->messages[i], arena, true, &out[k])) return nullptr;
  if (count) *count = n;
  return out;
}

int morvek_conv_export_checked(const morvek_conv_t *conv, morvek_arena_t *arena, morvek_api_message_t **out,
                               size_t *count) {
  // A return of 0 covers the arguments only; the caller still has to test *out for null.
  if (!out || !count) return -22;
  *out = morvek_conv_export(conv, arena, count);
  return 0;
}

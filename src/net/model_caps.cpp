// Model capability records and their process-wide cache of 64 names.
// Never hands another thread a pointer into the shared cache from
// morvek_model_caps_get, and never changes the cache without its lock.
#include "net/model_caps.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "runtime/core/thread.h"

namespace {

// Turns a model name into a capability record: defaults first, then one name rule, then the
// environment switches. Records sit in a fixed array behind one lock, where lookup_locked finds or
// builds them; the endpoint's model list and context-window error texts later edit those records
// in place. Readers that ask for a copy see such edits only at their next query. Once the array is
// full, a new name is worked out again on each query and cannot be merged into or learned from.
enum : uint32_t {
  kReasoning = 1,  // the reasoning-model group
  kResponses = 2,
  kImageGen = 4,
  kSpeech = 8,
  kVideo = 16,
  kNoInput = 32,  // vision, PDF and audio input off
  kNoTools = 64,  // tools and tool choice off
};

// The text is inline (no pointers), so the tables need no relocation at
// start-up; an empty substring ends a row's list.
struct rule_t {
  // Up to ten substrings of at most 23 characters plus the terminator. Unused slots are
  // zero-filled by the initialiser, which supplies the empty entry that ends a shorter list.
  char subs[10][24];
  int32_t window;  // 0: unchanged
  uint32_t effect;
};

// Tried top to bottom; the first row with a substring of the name applies.
static const rule_t s_rules[] = {
    {{"gpt-image", "dall-e"}, 0, kImageGen | kNoTools | kNoInput},
    {{"tts-"}, 0, kSpeech | kNoTools | kNoInput},
    {{"sora-"}, 0, kVideo | kNoTools | kNoInput},
    {{"o4-mini", "o3-pro", "o3-mini", "o3", "o1-pro"}, 204800, kReasoning},
    {{"o1-mini", "o1-preview"}, 0, kReasoning},
    {{"o1"}, 204800, kReasoning},
    {{"gpt-5.5", "gpt-5.4"}, 1048576, kResponses},
    {{"gpt-5.3", "gpt-5.2", "gpt-5.1", "gpt-5"}, 409600, kResponses},
    {{"gpt-4.1"}, 1048576, kResponses},
    {{"gpt-4o-mini", "gpt-4o", "gpt-4-turbo"}, 0, 0},
    {{"gpt-4-32k"}, 32768, 0},
    {{"gpt-4"}, 8192, 0},
    {{"gpt-3.5"}, 16384, 0},
    {{"claude-opus-4.8", "claude-opus-4.7", "claude-opus-4.6", "claude-opus-4.5", "claude-sonnet-4.8",
      "claude-sonnet-4.7", "claude-sonnet-4.6", "claude-sonnet-4.5"},
     1048576,
     0},
    {{"claude-haiku-4.8", "claude-haiku-4.7", "claude-haiku-4.6", "claude-haiku-4.5", "claude-haiku-4"}, 204800, 0},
    {{"claude-sonnet-4", "claude-opus-4", "claude-fable", "claude-4"}, 1048576, 0},
    {{"claude-3-5", "claude-3.5", "claude-3", "claude"}, 204800, 0},
    {{"gemini-2.5-pro"}, 2097152, 0},
    {{"gemini-2.5-flash", "gemini-2.5", "gemini-3", "gemini-2.0-pro", "gemini-2.0-flash-lite", "gemini-2.0-flash",
      "gemini-2.0", "gemini-2", "gemini-1.5"},
     1048576,
     0},
    {{"grok-3", "grok-2", "grok", "gemini", "deepseek-r1", "deepseek-reasoner", "deepseek-v4", "deepseek-v3.5",
      "deepseek"},
     0,
     0},
    {{"llama-4-scout"}, 10485760, 0},
    {{"llama-4-maverick", "llama-4"}, 1048576, 0},
    {{"llama-3.3", "llama-3.2", "llama-3.1"}, 0, 0},
    {{"llama"}, 32768, 0},
    {{"phi-4"}, 16384, 0},
    {{"qwen-3.7-max", "qwen3.7-max"}, 1048576, 0},
    {{"qwen-3.7", "qwen3.7"}, 262144, 0},
    {{"qwen-3.6-plus", "qwen3.6-plus", "qwen-3.6-yarn", "qwen3.6-yarn"}, 1048576, 0},
    {{"qwen-3.6", "qwen3.6"}, 262144, 0},
    {{"qwen-3.5", "qwen3.5"}, 0, 0},
    {{"qwen-3", "qwen3"}, 262144, 0},
    {{"qwen2.5", "qwen-2.5"}, 0, 0},
    {{"qwen-max"}, 32768, 0},
    {{"qwen-plus", "qwen-turbo", "qwen"}, 0, 0},
    {{"mistral-small"}, 262144, 0},
    {{"mistral-large"}, 0, 0},
    {{"mixtral"}, 65536, 0},
    {{"mistral-medium"}, 0, 0},
    {{"codestral"}, 32768, 0},
    {{"mistral"}, 0, 0},
    {{"glm-5.3", "glm-5.2"}, 1048576, 0},
    {{"glm-5.1", "glm-5", "glm-4.6"}, 204800, 0},
    {{"glm-4.5", "glm-4", "glm", "kimi-k2", "kimi-1.5", "kimi", "moonshot-v1-128k"}, 0, 0},
    {{"moonshot-v1-32k"}, 32768, 0},
    {{"moonshot-v1-8k"}, 8192, 0},
    {{"moonshot", "doubao-1.5-pro"}, 0, 0},
    {{"doubao-1.5-lite"}, 32768, 0},
    {{"doubao"}, 0, 0},
    {{"step-2"}, 262144, 0},
    {{"step", "apple-intelligence-3b"}, 32768, 0},
    {{"apple-intelligence"}, 32768, kNoInput},
    {{"minimax-text-01", "minimax-01"}, 4194304, 0},
    {{"minimax-1.5", "minimax-2.0", "minimax2.0"}, 1048576, 0},
    {{"abab7"}, 262144, 0},
    {{"abab6.5"}, 32768, 0},
    {{"minimax"}, 0, 0},
    {{"big-pickle"}, 204800, 0},
};

// Names that start with vision, PDF and audio input off. The match is anywhere in the name, so
// "qwen3-coder" also covers "qwen3-coder-plus".
static const char s_text_only[][20] = {
    "gpt-3.5",       "claude-3-5-haiku", "claude-3-7-haiku", "deepseek-coder",  "deepseek-r1",
    "deepseek-v2",   "deepseek-v3",      "qwen-coder",       "qwen2-coder",     "qwen2.5-coder",
    "qwen3-coder",   "qwen-plus",        "qwen-max",         "qwen-turbo",      "moonshot-v1-32k",
    "moonshot-v1-8k", "doubao-lite",     "codellama",        "starcoder",
};

// Only records below count are valid. They stay in insertion order and none is evicted.
struct cache_t {
  morvek_model_caps_t records[MORVEK_MODEL_CAPS_CACHE];
  int count = 0;
  morvek_model_caps_t spare;  // empty names and a full cache
  morvek_mutex_t *lock = nullptr;
};

// With constinit the compiler rejects an initialiser that would have to run at start-up, so the
// cache is ready before any static constructor could ask for it.
constinit cache_t s_cache{};
morvek_once_t s_once = MORVEK_ONCE_INIT;

void make_lock() { s_cache.lock = morvek_mutex_new(1); }

// Holds the cache lock for a scope. The once call makes racing first users share a single lock
// instead of creating one each.
struct guard {
  guard() {
    morvek_thread_once(&s_once, make_lock);
    if (s_cache.lock) morvek_mutex_lock(s_cache.lock);
  }
  ~guard() {
    if (s_cache.lock) morvek_mutex_unlock(s_cache.lock);
  }
  // A copied guard would release the same lock twice.
  guard(const guard &) = delete;
  guard &operator=(const guard &) = delete;
};

// Writes every field except the name, which is why callers may store the name first. The single
// inputs value switches vision, PDF and audio together.
void builtin(morvek_model_caps_t *c, int inputs) {
  c->context_window = MORVEK_MODEL_CAPS_DEFAULT_WINDOW;
  c->tools_flag = c->supports_stream_usage = c->supports_tools = c->supports_tool_choice = c->supports_json_mode = 1;
  c->supports_parallel_tool_calls = c->supports_temperature = 1;
  c->supports_json_schema = c->uses_max_completion_tokens = c->uses_developer_role = 0;
  c->supports_reasoning_effort = c->responses_api = c->image_generation = c->speech = c->video = 0;
  c->vision_input = c->pdf_input = c->audio_input = inputs;
}

// Cuts the name to 127 bytes so that the terminator fits. The name must not be null.
void set_name(morvek_model_caps_t *c, const char *name) {
  size_t n = strlen(name);
  if (n > MORVEK_MODEL_CAPS_NAME - 1) n = MORVEK_MODEL_CAPS_NAME - 1;
  memcpy(c->name, name, n);
  c->name[n] = '\0';
}

// Takes no lock itself, so the caller must hold a guard; this lets a caller find a record and edit
// it under one lock. A missing name is inserted, so even a plain query can use up a slot.
morvek_model_caps_t *lookup_locked(const char *name) {
  if (!name || !*name) return nullptr;
  for (int i = 0; i < s_cache.count; i++)
    if (strcmp(s_cache.records[i].name, name) == 0) return &s_cache.records[i];
  // A full cache refuses new names instead of reusing a slot, so pointers handed out by
  // morvek_model_caps_lookup keep naming the same model until a clear.
  if (s_cache.count >= MORVEK_MODEL_CAPS_CACHE) return nullptr;
  morvek_model_caps_t *c = &s_cache.records[s_cache.count++];
  // After a clear the slot still holds an older record, so it is wiped before the new name goes
  // in.
  memset(c, 0, sizeof *c);
  set_name(c, name);
  // The rules rewrite all flags, so the environment must come second or its overrides would be
  // lost.
  morvek_model_caps_rules(name, c);
  morvek_model_caps_env(c);
  return c;
}

// Gives 1 for on, 0 for off and -1 for unset, empty or unrecognised text. The comparison is
// case-sensitive, so "ON" counts as unrecognised.
int env_flag(const char *var) {
  const char *v = getenv(var);
  if (!v || !*v) return -1;
  if (!strcmp(v, "on") || !strcmp(v, "1") || !strcmp(v, "true")) return 1;
  if (!strcmp(v, "off") || !strcmp(v, "0") || !strcmp(v, "false")) return 0;
  return -1;
}

// A value that yields no text equals nothing, so callers can pass array items without checking
// their type.
bool str_eq(const morvek_json_value_t *v, const char *s) {
  const char *t = morvek_json_as_string(v, nullptr);
  return t && strcmp(t, s) == 0;
}

// Tries each position in turn. strncasecmp stops at the end of the text, so a tail shorter than
// the needle is a mismatch and not an overrun.
const char *find_ci(const char *hay, const char *needle) {
  size_t n = strlen(needle);
  for (const char *p = hay; *p; p++)
    if (strncasecmp(p, needle, n) == 0) return p;
  return nullptr;
}

}  // namespace

void morvek_model_caps_rules(const char *name, morvek_model_caps_t *c) {
  if (!c) return;
  if (!name || !*name) {
    builtin(c, 1);
    return;
  }
  int inputs = 1;
  for (const char *t : s_text_only)
    if (strstr(name, t)) inputs = 0;
  builtin(c, inputs);
  // Row order carries meaning, so a longer name must stand above its own prefix. "gpt-4o" stops at
  // a row with window 0 and keeps the default 131072; if it fell through to the "gpt-4" row it
  // would get 8192.
  for (const rule_t &r : s_rules) {
    bool hit = false;
    for (const char *s : r.subs) {
      if (!*s) break;
      if (strstr(name, s)) {
        hit = true;
        break;
      }
    }
    if (!hit) continue;
    if (r.window) c->context_window = r.window;
    // For example "o3-mini" gets a window of 204800, the reasoning flags and the responses API,
    // and loses temperature.
    if (r.effect & kReasoning) {
      c->uses_max_completion_tokens = c->uses_developer_role = c->supports_reasoning_effort = 1;
      c->supports_temperature = 0;
      c->responses_api = 1;
    }
    if (r.effect & kResponses) c->responses_api = 1;
    if (r.effect & kImageGen) c->image_generation = 1;
    if (r.effect & kSpeech) c->speech = 1;
    if (r.effect & kVideo) c->video = 1;
    if (r.effect & kNoTools) c->supports_tools = c->supports_tool_choice = 0;
    if (r.effect & kNoInput) c->vision_input = c->pdf_input = c->audio_input = 0;
    // Leaving here is what makes the first matching row the only one applied.
    return;
  }
}

void morvek_model_caps_env(morvek_model_caps_t *c) {
  if (!c) return;
  int v;
  // A result of -1 leaves the value from the rules in place, so only a recognised setting
  // overrides it.
  if ((v = env_flag("MORVEK_VISION")) >= 0) c->vision_input = v;
  if ((v = env_flag("MORVEK_PDF")) >= 0) c->pdf_input = v;
  if ((v = env_flag("MORVEK_AUDIO_INPUT")) >= 0) c->audio_input = v;
}

// The pointer outlives the guard and refers to the shared slot itself, so later merges and learned
// windows show through it.
morvek_model_caps_t *morvek_model_caps_lookup(const char *name) {
  guard g;
  return lookup_locked(name);
}

const morvek_model_caps_t *morvek_model_caps_get(const char *name) {
  static thread_local morvek_model_caps_t t_copy;
  memset(&t_copy, 0, sizeof t_copy);
  if (!name || !*name) {
    builtin(&t_copy, 0);
    return &t_copy;
  }
  guard g;
  if (morvek_model_caps_t *c = lookup_locked(name)) {
    // The record is copied while the guard is held; the guard is released only as the function
    // returns, so no other holder of the lock can change it midway.
    t_copy = *c;
    return &t_copy;
  }
  // Reached only when the cache is full, since the name is not empty here. The steps and their
  // order mirror lookup_locked, so the answer equals that of a freshly inserted record.
  set_name(&t_copy, name);
  morvek_model_caps_rules(name, &t_copy);
  morvek_model_caps_env(&t_copy);
  s_cache.spare = t_copy;
  return &t_copy;
}

void morvek_model_caps_clear(void) {
  guard g;
  // Only the count is reset. Old records become invisible because searches stop at count, and the
  // next query for a name rebuilds it from rules and environment, dropping merged and learned
  // values.
  s_cache.count = 0;
}

int morvek_models_merge_metadata(const char *id, const morvek_json_value_t *e) {
  if (!id || !*id || !e || e->type != MORVEK_JSON_OBJECT) return 0;
  guard g;
  morvek_model_caps_t *c = lookup_locked(id);
  if (!c) return 0;
  // Taken after the lookup, so inserting a new record does not by itself count as a change.
  morvek_model_caps_t before = *c;
  static const char s_window_keys[][24] = {"context_length", "context_window", "max_context_length",
                                          "max_model_len"};
  int64_t best = 0;
  for (const char *k : s_window_keys) {
    const morvek_json_value_t *v = morvek_json_object_get(e, k);
    // The smallest positive integer among the keys wins: 200000 in one and 32768 in another give
    // 32768.
    if (v && v->type == MORVEK_JSON_INT && v->integer > 0 && (best == 0 || v->integer < best)) best = v->integer;
  }
  // The bounds keep the cast inside int32_t. With no usable value best is 0 and the present window
  // stays.
  if (best >= 1 && best <= 2147483646) c->context_window = (int32_t)best;
  const morvek_json_value_t *params = morvek_json_object_get(e, "supported_parameters");
  // Listed parameters only switch support on. One that is absent from the list leaves its flag as
  // the rules set it.
  if (params && params->type == MORVEK_JSON_ARRAY) {
    for (size_t i = 0; i < params->array.count; i++) {
      const morvek_json_value_t *p = &params->array.items[i];
      if (str_eq(p, "tools")) c->supports_tools = 1;
      if (str_eq(p, "tool_choice")) c->supports_tool_choice = 1;
      if (str_eq(p, "temperature")) c->supports_temperature = 1;
      if (str_eq(p, "reasoning_effort")) c->supports_reasoning_effort = 1;
      if (str_eq(p, "max_completion_tokens")) c->uses_max_completion_tokens = 1;
      if (str_eq(p, "response_format")) c->supports_json_mode = 1;
      if (str_eq(p, "vision")) c->vision_input = 1;
    }
  }
  for (const char *key : {"input_modalities", "modalities"}) {
    const morvek_json_value_t *m = morvek_json_object_get(e, key);
    if (!m || m->type != MORVEK_JSON_ARRAY) continue;
    bool any = false, image = false;
    for (size_t i = 0; i < m->array.count; i++) {
      const morvek_json_value_t *s = &m->array.items[i];
      if (s->type != MORVEK_JSON_STRING) continue;
      any = true;
      if (str_eq(s, "pdf") || str_eq(s, "document") || str_eq(s, "file")) c->pdf_input = 1;
      if (str_eq(s, "audio")) c->audio_input = 1;
      if (str_eq(s, "image") || str_eq(s, "vision")) image = true;
    }
    // Vision follows the list both ways: "text" alone turns it off, "text" with "image" turns it
    // on. A list without strings changes nothing, and PDF and audio are only ever turned on.
    if (any) c->vision_input = image ? 1 : 0;
  }
  // Comparing raw bytes works because the record is a char array followed by 32-bit integers, with
  // no padding or pointers.
  return memcmp(&before, c, sizeof before) != 0 ? 1 : 0;
}

// Parses the text before taking the lock, so the cache is held only for the update. From "maximum
// context length is 8192 tokens, you requested 9000" it stores 8192, the first number after the
// phrase.
int morvek_model_caps_learn_context(const char *model, const char *text) {
  if (!model || !*model || !text || !*text) return 0;
  static const char s_phrases[][24] = {"maximum context length", "max context length", "context length is",
                                       "context window", "max_model_len", "maximum context"};
  int64_t value = 0;
  // Phrases are tried in order, and one with no usable number after it gives way to the next.
  for (const char *ph : s_phrases) {
    const char *at = find_ci(text, ph);
    if (!at) continue;
    const char *p = at + strlen(ph);
    while (*p && !isdigit((unsigned char)*p)) p++;
    if (!*p) continue;
    int64_t v = 0;
    bool over = false;
    while (isdigit((unsigned char)*p)) {
      v = v * 10 + (*p - '0');
      // Stopping as soon as the value passes the 32-bit range keeps a long run of digits from
      // overflowing the 64-bit accumulator.
      if (v > 2147483647) {
        over = true;
        break;
      }
      p++;
    }
    if (over || v == 0) continue;
    value = v;
    break;
  }
  // Zero here means that no phrase gave a number.
  if (value < 1 || value > 2147483646) return 0;
  guard g;
  morvek_model_caps_t *c = lookup_locked(model);
  if (!c) return 0;
  c->context_window = (int32_t)value;
  return 1;
}

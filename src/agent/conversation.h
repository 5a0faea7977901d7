// The agent's memory of one conversation: the ordered messages (the system
// prompt apart), the figures the context manager needs (window, bytes per
// token, token totals, round statistics), the files tools touched, a stored
// summary, the compaction settings and the Task State Capsule. It owns every
// string it holds, copies every text it is given, and keeps each tool result
// paired with the assistant message that called it.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "net/api.h"
#include "runtime/core/arena.h"

enum {
  MORVEK_CONV_ROLE_SYSTEM = 0,
  MORVEK_CONV_ROLE_USER = 1,
  MORVEK_CONV_ROLE_ASSISTANT = 2,
  MORVEK_CONV_ROLE_TOOL = 3,
};

enum {
  MORVEK_CONV_ERR_EMPTY = -1400,         // no message to remove
  MORVEK_CONV_ERR_NO_COMPACTION = -1402, // compaction not possible now
  MORVEK_CONV_ERR_NOMEM = -1403,
};

// One tool call of an assistant message.
struct morvek_conv_tool_call_t {
  char *id;
  char *name;
  char *arguments;  // always valid JSON ("{}" when the reply's was not)
  size_t arguments_len;
  char *thought_signature;  // or NULL
};

struct morvek_conv_message_t {
  int32_t role;
  char *content;        // never NULL
  size_t content_len;   // kept with the text, so sizing the history never re-reads it
  char *reasoning;      // or NULL
  size_t reasoning_len;
  char *reasoning_key;  // set only with a non-empty reasoning
  char *tool_call_id;   // tool messages
  morvek_conv_tool_call_t *tool_calls;  // assistant messages
  size_t tool_call_count;
  morvek_api_content_part_t *parts;  // user messages; the strings are owned
  size_t part_count;
};

// One round of the statistics ring.
struct morvek_round_stat_t {
  int32_t ttft_ms;  // -1 when not streamed
  int32_t duration_ms;
  int32_t completion_tokens, prompt_tokens, cached_tokens, reasoning_tokens;
  int32_t streamed;
  int32_t failed;
};

// The /context summary of the ring.
struct morvek_conv_perf_stats_t {
  int32_t entries;
  int32_t failed_rounds, streamed_rounds;
  int32_t ttft_p50, ttft_p90, ttft_p95, ttft_p99;
  int32_t duration_p50, duration_p90, duration_p95, duration_p99;
  double tps_p50, tps_p90, tps_p95, tps_p99;
  int32_t ms_per_token_p50, ms_per_token_p90, ms_per_token_p95, ms_per_token_p99;
  int32_t prompt_tokens, completion_tokens, reasoning_tokens, cached_tokens;
  int32_t last_prompt_tokens, rounds;
};

struct morvek_conv_touched_file_t {
  char path[1024];
  int32_t modified, read, inspected;
  int32_t touches;
};

// The Task State Capsule: twelve one-line texts (see task_state.h).
struct morvek_task_state_t {
  char objective[512];
  char success_criteria[512];
  char explicit_constraints[768];
  char current_phase[256];
  char next_action[512];
  char active_files[2048];
  char files_modified[2048];
  char commands_run[2048];
  char blockers[512];
  char open_questions[512];
  char verification_status[512];
  char last_user_directive_excerpt[1024];
};

enum { MORVEK_CONV_STAT_RING = 32, MORVEK_CONV_TOUCHED_MAX = 32, MORVEK_CONV_SUMMARY_MAX = 8192 };

struct morvek_conv_t {
  morvek_conv_message_t *messages;
  size_t count, capacity;
  char *system_prompt;
  size_t context_window;       // 0: 131072
  size_t request_byte_budget;  // 0: six times the window
  size_t bytes_per_token;
  bool bytes_per_token_calibrated;
  int32_t prompt_tokens, completion_tokens, reasoning_tokens, cached_tokens;
  int32_t last_prompt_tokens;
  int32_t rounds;
  int32_t base_prompt, base_completion, base_reasoning, base_cached;
  int32_t compact_fails;
  morvek_round_stat_t ring[MORVEK_CONV_STAT_RING];
  int32_t ring_written, ring_next;
  int32_t depth;
  morvek_conv_touched_file_t touched[MORVEK_CONV_TOUCHED_MAX];
  size_t touched_count;
  size_t prompt_reserve;  // 0: 13000
  char *stored_summary;
  size_t stored_summary_len;
  int32_t stored_summary_valid;
  int32_t stored_summary_tokens;
  size_t stored_summary_count;
  int32_t tier1_pct, tier2_pct, tier3_pct, tier4_pct;
  int32_t summary_token_limit;
  int32_t circuit_breaker;
  int32_t tier4_essence;
  int32_t recent_zone_turns, middle_zone_turns;
  int32_t medium_compression, high_compression;
  int32_t compaction_count;
  morvek_task_state_t task_state;
};

// ---- Lifetime and plain fields ---------------------------------------------------

// A new empty conversation (bytes per token 4, tier-4 essence on), or NULL.
morvek_conv_t *morvek_conv_new(void);
void morvek_conv_free(morvek_conv_t *conv);
// Drops every message, the totals, the touched files, the capsule and the
// stored summary; the window, budget, ratio, failure count, ring, depth and
// settings stay.
void morvek_conv_clear(morvek_conv_t *conv);
// A copy of the text (NULL clears). 0, or -1403.
int morvek_conv_set_system_prompt(morvek_conv_t *conv, const char *text);
const char *morvek_conv_system_prompt(const morvek_conv_t *conv);
bool morvek_conv_has_system_prompt(const morvek_conv_t *conv);
int32_t morvek_conv_depth(const morvek_conv_t *conv);
void morvek_conv_set_depth(morvek_conv_t *conv, int32_t depth);
size_t morvek_conv_count(const morvek_conv_t *conv);
// The message at `index`, or NULL.
const morvek_conv_message_t *morvek_conv_message(const morvek_conv_t *conv, size_t index);

// ---- Appending (0, or -1403 with nothing appended) ----------------------------------

// A user message (NULL: empty text); the text then updates the capsule.
int morvek_conv_add_user(morvek_conv_t *conv, const char *text);
// A user message of content parts only (deep copies); the capsule is untouched.
int morvek_conv_add_user_parts(morvek_conv_t *conv, const morvek_api_content_part_t *parts, size_t count);
// The assistant's reply: content, reasoning with its key, tool calls (their
// arguments kept only when they are valid JSON, else "{}").
int morvek_conv_add_assistant(morvek_conv_t *conv, const morvek_api_result_t *reply);
// One tool message answering `call_id` with `output` (NULL: empty).
int morvek_conv_add_tool_message(morvek_conv_t *conv, const char *call_id, const char *output);

// ---- Removing -----------------------------------------------------------------------

// Frees every message from `index` on.
void morvek_conv_truncate(morvek_conv_t *conv, size_t index);
// Removes a last user message: 0; -1 when the last has another role; -1400
// when there is none.
int morvek_conv_pop_user(morvek_conv_t *conv);
// Removes the last user message that the user typed and everything after
// it, so one call undoes one turn (the program's own notes, reminders and
// attachments in between go with it). Always 0.
int morvek_conv_undo_turn(morvek_conv_t *conv);
// Keeps the last n messages, never starting with a tool result.
void morvek_conv_keep_last(morvek_conv_t *conv, size_t n);

// ---- Export -------------------------------------------------------------------------

// The request messages (system prompt first when set) in the arena; NULL and
// count 0 when there is nothing or the arena is exhausted.
morvek_api_message_t *morvek_conv_export(const morvek_conv_t *conv, morvek_arena_t *arena, size_t *count);
// The same through out-parameters: -22 when either is missing, else 0.
int morvek_conv_export_checked(const morvek_conv_t *conv, morvek_arena_t *arena, morvek_api_message_t **out,
                               size_t *count);

// ---- Token accounting and context tiers ------------------------------------------

void morvek_conv_set_context_window(morvek_conv_t *conv, size_t tokens);
size_t morvek_conv_context_window(const morvek_conv_t *conv);
void morvek_conv_set_request_byte_budget(morvek_conv_t *conv, size_t bytes);
size_t morvek_conv_request_byte_budget(const morvek_conv_t *conv);
void morvek_conv_set_bytes_per_token(morvek_conv_t *conv, size_t bpt);
size_t morvek_conv_bytes_per_token(const morvek_conv_t *conv);
bool morvek_conv_bytes_per_token_calibrated(const morvek_conv_t *conv);
// Bytes of the system prompt, contents, reasoning, tool-call arguments and
// content parts, in one pass.
size_t morvek_conv_byte_count(const morvek_conv_t *conv);
size_t morvek_conv_token_estimate(const morvek_conv_t *conv);
// Lowers the ratio from what the provider counted for a request body.
void morvek_conv_calibrate(morvek_conv_t *conv, size_t body_bytes, int32_t prompt_tokens);
void morvek_conv_add_usage(morvek_conv_t *conv, int32_t prompt, int32_t completion, int32_t reasoning,
                           int32_t cached);
void morvek_conv_merge_usage(morvek_conv_t *conv, int32_t prompt, int32_t completion, int32_t reasoning,
                             int32_t cached, int32_t rounds, int32_t last_prompt);
int32_t morvek_conv_prompt_tokens(const morvek_conv_t *conv);
int32_t morvek_conv_completion_tokens(const morvek_conv_t *conv);
int32_t morvek_conv_reasoning_tokens(const morvek_conv_t *conv);
int32_t morvek_conv_cached_tokens(const morvek_conv_t *conv);
int32_t morvek_conv_last_prompt_tokens(const morvek_conv_t *conv);
int32_t morvek_conv_round_count(const morvek_conv_t *conv);
void morvek_conv_mark_usage(morvek_conv_t *conv);
uint32_t morvek_conv_prompt_tokens_delta(const morvek_conv_t *conv);
uint32_t morvek_conv_completion_tokens_delta(const morvek_conv_t *conv);
uint32_t morvek_conv_reasoning_tokens_delta(const morvek_conv_t *conv);
uint32_t morvek_conv_cached_tokens_delta(const morvek_conv_t *conv);
void morvek_conv_set_prompt_reserve(morvek_conv_t *conv, size_t tokens);
size_t morvek_conv_prompt_reserve(const morvek_conv_t *conv);

// Window classes and the shares derived from them.
int morvek_conv_window_class(const morvek_conv_t *conv);
size_t morvek_conv_summary_reserve(const morvek_conv_t *conv);
size_t morvek_conv_window_share_large(const morvek_conv_t *conv);
size_t morvek_conv_window_share_small(const morvek_conv_t *conv);
size_t morvek_context_available_tokens(const morvek_conv_t *conv, size_t window, size_t summary_reserve);

void morvek_conv_set_tiers(morvek_conv_t *conv, int32_t p1, int32_t p2, int32_t p3, int32_t p4,
                           int32_t summary_token_limit, int32_t circuit_breaker, int32_t essence);
// 1..99: 0; else -22 (a line on stderr when verbosity > 1), the old value kept.
int morvek_conv_set_tier1_pct(morvek_conv_t *conv, int32_t pct, int verbosity);
int32_t morvek_conv_tier1_pct(const morvek_conv_t *conv);
int32_t morvek_conv_tier2_pct(const morvek_conv_t *conv);
int32_t morvek_conv_tier3_pct(const morvek_conv_t *conv);
int32_t morvek_conv_tier4_pct(const morvek_conv_t *conv);
int32_t morvek_conv_summary_token_limit(const morvek_conv_t *conv);
int32_t morvek_conv_circuit_breaker(const morvek_conv_t *conv);
bool morvek_conv_tier4_essence(const morvek_conv_t *conv);
void morvek_conv_reset_compact_fails(morvek_conv_t *conv);
int32_t morvek_conv_compact_fails(const morvek_conv_t *conv);

void morvek_conv_record_round(morvek_conv_t *conv, int32_t ttft_ms, int32_t duration_ms, int streamed,
                              int32_t prompt, int32_t completion, int32_t cached, int32_t reasoning, int failed);
// 0, or -22 when either argument is missing.
int morvek_conv_perf_stats(const morvek_conv_t *conv, morvek_conv_perf_stats_t *out);

// Summariser of a model compaction: the messages to summarise (in `arena`),
// their count, the arena, the summary text out (valid until the compaction
// returns), user data. Negative on failure.
typedef int (*morvek_compact_summarize_fn)(const morvek_api_message_t *messages, size_t count,
                                           morvek_arena_t *arena, const char **summary, void *user_data);

// Tiers reported by the engine.
enum {
  MORVEK_TIER_NONE = 0,
  MORVEK_TIER_PRUNE = 1,
  MORVEK_TIER_LLM = 2,
  MORVEK_TIER_SHORT_LLM = 3,
  MORVEK_TIER_FORCE = 4,
  MORVEK_TIER_ESSENCE = 5,
};
// The name the orchestration prints for a tier ("prune", "llm", ...).
const char *morvek_context_tier_name(int tier);
// Picks and applies the tier the conversation's pressure calls for. 0, or
// -1402 (circuit open, or a model compaction failed without fallback); the
// tier goes to *tier when given.
int morvek_context_manage(morvek_conv_t *conv, size_t keep_tokens, morvek_compact_summarize_fn summarize,
                          void *user_data, bool fallback, int *tier);
int morvek_context_manage_simple(morvek_conv_t *conv);
int morvek_context_manage_simple_tier(morvek_conv_t *conv, int *tier);
int morvek_context_manage_llm(morvek_conv_t *conv, size_t keep_tokens, morvek_compact_summarize_fn summarize,
                              void *user_data);
int morvek_context_manage_llm_tier(morvek_conv_t *conv, size_t keep_tokens, morvek_compact_summarize_fn summarize,
                                   void *user_data, int *tier);

// Compaction: rewrites a conversation so it fits the model's window again,
// either by replacing a prefix of the history with one summary message (the
// capsule in front) or by shrinking messages in place. Every rewrite keeps
// each tool result with the assistant message that called it, and a failed
// one leaves the conversation as it was.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agent/conversation.h"
#include "runtime/core/arena.h"

// Optional overrides of the three-zone compaction (0: the conversation's).
struct morvek_zone_overrides_t {
  int32_t keep_tokens;
  int32_t unused;
  int32_t medium_compression;
  int32_t high_compression;
};

struct morvek_summary_check_t {
  int has_objective;
  int has_next_action;
  int has_key_decisions;
  int has_files;
  int usable;
};

// Replaces the older messages with `summary` (NULL or empty: a fixed text from
// the touched files), keeping the last keep_tokens (0: 40000). 0, or -1403.
int morvek_compact_apply_summary(morvek_conv_t *conv, const char *summary, size_t keep_tokens);
// A sampled transcript of an old and a middle zone replaces them. 0, or -1403.
int morvek_compact_three_zone(morvek_conv_t *conv, const morvek_zone_overrides_t *overrides);
// A model summary of the older messages. 0; -1402 when the summariser fails
// or gives nothing (unchanged); -1403.
int morvek_compact_llm_summary(morvek_conv_t *conv, size_t keep_tokens, morvek_compact_summarize_fn summarize,
                               void *user_data);
// Every message gives way to one (NULL or empty: "[earlier conversation
// elided]"). 0; -1403 with the conversation unchanged.
int morvek_compact_elide_all(morvek_conv_t *conv, const char *text);
// Media parts of user messages older than the last `keep` become notes.
int morvek_compact_strip_parts(morvek_conv_t *conv, size_t keep);
// Tool results longer than max_bytes are cut (on a character boundary) with
// "[truncated]". The number cut.
int morvek_compact_truncate_tool_results(morvek_conv_t *conv, size_t max_bytes);
bool morvek_compact_is_summary(const char *text);
// A copy (at most 8192 bytes) of the first summary message's content, or NULL.
char *morvek_compact_find_summary(const morvek_api_message_t *messages, size_t count, morvek_arena_t *arena);
int morvek_compact_check_summary(const char *text, morvek_summary_check_t *out);
// The message that follows a compaction, in the arena.
char *morvek_compact_continue_message(const morvek_conv_t *conv, const char *in_progress, const char *next_action,
                                      const char *active_files, morvek_arena_t *arena);
// The sampled rendering of messages [start, end) at retention pct (heap), or
// NULL (interrupt or memory).
char *morvek_compact_render_zone(const morvek_conv_t *conv, size_t start, size_t end, int pct);

void morvek_conv_set_recent_zone_turns(morvek_conv_t *conv, int32_t n);
int32_t morvek_conv_recent_zone_turns(const morvek_conv_t *conv);
void morvek_conv_set_middle_zone_turns(morvek_conv_t *conv, int32_t n);
int32_t morvek_conv_middle_zone_turns(const morvek_conv_t *conv);
void morvek_conv_set_zone_compression(morvek_conv_t *conv, int32_t medium, int32_t high);
int32_t morvek_conv_medium_compression(const morvek_conv_t *conv);
int32_t morvek_conv_high_compression(const morvek_conv_t *conv);
int32_t morvek_conv_compaction_count(const morvek_conv_t *conv);
const morvek_conv_touched_file_t *morvek_conv_touched_files(const morvek_conv_t *conv, size_t *count);
void morvek_conv_clear_touched_files(morvek_conv_t *conv);
// 0; -22 without text or conversation; -1403.
int morvek_conv_store_summary(morvek_conv_t *conv, const char *text, int32_t tokens);
const char *morvek_conv_stored_summary(const morvek_conv_t *conv, int32_t *tokens);
void morvek_conv_clear_stored_summary(morvek_conv_t *conv);

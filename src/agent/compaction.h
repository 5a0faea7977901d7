// Compaction orchestration: when and how hard an agent turn shrinks its
// history (preflight before a request, proactive after tools, the double
// buffer, recovery after an overflow), the model-written summaries, and the
// repairs after a compaction. A failed step leaves the conversation as the
// engine left it; nothing here drops a tool result without its call.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agent/conversation.h"
#include "net/api.h"
#include "runtime/core/arena.h"

struct morvek_agent_options_t;

// Handed by the turn to every compaction.
struct morvek_compact_ctx_t {
  const morvek_agent_options_t *opts;
  morvek_conv_t *conv;
  char session_id[17];
};

extern const char MORVEK_COMPACTOR_PROMPT[];

// 0 send; 1 the round ends without sending; else the turn fails with -1217.
int morvek_compact_preflight(const morvek_agent_options_t *opts, morvek_conv_t *conv, const morvek_api_request_t *req,
                             size_t body_limit, morvek_arena_t *arena, morvek_compact_ctx_t *ctx, int *stage,
                             int *pending);
// The same with a body size the caller already measured (0: measure it).
int morvek_compact_preflight_sized(const morvek_agent_options_t *opts, morvek_conv_t *conv,
                                   const morvek_api_request_t *req, size_t body_limit, size_t body,
                                   morvek_arena_t *arena, morvek_compact_ctx_t *ctx, int *stage, int *pending);
void morvek_compact_proactive(morvek_conv_t *conv, const morvek_agent_options_t *opts, morvek_arena_t *arena,
                              morvek_compact_ctx_t *ctx, int allow_continue);
void morvek_compact_checkpoint(morvek_conv_t *conv, const morvek_agent_options_t *opts);
void morvek_compact_after(morvek_conv_t *conv, const morvek_agent_options_t *opts, morvek_arena_t *arena,
                          int allow_continue);
// 0, or the engine's code.
int morvek_compact_semantic(morvek_conv_t *conv, size_t keep_tokens, morvek_compact_ctx_t *ctx);
// A morvek_compact_summarize_fn: user data is a morvek_compact_ctx_t. 0 or -1402.
int morvek_compact_summarise(const morvek_api_message_t *messages, size_t count, morvek_arena_t *arena,
                             const char **summary, void *ctx);
// 0, -1216 interrupted, -12 no memory.
int morvek_compact_render_transcript(const morvek_api_message_t *messages, size_t count, morvek_arena_t *arena,
                                     const char **out);
// The note sent after a preflight that only shortened older tool outputs.
#define MORVEK_COMPACT_NOTE_OUTPUTS_CUT \
  "<system-reminder>Older tool outputs were shortened to fit the context window.</system-reminder>"
// The "[context compacted: ...]" line on stderr for a compaction outside the
// preflight (reason and path name the trigger).
void morvek_compact_report(const morvek_conv_t *conv, size_t messages_before, size_t tokens_before, const char *tier,
                           const char *reason, const char *path);
void morvek_compact_report_preflight(const morvek_conv_t *conv, size_t messages_before, size_t tokens_before,
                                     const char *tier, const char *path, size_t body, size_t limit, size_t keep,
                                     int fails);
// The shrink test: fewer messages, or tokens below nine tenths of before.
bool morvek_compact_shrunk(const morvek_conv_t *conv, size_t messages_before, size_t tokens_before);

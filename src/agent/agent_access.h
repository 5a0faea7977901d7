// Agent access table: the one constant table through which tools reach the
// running session and its conversation (task list, repository map,
// coordination, context figures and compaction). Every slot is a thin
// forwarder that accepts NULL; the table is shared by all threads.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agent/conversation.h"

struct morvek_session_t;
struct morvek_compact_ctx_t;

struct morvek_agent_access_t {
  int (*interrupted)(const morvek_session_t *s);
  void (*todo_clear)(morvek_session_t *s);
  int (*todo_set)(morvek_session_t *s, int index, const char *label, const char *status);
  int32_t (*todo_count)(const morvek_session_t *s);
  const char *(*todo_status)(const morvek_session_t *s, int index);
  const char *(*todo_label)(const morvek_session_t *s, int index);
  // The repository map for the query (arena, budget in tokens, workspace-symbol
  // rows or NULL): "" when nothing was found.
  const char *(*repomap)(morvek_session_t *s, morvek_arena_t *arena, const char *query, int32_t tokens,
                         const char *rows);
  morvek_conv_t *(*conversation)(const morvek_session_t *s);
  void *(*shared_store)(const morvek_session_t *s);
  void *(*coordinator)(const morvek_session_t *s);
  size_t (*message_count)(const morvek_conv_t *c);
  size_t (*token_estimate)(const morvek_conv_t *c);
  size_t (*context_window)(const morvek_conv_t *c);
  size_t (*byte_count)(const morvek_conv_t *c);
  size_t (*request_byte_budget)(const morvek_conv_t *c);
  int32_t (*compaction_count)(const morvek_conv_t *c);
  int (*elide)(morvek_conv_t *c, const char *text);
  int (*compact_with_summary)(morvek_conv_t *c, const char *text, size_t keep_tokens);
  int (*three_zone)(morvek_conv_t *c, int32_t keep_tokens);
  // The staircase of pruning, a model summary, a short summary and a
  // placeholder. The model summary needs the turn's compaction context;
  // without one (NULL) that step fails with -1402.
  int (*llm_compact)(morvek_conv_t *c, size_t keep_tokens, morvek_compact_ctx_t *summ);
};

// What the turn puts into the dispatch context's agent_access slot: the
// table together with the session and the turn's conversation.
struct morvek_agent_access_ref_t {
  const morvek_agent_access_t *table;
  morvek_session_t *session;
  morvek_conv_t *conversation;
  morvek_compact_ctx_t *summ;  // the turn's compaction context; NULL outside a turn
};

const morvek_agent_access_t *morvek_agent_access(void);

// Agent access table: thin forwarders from tool code to the session and the
// conversation. Each accepts NULL; none keeps state.
#include "agent/agent_access.h"

#include "agent/compact.h"
#include "agent/compaction.h"
#include "agent/session.h"

namespace {

// Drops const so the conversation slot, which takes a const session, can read the field and return
// a mutable conversation; nothing is written through the cast pointer.
morvek_session_t *mut(const morvek_session_t *s) { return const_cast<morvek_session_t *>(s); }

// The lambdas fill the struct by position, so their order must match the fields in the header.
// Swapping two slots with the same signature, such as token_estimate and context_window, would
// still compile. On a NULL conversation the figures tested here give 0 and the compaction slots
// give -22; the task list slots pass a NULL session on to the function they call.
const morvek_agent_access_t s_access = {
    [](const morvek_session_t *s) -> int { return s && s->interrupted ? 1 : 0; },
    [](morvek_session_t *s) { morvek_session_todo_clear(s); },
    [](morvek_session_t *s, int i, const char *label, const char *status) {
      return morvek_session_todo_set(s, i, label, status);
    },
    [](const morvek_session_t *s) { return morvek_session_todo_count(s); },
    [](const morvek_session_t *s, int i) { return morvek_session_todo_status(s, i); },
    [](const morvek_session_t *s, int i) { return morvek_session_todo_label(s, i); },
    [](morvek_session_t *s, morvek_arena_t *arena, const char *query, int32_t tokens, const char *rows) {
      return morvek_session_repomap(s, arena, query, tokens, rows);
    },
    [](const morvek_session_t *s) -> morvek_conv_t * { return s ? mut(s)->conversation : nullptr; },
    [](const morvek_session_t *s) -> void * { return morvek_session_shared(s); },
    [](const morvek_session_t *s) -> void * { return morvek_session_coord(s); },
    [](const morvek_conv_t *c) { return morvek_conv_count(c); },
    [](const morvek_conv_t *c) { return c ? morvek_conv_token_estimate(c) : (size_t)0; },
    [](const morvek_conv_t *c) { return c ? morvek_conv_context_window(c) : (size_t)0; },
    [](const morvek_conv_t *c) { return c ? morvek_conv_byte_count(c) : (size_t)0; },
    [](const morvek_conv_t *c) { return c ? morvek_conv_request_byte_budget(c) : (size_t)0; },
    [](const morvek_conv_t *c) { return c ? morvek_conv_compaction_count(c) : 0; },
    [](morvek_conv_t *c, const char *text) { return c ? morvek_compact_elide_all(c, text) : -22; },
    [](morvek_conv_t *c, const char *text, size_t keep) { return c ? morvek_compact_apply_summary(c, text, keep) : -22; },
    [](morvek_conv_t *c, int32_t keep) {
      if (!c) return -22;
      // Value-initialised, so keep_tokens is the one override that can be nonzero.
      morvek_zone_overrides_t ov{};
      ov.keep_tokens = keep;
      return morvek_compact_three_zone(c, &ov);
    },
    // Outside a turn there is no model to summarise with: the engine then
    // answers -1402 for that step.
    [](morvek_conv_t *c, size_t keep, morvek_compact_ctx_t *summ) {
      if (!c) return -22;
      // The summariser and its context travel as a pair or not at all, so the callback is never
      // handed over with a NULL context.
      return summ ? morvek_context_manage_llm(c, keep, morvek_compact_summarise, summ)
                  : morvek_context_manage_llm(c, keep, nullptr, nullptr);
    },
};

}  // namespace

// The table is static and constant: callers need no set-up or lock and must not free it.
const morvek_agent_access_t *morvek_agent_access(void) { return &s_access; }

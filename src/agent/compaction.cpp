// Compaction orchestration: decides during a turn when the history is
// shrunk and how hard (preflight stages, proactive threshold, double buffer),
// asks the model for the summaries, and repairs the conversation afterwards.
// The engine does the rewriting; this file never edits messages itself.
#include "agent/compaction.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/compact.h"
#include "agent/session_memory.h"
#include "agent/task_state.h"
#include "agent/turn_internal.h"
#include "runtime/term/term.h"
#include "ui/view.h"

// Objective and Next Action, the two sections marked mandatory here, are the ones
// morvek_compact_after names in its notes when a summary lacks them. Change a heading together
// with the check behind morvek_compact_check_summary.
const char MORVEK_COMPACTOR_PROMPT[] =
    "You are morvek's context compactor. Produce a **structured compaction summary** in the exact format "
    "below.\n\n## Compaction Summary\n\n**Objective**: (one-line user goal)\n\n**Key Decisions**:\n- (decision 1 "
    "and why)\n- (decision 2)\n\n**Files Modified**:\n- `<path>` -- (change summary)\n\n**State Changes**:\n- "
    "`<command>` -> (result)\n\n**Current Status**:\n- Done: (completed items)\n- In progress: (active "
    "items)\n\n**Blocker**: (current blocker or None)\n\n**Next Action**: (next concrete step)\n\nRules:\n- "
    "Preserve: user objective, explicit constraints, repos/files inspected,\n  commands and results that changed "
    "state, decisions made, blockers,\n  and the next action.\n- Omit: tool output bodies, intermediate "
    "reasoning, routine confirms,\n  repeated identical calls, spinner/debug output.\n- Do NOT claim completion "
    "unless the transcript proves it.\n- Empty sections may be omitted, but **Objective** and **Next Action**\n  "
    "are mandatory.\n- Output only the summary. No preamble, no commentary.\n";

namespace {

// Zero or a negative option falls back to the default keep, so the callers get a usable token
// count without testing it.
size_t keep_long(const morvek_agent_options_t *o) {
  return o->compact_keep_tokens > 0 ? (size_t)o->compact_keep_tokens : (size_t)MORVEK_AGENT_KEEP_TOKENS_DEFAULT;
}

// Gives the percentage thresholds a base when the conversation reports no window. The preflight
// reads the raw window instead, because there zero selects a branch of its own.
size_t window_or_default(const morvek_conv_t *c) {
  size_t w = morvek_conv_context_window(c);
  return w ? w : 131072;
}

void footer(const morvek_agent_options_t *o, int tier) {
  if (o && o->session) morvek_view_footer_compact(o->session, tier);
}

// Asks the model for a summary of `text` under the compactor prompt.
int ask_summary(const morvek_agent_options_t *o, const char *text, morvek_arena_t *arena, const char **out) {
  morvek_model_caps_t caps;
  morvek_agent_resolve_caps(o->api, &caps);
  morvek_api_message_t msgs[2] = {};
  // The model's capabilities decide both the role that carries the prompt and, below, which of the
  // two token limit fields is filled. Just one of those fields is set.
  msgs[0].role = caps.uses_developer_role ? MORVEK_API_ROLE_DEVELOPER : MORVEK_API_ROLE_SYSTEM;
  msgs[0].content = MORVEK_COMPACTOR_PROMPT;
  msgs[1].role = MORVEK_API_ROLE_USER;
  msgs[1].content = text;
  morvek_api_request_t req;
  morvek_api_request_init(&req);
  req.messages = msgs;
  req.message_count = 2;
  req.no_stream = 1;
  req.no_stream_options = 1;
  req.seed = -1;
  req.no_tool_choice = 1;
  int32_t limit = o->compact_summary_token_limit > 0 ? o->compact_summary_token_limit : 4096;
  if (caps.uses_max_completion_tokens) req.max_completion_tokens = limit;
  else req.max_tokens = limit;
  morvek_api_result_t res{};
  int rc = morvek_api_chat(o->api, &req, arena, nullptr, nullptr, nullptr, &res);
  // An empty reply counts as a failure, just like a transport error, so no caller can replace
  // history with a blank summary.
  if (rc != 0 || !res.content || !res.content[0]) return MORVEK_CONV_ERR_NO_COMPACTION;
  *out = res.content;
  return 0;
}

}  // namespace

// Tells real progress from a rewrite that barely helped: one message fewer is enough, otherwise
// the estimate must fall by more than a tenth. From 100000 tokens, 89999 counts and 90000 does
// not. Take both "before" values ahead of the rewrite.
bool morvek_compact_shrunk(const morvek_conv_t *conv, size_t messages_before, size_t tokens_before) {
  return morvek_conv_count(conv) < messages_before || morvek_conv_token_estimate(conv) < tokens_before * 9 / 10;
}

// Builds the text in a heap string, then copies it into the arena so that it outlives the call.
// Returns 0, -12 for memory or missing arguments, or the interrupt code, and *out is untouched on
// failure.
int morvek_compact_render_transcript(const morvek_api_message_t *m, size_t count, morvek_arena_t *arena,
                                     const char **out) {
  // Indexed by the numeric role, so the order must match the role constants. A value outside 0 to
  // 4 prints as "unknown" instead of reading past the table.
  static const char s_roles[][12] = {"system", "user", "assistant", "tool", "developer"};
  if (!arena || !out) return -12;
  std::string t;
  try {
    char head[128];
    for (size_t i = 0; i < count; i++) {
      // Polls for an interrupt at messages 0, 16, 32 and so on, so a long history can still be
      // abandoned.
      if (i % 16 == 0 && morvek_intr_check()) return MORVEK_API_ERR_INTERRUPTED;
      int r = m[i].role;
      snprintf(head, sizeof head, "\n--- message %zu role=%s ---\n", i + 1, r >= 0 && r <= 4 ? s_roles[r] : "unknown");
      t += head;
      if (m[i].tool_call_id) t += std::string("tool_call_id: ") + m[i].tool_call_id + "\n";
      if (m[i].content && m[i].content[0]) t += std::string(m[i].content) + "\n";
      for (size_t j = 0; j < m[i].tool_call_count; j++) {
        const morvek_api_tool_call_t &c = m[i].tool_calls[j];
        // The fixed buffer holds just the short header. Name, id and arguments have no length
        // bound and are appended to the string directly, with null fields left blank.
        snprintf(head, sizeof head, "tool_call[%zu]: name=", j + 1);
        t += head;
        t += c.name ? c.name : "";
        t += " id=";
        t += c.id ? c.id : "";
        t += " arguments=";
        t += c.arguments ? c.arguments : "";
        t += "\n";
      }
    }
  } catch (...) {
    return -12;
  }
  char *copy = morvek_arena_strndup(arena, t.data(), t.size());
  if (!copy) return -12;
  *out = copy;
  return 0;
}

// The summariser callback handed to the engine, with a morvek_compact_ctx_t as user data. Every
// failure before the request, an interrupt during rendering included, comes back as
// MORVEK_CONV_ERR_NO_COMPACTION.
int morvek_compact_summarise(const morvek_api_message_t *messages, size_t count, morvek_arena_t *arena,
                             const char **summary, void *user) {
  auto *ctx = static_cast<morvek_compact_ctx_t *>(user);
  if (!ctx || !ctx->opts || !ctx->opts->api || !summary || !arena) return MORVEK_CONV_ERR_NO_COMPACTION;
  const char *earlier = morvek_compact_find_summary(messages, count, arena);
  const char *transcript = nullptr;
  if (morvek_compact_render_transcript(messages, count, arena, &transcript) != 0) return MORVEK_CONV_ERR_NO_COMPACTION;
  std::string text;
  try {
    if (earlier)
      text = std::string("\n\n[Previous summary from earlier compaction]\n") + earlier +
             "\n\n[New conversation since previous summary]\n" + transcript;
    else text = transcript;
    // Each block from here on is put in front of the text built so far, so the model reads session
    // memory first, then task state, the previous summary and finally the transcript. Swapping the
    // steps would change that order.
    if (ctx->conv) {
      const char *capsule = morvek_conv_task_state_text(ctx->conv, arena);
      if (capsule && capsule[0]) text = std::string(capsule) + "\n\n[Conversation transcript to compact]\n" + text;
    }
    if (ctx->session_id[0]) {
      int found = 0;
      const char *mem = morvek_session_memory_read(ctx->session_id, arena, &found);
      if (found && mem && mem[0]) text = std::string(mem) + "\n\n[Session context memory]\n" + text;
    }
  } catch (...) {
    return MORVEK_CONV_ERR_NO_COMPACTION;
  }
  // The request has finished when this returns, so the local string lives long enough to back the
  // message content.
  return ask_summary(ctx->opts, text.c_str(), arena, summary);
}

// Any configured zone turns select the sampled three-zone rewrite, which asks no model and ignores
// both keep and ctx. Otherwise the model summarises the older messages. Callers still need
// morvek_compact_shrunk, as a result of 0 does not say how much was gained.
int morvek_compact_semantic(morvek_conv_t *conv, size_t keep, morvek_compact_ctx_t *ctx) {
  if (!conv) return -22;
  if (morvek_conv_recent_zone_turns(conv) > 0 || morvek_conv_middle_zone_turns(conv) > 0)
    return morvek_compact_three_zone(conv, nullptr);
  return morvek_compact_llm_summary(conv, keep, morvek_compact_summarise, ctx);
}

// The one "[context compacted: ...]" line every compaction prints: the
// counts before and after, the tier, then what `rest` says of the trigger.
static void report_line(const morvek_conv_t *conv, size_t messages_before, size_t tokens_before, const char *tier,
                        const char *rest) {
  // The "after" figures are read from the conversation here, so report before morvek_compact_after
  // appends snapshots and notes, or the line would understate the gain.
  morvek_term_color_t fg = morvek_term_style_fg(6);
  morvek_term_begin_line(stderr);
  morvek_term_printf(stderr,
                     "%s[context compacted: %zu\xE2\x86\x92%zu messages, ~%zu\xE2\x86\x92~%zu tokens, tier=%s, %s]%s\n",
                     fg.text, messages_before, morvek_conv_count(conv), tokens_before, morvek_conv_token_estimate(conv),
                     tier ? tier : "unknown", rest, morvek_term_style_reset());
}

void morvek_compact_report_preflight(const morvek_conv_t *conv, size_t messages_before, size_t tokens_before,
                                     const char *tier, const char *path, size_t body, size_t limit, size_t keep,
                                     int fails) {
  char rest[256];
  snprintf(rest, sizeof rest, "reason=request_body_exceeded, path=%s, body=%zu/%zu, keep=%zu, compact_fails=%d", path,
           body, limit, keep, fails);
  report_line(conv, messages_before, tokens_before, tier, rest);
}

void morvek_compact_report(const morvek_conv_t *conv, size_t messages_before, size_t tokens_before, const char *tier,
                           const char *reason, const char *path) {
  char rest[256];
  snprintf(rest, sizeof rest, "reason=%s, path=%s, compact_fails=%d", reason, path, morvek_conv_compact_fails(conv));
  report_line(conv, messages_before, tokens_before, tier, rest);
}

// Passing a body size of 0 makes the sized variant measure the request itself.
int morvek_compact_preflight(const morvek_agent_options_t *o, morvek_conv_t *conv, const morvek_api_request_t *req,
                             size_t limit, morvek_arena_t *arena, morvek_compact_ctx_t *ctx, int *stage,
                             int *pending) {
  return morvek_compact_preflight_sized(o, conv, req, limit, 0, arena, ctx, stage, pending);
}

// Returns 0 when the request can go out as it is, 1 when the conversation changed and the request
// must be rebuilt and measured again, or an error. *stage and *pending belong to the caller and
// must survive between those rounds: the first stops a spent step from being repeated, the second
// remembers that the repairs are still owed.
int morvek_compact_preflight_sized(const morvek_agent_options_t *o, morvek_conv_t *conv,
                                   const morvek_api_request_t *req, size_t limit, size_t body, morvek_arena_t *arena,
                                   morvek_compact_ctx_t *ctx, int *stage, int *pending) {
  // A limit of 0 switches the check off, even before the arguments are tested.
  if (limit == 0) return 0;
  if (!o || !conv || !req || !stage || !pending) return -22;
  if (body == 0) {
    int rc = morvek_turn_request_body_size(o, req, &body);
    if (rc != 0) return rc;
  }
  // The repairs wait until the body fits, since they append messages and would work against a
  // compaction still under way. They run once and return 1 because the request is now out of date.
  // If they push the body over the limit again, the next round carries on from the current stage.
  if (body <= limit) {
    if (*pending) {
      morvek_compact_after(conv, o, arena, 1);
      *pending = 0;
      return 1;
    }
    return 0;
  }
  if (o->verbose >= 1)
    morvek_term_printf_styled(stderr, 6,
                              "[request body preflight: %zu bytes exceeds soft limit %zu; compacting before send]\n",
                              body, limit);
  // Budgets: the long keep, a short keep that fits the limit, the essence budget.
  size_t lk = keep_long(o);
  size_t w = morvek_conv_context_window(conv);
  size_t sk;
  // Both rules meet at 131072 tokens, where a 32nd of the window is 4096. A window of 200000 gives
  // 6250, and an unknown or smaller one gives 4096, with the long keep as the upper bound in each
  // case.
  if (w) sk = w < 131072 ? std::min(lk, (size_t)4096) : std::min(lk, w / 32);
  else sk = std::min(lk, (size_t)4096);
  size_t s = morvek_conv_system_prompt(conv) ? strlen(morvek_conv_system_prompt(conv)) : 0;
  size_t b = morvek_conv_bytes_per_token(conv);
  if (!b) b = 4;
  // Tokens that fit once the system prompt and a quarter of the limit are set aside. With a limit
  // of 100000 bytes, a 20000 byte prompt and 4 bytes per token, that is 55000 / 4 = 13750. If the
  // prompt leaves no room, the subtraction would wrap around, so an eighth of the limit is used:
  // 100000 / 32 = 3125.
  size_t fit = s + limit / 4 < limit ? (limit - s - limit / 4) / b : limit / (8 * b);
  if (fit < 1) fit = 1;
  if (sk > fit) sk = fit;
  // Halves the short keep but does not let the halving go below 2048: 6250 gives 3125, 3000 gives
  // 2048, and 1500 stays 1500.
  size_t essence = sk <= 2048 ? sk : (sk < 4096 ? 2048 : sk / 2);

  // One baseline serves the whole call. When a step falls through, the next is judged against the
  // state on entry, so small gains from several steps add up.
  size_t m0 = morvek_conv_count(conv), t0 = morvek_conv_token_estimate(conv);
  // Marks a history rewrite as finished: the next round starts at the given stage, and the repairs
  // become due once the body fits.
  auto done = [&](int next_stage) {
    *stage = next_stage;
    *pending = 1;
    return 1;
  };
  // Stages run from mild to drastic. A step that does not shrink the history falls through to the
  // next within the same call, while one that does returns so the body can be measured again.
  switch (*stage) {
    case 0:
      *stage = 1;
      // Cutting outputs removes no messages, so any cut counts as progress without the shrink
      // test. *pending is not set, so this step by itself does not bring on the snapshots and
      // continue message of morvek_compact_after.
      if (morvek_compact_truncate_tool_results(conv, 500) > 0) {
        morvek_compact_report_preflight(conv, m0, t0, "prune", "preflight_tool_outputs", body, limit, 0,
                                        morvek_conv_compact_fails(conv));
        // Only outputs were cut: no summary stands above for a continue
        // message to point at, so the model gets a note of its own.
        morvek_conv_add_user(conv, MORVEK_COMPACT_NOTE_OUTPUTS_CUT);
        return 1;
      }
      [[fallthrough]];
    case 1:
      // With fewer than two messages there is no older part left to give up, so the request fails
      // as too large for the context. The later stages repeat the test because an earlier step may
      // have reduced the history in between.
      if (morvek_conv_count(conv) < 2) return MORVEK_API_ERR_CONTEXT;
      *stage = 2;
      if (morvek_compact_semantic(conv, lk, ctx) == 0 && morvek_compact_shrunk(conv, m0, t0)) {
        morvek_conv_reset_compact_fails(conv);
        morvek_compact_report_preflight(conv, m0, t0, "llm", "preflight_semantic", body, limit, lk,
                                        morvek_conv_compact_fails(conv));
        footer(o, 2);
        return done(2);
      }
      [[fallthrough]];
    case 2:
      if (morvek_conv_count(conv) < 2) return MORVEK_API_ERR_CONTEXT;
      *stage = 3;
      // Same rewrite as stage 1 but with the short keep, so more of the recent history goes into
      // the summary.
      if (morvek_compact_semantic(conv, sk, ctx) == 0 && morvek_compact_shrunk(conv, m0, t0)) {
        morvek_conv_reset_compact_fails(conv);
        morvek_compact_report_preflight(conv, m0, t0, "short-llm", "preflight_short_semantic", body, limit, sk,
                                        morvek_conv_compact_fails(conv));
        footer(o, 3);
        return done(3);
      }
      [[fallthrough]];
    case 3: {
      if (morvek_conv_count(conv) < 2) return MORVEK_API_ERR_CONTEXT;
      // The conversation's setting picks the last step that may still keep a recent tail. Essence
      // puts a fixed text in front of that tail without asking the model, while the alternative
      // replaces every message at once.
      bool ess = morvek_conv_tier4_essence(conv);
      if (ess) morvek_compact_apply_summary(conv, nullptr, essence);
      else morvek_compact_elide_all(conv, nullptr);
      morvek_conv_reset_compact_fails(conv);
      *stage = 4;
      if (morvek_compact_shrunk(conv, m0, t0)) {
        morvek_compact_report_preflight(conv, m0, t0, ess ? "essence" : "force", "preflight_essence", body, limit,
                                        essence, 0);
        footer(o, ess ? 5 : 4);
        return done(4);
      }
    }
      [[fallthrough]];
    case 4:
      if (morvek_conv_count(conv) < 2) return MORVEK_API_ERR_CONTEXT;
      // Reached when keeping a tail was not enough: the whole history gives way to a single
      // message.
      morvek_compact_elide_all(conv, nullptr);
      morvek_conv_reset_compact_fails(conv);
      if (morvek_compact_shrunk(conv, m0, t0)) {
        morvek_compact_report_preflight(conv, m0, t0, "force", "preflight_force", body, limit, 0, 0);
        footer(o, 4);
        return done(5);
      }
      [[fallthrough]];
    default: {
      // Last resort, where the tier manager picks the method itself. The stage stays at 5, so
      // later rounds come straight back here until a pass brings no real reduction, which ends in
      // the context error.
      int tier = 0;
      if (morvek_context_manage_llm_tier(conv, lk, morvek_compact_summarise, ctx, &tier) != 0 ||
          !morvek_compact_shrunk(conv, m0, t0))
        return MORVEK_API_ERR_CONTEXT;
      morvek_compact_report_preflight(conv, m0, t0, morvek_context_tier_name(tier), "preflight_legacy", body, limit,
                                      lk, morvek_conv_compact_fails(conv));
      footer(o, tier);
      *pending = 1;
      // Falling through from stage 4 arrives with the stage still at 4. Raising it keeps the next
      // round from repeating the elision.
      if (*stage < 5) *stage = 5;
      return 1;
    }
  }
}

// First half of the double buffer: summarises the history early and stores the result, without
// touching the messages. morvek_compact_proactive swaps it in later. Failures are silent and store
// nothing, so a later call within the range tries again.
void morvek_compact_checkpoint(morvek_conv_t *conv, const morvek_agent_options_t *o) {
  if (!conv || !o || !o->api || !o->compact_double_buffer) return;
  size_t w = window_or_default(conv), t = morvek_conv_token_estimate(conv);
  size_t cp = o->compact_checkpoint_at > 0 ? (size_t)o->compact_checkpoint_at : 55;
  size_t sw = o->compact_swap_at > 0 ? (size_t)o->compact_swap_at : 80;
  // Works only between the checkpoint and swap levels, and while no summary is stored. With a
  // window of 131072 and the defaults of 55 and 80 percent, that is from 72089 up to 104856
  // tokens.
  if (t < w * cp / 100 || t >= w * sw / 100 || morvek_conv_stored_summary(conv, nullptr)) return;
  morvek_arena_ptr arena(morvek_arena_new(32768));
  if (!arena) return;
  size_t n = 0;
  morvek_api_message_t *msgs = morvek_conv_export(conv, arena.get(), &n);
  const char *text = nullptr, *summary = nullptr;
  if (!msgs || morvek_compact_render_transcript(msgs, n, arena.get(), &text) != 0) return;
  if (ask_summary(o, text, arena.get(), &summary) != 0) return;
  morvek_summary_check_t check{};
  morvek_compact_check_summary(summary, &check);
  // An incomplete summary is dropped. The token estimate is stored along with a good one, as it
  // later shows how far the history has grown since.
  if (check.usable) morvek_conv_store_summary(conv, summary, (int32_t)t);
}

// Runs the checkpoint, then either swaps in a stored summary or lets the tier manager compact. The
// repairs follow only when the history really shrank.
void morvek_compact_proactive(morvek_conv_t *conv, const morvek_agent_options_t *o, morvek_arena_t *arena,
                              morvek_compact_ctx_t *ctx, int allow_continue) {
  if (!conv || !o || !o->compact_enabled) return;
  // Has to come before the stored summary is read below, so that one made just now is taken into
  // account in this same call.
  morvek_compact_checkpoint(conv, o);
  size_t w = window_or_default(conv), t = morvek_conv_token_estimate(conv);
  size_t threshold = o->compact_threshold > 0 ? (size_t)o->compact_threshold : 75;
  size_t sw = o->compact_swap_at > 0 ? (size_t)o->compact_swap_at : 80;
  size_t keep = keep_long(o);
  morvek_conv_set_tier1_pct(conv, (int32_t)threshold, o->verbose);
  int32_t stored_tokens = 0;
  const char *stored = morvek_conv_stored_summary(conv, &stored_tokens);
  size_t m0 = morvek_conv_count(conv);
  if (t >= w * sw / 100 && stored) {
    // A stored summary covers the history up to its checkpoint, so the kept tail must reach back
    // that far or the messages between would vanish. Stored at 80000 with a keep of 40000, it is
    // good up to 120000 tokens. With a keep of 20000 it is too old at 105000 and is discarded in
    // favour of a fresh compaction. A count of zero or less skips the test.
    if (stored_tokens <= 0 || (size_t)stored_tokens + keep >= t) {
      // Copied first, so the text does not depend on the conversation's storage while that
      // conversation is being rewritten.
      std::string copy(stored);
      int rc = morvek_compact_apply_summary(conv, copy.c_str(), keep);
      // Cleared even when the swap failed, so the same summary is not tried again on the next
      // call.
      morvek_conv_clear_stored_summary(conv);
      if (rc == 0 && morvek_compact_shrunk(conv, m0, t)) morvek_compact_after(conv, o, arena, allow_continue);
      return;
    }
    morvek_conv_clear_stored_summary(conv);
    stored = nullptr;
  }
  // A summary still waiting holds back the ordinary threshold. With the defaults, a conversation
  // at 77 percent that has one stored is left alone until it reaches 80.
  if (t < w * threshold / 100 || stored) return;
  int tier = 0;
  if (morvek_context_manage_llm_tier(conv, keep, morvek_compact_summarise, ctx, &tier) != 0) return;
  if (!morvek_compact_shrunk(conv, m0, t)) return;
  size_t budget = morvek_conv_request_byte_budget(conv);
  // Affects the reported reason alone. A budget of 0 means there is none, and the cause is named
  // as bytes from 95 percent of the budget upwards, measured after the compaction.
  bool bytes = budget && morvek_conv_byte_count(conv) * 100 >= budget * 95;
  morvek_compact_report(conv, m0, t, tier >= 0 && tier <= 5 ? morvek_context_tier_name(tier) : "unknown",
                        bytes ? "byte_budget_exceeded" : "token_budget_exceeded", "proactive");
  footer(o, tier);
  morvek_compact_after(conv, o, arena, allow_continue);
}

// Gives the model back what a compaction took away: file snapshots, a warning about a weak
// summary, then a message to carry on. All are appended, so the continue message comes last.
void morvek_compact_after(morvek_conv_t *conv, const morvek_agent_options_t *o, morvek_arena_t *arena,
                          int allow_continue) {
  if (!conv || !o) return;
  morvek_arena_ptr own;
  if (!arena) {
    own.reset(morvek_arena_new(0));
    arena = own.get();
    if (!arena) return;
  }
  size_t n = 0;
  const morvek_conv_touched_file_t *touched = morvek_conv_touched_files(conv, &n);
  // Snapshots append messages; work on a copy of the table.
  std::vector<morvek_conv_touched_file_t> table;
  std::string active;
  if (n && touched) {
    try {
      table.assign(touched, touched + n);
      for (const auto &e : table) {
        // The list for the continue message leaves out files that were merely inspected, though
        // the passes below may still restore those.
        if (!e.modified && !e.read) continue;
        if (!active.empty()) active += ", ";
        active += e.path;
      }
    } catch (...) {
      // Without memory for the copy no snapshots are restored, but the remaining repairs still
      // run.
      table.clear();
    }
    int limit = o->compact_restore_file_count > 0 ? o->compact_restore_file_count : 5;
    static const morvek_touched_filter_fn s_passes[] = {morvek_touched_is_modified, morvek_touched_is_read_only,
                                                        morvek_touched_is_inspected_only};
    // The passes share one limit, so modified files come first. With a limit of 5, a first pass
    // that returns 3 leaves 2 for the files that were just read, and inspected ones get what
    // remains.
    for (morvek_touched_filter_fn f : s_passes) {
      if (limit <= 0) break;
      limit -= morvek_compact_restore_snapshots(conv, arena, static_cast<morvek_readreg_t *>(o->read_registry),
                                                table.data(), table.size(), limit, f);
    }
  }
  if (o->compact_essence_verify) {
    for (size_t i = 0; i < morvek_conv_count(conv); i++) {
      const morvek_conv_message_t *m = morvek_conv_message(conv, i);
      // Just the first summary found is checked, and the loop stops there whatever the verdict.
      // That also means the message pointer is not used again after the note is appended.
      if (m->role != MORVEK_CONV_ROLE_USER || !morvek_compact_is_summary(m->content)) continue;
      morvek_summary_check_t check{};
      if (morvek_compact_check_summary(m->content, &check) >= 0 && !check.usable) {
        const char *note = !check.has_objective
                               ? "[essence: compaction summary missing Objective; task intent may be ambiguous]"
                           : !check.has_next_action
                               ? "[essence: compaction summary missing Next Action; model may not know what to do next]"
                               : "[essence: compaction summary missing required sections; consider /compact manually]";
        morvek_conv_add_user(conv, note);
        if (o->verbose >= 2) fprintf(stderr, "morvek: %s\n", note);
      }
      break;
    }
  }
  if (allow_continue && o->compact_auto_continue) {
    const char *msg = morvek_compact_continue_message(conv, nullptr, nullptr, active.empty() ? nullptr : active.c_str(), arena);
    if (msg) morvek_conv_add_user(conv, msg);
  }
  // Empties the table so the next compaction starts from files touched after this one. It comes
  // last because the steps above still draw on the conversation.
  if (n) morvek_conv_clear_touched_files(conv);
}

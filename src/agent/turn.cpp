// The agent turn's round loop: export the history, send it with the tool
// list, stream the reply to the callbacks, run the tool calls and feed their
// results back, round after round, keeping the context inside the window.
// Every exit frees what the turn made, and no exit leaves a tool call of the
// conversation without its answer.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent.h"
#include "agent/compact.h"
#include "agent/rollout.h"
#include "agent/session.h"
#include "agent/turn_internal.h"
#include "runtime/core/signals.h"
#include "runtime/crypto/hmac.h"
#include "runtime/platform/fswatch.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "runtime/text/base64.h"
#include "tools/framework/policy.h"
#include "ui/ui_ops.h"

namespace {

// Only the pointer is stored, so the ops record must outlive every turn that may load it. The
// atomic lets turns on other threads read it without a lock.
std::atomic<const morvek_agent_subagent_ops_t *> s_subagent_ops{nullptr};

// Indexed by permission_mode, so the order must follow the mode's numbers: 0 prints "ask" and 4
// prints "plan". The caller checks the range and prints "ask" for other values.
const char s_mode_names[][8] = {"ask", "allow", "deny", "bypass", "plan"};

const char *const kLengthContinue = "[Response truncated due to token limit. Continue from where you left off.]";
const char *const kEmptyContinue =
    "[The model returned an empty response. This may be due to content filtering. Try again.]";

// The capability record last printed by this process (verbose report).
// Turns run on subagent threads too.
std::mutex s_caps_mutex;
morvek_model_caps_t s_caps_printed;
bool s_caps_printed_set = false;
std::atomic<bool> s_oom_notice_shown{false};
std::atomic<bool> s_tool_hint_shown{false};

// The request, the exported messages and the reply's strings live in this arena, so nothing taken
// from them may be used afterwards. Clearing the pointer lets finish() run after an earlier call
// without freeing the same arena twice.
void free_round(morvek_turn_t *t) {
  morvek_arena_free(t->round_arena);
  t->round_arena = nullptr;
}

// Common exit once the turn buffer has been requested. The buffer is released before the turn
// arena it was created with, and the buffer that was current before the turn is put back, so a
// turn started inside another one leaves the outer one's buffer in place. `rc` passes through
// unchanged.
int finish(morvek_turn_t *t, int rc) {
  morvek_turn_spinner_stop(t);
  free_round(t);
  morvek_owned_paths_free(t->owned);
  morvek_truncations_free(t->truncs);
  if (t->buffer) morvek_turn_buffer_release(t->buffer);
  t->buffer = nullptr;
  morvek_turn_buffer_set_current(t->outer_buffer);
  morvek_arena_free(t->turn_arena);
  t->turn_arena = nullptr;
  return rc;
}

void report_error(morvek_turn_t *t, int code) {
  if (t->cb && t->cb->on_error) t->cb->on_error(code, nullptr, t->cb->user_data);
}

// Gets each piece of streamed content. A negative return stops the stream; `abort` is set only
// when the callback asked for the stop, which is how run_round tells that case from an interrupt.
// An interrupt leaves the flag alone and is reported through the call's own result.
int hook_content(const char *text, morvek_api_result_t *, void *user) {
  auto *t = static_cast<morvek_turn_t *>(user);
  if (morvek_turn_interrupted(t)) return -1;
  // The time to the first token is taken once per round and from content only: reasoning that
  // arrives earlier does not set it, and a round without content keeps -1.
  if (!t->first_chunk_seen) {
    t->first_chunk_seen = true;
    t->ttft_ms = (int32_t)(morvek_sys_now_ms() - t->round_start_ms);
  }
  morvek_turn_spinner_stop(t);
  if (t->cb && t->cb->on_content && t->cb->on_content(text ? text : "", t->cb->user_data) < 0) {
    t->abort = true;
    return -1;
  }
  return 0;
}

int hook_reasoning(const char *text, morvek_api_result_t *, void *user) {
  auto *t = static_cast<morvek_turn_t *>(user);
  if (morvek_turn_interrupted(t)) return -1;
  // Empty reasoning is dropped before the spinner is touched, so it keeps turning until there is
  // something to show. Empty content, in contrast, is passed on.
  if (!text || !*text) return 0;
  morvek_turn_spinner_stop(t);
  if (t->cb && t->cb->on_reasoning && t->cb->on_reasoning(text, t->cb->user_data) < 0) {
    t->abort = true;
    return -1;
  }
  return 0;
}

void hook_progress(uint64_t sent, uint64_t total, void *user) {
  auto *t = static_cast<morvek_turn_t *>(user);
  if (t->cb && t->cb->on_progress) t->cb->on_progress(sent, total, t->cb->user_data);
}

// Media notes are at most 639 bytes.
char *cut640(char *text) {
  if (text && strlen(text) > 639) text[639] = '\0';
  return text;
}

// Sends a notice down the same path as the reply's text. NULL, as from a failed arena print, is
// skipped. The result is 0 even when the callback refuses; the refusal is kept in `abort`, which
// run_round checks after the media are saved.
int say(morvek_turn_t *t, const char *text) {
  if (!text || !t->cb || !t->cb->on_content) return 0;
  if (t->cb->on_content(text, t->cb->user_data) < 0) t->abort = true;
  return 0;
}

// Generated media: each item gets a file of its own, created exclusively
// inside the write-safe area, so a reply never replaces an earlier file or
// one of the user's.
void save_media(morvek_turn_t *t, const morvek_api_result_t *r) {
  const char *dir = t->opts.api->media_output_dir && t->opts.api->media_output_dir[0] ? t->opts.api->media_output_dir
                                                                                      : ".";
  for (size_t i = 0; i < r->media_count; i++) {
    const morvek_api_media_t &m = r->media[i];
    bool audio = m.kind == 1;
    const char *what = audio ? "audio" : "image";
    const char *ext = audio ? ".mp3" : ".png";
    char path[4096], resolved[4096];
    bool saved = false;
    size_t bytes = 0;
    // Decides the closing note: set, it means a file was tried and failed; NULL means there is
    // nothing more to say, either because the skip was already reported or because the path did
    // not fit.
    const char *reason_path = nullptr;
    // Only a name that already exists leads to another try, with new random digits. Any other
    // failure leaves the loop at once, so a full disk or a missing directory is not tried eight
    // times.
    for (int attempt = 0; attempt < 8 && !saved; attempt++) {
      char unique[17];
      morvek_rand_hex(unique, 16);
      unique[16] = '\0';
      int n = snprintf(path, sizeof path, "%s/morvek_generated_%zu_%s%s", dir, i, unique, ext);
      if (n < 0 || (size_t)n >= sizeof path) break;
      reason_path = path;
      // The scope check is made on the resolved path, and that same path is opened below, so the
      // check and the file created refer to one name. The note shows the unresolved path.
      if (morvek_policy_resolve_path(path, resolved) != 0 || morvek_policy_check_write_scope(resolved, nullptr) != 0) {
        say(t, cut640(morvek_arena_printf(t->round_arena, "[Generated %s skipped: %s outside write-safe area]", what, path)));
        reason_path = nullptr;
        break;
      }
      // O_EXCL makes creation fail if the name exists, and O_NOFOLLOW refuses a symbolic link as
      // the last component. Together they keep the write from landing in a file that was already
      // there.
      int fd = open(resolved, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        break;
      }
      ptrdiff_t len = -1;
      // Decoding comes after the file is created, so bad or missing data also ends in the unlink
      // below and leaves no empty file behind.
      unsigned char *data = m.data ? morvek_b64_decode(t->round_arena, m.data, m.data_len, &len) : nullptr;
      bool ok = data && len >= 0;
      // write() may take only part of the data: for 10000 bytes with 4096 accepted, `off` becomes
      // 4096 and the next call offers the remaining 5904. EINTR repeats the same piece; zero or
      // any other error ends the loop as a failure.
      for (ptrdiff_t off = 0; ok && off < len;) {
        ssize_t w = write(fd, data + off, (size_t)(len - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) ok = false;
        else off += w;
      }
      // Some file systems report a failed write only at close, so a failing close counts as a
      // failed save and the file is removed.
      if (close(fd) != 0) ok = false;
      if (!ok) {
        unlink(resolved);
        break;
      }
      bytes = (size_t)len;
      saved = true;
    }
    if (saved) {
      say(t, cut640(morvek_arena_printf(t->round_arena, "[Generated %s saved to %s (%zu bytes)]", what, path, bytes)));
    } else if (reason_path) {
      say(t, cut640(morvek_arena_printf(t->round_arena, "[Generated %s not saved: %s could not be written]", what,
                                        reason_path)));
    }
  }
}

// Builds the round's request; false when memory runs out.
bool build_request(morvek_turn_t *t, morvek_api_request_t *req, morvek_api_message_t *msgs, size_t count,
                   morvek_toollist_t *list, bool offer_tools) {
  // The defaults come first and the fields below override them. Each optional feature is then
  // checked against the model's capabilities, so that a parameter the model does not support is
  // left out of the request.
  morvek_api_request_init(req);
  req->messages = msgs;
  req->message_count = count;
  req->seed = -1;
  req->no_stream = t->opts.no_stream ? 1 : 0;
  if (!t->caps.supports_stream_usage) req->no_stream_options = 1;
  if (!t->caps.supports_tool_choice) req->no_tool_choice = 1;
  // NAN marks the temperature as not set; zero could not do that, being a valid temperature.
  req->temperature = t->caps.supports_temperature ? t->opts.temperature : NAN;
  // Exactly one of the two limit fields is filled, by the name the model expects. A limit of zero
  // or less fills neither.
  if (t->opts.max_tokens > 0) {
    if (t->caps.uses_max_completion_tokens) req->max_completion_tokens = t->opts.max_tokens;
    else req->max_tokens = t->opts.max_tokens;
  }
  if (t->caps.supports_reasoning_effort && t->opts.reasoning_effort) req->reasoning_effort = t->opts.reasoning_effort;
  const char *dropped = morvek_agent_guard_response_format(req, &t->caps);
  if (dropped && t->opts.verbose >= 1)
    fprintf(stderr, "  suppress response_format='%s' (model lacks supports_json_%s)\n", dropped,
            strcmp(dropped, "json_schema") == 0 ? "schema" : "mode");
  *list = morvek_toollist_t{};
  if (offer_tools) {
    if (morvek_toollist_build(&t->opts, false, t->round_arena, list) != 0) return false;
    req->tools = list->tools;
    req->tool_count = (size_t)list->count;
  }
  return true;
}

// One extra request after a turn that edited files. It works on its own arena, since the round's
// is already gone, and its reply goes to stderr only: it is neither added to the conversation nor
// able to change the turn's result, so each failure here just ends the review.
void review_round(morvek_turn_t *t) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return;
  size_t n = 0;
  morvek_api_message_t *msgs = morvek_conv_export(t->conv, arena.get(), &n);
  if (!msgs) return;
  morvek_model_caps_t caps;
  morvek_agent_resolve_caps(t->opts.api, &caps);
  bool first = true;
  // Only the exported messages are changed; the conversation keeps its own system prompt. The
  // first system message becomes the review prompt, or is joined with it when
  // review_inherit_safety is set. Later system messages keep their text and at most change role.
  for (size_t i = 0; i < n; i++) {
    if (msgs[i].role != MORVEK_API_ROLE_SYSTEM) continue;
    if (first) {
      first = false;
      if (t->opts.review_inherit_safety && msgs[i].content && msgs[i].content[0])
        msgs[i].content = morvek_arena_printf(arena.get(), "%s\n\n=== Review Round ===\n%s", msgs[i].content,
                                              t->opts.review_prompt);
      else msgs[i].content = t->opts.review_prompt;
    }
    if (caps.uses_developer_role) msgs[i].role = MORVEK_API_ROLE_DEVELOPER;
  }
  morvek_api_request_t req;
  morvek_api_request_init(&req);
  req.messages = msgs;
  req.message_count = n;
  req.seed = -1;
  req.no_stream = t->opts.no_stream ? 1 : 0;
  if (!caps.supports_stream_usage) req.no_stream_options = 1;
  if (!caps.supports_tool_choice) req.no_tool_choice = 1;
  morvek_toollist_t list{};
  if (caps.supports_tools && morvek_toollist_build(&t->opts, true, arena.get(), &list) == 0) {
    req.tools = list.tools;
    req.tool_count = (size_t)list.count;
  }
  fputs("\n\033[2m[review]\033[0m\n", stderr);
  morvek_api_result_t res{};
  auto echo = [](const char *text, morvek_api_result_t *, void *) -> int {
    fputs(text, stderr);
    return 0;
  };
  int rc = morvek_api_chat(t->opts.api, &req, arena.get(), echo, nullptr, nullptr, &res);
  // Without streaming, the reply is printed from the result once the call has succeeded.
  if (rc == 0 && req.no_stream && res.content) fputs(res.content, stderr);
  fputs("\n", stderr);
}

// The closing steps of a turn that reached a final answer.
int end_turn(morvek_turn_t *t) {
  // The review runs before the compaction, so it exports the full history of the edits and not a
  // summary of them. Neither step can turn the finished answer into an error.
  if (t->opts.review_prompt && t->opts.review_prompt[0] && t->edited) review_round(t);
  if (t->opts.compact_enabled && t->opts.compact_preemptive)
    morvek_compact_proactive(t->conv, &t->opts, nullptr, &t->summ, 0);
  return 0;
}

void tool_hint(const morvek_turn_t *t, const char *content, bool offered) {
  // The plain load is a cheap early exit. The exchange further down makes the decision: when two
  // turns find a pattern at the same moment, only the one that gets false back prints.
  if (!offered || !content || s_tool_hint_shown.load()) return;
  const char *name = nullptr;
  if (strstr(content, "<tool_call>") && strstr(content, "</tool_call>")) name = "<tool_call>";
  else if (strstr(content, "<|channel|>commentary")) name = "Harmony channel";
  else if (strstr(content, "[TOOL_CALLS]")) name = "[TOOL_CALLS]";
  if (!name || s_tool_hint_shown.exchange(true)) return;
  (void)t;
  fprintf(stderr,
          "morvek: tool call hint: '%s' pattern found in response body but the OpenAI tool_calls field is empty.\n"
          "         morvek only dispatches standard tool_calls, so tools will not execute.  Enable the server-side "
          "tool-call parser.\n"
          "         e.g. vLLM:      --enable-auto-tool-choice --tool-call-parser <hermes|harmony|mistral|llama3_json>\n"
          "             llama.cpp: --jinja  (enable chat template)\n"
          "             SGLang:    --tool-call-parser <hermes|glm45|...>\n"
          "             Ollama:    0.4 or later recommended\n",
          name);
}

// No tool calls: continue automatically or end the turn.
int final_answer(morvek_turn_t *t, const morvek_api_result_t *r, bool offered) {
  // The reply enters the conversation before any continue message is added, so the history keeps
  // the order assistant, then user. on_response_done is also called for replies that are
  // continued, so it can run several times in one turn.
  morvek_conv_add_assistant(t->conv, r);
  morvek_turn_spinner_stop(t);
  tool_hint(t, r->content, offered);
  if (t->opts.ui_ops && t->opts.ui_ops->response_end)
    t->opts.ui_ops->response_end(const_cast<morvek_ui_ops_t *>(t->opts.ui_ops));
  if (t->cb && t->cb->on_response_done) t->cb->on_response_done(r->content ? r->content : "", 0, t->cb->user_data);
  // The reply lives in the round arena: keep what the decision needs, then free it.
  std::string fin_text = r->finish_reason ? r->finish_reason : "";
  // Keeps a missing finish reason apart from an empty one. The empty-reply case below needs the
  // NULL, which the std::string alone would lose.
  const char *fin = r->finish_reason ? fin_text.c_str() : nullptr;
  bool empty = !r->content || !r->content[0];
  free_round(t);
  int max_len = t->opts.max_length_continues;
  bool tools_on = !t->opts.no_tools;
  // A reply cut by the token limit is continued at most max_length_continues times: with 2, the
  // first two cut replies add a continue message and the third ends the turn. If the message
  // cannot be added, the turn ends normally with what it has.
  if (fin && strcmp(fin, "length") == 0 && t->opts.max_tokens_auto_continue && t->length_continues < max_len) {
    if (morvek_conv_add_user(t->conv, kLengthContinue) != 0) return end_turn(t);
    t->length_continues++;
    return MORVEK_TURN_NEXT;
  }
  int stop_max = t->opts.stop_auto_continue_max;
  if (fin && strcmp(fin, "stop") == 0 && t->opts.stop_auto_continue && t->stop_continues < stop_max && tools_on &&
      offered && t->session) {
    int pending = 0;
    const char *in_progress = nullptr, *next = nullptr;
    int n = morvek_session_todo_count(t->session);
    for (int i = 0; i < n; i++) {
      const char *label = morvek_session_todo_label(t->session, i);
      const char *status = morvek_session_todo_status(t->session, i);
      // Items without a label or status are skipped, and of the rest only in_progress and pending
      // count. The first of each kind names the work: for done, in_progress A, pending B, pending
      // C, the count is 3 and the message names A and B.
      if (!label || !*label || !status) continue;
      bool ip = strcmp(status, "in_progress") == 0, pe = strcmp(status, "pending") == 0;
      if (!ip && !pe) continue;
      pending++;
      if (ip && !in_progress) in_progress = label;
      if (pe && !next) next = label;
    }
    if (pending > 0) {
      char msg[1024];
      // With no pending item the next action falls back to the one in progress. Long labels are
      // cut by the 1024-byte buffer, which may also cost the closing sentence.
      snprintf(msg, sizeof msg,
               "[You stopped before completing the pending task items. Continue the task.\nCurrent state:\n  - In "
               "progress: %s\n  - Next action: %s\n\nProceed with the task as before.]",
               in_progress ? in_progress : "(unknown)", next ? next : (in_progress ? in_progress : "(unknown)"));
      if (morvek_conv_add_user(t->conv, msg) != 0) return end_turn(t);
      t->stop_continues++;
      if (t->opts.verbose >= 1)
        fprintf(stderr, "morvek: finish=stop with %d unfinished todo item%s; auto-continue %d/%d\n", pending,
                pending == 1 ? "" : "s", t->stop_continues, stop_max);
      return MORVEK_TURN_NEXT;
    }
  }
  if (!fin && empty && t->opts.stop_auto_continue && t->empty_continues < stop_max &&
      tools_on && offered) {
    if (t->opts.verbose >= 1)
      fprintf(stderr, "morvek: finish=NULL with tools available (empty response); auto-continue %d/%d\n",
              t->empty_continues + 1, stop_max);
    if (morvek_conv_add_user(t->conv, kEmptyContinue) != 0) return end_turn(t);
    t->empty_continues++;
    return MORVEK_TURN_NEXT;
  }
  return end_turn(t);
}

// When even the request without any history is over the limit, no
// compaction can help: say what to change.
void bare_request_hint(morvek_turn_t *t, const morvek_api_request_t &req, size_t limit) {
  size_t system = 0;
  // Counts the leading system and developer messages; both roles are tested because run_round may
  // already have renamed the first to the second.
  while (system < req.message_count && (req.messages[system].role == MORVEK_API_ROLE_SYSTEM ||
                                        req.messages[system].role == MORVEK_API_ROLE_DEVELOPER))
    system++;
  // The copy shares the message and tool arrays with `req`; lowering its count hides the history
  // while the tool list stays in the measured size. `req` itself is not changed.
  morvek_api_request_t bare = req;
  bare.message_count = system;
  size_t bytes = 0;
  // Nothing is printed when the size cannot be computed or the bare request fits: then the history
  // is what takes the room, and the advice below would be wrong.
  if (morvek_turn_request_body_size(&t->opts, &bare, &bytes) != 0 || bytes <= limit) return;
  morvek_term_begin_line(stderr);
  fprintf(stderr,
          "morvek: the system prompt and tool list alone (%zu bytes) exceed this model's window; try "
          "--tool-schema-mode compact or --no-tools\n",
          bytes);
}

// Bytes of the offered tool schemas: the request carries them besides the
// conversation, so the context share counts them too.
size_t tool_schema_bytes(const morvek_api_request_t &req) {
  size_t n = 0;
  for (size_t i = 0; i < req.tool_count; i++) {
    const morvek_api_tool_def_t &d = req.tools[i];
    n += (d.name ? strlen(d.name) : 0) + (d.description ? strlen(d.description) : 0) +
         (d.parameters ? strlen(d.parameters) : 0);
  }
  return n;
}

// Answers a context overflow reported for a request already sent. The first one tries a semantic
// summary, the second elides, and the third gives up with the context error. The sizes are taken
// first, so that the report can compare before and after.
int overflow_recovery(morvek_turn_t *t) {
  size_t m0 = morvek_conv_count(t->conv), t0 = morvek_conv_token_estimate(t->conv);
  free_round(t);
  if (t->overflow_attempts >= 2) {
    report_error(t, MORVEK_API_ERR_CONTEXT);
    return MORVEK_API_ERR_CONTEXT;
  }
  const char *tier = "force", *path = "overflow_force";
  if (t->overflow_attempts == 0) {
    size_t keep = t->opts.compact_keep_tokens > 0 ? (size_t)t->opts.compact_keep_tokens
                                                  : (size_t)MORVEK_AGENT_KEEP_TOKENS_DEFAULT;
    tier = "llm";
    path = "overflow_semantic";
    // If the semantic summary fails, the history is still cut by applying a summary without text,
    // and the failure count is reset. The tier is then reported as "force", though the path still
    // names the semantic attempt.
    if (morvek_compact_semantic(t->conv, keep, &t->summ) != 0) {
      morvek_compact_apply_summary(t->conv, nullptr, 2048);
      morvek_conv_reset_compact_fails(t->conv);
      tier = "force";
    }
  } else {
    morvek_compact_elide_all(t->conv, nullptr);
    morvek_conv_reset_compact_fails(t->conv);
  }
  // The report and the follow-up work happen only when the conversation really became smaller than
  // the sizes taken on entry.
  if (morvek_compact_shrunk(t->conv, m0, t0)) {
    morvek_turn_spinner_stop(t);
    morvek_compact_report(t->conv, m0, t0, tier, "context_length_exceeded", path);
    morvek_compact_after(t->conv, &t->opts, nullptr, 1);
  }
  // Counted even when nothing shrank. Otherwise a conversation that cannot get smaller would be
  // sent and refused again until the round limit.
  t->overflow_attempts++;
  t->preflight_stage = 2;
  t->preflight_pending = 0;
  return MORVEK_TURN_NEXT;
}

// One pass of the loop. MORVEK_TURN_NEXT asks for another pass, and any other value ends the turn
// with that code. Reminders go into the conversation before the export, because the exported
// messages are what is sent. An early return may leave the round arena in place, as finish() frees
// it.
int run_round(morvek_turn_t *t) {
  if (morvek_turn_interrupted(t)) {
    morvek_turn_spinner_stop(t);
    return MORVEK_API_ERR_INTERRUPTED;
  }
  t->round_arena = morvek_arena_new(0);
  if (!t->round_arena) return -1;
  // These three belong to a single reply. Left over from the round before, an old `abort` would
  // end the turn, and an old first-chunk mark would keep the new time from being taken.
  t->abort = false;
  t->first_chunk_seen = false;
  t->ttft_ms = -1;

  // Reminders.
  t->owned->generation++;
  if (t->opts.external_change_cursor) {
    morvek_turn_spinner_stop(t);
    morvek_turn_external_change_reminder(&t->opts, t->conv, t->opts.external_change_cursor, t->owned);
    morvek_owned_paths_expire(t->owned);
  }
  // The list is emptied once the reminder has been handled. Only on -12 is it kept, so the next
  // round can try again.
  if (morvek_turn_truncation_reminder(&t->opts, t->conv, t->truncs) != -12) morvek_truncations_free(t->truncs);
  if (t->opts.permission_mode == MORVEK_PERM_PLAN) morvek_conv_add_user(t->conv, MORVEK_REMINDER_PLAN);
  // Said once per turn. The messages stay in the conversation, so later rounds export them again
  // without a new copy.
  if (t->round == 0) {
    if (t->opts.no_tools || !t->caps.supports_tools) morvek_conv_add_user(t->conv, MORVEK_REMINDER_NO_TOOLS);
    if (t->review) morvek_conv_add_user(t->conv, MORVEK_REMINDER_REVIEW_FIRST);
  }
  if (t->console_on && !t->console.spinner) morvek_agent_console_spinner_start(&t->console, "Thinking...");

  size_t count = 0;
  morvek_api_message_t *msgs = morvek_conv_export(t->conv, t->round_arena, &count);
  // Queued attachments are put into the exported messages, which is why the flush gets pointers to
  // both the array and its count. On -12 the round goes on without them.
  if (morvek_attachments_count(t->buffer) > 0) {
    int frc = morvek_attachments_flush(t->buffer, &t->caps, t->opts.api->model, t->round_arena, &msgs, &count);
    if (frc == -12) {
      if (!s_oom_notice_shown.exchange(true))
        fputs("morvek: image attachment drain hit OOM \xE2\x80\x94 queue preserved for retry on the next round.\n",
              stderr);
    } else if (frc == 0) {
      // A successful flush arms the notice again, so a later shortage is reported once more. The
      // parts are also added to the conversation, since the exported array dies with the round and
      // later requests would lack them.
      s_oom_notice_shown = false;
      if (count && msgs[count - 1].role == MORVEK_API_ROLE_USER && msgs[count - 1].part_count)
        morvek_conv_add_user_parts(t->conv, msgs[count - 1].parts, msgs[count - 1].part_count);
    }
  }
  // Resolved anew in each round. The role change, the tool offer and the request below use this
  // record, while the reminders and the attachment flush above still used the one from before.
  morvek_agent_resolve_caps(t->opts.api, &t->caps);
  if (t->round == 0 && t->opts.verbose >= 1) {
    // The lock covers both the comparison and the update, so two threads cannot print the same
    // record twice or read one that is half written.
    std::lock_guard<std::mutex> lock(s_caps_mutex);
    if (!s_caps_printed_set || memcmp(&s_caps_printed, &t->caps, sizeof t->caps) != 0) {
      morvek_agent_print_caps(stderr, &t->caps, t->opts.api->model);
      s_caps_printed = t->caps;
      s_caps_printed_set = true;
    }
  }
  if (t->caps.uses_developer_role)
    for (size_t i = 0; i < count; i++)
      if (msgs[i].role == MORVEK_API_ROLE_SYSTEM) msgs[i].role = MORVEK_API_ROLE_DEVELOPER;

  // `offer` says that tools may be sent, `offered` that at least one is in the request. They
  // differ when the filters leave nothing; the continue rules and the tool-call hint rely on the
  // second.
  bool offer = !t->opts.no_tools && t->caps.supports_tools;
  morvek_api_request_t req;
  morvek_toollist_t list;
  if (!build_request(t, &req, msgs, count, &list, offer)) return -1;
  bool offered = req.tool_count > 0;

  t->round_start_ms = morvek_sys_now_ms();
  if (t->cb && t->cb->on_progress) {
    req.progress = hook_progress;
    req.progress_data = t;
  }
  size_t window = morvek_conv_context_window(t->conv);
  size_t limit = morvek_turn_body_limit(window);
  size_t body = 0;
  bool body_known = morvek_turn_request_body_size(&t->opts, &req, &body) == 0;
  // An unknown size is passed as 0. A result of 1 starts over from the export, as `msgs` was built
  // before the preflight ran; any other result but 0 means the request cannot be sent, and the
  // turn ends before the provider is called.
  int pf = morvek_compact_preflight_sized(&t->opts, t->conv, &req, limit, body_known ? body : 0, t->round_arena,
                                          &t->summ, &t->preflight_stage, &t->preflight_pending);
  if (pf == 1) {
    free_round(t);
    return MORVEK_TURN_NEXT;
  }
  if (pf != 0) {
    morvek_turn_spinner_stop(t);
    report_error(t, MORVEK_API_ERR_CONTEXT);
    bare_request_hint(t, req, limit);
    return MORVEK_API_ERR_CONTEXT;
  }
  if (t->opts.verbose >= 1) {
    size_t shown = body_known ? body : morvek_turn_estimate_request_bytes(&req);
    // The share of the window this request takes, tool schemas included.
    size_t bpt = morvek_conv_bytes_per_token(t->conv);
    // Takes the larger of two estimates, history plus schemas or the whole body. With 4 bytes a
    // token, 12000 history tokens and 8000 schema bytes give 14000, a 60000-byte body gives 15000,
    // and in a window of 100000 the line shows 15%. A ratio of zero is read as 4 to avoid a
    // division by zero.
    size_t tokens = std::max(morvek_conv_token_estimate(t->conv) + tool_schema_bytes(req) / (bpt ? bpt : 4),
                             shown / (bpt ? bpt : 4));
    size_t pct = window ? tokens * 100 / window : 0;
    int mode = t->opts.permission_mode;
    morvek_term_begin_line(stderr);
    morvek_term_printf_styled(stderr, 6,
                              "[request round %d: %zu messages, %zu tools, prompt ~%zu bytes (~%zu tok), ctx %d%%, "
                              "mode %s%s%s]\n",
                              t->round + 1, count, req.tool_count, shown, (shown + 3) / 4, (int)(pct > 100 ? 100 : pct),
                              mode >= 0 && mode <= 4 ? s_mode_names[mode] : "ask",
                              t->opts.auto_approve ? ", auto-approve" : "", req.no_stream ? ", no-stream" : "");
  }
  // Announces the total before the first byte is sent, so a progress display can start at zero.
  // Without a known size this is left out.
  if (t->cb && t->cb->on_progress && body_known) t->cb->on_progress(0, body, t->cb->user_data);

  morvek_api_result_t res{};
  int rc = morvek_api_chat(t->opts.api, &req, t->round_arena, hook_content, hook_reasoning, t, &res);
  int64_t total_ms = morvek_sys_now_ms() - t->round_start_ms;
  bool streamed = !req.no_stream;
  // Failed calls are recorded too, with the last argument set. A reply that was not streamed has
  // no first-token time, so -1 is passed for it.
  morvek_conv_record_round(t->conv, streamed ? t->ttft_ms : -1, (int32_t)total_ms, streamed, res.prompt_tokens,
                           res.completion_tokens, res.cached_tokens, res.reasoning_tokens, rc != 0);
  if (t->opts.verbose >= 1) {
    bool suspicious = rc == 0 && !res.finish_reason && res.tool_call_count == 0 && offered;
    morvek_term_begin_line(stderr);
    morvek_term_printf_styled(
        stderr, 6,
        "[round result %d: rc=%d, finish=%s, tool_calls=%zu, content=%zu bytes, reasoning=%zu bytes, usage in=%d "
        "out=%d reasoning=%d cached=%d, api=%s, stream=%s, worker=%s, ttft=%dms, e2e=%dms%s]\n",
        t->round + 1, rc, res.finish_reason ? res.finish_reason : "(null)", res.tool_call_count, res.content_len,
        res.reasoning_len, res.prompt_tokens, res.completion_tokens, res.reasoning_tokens, res.cached_tokens,
        t->opts.api->api_mode == 1 ? "responses" : "chat", streamed ? "on" : "off", t->opts.api->api_pool ? "on" : "off",
        t->ttft_ms, (int)total_ms, suspicious ? ", suspicious=no-finish-reason-no-tool-calls" : "");
  }
  // Without streaming the reply is handed over in one piece, reasoning before content as in a
  // stream. A refusal sets `abort` just as the hooks do, and is acted on below, after the usage is
  // booked.
  if (rc == 0 && !streamed) {
    if (res.reasoning && res.reasoning[0] && t->cb && t->cb->on_reasoning &&
        t->cb->on_reasoning(res.reasoning, t->cb->user_data) < 0)
      t->abort = true;
    if (res.content && res.content[0] && t->cb && t->cb->on_content &&
        t->cb->on_content(res.content, t->cb->user_data) < 0)
      t->abort = true;
  }
  if (rc == 0 && res.media_count) save_media(t, &res);
  // Usage is booked before the abort and error checks, so tokens the provider reported are counted
  // even when the round fails or the user stops it.
  if (res.prompt_tokens || res.completion_tokens || res.reasoning_tokens || res.cached_tokens) {
    bool first_counted = morvek_conv_round_count(t->conv) == 0;
    morvek_conv_add_usage(t->conv, res.prompt_tokens, res.completion_tokens, res.reasoning_tokens, res.cached_tokens);
    char model[161];
    morvek_json_escape(model, sizeof model, t->opts.api->model ? t->opts.api->model : "");
    char members[512];
    // The model text has at most 160 bytes and each number at most 11 characters, so the members
    // stay well below 512 bytes and the JSON is not cut in the middle.
    snprintf(members, sizeof members, "\"model\":\"%s\",\"in\":%d,\"out\":%d,\"reasoning\":%d,\"cached\":%d", model,
             res.prompt_tokens, res.completion_tokens, res.reasoning_tokens, res.cached_tokens);
    morvek_rollout_event("api_round", members);
    // Calibration pairs the exact body size with the prompt tokens the provider counted: 60000
    // bytes billed as 15000 tokens are 4 bytes a token. It is skipped when the call failed or the
    // size was unknown, as the pair would not match.
    if (rc == 0 && res.prompt_tokens > 0 && body_known) morvek_conv_calibrate(t->conv, body, res.prompt_tokens);
    // Compares with 80% of the window: for 200000 tokens the advice appears from 160001 on.
    if (res.prompt_tokens > 0 && first_counted && window && (size_t)res.prompt_tokens > window * 80 / 100)
      morvek_term_printf_styled(stderr, 6,
                                "morvek: first prompt consumed %d tokens out of %zu (%u%%).  Consider --minimal to "
                                "reduce the system prompt for longer conversations]\n",
                                res.prompt_tokens, window, (unsigned)((size_t)res.prompt_tokens * 100 / window));
  }
  if (t->abort) return MORVEK_AGENT_ERR_ABORTED;
  // A reply the provider itself marked as failed is a failure whatever the
  // call returned: none of its partial tool calls is kept.
  if (rc == 0 && res.finish_reason && strcmp(res.finish_reason, "error") == 0) {
    const char *text = res.refusal && res.refusal[0] ? res.refusal : (res.content ? res.content : "");
    // The text is wrapped as an error body so the usual classifier can read it, escaped because it
    // may contain quotes. An overflow found this way goes to the recovery below; every other kind
    // becomes a server error.
    std::string body_text = std::string("{\"error\":{\"message\":") + "\"" +
                            morvek_json_escape_dup(t->round_arena, text) + "\"}}";
    rc = morvek_api_classify_error(500, body_text.c_str());
    if (rc != MORVEK_API_ERR_CONTEXT) rc = MORVEK_API_ERR_SERVER;
  }
  if (rc == MORVEK_API_ERR_CONTEXT) return overflow_recovery(t);
  if (rc != 0) {
    morvek_turn_spinner_stop(t);
    report_error(t, rc);
    return rc;
  }
  // Tool calls decide before the finish reason does: a reply that has both calls and "stop" still
  // runs its tools, and the automatic continues apply only to replies without calls.
  if (res.tool_call_count > 0) return morvek_turn_tool_phase(t, &res);
  return final_answer(t, &res, offered);
}

}  // namespace

void morvek_agent_set_subagent_ops(const morvek_agent_subagent_ops_t *ops) { s_subagent_ops.store(ops); }
const morvek_agent_subagent_ops_t *morvek_agent_subagent_ops(void) { return s_subagent_ops.load(); }

// Checks the session's flag first. Then the interrupt flag of the API options, when there is one,
// replaces the process-wide signal level, so such a turn ignores that level here. The last check
// applies to both. The flag is read through a volatile pointer because it may change while the
// turn runs.
bool morvek_turn_interrupted(const morvek_turn_t *t) {
  if (t->session && t->session->interrupted) return true;
  volatile int *ep = t->opts.api ? t->opts.api->interrupt : nullptr;
  if (ep ? *ep != 0 : morvek_sig_interrupt_level != 0) return true;
  return morvek_intr_check() != 0;
}

void morvek_turn_spinner_stop(morvek_turn_t *t) {
  if (t->console_on) morvek_agent_console_spinner_stop(&t->console);
}

// The 64-bit FNV-1a hash: XOR with the byte first, then multiply, wrapping modulo 2^64. Bytes are
// read as unsigned so those above 0x7F hash alike whether char is signed or not. NULL hashes like
// an empty text, giving the start value. It suits comparing texts, not protecting them.
uint64_t morvek_turn_fnv1a(const char *text) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char *p = (const unsigned char *)(text ? text : ""); *p; p++) {
    h ^= *p;
    h *= 0x100000001b3ULL;
  }
  return h;
}

int morvek_agent_run_turn(morvek_session_t *session, const morvek_agent_options_t *opts,
                          const morvek_agent_callbacks_t *callbacks) {
  if (!session || !opts || !opts->api) return -1;
  auto tp = std::make_unique<morvek_turn_t>();
  morvek_turn_t *t = tp.get();
  t->session = session;
  // The options are copied, so the session and lock manager filled in below do not alter the
  // caller's record. Pointers inside the copy still refer to the caller's data, which must stay
  // valid for the whole turn.
  t->opts = *opts;
  if (!t->opts.session) t->opts.session = session;
  if (!t->opts.lock_manager && session->locks) t->opts.lock_manager = session->locks;
  // A conversation set for this turn takes precedence over the session's own.
  t->conv = session->turn_conversation ? session->turn_conversation : session->conversation;
  if (!t->conv) return -1;
  t->review = opts->review_mode != 0;
  session->depth = opts->depth + 1;
  // A depth equal to the maximum still runs; one above it is refused. No arena or buffer exists
  // yet, so a plain return is enough.
  if (opts->depth > MORVEK_AGENT_DEPTH_MAX) {
    session->depth = opts->depth;
    return MORVEK_AGENT_ERR_DEPTH;
  }
  // The caller's callbacks win, then the UI's, then the console's. Only the console case sets
  // console_on, so the spinner calls do nothing for the others. Built callbacks are stored in the
  // turn itself and end with it.
  if (callbacks) t->cb = callbacks;
  else if (opts->ui_ops) {
    morvek_agent_ui_callbacks(&t->ui_ctx, opts->ui_ops, t->conv, &t->cb_store);
    t->cb = &t->cb_store;
  } else {
    morvek_agent_console_callbacks(&t->console, &t->opts, t->conv, &t->cb_store);
    t->cb = &t->cb_store;
    t->console_on = true;
  }
  t->summ.opts = &t->opts;
  t->summ.conv = t->conv;
  snprintf(t->summ.session_id, sizeof t->summ.session_id, "%s", session->info.id);

  t->file_cursor = opts->file_change_cursor ? opts->file_change_cursor : &t->file_cursor_local;
  morvek_fswatch_t *w = opts->notify_watcher ? opts->notify_watcher : opts->fswatch;
  // A cursor still at zero is moved forward first, so changes from before the turn are not taken
  // for new ones by the file-change hook. A caller's cursor that has already moved is left alone.
  if (opts->hook_file_change && opts->hook_file_change[0] && w && *t->file_cursor == 0) {
    morvek_arena_ptr a(morvek_arena_new(4096));
    uint64_t next = 0;
    if (a && morvek_fswatch_poll(w, a.get(), 0, nullptr, nullptr, &next) == 0) *t->file_cursor = next;
  }
  // The session's lists are used when it has them, otherwise the turn's own. Both are emptied
  // here, so that entries left by an earlier turn cause no reminders, and again in finish().
  t->owned = session->external_changes ? static_cast<morvek_owned_paths_t *>(session->external_changes) : &t->owned_local;
  t->truncs = session->truncated_results ? static_cast<morvek_truncations_t *>(session->truncated_results)
                                         : &t->truncs_local;
  morvek_owned_paths_free(t->owned);
  morvek_truncations_free(t->truncs);

  t->turn_arena = morvek_arena_new(0);
  if (!t->turn_arena) return -1;
  // The previous buffer is saved before the new one is made current, and from here on each exit
  // goes through finish(), which restores it.
  t->outer_buffer = morvek_turn_buffer_current();
  t->buffer = morvek_turn_buffer_new(t->turn_arena);
  if (!t->buffer) return finish(t, -1);
  morvek_turn_buffer_set_current(t->buffer);

  // Only fills a gap: a conversation that already has a system prompt keeps it, even if the
  // options carry another.
  if (!morvek_conv_has_system_prompt(t->conv) && opts->system_prompt) morvek_conv_set_system_prompt(t->conv, opts->system_prompt);
  t->limit = opts->max_rounds > 0 ? opts->max_rounds : MORVEK_AGENT_MAX_ROUNDS_DEFAULT;
  morvek_agent_resolve_caps(opts->api, &t->caps);
  if (t->caps.context_window > 0) morvek_conv_set_context_window(t->conv, (size_t)t->caps.context_window);
  if (opts->api->context_bytes_per_token > 0)
    morvek_conv_set_bytes_per_token(t->conv, (size_t)opts->api->context_bytes_per_token);
  else if (!morvek_conv_bytes_per_token_calibrated(t->conv) && morvek_conv_bytes_per_token(t->conv) == 4) {
    const char *base = opts->api->api_base ? opts->api->api_base : "";
    // Applies only while the ratio is the untouched default of 4, with no explicit setting and no
    // calibration. At 6, a text of 12000 bytes counts as 2000 tokens and not 3000. A matching
    // substring anywhere in the base address is enough.
    if (strstr(base, "localhost") || strstr(base, "127.0.0.1") || strstr(base, "ollama"))
      morvek_conv_set_bytes_per_token(t->conv, 6);
  }
  morvek_conv_set_tiers(t->conv, opts->compact_tier1_pct, opts->compact_tier2_pct, opts->compact_tier3_pct,
                        opts->compact_tier4_pct, opts->compact_summary_token_limit, opts->compact_circuit_breaker,
                        opts->compact_tier4_essence);
  morvek_conv_set_recent_zone_turns(t->conv, opts->compact_recent_zone_turns);
  morvek_conv_set_middle_zone_turns(t->conv, opts->compact_middle_zone_turns);
  morvek_conv_set_zone_compression(t->conv, opts->compact_medium_compression, opts->compact_high_compression);

  // Preflight restarts, overflow recoveries and automatic continues use up rounds as tool rounds
  // do, so none of them can keep the loop running without end.
  for (t->round = 0; t->round <= t->limit; t->round++) {
    int rc = run_round(t);
    if (rc != MORVEK_TURN_NEXT) return finish(t, rc);
  }
  // The rounds ran out after an automatic continue or a preflight round.
  session->depth = opts->depth;
  session->turn_conversation = nullptr;
  return finish(t, 0);
}

// The tool-call phase of a round: records the assistant message, runs the
// calls one after another (ordinary tools through the dispatcher, the
// subagent and suggestion tools here), feeds the results back and does what
// has to happen between two requests. Whatever stops the phase early, every
// call of the recorded assistant message gets its tool message.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/agent_access.h"
#include "agent/rollout.h"
#include "agent/session.h"
#include "agent/session_memory.h"
#include "agent/task_state.h"
#include "agent/turn_internal.h"
#include "ext/instructions.h"
#include "runtime/json/json.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/spill.h"
#include "ui/ui_ops.h"
#include "ui/view.h"

namespace {

// Plain-text output for a call whose on_tool_start callback answered with a negative number.
// run_suggestion and run_generic use it; the other tools ignore that answer.
const char *const kSkipped = "tool use skipped by hook";

// The tool phase running on this thread, whose notes wait for its tool
// messages. Nested turns (a subagent run inside a call) save and restore it.
struct deferred_t {
  // The key for deferral: morvek_turn_add_note queues a note only when its conversation is this
  // one, so a note for another conversation is added at once.
  morvek_conv_t *conv = nullptr;
  // Borrowed pointer to the running phase's own notes vector; null while no phase runs on the
  // thread, and then nothing is deferred.
  std::vector<std::string> *notes = nullptr;
};
thread_local deferred_t t_deferred;

// Scope guard that makes a phase the current one for notes. A user message placed between an
// assistant message with tool calls and its tool messages would break the order chat APIs expect,
// so notes wait. The destructor covers the early returns out of the phase.
class DeferNotes {
 public:
  DeferNotes(morvek_conv_t *conv, std::vector<std::string> *notes) : saved_(t_deferred) {
    t_deferred.conv = conv;
    t_deferred.notes = notes;
  }
  // Also runs after release(); the second restore writes the same saved value again.
  ~DeferNotes() { t_deferred = saved_; }
  // From here on notes go straight into the conversation.
  void release() { t_deferred = saved_; }

 private:
  // The outer phase's entry when turns are nested, otherwise two nulls.
  deferred_t saved_;
};

// These values index s_sugg_types, the turn's sugg and sugg_delivered arrays and s_styles in
// run_suggestion, so all of them have to keep the same order.
enum { SUGG_PROMPT = 0, SUGG_CAUTION = 1, SUGG_INFO = 2 };
const char *const s_sugg_types[] = {"prompt", "caution", "info"};

// Gives 2 for "info", and -1 for null or a type that is not in the table.
int sugg_index(const char *type) {
  for (int i = 0; i < 3; i++)
    if (type && strcmp(type, s_sugg_types[i]) == 0) return i;
  return -1;
}

// Keeps the pointer and copies nothing, so the text has to be a literal or live in the round
// arena. A null from a failed arena print passes through, which is why some callers test output
// afterwards.
void set_error(morvek_tool_result_t *r, const char *output) {
  r->output = output;
  r->is_error = 1;
}

const char *result_output(const morvek_tool_result_t &r) { return r.output ? r.output : ""; }

// The phase's working set for one reply.
struct phase_t {
  morvek_turn_t *t;
  const morvek_api_result_t *reply;
  const morvek_api_tool_call_t *calls;
  size_t n;
  // Zeroed array in the round arena, parallel to calls. It is gone once the round arena is freed.
  morvek_tool_result_t *results;
  // Both are parallel to calls. A hidden call is left out of the recorded assistant message and so
  // gets no tool message; answered means results[i] is final and may be sent.
  std::vector<char> hidden, answered;
  // False when the conversation refused the assistant message; tool messages would then answer
  // nothing, so none are added.
  bool assistant_added = false;
  // Feedback buffer lent to the dispatcher through cfg. It becomes one user message after the tool
  // messages.
  char note[512];
  morvek_agent_access_ref_t access{};
  morvek_tools_ui_t tui{};
  // Holds pointers to note, access and tui of this same struct, so a phase_t must not be copied or
  // moved once it is built.
  morvek_harness_config_t cfg{};
  std::vector<std::string> notes;  // user notes written while the calls ran
};

// An unknown name counts as visible: the call stays in the history and its error result reaches
// the model.
bool tool_hidden(const char *name) {
  const morvek_tool_def_t *d = morvek_tools_find(name ? name : "");
  return d && d->hidden;
}

// Without a callback the answer is 0, which means go on. Callers that pass null for answer cannot
// have their call skipped.
void start_cb(morvek_turn_t *t, const morvek_api_tool_call_t *c, int *answer) {
  int a = 0;
  if (t->cb && t->cb->on_tool_start) a = t->cb->on_tool_start(c, t->cb->user_data);
  if (answer) *answer = a;
}

void result_cb(morvek_turn_t *t, const morvek_api_tool_call_t *c, const morvek_tool_result_t *r) {
  if (t->cb && t->cb->on_tool_result) t->cb->on_tool_result(c, r, t->cb->user_data);
}

// Tool messages for every recorded call: answered ones with their result,
// the rest with `word` as an error, so the history stays well formed.
void append_tool_messages(phase_t &p, const char *word) {
  if (!p.assistant_added) return;
  morvek_arena_t *a = p.t->round_arena;
  for (size_t i = 0; i < p.n; i++) {
    if (p.hidden[i]) continue;
    const char *out;
    // Results are stored per index, so the messages come out in call order whatever ended the
    // phase. For three calls interrupted after the first, the first gets its output and the other
    // two get the error.
    if (p.answered[i]) out = result_output(p.results[i]);
    else {
      // The word goes in unescaped, so it has to be plain text such as "interrupted". If the arena
      // is exhausted the bare word is sent, because the call still needs an answer.
      out = morvek_arena_printf(a, "{\"error\":\"%s\",\"hint\":\"the call did not run\"}", word);
      if (!out) out = word;
    }
    morvek_conv_add_tool_message(p.t->conv, p.calls[i].id ? p.calls[i].id : "", out);
  }
}

void flush_notes(phase_t &p) {
  // Adds directly instead of through morvek_turn_add_note: stop_phase gets here while deferral is
  // still active, and that function would append to the very vector being walked.
  for (const std::string &n : p.notes) morvek_conv_add_user(p.t->conv, n.c_str());
  p.notes.clear();
}

// The loop guard ends the turn: the front end says why, as for every other
// failed turn.
void loop_stopped(morvek_turn_t *t) {
  if (t->cb && t->cb->on_error) t->cb->on_error(MORVEK_AGENT_ERR_REPEAT, nullptr, t->cb->user_data);
}

int stop_phase(phase_t &p, const char *word, int code) {
  // Tool messages first, notes second: the notes were held back so that they would not come
  // between the assistant message and its answers.
  append_tool_messages(p, word);
  flush_notes(p);
  morvek_turn_spinner_stop(p.t);
  return code;
}

bool interrupted_now(const morvek_turn_t *t) {
  if (t->session && t->session->interrupted) return true;
  return morvek_intr_check() != 0 || morvek_turn_interrupted(t);
}

// ---- Suggestions --------------------------------------------------------------------

void run_suggestion(phase_t &p, size_t i) {
  // Checks the arguments, then drops the suggestion silently, reports an error or parks the text
  // in the turn's slot for its type. The front end gets the slots together at the end of the
  // phase.
  morvek_turn_t *t = p.t;
  const morvek_api_tool_call_t &c = p.calls[i];
  morvek_tool_result_t &r = p.results[i];
  r.call_id = c.id;
  r.output = "";
  morvek_arena_t *a = t->round_arena;
  const morvek_json_value_t *v = nullptr;
  bool object = c.arguments && morvek_json_parse(c.arguments, strlen(c.arguments), a, &v) == 0 && v &&
                v->type == MORVEK_JSON_OBJECT;
  bool extra = false;
  const char *type = nullptr, *text = nullptr;
  bool bad_member = false;
  if (object) {
    for (size_t k = 0; k < v->object.count; k++) {
      const char *key = v->object.keys[k];
      const morvek_json_value_t &m = v->object.values[k];
      // A known key with a non-string value makes the call invalid, while any other key sets
      // extra, which selects a different error. A later string under the same key replaces an
      // earlier one.
      if (strcmp(key, "type") == 0 && m.type == MORVEK_JSON_STRING) type = m.string.str;
      else if (strcmp(key, "text") == 0 && m.type == MORVEK_JSON_STRING) text = m.string.str;
      else if (strcmp(key, "type") == 0 || strcmp(key, "text") == 0) bad_member = true;
      else extra = true;
    }
  }
  bool valid = object && !extra && !bad_member && type && text;
  if (valid) {
    // A suggestion counts only when no other kind of tool comes after it in the reply. With
    // suggestion then a read it is dropped; with the read first it is kept. A call without a name
    // counts as another kind.
    bool followed = false;
    for (size_t j = i + 1; j < p.n; j++)
      if (!p.calls[j].name || strcmp(p.calls[j].name, "suggestion") != 0) followed = true;
    int k = sugg_index(type);
    // One suggestion per type: a slot that is filled or already delivered drops the new one. An
    // unknown type has k = -1, passes this test and gets its error further down.
    if (followed || (k >= 0 && (!t->sugg[k].empty() || t->sugg_delivered[k]))) {
      // Answered with empty output and without callbacks: the model gets its tool message and the
      // front end sees nothing.
      p.answered[i] = 1;
      return;  // dropped silently
    }
  }
  int ans = 0;
  start_cb(t, &c, &ans);
  // A separate record for the callback, so the styled text can travel as detail while output stays
  // what the model gets.
  morvek_tool_result_t shown{};
  shown.call_id = c.id;
  if (ans < 0) {
    set_error(&r, kSkipped);
  } else if (!valid) {
    // An unknown key wins over other defects: an object with a stray key and no text yields
    // unknown_parameter. Arguments that are not an object leave extra false and yield
    // invalid_arguments.
    set_error(&r, extra ? "{\"error\":\"unknown_parameter\"}" : "{\"error\":\"invalid_arguments\"}");
  } else {
    int k = sugg_index(type);
    if (k < 0) {
      set_error(&r, "{\"error\":\"invalid_arguments\"}");
    } else {
      // Copied into the turn's string. An empty text leaves the slot empty, which later reads as
      // no suggestion.
      t->sugg[k] = text;
      static const morvek_term_style_fn s_styles[] = {morvek_term_style_prompt, morvek_term_style_caution,
                                                      morvek_term_style_info};
      // The reset sequence is added only when the style function returned something, so unstyled
      // output carries no escape codes.
      shown.detail = morvek_arena_printf(a, "%s%s%s", s_styles[k](), text, s_styles[k]()[0] ? morvek_term_style_reset() : "");
    }
  }
  p.answered[i] = 1;
  shown.output = r.output;
  shown.is_error = r.is_error;
  if (!r.detail) r.detail = shown.detail;
  result_cb(t, &c, &shown);
}

// ---- Subagent tools ----------------------------------------------------------------

const char *const kNoSubagents =
    "{\"error\":\"subagents_unavailable\",\"hint\":\"subagent runs are not available in this build\"}";

// Hands the whole call to the subagent table, which writes the result itself. The start callback's
// answer is ignored, so it cannot skip these calls.
void run_task_tool(phase_t &p, size_t i, bool chain) {
  morvek_turn_t *t = p.t;
  const morvek_api_tool_call_t &c = p.calls[i];
  morvek_tool_result_t &r = p.results[i];
  r.call_id = c.id;
  start_cb(t, &c, nullptr);
  const morvek_agent_subagent_ops_t *ops = morvek_agent_subagent_ops();
  // Either the table or the single entry may be null, and both cases end in the same "unavailable"
  // error.
  morvek_subagent_call_fn fn = ops ? (chain ? ops->chain : ops->task_run) : nullptr;
  // A non-zero return gets the generic error only when the runner left no output; otherwise its
  // own text is kept.
  if (!fn) set_error(&r, kNoSubagents);
  else if (fn(t->cb, &c, &t->opts, t->round_arena, t->conv, &r) != 0 && !r.output)
    set_error(&r, "{\"error\":\"subagent_failed\"}");
  if (!r.output) r.output = "";
  p.answered[i] = 1;
  morvek_tool_result_t shown{};
  shown.call_id = c.id;
  shown.output = r.output;
  shown.is_error = r.is_error;
  result_cb(t, &c, &shown);
}

// Turns one batch call into a row of single task calls, run one after another and reported as one
// result. The first loop validates and builds every item before the second starts any, so a bad
// third task means that the first two do not run either.
void run_batch(phase_t &p, size_t i) {
  morvek_turn_t *t = p.t;
  const morvek_api_tool_call_t &c = p.calls[i];
  morvek_tool_result_t &r = p.results[i];
  morvek_arena_t *a = t->round_arena;
  r.call_id = c.id;
  start_cb(t, &c, nullptr);
  int depth = morvek_conv_depth(t->conv);
  // Common ending of each exit. It has to run exactly once, since it marks the call answered and
  // sends the result callback that pairs with start_cb.
  auto done = [&]() {
    if (!r.output) r.output = "";
    p.answered[i] = 1;
    morvek_tool_result_t shown{};
    shown.call_id = c.id;
    shown.output = r.output;
    shown.is_error = r.is_error;
    result_cb(t, &c, &shown);
  };
  // Passes the batch call itself through the dispatcher first. On 0 the result already holds the
  // error and no task is started.
  if (!morvek_turn_predispatch_task_tool(&c, &t->opts, a, t->conv, &r)) return done();
  r = morvek_tool_result_t{};
  r.call_id = c.id;
  const morvek_json_value_t *v = nullptr;
  if (!c.arguments || morvek_json_parse(c.arguments, strlen(c.arguments), a, &v) != 0 || !v ||
      v->type != MORVEK_JSON_OBJECT) {
    set_error(&r, "{\"error\":\"invalid_arguments_json\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"tool_task_run_batch "
                  "arguments must be a JSON object\"}");
    return done();
  }
  const morvek_json_value_t *tasks = morvek_json_object_get(v, "tasks");
  if (!tasks || tasks->type != MORVEK_JSON_ARRAY || tasks->array.count == 0) {
    set_error(&r, "{\"error\":\"invalid_tasks\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"tasks must be a non-empty "
                  "array\"}");
    return done();
  }
  size_t k = tasks->array.count;
  // The footer now shows one level deeper with k tasks; every exit from here on has to set it back
  // to depth and 0.
  morvek_view_footer_subagent(depth + 1, (int)k);
  auto *items = static_cast<morvek_api_tool_call_t *>(morvek_arena_calloc(a, k * sizeof(morvek_api_tool_call_t)));
  auto *res = static_cast<morvek_tool_result_t *>(morvek_arena_calloc(a, k * sizeof(morvek_tool_result_t)));
  auto *phases = static_cast<const char **>(morvek_arena_calloc(a, k * sizeof(const char *)));
  if (!items || !res || !phases) {
    set_error(&r, "{\"error\":\"oom\",\"error_code\":\"OOM\",\"hint\":\"Could not allocate batch execution structures\"}");
    morvek_view_footer_subagent(depth, 0);
    return done();
  }
  const char *err = nullptr;
  for (size_t j = 0; j < k && !err; j++) {
    const morvek_json_value_t *task = &tasks->array.items[j];
    if (task->type != MORVEK_JSON_OBJECT) {
      err = "{\"error\":\"invalid_tasks_item\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"each task must be an "
            "object\"}";
      break;
    }
    const morvek_json_value_t *pr = morvek_json_object_get(task, "prompt");
    if (!pr || pr->type != MORVEK_JSON_STRING || pr->string.len == 0) {
      err = "{\"error\":\"missing_prompt\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"each task requires prompt\"}";
      break;
    }
    const morvek_json_value_t *ph = morvek_json_object_get(task, "phase");
    // A missing, null or empty phase means "execute". A value of another type, such as 3, becomes
    // an empty string and so fails the check below.
    const char *phase = "execute";
    if (ph && ph->type == MORVEK_JSON_STRING && ph->string.len) phase = ph->string.str;
    else if (ph && ph->type != MORVEK_JSON_STRING && ph->type != MORVEK_JSON_NULL) phase = "";
    if (strcmp(phase, "explore") != 0 && strcmp(phase, "execute") != 0) {
      err = "{\"error\":\"invalid_phase\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"phase must be explore or "
            "execute\"}";
      break;
    }
    // The arguments are written anew instead of copied: the writer escapes the prompt, and other
    // members of the task object are left behind.
    morvek_json_writer_t *w = morvek_json_writer_new(a);
    if (!w) {
      err = "{\"error\":\"batch_args_oom\"}";
      break;
    }
    morvek_json_writer_begin_object(w);
    morvek_json_writer_key(w, "prompt");
    morvek_json_writer_string(w, pr->string.str);
    morvek_json_writer_key(w, "phase");
    morvek_json_writer_string(w, phase);
    morvek_json_writer_end_object(w);
    const char *args = morvek_json_writer_finish(w);
    if (!args || morvek_json_writer_error(w)) {
      err = "{\"error\":\"batch_args_build_failed\"}";
      break;
    }
    items[j].name = "tool_task_run";
    // Each item gets its own id from the batch's: for "c7" the items are "c7#0", "c7#1" and so on,
    // or "batch#0" when the call has no id.
    items[j].id = morvek_arena_printf(a, "%s#%zu", c.id ? c.id : "batch", j);
    items[j].arguments = args;
    items[j].arguments_len = strlen(args);
    phases[j] = phase;
    if (!items[j].id) err = "{\"error\":\"batch_args_oom\"}";
  }
  const morvek_agent_subagent_ops_t *ops = morvek_agent_subagent_ops();
  // Tested after the items, so malformed arguments are reported even when no subagent runner
  // exists.
  if (!err && (!ops || !ops->task_run)) err = kNoSubagents;
  size_t ok = 0, failed = 0;
  for (size_t j = 0; j < k && !err; j++) {
    // A non-zero return abandons the whole batch and its earlier results. A task that merely ends
    // with is_error is counted as failed and the loop goes on.
    if (ops->task_run(t->cb, &items[j], &t->opts, a, t->conv, &res[j]) != 0) {
      err = "{\"error\":\"batch_failed\",\"error_code\":\"BATCH_FAILED\",\"hint\":\"Sequential batch dispatch failed\"}";
      break;
    }
    if (res[j].is_error) failed++;
    else ok++;
  }
  if (err) {
    set_error(&r, err);
  } else {
    // Reaching this branch means ops is not null, since a missing table would have set err.
    const char *report = ops->batch_summary ? ops->batch_summary(a, phases, items, k, res) : "";
    // The loop finished, so ok + failed equals k. Three tasks with one failure read "completed:
    // 3/3", "succeeded: 2", "failed: 1". The tasks ran in sequence, hence parallel 0 and serial k.
    r.output = morvek_arena_printf(a,
                                   "subagent batch complete\n- execution: %s\n- tasks: %zu\n- completed: %zu/%zu\n- "
                                   "succeeded: %zu\n- failed: %zu\n- parallel: %zu\n- serial: %zu\n- results:\n%s",
                                   "serial", k, ok + failed, k, ok, failed, (size_t)0, k, report ? report : "");
    if (!r.output) set_error(&r, "{\"error\":\"oom\"}");
  }
  morvek_view_footer_subagent(depth, 0);
  done();
}

// ---- Ordinary tools ------------------------------------------------------------------

// Returns false when the repeat rule ends the turn.
bool repeat_ok(phase_t &p, const morvek_api_tool_call_t &c) {
  // Counts identical calls in a row by name and argument hash. The state sits in the turn, so a
  // streak runs on across rounds. Suggestion and subagent calls do not come through here and
  // neither count nor break a streak.
  morvek_turn_t *t = p.t;
  int limit = t->opts.repeat_limit > 0 ? t->opts.repeat_limit : MORVEK_AGENT_REPEAT_LIMIT_DEFAULT;
  uint64_t h = morvek_turn_fnv1a(c.arguments);
  const char *name = c.name ? c.name : "";
  // The comparison stops at 63 characters because the stored name is cut to that length; a longer
  // name would otherwise never match its own copy.
  if (strncmp(t->repeat_name, name, 63) == 0 && h == t->repeat_hash) {
    t->repeat_count++;
  } else {
    snprintf(t->repeat_name, sizeof t->repeat_name, "%s", name);
    t->repeat_hash = h;
    t->repeat_count = 1;
  }
  // With a limit of 3 the first two identical calls pass and the third asks the front end before
  // it runs. A different call in between starts again at 1.
  if (t->repeat_count < limit) return true;
  morvek_turn_spinner_stop(t);
  if (t->cb && t->cb->on_repeat && t->cb->on_repeat(name, t->repeat_count, t->cb->user_data) == 1) {
    // After consent the count starts at 0, so with a limit of 3 the question returns at the third
    // further identical call.
    t->repeat_count = 0;
    return true;
  }
  return false;
}

void run_generic(phase_t &p, size_t i, char *round_fail, bool *recovered) {
  // Path of an ordinary tool: start callback, dispatcher, post-processing of the output, result
  // callback. round_fail and recovered carry what the failure guard needs out to the end of the
  // phase.
  morvek_turn_t *t = p.t;
  const morvek_api_tool_call_t &c = p.calls[i];
  morvek_tool_result_t &r = p.results[i];
  morvek_arena_t *a = t->round_arena;
  r.call_id = c.id;
  // Calls that end before the dispatcher keep -1 as their exit code.
  r.exit_code = -1;
  int ans = 0;
  start_cb(t, &c, &ans);
  if (ans < 0) {
    set_error(&r, kSkipped);
    p.answered[i] = 1;
    result_cb(t, &c, &r);
    return;
  }
  // The arguments could not be read completely, so the tool is not run on them. The start callback
  // has already fired, and the result callback closes the pair.
  if (c.invalid) {
    set_error(&r, "{\"error\":\"invalid_arguments_json\",\"hint\":\"streaming truncated or malformed JSON\"}");
    p.answered[i] = 1;
    result_cb(t, &c, &r);
    return;
  }
  uint64_t h = morvek_turn_fnv1a(c.arguments);
  char id[128], tool[160], members[512];
  // Id and name go between quotes in the event text, so they are escaped first. The escaped id is
  // used again for tool_end, which ties the two events together.
  morvek_json_escape(id, sizeof id, c.id ? c.id : "");
  morvek_json_escape(tool, sizeof tool, c.name ? c.name : "");
  snprintf(members, sizeof members, "\"call_id\":\"%s\",\"tool\":\"%s\",\"args_hash\":\"%016llx\",\"round\":%d", id, tool,
           (unsigned long long)h, t->round);
  morvek_rollout_event("tool_begin", members);
  int64_t start = morvek_sys_now_ms();
  int rc = morvek_tools_dispatch(&c, a, &p.cfg, &r);
  if (!r.output) r.output = "";
  if (!r.call_id) r.call_id = c.id;
  // Only successful output of tools the rule applies to is scanned. This comes before the spill
  // step, so that step works on the marked text.
  if (!r.is_error && morvek_injection_applies(c.name) && morvek_injection_scan(r.output))
    morvek_injection_mark(&r, c.name, a, &p.cfg);
  if (r.truncated && c.name && c.name[0]) morvek_truncations_add(t->truncs, c.name, r.truncation_kind);
  morvek_tools_spill_result(&r, a);
  // Counts only calls the dispatcher could not route or accept, not tools that ran and failed. The
  // first such name in the round is kept.
  if ((rc == MORVEK_TOOLS_ENOTFOUND || rc == MORVEK_TOOLS_EINVAL) && !round_fail[0])
    snprintf(round_fail, 64, "%s", c.name ? c.name : "");
  // Compares with the name remembered from earlier rounds: one success of that tool is enough to
  // clear the failure count after the loop.
  if (!r.is_error && t->fail_name[0] && c.name && strncmp(c.name, t->fail_name, 63) == 0) *recovered = true;
  // bytes is measured after marking and spilling, so it is the size of the output as it goes on
  // from here.
  snprintf(members, sizeof members, "\"call_id\":\"%s\",\"is_error\":%s,\"duration_ms\":%lld,\"bytes\":%zu", id,
           r.is_error ? "true" : "false", (long long)(morvek_sys_now_ms() - start), strlen(r.output));
  morvek_rollout_event("tool_end", members);
  p.answered[i] = 1;
  result_cb(t, &c, &r);
}

void inject_instructions(phase_t &p) {
  morvek_turn_t *t = p.t;
  morvek_arena_t *a = t->round_arena;
  // One path per call, empty when there is none. Instructions whose pattern matches a path are
  // appended to that call's result, so this has to run before the tool messages are written.
  std::vector<std::string> paths(p.n);
  bool any = false;
  for (size_t i = 0; i < p.n; i++) {
    char buf[4096] = "";
    if (!p.calls[i].arguments) continue;
    // "file_path" wins; "path" is tried only when the first is missing or empty.
    if (!morvek_json_scan_string(p.calls[i].arguments, "file_path", buf, sizeof buf) || !buf[0])
      morvek_json_scan_string(p.calls[i].arguments, "path", buf, sizeof buf);
    paths[i] = buf;
    any |= buf[0] != 0;
  }
  // Skips loading the instruction files when no call names a path.
  if (!any) return;
  morvek_instruction_t *entries = nullptr;
  int32_t count = 0;
  if (morvek_instructions_load_all(t->opts.project_instructions ? 1 : 0, &entries, &count, a) != 0 || count == 0)
    return;
  for (size_t i = 0; i < p.n; i++) {
    if (paths[i].empty() || p.hidden[i]) continue;
    for (int32_t k = 0; k < count; k++) {
      const morvek_instruction_t &e = entries[k];
      if (!morvek_instructions_applies_to(&e, paths[i].c_str())) continue;
      // The injected list belongs to the turn, so an instruction already in it is not added again:
      // two reads under the same pattern give it to the first read only.
      bool seen = false;
      for (const std::string &s : t->injected) seen |= s == e.name;
      if (seen) continue;
      // Builds on the current output, so several matching instructions pile up one after another
      // on the same result. If the arena is exhausted the result stays as it was.
      const char *out = morvek_arena_printf(a, "%s\n\n[morvek-instruction applyTo=%s \xC2\xB7 %s]\n%s",
                                            result_output(p.results[i]), e.apply_to, e.name, e.body ? e.body : "");
      if (!out) continue;
      p.results[i].output = out;
      if (t->injected.size() < 64) t->injected.emplace_back(std::string(e.name).substr(0, 127));
    }
  }
}

void memory_line(phase_t &p, size_t errors) {
  morvek_turn_t *t = p.t;
  // Without a session id there is no memory to write to.
  if (!t->session || !t->session->info.id[0]) return;
  // Gives a line such as: round=3 tools=2 errors=1 response="...". Hidden calls are included in
  // the tool count.
  std::string line = "round=" + std::to_string(t->round) + " tools=" + std::to_string(p.n) +
                     " errors=" + std::to_string(errors);
  const char *content = p.reply->content;
  if (content && content[0])
    line += std::string(" response=\"") + morvek_json_escape_dup(t->round_arena, content) + "\"";
  // Keeps the line to 1023 bytes: 1020 bytes of text and three dots.
  if (line.size() >= 1023) {
    line.resize(1023);
    line.replace(1020, 3, "...");
  }
  morvek_session_memory_update(t->conv, t->session->info.id, line.c_str());
}

// The verify step and the round-limit step that end a round with tools.
int round_limit_step(morvek_turn_t *t, bool wrote) {
  // Runs the verify command after a round that wrote files, then decides whether another round may
  // follow. Both ways free the round arena, so nothing in it may be used after this call.
  const char *cmd = t->opts.verify_command;
  // Verifies only while a further round is left to act on a failure. With a limit of 10, round 8
  // is verified; round 9 skips it but still goes on.
  if (cmd && cmd[0] && t->round < t->limit - 1) {
    if (wrote) {
      std::string out(MORVEK_AGENT_VERIFY_OUTPUT, '\0');
      int code = morvek_agent_run_verify(cmd, out.data(), out.size());
      // Cuts the fixed-size buffer back to the text actually written, so that empty() below tells
      // whether there was output.
      out.resize(strlen(out.c_str()));
      if (code != 0) {
        char msg[4352];
        snprintf(msg, sizeof msg, "[auto-verify] `%s` failed (exit %d):\n%s", cmd, code,
                 out.empty() ? "(no output)" : out.c_str());
        morvek_conv_add_user(t->conv, msg);
      }
    }
    morvek_arena_free(t->round_arena);
    t->round_arena = nullptr;
    return MORVEK_TURN_NEXT;
  }
  morvek_arena_free(t->round_arena);
  t->round_arena = nullptr;
  if (t->round < t->limit) return MORVEK_TURN_NEXT;
  // Reached when the rounds are used up. The front end may extend the turn by answering 1, but is
  // not asked once the limit has reached 10000.
  if (t->cb && t->cb->on_round_limit && t->limit <= 9999 && t->cb->on_round_limit(t->round, t->cb->user_data) == 1) {
    int step = t->opts.max_rounds > 0 ? t->opts.max_rounds : MORVEK_AGENT_MAX_ROUNDS_DEFAULT;
    // Adds one step, capped at 10000: with a step of 50, 100 becomes 150 and 9980 becomes 10000.
    t->limit = t->limit + step > 10000 ? 10000 : t->limit + step;
    return MORVEK_TURN_NEXT;
  }
  morvek_turn_spinner_stop(t);
  if (t->cb && t->cb->on_error) t->cb->on_error(MORVEK_AGENT_ERR_ROUND_LIMIT, nullptr, t->cb->user_data);
  return MORVEK_AGENT_ERR_ROUND_LIMIT;
}

// Forwarders from the dispatcher's UI slots onto the front end's table.
void tui_output(const char *text, size_t len, int flag, void *self) {
  // self is the front end's table, set in morvek_turn_build_dispatch_context. Its entries are
  // optional, so each forwarder tests its own before calling.
  auto *o = static_cast<morvek_ui_ops_t *>(self);
  if (o->tool_output) o->tool_output(text, len, flag, o);
}
int tui_mark(void *self) {
  auto *o = static_cast<morvek_ui_ops_t *>(self);
  // The dispatcher's slot carries the mark as an int, and tui_rewind widens it back to size_t.
  // Without a mark function it is 0.
  return o->mark ? (int)o->mark(o) : 0;
}
void tui_rewind(int mark, void *self) {
  auto *o = static_cast<morvek_ui_ops_t *>(self);
  if (o->rewind) o->rewind((size_t)mark, o);
}
void tui_styled(const char *text, size_t len, int kind, void *self) {
  auto *o = static_cast<morvek_ui_ops_t *>(self);
  if (o->styled_line) o->styled_line(text, len, kind, o);
}
void tui_countdown(int seconds, void *self) {
  auto *o = static_cast<morvek_ui_ops_t *>(self);
  if (o->countdown) o->countdown(seconds, o);
}

}  // namespace

// Fills the dispatcher's configuration from the turn's options. The result only borrows note,
// access and ui, which therefore have to live as long as it is used. Either o or conv may be null,
// and the fields that depend on it keep their defaults.
void morvek_turn_build_dispatch_context(const morvek_agent_options_t *o, morvek_conv_t *conv, char *note,
                                        size_t note_cap, morvek_agent_access_ref_t *access, morvek_tools_ui_t *ui,
                                        morvek_harness_config_t *out) {
  if (!out) return;
  *out = morvek_harness_config_t{};
  // Emptied up front, so callers can test note[0] after the dispatch even when nothing wrote to
  // it.
  if (note && note_cap) note[0] = '\0';
  out->feedback = note;
  out->feedback_cap = note ? note_cap : 0;
  // Means no descriptor; replaced by the options' mirror descriptor when options are given.
  out->picker_input_fd = -1;
  if (conv) {
    out->context_window = morvek_conv_context_window(conv);
    out->token_estimate = morvek_conv_token_estimate(conv);
    out->bytes_per_token = morvek_conv_bytes_per_token(conv);
    out->rounds = morvek_conv_round_count(conv);
    out->prompt_tokens = morvek_conv_prompt_tokens(conv);
    out->completion_tokens = morvek_conv_completion_tokens(conv);
    out->reasoning_tokens = morvek_conv_reasoning_tokens(conv);
    out->cached_tokens = morvek_conv_cached_tokens(conv);
    out->last_prompt_tokens = morvek_conv_last_prompt_tokens(conv);
  }
  if (!o) return;
  out->session = o->session;
  out->session_rules = o->session ? o->session->session_rules : nullptr;
  out->shared_state = o->shared_state;
  out->parallel_executor = o->parallel_executor;
  out->map_tokens = o->map_tokens;
  out->auto_approve = o->auto_approve ? 1 : 0;
  out->permission_mode = o->permission_mode;
  out->rules = o->permission_rules;
  // A negative count becomes 0 here, because cast to size_t it would turn into a huge one.
  out->rule_count = o->permission_rule_count > 0 ? (size_t)o->permission_rule_count : 0;
  out->gates = o->gate;
  out->interactive = o->interactive;
  out->picker_input_fd = o->mirror_input_fd;
  // The session hosts the approval picker: it keeps the footer's rows free
  // and shows that the program waits for the user.
  out->picker_host = o->session;
  out->hook_pre = o->hook_pre_tool_use;
  out->hook_post = o->hook_post_tool_use;
  out->plan_dry_run = o->dry_run;
  out->verbose = o->verbose;
  out->fswatch = o->fswatch;
  out->read_paths = static_cast<morvek_readreg_t *>(o->read_registry);
  out->whitelist = o->tools_whitelist;
  out->whitelist_count = o->tools_whitelist_count;
  out->locks = o->lock_manager;
  out->api = o->api;
  out->sandbox_set = 1;
  out->sandbox_mode = o->sandbox;
  // Access and UI are attached only when the caller supplied storage for them; the UI also needs a
  // front-end table.
  if (access) {
    access->table = morvek_agent_access();
    access->session = o->session;
    access->conversation = conv;
    out->agent_access = access;
  }
  if (ui && o->ui_ops) {
    ui->tool_output = tui_output;
    ui->mark = tui_mark;
    ui->rewind = tui_rewind;
    ui->styled_line = tui_styled;
    ui->countdown = tui_countdown;
    // The table's functions take a non-const pointer to it, so the const of the options is dropped
    // here.
    ui->self = const_cast<morvek_ui_ops_t *>(o->ui_ops);
    out->ui = ui;
  }
}

// Adds a user note in the right place: queued while a tool phase runs on this thread for the same
// conversation, otherwise straight into the conversation. Null arguments return the same error
// code as a failed allocation.
int morvek_turn_add_note(morvek_conv_t *conv, const char *text) {
  if (!conv || !text) return MORVEK_CONV_ERR_NOMEM;
  if (t_deferred.conv == conv && t_deferred.notes) {
    // Growing the vector can throw; callers expect an error code, so the exception stops here.
    try {
      t_deferred.notes->emplace_back(text);
      return 0;
    } catch (...) {
      return MORVEK_CONV_ERR_NOMEM;
    }
  }
  return morvek_conv_add_user(conv, text);
}

// Sends a task call through the dispatcher before the real work. Returns 1 to go on, with result
// untouched, or 0 with the error in result. With a null call, arena or result it returns 0 and
// writes nothing.
int morvek_turn_predispatch_task_tool(const morvek_api_tool_call_t *call, const morvek_agent_options_t *opts,
                                      morvek_arena_t *arena, morvek_conv_t *conv, morvek_tool_result_t *result) {
  if (!call || !arena || !result) return 0;
  char note[1024];
  morvek_agent_access_ref_t access{};
  morvek_tools_ui_t ui{};
  morvek_harness_config_t cfg;
  morvek_turn_build_dispatch_context(opts, conv, note, sizeof note, &access, &ui, &cfg);
  morvek_tool_result_t r{};
  int rc = morvek_tools_dispatch(call, arena, &cfg, &r);
  // Goes through morvek_turn_add_note, because during a batch call the tool messages are not
  // written yet and the note has to wait for them.
  if (note[0] && conv) morvek_turn_add_note(conv, note);
  if (rc != 0 || r.is_error) {
    *result = r;
    if (!result->output) result->output = "";
    // A dispatcher failure may come with is_error still 0; forcing it makes the refusal show as an
    // error to the model.
    result->is_error = 1;
    if (!result->call_id) result->call_id = call->id;
    return 0;
  }
  return 1;
}

int morvek_turn_tool_phase(morvek_turn_t *t, const morvek_api_result_t *reply) {
  phase_t p;
  p.t = t;
  p.reply = reply;
  p.calls = reply->tool_calls;
  p.n = reply->tool_call_count;
  morvek_arena_t *a = t->round_arena;
  p.results = static_cast<morvek_tool_result_t *>(morvek_arena_calloc(a, p.n * sizeof(morvek_tool_result_t)));
  auto *visible = static_cast<morvek_api_tool_call_t *>(morvek_arena_calloc(a, p.n * sizeof(morvek_api_tool_call_t)));
  // Leaves before the assistant message is recorded, so the conversation holds no call without an
  // answer.
  if (!p.results || !visible) return -1;
  p.hidden.assign(p.n, 0);
  p.answered.assign(p.n, 0);
  morvek_turn_build_dispatch_context(&t->opts, t->conv, p.note, sizeof p.note, &p.access, &p.tui, &p.cfg);
  // context_compact's auto strategy summarises through the turn's model.
  p.access.summ = &t->summ;

  size_t nv = 0;
  for (size_t i = 0; i < p.n; i++) {
    // Hidden calls still run below, but the recorded message lists only the visible ones. Of three
    // calls with the second hidden, nv is 2 and the history shows the first and third.
    p.hidden[i] = tool_hidden(p.calls[i].name);
    if (!p.hidden[i]) visible[nv++] = p.calls[i];
  }
  morvek_api_result_t shown = *reply;
  shown.tool_calls = visible;
  shown.tool_call_count = nv;
  // Recorded before any call runs. From here on each exit has to go through append_tool_messages.
  p.assistant_added = morvek_conv_add_assistant(t->conv, &shown) == 0;
  bool all_hidden = nv == 0;
  // Declared after p, so it is destroyed first and t_deferred never points at the notes of a phase
  // that is gone.
  DeferNotes defer(t->conv, &p.notes);

  char round_fail[64] = "";
  bool recovered = false;
  for (size_t i = 0; i < p.n; i++) {
    // Checked before each call, so calls already finished keep their results and the rest are
    // answered with "interrupted".
    if (interrupted_now(t)) return stop_phase(p, "interrupted", MORVEK_API_ERR_INTERRUPTED);
    const morvek_api_tool_call_t &c = p.calls[i];
    const char *name = c.name ? c.name : "";
    t->console.call_index = (int32_t)i;
    t->console.call_count = (int32_t)p.n;
    const morvek_tool_def_t *def = morvek_tools_find(name);
    // Review mode holds back known tools that are not read-only. An unknown name passes, and the
    // dispatcher reports it.
    if (t->review && def && !def->read_only) {
      bool allow = t->opts.review_escape && t->opts.review_escape(name, c.arguments, t->opts.review_escape_data) == 1;
      if (allow) {
        // One approval switches review off in the turn's state, so later writing calls are not
        // asked about again.
        t->review = false;
      } else {
        morvek_tool_result_t &r = p.results[i];
        char esc[128];
        morvek_json_escape(esc, sizeof esc, name);
        r.call_id = c.id;
        set_error(&r, morvek_arena_printf(a,
                                          "{\"error\":\"review_mode_blocked\",\"error_code\":\"REVIEW_MODE_BLOCKED\","
                                          "\"tool\":\"%s\",\"hint\":\"REVIEW mode is active. The requested tool is "
                                          "not read-only. Run /review off or approve the REVIEW-mode escape prompt "
                                          "before modifying files or executing side-effectful tools.\"}",
                                          esc));
        // The message needs arena memory; if that fails, a literal keeps the error readable for
        // the model.
        if (!r.output) r.output = "{\"error\":\"review_mode_blocked\"}";
        r.error_code = "REVIEW_MODE_BLOCKED";
        r.hint = "REVIEW mode is active. Approve REVIEW-mode escape or run /review off before side-effectful tools.";
        r.exit_code = -1;
        // The blocked call still sends its start and result callbacks, so the front end sees a
        // complete pair.
        start_cb(t, &c, nullptr);
        p.answered[i] = 1;
        result_cb(t, &c, &r);
        continue;
      }
    }
    if (strcmp(name, "suggestion") == 0) {
      run_suggestion(p, i);
    } else if (strcmp(name, "tool_task_run") == 0 || strcmp(name, "tool_task_run_chain") == 0) {
      run_task_tool(p, i, strcmp(name, "tool_task_run_chain") == 0);
    } else if (strcmp(name, "tool_task_run_batch") == 0) {
      run_batch(p, i);
    } else {
      // The call that trips the guard is not run. It and the calls after it are answered with
      // "aborted".
      if (!repeat_ok(p, c)) {
        loop_stopped(t);
        return stop_phase(p, "aborted", MORVEK_AGENT_ERR_REPEAT);
      }
      run_generic(p, i, round_fail, &recovered);
    }
  }

  // After the calls.
  size_t errors = 0;
  bool wrote = false;
  for (size_t i = 0; i < p.n; i++) {
    const morvek_tool_result_t &r = p.results[i];
    const char *name = p.calls[i].name ? p.calls[i].name : "";
    // Task state hears about failed calls too; the touched-files record and the writer check below
    // see successes only.
    morvek_task_state_note_tool(t->conv, name, p.calls[i].arguments, r.is_error);
    if (r.is_error) {
      errors++;
      continue;
    }
    morvek_touched_note_tool(t->conv, name, p.calls[i].arguments, a);
    if (morvek_tool_is_writer(name)) wrote = true;
  }
  // A recovery outweighs failures in the same round: if the remembered tool succeeded once, the
  // count is cleared even when another call failed.
  if (recovered) {
    t->fail_name[0] = '\0';
    t->fail_count = 0;
  } else if (round_fail[0]) {
    // Counts rounds, not calls: two bad calls to one tool in a round add 1. A different name
    // starts again at 1.
    if (strncmp(t->fail_name, round_fail, 63) == 0) t->fail_count++;
    else {
      snprintf(t->fail_name, sizeof t->fail_name, "%s", round_fail);
      t->fail_count = 1;
    }
  }
  // The order matters: instructions change the results, the tool messages send them, and only then
  // may the held notes and the feedback note follow as user messages.
  inject_instructions(p);
  append_tool_messages(p, "interrupted");
  defer.release();
  flush_notes(p);
  if (p.note[0]) morvek_conv_add_user(t->conv, p.note);
  // The third failing round in a row for one tool asks the front end. The tool messages are
  // already written, so returning directly leaves no call unanswered.
  if (t->fail_count > 2) {
    morvek_turn_spinner_stop(t);
    if (t->cb && t->cb->on_repeat && t->cb->on_repeat(t->fail_name, t->fail_count, t->cb->user_data) == 1)
      t->fail_count = 0;
    else {
      loop_stopped(t);
      return MORVEK_AGENT_ERR_REPEAT;
    }
  }
  // Runs only now, when each recorded call has its answer in the conversation.
  if (t->opts.compact_enabled && t->opts.compact_preemptive) morvek_compact_proactive(t->conv, &t->opts, a, &t->summ, 1);
  bool any_sugg = false;
  for (int k = 0; k < 3; k++) any_sugg |= !t->sugg[k].empty();
  if (any_sugg) {
    if (t->cb && t->cb->on_suggestions) {
      // An empty slot is passed as null, so the callback can tell which kinds are present.
      auto slot = [&](int k) { return t->sugg[k].empty() ? nullptr : t->sugg[k].c_str(); };
      t->cb->on_suggestions(slot(SUGG_PROMPT), slot(SUGG_CAUTION), slot(SUGG_INFO), t->cb->user_data);
    }
    for (int k = 0; k < 3; k++) {
      // Marked as delivered even without a callback, then cleared, so the next round starts with
      // empty slots and refuses a second suggestion of this type.
      if (!t->sugg[k].empty()) t->sugg_delivered[k] = true;
      t->sugg[k].clear();
    }
  }
  if (t->cb && t->cb->on_usage) t->cb->on_usage(t->round, t->cb->user_data);
  morvek_turn_file_change_hook(&t->opts, t->file_cursor);
  // Only successful calls are noted as the agent's own paths, and only when changes from outside
  // are being tracked.
  if (t->opts.external_change_cursor)
    for (size_t i = 0; i < p.n; i++)
      if (!p.results[i].is_error) morvek_owned_paths_note_tool(t->owned, p.calls[i].name, p.calls[i].arguments);
  if (t->opts.ui_ops && t->opts.ui_ops->response_end)
    t->opts.ui_ops->response_end(const_cast<morvek_ui_ops_t *>(t->opts.ui_ops));
  if (t->cb && t->cb->on_response_done)
    t->cb->on_response_done(reply->content ? reply->content : "", (int)p.n, t->cb->user_data);
  // With nothing but hidden calls the turn ends here with 0, and there is no further request to
  // feed their results to.
  if (all_hidden) return 0;
  if (wrote) t->edited = true;
  memory_line(p, errors);
  t->overflow_attempts = 0;
  // Comes last because it frees the round arena, which holds the results used above.
  return round_limit_step(t, wrote);
}

// tool_task_run_chain runs its steps one after another, each seeing the
// previous step's result, through the single tool_task_run executor, and
// always answers with valid JSON. The batch report lists each task of a
// tool_task_run_batch with its full result up to a cap.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/subagent.h"

namespace {

// Copies size() + 1 bytes so the terminator comes along with the text. Returns null when the arena
// is full, so each caller needs its own fallback.
const char *arena_str(morvek_arena_t *a, const std::string &s) {
  char *out = static_cast<char *>(morvek_arena_alloc(a, s.size() + 1));
  if (!out) return nullptr;
  memcpy(out, s.data(), s.size() + 1);
  return out;
}

// Stores the pointer without copying, so text must be a literal or live in the arena. A null text
// means that building the message failed, and the fixed literal then needs no further allocation.
void set_error(morvek_tool_result_t *r, const char *text) {
  r->output = text ? text : "{\"error\":\"oom\"}";
  r->is_error = 1;
}

const char *str_member(const morvek_json_value_t *obj, const char *key) {
  const morvek_json_value_t *v = morvek_json_object_get(obj, key);
  return v && v->type == MORVEK_JSON_STRING ? v->string.str : nullptr;
}

// A step's text as a JSON value: itself when it already is JSON, else a string.
void write_as_json(morvek_json_writer_t *w, const char *text) {
  if (text && *text && morvek_json_valid(text, strlen(text))) morvek_json_writer_raw(w, text);
  else morvek_json_writer_string(w, text ? text : "");
}

// One line of at most 95 bytes.
void line95(morvek_agent_buf_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void line95(morvek_agent_buf_t *b, const char *fmt, ...) {
  char line[96];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // n is the length the full text would have had, so strlen gives the bytes really held: a
  // 120-byte text yields n = 120 but only 95 bytes in line. A negative n is a format failure and
  // adds nothing.
  if (n >= 0) morvek_agent_buf_append(b, line, strlen(line));
}

}  // namespace

// Returns -1 only for missing pointers. Once those checks pass it returns 0, and callers must read
// is_error and output to learn whether the chain worked.
int morvek_subagent_chain(const morvek_agent_callbacks_t *callbacks, const morvek_api_tool_call_t *call,
                          const morvek_agent_options_t *opts, morvek_arena_t *arena, morvek_conv_t *conv,
                          morvek_tool_result_t *result) {
  if (!call || !opts || !arena || !conv || !result) return -1;
  // A zero return ends the call with result as the predispatch left it, which is why the reset
  // comes after this line.
  if (!morvek_turn_predispatch_task_tool(call, opts, arena, conv, result)) return 0;
  *result = morvek_tool_result_t{};
  result->call_id = call->id;
  result->exit_code = -1;
  const morvek_json_value_t *root = nullptr;
  // The type test must come last, because root is still null until the parse has succeeded.
  if (!call->arguments || morvek_json_parse(call->arguments, 0, arena, &root) != 0 || root->type != MORVEK_JSON_OBJECT) {
    set_error(result, "{\"error\":\"invalid_arguments_json\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"tool_task_"
                      "run_chain arguments must be a JSON object\"}");
    return 0;
  }
  const morvek_json_value_t *chain = morvek_json_object_get(root, "chain");
  // An empty array is refused here; otherwise the loop would be skipped and the call would answer
  // chain_complete without running a step.
  if (!chain || chain->type != MORVEK_JSON_ARRAY || chain->array.count == 0) {
    set_error(result, "{\"error\":\"invalid_chain\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"chain must be a "
                      "non-empty array\"}");
    return 0;
  }
  const char *previous = nullptr;
  // Items are checked as they are reached, not up front. With a good item 0 and an item 1 lacking
  // a prompt, step 0 has already run when missing_prompt is returned.
  for (size_t i = 0; i < chain->array.count; i++) {
    const morvek_json_value_t *item = &chain->array.items[i];
    if (item->type != MORVEK_JSON_OBJECT) {
      set_error(result, "{\"error\":\"invalid_chain_item\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"each chain "
                        "item must be an object\"}");
      return 0;
    }
    const char *prompt = str_member(item, "prompt");
    if (!prompt || !*prompt) {
      set_error(result, "{\"error\":\"missing_prompt\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"each chain item "
                        "requires prompt\"}");
      return 0;
    }
    std::string step_prompt = prompt;
    // Only the directly preceding result is added, so the prompt doesn't grow with the whole
    // history. The first step, and a step after an empty result, get their prompt unchanged.
    if (previous && *previous) {
      step_prompt += "\n\n--- Previous Step Result ---\n";
      step_prompt += previous;
      step_prompt += "\n--- End Previous Result ---\n";
    }
    char id[64];
    // Gives each step an id derived from the chain call, counted from zero: "call_7" gives
    // "call_7#0", then "call_7#1". A missing or empty id gives "chain#0".
    snprintf(id, sizeof id, "%s#%zu", call->id && *call->id ? call->id : "chain", i);
    morvek_json_writer_t *w = morvek_json_writer_new(arena);
    if (!w) {
      set_error(result, "{\"error\":\"args_too_long\",\"error_code\":\"ARGS_INVALID\"}");
      return 0;
    }
    morvek_json_writer_begin_object(w);
    morvek_json_writer_key(w, "prompt");
    morvek_json_writer_string(w, step_prompt.c_str());
    morvek_json_writer_key(w, "phase");
    morvek_json_writer_string(w, "execute");
    // Only these keys are copied from the item, and absent ones are left out. An item's own
    // "phase" is ignored because "execute" is written above. The longest name fills its 16 bytes
    // exactly, terminator included, so a longer key needs a wider array.
    static const char s_passed[][16] = {"agent_name", "tools_whitelist", "output_mode"};
    for (const char *key : s_passed)
      if (const morvek_json_value_t *v = morvek_json_object_get(item, key)) {
        morvek_json_writer_key(w, key);
        morvek_json_writer_value(w, v);
      }
    morvek_json_writer_end_object(w);
    const char *args = morvek_json_writer_finish(w);
    // Both checks must precede the strlen below, which needs a finished, non-null text.
    if (!args || morvek_json_writer_error(w)) {
      set_error(result, "{\"error\":\"args_build_failed\",\"error_code\":\"ARGS_INVALID\"}");
      return 0;
    }
    morvek_api_tool_call_t step{};
    step.id = arena_str(arena, id);
    step.name = "tool_task_run";
    step.arguments = args;
    step.arguments_len = strlen(args);
    morvek_tool_result_t step_result{};
    // A nonzero return means the step gave no usable result, so step_result is dropped. A step
    // that ran and failed returns 0 with is_error set and is handled below, where its output is
    // kept.
    if (morvek_subagent_task_run(callbacks, &step, opts, arena, conv, &step_result) != 0) {
      set_error(result, "{\"error\":\"chain_item_failed\",\"error_code\":\"CHAIN_FAILED\",\"hint\":\"chain item "
                        "execution failed\"}");
      return 0;
    }
    if (step_result.is_error) {
      morvek_json_writer_t *e = morvek_json_writer_new(arena);
      char name[64];
      // The index counts from zero like the step ids, so a failure in the third item reads
      // chain_stopped_at_item_2.
      snprintf(name, sizeof name, "chain_stopped_at_item_%zu", i);
      const char *text = nullptr;
      if (e) {
        morvek_json_writer_begin_object(e);
        morvek_json_writer_key(e, "error");
        morvek_json_writer_string(e, name);
        morvek_json_writer_key(e, "item_result");
        if (step_result.output && *step_result.output) write_as_json(e, step_result.output);
        else morvek_json_writer_raw(e, "{}");
        morvek_json_writer_end_object(e);
        text = morvek_json_writer_finish(e);
      }
      // If the writer could not be made or finished, text is still null and set_error falls back
      // to its own literal.
      set_error(result, text);
      return 0;
    }
    // Only the pointer is kept while step_result goes out of scope, so the output must outlive the
    // step that made it.
    previous = step_result.output;
  }
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  const char *text = nullptr;
  if (w) {
    morvek_json_writer_begin_object(w);
    morvek_json_writer_key(w, "status");
    morvek_json_writer_string(w, "chain_complete");
    morvek_json_writer_key(w, "chain_size");
    // Reaching this point means that no step failed, since each failure returns from the loop.
    // Three items therefore give chain_size 3, ok_count 3 and error_count 0.
    morvek_json_writer_int(w, static_cast<int64_t>(chain->array.count));
    morvek_json_writer_key(w, "ok_count");
    morvek_json_writer_int(w, static_cast<int64_t>(chain->array.count));
    morvek_json_writer_key(w, "error_count");
    morvek_json_writer_int(w, 0);
    morvek_json_writer_key(w, "chain_rc");
    morvek_json_writer_int(w, 0);
    morvek_json_writer_key(w, "final_result");
    // Written as a string even when the last result is itself JSON, unlike item_result on the
    // failure path. An empty result becomes null.
    if (previous && *previous) morvek_json_writer_string(w, previous);
    else morvek_json_writer_null(w);
    morvek_json_writer_end_object(w);
    text = morvek_json_writer_finish(w);
  }
  if (!text) {
    set_error(result, "{\"error\":\"oom\",\"error_code\":\"OOM\"}");
    return 0;
  }
  result->output = text;
  result->is_error = 0;
  return 0;
}

// ---- Batches ------------------------------------------------------------------------------

void morvek_subagent_batch_lines(morvek_agent_buf_t *b, morvek_arena_t *arena, const char *const *phases,
                                 const morvek_api_tool_call_t *items, size_t count,
                                 const morvek_tool_result_t *results) {
  // phases, items and results may each be null; those given must hold count entries in the same
  // order.
  for (size_t i = 0; i < count; i++) {
    const char *id = items && items[i].id ? items[i].id : "task";
    const char *phase = phases && phases[i] ? phases[i] : "execute";
    line95(b, "  %zu. %s [%s]\n", i + 1, id, phase);
    // Without a results array the task is shown as done.
    line95(b, "     status: %s\n", results && results[i].is_error ? "failed" : "done");
    morvek_subagent_result_line(b, arena, results ? results[i].output : nullptr);
  }
}

const char *morvek_subagent_batch_summary(morvek_arena_t *arena, const char *const *phases,
                                          const morvek_api_tool_call_t *items, size_t count,
                                          const morvek_tool_result_t *results) {
  if (!arena) return nullptr;
  morvek_agent_buf_t b{};
  morvek_subagent_batch_lines(&b, arena, phases, items, count, results);
  // The text moves to the arena before the buffer is freed. With count 0 nothing was appended,
  // b.data is null, and the answer is an empty string.
  const char *out = b.data ? arena_str(arena, std::string(b.data, b.len)) : "";
  morvek_agent_buf_free(&b);
  return out ? out : "";
}

void morvek_subagent_install(void) {
  // The table is static because its address is handed over and has to stay valid after this
  // function returns. Its entries are positional: single task, chain, batch summary.
  static const morvek_agent_subagent_ops_t s_ops = {morvek_subagent_task_run, morvek_subagent_chain,
                                                    morvek_subagent_batch_summary};
  morvek_agent_set_subagent_ops(&s_ops);
}

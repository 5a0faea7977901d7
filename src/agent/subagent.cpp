// tool_task_run: validates a subagent request, prepares the child's options
// (never more tools, rules or depth than the parent has) and runs the child
// turn, or fans the subtasks out to one thread each. Fan-out children share
// the parent's callbacks and UI only through one lock, keep private
// file-change cursors, and merge their usage under the fan-out's own lock.
#include "agent/subagent.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/rollout.h"
#include "agent/session.h"
#include "ext/agents.h"
#include "ext/memory.h"
#include "ext/transcript.h"
#include "runtime/core/signals.h"
#include "runtime/text/utf8.h"
#include "tools/framework/toolout.h"
#include "ui/ui_ops.h"
#include "ui/view.h"

// The text opens with two newlines so that it can follow a prompt already in place.
// morvek_subagent_child_options skips those two characters when the system prompt is still empty,
// so the text must keep starting with exactly two characters that may be dropped.
const char morvek_subagent_evidence_contract[] =
    "\n\n=== Subagent Evidence Contract ===\nWhen you gather information with read-only tools (read_file,\n"
    "search_files, lsp_*, git_show, etc.), your FINAL assistant\nmessage must embed the concrete evidence you found "
    "-- file\npaths with line numbers, function signatures, and short\nverbatim quotes -- directly in your response "
    "text. Do not\nmerely narrate what you found; cite the grounded details\n(file:line, signatures, quoted "
    "snippets) so the parent agent\ncan act on your findings without re-reading the same sources.\n";
// Stands in a child's whitelist when no tool is left for it. A whitelist count of zero is read
// here as "no restriction", so an empty list would widen the child's rights instead of closing
// them. A run started below such a child finds none of the default tools in this one-entry list
// and ends up with the sentinel again.
const char morvek_subagent_no_tools_sentinel[] = "__morvek_no_subagent_tools__";

namespace {

// The explore list, then what execute adds: one array, two lengths.
const morvek_subagent_tool_name_t s_default_tools[] = {
    "read_file", "hex_dump", "search_files", "glob", "file_stat", "file_hash", "resolve_path", "file_meta", "wc",
    "diff_files", "diff_dirs", "tree", "list_dir", "calculate", "json_extract", "json_validate", "yaml_to_json",
    "yaml_validate", "text_transform", "regex_test", "regex_replace", "string_hash", "crc_string", "random_bytes",
    "uuid_v4", "list_tools", "tool_info", "repository_map", "session_status", "read_tool_result",
    "search_tool_result", "todo_write", "memory_read", "memory_search", "read_env", "now", "git_diff", "git_status",
    "git_log", "git_show", "git_blame", "svn_diff", "svn_status", "svn_log", "svn_info", "lsp_diagnostics",
    "lsp_workspace_diagnostics", "lsp_hover", "lsp_definition", "lsp_references", "lsp_implementation",
    "lsp_type_definition", "lsp_document_symbols", "lsp_workspace_symbol", "lsp_code_actions", "lsp_call_hierarchy",
    "process_list", "process_output", "process_status", "process_wait", "pdf_read", "pdf_metadata", "pdf_info",
    "archive_list", "web_search",
    // execute adds:
    "web_fetch", "write_file", "edit_file", "multi_edit", "apply_context_patch", "apply_unified_diff", "mkdir",
    "delete_file", "move_file", "copy_file", "chmod", "symlink"};
// Splits s_default_tools: the first 65 entries serve explore, all 77 serve execute. A tool added
// before the split moves both this number and the one in the assertion, a tool added after it only
// the latter. The assertion checks the total alone, so the split has to be kept by hand.
// tool_task_run is in neither part, so the whitelist check in morvek_subagent_task_run refuses a
// child with the default list that asks for children of its own, unless its permission mode is
// bypass.
constexpr size_t kExploreCount = 65;
constexpr size_t kExecuteCount = sizeof s_default_tools / sizeof s_default_tools[0];
static_assert(kExecuteCount == 77, "the execute list is the explore list and twelve more");

// The rows are 16 bytes wide, and "tools_whitelist" fills one exactly with its 15 letters and the
// NUL. A longer member name does not compile until the width grows. parse_request refuses a call
// with a member that is not listed here, so a new parameter must be added to this table as well as
// read there.
const char s_known_members[][16] = {"prompt",     "phase",   "subtasks", "agent_name",  "model",    "tools_whitelist",
                                    "max_rounds", "dry_run", "inherit",  "output_mode", "resume_id"};
// Same layout as the member table: "full_transcript" takes 15 bytes and its NUL the sixteenth. The
// names also appear in the invalid_output_mode hint, which has to change with them.
const char s_output_modes[][16] = {"findings", "summary", "full_transcript", "diff_only", "compact"};

// A null name, or a null entry in the list, matches nothing, so a missing name counts as not
// listed. The comparison is exact and case-sensitive.
bool in_list(const char *const *list, size_t n, const char *name) {
  for (size_t i = 0; i < n; i++)
    if (list[i] && name && strcmp(list[i], name) == 0) return true;
  return false;
}

// The same over a table of inline names.
template <size_t N, size_t W>
bool in_list(const char (&list)[N][W], const char *name) {
  for (const char *entry : list)
    if (name && strcmp(entry, name) == 0) return true;
  return false;
}

// Stores the pointer and copies nothing. The text must therefore be a literal or lie in memory
// that outlives the result, such as the caller's arena; a stack buffer has to go through arena_str
// first.
void set_error(morvek_tool_result_t *r, const char *text) {
  r->output = text;
  r->is_error = 1;
}

// Gives null both for an absent member and for one that is not a string. Callers that must tell
// the two apart, as for phase and output_mode, look the member up a second time; for agent_name,
// model and resume_id a wrong type simply counts as absent.
const char *str_member(const morvek_json_value_t *obj, const char *key) {
  const morvek_json_value_t *v = morvek_json_object_get(obj, key);
  return v && v->type == MORVEK_JSON_STRING ? v->string.str : nullptr;
}

// The narrowing cast is reached only after both bounds are checked, so a huge 64-bit number
// becomes the maximum instead of wrapping: 0 and -5 give 1, and 5000000000 gives
// MORVEK_SUBAGENT_ROUNDS_MAX.
int32_t clamp_rounds(int64_t n) { return n < 1 ? 1 : n > MORVEK_SUBAGENT_ROUNDS_MAX ? MORVEK_SUBAGENT_ROUNDS_MAX : (int32_t)n; }

// Copies the string with its terminator (std::string keeps one at data()[size()]) so that the text
// outlives the local string it was built in. Null when the arena cannot supply the bytes.
const char *arena_str(morvek_arena_t *a, const std::string &s) {
  char *out = static_cast<char *>(morvek_arena_alloc(a, s.size() + 1));
  if (!out) return nullptr;
  memcpy(out, s.data(), s.size() + 1);
  return out;
}

// The parent session's stores and task list, when the options name a session.
morvek_session_t *parent_session(const morvek_agent_options_t *opts) { return opts ? opts->session : nullptr; }

// Parses and checks the arguments of a tool_task_run call into `req`. NULL
// when accepted, else the JSON error text.
const char *parse_request(const char *args, morvek_arena_t *arena, const morvek_agent_options_t *opts,
                          morvek_subagent_request_t *req, const morvek_json_value_t **root_out) {
  *req = morvek_subagent_request_t{};
  const morvek_json_value_t *root = nullptr;
  if (!args || morvek_json_parse(args, 0, arena, &root) != 0 || root->type != MORVEK_JSON_OBJECT)
    return "{\"error\":\"invalid_arguments_json\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"tool_task_run arguments "
           "must be a JSON object\"}";
  *root_out = root;
  // Unknown members are refused rather than ignored, so a misspelt "max_round" comes back as an
  // error naming it instead of quietly running with the default. The key is the caller's own text
  // and is escaped before it goes into the JSON reply.
  for (size_t i = 0; i < root->object.count; i++)
    if (!in_list(s_known_members, root->object.keys[i])) {
      std::string e = "{\"error\":\"unknown_parameter\",\"error_code\":\"ARGS_INVALID\",\"parameter\":\"";
      e += morvek_tools_json_escape(arena, root->object.keys[i]);
      e += "\"}";
      return arena_str(arena, e);
    }
  req->prompt = str_member(root, "prompt");
  // Three cases are told apart: an absent phase or an empty string means execute, a string other
  // than the two names is refused, and a value of another type is refused too, because str_member
  // gives null while the member itself exists.
  const char *phase = str_member(root, "phase");
  if (morvek_json_object_get(root, "phase") && (!phase || (*phase && strcmp(phase, "explore") != 0 &&
                                                           strcmp(phase, "execute") != 0)))
    return "{\"error\":\"invalid_phase\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"phase must be explore or "
           "execute\"}";
  req->phase = phase && *phase ? phase : "execute";
  if (const morvek_json_value_t *st = morvek_json_object_get(root, "subtasks")) {
    if (st->type != MORVEK_JSON_ARRAY)
      return "{\"error\":\"invalid_subtasks\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"subtasks must be an array "
             "of prompt objects\"}";
    // The request borrows the parsed nodes and strings instead of copying them, so it is valid
    // only as long as the arena the arguments were parsed into.
    req->subtasks = st;
    req->subtask_count = st->array.count;
  }
  if (const morvek_json_value_t *wl = morvek_json_object_get(root, "tools_whitelist")) {
    if (wl->type != MORVEK_JSON_ARRAY)
      return "{\"error\":\"invalid_tools_whitelist\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"tools_whitelist must "
             "be an array of non-empty strings\"}";
    req->tools_whitelist = wl;
    req->tools_whitelist_count = wl->array.count;
    // Recorded apart from the count because an empty array still matters: it keeps the agent
    // definition's own list from being used, and the child then gets the defaults of its phase.
    // The entries themselves are checked later, in check_entries.
    req->has_tools_whitelist = 1;
  }
  // Zero stands for "not given" and lets the agent definition or the maximum decide later. A given
  // number cannot be mistaken for it, since clamp_rounds raises 0 and negative values to 1.
  // Integers out of range are adjusted; only a value of another type is refused.
  req->max_rounds = 0;
  const morvek_json_value_t *mr = morvek_json_object_get(root, "max_rounds");
  if (mr) {
    if (mr->type != MORVEK_JSON_INT)
      return "{\"error\":\"invalid_max_rounds\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"max_rounds must be an "
             "integer from 1 to 100\"}";
    req->max_rounds = clamp_rounds(mr->integer);
  }
  const morvek_json_value_t *dr = morvek_json_object_get(root, "dry_run");
  // The request can switch a dry run on but not off: with a parent in dry run, "dry_run": false
  // still gives 1, so a child cannot make real changes on behalf of a parent that may not.
  req->dry_run = (dr && dr->type == MORVEK_JSON_BOOL && dr->boolean) || (opts && opts->dry_run) ? 1 : 0;
  const morvek_json_value_t *inh = morvek_json_object_get(root, "inherit");
  if (inh && inh->type == MORVEK_JSON_OBJECT) {
    req->inherit = inh;
    req->has_inherit = 1;
  }
  const char *mode = str_member(root, "output_mode");
  const morvek_json_value_t *mode_node = morvek_json_object_get(root, "output_mode");
  if (mode_node && (!mode || (*mode && !in_list(s_output_modes, mode))))
    return "{\"error\":\"invalid_output_mode\",\"error_code\":\"ARGS_INVALID\",\"hint\":\"output_mode must be "
           "findings, summary, full_transcript, diff_only, or compact\"}";
  req->output_mode = mode && *mode ? mode : "findings";
  const char *agent = str_member(root, "agent_name");
  req->agent_name = agent && *agent ? agent : "morvek";
  const char *model = str_member(root, "model");
  req->model = model && *model ? model : nullptr;
  const char *resume = str_member(root, "resume_id");
  req->resume_id = resume && *resume ? resume : nullptr;
  return nullptr;
}

// Checks the names (a JSON array, or a definition's list) and appends them to
// the child's list: NULL, or the refusal when one is empty or the parent's
// whitelist lacks it.
const char *check_entries(const morvek_json_value_t *arr, const char *const *defs, size_t def_count,
                          const morvek_agent_options_t *parent, bool from_agent, std::vector<const char *> &out) {
  // Exactly one source is in use: the JSON array when arr is given, otherwise defs with def_count
  // entries. Both go through the same checks below, so a definition's list is held to the parent's
  // limits just as a request's list is.
  size_t n = arr ? arr->array.count : def_count;
  for (size_t i = 0; i < n; i++) {
    const char *name = nullptr;
    if (arr) {
      const morvek_json_value_t *v = &arr->array.items[i];
      name = v->type == MORVEK_JSON_STRING ? v->string.str : nullptr;
    } else {
      name = defs[i];
    }
    // A JSON entry that is not a string has become null above and is refused here together with
    // the empty ones. One bad entry refuses the whole list; names already appended to out are of
    // no use then, and the caller drops them.
    if (!name || !*name)
      return from_agent ? "{\"error\":\"invalid_tools_whitelist\",\"hint\":\"agent tools_whitelist entries must be "
                          "non-empty strings\"}"
                        : "{\"error\":\"invalid_tools_whitelist\",\"hint\":\"tools_whitelist entries must be "
                          "non-empty strings\"}";
    // A parent count of zero or less means the parent is unrestricted, so any non-empty name
    // passes. With a parent list of read_file and glob, a request for glob and write_file fails at
    // write_file, and no reduced list is tried.
    if (parent && parent->tools_whitelist_count > 0 &&
        !in_list(parent->tools_whitelist, static_cast<size_t>(parent->tools_whitelist_count), name))
      return "{\"error\":\"tool_not_in_parent_whitelist\",\"error_code\":\"TOOL_WHITELIST_DENY\",\"hint\":\"subagent "
             "tools_whitelist cannot exceed the parent whitelist\"}";
    out.push_back(name);
  }
  return nullptr;
}

// The inherited memory and task-list blocks (empty without "inherit").
std::string inherited_context(const morvek_subagent_request_t *req, const morvek_agent_options_t *parent,
                              morvek_arena_t *arena) {
  std::string out;
  if (!req->has_inherit) return out;
  const morvek_json_value_t *keys = morvek_json_object_get(req->inherit, "memory_keys");
  if (keys && keys->type == MORVEK_JSON_ARRAY && keys->array.count > 0) {
    out += "\n\n=== Inherited Memory (Phase 1) ===\n";
    for (size_t i = 0; i < keys->array.count; i++) {
      const morvek_json_value_t *k = &keys->array.items[i];
      // Inheriting is best effort: keys that are not strings, empty keys and keys found in neither
      // store are passed over without an error. Store 0 is asked first and store 1 only when that
      // read fails, so an entry present in both comes from store 0.
      if (k->type != MORVEK_JSON_STRING || !k->string.len) continue;
      morvek_memory_entry_t e{};
      if (morvek_memory_read(0, nullptr, k->string.str, arena, &e) != 0 &&
          morvek_memory_read(1, nullptr, k->string.str, arena, &e) != 0)
        continue;
      out += "\n--- Memory: ";
      out += e.name ? e.name : k->string.str;
      out += " (";
      out += e.type ? e.type : "";
      out += ") ---\n";
      out += e.body ? e.body : "";
      out += "\n\n";
    }
  }
  const morvek_json_value_t *todo = morvek_json_object_get(req->inherit, "inherit_todo");
  morvek_session_t *ps = parent_session(parent);
  // The list is copied into the prompt as text, so what the child does to its own tasks later does
  // not reach the parent through this block. Entries without a label are left out, and a missing
  // status is written as pending.
  if (todo && todo->type == MORVEK_JSON_BOOL && todo->boolean && morvek_session_todo_count(ps) > 0) {
    out += "\n\n=== Inherited Todo List ===\n";
    for (int i = 0; i < morvek_session_todo_count(ps); i++) {
      const char *label = morvek_session_todo_label(ps, i);
      if (!label || !*label) continue;
      const char *status = morvek_session_todo_status(ps, i);
      out += "- [";
      out += status && *status ? status : "pending";
      out += "] ";
      out += label;
      out += "\n";
    }
  }
  return out;
}

}  // namespace

const morvek_subagent_tool_name_t *morvek_subagent_default_whitelist(const char *phase, size_t *count) {
  // Only the exact word "explore" selects the shorter list; null or any other phase gets the
  // longer one. The returned array is static and shared, and the count tells how much of it
  // applies, so a caller that ignores the count cannot know where its part ends.
  bool explore = phase && strcmp(phase, "explore") == 0;
  if (count) *count = explore ? kExploreCount : kExecuteCount;
  return s_default_tools;
}

// Fills out for a child one level below parent_depth. On failure it returns -1 with *error set to
// a literal, and out is then only partly filled and must not be run. On success the options still
// point into the request, the agent definition, the parent's options and the arena, so all of
// these must outlive the child's turn.
int morvek_subagent_child_options(const morvek_subagent_request_t *req, const morvek_subagent_child_ctx_t *ctx,
                                  int32_t parent_depth, morvek_agent_options_t *out, const char **error) {
  const morvek_agent_options_t *p = ctx->parent;
  const morvek_agent_def_t *agent = ctx->agent;
  morvek_arena_t *arena = ctx->arena;
  morvek_agent_options_init(out);
  // A built-in agent asks for no depth of its own: the child's own start
  // reports a run past the limit, as for a run without a definition.
  const bool builtin = agent && agent->scope && strcmp(agent->scope, "builtin") == 0;
  // The definition must leave room for the levels it asks for. With the limit of 3 that the
  // message names, a parent at depth 2 and a depth_limit of 1 give 3 and pass, while a depth_limit
  // of 2 gives 4 and is refused.
  if (agent && !builtin && parent_depth + agent->depth_limit > MORVEK_AGENT_DEPTH_MAX) {
    *error = "{\"error\":\"agent_depth_limit_exceeded\",\"error_code\":\"DEPTH_EXCEEDED\",\"hint\":\"parent depth "
             "plus agent depth_limit exceeds 3\"}";
    return -1;
  }
  // Endpoint: a copy with the request's or the agent's model.
  const char *model = req->model ? req->model : (agent && agent->model && *agent->model ? agent->model : nullptr);
  // The options struct is copied before the model is changed, because the parent keeps using its
  // own; writing through p->api would switch the parent's model too. Without a model of its own
  // the child shares the parent's struct.
  if (p->api && model) {
    auto *api = static_cast<morvek_api_options_t *>(morvek_arena_alloc(arena, sizeof(morvek_api_options_t)));
    if (!api) {
      *error = "{\"error\":\"run_failed\"}";
      return -1;
    }
    *api = *p->api;
    // The name is borrowed from the request or the agent definition, with the request's model
    // taking precedence over the definition's.
    api->model = model;
    out->api = api;
  } else {
    out->api = p->api;
  }
  // System prompt: the parent's, the agent's instructions, the contract.
  std::string sys = p->system_prompt ? p->system_prompt : "";
  // The agent's instructions follow the parent's prompt, separated by a blank line, or stand alone
  // when the parent has none. The evidence contract comes after both, and inherited blocks are
  // appended last, further down.
  if (agent && agent->body && *agent->body) sys = sys.empty() ? agent->body : sys + "\n\n" + agent->body;
  sys += sys.empty() ? morvek_subagent_evidence_contract + 2 : morvek_subagent_evidence_contract;
  // Tools.
  std::vector<const char *> tools;
  const char *err = nullptr;
  size_t def_count = 0;
  const morvek_subagent_tool_name_t *defs = morvek_subagent_default_whitelist(req->phase, &def_count);
  // The first source that applies wins, and lists are not merged: a non-empty list in the request,
  // then the agent definition's, then the phase defaults. A request with an empty array skips the
  // definition and lands in the defaults.
  if (req->has_tools_whitelist && req->tools_whitelist_count > 0) {
    err = check_entries(req->tools_whitelist, nullptr, 0, p, false, tools);
  } else if (!req->has_tools_whitelist && agent && agent->tools_whitelist_count > 0) {
    err = check_entries(nullptr, agent->tools_whitelist, static_cast<size_t>(agent->tools_whitelist_count), p, true,
                        tools);
  } else {
    // Named lists are refused when they go beyond the parent, but the defaults are only narrowed
    // to it, since nobody asked for those tools by name. For a parent limited to read_file and
    // write_file, an explore child keeps read_file and an execute child keeps both.
    for (size_t i = 0; i < def_count; i++)
      if (p->tools_whitelist_count <= 0 ||
          in_list(p->tools_whitelist, static_cast<size_t>(p->tools_whitelist_count), defs[i]))
        tools.push_back(defs[i]);
    if (tools.empty()) tools.push_back(morvek_subagent_no_tools_sentinel);
  }
  if (err) {
    *error = err;
    return -1;
  }
  // Inherited context.
  std::string inherited = inherited_context(req, p, arena);
  sys += inherited;
  const char *sys_text = arena_str(arena, sys);
  // The list holds at least one name here, because the two checked sources have a count above zero
  // and the defaults fall back to the sentinel. The array is moved to the arena since the vector
  // ends with this function; the names stay where they were.
  auto **list = static_cast<const char **>(morvek_arena_alloc(arena, tools.size() * sizeof(char *)));
  if (!sys_text || !list) {
    *error = inherited.empty() ? "{\"error\":\"run_failed\"}"
                               : "{\"error\":\"memory_inherit_failed\",\"error_code\":\"MEMORY_INHERIT_ERROR\"}";
    return -1;
  }
  for (size_t i = 0; i < tools.size(); i++) list[i] = tools[i];
  out->system_prompt = sys_text;
  out->tools_whitelist = list;
  out->tools_whitelist_count = static_cast<int32_t>(tools.size());
  // A request that reaches this point without a number gets the maximum. morvek_subagent_task_run
  // has already put the agent's number into the request, so this fallback serves callers that
  // build a request themselves.
  out->max_rounds = req->max_rounds > 0 ? req->max_rounds : MORVEK_SUBAGENT_ROUNDS_MAX;
  out->depth = parent_depth + 1;
  out->dry_run = req->dry_run;
  out->project_instructions = 0;
  out->no_web_tools = p->no_web_tools;
  out->tool_schema_mode = p->tool_schema_mode;
  out->repeat_limit = p->repeat_limit;
  out->permission_mode = p->permission_mode;
  // The user's deny and ask rules bind subagents as they bind the parent.
  out->permission_rules = p->permission_rules;
  out->permission_rule_count = p->permission_rule_count;
  out->gate = p->gate;
  out->sandbox = p->sandbox;
  out->hook_pre_tool_use = p->hook_pre_tool_use;
  out->hook_post_tool_use = p->hook_post_tool_use;
  out->fswatch = p->fswatch;
  out->hook_file_change = p->hook_file_change;
  // These are the parent's own cursors, passed by pointer, so a child run alone moves the same
  // position the parent reads from. Children on several threads must not do that, and worker_main
  // replaces both pointers in its copy of the parent options before it gets here.
  out->file_change_cursor = p->file_change_cursor;
  out->external_change_cursor = p->external_change_cursor;
  out->notify_watcher = p->notify_watcher;
  out->render_state = p->render_state;
  // A table given in the context takes precedence over the one in the parent's options. Fan-out
  // passes none in the context and puts its wrapped table in the parent options instead.
  out->ui_ops = ctx->ui_ops ? ctx->ui_ops : p->ui_ops;
  out->shared_state = p->shared_state;
  out->read_registry = p->read_registry;
  out->map_tokens = p->map_tokens;
  out->parallel_executor = p->parallel_executor;
  out->lock_manager = p->lock_manager;
  return 0;
}

int morvek_subagent_run_child(morvek_conv_t *child, const morvek_subagent_request_t *req,
                              const morvek_subagent_child_ctx_t *ctx, int *rc, const char **error) {
  // Set before the checks so that each early return leaves -1 behind. The turn's code is stored
  // over it only once the turn has run. Since a turn may return -1 as well, callers recognise a
  // refusal by *error being set, not by the return value alone.
  if (rc) *rc = -1;
  if (!child || !req || !ctx || !ctx->parent || !ctx->arena) {
    if (error) *error = "{\"error\":\"run_failed\"}";
    return -1;
  }
  // The caller has already set the child's depth, so the parent's level is one less. For a
  // conversation at depth 0 the child stands at 1, parent_depth is 0 and the options get depth 1
  // again. When the parent's options record a deeper level, that one counts, so the depth cannot
  // be understated.
  int32_t parent_depth = morvek_conv_depth(child) - 1;
  if (parent_depth < ctx->parent->depth) parent_depth = ctx->parent->depth;
  morvek_agent_options_t opts;
  const char *err = nullptr;
  if (morvek_subagent_child_options(req, ctx, parent_depth, &opts, &err) != 0) {
    if (error) *error = err;
    return -1;
  }
  if (req->resume_id) {
    morvek_transcript_t *t = morvek_transcript_new(ctx->arena);
    if (!t) {
      if (error) *error = "{\"error\":\"resume_alloc_failed\",\"error_code\":\"RESUME_ERROR\"}";
      return -1;
    }
    if (morvek_transcript_load(t, req->resume_id) != 0) {
      if (error)
        *error = "{\"error\":\"resume_load_failed\",\"error_code\":\"RESUME_ERROR\",\"hint\":\"transcript file not "
                 "found or corrupted\"}";
      return -1;
    }
    for (size_t i = 0; i < t->message_count; i++) {
      const morvek_transcript_message_t &m = t->messages[i];
      if (m.role == MORVEK_API_ROLE_USER) {
        morvek_conv_add_user(child, m.content);
      } else if (m.role == MORVEK_API_ROLE_ASSISTANT) {
        // The reply struct is zeroed and only its content is set, so a replayed answer carries no
        // tool calls. Messages with other roles are skipped altogether.
        morvek_api_result_t reply{};
        reply.content = m.content;
        morvek_conv_add_assistant(child, &reply);
      }
    }
  }
  // The child session: zeroed, with only the turn's fields and the parent's
  // shared services.
  auto *session = static_cast<morvek_session_t *>(calloc(1, sizeof(morvek_session_t)));
  if (!session) {
    if (error) *error = "{\"error\":\"run_failed\"}";
    return -1;
  }
  morvek_session_t *ps = parent_session(ctx->parent);
  // The record lives for this one turn and owns nothing. Conversation and arena belong to the
  // caller; the locks, shared state, coordinator and trusted rules belong to the parent's session.
  // Freeing the record with a plain free at the end relies on that.
  session->turn_conversation = child;
  session->turn_arena = ctx->arena;
  session->depth = opts.depth;
  // A parent without a session still shares the lock manager from its options, so the child's
  // locking meets the parent's. The next fields have no such fallback and stay null in that case.
  session->locks = ps ? ps->locks : ctx->parent->lock_manager;
  session->shared = ps ? ps->shared : nullptr;
  session->coord = ps ? ps->coord : nullptr;
  // What the user trusted for the session holds for its subagents too.
  session->session_rules = ps ? ps->session_rules : nullptr;
  session->verbose = ps ? ps->verbose : ctx->parent->verbose;
  // parent_session reads this field, so a run that takes these options as its parent finds this
  // record and, through it, the same shared services and trusted rules.
  opts.session = session;
  int code = morvek_agent_run_turn(session, &opts, ctx->callbacks);
  // The record borrowed everything it points to.
  free(session);
  if (rc) *rc = code;
  return code;
}

namespace {

// One child for the request, with the agent definition already found.
int run_single(const morvek_agent_callbacks_t *callbacks, const morvek_subagent_request_t *req,
               const morvek_agent_options_t *opts, const morvek_agent_def_t *agent, morvek_arena_t *arena,
               morvek_conv_t *conv, morvek_tool_result_t *result) {
  morvek_conv_t *child = morvek_conv_new();
  if (!child) {
    set_error(result, "{\"error\":\"context_alloc_failed\"}");
    return -1;
  }
  // Depth and prompt have to be in place before the run: morvek_subagent_run_child works out the
  // parent's level from the depth set here.
  morvek_conv_set_depth(child, morvek_conv_depth(conv) + 1);
  morvek_conv_add_user(child, req->prompt);
  morvek_subagent_child_ctx_t ctx{opts, agent, arena, callbacks, nullptr};
  int rc = -1;
  const char *err = nullptr;
  int run = morvek_subagent_run_child(child, req, &ctx, &rc, &err);
  uint8_t is_error = 0;
  const char *text = nullptr;
  // Only -1 together with an error text means that the child never started. A turn that ran and
  // returned -1 leaves err null and still goes through morvek_subagent_finish, which receives rc
  // and decides what is reported.
  bool refused = run == -1 && err;
  if (!refused && morvek_subagent_finish(arena, conv, child, req, rc, &is_error, &text, nullptr) == 0 && text) {
    result->output = text;
    result->is_error = is_error;
  } else {
    set_error(result, err ? err : "{\"error\":\"run_failed\"}");
  }
  // The child is freed before the caller reads the result, so the output must not point into the
  // child's conversation. The returned -1 stands for a child that was refused; other failures are
  // told in the result and return 0.
  morvek_conv_free(child);
  return refused ? -1 : 0;
}

// Finds the named agent in the registry (the built-in ones included).
const morvek_agent_def_t *find_agent(morvek_agents_registry_t *reg, morvek_arena_t *arena, const char *name,
                                     bool *found) {
  *found = false;
  if (morvek_agents_load(reg, arena) != 0) return nullptr;
  const morvek_agent_def_t *def = morvek_agents_find(reg, name);
  *found = def != nullptr;
  return def;
}

struct registry_deleter {
  void operator()(morvek_agents_registry_t *r) const { morvek_agents_registry_free(r); }
};

}  // namespace

// Runs one child for a request that the caller has already filled. Unlike morvek_subagent_task_run
// it does not refuse an unknown agent name: the child then runs without a definition, on the
// parent's prompt and the tools of the request or its phase.
int morvek_subagent_run_one(const morvek_agent_callbacks_t *callbacks, const morvek_api_tool_call_t *,
                            const morvek_subagent_request_t *req, const morvek_agent_options_t *opts,
                            morvek_arena_t *arena, morvek_conv_t *conv, morvek_tool_result_t *result) {
  if (!req || !opts || !arena || !conv || !result) return -1;
  std::unique_ptr<morvek_agents_registry_t, registry_deleter> reg(morvek_agents_registry_new());
  bool found = false;
  const morvek_agent_def_t *agent = reg ? find_agent(reg.get(), arena, req->agent_name, &found) : nullptr;
  return run_single(callbacks, req, opts, agent, arena, conv, result);
}

// Returns -1 only when a required pointer is missing. All other outcomes, refusals included,
// return 0 and are described in result, so the caller has an answer to hand back for the call. The
// checks stop at the first failure, so their order decides which error is seen when several apply.
int morvek_subagent_task_run(const morvek_agent_callbacks_t *callbacks, const morvek_api_tool_call_t *call,
                             const morvek_agent_options_t *opts, morvek_arena_t *arena, morvek_conv_t *conv,
                             morvek_tool_result_t *result) {
  if (!call || !opts || !arena || !conv || !result) return -1;
  // A zero from this step means that the call is already dealt with. The return comes before
  // result is reset, so whatever was put there is kept.
  if (!morvek_turn_predispatch_task_tool(call, opts, arena, conv, result)) return 0;
  *result = morvek_tool_result_t{};
  result->call_id = call->id;
  result->exit_code = -1;
  const int32_t depth = morvek_conv_depth(conv);
  morvek_view_footer_subagent(depth + 1, 1);
  // Puts the footer back to the parent's depth on whichever return is taken from here on. It is
  // declared after the early returns above, which leave before the footer has been changed.
  struct footer_back {
    int32_t d;
    ~footer_back() { morvek_view_footer_subagent(d, 0); }
  } back{depth};

  morvek_subagent_request_t req;
  const morvek_json_value_t *root = nullptr;
  if (const char *e = parse_request(call->arguments, arena, opts, &req, &root)) {
    set_error(result, e);
    return 0;
  }
  std::unique_ptr<morvek_agents_registry_t, registry_deleter> reg(morvek_agents_registry_new());
  // The definitions get an arena of their own that goes away with this call. The agent pointer and
  // the strings in it are good until then, which covers the child runs, as both paths below finish
  // them before returning.
  morvek_arena_ptr agent_arena(morvek_arena_new(0));
  if (!reg || !agent_arena) {
    set_error(result, "{\"error\":\"agent_alloc_failed\"}");
    return 0;
  }
  bool found = false;
  const morvek_agent_def_t *agent = find_agent(reg.get(), agent_arena.get(), req.agent_name, &found);
  if (!found) {
    char buf[1024];
    snprintf(buf, sizeof buf,
             "{\"error\":\"agent_not_found\",\"error_code\":\"AGENT_NOT_FOUND\",\"agent_name\":\"%s\",\"hint\":\"No "
             "matching project, global, or built-in agent was found.\",\"suggestion\":\"Use /agent-list REPL command "
             "to see all available agents.\",\"available_builtin_agents\":[\"morvek\",\"explorer\",\"explain\","
             "\"todo\"]}",
             morvek_tools_json_escape(arena, req.agent_name ? req.agent_name : "(none)"));
    // The message is built in a stack buffer, so it is copied to the arena before the result
    // points to it.
    set_error(result, arena_str(arena, buf));
    return 0;
  }
  // The order for the round limit is the request, then the agent definition, then the maximum. The
  // definition's number is clamped like the request's, so a definition with 0 gives one round, not
  // the maximum.
  if (req.max_rounds == 0)
    req.max_rounds = agent ? clamp_rounds(agent->max_rounds) : MORVEK_SUBAGENT_ROUNDS_MAX;
  // In bypass mode a whitelist does not stop this tool, and a count of zero or less restricts
  // nothing. Otherwise tool_task_run must be named in the caller's list.
  if (opts->permission_mode != MORVEK_PERM_BYPASS && opts->tools_whitelist_count > 0 &&
      !in_list(opts->tools_whitelist, static_cast<size_t>(opts->tools_whitelist_count), "tool_task_run")) {
    set_error(result, "{\"error\":\"tool_not_in_whitelist\",\"error_code\":\"TOOL_WHITELIST_DENY\",\"tool\":\"tool_"
                      "task_run\",\"hint\":\"This tool is not in the allowed whitelist.\"}");
    return 0;
  }
  // The main prompt is required even when subtasks are given, because this check comes before the
  // choice between fan-out and a single child.
  if (!req.prompt || !*req.prompt) {
    set_error(result, "{\"error\":\"missing_prompt\",\"hint\":\"The 'prompt' field is required\"}");
    return 0;
  }

  morvek_subtask_phases_t ph;
  morvek_subtask_phase_counts(&ph, req.subtasks);
  // A single unsupported subtask rules out fan-out for the whole call. That is not an error: one
  // child then runs on the main prompt, and the two rollout events record why.
  bool ready = ph.present && ph.other == 0;
  char members[2048];
  snprintf(members, sizeof members,
           "\"subtasks\":{\"present\":%s,\"ready_for_fanout\":%s,\"count\":%zu,\"parallel\":%zu,\"serial\":%zu,"
           "\"unsupported\":%zu}",
           ph.present ? "true" : "false", ready ? "true" : "false", ph.count, ph.explore, ph.execute, ph.other);
  morvek_rollout_event("subagent_subtasks_contract", members);

  morvek_subagent_job_t *jobs = nullptr;
  size_t job_count = 0;
  if (ready) {
    // Room is taken for each subtask, though the loop may fill fewer entries; job_count holds the
    // number in use.
    jobs = static_cast<morvek_subagent_job_t *>(morvek_arena_alloc(arena, req.subtask_count * sizeof *jobs));
    if (!jobs) {
      set_error(result, "{\"error\":\"subtask_jobs_oom\"}");
      return 0;
    }
    for (size_t i = 0; i < req.subtask_count; i++) {
      const morvek_json_value_t *item = &req.subtasks->array.items[i];
      if (item->type != MORVEK_JSON_OBJECT) continue;
      const char *prompt = str_member(item, "prompt");
      const char *phase = str_member(item, "phase");
      if (!prompt || !*prompt) continue;
      if (morvek_json_object_get(item, "phase") && !phase) continue;
      if (phase && *phase && strcmp(phase, "explore") != 0 && strcmp(phase, "execute") != 0) continue;
      // Jobs are packed without gaps, while index keeps the position in the request. Were the
      // second of three subtasks skipped, job_count would be 2 with indexes 0 and 2, and the
      // report would number the results 0 and 2 to match the request.
      morvek_subagent_job_t &j = jobs[job_count++];
      j = morvek_subagent_job_t{};
      j.prompt = prompt;
      j.phase = phase && *phase ? phase : "execute";
      j.index = i;
      j.execute = strcmp(j.phase, "explore") != 0;
      j.subtask = item;
    }
  }
  char call_id[128];
  morvek_json_escape(call_id, sizeof call_id, call->id ? call->id : "");
  int n = snprintf(members, sizeof members,
                   "\"call_id\":\"%s\",\"parallel_safe\":false,\"fanout_tools\":0,\"fanout_list\":\"\","
                   "\"candidate_jobs\":[],\"subtasks\":{\"present\":%s,\"count\":%zu,\"ready_for_fanout\":%s,"
                   "\"explore\":%zu,\"execute\":%zu,\"other\":%zu}",
                   call_id, ph.present ? "true" : "false", ph.count, ready ? "true" : "false", ph.explore, ph.execute,
                   ph.other);
  static const char s_warning[] = ",\"subtasks_warning\":\"non-fanout subtasks present\"";
  // The warning is 49 characters and a NUL, so it is added only when n is at most 1997. The bound
  // also covers the case where snprintf had to cut the line, since n is then the full length
  // wanted and too large to pass. The copied NUL ends the longer string.
  if (ph.present && !ready && n > 0 && static_cast<size_t>(n) + sizeof s_warning <= 2047)
    memcpy(members + n, s_warning, sizeof s_warning);
  morvek_rollout_event("subagent_fanout_ready", members);

  if (ready) {
    const char *err = nullptr;
    if (morvek_subagent_fanout(arena, &req, opts, callbacks, conv, agent, jobs, job_count, result, &err) != 0)
      set_error(result, err ? err : "{\"error\":\"run_failed\"}");
    return 0;
  }
  run_single(callbacks, &req, opts, agent, arena, conv, result);
  return 0;
}

// ---- Fan-out ------------------------------------------------------------------------------

namespace {

// The parent's callbacks and UI table behind one lock, so children on many
// threads never call them at once. The lock is recursive: an agent callback
// may reach the UI table through the same wrapper.
struct serial_t {
  morvek_ui_ops_t ops;  // first: the UI slots get this table as `self`
  const morvek_ui_ops_t *ui;
  const morvek_agent_callbacks_t *cb;
  morvek_agent_callbacks_t wrapped;
  morvek_mutex_t *mu;
};

// Holds the lock for one scope. In a wrapper that returns a value, the call is finished before the
// destructor runs, so the value is obtained under the lock.
struct hold {
  morvek_mutex_t *m;
  explicit hold(morvek_mutex_t *mutex) : m(mutex) { morvek_mutex_lock(m); }
  ~hold() { morvek_mutex_unlock(m); }
};

// Serves two kinds of pointer: agent callbacks get the serial_t itself as user_data, while UI
// slots get &s->ops. Both are the same address only because ops is the first member; with another
// member in front, the UI slots would read their lock from the wrong place.
serial_t *S(void *p) { return static_cast<serial_t *>(p); }

void init_ui_wrapper(serial_t *s) {
  const morvek_ui_ops_t *u = s->ui;
  morvek_ui_ops_t &o = s->ops;
  // Copying the whole table first leaves slots that the parent lacks at null, so children see the
  // same set as the parent. It also means that a slot added to morvek_ui_ops_t needs a wrapper
  // below: copied bare, it would run without the lock and receive this table as self instead of
  // the parent's.
  o = *u;  // the state fields (render state, spinner) stay the parent's
  o.self = &s->ops;
  // Lambdas without captures convert to plain function pointers, so each wrapper finds its state
  // through self. It passes the parent table's own self on, since the parent's function knows
  // nothing of serial_t.
  if (u->assistant_text)
    o.assistant_text = [](const char *t, void *self) {
      hold h(S(self)->mu);
      return S(self)->ui->assistant_text(t, S(self)->ui->self);
    };
  if (u->reasoning_text)
    o.reasoning_text = [](const char *t, void *self) {
      hold h(S(self)->mu);
      return S(self)->ui->reasoning_text(t, S(self)->ui->self);
    };
  if (u->tool_start)
    o.tool_start = [](const char *n, const char *id, const char *a, int x, void *self) {
      hold h(S(self)->mu);
      S(self)->ui->tool_start(n, id, a, x, S(self)->ui->self);
    };
  if (u->tool_output)
    o.tool_output = [](const char *t, size_t len, int framed, void *self) {
      hold h(S(self)->mu);
      S(self)->ui->tool_output(t, len, framed, S(self)->ui->self);
    };
  if (u->countdown)
    o.countdown = [](int sec, void *self) {
      hold h(S(self)->mu);
      S(self)->ui->countdown(sec, S(self)->ui->self);
    };
  if (u->styled_line)
    o.styled_line = [](const char *t, size_t len, int style, void *self) {
      hold h(S(self)->mu);
      S(self)->ui->styled_line(t, len, style, S(self)->ui->self);
    };
  if (u->tool_finish)
    o.tool_finish = [](const char *n, const char *id, int ok, int64_t ms, const char *out, const char *detail,
                       void *self) {
      hold h(S(self)->mu);
      S(self)->ui->tool_finish(n, id, ok, ms, out, detail, S(self)->ui->self);
    };
  if (u->token_usage)
    o.token_usage = [](int p, int c, int r, int64_t x, int rounds, int cached, void *self) {
      hold h(S(self)->mu);
      S(self)->ui->token_usage(p, c, r, x, rounds, cached, S(self)->ui->self);
    };
  if (u->upload_progress)
    o.upload_progress = [](size_t sent, size_t total, void *self) {
      hold h(S(self)->mu);
      S(self)->ui->upload_progress(sent, total, S(self)->ui->self);
    };
  // The lock is kept while the parent's function runs, so if it waits for an answer, the other
  // children wait at their next callback or UI call, and their output cannot mix with the
  // question.
  if (u->ask_round_limit)
    o.ask_round_limit = [](int rounds, void *self) {
      hold h(S(self)->mu);
      return S(self)->ui->ask_round_limit(rounds, S(self)->ui->self);
    };
  if (u->ask_repeated_tool)
    o.ask_repeated_tool = [](const char *n, int count, void *self) {
      hold h(S(self)->mu);
      return S(self)->ui->ask_repeated_tool(n, count, S(self)->ui->self);
    };
  if (u->message)
    o.message = [](const char *t, int level, void *self) {
      hold h(S(self)->mu);
      S(self)->ui->message(t, level, S(self)->ui->self);
    };
  if (u->unused12)
    o.unused12 = [](void *self) {
      hold h(S(self)->mu);
      S(self)->ui->unused12(S(self)->ui->self);
    };
  if (u->mark)
    o.mark = [](void *self) {
      hold h(S(self)->mu);
      return S(self)->ui->mark(S(self)->ui->self);
    };
  if (u->rewind)
    o.rewind = [](size_t m, void *self) {
      hold h(S(self)->mu);
      S(self)->ui->rewind(m, S(self)->ui->self);
    };
  if (u->response_end)
    o.response_end = [](void *self) {
      hold h(S(self)->mu);
      S(self)->ui->response_end(S(self)->ui->self);
    };
}

void init_cb_wrapper(serial_t *s) {
  const morvek_agent_callbacks_t *c = s->cb;
  morvek_agent_callbacks_t &w = s->wrapped;
  // Starts from an empty table, unlike the UI wrapper: a callback without a wrapper below is null
  // for the children instead of being passed on unlocked. user_data is the serial_t, and each
  // wrapper hands on the original user_data.
  w = morvek_agent_callbacks_t{};
  w.user_data = s;
  if (c->on_content)
    w.on_content = [](const char *t, void *u) {
      hold h(S(u)->mu);
      return S(u)->cb->on_content(t, S(u)->cb->user_data);
    };
  if (c->on_reasoning)
    w.on_reasoning = [](const char *t, void *u) {
      hold h(S(u)->mu);
      return S(u)->cb->on_reasoning(t, S(u)->cb->user_data);
    };
  if (c->on_tool_start)
    w.on_tool_start = [](const morvek_api_tool_call_t *call, void *u) {
      hold h(S(u)->mu);
      return S(u)->cb->on_tool_start(call, S(u)->cb->user_data);
    };
  if (c->on_tool_result)
    w.on_tool_result = [](const morvek_api_tool_call_t *call, const morvek_tool_result_t *r, void *u) {
      hold h(S(u)->mu);
      S(u)->cb->on_tool_result(call, r, S(u)->cb->user_data);
    };
  if (c->on_usage)
    w.on_usage = [](int round, void *u) {
      hold h(S(u)->mu);
      S(u)->cb->on_usage(round, S(u)->cb->user_data);
    };
  if (c->on_progress)
    w.on_progress = [](uint64_t sent, uint64_t total, void *u) {
      hold h(S(u)->mu);
      S(u)->cb->on_progress(sent, total, S(u)->cb->user_data);
    };
  if (c->on_error)
    w.on_error = [](int code, const char *m, void *u) {
      hold h(S(u)->mu);
      S(u)->cb->on_error(code, m, S(u)->cb->user_data);
    };
  if (c->on_round_limit)
    w.on_round_limit = [](int round, void *u) {
      hold h(S(u)->mu);
      return S(u)->cb->on_round_limit(round, S(u)->cb->user_data);
    };
  if (c->on_repeat)
    w.on_repeat = [](const char *n, int count, void *u) {
      hold h(S(u)->mu);
      return S(u)->cb->on_repeat(n, count, S(u)->cb->user_data);
    };
  if (c->on_response_done)
    w.on_response_done = [](const char *content, int calls, void *u) {
      hold h(S(u)->mu);
      S(u)->cb->on_response_done(content, calls, S(u)->cb->user_data);
    };
  if (c->on_suggestions)
    w.on_suggestions = [](const char *p, const char *c2, const char *i, void *u) {
      hold h(S(u)->mu);
      S(u)->cb->on_suggestions(p, c2, i, S(u)->cb->user_data);
    };
}

// Written by one worker and read by the fan-out after the join, so it needs no lock. The text is
// on the heap because the worker's arena is gone by then; morvek_subagent_fanout frees it.
struct job_result_t {
  char *text;  // heap
  uint8_t failed;
  int32_t rc;
  int32_t prompt, completion, reasoning, cached, rounds, last_prompt;
};

struct fanout_t {
  const morvek_subagent_request_t *req;
  const morvek_agent_options_t *child_parent;  // the parent's options with the wrapped UI table
  const morvek_agent_callbacks_t *callbacks;   // wrapped, or NULL
  const morvek_agent_def_t *agent;
  morvek_conv_t *conv;
  morvek_mutex_t *finish_mu;  // usage merge, transcript id and save
};

// One per thread, in an array that stays in place until all threads are joined. The thread gets a
// pointer to its entry, and child options point to the cursor inside it.
struct worker_t {
  fanout_t *f;
  const morvek_subagent_job_t *job;
  job_result_t *out;
  uint64_t file_change_cursor;  // private: children never advance the parent's
};

// Replaces whatever text was there. When the copy itself fails, text is null but failed is still
// set, and the report prints an empty result for that job.
void job_fail(job_result_t *r, const char *text) {
  free(r->text);
  r->text = strdup(text);
  r->failed = 1;
}

void *worker_main(void *arg) {
  auto *w = static_cast<worker_t *>(arg);
  // Ctrl-C reaches the child through the process-wide interrupt level.
  morvek_intr_install(&morvek_sig_interrupt_level);
  fanout_t *f = w->f;
  job_result_t *r = w->out;
  morvek_conv_t *child = morvek_conv_new();
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!child || !arena) {
    job_fail(r, "{\"error\":\"subtask_alloc_failed\"}");
    morvek_conv_free(child);
    morvek_arena_free(arena);
    morvek_intr_install(nullptr);
    return nullptr;
  }
  // Each child starts from the shared request, so whitelist, round limit, model, inherit block and
  // resume id apply to all of them; only prompt and phase come from the job. The subtask list is
  // cleared, leaving a plain single request.
  morvek_subagent_request_t req = *f->req;
  req.prompt = w->job->prompt;
  req.phase = w->job->phase;
  req.subtasks = nullptr;
  req.subtask_count = 0;
  morvek_conv_set_depth(child, morvek_conv_depth(f->conv) + 1);
  morvek_conv_add_user(child, req.prompt);
  // A copy per thread, because the cursor pointers changed next would otherwise be shared. The
  // child's cursor starts at the parent's present position, or at 0 when the parent has none, and
  // moves on its own from there.
  morvek_agent_options_t parent = *f->child_parent;
  if (parent.file_change_cursor) w->file_change_cursor = *parent.file_change_cursor;
  parent.file_change_cursor = &w->file_change_cursor;
  parent.external_change_cursor = nullptr;  // the external-change reminder stays with the parent
  morvek_subagent_child_ctx_t ctx{&parent, f->agent, arena, f->callbacks, nullptr};
  int rc = -1;
  const char *err = nullptr;
  int run = morvek_subagent_run_child(child, &req, &ctx, &rc, &err);
  if (run == -1 && err) {
    job_fail(r, err);
  } else {
    uint8_t is_error = 0;
    const char *text = nullptr;
    // Several children may reach this step at once and all report into the same parent
    // conversation, hence the lock passed here. run_single passes null, as it has one child on the
    // calling thread.
    if (morvek_subagent_finish(arena, f->conv, child, &req, rc, &is_error, &text, f->finish_mu) == 0 && text) {
      // The copy has to be made before the child and the arena are freed below, because text may
      // lie in either.
      r->text = strdup(text);
      if (!r->text) job_fail(r, "{\"error\":\"subtask_result_oom\"}");
      else r->failed = is_error;
    } else {
      job_fail(r, "{\"error\":\"run_failed\"}");
    }
  }
  r->rc = rc;
  r->prompt = morvek_conv_prompt_tokens(child);
  r->completion = morvek_conv_completion_tokens(child);
  r->reasoning = morvek_conv_reasoning_tokens(child);
  r->cached = morvek_conv_cached_tokens(child);
  r->rounds = morvek_conv_round_count(child);
  r->last_prompt = morvek_conv_last_prompt_tokens(child);
  morvek_conv_free(child);
  morvek_arena_free(arena);
  morvek_intr_install(nullptr);
  return nullptr;
}

// One line of at most 127 bytes.
void line127(morvek_agent_buf_t *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// vsnprintf returns the length the whole line would have had, so the bytes to append are measured
// with strlen on what was kept. A prompt of 300 bytes thus adds 127 bytes, not more than the
// buffer holds.
void line127(morvek_agent_buf_t *b, const char *fmt, ...) {
  char line[128];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  morvek_agent_buf_append(b, line, strlen(line));
}

}  // namespace

// Appends one child's text to the report. Text over the cap is cut at a point the UTF-8 helper
// picks, so that no character is split, and a marker with the kept and full sizes follows on its
// own line. Null text counts as empty and leaves just the label and the newline.
void morvek_subagent_result_line(morvek_agent_buf_t *b, morvek_arena_t *arena, const char *text) {
  morvek_agent_buf_append(b, "     result: ", 0);
  size_t n = text ? strlen(text) : 0;
  size_t keep = n > MORVEK_SUBAGENT_RESULT_CAP ? morvek_utf8_floor(text, n, MORVEK_SUBAGENT_RESULT_CAP) : n;
  if (keep) morvek_agent_buf_append(b, text, keep);
  if (keep < n) {
    const char *marker = morvek_toolout_truncation_marker(arena, "output", keep, n, "subagent result cap");
    morvek_agent_buf_append(b, "\n", 1);
    if (marker) morvek_agent_buf_append(b, marker, 0);
  }
  morvek_agent_buf_append(b, "\n", 1);
}

// Blocks until all started children are done, then writes one report in job order, whatever order
// they finished in. On success the report is in the arena and 0 is returned; on failure *error is
// set, result is left as it was and the code is not zero.
int morvek_subagent_fanout(morvek_arena_t *arena, const morvek_subagent_request_t *req,
                           const morvek_agent_options_t *opts, const morvek_agent_callbacks_t *callbacks,
                           morvek_conv_t *conv, const morvek_agent_def_t *agent, const morvek_subagent_job_t *jobs,
                           size_t count, morvek_tool_result_t *result, const char **error) {
  if (count < 1 || count > MORVEK_SUBAGENT_FANOUT_MAX || !jobs) {
    *error = "invalid job_count (must be 1..64)";
    return -22;
  }
  if (!arena || !req || !opts || !conv || !result) {
    *error = "failed to allocate fanout arrays";
    return -22;
  }
  auto threads = std::make_unique<morvek_thread_t[]>(count);
  auto workers = std::make_unique<worker_t[]>(count);
  auto results = std::make_unique<job_result_t[]>(count);
  // The two locks have separate jobs: the first guards the parent's callbacks and UI and may be
  // taken again by the thread that holds it, the second guards what morvek_subagent_finish writes
  // to the parent conversation. One child's bookkeeping therefore does not stop another's output.
  morvek_mutex_ptr serial_mu(morvek_mutex_new(1));
  morvek_mutex_ptr finish_mu(morvek_mutex_new(0));
  auto serial = std::make_unique<serial_t>();
  if (!threads || !workers || !results || !serial_mu || !finish_mu || !serial) {
    *error = "failed to allocate fanout arrays";
    return -12;
  }
  for (size_t i = 0; i < count; i++) results[i] = job_result_t{};
  // Every callback and UI slot a child reaches goes through one lock.
  serial->mu = serial_mu.get();
  // The wrapped table goes into a copy of the options, so the caller's own options keep the plain
  // table for use after the fan-out.
  morvek_agent_options_t child_parent = *opts;
  if (opts->ui_ops) {
    serial->ui = opts->ui_ops;
    init_ui_wrapper(serial.get());
    child_parent.ui_ops = &serial->ops;
  }
  // Zeroed here because the spinner stop after the join is called on it whether or not the console
  // printers were set up.
  morvek_agent_console_t console{};
  morvek_agent_callbacks_t console_cb{};
  const morvek_agent_callbacks_t *inner = callbacks;
  if (!inner && !opts->ui_ops) {
    // Without callbacks or a UI table each child would print on its own:
    // one set of console printers, behind the lock, serves them all.
    morvek_agent_console_callbacks(&console, opts, conv, &console_cb);
    inner = &console_cb;
  }
  // Stays null when the parent has a UI table but no callbacks; the children then get no callbacks
  // and report through the wrapped table.
  const morvek_agent_callbacks_t *child_cb = nullptr;
  if (inner) {
    serial->cb = inner;
    init_cb_wrapper(serial.get());
    child_cb = &serial->wrapped;
  }
  // Lives on this stack frame together with the options, wrappers and console it leads to. The
  // threads use them through pointers, so no return may be added between the first thread's start
  // and the joins.
  fanout_t f{req, &child_parent, child_cb, agent, conv, finish_mu.get()};
  size_t started = 0;
  int rc = 0;
  for (; started < count; started++) {
    workers[started] = worker_t{&f, &jobs[started], &results[started], 0};
    rc = morvek_thread_create(&threads[started], 0, worker_main, &workers[started]);
    if (rc != 0) break;
  }
  // Also runs after a failed start: with the third of five threads refused, started is 2, and
  // those two children finish their work before the error is returned.
  for (size_t i = 0; i < started; i++) morvek_thread_join(threads[i], nullptr);
  morvek_agent_console_spinner_stop(&console);  // one a child's printer may have left running
  if (rc != 0) {
    // All entries can be freed, since those of jobs that never started still hold the null set
    // above. The finished children's reports are dropped, because a partial start fails the whole
    // fan-out.
    for (size_t i = 0; i < count; i++) free(results[i].text);
    *error = "morvek_thread_create failed";
    return rc;
  }
  morvek_agent_buf_t b{};
  morvek_agent_buf_append(&b, "subagent subtasks fanout complete\n- execution mode: parallel\n", 0);
  line127(&b, "- task count: %zu\n", count);
  line127(&b, "- parallel tasks: %zu", count);
  morvek_agent_buf_append(&b, "\n- serial tasks: 0\n- unsupported tasks: 0\n- results:\n", 0);
  for (size_t i = 0; i < count; i++) {
    line127(&b, "  %zu. %s [%s]\n", jobs[i].index, jobs[i].prompt ? jobs[i].prompt : "task",
            jobs[i].phase ? jobs[i].phase : "execute");
    line127(&b, "     status: %s\n", results[i].failed ? "failed" : "done");
    morvek_subagent_result_line(&b, arena, results[i].text);
  }
  for (size_t i = 0; i < count; i++) free(results[i].text);
  // Copied out of the heap buffer so that the result needs no freeing by the caller. The length
  // plus one carries the terminator along.
  char *out = b.data ? static_cast<char *>(morvek_arena_alloc(arena, b.len + 1)) : nullptr;
  if (!out) {
    morvek_agent_buf_free(&b);
    *error = "arena OOM";
    return -12;
  }
  memcpy(out, b.data, b.len + 1);
  morvek_agent_buf_free(&b);
  result->output = out;
  // The fan-out as a whole counts as a success even when children failed. Each failure shows in
  // its own "status: failed" line and result text, so a reader of the result has to look there.
  result->is_error = 0;
  return 0;
}

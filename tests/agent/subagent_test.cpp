// Subagents end to end against the scripted provider: what a child's request
// carries (its tools by phase and by the parent's whitelist, the evidence
// contract), the argument limits, refusals that run no child, the parent's
// permission rules binding the child, chains, batches, resume and Ctrl-C
// reaching fan-out workers.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/subagent.h"
#include "agent/turn_fixture.h"
#include "ext/agents.h"
#include "ext/transcript.h"
#include "tools/families.h"

namespace {

using namespace turnfix;

// Runs a parent agent against scripted provider replies that are used up in order: the parent's
// tool call, what the child answers, then the parent's last word. The fixture installs the
// subagent operations and registers the task tools for each test, then puts the earlier state back
// by means of this list of names. Tests judge a run by the number of requests posted, their bodies
// and the tool message left in the parent's conversation; with one child and one reply, three
// posts mean that it ran and two that it was refused. Some tests call the option builder or the
// batch summary directly.
const char *const kTaskTools[] = {"read_tool_result", "search_tool_result", "tool_task_run_batch", "tool_task_run",
                                  "tool_task_run_chain"};

class Subagent : public TurnTest {
 protected:
  // The current operations are saved before install replaces them. The allow mode lets the task
  // calls and the children's tools run without an approval, so a test about approvals has to
  // change it.
  void SetUp() override {
    TurnTest::SetUp();
    saved_ops_ = morvek_agent_subagent_ops();
    morvek_subagent_install();
    ASSERT_EQ(morvek_tool_task_register(), 5);
    opts_.permission_mode = MORVEK_PERM_ALLOW;
  }
  // Undoes SetUp in reverse. The tools and the operations table are set by calls that take no
  // fixture, so they would otherwise stay in place for the next test.
  void TearDown() override {
    for (const char *n : kTaskTools) morvek_tools_unregister(n);
    morvek_agent_set_subagent_ops(saved_ops_);
    TurnTest::TearDown();
  }
  const morvek_agent_subagent_ops_t *saved_ops_ = nullptr;
  // The tool names and the system prompt of request i.
  std::vector<std::string> tools_of(size_t i) {
    std::vector<std::string> out;
    morvek_arena_ptr a(morvek_arena_new(0));
    const morvek_json_value_t *v = nullptr;
    auto reqs = posts();
    // A missing request and an unreadable body both give an empty list. A test that expects no
    // tools must therefore check the number of posts as well.
    if (i >= reqs.size() || morvek_json_parse(reqs[i].body.c_str(), reqs[i].body.size(), a.get(), &v) != 0) return out;
    const morvek_json_value_t *tools = morvek_json_object_get(v, "tools");
    for (size_t k = 0; tools && tools->type == MORVEK_JSON_ARRAY && k < tools->array.count; k++) {
      const morvek_json_value_t *fn = morvek_json_object_get(&tools->array.items[k], "function");
      out.push_back(morvek_json_as_string(morvek_json_object_get(fn, "name"), ""));
    }
    // Sorted so that comparisons do not depend on the order in which the request lists the tools.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Request i must exist, since the index is not checked; callers assert the number of posts
  // first. A conversation that does not start with a system message gives an empty string.
  std::string system_of(size_t i) {
    auto msgs = body_messages(posts()[i].body);
    return !msgs.empty() && msgs[0].role == "system" ? msgs[0].content : "";
  }
  // The parent's tool message answering call c1 (the subagent's result).
  std::string task_result() {
    // Returns the first tool message, so a test that runs several times must clear the
    // conversation between runs.
    for (auto &m : conv_messages(conv_))
      if (m.role == "tool") return m.content;
    return "";
  }
  // A parent that calls `tool` once, a child answering `child`, and the parent's last word.
  void one_child(const char *tool, const std::string &args, const std::string &child = text_step("child found it")) {
    // If the call is refused, the second reply goes to the parent itself instead of a child. The
    // run then still ends normally, after two posts, and the last reply is left unused.
    serve(script({call_step(tool, args), child, text_step("parent done")}));
  }
};

// Three tools are registered by the test, but the explore phase offers the child only read_file
// and the two result readers that come with the task tools. Post 0 is the parent's call, post 1
// the child's request and post 2 the parent again with the result.
TEST_F(Subagent, ChildGetsThePhaseToolsAndTheContract) {
  TestTool rf("read_file", true), wf("write_file", false), bash("bash", false);
  one_child("tool_task_run", R"({"prompt":"look around","phase":"explore"})");
  ASSERT_EQ(run(), 0);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(tools_of(1), (std::vector<std::string>{"read_file", "read_tool_result", "search_tool_result"}));
  std::string sys = system_of(1);
  EXPECT_NE(sys.find("=== Subagent Evidence Contract ===\nWhen you gather information with read-only tools"),
            std::string::npos)
      << sys;
  auto child = body_messages(reqs[1].body);
  // Message 0 is the system prompt, so the task's prompt is expected at index 1.
  ASSERT_GE(child.size(), 2u);
  EXPECT_EQ(child[1].content, "look around");
  EXPECT_NE(task_result().find("child found it\n\nStatus: completed"), std::string::npos) << task_result();
  expect_paired();
}

// The test defines no agent, so the name has to resolve to one that is built in, and its text must
// reach the child's system prompt.
TEST_F(Subagent, ABuiltInAgentGivesTheChildItsPrompt) {
  one_child("tool_task_run", R"({"prompt":"map it","agent_name":"explorer"})");
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(posts().size(), 3u);
  const std::string sys = system_of(1);
  EXPECT_NE(sys.find("You are a codebase exploration agent."), std::string::npos) << sys;
  EXPECT_NE(task_result().find("Status: completed"), std::string::npos) << task_result();
}

// Compared with the explore phase, write_file joins the list. bash is registered too but is still
// not offered.
TEST_F(Subagent, WithoutPhaseTheChildMayWrite) {
  TestTool rf("read_file", true), wf("write_file", false), bash("bash", false);
  one_child("tool_task_run", R"({"prompt":"fix it"})");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(tools_of(1),
            (std::vector<std::string>{"read_file", "read_tool_result", "search_tool_result", "write_file"}));
}

// The child gets the overlap of the two lists. bash is on the parent's list but not among the
// explore tools, and the result readers are explore tools but not on the parent's list, so only
// read_file is left.
TEST_F(Subagent, ParentWhitelistNarrowsTheChild) {
  TestTool rf("read_file", true), wf("write_file", false), bash("bash", false);
  static const char *const narrow[] = {"read_file", "bash", "tool_task_run"};
  opts_.tools_whitelist = narrow;
  opts_.tools_whitelist_count = 3;
  one_child("tool_task_run", R"({"prompt":"look","phase":"explore"})");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(tools_of(1), (std::vector<std::string>{"read_file"}));
}

// The explore tools and this whitelist have nothing in common. The child still makes its request,
// just without tools, instead of falling back to a wider set.
TEST_F(Subagent, NothingLeftGivesTheChildNoTools) {
  TestTool bash("bash", false);
  static const char *const only[] = {"bash", "tool_task_run"};
  opts_.tools_whitelist = only;
  opts_.tools_whitelist_count = 2;
  one_child("tool_task_run", R"({"prompt":"look","phase":"explore"})");
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(posts().size(), 3u);
  EXPECT_TRUE(tools_of(1).empty());
}

// bash is registered, but the parent may not use it. Asking for it refuses the whole call; the
// name is not silently dropped from the child's list.
TEST_F(Subagent, ChildWhitelistCannotExceedTheParents) {
  TestTool rf("read_file", true), bash("bash", false);
  static const char *const narrow[] = {"read_file", "tool_task_run"};
  opts_.tools_whitelist = narrow;
  opts_.tools_whitelist_count = 2;
  serve(script({call_step("tool_task_run", R"({"prompt":"x","tools_whitelist":["bash"]})"), text_step("done")}));
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(posts().size(), 2u);  // no child request
  EXPECT_NE(task_result().find("tool_not_in_parent_whitelist"), std::string::npos) << task_result();
}

// Each row: the call's arguments, what the parent's tool message contains,
// and whether a child request was made.
TEST_F(Subagent, ArgumentLimits) {
  // Round limits are clamped, not refused: 0 becomes 1, 500 becomes 100, and a missing value also
  // gives 100. A value of the wrong type, such as the string "5", is an error. The summary mode is
  // used in these rows because it prints the limit.
  static const struct {
    const char *args;
    const char *result;
    bool child;
  } rows[] = {
      {R"({"prompt":"x","max_rounds":0,"output_mode":"summary"})", "Max rounds: 1\n", true},
      {R"({"prompt":"x","max_rounds":500,"output_mode":"summary"})", "Max rounds: 100\n", true},
      {R"({"prompt":"x","output_mode":"summary"})", "Max rounds: 100\n", true},
      {R"({"prompt":"x","max_rounds":"5"})", "max_rounds", false},
      {R"({"prompt":"x","output_mode":"poem"})", "invalid_output_mode", false},
      {R"({"prompt":"x","phase":"plan"})", "invalid 'phase'", false},
      {R"({"prompt":"x","agent_name":"nobody"})", "\"error_code\":\"AGENT_NOT_FOUND\",\"agent_name\":\"nobody\"", false},
      {R"({"prompt":"x","resume_id":"no-such-transcript"})", "resume_load_failed", false},
      {R"({"prompt":"x","tools_whitelist":[""]})", "tools_whitelist entries must be non-empty strings", false},
  };
  for (const auto &row : rows) {
    one_child("tool_task_run", row.args);
    conv_ = session_->conversation;
    // Without clearing, task_result would return the tool message of the first row for every later
    // one.
    morvek_conv_clear(conv_);
    ASSERT_EQ(run(), 0) << row.args;
    EXPECT_EQ(posts().size(), row.child ? 3u : 2u) << row.args;
    EXPECT_NE(task_result().find(row.result), std::string::npos) << row.args << ": " << task_result();
  }
}

// One more than the 64 allowed. The count is checked before any child starts, and the refusal is
// the whole tool message, as plain text.
TEST_F(Subagent, SixtyFiveSubtasksAreRefused) {
  std::string subtasks;
  for (int i = 0; i < 65; i++) subtasks += std::string(i ? "," : "") + R"({"prompt":"t)" + std::to_string(i) + "\"}";
  one_child("tool_task_run", R"({"prompt":"x","subtasks":[)" + subtasks + "]}");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_EQ(task_result(), "invalid job_count (must be 1..64)");
}

// A parent at depth 3 would have a child at depth 4. That child makes no request, yet the refusal
// arrives as an ordinary report with its own status words, not as a JSON error.
TEST_F(Subagent, ChildAboveDepthThreeFails) {
  opts_.depth = 3;
  one_child("tool_task_run", R"({"prompt":"x","output_mode":"summary"})");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_NE(task_result().find("Execution Status: depth limit exceeded (max 3)"), std::string::npos) << task_result();
}

// The limit applies to the sum of the parent's depth and the agent's depth_limit: 2 + 2 = 4
// exceeds 3 and fails, while 1 + 2 = 3 passes. The child's own depth is still just the parent's
// plus one, here 2.
TEST_F(Subagent, AgentDepthLimitIsCheckedAgainstTheParent) {
  morvek_agent_def_t agent{};
  agent.name = "deep";
  agent.depth_limit = 2;
  morvek_subagent_request_t req{};
  req.prompt = "x";
  req.phase = "execute";
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_subagent_child_ctx_t ctx{&opts_, &agent, a.get(), nullptr, nullptr};
  morvek_agent_options_t child;
  const char *err = nullptr;
  EXPECT_EQ(morvek_subagent_child_options(&req, &ctx, 2, &child, &err), -1);
  EXPECT_STREQ(err, "{\"error\":\"agent_depth_limit_exceeded\",\"error_code\":\"DEPTH_EXCEEDED\",\"hint\":\"parent "
                    "depth plus agent depth_limit exceeds 3\"}");
  EXPECT_EQ(morvek_subagent_child_options(&req, &ctx, 1, &child, &err), 0);
  EXPECT_EQ(child.depth, 2);
}

// The child takes over the parent's rules, permission mode and repeat limit, while the round limit
// comes from the request and project instructions are off.
TEST_F(Subagent, ChildOptionsKeepTheParentsRulesAndLimits) {
  morvek_permission_rule_t rule{};
  snprintf(rule.name, sizeof rule.name, "write_file");
  snprintf(rule.pattern, sizeof rule.pattern, "*");
  rule.action = MORVEK_PERM_ACTION_DENY;
  opts_.permission_rules = &rule;
  opts_.permission_rule_count = 1;
  opts_.dry_run = 1;
  opts_.repeat_limit = 4;
  morvek_subagent_request_t req{};
  req.prompt = "x";
  req.phase = "explore";
  req.max_rounds = 9;
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_subagent_child_ctx_t ctx{&opts_, nullptr, a.get(), nullptr, nullptr};
  morvek_agent_options_t child;
  const char *err = nullptr;
  ASSERT_EQ(morvek_subagent_child_options(&req, &ctx, 0, &child, &err), 0);
  // The same pointer, not a copy, so the parent's rules must outlive the child's options.
  EXPECT_EQ(child.permission_rules, &rule);
  EXPECT_EQ(child.permission_rule_count, 1);
  EXPECT_EQ(child.permission_mode, MORVEK_PERM_ALLOW);
  EXPECT_EQ(child.repeat_limit, 4);
  EXPECT_EQ(child.max_rounds, 9);
  EXPECT_EQ(child.depth, 1);
  EXPECT_EQ(child.project_instructions, 0);
  // All explore names are listed although this test registers none of them besides the result
  // readers. Adding or removing an explore tool changes this count and the index of the last entry
  // below.
  EXPECT_EQ(child.tools_whitelist_count, 65);
  EXPECT_STREQ(child.tools_whitelist[64], "web_search");
}

TEST_F(Subagent, InheritedTodoListJoinsTheSystemPrompt) {
  opts_.session = session_;
  opts_.system_prompt = "base";
  morvek_subagent_request_t req{};
  req.prompt = "x";
  req.phase = "execute";
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *inherit = nullptr;
  ASSERT_EQ(morvek_json_parse(R"({"inherit_todo":true})", 0, a.get(), &inherit), 0);
  req.inherit = inherit;
  req.has_inherit = 1;
  morvek_subagent_child_ctx_t ctx{&opts_, nullptr, a.get(), nullptr, nullptr};
  morvek_agent_options_t child;
  const char *err = nullptr;
  ASSERT_EQ(morvek_subagent_child_options(&req, &ctx, 0, &child, &err), 0);
  EXPECT_EQ(std::string(child.system_prompt), std::string("base") + morvek_subagent_evidence_contract);
  // An empty status is shown as pending. The unused index 1 between the two items leaves no line
  // in the list.
  morvek_session_todo_set(session_, 0, "write tests", "");
  morvek_session_todo_set(session_, 2, "ship", "in_progress");
  ASSERT_EQ(morvek_subagent_child_options(&req, &ctx, 0, &child, &err), 0);
  EXPECT_EQ(std::string(child.system_prompt), std::string("base") + morvek_subagent_evidence_contract +
                                                  "\n\n=== Inherited Todo List ===\n- [pending] write tests\n"
                                                  "- [in_progress] ship\n");
  // With no base prompt the contract comes first, without the two leading characters that separate
  // it from text before it.
  opts_.system_prompt = nullptr;
  req.has_inherit = 0;
  ASSERT_EQ(morvek_subagent_child_options(&req, &ctx, 0, &child, &err), 0);
  EXPECT_EQ(std::string(child.system_prompt), std::string(morvek_subagent_evidence_contract + 2));
}

// Saves a two-message transcript, then resumes it in a child. The id stays the same, so the report
// does not print one, and the grown conversation is saved under that id again.
TEST_F(Subagent, ResumeAppendsTheSavedTranscript) {
  morvek_conv_t *old = morvek_conv_new();
  morvek_conv_add_user(old, "earlier question");
  morvek_api_result_t r{};
  r.content = "earlier answer";
  morvek_conv_add_assistant(old, &r);
  morvek_arena_ptr a(morvek_arena_new(0));
  ASSERT_EQ(morvek_transcript_save(old, a.get(), "resume-me", "p", "s"), 0);
  // Freed before the run, so the history in the child's request can only come from the saved
  // transcript.
  morvek_conv_free(old);
  one_child("tool_task_run", R"({"prompt":"go on","resume_id":"resume-me"})");
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(posts().size(), 3u);
  auto child = body_messages(posts()[1].body);
  // The order is system prompt, new prompt, then the two saved messages: the resumed history
  // follows the new prompt.
  ASSERT_EQ(child.size(), 4u);
  EXPECT_EQ(child[1].content, "go on");
  EXPECT_EQ(child[2].content, "earlier question");
  EXPECT_EQ(child[3].role, "assistant");
  EXPECT_EQ(child[3].content, "earlier answer");
  EXPECT_EQ(task_result().find("Transcript ID"), std::string::npos);
  morvek_transcript_t *t = morvek_transcript_new(a.get());
  ASSERT_EQ(morvek_transcript_load(t, "resume-me"), 0);
  EXPECT_EQ(t->message_count, 5u);  // system prompt, new prompt, the two resumed, the new answer
}

// Four posts are expected: the parent's call, the child's attempt to write, the child's request
// after the refusal, and the parent's last one.
TEST_F(Subagent, ParentDenyRuleBindsTheChild) {
  TestTool wf("write_file", false);
  morvek_permission_rule_t rule{};
  snprintf(rule.name, sizeof rule.name, "write_file");
  snprintf(rule.pattern, sizeof rule.pattern, "*");
  rule.action = MORVEK_PERM_ACTION_DENY;
  opts_.permission_rules = &rule;
  opts_.permission_rule_count = 1;
  serve(script({call_step("tool_task_run", R"({"prompt":"write"})"), call_step("write_file", R"({"path":"x"})", "k1"),
                text_step("could not"), text_step("parent done")}));
  ASSERT_EQ(run(), 0);
  ASSERT_EQ(posts().size(), 4u);
  // Log entries start with the tool's name and a colon, so this shows that the tool itself never
  // ran.
  for (auto &c : tool_log().calls) EXPECT_EQ(c.rfind("write_file:", 0), std::string::npos) << c;
  auto child = body_messages(posts()[2].body);
  ASSERT_FALSE(child.empty());
  // The refusal goes back to the child's model as a tool message, and the child carries on to give
  // its own answer.
  EXPECT_EQ(child.back().role, "tool");
}

// The child asks no one: a write that needs approval, and a call a rule
// refuses, leave the task blocked, and its report says which calls.
TEST_F(Subagent, ApprovalsTheChildCouldNotGetAreReported) {
  TestTool wf("write_file", false);
  TestTool rm("delete_file", false);
  // The parent may start the child; delete_file is refused to everyone.
  morvek_permission_rule_t rules[2] = {};
  // Needed because the mode below is ask: without this rule, starting the child would itself need
  // an approval.
  snprintf(rules[0].name, sizeof rules[0].name, "tool_task_run");
  rules[0].action = MORVEK_PERM_ACTION_ALLOW;
  snprintf(rules[1].name, sizeof rules[1].name, "delete_file");
  rules[1].action = MORVEK_PERM_ACTION_DENY;
  opts_.permission_rules = rules;
  opts_.permission_rule_count = 2;
  opts_.permission_mode = MORVEK_PERM_ASK;
  opts_.interactive = 1;
  // Both calls come in one reply, so the report has to gather a missing approval and a denial from
  // the same round. The child then says "All changed.", which must not make the task count as
  // completed.
  serve(script({call_step("tool_task_run", R"({"prompt":"change it"})"),
                calls_step({{"k1", "write_file", R"({"file_path":"notes.txt","content":"x"})"},
                            {"k2", "delete_file", R"({"path":"old.txt"})"}}),
                text_step("All changed."), text_step("parent done")}));
  ASSERT_EQ(run(), 0);
  for (auto &c : tool_log().calls) EXPECT_EQ(c.rfind("write_file:", 0), std::string::npos) << c;
  std::string result = task_result();
  EXPECT_NE(result.find("Status: blocked by approvals | Rounds: "), std::string::npos) << result;
  EXPECT_NE(result.find("\n  write_file notes.txt: needs approval\n  delete_file old.txt: denied\n"), std::string::npos)
      << result;
  // The word must be missing from the whole result, so that the parent cannot take the task for
  // finished.
  EXPECT_EQ(result.find("completed"), std::string::npos) << result;
}

// Covers the three tools that start children. The denied call still gets an answer, so the parent
// makes its second request and no child makes one.
TEST_F(Subagent, DispatcherRefusalRunsNoChild) {
  morvek_permission_rule_t rule{};
  snprintf(rule.name, sizeof rule.name, "tool_task_run");
  snprintf(rule.pattern, sizeof rule.pattern, "*");
  rule.action = MORVEK_PERM_ACTION_DENY;
  opts_.permission_rules = &rule;
  opts_.permission_rule_count = 1;
  for (const char *tool : {"tool_task_run", "tool_task_run_chain", "tool_task_run_batch"}) {
    // The options hold a pointer to this rule, so rewriting the name in place is enough to deny
    // the next tool.
    snprintf(rule.name, sizeof rule.name, "%s", tool);
    // Each tool takes its prompts in a different shape: directly, in a chain array or in a tasks
    // array.
    std::string args = std::string(tool) == "tool_task_run"         ? R"({"prompt":"x"})"
                       : std::string(tool) == "tool_task_run_chain" ? R"({"chain":[{"prompt":"x"}]})"
                                                                    : R"({"tasks":[{"prompt":"x"}]})";
    one_child(tool, args);
    morvek_conv_clear(conv_);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(posts().size(), 2u) << tool;
  }
}

// Posts 1 and 2 are the two steps. They run one after the other, since the second prompt contains
// the first step's answer.
TEST_F(Subagent, ChainPassesEachResultOnAndEndsWithJson) {
  serve(script({call_step("tool_task_run_chain", R"({"chain":[{"prompt":"first","agent_name":"morvek"},{"prompt":"second"}]})"),
                text_step("one"), text_step("two"), text_step("parent done")}));
  ASSERT_EQ(run(), 0);
  auto reqs = posts();
  ASSERT_EQ(reqs.size(), 4u);
  auto second = body_messages(reqs[2].body);
  ASSERT_GE(second.size(), 2u);
  // The step's whole report is passed on, including its status line, not just the answer text.
  EXPECT_EQ(second[1].content.rfind("second\n\n--- Previous Step Result ---\none\n\nStatus: completed", 0), 0u)
      << second[1].content;
  std::string r = task_result();
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *v = nullptr;
  ASSERT_EQ(morvek_json_parse(r.c_str(), r.size(), a.get(), &v), 0) << r;
  EXPECT_STREQ(morvek_json_as_string(morvek_json_object_get(v, "status"), ""), "chain_complete");
  EXPECT_EQ(morvek_json_as_int(morvek_json_object_get(v, "chain_size"), 0), 2);
  EXPECT_EQ(std::string(morvek_json_as_string(morvek_json_object_get(v, "final_result"), "")).rfind("two\n\n", 0), 0u);
}

// Both chains stop at their first step, which counts as item 0, and the second prompt is not run.
// The scripts hold no reply for a second child.
TEST_F(Subagent, ChainWhoseFirstStepFailsReturnsValidJson) {
  // A refused step (JSON error) and a failed child (a plain-text report).
  static const struct {
    std::string args, child;
    bool raw_object;
  } rows[] = {
      {R"({"chain":[{"prompt":"a","tools_whitelist":[""]},{"prompt":"b"}]})", text_step("unused"), true},
      {R"({"chain":[{"prompt":"a"},{"prompt":"b"}]})",
       R"({"status":400,"json":{"error":{"message":"bad request","type":"invalid_request_error"}}})", false},
  };
  for (const auto &row : rows) {
    serve(script({call_step("tool_task_run_chain", row.args), row.child, text_step("parent done")}));
    morvek_conv_clear(conv_);
    ASSERT_EQ(run(), 0);
    std::string r = task_result();
    morvek_arena_ptr a(morvek_arena_new(0));
    const morvek_json_value_t *v = nullptr;
    ASSERT_EQ(morvek_json_parse(r.c_str(), r.size(), a.get(), &v), 0) << r;
    EXPECT_STREQ(morvek_json_as_string(morvek_json_object_get(v, "error"), ""), "chain_stopped_at_item_0");
    const morvek_json_value_t *item = morvek_json_object_get(v, "item_result");
    ASSERT_NE(item, nullptr);
    // A refusal that is already JSON is embedded as an object, while a plain-text report has to be
    // quoted as a string. Embedding the report as it stands would make the outer JSON invalid.
    EXPECT_EQ(item->type, row.raw_object ? MORVEK_JSON_OBJECT : MORVEK_JSON_STRING) << r;
  }
}

// The first task is valid, yet it makes no request either: phases are checked for the whole batch
// before anything starts.
TEST_F(Subagent, BatchWithAnInvalidPhaseRunsNoTask) {
  one_child("tool_task_run_batch", R"({"tasks":[{"prompt":"a"},{"prompt":"b","phase":"plan"}]})");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_NE(task_result().find("invalid_phase"), std::string::npos);
}

// The second task has no phase and is listed as execute. With it in the batch the explore task is
// counted as serial too, which gives 0 parallel and 2 serial. Lines are numbered from 1, but the
// ids are the call's id plus an index from 0.
TEST_F(Subagent, BatchReportsEachTaskWithItsWholeResult) {
  std::string long_answer(300, 'r');
  serve(script({call_step("tool_task_run_batch", R"({"tasks":[{"prompt":"a","phase":"explore"},{"prompt":"b"}]})"),
                text_step(long_answer), text_step("short"), text_step("parent done")}));
  ASSERT_EQ(run(), 0);
  std::string r = task_result();
  EXPECT_EQ(r.rfind("subagent batch complete\n- execution: serial\n- tasks: 2\n- completed: 2/2\n", 0), 0u) << r;
  EXPECT_NE(r.find("- succeeded: 2\n- failed: 0\n- parallel: 0\n- serial: 2\n"), std::string::npos) << r;
  // All 300 characters must appear, so an answer of this length is not shortened in the summary.
  EXPECT_NE(r.find("- results:\n  1. c1#0 [explore]\n     status: done\n     result: " + long_answer), std::string::npos)
      << r;
  EXPECT_NE(r.find("  2. c1#1 [execute]\n     status: done\n     result: short"), std::string::npos) << r;
  EXPECT_EQ(r.find("execution mode"), std::string::npos);  // the mode is told once
}

// The first result is 10 bytes over the cap, so the marker reads 8192 captured of 8202. The second
// item shows the defaults: no id prints "task", a null phase prints "execute", and a null output
// leaves the result empty.
TEST_F(Subagent, BatchSummaryMarksAResultOverTheCap) {
  morvek_arena_ptr a(morvek_arena_new(0));
  std::string big(MORVEK_SUBAGENT_RESULT_CAP + 10, 'z');
  morvek_api_tool_call_t items[2]{};
  items[0].id = "b#0";
  morvek_tool_result_t res[2]{};
  res[0].output = big.c_str();
  res[1].is_error = 1;
  const char *phases[] = {"explore", nullptr};
  std::string r = morvek_subagent_batch_summary(a.get(), phases, items, 2, res);
  EXPECT_NE(r.find("  1. b#0 [explore]\n     status: done\n     result: " + std::string(MORVEK_SUBAGENT_RESULT_CAP, 'z') +
                   "\n[morvek-truncated: kind=output captured=8192 total=8202"),
            std::string::npos);
  EXPECT_NE(r.find("  2. task [execute]\n     status: failed\n     result: \n"), std::string::npos) << r;
}

TEST_F(Subagent, TheChildRunsOnTheParentsSharedStores) {
  // A zeroed child session borrows the parent's lock manager and stores.
  opts_.session = session_;
  one_child("tool_task_run", R"({"prompt":"x"})");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(posts().size(), 3u);
  // Asked for after the child has ended: the parent's session still answers with a store.
  EXPECT_NE(morvek_session_shared(session_), nullptr);
}

// Three children are started and the scripted child reply stalls, so the run ends through the
// signal and not through an answer.
TEST_F(Subagent, InterruptReachesFanOutWorkers) {
  std::string subtasks;
  for (int i = 0; i < 3; i++) subtasks += std::string(i ? "," : "") + R"({"prompt":"t)" + std::to_string(i) + "\"}";
  serve(script({call_step("tool_task_run", R"({"prompt":"x","subtasks":[)" + subtasks + "]}"), R"({"stall":true})"}));
  // Must be in place before the thread sends the signal, because the default action of SIGINT
  // would end the test process.
  SigintHandler sigint;
  // Ctrl-C once the fan-out has begun (a child's request reached the
  // provider), however long a loaded machine takes to get there.
  std::thread ctrl_c([this] {
    // The second post is the first child request. The wait is limited to 3000 x 10 ms, about 30
    // seconds, after which the signal is sent anyway so that the run does not wait for ever.
    for (int i = 0; i < 3000 && posts().size() < 2; i++) usleep(10000);
    kill(getpid(), SIGINT);
  });
  int rc = run();
  // Joined before the checks, since the thread uses the fixture and the handler must outlive the
  // signal.
  ctrl_c.join();
  EXPECT_EQ(rc, -1216);
  // Even when interrupted, the fan-out call leaves a tool message that reports its children, so
  // the conversation records how the call ended.
  EXPECT_NE(task_result().find("subagent subtasks fanout complete"), std::string::npos) << task_result();
  EXPECT_NE(task_result().find("status: failed"), std::string::npos) << task_result();
}

}  // namespace

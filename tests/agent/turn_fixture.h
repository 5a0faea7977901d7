// Agent-turn tests against the scripted provider: a session with its own
// conversation, options pointing at the provider, recording callbacks, test
// tools in the registry, and the pairing check every request and every
// conversation must pass (each tool call answered once, right after its
// assistant message, and no answer without a call).
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/session.h"
#include "net/provider_fixture.h"
#include "runtime/core/signals.h"
#include "runtime/json/json.h"
#include "support/testkit.h"
#include "tools/framework/tool.h"

namespace turnfix {

using provfix::quote;

// ---- Script steps --------------------------------------------------------------------

inline std::string finish_event(const std::string &reason) {
  // quote() turns the reason into a JSON string, quotes included, so "stop" gives
  // {"choices":[{"delta":{},"finish_reason":"stop"}]}. The delta stays empty because this event
  // ends the choice and carries no text.
  return R"({"choices":[{"delta":{},"finish_reason":)" + quote(reason) + "}]}";
}
// A streamed text reply.
inline std::string text_step(const std::string &text, const std::string &finish = "stop") {
  // The text travels in one event and the finish reason in a second. Passing "length" as finish
  // marks the reply as cut off, which tests use to get another round.
  return R"({"sse":[)" + provfix::content(text) + "," + finish_event(finish) + "]}";
}
// args is JSON text, not a parsed value: calls_step quotes it once more, since the chat format
// carries arguments as a string inside the event.
struct Call {
  std::string id, name, args;
};
// A streamed reply with tool calls.
inline std::string calls_step(const std::vector<Call> &calls, const std::string &content = "") {
  std::string ev;
  // The trailing comma is valid here and after each call below because a finish event closes the
  // list in every case.
  if (!content.empty()) ev += provfix::content(content) + ",";
  // Every call arrives complete in an event of its own, and its index tells the calls of one reply
  // apart: two calls get 0 and 1.
  for (size_t i = 0; i < calls.size(); i++) {
    ev += R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(i) + R"(,"id":)" + quote(calls[i].id) +
          R"(,"type":"function","function":{"name":)" + quote(calls[i].name) + R"(,"arguments":)" +
          quote(calls[i].args) + "}}]}}]},";
  }
  return R"({"sse":[)" + ev + finish_event("tool_calls") + "]}";
}
inline std::string call_step(const std::string &name, const std::string &args, const std::string &id = "c1") {
  // The default id "c1" suits scripts with a single call. A script with several rounds should pass
  // distinct ids if the test has to find the answer to a particular call.
  return calls_step({{id, name, args}});
}
// A whole (not streamed) chat reply, as the compactor receives it.
inline std::string json_reply_step(const std::string &content) {
  // Unlike the streamed steps, the text sits under "message" instead of "delta", and the finish
  // reason is in the same object.
  return R"({"json":{"choices":[{"index":0,"message":{"role":"assistant","content":)" + quote(content) +
         R"(},"finish_reason":"stop"}]}})";
}
inline std::string overflow_step() {
  // The code and the message both name context_length_exceeded, and the status is 400, so the
  // reply reads as an oversized request and not as a server failure.
  return R"({"status":400,"json":{"error":{"code":"context_length_exceeded","type":"invalid_request_error","message":"context_length_exceeded: too long"}}})";
}
inline std::string script(const std::vector<std::string> &steps) {
  std::string s = R"({"steps":[)";
  // Steps are pasted in as they are, so each must already be valid JSON. The comma goes before
  // every step but the first, and an empty list gives {"steps":[]}.
  for (size_t i = 0; i < steps.size(); i++) s += (i ? "," : "") + steps[i];
  return s + "]}";
}

// ---- Pairing check -------------------------------------------------------------------

struct Msg {
  // A message cut down to what the checks compare, so that a request body and a conversation can
  // go through the same function. Fields that do not apply to a role stay empty.
  std::string role, content, tool_call_id;
  std::vector<std::string> call_ids;
};

// "" when every tool call is answered exactly once before the next
// non-tool message and every tool message answers a pending call.
inline std::string pairing_problem(const std::vector<Msg> &msgs) {
  // Ids announced by the latest assistant message and not answered yet. Answers may come in any
  // order, as they are looked up by id and not by position.
  std::set<std::string> pending;
  for (size_t i = 0; i < msgs.size(); i++) {
    const Msg &m = msgs[i];
    if (m.role == "tool") {
      // erase returns 0 for an unknown id and for one already answered, so both mistakes end here.
      // With a call "a" in message 0 and answers to "a" in messages 1 and 2, message 2 is
      // reported.
      if (!pending.erase(m.tool_call_id)) return "tool message " + std::to_string(i) + " answers no pending call";
      continue;
    }
    // This also holds for user messages such as reminders: one placed between two answers of the
    // same round is a problem, even if the second answer follows later.
    if (!pending.empty()) return "message " + std::to_string(i) + " follows unanswered calls";
    for (auto &id : m.call_ids) pending.insert(id);
  }
  // The loop notices open calls when another message arrives, so calls in the last assistant
  // message need this check of their own.
  return pending.empty() ? "" : "the history ends with unanswered calls";
}

// A body that does not parse, or has no "messages" array, gives an empty list. pairing_problem
// accepts an empty list, so a test that needs messages has to check for them itself.
inline std::vector<Msg> body_messages(const std::string &body) {
  std::vector<Msg> out;
  // The parsed tree lives in this arena and goes with it on return, which is why the strings are
  // copied into Msg.
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *v = nullptr;
  if (morvek_json_parse(body.c_str(), body.size(), a.get(), &v) != 0) return out;
  const morvek_json_value_t *ms = morvek_json_object_get(v, "messages");
  for (size_t i = 0; ms && ms->type == MORVEK_JSON_ARRAY && i < ms->array.count; i++) {
    const morvek_json_value_t *m = &ms->array.items[i];
    Msg x;
    x.role = morvek_json_as_string(morvek_json_object_get(m, "role"), "");
    // An assistant message that has calls but no text may carry a null content or none, and reads
    // as "" here.
    x.content = morvek_json_as_string(morvek_json_object_get(m, "content"), "");
    x.tool_call_id = morvek_json_as_string(morvek_json_object_get(m, "tool_call_id"), "");
    const morvek_json_value_t *tc = morvek_json_object_get(m, "tool_calls");
    for (size_t j = 0; tc && tc->type == MORVEK_JSON_ARRAY && j < tc->array.count; j++)
      x.call_ids.push_back(morvek_json_as_string(morvek_json_object_get(&tc->array.items[j], "id"), ""));
    out.push_back(x);
  }
  return out;
}

// The names in the request's tool list.
inline std::vector<std::string> body_tools(const std::string &body) {
  std::vector<std::string> out;
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *v = nullptr;
  if (morvek_json_parse(body.c_str(), body.size(), a.get(), &v) != 0) return out;
  const morvek_json_value_t *ts = morvek_json_object_get(v, "tools");
  for (size_t i = 0; ts && ts->type == MORVEK_JSON_ARRAY && i < ts->array.count; i++) {
    const morvek_json_value_t *f = morvek_json_object_get(&ts->array.items[i], "function");
    // The name is taken from the nested "function" object when there is one and otherwise from the
    // entry itself, so {"function":{"name":"probe"}} and {"name":"probe"} both give "probe".
    out.push_back(morvek_json_as_string(morvek_json_object_get(f ? f : &ts->array.items[i], "name"), ""));
  }
  return out;
}

inline std::vector<Msg> conv_messages(const morvek_conv_t *c) {
  // Indexed by the numeric role of a conversation message, so the order must match the role values
  // 0 to 3. A value outside that range becomes "?" below instead of reading past the table.
  static const char *const roles[] = {"system", "user", "assistant", "tool"};
  std::vector<Msg> out;
  for (size_t i = 0; i < morvek_conv_count(c); i++) {
    const morvek_conv_message_t *m = morvek_conv_message(c, i);
    Msg x;
    x.role = m->role >= 0 && m->role <= 3 ? roles[m->role] : "?";
    x.content = m->content;
    // A null id becomes "", as std::string cannot be built from a null pointer. This matches what
    // body_messages gives for a missing field.
    x.tool_call_id = m->tool_call_id ? m->tool_call_id : "";
    for (size_t j = 0; j < m->tool_call_count; j++) x.call_ids.push_back(m->tool_calls[j].id);
    out.push_back(x);
  }
  return out;
}

// ---- Test tools -----------------------------------------------------------------------

struct ToolLog {
  std::mutex mutex;                // tools run on several threads in the thread tests
  std::vector<std::string> calls;  // "name:args"
};
// A static inside an inline function is one object for the whole program, and its first use is
// thread-safe. Its entries outlive a test, so SetUp clears it.
inline ToolLog &tool_log() {
  static ToolLog l;
  return l;
}

inline int echo_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                        morvek_tool_output_t *out, void *user) {
  const char *name = static_cast<const char *>(user);
  // The parsed arguments are written back to text, so the log and the result show what reached the
  // handler and not the raw string from the stream.
  morvek_json_writer_t *w = morvek_json_writer_new(arena);
  morvek_json_writer_value(w, args);
  const char *text = morvek_json_writer_finish(w);
  {
    // The lock covers just the push; the text is built outside it, so that concurrent turns wait
    // on each other as little as possible.
    std::lock_guard<std::mutex> lock(tool_log().mutex);
    tool_log().calls.push_back(std::string(name) + ":" + (text ? text : ""));
  }
  // The result is built in the caller's arena and so stays valid after the handler returns.
  out->text = morvek_arena_printf(arena, "%s ran with %s", name, text ? text : "");
  return 0;
}

// Registers a tool for the test's lifetime.
class TestTool {
 public:
  TestTool(const char *name, bool read_only, bool hidden = false) : name_(name) {
    def_.name = name_.c_str();
    def_.description = "test tool";
    def_.parameters = R"({"type":"object","additionalProperties":true})";
    def_.handler = echo_handler;
    def_.read_only = read_only ? 1 : 0;
    def_.hidden = hidden ? 1 : 0;
    // The handler gets the tool's name back through this pointer into name_, so the object must
    // outlive its registration. The cast is needed because user_data is not const; echo_handler
    // does not write through it.
    def_.user_data = const_cast<char *>(name_.c_str());
    def_.group = "test";
    rc_ = morvek_tools_register(&def_);
  }
  ~TestTool() {
    // A failed registration is not undone, as the name could then belong to an entry that this
    // object did not add.
    if (rc_ == 0) morvek_tools_unregister(name_.c_str());
  }
  int rc() const { return rc_; }

 private:
  std::string name_;
  morvek_tool_def_t def_{};
  int rc_ = -1;
};

// ---- Recording callbacks ---------------------------------------------------------------

struct Recorder {
  // Nothing here is reset between runs: a test that runs two turns finds the text of both in
  // content, one after the other.
  std::string content, reasoning;
  int content_calls = 0;
  std::vector<int> errors;
  std::vector<int> round_limit_asks;
  // What on_round_limit returns to the agent. Like repeat_answer and the hooks below, it must be
  // set before the turn to have an effect.
  int round_limit_answer = 0;
  std::vector<std::pair<std::string, int>> repeat_asks;
  int repeat_answer = 0;
  std::vector<std::string> started, results;
  std::vector<int> usage_rounds;
  std::vector<std::pair<std::string, int>> done;
  std::vector<std::string> suggestions;
  std::function<void(int)> on_usage_hook;
  std::function<void()> on_done_hook;
  std::function<int(const std::string &)> on_content_hook;
  std::function<void(const std::string &)> on_result_hook;
  // The lambdas capture nothing, so they convert to plain function pointers and find their
  // recorder through user_data. The recorder must therefore stay in place for as long as the table
  // is in use.
  morvek_agent_callbacks_t table() {
    morvek_agent_callbacks_t cb{};
    cb.on_content = [](const char *t, void *u) {
      auto *r = static_cast<Recorder *>(u);
      r->content += t;
      r->content_calls++;
      // The hook runs after the text is recorded, so content holds even the piece at which a test
      // aborts. Without a hook, 0 lets the turn go on.
      return r->on_content_hook ? r->on_content_hook(t) : 0;
    };
    cb.on_reasoning = [](const char *t, void *u) {
      static_cast<Recorder *>(u)->reasoning += t;
      return 0;
    };
    cb.on_tool_start = [](const morvek_api_tool_call_t *c, void *u) {
      static_cast<Recorder *>(u)->started.push_back(c->name);
      return 0;
    };
    cb.on_tool_result = [](const morvek_api_tool_call_t *c, const morvek_tool_result_t *res, void *u) {
      auto *r = static_cast<Recorder *>(u);
      // Recorded as "name=output", with nothing after the sign when the output is null.
      r->results.push_back(std::string(c->name) + "=" + (res->output ? res->output : ""));
      if (r->on_result_hook) r->on_result_hook(c->name);
    };
    cb.on_usage = [](int round, void *u) {
      auto *r = static_cast<Recorder *>(u);
      r->usage_rounds.push_back(round);
      if (r->on_usage_hook) r->on_usage_hook(round);
    };
    cb.on_error = [](int code, const char *, void *u) { static_cast<Recorder *>(u)->errors.push_back(code); };
    cb.on_round_limit = [](int round, void *u) {
      auto *r = static_cast<Recorder *>(u);
      r->round_limit_asks.push_back(round);
      return r->round_limit_answer;
    };
    cb.on_repeat = [](const char *name, int count, void *u) {
      auto *r = static_cast<Recorder *>(u);
      r->repeat_asks.emplace_back(name, count);
      return r->repeat_answer;
    };
    cb.on_response_done = [](const char *content, int n, void *u) {
      auto *r = static_cast<Recorder *>(u);
      r->done.emplace_back(content, n);
      if (r->on_done_hook) r->on_done_hook();
    };
    cb.on_suggestions = [](const char *p, const char *c, const char *i, void *u) {
      // A null part is recorded as "-" to keep it apart from an empty one: null, "c" and "" give
      // "-|c|".
      static_cast<Recorder *>(u)->suggestions.push_back(std::string(p ? p : "-") + "|" + (c ? c : "-") + "|" +
                                                        (i ? i : "-"));
    };
    cb.user_data = this;
    return cb;
  }
};

// ---- The fixture ----------------------------------------------------------------------

class TurnTest : public testing::Test {
 protected:
  void SetUp() override {
    const char *h = getenv("HOME");
    old_home_ = h ? h : "";
    // Kept apart from the text because an unset HOME and an empty one both leave old_home_ empty,
    // yet TearDown has to restore them differently.
    had_home_ = h != nullptr;
    // HOME moves to the temporary directory before the session exists, so that nothing under the
    // real home can influence the turn.
    setenv("HOME", home_.path().c_str(), 1);
    unsetenv("MORVEK_REQUEST_BODY_LIMIT_BYTES");
    session_ = morvek_session_new(nullptr);
    ASSERT_NE(session_, nullptr);
    conv_ = session_->conversation;
    morvek_agent_options_init(&opts_);
    // opts_ keeps the address of api_. serve() later replaces the contents and not the object, so
    // this link holds for the whole test.
    opts_.api = &api_;
    morvek_sig_interrupt_level = 0;
    tool_log().calls.clear();
  }
  void TearDown() override {
    // The session goes first, while HOME still names the temporary directory. conv_ was taken from
    // the session and is not freed separately.
    morvek_session_free(session_);
    if (had_home_) setenv("HOME", old_home_.c_str(), 1);
    else unsetenv("HOME");
    unsetenv("MORVEK_REQUEST_BODY_LIMIT_BYTES");
    morvek_sig_interrupt_level = 0;
  }
  // Starts the provider and points the options at it.
  void serve(const std::string &script_text, const char *model = "test-model") {
    prov_ = std::make_unique<provfix::Provider>(script_text);
    base_ = prov_->base();
    // This clears every API option, so a test must set fields such as api_mode after serve(). A
    // second call also replaces the provider, and posts() then shows the new one's requests.
    api_ = morvek_api_options_t{};
    // The pointer refers to base_, a member, because the string must live as long as the options
    // do.
    api_.api_base = base_.c_str();
    api_.api_key = "";
    api_.model = model;
    api_.timeout_ms = 20000;
  }
  int run(const char *prompt = "do the task") {
    // A null prompt runs the turn on the conversation as it stands.
    if (prompt) morvek_conv_add_user(conv_, prompt);
    session_->turn_conversation = conv_;
    // The table is rebuilt on every run, which would drop a callback replaced by hand. Tests that
    // replace one call morvek_agent_run_turn themselves.
    cb_ = rec_.table();
    return morvek_agent_run_turn(session_, &opts_, &cb_);
  }
  std::vector<provfix::Logged> posts() const {
    std::vector<provfix::Logged> out;
    // Needs serve() first, as prov_ is null until then. Other methods are left out, so the indexes
    // count the posted rounds.
    for (auto &l : prov_->requests())
      if (l.method == "POST") out.push_back(l);
    return out;
  }
  // Every logged request and the conversation pass the pairing check.
  void expect_paired() {
    auto reqs = posts();
    for (size_t i = 0; i < reqs.size(); i++)
      EXPECT_EQ(pairing_problem(body_messages(reqs[i].body)), "") << "request " << i;
    EXPECT_EQ(pairing_problem(conv_messages(conv_)), "") << "conversation";
  }

  testkit::TempDir home_;
  std::string old_home_;
  bool had_home_ = false;
  std::unique_ptr<provfix::Provider> prov_;
  std::string base_;
  morvek_api_options_t api_{};
  morvek_agent_options_t opts_;
  morvek_session_t *session_ = nullptr;
  morvek_conv_t *conv_ = nullptr;
  Recorder rec_;
  morvek_agent_callbacks_t cb_{};
};

// SIGINT through the program's own handler for the scope.
class SigintHandler {
 public:
  SigintHandler() {
    // The zeroed flags leave SA_RESTART off, so a blocking call interrupted by the signal can
    // return with EINTR instead of being resumed.
    struct sigaction sa {};
    sa.sa_handler = morvek_sig_on_int;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_);
  }
  ~SigintHandler() {
    // The old handler comes back before the level is cleared; otherwise a signal between the two
    // steps could raise the level again.
    sigaction(SIGINT, &old_, nullptr);
    morvek_sig_interrupt_level = 0;
  }

 private:
  struct sigaction old_ {};
};

}  // namespace turnfix

// Shared pieces of the agent-runtime tool tests: a family registered for the
// test's lifetime, calls straight into a handler (or through the
// dispatcher), a session with the access reference the turn would give the
// tools, and standard input taken from a pipe.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/agent_access.h"
#include "agent/session.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/tool.h"

namespace agentfix {

struct Reply {
  int rc = 0;
  std::string text;
  bool is_error = false;  // dispatch only
};

inline void collect(const morvek_tool_def_t *t, void *ctx) {
  static_cast<std::vector<std::string> *>(ctx)->push_back(t->name);
}

// Registers one family and removes exactly the records it added.
class Family {
 public:
  explicit Family(int (*registrar)(void)) {
    std::vector<std::string> before;
    morvek_tools_foreach(collect, &before);
    rc_ = registrar();
    std::vector<std::string> after;
    morvek_tools_foreach(collect, &after);
    for (size_t i = before.size(); i < after.size(); i++) names_.push_back(after[i]);
  }
  ~Family() {
    for (const std::string &n : names_) morvek_tools_unregister(n.c_str());
  }
  int rc() const { return rc_; }
  const std::vector<std::string> &names() const { return names_; }

 private:
  int rc_ = 0;
  std::vector<std::string> names_;
};

// The handler of a registered tool, called with parsed arguments.
inline Reply call(const char *name, const std::string &args, morvek_harness_config_t *cfg, morvek_arena_t *arena) {
  Reply r;
  const morvek_tool_def_t *d = morvek_tools_find(name);
  if (!d) {
    r.rc = -9999;
    r.text = std::string("not registered: ") + name;
    return r;
  }
  const morvek_json_value_t *v = nullptr;
  if (morvek_json_parse(args.c_str(), args.size(), arena, &v) != 0) {
    r.rc = -9998;
    r.text = "bad test arguments";
    return r;
  }
  morvek_tool_output_t out{};
  r.rc = d->handler(v, arena, cfg, &out, d->user_data);
  r.text = out.text ? out.text : "(null)";
  return r;
}

// The same call through the dispatcher (schema check included).
inline Reply dispatch(const char *name, const std::string &args, morvek_harness_config_t *cfg, morvek_arena_t *arena) {
  morvek_api_tool_call_t c{};
  c.id = "call_1";
  c.name = name;
  c.arguments = args.c_str();
  c.arguments_len = args.size();
  morvek_tool_result_t res{};
  Reply r;
  r.rc = morvek_tools_dispatch(&c, arena, cfg, &res);
  r.text = res.output ? res.output : "";
  r.is_error = res.is_error != 0;
  return r;
}

// A session and the reference a turn hands its tools.
struct SessionRef {
  morvek_session_t *session = morvek_session_new(nullptr);
  morvek_agent_access_ref_t ref{};
  SessionRef() {
    ref.table = morvek_agent_access();
    ref.session = session;
    ref.conversation = session ? session->conversation : nullptr;
  }
  ~SessionRef() { morvek_session_free(session); }
  // Points the context at this session.
  void attach(morvek_harness_config_t *cfg) {
    cfg->agent_access = &ref;
    cfg->session = session;
    cfg->session_rules = session ? session->session_rules : nullptr;
  }
};

// Standard input from a pipe holding `text` (closed after it) for the
// record's life, so nothing here depends on where the tests were started.
class StdinPipe {
 public:
  explicit StdinPipe(const std::string &text = "") {
    saved_ = dup(0);
    int p[2];
    if (pipe(p) != 0) return;
    if (!text.empty()) (void)!write(p[1], text.data(), text.size());
    close(p[1]);
    dup2(p[0], 0);
    close(p[0]);
  }
  ~StdinPipe() {
    if (saved_ >= 0) {
      dup2(saved_, 0);
      close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

// A tool-output slot that records every line (flag, text).
struct UiLines {
  std::vector<std::pair<int, std::string>> lines;
  std::vector<int> countdowns;
  morvek_tools_ui_t ui{};
  UiLines() {
    ui.tool_output = [](const char *t, size_t n, int flag, void *self) {
      static_cast<UiLines *>(self)->lines.emplace_back(flag, std::string(t, n));
    };
    ui.countdown = [](int s, void *self) { static_cast<UiLines *>(self)->countdowns.push_back(s); };
    ui.self = this;
  }
  std::string all() const {
    std::string s;
    for (auto &l : lines) s += l.second + "\n";
    return s;
  }
};

}  // namespace agentfix

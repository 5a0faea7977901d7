// The scripted provider (tools/scripted_provider.py) as a test fixture: it
// is started with a script, bound to 127.0.0.1, and its request log read
// back so tests can assert on what was sent.
#pragma once
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "net/api.h"
#include "net/api_pool.h"
#include "net/net_fixture.h"
#include "runtime/core/signals.h"
#include "runtime/json/json.h"
#include "support/testkit.h"

namespace provfix {

// One part of a multipart request as python3's email parser read it.
struct Part {
  std::string name, filename, content_type, sha256, text;
  bool has_text = false;  // the data was valid UTF-8
  size_t size = 0;
};

// One request read back from the provider's log. Its strings are copies, so it stays valid after
// the JSON it came from is gone.
struct Logged {
  std::string method, path, body;
  bool multipart = false;  // the body parsed as multipart
  std::vector<Part> parts;
  std::vector<std::pair<std::string, std::string>> headers;
  // Names compare without regard to case, and the first match wins. An empty result means either
  // an absent header or an empty value; has_header tells the two apart.
  std::string header(const std::string &name) const {
    for (auto &h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "";
  }
  bool has_header(const std::string &name) const {
    for (auto &h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

// JSON string literal of a text.
inline std::string quote(const std::string &s) {
  // The escaped text is allocated from this arena, so it is copied into the returned string before
  // the arena is freed.
  morvek_arena_ptr a(morvek_arena_new(0));
  return std::string("\"") + morvek_json_escape_dup_n(a.get(), s.data(), s.size()) + "\"";
}

// One chat-completions delta event as JSON.
inline std::string delta(const std::string &members) { return R"({"choices":[{"delta":{)" + members + "}}]}"; }
// content("hi") gives {"choices":[{"delta":{"content":"hi"}}]}.
inline std::string content(const std::string &text) { return delta("\"content\":" + quote(text)); }

class Provider {
 public:
  explicit Provider(const std::string &script) {
    script_ = dir_.file("script.json");
    log_ = dir_.file("requests.log");
    testkit::write_file(script_, script);
    // Creating an empty log up front lets requests() be called before anything was sent.
    testkit::write_file(log_, "");
    srv_ = std::make_unique<netfix::Server>(
        std::vector<std::string>{"python3", netfix::tool("scripted_provider.py"), "--script", script_, "--log", log_});
  }
  int port() const { return srv_->port(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port()) + "/v1"; }
  // Reads the log from the start on every call, so the result is a snapshot of the requests logged
  // so far, in log order.
  std::vector<Logged> requests() const {
    std::vector<Logged> out;
    std::string text = testkit::read_file(log_);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      // A last line without its newline may still be in the middle of being written, so it is left
      // for a later call.
      if (nl == std::string::npos) break;
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      // Each line has its own arena, so whatever v points to must be copied into l before the
      // iteration ends.
      morvek_arena_ptr a(morvek_arena_new(0));
      const morvek_json_value_t *v = nullptr;
      // A line that does not parse is skipped silently; a test that counts requests sees one
      // fewer.
      if (morvek_json_parse(line.c_str(), line.size(), a.get(), &v) != 0) continue;
      Logged l;
      l.method = morvek_json_as_string(morvek_json_object_get(v, "method"), "");
      l.path = morvek_json_as_string(morvek_json_object_get(v, "path"), "");
      const morvek_json_value_t *b = morvek_json_object_get(v, "body");
      // Pointer and length are used together so that a body with NUL bytes inside is kept whole.
      if (b && b->type == MORVEK_JSON_STRING) l.body.assign(b->string.str, b->string.len);
      const morvek_json_value_t *h = morvek_json_object_get(v, "headers");
      for (size_t i = 0; h && h->type == MORVEK_JSON_OBJECT && i < h->object.count; i++)
        l.headers.emplace_back(h->object.keys[i], morvek_json_as_string(&h->object.values[i], ""));
      const morvek_json_value_t *ps = morvek_json_object_get(v, "parts");
      // The presence of the array decides, so a multipart body with an empty part list still
      // counts as multipart.
      l.multipart = ps && ps->type == MORVEK_JSON_ARRAY;
      for (size_t i = 0; l.multipart && i < ps->array.count; i++) {
        const morvek_json_value_t *e = &ps->array.items[i];
        Part pt;
        pt.name = morvek_json_as_string(morvek_json_object_get(e, "name"), "");
        pt.filename = morvek_json_as_string(morvek_json_object_get(e, "filename"), "");
        pt.content_type = morvek_json_as_string(morvek_json_object_get(e, "content_type"), "");
        pt.sha256 = morvek_json_as_string(morvek_json_object_get(e, "sha256"), "");
        const morvek_json_value_t *t = morvek_json_object_get(e, "text");
        pt.has_text = t && t->type == MORVEK_JSON_STRING;
        if (pt.has_text) pt.text.assign(t->string.str, t->string.len);
        pt.size = (size_t)morvek_json_as_int(morvek_json_object_get(e, "size"), 0);
        l.parts.push_back(pt);
      }
      out.push_back(l);
    }
    return out;
  }

 private:
  // Members are destroyed in reverse order, so the server goes before the directory that holds its
  // script and log. Keep dir_ declared first.
  testkit::TempDir dir_;
  std::string script_, log_;
  std::unique_ptr<netfix::Server> srv_;
};

// A port on 127.0.0.1 with nothing listening.
inline int dead_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  // The port field is still zero, so the kernel picks a free port, and getsockname reads back
  // which one. The socket never listens, and closing it leaves connects to that port refused.
  bind(fd, (struct sockaddr *)&a, sizeof a);
  getsockname(fd, (struct sockaddr *)&a, &l);
  close(fd);
  return ntohs(a.sin_port);
}

// A one-user-message request.
struct Request {
  morvek_api_message_t msg{};
  morvek_api_request_t req;
  explicit Request(const char *text = "hello") {
    morvek_api_request_init(&req);
    msg.role = MORVEK_API_ROLE_USER;
    msg.content = text;
    // The request points at this object's own msg, so a copied Request would still refer to the
    // message of the original. The text is borrowed too and must outlive the call.
    req.messages = &msg;
    req.message_count = 1;
  }
};

// Collects what reaches the callbacks, in order.
struct Seen {
  std::string content, reasoning;
  std::vector<std::string> order;  // "R:text" / "C:text"
  int stop_at_content = -1;        // return -1 from the n-th content call
  int calls = 0;
  pthread_t thread{};
  bool other_thread = false;
};

inline int on_content(const char *text, morvek_api_result_t *, void *user) {
  auto *s = (Seen *)user;
  // Both callbacks share calls and thread, so the first one of either kind sets the thread that
  // all later ones are compared with.
  if (s->calls == 0) s->thread = pthread_self();
  if (!pthread_equal(s->thread, pthread_self())) s->other_thread = true;
  s->calls++;
  s->content += text;
  s->order.push_back(std::string("C:") + text);
  // The limit is compared with the length of order, which includes reasoning texts: with a limit
  // of 2, one reasoning text followed by one content text stops at that content call.
  if (s->stop_at_content >= 0 && (int)s->order.size() >= s->stop_at_content) return -1;
  return 0;
}

inline int on_reasoning(const char *text, morvek_api_result_t *, void *user) {
  auto *s = (Seen *)user;
  if (s->calls == 0) s->thread = pthread_self();
  if (!pthread_equal(s->thread, pthread_self())) s->other_thread = true;
  s->calls++;
  s->reasoning += text;
  s->order.push_back(std::string("R:") + text);
  return 0;
}

// A provider-call test run on both roads: the parameter says whether the
// options carry an API worker pool (true) or the call stays on the caller's
// thread (false). Restores the interrupt flag afterwards.
class Roads : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    old_flag_ = morvek_intr_current();
    // Without a pool, pool_ stays null, and that null in the options selects the caller's thread.
    if (GetParam()) pool_ = morvek_api_pool_new(2, 8, 60000);
  }
  void TearDown() override {
    morvek_api_pool_free(pool_);
    morvek_intr_install(old_flag_);
    // Clears the level so that an interrupt raised in one test does not carry over into the next.
    morvek_sig_interrupt_level = 0;
  }
  morvek_api_options_t options(const std::string &base, int timeout_ms = 10000) {
    morvek_api_options_t o{};
    // Points into the caller's string, so keep the result of Provider::base() in a variable that
    // lives as long as the options are used.
    o.api_base = base.c_str();
    o.api_key = "";
    o.model = "test-model";
    o.timeout_ms = timeout_ms;
    o.api_pool = pool_;
    return o;
  }
  morvek_api_pool_t *pool_ = nullptr;
  volatile int *old_flag_ = nullptr;
};

// Test name suffixes must be made of letters, digits and underscores, hence words in place of the
// raw parameter.
inline std::string road_name(const testing::TestParamInfo<bool> &i) {
  return i.param ? "WorkerPool" : "CallerThread";
}

}  // namespace provfix

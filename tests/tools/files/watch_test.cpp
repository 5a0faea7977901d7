// watch_files through the dispatcher with the session's watcher: a baseline,
// then a created file reported against that token; refused paths with the
// policy's reasons; tokens; and a context without a watcher.
#include <unistd.h>

#include <string>

#include "tools/files/files_env.h"

namespace {

// Drives the watch_files tool through call() and, for cases the schema would stop, through the
// tool's handler directly. Two helpers build the subscribe arguments and parse replies into the
// fixture's arena, so the tests read counters, events and failure reasons as JSON. A changes reply
// carries a token that goes into the next changes call, which makes the event reads a chain
// starting from a baseline. The last test repeats the three actions with the watcher taken out of
// the configuration.
struct WatchFiles : FilesTest {
  // A failed parse is recorded without stopping the test, and the caller then gets the null that v
  // started with.
  const morvek_json_value_t *json(const ToolCall &r) {
    const morvek_json_value_t *v = nullptr;
    EXPECT_EQ(morvek_json_parse(r.out.c_str(), 0, arena, &v), 0) << r.out;
    return v;
  }
  // The paths text goes in raw, so callers quote each string themselves. That also lets a test
  // slip in a wrong type: "\"/etc\",7" becomes "paths":["/etc",7].
  std::string subscribe(const std::string &paths) {
    return R"({"action":"subscribe","paths":[)" + paths + "]}";
  }
};

TEST_F(WatchFiles, BaselineThenCreatedFile) {
  ASSERT_NE(cfg.fswatch, nullptr);
  // This file exists before the subscription, so it belongs to the baseline and must not show up
  // as an event below.
  write("w/existing.txt", "x");
  ToolCall r = call("watch_files", subscribe("\"" + path("w") + "\""));
  ASSERT_EQ(r.rc, 0) << r.out;
  const morvek_json_value_t *v = json(r);
  // The fallback of -1 differs from any expected count, so a missing member fails the check
  // instead of passing as 0.
  EXPECT_EQ(morvek_json_as_int(morvek_json_object_get(v, "added"), -1), 1);
  EXPECT_EQ(morvek_json_as_int(morvek_json_object_get(v, "failed"), -1), 0);
  std::string backend = morvek_json_as_string(morvek_json_object_get(v, "backend"), "");
  EXPECT_TRUE(backend == "inotify" || backend == "polling") << backend;

  r = call("watch_files", R"({"action":"changes","token":0})");
  ASSERT_EQ(r.rc, 0) << r.out;
  v = json(r);
  EXPECT_EQ(morvek_json_as_int(morvek_json_object_get(v, "event_count"), -1), 0);
  int64_t token = morvek_json_as_int(morvek_json_object_get(v, "token"), -1);
  ASSERT_GE(token, 0);

  // Written after the baseline token was taken, so a changes call with that token has to report
  // it.
  write("w/new.txt", "fresh");
  // At most 100 rounds with 50 ms between them, so a missing event fails after roughly five
  // seconds instead of hanging.
  bool seen = false;
  // The watcher notices within its own time; ask again for a while.
  for (int i = 0; i < 100 && !seen; i++) {
    r = call("watch_files", R"({"action":"changes","token":)" + std::to_string(token) + "}");
    ASSERT_EQ(r.rc, 0) << r.out;
    v = json(r);
    const morvek_json_value_t *events = morvek_json_object_get(v, "events");
    // The test on events comes first because a reply without that member must not be dereferenced.
    for (size_t k = 0; events && k < events->array.count; k++) {
      const morvek_json_value_t *e = &events->array.items[k];
      if (std::string(morvek_json_as_string(morvek_json_object_get(e, "path"), "")) == path("w/new.txt") &&
          std::string(morvek_json_as_string(morvek_json_object_get(e, "kind"), "")) == "created")
        seen = true;
    }
    // Move on to the newest token so the next round asks for later events; a reply without a token
    // keeps the old one.
    token = morvek_json_as_int(morvek_json_object_get(v, "token"), token);
    if (!seen) usleep(50 * 1000);
  }
  EXPECT_TRUE(seen) << r.out;

  // Two paths go in but one was subscribed, so removed is 1: an unknown path is neither counted
  // nor an error.
  r = call("watch_files", R"({"action":"unsubscribe","paths":[")" + path("w") + "\",\"" + path("never") + "\"]}");
  EXPECT_EQ(r.out, "{\"action\":\"unsubscribe\",\"removed\":1}");
}

TEST_F(WatchFiles, RefusalsAndTokens) {
  write("ok/file", "");
  // The sole path is refused, so the whole call fails; further down, one good path beside /etc is
  // enough for rc 0.
  ToolCall r = call("watch_files", subscribe("\"/etc\""));
  EXPECT_EQ(r.rc, -1);
  // The subscribe answer is still the handler's text (the error's detail).
  ToolCall inner;
  // json() parses the out member, so the detail text is wrapped in a ToolCall of its own.
  inner.out = r.detail;
  const morvek_json_value_t *v = json(inner);
  EXPECT_EQ(morvek_json_as_int(morvek_json_object_get(v, "added"), -1), 0);
  EXPECT_EQ(morvek_json_as_int(morvek_json_object_get(v, "failed"), -1), 1);
  const morvek_json_value_t *f = morvek_json_array_get(morvek_json_object_get(v, "failures"), 0);
  EXPECT_STREQ(morvek_json_as_string(morvek_json_object_get(f, "reason"), ""),
               "system path blocked (metadata leak via watcher)");
  // Here the fallback is 0, because -1 is the expected value and a missing rc must not look like
  // it.
  EXPECT_EQ(morvek_json_as_int(morvek_json_object_get(f, "rc"), 0), -1);

  r = call("watch_files", subscribe("\"/etc\",\"" + path("ok") + "\",\"\",7"));
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);  // the schema allows strings only
  r = call("watch_files", subscribe("\"/etc\",\"" + path("ok") + "\""));
  EXPECT_EQ(r.rc, 0);
  v = json(r);
  EXPECT_EQ(morvek_json_as_int(morvek_json_object_get(v, "added"), -1), 1);
  EXPECT_EQ(morvek_json_as_int(morvek_json_object_get(v, "failed"), -1), 1);
  r = call("watch_files", subscribe("\"" + env.home() + "\""));
  EXPECT_NE(r.out.find("path outside project (use MORVEK_WRITE_ALLOW_OUTSIDE=1 to override)"), std::string::npos);

  // -1 is an integer and passes the schema, so this refusal comes from the handler's own range
  // check.
  r = call("watch_files", R"({"action":"changes","token":-1})");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.detail, "fs_watch: 'token' must be >= 0 (got -1)");
  r = call("watch_files", R"({"action":"changes","token":3.5})");
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);  // an integer by the schema
  // The handler itself takes a non-integer token as a baseline.
  const morvek_tool_def_t *t = morvek_tools_find("watch_files");
  ASSERT_NE(t, nullptr);
  const morvek_json_value_t *args = nullptr;
  ASSERT_EQ(morvek_json_parse(R"({"action":"changes","token":3.5})", 0, arena, &args), 0);
  morvek_tool_output_t out{};
  // Calling the handler directly skips the schema check, which would have refused 3.5 as it did
  // above.
  ASSERT_EQ(t->handler(args, arena, &cfg, &out, nullptr), 0);
  EXPECT_NE(std::string(out.text).find("\"event_count\":0"), std::string::npos);
  ASSERT_EQ(morvek_json_parse(R"({"action":"rewind"})", 0, arena, &args), 0);
  EXPECT_EQ(t->handler(args, arena, &cfg, &out, nullptr), -1);
  EXPECT_STREQ(out.text, "fs_watch: unknown action 'rewind' (expected subscribe|changes|unsubscribe)");
  ASSERT_EQ(morvek_json_parse("{}", 0, arena, &args), 0);
  EXPECT_EQ(t->handler(args, arena, &cfg, &out, nullptr), -1);
  EXPECT_STREQ(out.text, "fs_watch: 'action' is required");
}

TEST_F(WatchFiles, NoWatcherConfigured) {
  // Work on a copy so the fixture's own configuration keeps its watcher.
  morvek_harness_config_t bare = cfg;
  bare.fswatch = nullptr;
  for (const char *args : {R"({"action":"subscribe","paths":["x"]})", R"({"action":"changes"})",
                           R"({"action":"unsubscribe","paths":["x"]})"}) {
    ToolCall r = call("watch_files", args, &bare);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.detail, "fs_watch: no watcher configured for this session (morvek_harness_config_t.fswatch is NULL)");
  }
  // No context at all.
  morvek_api_tool_call_t tc{};
  tc.id = "c";
  tc.name = "watch_files";
  tc.arguments = R"({"action":"changes"})";
  morvek_tool_result_t res;
  // A null context must give the same refusal as a context whose watcher is null.
  EXPECT_EQ(morvek_tools_dispatch(&tc, arena, nullptr, &res), -1);
  EXPECT_NE(std::string(res.output).find("no watcher configured"), std::string::npos);
}

}  // namespace

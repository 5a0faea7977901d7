// Server-sent-events parser and chat stream accumulator.
#include "net/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/json/json.h"

namespace {

// Receives what the callback sees. With stop_after at -1 the callback never asks to stop; a value
// n makes it do so at the n-th event.
struct Collected {
  std::vector<std::string> data;
  std::vector<std::string> names;
  int stop_after = -1;
};

int collect(const morvek_sse_event_t *ev, void *user) {
  auto *c = (Collected *)user;
  // Copies by length, so tests can compare the events after the feed has returned. An event
  // without a name is stored as "(none)", which keeps both vectors the same length.
  c->data.emplace_back(ev->data, ev->len);
  c->names.emplace_back(ev->name ? ev->name : "(none)");
  if (c->stop_after >= 0 && (int)c->data.size() >= c->stop_after) return -1;
  return 0;
}

// Ties a parser to its arena and its collector. The parser is given the address of got, so a
// Parser must stay where it was built. Caps of 0 select the built-in limits.
struct Parser {
  morvek_arena_ptr arena{morvek_arena_new(0)};
  Collected got;
  morvek_sse_parser_t *p;
  explicit Parser(size_t line_cap = 0, size_t event_cap = 0) {
    p = morvek_sse_parser_new(arena.get(), collect, &got, line_cap, event_cap);
  }
  int feed(const std::string &s) { return morvek_sse_parser_feed(p, s.data(), s.size()); }
};

struct ParseCase {
  const char *name;
  std::string stream;
  std::vector<std::string> events;
  int truncated;
};

TEST(SseParser, Table) {
  const std::string long_value(65535 - 5, 'x');  // "data:" + value = 65535 bytes, the longest kept line
  // A raw newline inside an open JSON string does not end the line but becomes the two characters
  // \n, and an escaped quote does not close the string. A bare JSON line counts as data only if
  // the event has none yet. In the last row the 65536-byte line is dropped whole and sets the
  // truncated flag, so the event holds just "z".
  const ParseCase cases[] = {
      {"no space", "data:abc\n\n", {"abc"}, 0},
      {"one space", "data: abc\n\n", {"abc"}, 0},
      {"two spaces keep one", "data:  abc\n\n", {" abc"}, 0},
      {"crlf lines", "data: a\r\n\r\n", {"a"}, 0},
      {"two data lines joined", "data: a\ndata: b\n\n", {"a\nb"}, 0},
      {"empty data dispatches", "data:\n\n", {""}, 0},
      {"empty line alone", "\n\n", {}, 0},
      {"comment and id dropped", ": hi\nid: 3\nretry: 10\ndata: x\n\n", {"x"}, 0},
      {"bare json line", "{\"a\":1}\n\n", {"{\"a\":1}"}, 0},
      {"bare json after data dropped", "data: x\n{\"a\":1}\n\n", {"x"}, 0},
      {"newline inside json string", "data: {\"t\":\"a\nb\"}\n\n", {"{\"t\":\"a\\nb\"}"}, 0},
      {"escaped quote keeps string open", "data: {\"t\":\"a\\\"\nb\"}\n\n", {"{\"t\":\"a\\\"\\nb\"}"}, 0},
      {"longest line kept", "data:" + long_value + "\n\n", {long_value}, 0},
      {"one byte more dropped", "data:" + long_value + "y\ndata: z\n\n", {"z"}, 1},
  };
  for (const ParseCase &c : cases) {
    Parser ps;
    ASSERT_NE(ps.p, nullptr);
    EXPECT_EQ(ps.feed(c.stream), 0) << c.name;
    EXPECT_EQ(ps.got.data, c.events) << c.name;
    EXPECT_EQ(morvek_sse_parser_truncated(ps.p), c.truncated) << c.name;
  }
}

TEST(SseParser, EveryBlockSplitGivesSameEvents) {
  const std::string stream =
      "event: delta\r\ndata: {\"c\":\"h\xc3\xa9llo\"}\r\n\r\ndata: [DONE]\r\n\r\n";
  // The cuts fall between CR and LF and inside the two-byte é as well; the first and last ones
  // feed an empty block. The parser must therefore carry partial lines over from one call to the
  // next.
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    Parser ps;
    EXPECT_EQ(ps.feed(stream.substr(0, cut)), 0);
    EXPECT_EQ(ps.feed(stream.substr(cut)), 0);
    ASSERT_EQ(ps.got.data.size(), 2u) << cut;
    EXPECT_EQ(ps.got.data[0], "{\"c\":\"h\xc3\xa9llo\"}");
    EXPECT_EQ(ps.got.names[0], "delta");
    EXPECT_EQ(ps.got.names[1], "(none)");  // the name does not carry over
  }
}

TEST(SseParser, EventOverCapStopsFeed) {
  // 100 data bytes exceed the event cap of 64 while the line itself is within its limit. The
  // remainder of the block, with "after", is discarded along with the event: the later feed
  // delivers "next" as the only one.
  Parser ps(0, 64);
  std::string big = "data: " + std::string(100, 'a') + "\n\ndata: after\n\n";
  EXPECT_EQ(ps.feed(big), MORVEK_API_ERR_STOPPED);
  EXPECT_TRUE(ps.got.data.empty());
  EXPECT_EQ(morvek_sse_parser_truncated(ps.p), 1);
  // The parser is usable again after the stop.
  EXPECT_EQ(ps.feed("data: next\n\n"), 0);
  ASSERT_EQ(ps.got.data.size(), 1u);
  EXPECT_EQ(ps.got.data[0], "next");
}

TEST(SseParser, CallbackStopAndInterrupt) {
  Parser ps;
  ps.got.stop_after = 1;
  // The first event was delivered before the callback refused to go on; the second, in the same
  // block, never arrives.
  EXPECT_EQ(ps.feed("data: a\n\ndata: b\n\n"), MORVEK_API_ERR_STOPPED);
  EXPECT_EQ(ps.got.data.size(), 1u);

  Parser pi;
  volatile int flag = 1;
  // The installed pointer outlives this function while the flag is a local variable, so the old
  // one is saved and put back.
  volatile int *old = morvek_intr_current();
  morvek_intr_install(&flag);
  EXPECT_EQ(pi.feed("data: a\n\n"), -4);
  morvek_intr_install(old);
  EXPECT_TRUE(pi.got.data.empty());
  // A length of 0 is a valid feed that does nothing, whatever the pointer refers to.
  EXPECT_EQ(morvek_sse_parser_feed(pi.p, "x", 0), 0);
}

// ---- Accumulator -------------------------------------------------------------

struct Acc {
  // The result's text goes to this arena; the other one serves as working space for a single
  // chunk.
  morvek_arena_ptr arena{morvek_arena_new(0)};
  morvek_arena_ptr scratch{morvek_arena_new(0)};
  morvek_api_result_t r{};
  int apply(const std::string &data) {
    morvek_sse_event_t ev = {nullptr, data.c_str(), data.size()};
    return morvek_api_chat_chunk_ex(&ev, scratch.get(), arena.get(), &r);
  }
};

// Text pieces are appended across chunks, and both spellings of the reasoning field feed one text,
// while the key and the fingerprint keep the first value seen. A chunk that is not JSON is skipped
// with 0; only the "[DONE]" mark returns 1.
TEST(ChatChunk, ContentReasoningUsageAndDone) {
  Acc a;
  EXPECT_EQ(a.apply(R"({"choices":[{"delta":{"reasoning_content":"think ","content":"Hi"}}],"system_fingerprint":"fp1"})"), 0);
  EXPECT_EQ(a.apply(R"({"choices":[{"delta":{"reasoning":"more","content":" there","refusal":"no"}}],"system_fingerprint":"fp2"})"), 0);
  EXPECT_EQ(a.apply("not json"), 0);
  EXPECT_EQ(a.apply(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":3},"completion_tokens_details":{"reasoning_tokens":0}}})"), 0);
  EXPECT_EQ(a.apply("[DONE]"), 1);
  EXPECT_STREQ(a.r.content, "Hi there");
  EXPECT_EQ(a.r.content_len, 8u);
  EXPECT_STREQ(a.r.reasoning, "think more");
  EXPECT_STREQ(a.r.reasoning_key, "reasoning_content");
  EXPECT_STREQ(a.r.refusal, "no");
  EXPECT_STREQ(a.r.system_fingerprint, "fp1");
  EXPECT_STREQ(a.r.finish_reason, "stop");
  EXPECT_EQ(a.r.prompt_tokens, 12);
  EXPECT_EQ(a.r.completion_tokens, 5);
  EXPECT_EQ(a.r.cached_tokens, 3);
  EXPECT_EQ(a.r.reasoning_tokens, 0);
}

TEST(ChatChunk, InterleavedToolCallsAssembleValidJson) {
  Acc a;
  // Pieces are joined by index, not by order of arrival: for index 0, {"pa and th":"a.c" and }
  // give {"path":"a.c"}. The id and name come only with the first piece and must survive the later
  // ones.
  const char *chunks[] = {
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","function":{"name":"read_file","arguments":"{\"pa"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"grep","arguments":"{\"pat"}, "extra_content":{"google":{"thought_signature":"sig-b"}}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"th\":\"a.c\""}},{"index":1,"function":{"arguments":"tern\":"}}]}}]})",
      // The last pieces arrive together with the finish reason.
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"}"}},{"index":1,"function":{"arguments":"\"x\"}"}}]},"finish_reason":"tool_calls"}]})",
  };
  for (const char *c : chunks) a.apply(c);
  // Has to run after the last chunk, because the arguments can be judged as JSON only once they
  // are complete.
  morvek_api_chat_finish(&a.r, a.scratch.get());
  ASSERT_EQ(a.r.tool_call_count, 2u);
  EXPECT_STREQ(a.r.tool_calls[0].id, "call_a");
  EXPECT_STREQ(a.r.tool_calls[0].name, "read_file");
  EXPECT_STREQ(a.r.tool_calls[0].arguments, "{\"path\":\"a.c\"}");
  EXPECT_EQ(a.r.tool_calls[0].invalid, 0);
  EXPECT_STREQ(a.r.tool_calls[1].arguments, "{\"pattern\":\"x\"}");
  EXPECT_EQ(a.r.tool_calls[1].invalid, 0);
  EXPECT_STREQ(a.r.tool_calls[1].thought_signature, "sig-b");
  EXPECT_STREQ(a.r.finish_reason, "tool_calls");
}

TEST(ChatChunk, IndexRulesAndIncompleteArguments) {
  Acc a;
  a.apply(R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c2","function":{"name":"f","arguments":"{\"a\":"}}]}}]})");
  // These three are ignored. Were 100000000 accepted, the array would have to grow to that many
  // records, since a call's index is its place in the array.
  a.apply(R"({"choices":[{"delta":{"tool_calls":[{"index":-1,"id":"neg"},{"index":128,"id":"far"},{"index":100000000,"id":"huge"}]}}]})");
  a.apply(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})");
  morvek_api_chat_finish(&a.r, a.scratch.get());
  ASSERT_EQ(a.r.tool_call_count, 3u);  // indexes 0 and 1 are empty records
  EXPECT_EQ(a.r.tool_calls[0].id, nullptr);
  EXPECT_EQ(a.r.tool_calls[0].invalid, 0);  // no arguments: "{}"
  EXPECT_STREQ(a.r.tool_calls[2].id, "c2");
  // Incomplete arguments do not remove the call; it stays in the list, marked invalid.
  EXPECT_EQ(a.r.tool_calls[2].invalid, 1);  // "{\"a\":" never completed
}

TEST(ChatChunk, AppendTextForms) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  const char *t = nullptr;
  size_t len = 0;
  ASSERT_NE(morvek_api_append_text(arena.get(), &t, &len, "ab", 2), nullptr);
  ASSERT_NE(morvek_api_append_text(arena.get(), &t, &len, "cd", 2), nullptr);
  EXPECT_STREQ(t, "abcd");
  EXPECT_EQ(len, 4u);
  morvek_api_result_t r{};
  // Growing sets a minimum count: asking for 2 after 3 leaves the three records in place.
  EXPECT_EQ(morvek_api_grow_tool_calls(arena.get(), &r, 3), 0);
  EXPECT_EQ(r.tool_call_count, 3u);
  EXPECT_EQ(morvek_api_grow_tool_calls(arena.get(), &r, 2), 0);
  EXPECT_EQ(r.tool_call_count, 3u);
}

// A 1 MiB reply in 100k deltas must cost the call's arena a few MiB, not
// the square of the reply's length.
TEST(ChatChunk, ManyDeltasStayLinear) {
  // Each event adds 10 bytes of content and one of reasoning, giving 1000000 and 100000. Copying
  // the whole text at each append would use about 50 GB of arena, far beyond the 8 MiB bound. The
  // 64 KiB bound on the scratch arena is less than one byte per event, so its memory must be
  // reused between chunks.
  Acc a;
  std::string piece(10, 'x');
  std::string ev = R"({"choices":[{"delta":{"content":")" + piece + R"(","reasoning":"r"}}]})";
  for (int i = 0; i < 100000; i++) a.apply(ev);
  EXPECT_EQ(a.r.content_len, 1000000u);
  EXPECT_EQ(a.r.reasoning_len, 100000u);
  EXPECT_LT(morvek_arena_used(a.arena.get()), 8u * 1024 * 1024);
  EXPECT_LT(morvek_arena_used(a.scratch.get()), 64u * 1024);
}

}  // namespace

// The two assembly paths of a chat reply, whole (non-streamed) and from
// stream deltas, read the same members through the same readers; this table
// feeds each case to both and pins exactly where their rules still differ.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "net/reply_internal.h"
#include "net/sse.h"

namespace {

// Runs each table case through the whole-reply parser and the stream-delta parser and compares the
// results field by field. members and tail build the JSON that both forms share, and the test
// wraps it as a message or as a delta. fields then flattens each result into a map of text, and
// the keys whose text differs must equal the differ set of the case. A new difference therefore
// fails the test, and so does a listed one that has disappeared. Both parsers work in one arena,
// which stays alive until the maps are built.
struct Case {
  const char *label;
  std::string message;             // members of the message / delta, without tool calls
  std::vector<std::string> calls;  // tool-call elements, without "index"
  std::string finish;              // finish_reason member of the choice, or ""
  std::string usage;               // usage member of the reply, or ""
  std::set<std::string> differ;    // fields in which the two results differ
};

// Null becomes the bare word null and an empty string becomes a pair of quotes, so a missing field
// and an empty one count as different.
std::string text_or_null(const char *s, size_t len) { return s ? "\"" + std::string(s, len) + "\"" : "null"; }
std::string text_or_null(const char *s) { return s ? text_or_null(s, strlen(s)) : "null"; }

std::map<std::string, std::string> fields(const morvek_api_result_t &r) {
  std::map<std::string, std::string> f;
  f["content"] = text_or_null(r.content, r.content_len);
  f["reasoning"] = text_or_null(r.reasoning, r.reasoning_len);
  f["reasoning_key"] = text_or_null(r.reasoning_key);
  f["refusal"] = text_or_null(r.refusal, r.refusal_len);
  f["system_fingerprint"] = text_or_null(r.system_fingerprint);
  f["finish_reason"] = text_or_null(r.finish_reason);
  // The four counters form one field: the usage case reads "3/4/1/2".
  f["usage"] = std::to_string(r.prompt_tokens) + "/" + std::to_string(r.completion_tokens) + "/" +
               std::to_string(r.cached_tokens) + "/" + std::to_string(r.reasoning_tokens);
  f["tool_call_count"] = std::to_string(r.tool_call_count);
  for (size_t i = 0; i < r.tool_call_count; i++) {
    const morvek_api_tool_call_t &tc = r.tool_calls[i];
    // Gives keys such as call0.arguments, the spelling that the differ sets in the table must use.
    std::string k = "call" + std::to_string(i) + ".";
    f[k + "id"] = text_or_null(tc.id);
    f[k + "name"] = text_or_null(tc.name);
    f[k + "arguments"] = text_or_null(tc.arguments, tc.arguments_len);
    f[k + "invalid"] = std::to_string(tc.invalid);
    f[k + "signature"] = text_or_null(tc.thought_signature);
  }
  return f;
}

// Joins the plain members and the tool calls with a comma only when both are there, since a stray
// comma would make the JSON invalid.
std::string members(const Case &c, bool with_index) {
  std::string m = c.message;
  if (!c.calls.empty()) {
    if (!m.empty()) m += ",";
    m += "\"tool_calls\":[";
    for (size_t i = 0; i < c.calls.size(); i++) {
      if (i) m += ",";
      m += "{";
      // Stream deltas name the call they belong to by index, which a whole reply does not need. An
      // empty element becomes {"index":0} without a trailing comma.
      if (with_index) m += "\"index\":" + std::to_string(i) + (c.calls[i].empty() ? "" : ",");
      m += c.calls[i] + "}";
    }
    m += "]";
  }
  return m;
}

// Continues after the closed message or delta: finish lands inside the choice and usage beside the
// choices array. With only a stop reason the result is ,"finish_reason":"stop"}]}.
std::string tail(const Case &c) {
  std::string t = c.finish.empty() ? "" : "," + c.finish;
  t += "}]";
  if (!c.usage.empty()) t += "," + c.usage;
  return t + "}";
}

// The usage slot takes any top-level member, which is how the second case passes a system
// fingerprint.
const Case s_cases[] = {
    {"plain content", R"("content":"hi")", {}, "", "", {}},
    {"refusal and fingerprint", R"("refusal":"no")", {}, "", R"("system_fingerprint":"fp")", {}},
    {"usage counts", R"("content":"x")", {}, "",
     R"("usage":{"prompt_tokens":3,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":1},)"
     R"("completion_tokens_details":{"reasoning_tokens":2}})",
     {}},
    {"finish reason", R"("content":"x")", {}, R"("finish_reason":"stop")", "", {}},
    {"one tool call with a nested signature", "",
     {R"("id":"c1","function":{"name":"read","arguments":"{\"p\":1}"},)"
      R"("extra_content":{"google":{"thought_signature":"sig"}})"},
     R"("finish_reason":"tool_calls")", "", {}},
    {"signature at the element", "", {R"("id":"c1","function":{"name":"f","arguments":"{}"},"thoughtSignature":"s2")"},
     "", "", {}},
    {"invalid arguments are flagged by both", "", {R"("id":"c1","function":{"name":"f","arguments":"{"})"}, "", "",
     {}},
    {"two tool calls", "",
     {R"("id":"a","function":{"name":"f","arguments":"{}"})", R"("id":"b","function":{"name":"g","arguments":"[]"})"},
     "", "", {}},
    // Where the Parts fix different rules for the two paths:
    {"empty content is kept whole, skipped as a delta", R"("content":"")", {}, "", "", {"content"}},
    {"both reasoning members: whole takes the first, deltas append both",
     R"("reasoning":"r","reasoning_content":"c")", {}, "", "", {"reasoning"}},
    {"an empty reasoning member hides reasoning_content in a whole reply",
     R"("reasoning":"","reasoning_content":"c")", {}, "", "", {"reasoning", "reasoning_key"}},
    {"missing arguments read as {} only in a whole reply", "", {R"("id":"c1","function":{"name":"f"})"}, "", "",
     {"call0.arguments"}},
    {"an empty finish reason is kept only whole", R"("content":"x")", {}, R"("finish_reason":"")", "",
     {"finish_reason"}},
};

TEST(Reply, WholeReplyAgainstDeltasShowsExactlyTheKnownDifferences) {
  for (const Case &c : s_cases) {
    SCOPED_TRACE(c.label);
    morvek_arena_ptr arena(morvek_arena_new(0));
    std::string whole = R"({"choices":[{"message":{)" + members(c, false) + "}" + tail(c);
    morvek_api_result_t w{};
    morvek_reply_parse_whole(whole.data(), whole.size(), arena.get(), &w);

    std::string event = R"({"choices":[{"delta":{)" + members(c, true) + "}" + tail(c);
    // Starts zeroed because the chunk reader adds to the result; here a single event carries the
    // complete reply.
    morvek_api_result_t s{};
    morvek_sse_event_t ev = {nullptr, event.c_str(), event.size()};
    ASSERT_EQ(morvek_api_chat_chunk(&ev, arena.get(), &s), 0);
    // Must follow the last event and come before the fields are read.
    morvek_api_chat_finish(&s, nullptr);

    std::map<std::string, std::string> fw = fields(w), fs = fields(s);
    std::set<std::string> differ;
    for (auto &[k, v] : fw) {
      // A key missing on the stream side is created here as an empty string. No value made by
      // fields is empty, so it counts as a difference.
      if (fs[k] != v) differ.insert(k);
    }
    // The second pass finds keys that only the stream side has, such as those of an extra tool
    // call.
    for (auto &[k, v] : fs) {
      if (!fw.count(k)) differ.insert(k);
    }
    EXPECT_EQ(differ, c.differ) << "whole: " << whole << "\nevent: " << event;
    // Agreement must not come from both paths reading nothing.
    if (c.message.find("\"content\":\"x\"") != std::string::npos) {
      // Checking the whole side is enough: none of the cases with this content lists it in differ,
      // so the comparison above ties the stream side to the same value.
      EXPECT_EQ(fw["content"], "\"x\"");
    }
  }
}

}  // namespace

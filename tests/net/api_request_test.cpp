// Request bodies of both dialects, compared byte for byte.
#include <gtest/gtest.h>

#include <math.h>

#include <functional>
#include <string>

#include "net/api.h"

namespace {

// One row of the table: fill changes a prepared request and its options, then chat and responses
// hold the exact bytes each dialect must give. Since whole strings are compared, the order of the
// JSON members counts too. A null chat skips that dialect, as the rows about extra tools do.
struct BodyCase {
  const char *name;
  // Runs after the request has been initialised and the model set to "m", so a row sets just what
  // it tests. It gets the options as well, because some members depend on what the provider
  // supports.
  std::function<void(morvek_api_request_t &, morvek_api_options_t &)> fill;
  const char *chat;
  const char *responses;  // NULL: not compared
};

const morvek_api_message_t s_user_hi[] = {{MORVEK_API_ROLE_USER, "hi", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr}};
// The second tool has no description: the chat body writes it as "" while the Responses body
// leaves the member out. The parameters are JSON text that goes into the body as an object, not as
// a quoted string.
const morvek_api_tool_def_t s_tools[] = {{"read_file", "Read a file", R"({"type":"object"})"}, {"ls", nullptr, "{}"}};
// One part of each kind used here. The chat body nests the data in an object named after the type,
// while the Responses body puts it flat beside an input_ type name.
const morvek_api_content_part_t s_parts[] = {
    {MORVEK_API_PART_TEXT, "look", nullptr, nullptr, nullptr, nullptr},
    {MORVEK_API_PART_IMAGE, nullptr, "data:image/png;base64,AA==", "high", nullptr, nullptr},
    {MORVEK_API_PART_FILE_DATA, nullptr, "data:application/pdf;base64,JV==", nullptr, nullptr, nullptr},
    {MORVEK_API_PART_FILE_ID, nullptr, nullptr, nullptr, "file-1", nullptr},
    {MORVEK_API_PART_AUDIO, nullptr, "data:audio/wav;base64,UklG", nullptr, nullptr, "wav"},
};
const morvek_api_message_t s_parts_msg[] = {{MORVEK_API_ROLE_USER, nullptr, s_parts, 5, nullptr, nullptr, nullptr, 0, nullptr}};
// The 12 is the length of the arguments text without its NUL. The second call is all null and must
// still give valid JSON: id and name become "" and the arguments become "{}".
const morvek_api_tool_call_t s_calls[] = {{"c1", "read_file", "{\"path\":\"a\"}", 12, 0, "sig", 0},
                                          {nullptr, nullptr, nullptr, 0, 0, nullptr, 0}};
// For Responses the system texts are joined as instructions "A\n\nB" and the empty developer text
// adds nothing, while chat keeps each as a message. Reasoning comes back in the chat body under
// "reasoning_content" but not under "thinking". The assistant message without content gives "" in
// chat and just its call in Responses. Role 9 is written as user in chat and is absent from
// Responses.
const morvek_api_message_t s_conv[] = {
    {MORVEK_API_ROLE_SYSTEM, "A", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
    {MORVEK_API_ROLE_SYSTEM, "B", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
    {MORVEK_API_ROLE_DEVELOPER, "", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
    {MORVEK_API_ROLE_USER, "q", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
    {MORVEK_API_ROLE_ASSISTANT, "ok", nullptr, 0, "hmm", "reasoning_content", s_calls, 2, nullptr},
    {MORVEK_API_ROLE_ASSISTANT, nullptr, nullptr, 0, "x", "thinking", s_calls, 1, nullptr},
    {MORVEK_API_ROLE_TOOL, "out", nullptr, 0, nullptr, nullptr, nullptr, 0, ""},
    {9, "odd", nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
};

// Gives the request the shared one-message conversation. The request holds a pointer, so the array
// has to outlive the fill call, which is why it is at file scope.
void user_hi(morvek_api_request_t &r) {
  r.messages = s_user_hi;
  r.message_count = 1;
}

const BodyCase s_cases[] = {
    {"minimal", [](auto &r, auto &) { user_hi(r); },
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})",
     R"({"model":"m","input":[{"role":"user","content":"hi"}],"stream":true,"store":false})"},
    {"tools and choice",
     [](auto &r, auto &) {
       user_hi(r);
       r.tools = s_tools;
       r.tool_count = 2;
       r.tool_choice = "required";
       r.parallel_tool_calls = 1;
       // Without streaming, neither body has a "stream" member at all, not even a false one.
       r.no_stream = 1;
     },
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"read_file","description":"Read a file","parameters":{"type":"object"}}},{"type":"function","function":{"name":"ls","description":"","parameters":{}}}],"tool_choice":"required","parallel_tool_calls":true})",
     R"({"model":"m","input":[{"role":"user","content":"hi"}],"tools":[{"type":"function","name":"read_file","description":"Read a file","parameters":{"type":"object"}},{"type":"function","name":"ls","parameters":{}}],"tool_choice":"required","parallel_tool_calls":true,"store":false})"},
    {"no tools: no tool choice; parallel false",
     [](auto &r, auto &) {
       user_hi(r);
       // Set on purpose with no tools in the request: the choice must be dropped, as there is
       // nothing to choose from.
       r.tool_choice = "required";
       // Here 1 means true and -1 means false. Unlike the tool choice, this member is written even
       // when there are no tools.
       r.parallel_tool_calls = -1;
       // Drops "stream_options" alone; "stream":true stays.
       r.no_stream_options = 1;
     },
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"parallel_tool_calls":false,"stream":true})", nullptr},
    {"parallel calls off for the provider",
     [](auto &r, auto &o) {
       user_hi(r);
       r.parallel_tool_calls = -1;
       // The provider's setting beats the request's: the member is left out entirely, where the -1
       // above would have written false.
       o.supports_parallel_tool_calls = -1;
       r.tools = s_tools;
       r.tool_count = 1;
       // Suppresses "tool_choice" even though the body has a tool.
       r.no_tool_choice = 1;
       r.no_stream = 1;
     },
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function","function":{"name":"read_file","description":"Read a file","parameters":{"type":"object"}}}]})",
     nullptr},
    {"max_completion_tokens wins; seed 0; penalties",
     [](auto &r, auto &) {
       user_hi(r);
       r.no_stream = 1;
       r.max_tokens = 100;
       // Larger than max_tokens and set together with it, so the body shows which one won.
       // Responses sends the same 200 as "max_output_tokens".
       r.max_completion_tokens = 200;
       // Zero is a real seed and must reach the chat body; -1 is the value for unset, as the next
       // row shows.
       r.seed = 0;
       r.temperature = 0.5;
       // A zero penalty is left out of the body, while the 0.25 below is written.
       r.frequency_penalty = 0.0;
       r.presence_penalty = 0.25;
       // 0.9 has no exact binary form, so it is printed with 17 significant digits as
       // 0.90000000000000002. 0.5 and 0.25 are exact and stay short.
       r.top_p = 0.9;
       r.logprobs = 1;
       r.top_logprobs = 2;
       r.n = 1;
       r.stop = "END";
       r.user = "u1";
       r.service_tier = "flex";
       // Reaches the chat body alone; the Responses body of this row still says "store":false.
       r.store = 1;
       // Like the logit bias below, this is JSON text placed in the body as an object.
       r.metadata = R"({"k":"v"})";
       r.logit_bias = R"({"50256":-100})";
       r.reasoning_effort = "low";
     },
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"temperature":0.5,"max_completion_tokens":200,"seed":0,"reasoning_effort":"low","store":true,"metadata":{"k":"v"},"presence_penalty":0.25,"logit_bias":{"50256":-100},"logprobs":true,"top_logprobs":2,"n":1,"stop":"END","top_p":0.90000000000000002,"user":"u1","service_tier":"flex"})",
     R"({"model":"m","input":[{"role":"user","content":"hi"}],"store":false,"temperature":0.5,"max_output_tokens":200,"reasoning":{"effort":"low"}})"},
    {"max_tokens alone; seed -1 unset",
     [](auto &r, auto &) {
       user_hi(r);
       r.no_stream = 1;
       // With no max_completion_tokens the chat body keeps the "max_tokens" name, and Responses
       // takes the 100 as its "max_output_tokens".
       r.max_tokens = 100;
       r.seed = -1;
     },
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":100})",
     R"({"model":"m","input":[{"role":"user","content":"hi"}],"store":false,"max_output_tokens":100})"},
    {"json schema format",
     [](auto &r, auto &) {
       user_hi(r);
       r.no_stream = 1;
       r.response_format = "json_schema";
       r.json_schema_name = "out";
       r.json_schema = R"({"type":"object"})";
       r.json_schema_strict = 1;
       // Turns "store" to true in the Responses body, where the other rows have false. The chat
       // body carries neither this id nor the encrypted reasoning.
       r.previous_response_id = "resp_1";
       r.encrypted_reasoning = "enc";
     },
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"response_format":{"type":"json_schema","json_schema":{"name":"out","schema":{"type":"object"},"strict":true}}})",
     R"({"model":"m","input":[{"role":"user","content":"hi"}],"store":true,"previous_response_id":"resp_1","reasoning":{"encrypted_content":"enc"},"text":{"format":{"type":"json_schema","name":"out","schema":{"type":"object"},"strict":true}}})"},
    {"all content part kinds",
     [](auto &r, auto &) {
       r.messages = s_parts_msg;
       r.message_count = 1;
       r.no_stream = 1;
     },
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA==","detail":"high"}},{"type":"file","file":{"file_data":"data:application/pdf;base64,JV=="}},{"type":"file","file":{"file_id":"file-1"}},{"type":"input_audio","input_audio":{"data":"data:audio/wav;base64,UklG"}}]}]})",
     R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"data:image/png;base64,AA==","detail":"high"},{"type":"input_file","file_data":"data:application/pdf;base64,JV=="},{"type":"input_file","file_id":"file-1"},{"type":"input_audio","audio":"data:audio/wav;base64,UklG"}]}],"store":false})"},
    {"conversation echo",
     [](auto &r, auto &) {
       r.messages = s_conv;
       // Must match the number of entries in s_conv; a new message there needs a new count here.
       r.message_count = 8;
       r.no_stream = 1;
     },
     R"({"model":"m","messages":[{"role":"system","content":"A"},{"role":"system","content":"B"},{"role":"developer","content":""},{"role":"user","content":"q"},{"role":"assistant","content":"ok","reasoning_content":"hmm","tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"},"extra_content":{"google":{"thought_signature":"sig"}}},{"id":"","type":"function","function":{"name":"","arguments":"{}"}}]},{"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"},"extra_content":{"google":{"thought_signature":"sig"}}}]},{"role":"tool","content":"out","tool_call_id":""},{"role":"user","content":"odd"}]})",
     R"({"model":"m","instructions":"A\n\nB","input":[{"role":"user","content":"q"},{"role":"assistant","content":"ok"},{"type":"function_call","call_id":"c1","name":"read_file","arguments":"{\"path\":\"a\"}","extra_content":{"google":{"thought_signature":"sig"}}},{"type":"function_call","call_id":"","name":"","arguments":"{}"},{"type":"function_call","call_id":"c1","name":"read_file","arguments":"{\"path\":\"a\"}","extra_content":{"google":{"thought_signature":"sig"}}},{"type":"function_call_output","call_id":"","output":"out"}],"store":false})"},
    {"extra tools appended",
     [](auto &r, auto &) {
       user_hi(r);
       r.no_stream = 1;
       // The array's entries become the "tools" of the body although the request has no tools of
       // its own. They count as tools for the choice too, which then defaults to "auto".
       r.extra_tools = R"([{"type":"web_search"}])";
     },
     nullptr,
     R"({"model":"m","input":[{"role":"user","content":"hi"}],"tools":[{"type":"web_search"}],"tool_choice":"auto","store":false})"},
    {"extra tools keep a NUL inside a string",
     [](auto &r, auto &) {
       user_hi(r);
       r.no_stream = 1;
       r.extra_tools = R"([{"type":"x","name":"a\u0000b"}])";
     },
     nullptr,
     R"({"model":"m","input":[{"role":"user","content":"hi"}],"tools":[{"type":"x","name":"a\u0000b"}],"tool_choice":"auto","store":false})"},
};

// Builds each row's body twice: through the dialect's own function, to compare the text, and
// through morvek_api_build_body, to check that the dialect switch picks the same one by its
// length.
TEST(ApiRequestBody, Table) {
  for (const BodyCase &c : s_cases) {
    morvek_arena_ptr arena(morvek_arena_new(0));
    morvek_api_request_t r;
    // Needed before fill because zeroed memory is not an unset request: a seed of 0, for one,
    // would be sent.
    morvek_api_request_init(&r);
    morvek_api_options_t o{};
    o.model = "m";
    c.fill(r, o);
    if (c.chat) {
      const char *b = morvek_api_chat_body(arena.get(), &o, &r);
      ASSERT_NE(b, nullptr) << c.name;
      EXPECT_EQ(std::string(b), c.chat) << c.name;
      size_t n = 0;
      // The options start zeroed, so api_mode is 0 and selects chat. The length excludes the NUL.
      EXPECT_EQ(morvek_api_build_body(&o, &r, arena.get(), &n), 0);
      EXPECT_EQ(n, strlen(c.chat)) << c.name;
    }
    if (c.responses) {
      const char *b = morvek_api_responses_body(arena.get(), &o, &r);
      ASSERT_NE(b, nullptr) << c.name;
      EXPECT_EQ(std::string(b), c.responses) << c.name;
      // Set only after the chat checks, since both halves share these options and the mode would
      // otherwise turn the chat length check into a Responses one.
      o.api_mode = 1;
      size_t n = 0;
      EXPECT_EQ(morvek_api_build_body(&o, &r, arena.get(), &n), 0);
      EXPECT_EQ(n, strlen(c.responses)) << c.name;
    }
  }
}

// Each call lacks one argument. The builders answer with an error code, while the chat body
// function, which returns the text itself, answers with null.
TEST(ApiRequestBody, NullArgumentsRefused) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_request_t r;
  morvek_api_request_init(&r);
  morvek_api_options_t o{};
  size_t n = 7;
  EXPECT_EQ(morvek_api_build_body(nullptr, &r, arena.get(), &n), MORVEK_API_ERR_REQUEST);
  EXPECT_EQ(morvek_api_build_body(&o, nullptr, arena.get(), &n), MORVEK_API_ERR_REQUEST);
  EXPECT_EQ(morvek_api_build_responses_body(&o, &r, nullptr, &n), MORVEK_API_ERR_REQUEST);
  EXPECT_EQ(morvek_api_chat_body(nullptr, &o, &r), nullptr);
}

}  // namespace

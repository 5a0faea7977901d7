// Model list endpoint: list bodies, the list and one model's description
// over the wire, refusals before any traffic, and the silent prefetch.
#include "net/api_models.h"

#include <gtest/gtest.h>

#include <string>

#include "net/model_caps.h"
#include "net/provider_fixture.h"

namespace {

using provfix::Provider;

// Checks the model list code first on plain strings and then through a Provider that scripts
// replies per path. Parsing a list or a description also records context windows and vision
// support in the shared capability table, so the tests clear it around such calls. Parsed strings
// are tied to the arena, which lives to the end of the test. options() keeps pointers into the
// base string, so the caller must hold that string for as long as the options are used.
morvek_api_options_t options(const std::string &base, const char *model = "m-info") {
  morvek_api_options_t o{};
  o.api_base = base.c_str();
  o.api_key = "";
  o.model = model;
  o.timeout_ms = 10000;
  return o;
}

TEST(ModelList, ParseBodies) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_model_list_t list;
  // Each body fails for the lack of a complete object with a "data" array: empty text, the wrong
  // outer type, no data, data of the wrong type, or a cut-off end.
  for (const char *bad : {"", "[]", "{}", R"({"data":{}})", R"({"data":[)", "null"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(morvek_api_parse_model_list(bad, strlen(bad), arena.get(), &list), MORVEK_API_ERR_PARSE);
  }
  // The length is passed by hand and matches the 11 characters of the body. An empty list is a
  // success with count 0, not a parse error.
  ASSERT_EQ(morvek_api_parse_model_list(R"({"data":[]})", 11, arena.get(), &list), 0);
  EXPECT_EQ(list.count, 0u);
  morvek_model_caps_clear();
  std::string body = R"({"data":[{"id":"list-a","owned_by":"me","object":"model","created":1700000000.75,)"
                     R"("context_length":262144},{"owned_by":7},"not an object",{"id":"list-b","created":12}]})";
  ASSERT_EQ(morvek_api_parse_model_list(body.c_str(), body.size(), arena.get(), &list), 0);
  // Entries without a usable id keep their place with empty strings. The count is thus 4, and an
  // index matches the position in the reply.
  ASSERT_EQ(list.count, 4u);
  EXPECT_STREQ(list.ids[0], "list-a");
  EXPECT_STREQ(list.infos[0].owned_by, "me");
  EXPECT_STREQ(list.infos[0].object, "model");
  // A fractional timestamp is accepted and its fraction dropped.
  EXPECT_EQ(list.infos[0].created, 1700000000);
  EXPECT_STREQ(list.ids[1], "");
  EXPECT_STREQ(list.infos[1].owned_by, "");
  EXPECT_STREQ(list.ids[2], "");
  EXPECT_EQ(list.infos[3].created, 12);
  // Compares addresses, not text: both arrays point at the same string.
  EXPECT_EQ(list.ids[3], list.infos[3].id);
  EXPECT_EQ(morvek_model_caps_get("list-a")->context_window, 262144);
  // This entry names no length, so looking it up gives the default window.
  EXPECT_EQ(morvek_model_caps_get("list-b")->context_window, MORVEK_MODEL_CAPS_DEFAULT_WINDOW);
  morvek_model_caps_clear();
}

TEST(ModelList, BufferGrowth) {
  // A zeroed struct is a valid empty buffer, and the first append allocates 4096 bytes however
  // little is added.
  morvek_api_buffer_t b{};
  EXPECT_EQ(morvek_api_buffer_append("ab", 2, &b), 0);
  EXPECT_EQ(b.cap, 4096u);
  std::string big(9000, 'x');
  EXPECT_EQ(morvek_api_buffer_append(big.data(), big.size(), &b), 0);
  // Doubling goes on until everything fits: 2 + 9000 bytes and a terminator need 9003, so 4096
  // passes 8192 and stops at 16384.
  EXPECT_EQ(b.cap, 16384u);
  EXPECT_EQ(b.len, 9002u);
  // The terminator lies beyond len, so room for one more byte is part of the growth sum.
  EXPECT_EQ(b.data[b.len], '\0');
  EXPECT_EQ(morvek_api_buffer_append(nullptr, 1, &b), -1);
  EXPECT_EQ(morvek_api_buffer_append("a", 1, nullptr), -1);
  morvek_api_buffer_free(&b);
  EXPECT_EQ(b.data, nullptr);
}

TEST(ModelList, ListOverTheWire) {
  // The three replies on this path are used in order. The first list call takes the 429 and the
  // good list, the second takes the reply whose data is a string.
  Provider p(R"({"routes":{
    "/v1/models":[{"status":429,"headers":{"Retry-After":"1"},"json":{"error":{"message":"slow"}}},
                  {"framing":"length","json":{"data":[{"id":"wire-model","context_window":65536,
                    "input_modalities":["text"]}]}},
                  {"framing":"length","json":{"data":"nope"}}]}})");
  std::string base = p.base() + "/";
  morvek_api_options_t o = options(base);
  o.api_key = "sk-list-0123456789";
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_model_list_t list;
  morvek_model_caps_clear();
  testing::internal::CaptureStderr();
  ASSERT_EQ(morvek_api_list_models(&o, arena.get(), &list), 0);
  std::string err = testing::internal::GetCapturedStderr();
  // The delay comes from the Retry-After header, so this test really waits about a second.
  EXPECT_NE(err.find("[retry 1/5 after 1.0s (HTTP 429)]"), std::string::npos) << err;
  ASSERT_EQ(list.count, 1u);
  EXPECT_STREQ(list.ids[0], "wire-model");
  EXPECT_EQ(morvek_model_caps_get("wire-model")->context_window, 65536);
  // The input modalities name text alone, which is recorded as no vision.
  EXPECT_EQ(morvek_model_caps_get("wire-model")->vision_input, 0);
  EXPECT_EQ(morvek_api_list_models(&o, arena.get(), &list), MORVEK_API_ERR_PARSE);
  // The failed call resets the count that the first call had set to 1, so the old entries cannot
  // be taken for new ones.
  EXPECT_EQ(list.count, 0u);
  morvek_model_caps_clear();
  auto log = p.requests();
  // Two requests from the first call and one from the second: a list that does not parse is not
  // asked for again, unlike a chat reply that is not JSON.
  ASSERT_EQ(log.size(), 3u);
  // Entry 1 is the repeated request, so these checks show that a retry carries the same headers as
  // a first try.
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[1].path, "/v1/models");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer sk-list-0123456789");
  EXPECT_EQ(log[1].header("User-Agent"), "morvek/0.1");
  EXPECT_EQ(log[1].body, "");
}

TEST(ModelList, DescriptionOfOneModel) {
  Provider p(R"({"routes":{
    "/v1/models/info-model":[{"framing":"length","json":{"id":"info-model","owned_by":"o","created":5,
                                                          "max_model_len":32768}},
                             {"framing":"length","json":[1,2]}],
    "/v1/models/gone":[{"status":404,"json":{"error":{"message":"no"}}}]}})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_model_info_t info;
  morvek_model_caps_clear();
  ASSERT_EQ(morvek_api_get_model_info(&o, "info-model", arena.get(), &info), 0);
  EXPECT_STREQ(info.id, "info-model");
  EXPECT_STREQ(info.owned_by, "o");
  // A field missing from the reply becomes an empty string, not null.
  EXPECT_STREQ(info.object, "");
  EXPECT_EQ(info.created, 5);
  // The window is read from "max_model_len" here, while the list tests use "context_length" and
  // "context_window".
  EXPECT_EQ(morvek_model_caps_get("info-model")->context_window, 32768);
  morvek_model_caps_clear();
  EXPECT_EQ(morvek_api_get_model_info(&o, "info-model", arena.get(), &info), MORVEK_API_ERR_PARSE);
  EXPECT_EQ(morvek_api_get_model_info(&o, "gone", arena.get(), &info), MORVEK_API_ERR_MODEL);
  // Remembers the log size so that the refusals below can be shown to add nothing to it.
  size_t before = p.requests().size();
  EXPECT_EQ(before, 3u);
  // Refused before any traffic.
  EXPECT_EQ(morvek_api_get_model_info(&o, "../admin", arena.get(), &info), -22);
  EXPECT_EQ(morvek_api_get_model_info(&o, "org/model", arena.get(), &info), -22);
  EXPECT_EQ(morvek_api_get_model_info(&o, "", arena.get(), &info), -22);
  EXPECT_EQ(morvek_api_get_model_info(nullptr, "x", arena.get(), &info), -22);
  o.api_key = "sk\nbad";
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_api_get_model_info(&o, "x", arena.get(), &info), MORVEK_API_ERR_AUTH);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no message on this road
  // The same bad key is refused by both functions, but listing also prints why.
  testing::internal::CaptureStderr();
  morvek_api_model_list_t list;
  EXPECT_EQ(morvek_api_list_models(&o, arena.get(), &list), MORVEK_API_ERR_AUTH);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[api] api_key contains a control character (0x0a). Edit ~/.config/morvek/config or run 'morvek setup' to "
            "reconfigure.\n");
  EXPECT_EQ(p.requests().size(), before);
}

TEST(ModelList, PrefetchIsSilent) {
  Provider p(R"({"routes":{"/v1/models":[{"status":500,"json":{"error":{"message":"down"}}}],
                           "/v1/models/pre-model":[{"status":404}]}})");
  std::string base = p.base();
  morvek_api_options_t o = options(base, "pre-model");
  // The prefetch returns nothing, so the provider's empty log is the evidence that this 8001-byte
  // key was refused.
  std::string long_key(8001, 'k');
  o.api_key = long_key.c_str();
  morvek_api_prefetch_model_info(&o);
  EXPECT_TRUE(p.requests().empty());
  o.api_key = "";
  testing::internal::CaptureStderr();
  morvek_api_prefetch_model_info(&o);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto log = p.requests();
  // Two requests mean that each path was asked once: the 500 on the list is not retried, and the
  // prefetch goes on to the model's own path.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/v1/models");
  EXPECT_EQ(log[1].path, "/v1/models/pre-model");
}

}  // namespace

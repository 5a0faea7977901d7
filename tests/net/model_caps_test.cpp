// Model capabilities: name rules, environment overrides, model-list
// metadata, learned windows and the 64-record cache.
#include "net/model_caps.h"

#include <gtest/gtest.h>

#include <string>

#include "net/net_fixture.h"

namespace {

struct RuleCase {
  const char *name;
  // The reasoning column also fixes two other flags: such models take max_completion_tokens and
  // refuse temperature.
  int window, reasoning, responses, vision, tools;
};

TEST(ModelCaps, NameRules) {
  // The overrides are unset so that only the name decides the result.
  netfix::Env v("MORVEK_VISION", nullptr), p("MORVEK_PDF", nullptr), a("MORVEK_AUDIO_INPUT", nullptr);
  morvek_model_caps_clear();
  // A rule can match inside a name, as "my-gpt-4.1-proxy" shows, and close names can differ:
  // "o1-mini" gets 131072 but "o1-2024" gets 204800.
  const RuleCase cases[] = {
      {"gpt-4o-mini", 131072, 0, 0, 1, 1},
      {"gpt-4-0613", 8192, 0, 0, 1, 1},
      {"my-gpt-4.1-proxy", 1048576, 0, 1, 1, 1},
      {"o1-mini", 131072, 1, 1, 1, 1},
      {"o1-2024", 204800, 1, 1, 1, 1},
      {"codestral-latest", 32768, 0, 0, 1, 1},
      {"qwen2.5-coder-32b", 131072, 0, 0, 0, 1},
      {"gpt-3.5-turbo", 16384, 0, 0, 0, 1},
      {"gpt-image-1", 131072, 0, 0, 0, 0},
      {"gpt-5.1", 409600, 0, 1, 1, 1},
      {"big-pickle", 204800, 0, 0, 1, 1},
      {"apple-intelligence", 32768, 0, 0, 0, 1},
      {"unknown-thing", 131072, 0, 0, 1, 1},
  };
  for (const RuleCase &c : cases) {
    const morvek_model_caps_t *m = morvek_model_caps_get(c.name);
    EXPECT_STREQ(m->name, c.name);
    EXPECT_EQ(m->context_window, c.window) << c.name;
    EXPECT_EQ(m->supports_reasoning_effort, c.reasoning) << c.name;
    EXPECT_EQ(m->uses_max_completion_tokens, c.reasoning) << c.name;
    EXPECT_EQ(m->supports_temperature, c.reasoning ? 0 : 1) << c.name;
    EXPECT_EQ(m->responses_api, c.responses) << c.name;
    EXPECT_EQ(m->vision_input, c.vision) << c.name;
    EXPECT_EQ(m->supports_tools, c.tools) << c.name;
  }
  // An empty name still gets an answer from get, with the default window and no input kinds, while
  // lookup returns null.
  const morvek_model_caps_t *empty = morvek_model_caps_get("");
  EXPECT_EQ(empty->context_window, 131072);
  EXPECT_EQ(empty->vision_input + empty->pdf_input + empty->audio_input, 0);
  EXPECT_EQ(morvek_model_caps_lookup(""), nullptr);
}

TEST(ModelCaps, EnvironmentOverrides) {
  // By its name gpt-3.5-turbo has no vision, so a 1 can come only from the variable. "yes" is not
  // accepted as on.
  struct {
    const char *value;
    int vision;
  } cases[] = {{"on", 1}, {"1", 1}, {"true", 1}, {"yes", 0}, {"", 0}};
  for (auto &c : cases) {
    // Records are cached, so without clearing, a round could meet the flags worked out under the
    // previous value.
    morvek_model_caps_clear();
    netfix::Env v("MORVEK_VISION", c.value);
    EXPECT_EQ(morvek_model_caps_get("gpt-3.5-turbo")->vision_input, c.vision) << c.value;
  }
  morvek_model_caps_clear();
  netfix::Env off("MORVEK_PDF", "off");
  EXPECT_EQ(morvek_model_caps_get("gpt-4o")->pdf_input, 0);
  morvek_model_caps_clear();
}

TEST(ModelCaps, MetadataMerge) {
  morvek_model_caps_clear();
  morvek_arena_ptr arena(morvek_arena_new(0));
  const morvek_json_value_t *e = nullptr;
  // Three keys offer a window. The result is 262144 from context_length, neither the larger 300000
  // nor the negative value.
  ASSERT_EQ(morvek_json_parse(
                R"({"context_length":262144,"max_model_len":300000,"context_window":-1,"supported_parameters":["reasoning_effort"],"input_modalities":["text"]})",
                0, arena.get(), &e),
            0);
  EXPECT_EQ(morvek_models_merge_metadata("gpt-4o", e), 1);
  const morvek_model_caps_t *m = morvek_model_caps_get("gpt-4o");
  EXPECT_EQ(m->context_window, 262144);
  EXPECT_EQ(m->supports_reasoning_effort, 1);
  EXPECT_EQ(m->vision_input, 0);
  EXPECT_EQ(morvek_models_merge_metadata("gpt-4o", e), 0);  // nothing new
  // The image entry is only in the second list, so vision comes back only if both lists are read.
  ASSERT_EQ(morvek_json_parse(R"({"input_modalities":["text"],"modalities":["image","pdf"]})", 0, arena.get(), &e), 0);
  EXPECT_EQ(morvek_models_merge_metadata("gpt-4o", e), 1);
  EXPECT_EQ(morvek_model_caps_get("gpt-4o")->vision_input, 1);
  EXPECT_EQ(morvek_models_merge_metadata("", e), 0);
  morvek_model_caps_clear();
}

TEST(ModelCaps, LearnContext) {
  morvek_model_caps_clear();
  // The phrase matches in any letter case, and the number right after it counts, not the later
  // 9000.
  EXPECT_EQ(morvek_model_caps_learn_context(
                "m1", "This model's Maximum Context Length is 8192 tokens. However, you requested 9000"),
            1);
  EXPECT_EQ(morvek_model_caps_get("m1")->context_window, 8192);
  // A number too large for the first phrase moves on to the next phrase.
  EXPECT_EQ(morvek_model_caps_learn_context("m2", "maximum context length 99999999999; context window 4096"), 1);
  EXPECT_EQ(morvek_model_caps_get("m2")->context_window, 4096);
  // Without a usable number, or without a model name, nothing is learned and the result is 0.
  EXPECT_EQ(morvek_model_caps_learn_context("m3", "no numbers here"), 0);
  EXPECT_EQ(morvek_model_caps_learn_context("", "maximum context length 10"), 0);
  morvek_model_caps_clear();
}

TEST(ModelCaps, FullCacheStillAnswers) {
  morvek_model_caps_clear();
  // Each lookup of a new name takes up a record, so this loop fills the cache.
  for (int i = 0; i < MORVEK_MODEL_CAPS_CACHE; i++)
    ASSERT_NE(morvek_model_caps_lookup(("model-" + std::to_string(i)).c_str()), nullptr);
  EXPECT_EQ(morvek_model_caps_lookup("gpt-4-0613"), nullptr);
  // With no record free, get still applies the name rules and returns the right name and window.
  const morvek_model_caps_t *m = morvek_model_caps_get("gpt-4-0613");
  EXPECT_EQ(m->context_window, 8192);
  EXPECT_STREQ(m->name, "gpt-4-0613");
  // A learned window needs a record to live in, so with the cache full it is not kept and the call
  // reports 0.
  EXPECT_EQ(morvek_model_caps_learn_context("gpt-4-0613", "maximum context length 100"), 0);
  // Frees the records again, since a full cache would make lookups in later tests fail.
  morvek_model_caps_clear();
}

}  // namespace

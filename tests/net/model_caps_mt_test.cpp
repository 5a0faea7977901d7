// Model capability cache used from several threads at once, as subagents do.
#include <gtest/gtest.h>

#include <string>

#include "net/model_caps.h"
#include "runtime/core/thread.h"

namespace {

void *hammer(void *arg) {
  int id = (int)(intptr_t)arg;
  morvek_arena_ptr arena(morvek_arena_new(0));
  const morvek_json_value_t *meta = nullptr;
  morvek_json_parse(R"({"context_length":65536,"input_modalities":["text","image"]})", 0, arena.get(), &meta);
  for (int i = 0; i < 400; i++) {
    // Six threads share 40 names, fewer than the cache's 64 records, at shifted positions: thread
    // 1 starts at model-7, which thread 0 reaches at i = 7.
    std::string name = "model-" + std::to_string((id * 7 + i) % 40);
    const morvek_model_caps_t *c = morvek_model_caps_get(name.c_str());
    // Each thread's record is its own copy: it still names what was asked.
    if (name != c->name) return (void *)1;
    if (i % 3 == 0) morvek_model_caps_learn_context(name.c_str(), "maximum context length is 4096 tokens");
    if (i % 5 == 0) morvek_models_merge_metadata(name.c_str(), meta);
    if (i % 97 == 0) morvek_model_caps_get("gpt-4-0613");
  }
  return nullptr;
}

TEST(ModelCapsThreads, ConcurrentGetLearnMerge) {
  morvek_model_caps_clear();
  morvek_thread_t t[6];
  for (int i = 0; i < 6; i++) ASSERT_EQ(morvek_thread_create(&t[i], 0, hammer, (void *)(intptr_t)i), 0);
  for (int i = 0; i < 6; i++) {
    void *res = nullptr;
    morvek_thread_join(t[i], &res);
    EXPECT_EQ(res, nullptr);
  }
  int w = morvek_model_caps_get("model-1")->context_window;
  // Every thread learns 4096 for model-1, but only thread 3 merges 65536 into it, at i = 20, 60
  // and so on. Timing decides which write comes last.
  EXPECT_TRUE(w == 4096 || w == 65536) << w;
  morvek_model_caps_clear();
}

}  // namespace

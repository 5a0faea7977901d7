// Subagent transcripts: a round trip with escapes, the id rules checked
// before any file is touched, new ids of the version-4 form, and files that
// must not load.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "ext/transcript.h"
#include "home_fixture.h"
#include "support/testkit.h"

namespace {

// Exercises saving and loading of transcripts against a throwaway home folder, so files land in
// .morvek/subagents there and not in the real home. Each test gets a fresh fixture: SetUp
// remembers HOME and points it at home_, and TearDown puts it back before home_ is destroyed.
// Transcripts are made in the arena a_, which TearDown frees, while the tests free their
// conversations themselves.
class Transcript : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *h = getenv("HOME");
    // An unset HOME and an empty one both leave old_ empty, so this flag decides whether TearDown
    // restores the variable or removes it.
    had_ = h != nullptr;
    old_ = h ? h : "";
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("HOME", old_.c_str(), 1);
    else unsetenv("HOME");
    morvek_arena_free(a_);
  }
  std::string dir() { return home_.path() + "/.morvek/subagents"; }
  testkit::TempDir home_;
  std::string old_;
  bool had_ = false;
  morvek_arena_t *a_ = morvek_arena_new(0);
};

TEST_F(Transcript, RoundTripKeepsRolesAndEscapes) {
  morvek_conv_t *c = morvek_conv_new();
  morvek_conv_set_system_prompt(c, "sys");
  morvek_conv_add_user(c, "say \"hi\"\\\nplease");
  morvek_api_result_t r{};
  r.content = "hi\tthere";
  morvek_conv_add_assistant(c, &r);
  ASSERT_EQ(morvek_transcript_save(c, a_, "abc-DEF_1", "the prompt", "sum"), 0);
  morvek_conv_free(c);
  struct stat st;
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string text = testkit::read_file(dir() + "/abc-DEF_1.json");
  // With position 0, rfind can match only at the very start, so this is a prefix test: it pins
  // field order and indentation up to the first message and leaves the rest to the load below.
  EXPECT_EQ(text.rfind("{\n  \"subagent_id\": \"abc-DEF_1\",\n  \"prompt\": \"the prompt\",\n  \"summary\": \"sum\",\n"
                       "  \"messages\": [\n    {\n      \"role\": \"system\",\n      \"content\": \"sys\"\n    },\n",
                       0),
            0u)
      << text;
  morvek_transcript_t *t = morvek_transcript_new(a_);
  ASSERT_EQ(morvek_transcript_load(t, "abc-DEF_1"), 0);
  ASSERT_EQ(t->message_count, 3u);
  EXPECT_EQ(t->messages[0].role, 0);
  EXPECT_EQ(t->messages[1].role, 1);
  EXPECT_EQ(t->messages[2].role, 2);
  EXPECT_STREQ(t->messages[1].content, "say \"hi\"\\\nplease");
  EXPECT_STREQ(t->messages[2].content, "hi\tthere");
  EXPECT_STREQ(t->prompt, "the prompt");
}

TEST_F(Transcript, BadIdsTouchNoFile) {
  morvek_conv_t *c = morvek_conv_new();
  for (const char *bad : {"../x", "a/b", "a.b", "", "x y"}) {
    EXPECT_FALSE(morvek_transcript_id_valid(bad)) << bad;
    EXPECT_EQ(morvek_transcript_save(c, a_, bad, "p", "s"), -1) << bad;
    EXPECT_EQ(morvek_transcript_load(morvek_transcript_new(a_), bad), -1) << bad;
  }
  struct stat st;
  // Even the parent .morvek must be absent, which shows that the refused saves made no folder on
  // the way.
  EXPECT_NE(stat((home_.path() + "/.morvek").c_str(), &st), 0);
  EXPECT_EQ(morvek_transcript_save(c, a_, nullptr, "p", "s"), -1);
  morvek_conv_free(c);
}

TEST_F(Transcript, NewIdsAreVersion4) {
  // A single id could pass by luck: a random hex digit satisfies the variant check below 4 times
  // in 16.
  for (int i = 0; i < 50; i++) {
    std::string id = morvek_transcript_new_id(a_);
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id[8], '-');
    EXPECT_EQ(id[23], '-');
    EXPECT_TRUE(morvek_transcript_id_valid(id.c_str()));
  }
}

TEST_F(Transcript, DamagedFilesDoNotLoad) {
  char d[1024];
  ASSERT_EQ(morvek_transcript_dir(d, sizeof d), 0);
  testkit::write_file(dir() + "/nomsg.json", "{\"subagent_id\":\"nomsg\"}");
  testkit::write_file(dir() + "/notjson.json", "{\"messages\": [");
  testkit::write_file(dir() + "/critic.json", "{\"messages\":[{\"role\":\"critic\",\"content\":\"x\"},{}]}");
  morvek_transcript_t *t = morvek_transcript_new(a_);
  EXPECT_EQ(morvek_transcript_load(t, "nomsg"), -1);
  EXPECT_EQ(morvek_transcript_load(t, "notjson"), -1);
  EXPECT_EQ(morvek_transcript_load(t, "missing"), -1);
  // This is the same t that just failed three loads, so a failure must leave it usable. The
  // unknown role critic loads as 1, the user role, and the empty object still counts as a message,
  // with empty text.
  ASSERT_EQ(morvek_transcript_load(t, "critic"), 0);
  ASSERT_EQ(t->message_count, 2u);
  EXPECT_EQ(t->messages[0].role, 1);
  EXPECT_STREQ(t->messages[1].content, "");
}

// With no home at all there is no transcript folder: nothing is saved into
// the working folder (or anywhere) and nothing loads.
TEST_F(Transcript, WithNoHomeAtAllNothingIsSavedOrLoaded) {
  EXTFIX_NEED_ROOT();
  testkit::TempDir work;
  const std::string w = work.path();
  // The result tells failures apart: 1 when a transcript folder was still found, 2 when the save
  // or the load did not return -1.
  const int rc = extfix::run_homeless(w, [] {
    char buf[600];
    if (morvek_transcript_dir(buf, sizeof buf) != -1) return 1;
    morvek_arena_t *a = morvek_arena_new(0);
    morvek_conv_t *c = morvek_conv_new();
    morvek_conv_add_user(c, "hello");
    const int saved = morvek_transcript_save(c, a, "abc", "p", "s");
    morvek_transcript_t *t = morvek_transcript_new(a);
    const int loaded = morvek_transcript_load(t, "abc");
    morvek_conv_free(c);
    morvek_arena_free(a);
    return saved == -1 && loaded == -1 ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  struct stat st;
  EXPECT_NE(lstat((w + "/.morvek").c_str(), &st), 0);
}

}  // namespace

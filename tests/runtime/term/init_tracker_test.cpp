// Start-up tracker and runtime settings: duration forms, the step tree
// (mismatched ends, the 32-child limit, details), drawing, the banner
// printed once (a second ready must not touch the freed tracker), and the
// process-wide settings.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/term/init_tracker.h"
#include "runtime/config/settings.h"
#include "runtime/term/spinner.h"

namespace {

// A tracker drawing into memory; the ticker's animation request is dropped
// afterwards so other tests see the ticker as they left it.
class TrackerTest : public testing::Test {
 protected:
  // open_memstream writes through the addresses of buf_ and len_, so both members must outlive the
  // stream. They are only guaranteed to match what was written after a flush or a close.
  void SetUp() override { out_ = open_memstream(&buf_, &len_); }
  // The stream is closed before the buffer is freed: fclose may still flush into that memory, and
  // only after it does the buffer belong to the caller.
  void TearDown() override {
    morvek_spinner_ticker_off();
    fclose(out_);
    free(buf_);
  }
  // Flushes first so that buf_ and len_ cover everything drawn so far. The result is a copy
  // because later drawing may move the buffer.
  std::string text() {
    fflush(out_);
    return std::string(buf_, len_);
  }
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  int count(const std::string &needle) {
    std::string s = text();
    int n = 0;
    for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) n++;
    return n;
  }
  FILE *out_ = nullptr;
  char *buf_ = nullptr;
  size_t len_ = 0;
};

TEST(InitTrackerFormat, Durations) {
  struct ms_case {
    int64_t ms;
    const char *text;
  };
  // The rows sit on both sides of each change of form. Below 1000 the value is printed in whole
  // milliseconds; from 1000 to 9999 it is rounded to a tenth, so 1049 gives 1.0s and 1050 gives
  // 1.1s; from 10000 the seconds are cut, not rounded, so 10999 gives 10s. A negative duration
  // prints as zero.
  const ms_case cases[] = {{0, "0ms"},       {999, "999ms"},   {1000, "1.0s"},   {1049, "1.0s"},
                           {1050, "1.1s"},   {1949, "1.9s"},   {1950, "2.0s"},   {9949, "9.9s"},
                           {9950, "10.0s"},  {9999, "10.0s"},  {10000, "10s"},   {10999, "10s"},
                           {125999, "125s"}, {-7, "0ms"}};
  for (const ms_case &c : cases) {
    char buf[32];
    morvek_init_tracker_format_ms(buf, c.ms);
    EXPECT_STREQ(buf, c.text) << c.ms;
  }
}

TEST_F(TrackerTest, StepsAndMismatchedEnd) {
  morvek_init_tracker_t *t = morvek_init_tracker_new(out_);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(morvek_init_tracker_current(), t);
  EXPECT_STREQ(t->root.name, "morvek init");
  EXPECT_EQ(t->root.state, MORVEK_INIT_RUNNING);
  morvek_init_tracker_begin(t, "Config");
  morvek_init_tracker_end(t, "Config", MORVEK_INIT_DONE, "loaded");
  morvek_init_tracker_begin(t, "Tools");
  morvek_init_tracker_begin(t, "LSP");
  testing::internal::CaptureStderr();
  // The name passed to end is only checked, not looked up. "Tools" differs from the active "LSP",
  // so a message goes to stderr, LSP takes the SKIPPED state and its parent Tools becomes active.
  morvek_init_tracker_end(t, "Tools", MORVEK_INIT_SKIPPED, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[init_tracker] end(\"Tools\") but active is \"LSP\"\n");
  ASSERT_EQ(t->root.child_count, 2u);
  morvek_init_step_t *tools = &t->root.children[1];
  EXPECT_EQ(tools->children[0].state, MORVEK_INIT_SKIPPED) << "the active step is the one closed";
  EXPECT_EQ(t->active, tools);
  testing::internal::CaptureStderr();
  // A null name skips the check, so the active step, now Tools, closes without a message.
  morvek_init_tracker_end(t, nullptr, MORVEK_INIT_FAILED, "boom");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(t->active, &t->root);
  EXPECT_EQ(tools->state, MORVEK_INIT_FAILED);
  std::string s = text();
  EXPECT_NE(s.find("Config ("), std::string::npos);
  EXPECT_NE(s.find("loaded"), std::string::npos);
  EXPECT_NE(s.find("    "), std::string::npos) << "children are indented";
  // Ignored calls.
  morvek_init_tracker_begin(nullptr, "x");
  // Without a name no step is added, so the root keeps its two children, Config and Tools.
  morvek_init_tracker_begin(t, nullptr);
  EXPECT_EQ(t->root.child_count, 2u);
  // Unlike ready, free drops the tracker without printing the banner.
  morvek_init_tracker_free(t);
  EXPECT_EQ(morvek_init_tracker_current(), nullptr);
  EXPECT_EQ(count("morvek ready"), 0);
}

TEST_F(TrackerTest, ThirtyThirdChildIgnored) {
  morvek_init_tracker_t *t = morvek_init_tracker_new(out_);
  ASSERT_NE(t, nullptr);
  morvek_init_tracker_begin(t, "Parent");
  // Kept because each begin moves active to the new child; the checks below need the parent
  // itself.
  morvek_init_step_t *parent = t->active;
  for (int i = 0; i < 32; i++) {
    morvek_init_tracker_begin(t, "child");
    morvek_init_tracker_end(t, "child", MORVEK_INIT_DONE, nullptr);
  }
  // The refused begin leaves active on Parent. The end that was meant for the refused child
  // therefore closes Parent: it reports the mismatch, marks Parent DONE and moves active up to the
  // root.
  morvek_init_tracker_begin(t, "child 33");
  EXPECT_EQ(parent->child_count, 32u);
  EXPECT_EQ(t->active, parent);
  testing::internal::CaptureStderr();
  morvek_init_tracker_end(t, "child 33", MORVEK_INIT_DONE, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("but active is \"Parent\""), std::string::npos);
  EXPECT_EQ(parent->state, MORVEK_INIT_DONE);
  EXPECT_EQ(t->active, &t->root);
  morvek_init_tracker_free(t);
}

TEST_F(TrackerTest, Details) {
  morvek_init_tracker_t *t = morvek_init_tracker_new(out_);
  ASSERT_NE(t, nullptr);
  morvek_init_tracker_begin(t, "Session");
  morvek_init_tracker_note(t, "id %d", 42);
  morvek_init_step_t *s = t->active;
  EXPECT_STREQ(s->detail, "id 42");
  EXPECT_NE(text().find("\u2514\u2500 id 42"), std::string::npos) << "a running step shows its detail below";
  morvek_init_tracker_end(t, "Session", MORVEK_INIT_DONE, "resumed");
  // The text given to end is appended to the note after one space; it does not replace it.
  EXPECT_STREQ(s->detail, "id 42 resumed");
  morvek_init_tracker_begin(t, "Long");
  // An overlong note is cut, here from 300 bytes to 127, whereas text added by end is dropped
  // whole when it does not fit.
  morvek_init_tracker_note(t, "%s", std::string(300, 'n').c_str());
  EXPECT_EQ(strlen(t->active->detail), 127u);
  morvek_init_step_t *l = t->active;
  // 127 bytes plus a space plus "x" would make 129, so the note stays as it was.
  morvek_init_tracker_end(t, nullptr, MORVEK_INIT_DONE, "x");
  EXPECT_EQ(strlen(l->detail), 127u) << "a detail that would pass 127 bytes is dropped";
  morvek_init_tracker_begin(t, "Fits");
  morvek_init_tracker_note(t, "%s", std::string(100, 'a').c_str());
  morvek_init_step_t *f = t->active;
  // 100 + 1 + 25 = 126 bytes, which is within 127, so this text is appended.
  morvek_init_tracker_end(t, nullptr, MORVEK_INIT_DONE, std::string(25, 'b').c_str());
  EXPECT_EQ(strlen(f->detail), 126u);
  morvek_init_tracker_free(t);
}

TEST_F(TrackerTest, RedrawMovesUpByTheOldLineCount) {
  morvek_init_tracker_t *t = morvek_init_tracker_new(out_);
  ASSERT_NE(t, nullptr);
  morvek_init_tracker_begin(t, "One");
  morvek_init_tracker_note(t, "detail");
  int drawn = t->drawn_lines;
  EXPECT_EQ(drawn, 3) << "root, the step and its detail line";
  // Marks the end of the output so far, so that tail holds only what the next render writes.
  size_t before = text().size();
  morvek_init_tracker_render(t);
  std::string tail = text().substr(before);
  // The redraw has to start with "cursor up 3", matching the three lines drawn before; any other
  // count would overwrite the wrong lines.
  EXPECT_EQ(tail.find("\033[3A"), 0u) << tail;
  // Fewer lines than before: the rest of the screen is cleared.
  morvek_init_tracker_end(t, "One", MORVEK_INIT_DONE, nullptr);
  // A finished step has no detail line below it, which leaves the root and One.
  EXPECT_EQ(t->drawn_lines, 2);
  EXPECT_NE(text().rfind("\033[J"), std::string::npos);
  morvek_init_tracker_free(t);
}

TEST_F(TrackerTest, PendingStepsListedOnlyWithLiveDescendants) {
  morvek_init_tracker_t *t = morvek_init_tracker_new(out_);
  ASSERT_NE(t, nullptr);
  morvek_init_tracker_begin(t, "Outer");
  morvek_init_tracker_begin(t, "Inner");
  morvek_init_tracker_end(t, "Inner", MORVEK_INIT_PENDING, nullptr);
  EXPECT_EQ(t->drawn_lines, 2) << "root and Outer; pending Inner is hidden";
  morvek_init_tracker_end(t, "Outer", MORVEK_INIT_PENDING, nullptr);
  // Outer is now pending and its only child is pending too, so neither is listed and just the root
  // remains.
  EXPECT_EQ(t->drawn_lines, 1);
  morvek_init_tracker_begin(t, "Outer2");
  morvek_init_tracker_begin(t, "Live");
  // The state is written straight into the tree, which draws nothing by itself, hence the explicit
  // render. The three lines are the root, Outer2 and Live; Outer and Inner stay hidden.
  t->active->parent->state = MORVEK_INIT_PENDING;
  morvek_init_tracker_render(t);
  EXPECT_EQ(t->drawn_lines, 3) << "a pending step with a running child is listed";
  morvek_init_tracker_free(t);
}

TEST_F(TrackerTest, ReadyTwicePrintsOneBanner) {
  morvek_init_tracker_t *t = morvek_init_tracker_new(out_);
  ASSERT_NE(t, nullptr);
  morvek_init_tracker_begin(t, "Config");
  morvek_init_tracker_end(t, "Config", MORVEK_INIT_DONE, nullptr);
  morvek_init_tracker_ready(t);
  EXPECT_EQ(morvek_init_tracker_current(), nullptr);
  EXPECT_EQ(count("morvek ready ("), 1);
  // t is freed now: a second ready must neither print nor read it (ASan).
  morvek_init_tracker_ready(t);
  // With no current tracker a tick has nothing to draw, so the banner count must not change.
  morvek_init_tracker_tick();
  EXPECT_EQ(count("morvek ready ("), 1);
  morvek_init_tracker_ready(nullptr);
  morvek_init_tracker_free(nullptr);
}

TEST_F(TrackerTest, OnlyTheCurrentTrackerTicks) {
  morvek_init_tracker_t *a = morvek_init_tracker_new(out_);
  // The newest tracker becomes the current one, while a stays allocated and must still be freed by
  // its own call.
  morvek_init_tracker_t *b = morvek_init_tracker_new(out_);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(morvek_init_tracker_current(), b);
  // The frame number shows whether a tick reached a tracker.
  int fa = a->spinner_frame;
  morvek_init_tracker_tick();
  EXPECT_EQ(a->spinner_frame, fa);
  // Freeing a tracker that is not current must leave the current pointer on b.
  morvek_init_tracker_free(a);
  EXPECT_EQ(morvek_init_tracker_current(), b);
  morvek_init_tracker_ready(b);
  EXPECT_EQ(count("morvek ready ("), 1);
}

TEST(RuntimeSettings, VerbosityAndModes) {
  EXPECT_STREQ(morvek_settings_verbose_name(3), "debug");
  EXPECT_STREQ(morvek_settings_verbose_name(2), "debug");
  EXPECT_STREQ(morvek_settings_verbose_name(1), "info");
  EXPECT_STREQ(morvek_settings_verbose_name(0), "off");
  EXPECT_STREQ(morvek_settings_verbose_name(-1), "off");
  // The settings are shared by the whole process, so the old level is put back for later tests.
  int old = morvek_settings_get_verbose();
  morvek_settings_set_verbose(2);
  EXPECT_EQ(morvek_settings_get_verbose(), 2);
  morvek_settings_set_verbose(old);
  EXPECT_EQ(morvek_settings_get_permission_mode(), MORVEK_PERM_ASK);
  morvek_settings_set_permission_mode(MORVEK_PERM_DENY);
  EXPECT_EQ(morvek_settings_get_permission_mode(), MORVEK_PERM_DENY);
  morvek_settings_set_permission_mode(MORVEK_PERM_ASK);
  EXPECT_EQ(morvek_settings_get_plan_mode(), 0);
  // Any non-zero value tried here reads back as 1.
  morvek_settings_set_plan_mode(7);
  EXPECT_EQ(morvek_settings_get_plan_mode(), 1);
  morvek_settings_set_plan_mode(0);
}

TEST(RuntimeSettings, ProviderTableKeepsSixteen) {
  morvek_provider_t ps[20];
  memset(ps, 0, sizeof(ps));
  for (int i = 0; i < 20; i++) snprintf(ps[i].name, sizeof(ps[i].name), "p%d", i);
  // Only the first 16 of the 20 entries are kept, p0 to p15.
  morvek_settings_set_providers(ps, 20);
  size_t n = 0;
  const morvek_provider_t *t = morvek_settings_get_providers(&n);
  ASSERT_EQ(n, 16u);
  EXPECT_STREQ(t[15].name, "p15");
  snprintf(ps[0].name, sizeof(ps[0].name), "changed");
  EXPECT_STREQ(t[0].name, "p0") << "the table holds copies";
  // An empty table reads back as a null pointer with a count of 0.
  morvek_settings_set_providers(nullptr, 0);
  EXPECT_EQ(morvek_settings_get_providers(&n), nullptr);
  EXPECT_EQ(n, 0u);
  // A null array counts as empty whatever count comes with it, and the getter accepts a null count
  // pointer.
  morvek_settings_set_providers(nullptr, 5);
  EXPECT_EQ(morvek_settings_get_providers(nullptr), nullptr);
}

}  // namespace

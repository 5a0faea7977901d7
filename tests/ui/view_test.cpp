/*
 * Drives the view facade in its two modes and checks the text that comes out. In capture mode the
 * calls become tagged lines such as [BOX_PUSH], which the tests read back through the capture
 * object; in render mode a sink collects the drawn box in a string. The facade is reached through
 * global calls, so a test has to initialise it before opening a box and shut it down at the end,
 * mostly through the fixtures' constructors and destructors.
 */
#include "ui/view.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Capture {
  Capture(int verbosity = 0) {
    morvek_view_options_t o{MORVEK_VIEW_CAPTURE, verbosity, nullptr};
    EXPECT_NE(morvek_view_init(&o), nullptr);
  }
  ~Capture() { morvek_view_shutdown(); }
  std::string text() { return morvek_view_capture_text(morvek_view_capture()); }
};

TEST(ViewCapture, TaggedLines) {
  Capture c;
  morvek_view_box_t *b = morvek_view_box_begin(0, 2, 1, "read_file", "a.txt");
  ASSERT_NE(b, nullptr);
  // The refused second begin writes no line, so the expected text below holds a single BOX_BEGIN.
  EXPECT_EQ(morvek_view_box_begin(0, 2, 1, "again", ""), nullptr) << "one box at a time";
  // Length 0 still records the whole text, so zero here means a terminated string and not an empty
  // one.
  morvek_view_box_push(b, "line one", 0);
  morvek_view_box_ask(b, "sure?", 3);
  morvek_view_box_finish(b, 1, 12, "12ms");
  EXPECT_EQ(morvek_view_open_box(), nullptr);
  morvek_view_assistant_chunk("hi");
  morvek_view_assistant_end();
  // A null chunk still gets its tag, with nothing after it.
  morvek_view_reasoning_chunk(nullptr);
  morvek_view_reasoning_end();
  morvek_view_user_prompt_done();
  morvek_view_turn_separator();
  morvek_view_turn_summary(1, 2, 3, 4);
  morvek_view_info("i");
  morvek_view_warning("w");
  morvek_view_error("e");
  morvek_view_footer_state(2, "bash");
  morvek_view_footer_subagent(1, 4);
  morvek_view_footer_compact(nullptr, 2);
  EXPECT_EQ(c.text(),
            "[BOX_BEGIN]2|1|read_file|a.txt|0\n[BOX_PUSH]line one\n[BOX_ASK]sure?|3|0\n[BOX_FINISH]1|12|12ms\n"
            "[STREAM_ASSISTANT_CHUNK]hi\n[STREAM_ASSISTANT_END]\n[STREAM_REASONING_CHUNK]\n[STREAM_REASONING_END]\n"
            "[STREAM_USER_PROMPT_DONE]\n[STREAM_TURN_SEPARATOR]\n[STREAM_TURN_SUMMARY]1|2|3|4\n[STREAM_INFO]i\n"
            "[STREAM_WARNING]w\n[STREAM_ERROR]e\n[FOOTER_STATE]2|bash\n[FOOTER_SUBAGENT]1|4\n[FOOTER_COMPACT]2\n");
  EXPECT_EQ(morvek_view_capture_count(morvek_view_capture(), "[STREAM_"), 10u);
}

TEST(ViewCapture, LongLinesAreCutAndShutdownCancelsTheOpenBox) {
  Capture c;
  morvek_view_box_t *b = morvek_view_box_begin(0, 1, 0, "t", "");
  std::string big(5000, 'x');
  morvek_view_box_push(b, big.c_str(), big.size());
  std::string t = c.text();
  size_t start = t.find("[BOX_PUSH]");
  ASSERT_NE(start, std::string::npos);
  size_t end = t.find('\n', start);
  // The limit covers the tag as well: 1023 characters are the 10 of [BOX_PUSH] plus 1013 of the
  // 5000 x's.
  EXPECT_EQ(end - start, 1023u);
  // The fixture's destructor shuts down again after this, so a second shutdown must be harmless.
  morvek_view_shutdown();
  EXPECT_EQ(morvek_view_capture(), nullptr);
  morvek_view_info("ignored without a facade");
}

TEST(ViewCapture, CancelReasonsAndMessages) {
  morvek_view_options_t o{MORVEK_VIEW_CAPTURE, 0, nullptr};
  morvek_view_init(&o);
  morvek_view_box_begin(0, 1, 0, "t", "");
  morvek_view_box_t *b = morvek_view_open_box();
  // The reason is captured as a plain number, and the separator stays even when the message is
  // empty.
  morvek_view_box_cancel(b, 7, "");
  morvek_view_box_begin(0, 1, 0, "u", "");
  morvek_view_box_cancel(morvek_view_open_box(), 1, "slow");
  std::string t = morvek_view_capture_text(morvek_view_capture());
  EXPECT_NE(t.find("[BOX_CANCEL]7|\n"), std::string::npos);
  EXPECT_NE(t.find("[BOX_CANCEL]1|slow\n"), std::string::npos);
  morvek_view_shutdown();
}

// Render mode: what the box body shows.
struct Render {
  morvek_ui_state_t *st = morvek_ui_state_new();
  std::string err;
  // The callback gets this fixture's address as its user pointer and appends to err, so a Render
  // must not be copied or moved while the sink is set.
  morvek_ui_sink_t sink{nullptr, [](void *u, const char *b, size_t n) { static_cast<Render *>(u)->err.append(b, n); },
                        nullptr, nullptr, this};
  Render(int verbosity) {
    morvek_ui_set_sink(st, &sink);
    setenv("MORVEK_BOX_WIDTH", "80", 1);
    morvek_view_options_t o{MORVEK_VIEW_RENDER, verbosity, st};
    morvek_view_init(&o);
  }
  ~Render() {
    // The view was given st at init, so it is shut down before st is freed.
    morvek_view_shutdown();
    morvek_ui_state_free(st);
    unsetenv("MORVEK_BOX_WIDTH");
  }
};

TEST(ViewRender, BoxBodyHeadMarkerTail) {
  Render r(0);
  EXPECT_EQ(morvek_view_capture(), nullptr);
  morvek_view_box_t *b = morvek_view_box_begin(0, 1, 0, "tool", "");
  for (int i = 1; i <= 30; i++) {
    // The closing dot keeps a search for L1. from matching L10. or L19.
    std::string l = "L" + std::to_string(i) + ".";
    morvek_view_box_push(b, l.c_str(), l.size());
  }
  morvek_view_box_finish(b, 1, -5, "done");
  // The body shows the first five and last three lines, so 30 pushes leave 30 - 8 = 22 for the
  // marker.
  for (int i : {1, 5, 28, 30}) EXPECT_NE(r.err.find("L" + std::to_string(i) + "."), std::string::npos) << i;
  for (int i : {6, 27}) EXPECT_EQ(r.err.find("L" + std::to_string(i) + "."), std::string::npos) << i;
  EXPECT_NE(r.err.find("… (22 more lines)"), std::string::npos) << r.err;
}

TEST(ViewRender, DroppedLinesCountAndLongPushesAreCut) {
  Render r(0);
  morvek_view_box_t *b = morvek_view_box_begin(0, 1, 0, "tool", "");
  std::string big(5000, 'z');
  morvek_view_box_push(b, big.c_str(), big.size());
  EXPECT_EQ(strlen(b->lines[0]), 4000u);
  for (int i = 1; i < 1500; i++) {
    std::string l = "P" + std::to_string(i) + ".";
    morvek_view_box_push(b, l.c_str(), l.size());
  }
  EXPECT_EQ(b->line_count, 1024);
  // 1500 pushes against 1024 kept lines drop the oldest 476: the z line and P1 to P475. The marker
  // counts dropped lines too, 1500 - 8 = 1492.
  EXPECT_EQ(b->dropped, 476);
  morvek_view_box_cancel(b, 1, "slow");
  EXPECT_NE(r.err.find("… (1492 more lines)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("P476."), std::string::npos) << "the oldest kept line";
  EXPECT_NE(r.err.find("timeout: slow"), std::string::npos);
}

}  // namespace

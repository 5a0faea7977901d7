// Tool notices: through the context's UI table when it has a tool-output
// slot, cut at 511 bytes; without one nothing is written anywhere.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/framework/dispatch.h"

namespace {

// Records one callback as a single string: the bytes, a bar and the flag in decimal. Exactly len
// bytes are taken, so a wrong length shows up in the comparison. self must point to the vector
// that the test put in ui.self.
void collect(const char *text, size_t len, int flag, void *self) {
  auto *seen = static_cast<std::vector<std::string> *>(self);
  seen->push_back(std::string(text, len) + "|" + std::to_string(flag));
}

// The format adds a fixed 7, so "rule added" must reach the table as "rule added: 7", which proves
// that the arguments were formatted.
std::string notice_on_stderr(const morvek_harness_config_t *cfg, const char *text) {
  testing::internal::CaptureStderr();
  morvek_tools_notice(cfg, "%s: %d", text, 7);
  return testing::internal::GetCapturedStderr();
}

TEST(ToolsNotice, WithoutAToolOutputSlotNothingIsWritten) {
  morvek_tools_ui_t no_slot{};  // a table whose tool-output slot is empty
  morvek_harness_config_t bare{}, slotless{};
  slotless.ui = &no_slot;
  struct Case {
    const char *what;
    const morvek_harness_config_t *cfg;
  } cases[] = {{"no context", nullptr}, {"no table", &bare}, {"no slot", &slotless}};
  for (const Case &c : cases) EXPECT_EQ(notice_on_stderr(c.cfg, "sandbox off"), "") << c.what;
}

TEST(ToolsNotice, TheTableGetsItAndStderrStaysQuiet) {
  std::vector<std::string> seen;
  morvek_tools_ui_t ui{};
  ui.tool_output = collect;
  ui.self = &seen;
  morvek_harness_config_t cfg{};
  cfg.ui = &ui;
  EXPECT_EQ(notice_on_stderr(&cfg, "rule added"), "");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "rule added: 7|0");
}

TEST(ToolsNotice, TheTableGetsAtMost511Bytes) {
  std::vector<std::string> seen;
  morvek_tools_ui_t ui{};
  ui.tool_output = collect;
  ui.self = &seen;
  morvek_harness_config_t cfg{};
  cfg.ui = &ui;
  std::string longtext(700, 'x');
  // Called directly, because notice_on_stderr would append ": 7". One entry of 511 letters means
  // the remaining 189 are dropped, not sent in a second call.
  morvek_tools_notice(&cfg, "%s", longtext.c_str());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::string(511, 'x') + "|0");
}

}  // namespace

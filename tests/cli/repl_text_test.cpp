// What the REPL says and draws by itself: error texts of turn codes, the
// permission-mode names and Shift-Tab cycle, verbosity clamping, the status
// dump, the banner box and the prompt echo.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "agent/agent_options.h"
#include "agent/conversation.h"
#include "agent/session.h"
#include "cli/repl.h"
#include "runtime/config/config.h"
#include "runtime/config/settings.h"
#include "runtime/term/term.h"
#include "support/testkit.h"
#include "words/opts.h"

namespace {

// Looks up each code and compares the result with the row's text. A null text in a row means the
// code has no wording of its own, so the lookup must return a null pointer and not an empty
// string. Two codes may share a text, as -1117 and -1216 do.
TEST(ReplErrors, TextsOfTheTable) {
  struct Case {
    int code;
    const char *text;
  };
  const Case cases[] = {
      {-1117, "User interrupted"},
      {-1216, "User interrupted"},
      {-1212, "Authentication failed (check API key — morvek setup)"},
      {-1213, "Rate limited (retry shortly)"},
      {-1100, "TLS handshake failed (check server SSL config)"},
      {-1422, "Same tool repeated — aborted (suspected infinite loop)"},
      {-1113, nullptr},
      {-1118, nullptr},
      {-1150, nullptr},
      {-1209, nullptr},
      {-1300, nullptr},
      {-5, nullptr},
      {0, nullptr},
  };
  for (const Case &c : cases) {
    const char *t = morvek_repl_error_text(c.code);
    if (c.text)
      EXPECT_STREQ(t, c.text) << c.code;
    else
      EXPECT_EQ(t, nullptr) << c.code;
  }
}

// The detail passed by the caller wins over the table text, and a null or empty detail falls back
// to the table. With neither, as for -1300, the line ends after the number with no colon.
TEST(ReplErrors, LineForms) {
  char buf[1024];
  morvek_repl_format_error(buf, sizeof buf, -1300, nullptr);
  EXPECT_STREQ(buf, "Error -1300");
  morvek_repl_format_error(buf, sizeof buf, -1213, "");
  EXPECT_STREQ(buf, "Error -1213: Rate limited (retry shortly)");
  morvek_repl_format_error(buf, sizeof buf, -1213, "slow down");
  EXPECT_STREQ(buf, "Error -1213: slow down");

  // Both printers write to stderr, so one capture takes their output together. The newline in the
  // first search proves that -5, which has no table text, gets nothing after its number.
  testing::internal::CaptureStderr();
  morvek_repl_print_error(-5, nullptr);
  morvek_repl_oneshot_on_error(-1212, nullptr, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error -5\n"), std::string::npos);
  EXPECT_NE(err.find("Error -1212: Authentication failed"), std::string::npos);

  // Without a UI table the error callback still reaches stderr.
  testing::internal::CaptureStderr();
  morvek_repl_on_error(-1300, nullptr, nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Error -1300\n");
}

// Numbers outside 0 to 4 are named "ask", on the negative side as well.
TEST(ReplModes, NamesAndCycle) {
  EXPECT_STREQ(morvek_perm_mode_name(0), "ask");
  EXPECT_STREQ(morvek_perm_mode_name(1), "allow");
  EXPECT_STREQ(morvek_perm_mode_name(2), "deny");
  EXPECT_STREQ(morvek_perm_mode_name(3), "bypass");
  EXPECT_STREQ(morvek_perm_mode_name(4), "plan");
  EXPECT_STREQ(morvek_perm_mode_name(9), "ask");
  EXPECT_STREQ(morvek_perm_mode_name(-1), "ask");

  testing::internal::CaptureStderr();
  int mode = MORVEK_PERM_ASK;
  // Starts at a value that is none of the modes, so the check after the first step proves that the
  // call wrote it.
  int32_t run = -1;
  morvek_repl_cycle_mode(&mode, &run);
  EXPECT_EQ(mode, MORVEK_PERM_BYPASS);
  EXPECT_EQ(run, MORVEK_PERM_BYPASS);
  morvek_repl_cycle_mode(&mode, &run);
  EXPECT_EQ(mode, MORVEK_PERM_PLAN);
  morvek_repl_cycle_mode(&mode, nullptr);
  EXPECT_EQ(mode, MORVEK_PERM_ASK);
  EXPECT_EQ(run, MORVEK_PERM_PLAN);  // not given: left alone
  // Allow and deny are not stops on the ask, bypass, plan cycle. A step from either goes to plan,
  // so Shift-Tab never lands on allow or deny.
  for (int start : {MORVEK_PERM_ALLOW, MORVEK_PERM_DENY}) {
    mode = start;
    morvek_repl_cycle_mode(&mode, nullptr);
    EXPECT_EQ(mode, MORVEK_PERM_PLAN);
  }
  // The key form used by the turn's key watch.
  int32_t m = MORVEK_PERM_ASK, r2 = 0;
  // The pair holds pointers, not values: the step writes through them into m and r2, which must
  // outlive the pair's use.
  morvek_repl_mode_pair_t pair{&m, &r2};
  morvek_repl_cycle_mode_key(&pair);
  EXPECT_EQ(m, MORVEK_PERM_BYPASS);
  EXPECT_EQ(r2, MORVEK_PERM_BYPASS);
  std::string err = testing::internal::GetCapturedStderr();
  // No footer in a test: every change is announced on stderr.
  EXPECT_NE(err.find("[permission mode: bypass]\n[permission mode: plan]\n[permission mode: ask]\n"),
            std::string::npos);
}

// A REPL context published for the duration of a test.
struct FakeRepl {
  morvek_repl_t r{};
  morvek_config_t cfg{};
  morvek_agent_options_t ao{};
  morvek_session_t *session = morvek_session_new(nullptr);
  // Fills the config and options with defaults before wiring them into r, and publishes r last,
  // when its pointers are set. These point at sibling members, so the object must not be copied or
  // moved while it is published.
  FakeRepl() {
    morvek_config_defaults(&cfg);
    morvek_agent_options_init(&ao);
    r.config = &cfg;
    r.agent_options = &ao;
    r.session = session;
    // Borrowed from the session, which is why the destructor frees the session alone.
    r.conversation = session->conversation;
    morvek_repl_set_current(&r);
  }
  // Withdraws the context before freeing the session it points to. Verbosity is a process-wide
  // setting that outlives the object, so it goes back to 0 for the tests that follow.
  ~FakeRepl() {
    morvek_repl_set_current(nullptr);
    morvek_session_free(session);
    morvek_settings_set_verbose(0);
  }
};

TEST(ReplModes, VerbosityIsClampedEverywhere) {
  morvek_repl_set_verbose(2);  // no REPL: nothing happens
  EXPECT_EQ(morvek_settings_get_verbose(), 0);
  FakeRepl f;
  // Above the range, 7 becomes 2, and the same clamped value must show in the REPL, the agent
  // options, the session's name for it and the global settings. Below it, -1 becomes 0.
  morvek_repl_set_verbose(7);
  EXPECT_EQ(f.r.verbosity, 2);
  EXPECT_EQ(f.ao.verbose, 2);
  EXPECT_STREQ(morvek_session_verbose_name(f.session), "debug");
  EXPECT_EQ(morvek_settings_get_verbose(), 2);
  morvek_repl_set_verbose(-1);
  EXPECT_EQ(f.r.verbosity, 0);
  EXPECT_STREQ(morvek_session_verbose_name(f.session), "off");
}

TEST(ReplModes, StatusDumpOfAnEmptyConversation) {
  FakeRepl f;
  // The API base stays null here, which the dump shows as "(unset)".
  f.r.api.model = "m1";
  f.cfg.permission_mode = MORVEK_PERM_PLAN;
  f.ao.auto_approve = 1;
  testing::internal::CaptureStdout();
  morvek_repl_print_status();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Model:           m1\n"), std::string::npos);
  EXPECT_NE(out.find("API base:        (unset)\n"), std::string::npos);
  EXPECT_NE(out.find("Permission:      plan (auto-approve)\n"), std::string::npos);
  EXPECT_NE(out.find("Messages:        0\n"), std::string::npos);
  // The search starts after the estimate itself, so the test does not depend on the number of
  // tokens.
  EXPECT_NE(out.find(" est tokens (0%, binary units)\n"), std::string::npos);
  EXPECT_NE(out.find("Stream:          on\n"), std::string::npos);
  EXPECT_NE(out.find("Verify command:  off\n"), std::string::npos);
}

TEST(ReplModes, ReviewEscapeWithoutAnyoneToAsk) {
  // Review off, or stderr not a terminal and no mirror: blocked, no prompt.
  EXPECT_EQ(morvek_repl_review_escape("write_file", "{}", nullptr), 0);
  FakeRepl f;
  EXPECT_EQ(morvek_repl_review_escape("write_file", "{}", &f.r), 0);
  // With review on, what still blocks the call is that there is nobody to ask. On a real terminal
  // it could prompt and wait, hence the skip below.
  f.r.review = 1;
  if (isatty(2)) GTEST_SKIP() << "needs stderr off a terminal";
  EXPECT_EQ(morvek_repl_review_escape("write_file", "{}", &f.r), 0);
  // A blocked call leaves the review switch as it was.
  EXPECT_EQ(f.r.review, 1);
}

std::string banner(morvek_repl_t *r, int width) {
  char *buf = nullptr;
  size_t len = 0;
  // The stream sets buf and len when it is flushed or closed, so they are read after fclose. The
  // buffer then belongs to this function, which copies and frees it.
  FILE *f = open_memstream(&buf, &len);
  morvek_repl_print_banner(f, r, width);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// Display columns of a line (UTF-8 lead bytes counted).
size_t columns(const std::string &line) {
  // Continuation bytes have the form 10xxxxxx and are skipped, so "│ " is four bytes but two
  // columns. Each code point counts as one column, which does not hold for double-width
  // characters.
  size_t n = 0;
  for (unsigned char c : line)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

TEST(ReplBanner, WidthRowsAndProvider) {
  morvek_config_t cfg;
  morvek_config_defaults(&cfg);
  cfg.permission_mode = MORVEK_PERM_BYPASS;
  morvek_cli_opts_t cli{};
  morvek_repl_t r{};
  r.config = &cfg;
  r.cli = &cli;
  // Clears the process-wide provider list, so that the provider row reads "(none — using
  // globals)".
  morvek_settings_set_providers(nullptr, 0);
  // Pairs of requested and drawn width: 200 is cut to 100, 30 is raised to 40, and 72 lies between
  // the limits and stays.
  for (auto [width, want] : {std::pair{200, 100}, std::pair{30, 40}, std::pair{72, 72}}) {
    std::string out = banner(&r, width);
    size_t nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(columns(out.substr(0, nl)), (size_t)want) << width;
    // Every row of the box is as wide as the top line; padding counts bytes,
    // so a value with a multi-byte character is that many columns short.
    size_t pos = 0;
    while ((pos = out.find("│ ", pos)) != std::string::npos) {
      size_t end = out.find('\n', pos);
      std::string row = out.substr(pos, end - pos);
      // Cuts the four-byte border from each end, so that the bars' own extra bytes do not count as
      // missing padding.
      std::string inner = row.substr(strlen("│ "), row.size() - 2 * strlen("│ "));
      // An em dash is three bytes in one column, so a row with one as its sole multi-byte
      // character is 2 short: at width 72 it has 70 columns, and 70 + 2 gives 72.
      size_t short_by = inner.size() - columns(inner);
      EXPECT_EQ(columns(row) + short_by, (size_t)want) << row;
      // Continues from the row's newline, so the next match is the left border of a later row.
      pos = end;
    }
  }
  std::string out = banner(&r, 80);
  EXPECT_NE(out.find("provider  (none — using globals)"), std::string::npos);
  EXPECT_NE(out.find("session   (new)"), std::string::npos);
  EXPECT_NE(out.find("perm      bypass"), std::string::npos);
  EXPECT_NE(out.find("tools     "), std::string::npos);
  EXPECT_EQ(out.find("verify  "), std::string::npos);
  EXPECT_NE(out.find("Type /help for commands and shortcuts.\n"), std::string::npos);
  EXPECT_NE(out.find("Uses OpenSSL (Apache 2.0)"), std::string::npos);

  // Changes the structs in place; r still points to them, so the second banner sees the new
  // values.
  cli.no_tools = 1;
  cli.minimal = 1;
  cli.model = const_cast<char *>("cli-model");
  snprintf(cfg.verify_command, sizeof cfg.verify_command, "make check");
  // The space after 01234567 in the search below proves that the id is cut to eight digits.
  snprintf(r.session_id, sizeof r.session_id, "0123456789abcdef");
  // The banner shows an unknown mode as "?", whereas morvek_perm_mode_name calls the same 9 "ask".
  cfg.permission_mode = 9;
  out = banner(&r, 80);
  EXPECT_EQ(out.find("tools     "), std::string::npos);
  EXPECT_NE(out.find("model     cli-model"), std::string::npos);
  EXPECT_NE(out.find("verify    make check"), std::string::npos);
  EXPECT_NE(out.find("flags     [minimal]"), std::string::npos);
  EXPECT_NE(out.find("session   01234567 "), std::string::npos);
  EXPECT_NE(out.find("perm      ? "), std::string::npos);
  EXPECT_NE(out.find("log       "), std::string::npos);
}

std::string echo(const char *text, int width, int height) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  morvek_repl_echo_prompt(f, text, 2, width, height, 0);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(ReplBanner, PromptEcho) {
  // Taller than the screen: nothing is repainted.
  std::string tall(2000, 'x');
  // At 40 columns, 2000 characters need at least 50 rows, far more than the 10 available.
  EXPECT_EQ(echo(tall.c_str(), 40, 10), "");
  // An embedded newline gives two highlighted lines: one break.
  std::string two = echo("first\nsecond", 80, 24);
  EXPECT_NE(two.find("first"), std::string::npos);
  EXPECT_NE(two.find("\r\n"), std::string::npos);
  // First and last match coincide when there is exactly one break. The check before it is needed
  // because two failed searches would be equal too.
  EXPECT_EQ(two.find("\r\n"), two.rfind("\r\n"));
  EXPECT_NE(two.find("second"), std::string::npos);
  // Narrower than 8 columns: nothing.
  EXPECT_EQ(echo("hi", 7, 24), "");
}

}  // namespace

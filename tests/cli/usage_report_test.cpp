// The token-usage report over a private rollout folder: the days window,
// prices from the environment and the cost column, the undated row, and the
// line-length rule (a line that does not fit 2048 bytes with its newline,
// or has none, is skipped whole without losing the next one).
#include <stdio.h>

#include <string>

#include "subcmd_fixture.h"

using subcmd::Home;

namespace {

// An empty date leaves out "ts" altogether, which makes the round undated. `extra` goes in right
// after a value, so it must start with a comma.
std::string round_line(const std::string &model, long in, const std::string &date, const std::string &extra = "") {
  std::string ts = date.empty() ? "" : ",\"ts\":\"" + date + "T12:00:00Z\"";
  return "{\"ev\":\"api_round\"" + ts + ",\"model\":\"" + model + "\",\"in\":" + std::to_string(in) +
         ",\"out\":1" + extra + "}\n";
}

// An api_round line of exactly `size` bytes, newline included.
std::string sized_line(const std::string &model, size_t size) {
  // The padding takes up what head and tail leave: for model "a" they need 44 and 3 bytes, so a
  // size of 2047 gets 2000 letters. `size` must not be smaller than the two together or the
  // subtraction wraps.
  std::string head = "{\"ev\":\"api_round\",\"model\":\"" + model + "\",\"in\":1,\"pad\":\"";
  std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// 13 is the length of the label with its blanks. Without a rounds line the result is empty, which
// equals none of the expected counts.
std::string rounds_of(const std::string &out) {
  size_t p = out.find("  rounds:    ");
  if (p == std::string::npos) return "";
  return out.substr(p + 13, out.find('\n', p) - p - 13);
}

TEST(UsageReport, DaysWindow) {
  Home h;
  subcmd::mkdirs(h.rollout());
  // The rounds are 6, 8, 20 and 40 days old, so windows of 7, 30 and 60 days hold 1, 3 and 4 of
  // them. None falls on a cut-off day itself.
  testkit::write_file(h.rollout() + "/a.jsonl", round_line("m", 1, subcmd::utc_date(-6)) +
                                                   round_line("m", 1, subcmd::utc_date(-8)) +
                                                   round_line("m", 1, subcmd::utc_date(-20)) +
                                                   round_line("m", 1, subcmd::utc_date(-40)));
  // Dated today, so it would raise every count if the report read files of this name.
  testkit::write_file(h.rollout() + "/notes.txt", round_line("m", 1, subcmd::utc_date(0)));  // not a log
  // Zero, 9999 and a number with trailing text are not errors; they fall back to the 30 days used
  // without an argument.
  struct Case {
    const char *arg;
    int days;
    const char *rounds;
  } cases[] = {{"7", 7, "1"}, {"", 30, "3"}, {"0", 30, "3"}, {"9999", 30, "3"}, {"7x", 30, "3"}, {"60", 60, "4"}};
  for (const Case &c : cases) {
    auto r = h.run(std::string("usage ") + c.arg);
    EXPECT_EQ(r.status, 0) << c.arg;
    EXPECT_EQ(r.out.rfind("Usage since " + subcmd::utc_date(-c.days) + " (UTC):\n", 0), 0u) << c.arg << r.out;
    EXPECT_EQ(rounds_of(r.out), c.rounds) << c.arg;
  }
  // The newest round is six days old, so the window is empty and one sentence replaces the whole
  // report.
  auto none = h.run("usage 1");
  EXPECT_EQ(none.out, "No api_round events since " + subcmd::utc_date(-1) + ".\n");
}

TEST(UsageReport, PricesAndTheCostColumn) {
  Home h;
  subcmd::mkdirs(h.rollout());
  testkit::write_file(h.rollout() + "/a.jsonl",
                      "{\"ev\":\"api_round\",\"model\":\"gpt-4.1-mini\",\"in\":1000000,\"out\":100000,\"cached\":400000}\n"
                      "{\"ev\":\"api_round\",\"model\":\"other\",\"in\":5,\"out\":5}\n");
  // The variable name holds the model in upper case with '-' and '.' turned into '_'. Prices are
  // per million tokens, and cached tokens are taken out of the input first: 600000 at 2.5 is 1.50,
  // 400000 at 0.25 is 0.10 and 100000 at 10 is 1.00, together 2.6000.
  const std::string prices =
      "MORVEK_PRICE_GPT_4_1_MINI_IN=2.5 MORVEK_PRICE_GPT_4_1_MINI_OUT=10 MORVEK_PRICE_GPT_4_1_MINI_CACHED=0.25";
  auto r = h.run("usage", {}, prices);
  EXPECT_EQ(r.status, 0);
  // The share is cut, not rounded: the other model's 5 tokens make the input 1000005, so 400000 is
  // 39.9998 percent.
  EXPECT_NE(r.out.find("  cached:    400000 (39%)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("reasoning   cached rounds      USD\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  gpt-4.1-mini                  1000000   100000        0   400000      1   2.6000\n"),
            std::string::npos)
      << r.out;
  // A model without prices shows a dash, so an unknown cost is not mistaken for zero.
  EXPECT_NE(r.out.find("  other                               5        5        0        0      1        -\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Pricing is set via"), std::string::npos);

  // A CACHED price alone shows no cost column.
  auto cached_only = h.run("usage", {}, "MORVEK_PRICE_GPT_4_1_MINI_CACHED=0.25");
  EXPECT_EQ(cached_only.out.find("USD"), std::string::npos) << cached_only.out;
  EXPECT_NE(cached_only.out.find("\nPricing is set via environment variables (per-1M tokens):\n"), std::string::npos);
}

TEST(UsageReport, UndatedRowsComeFirst) {
  Home h;
  subcmd::mkdirs(h.rollout());
  std::string today = subcmd::utc_date(0);
  // The third line is a different event that only has api_round as its model name; it must not
  // count, so the total stays at 2.
  testkit::write_file(h.rollout() + "/a.jsonl", round_line("m", 2, today) + round_line("", 3, "") +
                                                   "{\"ev\":\"api_request\",\"model\":\"api_round\"}\n");
  auto r = h.run("usage");
  size_t day = r.out.find("\nBy day:\n  date               in      out rounds\n");
  ASSERT_NE(day, std::string::npos) << r.out;
  char rows[128];
  // Both rows are searched as one string, so the undated row has to come directly before today's.
  snprintf(rows, sizeof rows, "  %-12s %8d %8d %6d\n  %-12s %8d %8d %6d\n", "(undated)", 3, 1, 1, today.c_str(), 2, 1, 1);
  EXPECT_NE(r.out.find(rows, day),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  (unknown) "), std::string::npos) << r.out;  // no model
  EXPECT_EQ(rounds_of(r.out), "2");
}

TEST(UsageReport, LinesThatDoNotFitAreSkippedWhole) {
  // The limit lies between 2047 and 2048 bytes, newline included. Where only one round counts,
  // has_a tells which line it was, as the number alone would not show that the wrong one was
  // dropped.
  struct Case {
    const char *what;
    std::string log;
    const char *rounds;
    bool has_a;
  } cases[] = {
      {"3000 bytes, then a normal line", sized_line("a", 3000) + round_line("b", 1, ""), "1", false},
      {"2047 bytes with the newline", sized_line("a", 2047) + round_line("b", 1, ""), "2", true},
      {"2048 bytes with the newline", sized_line("a", 2048) + round_line("b", 1, ""), "1", false},
      {"a last line without newline", round_line("b", 1, "") + "{\"ev\":\"api_round\",\"model\":\"a\",\"in\":1}",
       "1", false},
  };
  for (const Case &c : cases) {
    Home h;
    subcmd::mkdirs(h.rollout());
    testkit::write_file(h.rollout() + "/a.jsonl", c.log);
    auto r = h.run("usage");
    EXPECT_EQ(rounds_of(r.out), c.rounds) << c.what << "\n" << r.out;
    EXPECT_EQ(r.out.find("\n  a     ") != std::string::npos, c.has_a) << c.what;
    // The normal line must be counted in every case, also right after a skipped one, so skipping
    // has to stop exactly at the long line's newline.
    EXPECT_NE(r.out.find("\n  b     "), std::string::npos) << c.what;
  }
}

// Home creates only the project folder, so the rollout folder is absent here. That is the normal
// state before a first session and ends with status 0.
TEST(UsageReport, NoRolloutFolder) {
  Home h;
  auto r = h.run("usage");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No rollout directory at " + h.rollout() +
                       ".\n(/usage data accumulates from the next session.)\n");
}

}  // namespace

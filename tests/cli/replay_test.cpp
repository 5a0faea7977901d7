// The replay subcommand: the summary lines, then the event log byte for
// byte; warnings for unpaired events; the last three fan-outs; and ids that
// would name a file outside the rollout folder are refused.
#include <string>

#include "subcmd_fixture.h"

using subcmd::Home;

namespace {

// Sixteen lowercase hex digits, the form of id that replay accepts besides "default".
const char kId[] = "0123456789abcdef";

std::string log_path(const Home &h, const std::string &name) { return h.rollout() + "/" + name + ".jsonl"; }

// The output after the leading "# replay" lines.
std::string after_summary(const std::string &out, std::string *summary) {
  // pos moves past one summary line at a time: 9 is the length of "# replay ", and the search for
  // the newline ends just behind it. Every summary line therefore has to end in a newline. Callers
  // that don't need the summary may pass null.
  size_t pos = 0;
  while (out.compare(pos, 9, "# replay ") == 0) pos = out.find('\n', pos) + 1;
  if (summary) *summary = out.substr(0, pos);
  return out.substr(pos);
}

// One event of each paired kind, so that no warning is due. The resume field belongs to
// session_open and is not an event of its own, which is why the summary names a resume source and
// yet counts resume=0.
const char kSession[] =
    "{\"ev\":\"session_open\",\"ts\":\"2026-01-01T00:00:00Z\",\"resume\":\"fedcba9876543210\"}\n"
    "{\"ev\":\"api_request\",\"ts\":\"t\"}\n"
    "{\"ev\":\"api_response\",\"ts\":\"t\"}\n"
    "{\"ev\":\"api_round\",\"ts\":\"t\",\"model\":\"m1\",\"in\":10,\"out\":5,\"reasoning\":2,\"cached\":1}\n"
    "{\"ev\":\"tool_begin\",\"ts\":\"t\",\"name\":\"read_file\"}\n"
    "{\"ev\":\"tool_end\",\"ts\":\"t\",\"name\":\"read_file\"}\n"
    "{\"ev\":\"session_close\",\"ts\":\"t\"}\n";

TEST(Replay, SummaryThenTheLogUnchanged) {
  Home h;
  subcmd::mkdirs(h.rollout());
  testkit::write_file(log_path(h, kId), kSession);
  auto r = h.run(std::string("replay ") + kId);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string summary;
  EXPECT_EQ(after_summary(r.out, &summary), kSession);
  EXPECT_EQ(summary,
            "# replay resume source: fedcba9876543210\n"
            "# replay summary: open=1 resume=0 close=1 tool_begin=1 tool_end=1 api_request=1 api_response=1 "
            "subagent_fanout_ready=0 api_round=1\n"
            "# replay api_round: model=m1 [1]=m1 in=10 out=5 reasoning=2 cached=1\n");
  // cmp against the file itself, through a pipe.
  auto cmp = testkit::run_shell("cd " + testkit::shell_quote(h.project()) + " && HOME=" +
                                testkit::shell_quote(h.dir.path()) + " " + testkit::shell_quote(testkit::morvek_bin()) +
                                " replay " + kId + " | grep -v '^# replay ' | cmp - " +
                                testkit::shell_quote(log_path(h, kId)));
  // The status of a pipeline is that of its last command, here cmp, so 0 means that the bytes are
  // equal once the summary lines are dropped.
  EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
}

TEST(Replay, CutLogWarnsAndFanoutsKeepTheLastThree) {
  Home h;
  subcmd::mkdirs(h.rollout());
  std::string log = "{\"ev\":\"session_open\",\"ts\":\"t\"}\n{\"ev\":\"tool_begin\"}\n";
  // Events c1 to c5 each carry their number as fanout_tools and two jobs. The last one has no
  // parallel_safe field, to show what a missing value looks like.
  for (int i = 1; i <= 5; i++)
    log += "{\"ev\":\"subagent_fanout_ready\",\"call_id\":\"c" + std::to_string(i) + "\"," +
           (i == 5 ? std::string() : "\"parallel_safe\":true,") + "\"fanout_tools\":" + std::to_string(i) +
           ",\"jobs\":[{\"kind\":\"a\"},{\"kind\":\"b\"}]}\n";
  log += "{\"ev\":\"api_round\",\"in\":3}\n";  // no model: no api_round line
  testkit::write_file(log_path(h, "default"), log);
  auto r = h.run("replay default");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string summary;
  EXPECT_EQ(after_summary(r.out, &summary), log);
  // All five fan-outs are counted, but only c3, c4 and c5 are listed, renumbered from 1. The
  // missing flag of c5 reads "?" on the line for the latest fan-out and "false" in the list. The
  // two warnings come from the open session and the tool call that were never closed.
  EXPECT_EQ(summary,
            "# replay summary: open=1 resume=0 close=0 tool_begin=1 tool_end=0 api_request=0 api_response=0 "
            "subagent_fanout_ready=5 api_round=1\n"
            "# replay fanout: parallel_safe=? tools=5 candidate_jobs=2\n"
            "# replay fanout recent: [1]=id=c3 safe=true tools=3 jobs=2 [2]=id=c4 safe=true tools=4 jobs=2 "
            "[3]=id=c5 safe=false tools=5 jobs=2\n"
            "# replay note: api_round present without api_request/api_response events\n"
            "# replay warning: session_open/session_close count mismatch (1 vs 0)\n"
            "# replay warning: tool_begin/tool_end count mismatch (1 vs 0)\n");
}

TEST(Replay, IdsOutsideTheLogNamesAreRefused) {
  Home h;
  subcmd::mkdirs(h.rollout());
  subcmd::mkdirs(h.sessions());
  // A real file waits where the first id would lead, so an id used as a path unchecked would print
  // "secret" instead of merely failing to find anything.
  testkit::write_file(h.sessions() + "/" + kId + ".jsonl", "secret\n");
  testkit::write_file(h.dir.file("x.jsonl"), "secret\n");
  // Besides the paths with "..", the list has an id in capitals, one with 15 digits, and one that
  // starts with an accepted name.
  for (const char *id : {"../sessions/0123456789abcdef", "../../../x", "0123456789ABCDEF", "0123456789abcde",
                         "default/../x"}) {
    auto r = h.run(std::string("replay ") + testkit::shell_quote(id));
    EXPECT_EQ(r.status, 2) << id;
    EXPECT_EQ(r.err, std::string("morvek replay: rollout path build failed: ") + id + "\n");
    EXPECT_EQ(r.out, "") << id;
  }
  // A well-formed id without a log ends with the same status 2, so only the message tells it from
  // a refused one.
  auto missing = h.run("replay fedcba9876543210");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "morvek replay: no rollout file: " + log_path(h, "fedcba9876543210") + "\n");
}

}  // namespace

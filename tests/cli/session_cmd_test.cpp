// The session, memory and skill subcommands over a private store: listing
// order and expiry, failed loads reported as failures, verbs that fall
// through to a chat, and skill texts whose section markers are defused.
#include <string.h>
#include <time.h>

#include <string>

#include "cli/dispatch.h"
#include "cli/options.h"
#include "cli/reports.h"
#include "cli/word_table.h"
#include "subcmd_fixture.h"

using subcmd::Home;

namespace {

// The comma expression runs the install call while the statics are set up, before any test. The
// test that calls morvek_cli_dispatch in this process relies on the table being filled.
const bool s_words_installed = (morvek_cli_words_install(), true);

// A session file as the store writes it: the header, then one line per message.
void write_session(const Home &h, const std::string &id, const std::string &name, long modified,
                   const std::string &messages) {
  subcmd::mkdirs(h.sessions());
  // id and name go into the JSON as they are, so callers must pass text without quotes or
  // backslashes.
  std::string header = "{\"version\":1,\"id\":\"" + id + "\",\"name\":\"" + name +
                       "\",\"model\":\"m1\",\"task_state\":{},\"created\":1,\"modified\":" + std::to_string(modified) +
                       "}\n";
  testkit::write_file(h.sessions() + "/" + id + ".jsonl", header + messages);
}

// Uses local time, the same zone in which the listing is expected to print its dates. The result
// takes 10 characters and a terminator, which fit into the 16 bytes.
std::string local_date(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Two messages, hence msgs=2 in the listing. The user's text also serves as the title of a session
// without a name.
const char kUserMsg[] = "{\"role\":\"user\",\"content\":\"fix the parser\"}\n"
                        "{\"role\":\"assistant\",\"content\":\"done\"}\n";

TEST(SessionCmd, ListOrderExpiryAndTitles) {
  Home h;
  time_t now = time(nullptr);
  // The three sessions are written out of time order: a is 8 days old, b is from now and c is an
  // hour old. Oldest first therefore gives a, c, b, which differs from the order of the ids and
  // the order of writing.
  write_session(h, "aaaaaaaaaaaaaaaa", "old one", (long)(now - 8 * 86400), kUserMsg);
  write_session(h, "bbbbbbbbbbbbbbbb", "", (long)now, kUserMsg);
  write_session(h, "cccccccccccccccc", "", (long)(now - 3600), "");

  auto asc = h.run("session list");
  ASSERT_EQ(asc.status, 0) << asc.err;
  size_t a = asc.out.find("aaaaaaaaaaaaaaaa"), b = asc.out.find("bbbbbbbbbbbbbbbb"),
         c = asc.out.find("cccccccccccccccc");
  // All three must be found before their positions are compared, since npos is the largest size_t
  // and would pass as a position at the very end.
  ASSERT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos) << asc.out;
  EXPECT_TRUE(a < c && c < b) << asc.out;
  // Both words name the default order, so the output has to match it to the byte.
  for (const char *verb : {"asc", "ascending"}) EXPECT_EQ(h.run(std::string("session list ") + verb).out, asc.out);

  auto desc = h.run("session list desc");
  ASSERT_EQ(desc.status, 0);
  EXPECT_TRUE(desc.out.find("bbbbbbbbbbbbbbbb") < desc.out.find("cccccccccccccccc") &&
              desc.out.find("cccccccccccccccc") < desc.out.find("aaaaaaaaaaaaaaaa"))
      << desc.out;
  EXPECT_EQ(h.run("session list descending").out, desc.out);

  // Eight days old: due. Saved now: seven days ahead. Name, else the first
  // prompt, else "(empty session)".
  EXPECT_NE(asc.out.find("  expires=due  msgs=2  model=m1  old one\n"), std::string::npos) << asc.out;
  // 604800 seconds are the seven days a session is kept. The date is computed from the same now
  // that was written to the file.
  EXPECT_NE(asc.out.find("  expires=" + local_date(now + 604800) + "  msgs=2  model=m1  fix the parser\n"),
            std::string::npos)
      << asc.out;
  EXPECT_NE(asc.out.find("  msgs=0  model=m1  (empty session)\n"), std::string::npos) << asc.out;
}

// Two kinds of failure are kept apart. An id with no session behind it, or one that isn't a valid
// name, such as ../etc, gives status 2 and -1450. A file that exists but can't be parsed gives 70
// and -1451.
TEST(SessionCmd, UsageErrorsAndFailedLoads) {
  Home h;
  write_session(h, "aaaaaaaaaaaaaaaa", "n", (long)time(nullptr), kUserMsg);
  subcmd::mkdirs(h.sessions());
  testkit::write_file(h.sessions() + "/dddddddddddddddd.jsonl", "not json\n");
  struct Case {
    const char *args;
    int status;
    const char *err;
  } cases[] = {
      {"session list sideways", 2, "Usage: morvek session list [asc|desc]\n"},
      {"session delete 0123456789abcdef", 2, "morvek session: delete failed (-1450)\n"},
      {"session show 0123456789abcdef", 2, "morvek session: load failed (-1450)\n"},
      {"session export 0123456789abcdef", 2, "morvek session: load failed (-1450)\n"},
      {"session show ../etc", 2, "morvek session: load failed (-1450)\n"},
      {"session show dddddddddddddddd", 70, "morvek session: load failed (-1451)\n"},
      {"session export dddddddddddddddd", 70, "morvek session: load failed (-1451)\n"},
  };
  for (const Case &c : cases) {
    auto r = h.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    // Nothing goes to standard output on failure, so an export redirected to a file doesn't mix an
    // error into the text.
    EXPECT_EQ(r.out, "") << c.args;
  }
}

TEST(SessionCmd, ShowExportDelete) {
  Home h;
  write_session(h, "aaaaaaaaaaaaaaaa", "n", (long)time(nullptr), kUserMsg);
  auto show = h.run("session show aaaaaaaaaaaaaaaa");
  EXPECT_EQ(show.status, 0) << show.err;
  // The three escaped bytes are the UTF-8 form of the dash between the id and what follows.
  EXPECT_NE(show.out.find("Session aaaaaaaaaaaaaaaa \xe2\x80\x94 "), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("--- user ---\nfix the parser\n--- assistant ---\ndone\n"), std::string::npos) << show.out;
  auto exp = h.run("session export aaaaaaaaaaaaaaaa");
  EXPECT_EQ(exp.status, 0);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The export uses
  // Markdown headings where show uses dashed lines.
  EXPECT_EQ(exp.out.rfind("# Session aaaaaaaaaaaaaaaa \xe2\x80\x94 ", 0), 0u) << exp.out;
  EXPECT_NE(exp.out.find("## user\n\nfix the parser\n\n## assistant\n\ndone\n\n"), std::string::npos) << exp.out;
  auto del = h.run("session delete aaaaaaaaaaaaaaaa");
  EXPECT_EQ(del.status, 0);
  EXPECT_EQ(del.out, "Session aaaaaaaaaaaaaaaa deleted\n");
  // Loading the session again proves that it is really gone, not just reported as deleted.
  EXPECT_EQ(h.run("session show aaaaaaaaaaaaaaaa").status, 2);
}

// Verbs a handler does not know, and verbs missing their name, fall through.
TEST(SessionCmd, UnknownVerbsFallThroughToAChat) {
  // Each row has room for four words, and the slots left over are null and skipped below.
  const char *const cases[][4] = {
      {"memory", "foo", nullptr}, {"skill", "frob", nullptr}, {"skill", "show", nullptr},
      {"session", nullptr, nullptr}, {"session", "delete", nullptr}, {"session", "rename", "x"},
      {"replay", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    std::vector<std::string> words = {"morvek"};
    for (const char *w : c)
      if (w) words.push_back(w);
    // argv points into the strings in words, so it is filled only after the last push_back; a
    // growing vector could move the strings and leave the pointers dangling. It ends with a null
    // as in main, and that entry isn't counted in the argc passed on.
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    morvek_cli_opts_t opts = {};
    // The options are filled in by hand, with the subcommand as the first word after the program
    // name. The dispatcher must hand such a line back rather than report an error, so that it can
    // be taken as a chat prompt.
    opts.word = argv[1];
    opts.word_index = 1;
    EXPECT_EQ(morvek_cli_dispatch((int)words.size(), argv.data(), nullptr, &opts), MORVEK_CLI_NOT_SUBCOMMAND)
        << words[1] << " " << (words.size() > 2 ? words[2] : "");
  }
}

TEST(MemoryCmd, IndexOrItsAbsence) {
  Home h;
  auto none = h.run("memory");
  EXPECT_EQ(none.status, 0);
  // A project without an index is a normal state: a note on standard output and status 0.
  EXPECT_EQ(none.out, "(no memory index)\n");
  subcmd::mkdirs(h.project() + "/.morvek/memories");
  testkit::write_file(h.project() + "/.morvek/memories/MEMORY.md", "- [style](feedback/style.md)\n");
  auto list = h.run("memory list");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("- [style](feedback/style.md)"), std::string::npos) << list.out;
  auto help = h.run("memory --help");
  EXPECT_NE(help.out.find("(./.morvek/memories/MEMORY.md, then\n  ~/.config/morvek/memories/MEMORY.md)"),
            std::string::npos)
      << help.out;
}

TEST(SkillCmd, RunShowAndNames) {
  Home h;
  subcmd::mkdirs(h.project() + "/.morvek/skills/markers");
  // The body has a marker at the start of a line, one in the middle of a line, and one right after
  // a carriage return. Only the first and the last may be changed, and the second "===" on the
  // first line has to stay.
  testkit::write_file(h.project() + "/.morvek/skills/markers/SKILL.md",
                      "---\nname: markers\ndescription: d\n---\n=== x === y\nkeep === here\n\r=== z\n");
  auto run = h.run("skill run review a b c");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("[skill: review]\n", 0), 0u) << run.out;
  // The words after the skill's name are joined with single spaces and put at the end of the
  // prompt.
  EXPECT_TRUE(run.out.ends_with("\n\nUser input: a b c\n")) << run.out;

  auto show = h.run("skill show markers");
  EXPECT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("___ x === y\nkeep === here\n\r___ z"), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find("=== x"), std::string::npos);

  // One character more than the 64 allowed. The second case fails on its dot, and the third is a
  // valid name with no skill behind it; all three end with status 2.
  std::string long_name(65, 'a');
  struct Case {
    std::string args, err;
  } cases[] = {
      {"skill show " + long_name, "morvek skill: invalid name '" + long_name + "' (allowed: [a-zA-Z0-9_-]{1,64})\n"},
      {"skill run bad.name", "morvek skill: invalid name 'bad.name' (allowed: [a-zA-Z0-9_-]{1,64})\n"},
      {"skill show nosuchskill", "morvek skill: 'nosuchskill' not found\n"},
  };
  for (const Case &c : cases) {
    auto r = h.run(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
  }
  auto list = h.run("skill");
  EXPECT_NE(list.out.find("- markers"), std::string::npos) << list.out;
}

// Four words of 1000 bytes and the three spaces between them make 4003 bytes. The fifth would
// bring that to 5004, over the limit of 4096, so it is dropped whole although 93 bytes are still
// free. The run goes on with status 0 and a note on standard error.
TEST(SkillCmd, OverlongInputIsCutAtAWholeArgument) {
  Home h;
  std::string word(1000, 'w');
  std::string args;
  for (int i = 0; i < 5; i++) args += " " + word;
  auto r = h.run("skill run review" + args);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "morvek skill: arguments exceeded 4096 bytes and were truncated\n");
  std::string four = word + " " + word + " " + word + " " + word;
  EXPECT_TRUE(r.out.ends_with("User input: " + four + "\n")) << r.out.size();
}

// A marker is three equal signs and a space at the start of the text or right after \n or \r. That
// is why "===a" and "====" stay as they are, and in "=== b ===" only the opening signs change.
TEST(DefuseMarkers, OnlyMarkersAtLineStarts) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"=== a", "___ a"},      {"x\n=== a", "x\n___ a"}, {"x\r=== a", "x\r___ a"},
      {"x === a", "x === a"},  {"===a", "===a"},         {"====", "===="},
      {"== a\n=== b ===", "== a\n___ b ==="},
  };
  for (const Case &c : cases) {
    std::string s = c.in;
    // The text is changed in place. Three underscores take the place of three equal signs, so the
    // length stays the same and the string needs no resizing.
    morvek_cli_defuse_markers(s.data(), s.size());
    EXPECT_EQ(s, c.out) << c.in;
  }
}

}  // namespace

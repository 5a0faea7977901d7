// The svn tools against the real svn: a repository made with svnadmin and
// checked out over file:// (no server). Outputs equal svn's own, the words
// each tool passes (logged by a wrapper first on PATH), URL refusals,
// dry runs that start nothing, a commit approved at the prompt, and path
// lists that run whole or not at all.
#include <string>
#include <vector>

#include "tools/vcs/vcs_kit.h"

namespace {

using vcskit::Words;

// Holds the same two leading options that the tools' runner passes, so output made directly
// through sh() can be compared with a tool's reply. The trailing space lets a subcommand be
// appended.
const std::string kSvn = "svn --non-interactive --no-auth-cache ";

// Gives each test its own empty repository and working copy, with the svn tools registered for the
// length of that test. Tests that look at the words passed call wrap("svn") first; without it
// nothing is logged, and an empty calls() would prove nothing.
class SvnTools : public vcskit::VcsTest {
 protected:
  std::string url;
  void SetUp() override {
    MORVEK_NEED_PEER("svn");
    MORVEK_NEED_PEER("svnadmin");
    // Registration runs just when svn_status is not yet known. Its result is the number of tools,
    // so adding or removing one changes this 12 and the count and names in
    // RecordsInRegistrationOrder.
    if (!morvek_tools_find("svn_status")) {
      ASSERT_EQ(morvek_svn_register(), 12);
    }
    std::string repo = env.root() + "/repo";
    url = "file://" + repo;
    sh("svnadmin create " + testkit::shell_quote(repo));
    sh(kSvn + "checkout -q " + testkit::shell_quote(url) + " " + testkit::shell_quote(env.root() + "/wc"));
    // The tools and sh() both use the current directory, so relative paths such as a.txt resolve
    // inside the checkout. The repository is a sibling of wc and therefore never appears in the
    // status output.
    ASSERT_EQ(chdir((env.root() + "/wc").c_str()), 0);
  }
  void TearDown() override {
    // Removing the tools by name makes the next SetUp find no svn_status and register afresh.
    morvek_svn_tool_foreach([](const morvek_tool_def_t *t, void *) { morvek_tools_unregister(t->name); }, nullptr);
  }
  // Reading the words also empties the log, and anything but exactly one logged call is a test
  // failure. Call it once after each tool call, before other svn commands run through the wrapper.
  Words words() { return caller_words(2); }  // after --non-interactive --no-auth-cache
};

TEST_F(SvnTools, StatusAndInfoEqualSvnRunWithTheSameWords) {
  // Leaves a mix of states: a.txt and d with its c.txt are scheduled for addition, while b.txt
  // stays unversioned. Plain status thus has both kinds of line to report.
  sh("echo a > a.txt && echo b > b.txt && mkdir d && echo c > d/c.txt && " + kSvn + "add -q a.txt d");
  struct row {
    const char *tool, *args;
    std::string words;
  } rows[] = {
      {"svn_status", "{}", "status"},
      {"svn_status", R"({"verbose":true,"path":["a.txt","d"]})", "status --verbose -- a.txt d"},
      {"svn_status", R"({"quiet":true,"depth":"empty"})", "status --quiet --depth=empty"},
      {"svn_info", "{}", "info"},
      {"svn_info", R"({"show_item":"kind","path":"."})", "info --show-item=kind -- ."},
  };
  for (const row &r : rows) {
    vcskit::Reply rep = call(r.tool, r.args);
    EXPECT_EQ(rep.rc, 0) << rep.text;
    // sh() joins stderr and expects exit status 0, so these rows must be commands that succeed.
    // They only read the working copy, so no row affects the next.
    EXPECT_EQ(rep.text, sh(kSvn + r.words)) << r.tool << " " << r.args;
  }
}

TEST_F(SvnTools, WordLists) {
  wrap("svn");
  // The rows also fix how arguments combine: change wins over revision, a limit of 0 or 5000 falls
  // back to 20 while 1000 is kept, and a path given as a plain string counts as a list of one.
  struct row {
    const char *tool, *args, *words;
  } rows[] = {
      {"svn_diff", R"({"change":"-42","revision":"5"})", "diff -c -42"},
      {"svn_diff", R"({"revision":"1:2","git_format":true,"path":"a"})", "diff --revision 1:2 --git -- a"},
      {"svn_diff", R"({"old":"a","new":"b","summarize":true})", "diff --old=a --new=b --summarize"},
      {"svn_log", R"({"limit":0})", "log --limit 20"},
      {"svn_log", R"({"limit":5000})", "log --limit 20"},
      {"svn_log", R"({"limit":1000,"verbose":true,"search":"x"})", "log --limit 1000 --verbose --search=x"},
      {"svn_info", R"({"revision":"HEAD","depth":"empty","xml":true})", "info --revision HEAD --depth=empty --xml"},
      {"svn_cleanup", R"({"path":"."})", "cleanup -- ."},
      {"svn_update", R"({"revision":"1","accept":"postpone","paths":["a"]})", "update --revision 1 --accept=postpone -- a"},
      {"svn_commit", R"({"message":"two\nlines","quiet":true,"depth":"empty","paths":["nosuch"]})",
       "commit -m two\nlines --quiet --depth=empty -- nosuch"},
      {"svn_copy", R"({"src":"a","dst":"b","message":"m","parents":true})", "copy --parents -m m -- a b"},
      {"svn_move", R"({"src":"a","dst":"b","force":true})", "move --force -- a b"},
      {"svn_revert", R"({"paths":"a","changelist":"cl"})", "revert --changelist=cl -- a"},
      {"svn_delete", R"({"path":["a","b"],"keep_local":true})", "delete --keep-local -- a b"},
  };
  for (const row &r : rows) {
    // The reply is ignored on purpose: many rows name files that do not exist, so the real svn
    // fails, yet its words are logged before it starts.
    call(r.tool, r.args);
    EXPECT_EQ(vcskit::join(words()), r.words) << r.tool << " " << r.args;
  }
}

TEST_F(SvnTools, BadArgumentsAreRefusedBeforeSvnRuns) {
  wrap("svn");
  // Two rows are built at run time to sit one past a limit: 33 characters against 32 for depth,
  // and 16385 against 16384 bytes for the commit message. That is why the fields are std::string.
  struct row {
    std::string tool, args, message;
  } rows[] = {
      {"svn_diff", R"({"change":"4x"})", "svn_diff: 'change' must be a revision number (digits with optional leading +/-)"},
      {"svn_diff", R"({"change":"+"})", "svn_diff: 'change' invalid (digits with optional leading +/-, max 64, no CR/LF)"},
      {"svn_diff", R"({"old":"-r"})", "svn_diff: 'old' invalid (no leading '-', max 512, no CR/LF)"},
      {"svn_diff", R"({"extensions":"a\nb"})", "svn_diff: 'extensions' invalid (max 256, no CR/LF)"},
      {"svn_status", R"({"depth":")" + std::string(33, 'e') + "\"}", "svn_status: 'depth' invalid (max 32 chars, no CR/LF)"},
      {"svn_add", R"({"paths":[]})", "svn_add: 'paths' is required"},
      {"svn_delete", R"({"path":""})", "svn_delete: 'path' is required"},
      {"svn_revert", "{}", "svn_revert: 'paths' is required"},
      {"svn_copy", R"({"dst":"b"})", "svn_copy: 'src' is required"},
      {"svn_move", R"({"src":"a"})", "svn_move: 'dst' is required"},
      {"svn_move", R"({"src":"a","dst":"b","message":"x\ny"})", "svn_move: 'message' invalid (max 1024 chars, no CR/LF)"},
      {"svn_commit", "{}", "svn_commit: 'message' is required"},
      {"svn_commit", R"({"message":")" + std::string(16385, 'm') + "\"}", "svn_commit: 'message' exceeds 16 KiB limit"},
      {"svn_update", R"({"set_depth":"a\rb"})", "svn_update: 'set_depth' invalid (max 32 chars, no CR/LF)"},
      // Required arguments are checked before the options.
      {"svn_add", R"({"depth":"a\nb"})", "svn_add: 'paths' is required"},
  };
  for (const row &r : rows) {
    vcskit::Reply rep = call(r.tool.c_str(), r.args);
    EXPECT_EQ(rep.rc, MORVEK_TOOLS_EINVAL) << r.tool << " " << r.args;
    EXPECT_EQ(rep.text, r.message) << r.tool << " " << r.args;
    // calls() empties the log on each pass, so a failure here belongs to the current row.
    EXPECT_TRUE(calls().empty()) << r.tool;
  }
}

TEST_F(SvnTools, DryRunsStartNoSvn) {
  wrap("svn");
  struct row {
    const char *tool, *args, *text;
  } rows[] = {
      {"svn_add", R"({"paths":["a","b","c"],"dry_run":true})",
       "[dry_run] svn_add: would schedule 3 path(s) for addition.\nRun without dry_run=true to apply."},
      {"svn_revert", R"({"paths":["a","b"],"dry_run":true})",
       "[dry_run] svn_revert: would revert 2 path(s) \xE2\x80\x94 local changes permanently discarded.\nRun without "
       "dry_run=true to apply."},
      {"svn_commit", R"({"message":"m","dry_run":true})",
       "[dry_run] svn_commit: would commit 0 path(s) to server.\nRun without dry_run=true to apply."},
      {"svn_move", R"({"src":"a","dst":"b","dry_run":true})",
       "[dry_run] svn_move: would rename 'a' \xE2\x86\x92 'b'.\nRun without dry_run=true to apply."},
  };
  for (const row &r : rows) {
    vcskit::Reply rep = call(r.tool, r.args);
    EXPECT_EQ(rep.rc, 0);
    EXPECT_EQ(rep.text, r.text);
  }
  // One check after the loop covers all the rows, because the log gathers every call since wrap().
  EXPECT_TRUE(calls().empty());
}

TEST_F(SvnTools, PreChecks) {
  const int D = MORVEK_TOOLS_DENY, K = MORVEK_TOOLS_ASK, M = MORVEK_TOOLS_MUST_ASK;
  // A URL in src, dst or any element of a path list is denied in either mode used here, and the
  // scheme is matched without regard to case. Commit must ask even under bypass or auto-approve,
  // whereas svn_add drops from K to 0 once auto-approve is on.
  struct row {
    const char *tool, *args;
    int mode;
    bool autoa;
    int expect;
  } rows[] = {
      {"svn_copy", R"({"src":"SVN://host/x","dst":"b"})", MORVEK_PERM_ASK, false, D},
      {"svn_copy", R"({"src":"a","dst":"https://h/b"})", MORVEK_PERM_ASK, false, D},
      {"svn_copy", R"({"src":"a","dst":"b"})", MORVEK_PERM_ASK, false, K},
      {"svn_move", R"({"src":"a","dst":"b"})", MORVEK_PERM_BYPASS, false, M},
      {"svn_move", R"({"src":"svn+ssh://h/a","dst":"b"})", MORVEK_PERM_BYPASS, false, D},
      {"svn_delete", R"({"path":["a","svn://x/b"]})", MORVEK_PERM_BYPASS, false, D},
      {"svn_delete", R"({"path":"file:///srv/repo/a"})", MORVEK_PERM_ASK, false, D},
      {"svn_delete", R"({"path":["a","b"]})", MORVEK_PERM_BYPASS, false, M},
      {"svn_commit", R"({"message":"m"})", MORVEK_PERM_BYPASS, false, M},
      {"svn_commit", R"({"message":"m"})", MORVEK_PERM_ASK, true, M},
      {"svn_update", "{}", MORVEK_PERM_BYPASS, false, M},
      {"svn_revert", R"({"paths":"a"})", MORVEK_PERM_ASK, true, M},
      {"svn_add", R"({"paths":"a"})", MORVEK_PERM_ASK, false, K},
      {"svn_add", R"({"paths":"a"})", MORVEK_PERM_ASK, true, 0},
      {"svn_status", "{}", MORVEK_PERM_ASK, false, 0},
      {"svn_cleanup", "{}", MORVEK_PERM_PLAN, false, 0},
  };
  for (const row &r : rows) EXPECT_EQ(decide(r.tool, r.args, r.mode, r.autoa), r.expect) << r.tool << " " << r.args;
  // Through the dispatcher the refusal holds even when the user would say yes.
  wrap("svn");
  // The target is the test's real repository and the wrapper would run the real svn, so the empty
  // log shows that the "y" never got as far as a deletion.
  vcskit::Reply rep = dispatch("svn_delete", R"({"path":")" + url + "\"}", MORVEK_PERM_BYPASS, "y\n");
  EXPECT_EQ(rep.rc, MORVEK_TOOLS_DENY) << rep.text;
  EXPECT_TRUE(calls().empty());
}

TEST_F(SvnTools, CommitApprovedAtThePromptShowsInTheLog) {
  sh("echo hello > h.txt");
  // Calls the handler directly, so no prompt is involved. Without this scheduled addition the
  // commit below would have nothing to send and would create no revision.
  vcskit::Reply add = call("svn_add", R"({"paths":["h.txt"]})");
  ASSERT_EQ(add.rc, 0) << add.text;
  vcskit::Reply no = dispatch("svn_commit", R"({"message":"first commit"})", MORVEK_PERM_BYPASS, "n\n");
  // Asks the repository by URL, not the working copy, which may lag behind. The space after r1
  // keeps r10 and the like from matching.
  EXPECT_EQ(sh(kSvn + "log -q " + testkit::shell_quote(url)).find("r1 "), std::string::npos);
  // The same commit succeeds now because the refusal left the addition scheduled. Each dispatch()
  // starts with empty session rules, so the earlier "n" is not remembered.
  vcskit::Reply yes = dispatch("svn_commit", R"({"message":"first commit"})", MORVEK_PERM_BYPASS, "y\n");
  EXPECT_EQ(yes.rc, 0) << yes.text;
  EXPECT_NE(sh(kSvn + "log " + testkit::shell_quote(url)).find("first commit"), std::string::npos);
}

TEST_F(SvnTools, ExitCodeTrailer) {
  vcskit::Reply r = call("svn_info", R"({"path":"nosuch.txt"})");
  // A failing svn is not a failing tool: the handler still returns 0, and the error text and exit
  // code travel in the reply.
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.text.find("svn: "), std::string::npos) << r.text;
  // Takes everything after the last newline, so the trailer must be the final line with no newline
  // behind it.
  EXPECT_EQ(r.text.substr(r.text.rfind('\n') + 1), "[exit code: 1]");
}

// The longest list that fits runs whole; one more path is refused before svn runs.
TEST_F(SvnTools, PathListsRunWholeOrNotAtAll) {
  // The array stays unclosed so that it can be finished in two ways: as it is, or with one more
  // path.
  std::string list = "[";
  for (int i = 0; i < 91; i++) {
    testkit::write_file("p" + std::to_string(i), "x");
    // Files p0 to p90 are all created, but only p0 to p89 are listed. The extra path is therefore
    // refused for the count, not for a missing file.
    if (i < 90) list += std::string(i ? "," : "") + "\"p" + std::to_string(i) + "\"";
  }
  wrap("svn");
  vcskit::Reply ok = call("svn_add", "{\"paths\":" + list + "]}");  // add, --, 90 paths: 92 words
  EXPECT_EQ(ok.rc, 0) << ok.text;
  Words w = words();
  ASSERT_EQ(w.size(), 92u);
  EXPECT_EQ(w.back(), "p89");
  EXPECT_EQ(sh(kSvn + "status | grep -c '^A'"), "90\n");
  // Drops the entry left by the status command above, which also went through the wrapper, so that
  // the next emptiness check sees the refused call alone.
  calls();
  // Now 91 paths plus add and -- make 93 words, one over the limit.
  vcskit::Reply over = call("svn_add", "{\"paths\":" + list + ",\"p90\"]}");
  EXPECT_EQ(over.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(over.text, "svn_add: too many paths (at most 92 arguments per svn command)");
  EXPECT_TRUE(calls().empty());
  // The runner itself refuses a longer list instead of cutting it.
  std::vector<const char *> words(94, "x");
  // The null ends the list, leaving 93 words out of 94 elements, again one too many. This local
  // vector hides the fixture's words() for the rest of the test.
  words[93] = nullptr;
  const char *text = nullptr;
  EXPECT_EQ(morvek_svn_run(words.data(), 30000, arena, &text), -1);
  EXPECT_STREQ(text, "svn: too many arguments (max 92)");
  EXPECT_TRUE(calls().empty());
}

TEST_F(SvnTools, ChildGetsTheFilteredEnvironment) {
  // Replaces svn with a script that prints its own environment, so the tool's reply shows what the
  // child process received.
  fake("svn", "import os, sys\nsys.stdout.write(''.join(k + '=' + v + '\\n' for k, v in os.environ.items()))\n",
       "/usr/bin/python3");
  setvar("OPENAI_API_KEY", "sk-svn-test");
  vcskit::Reply r = call("svn_status", "{}");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text.find("OPENAI_API_KEY"), std::string::npos);
  // Finding TMPDIR proves that the script ran and printed its variables; otherwise an empty reply
  // would satisfy the check above.
  EXPECT_NE(r.text.find("TMPDIR="), std::string::npos);
}

TEST_F(SvnTools, RecordsInRegistrationOrder) {
  std::vector<std::string> names;
  // The callback is a plain function pointer and cannot capture, so the vector travels through the
  // context argument.
  morvek_svn_tool_foreach([](const morvek_tool_def_t *t, void *c) { static_cast<std::vector<std::string> *>(c)->push_back(t->name); },
                          &names);
  EXPECT_EQ(morvek_svn_tool_count(), 12);
  EXPECT_EQ(vcskit::join(names),
            "svn_diff svn_status svn_log svn_info svn_add svn_revert svn_delete svn_commit svn_update svn_move "
            "svn_cleanup svn_copy");
  EXPECT_TRUE(morvek_tools_find("svn_cleanup")->read_only);
  EXPECT_FALSE(morvek_tools_find("svn_add")->read_only);
  // With no pre-check, the svn_add results in PreChecks come from the mode and auto-approve alone.
  EXPECT_EQ(morvek_tools_find("svn_add")->precheck, nullptr);
  EXPECT_EQ(morvek_tools_find("svn_delete")->risk, 2);
}

}  // namespace

// The git runner (fixed words, child environment, output cap, word limit),
// the permission classifiers, and the local git tools against the real git
// in a temporary repository: the words each tool passes (logged by a wrapper
// first on PATH), refusals before git runs, and the branch switch that must
// never restore a file.
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tools/vcs/vcs_kit.h"

namespace {

using vcskit::Words;

// Drives the git runner, the permission classifiers and the registered git tools, mostly against
// real repositories in a scratch folder. These five words precede the caller's words on each git
// command line, and words() skips them so that a test compares just the part a tool chose. SetUp
// registers the git records when they are absent and TearDown removes them again. A test usually
// calls repo() first and wrap() second, then reads the logged command lines; reading the log also
// empties it, so a later check sees only newer calls.
const Words kFixed = {"--no-pager", "-c", "color.ui=never", "-c", "core.pager=cat"};

class GitTools : public vcskit::VcsTest {
 protected:
  void SetUp() override {
    MORVEK_NEED_PEER("git");
    // Registers only when the tools are absent; the return value is the number of records added.
    if (!morvek_tools_find("git_status")) {
      ASSERT_EQ(morvek_git_register(), 16);
    }
  }
  void TearDown() override {
    size_t n = 0;
    // Each table function returns its array and writes the length to n, so the removal follows the
    // tables without a list of names here.
    for (auto table : {morvek_git_inspect_records, morvek_git_change_records, morvek_git_remote_records}) {
      const morvek_tool_def_t *d = table(&n);
      for (size_t i = 0; i < n; i++) morvek_tools_unregister(d[i].name);
    }
  }
  // A repository on branch master with one commit of a.txt.
  void repo() {
    // The identity is stored in the repository because git refuses to commit without one, and
    // signing is off so that a commit needs no key.
    sh("git init -q -b master . && git config user.email t@example.invalid && git config user.name T && "
       "git config commit.gpgsign false && echo one > a.txt && git add a.txt && git commit -q -m first");
  }
  Words words() { return caller_words(kFixed.size()); }
};

TEST_F(GitTools, RunnerEnvironmentPutsItsThreeEntriesFirst) {
  // Python keeps the environment's order (a shell would not).
  fake("git", "import os, sys\nsys.stdout.write(''.join(k + '=' + v + '\\n' for k, v in os.environ.items()))\n",
       "/usr/bin/python3");  // not a PATH shim, which may be a shell script
  // Three values the child must not inherit: LANG is dropped, the lock setting is replaced by 0,
  // and the key is filtered out.
  setvar("LANG", "de_DE.UTF-8");
  setvar("GIT_OPTIONAL_LOCKS", "1");
  setvar("OPENAI_API_KEY", "sk-test");
  // The list ends with a null pointer; the runner takes no separate count.
  const char *words[] = {"status", nullptr};
  const char *text = nullptr;
  ASSERT_EQ(morvek_git_run(words, 60000, arena, &text), 0) << text;
  std::string t = text;
  // A prefix test fixes both the order of the three entries and their place ahead of the inherited
  // ones.
  EXPECT_EQ(t.rfind("GIT_TERMINAL_PROMPT=0\nGIT_OPTIONAL_LOCKS=0\nLC_ALL=C\n", 0), 0u) << t;
  EXPECT_EQ(t.find("LANG="), std::string::npos);
  EXPECT_EQ(t.find("GIT_OPTIONAL_LOCKS=1"), std::string::npos);
  EXPECT_EQ(t.find("OPENAI_API_KEY"), std::string::npos);
}

TEST_F(GitTools, RunnerCapsOutputAndKeepsTheExitStatus) {
  // 600000 bytes exceed the cap of 524288, and status 3 is distinct from both success and the
  // runner's own -1.
  fake("git", "head -c 600000 /dev/zero | tr '\\0' a\nexit 3\n");
  const char *words[] = {"log", nullptr};
  const char *text = nullptr;
  EXPECT_EQ(morvek_git_run(words, 60000, arena, &text), 3);
  std::string t = text;
  // Stops the test on short output, since the substr below needs at least 524288 characters.
  ASSERT_GT(t.size(), 524289u);
  // The first character that is not an 'a' sits at index 524288, so exactly the cap was kept and
  // the marker follows directly.
  EXPECT_EQ(t.find_first_not_of('a'), 524288u);
  EXPECT_EQ(t.substr(524288), "\n[morvek-truncated: kind=output captured=524288 total=unknown hint=\"git output "
                              "exceeded cap; narrow the request (specific paths, --max-count, etc.)\"]");
}

TEST_F(GitTools, RunnerTakesEightyNineWordsAndRefusesNinety) {
  wrap("git");
  // The strings live in store, which never grows afterwards, so the pointers taken from it stay
  // valid.
  std::vector<std::string> store(90, "x");
  std::vector<const char *> words;
  for (int i = 0; i < 89; i++) words.push_back(store[i].c_str());
  words.push_back(nullptr);
  const char *text = nullptr;
  // The result is ignored because "x" is no git command; what matters is that the process was
  // started with the whole list.
  morvek_git_run(words.data(), 60000, arena, &text);
  std::vector<Words> c = calls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].size(), 94u);  // five fixed words after argv[0], and all 89
  // The 90th word overwrites the old terminator and a new one is added behind it.
  words.back() = store[89].c_str();
  words.push_back(nullptr);
  EXPECT_EQ(morvek_git_run(words.data(), 60000, arena, &text), -1);
  EXPECT_STREQ(text, "git: too many arguments (max 89)");
  // The earlier calls() emptied the log, so an empty log here shows that the longer list started
  // no process.
  EXPECT_TRUE(calls().empty());
}

TEST_F(GitTools, ArgvAddStringsRefusesAListPastTheLimit) {
  const char *argv[MORVEK_VCS_ARGV_CAP] = {};
  // Builds n strings followed by two entries that must not count. n has to be at least 1, because
  // with 0 the text would begin with a comma and not parse.
  auto array_of = [&](int n) {
    std::string j = "[";
    for (int i = 0; i < n; i++) j += std::string(i ? "," : "") + "\"p\"";
    return json(j + ",\"\",7]");  // the empty string and the number are skipped
  };
  // The return value is the next free index: 2 + 87 = 89 is the highest allowed, and one more
  // string gives -1.
  EXPECT_EQ(morvek_git_argv_add_strings(argv, 2, array_of(87)), 89);
  EXPECT_EQ(morvek_git_argv_add_strings(argv, 2, array_of(88)), -1);
  EXPECT_EQ(morvek_git_argv_add_strings(argv, 88, json("\"\"")), 89);  // a lone string counts even when empty
  EXPECT_EQ(morvek_git_argv_add_strings(argv, 89, json("\"a\"")), -1);
  // A value that is neither a string nor an array adds nothing, and neither does a missing one.
  EXPECT_EQ(morvek_git_argv_add_strings(argv, 5, json("3")), 5);
  EXPECT_EQ(morvek_git_argv_add_strings(argv, 5, nullptr), 5);
}

// Every classifier rule in one table: the code in each permission mode, or
// with no harness at all. `where` is the repository state merge reads.
TEST_F(GitTools, ClassifierTable) {
  // Short names keep the table readable: A allows, K asks, M must ask and D denies.
  const int A = 0, D = MORVEK_TOOLS_DENY, K = MORVEK_TOOLS_ASK, M = MORVEK_TOOLS_MUST_ASK;
  enum { OUTSIDE, ON_MASTER, ON_FEATURE };
  // One row is a classifier, its arguments, where it runs, and the three codes expected in ask
  // mode, in plan mode and without a configuration.
  struct row {
    int (*fn)(const morvek_json_value_t *, const morvek_harness_config_t *, const morvek_harness_config_t *);
    const char *args;
    int where;
    int in_ask, in_plan, no_cfg;
  };
  // Plan mode turns the ask of a stash, a branch switch or a remote edit into a denial, while a
  // plain fetch is allowed there and a merge or push still asks. With "all" set, fetch does not
  // judge the remote, so "../other" passes. A merge outside a repository gets the same must-ask as
  // one on master, because the current branch cannot be shown to be unprotected. A forced push to
  // master is denied outright.
  const row rows[] = {
      {morvek_git_check_checkout, "{}", OUTSIDE, M, M, M},
      {morvek_git_check_reset, R"({"mode":"hard"})", OUTSIDE, M, M, M},
      {morvek_git_check_reset, R"({"mode":"keep"})", OUTSIDE, A, A, A},
      {morvek_git_check_reset, "{}", OUTSIDE, A, A, A},
      {morvek_git_check_remote, "{}", OUTSIDE, A, A, A},
      {morvek_git_check_remote, R"({"op":"show"})", OUTSIDE, A, A, A},
      {morvek_git_check_remote, R"({"op":"add"})", OUTSIDE, K, D, K},
      {morvek_git_check_stash, "{}", OUTSIDE, K, D, K},
      {morvek_git_check_stash, R"({"op":"list"})", OUTSIDE, A, A, A},
      {morvek_git_check_branch, "{}", OUTSIDE, A, A, A},
      {morvek_git_check_branch, R"({"op":"switch"})", OUTSIDE, K, D, K},
      {morvek_git_check_tag, R"({"op":"delete"})", OUTSIDE, K, D, K},
      {morvek_git_check_fetch, R"({"remote":"origin"})", OUTSIDE, K, A, K},
      {morvek_git_check_fetch, R"({"remote":"origin","force":true})", OUTSIDE, M, M, M},
      {morvek_git_check_fetch, R"({"remote":"https://evil.example/x"})", OUTSIDE, D, D, D},
      {morvek_git_check_fetch, R"({"remote":"--upload-pack=x"})", OUTSIDE, D, D, D},
      {morvek_git_check_fetch, R"({"remote":"../other","all":true})", OUTSIDE, K, A, K},
      {morvek_git_check_merge, R"({"branch":"-s"})", ON_MASTER, D, D, D},
      {morvek_git_check_merge, R"({"branch":"a:b"})", ON_FEATURE, D, D, D},
      {morvek_git_check_merge, R"({"branch":"x","abort":true})", ON_MASTER, K, K, K},
      {morvek_git_check_merge, R"({"branch":"x"})", ON_MASTER, M, M, M},
      {morvek_git_check_merge, R"({"branch":"x"})", ON_FEATURE, K, K, K},
      {morvek_git_check_merge, R"({"branch":"x"})", OUTSIDE, M, M, M},
      {morvek_git_check_push, R"({"branch":"refs/heads/master","force":true})", OUTSIDE, D, D, D},
      {morvek_git_check_push, R"({"branch":"feature","force":true})", OUTSIDE, M, M, M},
      {morvek_git_check_push, R"({"branch":"main"})", OUTSIDE, M, M, M},
      {morvek_git_check_push, R"({"branch":"master"})", OUTSIDE, M, M, M},
      {morvek_git_check_push, R"({"branch":"feature","tags":true})", OUTSIDE, M, M, M},
      {morvek_git_check_push, R"({"branch":"feature"})", OUTSIDE, K, K, K},
      {morvek_git_check_push, R"({"branch":"a:b"})", OUTSIDE, D, D, D},
      {morvek_git_check_push, R"({"branch":"+feature"})", OUTSIDE, D, D, D},
      {morvek_git_check_push, R"({"branch":"@{u}"})", OUTSIDE, D, D, D},
      {morvek_git_check_push, R"({"branch":"-f"})", OUTSIDE, D, D, D},
      {morvek_git_check_push, R"({"remote":"my.remote-1","branch":"feature"})", OUTSIDE, K, K, K},
      {morvek_git_check_push, R"({"remote":"ssh://host/repo","branch":"feature"})", OUTSIDE, D, D, D},
      {morvek_git_check_push, R"({"all":true})", OUTSIDE, M, M, M},
      {morvek_git_check_push, "{}", OUTSIDE, K, K, K},
  };
  // The working folder is a sibling of the repository until a row needs it.
  std::string outside = env.project() + "/outside", inside = env.project() + "/repo";
  // Both folders lie inside the project, which is itself no repository. Git searches parent
  // folders, so a repository at the project level would make "outside" count as inside.
  mkdir(outside.c_str(), 0755);
  mkdir(inside.c_str(), 0755);
  // The empty commit is needed because a branch cannot be created before there is a commit to
  // point to.
  sh("cd repo && git init -q -b master . && git config user.email t@e.invalid && git config user.name T && "
     "git commit -q --allow-empty -m x && git branch feature");
  for (const row &r : rows) {
    if (r.where == OUTSIDE) {
      // Absolute paths are used because the previous row may have left the process in the other
      // folder.
      ASSERT_EQ(chdir(outside.c_str()), 0);
    } else {
      ASSERT_EQ(chdir(inside.c_str()), 0);
      sh(std::string("git checkout -q ") + (r.where == ON_MASTER ? "master" : "feature"));
    }
    const morvek_json_value_t *args = json(r.args);
    // The braces zero the other fields, so the permission mode is the only setting that differs
    // between the two.
    morvek_harness_config_t ask{}, plan{};
    ask.permission_mode = MORVEK_PERM_ASK;
    plan.permission_mode = MORVEK_PERM_PLAN;
    EXPECT_EQ(r.fn(args, &ask, &ask), r.in_ask) << r.args << " where " << r.where;
    EXPECT_EQ(r.fn(args, &plan, &plan), r.in_plan) << r.args << " plan";
    // Two null configurations stand for a call without a harness, which the classifiers must
    // accept.
    EXPECT_EQ(r.fn(args, nullptr, nullptr), r.no_cfg) << r.args << " no harness";
  }
  ASSERT_EQ(chdir(env.project().c_str()), 0);
}

// The match is exact and case-sensitive after one leading refs/heads/ is removed. With the prefix
// doubled, "refs/heads/main" is left over, which is not a protected name.
TEST_F(GitTools, ProtectedBranchNames) {
  for (const char *yes : {"main", "master", "refs/heads/main"}) EXPECT_TRUE(morvek_git_is_protected_branch(yes));
  for (const char *no : {"mainline", "refs/heads/refs/heads/main", "origin/main", "", "Main"})
    EXPECT_FALSE(morvek_git_is_protected_branch(no)) << no;
}

// The words each call hands git, after the fixed ones.
TEST_F(GitTools, WordLists) {
  repo();
  // The wrapper goes in after repo(), so the setup's own git commands are not in the log.
  wrap("git");
  struct row {
    std::string tool, args, words;
  };
  // Several rows fix what wins when options clash. A log count outside 1 to 1000 falls back to 20,
  // so 1001 gives -n20. A blame range of 10 to 5 drops its end and becomes -L10, and a start of 0
  // drops -L altogether. A diff range beats a commit, --force beats the lease form, a tag's file
  // beats its message, and push with tags leaves the branch out.
  const row rows[] = {
      {"git_status", "{}", "status --untracked-files=normal"},
      {"git_status", R"({"untracked":false,"short":true,"porcelain":true})", "status --short --porcelain --untracked-files=no"},
      {"git_log", "{}", "log -n20"},
      {"git_log", R"({"count":1000})", "log -n1000"},
      {"git_log", R"({"count":1001})", "log -n20"},
      {"git_log", R"({"count":0})", "log -n20"},
      {"git_log", R"({"count":-5})", "log -n20"},
      {"git_log", R"({"follow":true,"path":["a.txt"],"skip":2,"author":"T"})", "log -n20 --skip=2 --follow --author=T -- a.txt"},
      {"git_diff", R"({"range":"HEAD~1..HEAD","commit":"HEAD"})", "diff HEAD~1..HEAD"},
      {"git_diff", R"({"format":"full"})", "diff"},
      {"git_diff", R"({"cached":true,"format":"stat","find":"x","path":"a.txt"})", "diff --cached --stat -Sx -- a.txt"},
      {"git_diff", R"({"diff_filter":")" + std::string(64, 'A') + "\"}", "diff --diff-filter=" + std::string(64, 'A')},
      {"git_show", "{}", "show HEAD"},
      {"git_show", R"({"ref":"","abbrev":0,"stat":true})", "show --stat --abbrev=0 HEAD"},
      {"git_blame", R"({"path":"a.txt","line_start":10,"line_end":5})", "blame -L10 -- a.txt"},
      {"git_blame", R"({"path":"a.txt","line_start":0,"ref":"HEAD"})", "blame HEAD -- a.txt"},
      {"git_blame", R"({"path":"a.txt","line_start":1,"line_end":1})", "blame -L1,1 -- a.txt"},
      {"git_add", R"({"update":true,"paths":["a.txt"]})", "add --update"},
      {"git_add", R"({"renormalize":true,"all":true})", "add --renormalize --update"},
      {"git_add", R"({"paths":"a.txt","dry_run":true})", "add --dry-run -- a.txt"},
      {"git_commit", R"({"amend":true,"signoff":true,"message":"m2"})", "commit --amend --signoff -m m2"},
      {"git_stash", R"({"op":"list"})", "stash list"},
      {"git_stash", R"({"op":"drop"})", "stash drop stash@{0}"},
      {"git_stash", R"({"op":"show","index":2})", "stash show stash@{2}"},
      {"git_stash", R"({"op":"push","all":true,"include_untracked":true,"message":"s"})", "stash push --all -m s"},
      {"git_branch", R"({"remotes":true})", "branch -r"},
      {"git_branch", "{}", "branch -a"},
      {"git_branch", R"({"op":"delete","name":"nobranch","force":true})", "branch -D nobranch"},
      {"git_branch", R"({"op":"create","name":"topic","start_point":"HEAD","force":true})", "branch -f topic HEAD"},
      {"git_tag", R"({"op":"create","name":"v1","message":"rel"})", "tag -a v1 -m rel"},
      {"git_tag", R"({"op":"create","name":"v2","message":"rel","sign":true})", "tag -s v2 -m rel"},
      {"git_tag", R"({"op":"create","name":"v3","message":"rel","file":"a.txt"})", "tag v3 -F a.txt"},
      {"git_tag", R"({"op":"create","name":"v4","commit":"HEAD"})", "tag v4 HEAD"},
      {"git_tag", R"({"n":2,"sort":"refname"})", "tag --list -n2 --sort=refname"},
      {"git_tag", R"({"op":"delete","name":"v4"})", "tag -d v4"},
      {"git_merge", R"({"abort":true,"branch":"x"})", "merge --abort"},
      {"git_merge", R"({"branch":"topic","no_ff":true,"message":"m","strategy":"ort"})", "merge --no-ff -m m --strategy=ort topic"},
      {"git_reset", R"({"mode":"keep"})", "reset --keep HEAD"},
      {"git_reset", R"({"paths":["a.txt"],"quiet":true})", "reset --mixed --quiet HEAD -- a.txt"},
      {"git_checkout", R"({"path":["a.txt"],"theirs":false,"force":true})", "checkout -f HEAD -- a.txt"},
      {"git_fetch", R"({"all":true,"remote":"origin"})", "fetch --all"},
      {"git_fetch", R"({"depth":0})", "fetch origin"},
      {"git_fetch", R"({"depth":3,"remote":"up"})", "fetch --depth=3 up"},
      {"git_push", R"({"force":true,"force_with_lease":true,"branch":"topic"})", "push --force origin topic"},
      {"git_push", R"({"tags":true,"branch":"topic"})", "push --tags origin"},
      {"git_push", "{}", "push origin"},
      {"git_remote", "{}", "remote -v"},
      {"git_remote", R"({"op":"get_url","name":"origin","push":true})", "remote get-url --push origin"},
      {"git_remote", R"({"op":"prune","name":"origin","dry_run":true})", "remote prune --dry-run origin"},
  };
  for (const row &r : rows) {
    // The reply is ignored because some rows name branches or remotes that do not exist; git may
    // fail, but its words are logged all the same.
    call(r.tool.c_str(), r.args);
    EXPECT_EQ(vcskit::join(words()), r.words) << r.tool << " " << r.args;
  }
}

TEST_F(GitTools, StatusEqualsGitRunDirectly) {
  repo();
  // Leaves one modified file, one untracked file and one staged new file, so that the status has
  // all three sections to show.
  sh("echo two >> a.txt && echo new > b.txt && mkdir -p d && echo x > d/c.txt && git add d/c.txt");
  vcskit::Reply r = call("git_status", "{}");
  ASSERT_EQ(r.rc, 0);
  // Comparing the whole text also shows that a successful run gets no exit-code trailer.
  EXPECT_EQ(r.text, sh("LC_ALL=C git --no-pager status --untracked-files=normal"));
}

TEST_F(GitTools, NonZeroExitIsTextWithTheTrailer) {
  repo();
  vcskit::Reply r = call("git_show", R"({"ref":"nosuchref"})");
  // A failing git is not a tool error: rc is 0, and the caller learns of the failure from git's
  // message and the last line.
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.text.find("fatal: "), std::string::npos) << r.text;
  // Takes what follows the last newline, so the trailer must end the text. 128 is the status git
  // uses for fatal errors.
  EXPECT_EQ(r.text.substr(r.text.rfind('\n') + 1), "[exit code: 128]");
}

// Refused before git starts: the wrapper logs nothing and no file appears.
TEST_F(GitTools, BadArgumentsAreRefusedBeforeGitRuns) {
  repo();
  wrap("git");
  // This is the file git show would write if --output= reached it as an option; the last check
  // confirms that it was not created.
  std::string file = env.project() + "/../stolen.txt";
  // Each string is one character over its limit: 65 against 64, and 1 + 1024 = 1025 against 1024.
  std::string long65(65, 'A'), url1025 = "u" + std::string(1024, 'x');
  // An empty message means that only the code is compared.
  struct row {
    std::string tool, args, message;
  };
  // In the raw strings \n and \r stay JSON escapes, so the control character appears only after
  // parsing. Arguments are checked even when the operation has no use for them: listing tags with
  // the name "-d" is refused, and so is listing remotes with a url that is too long.
  const row rows[] = {
      {"git_show", R"({"ref":"--output=)" + file + "\"}", ""},
      {"git_diff", R"({"range":"-x"})", "git_diff: 'range' invalid (max 256 chars, no CR/LF)"},
      {"git_diff", R"({"commit":"--no-index"})", "git_diff: 'commit' invalid (max 256 chars, no CR/LF)"},
      {"git_diff", R"({"diff_filter":")" + long65 + "\"}", "git_diff: 'diff_filter' invalid (max 64 chars, no CR/LF)"},
      {"git_diff", R"({"find":"a\nb"})", "git_diff: 'find' invalid (max 256 chars, no CR/LF)"},
      {"git_blame", "{}", "git_blame: 'path' is required"},
      {"git_blame", R"({"path":"a.txt","ref":"-p"})", ""},
      {"git_log", R"({"follow":true,"path":["a","b"]})", "git_log: 'follow' requires exactly one path"},
      {"git_log", R"({"since":")" + long65 + "\"}", "git_log: 'since' exceeds 64 chars"},
      {"git_log", R"({"grep":"a\rb"})", "git_log: 'grep' contains CR/LF"},
      {"git_add", R"({"paths":[]})", "git_add: 'paths' is required when 'update'/'all' is false"},
      {"git_commit", R"({"message":""})", "git_commit: 'message' is required"},
      {"git_commit", R"({"message":"m","reuse_message":"-x"})",
       "git_commit: 'reuse_message' invalid (no leading '-', max 256, no CR/LF)"},
      {"git_checkout", R"({"path":""})", "git_checkout: 'path' is required"},
      {"git_checkout", R"({"path":"a.txt","ref":"--orphan"})", ""},
      {"git_reset", R"({"ref":"--hard"})", ""},
      {"git_stash", R"({"op":"nuke"})", "git_stash: unknown op 'nuke'"},
      {"git_branch", R"({"op":"create"})", "git_branch: 'name' required for create"},
      {"git_branch", R"({"op":"switch","name":"-f"})", ""},
      {"git_branch", R"({"op":"create","name":"x","start_point":"-y"})",
       "git_branch: 'start_point' invalid (no leading '-', max 256, no CR/LF)"},
      {"git_branch", R"({"op":"rename"})", "git_branch: unknown op 'rename'"},
      {"git_tag", R"({"op":"list","name":"-d"})", "git_tag: name starting with '-' rejected (option injection)"},
      {"git_tag", R"({"op":"create","name":"v","file":"-"})", "git_tag: file starting with '-' rejected (option injection)"},
      {"git_tag", R"({"op":"delete"})", "git_tag: 'name' required for delete"},
      {"git_tag", R"({"op":"create","name":"v","commit":"-x"})",
       "git_tag: 'commit' invalid (no leading '-', max 256, no CR/LF)"},
      {"git_merge", "{}", "git_merge: 'branch' is required"},
      {"git_merge", R"({"branch":"b","message":"-m"})", "git_merge: 'message' invalid (no leading '-', max 1024, no CR/LF)"},
      {"git_push", R"({"signed":"a\nb"})", "git_push: 'signed' invalid (max 32 chars, no CR/LF)"},
      {"git_remote", R"({"url":")" + url1025 + "\"}", "git_remote: 'url' invalid (no leading '-', max 1024, no CR/LF)"},
      {"git_remote", R"({"op":"rename","name":"origin"})", "git_remote: 'new_name' required for rename"},
      {"git_remote", R"({"op":"add","name":"x"})", "git_remote: 'url' required for add"},
      {"git_remote", R"({"name":"--upload-pack=x"})", "git_remote: 'name' invalid (no leading '-', max 256, no CR/LF)"},
  };
  for (const row &r : rows) {
    vcskit::Reply rep = call(r.tool.c_str(), r.args);
    EXPECT_EQ(rep.rc, MORVEK_TOOLS_EINVAL) << r.tool << " " << r.args << ": " << rep.text;
    if (!r.message.empty()) {
      EXPECT_EQ(rep.text, r.message) << r.args;
    }
    // Checked after each row, so a row that did start git is named in the failure.
    EXPECT_TRUE(calls().empty()) << r.tool << " " << r.args;
  }
  EXPECT_NE(access(file.c_str(), F_OK), 0);
}

// The longest path list that fits runs whole; one more is refused before git runs.
TEST_F(GitTools, PathListsRunWholeOrNotAtAll) {
  repo();
  wrap("git");
  // Builds a JSON list of file names; n = 2 gives ["f0","f1"].
  auto paths = [](int n) {
    std::string j = "[";
    for (int i = 0; i < n; i++) j += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\"";
    return j + "]";
  };
  // Creates f0 to f87, so that even the longer list names existing files and its refusal can only
  // come from its length.
  for (int i = 0; i < 88; i++) testkit::write_file(env.project() + "/f" + std::to_string(i), "x");
  vcskit::Reply ok = call("git_add", "{\"paths\":" + paths(87) + "}");  // add, --, 87 paths: 89 words
  EXPECT_EQ(ok.rc, 0) << ok.text;
  // Read before the next sh(), whose own git call would otherwise be in the log too.
  Words w = words();
  ASSERT_EQ(w.size(), 89u);
  EXPECT_EQ(w.back(), "f86");
  // Asks git itself how many files were staged, which shows that no path was lost on the way.
  EXPECT_EQ(sh("git diff --cached --name-only | wc -l"), "87\n");
  calls();  // forget the check's own git call
  vcskit::Reply over = call("git_add", "{\"paths\":" + paths(88) + "}");
  EXPECT_EQ(over.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(over.text, "git_add: too many paths (at most 89 arguments per git command)");
  EXPECT_TRUE(calls().empty());
  // Four words come before the paths, so 4 + 85 = 89 just fits, and 86 paths would make 90. The
  // fixed words are not part of this count.
  vcskit::Reply log = call("git_log", "{\"oneline\":true,\"path\":" + paths(85) + "}");  // log -n20 --oneline -- 85
  EXPECT_EQ(log.rc, 0);
  EXPECT_EQ(words().size(), 89u);
  EXPECT_EQ(call("git_log", "{\"oneline\":true,\"path\":" + paths(86) + "}").text,
            "git_log: too many paths (at most 89 arguments per git command)");
  EXPECT_TRUE(calls().empty());
}

// Switching to a name that is only a file must not restore the file; real
// revisions (branch, tag, commit) still switch.
TEST_F(GitTools, BranchSwitchNeverRestoresAFile) {
  repo();
  // The branch and the tag point at the same commit, so git can switch between them and carry the
  // uncommitted line along.
  sh("git branch topic && git tag v1 && echo changed >> a.txt");
  // A plain git checkout a.txt would take the name as a path and overwrite the changed file.
  vcskit::Reply r = call("git_branch", R"({"op":"switch","name":"a.txt"})");
  EXPECT_EQ(r.rc, 0);
  EXPECT_NE(r.text.find("fatal: invalid reference: a.txt"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.substr(r.text.rfind('\n') + 1), "[exit code: 128]");
  EXPECT_EQ(testkit::read_file(env.project() + "/a.txt"), "one\nchanged\n");

  std::string head = sh("git rev-parse HEAD");
  // Drops the newline rev-parse prints; left in, it would break the JSON string built further
  // down.
  head.pop_back();
  struct row {
    const char *name;
    const char *expect;  // what HEAD names afterwards
  } rows[] = {{"topic", "topic\n"}, {"v1", "HEAD\n"}, {"master", "master\n"}};
  for (const row &x : rows) {
    vcskit::Reply s = call("git_branch", std::string(R"({"op":"switch","name":")") + x.name + "\"}");
    // No trailer means that git exited with 0.
    EXPECT_EQ(s.text.find("[exit code:"), std::string::npos) << x.name << ": " << s.text;
    EXPECT_EQ(sh("git rev-parse --abbrev-ref HEAD"), x.expect) << x.name;
  }
  vcskit::Reply c = call("git_branch", "{\"op\":\"switch\",\"name\":\"" + head + "\"}");
  EXPECT_EQ(c.text.find("[exit code:"), std::string::npos) << c.text;
  // The loop ended on master, so "HEAD" here shows that the switch to the bare commit really took
  // place.
  EXPECT_EQ(sh("git rev-parse --abbrev-ref HEAD"), "HEAD\n");
  EXPECT_EQ(testkit::read_file(env.project() + "/a.txt"), "one\nchanged\n");  // carried along, never restored
}

// Hooks run by git get the filtered environment unless passthrough is on.
TEST_F(GitTools, HooksDoNotSeeProviderKeys) {
  repo();
  // The dump goes next to the project, outside the working tree, so it does not show up as a
  // change in the repository.
  std::string seen = env.project() + "/../hook-env";
  testkit::write_file(env.project() + "/.git/hooks/pre-commit", "#!/bin/sh\nenv > " + testkit::shell_quote(seen) + "\n");
  // Git skips a hook that is not executable.
  chmod((env.project() + "/.git/hooks/pre-commit").c_str(), 0755);
  setvar("OPENAI_API_KEY", "sk-hook-test");
  // The filtered round comes first, since the switch stays on once it has been set.
  for (bool passthrough : {false, true}) {
    if (passthrough) setvar("MORVEK_BASH_ENV_PASSTHROUGH", "1");
    // Drops the cached switch so that the commit below reads the current value.
    morvek_bash_env_reset();
    // Each round needs a fresh staged change, or there would be nothing to commit. This step only
    // adds, so the hook first runs under the tool's commit.
    sh("echo more >> a.txt && git add a.txt");
    vcskit::Reply r = call("git_commit", R"({"message":"hooked"})");
    ASSERT_EQ(r.rc, 0) << r.text;
    std::string env_text = testkit::read_file(seen);
    // One comparison serves both rounds: the key must be missing when passthrough is false and
    // present when it is true.
    EXPECT_EQ(env_text.find("OPENAI_API_KEY=sk-hook-test") != std::string::npos, passthrough) << env_text;
    EXPECT_NE(env_text.find("LC_ALL=C"), std::string::npos);
  }
  unlink(seen.c_str());
}

TEST_F(GitTools, ApprovalCodes) {
  const int K = MORVEK_TOOLS_ASK, M = MORVEK_TOOLS_MUST_ASK;
  EXPECT_EQ(decide("git_push", R"({"branch":"feature"})", MORVEK_PERM_ASK), K);
  EXPECT_EQ(decide("git_remote", R"({"op":"add","name":"x","url":"/tmp/x"})", MORVEK_PERM_ASK), K);
  // Pushes to these two names must be confirmed whatever the mode: neither bypass nor automatic
  // approval lowers the code.
  for (const char *b : {"main", "master"}) {
    std::string args = std::string(R"({"branch":")") + b + "\"}";
    EXPECT_EQ(decide("git_push", args, MORVEK_PERM_BYPASS), M) << b;
    EXPECT_EQ(decide("git_push", args, MORVEK_PERM_ASK, true), M) << b;
  }
  // Automatic approval passes an ask, never a must-ask.
  EXPECT_EQ(decide("git_push", R"({"branch":"feature"})", MORVEK_PERM_ASK, true), 0);
  EXPECT_EQ(decide("git_add", R"({"paths":"a"})", MORVEK_PERM_ASK), K);
  EXPECT_EQ(decide("git_status", "{}", MORVEK_PERM_ASK), 0);
  // The same tool gets two answers in plan mode: creating a branch is denied, while the default
  // listing passes.
  EXPECT_EQ(decide("git_branch", R"({"op":"create","name":"x"})", MORVEK_PERM_PLAN), MORVEK_TOOLS_DENY);
  EXPECT_EQ(decide("git_branch", "{}", MORVEK_PERM_PLAN), 0);
}

TEST_F(GitTools, RecordsFollowTheirTables) {
  std::vector<std::string> names;
  // The walk appends names in table order, so the comparison below fixes the order as well as the
  // set.
  morvek_git_tool_foreach([](const morvek_tool_def_t *t, void *c) { static_cast<std::vector<std::string> *>(c)->push_back(t->name); },
                          &names);
  EXPECT_EQ(morvek_git_tool_count(), 16);
  EXPECT_EQ(vcskit::join(names),
            "git_diff git_status git_log git_show git_add git_commit git_checkout git_branch git_push git_merge "
            "git_reset git_stash git_fetch git_blame git_tag git_remote");
  // Stash, branch, tag and remote carry the flag although some of their operations write. For
  // those the classifier decides per call, as the table test shows with a stash that asks.
  for (const char *ro : {"git_status", "git_diff", "git_log", "git_show", "git_blame", "git_stash", "git_branch",
                         "git_tag", "git_fetch", "git_remote"})
    EXPECT_TRUE(morvek_tools_find(ro)->read_only) << ro;
  for (const char *rw : {"git_add", "git_commit", "git_checkout", "git_reset", "git_merge", "git_push"})
    EXPECT_FALSE(morvek_tools_find(rw)->read_only) << rw;
  EXPECT_EQ(morvek_tools_find("git_reset")->risk, 2);
  EXPECT_STREQ(morvek_tools_find("git_remote")->group, "git");
}

}  // namespace

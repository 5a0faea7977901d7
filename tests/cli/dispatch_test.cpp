// The built program as a whole: the multi-call rule through links, option
// errors with the usage on stderr, help output, the dispatcher's routes and
// the placeholders of what this build does not have yet.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cli/dispatch.h"
#include "cli/word_table.h"
#include "words/usage.h"
#include "words/version.h"
#include "net/provider_fixture.h"
#include "support/testkit.h"

using testkit::run_shell;
using testkit::shell_quote;

namespace {

// The program installs its word table at start-up; so do these tests.
const bool s_words_installed = (morvek_cli_words_install(), true);

const std::string kVersionLine = "morvek " MORVEK_VERSION " (built " MORVEK_BUILD_DATE ")\n";


// Every run of the program in this binary sees a private HOME and
// configuration path, never the user's own files.
class IsolatedHome : public testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<testkit::TempDir>();
    setenv("HOME", home_->path().c_str(), 1);
    setenv("MORVEK_CONFIG_PATH", home_->file("config").c_str(), 1);
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<testkit::TempDir> home_;
};
testing::Environment *const s_home = testing::AddGlobalTestEnvironment(new IsolatedHome);

std::string bin() { return shell_quote(testkit::morvek_bin()); }

// A folder holding links to the program and two small files.
struct LinkDir {
  testkit::TempDir dir;
  LinkDir() {
    testkit::write_file(dir.file("a"), "one\ntwo\n");
    testkit::write_file(dir.file("b"), "one\nthree\n");
  }
  void link(const std::string &name) {
    ASSERT_EQ(symlink(testkit::morvek_bin().c_str(), dir.file(name).c_str()), 0) << name;
  }
  testkit::RunResult run(const std::string &cmd, std::string_view input = {}) {
    return run_shell("cd " + shell_quote(dir.path()) + " && " + cmd, input);
  }
};

TEST(MultiCall, LinkPrefixedLinkAndWordReachTheSameApplet) {
  for (const char *word : {"diff", "grep", "wc"}) {
    LinkDir d;
    d.link(word);
    d.link(std::string("morvek-") + word);
    std::string args = std::string(strcmp(word, "diff") == 0 ? " a b" : " one a");
    testkit::RunResult bare = d.run(std::string("./") + word + args);
    testkit::RunResult prefixed = d.run(std::string("./morvek-") + word + args);
    testkit::RunResult plain = d.run(bin() + " " + word + args);
    EXPECT_EQ(bare.status, plain.status) << word;
    EXPECT_EQ(prefixed.status, plain.status) << word;
    EXPECT_EQ(bare.out, plain.out) << word;
    EXPECT_EQ(prefixed.out, plain.out) << word;
    EXPECT_EQ(bare.err, plain.err) << word;
  }
}

TEST(MultiCall, DiffThroughALinkComparesLikeTheSystemDiff) {
  MORVEK_NEED_PEER("diff");
  LinkDir d;
  d.link("diff");
  testkit::RunResult ours = d.run("./diff a b");
  testkit::RunResult peer = d.run("diff a b");
  EXPECT_EQ(ours.status, 1);
  EXPECT_EQ(ours.out, peer.out);
}

// The applet scan's cases: the second -v and grep's -h (no file names) are
// grep's own, through the word and through links alike.
TEST(MultiCall, GrepOptionsAfterTheWordBelongToGrep) {
  MORVEK_NEED_PEER("grep");
  LinkDir d;
  testkit::RunResult probe = d.run(bin() + " grep one a");
  if (probe.status == 69) GTEST_SKIP() << "grep is not in this build";
  d.link("grep");
  d.link("morvek-grep");
  struct Case {
    const char *ours, *peer;
  } cases[] = {
      {" -v grep -v one a b", "grep -v one a b"},
      {" grep -h one a b", "grep -h one a b"},
      {" grep -n -e three a b", "grep -n -e three a b"},
  };
  for (const Case &c : cases) {
    testkit::RunResult peer = d.run(std::string("command ") + c.peer);
    testkit::RunResult word = d.run(bin() + c.ours);
    EXPECT_EQ(word.status, peer.status) << c.ours;
    EXPECT_EQ(word.out, peer.out) << c.ours;
  }
  for (const char *link : {"./grep", "./morvek-grep"}) {
    testkit::RunResult r = d.run(std::string(link) + " -h one a b");
    EXPECT_EQ(r.status, 0) << link;
    EXPECT_EQ(r.out, "one\none\n") << link;
  }
}

TEST(MultiCall, ALinkNamedMorvekIsNeverRewritten) {
  LinkDir d;
  d.link("morvek");
  testkit::RunResult r = d.run("./morvek --version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionLine);
  testkit::RunResult diff = d.run("./morvek diff a b");
  EXPECT_EQ(diff.status, 1);
}

TEST(MultiCall, UnknownWordAfterThePrefixRunsUnchanged) {
  LinkDir d;
  d.link("morvek-foo");
  d.link("foo");
  for (const char *name : {"./morvek-foo", "./foo"}) {
    testkit::RunResult v = d.run(std::string(name) + " --version");
    EXPECT_EQ(v.status, 0) << name;
    EXPECT_EQ(v.out, kVersionLine);
    testkit::RunResult diff = d.run(std::string(name) + " diff a b");
    EXPECT_EQ(diff.status, 1) << name;
  }
}

TEST(MultiCall, AtMost255ArgumentsAreRewritten) {
  LinkDir d;
  d.link("diff");
  auto with_args = [&](int argc) {
    std::string cmd = "./diff";
    for (int i = 1; i < argc; i++) cmd += " a";
    return d.run(cmd);
  };
  // argc 255: diff itself refuses the extra operands.
  testkit::RunResult rewritten = with_args(255);
  EXPECT_EQ(rewritten.status, 2);
  EXPECT_EQ(rewritten.err.find("duplicate prompt argument"), std::string::npos) << rewritten.err;
  // argc 256: no rewrite; "a" is an ordinary word and the rest a second prompt.
  testkit::RunResult plain = with_args(256);
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err.rfind("morvek: duplicate prompt argument.\n", 0), 0u) << plain.err;
}

// The environment of a chat run that can only reach the scripted provider.
std::string chat_env(const testkit::TempDir &dir, const provfix::Provider &p) {
  testkit::write_file(dir.file("config"), "api_base = " + p.base() + "\napi_key = k\nmodel = test-model\n");
  testkit::write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
  return "env HOME=" + shell_quote(dir.path()) + " MORVEK_CONFIG_PATH=" + shell_quote(dir.file("config")) +
         " MORVEK_DNS_RESOLV_CONF=" + shell_quote(dir.file("resolv.conf")) + " MORVEK_DNS_HOSTS=/dev/null ";
}

const char kChatScript[] =
    R"({"steps":[{"sse":[{"choices":[{"delta":{"content":"chat-reply"},"finish_reason":"stop"}]}]}]})";

TEST(MultiCall, ChatLinkBehavesLikeTheChatWord) {
  LinkDir d;
  d.link("morvek-chat");
  provfix::Provider p(kChatScript);
  testkit::RunResult r = d.run(chat_env(d.dir, p) + "./morvek-chat hello </dev/null");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("chat-reply"), std::string::npos) << r.out;
  auto reqs = p.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs.back().body.find("hello"), std::string::npos);
}

TEST(Entry, OptionErrorsPrintTheirLineThenTheUsage) {
  testkit::RunResult help = run_shell(bin() + " --help");
  ASSERT_EQ(help.status, 0);
  struct Case {
    const char *args;
    const char *line;
  } cases[] = {
      {"--mod x", "morvek: --mod is an abbreviation of --model; spell the option in full.\n"},
      {"--no", "morvek: unknown option: --no\n"},
      {"--bogus", "morvek: unknown option: --bogus\n"},
      {"-t 2.01", "morvek: invalid temperature: 2.01 (expected 0.0–2.0)\n"},
      {"--max-rounds 0", "morvek: invalid max-rounds: 0 (expected 1–10000)\n"},
      {"--compact-threshold 100", "morvek: invalid compact-threshold: 100 (expected 1–99)\n"},
      {"fix the bug", "morvek: duplicate prompt argument.\n"},
  };
  for (const Case &c : cases) {
    testkit::RunResult r = run_shell(bin() + " " + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
    EXPECT_EQ(r.err, std::string(c.line) + help.out) << c.args;
  }
}

TEST(Entry, HelpWordAndHelpOptionAreIdentical) {
  testkit::RunResult word = run_shell(bin() + " help");
  testkit::RunResult opt = run_shell(bin() + " --help");
  testkit::RunResult shortopt = run_shell(bin() + " -h");
  EXPECT_EQ(word.status, 0);
  EXPECT_EQ(opt.status, 0);
  EXPECT_EQ(word.out, opt.out);
  EXPECT_EQ(shortopt.out, opt.out);
  EXPECT_EQ(word.out.rfind("Usage: ", 0), 0u);
}

TEST(Entry, VersionWordAndOption) {
  for (const char *args : {"version", "--version"}) {
    testkit::RunResult r = run_shell(bin() + " " + args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out, kVersionLine) << args;
  }
}

TEST(Entry, EveryWordPrintsItsHelpButParallel) {
  int count = 0;
  const morvek_cli_word_t *words = morvek_cli_words(&count);
  std::string program = testkit::morvek_bin();
  for (int i = 0; i < count; i++) {
    const char *w = words[i].word;
    testkit::RunResult r = run_shell(bin() + " " + w + " --help");
    if (strcmp(w, "parallel") == 0) {
      EXPECT_EQ(r.out.find("Usage: " + program + " parallel"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.status, 0) << w << ": " << r.err;
    // The PDF and image commands carry their own fixed usage text.
    const bool own = r.out.rfind(std::string("usage: morvek ") + w, 0) == 0;
    const std::string head = own ? "usage: morvek " : "Usage: " + program + " ";
    EXPECT_EQ(r.out.rfind(head + w, 0), 0u) << w << ": " << r.out;
  }
}

// Runs that start a chat: a prompt reaches the provider; without one (stdin
// not a terminal and empty) nothing is sent and the run ends with 0.
TEST(Entry, ChatWordsStartAChat) {
  struct Case {
    const char *args;
    const char *prompt;  // nullptr: nothing is sent
  } cases[] = {
      {"", nullptr},
      {"chat", nullptr},
      {"replay", "replay"},  // no id: a chat, the word its prompt
      {"memory foo", "memory"},  // an unknown verb: a chat too
      {"session frob x", "session"},
      {"skill show", "skill"},  // show without a name
      {"-p hello", "hello"},
      {"-p version", "version"},  // a prompt, never a word
      {"'fix the bug'", "fix the bug"},
      {"chat 'fix it'", "fix it"},
  };
  for (const Case &c : cases) {
    testkit::TempDir dir;
    provfix::Provider p(kChatScript);
    testkit::RunResult r = run_shell("cd " + shell_quote(dir.path()) + " && " + chat_env(dir, p) + bin() + " " +
                                     c.args + " </dev/null");
    EXPECT_EQ(r.status, 0) << c.args << ": " << r.err;
    size_t posts = 0;
    std::string body;
    for (auto &q : p.requests())
      if (q.method == "POST") {
        posts++;
        body = q.body;
      }
    if (!c.prompt) {
      EXPECT_EQ(posts, 0u) << c.args;
      EXPECT_EQ(r.out, "") << c.args;
    } else {
      EXPECT_EQ(posts, 1u) << c.args;
      EXPECT_NE(body.find(c.prompt), std::string::npos) << c.args;
      EXPECT_NE(r.out.find("chat-reply"), std::string::npos) << c.args;
    }
  }
}

TEST(Entry, GlobalOptionsBeforeAnAppletDoNotReachIt) {
  LinkDir d;
  testkit::RunResult r = d.run(bin() + " -v --no-color diff a b");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("two"), std::string::npos);
}

TEST(Entry, GrepHelpAliasGivesGrepHelp) {
  testkit::RunResult probe = run_shell(bin() + " grep x /dev/null");
  if (probe.status == 69) GTEST_SKIP() << "grep is not in this build";
  testkit::RunResult r = run_shell(bin() + " grep --h </dev/null");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Usage: morvek grep", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
}

// The configuration is loaded before a subcommand runs: a first run moves
// the top-level endpoint into a "default" provider section. (Applets read
// no configuration at all.)
TEST(Entry, ConfigurationIsLoadedBeforeTheWord) {
  LinkDir d;
  std::string conf = d.dir.file("conf");
  testkit::write_file(conf, "api_base = http://127.0.0.1:9/v1\nmodel = m1\n");
  testkit::RunResult r = d.run("MORVEK_CONFIG_PATH=" + shell_quote(conf) + " " + bin() + " session list");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(testkit::read_file(conf).find("[provider default]"), std::string::npos);
}

TEST(Entry, AnUnreadableConfigurationDoesNotStopAnApplet) {
  LinkDir d;
  ASSERT_EQ(mkdir(d.dir.file("conf-dir").c_str(), 0700), 0);
  for (const char *path : {"conf-dir", "missing/config"}) {
    testkit::RunResult r =
        d.run("MORVEK_CONFIG_PATH=" + shell_quote(d.dir.file(path)) + " " + bin() + " diff a b");
    EXPECT_EQ(r.status, 1) << path << ": " << r.err;
    EXPECT_NE(r.out.find("> three"), std::string::npos) << path;
  }
}

// A key given with --api-key is gone from /proc/PID/cmdline while the run
// goes on (here an applet waiting on its input).
TEST(Entry, ApiKeyIsNotReadableFromProc) {
  testkit::TempDir d;
  std::string script =
      "cd " + shell_quote(d.path()) + " && mkfifo in && K1=sk-visible; K2=zz9\n" + bin() +
      " --api-key \"$K1-$K2\" gzip -c <in >/dev/null &\n"
      "pid=$!\n"
      "exec 3>in\n"
      "result=timeout\n"
      "for i in $(seq 1 250); do\n"
      // Until the shell's child has become the program (opening the FIFO
      // blocks it before exec), its command line is the script's own.
      "  case \"$(readlink /proc/$pid/exe 2>/dev/null)\" in */morvek) ;; *) sleep 0.02; continue;; esac\n"
      "  line=$(tr '\\0' ' ' </proc/$pid/cmdline 2>/dev/null)\n"
      "  case \"$line\" in *gzip*) case \"$line\" in *\"$K1-$K2\"*) ;; *) result=\"$line\"; break;; esac;; esac\n"
      "  sleep 0.02\n"
      "done\n"
      "exec 3>&-\n"
      "wait $pid\n"
      "echo \"$result\"\n";
  testkit::RunResult r = run_shell(script);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("--api-key"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gzip -c"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("sk-visible"), std::string::npos) << r.out;
}

// Everything the applet status mapping does with an applet's result.
TEST(Dispatch, AppletResults) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_cli_applet_status("diff", 0, "m"), 0);
  EXPECT_EQ(morvek_cli_applet_status("diff", 2, "m"), 2);
  std::string out0 = testing::internal::GetCapturedStdout();
  std::string err0 = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out0, "");
  EXPECT_EQ(err0, "");

  testing::internal::CaptureStdout();
  EXPECT_EQ(morvek_cli_applet_status("grep", -1, "m"), 0);
  std::string grep_help = testing::internal::GetCapturedStdout();
  EXPECT_EQ(grep_help.rfind("Usage: morvek grep", 0), 0u) << grep_help;
  EXPECT_NE(grep_help.find("--no-filename"), std::string::npos);

  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_cli_applet_status("grep", -2, "m"), 2);
  EXPECT_EQ(morvek_cli_applet_status("tar", -1, "m"), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "morvek grep: invalid arguments (see morvek grep --help)\n"
            "morvek tar: invalid arguments (see morvek tar --help)\n");
}

TEST(Dispatch, WordsOutsideTheVocabularyAreNoSubcommand) {
  EXPECT_EQ(morvek_main_is_applet("grep"), 1);
  EXPECT_EQ(morvek_main_is_applet("config"), 1);  // subcommands count too
  EXPECT_EQ(morvek_main_is_applet("morvek"), 0);
  EXPECT_EQ(morvek_main_is_applet(""), 0);
  EXPECT_EQ(morvek_main_is_applet(nullptr), 0);
  int count = 0;
  const morvek_cli_word_t *w = morvek_cli_words(&count);
  // The usage table and the vocabulary are the same 59 words.
  const char *vocabulary =
      " version help memory skill models mcp config session replay tools usage update chat provider setup model"
      " api-base doctor serve init remote-exec diff grep gzip gunzip sed patch zcat entropy bzip2 bunzip2 bzcat xz"
      " unxz xzcat lzma unlzma lzcat lz4 unlz4 lz4cat brotli unbrotli brotlicat file tar zdiff wc pdftotext pdfinfo"
      " txt2pdf pdftomd pdfimages pdftohtml pdfconvert imgconvert dig nslookup parallel ";
  EXPECT_EQ(count, 59);
  int applets = 0, no_args = 0;
  for (int i = 0; i < count; i++) {
    applets += w[i].applet;
    no_args += !w[i].takes_args;
    EXPECT_NE(strstr(vocabulary, (std::string(" ") + w[i].word + " ").c_str()), nullptr) << w[i].word;
    EXPECT_EQ(morvek_main_is_applet(w[i].word), 1) << w[i].word;
  }
  EXPECT_EQ(morvek_main_is_applet("Grep"), 0);
  EXPECT_EQ(morvek_main_is_applet("gre"), 0);
  EXPECT_EQ(applets, 38);
  EXPECT_EQ(no_args, 6);
}

}  // namespace

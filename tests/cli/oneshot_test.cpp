// One-shot runs of the program against the scripted provider: the JSON line
// and its members, a provider refusal, a large piped prompt arriving whole,
// empty input sending nothing, and text output.
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "agent/conversation.h"
#include "agent/session_store.h"
#include "net/provider_fixture.h"
#include "repl_fixture.h"
#include "support/testkit.h"

using repltest::steps;
using repltest::text_step;

namespace {

// Tests here script a local provider, start the real program as a child process in a temporary
// directory, and judge it by exit status, stdout, stderr and the logged requests. provider() has
// to come before run() and chats(), because it writes the config and resolver files that run()
// names in the environment and creates the object that chats() reads. HOME points into the same
// directory, so anything the program stores lands there and goes with the fixture.
class Oneshot : public testing::Test {
 protected:
  // A second call within a test replaces the provider and rewrites the config with the new base
  // address. The script then starts again at its first step and chats() sees just the requests
  // made since.
  void provider(const std::string &script) {
    prov_ = std::make_unique<provfix::Provider>(script);
    testkit::write_file(dir_.file("config"), "api_base = " + prov_->base() + "\napi_key = k\nmodel = test-model\n");
    testkit::write_file(dir_.file("resolv.conf"), "nameserver 127.0.0.1\n");
  }
  // The arguments go into the shell command unquoted, so callers can pass several words and do
  // their own quoting, as in "-p 'what now'". With from_file the input reaches the program as a
  // regular file through a redirection; otherwise it is handed to run_shell as input.
  testkit::RunResult run(const std::string &args, const std::string &input, bool from_file = false) {
    std::string cmd = "cd " + testkit::shell_quote(dir_.path()) + " && env HOME=" + testkit::shell_quote(dir_.path()) +
                      " MORVEK_CONFIG_PATH=" + testkit::shell_quote(dir_.file("config")) +
                      " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir_.file("resolv.conf")) +
                      " MORVEK_DNS_HOSTS=/dev/null " + testkit::shell_quote(testkit::morvek_bin()) + " " + args;
    if (from_file) {
      testkit::write_file(dir_.file("stdin"), input);
      return testkit::run_shell(cmd + " < " + testkit::shell_quote(dir_.file("stdin")));
    }
    return testkit::run_shell(cmd, input);
  }
  // Keeps the POST requests, so a GET such as one for the model list does not disturb the counts.
  // The entries are copies and stay valid when the provider is replaced.
  std::vector<provfix::Logged> chats() {
    std::vector<provfix::Logged> out;
    for (auto &r : prov_->requests())
      if (r.method == "POST") out.push_back(r);
    return out;
  }
  // Turns one member of a JSON line into text, so a test can compare numbers, booleans and strings
  // in the same way: an rc of 0 becomes "0". The markers in parentheses keep a broken line, a
  // missing member and an unexpected type apart from an empty string. The text is copied into the
  // returned string before the arena that holds the parsed value is released.
  static std::string member(const std::string &line, const char *key) {
    morvek_arena_ptr a(morvek_arena_new(0));
    const morvek_json_value_t *v = nullptr;
    if (morvek_json_parse(line.data(), line.size(), a.get(), &v) != 0) return "(invalid)";
    const morvek_json_value_t *m = morvek_json_object_get(v, key);
    if (!m) return "(absent)";
    if (m->type == MORVEK_JSON_INT) return std::to_string(m->integer);
    if (m->type == MORVEK_JSON_BOOL) return m->boolean ? "true" : "false";
    return morvek_json_as_string(m, "(other)");
  }
  testkit::TempDir dir_;
  // Declared after dir_, so it is destroyed first and the provider is gone before the directory.
  std::unique_ptr<provfix::Provider> prov_;
};

TEST_F(Oneshot, JsonLineOfASuccessfulTurn) {
  provider(steps({text_step("Hello from the script")}));
  auto r = run("--output json", "hi\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // exactly one line
  EXPECT_EQ(member(r.out, "content"), "Hello from the script");
  EXPECT_EQ(member(r.out, "rc"), "0");
  EXPECT_EQ(member(r.out, "error"), "(absent)");
  // member() relies on the project's own JSON parser, so an independent one checks the line as
  // well where python3 is installed.
  if (testkit::have_tool("python3")) {
    testkit::write_file(dir_.file("line.json"), r.out);
    auto j = testkit::run_shell("python3 -m json.tool " + testkit::shell_quote(dir_.file("line.json")) + " >/dev/null");
    EXPECT_EQ(j.status, 0);
  }
}

TEST_F(Oneshot, ProviderRefusalGivesCodeAndText) {
  provider(R"({"steps":[{"status":401,"json":{"error":{"message":"bad key"}}}]})");
  auto r = run("--output json", "hi\n");
  // The process status is plain 1, since a value such as -1212 does not fit into an exit status;
  // the exact code travels in the line's rc member and in the stderr text.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(member(r.out, "rc"), "-1212");
  EXPECT_EQ(member(r.out, "error"), "Authentication failed (check API key — morvek setup)");
  // The member has to be present and empty on a failure too; a missing one would read "(absent)"
  // and fail here.
  EXPECT_EQ(member(r.out, "content"), "");
  EXPECT_NE(r.err.find("Error -1212: Authentication failed"), std::string::npos);

  // Text mode shows the error once and exits 1 too.
  r = run("", "hi\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error -1212"), std::string::npos);
  // The first and the last occurrence are at the same position, so the message was printed once.
  EXPECT_EQ(r.err.find("Error -1212"), r.err.rfind("Error -1212"));
}

TEST_F(Oneshot, LargePipedPromptArrivesWhole) {
  provider(steps({text_step("ok")}));
  std::string prompt;
  while (prompt.size() < 200 * 1024) prompt += "line " + std::to_string(prompt.size()) + " of a long prompt\n";
  auto r = run("--output json", prompt);
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = chats();
  ASSERT_EQ(reqs.size(), 1u);
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *body = nullptr;
  ASSERT_EQ(morvek_json_parse(reqs[0].body.data(), reqs[0].body.size(), a.get(), &body), 0);
  const morvek_json_value_t *msgs = morvek_json_object_get(body, "messages");
  // Stops the test before the index below is computed, as count - 1 would be out of range for an
  // empty list.
  ASSERT_TRUE(msgs && msgs->type == MORVEK_JSON_ARRAY && msgs->array.count > 0);
  const morvek_json_value_t *last = &msgs->array.items[msgs->array.count - 1];
  // The prompt ends in a newline and the comparison is exact, so that last newline has to arrive
  // as well.
  EXPECT_EQ(std::string(morvek_json_as_string(morvek_json_object_get(last, "content"), "")), prompt);
}

TEST_F(Oneshot, EmptyInputSendsNothing) {
  provider(steps({text_step("never")}));
  // The input is an empty regular file, which gives end of file at once. Even with JSON output
  // asked for, no line is printed, and the run counts as a success.
  auto r = run("--output json", "", true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(chats().empty());
}

TEST_F(Oneshot, PromptWordsAndTextOutput) {
  provider(steps({text_step("plain answer")}));
  auto r = run("-p 'what now'", "", true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("plain answer"), std::string::npos);
  r = run("chat 'fix it'", "", true);
  ASSERT_EQ(r.status, 0) << r.err;
  // Both runs talked to the same provider, so its log holds their requests in the order of the
  // runs.
  auto reqs = chats();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find("what now"), std::string::npos);
  EXPECT_NE(reqs[1].body.find("fix it"), std::string::npos);
  // One-shot mode saves nothing.
  EXPECT_FALSE(testkit::run_shell("ls " + testkit::shell_quote(dir_.path() + "/.local/share/morvek/sessions") +
                                  "/*.jsonl 2>/dev/null")
                   .status == 0);
}

TEST_F(Oneshot, AnswerWithoutTextHasEmptyContent) {
  // The stream finishes with an empty delta and no content at all. The JSON line must still carry
  // content as an empty string and not leave the member out.
  provider(R"({"steps":[{"sse":[{"choices":[{"delta":{},"finish_reason":"stop"}]}]}]})");
  auto r = run("--output json", "hi\n");
  EXPECT_EQ(member(r.out, "content"), "") << r.out;
}

}  // namespace


namespace {

using repltest::tool_step;

// A reply that thinks, says something and calls a tool in one round.
std::string thinking_tool_step(const std::string &reasoning, const std::string &text, const std::string &id,
                               const std::string &name, const std::string &args_json) {
  // Builds three stream chunks in the order reasoning, text, tool call; the last one ends the
  // round with finish_reason "tool_calls". The arguments are quoted because the protocol carries
  // them as a string that itself holds JSON. The id and name are pasted in as they are, so they
  // must not contain characters that JSON would need escaped.
  return R"({"sse":[)" + provfix::delta("\"reasoning_content\":" + provfix::quote(reasoning)) + "," +
         provfix::content(text) + R"(,{"choices":[{"delta":{"tool_calls":[{"index":0,"id":")" + id +
         R"(","type":"function","function":{"name":")" + name + R"(","arguments":)" + provfix::quote(args_json) +
         R"(}}]},"finish_reason":"tool_calls"}]}]})";
}

// A piped run puts only the final answer on stdout: reasoning, a round's text
// before its tool calls and a subagent's answer go to stderr, and the JSON
// line's content is the same answer.
TEST_F(Oneshot, PipedOutputIsTheFinalAnswerOnly) {
  // The order of the steps matters, because the subagent draws from the same script. The main run
  // gets step one and starts the helper, the helper's own request gets step two, and the main run
  // goes on with steps three and four.
  const std::string script =
      steps({thinking_tool_step("pondering the task", "Let me ask a helper.", "c1", "tool_task_run",
                                R"({"prompt":"look around","phase":"explore"})"),
             text_step("the helper's findings"),
             thinking_tool_step("more pondering", "Now a command.", "c2", "bash", R"({"command":"true"})"),
             text_step("The final answer.")});
  provider(script);
  // Standard input is an empty file, so nobody could confirm a tool call; --auto-approve lets both
  // of them run.
  auto r = run("--auto-approve -p 'write a commit message'", "", true);
  ASSERT_EQ(r.status, 0) << r.err;
  // An exact comparison, so any reasoning or intermediate text that leaked to stdout would fail
  // it, as would a different number of closing newlines.
  EXPECT_EQ(r.out, "The final answer.\n\n");
  for (const char *side : {"pondering the task", "Let me ask a helper.", "the helper's findings", "more pondering",
                           "Now a command."})
    EXPECT_NE(r.err.find(side), std::string::npos) << side << "\n" << r.err;
  // Reasoning and text each begin a line of their own there.
  EXPECT_NE(r.err.find("pondering the task\nLet me ask a helper.\n"), std::string::npos) << r.err;

  // The first run used up all four steps; a new provider makes the second run start with the first
  // one again.
  provider(script);
  r = run("--auto-approve --output json -p 'write a commit message'", "", true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(member(r.out, "content"), "The final answer.") << r.out;
}

// Several rounds without tool calls (a cut reply continued) are all answer.
TEST_F(Oneshot, ContinuedAnswerStaysWhole) {
  provider(steps({R"({"sse":[)" + provfix::content("First half, ") +
                      R"(,{"choices":[{"delta":{},"finish_reason":"length"}]}]})",
                  text_step("second half.")}));
  auto r = run("--output json -p go", "", true);
  ASSERT_EQ(r.status, 0) << r.err;
  // finish_reason "length" marks the first reply as cut, so the program asks again. The two texts
  // are joined with nothing between them: "First half, " and "second half." give the expected
  // sentence.
  EXPECT_EQ(member(r.out, "content"), "First half, second half.") << r.out;
}

// The loop guard's stop names itself in one-shot mode, in text and JSON.
TEST_F(Oneshot, LoopGuardSaysWhyItStopped) {
  // The two command lines differ in the output format alone, and the error has to appear on stderr
  // with either. Each pass gets its own provider.
  for (const char *args : {"--auto-approve -p go", "--auto-approve --output json -p go"}) {
    provider(steps({tool_step("c1", "bash", R"({"command":"true"})")}));  // the same call, again and again
    auto r = run(args, "", true);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_NE(r.err.find("Error -1422: Same tool repeated — aborted (suspected infinite loop)"), std::string::npos)
        << args << "\n" << r.err;
  }
}

// Ctrl-C (SIGINT) ends a one-shot run with 130, SIGTERM with 143 and its own
// word; the running tool's process group goes too, and nothing is saved.
TEST_F(Oneshot, InterruptedRunsExitWithTheSignalsCodes) {
  // The statuses follow the shell's convention of 128 plus the signal number: SIGINT is 2 and
  // gives 130, SIGTERM is 15 and gives 143. A null text means that stderr is not checked for that
  // signal.
  struct {
    const char *signal;
    int status;
    const char *said;
  } cases[] = {{"INT", 130, nullptr}, {"TERM", 143, "morvek: terminated\n"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.signal);
    // The tool writes its process id before it creates "started", so the id is there once the flag
    // file is seen. exec replaces the shell by sleep under the same id, which makes tool.pid name
    // the process that has to disappear. The second step would be used if the run went on after
    // the signal.
    provider(steps({tool_step("c1", "bash", R"({"command":"echo $$ > tool.pid; touch started; exec sleep 60"})"),
                    text_step("never")}));
    // Both cases share one directory. A flag left by the first would end the second one's wait at
    // once, and the signal could arrive before the tool runs.
    unlink(dir_.file("started").c_str());
    // The program runs in the background of this shell (not of a subshell),
    // so $! is its own process id.
    std::string cmd = "cd " + testkit::shell_quote(dir_.path()) + " || exit 9; env HOME=" +
                      testkit::shell_quote(dir_.path()) + " MORVEK_CONFIG_PATH=" + testkit::shell_quote(dir_.file("config")) +
                      " MORVEK_DNS_RESOLV_CONF=" + testkit::shell_quote(dir_.file("resolv.conf")) +
                      " MORVEK_DNS_HOSTS=/dev/null " + testkit::shell_quote(testkit::morvek_bin()) +
                      " --auto-approve -p go </dev/null >out.txt 2>err.txt & pid=$!; i=0; "
                      "while [ ! -e started ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; kill -" +
                      c.signal + " $pid; wait $pid; echo $?";
    // The wait for the flag gives up after 600 rounds of 0.05 seconds, about 30 seconds. The
    // program's own output goes to files, so stdout here holds just the status that wait reported.
    // A shell without job control starts background commands with SIGINT ignored, so the INT case
    // also depends on the program setting up its own handling of that signal.
    auto r = testkit::run_shell(cmd);
    EXPECT_EQ(r.out, std::to_string(c.status) + "\n") << testkit::read_file(dir_.file("err.txt"));
    std::string err = testkit::read_file(dir_.file("err.txt"));
    if (c.said) {
      EXPECT_NE(err.find(c.said), std::string::npos) << err;
      // A termination must not be reported in the words used for an interrupt by the user.
      EXPECT_EQ(err.find("User interrupted"), std::string::npos) << err;
    }
    std::string pid = testkit::read_file(dir_.file("tool.pid"));
    // With an empty id the kill below would fail for lack of an argument, and the next check would
    // pass without having tested anything.
    ASSERT_FALSE(pid.empty());
    // Signal 0 is not delivered; kill then just reports whether the process exists, so a failure
    // means that the tool is gone.
    EXPECT_NE(testkit::run_shell("kill -0 " + pid).status, 0) << "the tool still runs";
    // The pattern stands outside the quotes so that the shell expands it. Without a match ls
    // receives the pattern itself and fails, which is the wanted result here.
    EXPECT_NE(testkit::run_shell("ls " + testkit::shell_quote(dir_.path() + "/.local/share/morvek/sessions") +
                                 "/*.jsonl 2>/dev/null")
                  .status,
              0);
  }
}

// Adds sessions that exist before the program starts. They are written through the project's own
// conversation and store functions, so the files have the format the program reads.
class OneshotSession : public Oneshot {
 protected:
  // Has to be the place the program works out from HOME, or it would not find the sessions
  // prepared here.
  std::string store() const { return dir_.path() + "/.local/share/morvek/sessions"; }
  // A stored session with one earlier exchange.
  void stored(const std::string &id, const std::string &question, int64_t modified = 0) {
    testkit::run_shell("mkdir -p " + testkit::shell_quote(store()));
    morvek_conv_t *conv = morvek_conv_new();
    ASSERT_TRUE(conv);
    morvek_conv_add_user(conv, question.c_str());
    // Zeroed, so the fields not set below are empty. The content points at a string literal and
    // must not be freed.
    morvek_api_result_t reply{};
    reply.content = "earlier answer";
    reply.content_len = strlen(reply.content);
    morvek_conv_add_assistant(conv, &reply);
    morvek_session_info_t info{};
    snprintf(info.id, sizeof info.id, "%s", id.c_str());
    info.created = 1700000000;
    // A failed ASSERT leaves this helper but not the test that called it; the test goes on and is
    // still reported as failed.
    ASSERT_EQ(morvek_session_save(conv, &info, store().c_str()), 0);
    // Releases the id in the test process before the program, a process of its own, asks for it.
    // The locked case further down takes the lock on purpose.
    morvek_session_unlock(id.c_str(), store().c_str());
    morvek_conv_free(conv);
    // Zero keeps the time that the save wrote. Any other value replaces the digits after
    // "modified" in the finished file, so tests can set an order without waiting between saves.
    if (modified)  // the store orders by the time in the file
      testkit::run_shell("sed -i 's/\"modified\":[0-9]*/\"modified\":" + std::to_string(modified) + "/' " +
                         testkit::shell_quote(store() + "/" + id + ".jsonl"));
  }
  std::string file(const std::string &id) const { return testkit::read_file(store() + "/" + id + ".jsonl"); }
};

TEST_F(OneshotSession, ResumesTheStoredSessionAndSavesTheTurn) {
  const std::string id = "0123456789abcdef";
  stored(id, "the earlier question");
  provider(steps({text_step("continued answer")}));
  auto r = run("--session " + id + " -p 'go on'", "", true);
  ASSERT_EQ(r.status, 0) << r.err;
  auto reqs = chats();
  ASSERT_EQ(reqs.size(), 1u);
  // The old question can only come from the stored file, so its presence in the request shows that
  // the history was loaded and sent along with the new prompt.
  EXPECT_NE(reqs[0].body.find("the earlier question"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("go on"), std::string::npos);
  std::string saved = file(id);
  EXPECT_NE(saved.find("go on"), std::string::npos) << saved;
  EXPECT_NE(saved.find("continued answer"), std::string::npos) << saved;
}

TEST_F(OneshotSession, AnIdThatCannotBeHadSendsNothing) {
  const std::string held = "00000000000000aa", broken = "00000000000000bb";
  stored(held, "q");
  // Written after stored(), which creates the directory.
  testkit::write_file(store() + "/" + broken + ".jsonl", "not a session\n");
  // The lock is held by the test process while the program runs, so the program meets a session in
  // use by somebody else.
  ASSERT_EQ(morvek_session_lock(held.c_str(), store().c_str()), 0);
  provider(steps({text_step("never")}));
  struct {
    std::string id;
    int code;
  } cases[] = {{"feedfacefeedface", MORVEK_STORE_ERR_UNKNOWN},
               {broken, MORVEK_STORE_ERR_CORRUPT},
               {held, MORVEK_STORE_ERR_LOCKED}};
  for (const auto &c : cases) {
    auto r = run("--session " + c.id + " -p 'go on'", "", true);
    EXPECT_EQ(r.status, 1) << c.id;
    EXPECT_NE(r.err.find("Failed to load session '" + c.id + "' (" + std::to_string(c.code) + ").\n"),
              std::string::npos)
        << c.id << "\n" << r.err;
  }
  morvek_session_unlock(held.c_str(), store().c_str());
  // One provider served all three runs, so this single check covers each of them.
  EXPECT_TRUE(chats().empty());
}

// The banner's eight digits name the session when no other id begins so; a
// prefix of several lists them, newest first, and ends the run.
TEST_F(OneshotSession, PrefixOfAStoredId) {
  stored("abcdef0123456789", "alone");
  stored("1234567800000001", "older", 1700000000);
  // Two ids share their first eight digits, and their times are 1000 seconds apart. The one ending
  // in 2 is newer and has to be listed first.
  stored("1234567800000002", "newer", 1700001000);
  provider(steps({text_step("resumed by prefix")}));
  auto r = run("--session abcdef01 -p more", "", true);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(chats().size(), 1u);
  EXPECT_NE(chats()[0].body.find("alone"), std::string::npos);
  // The turn is saved under the full id although the command line gave just the prefix.
  EXPECT_NE(file("abcdef0123456789").find("resumed by prefix"), std::string::npos);

  r = run("--session 12345678 -p more", "", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "morvek: session prefix '12345678' matches 2 sessions:\n  1234567800000002\n  1234567800000001\n");
  // Still the one request of the first run: the ambiguous prefix ended the second run before
  // anything was sent.
  EXPECT_EQ(chats().size(), 1u);
}

}  // namespace

namespace {

// Start-up clean-up: spilled results of another live session are young and
// stay; only those past seven days go, on a fresh start as on a resume.
TEST_F(OneshotSession, CleanUpKeepsYoungSpillsOfOtherSessions) {
  provider(steps({text_step("ok")}));
  stored("0123456789abcdef", "q");
  std::string spills = dir_.path() + "/.local/share/morvek/tool_results";
  ASSERT_EQ(testkit::run_shell("mkdir -p " + testkit::shell_quote(spills)).status, 0);
  const std::string young = spills + "/00000000000000aa", old = spills + "/00000000000000bb";
  testkit::write_file(young, "live result of another session");
  testkit::write_file(old, "stale");
  ASSERT_EQ(testkit::run_shell("touch -d '8 days ago' " + testkit::shell_quote(old)).status, 0);
  for (const char *args : {"--output json", "--output json --session 0123456789abcdef"}) {
    // Made again in each pass, since the run of the first pass has removed it. Eight days is one
    // day past the limit.
    testkit::write_file(old, "stale");
    testkit::run_shell("touch -d '8 days ago' " + testkit::shell_quote(old));
    // Empty input ends the run without a request, so the clean-up does not depend on a turn taking
    // place.
    auto r = run(args, "", true);
    EXPECT_EQ(r.status, 0) << args << r.err;
    EXPECT_EQ(access(young.c_str(), F_OK), 0) << args;
    EXPECT_NE(access(old.c_str(), F_OK), 0) << args;
  }
}

}  // namespace

namespace {

// A window too small for the bare request: the error says what to change,
// and nothing is sent.
TEST_F(Oneshot, WindowTooSmallForTheToolListSaysSo) {
  // The provider's model list gives the configured model a window of 16384 tokens, which the
  // system prompt and tool list alone overfill.
  provider(R"({"models":{"object":"list","data":[{"id":"test-model","object":"model","context_length":16384}]},)"
           R"("steps":[)" + text_step("never") + "]}");
  auto r = run("-p hello", "", true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error -1217: Context window exceeded (auto-compaction failed)\n"), std::string::npos) << r.err;
  size_t at = r.err.find("morvek: the system prompt and tool list alone (");
  ASSERT_NE(at, std::string::npos) << r.err;
  // Searched from the start of the sentence found above, so both halves have to appear in this
  // order while the byte count between them stays open.
  EXPECT_NE(r.err.find(" bytes) exceed this model's window; try --tool-schema-mode compact or --no-tools\n", at),
            std::string::npos)
      << r.err;
  // Asking for the model list is a GET and does not count here; no chat request may have gone out.
  EXPECT_TRUE(chats().empty());
}

// The round line's context share counts the tool schemas the request carries.
TEST_F(Oneshot, ContextShareCountsTheToolSchemas) {
  provider(R"({"models":{"object":"list","data":[{"id":"test-model","object":"model","context_length":131072}]},)"
           R"("steps":[)" + text_step("ok") + "]}");
  auto r = run("-v -p hello", "", true);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t at = r.err.find("[request round 1: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  size_t bytes = 0;
  int pct = -1;
  // Both numbers are read from the text after the round line's start, so an earlier mention
  // elsewhere in stderr is not picked up.
  ASSERT_EQ(sscanf(r.err.c_str() + r.err.find("prompt ~", at), "prompt ~%zu bytes", &bytes), 1) << r.err;
  ASSERT_EQ(sscanf(r.err.c_str() + r.err.find("ctx ", at), "ctx %d%%", &pct), 1) << r.err;
  // A window of 131072 tokens at 4 to 6 bytes a token, as the model's
  // figures set it.
  EXPECT_GE(pct, (int)(bytes / 6 * 100 / 131072) - 1) << r.err.substr(at, 200);
}

}  // namespace

namespace {

// A provider's overflow answer compacts the history and says so, as every
// compaction does.
TEST_F(OneshotSession, ProviderOverflowCompactionPrintsItsLine) {
  const std::string id = "00000000000000cc";
  // The long question gives the compaction something to shrink.
  stored(id, std::string(60000, 'q'));
  // The first step refuses the request as too long and the second answers what is sent later.
  // Status 0 below shows that the refusal did not end the run.
  provider(steps({R"({"status":400,"json":{"error":{"message":"too long","code":"context_length_exceeded"}}})",
                  text_step("after the overflow")}));
  auto r = run("--session " + id + " -p 'go on'", "", true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[context compacted: "), std::string::npos) << r.err;
  // The reason in the printed line is the error code from the provider's answer.
  EXPECT_NE(r.err.find("reason=context_length_exceeded"), std::string::npos) << r.err;
}

}  // namespace

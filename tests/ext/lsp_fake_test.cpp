// The language-server client against the scripted fake (tools/lsp_fake.py):
// framing and waits, position encodings, documents kept up to date, the
// file's own server only, restarts of a dead server, the child's
// environment, bad input, the read pre-checks and registration.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "ext/lsp.h"
#include "ext/lsp_kit.h"
#include "runtime/platform/sys.h"
#include "runtime/term/spinner.h"

using lspkit::Env;
using lspkit::jstr;

namespace {

// Drives the language-server client against a scripted server and checks both sides: what the
// caller gets back and what the server wrote to its log. A typical test builds an Env, installs
// the fake with a scenario, calls start(), and then sends requests through a tool handler or the
// client's own functions. The scenario must be in place before start(), which fails when it finds
// no server program. Counting log entries shows what was sent and, just as often, that nothing
// was. Two wait tests go lower and work on a server slot directly.
std::string scenario(const std::string &env_path_log, const std::string &extra) {
  return "{\"log\":" + jstr(env_path_log) + (extra.empty() ? "" : "," + extra) + "}";
}

// Line and character count from 0 here, while the texts that come back print both from 1.
std::string pos_args(const std::string &path, int line, int ch) {
  return "{\"path\":" + jstr(path) + ",\"line\":" + std::to_string(line) + ",\"character\":" + std::to_string(ch) + "}";
}

// ---- Framing, notifications, results and errors ----------------------------------------

struct ConnCase {
  const char *name;
  // URI inside this text is replaced at run time, because the path of the temporary project is not
  // known before the test runs.
  const char *hover;   // the fake's behaviour for hover
  // An error answer gives -1 here, and the text then carries the client's own code and not the
  // server's message.
  int rc;              // handler result
  const char *text;    // expected in the text
  bool stored;         // a diagnostic "pushed" was stored on the way
};

// The rows also cover the shapes hover contents can take: a plain string, an object with a value,
// and a list, whose parts are joined with a newline after each.
const ConnCase kConnCases[] = {
    {"two frames in one read",
     "{\"before\":[{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/publishDiagnostics\",\"params\":{\"uri\":\"URI\","
     "\"diagnostics\":[{\"range\":{\"start\":{\"line\":0,\"character\":0},\"end\":{\"line\":0,\"character\":1}},"
     "\"severity\":1,\"message\":\"pushed\"}]}}],\"together\":true,\"result\":{\"contents\":\"both\"}}",
     0, "both", true},
    {"lower-case header", "{\"lower\":true,\"result\":{\"contents\":{\"value\":\"lower ok\"}}}", 0, "lower ok", false},
    {"notification in between",
     "{\"before\":[{\"jsonrpc\":\"2.0\",\"method\":\"window/logMessage\",\"params\":{\"type\":3,\"message\":\"x\"}},"
     "{\"jsonrpc\":\"2.0\",\"method\":\"textDocument/publishDiagnostics\",\"params\":{\"uri\":\"URI\","
     "\"diagnostics\":[{\"range\":{\"start\":{\"line\":0,\"character\":0},\"end\":{\"line\":0,\"character\":1}},"
     "\"severity\":1,\"message\":\"pushed\"}]}}],\"result\":{\"contents\":[\"a\",{\"value\":\"b\"}]}}",
     0, "a\nb\n", true},
    {"null result", "{\"result\":null}", 0, "(no hover info)", false},
    {"error answer", "{\"error\":{\"code\":-32603,\"message\":\"boom\"}}", -1, "lsp_hover failed (rc=-1375)", false},
};

class LspConn : public ::testing::TestWithParam<ConnCase> {};

TEST_P(LspConn, HoverThroughTheFake) {
  const ConnCase &c = GetParam();
  Env env;
  std::string path = env.file("a.c", "int x;\n");
  char uri[MORVEK_LSP_URI_MAX];
  morvek_lsp_uri_from_path(path.c_str(), uri, sizeof uri);
  // The pushed diagnostics must carry the same URI the client builds for the file, or they would
  // belong to another document.
  std::string hover = lspkit::replace_all(c.hover, "URI", uri);
  env.install_fake(scenario(env.log_path(), "\"methods\":{\"textDocument/hover\":" + hover + "}"));
  ASSERT_EQ(env.start(), 0);
  std::string out;
  EXPECT_EQ(env.handler("lsp_hover", pos_args(path, 0, 4), &out), c.rc) << out;
  EXPECT_NE(out.find(c.text), std::string::npos) << out;
  // Stored pushes are used at once: nothing new was sent for the file.
  std::string diags;
  // Where nothing was pushed, the request just has to succeed; its text is not checked.
  EXPECT_EQ(env.handler("lsp_diagnostics", "{\"path\":" + jstr(path) + "}", &diags), 0);
  if (c.stored) {
    EXPECT_EQ(diags, "error:1:1: pushed\n");
  }
  // The hover opened the document and the diagnostics request used it as it was, so there is one
  // open for both.
  EXPECT_EQ(env.count_in_log("textDocument/didOpen"), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LspConn, ::testing::ValuesIn(kConnCases),
                         [](const auto &info) {
                           // Test names may hold only letters, digits and underscores, so
                           // "lower-case header" becomes lower_case_header.
                           std::string n = info.param.name;
                           for (char &ch : n)
                             if (!isalnum((unsigned char)ch)) ch = '_';
                           return n;
                         });

std::atomic<int> g_pumps{0};
// The hook is a plain function pointer, so the count lives in a global and the context argument
// goes unused.
void count_pump(void *) { g_pumps++; }

TEST(LspConnWait, NoAnswerTimesOutWithThePumpRunning) {
  Env env;
  env.install_fake(scenario(env.log_path(), "\"methods\":{\"test/silent\":{\"silent\":true}}"));
  ASSERT_EQ(env.start(), 0);
  // The slot is used directly from here on, so the client's lock is held until the test has
  // finished with it.
  morvek_lsp_lock();
  // x.c is never created: choosing the server needs the path, not the file.
  morvek_lsp_slot_t *slot = morvek_lsp_server_for_file((env.project() + "/x.c").c_str());
  ASSERT_NE(slot, nullptr);
  int id = 0;
  ASSERT_EQ(morvek_lsp_send_request(slot, "test/silent", nullptr, &id), 0);
  // Reset just before the hook is set, so pumps from the server's start are not counted.
  g_pumps = 0;
  morvek_keys_set_pump_hook(count_pump, nullptr);
  const morvek_json_value_t *res = nullptr;
  EXPECT_EQ(morvek_lsp_wait_response(slot, id, env.scratch(), &res, 1000), MORVEK_ERR_LSP_TIMEOUT);
  // Removed at once, so that later waits do not go on calling the counter.
  morvek_keys_set_pump_hook(nullptr, nullptr);
  // About one pump per 200 ms slice of the wait.
  EXPECT_GE(g_pumps.load(), 2);
  EXPECT_LE(g_pumps.load(), 8);
  EXPECT_EQ(res, nullptr);
  // A null result is a null node, not a missing one.
  morvek_lsp_unlock();
}

TEST(LspConnWait, MalformedHeadersFail) {
  // A Content-Length with no digits, and an empty header, are protocol errors.
  for (const char *bytes : {"Content-Length: \r\n\r\n{}", "\r\n\r\n{}"}) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // A slot built by hand, with a pipe in place of a server. The braces zero the remaining
    // fields, so the read buffer starts out empty.
    morvek_lsp_slot_t *slot = new morvek_lsp_slot_t{};
    slot->from_server = p[0];
    // Nothing is sent in this test, so there is no descriptor to write to.
    slot->to_server = -1;
    // The write end stays open during the read, so the error must come from the header and not
    // from the end of the stream. A reader that waited for more bytes would give the timeout code
    // instead.
    ASSERT_EQ(write(p[1], bytes, strlen(bytes)), (ssize_t)strlen(bytes));
    char *body = nullptr;
    EXPECT_EQ(morvek_lsp_read_message(slot, &body, nullptr, 1000), MORVEK_ERR_LSP_IO) << bytes;
    free(body);
    // No shutdown runs for this slot, so the buffer the reader allocated is freed here.
    free(slot->rbuf);
    delete slot;
    close(p[0]);
    close(p[1]);
  }
}

// ---- Position encodings ---------------------------------------------------------------

struct EncCase {
  const char *name;
  // Pasted into the scenario as it stands, so the quotes belong to the value. An empty one is sent
  // as null.
  const char *encoding;  // JSON value answered, or "" for no answer
  // Sets the environment switch under which a server that names no encoding is refused. Without
  // it, such a server is taken to count in UTF-16.
  bool strict;
  int received;          // column the fake gets for the x below, -1: the start fails
  int rc;                // code of a failed start
};

// "é中😀 x": x is at byte 10, UTF-16 unit 5.
const char kLine[] = "int \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 x;\n";
// Counted from the start of the line: 4 bytes for "int ", then 2 + 3 + 4 for the three characters
// and 1 for the blank. In UTF-16 units the same place is 4 + 1 + 1 + 2 + 1 = 9, the column
// expected in the utf16 and none rows.
const int kByteCol = 14;

const EncCase kEncCases[] = {
    {"utf8", "\"utf-8\"", false, 14, 0},
    {"utf16", "\"utf-16\"", false, 9, 0},
    {"none", "", false, 9, 0},
    {"utf32", "\"utf-32\"", false, -1, MORVEK_ERR_LSP_ENCODING},
    {"none_strict", "", true, -1, MORVEK_ERR_LSP_ENCODING},
};

class LspEncoding : public ::testing::TestWithParam<EncCase> {};

TEST_P(LspEncoding, ColumnsStayUtf8ForTheCaller) {
  const EncCase &c = GetParam();
  Env env;
  if (c.strict) setenv("MORVEK_LSP_STRICT_ENCODING", "1", 1);
  std::string extra = c.encoding[0] ? std::string("\"encoding\":") + c.encoding : "\"encoding\":null";
  env.install_fake(scenario(env.log_path(), extra));
  // This succeeds for the refused encodings too; their error comes out of the first request.
  ASSERT_EQ(env.start(), 0);
  std::string path = env.file("u.c", kLine);
  const char *text = nullptr;
  int rc = morvek_lsp_hover(path.c_str(), 0, kByteCol, env.scratch(), &text);
  // For these rows the hover must return the code of the failed start, and there is no position to
  // compare.
  if (c.received < 0) {
    EXPECT_EQ(rc, c.rc);
    return;
  }
  ASSERT_EQ(rc, 0);
  // The fake echoes the position it received, so this shows the column as sent, after conversion.
  EXPECT_EQ(std::string(text), "line=0 character=" + std::to_string(c.received) + " word=x");
  ASSERT_EQ(morvek_lsp_definition(path.c_str(), 0, kByteCol, env.scratch(), &text), 0);
  // The answer comes in the server's units and is turned back into bytes: column 14, printed from
  // 1 as 15.
  EXPECT_EQ(std::string(text), path + ":1:" + std::to_string(kByteCol + 1) + "\n");
  morvek_lsp_file_edit_t *edits = nullptr;
  size_t n = 0;
  ASSERT_EQ(morvek_lsp_rename(path.c_str(), 0, kByteCol, "yy", env.scratch(), &edits, &n), 0);
  ASSERT_EQ(n, 1u);
  // The edit's range is converted as well. Column 9 taken as a byte would point at the first byte
  // of the emoji and not at x.
  EXPECT_EQ(std::string(edits[0].text, edits[0].length), "int \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 yy;\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, LspEncoding, ::testing::ValuesIn(kEncCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Documents kept current -------------------------------------------------------------

TEST(LspDocuments, ChangedFileIsSentBeforeTheNextRequest) {
  Env env;
  env.install_fake(scenario(env.log_path(), ""));
  ASSERT_EQ(env.start(), 0);
  std::string path = env.file("s.c", "int alpha;\n");
  const char *text = nullptr;
  // The first request for a file opens it on the server.
  ASSERT_EQ(morvek_lsp_hover(path.c_str(), 0, 5, env.scratch(), &text), 0);
  EXPECT_STREQ(text, "line=0 character=5 word=alpha");
  ASSERT_EQ(morvek_lsp_hover(path.c_str(), 0, 5, env.scratch(), &text), 0);
  // The file did not change between the two hovers, so the second one sent no new text.
  EXPECT_EQ(env.count_in_log("didChange"), 0);
  testkit::write_file(path, "int b;\nint gamma_longer;\n");
  ASSERT_EQ(morvek_lsp_definition(path.c_str(), 1, 6, env.scratch(), &text), 0);
  EXPECT_EQ(std::string(text), path + ":2:5\n");
  EXPECT_EQ(env.count_in_log("didOpen"), 1);
  // The document was opened with version 1, so the change goes out as version 2.
  EXPECT_EQ(env.count_in_log("\"version\": 2"), 1);
  // Two renames in a row: the second works on the first one's result.
  morvek_lsp_file_edit_t *edits = nullptr;
  size_t n = 0;
  std::string out;
  ASSERT_EQ(env.handler("lsp_rename", "{\"path\":" + jstr(path) + ",\"line\":1,\"character\":6,\"new_name\":\"g\"}", &out), 0) << out;
  ASSERT_EQ(env.handler("lsp_rename", "{\"path\":" + jstr(path) + ",\"line\":1,\"character\":4,\"new_name\":\"h2\"}", &out), 0) << out;
  EXPECT_EQ(testkit::read_file(path), "int b;\nint h2;\n");
  (void)edits, (void)n;
  // A file that can no longer be read is closed and opened again when it returns.
  unlink(path.c_str());
  std::string other = env.file("t.c", "int t;\n");
  // The request is for another file, yet it makes the client notice that s.c is gone and close it.
  ASSERT_EQ(morvek_lsp_hover(other.c_str(), 0, 4, env.scratch(), &text), 0);
  EXPECT_EQ(env.count_in_log("didClose"), 1);
  testkit::write_file(path, "int back;\n");
  ASSERT_EQ(morvek_lsp_hover(path.c_str(), 0, 4, env.scratch(), &text), 0);
  EXPECT_STREQ(text, "line=0 character=4 word=back");
  // s.c, t.c and then s.c again. The returned file is opened afresh, not sent as a change.
  EXPECT_EQ(env.count_in_log("didOpen"), 3);
}

TEST(LspDocuments, DiagnosticsStopAtThePushForTheTextSent) {
  Env env;
  // A stale push (older version), then the one for this text, then a later one.
  env.install_fake(scenario(
      env.log_path(),
      "\"publish\":{\"pushes\":["
      "{\"delta\":-1,\"diagnostics\":[{\"range\":{\"start\":{\"line\":0,\"character\":0}},\"severity\":1,\"message\":\"stale\"}]},"
      "{\"diagnostics\":[{\"range\":{\"start\":{\"line\":0,\"character\":4}},\"severity\":2,\"message\":\"first\"}]},"
      "{\"diagnostics\":[{\"range\":{\"start\":{\"line\":0,\"character\":4}},\"severity\":2,\"message\":\"later\"}]}]}"));
  ASSERT_EQ(env.start(), 0);
  std::string path = env.file("d.c", "int q;\n");
  const char *text = nullptr;
  // The push for the older version is passed over, and the wait ends at the first one that fits,
  // so the text is "first" and not "later". Severity 2 prints as warning, and column 4 as 5.
  ASSERT_EQ(morvek_lsp_diagnostics(path.c_str(), nullptr, env.scratch(), &text), 0);
  EXPECT_STREQ(text, "warning:1:5: first\n");
  // Nothing sent this time: the stored push is used.
  ASSERT_EQ(morvek_lsp_diagnostics(path.c_str(), "error", env.scratch(), &text), 0);
  EXPECT_STREQ(text, "(no diagnostics)");
  EXPECT_EQ(env.count_in_log("didChange"), 0);
}

TEST(LspDocuments, PullErrorFallsBackToPushedDiagnostics) {
  Env env;
  // The server claims to support pulled diagnostics but answers the request with -32601, the
  // JSON-RPC code for an unknown method.
  env.install_fake(scenario(
      env.log_path(),
      "\"diagnosticProvider\":true,\"methods\":{\"textDocument/diagnostic\":{\"error\":{\"code\":-32601,"
      "\"message\":\"no\"}}},\"publish\":[{\"range\":{\"start\":{\"line\":0,\"character\":1}},\"severity\":1,"
      "\"message\":\"pushed\"}]"));
  ASSERT_EQ(env.start(), 0);
  std::string path = env.file("p.c", "int p;\n");
  const char *text = nullptr;
  ASSERT_EQ(morvek_lsp_diagnostics(path.c_str(), nullptr, env.scratch(), &text), 0);
  EXPECT_STREQ(text, "error:1:2: pushed\n");
  ASSERT_EQ(morvek_lsp_diagnostics(path.c_str(), nullptr, env.scratch(), &text), 0);
  // Two calls were made but one pull was sent: after the refusal the client stays with the pushed
  // diagnostics.
  EXPECT_EQ(env.count_in_log("textDocument/diagnostic"), 1);
}

TEST(LspDocuments, FolderWithBlankAndHashMatchesPushesAndEdits) {
  Env env;
  env.install_fake(scenario(env.log_path(), "\"publish\":[{\"range\":{\"start\":{\"line\":0,\"character\":4}},"
                                            "\"severity\":1,\"message\":\"here\"}]"));
  ASSERT_EQ(env.start(), 0);
  mkdir((env.project() + "/a b#c").c_str(), 0755);
  // An unescaped # in a URI starts a fragment and a blank is not allowed, so this folder name
  // needs escaping on the way out and decoding on the way back.
  std::string path = env.file("a b#c/f.c", "int f;\n");
  const char *text = nullptr;
  ASSERT_EQ(morvek_lsp_diagnostics(path.c_str(), nullptr, env.scratch(), &text), 0);
  // The push is found, so the URI it carried was matched to this file despite the escapes.
  EXPECT_STREQ(text, "error:1:5: here\n");
  EXPECT_EQ(env.count_in_log("a%20b%23c/f.c"), 1);
  std::string out;
  ASSERT_EQ(env.handler("lsp_rename", "{\"path\":" + jstr(path) + ",\"line\":0,\"character\":4,\"new_name\":\"g\"}", &out), 0) << out;
  // The edit names its file by URI too. It has to be decoded to the path on disk before the file
  // can be rewritten.
  EXPECT_EQ(testkit::read_file(path), "int g;\n");
  EXPECT_NE(out.find(path), std::string::npos) << out;
}

// ---- Which server ------------------------------------------------------------------------

TEST(LspServers, FileWithoutItsOwnServerGetsNone) {
  Env env;
  env.install_fake(scenario(env.log_path(), ""));  // only a "clangd" on PATH
  ASSERT_EQ(env.start(), 0);
  std::string c = env.file("a.c", "int a;\n");
  const char *text = nullptr;
  // A running server for C is now at hand, which makes the next check meaningful: the Python file
  // must not be passed to it.
  ASSERT_EQ(morvek_lsp_hover(c.c_str(), 0, 4, env.scratch(), &text), 0);
  std::string py = env.file("m.py", "x = 1\n");
  std::string out;
  EXPECT_EQ(env.handler("lsp_diagnostics", "{\"path\":" + jstr(py) + "}", &out), -1);
  // -1373 is the code for a file without a server, and an unknown extension further down gives the
  // same.
  EXPECT_EQ(out, "lsp_diagnostics failed (rc=-1373)");
  EXPECT_EQ(env.count_in_log("m.py"), 0);
  EXPECT_EQ(env.handler("lsp_hover", pos_args(env.project() + "/x.unknown", 0, 0), &out), -1);
  EXPECT_EQ(out, "lsp_hover failed (rc=-1373)");
}

TEST(LspServers, DeadServerRestartsThreeTimesThenStaysDown) {
  Env env;
  // The counter is a file outside the process, so a restarted fake goes on in the list of answers
  // where its predecessor stopped.
  env.install_fake(scenario(env.log_path(), "\"counter\":" + jstr(env.root() + "/counts.json") +
                                                ",\"methods\":{\"textDocument/hover\":[{\"exit\":true},{\"echo\":true},"
                                                "{\"exit\":true},{\"exit\":true},{\"exit\":true},{\"echo\":true}]}"));
  ASSERT_EQ(env.start(), 0);
  std::string path = env.file("r.c", "int r;\n");
  const char *text = nullptr;
  // Traced: the first server exits, the second answers once and then exits, and the third and
  // fourth exit at their first hover. That uses up three restarts, so the last two requests find
  // no server and the final echo in the list is never reached. The success in between does not
  // reset the count.
  const int expect[] = {MORVEK_ERR_LSP_IO, 0, MORVEK_ERR_LSP_IO, MORVEK_ERR_LSP_IO, MORVEK_ERR_LSP_IO,
                        MORVEK_ERR_LSP_NO_SERVER, MORVEK_ERR_LSP_NO_SERVER};
  for (size_t i = 0; i < sizeof expect / sizeof expect[0]; i++) {
    EXPECT_EQ(morvek_lsp_hover(path.c_str(), 0, 4, env.scratch(), &text), expect[i]) << "request " << i;
    int pids[8];
    // A process is listed only after the request that succeeded; a server that died during a
    // request must already be gone from the list.
    EXPECT_EQ(morvek_lsp_server_pids(pids, 8), expect[i] == 0 ? 1 : 0) << "request " << i;
  }
  // Each successor reopened the document: four starts, four didOpen.
  EXPECT_EQ(env.count_in_log("\"initialize\""), 4);
  EXPECT_EQ(env.count_in_log("didOpen"), 4);
}

TEST(LspServers, ServerEnvironmentHoldsNoCredentials) {
  Env env;
  std::string dump = env.root() + "/env.json";
  env.install_fake(scenario(env.log_path(), "\"env_dump\":" + jstr(dump)));
  // Set before the server starts, so a plain inherited environment would contain both variables.
  setenv("OPENAI_API_KEY", "sk-never-passed", 1);
  setenv("MORVEK_SOMETHING", "1", 1);
  ASSERT_EQ(env.start(), 0);
  std::string path = env.file("e.c", "int e;\n");
  const char *text = nullptr;
  // The hover makes sure the server has started and written its dump before the dump is read.
  EXPECT_EQ(morvek_lsp_hover(path.c_str(), 0, 4, env.scratch(), &text), 0);
  unsetenv("OPENAI_API_KEY");
  unsetenv("MORVEK_SOMETHING");
  std::string got = testkit::read_file(dump);
  // Needed for the checks below: searching an empty text would find nothing and they would pass
  // without proof.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.find("OPENAI_API_KEY"), std::string::npos);
  // The leading quote ties the match to the start of a name, so the whole MORVEK_ family is
  // covered.
  EXPECT_EQ(got.find("\"MORVEK_"), std::string::npos);
  // PATH is still there, so the environment was filtered and not simply emptied.
  EXPECT_NE(got.find("\"PATH\""), std::string::npos);
}

TEST(LspServers, ShutdownLeavesNoServerProcess) {
  Env env;
  env.install_fake(scenario(env.log_path(), ""));
  ASSERT_EQ(env.start(), 0);
  std::string path = env.file("z.c", "int z;\n");
  const char *text = nullptr;
  ASSERT_EQ(morvek_lsp_hover(path.c_str(), 0, 4, env.scratch(), &text), 0);
  int pids[8];
  // The process id has to be taken now, since the list no longer holds it after the shutdown.
  ASSERT_EQ(morvek_lsp_server_pids(pids, 8), 1);
  morvek_lsp_shutdown();
  // Signal 0 delivers nothing and just asks whether the process exists. A child that had ended but
  // was not yet waited for would still be found, so ESRCH shows that it was reaped as well.
  EXPECT_EQ(kill(pids[0], 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The server was also asked to stop through the protocol, exactly once.
  EXPECT_EQ(env.count_in_log("\"shutdown\""), 1);
}

TEST(LspServers, NothingRegisteredWithoutAnyServerProgram) {
  Env env;
  for (int i = 0; i < 2; i++) {
    // Registered tools belong to the process, not to an Env, so those left by earlier tests are
    // dropped before their absence is checked.
    morvek_lsp_tool_foreach([](const morvek_tool_def_t *t, void *) { morvek_tools_unregister(t->name); }, nullptr);
  }
  setenv("PATH", env.bin().c_str(), 1);  // an empty folder
  EXPECT_EQ(env.start(), MORVEK_ERR_LSP_START);
  EXPECT_EQ(morvek_tools_find("lsp_diagnostics"), nullptr);
  EXPECT_FALSE(morvek_lsp_tools_registered());
  env.install_fake(scenario(env.log_path(), ""));
  // The failed start leaves nothing behind that blocks a later one: once a server program is
  // there, the tools are registered.
  EXPECT_EQ(env.start(), 0);
  EXPECT_NE(morvek_tools_find("lsp_apply_code_action"), nullptr);
}

// ---- Bad input and the read pre-checks -----------------------------------------------------

struct BadCase {
  const char *tool;
  const char *args;  // PROJECT is replaced by the project folder
  // Missing or malformed arguments give MORVEK_TOOLS_EINVAL with a message of their own. What the
  // client itself refuses gives -1, with its code in the text.
  int rc;
  const char *text;
};

// The rows with -1371 are a relative path, a folder, a file over the size limit and an unknown
// direction. A line break in the new name is refused both as \n and as \r.
const BadCase kBadCases[] = {
    {"lsp_hover", "{\"path\":\"rel.c\",\"line\":0,\"character\":0}", -1, "lsp_hover failed (rc=-1371)"},
    {"lsp_hover", "{\"line\":0,\"character\":0}", MORVEK_TOOLS_EINVAL, "missing 'path'"},
    {"lsp_diagnostics", "{\"path\":\"\"}", MORVEK_TOOLS_EINVAL, "missing 'path'"},
    {"lsp_diagnostics", "{\"path\":\"PROJECT/dir.c\"}", -1, "lsp_diagnostics failed (rc=-1371)"},
    {"lsp_diagnostics", "{\"path\":\"PROJECT/big.c\"}", -1, "lsp_diagnostics failed (rc=-1371)"},
    {"lsp_rename", "{\"path\":\"PROJECT/ok.c\",\"line\":0,\"character\":4,\"new_name\":\"a\\nb\"}", MORVEK_TOOLS_EINVAL,
     "lsp_rename: 'new_name' contains CR/LF"},
    {"lsp_rename", "{\"path\":\"PROJECT/ok.c\",\"line\":0,\"character\":4,\"new_name\":\"a\\rb\"}", MORVEK_TOOLS_EINVAL,
     "lsp_rename: 'new_name' contains CR/LF"},
    {"lsp_workspace_diagnostics", "{\"paths\":[]}", MORVEK_TOOLS_EINVAL, "'paths' is empty"},
    {"lsp_workspace_symbol", "{\"query\":\"\"}", MORVEK_TOOLS_EINVAL, "missing 'query'"},
    {"lsp_call_hierarchy", "{\"path\":\"PROJECT/ok.c\",\"line\":0,\"character\":4,\"direction\":\"sideways\"}", -1,
     "lsp_call_hierarchy failed (rc=-1371)"},
};

class LspBadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(LspBadInput, RefusedWithoutOpeningAnything) {
  const BadCase &c = GetParam();
  Env env;
  env.install_fake(scenario(env.log_path(), ""));
  ASSERT_EQ(env.start(), 0);
  // The folder is named like a C file, so its extension does find a server and the refusal has to
  // come from what it is.
  mkdir((env.project() + "/dir.c").c_str(), 0755);
  // 4194305 bytes is 4 MiB plus one, the smallest size over that mark.
  env.file("big.c", std::string(4194305, 'x'));
  env.file("ok.c", "int a;\n");
  std::string args = lspkit::replace_all(c.args, "PROJECT", env.project());
  std::string out;
  EXPECT_EQ(env.handler(c.tool, args, &out), c.rc);
  EXPECT_EQ(out, c.text);
  // The refusal must come before the document is opened, so not even the text of ok.c reaches the
  // server.
  EXPECT_EQ(env.count_in_log("didOpen"), 0);
  EXPECT_EQ(env.count_in_log("textDocument/rename"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LspBadInput, ::testing::ValuesIn(kBadCases));

TEST(LspPolicy, CredentialPathsAreRefusedBeforeAnyDidOpen) {
  Env env;
  env.install_fake(scenario(env.log_path(), ""));
  ASSERT_EQ(env.start(), 0);
  mkdir((env.home() + "/.ssh").c_str(), 0700);
  // The name ends in .c so that a server would be available for it; the path alone must cause the
  // refusal.
  testkit::write_file(env.home() + "/.ssh/id_rsa.c", "int secret;\n");
  std::string secret = env.home() + "/.ssh/id_rsa.c";
  std::string ok = env.file("fine.c", "int fine;\n");
  std::string out;
  EXPECT_EQ(env.tool("lsp_hover", pos_args(secret, 0, 4), &out), MORVEK_TOOLS_DENY) << out;
  // One refused path refuses the whole call. fine.c is listed first, yet it is not opened either,
  // as the count below shows.
  EXPECT_EQ(env.tool("lsp_workspace_diagnostics", "{\"paths\":[" + jstr(ok) + "," + jstr(secret) + "]}", &out),
            MORVEK_TOOLS_DENY)
      << out;
  EXPECT_EQ(env.count_in_log("didOpen"), 0);
  // The same tool works on an ordinary file, so the refusals above were about the path and not
  // about the tool.
  EXPECT_EQ(env.tool("lsp_hover", pos_args(ok, 0, 4), &out), 0) << out;
  EXPECT_EQ(env.count_in_log("didOpen"), 1);
}

// ---- Memory -----------------------------------------------------------------------------------

#if !defined(__SANITIZE_ADDRESS__)
TEST(LspMemory, ResidentSizeDoesNotGrowWithRequests) {
  Env env;
  // Large replies make a leak stand out from the normal noise in the process size.
  std::string big(16384, 'h');
  env.install_fake(scenario("", "\"methods\":{\"textDocument/hover\":{\"result\":{\"contents\":\"" + big + "\"}}}"));
  ASSERT_EQ(env.start(), 0);
  std::string path = env.file("m.c", "int m;\n");
  // Each request gets an arena of its own that is freed right after, so lasting growth would have
  // to come from memory the client keeps.
  auto hovers = [&](int n) {
    for (int i = 0; i < n; i++) {
      morvek_arena_t *a = morvek_arena_new(0);
      const char *text = nullptr;
      ASSERT_EQ(morvek_lsp_hover(path.c_str(), 0, 4, a, &text), 0);
      morvek_arena_free(a);
    }
  };
  // A first batch lets buffers and the allocator reach their working size, so that the start-up
  // cost is not measured as growth.
  hovers(200);
  morvek_sys_proc_stats_t before{}, after{};
  ASSERT_EQ(morvek_sys_proc_stats(getpid(), &before), 0);
  hovers(2000);
  ASSERT_EQ(morvek_sys_proc_stats(getpid(), &after), 0);
  // 2000 kept replies would be over 30 MiB.
  EXPECT_LT(after.resident_bytes - before.resident_bytes, 4 << 20);
}
#endif

}  // namespace

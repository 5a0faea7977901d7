// The web-mirror commands in a terminal (tmux) with curl as the browser: a
// plain /start-web serves this machine only and says so, keys posted to the
// mirror reach the line editor and Ctrl-C interrupts a turn, an address
// other than loopback or every interface is refused, a short password never
// starts a mirror, and only an all-interfaces mirror prints the warnings.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "repl_fixture.h"

using repltest::count_of;
using repltest::Repl;
using repltest::steps;
using repltest::text_step;

namespace {

const char kCreds[] = "MORVEK_WEB_USER=viewer MORVEK_WEB_PASS=twelve-bytes";

class ReplMirror : public Repl {
 protected:
  void SetUp() override {
    Repl::SetUp();
    if (IsSkipped()) return;
    MORVEK_NEED_PEER("curl");
  }
  void line(const std::string &text) {
    tmux_->type(text);
    tmux_->keys("Enter");
  }
  // The port of the last "... on port N" report.
  unsigned port() {
    std::string s = tmux_->screen();
    size_t at = s.rfind(" on port ");
    return at == std::string::npos ? 0 : (unsigned)strtoul(s.c_str() + at + 9, nullptr, 10);
  }
  // curl's status code for a request to the mirror.
  std::string curl(const std::string &args, const std::string &path, const std::string &ip = "127.0.0.1") {
    auto r = testkit::run_shell("curl -s -o /dev/null -w '%{http_code}' -u viewer:twelve-bytes " + args + " http://" +
                                ip + ":" + std::to_string(port()) + path);
    return r.out;
  }
  // A POST of `body` to /input (with the header unless told otherwise).
  std::string post(const std::string &body, bool header = true) {
    auto r = testkit::run_shell("curl -s -o /dev/null -w '%{http_code}' -u viewer:twelve-bytes " +
                                    std::string(header ? "-H 'X-Morvek-Input: 1' " : "") +
                                    "--data-binary @- http://127.0.0.1:" + std::to_string(port()) + "/input",
                                body);
    return r.out;
  }
  static bool can_connect(const char *ip, unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
  }
};

TEST_F(ReplMirror, ALoopbackMirrorTakesKeysAndStops) {
  provider(steps({text_step("answer to ls"), R"({"stall":true})", text_step("after")}));
  start("", kCreds);
  ASSERT_TRUE(ready()) << tmux_->screen();
  line("/start-web");
  ASSERT_TRUE(tmux_->wait_for("(this machine only).")) << tmux_->screen();
  std::string s = tmux_->screen();
  const unsigned p = port();
  ASSERT_GT(p, 0u);
  EXPECT_NE(s.find("  Local : http://127.0.0.1:" + std::to_string(p) + "/\n  /stop-web to tear it down."),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("ALL"), std::string::npos) << s;
  EXPECT_TRUE(can_connect("127.0.0.1", p));
  EXPECT_FALSE(can_connect("127.0.0.2", p));

  // Keys from the browser reach the line editor; the header is required.
  EXPECT_EQ(post("ls", false), "403");
  EXPECT_EQ(post("ls\r"), "204");
  ASSERT_TRUE(tmux_->wait_for("answer to ls")) << tmux_->screen();
  EXPECT_EQ(curl("-H 'Host: evil.example:" + std::to_string(p) + "'", "/"), "403");

  // Ctrl-C from the browser interrupts a turn and is not typed.
  line("a stalled prompt");
  for (int i = 0; i < 400 && chat_requests().size() < 2; i++) usleep(25 * 1000);
  ASSERT_EQ(chat_requests().size(), 2u);
  EXPECT_EQ(post("\x03"), "204");
  line("/webmirror-status");
  ASSERT_TRUE(tmux_->wait_for("Web mirror status:")) << tmux_->screen();
  s = tmux_->screen();
  EXPECT_NE(s.find("  Local : http://127.0.0.1:" + std::to_string(p) + "/\n  Viewers: 0\n  Lag jumps (dropped frames): 0"),
            std::string::npos)
      << s;
  EXPECT_EQ(s.find("Remote:"), std::string::npos) << s;

  line("/start-web");
  ASSERT_TRUE(tmux_->wait_for("Live mirror already running on port " + std::to_string(p) + " (this machine only)."))
      << tmux_->screen();
  line("/stop-web");
  ASSERT_TRUE(tmux_->wait_for("Live mirror stopped.")) << tmux_->screen();
  EXPECT_FALSE(can_connect("127.0.0.1", p));
  line("/stop-web");
  ASSERT_TRUE(tmux_->wait_for("Live mirror is not running.")) << tmux_->screen();
  // The credentials stay for the next start: no prompt.
  line("/start-web");
  ASSERT_TRUE(tmux_->wait_count("(this machine only).", 3)) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("Set HTTP Basic Auth credentials"), std::string::npos);
  quit();
}

TEST_F(ReplMirror, OtherAddressesAndShortPasswordsStartNothing) {
  provider(steps({text_step("unused")}));
  start("", "MORVEK_WEB_USER=viewer MORVEK_WEB_PASS=elevenbytes");
  ASSERT_TRUE(ready()) << tmux_->screen();
  line("/start-web 0 127.0.0.2");
  ASSERT_TRUE(tmux_->wait_for("Usage: /start-web [port] [127.0.0.1|0.0.0.0]")) << tmux_->screen();
  line("/start-web");
  ASSERT_TRUE(tmux_->wait_for("/start-web: MORVEK_WEB_PASS is shorter than 12 characters — not started."))
      << tmux_->screen();
  line("/webmirror-status");
  ASSERT_TRUE(tmux_->wait_count("Web mirror is not running.  Use /start-web to start it.", 1)) << tmux_->screen();
  quit();
}

TEST_F(ReplMirror, AllInterfacesPrintsTheWarnings) {
  provider(steps({text_step("unused")}));
  start("", kCreds);
  ASSERT_TRUE(ready()) << tmux_->screen();
  line("/start-web 70000 0.0.0.0");
  ASSERT_TRUE(tmux_->wait_for("(bound to all interfaces).")) << tmux_->screen();
  std::string s = tmux_->screen();
  EXPECT_NE(s.find("SECURITY — live mirror is exposed on ALL network interfaces."), std::string::npos) << s;
  EXPECT_NE(s.find("  Remote: http://"), std::string::npos) << s;
  const unsigned p = port();
  ASSERT_GT(p, 0u);
  EXPECT_TRUE(can_connect("127.0.0.2", p));
  std::string host = "127.0.0.2:" + std::to_string(p);
  EXPECT_EQ(curl("-H 'Host: " + host + "'", "/", "127.0.0.2"), "200");
  line("/webmirror-status");
  ASSERT_TRUE(tmux_->wait_for("Mirror is exposed on ALL interfaces — Basic Auth is the only protection.")) << s;
  line("/start-web");
  ASSERT_TRUE(tmux_->wait_for("Mirror is still exposed on ALL interfaces")) << tmux_->screen();
  quit();
}

// Credentials typed at the terminal: a short password drops the user too,
// /stop-web keeps them for the next start, /clear-web forgets them.
TEST_F(ReplMirror, PromptedCredentialsFollowTheirLifetime) {
  provider(steps({text_step("unused")}));
  start();
  ASSERT_TRUE(ready()) << tmux_->screen();
  line("/start-web");
  ASSERT_TRUE(tmux_->wait_for("  User: ")) << tmux_->screen();
  line("me");
  ASSERT_TRUE(tmux_->wait_for("  Password: ")) << tmux_->screen();
  line("abc");
  ASSERT_TRUE(tmux_->wait_for("  Password must be at least 12 characters — cancelled.")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("abc"), std::string::npos) << "the password was echoed";
  line("/start-web");
  ASSERT_TRUE(tmux_->wait_count("  User: ", 2)) << tmux_->screen();
  line("me");
  ASSERT_TRUE(tmux_->wait_count("  Password: ", 2)) << tmux_->screen();
  line("a-long-enough-password");
  ASSERT_TRUE(tmux_->wait_for("(this machine only).")) << tmux_->screen();
  line("/stop-web");
  ASSERT_TRUE(tmux_->wait_for("Live mirror stopped.")) << tmux_->screen();
  line("/start-web");
  ASSERT_TRUE(tmux_->wait_count("(this machine only).", 2)) << tmux_->screen();
  EXPECT_EQ(count_of(tmux_->screen(), "Set HTTP Basic Auth credentials"), 2u);
  line("/stop-web");
  line("/clear-web");
  ASSERT_TRUE(tmux_->wait_for("Web-mirror credentials cleared. Next /start-web will prompt.")) << tmux_->screen();
  line("/start-web");
  ASSERT_TRUE(tmux_->wait_count("  User: ", 3)) << tmux_->screen();
  tmux_->keys("C-d");
  ASSERT_TRUE(tmux_->wait_count("❯", 1)) << tmux_->screen();
  quit();
}

// With the user from the environment only the password is asked for.
TEST_F(ReplMirror, AnEnvironmentUserAsksOnlyForThePassword) {
  provider(steps({text_step("unused")}));
  start("", "MORVEK_WEB_USER=viewer");
  ASSERT_TRUE(ready()) << tmux_->screen();
  line("/start-web");
  ASSERT_TRUE(tmux_->wait_for("  Password: ")) << tmux_->screen();
  EXPECT_EQ(tmux_->screen().find("  User: "), std::string::npos) << tmux_->screen();
  line("twelve-bytes");
  ASSERT_TRUE(tmux_->wait_for("(this machine only).")) << tmux_->screen();
  EXPECT_EQ(curl("", "/"), "200");
  quit();
}

// The page in a real browser: the prompt shows, typed keys and Ctrl-C reach
// the REPL (so the page's posts carry the header and a matching Origin), and
// a resized terminal resizes the page. The screenshot goes to
// MORVEK_MIRROR_SHOT when that is set, for a look at the grid and colours.
TEST_F(ReplMirror, ABrowserDrivesTheMirror) {
  MORVEK_NEED_PEER("chromium-headless-shell");
  MORVEK_NEED_PEER("python3");
  provider(steps({text_step("answer to ls"), R"({"stall":true})", text_step("after")}));
  start("", kCreds);
  ASSERT_TRUE(ready()) << tmux_->screen();
  tmux_->run("resize-window -x 90 -y 28");
  line("/start-web");
  ASSERT_TRUE(tmux_->wait_for("(this machine only).")) << tmux_->screen();
  const unsigned p = port();
  const char *keep = getenv("MORVEK_MIRROR_SHOT");
  const std::string shot = keep && *keep ? keep : dir_.file("mirror.png");
  const std::string resize = "tmux -S " + testkit::shell_quote(dir_.path() + "/tmux.sock") +
                             " -f /dev/null resize-window -x 100 -y 30";
  auto r = testkit::run_shell("python3 " + testkit::shell_quote(testkit::fixtures_dir() + "/../support/devtools_drive.py") +
                              " http://127.0.0.1:" + std::to_string(p) + "/ viewer twelve-bytes " +
                              testkit::shell_quote(shot) + " " + testkit::shell_quote(resize));
  EXPECT_EQ(r.status, 0) << r.out << r.err << tmux_->screen();
  for (const char *step : {"PROMPT_OK", "LS_OK", "CTRLC_OK", "RESIZE_OK", "SHOT_OK"})
    EXPECT_NE(r.out.find(step), std::string::npos) << step << "\n" << r.out << r.err;
  EXPECT_TRUE(exists(shot));
  EXPECT_NE(tmux_->screen().find("answer to ls"), std::string::npos);
  quit();
}

}  // namespace

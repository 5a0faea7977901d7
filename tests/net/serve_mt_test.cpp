// `morvek serve` as a whole program on loopback, against curl, socat and
// php-cgi: static files whole and streamed, refusals, keep-alive, raw heads,
// the request time-out, option errors, HTTPS, Ctrl-C, and the FastCGI
// gateway over TCP and a Unix socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "httpd_fixture.h"

namespace {

using httpdfix::Client;
using testkit::run_shell;
using testkit::shell_quote;

// The folder is created on the first call and then shared by each later caller in this process, so
// the served children and the shell commands see one HOME that is not the user's own.
const testkit::TempDir &home() {
  static testkit::TempDir h;
  return h;
}

// The trailing space lets callers append a command directly. The shell then sets HOME for that one
// command, and `timeout` passes it on to the program it starts.
std::string env_prefix() { return "HOME=" + shell_quote(home().path()) + " "; }

// The serve command as a child: its port read from the banner it prints.
class Serve {
 public:
  // Forks and execs the program, then blocks until its first output line is in. There is no error
  // return: if the pipe, the fork, the exec or the banner fails, port() stays 0, which is why
  // tests assert that it is greater than 0 before they connect.
  explicit Serve(const std::vector<std::string> &args) {
    // The home folder is made here, in this process, which removes it at
    // exit: made first in the child, it would outlive the exec.
    const std::string home_dir = home().path();
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only stdout goes into the pipe; stderr stays that of the test run. Both original
      // descriptors are closed after the dup2, so the child holds the write end as descriptor 1
      // alone and its exit gives the reader an end of file.
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      setenv("HOME", home_dir.c_str(), 1);
      std::vector<std::string> argv = {testkit::morvek_bin(), "serve"};
      argv.insert(argv.end(), args.begin(), args.end());
      std::vector<char *> av;
      // The pointers refer to the strings inside argv, so argv must not change between here and
      // execv. The null pointer pushed after the loop is the end mark execv needs.
      for (std::string &a : argv) av.push_back(a.data());
      av.push_back(nullptr);
      execv(av[0], av.data());
      // Reached only when execv fails. _exit skips the exit handlers and static destructors copied
      // from the parent, which would otherwise remove the shared home folder while the parent
      // still uses it.
      _exit(127);
    }
    // If the parent kept its own copy of the write end, a read would never see an end of file, and
    // both read_line() and the drain in interrupt() could hang after the child is gone.
    close(fds[1]);
    out_ = fds[0];
    // With --port 0 the system picks the port, so this line is the only place the test can learn
    // it from.
    std::string line = read_line(10000);
    banner_ = line;
    std::smatch m;
    if (std::regex_search(line, m, std::regex("https?://[^ ]*:([0-9]+) "))) port_ = std::stoi(m[1]);
  }
  ~Serve() {
    // The guard matters for more than tidiness: kill() with -1 signals every process the user may
    // signal, and pid_ is -1 after a failed fork or once interrupt() has reaped the child. Waiting
    // after SIGKILL leaves no zombie and makes sure that the server is gone before the next one
    // starts.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  int port() const { return port_; }
  const std::string &banner() const { return banner_; }
  // The scheme is fixed to plain http; the HTTPS test builds its own address from port().
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Ctrl-C; the exit status (-1 when it did not end in time) and the rest of stdout.
  int interrupt(std::string *rest, int64_t *took_ms) {
    int64_t t0 = netfix::now_ms();
    kill(pid_, SIGINT);
    int status = -1;
    while (netfix::now_ms() - t0 < 10000) {
      // WNOHANG makes waitpid return 0 while the child still runs, so the loop looks again every
      // 20 ms until the 10 s are over.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child is reaped here, so its number may be reused by the system; clearing it keeps
        // the destructor from signalling a stranger.
        pid_ = -1;
        break;
      }
      usleep(20000);
    }
    *took_ms = netfix::now_ms() - t0;
    // Must come before the read loop: a child that is still running holds the pipe open, and
    // reading to the end would block.
    if (pid_ > 0) return -1;
    char buf[4096];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) rest->append(buf, (size_t)n);
    // A child killed by the signal itself did not exit normally and gives -1, so a result of 0
    // proves that the program handled SIGINT and returned.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Reads one byte at a time so that nothing after the newline is taken; interrupt() later returns
  // that remainder. The time limit applies to each byte, not to the whole line, and on a time-out
  // or end of file the part read so far is returned.
  std::string read_line(int timeout_ms) {
    std::string line;
    char c;
    struct pollfd p = {out_, POLLIN, 0};
    while (poll(&p, 1, timeout_ms) > 0 && read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string banner_;
};

// The arguments reach the shell as they are, so callers must quote what needs it. Only stdout
// comes back and the exit status is dropped: a failed transfer shows up as an empty string, or as
// code "000" where '%{http_code}' is asked for.
std::string curl(const std::string &args) { return run_shell("curl -s --max-time 20 " + args).out; }

// A document root with small and large files, a folder and a link outside.
struct Site {
  testkit::TempDir root, outside;
  std::string small, large;
  Site() {
    // The sizes are what the header checks rely on: 10 * 1024 is the Content-Length of 10240 and 5
    // * 1024 * 1024 is the 5242880 expected in FilesComeBackUnchanged.
    small = testkit::pseudo_random_bytes(10 * 1024, 3);
    large = testkit::pseudo_random_bytes(5 * 1024 * 1024, 4);
    testkit::write_file(root.file("small.bin"), small);
    testkit::write_file(root.file("large.bin"), large);
    testkit::write_file(root.file("index.html"), "top index\n");
    mkdir(root.file("sub").c_str(), 0755);
    testkit::write_file(root.file("sub/index.html"), "sub index\n");
    testkit::write_file(root.file("page.css"), "a{}\n");
    testkit::write_file(outside.file("secret.txt"), "secret\n");
    // Two links with opposite outcomes: this one leads to another temporary folder and must be
    // refused with 403, while alias.bin has a relative target that stays inside the root and is
    // served like the file itself.
    symlink(outside.file("secret.txt").c_str(), root.file("escape.txt").c_str());
    symlink("small.bin", root.file("alias.bin").c_str());
  }
};

TEST(ServeStatic, FilesComeBackUnchanged) {
  MORVEK_NEED_PEER("curl");
  Site site;
  Serve s({"--port", "0", site.root.path()});
  ASSERT_GT(s.port(), 0) << s.banner();
  EXPECT_NE(s.banner().find("docroot="), std::string::npos);
  // No --threads is given here, so this pins the default count.
  EXPECT_NE(s.banner().find("threads=4"), std::string::npos);
  for (const char *name : {"small.bin", "large.bin", "alias.bin"}) {
    // The shell reports the status of cmp, the last command in the pipe. A curl failure is still
    // caught, since cmp then meets a short or empty input and returns non-zero.
    auto r = run_shell("curl -s --max-time 20 " + shell_quote(s.url(std::string("/") + name)) + " | cmp - " +
                       shell_quote(site.root.file(name)));
    EXPECT_EQ(r.status, 0) << name << r.out << r.err;
  }
  // `-D -` prints the response head on stdout while the body is thrown away, so the string holds
  // headers alone.
  std::string large_head = curl("-D - -o /dev/null " + s.url("/large.bin"));
  EXPECT_NE(large_head.find("Transfer-Encoding: chunked"), std::string::npos) << large_head;  // streamed
  std::string small_head = curl("-D - -o /dev/null " + s.url("/small.bin"));
  EXPECT_NE(small_head.find("Content-Length: 10240"), std::string::npos) << small_head;
  // HEAD for the same large file announces its length, although the GET above is sent chunked
  // without one.
  std::string head = curl("-I " + s.url("/large.bin"));
  EXPECT_NE(head.find("Content-Length: 5242880"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/octet-stream"), std::string::npos) << head;
  EXPECT_EQ(curl(s.url("/")), "top index\n");
  // curl is run without -L, so a redirect to "/sub/" would not be followed and the index text
  // would be absent.
  EXPECT_EQ(curl(s.url("/sub")), "sub index\n");  // no redirect
  EXPECT_EQ(curl(s.url("/sub/")), "sub index\n");
  EXPECT_NE(curl("-I " + s.url("/page.css")).find("Content-Type: text/css; charset=utf-8"), std::string::npos);
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + s.url("/missing.txt")), "404");
}

TEST(ServeStatic, RefusalsAndMethods) {
  MORVEK_NEED_PEER("curl");
  Site site;
  Serve s({"--port", "0", site.root.path()});
  ASSERT_GT(s.port(), 0);
  // `--path-as-is` stops curl from resolving the dots itself before sending. "/sub/%2E%2E" would
  // lead only to the root, which is served, yet it must get 400 too: the encoded dots are refused
  // wherever they lead.
  struct {
    const char *args;
    const char *path;
    const char *code;
  } cases[] = {
      {"--path-as-is", "/../etc/passwd", "400"},
      {"--path-as-is", "/%2e%2e/x", "400"},
      {"--path-as-is", "/sub/%2E%2E", "400"},
      {"", "/small.bin%00.txt", "400"},
      {"", "/escape.txt", "403"},
      {"-X POST", "/small.bin", "405"},
      {"-X DELETE", "/", "405"},
  };
  // The options are left unquoted so that "-X POST" splits into two words, while the address is
  // quoted.
  for (const auto &k : cases)
    EXPECT_EQ(curl(std::string(k.args) + " -o /dev/null -w '%{http_code}' " + shell_quote(s.url(k.path))), k.code)
        << k.args << " " << k.path;
  std::string post = curl("-X POST -D - -o /dev/null " + s.url("/small.bin"));
  // Matching through the line end pins the list to these two methods, with nothing after HEAD.
  EXPECT_NE(post.find("Allow: GET, HEAD\r\n"), std::string::npos) << post;
}

// Both addresses go to one curl run, since only a single process can reuse its connection. Its -v
// notes, including the response headers, are written to stderr, hence the look at r.err. The inner
// blocks end the first server before the second one starts.
TEST(ServeStatic, KeepAliveReusesTheConnectionUnlessSwitchedOff) {
  MORVEK_NEED_PEER("curl");
  Site site;
  {
    Serve s({"--port", "0", "--threads", "2", site.root.path()});
    auto r = run_shell("curl -sv --max-time 20 -o /dev/null " + s.url("/") + " -o /dev/null " + s.url("/sub/"));
    EXPECT_NE(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Connection: keep-alive"), std::string::npos) << r.err;
  }
  {
    // Zero switches keep-alive off: the reply must announce the close, and curl must open a second
    // connection for the second address.
    Serve s({"--port", "0", "--keepalive-timeout", "0", site.root.path()});
    auto r = run_shell("curl -sv --max-time 20 -o /dev/null " + s.url("/") + " -o /dev/null " + s.url("/sub/"));
    EXPECT_NE(r.err.find("Connection: close"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Re-using existing connection"), std::string::npos) << r.err;
  }
}

TEST(ServeStatic, RawHeadsAreJudgedStrictly) {
  MORVEK_NEED_PEER("socat");
  Site site;
  Serve s({"--port", "0", site.root.path()});
  ASSERT_GT(s.port(), 0);
  std::string many = "GET / HTTP/1.1\r\n";
  // X-0 to X-100 makes 101 fields in roughly 900 bytes, so this head trips the limit on the number
  // of headers and not the one on size, which the 70 KiB row covers with a single field. The
  // closing blank line is added in the table.
  for (int i = 0; i < 101; i++) many += "X-" + std::to_string(i) + ": v\r\n";
  // The two Content-Length values are equal on purpose: repeating the field is refused even when
  // the copies agree.
  struct {
    const char *name;
    std::string head;
    const char *status;
  } cases[] = {
      {"good", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"bare LF inside", "GET / HTTP/1.1\r\nHost: x\nX: y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"obs-fold", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"two Content-Length", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 400 Bad Request"},
      {"Content-Length with chunked", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"101 headers", many + "\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"70 KiB head", "GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto &k : cases) {
    // Each head goes in on stdin over a connection of its own. With `-t 10` socat waits up to 10 s
    // for the reply after its input has ended.
    auto r = run_shell("socat -t 10 - TCP:127.0.0.1:" + std::to_string(s.port()), k.head);
    // rfind with position 0 matches only at the start of the string. Adding the line end compares
    // the complete status line, not just its beginning.
    EXPECT_EQ(r.out.rfind(std::string(k.status) + "\r\n", 0), 0u) << k.name << ": " << r.out.substr(0, 80);
  }
}

// The request time-out of the serve command is the server's 15 s: this test
// waits it out once, for two connections at the same time.
TEST(ServeStatic, StalledHeadsGet408AfterTheRequestTimeOut) {
  Site site;
  Serve s({"--port", "0", "--threads", "4", site.root.path()});
  ASSERT_GT(s.port(), 0);
  Client half(s.port(), 40000), bare_lf(s.port(), 40000);
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(bare_lf.send("GET / HTTP/1.1\nHost: x\n\n"));  // never a complete head
  std::string a, b;
  // Both connections are read at once so that their waits overlap. The thread writes b by
  // reference, so the join has to come before b is checked.
  std::thread t([&] { b = bare_lf.until_close(); });
  a = half.until_close();
  t.join();
  EXPECT_EQ(a.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << a;
  EXPECT_EQ(b.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << b;
}

TEST(ServeCommand, OptionErrorsExitWithTheirCodes) {
  testkit::TempDir dir;
  const std::string &ca = netfix::test_ca_dir();
  std::string d = shell_quote(dir.path());
  // Status 2 stands for arguments refused up front, and 69 for a server that could not start.
  // Messages are compared as prefixes, so rows whose text goes on with varying detail stop early.
  // The --bind row uses an address from a block reserved for documentation, which a machine should
  // not own, so binding fails.
  struct {
    std::string args;
    int status;
    const char *message;
  } cases[] = {
      {"--port abc " + d, 2, "morvek serve: invalid --port: abc\n"},
      {"--port 65536 " + d, 2, "morvek serve: invalid --port: 65536\n"},
      {"--port '' " + d, 2, "morvek serve: invalid --port: \n"},
      {"--threads 0 " + d, 2, "morvek serve: invalid --threads: 0\n"},
      {"--threads 1025 " + d, 2, "morvek serve: invalid --threads: 1025\n"},
      {"--threads 4x " + d, 2, "morvek serve: invalid --threads: 4x\n"},
      {"--keepalive-timeout -1 " + d, 2, "morvek serve: invalid --keepalive-timeout: -1\n"},
      {"--cert " + shell_quote(ca + "/server.pem") + " " + d, 2,
       "morvek serve: --cert and --key must be given together.\n"},
      {"--key " + shell_quote(ca + "/server.key") + " " + d, 2,
       "morvek serve: --cert and --key must be given together.\n"},
      {shell_quote(dir.file("missing")), 2, "morvek serve: docroot not accessible: "},
      {"--fcgi /php=" + d + " " + d, 2, "morvek serve: invalid --fcgi (expected PREFIX=DIR@HOST:PORT"},
      {"--fcgi php=" + d + "@127.0.0.1:9 " + d, 2, "morvek serve: invalid --fcgi (expected"},
      {"--fcgi =" + d + "@127.0.0.1:9 " + d, 2, "morvek serve: invalid --fcgi (expected"},
      {"--fcgi /php=@127.0.0.1:9 " + d, 2, "morvek serve: invalid --fcgi (expected"},
      {"--fcgi /php=" + d + "@ " + d, 2, "morvek serve: invalid --fcgi (expected"},
      {"--fcgi /" + std::string(300, 'p') + "=" + d + "@127.0.0.1:9 " + d, 2, "morvek serve: --fcgi value too long\n"},
      {"--fcgi /php=" + shell_quote(dir.file("none")) + "@127.0.0.1:9 " + d, 2,
       "morvek serve: --fcgi docroot not accessible: "},
      {"--port 0 --bind 192.0.2.1 " + d, 69, "morvek serve: cannot start on 192.0.2.1:0: "},
      {"--port 0 --cert " + shell_quote(ca + "/server.pem") + " --key " + shell_quote(ca + "/other.key") + " " + d,
       69, "morvek serve: cannot start on 127.0.0.1:0: "},
  };
  for (const auto &k : cases) {
    // `timeout 20` turns a server that starts against expectation into status 124 instead of a
    // hanging test.
    auto r = run_shell(env_prefix() + "timeout 20 " + shell_quote(testkit::morvek_bin()) + " serve " + k.args +
                       " </dev/null");
    EXPECT_EQ(r.status, k.status) << k.args << ": " << r.err;
    EXPECT_EQ(r.err.rfind(k.message, 0), 0u) << k.args << ": " << r.err;
  }
  // Repeats the mismatched key of the last row, this time looking at stdout: the banner may appear
  // only after a successful start, because the Serve class takes it as the sign that a port is
  // ready.
  auto busy = run_shell(env_prefix() + "timeout 20 " + shell_quote(testkit::morvek_bin()) + " serve --port 0 " +
                        "--cert " + shell_quote(ca + "/server.pem") + " --key " + shell_quote(ca + "/other.key") +
                        " " + d + " </dev/null");
  EXPECT_EQ(busy.out, "");  // nothing claims to be serving
}

TEST(ServeCommand, HttpsWithCertificateAndKey) {
  MORVEK_NEED_PEER("curl");
  Site site;
  const std::string &ca = netfix::test_ca_dir();
  Serve s({"--port", "0", "--cert", ca + "/server.pem", "--key", ca + "/server.key", site.root.path()});
  ASSERT_GT(s.port(), 0) << s.banner();
  EXPECT_EQ(s.banner().rfind("morvek serve: https://127.0.0.1:", 0), 0u) << s.banner();
  std::string url = "https://127.0.0.1:" + std::to_string(s.port());
  // curl checks the certificate against the test authority; if that failed, cmp would get no input
  // and the status would not be 0.
  auto r = run_shell("curl -s --max-time 20 --cacert " + shell_quote(ca + "/ca.pem") + " " + url +
                     "/large.bin | cmp - " + shell_quote(site.root.file("large.bin")));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(curl("--cacert " + shell_quote(ca + "/ca.pem") + " " + url + "/sub/"), "sub index\n");
  // A plain-text client gets nothing useful, and the server goes on.
  EXPECT_NE(curl("-o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(s.port()) + "/"), "200");
  EXPECT_EQ(curl("--cacert " + shell_quote(ca + "/ca.pem") + " " + url + "/"), "top index\n");
}

TEST(ServeCommand, CtrlCStopsPromptlyWithConnectionsOpen) {
  Site site;
  Serve s({"--port", "0", "--threads", "3", site.root.path()});
  ASSERT_GT(s.port(), 0);
  // The two connections sit in different states when the signal comes: one has been answered and
  // stays open, the other has sent only part of a head.
  Client idle(s.port()), partial(s.port());
  ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the reply first makes sure that the connection has really been served, not merely
  // accepted by the system.
  ASSERT_FALSE(idle.response().empty());
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\n"));
  // An unfinished head brings no reply to wait for, so a short pause gives the server time to pick
  // it up.
  usleep(100000);
  std::string rest;
  int64_t took = 0;
  EXPECT_EQ(s.interrupt(&rest, &took), 0);
  // read_line() already consumed the newline that ended the banner, so the one in front is part of
  // the shutdown output. The exact comparison also shows that nothing else was printed in between.
  EXPECT_EQ(rest, "\nmorvek serve: shutting down\n");
  // The limit is well below the 15 s request time-out, so waiting for the partial head to expire
  // would fail the test.
  EXPECT_LT(took, 5000);  // about a second at most; loose for loaded runners
}

// php-cgi serving DIR/php/ through the gateway.
struct Php {
  testkit::TempDir dir, docroot, outside;
  std::unique_ptr<netfix::Server> backend;
  std::string address;
  // Builds the scripts, chooses an address, starts php-cgi and waits for it. Failure to start is
  // not reported here, so callers check up() first.
  explicit Php(bool unix_socket) {
    mkdir(dir.file("php").c_str(), 0755);
    // info.php echoes what the gateway passed on. Its PROXY line prints two values, one from
    // $_SERVER and one from getenv, each as '-' when unset, so "--" means that neither route
    // carried the header.
    testkit::write_file(dir.file("php/info.php"),
                        "<?php\n"
                        "if (isset($_GET['missing'])) { header('Status: 404 Not Found'); }\n"
                        "header('X-From-Php: yes');\n"
                        "echo 'QUERY=', $_SERVER['QUERY_STRING'], \"\\n\";\n"
                        "echo 'INPUT=', file_get_contents('php://input'), \"\\n\";\n"
                        "echo 'FOO=', $_SERVER['HTTP_X_FOO_BAR'] ?? '-', \"\\n\";\n"
                        "echo 'PROXY=', $_SERVER['HTTP_PROXY'] ?? '-', getenv('HTTP_PROXY') ?: '-', \"\\n\";\n");
    testkit::write_file(dir.file("php/index.php"), "<?php echo 'INDEX ', $_SERVER['SCRIPT_NAME'], \"\\n\";\n");
    testkit::write_file(outside.file("x.php"), "<?php echo 'OUTSIDE';\n");
    // Puts a folder from outside DIR behind the path /php/link, for the checks that a script
    // reached through it is not run.
    symlink(outside.path().c_str(), dir.file("php/link").c_str());
    if (unix_socket) {
      address = dir.file("php.sock");
    } else {
      int port;
      {
        // The listener exists only to obtain a free port. Its block ends before php-cgi starts,
        // since the port has to be released before it can be bound again.
        netfix::SilentListener probe;
        port = probe.port;
      }
      address = "127.0.0.1:" + std::to_string(port);
    }
    backend = std::make_unique<netfix::Server>(
        std::vector<std::string>{"php-cgi", "-d", "cgi.fix_pathinfo=1", "-b", address}, false);
    // Waits at most 100 times 50 ms, about 5 s.
    for (int i = 0; i < 100 && !up(); i++) usleep(50000);
  }
  bool up() const {
    // The leading slash tells a socket path from a host and port. For a path the file's existence
    // is enough; for TCP a trial connection is opened and dropped.
    if (address[0] == '/') return access(address.c_str(), F_OK) == 0;
    return Client(std::stoi(address.substr(address.rfind(':') + 1))).ok();
  }
  // Gives the PREFIX=DIR@ADDRESS form, for example "/php=/tmp/a@/tmp/a/php.sock". The prefix
  // remains part of the path below DIR: /php/info.php is the file DIR/php/info.php.
  std::string fcgi(const std::string &prefix) const { return prefix + "=" + dir.path() + "@" + address; }
};

// The body shared by the TCP and Unix socket tests. The static docroot is a separate, empty
// folder, so a script's output can only have come through the gateway.
void check_gateway(bool unix_socket) {
  Php php(unix_socket);
  ASSERT_TRUE(php.up()) << "php-cgi did not start";
  Serve s({"--port", "0", "--fcgi", php.fcgi("/php"), php.docroot.path()});
  ASSERT_GT(s.port(), 0);
  // The address is in single quotes because the shell would take the '&' in the query as the end
  // of the command.
  std::string out = curl("-H 'X-Foo-Bar: baz' -H 'Proxy: http://evil.example:3128' '" + s.url("/php/info.php?a=1&b=2") + "'");
  EXPECT_NE(out.find("QUERY=a=1&b=2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("FOO=baz\n"), std::string::npos) << out;
  // By the usual CGI naming a Proxy request header becomes HTTP_PROXY, which many programs read as
  // their outgoing proxy setting, so the gateway must leave it out.
  EXPECT_NE(out.find("PROXY=--\n"), std::string::npos) << out;
  out = curl("--data 'posted=body&x=1' " + s.url("/php/info.php"));
  EXPECT_NE(out.find("INPUT=posted=body&x=1\n"), std::string::npos) << out;
  std::string head = curl("-D - -o /dev/null " + s.url("/php/info.php?missing=1"));
  // The script sends its result as a "Status:" header; the gateway has to turn that into the
  // status line while keeping the script's other headers.
  EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
  EXPECT_NE(head.find("X-From-Php: yes"), std::string::npos) << head;
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' --data x " + s.url("/php/info.php")),
            "501");
  // Path info after a real script reaches it; a link out of DIR does not.
  EXPECT_NE(curl(s.url("/php/index.php/a/b")).find("INDEX /php/index.php"), std::string::npos);
  // The extra path after the script must not hide the link: the script part still resolves to a
  // file outside DIR.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + s.url("/php/link/x.php/extra")), "403");
  EXPECT_EQ(curl(s.url("/php/link/x.php")), "");
  // Outside the prefix the static handler answers.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + s.url("/phpx/info.php")), "404");
}

TEST(ServeFastCgi, PhpOverTcp) {
  MORVEK_NEED_PEER("curl");
  MORVEK_NEED_PEER("php-cgi");
  check_gateway(false);
}

TEST(ServeFastCgi, PhpOverAUnixSocket) {
  MORVEK_NEED_PEER("curl");
  MORVEK_NEED_PEER("php-cgi");
  check_gateway(true);
}

TEST(ServeFastCgi, DownBackendAndTrailingSlashPrefix) {
  MORVEK_NEED_PEER("curl");
  MORVEK_NEED_PEER("php-cgi");
  {
    testkit::TempDir dir;
    int port;
    {
      // Once this block ends nobody listens on the port, so the gateway's connection attempt fails
      // and must be answered with 502.
      netfix::SilentListener probe;
      port = probe.port;
    }
    Serve s({"--port", "0", "--fcgi", "/php=" + dir.path() + "@127.0.0.1:" + std::to_string(port), dir.path()});
    ASSERT_GT(s.port(), 0);
    std::string r = curl("-D - " + s.url("/php/x.php"));
    EXPECT_EQ(r.rfind("HTTP/1.1 502", 0), 0u) << r;
    // The blank line in the pattern ties the message to the start of the body.
    EXPECT_NE(r.find("\r\n\r\nFastCGI backend connection failed"), std::string::npos) << r;
  }
  Php php(false);
  ASSERT_TRUE(php.up());
  testkit::write_file(php.docroot.file("marker.txt"), "static\n");
  Serve s({"--port", "0", "--fcgi", php.fcgi("/php/"), php.docroot.path()});
  ASSERT_GT(s.port(), 0);
  // "/php/" matches only itself: a script below it is the static handler's.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + s.url("/php/info.php")), "404");
  // The docroot holds only marker.txt, so the static handler could not have produced this text; it
  // shows that the exact prefix does reach the gateway.
  EXPECT_NE(curl(s.url("/php/")).find("No input file specified."), std::string::npos);  // php-cgi's own answer
  EXPECT_EQ(curl(s.url("/marker.txt")), "static\n");
}

}  // namespace

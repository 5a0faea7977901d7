// MCP server definitions: mcp.json merged with the configuration lines,
// broken input skipped (and a broken file reported), the editing operations
// with their errno codes leaving the file unchanged, saves that stay private
// and never follow a planted link, and the rule for a missing home.
#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "mcp_fixture.h"

namespace {

using mcptest::McpTest;
using testkit::read_file;
using testkit::write_file;

std::vector<std::string> words(char **l, size_t n) { return std::vector<std::string>(l, l + n); }

const morvek_mcp_server_config_t *by_name(const std::vector<morvek_mcp_server_config_t> &defs, const char *name) {
  for (const auto &d : defs)
    if (strcmp(d.name, name) == 0) return &d;
  return nullptr;
}

class McpConfig : public McpTest {
 protected:
  std::vector<morvek_mcp_server_config_t> load() {
    std::vector<morvek_mcp_server_config_t> defs(MORVEK_MCP_MAX_DEFS);
    defs.resize(morvek_mcp_config_load(arena_, defs.data(), defs.size()));
    return defs;
  }
  int mode_of(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  int add(const char *name, const char *command) {
    morvek_mcp_server_config_t d = stdio(name, command);
    return morvek_mcp_config_add(&d);
  }
  morvek_mcp_server_config_t stdio(const char *name, const char *command) {
    morvek_mcp_server_config_t d{};
    d.name = const_cast<char *>(name);
    d.command = const_cast<char *>(command);
    return d;
  }
};

TEST_F(McpConfig, FileAndLinesMerge) {
  write_file(mcp_json(), R"({"servers":[
    {"name":"alpha","command":"first","timeout_ms":5000},
    {"name":"alpha","command":"second"},
    {"name":"alpha","env":{"IGNORED":"x"}},
    {"name":"web","url":"http://127.0.0.1:1/mcp","headers":{"X-Key":"v","":"dropped","N":5}},
    "not an object",
    {"name":"lists","command":"c","include":["get_*","",7],"exclude":["get_secret"]}]})");
  write_file(home_.file("config"),
             "model = m\n"
             "  mcp.server.alpha.env.LOG_LEVEL = debug  \n"
             "mcp.server.beta = run beta\n"
             "mcp.server.beta.include = read_*, \"list files\" 'get x' # rest\n"
             "mcp.server.gamma.url = http://127.0.0.1:2/\n"
             "mcp.server.gamma.timeout_ms = 900000\n"
             "mcp.server.delta = d\n"
             "mcp.server.delta.timeout_ms = 10s\n"
             "mcp.server.only_timeout.timeout_ms = 5\n"
             "mcp.server.broken\n"
             "# mcp.server.commented = x\n"
             "mcp.server..url = http://nameless/\n"
             "mcp.server.epsilon.unknown = x\n");
  auto defs = load();
  std::vector<std::string> names;
  for (auto &d : defs) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "web", "lists", "beta", "gamma", "delta"}));

  const auto *alpha = by_name(defs, "alpha");
  ASSERT_NE(alpha, nullptr);
  EXPECT_STREQ(alpha->command, "second");
  EXPECT_EQ(alpha->timeout_ms, 5000);
  ASSERT_EQ(alpha->env_count, 1u);  // the element without command or url added nothing
  EXPECT_STREQ(alpha->env_names[0], "LOG_LEVEL");
  EXPECT_STREQ(alpha->env_values[0], "debug");
  const auto *web = by_name(defs, "web");
  ASSERT_EQ(web->header_count, 1u);
  EXPECT_STREQ(web->header_names[0], "X-Key");
  EXPECT_EQ(words(by_name(defs, "lists")->include, by_name(defs, "lists")->include_count),
            (std::vector<std::string>{"get_*"}));
  const auto *beta = by_name(defs, "beta");
  EXPECT_STREQ(beta->command, "run beta");
  EXPECT_EQ(words(beta->include, beta->include_count), (std::vector<std::string>{"read_*", "list files", "get x"}));
  EXPECT_EQ(by_name(defs, "gamma")->timeout_ms, 600000);
  EXPECT_EQ(by_name(defs, "delta")->timeout_ms, 0);
}

// A file that exists but gives nothing is reported once; the lines still
// apply. A missing file says nothing.
TEST_F(McpConfig, BrokenFileIsReportedAndLinesStillApply) {
  struct {
    const char *what;
    const char *text;  // NULL: a folder in the file's place (cannot be read)
    bool reported;
  } const cases[] = {
      {"not JSON", "{\"servers\":[{\"name\":\"a\",", true},
      {"no servers array", "{\"servers\":{\"name\":\"a\"}}", true},
      {"not an object", "[1,2]", true},
      {"unreadable", nullptr, true},
      {"missing", "", false},
  };
  write_file(home_.file("config"), "mcp.server.fromline = run\n");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    rmdir(mcp_json().c_str());
    unlink(mcp_json().c_str());
    if (!c.text)
      mkdir(mcp_json().c_str(), 0700);
    else if (*c.text)
      write_file(mcp_json(), c.text);
    testing::internal::CaptureStderr();
    auto defs = load();
    std::string err = testing::internal::GetCapturedStderr();
    std::string notice =
        "[mcp] config file ignored (unreadable, not valid JSON or no \"servers\" array): " + mcp_json() + "\n";
    EXPECT_EQ(err, c.reported ? notice : "");
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_STREQ(defs[0].name, "fromline");
  }
  rmdir(mcp_json().c_str());
}

TEST_F(McpConfig, TruncatedFileIsReported) {
  std::string big = "{\"servers\":[{\"name\":\"a\",\"command\":\"" + std::string(70000, 'x') + "\"}]}";
  write_file(mcp_json(), big);
  testing::internal::CaptureStderr();
  load();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[mcp] config file truncated at 65535 bytes: " + mcp_json()), std::string::npos) << err;
}

// Each refused edit leaves the file byte for byte as it was; each save
// leaves it private.
TEST_F(McpConfig, EditsFailWithErrnoAndLeaveTheFileUnchanged) {
  ASSERT_EQ(add("alpha", "run alpha"), 0);
  EXPECT_EQ(mode_of(mcp_json()), 0600);
  EXPECT_EQ(mode_of(home_.path() + "/.config/morvek"), 0700);
  EXPECT_EQ(morvek_mcp_config_changed(), 1);
  EXPECT_EQ(morvek_mcp_config_changed(), 0);

  morvek_mcp_server_config_t both = stdio("both", "x");
  both.url = const_cast<char *>("http://127.0.0.1/");
  morvek_mcp_server_config_t crlf = stdio("crlf", "x\ny");
  morvek_mcp_server_config_t empty = stdio("", "x");
  morvek_mcp_server_config_t dup = stdio("alpha", "again");
  struct {
    const char *what;
    const morvek_mcp_server_config_t *def;
    int err;
  } const cases[] = {
      {"duplicate", &dup, EEXIST},
      {"command and url", &both, EINVAL},
      {"line break", &crlf, EINVAL},
      {"empty name", &empty, EINVAL},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = read_file(mcp_json());
    errno = 0;
    EXPECT_EQ(morvek_mcp_config_add(c.def), -1);
    EXPECT_EQ(errno, c.err);
    EXPECT_EQ(read_file(mcp_json()), before);
  }

  // Up to 32 servers; the 33rd is refused.
  for (int i = 2; i <= 32; i++) {
    std::string name = "s" + std::to_string(i);
    ASSERT_EQ(add(name.c_str(), "run"), 0) << i;
    ASSERT_EQ(mode_of(mcp_json()), 0600);
  }
  std::string full = read_file(mcp_json());
  errno = 0;
  EXPECT_EQ(add("s33", "run"), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(read_file(mcp_json()), full);

  // Remove and update.
  errno = 0;
  EXPECT_EQ(morvek_mcp_config_remove("nosuch"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read_file(mcp_json()), full);
  morvek_mcp_server_config_t only_url{};
  only_url.url = const_cast<char *>("http://127.0.0.1:9/mcp");
  errno = 0;
  EXPECT_EQ(morvek_mcp_config_update("alpha", &only_url), -1);  // the command is still stored
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(read_file(mcp_json()), full);
  morvek_mcp_server_config_t to_http = only_url;
  to_http.command = const_cast<char *>("");
  ASSERT_EQ(morvek_mcp_config_update("alpha", &to_http), 0);
  morvek_mcp_server_config_t found{};
  ASSERT_EQ(morvek_mcp_config_find(arena_, "alpha", &found), 0);
  EXPECT_EQ(found.command, nullptr);
  EXPECT_STREQ(found.url, "http://127.0.0.1:9/mcp");
  ASSERT_EQ(morvek_mcp_config_remove("s2"), 0);
  EXPECT_EQ(morvek_mcp_config_find(arena_, "s2", &found), -1);
  EXPECT_EQ(mode_of(mcp_json()), 0600);

  // A file that cannot be read is errno 5, and stays as it is.
  write_file(mcp_json(), "not json");
  errno = 0;
  EXPECT_EQ(add("new", "run"), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(read_file(mcp_json()), "not json");
}

// A link planted where a temporary file would go is never written through,
// and the new file is never readable by others, not even for a moment.
TEST_F(McpConfig, SaveIgnoresPlantedLinks) {
  std::string victim = home_.file("victim");
  write_file(victim, "keep");
  ASSERT_EQ(symlink(victim.c_str(), (mcp_json() + ".tmp").c_str()), 0);
  ASSERT_EQ(add("alpha", "run"), 0);
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(mode_of(mcp_json()), 0600);
  EXPECT_NE(read_file(mcp_json()).find("\"alpha\""), std::string::npos);
  // A failed save (folder in the way of the target) is errno 5 and leaves no temporary file.
  unlink(mcp_json().c_str());
  mkdir(mcp_json().c_str(), 0700);
  EXPECT_EQ(morvek_mcp_config_save(mcp_json().c_str(), "{}", 2), -1);
  rmdir(mcp_json().c_str());
  unlink((mcp_json() + ".tmp").c_str());
  DIR *d = opendir((home_.path() + "/.config/morvek").c_str());
  ASSERT_NE(d, nullptr);
  int left = 0;
  while (struct dirent *e = readdir(d)) left += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(left, 0);
}

TEST_F(McpConfig, JsonRoundTrip) {
  morvek_mcp_server_config_t d = stdio("a", "run \"x\"");
  char *inc[] = {const_cast<char *>("get_*"), nullptr};
  char *en[] = {const_cast<char *>("K"), nullptr}, *ev[] = {nullptr};
  d.include = inc;
  d.include_count = 2;
  d.env_names = en;
  d.env_values = ev;
  d.env_count = 2;
  d.timeout_ms = 7;
  morvek_mcp_server_config_t h{};
  h.name = const_cast<char *>("h");
  h.url = const_cast<char *>("http://127.0.0.1/");
  const morvek_mcp_server_config_t defs[] = {d, h};
  EXPECT_STREQ(morvek_mcp_config_to_json(arena_, defs, 2),
               R"({"servers":[{"name":"a","command":"run \"x\"","timeout_ms":7,"include":["get_*"],"env":{"K":""}},)"
               R"({"name":"h","url":"http://127.0.0.1/"}]})");
}

TEST_F(McpConfig, KvSetAndListUnion) {
  char *names[] = {const_cast<char *>("A"), const_cast<char *>("B")};
  char *values[] = {const_cast<char *>("1"), const_cast<char *>("2")};
  char **on, **ov;
  size_t n = 0;
  ASSERT_EQ(morvek_mcp_kv_set(arena_, names, values, 2, "B", "9", &on, &ov, &n), 0);
  EXPECT_EQ(words(ov, n), (std::vector<std::string>{"1", "9"}));
  ASSERT_EQ(morvek_mcp_kv_set(arena_, names, nullptr, 2, "C", "3", &on, &ov, &n), 0);
  EXPECT_EQ(words(on, n), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(words(ov, n), (std::vector<std::string>{"", "", "3"}));
  char *a[] = {const_cast<char *>("x"), nullptr, const_cast<char *>("y"), const_cast<char *>("x")};
  char *b[] = {const_cast<char *>("y"), const_cast<char *>("z")};
  char **u;
  ASSERT_EQ(morvek_mcp_list_union(arena_, a, 4, b, 2, &u, &n), 0);
  EXPECT_EQ(words(u, n), (std::vector<std::string>{"x", "y", "z"}));
}

// Without HOME and without a password entry there is no mcp.json: loading
// skips it, the change check says nothing, and edits are errno 22.
TEST_F(McpConfig, NoHome) {
  if (getuid() != 0) {
    if (getenv("CI") && strcmp(getenv("CI"), "true") == 0) FAIL() << "needs root (a uid without a password entry)";
    GTEST_SKIP() << "needs root (a uid without a password entry)";
  }
  write_file(mcp_json(), R"({"servers":[{"name":"filed","command":"x"}]})");
  chmod(home_.path().c_str(), 0755);
  write_file(home_.file("config"), "mcp.server.fromline = run\n");
  chmod(home_.file("config").c_str(), 0644);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsetenv("HOME");
    // A uid no password entry names; the configuration file stays ours to
    // read (owned by root, which the reader trusts only for root), so its
    // owner is changed to the new uid first.
    const uid_t uid = 54321;
    if (chown(home_.file("config").c_str(), uid, uid) != 0) _exit(10);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(11);
    char path[4096];
    if (morvek_mcp_config_file_path(path, sizeof path) != -1) _exit(12);
    if (morvek_mcp_config_changed() != 0) _exit(13);
    morvek_mcp_server_config_t d{};
    d.name = const_cast<char *>("x");
    d.command = const_cast<char *>("y");
    errno = 0;
    if (morvek_mcp_config_add(&d) != -1 || errno != EINVAL) _exit(14);
    errno = 0;
    if (morvek_mcp_config_remove("filed") != -1 || errno != EINVAL) _exit(15);
    morvek_arena_t *a = morvek_arena_new(0);
    morvek_mcp_server_config_t defs[MORVEK_MCP_MAX_DEFS];
    size_t n = morvek_mcp_config_load(a, defs, MORVEK_MCP_MAX_DEFS);
    if (n != 1 || strcmp(defs[0].name, "fromline") != 0) _exit(16);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_NE(read_file(mcp_json()).find("filed"), std::string::npos);
}

}  // namespace

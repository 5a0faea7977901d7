// Path safety policy: canonical paths (against realpath -m -L for existing
// paths, ".." applied before links), /proc introspection, credential reads
// and writes, symbolic links that climb into system folders, a new file
// below a linked folder, and the program's own configuration.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "tools/framework/policy.h"
#include "tools/tools_env.h"

namespace {

// Gives the canonical path, or "<fail>" when it cannot be made. That marker cannot be mistaken for
// a result, since canonical paths begin with a slash.
std::string resolve(const std::string &p) {
  char out[MORVEK_POLICY_PATH_MAX];
  return morvek_policy_resolve_path(p.c_str(), out) == 0 ? std::string(out) : std::string("<fail>");
}

// Frees the arena handed to the parser when the test ends; parsed values must not be used after
// that.
struct arena_holder {
  morvek_arena_t *a = morvek_arena_new(0);
  ~arena_holder() { morvek_arena_free(a); }
  const morvek_json_value_t *json(const std::string &text) {
    const morvek_json_value_t *v = nullptr;
    EXPECT_EQ(morvek_json_parse(text.c_str(), 0, a, &v), 0) << text;
    return v;
  }
};

TEST(PathPolicy, Resolve) {
  ToolsEnv env;
  EXPECT_EQ(resolve("~"), env.home());
  EXPECT_EQ(resolve("~/a/./b/../c"), env.home() + "/a/c");
  EXPECT_EQ(resolve("~user/x"), env.project() + "/~user/x");  // a tilde and a name is a relative path
  // Going up from the root stays at the root, so surplus ".." parts are dropped instead of causing
  // a failure.
  EXPECT_EQ(resolve("/../.."), "/");
  EXPECT_EQ(resolve("/a/../../b"), "/b");
  EXPECT_EQ(resolve("x//y/"), env.project() + "/x/y");
  EXPECT_EQ(resolve(""), "<fail>");
  // A path too long for the buffer fails as a whole; a cut path would be judged as some other
  // file.
  EXPECT_EQ(resolve("/" + std::string(4100, 'a')), "<fail>");
  // Comes last because the cases above need HOME to expand the tilde. Without it "~/x" fails and
  // is not taken as a relative path.
  unsetenv("HOME");
  EXPECT_EQ(resolve("~/x"), "<fail>");
}

TEST(PathPolicy, AgreesWithRealpathForExistingPaths) {
  // Not every system's realpath knows -m and -L, so a trial run decides whether the comparison can
  // be made.
  if (testkit::run_shell("realpath -m -L / >/dev/null 2>&1").status != 0) GTEST_SKIP() << "needs realpath";
  ToolsEnv env;
  const std::string p = env.project();
  ASSERT_EQ(testkit::run_shell("cd " + testkit::shell_quote(p) +
                               " && mkdir -p real/sub other && ln -s real/sub link && ln -s ../other real/up && touch "
                               "real/sub/f")
                .status,
            0);
  // These show that ".." removes the name before it as text, before links are followed. "link/.."
  // is the project folder itself, although link leads to real/sub and following it first would end
  // in real. Likewise "real/up/../sub/f" becomes real/sub/f, not sub/f next to other.
  for (const char *q : {"link", "link/f", "link/..", "real/up/../sub/f", "./real//sub/./f", "link/../other"}) {
    testkit::RunResult r = testkit::run_shell("cd " + testkit::shell_quote(p) + " && realpath -m -L " + q);
    ASSERT_EQ(r.status, 0);
    // Cuts off the newline that realpath prints after the path.
    std::string want = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(resolve(q), want) << q;
  }
}

TEST(PathPolicy, NewFileBelowALinkedFolderIsJudgedWhereItLands) {
  ToolsEnv env;
  mkdir((env.home() + "/.ssh").c_str(), 0700);
  ASSERT_EQ(symlink((env.home() + "/.ssh").c_str(), (env.project() + "/link").c_str()), 0);
  // id_new does not exist, yet the linked folder above it is followed, so the result names the
  // place where the file would be created.
  EXPECT_EQ(resolve("link/id_new"), env.home() + "/.ssh/id_new");
  // "notes" is no telling name; it counts as secret only because the link puts it inside ~/.ssh.
  EXPECT_TRUE(morvek_policy_is_secret_path("link/notes"));
  arena_holder h;
  EXPECT_EQ(morvek_policy_precheck_write(h.json(R"({"path":"link/id_ed25519"})"), nullptr, nullptr), MORVEK_TOOLS_DENY);
  EXPECT_EQ(morvek_policy_precheck_read(h.json(R"({"path":"link/known_hosts"})"), nullptr, nullptr), MORVEK_TOOLS_DENY);
}

TEST(PathPolicy, ProcAndCredentials) {
  ToolsEnv env;
  const char *why = nullptr;
  // The last spelling has a doubled slash and must be blocked like the first, so a plain
  // comparison with the text as given would not be enough.
  for (const char *p : {"/proc/self/environ", "/proc/1/mem", "/proc/kcore", "/proc//self/environ"}) {
    EXPECT_EQ(morvek_policy_path_blocked(p, &why), -1) << p;
    EXPECT_STREQ(why, "proc introspection path blocked (API key exposure risk)");
  }
  EXPECT_EQ(morvek_policy_path_blocked("/proc/cpuinfo", &why), 0);
  EXPECT_EQ(morvek_policy_path_blocked("", &why), -1);
  EXPECT_STREQ(why, "empty path");

  arena_holder h;
  const std::string home = env.home();
  struct read_case {
    std::string path;
    int expect;
  };
  // "~/.sshx/id_rsa" passes because a protected folder has to match as a whole name, not as the
  // beginning of a longer one. "production.env" may be read, while the write table below denies
  // it.
  const read_case reads[] = {
      {home + "/.ssh/id_rsa", MORVEK_TOOLS_DENY},   {"~/.ssh/id_ed25519", MORVEK_TOOLS_DENY},
      {"~/.ssh/known_hosts", MORVEK_TOOLS_DENY},    {"~/.aws", MORVEK_TOOLS_DENY},
      {"~/.config/morvek/mcp.json", MORVEK_TOOLS_DENY}, {"production.env", 0},
      {"src/main.c", 0},                            {"~/.sshx/id_rsa", 0},
  };
  for (const read_case &c : reads)
    EXPECT_EQ(morvek_policy_precheck_read(h.json("{\"file_path\":\"" + c.path + "\"}"), nullptr, nullptr), c.expect)
        << c.path;
  // The path is found under other argument names too: "file_path" in the loop and "path_b" here.
  EXPECT_EQ(morvek_policy_precheck_read(h.json(R"({"path_b":"~/.netrc"})"), nullptr, nullptr), MORVEK_TOOLS_DENY);
  env.set("MORVEK_READ_ALLOW_SECRETS", "1");
  EXPECT_EQ(morvek_policy_precheck_read(h.json(R"({"path":"~/.ssh/id_rsa"})"), nullptr, nullptr), 0);

  struct write_case {
    std::string path;
    int expect;
  };
  // The read override set above is still on, and the credential names are denied all the same: it
  // loosens reads only. authorized_keys and paths outside the project are not denied but give a
  // risky ask, which the decision then weighs by the tool's risk.
  const write_case writes[] = {
      {"production.env", MORVEK_TOOLS_DENY}, {"a/.env.local", MORVEK_TOOLS_DENY},
      {"server.key", MORVEK_TOOLS_DENY},     {"~/.ssh/authorized_keys", MORVEK_TOOLS_ASK_RISKY},
      {"src/ok.c", 0},                       {"/opt/elsewhere/x", MORVEK_TOOLS_ASK_RISKY},
  };
  for (const write_case &c : writes)
    EXPECT_EQ(morvek_policy_precheck_write(h.json("{\"path\":\"" + c.path + "\"}"), nullptr, nullptr), c.expect)
        << c.path;
  // The source is harmless, so the denial shows that the destination is checked as well.
  EXPECT_EQ(morvek_policy_precheck_move(h.json(R"({"source":"a.c","destination":"b.pem"})"), nullptr, nullptr),
            MORVEK_TOOLS_DENY);
  // One protected file is enough to deny the whole patch: src/a.c is fine, with its trailing
  // blanks and carriage return, and id.pem further down is not.
  EXPECT_EQ(morvek_policy_precheck_patch(
                h.json(R"({"patch":"*** Begin Patch\n*** Update File: src/a.c  \r\n*** Add File: id.pem\n"})"), nullptr,
                nullptr),
            MORVEK_TOOLS_DENY);
  env.set("MORVEK_WRITE_ALLOW_OUTSIDE", "yes");  // only 1, t, T count
  EXPECT_EQ(morvek_policy_precheck_write(h.json(R"({"path":"/opt/elsewhere/x"})"), nullptr, nullptr),
            MORVEK_TOOLS_ASK_RISKY);
  env.set("MORVEK_WRITE_ALLOW_OUTSIDE", "true");
  EXPECT_EQ(morvek_policy_precheck_write(h.json(R"({"path":"/opt/elsewhere/x"})"), nullptr, nullptr), 0);
}

TEST(PathPolicy, OwnConfiguration) {
  ToolsEnv env;
  const char *why = nullptr;
  // Writing the main configuration file is refused outright, unlike its neighbours below, which
  // the user can still confirm.
  EXPECT_EQ(morvek_policy_check_write(env.config().c_str(), &why), -1);
  EXPECT_STREQ(why, "morvek config file write blocked (ISS-003)");
  arena_holder h;
  // The rest of the configuration folder and the project's settings must be
  // confirmed by the user: neither bypass nor automatic approval skips it.
  for (std::string p : {env.home() + "/.config/morvek/mcp.json", std::string(".morvek/settings.json"),
                        env.project() + "/./.morvek/settings.json"})
    EXPECT_EQ(morvek_policy_precheck_write(h.json("{\"path\":\"" + p + "\"}"), nullptr, nullptr),
              MORVEK_TOOLS_MUST_ASK)
        << p;
  // Only the settings file in the project's .morvek folder needs confirming, not everything beside
  // it.
  EXPECT_EQ(morvek_policy_precheck_write(h.json(R"({"path":".morvek/notes.md"})"), nullptr, nullptr), 0);
  // This one switch lifts both the outright block and the must-ask.
  env.set("MORVEK_ALLOW_WRITE_CONFIG", "1");
  EXPECT_EQ(morvek_policy_check_write(env.config().c_str(), &why), 0);
  EXPECT_EQ(morvek_policy_precheck_write(h.json(R"({"path":".morvek/settings.json"})"), nullptr, nullptr), 0);
}

TEST(PathPolicy, SymlinksAndWatches) {
  ToolsEnv env;
  const char *why = nullptr;
  std::string link = env.project() + "/l";
  // Surplus ".." parts stop at the root, so eight of them reach /etc/passwd from any folder at
  // most eight levels deep.
  EXPECT_EQ(morvek_policy_check_symlink("../../../../../../../../etc/passwd", link.c_str(), &why), -1);
  EXPECT_STREQ(why, "system path target blocked (symlink follow would escalate)");
  EXPECT_EQ(morvek_policy_check_symlink("/proc/self/environ", link.c_str(), &why), -1);
  EXPECT_STREQ(why, "proc introspection target blocked (API key exposure risk)");
  EXPECT_EQ(morvek_policy_check_symlink("~/.ssh/id_rsa", link.c_str(), &why), -1);
  EXPECT_STREQ(why, "credential target blocked (symlink would expose secrets to later reads)");
  // The reason tells which side objects: for a key in ~/.ssh it is later reads, for a name ending
  // in .key it is later writes.
  EXPECT_EQ(morvek_policy_check_symlink("x.key", link.c_str(), &why), -1);
  EXPECT_STREQ(why, "credential target blocked (symlink would let later writes clobber)");
  EXPECT_EQ(morvek_policy_check_symlink("src/a.c", link.c_str(), &why), 0);
  EXPECT_EQ(morvek_policy_check_symlink("", link.c_str(), &why), -1);
  EXPECT_STREQ(why, "empty target");

  EXPECT_EQ(morvek_policy_check_watch_path(".", &why), 0);
  EXPECT_EQ(morvek_policy_check_watch_path("/etc", &why), -1);
  EXPECT_STREQ(why, "system path blocked (metadata leak via watcher)");
  EXPECT_EQ(morvek_policy_check_watch_path("~/.ssh", &why), -1);
  EXPECT_EQ(morvek_policy_check_watch_path("/opt", &why), -1);
  EXPECT_STREQ(why, "path outside project (use MORVEK_WRITE_ALLOW_OUTSIDE=1 to override)");

  // Stays on for the rest of the test, yet "/var/x.c" passes below, so /var is not treated as a
  // system path here.
  env.set("MORVEK_PATH_DENY_SYSTEM", "T");
  EXPECT_EQ(morvek_policy_check_write("/etc/hosts", &why), -1);
  EXPECT_STREQ(why, "system path (MORVEK_PATH_DENY_SYSTEM is active)");

  // The first list allows, the second denies. Blanks around entries are trimmed and the empty
  // entry before the comma matches nothing. "/tmp/deny/a.c" fits "*.c" but is refused, so deny
  // wins over allow. Once there is an allow list, a path must fit it: "/var/x.h" does not, while
  // "/var/x.c" fits "*.c" in spite of its folders.
  morvek_policy_set_path_lists("src/*, *.c", " , /tmp/deny/*");
  EXPECT_EQ(morvek_policy_check_write("/tmp/deny/a.c", &why), -1);
  EXPECT_STREQ(why, "denied by path policy");
  EXPECT_EQ(morvek_policy_check_write("/var/x.h", &why), -1);
  EXPECT_STREQ(why, "not in path allowlist");
  EXPECT_EQ(morvek_policy_check_write("/var/x.c", &why), 0);
  // The lists belong to the whole process, so they are emptied here; otherwise tests that run
  // later would be judged by them.
  morvek_policy_set_path_lists(nullptr, nullptr);
  EXPECT_TRUE(morvek_policy_glob_list_match("\t a , b ,", "b"));
  EXPECT_FALSE(morvek_policy_glob_list_match("a,b", "c"));
}

}  // namespace

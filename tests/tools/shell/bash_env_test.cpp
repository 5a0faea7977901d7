// The child's argument vector (plain shell, wrapper, sandbox and the sandbox
// around a wrapper, mount order, denied folders) and its environment
// (secret names, loader and own variables, per-call variables, TMPDIR).
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell_kit.h"
#include "runtime/json/json.h"
#include "support/testkit.h"
#include "tools/framework/policy.h"

// Checks what a bash tool child would be started with, without starting a command. The first half
// sets variables such as MORVEK_SANDBOX and MORVEK_BASH_WRAP, lets build() make the argument
// vector and compares it as one joined string. The second half fills the parent's environment,
// calls morvek_bash_child_env and looks names up in the copied result. Both read the process
// environment, so a VarGuard is taken before variables change, and names set for one test are
// often unset by hand at its end.
extern char **environ;

namespace {

using shellkit::VarGuard;

struct Argv {
  int rc = 0;
  std::string msg;
  std::vector<std::string> words;
};

Argv build(const char *cmd, const char *workdir = nullptr, const morvek_harness_config_t *cfg = nullptr) {
  char *argv[MORVEK_BASH_ARGV_CAP];
  char wrap[MORVEK_BASH_WRAP_BUF];
  // The pool is static and reused by the next call, and the other buffers die on return. The words
  // are therefore copied into the Argv, which stays valid when build() runs again.
  static char pool[MORVEK_BASH_POOL];
  const char *msg = nullptr;
  Argv a;
  a.rc = morvek_bash_build_argv(cmd, workdir, cfg, argv, &msg, wrap, pool);
  if (msg) a.msg = msg;
  // The vector is read only on success, because after a failure it need not end in a null pointer.
  if (a.rc >= 0)
    for (int i = 0; argv[i]; i++) a.words.push_back(argv[i]);
  return a;
}

// The bar shows where words end: sh|-c|echo hi is three words, with the command kept whole.
std::string join(const std::vector<std::string> &w) {
  std::string s;
  for (auto &x : w) s += (s.empty() ? "" : "|") + x;
  return s;
}

struct ArgvCase {
  const char *sandbox;  // MORVEK_SANDBOX or NULL
  const char *wrap;     // MORVEK_BASH_WRAP or NULL
  bool no_bwrap;        // PATH without bwrap
  // The number of words before the shell: 0 for the plain shell, 3 for "nice -n 5", -1 when the
  // vector is refused.
  int rc;
  const char *msg;
  const char *words;    // NULL: not checked
};

TEST(BashArgv, Table) {
  testkit::TempDir empty;
  // The wrapper is split at spaces only, so "a\tb c" is two words with the tab kept, and a blank
  // wrapper counts as none. Under auto a wrapper takes the place of the sandbox.
  const ArgvCase cases[] = {
      {nullptr, nullptr, false, 0, "", "sh|-c|echo hi"},
      {"off", nullptr, false, 0, "", "sh|-c|echo hi"},
      {"yes", nullptr, false, 0, "", "sh|-c|echo hi"},  // unknown word keeps the configured mode (off)
      {nullptr, "nice -n 5", false, 3, "", "nice|-n|5|/bin/sh|-c|echo hi"},
      {"auto", "nice -n 5", false, 3, "", "nice|-n|5|/bin/sh|-c|echo hi"},
      {nullptr, "   ", false, 0, "", "sh|-c|echo hi"},
      {nullptr, "a\tb c", false, 2, "", "a\tb|c|/bin/sh|-c|echo hi"},
      {"on", nullptr, true, -1, "bash sandbox requested but bwrap is not available or usable", nullptr},
      // A required sandbox is not dropped by a wrapper.
      {"on", "nice -n 5", true, -1, "bash sandbox requested but bwrap is not available or usable", nullptr},
      {"auto", nullptr, true, 0, "", "sh|-c|echo hi"},
  };
  for (const ArgvCase &c : cases) {
    // The guard sits inside the loop so that each row begins without the variables of the row
    // before.
    VarGuard g;
    if (c.sandbox) setenv("MORVEK_SANDBOX", c.sandbox, 1);
    if (c.wrap) setenv("MORVEK_BASH_WRAP", c.wrap, 1);
    if (c.no_bwrap) setenv("PATH", empty.path().c_str(), 1);
    Argv a = build("echo hi");
    std::string label = std::string(c.sandbox ? c.sandbox : "-") + "/" + (c.wrap ? c.wrap : "-");
    EXPECT_EQ(a.rc, c.rc) << label;
    EXPECT_EQ(a.msg, c.msg) << label;
    if (c.words) {
      EXPECT_EQ(join(a.words), c.words) << label;
    }
  }
}

// The configuration key's mode comes through the dispatch context; the
// variable still overrides it for a call.
TEST(BashArgv, ConfiguredModeAndItsOverride) {
  testkit::TempDir empty;
  struct Case {
    int mode;
    const char *env;
    int rc;
  } cases[] = {
      {MORVEK_SANDBOX_ON, nullptr, -1},    // required, and no bwrap on PATH
      {MORVEK_SANDBOX_AUTO, nullptr, 0},   // wanted, none to be had: the plain shell
      {MORVEK_SANDBOX_OFF, nullptr, 0},
      {MORVEK_SANDBOX_ON, "off", 0},       // the variable wins
      {MORVEK_SANDBOX_OFF, "on", -1},
  };
  for (const Case &c : cases) {
    VarGuard g;
    // Hiding bwrap tells the modes apart: a required sandbox gives -1, while auto and off both end
    // in the plain shell.
    setenv("PATH", empty.path().c_str(), 1);
    if (c.env) setenv("MORVEK_SANDBOX", c.env, 1);
    morvek_harness_config_t cfg{};
    cfg.sandbox_set = 1;
    cfg.sandbox_mode = c.mode;
    Argv a = build("echo hi", nullptr, &cfg);
    EXPECT_EQ(a.rc, c.rc) << c.mode << "/" << (c.env ? c.env : "-");
    if (c.rc == 0) {
      EXPECT_EQ(join(a.words), "sh|-c|echo hi");
    }
  }
}

TEST(BashArgv, WrapperLimits) {
  VarGuard g;
  // One word of 4096 characters is too long for the wrapper buffer. The failure carries no
  // message, unlike a missing sandbox.
  setenv("MORVEK_BASH_WRAP", std::string(4096, 'x').c_str(), 1);
  Argv a = build("true");
  EXPECT_EQ(a.rc, -1);
  EXPECT_EQ(a.msg, "");
  std::string words;
  // 97 words take only 194 characters, so here the number of words is the limit and not the
  // length.
  for (int i = 0; i < 97; i++) words += "w ";
  setenv("MORVEK_BASH_WRAP", words.c_str(), 1);
  EXPECT_EQ(build("true").rc, -1);
  words.resize(96 * 2);
  setenv("MORVEK_BASH_WRAP", words.c_str(), 1);
  // 96 wrapper words fit the wrapper, but with the shell they pass the vector's 94.
  EXPECT_EQ(build("true").rc, -1);
  words.resize(94 * 2);
  setenv("MORVEK_BASH_WRAP", words.c_str(), 1);
  // The return value is again the count of words before the shell. With /bin/sh, -c and the
  // command, the vector has 97 words.
  EXPECT_EQ(build("true").rc, 94);
}

TEST(BashArgv, SandboxVector) {
  if (!shellkit::bwrap_usable()) GTEST_SKIP() << "needs a usable bwrap (user namespaces)";
  VarGuard g;
  testkit::TempDir dir;
  char real[4096];
  // The vector holds resolved paths, so a temporary folder reached through a link has to be
  // resolved before comparing.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  char scratch[4096];
  ASSERT_EQ(morvek_tools_scratch_dir(scratch, sizeof scratch), 0);
  // Upper case works as well as the "on" of the table.
  setenv("MORVEK_SANDBOX", "ON", 1);
  Argv a = build("echo hi", real);
  ASSERT_GT(a.rc, 0) << a.msg;
  // Where bwrap is installed differs between machines, so its path is taken from the result.
  std::string bw = a.words[0];
  // bwrap carries out mounts in the order given. The two writable binds follow the empty /tmp
  // because folders below /tmp would otherwise be hidden by it, and they follow the read-only root
  // so that they stay writable.
  std::string want = bw + "|--ro-bind|/|/|--dev|/dev|--proc|/proc|--tmpfs|/tmp|--bind|" + real + "|" + real +
                     "|--bind|" + scratch + "|" + scratch + "|--unshare-net|--die-with-parent|--new-session|--|/bin/sh|-c|echo hi";
  EXPECT_EQ(join(a.words), want);
  // The last three words are the shell, -c and the command, so this is the index of /bin/sh.
  EXPECT_EQ(a.rc, static_cast<int>(a.words.size()) - 3);

  // The wrapper runs inside a required sandbox.
  setenv("MORVEK_BASH_WRAP", "nice -n 5", 1);
  a = build("echo hi", real);
  ASSERT_GT(a.rc, 0);
  EXPECT_EQ(a.words[0], bw);
  std::string tail = join(std::vector<std::string>(a.words.end() - 7, a.words.end()));
  EXPECT_EQ(tail, "--|nice|-n|5|/bin/sh|-c|echo hi");
  unsetenv("MORVEK_BASH_WRAP");

  // Denied working folders and extra binds.
  for (const char *bad : {"/", "/etc", "/usr"}) {
    // The working folder is bound writable, so accepting one of these would open system folders
    // that the read-only root closes.
    a = build("true", bad);
    EXPECT_EQ(a.rc, -1) << bad;
    EXPECT_EQ(a.msg, "bash sandbox argv setup failed") << bad;
  }
  // The denial covers /usr itself and not everything below it.
  EXPECT_GT(build("true", "/usr/local").rc, 0);
  testkit::TempDir b1, b2;
  // Blanks and tabs around the entries are trimmed, empty entries are skipped, and the binds keep
  // the order of the list.
  std::string list = " " + b1.path() + " , ,\t" + b2.path() + "\t";
  setenv("MORVEK_SANDBOX_BIND_RW", list.c_str(), 1);
  a = build("true", real);
  ASSERT_GT(a.rc, 0) << a.msg;
  char r1[4096], r2[4096];
  ASSERT_TRUE(realpath(b1.path().c_str(), r1) && realpath(b2.path().c_str(), r2));
  std::string all = join(a.words);
  EXPECT_NE(all.find(std::string("--bind|") + r1 + "|" + r1 + "|--bind|" + r2 + "|" + r2), std::string::npos) << all;
  // One folder that cannot be found fails the whole vector, although the other entry is good.
  setenv("MORVEK_SANDBOX_BIND_RW", (b1.path() + ",/no/such/folder").c_str(), 1);
  EXPECT_EQ(build("true", real).rc, -1);
  // Extra binds fall under the same denial as the working folder.
  setenv("MORVEK_SANDBOX_BIND_RW", "/etc", 1);
  EXPECT_EQ(build("true", real).rc, -1);
  unsetenv("MORVEK_SANDBOX_BIND_RW");
  setenv("MORVEK_SANDBOX_ALLOW_NET", "True", 1);
  EXPECT_EQ(join(build("true", real).words).find("--unshare-net"), std::string::npos);
}

// ---- Environment ----------------------------------------------------------------------

const char *const kSecretNames[] = {
    "OPENAI_API_KEY", "OPENAI_ORG_ID", "OPENAI_ORGANIZATION", "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
    "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "GOOGLE_APPLICATION_CREDENTIALS",
    "GOOGLE_API_KEY", "AZURE_OPENAI_API_KEY", "AZURE_OPENAI_KEY", "GH_TOKEN", "GITHUB_TOKEN", "GITLAB_TOKEN",
    "NPM_TOKEN", "PYPI_TOKEN", "HF_TOKEN", "HUGGINGFACE_TOKEN", "HUGGINGFACEHUB_API_TOKEN", "GEMINI_API_KEY",
    "MISTRAL_API_KEY", "COHERE_API_KEY", "TOGETHER_API_KEY", "REPLICATE_API_TOKEN", "FIREWORKS_API_KEY",
    "GROQ_API_KEY", "DEEPSEEK_API_KEY", "PERPLEXITY_API_KEY", "XAI_API_KEY", "OPENROUTER_API_KEY"};

struct EnvCase {
  const char *name;
  const char *value;
  bool kept;
};

// The kept and dropped names mostly share the value "1", so the name alone decides. The secret
// words count anywhere in it, as in MY_TOKEN_X. MORVEK_X is dropped as one of the program's own
// variables and the LD_ names as loader settings.
const EnvCase kEnvCases[] = {
    {"MY_TOKEN_X", "1", false},   {"DB_SECRET", "1", false},    {"PGPASSWORD", "1", false},
    {"X_PASSWD", "1", false},     {"GPG_PASSPHRASE", "1", false}, {"SVC_API_KEY", "1", false},
    {"SSH_PRIVATE_KEY", "1", false}, {"GCP_CREDENTIAL", "1", false}, {"AUTH_BEARER", "1", false},
    {"MY_OAUTH", "1", false},     {"WALLET_MNEMONIC", "1", false}, {"MORVEK_X", "1", false},
    {"LD_PRELOAD", "/x.so", false}, {"LD_LIBRARY_PATH", "/x", false},
    {"my_token", "1", true},      // the substrings are case-sensitive
    {"PLAIN_VAR", "1", true},     {"EDITOR_MODE", "vi", true},
};

std::vector<std::string> as_vector(char **env) {
  std::vector<std::string> v;
  for (char **e = env; e && *e; e++) v.push_back(*e);
  return v;
}

// The "=" is part of the comparison, so FOO does not match FOOBAR=1.
bool has_name(const std::vector<std::string> &env, const std::string &name) {
  for (auto &e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) return true;
  return false;
}

std::string value_of(const std::vector<std::string> &env, const std::string &name) {
  for (auto &e : env)
    if (e.compare(0, name.size() + 1, name + "=") == 0) return e.substr(name.size() + 1);
  // The leading control byte keeps "not found" apart from an empty or ordinary value.
  return "\x01none";
}

TEST(BashChildEnv, FiltersSecretsOwnAndLoaderVariables) {
  ToolsEnv tenv;
  VarGuard g;
  // With no TMPDIR in the parent, the child must be given the scratch folder.
  unsetenv("TMPDIR");
  for (const char *n : kSecretNames) setenv(n, "secret", 1);
  for (const EnvCase &c : kEnvCases) setenv(c.name, c.value, 1);
  morvek_arena_t *a = morvek_arena_new(0);
  auto env = as_vector(morvek_bash_child_env(a, nullptr));
  for (const char *n : kSecretNames) {
    EXPECT_FALSE(has_name(env, n)) << n;
    EXPECT_EQ(morvek_bash_is_secret_name(n), 1) << n;
  }
  for (const EnvCase &c : kEnvCases) EXPECT_EQ(has_name(env, c.name), c.kept) << c.name;
  // An ordinary variable has to survive, or an empty environment would pass the checks above.
  EXPECT_TRUE(has_name(env, "HOME"));
  char scratch[4096];
  ASSERT_EQ(morvek_tools_scratch_dir(scratch, sizeof scratch), 0);
  EXPECT_EQ(value_of(env, "TMPDIR"), scratch);
  for (const char *n : kSecretNames) unsetenv(n);
  for (const EnvCase &c : kEnvCases) unsetenv(c.name);
  morvek_arena_free(a);
}

TEST(BashChildEnv, ParentTmpdirKeptAndCallVariables) {
  ToolsEnv tenv;
  VarGuard g;
  setenv("TMPDIR", "/var/tmp", 1);
  setenv("FOO", "parent", 1);
  morvek_arena_t *a = morvek_arena_new(0);
  const morvek_json_value_t *call = nullptr;
  // Only FOO is accepted. The others are a secret, an own variable, a loader variable, a name with
  // "=", a number instead of a string, an empty name and a name with a control character. "A=B"
  // would otherwise reach the child as A with the value "B=1".
  const char *json = R"({"GITHUB_TOKEN":"x","FOO":"1","MORVEK_Y":"1","LD_AUDIT":"1","A=B":"1","N":5,"":"e","BELL\u0007":"1"})";
  ASSERT_EQ(morvek_json_parse(json, 0, a, &call), 0);
  auto env = as_vector(morvek_bash_child_env(a, call));
  EXPECT_EQ(value_of(env, "TMPDIR"), "/var/tmp");
  EXPECT_EQ(value_of(env, "FOO"), "1");  // the call's value replaces the parent's
  // value_of() stops at the first match, so a second FOO entry would go unnoticed without this
  // count.
  int foo = 0;
  for (auto &e : env) foo += e.compare(0, 4, "FOO=") == 0;
  EXPECT_EQ(foo, 1);
  for (const char *n : {"GITHUB_TOKEN", "MORVEK_Y", "LD_AUDIT", "A", "N", "BELL\a"}) EXPECT_FALSE(has_name(env, n)) << n;
  unsetenv("FOO");
  morvek_arena_free(a);
}

TEST(BashChildEnv, Passthrough) {
  ToolsEnv tenv;
  VarGuard g;
  setenv("MORVEK_BASH_ENV_PASSTHROUGH", "true", 1);
  setenv("OPENAI_API_KEY", "k", 1);
  morvek_arena_t *a = morvek_arena_new(0);
  // Pointers are compared here: without call variables, passthrough hands over the parent's array
  // itself and not a copy.
  EXPECT_EQ(morvek_bash_child_env(a, nullptr), environ);
  const morvek_json_value_t *call = nullptr;
  ASSERT_EQ(morvek_json_parse(R"({"BAR":"2","NPM_TOKEN":"t"})", 0, a, &call), 0);
  auto env = as_vector(morvek_bash_child_env(a, call));
  EXPECT_EQ(value_of(env, "OPENAI_API_KEY"), "k");  // the parent's own is passed on
  EXPECT_EQ(value_of(env, "BAR"), "2");
  EXPECT_FALSE(has_name(env, "NPM_TOKEN"));          // a call's secret never is
  morvek_arena_free(a);
}

TEST(BashSandbox, AvailabilityFollowsPath) {
  VarGuard g;
  testkit::TempDir empty;
  char buf[16];
  setenv("PATH", empty.path().c_str(), 1);
  EXPECT_EQ(morvek_bash_sandbox_available(buf, sizeof buf), 0);
  // The name buffer is emptied when no sandbox is found, so a caller can print it in either case.
  EXPECT_STREQ(buf, "");
  setenv("PATH", "/usr/bin:/bin", 1);
  // The test PATH has only the two standard folders, so a bwrap installed elsewhere does not
  // count.
  if (access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "needs bwrap";
  EXPECT_EQ(morvek_bash_sandbox_available(buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "bwrap");
}

}  // namespace

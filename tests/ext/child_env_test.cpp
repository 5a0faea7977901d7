// A child server's environment: credentials of ours never reach it, its own
// configured pairs always do, and they replace what it would inherit.
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ext/child_env.h"
#include "runtime/config/settings.h"
#include "runtime/proc/proc.h"

namespace {

struct ArenaPtr {
  morvek_arena_t *a = morvek_arena_new(0);
  ~ArenaPtr() { morvek_arena_free(a); }
};

// Sets variables for one test and puts the old values back.
struct EnvGuard {
  // Holds a value only for variables that existed before; had remembers for each changed name
  // whether it did.
  std::map<std::string, std::string> saved;
  std::map<std::string, bool> had;
  void set(const char *name, const char *value) {
    // Only the first change of a name records the old state, so setting it twice still restores
    // the original. The value is copied before setenv, which may invalidate the pointer from
    // getenv.
    if (!had.count(name)) {
      const char *old = getenv(name);
      had[name] = old != nullptr;
      if (old) saved[name] = old;
    }
    setenv(name, value, 1);
  }
  ~EnvGuard() {
    for (auto &[name, was] : had) {
      if (was)
        setenv(name.c_str(), saved[name].c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
};

// Splits at the first equals sign, so a value may contain more of them. A null array gives an
// empty map, and a name that appears twice fails the test.
std::map<std::string, std::string> as_map(char **env) {
  std::map<std::string, std::string> m;
  for (; env && *env; env++) {
    const char *eq = strchr(*env, '=');
    EXPECT_NE(eq, nullptr) << *env;
    if (!eq) continue;
    auto [it, fresh] = m.emplace(std::string(*env, static_cast<size_t>(eq - *env)), eq + 1);
    EXPECT_TRUE(fresh) << "twice: " << it->first;
  }
  return m;
}

TEST(ChildEnv, CredentialsLeftOutConfiguredPairsLast) {
  EnvGuard g;
  g.set("OPENAI_API_KEY", "sk-inherited");
  g.set("GITHUB_TOKEN", "ghp-inherited");
  g.set("MORVEK_WEB_PASS", "mirror");
  g.set("LD_MORVEK_TEST", "1");
  g.set("DB_PASSWORD", "pw");
  g.set("CHILDENV_PROVIDER_KEY", "provider-secret");
  g.set("CHILDENV_PLAIN", "kept");
  g.set("CHILDENV_REPLACED", "old");
  morvek_provider_t p{};
  snprintf(p.name, sizeof p.name, "local");
  // Marks the variable as the key of a configured provider, to be withheld from the child.
  snprintf(p.api_key_env, sizeof p.api_key_env, "CHILDENV_PROVIDER_KEY");
  morvek_settings_set_providers(&p, 1);

  // Of the seven pairs three survive: the empty name, the name with an equals sign, the null value
  // and the first CHILDENV_TWICE are dropped.
  const char *names[] = {"GITHUB_TOKEN", "CHILDENV_REPLACED", "", "BAD=NAME", "CHILDENV_NULL", "CHILDENV_TWICE",
                         "CHILDENV_TWICE"};
  const char *values[] = {"ghp-configured", "new", "x", "x", nullptr, "first", "second"};
  ArenaPtr arena;
  char **env = morvek_ext_child_env(arena.a, names, values, 7);
  // The providers are global state. They are cleared before the first ASSERT, which could leave
  // the test early and pass them on to later tests.
  morvek_settings_set_providers(nullptr, 0);
  ASSERT_NE(env, nullptr);
  auto m = as_map(env);

  struct {
    const char *name;
    const char *want;  // NULL: must be absent
  } const cases[] = {
      {"OPENAI_API_KEY", nullptr},        {"MORVEK_WEB_PASS", nullptr},   {"LD_MORVEK_TEST", nullptr},
      {"DB_PASSWORD", nullptr},           {"CHILDENV_PROVIDER_KEY", nullptr},
      {"CHILDENV_NULL", nullptr},         {"BAD", nullptr},
      {"CHILDENV_PLAIN", "kept"},         {"CHILDENV_REPLACED", "new"},
      {"GITHUB_TOKEN", "ghp-configured"},  // configured pairs are not filtered
      {"CHILDENV_TWICE", "second"},
  };
  for (const auto &c : cases) {
    // find is used because indexing the map would insert the missing name.
    auto it = m.find(c.name);
    if (!c.want)
      EXPECT_EQ(it, m.end()) << c.name << " leaked";
    else if (it == m.end())
      ADD_FAILURE() << c.name << " missing";
    else
      EXPECT_EQ(it->second, c.want) << c.name;
  }
  if (const char *path = getenv("PATH")) {
    EXPECT_EQ(m["PATH"], path);
  }
  // Configured pairs come after every inherited one.
  size_t n = 0;
  while (env[n]) n++;
  // Guards the three lookups from the end of the array below.
  ASSERT_GE(n, 3u);
  EXPECT_STREQ(env[n - 1], "CHILDENV_TWICE=second");
  EXPECT_STREQ(env[n - 2], "CHILDENV_REPLACED=new");
  EXPECT_STREQ(env[n - 3], "GITHUB_TOKEN=ghp-configured");

  // No pairs at all: the inherited part alone.
  char **bare = morvek_ext_child_env(arena.a, nullptr, nullptr, 3);
  // Null arrays count as no pairs even though the count passed is 3.
  ASSERT_NE(bare, nullptr);
  auto b = as_map(bare);
  EXPECT_EQ(b.count("GITHUB_TOKEN"), 0u);
  // Nothing replaces this variable now, so the inherited value shows through.
  EXPECT_EQ(b["CHILDENV_REPLACED"], "old");
  EXPECT_EQ(morvek_ext_child_env(nullptr, names, values, 1), nullptr);
}

// What the child actually sees, through the pipe spawn.
TEST(ChildEnv, ReachesTheChild) {
  EnvGuard g;
  g.set("OPENAI_API_KEY", "sk-inherited");
  g.set("MORVEK_CHILDENV", "1");
  const char *names[] = {"SERVER_SETTING"};
  const char *values[] = {"on"};
  ArenaPtr arena;
  char **env = morvek_ext_child_env(arena.a, names, values, 1);
  ASSERT_NE(env, nullptr);
  // The form with -none prints none only for an unset variable; one that was set but empty would
  // print nothing. The output therefore proves that the first two are absent.
  const char *argv[] = {"sh", "-c", "echo \"${OPENAI_API_KEY-none}|${MORVEK_CHILDENV-none}|$SERVER_SETTING\"",
                        nullptr};
  pid_t pid = -1;
  int in = -1, out = -1;
  ASSERT_EQ(morvek_sys_spawn_pipes("/bin/sh", const_cast<char *const *>(argv), false, env, &pid, &in, &out), 0);
  // The child needs no input, so its end is closed at once.
  close(in);
  std::string got;
  char buf[256];
  ssize_t r;
  while ((r = read(out, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(r));
  // Output is read to its end before waiting for the child, because a child blocked on a full pipe
  // would never exit.
  close(out);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_EQ(got, "none|none|on\n");
}

}  // namespace

// Provider sections: reading (capacity, exact-case switches, ranges, cut
// values), applying the active section, writing and replacing (moved to the
// end, every other line and every permission rule kept), removing, saving
// one setting to the right place, migration, and the helpers of the
// provider commands. No show or list function ever prints the key.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/config/config.h"
#include "runtime/config/config_env.h"

namespace {

// Renders a section through an in-memory stream, so a test can compare the exact text that would
// be printed.
std::string show(const morvek_provider_t &p) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  morvek_config_show_provider(f, &p);
  // The buffer and its length are only final once the stream is flushed or closed, so this has to
  // come before the string is built. The buffer then belongs to this function.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// cap must not exceed the size of the array behind ps. The result is the number of sections
// stored. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
size_t load(morvek_provider_t *ps, size_t cap = 16, int expect_rc = 0) {
  size_t n = cap;
  EXPECT_EQ(morvek_config_load_providers(nullptr, ps, &n), expect_rc);
  return n;
}

TEST(ConfigProvider, ReadSections) {
  ConfigEnv env;
  std::string text = "model = top\n";
  // Seventeen sections for sixteen slots: the surplus is dropped and the call still returns 0.
  for (int i = 1; i <= 17; i++)
    text += "[provider p" + std::to_string(i) + "]\nmodel = m" + std::to_string(i) + "\n";
  text +=
      "[provider  blank]\n"
      "[provider caps]\n"
      "supports_tools = YES\n"
      "supports_json_mode = yes\n";
  env.write_config(text);
  morvek_provider_t ps[16];
  ASSERT_EQ(load(ps), 16u);
  EXPECT_STREQ(ps[15].name, "p16");
  EXPECT_STREQ(ps[15].model, "m16");
  // Once the array is full, the lines of a further section must be skipped, not stored in the last
  // slot, so p16 has to keep m16.
  for (const morvek_provider_t &p : ps) EXPECT_STRNE(p.model, "m17");

  env.write_config(
      "[provider  blank]\n"
      "[provider caps]\n"
      "supports_tools = YES\n"
      "supports_json_mode = yes\n"
      "supports_temperature = off\n"
      "uses_developer_role = maybe\n"
      "no_tls = yes\n"
      "insecure = 1\n"
      "api_mode = responses\n"
      "connection_pool_size = 9\n"
      "connection_idle_timeout = 3599\n"
      "context_limit = 2147483647\n"
      "context_bytes_per_token = 3\n"
      "unknown = x\n"
      "  # comment\n"
      "api_key_env=MY_KEY\n"
      "[other]\n"
      "model = not-a-provider\n"
      "[provider chat]\n"
      "api_mode = chat\n"
      "connection_pool_size = 8\n");
  size_t n = load(ps);
  ASSERT_EQ(n, 3u);
  // One blank separates the keyword from the name, and the second one stays in the name. Such a
  // section is still listed, but its name fails the check and it cannot be written back.
  EXPECT_STREQ(ps[0].name, " blank");
  EXPECT_EQ(morvek_config_provider_name_ok(ps[0].name), 0);
  EXPECT_EQ(morvek_config_write_provider(nullptr, &ps[0]), -22);
  const morvek_provider_t &c = ps[1];
  // The switches have three states: 1 is on, -1 is off and 0 is not set. "YES" and "maybe" are
  // unknown words and count as not set, while "off" is an explicit off.
  EXPECT_EQ(c.supports_tools, 0) << "words are exact case";
  EXPECT_EQ(c.supports_json_mode, 1);
  EXPECT_EQ(c.supports_temperature, -1);
  EXPECT_EQ(c.uses_developer_role, 0);
  EXPECT_FALSE(c.no_tls) << "only true or 1";
  EXPECT_TRUE(c.insecure);
  EXPECT_EQ(c.api_mode, 1);
  // 9 is out of range and leaves the field unset, while the chat section below shows that 8 is
  // accepted.
  EXPECT_EQ(c.connection_pool_size, 0);
  EXPECT_EQ(c.connection_idle_timeout, 3599);
  // The largest 32-bit int is refused as a limit, and the field stays 0, meaning unset.
  EXPECT_EQ(c.context_limit, 0);
  EXPECT_EQ(c.context_bytes_per_token, 3);
  EXPECT_STREQ(c.api_key_env, "MY_KEY");
  // The "[other]" header ends the caps section, so the model line below it belongs to no provider.
  EXPECT_STREQ(c.model, "");
  // The API mode uses the same scheme: 1 is responses, -1 is chat and 0 is not set.
  EXPECT_EQ(ps[2].api_mode, -1);
  EXPECT_EQ(ps[2].connection_pool_size, 8);
}

TEST(ConfigProvider, ReadErrorsAndCutValues) {
  ConfigEnv env;
  morvek_provider_t ps[2];
  size_t n = 2;
  // A missing file is an error, whereas the next file, which exists without any section, gives 0
  // sections and return code 0.
  EXPECT_EQ(morvek_config_load_providers(nullptr, ps, &n), -1010);
  env.write_config("model = only-top\n");
  EXPECT_EQ(load(ps, 2), 0u);
  n = 2;
  EXPECT_EQ(morvek_config_load_providers(nullptr, nullptr, &n), -1011);
  EXPECT_EQ(morvek_config_load_providers(nullptr, ps, nullptr), -1011);
  // 600 bytes do not fit the 512-byte field, so 511 are kept with the terminator. The section is
  // still loaded, and the warning names the section, the key and both sizes.
  env.write_config("[provider long]\napi_base = " + std::string(600, 'b') + "\n");
  testing::internal::CaptureStderr();
  ASSERT_EQ(load(ps, 2), 1u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "morvek: config: [provider long] api_base value truncated (600 bytes, buffer 512)\n");
  EXPECT_EQ(strlen(ps[0].api_base), 511u);
}

TEST(ConfigProvider, ApplyActiveSection) {
  morvek_config_t c;
  morvek_config_defaults(&c);
  // These top-level values show which fields a section replaces: the key stays while its variable
  // is unset, context_limit is overwritten and timeout_ms is not touched.
  snprintf(c.api_key, sizeof(c.api_key), "sk-top");
  c.context_limit = 500;
  c.timeout_ms = 77;
  morvek_provider_t ps[2];
  // Zeroing matters because 0 or an empty string means "not set" here. Section b gets no model and
  // no context limit on purpose.
  memset(ps, 0, sizeof(ps));
  snprintf(ps[0].name, 64, "a");
  snprintf(ps[1].name, 64, "b");
  snprintf(ps[1].api_base, 512, "http://127.0.0.1:4000/v1");
  snprintf(ps[1].api_key_env, 64, "MORVEK_TEST_UNSET_KEY_VAR");
  ps[1].supports_tools = -1;
  ps[1].api_mode = 1;
  ps[1].connection_pool_size = 3;
  unsetenv("MORVEK_TEST_UNSET_KEY_VAR");
  // The lookup is exact case, so "B" is not found (-2), which is a different answer from an empty
  // name or a null configuration (-22).
  EXPECT_EQ(morvek_config_apply_provider(&c, ps, 2, "B"), -2);
  EXPECT_EQ(morvek_config_apply_provider(&c, ps, 2, ""), -22);
  EXPECT_EQ(morvek_config_apply_provider(nullptr, ps, 2, "b"), -22);
  ASSERT_EQ(morvek_config_apply_provider(&c, ps, 2, "b"), 0);
  EXPECT_STREQ(c.api_base, "http://127.0.0.1:4000/v1");
  // Section b names no model, so the built-in default applies.
  EXPECT_STREQ(c.model, "big-pickle");
  EXPECT_STREQ(c.api_key, "sk-top") << "unset key variable leaves the key";
  // The section's unset limit replaces the 500 from the top level, since that limit was given for
  // another endpoint's settings and is not inherited.
  EXPECT_EQ(c.context_limit, 0);
  EXPECT_EQ(c.supports_tools, -1);
  EXPECT_EQ(c.api_mode, 1);
  EXPECT_EQ(c.connection_pool_size, 3);
  EXPECT_EQ(c.timeout_ms, 77);
  EXPECT_STREQ(c.provider, "b");
  // Now the variable is set, but with 600 bytes for a 512-byte field. The key is cut to 511 bytes,
  // and the warning names the variable without printing its value.
  setenv("MORVEK_TEST_UNSET_KEY_VAR", std::string(600, 'k').c_str(), 1);
  testing::internal::CaptureStderr();
  ASSERT_EQ(morvek_config_apply_provider(&c, ps, 2, "b"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "morvek: config: api_key from env MORVEK_TEST_UNSET_KEY_VAR truncated (600 bytes, buffer 512)\n");
  unsetenv("MORVEK_TEST_UNSET_KEY_VAR");
  EXPECT_EQ(strlen(c.api_key), 511u);
}

TEST(ConfigProvider, WriteReplacesAtTheEndAndKeepsRules) {
  ConfigEnv env;
  // The section to be replaced holds a permission rule and a comment, and further rules follow in
  // the other section, so the result shows what survives a rewrite.
  env.write_config(
      "# head comment\n"
      "model = top\n"
      "[provider first]\n"
      "model = old\n"
      "permission.bash.make * = allow\n"
      "# note inside\n"
      "[provider second]\n"
      "model = s\n"
      "permission.read = allow\n"
      "permission.write_file./tmp/* = deny\n");
  morvek_provider_t p;
  memset(&p, 0, sizeof(p));
  snprintf(p.name, 64, "first");
  snprintf(p.model, 128, "new");
  snprintf(p.api_key, 512, "sk-first");
  p.supports_tools = 1;
  p.uses_max_completion_tokens = -1;
  p.api_mode = -1;
  p.context_limit = 4096;
  ASSERT_EQ(morvek_config_write_provider(nullptr, &p), 0);
  // The old section's header, model and inner comment are gone, but its permission rule stays
  // where it was. The new section follows after a blank line, with unset fields left out, -1
  // switches written as "false" and api_mode -1 written as "chat".
  EXPECT_EQ(env.read_config(),
            "# head comment\n"
            "model = top\n"
            "permission.bash.make * = allow\n"
            "[provider second]\n"
            "model = s\n"
            "permission.read = allow\n"
            "permission.write_file./tmp/* = deny\n"
            "\n"
            "[provider first]\n"
            "api_key = sk-first\n"
            "model = new\n"
            "supports_tools = true\n"
            "uses_max_completion_tokens = false\n"
            "api_mode = chat\n"
            "context_limit = 4096\n");
  EXPECT_EQ(file_mode(env.config()), 0600u);
  // Rewriting "second" keeps the rules appended after it.
  morvek_provider_t ps[16];
  ASSERT_EQ(load(ps), 2u);
  // After the first write, "second" is at index 0. It holds two rules in its lines and a third
  // stands before it, and all three must still load once it has moved to the end.
  ASSERT_EQ(morvek_config_write_provider(nullptr, &ps[0]), 0);
  morvek_permission_rule_t *rules = nullptr;
  size_t n = 0;
  ASSERT_EQ(morvek_config_load_permissions(nullptr, &rules, &n), 0);
  EXPECT_EQ(n, 3u);
  morvek_config_free_permissions(rules);
  ASSERT_EQ(load(ps), 2u);
  EXPECT_STREQ(ps[1].name, "second");

  // A new file and folder are created private.
  setenv("MORVEK_CONFIG_PATH", env.file("fresh/dir/config").c_str(), 1);
  ASSERT_EQ(morvek_config_write_provider(nullptr, &p), 0);
  EXPECT_EQ(file_mode(env.file("fresh/dir")), 0700u);
  // rfind with position 0 checks that the text starts with the header, so a new file gets no blank
  // separator line in front.
  EXPECT_EQ(testkit::read_file(env.file("fresh/dir/config")).rfind("[provider first]\n", 0), 0u);
}

TEST(ConfigProvider, WriteRefusesBadNamesAndLineBreaks) {
  ConfigEnv env;
  env.write_config("model = x\n");
  std::string before = env.read_config();
  morvek_provider_t p;
  // All of these contain a character that is not allowed or are empty. The brackets and blanks
  // among them would also make the section header ambiguous to read.
  for (const char *name : {"", "has space", "br]acket", "slash/", " lead"}) {
    memset(&p, 0, sizeof(p));
    snprintf(p.name, 64, "%s", name);
    EXPECT_EQ(morvek_config_write_provider(nullptr, &p), -22) << name;
  }
  memset(&p, 0, sizeof(p));
  snprintf(p.name, 64, "ok.name-1_x");
  // Written as it is, this value would become two lines, the second a setting of its own. The
  // whole write is refused and the file keeps its bytes.
  snprintf(p.model, 128, "a\nmodel = evil");
  EXPECT_EQ(morvek_config_write_provider(nullptr, &p), -22);
  EXPECT_EQ(env.read_config(), before);
}

TEST(ConfigProvider, Remove) {
  ConfigEnv env;
  char *msg = nullptr;
  EXPECT_EQ(morvek_config_remove_provider(nullptr, "x", 0, &msg), -1010);
  // The file is still missing here, so getting -22 instead of -1010 shows that the name is checked
  // before the file is opened.
  EXPECT_EQ(morvek_config_remove_provider(nullptr, "bad name", 0, &msg), -22);
  env.write_config("model = t\n[provider gone]\nmodel = g\npermission.git = ask\n[provider stay]\nmodel = s\n");
  std::string before = env.read_config();
  // With dry_run the call only reports. The message is allocated for the caller, who has to free
  // it.
  ASSERT_EQ(morvek_config_remove_provider(nullptr, "gone", 1, &msg), 0);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(std::string(msg), "[dry_run] Would remove [provider gone] section from " + env.config());
  free(msg);
  EXPECT_EQ(env.read_config(), before);
  ASSERT_EQ(morvek_config_remove_provider(nullptr, "absent", 1, &msg), 0);
  EXPECT_STREQ(msg, "[dry_run] No [provider absent] section found \u2014 no change needed");
  free(msg);
  // Cleared so that the next check can tell that a real removal of an absent section succeeds
  // without producing a message.
  msg = nullptr;
  ASSERT_EQ(morvek_config_remove_provider(nullptr, "absent", 0, &msg), 0);
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(env.read_config(), before);
  ASSERT_EQ(morvek_config_remove_provider(nullptr, "gone", 0, nullptr), 0);
  // Only the section's header and model go. Its permission rule stays in place and now stands
  // above the first section. The message pointer may be null.
  EXPECT_EQ(env.read_config(), "model = t\npermission.git = ask\n[provider stay]\nmodel = s\n");
}

TEST(ConfigProvider, StripAndReadFile) {
  // Blanks around the header and before the closing bracket do not prevent a match, but the whole
  // name must match: removing "x" leaves "xy" alone. The empty lines at the end are trimmed too,
  // so that a writer can add its own separator.
  const std::string text = "a\n  [provider x ]  \nk = v\n[provider xy]\nq\n\n\n";
  char *out = nullptr;
  size_t len = 0;
  int found = 0;
  ASSERT_EQ(morvek_config_strip_provider(text.data(), text.size(), "x", &out, &len, &found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(std::string(out, len), "a\n[provider xy]\nq");
  free(out);
  // A name that is not found is still a success with an allocated output. The found flag is the
  // only sign, and the buffer has to be freed in both cases.
  ASSERT_EQ(morvek_config_strip_provider(text.data(), text.size(), "zz", &out, &len, &found), 0);
  EXPECT_EQ(found, 0);
  free(out);
  ConfigEnv env;
  // A non-null start value proves that the call itself sets the pointer to null. Missing and empty
  // files look alike to the caller: return code 0 and no buffer.
  char *buf = reinterpret_cast<char *>(1);
  EXPECT_EQ(morvek_config_read_file(env.file("missing").c_str(), &buf, &len), 0);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0u);
  testkit::write_file(env.file("empty"), "");
  EXPECT_EQ(morvek_config_read_file(env.file("empty").c_str(), &buf, &len), 0);
  EXPECT_EQ(buf, nullptr);
  // The explicit length keeps the zero byte inside the string. The reader must report all 4 bytes
  // and add a terminator after them that the length does not include.
  testkit::write_file(env.file("full"), std::string("ab\0c", 4));
  ASSERT_EQ(morvek_config_read_file(env.file("full").c_str(), &buf, &len), 0);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(buf[4], '\0');
  free(buf);
}

TEST(ConfigProvider, SetPersistEndpointGoesToActiveSection) {
  ConfigEnv env;
  env.write_config("provider = work\n[provider work]\napi_key_env = WORK_KEY\n[provider other]\nmodel = o\n");
  morvek_config_t live;
  ASSERT_EQ(morvek_config_load(nullptr, &live), 0);
  ASSERT_STREQ(live.provider, "work");
  // Because live names "work" as its provider and that section exists, the model is stored there,
  // and live is updated in the same call.
  ASSERT_EQ(morvek_config_set_persist(nullptr, &live, "model", "gpt-x"), 0);
  EXPECT_STREQ(live.model, "gpt-x");
  morvek_config_t top;
  ASSERT_EQ(morvek_config_load_ex(nullptr, &top, MORVEK_CONFIG_LOAD_USER_ONLY), 0);
  EXPECT_STREQ(top.model, "big-pickle") << "not written to the top level";
  morvek_provider_t ps[16];
  ASSERT_EQ(load(ps), 2u);
  // Writing a section moves it to the end, so "work" is now behind "other". The following checks
  // rely on index 1 for the same reason.
  EXPECT_STREQ(ps[1].name, "work");
  EXPECT_STREQ(ps[1].model, "gpt-x");

  ASSERT_EQ(morvek_config_set_persist(nullptr, &live, "api_key", "sk-new"), 0);
  ASSERT_EQ(load(ps), 2u);
  EXPECT_STREQ(ps[1].api_key, "sk-new");
  EXPECT_STREQ(ps[1].api_key_env, "") << "a literal key replaces the variable";
  // Setting accepts more spellings than reading a section, where only "true" or "1" turn this
  // switch on.
  ASSERT_EQ(morvek_config_set_persist(nullptr, &live, "no_tls", "ON"), 0);
  EXPECT_TRUE(live.no_tls);

  // Refused section values change nothing on disk.
  std::string before = env.read_config();
  // A snapshot of the settings in memory. A refused value must leave both the file and live as
  // they were, so each is compared afterwards.
  morvek_config_t copy = live;
  for (const char *bad : {"http://h/\x01", "a\tb", "x\x7f"})
    EXPECT_EQ(morvek_config_set_persist(nullptr, &live, "api_base", bad), -22);
  // 128 characters leave no room for the terminator in the model field. Setting refuses such a
  // value with its own code, whereas loading a file cuts long values and warns.
  EXPECT_EQ(morvek_config_set_persist(nullptr, &live, "model", std::string(128, 'm').c_str()), -36);
  EXPECT_EQ(morvek_config_set_persist(nullptr, &live, "api_key", "a\nb"), -22);
  EXPECT_EQ(env.read_config(), before);
  EXPECT_EQ(memcmp(&copy, &live, sizeof(live)), 0);

  // With the active section missing, the endpoint key goes to the top level.
  snprintf(live.provider, sizeof(live.provider), "nosuch");
  ASSERT_EQ(morvek_config_set_persist(nullptr, &live, "model", "top-m"), 0);
  ASSERT_EQ(morvek_config_load_ex(nullptr, &top, MORVEK_CONFIG_LOAD_USER_ONLY), 0);
  EXPECT_STREQ(top.model, "top-m");
}

TEST(ConfigProvider, SetPersistTopLevelChecks) {
  ConfigEnv env;
  env.write_config("# keep\nmax_rounds = 5\n");
  struct persist_case {
    const char *key;
    std::string value;
    int rc;
    const char *line;  // expected in the file afterwards
  };
  // The codes separate the reasons: -34 for a number out of range, -22 for malformed text or an
  // unknown key, and -36 for a value that is too long. Accepted values are stored in normal form,
  // so "YES" becomes "true", "1" becomes "on" for sandbox and " 9" loses its blank. Case is
  // ignored for permission_mode but not for tool_schema_mode. For compact_threshold, 99 passes
  // while 0 and 100 fail.
  const persist_case cases[] = {
      {"compact_threshold", "0", -34, nullptr},
      {"compact_threshold", "100", -34, nullptr},
      {"max_rounds", "-5", -34, nullptr},
      {"max_rounds", "5x", -22, nullptr},
      {"max_rounds", "", -22, nullptr},
      {"no_color", "perhaps", -22, nullptr},
      {"sandbox", "sometimes", -22, nullptr},
      {"tool_schema_mode", "Compact", -22, nullptr},
      {"instructions", std::string(4096, 'i'), -36, nullptr},
      {"instructions", "two\nlines", -22, nullptr},
      {"no_such_key", "1", -22, nullptr},
      {"compact_threshold", "99", 0, "compact_threshold = 99\n"},
      {"no_color", "YES", 0, "no_color = true\n"},
      {"sandbox", "1", 0, "sandbox = on\n"},
      {"permission_mode", "Deny", 0, "permission_mode = deny\n"},
      {"tool_schema_mode", "compact", 0, "tool_schema_mode = compact\n"},
      {"max_rounds", " 9", 0, "max_rounds = 9\n"},
      {"api_base", "http://127.0.0.1:5/v1", 0, "api_base = http://127.0.0.1:5/v1\n"},
  };
  for (const persist_case &tc : cases) {
    morvek_config_t live;
    // Loaded again for each case, because the accepted ones change the file and the comparison
    // needs the current state.
    ASSERT_EQ(morvek_config_load(nullptr, &live), 0);
    morvek_config_t copy = live;
    std::string before = env.read_config();
    EXPECT_EQ(morvek_config_set_persist(nullptr, &live, tc.key, tc.value.c_str()), tc.rc) << tc.key;
    std::string after = env.read_config();
    if (tc.rc != 0) {
      EXPECT_EQ(after, before) << tc.key << ": a refused value must not touch the file";
      EXPECT_EQ(memcmp(&copy, &live, sizeof(live)), 0) << tc.key;
    } else {
      EXPECT_NE(after.find(tc.line), std::string::npos) << after;
      EXPECT_NE(after.find("# keep\n"), std::string::npos);
    }
  }
  morvek_config_t live;
  morvek_config_defaults(&live);
  EXPECT_EQ(morvek_config_set_persist(nullptr, nullptr, "model", "x"), -22);
  EXPECT_EQ(morvek_config_set_persist(nullptr, &live, nullptr, "x"), -22);
  EXPECT_EQ(morvek_config_set_persist(nullptr, &live, "model", nullptr), -22);
  // A missing file is created from defaults.
  setenv("MORVEK_CONFIG_PATH", env.file("new/config").c_str(), 1);
  // Neither the file nor its folder exists at this path, and both are created by the call.
  ASSERT_EQ(morvek_config_set_persist(nullptr, &live, "max_rounds", "3"), 0);
  EXPECT_EQ(file_mode(env.file("new/config")), 0600u);
}

TEST(ConfigProvider, MigrationMovesTopLevelEndpoint) {
  ConfigEnv env;
  // Unchanged defaults: nothing happens.
  env.write_config("# only a comment\n");
  morvek_config_t live;
  ASSERT_EQ(morvek_config_load(nullptr, &live), 0);
  ASSERT_EQ(morvek_config_migrate_provider(nullptr, &live), 0);
  EXPECT_EQ(env.read_config(), "# only a comment\n");
  // Values only in the environment are never written.
  setenv("OPENAI_API_KEY", "sk-from-env", 1);
  // Puts the key into live only. Migration must still find nothing to move, so it cannot decide by
  // live alone, or a key from the environment would end up on disk.
  morvek_config_apply_env(&live);
  ASSERT_EQ(morvek_config_migrate_provider(nullptr, &live), 0);
  EXPECT_EQ(env.read_config(), "# only a comment\n");
  unsetenv("OPENAI_API_KEY");

  env.write_config("api_base = http://127.0.0.1:7/v1\napi_key = sk-file-key\nmodel = mm\ninsecure = true\n");
  ASSERT_EQ(morvek_config_load(nullptr, &live), 0);
  ASSERT_EQ(morvek_config_migrate_provider(nullptr, &live), 0);
  // Migration also selects the new section in live, so the running program and the file agree on
  // the active provider.
  EXPECT_STREQ(live.provider, "default");
  morvek_provider_t ps[16];
  ASSERT_EQ(load(ps), 1u);
  EXPECT_STREQ(ps[0].name, "default");
  EXPECT_STREQ(ps[0].api_base, "http://127.0.0.1:7/v1");
  EXPECT_STREQ(ps[0].api_key, "sk-file-key");
  EXPECT_STREQ(ps[0].model, "mm");
  EXPECT_TRUE(ps[0].insecure);
  EXPECT_FALSE(ps[0].no_tls);
  morvek_config_t top;
  // Reads the top level back to confirm that the file itself now selects the section, not just
  // live.
  ASSERT_EQ(morvek_config_load_ex(nullptr, &top, MORVEK_CONFIG_LOAD_USER_ONLY), 0);
  EXPECT_STREQ(top.provider, "default");
  EXPECT_NE(env.read_config().find("provider = default\n"), std::string::npos);
  // Once a section exists, migration leaves the file alone.
  std::string after = env.read_config();
  // live still carries the endpoint values here, so the existing section is what stops a second
  // migration. Repeating the call is harmless to the file.
  ASSERT_EQ(morvek_config_migrate_provider(nullptr, &live), 0);
  EXPECT_EQ(env.read_config(), after);
  // A missing file is nothing to migrate.
  setenv("MORVEK_CONFIG_PATH", env.file("none").c_str(), 1);
  EXPECT_EQ(morvek_config_migrate_provider(nullptr, &live), 0);
}

TEST(ConfigProvider, KeyIsNeverShown) {
  morvek_provider_t p;
  memset(&p, 0, sizeof(p));
  snprintf(p.name, 64, "secret");
  snprintf(p.api_base, 512, "http://127.0.0.1/v1");
  snprintf(p.api_key, 512, "sk-very-secret-value-1234");
  snprintf(p.model, 128, "m");
  p.no_tls = true;
  p.supports_tools = 1;
  p.uses_developer_role = -1;
  p.api_mode = 1;
  p.context_limit = 8192;
  std::string out = show(p);
  // The key appears only as its length, 25 bytes for this value. Switches that are 0 are left out,
  // and -1 is shown as "false".
  EXPECT_EQ(out,
            "[provider secret]\n"
            "api_base    = http://127.0.0.1/v1\n"
            "api_key     = (set, 25 bytes)\n"
            "model       = m\n"
            "no_tls      = true\n"
            "supports_tools               = true\n"
            "uses_developer_role          = false\n"
            "api_mode    = responses\n"
            "context_limit = 8192\n");
  char src[64];
  // Starts at a value the call does not return in these cases, so the checks show that it was
  // really written.
  int avail = -1;
  morvek_config_key_source(&p, src, sizeof(src), &avail);
  EXPECT_STREQ(src, "literal");
  EXPECT_EQ(avail, 1);
  // With the literal key gone, the variable's name becomes the source, and avail then depends on
  // whether that variable is set at the time of the call.
  p.api_key[0] = '\0';
  snprintf(p.api_key_env, 64, "MORVEK_TEST_KEYSRC");
  unsetenv("MORVEK_TEST_KEYSRC");
  morvek_config_key_source(&p, src, sizeof(src), &avail);
  EXPECT_STREQ(src, "env=MORVEK_TEST_KEYSRC(unset)");
  EXPECT_EQ(avail, 0);
  EXPECT_NE(show(p).find("api_key_env = MORVEK_TEST_KEYSRC (not set)\n"), std::string::npos);
  setenv("MORVEK_TEST_KEYSRC", "sk-env-secret-9999", 1);
  morvek_config_key_source(&p, src, sizeof(src), &avail);
  EXPECT_STREQ(src, "env=MORVEK_TEST_KEYSRC(set)");
  EXPECT_EQ(avail, 1);
  out = show(p);
  EXPECT_NE(out.find("(currently set)"), std::string::npos);
  // The variable's name may be shown, but its content must not appear, not even its beginning.
  EXPECT_EQ(out.find("sk-env-secret"), std::string::npos);
  unsetenv("MORVEK_TEST_KEYSRC");
  p.api_key_env[0] = '\0';
  morvek_config_key_source(&p, src, sizeof(src), &avail);
  EXPECT_STREQ(src, "none");

  // The masked list of every key never holds the key either.
  morvek_config_t c;
  morvek_config_defaults(&c);
  snprintf(c.api_key, sizeof(c.api_key), "sk-very-secret-value-1234");
  size_t n = 0;
  const morvek_config_key_t *keys = morvek_config_keys(&n);
  // Goes through the whole key table instead of a fixed list, so a key added later is covered as
  // well. The search uses a middle part of the secret, which also catches output that hides only
  // its ends.
  for (size_t i = 0; i < n; i++) {
    char buf[8192];
    ASSERT_EQ(morvek_config_format_value(&keys[i], &c, 1, buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf).find("secret-value"), std::string::npos) << keys[i].name;
  }
}

TEST(ConfigProvider, ClosestNameAndDistance) {
  // Two replacements (k to s, e to i) and one added g make three edits.
  EXPECT_EQ(morvek_edit_distance("kitten", "sitting"), 3);
  EXPECT_EQ(morvek_edit_distance("", "abc"), 3);
  EXPECT_EQ(morvek_edit_distance("same", "same"), 0);
  // The strings differ only after byte 64, so they compare as equal.
  EXPECT_EQ(morvek_edit_distance(std::string(100, 'a').c_str(), std::string(64, 'a').c_str()), 0)
      << "only the first 64 bytes count";
  morvek_provider_t ps[2];
  memset(ps, 0, sizeof(ps));
  snprintf(ps[0].name, 64, "openai");
  snprintf(ps[1].name, 64, "groq");
  // "opena" is one added letter away from "openai", and "grok" is one replacement away from
  // "groq".
  EXPECT_EQ(morvek_config_closest_provider("opena", ps, 2), &ps[0]);
  EXPECT_EQ(morvek_config_closest_provider("grok", ps, 2), &ps[1]);
  EXPECT_EQ(morvek_config_closest_provider("zzzzzzzz", ps, 2), nullptr);
  EXPECT_EQ(morvek_config_closest_provider("", ps, 2), nullptr);
  EXPECT_EQ(morvek_config_closest_provider("openai", ps, 0), nullptr);
  // Four edits away but twice as long as that: still suggested.
  EXPECT_EQ(morvek_config_closest_provider("groqqqqq", ps, 2), &ps[1]);
  EXPECT_EQ(morvek_config_closest_provider("groqqqqqqqqq", ps, 2), nullptr);

  struct name_case {
    const char *name;
    int ok;
  };
  // Letters, digits, dot, dash and underscore pass. The last entry holds accented letters as UTF-8
  // bytes, which are refused because only ASCII letters count.
  const name_case names[] = {{"a", 1},        {"A-b.c_9", 1}, {"", 0},          {"sp ace", 0},
                             {"x]", 0},       {"tab\t", 0},   {"\xc3\xa9t\xc3\xa9", 0}};
  for (const name_case &nc : names) EXPECT_EQ(morvek_config_provider_name_ok(nc.name), nc.ok) << nc.name;
  // The name field has 64 bytes, so 63 characters plus the terminator is the longest name that
  // fits.
  EXPECT_EQ(morvek_config_provider_name_ok(std::string(63, 'n').c_str()), 1);
  EXPECT_EQ(morvek_config_provider_name_ok(std::string(64, 'n').c_str()), 0);
  EXPECT_EQ(morvek_config_provider_name_ok(nullptr), 0);
}

}  // namespace

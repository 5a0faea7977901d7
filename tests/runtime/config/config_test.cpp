// Settings record and key table: the table's shape, value parsing by type
// (refusals leave the record byte-identical), display with masking, reset,
// error texts and change listeners.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/config/config.h"

namespace {

// A misspelt key reaches the formatter as a null pointer, which it refuses with -22, so the
// failure message names the key. The buffer has room for the longest text value, 4095 characters
// plus its terminator.
std::string fmt(const char *key, const morvek_config_t &c, int mask = 0) {
  char buf[8192];
  EXPECT_EQ(morvek_config_format_value(morvek_config_find_key(key), &c, mask, buf, sizeof(buf)), 0) << key;
  return buf;
}

TEST(ConfigKeys, TableShape) {
  size_t n = 0;
  const morvek_config_key_t *keys = morvek_config_keys(&n);
  // The count and the fixed positions below pin the order of the table as well as its contents: a
  // key inserted in the middle shifts later indexes and fails here.
  ASSERT_EQ(n, 63u);
  EXPECT_STREQ(keys[0].name, "api_base");
  EXPECT_STREQ(keys[12].name, "permission_mode");
  EXPECT_STREQ(keys[31].name, "gate_ro_timeout_ms");
  EXPECT_STREQ(keys[62].name, "provider");
  int secrets = 0;
  for (size_t i = 0; i < n; i++) {
    // Comparing addresses instead of names also catches duplicates, since a lookup can return just
    // one of two entries that share a name.
    EXPECT_EQ(morvek_config_find_key(keys[i].name), &keys[i]) << keys[i].name;
    if (keys[i].secret) {
      secrets++;
      EXPECT_STREQ(keys[i].name, "api_key");
    }
    // For text keys the maximum is a size that includes the terminator, so 128 for model allows
    // 127 characters. Other types carry 0 because their limits are not byte lengths.
    if (keys[i].type == MORVEK_CONFIG_TYPE_TEXT) {
      EXPECT_GT(keys[i].maximum, 0u);
    } else {
      EXPECT_EQ(keys[i].maximum, 0u) << keys[i].name;
    }
  }
  EXPECT_EQ(secrets, 1);
  // Lookup is case-sensitive and needs the whole name; a prefix does not match and null is
  // tolerated.
  EXPECT_EQ(morvek_config_find_key("API_BASE"), nullptr);
  EXPECT_EQ(morvek_config_find_key("api_bas"), nullptr);
  EXPECT_EQ(morvek_config_find_key(nullptr), nullptr);
  EXPECT_EQ(morvek_config_find_key("model")->maximum, 128u);
  EXPECT_EQ(morvek_config_find_key("instructions")->maximum, 4096u);
  EXPECT_EQ(morvek_config_find_key("provider")->group, MORVEK_CONFIG_APPLY_PROVIDER);
  EXPECT_EQ(morvek_config_find_key("hook_session_end")->group, MORVEK_CONFIG_APPLY_SESSION_END);
}

TEST(ConfigKeys, Defaults) {
  morvek_config_t c;
  // Filling the record with a non-zero pattern first makes a field that the defaults skip show up
  // as garbage, which matters most for the checks that expect 0 or an empty string.
  memset(&c, 0x5a, sizeof(c));
  morvek_config_defaults(&c);
  EXPECT_STREQ(c.api_base, MORVEK_CONFIG_DEFAULT_API_BASE);
  EXPECT_EQ(strncmp(c.api_base, "https://", 8), 0);
  EXPECT_STREQ(c.model, "big-pickle");
  EXPECT_EQ(c.timeout_ms, 3600000);
  EXPECT_EQ(c.max_rounds, 100);
  EXPECT_EQ(fmt("sandbox", c), "off");
  EXPECT_EQ(fmt("permission_mode", c), "ask");
  EXPECT_EQ(fmt("tool_schema_mode", c), "full");
  EXPECT_EQ(fmt("gate_ro_timeout_ms", c), "8000");
  EXPECT_EQ(fmt("gate_timeout_default", c), "true");
  EXPECT_EQ(fmt("compact_threshold", c), "75");
  EXPECT_EQ(fmt("compact_checkpoint_at", c), "55");
  EXPECT_EQ(fmt("compact_swap_at", c), "80");
  EXPECT_EQ(fmt("stop_auto_continue_max", c), "2");
  EXPECT_EQ(fmt("review_inherit_safety", c), "true");
  EXPECT_EQ(fmt("project_instructions", c), "true");
  EXPECT_EQ(fmt("compact_tier4_essence", c), "true");
  EXPECT_EQ(fmt("api_key", c), "");
  EXPECT_EQ(c.gate.category_count, 0);
  EXPECT_EQ(c.supports_tools, 0);
}

struct set_case {
  const char *key;
  std::string value;
  int rc;
  // Null with rc 0 means the text must come back exactly as it was given, which saves repeating
  // the long strings.
  const char *shown;  // formatted afterwards (when rc is 0)
};

TEST(ConfigKeys, SetValueTable) {
  // Refusals have three codes: -22 for malformed input, -34 for a number out of range and -36 for
  // text that does not fit. An empty value depends on the type: false for a boolean, accepted for
  // model, refused for numbers and permission modes. Numbers allow leading blanks and a plus sign
  // but no trailing characters, and 2147483648 is out of range, not malformed. Permission and
  // sandbox words ignore case, while tool_schema_mode does not.
  const set_case cases[] = {
      {"compact_threshold", "0", -34, nullptr},
      {"compact_threshold", "100", -34, nullptr},
      {"compact_threshold", "99", 0, "99"},
      {"compact_checkpoint_at", "1", 0, "1"},
      {"compact_tier1_pct", "0", 0, "0"},
      {"compact_tier4_pct", "100", -34, nullptr},
      {"compact_keep_tokens", "1000001", -34, nullptr},
      {"compact_keep_tokens", "1000000", 0, "1000000"},
      {"compact_restore_file_count", "33", -34, nullptr},
      {"compact_circuit_breaker", "1000", 0, "1000"},
      {"stop_auto_continue_max", "11", -34, nullptr},
      {"stop_auto_continue_max", "10", 0, "10"},
      {"max_rounds", "-5", -34, nullptr},
      {"max_rounds", "12abc", -22, nullptr},
      {"max_rounds", "", -22, nullptr},
      {"max_rounds", "abc", -22, nullptr},
      {"max_rounds", "12 ", -22, nullptr},
      {"max_rounds", "  42", 0, "42"},
      {"max_rounds", "+7", 0, "7"},
      {"max_rounds", "2147483647", 0, "2147483647"},
      {"max_rounds", "2147483648", -34, nullptr},
      {"max_rounds", "99999999999999999999999", -34, nullptr},
      {"timeout_ms", "0", 0, "0"},
      {"no_tls", "YES", 0, "true"},
      {"no_tls", "On", 0, "true"},
      {"no_tls", "1", 0, "true"},
      {"no_tls", "", 0, "false"},
      {"no_tls", "Off", 0, "false"},
      {"no_tls", "nope", -22, nullptr},
      {"no_tls", "2", -22, nullptr},
      {"sandbox", "0", 0, "off"},
      {"sandbox", "TRUE", 0, "on"},
      {"sandbox", "Auto", 0, "auto"},
      {"sandbox", "2", -22, nullptr},
      {"permission_mode", "PLAN", 0, "plan"},
      {"permission_mode", "Bypass", 0, "bypass"},
      {"permission_mode", "deny", 0, "deny"},
      {"permission_mode", "never", -22, nullptr},
      {"permission_mode", "", -22, nullptr},
      {"tool_schema_mode", "Compact", -22, nullptr},
      {"tool_schema_mode", "minimal", -22, nullptr},
      {"tool_schema_mode", "compact", 0, "compact"},
      {"instructions", std::string(4096, 'x'), -36, nullptr},
      {"instructions", std::string(4095, 'x'), 0, nullptr},
      {"instructions", "a\nb", -22, nullptr},
      {"instructions", "a\rb", -22, nullptr},
      {"model", std::string(128, 'm'), -36, nullptr},
      {"model", std::string(127, 'm'), 0, nullptr},
      {"model", "", 0, ""},
      {"api_key", "sk-123", 0, "sk-123"},
      {"media_tts_voice", std::string(64, 'v'), -36, nullptr},
  };
  for (const set_case &tc : cases) {
    morvek_config_t c, before;
    morvek_config_defaults(&c);
    // A raw byte copy carries padding along, which struct assignment need not do, so the later
    // memcmp can fail only if the setter wrote something.
    memcpy(&before, &c, sizeof(c));
    const morvek_config_key_t *k = morvek_config_find_key(tc.key);
    ASSERT_NE(k, nullptr) << tc.key;
    EXPECT_EQ(morvek_config_set_value(k, &c, tc.value.c_str()), tc.rc) << tc.key << "=" << tc.value;
    if (tc.rc != 0) {
      EXPECT_EQ(memcmp(&c, &before, sizeof(c)), 0) << "refused value changed the record: " << tc.key;
    } else if (tc.shown) {
      EXPECT_EQ(fmt(tc.key, c), tc.shown) << tc.key << "=" << tc.value;
    } else {
      EXPECT_EQ(fmt(tc.key, c), tc.value) << tc.key;
    }
  }
}

TEST(ConfigKeys, SetValueNullArguments) {
  morvek_config_t c;
  morvek_config_defaults(&c);
  const morvek_config_key_t *k = morvek_config_find_key("model");
  EXPECT_EQ(morvek_config_set_value(nullptr, &c, "x"), -22);
  EXPECT_EQ(morvek_config_set_value(k, nullptr, "x"), -22);
  EXPECT_EQ(morvek_config_set_value(k, &c, nullptr), -22);
}

TEST(ConfigKeys, FormatMasking) {
  morvek_config_t c;
  morvek_config_defaults(&c);
  EXPECT_EQ(fmt("api_key", c, 1), "(empty)");
  snprintf(c.api_key, sizeof(c.api_key), "%s", "sk-12345678");  // 11 bytes
  // Below 12 bytes the mask hides everything, because showing three leading and four trailing
  // characters would reveal most of a short key.
  EXPECT_EQ(fmt("api_key", c, 1), "***");
  snprintf(c.api_key, sizeof(c.api_key), "%s", "sk-123456789");  // 12 bytes
  // From 12 bytes on, the first three and last four characters remain around a single ellipsis
  // character: sk- and 6789 here.
  EXPECT_EQ(fmt("api_key", c, 1), "sk-\u20266789");
  // 3 + 33 + 4 gives 40 bytes, yet the masked form is as long as for 12 bytes, so it does not
  // disclose the key's length.
  std::string key40 = "abc" + std::string(33, 'q') + "WXYZ";
  snprintf(c.api_key, sizeof(c.api_key), "%s", key40.c_str());
  EXPECT_EQ(fmt("api_key", c, 1), "abc\u2026WXYZ");
  EXPECT_EQ(fmt("api_key", c, 0), key40);
  // Masking only touches secrets.
  EXPECT_EQ(fmt("model", c, 1), "big-pickle");
}

TEST(ConfigKeys, FormatBuffers) {
  morvek_config_t c;
  morvek_config_defaults(&c);
  char small[4];
  // The default model has 10 characters and needs 11 bytes, so 4 is too short and gives -75. A
  // size of zero is treated as a bad argument instead.
  EXPECT_EQ(morvek_config_format_value(morvek_config_find_key("model"), &c, 0, small, sizeof(small)), -75);
  EXPECT_EQ(morvek_config_format_value(morvek_config_find_key("model"), &c, 0, small, 0), -22);
  EXPECT_EQ(morvek_config_format_value(nullptr, &c, 0, small, sizeof(small)), -22);
  // Only unmasked text reports a short buffer.
  EXPECT_EQ(morvek_config_format_value(morvek_config_find_key("timeout_ms"), &c, 0, small, sizeof(small)), 0);
  // 3600000 is cut to three digits plus the terminator while the call still returns 0, so callers
  // cannot detect truncated numbers from the result.
  EXPECT_STREQ(small, "360");
  snprintf(c.api_key, sizeof(c.api_key), "%s", std::string(40, 'k').c_str());
  EXPECT_EQ(morvek_config_format_value(morvek_config_find_key("api_key"), &c, 1, small, sizeof(small)), 0);
}

TEST(ConfigKeys, ResetKey) {
  morvek_config_t c, d;
  morvek_config_defaults(&c);
  morvek_config_defaults(&d);
  size_t n = 0;
  const morvek_config_key_t *keys = morvek_config_keys(&n);
  for (size_t i = 0; i < n; i++) {
    const morvek_config_key_t &k = keys[i];
    char cur[16] = "";
    // The result is ignored because a long text value may not fit in 16 bytes; only the boolean
    // case reads cur, and "false" fits.
    morvek_config_format_value(&k, &c, 0, cur, sizeof(cur));
    // Integer keys share this value, so 5 has to lie within the range of each one and differ from
    // its default to be a real change.
    const char *v = "5";
    switch (k.type) {
      // tool_schema_mode accepts only certain words, so the arbitrary "zz" would be refused there.
      case MORVEK_CONFIG_TYPE_TEXT: v = strcmp(k.name, "tool_schema_mode") == 0 ? "compact" : "zz"; break;
      case MORVEK_CONFIG_TYPE_BOOL: v = strcmp(cur, "true") == 0 ? "false" : "true"; break;
      case MORVEK_CONFIG_TYPE_PERM: v = "deny"; break;
      case MORVEK_CONFIG_TYPE_SANDBOX: v = "on"; break;
      default: break;
    }
    ASSERT_EQ(morvek_config_set_value(&k, &c, v), 0) << k.name;
  }
  // Guards against a hollow pass: if the setters had changed nothing, the comparison after the
  // reset would succeed anyway.
  EXPECT_NE(memcmp(&c, &d, sizeof(c)), 0);
  for (size_t i = 0; i < n; i++) morvek_config_reset_key(&keys[i], &c);
  // Comparing bytes means a reset must also restore what lies behind a text's terminator, and the
  // defaults must fill both records identically, padding included.
  EXPECT_EQ(memcmp(&c, &d, sizeof(c)), 0);
}

TEST(ConfigKeys, ErrorTexts) {
  EXPECT_STREQ(morvek_config_strerror(0), "OK");
  EXPECT_STREQ(morvek_config_strerror(-1010), "config file not found");
  EXPECT_STREQ(morvek_config_strerror(-1011), "config file parse error");
  EXPECT_STREQ(morvek_config_strerror(-1012), "config file write failure (disk full / permissions / EXDEV)");
  EXPECT_STREQ(morvek_config_strerror(-1013), "out of memory");
  EXPECT_STREQ(morvek_config_strerror(-1014),
               "cannot create config directory (check permissions on $HOME/.config/morvek)");
  // The setter's argument codes have no text here; the known messages cover 0 and -1010 to -1014.
  EXPECT_STREQ(morvek_config_strerror(-22), "(unknown error)");
}

int s_calls = 0;
// The argument selects the result, so one registered listener can report success for null and a
// non-zero value otherwise.
int listener_ok(void *arg) {
  s_calls++;
  return arg == nullptr ? 0 : 1;
}
int listener_fail(void *) {
  s_calls++;
  return -1;
}

TEST(ConfigKeys, ListenersAtMostSixteen) {
  // The failing listener must be added first to get a slot. Of 21 registrations 16 are kept: this
  // one and 15 of the others. The exact counts also require that nothing was registered earlier in
  // the process.
  morvek_config_add_listener(listener_fail);
  for (int i = 0; i < 20; i++) morvek_config_add_listener(listener_ok);
  s_calls = 0;
  // The result matches the number of listeners that returned 0, and a failure does not stop the
  // round: all 16 run although the first returns -1.
  EXPECT_EQ(morvek_config_notify(nullptr), 15);
  EXPECT_EQ(s_calls, 16);
  s_calls = 0;
  // The counter's address serves merely as a non-null argument; every listener then returns
  // non-zero, so none is counted.
  EXPECT_EQ(morvek_config_notify(&s_calls), 0);
}

}  // namespace

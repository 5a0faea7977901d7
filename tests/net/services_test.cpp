// Shared services and API options built from the configuration.
#include "net/services.h"

#include <gtest/gtest.h>
#include <stddef.h>

#include <string>

#include "net/model_caps.h"
#include "net/net_fixture.h"

namespace {

// A default configuration with a fixed endpoint and model, so expected values do not depend on the
// defaults for those two. Tests change fields of c directly before building options from it.
struct Cfg {
  morvek_config_t c;
  Cfg() {
    morvek_config_defaults(&c);
    snprintf(c.api_base, sizeof c.api_base, "http://127.0.0.1:9/v1");
    snprintf(c.model, sizeof c.model, "gpt-4o");
  }
};

TEST(Services, OptionsFromConfig) {
  // Values from the caller's environment would replace the computed caps, as StreamCapEnvironment
  // shows, so this test takes charge of both variables.
  netfix::Env l("MORVEK_STREAM_LINE_MAX", nullptr), e("MORVEK_STREAM_EVENT_MAX", nullptr);
  Cfg cfg;
  cfg.c.timeout_ms = 0;
  cfg.c.context_limit = 0;
  cfg.c.supports_tools = -1;
  cfg.c.uses_max_completion_tokens = 1;
  snprintf(cfg.c.api_key, sizeof cfg.c.api_key, "sk-1");
  cfg.c.media_output_dir[0] = '\0';
  snprintf(cfg.c.media_tts_voice, sizeof cfg.c.media_tts_voice, "alloy");
  morvek_api_options_t o;
  morvek_api_options_from_config(&o, &cfg.c, nullptr);
  EXPECT_STREQ(o.api_base, cfg.c.api_base);
  EXPECT_STREQ(o.api_key, "sk-1");
  // A time-out of 0 is not passed on as zero: it becomes 3600000 ms, one hour.
  EXPECT_EQ(o.timeout_ms, 3600000);
  EXPECT_EQ(o.supports_tools, -1);
  EXPECT_EQ(o.uses_max_completion_tokens, 1);
  // With a context limit of 0 the caps equal those for 131072 tokens: 6 * 131072 + 8192 = 794624
  // for a line and 12 * 131072 + 8192 = 1581056 for an event.
  EXPECT_EQ(o.sse_line_cap, 794624u);
  EXPECT_EQ(o.sse_event_cap, 1581056u);
  // An empty text field becomes a null pointer, so users of the options test for null and not for
  // an empty string.
  EXPECT_EQ(o.media_output_dir, nullptr);
  EXPECT_STREQ(o.media_tts_voice, "alloy");
  EXPECT_EQ(o.client_header_name, nullptr);
  EXPECT_EQ(o.interrupt, nullptr);
  EXPECT_EQ(o.session, nullptr);

  cfg.c.context_limit = 200000;
  morvek_api_options_from_config(&o, &cfg.c, nullptr);
  EXPECT_EQ(o.sse_line_cap, 6u * 200000 + 8192);
  EXPECT_EQ(o.sse_event_cap, 12u * 200000 + 8192);
  // Here the formula would give 120008192 and 240008192, so both results are cut to their upper
  // bounds of 64 MiB and 128 MiB.
  cfg.c.context_limit = 20000000;
  morvek_api_options_from_config(&o, &cfg.c, nullptr);
  EXPECT_EQ(o.sse_line_cap, 67108864u);
  EXPECT_EQ(o.sse_event_cap, 134217728u);
}

TEST(Services, StreamCapEnvironment) {
  Cfg cfg;
  // Zero, negative and non-numeric texts fall back to the computed caps, a usable number is taken
  // as it is, and a larger one is cut to the bound. The last value does not fit in 32 bits and
  // must still be cut, not wrapped. The two variables are judged separately.
  struct {
    const char *line, *event;
    size_t want_line, want_event;
  } cases[] = {
      {"0", "text", 794624, 1581056},
      {"1000000000", "200000", 67108864, 200000},
      {"-5", "9999999999", 794624, 134217728},
  };
  for (auto &c : cases) {
    netfix::Env l("MORVEK_STREAM_LINE_MAX", c.line), e("MORVEK_STREAM_EVENT_MAX", c.event);
    morvek_api_options_t o;
    morvek_api_options_from_config(&o, &cfg.c, nullptr);
    EXPECT_EQ(o.sse_line_cap, c.want_line) << c.line;
    EXPECT_EQ(o.sse_event_cap, c.want_event) << c.event;
  }
}

TEST(Services, DialectOverrideAndDefaultHost) {
  Cfg cfg;
  morvek_api_options_t o;
  snprintf(cfg.c.model, sizeof cfg.c.model, "gpt-5.1");
  // The numbers differ between the two structs: 0 in the configuration leaves the choice to the
  // model, which gives 1 for this one, while -1 forces 0 in the options.
  cfg.c.api_mode = 0;
  morvek_api_options_from_config(&o, &cfg.c, nullptr);
  EXPECT_EQ(o.api_mode, 1);
  cfg.c.api_mode = -1;
  morvek_api_options_from_config(&o, &cfg.c, nullptr);
  EXPECT_EQ(o.api_mode, 0);

  cfg.c.no_tls = true;
  cfg.c.insecure = true;
  // The null model keeps the configured one. For the default host the two relaxed TLS settings are
  // dropped although the configuration has both switched on, and the client headers are added.
  morvek_api_endpoint_override_t ov{"https://" MORVEK_SERVICES_DEFAULT_HOST "/v1", nullptr, nullptr, 0, 0};
  morvek_api_options_from_config(&o, &cfg.c, &ov);
  EXPECT_STREQ(o.model, "gpt-5.1");
  EXPECT_EQ(o.no_tls, 0);
  EXPECT_EQ(o.insecure, 0);
  EXPECT_STREQ(o.client_header_name, "x-opencode-client");
  EXPECT_STREQ(o.client_header_value, "morvek");
  EXPECT_STREQ(o.request_id_header_name, "x-opencode-request");
}

// The pool and session addresses in this test are made up; the test only compares them and never
// reads through them.
morvek_api_pool_t *fake_pool(morvek_session_t *) { return (morvek_api_pool_t *)0x1000; }
volatile int s_session_flag = 0;
volatile int *fake_flag(morvek_session_t *) { return &s_session_flag; }

TEST(Services, SessionAndProcessPools) {
  Cfg cfg;
  morvek_api_options_t o;
  morvek_services_start_api_pool(2, 8, 60000);
  ASSERT_NE(morvek_services_api_pool(), nullptr);
  morvek_services_start_api_pool(2, 8, 60000);  // keeps the pool it has
  morvek_api_options_from_config(&o, &cfg.c, nullptr);
  EXPECT_EQ(o.api_pool, morvek_services_api_pool());

  morvek_services_session_ops_t ops = {fake_pool, fake_flag};
  morvek_services_set_session_ops(&ops);
  auto *session = (morvek_session_t *)0x2000;
  // The process pool is still running, yet the pool from the session hook wins when a session is
  // passed.
  morvek_services_init_api_options(&o, &cfg.c, nullptr, session);
  EXPECT_EQ(o.api_pool, (morvek_api_pool_t *)0x1000);
  EXPECT_EQ(o.interrupt, &s_session_flag);
  EXPECT_EQ(o.session, session);
  // Takes the fakes out again so that later tests in this process do not get them.
  morvek_services_set_session_ops(nullptr);

  morvek_services_stop_api_pool();
  EXPECT_EQ(morvek_services_api_pool(), nullptr);
  *morvek_services_slot4() = (void *)1;
  morvek_services_clear_slot4();
  EXPECT_EQ(*morvek_services_slot4(), nullptr);
  morvek_services_t *own = morvek_services_new();
  morvek_services_free(own);
  morvek_services_free(morvek_services_get());  // ignored
  // The pool was already stopped above, so shutdown has to cope with having none.
  morvek_services_shutdown();
  EXPECT_EQ(morvek_services_api_pool(), nullptr);
}

TEST(Services, MaxRounds) {
  Cfg cfg;
  // The order is a positive argument first, then a positive configured value, then 100. Zero and
  // negative arguments count as not given, and a null configuration goes straight to the fallback.
  cfg.c.max_rounds = 0;
  EXPECT_EQ(morvek_services_max_rounds(&cfg.c, 0), 100);
  EXPECT_EQ(morvek_services_max_rounds(&cfg.c, 7), 7);
  cfg.c.max_rounds = 30;
  EXPECT_EQ(morvek_services_max_rounds(&cfg.c, -1), 30);
  EXPECT_EQ(morvek_services_max_rounds(nullptr, 0), 100);
}

TEST(Services, LoadAndPersist) {
  testkit::TempDir dir;
  std::string path = dir.file("config");
  // Points the configuration at a file that does not exist yet, inside a folder that is removed
  // afterwards; HOME is moved too, so the user's own settings stay out of the test.
  netfix::Env cp("MORVEK_CONFIG_PATH", path.c_str());
  netfix::Env home("HOME", dir.path().c_str());
  EXPECT_EQ(morvek_services_load_config(nullptr), -1011);
  morvek_config_t live;
  ASSERT_EQ(morvek_services_load_config(&live), 0);  // missing file: defaults
  morvek_config_t defaults;
  morvek_config_defaults(&defaults);
  EXPECT_STREQ(live.model, defaults.model);

  snprintf(live.model, sizeof live.model, "persisted-model");
  // Changed in memory only. Persisting "model" must not carry it into the file, which the reload
  // below checks.
  live.max_rounds = 42;
  const morvek_config_key_t *model = morvek_config_find_key("model");
  ASSERT_NE(model, nullptr);
  ASSERT_EQ(morvek_services_persist_config_field(model, &live), 0);
  morvek_config_t back;
  ASSERT_EQ(morvek_services_load_config(&back), 0);
  EXPECT_STREQ(back.model, "persisted-model");
  EXPECT_EQ(back.max_rounds, defaults.max_rounds);  // only the one field was written

  // A text row with no maximum writes the file but not the field.
  morvek_config_key_t zero = *model;
  zero.maximum = 0;
  snprintf(live.model, sizeof live.model, "other");
  ASSERT_EQ(morvek_services_persist_config_field(&zero, &live), 0);
  ASSERT_EQ(morvek_services_load_config(&back), 0);
  EXPECT_STREQ(back.model, "persisted-model");
  EXPECT_EQ(morvek_services_persist_config_field(nullptr, &live), -1011);
}

}  // namespace

// Shared services and API options (see services.h).
// Must never write settings that did not change into the configuration file,
// never send the default endpoint's client headers to another host, and
// never free the process-wide record from morvek_services_free.
#include "net/services.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net/model_caps.h"
#include "runtime/core/startup_data.h"
#include "runtime/term/term.h"

namespace {

// Kept as int64_t so that they compare directly with the 64-bit sizes computed from the context
// limit.
constexpr int64_t kLineCapMax = MORVEK_SERVICES_LINE_CAP_MAX, kEventCapMax = MORVEK_SERVICES_EVENT_CAP_MAX;

// Null until morvek_services_get first runs and again after shutdown. The plain getters and the
// stop, close and clear functions test it and never create the record.
MORVEK_STARTUP_BSS morvek_services_t *s_services = nullptr;
morvek_services_session_ops_t s_session_ops = {nullptr, nullptr};

const char *or_null(const char *s) { return (s && *s) ? s : nullptr; }

// A positive decimal environment value, else 0.
size_t env_size(const char *name) {
  const char *v = getenv(name);
  // Unset, empty and malformed values all give 0, which callers take as "no override": "1048576"
  // is used, "64k" is not because parsing stops at 'k'. On overflow strtoull returns its maximum,
  // which the callers clamp.
  if (!v || !*v) return 0;
  char *end = nullptr;
  unsigned long long n = strtoull(v, &end, 10);
  if (!end || *end || v[0] == '-') return 0;
  return (size_t)n;
}

// Tries mode 0 and then mode 1 without a message; the caller reports when both fail.
morvek_fswatch_t *open_watcher() {
  morvek_fswatch_t *w = morvek_fswatch_new(0);
  if (w) return w;
  w = morvek_fswatch_new(1);
  return w;
}

}  // namespace

// The struct is copied, so the caller's may go away; NULL unregisters both functions.
void morvek_services_set_session_ops(const morvek_services_session_ops_t *ops) {
  if (ops)
    s_session_ops = *ops;
  else
    s_session_ops = {nullptr, nullptr};
}

// Texts are borrowed, so cfg and ovr must outlive the options. Clearing comes first, so a NULL cfg
// leaves every field zero rather than stale.
void morvek_services_init_api_options(morvek_api_options_t *o, const morvek_config_t *cfg,
                                      const morvek_api_endpoint_override_t *ovr, morvek_session_t *session) {
  if (!o) return;
  memset(o, 0, sizeof *o);
  if (!cfg) return;
  // Only a NULL override falls back to the configuration; an empty string replaces it.
  o->api_base = (ovr && ovr->api_base) ? ovr->api_base : cfg->api_base;
  o->api_key = (ovr && ovr->api_key) ? ovr->api_key : cfg->api_key;
  o->model = (ovr && ovr->model) ? ovr->model : cfg->model;
  // The flags have no "not given" value: an override that sets only the model, with no_tls 0,
  // still turns off a configured no_tls.
  o->no_tls = ovr ? ovr->no_tls : cfg->no_tls;
  o->insecure = ovr ? ovr->insecure : cfg->insecure;
  // 0 stands for one hour; other values, negative ones included, pass unchanged.
  o->timeout_ms = cfg->timeout_ms == 0 ? 3600000 : cfg->timeout_ms;
  o->supports_stream_usage = cfg->supports_stream_usage;
  o->supports_tools = cfg->supports_tools;
  o->supports_tool_choice = cfg->supports_tool_choice;
  o->supports_json_mode = cfg->supports_json_mode;
  o->supports_json_schema = cfg->supports_json_schema;
  o->supports_parallel_tool_calls = cfg->supports_parallel_tool_calls;
  o->supports_temperature = cfg->supports_temperature;
  o->supports_reasoning_effort = cfg->supports_reasoning_effort;
  o->uses_developer_role = cfg->uses_developer_role;
  o->uses_max_completion_tokens = cfg->uses_max_completion_tokens;
  o->context_limit = cfg->context_limit;
  o->context_bytes_per_token = cfg->context_bytes_per_token;
  // Empty texts become NULL so that users of the options have one form of "not set" to test.
  o->media_output_dir = or_null(cfg->media_output_dir);
  o->media_image_model = or_null(cfg->media_image_model);
  o->media_tts_model = or_null(cfg->media_tts_model);
  o->media_tts_voice = or_null(cfg->media_tts_voice);
  // 1 and -1 force the mode on or off; other values ask the capability table. That lookup uses
  // o->model, so it must come after the override was applied.
  if (cfg->api_mode == 1)
    o->api_mode = 1;
  else if (cfg->api_mode == -1)
    o->api_mode = 0;
  else
    o->api_mode = (o->model && *o->model && morvek_model_caps_get(o->model)->responses_api == 1) ? 1 : 0;
  // With a session, a missing function gives NULL and does not fall back to the shared pool, which
  // serves only calls without a session.
  if (session) {
    o->api_pool = s_session_ops.api_pool ? s_session_ops.api_pool(session) : nullptr;
    o->interrupt = s_session_ops.interrupt ? s_session_ops.interrupt(session) : nullptr;
    o->session = session;
  } else {
    o->api_pool = morvek_services_api_pool();
  }
  if (o->api_base && strstr(o->api_base, MORVEK_SERVICES_DEFAULT_HOST)) {
    o->client_header_name = "x-opencode-client";
    o->client_header_value = "morvek";
    o->request_id_header_name = "x-opencode-request";
  }
  int64_t L = cfg->context_limit;
  // The fixed sizes are what the formula below gives for a limit of 131072: 6 * 131072 + 8192 =
  // 794624 and 12 * 131072 + 8192 = 1581056.
  if (L <= 0) {
    o->sse_line_cap = 794624;
    o->sse_event_cap = 1581056;
  } else {
    // Bounding L first keeps the products far from 64-bit overflow. A limit of 128000 gives a line
    // cap of 776192 and an event cap of 1544192.
    if (L > 67108864) L = 67108864;
    int64_t line = 6 * L + 8192, event = 12 * L + 8192;
    o->sse_line_cap = (size_t)(line > kLineCapMax ? kLineCapMax : line);
    o->sse_event_cap = (size_t)(event > kEventCapMax ? kEventCapMax : event);
  }
  // The environment comes last so that it wins over the computed sizes, but it cannot exceed the
  // same maximums.
  if (size_t v = env_size("MORVEK_STREAM_LINE_MAX"))
    o->sse_line_cap = v > (size_t)kLineCapMax ? (size_t)kLineCapMax : v;
  if (size_t v = env_size("MORVEK_STREAM_EVENT_MAX"))
    o->sse_event_cap = v > (size_t)kEventCapMax ? (size_t)kEventCapMax : v;
}

void morvek_api_options_from_config(morvek_api_options_t *o, const morvek_config_t *cfg,
                                    const morvek_api_endpoint_override_t *ovr) {
  morvek_services_init_api_options(o, cfg, ovr, nullptr);
}

morvek_services_t *morvek_services_get(void) {
  // A failed allocation leaves the pointer null, so the next call tries again. There is no locking
  // here.
  if (!s_services) s_services = (morvek_services_t *)calloc(1, sizeof(morvek_services_t));
  return s_services;
}

// A separate record that does not become the process-wide one; the caller releases it with
// morvek_services_free.
morvek_services_t *morvek_services_new(void) { return (morvek_services_t *)calloc(1, sizeof(morvek_services_t)); }

void morvek_services_free(morvek_services_t *s) {
  // Freeing the shared record here would leave s_services dangling; morvek_services_shutdown
  // releases that one.
  if (!s || s == s_services) return;
  morvek_api_pool_free(s->api_pool);
  morvek_fswatch_free(s->fswatch);
  morvek_fswatch_free(s->notify_watcher);
  free(s);
}

void morvek_services_start_api_pool(int minimum, int maximum, int64_t idle_ms) {
  morvek_services_t *s = morvek_services_get();
  // While a pool exists, further calls do nothing, even with other limits; stop it first to change
  // them.
  if (!s || s->api_pool) return;
  s->api_pool = morvek_api_pool_new(minimum, maximum, idle_ms);
}

morvek_api_pool_t *morvek_services_api_pool(void) { return s_services ? s_services->api_pool : nullptr; }

void morvek_services_stop_api_pool(void) {
  if (!s_services) return;
  morvek_api_pool_free(s_services->api_pool);
  // Cleared so that shutdown does not free the pool twice and a later start can make a new one.
  s_services->api_pool = nullptr;
}

void morvek_services_open_fswatch(void) {
  morvek_services_t *s = morvek_services_get();
  if (!s || s->fswatch) return;
  s->fswatch = morvek_fswatch_new(0);
  // Mode 0 succeeding is silent; a message appears only for the fallback or when both modes fail.
  if (s->fswatch) return;
  s->fswatch = morvek_fswatch_new(1);
  if (s->fswatch)
    morvek_term_printf(stderr, "morvek: fswatch AUTO backend init failed at runtime; fell back to polling.\n");
  else
    morvek_term_printf(stderr,
                       "morvek: fswatch unavailable (all backends refused); fs_watch tool and hook_file_change "
                       "disabled.\n");
}

morvek_fswatch_t *morvek_services_fswatch(void) { return s_services ? s_services->fswatch : nullptr; }

void morvek_services_close_fswatch(void) {
  if (!s_services) return;
  morvek_fswatch_free(s_services->fswatch);
  s_services->fswatch = nullptr;
}

void morvek_services_open_notify_watcher(void) {
  morvek_services_t *s = morvek_services_get();
  if (!s || s->notify_watcher) return;
  s->notify_watcher = open_watcher();
  if (!s->notify_watcher) {
    morvek_term_printf(stderr, "morvek: external-notify watcher unavailable; round-start auto-notify disabled.\n");
    return;
  }
  // Only this watcher gets the default ignore rules; the one from morvek_services_open_fswatch
  // does not.
  morvek_fswatch_ignore_defaults(s->notify_watcher);
}

morvek_fswatch_t *morvek_services_notify_watcher(void) { return s_services ? s_services->notify_watcher : nullptr; }

void morvek_services_close_notify_watcher(void) {
  if (!s_services) return;
  morvek_fswatch_free(s_services->notify_watcher);
  s_services->notify_watcher = nullptr;
}

void **morvek_services_slot4(void) {
  morvek_services_t *s = morvek_services_get();
  // Points into the shared record, so it must not be kept past morvek_services_shutdown.
  return s ? &s->slot4 : nullptr;
}

void **morvek_services_slot5(void) {
  morvek_services_t *s = morvek_services_get();
  return s ? &s->slot5 : nullptr;
}

void morvek_services_clear_slot4(void) {
  // Only forgets the pointer; whatever it referred to is not freed, here or at shutdown.
  if (s_services) s_services->slot4 = nullptr;
}

void morvek_services_clear_slot5(void) {
  if (s_services) s_services->slot5 = nullptr;
}

void morvek_services_shutdown(void) {
  morvek_services_t *s = s_services;
  // Detached before anything is freed, so the getters return NULL from here on. A later
  // morvek_services_get starts a fresh record.
  s_services = nullptr;
  if (!s) return;
  morvek_api_pool_free(s->api_pool);
  morvek_fswatch_free(s->fswatch);
  morvek_fswatch_free(s->notify_watcher);
  free(s);
}

int morvek_services_max_rounds(const morvek_config_t *cfg, int32_t run_max_rounds) {
  if (run_max_rounds > 0) return run_max_rounds;
  if (cfg && cfg->max_rounds > 0) return cfg->max_rounds;
  return 100;
}

int morvek_services_load_config(morvek_config_t *cfg) {
  if (!cfg) return -1011;
  int rc = morvek_config_load(morvek_config_path(), cfg);
  // Only this code is turned into defaults and success; any other load error reaches the caller.
  if (rc == -1010) {
    morvek_config_defaults(cfg);
    return 0;
  }
  return rc;
}

// Reloads the user's file into a temporary record, copies the one field from `live` and saves the
// result, so other live changes stay out of the file.
int morvek_services_persist_config_field(const morvek_config_key_t *key, const morvek_config_t *live) {
  if (!key || !live) return -1011;
  auto *fresh = (morvek_config_t *)calloc(1, sizeof(morvek_config_t));
  if (!fresh) return -12;
  // The user's file alone: project settings must not be written into it.
  int rc = morvek_config_load_ex(morvek_config_path(), fresh, MORVEK_CONFIG_LOAD_USER_ONLY);
  if (rc == -1010) {
    morvek_config_defaults(fresh);
    rc = 0;
  }
  if (rc != 0) {
    free(fresh);
    return rc;
  }
  // Offsets count bytes from the start of morvek_config_t, hence the char pointers; the same
  // offset finds the field in both records.
  char *dst = (char *)fresh + key->offset;
  const char *src = (const char *)live + key->offset;
  switch (key->type) {
    case MORVEK_CONFIG_TYPE_TEXT:
      // `maximum` is the size of the text buffer with its NUL, so longer text is cut to fit; with
      // 0 the field keeps the file's value.
      if (key->maximum > 0) snprintf(dst, key->maximum, "%s", src);
      break;
    case MORVEK_CONFIG_TYPE_BOOL:
      *dst = *src;
      break;
    case MORVEK_CONFIG_TYPE_INT:
    case MORVEK_CONFIG_TYPE_PERM:
    case MORVEK_CONFIG_TYPE_SANDBOX:
      // All three types are copied as four bytes, so their fields must be that wide.
      memcpy(dst, src, sizeof(int32_t));
      break;
    default:
      break;
  }
  rc = morvek_config_save(morvek_config_path(), fresh);
  free(fresh);
  return rc;
}

// Shared services and API options: the per-call endpoint options built from
// the configuration, the process-wide record of long-lived objects (API
// worker pool, file watchers) and three small configuration helpers.
// Options only borrow texts; nothing here copies or prints the API key.
#pragma once
#include <stdint.h>

#include "net/api.h"
#include "net/api_pool.h"
#include "runtime/config/config.h"
#include "runtime/platform/fswatch.h"

// Host of the built-in default endpoint: requests to it carry the client and
// request-id headers.
#define MORVEK_SERVICES_DEFAULT_HOST "zen.zaridova.ai"

enum {
  MORVEK_SERVICES_LINE_CAP_MAX = 67108864,
  MORVEK_SERVICES_EVENT_CAP_MAX = 134217728,
};

struct morvek_api_endpoint_override_t {
  const char *api_base, *api_key, *model;  // NULL: the configuration's
  uint8_t no_tls, insecure;                // always replace the configuration's
};

// What the options need of a session; the session module registers it.
struct morvek_services_session_ops_t {
  morvek_api_pool_t *(*api_pool)(morvek_session_t *session);
  volatile int *(*interrupt)(morvek_session_t *session);
};
void morvek_services_set_session_ops(const morvek_services_session_ops_t *ops);

void morvek_services_init_api_options(morvek_api_options_t *opts, const morvek_config_t *cfg,
                                      const morvek_api_endpoint_override_t *ovr, morvek_session_t *session);
void morvek_api_options_from_config(morvek_api_options_t *opts, const morvek_config_t *cfg,
                                    const morvek_api_endpoint_override_t *ovr);

struct morvek_services_t {
  morvek_api_pool_t *api_pool;
  morvek_fswatch_t *fswatch;
  morvek_fswatch_t *notify_watcher;
  void *slot4, *slot5;
};

// The process-wide record, made on first use (NULL when memory runs out).
// Main thread only.
morvek_services_t *morvek_services_get(void);
morvek_services_t *morvek_services_new(void);
// Frees a record of morvek_services_new with its pool and watchers; NULL and
// the process-wide record are ignored.
void morvek_services_free(morvek_services_t *s);
void morvek_services_start_api_pool(int minimum, int maximum, int64_t idle_ms);
morvek_api_pool_t *morvek_services_api_pool(void);
void morvek_services_stop_api_pool(void);
void morvek_services_open_fswatch(void);
morvek_fswatch_t *morvek_services_fswatch(void);
void morvek_services_close_fswatch(void);
void morvek_services_open_notify_watcher(void);
morvek_fswatch_t *morvek_services_notify_watcher(void);
void morvek_services_close_notify_watcher(void);
void **morvek_services_slot4(void);
void **morvek_services_slot5(void);
void morvek_services_clear_slot4(void);
void morvek_services_clear_slot5(void);
void morvek_services_shutdown(void);

// Round limit of one run: the run's own limit when positive, else the
// configuration's max_rounds when positive, else 100.
int morvek_services_max_rounds(const morvek_config_t *cfg, int32_t run_max_rounds);
// Loads the configuration; a missing file gives the defaults and 0. -1011 for NULL.
int morvek_services_load_config(morvek_config_t *cfg);
// Writes one setting of the live record to the file, leaving the others as
// the file has them. The save result, or a load error (-1011 for NULL).
int morvek_services_persist_config_field(const morvek_config_key_t *key, const morvek_config_t *live);

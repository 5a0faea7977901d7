// Runtime settings shared across the program (verbosity, default permission
// and plan modes, provider table). The scalar settings are atomic so any
// thread may read them; nothing here allocates or prints.
#include "runtime/config/settings.h"

#include <string.h>

#include <atomic>

static std::atomic<int> s_verbose{0};
static std::atomic<int> s_permission_mode{MORVEK_PERM_ASK};
static std::atomic<int> s_plan_mode{0};
static morvek_provider_t s_providers[MORVEK_CONFIG_MAX_PROVIDERS];
static size_t s_provider_count = 0;

int morvek_settings_get_verbose(void) { return s_verbose.load(); }
void morvek_settings_set_verbose(int level) { s_verbose.store(level); }

const char *morvek_settings_verbose_name(int level) {
  if (level >= MORVEK_VERBOSE_DEBUG) return "debug";
  if (level == MORVEK_VERBOSE_INFO) return "info";
  return "off";
}

int morvek_settings_get_permission_mode(void) { return s_permission_mode.load(); }
void morvek_settings_set_permission_mode(int mode) { s_permission_mode.store(mode); }
int morvek_settings_get_plan_mode(void) { return s_plan_mode.load(); }
void morvek_settings_set_plan_mode(int on) { s_plan_mode.store(on ? 1 : 0); }

void morvek_settings_set_providers(const morvek_provider_t *providers, size_t n) {
  if (!providers) n = 0;
  if (n > MORVEK_CONFIG_MAX_PROVIDERS) n = MORVEK_CONFIG_MAX_PROVIDERS;
  if (n) memcpy(s_providers, providers, n * sizeof(*providers));
  s_provider_count = n;
}

const morvek_provider_t *morvek_settings_get_providers(size_t *count) {
  if (count) *count = s_provider_count;
  return s_provider_count ? s_providers : nullptr;
}

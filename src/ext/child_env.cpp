// Builds a child server's environment: the inherited variables minus
// credentials, then its configured pairs. Built in the parent, before the
// spawn, so the child does no allocation.
#include "ext/child_env.h"

#include <string.h>

#include <string_view>

#include "runtime/config/settings.h"
#include "tools/shell/shell.h"

extern char **environ;

namespace {

bool usable_pair(const char *name, const char *value) {
  return name && *name && !strchr(name, '=') && value;
}

// True when a later pair sets the same name, so only the last one is kept.
bool set_later(const char *const *names, const char *const *values, size_t count, size_t j) {
  for (size_t k = j + 1; k < count; k++)
    if (usable_pair(names[k], values[k]) && strcmp(names[k], names[j]) == 0) return true;
  return false;
}

bool provider_key_name(std::string_view name, const morvek_provider_t *providers, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (providers[i].api_key_env[0] && name == providers[i].api_key_env) return true;
  return false;
}

}  // namespace

char **morvek_ext_child_env(morvek_arena_t *arena, const char *const *names, const char *const *values,
                            size_t count) {
  if (!arena) return nullptr;
  if (!names || !values) count = 0;
  size_t nproviders = 0;
  const morvek_provider_t *providers = morvek_settings_get_providers(&nproviders);
  if (!providers) nproviders = 0;
  size_t base = 0;
  while (environ && environ[base]) base++;
  auto **env = static_cast<char **>(morvek_arena_alloc(arena, (base + count + 1) * sizeof(char *)));
  if (!env) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < base; i++) {
    const char *eq = strchr(environ[i], '=');
    if (!eq) continue;
    std::string_view name(environ[i], static_cast<size_t>(eq - environ[i]));
    bool replaced = false;
    for (size_t j = 0; j < count && !replaced; j++) replaced = usable_pair(names[j], values[j]) && name == names[j];
    if (replaced || provider_key_name(name, providers, nproviders)) continue;
    // The filter takes a C string: short names are copied on the stack.
    char local[256];
    const char *cname = local;
    if (name.size() < sizeof local) {
      memcpy(local, name.data(), name.size());
      local[name.size()] = '\0';
    } else if (!(cname = morvek_arena_strndup(arena, name.data(), name.size()))) {
      return nullptr;
    }
    if (morvek_bash_env_name_blocked(cname)) continue;
    env[n++] = environ[i];
  }
  for (size_t j = 0; j < count; j++) {
    if (!usable_pair(names[j], values[j]) || set_later(names, values, count, j)) continue;
    char *kv = morvek_arena_printf(arena, "%s=%s", names[j], values[j]);
    if (!kv) return nullptr;
    env[n++] = kv;
  }
  env[n] = nullptr;
  return env;
}

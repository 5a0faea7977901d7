// The REPL's endpoint commands: /model, /models, /provider and /api-base,
// with the one endpoint refresh they (and /setup) end in. Saves write one
// key over the user's file as it stands, never the running record.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/conversation.h"
#include "agent/session.h"
#include "cli/entry.h"
#include "cli/presets.h"
#include "cli/repl.h"
#include "cli/repl_endpoint.h"
#include "cli/setup.h"
#include "cli/subcommands.h"
#include "net/api_models.h"
#include "net/model_caps.h"
#include "net/services.h"
#include "runtime/config/config.h"
#include "runtime/config/settings.h"
#include "runtime/core/arena.h"
#include "runtime/term/term.h"
#include "ui/footer.h"
#include "ui/picker.h"

namespace {

void copy_text(char *dst, size_t cap, const char *src) { snprintf(dst, cap, "%s", src ? src : ""); }

const morvek_provider_t *find_section(const char *name) {
  size_t n = 0;
  const morvek_provider_t *t = morvek_settings_get_providers(&n);
  for (size_t i = 0; t && name && i < n; i++)
    if (strcmp(t[i].name, name) == 0) return &t[i];
  return nullptr;
}

void not_found(const char *name) {
  size_t n = 0;
  const morvek_provider_t *t = morvek_settings_get_providers(&n);
  const morvek_provider_t *near = t && n ? morvek_config_closest_provider(name, t, n) : nullptr;
  if (near)
    printf("provider '%s' not found. Did you mean '%s'?\n", name, near->name);
  else
    printf("provider '%s' not found\n", name);
}

void footer_redraw(void) {
  if (morvek_footer_is_installed()) morvek_footer_redraw();
}

int picker(const char *title, const char *hint, const morvek_picker_item_t *items, size_t n, int focus,
           const morvek_repl_t *r) {
  morvek_picker_t p;
  memset(&p, 0, sizeof p);
  p.title = title;
  p.hint = hint;
  p.items = items;
  p.count = n;
  p.default_index = focus;
  p.input_fd = morvek_repl_mirror_input_fd(r);
  p.host = r->session;
  int rc = morvek_picker_run(&p);
  footer_redraw();
  return rc;
}

// Applies a section by name: 0, or -1 after the not-found line.
int apply_section(morvek_repl_t *r, const char *name) {
  size_t n = 0;
  const morvek_provider_t *t = morvek_settings_get_providers(&n);
  if (!t || morvek_config_apply_provider(r->config, t, n, name) != 0) {
    not_found(name);
    return -1;
  }
  copy_text(r->config->provider, sizeof r->config->provider, name);
  return 0;
}

void provider_use(morvek_repl_t *r, const char *name) {
  if (!r || !r->config || !name || !*name) {
    fputs("Usage: /provider use <name>\n", stdout);
    return;
  }
  if (apply_section(r, name) != 0) return;
  morvek_repl_endpoint_refresh(r, 1);
  int rc = morvek_config_set_persist(morvek_config_path(), r->config, "provider", name);
  if (rc == MORVEK_CONFIG_EPARSE)
    fputs("Switched in-memory but config load failed \xe2\x80\x94 not persisted.\n", stdout);
  else if (rc != 0)
    fputs("Switched in-memory but config save failed.\n", stdout);
  else
    printf("Active provider \xe2\x86\x92 %s (model=%s) [persisted]\n", name, r->model_name);
  copy_text(r->config->provider, sizeof r->config->provider, name);
  footer_redraw();
}

void provider_list(const morvek_repl_t *r) {
  size_t n = 0;
  const morvek_provider_t *t = morvek_settings_get_providers(&n);
  if (!t || n == 0) {
    fputs("No providers registered. Run /provider add to create one.\n", stdout);
    return;
  }
  const char *active = r && r->config ? r->config->provider : "";
  for (size_t i = 0; i < n; i++) {
    bool is_active = active[0] && strcmp(active, t[i].name) == 0;
    char source[96];
    int usable = 0;
    morvek_config_key_source(&t[i], source, sizeof source, &usable);
    if (is_active) morvek_term_write_style(stdout, usable ? 5 : 1);
    printf("%s%-16s %-32s %-16s %s", is_active ? "* " : "  ", t[i].name, t[i].api_base[0] ? t[i].api_base : "(unset)",
           t[i].model, source);
    morvek_term_write_reset(stdout);
    fputc('\n', stdout);
  }
}

void provider_pick(morvek_repl_t *r) {
  size_t n = 0;
  const morvek_provider_t *t = morvek_settings_get_providers(&n);
  if (!t || n == 0 || !isatty(0) || !isatty(1)) {
    provider_list(r);
    return;
  }
  char desc[MORVEK_CONFIG_MAX_PROVIDERS][800];
  morvek_picker_item_t items[MORVEK_CONFIG_MAX_PROVIDERS];
  int focus = 0;
  const char *active = r->config ? r->config->provider : "";
  for (size_t i = 0; i < n && i < MORVEK_CONFIG_MAX_PROVIDERS; i++) {
    bool is_active = active[0] && strcmp(active, t[i].name) == 0;
    char source[64];
    int usable = 0;
    morvek_config_key_source(&t[i], source, sizeof source, &usable);
    snprintf(desc[i], sizeof desc[i], "%s%s  %s  %s", is_active ? "(current) " : "",
             t[i].api_base[0] ? t[i].api_base : "(unset)", t[i].model[0] ? t[i].model : "(unset)", source);
    items[i] = {t[i].name, desc[i], nullptr, 0, 0};
    if (is_active) focus = static_cast<int>(i);
  }
  int rc = picker("Select a provider", "\xe2\x86\x91\xe2\x86\x93/jk move \xc2\xb7 Enter select \xc2\xb7 q/Esc cancel",
                  items, n, focus, r);
  if (rc >= 0) {
    char name[64];
    copy_text(name, sizeof name, t[rc].name);
    provider_use(r, name);
  } else if (rc == MORVEK_PICKER_NOTTY) {
    provider_list(r);
  }
}

const morvek_provider_t *named_or_active(const morvek_repl_t *r, const char *name, const char *usage) {
  if (!name || !*name) name = r->config ? r->config->provider : nullptr;
  if (!name || !*name) {
    printf("%s   (no active provider \xe2\x80\x94 pass a name)\n", usage);
    return nullptr;
  }
  const morvek_provider_t *p = find_section(name);
  if (!p) not_found(name);
  return p;
}

const char *tri(int32_t v) { return v == 1 ? "on" : v == -1 ? "off" : "auto"; }

void provider_test(const morvek_provider_t *p) {
  morvek_api_options_t o;
  morvek_cli_probe_begin(p, "Testing [provider %s]\n", " (NOT SET)", &o);
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_model_list_t list;
  int rc = arena ? morvek_api_list_models(&o, arena.get(), &list) : -12;
  if (rc != 0) {
    printf("  /v1/models FAILED (rc=%d)\n", rc);
    return;
  }
  printf("  /v1/models OK \xe2\x80\x94 %zu model(s)\n", list.count);
  for (size_t i = 0; i < list.count && i < 5; i++) printf("    - %s\n", list.ids[i]);
  if (list.count > 5) printf("    ... (+%zu more)\n", list.count - 5);
  printf("  capability: tools=%s, temperature=%s, api_mode=%s\n", tri(p->supports_tools), tri(p->supports_temperature),
         p->api_mode == 1 ? "responses" : p->api_mode == -1 ? "chat" : "auto");
}

void reload_sections(void) { morvek_main_reload_providers(); }

void provider_remove(morvek_repl_t *r, const char *name) {
  if (!name || !*name) {
    fputs("Usage: /provider remove <name>\n", stdout);
    return;
  }
  char *message = nullptr;
  int rc = morvek_config_remove_provider(nullptr, name, 0, &message);
  free(message);
  reload_sections();
  if (rc != 0) {
    printf("remove failed (%d)\n", rc);
    return;
  }
  if (r->config && strcmp(r->config->provider, name) == 0) {
    r->config->provider[0] = '\0';
    (void)morvek_config_set_persist(morvek_config_path(), r->config, "provider", "");  // failures stay silent
  }
  printf("Removed [provider %s]\n", name);
}

// The first word of `args` (cut to 15 bytes) and the rest after blanks.
const char *split_verb(const char *args, char verb[16]) {
  size_t n = 0;
  const char *p = args;
  while (*p && *p != ' ' && *p != '\t') {
    if (n < 15) verb[n++] = *p;
    p++;
  }
  verb[n] = '\0';
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

}  // namespace

void morvek_repl_sync_context(morvek_repl_t *r) {
  if (!r || !r->conversation) return;
  morvek_model_caps_t caps;
  memset(&caps, 0, sizeof caps);
  morvek_agent_resolve_caps(&r->api, &caps);
  if (caps.context_window > 0) morvek_conv_set_context_window(r->conversation, static_cast<size_t>(caps.context_window));
  if (r->config && r->config->context_bytes_per_token > 0)
    morvek_conv_set_bytes_per_token(r->conversation, static_cast<size_t>(r->config->context_bytes_per_token));
}

void morvek_repl_endpoint_refresh(morvek_repl_t *r, int rebuild) {
  if (!r) return;
  if (rebuild && r->config) {
    morvek_http_pool_t *pool = r->api.http_pool;
    morvek_services_init_api_options(&r->api, r->config, nullptr, r->session);
    r->api.http_pool = pool;
  }
  if (r->api.model != r->model_name) {
    copy_text(r->model_name, sizeof r->model_name, r->api.model);
    r->api.model = r->model_name;
  }
  morvek_footer_state()->api_status = MORVEK_FOOTER_API_NONE;
  morvek_api_prefetch_model_info(&r->api);
  morvek_repl_sync_context(r);
}

void morvek_repl_set_model(morvek_repl_t *r, const char *name) {
  if (!r || !name) return;
  copy_text(r->model_name, sizeof r->model_name, name);
  r->api.model = r->model_name;
  morvek_repl_endpoint_refresh(r, 0);
  if (!r->config) {
    printf("Model: %s\n", r->model_name);
  } else if (morvek_config_set_persist(morvek_config_path(), r->config, "model", r->model_name) != 0) {
    printf("Model: %s  (persist failed \xe2\x80\x94 applies to this session only)\n", r->model_name);
  } else if (r->config->provider[0]) {
    printf("Model: %s  (saved to [provider %s])\n", r->model_name, r->config->provider);
  } else {
    printf("Model: %s  (saved to ~/.config/morvek/config)\n", r->model_name);
  }
  footer_redraw();
}

int morvek_slash_model(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return 0;
  char name[128];
  copy_text(name, sizeof name, args);
  size_t len = strlen(name);
  while (len > 0 && strchr(" \t\r\n", name[len - 1])) name[--len] = '\0';
  size_t lead = strspn(name, " \t");
  if (name[lead]) {
    morvek_repl_set_model(r, name + lead);
    return 0;
  }
  const char *current = r->api.model && *r->api.model ? r->api.model : "(unset)";
  if (!(args && *args) && isatty(0) && isatty(1)) {
    morvek_arena_ptr arena(morvek_arena_new(0));
    if (!arena) return -1;
    morvek_api_model_list_t list;
    int rc = morvek_api_list_models(&r->api, arena.get(), &list);
    if (rc != 0 || list.count == 0) {
      printf("Model list query failed (%d) \xe2\x80\x94 type directly: /model <name>\n", rc);
      return 0;
    }
    auto *items = static_cast<morvek_picker_item_t *>(calloc(list.count, sizeof(morvek_picker_item_t)));
    if (!items) return -1;
    int focus = 0;
    for (size_t i = 0; i < list.count; i++) {
      bool cur = strcmp(list.ids[i], current) == 0;
      items[i] = {list.ids[i], cur ? "(current)" : "", nullptr, 0, 0};
      if (cur) focus = static_cast<int>(i);
    }
    int chosen = picker("Select a model", "Up/Down/jk move * Enter select * q/Esc cancel", items, list.count, focus, r);
    if (chosen >= 0) {
      char picked[128];
      copy_text(picked, sizeof picked, list.ids[chosen]);
      free(items);
      morvek_repl_set_model(r, picked);
      return 0;
    }
    free(items);
    if (chosen == MORVEK_PICKER_NOTTY) printf("Model: %s\n", current);
    return 0;
  }
  printf("Model: %s\n", current);
  return 0;
}

int morvek_slash_models(const char *, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return 0;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return -1;
  morvek_api_model_list_t list;
  int rc = morvek_api_list_models(&r->api, arena.get(), &list);
  if (rc != 0) {
    printf("Model list query failed (%d).\n", rc);
    return 0;
  }
  morvek_cli_print_models(stdout, &list);
  return 0;
}

int morvek_slash_api_base(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->config) {
    fputs("no config handle\n", stderr);
    return 0;
  }
  if (!args || !*args) {
    printf("API base URL: %s\n", r->config->api_base[0] ? r->config->api_base : MORVEK_CONFIG_DEFAULT_API_BASE);
    return 0;
  }
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(args); *p; p++) {
    if (*p < 0x20 || *p == 0x7f) {
      fprintf(stderr, "API base URL contains a control character (0x%02x).\n", *p);
      return 0;
    }
  }
  int rc = morvek_config_set_persist(morvek_config_path(), r->config, "api_base", args);
  morvek_repl_endpoint_refresh(r, 1);
  if (rc != 0)
    printf("API base URL \xe2\x86\x92 %s (save failed)\n", r->config->api_base);
  else if (r->config->provider[0])
    printf("API base URL \xe2\x86\x92 %s (saved to [provider %s])\n", r->config->api_base, r->config->provider);
  else
    printf("API base URL \xe2\x86\x92 %s (saved)\n", r->config->api_base);
  footer_redraw();
  return 0;
}

int morvek_slash_provider(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return 0;
  if (!args) args = "";
  char verb[16];
  const char *rest = split_verb(args, verb);
  auto is = [&](const char *v) { return strcmp(verb, v) == 0; };
  if (!verb[0]) {
    provider_pick(r);
  } else if (is("list")) {
    provider_list(r);
  } else if (is("presets")) {
    morvek_provider_presets_print(stdout);
  } else if (is("add")) {
    morvek_provider_add_wizard(r->config, isatty(0), 0, 1, morvek_repl_mirror_input_fd(r));
    reload_sections();
  } else if (is("edit")) {
    if (!*rest) {
      fputs("Usage: /provider edit <name>\n", stdout);
    } else {
      morvek_setup_edit_provider(r->config, rest, isatty(0), 1, morvek_repl_mirror_input_fd(r));
      reload_sections();
    }
  } else if (is("remove")) {
    provider_remove(r, rest);
  } else if (is("test")) {
    if (const morvek_provider_t *p = named_or_active(r, rest, "Usage: /provider test [<name>]")) {
      morvek_provider_t copy = *p;
      provider_test(&copy);
      explicit_bzero(&copy, sizeof copy);
    }
  } else if (is("show")) {
    if (const morvek_provider_t *p = named_or_active(r, rest, "Usage: /provider show [<name>]"))
      morvek_config_show_provider(stdout, p);
  } else if (is("use")) {
    provider_use(r, rest);
  } else if (!r->config) {
    fputs("no config handle\n", stdout);
  } else if (apply_section(r, args) == 0) {
    morvek_repl_endpoint_refresh(r, 1);
    printf("provider \xe2\x86\x92 %s (model=%s)  [session only \xe2\x80\x94 use /provider use %s to persist]\n", args,
           r->model_name, args);
  }
  return 0;
}

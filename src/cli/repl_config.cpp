// /config in the REPL: any key of the table read, set or reset in the
// running configuration and written at once, one key over the user's file
// as it stands (endpoint keys into the active provider's section).
#include <stdio.h>
#include <string.h>

#include "cli/repl.h"
#include "cli/repl_endpoint.h"
#include "net/services.h"
#include "runtime/config/config.h"
#include "ui/footer.h"

namespace {

// shown() writes with this limit whatever buffer it is given, so each buffer passed to it must
// have this size.
enum { kValueCap = 4200 };

// Setting one of these keys takes the branch that writes into the active provider's section; other
// keys go through morvek_repl_config_persist.
bool is_endpoint_key(const char *key) {
  return strcmp(key, "api_base") == 0 || strcmp(key, "model") == 0 || strcmp(key, "no_tls") == 0 ||
         strcmp(key, "insecure") == 0;
}

// A value that cannot be formatted becomes an empty string, so callers can print buf without a
// check.
void shown(const morvek_config_key_t *k, const morvek_config_t *cfg, char *buf) {
  if (morvek_config_format_value(k, cfg, 1, buf, kValueCap) != 0) buf[0] = '\0';
}

void footer_redraw(void) {
  if (morvek_footer_is_installed()) morvek_footer_redraw();
}

}  // namespace

// Takes one word from *p and leaves *p at the start of the next, so the caller can use the rest as
// it stands. From "set model a b" two calls take "set" and "model" and leave "a b". cap must be at
// least 1.
void morvek_repl_take_word(const char **p, char *out, size_t cap) {
  const char *s = *p;
  while (*s == ' ' || *s == '\t') s++;
  size_t n = 0;
  while (*s && *s != ' ' && *s != '\t') {
    // One byte is kept for the terminator. An overlong word is cut in out but still consumed
    // whole, so its remainder is not taken for the next word.
    if (n + 1 < cap) out[n++] = *s;
    s++;
  }
  out[n] = '\0';
  while (*s == ' ' || *s == '\t') s++;
  *p = s;
}

// Expects the new value to be in r->config already; this saves that one field, then reports it.
// The verb is more than wording: "saved" also allows the shadowing note at the end.
void morvek_repl_config_persist(morvek_repl_t *r, const morvek_config_key_t *k, const char *verb) {
  if (morvek_services_persist_config_field(k, r->config) != 0) {
    fputs("save failed\n", stdout);
    return;
  }
  // The endpoint in use has to follow the configuration too, and it is refreshed before the footer
  // is drawn again.
  if (k->group == MORVEK_CONFIG_APPLY_ENDPOINT) {
    morvek_repl_endpoint_refresh(r, 1);
    footer_redraw();
  }
  char value[kValueCap];
  shown(k, r->config, value);
  // A key belongs to one group, so at most one of these notes applies.
  const char *note = nullptr;
  if (k->group == MORVEK_CONFIG_APPLY_PROVIDER) note = "(use /provider <name>)";
  if (k->group == MORVEK_CONFIG_APPLY_RESTART)
    note = strcmp(k->name, "instructions") == 0
               ? "(takes effect on next morvek start \xe2\x80\x94 system prompt is built once at startup)"
               : "(takes effect on next morvek start)";
  if (k->group == MORVEK_CONFIG_APPLY_SESSION_END) note = "(runs on next session exit)";
  if (note)
    printf("%s: %s = %s   %s\n", verb, k->name, value, note);
  else
    printf("%s: %s = %s\n", verb, k->name, value);
  const char *p = r->config->provider;
  // A reset prints no such note. From /config itself only context_limit gets here as "saved":
  // api_base and model have their own branch, and setting api_key is refused.
  if (strcmp(verb, "saved") == 0 && p[0] &&
      (strcmp(k->name, "api_base") == 0 || strcmp(k->name, "api_key") == 0 || strcmp(k->name, "model") == 0 ||
       strcmp(k->name, "context_limit") == 0))
    printf("Note: shadowed by [provider %s]. Use /provider edit %s to change the effective %s.\n", p, p, k->name);
}

int morvek_slash_config(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->config) {
    fputs("no config handle\n", stderr);
    return 0;
  }
  const char *p = args ? args : "";
  char verb[32], key[64];
  morvek_repl_take_word(&p, verb, sizeof verb);
  morvek_repl_take_word(&p, key, sizeof key);
  // The value is the whole rest of the line, so it may contain blanks.
  const char *value = p;
  char buf[kValueCap];
  size_t count = 0;
  const morvek_config_key_t *keys = morvek_config_keys(&count);
  if (!verb[0] || strcmp(verb, "list") == 0) {
    for (size_t i = 0; i < count; i++) {
      shown(&keys[i], r->config, buf);
      printf("%-25s = %s\n", keys[i].name, buf);
    }
    return 0;
  }
  if (strcmp(verb, "keys") == 0) {
    for (size_t i = 0; i < count; i++) printf("%s\n", keys[i].name);
    return 0;
  }
  bool get = strcmp(verb, "get") == 0, set = strcmp(verb, "set") == 0, unset = strcmp(verb, "unset") == 0;
  if (!get && !set && !unset) {
    fputs("Usage: /config [list|keys|get <key>|set <key> <value>|unset <key>]\n", stdout);
    return 0;
  }
  // An empty value cannot be set; unset is the way back to the default.
  if (!key[0] || (set && !*value)) {
    printf("Usage: /config %s\n", get ? "get <key>" : set ? "set <key> <value>" : "unset <key>");
    return 0;
  }
  // Checked before the lookup and before anything is changed, so the key's text reaches neither
  // the configuration nor the output.
  if (set && strcmp(key, "api_key") == 0) {
    fputs("Refusing to set api_key in REPL (would leak to scrollback).\nUse:  morvek setup                          "
          "(interactive, no echo)\n      morvek config set api_key <token>     (writes to file directly)\n      or "
          "set OPENAI_API_KEY env var and restart.\n",
          stdout);
    return 0;
  }
  const morvek_config_key_t *k = morvek_config_find_key(key);
  if (!k) {
    printf("Unknown key: %s\n", key);
    return 0;
  }
  if (get) {
    shown(k, r->config, buf);
    printf("%s\n", buf);
    return 0;
  }
  // Reading the provider was answered above; set and unset only print directions, because
  // switching also involves the endpoint, key and model.
  if (k->group == MORVEK_CONFIG_APPLY_PROVIDER) {
    if (set)
      printf("Use /provider %s   (sets active provider and applies its endpoint/key/model in this session).\n", value);
    else
      fputs("Use:  morvek config unset provider   (then restart morvek to fall back to global "
            "api_base/api_key/model).\n",
            stdout);
    return 0;
  }
  // This stands before the endpoint branch, so endpoint keys are reset here as well and get their
  // refresh from the persist step.
  if (unset) {
    morvek_config_reset_key(k, r->config);
    morvek_repl_config_persist(r, k, "reset");
    return 0;
  }
  if (is_endpoint_key(key)) {
    int rc = morvek_config_set_persist(morvek_config_path(), r->config, key, value);
    if (rc != 0) {
      // These three codes mean that the value was refused; other codes are reported with their own
      // text.
      bool refused = rc == MORVEK_CONFIG_EINVAL || rc == MORVEK_CONFIG_ERANGE || rc == MORVEK_CONFIG_ETOOLONG;
      printf("save failed: %s\n", refused ? "(invalid value)" : morvek_config_strerror(rc));
      return 0;
    }
    morvek_repl_endpoint_refresh(r, 1);
    // The value is formatted from the configuration after the save, so the line shows what was
    // stored and not what was typed.
    shown(k, r->config, buf);
    if (r->config->provider[0])
      printf("saved: %s = %s   (in [provider %s])\n", key, buf, r->config->provider);
    else
      printf("saved: %s = %s\n", key, buf);
    footer_redraw();
    return 0;
  }
  // A refused value ends here, before anything is written to the file.
  if (morvek_config_set_value(k, r->config, value) != 0) {
    printf("Invalid value for %s: %s\n", key, value);
    return 0;
  }
  morvek_repl_config_persist(r, k, "saved");
  return 0;
}

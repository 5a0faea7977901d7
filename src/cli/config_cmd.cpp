// The init, config, model and api-base subcommands. Writes go through the
// user-file-only paths of the configuration module: environment values,
// project settings and the applied provider's values never reach the file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cli/subcommands.h"
#include "ext/instructions.h"
#include "net/services.h"
#include "runtime/config/config.h"

namespace {

// Size of the stack buffers that hold one formatted value. When formatting fails, set and unset
// print an empty value, get ends with 70 and list leaves the key out.
enum { kValueCap = 4200 };

const char kConfigUsage[] =
    "Usage: morvek config get <key>\n       morvek config set <key> <value>\n       morvek config unset <key>\n"
    "       morvek config list\n       morvek config keys\n";

// One heap record: the configuration is some 11 KB.
struct fresh_config {
  // Zero-filled, and null when memory runs out, so users test cfg before they touch it.
  morvek_config_t *cfg = static_cast<morvek_config_t *>(calloc(1, sizeof(morvek_config_t)));
  // Wipes the key before the memory goes back to the heap. explicit_bzero is used because a plain
  // memset right before free may be optimised away. The struct owns its record and must not be
  // copied, or both copies would free it.
  ~fresh_config() {
    if (cfg) explicit_bzero(cfg->api_key, sizeof cfg->api_key);
    free(cfg);
  }
};

// Decides only the wording of the "saved" line: with a provider active, these keys are reported as
// stored in that provider's section.
bool is_endpoint_key(const char *key) {
  static const char *const keys[] = {"api_base", "api_key", "model", "no_tls", "insecure"};
  for (const char *k : keys)
    if (strcmp(k, key) == 0) return true;
  return false;
}

// Tells a value the configuration module turned down from a failed load or save. config_set
// answers the first with 2, as a usage mistake.
bool is_value_refusal(int rc) {
  return rc == MORVEK_CONFIG_EINVAL || rc == MORVEK_CONFIG_ERANGE || rc == MORVEK_CONFIG_ETOOLONG;
}

// Returns an exit status, not the module's error code, so callers can hand it straight back.
int load_fresh(morvek_config_t *cfg) {
  int rc = morvek_services_load_config(cfg);
  if (rc != 0) {
    fprintf(stderr, "morvek config: load failed: %s\n", morvek_config_strerror(MORVEK_CONFIG_EPARSE));
    return 78;
  }
  return 0;
}

// Prints the complaint itself; callers only have to return 2 on null.
const morvek_config_key_t *known_key(const char *name) {
  const morvek_config_key_t *k = morvek_config_find_key(name);
  if (!k) fprintf(stderr, "morvek config: unknown key: %s\n", name);
  return k;
}

int config_set(morvek_config_t *cfg, const char *key, const char *value) {
  const morvek_config_key_t *k = known_key(key);
  if (!k) return 2;
  // Must come before the formatting below: the text shown is read back from cfg after the save,
  // not taken from the argument.
  int rc = morvek_config_set_persist(nullptr, cfg, key, value);
  if (rc != 0) {
    if (is_value_refusal(rc)) {
      fprintf(stderr, "morvek config: invalid value for %s: %s\n", key, value);
      return 2;
    }
    if (rc == MORVEK_CONFIG_EPARSE) {
      fprintf(stderr, "morvek config: load failed: %s\n", morvek_config_strerror(rc));
      return 78;
    }
    fprintf(stderr, "morvek config: save failed: %s\n", morvek_config_strerror(rc));
    return 70;
  }
  char shown[kValueCap];
  if (morvek_config_format_value(k, cfg, 1, shown, sizeof shown) != 0) shown[0] = '\0';
  // Both conditions are needed. With provider "foo" active, setting model adds "(in [provider
  // foo])", while a key outside the endpoint list gets the plain line.
  if (is_endpoint_key(key) && cfg->provider[0])
    printf("saved: %s = %s   (in [provider %s])\n", key, shown, cfg->provider);
  else
    printf("saved: %s = %s\n", key, shown);
  return 0;
}

int config_unset(morvek_config_t *cfg, const char *key) {
  const morvek_config_key_t *k = known_key(key);
  if (!k) return 2;
  // The destructor wipes and frees this copy on every return below.
  fresh_config scratch;
  if (!scratch.cfg) return 70;
  // The reset is made in a copy of the running record; only that key is
  // written, over the user's file as it stands.
  memcpy(scratch.cfg, cfg, sizeof *cfg);
  morvek_config_reset_key(k, scratch.cfg);
  int rc = morvek_services_persist_config_field(k, scratch.cfg);
  if (rc == MORVEK_CONFIG_EPARSE) {
    fprintf(stderr, "morvek config: load failed: %s\n", morvek_config_strerror(rc));
    return 78;
  }
  if (rc != 0) {
    fprintf(stderr, "morvek config: save failed: %s\n", morvek_config_strerror(rc));
    return 70;
  }
  // The running record is reset only once the file is written, so a failed save leaves it as it
  // was.
  morvek_config_reset_key(k, cfg);
  char shown[kValueCap];
  // Formatted from the reset copy, so the line shows what the key falls back to.
  if (morvek_config_format_value(k, scratch.cfg, 1, shown, sizeof shown) != 0) shown[0] = '\0';
  printf("reset: %s = %s\n", key, shown);
  return 0;
}

}  // namespace

int morvek_cli_init_cmd(void) {
  // Negative means failure, zero that the folder was already there, positive that something was
  // created. Running init again is therefore no error.
  int rc = morvek_instructions_scaffold_project("./.morvek");
  if (rc < 0) {
    fputs("morvek init: could not create ./.morvek/instructions\n", stderr);
    return 2;
  }
  if (rc == 0)
    fputs("./.morvek/instructions/ already present.\n", stdout);
  else
    fputs("Initialized ./.morvek/instructions/ \xe2\x80\x94 add .md files there for project instructions (see "
          "README.md).\n",
          stdout);
  return 0;
}

int morvek_cli_config_cmd(morvek_config_t *cfg, const char *verb, const char *key, const char *value) {
  // Arguments are checked per verb before any work: list and keys need nothing more, get and unset
  // need a key, set needs a key and a value. "config set model" alone prints the usage and gives
  // 2.
  bool ok = verb && (strcmp(verb, "list") == 0 || strcmp(verb, "keys") == 0 ||
                     ((strcmp(verb, "get") == 0 || strcmp(verb, "unset") == 0) && key) ||
                     (strcmp(verb, "set") == 0 && key && value));
  if (!ok || !cfg) {
    fputs(kConfigUsage, stderr);
    return 2;
  }
  size_t count = 0;
  const morvek_config_key_t *keys = morvek_config_keys(&count);
  // Answered from the key table before any load, so it works even when the configuration file
  // cannot be read.
  if (strcmp(verb, "keys") == 0) {
    for (size_t i = 0; i < count; i++) printf("%s\n", keys[i].name);
    return 0;
  }
  if (strcmp(verb, "set") == 0) return config_set(cfg, key, value);
  if (strcmp(verb, "unset") == 0) return config_unset(cfg, key);

  const morvek_config_key_t *k = nullptr;
  // k stays null for list, and that is how the code below tells the two verbs apart. An unknown
  // name ends here, before the load.
  if (strcmp(verb, "get") == 0 && !(k = known_key(key))) return 2;
  // get and list print a newly loaded configuration, not the caller's record, which may have
  // changed during the run.
  fresh_config fresh;
  if (!fresh.cfg) return 70;
  if (int rc = load_fresh(fresh.cfg)) return rc;
  char shown[kValueCap];
  if (k) {
    if (morvek_config_format_value(k, fresh.cfg, 1, shown, sizeof shown) != 0) {
      fprintf(stderr, "morvek config: format failed: %s\n", key);
      return 70;
    }
    printf("%s\n", shown);
    return 0;
  }
  // The name column is padded to 25 characters, so "model" is followed by 20 spaces before the
  // equals sign.
  for (size_t i = 0; i < count; i++)
    if (morvek_config_format_value(&keys[i], fresh.cfg, 1, shown, sizeof shown) == 0)
      printf("%-25s = %s\n", keys[i].name, shown);
  return 0;
}

// "VALUE   (global)" or "VALUE   (from [provider NAME])".
static int show_endpoint_value(const morvek_config_t *cfg, const char *value) {
  if (cfg->provider[0])
    printf("%s   (from [provider %s])\n", value, cfg->provider);
  else
    printf("%s   (global)\n", value);
  return 0;
}

// Saves one endpoint key where it belongs and says where.
static int save_endpoint_value(morvek_config_t *cfg, const char *command, const char *key, const char *value) {
  // Any failure here gives 70, a refused value included, whereas config_set gives 2 for that.
  int rc = morvek_config_set_persist(nullptr, cfg, key, value);
  if (rc != 0) {
    fprintf(stderr, "morvek %s: save failed: %s\n", command, morvek_config_strerror(rc));
    return 70;
  }
  if (cfg->provider[0])
    printf("%s = %s   (saved to [provider %s])\n", key, value, cfg->provider);
  else
    printf("%s = %s   (saved)\n", key, value);
  return 0;
}

int morvek_cli_model_cmd(morvek_config_t *cfg, const char *name) {
  if (!cfg) return 70;
  // Without a name the command only reads, and it shows the caller's record rather than a new
  // load.
  if (!name) return show_endpoint_value(cfg, cfg->model[0] ? cfg->model : "(unset)");
  return save_endpoint_value(cfg, "model", "model", name);
}

int morvek_cli_api_base_cmd(morvek_config_t *cfg, const char *url) {
  if (!cfg) return 70;
  if (!url) return show_endpoint_value(cfg, cfg->api_base[0] ? cfg->api_base : MORVEK_CONFIG_DEFAULT_API_BASE);
  // Bytes are read as unsigned. Where char is signed, a UTF-8 byte such as 0xc3 would be -61, fall
  // below 0x20 and be refused as a control character. The scan runs before the save, so a URL with
  // a newline (0x0a) gives 2 and nothing is written.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(url); *p; p++) {
    if (*p < 0x20 || *p == 0x7f) {
      fprintf(stderr, "api-base contains a control character (0x%02x).\n", *p);
      return 2;
    }
  }
  return save_endpoint_value(cfg, "api-base", "api_base", url);
}

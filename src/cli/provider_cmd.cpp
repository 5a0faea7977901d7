// The provider subcommand: list, presets, add, edit, use, show, test and
// remove over the [provider NAME] sections, and the probe it shares with
// doctor. Switching the active provider writes that one key over the user's
// file as it stands, so nothing else of the running record reaches it.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli/entry.h"
#include "cli/presets.h"
#include "cli/setup.h"
#include "cli/subcommands.h"
#include "net/api.h"
#include "net/api_models.h"
#include "net/services.h"
#include "runtime/config/config.h"
#include "runtime/config/settings.h"
#include "runtime/core/arena.h"
#include "runtime/term/term.h"
#include "words/opts.h"

namespace {

// Printed with status 2 when no verb matches, and also for "use" or "remove" without a name.
const char kProviderUsage[] =
    "Usage: morvek provider list\n       morvek provider presets\n       morvek provider add\n"
    "       morvek provider edit   <name>\n       morvek provider use    <name>\n"
    "       morvek provider remove <name>\n       morvek provider show   [<name>]\n"
    "       morvek provider test   [<name>]\n";

// Exact, case-sensitive search that returns the first match. The result points into the settings
// table, so it must not be used after morvek_main_reload_providers. A NULL name or an absent table
// gives NULL.
const morvek_provider_t *find_provider(const char *name) {
  size_t n = 0;
  const morvek_provider_t *t = morvek_settings_get_providers(&n);
  for (size_t i = 0; t && name && i < n; i++)
    if (strcmp(t[i].name, name) == 0) return &t[i];
  return nullptr;
}

// Unlike the helper in presets.cpp, this one accepts a NULL source and stores an empty string.
// Longer text is cut to cap - 1 bytes.
void copy_text(char *dst, size_t cap, const char *src) { snprintf(dst, cap, "%s", src ? src : ""); }

// Whole-word match only, with no abbreviations; a missing word (NULL) matches nothing.
bool is_verb(const char *a, const char *v) { return a && strcmp(a, v) == 0; }

// Writes the running record's active-provider name over the user's file.
int persist_active(const morvek_config_t *cfg) {
  // The value is taken from cfg->provider, so callers must change that field first: provider_use
  // sets the new name, provider_remove empties it.
  return morvek_services_persist_config_field(morvek_config_find_key("provider"), cfg);
}

int provider_list(const morvek_config_t *cfg) {
  size_t n = 0;
  const morvek_provider_t *t = morvek_settings_get_providers(&n);
  // Having no providers is a normal state, so the hint goes to stdout and the status is 0.
  if (!t || n == 0) {
    fputs("No providers registered. Run `morvek provider add` to create one.\n", stdout);
    return 0;
  }
  for (size_t i = 0; i < n; i++) {
    const morvek_provider_t &p = t[i];
    // The test for a non-empty active name keeps a section with an empty name from being marked
    // active when nothing is selected.
    bool active = cfg && cfg->provider[0] && strcmp(cfg->provider, p.name) == 0;
    char source[96];
    int available = 0;
    // Besides the text for the last column, this reports whether a key is available, which selects
    // the style of the active row below.
    morvek_config_key_source(&p, source, sizeof source, &available);
    if (active) morvek_term_write_style(stdout, available ? 5 : 1);
    printf("%s%-16s %-32s %-16s %s", active ? "* " : "  ", p.name, p.api_base[0] ? p.api_base : "(unset)", p.model,
           source);
    // The style is reset before the newline so that it cannot carry over into the next row.
    if (active) morvek_term_write_reset(stdout);
    fputc('\n', stdout);
  }
  return 0;
}

int provider_add(morvek_config_t *cfg, const morvek_cli_opts_t *o) {
  // Any one of these options selects the non-interactive path; with none of them the wizard runs.
  // --force alone counts as well, so it ends in the "--name is required" message rather than in
  // the wizard.
  bool flags = o->name || o->preset || o->api_key_env || o->api_base || o->api_key || o->model || o->no_tls ||
               o->insecure || o->force;
  if (!flags) {
    int rc = morvek_provider_add_wizard(cfg, isatty(0), 0, 0, -1);
    // Reloaded whatever the wizard returned, so the table in memory follows the file even after a
    // failed or abandoned run.
    morvek_main_reload_providers();
    return rc != 0 ? 2 : 0;
  }
  morvek_provider_t p;
  memset(&p, 0, sizeof p);
  // The preset is applied first so that the explicit options below can override it: --preset groq
  // --model x keeps Groq's endpoint and switches but stores model x. An unknown preset returns
  // here, before a key has been copied into p.
  if (o->preset && morvek_provider_preset_find(o->preset, &p) != 0) {
    fprintf(stderr, "morvek provider add: unknown preset '%s'.\n  Run `morvek provider presets` for the list.\n",
            o->preset);
    return 2;
  }
  // Without --name the section keeps the name the lookup gave it, which is the preset key.
  if (o->name) copy_text(p.name, sizeof p.name, o->name);
  if (o->api_base) copy_text(p.api_base, sizeof p.api_base, o->api_base);
  if (o->model) copy_text(p.model, sizeof p.model, o->model);
  // The later of the two key options wins: each clears the other.
  if (o->api_key) {
    copy_text(p.api_key, sizeof p.api_key, o->api_key);
    // Drops the variable a preset brought along: --preset openai with --api-key must not leave
    // OPENAI_API_KEY in the section beside the literal key.
    p.api_key_env[0] = '\0';
  }
  // This block runs second, so if both fields are set in o, the variable is what remains and the
  // literal key is wiped.
  if (o->api_key_env) {
    copy_text(p.api_key_env, sizeof p.api_key_env, o->api_key_env);
    explicit_bzero(p.api_key, sizeof p.api_key);
  }
  // These two switches can only be turned on here. A preset that sets no_tls, such as "local",
  // keeps it when the option is absent.
  if (o->no_tls) p.no_tls = true;
  if (o->insecure) p.insecure = true;
  // 2 is the status of the refusals below. The branches run in order, and the file is written only
  // inside the last condition, after the name, the endpoint and the duplicate check have passed.
  // That write replaces rc: 0 leads to the success branch, anything else is reported and turned
  // into 70.
  int rc = 2;
  if (!p.name[0]) {
    fputs("morvek provider add: --name <name> is required (or use --preset <preset>).\n", stderr);
  } else if (!p.api_base[0]) {
    fputs("morvek provider add: --api-base <url> is required (or use --preset to fill it in).\n", stderr);
  } else if (find_provider(p.name) && !o->force) {
    fprintf(stderr, "morvek provider add: [provider %s] already exists. Pass --force to replace it.\n", p.name);
  } else if ((rc = morvek_config_write_provider(nullptr, &p)) != 0) {
    fprintf(stderr, "morvek provider: save failed: %s\n", morvek_config_strerror(rc));
    rc = 70;
  } else {
    morvek_main_reload_providers();
    printf("Saved [provider %s] to %s\n", p.name, morvek_config_path());
  }
  // Every path past the option copying ends here, so the literal key is wiped from the stack after
  // a refusal as well as after a save.
  explicit_bzero(p.api_key, sizeof p.api_key);
  return rc;
}

int provider_use(morvek_config_t *cfg, const char *name) {
  size_t n = 0;
  const morvek_provider_t *t = morvek_settings_get_providers(&n);
  // Fills the running record from the named section. It comes before anything is saved, so an
  // unknown name leaves the file as it was.
  if (morvek_config_apply_provider(cfg, t, n, name) != 0) {
    morvek_cli_provider_not_found(name, 1);
    return 2;
  }
  // Has to precede persist_active, which writes whatever this field holds. If the save then fails,
  // the running record has already switched although the file has not.
  copy_text(cfg->provider, sizeof cfg->provider, name);
  int rc = persist_active(cfg);
  // A file that cannot be parsed gets its own status, 78, and is left alone; other save errors
  // give 70.
  if (rc == MORVEK_CONFIG_EPARSE) {
    fprintf(stderr, "config load failed: %s \xe2\x80\x94 refusing to save to avoid clobbering globals.\n",
            morvek_config_strerror(rc));
    return 78;
  }
  if (rc != 0) {
    fprintf(stderr, "config save failed: %s\n", morvek_config_strerror(rc));
    return 70;
  }
  printf("Active provider \xe2\x86\x92 %s (model=%s)\n", name, cfg->model[0] ? cfg->model : "(unset)");
  return 0;
}

int provider_remove(morvek_config_t *cfg, const char *name) {
  if (!find_provider(name)) {
    morvek_cli_provider_not_found(name, 0);
    return 2;
  }
  // The question is asked only when stdin is a terminal and auto_approve is off. A script with
  // piped input therefore removes the section without being asked.
  if (isatty(0) && !(cfg && cfg->auto_approve)) {
    printf("Remove [provider %s]? This deletes the section from %s. [y/N]: ", name, morvek_config_path());
    fflush(stdout);
    char line[8] = "";
    // Only the first character counts, so "y" and "Yes" both confirm. An empty line, any other
    // answer or end of input cancels with status 0.
    if (!fgets(line, sizeof line, stdin) || (line[0] != 'y' && line[0] != 'Y')) {
      fputs("Cancelled.\n", stdout);
      return 0;
    }
  }
  char removed[64];
  copy_text(removed, sizeof removed, name);  // the table entry goes with the reload
  int rc = morvek_config_remove_provider(nullptr, removed, 0, nullptr);
  // Runs before rc is examined, so the table matches the file on the error returns too. From here
  // on use removed, not name.
  morvek_main_reload_providers();
  if (rc == MORVEK_CONFIG_ENOTFOUND) {
    fprintf(stderr, "No config file at %s\n", morvek_config_path());
    return 2;
  }
  if (rc != 0) {
    fprintf(stderr, "remove failed: %s\n", morvek_config_strerror(rc));
    return 70;
  }
  // Without this the file would go on naming a section that no longer exists. Removing a provider
  // that is not active leaves the selection alone.
  if (cfg && strcmp(cfg->provider, removed) == 0) {
    cfg->provider[0] = '\0';
    (void)persist_active(cfg);  // the section is gone either way
  }
  printf("Removed [provider %s]\n", removed);
  return 0;
}

// show and test: the named provider, else the active one.
const morvek_provider_t *named_or_active(const morvek_config_t *cfg, const char *a2, const char *usage, int *status) {
  // An argument wins even when it is empty: "" does not fall back to the active provider but ends
  // in the usage message below.
  const char *name = a2 ? a2 : cfg ? cfg->provider : nullptr;
  if (!name || !*name) {
    fprintf(stderr, "%s   (no active provider \xe2\x80\x94 pass a name)\n", usage);
    *status = 2;
    // A NULL return goes with status 2, which the caller passes on as its own exit status. On
    // success status is not touched, so callers set it beforehand.
    return nullptr;
  }
  const morvek_provider_t *p = find_provider(name);
  if (!p) {
    morvek_cli_provider_not_found(name, 0);
    *status = 2;
  }
  return p;
}

}  // namespace

// Returns -1 to mean "carry on" and 2 to mean "refused, message printed"; callers therefore test
// for >= 0. With add set, the nine section options are accepted and only --with-chat can still be
// refused.
int morvek_cli_provider_check_options(const morvek_cli_opts_t *o, int add, int allow_with_chat) {
  if (!o) return -1;
  const char *bad = nullptr;
  if (!add) {
    const struct {
      bool set;
      const char *name;
    } checks[] = {{o->name != nullptr, "--name"},        {o->preset != nullptr, "--preset"},
                  {o->api_key_env != nullptr, "--api-key-env"}, {o->api_base != nullptr, "--api-base"},
                  {o->api_key != nullptr, "--api-key"},  {o->model != nullptr, "--model"},
                  {o->no_tls != 0, "--no-tls"},           {o->insecure != 0, "--insecure"},
                  {o->force != 0, "--force"}};
    // Reports one option, the first in the order of this table and not of the command line:
    // "--force --name x" complains about --name.
    for (const auto &c : checks)
      if (c.set && !bad) bad = c.name;
  }
  if (!bad && o->with_chat && !allow_with_chat) bad = "--with-chat";
  if (!bad) return -1;
  fprintf(stderr, "morvek provider: option %s is not valid for this command.\n", bad);
  return 2;
}

// Same convention as the option check: -1 when there is no surplus word, 2 after the message. The
// caller passes the first argument its verb does not take.
int morvek_cli_provider_check_extra(const char *usage, const char *argument) {
  if (!argument) return -1;
  fprintf(stderr, "morvek provider: unexpected argument '%s'.\n", argument);
  fprintf(stderr, "Usage: %s\n", usage);
  return 2;
}

// The returned name lives in the settings table, so copy it if it has to outlast a reload. It is
// NULL when the table is empty or no close name is found.
const char *morvek_provider_suggest(const char *name) {
  size_t n = 0;
  const morvek_provider_t *t = morvek_settings_get_providers(&n);
  const morvek_provider_t *p = t && n ? morvek_config_closest_provider(name, t, n) : nullptr;
  return p ? p->name : nullptr;
}

// A suggestion takes precedence over the list hint, so list_hint has an effect only when there is
// nothing to suggest.
void morvek_cli_provider_not_found(const char *name, int list_hint) {
  const char *s = morvek_provider_suggest(name);
  if (s)
    fprintf(stderr, "provider '%s' not found. Did you mean '%s'?\n", name, s);
  else
    fprintf(stderr, "provider '%s' not found%s\n", name, list_hint ? ". Run `morvek provider list`." : "");
}

// Anything other than 1 and -1, including 0, reads as "auto".
static const char *tri(int32_t v) { return v == 1 ? "on" : v == -1 ? "off" : "auto"; }

// Prepares the request options and prints the header. o borrows its strings from p and from the
// environment, so both must stay unchanged while o is in use. heading is used as a printf format
// and must contain exactly one %s, for the provider name.
void morvek_cli_probe_begin(const morvek_provider_t *p, const char *heading, const char *not_set,
                            morvek_api_options_t *o) {
  const char *key = p->api_key;
  // A literal key wins and the variable is read only when there is none. An unset or empty
  // variable gives "", never NULL, so key[0] can be tested below.
  if (!key[0] && p->api_key_env[0]) {
    const char *v = getenv(p->api_key_env);
    key = v && *v ? v : "";
  }
  memset(o, 0, sizeof *o);
  o->api_base = p->api_base;
  o->api_key = key;
  o->model = p->model[0] ? p->model : "auto";
  o->timeout_ms = 15000;
  o->no_tls = p->no_tls;
  o->insecure = p->insecure;
  o->supports_tools = p->supports_tools;
  o->supports_temperature = p->supports_temperature;
  // Only Responses mode is passed on; -1 and 0 both become 0 here, though the capability line in
  // the probe still shows them apart.
  o->api_mode = p->api_mode == 1 ? 1 : 0;
  printf(heading, p->name);
  printf("  endpoint:  %s\n", p->api_base);
  // Shows the variable's name, or just the length of a literal key, so the key itself never
  // reaches the terminal. not_set is added when no key was found: doctor prints
  // "api_key_env=OPENAI_API_KEY (NOT SET)".
  if (p->api_key_env[0])
    printf("  auth:      api_key_env=%s%s\n", p->api_key_env, key[0] ? "" : not_set);
  else if (p->api_key[0])
    printf("  auth:      api_key (literal, %zu bytes)\n", strlen(p->api_key));
  else
    fputs("  auth:      none\n", stdout);
  // Makes the header visible before the network call, which may take up to the timeout, and keeps
  // it ahead of messages on stderr.
  fflush(stdout);
}

// Lists the models first and sends a chat message only if asked. Status 0 means everything
// requested worked, 69 that the endpoint failed, and 70 that no arena could be created.
int morvek_cli_provider_probe(const morvek_provider_t *p, int doctor, int chat) {
  morvek_api_options_t o;
  morvek_cli_probe_begin(p, doctor ? "Doctor: [provider %s]\n" : "Testing [provider %s]\n",
                         doctor ? " (NOT SET)" : " (NOT SET in environment)", &o);

  // Shared by the model list and the chat result. Nothing taken from either may be kept beyond
  // this function.
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return 70;
  morvek_api_model_list_t list;
  int rc = morvek_api_list_models(&o, arena.get(), &list);
  if (rc != 0) {
    fprintf(stderr, doctor ? "  /v1/models: FAILED (rc=%d, %s)\n" : "  /v1/models FAILED (rc=%d, %s)\n", rc,
            morvek_config_strerror(rc));
    return 69;
  }
  printf(doctor ? "  /v1/models: OK \xe2\x80\x94 %zu model(s)\n" : "  /v1/models OK \xe2\x80\x94 %zu model(s) returned\n",
         list.count);
  // At most five ids are shown. With 8 models the next line adds "(+3 more)"; with exactly 5 it
  // prints nothing.
  for (size_t i = 0; i < list.count && i < 5; i++) printf("    - %s\n", list.ids[i]);
  if (list.count > 5) printf("    ... (+%zu more)\n", list.count - 5);
  printf("  capability: tools=%s, temperature=%s, api_mode=%s\n", tri(p->supports_tools),
         tri(p->supports_temperature), p->api_mode == 1 ? "responses" : p->api_mode == -1 ? "chat" : "auto");
  if (!chat) return 0;

  // Leaves the line open so that OK or FAILED completes it, which is why the chat failure goes to
  // stdout while the listing failure goes to stderr. The flush shows the text during the wait.
  fputs(doctor ? "  chat probe: " : "  chat probe... ", stdout);
  fflush(stdout);
  morvek_api_message_t msg;
  memset(&msg, 0, sizeof msg);
  msg.role = MORVEK_API_ROLE_USER;
  msg.content = "ping";
  morvek_api_request_t req;
  // Has to come before the assignments below, which replace some of its defaults.
  morvek_api_request_init(&req);
  req.messages = &msg;
  req.message_count = 1;
  req.max_tokens = 16;
  req.temperature = NAN;
  morvek_api_result_t res;
  memset(&res, 0, sizeof res);
  rc = morvek_api_chat(&o, &req, arena.get(), nullptr, nullptr, nullptr, &res);
  if (rc != 0) {
    printf("FAILED (rc=%d, %s)\n", rc, morvek_config_strerror(rc));
    return 69;
  }
  // A successful reply may carry no content; the length is then 0 and an empty pair of quotes is
  // printed.
  size_t len = res.content ? res.content_len : 0;
  // The precision bounds the read by content_len, so the text need not be terminated, and long
  // replies are cut: 200 bytes print as the first 64 followed by "...".
  printf("OK \xe2\x80\x94 \"%.*s%s\"\n", static_cast<int>(len > 64 ? 64 : len), res.content ? res.content : "",
         len > 64 ? "..." : "");
  return 0;
}

// Each verb runs its checks before it acts and returns at once when a check gives 0 or more. a1 is
// the verb, a2 its name argument, and a3 is there only to catch a surplus word.
int morvek_cli_provider_cmd(morvek_config_t *cfg, const morvek_cli_opts_t *opts, const char *a1, const char *a2,
                            const char *a3) {
  int rc;
  // No verb at all means "list".
  if (!a1 || is_verb(a1, "list")) {
    if ((rc = morvek_cli_provider_check_extra("morvek provider list", a2)) >= 0) return rc;
    if ((rc = morvek_cli_provider_check_options(opts, 0, 0)) >= 0) return rc;
    return provider_list(cfg);
  }
  if (is_verb(a1, "add")) {
    if ((rc = morvek_cli_provider_check_extra("morvek provider add", a2)) >= 0) return rc;
    if ((rc = morvek_cli_provider_check_options(opts, 1, 0)) >= 0) return rc;
    return provider_add(cfg, opts);
  }
  if (is_verb(a1, "edit")) {
    if ((rc = morvek_cli_provider_check_options(opts, 0, 0)) >= 0) return rc;
    // Handled here so that a missing name gets the usage line of this verb, not the general one.
    if (!a2) {
      fputs("Usage: morvek provider edit <name>\n", stderr);
      return 2;
    }
    if ((rc = morvek_cli_provider_check_extra("morvek provider edit <name>", a3)) >= 0) return rc;
    rc = morvek_setup_edit_provider(cfg, a2, isatty(0), 0, -1);
    // Reloads even after a failed edit, as "add" does, so later lookups use the table as the file
    // now stands.
    morvek_main_reload_providers();
    return rc != 0 ? 2 : 0;
  }
  // Without a name the condition fails and control runs down to the general usage at the end;
  // "remove" below works the same way.
  if (is_verb(a1, "use") && a2) {
    if ((rc = morvek_cli_provider_check_options(opts, 0, 0)) >= 0) return rc;
    if ((rc = morvek_cli_provider_check_extra("morvek provider use <name>", a3)) >= 0) return rc;
    return provider_use(cfg, a2);
  }
  if (is_verb(a1, "presets")) {
    if ((rc = morvek_cli_provider_check_extra("morvek provider presets", a2)) >= 0) return rc;
    if ((rc = morvek_cli_provider_check_options(opts, 0, 0)) >= 0) return rc;
    morvek_provider_presets_print(stdout);
    return 0;
  }
  if (is_verb(a1, "show")) {
    if ((rc = morvek_cli_provider_check_extra("morvek provider show [<name>]", a3)) >= 0) return rc;
    int status = 0;
    const morvek_provider_t *p = named_or_active(cfg, a2, "Usage: morvek provider show [<name>]", &status);
    if (!p) return status;
    morvek_config_show_provider(stdout, p);
    return 0;
  }
  if (is_verb(a1, "test")) {
    if ((rc = morvek_cli_provider_check_extra("morvek provider test [<name>]", a3)) >= 0) return rc;
    // The one verb that allows --with-chat, hence the 1 as last argument; the section options are
    // still refused.
    if ((rc = morvek_cli_provider_check_options(opts, 0, 1)) >= 0) return rc;
    int status = 0;
    const morvek_provider_t *p = named_or_active(cfg, a2, "Usage: morvek provider test [<name>]", &status);
    if (!p) return status;
    return morvek_cli_provider_probe(p, 0, opts && opts->with_chat);
  }
  // The surplus-word check comes before the removal, so "remove a b" deletes nothing.
  if (is_verb(a1, "remove") && a2) {
    if ((rc = morvek_cli_provider_check_options(opts, 0, 0)) >= 0) return rc;
    if ((rc = morvek_cli_provider_check_extra("morvek provider remove <name>", a3)) >= 0) return rc;
    return provider_remove(cfg, a2);
  }
  fputs(kProviderUsage, stderr);
  return 2;
}

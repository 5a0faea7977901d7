// First-run check before the setup wizard (see the header). It reads the
// record and prints two fixed texts; the wizard does the configuring.
#include "cli/setup_hook.h"

int morvek_setup_should_run(int load_rc, const morvek_config_t *cfg, int stdin_is_tty) {
  return load_rc == MORVEK_CONFIG_ENOTFOUND && cfg && !cfg->provider[0] && !cfg->api_key[0] && stdin_is_tty ? 1 : 0;
}

int morvek_setup_hook(FILE *out, int load_rc, morvek_config_t *cfg, int stdin_is_tty,
                      int (*wizard)(morvek_config_t *cfg)) {
  if (!morvek_setup_should_run(load_rc, cfg, stdin_is_tty)) return MORVEK_SETUP_NOT_RUN;
  if (!out) out = stdout;
  fputs("Welcome to morvek. No API key is configured \u2014 entering setup.\n\n", out);
  fflush(out);
  if (wizard) wizard(cfg);
  if (!cfg->provider[0] && !cfg->api_key[0]) {
    fputs("You can configure later with 'morvek setup'.\n", out);
    return MORVEK_SETUP_EXIT;
  }
  return MORVEK_SETUP_CONFIGURED;
}

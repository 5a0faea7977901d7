// Start-up hook of the setup wizard: decides whether a first run goes into
// the wizard and runs it. Standing in for the front end's own start-up code
// until it lands; it never changes the configuration itself.
#pragma once
#include <stdio.h>

#include "runtime/config/config.h"

// 1 exactly when loading returned -1010 (the file does not exist), no
// provider is active, no API key is set and standard input is a terminal.
int morvek_setup_should_run(int load_rc, const morvek_config_t *cfg, int stdin_is_tty);

enum {
  MORVEK_SETUP_NOT_RUN = 0,    // go on with the start-up
  MORVEK_SETUP_CONFIGURED = 1, // the wizard set a provider or key; go on
  MORVEK_SETUP_EXIT = 2        // the wizard ended without one: exit with 0
};

// When the four conditions hold, prints the welcome text on `out`, runs
// `wizard` (may be NULL: nothing configured) on the record, and prints the
// later-hint when it ended without a provider or key.
int morvek_setup_hook(FILE *out, int load_rc, morvek_config_t *cfg, int stdin_is_tty,
                      int (*wizard)(morvek_config_t *cfg));

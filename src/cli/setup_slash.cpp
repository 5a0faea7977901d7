// /setup in the REPL: the wizard with bracketed paste restored afterwards,
// then the running endpoint rebuilt from what it configured.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/conversation.h"
#include "cli/repl.h"
#include "cli/repl_endpoint.h"
#include "cli/setup.h"
#include "net/api_models.h"
#include "net/model_caps.h"
#include "runtime/config/config.h"

int morvek_slash_setup(const char *, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !r->config) {
    fputs("no config handle\n", stderr);
    return 0;
  }
  // The result is for the setup subcommand's exit status; the REPL goes on.
  (void)morvek_setup_run(r->config, isatty(0), 0, 1, morvek_repl_mirror_input_fd(r));
  morvek_repl_endpoint_refresh(r, 1);
  return 0;
}

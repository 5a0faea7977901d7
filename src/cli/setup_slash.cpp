// /setup in the REPL: the wizard with bracketed paste restored afterwards,
// then the running endpoint rebuilt from what it configured.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/conversation.h"
#include "cli/repl.h"
#include "cli/repl_internal.h"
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
  morvek_repl_api_options(r, r->api.http_pool);
  if (r->api.model && r->api.model != r->model_name) {
    snprintf(r->model_name, sizeof r->model_name, "%s", r->api.model);
    r->api.model = r->model_name;
  }
  morvek_api_prefetch_model_info(&r->api);
  if (r->conversation) {
    morvek_model_caps_t caps;
    memset(&caps, 0, sizeof caps);
    morvek_agent_resolve_caps(&r->api, &caps);
    if (caps.context_window > 0)
      morvek_conv_set_context_window(r->conversation, static_cast<size_t>(caps.context_window));
    if (r->config->context_bytes_per_token > 0)
      morvek_conv_set_bytes_per_token(r->conversation, static_cast<size_t>(r->config->context_bytes_per_token));
  }
  return 0;
}

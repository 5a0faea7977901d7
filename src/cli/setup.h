// The setup wizard and its smaller wizards (add and edit a provider section,
// add and edit an MCP server), with the one line-input routine they all use.
// They write the configuration file only through the provider writer and the
// one-key persist (never the whole running record, which holds environment,
// project and provider values), and mcp.json only through its editors.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/config/config.h"

struct morvek_provider_preset_t;

// Results of morvek_setup_run.
enum {
  MORVEK_SETUP_DONE = 0,
  MORVEK_SETUP_ENDED = -1,       // the provider phase ended the wizard (cancel, refusal, failure)
  MORVEK_SETUP_ELOAD = -2,       // "Set as active" could not load the file
  MORVEK_SETUP_ESAVE = -3        // a save failed ("Set as active" or the closing save)
};

// Line input: the answer length, 0 for an empty answer (keep the default),
// -1 cancelled (Esc, Ctrl-C, read failure on a terminal), -2 end of input.
// Off a terminal one line is read as it is; on one the answer is read in raw
// mode, echoed only when `echo` is set, and the terminal restored on every path.
int morvek_setup_prompt(const char *prompt, char *buf, size_t cap, int echo);

int morvek_setup_run(morvek_config_t *cfg, int interactive, int first_run, int restore_paste, int extra_fd);
// The exit status of the setup subcommand for a wizard result.
int morvek_setup_exit_status(int result, int stdin_is_tty);

int morvek_setup_add_provider(morvek_config_t *cfg, int interactive, int activate, int restore_paste, int quiet,
                              int extra_fd);
int morvek_provider_add_wizard(morvek_config_t *cfg, int interactive, int activate, int restore_paste, int extra_fd);
int morvek_setup_edit_provider(morvek_config_t *cfg, const char *name, int interactive, int restore_paste,
                               int extra_fd);
int morvek_setup_add_mcp(morvek_config_t *cfg, int interactive, int extra_fd);
int morvek_setup_edit_mcp(morvek_config_t *cfg, const char *name);

// Picks permission_mode into cfg (0 chosen or skipped, -1 cancelled).
int morvek_setup_pick_permission_mode(morvek_config_t *cfg, int interactive, int extra_fd);
// `query` carries the key the request needs; `model` has 128 bytes.
int morvek_setup_pick_model(const morvek_provider_t *query, const morvek_provider_preset_t *preset, char *model,
                            int interactive, int extra_fd);
// `buf` has 64 bytes: the decimal limit, empty for automatic.
int morvek_setup_pick_context_limit(const char *model, int current, char *buf, int interactive);

// Adapter for the first-run hook: the wizard in first-run mode.
int morvek_setup_first_run(morvek_config_t *cfg);

// The /setup slash command: the wizard over the REPL's configuration, then
// the endpoint options, the model copy and the context window refreshed.
int morvek_slash_setup(const char *args, intptr_t data);

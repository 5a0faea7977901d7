// The chat branch of start-up: what main does once no subcommand took the
// run (clean-up, session, tools, shared services, system prompt) before it
// hands over to the REPL or one-shot mode, and the tool registration that
// the tools and mcp subcommands share.
#pragma once

struct morvek_cli_opts_t;
struct morvek_config_t;

// Registers every tool once per process; nothing with --no-tools. `opts`
// may be NULL. Shows progress on a tracker or a spinner when interactive.
void morvek_main_init_tools(const morvek_cli_opts_t *opts);
// Forgets that the tools were registered (shutdown).
void morvek_main_tools_reset(void);
// Frees the language-server tool arena (shutdown, after the servers stopped).
void morvek_main_lsp_arena_free(void);

// Steps from the start-up tracker to the end of the chat. `config_file_rc`
// is the configuration file's load result (-1010: no file). The exit status.
int morvek_main_chat(int argc, char **argv, morvek_cli_opts_t *opts, morvek_config_t *config, int config_file_rc);

// Interactive start in a project whose settings need trust: asks once per
// start whether to trust it; a yes is written to the user's trust list and
// the configuration is loaded again. 1 when trusted now, else 0.
int morvek_main_ask_trust(morvek_config_t *config);

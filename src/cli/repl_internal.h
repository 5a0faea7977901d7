// Internal to the REPL files of src/cli: the glue to the status footer and
// the system-prompt options made from the command line.
#pragma once
#include "cli/options.h"
#include "system_prompt/sysprompt.h"

// Redraws the status footer when it is installed; 1 when it is, else 0.
int morvek_repl_footer_redraw(int force);
// The footer's review indicator.
void morvek_repl_footer_set_review(int on);
// 1 while the footer is on screen.
int morvek_repl_footer_installed(void);

// The system-prompt builder's options from the command line's run options.
void morvek_repl_sysprompt_opts(morvek_sysprompt_opts_t *out, const morvek_cli_run_opts_t *run);

// Running MCP servers; whether mcp.json changed since the last look; a
// restart of every server.
int morvek_repl_mcp_server_count(void);
int morvek_repl_mcp_config_changed(void);
void morvek_repl_mcp_reload(void);

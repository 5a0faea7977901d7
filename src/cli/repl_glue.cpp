// The REPL's calls into the status footer and the MCP client, in one place,
// so the loop and the mode switches need not know what is on screen or running.
#include "cli/repl_internal.h"
#include "ui/ui_ops.h"

int morvek_repl_footer_installed(void) {
  const morvek_ui_footer_hooks_t *h = morvek_ui_footer_hooks();
  return h && h->redraw ? 1 : 0;
}

int morvek_repl_footer_redraw(int force) {
  const morvek_ui_footer_hooks_t *h = morvek_ui_footer_hooks();
  if (!h || !h->redraw) return 0;
  h->redraw(force);
  return 1;
}

void morvek_repl_footer_set_review(int) {}

// MCP servers are not part of this build: none runs, and mcp.json never
// changes anything.
int morvek_repl_mcp_server_count(void) { return 0; }
int morvek_repl_mcp_config_changed(void) { return 0; }
void morvek_repl_mcp_reload(void) {}

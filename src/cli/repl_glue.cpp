// The REPL's calls into the status footer and the MCP client, in one place,
// so the loop and the mode switches need not know what is on screen or running.
#include "cli/repl_internal.h"
#include "ext/mcp.h"
#include "ui/footer.h"

int morvek_repl_footer_installed(void) { return morvek_footer_is_installed(); }

int morvek_repl_footer_redraw(int force) {
  if (!morvek_footer_is_installed()) return 0;
  if (force) morvek_footer_invalidate();
  morvek_footer_redraw();
  return 1;
}

void morvek_repl_footer_set_review(int on) { morvek_footer_set_review(on); }

int morvek_repl_mcp_server_count(void) { return morvek_mcp_server_count(); }
int morvek_repl_mcp_config_changed(void) { return morvek_mcp_config_changed(); }
// A changed mcp.json means a full restart of every server.
void morvek_repl_mcp_reload(void) {
  morvek_mcp_shutdown();
  morvek_mcp_init();
}

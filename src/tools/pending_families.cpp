// Registrars of the tool families that are not built yet: each adds nothing,
// so the registration order is fixed now and a family that lands replaces
// its line here with its own file. Never register a record from here.
#include "tools/families.h"
#include "tools/files/files.h"

int morvek_tool_media_register(void) { return 0; }
int morvek_tool_todo_register(void) { return 0; }
int morvek_tool_notify_register(void) { return 0; }
int morvek_tool_introspect_register(void) { return 0; }
int morvek_tool_env_register(void) { return 0; }
int morvek_tool_memory_register(void) { return 0; }
int morvek_tool_archive_register(void) { return 0; }
int morvek_tool_pdf_register(void) { return 0; }
int morvek_web_register(void) { return 0; }
int morvek_tool_attach_register(void) { return 0; }
int morvek_git_register(void) { return 0; }
int morvek_svn_register(void) { return 0; }
int morvek_tool_coord_register(void) { return 0; }

int morvek_git_tool_count(void) { return 0; }
void morvek_git_tool_foreach(morvek_tool_each_fn, void *) {}
int morvek_svn_tool_count(void) { return 0; }
void morvek_svn_tool_foreach(morvek_tool_each_fn, void *) {}

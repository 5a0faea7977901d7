// Registrars of the tool families that are not built yet: each adds nothing,
// so the registration order is fixed now and a family that lands replaces
// its line here with its own file. Never register a record from here.
#include "tools/families.h"
#include "tools/files/files.h"

int morvek_tool_todo_register(void) { return 0; }
int morvek_tool_notify_register(void) { return 0; }
int morvek_tool_introspect_register(void) { return 0; }
int morvek_tool_env_register(void) { return 0; }
int morvek_tool_memory_register(void) { return 0; }
int morvek_tool_pdf_register(void) { return 0; }
int morvek_tool_image_register(void) { return 0; }
int morvek_tool_coord_register(void) { return 0; }

// Registrars of the tool families that are not built yet: each adds nothing,
// so the registration order is fixed now and a family that lands replaces
// its line here with its own file. Never register a record from here.
#include "tools/families.h"
#include "tools/files/files.h"


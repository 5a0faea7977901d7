// Program entry. Reaches an applet named by the first argument or by the
// program's own name; otherwise prints the version line or the usage.
#include "cli/entry.h"

#include <stdio.h>
#include <string.h>

#include "applets/applets.h"
#include "runtime/signals.h"

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

int morvek_cli_main(int argc, char **argv) {
  const char *self = argc > 0 ? base_name(argv[0]) : "morvek";
  if (strncmp(self, "morvek-", 7) == 0) self += 7;
  morvek_sig_install();
  if (const morvek_applet_t *a = morvek_applet_find(self)) return a->main(argc, argv);
  if (argc > 1) {
    if (const morvek_applet_t *a = morvek_applet_find(argv[1])) return a->main(argc - 1, argv + 1);
    if (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "version") == 0) {
      printf("morvek %s (built %s)\n", "0.7.8", "2026-08-03");
      return 0;
    }
  }
  fprintf(stderr, "morvek: the agent is not available in this build\n");
  return 69;
}

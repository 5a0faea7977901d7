// The one dispatch table of the toolkit's applets. Add one row per applet
// (keep one row per line so parallel work merges cleanly).
#include "applets/applets.h"

#include <string.h>

// Applet entry points are declared next to the table they feed.
// clang-format off
// (declarations)
int morvek_grep_main(int argc, char **argv); int morvek_sed_main(int argc, char **argv);
int morvek_gzip_main(int argc, char **argv); int morvek_gunzip_main(int argc, char **argv); int morvek_zcat_main(int argc, char **argv);
int morvek_diff_main(int argc, char **argv);
int morvek_bzip2_main(int argc, char **argv); int morvek_bunzip2_main(int argc, char **argv); int morvek_bzcat_main(int argc, char **argv);
int morvek_tar_main(int argc, char **argv);
// clang-format on

static const morvek_applet_t s_applets[] = {
    // clang-format off
    // (rows)
    {"grep", morvek_grep_main},
    {"sed", morvek_sed_main},
    {"gzip", morvek_gzip_main},
    {"gunzip", morvek_gunzip_main},
    {"zcat", morvek_zcat_main},
    {"diff", morvek_diff_main},
    {"bzip2", morvek_bzip2_main},
    {"bunzip2", morvek_bunzip2_main},
    {"bzcat", morvek_bzcat_main},
    {"tar", morvek_tar_main},
    // clang-format on
    {nullptr, nullptr},
};

const morvek_applet_t *morvek_applet_find(const char *name) {
  if (!name) return nullptr;
  for (const morvek_applet_t *a = s_applets; a->name; a++)
    if (strcmp(a->name, name) == 0) return a;
  return nullptr;
}

int morvek_applet_count(void) { return static_cast<int>(sizeof(s_applets) / sizeof(s_applets[0])) - 1; }
const morvek_applet_t *morvek_applet_table(void) { return s_applets; }

// The toolkit's command front ends and the one table that lists them.
// Each applet is `int morvek_<name>_main(int argc, char **argv)`, with argv[0]
// the applet's own word; the result becomes the process exit code.
#pragma once

typedef int (*morvek_applet_main_fn)(int argc, char **argv);

struct morvek_applet_t {
  const char *name;
  morvek_applet_main_fn main;
};

// Looks up an applet by its word; NULL when none is built under that name.
const morvek_applet_t *morvek_applet_find(const char *name);
// Number of rows in the table and the table itself, in registration order.
int morvek_applet_count(void);
const morvek_applet_t *morvek_applet_table(void);

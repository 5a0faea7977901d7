// Output files shared by the compressor front ends: a private temporary
// beside the target that is renamed into place only once it is complete.
// It never opens an existing entry and never follows a link.
#pragma once
#include <sys/types.h>

#include <string>

struct morvek_applet_temp_t {
  std::string path;  // empty when no temporary exists
  int fd = -1;
};

// Creates "<target>.morvek-tmp-<pid>" (then ".<n>" on a clash, 100 tries) with
// O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600. 0, or -errno (-EEXIST after the tries).
int morvek_applet_temp_create(const std::string &target, morvek_applet_temp_t *t);
// Closes and removes the temporary; safe to call twice.
void morvek_applet_temp_discard(morvek_applet_temp_t *t);
// Optionally fsyncs, sets the final mode and closes; the temporary stays for the
// caller's rename. 0 or -errno (the descriptor is closed either way).
int morvek_applet_temp_close(morvek_applet_temp_t *t, mode_t mode, bool sync);

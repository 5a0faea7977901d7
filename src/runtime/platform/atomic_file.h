// Atomic file replacement: a new version is written to
// "<target>.tmp.<pid>.<8 hex digits>" beside the target and renamed over it, so readers see the old file or the
// whole new one. The target is never touched unless the rename succeeds, and
// no temporary file is left behind by a failed write or commit.
#pragma once
#include <stddef.h>
#include <stdio.h>

#include "runtime/platform/sys.h"  // morvek_sys_fsync

enum {
  MORVEK_ATOMIC_EIO = -5,            // short write, or a failure without errno
  MORVEK_ATOMIC_EEXIST = -17,        // a stale temporary file is in the way
  MORVEK_ATOMIC_EINVAL = -22,        // missing argument or inactive record
  MORVEK_ATOMIC_ENAMETOOLONG = -36   // target 4096 bytes or longer
};

// Normally a local of the writer. Inactive until a successful begin, and
// again after commit or abort; an active record left alone leaks its
// temporary file.
struct morvek_atomic_file_t {
  FILE *stream;
  char target[4096];
  char tmp[4128];  // target + ".tmp." + pid + "." + 8 random hex digits
  int active;
};

// Creates the temporary file exclusively, mode 0600. A leftover file or a
// planted link at a name is never written through: the next random name is
// tried, and -17 comes after 8 names that were all taken. 0; -22 for NULL or
// an empty path; -36 when the path or its temporary name is too long; else
// the negated errno (-5 if none).
int morvek_file_atomic_begin(morvek_atomic_file_t *f, const char *target);
// The output stream while active, else NULL.
FILE *morvek_file_atomic_stream(morvek_atomic_file_t *f);
// Closes and renames over the target; a stream whose error flag is set (an
// earlier write failed) is never committed: -5, target untouched. With `sync`, the data is flushed and
// fsynced first (a failure there aborts, leaving the target untouched) and
// the folder is fsynced after the rename (a failure there is ignored: the
// target has been replaced). 0; -22 when not active; else the negated errno
// (-5 if none). The record is inactive afterwards either way.
int morvek_file_atomic_commit(morvek_atomic_file_t *f, int sync);
// Closes the stream and removes the temporary file; nothing when inactive.
void morvek_file_atomic_abort(morvek_atomic_file_t *f);
// Whole buffer through begin and commit; a length of 0 leaves an empty
// target. The begin or commit result, or -5 after a short write.
int morvek_file_write_atomic(const char *target, const void *data, size_t len, int sync);
// fopen; NULL with errno EINVAL when either argument is NULL.
FILE *morvek_file_fopen(const char *path, const char *mode);
// A "wb" stream on a new uniquely named "<target>.tmp.<pid>.XXXXXX" (mode
// 0600), its name copied into `name`. Only mode "wb" is accepted. NULL with
// errno set (ENAMETOOLONG when the name does not fit); nothing is left behind.
FILE *morvek_file_open_temp(const char *target, const char *mode, char *name, size_t cap);

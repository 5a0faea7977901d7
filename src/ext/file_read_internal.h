// The one reader of small text files that the skills, agent and instruction
// loaders share: a regular file opened without blocking (a planted FIFO
// cannot stall it), optionally without following a link and only when it
// belongs to the user or root.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

enum {
  MORVEK_EXT_READ_NOFOLLOW = 1,  // a symbolic link is not opened
  MORVEK_EXT_READ_TRUSTED = 2    // the file must belong to the user or root
};

// Reads at most `max` bytes of `path` into `out`; `*size` (when given) gets
// the file's full size. 0, or a negative errno (-EACCES for a file that is
// not regular or, with MORVEK_EXT_READ_TRUSTED, belongs to someone else).
int morvek_ext_read_file(const char *path, size_t max, unsigned flags, std::string *out, uint64_t *size);

// Internal to lib/image: the one whole-file reader of the decoders and the
// one output path of every encoder. An encoder never writes its target in
// place: the new file is built beside it and renamed over it once complete.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include <memory>

#include "runtime/platform/atomic_file.h"

namespace imgio {

struct free_deleter {
  void operator()(uint8_t *p) const { free(p); }
};
using buffer_ptr = std::unique_ptr<uint8_t[], free_deleter>;

// Reads the whole file into a heap buffer. 0; -errno when it cannot be
// opened (`no_errno` when the system gives none); -5 when measuring or
// reading fails; -12 when no buffer can be had.
int read_file(const char *path, int no_errno, buffer_ptr *data, size_t *len);

// An encoder's output. Regular files (and new names) are replaced through
// the atomic writer; the new file takes the mode of the one it replaces,
// else 0666 less the umask. An existing symbolic link is followed, so the
// file it names is replaced. A target that is not a regular file (a device,
// a FIFO) is written directly.
struct output_t {
  morvek_atomic_file_t atomic{};
  FILE *direct = nullptr;
  unsigned mode = 0;
  bool failed = false;
  output_t() = default;
  output_t(const output_t &) = delete;
  output_t &operator=(const output_t &) = delete;
  ~output_t() { abort(); }
  // 0, or the negated errno (-5 when there is none).
  int start(const char *path);
  // Appends bytes; a failure is remembered and reported by commit.
  void write(const void *data, size_t len);
  // 0, or a negative code; the target is untouched on failure.
  int commit();
  // Drops the temporary (nothing when already committed).
  void abort();
};

}  // namespace imgio

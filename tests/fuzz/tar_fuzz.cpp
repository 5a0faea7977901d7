// Fuzz target: the TAR reader (compression detection, member headers, pax
// records and long names), member reads and extraction with the member-path
// check. Works only in a fresh folder of its own; extraction goes three
// folders deep, and nothing may appear beside the archive or above the
// destination.
#include <stdio.h>

#include <string>

#include "archive/archive.h"
#include "archive/tar.h"
#include "fuzz_support.h"
#include "runtime/core/arena.h"

namespace {

int count_sink(const uint8_t *, size_t len, void *context) {
  uint64_t *total = static_cast<uint64_t *>(context);
  *total += len;
  return *total > (16u << 20) ? -1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &dir = fuzz::work_dir();
  const std::string a = dir + "/a", b = a + "/b", dest = b + "/out";
  mkdir(a.c_str(), 0700);
  mkdir(b.c_str(), 0700);
  mkdir(dest.c_str(), 0700);
  const std::string path = dir + "/in.tar";
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);

  morvek_arena_t *arena = morvek_arena_new(0);
  morvek_tar_reader_t *r = nullptr;
  if (arena && morvek_tar_open_ex(path.c_str(), arena, 8 << 20, &r) == 0) {
    uint32_t n = 0;
    const morvek_tar_entry_t *e = morvek_tar_list(r, &n);
    uint64_t total = 0;
    for (uint32_t i = 0; i < n && i < 256; i++) {
      morvek_archive_path_is_safe(e[i].name, dest.c_str());
      if (e[i].linkname) morvek_archive_symlink_is_safe(e[i].name, e[i].linkname, dest.c_str());
      morvek_tar_entry_read(r, &e[i], count_sink, &total);
    }
    morvek_tar_set_mtime_restore(r, 0);
    morvek_tar_extract(r, dest.c_str(), 1, 64);
    morvek_tar_close(r);
    // Members stay under the destination.
    if (fuzz::entries(dir) != "a\nin.tar\n" && fuzz::entries(dir) != "in.tar\na\n") __builtin_trap();
    if (fuzz::entries(a) != "b\n" || fuzz::entries(b) != "out\n") __builtin_trap();
  }
  morvek_arena_free(arena);
  fuzz::empty_dir(dir);
  return 0;
}

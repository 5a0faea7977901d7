// ZIP writer (stored members) and its tree walk. The archive is written into
// an exclusive temporary beside the target through the atomic writer and
// renamed over the target only by finish, so a failed or aborted run leaves
// the target as it was and no temporary behind.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/tar_internal.h"
#include "runtime/platform/sys.h"
#include "archive/zip.h"
#include "compress/codec.h"
#include "runtime/crypto/checksum.h"

namespace {

constexpr size_t kChunk = 65536;
// Offsets are stored in 32-bit fields, so a position at or past this value cannot be recorded and
// is refused.
constexpr uint64_t k4G = 1ull << 32;

// Stores the low 16 bits of v, low byte first: 0x0314 becomes 14 03. Higher bits are dropped
// silently, so callers bound the value beforehand.
void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

FILE *stream_of(morvek_zip_writer_t *w) { return morvek_file_atomic_stream(&w->out); }

// A zero length succeeds without calling fwrite. Success only means the stream took the bytes,
// since they may still sit in its buffer.
int put(morvek_zip_writer_t *w, const void *p, size_t n) {
  FILE *f = stream_of(w);
  if (!f || (n && fwrite(p, 1, n, f) != n)) return MORVEK_ERR_ARCHIVE_IO;
  return 0;
}

int64_t position(morvek_zip_writer_t *w) {
  FILE *f = stream_of(w);
  return f ? static_cast<int64_t>(ftello(f)) : -1;
}

// Holds at most two identities: the temporary, then a target that already existed. The tree walk
// uses them to keep the archive from being added to itself.
void note_own(morvek_zip_writer_t *w, dev_t dev, ino_t ino) {
  if (w->own_count < 2) {
    w->own_dev[w->own_count] = dev;
    w->own_ino[w->own_count] = ino;
    w->own_count++;
  }
}

// Frees the table and the names its entries point to, but leaves count and capacity as they were.
// Nothing may be recorded afterwards; may_add sees to that because open is 0 once a writer is
// finished or aborted.
void release(morvek_zip_writer_t *w) {
  free(w->table);
  w->table = nullptr;
  morvek_arena_free(w->names);
  w->names = nullptr;
}

// Appends one entry for the central directory that finish writes. The adders call it only after
// the member's bytes are in the stream, so a failed member gets no directory entry.
int record(morvek_zip_writer_t *w, const morvek_zip_writer_entry_t &e, const char *name, size_t name_len) {
  if (w->count >= static_cast<uint32_t>(w->capacity)) {
    // Capacity goes 64, 128, 256 and so on; this test keeps the doubling within int32_t.
    if (w->capacity > INT32_MAX / 2) return -75;
    int32_t cap = w->capacity ? w->capacity * 2 : 64;
    auto *t = static_cast<morvek_zip_writer_entry_t *>(realloc(w->table, sizeof(morvek_zip_writer_entry_t) * static_cast<size_t>(cap)));
    // When realloc fails the old block is still valid and still in w->table, so release can free
    // it later.
    if (!t) return MORVEK_CODEC_ENOMEM;
    w->table = t;
    w->capacity = cap;
  }
  // The caller's name may be a temporary string, as in the tree walk, so the entry keeps its own
  // copy. The copy lives in the arena and does not move when the table grows.
  char *copy = static_cast<char *>(morvek_arena_alloc(w->names, name_len + 1));
  if (!copy) return MORVEK_CODEC_ENOMEM;
  memcpy(copy, name, name_len);
  copy[name_len] = '\0';
  w->table[w->count] = e;
  w->table[w->count].name = copy;
  w->count++;
  return 0;
}

// Common checks of both adders, before anything is written.
int may_add(morvek_zip_writer_t *w, const char *name, size_t *name_len, int64_t *offset) {
  if (!w || !name) return MORVEK_CODEC_EINVAL;
  // This must come before the open test: finish clears open as well, and a finished writer is to
  // give -1 rather than the invalid-argument code.
  if (w->finished) return -1;
  if (!w->open || !stream_of(w)) return MORVEK_CODEC_EINVAL;
  *name_len = strlen(name);
  // The name length is a 16-bit field in both the local and the central header.
  if (*name_len > 65535) return MORVEK_CODEC_EINVAL;
  // The end record counts entries in 16 bits: one more would wrap the count.
  if (w->count >= MORVEK_ZIP_MAX_ENTRIES) return MORVEK_ERR_ARCHIVE_LIMIT;
  *offset = position(w);
  if (*offset < 0 || static_cast<uint64_t>(*offset) >= k4G) return MORVEK_ERR_ARCHIVE_IO;
  return 0;
}

// Writes the fixed 30 bytes and then the name. For a file the checksum and both sizes are still
// zero here and add_file fills them in later; for a directory zero is the final value. The method
// field stays zero, meaning stored.
int local_header(morvek_zip_writer_t *w, const morvek_zip_writer_entry_t &e, const char *name, size_t name_len) {
  uint8_t h[30] = {0};
  put32(h, 0x04034b50);
  put16(h + 4, 10);
  put16(h + 10, e.dos_time);
  put16(h + 12, e.dos_date);
  put32(h + 14, e.crc32);
  put32(h + 18, e.compressed_size);
  put32(h + 22, e.uncompressed_size);
  put16(h + 26, static_cast<uint32_t>(name_len));
  int rc = put(w, h, sizeof h);
  return rc ? rc : put(w, name, name_len);
}

}  // namespace

// Converts Unix seconds to the two DOS fields in UTC. For 2024-03-15 13:45:31 the time is 13*2048
// + 45*32 + 15 = 28079 and the date is 44*512 + 3*32 + 15 = 22639; the odd second is lost. Both
// results are zero if gmtime_r fails.
void morvek_zip_dos_time(int64_t t, uint16_t *dos_time, uint16_t *dos_date) {
  *dos_time = 0;
  *dos_date = 0;
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (!gmtime_r(&tt, &tm)) return;
  int year = tm.tm_year + 1900;
  // DOS years count from 1980 in seven bits, so earlier times become 1980-01-01 00:00:00 and later
  // ones 2107-12-31 23:59:58.
  if (year < 1980) {
    *dos_time = 0;
    *dos_date = static_cast<uint16_t>((0 << 9) | (1 << 5) | 1);
    return;
  }
  if (year > 2107) {
    *dos_time = static_cast<uint16_t>((23 << 11) | (59 << 5) | (58 / 2));
    *dos_date = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);
    return;
  }
  *dos_time = static_cast<uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2);
  *dos_date = static_cast<uint16_t>((year - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
}

int morvek_zip_writer_open(morvek_zip_writer_t *w, const char *path) {
  if (!w || !path || !*path) return MORVEK_CODEC_EINVAL;
  // Clears the whole struct without looking at it, so w must not hold a writer that is still open:
  // its stream, table and arena would be lost.
  memset(w, 0, sizeof *w);
  snprintf(w->path, sizeof w->path, "%s", path);
  w->names = morvek_arena_new(0);
  if (!w->names) return MORVEK_CODEC_ENOMEM;
  int rc = morvek_file_atomic_begin(&w->out, path);
  if (rc) {
    release(w);
    return rc;
  }
  struct stat st;
  if (fstat(fileno(stream_of(w)), &st) == 0) note_own(w, st.st_dev, st.st_ino);
  // The target is usually a different inode from the temporary. If it does not exist yet, stat
  // fails and only the temporary is noted.
  if (stat(path, &st) == 0) note_own(w, st.st_dev, st.st_ino);
  // setvbuf has to come before the first write to the stream.
  setvbuf(stream_of(w), nullptr, _IOFBF, 1 << 16);
  w->open = 1;
  return 0;
}

// Device and inode are compared together because inode numbers are unique only within one device.
int morvek_zip_writer_is_own(const morvek_zip_writer_t *w, dev_t dev, ino_t ino) {
  if (!w) return 0;
  for (int32_t i = 0; i < w->own_count; i++)
    if (w->own_dev[i] == dev && w->own_ino[i] == ino) return 1;
  return 0;
}

// Copies the file in chunks behind a header with empty checksum and sizes, then seeks back to fill
// them in. This needs one pass over the source and a seekable output. On failure the bytes already
// written stay in the stream, but no entry is recorded.
int morvek_zip_writer_add_file(morvek_zip_writer_t *w, const char *name, const char *source) {
  size_t name_len = 0;
  int64_t offset = 0;
  if (!source) return MORVEK_CODEC_EINVAL;
  int rc = may_add(w, name, &name_len, &offset);
  if (rc) return rc;
  int fd = open(source, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  morvek_zip_writer_entry_t e{};
  morvek_zip_dos_time(st.st_mtime, &e.dos_time, &e.dos_date);
  e.local_header_offset = static_cast<uint32_t>(offset);
  rc = local_header(w, e, name, name_len);
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kChunk]);
  if (rc == 0 && !buf) rc = MORVEK_CODEC_ENOMEM;
  // The sizes come from the bytes actually read and not from st_size, so the header matches the
  // data even if the file changes length meanwhile.
  uint64_t total = 0;
  uint32_t crc = 0;
  while (rc == 0) {
    ssize_t n = read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      rc = -errno;
      break;
    }
    if (n == 0) break;
    if (morvek_intr_check()) {
      rc = MORVEK_CODEC_EINTR;
      break;
    }
    total += static_cast<uint64_t>(n);
    // The size fields hold 32 bits, so the largest member is 4 GiB minus one byte.
    if (total > 0xFFFFFFFFull) {
      rc = MORVEK_ERR_ARCHIVE_IO;
      break;
    }
    // With crc at 0 the first call passes all ones; later calls pass the complement of the
    // previous result to continue it. An empty file never gets here and keeps 0, which is its
    // correct CRC-32.
    crc = morvek_crc32(~crc, buf.get(), static_cast<size_t>(n));
    rc = put(w, buf.get(), static_cast<size_t>(n));
  }
  close(fd);
  if (rc) return rc;
  e.crc32 = crc;
  e.compressed_size = e.uncompressed_size = static_cast<uint32_t>(total);
  FILE *f = stream_of(w);
  uint8_t patch[12];
  put32(patch, crc);
  put32(patch + 4, e.compressed_size);
  put32(patch + 8, e.uncompressed_size);
  // The end is taken before seeking back, and the stream must return there, or the next header
  // would overwrite this member's data. Offset 14 is where the checksum starts, followed directly
  // by the two sizes, so one 12-byte write covers all three.
  int64_t end = position(w);
  if (end < 0 || fseeko(f, static_cast<off_t>(offset + 14), SEEK_SET) != 0 || fwrite(patch, 1, 12, f) != 12 ||
      fseeko(f, static_cast<off_t>(end), SEEK_SET) != 0)
    return MORVEK_ERR_ARCHIVE_IO;
  rc = record(w, e, name, name_len);
  if (rc) return rc;
  w->end_offset = end;
  return 0;
}

int morvek_zip_writer_add_dir(morvek_zip_writer_t *w, const char *name) {
  size_t name_len = 0;
  int64_t offset = 0;
  int rc = may_add(w, name, &name_len, &offset);
  if (rc) return rc;
  morvek_zip_writer_entry_t e{};
  // A directory entry carries the current time, as this call gets only a name and no path to stat.
  // The name should end in a slash, which both callers here add.
  morvek_zip_dos_time(static_cast<int64_t>(time(nullptr)), &e.dos_time, &e.dos_date);
  e.local_header_offset = static_cast<uint32_t>(offset);
  e.is_dir = 1;
  rc = local_header(w, e, name, name_len);
  if (rc) return rc;
  rc = record(w, e, name, name_len);
  if (rc) return rc;
  w->end_offset = position(w);
  return 0;
}

// Writes the central directory and end record, then commits. A second call after success returns
// 0. Any failure aborts the temporary and closes the writer, so a retry gets the invalid-argument
// code.
int morvek_zip_writer_finish(morvek_zip_writer_t *w) {
  if (!w) return MORVEK_CODEC_EINVAL;
  if (w->finished) return 0;
  if (!w->open || !stream_of(w)) return MORVEK_CODEC_EINVAL;
  int rc = 0;
  int64_t cd_start = position(w);
  if (cd_start < 0 || static_cast<uint64_t>(cd_start) >= k4G) rc = MORVEK_ERR_ARCHIVE_IO;
  for (uint32_t i = 0; rc == 0 && i < w->count; i++) {
    if (morvek_intr_check()) {
      rc = MORVEK_CODEC_EINTR;
      break;
    }
    const morvek_zip_writer_entry_t &e = w->table[i];
    size_t name_len = strlen(e.name);
    uint8_t h[46] = {0};
    put32(h, 0x02014b50);
    // The high byte 3 marks a Unix host, which tells readers to take the upper half of the
    // external attributes below as a file mode.
    put16(h + 4, 0x0314);
    put16(h + 6, 10);
    put16(h + 10, e.method);
    put16(h + 12, e.dos_time);
    put16(h + 14, e.dos_date);
    put32(h + 16, e.crc32);
    put32(h + 20, e.compressed_size);
    put32(h + 24, e.uncompressed_size);
    put16(h + 28, static_cast<uint32_t>(name_len));
    // The upper half is the mode, 040755 for directories and 0100644 for files, and the low byte
    // is the DOS directory or archive attribute. The source's own permissions are not kept.
    put32(h + 38, e.is_dir ? 0x41ED0010u : 0x81A40020u);
    put32(h + 42, e.local_header_offset);
    rc = put(w, h, sizeof h);
    if (rc == 0) rc = put(w, e.name, name_len);
  }
  int64_t cd_end = position(w);
  if (rc == 0 && (cd_end < 0 || static_cast<uint64_t>(cd_end) >= k4G)) rc = MORVEK_ERR_ARCHIVE_IO;
  if (rc == 0) {
    uint8_t end[22] = {0};
    put32(end, 0x06054b50);
    // The count for this disk and the total are the same, since the archive is a single volume.
    put16(end + 8, w->count);
    put16(end + 10, w->count);
    put32(end + 12, static_cast<uint32_t>(cd_end - cd_start));
    put32(end + 16, static_cast<uint32_t>(cd_start));
    rc = put(w, end, sizeof end);
  }
  // A finished archive gets the mode a plain create would give it.
  if (rc == 0 && fchmod(fileno(stream_of(w)), 0666 & ~morvek_sys_umask()) != 0) rc = MORVEK_ERR_ARCHIVE_IO;
  // The mode is set on the temporary before this rename, so the target does not appear under its
  // final name with other permissions.
  if (rc == 0 && morvek_file_atomic_commit(&w->out, 0) != 0) rc = MORVEK_ERR_ARCHIVE_IO;
  if (rc) morvek_file_atomic_abort(&w->out);
  release(w);
  w->open = 0;
  if (rc == 0) w->finished = 1;
  return rc;
}

void morvek_zip_writer_abort(morvek_zip_writer_t *w) {
  if (!w) return;
  morvek_file_atomic_abort(&w->out);
  release(w);
  w->open = 0;
}

// ---- Tree walk ---------------------------------------------------------------------

namespace {

// Borrowed pointers passed unchanged through the recursion; opts may be null.
struct zip_walk {
  morvek_zip_writer_t *w;
  const morvek_tar_walk_t *opts;
};

// The listing is read and closed before descending, so depth costs no descriptors.
int walk_dir(zip_walk &s, const std::string &disk, const std::string &member) {
  std::vector<std::string> names;
  DIR *d = opendir(disk.c_str());
  if (!d) return -errno;
  while (struct dirent *de = readdir(d)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  closedir(d);
  // Members follow the order readdir gave, which is not sorted.
  for (const std::string &n : names) {
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    std::string child_disk = disk + "/" + n;
    std::string child_member = member + n;
    // The extra byte leaves room for the slash a directory's member name gets below.
    if (child_disk.size() > MORVEK_ARCHIVE_PATH_MAX || child_member.size() + 1 > MORVEK_ARCHIVE_PATH_MAX)
      return -ENAMETOOLONG;
    struct stat st;
    // lstat does not follow links, so a symbolic link is skipped below and cannot lead the walk
    // out of the tree or into a loop.
    if (lstat(child_disk.c_str(), &st) != 0) return -errno;
    if (morvek_zip_writer_is_own(s.w, st.st_dev, st.st_ino)) continue;
    bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode)) continue;  // links, devices, pipes, sockets
    // Rejecting a directory here also leaves out everything beneath it, because the walk never
    // descends.
    if (s.opts && s.opts->filter &&
        !s.opts->filter(child_disk.c_str(), child_member.c_str(), is_dir ? 1 : 0, s.opts->context))
      continue;
    int rc;
    if (is_dir) {
      std::string dir_member = child_member + "/";
      rc = morvek_zip_writer_add_dir(s.w, dir_member.c_str());
      if (rc == 0 && s.opts && s.opts->added) s.opts->added(dir_member.c_str(), s.opts->context);
      if (rc == 0) rc = walk_dir(s, child_disk, dir_member);
    } else {
      rc = morvek_zip_writer_add_file(s.w, child_member.c_str(), child_disk.c_str());
      if (rc == 0 && s.opts && s.opts->added) s.opts->added(child_member.c_str(), s.opts->context);
    }
    if (rc) return rc;
  }
  return 0;
}

}  // namespace

int morvek_archive_zip_add_tree_ex(morvek_zip_writer_t *w, const char *dir, const char *prefix,
                                   const morvek_tar_walk_t *walk) {
  if (!w || !dir || !prefix) return MORVEK_CODEC_EINVAL;
  struct stat st;
  // Unlike the walk, stat follows a link, so dir itself may be a link to a folder.
  if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return MORVEK_CODEC_EINVAL;
  std::string top = prefix;
  // walk_dir joins names without a separator, so a non-empty prefix must end in a slash: "src"
  // gives "src/" and then "src/a.txt".
  if (!top.empty() && top.back() != '/') top += "/";
  if (top.size() > MORVEK_ARCHIVE_PATH_MAX || strlen(dir) > MORVEK_ARCHIVE_PATH_MAX) return -ENAMETOOLONG;
  if (!top.empty()) {  // an empty prefix names the children relative to the folder, with no top entry
    int rc = morvek_zip_writer_add_dir(w, top.c_str());
    if (rc) return rc;
    if (walk && walk->added) walk->added(top.c_str(), walk->context);
  }
  zip_walk s{w, walk};
  return walk_dir(s, dir, top);
}

int morvek_archive_zip_add_tree(morvek_zip_writer_t *w, const char *dir, const char *prefix) {
  return morvek_archive_zip_add_tree_ex(w, dir, prefix, nullptr);
}

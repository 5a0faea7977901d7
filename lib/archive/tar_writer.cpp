// TAR writer: ustar headers (pax records for long names, long link targets
// and sizes of 8 GiB and more), members from files, links and folder trees,
// and the whole-archive compression at close. A new archive is built in an
// exclusive sibling of the target and renamed over it only after a good
// close; a failed or abandoned one leaves the target as it was.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/tar.h"
#include "archive/tar_internal.h"
#include "runtime/platform/sys.h"
#include "compress/bzip2.h"
#include "compress/gzip.h"
#include "runtime/crypto/checksum.h"

#if __has_include("compress/lzw.h")
#include "compress/lzw.h"
// Builds without this header still compile: morvek_tar_writer_open then refuses the compress kind
// up front, and close_compress is reduced to an error.
#define MORVEK_TAR_HAVE_LZW 1
#endif

using tarfmt::kBlock;

namespace {

constexpr size_t kCopyChunk = 65536;
// This must not exceed 65536, because close_xz stores the chunk length less one in two bytes.
constexpr size_t kPiece = 8192;  // stored XZ chunk and Zstandard block size
constexpr uint64_t kOctal11 = 1ull << 33;  // 8^11: first size a 12-byte octal field cannot hold

// Remembers a file by device and inode so that walk_dir can skip the archive's own files when they
// lie inside the tree being added. The three slots hold the old target, the sibling to be renamed
// and the nameless TAR sibling.
void note_own(morvek_tar_writer_t *w, int fd) {
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && w->own_count < 3) {
    w->own_dev[w->own_count] = st.st_dev;
    w->own_ino[w->own_count] = st.st_ino;
    w->own_count++;
  }
}

int put_bytes(morvek_tar_writer_t *w, const void *p, size_t n) {
  // A short write with errno still 0 must not come back as 0, which would read as success, so it
  // becomes EIO.
  if (n && fwrite(p, 1, n, w->stream) != n) return errno ? -errno : -EIO;
  // The count covers the uncompressed TAR stream. Close relies on it as the length to read back
  // and as the size in the XZ index.
  w->bytes_written += static_cast<int64_t>(n);
  return 0;
}

int put_zeros(morvek_tar_writer_t *w, size_t n) {
  static const uint8_t zeros[kBlock] = {0};
  while (n) {
    size_t k = n > kBlock ? kBlock : n;
    int rc = put_bytes(w, zeros, k);
    if (rc) return rc;
    n -= k;
  }
  return 0;
}

// A numeric field: octal digits and a NUL when the value fits, else base-256
// (0x80 then big-endian; 0xFF and two's complement for a negative value).
void put_number(uint8_t *field, size_t width, int64_t value) {
  // One byte goes to the NUL and each octal digit holds 3 bits: width 8 takes values below 8^7 =
  // 2097152, width 12 values below 8^11.
  uint64_t limit = 1ull << (3 * (width - 1));
  if (value >= 0 && static_cast<uint64_t>(value) < limit) {
    uint64_t v = static_cast<uint64_t>(value);
    // Digits are filled from the right with leading zeros, so mode 0644 in a field of 8 becomes
    // "0000644" and a NUL.
    for (size_t i = width - 1; i-- > 0;) {
      field[i] = static_cast<uint8_t>('0' + (v & 7));
      v >>= 3;
    }
    field[width - 1] = 0;
    return;
  }
  uint64_t v = static_cast<uint64_t>(value);
  // Bytes go in from the right, and for a negative value the shift refills the top with ones, so a
  // 12-byte field stays sign-extended beyond 64 bits. An id of 2097152 in 8 bytes gives 80 00 00
  // 00 00 20 00 00.
  for (size_t i = width; i-- > 1;) {
    field[i] = static_cast<uint8_t>(v & 0xFF);
    v = value < 0 ? (v >> 8) | (0xFFull << 56) : v >> 8;
  }
  field[0] = value < 0 ? 0xFF : 0x80;
}

// Longer text is cut without notice and a full field gets no NUL. Shorter text leaves the rest of
// the field alone, so the header block must be zeroed beforehand.
void put_text(uint8_t *field, size_t width, const std::string &text) {
  memcpy(field, text.data(), std::min(width, text.size()));
}

// Where a 101- to 255-byte name splits into prefix and name: the first '/'
// that leaves at most 155 bytes before and 1 to 100 after; npos when none.
size_t split_point(const std::string &name) {
  // Starting at 1 keeps the prefix from being empty. For a 150-byte name with slashes at 30 and
  // 60, the first leaves 119 bytes and is passed over, the second leaves 89 and is returned.
  for (size_t i = 1; i < name.size() && i <= tarfmt::kPrefixLen; i++)
    if (name[i] == '/' && name.size() - i - 1 <= tarfmt::kNameLen && name.size() - i - 1 >= 1) return i;
  return std::string::npos;
}

// A pax record opens with its own total length, digits included, so the length is raised until it
// agrees with itself. With a body of 98 the guess goes 99, 100, 101 and stops, as 3 digits plus 98
// is 101.
std::string pax_record(const char *key, const std::string &value) {
  size_t body = strlen(key) + value.size() + 3;  // ' ', '=', '\n'
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return std::to_string(len) + " " + key + "=" + value + "\n";
}

using tarfmt::member_t;

// Has to be the last step on a header: the sum covers the whole block, so a field changed
// afterwards would make it wrong. The checksum field must hold spaces at that point, which
// fill_common sees to.
void finish_block(uint8_t *h) {
  uint32_t sum = morvek_tar_header_checksum(h);
  snprintf(reinterpret_cast<char *>(h + tarfmt::kChksum), 7, "%06o", sum & 0777777);
  h[tarfmt::kChksum + 6] = 0;
  h[tarfmt::kChksum + 7] = ' ';
}

// Owner fields: the overrides where set (an id of -1 keeps the source's),
// else the member's own; pax headers (owners false) carry none.
void fill_common(const morvek_tar_overrides_t &o, uint8_t *h, uint32_t mode, int64_t mtime, const member_t *owners) {
  put_number(h + tarfmt::kMode, tarfmt::kNumLen8, mode);
  int64_t uid = 0, gid = 0;
  if (owners) {
    // A set owner with a negative id replaces the name below but leaves the number from the
    // source.
    uid = o.owner_set && o.uid >= 0 ? o.uid : owners->uid;
    gid = o.group_set && o.gid >= 0 ? o.gid : owners->gid;
  }
  put_number(h + tarfmt::kUid, tarfmt::kNumLen8, uid);
  put_number(h + tarfmt::kGid, tarfmt::kNumLen8, gid);
  put_number(h + tarfmt::kMtime, tarfmt::kNumLen12, mtime);
  // Six bytes take in the NUL that ends the ustar magic.
  memcpy(h + tarfmt::kMagic, "ustar", 6);
  memcpy(h + tarfmt::kVersion, "00", 2);
  // The format defines the checksum as if its own field were filled with spaces. finish_block
  // later overwrites them with the result.
  memset(h + tarfmt::kChksum, ' ', tarfmt::kChksumLen);
  if (owners && !o.numeric_owner) {
    // The limit of 31 leaves the last byte of the 32-byte field as the NUL from the zeroed block.
    put_text(h + tarfmt::kUname, 31, o.owner_set ? std::string(o.uname) : owners->uname);
    put_text(h + tarfmt::kGname, 31, o.group_set ? std::string(o.gname) : owners->gname);
  }
}

// The source's ids and, unless numbers only are wanted, their names; the
// last name found is kept, as a tree mostly repeats one owner.
void set_owner(morvek_tar_writer_t *w, member_t &m, uid_t uid, gid_t gid) {
  m.uid = static_cast<uint32_t>(uid);
  m.gid = static_cast<uint32_t>(gid);
  // With numbers only, the names stay empty and the user and group lookups are spared.
  if (w->over.numeric_owner) return;
  if (!w->over.owner_set) {
    // The separate ok flag is needed because a zeroed writer has seen_uid 0, which would otherwise
    // pass for a cached root entry.
    if (!w->seen_uid_ok || w->seen_uid != m.uid) {
      morvek_tar_user_name(uid, w->seen_uname, sizeof w->seen_uname);
      w->seen_uid = m.uid;
      w->seen_uid_ok = 1;
    }
    m.uname = w->seen_uname;
  }
  if (!w->over.group_set) {
    if (!w->seen_gid_ok || w->seen_gid != m.gid) {
      morvek_tar_group_name(gid, w->seen_gname, sizeof w->seen_gname);
      w->seen_gid = m.gid;
      w->seen_gid_ok = 1;
    }
    m.gname = w->seen_gname;
  }
}

// Builds the pax header, if needed, and the member header in memory and writes them in one go. A
// member with pax records counts as two in headers_written, and nothing is counted when the write
// fails.
int write_header(morvek_tar_writer_t *w, const member_t &m) {
  std::string blocks;
  int headers = tarfmt::build_header(w->over, m, blocks);
  int rc = put_bytes(w, blocks.data(), blocks.size());
  if (rc == 0) w->headers_written += headers;
  return rc;
}

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

// Copies exactly `size` bytes of an open file (zeros if it shrank meanwhile)
// and pads to a whole block.
int copy_file(morvek_tar_writer_t *w, int fd, uint64_t size) {
  std::vector<uint8_t> buf(kCopyChunk);
  uint64_t left = size;
  while (left) {
    if (morvek_intr_check()) return -EINTR;
    // Reading stops at the size already promised in the header, so bytes added to the file in the
    // meantime are left out.
    size_t want = left > kCopyChunk ? kCopyChunk : static_cast<size_t>(left);
    ssize_t n = read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // The file ended early; what is still missing is made up with zeros below, since readers find
    // the next header by the stated size.
    if (n == 0) break;
    int rc = put_bytes(w, buf.data(), static_cast<size_t>(n));
    if (rc) return rc;
    left -= static_cast<uint64_t>(n);
  }
  int rc = put_zeros(w, static_cast<size_t>(left));
  if (rc) return rc;
  // With 512-byte blocks, a 700-byte file is followed by 324 zeros to reach 1024.
  return put_zeros(w, static_cast<size_t>(tarfmt::padded(size) - size));
}

// Size, mode and times come from the open descriptor, so they describe the same file whose bytes
// are copied, even if the path is replaced meanwhile. Permission bits above 0777 are dropped here,
// while add_dir_stat keeps them.
int add_file_fd(morvek_tar_writer_t *w, const std::string &name, int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  member_t m{name, static_cast<uint64_t>(st.st_size), static_cast<uint32_t>(st.st_mode & 0777), '0', "",
             static_cast<int64_t>(st.st_mtime)};
  set_owner(w, m, st.st_uid, st.st_gid);
  int rc = write_header(w, m);
  if (rc == 0) rc = copy_file(w, fd, m.size);
  return rc;
}

int add_symlink_at(morvek_tar_writer_t *w, const std::string &name, const char *path, const struct stat *st) {
  char target[4096];
  ssize_t n = readlink(path, target, sizeof target - 1);
  if (n < 0) return -errno;
  // readlink cuts a long target silently, so a result that fills the buffer may be incomplete and
  // is refused. The longest target accepted is 4094 bytes.
  if (static_cast<size_t>(n) >= sizeof target - 1) return -ENAMETOOLONG;
  member_t m{name, 0, 0777, '2', std::string(target, static_cast<size_t>(n)), static_cast<int64_t>(st->st_mtime)};
  set_owner(w, m, st->st_uid, st->st_gid);
  return write_header(w, m);
}

// Trailing slashes are removed and type '5' alone marks the folder: "a//" is stored as "a", while
// a lone "/" stays.
int add_dir_stat(morvek_tar_writer_t *w, const std::string &name, const struct stat &st) {
  std::string n = name;
  while (n.size() > 1 && n.back() == '/') n.pop_back();
  member_t m{n, 0, static_cast<uint32_t>(st.st_mode & 07777), '5', "", static_cast<int64_t>(st.st_mtime)};
  set_owner(w, m, st.st_uid, st.st_gid);
  return write_header(w, m);
}

// Passed by reference through the whole recursion. top_dev is the device of the starting folder,
// against which one_file_system is checked.
struct walk_state {
  morvek_tar_writer_t *w;
  const morvek_tar_walk_t *opts;
  dev_t top_dev;
};

// Members below one folder: the listing is read and closed before descending,
// so depth costs no descriptors.
int walk_dir(walk_state &s, const std::string &disk, const std::string &member, const std::string &rel) {
  // Members are written in the order readdir returns them, unsorted, with a folder's own header
  // ahead of its contents. The first error ends the whole walk.
  std::vector<std::string> names;
  DIR *d = opendir(disk.c_str());
  if (!d) return -errno;
  while (struct dirent *de = readdir(d)) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  closedir(d);
  for (const std::string &n : names) {
    if (morvek_intr_check()) return -EINTR;
    std::string child_rel = rel.empty() ? n : rel + "/" + n;
    std::string child_member = member.empty() ? n : member + "/" + n;
    std::string child_disk = disk + "/" + n;
    // Besides bounding the paths handed to callbacks, this bounds the recursion: each level below
    // the first adds at least two bytes to child_rel.
    if (child_rel.size() >= 8192 || child_member.size() >= 8192 || child_disk.size() >= 12288) return -ENAMETOOLONG;
    struct stat st;
    // lstat keeps links as links, so a link to a parent folder cannot send the walk round in
    // circles. An entry deleted since the listing was read fails the walk.
    if (lstat(child_disk.c_str(), &st) != 0) return -errno;
    if (morvek_tar_writer_is_own(s.w, st.st_dev, st.st_ino)) continue;
    bool is_dir = S_ISDIR(st.st_mode);
    if (!is_dir && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;  // devices, pipes, sockets
    // A folder the filter turns down is skipped with everything below it, since the descent comes
    // later in this same pass.
    if (s.opts && s.opts->filter &&
        !s.opts->filter(child_disk.c_str(), child_member.c_str(), is_dir ? 1 : 0, s.opts->context))
      continue;
    int rc;
    if (is_dir) {
      rc = add_dir_stat(s.w, child_member, st);
    } else if (S_ISLNK(st.st_mode)) {
      rc = add_symlink_at(s.w, child_member, child_disk.c_str(), &st);
    } else {
      // O_NOFOLLOW makes the open fail if the file was swapped for a link after the lstat, instead
      // of storing the link's target.
      int fd = open(child_disk.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return -errno;
      rc = add_file_fd(s.w, child_member, fd);
      close(fd);
    }
    if (rc) return rc;
    // Called once the member is completely written; for a folder that is before its children.
    if (s.opts && s.opts->added) s.opts->added(child_member.c_str(), s.opts->context);
    // With one_file_system, a mount point is still stored as a folder, but its contents are not
    // visited.
    if (is_dir && !(s.opts && s.opts->one_file_system && st.st_dev != s.top_dev)) {
      rc = walk_dir(s, child_disk, child_member, child_rel);
      if (rc) return rc;
    }
  }
  return 0;
}

// ---- Compression at close ----------------------------------------------------------

void le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Seven bits per byte, lowest first, with the top bit set on every byte but the last: 300 becomes
// AC 02. A 64-bit value needs at most 10 bytes.
size_t varint(uint8_t *p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<uint8_t>(v);
  return n;
}

uint32_t crc32_of(const uint8_t *p, size_t n) { return morvek_crc32(0xFFFFFFFFu, p, n); }

// Unlike put_bytes this does not touch bytes_written, which must keep the TAR length and not the
// compressed one.
int out_write(FILE *out, const void *p, size_t n) {
  if (n && fwrite(p, 1, n, out) != n) return errno ? -errno : -EIO;
  return 0;
}

// Reads the TAR stream back in pieces; calls fn(piece, len) for each.
template <typename Fn>
int each_piece(FILE *in, size_t piece, Fn &&fn) {
  std::vector<uint8_t> buf(piece);
  for (;;) {
    if (morvek_intr_check()) return -EINTR;
    // fread fills the buffer unless the stream ends, so just the last piece can be short and fn
    // never gets an empty one. close_xz needs that, as it stores n - 1.
    size_t n = fread(buf.data(), 1, piece, in);
    if (n == 0) return ferror(in) ? (errno ? -errno : -EIO) : 0;
    int rc = fn(buf.data(), n);
    if (rc) return rc;
  }
}

int close_gzip(FILE *in, FILE *out) {
  morvek_gzip_writer_t *gz = nullptr;
  if (morvek_gzip_writer_open(out, "", 0, &gz) != 0) return MORVEK_ERR_ARCHIVE_DECODER;
  int rc = each_piece(in, kCopyChunk, [gz](const uint8_t *p, size_t n) {
    return morvek_gzip_writer_write(gz, p, n) == 0 ? 0 : MORVEK_ERR_ARCHIVE_DECODER;
  });
  // Finish runs even after a failed write, and its result counts only when the copying went well,
  // so the first error is the one reported.
  int fin = morvek_gzip_writer_finish(gz, nullptr);
  if (rc) return rc;
  return fin == 0 ? 0 : MORVEK_ERR_ARCHIVE_DECODER;
}

// The whole TAR stream in one arena buffer, for the one-shot encoders.
int read_whole(FILE *in, uint64_t len, morvek_arena_t *arena, uint8_t **data) {
  // Matters where size_t is narrower than 64 bits: the length would otherwise be cut down for the
  // allocation.
  if (len > SIZE_MAX) return -ENOMEM;
  *data = static_cast<uint8_t *>(morvek_arena_alloc(arena, len ? len : 1));
  if (!*data) return -ENOMEM;
  if (len && fread(*data, 1, len, in) != len) return errno ? -errno : -EIO;
  return 0;
}

// Input and output both sit in the arena, so memory use grows with the archive, unlike the gzip,
// XZ and Zstandard paths, which work in pieces. The result must be written out before the arena
// goes.
int close_bzip2(FILE *in, FILE *out, uint64_t len) {
  morvek_arena_ptr arena(morvek_arena_new(1 << 20));
  if (!arena) return -ENOMEM;
  uint8_t *data = nullptr, *z = nullptr;
  uint64_t zlen = 0;
  int rc = read_whole(in, len, arena.get(), &data);
  if (rc == 0) rc = morvek_bzip2_compress(data, len, 6, arena.get(), &z, &zlen);
  if (rc == 0) rc = out_write(out, z, zlen);
  return rc;
}

int close_compress(FILE *in, FILE *out, uint64_t len) {
#ifdef MORVEK_TAR_HAVE_LZW
  morvek_arena_ptr arena(morvek_arena_new(1 << 20));
  if (!arena) return -ENOMEM;
  uint8_t *data = nullptr, *z = nullptr;
  uint64_t zlen = 0;
  int rc = read_whole(in, len, arena.get(), &data);
  if (rc == 0) rc = morvek_lzw_compress(data, len, arena.get(), &z, &zlen);
  if (rc == 0) rc = out_write(out, z, zlen);
  return rc;
#else
  (void)in, (void)out, (void)len;
  return MORVEK_ERR_ARCHIVE_UNSUPPORTED;
#endif
}

// XZ stream of stored LZMA2 chunks, no check.
int close_xz(FILE *in, FILE *out, uint64_t len) {
  uint8_t head[12] = {0xFD, '7', 'z', 'X', 'Z', 0, 0, 0};
  // The check covers the two flag bytes after the magic, not the magic itself.
  le32(head + 8, crc32_of(head + 6, 2));
  uint8_t block_header[12] = {0x02, 0x00, 0x21, 0x01, 0x16, 0x00, 0x00, 0x00};
  // The first eight bytes are summed into the last four. The resulting 12 bytes are the 12 counted
  // in unpadded below.
  le32(block_header + 8, crc32_of(block_header, 8));
  int rc = out_write(out, head, sizeof head);
  if (rc == 0) rc = out_write(out, block_header, sizeof block_header);
  if (rc) return rc;
  uint64_t chunk_bytes = 0;
  rc = each_piece(in, kPiece, [&](const uint8_t *p, size_t n) {
    // The length goes in less one, high byte first: a full piece of 8192 is stored as 1F FF.
    uint8_t c[3] = {0x01, static_cast<uint8_t>((n - 1) >> 8), static_cast<uint8_t>(n - 1)};
    int r = out_write(out, c, 3);
    if (r == 0) r = out_write(out, p, n);
    chunk_bytes += 3 + n;
    return r;
  });
  if (rc) return rc;
  // A zero control byte ends the list of chunks.
  uint8_t end = 0;
  if ((rc = out_write(out, &end, 1))) return rc;
  // Block header, chunks and end byte, without the padding that follows. A TAR of 10240 bytes
  // makes chunks of 8192 and 2048, so 12 + 10246 + 1 = 10259 and one byte of padding.
  uint64_t unpadded = 12 + chunk_bytes + 1;
  static const uint8_t zeros[4] = {0};
  if ((rc = out_write(out, zeros, (4 - unpadded % 4) % 4))) return rc;
  // Two bytes, two varints of at most 10, padding and the CRC come to 28 at most, well within 64.
  // There is one record because the whole stream is a single block.
  uint8_t index[64];
  size_t k = 0;
  index[k++] = 0x00;
  index[k++] = 0x01;
  k += varint(index + k, unpadded);
  k += varint(index + k, len);
  while (k % 4) index[k++] = 0;
  // The CRC includes the zero padding, so it has to come after the padding loop.
  le32(index + k, crc32_of(index, k));
  k += 4;
  if ((rc = out_write(out, index, k))) return rc;
  uint8_t foot[12];
  // The index size in units of four bytes, less one. For the 10240-byte example the index is 12
  // bytes and this is 2.
  le32(foot + 4, static_cast<uint32_t>(k / 4 - 1));
  foot[8] = 0;
  foot[9] = 0;
  // This sum covers bytes 4 to 9, so the index size and flags must already be in place.
  le32(foot, crc32_of(foot + 4, 6));
  foot[10] = 'Y';
  foot[11] = 'Z';
  return out_write(out, foot, sizeof foot);
}

// Zstandard frame of raw and RLE blocks.
int close_zstd(FILE *in, FILE *out) {
  static const uint8_t head[6] = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};
  int rc = out_write(out, head, sizeof head);
  if (rc) return rc;
  rc = each_piece(in, kPiece, [out](const uint8_t *p, size_t n) {
    // A piece of one repeated byte, common in TAR padding and sparse data, is stored as that
    // single byte with its count.
    bool same = std::all_of(p, p + n, [p](uint8_t b) { return b == p[0]; });
    // Bit 0 is the last-block flag, left clear here, bits 1 and 2 are the type, and the size
    // starts at bit 3. A piece of 8192 zeros gives 0x10002, written as 02 00 01 and followed by
    // one zero byte.
    uint32_t hdr = (same ? 1u : 0u) << 1 | static_cast<uint32_t>(n) << 3;
    uint8_t h[3] = {static_cast<uint8_t>(hdr), static_cast<uint8_t>(hdr >> 8), static_cast<uint8_t>(hdr >> 16)};
    int r = out_write(out, h, 3);
    if (r == 0) r = out_write(out, p, same ? 1 : n);
    return r;
  });
  if (rc) return rc;
  // each_piece cannot tell which piece is the last, so an empty raw block with the last flag set
  // closes the frame.
  static const uint8_t last[3] = {0x01, 0x00, 0x00};
  return out_write(out, last, 3);
}

// Drops an unfinished new archive. The target is untouched, because the rename in close is the one
// step that changes it. out_fd is passed in because close may already have handed it to a FILE,
// and then gives -1 so that it is not closed twice.
void discard(morvek_tar_writer_t *w, int out_fd) {
  if (w->stream) fclose(w->stream);
  w->stream = nullptr;
  if (out_fd >= 0) close(out_fd);
  if (w->temp_path[0]) unlink(w->temp_path);
  w->temp_path[0] = '\0';
  w->open = 0;
}

}  // namespace

namespace tarfmt {

// Returns how many headers went into out: 1, or 2 when a pax header comes first. Names of up to
// kNameLen bytes go in directly, longer ones are split if possible, and a pax path record is the
// last resort.
int build_header(const morvek_tar_overrides_t &o, const member_t &m, std::string &out) {
  int64_t mtime = o.mtime_set ? o.mtime : m.mtime;
  // A mode override applies to files, links and folders alike.
  uint32_t mode = o.mode_set ? static_cast<uint32_t>(o.mode) & 07777 : m.mode;
  uint8_t h[kBlock];
  memset(h, 0, sizeof h);
  int headers = 0;
  out.clear();

  std::string records;
  size_t split = std::string::npos;
  if (m.name.size() > kNameLen) {
    if (m.name.size() <= 255) split = split_point(m.name);
    if (split == std::string::npos) records += pax_record("path", m.name);
  }
  if (m.link.size() > kLinkLen) records += pax_record("linkpath", m.link);
  if (m.size >= kOctal11) records += pax_record("size", std::to_string(m.size));

  if (!records.empty()) {
    // Starting at the byte before the last one skips a trailing slash, so "a/b/" yields "b/" and
    // not an empty name.
    size_t cut = m.name.rfind('/', m.name.size() > 1 ? m.name.size() - 2 : 0);
    std::string last = cut == std::string::npos ? m.name : m.name.substr(cut + 1);
    // The prefix takes 11 bytes, so at most 89 bytes of the last component survive the cut to 100.
    std::string pax_name = ("PaxHeaders/" + last.substr(0, 98)).substr(0, kNameLen);
    put_text(h + kName, kNameLen, pax_name);
    fill_common(o, h, 0644, mtime, nullptr);
    put_number(h + kSize, kNumLen12, static_cast<int64_t>(records.size()));
    h[kType] = 'x';
    finish_block(h);
    out.append(reinterpret_cast<const char *>(h), kBlock);
    out += records;
    out.append(padded(records.size()) - records.size(), '\0');
    headers++;
    // The block is used again, and put_text would leave the tail of the longer pax name behind a
    // shorter one.
    memset(h, 0, sizeof h);
  }

  if (split != std::string::npos) {
    put_text(h + kPrefix, kPrefixLen, m.name.substr(0, split));
    put_text(h + kName, kNameLen, m.name.substr(split + 1));
  } else {
    // When a pax path record was written, this holds just the start of the name; readers that know
    // pax take the record instead. The link field below works the same way.
    put_text(h + kName, kNameLen, m.name);
  }
  fill_common(o, h, mode, mtime, &m);
  put_number(h + kSize, kNumLen12, static_cast<int64_t>(m.size));
  h[kType] = static_cast<uint8_t>(m.type);
  put_text(h + kLink, kLinkLen, m.link);
  finish_block(h);
  out.append(reinterpret_cast<const char *>(h), kBlock);
  return headers + 1;
}

}  // namespace tarfmt

// ---- Public interface -------------------------------------------------------------------

int morvek_tar_writer_open(morvek_tar_writer_t *w, const char *path, int kind) {
  if (!w || !path || !*path) return -EINVAL;
  // This clears the overrides as well, so they have to be set after opening. open stays 0 on every
  // failure below, which makes a later close return -EINVAL and an abort do nothing.
  memset(w, 0, sizeof *w);
  w->out_fd = -1;
  if (kind < MORVEK_TAR_COMPRESS_NONE || kind > MORVEK_TAR_COMPRESS_ZSTD) return MORVEK_ERR_ARCHIVE_UNSUPPORTED;
#ifndef MORVEK_TAR_HAVE_LZW
  if (kind == MORVEK_TAR_COMPRESS_COMPRESS) return MORVEK_ERR_ARCHIVE_UNSUPPORTED;
#endif
  if (strlen(path) >= sizeof w->path) return -ENAMETOOLONG;
  snprintf(w->path, sizeof w->path, "%s", path);
  w->kind = kind;
  struct stat st;
  // An existing target is noted before it is replaced, so that adding the folder it lies in does
  // not store the old archive in the new one.
  if (stat(path, &st) == 0 && w->own_count < 3) {
    w->own_dev[w->own_count] = st.st_dev;
    w->own_ino[w->own_count++] = st.st_ino;
  }
  // A sibling lies in the target's own folder, which lets close replace the target with a plain
  // rename.
  int fd = morvek_tar_sibling_create(path, w->temp_path, sizeof w->temp_path);
  if (fd < 0) return fd;
  note_own(w, fd);
  if (kind == MORVEK_TAR_COMPRESS_NONE) {
    w->stream = fdopen(fd, "wb");
  } else {
    // The TAR stream goes to a second, nameless sibling; the first receives
    // the compressed archive at close.
    char raw[4120];
    int raw_fd = morvek_tar_sibling_create(w->temp_path, raw, sizeof raw);
    if (raw_fd < 0) {
      close(fd);
      unlink(w->temp_path);
      w->temp_path[0] = '\0';
      return raw_fd;
    }
    // Removing the name at once means the uncompressed data disappears with its descriptor, even
    // if the process dies.
    unlink(raw);
    note_own(w, raw_fd);
    w->out_fd = fd;
    // Opened for reading too, because close reads the TAR stream back to compress it.
    w->stream = fdopen(raw_fd, "w+b");
    if (!w->stream) close(raw_fd);
  }
  if (!w->stream) {
    int e = errno;
    discard(w, w->out_fd);
    return -e;
  }
  // setvbuf has to come before the first read or write on the stream.
  setvbuf(w->stream, nullptr, _IOFBF, 1 << 18);
  w->open = 1;
  return 0;
}

int morvek_tar_writer_open_by_ext(morvek_tar_writer_t *w, const char *path) {
  if (!path) return -EINVAL;
  const char *dot = strrchr(path, '.');
  int kind = MORVEK_TAR_COMPRESS_NONE;
  if (dot) {
    struct ext_kind {
      const char *ext;
      int kind;
    };
    static const ext_kind s_exts[] = {{".gz", 1}, {".bz2", 2}, {".Z", 3}, {".taz", 3}, {".xz", 4}, {".txz", 4},
                                      {".zst", 5}};
    for (const ext_kind &e : s_exts)
      if (strcmp(dot, e.ext) == 0) kind = e.kind;
  }
  return morvek_tar_writer_open(w, path, kind);
}

// Works on the archive itself with no sibling, so changes reach the file directly and a later
// abort cannot undo them.
int morvek_tar_writer_append(morvek_tar_writer_t *w, const char *path) {
  if (!w || !path) return -EINVAL;
  memset(w, 0, sizeof *w);
  w->out_fd = -1;
  if (strlen(path) >= sizeof w->path) return -ENAMETOOLONG;
  snprintf(w->path, sizeof w->path, "%s", path);
  FILE *f = fopen(path, "r+be");
  if (!f) return -errno;
  uint8_t block[kBlock];
  size_t n = fread(block, 1, kBlock, f);
  static const uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
  bool compressed = (n >= 2 && block[0] == 0x1F && (block[1] == 0x8B || block[1] == 0x9D)) ||
                    (n >= 3 && memcmp(block, "BZh", 3) == 0) || (n >= 6 && memcmp(block, xz_magic, 6) == 0) ||
                    (n >= 4 && block[0] == 0x28 && block[1] == 0xB5 && block[2] == 0x2F && block[3] == 0xFD);
  if (compressed) {
    fclose(f);
    return MORVEK_ERR_ARCHIVE_UNSUPPORTED;
  }
  // The end of the last member: the first zero block, else the file's length.
  int64_t at = 0;
  if (fseeko(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return MORVEK_ERR_ARCHIVE_IO;
  }
  for (;;) {
    n = fread(block, 1, kBlock, f);
    if (n < kBlock) {
      at += static_cast<int64_t>(n);
      break;
    }
    if (morvek_tar_block_is_zero(block)) break;
    at += kBlock;
  }
  at = at / static_cast<int64_t>(kBlock) * static_cast<int64_t>(kBlock);
  // Moving the position is also required by stdio when an update stream goes from reading to
  // writing.
  if (fflush(f) != 0 || fseeko(f, at, SEEK_SET) != 0 || ftruncate(fileno(f), at) != 0) {
    int e = errno;
    fclose(f);
    return -e;
  }
  w->stream = f;
  w->kind = MORVEK_TAR_COMPRESS_NONE;
  // Counting starts at the kept length, so the total is the size of the whole archive, not of the
  // added part.
  w->bytes_written = at;
  w->in_place = 1;
  note_own(w, fileno(f));
  w->open = 1;
  return 0;
}

// Comparing device and inode recognises the archive under another path or hard link too.
int morvek_tar_writer_is_own(const morvek_tar_writer_t *w, dev_t dev, ino_t ino) {
  if (!w) return 0;
  for (int i = 0; i < w->own_count; i++)
    if (w->own_dev[i] == dev && w->own_ino[i] == ino) return 1;
  return 0;
}

int morvek_tar_writer_add_file(morvek_tar_writer_t *w, const char *name, const char *source) {
  if (!w || !w->open || !name || !source) return -EINVAL;
  struct stat st;
  // stat follows links, so a link given as source is stored as a regular file with its target's
  // contents. Checking the type before the open avoids blocking on a pipe.
  if (stat(source, &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  int fd = open(source, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  int rc = add_file_fd(w, name, fd);
  close(fd);
  return rc;
}

int morvek_tar_writer_add_symlink(morvek_tar_writer_t *w, const char *name, const char *link_path) {
  if (!w || !w->open || !name || !link_path) return -EINVAL;
  struct stat st;
  if (lstat(link_path, &st) != 0) return -errno;
  if (!S_ISLNK(st.st_mode)) return -EINVAL;
  return add_symlink_at(w, name, link_path, &st);
}

int morvek_tar_writer_add_dir(morvek_tar_writer_t *w, const char *name) {
  if (!w || !w->open || !name) return -EINVAL;
  // No folder on disk is needed: the header is made up from mode 0755, the current time and the
  // ids of the process.
  struct stat st {};
  st.st_mode = S_IFDIR | 0755;
  st.st_mtime = now_seconds();
  st.st_uid = getuid();
  st.st_gid = getgid();
  return add_dir_stat(w, name, st);
}

int morvek_tar_writer_add_dir_from(morvek_tar_writer_t *w, const char *name, const char *source) {
  if (!w || !w->open || !name || !source) return -EINVAL;
  struct stat st;
  // lstat means a link to a folder is refused here, whereas morvek_tar_writer_add_tree_ex accepts
  // one as its source.
  if (lstat(source, &st) != 0) return -errno;
  if (!S_ISDIR(st.st_mode)) return -EINVAL;
  return add_dir_stat(w, name, st);
}

int morvek_tar_writer_add_tree_ex(morvek_tar_writer_t *w, const char *source, const char *prefix,
                                  const morvek_tar_walk_t *walk) {
  if (!w || !w->open || !source) return -EINVAL;
  struct stat st;
  if (stat(source, &st) != 0) return -errno;
  if (!S_ISDIR(st.st_mode)) return -EINVAL;
  std::string member = prefix ? prefix : "";
  while (member.size() > 1 && member.back() == '/') member.pop_back();
  // Without a prefix the contents land at the top level and the folder itself gets no member. With
  // one, the folder is added without asking the filter.
  if (!member.empty()) {
    int rc = add_dir_stat(w, member, st);
    if (rc) return rc;
    if (walk && walk->added) walk->added(member.c_str(), walk->context);
  }
  std::string disk = source;
  while (disk.size() > 1 && disk.back() == '/') disk.pop_back();
  walk_state s{w, walk, st.st_dev};
  return walk_dir(s, disk, member, "");
}

int morvek_tar_writer_add_tree(morvek_tar_writer_t *w, const char *source, const char *prefix) {
  return morvek_tar_writer_add_tree_ex(w, source, prefix, nullptr);
}

int morvek_tar_writer_close(morvek_tar_writer_t *w) {
  if (!w || !w->open) return -EINVAL;
  // Two zero blocks mark the end of a TAR archive.
  int rc = put_zeros(w, 2 * kBlock);
  if (rc == 0 && fflush(w->stream) != 0) rc = errno ? -errno : -EIO;
  // An appended archive is already in its final place, so there is nothing to compress or rename.
  if (w->in_place) {
    if (fclose(w->stream) != 0 && rc == 0) rc = -errno;
    w->stream = nullptr;
    w->open = 0;
    return rc;
  }
  // Ownership moves to the local variable, which becomes -1 once a FILE has taken the descriptor.
  int out_fd = w->out_fd;
  w->out_fd = -1;
  if (rc == 0 && w->kind != MORVEK_TAR_COMPRESS_NONE) {
    FILE *out = fdopen(out_fd, "wb");
    if (!out) {
      rc = -errno;
    } else {
      out_fd = -1;
      setvbuf(out, nullptr, _IOFBF, 1 << 18);
      if (fseeko(w->stream, 0, SEEK_SET) != 0) rc = -errno;
      uint64_t len = static_cast<uint64_t>(w->bytes_written);
      if (rc == 0) {
        switch (w->kind) {
          case MORVEK_TAR_COMPRESS_GZIP: rc = close_gzip(w->stream, out); break;
          case MORVEK_TAR_COMPRESS_BZIP2: rc = close_bzip2(w->stream, out, len); break;
          case MORVEK_TAR_COMPRESS_COMPRESS: rc = close_compress(w->stream, out, len); break;
          case MORVEK_TAR_COMPRESS_XZ: rc = close_xz(w->stream, out, len); break;
          default: rc = close_zstd(w->stream, out); break;
        }
      }
      // Flush, fsync and fclose can each report a late write error, and the first one is kept. The
      // rename below depends on all of them having passed.
      if (fflush(out) != 0 && rc == 0) rc = errno ? -errno : -EIO;
      if (rc == 0 && fsync(fileno(out)) != 0) rc = -errno;
      if (fclose(out) != 0 && rc == 0) rc = -errno;
    }
    fclose(w->stream);
    w->stream = nullptr;
  } else if (rc == 0) {
    if (fsync(fileno(w->stream)) != 0) rc = -errno;
    if (fclose(w->stream) != 0 && rc == 0) rc = -errno;
    w->stream = nullptr;
  }
  // The rename swaps the finished archive in as one step, so readers see either the old file or
  // the complete new one.
  if (rc == 0 && rename(w->temp_path, w->path) != 0) rc = -errno;
  if (rc == 0) {
    w->temp_path[0] = '\0';
    if (out_fd >= 0) close(out_fd);
    w->open = 0;
    return 0;
  }
  // Reached on failure at any stage, including an early one where the stream is still open. The
  // writer ends up closed here as well, so a second close returns -EINVAL.
  discard(w, out_fd);
  return rc;
}

// Does nothing on a writer that is already closed, so cleanup code may call it without checking.
void morvek_tar_writer_abort(morvek_tar_writer_t *w) {
  if (!w || !w->open) return;
  if (w->in_place) {
    // Appended members stay; only the end blocks are missing, which readers accept.
    if (w->stream) fclose(w->stream);
    w->stream = nullptr;
    w->open = 0;
    return;
  }
  int out_fd = w->out_fd;
  w->out_fd = -1;
  discard(w, out_fd);
}

// TAR reader: detects a whole-file compression layer by its magic, decodes it
// once into memory under the caller's cap, scans every header (pax and GNU
// long-name headers folded into the member they describe), and extracts
// members after the path check. It never writes outside the destination and
// never grows memory past the cap on a corrupt or truncated stream.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "archive/archive_internal.h"
#include "archive/dest_walk.h"
#include "archive/tar.h"
#include "archive/tar_internal.h"
#include "compress/bzip2.h"
#include "compress/gzip.h"
#include "runtime/platform/sys.h"

#if __has_include("compress/lzma.h")
#include "compress/lzma.h"
#define MORVEK_TAR_HAVE_XZ 1
#endif
#if __has_include("compress/zstd.h")
#include "compress/zstd.h"
#define MORVEK_TAR_HAVE_ZSTD 1
#endif
#if __has_include("compress/lzw.h")
#include "compress/lzw.h"
#define MORVEK_TAR_HAVE_LZW 1
#endif

using tarfmt::kBlock;

struct morvek_tar_reader_t {
  FILE *stream;
  char path[4096];
  int32_t kind;
  // Decoded stream of a compressed archive (NULL for plain), in the
  // reader's private arena.
  uint8_t *data;
  uint64_t data_len;
  uint64_t pos;  // read position in the decoded stream, or in the plain file
  morvek_arena_t *data_arena;
  uint32_t count;
  morvek_tar_entry_t *entries;
  int64_t cap;
  int32_t open;
  int32_t set_mtime;
  int32_t preserve_modes;  // recorded modes exactly, not masked by the umask
  mode_t umask_bits;
};

namespace {

constexpr uint64_t kMiB = 1u << 20;
constexpr size_t kCopyChunk = 65536;
constexpr size_t kPaxKeep = 65536;

// ---- Compression layer ------------------------------------------------------

// A codec's capped one-shot: the whole input decoded into the arena, the
// buffer doubling only when the decoder reports it full, never past max_out
// (0: no cap), where MORVEK_ERR_CODEC_LIMIT is returned.
typedef int (*oneshot_fn)(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                          uint64_t *out_len, uint64_t max_out);

int gzip_oneshot(const uint8_t *in, uint64_t n, morvek_arena_t *a, uint8_t **out, uint64_t *len, uint64_t max) {
  return morvek_gzip_decode_capped(in, n, a, out, len, nullptr, nullptr, max);
}

struct layer_t {
  int kind;
  oneshot_fn decode;
  bool pass_codes;  // the codec's own codes reach the caller (gzip); else -1008
};

const layer_t s_layers[] = {
    {MORVEK_TAR_COMPRESS_GZIP, gzip_oneshot, true},
    {MORVEK_TAR_COMPRESS_BZIP2, morvek_bzip2_uncompress_capped, false},
#ifdef MORVEK_TAR_HAVE_LZW
    {MORVEK_TAR_COMPRESS_COMPRESS, morvek_lzw_uncompress_capped, false},
#endif
#ifdef MORVEK_TAR_HAVE_XZ
    {MORVEK_TAR_COMPRESS_XZ, morvek_xz_uncompress_capped, false},
#endif
#ifdef MORVEK_TAR_HAVE_ZSTD
    {MORVEK_TAR_COMPRESS_ZSTD, morvek_zstd_uncompress_capped, false},
#endif
};

int detect(const uint8_t *m, size_t n) {
  if (n >= 2 && m[0] == 0x1F && m[1] == 0x8B) return MORVEK_TAR_COMPRESS_GZIP;
  if (n >= 3 && m[0] == 'B' && m[1] == 'Z' && m[2] == 'h') return MORVEK_TAR_COMPRESS_BZIP2;
  if (n >= 3 && m[0] == 0x1F && m[1] == 0x9D && (m[2] & 0x80) && (m[2] & 0x1F) == 16)
    return MORVEK_TAR_COMPRESS_COMPRESS;
  static const uint8_t xz_magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
  if (n >= 6 && memcmp(m, xz_magic, 6) == 0) return MORVEK_TAR_COMPRESS_XZ;
  if (n >= 4 && m[0] == 0x28 && m[1] == 0xB5 && m[2] == 0x2F && m[3] == 0xFD) return MORVEK_TAR_COMPRESS_ZSTD;
  return MORVEK_TAR_COMPRESS_NONE;
}

// The rest of the file from `from` into a heap buffer.
int read_rest(FILE *f, int64_t from, std::unique_ptr<uint8_t[], decltype(&free)> &buf, uint64_t *len) {
  if (fseeko(f, 0, SEEK_END) != 0) return MORVEK_ERR_ARCHIVE_IO;
  off_t end = ftello(f);
  if (end < from || fseeko(f, from, SEEK_SET) != 0) return MORVEK_ERR_ARCHIVE_IO;
  uint64_t n = static_cast<uint64_t>(end - from);
  if (n > SIZE_MAX - 1) return MORVEK_CODEC_ENOMEM;
  buf.reset(static_cast<uint8_t *>(malloc(n ? n : 1)));
  if (!buf) return MORVEK_CODEC_ENOMEM;
  if (n && fread(buf.get(), 1, n, f) != n) return MORVEK_ERR_ARCHIVE_TRUNCATED;
  *len = n;
  return 0;
}

// Decodes the whole layer once, into the reader's private arena, under the cap.
int decode_layer(morvek_tar_reader_t *r) {
  const layer_t *layer = nullptr;
  for (const layer_t &l : s_layers)
    if (l.kind == r->kind) layer = &l;
  if (!layer) return MORVEK_ERR_ARCHIVE_UNSUPPORTED;
  std::unique_ptr<uint8_t[], decltype(&free)> in(nullptr, free);
  uint64_t in_len = 0;
  int rc = read_rest(r->stream, 0, in, &in_len);
  if (rc) return rc;
  r->data_arena = morvek_arena_new(kMiB);
  if (!r->data_arena) return MORVEK_CODEC_ENOMEM;
  uint64_t cap = r->cap > 0 ? static_cast<uint64_t>(r->cap) : 0;
  rc = layer->decode(in.get(), in_len, r->data_arena, &r->data, &r->data_len, cap);
  if (rc == 0) return 0;
  if (rc == MORVEK_ERR_CODEC_LIMIT) return MORVEK_ERR_ARCHIVE_LIMIT;
  if (rc == MORVEK_CODEC_EINTR || rc == MORVEK_CODEC_ENOMEM || layer->pass_codes) return rc;
  return MORVEK_ERR_ARCHIVE_DECODER;
}

// ---- Stream access (decoded buffer or plain file) ----------------------------

bool in_memory(const morvek_tar_reader_t *r) { return r->kind != MORVEK_TAR_COMPRESS_NONE; }

// One block: 512, 0 at the end, a short count or a negative code. A final
// partial block of a decoded stream is padded with zeros.
int read_block(morvek_tar_reader_t *r, uint8_t *block) {
  if (in_memory(r)) {
    if (r->pos >= r->data_len) return 0;
    uint64_t n = r->data_len - r->pos;
    if (n >= kBlock) {
      memcpy(block, r->data + r->pos, kBlock);
    } else {
      memcpy(block, r->data + r->pos, n);
      memset(block + n, 0, kBlock - n);
    }
    r->pos += kBlock;
    return static_cast<int>(kBlock);
  }
  size_t n = fread(block, 1, kBlock, r->stream);
  r->pos += n;
  if (n == 0 && ferror(r->stream)) return MORVEK_ERR_ARCHIVE_IO;
  return static_cast<int>(n);
}

int skip_bytes(morvek_tar_reader_t *r, uint64_t n) {
  if (in_memory(r)) {
    if (n > tarfmt::padded(r->data_len) - r->pos) return MORVEK_ERR_ARCHIVE_IO;
    r->pos += n;
    return 0;
  }
  if (n > static_cast<uint64_t>(INT64_MAX) - r->pos) return MORVEK_ERR_ARCHIVE_IO;
  if (fseeko(r->stream, static_cast<off_t>(r->pos + n), SEEK_SET) != 0) return MORVEK_ERR_ARCHIVE_IO;
  r->pos += n;
  return 0;
}

int seek_to(morvek_tar_reader_t *r, uint64_t offset) {
  if (in_memory(r)) {
    r->pos = offset;
    return 0;
  }
  if (offset == r->pos) return 0;
  if (offset > r->pos && offset - r->pos <= kCopyChunk) {
    // A short hop forward (padding and the next header): read through the
    // stream's buffer instead of a seek that would drop it.
    uint8_t skip[kBlock];
    while (r->pos < offset) {
      size_t n = offset - r->pos > kBlock ? kBlock : static_cast<size_t>(offset - r->pos);
      size_t got = fread(skip, 1, n, r->stream);
      r->pos += got;
      if (got < n) break;
    }
    if (r->pos == offset) return 0;
    clearerr(r->stream);
  }
  if (offset > static_cast<uint64_t>(INT64_MAX)) return MORVEK_ERR_ARCHIVE_IO;
  if (fseeko(r->stream, static_cast<off_t>(offset), SEEK_SET) != 0) return MORVEK_ERR_ARCHIVE_IO;
  r->pos = offset;
  return 0;
}

// Hands `size` bytes of member data at the read position to `fn`, in pieces
// of up to 64 KiB. -1002 when the stream ends first.
template <typename Fn>
int copy_data(morvek_tar_reader_t *r, uint64_t size, Fn &&fn) {
  if (in_memory(r)) {
    if (r->pos > r->data_len || size > r->data_len - r->pos) return MORVEK_ERR_ARCHIVE_TRUNCATED;
    while (size) {
      if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
      size_t n = size > kCopyChunk * 16 ? kCopyChunk * 16 : static_cast<size_t>(size);
      int rc = fn(r->data + r->pos, n);
      if (rc < 0) return rc;
      r->pos += n;
      size -= n;
    }
    return 0;
  }
  std::vector<uint8_t> buf(kCopyChunk);
  while (size) {
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    size_t want = size > kCopyChunk ? kCopyChunk : static_cast<size_t>(size);
    size_t n = fread(buf.data(), 1, want, r->stream);
    r->pos += n;
    if (n == 0) return ferror(r->stream) ? MORVEK_ERR_ARCHIVE_IO : MORVEK_ERR_ARCHIVE_TRUNCATED;
    int rc = fn(buf.data(), n);
    if (rc < 0) return rc;
    size -= n;
  }
  return 0;
}

// ---- Header scan --------------------------------------------------------------

// Member fields carried by the extended headers that precede it.
struct pending_t {
  std::string path, link, uname, gname;
  bool has_path = false, has_link = false, has_size = false, has_uname = false, has_gname = false;
  uint64_t size = 0;
  void clear() { *this = pending_t{}; }
};

std::string field_text(const uint8_t *p, size_t width) {
  size_t n = 0;
  while (n < width && p[n]) n++;
  return std::string(reinterpret_cast<const char *>(p), n);
}

// Reads a header's data (size bytes, whole blocks), keeping the first kPaxKeep.
int read_header_data(morvek_tar_reader_t *r, uint64_t size, std::string &out) {
  uint8_t block[kBlock];
  uint64_t blocks = tarfmt::padded(size) / kBlock;
  out.clear();
  for (uint64_t i = 0; i < blocks; i++) {
    int n = read_block(r, block);
    if (n != static_cast<int>(kBlock)) return n < 0 ? n : MORVEK_ERR_ARCHIVE_IO;
    uint64_t used = i * kBlock;
    if (used < kPaxKeep && used < size) {
      uint64_t take = size - used < kBlock ? size - used : kBlock;
      if (used + take > kPaxKeep) take = kPaxKeep - used;
      out.append(reinterpret_cast<const char *>(block), static_cast<size_t>(take));
    }
  }
  return 0;
}

// pax records "LEN key=value\n": path, linkpath, size, uname and gname are used.
int parse_pax(const std::string &data, pending_t &p) {
  size_t at = 0;
  while (at < data.size()) {
    size_t space = data.find(' ', at);
    if (space == std::string::npos) break;
    uint64_t len = 0;
    bool digits = space > at;
    for (size_t i = at; i < space; i++) {
      if (data[i] < '0' || data[i] > '9' || len > (1u << 30)) {
        digits = false;
        break;
      }
      len = len * 10 + static_cast<uint64_t>(data[i] - '0');
    }
    size_t end;
    if (digits && len > space - at && at + len <= data.size() && data[at + len - 1] == '\n') {
      end = at + static_cast<size_t>(len) - 1;  // the length is trusted: values may hold newlines
    } else {
      end = data.find('\n', at);
      if (end == std::string::npos) end = data.size();
    }
    std::string_view record(data.data() + space + 1, end > space ? end - space - 1 : 0);
    size_t eq = record.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
      if (key == "path") {
        p.path.assign(value);
        p.has_path = true;
      } else if (key == "linkpath") {
        p.link.assign(value);
        p.has_link = true;
      } else if (key == "uname") {
        p.uname.assign(value);
        p.has_uname = true;
      } else if (key == "gname") {
        p.gname.assign(value);
        p.has_gname = true;
      } else if (key == "size") {
        uint64_t v = 0;
        if (value.empty()) return MORVEK_ERR_ARCHIVE_FORMAT;
        for (char c : value) {
          if (c < '0' || c > '9') return MORVEK_ERR_ARCHIVE_FORMAT;
          if (v > (static_cast<uint64_t>(INT64_MAX) - 9) / 10) return MORVEK_ERR_ARCHIVE_FORMAT;
          v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        p.size = v;
        p.has_size = true;
      }
    }
    at = end + 1;
  }
  return 0;
}

// A scan failure of the stream layer is a read failure unless it is one of
// the codes a caller must see as they are.
int scan_code(int rc) {
  if (rc == MORVEK_ERR_ARCHIVE_LIMIT || rc == MORVEK_ERR_ARCHIVE_DECODER || rc == MORVEK_CODEC_EINTR ||
      rc == MORVEK_CODEC_ENOMEM || rc == MORVEK_ERR_ARCHIVE_FORMAT)
    return rc;
  return MORVEK_ERR_ARCHIVE_IO;
}

int scan(morvek_tar_reader_t *r, morvek_arena_t *arena) {
  uint32_t room = 64;
  auto *entries = static_cast<morvek_tar_entry_t *>(morvek_arena_alloc(arena, room * sizeof(morvek_tar_entry_t)));
  if (!entries) return MORVEK_CODEC_ENOMEM;
  uint32_t count = 0;
  pending_t pend;
  std::string data;
  uint8_t h[kBlock];
  for (;;) {
    uint64_t offset = r->pos;
    int n = read_block(r, h);
    if (n == 0) break;
    if (n != static_cast<int>(kBlock)) return scan_code(n);
    if (morvek_tar_block_is_zero(h)) break;
    int64_t stored = 0;
    {
      // Checksum: leading spaces and zeros, then octal digits.
      size_t i = tarfmt::kChksum, e = tarfmt::kChksum + tarfmt::kChksumLen;
      while (i < e && (h[i] == ' ' || h[i] == '0')) i++;
      for (; i < e && h[i] >= '0' && h[i] <= '7'; i++) stored = stored * 8 + (h[i] - '0');
    }
    if (static_cast<uint32_t>(stored) != morvek_tar_header_checksum(h)) return MORVEK_ERR_ARCHIVE_CHECKSUM;

    int64_t size_field = 0;
    if (morvek_tar_parse_number(h + tarfmt::kSize, tarfmt::kNumLen12, 0, &size_field)) return MORVEK_ERR_ARCHIVE_FORMAT;
    char type = static_cast<char>(h[tarfmt::kType]);

    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      int rc = read_header_data(r, static_cast<uint64_t>(size_field), data);
      if (rc) return scan_code(rc);
      if (type == 'x') {
        rc = parse_pax(data, pend);
        if (rc) return rc;
      } else if (type == 'L') {
        pend.path = data.substr(0, data.find('\0'));
        pend.has_path = true;
      } else if (type == 'K') {
        pend.link = data.substr(0, data.find('\0'));
        pend.has_link = true;
      }
      continue;  // 'g': global records are not applied
    }

    morvek_tar_entry_t e{};
    std::string name;
    if (pend.has_path) {
      name = pend.path;
    } else {
      name = field_text(h + tarfmt::kName, tarfmt::kNameLen);
      // The prefix field exists in POSIX ustar only; GNU headers keep other data there.
      bool posix = memcmp(h + tarfmt::kMagic, "ustar\0", 6) == 0;
      std::string prefix = posix ? field_text(h + tarfmt::kPrefix, tarfmt::kPrefixLen) : std::string();
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    e.name = morvek_arena_strndup(arena, name.data(), name.size());
    std::string link = pend.has_link ? pend.link : field_text(h + tarfmt::kLink, tarfmt::kLinkLen);
    if (!link.empty() || pend.has_link) e.linkname = morvek_arena_strndup(arena, link.data(), link.size());
    if (!e.name || ((!link.empty() || pend.has_link) && !e.linkname)) return MORVEK_CODEC_ENOMEM;
    e.size = pend.has_size ? pend.size : static_cast<uint64_t>(size_field);
    int64_t v = 0;
    if (morvek_tar_parse_number(h + tarfmt::kMode, tarfmt::kNumLen8, 0, &v)) return MORVEK_ERR_ARCHIVE_FORMAT;
    e.mode = static_cast<uint32_t>(v);
    if (morvek_tar_parse_number(h + tarfmt::kUid, tarfmt::kNumLen8, 0, &v)) return MORVEK_ERR_ARCHIVE_FORMAT;
    e.uid = static_cast<uint32_t>(v);
    if (morvek_tar_parse_number(h + tarfmt::kGid, tarfmt::kNumLen8, 0, &v)) return MORVEK_ERR_ARCHIVE_FORMAT;
    e.gid = static_cast<uint32_t>(v);
    if (morvek_tar_parse_number(h + tarfmt::kMtime, tarfmt::kNumLen12, 1, &v)) return MORVEK_ERR_ARCHIVE_FORMAT;
    e.mtime = v;
    e.typeflag = type;
    e.header_offset = offset;
    {
      // Owner names: ustar and the older GNU layout both carry them.
      const bool ustar = memcmp(h + tarfmt::kMagic, "ustar", 5) == 0;
      std::string un = pend.has_uname ? pend.uname : ustar ? field_text(h + tarfmt::kUname, tarfmt::kOwnerLen) : "";
      std::string gn = pend.has_gname ? pend.gname : ustar ? field_text(h + tarfmt::kGname, tarfmt::kOwnerLen) : "";
      if (!un.empty() && !(e.uname = morvek_arena_strndup(arena, un.data(), un.size()))) return MORVEK_CODEC_ENOMEM;
      if (!gn.empty() && !(e.gname = morvek_arena_strndup(arena, gn.data(), gn.size()))) return MORVEK_CODEC_ENOMEM;
    }
    pend.clear();

    if (count == room) {
      if (room > UINT32_MAX / 2) return MORVEK_ERR_ARCHIVE_LIMIT;
      auto *bigger =
          static_cast<morvek_tar_entry_t *>(morvek_arena_alloc(arena, 2ull * room * sizeof(morvek_tar_entry_t)));
      if (!bigger) return MORVEK_CODEC_ENOMEM;
      memcpy(bigger, entries, room * sizeof(morvek_tar_entry_t));
      entries = bigger;
      room *= 2;
    }
    entries[count++] = e;
    if (e.size > static_cast<uint64_t>(INT64_MAX) - kBlock) return MORVEK_ERR_ARCHIVE_FORMAT;
    int rc = skip_bytes(r, tarfmt::padded(e.size));
    if (rc) return scan_code(rc);
  }
  r->entries = entries;
  r->count = count;
  return 0;
}

// ---- Member writer --------------------------------------------------------------

// Per extraction run: the canonical destination and the descriptor walk
// under it (the destination and missing folders are made as members need them).
struct extract_run {
  char base[4096];
  std::unique_ptr<archive_internal::dest_tree> tree;
  void start(const char *dest) {
    if (!archive_internal::resolve_base(dest, base)) base[0] = '\0';
    tree = std::make_unique<archive_internal::dest_tree>(base[0] ? base : dest, true);
  }
};

void set_times(morvek_tar_reader_t *r, int fd, int dirfd, const char *leaf, int64_t mtime, bool nofollow) {
  if (!r->set_mtime) return;
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(mtime);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  if (fd >= 0)
    (void)futimens(fd, ts);
  else if (leaf)
    (void)utimensat(dirfd, leaf, ts, nofollow ? AT_SYMLINK_NOFOLLOW : 0);
}

int write_all(int fd, const uint8_t *p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

// The mode an extracted file or folder gets: the recorded one masked by the
// umask, or the recorded one exactly (set-id and sticky bits included).
mode_t member_mode(const morvek_tar_reader_t *r, const morvek_tar_entry_t *e) {
  if (r->preserve_modes) return static_cast<mode_t>(e->mode & 07777);
  return static_cast<mode_t>(e->mode & 0777 & ~r->umask_bits);
}

using archive_internal::fd_holder;

int write_regular(morvek_tar_reader_t *r, const morvek_tar_entry_t *e, const std::string &rel, int overwrite,
                  extract_run &run) {
  fd_holder dir;
  std::string leaf;
  int rc = run.tree->parent(rel.c_str(), true, &dir, &leaf);
  if (rc) return rc;
  struct stat st;
  if (!overwrite && fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  int fd = run.tree->create_file(rel.c_str(), overwrite, 0600, &dir, &leaf);
  if (fd < 0) return fd;
  rc = seek_to(r, e->header_offset + kBlock);
  if (rc == 0) rc = copy_data(r, e->size, [fd](const uint8_t *p, size_t n) { return write_all(fd, p, n); });
  if (rc == 0 && fchmod(fd, member_mode(r, e)) != 0) rc = -errno;
  if (rc == 0) set_times(r, fd, -1, nullptr, e->mtime, false);
  if (close(fd) != 0 && rc == 0) rc = -errno;
  if (rc) unlinkat(dir.get(), leaf.c_str(), 0);
  return rc;
}

std::string without_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Final mode and time of a folder, applied after its contents are written.
struct dir_fixup {
  std::string rel;  // under the destination; "" is the destination itself
  mode_t mode;
  int64_t mtime;
};

// A member name or link target without its "." segments, as archives made
// with "tar -C dir ." name everything ("./a", "./b/c", "./"): leading "./",
// interior "/./" and a final "/." go; "" when nothing else is left. ".."
// and an absolute name are left as they are, for the path check to refuse.
std::string without_dot_segments(const char *name) {
  std::string out;
  const char *p = name;
  while (*p) {
    const char *slash = strchr(p, '/');
    size_t n = slash ? static_cast<size_t>(slash - p) : strlen(p);
    bool dot = n == 1 && p[0] == '.';
    if (!dot) {
      out.append(p, n);  // an empty first segment keeps an absolute name absolute
      if (slash) out.push_back('/');
    }
    if (!slash) break;
    p = slash + 1;
    if (dot && out.empty())
      while (*p == '/') p++;  // ".//a" at the front
  }
  return out;
}

// A folder's final mode and time, through a descriptor reached by the walk.
void apply_folder(morvek_tar_reader_t *r, extract_run &run, const std::string &rel, mode_t mode, int64_t mtime) {
  fd_holder dir;
  std::string leaf;
  if (run.tree->parent(rel.c_str(), false, &dir, &leaf) != 0) return;
  fd_holder self;
  if (leaf.empty()) {
    self = std::move(dir);
  } else {
    self.reset(openat(dir.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (self.get() < 0) return;
  }
  if (mode != static_cast<mode_t>(~0u)) (void)fchmod(self.get(), mode);
  set_times(r, self.get(), -1, nullptr, mtime, false);
}

int write_member(morvek_tar_reader_t *r, const morvek_tar_entry_t *e, const char *given, int overwrite,
                 std::vector<dir_fixup> *fixups, extract_run &run) {
  const std::string tidy = without_dot_segments(given);
  if (tidy.empty() || tidy == "/") {
    // "." or "./": the destination itself, which only a folder member can be.
    if (e->typeflag != '5' || given[0] == '/' || !run.base[0]) return MORVEK_ERR_ARCHIVE_UNSAFE_PATH;
    const bool set_mode = r->preserve_modes != 0;
    const mode_t mode = set_mode ? member_mode(r, e) : static_cast<mode_t>(~0u);
    if (fixups) {
      if (set_mode || r->set_mtime) fixups->push_back({"", mode, e->mtime});
    } else {
      apply_folder(r, run, "", mode, e->mtime);
    }
    return 0;
  }
  const char *name = tidy.c_str();
  if (strlen(run.base) + 1 + tidy.size() > MORVEK_ARCHIVE_PATH_MAX) return -ENAMETOOLONG;
  if (!run.base[0] || !archive_internal::path_is_safe_in(name, run.base)) return MORVEK_ERR_ARCHIVE_UNSAFE_PATH;
  // A hard link names another member; a symbolic link keeps its text, checked
  // without its "." segments.
  const std::string tidy_link = e->linkname ? without_dot_segments(e->linkname) : std::string();
  const char *link = e->linkname ? e->linkname : "";
  if (e->typeflag == '2' && *link && !tidy_link.empty() &&
      !archive_internal::symlink_is_safe_in(name, tidy_link.c_str(), run.base))
    return MORVEK_ERR_ARCHIVE_UNSAFE_PATH;
  if (e->typeflag == '1' && *link) {
    if (tidy_link.empty() || !archive_internal::path_is_safe_in(tidy_link.c_str(), run.base))
      return MORVEK_ERR_ARCHIVE_UNSAFE_PATH;
    link = tidy_link.c_str();
  }

  const std::string rel = without_slash(tidy);
  struct stat st;
  switch (e->typeflag) {
    case '0':
    case '\0':
    case '7':
      return write_regular(r, e, rel, overwrite, run);
    case '1':
    case '2': {
      fd_holder dir;
      std::string leaf;
      int rc = run.tree->parent(rel.c_str(), true, &dir, &leaf);
      if (rc) return rc;
      if (!overwrite && fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
      if (overwrite) unlinkat(dir.get(), leaf.c_str(), 0);
      if (e->typeflag == '1') {
        fd_holder tdir;
        std::string tleaf;
        rc = run.tree->parent(without_slash(link).c_str(), false, &tdir, &tleaf);
        if (rc) return rc;
        if (linkat(tdir.get(), tleaf.c_str(), dir.get(), leaf.c_str(), 0) != 0) return -errno;
        return 0;
      }
      if (symlinkat(link, dir.get(), leaf.c_str()) != 0) return -errno;
      set_times(r, -1, dir.get(), leaf.c_str(), e->mtime, true);
      return 0;
    }
    case '5': {
      mode_t mode = member_mode(r, e);
      fd_holder dir;
      std::string leaf;
      int rc = run.tree->parent(rel.c_str(), true, &dir, &leaf);
      if (rc) return rc == MORVEK_ERR_ARCHIVE_UNSAFE_PATH ? rc : -1;
      bool made = false;
      if (mkdirat(dir.get(), leaf.c_str(), fixups ? (mode | S_IRWXU) : mode) == 0) {
        made = true;
      } else if (errno != EEXIST || fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                 !S_ISDIR(st.st_mode)) {
        return -1;
      }
      // An existing folder keeps its mode unless recorded modes were asked for.
      const bool set_mode = made || r->preserve_modes;
      if (fixups) {
        if (set_mode || r->set_mtime) fixups->push_back({rel, set_mode ? mode : static_cast<mode_t>(~0u), e->mtime});
      } else {
        // mkdir masked the recorded mode
        apply_folder(r, run, rel, r->preserve_modes ? mode : static_cast<mode_t>(~0u), e->mtime);
      }
      return 0;
    }
    default:
      return 0;  // devices, fifos and unknown kinds: nothing is created
  }
}

}  // namespace

// ---- Public interface ---------------------------------------------------------------

int morvek_tar_open_ex(const char *path, morvek_arena_t *arena, int64_t max_decoded, morvek_tar_reader_t **reader) {
  if (reader) *reader = nullptr;
  if (!path || !reader || !arena) return MORVEK_CODEC_EINVAL;
  auto *r = static_cast<morvek_tar_reader_t *>(calloc(1, sizeof(morvek_tar_reader_t)));
  if (!r) return MORVEK_CODEC_ENOMEM;
  snprintf(r->path, sizeof r->path, "%s", path);
  r->cap = max_decoded;
  r->set_mtime = 1;
  r->umask_bits = morvek_sys_umask();
  r->stream = fopen(path, "rbe");
  if (!r->stream) {
    int e = errno;
    free(r);
    return -e;
  }
  setvbuf(r->stream, nullptr, _IOFBF, 1 << 16);
  uint8_t magic[6] = {0};
  size_t got = fread(magic, 1, sizeof magic, r->stream);
  r->kind = detect(magic, got);
  r->pos = got;  // where the plain stream stands
  int rc = 0;
  if (r->kind != MORVEK_TAR_COMPRESS_NONE) {
    rc = decode_layer(r);
    r->pos = 0;
  } else {
    rc = seek_to(r, 0);
  }
  if (rc == 0) rc = scan(r, arena);
  if (rc) {
    morvek_tar_close(r);
    return rc;
  }
  r->open = 1;
  *reader = r;
  return 0;
}

int morvek_tar_open(const char *path, morvek_arena_t *arena, morvek_tar_reader_t **reader) {
  return morvek_tar_open_ex(path, arena, 0, reader);
}

void morvek_tar_close(morvek_tar_reader_t *r) {
  if (!r) return;
  morvek_arena_free(r->data_arena);
  if (r->stream) fclose(r->stream);
  free(r);
}

const morvek_tar_entry_t *morvek_tar_list(const morvek_tar_reader_t *r, uint32_t *count) {
  if (count) *count = r ? r->count : 0;
  return r ? r->entries : nullptr;
}

int morvek_tar_kind(const morvek_tar_reader_t *r) { return r ? r->kind : -1; }

void morvek_tar_set_mtime_restore(morvek_tar_reader_t *r, int restore) {
  if (r) r->set_mtime = restore ? 1 : 0;
}

void morvek_tar_set_preserve_modes(morvek_tar_reader_t *r, int preserve) {
  if (r) r->preserve_modes = preserve ? 1 : 0;
}

int morvek_tar_extract_entry(morvek_tar_reader_t *r, const morvek_tar_entry_t *e, const char *dest, int overwrite) {
  if (!r || !e || !dest || !e->name) return MORVEK_CODEC_EINVAL;
  if (!r->stream || !r->open) return MORVEK_ERR_ARCHIVE_IO;
  extract_run run;
  run.start(dest);
  return write_member(r, e, e->name, overwrite, nullptr, run);
}

int morvek_tar_extract_select(morvek_tar_reader_t *r, const char *dest, int overwrite, int max_entries,
                              const morvek_tar_extract_ops_t *ops) {
  if (!r || !dest) return MORVEK_CODEC_EINVAL;
  if (!r->stream || !r->open) return MORVEK_ERR_ARCHIVE_IO;
  uint32_t limit = r->count;
  if (max_entries > 0 && static_cast<uint32_t>(max_entries) < limit) limit = static_cast<uint32_t>(max_entries);
  std::vector<dir_fixup> fixups;
  extract_run run;
  run.start(dest);
  int first = 0;
  for (uint32_t i = 0; i < limit; i++) {
    if (morvek_intr_check()) {
      first = MORVEK_CODEC_EINTR;
      break;
    }
    const morvek_tar_entry_t *e = &r->entries[i];
    const char *name = e->name;
    if (ops && ops->select && !ops->select(e, &name, ops->context)) continue;
    int rc = write_member(r, e, name, overwrite, &fixups, run);
    if (ops && ops->done) ops->done(e, name, rc, ops->context);
    if (rc == MORVEK_CODEC_EINTR) {
      first = rc;
      break;
    }
    if (rc && !first) first = rc;
  }
  // Deepest folders last written first, so a parent's time is set after its children's.
  for (auto it = fixups.rbegin(); it != fixups.rend(); ++it) apply_folder(r, run, it->rel, it->mode, it->mtime);
  return first;
}

int morvek_tar_extract(morvek_tar_reader_t *r, const char *dest, int overwrite, int max_entries) {
  return morvek_tar_extract_select(r, dest, overwrite, max_entries, nullptr);
}

int morvek_tar_entry_read(morvek_tar_reader_t *r, const morvek_tar_entry_t *e, morvek_tar_sink_fn sink,
                          void *context) {
  if (!r || !e || !sink) return MORVEK_CODEC_EINVAL;
  if (!r->stream || !r->open) return MORVEK_ERR_ARCHIVE_IO;
  int rc = seek_to(r, e->header_offset + kBlock);
  if (rc) return rc;
  return copy_data(r, e->size, [sink, context](const uint8_t *p, size_t n) { return sink(p, n, context); });
}

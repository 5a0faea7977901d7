// ZIP reader and extractor. The central directory is read once at open; each
// member is checked against the destination and written through descriptors
// (see dest_walk.h), its CRC-32 verified before the file is kept.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "archive/archive_internal.h"
#include "archive/dest_walk.h"
#include "archive/zip.h"
#include "compress/bzip2.h"
#include "compress/codec.h"
#include "compress/deflate.h"
#include "compress/lzma.h"
#include "compress/zstd.h"
#include "runtime/crypto/checksum.h"
#include "runtime/platform/sys.h"

namespace {

using archive_internal::dest_tree;
using archive_internal::fd_holder;
using archive_internal::write_all;

// Stored and compressed members are both read in pieces of this size, with an interrupt check
// before each piece, so a large member can still be stopped partway.
constexpr size_t kChunk = 65536;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to 32 bits before its shift. Without that, a top byte of 0x80 or more would
// be shifted into the sign bit of an int.
uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool read_exact(FILE *f, void *buf, size_t n) { return fread(buf, 1, n, f) == n; }

// Reads count headers one after another from cd_offset, putting the records and their names in the
// caller's arena. The reader's entries and count are set once the last header has parsed, so a
// failure halfway exposes no partial list.
int parse_central(morvek_zip_reader_t *r, morvek_arena_t *arena, uint32_t count) {
  if (fseeko(r->stream, static_cast<off_t>(r->cd_offset), SEEK_SET) != 0) return MORVEK_ERR_ARCHIVE_TRUNCATED;
  auto *entries = static_cast<morvek_zip_entry_t *>(morvek_arena_alloc(arena, sizeof(morvek_zip_entry_t) * count));
  if (!entries) return MORVEK_ERR_ARCHIVE_TRUNCATED;
  for (uint32_t i = 0; i < count; i++) {
    uint8_t h[46];
    if (!read_exact(r->stream, h, sizeof h) || le32(h) != 0x02014b50) return MORVEK_ERR_ARCHIVE_TRUNCATED;
    morvek_zip_entry_t &e = entries[i];
    e.method = le16(h + 10);
    e.dos_time = le16(h + 12);
    e.dos_date = le16(h + 14);
    e.crc32 = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.uncompressed_size = le32(h + 24);
    uint16_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    uint32_t external = le32(h + 38);
    e.local_header_offset = le32(h + 42);
    // Refusing an empty name also keeps name[name_len - 1] below inside the buffer.
    if (name_len == 0) return MORVEK_ERR_ARCHIVE_TRUNCATED;
    char *name = static_cast<char *>(morvek_arena_alloc(arena, name_len + 1u));
    if (!name || !read_exact(r->stream, name, name_len)) return MORVEK_ERR_ARCHIVE_TRUNCATED;
    name[name_len] = '\0';
    e.name = name;
    char last = name[name_len - 1];
    e.is_dir = last == '/' || last == '\\' || (external & 0x10) != 0;
    // The extra field and comment are skipped unread, which leaves the stream at the next header's
    // signature. Headers vary in length, so a wrong skip here would make the next signature check
    // fail.
    if (fseeko(r->stream, static_cast<off_t>(extra_len) + comment_len, SEEK_CUR) != 0)
      return MORVEK_ERR_ARCHIVE_TRUNCATED;
  }
  r->entries = entries;
  r->count = count;
  return 0;
}

// The end-of-central-directory search, nearest the end first.
int find_end_record(morvek_zip_reader_t *r, morvek_arena_t *arena, int64_t size) {
  // The end record is 22 bytes and its trailing comment at most 65535, so it starts no earlier
  // than size - 65557. For a 100000-byte file the tail begins at 34443 and the first candidate is
  // at 99978. The caller has already ensured at least 22 bytes, which keeps that first candidate
  // inside the buffer.
  int64_t lowest = size - 65557 > 0 ? size - 65557 : 0;
  // One read of the tail instead of a seek per candidate.
  size_t tail_len = static_cast<size_t>(size - lowest);
  std::unique_ptr<uint8_t[]> tail(new (std::nothrow) uint8_t[tail_len]);
  if (!tail) return MORVEK_CODEC_ENOMEM;
  if (fseeko(r->stream, static_cast<off_t>(lowest), SEEK_SET) != 0 || !read_exact(r->stream, tail.get(), tail_len))
    return MORVEK_ERR_ARCHIVE_FORMAT;
  for (int64_t at = size - 22; at >= lowest; at--) {
    const uint8_t *p = tail.get() + (at - lowest);
    if (le32(p) != 0x06054b50) continue;
    uint16_t total = le16(p + 10);
    uint32_t cd_size = le32(p + 12), cd_offset = le32(p + 16);
    // The signature bytes can also turn up inside a comment or member data, so a candidate whose
    // directory would run past the end of the file is passed over and the search goes on. The sum
    // is taken in 64 bits because two 32-bit fields can overflow.
    if (static_cast<uint64_t>(size) < static_cast<uint64_t>(cd_size) + cd_offset) continue;
    if (total != 0) {
      uint8_t sig[4];
      if (fseeko(r->stream, static_cast<off_t>(cd_offset), SEEK_SET) != 0 || !read_exact(r->stream, sig, 4))
        return MORVEK_ERR_ARCHIVE_FORMAT;
      // A directory with entries must begin with a central header signature; otherwise this
      // candidate is a chance match. Once the signature fits, the choice is final and a later
      // parsing error is returned instead of trying earlier candidates.
      if (le32(sig) != 0x02014b50) continue;
      r->cd_offset = cd_offset;
      r->cd_size = cd_size;
      return parse_central(r, arena, total);
    }
    // With no entries there is no header to probe, so an empty archive is recognised by a zero
    // directory size and an offset that leaves room for the 22-byte end record.
    if (cd_size == 0 && static_cast<uint64_t>(size) >= static_cast<uint64_t>(cd_offset) + 22) {
      r->cd_offset = cd_offset;
      r->count = 0;
      r->entries = nullptr;
      return 0;
    }
  }
  return MORVEK_ERR_ARCHIVE_FORMAT;
}

// Has to agree with the switch in decode_member, plus method 0, which extract_member copies
// itself. A new decoder needs a change in both places.
bool method_known(uint32_t m) { return m == 0 || m == 8 || m == 12 || m == 14 || m == 93; }

// Decodes a whole compressed member into out (size + 1 bytes, so a member
// that decodes longer than recorded is caught). 0 or -1001 / -12.
int decode_member(uint32_t method, const uint8_t *in, uint64_t in_len, uint64_t size, morvek_arena_t *arena,
                  uint8_t **out) {
  uint64_t got = 0;
  int rc = 0;
  switch (method) {
    case 8: {
      *out = static_cast<uint8_t *>(morvek_arena_alloc(arena, size + 1));
      if (!*out) return MORVEK_CODEC_ENOMEM;
      morvek_inflate_state_t *st = nullptr;
      if (morvek_inflate_new(arena, &st) != 0) return MORVEK_CODEC_ENOMEM;
      uint64_t pos = 0;
      // The spare byte exposes an overlong stream: a member recorded as 100 bytes gets room for
      // 101, and if 101 come out, got differs from size and the member is refused below.
      rc = morvek_inflate_run(st, in, in_len, *out, size + 1, &got, &pos);
      if (rc == MORVEK_CODEC_EINTR) return rc;
      break;
    }
    case 12:
      rc = morvek_bzip2_uncompress_capped(in, in_len, arena, out, &got, size + 1);
      break;
    case 14: {
      // ZIP puts 4 bytes before the LZMA properties: two of version, then the properties' length,
      // which must be 5. The properties therefore start at in + 4 and the coded stream at in + 9,
      // which is why fewer than 9 bytes are refused first.
      if (in_len < 9 || in[2] != 5 || in[3] != 0) return MORVEK_ERR_ARCHIVE_FORMAT;
      morvek_lzma_props_t props;
      if (morvek_lzma_props_decode(&props, in + 4) != 0) return MORVEK_ERR_ARCHIVE_FORMAT;
      morvek_lzma_decoder_t *dec = nullptr;
      if (morvek_lzma_decoder_new(arena, &props, &dec) != 0) return MORVEK_ERR_ARCHIVE_FORMAT;
      *out = static_cast<uint8_t *>(morvek_arena_alloc(arena, size + 1));
      if (!*out) return MORVEK_CODEC_ENOMEM;
      uint64_t used = 0;
      // The output limit here is size itself, without the spare byte. An empty member skips the
      // decoder, leaving got at 0 to match size.
      rc = size ? morvek_lzma_decode(dec, in + 9, in_len - 9, *out, size, &got, &used, 1) : 0;
      if (rc == MORVEK_CODEC_EINTR) return rc;
      break;
    }
    case 93:
      rc = morvek_zstd_uncompress_capped(in, in_len, arena, out, &got, size + 1);
      break;
    default:
      return MORVEK_ERR_ARCHIVE_UNSUPPORTED;
  }
  // An interrupt keeps its own code, so the caller can tell a stopped extraction from a damaged
  // member.
  if (rc == MORVEK_CODEC_EINTR) return rc;
  if (rc != 0 || got != size) return MORVEK_ERR_ARCHIVE_FORMAT;
  return 0;
}


// Reads the data descriptor after a member's data, when flag bit 3 says one
// follows; the CRC to compare comes from it.
int read_descriptor(FILE *f, const morvek_zip_entry_t &e, uint32_t *crc) {
  uint8_t w[16];
  // The descriptor's signature is optional. Twelve bytes are read first because that is the whole
  // of the short form; if they begin with the signature, four more complete the long form and the
  // fields start at w + 4. The stream must stand exactly at the end of the member's data.
  if (!read_exact(f, w, 12)) return MORVEK_ERR_ARCHIVE_TRUNCATED;
  const uint8_t *p = w;
  if (le32(w) == 0x08074b50) {
    if (!read_exact(f, w + 12, 4)) return MORVEK_ERR_ARCHIVE_TRUNCATED;
    p = w + 4;
  }
  if (le32(p + 4) != e.compressed_size || le32(p + 8) != e.uncompressed_size) return MORVEK_ERR_ARCHIVE_FORMAT;
  *crc = le32(p);
  return 0;
}

// Sizes, method and offset come from the central directory entry; the local header supplies the
// flags and the two lengths needed to find the data. The output file is created before decoding,
// so failures after that point must reach the unlink at the end instead of returning early.
int extract_member(morvek_zip_reader_t *r, const morvek_zip_entry_t &e, const char *dest, const char *base,
                   dest_tree &tree, int overwrite) {
  if (!method_known(e.method)) return MORVEK_ERR_ARCHIVE_UNSUPPORTED;
  if (!archive_internal::path_is_safe_in(e.name, base)) return MORVEK_ERR_ARCHIVE_UNSAFE_PATH;
  if (fseeko(r->stream, static_cast<off_t>(e.local_header_offset), SEEK_SET) != 0) return MORVEK_ERR_ARCHIVE_IO;
  uint8_t h[30];
  if (!read_exact(r->stream, h, sizeof h)) return MORVEK_ERR_ARCHIVE_TRUNCATED;
  if (le32(h) != 0x04034b50) return MORVEK_ERR_ARCHIVE_FORMAT;
  uint16_t flags = le16(h + 6);
  uint16_t name_len = le16(h + 26), extra_len = le16(h + 28);
  if (fseeko(r->stream, static_cast<off_t>(name_len) + extra_len, SEEK_CUR) != 0) return MORVEK_ERR_ARCHIVE_IO;
  if (strlen(dest) + 1 + strlen(e.name) > MORVEK_ARCHIVE_PATH_MAX) return MORVEK_ERR_ARCHIVE_IO;

  // Of the tree's errors, an unsafe path keeps its code and the rest become a plain I/O failure.
  auto walk_fail = [](int rc) { return rc == MORVEK_ERR_ARCHIVE_UNSAFE_PATH ? rc : MORVEK_ERR_ARCHIVE_IO; };
  if (e.is_dir) {
    if (e.method != 0 || e.compressed_size != 0) return MORVEK_ERR_ARCHIVE_FORMAT;
    fd_holder d;
    int rc = tree.folder(e.name, 0755, &d, nullptr);
    return rc ? walk_fail(rc) : 0;
  }
  fd_holder dir;
  std::string leaf;
  if (!overwrite) {
    int rc = tree.parent(e.name, true, &dir, &leaf);
    if (rc) return walk_fail(rc);
    struct stat st;
    // Without overwrite, a name that already exists counts as success and its member is skipped
    // undecoded. Links are not followed, so even a dangling link counts as existing.
    if (fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 0;
  }
  // The stored copy loop counts uncompressed bytes, so unequal sizes would leave the stream at the
  // wrong place for the descriptor.
  if (e.method == 0 && e.compressed_size != e.uncompressed_size) return MORVEK_ERR_ARCHIVE_FORMAT;
  if (e.method != 0 && e.compressed_size == 0 && e.uncompressed_size > 0) return MORVEK_ERR_ARCHIVE_FORMAT;

  int fd = tree.create_file(e.name, overwrite, 0666, &dir, &leaf);
  if (fd < 0) return walk_fail(fd);
  fd_holder file(fd);
  uint32_t crc = 0;
  int rc = 0;
  if (e.method == 0) {
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kChunk]);
    if (!buf) rc = MORVEK_CODEC_ENOMEM;
    uint64_t left = e.uncompressed_size;
    while (rc == 0 && left) {
      if (morvek_intr_check()) {
        rc = MORVEK_CODEC_EINTR;
        break;
      }
      size_t want = left > kChunk ? kChunk : static_cast<size_t>(left);
      size_t n = fread(buf.get(), 1, want, r->stream);
      if (n == 0) {
        rc = MORVEK_ERR_ARCHIVE_TRUNCATED;
        break;
      }
      // morvek_crc32 takes the running state and returns the finished, inverted value, so ~crc
      // turns the last result back into a state. The initial 0 becomes all ones, and an empty
      // member keeps 0, the CRC-32 of no data.
      crc = morvek_crc32(~crc, buf.get(), n);
      rc = write_all(file.get(), buf.get(), n);
      left -= n;
    }
  } else {
    // An arena per member, freed below, keeps decoder state and output from piling up over the
    // archive.
    morvek_arena_t *arena = morvek_arena_new(0);
    std::unique_ptr<uint8_t[], decltype(&free)> packed(
        static_cast<uint8_t *>(malloc(e.compressed_size ? e.compressed_size : 1)), &free);
    if (!packed) rc = MORVEK_ERR_ARCHIVE_IO;
    if (rc == 0 && !arena) rc = MORVEK_CODEC_ENOMEM;
    uint64_t have = 0;
    while (rc == 0 && have < e.compressed_size) {
      if (morvek_intr_check()) {
        rc = MORVEK_CODEC_EINTR;
        break;
      }
      uint64_t left = e.compressed_size - have;
      size_t want = left > kChunk ? kChunk : static_cast<size_t>(left);
      size_t n = fread(packed.get() + have, 1, want, r->stream);
      if (n == 0) rc = MORVEK_ERR_ARCHIVE_TRUNCATED;
      have += n;
    }
    uint8_t *plain = nullptr;
    if (rc == 0) rc = decode_member(e.method, packed.get(), e.compressed_size, e.uncompressed_size, arena, &plain);
    if (rc == 0 && e.uncompressed_size) {
      crc = morvek_crc32(~0u, plain, e.uncompressed_size);
      rc = write_all(file.get(), plain, e.uncompressed_size);
    }
    morvek_arena_free(arena);
  }
  uint32_t want_crc = e.crc32;
  // Flag bit 3 means the writer put the CRC after the data, so that value replaces the central
  // directory's for the comparison.
  if (rc == 0 && (flags & 8)) rc = read_descriptor(r->stream, e, &want_crc);
  if (rc == 0 && crc != want_crc) rc = MORVEK_ERR_ARCHIVE_CHECKSUM;
  // release() hands the descriptor over so the holder does not close it again. The result of close
  // is checked because some write errors appear only there.
  if (close(file.release()) != 0 && rc == 0) rc = MORVEK_ERR_ARCHIVE_IO;
  if (rc) unlinkat(dir.get(), leaf.c_str(), 0);
  return rc;
}

}  // namespace

int morvek_zip_open(const char *path, morvek_arena_t *arena, morvek_zip_reader_t **reader) {
  if (reader) *reader = nullptr;
  if (!path || !reader || !arena) return MORVEK_CODEC_EINVAL;
  morvek_zip_reader_t *r = nullptr;
  int rc = archive_internal::reader_start(path, &r);
  if (rc) return rc;
  int64_t size = -1;
  // If the seek fails, size stays -1 and falls into the too-short case below.
  if (fseeko(r->stream, 0, SEEK_END) == 0) size = ftello(r->stream);
  if (size <= 21)
    rc = MORVEK_ERR_ARCHIVE_FORMAT;
  else
    rc = find_end_record(r, arena, size);
  if (rc) {
    morvek_zip_close(r);
    return rc;
  }
  *reader = r;
  return 0;
}

// Entries and names belong to the arena given to morvek_zip_open and are not freed here; that
// arena must outlive any use of them.
void morvek_zip_close(morvek_zip_reader_t *r) {
  if (!r) return;
  if (r->stream) fclose(r->stream);
  free(r);
}

const morvek_zip_entry_t *morvek_zip_list(const morvek_zip_reader_t *r, uint32_t *count) {
  if (!r || !count) return nullptr;
  *count = r->count;
  static const morvek_zip_entry_t s_none[1] = {};  // an empty archive still has a (empty) list
  return r->entries ? r->entries : s_none;
}

int morvek_zip_extract_all(morvek_zip_reader_t *r, const char *dest, int overwrite, int max_entries,
                           uint64_t max_total_bytes) {
  if (!r || !dest || !r->stream) return MORVEK_CODEC_EINVAL;
  int mk = morvek_sys_mkdir(dest, 0755);
  if (mk != 0 && mk != -EEXIST) return MORVEK_ERR_ARCHIVE_IO;
  char base[4096];
  // An empty base marks a destination that could not be resolved. The loop then refuses the first
  // member it would extract as unsafe, while an empty archive still succeeds.
  if (!archive_internal::resolve_base(dest, base)) base[0] = '\0';
  dest_tree tree(base[0] ? base : dest, false);
  uint64_t total = 0;
  for (uint32_t i = 0; i < r->count; i++) {
    const morvek_zip_entry_t &e = r->entries[i];
    // Limits are checked before each member, not up front. With max_entries 2 and three members,
    // two are extracted and the third returns the limit error.
    if (max_entries <= 0 || i >= static_cast<uint32_t>(max_entries)) return MORVEK_ERR_ARCHIVE_LIMIT;
    if (total + e.uncompressed_size < total) return MORVEK_ERR_ARCHIVE_LIMIT;
    total += e.uncompressed_size;
    // The total adds recorded sizes, including those of members skipped as existing. With a cap of
    // 100 and members of 60 and 50 bytes, the first is written and the second is refused at 110
    // before its file is created.
    if (max_total_bytes && total > max_total_bytes) return MORVEK_ERR_ARCHIVE_LIMIT;
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    if (!method_known(e.method)) return MORVEK_ERR_ARCHIVE_UNSUPPORTED;
    if (!base[0] || !archive_internal::path_is_safe_in(e.name, base)) return MORVEK_ERR_ARCHIVE_UNSAFE_PATH;
    int rc = extract_member(r, e, dest, base, tree, overwrite);
    if (rc) return rc;
  }
  return 0;
}

int morvek_zip_extract(morvek_zip_reader_t *r, const char *dest, int overwrite, int max_entries) {
  return morvek_zip_extract_all(r, dest, overwrite, max_entries, 0);
}

// 7z reader and extractor. The header is read whole (decoded first when it is
// itself packed), every count is capped before anything is allocated for it,
// and every read of the header is bounds-checked. Extraction decodes each
// folder once, checks a file's CRC-32 before the file is created, and writes
// through descriptors under the destination (see dest_walk.h).
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/archive_internal.h"
#include "archive/dest_walk.h"
#include "archive/sevenz.h"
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

// The caps are compared with counts and sizes from the header before those reach an allocation, so
// a short header cannot ask for huge tables.
constexpr uint64_t kHeaderMax = 0x10000000;  // 256 MiB
constexpr uint32_t kMaxStreams = 100000;
constexpr uint32_t kMaxFiles = 1000000;
constexpr uint32_t kMaxProps = 1024;
// Both the packed streams and the header offset in the archive are counted from the end of this
// block, not from the start of the file.
constexpr int64_t kSignatureSize = 32;

// Method ids in the form folder() builds them, first byte highest: the bytes 03 01 01 give
// 0x030101, kLzma.
constexpr uint64_t kCopy = 0x00, kLzma2 = 0x21, kLzma = 0x030101, kDeflate = 0x040108, kBzip2 = 0x040202,
                   kZstd = 0x04F71101;

// Ids that open the sections and file properties of the header. Sections are nested, and each one
// ends with its own kEnd, which the function parsing that section consumes.
enum : uint8_t {
  kEnd = 0x00,
  kHeader = 0x01,
  kArchiveProperties = 0x02,
  kAdditionalStreams = 0x03,
  kMainStreams = 0x04,
  kFilesInfo = 0x05,
  kPackInfo = 0x06,
  kUnpackInfo = 0x07,
  kSubStreams = 0x08,
  kSize = 0x09,
  kCrc = 0x0A,
  kFolder = 0x0B,
  kCodersUnpackSize = 0x0C,
  kNumUnpackStream = 0x0D,
  kEmptyStream = 0x0E,
  kEmptyFile = 0x0F,
  kName = 0x11,
  kMTime = 0x14,
  kAttributes = 0x15,
  kEncodedHeader = 0x17,
};

// props points into the header buffer and is not a copy, so the arena holding that buffer must
// live as long as the folders are decoded.
struct coder_t {
  uint64_t id;
  const uint8_t *props;
  uint32_t props_size;
};

// After streams_info, sub_sizes and sub_crcs hold one element per substream, and the sizes add up
// to unpack_size whenever there is at least one substream. A CRC of 0 stands for none.
struct folder_t {
  coder_t coder;  // the one coder in use
  uint32_t coder_count;
  uint64_t unpack_size;
  uint32_t unpack_crc;
  bool has_crc;
  uint32_t substreams;
  std::vector<uint64_t> sub_sizes;
  std::vector<uint32_t> sub_crcs;
};

struct pack_t {
  int64_t offset;  // from the start of the file
  int64_t size;
};

}  // namespace

struct morvek_7z_db_t {
  std::vector<pack_t> packs;
  std::vector<folder_t> folders;
};

namespace {

// A bounds-checked reader over the header bytes.
struct cursor {
  const uint8_t *p;
  const uint8_t *end;
  int err = 0;

  // The first error is kept and later ones are ignored. Moving p to the end makes further reads
  // fail too, and the false result lets callers write "return c.fail(code)".
  bool fail(int code) {
    if (!err) err = code;
    p = end;
    return false;
  }
  bool byte(uint8_t *out) {
    if (p >= end) return fail(MORVEK_ERR_ARCHIVE_TRUNCATED);
    *out = *p++;
    return true;
  }
  // The leading one bits of the first byte tell how many bytes follow, lowest first; the bits left
  // over in the first byte become the top of the value. 0x81 0x02 has one leading one: 0x02 is the
  // low byte, the left-over bits give 1, so the value is 1 * 256 + 2 = 258. A first byte of 0xFF
  // is followed by a full 8-byte value.
  bool number(uint64_t *out) {
    uint8_t first;
    if (!byte(&first)) return false;
    uint8_t mask = 0x80;
    uint64_t value = 0;
    for (int i = 0; i < 8; i++) {
      if ((first & mask) == 0) {
        uint64_t high = first & (mask - 1u);
        *out = value | (high << (8 * i));
        return true;
      }
      uint8_t b;
      if (!byte(&b)) return false;
      value |= static_cast<uint64_t>(b) << (8 * i);
      mask >>= 1;
    }
    *out = value;
    return true;
  }
  bool u32(uint32_t *out) {
    if (end - p < 4) return fail(MORVEK_ERR_ARCHIVE_TRUNCATED);
    *out = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
    p += 4;
    return true;
  }
  bool u64(uint64_t *out) {
    if (end - p < 8) return fail(MORVEK_ERR_ARCHIVE_TRUNCATED);
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    p += 8;
    *out = v;
    return true;
  }
  bool skip(uint64_t n) {
    // The remaining length is compared instead of p + n, because an n taken from the archive could
    // carry the pointer past the end of the address range.
    if (static_cast<uint64_t>(end - p) < n) return fail(MORVEK_ERR_ARCHIVE_TRUNCATED);
    p += n;
    return true;
  }
};

// Flags are packed highest bit first and padded to whole bytes. For n = 10 the bytes 0xA0 0x40 set
// flags 0, 2 and 9. With n = 0 no byte is consumed. The caller must have capped n, since the
// vector is sized before any reading.
bool bits(cursor &c, size_t n, std::vector<bool> &out) {
  out.assign(n, false);
  uint8_t b = 0, mask = 0;
  for (size_t i = 0; i < n; i++) {
    if (mask == 0) {
      if (!c.byte(&b)) return false;
      mask = 0x80;
    }
    out[i] = (b & mask) != 0;
    mask >>= 1;
  }
  return true;
}

// A nonzero first byte means every flag is set and no bit vector follows; only after a zero byte
// are the bits stored.
bool all_or_bits(cursor &c, size_t n, std::vector<bool> &out) {
  uint8_t all;
  if (!c.byte(&all)) return false;
  if (all) {
    out.assign(n, true);
    return true;
  }
  return bits(c, n, out);
}

// Values are stored only for the defined entries, so an undefined one takes no bytes and keeps 0,
// which later counts as "no CRC".
bool digests(cursor &c, size_t n, std::vector<bool> &defined, std::vector<uint32_t> &crcs) {
  if (!all_or_bits(c, n, defined)) return false;
  crcs.assign(n, 0);
  for (size_t i = 0; i < n; i++)
    if (defined[i] && !c.u32(&crcs[i])) return false;
  return true;
}

bool pack_info(cursor &c, morvek_7z_db_t &db) {
  uint64_t pos, count;
  if (!c.number(&pos) || !c.number(&count)) return false;
  if (count > kMaxStreams) return c.fail(MORVEK_ERR_ARCHIVE_LIMIT);
  // The size list is optional; without it the streams stay at offset 0 and size 0.
  db.packs.assign(count, pack_t{0, 0});
  uint8_t id;
  if (!c.byte(&id)) return false;
  if (id == kSize) {
    // Packed streams lie back to back, so each offset is the sum of the sizes before it. With pos
    // 0 and sizes 100 and 50 the offsets are 32 and 132.
    int64_t at = kSignatureSize;
    if (pos > static_cast<uint64_t>(INT64_MAX / 2)) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
    at += static_cast<int64_t>(pos);
    for (auto &pk : db.packs) {
      uint64_t size;
      if (!c.number(&size)) return false;
      // With both the running offset and the size held to half the range, their sum below cannot
      // overflow int64_t.
      if (size > static_cast<uint64_t>(INT64_MAX / 2) || at > INT64_MAX / 2) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
      pk.offset = at;
      pk.size = static_cast<int64_t>(size);
      at += pk.size;
    }
    if (!c.byte(&id)) return false;
  }
  if (id == kCrc) {
    std::vector<bool> def;
    std::vector<uint32_t> crcs;
    // These digests are read only to bring the cursor past them; the values are dropped when the
    // block ends.
    if (!digests(c, count, def, crcs)) return false;
    if (!c.byte(&id)) return false;
  }
  if (id != kEnd) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
  return true;
}

// Parses one folder's coder list and keeps the first coder. The whole list is read before the
// layout is judged, so damage inside a longer chain is reported as such and not as an unsupported
// chain.
bool folder(cursor &c, folder_t &f) {
  uint64_t coders;
  if (!c.number(&coders)) return false;
  if (coders == 0 || coders > 8) return c.fail(MORVEK_ERR_ARCHIVE_UNSUPPORTED);
  uint64_t in_total = 0, out_total = 0;
  for (uint64_t k = 0; k < coders; k++) {
    uint8_t flags;
    if (!c.byte(&flags)) return false;
    // The low four bits of the flag byte give the length of the method id, 0x10 announces explicit
    // stream counts and 0x20 announces properties. Without 0x10 the coder has one stream in and
    // one out.
    unsigned id_len = flags & 0x0F;
    if (id_len < 1 || id_len > 8) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
    if (flags & 0x80) return c.fail(MORVEK_ERR_ARCHIVE_UNSUPPORTED);  // alternative methods
    uint64_t id = 0;
    for (unsigned i = 0; i < id_len; i++) {
      uint8_t b;
      if (!c.byte(&b)) return false;
      id = (id << 8) | b;
    }
    uint64_t ins = 1, outs = 1;
    if (flags & 0x10) {
      if (!c.number(&ins) || !c.number(&outs)) return false;
      if (ins > 64 || outs > 64) return c.fail(MORVEK_ERR_ARCHIVE_UNSUPPORTED);
    }
    const uint8_t *props = nullptr;
    uint64_t props_size = 0;
    if (flags & 0x20) {
      if (!c.number(&props_size)) return false;
      if (props_size > kMaxProps) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
      props = c.p;
      if (!c.skip(props_size)) return false;
    }
    in_total += ins;
    out_total += outs;
    if (k == 0) f.coder = coder_t{id, props, static_cast<uint32_t>(props_size)};
  }
  f.coder_count = static_cast<uint32_t>(coders);
  // One coder, one stream in, one out: chains, filters and multi-stream
  // coders are not supported.
  if (coders != 1 || out_total != 1 || in_total > 1) return c.fail(MORVEK_ERR_ARCHIVE_UNSUPPORTED);
  return true;
}

// The sizes come after the descriptions of all folders, not beside each one, hence the two loops.
// One size per folder is enough because folder() accepts a single output stream only.
bool unpack_info(cursor &c, morvek_7z_db_t &db) {
  uint8_t id;
  if (!c.byte(&id)) return false;
  if (id != kFolder) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
  uint64_t count;
  if (!c.number(&count)) return false;
  if (count > kMaxStreams) return c.fail(MORVEK_ERR_ARCHIVE_LIMIT);
  uint8_t external;
  if (!c.byte(&external)) return false;
  if (external != 0) return c.fail(MORVEK_ERR_ARCHIVE_UNSUPPORTED);
  db.folders.assign(count, folder_t{});
  for (auto &f : db.folders)
    if (!folder(c, f)) return false;
  if (!c.byte(&id)) return false;
  if (id != kCodersUnpackSize) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
  for (auto &f : db.folders)
    if (!c.number(&f.unpack_size)) return false;
  if (!c.byte(&id)) return false;
  if (id == kCrc) {
    std::vector<bool> def;
    std::vector<uint32_t> crcs;
    if (!digests(c, count, def, crcs)) return false;
    for (size_t i = 0; i < count; i++) {
      db.folders[i].has_crc = def[i];
      db.folders[i].unpack_crc = crcs[i];
    }
    if (!c.byte(&id)) return false;
  }
  if (id != kEnd) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
  return true;
}

// Splits each folder's unpacked data into the files it holds. It needs the folder sizes and CRCs
// from unpack_info, so that section has to be parsed first.
bool substreams_info(cursor &c, morvek_7z_db_t &db) {
  for (auto &f : db.folders) f.substreams = 1;
  uint8_t id;
  if (!c.byte(&id)) return false;
  if (id == kNumUnpackStream) {
    uint64_t total = 0;
    for (auto &f : db.folders) {
      uint64_t n;
      if (!c.number(&n)) return false;
      total += n;
      // n is tested by itself as well as through the total, since a huge n could wrap the sum back
      // to a small number. After the test it also fits the 32-bit field.
      if (n > kMaxFiles || total > kMaxFiles) return c.fail(MORVEK_ERR_ARCHIVE_LIMIT);
      f.substreams = static_cast<uint32_t>(n);
    }
    if (!c.byte(&id)) return false;
  }
  bool have_sizes = id == kSize;
  for (auto &f : db.folders) {
    f.sub_sizes.clear();
    if (f.substreams == 0) continue;
    uint64_t sum = 0;
    // Only the sizes before the last are stored; the last is what remains. A folder of 100 bytes
    // with three substreams and stored sizes 30 and 50 gets 30, 50 and 20. As no size may exceed
    // the remainder, the subtraction never wraps.
    for (uint32_t k = 0; k + 1 < f.substreams; k++) {
      uint64_t s = 0;
      if (have_sizes && !c.number(&s)) return false;
      if (s > f.unpack_size - sum) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
      sum += s;
      f.sub_sizes.push_back(s);
    }
    f.sub_sizes.push_back(f.unpack_size - sum);
  }
  // id still holds kSize here; the next id is fetched so that the digest and end tests below see
  // it. Without a size section id already is that next one.
  if (have_sizes && !c.byte(&id)) return false;
  // Digests for every substream whose CRC the folder does not already give.
  size_t unknown = 0;
  // A folder with a single substream and its own CRC has no entry in the digest list. For one such
  // folder and another of three substreams the list covers 3 values, not 4.
  for (auto &f : db.folders) unknown += (f.substreams == 1 && f.has_crc) ? 0 : f.substreams;
  for (auto &f : db.folders) {
    f.sub_crcs.assign(f.substreams, 0);
    if (f.substreams == 1 && f.has_crc) f.sub_crcs[0] = f.unpack_crc;
  }
  if (id == kCrc) {
    std::vector<bool> def;
    std::vector<uint32_t> crcs;
    if (!digests(c, unknown, def, crcs)) return false;
    size_t k = 0;
    for (auto &f : db.folders) {
      // This must be the same condition as in the count above, or k would pair the digests with
      // the wrong substreams.
      if (f.substreams == 1 && f.has_crc) continue;
      for (uint32_t s = 0; s < f.substreams; s++, k++) f.sub_crcs[s] = def[k] ? crcs[k] : 0;
    }
    if (!c.byte(&id)) return false;
  }
  if (id != kEnd) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
  return true;
}

// Each section is optional, but the order is fixed: packed streams, folders, substreams. A section
// out of turn ends up at the kEnd test and is a format error. Each parser consumes its own kEnd,
// so the next id is read here after it returns.
bool streams_info(cursor &c, morvek_7z_db_t &db) {
  uint8_t id;
  if (!c.byte(&id)) return false;
  bool have_sub = false;
  if (id == kPackInfo) {
    if (!pack_info(c, db) || !c.byte(&id)) return false;
  }
  if (id == kUnpackInfo) {
    if (!unpack_info(c, db) || !c.byte(&id)) return false;
  }
  if (id == kSubStreams) {
    if (!substreams_info(c, db) || !c.byte(&id)) return false;
    have_sub = true;
  }
  // Without a substream section every folder is one file: a single substream with the folder's
  // whole size and its CRC, if it has one.
  if (!have_sub) {
    for (auto &f : db.folders) {
      f.substreams = 1;
      f.sub_sizes.assign(1, f.unpack_size);
      f.sub_crcs.assign(1, f.has_crc ? f.unpack_crc : 0);
    }
  }
  if (id != kEnd) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
  return true;
}

// Reads `size` bytes at `offset` in 64 KiB pieces, polling the interrupt flag.
int read_at(FILE *f, int64_t offset, uint64_t size, uint8_t *out) {
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return MORVEK_ERR_ARCHIVE_IO;
  uint64_t have = 0;
  while (have < size) {
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    uint64_t left = size - have;
    size_t want = left > 65536 ? 65536 : static_cast<size_t>(left);
    size_t n = fread(out + have, 1, want, f);
    if (n == 0) return MORVEK_ERR_ARCHIVE_TRUNCATED;
    have += n;
  }
  return 0;
}

// Decodes one folder's packed bytes into out (unpack_size bytes).
int decode_folder(const folder_t &f, const uint8_t *in, uint64_t in_len, uint8_t *out, morvek_arena_t *arena,
                  bool in_header) {
  // Every decoder gets room for exactly unpack_size bytes, which the caller must have allocated.
  // Decoder state comes from the arena, so the early returns have nothing to release.
  const coder_t &cd = f.coder;
  uint64_t size = f.unpack_size, got = 0;
  int rc = 0;
  switch (cd.id) {
    case kCopy:
      // The copy below takes size bytes from the input, so a shorter input would be read past its
      // end.
      if (in_len != size) return MORVEK_ERR_ARCHIVE_FORMAT;
      memcpy(out, in, size);
      return 0;
    case kLzma: {
      if (cd.props_size < 5) return MORVEK_ERR_ARCHIVE_FORMAT;
      morvek_lzma_props_t props;
      rc = morvek_lzma_props_decode(&props, cd.props);
      if (rc) return rc;
      morvek_lzma_decoder_t *dec = nullptr;
      rc = morvek_lzma_decoder_new(arena, &props, &dec);
      if (rc) return rc;
      uint64_t used = 0;
      // The properties are still validated for an empty folder; only the decoding itself is left
      // out.
      if (size == 0) return 0;
      rc = morvek_lzma_decode(dec, in, in_len, out, size, &got, &used, 1);
      break;
    }
    case kLzma2: {
      if (cd.props_size < 1) return MORVEK_ERR_ARCHIVE_FORMAT;
      // The property byte is range-checked before a dictionary size is worked out from it.
      if (cd.props[0] > 40) return -1093;
      uint64_t dict = morvek_lzma2_dict_size(cd.props[0]);
      rc = morvek_lzma2_decode(in, in_len, static_cast<uint32_t>(dict), out, size, &got, nullptr);
      break;
    }
    case kDeflate: {
      morvek_inflate_state_t *st = nullptr;
      rc = morvek_inflate_new(arena, &st);
      if (rc) return rc;
      uint64_t pos = 0;
      rc = morvek_inflate_run(st, in, in_len, out, size, &got, &pos);
      break;
    }
    case kBzip2: {
      morvek_bzip2_decoder_t *dec = nullptr;
      rc = morvek_bzip2_decoder_new(arena, &dec);
      if (rc) return rc;
      rc = morvek_bzip2_decode(dec, in, in_len, out, size, &got);
      break;
    }
    case kZstd: {
      if (in_header) return MORVEK_ERR_ARCHIVE_UNSUPPORTED;
      morvek_zstd_decoder_t *dec = nullptr;
      rc = morvek_zstd_decoder_new(arena, &dec);
      if (rc) return rc;
      rc = morvek_zstd_decode(dec, in, in_len, out, size, &got);
      break;
    }
    default:
      return MORVEK_ERR_ARCHIVE_UNSUPPORTED;
  }
  if (rc) return rc;
  // A stream that ends early without an error still fails: with unpack_size 1000 and 900 bytes
  // produced, the last 100 bytes of out would hold no decoded data.
  if (got != size) return MORVEK_ERR_ARCHIVE_FORMAT;
  return 0;
}

// Converts little-endian UTF-16 units to UTF-8. The caller gives the number of units without the
// terminator, and out is cleared first so one string can serve many names.
void utf16_to_utf8(const uint8_t *p, size_t units, std::string &out) {
  out.clear();
  for (size_t i = 0; i < units; i++) {
    uint32_t u = static_cast<uint32_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units) {
      uint32_t lo = static_cast<uint32_t>(p[2 * i + 2] | (p[2 * i + 3] << 8));
      if (lo >= 0xDC00 && lo < 0xE000) {
        // A surrogate pair becomes one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600, written as F0 9F 98 80. The extra i++ passes over the second unit.
        uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        i++;
        continue;
      }
    }
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
}

// Builds the entry list and ties each file to its place in a folder. It reads the folders in db,
// so the main streams must have been parsed before. Entries and names live in the caller's arena.
bool files_info(cursor &c, morvek_7z_reader_t *r, const morvek_7z_db_t &db, morvek_arena_t *arena) {
  uint64_t count;
  if (!c.number(&count)) return false;
  if (count > kMaxFiles) return c.fail(MORVEK_ERR_ARCHIVE_LIMIT);
  // One element more than needed keeps the allocation from being zero bytes when the archive lists
  // no files.
  auto *entries = static_cast<morvek_7z_entry_t *>(morvek_arena_alloc(arena, sizeof(morvek_7z_entry_t) * (count + 1)));
  if (!entries) return c.fail(MORVEK_CODEC_ENOMEM);
  static char s_empty[1] = "";
  for (uint64_t i = 0; i < count; i++) {
    entries[i] = morvek_7z_entry_t{};
    // Every entry starts with a shared empty string, so name is never NULL even if the name list
    // is missing or short.
    entries[i].name = s_empty;
    entries[i].folder = -1;
  }
  std::vector<bool> empty_stream(count, false), empty_file;
  size_t empty_count = 0;
  for (;;) {
    uint64_t type;
    if (!c.number(&type)) return false;
    if (type == kEnd) break;
    uint64_t size;
    if (!c.number(&size)) return false;
    if (size > static_cast<uint64_t>(c.end - c.p)) return c.fail(MORVEK_ERR_ARCHIVE_TRUNCATED);
    // Each property is parsed through its own cursor while the outer one moves on by the stored
    // size. Unknown properties and unread bytes thus cannot shift the next property. An error in
    // the inner cursor has to be handed over through c.fail.
    cursor prop{c.p, c.p + size};
    c.p += size;
    switch (type) {
      case kEmptyStream:
        if (!bits(prop, count, empty_stream)) return c.fail(prop.err);
        empty_count = 0;
        for (bool b : empty_stream) empty_count += b ? 1 : 0;
        break;
      case kEmptyFile:
        // This vector has one bit per entry without a stream, not per file, so its length is known
        // only after kEmptyStream has been read.
        if (!bits(prop, empty_count, empty_file)) return c.fail(prop.err);
        break;
      case kName: {
        uint8_t external;
        if (!prop.byte(&external)) return c.fail(prop.err);
        if (external) return c.fail(MORVEK_ERR_ARCHIVE_UNSUPPORTED);
        std::string name;
        // Names follow one another, each closed by a zero unit. A list that ends early leaves the
        // remaining entries with the empty name; a name cut off before its terminator is a
        // truncation error.
        for (uint64_t i = 0; i < count && prop.p < prop.end; i++) {
          const uint8_t *start = prop.p;
          size_t units = 0;
          for (;;) {
            if (prop.end - prop.p < 2) return c.fail(MORVEK_ERR_ARCHIVE_TRUNCATED);
            bool zero = prop.p[0] == 0 && prop.p[1] == 0;
            prop.p += 2;
            if (zero) break;
            units++;
          }
          utf16_to_utf8(start, units, name);
          char *copy = static_cast<char *>(morvek_arena_alloc(arena, name.size() + 1));
          if (!copy) return c.fail(MORVEK_CODEC_ENOMEM);
          memcpy(copy, name.c_str(), name.size() + 1);
          entries[i].name = copy;
        }
        break;
      }
      case kMTime:
      case kAttributes: {
        std::vector<bool> def;
        // Times and attributes share one layout: the defined flags, the external byte, then a
        // value for each defined entry only.
        if (!all_or_bits(prop, count, def)) return c.fail(prop.err);
        uint8_t external;
        if (!prop.byte(&external)) return c.fail(prop.err);
        if (external) return c.fail(MORVEK_ERR_ARCHIVE_UNSUPPORTED);
        for (uint64_t i = 0; i < count; i++) {
          if (!def[i]) continue;
          if (type == kMTime) {
            uint64_t ft;
            if (!prop.u64(&ft)) return c.fail(prop.err);
            const uint64_t epoch = 116444736000000000ull;
            // Times count 100 ns steps from 1601, and epoch is 1970 on that scale. A value of
            // epoch + 25000000 becomes 2 seconds; times before 1970 become 0, the value for
            // "absent".
            entries[i].mtime = ft < epoch ? 0 : static_cast<int64_t>((ft - epoch) / 10000000);
          } else {
            uint32_t attr;
            if (!prop.u32(&attr)) return c.fail(prop.err);
            if (attr & 0x10) entries[i].is_dir = true;
          }
        }
        break;
      }
      default:
        break;  // other properties are passed over
    }
  }
  // Data streams go, folder by folder, to the files that have one.
  size_t fi = 0, empty_index = 0;
  // Substreams go in order to the entries that have data. For the files a, d, b with d lacking a
  // stream and one folder of sizes 10 and 20, a gets offset 0 and b gets offset 10. More
  // substreams than such entries is a format error.
  for (uint32_t k = 0; k < db.folders.size(); k++) {
    const folder_t &f = db.folders[k];
    uint64_t offset = 0;
    for (uint32_t s = 0; s < f.substreams; s++) {
      while (fi < count && empty_stream[fi]) fi++;
      if (fi >= count) return c.fail(MORVEK_ERR_ARCHIVE_FORMAT);
      entries[fi].folder = static_cast<int32_t>(k);
      entries[fi].offset = offset;
      entries[fi].size = f.sub_sizes[s];
      entries[fi].crc32 = f.sub_crcs[s];
      offset += f.sub_sizes[s];
      fi++;
    }
  }
  for (uint64_t i = 0; i < count; i++) {
    if (!empty_stream[i]) continue;
    // An entry without a stream is a folder unless its bit says empty file. The bits are numbered
    // among such entries only: if entries 1 and 4 have no stream and the bits are 0 and 1, entry 1
    // is a folder and entry 4 an empty file.
    bool is_empty_file = empty_index < empty_file.size() && empty_file[empty_index];
    empty_index++;
    if (!is_empty_file) entries[i].is_dir = true;
    entries[i].folder = -1;
    entries[i].size = 0;
  }
  // The reader gets the list only once all of it is valid; until then count stays 0.
  r->entries = entries;
  r->count = static_cast<uint32_t>(count);
  return true;
}

// Reads the header block into the arena and hands it out only if its CRC matches. Size 0 is
// refused as well, so parse can look at the first byte without a length test.
int read_header(morvek_7z_reader_t *r, morvek_arena_t *arena, int64_t offset, uint64_t size, uint32_t crc,
                uint8_t **out) {
  if (size == 0 || size > kHeaderMax) return MORVEK_CODEC_ENOMEM;
  auto *buf = static_cast<uint8_t *>(morvek_arena_alloc(arena, size));
  if (!buf) return MORVEK_CODEC_ENOMEM;
  int rc = read_at(r->stream, offset, size, buf);
  if (rc) return rc;
  if (morvek_crc32(~0u, buf, size) != crc) return MORVEK_ERR_ARCHIVE_CHECKSUM;
  *out = buf;
  return 0;
}

int parse(morvek_7z_reader_t *r, morvek_arena_t *arena) {
  uint8_t sig[32];
  if (fseeko(r->stream, 0, SEEK_SET) != 0) return MORVEK_ERR_ARCHIVE_IO;
  if (fread(sig, 1, 32, r->stream) != 32) return MORVEK_ERR_ARCHIVE_TRUNCATED;
  static const uint8_t magic[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  if (memcmp(sig, magic, 6) != 0) return MORVEK_ERR_ARCHIVE_FORMAT;
  // The 24 bytes after the magic and two unread bytes hold exactly the fields taken below (4 + 8 +
  // 8 + 4), so these reads cannot run short and their results are not tested. The first CRC covers
  // the last 20 bytes.
  cursor sc{sig + 8, sig + 32};
  uint32_t start_crc;
  uint64_t next_offset, next_size;
  uint32_t next_crc;
  sc.u32(&start_crc);
  if (morvek_crc32(~0u, sig + 12, 20) != start_crc) return MORVEK_ERR_ARCHIVE_CHECKSUM;
  sc.u64(&next_offset);
  sc.u64(&next_size);
  sc.u32(&next_crc);
  // Keeps the sum with the signature size inside int64_t.
  if (next_offset > static_cast<uint64_t>(INT64_MAX) - kSignatureSize) return MORVEK_ERR_ARCHIVE_FORMAT;
  uint8_t *hdr = nullptr;
  int rc = read_header(r, arena, kSignatureSize + static_cast<int64_t>(next_offset), next_size, next_crc, &hdr);
  if (rc) return rc;
  uint64_t hdr_len = next_size;
  auto *db = new (std::nothrow) morvek_7z_db_t();
  if (!db) return MORVEK_CODEC_ENOMEM;
  // Stored in the reader before any parsing, so that morvek_7z_close frees it when a later step
  // fails.
  r->db = db;
  // A packed header starts with a stream description of its own, kept in hdb apart from the
  // archive's real streams. Its single folder is decoded, and the result takes the place of hdr.
  if (hdr[0] == kEncodedHeader) {
    cursor c{hdr + 1, hdr + hdr_len};
    morvek_7z_db_t hdb;
    if (!streams_info(c, hdb)) return c.err;
    if (hdb.folders.size() != 1 || hdb.packs.empty()) return MORVEK_ERR_ARCHIVE_UNSUPPORTED;
    const folder_t &f = hdb.folders[0];
    const pack_t &pk = hdb.packs[0];
    if (f.unpack_size == 0 || f.unpack_size > kHeaderMax) return MORVEK_CODEC_ENOMEM;
    if (static_cast<uint64_t>(pk.size) > kHeaderMax) return MORVEK_CODEC_ENOMEM;
    auto *packed = static_cast<uint8_t *>(morvek_arena_alloc(arena, static_cast<size_t>(pk.size) + 1));
    auto *plain = static_cast<uint8_t *>(morvek_arena_alloc(arena, f.unpack_size));
    if (!packed || !plain) return MORVEK_CODEC_ENOMEM;
    rc = read_at(r->stream, pk.offset, static_cast<uint64_t>(pk.size), packed);
    if (rc) return rc;
    // Decoder state goes to a scratch arena that is dropped at once. The decoded header itself
    // must stay in the caller's arena, because coder properties will point into it.
    morvek_arena_t *scratch = morvek_arena_new(0);
    if (!scratch) return MORVEK_CODEC_ENOMEM;
    rc = decode_folder(f, packed, static_cast<uint64_t>(pk.size), plain, scratch, true);
    morvek_arena_free(scratch);
    if (rc) return rc;
    if (f.has_crc && morvek_crc32(~0u, plain, f.unpack_size) != f.unpack_crc) return MORVEK_ERR_ARCHIVE_CHECKSUM;
    hdr = plain;
    hdr_len = f.unpack_size;
  }
  cursor c{hdr, hdr + hdr_len};
  uint8_t id;
  if (!c.byte(&id)) return c.err;
  // A decoded header has to be a plain one: a second packed layer fails here with a format error.
  if (id != kHeader) return MORVEK_ERR_ARCHIVE_FORMAT;
  bool have_files = false;
  for (;;) {
    if (!c.byte(&id)) return c.err;
    if (id == kEnd) break;
    if (id == kArchiveProperties) {
      for (;;) {
        uint64_t type, size;
        if (!c.number(&type)) return c.err;
        if (type == 0) break;
        if (!c.number(&size) || !c.skip(size)) return c.err;
      }
    } else if (id == kAdditionalStreams) {
      // These streams are parsed only to find where the section ends; the result is discarded.
      morvek_7z_db_t extra;
      if (!streams_info(c, extra)) return c.err;
    } else if (id == kMainStreams) {
      if (!streams_info(c, *db)) return c.err;
    } else if (id == kFilesInfo) {
      if (!files_info(c, r, *db, arena)) return c.err;
      have_files = true;
    } else {
      return MORVEK_ERR_ARCHIVE_FORMAT;
    }
  }
  if (!have_files) {
    r->count = 0;
    r->entries = nullptr;
  }
  return 0;
}


}  // namespace

int morvek_7z_open(const char *path, morvek_arena_t *arena, morvek_7z_reader_t **reader) {
  // Cleared before the arguments are checked, so the caller finds NULL after every failure that it
  // can observe through the pointer.
  if (reader) *reader = nullptr;
  if (!path || !reader || !arena) return MORVEK_CODEC_EINVAL;
  morvek_7z_reader_t *r = nullptr;
  int rc = archive_internal::reader_start(path, &r);
  if (rc) return rc;
  rc = parse(r, arena);
  if (rc) {
    // close copes with a half-built reader. Whatever parse took from the arena remains there until
    // the caller frees the arena.
    morvek_7z_close(r);
    return rc;
  }
  *reader = r;
  return 0;
}

// Entries, names and header bytes belong to the arena given to morvek_7z_open and are not freed
// here.
void morvek_7z_close(morvek_7z_reader_t *r) {
  if (!r) return;
  if (r->stream) fclose(r->stream);
  delete r->db;
  free(r);
}

const morvek_7z_entry_t *morvek_7z_list(const morvek_7z_reader_t *r, uint32_t *count) {
  if (!r || !count) return nullptr;
  *count = r->count;
  static const morvek_7z_entry_t s_none[1] = {};  // an empty archive still has a (empty) list
  return r->entries ? r->entries : s_none;
}

int morvek_7z_extract_all(morvek_7z_reader_t *r, const char *dest, int overwrite, int max_entries,
                          uint64_t max_total_bytes) {
  if (!r || !dest || !r->db || !r->stream) return MORVEK_CODEC_EINVAL;
  // A max_entries of 0 or less means no cap. The count takes in folders as well as files.
  if (max_entries > 0 && static_cast<uint32_t>(max_entries) < r->count) return MORVEK_ERR_ARCHIVE_LIMIT;
  uint64_t total = 0;
  for (uint32_t i = 0; i < r->count; i++) {
    // Catches a sum that wraps past 64 bits, which would otherwise look small to the cap below. A
    // max_total_bytes of 0 is a real cap: only archives without any data pass it.
    if (total + r->entries[i].size < total) return MORVEK_ERR_ARCHIVE_LIMIT;
    total += r->entries[i].size;
    if (total > max_total_bytes) return MORVEK_ERR_ARCHIVE_LIMIT;
  }
  struct stat st;
  if (stat(dest, &st) != 0) {
    int mk = morvek_sys_mkdir(dest, 0755);
    // The folder may have been made by someone else since the stat, so -EEXIST is no failure.
    if (mk != 0 && mk != -EEXIST) return MORVEK_ERR_ARCHIVE_IO;
  }
  char base[4096];
  // An empty base marks a destination that could not be resolved; the loop then refuses the first
  // member.
  if (!archive_internal::resolve_base(dest, base)) base[0] = '\0';
  dest_tree tree(base[0] ? base : dest, false);
  const morvek_7z_db_t &db = *r->db;
  // One slot per folder, filled when a member first needs it, so a folder shared by many files is
  // decoded once. The buffers stay in the arena until the end of the run.
  std::vector<uint8_t *> decoded(db.folders.size(), nullptr);
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return MORVEK_CODEC_ENOMEM;
  auto walk_fail = [](int rc) { return rc == MORVEK_ERR_ARCHIVE_UNSAFE_PATH ? rc : MORVEK_ERR_ARCHIVE_IO; };
  int rc = 0;
  for (uint32_t i = 0; rc == 0 && i < r->count; i++) {
    const morvek_7z_entry_t &e = r->entries[i];
    if (morvek_intr_check()) {
      rc = MORVEK_CODEC_EINTR;
      break;
    }
    if (!base[0] || !archive_internal::path_is_safe_in(e.name, base)) {
      rc = MORVEK_ERR_ARCHIVE_UNSAFE_PATH;
      break;
    }
    if (strlen(dest) + 1 + strlen(e.name) > MORVEK_ARCHIVE_PATH_MAX) {
      rc = MORVEK_ERR_ARCHIVE_IO;
      break;
    }
    if (e.is_dir) {
      fd_holder d;
      int w = tree.folder(e.name, 0755, &d, nullptr);
      if (w) rc = walk_fail(w);
      // The loop condition tests rc, so a failed folder ends the run here too.
      continue;
    }
    fd_holder dir;
    std::string leaf;
    int w = tree.parent(e.name, true, &dir, &leaf);
    if (w) {
      rc = walk_fail(w);
      break;
    }
    // Without overwrite an existing member is passed over and is not an error. A link counts as
    // existing even when its target is missing. As this comes before decoding, a folder whose
    // files are all present is never unpacked.
    if (!overwrite && fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    const uint8_t *data = nullptr;
    if (e.folder >= 0) {
      if (static_cast<size_t>(e.folder) >= db.folders.size()) {
        rc = MORVEK_ERR_ARCHIVE_FORMAT;
        break;
      }
      const folder_t &f = db.folders[static_cast<size_t>(e.folder)];
      // A reference to the slot, so that assigning plain also fills the cache for later members.
      uint8_t *&plain = decoded[static_cast<size_t>(e.folder)];
      if (!plain) {
        if (f.coder_count != 1) {
          rc = MORVEK_ERR_ARCHIVE_UNSUPPORTED;
          break;
        }
        // The folder's index serves as the index of its packed stream too, as a folder takes at
        // most one.
        if (static_cast<size_t>(e.folder) >= db.packs.size()) {
          rc = MORVEK_ERR_ARCHIVE_FORMAT;
          break;
        }
        // A solid folder is held whole: the caller's byte cap bounds it.
        if (f.unpack_size > max_total_bytes) {
          rc = MORVEK_ERR_ARCHIVE_LIMIT;
          break;
        }
        const pack_t &pk = db.packs[static_cast<size_t>(e.folder)];
        auto *packed = static_cast<uint8_t *>(malloc(static_cast<size_t>(pk.size) + 1));
        plain = static_cast<uint8_t *>(morvek_arena_alloc(arena, f.unpack_size + 1));
        if (!packed || !plain) {
          free(packed);
          plain = nullptr;
          rc = MORVEK_CODEC_ENOMEM;
          break;
        }
        rc = read_at(r->stream, pk.offset, static_cast<uint64_t>(pk.size), packed);
        if (rc == 0) rc = decode_folder(f, packed, static_cast<uint64_t>(pk.size), plain, arena, false);
        free(packed);
        if (rc) {
          // Emptying the slot keeps a buffer that was not fully decoded from passing as finished
          // data.
          plain = nullptr;
          break;
        }
      }
      // Written as a subtraction because offset + size could wrap. With unpack_size 100 and offset
      // 80, a size of up to 20 passes.
      if (e.offset > f.unpack_size || e.size > f.unpack_size - e.offset) {
        rc = MORVEK_ERR_ARCHIVE_FORMAT;
        break;
      }
      data = plain + e.offset;
      // Checked before the file is created, so a bad member leaves nothing
      // behind and an existing file stays as it was.
      if (e.crc32 && e.size && morvek_crc32(~0u, data, e.size) != e.crc32) {
        rc = MORVEK_ERR_ARCHIVE_CHECKSUM;
        break;
      }
    }
    // With overwrite this removes the old file, which is why it comes after decoding and the CRC
    // check. It walks the path again and sets dir and leaf anew.
    int fd = tree.create_file(e.name, overwrite, 0666, &dir, &leaf);
    if (fd < 0) {
      rc = walk_fail(fd);
      break;
    }
    fd_holder file(fd);
    if (data && e.size) rc = write_all(file.get(), data, e.size);
    // Closed by hand because a write error may show up only at close, and released first so that
    // the holder does not close the descriptor a second time.
    if (close(file.release()) != 0 && rc == 0) rc = MORVEK_ERR_ARCHIVE_IO;
    // A partly written file is removed through the folder descriptor that is still open. Members
    // finished earlier in the run stay.
    if (rc) unlinkat(dir.get(), leaf.c_str(), 0);
  }
  morvek_arena_free(arena);
  return rc;
}

// gzip container: member headers, CRC-32 and ISIZE trailers, multi-member
// files, and the streaming reader and writer the gzip commands use.
// Never reports success for data whose trailer does not match.
#include "compress/gzip.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "compress/inflate_buf.h"
#include "runtime/core/short_run.h"
#include "runtime/crypto/checksum.h"

namespace {

enum : uint8_t { kFText = 1, kFHcrc = 2, kFExtra = 4, kFName = 8, kFComment = 16 };

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Running CRC-32: `crc` is a finished value (0 for nothing yet).
uint32_t crc_add(uint32_t crc, const uint8_t *data, uint64_t len) {
  if (!len) return crc;
  return morvek_crc32(~crc, data, len);
}

uint8_t xfl_for(int level) { return level >= 9 ? 2 : level < 2 ? 4 : 0; }

uint32_t now_or(uint32_t mtime) {
  if (mtime) return mtime;
  // Asked of the kernel directly: the first use of the fast in-process clock
  // faults in two pages, which costs a short run more than its compression.
#ifdef MORVEK_HAVE_RAW_SYSCALL
  const time_t t = static_cast<time_t>(morvek_raw_syscall4(SYS_time, 0, 0, 0, 0));
#else
  const time_t t = static_cast<time_t>(syscall(SYS_time, nullptr));
#endif
  return t == static_cast<time_t>(-1) ? 0 : static_cast<uint32_t>(t);
}

// Parses one member header from in[0..len). 0 with *hdr_len set.
int parse_header(const uint8_t *in, uint64_t len, morvek_gzip_header_t *h, uint64_t *hdr_len) {
  if (len < 19) return MORVEK_ERR_GZIP_TRUNCATED;
  if (in[0] != 0x1F || in[1] != 0x8B) return MORVEK_ERR_GZIP_FORMAT;
  if (in[2] != 8) return MORVEK_ERR_GZIP_METHOD;
  uint8_t flg = in[3];
  if (flg > 31) return MORVEK_ERR_GZIP_FLAGS;
  morvek_gzip_header_t r{};
  r.flags = flg;
  r.mtime = le32(in + 4);
  r.xfl_os = static_cast<uint16_t>(in[8] | (in[9] << 8));
  uint64_t pos = 10;
  if (flg & kFExtra) {
    r.extra_len = static_cast<uint16_t>(in[10] | (in[11] << 8));
    if (12 + uint64_t(r.extra_len) > len) return MORVEK_ERR_GZIP_TRUNCATED;
    r.extra = in + 12;
    pos = 12 + r.extra_len;
  }
  for (uint8_t bit : {kFName, kFComment}) {
    if (!(flg & bit)) continue;
    const void *nul = pos < len ? memchr(in + pos, 0, len - pos) : nullptr;
    if (!nul) return MORVEK_ERR_GZIP_FORMAT;
    (bit == kFName ? r.name : r.comment) = reinterpret_cast<const char *>(in + pos);
    pos = static_cast<const uint8_t *>(nul) - in + 1;
  }
  if (flg & kFHcrc) {
    if (pos + 2 > len) return MORVEK_ERR_GZIP_TRUNCATED;
    r.header_crc = static_cast<uint16_t>(in[pos] | (in[pos + 1] << 8));
    if ((crc_add(0, in, pos) & 0xFFFF) != r.header_crc) return MORVEK_ERR_GZIP_CRC;
    pos += 2;
  }
  if (pos + 8 > len) return MORVEK_ERR_GZIP_TRUNCATED;
  if (pos + 8 == len) return MORVEK_ERR_GZIP_FORMAT;
  if (h) *h = r;
  *hdr_len = pos;
  return 0;
}

bool all_zero(const uint8_t *p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

}  // namespace

uint32_t morvek_gzip_crc32(const uint8_t *data, uint64_t len) { return data ? crc_add(0, data, len) : 0; }

int morvek_gzip_decode_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                              uint64_t *out_len, morvek_gzip_header_t *header, uint64_t *trailer, uint64_t max_out) {
  if (!in || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  *out = nullptr;
  *out_len = 0;
  if (header) *header = morvek_gzip_header_t{};
  if (trailer) *trailer = 0;
  morvek_inflate_state_t *s = nullptr;
  int rc = morvek_inflate_new(arena, &s);
  if (rc) return rc;
  morvek_inflate_buf_t buf{nullptr, 0, 0, max_out};
  morvek_gzip_header_t first{};
  uint64_t pos = 0, last_trailer = 0;
  for (int member = 0;; member++) {
    uint64_t hdr_len = 0;
    rc = parse_header(in + pos, in_len - pos, member == 0 ? &first : nullptr, &hdr_len);
    if (rc) break;
    morvek_inflate_reset(s);
    uint64_t start = buf.len, at = pos + hdr_len;
    rc = morvek_inflate_into_buf(s, in, in_len, &at, &buf);
    if (rc) break;
    if (at + 8 > in_len) {
      rc = MORVEK_ERR_GZIP_TRUNCATED;
      break;
    }
    uint32_t crc = crc_add(0, buf.data + start, buf.len - start);
    if (crc != le32(in + at)) {
      rc = MORVEK_ERR_GZIP_CRC;
      break;
    }
    if (static_cast<uint32_t>(buf.len - start) != le32(in + at + 4)) {
      rc = MORVEK_ERR_GZIP_FORMAT;
      break;
    }
    last_trailer = uint64_t(le32(in + at)) | (uint64_t(le32(in + at + 4)) << 32);
    pos = at + 8;
    if (pos == in_len || all_zero(in + pos, in_len - pos)) break;
    if (in_len - pos < 2 || in[pos] != 0x1F || in[pos + 1] != 0x8B) {
      rc = MORVEK_ERR_GZIP_TRAILING;
      break;
    }
  }
  if (rc == 0) {
    rc = morvek_inflate_buf_to_arena(&buf, arena, out, out_len);
    if (rc == 0) {
      if (header) *header = first;
      if (trailer) *trailer = last_trailer;
    }
  }
  free(buf.data);
  return rc;
}

int morvek_gzip_decode(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len,
                       morvek_gzip_header_t *header, uint64_t *trailer) {
  return morvek_gzip_decode_capped(in, in_len, arena, out, out_len, header, trailer, 0);
}

int morvek_gzip_encode_level(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                             uint64_t *out_len, const char *name, uint32_t mtime, int level) {
  if (!in || !arena || !out || !out_len) return MORVEK_CODEC_EINVAL;
  uint8_t *z = nullptr;
  uint64_t zlen = 0;
  int rc = morvek_deflate_compress(in, in_len, arena, &z, &zlen, level);
  if (rc) return rc;
  size_t nlen = name ? strlen(name) + 1 : 0;
  uint64_t total = 10 + nlen + zlen + 8;
  auto *buf = static_cast<uint8_t *>(morvek_arena_alloc(arena, total));
  if (!buf) return MORVEK_CODEC_ENOMEM;
  buf[0] = 0x1F;
  buf[1] = 0x8B;
  buf[2] = 8;
  buf[3] = name ? kFName : 0;
  put_le32(buf + 4, now_or(mtime));
  buf[8] = xfl_for(level);
  buf[9] = 3;
  if (nlen) memcpy(buf + 10, name, nlen);
  memcpy(buf + 10 + nlen, z, zlen);
  put_le32(buf + 10 + nlen + zlen, crc_add(0, in, in_len));
  put_le32(buf + 14 + nlen + zlen, static_cast<uint32_t>(in_len));
  *out = buf;
  *out_len = total;
  return 0;
}

int morvek_gzip_encode(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len,
                       const char *name, uint32_t mtime) {
  return morvek_gzip_encode_level(in, in_len, arena, out, out_len, name, mtime, 6);
}

// ---- Writer -------------------------------------------------------------------

struct morvek_gzip_writer_t {
  FILE *stream;
  char name[256];
  uint32_t mtime;
  int level;
  uint32_t crc;
  uint8_t *buf;
  uint64_t cap, len, total;
  uint8_t header[10 + 256];  // written with the data at finish
  size_t header_len;
  bool open;
  bool finished;
};

namespace {

int write_all(FILE *f, const void *data, size_t n) {
  if (!n) return 0;
  errno = 0;
  if (fwrite(data, 1, n, f) == n) return 0;
  return errno ? -errno : MORVEK_CODEC_EIO;
}

// Writes the pieces in order. A stream on a descriptor gets them in one
// system call once what it holds is flushed: the C library would otherwise
// set up its buffer first, asking the file's kind and whether it is a
// terminal, which costs a short run more than the write. Other streams (in
// memory), and whatever is left after a failed call, go through stdio, so a
// failure marks the stream as any failed write does (callers test ferror).
int write_pieces(FILE *f, struct iovec *v, int n) {
  const int fd = fileno(f);
  // errno is read only on failure: each access is a C library call.
  if (fd >= 0 && fflush(f) != 0) return errno ? -errno : MORVEK_CODEC_EIO;
  while (fd >= 0 && n > 0) {
    const ssize_t k = writev(fd, v, n);
    if (k < 0) break;
    size_t done = static_cast<size_t>(k);
    while (n > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      v++;
      n--;
    }
    if (n > 0) {
      v->iov_base = static_cast<uint8_t *>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  for (int i = 0; i < n; i++)
    if (int rc = write_all(f, v[i].iov_base, v[i].iov_len)) return rc;
  return 0;
}

}  // namespace

int morvek_gzip_writer_open_level(FILE *stream, const char *name, uint32_t mtime, int level,
                                  morvek_gzip_writer_t **writer) {
  if (!stream || !writer) return MORVEK_CODEC_EINVAL;
  size_t nlen = name ? strlen(name) : 0;
  if (nlen > 255) return MORVEK_CODEC_ENAMETOOLONG;
  // Neither calloc nor (below) realloc on a short run's path: it calls malloc
  // anyway, and each other function's first call costs it.
  auto *w = static_cast<morvek_gzip_writer_t *>(morvek_malloc_zeroed(sizeof(morvek_gzip_writer_t)));
  if (!w) return MORVEK_CODEC_ENOMEM;
  w->stream = stream;
  if (nlen) memcpy(w->name, name, nlen);
  w->level = level < 0 ? 0 : level > 9 ? 9 : level;
  w->mtime = now_or(mtime);
  const uint8_t hdr[10] = {0x1F, 0x8B, 8, static_cast<uint8_t>(nlen ? kFName : 0), 0, 0, 0, 0, xfl_for(w->level), 3};
  memcpy(w->header, hdr, sizeof hdr);
  put_le32(w->header + 4, w->mtime);
  if (nlen) memcpy(w->header + 10, w->name, nlen + 1);  // with its NUL
  w->header_len = 10 + (nlen ? nlen + 1 : 0);
  w->open = true;
  *writer = w;
  return 0;
}

int morvek_gzip_writer_open(FILE *stream, const char *name, uint32_t mtime, morvek_gzip_writer_t **writer) {
  return morvek_gzip_writer_open_level(stream, name, mtime, 6, writer);
}

namespace {

// Makes room for `want` more bytes.
int writer_grow(morvek_gzip_writer_t *w, uint64_t want) {
  if (w->len + want < w->len) return MORVEK_CODEC_ENOMEM;
  if (w->len + want <= w->cap) return 0;
  // The first room is what was asked, in whole cache lines, up to 64 KiB: a
  // short input then fits the heap as it stands, with no growth to fault
  // in, and the blocks after it start on the same page.
  const uint64_t first = w->len + want < 65536 ? (w->len + want + 63) & ~uint64_t(63) : 65536;
  uint64_t ncap = w->cap ? w->cap : first;
  while (ncap < w->len + want) {
    if (ncap > (uint64_t(1) << 62)) return MORVEK_CODEC_ENOMEM;
    ncap *= 2;
  }
  auto *nb = static_cast<uint8_t *>(w->buf ? realloc(w->buf, ncap) : malloc(ncap));
  if (!nb) return MORVEK_CODEC_ENOMEM;
  w->buf = nb;
  w->cap = ncap;
  return 0;
}

}  // namespace

int morvek_gzip_writer_write(morvek_gzip_writer_t *w, const uint8_t *data, uint64_t len) {
  if (!w || !w->open || w->finished || (!data && len)) return MORVEK_CODEC_EINVAL;
  if (!len) return 0;
  if (int rc = writer_grow(w, len)) return rc;
  memcpy(w->buf + w->len, data, len);
  return morvek_gzip_writer_commit(w, len);
}

uint8_t *morvek_gzip_writer_space(morvek_gzip_writer_t *w, uint64_t want) {
  if (!w || !w->open || w->finished || !want) return nullptr;
  if (writer_grow(w, want)) return nullptr;
  // The room is about to be filled: fault its pages in with one call rather
  // than one trap each (a hint; kernels without it just fault as usual).
  // No more of it than the input held so far: the first read of a small
  // input fills a page or two of the room, and a run that populates a
  // megabyte for them spends most of its time and memory on it.
  const uint64_t fill = want < w->len ? want : w->len;
  const uintptr_t page = 4096;
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(w->buf + w->len) + page - 1) & ~(page - 1);
  const uintptr_t hi = reinterpret_cast<uintptr_t>(w->buf + w->len + fill) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
  if (hi > lo) madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_POPULATE_WRITE);
#endif
  return w->buf + w->len;
}

int morvek_gzip_writer_commit(morvek_gzip_writer_t *w, uint64_t len) {
  if (!w || !w->open || w->finished || len > w->cap - w->len) return MORVEK_CODEC_EINVAL;
  if (!len) return 0;
  w->crc = crc_add(w->crc, w->buf + w->len, len);
  w->len += len;
  w->total += len;
  return 0;
}

int morvek_gzip_writer_finish(morvek_gzip_writer_t *w, uint64_t *deflate_len) {
  if (!w) return MORVEK_CODEC_EINVAL;
  if (w->finished || !w->open) {
    free(w->buf);
    free(w);
    return MORVEK_CODEC_EINVAL;
  }
  w->finished = true;
  static const uint8_t s_empty_block[5] = {0x01, 0x00, 0x00, 0xFF, 0xFF};
  int rc = 0;
  uint8_t *z = const_cast<uint8_t *>(s_empty_block);
  uint64_t zlen = sizeof s_empty_block;
  // A short input's output fits one small block: the fixed codes' worst
  // case (9 bits a byte) and a little slack (the arena adds blocks if not).
  // A default 64 KiB block would grow the heap for it, and slack past what
  // is written would push what comes after it onto further pages.
  const uint64_t room = w->len + w->len / 8 + 64;
  morvek_arena_ptr arena(w->len ? morvek_arena_new(room < 65536 ? room : 0) : nullptr);
  if (w->len) {
    if (!arena)
      rc = MORVEK_CODEC_ENOMEM;
    else
      rc = morvek_deflate_compress(w->buf, w->len, arena.get(), &z, &zlen, w->level);
    // The input is not needed any more; give it back before writing.
    free(w->buf);
    w->buf = nullptr;
  }
  if (!rc) {
    uint8_t tr[8];
    put_le32(tr, w->crc);
    put_le32(tr + 4, static_cast<uint32_t>(w->total));
    struct iovec v[3] = {{w->header, w->header_len}, {z, static_cast<size_t>(zlen)}, {tr, sizeof tr}};
    rc = write_pieces(w->stream, v, 3);
  }
  if (!rc && fflush(w->stream) != 0) rc = errno ? -errno : MORVEK_CODEC_EIO;
  if (!rc && deflate_len) *deflate_len = zlen;
  free(w->buf);
  free(w);
  return rc;
}

// ---- Reader -------------------------------------------------------------------

namespace {
constexpr uint64_t kInBuf = 65536;
constexpr uint64_t kOutBuf = 262144;
}  // namespace

struct morvek_gzip_reader_t {
  FILE *stream;
  morvek_arena_t *arena;
  morvek_inflate_state_t *state;
  uint32_t crc;           // of the current member
  uint8_t *in;
  uint64_t in_pos, in_avail;
  uint8_t *out;
  uint64_t count;         // bytes of the current member
  uint64_t total;         // bytes of all members
  bool eof;
  bool done;              // the last member's trailer is checked
  bool in_member;         // a member's DEFLATE data is under way
  uint64_t trailer;
};

namespace {

// Moves unread bytes to the front and reads more. 0, or -1 on a read error.
int fill(morvek_gzip_reader_t *r) {
  if (r->eof) return 0;
  if (r->in_pos) {
    memmove(r->in, r->in + r->in_pos, r->in_avail - r->in_pos);
    r->in_avail -= r->in_pos;
    r->in_pos = 0;
  }
  if (r->in_avail == kInBuf) return 0;
  size_t got = fread(r->in + r->in_avail, 1, kInBuf - r->in_avail, r->stream);
  r->in_avail += got;
  if (got == 0) {
    if (ferror(r->stream)) return -1;
    r->eof = true;
  }
  return 0;
}

// Next input byte, -1 at the end of input, or -2 on a read error.
int next_byte(morvek_gzip_reader_t *r) {
  if (r->in_pos == r->in_avail) {
    if (fill(r)) return -2;
    if (r->in_pos == r->in_avail) return -1;
  }
  return r->in[r->in_pos++];
}

// Reads n header bytes; 0, -1074 at the end of input, -1 on a read error.
int take(morvek_gzip_reader_t *r, uint8_t *dst, size_t n) {
  for (size_t i = 0; i < n; i++) {
    int c = next_byte(r);
    if (c < 0) return c == -1 ? MORVEK_ERR_GZIP_TRUNCATED : -1;
    if (dst) dst[i] = static_cast<uint8_t>(c);
  }
  return 0;
}

// NUL-terminated header string, keeping at most `keep` characters.
int take_string(morvek_gzip_reader_t *r, size_t keep, const char **kept) {
  // Only the first member's strings are kept: later members are skipped
  // without memory, so a file of many small members reads in constant space.
  char *s = nullptr;
  if (kept) {
    s = static_cast<char *>(morvek_arena_alloc(r->arena, keep + 1));
    if (!s) return MORVEK_CODEC_ENOMEM;
  }
  size_t n = 0;
  for (;;) {
    int c = next_byte(r);
    if (c < 0) return c == -1 ? MORVEK_ERR_GZIP_TRUNCATED : -1;
    if (c == 0) break;
    if (s && n < keep) s[n++] = static_cast<char>(c);
  }
  if (s) {
    s[n] = 0;
    *kept = s;
  }
  return 0;
}

// Parses a member header from the stream; the first two bytes may already
// have been read by the caller (have_id).
int read_header(morvek_gzip_reader_t *r, morvek_gzip_header_t *h, bool have_id) {
  uint8_t b[10] = {0x1F, 0x8B};
  int rc = have_id ? take(r, b + 2, 8) : take(r, b, 10);
  if (rc) return rc;
  if (b[0] != 0x1F || b[1] != 0x8B) return MORVEK_ERR_GZIP_FORMAT;
  if (b[2] != 8) return MORVEK_ERR_GZIP_METHOD;
  if (b[3] > 31) return MORVEK_ERR_GZIP_FLAGS;
  morvek_gzip_header_t rec{};
  rec.flags = b[3];
  rec.mtime = le32(b + 4);
  rec.xfl_os = static_cast<uint16_t>(b[8] | (b[9] << 8));
  if (rec.flags & kFExtra) {
    uint8_t x[2];
    if ((rc = take(r, x, 2))) return rc;
    rec.extra_len = static_cast<uint16_t>(x[0] | (x[1] << 8));
    if ((rc = take(r, nullptr, rec.extra_len))) return rc;
  }
  if ((rec.flags & kFName) && (rc = take_string(r, 256, h ? &rec.name : nullptr))) return rc;
  if ((rec.flags & kFComment) && (rc = take_string(r, 512, h ? &rec.comment : nullptr))) return rc;
  if (rec.flags & kFHcrc) {
    uint8_t x[2];
    if ((rc = take(r, x, 2))) return rc;
    rec.header_crc = static_cast<uint16_t>(x[0] | (x[1] << 8));
  }
  if (h) *h = rec;
  morvek_inflate_reset(r->state);
  r->crc = 0;
  r->count = 0;
  r->in_member = true;
  return 0;
}

// After a trailer: 0 and another member opened, MORVEK_GZIP_END when only
// zero padding or nothing follows, or a code.
int next_member(morvek_gzip_reader_t *r) {
  int c = next_byte(r);
  if (c == -2) return -1;
  if (c == -1) return MORVEK_GZIP_END;
  if (c == 0) {
    for (;;) {
      c = next_byte(r);
      if (c == -2) return -1;
      if (c == -1) return MORVEK_GZIP_END;
      if (c != 0) return MORVEK_ERR_GZIP_TRAILING;
    }
  }
  if (c != 0x1F) return MORVEK_ERR_GZIP_TRAILING;
  c = next_byte(r);
  if (c == -2) return -1;
  if (c != 0x8B) return MORVEK_ERR_GZIP_TRAILING;
  return read_header(r, nullptr, true);
}

// Trailer of the member just finished: its first bytes may still sit in the
// decoder's bit buffer when an earlier run took them.
int check_trailer(morvek_gzip_reader_t *r) {
  uint8_t tr[8];
  uint32_t bits = 0;
  int32_t nbits = 0;
  morvek_inflate_get_bits(r->state, &bits, &nbits);
  // The low bits are the padding of the stream's last byte; whole bytes follow.
  bits >>= nbits & 7;
  nbits -= nbits & 7;
  int have = 0;
  while (nbits >= 8 && have < 8) {
    tr[have++] = static_cast<uint8_t>(bits);
    bits >>= 8;
    nbits -= 8;
  }
  if (int rc = take(r, tr + have, 8 - have)) return rc;
  r->in_member = false;
  r->trailer = uint64_t(le32(tr)) | (uint64_t(le32(tr + 4)) << 32);
  if (le32(tr) != r->crc) return MORVEK_ERR_GZIP_CRC;
  if (le32(tr + 4) != static_cast<uint32_t>(r->count)) return MORVEK_ERR_GZIP_FORMAT;
  return 0;
}

int read_all(morvek_gzip_reader_t *r, morvek_gzip_sink_fn sink, void *ctx) {
  for (;;) {
    if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
    if (!r->in_member) {
      int rc = next_member(r);
      if (rc == MORVEK_GZIP_END) {
        r->done = true;
        return MORVEK_GZIP_END;
      }
      if (rc) return rc;
      continue;
    }
    if (r->in_pos == r->in_avail && fill(r)) return -1;
    uint64_t produced = 0;
    int rc = morvek_inflate_run(r->state, r->in, r->in_avail, r->out, kOutBuf, &produced, &r->in_pos);
    if (produced) {
      r->crc = crc_add(r->crc, r->out, produced);
      r->count += produced;
      r->total += produced;
      int s = sink(r->out, produced, ctx);
      if (s < 0) return s;
    }
    if (rc == 0) {
      if ((rc = check_trailer(r))) return rc;
      continue;
    }
    if (rc == MORVEK_CODEC_ENOBUFS) continue;
    if (rc == MORVEK_ERR_INFLATE_DATA && morvek_inflate_needs_input(r->state)) {
      if (r->eof) return MORVEK_ERR_GZIP_TRUNCATED;
      if (fill(r)) return -1;
      continue;
    }
    return rc;
  }
}

int discard(const uint8_t *, uint64_t, void *) { return 0; }

void reader_free(morvek_gzip_reader_t *r) {
  if (!r) return;
  morvek_arena_free(r->arena);
  free(r->in);
  free(r->out);
  free(r);
}

}  // namespace

int morvek_gzip_reader_open(FILE *stream, morvek_gzip_header_t *header, morvek_gzip_reader_t **reader) {
  if (!stream || !reader) return MORVEK_CODEC_EINVAL;
  auto *r = static_cast<morvek_gzip_reader_t *>(calloc(1, sizeof(morvek_gzip_reader_t)));
  if (!r) return MORVEK_CODEC_ENOMEM;
  r->stream = stream;
  r->arena = morvek_arena_new(0);
  r->in = static_cast<uint8_t *>(malloc(kInBuf));
  r->out = static_cast<uint8_t *>(malloc(kOutBuf));
  int rc = MORVEK_CODEC_ENOMEM;
  if (r->arena && r->in && r->out) rc = morvek_inflate_new(r->arena, &r->state);
  morvek_gzip_header_t first{};
  if (!rc) rc = read_header(r, &first, false);
  if (rc) {
    reader_free(r);
    return rc;
  }
  if (header) *header = first;
  *reader = r;
  return 0;
}

int morvek_gzip_reader_read(morvek_gzip_reader_t *r, void *, morvek_gzip_sink_fn sink, void *ctx) {
  if (!r || !sink) return MORVEK_CODEC_EINVAL;
  if (r->done) return MORVEK_GZIP_END;
  return read_all(r, sink, ctx);
}

uint64_t morvek_gzip_reader_total(const morvek_gzip_reader_t *r) { return r ? r->total : 0; }

int morvek_gzip_reader_close(morvek_gzip_reader_t *r, uint64_t *trailer) {
  if (!r) return 0;
  int rc = 0;
  if (trailer) {
    if (!r->done) {
      rc = read_all(r, discard, nullptr);
      if (rc == MORVEK_GZIP_END) rc = 0;
    }
    if (!rc) *trailer = r->trailer;
  }
  reader_free(r);
  return rc;
}

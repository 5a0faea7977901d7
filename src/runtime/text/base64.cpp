// Base64 encoders and decoders (RFC 4648, standard and URL-safe alphabets).
// Never reads outside the given text, never accepts a byte outside the
// alphabets, and never leaves a half-decoded file over a regular target.
#include "runtime/text/base64.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace {

constexpr char s_alpha_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char s_alpha_url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr uint8_t kSkip = 0x40;     // line feed, carriage return
constexpr uint8_t kPad = 0x41;      // "=" ends the input
constexpr uint8_t kInvalid = 0xFF;  // everything else outside the alphabets

struct decode_table_t {
  uint8_t v[256];
  constexpr decode_table_t() : v() {
    for (int i = 0; i < 256; i++) v[i] = kInvalid;
    for (int i = 0; i < 64; i++) {
      v[uint8_t(s_alpha_std[i])] = uint8_t(i);
      v[uint8_t(s_alpha_url[i])] = uint8_t(i);
    }
    v['\n'] = kSkip;
    v['\r'] = kSkip;
    v['='] = kPad;
  }
};
constexpr decode_table_t s_dec;

// Two characters for each 12-bit value, so a group of three bytes takes two
// lookups instead of four.
struct pair_table_t {
  uint16_t v[2][4096];
  constexpr pair_table_t() : v() {
    for (int a = 0; a < 2; a++) {
      const char *alpha = a ? s_alpha_url : s_alpha_std;
      for (int i = 0; i < 4096; i++)  // little-endian: first character in the low byte
        v[a][i] = uint16_t(uint8_t(alpha[i >> 6]) | uint8_t(alpha[i & 63]) << 8);
    }
  }
};
constexpr pair_table_t s_pairs;

// Encodes whole groups of three; returns the characters written.
size_t encode_groups(const uint8_t *in, size_t groups, char *out, const char *alpha) {
  const uint16_t *pairs = s_pairs.v[alpha == s_alpha_url];
  char *o = out;
  for (size_t g = 0; g < groups; g++, in += 3) {
    uint32_t w = uint32_t(in[0]) << 16 | uint32_t(in[1]) << 8 | in[2];
    uint16_t hi = pairs[w >> 12], lo = pairs[w & 4095];
    memcpy(o, &hi, 2);
    memcpy(o + 2, &lo, 2);
    o += 4;
  }
  return size_t(o - out);
}

// The padded last group of one or two bytes; returns 4.
size_t encode_tail(const uint8_t *in, size_t n, char *out, const char *alpha) {
  uint32_t w = uint32_t(in[0]) << 16 | (n > 1 ? uint32_t(in[1]) << 8 : 0);
  out[0] = alpha[w >> 18];
  out[1] = alpha[(w >> 12) & 63];
  out[2] = n > 1 ? alpha[(w >> 6) & 63] : '=';
  out[3] = '=';
  return 4;
}

// Decoder state carried across slices of the input.
struct dstate_t {
  uint32_t acc = 0;
  int n = 0;  // values in acc (0..3)
  bool ended = false;
};

// Decodes in[0..len) into dst (room for len / 4 * 3 + 3 bytes). Returns the
// bytes written, or -1 on an invalid byte.
ptrdiff_t decode_slice(dstate_t &st, const uint8_t *in, size_t len, uint8_t *dst) {
  uint8_t *o = dst;
  size_t i = 0;
  while (i < len && !st.ended) {
    if (st.n == 0) {
      // Four plain alphabet characters at a time: the common case.
      while (i + 4 <= len) {
        uint8_t a = s_dec.v[in[i]], b = s_dec.v[in[i + 1]], c = s_dec.v[in[i + 2]], d = s_dec.v[in[i + 3]];
        if ((a | b | c | d) & 0xC0) break;
        uint32_t w = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
        o[0] = uint8_t(w >> 16);
        o[1] = uint8_t(w >> 8);
        o[2] = uint8_t(w);
        o += 3;
        i += 4;
      }
      if (i >= len) break;
    }
    uint8_t v = s_dec.v[in[i++]];
    if (v < 64) {
      st.acc = st.acc << 6 | v;
      if (++st.n == 4) {
        o[0] = uint8_t(st.acc >> 16);
        o[1] = uint8_t(st.acc >> 8);
        o[2] = uint8_t(st.acc);
        o += 3;
        st.n = 0;
        st.acc = 0;
      }
    } else if (v == kSkip) {
      continue;
    } else if (v == kPad) {
      st.ended = true;
    } else {
      return -1;
    }
  }
  return o - dst;
}

// The final one or two bytes of leftover values; -1 for a single leftover.
ptrdiff_t decode_finish(const dstate_t &st, uint8_t *dst) {
  switch (st.n) {
    case 0: return 0;
    case 2: dst[0] = uint8_t(st.acc >> 4); return 1;
    case 3:
      dst[0] = uint8_t(st.acc >> 10);
      dst[1] = uint8_t(st.acc >> 2);
      return 2;
    default: return -1;
  }
}

// Decodes the whole text into `fp` in slices. 0, -22 for an invalid byte, or
// -errno for a failed write; *written counts the bytes handed to the stream.
int decode_into_stream(const uint8_t *in, size_t len, FILE *fp, size_t *written) {
  constexpr size_t kSlice = 64 * 1024;
  static_assert(kSlice % 4 == 0);
  uint8_t *buf = static_cast<uint8_t *>(malloc(kSlice / 4 * 3 + 8));
  if (!buf) return -ENOMEM;
  dstate_t st;
  int rc = 0;
  *written = 0;
  for (size_t off = 0; off < len && !st.ended;) {
    size_t n = len - off < kSlice ? len - off : kSlice;
    ptrdiff_t got = decode_slice(st, in + off, n, buf);
    off += n;
    if (got < 0) {
      rc = -22;
      break;
    }
    if (got && fwrite(buf, 1, size_t(got), fp) != size_t(got)) {
      rc = errno ? -errno : -5;
      break;
    }
    *written += size_t(got);
  }
  if (rc == 0) {
    ptrdiff_t got = decode_finish(st, buf);
    if (got < 0)
      rc = -22;
    else if (got && fwrite(buf, 1, size_t(got), fp) != size_t(got))
      rc = errno ? -errno : -5;
    else
      *written += size_t(got);
  }
  free(buf);
  return rc;
}

std::atomic<unsigned> s_tmp_counter{0};

}  // namespace

char *morvek_b64_encode(morvek_arena_t *arena, const void *bytes, size_t len, bool url_safe) {
  if (!arena) return nullptr;
  if (!bytes || len == 0) return morvek_arena_strdup(arena, "");
  if (len > (SIZE_MAX - 8) / 4 * 3) return nullptr;
  size_t out_len = (len + 2) / 3 * 4;
  char *out = static_cast<char *>(morvek_arena_alloc(arena, out_len + 1));
  if (!out) return nullptr;
  const char *alpha = url_safe ? s_alpha_url : s_alpha_std;
  const auto *in = static_cast<const uint8_t *>(bytes);
  size_t groups = len / 3;
  size_t pos = encode_groups(in, groups, out, alpha);
  if (len % 3) pos += encode_tail(in + groups * 3, len % 3, out + pos, alpha);
  out[pos] = '\0';
  return out;
}

int morvek_b64_encoder_init(morvek_b64_encoder_t *enc, bool url_safe) {
  if (!enc) return -22;
  *enc = morvek_b64_encoder_t{};
  enc->url_safe = url_safe;
  enc->text = static_cast<char *>(malloc(4096));
  if (!enc->text) {
    enc->failed = true;
    return -12;
  }
  enc->cap = 4096;
  return 0;
}

int morvek_b64_encoder_update(morvek_b64_encoder_t *enc, const void *bytes, size_t count) {
  if (!enc || enc->failed || !enc->text) return -22;
  if (count == 0) return 0;
  if (!bytes) return -22;
  const auto *in = static_cast<const uint8_t *>(bytes);
  size_t total = enc->pending_count + count;
  if (total < 3) {
    memcpy(enc->pending + enc->pending_count, in, count);
    enc->pending_count = total;
    return 0;
  }
  size_t groups = total / 3;
  if (groups > (SIZE_MAX - enc->len - 8) / 4) {
    enc->failed = true;
    return -12;
  }
  size_t need = enc->len + groups * 4 + 5;
  if (need > enc->cap) {
    size_t cap = enc->cap;
    while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
    char *grown = static_cast<char *>(realloc(enc->text, cap));
    if (!grown) {
      enc->failed = true;
      return -12;
    }
    enc->text = grown;
    enc->cap = cap;
  }
  const char *alpha = enc->url_safe ? s_alpha_url : s_alpha_std;
  if (enc->pending_count) {
    uint8_t first[3];
    size_t take = 3 - enc->pending_count;
    memcpy(first, enc->pending, enc->pending_count);
    memcpy(first + enc->pending_count, in, take);
    enc->len += encode_groups(first, 1, enc->text + enc->len, alpha);
    in += take;
    count -= take;
    groups--;
  }
  enc->len += encode_groups(in, groups, enc->text + enc->len, alpha);
  enc->pending_count = count - groups * 3;
  memcpy(enc->pending, in + groups * 3, enc->pending_count);
  return 0;
}

int morvek_b64_encoder_finish(morvek_b64_encoder_t *enc, morvek_arena_t *arena, char **out) {
  if (out) *out = nullptr;
  if (!enc) return -22;
  int rc = 0;
  if (enc->failed || !enc->text) {
    rc = arena ? -12 : 0;
  } else {
    if (enc->pending_count)
      enc->len += encode_tail(enc->pending, enc->pending_count, enc->text + enc->len,
                              enc->url_safe ? s_alpha_url : s_alpha_std);
    enc->pending_count = 0;
    if (arena && out) {
      char *copy = morvek_arena_strndup(arena, enc->text, enc->len);
      if (copy)
        *out = copy;
      else
        rc = -12;
    }
  }
  free(enc->text);
  enc->text = nullptr;
  enc->len = enc->cap = 0;
  return rc;
}

unsigned char *morvek_b64_decode(morvek_arena_t *arena, const char *text, size_t len, ptrdiff_t *out_len) {
  if (!arena || !text) return nullptr;
  if (len == 0) len = strlen(text);
  auto *dst = static_cast<uint8_t *>(morvek_arena_alloc(arena, len / 4 * 3 + 4));
  if (!dst) {
    if (out_len) *out_len = 0;
    return nullptr;
  }
  dstate_t st;
  ptrdiff_t n = decode_slice(st, reinterpret_cast<const uint8_t *>(text), len, dst);
  ptrdiff_t tail = n < 0 ? -1 : decode_finish(st, dst + n);
  if (tail < 0) {
    if (out_len) *out_len = -1;
    return nullptr;
  }
  n += tail;
  dst[n] = 0;
  if (out_len) *out_len = n;
  return dst;
}

int morvek_b64_decode_to_file(const char *text, size_t len, const char *path, ptrdiff_t *out_count) {
  if (out_count) *out_count = -1;
  if (!text || !path || !*path) return -22;
  if (len == 0) len = strlen(text);
  const auto *in = reinterpret_cast<const uint8_t *>(text);

  // A FIFO, a terminal or /dev/stdout cannot be replaced: write it directly.
  struct stat st;
  bool exists = stat(path, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    FILE *fp = fopen(path, "wbe");
    if (!fp) return errno ? -errno : -5;
    size_t written = 0;
    int rc = decode_into_stream(in, len, fp, &written);
    if (fclose(fp) != 0 && rc == 0) rc = errno ? -errno : -5;
    if (rc == 0 && out_count) *out_count = ptrdiff_t(written);
    return rc;
  }

  // A link to a regular file is replaced at the file it names, as a plain
  // open for writing would have written there.
  std::string target = path;
  struct stat lst;
  if (exists && lstat(path, &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char *real = realpath(path, nullptr);
    if (!real) return errno ? -errno : -5;
    target = real;
    free(real);
  }
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".tmp.%d.%u", int(getpid()), s_tmp_counter.fetch_add(1) + 1);
  std::string tmp = target + suffix;
  // 0666 under the umask is what a plain create gives; an existing target
  // keeps its own mode, as it would when truncated in place.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno ? -errno : -5;
  if (exists && fchmod(fd, st.st_mode & 07777) != 0) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return e ? -e : -5;
  }
  FILE *fp = fdopen(fd, "wb");
  if (!fp) {
    int e = errno;
    close(fd);
    unlink(tmp.c_str());
    return e ? -e : -5;
  }
  size_t written = 0;
  int rc = decode_into_stream(in, len, fp, &written);
  if (fclose(fp) != 0 && rc == 0) rc = errno ? -errno : -5;
  if (rc == 0 && rename(tmp.c_str(), target.c_str()) != 0) rc = errno ? -errno : -5;
  if (rc != 0) {
    unlink(tmp.c_str());
    return rc;
  }
  if (out_count) *out_count = ptrdiff_t(written);
  return 0;
}

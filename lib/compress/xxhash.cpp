// xxHash32 and xxHash64 over one buffer (see xxhash.h). Reads are unaligned
// little-endian loads; nothing past len is touched.
#include "compress/xxhash.h"

#include <string.h>

namespace {

constexpr uint32_t P32_1 = 0x9E3779B1u, P32_2 = 0x85EBCA77u, P32_3 = 0xC2B2AE3Du, P32_4 = 0x27D4EB2Fu,
                   P32_5 = 0x165667B1u;
constexpr uint64_t P64_1 = 0x9E3779B185EBCA87ull, P64_2 = 0xC2B2AE3D27D4EB4Full, P64_3 = 0x165667B19E3779F9ull,
                   P64_4 = 0x85EBCA77C2B2AE63ull, P64_5 = 0x27D4EB2F165667C5ull;

// r must stay between 1 and 31: with 0 the right shift would be by the full 32 bits, which is
// undefined.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
inline uint64_t rotl64(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
// memcpy makes the load legal at any alignment. The value takes the host's byte order, so the
// digests assume a little-endian machine.
inline uint32_t rd32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint64_t rd64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline uint32_t round32(uint32_t acc, uint32_t in) { return rotl32(acc + in * P32_2, 13) * P32_1; }
inline uint64_t round64(uint64_t acc, uint64_t in) { return rotl64(acc + in * P64_2, 31) * P64_1; }
inline uint64_t merge64(uint64_t acc, uint64_t v) { return (acc ^ round64(0, v)) * P64_1 + P64_4; }

}  // namespace

uint32_t morvek_xxh32_seed(const void *data, size_t len, uint32_t seed) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  const uint8_t *const end = p + len;
  uint32_t h;
  if (len >= 16) {
    uint32_t v1 = seed + P32_1 + P32_2, v2 = seed + P32_2, v3 = seed, v4 = seed - P32_1;
    // The last position where a whole 16-byte stripe still fits. For len 40 it is offset 24, so
    // the loop stops at offset 32 and leaves 8 bytes to the tail, two 4-byte steps.
    const uint8_t *const limit = end - 16;
    do {
      v1 = round32(v1, rd32(p));
      v2 = round32(v2, rd32(p + 4));
      v3 = round32(v3, rd32(p + 8));
      v4 = round32(v4, rd32(p + 12));
      p += 16;
    } while (p <= limit);
    h = rotl32(v1, 1) + rotl32(v2, 7) + rotl32(v3, 12) + rotl32(v4, 18);
  } else {
    h = seed + P32_5;
  }
  // Only the low 32 bits of the length are mixed in.
  h += static_cast<uint32_t>(len);
  for (; end - p >= 4; p += 4) h = rotl32(h + rd32(p) * P32_3, 17) * P32_4;
  for (; p < end; p++) h = rotl32(h + *p * P32_5, 11) * P32_1;
  // Multiplication carries a change upward only, so the shifted XORs bring high bits back down and
  // let the last input bytes affect the whole result.
  h ^= h >> 15;
  h *= P32_2;
  h ^= h >> 13;
  h *= P32_3;
  h ^= h >> 16;
  return h;
}

uint64_t morvek_xxh64_seed(const void *data, size_t len, uint64_t seed) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  const uint8_t *const end = p + len;
  uint64_t h;
  if (len >= 32) {
    uint64_t v1 = seed + P64_1 + P64_2, v2 = seed + P64_2, v3 = seed, v4 = seed - P64_1;
    const uint8_t *const limit = end - 32;
    do {
      v1 = round64(v1, rd64(p));
      v2 = round64(v2, rd64(p + 8));
      v3 = round64(v3, rd64(p + 16));
      v4 = round64(v4, rd64(p + 24));
      p += 32;
    } while (p <= limit);
    h = rotl64(v1, 1) + rotl64(v2, 7) + rotl64(v3, 12) + rotl64(v4, 18);
    // Beyond the rotated sum, each lane is mixed in once more on its own, and the order of these
    // four steps affects the result.
    h = merge64(h, v1);
    h = merge64(h, v2);
    h = merge64(h, v3);
    h = merge64(h, v4);
  } else {
    h = seed + P64_5;
  }
  h += static_cast<uint64_t>(len);
  for (; end - p >= 8; p += 8) h = rotl64(h ^ round64(0, rd64(p)), 27) * P64_1 + P64_4;
  // Fewer than 8 bytes are left here, so one 4-byte step is enough and at most three single bytes
  // follow. A length of 47 splits into 32 + 8 + 4 + 3.
  if (end - p >= 4) {
    h = rotl64(h ^ (static_cast<uint64_t>(rd32(p)) * P64_1), 23) * P64_2 + P64_3;
    p += 4;
  }
  for (; p < end; p++) h = rotl64(h ^ (*p * P64_5), 11) * P64_1;
  h ^= h >> 33;
  h *= P64_2;
  h ^= h >> 29;
  h *= P64_3;
  h ^= h >> 32;
  return h;
}

uint32_t morvek_xxh32(const void *data, size_t len) { return morvek_xxh32_seed(data, len, 0); }
uint64_t morvek_xxh64(const void *data, size_t len) { return morvek_xxh64_seed(data, len, 0); }

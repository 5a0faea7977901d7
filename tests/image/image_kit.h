// Helpers of the image tests: pictures made by the peers (convert, cjpeg),
// PNM files read and written for comparisons, PSNR, and hand-made files.
#pragma once
#include <math.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "runtime/core/arena.h"
#include "support/testkit.h"

namespace imgkit {

struct pic {
  uint32_t w = 0, h = 0, c = 0;
  std::vector<uint8_t> px;
};

// One decoder call's result, the pixels copied out of its arena.
struct decoded {
  int rc = 0;
  uint32_t w = 0, h = 0, c = 0;
  std::vector<uint8_t> px;
  uint64_t arena_used = 0;
};

// Runs a codec's decode (path, arena, &w, &h, &c, &pixels) in a fresh arena.
template <typename Fn>
decoded decode_with(Fn fn, const std::string &path) {
  decoded d;
  morvek_arena_ptr a(morvek_arena_new(0));
  uint8_t *px = nullptr;
  d.rc = fn(path.c_str(), a.get(), &d.w, &d.h, &d.c, &px);
  if (d.rc == 0) d.px.assign(px, px + static_cast<size_t>(d.w) * d.h * d.c);
  d.arena_used = morvek_arena_used(a.get());
  return d;
}

// Reads a binary PGM (P5) or PPM (P6) of depth 255; false otherwise.
inline bool read_pnm(const std::string &path, pic *out) {
  std::string d = testkit::read_file(path);
  if (d.size() < 3 || d[0] != 'P' || (d[1] != '5' && d[1] != '6')) return false;
  size_t pos = 2;
  unsigned vals[3];
  for (unsigned &v : vals) {
    while (pos < d.size() && (isspace(static_cast<unsigned char>(d[pos])) || d[pos] == '#')) {
      if (d[pos] == '#')
        while (pos < d.size() && d[pos] != '\n') pos++;
      else
        pos++;
    }
    v = 0;
    while (pos < d.size() && isdigit(static_cast<unsigned char>(d[pos]))) v = v * 10 + (d[pos++] - '0');
  }
  pos++;
  out->w = vals[0];
  out->h = vals[1];
  out->c = d[1] == '5' ? 1 : 3;
  size_t n = static_cast<size_t>(out->w) * out->h * out->c;
  if (vals[2] != 255 || d.size() - pos < n) return false;
  out->px.assign(d.begin() + static_cast<long>(pos), d.begin() + static_cast<long>(pos + n));
  return true;
}

inline void write_pnm(const std::string &path, uint32_t w, uint32_t h, uint32_t c, const uint8_t *px) {
  std::string head = std::string(c == 1 ? "P5" : "P6") + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  testkit::write_file(path, head + std::string(reinterpret_cast<const char *>(px), static_cast<size_t>(w) * h * c));
}

// Peak signal-to-noise ratio in dB; 1000 for identical buffers, -1 when the sizes differ.
inline double psnr(const uint8_t *a, const uint8_t *b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; i++) {
    double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  if (se == 0) return 1000;
  return 10 * log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

// Runs a shell command and expects it to succeed.
inline void sh(const std::string &cmd) {
  testkit::RunResult r = testkit::run_shell(cmd);
  ASSERT_EQ(r.status, 0) << cmd << "\n" << r.err;
}

inline std::string q(const std::string &s) { return testkit::shell_quote(s); }

// Big-endian chunk with its CRC (computed with python-free arithmetic).
inline uint32_t crc32(const std::string &bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}
inline std::string be32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}
inline std::string png_chunk(const std::string &type, const std::string &data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}
inline std::string png_sig() { return std::string("\x89PNG\r\n\x1a\n", 8); }
inline std::string ihdr(uint32_t w, uint32_t h, int depth, int type, int interlace = 0) {
  return png_chunk("IHDR", be32(w) + be32(h) + std::string{static_cast<char>(depth), static_cast<char>(type), 0, 0,
                                                           static_cast<char>(interlace)});
}

}  // namespace imgkit

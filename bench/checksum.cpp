// CRC-32 and Adler-32 throughput on a buffer of pseudo-random bytes (256 MiB by
// default, or argv[1] MiB) against python3's zlib.crc32 / zlib.adler32 on the
// same bytes, both timed in this run (best of three). Target: CRC-32 >= 1 GB/s.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "bench.h"
#include "runtime/crypto/checksum.h"

namespace {

// Times three in-process checksums over one buffer, then has a python3 child time its own zlib
// calls on a temporary file with the same bytes. The wrappers give the checksums one signature, so
// a single timing helper takes them all by function pointer. The file must be complete before
// python starts and is removed once both peer runs are over. A peer that fails yields -1 seconds.
double best_of_three(const std::vector<unsigned char> &buf, uint32_t (*fn)(const std::vector<unsigned char> &),
                     uint32_t *out) {
  return bench::best_of(3, [&] { *out = fn(buf); });
}

uint32_t run_crc32(const std::vector<unsigned char> &b) { return morvek_crc32(0xFFFFFFFFu, b.data(), b.size()); }
uint32_t run_crc32c(const std::vector<unsigned char> &b) { return morvek_crc32c(0xFFFFFFFFu, b.data(), b.size()); }
uint32_t run_adler(const std::vector<unsigned char> &b) { return morvek_adler32(1, b.data(), b.size()); }

// Seconds python3 needs for the named zlib function over the file (best of three).
double python_seconds(const std::string &path, const char *fn) {
  // Python reads the file before it starts its timer, so neither the read nor the interpreter's
  // start counts.
  std::string cmd = "python3 -c 'import sys,time,zlib\n"
                    "d=open(sys.argv[1],\"rb\").read()\nb=1e9\n"
                    "for i in range(3):\n t=time.perf_counter(); zlib." +
                    std::string(fn) + "(d); b=min(b,time.perf_counter()-t)\nprint(b)' '" + path + "'";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  double s = -1;
  if (fscanf(p, "%lf", &s) != 1) s = -1;
  pclose(p);
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
  std::vector<unsigned char> buf(mib << 20);
  // The seed must not be zero, because shifts and xors of zero stay zero. A fixed seed gives the
  // same bytes on every run.
  uint64_t x = 88172645463325252ULL;
  for (auto &c : buf) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = (unsigned char)x;
  }
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvek-bench-checksum.bin";
  FILE *f = fopen(path.c_str(), "wb");
  // fclose is part of the test because buffered bytes may be written out only there, and a late
  // write error would leave python a short file.
  if (!f || fwrite(buf.data(), 1, buf.size(), f) != buf.size() || fclose(f) != 0) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  // Decimal gigabytes: 256 MiB is 0.268 GB, so 0.1 s prints as 2.68 GB/s.
  double gb = buf.size() / 1e9;
  uint32_t r;
  double crc = best_of_three(buf, run_crc32, &r);
  double crcc = best_of_three(buf, run_crc32c, &r);
  double adl = best_of_three(buf, run_adler, &r);
  double py_crc = python_seconds(path, "crc32");
  double py_adl = python_seconds(path, "adler32");
  remove(path.c_str());
  // The ratio divides times, so a value below 1 means ours is faster; a failed peer prints as
  // 0.00.
  printf("crc32   %zu MiB: ours %.2f GB/s  zlib %.2f GB/s  ratio ours/peer time %.2fx (target >= 1 GB/s)\n", mib,
         gb / crc, py_crc > 0 ? gb / py_crc : 0.0, py_crc > 0 ? crc / py_crc : 0.0);
  printf("crc32c  %zu MiB: ours %.2f GB/s\n", mib, gb / crcc);
  printf("adler32 %zu MiB: ours %.2f GB/s  zlib %.2f GB/s  ratio ours/peer time %.2fx\n", mib, gb / adl,
         py_adl > 0 ? gb / py_adl : 0.0, py_adl > 0 ? adl / py_adl : 0.0);
  return 0;
}

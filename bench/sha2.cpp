// SHA-256 and SHA-512 over a file of pseudo-random bytes (1024 MiB by default,
// or argv[1] MiB), read in 1 MiB chunks, against sha256sum / sha512sum on the
// same file in this run (best of three each, file already cached).
// Target: SHA-256 within 1.5x of sha256sum.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>

#include "bench.h"
#include <string>
#include <vector>

#include "runtime/crypto/sha2.h"

namespace {

using clk = std::chrono::steady_clock;

double best_of_three(auto f) { return bench::best_of(3, f); }

// Returns the file's digest as hex text, or an empty string when the file cannot be opened. Only
// one chunk is held at a time, so memory use does not grow with the file.
std::string hash_file(const std::string &path, bool wide) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return "";
  std::vector<unsigned char> buf(1 << 20);
  // Sized for the larger digest: SHA-512 fills all 64 bytes and SHA-256 the first 32.
  uint8_t d[64];
  // Two hex digits per byte plus the terminator: 2 * 64 + 1 = 129.
  char text[129];
  size_t n;
  if (wide) {
    morvek_sha512_ctx_t c;
    morvek_sha512_init(&c);
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) morvek_sha512_update(&c, buf.data(), n);
    morvek_sha512_final(&c, d);
    morvek_sha512_hex_digest(d, text);
  } else {
    morvek_sha256_ctx_t c;
    morvek_sha256_init(&c);
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) morvek_sha256_update(&c, buf.data(), n);
    morvek_sha256_final(&c, d);
    morvek_sha256_hex_digest(d, text);
  }
  fclose(f);
  return text;
}

// Returns what the command prints on standard output, or an empty string if the pipe cannot be
// opened. Lines longer than the buffer arrive in pieces and are joined again.
std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 1024;
  const char *tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvek-bench-sha2.bin";
  {
    FILE *f = fopen(path.c_str(), "wb");
    std::vector<unsigned char> chunk(1 << 20);
    uint64_t x = 88172645463325252ULL;
    // A failed open skips the loop and is reported by the check after it.
    for (size_t m = 0; f && m < mib; m++) {
      for (auto &c : chunk) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Each generator step supplies one byte, the lowest of the state.
        c = (unsigned char)x;
      }
      if (fwrite(chunk.data(), 1, chunk.size(), f) != chunk.size()) break;
    }
    // fclose writes out what stdio still buffers, so a full disk may show up only here.
    if (!f || fclose(f) != 0) {
      fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  for (bool wide : {false, true}) {
    const char *name = wide ? "sha512" : "sha256";
    std::string ours, peer;
    // The lambda keeps the digest as well as being timed, so the comparison below uses the text of
    // the last round.
    double t_ours = best_of_three([&] { ours = hash_file(path, wide); });
    double t_peer = best_of_three([&] { peer = run(std::string(name) + "sum '" + path + "'"); });
    // The peer prints the digest first and the file name after it, so only the leading ours.size()
    // characters are compared.
    bool same = peer.compare(0, ours.size(), ours) == 0;
    // The factor turns MiB into MB: 1024 MiB is about 1074 MB, so 2 s would print as 537 MB/s.
    printf("%s %zu MiB: ours %.3f s (%.0f MB/s)  %ssum %.3f s  ratio ours/peer %.2fx%s%s\n", name, mib, t_ours,
           mib * 1.048576 / t_ours, name, t_peer, t_ours / t_peer, wide ? "" : " (target <= 1.5x)",
           same ? "" : "  DIGESTS DIFFER");
  }
  remove(path.c_str());
  return 0;
}

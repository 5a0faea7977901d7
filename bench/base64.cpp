// Base64 encode and decode of a file of pseudo-random bytes (256 MiB by
// default, or argv[1] MiB), file to /dev/null in 3 MiB / 4 MiB slices through
// one reused arena (as a file-to-file converter would run), against
// base64 -w0 and base64 -d on the same files in this run (best of three).
// Also the whole file at once into a fresh arena. Target: within 2x.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "bench.h"
#include <string>
#include <vector>

#include "runtime/text/base64.h"

namespace {

using clk = std::chrono::steady_clock;

double best_of_three(auto f) { return bench::best_of(3, f); }

void spill(const void *p, size_t n) {
  FILE *f = fopen("/dev/null", "wb");
  if (f) {
    fwrite(p, 1, n, f);
    fclose(f);
  }
}

}  // namespace

int main(int argc, char **argv) {
  size_t mib = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
  const char *tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string raw = dir + "/morvek-bench-b64.bin", text = dir + "/morvek-bench-b64.txt";
  std::string data(mib << 20, '\0');
  uint64_t x = 88172645463325252ULL;
  for (auto &c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = char(x);
  }
  morvek_arena_t *arena = morvek_arena_new(0);
  char *encoded = morvek_b64_encode(arena, data.data(), data.size(), false);
  FILE *f = fopen(raw.c_str(), "wb");
  bool ok = f && fwrite(data.data(), 1, data.size(), f) == data.size();
  if (f && fclose(f) != 0) ok = false;
  f = fopen(text.c_str(), "wb");
  ok = ok && f && encoded && fwrite(encoded, 1, strlen(encoded), f) == strlen(encoded);
  if (f && fclose(f) != 0) ok = false;
  if (!ok) {
    fprintf(stderr, "cannot write the input files in %s\n", dir.c_str());
    return 1;
  }
  data.clear();
  data.shrink_to_fit();

  // Slices are whole groups of three bytes / four characters, so the
  // concatenated outputs equal the one-shot conversion.
  auto sliced = [&](const std::string &path, size_t slice, bool encode) {
    FILE *in = fopen(path.c_str(), "rb");
    FILE *out = fopen("/dev/null", "wb");
    std::vector<char> buf(slice);
    morvek_arena_t *a = morvek_arena_new(slice * 2);
    size_t n;
    while (in && out && (n = fread(buf.data(), 1, slice, in)) > 0) {
      if (encode) {
        char *t = morvek_b64_encode(a, buf.data(), n, false);
        if (t) fwrite(t, 1, (n + 2) / 3 * 4, out);
      } else {
        ptrdiff_t len = 0;
        unsigned char *b = morvek_b64_decode(a, buf.data(), n, &len);
        if (b) fwrite(b, 1, size_t(len), out);
      }
      morvek_arena_reset(a);
    }
    morvek_arena_free(a);
    if (in) fclose(in);
    if (out) fclose(out);
  };
  auto whole = [&](const std::string &path, bool encode) {
    FILE *in = fopen(path.c_str(), "rb");
    std::string d;
    if (in) {
      fseek(in, 0, SEEK_END);
      d.resize(size_t(ftell(in)));
      fseek(in, 0, SEEK_SET);
      if (fread(d.data(), 1, d.size(), in) != d.size()) d.clear();
      fclose(in);
    }
    morvek_arena_t *a = morvek_arena_new(0);
    if (encode) {
      char *t = morvek_b64_encode(a, d.data(), d.size(), false);
      if (t) spill(t, (d.size() + 2) / 3 * 4);
    } else {
      ptrdiff_t n = 0;
      unsigned char *b = morvek_b64_decode(a, d.data(), d.size(), &n);
      if (b) spill(b, size_t(n));
    }
    morvek_arena_free(a);
  };
  double enc_ours = best_of_three([&] { sliced(raw, 3 << 20, true); });
  double enc_whole = best_of_three([&] { whole(raw, true); });
  double enc_peer = best_of_three([&] { (void)!system(("base64 -w0 '" + raw + "' > /dev/null").c_str()); });
  double dec_ours = best_of_three([&] { sliced(text, 4 << 20, false); });
  double dec_whole = best_of_three([&] { whole(text, false); });
  double dec_peer = best_of_three([&] { (void)!system(("base64 -d '" + text + "' > /dev/null").c_str()); });
  morvek_arena_free(arena);
  remove(raw.c_str());
  remove(text.c_str());
  printf("base64 encode %zu MiB: ours %.3f s (whole file in memory %.3f s)  base64 -w0 %.3f s  ratio ours/peer "
         "%.2fx (target <= 2x)\n", mib, enc_ours, enc_whole, enc_peer, enc_ours / enc_peer);
  printf("base64 decode %zu MiB: ours %.3f s (whole file in memory %.3f s)  base64 -d  %.3f s  ratio ours/peer "
         "%.2fx (target <= 2x)\n", mib, dec_ours, dec_whole, dec_peer, dec_ours / dec_peer);
  return 0;
}

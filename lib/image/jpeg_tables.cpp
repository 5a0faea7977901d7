// The JPEG codec's shared tables: zigzag order and the DCT basis from a
// constant table of cos(iπ/16), so no libm call is needed.
#include "image/jpeg_tables.h"

namespace jpegtab {

const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// cos(iπ/16) for i = 0..7; the rest of 0..31 follows by symmetry.
const double s_cos8[8] = {1.0,
                          0.98078528040323044913,
                          0.92387953251128675613,
                          0.83146961230254523708,
                          0.70710678118654752440,
                          0.55557023301960222474,
                          0.38268343236508977173,
                          0.19509032201612826785};

double cos16(int i) {
  i &= 31;
  if (i < 8) return s_cos8[i];
  if (i == 8) return 0.0;
  if (i < 16) return -s_cos8[16 - i];
  if (i < 24) return -s_cos8[i - 16];
  if (i == 24) return 0.0;
  return s_cos8[32 - i];
}

basis_t build() {
  basis_t b{};
  for (int x = 0; x < 8; x++)
    for (int u = 0; u < 8; u++) b.c[x][u] = (u == 0 ? 0.3535533905932738 : 0.5) * cos16((2 * x + 1) * u);
  return b;
}

}  // namespace

const basis_t &basis() {
  static const basis_t s_basis = build();  // thread-safe one-time construction
  return s_basis;
}

}  // namespace jpegtab

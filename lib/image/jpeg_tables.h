// Internal to lib/image: the tables the JPEG decoder and encoder share (the
// zigzag order and the DCT basis), built from constants so that nothing
// calls the maths library for them.
#pragma once
#include <stdint.h>

namespace jpegtab {

// Natural (row-major) position of zigzag index k.
extern const uint8_t kZigzag[64];

// basis[x][u] = k(u) · cos((2x + 1)uπ/16), k(0) = 1/(2√2), k(u) = 1/2:
// the one-dimensional DCT of both directions.
struct basis_t {
  double c[8][8];
};
const basis_t &basis();

}  // namespace jpegtab

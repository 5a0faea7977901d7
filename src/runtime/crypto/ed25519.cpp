// Ed25519 verification on the curve -x^2 + y^2 = 1 + d x^2 y^2 over
// GF(2^255 - 19), field elements in five 51-bit limbs. Verification handles
// only public data, so the code is plain and variable-time; it must never be
// reused for signing.
#include "runtime/crypto/ed25519.h"

#include <string.h>

namespace {

using u64 = uint64_t;
using u128 = unsigned __int128;
// Low 51 bits of a limb; limb i carries weight 2^(51 i).
constexpr u64 MASK51 = (u64(1) << 51) - 1;

// The value is the sum of v[i] * 2^(51 i), taken modulo p = 2^255 - 19. Limbs may run past 51 bits
// between steps, and one residue can have several limb forms, so compare with fe_equal and never
// limb by limb.
struct fe {
  u64 v[5];
};

fe fe_small(u64 n) { return fe{{n, 0, 0, 0, 0}}; }

// A carry out of limb 4 has weight 2^255, which is 19 modulo p, so it returns to limb 0 times 19.
// The second pass absorbs what that fold pushes up. Limb 0 can still end slightly above 51 bits,
// which add, sub and mul leave room for.
void carry(fe &h) {
  for (int pass = 0; pass < 2; pass++) {
    for (int i = 0; i < 4; i++) {
      h.v[i + 1] += h.v[i] >> 51;
      h.v[i] &= MASK51;
    }
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= MASK51;
  }
}

fe add(const fe &a, const fe &b) {
  fe h;
  for (int i = 0; i < 5; i++) h.v[i] = a.v[i] + b.v[i];
  carry(h);
  return h;
}

// a - b + 4p, so no limb goes below zero for carried inputs.
fe sub(const fe &a, const fe &b) {
  fe h;
  // Limbs of 4p: 4 * (2^51 - 19) here and 4 * (2^51 - 1) for the others. Each exceeds a carried
  // limb, so the unsigned subtraction can't wrap.
  h.v[0] = a.v[0] + 0x1FFFFFFFFFFFB4ULL - b.v[0];
  for (int i = 1; i < 5; i++) h.v[i] = a.v[i] + 0x1FFFFFFFFFFFFCULL - b.v[i];
  carry(h);
  return h;
}

fe neg(const fe &a) { return sub(fe_small(0), a); }

// Schoolbook product. Where the limb indices add up to 5 or more, the weight wraps past 2^255,
// hence the factor 19: x[1] * y[4] has weight 2^255 and lands in r0 as 19 * x[1] * y[4]. With
// carried inputs the column sums stay far below 128 bits and the shifted carries fit in 64.
fe mul(const fe &a, const fe &b) {
  const u64 *x = a.v, *y = b.v;
  u64 y1 = 19 * y[1], y2 = 19 * y[2], y3 = 19 * y[3], y4 = 19 * y[4];
  u128 r0 = (u128)x[0] * y[0] + (u128)x[1] * y4 + (u128)x[2] * y3 + (u128)x[3] * y2 + (u128)x[4] * y1;
  u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4 + (u128)x[3] * y3 + (u128)x[4] * y2;
  u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4 + (u128)x[4] * y3;
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4;
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  r1 += (u64)(r0 >> 51);
  r2 += (u64)(r1 >> 51);
  r3 += (u64)(r2 >> 51);
  r4 += (u64)(r3 >> 51);
  fe h;
  h.v[0] = (u64)r0 & MASK51;
  h.v[1] = (u64)r1 & MASK51;
  h.v[2] = (u64)r2 & MASK51;
  h.v[3] = (u64)r3 & MASK51;
  h.v[4] = (u64)r4 & MASK51;
  h.v[0] += 19 * (u64)(r4 >> 51);
  carry(h);
  return h;
}

// a^e, the exponent as 32 little-endian bytes.
fe pow_bytes(const fe &a, const uint8_t e[32]) {
  fe r = fe_small(1);
  for (int i = 255; i >= 0; i--) {
    r = mul(r, r);
    if ((e[i / 8] >> (i % 8)) & 1) r = mul(r, a);
  }
  return r;
}

// p - 2, (p - 5) / 8 and (p - 1) / 4, little-endian.
struct exponents {
  uint8_t inv[32], sqrt_ratio[32], sqrt_m1[32];
  exponents() {
    // p - 2 = 2^255 - 21, so the low byte is 256 - 21 = 0xEB. Likewise (p - 5) / 8 = 2^252 - 3
    // ends in 0xFD and (p - 1) / 4 = 2^253 - 5 in 0xFB.
    memset(inv, 0xFF, 32);
    inv[0] = 0xEB;
    inv[31] = 0x7F;
    memset(sqrt_ratio, 0xFF, 32);
    sqrt_ratio[0] = 0xFD;
    sqrt_ratio[31] = 0x0F;
    memset(sqrt_m1, 0xFF, 32);
    sqrt_m1[0] = 0xFB;
    sqrt_m1[31] = 0x1F;
  }
};
const exponents s_exp;

// Fermat: a^(p - 2) is 1 / a. Zero yields zero, not an error.
fe invert(const fe &a) { return pow_bytes(a, s_exp.inv); }

void to_bytes(uint8_t out[32], fe h) {
  carry(h);
  // h < 2^255 + small: subtract p once when h >= p.
  u64 q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; i++) q = (h.v[i] + q) >> 51;
  // q is 1 exactly when h + 19 reaches 2^255, that is h >= p. Adding 19 and dropping bit 255 with
  // the last mask then subtracts p: h = p comes out as 0.
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; i++) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= MASK51;
  }
  h.v[4] &= MASK51;
  memset(out, 0, 32);
  int bit = 0;
  for (int i = 0; i < 5; i++)
    for (int b = 0; b < 51; b++, bit++)
      if ((h.v[i] >> b) & 1) out[bit / 8] |= (uint8_t)(1u << (bit % 8));
}

// Ignores bit 255 and does not reduce, so a value from p to 2^255 - 1 is kept as it is; decode
// relies on that.
fe from_bytes(const uint8_t in[32]) {
  fe h = {};
  for (int bit = 0; bit < 255; bit++)
    if ((in[bit / 8] >> (bit % 8)) & 1) h.v[bit / 51] |= u64(1) << (bit % 51);
  return h;
}

bool fe_equal(const fe &a, const fe &b) {
  uint8_t x[32], y[32];
  to_bytes(x, a);
  to_bytes(y, b);
  return memcmp(x, y, 32) == 0;
}

// Parity of the fully reduced value, which serves as the sign of x in encoded points.
bool is_odd(const fe &a) {
  uint8_t x[32];
  to_bytes(x, a);
  return x[0] & 1;
}

// Extended coordinates: x = X / Z, y = Y / Z and T = X Y / Z. Whoever builds or negates a point
// must keep T in step, since padd reads it.
struct point {
  fe X, Y, Z, T;
};

struct curve {
  fe d, d2, sqrt_m1;
  point base;
  bool ok = false;
};

bool decode(point &p, const uint8_t in[32], const curve &c);

curve make_curve() {
  curve c;
  // d = -121665 / 121666. It and sqrt_m1 must be set before the decode call below, which reads
  // both from c.
  c.d = neg(mul(fe_small(121665), invert(fe_small(121666))));
  c.d2 = add(c.d, c.d);
  c.sqrt_m1 = pow_bytes(fe_small(2), s_exp.sqrt_m1);
  uint8_t b[32];
  // The base point has y = 4/5; the clear sign bit selects the even x.
  to_bytes(b, mul(fe_small(4), invert(fe_small(5))));
  c.ok = decode(c.base, b, c);
  return c;
}

bool decode(point &p, const uint8_t in[32], const curve &c) {
  uint8_t y_bytes[32];
  memcpy(y_bytes, in, 32);
  int sign = y_bytes[31] >> 7;
  y_bytes[31] &= 0x7F;
  fe y = from_bytes(y_bytes);
  uint8_t canon[32];
  // Re-encoding reduces modulo p, so bytes that change were not canonical: p itself would come
  // back as 0.
  to_bytes(canon, y);
  if (memcmp(canon, y_bytes, 32) != 0) return false;  // y >= p
  fe yy = mul(y, y);
  fe u = sub(yy, fe_small(1));
  fe v = add(mul(c.d, yy), fe_small(1));
  fe v3 = mul(mul(v, v), v);
  fe v7 = mul(mul(v3, v3), v);
  // The curve equation gives x^2 = u / v. This power finds a candidate root without a separate
  // inversion; v x^2 is then u (done), -u (multiply by sqrt(-1)) or something else, in which case
  // no point has this y.
  fe x = mul(mul(u, v3), pow_bytes(mul(u, v7), s_exp.sqrt_ratio));
  fe vxx = mul(v, mul(x, x));
  if (!fe_equal(vxx, u)) {
    if (!fe_equal(vxx, neg(u))) return false;
    x = mul(x, c.sqrt_m1);
  }
  // Zero has no odd counterpart, so x = 0 with the sign bit set is refused.
  if (fe_equal(x, fe_small(0)) && sign) return false;
  if ((int)is_odd(x) != sign) x = neg(x);
  p.X = x;
  p.Y = y;
  p.Z = fe_small(1);
  p.T = mul(x, y);
  return true;
}

// This addition law has no exceptional cases on this curve, so it also doubles and accepts the
// identity; scalar_mul depends on both.
point padd(const point &p, const point &q, const curve &c) {
  fe a = mul(sub(p.Y, p.X), sub(q.Y, q.X));
  fe b = mul(add(p.Y, p.X), add(q.Y, q.X));
  fe cc = mul(mul(p.T, c.d2), q.T);
  fe d = mul(add(p.Z, p.Z), q.Z);
  fe e = sub(b, a), f = sub(d, cc), g = add(d, cc), h = add(b, a);
  return point{mul(e, f), mul(g, h), mul(f, g), mul(e, h)};
}

point scalar_mul(const point &p, const uint8_t k[32], const curve &c) {
  // The identity, x = 0 and y = 1.
  point r = {fe_small(0), fe_small(1), fe_small(1), fe_small(0)};
  for (int i = 255; i >= 0; i--) {
    r = padd(r, r, c);
    if ((k[i / 8] >> (i % 8)) & 1) r = padd(r, p, c);
  }
  return r;
}

void encode(uint8_t out[32], const point &p) {
  fe zi = invert(p.Z);
  fe x = mul(p.X, zi), y = mul(p.Y, zi);
  to_bytes(out, y);
  // to_bytes leaves bit 255 clear, so the sign can simply be ORed in.
  out[31] |= (uint8_t)(is_odd(x) << 7);
}

// The group order L, little-endian.
const uint8_t s_order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Little-endian 256-bit numbers in four words.
void load4(u64 w[4], const uint8_t b[32]) {
  for (int i = 0; i < 4; i++) {
    w[i] = 0;
    for (int j = 7; j >= 0; j--) w[i] = (w[i] << 8) | b[i * 8 + j];
  }
}

bool geq(const u64 a[4], const u64 b[4]) {
  for (int i = 3; i >= 0; i--)
    if (a[i] != b[i]) return a[i] > b[i];
  // Equal counts as reached: S = L is refused and a remainder equal to L becomes 0.
  return true;
}

// Needs a >= b. A negative difference wraps in 128 bits, and its non-zero upper half signals the
// borrow.
void sub4(u64 a[4], const u64 b[4]) {
  u64 borrow = 0;
  for (int i = 0; i < 4; i++) {
    u128 t = (u128)a[i] - b[i] - borrow;
    a[i] = (u64)t;
    borrow = (u64)(t >> 64) ? 1 : 0;
  }
}

// The 64-byte little-endian digest modulo L, one bit at a time.
void reduce_mod_order(uint8_t out[32], const uint8_t digest[64]) {
  u64 l[4], r[4] = {0, 0, 0, 0};
  load4(l, s_order);
  for (int bit = 511; bit >= 0; bit--) {
    for (int i = 3; i > 0; i--) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
    r[0] = (r[0] << 1) | ((digest[bit / 8] >> (bit % 8)) & 1);
    // r < L before the shift, so 2r + 1 < 2L and one subtraction is enough. L is below 2^253, so
    // the shift can't lose a top bit.
    if (geq(r, l)) sub4(r, l);
  }
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 8; j++) out[i * 8 + j] = (uint8_t)(r[i] >> (8 * j));
}

const curve &the_curve() {
  // Built on the first call, which must come after s_exp has been constructed, because make_curve
  // reads it.
  static const curve c = make_curve();
  return c;
}

}  // namespace

// Starts k = SHA-512(R, key, message). The signature and key are copied, so the caller's buffers
// need not outlive this call.
void morvek_ed25519_verify_begin(morvek_ed25519_verify_t *v, const uint8_t sig[64], const uint8_t pub[32]) {
  memcpy(v->sig, sig, 64);
  memcpy(v->pub, pub, 32);
  morvek_sha512_init(&v->hash);
  morvek_sha512_update(&v->hash, sig, 32);  // R
  morvek_sha512_update(&v->hash, pub, 32);
}

void morvek_ed25519_verify_update(morvek_ed25519_verify_t *v, const void *data, size_t len) {
  morvek_sha512_update(&v->hash, data, len);
}

int morvek_ed25519_verify_finish(morvek_ed25519_verify_t *v) {
  uint8_t digest[64], k[32];
  morvek_sha512_final(&v->hash, digest);
  const curve &c = the_curve();
  if (!c.ok) return -1;
  u64 s[4], l[4];
  load4(s, v->sig + 32);
  load4(l, s_order);
  if (geq(s, l)) return -1;  // S must be canonical
  point a;
  if (!decode(a, v->pub, c)) return -1;
  // A key of small order lets anyone forge with a few tries: refused.
  point a8 = a;
  // Three doublings give 8A. A key whose order divides 8 ends at the identity, where X is 0
  // whatever Z is.
  for (int i = 0; i < 3; i++) a8 = padd(a8, a8, c);
  if (fe_equal(a8.X, fe_small(0))) return -1;
  reduce_mod_order(k, digest);
  // [S]B - [k]A must be R.
  point minus_a = {neg(a.X), a.Y, a.Z, neg(a.T)};
  // S goes in as raw signature bytes, already known to be below L.
  point r = padd(scalar_mul(c.base, v->sig + 32, c), scalar_mul(minus_a, k, c), c);
  uint8_t enc[32];
  encode(enc, r);
  // R is never decoded: its bytes must match the canonical encoding of the computed point.
  return memcmp(enc, v->sig, 32) == 0 ? 0 : -1;
}

int morvek_ed25519_verify(const uint8_t sig[64], const void *msg, size_t len, const uint8_t pub[32]) {
  // A NULL message is accepted only with length 0. The stepwise functions make no such checks on
  // their pointers.
  if (!sig || !pub || (!msg && len)) return -1;
  morvek_ed25519_verify_t v;
  morvek_ed25519_verify_begin(&v, sig, pub);
  morvek_ed25519_verify_update(&v, msg, len);
  return morvek_ed25519_verify_finish(&v);
}

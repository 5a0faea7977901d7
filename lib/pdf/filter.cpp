// Stream filters of the reader: Flate (capped, into scratch memory made for
// the one call), the PNG and TIFF predictors that follow it, ASCIIHex and
// ASCII85. Never allocates past the 256 MiB stream cap.
#include <stdlib.h>
#include <string.h>

#include "compress/codec.h"
#include "compress/zlib.h"
#include "pdf/pdf_internal.h"

// Reads a stream's decode parameters and turns its encoded bytes into plain ones on the heap.
// morvek_pdf_predictor_params fills the parameter set from dictionary text; morvek_pdf_inflate
// decompresses into an arena and hands the result, with that set, to morvek_pdf_unpredict, which
// checks the values and builds the output. The two ASCII decoders stand alone. The decoders clear
// both outputs first, and on success they return 0 and give the caller a malloc'ed, NUL-terminated
// buffer whose length leaves out the NUL.
void morvek_pdf_predictor_params(morvek_pdf_doc_t *doc, const char *p, const char *end,
                                 morvek_pdf_predictor_t *params) {
  *params = morvek_pdf_predictor_t{};
  const char *q = morvek_pdf_find_key(p, end, "DecodeParms");
  if (!q) return;
  q = morvek_pdf_skip_space(q, end);
  if (q < end && *q == '[') q = morvek_pdf_skip_space(q + 1, end);  // paired with a single filter
  const char *b = nullptr, *e = nullptr;
  char *owned = nullptr;
  int32_t ref = 0;
  const char *r = q;
  if (q + 1 < end && q[0] == '<' && q[1] == '<') {
    b = q;
    e = morvek_pdf_dict_end(q, end);
  } else if (doc && morvek_pdf_parse_ref(&r, end, &ref) == 0 && ref > 0) {
    size_t n = 0;
    if (morvek_pdf_object_text(doc, ref, &owned, &n) != 0) return;
    b = owned;
    e = owned + n;
  } else {
    return;
  }
  // A parameter written with no integer value reads as -1 and is refused.
  struct row {
    const char *key;
    int64_t *field;
  };
  const row rows[] = {{"Predictor", &params->predictor},
                      {"Columns", &params->columns},
                      {"Colors", &params->colors},
                      {"BitsPerComponent", &params->bpc}};
  // Keys absent from the dictionary keep the values set at the top, so one holding only /Predictor
  // still has the default columns, colors and bit depth.
  for (const row &r2 : rows)
    if (morvek_pdf_find_key(b, e, r2.key)) *r2.field = morvek_pdf_dict_get_int(b, e, r2.key);
  // b and e point into owned when the parameters came by reference, so it is released only after
  // the last lookup; for an inline dictionary it is still null.
  free(owned);
}

namespace {

// Picks whichever of left, up and upper-left lies nearest to a + b - c, ties going to a, then b.
// With a=10, b=20, c=15 the estimate is 15, the distances are 5, 5 and 0, and c is returned.
inline uint8_t paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  if (pb <= pc) return static_cast<uint8_t>(b);
  return static_cast<uint8_t>(c);
}

char *copy_heap(const uint8_t *in, size_t n) {
  char *out = static_cast<char *>(malloc(n + 1));
  if (!out) return nullptr;
  // An empty input may come with a null pointer, which memcpy must not be given.
  if (n) memcpy(out, in, n);
  out[n] = '\0';
  return out;
}

}  // namespace

int morvek_pdf_unpredict(const morvek_pdf_predictor_t *pp, const uint8_t *in, size_t n, char **out,
                         size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  const int64_t pred = pp->predictor;
  if (pred == 1) {
    if (!(*out = copy_heap(in, n))) return -12;
    *out_len = n;
    return 0;
  }
  // Values 10 to 15 are handled alike, because the tag byte at the start of each row names the
  // filter really used.
  const bool png = pred >= 10 && pred <= 15;
  if (!png && pred != 2) return MORVEK_ERR_PDF_LIMIT;
  const int64_t bpc = pp->bpc, colors = pp->colors, columns = pp->columns;
  if (colors < 1 || colors > 32) return MORVEK_ERR_PDF_LIMIT;
  if (bpc != 1 && bpc != 2 && bpc != 4 && bpc != 8 && bpc != 16) return MORVEK_ERR_PDF_LIMIT;
  if (columns < 1 || columns > (int64_t{1} << 40)) return MORVEK_ERR_PDF_LIMIT;
  if (!png && bpc != 8) return MORVEK_ERR_PDF_LIMIT;
  // Cannot wrap: columns is at most 2^40 and colors * bpc at most 32 * 16 = 512, so bits stays
  // within 2^49. Both are at least 1, so row is never zero and the division below is valid.
  const uint64_t bits = static_cast<uint64_t>(columns) * static_cast<uint64_t>(colors * bpc);
  const uint64_t row = (bits + 7) / 8;
  if (row > (uint64_t{1} << 28)) return MORVEK_ERR_PDF_LIMIT;
  // Distance back to the matching byte of the pixel on the left: 3 for three 8-bit colors, and 1
  // for a single 1-bit color, where neighbouring bytes are used.
  const size_t bpp = static_cast<size_t>(colors * bpc / 8 > 0 ? colors * bpc / 8 : 1);
  const size_t in_row = png ? row + 1 : row;
  const size_t rows = n / in_row;  // a partial last row is dropped
  char *res = static_cast<char *>(malloc(rows * row + 1));
  if (!res) return -12;
  uint8_t *o = reinterpret_cast<uint8_t *>(res);
  for (size_t r = 0; r < rows; r++) {
    const uint8_t *src = in + r * in_row;
    uint8_t *dst = o + r * row;
    // The row above is read from the decoded output, not the input, so rows must be rebuilt top to
    // bottom.
    const uint8_t *up = r ? dst - row : nullptr;
    if (!png) {
      // Each byte adds the already decoded byte one pixel earlier, modulo 256: with one color, 10
      // 5 5 becomes 10 15 20.
      for (size_t i = 0; i < row; i++) dst[i] = static_cast<uint8_t>(src[i] + (i >= bpp ? dst[i - bpp] : 0));
      continue;
    }
    const uint8_t type = src[0];
    src++;
    if (type > 4) {
      free(res);
      return MORVEK_ERR_PDF_STREAM;
    }
    for (size_t i = 0; i < row; i++) {
      int a = i >= bpp ? dst[i - bpp] : 0;
      int b = up ? up[i] : 0;
      int c = (up && i >= bpp) ? up[i - bpp] : 0;
      int add = 0;
      switch (type) {
        case 1: add = a; break;
        case 2: add = b; break;
        // The sum is taken in int, so 200 and 101 average to 150 instead of wrapping at 256 first.
        case 3: add = (a + b) / 2; break;
        case 4: add = paeth(a, b, c); break;
        default: break;
      }
      dst[i] = static_cast<uint8_t>(src[i] + add);
    }
  }
  res[rows * row] = '\0';
  *out = res;
  *out_len = rows * row;
  return 0;
}

int morvek_pdf_inflate(const uint8_t *in, size_t n, const morvek_pdf_predictor_t *params, char **out,
                       size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  // The decoder state and the data live only as long as this call.
  morvek_arena_ptr scratch(morvek_arena_new(0));
  if (!scratch) return -12;
  uint8_t *dec = nullptr;
  uint64_t dec_len = 0;
  int rc = morvek_zlib_uncompress_capped(in, n, scratch.get(), &dec, &dec_len, MORVEK_PDF_MAX_STREAM);
  if (rc == MORVEK_ERR_CODEC_LIMIT) return MORVEK_ERR_PDF_LIMIT;
  if (rc == -12) return -12;
  if (rc != 0) return MORVEK_ERR_PDF_STREAM;
  morvek_pdf_predictor_t none;
  // dec points into the arena, which is freed on return. Even with no predictor
  // morvek_pdf_unpredict makes a heap copy, so the result outlives it.
  return morvek_pdf_unpredict(params ? params : &none, dec, static_cast<size_t>(dec_len), out, out_len);
}

int morvek_pdf_ascii_hex_decode(const char *in, size_t n, char **out, size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  // Room for a byte per digit pair, one for an odd last digit, and the NUL.
  char *res = static_cast<char *>(malloc(n / 2 + 2));
  if (!res) return -12;
  size_t k = 0;
  int hi = -1;
  for (size_t i = 0; i < n && in[i] != '>'; i++) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (morvek_pdf_is_space(c)) continue;
    int v = morvek_pdf_hex_value(c);
    if (v < 0) {
      free(res);
      return MORVEK_ERR_PDF_STREAM;
    }
    if (hi < 0) {
      hi = v;
    } else {
      res[k++] = static_cast<char>(hi << 4 | v);
      hi = -1;
    }
  }
  // An odd last digit counts as if followed by 0: 4A7 decodes to the bytes 4A 70.
  if (hi >= 0) res[k++] = static_cast<char>(hi << 4);
  res[k] = '\0';
  *out = res;
  *out_len = k;
  return 0;
}

int morvek_pdf_ascii85_decode(const char *in, size_t n, char **out, size_t *out_len) {
  *out = nullptr;
  *out_len = 0;
  char *res = static_cast<char *>(malloc((n / 5 + 1) * 4 + n * 4 / 5 + 8));
  if (!res) return -12;
  size_t k = 0;
  uint32_t digits[5];
  int g = 0;
  for (size_t i = 0; i < n && in[i] != '~'; i++) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (morvek_pdf_is_space(c)) continue;
    if (c == 'z' && g == 0) {
      memset(res + k, 0, 4);
      k += 4;
      continue;
    }
    if (c < '!' || c > 'u') {
      free(res);
      return MORVEK_ERR_PDF_STREAM;
    }
    digits[g++] = c - '!';
    if (g == 5) {
      uint64_t v = 0;
      for (int j = 0; j < 5; j++) v = v * 85 + digits[j];
      for (int j = 3; j >= 0; j--) res[k++] = static_cast<char>((v >> (8 * j)) & 0xFF);
      g = 0;
    }
  }
  // One leftover digit cannot describe a whole byte, so it is an error; two to four digits yield
  // one to three bytes.
  if (g == 1) {
    free(res);
    return MORVEK_ERR_PDF_STREAM;
  }
  if (g > 1) {
    // Padding with the highest digit makes up for the cut-off low part. "5l" has digits 20 and 75;
    // padded with 84 the top byte is 0x41, while padding with zeros would give 0x40.
    for (int j = g; j < 5; j++) digits[j] = 84;
    uint64_t v = 0;
    for (int j = 0; j < 5; j++) v = v * 85 + digits[j];
    for (int j = 0; j < g - 1; j++) res[k++] = static_cast<char>((v >> (8 * (3 - j))) & 0xFF);
  }
  res[k] = '\0';
  *out = res;
  *out_len = k;
  return 0;
}

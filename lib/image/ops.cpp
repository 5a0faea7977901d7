// Pixel operations of the image engine: colour-space conversions, changes of
// channel count with alpha compositing, palette quantisation and expansion,
// the colour filters and resizing. Each reads one picture and writes a new
// one into the caller's arena; the source is never modified, and the result
// record is written only on success.
#include <stdint.h>
#include <string.h>

#include "image/image.h"
#include "runtime/core/mathx.h"

namespace {

inline int clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// x + 0.5 truncated, then clamped.
inline int round255(double x) {
  double v = x + 0.5;
  if (v < 0) return 0;
  if (v > 255) return 255;
  return static_cast<int>(v);
}
// The weights add up to 1000, so a grey pixel keeps its value; the 500 rounds to nearest. (200,
// 100, 50) gives 124700 / 1000 = 124.
inline int luma(int r, int g, int b) { return (299 * r + 587 * g + 114 * b + 500) / 1000; }
// Blends one sample over a background; a = 255 gives exactly v and a = 0 exactly bg. With v = 200,
// a = 128 and bg = 255: (25600 + 32385 + 127) / 255 = 227.
inline int over(int v, int a, int bg) { return (v * a + bg * (255 - a) + 127) / 255; }

// Checks a source and allocates a result of the given size and channels.
// 0, -22 or -1215; *buf set on success.
int prepare(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out, uint32_t w, uint32_t h,
            uint32_t channels, uint8_t **buf) {
  if (!src || !src->pixels || !arena || !out) return -22;
  if (w == 0 || h == 0 || channels < 1 || channels > 4) return -22;
  // Two 32-bit sides times up to four channels can exceed 64 bits, so the product is taken in 128
  // bits and held against the limit before it is narrowed to size_t.
  unsigned __int128 n = static_cast<unsigned __int128>(w) * h * channels;
  if (n > MORVEK_IMG_MAX_SAMPLES) return -22;
  *buf = static_cast<uint8_t *>(morvek_arena_alloc(arena, static_cast<size_t>(n)));
  return *buf ? 0 : MORVEK_ERR_IMG_NO_MEMORY;
}

// Fills a local record and stores it in one assignment once the pixels are done. The palette
// fields start out cleared, so callers that have a palette must set them after this call. A source
// bit depth of 0 is recorded as 8.
void finish(const morvek_img_t *src, morvek_img_t *out, uint32_t w, uint32_t h, uint32_t channels, int model,
            uint8_t *buf) {
  morvek_img_t r{};
  r.width = w;
  r.height = h;
  r.channels = channels;
  r.color_model = static_cast<uint32_t>(model);
  r.bit_depth = src->bit_depth ? src->bit_depth : 8;
  r.pixels = buf;
  *out = r;
}

size_t pixel_count(const morvek_img_t *s) { return static_cast<size_t>(s->width) * s->height; }

// A per-pixel conversion between fixed channel counts.
template <typename Fn>
int per_pixel(const morvek_img_t *src, uint32_t in_ch, uint32_t out_ch, int model, morvek_arena_t *arena,
              morvek_img_t *out, Fn fn) {
  // A null src skips this test and goes on with zero sizes, for prepare to reject with -22. fn
  // gets pointers to one input and one output pixel and must write all out_ch samples.
  if (src && src->channels != in_ch) return -22;
  uint8_t *buf = nullptr;
  if (int rc = prepare(src, arena, out, src ? src->width : 0, src ? src->height : 0, out_ch, &buf)) return rc;
  const uint8_t *p = src->pixels;
  uint8_t *q = buf;
  for (size_t i = 0, n = pixel_count(src); i < n; i++, p += in_ch, q += out_ch) fn(p, q);
  finish(src, out, src->width, src->height, out_ch, model, buf);
  return 0;
}

struct extremes {
  int mx, mn;
};
inline extremes max_min(int r, int g, int b) {
  int mx = r > g ? r : g, mn = r < g ? r : g;
  return {b > mx ? b : mx, b < mn ? b : mn};
}

// Hue of steps 5 and 7 (0..255 scale).
int hue(int r, int g, int b, int mx, int d) {
  if (d == 0) return 0;
  int h;
  // The largest channel picks the base angle of 0, 120 or 240 degrees, and the other two move it
  // by up to 60 either way. On ties red wins, then green: magenta (255, 0, 255) gives -60, wrapped
  // to 300 and stored as 300 * 255 / 360 = 212.
  if (r >= g && r >= b)
    h = (g - b) * 60 / d;
  else if (g == mx)
    h = (b - r) * 60 / d + 120;
  else
    h = (r - g) * 60 / d + 240;
  return h < 0 ? (h + 360) * 255 / 360 : h * 255 / 360;
}

// Piecewise-linear curve over one turn of t: it rises from p to q in the first sixth, holds q up
// to one half, falls back to p by two thirds and stays there. Callers shift a hue in 0..1 by at
// most a third, so a single correction by 1 brings t back into range.
double hue_to_channel(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

double srgb_linear(double c) { return c <= 0.04045 ? c / 12.92 : morvek_math_pow((c + 0.055) / 1.055, 2.4); }
double srgb_encode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * morvek_math_pow(v, 1 / 2.4) - 0.055; }
// Cube root with a linear piece below (6/29)^3, where the slope of the root would grow without
// bound. The pieces meet at the value 6/29, which is why lab_finv switches there.
double lab_f(double t) {
  return t > 0.008856451679035631 ? morvek_math_pow(t, 1.0 / 3) : t * (29.0 / 6) * (29.0 / 6) / 3 + 4.0 / 29;
}
double lab_finv(double t) { return t > 6.0 / 29 ? t * t * t : (t - 4.0 / 29) * 3 * (6.0 / 29) * (6.0 / 29); }
double unit(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

}  // namespace

// ---- Colour spaces ------------------------------------------------------------------

int morvek_img_rgb_to_ycbcr(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out) {
  return per_pixel(src, 3, 3, MORVEK_IMG_COLOR_YCBCR, arena, out, [](const uint8_t *p, uint8_t *q) {
    int r = p[0], g = p[1], b = p[2];
    // Fixed-point weights in 1/256. Those of cb and of cr add up to zero, so a grey pixel gives
    // exactly 128. The largest result is 256, for pure blue or pure red, and the smallest is 1,
    // which is why only the upper bound is checked below.
    int cb = ((128 * b - 43 * r - 85 * g + 128) >> 8) + 128;
    int cr = ((128 * r - 107 * g - 21 * b + 128) >> 8) + 128;
    q[0] = static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8);
    q[1] = static_cast<uint8_t>(cb > 255 ? 255 : cb);
    q[2] = static_cast<uint8_t>(cr > 255 ? 255 : cr);
  });
}

int morvek_img_ycbcr_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out) {
  return per_pixel(src, 3, 3, MORVEK_IMG_COLOR_RGB, arena, out, [](const uint8_t *p, uint8_t *q) {
    int y = p[0], cb = p[1] - 128, cr = p[2] - 128;
    q[0] = static_cast<uint8_t>(clamp255(y + ((359 * cr + 128) >> 8)));
    q[1] = static_cast<uint8_t>(clamp255(y - ((88 * cb + 183 * cr + 128) >> 8)));
    q[2] = static_cast<uint8_t>(clamp255(y + ((453 * cb + 128) >> 8)));
  });
}

int morvek_img_rgb_to_cmyk(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out) {
  return per_pixel(src, 3, 4, MORVEK_IMG_COLOR_CMYK, arena, out, [](const uint8_t *p, uint8_t *q) {
    int mx = max_min(p[0], p[1], p[2]).mx;
    // Black is coded as K alone, and has to leave early because mx is the divisor below.
    if (mx == 0) {
      q[0] = q[1] = q[2] = 0;
      q[3] = 255;
      return;
    }
    // Stretches the ink left after taking out K to the full range. (200, 100, 50) gives s = 325,
    // then C 0, M 127, Y 191 and K 55. As s is rounded down, no result exceeds 255.
    int s = 65025 / mx;
    for (int i = 0; i < 3; i++) q[i] = static_cast<uint8_t>((mx - p[i]) * s / 255);
    q[3] = static_cast<uint8_t>(255 - mx);
  });
}

int morvek_img_cmyk_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out) {
  return per_pixel(src, 4, 3, MORVEK_IMG_COLOR_RGB, arena, out, [](const uint8_t *p, uint8_t *q) {
    for (int i = 0; i < 3; i++) q[i] = static_cast<uint8_t>((255 - p[i]) * (255 - p[3]) / 255);
  });
}

int morvek_img_rgb_to_hsv(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out) {
  return per_pixel(src, 3, 3, MORVEK_IMG_COLOR_HSV, arena, out, [](const uint8_t *p, uint8_t *q) {
    int r = p[0], g = p[1], b = p[2];
    auto [mx, mn] = max_min(r, g, b);
    int d = mx - mn;
    q[0] = static_cast<uint8_t>(hue(r, g, b, mx, d));
    q[1] = static_cast<uint8_t>(mx == 0 ? 0 : d * 255 / mx);
    q[2] = static_cast<uint8_t>(mx);
  });
}

int morvek_img_hsv_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out) {
  return per_pixel(src, 3, 3, MORVEK_IMG_COLOR_RGB, arena, out, [](const uint8_t *p, uint8_t *q) {
    int s = p[1], v = p[2];
    if (s == 0) {
      q[0] = q[1] = q[2] = static_cast<uint8_t>(v);
      return;
    }
    int h = p[0] * 360 / 255;
    int sector = h / 60;
    if (sector == 6) sector = 5;
    int f = h % 60;
    if (h == 360) f = 0;
    int pp = (255 - s) * v / 255;
    int qq = v * (255 - s * f / 60) / 255;
    int t = v * (255 - s * (60 - f) / 60) / 255;
    // For each 60-degree sector, which of v, pp, qq and t goes to R, G and B. Hue byte 85 is 120
    // degrees, sector 2, whose row {1, 0, 3} yields (pp, v, t); with s = 255 and v = 200 that is
    // (0, 200, 0).
    static const int s_pick[6][3] = {{0, 3, 1}, {2, 0, 1}, {1, 0, 3}, {1, 2, 0}, {3, 1, 0}, {0, 1, 2}};
    const int vals[4] = {v, pp, qq, t};
    for (int i = 0; i < 3; i++) q[i] = static_cast<uint8_t>(vals[s_pick[sector][i]]);
  });
}

int morvek_img_rgb_to_hsl(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out) {
  return per_pixel(src, 3, 3, MORVEK_IMG_COLOR_HSL, arena, out, [](const uint8_t *p, uint8_t *q) {
    int r = p[0], g = p[1], b = p[2];
    auto [mx, mn] = max_min(r, g, b);
    q[2] = static_cast<uint8_t>((mx + mn) >> 1);
    // Greys have neither hue nor saturation. Leaving here also keeps mx + mn between 1 and 509, so
    // the divisor of the saturation is at least 1.
    if (mx == mn) {
      q[0] = q[1] = 0;
      return;
    }
    int d = mx - mn, s = mx + mn;
    q[0] = static_cast<uint8_t>(hue(r, g, b, mx, d));
    // The spread is measured against the widest one possible at this lightness: mx + mn in the
    // dark half, 510 less that in the light half. (200, 100, 50) gives 150 * 255 / 250 = 153.
    q[1] = static_cast<uint8_t>(d * 255 / (s < 256 ? s : 510 - s));
  });
}

int morvek_img_hsl_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out) {
  return per_pixel(src, 3, 3, MORVEK_IMG_COLOR_RGB, arena, out, [](const uint8_t *p, uint8_t *q) {
    int hh = p[0], s = p[1], l = p[2];
    if (s == 0) {
      q[0] = q[1] = q[2] = static_cast<uint8_t>(l);
      return;
    }
    // qi and 2 * l - qi are the upper and lower ends of the channel range around l. For l = 127
    // and s = 255 they are 254 and 0, so hue 0 comes out as (254, 0, 0).
    int qi = l < 128 ? l * (255 + s) / 255 : l + s - l * s / 255;
    double pr = (2.0 * l - qi) / 255, qr = qi / 255.0;
    double h = (hh * 360 / 255) / 360.0;
    q[0] = static_cast<uint8_t>(round255(255 * hue_to_channel(pr, qr, h + 1.0 / 3)));
    q[1] = static_cast<uint8_t>(round255(255 * hue_to_channel(pr, qr, h)));
    q[2] = static_cast<uint8_t>(round255(255 * hue_to_channel(pr, qr, h - 1.0 / 3)));
  });
}

int morvek_img_rgb_to_lab(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out) {
  return per_pixel(src, 3, 3, MORVEK_IMG_COLOR_LAB, arena, out, [](const uint8_t *p, uint8_t *q) {
    double r = srgb_linear(p[0] / 255.0), g = srgb_linear(p[1] / 255.0), b = srgb_linear(p[2] / 255.0);
    double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    double fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
    // L runs from 0 to 100 and is stretched to a byte; a and b are stored with 128 as their zero
    // and clip at the ends of the byte. White gives 255, 128, 128.
    q[0] = static_cast<uint8_t>(round255((116 * fy - 16) * 255 / 100));
    q[1] = static_cast<uint8_t>(round255(500 * (fx - fy) + 128));
    q[2] = static_cast<uint8_t>(round255(200 * (fy - fz) + 128));
  });
}

int morvek_img_lab_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out) {
  return per_pixel(src, 3, 3, MORVEK_IMG_COLOR_RGB, arena, out, [](const uint8_t *p, uint8_t *q) {
    double l = p[0] * 100.0 / 255;
    double fy = (l + 16) / 116, fx = (p[1] - 128) / 500.0 + fy, fz = fy - (p[2] - 128) / 200.0;
    double x = 0.95047 * lab_finv(fx), y = lab_finv(fy), z = 1.08883 * lab_finv(fz);
    double lin[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z, -0.9689 * x + 1.8758 * y + 0.0415 * z,
                     0.0557 * x - 0.2040 * y + 1.0570 * z};
    for (int i = 0; i < 3; i++) q[i] = static_cast<uint8_t>(round255(255 * srgb_encode(unit(lin[i]))));
  });
}

// ---- Channels -----------------------------------------------------------------------

int morvek_img_convert_channels(const morvek_img_t *src, int n, uint8_t br, uint8_t bgc, uint8_t bb,
                                morvek_arena_t *arena, morvek_img_t *out) {
  // The layout is taken from the channel count alone: 1 is grey, 2 grey and alpha, 3 RGB, 4 RGBA.
  // color_model is not read.
  if (!src || n < 1 || n > 4 || src->channels < 1 || src->channels > 4) return -22;
  uint8_t *buf = nullptr;
  if (int rc = prepare(src, arena, out, src->width, src->height, static_cast<uint32_t>(n), &buf)) return rc;
  const int c = static_cast<int>(src->channels);
  const uint8_t *p = src->pixels;
  uint8_t *q = buf;
  const size_t count = pixel_count(src);
  for (size_t i = 0; i < count; i++, p += c, q += n) {
    // The pixel as colour plus alpha.
    int r, g, b, a;
    if (c <= 2) {
      r = g = b = p[0];
      a = c == 2 ? p[1] : 255;
    } else {
      r = p[0], g = p[1], b = p[2];
      a = c == 4 ? p[3] : 255;
    }
    bool had_alpha = c == 2 || c == 4;
    switch (n) {
      case 1:
        // The background is mixed in per channel before the weighting, because its three
        // components may differ. A single grey channel is copied as it is.
        q[0] = static_cast<uint8_t>(had_alpha ? luma(over(r, a, br), over(g, a, bgc), over(b, a, bb))
                                              : (c == 1 ? r : luma(r, g, b)));
        break;
      case 3:
        if (had_alpha) {
          q[0] = static_cast<uint8_t>(over(r, a, br));
          q[1] = static_cast<uint8_t>(over(g, a, bgc));
          q[2] = static_cast<uint8_t>(over(b, a, bb));
        } else {
          q[0] = static_cast<uint8_t>(r), q[1] = static_cast<uint8_t>(g), q[2] = static_cast<uint8_t>(b);
        }
        break;
      case 2:
        if (c <= 2)
          q[0] = static_cast<uint8_t>(r);
        else if (c == 3)
          q[0] = static_cast<uint8_t>(luma(r, g, b));
        else
          q[0] = static_cast<uint8_t>(luma(over(r, a, br), over(g, a, bgc), over(b, a, bb)));
        q[1] = static_cast<uint8_t>(a);
        break;
      default:
        q[0] = static_cast<uint8_t>(r), q[1] = static_cast<uint8_t>(g), q[2] = static_cast<uint8_t>(b);
        q[3] = static_cast<uint8_t>(a);
        break;
    }
  }
  finish(src, out, src->width, src->height, static_cast<uint32_t>(n), morvek_img_color_from_channels(n), buf);
  return 0;
}

int morvek_img_to_gray(const morvek_img_t *src, uint8_t r, uint8_t g, uint8_t b, morvek_arena_t *arena,
                       morvek_img_t *out) {
  return morvek_img_convert_channels(src, 1, r, g, b, arena, out);
}

int morvek_img_to_rgb(const morvek_img_t *src, uint8_t r, uint8_t g, uint8_t b, morvek_arena_t *arena,
                      morvek_img_t *out) {
  return morvek_img_convert_channels(src, 3, r, g, b, arena, out);
}

int morvek_img_composite_rgb(const morvek_img_t *src, uint8_t r, uint8_t g, uint8_t b, morvek_arena_t *arena,
                             morvek_img_t *out) {
  return morvek_img_convert_channels(src, 3, r, g, b, arena, out);
}

int morvek_img_add_alpha(const morvek_img_t *src, uint8_t alpha, morvek_arena_t *arena, morvek_img_t *out) {
  if (!src || src->channels < 1 || src->channels > 4) return -22;
  int n = src->channels <= 2 ? 2 : 4;
  uint8_t *buf = nullptr;
  if (int rc = prepare(src, arena, out, src->width, src->height, static_cast<uint32_t>(n), &buf)) return rc;
  const int c = static_cast<int>(src->channels);
  const uint8_t *p = src->pixels;
  uint8_t *q = buf;
  for (size_t i = 0, count = pixel_count(src); i < count; i++, p += c, q += n) {
    memcpy(q, p, static_cast<size_t>(c));
    // A source that already has alpha keeps it; the argument only fills a channel that is new.
    if (c != n) q[n - 1] = alpha;
  }
  finish(src, out, src->width, src->height, static_cast<uint32_t>(n), morvek_img_color_from_channels(n), buf);
  return 0;
}

int morvek_img_remove_alpha(const morvek_img_t *src, uint8_t r, uint8_t g, uint8_t b, morvek_arena_t *arena,
                            morvek_img_t *out) {
  if (!src || src->channels < 1 || src->channels > 4) return -22;
  // One and three channels carry no alpha and go through as a plain copy into a new buffer, with
  // the background unused.
  int n = src->channels == 2 ? 1 : src->channels == 4 ? 3 : static_cast<int>(src->channels);
  return morvek_img_convert_channels(src, n, r, g, b, arena, out);
}

// ---- Palette -----------------------------------------------------------------------

int morvek_img_quantize(const morvek_img_t *src, int colours, bool dither, morvek_arena_t *arena,
                        morvek_img_t *out) {
  if (!src || !src->pixels || !arena || !out) return -22;
  if (src->channels != 3 && src->channels != 4) return MORVEK_ERR_IMG_CHANNELS;
  if (src->width == 0 || src->height == 0) return -22;
  if (colours < 2 || colours > 256) return MORVEK_ERR_IMG_PALETTE;
  // Finds the largest cube that fits: 256 colours give k = 6 and 216 entries, 100 give k = 4 and
  // 64 entries. The palette depends on this count alone, not on the picture.
  int k = 1;
  while ((k + 1) * (k + 1) * (k + 1) <= colours) k++;
  // An entry sits in the middle of its cell. With k = 6 the step is 42 and the levels are 21, 63,
  // 105, 147, 189 and 231.
  const int entries = k * k * k, step = 256 / k, off = step / 2;
  uint8_t *buf = nullptr;
  if (int rc = prepare(src, arena, out, src->width, src->height, 1, &buf)) return rc;
  auto *pal = static_cast<uint8_t *>(morvek_arena_alloc(arena, static_cast<size_t>(entries) * 3));
  if (!pal) return MORVEK_ERR_IMG_NO_MEMORY;
  for (int r = 0; r < k; r++)
    for (int g = 0; g < k; g++)
      for (int b = 0; b < k; b++) {
        // The position is a three-digit number in base k with red as the leading digit. The index
        // computations below use the same order, so they must change together.
        uint8_t *e = pal + 3 * (r * k * k + g * k + b);
        e[0] = static_cast<uint8_t>(off + r * step);
        e[1] = static_cast<uint8_t>(off + g * step);
        e[2] = static_cast<uint8_t>(off + b * step);
      }
  // 256 / k is rounded down, so the top values can fall past the last cell: with a step of 42, 252
  // to 255 divide to 6 and are brought back to 5.
  auto level = [&](int v) { return v / step < k - 1 ? v / step : k - 1; };
  const uint32_t w = src->width, h = src->height, c = src->channels;
  if (!dither) {
    const uint8_t *p = src->pixels;
    for (size_t i = 0, n = pixel_count(src); i < n; i++, p += c)
      buf[i] = static_cast<uint8_t>(level(p[0]) * k * k + level(p[1]) * k + level(p[2]));
  } else {
    // Two rows of carried error (this one and the next), three channels each.
    auto *err = static_cast<int32_t *>(morvek_arena_calloc(arena, static_cast<size_t>(w) * 2 * 3 * sizeof(int32_t)));
    if (!err) return MORVEK_ERR_IMG_NO_MEMORY;
    for (uint32_t y = 0; y < h; y++) {
      int32_t *cur = err + (y & 1) * w * 3, *next = err + ((y + 1) & 1) * w * 3;
      for (uint32_t x = 0; x < w; x++) {
        const uint8_t *p = src->pixels + (static_cast<size_t>(y) * w + x) * c;
        int v[3];
        // Carried error can push a sample out of range; clamping it keeps level from returning a
        // negative cell.
        for (int i = 0; i < 3; i++) v[i] = clamp255(p[i] + cur[x * 3 + i]);
        int idx = level(v[0]) * k * k + level(v[1]) * k + level(v[2]);
        buf[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(idx);
        for (int i = 0; i < 3; i++) {
          // Floyd–Steinberg weights: 7 sixteenths to the right, then 3, 5 and 1 to the row below.
          // Division truncates towards zero, so a little error is lost: e = -40 spreads as -17,
          // -7, -12 and -2. Shares that would land outside the picture are dropped.
          int e = v[i] - pal[idx * 3 + i];
          if (x + 1 < w) cur[(x + 1) * 3 + i] += e * 7 / 16;
          if (y + 1 < h) {
            if (x > 0) next[(x - 1) * 3 + i] += e * 3 / 16;
            next[x * 3 + i] += e * 5 / 16;
            if (x + 1 < w) next[(x + 1) * 3 + i] += e * 1 / 16;
          }
        }
        for (int i = 0; i < 3; i++) cur[x * 3 + i] = 0;  // this row's slot becomes the row after next
      }
    }
  }
  finish(src, out, w, h, 1, MORVEK_IMG_COLOR_INDEXED, buf);
  out->palette = pal;
  out->palette_count = entries;
  return 0;
}

int morvek_img_indexed_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out) {
  if (!src || !src->pixels || !arena || !out) return -22;
  if (src->channels != 1 || src->color_model != MORVEK_IMG_COLOR_INDEXED || !src->palette ||
      src->palette_count <= 0)
    return MORVEK_ERR_IMG_PALETTE;
  uint8_t *buf = nullptr;
  if (int rc = prepare(src, arena, out, src->width, src->height, 3, &buf)) return rc;
  for (size_t i = 0, n = pixel_count(src); i < n; i++) {
    // An index past the end of the palette falls back to entry 0, which exists because an empty
    // palette was refused above.
    int idx = src->pixels[i] < src->palette_count ? src->pixels[i] : 0;
    memcpy(buf + i * 3, src->palette + idx * 3, 3);
  }
  finish(src, out, src->width, src->height, 3, MORVEK_IMG_COLOR_RGB, buf);
  return 0;
}

// ---- Filters -----------------------------------------------------------------------

int morvek_img_apply_filter(const morvek_img_t *src, int filter, morvek_arena_t *arena, morvek_img_t *out,
                            double p) {
  if (!src || !src->pixels || !arena || !out) return -22;
  if (src->channels < 1 || src->channels > 4) return -22;
  switch (filter) {
    case MORVEK_IMG_FILTER_INVERT:
    case MORVEK_IMG_FILTER_GRAYSCALE:
    case MORVEK_IMG_FILTER_SEPIA:
      break;
    case MORVEK_IMG_FILTER_GAMMA:
      // Written as a negated range so that NaN, which fails both comparisons, is refused too.
      if (!(p >= 0.1 && p <= 10)) return MORVEK_ERR_IMG_FILTER;
      break;
    case MORVEK_IMG_FILTER_BRIGHTNESS:
    case MORVEK_IMG_FILTER_CONTRAST:
      if (!(p >= -255 && p <= 255)) return MORVEK_ERR_IMG_FILTER;
      break;
    case MORVEK_IMG_FILTER_THRESHOLD:
      if (!(p >= 0 && p <= 255)) return MORVEK_ERR_IMG_FILTER;
      break;
    default:
      return MORVEK_ERR_IMG_FILTER;
  }
  const int n = static_cast<int>(p);
  const uint32_t c = src->channels;
  uint8_t *buf = nullptr;
  if (int rc = prepare(src, arena, out, src->width, src->height, c, &buf)) return rc;
  memcpy(buf, src->pixels, pixel_count(src) * c);
  const int colour = c >= 3 ? 3 : 1;  // samples that carry colour; the rest is alpha

  // Sample-wise filters go through one table.
  uint8_t lut[256];
  bool use_lut = true;
  // Slope of a line through 128. n = 0 gives 1 and an unchanged table; n = -255 gives 0 and turns
  // every sample into 128. The contrast filter admits n up to 255, so its divisor stays positive.
  // With n = 128 the slope is about 2.97 and 100 becomes 44.
  double contrast = 259.0 * (n + 255) / (255.0 * (259 - n));
  for (int v = 0; v < 256; v++) {
    switch (filter) {
      case MORVEK_IMG_FILTER_INVERT: lut[v] = static_cast<uint8_t>(255 - v); break;
      case MORVEK_IMG_FILTER_GAMMA: lut[v] = static_cast<uint8_t>(round255(255 * morvek_math_pow(v / 255.0, 1 / p))); break;
      case MORVEK_IMG_FILTER_BRIGHTNESS: lut[v] = static_cast<uint8_t>(clamp255(v + n)); break;
      case MORVEK_IMG_FILTER_CONTRAST: lut[v] = static_cast<uint8_t>(clamp255(static_cast<int>((v - 128) * contrast + 128))); break;
      default: use_lut = false; break;
    }
    if (!use_lut) break;
  }
  uint8_t *q = buf;
  for (size_t i = 0, count = pixel_count(src); i < count; i++, q += c) {
    if (use_lut) {
      for (int k = 0; k < colour; k++) q[k] = lut[q[k]];
      continue;
    }
    int r = q[0], g = colour == 3 ? q[1] : q[0], b = colour == 3 ? q[2] : q[0];
    if (filter == MORVEK_IMG_FILTER_SEPIA) {
      // One grey sample cannot hold a tint, so pictures without three colour channels pass through
      // unchanged.
      if (colour == 1) continue;
      // The weights for red and green add up to more than 1000, so bright pixels overshoot and are
      // capped: white gives 1351 * 255 / 1000 = 344 for red.
      int nr = (393 * r + 769 * g + 189 * b) / 1000, ng = (349 * r + 686 * g + 168 * b) / 1000;
      q[0] = static_cast<uint8_t>(nr > 255 ? 255 : nr);
      q[1] = static_cast<uint8_t>(ng > 255 ? 255 : ng);
      int nb = (272 * r + 534 * g + 131 * b) / 1000;
      q[2] = static_cast<uint8_t>(nb > 255 ? 255 : nb);
      continue;
    }
    int v;
    // n = 1 weighs by 0.2126, 0.7152 and 0.0722, n = 2 takes the plain mean, other values use
    // luma. (200, 100, 50) gives 118, 117 and 124; a grey pixel keeps its value in all three.
    if (filter == MORVEK_IMG_FILTER_GRAYSCALE)
      v = n == 1 ? (1063 * r + 3576 * g + 361 * b + 2500) / 5000 : n == 2 ? (r + g + b + 1) / 3 : luma(r, g, b);
    else  // threshold
      v = luma(r, g, b) >= n ? 255 : 0;
    for (int k = 0; k < colour; k++) q[k] = static_cast<uint8_t>(v);
  }
  finish(src, out, src->width, src->height, c, morvek_img_color_from_channels(static_cast<int>(c)), buf);
  return 0;
}

// ---- Resize -------------------------------------------------------------------------

int morvek_img_resize(const morvek_img_t *src, uint32_t nw, uint32_t nh, int method, morvek_arena_t *arena,
                      morvek_img_t *out) {
  if (!src || !src->pixels || !arena || !out) return -22;
  if (nw == 0 || nh == 0 || src->width == 0 || src->height == 0) return -22;
  if (src->channels < 1 || src->channels > 4) return -22;
  const bool same = nw == src->width && nh == src->height;
  // At an unchanged size the pixels are copied, so the method is not looked at there, even an
  // unknown one.
  if (!same && method != MORVEK_IMG_RESIZE_NEAREST && method != MORVEK_IMG_RESIZE_BILINEAR)
    return MORVEK_ERR_IMG_RESIZE_METHOD;
  const uint32_t c = src->channels, w = src->width, h = src->height;
  uint8_t *buf = nullptr;
  if (int rc = prepare(src, arena, out, nw, nh, c, &buf)) return rc;
  const uint8_t *s = src->pixels;
  if (same) {
    memcpy(buf, s, pixel_count(src) * c);
  } else if (method == MORVEK_IMG_RESIZE_NEAREST) {
    for (uint32_t y = 0; y < nh; y++) {
      // Taken in 64 bits because y * h can exceed 32. The division rounds down, so 3 rows
      // stretched to 6 are read as 0, 0, 1, 1, 2, 2.
      uint64_t sy = static_cast<uint64_t>(y) * h / nh;
      if (sy > h - 1) sy = h - 1;
      for (uint32_t x = 0; x < nw; x++) {
        uint64_t sx = static_cast<uint64_t>(x) * w / nw;
        if (sx > w - 1) sx = w - 1;
        memcpy(buf + (static_cast<size_t>(y) * nw + x) * c, s + (sy * w + sx) * c, c);
      }
    }
  } else {
    for (uint32_t y = 0; y < nh; y++) {
      // Lines up the first and last rows of both pictures: 2 rows stretched to 4 are read at 0,
      // 1/3, 2/3 and 1, so samples 0 and 90 become 0, 30, 60, 90. A result one row high reads row
      // 0, which avoids dividing by nh - 1 = 0.
      double sy = nh == 1 ? 0 : static_cast<double>(y) * (h - 1) / (nh - 1);
      uint32_t y0 = static_cast<uint32_t>(sy), y1 = y0 + 1 < h ? y0 + 1 : h - 1;
      double fy = sy - y0;
      for (uint32_t x = 0; x < nw; x++) {
        double sx = nw == 1 ? 0 : static_cast<double>(x) * (w - 1) / (nw - 1);
        uint32_t x0 = static_cast<uint32_t>(sx), x1 = x0 + 1 < w ? x0 + 1 : w - 1;
        double fx = sx - x0;
        const uint8_t *p00 = s + (static_cast<size_t>(y0) * w + x0) * c, *p10 = s + (static_cast<size_t>(y0) * w + x1) * c;
        const uint8_t *p01 = s + (static_cast<size_t>(y1) * w + x0) * c, *p11 = s + (static_cast<size_t>(y1) * w + x1) * c;
        uint8_t *q = buf + (static_cast<size_t>(y) * nw + x) * c;
        for (uint32_t k = 0; k < c; k++) {
          // Blends along x in the upper and the lower row, then between the two along y. In the
          // pointer names the first digit is the column side and the second the row side.
          double top = p00[k] + (p10[k] - p00[k]) * fx;
          double bottom = p01[k] + (p11[k] - p01[k]) * fx;
          q[k] = static_cast<uint8_t>(round255(top + (bottom - top) * fy));
        }
      }
    }
  }
  finish(src, out, nw, nh, c, static_cast<int>(src->color_model), buf);
  // The palette is shared with the source, not copied, so its storage must outlive this result
  // too.
  out->palette = src->palette;
  out->palette_count = src->palette_count;
  return 0;
}

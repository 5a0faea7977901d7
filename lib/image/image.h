// The image engine: one in-memory picture type, the catalogues of formats,
// colour models and filters, the pixel operations and the conversion
// pipeline. Every picture lives in the caller's arena; no operation modifies
// its source or keeps state between calls.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"

// ---- Picture ----------------------------------------------------------------------

// Interleaved 8-bit samples, rows top to bottom, no padding between rows
// (stride = width × channels). All memory belongs to the producing arena.
struct morvek_img_t {
  uint32_t width;
  uint32_t height;
  uint32_t channels;     // 1..4
  uint32_t color_model;  // MORVEK_IMG_COLOR_*, 0 when not known
  uint32_t bit_depth;    // always 8
  uint8_t *pixels;       // width × height × channels bytes
  uint8_t *palette;      // indexed model only: palette_count × 3 bytes R, G, B
  int32_t palette_count;
};

// ---- Catalogues -------------------------------------------------------------------

enum {
  MORVEK_IMG_FMT_UNKNOWN = 0,
  MORVEK_IMG_FMT_PNG = 1,
  MORVEK_IMG_FMT_JPEG = 2,
  MORVEK_IMG_FMT_BMP = 3,
  MORVEK_IMG_FMT_GIF = 4,
  MORVEK_IMG_FMT_WEBP = 5,
  MORVEK_IMG_FMT_SVG = 6,
};

enum {
  MORVEK_IMG_COLOR_GRAY = 1,
  MORVEK_IMG_COLOR_GRAY_ALPHA = 2,
  MORVEK_IMG_COLOR_RGB = 3,
  MORVEK_IMG_COLOR_RGBA = 4,
  MORVEK_IMG_COLOR_CMYK = 5,
  MORVEK_IMG_COLOR_YCBCR = 6,
  MORVEK_IMG_COLOR_HSV = 7,
  MORVEK_IMG_COLOR_HSL = 8,
  MORVEK_IMG_COLOR_LAB = 9,
  MORVEK_IMG_COLOR_INDEXED = 10,
};

enum {
  MORVEK_IMG_FILTER_NONE = 0,
  MORVEK_IMG_FILTER_INVERT = 1,
  MORVEK_IMG_FILTER_GRAYSCALE = 2,
  MORVEK_IMG_FILTER_SEPIA = 3,
  MORVEK_IMG_FILTER_GAMMA = 4,
  MORVEK_IMG_FILTER_BRIGHTNESS = 5,
  MORVEK_IMG_FILTER_CONTRAST = 6,
  MORVEK_IMG_FILTER_THRESHOLD = 7,
};

enum {
  MORVEK_IMG_RESIZE_NONE = 0,
  MORVEK_IMG_RESIZE_NEAREST = 1,
  MORVEK_IMG_RESIZE_BILINEAR = 2,
};

// Engine codes; the codecs have ranges of their own, -22 is a missing or
// invalid argument everywhere.
enum {
  MORVEK_ERR_IMG_UNSUPPORTED_INPUT = -1210,  // recognised but not decodable (SVG)
  MORVEK_ERR_IMG_CHANNELS = -1211,           // no channel count the target takes; quantiser given 1 or 2 channels
  MORVEK_ERR_IMG_RESIZE_METHOD = -1212,
  MORVEK_ERR_IMG_UNKNOWN_FORMAT = -1213,     // input not recognised, or no target format found
  MORVEK_ERR_IMG_TARGET_FORMAT = -1214,      // target cannot be written (SVG, 0, or not in this build)
  MORVEK_ERR_IMG_NO_MEMORY = -1215,
  MORVEK_ERR_IMG_PALETTE = -1218,            // palette size outside 2..256, or not an indexed picture
  MORVEK_ERR_IMG_FILTER = -1219,             // unknown filter, "none", or parameter out of range
};

// The largest picture any decoder or operation builds: width × height ×
// channels above this is refused before anything is allocated, so a forged
// header cannot claim gigabytes.
#define MORVEK_IMG_MAX_SAMPLES 268435456ULL

// Format from the first bytes (at most 256 are looked at); NULL gives 0.
int morvek_img_detect(const uint8_t *bytes, size_t len);
// Format from the file's first 256 bytes; 0 for NULL, an unreadable or empty file.
int morvek_img_detect_file(const char *path);
// "png", "jpeg", "bmp", "gif", "webp", "svg"; "unknown" otherwise.
const char *morvek_img_format_name(int id);
// Format from the extension after the last "/" and ".", any letter case; 0 when none.
int morvek_img_format_from_ext(const char *path);
// 1..4 for 1..4 channels (gray, gray and alpha, RGB, RGBA), else 0.
int morvek_img_color_from_channels(int channels);
// Channel count of a colour model; 0 outside 1..10.
int morvek_img_color_channels(int model);
const char *morvek_img_color_name(int model);
bool morvek_img_color_has_alpha(int model);
// Model whose name equals the text ignoring letter case; 0 for none or NULL.
int morvek_img_color_from_name(const char *text);
// Filter name; "none" for an unknown id.
const char *morvek_img_filter_name(int id);
// True for PNG, JPEG, BMP, GIF and WebP.
bool morvek_img_format_decodable(int id);
bool morvek_img_format_accepts_channels(int id, int channels);
// 4 for PNG, BMP and WebP, 3 for JPEG and GIF, 0 otherwise.
int morvek_img_format_default_channels(int id);

// The front ends' names: a target format ("png", "jpeg" or "jpg", "bmp",
// "gif", "webp", any letter case; 0 otherwise) and a filter (the seven names,
// any letter case; -1 otherwise, "none" included).
int morvek_img_format_from_name(const char *text);
int morvek_img_filter_from_name(const char *text);
// A background colour: an optional "#", then three two-digit hex fields.
// true with the three values set, else false and nothing written.
bool morvek_img_parse_color(const char *text, uint8_t *r, uint8_t *g, uint8_t *b);

// ---- Pixel operations -------------------------------------------------------------
// Shape: (source, parameters, arena, result) -> 0 or a negative code. The
// result record is written whole on success only; the source is never
// changed. Common codes: -22 for NULL arguments, a zero size or a channel
// count the operation does not take; -1215 when the arena is exhausted.

int morvek_img_rgb_to_ycbcr(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out);
int morvek_img_ycbcr_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out);
int morvek_img_rgb_to_cmyk(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out);
int morvek_img_cmyk_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out);
int morvek_img_rgb_to_hsv(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out);
int morvek_img_hsv_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out);
int morvek_img_rgb_to_hsl(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out);
int morvek_img_hsl_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out);
int morvek_img_rgb_to_lab(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out);
int morvek_img_lab_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out);

// 1..4 channels -> 1 (alpha composited over the background first).
int morvek_img_to_gray(const morvek_img_t *src, uint8_t bg_r, uint8_t bg_g, uint8_t bg_b, morvek_arena_t *arena,
                       morvek_img_t *out);
// 1..4 channels -> 3.
int morvek_img_to_rgb(const morvek_img_t *src, uint8_t bg_r, uint8_t bg_g, uint8_t bg_b, morvek_arena_t *arena,
                      morvek_img_t *out);
int morvek_img_composite_rgb(const morvek_img_t *src, uint8_t bg_r, uint8_t bg_g, uint8_t bg_b,
                             morvek_arena_t *arena, morvek_img_t *out);
// 1 or 2 channels -> 2, 3 or 4 -> 4; an existing alpha is kept.
int morvek_img_add_alpha(const morvek_img_t *src, uint8_t alpha, morvek_arena_t *arena, morvek_img_t *out);
// 2 -> 1, 4 -> 3, composited over the background; 1 and 3 copied.
int morvek_img_remove_alpha(const morvek_img_t *src, uint8_t bg_r, uint8_t bg_g, uint8_t bg_b,
                            morvek_arena_t *arena, morvek_img_t *out);
// The pipeline's change of channel count to 1..4.
int morvek_img_convert_channels(const morvek_img_t *src, int channels, uint8_t bg_r, uint8_t bg_g, uint8_t bg_b,
                                morvek_arena_t *arena, morvek_img_t *out);

// Uniform colour cube of the largest k with k³ ≤ colours (2..256), optional
// Floyd-Steinberg dithering; 3 or 4 channels in (-1211 else), indexed out.
int morvek_img_quantize(const morvek_img_t *src, int colours, bool dither, morvek_arena_t *arena,
                        morvek_img_t *out);
// Indexed -> RGB through the palette (-1218 for a picture that is not indexed).
int morvek_img_indexed_to_rgb(const morvek_img_t *src, morvek_arena_t *arena, morvek_img_t *out);
// One of the seven filters with its parameter; -1219 for "none", an unknown
// id or a parameter out of range. Alpha is kept.
int morvek_img_apply_filter(const morvek_img_t *src, int filter, morvek_arena_t *arena, morvek_img_t *out,
                            double param);
// Nearest neighbour (1) or bilinear with corner alignment (2); the same size
// is a copy whatever the method, another method -1212, a result over
// MORVEK_IMG_MAX_SAMPLES -22.
int morvek_img_resize(const morvek_img_t *src, uint32_t width, uint32_t height, int method,
                      morvek_arena_t *arena, morvek_img_t *out);

// ---- Conversion -------------------------------------------------------------------

struct morvek_img_convert_opts_t {
  int32_t target_format;  // 0: from the output path's extension
  int32_t channels;       // forced 1..4; 0 automatic
  int32_t resize_method;  // MORVEK_IMG_RESIZE_*
  uint32_t width;         // 0: no resizing
  uint32_t height;
  int32_t quality;        // JPEG (and WebP) quality
  uint8_t bg_r, bg_g, bg_b;
  int32_t filter;         // MORVEK_IMG_FILTER_*; 0 none
  double filter_param;
  int32_t palette_colors;  // 2..256 posterises; 0 or less: none
  bool dither;
};

// Fills the defaults (quality 85, white background, everything else off).
morvek_img_convert_opts_t *morvek_img_convert_options_init(morvek_img_convert_opts_t *opts);
// Any decodable file into a picture (colour model from the channel count,
// bit depth 8). -22, -1213 unknown format, -1210 not decodable, or the codec's code.
int morvek_img_decode_file(const char *path, morvek_arena_t *arena, morvek_img_t *img);
// A picture into a file of the format. -22, -1214, -1211, or the encoder's code.
// Every encoder replaces the file as a whole: a failure leaves it as it was.
int morvek_img_encode_file(const char *path, int format, int quality, const morvek_img_t *img);
// Decode, channel change, filter, posterisation, resize, encode. Only the
// last step creates the output. NULL options mean the defaults.
int morvek_img_convert_file(const char *input, const char *output, const morvek_img_convert_opts_t *opts,
                            morvek_arena_t *arena);

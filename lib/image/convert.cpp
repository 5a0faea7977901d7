// The image engine's front door: decode any known file, encode a picture in
// a chosen format, and the whole conversion chain (decode, channels, filter,
// posterisation, resize, encode). Only the encoder, the last step, creates
// an output file, so an earlier failure leaves no file behind.
#include <stddef.h>

#include "image/bmp.h"
#include "image/gif.h"
#include "image/image.h"
#include "image/jpeg.h"
#include "image/png.h"
#include "image/webp.h"

namespace {

typedef int (*decode_fn)(const char *path, morvek_arena_t *arena, uint32_t *w, uint32_t *h, uint32_t *c,
                         uint8_t **pixels);
typedef int (*encode_fn)(const char *path, uint32_t w, uint32_t h, uint32_t c, int quality,
                         const uint8_t *pixels);

// The encoders that take no quality.
template <int (*encode)(const char *, uint32_t, uint32_t, uint32_t, const uint8_t *)>
int without_quality(const char *path, uint32_t w, uint32_t h, uint32_t c, int, const uint8_t *pixels) {
  return encode(path, w, h, c, pixels);
}

// Rows must stay in the order of the catalogue's format ids. SVG has no row here, so lookups
// compare the id with kCodecs before indexing.
struct codec_row {
  decode_fn decode;  // NULL: not in this build
  encode_fn encode;
};

// Indexed by format id.
const codec_row s_codecs[] = {
    {nullptr, nullptr},
    {morvek_png_decode_file, without_quality<morvek_png_encode_file>},
    {morvek_jpeg_decode, morvek_jpeg_encode},
    {morvek_bmp_decode_file, without_quality<morvek_bmp_encode_file>},
    {morvek_gif_decode_file, without_quality<morvek_gif_encode_file>},
    {morvek_webp_decode_file, morvek_webp_encode_file},
};
constexpr int kCodecs = static_cast<int>(sizeof s_codecs / sizeof s_codecs[0]);

// Step 4 of the conversion: the output channel count, or -1211.
int choose_channels(int c, int forced, int target) {
  const int d = morvek_img_format_default_channels(target);
  // Takes the wanted count if the target's encoder does, otherwise the smaller of it and the
  // format's default. For JPEG, 4 becomes 3, but 2 stays 2 and fails.
  auto limited = [&](int want) {
    if (morvek_img_format_accepts_channels(target, want)) return want;
    int m = want < d ? want : d;
    return morvek_img_format_accepts_channels(target, m) ? m : MORVEK_ERR_IMG_CHANNELS;
  };
  if (forced >= 1 && forced <= 4) return limited(forced);
  // A forced value outside 0 to 4 falls back to the input's own count, under the same limits.
  if (forced != 0) return limited(c);
  if (morvek_img_format_accepts_channels(target, c)) return c;
  // From here on nothing was forced and the target cannot take c. RGBA drops its alpha, so JPEG
  // gets 3 channels.
  if (c == 4 && d > 2) return 3;
  // Gray with alpha becomes plain gray, for example for JPEG or BMP.
  if (c == 2 && d > 0) return 1;
  if (d > 2) return 3;
  if (d > 0) return 1;
  return MORVEK_ERR_IMG_CHANNELS;
}

}  // namespace

// Resets every field first, then sets quality 85 and a white background. A null opts in
// morvek_img_convert_file() ends up with exactly these settings.
morvek_img_convert_opts_t *morvek_img_convert_options_init(morvek_img_convert_opts_t *opts) {
  if (!opts) return nullptr;
  *opts = morvek_img_convert_opts_t{};
  opts->quality = 85;
  opts->bg_r = opts->bg_g = opts->bg_b = 255;
  return opts;
}

// The content picks the decoder, not the file's name. A file that cannot be opened also gives
// MORVEK_ERR_IMG_UNKNOWN_FORMAT, because detection reports both cases alike. img takes over the
// codec's pixel pointer without a copy, so the arena must live as long as img is used.
int morvek_img_decode_file(const char *path, morvek_arena_t *arena, morvek_img_t *img) {
  if (!path || !arena || !img) return -22;
  int fmt = morvek_img_detect_file(path);
  if (fmt == MORVEK_IMG_FMT_UNKNOWN) return MORVEK_ERR_IMG_UNKNOWN_FORMAT;
  if (!morvek_img_format_decodable(fmt)) return MORVEK_ERR_IMG_UNSUPPORTED_INPUT;
  *img = morvek_img_t{};
  decode_fn decode = fmt < kCodecs ? s_codecs[fmt].decode : nullptr;
  if (!decode) return MORVEK_ERR_IMG_UNSUPPORTED_INPUT;
  // Locals receive the result, so a failing codec leaves img reset and not half filled.
  uint32_t w = 0, h = 0, c = 0;
  uint8_t *pixels = nullptr;
  if (int rc = decode(path, arena, &w, &h, &c, &pixels)) return rc;
  img->width = w;
  img->height = h;
  img->channels = c;
  img->color_model = static_cast<uint32_t>(morvek_img_color_from_channels(static_cast<int>(c)));
  img->bit_depth = 8;
  img->pixels = pixels;
  return 0;
}

int morvek_img_encode_file(const char *path, int format, int quality, const morvek_img_t *img) {
  if (!path || !img || !img->pixels) return -22;
  if (format == MORVEK_IMG_FMT_UNKNOWN || format == MORVEK_IMG_FMT_SVG) return MORVEK_ERR_IMG_TARGET_FORMAT;
  // This also turns away ids outside the catalogue, negative ones included, so the table lookup
  // below needs only its upper bound.
  if (!morvek_img_format_accepts_channels(format, static_cast<int>(img->channels))) return MORVEK_ERR_IMG_CHANNELS;
  encode_fn encode = format < kCodecs ? s_codecs[format].encode : nullptr;
  if (!encode) return MORVEK_ERR_IMG_TARGET_FORMAT;
  return encode(path, img->width, img->height, img->channels, quality, img->pixels);
}

// img is the current picture and next receives a step's result. Assigning next to img copies the
// description and shares the pixels; nothing here releases the earlier buffers, so one call's
// arena use adds up over the steps.
int morvek_img_convert_file(const char *input, const char *output, const morvek_img_convert_opts_t *opts,
                            morvek_arena_t *arena) {
  if (!input || !output || !arena) return -22;
  morvek_img_convert_opts_t defaults;
  if (!opts) opts = morvek_img_convert_options_init(&defaults);

  morvek_img_t img;
  if (int rc = morvek_img_decode_file(input, arena, &img)) return rc;

  // The target is settled only after decoding, so an input that fails to decode is reported before
  // an unusable output name.
  int target = opts->target_format ? opts->target_format : morvek_img_format_from_ext(output);
  if (target == MORVEK_IMG_FMT_UNKNOWN) return MORVEK_ERR_IMG_UNKNOWN_FORMAT;
  if (target == MORVEK_IMG_FMT_SVG) return MORVEK_ERR_IMG_TARGET_FORMAT;

  int channels = choose_channels(static_cast<int>(img.channels), opts->channels, target);
  if (channels < 0) return channels;
  morvek_img_t next;
  if (channels != static_cast<int>(img.channels)) {
    if (int rc = morvek_img_convert_channels(&img, channels, opts->bg_r, opts->bg_g, opts->bg_b, arena, &next))
      return rc;
    img = next;
  }
  if (opts->filter != MORVEK_IMG_FILTER_NONE) {
    if (int rc = morvek_img_apply_filter(&img, opts->filter, arena, &next, opts->filter_param)) return rc;
    img = next;
  }
  if (opts->palette_colors > 0) {
    if (img.channels < 3) {
      if (int rc = morvek_img_composite_rgb(&img, opts->bg_r, opts->bg_g, opts->bg_b, arena, &next)) return rc;
      img = next;
    }
    // The way through the indexed picture ends in img again, as RGB even if gray was chosen above.
    // Every format with an encoder has 3 channels in its mask.
    if (int rc = morvek_img_quantize(&img, opts->palette_colors, opts->dither, arena, &next)) return rc;
    if (int rc = morvek_img_indexed_to_rgb(&next, arena, &img)) return rc;
  }
  // A resize needs a method and both sizes. If one of them is 0, or the size already matches, the
  // picture stays as it is.
  if (opts->resize_method != MORVEK_IMG_RESIZE_NONE && opts->width && opts->height &&
      (opts->width != img.width || opts->height != img.height)) {
    if (int rc = morvek_img_resize(&img, opts->width, opts->height, opts->resize_method, arena, &next)) return rc;
    img = next;
  }
  return morvek_img_encode_file(output, target, opts->quality, &img);
}

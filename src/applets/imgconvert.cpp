// imgconvert: converts one image file between formats through the image
// engine, with channel, filter, palette and resize options. Usage trouble is
// status 2, input or conversion trouble status 1; the output is only ever
// replaced as a whole, by the engine's encoders.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "applets/applet.h"
#include "applets/applets.h"
#include "image/image.h"
#include "runtime/core/arena.h"
#include "words/usage.h"

// A single pass over the words fills an options record and a few locals, and nothing is opened
// until that pass has ended without an error. The locals are then range-checked and copied into
// the record, the input is probed, and the output format is settled. Only then is an arena created
// and the record handed to the engine with both paths. The option table, the id enum and the
// switch in the main function must stay in step, because a row is tied to its case by id alone.
const char morvek_imgconvert_help[] =
    "Usage: %s imgconvert INPUT -o OUTPUT [options]\n"
    "Convert an image file between formats (PNG, JPEG, BMP, GIF, WebP).\n"
    "\n"
    "Options:\n"
    "  -o OUTPUT       Output file path (required)\n"
    "  -f FORMAT       Output format: png, jpeg, bmp, gif, webp\n"
    "                  (default: inferred from output extension)\n"
    "  -q QUALITY      JPEG quality 1-100 (default: 85)\n"
    "  -w WIDTH        Target width for resize\n"
    "  -h HEIGHT       Target height for resize\n"
    "  --resize METHOD Resize algorithm: nearest or bilinear (default: bilinear)\n"
    "  --grayscale      Convert to grayscale (1 channel)\n"
    "  --rgb          Convert to RGB (3 channels)\n"
    "  --rgba          Convert to RGBA (4 channels)\n"
    "  --bg #rrggbb    Background color for alpha compositing (default: #ffffff)\n"
    "  --filter NAME    Color filter: invert, grayscale, sepia, gamma,\n"
    "                  brightness, contrast, threshold\n"
    "  --filter-param V  Filter parameter (gamma: 0.1-10.0, brightness: -255-255,\n"
    "                  contrast: -255-255, threshold: 0-255, grayscale: 0-2)\n"
    "  --palette N      Quantize to N palette colors (2-256)\n"
    "  --dither          Enable Floyd-Steinberg dithering for palette quantization\n"
    "  --help          Show this help\n";

namespace {

// These ids are what the switch in the main function selects on. The table names its rows by them,
// so their order carries no meaning.
enum {
  OPT_OUT, OPT_FORMAT, OPT_QUALITY, OPT_WIDTH, OPT_HEIGHT, OPT_RESIZE, OPT_GRAY, OPT_RGB, OPT_RGBA, OPT_BG,
  OPT_FILTER, OPT_FILTER_PARAM, OPT_PALETTE, OPT_DITHER, OPT_HELP
};

// A letter of 0 marks a row with only a long name, and an empty name marks one with only a letter.
// Because -h is the height, help is reachable only as --help.
const morvek_applet_opt_t s_opts[] = {
    {OPT_OUT, 'o', "", MORVEK_ARG_REQUIRED},
    {OPT_FORMAT, 'f', "", MORVEK_ARG_REQUIRED},
    {OPT_QUALITY, 'q', "", MORVEK_ARG_REQUIRED},
    {OPT_WIDTH, 'w', "", MORVEK_ARG_REQUIRED},
    {OPT_HEIGHT, 'h', "", MORVEK_ARG_REQUIRED},
    {OPT_RESIZE, 0, "resize", MORVEK_ARG_REQUIRED},
    {OPT_GRAY, 0, "grayscale", MORVEK_ARG_NONE},
    {OPT_RGB, 0, "rgb", MORVEK_ARG_NONE},
    {OPT_RGBA, 0, "rgba", MORVEK_ARG_NONE},
    {OPT_BG, 0, "bg", MORVEK_ARG_REQUIRED},
    {OPT_FILTER, 0, "filter", MORVEK_ARG_REQUIRED},
    {OPT_FILTER_PARAM, 0, "filter-param", MORVEK_ARG_REQUIRED},
    {OPT_PALETTE, 0, "palette", MORVEK_ARG_REQUIRED},
    {OPT_DITHER, 0, "dither", MORVEK_ARG_NONE},
    {OPT_HELP, 0, "help", MORVEK_ARG_NONE},
};

constexpr const char *kLabel = "morvek imgconvert";
constexpr int kExitFailed = 1, kExitUsage = 2;

void usage(FILE *f) { morvek_cli_print_subcommand_help(f, nullptr, "imgconvert"); }

// "morvek imgconvert: " + what went wrong (with the word it names), then the usage.
int usage_error(const char *what, const char *word = nullptr) {
  // A null word means the message stands alone; an empty word is still printed, as ''.
  if (word)
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "%s '%s'\n", what, word);
  else
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "%s\n", what);
  usage(stderr);
  return kExitUsage;
}

// The option word exactly as its row spells it: no attached value
// ("-ofile", "--resize=x"), which the shared parser would otherwise take.
bool exact(const morvek_applet_opt_result_t &r) {
  // A result without option text can't match a row, so it is refused before the row is looked at.
  if (!r.text) return false;
  // The third character must be the terminator: "-o" passes, while "-ofile" has 'f' there and
  // fails.
  if (r.row->letter) return r.text[0] == '-' && r.text[1] == r.row->letter && r.text[2] == 0;
  return strncmp(r.text, "--", 2) == 0 && strcmp(r.text + 2, r.row->name) == 0;
}

}  // namespace

int morvek_imgconvert_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  morvek_applet_ignore_file_size_limit();
  morvek_img_convert_opts_t o;
  morvek_img_convert_options_init(&o);
  const char *input = nullptr, *output = nullptr, *format = nullptr;
  // These stay long until parsing is done, so that limits are applied to the full number before it
  // is narrowed. Zero for width or height stands for "not asked for".
  long width = 0, height = 0, quality = 85;
  bool resize_given = false;
  int method = MORVEK_IMG_RESIZE_BILINEAR;

  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, argc - word_index, argv + word_index, s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_DASH_IS_OPTION);
  morvek_applet_opt_result_t r;
  for (int kind; (kind = morvek_applet_opts_next(&p, &r)) != MORVEK_OPTS_END;) {
    if (kind == MORVEK_OPTS_OPERAND) {
      // Operands and options may be mixed in any order, but a second operand ends the run.
      if (input) return usage_error("unexpected operand", r.text);
      input = r.text;
      continue;
    }
    // The order of the two tests matters: exact() reads r.row, so it is called only for a result
    // known to be an option.
    if (kind != MORVEK_OPTS_OPTION || !exact(r)) return usage_error("unknown option", r.text ? r.text : "");
    const char *v = r.value;
    switch (r.row->id) {
      case OPT_OUT: output = v; break;
      case OPT_FORMAT: format = v; break;
      case OPT_QUALITY: quality = strtol(v, nullptr, 10); break;
      case OPT_WIDTH: width = strtol(v, nullptr, 10); break;
      case OPT_HEIGHT: height = strtol(v, nullptr, 10); break;
      case OPT_RESIZE:
        resize_given = true;
        method = strcasecmp(v, "nearest") == 0 ? MORVEK_IMG_RESIZE_NEAREST : MORVEK_IMG_RESIZE_BILINEAR;
        break;
      // The three channel options write one field, so the last one given wins.
      case OPT_GRAY: o.channels = 1; break;
      case OPT_RGB: o.channels = 3; break;
      case OPT_RGBA: o.channels = 4; break;
      case OPT_BG:
        if (!morvek_img_parse_color(v, &o.bg_r, &o.bg_g, &o.bg_b)) {
          morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "invalid --bg color\n");
          return kExitUsage;
        }
        break;
      case OPT_FILTER: {
        int id = morvek_img_filter_from_name(v);
        // Only a negative id means the name was not found; zero is passed on like other ids.
        if (id < 0) {
          morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "unknown filter '%s'\n", v);
          return kExitUsage;
        }
        o.filter = id;
        break;
      }
      case OPT_FILTER_PARAM: o.filter_param = strtod(v, nullptr); break;
      case OPT_PALETTE: o.palette_colors = static_cast<int32_t>(strtol(v, nullptr, 10)); break;
      case OPT_DITHER: o.dither = true; break;
      // Help ends the run at once, even with INPUT or -o absent, but an error in an earlier word
      // has already returned.
      case OPT_HELP: usage(stdout); return 0;
    }
  }
  // Both checks wait for the end of the loop because the input and -o may come in either order.
  if (!input) return usage_error("missing INPUT operand");
  if (!output) return usage_error("missing -o OUTPUT");
  if (format) {
    o.target_format = morvek_img_format_from_name(format);
    if (!o.target_format) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "unknown format '%s'\n", format);
      return kExitUsage;
    }
  }
  // Out-of-range quality is pulled to the nearest limit instead of refused: 0 becomes 1 and 250
  // becomes 100.
  o.quality = static_cast<int32_t>(quality < 1 ? 1 : quality > 100 ? 100 : quality);
  // The size is set only when both sides are positive; otherwise the record keeps what the init
  // call put there.
  if (width > 0 && height > 0) {
    // Capping comes before the cast, since with a 64-bit long a width of 4294967297 would
    // otherwise wrap to 1.
    o.width = static_cast<uint32_t>(width > 0xFFFFFFFFL ? 0xFFFFFFFFL : width);
    o.height = static_cast<uint32_t>(height > 0xFFFFFFFFL ? 0xFFFFFFFFL : height);
    o.resize_method = resize_given ? method : MORVEK_IMG_RESIZE_BILINEAR;
  }
  // The detected format serves this early exit and the closing message; it is not passed to the
  // converter.
  int in_fmt = morvek_img_detect_file(input);
  if (!in_fmt) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "cannot identify input format\n");
    return kExitFailed;
  }
  // An explicit -f wins over the extension of the output path. The result is not stored back in
  // the record: it decides whether to go on and names the format in the closing message.
  int target = o.target_format ? o.target_format : morvek_img_format_from_ext(output);
  if (!target) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "cannot determine output format\n");
    return kExitUsage;
  }
  // Created after the checks above, so that none of their returns has an arena to release.
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "arena create failed\n");
    return kExitFailed;
  }
  int rc = morvek_img_convert_file(input, output, &o, arena.get());
  // Only the integer rc is needed from here on, so the arena can go before the result is reported.
  arena.reset();
  if (rc != 0) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "conversion failed (rc=%d)\n", rc);
    return kExitFailed;
  }
  printf("Converted %s (%s) \xe2\x86\x92 %s (%s)\n", input, morvek_img_format_name(in_fmt), output,
         morvek_img_format_name(target));
  // Buffered output may fail only when flushed, so the result is tested here and errno is passed
  // on before another call can change it.
  if (fflush(stdout) != 0) morvek_applet_check_stdout(stdout, errno);
  return 0;
}

// The image_convert tool: one image file to another through the image
// engine. Its pre-check holds the input to the read rules and the output to
// the write scope, and the handler refuses blocked paths itself as well, so
// a credential file never becomes an image and no write escapes the checks.
#include <string.h>
#include <strings.h>

#include "image/image.h"
#include "tools/families.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"

namespace {

// This text and the schema below are plain constants that the table at the end of the namespace
// points to, so wording can change without touching the handler.
const char kDescription[] =
    "Convert an image file from one format to another.  Supports PNG, JPEG, BMP, GIF, and WebP.  Optional channel "
    "conversion (gray, rgb, rgba) and resize (nearest or bilinear).  JPEG quality is configurable.  The output format "
    "is inferred from the output_path extension if not explicitly specified.";

// The raw string pieces join into one JSON object, and each piece ends only at its J delimiter, so
// quotes and parentheses need no escapes. The defaults named here are not read by the handler,
// which carries its own fallbacks, 85 for quality and bilinear for resize. A default changed in
// one place has to change in the other.
const char kParameters[] =
    R"J({"type":"object","properties":{)J"
    R"J("input_path":{"type":"string","description":"Path to the source image file. Must not be NULL."},)J"
    R"J("output_path":{"type":"string","description":"Path to the destination file. The output format is inferred from the extension if format is not specified."},)J"
    R"J("format":{"type":"string","enum":["png","jpeg","bmp","gif","webp"],"description":"Target format: png, jpeg, bmp, gif, webp. If omitted, inferred from output_path extension."},)J"
    R"J("quality":{"type":"integer","default":85,"description":"JPEG quality (1-100). Default 85. Ignored for non-JPEG formats."},)J"
    R"J("width":{"type":"integer","description":"Target width in pixels for resize. If omitted, no resize."},)J"
    R"J("height":{"type":"integer","description":"Target height in pixels for resize. If omitted, no resize."},)J"
    R"J("resize":{"type":"string","default":"bilinear","enum":["nearest","bilinear"],"description":"Resize algorithm: nearest or bilinear. Default bilinear."},)J"
    R"J("channel_mode":{"type":"string","default":"auto","enum":["auto","gray","gray_alpha","rgb","rgba"],"description":"Force output channel mode: gray, gray_alpha, rgb, rgba, or auto. Default auto."},)J"
    R"J("bg_color":{"type":"string","description":"Background color for alpha compositing as a hex string (e.g. #ffffff). Default #ffffff (white)."},)J"
    R"J("filter":{"type":"string","enum":["invert","grayscale","sepia","gamma","brightness","contrast","threshold"],"description":"Color filter to apply: invert, grayscale, sepia, gamma, brightness, contrast, or threshold. Default none (skip)."},)J"
    R"J("filter_param":{"type":"number","default":0,"description":"Filter parameter. gamma: 0.1-10.0 (1.0=noop). grayscale: 0=BT.601, 1=BT.709, 2=average. brightness: -255 to 255. contrast: -255 to 255 (0=noop). threshold: 0-255."},)J"
    R"J("palette_colors":{"type":"integer","default":0,"description":"Quantize to N palette colors (2-256). 0 = skip. Applies posterize effect."},)J"
    R"J("dither":{"type":"boolean","default":false,"description":"Enable Floyd-Steinberg dithering for palette quantization. Default false."},)J"
    R"J("dry_run":{"type":"boolean","default":false,"description":"If true, validate inputs and report the conversion plan without writing the output file."})J"
    R"J(},"required":["input_path","output_path"],"additionalProperties":false})J";

// The callers take a null result to mean that the argument was not given.
const char *str_arg(const morvek_json_value_t *args, const char *key) {
  return morvek_json_as_string(morvek_json_object_get(args, key), nullptr);
}

int64_t int_arg(const morvek_json_value_t *args, const char *key, int64_t def) {
  return morvek_json_as_int(morvek_json_object_get(args, key), def);
}

// Stores the pointer without copying the text, so it must be a literal or come from the arena
// handed to the handler, never from a local buffer.
int fail(morvek_tool_output_t *out, const char *text, int rc) {
  out->text = text;
  return rc;
}

// The credential read rule on the input, the write scope on the output;
// the stronger answer wins.
int image_precheck(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                   const morvek_harness_config_t *) {
  const char *in = str_arg(args, "input_path");
  int rc = 0;
  // Without an input path there is nothing to hold to the read rules. rc stays 0 and the output's
  // answer is combined with that, while the handler reports a missing input itself.
  if (in && in[0]) {
    const char *reason = nullptr;
    // A blocked path ends the check at once, before the softer read rule is asked. The reason is
    // dropped here; the handler repeats the test and puts the reason in its message.
    if (morvek_policy_path_blocked(in, &reason) != 0) return MORVEK_TOOLS_DENY;
    rc = morvek_policy_read_rule(in, cfg);
    if (rc == MORVEK_TOOLS_DENY) return rc;
  }
  // A denied input has already returned, so what remains is to merge a lesser input answer with
  // the one for the output. Returning either alone would lose the other.
  return morvek_policy_stronger(rc, morvek_policy_write_scope(str_arg(args, "output_path"), cfg));
}

// Works in a fixed order: required arguments, path policy, options, format detection, then either
// the dry-run plan or the conversion. The policy checks come before the options, so a refused path
// is reported as refused even when an option is wrong too, and a dry run passes the same checks as
// a real one.
int image_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                  morvek_tool_output_t *out, void *) {
  const char *in = str_arg(args, "input_path"), *outp = str_arg(args, "output_path");
  if (!in) return fail(out, "image_convert: input_path is required", -22);
  if (!outp) return fail(out, "image_convert: output_path is required", -22);
  char rin[MORVEK_POLICY_PATH_MAX], rout[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(in, rin) != 0)
    return fail(out, "image_convert: input_path resolve failed (path policy)", -22);
  if (morvek_policy_resolve_path(outp, rout) != 0)
    return fail(out, "image_convert: output_path resolve failed (path policy)", -22);
  const char *reason = nullptr;
  // The input is tested both as the caller spelled it and as resolved, since either form alone may
  // be the one the policy matches.
  if (morvek_policy_path_blocked(in, &reason) != 0 || morvek_policy_path_blocked(rin, &reason) != 0)
    return fail(out, morvek_arena_printf(arena, "image_convert: input_path refused: %s", reason ? reason : "blocked"),
                MORVEK_TOOLS_DENY);
  // The resolved output path tested here is the same string the converter is given later. Passing
  // the raw argument there instead would separate the path checked from the path written.
  if (morvek_policy_check_write(rout, &reason) != 0)
    return fail(out, morvek_arena_printf(arena, "image_convert: output_path refused: %s", reason ? reason : "blocked"),
                MORVEK_TOOLS_DENY);

  morvek_img_convert_opts_t o;
  // Sets the defaults first; the blocks below overwrite only what the arguments name, so this call
  // has to stay ahead of them.
  morvek_img_convert_options_init(&o);
  if (const char *f = str_arg(args, "format")) {
    o.target_format = morvek_img_format_from_name(f);
    // Zero means no known format. An unknown name is refused here, so that a zero further down can
    // only mean that no format was given and the extension decides.
    if (!o.target_format) return fail(out, "image_convert: invalid format", -22);
  }
  int64_t quality = int_arg(args, "quality", 85);
  // Clamps while the value is still 64 bits wide and narrows afterwards: 0 becomes 1, 250 becomes
  // 100, and a huge number cannot wrap into the valid range.
  o.quality = static_cast<int32_t>(quality < 1 ? 1 : quality > 100 ? 100 : quality);
  int64_t width = int_arg(args, "width", 0), height = int_arg(args, "height", 0);
  // Both sides must be positive. A width of 800 with no height leaves height at 0, so no resize
  // takes place and the size options keep their defaults.
  bool resize = width > 0 && height > 0;
  if (resize) {
    // Oversized values stop at the 32-bit maximum. A width of 5000000000 becomes 4294967295, where
    // a bare cast would wrap it to 705032704.
    o.width = static_cast<uint32_t>(width > 0xFFFFFFFF ? 0xFFFFFFFF : width);
    o.height = static_cast<uint32_t>(height > 0xFFFFFFFF ? 0xFFFFFFFF : height);
    const char *method = str_arg(args, "resize");
    // Case is ignored, and a missing or unknown method falls back to bilinear, whereas an unknown
    // channel mode or filter is an error.
    o.resize_method = method && strcasecmp(method, "nearest") == 0 ? MORVEK_IMG_RESIZE_NEAREST
                                                                   : MORVEK_IMG_RESIZE_BILINEAR;
  }
  if (const char *mode = str_arg(args, "channel_mode")) {
    // The index of the match is the value stored, so the order is part of the contract with the
    // converter: auto is 0, and gray to rgba are 1 to 4, equal to their channel counts.
    static const char *const s_modes[] = {"auto", "gray", "gray_alpha", "rgb", "rgba"};
    int found = -1;
    for (int i = 0; i < 5; i++)
      if (strcasecmp(mode, s_modes[i]) == 0) found = i;
    if (found < 0) return fail(out, "image_convert: invalid channel_mode", -22);
    o.channels = found;
  }
  if (const char *bg = str_arg(args, "bg_color")) {
    if (!morvek_img_parse_color(bg, &o.bg_r, &o.bg_g, &o.bg_b))
      return fail(out, "image_convert: invalid bg_color (expected #rrggbb)", -22);
  }
  const bool dry = morvek_tools_args_dry_run(args);
  if (const char *filter = str_arg(args, "filter")) {
    int id = morvek_img_filter_from_name(filter);
    if (id < 0) return fail(out, "image_convert: invalid filter", -22);
    o.filter = id;
    // The parameter is read only when a filter is named; given alone it has no effect.
    o.filter_param = morvek_json_as_number(morvek_json_object_get(args, "filter_param"), 0);
  }
  o.palette_colors = static_cast<int32_t>(int_arg(args, "palette_colors", 0));
  o.dither = morvek_json_as_bool(morvek_json_object_get(args, "dither"), false);

  int in_fmt = morvek_img_detect_file(rin);
  if (!in_fmt) return fail(out, "image_convert: could not identify input image format", MORVEK_ERR_IMG_UNKNOWN_FORMAT);
  // An explicit format wins over the extension, so out.png with format jpeg is reported as JPEG.
  // The inferred value serves the check and the messages; the options passed on still hold what
  // the argument set.
  int target = o.target_format ? o.target_format : morvek_img_format_from_ext(rout);
  if (!target)
    return fail(out,
                "image_convert: could not determine output format (specify format or use a recognized extension)",
                MORVEK_ERR_IMG_UNKNOWN_FORMAT);
  // The dry run leaves here, after validation and detection and before anything is written. Each
  // fragment is empty when its option is off, so 16 colours with dithering adds ",
  // palette=16+dither" and no palette adds nothing.
  if (dry) {
    const char *size = resize ? morvek_arena_printf(arena, ", resize=%ux%u", o.width, o.height) : "";
    const char *channels = o.channels ? morvek_arena_printf(arena, ", channels=%d", o.channels) : "";
    const char *filter = o.filter ? morvek_arena_printf(arena, ", filter=%s", morvek_img_filter_name(o.filter)) : "";
    const char *palette =
        o.palette_colors > 0 ? morvek_arena_printf(arena, ", palette=%d%s", o.palette_colors, o.dither ? "+dither" : "")
                             : "";
    // A fragment is null when the arena ran out while it was printed; an empty string takes its
    // place so that no null reaches a %s.
    out->text = morvek_arena_printf(arena, "[dry_run] image_convert: %s (%s) \xe2\x86\x92 %s (%s, quality=%d%s%s%s%s)",
                                    in, morvek_img_format_name(in_fmt), outp, morvek_img_format_name(target),
                                    o.quality, size ? size : "", channels ? channels : "", filter ? filter : "",
                                    palette ? palette : "");
    if (!out->text) out->text = "image_convert: out of memory";
    // The first character tells the two texts apart: the plan starts with '[', the out-of-memory
    // text with 'i'. Changing the plan's prefix would turn good dry runs into -12.
    return out->text[0] == '[' ? 0 : -12;
  }
  // The conversion gets an arena of its own, so its working memory does not stay in the caller's
  // arena for as long as the result text does.
  morvek_arena_ptr work(morvek_arena_new(0));
  if (!work) return fail(out, "image_convert: arena alloc failed", MORVEK_ERR_IMG_NO_MEMORY);
  int rc = morvek_img_convert_file(rin, rout, &o, work.get());
  // Only rc is needed from here on, so the working memory goes before the message is built.
  // Nothing taken from this arena may be used below.
  work.reset();
  if (rc != 0) {
    out->text = morvek_arena_printf(arena, "image_convert: conversion failed (rc=%d)", rc);
    if (!out->text) out->text = "image_convert: conversion failed";
    // The converter's own code is passed on unchanged, and the fixed text above keeps the message
    // non-null if printing failed.
    return rc;
  }
  out->text = morvek_arena_printf(arena, "image_convert: converted %s (%s) \xe2\x86\x92 %s (%s)", in,
                                  morvek_img_format_name(in_fmt), outp, morvek_img_format_name(target));
  // The file is already converted at this point, so a message that cannot be printed shortens the
  // text but does not turn success into an error.
  if (!out->text) out->text = "image_convert: converted";
  return 0;
}

// The fields are set by position, so they must follow the order of morvek_tool_def_t. The
// pre-check is attached here, next to a handler that repeats the blocking tests.
const morvek_tool_def_t s_image_convert = {
    "image_convert", kDescription, kParameters, image_handler, 0, 0, 0, image_precheck, nullptr, 0, 1, nullptr, 0, 0,
    "edit", 0};

}  // namespace

int morvek_tool_image_register(void) {
  int rc = morvek_tools_register(&s_image_convert);
  // Success is reported as 1, not 0; a registration error passes through unchanged.
  return rc == 0 ? 1 : rc;
}

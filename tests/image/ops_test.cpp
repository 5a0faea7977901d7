// The catalogues (recognition from bytes and extensions, names, capability
// rules) and the pixel operations at the values where their integer rules
// show: colour-space corner cases, the palette cube and dithering counts,
// filter parameters and the resize alignment.
#include <string.h>

#include <string>
#include <vector>

#include "image/image.h"
#include "image/image_kit.h"

namespace {

// Passes the string's own length, so NUL bytes inside a header count as data instead of ending it.
int detect(const std::string &bytes) {
  return morvek_img_detect(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

TEST(ImageCatalogue, RecognitionFromTheFirstBytes) {
  // The XML declaration is 21 characters, so the padding makes exactly 100 bytes and the tag that
  // follows starts at offset 100.
  std::string xml = "<?xml version=\"1.0\"?>" + std::string(100 - 21, ' ');
  std::string at100 = xml + "<svg" + std::string(256 - 104, ' ');
  // The tag starts at 253, so cutting this string to 256 bytes leaves only "<sv" at the end. That
  // row checks that a partial tag does not count.
  std::string at253 = std::string(253, ' ') + "<svg";
  struct Case {
    std::string bytes;
    int fmt;
  } cases[] = {
      {at100, MORVEK_IMG_FMT_SVG},
      {at253.substr(0, 256), MORVEK_IMG_FMT_UNKNOWN},
      {xml + "<SVG" + std::string(152, ' '), MORVEK_IMG_FMT_UNKNOWN},
      {"\xff\xd8", MORVEK_IMG_FMT_JPEG},
      {"BM", MORVEK_IMG_FMT_BMP},
      {"GIF89a\n", MORVEK_IMG_FMT_GIF},
      {"RIFF\x10\0\0\0WEB", MORVEK_IMG_FMT_UNKNOWN},
      {std::string("RIFF\x10\0\0\0WEBPVP8L", 16), MORVEK_IMG_FMT_WEBP},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), MORVEK_IMG_FMT_UNKNOWN},
      {"\x89PNG\r\n\x1a\n", MORVEK_IMG_FMT_PNG},
      {"x", MORVEK_IMG_FMT_UNKNOWN},
      {"GIF", MORVEK_IMG_FMT_UNKNOWN},
  };
  for (const Case &c : cases) EXPECT_EQ(detect(c.bytes), c.fmt) << c.bytes.size();
  // A null pointer is answered with 0 even though the length claims 10 bytes.
  EXPECT_EQ(morvek_img_detect(nullptr, 10), 0);
  // A file that can't be opened also gives 0, not a negative error, so a caller can't tell it from
  // unrecognised content.
  EXPECT_EQ(morvek_img_detect_file("/nonexistent/x.png"), 0);
}

TEST(ImageCatalogue, NamesExtensionsAndCapabilities) {
  // Only what follows the last dot of the last path component counts, compared whole and without
  // regard to case. "dir.png/file" has its dot in a directory, "x.pngx" merely begins with a known
  // extension and "name." has an empty one, so all three give 0.
  const std::pair<const char *, int> exts[] = {
      {"photo.JPEG", MORVEK_IMG_FMT_JPEG}, {"a/b.c/img.PnG", MORVEK_IMG_FMT_PNG}, {"IMG.WEBP", MORVEK_IMG_FMT_WEBP},
      {"archive.tar", 0}, {"noext", 0}, {"dir.png/file", 0}, {"x.pngx", 0}, {"name.", 0}, {"x.jpg", 2}, {"v.svg", 6},
  };
  for (auto &[path, fmt] : exts) EXPECT_EQ(morvek_img_format_from_ext(path), fmt) << path;
  EXPECT_EQ(morvek_img_color_from_name("RGBA"), 4);
  EXPECT_EQ(morvek_img_color_from_name("Gray_Alpha"), 2);
  EXPECT_EQ(morvek_img_color_from_name("rgbx"), 0);
  EXPECT_EQ(morvek_img_color_channels(MORVEK_IMG_COLOR_CMYK), 4);
  // An indexed picture stores one sample per pixel, the palette index, whatever colours the
  // palette holds.
  EXPECT_EQ(morvek_img_color_channels(MORVEK_IMG_COLOR_INDEXED), 1);
  EXPECT_EQ(morvek_img_color_channels(11), 0);
  EXPECT_STREQ(morvek_img_color_name(9), "lab");
  EXPECT_STREQ(morvek_img_format_name(2), "jpeg");
  EXPECT_STREQ(morvek_img_format_name(7), "unknown");
  EXPECT_STREQ(morvek_img_filter_name(7), "threshold");
  EXPECT_STREQ(morvek_img_filter_name(8), "none");
  EXPECT_TRUE(morvek_img_color_has_alpha(2));
  EXPECT_FALSE(morvek_img_color_has_alpha(5));
  // Channel counts each encoder takes, formats 0..7 by 1..4 channels.
  const char *accepts[] = {"....", "XXXX", "X.X.", "X.XX", "..XX", "XXXX", "....", "...."};
  // Column c - 1 holds the answer for c channels. JPEG is format 2, and its row "X.X." takes 1 and
  // 3 channels but refuses 2 and 4, the counts with alpha.
  for (int f = 0; f < 8; f++)
    for (int c = 1; c <= 4; c++)
      EXPECT_EQ(morvek_img_format_accepts_channels(f, c), accepts[f][c - 1] == 'X') << f << " " << c;
  // Each non-zero default is a count that the format's row above accepts; 0 marks formats that
  // accept none. A change to one table has to be checked against the other.
  const int defaults[] = {0, 4, 3, 4, 3, 4, 0};
  for (int f = 0; f < 7; f++) EXPECT_EQ(morvek_img_format_default_channels(f), defaults[f]);
  EXPECT_TRUE(morvek_img_format_decodable(5));
  // Format 6 is SVG: it is recognised from bytes and extension, yet reported as not decodable.
  EXPECT_FALSE(morvek_img_format_decodable(6));
}

// Fixture for the pixel operations. Inputs built by pic() borrow their samples from keep, while
// results are allocated in the arena a; both live until the test ends, so pictures can be passed
// on from one operation to the next.
struct Ops : ::testing::Test {
  morvek_arena_ptr a{morvek_arena_new(0)};
  // Owns the input samples. When the outer vector grows, the inner vectors are moved and their
  // buffers stay where they are, so pictures made earlier keep valid pointers.
  std::vector<std::vector<uint8_t>> keep;
  // The caller must supply w * h * c samples, as nothing here checks it. Fields not set below stay
  // zero, so such a picture has no palette.
  morvek_img_t pic(uint32_t w, uint32_t h, uint32_t c, std::vector<uint8_t> px) {
    keep.push_back(std::move(px));
    morvek_img_t i{};
    i.width = w;
    i.height = h;
    i.channels = c;
    // The model follows from the channel count alone. CMYK input therefore gets the same model as
    // any other four-channel picture.
    i.color_model = static_cast<uint32_t>(morvek_img_color_from_channels(static_cast<int>(c)));
    i.pixels = keep.back().data();
    return i;
  }
  // Copies the samples out, reading the rows as tightly packed. The cast comes first so that the
  // product is computed in size_t, not in 32 bits.
  static std::vector<uint8_t> px(const morvek_img_t &i) {
    return std::vector<uint8_t>(i.pixels, i.pixels + static_cast<size_t>(i.width) * i.height * i.channels);
  }
};

typedef int (*convert_fn)(const morvek_img_t *, morvek_arena_t *, morvek_img_t *);

// Single pixels at the ends of each scale, compared exactly. Gray 128 gives K = 255 - 128 = 127
// and no ink, and comes back as 255 - 127 = 128. Hue runs over 0 to 255, so green at 120 of 360
// degrees is 120 * 255 / 360 = 85. Lab keeps neutral a and b at 128, with L stretched so that
// white is 255.
TEST_F(Ops, ColourSpacesAtTheirCorners) {
  struct Case {
    convert_fn fn;
    std::vector<uint8_t> in, out;
  } cases[] = {
      {morvek_img_rgb_to_ycbcr, {255, 0, 0}, {77, 85, 255}},
      {morvek_img_rgb_to_ycbcr, {0, 0, 255}, {29, 255, 107}},
      {morvek_img_rgb_to_cmyk, {0, 0, 0}, {0, 0, 0, 255}},
      {morvek_img_rgb_to_cmyk, {255, 255, 255}, {0, 0, 0, 0}},
      {morvek_img_rgb_to_cmyk, {128, 128, 128}, {0, 0, 0, 127}},
      {morvek_img_cmyk_to_rgb, {0, 0, 0, 127}, {128, 128, 128}},
      {morvek_img_rgb_to_hsv, {0, 255, 0}, {85, 255, 255}},
      {morvek_img_hsv_to_rgb, {255, 255, 255}, {255, 0, 255}},
      {morvek_img_hsv_to_rgb, {85, 255, 255}, {0, 255, 0}},
      {morvek_img_rgb_to_hsl, {255, 0, 0}, {0, 255, 127}},
      {morvek_img_hsl_to_rgb, {0, 0, 90}, {90, 90, 90}},
      {morvek_img_rgb_to_lab, {255, 255, 255}, {255, 128, 128}},
      {morvek_img_lab_to_rgb, {255, 128, 128}, {255, 255, 255}},
      {morvek_img_lab_to_rgb, {0, 128, 128}, {0, 0, 0}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    SCOPED_TRACE(i);
    const Case &c = cases[i];
    // The number of input values sets the channel count, which is how the same loop feeds both
    // three-channel and CMYK rows.
    morvek_img_t src = pic(1, 1, static_cast<uint32_t>(c.in.size()), c.in), out{};
    ASSERT_EQ(c.fn(&src, a.get(), &out), 0);
    // Comparing whole vectors also checks the channel count of the result, since px() sizes its
    // copy by it.
    EXPECT_EQ(px(out), c.out);
  }
  // Round trips stay close.
  morvek_img_t rgb = pic(1, 1, 3, {200, 40, 90}), mid{}, back{};
  // The middle picture is rounded to 8 bits per sample, so the way back may be off by a few steps;
  // up to 4 per channel is accepted.
  for (auto [to, from] : {std::pair<convert_fn, convert_fn>{morvek_img_rgb_to_hsl, morvek_img_hsl_to_rgb},
                          {morvek_img_rgb_to_lab, morvek_img_lab_to_rgb},
                          {morvek_img_rgb_to_ycbcr, morvek_img_ycbcr_to_rgb}}) {
    ASSERT_EQ(to(&rgb, a.get(), &mid), 0);
    ASSERT_EQ(from(&mid, a.get(), &back), 0);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(back.pixels[k], rgb.pixels[k], 4);
  }
  morvek_img_t gray = pic(1, 1, 1, {5});
  // One channel is not enough for an RGB conversion, which is refused with -22 (EINVAL on Linux).
  EXPECT_EQ(morvek_img_rgb_to_hsv(&gray, a.get(), &mid), -22);
}

TEST_F(Ops, ChannelChangesCompositeOverTheBackground) {
  morvek_img_t ga = pic(1, 1, 2, {0, 0}), rgba = pic(1, 1, 4, {255, 0, 0, 128}), out{};
  ASSERT_EQ(morvek_img_convert_channels(&ga, 1, 255, 255, 255, a.get(), &out), 0);
  EXPECT_EQ(px(out), std::vector<uint8_t>{255});  // transparent black over white
  // Alpha 128 over blue: red is 255 * 128 / 255 = 128 and blue is 255 * 127 / 255 = 127.
  ASSERT_EQ(morvek_img_convert_channels(&rgba, 3, 0, 0, 255, a.get(), &out), 0);
  EXPECT_EQ(px(out), (std::vector<uint8_t>{128, 0, 127}));
  ASSERT_EQ(morvek_img_convert_channels(&rgba, 2, 255, 255, 255, a.get(), &out), 0);
  EXPECT_EQ(out.pixels[1], 128);  // alpha kept
  // Going from two to four channels repeats the gray sample and carries the alpha over. The
  // background plays no part, as the target can hold alpha.
  ASSERT_EQ(morvek_img_convert_channels(&ga, 4, 0, 0, 0, a.get(), &out), 0);
  EXPECT_EQ(px(out), (std::vector<uint8_t>{0, 0, 0, 0}));
  // The picture already has an alpha channel, so its 0 stays and the 9 is not applied.
  ASSERT_EQ(morvek_img_add_alpha(&ga, 9, a.get(), &out), 0);
  EXPECT_EQ(px(out), (std::vector<uint8_t>{0, 0}));
  ASSERT_EQ(morvek_img_remove_alpha(&rgba, 255, 255, 255, a.get(), &out), 0);
  EXPECT_EQ(out.channels, 3u);
  EXPECT_EQ(morvek_img_convert_channels(&ga, 5, 0, 0, 0, a.get(), &out), -22);
}

TEST_F(Ops, PaletteCubeAndDithering) {
  morvek_img_t flat = pic(8, 8, 3, std::vector<uint8_t>(8 * 8 * 3, 100)), out{};
  // The palette is a cube with equal levels per channel, of the largest side that fits the limit.
  // Seven entries have room only for side 1, a single mid-gray of 128, while 8 allow side 2.
  ASSERT_EQ(morvek_img_quantize(&flat, 7, false, a.get(), &out), 0);
  ASSERT_EQ(out.palette_count, 1);
  EXPECT_EQ(std::vector<uint8_t>(out.palette, out.palette + 3), (std::vector<uint8_t>{128, 128, 128}));
  ASSERT_EQ(morvek_img_quantize(&flat, 8, false, a.get(), &out), 0);
  ASSERT_EQ(out.palette_count, 8);
  // Entry 7 is the last corner of the 2 * 2 * 2 cube and starts at byte 7 * 3 = 21. Its 192 is the
  // middle of the upper half, 128 to 255.
  EXPECT_EQ(std::vector<uint8_t>(out.palette + 21, out.palette + 24), (std::vector<uint8_t>{192, 192, 192}));
  // Without dithering, 100 lies in the lower half of each channel, so all 64 pixels get index 0.
  EXPECT_EQ(px(out), std::vector<uint8_t>(64, 0));
  ASSERT_EQ(morvek_img_quantize(&flat, 8, true, a.get(), &out), 0);
  // The two counts add up to 64, so no other corner is used: the three channels are equal and
  // switch together. With levels 64 and 192 the mean is (47 * 64 + 17 * 192) / 64 = 98, close to
  // the flat 100.
  int zeros = 0, sevens = 0;
  for (uint8_t i : px(out)) zeros += i == 0, sevens += i == 7;
  EXPECT_EQ(zeros, 47);
  EXPECT_EQ(sevens, 17);
  morvek_img_t rgb{};
  // Uses the dithered result still in out, so it has to run before the next quantize call replaces
  // it.
  ASSERT_EQ(morvek_img_indexed_to_rgb(&out, a.get(), &rgb), 0);
  EXPECT_EQ(rgb.channels, 3u);
  ASSERT_EQ(morvek_img_quantize(&flat, 216, false, a.get(), &out), 0);
  // 216 is 6 * 6 * 6. Byte 2 of entry 1 already shows the second level, so blue changes fastest
  // along the palette.
  EXPECT_EQ(out.palette[3 * 1 + 2], 63);  // levels 21, 63, 105, ...
  // Indexes are single bytes, so a palette can't go beyond 256 entries.
  EXPECT_EQ(morvek_img_quantize(&flat, 300, false, a.get(), &out), MORVEK_ERR_IMG_PALETTE);
  morvek_img_t gray = pic(1, 1, 1, {3});
  EXPECT_EQ(morvek_img_quantize(&gray, 8, false, a.get(), &out), MORVEK_ERR_IMG_CHANNELS);
  EXPECT_EQ(morvek_img_indexed_to_rgb(&gray, a.get(), &out), MORVEK_ERR_IMG_PALETTE);
}

TEST_F(Ops, FiltersAndTheirParameters) {
  // Three RGBA pixels, whose alphas 200, 250 and 3 sit at indexes 3, 7 and 11.
  std::vector<uint8_t> samples = {0, 10, 128, 200, 255, 77, 3, 250, 128, 1, 2, 3};
  morvek_img_t rgba = pic(3, 1, 4, samples), out{}, twice{};
  ASSERT_EQ(morvek_img_apply_filter(&rgba, MORVEK_IMG_FILTER_INVERT, a.get(), &out, 0), 0);
  EXPECT_EQ(out.pixels[3], 200);  // alpha kept
  // Inverting twice gives 255 - (255 - v) = v, so the whole vector, alpha included, must match the
  // input.
  ASSERT_EQ(morvek_img_apply_filter(&out, MORVEK_IMG_FILTER_INVERT, a.get(), &twice, 0), 0);
  EXPECT_EQ(px(twice), samples);
  // The neutral parameter of each filter: contrast 0 and gamma 1 must return each sample
  // unchanged, with no rounding drift.
  for (auto [filter, p] : {std::pair<int, double>{MORVEK_IMG_FILTER_CONTRAST, 0}, {MORVEK_IMG_FILTER_GAMMA, 1}}) {
    ASSERT_EQ(morvek_img_apply_filter(&rgba, filter, a.get(), &out, p), 0);
    EXPECT_EQ(px(out), samples) << filter;
  }
  ASSERT_EQ(morvek_img_apply_filter(&rgba, MORVEK_IMG_FILTER_CONTRAST, a.get(), &out, -255), 0);
  // The lowest contrast pulls each colour sample to the middle value 128; every fourth sample is
  // alpha and stays.
  for (int i = 0; i < 12; i++) EXPECT_EQ(out.pixels[i], i % 4 == 3 ? samples[i] : 128);
  ASSERT_EQ(morvek_img_apply_filter(&rgba, MORVEK_IMG_FILTER_GRAYSCALE, a.get(), &out, 0), 0);
  EXPECT_EQ(out.channels, 4u);
  EXPECT_EQ(out.pixels[0], out.pixels[1]);
  morvek_img_t gray = pic(2, 1, 1, {99, 100});
  // The threshold itself counts as bright: 99 becomes 0 and 100 becomes 255.
  ASSERT_EQ(morvek_img_apply_filter(&gray, MORVEK_IMG_FILTER_THRESHOLD, a.get(), &out, 100), 0);
  EXPECT_EQ(px(out), (std::vector<uint8_t>{0, 255}));
  // A single channel can't carry a tint, so sepia succeeds and leaves gray samples as they are.
  ASSERT_EQ(morvek_img_apply_filter(&gray, MORVEK_IMG_FILTER_SEPIA, a.get(), &out, 0), 0);
  EXPECT_EQ(px(out), (std::vector<uint8_t>{99, 100}));
  // NONE and an unknown number are refused like an out-of-range parameter. None of them falls back
  // to a copy or to a clamped value.
  const std::pair<int, double> bad[] = {{MORVEK_IMG_FILTER_NONE, 0}, {MORVEK_IMG_FILTER_BRIGHTNESS, 300},
                                        {MORVEK_IMG_FILTER_GAMMA, 0.05}, {MORVEK_IMG_FILTER_THRESHOLD, -1},
                                        {9, 0}};
  for (auto [filter, p] : bad) EXPECT_EQ(morvek_img_apply_filter(&rgba, filter, a.get(), &out, p), MORVEK_ERR_IMG_FILTER);
}

TEST_F(Ops, ResizeAlignmentAndRefusals) {
  morvek_img_t one = pic(1, 1, 3, {9, 8, 7}), out{};
  // Every target pixel has only one source pixel to draw on, so interpolation must not read past
  // it or alter its value.
  ASSERT_EQ(morvek_img_resize(&one, 3, 3, MORVEK_IMG_RESIZE_BILINEAR, a.get(), &out), 0);
  for (int i = 0; i < 9; i++) EXPECT_EQ(std::vector<uint8_t>(out.pixels + 3 * i, out.pixels + 3 * i + 3), px(one));
  morvek_img_t row = pic(4, 1, 1, {10, 20, 30, 40});
  // Bilinear lines up the end pixels: target x maps to x * (4 - 1) / (2 - 1), that is 0 and 3,
  // giving 10 and 40.
  ASSERT_EQ(morvek_img_resize(&row, 2, 1, MORVEK_IMG_RESIZE_BILINEAR, a.get(), &out), 0);
  EXPECT_EQ(px(out), (std::vector<uint8_t>{10, 40}));
  // Nearest scales by the size ratio instead: x * 4 / 2 is 0 and 2, giving 10 and 30.
  ASSERT_EQ(morvek_img_resize(&row, 2, 1, MORVEK_IMG_RESIZE_NEAREST, a.get(), &out), 0);
  EXPECT_EQ(px(out), (std::vector<uint8_t>{10, 30}));
  EXPECT_EQ(morvek_img_resize(&row, 4, 1, 7, a.get(), &out), 0);  // same size: a copy whatever the method
  EXPECT_EQ(morvek_img_resize(&row, 5, 1, 7, a.get(), &out), MORVEK_ERR_IMG_RESIZE_METHOD);
  EXPECT_EQ(morvek_img_resize(&row, 0, 1, 1, a.get(), &out), -22);
  // Past the size cap: refused before any allocation.
  uint64_t before = morvek_arena_used(a.get());
  // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, so this size also catches a cap computed
  // too narrowly.
  EXPECT_EQ(morvek_img_resize(&row, 65536, 65536, 1, a.get(), &out), -22);
  EXPECT_EQ(morvek_arena_used(a.get()), before);
}

}  // namespace

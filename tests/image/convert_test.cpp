// The conversion pipeline end to end on files made by convert: automatic
// and forced channel counts per target, the operations (gray, filters,
// palette, resize) checked with identify, the refusals of each stage, and
// no output file from a failure before the encoder.
#include <string>

#include "image/image.h"
#include "image/image_kit.h"
#include "image/webp.h"

using imgkit::q;
using imgkit::sh;
using testkit::read_file;
using testkit::write_file;

namespace {

// Drives whole conversions from file to file and inspects what lands on disk. SetUp makes three
// PNG sources with fixed channel layouts and default options; a test then edits the shared
// options, calls run(), and reads the output through decode() or identify. Options persist between
// runs within a test, so a step that needs defaults must initialise them again. The refusal test
// aims many of its cases at a file that already exists, which shows whether a failed conversion
// touched it.
struct Pipeline : ::testing::Test {
  testkit::TempDir d;
  // The one arena serves the conversions and the decoded pictures alike, and is released only with
  // the fixture, after the test body has finished with them.
  morvek_arena_ptr a{morvek_arena_new(0)};
  morvek_img_convert_opts_t o;
  std::string rgba, ga, rgb;
  void SetUp() override {
    morvek_img_convert_options_init(&o);
    if (!testkit::have_tool("convert") || !testkit::have_tool("identify")) {
      if (testkit::in_ci()) FAIL() << "needs convert and identify";
      GTEST_SKIP() << "needs convert and identify";
    }
    rgb = d.file("rgb.png");
    rgba = d.file("rgba.png");
    ga = d.file("ga.png");
    // The forced PNG colour types (2, 6 and 4) pin the files to three, four and two channels; left
    // to itself, convert may choose a layout from the picture's content.
    sh("convert rose: -depth 8 -define png:color-type=2 " + q(rgb));
    // Fully transparent, so compositing shows the background alone.
    sh("convert rose: -alpha set -channel A -evaluate set 0 +channel -depth 8 -define png:color-type=6 " + q(rgba));
    sh("convert rose: -colorspace Gray -alpha set -channel A -evaluate set 0 +channel -depth 8 "
       "-define png:color-type=4 " + q(ga));
  }
  int run(const std::string &in, const std::string &out) {
    return morvek_img_convert_file(in.c_str(), out.c_str(), &o, a.get());
  }
  // ASSERT_EQ cannot be used in a function that returns a value, so a failed decode is recorded
  // here and the test carries on with the picture as it stands.
  morvek_img_t decode(const std::string &path) {
    morvek_img_t img{};
    EXPECT_EQ(morvek_img_decode_file(path.c_str(), a.get(), &img), 0);
    return img;
  }
  std::string identify(const std::string &fmt, const std::string &path) {
    return testkit::run_shell("identify -format " + q(fmt) + " " + q(path)).out;
  }
};

TEST_F(Pipeline, AutomaticChannelsFollowTheTarget) {
  o.bg_r = 0, o.bg_g = 0, o.bg_b = 255;
  ASSERT_EQ(run(rgba, d.file("o.jpg")), 0);
  morvek_img_t j = decode(d.file("o.jpg"));
  EXPECT_EQ(j.channels, 3u);
  // Alpha is 0 everywhere, so the result should be the plain background; the margin of 8 levels
  // allows for JPEG loss.
  EXPECT_LT(j.pixels[0], 8);
  EXPECT_GT(j.pixels[2], 247);  // composited over blue
  ASSERT_EQ(run(ga, d.file("g.jpg")), 0);
  EXPECT_EQ(decode(d.file("g.jpg")).channels, 1u);
  EXPECT_EQ(run(ga, d.file("g.gif")), MORVEK_ERR_IMG_CHANNELS);  // one channel, which GIF does not take
  o.palette_colors = 8;  // posterisation yields RGB, which it does
  ASSERT_EQ(run(ga, d.file("g.gif")), 0);
  EXPECT_EQ(decode(d.file("g.gif")).channels, 3u);
  // Palette reduction has to be off again, or its RGB result would hide how a one-channel picture
  // is written to BMP.
  o.palette_colors = 0;
  ASSERT_EQ(run(ga, d.file("g.bmp")), 0);
  EXPECT_EQ(decode(d.file("g.bmp")).channels, 3u);  // gray and alpha: one channel, read back as RGB
  ASSERT_EQ(run(rgba, d.file("same.png")), 0);
  EXPECT_EQ(decode(d.file("same.png")).channels, 4u);
}

TEST_F(Pipeline, ForcedChannels) {
  const struct {
    int forced;
    const char *out;
    int rc;
    uint32_t channels;
  } cases[] = {
      {4, "f.jpg", 0, 3}, {2, "f.jpg", MORVEK_ERR_IMG_CHANNELS, 0}, {2, "f.gif", MORVEK_ERR_IMG_CHANNELS, 0},
      {2, "f.bmp", MORVEK_ERR_IMG_CHANNELS, 0}, {1, "f.gif", MORVEK_ERR_IMG_CHANNELS, 0}, {2, "f.png", 0, 2},
      {9, "f.png", 0, 4},  // out of range: disregarded
  };
  // The source has four channels. Forcing 4 for JPEG succeeds with three channels in the file,
  // while forcing 2 is refused; PNG takes the 2 as asked.
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.forced) + " " + c.out);
    o.channels = c.forced;
    ASSERT_EQ(run(rgba, d.file(c.out)), c.rc);
    // After a refusal the name may still hold an earlier case's file, as with f.jpg, so it is
    // decoded only on success.
    if (c.rc == 0) {
      EXPECT_EQ(decode(d.file(c.out)).channels, c.channels);
    }
  }
}

TEST_F(Pipeline, OperationsShowInTheOutput) {
  o.channels = 1;
  ASSERT_EQ(run(rgb, d.file("gray.png")), 0);
  EXPECT_EQ(decode(d.file("gray.png")).channels, 1u);
  // Only the start of the name is compared, so anything identify adds after it does not matter.
  EXPECT_EQ(identify("%[channels]", d.file("gray.png")).substr(0, 4), "gray");

  morvek_img_convert_options_init(&o);
  // Unlike a forced channel count of 1, the grayscale filter keeps three channels and makes them
  // equal.
  o.filter = MORVEK_IMG_FILTER_GRAYSCALE;
  ASSERT_EQ(run(rgb, d.file("fg.png")), 0);
  morvek_img_t fg = decode(d.file("fg.png"));
  EXPECT_EQ(fg.channels, 3u);
  EXPECT_EQ(fg.pixels[0], fg.pixels[1]);

  morvek_img_convert_options_init(&o);
  o.resize_method = MORVEK_IMG_RESIZE_BILINEAR;
  // From 70 × 46 one side shrinks and the other grows, so both directions of scaling run in a
  // single pass.
  o.width = 33, o.height = 101;
  ASSERT_EQ(run(rgb, d.file("r.png")), 0);
  EXPECT_EQ(identify("%wx%h", d.file("r.png")), "33x101");

  morvek_img_convert_options_init(&o);
  // Inverting twice must restore each byte, 255 - (255 - v) = v, and PNG adds no loss of its own,
  // so zero differing pixels can be demanded.
  o.filter = MORVEK_IMG_FILTER_INVERT;
  ASSERT_EQ(run(rgb, d.file("i1.png")), 0);
  ASSERT_EQ(run(d.file("i1.png"), d.file("i2.png")), 0);
  EXPECT_EQ(testkit::run_shell("compare -metric AE " + q(rgb) + " " + q(d.file("i2.png")) + " null: 2>&1").out, "0");

  for (bool dither : {false, true}) {
    morvek_img_convert_options_init(&o);
    o.palette_colors = 8;
    o.dither = dither;
    o.channels = 1;  // gray is expanded to RGB by the palette stage
    ASSERT_EQ(run(rgb, d.file("p.png")), 0);
    EXPECT_EQ(decode(d.file("p.png")).channels, 3u);
    // %k counts the distinct colours. Dithering may mix palette entries but must not bring in new
    // ones.
    EXPECT_LE(std::stoi(identify("%k", d.file("p.png"))), 8);
  }
}

TEST_F(Pipeline, StageRefusalsLeaveNoOutput) {
  write_file(d.file("pic.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  write_file(d.file("junk"), "neither this nor that");
  write_file(d.file("old.png"), "old contents");
  // The length is given because the bytes contain NULs. The RIFF size 0x14 is 20, the 28 bytes
  // less the 8 that precede the count, and the "VP8 " chunk is what marks the file as lossy.
  write_file(d.file("lossy.webp"), std::string("RIFF\x14\0\0\0WEBPVP8 \x08\0\0\0\x9d\x01\x2a\0\0\0\0\0", 28));
  struct Case {
    const char *name;
    std::string in, out;
    int rc;
    void (*setup)(morvek_img_convert_opts_t *);
  };
  // Rows that would otherwise succeed write to old.png, so its contents reveal a stage that fails
  // too late. A missing input reports an unknown format, not an errno value.
  const Case cases[] = {
      {"svg input", d.file("pic.svg"), d.file("old.png"), MORVEK_ERR_IMG_UNSUPPORTED_INPUT, nullptr},
      {"unknown input", d.file("junk"), d.file("old.png"), MORVEK_ERR_IMG_UNKNOWN_FORMAT, nullptr},
      {"svg output", rgb, d.file("o.svg"), MORVEK_ERR_IMG_TARGET_FORMAT, nullptr},
      {"unknown output", rgb, d.file("o.tiff"), MORVEK_ERR_IMG_UNKNOWN_FORMAT, nullptr},
      {"resize method", rgb, d.file("old.png"), MORVEK_ERR_IMG_RESIZE_METHOD,
       [](morvek_img_convert_opts_t *p) { p->resize_method = 3, p->width = 5, p->height = 5; }},
      {"filter parameter", rgb, d.file("old.png"), MORVEK_ERR_IMG_FILTER,
       [](morvek_img_convert_opts_t *p) { p->filter = MORVEK_IMG_FILTER_BRIGHTNESS, p->filter_param = 300; }},
      {"palette size", rgb, d.file("old.png"), MORVEK_ERR_IMG_PALETTE,
       [](morvek_img_convert_opts_t *p) { p->palette_colors = 1000; }},
      {"lossy webp input", d.file("lossy.webp"), d.file("old.png"), MORVEK_ERR_WEBP_LOSSY, nullptr},
      {"missing input", d.file("nothing.png"), d.file("old.png"), MORVEK_ERR_IMG_UNKNOWN_FORMAT, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each row keep one row's setup from causing the next row's refusal.
    morvek_img_convert_options_init(&o);
    if (c.setup) c.setup(&o);
    EXPECT_EQ(run(c.in, c.out), c.rc);
    EXPECT_EQ(read_file(d.file("old.png")), "old contents");
  }
  for (const char *left : {"o.svg", "o.tiff"})
    EXPECT_NE(access(d.file(left).c_str(), F_OK), 0) << left;
  // Same size, only one side, or method 0: no resize and no method check.
  morvek_img_convert_options_init(&o);
  // Method 3 was refused above when a resize to 5 × 5 was due. Here 70 × 46 is already the
  // picture's size, and afterwards the height is 0, so the method is never examined.
  o.resize_method = 3, o.width = 70, o.height = 46;
  EXPECT_EQ(run(rgb, d.file("s.png")), 0);
  o.width = 10, o.height = 0;
  EXPECT_EQ(run(rgb, d.file("s.png")), 0);
  // Null options mean the defaults, but a null path is an argument error.
  EXPECT_EQ(morvek_img_convert_file(rgb.c_str(), d.file("n.png").c_str(), nullptr, a.get()), 0);
  EXPECT_EQ(morvek_img_convert_file(nullptr, "x.png", nullptr, a.get()), -22);
  morvek_img_t empty{}, img = decode(rgb);
  EXPECT_EQ(morvek_img_encode_file(d.file("x.png").c_str(), MORVEK_IMG_FMT_PNG, 85, &empty), -22);
  EXPECT_EQ(morvek_img_encode_file(d.file("x.png").c_str(), 0, 85, &img), MORVEK_ERR_IMG_TARGET_FORMAT);
  EXPECT_EQ(morvek_img_encode_file(d.file("x.png").c_str(), 9, 85, &img), MORVEK_ERR_IMG_CHANNELS);
}

}  // namespace

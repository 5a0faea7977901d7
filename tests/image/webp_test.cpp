// The WebP lossless codec against cwebp and dwebp: every file cwebp writes
// losslessly (fast to thorough effort, with and without alpha) decodes to
// the source's pixels, every file we write decodes in dwebp to ours for
// palette sizes 1 to over 256 (the sizes where equal-length codes would be
// incomplete included), and the refusals have their codes.
#include <string>
#include <vector>

#include "image/image_kit.h"
#include "image/png.h"
#include "image/webp.h"

using imgkit::q;
using imgkit::sh;
using testkit::read_file;
using testkit::write_file;

namespace {

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string chunk(const char *tag, const std::string &data) {
  return std::string(tag, 4) + le32(static_cast<uint32_t>(data.size())) + data + std::string(data.size() & 1, '\0');
}

std::string riff(const std::string &chunks) {
  return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
}

// A VP8L payload for a 1 × 1 picture followed by the given stream bytes.
std::string vp8l_1x1(const std::string &stream) { return std::string("\x2f\0\0\0\0", 5) + stream; }

struct WebpPeers : ::testing::Test {
  testkit::TempDir d;
  void SetUp() override {
    for (const char *tool : {"convert", "compare", "cwebp", "dwebp"})
      if (!testkit::have_tool(tool)) {
        if (testkit::in_ci()) FAIL() << "needs convert, compare, cwebp and dwebp";
        GTEST_SKIP() << "needs convert, compare, cwebp and dwebp";
      }
  }
  std::string ae(const std::string &a, const std::string &b) {
    return testkit::run_shell("compare -metric AE " + q(a) + " " + q(b) + " null: 2>&1").out;
  }
};

TEST_F(WebpPeers, CwebpLosslessFilesDecodeExactly) {
  sh("convert rose: -depth 8 " + q("PNG24:" + d.file("rgb.png")));
  sh("convert rose: -depth 8 -alpha set -channel A -fx 'i/w' +channel " + q("PNG32:" + d.file("rgba.png")));
  sh("convert -seed 1 -size 96x80 plasma:fractal -depth 8 " + q("PNG24:" + d.file("plasma.png")));
  struct Src {
    const char *name;
    uint32_t channels;
  } srcs[] = {{"rgb", 3}, {"rgba", 4}, {"plasma", 3}};
  for (const Src &s : srcs)
    for (int z : {0, 3, 9}) {
      SCOPED_TRACE(std::string(s.name) + " -z " + std::to_string(z));
      const std::string png = d.file(std::string(s.name) + ".png"), webp = d.file("x.webp");
      sh("cwebp -quiet -lossless -exact -z " + std::to_string(z) + " " + q(png) + " -o " + q(webp));
      imgkit::decoded p = imgkit::decode_with(morvek_webp_decode_file, webp);
      ASSERT_EQ(p.rc, 0);
      EXPECT_EQ(p.c, s.channels);
      ASSERT_EQ(morvek_png_encode_file(d.file("ours.png").c_str(), p.w, p.h, p.c, p.px.data()), 0);
      EXPECT_EQ(ae(png, d.file("ours.png")), "0");
    }
}

// Pictures of a given number of distinct colours, written by us and read by
// dwebp (and by our decoder) exactly.
TEST_F(WebpPeers, OurFilesDecodeExactlyInDwebp) {
  sh("convert -seed 1 -size 120x90 plasma:fractal -depth 8 " + q("PNG24:" + d.file("plasma.png")));
  imgkit::decoded plasma = imgkit::decode_with(morvek_png_decode_file, d.file("plasma.png"));
  ASSERT_EQ(plasma.rc, 0);
  struct Case {
    const char *name;
    uint32_t colors, channels;  // colours 0: the plasma picture
  } cases[] = {
      {"1 colour", 1, 3},        {"2 colours", 2, 3},   {"3 colours", 3, 3},    {"16 colours", 16, 3},
      {"200 colours", 200, 3},   {"256 colours", 256, 4}, {"gray 5", 5, 1},     {"gray alpha 7", 7, 2},
      {"more than 256", 0, 3},   {"rgba 300", 300, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    imgkit::pic p;
    if (c.colors == 0) {
      p = {plasma.w, plasma.h, plasma.c, plasma.px};
    } else {
      p.w = 37, p.h = 23, p.c = c.channels;
      for (uint32_t i = 0; i < p.w * p.h; i++) {
        const uint32_t k = (i * 7 + i / 5) % c.colors;
        for (uint32_t ch = 0; ch < p.c; ch++) p.px.push_back(static_cast<uint8_t>(k * (31 + 40 * ch) + 3 * ch));
      }
    }
    const std::string webp = d.file("o.webp");
    ASSERT_EQ(morvek_webp_encode_file(webp.c_str(), p.w, p.h, p.c, 85, p.px.data()), 0);
    ASSERT_EQ(morvek_png_encode_file(d.file("want.png").c_str(), p.w, p.h, p.c, p.px.data()), 0);
    sh("dwebp -quiet " + q(webp) + " -pam -o " + q(d.file("back.pam")));
    EXPECT_EQ(ae(d.file("want.png"), d.file("back.pam")), "0");
    // Our decoder: gray comes back as RGB with equal samples, alpha kept.
    imgkit::decoded back = imgkit::decode_with(morvek_webp_decode_file, webp);
    ASSERT_EQ(back.rc, 0);
    ASSERT_EQ(back.c, p.c % 2 == 0 ? 4u : 3u);
    for (size_t i = 0; i < static_cast<size_t>(p.w) * p.h; i++) {
      const uint8_t *s = &p.px[i * p.c], *o = &back.px[i * back.c];
      const uint8_t want[4] = {s[0], p.c >= 3 ? s[1] : s[0], p.c >= 3 ? s[2] : s[0],
                               p.c == 4 ? s[3] : p.c == 2 ? s[1] : uint8_t{255}};
      ASSERT_EQ(std::vector<uint8_t>(o, o + back.c), std::vector<uint8_t>(want, want + back.c)) << "pixel " << i;
    }
  }
}

TEST(Webp, OutputProperties) {
  testkit::TempDir d;
  // Fully opaque RGBA: the alpha bit is set, and it decodes back to RGB.
  std::vector<uint8_t> px;
  for (int i = 0; i < 40 * 30; i++) px.insert(px.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(i / 7), 255});
  const std::string a = d.file("a.webp"), b = d.file("b.webp");
  ASSERT_EQ(morvek_webp_encode_file(a.c_str(), 40, 30, 4, 1, px.data()), 0);
  ASSERT_EQ(morvek_webp_encode_file(b.c_str(), 40, 30, 4, 100, px.data()), 0);
  std::string file = read_file(a);
  EXPECT_EQ(file, read_file(b));  // quality has no effect
  ASSERT_GT(file.size(), 25u);
  EXPECT_EQ(file.substr(12, 4), "VP8L");
  EXPECT_EQ(static_cast<uint8_t>(file[20]), 0x2F);
  EXPECT_TRUE(static_cast<uint8_t>(file[24]) & 0x10);  // alpha-is-used
  EXPECT_EQ(imgkit::decode_with(morvek_webp_decode_file, a).c, 3u);
  // RIFF size covers the padded payload.
  EXPECT_EQ(file.size() % 2, 0u);
  EXPECT_EQ(static_cast<size_t>(static_cast<uint8_t>(file[4]) | static_cast<uint8_t>(file[5]) << 8 |
                                static_cast<uint8_t>(file[6]) << 16) + 8,
            file.size());
  // One colour: a one-entry palette whose codes cost no bits per pixel.
  std::vector<uint8_t> one(3 * 500 * 400, 9);
  ASSERT_EQ(morvek_webp_encode_file(a.c_str(), 500, 400, 3, 85, one.data()), 0);
  EXPECT_LT(read_file(a).size(), 64u);
}

TEST_F(WebpPeers, RefusalsHaveTheirCodes) {
  sh("convert rose: " + q("PNG24:" + d.file("rose.png")));
  sh("cwebp -quiet -q 80 " + q(d.file("rose.png")) + " -o " + q(d.file("lossy.webp")));
  sh("cwebp -quiet -lossless " + q(d.file("rose.png")) + " -o " + q(d.file("good.webp")));
  const std::string good = read_file(d.file("good.webp"));
  ASSERT_EQ(good.substr(12, 4), "VP8L");
  const std::string payload = good.substr(20, good.size() - 20);
  struct Case {
    const char *name;
    std::string file;
    int rc;
  } cases[] = {
      {"lossy", read_file(d.file("lossy.webp")), MORVEK_ERR_WEBP_LOSSY},
      {"riff wave", std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0", 20), MORVEK_ERR_WEBP_NOT_WEBP},
      {"short", "RIFF\x04\0\0\0WEB", MORVEK_ERR_WEBP_NOT_WEBP},
      {"only VP8X and ALPH", riff(chunk("VP8X", std::string(10, '\0')) + chunk("ALPH", "abc")),
       MORVEK_ERR_WEBP_FORMAT},
      {"chunk past the end", riff(chunk("VP8L", payload)).substr(0, 40), MORVEK_ERR_WEBP_FORMAT},
      {"signature", riff(chunk("VP8L", std::string("\x2e\0\0\0\0\0", 6))), MORVEK_ERR_WEBP_FORMAT},
      {"version", riff(chunk("VP8L", std::string("\x2f\0\0\0\x20\0", 6))), MORVEK_ERR_WEBP_FORMAT},
      {"header cut short", riff(chunk("VP8L", "\x2f\0")), MORVEK_ERR_WEBP_FORMAT},
      // Transform bits: present, subtract green, present, subtract green.
      {"transform twice", riff(chunk("VP8L", vp8l_1x1("\x2d"))), MORVEK_ERR_WEBP_FORMAT},
      // No transform, colour cache of 12 bits.
      {"cache bits", riff(chunk("VP8L", vp8l_1x1("\x32"))), MORVEK_ERR_WEBP_FORMAT},
      {"data cut short", riff(chunk("VP8L", payload.substr(0, payload.size() / 2))), MORVEK_ERR_WEBP_DATA},
      // Skipped chunks before the image are fine.
      {"extended layout", riff(chunk("VP8X", std::string(10, '\0')) + chunk("ICCP", "x") + chunk("VP8L", payload)),
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(d.file("t.webp"), c.file);
    EXPECT_EQ(imgkit::decode_with(morvek_webp_decode_file, d.file("t.webp")).rc, c.rc);
  }
  EXPECT_EQ(imgkit::decode_with(morvek_webp_decode_file, d.file("missing.webp")).rc, -5);
}

TEST(Webp, HeaderOverTheCapAndEncoderLimits) {
  testkit::TempDir d;
  // 16384 × 16384 ARGB words pass the engine's cap: refused before allocating.
  write_file(d.file("huge.webp"), riff(chunk("VP8L", std::string("\x2f\xff\xff\xff\x0f\0\0\0\0", 9))));
  imgkit::decoded r = imgkit::decode_with(morvek_webp_decode_file, d.file("huge.webp"));
  EXPECT_EQ(r.rc, MORVEK_ERR_WEBP_FORMAT);
  EXPECT_LT(r.arena_used, 65536u);
  std::vector<uint8_t> px(16385 * 4, 7);
  EXPECT_EQ(morvek_webp_encode_file(d.file("wide.webp").c_str(), 16385, 1, 4, 85, px.data()), -22);
  EXPECT_EQ(morvek_webp_encode_file(d.file("tall.webp").c_str(), 1, 16385, 4, 85, px.data()), -22);
  EXPECT_EQ(morvek_webp_encode_file(d.file("c5.webp").c_str(), 1, 1, 5, 85, px.data()), -22);
  EXPECT_EQ(morvek_webp_encode_file(d.file("z.webp").c_str(), 0, 1, 3, 85, px.data()), -22);
  for (const char *f : {"wide.webp", "tall.webp", "c5.webp", "z.webp"})
    EXPECT_NE(access(d.file(f).c_str(), F_OK), 0) << f;
  EXPECT_EQ(morvek_webp_encode_file(nullptr, 1, 1, 3, 85, px.data()), -22);
}

}  // namespace

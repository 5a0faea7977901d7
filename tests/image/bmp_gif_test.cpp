// The BMP and GIF codecs against convert, identify and gifsicle: every BMP
// variant convert writes decodes to the same pixels (bit-field files
// included), our BMP output reads back exactly, GIF static, interlaced,
// transparent and animated inputs decode like convert's first frame, our GIF
// output is the fixed palette and its LZW stream equals the linear-search
// reference, and the refusals have their codes.
#include <string>
#include <vector>

#include "image/bmp.h"
#include "image/gif.h"
#include "image/image.h"
#include "image/image_kit.h"
#include "image/png.h"

using imgkit::q;
using imgkit::sh;
using testkit::read_file;
using testkit::write_file;

namespace {

// Checks the BMP and GIF codecs in both directions against ImageMagick's tools. Pictures come from
// convert, go through a decoder into vectors, and are written back as PNG so that compare can
// count the differing pixels; a fault in the PNG codec would therefore show up here too. Working
// files live in the fixture's temporary directory, and names such as x.gif are overwritten from
// case to case. The refusal tests patch single bytes of good files or build headers by hand. Tests
// that need no outside tool stand apart from the fixture, so they run on machines where the others
// are skipped.
struct Peers : ::testing::Test {
  testkit::TempDir d;
  // A missing tool skips the test on a developer's machine but fails it in CI, where a skip could
  // pass unnoticed. Either macro, raised in SetUp, keeps the test body from running.
  void SetUp() override {
    if (!testkit::have_tool("convert") || !testkit::have_tool("compare") || !testkit::have_tool("python3")) {
      if (testkit::in_ci()) FAIL() << "needs convert, compare and python3";
      GTEST_SKIP() << "needs convert, compare and python3";
    }
  }
  // Our decoding of `file` written as PNG, compared with the file itself.
  std::string ae_against(const std::string &file, int (*decode)(const char *, morvek_arena_t *, uint32_t *,
                                                                uint32_t *, uint32_t *, uint8_t **),
                         const std::string &reference = "") {
    // Failures come back as text ("rc -22", "png encode failed") that can never equal "0", so
    // callers need only one comparison.
    imgkit::decoded p = imgkit::decode_with(decode, file);
    if (p.rc != 0) return "rc " + std::to_string(p.rc);
    std::string png = d.file("ours.png");
    if (morvek_png_encode_file(png.c_str(), p.w, p.h, p.c, p.px.data()) != 0) return "png encode failed";
    // compare prints its metric on stderr, hence the 2>&1, and null: discards the difference
    // image. AE is the number of differing pixels, so "0" means identical.
    return testkit::run_shell("compare -metric AE " + q(reference.empty() ? file : reference) + " " + q(png) +
                              " null: 2>&1")
        .out;
  }
};

TEST_F(Peers, EveryBmpVariantDecodesToConvertsPixels) {
  struct Case {
    const char *name, *args;
  } cases[] = {
      {"8-bit", "-type Palette -compress None BMP3:"},
      {"RLE8", "-type Palette BMP3:"},
      {"24-bit", "BMP3:"},
      {"32-bit", "-alpha set -define bmp3:alpha=true BMP3:"},
      {"32-bit bit fields", "-alpha set BMP:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The last word of args is the format prefix, which must be glued to the file name and quoted
    // with it. For "BMP3:" alone rfind gives npos, npos + 1 wraps to 0, and the whole string
    // becomes the prefix, leaving no other arguments.
    std::string args = c.args, prefix = args.substr(args.rfind(' ') + 1);
    args = args.substr(0, args.size() - prefix.size());
    sh("convert rose: " + args + q(prefix + d.file("x.bmp")));
    EXPECT_EQ(ae_against(d.file("x.bmp"), morvek_bmp_decode_file), "0");
  }
  // Top-down: height negated, rows reversed.
  sh("convert rose: " + q("BMP3:" + d.file("up.bmp")));
  // The script reads the pixel offset at byte 10 and the sizes at bytes 18 to 25, then cuts the
  // rows at a stride rounded up to 4 bytes: 70 pixels take 210 bytes, stored as 212. Negating the
  // height and reversing the rows cancel out, so both files show the same picture.
  sh("python3 -c \"import struct,sys\nd=open(sys.argv[1],'rb').read()\noff,=struct.unpack('<I',d[10:14])\n"
     "w,h=struct.unpack('<ii',d[18:26])\ns=(w*3+3)//4*4\nrows=[d[off+i*s:off+(i+1)*s] for i in range(h)]\n"
     "open(sys.argv[2],'wb').write(d[:22]+struct.pack('<i',-h)+d[26:off]+b''.join(reversed(rows)))\" " +
     q(d.file("up.bmp")) + " " + q(d.file("down.bmp")));
  imgkit::decoded up = imgkit::decode_with(morvek_bmp_decode_file, d.file("up.bmp"));
  imgkit::decoded down = imgkit::decode_with(morvek_bmp_decode_file, d.file("down.bmp"));
  ASSERT_EQ(down.rc, 0);
  EXPECT_EQ(down.px, up.px);
}

TEST_F(Peers, BmpOutputReadsBack) {
  std::vector<uint8_t> gray(13 * 5);
  for (size_t i = 0; i < gray.size(); i++) gray[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(morvek_bmp_encode_file(d.file("g.bmp").c_str(), 13, 5, 1, gray.data()), 0);
  // 1078 is the 14-byte file header, the 40-byte info header and 256 palette entries of 4 bytes.
  // Each 13-byte row is padded to 16, so the file has 1078 + 80 = 1158 bytes.
  EXPECT_EQ(read_file(d.file("g.bmp")).size(), 1078u + ((13 + 3) & ~3) * 5);
  EXPECT_EQ(testkit::run_shell("identify -format %wx%h " + q(d.file("g.bmp"))).out, "13x5");
  // The first round has no alpha; the second gives each pixel the same partial alpha, so a writer
  // that dropped or premultiplied it would be caught.
  for (const char *alpha : {"", "-alpha set -channel A -evaluate set 40% +channel "}) {
    SCOPED_TRACE(alpha);
    sh("convert rose: " + std::string(alpha) + "-depth 8 " + q(d.file("src.png")));
    imgkit::decoded src = imgkit::decode_with(morvek_png_decode_file, d.file("src.png"));
    ASSERT_EQ(src.rc, 0);
    ASSERT_EQ(morvek_bmp_encode_file(d.file("o.bmp").c_str(), src.w, src.h, src.c, src.px.data()), 0);
    EXPECT_EQ(testkit::run_shell("compare -metric AE " + q(d.file("src.png")) + " " + q(d.file("o.bmp")) +
                                 " null: 2>&1").out, "0");
  }
  EXPECT_EQ(morvek_bmp_encode_file(d.file("x.bmp").c_str(), 1, 1, 2, gray.data()), -22);
}

TEST_F(Peers, GifInputsDecodeLikeConvertsFirstFrame) {
  struct Case {
    const char *name, *make, *reference;
    uint32_t channels;
  } cases[] = {
      {"static", "convert rose: X", "X", 3},
      {"interlaced", "convert rose: -interlace GIF X", "X", 3},
      {"transparent", "convert rose: -fill white -draw 'rectangle 0,0 9,9' -transparent white X", "X", 4},
      {"animated", "convert -delay 10 rose: \\( rose: -negate \\) X", "X[0]", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string gif = d.file("x.gif");
    // The shell command gets a quoted path, while the reference further down gets the bare one
    // because ae_against quotes it itself. "X[0]" selects the first frame of the animation.
    sh(testkit::replace_all(c.make, "X", q(gif)));
    imgkit::decoded p = imgkit::decode_with(morvek_gif_decode_file, gif);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.c, c.channels);
    EXPECT_EQ(ae_against(gif, morvek_gif_decode_file, testkit::replace_all(c.reference, "X", gif)), "0");
  }
}

// The Part's encoder with its linear dictionary search: the reference the
// hashed one must match byte for byte.
std::vector<uint8_t> linear_lzw(const std::vector<uint8_t> &in) {
  // The input must hold at least one index, since in[0] seeds the first string.
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  // Codes are packed from the lowest bit up. Clear (256) in 9 bits emits 0x00 and leaves a single
  // 1 bit; index 224 is then placed above it, giving 0x1C1, which emits 0xC1 and leaves 2 bits. At
  // most 7 bits wait between calls, so a 12-bit code always fits in acc.
  auto put = [&](int code, int width) {
    acc |= static_cast<uint32_t>(code) << bits;
    for (bits += width; bits >= 8; bits -= 8, acc >>= 8) out.push_back(static_cast<uint8_t>(acc));
  };
  std::vector<std::pair<int, int>> dict;  // code 258 + i: (prefix, byte)
  int width = 9;
  put(256, width);
  int prefix = in[0];
  for (size_t i = 1; i < in.size(); i++) {
    int found = -1;
    // A pair is added only after a search has missed it, so no pair occurs twice and running on
    // without a break cannot change the result.
    for (size_t k = 0; k < dict.size(); k++)
      if (dict[k].first == prefix && dict[k].second == in[i]) found = static_cast<int>(258 + k);
    if (found >= 0) {
      prefix = found;
      continue;
    }
    put(prefix, width);
    if (258 + dict.size() < 4096) {
      dict.emplace_back(prefix, in[i]);
      // The width grows once a code that needs it has been assigned, not when the table merely
      // reaches the boundary. The 254th entry is code 511 and leaves the width at 9; the 255th is
      // code 512, 258 + 255 = 513 exceeds 512, and the width becomes 10. Growing one step earlier
      // would put a decoder out of step.
      if (static_cast<int>(258 + dict.size()) > (1 << width) && width < 12) width++;
    } else {
      // With code 4095 assigned the table is full. Clear still goes out at the current 12 bits,
      // and only then do the dictionary and width start again; the pair that missed is not stored.
      put(256, width);
      dict.clear();
      width = 9;
    }
    // The byte that ended the match was not part of the emitted string, so it opens the next one.
    prefix = in[i];
  }
  // The loop always leaves one string pending. It is sent before the End code, and the last
  // partial byte is padded with zero bits.
  put(prefix, width);
  put(257, width);
  if (bits > 0) out.push_back(static_cast<uint8_t>(acc));
  return out;
}

TEST_F(Peers, GifOutputIsTheFixedPaletteAndReadsBack) {
  sh("convert -seed 1 -size 160x120 plasma:fractal -depth 8 " + q(d.file("src.png")));
  imgkit::decoded src = imgkit::decode_with(morvek_png_decode_file, d.file("src.png"));
  ASSERT_EQ(src.rc, 0);
  std::string gif = d.file("o.gif");
  ASSERT_EQ(morvek_gif_encode_file(gif.c_str(), src.w, src.h, src.c, src.px.data()), 0);
  if (testkit::have_tool("gifsicle")) {
    EXPECT_EQ(testkit::run_shell("gifsicle --info " + q(gif)).status, 0);
  } else if (testkit::in_ci()) {
    FAIL() << "needs gifsicle";
  }
  // What convert reads is the 3-3-2 mapping of every pixel.
  std::vector<uint8_t> want(src.px.size()), idx(static_cast<size_t>(src.w) * src.h);
  // Red and green keep 3 bits and blue keeps 2, read back in steps of 36 and 85. For (200, 100,
  // 50) the index is 192 + 12 + 0 = 204, which returns as (216, 108, 0). The i * 3 positions in
  // want rely on the source having three channels.
  for (size_t i = 0; i < idx.size(); i++) {
    const uint8_t *p = &src.px[i * src.c];
    idx[i] = static_cast<uint8_t>((p[0] & 0xE0) | ((p[1] / 32) << 2) | (p[2] >> 6));
    want[i * 3] = static_cast<uint8_t>((idx[i] >> 5) * 36);
    want[i * 3 + 1] = static_cast<uint8_t>(((idx[i] >> 2) & 7) * 36);
    want[i * 3 + 2] = static_cast<uint8_t>((idx[i] & 3) * 85);
  }
  ASSERT_EQ(morvek_png_encode_file(d.file("want.png").c_str(), src.w, src.h, 3, want.data()), 0);
  EXPECT_EQ(testkit::run_shell("compare -metric AE " + q(gif) + " " + q(d.file("want.png")) + " null: 2>&1").out, "0");
  imgkit::decoded back = imgkit::decode_with(morvek_gif_decode_file, gif);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.px, want);
  // The hashed dictionary gives the linear search's bytes (several Clears here).
  std::vector<uint8_t> ours(2 * idx.size() + 256);
  size_t n = 0;
  ASSERT_EQ(morvek_gif_lzw_encode(idx.data(), idx.size(), ours.data(), ours.size(), &n), 0);
  ours.resize(n);
  EXPECT_EQ(ours, linear_lzw(idx));
  // Pure red is index 224, colour (252, 0, 0); a 1 × 1 picture is 27 bits.
  const uint8_t red[3] = {255, 0, 0};
  ASSERT_EQ(morvek_gif_encode_file(gif.c_str(), 1, 1, 3, red), 0);
  back = imgkit::decode_with(morvek_gif_decode_file, gif);
  EXPECT_EQ(back.px, (std::vector<uint8_t>{252, 0, 0}));
  uint8_t one[8];
  const uint8_t index = 224;
  // Clear, 224 and End take 9 bits each. These 27 bits fill three bytes and 3 bits of a fourth, so
  // a buffer of three must be refused.
  ASSERT_EQ(morvek_gif_lzw_encode(&index, 1, one, sizeof one, &n), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(morvek_gif_lzw_encode(&index, 1, one, 3, &n), MORVEK_ERR_GIF_WRITE);
}

TEST_F(Peers, RefusalsHaveTheirCodes) {
  sh("convert rose: -colors 16 -type Palette -compress None " + q("BMP3:" + d.file("four.bmp")));
  EXPECT_EQ(imgkit::decode_with(morvek_bmp_decode_file, d.file("four.bmp")).rc, MORVEK_ERR_BMP_UNSUPPORTED);
  // An RLE8 run of 200 in a row of 70.
  sh("convert rose: -type Palette " + q("BMP3:" + d.file("rle.bmp")));
  std::string rle = read_file(d.file("rle.bmp"));
  // The pixel offset is little-endian, and its low two bytes are enough for a file this small. The
  // casts stop a signed char from spreading its sign into the sum. The first data byte is a run
  // length, whatever it held before.
  size_t off = static_cast<uint8_t>(rle[10]) | static_cast<uint8_t>(rle[11]) << 8;
  rle[off] = static_cast<char>(200);
  write_file(d.file("rle.bmp"), rle);
  EXPECT_EQ(imgkit::decode_with(morvek_bmp_decode_file, d.file("rle.bmp")).rc, MORVEK_ERR_BMP_RLE);
  // A GIF whose image data claims minimum code size 9.
  sh("convert rose: " + q(d.file("x.gif")));
  std::string gif = read_file(d.file("x.gif"));
  // The byte after the image descriptor (and any local table) is the code size.
  size_t p = 13 + ((gif[10] & 0x80) ? 3 * (2 << (gif[10] & 7)) : 0);
  // Signature and screen descriptor take 13 bytes, followed by a global table of 3 * (2 << n)
  // bytes, 768 for n = 7. Each extension is '!', a label, then blocks led by their length up to a
  // zero byte, all of which must be stepped over to reach the image descriptor.
  while (gif[p] == '!') {
    p += 2;
    while (gif[p]) p += 1 + static_cast<uint8_t>(gif[p]);
    p++;
  }
  ASSERT_EQ(gif[p], ',');
  // The descriptor is 10 bytes with its comma, and the last of them holds the flags that announce
  // a local table.
  p += 10 + ((gif[p + 9] & 0x80) ? 3 * (2 << (gif[p + 9] & 7)) : 0);
  gif[p] = 9;
  write_file(d.file("x.gif"), gif);
  EXPECT_EQ(imgkit::decode_with(morvek_gif_decode_file, d.file("x.gif")).rc, MORVEK_ERR_GIF_CODE_SIZE);
}

TEST(BmpGif, HeadersOverTheCapAndEncoderLimits) {
  testkit::TempDir d;
  // 24-bit BMP header claiming 65536 × 65536.
  std::string bmp(54, '\0');
  // Sizes are little-endian from bytes 18 and 22, so a 1 in byte 20 or 24 stands for 65536.
  bmp[0] = 'B', bmp[1] = 'M', bmp[10] = 54, bmp[14] = 40, bmp[20] = 1, bmp[24] = 1, bmp[26] = 1, bmp[28] = 24;
  write_file(d.file("huge.bmp"), bmp);
  imgkit::decoded r = imgkit::decode_with(morvek_bmp_decode_file, d.file("huge.bmp"));
  EXPECT_EQ(r.rc, MORVEK_ERR_BMP_UNSUPPORTED);
  // At three bytes a pixel the claimed picture needs 12 GiB. The small arena figure proves that
  // the size is refused before any pixel memory is taken.
  EXPECT_LT(r.arena_used, 65536u);
  // GIF screen and image of 65535 × 65535.
  std::string gif = std::string("GIF89a\xff\xff\xff\xff\x80\x00\x00", 13) + std::string(6, '\0') +
                    std::string(",\0\0\0\0\xff\xff\xff\xff\0\x08\x01\x00\0;", 16);
  write_file(d.file("huge.gif"), gif);
  r = imgkit::decode_with(morvek_gif_decode_file, d.file("huge.gif"));
  EXPECT_EQ(r.rc, MORVEK_ERR_GIF_FORMAT);
  EXPECT_LT(r.arena_used, 65536u);
  // The signature is good but the screen descriptor is cut short, hence the format code and not
  // the not-a-GIF one.
  write_file(d.file("short.gif"), "GIF89a\x01\x00\x01");
  EXPECT_EQ(imgkit::decode_with(morvek_gif_decode_file, d.file("short.gif")).rc, MORVEK_ERR_GIF_FORMAT);
  write_file(d.file("v.gif"), "GIF90a and more");
  EXPECT_EQ(imgkit::decode_with(morvek_gif_decode_file, d.file("v.gif")).rc, MORVEK_ERR_GIF_NOT_GIF);
  write_file(d.file("n.bmp"), "BM");
  EXPECT_EQ(imgkit::decode_with(morvek_bmp_decode_file, d.file("n.bmp")).rc, MORVEK_ERR_BMP_NOT_BMP);
  // Pictures the GIF fields cannot hold are refused and write nothing.
  std::vector<uint8_t> px(65536 * 3, 7);
  // GIF stores its sizes in 16 bits, so 65536 is the first width that does not fit.
  EXPECT_EQ(morvek_gif_encode_file(d.file("wide.gif").c_str(), 65536, 1, 3, px.data()), -22);
  EXPECT_NE(access(d.file("wide.gif").c_str(), F_OK), 0);
  EXPECT_EQ(morvek_gif_encode_file(d.file("g.gif").c_str(), 1, 1, 1, px.data()), -22);
}

}  // namespace

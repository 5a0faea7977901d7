// The JPEG codec against cjpeg and djpeg: baseline decoding in 1 × 1, gray
// and 4:2:0 sampling within 35 dB of djpeg, restart intervals giving the same
// pixels as none, our encoder's output read by djpeg, the quantiser scale
// rule, and every refusal (progressive, CMYK, cut scans, two components,
// headers over the size cap) with its code.
#include <string.h>

#include <string>
#include <vector>

#include "image/image.h"
#include "image/jpeg.h"
#include "image/image_kit.h"

using imgkit::q;
using imgkit::sh;
using testkit::read_file;
using testkit::write_file;

namespace {

using imgkit::decoded;

// Compares the JPEG codec with the libjpeg tools, using PNM files as common ground. The fixture
// makes one colour source per test; cjpeg or our encoder turns it into a JPEG, djpeg and our
// decoder each read that, and PSNR measures how far the pixels lie apart. Lossy steps get a
// threshold in dB, while results that must not change are compared exactly. The tests outside the
// fixture build marker segments by hand or encode tiny pictures, and so need no tools.
decoded jpeg_decode(const std::string &path) { return imgkit::decode_with(morvek_jpeg_decode, path); }

struct JpegPeers : ::testing::Test {
  testkit::TempDir d;
  std::string src;
  void SetUp() override {
    if (!testkit::have_tool("cjpeg") || !testkit::have_tool("djpeg") || !testkit::have_tool("convert")) {
      if (testkit::in_ci()) FAIL() << "needs cjpeg, djpeg and convert";
      GTEST_SKIP() << "needs cjpeg, djpeg and convert";
    }
    src = d.file("src.ppm");
    // 227 × 149: neither side a multiple of 16, so partial MCUs are decoded too.
    sh("convert rose: -resize 227x149! -depth 8 " + q(src));
  }
};

TEST_F(JpegPeers, BaselineFilesDecodeCloseToDjpeg) {
  struct Case {
    const char *cjpeg;
    const char *djpeg;
    uint32_t channels;
  };
  // Each row pairs encoder and decoder switches so that both decoders do the same work. Without
  // -nosmooth djpeg would interpolate the reduced chroma, and the difference would measure its
  // filter instead of our decoding.
  const Case cases[] = {
      {"-sample 1x1", "", 3},
      {"-grayscale", "", 1},
      {"", "-nosmooth", 3},  // 4:2:0; nearest-neighbour chroma on both sides
      {"-quality 40", "-nosmooth", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.cjpeg) + " / " + c.djpeg);
    sh("cjpeg " + std::string(c.cjpeg) + " " + q(src) + " > " + q(d.file("a.jpg")));
    sh("djpeg " + std::string(c.djpeg) + " " + q(d.file("a.jpg")) + " > " + q(d.file("ref.pnm")));
    imgkit::pic ref;
    ASSERT_TRUE(imgkit::read_pnm(d.file("ref.pnm"), &ref));
    decoded ours = jpeg_decode(d.file("a.jpg"));
    ASSERT_EQ(ours.rc, 0);
    // psnr() reads the same number of bytes from both buffers without checking either, so width,
    // height and channels have to agree first.
    ASSERT_EQ(ours.c, c.channels);
    ASSERT_EQ(ours.w, ref.w);
    ASSERT_EQ(ours.h, ref.h);
    ASSERT_EQ(ref.c, c.channels);
    // 35 dB is a mean squared error of about 20.6, or some 4.5 levels per sample, which leaves
    // room for different rounding in the transform and colour conversion.
    EXPECT_GE(imgkit::psnr(ours.px.data(), ref.px.data(), ref.px.size()), 35.0);
  }
}

TEST_F(JpegPeers, RestartIntervalsGiveTheSamePixels) {
  sh("cjpeg " + q(src) + " > " + q(d.file("plain.jpg")));
  decoded plain = jpeg_decode(d.file("plain.jpg"));
  ASSERT_EQ(plain.rc, 0);
  // A plain number counts rows of MCUs and a B suffix counts single MCUs, so "2B" places a marker
  // after every second one.
  for (const char *interval : {"1", "2B", "5B"}) {
    SCOPED_TRACE(interval);
    sh("cjpeg -restart " + std::string(interval) + " " + q(src) + " > " + q(d.file("rst.jpg")));
    // FF D1 is the second restart marker, so finding it shows that the switch took effect. Coded
    // data cannot imitate it, because an FF byte there is followed by a stuffed 00.
    ASSERT_NE(read_file(d.file("rst.jpg")).find("\xff\xd1"), std::string::npos);
    decoded rst = jpeg_decode(d.file("rst.jpg"));
    ASSERT_EQ(rst.rc, 0);
    // Restarts reset the DC prediction and realign the bits but leave the coefficients alone, so
    // the pixels must match exactly.
    EXPECT_EQ(rst.px, plain.px);
  }
  // A restart marker out of sequence is refused.
  sh("cjpeg -restart 1 " + q(src) + " > " + q(d.file("rst.jpg")));
  std::string f = read_file(d.file("rst.jpg"));
  size_t m = f.find("\xff\xd1");
  ASSERT_NE(m, std::string::npos);
  // Restart markers count D0, D1, D2 and so on in a cycle of eight, so D3 where D1 is due breaks
  // the sequence.
  f[m + 1] = static_cast<char>(0xD3);
  write_file(d.file("bad.jpg"), f);
  EXPECT_EQ(jpeg_decode(d.file("bad.jpg")).rc, MORVEK_ERR_JPEG_DATA);
}

TEST_F(JpegPeers, OurOutputReadsBackThroughDjpeg) {
  imgkit::pic source;
  ASSERT_TRUE(imgkit::read_pnm(src, &source));
  // The pgm: prefix forces a single-channel file, which read_pnm reports as c = 1.
  sh("convert " + q(src) + " -colorspace Gray " + q("pgm:" + d.file("gray.pgm")));
  imgkit::pic gray;
  ASSERT_TRUE(imgkit::read_pnm(d.file("gray.pgm"), &gray));
  for (const imgkit::pic *p : {&source, &gray}) {
    SCOPED_TRACE(p->c);
    std::string out = d.file("ours.jpg");
    ASSERT_EQ(morvek_jpeg_encode(out.c_str(), p->w, p->h, p->c, 90, p->px.data()), 0);
    sh("djpeg " + q(out) + " > " + q(d.file("back.pnm")));
    imgkit::pic back;
    ASSERT_TRUE(imgkit::read_pnm(d.file("back.pnm"), &back));
    ASSERT_EQ(back.c, p->c);
    ASSERT_EQ(back.px.size(), p->px.size());
    // This compares with the uncompressed source and so includes the loss of quality 90. The 40 dB
    // further down is stricter because there two decoders read the same file.
    EXPECT_GE(imgkit::psnr(back.px.data(), p->px.data(), p->px.size()), 30.0);
    decoded ours = jpeg_decode(out);
    ASSERT_EQ(ours.rc, 0);
    EXPECT_GE(imgkit::psnr(ours.px.data(), back.px.data(), back.px.size()), 40.0);
  }
}

TEST_F(JpegPeers, RefusalsHaveTheirCodes) {
  sh("cjpeg -progressive " + q(src) + " > " + q(d.file("prog.jpg")));
  EXPECT_EQ(jpeg_decode(d.file("prog.jpg")).rc, MORVEK_ERR_JPEG_PROGRESSIVE);
  sh("convert " + q(src) + " -colorspace CMYK " + q(d.file("cmyk.jpg")));
  EXPECT_EQ(jpeg_decode(d.file("cmyk.jpg")).rc, MORVEK_ERR_JPEG_FORMAT);
  sh("cjpeg " + q(src) + " > " + q(d.file("full.jpg")));
  std::string full = read_file(d.file("full.jpg"));
  // Half the file ends inside the coded scan, which is a data error; 30 bytes end among the header
  // segments, which is a format error.
  write_file(d.file("cut.jpg"), full.substr(0, full.size() / 2));
  EXPECT_EQ(jpeg_decode(d.file("cut.jpg")).rc, MORVEK_ERR_JPEG_DATA);
  // A stream cut inside its headers.
  write_file(d.file("head.jpg"), full.substr(0, 30));
  EXPECT_EQ(jpeg_decode(d.file("head.jpg")).rc, MORVEK_ERR_JPEG_FORMAT);
}

// A SOF0 segment with the given size and components (1 × 1 sampling, table 0).
std::string sof0(unsigned w, unsigned h, int ncomp) {
  std::string s = "\xff\xc0";
  // The length counts itself, the precision, both sizes, the component count and three bytes per
  // component: 17 for three components. Height comes before width in the segment.
  unsigned len = 8 + 3 * ncomp;
  s += static_cast<char>(len >> 8);
  s += static_cast<char>(len);
  s += '\x08';
  s += static_cast<char>(h >> 8);
  s += static_cast<char>(h);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(w);
  s += static_cast<char>(ncomp);
  for (int i = 0; i < ncomp; i++) s += std::string{static_cast<char>(i + 1), '\x11', '\x00'};
  return s;
}

TEST(Jpeg, HandMadeHeadersAreRefused) {
  testkit::TempDir d;
  const std::string soi = "\xff\xd8";
  struct Case {
    const char *name;
    std::string bytes;
    int rc;
  };
  // Byte strings that contain NULs carry an explicit length, or they would be cut at the first
  // one. The SOF1 row reuses sof0() and drops its two marker bytes with substr(2).
  const Case cases[] = {
      {"two components", soi + sof0(8, 8, 2) + "\xff\xd9", MORVEK_ERR_JPEG_FORMAT},
      {"four components", soi + sof0(8, 8, 4), MORVEK_ERR_JPEG_FORMAT},
      {"over the size cap", soi + sof0(65535, 65535, 3) + "\xff\xda", MORVEK_ERR_JPEG_FORMAT},
      {"zero width", soi + sof0(0, 8, 1), MORVEK_ERR_JPEG_FORMAT},
      {"EOI before a scan", soi + sof0(8, 8, 1) + "\xff\xd9", MORVEK_ERR_JPEG_FORMAT},
      {"SOS before a frame", soi + std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10), MORVEK_ERR_JPEG_FORMAT},
      {"extended sequential only", soi + "\xff\xc1" + sof0(8, 8, 1).substr(2) + std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10),
       MORVEK_ERR_JPEG_FORMAT},
      {"DHT identifier 2", soi + std::string("\xff\xc4\x00\x13\x02", 5) + std::string(16, '\0'), MORVEK_ERR_JPEG_TABLE},
      {"DQT identifier 4", soi + std::string("\xff\xdb\x00\x43\x04", 5) + std::string(64, '\1'), MORVEK_ERR_JPEG_TABLE},
      {"a scan without tables", soi + sof0(8, 8, 1) + std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00\x00", 11),
       MORVEK_ERR_JPEG_TABLE},
      {"garbage between markers", soi + "xx", MORVEK_ERR_JPEG_FORMAT},
      {"not a JPEG", "BM....", MORVEK_ERR_JPEG_NOT_JPEG},
      {"one byte", "\xff", MORVEK_ERR_JPEG_NOT_JPEG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(d.file("x.jpg"), c.bytes);
    decoded r = jpeg_decode(d.file("x.jpg"));
    EXPECT_EQ(r.rc, c.rc);
    // The bound matters most for the 65535 × 65535 header, which must be refused before the
    // decoder reserves pixel memory.
    EXPECT_LT(r.arena_used, 65536u);
  }
}

// The DQT entries (zigzag order) of luminance table 0 in an encoded file.
std::vector<int> luma_table(const std::string &file) {
  // Five bytes precede the entries: the marker, a two-byte length, and one byte with precision and
  // table number. The first DQT in the file is the one read, and a file without any gives an empty
  // vector.
  size_t p = file.find("\xff\xdb");
  std::vector<int> t;
  for (int k = 0; k < 64 && p != std::string::npos; k++) t.push_back(static_cast<uint8_t>(file[p + 5 + k]));
  return t;
}

TEST(Jpeg, EncoderScalesTheTablesAndCodesSmallPictures) {
  testkit::TempDir d;
  std::string out = d.file("x.jpg");
  const uint8_t gray = 77;
  // Quality 50 is the neutral point of the usual scaling, 200 - 2q percent, so the base table
  // appears unchanged. At 100 the scale falls to 0 and each entry is held at 1, since a quantiser
  // of 0 cannot be used.
  ASSERT_EQ(morvek_jpeg_encode(out.c_str(), 1, 1, 1, 50, &gray), 0);
  std::vector<int> t50 = luma_table(read_file(out));
  ASSERT_EQ(t50.size(), 64u);
  // The Annex K luminance table in zigzag order begins 16 11 12 14 12 10.
  EXPECT_EQ(std::vector<int>(t50.begin(), t50.begin() + 6), (std::vector<int>{16, 11, 12, 14, 12, 10}));
  decoded one = jpeg_decode(out);
  ASSERT_EQ(one.rc, 0);
  EXPECT_EQ(one.w, 1u);
  EXPECT_EQ(one.c, 1u);
  // A flat block of 77 has a DC term of (77 - 128) * 8 = -408. Divided by 16 that is -25.5, and
  // rounding either way brings back 76 or 78, within the margin of 2.
  EXPECT_NEAR(one.px[0], 77, 2);
  ASSERT_EQ(morvek_jpeg_encode(out.c_str(), 1, 1, 1, 100, &gray), 0);
  EXPECT_EQ(luma_table(read_file(out)), std::vector<int>(64, 1));
  ASSERT_EQ(morvek_jpeg_encode(out.c_str(), 1, 1, 1, 0, &gray), 0);
  std::vector<int> t0 = luma_table(read_file(out));
  // Quality 0 is treated as 1, so both must give the same table.
  ASSERT_EQ(morvek_jpeg_encode(out.c_str(), 1, 1, 1, 1, &gray), 0);
  EXPECT_EQ(luma_table(read_file(out)), t0);

  // 9 × 9: 2 × 2 blocks with the last column and row repeated.
  std::vector<uint8_t> px(9 * 9 * 3);
  for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(morvek_jpeg_encode(out.c_str(), 9, 9, 3, 95, px.data()), 0);
  decoded nine = jpeg_decode(out);
  ASSERT_EQ(nine.rc, 0);
  EXPECT_EQ(nine.w, 9u);
  EXPECT_EQ(nine.h, 9u);
  EXPECT_EQ(nine.c, 3u);
  for (uint32_t c : {0u, 2u, 4u}) EXPECT_EQ(morvek_jpeg_encode(out.c_str(), 9, 9, c, 85, px.data()), -22);
  // A path that cannot be opened returns the negated errno, not one of the codec's own codes.
  EXPECT_EQ(morvek_jpeg_encode(d.file("no/dir/x.jpg").c_str(), 9, 9, 3, 85, px.data()), -ENOENT);
}

}  // namespace

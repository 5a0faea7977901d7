// The PNG codec against convert, compare and pngcheck: the four colour types
// round-trip exactly, IDAT split over many chunks decodes the same, every
// refusal has its code (palette, 16-bit, interlaced, cut short, a changed
// byte, a header over the size cap), and the encoder replaces its target as
// a whole: mode kept, links followed, nothing left behind on failure.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "image/bmp.h"
#include "image/gif.h"
#include "image/image.h"
#include "image/jpeg.h"
#include "image/png.h"
#include "image/image_kit.h"

using imgkit::q;
using imgkit::sh;
using testkit::read_file;
using testkit::write_file;

namespace {

using imgkit::decoded;

// Binds the PNG decoder to the shared helper, so a test gets the return code, size, channel count
// and samples as one value.
decoded png_decode(const std::string &path) { return imgkit::decode_with(morvek_png_decode_file, path); }

// The chunks of a PNG file as (type, data).
std::vector<std::pair<std::string, std::string>> chunks(const std::string &file) {
  std::vector<std::pair<std::string, std::string>> out;
  // Starts after the 8-byte signature. Length, type and CRC take 12 bytes even in an empty chunk,
  // so a shorter remainder ends the walk. CRCs are skipped, not checked.
  for (size_t i = 8; i + 12 <= file.size();) {
    // The length is big-endian. The casts to uint8_t keep bytes of 0x80 and above from being
    // sign-extended into the higher bits.
    uint32_t len = static_cast<uint8_t>(file[i]) << 24 | static_cast<uint8_t>(file[i + 1]) << 16 |
                   static_cast<uint8_t>(file[i + 2]) << 8 | static_cast<uint8_t>(file[i + 3]);
    out.emplace_back(file.substr(i + 4, 4), file.substr(i + 8, len));
    i += 12 + len;
  }
  return out;
}

// Ties a PNG colour type to the convert options that produce it and to the channel count the
// decoder must report.
struct ColourType {
  int type;
  const char *convert_args;
  uint32_t channels;
};

// The two types with alpha set it to 60%, so a decoder that dropped the channel or filled in 255
// would not pass.
const ColourType s_types[] = {
    {0, "-colorspace Gray", 1},
    {4, "-colorspace Gray -alpha set -channel A -evaluate set 60% +channel", 2},
    {2, "", 3},
    {6, "-alpha set -channel A -evaluate set 60% +channel", 4},
};

TEST(Png, EveryColourTypeRoundTripsThroughThePeers) {
  MORVEK_NEED_PEER("convert");
  MORVEK_NEED_PEER("compare");
  MORVEK_NEED_PEER("pngcheck");
  testkit::TempDir d;
  for (const ColourType &t : s_types) {
    SCOPED_TRACE(t.type);
    std::string in = d.file("in" + std::to_string(t.type) + ".png"), out = d.file("out.png");
    // The define pins the colour type, since convert could otherwise pick another one that fits
    // the pixels. "rose:" is ImageMagick's built-in 70 by 46 picture.
    sh("convert rose: " + std::string(t.convert_args) + " -depth 8 -define png:color-type=" + std::to_string(t.type) +
       " " + q(in));
    decoded p = png_decode(in);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.w, 70u);
    EXPECT_EQ(p.h, 46u);
    // Has to stop the test on a mismatch, because the encoder below reads w * h * c samples on the
    // strength of this count.
    ASSERT_EQ(p.c, t.channels);
    ASSERT_EQ(morvek_png_encode_file(out.c_str(), p.w, p.h, p.c, p.px.data()), 0);
    // AE counts the pixels that differ. compare prints it on stderr, hence the redirect, and
    // "null:" discards the difference picture.
    testkit::RunResult r = testkit::run_shell("compare -metric AE " + q(in) + " " + q(out) + " null: 2>&1");
    EXPECT_EQ(r.out, "0") << r.out;
    r = testkit::run_shell("pngcheck " + q(out));
    EXPECT_EQ(r.status, 0) << r.out;
    // Reading our own file back compares raw samples, a stricter check than the peer's pixel
    // count, which says nothing about the channel layout.
    decoded back = png_decode(out);
    ASSERT_EQ(back.rc, 0);
    EXPECT_EQ(back.px, p.px);
  }
}

TEST(Png, IdatSplitIntoManySmallChunksDecodesTheSame) {
  MORVEK_NEED_PEER("convert");
  testkit::TempDir d;
  sh("convert rose: -depth 8 " + q(d.file("one.png")));
  std::string file = read_file(d.file("one.png"));
  // The split file is rebuilt from the signature on: first the data of all IDAT chunks is joined,
  // then the chunks are written again in their old order.
  std::string stream, split = imgkit::png_sig();
  for (auto &[type, data] : chunks(file))
    if (type == "IDAT") stream += data;
  for (auto &[type, data] : chunks(file)) {
    if (type == "IDAT") {
      // The first IDAT writes the whole joined stream and clears it, so later IDATs find it empty
      // and are dropped. This keeps the IDATs together in their original place.
      if (stream.empty()) continue;
      // Pieces of 7 bytes, the last one possibly shorter: 20 bytes would give 7, 7 and 6. The
      // compressed data is thus cut at points that have nothing to do with its structure.
      for (size_t i = 0; i < stream.size(); i += 7) split += imgkit::png_chunk("IDAT", stream.substr(i, 7));
      stream.clear();
      continue;
    }
    split += imgkit::png_chunk(type, data);
  }
  write_file(d.file("split.png"), split);
  decoded a = png_decode(d.file("one.png")), b = png_decode(d.file("split.png"));
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  EXPECT_EQ(a.px, b.px);
}

TEST(Png, BadInputsGiveTheirCodes) {
  MORVEK_NEED_PEER("convert");
  testkit::TempDir d;
  sh("convert rose: -depth 8 " + q(d.file("good.png")));
  const std::string good = read_file(d.file("good.png"));
  // A byte changed inside an ancillary chunk's data (convert writes gAMA and tEXt).
  std::string changed = good;
  size_t anc = good.find("gAMA");
  // Without this stop, a file lacking gAMA would have an arbitrary byte changed by the next
  // statement.
  ASSERT_NE(anc, std::string::npos);
  // The data starts 4 bytes after the type, so this flips a bit in its second byte. Length and
  // type stay intact, and only the stored CRC no longer matches.
  changed[anc + 5] ^= 0x40;
  // Ends cleanly after the IDAT, without IEND.
  std::string no_iend = good.substr(0, good.size() - 12);
  // The length 8 is passed because the literal contains NUL bytes. The stream is too short for a 4
  // by 4 gray picture, which needs 4 rows of a filter byte and 4 samples, 20 bytes.
  const std::string idat = imgkit::png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  // A row either names convert arguments in make or carries the file itself in bytes.
  struct Case {
    const char *name;
    std::string make;  // convert arguments before the output, or empty for `bytes`
    // A prefix such as PNG8: or PNG48: selects the PNG variant that convert writes.
    std::string prefix;  // of convert's output name
    std::string bytes;
    int rc;
  };
  // The codes separate the stages: no PNG signature, a broken chunk layout or header, a valid
  // header for a kind not handled, a CRC mismatch, and image data that ends early. Zero width is a
  // format error, while colour type 3 is merely unsupported.
  const Case cases[] = {
      {"palette", "rose:", "PNG8:", "", MORVEK_ERR_PNG_UNSUPPORTED},
      {"16-bit", "rose:", "PNG48:", "", MORVEK_ERR_PNG_UNSUPPORTED},
      {"interlaced", "rose: -depth 8 -interlace PNG", "", "", MORVEK_ERR_PNG_UNSUPPORTED},
      {"cut short", "", "", good.substr(0, good.size() / 2), MORVEK_ERR_PNG_DATA},
      {"changed ancillary byte", "", "", changed, MORVEK_ERR_PNG_CRC},
      {"no IEND", "", "", no_iend, MORVEK_ERR_PNG_DATA},
      {"signature only", "", "", imgkit::png_sig(), MORVEK_ERR_PNG_FORMAT},
      {"signature and 8 bytes", "", "", imgkit::png_sig() + std::string(8, 'x'), MORVEK_ERR_PNG_FORMAT},
      {"not a PNG", "", "", "GIF89a and more bytes", MORVEK_ERR_PNG_SIGNATURE},
      {"IDAT before IHDR", "", "", imgkit::png_sig() + idat + imgkit::ihdr(1, 1, 8, 0), MORVEK_ERR_PNG_FORMAT},
      {"IEND without data", "", "", imgkit::png_sig() + imgkit::ihdr(1, 1, 8, 0) + imgkit::png_chunk("IEND", ""),
       MORVEK_ERR_PNG_DATA},
      {"zero width", "", "", imgkit::png_sig() + imgkit::ihdr(0, 1, 8, 0) + idat, MORVEK_ERR_PNG_FORMAT},
      {"colour type 3", "", "", imgkit::png_sig() + imgkit::ihdr(1, 1, 8, 3) + idat, MORVEK_ERR_PNG_UNSUPPORTED},
      {"stream too short for the size", "", "",
       imgkit::png_sig() + imgkit::ihdr(4, 4, 8, 0) + idat + imgkit::png_chunk("IEND", ""), MORVEK_ERR_PNG_DATA},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // One path serves all rows, each overwriting the file of the row before.
    std::string path = d.file("bad.png");
    if (!c.make.empty())
      sh("convert " + c.make + " " + q(c.prefix + path));
    else
      write_file(path, c.bytes);
    EXPECT_EQ(png_decode(path).rc, c.rc);
  }
  // A file that can't be opened passes the system error through instead of a PNG code.
  EXPECT_EQ(png_decode(d.file("missing.png")).rc, -ENOENT);
}

TEST(Png, HeaderOverTheSizeCapIsRefusedBeforeAnyPixelMemory) {
  testkit::TempDir d;
  // 65535 × 65535 RGBA claims 16 GiB; a legal stream follows.
  std::string file = imgkit::png_sig() + imgkit::ihdr(65535, 65535, 8, 6) +
                     imgkit::png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                     imgkit::png_chunk("IEND", "");
  write_file(d.file("huge.png"), file);
  // One arena serves both decodes, so its use has to be measured before the second, which gets
  // past the header check.
  morvek_arena_ptr a(morvek_arena_new(0));
  uint32_t w, h, c;
  uint8_t *px;
  EXPECT_EQ(morvek_png_decode_file(d.file("huge.png").c_str(), a.get(), &w, &h, &c, &px), MORVEK_ERR_PNG_UNSUPPORTED);
  // Staying under 64 KiB shows that the refusal came before any buffer of the claimed size was
  // reserved.
  EXPECT_LT(morvek_arena_used(a.get()), 65536u);
  // Just under the cap the header is taken (and the short stream then fails).
  write_file(d.file("big.png"), imgkit::png_sig() + imgkit::ihdr(16384, 16384, 8, 0) +
                                    imgkit::png_chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
                                    imgkit::png_chunk("IEND", ""));
  // The different code is the point: DATA instead of UNSUPPORTED shows that 16384 by 16384 passed
  // the cap and that decoding got as far as the stream.
  EXPECT_EQ(morvek_png_decode_file(d.file("big.png").c_str(), a.get(), &w, &h, &c, &px), MORVEK_ERR_PNG_DATA);
}

TEST(Png, EncoderWritesTheMinimalFileAndRefusesBadArguments) {
  testkit::TempDir d;
  const uint8_t px[4] = {10, 20, 30, 40};
  std::string path = d.file("one.png");
  ASSERT_EQ(morvek_png_encode_file(path.c_str(), 1, 1, 4, px), 0);
  auto list = chunks(read_file(path));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].first, "IHDR");
  // In IHDR, width and height take 4 bytes each and the bit depth one, so byte 9 is the colour
  // type; 6 is RGBA, matching the 4 channels given.
  EXPECT_EQ(list[0].second[9], 6);
  EXPECT_EQ(list[1].first, "IDAT");
  EXPECT_EQ(list[2].first, "IEND");
  decoded back = png_decode(path);
  ASSERT_EQ(back.rc, 0);
  EXPECT_EQ(back.px, std::vector<uint8_t>(px, px + 4));
  // The counts just outside the valid range of 1 to 4.
  for (uint32_t c : {0u, 5u}) EXPECT_EQ(morvek_png_encode_file(path.c_str(), 1, 1, c, px), -22);
  EXPECT_EQ(morvek_png_encode_file(path.c_str(), 0, 1, 1, px), -22);
  // A missing directory is reported as a write error, unlike the decoder's -ENOENT for a missing
  // file.
  EXPECT_EQ(morvek_png_encode_file(d.file("no/such/dir.png").c_str(), 1, 1, 1, px), MORVEK_ERR_PNG_WRITE);
}

// ---- The encoders' output -------------------------------------------------------

typedef int (*encode_fn)(const char *path, const uint8_t *px);
// This and the next three wrappers fix the size at 64 by 64 RGB to give the encoders one
// signature. The samples passed must be 64 * 64 * 3 = 12288 bytes.
int png_rgb(const char *path, const uint8_t *px) { return morvek_png_encode_file(path, 64, 64, 3, px); }
int jpeg_rgb(const char *path, const uint8_t *px) { return morvek_jpeg_encode(path, 64, 64, 3, 85, px); }
int bmp_rgb(const char *path, const uint8_t *px) { return morvek_bmp_encode_file(path, 64, 64, 3, px); }
int gif_rgb(const char *path, const uint8_t *px) { return morvek_gif_encode_file(path, 64, 64, 3, px); }
struct Encoder {
  const char *name;
  encode_fn fn;
  // The code this encoder must return when writing its output fails.
  int write_rc;
};
const Encoder s_encoders[] = {{"png", png_rgb, MORVEK_ERR_PNG_WRITE},
                              {"jpeg", jpeg_rgb, MORVEK_ERR_JPEG_WRITE},
                              {"bmp", bmp_rgb, MORVEK_ERR_BMP_WRITE},
                              {"gif", gif_rgb, MORVEK_ERR_GIF_WRITE}};

// Lists a directory with dot files included, so a hidden temporary would show up too, but without
// "." and "..". Every name ends in a newline, which the loop uses as the delimiter.
std::vector<std::string> names_in(const std::string &dir) {
  testkit::RunResult r = testkit::run_shell("ls -A " + q(dir));
  std::vector<std::string> out;
  size_t s = 0;
  for (size_t e; (e = r.out.find('\n', s)) != std::string::npos; s = e + 1) out.push_back(r.out.substr(s, e - s));
  return out;
}

TEST(ImageOutput, ReplacesAsAWholeKeepingModeAndFollowingLinks) {
  std::vector<uint8_t> px(64 * 64 * 3);
  for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint8_t>(i * 7);
  // With umask 022 a new file gets 0666 & ~022 = 0644. The mask belongs to the whole process, so
  // the old one is saved.
  mode_t old = umask(022);
  for (const Encoder &e : s_encoders) {
    SCOPED_TRACE(e.name);
    testkit::TempDir d;
    // A new file: 0666 less the umask.
    std::string fresh = d.file("new");
    ASSERT_EQ(e.fn(fresh.c_str(), px.data()), 0);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    // An existing file keeps its mode, a mkstemp placeholder its 0600.
    std::string kept = d.file("kept");
    write_file(kept, "old");
    // 0640 differs from the 0644 a new file would get, so a replacement that lost the old mode
    // would show.
    chmod(kept.c_str(), 0640);
    ASSERT_EQ(e.fn(kept.c_str(), px.data()), 0);
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::string tmpl = d.file("placeholderXXXXXX");
    // mkstemp writes the chosen name over the X characters, so from here on tmpl holds the real
    // path.
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(e.fn(tmpl.c_str(), px.data()), 0);
    ASSERT_EQ(stat(tmpl.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A link is followed: the file it names is replaced, the link stays.
    std::string real = d.file("real"), link = d.file("link");
    write_file(real, "old");
    // The link's target is relative and is resolved from the link's own directory, not from the
    // working directory of the test.
    ASSERT_EQ(symlink("real", link.c_str()), 0);
    ASSERT_EQ(e.fn(link.c_str(), px.data()), 0);
    // lstat looks at the link itself; stat would follow it and could not tell whether it had been
    // replaced by a file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(read_file(real), "old");
    // Not a regular file: written directly.
    EXPECT_EQ(e.fn("/dev/null", px.data()), 0);
    // Nothing but the targets is left.
    EXPECT_EQ(names_in(d.path()).size(), 5u);
  }
  umask(old);
}

TEST(ImageOutput, AFailedWriteLeavesTheTargetAsItWasAndNoTemporary) {
  std::vector<uint8_t> px(64 * 64 * 3);
  // The shift term offsets the ramp every 128 samples, which makes the picture less regular and
  // helps keep the compressed output above the 512-byte limit set below.
  for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint8_t>(i * 131 + (i >> 7));
  for (const Encoder &e : s_encoders) {
    SCOPED_TRACE(e.name);
    testkit::TempDir d;
    std::string target = d.file("out");
    write_file(target, "previous contents");
    // In a child: a file-size limit far below the output makes the write fail.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Going over the limit raises SIGXFSZ, which by default kills the process. Ignored, it lets
      // the write fail with an error the encoder can report.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {512, 512};
      setrlimit(RLIMIT_FSIZE, &rl);
      // _exit skips exit handlers and destructors copied from the parent, so the child can't run
      // the cleanup of d or of the test framework. Its status carries the verdict: 0 only if the
      // encoder returned its write code.
      _exit(e.fn(target.c_str(), px.data()) == e.write_rc ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Checks for a normal exit as well, so a child killed by a signal counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_file(target), "previous contents");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"out"});
  }
}

}  // namespace

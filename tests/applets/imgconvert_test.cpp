// imgconvert as a script calls it: the option rules (exact names, a missing
// value is an unknown option, -h is HEIGHT), the usage and status of every
// refusal, the conversions checked with identify and compare, the engine's
// refusals as "conversion failed (rc=N)", and an output that is either the
// whole new file or the old one, never a part or a leftover temporary.
#include <string>

#include "image/image.h"
#include "support/testkit.h"

using testkit::read_file;
using testkit::run_shell;
using testkit::shell_quote;
using testkit::write_file;

namespace {

// Runs imgconvert through the shell as a script would and judges the results with ImageMagick's
// own tools, so the program is not its own witness. SetUp puts one known picture, in.png, into a
// fresh directory, and the helpers change into that directory before running a command. The tests
// then look at exit status, exact messages, pixels and the directory listing. Cases within a test
// share the directory, so files made by one step remain visible to the next.
struct ImgConvert : ::testing::Test {
  testkit::TempDir d;
  void SetUp() override {
    // A failed or skipped SetUp keeps the test body from running. Under CI a missing tool is a
    // failure, so the suite cannot pass there by skipping itself.
    if (!testkit::have_tool("convert") || !testkit::have_tool("identify") || !testkit::have_tool("compare")) {
      if (testkit::in_ci()) FAIL() << "needs convert, identify and compare";
      GTEST_SKIP() << "needs convert, identify and compare";
    }
    // rose: is ImageMagick's built-in 70x46 picture. The depth is fixed at 8 bits because a 16-bit
    // PNG is among the inputs refused further down.
    ASSERT_EQ(run("convert rose: -depth 8 in.png").status, 0);
  }
  // cmd reaches the shell unquoted, so callers can use pipes, && and redirections but must quote
  // special characters themselves.
  testkit::RunResult run(const std::string &cmd) { return run_shell("cd " + shell_quote(d.path()) + " && " + cmd); }
  testkit::RunResult mv(const std::string &args) {
    return run(shell_quote(testkit::morvek_bin()) + " imgconvert " + args);
  }
  // The format is quoted because %[channels] holds glob characters. A failed identify shows up as
  // text that does not match, since the status is dropped here.
  std::string identify(const std::string &fmt, const std::string &file) {
    return run("identify -format " + shell_quote(fmt) + " " + file).out;
  }
  // -A includes dot files, so a hidden temporary would show too. ls sorts its output, which lets
  // two listings be compared as plain strings.
  std::string listing() { return run("ls -A").out; }
};

const char kUsageHead[] = "Usage: morvek imgconvert INPUT -o OUTPUT [options]\n";

TEST_F(ImgConvert, HelpAndUsageErrors) {
  testkit::RunResult r = mv("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("imgconvert INPUT -o OUTPUT [options]\nConvert an image file between formats"),
            std::string::npos);
  EXPECT_NE(r.out.find("  --help          Show this help\n"), std::string::npos);
  r = mv("-h 5 --help");  // -h is HEIGHT: the applet sees --help itself
  EXPECT_EQ(r.status, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind(kUsageHead, 0), 0u);
  struct Case {
    const char *args;
    const char *message;
    // True where the command line itself is malformed and the usage text must follow the message;
    // false where a well-formed option or name has an unusable value.
    bool usage;
  };
  const Case cases[] = {
      {"in.png -o", "morvek imgconvert: unknown option '-o'\n", true},
      {"in.png -o x.png -h", "morvek imgconvert: unknown option '-h'\n", true},
      {"in.png -ox.png", "morvek imgconvert: unknown option '-ox.png'\n", true},
      {"in.png -o x.png --resize=nearest", "morvek imgconvert: unknown option '--resize=nearest'\n", true},
      {"in.png -o x.png --gray", "morvek imgconvert: unknown option '--gray'\n", true},
      {"in.png -o x.png -", "morvek imgconvert: unknown option '-'\n", true},
      {"a.png b.png -o c.gif", "morvek imgconvert: unexpected operand 'b.png'\n", true},
      {"-o x.png", "morvek imgconvert: missing INPUT operand\n", true},
      {"in.png", "morvek imgconvert: missing -o OUTPUT\n", true},
      {"in.png -o x.png -f tiff", "morvek imgconvert: unknown format 'tiff'\n", false},
      {"in.png -o x.png --filter blur", "morvek imgconvert: unknown filter 'blur'\n", false},
      {"in.png -o x.png --bg fff", "morvek imgconvert: invalid --bg color\n", false},
      {"in.png -o c.tiff", "morvek imgconvert: cannot determine output format\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    r = mv(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    // Comparing the two truth values checks both ways: usage must appear where expected and must
    // be absent elsewhere.
    EXPECT_EQ(r.err.find(kUsageHead) != std::string::npos, c.usage) << r.err;
  }
  EXPECT_EQ(listing().find("x.png"), std::string::npos);
}

TEST_F(ImgConvert, ConversionsAndTheirOptions) {
  testkit::RunResult r = mv("in.png -o out.jpg -w 100");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Converted in.png (png) \xe2\x86\x92 out.jpg (jpeg)\n");
  EXPECT_EQ(identify("%wx%h", "out.jpg"), "70x46");  // no -h: no resize
  // The upper-case name shows that the filter name is matched without regard to case.
  ASSERT_EQ(mv("in.png -o near.png -w 100 -h 50 --resize NEAREST").status, 0);
  EXPECT_EQ(identify("%wx%h", "near.png"), "100x50");
  ASSERT_EQ(mv("in.png -o cubic.png -w 100 -h 50 --resize cubic").status, 0);
  ASSERT_EQ(mv("in.png -o bilinear.png -w 100 -h 50").status, 0);
  // compare prints its metric on stderr, hence 2>&1, and null: discards the difference image. AE
  // counts differing pixels: 0 here means cubic gives the same pixels as the default, while the
  // next check shows that nearest does not.
  EXPECT_EQ(run("compare -metric AE cubic.png bilinear.png null: 2>&1").out, "0");
  EXPECT_NE(run("compare -metric AE cubic.png near.png null: 2>&1").out, "0");
  // The output name has no suffix, so the format can come only from -f. A quality of 500 is
  // accepted rather than refused.
  ASSERT_EQ(mv("in.png -o x -f JPG -q 500").status, 0);
  EXPECT_EQ(identify("%m", "x"), "JPEG");

  ASSERT_EQ(mv("in.png -o gray.png --grayscale").status, 0);
  EXPECT_EQ(identify("%[channels]", "gray.png").substr(0, 4), "gray");
  // Unlike --grayscale above, the grayscale filter leaves a file that still has colour channels.
  ASSERT_EQ(mv("in.png -o fg.png --filter GRAYSCALE --filter-param 1").status, 0);
  EXPECT_EQ(identify("%[channels]", "fg.png").substr(0, 4), "srgb");
  ASSERT_EQ(mv("in.png -o inv1.png --filter invert").status, 0);
  ASSERT_EQ(mv("inv1.png -o inv2.png --filter invert").status, 0);
  // Inverting twice must restore the picture exactly: a sample of 10 becomes 245 and then 10
  // again. PNG is lossless, so no tolerance is needed.
  EXPECT_EQ(run("compare -metric AE in.png inv2.png null: 2>&1").out, "0");
  ASSERT_EQ(mv("in.png -o pal.png --palette 8 --dither").status, 0);
  EXPECT_LE(std::stoi(identify("%k", "pal.png")), 8);

  // Background colour over a fully transparent picture.
  ASSERT_EQ(run("convert rose: -alpha set -channel A -evaluate set 0 +channel -depth 8 clear.png").status, 0);
  // The colour works with or without #. The second form carries its own quotes because the shell
  // would take a bare # as the start of a comment.
  for (const char *bg : {"00FF00", "'#00ff00'"}) {
    SCOPED_TRACE(bg);
    ASSERT_EQ(mv(std::string("clear.png -o green.png --rgb --bg ") + bg).status, 0);
    // With alpha 0 nothing of the rose may show through, so the pixel must be the pure background,
    // and srgb rather than srgba shows that alpha is gone.
    EXPECT_EQ(run("convert green.png -format '%[pixel:p{5,5}]' info:").out, "srgb(0,255,0)");
  }
}

TEST_F(ImgConvert, EngineRefusalsAreConversionFailures) {
  write_file(d.file("v.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  write_file(d.file("t.txt"), "text");
  // The length is passed because the literal holds NUL bytes and would otherwise end at the first
  // one. The RIFF size, 0x14 or 20, matches the 28 bytes less the 8-byte header.
  write_file(d.file("lossy.webp"), std::string("RIFF\x14\0\0\0WEBPVP8 \x08\0\0\0\x9d\x01\x2a\0\0\0\0\0", 28));
  // Palette, 16-bit and interlaced PNGs: three valid files that the table expects to fail with the
  // same code.
  ASSERT_EQ(run("convert rose: PNG8:p8.png && convert rose: PNG48:p48.png && convert rose: -depth 8 -interlace PNG i.png")
                .status,
            0);
  struct Case {
    const char *args;
    int rc;
  };
  const Case cases[] = {
      {"v.svg -o x.png", MORVEK_ERR_IMG_UNSUPPORTED_INPUT}, {"p8.png -o x.jpg", -1162},
      {"p48.png -o x.jpg", -1162}, {"i.png -o x.jpg", -1162}, {"in.png -o x.png --palette 1000", -1218},
      {"in.png -o x.png --filter gamma --filter-param 50", -1219}, {"lossy.webp -o x.png", -1198},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    testkit::RunResult r = mv(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvek imgconvert: conversion failed (rc=" + std::to_string(c.rc) + ")\n");
  }
  // A RIFF container that holds WAVE, not WEBP: the first four bytes alone must not be enough to
  // identify an image.
  write_file(d.file("w.wav"), std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0", 20));
  for (const char *unknown : {"t.txt", "w.wav"}) {
    testkit::RunResult r = mv(std::string(unknown) + " -o x.png");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvek imgconvert: cannot identify input format\n");
  }
  // Catches both x.png and x.jpg. New input files here must not have a name containing "x." or
  // this check would fail on them.
  EXPECT_EQ(listing().find("x."), std::string::npos);
}

TEST_F(ImgConvert, OutputIsReplacedWholeOrNotAtAll) {
  // The old content is deliberately not an image, so any write to the file is plain to see.
  write_file(d.file("out.png"), "previous");
  const std::string before = listing();
  // Refused before the encoder: the old file stays, nothing else appears.
  EXPECT_EQ(mv("in.png -o out.png --palette 1").status, 1);
  EXPECT_EQ(read_file(d.file("out.png")), "previous");
  EXPECT_EQ(listing(), before);
  // Each encoder's write fails past a file-size limit: its code, the old
  // file as it was, no temporary left.
  const struct {
    const char *out;
    int rc;
  } limited[] = {{"out.png", -1165}, {"out.webp", -5}};
  write_file(d.file("out.webp"), "previous");
  const std::string with_webp = listing();
  for (const auto &c : limited) {
    SCOPED_TRACE(c.out);
    // The limit holds for this shell and its child alone. Enlarging the picture tenfold each way
    // makes the output outgrow it. Passing the limit raises SIGXFSZ, which kills a process by
    // default, so status 1 with a message also shows that the signal did not end the program.
    testkit::RunResult r = run("ulimit -f 4 && " + shell_quote(testkit::morvek_bin()) + " imgconvert in.png -o " +
                               c.out + " -w 700 -h 460");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "morvek imgconvert: conversion failed (rc=" + std::to_string(c.rc) + ")\n");
    EXPECT_EQ(read_file(d.file(c.out)), "previous");
    EXPECT_EQ(listing(), with_webp);
  }
  ASSERT_EQ(unlink(d.file("out.webp").c_str()), 0);
  // In place: the input is read whole before the output replaces it.
  ASSERT_EQ(run("cp in.png same.png").status, 0);
  // Opening the output for truncation before reading would destroy the input, as both names are
  // one file.
  ASSERT_EQ(mv("same.png -o same.png").status, 0);
  EXPECT_EQ(run("compare -metric AE in.png same.png null: 2>&1").out, "0");
}

}  // namespace

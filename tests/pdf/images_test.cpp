// Images of PDF pages (listing, PNG and raw JPEG extraction), the writer's
// image pages and the pdfimages command, checked against poppler's pdfimages,
// img2pdf, qpdf and ImageMagick on files made here.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "image/png.h"
#include "pdf/pdf.h"
#include "pdf/pdfkit.h"
#include "runtime/platform/sys.h"
#include "support/testkit.h"

namespace {

using pdfkit::Builder;
using testkit::run_shell;
using testkit::TempDir;

std::string q(const std::string &s) { return testkit::shell_quote(s); }
// The static is built on the first call and kept, so later commands reuse one quoted path that can
// be pasted straight into a shell string.
const std::string &M() {
  static const std::string m = q(testkit::morvek_bin());
  return m;
}

// Extraction temporaries: the commands run here put theirs in a folder of
// the test, the library calls in this process's own temporary folder; both
// must hold no file of ours at the end.
struct Fixture : ::testing::Test {
  // Two folders, because the tests list and compare the files in dir, while tmp must be empty of
  // files at the end; temporaries dropped into dir would blur both checks.
  TempDir dir, tmp;
  void TearDown() override {
    EXPECT_EQ(run_shell("find " + q(tmp.path()) + " -type f").out, "") << "temporaries left";
    char own[4096];
    ASSERT_EQ(morvek_sys_tmpdir(own, sizeof own), 0);
    // The folder may hold other files, so only names with the morvek_pdf_ prefix count. grep
    // prints nothing when there is no match, which makes an empty output the passing case.
    EXPECT_EQ(run_shell("ls -A " + q(own) + " | grep morvek_pdf_").out, "") << "temporaries left";
  }
  // Runs cmd with dir as its working folder, so tests can name their files without a path. The
  // parts are joined with &&, so cmd is not started if the cd fails.
  testkit::RunResult sh(const std::string &cmd) {
    return run_shell("cd " + q(dir.path()) + " && export TMPDIR=" + q(tmp.path()) + " && " + cmd);
  }
  // Gives back the full path, which library calls need because they run in the test process and
  // not in dir. Commands passed to sh can use the bare name.
  std::string file(const std::string &name, const std::string &bytes) {
    testkit::write_file(dir.file(name), bytes);
    return dir.file(name);
  }
};

// An open document over bytes written to the test's folder.
struct Doc {
  // The destructor body runs before the members are destroyed, so the document is closed while its
  // arena still exists. Moving the arena out of this struct would mean keeping that order by hand.
  morvek_arena_ptr arena{morvek_arena_new(0)};
  morvek_pdf_doc_t *doc = nullptr;
  int rc = 0;
  // A constructor cannot use ASSERT, which returns from the function, so the result is kept in rc
  // for the test to check before it touches doc.
  explicit Doc(const std::string &path) { rc = morvek_pdf_open(path.c_str(), arena.get(), &doc); }
  ~Doc() { morvek_pdf_close(doc); }
  // The extracted file's bytes (then removed), or "rc=N".
  std::string extract(size_t page, size_t index, bool raw, std::string *name = nullptr) {
    char *path = nullptr;
    int r = raw ? morvek_pdf_extract_image_raw(doc, page, index, arena.get(), &path)
                : morvek_pdf_extract_image(doc, page, index, arena.get(), &path);
    // Returning the code as text lets one EXPECT_EQ compare either bytes or an error. The two
    // cannot be mixed up, since PNG and JPEG files do not begin with "rc=".
    if (r != 0) return "rc=" + std::to_string(r);
    if (name) *name = path;
    std::string bytes = testkit::read_file(path);
    // The extracted file belongs to the caller. If it stayed, TearDown would find it in the
    // temporary folder and fail the test.
    unlink(path);
    return bytes;
  }
};

std::string image_obj(const std::string &entries, const std::string &data) { return pdfkit::stream(entries, data); }

// One page whose resources name the images given as XObject entries.
std::string page_with(Builder &b, const std::string &xobjects, const std::string &content = "q Q") {
  // The default content draws nothing, so the images in such a page are found through its
  // resources and not through a Do operator.
  int c = b.add(pdfkit::stream("", content));
  return pdfkit::document(b, {"/MediaBox [0 0 200 200] /Resources << /XObject << " + xobjects + " >> >> /Contents " +
                              std::to_string(c) + " 0 R"});
}

// Pixels of a PNG read back through the codec.
std::string png_pixels(const std::string &bytes, uint32_t *w, uint32_t *h, uint32_t *ch) {
  // The decoder reads from a file, so the bytes go through a short-lived folder. If extract
  // returned "rc=N", that text is what gets written here, and the caller sees "bad png" instead of
  // the code.
  TempDir d;
  testkit::write_file(d.file("x.png"), bytes);
  morvek_arena_ptr a(morvek_arena_new(0));
  uint8_t *px = nullptr;
  if (morvek_png_decode_file(d.file("x.png").c_str(), a.get(), w, h, ch, &px) != 0) return "bad png";
  // The samples live in the arena, so they are copied out before it is freed. The length is given
  // because samples may be zero; the cast makes the product size_t wide instead of 32 bits.
  return std::string(reinterpret_cast<char *>(px), static_cast<size_t>(*w) * *h * *ch);
}

TEST_F(Fixture, ListsImagesMasksAndInlineImagesButNotFormContents) {
  Builder b;
  int mask = b.add(image_obj("/Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceGray "
                             "/BitsPerComponent 8",
                             "\x10\x20"));
  // Six bytes make exactly two RGB pixels. The mask hangs on this image by /SMask and is not named
  // in the page's resources, so it can only be found by following that reference.
  int img = b.add(pdfkit::flate("/Type /XObject /Subtype /Image /Width 2 /Height 1 /ColorSpace /DeviceRGB "
                                "/BitsPerComponent 8 /SMask " + std::to_string(mask) + " 0 R",
                                "abcdef"));
  // This image is reachable only through the form's own resources. If the listing walked into
  // forms, the count below would be 5.
  int hidden = b.add(image_obj("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", "x"));
  int form = b.add(pdfkit::stream("/Type /XObject /Subtype /Form /Resources << /XObject << /H " +
                                      std::to_string(hidden) + " 0 R >> >>",
                                  "/H Do"));
  const std::string path = file(
      "a.pdf", page_with(b, "/Im0 " + std::to_string(img) + " 0 R /Fm " + std::to_string(form) + " 0 R",
                         "/Fm Do\nBI /W 2 /H 2 /CS /G /BPC 8 ID \x01\x02\x03\x04\nEI\nBI /W 1 /H 1 /CS /G /BPC 8 "
                         "/F /AHx ID 7f>\nEI Q"));
  Doc d(path);
  ASSERT_EQ(d.rc, 0);
  // The four are Im0, its soft mask and the two inline images, in the order of the table below:
  // each mask follows its image, and inline images come after the resources.
  ASSERT_EQ(morvek_pdf_page_image_count(d.doc, 0), 4u);
  struct Want {
    int64_t w, h;
    const char *kind;
  } want[] = {{2, 1, "rgb"}, {2, 1, "smask"}, {2, 2, "inline"}, {1, 1, "inline"}};
  for (size_t i = 0; i < 4; i++) {
    morvek_pdf_image_info_t info;
    ASSERT_EQ(morvek_pdf_image_info(d.doc, 0, i, &info), 0) << i;
    EXPECT_EQ(info.width, want[i].w);
    EXPECT_EQ(info.height, want[i].h);
    EXPECT_STREQ(info.kind, want[i].kind);
  }
  morvek_pdf_image_info_t info;
  // Index 4 is one past the last image and page 1 is one past the only page. Both give the same
  // code as a null result pointer, while the count, which has no way to return an error, gives 0.
  EXPECT_EQ(morvek_pdf_image_info(d.doc, 0, 4, &info), -22);
  EXPECT_EQ(morvek_pdf_image_info(d.doc, 1, 0, &info), -22);
  EXPECT_EQ(morvek_pdf_image_info(d.doc, 0, 0, nullptr), -22);
  EXPECT_EQ(morvek_pdf_page_image_count(d.doc, 1), 0u);

  uint32_t w = 0, h = 0, ch = 0;
  EXPECT_EQ(png_pixels(d.extract(0, 0, false), &w, &h, &ch), "abcdef");
  EXPECT_EQ(ch, 3u);
  EXPECT_EQ(png_pixels(d.extract(0, 1, false), &w, &h, &ch), "\x10\x20");
  EXPECT_EQ(png_pixels(d.extract(0, 2, false), &w, &h, &ch), "\x01\x02\x03\x04");
  EXPECT_EQ(w, 2u);
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(ch, 1u);
  // The second inline image has a filter. It is listed with its size all the same, but extraction
  // refuses it.
  EXPECT_EQ(d.extract(0, 3, false), "rc=-1156");
}

TEST_F(Fixture, IndirectAndInheritedResourcesAreListed) {
  Builder b;
  int img = b.add(image_obj("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", "x"));
  // Two references lie between the page and its image: /Resources points to res, and /XObject
  // inside it points to xo. Both must be resolved for /A to be found.
  int xo = b.add("<< /A " + std::to_string(img) + " 0 R >>");
  int res = b.add("<< /XObject " + std::to_string(xo) + " 0 R >>");
  int c = b.add(pdfkit::stream("", "/A Do BI /W 1 /H 1 /CS /G /BPC 8 ID z\nEI"));
  const std::string own = "/Resources " + std::to_string(res) + " 0 R /Contents " + std::to_string(c) + " 0 R";
  const std::string inherit = "/Contents " + std::to_string(c) + " 0 R";
  // Copied before document gets b, so both files start from the same objects and the numbers
  // already written into own and inherit hold in each.
  Builder b2 = b;
  Doc d1(file("ind.pdf", pdfkit::document(b, {own})));
  ASSERT_EQ(d1.rc, 0);
  EXPECT_EQ(morvek_pdf_page_image_count(d1.doc, 0), 2u);
  // Here the page has no /Resources of its own; the entry is handed to document as its extra
  // argument, for the page to inherit.
  Doc d2(file("inh.pdf", pdfkit::document(b2, {inherit}, "/Resources " + std::to_string(res) + " 0 R")));
  ASSERT_EQ(d2.rc, 0);
  EXPECT_EQ(morvek_pdf_page_image_count(d2.doc, 0), 2u);
  // A PNG starts with the byte 0x89 followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(d2.extract(0, 0, false).substr(1, 3), "PNG");
}

TEST_F(Fixture, RefusedAndShortImages) {
  // Two codes are told apart: -1156 for a form that is not supported and -1153 for too little
  // data. The 2 by 2 gray image needs 4 bytes and has 3. The 16-bit row has its full 4 bytes and
  // the 1-bit row its full byte, so those are refused for their depth and not for their length.
  struct Case {
    const char *entries;
    std::string data;
    const char *kind;
    const char *result;
  } cases[] = {
      {"/Width 2 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 16", "abcd", "gray", "rc=-1156"},
      {"/Width 8 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 1", "a", "gray", "rc=-1156"},
      {"/Width 1 /Height 1 /ColorSpace [/DeviceN [/A] /DeviceGray 5 0 R] /BitsPerComponent 8", "a", "", "rc=-1156"},
      {"/Width 1 /Height 1 /ColorSpace [/Separation /A /DeviceGray 5 0 R] /BitsPerComponent 8", "a", "", "rc=-1156"},
      {"/Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8", "abc", "gray", "rc=-1153"},
      {"/Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /LZWDecode", "a", "gray", "rc=-1156"},
      {"/Width 1 /Height 1 /ColorSpace [/Indexed /DeviceRGB 0 <>] /BitsPerComponent 8", "\0", "indexed", "rc=-1156"},
      {"/Width 0 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", "a", "gray", "rc=-1156"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entries);
    Builder b;
    int img = b.add(image_obj(std::string("/Subtype /Image ") + c.entries, c.data));
    Doc d(file("r.pdf", page_with(b, "/I " + std::to_string(img) + " 0 R")));
    ASSERT_EQ(d.rc, 0);
    morvek_pdf_image_info_t info;
    // The listing must succeed even for images that cannot be extracted, zero width included.
    // Colour spaces that are not recognised get an empty kind instead of an error.
    ASSERT_EQ(morvek_pdf_image_info(d.doc, 0, 0, &info), 0);
    EXPECT_STREQ(info.kind, c.kind);
    EXPECT_EQ(d.extract(0, 0, false), c.result);
  }
}

TEST_F(Fixture, IndexedTablesInEveryFormAndCmyk) {
  // Entry 0 red, entry 1 green; index 5 lies past the table and is black.
  const std::string table("\xFF\x00\x00\x00\xFF\x00", 6);
  Builder b;
  // The table stream goes into the shared builder first, so its object number can be written into
  // the third colour space and stays right in each copy made in the loop.
  int tstream = b.add(pdfkit::flate("", table));
  // The same six bytes in three spellings: a hex string, a literal string with octal escapes, and
  // a compressed stream behind a reference. The 1 is the highest index, so the table has two
  // entries of three bytes.
  const std::string spaces[] = {
      "[/Indexed /DeviceRGB 1 <FF0000 00FF00>]",
      "[/Indexed /DeviceRGB 1 (\\377\\000\\000\\000\\377\\000)]",
      "[/Indexed /DeviceRGB 1 " + std::to_string(tstream) + " 0 R]",
  };
  // The samples 0, 1 and 5 must become FF0000, 00FF00 and 000000. An index past the table must
  // neither fail nor read beyond its end.
  const std::string rgb("\xFF\x00\x00\x00\xFF\x00\x00\x00\x00", 9);
  for (const std::string &cs : spaces) {
    SCOPED_TRACE(cs);
    Builder bb = b;
    int img = bb.add(image_obj("/Subtype /Image /Width 3 /Height 1 /BitsPerComponent 8 /ColorSpace " + cs,
                               std::string("\x00\x01\x05", 3)));
    Doc d(file("i.pdf", page_with(bb, "/I " + std::to_string(img) + " 0 R")));
    ASSERT_EQ(d.rc, 0);
    uint32_t w = 0, h = 0, ch = 0;
    EXPECT_EQ(png_pixels(d.extract(0, 0, false), &w, &h, &ch), rgb);
  }
  // CMYK: pure cyan, and full black.
  Builder bc;
  int img = bc.add(image_obj("/Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceCMYK",
                             std::string("\xFF\x00\x00\x00\x00\x00\x00\xFF", 8)));
  Doc d(file("c.pdf", page_with(bc, "/I " + std::to_string(img) + " 0 R")));
  uint32_t w = 0, h = 0, ch = 0;
  // Full cyan takes away all red and leaves green and blue, so FF 00 00 00 becomes 00 FF FF. Full
  // black gives 00 00 00 whatever the other inks are.
  EXPECT_EQ(png_pixels(d.extract(0, 0, false), &w, &h, &ch), std::string("\x00\xFF\xFF\x00\x00\x00", 6));
}

TEST_F(Fixture, FilterChainsWithPredictors) {
  // Flate with a PNG Up predictor on every row, once alone and once behind
  // ASCIIHex in an array (which the array path refuses: only Flate chains).
  const std::string rows("\x02\x01\x02\x02\x01\x01", 6);  // two rows of 2 gray samples
  Builder b;
  // With /Columns 2 and one 8-bit sample per pixel, a row is one filter byte and two samples, so
  // the six bytes above are two whole rows.
  int a = b.add(pdfkit::stream("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                               "/Filter [/FlateDecode] /DecodeParms [<< /Predictor 12 /Columns 2 >>]",
                               pdfkit::zlib(rows)));
  int c = b.add(pdfkit::stream("/Subtype /Image /Width 2 /Height 2 /ColorSpace /DeviceGray /BitsPerComponent 8 "
                               "/Filter [/ASCIIHexDecode /FlateDecode]",
                               "00>"));
  Doc d(file("f.pdf", page_with(b, "/A " + std::to_string(a) + " 0 R /C " + std::to_string(c) + " 0 R")));
  uint32_t w = 0, h = 0, ch = 0;
  // Filter type 2 adds the byte above. The first row has zeros above it and stays 1, 2; the second
  // is 1+1 and 1+2, so 2, 3.
  EXPECT_EQ(png_pixels(d.extract(0, 0, false), &w, &h, &ch), std::string("\x01\x02\x02\x03", 4));
  EXPECT_EQ(d.extract(0, 1, false), "rc=-1156");
}

TEST_F(Fixture, JpegImagesRawAndDecoded) {
  MORVEK_NEED_PEER("convert");
  // Two baseline pictures with the same content: b.jpg, whose bytes are used as RGB, and k.jpg in
  // CMYK. The size must match the /Width and /Height written by hand below.
  ASSERT_EQ(sh("convert -size 40x30 plasma:fractal -depth 8 -interlace none b.jpg && convert b.jpg -colorspace CMYK "
               "k.jpg").status,
            0);
  const std::string rgb = testkit::read_file(dir.file("b.jpg")), cmyk = testkit::read_file(dir.file("k.jpg"));
  Builder b;
  int i1 = b.add(image_obj("/Subtype /Image /Width 40 /Height 30 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
                           "/Filter /DCTDecode",
                           rgb));
  // The JPEG is wrapped in Flate. Raw extraction has to undo that outer layer and stop there,
  // giving back the JPEG file as it was.
  int i2 = b.add(image_obj("/Subtype /Image /Width 40 /Height 30 /ColorSpace /DeviceCMYK /BitsPerComponent 8 "
                           "/Filter [/FlateDecode /DCTDecode]",
                           pdfkit::zlib(cmyk)));
  // An indexed colour space does not go with JPEG data here, so even the raw way, which would not
  // need to decode any pixels, refuses this image.
  int i3 = b.add(image_obj("/Subtype /Image /Width 40 /Height 30 /ColorSpace [/Indexed /DeviceRGB 1 <00>] "
                           "/BitsPerComponent 8 /Filter /DCTDecode",
                           rgb));
  Doc d(file("j.pdf", page_with(b, "/A " + std::to_string(i1) + " 0 R /B " + std::to_string(i2) + " 0 R /C " +
                                       std::to_string(i3) + " 0 R")));
  std::string n1, n2;
  EXPECT_EQ(d.extract(0, 0, true, &n1), rgb);
  // Extracting the same image twice must give two different names, although the first file is
  // already gone, so callers do not overwrite each other's results.
  EXPECT_EQ(d.extract(0, 0, true, &n2), rgb);
  EXPECT_NE(n1, n2);
  EXPECT_EQ(n1.substr(n1.size() - 4), ".jpg");
  EXPECT_EQ(d.extract(0, 1, true), cmyk);
  // The same CMYK JPEG that comes out raw is refused when pixels are asked for.
  EXPECT_EQ(d.extract(0, 1, false), "rc=-1156");
  EXPECT_EQ(d.extract(0, 2, true), "rc=-1156");
  uint32_t w = 0, h = 0, ch = 0;
  // Only the shape is checked. The picture is random and JPEG is lossy, so there are no expected
  // samples to compare with.
  png_pixels(d.extract(0, 0, false), &w, &h, &ch);
  EXPECT_EQ(w, 40u);
  EXPECT_EQ(h, 30u);
  EXPECT_EQ(ch, 3u);
}

// ---- Against poppler ---------------------------------------------------------------

struct Peers : Fixture {
  void SetUp() override {
    Fixture::SetUp();
    // A missing tool fails the test in CI, where it would otherwise go unnoticed, and skips it
    // elsewhere. Either way SetUp returns at once and the test body is not run, while TearDown
    // still is.
    for (const char *t : {"convert", "compare", "img2pdf", "pdfimages", "qpdf"})
      if (!testkit::have_tool(t)) {
        if (testkit::in_ci()) FAIL() << "needs " << t;
        GTEST_SKIP() << "needs " << t;
      }
  }
  // The absolute-error count between two pictures ("0" for equal pixels).
  std::string ae(const std::string &a, const std::string &b) {
    // compare prints its metric on stderr, hence 2>&1, and null: throws away the difference
    // picture. An error message lands in the same string, so it can never pass for "0".
    return sh("compare -metric AE " + q(a) + " " + q(b) + " null: 2>&1").out;
  }
  void make_imgs() {
    // The first page holds an RGB PNG and the second a JPEG, one for each output format. Colour
    // type 2 keeps the PNG from being stored with a palette. ASSERT leaves only this helper, so
    // the caller goes on after a failure.
    ASSERT_EQ(sh("convert -size 120x80 gradient:red-blue -depth 8 -type TrueColor -define png:color-type=2 a.png && "
                 "convert -size 90x60 plasma:fractal -depth 8 -interlace none -quality 85 b.jpg && "
                 "img2pdf a.png b.jpg -o imgs.pdf")
                  .status,
              0);
  }
};

TEST_F(Peers, ListAndExtractMatchPoppler) {
  make_imgs();
  auto ours = sh(M() + " pdfimages -list imgs.pdf");
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ(ours.out,
            " page  index   width  height  type\n"
            "    1      0     120      80  rgb\n"
            "    2      0      90      60  rgb\n");
  // poppler prints two header lines and has more columns; ours has one header line. The awk
  // filters cut both down to page, width and height.
  auto theirs = sh("pdfimages -list imgs.pdf | awk 'NR > 2 { print $1, $4, $5 }'");
  EXPECT_EQ(sh(M() + " pdfimages -list imgs.pdf | awk 'NR > 1 { print $1, $3, $4 }'").out, theirs.out);

  ASSERT_EQ(sh("mkdir o p && pdfimages -all imgs.pdf p/x && pdfimages -png imgs.pdf p/y").status, 0);
  auto r = sh(M() + " pdfimages -all -p imgs.pdf o");
  ASSERT_EQ(r.status, 0) << r.err;
  // With -p the page goes into the name, counted from 1, and the index starts again on each page,
  // while the printed heading counts pages from 0. The JPEG keeps its format because of -all.
  EXPECT_EQ(r.out, "page 0: 1 image(s)\n  o/morvek_img_p001_i000.png\npage 1: 1 image(s)\n  o/morvek_img_p002_i000.jpg\n");
  EXPECT_EQ(sh("cmp o/morvek_img_p002_i000.jpg p/x-001.jpg").status, 0);
  // The JPEG above must match byte for byte, since it is only copied. PNGs are compared by pixels,
  // because two encoders may compress the same samples differently.
  EXPECT_EQ(ae(dir.file("o/morvek_img_p001_i000.png"), dir.file("p/y-000.png")), "0");
  EXPECT_EQ(ae(dir.file("o/morvek_img_p001_i000.png"), dir.file("a.png")), "0");
}

TEST_F(Peers, HandWrittenFilesMatchPopplerPng) {
  // Indexed tables as hex string, literal string and Flate stream, with the
  // resources behind a reference.
  Builder b;
  std::string table;
  // Entry 1 is 60, 205, 16, which is 3C CD 10 in the hex form below. In the literal form the same
  // bytes are <\315\020, as 3C is the character <. All three tables must stay equal when this
  // formula changes.
  for (int i = 0; i < 4; i++) table += std::string{static_cast<char>(i * 60), static_cast<char>(255 - i * 50), '\x10'};
  int ts = b.add(pdfkit::flate("", table));
  std::string idx;
  // 48 samples for the 8 by 6 images, running through indices 0 to 3 so that each table entry is
  // used.
  for (int i = 0; i < 48; i++) idx.push_back(static_cast<char>(i % 4));
  const std::string cs[] = {"[/Indexed /DeviceRGB 3 <00FF10 3CCD10 789B10 B46910>]",
                            "[/Indexed /DeviceRGB 3 (\\000\\377\\020<\\315\\020x\\233\\020\\264i\\020)]",
                            "[/Indexed /DeviceRGB 3 " + std::to_string(ts) + " 0 R]"};
  std::string names;
  int k = 0;
  // The images are named I0 to I2 in the order of the three spellings, so a failing number in the
  // loop at the end points to its colour space.
  for (const std::string &c : cs)
    names += "/I" + std::to_string(k++) + " " +
             std::to_string(b.add(pdfkit::flate("/Subtype /Image /Width 8 /Height 6 /BitsPerComponent 8 /ColorSpace " +
                                                    c,
                                                idx))) +
             " 0 R ";
  int xo = b.add("<< " + names + " >>");
  int res = b.add("<< /XObject " + std::to_string(xo) + " 0 R >>");
  int c = b.add(pdfkit::stream("", "q 8 0 0 6 0 0 cm /I0 Do /I1 Do /I2 Do Q"));
  file("h.pdf", pdfkit::document(b, {"/MediaBox [0 0 100 100] /Resources " + std::to_string(res) + " 0 R /Contents " +
                                     std::to_string(c) + " 0 R"}));
  ASSERT_EQ(sh("mkdir o p && pdfimages -png h.pdf p/y").status, 0);
  auto r = sh(M() + " pdfimages h.pdf o");
  ASSERT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    char ours[64], theirs[64];
    // Without -p our names carry only the running index, which pairs up with the numbers poppler
    // gives to its own files.
    snprintf(ours, sizeof ours, "o/morvek_img_i%03d.png", i);
    snprintf(theirs, sizeof theirs, "p/y-%03d.png", i);
    EXPECT_EQ(ae(dir.file(ours), dir.file(theirs)), "0");
  }
}

TEST_F(Peers, NamesCountTheRunAndOutputsAreReplacedWhole) {
  // Two pages of two images each: the second page's images join the first's.
  Builder b;
  int g1 = b.add(image_obj("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", "a"));
  int g2 = b.add(image_obj("/Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8", "b"));
  const std::string res = "/Resources << /XObject << /A " + std::to_string(g1) + " 0 R /B " + std::to_string(g2) +
                          " 0 R >> >>";
  // Both pages use the same resources, so the two images are extracted once for each page and the
  // run ends with four files.
  file("four.pdf", pdfkit::document(b, {res, res}));
  ASSERT_EQ(sh("mkdir o").status, 0);
  auto r = sh(M() + " pdfimages four.pdf o");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "page 0: 2 image(s)\n  o/morvek_img_i000.png\n  o/morvek_img_i001.png\n"
            "page 1: 2 image(s)\n  o/morvek_img_i002.png\n  o/morvek_img_i003.png\n");
  // The index belongs to the run and not to the document: starting at the second page still begins
  // with i000 and replaces the files of the run before.
  r = sh(M() + " pdfimages -f 2 four.pdf o");
  EXPECT_EQ(r.out, "page 1: 2 image(s)\n  o/morvek_img_i000.png\n  o/morvek_img_i001.png\n");
  // A first page past the end is no error; there is simply nothing to do.
  r = sh(M() + " pdfimages -f 5 four.pdf o");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");

  // A replaced file keeps its mode; a new one takes 0666 less the umask.
  chmod(dir.file("o/morvek_img_i000.png").c_str(), 0640);
  // 0666 with the bits of 027 taken away is 0640. The umask is set in the shell of this one
  // command and does not reach the test process.
  ASSERT_EQ(sh("rm o/morvek_img_i001.png && umask 027 && " + M() + " pdfimages four.pdf o").status, 0);
  struct stat st;
  ASSERT_EQ(stat(dir.file("o/morvek_img_i000.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(stat(dir.file("o/morvek_img_i001.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A write cut by the file-size limit leaves the old file and no temporary.
  testkit::write_file(dir.file("o/morvek_img_i000.png"), "old");
  ASSERT_EQ(sh("convert -size 300x300 plasma:fractal -depth 8 -type TrueColor -define png:color-type=2 big.png && "
               "img2pdf big.png -o big.pdf")
                .status,
            0);
  // The parentheses keep the limit inside a subshell. A random 300 by 300 picture compresses
  // badly, so its PNG is far larger than the few blocks allowed.
  r = sh("(ulimit -f 4; " + M() + " pdfimages big.pdf o)");
  // An image that cannot be written is reported on stderr, but the command goes on and ends with
  // 0. It must also outlive the signal that the system sends when the limit is passed.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.rfind("morvek pdfimages: ", 0), 0u) << r.err;
  EXPECT_EQ(testkit::read_file(dir.file("o/morvek_img_i000.png")), "old");
  // grep -c prints 0 but exits with 1 when nothing matches, so the output is checked and not the
  // status. -A makes ls show hidden names too.
  EXPECT_EQ(sh("ls -A o | grep -c tmp").out, "0\n");
}

TEST_F(Peers, BadInputAndOutput) {
  make_imgs();
  // The user password is empty and the owner password is own. Opening is still refused, with -1157
  // and not the -1150 of a file that is no PDF.
  ASSERT_EQ(sh("qpdf --encrypt '' own 256 -- imgs.pdf f.pdf").status, 0);
  // Status 2 is for a wrong command line and 1 for a failure while working. /dev/full accepts
  // opening but fails each write with a full disk, which tests that errors on stdout are noticed.
  struct Case {
    const char *args;
    int status;
    const char *err;
  } cases[] = {
      {"f.pdf", 1, "morvek pdfimages: cannot open 'f.pdf' (rc=-1157)\n"},
      {"-list f.pdf", 1, "morvek pdfimages: cannot open 'f.pdf' (rc=-1157)\n"},
      {"a.png", 1, "morvek pdfimages: cannot open 'a.png' (rc=-1150)\n"},
      {"", 2, "usage: morvek pdfimages [-all] [-list] [-p]\n"},
      {"-f 0 imgs.pdf", 2, "morvek pdfimages: -f must be >= 1\n"},
      {"imgs.pdf -f", 2, "usage: morvek pdfimages"},
      {"-x imgs.pdf", 2, "morvek pdfimages: unknown option '-x'\n"},
      {"-list imgs.pdf > /dev/full", 1, "morvek pdfimages: write error: No space left on device\n"},
      {"imgs.pdf > /dev/full", 1, "morvek pdfimages: write error: No space left on device\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    auto r = sh(M() + " pdfimages " + c.args);
    EXPECT_EQ(r.status, c.status);
    // rfind with position 0 asks whether the text starts with c.err, so a table row may give just
    // the first line of a longer message.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  auto h = sh(M() + " pdfimages --help");
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("usage: morvek pdfimages [-all]", 0), 0u);
  // A run without an output folder writes into the working folder. With -f the removal also
  // succeeds when there is nothing to remove.
  EXPECT_EQ(sh("rm -f morvek_img_*").status, 0);
}

TEST_F(Peers, CutAndFlippedFilesNeverCrash) {
  make_imgs();
  const std::string good = testkit::read_file(dir.file("imgs.pdf"));
  ASSERT_EQ(sh("mkdir o").status, 0);
  for (size_t i = 0; i < 48; i++) {
    std::string bad = good;
    // Spreads the damage over the file in a fixed way, so a failure can be repeated. For i = 0 it
    // is byte 13, for i = 1 byte 7932, each taken modulo the size. Odd rounds cut the file there,
    // even rounds flip one bit.
    const size_t at = (i * 7919 + 13) % good.size();
    if (i % 2)
      bad.resize(at);
    else
      bad[at] = static_cast<char>(bad[at] ^ (1 << (i % 8)));
    SCOPED_TRACE(at);
    file("bad.pdf", bad);
    for (const char *args : {"-list bad.pdf", "bad.pdf o", "-all bad.pdf o"}) {
      auto r = sh(M() + " pdfimages " + args);
      // A damaged file may be read or refused. A crash shows up as some other status, since the
      // shell reports death by a signal as a number above 128.
      EXPECT_TRUE(r.status == 0 || r.status == 1) << args << ": " << r.status << r.err;
      // These words are what the undefined-behaviour and address sanitizers print, so in builds
      // that have them a finding fails the test even if the command ends normally.
      EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    }
  }
}

// ---- Image pages of the writer ------------------------------------------------------

struct Pages : Fixture {
  // Writes pages from pictures; "" for success, else "rc=N" of the first failure.
  std::string write(const std::string &out, const std::vector<std::pair<bool, std::string>> &pics) {
    morvek_pdf_writer_t *w = nullptr;
    int rc = morvek_pdf_writer_open(&w, out.c_str());
    if (rc) return "rc=" + std::to_string(rc);
    for (const auto &[jpeg, path] : pics) {
      rc = jpeg ? morvek_pdf_writer_add_jpeg_page(w, path.c_str()) : morvek_pdf_writer_add_png_page(w, path.c_str());
      if (rc) break;
    }
    // Finish runs only when each page was added, but close runs either way. A writer closed
    // without finish must leave the output path as it was, which the tests with keep.pdf rely on.
    if (rc == 0) rc = morvek_pdf_writer_finish(w);
    morvek_pdf_writer_close(w);
    return rc ? "rc=" + std::to_string(rc) : "";
  }
  std::string png(const std::string &name, uint32_t w, uint32_t h, uint32_t ch) {
    std::string px(static_cast<size_t>(w) * h * ch, '\0');
    // The samples wrap at 256, so byte 19 is 247 and byte 20 is 4. Neighbours differ, which makes
    // shifted or swapped samples visible.
    for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<char>(i * 13);
    std::string p = dir.file(name);
    EXPECT_EQ(morvek_png_encode_file(p.c_str(), w, h, ch, reinterpret_cast<const uint8_t *>(px.data())), 0);
    return p;
  }
};

TEST_F(Pages, PicturesAreScaledCentredAndReadBack) {
  const std::string rgb = png("rgb.png", 100, 50, 3), gray = png("gray.png", 50, 1000, 1);
  ASSERT_EQ(write(dir.file("o.pdf"), {{false, rgb}, {false, gray}}), "");
  const std::string pdf = testkit::read_file(dir.file("o.pdf"));
  // The page is 612 by 792 with a margin of 50, leaving 512 by 692. A 100 by 50 picture is limited
  // by its width: the scale is 5.12, the height 256, and the lower edge (792 - 256) / 2 = 268.
  EXPECT_NE(pdf.find("q\n512 0 0 256 50 268 cm\n/Im1 Do\nQ\n"), std::string::npos);
  // Here the height is the limit: 692 / 1000 = 0.692, so the width is 34.6 and the left edge (612
  // - 34.6) / 2 = 288.7.
  EXPECT_NE(pdf.find("q\n34.6 0 0 692 288.7 50 cm\n/Im1 Do\nQ\n"), std::string::npos);
  // Round trip through our own extraction: the same samples.
  Doc d(dir.file("o.pdf"));
  ASSERT_EQ(d.rc, 0);
  ASSERT_EQ(morvek_pdf_page_count(d.doc), 2u);
  uint32_t w = 0, h = 0, ch = 0;
  std::string back = png_pixels(d.extract(0, 0, false), &w, &h, &ch);
  std::string orig = png_pixels(testkit::read_file(rgb), &w, &h, &ch);
  EXPECT_EQ(back, orig);
  // The outside tools are optional here: without them the test still runs and checks the layout
  // and the samples.
  if (testkit::have_tool("qpdf")) {
    EXPECT_EQ(run_shell("qpdf --check " + q(dir.file("o.pdf"))).status, 0);
  }
  if (testkit::have_tool("pdfimages")) {
    auto l = run_shell("pdfimages -list " + q(dir.file("o.pdf")) + " | awk 'NR > 2 { print $4, $5, $6 }'");
    EXPECT_EQ(l.out, "100 50 rgb\n50 1000 gray\n");
  }
}

TEST_F(Pages, JpegPagesKeepTheirBytesAndBadPicturesFail) {
  MORVEK_NEED_PEER("convert");
  // Besides the good b.jpg this makes a progressive JPEG and a PNG with an alpha channel, two
  // valid pictures that the writer does not take.
  ASSERT_EQ(sh("convert -size 64x48 plasma:fractal -depth 8 -interlace none b.jpg && convert b.jpg -interlace JPEG "
               "prog.jpg && convert -size 8x8 xc:red -alpha set -channel A -evaluate set 50% +channel -depth 8 a.png")
                .status,
            0);
  const std::string jpg = testkit::read_file(dir.file("b.jpg"));
  ASSERT_EQ(write(dir.file("j.pdf"), {{true, dir.file("b.jpg")}}), "");
  Doc d(dir.file("j.pdf"));
  EXPECT_EQ(d.extract(0, 0, true), jpg);
  file("empty.jpg", "");
  file("text.png", "hello, not a picture");
  // Each kind of bad picture has its own code: alpha PNG, progressive JPEG, empty JPEG and text in
  // place of a PNG. The missing file gives the negated ENOENT, -2.
  struct Case {
    bool jpeg;
    std::string path;
    const char *result;
  } cases[] = {
      {false, dir.file("a.png"), "rc=-1162"},      {true, dir.file("prog.jpg"), "rc=-1175"},
      {true, dir.file("empty.jpg"), "rc=-1170"},   {false, dir.file("text.png"), "rc=-1160"},
      {false, dir.file("missing.png"), "rc=-2"},
  };
  testkit::write_file(dir.file("keep.pdf"), "old");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(write(dir.file("keep.pdf"), {{c.jpeg, c.path}}), c.result);
    // The failed picture must not have touched the existing output, so the writer may not truncate
    // the target when it opens.
    EXPECT_EQ(testkit::read_file(dir.file("keep.pdf")), "old");
  }
  EXPECT_EQ(run_shell("ls -A " + q(dir.path()) + " | grep -c tmp").out, "0\n");
}

TEST_F(Pages, PageLimit) {
  const std::string p = png("one.png", 1, 1, 1);
  morvek_pdf_writer_t *w = nullptr;
  ASSERT_EQ(morvek_pdf_writer_open(&w, dir.file("l.pdf").c_str()), 0);
  ASSERT_EQ(morvek_pdf_writer_add_png_page(w, p.c_str()), 0);
  // Setting the count by hand stands for writing that many pages. The limit is the number of pages
  // allowed, so the next one is refused.
  w->page_count = MORVEK_PDF_WRITER_MAX_PAGES;  // as after 100000 pages
  EXPECT_EQ(morvek_pdf_writer_add_png_page(w, p.c_str()), -1159);
  // The path names a PNG, yet the answer is the page limit, so the limit is tested before the
  // picture is judged.
  EXPECT_EQ(morvek_pdf_writer_add_jpeg_page(w, p.c_str()), -1159);
  // Puts back the true count, as one page was added, before the null checks and the close.
  w->page_count = 1;
  EXPECT_EQ(morvek_pdf_writer_add_png_page(nullptr, p.c_str()), -22);
  EXPECT_EQ(morvek_pdf_writer_add_png_page(w, nullptr), -22);
  morvek_pdf_writer_close(w);
}

}  // namespace

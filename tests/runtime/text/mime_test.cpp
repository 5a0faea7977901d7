// MIME detection: real files made by image and audio tools agree with
// `file --mime-type`, and the table rules (extension case, RIFF fallback,
// short files, symbolic links by name, categories) hold.
#include <unistd.h>

#include <string>

#include "runtime/text/mime.h"
#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

// Returns the type `file` prints with its trailing newline and spaces removed, so that it can be
// compared byte for byte with the library's string. The -b option leaves out the file name, and
// shell_quote keeps a path with odd characters as one argument.
std::string file_peer(const std::string &path) {
  auto r = run_shell("file --mime-type -b " + shell_quote(path));
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A small but complete PDF, written by hand so no converter policy is needed.
const char kPdf[] =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
    "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 10 10]>>endobj\n"
    "trailer<</Root 1 0 R>>\n%%EOF\n";

TEST(Mime, AgreesWithFileOnGeneratedSamples) {
  MORVEK_NEED_PEER("file");
  MORVEK_NEED_PEER("convert");
  MORVEK_NEED_PEER("sox");
  testkit::TempDir dir;
  // A row with an empty make has no command to run, so its file must exist before the loop starts.
  struct sample {
    const char *name;
    std::string make;  // shell command run in the folder
    const char *expect;
  };
  const sample samples[] = {
      {"red.png", "convert -size 4x4 xc:red red.png", "image/png"},
      {"red.jpg", "convert -size 4x4 xc:red red.jpg", "image/jpeg"},
      {"red.gif", "convert -size 4x4 xc:red red.gif", "image/gif"},
      {"tone.ogg", "sox -n -r 8000 -c 1 tone.ogg synth 0.1 sine 440", "audio/ogg"},
      {"tone.flac", "sox -n -r 8000 -c 1 tone.flac synth 0.1 sine 440", "audio/flac"},
      // Misnamed on purpose: the bytes decide, not the name.
      {"tone-flac.bin", "sox -n -r 8000 -c 1 -t flac tone-flac.bin synth 0.1 sine 440", "audio/flac"},
      {"doc.pdf", "", "application/pdf"},
  };
  // doc.pdf is the one row with an empty command, so its bytes are written here, ahead of the
  // loop.
  testkit::write_file(dir.file("doc.pdf"), kPdf);
  for (const sample &s : samples) {
    SCOPED_TRACE(s.name);
    if (!s.make.empty()) {
      // The commands name their output relatively, so the cd puts every sample in the temporary
      // directory. The && makes a failed cd show up in the status as well.
      auto r = run_shell("cd " + shell_quote(dir.path()) + " && " + s.make);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    std::string path = dir.file(s.name);
    const char *got = morvek_mime_detect_file(path.c_str());
    // This has to be an ASSERT: building a std::string from a null pointer below would be
    // undefined.
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, s.expect);
    // The fixed expectation and the peer are checked apart, so a failure tells a wrong table entry
    // from a disagreement with the installed `file`.
    EXPECT_EQ(std::string(got), file_peer(path));
  }
}

TEST(Mime, SniffTable) {
  struct tc {
    std::string bytes;
    const char *expect;  // NULL: not recognised
  };
  // Rows that need bytes after a NUL pass an explicit length, because a std::string built from a
  // plain literal ends at the first NUL. The ftypmp42 literal is split in two because the "f"
  // would otherwise be read as another hex digit of \x18. The RIFFftypisom row shows that "ftyp"
  // at offset 4 decides even when the text starts with RIFF.
  const tc cases[] = {
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},  // shorter than 12 bytes: sniffed with what it has
      {"GIF87a", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wav"},
      {std::string("RIFF\x10\0\0\0AVI LIST", 16), nullptr},
      {std::string("RIFFftypisom", 12), "video/mp4"},
      {std::string("\0\0\0\x18" "ftypmp42", 12), "video/mp4"},
      {"BMxxxx", "image/bmp"},
      {"%PDF-1.7", "application/pdf"},
      {"fLaC\0\0\0\x22", "audio/flac"},
      {"OggS", "audio/ogg"},
      {"ID3\x04", "audio/mpeg"},
      {"\xFF\xFB\x90", "audio/mpeg"},
      {"\x1A\x45\xDF\xA3", "video/webm"},
      {"RIFF", nullptr},  // too short for the RIFF rule, and RIFF rows never match bytewise
      {"hello", nullptr},
  };
  for (const tc &c : cases) {
    SCOPED_TRACE(c.bytes);
    const char *got = morvek_mime_sniff(c.bytes.data(), c.bytes.size());
    // A null expect asks for a null result, not for some default type.
    if (c.expect)
      EXPECT_STREQ(got, c.expect);
    else
      EXPECT_EQ(got, nullptr);
  }
  EXPECT_EQ(morvek_mime_sniff(nullptr, 4), nullptr);
  EXPECT_EQ(morvek_mime_sniff("abc", 0), nullptr);
}

// Only the text after the last dot counts, without regard to case: "pic.png.bak" is looked up as
// "bak" and finds nothing, and a trailing dot leaves no extension at all.
TEST(Mime, Extensions) {
  EXPECT_STREQ(morvek_mime_from_extension("a/b/PIC.PNG"), "image/png");
  EXPECT_EQ(morvek_mime_from_extension("pic.png.bak"), nullptr);
  EXPECT_EQ(morvek_mime_from_extension("noext"), nullptr);
  EXPECT_EQ(morvek_mime_from_extension("trailing."), nullptr);
  EXPECT_STREQ(morvek_mime_from_extension("x.Jpeg"), "image/jpeg");
  EXPECT_STREQ(morvek_mime_from_extension("clip.opus"), "audio/ogg");
  // Several extensions can share one type, and the reverse lookup gives one fixed choice: .jpeg
  // also maps to image/jpeg and .opus to audio/ogg, yet the answers are .jpg and .ogg. Unlike the
  // extension lookup, this one is case sensitive.
  EXPECT_STREQ(morvek_mime_extension_for("image/jpeg"), ".jpg");
  EXPECT_STREQ(morvek_mime_extension_for("audio/ogg"), ".ogg");
  EXPECT_EQ(morvek_mime_extension_for("IMAGE/JPEG"), nullptr);
  EXPECT_EQ(morvek_mime_extension_for(nullptr), nullptr);
}

TEST(Mime, DetectFileFallbacksAndLinks) {
  testkit::TempDir dir;
  // Bytes win over the name.
  testkit::write_file(dir.file("looks.png"), "%PDF-1.4\n");
  EXPECT_STREQ(morvek_mime_detect_file(dir.file("looks.png").c_str()), "application/pdf");
  // Unrecognised RIFF form: the extension answers.
  testkit::write_file(dir.file("movie.avi"), std::string("RIFF\x10\0\0\0AVI LIST", 16));
  // SniffTable shows that these same 16 bytes sniff as null, so the answer can only come from
  // ".avi".
  EXPECT_STREQ(morvek_mime_detect_file(dir.file("movie.avi").c_str()), "video/x-msvideo");
  testkit::write_file(dir.file("short.bin"), "\xFF\xD8\xFF");
  // Three bytes are enough here, and the .bin name shows that the type came from them.
  EXPECT_STREQ(morvek_mime_detect_file(dir.file("short.bin").c_str()), "image/jpeg");
  // Empty and missing files fall back to the extension.
  testkit::write_file(dir.file("empty.md"), "");
  EXPECT_STREQ(morvek_mime_detect_file(dir.file("empty.md").c_str()), "text/markdown");
  EXPECT_STREQ(morvek_mime_detect_file(dir.file("missing.csv").c_str()), "text/csv");
  EXPECT_EQ(morvek_mime_detect_file(dir.file("missing").c_str()), nullptr);
  EXPECT_EQ(morvek_mime_detect_file(""), nullptr);
  EXPECT_EQ(morvek_mime_detect_file(nullptr), nullptr);
  // A link is classified by its own name, never by what it points at.
  testkit::write_file(dir.file("real.png"), "\x89PNG\r\n\x1a\n0000");
  // The target holds a PNG signature while the first link is called .gif, so following the link
  // would give image/png and show up at once. The second link has no extension and must give null.
  ASSERT_EQ(symlink(dir.file("real.png").c_str(), dir.file("link.gif").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("real.png").c_str(), dir.file("link").c_str()), 0);
  EXPECT_STREQ(morvek_mime_detect_file(dir.file("link.gif").c_str()), "image/gif");
  EXPECT_EQ(morvek_mime_detect_file(dir.file("link").c_str()), nullptr);
}

TEST(Mime, Categories) {
  struct tc {
    const char *mime;
    morvek_mime_category_t cat;
  };
  // The "application/pdfx" row guards against matching document types by a bare prefix. Null and
  // empty input are valid and land in OTHER.
  const tc cases[] = {
      {"image/png", MORVEK_MIME_IMAGE},
      {"audio/flac", MORVEK_MIME_AUDIO},
      {"video/webm", MORVEK_MIME_VIDEO},
      {"text/csv", MORVEK_MIME_TEXT},
      {"application/pdf", MORVEK_MIME_DOCUMENT},
      {"application/rtf", MORVEK_MIME_DOCUMENT},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", MORVEK_MIME_DOCUMENT},
      {"application/vnd.oasis.opendocument.text", MORVEK_MIME_DOCUMENT},
      {"application/json", MORVEK_MIME_OTHER},
      {"application/pdfx", MORVEK_MIME_OTHER},
      {"", MORVEK_MIME_OTHER},
      {nullptr, MORVEK_MIME_OTHER},
  };
  for (const tc &c : cases) EXPECT_EQ(morvek_mime_category(c.mime), c.cat) << (c.mime ? c.mime : "(null)");
}

}  // namespace

// MIME detection from leading bytes and extensions, over two fixed tables.
// It reads at most 12 bytes of a file and never follows a symbolic link in
// the last path component.
#include "runtime/text/mime.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace {

// The text of both tables is inline (no pointers), so they need no
// relocation at start-up; answers point into the rows.
struct ext_row {
  // Fixed arrays keep the text in the row, so an entry must fit with its NUL: at most 7 characters
  // here and 79 in `mime`. The .pptx type, at 73, is the longest.
  char ext[8];
  char mime[80];
};

// Row order matters where types repeat: morvek_mime_extension_for takes the first match, so
// image/jpeg gives ".jpg" and audio/ogg gives ".ogg". Put the preferred extension first.
static const ext_row s_extensions[] = {
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".bmp", "image/bmp"},
    {".svg", "image/svg+xml"},
    {".tiff", "image/tiff"},
    {".tif", "image/tiff"},
    {".pdf", "application/pdf"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".rtf", "application/rtf"},
    {".wav", "audio/wav"},
    {".wave", "audio/wav"},
    {".mp3", "audio/mpeg"},
    {".flac", "audio/flac"},
    {".ogg", "audio/ogg"},
    {".oga", "audio/ogg"},
    {".opus", "audio/ogg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".weba", "audio/webm"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".webm", "video/webm"},
    {".mkv", "video/x-matroska"},
    {".avi", "video/x-msvideo"},
    {".mov", "video/quicktime"},
    {".txt", "text/plain"},
    {".csv", "text/csv"},
    {".md", "text/markdown"},
    {".html", "text/html"},
    {".htm", "text/html"},
    {".json", "application/json"},
    {".xml", "application/xml"},
};

// `len` is stored because RIFF signatures contain zero bytes, where strlen would stop after 4 of
// the 12.
struct sig_row {
  char mime[20];
  char sig[16];
  size_t len;
  bool riff;  // RIFF rows are decided in code: their size field varies
};

static const sig_row s_signatures[] = {
    {"image/png", "\x89PNG\r\n\x1a\n", 8, false},
    {"image/jpeg", "\xFF\xD8\xFF", 3, false},
    {"image/gif", "GIF8", 4, false},
    {"image/webp", "RIFF\0\0\0\0WEBP", 12, true},
    {"image/bmp", "BM", 2, false},
    {"application/pdf", "%PDF-", 5, false},
    {"audio/wav", "RIFF\0\0\0\0WAVE", 12, true},
    {"audio/flac", "fLaC", 4, false},
    {"audio/ogg", "OggS", 4, false},
    {"audio/mpeg", "ID3", 3, false},
    {"audio/mpeg", "\xFF\xFB", 2, false},
    {"video/webm", "\x1A\x45\xDF\xA3", 4, false},
};

// substr clamps to the end of `s`, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

const char *morvek_mime_sniff(const void *bytes, size_t len) {
  if (!bytes || len == 0) return nullptr;
  std::string_view b(static_cast<const char *>(bytes), len);
  // The 12-byte minimum keeps the substr calls at offsets 4 and 8 in range. Bytes 4 to 7 of a RIFF
  // file hold its size, so the format name is read from byte 8.
  if (len >= 12 && starts(b, "RIFF")) {
    if (b.substr(8, 4) == "WEBP") return "image/webp";
    if (b.substr(8, 4) == "WAVE") return "audio/wav";
    if (b.substr(4, 4) == "ftyp") return "video/mp4";
  } else if (len >= 8 && b.substr(4, 4) == "ftyp") {
    // The first four bytes are the box size, so the box type starts at byte 4. The brand after it
    // is not examined.
    return "video/mp4";
  }
  for (const sig_row &row : s_signatures) {
    // The length test must precede memcmp: a 5-byte input skips the 8-byte PNG row but can still
    // match "%PDF-".
    if (row.riff || row.len > len) continue;
    if (memcmp(b.data(), row.sig, row.len) == 0) return row.mime;
  }
  return nullptr;
}

const char *morvek_mime_from_extension(const char *path) {
  if (!path) return nullptr;
  // The search covers the whole path: "a.tar.PNG" yields ".PNG" and matches, while "/x.d/file"
  // yields ".d/file" and matches no row.
  const char *dot = strrchr(path, '.');
  if (!dot || dot[1] == '\0') return nullptr;
  for (const ext_row &row : s_extensions) {
    if (strcasecmp(dot, row.ext) == 0) return row.mime;
  }
  return nullptr;
}

const char *morvek_mime_detect_file(const char *path) {
  if (!path || !*path) return nullptr;
  unsigned char head[12];
  ssize_t got = 0;
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. A failed open falls through to the extension.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    // Short reads are possible on pipes and special files; take what arrives.
    while (got < static_cast<ssize_t>(sizeof head)) {
      ssize_t n = read(fd, head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      // End of file and read errors both stop here, keeping the bytes already gathered.
      if (n <= 0) break;
      got += n;
    }
    close(fd);
  }
  if (got > 0) {
    // Content wins over the name: PNG bytes in "a.jpg" give image/png. Unrecognised content falls
    // back to the extension.
    if (const char *m = morvek_mime_sniff(head, static_cast<size_t>(got))) return m;
  }
  return morvek_mime_from_extension(path);
}

const char *morvek_mime_extension_for(const char *mime) {
  if (!mime) return nullptr;
  for (const ext_row &row : s_extensions) {
    // This comparison is case-sensitive and covers the whole string, so a type with parameters
    // finds no row.
    if (strcmp(row.mime, mime) == 0) return row.ext;
  }
  return nullptr;
}

morvek_mime_category_t morvek_mime_category(const char *mime) {
  if (!mime || !*mime) return MORVEK_MIME_OTHER;
  std::string_view m(mime);
  if (starts(m, "image/")) return MORVEK_MIME_IMAGE;
  if (starts(m, "audio/")) return MORVEK_MIME_AUDIO;
  if (starts(m, "video/")) return MORVEK_MIME_VIDEO;
  if (starts(m, "text/")) return MORVEK_MIME_TEXT;
  // These are whole-string matches; other application types, such as application/json, reach the
  // later tests and end as OTHER.
  if (m == "application/pdf" || m == "application/rtf") return MORVEK_MIME_DOCUMENT;
  // Office families compare a fixed number of leading bytes (44 and 34).
  if (strncmp(mime, "application/vnd.openxmlformats-officedocument.", 44) == 0) return MORVEK_MIME_DOCUMENT;
  if (strncmp(mime, "application/vnd.oasis.opendocument.", 34) == 0) return MORVEK_MIME_DOCUMENT;
  return MORVEK_MIME_OTHER;
}

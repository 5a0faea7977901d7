// The image engine's catalogues: format recognition from the first bytes or
// the extension, the colour models and filters with their names, and what
// each format can decode and encode. Pure lookups over static tables.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "image/image.h"

namespace {

// One format's abilities. In channel_mask, BMP's 0x1A is binary 11010: bits 1, 3 and 4 are set, so
// its encoder takes 1, 3 or 4 channels. A mask of 0 accepts nothing.
struct format_row {
  const char *name;
  const char *ext[2];
  bool decodable;
  unsigned channel_mask;  // bit n: the encoder takes n channels
  int default_channels;
};

// Indexed by format id.
const format_row s_formats[] = {
    {"unknown", {nullptr, nullptr}, false, 0, 0},
    {"png", {"png", nullptr}, true, 0x1E, 4},
    {"jpeg", {"jpg", "jpeg"}, true, 0x0A, 3},
    {"bmp", {"bmp", nullptr}, true, 0x1A, 4},
    {"gif", {"gif", nullptr}, true, 0x18, 3},
    {"webp", {"webp", nullptr}, true, 0x1E, 4},
    {"svg", {"svg", nullptr}, false, 0, 0},
};
// Taken from the table itself, so the range checks below follow when a row is added.
constexpr int kFormats = static_cast<int>(sizeof s_formats / sizeof s_formats[0]);

struct color_row {
  const char *name;
  int channels;
};

// Indexed by colour-model id.
const color_row s_colors[] = {
    {"unknown", 0}, {"gray", 1}, {"gray_alpha", 2}, {"rgb", 3}, {"rgba", 4}, {"cmyk", 4},
    {"ycbcr", 3},   {"hsv", 3},  {"hsl", 3},        {"lab", 3}, {"indexed", 1},
};
constexpr int kColors = static_cast<int>(sizeof s_colors / sizeof s_colors[0]);

const char *const s_filters[] = {"none", "invert", "grayscale", "sepia", "gamma", "brightness", "contrast",
                                 "threshold"};

const uint8_t s_png_sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

// Signatures at the start of the data are tried first; only then is "<svg" searched for, since
// other text may precede it. A match covers the signature alone, so each codec still has to check
// its own header.
int morvek_img_detect(const uint8_t *b, size_t n) {
  if (!b || n < 2) return MORVEK_IMG_FMT_UNKNOWN;
  if (n >= 8) {
    if (memcmp(b, s_png_sig, 8) == 0) return MORVEK_IMG_FMT_PNG;
    if (b[0] == 0xFF && b[1] == 0xD8) return MORVEK_IMG_FMT_JPEG;
    if (memcmp(b, "GIF", 3) == 0) return MORVEK_IMG_FMT_GIF;
    if (n >= 12 && memcmp(b, "RIFF", 4) == 0 && memcmp(b + 8, "WEBP", 4) == 0) return MORVEK_IMG_FMT_WEBP;
    if (b[0] == 'B' && b[1] == 'M') return MORVEK_IMG_FMT_BMP;
  } else {
    // Under 8 bytes the PNG signature cannot fit, so such a stub is not taken for PNG, while the
    // two-byte marks still decide.
    if (b[0] == 0xFF && b[1] == 0xD8) return MORVEK_IMG_FMT_JPEG;
    if (n >= 6 && memcmp(b, "GIF", 3) == 0) return MORVEK_IMG_FMT_GIF;
    if (b[0] == 'B' && b[1] == 'M') return MORVEK_IMG_FMT_BMP;
    if (n < 4) return MORVEK_IMG_FMT_UNKNOWN;
  }
  // The search stops after 256 bytes, as many as morvek_img_detect_file() reads, so a buffer and a
  // file get the same answer.
  size_t limit = n < 256 ? n : 256;
  for (size_t i = 0; i + 4 <= limit; i++)
    if (memcmp(b + i, "<svg", 4) == 0) return MORVEK_IMG_FMT_SVG;
  return MORVEK_IMG_FMT_UNKNOWN;
}

int morvek_img_detect_file(const char *path) {
  if (!path) return MORVEK_IMG_FMT_UNKNOWN;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MORVEK_IMG_FMT_UNKNOWN;
  uint8_t buf[256];
  size_t got = 0;
  // read() may return less than asked for, so this repeats until the buffer is full. End of file
  // or an error ends it early, and the bytes read so far are judged.
  while (got < sizeof buf) {
    ssize_t r = read(fd, buf + got, sizeof buf - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  return morvek_img_detect(buf, got);
}

const char *morvek_img_format_name(int id) {
  return id >= 0 && id < kFormats ? s_formats[id].name : "unknown";
}

int morvek_img_format_from_ext(const char *path) {
  if (!path) return 0;
  // Only the last path component counts: "a.png/b" has no extension. For "x.tar.PNG" the part
  // after the last dot matches png in either case.
  const char *base = strrchr(path, '/');
  base = base ? base + 1 : path;
  const char *dot = strrchr(base, '.');
  if (!dot) return 0;
  for (int id = 1; id < kFormats; id++)
    for (const char *e : s_formats[id].ext)
      if (e && strcasecmp(dot + 1, e) == 0) return id;
  return 0;
}

// Works because the colour models 1 to 4 have exactly that many channels. Reordering the start of
// s_colors would break it.
int morvek_img_color_from_channels(int channels) { return channels >= 1 && channels <= 4 ? channels : 0; }

int morvek_img_color_channels(int model) { return model > 0 && model < kColors ? s_colors[model].channels : 0; }

const char *morvek_img_color_name(int model) {
  return model > 0 && model < kColors ? s_colors[model].name : "unknown";
}

bool morvek_img_color_has_alpha(int model) {
  return model == MORVEK_IMG_COLOR_GRAY_ALPHA || model == MORVEK_IMG_COLOR_RGBA;
}

int morvek_img_color_from_name(const char *text) {
  if (!text) return 0;
  for (int id = 1; id < kColors; id++)
    if (strcasecmp(text, s_colors[id].name) == 0) return id;
  return 0;
}

const char *morvek_img_filter_name(int id) {
  return id >= 0 && id < static_cast<int>(sizeof s_filters / sizeof s_filters[0]) ? s_filters[id] : "none";
}

bool morvek_img_format_decodable(int id) { return id > 0 && id < kFormats && s_formats[id].decodable; }

// The range check on channels keeps the shift valid. For GIF, 0x18 >> 3 is 3, whose low bit
// accepts 3 channels; 0x18 >> 1 is 12, which refuses 1.
bool morvek_img_format_accepts_channels(int id, int channels) {
  return id > 0 && id < kFormats && channels >= 1 && channels <= 4 && (s_formats[id].channel_mask >> channels & 1);
}

int morvek_img_format_default_channels(int id) {
  return id > 0 && id < kFormats ? s_formats[id].default_channels : 0;
}

// Takes the name or an extension, so "jpeg" and "jpg" give the same id. Unlike in
// morvek_img_format_from_ext(), "svg" is not found, because the range ends at WEBP.
int morvek_img_format_from_name(const char *text) {
  if (!text) return 0;
  for (int id = MORVEK_IMG_FMT_PNG; id <= MORVEK_IMG_FMT_WEBP; id++) {
    if (strcasecmp(text, s_formats[id].name) == 0) return id;
    for (const char *e : s_formats[id].ext)
      if (e && strcasecmp(text, e) == 0) return id;
  }
  return 0;
}

// Failure is -1 here and not 0, since 0 is the row of "none" in s_filters.
int morvek_img_filter_from_name(const char *text) {
  if (!text) return -1;
  for (int id = MORVEK_IMG_FILTER_INVERT; id < static_cast<int>(sizeof s_filters / sizeof s_filters[0]); id++)
    if (strcasecmp(text, s_filters[id]) == 0) return id;
  return -1;
}

// "#ff8000" gives 255, 128, 0. "#fff" fails: the first two parts use up its digits and the third
// finds none. The results are written only when all three parts were read.
bool morvek_img_parse_color(const char *text, uint8_t *r, uint8_t *g, uint8_t *b) {
  if (!text || !r || !g || !b) return false;
  if (*text == '#') text++;
  unsigned v[3];
  if (sscanf(text, "%2x%2x%2x", &v[0], &v[1], &v[2]) != 3) return false;
  *r = static_cast<uint8_t>(v[0]);
  *g = static_cast<uint8_t>(v[1]);
  *b = static_cast<uint8_t>(v[2]);
  return true;
}

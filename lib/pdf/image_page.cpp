// Image pages of the PDF writer: one picture per page, scaled to fit inside
// the margins and centred. PNG, BMP and GIF files are decoded and stored as
// Flate-compressed samples; baseline JPEG files are stored as they are.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "compress/zlib.h"
#include "image/image.h"
#include "image/jpeg.h"
#include "image/png.h"
#include "pdf/pdf.h"

namespace {

// 2^28, the ceiling for the pixels and samples of a picture and for the bytes of a JPEG file taken
// into memory.
constexpr uint64_t kMaxSamples = 268435456;

// unique_ptr skips its deleter for a null pointer, so fclose is not reached after a failed fopen.
struct file_closer {
  void operator()(FILE *f) const { fclose(f); }
};

// Width and height are bounded before they are multiplied, so w * h stays within 2^56 and cannot
// wrap. 20000 x 10000 gray is 200000000 samples and passes; the same picture in RGB is 600000000
// and is refused.
bool sizes_ok(uint64_t w, uint64_t h, uint64_t channels) {
  return w <= kMaxSamples && h <= kMaxSamples && w * h <= kMaxSamples && w * h * channels <= kMaxSamples;
}

// Page, content and image objects for one picture of w x h samples.
int write_image_page(morvek_pdf_writer_t *w, uint32_t width, uint32_t height, const char *dict, const uint8_t *data,
                     size_t len) {
  // The page dictionary below names object 3 as its font even though no text is drawn, so this
  // must succeed before the page is written.
  int rc = morvek_pdf_writer_ensure_helvetica(w);
  if (rc) return rc;
  // Three consecutive numbers are taken at once: n for the page, n + 1 for its content, n + 2 for
  // the image. They stay taken when a later write fails.
  const int n = w->next_object;
  w->next_object += 3;
  const double W = w->page_width, H = w->page_height, M = w->margin;
  // Width is fitted first, and height takes over if it would overflow. On a 600 x 800 page with
  // margin 50, a 1000 x 2000 picture starts at s = 0.5, is 1000 high against 700, and drops to
  // 0.35: 350 x 700 at (125, 50). Small pictures are enlarged the same way. Callers have ruled out
  // zero sizes.
  double s = (W - 2 * M) / width;
  if (height * s > H - 2 * M) s = (H - 2 * M) / height;
  const double dw = width * s, dh = height * s;
  const double x = (W - dw) / 2, y = (H - dh) / 2;

  rc = morvek_pdf_writer_write_stream(w, n + 2, dict, data, len);
  char content[256];
  // PDF draws an image in a unit square, so the matrix stretches it to dw x dh and moves its lower
  // left corner to (x, y). The returned length leaves out the terminator and serves as both
  // /Length and byte count.
  int cl = snprintf(content, sizeof content, "q\n%g 0 0 %g %g %g cm\n/Im1 Do\nQ\n", dw, dh, x, y);
  char cdict[64];
  snprintf(cdict, sizeof cdict, "<< /Length %d >>\n", cl);
  if (rc == 0)
    rc = morvek_pdf_writer_write_stream(w, n + 1, cdict, reinterpret_cast<const uint8_t *>(content),
                                        static_cast<size_t>(cl));
  char page[320];
  snprintf(page, sizeof page,
           "<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %g %g] /Contents %d 0 R /Resources << /Font << /F1 %d 0 R "
           ">> /XObject << /Im1 %d 0 R >> >> >>",
           2, W, H, n + 1, 3, n + 2);
  // The page goes last, and page_done gets its number only after the image, the content and the
  // page object have all succeeded.
  if (rc == 0) rc = morvek_pdf_writer_mark_object(w, n);
  if (rc == 0) rc = morvek_pdf_writer_write_object(w, n, page);
  if (rc == 0) rc = morvek_pdf_writer_page_done(w, static_cast<uint32_t>(n));
  return rc;
}

}  // namespace

// The decoder is picked from the first bytes of the file; the extension plays no part.
int morvek_pdf_writer_add_png_page(morvek_pdf_writer_t *w, const char *path) {
  if (!path) return MORVEK_PDF_EINVAL;
  int rc = morvek_pdf_writer_page_check(w);
  if (rc) return rc;
  unsigned char sig[8] = {0};
  size_t got = 0;
  {
    std::unique_ptr<FILE, file_closer> f(fopen(path, "rbe"));
    if (!f) return errno ? -errno : MORVEK_PDF_EIO;
    // A short read is no error here: the tests below check got before they look at sig, and a tiny
    // file goes to the PNG decoder.
    got = fread(sig, 1, sizeof sig, f.get());
  }
  // Decoded pixels and the compressed samples last only for this page.
  morvek_arena_ptr scratch(morvek_arena_new(0));
  if (!scratch) return MORVEK_PDF_ENOMEM;
  uint32_t width = 0, height = 0, channels = 0;
  uint8_t *pixels = nullptr;
  if ((got >= 2 && sig[0] == 'B' && sig[1] == 'M') || (got >= 3 && memcmp(sig, "GIF", 3) == 0)) {
    morvek_img_t img{};
    rc = morvek_img_decode_file(path, scratch.get(), &img);
    width = img.width, height = img.height, channels = img.channels, pixels = img.pixels;
  } else {
    rc = morvek_png_decode_file(path, scratch.get(), &width, &height, &channels, &pixels);
  }
  if (rc) return rc;
  if (!width || !height || !pixels) return MORVEK_PDF_EINVAL;
  // The dictionary below can name only DeviceGray or DeviceRGB, so pictures with an alpha channel
  // stop here.
  if (channels != 1 && channels != 3) return MORVEK_ERR_PNG_UNSUPPORTED;
  if (!sizes_ok(width, height, channels)) return MORVEK_ERR_PDF_LIMIT;
  uint8_t *z = nullptr;
  uint64_t zlen = 0;
  // The cast makes the product 64 bits wide; sizes_ok has already held it to kMaxSamples.
  const uint64_t raw = static_cast<uint64_t>(width) * height * channels;
  if (morvek_zlib_compress(pixels, raw, scratch.get(), &z, &zlen) != 0) return MORVEK_ERR_PDF_STREAM;
  if (!z || zlen == 0) return MORVEK_PDF_ENOMEM;
  char dict[256];
  snprintf(dict, sizeof dict,
           "<< /Type /XObject /Subtype /Image /Width %u /Height %u /BitsPerComponent 8 /ColorSpace /%s /Filter "
           "/FlateDecode /Length %llu >>\n",
           width, height, channels == 1 ? "DeviceGray" : "DeviceRGB", static_cast<unsigned long long>(zlen));
  // z lives in scratch, which is released only after this call has returned.
  return write_image_page(w, width, height, dict, z, static_cast<size_t>(zlen));
}

int morvek_pdf_writer_add_jpeg_page(morvek_pdf_writer_t *w, const char *path) {
  if (!path) return MORVEK_PDF_EINVAL;
  int rc = morvek_pdf_writer_page_check(w);
  if (rc) return rc;
  uint32_t width = 0, height = 0, channels = 0;
  {
    // The decode checks the file and gives its geometry; the pixels go.
    morvek_arena_ptr scratch(morvek_arena_new(0));
    if (!scratch) return MORVEK_PDF_ENOMEM;
    uint8_t *pixels = nullptr;
    // The sizes are copied out of the block, while pixels belongs to scratch and ends with it, so
    // the decoded picture and the file bytes are not held together.
    rc = morvek_jpeg_decode(path, scratch.get(), &width, &height, &channels, &pixels);
    if (rc) return rc;
  }
  if (!width || !height) return MORVEK_PDF_EINVAL;
  if (channels != 1 && channels != 3) return MORVEK_ERR_JPEG_PROGRESSIVE;
  std::unique_ptr<FILE, file_closer> f(fopen(path, "rbe"));
  if (!f || fseeko(f.get(), 0, SEEK_END) != 0) return MORVEK_PDF_EIO;
  off_t size = ftello(f.get());
  if (size < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) return MORVEK_PDF_EIO;
  if (size == 0) return MORVEK_PDF_EINVAL;
  if (static_cast<uint64_t>(size) > kMaxSamples) return MORVEK_ERR_PDF_LIMIT;
  // With nothrow a failed allocation gives a null pointer, which becomes an error code on the next
  // line.
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[static_cast<size_t>(size) + 1]);
  if (!bytes) return MORVEK_PDF_ENOMEM;
  // A file that became shorter after it was measured fails here, so /Length matches the bytes
  // stored.
  if (fread(bytes.get(), 1, static_cast<size_t>(size), f.get()) != static_cast<size_t>(size)) return MORVEK_PDF_EIO;
  char dict[256];
  snprintf(dict, sizeof dict,
           "<< /Type /XObject /Subtype /Image /Width %u /Height %u /BitsPerComponent 8 /ColorSpace /%s /Filter "
           "/DCTDecode /Length %lld >>\n",
           width, height, channels == 1 ? "DeviceGray" : "DeviceRGB", static_cast<long long>(size));
  return write_image_page(w, width, height, dict, bytes.get(), static_cast<size_t>(size));
}

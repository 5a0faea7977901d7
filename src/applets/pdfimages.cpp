// pdfimages: lists the images of a page range, or extracts each one as PNG
// (or, with -all, JPEG-coded images as their stored bytes). Every output file
// replaces its target only once complete; names count the images of the run,
// so a later page never overwrites an earlier one.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "applets/applet.h"
#include "applets/applets.h"
#include "pdf/pdf.h"
#include "runtime/platform/sys.h"

// Turns the command line into a job_t, opens the PDF, and hands a half-open range of zero-based
// pages to either list_images or extract_images. Extraction has the PDF library put an image in a
// temporary file, copy_out brings its bytes to the final name, and the temporary is then unlinked.
// Both paths test standard output as they print, so a failed write stops the loop with a nonzero
// status. An image that cannot be extracted or written is reported and the loop goes on.
const char morvek_pdfimages_help[] =
    "usage: morvek pdfimages [-all] [-list] [-p]\n"
    "                        [-f FIRST] [-l LAST] FILE [OUTDIR]\n"
    "  Extract all images from FILE.pdf into OUTDIR\n"
    "  (default: current directory).  Files are named\n"
    "  morvek_img_iIMG.EXT, or morvek_img_pPAGE_iIMG.EXT with -p,\n"
    "  where EXT is png or jpg.\n"
    "  -all   JPEG (DCTDecode) images are extracted verbatim as .jpg\n"
    "         (lossless); other images decode to .png.  Without -all\n"
    "         every image is decoded and re-encoded as .png.\n"
    "  -list  list image metadata (page, index) instead of extracting.\n"
    "  -p     include the page number in output filenames.\n"
    "  -f FIRST   First page (1-based, default 1)\n"
    "  -l LAST    Last page (1-based, default last)\n";

namespace {

constexpr const char *kLabel = "morvek pdfimages";

enum { OPT_ALL, OPT_LIST, OPT_PAGE, OPT_FIRST, OPT_LAST, OPT_HELP };

const morvek_applet_opt_t s_opts[] = {
    {OPT_ALL, 0, "all", MORVEK_ARG_NONE},        {OPT_LIST, 0, "list", MORVEK_ARG_NONE},
    {OPT_PAGE, 0, "p", MORVEK_ARG_NONE},         {OPT_FIRST, 0, "f", MORVEK_ARG_REQUIRED},
    {OPT_LAST, 0, "l", MORVEK_ARG_REQUIRED},     {OPT_HELP, 0, "h", MORVEK_ARG_NONE},
    {OPT_HELP, 0, "help", MORVEK_ARG_NONE},
};

int usage_error() {
  // sizeof counts the terminating NUL, so one is taken off to keep it out of the output.
  fwrite(morvek_pdfimages_help, 1, sizeof morvek_pdfimages_help - 1, stderr);
  return 2;
}

// Filled by parse and only read afterwards. first and last are 1-based as typed; last stays 0
// without -l, which the main function takes as the last page. The strings are borrowed, so nothing
// here frees them.
struct job_t {
  bool all = false, list = false, page_names = false;
  long first = 1, last = 0;
  const char *file = nullptr;
  const char *dir = ".";
};

// Gives 0 for text without a leading number and for a value outside long. A bad -f therefore fails
// the range test in parse, while a bad -l means the last page. Text after the digits is ignored:
// "12x" gives 12.
long number(const char *s) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  return (end == s || errno) ? 0 : v;
}

// -1 to go on, else the exit code.
int parse(job_t &j, int argc, char **argv) {
  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, argc, argv, s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_WORD_NAMES | MORVEK_OPTS_DASH_IS_OPTION);
  morvek_applet_opt_result_t r;
  int operands = 0;
  for (int rc; (rc = morvek_applet_opts_next(&p, &r)) != MORVEK_OPTS_END;) {
    if (rc == MORVEK_OPTS_OPERAND) {
      if (operands == 0) j.file = r.text;
      if (operands == 1) j.dir = r.text;
      // Operands past the second are counted but otherwise ignored.
      operands++;
      continue;
    }
    // Only --help has two dashes.
    rc = morvek_applet_word_help_rule(rc, &r, OPT_HELP);
    if (rc == MORVEK_OPTS_EMISSING) return usage_error();
    if (rc != MORVEK_OPTS_OPTION) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "unknown option '%s'\n", r.text);
      return usage_error();
    }
    switch (r.row->id) {
      case OPT_ALL: j.all = true; break;
      case OPT_LIST: j.list = true; break;
      case OPT_PAGE: j.page_names = true; break;
      case OPT_FIRST: j.first = number(r.value); break;
      case OPT_LAST: j.last = number(r.value); break;
      // Help ends parsing at once with status 0, so options after it are not examined.
      case OPT_HELP: fwrite(morvek_pdfimages_help, 1, sizeof morvek_pdfimages_help - 1, stdout); return 0;
      default: break;
    }
  }
  if (!j.file) return usage_error();
  // The main function subtracts 1 from first and casts to size_t; without this test, -f 0 would
  // wrap to a huge index.
  if (j.first < 1) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "-f must be >= 1\n");
    return 2;
  }
  return -1;
}

// Standard output after a line: 0, or the exit status.
int check_output() {
  if (!ferror(stdout)) return 0;
  // errno is saved before the calls below can change it. It may be 0 by now, and EIO then keeps
  // the message from reporting success.
  const int err = errno ? errno : EIO;
  morvek_applet_stdout_failed(err);  // a reader that went away ends the run here
  morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "write error: %s\n", strerror(err));
  return 1;
}

// Copies the temporary to `target`: a regular file (or a new name, or a
// link to a regular file, replaced where it points) through a temporary
// beside it, renamed into place once complete; any other existing target
// (a device, a pipe) is written directly. true on success.
bool copy_out(const char *from, const std::string &target) {
  FILE *in = fopen(from, "rbe");
  if (!in) return false;
  std::string dest = target;
  struct stat st;
  // stat follows links, so a link to a regular file counts as regular and a dangling link counts
  // as missing.
  const bool exists = stat(target.c_str(), &st) == 0;
  char buf[8192];
  bool ok = true;
  // Renaming a temporary onto a device or pipe would replace the node itself, so these are opened
  // and written in place.
  if (exists && !S_ISREG(st.st_mode)) {
    FILE *out = fopen(target.c_str(), "wbe");
    if (!out) {
      fclose(in);
      return false;
    }
    for (size_t n; ok && (n = fread(buf, 1, sizeof buf, in)) > 0;) ok = fwrite(buf, 1, n, out) == n;
    // fread returns 0 both at the end and on a read error; without this test a cut copy would pass
    // as complete.
    ok = ok && !ferror(in);
    // fclose stands first so that it runs even after a failed write. It also flushes, so a full
    // disk may show up only here.
    ok = (fclose(out) == 0) && ok;
    fclose(in);
    return ok;
  }
  if (exists) {
    // A rename onto a link would replace the link, so the real path becomes the destination. If
    // realpath fails, the given name is kept.
    char real[PATH_MAX];
    if (realpath(target.c_str(), real)) dest = real;
  }
  // A replaced file keeps its permission bits; a new one gets what a plain create would give: with
  // umask 022, 0666 becomes 0644.
  const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~morvek_sys_umask());
  morvek_applet_temp_t t;
  if (morvek_applet_temp_create(dest, MORVEK_APPLET_TEMP_PID, &t) != 0 || morvek_applet_temp_stream(&t) != 0) {
    fclose(in);
    return false;
  }
  for (size_t n; ok && (n = fread(buf, 1, sizeof buf, in)) > 0;) ok = fwrite(buf, 1, n, t.stream) == n;
  ok = ok && !ferror(in);
  fclose(in);
  if (morvek_applet_temp_close(&t, mode, false) != 0) ok = false;
  // The rename happens only if reading, writing and closing succeeded, so a failed copy leaves the
  // old target as it was.
  return ok && morvek_applet_temp_commit(&t, dest.c_str()) == 0;
}

int list_images(morvek_pdf_doc_t *doc, size_t start, size_t end) {
  printf("%5s  %5s  %6s  %6s  %s\n", "page", "index", "width", "height", "type");
  if (int rc = check_output()) return rc;
  for (size_t p = start; p < end; p++) {
    const size_t count = morvek_pdf_page_image_count(doc, p);
    for (size_t i = 0; i < count; i++) {
      morvek_pdf_image_info_t info;
      // An image whose info cannot be read still gets a row, with "-" for both sizes and the type
      // "image".
      char w[24] = "-", h[24] = "-";
      const char *type = "image";
      if (morvek_pdf_image_info(doc, p, i, &info) == 0) {
        // Negative sizes are shown as 0.
        snprintf(w, sizeof w, "%ld", static_cast<long>(std::max<int64_t>(info.width, 0)));
        snprintf(h, sizeof h, "%ld", static_cast<long>(std::max<int64_t>(info.height, 0)));
        if (info.kind[0]) type = info.kind;
      }
      printf("%5zu  %5zu  %6s  %6s  %s\n", p + 1, i, w, h, type);
      if (int rc = check_output()) return rc;
    }
  }
  // Buffered rows may reach the reader only at this flush, so its failure has to be tested before
  // reporting success.
  if (fflush(stdout) != 0 || ferror(stdout)) return check_output();
  return 0;
}

int extract_images(const job_t &j, morvek_pdf_doc_t *doc, morvek_arena_t *arena, size_t start, size_t end) {
  size_t run = 0;  // images of the range's earlier pages
  for (size_t p = start; p < end; p++) {
    const size_t count = morvek_pdf_page_image_count(doc, p);
    printf("page %zu: %zu image(s)\n", p, count);
    if (int rc = check_output()) return rc;
    for (size_t i = 0; i < count; i++) {
      char *tmp = nullptr;
      int rc = j.all ? morvek_pdf_extract_image_raw(doc, p, i, arena, &tmp)
                     : morvek_pdf_extract_image(doc, p, i, arena, &tmp);
      if (rc != 0 || !tmp) {
        morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "page %zu image %zu extract failed (rc=%d)\n", p, i, rc);
        continue;
      }
      const size_t tl = strlen(tmp);
      // The length test keeps tmp + tl - 4 inside the string. The extension follows the file the
      // library wrote, so under -all an image stored as something other than .jpg is named .png.
      const char *ext = tl > 4 && strcmp(tmp + tl - 4, ".jpg") == 0 ? ".jpg" : ".png";
      char name[4096];
      // With -p the index restarts on each page, so page 2 begins at p002_i000. Without it the
      // index runs on: if the first page has 3 images, the second page's first is i003.
      int n = j.page_names ? snprintf(name, sizeof name, "%s/morvek_img_p%03zu_i%03zu%s", j.dir, p + 1, i, ext)
                           : snprintf(name, sizeof name, "%s/morvek_img_i%03zu%s", j.dir, run + i, ext);
      // snprintf returns the length it needed, so a value of 4096 or more means a cut name, which
      // must not be written to.
      if (n < 0 || static_cast<size_t>(n) >= sizeof name) {
        morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "output path too long for '%s'\n", j.dir);
      } else if (copy_out(tmp, name)) {
        printf("  %s\n", name);
        if (int out = check_output()) {
          // This return skips the unlink at the loop's end, so the temporary is removed here.
          unlink(tmp);
          return out;
        }
      } else {
        morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "cannot write '%s'\n", name);
      }
      unlink(tmp);
    }
    // Adds the page's full count, failed images included, so a failure leaves a gap in the numbers
    // and later names do not shift.
    run += count;
  }
  if (fflush(stdout) != 0 || ferror(stdout)) return check_output();
  return 0;
}

}  // namespace

int morvek_pdfimages_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  job_t j;
  int rc = parse(j, argc - word_index, argv + word_index);
  if (rc >= 0) return rc;
  morvek_arena_ptr arena(morvek_arena_new(65536));
  if (!arena) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "out of memory\n");
    return 1;
  }
  morvek_pdf_doc_t *doc = nullptr;
  // No password option: an encrypted file the empty password does not open
  // is reported as encrypted, never listed as empty.
  rc = morvek_pdf_open_with_password(j.file, arena.get(), nullptr, &doc);
  if (rc != 0) {
    if (rc == MORVEK_ERR_PDF_PASSWORD) rc = MORVEK_ERR_PDF_ENCRYPTED;
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "cannot open '%s' (rc=%d)\n", j.file, rc);
    return 1;
  }
  morvek_applet_ignore_file_size_limit();
  const size_t count = morvek_pdf_page_count(doc);
  // In a 10-page file, -f 3 -l 5 gives start 2 and end 5, so indexes 2, 3 and 4 are visited. -f 20
  // gives start 10 and an empty range, as does a -l below -f.
  const size_t start = std::min(static_cast<size_t>(j.first - 1), count);
  const size_t end = (j.last > 0 && static_cast<size_t>(j.last) < count) ? static_cast<size_t>(j.last) : count;
  rc = j.list ? list_images(doc, start, end) : extract_images(j, doc, arena.get(), start, end);
  // The document was opened with the arena, so it is closed while the arena still exists.
  morvek_pdf_close(doc);
  return rc;
}

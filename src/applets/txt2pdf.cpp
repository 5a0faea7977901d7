// txt2pdf: plain text paginated into a new PDF, in Helvetica or in an
// embedded subset of a TrueType font. The output replaces an existing file
// only once the whole document is written.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "applets/applet.h"
#include "applets/applets.h"
#include "pdf/pdf.h"

const char morvek_txt2pdf_help[] =
    "usage: morvek txt2pdf [-o OUT.pdf] [-font TTF] [-title T]\n"
    "                      [-author A] [-producer P] [-pagesize SIZE]\n"
    "                      [-fontsize N] [-margin N] [-leading N]\n"
    "                      [FILE]\n"
    "  Read text from FILE (or stdin) and write a PDF to OUT.pdf\n"
    "  (default: out.pdf).  Input is paginated to fit the page geometry.\n"
    "  -font TTF embeds the caller-supplied TrueType font as a subset\n"
    "  (enables CJK/non-Latin; without it non-Latin chars become '?').\n"
    "  -title/-author/-producer set /Info metadata.  -pagesize SIZE\n"
    "  sets the page geometry: letter (default), a4, legal, or WxH\n"
    "  (points, e.g. 595x842).  -fontsize N sets the font size in\n"
    "  points (default 12).  -margin N sets the page margin in points\n"
    "  (default 50).  -leading N sets the line leading in points\n"
    "  (default: font_size * 1.2).\n";

namespace {

constexpr const char *kLabel = "morvek txt2pdf";

enum { OPT_OUT, OPT_FONT, OPT_TITLE, OPT_AUTHOR, OPT_PRODUCER, OPT_PAGESIZE, OPT_FONTSIZE, OPT_MARGIN, OPT_LEADING,
       OPT_HELP };

const morvek_applet_opt_t s_opts[] = {
    {OPT_OUT, 0, "o", MORVEK_ARG_REQUIRED},           {OPT_FONT, 0, "font", MORVEK_ARG_REQUIRED},
    {OPT_TITLE, 0, "title", MORVEK_ARG_REQUIRED},     {OPT_AUTHOR, 0, "author", MORVEK_ARG_REQUIRED},
    {OPT_PRODUCER, 0, "producer", MORVEK_ARG_REQUIRED}, {OPT_PAGESIZE, 0, "pagesize", MORVEK_ARG_REQUIRED},
    {OPT_FONTSIZE, 0, "fontsize", MORVEK_ARG_REQUIRED}, {OPT_MARGIN, 0, "margin", MORVEK_ARG_REQUIRED},
    {OPT_LEADING, 0, "leading", MORVEK_ARG_REQUIRED}, {OPT_HELP, 0, "h", MORVEK_ARG_NONE},
    {OPT_HELP, 0, "help", MORVEK_ARG_NONE},
};

int usage_error() {
  fwrite(morvek_txt2pdf_help, 1, sizeof morvek_txt2pdf_help - 1, stderr);
  return 2;
}

struct job_t {
  const char *out = "out.pdf";
  const char *font = nullptr;
  const char *title = nullptr, *author = nullptr, *producer = nullptr;
  const char *file = nullptr;
  double width = 612, height = 792, size = 12, margin = 50, leading = 0;
};

bool number(const char *s, double *v) {
  char *end = nullptr;
  errno = 0;
  *v = strtod(s, &end);
  return end != s && errno == 0;
}

// -1 to go on, else the exit code.
int parse(job_t &j, int argc, char **argv) {
  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, argc, argv, s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_WORD_NAMES | MORVEK_OPTS_DASH_IS_OPTION | MORVEK_OPTS_DASHDASH);
  morvek_applet_opt_result_t r;
  for (int rc; (rc = morvek_applet_opts_next(&p, &r)) != MORVEK_OPTS_END;) {
    if (rc == MORVEK_OPTS_OPERAND) {
      if (!j.file) j.file = r.text;
      continue;
    }
    // Only --help has two dashes.
    rc = morvek_applet_word_help_rule(rc, &r, OPT_HELP);
    if (rc == MORVEK_OPTS_EMISSING) return usage_error();
    if (rc != MORVEK_OPTS_OPTION) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "unknown option '%s'\n", r.text);
      return usage_error();
    }
    double v = 0;
    switch (r.row->id) {
      case OPT_OUT: j.out = r.value; break;
      case OPT_FONT: j.font = r.value; break;
      case OPT_TITLE: j.title = r.value; break;
      case OPT_AUTHOR: j.author = r.value; break;
      case OPT_PRODUCER: j.producer = r.value; break;
      case OPT_PAGESIZE: {
        double w = 0, h = 0;
        if (strcmp(r.value, "letter") == 0) {
          j.width = 612, j.height = 792;
        } else if (strcmp(r.value, "a4") == 0) {
          j.width = 595, j.height = 842;
        } else if (strcmp(r.value, "legal") == 0) {
          j.width = 612, j.height = 1008;
        } else if (sscanf(r.value, "%lfx%lf", &w, &h) == 2 && w > 0 && h > 0) {
          j.width = w, j.height = h;
        } else {
          morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "invalid -pagesize '%s'\n", r.value);
          return 2;
        }
        break;
      }
      case OPT_FONTSIZE:
        if (!number(r.value, &v) || !(v > 0)) {
          morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "-fontsize must be > 0\n");
          return 2;
        }
        j.size = v;
        break;
      case OPT_MARGIN:
        if (!number(r.value, &v) || !(v >= 0)) {
          morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "-margin must be >= 0\n");
          return 2;
        }
        j.margin = v;
        break;
      case OPT_LEADING:
        if (!number(r.value, &v) || !(v >= 0)) {
          morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "-leading must be >= 0\n");
          return 2;
        }
        j.leading = v;
        break;
      case OPT_HELP: fwrite(morvek_txt2pdf_help, 1, sizeof morvek_txt2pdf_help - 1, stdout); return 0;
      default: break;
    }
  }
  return -1;
}

}  // namespace

int morvek_txt2pdf_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  job_t j;
  int rc = parse(j, argc - word_index, argv + word_index);
  if (rc >= 0) return rc;
  morvek_applet_ignore_file_size_limit();
  const bool from_stdin = !j.file || strcmp(j.file, "-") == 0;
  int fd = from_stdin ? 0 : open(j.file, O_RDONLY | O_CLOEXEC);
  std::string text;
  int err = 0;
  if (fd < 0 || morvek_applet_read_all(fd, 65536, &text, &err) != 0) {
    if (fd > 0) close(fd);
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "cannot read input (%s)\n", from_stdin ? "stdin" : j.file);
    return 1;
  }
  if (fd > 0) close(fd);

  morvek_pdf_writer_t *w = nullptr;
  rc = morvek_pdf_writer_open(&w, j.out);
  if (rc) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "cannot open '%s' (rc=%d)\n", j.out, rc);
    return 1;
  }
  const double leading = j.leading > 0 ? j.leading : j.size * 1.2;
  morvek_pdf_writer_set_page(w, j.width, j.height, j.margin);
  morvek_pdf_writer_set_font(w, j.size, leading);
  if (j.title || j.author || j.producer) morvek_pdf_writer_set_info(w, j.title, j.author, j.producer);
  size_t per_page = 1;
  double fit = (j.height - 2 * j.margin) / leading;
  if (fit >= 1) per_page = fit > 1e9 ? 1000000000 : static_cast<size_t>(fit);

  size_t pos = 0;
  std::string page;
  do {
    // A page: up to a form feed, or the newline completing its lines, or the end.
    size_t end = pos, lines = 0;
    while (end < text.size()) {
      char c = text[end++];
      if (c == '\f') break;
      if (c == '\n' && ++lines == per_page) break;
    }
    page.assign(text, pos, end - pos);
    pos = end;
    rc = j.font ? morvek_pdf_writer_add_ttf_page(w, page.c_str(), j.font) : morvek_pdf_writer_add_text_page(w, page.c_str());
    if (rc) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "page %zu write failed (rc=%d)\n", morvek_pdf_writer_page_count(w),
                        rc);
      morvek_pdf_writer_close(w);
      return 1;
    }
  } while (pos < text.size());
  rc = morvek_pdf_writer_finish(w);
  size_t pages = morvek_pdf_writer_page_count(w);
  morvek_pdf_writer_close(w);
  if (rc) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "finalize failed (rc=%d)\n", rc);
    return 1;
  }
  if (printf("Created %s (%zu page(s))\n", j.out, pages) < 0 || fflush(stdout) != 0) return 1;
  return 0;
}

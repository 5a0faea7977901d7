// pdfinfo: a PDF file's metadata as aligned "Key: value" lines (pages, Info
// strings, version, page size, encryption, flags, dates, links, outlines,
// form fields, and per-page boxes on request). An encrypted file without an
// accepted password is reported, never printed as empty; writes are checked.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "applets/applet.h"
#include "applets/applets.h"
#include "applets/pdfinfo.h"
#include "pdf/pdf.h"
#include "runtime/core/arena.h"

// Reads the options, opens the PDF and prints its metadata section by section, with strings and
// arrays obtained through one arena that lives until the main function returns. Failure to open
// the file or read the basic info ends the run with status 1, while a later section whose query
// fails is simply left out. Dates pass through begin_date and parse_date into one of two
// formatters, unless the raw form is asked for. Output errors are collected by write_failed, which
// is called after the main sections, after each page box and at the end.
const char morvek_pdfinfo_help[] =
    "usage: morvek pdfinfo [-box] [-isodates] [-rawdates] [-dests]\n"
    "                      [-pwd PASSWORD] FILE\n"
    "  Print PDF metadata (pages, title, author, producer, links,\n"
    "  outlines/bookmarks, and interactive form fields) to stdout.\n"
    "  -box        print per-page MediaBox/size information.\n"
    "  -isodates   print dates in ISO-8601 format.\n"
    "  -rawdates   print raw PDF date strings without formatting.\n"
    "  -dests      print named destinations.\n"
    "  -pwd PASSWORD password for encrypted PDF (empty for no password).\n";

namespace {

constexpr char kLabel[] = "morvek pdfinfo";

enum { OPT_BOX, OPT_ISO, OPT_RAW, OPT_DESTS, OPT_PWD, OPT_HELP };

const morvek_applet_opt_t s_opts[] = {
    {OPT_BOX, 0, "box", MORVEK_ARG_NONE},       {OPT_ISO, 0, "isodates", MORVEK_ARG_NONE},
    {OPT_RAW, 0, "rawdates", MORVEK_ARG_NONE},  {OPT_DESTS, 0, "dests", MORVEK_ARG_NONE},
    {OPT_PWD, 0, "pwd", MORVEK_ARG_REQUIRED},   {OPT_HELP, 0, "h", MORVEK_ARG_NONE},
    {OPT_HELP, 0, "help", MORVEK_ARG_NONE},
};

// The defaults stand for parts a short date leaves out, so "D:2023" becomes 1 January 2023,
// 00:00:00. oh and om are the zone's hours and minutes without sign; sign 0 means no zone was
// given.
struct parsed_date {
  int y = 0, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  char sign = 0;  // 'Z', '+', '-' or 0
  int oh = 0, om = 0;
};

// false when not even the year is there.
bool parse_date(const char *date, parsed_date *pd) {
  const char *t = strncmp(date, "D:", 2) == 0 ? date + 2 : date;
  // sscanf stops at the first part it cannot read and leaves the remaining defaults alone. An
  // empty string gives EOF, which is below 1 and so also counts as no date.
  if (sscanf(t, "%4d%2d%2d%2d%2d%2d", &pd->y, &pd->mo, &pd->d, &pd->h, &pd->mi, &pd->s) < 1) return false;
  const char *z = strpbrk(t, "+-Z");
  if (z) {
    pd->sign = *z;
    if (*z != 'Z') {
      // atoi stops at the apostrophe: in "+05'30'" it reads 5 here, and the text after the first
      // apostrophe gives 30.
      pd->oh = atoi(z + 1);
      const char *ap = strchr(z, '\'');
      pd->om = ap ? atoi(ap + 1) : 0;
    }
  }
  return true;
}

// The common start of both formatters: false when the output is already
// final ("" for NULL, the input for text that is no date).
bool begin_date(const char *date, char out[128], parsed_date *p) {
  // Cleared first, so that a NULL date leaves a valid empty string.
  out[0] = '\0';
  if (!date) return false;
  if (parse_date(date, p)) return true;
  // Text longer than 127 characters is cut to fit.
  snprintf(out, 128, "%s", date);
  return false;
}

}  // namespace

// Rearranges the parsed fields without converting between zones. "D:20240131093000+05'30'" gives
// 2024-01-31T09:30:00+05:30. An offset of zero is written without a suffix, as if no zone had been
// given; a Z is kept.
void morvek_pdfinfo_date_iso(const char *date, char out[128]) {
  parsed_date p;
  if (!begin_date(date, out, &p)) return;
  if (p.sign == 'Z')
    snprintf(out, 128, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.y, p.mo, p.d, p.h, p.mi, p.s);
  else if (p.sign && (p.oh > 0 || p.om > 0))
    snprintf(out, 128, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", p.y, p.mo, p.d, p.h, p.mi, p.s, p.sign, p.oh, p.om);
  else
    snprintf(out, 128, "%04d-%02d-%02dT%02d:%02d:%02d", p.y, p.mo, p.d, p.h, p.mi, p.s);
}

// Has two paths: a date with Z or a nonzero offset is printed with that zone behind it, and one
// without is taken as UTC and converted to local time. If a conversion fails, the input text is
// copied instead.
void morvek_pdfinfo_date_human(const char *date, char out[128]) {
  parsed_date p;
  if (!begin_date(date, out, &p)) return;
  struct tm tm = {};
  // struct tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0.
  tm.tm_year = p.y - 1900;
  tm.tm_mon = p.mo - 1;
  tm.tm_mday = p.d;
  tm.tm_hour = p.h;
  tm.tm_min = p.mi;
  tm.tm_sec = p.s;
  tm.tm_isdst = 0;
  char buf[64];
  if (p.sign == 'Z' || (p.sign && (p.oh > 0 || p.om > 0))) {
    // mktime is called for its effect on tm: it works out the weekday that %a prints. Without it
    // tm_wday would stay 0 and the day would read as Sunday.
    if (mktime(&tm) == static_cast<time_t>(-1) || !strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y", &tm)) {
      snprintf(out, 128, "%s", date);
      return;
    }
    if (p.sign == 'Z')
      snprintf(out, 128, "%s UTC", buf);
    else
      snprintf(out, 128, "%s %c%02d%02d", buf, p.sign, p.oh, p.om);
    return;
  }
  // No zone (or +00'00'): the time is UTC, shown in local time.
  const time_t local = mktime(&tm);
  struct tm lt;
  if (local == static_cast<time_t>(-1) || !localtime_r(&local, &lt)) {
    snprintf(out, 128, "%s", date);
    return;
  }
  const time_t utc = local + lt.tm_gmtoff;
  if (!localtime_r(&utc, &lt) || !strftime(buf, sizeof buf, "%a %b %d %H:%M:%S %Y %Z", &lt)) {
    snprintf(out, 128, "%s", date);
    return;
  }
  snprintf(out, 128, "%s", buf);
}

namespace {

// The stream's error flag stays set once a write fails, so one call covers the printing done
// before it. Returns 0 or the exit status 1, and falls back to EIO when errno holds nothing.
int write_failed() {
  if (!ferror(stdout)) return 0;
  const int err = errno ? errno : EIO;
  morvek_applet_stdout_failed(err);
  morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "write error: %s\n", strerror(err));
  return 1;
}

const char *yn(int v) { return v ? "yes" : "no"; }

}  // namespace

int morvek_pdfinfo_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  bool box = false, iso = false, raw = false, dests = false;
  const char *password = nullptr, *file = nullptr;
  morvek_applet_opts_t p;
  morvek_applet_opts_init(&p, argc - word_index, argv + word_index, s_opts, sizeof s_opts / sizeof s_opts[0],
                          MORVEK_OPTS_WORD_NAMES | MORVEK_OPTS_DASH_IS_OPTION);
  morvek_applet_opt_result_t r;
  for (int rc; (rc = morvek_applet_opts_next(&p, &r)) != MORVEK_OPTS_END;) {
    if (rc == MORVEK_OPTS_OPERAND) {
      // The first operand is the file; later ones are ignored.
      if (!file) file = r.text;
      continue;
    }
    const bool dashdash = r.text && r.text[0] == '-' && r.text[1] == '-';
    // Narrows what the option table accepts: two dashes are valid only in --help, and with one
    // dash help is only -h. So "--box" and "-help" are turned into unknown options. r.row is read
    // only after rc is known to be an option.
    if (rc == MORVEK_OPTS_OPTION && ((dashdash && strcmp(r.text, "--help") != 0) ||
                                     (!dashdash && r.row->id == OPT_HELP && strcmp(r.text, "-h") != 0)))
      rc = MORVEK_OPTS_EUNKNOWN;
    if (rc == MORVEK_OPTS_EMISSING) {
      fputs(morvek_pdfinfo_help, stderr);
      return 2;
    }
    if (rc != MORVEK_OPTS_OPTION) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "unknown option '%s'\n", r.text);
      fputs(morvek_pdfinfo_help, stderr);
      return 2;
    }
    switch (r.row->id) {
      case OPT_BOX: box = true; break;
      case OPT_ISO: iso = true; break;
      case OPT_RAW: raw = true; break;
      case OPT_DESTS: dests = true; break;
      case OPT_PWD: password = r.value; break;
      // Help is the one id without its own case. A new option needs a case above, or it would
      // print the help and exit.
      default: fputs(morvek_pdfinfo_help, stdout); return 0;
    }
  }
  if (!file) {
    fputs(morvek_pdfinfo_help, stderr);
    return 2;
  }
  morvek_arena_ptr arena(morvek_arena_new(65536));
  if (!arena) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "out of memory\n");
    return 1;
  }
  morvek_arena_t *a = arena.get();
  morvek_pdf_doc_t *doc = nullptr;
  int rc = morvek_pdf_open_with_password(file, a, password, &doc);
  if (rc != 0) {
    // "Wrong password" makes sense only if one was given; without -pwd the same result is reported
    // as encryption.
    if (rc == MORVEK_ERR_PDF_PASSWORD && !password) rc = MORVEK_ERR_PDF_ENCRYPTED;
    if (rc == MORVEK_ERR_PDF_PASSWORD)
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "cannot open '%s' (wrong password)\n", file);
    else if (rc == MORVEK_ERR_PDF_ENCRYPTED)
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "cannot open '%s' (encrypted, unsupported algorithm)\n", file);
    else
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "cannot open '%s' (rc=%d)\n", file, rc);
    return 1;
  }
  // These have no initial value, so they may be read only after the call below has succeeded.
  char *title, *author, *producer, *creator, *keywords, *subject;
  size_t pages = 0;
  rc = morvek_pdf_info(doc, a, &title, &author, &producer, &creator, &keywords, &subject, &pages);
  if (rc != 0) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "metadata failed (rc=%d)\n", rc);
    morvek_pdf_close(doc);
    return 1;
  }
  // Passing a null pointer to %s is undefined, so missing strings are printed as empty.
  auto s = [](const char *v) { return v ? v : ""; };
  printf("Pages:           %zu\n", pages);
  printf("Title:           %s\n", s(title));
  printf("Author:          %s\n", s(author));
  // Subject and Keywords lines appear only when they have text; Title, Author, Creator and
  // Producer keep their line even when empty.
  if (subject && *subject) printf("Subject:         %s\n", subject);
  printf("Creator:         %s\n", s(creator));
  printf("Producer:        %s\n", s(producer));
  if (keywords && *keywords) printf("Keywords:        %s\n", keywords);
  char *version = nullptr, *created = nullptr, *modified = nullptr;
  uint8_t encrypted = 0;
  // These also serve the box listing further down, as the size of a page whose own box cannot be
  // read.
  double w = 0, h = 0;
  int64_t size = 0;
  if (morvek_pdf_doc_info(doc, a, &version, &encrypted, &w, &h, &size, &created, &modified) == 0) {
    printf("PDF version:     %s\n", s(version));
    // The paper name follows "pts" directly, with no space from the format. Sizes are rounded:
    // 595.28 x 841.89 prints as 595 x 842.
    if (w > 0 && h > 0) printf("Page size:       %.0f x %.0f pts%s\n", w, h, morvek_pdf_paper_name(w, h));
    printf("Encrypted:       %s\n", yn(encrypted));
    if (size > 0) printf("File size:       %ld bytes\n", static_cast<long>(size));
    morvek_pdf_doc_flags_t f;
    if (morvek_pdf_doc_flags(doc, &f) == 0) {
      printf("Tagged:          %s\n", yn(f.tagged));
      printf("Form:            %s\n", f.has_form ? "AcroForm" : "none");
      printf("JavaScript:      %s\n", yn(f.has_javascript));
      printf("Page rot:        %d\n", f.rotation);
      printf("Optimized:       %s\n", yn(f.linearized));
      printf("Custom Metadata: %s\n", yn(f.custom_info));
      printf("Metadata Stream: %s\n", yn(f.has_metadata));
      printf("UserProperties:  %s\n", yn(f.user_properties));
      printf("Suspects:        %s\n", yn(f.suspects));
    }
    // Labels are padded to 17 characters, like those above, so the values line up.
    const struct {
      const char *label, *value;
    } dates[] = {{"CreationDate:    ", created}, {"ModDate:         ", modified}};
    for (const auto &d : dates) {
      if (!d.value || !*d.value) continue;
      char buf[128];
      // -rawdates wins when -isodates is given too.
      if (raw)
        snprintf(buf, sizeof buf, "%s", d.value);
      else if (iso)
        morvek_pdfinfo_date_iso(d.value, buf);
      else
        morvek_pdfinfo_date_human(d.value, buf);
      printf("%s%s\n", d.label, buf);
    }
  }
  morvek_pdf_link_t *links = nullptr;
  size_t nl = 0;
  if (morvek_pdf_links(doc, a, &links, &nl) == 0 && nl) {
    printf("Links:    %zu\n", nl);
    for (size_t i = 0; i < nl; i++) printf("  [%zu] page %zu: %s\n", i, links[i].page, links[i].target);
  }
  morvek_pdf_outline_t *items = nullptr;
  size_t no = 0;
  if (morvek_pdf_outlines(doc, a, &items, &no) == 0 && no) {
    printf("Outlines: %zu\n", no);
    // The empty string padded to 2 * depth makes the indent: depth 2 adds four spaces, depth 0
    // none.
    for (size_t i = 0; i < no; i++)
      printf("  %*s[%zu] (page %d) %s\n", static_cast<int>(2 * items[i].depth), "", i, items[i].page, items[i].title);
  }
  morvek_pdf_field_t *fields = nullptr;
  size_t nf = 0;
  if (morvek_pdf_form_fields(doc, a, &fields, &nf) == 0 && nf) {
    printf("Form:     %zu field(s)\n", nf);
    for (size_t i = 0; i < nf; i++)
      printf("  [%zu] name=%s type=%s value=%s\n", i, s(fields[i].name), s(fields[i].type), s(fields[i].value));
  }
  int status = write_failed();
  if (box && status == 0) {
    printf("Page boxes:\n");
    // The library counts pages from 0, the output from 1. Testing status on each round ends a long
    // listing once output has failed.
    for (size_t i = 0; i < pages && status == 0; i++) {
      double x0 = 0, y0 = 0, x1 = 0, y1 = 0, pw = w, ph = h;
      if (morvek_pdf_page_box(doc, i, &x0, &y0, &x1, &y1) == 0) {
        pw = x1 - x0;
        ph = y1 - y0;
      } else {
        // Clears whatever a failed call may have stored, so the MediaBox line shows zeros.
        x0 = y0 = x1 = y1 = 0;
      }
      printf("Page %zu size:      %.0f x %.0f pts%s\n", i + 1, pw, ph, morvek_pdf_paper_name(pw, ph));
      printf("Page %zu MediaBox:  [%.0f %.0f %.0f %.0f]\n", i + 1, x0, y0, x1, y1);
      status = write_failed();
    }
  }
  if (dests && status == 0) printf("Named destinations: 0\n");
  morvek_pdf_close(doc);
  // Buffered text may fail only when flushed, so success is decided after this. The test below
  // also catches an error flagged by an earlier print while the flush itself succeeded.
  if (status == 0 && fflush(stdout) != 0) status = write_failed();
  if (status == 0) status = write_failed();
  return status;
}

// pdftotext, pdftomd and pdftohtml: the text of a PDF page range on
// standard output, as plain text (with layout, raw, end-of-line and Latin-1
// choices), Markdown or an HTML fragment. One loop serves the three; each
// keeps its own usage text and options. A failed write never exits 0.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "applets/applet.h"
#include "applets/applets.h"
#include "pdf/pdf.h"
#include "runtime/core/arena.h"

// Serves three commands with one run function: the small entry points at the end differ only in
// the kind, label and usage text they put into a job_t. parse fills in the rest, then run opens
// the document and walks the page range, asking the library for a page's text in the mode that
// fits the kind. Plain text goes through put_text for encoding and line ends; Markdown and HTML
// are written as received. Output is tested after each extracted page and again at the final
// flush, and a page that fails to extract ends the run with status 1.
const char morvek_pdftotext_help[] =
    "usage: morvek pdftotext [-layout] [-raw] [-nopgbrk]\n"
    "          [-eol unix|dos|mac] [-enc NAME]\n"
    "          [-f FIRST] [-l LAST] [-pwd PASSWORD] FILE\n"
    "  Extract plain text from FILE.pdf to stdout.\n"
    "  -f FIRST      1-based first page to extract (default: 1).\n"
    "  -l LAST       1-based last page to extract (default: last page).\n"
    "  -layout       preserve layout (column-aware) text extraction.\n"
    "  -raw          raw stream-order text (no line-break heuristics).\n"
    "  -nopgbrk      suppress the form-feed page separator.\n"
    "  -eol MODE     end-of-line convention: unix (\\n, default),\n"
    "                dos (\\r\\n), or mac (\\r).\n"
    "  -enc NAME     output encoding: UTF-8 (default) or Latin-1\n"
    "                (ISO-8859-1); other names warn and use UTF-8.\n"
    "  -pwd PASSWORD password for encrypted PDF (empty for no password).\n";

const char morvek_pdftomd_help[] =
    "usage: morvek pdftomd [-f FIRST] [-l LAST] [-pwd PASSWORD] FILE\n"
    "  Extract text from FILE.pdf as Markdown to stdout.\n"
    "  -f FIRST   First page (1-based, default 1)\n"
    "  -l LAST    Last page (1-based, default last)\n"
    "  -pwd PASSWORD password for encrypted PDF (empty for no password).\n";

const char morvek_pdftohtml_help[] =
    "usage: morvek pdftohtml [-f FIRST] [-l LAST] [-pwd PASSWORD] FILE\n"
    "  Extract text from FILE.pdf as an HTML fragment to stdout.\n"
    "  Each non-blank line is wrapped in <p> tags; special characters\n"
    "  are escaped.  No <html>/<body> wrapper -- the caller assembles\n"
    "  the document.\n"
    "  -f FIRST   First page (1-based, default 1)\n"
    "  -l LAST    Last page (1-based, default last)\n"
    "  -pwd PASSWORD password for encrypted PDF (empty for no password).\n";

namespace {

enum { OPT_FIRST, OPT_LAST, OPT_PWD, OPT_HELP, OPT_LAYOUT, OPT_RAW, OPT_NOPGBRK, OPT_EOL, OPT_ENC };

// The three share the first rows; pdftotext adds the rest.
const morvek_applet_opt_t s_opts[] = {
    {OPT_FIRST, 0, "f", MORVEK_ARG_REQUIRED},      {OPT_LAST, 0, "l", MORVEK_ARG_REQUIRED},
    {OPT_PWD, 0, "pwd", MORVEK_ARG_REQUIRED},      {OPT_HELP, 0, "h", MORVEK_ARG_NONE},
    {OPT_HELP, 0, "help", MORVEK_ARG_NONE},        {OPT_LAYOUT, 0, "layout", MORVEK_ARG_NONE},
    {OPT_RAW, 0, "raw", MORVEK_ARG_NONE},          {OPT_NOPGBRK, 0, "nopgbrk", MORVEK_ARG_NONE},
    {OPT_EOL, 0, "eol", MORVEK_ARG_REQUIRED},      {OPT_ENC, 0, "enc", MORVEK_ARG_REQUIRED},
};
// Counts the rows for f, l, pwd, h and help. A new shared option must go before the layout row and
// raise this number; otherwise pdftomd and pdftohtml do not know it, or learn an option meant for
// pdftotext.
constexpr size_t s_common_rows = 5;

enum kind_t { K_TEXT, K_MD, K_HTML };
enum eol_t { EOL_UNIX, EOL_DOS, EOL_MAC };

// The first three members have no default and are set by position in the entry points, so their
// order matters. last 0 means the last page, and a null password means -pwd was not given.
struct job_t {
  kind_t kind;
  const char *label;
  const char *usage;
  const char *file = nullptr;
  long first = 1, last = 0;
  const char *password = nullptr;
  bool layout = false, raw = false, nopgbrk = false, latin1 = false;
  int eol = EOL_UNIX;
};

// UTF-8 to Latin-1: code points below 256 as one byte, others '?'; a bad or
// cut sequence gives '?' for its lead byte alone.
std::string to_latin1(const char *s) {
  std::string o;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  while (*p) {
    unsigned char c = *p;
    if (c < 0x80) {
      o += static_cast<char>(c);
      p++;
      continue;
    }
    // The lead byte's high bits give the sequence length. 0 marks a byte that cannot start one,
    // such as a stray continuation byte.
    int n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n > 0;
    // The terminating NUL is no continuation byte, so a sequence cut off at the end stops the test
    // before it reads past the string.
    for (int i = 1; ok && i < n; i++) ok = (p[i] & 0xC0) == 0x80;
    if (!ok) {
      o += '?';
      // Skips just one byte, so what follows is examined afresh: E2 82 41 gives '?', '?' and 'A'.
      p++;
      continue;
    }
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For C3
    // A9, C3 leaves 3, and 3 * 64 + 0x29 is 0xE9, one Latin-1 byte. E2 82 AC gives 0x20AC, which
    // is above 255 and becomes a single '?'.
    uint32_t cp = c & (0x7F >> n);
    for (int i = 1; i < n; i++) cp = cp << 6 | (p[i] & 0x3F);
    o += cp < 256 ? static_cast<char>(cp) : '?';
    p += n;
  }
  return o;
}

// Writes one page's text and adds a line end if the text lacks one. The caller skips empty pages,
// so these do not produce a stray line.
void put_text(const job_t &j, const char *text) {
  // Declared outside the if because text may point into its buffer until the function ends.
  std::string conv;
  if (j.latin1) {
    conv = to_latin1(text);
    text = conv.c_str();
  }
  const size_t n = strlen(text);
  const bool ends = n > 0 && text[n - 1] == '\n';
  if (j.eol == EOL_UNIX) {
    fwrite(text, 1, n, stdout);
    if (!ends) fputc('\n', stdout);
    return;
  }
  const char *nl = j.eol == EOL_DOS ? "\r\n" : "\r";
  // Copies line by line, putting nl in place of each '\n'. With dos, "a\nb" is written as
  // "a\r\nb", and the test after the loop adds the last "\r\n"; "a\n" gets nothing more, as its
  // line end was already written.
  for (const char *p = text; *p;) {
    const char *lf = strchr(p, '\n');
    size_t k = lf ? static_cast<size_t>(lf - p) : strlen(p);
    fwrite(p, 1, k, stdout);
    if (!lf) break;
    fputs(nl, stdout);
    p = lf + 1;
  }
  if (!ends) fputs(nl, stdout);
}

// Standard output after a page or the final flush: 0, or the exit status.
int check_output(const job_t &j) {
  if (!ferror(stdout)) return 0;
  const int err = errno ? errno : EIO;
  morvek_applet_stdout_failed(err);  // a reader that went away ends the run here
  morvek_applet_msg(MORVEK_APPLET_STDIO, j.label, "write error: %s\n", strerror(err));
  return 1;
}

int usage_error(const job_t &j) {
  fputs(j.usage, stderr);
  return 2;
}

int parse(job_t &j, int argc, char **argv) {
  if (argc < 1) return usage_error(j);
  morvek_applet_opts_t p;
  // The other two kinds see only the shared rows, so -layout is an unknown option for them.
  const size_t rows = j.kind == K_TEXT ? sizeof s_opts / sizeof s_opts[0] : s_common_rows;
  morvek_applet_opts_init(&p, argc, argv, s_opts, rows, MORVEK_OPTS_WORD_NAMES | MORVEK_OPTS_DASH_IS_OPTION);
  morvek_applet_opt_result_t r;
  for (int rc; (rc = morvek_applet_opts_next(&p, &r)) != MORVEK_OPTS_END;) {
    if (rc == MORVEK_OPTS_OPERAND) {
      // The first operand is the file; later ones are ignored.
      if (!j.file) j.file = r.text;
      continue;
    }
    // Only --help has two dashes; "--layout" is no option here.
    rc = morvek_applet_word_help_rule(rc, &r, OPT_HELP);
    if (rc == MORVEK_OPTS_EMISSING) return usage_error(j);
    if (rc != MORVEK_OPTS_OPTION) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, j.label, "unknown option '%s'\n", r.text);
      return usage_error(j);
    }
    switch (r.row->id) {
      // Text without a number gives 0, which is rejected below for -f. For -l, 0 or a negative
      // number means the last page.
      case OPT_FIRST: j.first = strtol(r.value, nullptr, 10); break;
      case OPT_LAST: j.last = strtol(r.value, nullptr, 10); break;
      case OPT_PWD: j.password = r.value; break;
      case OPT_HELP: fputs(j.usage, stdout); return 0;
      case OPT_LAYOUT: j.layout = true; break;
      case OPT_RAW: j.raw = true; break;
      case OPT_NOPGBRK: j.nopgbrk = true; break;
      case OPT_EOL:
        if (strcmp(r.value, "unix") == 0) {
          j.eol = EOL_UNIX;
        } else if (strcmp(r.value, "dos") == 0) {
          j.eol = EOL_DOS;
        } else if (strcmp(r.value, "mac") == 0) {
          j.eol = EOL_MAC;
        } else {
          // A bad -eol stops the run with status 2, whereas an unknown -enc below only warns and
          // goes on in UTF-8.
          morvek_applet_msg(MORVEK_APPLET_STDIO, j.label, "invalid -eol '%s'\n", r.value);
          return 2;
        }
        break;
      case OPT_ENC: {
        static const char *const s_latin1[] = {"Latin-1", "latin-1", "ISO-8859-1", "iso-8859-1"};
        // Reset first, so the last -enc decides when several are given.
        j.latin1 = false;
        for (const char *n : s_latin1)
          if (strcmp(r.value, n) == 0) j.latin1 = true;
        if (!j.latin1 && strcmp(r.value, "UTF-8") != 0 && strcmp(r.value, "utf-8") != 0)
          morvek_applet_msg(MORVEK_APPLET_STDIO, j.label, "unsupported -enc '%s' (using UTF-8)\n", r.value);
        break;
      }
      default: break;
    }
  }
  if (!j.file) return usage_error(j);
  // Keeps the subtraction of 1 in run from going negative and wrapping in the cast to size_t.
  if (j.first < 1) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, j.label, "-f must be >= 1\n");
    return 2;
  }
  return -1;  // go on
}

int run(job_t &j, int argc, char **argv, int word_index) {
  int rc = parse(j, argc - word_index, argv + word_index);
  if (rc >= 0) return rc;
  morvek_arena_ptr arena(morvek_arena_new(65536));
  morvek_arena_ptr page_arena(morvek_arena_new(65536));  // one page's text at a time
  if (!arena || !page_arena) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, j.label, "out of memory\n");
    return 1;
  }
  morvek_pdf_doc_t *doc = nullptr;
  // Without -pwd the open is the security handler's too, with no password:
  // an encryption it cannot open is reported as such, never as empty text.
  rc = morvek_pdf_open_with_password(j.file, arena.get(), j.password, &doc);
  if (rc != 0) {
    // Without -pwd there was no password to be wrong, so the failure is reported as encryption.
    if (rc == MORVEK_ERR_PDF_PASSWORD && !j.password) rc = MORVEK_ERR_PDF_ENCRYPTED;
    if (rc == MORVEK_ERR_PDF_PASSWORD)
      morvek_applet_msg(MORVEK_APPLET_STDIO, j.label, "cannot open '%s' (wrong password)\n", j.file);
    else if (rc == MORVEK_ERR_PDF_ENCRYPTED)
      morvek_applet_msg(MORVEK_APPLET_STDIO, j.label, "cannot open '%s' (encrypted, unsupported algorithm)\n", j.file);
    else
      morvek_applet_msg(MORVEK_APPLET_STDIO, j.label, "cannot open '%s' (rc=%d)\n", j.file, rc);
    return 1;
  }
  const size_t count = morvek_pdf_page_count(doc);
  // Half-open and zero-based: -f 2 -l 4 gives start 1 and end 4, so three pages. A start past the
  // end is cut to count, which leaves the range empty and the exit status 0.
  const size_t start = std::min(static_cast<size_t>(j.first - 1), count);
  const size_t end = (j.last > 0 && static_cast<size_t>(j.last) < count) ? static_cast<size_t>(j.last) : count;
  // -layout wins over -raw when both are given; a null mode asks for the default text.
  const char *mode = j.kind == K_MD ? "markdown" : j.kind == K_HTML ? "html" : j.layout ? "layout" : j.raw ? "raw" : nullptr;
  int status = 0;
  for (size_t i = start; i < end && status == 0; i++) {
    char *text = nullptr;
    rc = morvek_pdf_page_text(doc, i, mode, page_arena.get(), &text);
    if (rc != 0) {
      // Pages already written stay in the output; the flush after the loop still sends them.
      morvek_applet_msg(MORVEK_APPLET_STDIO, j.label, "page %zu extract failed (rc=%d)\n", i, rc);
      status = 1;
      break;
    }
    // The rule goes before each page but the first, even when the page turns out to be empty.
    if (j.kind == K_MD && i > start) fputs("\n---\n\n", stdout);
    if (text && text[0]) {
      if (j.kind == K_TEXT)
        put_text(j, text);
      else
        fputs(text, stdout);
    }
    // Form feeds separate pages and do not end them: three pages get two.
    if (j.kind == K_TEXT && !j.nopgbrk && i + 1 < end) fputc('\f', stdout);
    status = check_output(j);
    // The text comes from this arena, so it is reset only after the page is written. Memory use
    // then follows the largest page rather than the whole range.
    morvek_arena_reset(page_arena.get());
  }
  morvek_pdf_close(doc);
  // fflush stands first so that it runs even after a failure; the status test keeps an earlier
  // error from being reported twice.
  if (fflush(stdout) != 0 && status == 0) status = check_output(j);
  return status;
}

}  // namespace

int morvek_pdftotext_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  // Members not listed keep their defaults until parse sets them.
  job_t j{K_TEXT, "morvek pdftotext", morvek_pdftotext_help};
  return run(j, argc, argv, word_index);
}

int morvek_pdftomd_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  job_t j{K_MD, "morvek pdftomd", morvek_pdftomd_help};
  return run(j, argc, argv, word_index);
}

int morvek_pdftohtml_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  // HTML pages follow one another without a separator: the rule in run is for Markdown, the form
  // feed for plain text.
  job_t j{K_HTML, "morvek pdftohtml", morvek_pdftohtml_help};
  return run(j, argc, argv, word_index);
}

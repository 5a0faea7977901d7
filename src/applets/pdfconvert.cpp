// pdfconvert: a PDF through the structured converter, printed as Markdown,
// JSON, HTML or retrieval chunks. Nothing is opened for writing until the
// options are checked and the document is rendered; -o replaces its target
// only with a complete result.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "applets/applet.h"
#include "applets/applets.h"
#include "net/api.h"
#include "net/services.h"
#include "pdf_converter/pdf_converter.h"
#include "runtime/config/config.h"
#include "words/opts.h"
#include "runtime/platform/sys.h"

// Turns one PDF into text in a single pass: parse the words, check mode, format and page range,
// convert, render into an arena, then write. Bad usage ends with 2 before the converter is
// created, while failures in converting, rendering or writing end with 1. The ocr and vlm modes
// also load a model endpoint from the configuration and the global options; the other modes skip
// that step. The document and its rendered text are used after the converter is destroyed, so the
// arena must outlive both output paths.
const char morvek_pdfconvert_help[] =
    "usage: morvek pdfconvert [-o OUT] [-f FORMAT] [-m MODE]\n"
    "                           [-p PAGE_RANGE] [--no-ocr] [--force-ocr]\n"
    "                           [-pwd PASSWORD] FILE\n"
    "  Convert FILE.pdf to Markdown/JSON/HTML/chunks.\n"
    "  -o OUT       output file (default: stdout).\n"
    "  -f FORMAT    output format: markdown (default), json, html, chunks.\n"
    "  -m MODE      conversion mode: text_only (default), structure, ocr, vlm.\n"
    "  -p RANGE     page range: \"1-5\", \"3\", \"1,3,5-7\" (default: all).\n"
    "  --no-ocr     disable OCR/VLM (text layer only).\n"
    "  --force-ocr  force OCR on all pages (even with text layer).\n"
    "  --paginate   add page separators in output.\n"
    "  -pwd PASSWORD password for encrypted PDF (empty for no password).\n";

namespace {

constexpr const char *kLabel = "morvek pdfconvert";

// The size less one leaves out the string's closing NUL. The returned 2 is passed on as the exit
// status.
int usage_error() {
  fwrite(morvek_pdfconvert_help, 1, sizeof morvek_pdfconvert_help - 1, stderr);
  return 2;
}

// Named converter codes come first; other values from -4095 to -1 are read as negated errno
// numbers. Anything else, such as an unlisted positive code, gets the general text.
const char *failure_text(int rc) {
  switch (rc) {
    case -2: return "file not found";
    case -13: return "permission denied";
    case MORVEK_ERR_PDF_PASSWORD: return "wrong password";
    case MORVEK_ERR_PDF_ENCRYPTED: return "encrypted, unsupported algorithm";
    case MORVEK_ERR_PDF_LIMIT: return "unsupported PDF feature";
    default: return rc < 0 && rc > -4096 ? strerror(-rc) : "conversion error";
  }
}

// Writes the text to OUT: a regular (or new) file through a temporary
// renamed into place, keeping the replaced file's mode; anything else
// (a device, a pipe) directly. 0 or the exit status.
int write_out(const char *out, const char *text, size_t len) {
  struct stat st;
  // stat follows symbolic links, so a link to a device is handled as the device and written
  // directly.
  const bool exists = stat(out, &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    FILE *f = fopen(out, "we");
    if (!f) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "cannot open '%s': %s\n", out, strerror(errno));
      return 1;
    }
    bool ok = fwrite(text, 1, len, f) == len;
    // fclose stands first in the test so that the stream is closed even after a failed write; its
    // own result matters because buffered data may only be written then.
    ok = (fclose(f) == 0) && ok;
    if (!ok) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "write error\n");
      return 1;
    }
    return 0;
  }
  morvek_applet_temp_t t;
  int rc = morvek_applet_temp_create(out, MORVEK_APPLET_TEMP_RANDOM, &t);
  // Each step runs only while rc is 0, so the rename into place is reached just when the text was
  // fully written and the temporary closed without error.
  if (rc == 0) rc = morvek_applet_temp_stream(&t);
  if (rc == 0 && len && fwrite(text, 1, len, t.stream) != len) rc = errno ? -errno : -EIO;
  // A replaced file keeps its permission bits. A new one gets the usual default: with umask 022,
  // 0666 becomes 0644.
  if (rc == 0) rc = morvek_applet_temp_close(&t, exists ? (st.st_mode & 07777) : (0666 & ~morvek_sys_umask()), false);
  if (rc == 0) rc = morvek_applet_temp_commit(&t, out);
  if (rc) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "cannot open '%s': %s\n", out, strerror(-rc));
    return 1;
  }
  return 0;
}

}  // namespace

namespace {

// The vision modes' endpoint: the configuration read as it is (never a
// migration or a save), the active provider applied, the global --api-base,
// --api-key and --model on top.
struct endpoint {
  morvek_config_t config{};
  morvek_api_options_t api{};
  // Later steps override earlier ones: saved configuration, environment, active provider, then the
  // command line. Changing the order changes which setting wins.
  void load(const morvek_cli_opts_t *cli) {
    morvek_services_load_config(&config);
    morvek_config_apply_env(&config);
    // Static, so the table stays off the stack and remains valid after load returns.
    static morvek_provider_t sections[MORVEK_CONFIG_MAX_PROVIDERS];
    // Passed in as the table's capacity and read back as the number of providers loaded.
    size_t count = MORVEK_CONFIG_MAX_PROVIDERS;
    if (morvek_config_load_providers(nullptr, sections, &count) == MORVEK_CONFIG_OK && count > 0 && config.provider[0])
      morvek_config_apply_provider(&config, sections, count, config.provider);
    morvek_api_endpoint_override_t ovr{};
    // An empty option counts as not given, so it cannot blank out a configured value; a null cli
    // is allowed too.
    ovr.api_base = cli && cli->api_base && *cli->api_base ? cli->api_base : nullptr;
    ovr.api_key = cli && cli->api_key && *cli->api_key ? cli->api_key : nullptr;
    ovr.model = cli && cli->model && *cli->model ? cli->model : nullptr;
    // These two have no override here and are carried over from the configuration.
    ovr.no_tls = config.no_tls;
    ovr.insecure = config.insecure;
    morvek_api_options_from_config(&api, &config, &ovr);
  }
};

}  // namespace

// Scans the words after the command itself. Options and the single FILE may come in any order, and
// a repeated option keeps its last value.
int morvek_pdfconvert_main(const morvek_cli_opts_t *cli, int argc, char **argv, int word_index) {
  morvek_pdfconv_options_t opts;
  morvek_pdfconv_options_init(&opts);
  const char *out = nullptr, *format = "markdown", *mode = "text_only", *range = nullptr, *file = nullptr;
  for (int i = word_index + 1; i < argc; i++) {
    const char *w = argv[i];
    const bool takes = strcmp(w, "-o") == 0 || strcmp(w, "-f") == 0 || strcmp(w, "-m") == 0 ||
                       strcmp(w, "-p") == 0 || strcmp(w, "-pwd") == 0;
    // The next word is taken as the value even if it starts with a dash. An option that ends the
    // line has no value, falls through the branches below and is reported as unknown.
    if (takes && i + 1 < argc) {
      const char *v = argv[++i];
      // takes has already limited w to five spellings, so one letter tells most apart; "-p" and
      // "-pwd" share theirs and need the third character.
      if (w[1] == 'o') out = v;
      else if (w[1] == 'f') format = v;
      else if (w[1] == 'm') mode = v;
      else if (w[1] == 'p' && w[2] == '\0') range = v;
      else opts.password = v;
    } else if (strcmp(w, "--no-ocr") == 0) {
      opts.no_ocr = true;
    } else if (strcmp(w, "--force-ocr") == 0) {
      opts.force_ocr = true;
    } else if (strcmp(w, "--paginate") == 0) {
      opts.paginate = true;
    } else if (strcmp(w, "-h") == 0 || strcmp(w, "--help") == 0) {
      fwrite(morvek_pdfconvert_help, 1, sizeof morvek_pdfconvert_help - 1, stdout);
      return 0;
    } else if (w[0] == '-') {
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "unknown option '%s'\n", w);
      return usage_error();
    } else if (!file) {
      file = w;
    } else {
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "unexpected operand '%s'\n", w);
      return usage_error();
    }
  }
  if (!file) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "missing FILE operand\n");
    return usage_error();
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "arena create failed\n");
    return 1;
  }
  // The position in this list becomes opts.mode, which is later compared with the converter's own
  // mode constants, so the order has to match them.
  static const char *const modes[] = {"text_only", "structure", "ocr", "vlm"};
  opts.mode = -1;
  for (int i = 0; i < 4; i++)
    if (strcmp(mode, modes[i]) == 0) opts.mode = i;
  if (opts.mode < 0) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "unknown mode '%s'\n", mode);
    return 2;
  }
  // The index selects the renderer further down, so a new format must be added in both places.
  static const char *const formats[] = {"markdown", "json", "html", "chunks"};
  int fmt = -1;
  for (int i = 0; i < 4; i++)
    if (strcmp(format, formats[i]) == 0) fmt = i;
  if (fmt < 0) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "unknown format '%s'\n", format);
    return 2;
  }
  if (range) {
    // The whole value is N or A-B.
    int a = 0, b = 0, used = 0;
    // %n stores how many characters were read, so the test below can insist on the end of the
    // text. "3-5" gives a=3, b=5, used=3; "3x" stops at used=1 and is refused. A single page such
    // as "4" becomes the range 4 to 4.
    bool ok = strchr(range, '-') ? (sscanf(range, "%d-%d%n", &a, &b, &used) == 2)
                                 : (sscanf(range, "%d%n", &a, &used) == 1 && (b = a, true));
    if (!ok || range[used] != '\0') {
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "invalid page range '%s'\n", range);
      return 2;
    }
    if (a < 1) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "page number must be >= 1\n");
      return 2;
    }
    opts.first_page = a;
    opts.last_page = b;
  }
  // The one place that connects the converter to a model.
  morvek_pdfconv_set_llm_hook(morvek_api_chat);
  // Static because opts keeps pointers into ep.api instead of copies.
  static endpoint ep;
  if (opts.mode == MORVEK_PDFCONV_OCR || opts.mode == MORVEK_PDFCONV_VLM) {
    ep.load(cli);
    opts.api_base = ep.api.api_base && *ep.api.api_base ? ep.api.api_base : nullptr;
    opts.api_key = ep.api.api_key && *ep.api.api_key ? ep.api.api_key : nullptr;
    // Without a configured model, the default set by the options initializer stays.
    if (ep.api.model && *ep.api.model) opts.model = ep.api.model;
  }
  morvek_pdfconv_t *conv = nullptr;
  if (morvek_pdfconv_create(&conv, &opts) != 0) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "converter create failed\n");
    return 1;
  }
  morvek_pdfconv_doc_t *doc = nullptr;
  int rc = morvek_pdfconv_convert(conv, file, arena.get(), &doc);
  const bool vision = opts.mode == MORVEK_PDFCONV_OCR || opts.mode == MORVEK_PDFCONV_VLM;
  // The count has to be read before the converter is destroyed on the next line.
  const bool replied = morvek_pdfconv_reply_count(conv) > 0;
  morvek_pdfconv_destroy(conv);
  if (rc) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "conversion failed: %s\n", failure_text(rc));
    return 1;
  }
  // Only a warning: the document is still rendered, and the exit status does not change.
  if (vision && !replied)
    morvek_applet_msg(MORVEK_APPLET_STDIO, nullptr,
                      "morvek pdfconvert: warning: no page got a model reply; printing the text layer\n");
  char *text = nullptr;
  if (doc) {
    if (fmt == 0) {
      morvek_pdfconv_md_options_t mo;
      rc = morvek_pdfconv_render_markdown(doc, arena.get(), morvek_pdfconv_md_options_init(&mo), &text);
    } else if (fmt == 1) {
      morvek_pdfconv_json_options_t jo = morvek_pdfconv_json_options_default();
      rc = morvek_pdfconv_render_json(doc, arena.get(), &jo, &text);
    } else if (fmt == 2) {
      morvek_pdfconv_html_options_t ho;
      rc = morvek_pdfconv_render_html(doc, arena.get(), morvek_pdfconv_html_options_init(&ho), &text);
    } else {
      morvek_pdfconv_chunk_options_t co;
      rc = morvek_pdfconv_render_chunks(doc, arena.get(), morvek_pdfconv_chunk_options_init(&co), &text);
    }
    if (rc) return 1;
  }
  // With no text the length is 0, and -o still writes an empty file.
  const size_t len = text ? strlen(text) : 0;
  if (out) return write_out(out, text ? text : "", len);
  // A short write may leave errno at 0, so EIO stands in to give the message below a reason.
  if (len && fwrite(text, 1, len, stdout) != len) errno = errno ? errno : EIO;
  // Buffered text may fail only when flushed, for example on a full disk, so success is decided
  // here and not by fwrite alone.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    // Copied first, because the call that follows may change errno before the message is built.
    const int err = errno ? errno : EIO;
    morvek_applet_stdout_failed(err);
    morvek_applet_msg(MORVEK_APPLET_STDIO, kLabel, "write error: %s\n", strerror(err));
    return 1;
  }
  return 0;
}

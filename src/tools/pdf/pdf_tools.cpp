// PDF tools: pdf_read, pdf_info, pdf_metadata, pdf_image_extract and
// pdf_convert read through the PDF library; pdf_create and pdf_embed_image
// write through its writer (a finished document replaces its target whole).
// Every path is checked by the policy: the reading tools' pre-check on
// "path", the writing tools' write check, and the font and image inputs by
// the handlers themselves.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "net/api.h"
#include "pdf/pdf.h"
#include "pdf/pdf_images.h"
#include "pdf_converter/pdf_converter.h"
#include "tools/families.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"

namespace {

// Turns JSON tool calls about PDFs into text results, through a set of handlers and the table that
// registers them. A handler reads its arguments, resolves and validates paths, does the work, then
// leaves its message in out->text and returns 0 or an error code, which fail sets together with
// the text. The handlers that open a PDF directly keep it in a doc_holder. The writing ones check
// policy, stop there on a dry run, then open, fill, finish and close a writer in that order.
// Longer results grow in a local std::string and are copied into the caller's arena, so they
// outlive the handler.
constexpr size_t kCap = 1048576;

// A value of another JSON type counts as absent, so callers test one null for both cases. The
// pointer is borrowed from args and lives no longer than they do.
const char *str_arg(const morvek_json_value_t *args, const char *key) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  return v && v->type == MORVEK_JSON_STRING ? v->string.str : nullptr;
}

// Accepts a JSON double as well and drops its fraction, so 2.9 gives 2. On false *out is left
// untouched, which lets a caller tell "not given" from any number.
bool int_arg(const morvek_json_value_t *args, const char *key, long long *out) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  if (!v) return false;
  if (v->type == MORVEK_JSON_INT) {
    *out = v->integer;
    return true;
  }
  if (v->type == MORVEK_JSON_DOUBLE) {
    *out = static_cast<long long>(v->number);
    return true;
  }
  return false;
}

// The floating-point twin of int_arg: integers are widened, and strings holding digits are not
// converted but reported as absent.
bool num_arg(const morvek_json_value_t *args, const char *key, double *out) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  if (!v) return false;
  if (v->type == MORVEK_JSON_INT) *out = static_cast<double>(v->integer);
  else if (v->type == MORVEK_JSON_DOUBLE) *out = v->number;
  else return false;
  return true;
}

// Lets a caller set the text and return the code in one statement. The messages often come
// straight from morvek_arena_printf, so a null here means the formatting got no memory; the
// literal that replaces it needs none.
int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "pdf: out of memory";
  return code;
}

// The common start: "path" present and resolved. 0, or the failure set.
int resolve(const morvek_json_value_t *args, morvek_tool_output_t *out, char *resolved) {
  // The caller must pass a buffer of MORVEK_POLICY_PATH_MAX bytes, as no size travels with the
  // pointer. Handlers return any non-zero result at once, since out is already filled in.
  const char *p = str_arg(args, "path");
  if (!p) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  if (morvek_policy_resolve_path(p, resolved) != 0) return fail(out, -22, "path resolve failed");
  return 0;
}

// The text cut at the cap, with the marker.
const char *capped(morvek_arena_t *arena, const std::string &text, size_t total, const char *hint) {
  // The copy into the arena is needed because text is a local of the handler and dies when it
  // returns. A text of exactly kCap bytes still passes whole.
  if (text.size() <= kCap) return morvek_arena_printf(arena, "%s", text.c_str());
  const char *marker = morvek_toolout_truncation_marker(arena, "output", kCap, total, hint);
  // The cap covers the text alone; the newline and marker come on top, so the result may be a
  // little longer than kCap. The precision argument of "%.*s" has to be an int, and 1048576 fits.
  // Without a marker the text is still returned, just cut.
  return morvek_arena_printf(arena, "%.*s\n%s", static_cast<int>(kCap), text.data(), marker ? marker : "");
}

// Opens by the encrypted-open rule: the security handler opens an
// unencrypted file at once and refuses an encryption it cannot open.
int open_doc(const char *path, const char *password, morvek_arena_t *arena, morvek_pdf_doc_t **doc) {
  int rc = morvek_pdf_open_with_password(path, arena, password, doc);
  // Separates the two failures for the callers: MORVEK_ERR_PDF_PASSWORD leaves here only when a
  // password was supplied and did not fit. With none supplied it becomes MORVEK_ERR_PDF_ENCRYPTED,
  // so handlers that pass nullptr never have to deal with the password code.
  if (rc == MORVEK_ERR_PDF_PASSWORD && !password) rc = MORVEK_ERR_PDF_ENCRYPTED;
  return rc;
}

// Closes the document on every way out of a handler, early error returns included. Don't copy one:
// both copies would hold the same pointer and close it twice.
struct doc_holder {
  morvek_pdf_doc_t *doc = nullptr;
  ~doc_holder() { morvek_pdf_close(doc); }
};

// A policy check on an input path no pre-check reads.
int check_input(const char *tool, const char *arg, const char *resolved, const morvek_harness_config_t *cfg,
                morvek_arena_t *arena, morvek_tool_output_t *out) {
  const char *reason = nullptr;
  // Two separate rules apply, and the order decides the message: a blocked path reports the
  // policy's own reason, and only a path that passes is put to the read rule.
  if (morvek_policy_path_blocked(resolved, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY,
                morvek_arena_printf(arena, "%s: %s refused: %s", tool, arg, reason ? reason : "blocked"));
  // Only an outright deny stops the call here; any other answer of the read rule lets the path
  // through.
  if (morvek_policy_read_rule(resolved, cfg) == MORVEK_TOOLS_DENY)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "%s: %s refused: credential file", tool, arg));
  return 0;
}

// Has the same contract as check_input: 0 means go on, and anything else means out already holds
// the refusal and the handler must return it.
int check_output(const char *tool, const char *resolved, morvek_arena_t *arena, morvek_tool_output_t *out) {
  const char *reason = nullptr;
  if (morvek_policy_check_write(resolved, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY,
                morvek_arena_printf(arena, "%s: path refused: %s", tool, reason ? reason : "blocked"));
  return 0;
}

// ---- pdf_read ----------------------------------------------------------------------

// "2,1,2", "3-9": pages in the order and multiplicity written. False on a
// syntax error or when nothing is selected.
bool parse_pages(const char *s, size_t count, std::vector<size_t> &pages) {
  const char *p = s;
  // Blanks may stand around numbers, dashes and commas, so " 1 - 3 , 5" parses like "1-3,5". Tabs
  // are not skipped and end in a syntax error.
  auto spaces = [&]() {
    while (*p == ' ') p++;
  };
  for (;;) {
    spaces();
    char *end = nullptr;
    // Tested before strtoll because that function would itself accept a sign or other white space.
    // The test also rejects empty items, so "1,,2" and "1," both fail.
    if (*p < '0' || *p > '9') return false;
    // A single page is treated as a range of one: m starts equal to n and changes only if a dash
    // follows.
    long long n = strtoll(p, &end, 10), m = n;
    p = end;
    spaces();
    if (*p == '-') {
      p++;
      spaces();
      if (*p < '0' || *p > '9') return false;
      m = strtoll(p, &end, 10);
      p = end;
      spaces();
    }
    // Pages are written from 1, and a descending range such as "5-3" is refused rather than read
    // backwards.
    if (n < 1 || m < n) return false;
    // Clamping the end bounds the loop below even for a huge number. In a 10-page file "8-99"
    // becomes 8 to 10 and stores 7, 8, 9; "12" becomes 12 to 10 and adds nothing, which is no
    // error while another item selects a page.
    if (static_cast<size_t>(m) > count) m = static_cast<long long>(count);
    // Stored from 0, as the library's page calls expect. "2,1,2" gives 1, 0, 1: neither sorted nor
    // freed of repeats.
    for (long long k = n; k <= m; k++) pages.push_back(static_cast<size_t>(k - 1));
    if (*p == '\0') break;
    if (*p != ',') return false;
    p++;
  }
  return !pages.empty();
}

int read_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  char path[MORVEK_POLICY_PATH_MAX];
  // The pattern used by the reading handlers: a non-zero rc means resolve has already written the
  // message.
  if (int rc = resolve(args, out, path)) return rc;
  const char *format = str_arg(args, "format");
  const char *password = str_arg(args, "password");
  doc_holder h;
  int rc = open_doc(path, password, arena, &h.doc);
  // Only reachable with a password argument, since open_doc renames this code when none was given.
  if (rc == MORVEK_ERR_PDF_PASSWORD)
    return fail(out, rc, morvek_arena_printf(arena, "pdf_read: wrong password for '%s'", path));
  if (rc == MORVEK_ERR_PDF_ENCRYPTED)
    return fail(out, rc, morvek_arena_printf(arena, "pdf_read: '%s' is encrypted (unsupported algorithm)", path));
  if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_read: open failed: %d", rc));
  const size_t count = morvek_pdf_page_count(h.doc);
  // A document without pages is a success with empty text, not an error. Leaving here also keeps
  // count - 1 in the range message below from wrapping around.
  if (count == 0) return fail(out, 0, "");
  long long index = 0;
  // page_index wins over page_range when both are given. One that is not a number counts as
  // omitted, and the call goes on to the range or the whole document.
  if (int_arg(args, "page_index", &index)) {
    // The sign is tested first because a negative index cast to size_t would turn into a huge
    // value.
    if (index < 0 || static_cast<size_t>(index) >= count)
      return fail(out, -22,
                  morvek_arena_printf(arena, "pdf_read: page_index %lld out of range (0..%zu)", index, count - 1));
    char *text = nullptr;
    rc = morvek_pdf_page_text(h.doc, static_cast<size_t>(index), format, arena, &text);
    if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_read: extract failed: %d", rc));
    std::string t = text ? text : "";
    // The whole page is in hand, so its true size can go into the marker; the joined case below
    // has no such total.
    out->text = capped(arena, t, t.size(), "narrow page_index or read pages individually");
    return 0;
  }
  std::vector<size_t> pages;
  const char *range = str_arg(args, "page_range");
  // An empty page_range means the same as none: all pages.
  const bool ranged = range && *range;
  if (ranged) {
    if (!parse_pages(range, count, pages))
      return fail(out, -22, morvek_arena_printf(arena, "pdf_read: invalid page_range '%s'", range));
  } else {
    for (size_t i = 0; i < count; i++) pages.push_back(i);
  }
  std::string joined;
  // Stops extracting once the cap is reached, so a long document costs no more work than can be
  // shown. The last page is appended whole, so joined may run past kCap, and capped does the
  // cutting.
  for (size_t i = 0; i < pages.size() && joined.size() < kCap; i++) {
    char *text = nullptr;
    rc = morvek_pdf_page_text(h.doc, pages[i], format, arena, &text);
    if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_read: page %zu extract failed: %d", pages[i], rc));
    // The separator goes before each page but the first, even if a page has no text, so three
    // selected pages always give two form feeds and a reader can count pages by them.
    if (i) joined += '\f';
    joined += text ? text : "";
  }
  // The total is passed as 0 because the loop may have stopped early and the full length is then
  // not known.
  out->text = capped(arena, joined, 0, ranged ? "narrow page_range" : "read individual pages with page_index");
  return 0;
}

// ---- pdf_info --------------------------------------------------------------------------

int info_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                 morvek_tool_output_t *out, void *) {
  char path[MORVEK_POLICY_PATH_MAX];
  if (int rc = resolve(args, out, path)) return rc;
  doc_holder h;
  // No password is passed, as this tool takes none; a file that needs one fails here.
  int rc = open_doc(path, nullptr, arena, &h.doc);
  if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_info: open failed: %d", rc));
  char *title = nullptr, *author = nullptr, *producer = nullptr, *creator = nullptr, *keywords = nullptr,
       *subject = nullptr;
  size_t pages = 0;
  rc = morvek_pdf_info(h.doc, arena, &title, &author, &producer, &creator, &keywords, &subject, &pages);
  if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_info: metadata failed: %d", rc));
  // The library may leave a field null, and adding a null char pointer to a std::string is
  // undefined behaviour, so missing fields print as empty.
  auto s = [](const char *v) { return v ? v : ""; };
  std::string text = "Pages:    " + std::to_string(pages) + "\nTitle:    " + s(title) + "\nAuthor:   " + s(author) +
                     "\nCreator:  " + s(creator) + "\nProducer: " + s(producer) + "\nKeywords: " + s(keywords) + "\n";
  char *version = nullptr, *created = nullptr, *modified = nullptr;
  uint8_t encrypted = 0;
  double w = 0, hgt = 0;
  int64_t size = 0;
  // These details are an extra: if the call fails, the lines are left out and the tool still
  // succeeds with the fields above.
  if (morvek_pdf_doc_info(h.doc, arena, &version, &encrypted, &w, &hgt, &size, &created, &modified) == 0) {
    text += std::string("Version:  ") + s(version) + "\n";
    if (w > 0 && hgt > 0) {
      char line[128];
      // The size is rounded to whole points, so 595.28 x 841.89 prints as "595 x 842", while the
      // name lookup gets the unrounded values.
      snprintf(line, sizeof line, "Page size: %.0f x %.0f pts%s\n", w, hgt, morvek_pdf_paper_name(w, hgt));
      text += line;
    }
    text += std::string("Encrypted: ") + (encrypted ? "yes" : "no") + "\n";
    // Size and dates appear only when known, whereas title, author and the like keep their line
    // even if empty.
    if (size > 0) text += "File size: " + std::to_string(size) + " bytes\n";
    if (created && *created) text += std::string("Created:  ") + created + "\n";
    if (modified && *modified) text += std::string("Modified: ") + modified + "\n";
  }
  out->text = morvek_arena_printf(arena, "%s", text.c_str());
  return 0;
}

// ---- pdf_metadata ----------------------------------------------------------------------

int metadata_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                     morvek_tool_output_t *out, void *) {
  char path[MORVEK_POLICY_PATH_MAX];
  if (int rc = resolve(args, out, path)) return rc;
  const char *section = str_arg(args, "section");
  // The four flags work out as follows: no section, "all" or an unknown word turns on all three
  // parts; "links" sets links but not all; "outlines" and "form" clear links, and with it all, so
  // just their own part is listed.
  const bool links = !section || !(strcmp(section, "outlines") == 0 || strcmp(section, "form") == 0);
  const bool all = links && !(section && strcmp(section, "links") == 0);
  const bool outlines = all || (section && strcmp(section, "outlines") == 0);
  const bool form = all || (section && strcmp(section, "form") == 0);
  doc_holder h;
  int rc = open_doc(path, nullptr, arena, &h.doc);
  if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_metadata: open failed: %d", rc));
  std::string text;
  // Lines are dropped once the text has reached the cap, which bounds its growth. The check comes
  // before the append, so one line may go over; capped trims that and adds the marker.
  auto add = [&](const std::string &line) {
    if (text.size() < kCap) text += line;
  };
  // Holds only the numeric start of a line. Targets and titles come from the document and can be
  // of any length, so they are appended as strings and not printed into this buffer.
  char buf[256];
  if (links) {
    morvek_pdf_link_t *items = nullptr;
    size_t n = 0;
    rc = morvek_pdf_links(h.doc, arena, &items, &n);
    // A failure in one part ends the whole call, and what earlier parts collected is not returned.
    if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_metadata: links extract failed: %d", rc));
    add("Links: " + std::to_string(n) + "\n");
    for (size_t i = 0; i < n; i++) {
      snprintf(buf, sizeof buf, "  [%zu] page %zu: ", i, items[i].page);
      add(std::string(buf) + (items[i].target ? items[i].target : "") + "\n");
    }
    add("\n");
  }
  if (outlines) {
    morvek_pdf_outline_t *items = nullptr;
    size_t n = 0;
    rc = morvek_pdf_outlines(h.doc, arena, &items, &n);
    if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_metadata: outlines extract failed: %d", rc));
    add("Outlines: " + std::to_string(n) + "\n");
    for (size_t i = 0; i < n; i++) {
      // Two spaces per level, held at 40: depth 3 gives 6, and depth 20 and anything deeper give
      // 40. This keeps the prefix well inside buf however deep the outline nests.
      int indent = static_cast<int>(items[i].depth > 20 ? 40 : items[i].depth * 2);
      snprintf(buf, sizeof buf, "%*s[%zu] (page %d) ", indent, "", i, items[i].page);
      add(std::string(buf) + (items[i].title ? items[i].title : "") + "\n");
    }
    add("\n");
  }
  if (form) {
    morvek_pdf_field_t *items = nullptr;
    size_t n = 0;
    rc = morvek_pdf_form_fields(h.doc, arena, &items, &n);
    if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_metadata: form extract failed: %d", rc));
    add("Form fields: " + std::to_string(n) + "\n");
    for (size_t i = 0; i < n; i++) {
      auto s = [](const char *v) { return v ? v : ""; };
      add("  [" + std::to_string(i) + "] name=" + s(items[i].name) + " type=" + s(items[i].type) + " value=" +
          s(items[i].value) + "\n");
    }
    add("\n");
  }
  // The total is 0 because add may have thrown lines away, so the full length was never measured.
  out->text = capped(arena, text, 0, "narrow section or read pages individually");
  return 0;
}

// ---- pdf_image_extract -----------------------------------------------------------------

int image_extract_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                          morvek_tool_output_t *out, void *) {
  char path[MORVEK_POLICY_PATH_MAX];
  if (int rc = resolve(args, out, path)) return rc;
  const morvek_json_value_t *nv = morvek_json_object_get(args, "native");
  // Only a JSON true counts; a string "true" or the number 1 leaves the default conversion in
  // place.
  const bool native = nv && nv->type == MORVEK_JSON_BOOL && nv->boolean;
  doc_holder h;
  int rc = open_doc(path, nullptr, arena, &h.doc);
  if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_image_extract: open failed: %d", rc));
  const size_t count = morvek_pdf_page_count(h.doc);
  // Reported with code 0, so the caller sees a success with a note. It also protects count - 1
  // below.
  if (count == 0) return fail(out, 0, "pdf_image_extract: no pages");
  long long page = -1, img = -1;
  // The -1 starting values are never used as indexes: page and img are read only when their flag
  // is set.
  const bool one_page = int_arg(args, "page_index", &page);
  if (one_page && (page < 0 || static_cast<size_t>(page) >= count))
    return fail(out, -22,
                morvek_arena_printf(arena, "pdf_image_extract: page_index %lld out of range (0..%zu)", page, count - 1));
  const bool one_image = int_arg(args, "img_index", &img);
  if (one_image && img < 0) return fail(out, -22, "pdf_image_extract: img_index must be >= 0");
  std::string listing;
  size_t extracted = 0;
  bool cut = false;
  // With page_index the loop starts at that page and the break at its end stops it after one
  // round; otherwise it walks the whole document until the listing is full.
  for (size_t p = one_page ? static_cast<size_t>(page) : 0; p < count && !cut; p++) {
    const size_t images = morvek_pdf_page_image_count(h.doc, p);
    listing += "page " + std::to_string(p) + ": " + std::to_string(images) + " image(s)\n";
    const size_t first = one_image ? static_cast<size_t>(img) : 0;
    // img_index applies to each visited page. Without page_index, img_index 0 therefore asks every
    // page for its first image. The page's own image count is not consulted, so an index beyond it
    // still goes to the extractor and gets its line in the listing.
    const size_t last = one_image ? first + 1 : images;
    for (size_t i = first; i < last; i++) {
      char *file = nullptr;
      int r = native ? morvek_pdf_extract_image_raw(h.doc, p, i, arena, &file)
                     : morvek_pdf_extract_image(h.doc, p, i, arena, &file);
      // A path must have come back as well as a zero code, because the path is what gets printed.
      // One failed image is noted in the listing and the rest go on.
      if (r == 0 && file) {
        listing += "  image " + std::to_string(i) + ": " + file + "\n";
        extracted++;
      } else {
        listing += "  image " + std::to_string(i) + ": extract failed (rc=" + std::to_string(r) + ")\n";
      }
      // Reaching the cap ends the extraction too, not just the printing: cut leaves this loop and
      // stops the page loop. No files are produced whose paths could not be shown.
      if (listing.size() > kCap - 1) {
        cut = true;
        break;
      }
    }
    if (one_page) break;
  }
  // A cut listing goes out without the "Extracted" line.
  if (cut) {
    out->text = capped(arena, listing, 0, "narrow page_index/img_index");
    return 0;
  }
  out->text = morvek_arena_printf(arena, "Extracted %zu image(s).\n%s", extracted, listing.c_str());
  return 0;
}

// ---- pdf_convert -------------------------------------------------------------------------

int convert_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                    morvek_tool_output_t *out, void *) {
  char path[MORVEK_POLICY_PATH_MAX];
  if (int rc = resolve(args, out, path)) return rc;
  const char *format = str_arg(args, "format");
  // Defaults are filled in before the lookup, so an absent argument passes the same check as a
  // written one and the dry run can print it.
  if (!format) format = "markdown";
  const char *mode = str_arg(args, "mode");
  if (!mode) mode = "text_only";
  static const char *const formats[] = {"markdown", "html", "json", "chunks"};
  // The order matters: the index found here is stored as o.mode and compared with
  // MORVEK_PDFCONV_OCR and MORVEK_PDFCONV_VLM, so it must match the converter's mode values. For
  // formats, the index selects the renderer further down.
  static const char *const modes[] = {"text_only", "structure", "ocr", "vlm"};
  int fmt = -1, md = -1;
  for (int i = 0; i < 4; i++) {
    if (strcmp(format, formats[i]) == 0) fmt = i;
    if (strcmp(mode, modes[i]) == 0) md = i;
  }
  if (fmt < 0) return fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "pdf_convert: invalid format '%s'", format));
  if (md < 0) return fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "pdf_convert: invalid mode '%s'", mode));
  morvek_pdfconv_options_t o;
  // Must come before the assignments below, which override single fields and leave the others at
  // their initial values.
  morvek_pdfconv_options_init(&o);
  o.mode = md;
  o.password = str_arg(args, "password");
  const char *range = str_arg(args, "page_range");
  std::string range_text = "all";
  if (range && *range) {
    int a = 0, b = 0, used = 0;
    // One range or one page, unlike pdf_read's lists. %n records how far the scan got, and
    // range[used] must then be the end of the string. "2-5" gives a=2, b=5, used=3; "3" gives
    // a=b=3; "1,3" stops at used=1 on the comma and is refused.
    bool ok = strchr(range, '-') ? sscanf(range, "%d-%d%n", &a, &b, &used) == 2
                                 : (sscanf(range, "%d%n", &a, &used) == 1 && (b = a, true));
    if (!ok || range[used] != '\0')
      return fail(out, -22, morvek_arena_printf(arena, "pdf_convert: invalid page_range '%s'", range));
    if (a < 1) return fail(out, -22, "pdf_convert: page number must be >= 1");
    o.first_page = a;
    o.last_page = b;
    range_text = range;
  }
  // Stops before the converter exists, so a dry run proves the arguments valid but says nothing
  // about whether the file opens.
  if (morvek_tools_args_dry_run(args)) {
    out->text = morvek_arena_printf(arena, "[dry_run] pdf_convert: %s \xE2\x86\x92 %s (mode=%s, range=%s)", path, format,
                                    mode, range_text.c_str());
    return 0;
  }
  // The turn's endpoint reaches the vision modes.
  if (cfg && cfg->api) {
    // An empty base or key is handed on as null, so the converter sees one form of "not set". An
    // empty model leaves the value set by the options init.
    o.api_base = cfg->api->api_base && *cfg->api->api_base ? cfg->api->api_base : nullptr;
    o.api_key = cfg->api->api_key && *cfg->api->api_key ? cfg->api->api_key : nullptr;
    if (cfg->api->model && *cfg->api->model) o.model = cfg->api->model;
  }
  morvek_pdfconv_t *conv = nullptr;
  int rc = morvek_pdfconv_create(&conv, &o);
  if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_convert: converter create failed: %d", rc));
  morvek_pdfconv_doc_t *doc = nullptr;
  rc = morvek_pdfconv_convert(conv, path, arena, &doc);
  // Has to be read while conv still exists, as the converter is destroyed before the warning below
  // is decided.
  const bool replied = morvek_pdfconv_reply_count(conv) > 0;
  if (rc || !doc) {
    morvek_pdfconv_destroy(conv);
    if (rc == MORVEK_ERR_PDF_ENCRYPTED)
      return fail(out, rc, "pdf_convert: conversion failed: -1157");
    // A conversion that reports 0 but gives no document must still fail, hence -1 in place of the
    // 0.
    return fail(out, rc ? rc : -1, morvek_arena_printf(arena, "pdf_convert: conversion failed: %d", rc));
  }
  char *text = nullptr;
  if (fmt == 0) {
    morvek_pdfconv_md_options_t mo;
    rc = morvek_pdfconv_render_markdown(doc, arena, morvek_pdfconv_md_options_init(&mo), &text);
  } else if (fmt == 1) {
    morvek_pdfconv_html_options_t ho;
    rc = morvek_pdfconv_render_html(doc, arena, morvek_pdfconv_html_options_init(&ho), &text);
  } else if (fmt == 2) {
    morvek_pdfconv_json_options_t jo = morvek_pdfconv_json_options_default();
    rc = morvek_pdfconv_render_json(doc, arena, &jo, &text);
  } else {
    morvek_pdfconv_chunk_options_t co;
    rc = morvek_pdfconv_render_chunks(doc, arena, morvek_pdfconv_chunk_options_init(&co), &text);
  }
  // Runs before rc is examined, so one call releases the converter for all four formats, whether
  // rendering worked or not.
  morvek_pdfconv_destroy(conv);
  if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_convert: export failed: %d", rc));
  std::string t = text ? text : "";
  // The vision modes can finish without one model reply; the result is still returned, with code
  // 0. The warning goes in front so that cutting at the cap cannot remove it.
  if ((md == MORVEK_PDFCONV_OCR || md == MORVEK_PDFCONV_VLM) && !replied)
    t = "pdf_convert: warning: no page got a model reply\n" + t;
  out->text = capped(arena, t, t.size(), "narrow page_range or use a smaller format");
  return 0;
}

// ---- pdf_create --------------------------------------------------------------------------

int create_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                   morvek_tool_output_t *out, void *) {
  if (!str_arg(args, "path")) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  const morvek_json_value_t *pages = morvek_json_object_get(args, "pages");
  const bool by_pages = pages && pages->type == MORVEK_JSON_ARRAY && pages->array.count > 0;
  const char *text = str_arg(args, "text");
  // Either source must have content, and pages wins if both do. An empty pages array falls back to
  // text. The split loop below relies on text being non-empty here, so it yields at least one
  // page.
  if (!by_pages && !(text && *text))
    return fail(out, MORVEK_TOOLS_EINVAL, "either 'pages' (non-empty array) or 'text' (non-empty string) must be provided");
  double w = 612, hgt = 792;
  if (const char *size = str_arg(args, "page_size")) {
    if (strcmp(size, "letter") == 0) {
      w = 612, hgt = 792;
    } else if (strcmp(size, "a4") == 0) {
      w = 595, hgt = 842;
    } else if (strcmp(size, "legal") == 0) {
      // Sizes are in points, 72 to the inch: 8.5 x 14 inches gives 612 x 1008. Any other word has
      // to parse as WxH with both sides above zero.
      w = 612, hgt = 1008;
    } else if (!(sscanf(size, "%lfx%lf", &w, &hgt) == 2 && w > 0 && hgt > 0)) {
      return fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "pdf_create: invalid page_size '%s'", size));
    }
  }
  double fs = 12, margin = 50, leading = 0;
  // Unusable numbers fall back to the defaults instead of failing the call. The order counts:
  // leading is derived from the final font size, 12 * 1.2 = 14.4, and the line count below from
  // margin and leading.
  if (!num_arg(args, "font_size", &fs) || !(fs > 0)) fs = 12;
  if (!num_arg(args, "margin", &margin) || !(margin >= 0)) margin = 50;
  if (!num_arg(args, "leading", &leading) || !(leading > 0)) leading = fs * 1.2;
  long long lpp = 0;
  if (!int_arg(args, "lines_per_page", &lpp) || lpp < 1 || lpp > 999) {
    // The number of lines that fit between the margins. Letter with the defaults gives (792 - 100)
    // / 14.4 = 48.05, so 48. If the margins leave no room, one line per page keeps lpp a valid
    // divisor.
    double fit = (hgt - 2 * margin) / leading;
    lpp = fit >= 1 ? static_cast<long long>(fit) : 1;
  }
  size_t count = 0;
  long long estimate = 0;
  if (by_pages) {
    count = pages->array.count;
    for (size_t i = 0; i < count; i++) {
      // An entry that yields no string counts as empty text and still makes a page, so page
      // numbers keep matching the array.
      const char *s = morvek_json_as_string(&pages->array.items[i], nullptr);
      estimate += static_cast<long long>((s ? strlen(s) : 0) + 256);
    }
  } else {
    size_t lf = 0;
    for (const char *p = text; *p; p++) lf += *p == '\n';
    // Rounds up: two line feeds mean three lines, and at 2 lines per page (2 + 2) / 2 = 2 pages.
    // This is the planned count, used for the limit and the dry run; the final message asks the
    // writer instead.
    count = (lf + static_cast<size_t>(lpp)) / static_cast<size_t>(lpp);
    estimate = static_cast<long long>(strlen(text) + 256);
  }
  if (count > MORVEK_PDF_WRITER_MAX_PAGES) return fail(out, MORVEK_TOOLS_EINVAL, "too many pages");
  // Empty unless font_path is given; the page lambda tests font[0] to choose between the TrueType
  // and the plain text call.
  char font[MORVEK_POLICY_PATH_MAX] = "";
  if (const char *fp = str_arg(args, "font_path")) {
    if (morvek_policy_resolve_path(fp, font) != 0) return fail(out, -22, "font_path resolve failed");
    if (int rc = check_input("pdf_create", "font_path", font, cfg, arena, out)) return rc;
  }
  char path[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(str_arg(args, "path"), path) != 0) return fail(out, -22, "path resolve failed");
  // Comes before the dry-run exit, so a plan is never reported for a path that would be refused,
  // and before the writer is opened.
  if (int rc = check_output("pdf_create", path, arena, out)) return rc;
  if (morvek_tools_args_dry_run(args)) {
    out->text = morvek_arena_printf(arena, "[dry_run] pdf_create: %zu page(s), ~%lld bytes \xE2\x86\x92 %s", count, estimate,
                                    path);
    return 0;
  }
  morvek_pdf_writer_t *wr = nullptr;
  int rc = morvek_pdf_writer_open(&wr, path);
  if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_create: open failed: %d", rc));
  morvek_pdf_writer_set_page(wr, w, hgt, margin);
  morvek_pdf_writer_set_font(wr, fs, leading);
  const char *title = str_arg(args, "title"), *author = str_arg(args, "author"), *producer = str_arg(args, "producer");
  if (title || author || producer) morvek_pdf_writer_set_info(wr, title, author, producer);
  // On failure this closes the writer and fills out, so the caller has to return the code at once
  // and must not touch wr again.
  auto page = [&](const char *body, size_t index) -> int {
    int r = font[0] ? morvek_pdf_writer_add_ttf_page(wr, body, font) : morvek_pdf_writer_add_text_page(wr, body);
    if (r) {
      morvek_pdf_writer_close(wr);
      fail(out, r, morvek_arena_printf(arena, "pdf_create: page %zu failed: %d", index, r));
    }
    return r;
  };
  if (by_pages) {
    for (size_t i = 0; i < count; i++) {
      const char *s = morvek_json_as_string(&pages->array.items[i], nullptr);
      if (int r = page(s ? s : "", i)) return r;
    }
  } else {
    const char *p = text;
    size_t index = 0;
    while (*p) {
      const char *q = p;
      long long lines = 0;
      while (*q) {
        // Moves past each character and breaks just after the lpp-th line feed, which stays in the
        // chunk. With lpp 2, "a\nb\nc" splits into "a\nb\n" and "c". Each round takes at least one
        // character, so the outer loop ends.
        if (*q++ == '\n' && ++lines == lpp) break;
      }
      // The writer takes a zero-terminated string, and the slice of text has no terminator of its
      // own.
      std::string chunk(p, static_cast<size_t>(q - p));
      if (int r = page(chunk.c_str(), index++)) return r;
      p = q;
    }
  }
  rc = morvek_pdf_writer_finish(wr);
  // The count must be taken before the close. It can exceed the number of bodies passed in, since
  // long texts run on to further pages.
  const size_t written = morvek_pdf_writer_page_count(wr);
  morvek_pdf_writer_close(wr);
  if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_create: finalize failed: %d", rc));
  out->text = morvek_arena_printf(arena, "Created %s (%zu page(s), ~%lld bytes)", path, written, estimate);
  return 0;
}

// ---- pdf_embed_image -------------------------------------------------------------------

bool ends_with(const char *s, const char *suffix) {
  // The length test comes first, as a string shorter than the suffix would put the pointer before
  // its start. Case is ignored, so "A.PNG" matches ".png".
  size_t n = strlen(s), k = strlen(suffix);
  return n >= k && strcasecmp(s + n - k, suffix) == 0;
}

// Follows the same course as create_handler but with one page. Both paths are resolved and checked
// before the dry-run exit, so the plan and the real run refuse the same input.
int embed_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                  morvek_tool_output_t *out, void *) {
  if (!str_arg(args, "path")) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  if (!str_arg(args, "image_path")) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'image_path'");
  char path[MORVEK_POLICY_PATH_MAX], image[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(str_arg(args, "path"), path) != 0) return fail(out, -22, "path resolve failed");
  if (morvek_policy_resolve_path(str_arg(args, "image_path"), image) != 0)
    return fail(out, -22, "image_path resolve failed");
  // The type is taken from the resolved path's ending, not from the file's content, and it decides
  // which writer call is made.
  const bool jpeg = ends_with(image, ".jpg") || ends_with(image, ".jpeg");
  if (strlen(image) <= 3 || !(jpeg || ends_with(image, ".png")))
    return fail(out, -22, "image_path must be .png or .jpg/.jpeg");
  if (int rc = check_input("pdf_embed_image", "image_path", image, cfg, arena, out)) return rc;
  if (int rc = check_output("pdf_embed_image", path, arena, out)) return rc;
  if (morvek_tools_args_dry_run(args)) {
    out->text = morvek_arena_printf(arena, "[dry_run] pdf_embed_image: %s \xE2\x86\x92 %s (%s, 1 page)", image, path,
                                    jpeg ? "JPEG/DCTDecode" : "PNG/FlateDecode");
    return 0;
  }
  morvek_pdf_writer_t *wr = nullptr;
  int rc = morvek_pdf_writer_open(&wr, path);
  if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_embed_image: open failed: %d", rc));
  rc = jpeg ? morvek_pdf_writer_add_jpeg_page(wr, image) : morvek_pdf_writer_add_png_page(wr, image);
  // Closing without finishing is the way to give up a document here; every path after a successful
  // open must close the writer exactly once.
  if (rc) {
    morvek_pdf_writer_close(wr);
    return fail(out, rc, morvek_arena_printf(arena, "pdf_embed_image: embed failed: %d", rc));
  }
  rc = morvek_pdf_writer_finish(wr);
  morvek_pdf_writer_close(wr);
  if (rc) return fail(out, rc, morvek_arena_printf(arena, "pdf_embed_image: finalize failed: %d", rc));
  out->text = morvek_arena_printf(arena, "Created %s (1 image page, %s)", path, jpeg ? "JPEG" : "PNG");
  return 0;
}

// A macro and not a constant, because the schemas are joined from adjacent string literals at
// compile time. The tools that word their path differently spell the property out.
#define PATH_PROP R"J("path":{"type":"string","description":"Absolute or CWD-relative path to a .pdf file."})J"
// Entries are filled by position, so a field added to morvek_tool_def_t in the middle shifts all
// that follows. The 1 MiB named in two descriptions repeats kCap and must change with it.
// pdf_convert takes the read pre-check because its result goes into the reply, not to a path the
// caller names.
const morvek_tool_def_t s_pdf_tools[] = {
    {"pdf_read",
     "Extract plain text from a PDF file.  Local text extraction (complements attach_file which uploads to vision "
     "models).  Pass page_index for a single page, or omit for all pages joined with form-feed separators.  Output is "
     "truncated at 1 MiB.",
     R"J({"type":"object","required":["path"],"additionalProperties":false,"properties":{)J" PATH_PROP
     R"J(,"page_index":{"type":"integer","description":"Zero-based page to extract. Omit to concatenate all pages."},"format":{"type":"string","enum":["text","markdown","html","layout"]},"page_range":{"type":"string","description":"Page range to extract (e.g. '1-5', '3', '1,3,5-7'). 1-based. Omit to extract all pages."},"password":{"type":"string","description":"Password for an encrypted PDF. Omit for unencrypted files."}}})J",
     read_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"pdf_create",
     "Create a PDF file from an array of page texts.  Each array entry starts a new page rendered with the Base-14 "
     "Helvetica font (longer texts continue on further pages).  Non-Latin characters become '?'.  dry_run returns a "
     "plan without writing.",
     R"J({"type":"object","required":["path"],"additionalProperties":false,"properties":{"path":{"type":"string","description":"Output .pdf path (overwrites if it exists)."},"pages":{"type":"array","items":{"type":"string"}},"text":{"type":"string"},"lines_per_page":{"type":"integer"},"font_size":{"type":"number"},"margin":{"type":"number"},"leading":{"type":"number"},"font_path":{"type":"string","description":"Optional TrueType font embedded as a subset (CIDFontType2/Type0); without it non-Latin characters become '?'. The caller supplies the font; morvek never bundles fonts."},"title":{"type":"string"},"author":{"type":"string"},"producer":{"type":"string"},"page_size":{"type":"string","description":"letter (default), a4, legal, or WxH in points (e.g. '595x842')"},"dry_run":{"type":"boolean"}}})J",
     create_handler, 0, 0, 0, morvek_policy_precheck_write, nullptr, 0, 1, nullptr, 0, 1, "edit", 0},
    {"pdf_metadata",
     "Extract structural metadata from a PDF: hyperlinks (page annotation URIs), outline bookmarks (depth-first, "
     "flattened with page index), and interactive form (AcroForm) fields.  Pass section to select one category, or "
     "omit for all.",
     R"J({"type":"object","required":["path"],"additionalProperties":false,"properties":{)J" PATH_PROP
     R"J(,"section":{"type":"string","enum":["links","outlines","form","all"],"default":"all"}}})J",
     metadata_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"pdf_info",
     "Extract document metadata from a PDF: page count, title, author, producer, PDF version, page size, encryption "
     "flag, file size, and creation/modification dates.  Parity with the pdfinfo subcmd.",
     R"J({"type":"object","required":["path"],"additionalProperties":false,"properties":{)J" PATH_PROP R"J(}})J",
     info_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"pdf_image_extract",
     "Extract images from a PDF as temporary PNG/JPG files and return their paths.  Pass page_index and img_index "
     "for a single image, or omit to scan all pages/images.  native=true preserves JPEG streams verbatim as .jpg.  The "
     "caller owns the temp files (unlink when done).",
     R"J({"type":"object","required":["path"],"additionalProperties":false,"properties":{)J" PATH_PROP
     R"J(,"page_index":{"type":"integer"},"img_index":{"type":"integer"},"native":{"type":"boolean","default":false,"description":"When true, JPEG (DCTDecode) images are extracted verbatim as .jpg (lossless). Other images still decode to .png. Default false (always .png)."}}})J",
     image_extract_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
    {"pdf_embed_image",
     "Create a single-page PDF embedding an image.  .png embeds via FlateDecode; .jpg/.jpeg embeds via DCTDecode.  "
     "dry_run returns a plan without writing.",
     R"J({"type":"object","required":["path","image_path"],"additionalProperties":false,"properties":{"path":{"type":"string","description":"Output .pdf path (overwrites if it exists)."},"image_path":{"type":"string","description":"Input image. .png embeds via FlateDecode; .jpg/.jpeg embeds via DCTDecode; .bmp/.gif decode to raw pixels then re-encode via FlateDecode."},"dry_run":{"type":"boolean"}}})J",
     embed_handler, 0, 0, 0, morvek_policy_precheck_write, nullptr, 0, 1, nullptr, 0, 1, "edit", 0},
    {"pdf_convert",
     "Convert a PDF to Markdown, JSON, HTML or retrieval chunks with the converter pipeline: text_only (fast "
     "text-layer extraction), structure (heuristic layout analysis), ocr (VLM-based OCR) and vlm (advanced VLM "
     "analysis); ocr and vlm require an API key.  Output is truncated at 1 MiB.",
     R"J({"type":"object","required":["path"],"additionalProperties":false,"properties":{"path":{"type":"string","description":"Absolute or CWD-relative path to a .pdf file to convert."},"format":{"type":"string","enum":["markdown","html","json","chunks"],"description":"Output format. Default markdown."},"mode":{"type":"string","enum":["text_only","structure","ocr","vlm"],"description":"Conversion mode. Default text_only. structure uses heuristic layout analysis. ocr and vlm require a VLM API key."},"page_range":{"type":"string","description":"Page range to convert (e.g. '1-5', '3'). 1-based. Omit for all pages."},"dry_run":{"type":"boolean"},"password":{"type":"string"}}})J",
     convert_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0},
};
#undef PATH_PROP

}  // namespace

// Sets the hook before the tools are registered, so no pdf_convert call through the registry can
// come ahead of it. Registration stops at the first error and returns it; tools registered before
// that stay. The pointers handed over stay valid, as the table has static storage.
int morvek_tool_pdf_register(void) {
  // The converter's vision modes reach the provider through this hook.
  morvek_pdfconv_set_llm_hook(morvek_api_chat);
  for (const morvek_tool_def_t &t : s_pdf_tools)
    if (int rc = morvek_tools_register(&t); rc != 0) return rc;
  // The number of entries in s_pdf_tools, written by hand: adding or removing a tool means
  // changing it too.
  return 7;
}

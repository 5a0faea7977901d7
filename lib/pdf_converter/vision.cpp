// Vision-model conversion: each page rendered by pdftoppm and sent to a
// vision model with a segmentation prompt (its plain text when no image can
// be made or the image request yields nothing); the reply, a JSON array of
// blocks, becomes the page's children. The model is reached through one
// process-wide hook that the embedding program installs.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "net/api.h"
#include "pdf_converter/pdf_converter.h"
#include "runtime/json/json.h"
#include "runtime/platform/sys.h"
#include "runtime/proc/proc.h"
#include "runtime/text/base64.h"

namespace {

// Converts PDF pages to blocks by asking a model about them. For each page in range the converter
// tries a rendered image first, then the page's text, and falls back to that raw text as a single
// block when no reply comes. Replies are parsed into children of the page, and pages hang under
// one document root, all in the caller's arena. The hook is shared by the whole process and must
// be installed before converting; while it is null, no model is asked.
morvek_pdfconv_llm_fn_t s_hook = nullptr;

constexpr const char *kPagePrompt =
    "Analyze this PDF page image. Return a JSON array of blocks with 'type', 'content', and 'page' fields.";
constexpr const char *kFigurePrompt =
    "Describe this figure in detail. Include title, axes labels, data trends, and key insights. Output as concise "
    "paragraph.";
constexpr const char *kTablePrompt =
    "Extract this table as structured JSON. Include headers, data rows, and cell content. Preserve merged cells if "
    "present.";
// The type names listed here must match the table in reply_type, since a name missing there turns
// into plain text.
constexpr const char *kSystemText =
    "You are a PDF document analyzer. Analyze the provided text and return a JSON array of blocks. Each block has: "
    "\"type\" (Text|SectionHeader|Table|Equation|Code|List|Figure|Caption|Footnote|PageHeader|PageFooter), "
    "\"content\" (the text), and \"page\" (page number). Return ONLY valid JSON, no commentary.";
constexpr const char *kPdftoppm = "/usr/bin/pdftoppm";
// Limits both a model call and a run of pdftoppm to 120 seconds, so one page can take several
// times that.
constexpr int kCallTimeoutMs = 120000;

void init_request(morvek_api_request_t *req) {
  morvek_api_request_init(req);
  req->temperature = 0;
  req->seed = 0;
  req->max_tokens = 4096;
  // Callers read the whole reply from the result once the hook has returned.
  req->no_stream = 1;
}

void init_endpoint(morvek_api_options_t *o, const char *base, const char *key, const char *model) {
  *o = morvek_api_options_t{};
  o->api_base = base;
  o->api_key = key;
  // An empty model name counts as missing, just like null.
  o->model = model && *model ? model : "gpt-4o";
  o->timeout_ms = kCallTimeoutMs;
}

// Names must match exactly, including case. "Text", a missing type and unknown names all end as
// the text type.
int32_t reply_type(const char *t) {
  struct row {
    const char *name;
    int32_t type;
  } rows[] = {{"SectionHeader", MORVEK_PDFCONV_SECTION_HEADER}, {"Table", MORVEK_PDFCONV_TABLE},
              {"Equation", MORVEK_PDFCONV_EQUATION},           {"Code", MORVEK_PDFCONV_CODE},
              {"List", MORVEK_PDFCONV_LIST_ITEM},              {"Figure", MORVEK_PDFCONV_FIGURE},
              {"Caption", MORVEK_PDFCONV_CAPTION},             {"Footnote", MORVEK_PDFCONV_FOOTNOTE},
              {"PageHeader", MORVEK_PDFCONV_PAGE_HEADER},      {"PageFooter", MORVEK_PDFCONV_PAGE_FOOTER}};
  if (t)
    for (const row &r : rows)
      if (strcmp(t, r.name) == 0) return r.type;
  return MORVEK_PDFCONV_TEXT;
}

// Takes a length, so the source need not be terminated, and adds the terminator itself. Returns
// null when the arena is full.
char *arena_dup(morvek_arena_t *a, const char *s, size_t n) {
  char *d = static_cast<char *>(morvek_arena_alloc(a, n + 1));
  if (d) {
    memcpy(d, s, n);
    d[n] = '\0';
  }
  return d;
}

// The reply's blocks appended to the page. 0 or -12.
int reply_to_blocks(morvek_pdfconv_block_t *page, const char *reply, size_t len, int32_t p, morvek_arena_t *arena) {
  const morvek_json_value_t *v = nullptr;
  // A reply that is not a JSON array is kept whole as one text block, with confidence 0.5 against
  // 0.8 for parsed blocks. An empty array is valid and leaves the page without children.
  if (morvek_json_parse(reply, len, arena, &v) != 0 || !v || v->type != MORVEK_JSON_ARRAY) {
    morvek_pdfconv_block_t *b = morvek_pdfconv_block_new(arena, MORVEK_PDFCONV_TEXT, p);
    if (!b || !(b->text = arena_dup(arena, reply, len))) return -12;
    b->confidence = 0.5;
    morvek_pdfconv_vec_push(page, b, arena);
    return 0;
  }
  for (size_t i = 0; i < v->array.count; i++) {
    const morvek_json_value_t *e = &v->array.items[i];
    const char *content = morvek_json_as_string(morvek_json_object_get(e, "content"), nullptr);
    // Entries without a content string are skipped, and the rest of the reply is still used.
    if (!content) continue;
    const char *type = morvek_json_as_string(morvek_json_object_get(e, "type"), nullptr);
    // The page number is the one that was asked for; a "page" field in the reply is not read.
    morvek_pdfconv_block_t *b = morvek_pdfconv_block_new(arena, reply_type(type), p);
    if (!b || !(b->text = arena_dup(arena, content, strlen(content)))) return -12;
    b->confidence = 0.8;
    morvek_pdfconv_vec_push(page, b, arena);
  }
  return 0;
}

// Renders page p with pdftoppm into "<prefix>.png"; the bytes, or empty.
std::string render_page(const char *pdf_path, const char *dir, int32_t p) {
  if (!pdf_path || !dir || access(kPdftoppm, X_OK) != 0) return "";
  char prefix[512];
  int n = snprintf(prefix, sizeof prefix, "%s/morvek_vlm_p%d", dir, p);
  // A cut-off path would name a different file, so it is refused and the caller goes on with the
  // page's text.
  if (n < 0 || static_cast<size_t>(n) >= sizeof prefix) return "";
  // With -singlefile, pdftoppm adds only the extension to the prefix, so this is the file it
  // writes.
  std::string png = std::string(prefix) + ".png";
  if (png.size() >= sizeof prefix) return "";
  std::string page = std::to_string(p);
  // Equal -f and -l values select a single page. At 150 dots per inch, a page of 612 by 792 points
  // becomes 1275 by 1650 pixels.
  const char *argv[] = {kPdftoppm, "-png", "-f", page.c_str(), "-l", page.c_str(), "-r", "150", "-singlefile",
                        pdf_path, prefix, nullptr};
  // The checked path itself, never a PATH lookup; bounded like a model call.
  morvek_proc_t *proc = nullptr;
  if (morvek_sys_spawn_simple(kPdftoppm, const_cast<char *const *>(argv), false, &proc) != 0) return "";
  morvek_collect_opts_t co{};
  co.capacity = 0;
  co.timeout_ms = kCallTimeoutMs;
  co.poll_interrupt = true;
  uint64_t got = 0;
  // Starts as a failure, so the image is read only after a confirmed exit code of 0 and a
  // half-written file is not used.
  int exit_code = -1;
  int st = morvek_sys_proc_collect(proc, &co, nullptr, &got, &exit_code);
  std::string bytes;
  if (st == 0 && exit_code == 0) {
    if (FILE *f = fopen(png.c_str(), "rbe")) {
      char buf[65536];
      size_t k;
      while ((k = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, k);
      fclose(f);
    }
  }
  // Runs after a failure too, so a partial image does not stay in the temporary directory.
  unlink(png.c_str());
  return bytes;
}

}  // namespace

void morvek_pdfconv_set_llm_hook(morvek_pdfconv_llm_fn_t fn) { s_hook = fn; }

// Leaves last_page at 0, which the converter reads as "up to the last page". A null argument is
// returned as it is.
morvek_pdfconv_vlm_options_t *morvek_pdfconv_vlm_options_init(morvek_pdfconv_vlm_options_t *o) {
  if (!o) return o;
  *o = morvek_pdfconv_vlm_options_t{};
  o->model = "gpt-4o";
  o->first_page = 1;
  o->reserved_a = o->reserved_b = true;
  return o;
}

char *morvek_pdfconv_vlm_ask_image(const uint8_t *png, size_t len, const char *prompt, const char *model,
                                   const char *api_base, const char *api_key, morvek_arena_t *arena) {
  // Null stands for every failure here, from missing input to an empty reply, and the converter
  // answers it by trying the page's text.
  if (!png || !len || !prompt || !arena || !s_hook) return nullptr;
  char *b64 = morvek_b64_encode(arena, png, len, false);
  if (!b64) return nullptr;
  // Base64 turns 3 bytes into 4 characters, so a 300 kB image takes about 400 kB, and then again
  // for this URL. Both stay in the arena until it is released.
  char *url = morvek_arena_printf(arena, "data:image/png;base64,%s", b64);
  if (!url) return nullptr;
  morvek_api_content_part_t parts[2] = {};
  parts[0].type = MORVEK_API_PART_TEXT;
  parts[0].text = prompt;
  parts[1].type = MORVEK_API_PART_IMAGE;
  parts[1].url = url;
  morvek_api_message_t msg{};
  msg.role = MORVEK_API_ROLE_USER;
  // The parts and the message live on this stack frame, so the hook must be done with them when it
  // returns.
  msg.parts = parts;
  msg.part_count = 2;
  morvek_api_request_t req;
  init_request(&req);
  req.messages = &msg;
  req.message_count = 1;
  morvek_api_options_t ep;
  init_endpoint(&ep, api_base, api_key, model);
  morvek_api_result_t res{};
  if (s_hook(&ep, &req, arena, nullptr, nullptr, nullptr, &res) != 0 || !res.content || !res.content_len) return nullptr;
  return arena_dup(arena, res.content, res.content_len);
}

char *morvek_pdfconv_vlm_describe_figure(const uint8_t *png, size_t len, const char *model, const char *api_base,
                                         const char *api_key, morvek_arena_t *arena) {
  return morvek_pdfconv_vlm_ask_image(png, len, kFigurePrompt, model, api_base, api_key, arena);
}

// Returns the model's answer as it came; the JSON that the prompt asks for is not checked here.
char *morvek_pdfconv_vlm_extract_table(const uint8_t *png, size_t len, const char *model, const char *api_base,
                                       const char *api_key, morvek_arena_t *arena) {
  return morvek_pdfconv_vlm_ask_image(png, len, kTablePrompt, model, api_base, api_key, arena);
}

// Returns 0 with a document, -22 for bad arguments or a PDF without pages, -13 without a key and
// -12 when memory runs out. *out is set only at the end, so a failure halfway leaves it null. The
// optional replies counter tells how many pages a model answered; the others hold raw text or were
// skipped.
int morvek_pdfconv_vlm_convert(morvek_pdf_doc_t *pdf, morvek_arena_t *arena, const morvek_pdfconv_vlm_options_t *options,
                               morvek_pdfconv_doc_t **out, int32_t *replies) {
  if (!pdf || !arena || !out) return -22;
  *out = nullptr;
  if (replies) *replies = 0;
  morvek_pdfconv_vlm_options_t defaults;
  // The reference may point at defaults, which therefore has to stay in scope for the whole
  // function.
  const morvek_pdfconv_vlm_options_t &o = options ? *options : *morvek_pdfconv_vlm_options_init(&defaults);
  // The environment is consulted only if the option is null. An empty string in the option hides
  // it and leads to -13.
  const char *key = o.api_key ? o.api_key : getenv("MORVEK_API_KEY");
  if (!key || !*key) return -13;
  const size_t total = morvek_pdf_page_count(pdf);
  if (total == 0) return -22;
  auto *doc = static_cast<morvek_pdfconv_doc_t *>(morvek_arena_calloc(arena, sizeof(morvek_pdfconv_doc_t)));
  if (!doc) return -12;
  doc->root = morvek_pdfconv_block_new(arena, MORVEK_PDFCONV_DOCUMENT, 0);
  // Zeroed and sized for the whole PDF, so pages outside the range or without content stay null.
  // Users of the array must check each slot.
  doc->pages = static_cast<morvek_pdfconv_block_t **>(morvek_arena_calloc(arena, total * sizeof(void *)));
  if (!doc->root || !doc->pages) return -12;
  doc->page_count = total;
  doc->arena = arena;
  doc->pdf = pdf;
  char tmp[4096];
  // Without a temporary directory dir is null, no page is rendered, and the conversion works from
  // text alone.
  const char *dir = o.temp_dir ? o.temp_dir : (morvek_sys_tmpdir(tmp, sizeof tmp) == 0 ? tmp : nullptr);
  const long first = std::max<long>(o.first_page, 1);
  // A last page of 0 or beyond the end means the final page: in a 10-page file, 12 becomes 10. If
  // first is greater than last, the loop does not run and the document has no pages.
  const long last = (o.last_page >= 1 && static_cast<size_t>(o.last_page) <= total) ? o.last_page : static_cast<long>(total);
  for (long p = first; p <= last; p++) {
    // An interrupt ends the loop but not the function, so the pages finished so far are returned
    // with 0.
    if (morvek_intr_check()) break;
    const int32_t page_no = static_cast<int32_t>(p);
    std::string png = render_page(pdf->path, dir, page_no);
    if (!png.empty()) {
      char *reply = morvek_pdfconv_vlm_ask_image(reinterpret_cast<const uint8_t *>(png.data()), png.size(), kPagePrompt,
                                                o.model, o.api_base, key, arena);
      if (reply) {
        // Created only once a reply is there; otherwise the text path below would add a second
        // block for the same page.
        morvek_pdfconv_block_t *page = morvek_pdfconv_block_new(arena, MORVEK_PDFCONV_PAGE, page_no);
        if (!page) return -12;
        doc->pages[p - 1] = page;
        morvek_pdfconv_block_add_child(doc->root, page);
        if (reply_to_blocks(page, reply, strlen(reply), page_no, arena) != 0) return -12;
        if (replies) (*replies)++;
        continue;
      }
    }
    char *text = nullptr;
    // A page with neither an image reply nor text is left out of the document.
    if (morvek_pdf_page_text(pdf, static_cast<size_t>(p - 1), "text", arena, &text) != 0 || !text || !*text) continue;
    morvek_pdfconv_block_t *page = morvek_pdfconv_block_new(arena, MORVEK_PDFCONV_PAGE, page_no);
    if (!page) return -12;
    doc->pages[p - 1] = page;
    morvek_pdfconv_block_add_child(doc->root, page);
    morvek_api_result_t res{};
    // Starts as a failure, so a missing hook or a prompt that could not be built leads to the
    // raw-text branch.
    int rc = -1;
    if (s_hook) {
      char *user = morvek_arena_printf(arena, "Analyze page %d of the document. Return a JSON array of blocks.\n\nPage text:\n%s",
                                       page_no, text);
      morvek_api_message_t msgs[2] = {};
      msgs[0].role = MORVEK_API_ROLE_SYSTEM;
      msgs[0].content = kSystemText;
      msgs[1].role = MORVEK_API_ROLE_USER;
      msgs[1].content = user;
      morvek_api_request_t req;
      init_request(&req);
      req.messages = msgs;
      req.message_count = 2;
      morvek_api_options_t ep;
      init_endpoint(&ep, o.api_base, key, o.model);
      if (user) rc = s_hook(&ep, &req, arena, nullptr, nullptr, nullptr, &res);
    }
    if (rc == 0 && res.content && res.content_len) {
      if (reply_to_blocks(page, res.content, res.content_len, page_no, arena) != 0) return -12;
      if (replies) (*replies)++;
    } else {
      morvek_pdfconv_block_t *b = morvek_pdfconv_block_new(arena, MORVEK_PDFCONV_TEXT, page_no);
      if (!b) return -12;
      // The text is already in the arena, so it is used without a copy.
      b->text = text;
      b->confidence = 0.5;
      morvek_pdfconv_vec_push(page, b, arena);
    }
  }
  *out = doc;
  return 0;
}

int morvek_pdfconv_vlm_run(morvek_pdf_doc_t *pdf, morvek_arena_t *arena, const morvek_pdfconv_vlm_options_t *options,
                           morvek_pdfconv_doc_t **out) {
  // Clears *out before the argument check, so it is null even when pdf or arena is missing; the
  // converter itself returns before clearing it in that case.
  if (out) *out = nullptr;
  if (!pdf || !arena || !out) return -22;
  return morvek_pdfconv_vlm_convert(pdf, arena, options, out, nullptr);
}

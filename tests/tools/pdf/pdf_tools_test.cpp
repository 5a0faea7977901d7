// The PDF tools through the dispatcher: page selection and texts of
// pdf_read, pdf_info against poppler's pdfinfo, metadata listing, image
// extraction, conversion (and its plan), the creating tools checked with
// pdfinfo and pdftotext, the encrypted-open rule, and the path policy on
// every path the tools read or write.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "pdf/pdf.h"
#include "runtime/json/json.h"
#include "support/testkit.h"
#include "tools/families.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "tools/tools_env.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

// Sends JSON calls through morvek_tools_dispatch, so registration, policy and tool code are
// exercised together. The fixture makes a fresh project with a three-page s.pdf for each test, and
// call() packs the arguments, dispatches them and copies the outcome into a Reply. Results are
// checked against literal texts or against outside programs such as pdfinfo, which are asked for
// before use. Paths are quoted with q() for shell commands and with esc() for JSON literals, while
// p() gives the absolute form that the tools print.
std::string q(const std::string &s) { return shell_quote(s); }

// Escapes just quotes and backslashes, which is enough for the paths used here: a"b becomes a\"b.
// Control characters pass through unchanged and would make the JSON invalid.
std::string esc(const std::string &s) {
  std::string r;
  for (char c : s) {
    if (c == '"' || c == '\\') r += '\\';
    r += c;
  }
  return r;
}

// The strings are copies, so a Reply does not depend on the arena. detail is filled only for an
// error whose output parses as JSON.
struct Reply {
  int rc = 0;
  std::string out, detail;
};

class PdfTools : public ::testing::Test {
 protected:
  ToolsEnv env;
  morvek_arena_t *arena = morvek_arena_new(0);
  morvek_harness_config_t cfg{};
  void SetUp() override {
    // The tool registry outlives a single test, so registration happens only when pdf_read is
    // absent. TearDown removes the same seven names, and a tool added to the family has to be
    // added to both places.
    if (!morvek_tools_find("pdf_read")) {
      ASSERT_EQ(morvek_tool_pdf_register(), 7);
    }
    // Approval is granted up front so that no call waits for an answer. Policy refusals still
    // apply, as the last test shows.
    cfg.auto_approve = 1;
    // Three pages: 48 lines, 48 lines, 4 lines.
    auto r = run_shell("cd " + q(env.project()) + " && seq 1 100 | " + q(testkit::morvek_bin()) +
                       " txt2pdf -title 'The Title' -author Ann -o s.pdf");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void TearDown() override {
    for (const char *n : {"pdf_read", "pdf_create", "pdf_metadata", "pdf_info", "pdf_image_extract", "pdf_embed_image",
                          "pdf_convert"})
      morvek_tools_unregister(n);
    morvek_arena_free(arena);
  }
  Reply call(const char *tool, const std::string &args) {
    morvek_api_tool_call_t tc{};
    tc.id = "c";
    tc.name = tool;
    // The call borrows this pointer, so args has to live until the dispatch returns.
    tc.arguments = args.c_str();
    morvek_tool_result_t r{};
    Reply out;
    out.rc = morvek_tools_dispatch(&tc, arena, &cfg, &r);
    out.out = r.output ? r.output : "";
    // An error carries a JSON object in its output, and the readable message is its "detail"
    // member.
    if (r.is_error) {
      const morvek_json_value_t *v = nullptr;
      if (morvek_json_parse(r.output, 0, arena, &v) == 0)
        out.detail = morvek_json_as_string(morvek_json_object_get(v, "detail"), "");
    }
    return out;
  }
  std::string p(const std::string &rel) const { return env.project() + "/" + rel; }
};

TEST_F(PdfTools, ReadSelectsPages) {
  Reply all = call("pdf_read", R"({"path":"s.pdf"})");
  ASSERT_EQ(all.rc, 0) << all.detail;
  // Pages are separated, not ended, by form feeds, so three pages give two.
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\f'), 2);
  // A range that runs past the end is cut to the last page. Only page 3 is left, with 97 to 100
  // and no form feed.
  Reply tail = call("pdf_read", R"({"path":"s.pdf","page_range":"3-9"})");
  ASSERT_EQ(tail.rc, 0);
  EXPECT_NE(tail.out.find("100"), std::string::npos);
  EXPECT_EQ(tail.out.find("\f"), std::string::npos);
  // Blanks around the numbers are accepted, and the pages come in the order asked for, repeats
  // included. Three pages again mean two form feeds.
  Reply order = call("pdf_read", R"({"path":"s.pdf","page_range":"2, 1 ,2"})");
  ASSERT_EQ(order.rc, 0);
  EXPECT_EQ(std::count(order.out.begin(), order.out.end(), '\f'), 2);
  // Page 2 holds 49 to 96 and page 1 holds 1 to 48, so 49 has to come first.
  EXPECT_LT(order.out.find("49"), order.out.find("\n1\n"));
  // Unlike "3-9", this range starts after the last page and has nothing to cut down to, so it is
  // an error.
  Reply bad = call("pdf_read", R"({"path":"s.pdf","page_range":"5"})");
  EXPECT_EQ(bad.rc, -22);
  EXPECT_EQ(bad.detail, "pdf_read: invalid page_range '5'");
  // page_index counts from 0 while page_range counts from 1, so index 3 would be a fourth page.
  Reply out_of = call("pdf_read", R"({"path":"s.pdf","page_index":3})");
  EXPECT_EQ(out_of.detail, "pdf_read: page_index 3 out of range (0..2)");
  Reply missing = call("pdf_read", R"({"page_index":1})");
  EXPECT_EQ(missing.rc, MORVEK_TOOLS_EINVAL);
}

TEST_F(PdfTools, InfoMatchesPdfinfo) {
  MORVEK_NEED_PEER("pdfinfo");
  Reply r = call("pdf_info", R"({"path":"s.pdf"})");
  ASSERT_EQ(r.rc, 0) << r.detail;
  auto peer = run_shell("pdfinfo " + q(p("s.pdf")));
  auto field = [](const std::string &text, const std::string &name) {
    size_t at = text.find(name + ":");
    if (at == std::string::npos) return std::string("<none>");
    size_t v = text.find_first_not_of(' ', at + name.size() + 1);
    return text.substr(v, text.find('\n', v) - v);
  };
  for (const char *f : {"Pages", "Title", "Author", "Encrypted"})
    EXPECT_EQ(field(r.out, f), field(peer.out, f)) << f;
  EXPECT_NE(r.out.find("Page size: 612 x 792 pts"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Version:  1.7\n"), std::string::npos) << r.out;
}

TEST_F(PdfTools, ConvertAndItsPlan) {
  Reply plan = call("pdf_convert", R"({"path":"s.pdf","format":"json","dry_run":true,"page_range":"2-3"})");
  ASSERT_EQ(plan.rc, 0);
  // The three escaped bytes are a right arrow in UTF-8. The space after them matters, since a hex
  // escape would swallow any hex digit that follows. The plan also shows the default mode,
  // text_only.
  EXPECT_EQ(plan.out, "[dry_run] pdf_convert: " + p("s.pdf") + " \xE2\x86\x92 json (mode=text_only, range=2-3)");
  Reply bad = call("pdf_convert", R"({"path":"s.pdf","format":"xml"})");
  EXPECT_EQ(bad.rc, MORVEK_TOOLS_EINVAL);
  Reply zero = call("pdf_convert", R"({"path":"s.pdf","page_range":"0-3"})");
  EXPECT_EQ(zero.detail, "pdf_convert: page number must be >= 1");
  Reply md = call("pdf_convert", R"({"path":"s.pdf","page_range":"3"})");
  ASSERT_EQ(md.rc, 0) << md.detail;
  EXPECT_NE(md.out.find("99"), std::string::npos);
  // No endpoint in this context: the vision modes keep the text layer and say so.
  Reply vlm = call("pdf_convert", R"({"path":"s.pdf","mode":"vlm","page_range":"3"})");
  ASSERT_EQ(vlm.rc, 0);
  // The warning comes first and the rest must equal the plain run on the same page, which is why
  // md is made before.
  EXPECT_EQ(vlm.out, "pdf_convert: warning: no page got a model reply\n" + md.out);
}

TEST_F(PdfTools, CreateWritesPagesAndPlans) {
  MORVEK_NEED_PEER("pdftotext");
  std::string text;
  // The doubled backslash puts the two characters \n into the JSON, and its parser makes the line
  // break. No break follows 100, so there are exactly 100 lines.
  for (int i = 1; i <= 100; i++) text += std::to_string(i) + (i < 100 ? "\\n" : "");
  Reply r = call("pdf_create", "{\"path\":\"c.pdf\",\"text\":\"" + text + "\"}");
  ASSERT_EQ(r.rc, 0) << r.detail;
  // At 48 lines a page, 100 lines need 48, 48 and 4. The prefix stops before the size, which is an
  // estimate.
  EXPECT_EQ(r.out.rfind("Created " + p("c.pdf") + " (3 page(s), ~", 0), 0u) << r.out;
  EXPECT_EQ(run_shell("pdfinfo " + q(p("c.pdf")) + " | grep Pages:").out, "Pages:           3\n");
  // Each array element becomes a page of its own, and the page size is width by height in points.
  Reply pages = call("pdf_create", R"({"path":"d.pdf","pages":["first","second"],"page_size":"200x300"})");
  ASSERT_EQ(pages.rc, 0) << pages.detail;
  EXPECT_NE(run_shell("pdfinfo " + q(p("d.pdf"))).out.find("200 x 300 pts"), std::string::npos);
  // pdftotext ends pages with form feeds and may add blank lines, so both are dropped before
  // comparing.
  EXPECT_EQ(run_shell("pdftotext " + q(p("d.pdf")) + " - | tr -d '\\f' | grep -v '^$'").out, "first\nsecond\n");
  EXPECT_EQ(call("pdf_create", R"({"path":"e.pdf","pages":[],"page_size":"A4"})").rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(call("pdf_create", R"({"path":"e.pdf","text":"x","page_size":"A4"})").detail,
            "pdf_create: invalid page_size 'A4'");
  Reply plan = call("pdf_create", R"({"path":"e.pdf","text":"x","dry_run":true})");
  EXPECT_EQ(plan.out, "[dry_run] pdf_create: 1 page(s), ~257 bytes \xE2\x86\x92 " + p("e.pdf"));
  // This covers the refused calls above as well as the dry run, as all of them name e.pdf.
  EXPECT_NE(access(p("e.pdf").c_str(), F_OK), 0);
}

TEST_F(PdfTools, ImagesOutAndIn) {
  MORVEK_NEED_PEER("img2pdf");
  MORVEK_NEED_PEER("convert");
  // img2pdf puts the JPEG data into the PDF without encoding it again. That is why native
  // extraction can be compared byte for byte with b.jpg.
  ASSERT_EQ(run_shell("cd " + q(env.project()) + " && convert -size 40x30 xc:red b.jpg && img2pdf b.jpg -o i.pdf").status, 0);
  Reply r = call("pdf_image_extract", R"({"path":"i.pdf","native":true})");
  ASSERT_EQ(r.rc, 0) << r.detail;
  EXPECT_EQ(r.out.rfind("Extracted 1 image(s).\npage 0: 1 image(s)\n  image 0: ", 0), 0u) << r.out;
  // The label "image 0: " is 9 characters long, and the path runs from there to the end of the
  // line.
  std::string file = r.out.substr(r.out.find("image 0: ") + 9);
  file = file.substr(0, file.find('\n'));
  EXPECT_EQ(testkit::read_file(file), testkit::read_file(p("b.jpg")));
  unlink(file.c_str());
  // An image index that does not exist is no error and simply extracts nothing.
  Reply seven = call("pdf_image_extract", R"({"path":"i.pdf","page_index":0,"img_index":7})");
  EXPECT_EQ(seven.out.rfind("Extracted 0 image(s).", 0), 0u) << seven.out;
  Reply embed = call("pdf_embed_image", R"({"path":"e.pdf","image_path":"b.jpg"})");
  ASSERT_EQ(embed.rc, 0) << embed.detail;
  EXPECT_EQ(embed.out, "Created " + p("e.pdf") + " (1 image page, JPEG)");
  // No photo.gif exists, yet the message is about the extension, so the name is judged before the
  // file is opened.
  EXPECT_EQ(call("pdf_embed_image", R"({"path":"e.pdf","image_path":"photo.gif"})").detail,
            "image_path must be .png or .jpg/.jpeg");
}

TEST_F(PdfTools, EncryptedAndPolicy) {
  // Without qpdf only this block is left out, and the path checks below still run.
  if (testkit::have_tool("qpdf")) {
    ASSERT_EQ(run_shell("cd " + q(env.project()) + " && qpdf --encrypt '' own 256 -- s.pdf f.pdf").status, 0);
    EXPECT_EQ(call("pdf_read", R"({"path":"f.pdf"})").detail,
              "pdf_read: '" + p("f.pdf") + "' is encrypted (unsupported algorithm)");
    EXPECT_EQ(call("pdf_info", R"({"path":"f.pdf"})").detail, "pdf_info: open failed: -1157");
  }
  std::string ssh = env.home() + "/.ssh";
  mkdir(ssh.c_str(), 0700);
  // The content is a valid PDF, so a refusal can come only from where the file lies.
  testkit::write_file(ssh + "/id_rsa.pdf", testkit::read_file(p("s.pdf")));
  EXPECT_EQ(call("pdf_read", "{\"path\":\"" + esc(ssh + "/id_rsa.pdf") + "\"}").rc, MORVEK_TOOLS_DENY);
  // These bytes would fail as a font. The expected credential message shows that the path is
  // checked before the file is parsed.
  testkit::write_file(ssh + "/font.ttf", "not a font");
  Reply font = call("pdf_create", "{\"path\":\"x.pdf\",\"text\":\"a\",\"font_path\":\"" + esc(ssh + "/font.ttf") + "\"}");
  EXPECT_EQ(font.rc, MORVEK_TOOLS_DENY);
  EXPECT_EQ(font.detail, "pdf_create: font_path refused: credential file");
  testkit::write_file(ssh + "/id.png", "x");
  Reply img = call("pdf_embed_image", "{\"path\":\"y.pdf\",\"image_path\":\"" + esc(ssh + "/id.png") + "\"}");
  EXPECT_EQ(img.rc, MORVEK_TOOLS_DENY);
  Reply over = call("pdf_create", "{\"path\":\"" + esc(ssh + "/id_backup.pdf") + "\",\"text\":\"a\"}");
  EXPECT_EQ(over.rc, MORVEK_TOOLS_DENY);
  // The refusal has to come before the output file is created.
  EXPECT_NE(access((ssh + "/id_backup.pdf").c_str(), F_OK), 0);
  morvek_policy_set_path_lists(nullptr, "*/denied/*");
  Reply deny = call("pdf_create", R"({"path":"denied/z.pdf","text":"a"})");
  // The lists are global to the process, so they are cleared before the next test can meet the
  // pattern.
  morvek_policy_set_path_lists(nullptr, nullptr);
  EXPECT_EQ(deny.rc, MORVEK_TOOLS_DENY);
  EXPECT_EQ(deny.detail.rfind("pdf_create: path refused: ", 0), 0u) << deny.detail;
}

}  // namespace

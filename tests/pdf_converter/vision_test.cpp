// Vision mode against the scripted provider on 127.0.0.1: the page image
// request pdftoppm makes possible, the reply turned into blocks, the
// fallbacks when no model answers (text layer kept, with a warning), and the
// hook-less pass.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "net/provider_fixture.h"
#include "pdf_converter/pdf_converter.h"
#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

// Drives the morvek binary's pdfconvert command through a shell and checks its exit status, output
// and error text; the last test calls the conversion library in-process instead. The fixture makes
// s.pdf in a temporary folder, config() points a private configuration at a server, and conv()
// runs the command with that configuration. chat_reply() builds one step of a provider's script,
// and the requests the provider recorded show what was sent. Each conv() is a new process, so
// config() has to come before the run it should affect.
std::string q(const std::string &s) { return shell_quote(s); }

// Gives one step without the enclosing steps array, so callers can join several with commas. The
// content is often JSON itself, so provfix::quote turns it into a string value, quotation marks
// included.
std::string chat_reply(const std::string &content) {
  return R"({"json":{"id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":)" +
         provfix::quote(content) + R"(},"finish_reason":"stop"}]}})";
}

class Vision : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run_shell("cd " + q(tmp.path()) + " && seq 1 20 | " + q(testkit::morvek_bin()) + " txt2pdf -o s.pdf");
    ASSERT_EQ(r.status, 0) << r.err;
    mkdir(tmp.file("home").c_str(), 0755);
  }
  void config(const std::string &base, const std::string &key = "k") {
    testkit::write_file(tmp.file("home/config"), "provider = local\n[provider local]\napi_base = " + base +
                                                     "\napi_key = " + key + "\nmodel = gpt-4o\n");
  }
  // The variables in env come after the fixed ones, and args reaches the shell unquoted so that
  // one string can carry several options.
  testkit::RunResult conv(const std::string &args, const std::string &env = "") {
    return run_shell("cd " + q(tmp.path()) + " && env -u MORVEK_API_KEY HOME=" + q(tmp.file("home")) +
                     " MORVEK_CONFIG_PATH=" + q(tmp.file("home/config")) + " " + env + " " + q(testkit::morvek_bin()) +
                     " pdfconvert " + args);
  }
  testkit::TempDir tmp;
};

TEST_F(Vision, PageImageRequestAndReplyBlocks) {
  // In CI a missing tool is a failure, since a skip would hide that the image path was not tested.
  if (access("/usr/bin/pdftoppm", X_OK) != 0) {
    if (testkit::in_ci()) FAIL() << "needs /usr/bin/pdftoppm";
    GTEST_SKIP() << "needs /usr/bin/pdftoppm";
  }
  // Three cases in one reply: List comes out as ListItem, an element without a type keeps its
  // text, and a Table without content gives no block.
  provfix::Provider p("{\"steps\":[" +
                      chat_reply(R"([{"type":"List","content":"a"},{"content":"b"},{"type":"Table"}])") + "]}");
  config(p.base());
  auto r = conv("-m vlm -f json s.pdf");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto reqs = p.requests();
  ASSERT_FALSE(reqs.empty());
  const std::string &body = reqs[0].body;
  EXPECT_NE(body.find("Analyze this PDF page image. Return a JSON array of blocks with 'type', 'content', and 'page' fields."),
            std::string::npos);
  // The base64 form of the PNG signature starts with iVBOR, so this shows that image data follows
  // the prefix.
  EXPECT_NE(body.find("data:image/png;base64,iVBOR"), std::string::npos);
  EXPECT_NE(body.find("\"temperature\":0"), std::string::npos);
  EXPECT_NE(body.find("\"max_tokens\":4096"), std::string::npos);
  EXPECT_NE(r.out.find("\"type\": \"ListItem\""), std::string::npos);
  EXPECT_NE(r.out.find("\"text\": \"b\""), std::string::npos);
  EXPECT_EQ(r.out.find("\"type\": \"Table\""), std::string::npos);
  // An object reply of 100 bytes or more is one Text at 0.5.
  std::string object = "{\"note\": \"" + std::string(120, 'z') + "\"}";
  provfix::Provider p2("{\"steps\":[" + chat_reply(object) + "]}");
  config(p2.base());
  auto c = conv("-m vlm -f chunks s.pdf");
  ASSERT_EQ(c.status, 0) << c.err;
  // The object has 10 + 120 + 2 = 132 bytes, which puts it over the 100-byte limit.
  EXPECT_NE(c.out.find("\"confidence\": 0.500,"), std::string::npos) << c.out;
}

TEST_F(Vision, NoModelReplyKeepsTheTextLayer) {
  // Taken before any configuration is written and without -m, as the exact output both fallbacks
  // must reproduce.
  const std::string text_layer = conv("-f json s.pdf").out;
  // No server on the port.
  config("http://127.0.0.1:" + std::to_string(provfix::dead_port()) + "/v1");
  auto r = conv("-m vlm -f json s.pdf");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "morvek pdfconvert: warning: no page got a model reply; printing the text layer\n");
  EXPECT_EQ(r.out, text_layer);
  // No key configured and none in the environment.
  config("http://127.0.0.1:9/v1", "");
  // conv() removes MORVEK_API_KEY, so the empty key cannot be filled from there.
  auto k = conv("-m ocr -f json s.pdf");
  EXPECT_EQ(k.status, 0);
  EXPECT_EQ(k.out, text_layer);
}

TEST_F(Vision, TextRequestWhenNoImageIsMade) {
  // An image request that yields nothing: the page goes by its text.
  provfix::Provider empty("{\"steps\":[" + chat_reply("") + "," + chat_reply(R"([{"type":"Code","content":"x"}])") + "]}");
  config(empty.base());
  auto r = conv("-m vlm -p 1 s.pdf");
  EXPECT_EQ(r.status, 0) << r.err;
  auto reqs = empty.requests();
  bool text_request = false;
  // Searches every request, so the result does not depend on how many image requests came first.
  for (auto &l : reqs) text_request = text_request || l.body.find("Analyze page 1 of the document.") != std::string::npos;
  EXPECT_TRUE(text_request);
  EXPECT_NE(r.out.find("```\nx\n```"), std::string::npos) << r.out;
}

TEST(VisionPass, WithoutHookPagesKeepTheirText) {
  testkit::TempDir tmp;
  // The form feed between the two words starts a new page, which gives the page count of 2 checked
  // below.
  ASSERT_EQ(run_shell("cd " + q(tmp.path()) + " && printf 'one\\n\\ftwo\\n' | " + q(testkit::morvek_bin()) +
                      " txt2pdf -o t.pdf")
                .status,
            0);
  morvek_pdfconv_set_llm_hook(nullptr);
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_pdf_doc_t *pdf = nullptr;
  ASSERT_EQ(morvek_pdf_open(tmp.file("t.pdf").c_str(), a.get(), &pdf), 0);
  morvek_pdfconv_vlm_options_t o;
  morvek_pdfconv_vlm_options_init(&o);
  o.api_key = "";
  morvek_pdfconv_doc_t *doc = nullptr;
  // An empty key is refused with -13 even though no hook is set.
  EXPECT_EQ(morvek_pdfconv_vlm_convert(pdf, a.get(), &o, &doc, nullptr), -13);
  o.api_key = "k";
  // Starts at -1 so that a 0 afterwards proves the call stored the count.
  int32_t replies = -1;
  ASSERT_EQ(morvek_pdfconv_vlm_convert(pdf, a.get(), &o, &doc, &replies), 0);
  EXPECT_EQ(replies, 0);
  ASSERT_EQ(doc->page_count, 2u);
  ASSERT_NE(doc->pages[0], nullptr);
  ASSERT_EQ(doc->pages[0]->children.count, 1u);
  EXPECT_DOUBLE_EQ(doc->pages[0]->children.items[0]->confidence, 0.5);
  morvek_pdf_close(pdf);
}

}  // namespace

// attach_file and the attachment queue of the turn running on this thread:
// what is queued and in which form, the refusals (queue full, text that only
// borrowed an image's name, too large without an endpoint), the push codes,
// and a turn run inside another leaving the outer turn's queue current.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "agent/turn_fixture.h"
#include "agent/turn_internal.h"
#include "runtime/text/base64.h"
#include "tools/families.h"
#include "tools/media/media.h"
#include "tools/tools_env.h"
#include "tools/web/web_kit.h"

namespace {

using webkit::call;
using webkit::quote;

// Tests attach_file by writing small files into the test's project directory, calling the tool and
// reading the queue it fills. The tool is not given a queue: it uses the one set as current on the
// thread, so the fixture sets a new queue before each test and clears it afterwards. One test
// calls the push functions directly for their return codes, and the last runs a whole turn to see
// that the outer queue is current again. Image files are a 16-byte PNG start followed by filler,
// with the length passed explicitly because those bytes contain zeros.
std::string png_bytes(size_t extra) {
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + testkit::pseudo_random_bytes(extra, 5);
}

struct AttachFamily {
  static int reg() { return morvek_tool_attach_register(); }
  static std::vector<const char *> names() { return {"attach_file"}; }
  static constexpr int count = 1;
};

class Attach : public webkit::FamilySuite<AttachFamily> {
 protected:
  void SetUp() override {
    FamilySuite::SetUp();
    buf_ = morvek_turn_buffer_new(turn_arena_.get());
    ASSERT_NE(buf_, nullptr);
    morvek_turn_buffer_set_current(buf_);
  }
  void TearDown() override {
    // Goes through buf_ rather than the current pointer, since a test may have set that to null.
    // The release also has to come before turn_arena_, a member, is destroyed.
    morvek_turn_buffer_release(buf_);
    morvek_turn_buffer_set_current(nullptr);
  }
  std::string put(const char *name, const std::string &data) {
    std::string p = env_.project() + "/" + name;
    testkit::write_file(p, data);
    return p;
  }
  webkit::Result attach(const std::string &path, const char *hint = nullptr) {
    // Without a hint the key is left out entirely, so the tool meets a missing field and not an
    // empty string.
    std::string args = "{\"path\":" + quote(path) + (hint ? std::string(",\"hint\":") + quote(hint) : "") + "}";
    return call("attach_file", args, &cfg_);
  }
  ToolsEnv env_;
  morvek_arena_ptr turn_arena_{morvek_arena_new(0)};
  morvek_turn_buffer_t *buf_ = nullptr;
  morvek_harness_config_t cfg_{};
};

TEST_F(Attach, ImagesAndDocumentsAreQueuedInline) {
  std::string png = png_bytes(100);
  std::string p = put("shot.png", png);
  auto r = attach(p, "the screen");
  ASSERT_EQ(r.rc, 0) << r.text;
  // 116 bytes are the 16 of the PNG start and the 100 asked for above.
  EXPECT_EQ(r.text, "Attached " + p + " (116 bytes, image/png).  The file will be visible to the model on the next round.");
  ASSERT_EQ(morvek_attachments_count(buf_), 1);
  const morvek_attachment_t &a = buf_->pending[0];
  EXPECT_EQ(a.kind, MORVEK_API_PART_IMAGE);
  EXPECT_STREQ(a.caption, "the screen");
  morvek_arena_ptr x(morvek_arena_new(0));
  // Encoding the same bytes again and comparing the whole URL shows that the content arrived
  // unchanged, zeros included.
  EXPECT_EQ(std::string(a.data), std::string("data:image/png;base64,") + morvek_b64_encode(x.get(), png.data(), png.size(), false));
  std::string pdf = put("doc.pdf", "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n");
  r = attach(pdf);
  ASSERT_EQ(r.rc, 0) << r.text;
  const morvek_attachment_t &d = buf_->pending[1];
  // A PDF is queued as file data under its bare name, without the directory. With no hint the
  // caption stays null.
  EXPECT_EQ(d.kind, MORVEK_API_PART_FILE_DATA);
  EXPECT_STREQ(d.name, "doc.pdf");
  EXPECT_EQ(d.caption, nullptr);
  EXPECT_EQ(std::string(d.data).rfind("data:application/pdf;base64,", 0), 0u);
}

TEST_F(Attach, AFifthAttachmentIsRefused) {
  std::string p = put("a.png", png_bytes(10));
  // The same path is queued four times: entries are not merged as duplicates, and each takes a
  // place.
  for (int i = 0; i < 4; i++) ASSERT_EQ(attach(p).rc, 0) << i;
  auto r = attach(p);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.text, "attach_file: attachment queue full or arena exhausted (max 4 per round)");
  EXPECT_EQ(morvek_attachments_count(buf_), 4);
}

TEST_F(Attach, RefusalsNameTheirReason) {
  // The .png name does not help here: the content is text, and the refusal is the same as for a
  // .txt file.
  std::string text_png = put("notes.png", "just some notes\nthat are text\n");
  auto r = attach(text_png);
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.text, "attach_file: " + text_png + " is not supported for attachment (supported: image, PDF, audio, video)");
  std::string txt = put("notes.txt", "text\n");
  r = attach(txt);
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.text, "attach_file: " + txt + " is not supported for attachment (supported: image, PDF, audio, video)");
  std::string unknown = put("blob.qqq", std::string("\x01\x02\x03\x04", 4));
  r = attach(unknown);
  EXPECT_EQ(r.text, "attach_file: could not detect file type for '" + unknown + "'");
  r = call("attach_file", "{}", &cfg_);
  EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(r.text, "missing 'path'");
  std::string real = put("real.png", png_bytes(10));
  std::string link = env_.project() + "/link.png";
  // The target is an image that could be attached, so the ELOOP text shows that the link itself is
  // refused.
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  r = attach(link);
  EXPECT_EQ(r.rc, -1);
  EXPECT_NE(r.text.find(strerror(ELOOP)), std::string::npos) << r.text;
  // A 10 MiB image is over the 8 MiB inline cap; without endpoint options it
  // cannot be uploaded either.
  std::string big = put("big.png", png_bytes(10 * 1048576 - 16));
  r = attach(big);
  EXPECT_EQ(r.rc, -1);
  // 10 * 1048576 is 10485760; the 16 bytes subtracted above are those of the PNG start.
  EXPECT_EQ(r.text, "attach_file: " + big + ": file too large for inline attachment (10485760 bytes, ~10.0 MiB; inline "
                        "cap 8388608 bytes) and file upload is not available (no API config)");
  // The literal is split after \x18 because a hex escape takes in every hex digit that follows,
  // and the f of ftyp is one. The length 24 is given because the bytes contain zeros.
  std::string video = put("clip.mp4", std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24));
  r = attach(video);
  EXPECT_EQ(r.text, "attach_file: " + video + " is a video file \xE2\x80\x94 file upload is required but no API config "
                        "is available in this context");
  EXPECT_EQ(morvek_attachments_count(buf_), 0);
  // With no current queue even an image that is otherwise accepted is refused. TearDown can still
  // release the queue through buf_.
  morvek_turn_buffer_set_current(nullptr);
  r = attach(real);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.text, "attach_file: not running inside a harness; image attachment unavailable in this context");
}

TEST_F(Attach, PushCodesAndSizeText) {
  morvek_arena_ptr a(morvek_arena_new(0));
  // -95 is the answer to a missing queue and -22 to a refused argument, here kind 5 and then empty
  // data.
  EXPECT_EQ(morvek_attach_queue_push(nullptr, a.get(), 1, nullptr, "d", nullptr, nullptr), -95);
  EXPECT_EQ(morvek_attach_queue_push(buf_, a.get(), 5, nullptr, "d", nullptr, nullptr), -22);
  EXPECT_EQ(morvek_attach_queue_push(buf_, a.get(), 0, nullptr, "", nullptr, nullptr), -22);
  EXPECT_EQ(morvek_attach_queue_push(buf_, a.get(), 0, nullptr, "t", "", ""), 0);
  // An empty caption is stored as null, so readers need only one test for a missing caption.
  EXPECT_EQ(buf_->pending[0].caption, nullptr);
  morvek_harness_config_t cfg{};
  EXPECT_EQ(morvek_attach_queue_push_image_b64(nullptr, a.get(), "image/png", "AAAA", nullptr), -95);
  EXPECT_EQ(morvek_attach_queue_push_image_b64(&cfg, a.get(), "image/tiff", "AAAA", nullptr), -22);
  EXPECT_EQ(morvek_attach_queue_push_image_b64(&cfg, a.get(), "image/png", "", nullptr), -22);
  // cfg is zeroed and names no queue, yet the entry lands in buf_, because this call uses the
  // thread's current one.
  EXPECT_EQ(morvek_attach_queue_push_image_b64(&cfg, a.get(), "image/webp", "AAAA", "c"), 0);
  EXPECT_STREQ(buf_->pending[1].data, "data:image/webp;base64,AAAA");
  for (int i = 0; i < 2; i++) EXPECT_EQ(morvek_attach_queue_push(buf_, a.get(), 0, nullptr, "t", nullptr, nullptr), 0);
  // Two entries came before the loop and two from it, so all four places are taken. A full queue
  // gives -12 here, while morvek_attachments_add gives -28.
  EXPECT_EQ(morvek_attach_queue_push(buf_, a.get(), 0, nullptr, "t", nullptr, nullptr), -12);
  // 3407872 / 1048576 is exactly 3.25. Formatting that rounds a tie to the even digit would give
  // 3.2 instead.
  EXPECT_STREQ(morvek_attach_size_text(a.get(), 3407872), "3.3 MiB");  // 3.25 MiB rounds up
  EXPECT_STREQ(morvek_attach_size_text(a.get(), 0), "0.0 MiB");
}

// A turn started while another turn's queue is current (a subagent on the
// caller's thread) hands that queue back when it ends.
class NestedTurn : public turnfix::TurnTest {};

TEST_F(NestedTurn, LeavesTheOuterQueueCurrent) {
  // One scripted text answer is enough to carry the inner turn to its end.
  serve(turnfix::script({turnfix::text_step("done")}));
  morvek_arena_ptr outer_arena(morvek_arena_new(0));
  morvek_turn_buffer_t *outer = morvek_turn_buffer_new(outer_arena.get());
  ASSERT_NE(outer, nullptr);
  morvek_turn_buffer_set_current(outer);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(morvek_turn_buffer_current(), outer);
  morvek_turn_buffer_release(outer);
  // Releasing the buffer that is current also clears the current pointer, so no dangling one is
  // left.
  EXPECT_EQ(morvek_turn_buffer_current(), nullptr);
}

}  // namespace

// The media tools against the scripted provider: what they ask for, the
// files they write (whole or not at all), the no-network switch and the
// write policy before any call, and video polling's time-out.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "net/api.h"
#include "net/provider_fixture.h"
#include "runtime/text/base64.h"
#include "tools/families.h"
#include "tools/tools_env.h"
#include "tools/web/web_kit.h"

namespace {

using webkit::call;
using webkit::quote;

struct MediaFamily {
  static int reg() { return morvek_tool_media_register(); }
  static std::vector<const char *> names() { return {"image_generate", "audio_speak", "video_generate"}; }
  static constexpr int count = 3;
};

class Media : public webkit::FamilySuite<MediaFamily> {
 protected:
  // A harness configuration whose endpoint is the provider.
  morvek_harness_config_t *with_api(const provfix::Provider &p) {
    base_ = p.base();
    opts_ = morvek_api_options_t{};
    opts_.api_base = base_.c_str();
    opts_.model = "turn-model";
    opts_.timeout_ms = 10000;
    opts_.media_image_model = "img-model";
    cfg_ = morvek_harness_config_t{};
    cfg_.api = &opts_;
    return &cfg_;
  }
  std::string path(const char *name) const { return env_.project() + "/" + name; }
  ToolsEnv env_;
  webkit::Policy policy_{0, 0};
  std::string base_;
  morvek_api_options_t opts_{};
  morvek_harness_config_t cfg_{};
};

TEST_F(Media, MissingArgumentsNoNetworkAndNoEndpoint) {
  struct Case {
    const char *tool;
    std::string args, text;
    int rc;
  } cases[] = {
      {"image_generate", "{\"save_to_path\":\"a.png\"}", "image_generate: prompt is required", -22},
      {"image_generate", "{\"prompt\":\"p\"}", "image_generate: save_to_path is required", -22},
      {"audio_speak", "{\"save_to_path\":\"a.mp3\"}", "audio_speak: input is required", -22},
      {"audio_speak", "{\"input\":\"hi\",\"save_to_path\":\"\"}", "audio_speak: save_to_path is required", -22},
      {"video_generate", "{\"prompt\":\"\"}", "video_generate: prompt is required", -22},
      {"image_generate", "{\"prompt\":\"p\",\"save_to_path\":\"a.png\"}", "image_generate: no API config available", -22},
      {"audio_speak", "{\"input\":\"hi\",\"save_to_path\":\"a.mp3\"}", "audio_speak: no API config available", -22},
      {"video_generate", "{\"prompt\":\"p\"}", "video_generate: no API config available", -22},
  };
  for (const Case &c : cases) {
    auto r = call(c.tool, c.args);
    EXPECT_EQ(r.rc, c.rc) << c.args;
    EXPECT_EQ(r.text, c.text) << c.args;
  }
  webkit::Policy off(1, 0);
  for (const char *tool : {"image_generate", "audio_speak", "video_generate"}) {
    auto r = call(tool, "{\"prompt\":\"p\",\"input\":\"i\",\"save_to_path\":\"a.bin\",\"dry_run\":true}");
    EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY) << tool;
    EXPECT_EQ(r.text, std::string(tool) + ": network access is disabled (--no-network or MORVEK_NO_NETWORK=1)");
  }
  EXPECT_TRUE(webkit::listing(env_.project()).empty());
}

TEST_F(Media, WritePolicyAndDryRun) {
  for (const char *tool : {"image_generate", "audio_speak"}) {
    auto r = call(tool, "{\"prompt\":\"p\",\"input\":\"i\",\"dry_run\":true,\"save_to_path\":" + quote(env_.config()) + "}");
    EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY) << tool;
    EXPECT_EQ(r.text.rfind(std::string(tool) + ": " + env_.config() + ": ", 0), 0u) << r.text;
  }
  auto r = call("image_generate", "{\"prompt\":\"a cat\",\"save_to_path\":\"c.png\",\"dry_run\":true}");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "[dry_run] image_generate: would generate image (prompt=\"a cat\") \xE2\x86\x92 c.png");
  r = call("audio_speak", "{\"input\":\"" + std::string(150, 'x') + "\",\"save_to_path\":\"c.mp3\",\"dry_run\":true}");
  EXPECT_EQ(r.text, "[dry_run] audio_speak: would generate audio (input=\"" + std::string(100, 'x') +
                        "\") \xE2\x86\x92 c.mp3");
  r = call("video_generate", "{\"prompt\":\"waves\",\"dry_run\":true}");
  EXPECT_EQ(r.text, "[dry_run] video_generate: would generate video (prompt=\"waves\")(URL only)");
  r = call("video_generate", "{\"prompt\":\"waves\",\"save_to_path\":\"v.mp4\",\"dry_run\":true}");
  EXPECT_EQ(r.text, "[dry_run] video_generate: would generate video (prompt=\"waves\") \xE2\x86\x92 v.mp4");
  EXPECT_TRUE(webkit::listing(env_.project()).empty());
  // The pre-check: nothing to check, a path that cannot be resolved, a
  // credential file, a path in the project.
  EXPECT_EQ(webkit::precheck("image_generate", "{}"), 0);
  EXPECT_EQ(webkit::precheck("audio_speak", "{\"save_to_path\":" + quote(std::string(5000, 'a')) + "}"),
            MORVEK_TOOLS_DENY);
  EXPECT_EQ(webkit::precheck("video_generate", "{\"save_to_path\":" + quote(env_.home() + "/.ssh/id_rsa") + "}"),
            MORVEK_TOOLS_DENY);
  EXPECT_EQ(webkit::precheck("image_generate", "{\"save_to_path\":\"in/project.png\"}"), 0);
}

TEST_F(Media, ImageAndSpeechAreSaved) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + testkit::pseudo_random_bytes(3000, 3);
  morvek_arena_ptr a(morvek_arena_new(0));
  std::string b64 = morvek_b64_encode(a.get(), png.data(), png.size(), false);
  provfix::Provider p(R"({"routes":{"/v1/images/generations":[{"framing":"length","json":{"data":[{"b64_json":)" +
                      quote(b64) + R"(}]}},{"framing":"length","json":{"data":[{"url":"https://img/1.png"}]}}],)"
                      R"("/v1/audio/speech":[{"framing":"length","raw":"ID3 speech bytes","content_type":"audio/mpeg"}]}})");
  auto *cfg = with_api(p);
  auto r = call("image_generate", "{\"prompt\":\"a cat\",\"n\":0,\"save_to_path\":\"cat.png\"}", cfg);
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.text, "image_generate: saved image to " + path("cat.png") + " (" + std::to_string(png.size()) + " bytes)");
  EXPECT_EQ(testkit::read_file(path("cat.png")), png);
  r = call("image_generate", "{\"prompt\":\"a dog\",\"save_to_path\":\"dog.png\",\"model\":\"m2\"}", cfg);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "image_generate: image URL: https://img/1.png (save manually or use web_save)");
  testkit::write_file(path("hi.mp3"), "older and longer contents");
  chmod(path("hi.mp3").c_str(), 0640);
  r = call("audio_speak", "{\"input\":\"hi\",\"save_to_path\":\"hi.mp3\"}", cfg);
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.text, "audio_speak: saved audio to " + path("hi.mp3") + " (16 bytes)");
  EXPECT_EQ(testkit::read_file(path("hi.mp3")), "ID3 speech bytes");
  struct stat st;
  ASSERT_EQ(stat(path("hi.mp3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto log = p.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].body, R"({"model":"img-model","prompt":"a cat","n":1,"response_format":"b64_json"})");
  EXPECT_NE(log[1].body.find("\"model\":\"m2\""), std::string::npos);
  EXPECT_EQ(log[2].body, R"({"model":"turn-model","input":"hi","voice":"alloy","response_format":"mp3"})");
  EXPECT_EQ(webkit::listing(env_.project()).size(), 2u);  // cat.png, hi.mp3
}

// Writes beyond 1 KiB fail in this process while it lives.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit l = old_;
    l.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_;
  sighandler_t old_handler_;
};

TEST_F(Media, AFailedWriteLeavesTheTargetUnchanged) {
  std::string big(65536, 'A');
  morvek_arena_ptr a(morvek_arena_new(0));
  std::string b64 = morvek_b64_encode(a.get(), big.data(), big.size(), false);
  provfix::Provider p(R"({"routes":{"/v1/images/generations":[{"framing":"length","json":{"data":[{"b64_json":)" +
                      quote(b64) + R"(}]}}],)"
                      R"("/v1/audio/speech":[{"framing":"length","raw":)" + quote(big) +
                      R"(,"content_type":"audio/mpeg"}]}})");
  auto *cfg = with_api(p);
  testkit::write_file(path("keep.mp3"), "old audio");
  testkit::write_file(path("keep.png"), "old image");
  webkit::Result speech, image;
  {
    FileSizeLimit limit;
    speech = call("audio_speak", "{\"input\":\"hi\",\"save_to_path\":\"keep.mp3\"}", cfg);
    image = call("image_generate", "{\"prompt\":\"p\",\"save_to_path\":\"keep.png\"}", cfg);
  }
  EXPECT_EQ(speech.rc, -5);
  EXPECT_EQ(speech.text, "audio_speak: write to " + path("keep.mp3") + " failed");
  EXPECT_LT(image.rc, 0);
  EXPECT_EQ(image.text.rfind("image_generate: failed to decode/write to " + path("keep.png") + " (rc=", 0), 0u)
      << image.text;
  EXPECT_EQ(testkit::read_file(path("keep.mp3")), "old audio");
  EXPECT_EQ(testkit::read_file(path("keep.png")), "old image");
  auto names = webkit::listing(env_.project());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"keep.mp3", "keep.png"}));  // no temporary file left
}

TEST_F(Media, VideoWithoutPollingTimesOutNamingTheJob) {
  provfix::Provider p(R"({"routes":{"/v1/videos":[{"framing":"length","json":{"id":"vid_9","status":"queued"}},)"
                      R"({"framing":"length","json":{"status":"queued"}}]}})");
  auto *cfg = with_api(p);
  auto r = call("video_generate", "{\"prompt\":\"waves\",\"timeout_ms\":0,\"seconds\":4}", cfg);
  EXPECT_EQ(r.rc, -110);
  EXPECT_EQ(r.text, "video_generate: polling timed out (job vid_9). Check video status manually.");
  r = call("video_generate", "{\"prompt\":\"waves\",\"timeout_ms\":0}", cfg);
  EXPECT_EQ(r.rc, MORVEK_API_ERR_PARSE);
  EXPECT_EQ(r.text, "video_generate: create failed (rc=" + std::to_string(MORVEK_API_ERR_PARSE) + ")");
  auto log = p.requests();
  ASSERT_EQ(log.size(), 2u);  // no poll
  EXPECT_EQ(log[0].body, R"({"model":"turn-model","prompt":"waves","seconds":4})");
}

}  // namespace

// Auxiliary provider endpoints on the caller's thread: request bodies,
// replies of each shape, job ids that must not reach the path, uploads read
// back by python3's MIME parser, the upload cache, and failures.
#include "net/api_aux.h"

#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>

#include "net/provider_fixture.h"
#include "runtime/crypto/sha2.h"

namespace {

using provfix::Provider;

// The options keep a pointer into base instead of a copy, so base must outlive them and stay
// unmodified. That is why every test first stores the provider's address in a local string: a
// temporary would be gone by the time the call reads it.
morvek_api_options_t options(const std::string &base) {
  morvek_api_options_t o{};
  o.api_base = base.c_str();
  o.api_key = "sk-aux-0123456789";
  o.model = "whisper-x";
  o.timeout_ms = 10000;
  return o;
}

// Each round prints two digits at offset 2 * i plus a NUL that the next round overwrites. The last
// round, i = 31, fills 62 and 63 and puts the final NUL at 64, hence the 65 bytes.
std::string sha256_hex(const std::string &data) {
  morvek_sha256_ctx_t c;
  uint8_t d[32];
  morvek_sha256_init(&c);
  morvek_sha256_update(&c, data.data(), data.size());
  morvek_sha256_final(&c, d);
  char hex[65];
  for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(ApiAux, SpeechBodyAndRefusals) {
  Provider p(R"({"steps":[{"framing":"length","raw":"ID3audio","content_type":"audio/mpeg"},
                          {"framing":"length","raw":""}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_audio_t audio{};
  // A null response_format, a NAN speed and a null user mean "not given": the first logged body
  // below has just model, input and voice, with no null or zero in place of the others.
  morvek_api_speech_request_t q{"tts-1", "say hi", "alloy", nullptr, NAN, nullptr};
  ASSERT_EQ(morvek_api_create_speech(&o, &q, arena.get(), &audio), 0);
  EXPECT_EQ(std::string((const char *)audio.data, audio.len), "ID3audio");
  EXPECT_STREQ(audio.mime, "audio/mpeg");
  // 1.25 is exact in binary, so the body can be compared as text without rounding digits.
  q.speed = 1.25;
  q.response_format = "wav";
  q.user = "u1";
  // The call fails on its reply, not on its arguments, so this request is still logged and its
  // body can be checked below for the three optional fields.
  EXPECT_EQ(morvek_api_create_speech(&o, &q, arena.get(), &audio), MORVEK_API_ERR_PARSE);  // empty audio
  size_t sent = p.requests().size();
  // An empty voice and a null one are both turned down before anything is sent; the request count
  // taken above must still hold at the end.
  morvek_api_speech_request_t no_voice{"tts-1", "say hi", "", nullptr, NAN, nullptr};
  EXPECT_EQ(morvek_api_create_speech(&o, &no_voice, arena.get(), &audio), -22);
  no_voice.voice = nullptr;
  EXPECT_EQ(morvek_api_create_speech(&o, &no_voice, arena.get(), &audio), -22);
  // q was accepted by the provider call before, so the refusal here can come from the key alone.
  o.api_key = "sk\x7f";
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_api_create_speech(&o, &q, arena.get(), &audio), MORVEK_API_ERR_AUTH);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("control character (0x7f)"), std::string::npos);
  auto log = p.requests();
  // These two checks are ASSERTs because the lines below index log[0] and log[1]; with fewer
  // entries they would read past the end.
  ASSERT_EQ(log.size(), sent);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/v1/audio/speech");
  EXPECT_EQ(log[0].body, R"({"model":"tts-1","input":"say hi","voice":"alloy"})");
  EXPECT_EQ(log[1].body, R"({"model":"tts-1","input":"say hi","voice":"alloy","response_format":"wav","speed":1.25,"user":"u1"})");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer sk-aux-0123456789");
}

TEST(ApiAux, ImageReplies) {
  Provider p(R"({"steps":[
    {"framing":"length","json":{"data":[{"url":"https://x/1.png","revised_prompt":"a cat"},{"b64_json":"AAAA","url":7}]}},
    {"framing":"length","json":{"data":[]}},
    {"framing":"length","json":{"data":{"url":"x"}}},
    {"framing":"length","raw":"<html>"}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_images_t imgs{};
  // The empty string after the size is treated like the null fields that follow it: none of them
  // shows up in the logged body, which ends with "size".
  morvek_api_image_request_t q{"gpt-image-1", "a cat", 2, "1024x1024", "", nullptr, nullptr, nullptr};
  ASSERT_EQ(morvek_api_generate_image(&o, &q, arena.get(), &imgs), 0);
  ASSERT_EQ(imgs.count, 2u);
  EXPECT_STREQ(imgs.items[0].url, "https://x/1.png");
  EXPECT_STREQ(imgs.items[0].revised_prompt, "a cat");
  EXPECT_EQ(imgs.items[0].b64_json, nullptr);
  // The second item carries the number 7 as its url. A value of the wrong type reads as absent and
  // the item is kept, so one odd field does not cost the caller the whole reply.
  EXPECT_EQ(imgs.items[1].url, nullptr);
  EXPECT_STREQ(imgs.items[1].b64_json, "AAAA");
  // An empty list is a success with no images. It must also overwrite the count of 2 that the
  // first reply left in imgs.
  ASSERT_EQ(morvek_api_generate_image(&o, &q, arena.get(), &imgs), 0);
  EXPECT_EQ(imgs.count, 0u);
  // Here data is an object instead of an array, and in the next reply the body is not JSON at all.
  // Both end as parse errors, unlike the empty list.
  EXPECT_EQ(morvek_api_generate_image(&o, &q, arena.get(), &imgs), MORVEK_API_ERR_PARSE);
  EXPECT_EQ(morvek_api_generate_image(&o, &q, arena.get(), &imgs), MORVEK_API_ERR_PARSE);
  q.prompt = "";
  EXPECT_EQ(morvek_api_generate_image(&o, &q, arena.get(), &imgs), -22);
  auto log = p.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].path, "/v1/images/generations");
  EXPECT_EQ(log[0].body, R"({"model":"gpt-image-1","prompt":"a cat","n":2,"size":"1024x1024"})");
}

TEST(ApiAux, VideoJobsAndIds) {
  // The two creations take the steps in order, while the path of the job vid_1.a-b has its own
  // list of replies. All requests share one log, so the first GET is entry 2.
  Provider p(R"({"steps":[{"framing":"length","json":{"id":"vid_1","status":"queued"}},
                          {"framing":"length","json":{"status":"queued"}}],
    "routes":{"/v1/videos/vid_1.a-b":[{"framing":"length","json":{"id":"vid_1.a-b","status":"rendering","url":"u"}},
                                     {"framing":"length","json":{"id":"vid_1.a-b","status":"failed","error":"no"}}]}})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_video_job_t job{};
  morvek_api_video_request_t q{"sora-2", "waves", 4, nullptr};
  ASSERT_EQ(morvek_api_create_video(&o, &q, arena.get(), &job), 0);
  EXPECT_EQ(job.status, MORVEK_API_VIDEO_QUEUED);
  EXPECT_STREQ(job.id, "vid_1");
  // A job is looked up by its id, so a reply with a status but no id is an error even though the
  // status is readable.
  EXPECT_EQ(morvek_api_create_video(&o, &q, arena.get(), &job), MORVEK_API_ERR_PARSE);  // no id
  ASSERT_EQ(morvek_api_get_video(&o, "vid_1.a-b", arena.get(), &job), 0);
  // "rendering" matches no status the code knows. It maps to OTHER and the call still returns 0,
  // so a new provider status does not break polling.
  EXPECT_EQ(job.status, MORVEK_API_VIDEO_OTHER);
  EXPECT_STREQ(job.url, "u");
  // The return value tells whether the lookup worked, not whether the job did: a failed job gives
  // 0, and its reason is in job.error.
  ASSERT_EQ(morvek_api_get_video(&o, "vid_1.a-b", arena.get(), &job), 0);
  EXPECT_EQ(job.status, MORVEK_API_VIDEO_FAILED);
  EXPECT_STREQ(job.error, "no");
  size_t sent = p.requests().size();
  // The id becomes part of the request path. Dots, hyphens and underscores inside it are fine, as
  // vid_1.a-b shows, but a leading dot, a slash (plain or percent-encoded), a query mark, a space,
  // a line break or a non-ASCII byte could change which resource is asked for or split the header.
  for (const char *bad : {"", ".", "..", ".hidden", "../models", "a/b", "a?b", "a%2fb", "a b", "a\r\nX: y", "é"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(morvek_api_get_video(&o, bad, arena.get(), &job), -22);
  }
  EXPECT_EQ(morvek_api_get_video(&o, nullptr, arena.get(), &job), -22);
  auto log = p.requests();
  // No bad id may reach the provider, so the count is the same as before the loop.
  ASSERT_EQ(log.size(), sent);
  EXPECT_EQ(log[0].path, "/v1/videos");
  EXPECT_EQ(log[0].body, R"({"model":"sora-2","prompt":"waves","seconds":4})");
  EXPECT_EQ(log[2].method, "GET");
  EXPECT_EQ(log[2].path, "/v1/videos/vid_1.a-b");
}

TEST(ApiAux, UploadsAreMultipartAndCached) {
  Provider p(R"({"steps":[{"framing":"length","json":{"id":"file-A"}},{"framing":"length","json":{"id":"file-B"}},
                          {"framing":"length","json":{"name":"no id"}}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  testkit::TempDir dir;
  std::string path = dir.file("report 2026.pdf");
  std::string data = "%PDF-1.4\n";
  // 37 is odd, so the sequence runs through all 256 byte values, starting with 0. NUL, CR and LF
  // all occur, and an upload that stopped at a NUL or translated line ends would change the size
  // or the hash.
  for (int i = 0; i < 5000; i++) data += (char)(i * 37 % 256);
  testkit::write_file(path, data);
  // The cache lives outside this test and is not tied to the options or the arena. It is cleared
  // here so that no earlier entry answers the first upload, and again at the end.
  morvek_api_upload_cache_clear();
  morvek_arena_ptr arena(morvek_arena_new(0));
  const char *id = nullptr;
  ASSERT_EQ(morvek_api_upload_file(&o, path.c_str(), "application/pdf", "assistants", arena.get(), &id), 0);
  EXPECT_STREQ(id, "file-A");
  ASSERT_EQ(morvek_api_upload_file(&o, path.c_str(), "application/pdf", "assistants", arena.get(), &id), 0);
  EXPECT_STREQ(id, "file-A");
  EXPECT_EQ(p.requests().size(), 1u);  // unchanged within the hour: asked once
  // Only the file's times change, not its bytes or size. Getting file-B shows that a new
  // modification time is enough to make the cached id stale.
  struct utimbuf t = {1000000000, 1000000000};
  ASSERT_EQ(utime(path.c_str(), &t), 0);
  ASSERT_EQ(morvek_api_upload_file(&o, path.c_str(), "application/pdf", "assistants", arena.get(), &id), 0);
  EXPECT_STREQ(id, "file-B");
  // Null times mean "now", which makes the entry stale once more, so a third request goes out and
  // meets the reply without an id.
  ASSERT_EQ(utime(path.c_str(), nullptr), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_api_upload_file(&o, path.c_str(), "application/pdf", "assistants", arena.get(), &id),
            MORVEK_API_ERR_PARSE);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[api] upload_file: response missing 'id' field\n");

  auto log = p.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].path, "/v1/files");
  // The part checks need a body that parsed as multipart; on failure the raw body is printed to
  // show why it did not.
  ASSERT_TRUE(log[0].multipart) << log[0].body;
  ASSERT_EQ(log[0].parts.size(), 2u);
  EXPECT_EQ(log[0].parts[0].name, "purpose");
  EXPECT_EQ(log[0].parts[0].content_type, "text/plain");
  EXPECT_EQ(log[0].parts[0].text, "assistants");
  EXPECT_EQ(log[0].parts[1].name, "file");
  EXPECT_EQ(log[0].parts[1].filename, "report 2026.pdf");
  EXPECT_EQ(log[0].parts[1].content_type, "application/pdf");
  // The content is binary, so it is compared by length and hash rather than as text.
  EXPECT_EQ(log[0].parts[1].size, data.size());
  EXPECT_EQ(log[0].parts[1].sha256, sha256_hex(data));

  size_t before = log.size();
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_api_upload_file(&o, dir.file("missing").c_str(), "text/plain", "x", arena.get(), &id),
            MORVEK_API_ERR_REQUEST);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[api] upload_file: cannot read '"), std::string::npos);
  std::string link = dir.file("link.pdf");
  // The link's target is the readable file uploaded above, so the failure is due to the link
  // itself.
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_api_upload_file(&o, link.c_str(), "application/pdf", "x", arena.get(), &id),
            MORVEK_API_ERR_REQUEST);  // a final symbolic link is not followed
  testing::internal::GetCapturedStderr();
  o.api_key = "sk-line\r\nX-Evil: 1";
  testing::internal::CaptureStderr();
  // The file "other" was never written, yet the result is the key error and not the read error:
  // the key is checked before the file is opened. A CR LF in the key would otherwise end the
  // Authorization line and start a header of its own.
  EXPECT_EQ(morvek_api_upload_file(&o, dir.file("other").c_str(), "text/plain", "x", arena.get(), &id),
            MORVEK_API_ERR_AUTH);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("control character (0x0d)"), std::string::npos) << err;
  EXPECT_NE(err.find("[api] api_key contains CR or LF — rejected.\n"), std::string::npos) << err;
  // The missing file, the link and the bad key all fail locally, so the log has not grown.
  EXPECT_EQ(p.requests().size(), before);
  morvek_api_upload_cache_clear();
}

TEST(ApiAux, Transcription) {
  Provider p(R"({"steps":[{"framing":"length","json":{"text":"hello world"}},
                          {"status":401,"json":{"error":{"message":"bad key","code":"invalid_api_key"}}}]})");
  std::string base = p.base();
  morvek_api_options_t o = options(base);
  testkit::TempDir dir;
  std::string path = dir.file("clip.wav");
  std::string data(70000, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with power-of-two buffers.
  // A block that is dropped, doubled or swapped while the 70000 bytes are sent changes the hash.
  for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 131 % 251);
  testkit::write_file(path, data);
  morvek_arena_ptr arena(morvek_arena_new(0));
  const char *text = nullptr;
  ASSERT_EQ(morvek_api_transcribe(&o, path.c_str(), "de", arena.get(), &text), 0);
  EXPECT_STREQ(text, "hello world");
  testing::internal::CaptureStderr();
  // With a null language the form has no such part at all, which is why the second request below
  // has two parts and the first has three.
  EXPECT_EQ(morvek_api_transcribe(&o, path.c_str(), nullptr, arena.get(), &text), MORVEK_API_ERR_AUTH);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[api] HTTP 401 authentication failed."), std::string::npos) << err;
  // The report of a refused key must not print the key.
  EXPECT_EQ(err.find("sk-aux-0123456789"), std::string::npos) << err;
  auto log = p.requests();
  ASSERT_EQ(log.size(), 2u);  // no retry
  EXPECT_EQ(log[0].path, "/v1/audio/transcriptions");
  ASSERT_TRUE(log[0].multipart);
  ASSERT_EQ(log[0].parts.size(), 3u);
  EXPECT_EQ(log[0].parts[0].name, "file");
  EXPECT_EQ(log[0].parts[0].filename, "clip.wav");
  // The type is the generic one although the name ends in .wav; it is not derived from the
  // extension.
  EXPECT_EQ(log[0].parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(log[0].parts[0].sha256, sha256_hex(data));
  EXPECT_EQ(log[0].parts[1].name, "model");
  EXPECT_EQ(log[0].parts[1].text, "whisper-x");
  EXPECT_EQ(log[0].parts[2].name, "language");
  EXPECT_EQ(log[0].parts[2].text, "de");
  ASSERT_EQ(log[1].parts.size(), 2u);
  EXPECT_EQ(log[1].parts[1].name, "model");
}

TEST(ApiAux, KeyNeverInClearToAPublicPeer) {
  // This address is from a range reserved for documentation: it is neither loopback nor private,
  // so it counts as a public peer, and no real host stands behind it.
  std::string base = "https://203.0.113.5/v1";
  morvek_api_options_t o = options(base);
  // The option asks for plain transport although the base says https. The call has to fail rather
  // than send the bearer key unencrypted.
  o.no_tls = 1;
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_video_job_t job{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(morvek_api_get_video(&o, "vid", arena.get(), &job), MORVEK_API_ERR_REQUEST);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("unencrypted"), std::string::npos) << err;
  EXPECT_EQ(err.find("sk-aux"), std::string::npos) << err;
}

}  // namespace

// Media generation tools: image_generate and audio_speak save what the
// provider's media endpoints return, video_generate starts a job and polls it
// for its download URL. All three honour the no-network switch; the two that
// write check the write policy first and replace a target only as a whole.
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "net/api_aux.h"
#include "net/netpolicy.h"
#include "runtime/platform/atomic_file.h"
#include "runtime/text/base64.h"
#include "tools/families.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"
#include "tools/media/media.h"

namespace {

// Used for success as well as failure: a code of 0 with the result text is a normal end. The
// pointer is stored, not copied, so `text` must be a literal or come from the tool's own arena,
// never from a handler's local `call` or `poll` arena, which is freed on return. A null text
// stands for a failed arena print or copy and becomes "out of memory".
int fail(morvek_tool_output_t *out, int code, const char *text) {
  if (out) out->text = text ? text : "out of memory";
  return code;
}

// An empty string counts as absent, so the handlers need only a null test, and a call with
// "model":"" falls through to the configured model in first().
const char *str_arg(const morvek_json_value_t *args, const char *key) {
  const char *s = morvek_json_as_string(morvek_json_object_get(args, key), nullptr);
  return s && s[0] ? s : nullptr;
}

// Integer arguments count only as JSON integers.
int64_t int_arg(const morvek_json_value_t *args, const char *key, int64_t def) {
  // A value of another type gives `def` rather than being converted: "n":"3" is read as 1 by
  // image_generate.
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  return v && v->type == MORVEK_JSON_INT ? v->integer : def;
}

// Only `a` and `b` are tested; `c` is returned as it stands. With nothing set, the result can
// therefore be null or empty, and a two-argument call ends in null.
const char *first(const char *a, const char *b, const char *c = nullptr) {
  if (a && a[0]) return a;
  if (b && b[0]) return b;
  return c;
}

// Frees the arena on every return path of a handler. The allocation can fail, so users test `a`
// before the first use. A copied holder would free the same arena twice, so keep it a plain local.
// What must outlive the holder has to be printed or copied into the tool's arena first.
struct arena_holder {
  morvek_arena_t *a = morvek_arena_new(0);
  ~arena_holder() { morvek_arena_free(a); }
};

// The checks every media call passes before its dry run: the no-network
// switch and, for a tool that writes, the write policy on the resolved path.
int media_gate(const char *tool, const char *path, char *resolved, morvek_arena_t *arena, const char **err) {
  // Tested before the path, so that video_generate, which passes no path, is stopped by the switch
  // too.
  if (morvek_netpolicy_no_network()) {
    *err = morvek_arena_printf(arena, "%s: network access is disabled (--no-network or MORVEK_NO_NETWORK=1)", tool);
    return MORVEK_TOOLS_DENY;
  }
  // `resolved` is not touched on this way out, which is why a caller without a path may pass null
  // for it.
  if (!path) return 0;
  if (morvek_policy_resolve_path(path, resolved) != 0) snprintf(resolved, MORVEK_POLICY_PATH_MAX, "%s", path);
  const char *reason = nullptr;
  // The handlers save to this same `resolved` string, so the check and the write use one spelling
  // of the path, whatever form the argument had.
  if (morvek_policy_check_write(resolved, &reason) != 0) {
    *err = morvek_arena_printf(arena, "%s: %s: %s", tool, resolved, reason ? reason : "write refused");
    return MORVEK_TOOLS_DENY;
  }
  return 0;
}

// Runs in a fixed order: arguments, gate, dry run, configuration, request. The provider's answer
// lives in `call`, while each message is built in `arena`. Base64 data is decoded straight into
// the target; an answer holding only a URL is reported, not downloaded.
int image_generate(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                   morvek_tool_output_t *out, void *) {
  const char *prompt = str_arg(args, "prompt"), *path = str_arg(args, "save_to_path");
  if (!prompt) return fail(out, -22, "image_generate: prompt is required");
  if (!path) return fail(out, -22, "image_generate: save_to_path is required");
  char resolved[MORVEK_POLICY_PATH_MAX];
  const char *err = nullptr;
  if (int rc = media_gate("image_generate", path, resolved, arena, &err)) return fail(out, rc, err);
  // Comes after the gate, so a dry run also reports a refused path, and before the configuration
  // test, so it works with no API set up. The prompt is cut to 100 bytes in the message.
  if (morvek_tools_args_dry_run(args))
    return fail(out, 0,
                morvek_arena_printf(arena, "[dry_run] image_generate: would generate image (prompt=\"%.100s\") \xE2\x86\x92 %s",
                                    prompt, path));
  const morvek_api_options_t *api = cfg ? cfg->api : nullptr;
  if (!api) return fail(out, -22, "image_generate: no API config available");
  arena_holder call;
  if (!call.a) return fail(out, -12, "image_generate: arena alloc failed");
  morvek_api_image_request_t req{};
  // The call's own model wins, then the one configured for images, then the general one.
  req.model = first(str_arg(args, "model"), api->media_image_model, api->model);
  req.prompt = prompt;
  int64_t n = int_arg(args, "n", 1);
  // Clamped while still 64 bits wide: 0 and -3 become 1, 5000 becomes 1000. Narrowing first would
  // let 4294967297 wrap round to 1.
  req.n = n < 1 ? 1 : (int32_t)(n > 1000 ? 1000 : n);
  req.size = str_arg(args, "size");
  req.quality = str_arg(args, "quality");
  // Asks for the image inside the response, so it can be saved without a second download. The URL
  // branch below serves a provider that answers with a link anyway.
  req.response_format = "b64_json";
  morvek_api_images_t images{};
  int rc = morvek_api_generate_image(api, &req, call.a, &images);
  if (rc != 0) return fail(out, rc, morvek_arena_printf(arena, "image_generate: API call failed (rc=%d)", rc));
  if (images.count == 0 || !images.items) return fail(out, -5, "image_generate: no image data in response");
  const morvek_api_image_t &img = images.items[0];
  // Base64 data is preferred when an item carries both forms.
  if (img.b64_json && img.b64_json[0]) {
    ptrdiff_t written = 0;
    rc = morvek_b64_decode_to_file(img.b64_json, strlen(img.b64_json), resolved, &written);
    if (rc != 0)
      return fail(out, rc, morvek_arena_printf(arena, "image_generate: failed to decode/write to %s (rc=%d)", resolved, rc));
    return fail(out, 0,
                morvek_arena_printf(arena, "image_generate: saved image to %s (%zu bytes)", resolved, (size_t)written));
  }
  // Ends with 0 although no file was written; the text tells the model to fetch the link itself.
  if (img.url && img.url[0])
    return fail(out, 0, morvek_arena_printf(arena, "image_generate: image URL: %s (save manually or use web_save)", img.url));
  return fail(out, -5, "image_generate: no image data in response");
}

// The audio through the atomic writer: the target changes only when every
// byte reached the temporary sibling, which keeps the target's mode bits.
int save_audio(const char *path, const uint8_t *data, size_t len, morvek_arena_t *arena, morvek_tool_output_t *out) {
  mode_t mode = 0644;
  struct stat st;
  // Only the nine permission bits are taken over, so set-user-ID, set-group-ID and sticky bits are
  // dropped. A new target, or one whose permission bits are all clear, gets 0644.
  if (stat(path, &st) == 0 && (st.st_mode & 0777)) mode = st.st_mode & 0777;
  morvek_atomic_file_t f{};
  int rc = morvek_file_atomic_begin(&f, path);
  if (rc != 0) return fail(out, rc, morvek_arena_printf(arena, "audio_speak: cannot open %s for writing", path));
  FILE *s = morvek_file_atomic_stream(&f);
  // The order matters: fflush hands the buffered bytes to the system, so that an error such as a
  // full disk shows before the commit. fchmod then sets the mode on the open descriptor,
  // unaffected by the umask, so the file has its final mode before it takes the target's place.
  bool ok = fwrite(data, 1, len, s) == len && fflush(s) == 0 && fchmod(fileno(s), mode) == 0;
  // Commit is tried only if all three steps succeeded. A failed step and a failed commit both end
  // in the abort, so after a successful begin each path ends in a commit or an abort.
  if (!ok || morvek_file_atomic_commit(&f, 0) != 0) {
    morvek_file_atomic_abort(&f);
    return fail(out, -5, morvek_arena_printf(arena, "audio_speak: write to %s failed", path));
  }
  return fail(out, 0, morvek_arena_printf(arena, "audio_speak: saved audio to %s (%zu bytes)", path, len));
}

// Follows the same order as image_generate, but the answer is raw bytes with a length, so it goes
// through save_audio, whose code becomes the result.
int audio_speak(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                morvek_tool_output_t *out, void *) {
  const char *input = str_arg(args, "input"), *path = str_arg(args, "save_to_path");
  if (!input) return fail(out, -22, "audio_speak: input is required");
  if (!path) return fail(out, -22, "audio_speak: save_to_path is required");
  char resolved[MORVEK_POLICY_PATH_MAX];
  const char *err = nullptr;
  if (int rc = media_gate("audio_speak", path, resolved, arena, &err)) return fail(out, rc, err);
  if (morvek_tools_args_dry_run(args))
    return fail(out, 0,
                morvek_arena_printf(arena, "[dry_run] audio_speak: would generate audio (input=\"%.100s\") \xE2\x86\x92 %s",
                                    input, path));
  const morvek_api_options_t *api = cfg ? cfg->api : nullptr;
  if (!api) return fail(out, -22, "audio_speak: no API config available");
  arena_holder call;
  if (!call.a) return fail(out, -12, "audio_speak: arena alloc failed");
  morvek_api_speech_request_t req{};
  req.model = first(str_arg(args, "model"), api->media_tts_model, api->model);
  req.input = input;
  req.voice = first(str_arg(args, "voice"), api->media_tts_voice, "alloy");
  // The format is not derived from the file name: a save_to_path ending in .wav without a
  // response_format still requests mp3.
  req.response_format = first(str_arg(args, "response_format"), "mp3");
  // The tool has no speed argument. NaN, which compares unequal to every number, is sent in place
  // of the 0 that `req{}` would leave.
  req.speed = __builtin_nan("");
  morvek_api_audio_t audio{};
  int rc = morvek_api_create_speech(api, &req, call.a, &audio);
  if (rc != 0) return fail(out, rc, morvek_arena_printf(arena, "audio_speak: API call failed (rc=%d)", rc));
  // Refused before save_audio, so an empty answer cannot replace an existing file with an empty
  // one.
  if (!audio.data || audio.len == 0) return fail(out, -5, "audio_speak: no audio data in response");
  return save_audio(resolved, audio.data, (size_t)audio.len, arena, out);
}

// Waits `ms` in short slices; false when the interrupt flag came up.
bool wait_ms(int ms) {
  // Counts slices, not measured time: 5000 gives 50 slices, and 250 is rounded up to three. A
  // signal that cuts nanosleep short only shortens that slice, and the flag is looked at again
  // straight away.
  for (int waited = 0; waited < ms; waited += 100) {
    if (morvek_intr_check()) return false;
    struct timespec ts = {0, 100 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  // Catches an interrupt that came during the last slice.
  return !morvek_intr_check();
}

// Creates the job, then alternates waiting and polling until there is a URL, a failure, an
// interrupt or a timeout. It writes no file: save_to_path only changes the wording of the answer.
int video_generate(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                   morvek_tool_output_t *out, void *) {
  const char *prompt = str_arg(args, "prompt"), *path = str_arg(args, "save_to_path");
  if (!prompt) return fail(out, -22, "video_generate: prompt is required");
  const char *err = nullptr;
  // No path is handed over because nothing is written here; save_to_path is checked by
  // morvek_media_check_save_path instead.
  if (int rc = media_gate("video_generate", nullptr, nullptr, arena, &err)) return fail(out, rc, err);
  if (morvek_tools_args_dry_run(args))
    return fail(out, 0,
                morvek_arena_printf(arena, "[dry_run] video_generate: would generate video (prompt=\"%.100s\")%s%s",
                                    prompt, path ? " \xE2\x86\x92 " : "", path ? path : "(URL only)"));
  const morvek_api_options_t *api = cfg ? cfg->api : nullptr;
  if (!api) return fail(out, -22, "video_generate: no API config available");
  arena_holder call;
  if (!call.a) return fail(out, -12, "video_generate: arena alloc failed");
  morvek_api_video_request_t req{};
  req.model = first(str_arg(args, "model"), api->model);
  req.prompt = prompt;
  int64_t secs = int_arg(args, "seconds", 0);
  // Out-of-range values are dropped, not clamped: 99999 is passed on, while 100000 and -1 become
  // 0, the same as no argument.
  req.seconds = secs > 0 && secs < 100000 ? (int32_t)secs : 0;
  morvek_api_video_job_t job{};
  int rc = morvek_api_create_video(api, &req, call.a, &job);
  if (rc != 0) return fail(out, rc, morvek_arena_printf(arena, "video_generate: create failed (rc=%d)", rc));
  if (!job.id || !job.id[0]) return fail(out, -5, "video_generate: no video ID returned");
  const char *id = morvek_arena_strdup(arena, job.id);
  if (!id) return fail(out, -12, nullptr);
  int64_t timeout = int_arg(args, "timeout_ms", 120000);
  // Only the waits count towards the limit, not the time the requests take. The default 120000
  // allows 24 polls; 12000 allows three, at 0, 5000 and 10000 elapsed. A timeout of 0 or less
  // skips polling and goes straight to the message with the job id.
  for (int64_t elapsed = 0; timeout > 0 && elapsed < timeout; elapsed += 5000) {
    if (!wait_ms(5000)) return fail(out, -4, "video_generate: interrupted by user");
    // A fresh arena for each round, so memory does not grow with the number of polls.
    arena_holder poll;
    if (!poll.a) return fail(out, -12, "video_generate: arena alloc failed");
    morvek_api_video_job_t st{};
    rc = morvek_api_get_video(api, id, poll.a, &st);
    if (rc != 0) return fail(out, rc, morvek_arena_printf(arena, "video_generate: poll failed (rc=%d)", rc));
    // A completed job without a URL does not end the loop; polling goes on until the URL appears
    // or the time is up.
    if (st.status == MORVEK_API_VIDEO_COMPLETED && st.url && st.url[0])
      return fail(out, 0,
                  path ? morvek_arena_printf(arena, "video_generate: video ready. Download URL: %s (save to %s using web_save)",
                                             st.url, path)
                       : morvek_arena_printf(arena, "video_generate: video ready. Download URL: %s", st.url));
    if (st.status == MORVEK_API_VIDEO_FAILED)
      return fail(out, -5,
                  morvek_arena_printf(arena, "video_generate: video generation failed: %s",
                                      st.error && st.error[0] ? st.error : "unknown error"));
  }
  // The provider's job is not cancelled, so the message carries its id for a later look.
  return fail(out, -110,
              morvek_arena_printf(arena, "video_generate: polling timed out (job %s). Check video status manually.", id));
}

// The initialisers that follow the handler in each table row. They are positional, so they must
// stay in step with the field order of morvek_tool_def_t.
#define MEDIA_FLAGS 0, 0, 0, morvek_media_check_save_path, nullptr, 0, 1, nullptr, 0, 0, "media", 0

// Registration is given pointers to these rows, so the table has static storage. The schemas use
// raw strings with the delimiter J, so quotes and parentheses in a description need no escaping.
const morvek_tool_def_t s_media_tools[] = {
    {"image_generate",
     "Generate an image from a text prompt using an OpenAI-compatible image generation API (POST "
     "/v1/images/generations). The image is saved to save_to_path as a binary file. Subject to network policy and "
     "write path policy.",
     R"J({"type":"object","required":["prompt","save_to_path"],"additionalProperties":false,"properties":{)J"
     R"J("prompt":{"type":"string","description":"Text description of the image to generate."},)J"
     R"J("model":{"type":"string","description":"Image model ID (e.g. dall-e-3, gpt-image-1). NULL uses the configured model."},)J"
     R"J("size":{"type":"string","description":"Image size (e.g. 1024x1024, 1792x1024)."},)J"
     R"J("quality":{"type":"string","description":"Quality: standard or hd."},)J"
     R"J("n":{"type":"integer","description":"Number of images to generate (default 1)."},)J"
     R"J("save_to_path":{"type":"string","description":"Absolute filesystem path to save the image. Subject to write path policy."},)J"
     R"J("dry_run":{"type":"boolean","description":"If true, validate arguments but do not call the API or write any file."}}})J",
     image_generate, MEDIA_FLAGS},
    {"audio_speak",
     "Generate speech audio from text using an OpenAI-compatible TTS API (POST /v1/audio/speech). The audio is saved "
     "to save_to_path as a binary file. Subject to network policy and write path policy.",
     R"J({"type":"object","required":["input","save_to_path"],"additionalProperties":false,"properties":{)J"
     R"J("input":{"type":"string","description":"Text to convert to speech."},)J"
     R"J("model":{"type":"string","description":"TTS model ID (e.g. tts-1, tts-1-hd). NULL uses the configured model."},)J"
     R"J("voice":{"type":"string","description":"Voice name (e.g. alloy, echo, fable, onyx, nova, shimmer)."},)J"
     R"J("response_format":{"type":"string","description":"Audio format: mp3, opus, aac, flac, wav, pcm. Default mp3."},)J"
     R"J("save_to_path":{"type":"string","description":"Absolute filesystem path to save the audio. Subject to write path policy."},)J"
     R"J("dry_run":{"type":"boolean","description":"If true, validate arguments but do not call the API or write any file."}}})J",
     audio_speak, MEDIA_FLAGS},
    {"video_generate",
     "Generate a video from a text prompt using an OpenAI-compatible video generation API (POST /v1/videos, async). "
     "Polls until the video is ready, then returns the download URL. Subject to network policy.",
     R"J({"type":"object","required":["prompt"],"additionalProperties":false,"properties":{)J"
     R"J("prompt":{"type":"string","description":"Text description of the video to generate."},)J"
     R"J("model":{"type":"string","description":"Video model ID (e.g. sora-2, sora-2-pro). NULL uses the configured model."},)J"
     R"J("seconds":{"type":"integer","description":"Video duration in seconds."},)J"
     R"J("save_to_path":{"type":"string","description":"Optional filesystem path to save the video. If omitted, only the download URL is returned. Subject to write path policy."},)J"
     R"J("timeout_ms":{"type":"integer","description":"Polling timeout in milliseconds (default 120000)."},)J"
     R"J("dry_run":{"type":"boolean","description":"If true, validate arguments but do not call the API."}}})J",
     video_generate, MEDIA_FLAGS},
};

}  // namespace

// Runs the write-scope check, whereas media_gate later runs the write check inside the handler. An
// unresolvable path is denied here, while media_gate goes on with the text as given.
int morvek_media_check_save_path(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                                 const morvek_harness_config_t *) {
  const char *p = str_arg(args, "save_to_path");
  // An empty path passes here as well; image_generate and audio_speak then refuse it as missing.
  if (!p) return 0;
  char resolved[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(p, resolved) != 0) return MORVEK_TOOLS_DENY;
  return morvek_policy_check_write_scope(resolved, cfg);
}

int morvek_tool_media_register(void) {
  // Stops at the first non-zero code and returns it, so the later rows are not registered.
  for (const morvek_tool_def_t &t : s_media_tools)
    if (int rc = morvek_tools_register(&t)) return rc;
  // The number of rows in s_media_tools; change it together with the table.
  return 3;
}

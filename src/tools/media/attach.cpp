// attach_file: puts a local image, PDF, audio or video file in front of the
// model on the next round by queuing it in the running turn's attachment
// queue, inline as a data URL, uploaded by file id, or transcribed. It never
// changes the file and never queues bytes its detection did not vouch for.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "net/api_aux.h"
#include "runtime/text/base64.h"
#include "runtime/text/mime.h"
#include "tools/families.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"
#include "tools/media/media.h"

namespace {

// Serves success as well, with code 0. A null text, left by a failed arena print, becomes the
// fixed message while the code is kept, so callers can pass a print result straight in.
int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "attach_file: out of memory";
  return code;
}

// Text that only borrowed an image's name: no signature in its first bytes
// and nothing binary in them either.
bool looks_like_text(const char *path) {
  // A symbolic link fails to open here and so counts as not text; the handler refuses the link
  // itself later, with its own message.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char head[512];
  ssize_t n = read(fd, head, sizeof head);
  close(fd);
  if (n < 0) return false;
  // Both tests must come out negative. A known signature settles it as media, and binary bytes
  // without a signature are left to the type already detected.
  return !morvek_mime_sniff(head, (size_t)n) && !morvek_toolout_is_binary(head, (size_t)n);
}

// Gives the largest raw file size to send inline: a fifth of the bytes that still fit in the
// context window, held between the two limits. With a window of 200000 tokens, 100000 used and 4
// bytes per token, 400000 bytes remain and the share is 80000 before clamping.
size_t inline_cap(const morvek_harness_config_t *cfg) {
  // Without a configuration, or with the estimate at or past the window, there is no remainder to
  // share out, so the upper limit applies. This also keeps the subtraction below from going under
  // zero.
  if (!cfg || cfg->token_estimate >= cfg->context_window) return MORVEK_ATTACH_INLINE_MAX;
  size_t bpt = cfg->bytes_per_token ? cfg->bytes_per_token : 4;
  size_t remaining = (cfg->context_window - cfg->token_estimate) * bpt;
  return std::clamp<size_t>(remaining / 5, MORVEK_ATTACH_INLINE_MIN, MORVEK_ATTACH_INLINE_MAX);
}

// Turns a queue code into text, so it needs the code as the push returned it, before a caller
// flattens it to -1.
const char *queue_refusal(morvek_arena_t *a, int rc, const char *what) {
  if (rc == MORVEK_ATTACH_ENOQUEUE)
    return morvek_arena_printf(a, "attach_file: not running inside a harness; %s attachment unavailable in this context",
                               what);
  // The push uses -12 both for a full queue and for an entry it could not store, which is why the
  // message names both causes.
  if (rc == -12)
    return morvek_arena_printf(a, "attach_file: attachment queue full or arena exhausted (max %d per round)",
                               (int)MORVEK_TURN_ATTACHMENTS_MAX);
  return morvek_arena_printf(a, "attach_file: queue rejected attachment (rc=%d)", rc);
}

// Returns a pointer into the given path, not a copy: "/a/b.pdf" gives "b.pdf", and a path without
// a slash comes back whole.
const char *base_name(const char *path) {
  const char *s = strrchr(path, '/');
  return s ? s + 1 : path;
}

// Reads the whole file (no link followed) into the arena; NULL with *err.
char *read_whole(const char *path, size_t size, morvek_arena_t *a, const char **err) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *err = morvek_arena_printf(a, "attach_file: %s: %s", path, strerror(errno));
    return nullptr;
  }
  // The extra byte keeps the request above zero for an empty file. It is not filled in, so the
  // buffer is not a C string and its length must travel with it.
  char *buf = static_cast<char *>(morvek_arena_alloc(a, size + 1));
  if (!buf) {
    close(fd);
    *err = "attach_file: out of memory";
    return nullptr;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    // A read may return part of the data or be interrupted by a signal. Interrupted reads are
    // repeated; end of file or another error leaves the loop and is judged by the count below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  // The size was taken earlier, so the file may have shrunk since. If 600 of 1000 bytes arrive,
  // the call fails instead of passing on a partly filled buffer; bytes added beyond the size are
  // not read.
  if (got != size) {
    *err = morvek_arena_printf(a, "attach_file: %s: short read (%zu of %zu bytes)", path, got, size);
    return nullptr;
  }
  return buf;
}

// Settles type, policy and size first, then picks one route by category: video is uploaded, audio
// may be transcribed, images and documents must suit the model, and what is left goes up as a file
// when over the inline cap or else inline. Each return carries its text through fail, for success
// too.
int attach_file(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                morvek_tool_output_t *out, void *) {
  if (!out) return -22;
  const char *path = morvek_json_as_string(morvek_json_object_get(args, "path"), nullptr);
  if (!path || !path[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  const char *caption = morvek_json_as_string(morvek_json_object_get(args, "hint"), nullptr);
  const char *mime = morvek_mime_detect_file(path);
  if (!mime)
    return fail(out, MORVEK_TOOLS_EINVAL,
                morvek_arena_printf(arena, "attach_file: could not detect file type for '%s'", path));
  morvek_mime_category_t cat = morvek_mime_category(mime);
  // The text test comes last, so the file is opened for it only when the category is supported. It
  // catches, say, a notes.png holding plain words, which an extension alone would pass as an
  // image.
  if ((cat != MORVEK_MIME_IMAGE && cat != MORVEK_MIME_DOCUMENT && cat != MORVEK_MIME_AUDIO &&
       cat != MORVEK_MIME_VIDEO) ||
      looks_like_text(path))
    return fail(out, MORVEK_TOOLS_EINVAL,
                morvek_arena_printf(arena,
                                    "attach_file: %s is not supported for attachment (supported: image, PDF, audio, "
                                    "video)",
                                    path));
  char resolved[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(path, resolved) != 0) snprintf(resolved, sizeof resolved, "%s", path);
  const char *reason = nullptr;
  if (morvek_policy_path_blocked(resolved, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY,
                morvek_arena_printf(arena, "attach_file: %s: %s", resolved, reason ? reason : "blocked"));
  struct stat st;
  // Tests the path as given, because the resolved one may already name the link's target. If lstat
  // itself fails, the stat below reports the error.
  if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
    return fail(out, -1, morvek_arena_printf(arena, "attach_file: %s: %s", resolved, strerror(ELOOP)));
  if (stat(resolved, &st) != 0)
    return fail(out, -1, morvek_arena_printf(arena, "attach_file: %s: %s", resolved, strerror(errno)));
  // Directories, pipes and devices have no dependable size to compare with the caps or to read in
  // full.
  if (!S_ISREG(st.st_mode)) return fail(out, -1, morvek_arena_printf(arena, "attach_file: %s: not a regular file", resolved));
  long long size = (long long)st.st_size;
  const char *human = morvek_attach_size_text(arena, (unsigned long long)size);
  // Stands ahead of all routes, so it bounds transcription and uploads alike. The 50 in the
  // message is a separate literal and must be changed together with the constant.
  if (size > MORVEK_ATTACH_UPLOAD_CAP)
    return fail(out, -1,
                morvek_arena_printf(arena, "attach_file: %s: file too large (%lld bytes, ~%s; upload cap %u MiB)",
                                    resolved, size, human, 50u));

  const morvek_api_options_t *api = cfg ? cfg->api : nullptr;
  morvek_model_caps_t caps{};
  // Without a model name the capabilities stay zeroed, which would read as supporting nothing.
  // That is why each capability test below also asks for have_caps: an unknown model is not
  // refused.
  bool have_caps = api && api->model && api->model[0];
  if (have_caps) morvek_agent_resolve_caps(api, &caps);
  const char *model = have_caps ? api->model : "<unknown>";
  size_t cap = inline_cap(cfg);
  // A file of exactly the cap still goes inline.
  bool over = (size_t)size > cap;
  const char *text = nullptr;

  // Video has no inline form here: whatever its size, it leaves this block uploaded or refused, so
  // the later code never sees one.
  if (cat == MORVEK_MIME_VIDEO) {
    if (!api)
      return fail(out, -1,
                  morvek_arena_printf(arena,
                                      "attach_file: %s is a video file \xE2\x80\x94 file upload is required but no API "
                                      "config is available in this context",
                                      resolved));
    // The flag for document input also decides on video, as both travel as an uploaded file
    // reference.
    if (have_caps && !caps.pdf_input)
      return fail(out, -1,
                  morvek_arena_printf(arena,
                                      "attach_file: %s is a video file but the current model '%s' does not support "
                                      "file/video input.  Switch to a model that supports file input (e.g. a "
                                      "vision-capable model) to attach video.",
                                      resolved, model));
    int rc = morvek_attach_upload(resolved, mime, size, caption, arena, cfg, api, &text);
    return fail(out, rc, text);
  }
  // Audio is transcribed when it is too large to inline or when the model is known not to take it.
  // Small audio for an unknown or able model skips this block and goes inline.
  if (cat == MORVEK_MIME_AUDIO && (over || (have_caps && !caps.audio_input && api))) {
    // Reached only when the file is over the cap, since the other way into this block requires an
    // API configuration; the message can therefore speak of size alone.
    if (!api)
      return fail(out, -1,
                  morvek_arena_printf(arena,
                                      "attach_file: %s: file too large for inline attachment (%lld bytes, ~%s; inline "
                                      "cap %zu bytes) and transcription is not available (no API config)",
                                      resolved, size, human, cap));
    const char *transcript = nullptr;
    // The transcript is allocated in this short-lived arena, which ends with the block, so the
    // transcript must not be used after it.
    morvek_arena_ptr call(morvek_arena_new(0));
    int rc = call ? morvek_api_transcribe(api, resolved, nullptr, call.get(), &transcript) : -12;
    const char *why = nullptr;
    if (rc == 0 && transcript) {
      rc = morvek_attach_queue_push(morvek_turn_buffer_current(), arena, MORVEK_API_PART_TEXT, nullptr, transcript,
                                    caption, nullptr);
      if (rc == 0)
        return fail(out, 0,
                    morvek_arena_printf(arena,
                                        "Attached %s (%lld bytes, %s) \xE2\x80\x94 transcribed to text.  The "
                                        "transcription will be visible to the model on the next round.",
                                        resolved, size, mime));
      why = queue_refusal(arena, rc, "transcription");
      // The reason is built first because it depends on the queue's code; only then is the code
      // reduced to -1.
      rc = -1;
    } else {
      // A call that succeeds without a transcript counts as a failure, so that 0 is never returned
      // with nothing queued.
      if (rc == 0) rc = -1;
      why = morvek_arena_printf(arena, "attach_file: %s: audio transcription failed (rc=%d)", resolved, rc);
    }
    // Over the cap there is no other route, as the upload below leaves audio out.
    if (over) return fail(out, rc, why);
    // Within the inline cap the audio still goes inline; the drain drops it
    // with its notice when the model cannot take audio.
  } else if (cat == MORVEK_MIME_IMAGE && have_caps && !caps.vision_input) {
    // Refused before any bytes are read or uploaded, so an attachment the model cannot use costs
    // nothing.
    return fail(out, -1,
                morvek_arena_printf(arena,
                                    "attach_file: %s is an image but the current model '%s' does not support vision "
                                    "input.  Switch to a vision-capable model to attach images.",
                                    resolved, model));
  } else if (cat == MORVEK_MIME_DOCUMENT && have_caps && !caps.pdf_input) {
    return fail(out, -1,
                morvek_arena_printf(arena,
                                    "attach_file: %s is a document but the current model '%s' does not support "
                                    "PDF/file input.  Switch to a model that supports document input to attach PDFs.",
                                    resolved, model));
  }
  // Images and documents are what can arrive here over the cap; video and oversized audio have
  // returned already.
  if (over && cat != MORVEK_MIME_AUDIO) {
    if (!api)
      return fail(out, -1,
                  morvek_arena_printf(arena,
                                      "attach_file: %s: file too large for inline attachment (%lld bytes, ~%s; inline "
                                      "cap %zu bytes) and file upload is not available (no API config)",
                                      resolved, size, human, cap));
    int rc = morvek_attach_upload(resolved, mime, size, caption, arena, cfg, api, &text);
    return fail(out, rc, text);
  }

  const char *err = nullptr;
  char *bytes = read_whole(resolved, (size_t)size, arena, &err);
  if (!bytes) return fail(out, -1, err);
  // The cap counts raw bytes, while base64 turns 3 bytes into 4. A file of 300000 bytes becomes
  // 400000 characters, and raw bytes, encoded text and finished URL all sit in the arena together.
  const char *b64 = morvek_b64_encode(arena, bytes, (size_t)size, false);
  if (!b64) return fail(out, -1, "attach_file: base64 encode failed");
  const char *url = morvek_arena_printf(arena, "data:%s;base64,%s", mime, b64);
  if (!url) return fail(out, -1, "attach_file: out of memory building data URI");
  // Documents take the last branch, since the other categories have been refused or have returned
  // by now.
  int kind = cat == MORVEK_MIME_IMAGE ? MORVEK_API_PART_IMAGE
             : cat == MORVEK_MIME_AUDIO ? MORVEK_API_PART_AUDIO
                                        : MORVEK_API_PART_FILE_DATA;
  // The name field depends on the kind: the file name for a document, the MIME type for audio,
  // nothing for an image.
  const char *name = kind == MORVEK_API_PART_FILE_DATA ? base_name(resolved) : kind == MORVEK_API_PART_AUDIO ? mime : nullptr;
  int rc = morvek_attach_queue_push(morvek_turn_buffer_current(), arena, kind, name, url, caption, nullptr);
  if (rc != 0) return fail(out, -1, queue_refusal(arena, rc, "image"));
  // The image is already queued, so this only adds advice to a successful result. It applies to
  // inline images above 2 MiB; uploaded ones have returned earlier.
  if (kind == MORVEK_API_PART_IMAGE && size > 2097152)
    return fail(out, 0,
                morvek_arena_printf(arena,
                                    "Attached %s (%lld bytes, %s).  The file will be visible to the model on the next "
                                    "round.  Note: this image is large (~%s) and will consume significant context "
                                    "tokens.  Consider downscaling it before attaching for better token efficiency "
                                    "(e.g. 'convert %s -resize 1024x1024 %s').",
                                    resolved, size, mime, human, resolved, resolved));
  return fail(out, 0,
              morvek_arena_printf(arena,
                                  "Attached %s (%lld bytes, %s).  The file will be visible to the model on the next "
                                  "round.",
                                  resolved, size, mime));
}

// The fields are set by position. The pre-check slot that image_convert fills is null here, so the
// path policy for this tool rests on the test inside the handler.
const morvek_tool_def_t s_attach_file = {
    "attach_file",
    "Attach a local file (image / PDF / audio / video) to the next LLM round as a multimodal input part of the "
    "synthetic next-user-turn message; the tool result is a confirmation string. MIME type is auto-detected from "
    "magic bytes (with extension fallback). Small files are sent inline as base64 data URIs; large files are "
    "uploaded through the Files API and referenced by file_id when an API configuration is available. Audio files "
    "on models without audio input support are automatically transcribed to text via Whisper. The model must "
    "support the modality, otherwise the attachment is dropped with a warning at round start.",
    R"J({"type":"object","required":["path"],"additionalProperties":false,"properties":{)J"
    R"J("path":{"type":"string","description":"Absolute or working-directory-relative path of the file (image: .png/.jpg/.jpeg/.gif/.webp/.bmp, PDF: .pdf, audio: .wav/.mp3/.ogg/.flac, video: .mp4/.webm)."},)J"
    R"J("hint":{"type":"string","description":"Optional caption emitted as the leading text part of the synthetic next-user-turn message."}}})J",
    attach_file, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

}  // namespace

const char *morvek_attach_size_text(morvek_arena_t *arena, unsigned long long bytes) {
  // Works in tenths of a MiB using integers; adding 524288, half a MiB, before the shift rounds to
  // the nearest tenth. For 3000000 bytes the sum is 30524288, the shift gives 29, and the text is
  // "2.9 MiB".
  unsigned long long tenths = (bytes * 10ULL + 524288ULL) >> 20;
  return morvek_arena_printf(arena, "%llu.%u MiB", tenths / 10, (unsigned)(tenths % 10));
}

int morvek_attach_queue_push(morvek_attach_queue_t *q, morvek_arena_t *, int kind, const char *name, const char *data,
                             const char *caption, const char *extra) {
  // No running turn has its own code, so that the message can tell it from a full queue.
  if (!q) return MORVEK_ATTACH_ENOQUEUE;
  // The range test relies on the text kind being the lowest value and the audio kind the highest;
  // a new kind outside that span would be refused with -22.
  if (kind < MORVEK_API_PART_TEXT || kind > MORVEK_API_PART_AUDIO || !data || !data[0]) return -22;
  if (!q->arena || morvek_attachments_count(q) >= MORVEK_TURN_ATTACHMENTS_MAX) return -12;
  // Empty strings are passed as null, so the queue sees one form of absent for name, caption and
  // extra.
  int rc = morvek_attachments_add(q, kind, name && name[0] ? name : nullptr, data,
                                  caption && caption[0] ? caption : nullptr, extra && extra[0] ? extra : nullptr);
  // Codes other than 0 and -22 are folded into -12, the set queue_refusal knows how to explain.
  return rc == 0 ? 0 : rc == -22 ? -22 : -12;
}

// For callers that already hold an encoded image. The configuration only decides whether a queue
// is looked up at all. The MIME type must match the list exactly, so "image/PNG" gives -22, and
// the caller must supply valid base64, as only emptiness is tested.
int morvek_attach_queue_push_image_b64(const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *mime,
                                       const char *b64, const char *caption) {
  morvek_attach_queue_t *q = cfg ? morvek_turn_buffer_current() : nullptr;
  if (!q) return MORVEK_ATTACH_ENOQUEUE;
  static const char *const allowed[] = {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp"};
  if (!mime || !mime[0] || std::none_of(std::begin(allowed), std::end(allowed), [&](const char *m) {
        return strcmp(m, mime) == 0;
      }))
    return -22;
  if (!b64 || !b64[0]) return -22;
  std::string url;
  // Building the string can throw when memory runs out; the catch turns that into the -12 the
  // other queue functions use.
  try {
    url = std::string("data:") + mime + ";base64," + b64;
  } catch (...) {
    return -12;
  }
  // The string is gone once this function returns, so the pointer handed over is good only during
  // the call.
  return morvek_attach_queue_push(q, arena, MORVEK_API_PART_IMAGE, nullptr, url.c_str(), caption, nullptr);
}

// Uploads first and queues the returned id second, setting *text on success and failure alike. An
// upload error returns its own code, a queue refusal returns -1.
int morvek_attach_upload(const char *path, const char *mime, long long size, const char *caption, morvek_arena_t *arena,
                         const morvek_harness_config_t *, const morvek_api_options_t *api, const char **text) {
  const char *id = nullptr;
  int rc = api ? morvek_api_upload_file(api, path, mime, "vision", arena, &id) : -22;
  // An empty id is useless to the next round, so a success code without one is turned into -1
  // before the message prints it.
  if (rc != 0 || !id || !id[0]) {
    if (rc == 0) rc = -1;
    *text = morvek_arena_printf(arena,
                                "attach_file: %s: file upload failed (rc=%d). The backend may not support the Files "
                                "API for this file type.",
                                path, rc);
    return rc;
  }
  rc = morvek_attach_queue_push(morvek_turn_buffer_current(), arena, MORVEK_API_PART_FILE_ID, base_name(path), id,
                                caption, nullptr);
  if (rc != 0) {
    *text = queue_refusal(arena, rc, "file");
    return -1;
  }
  *text = morvek_arena_printf(arena,
                              "Attached %s (%lld bytes, %s) via file upload.  The file will be visible to the model on "
                              "the next round.",
                              path, size, mime);
  return 0;
}

// Returns 1 on success and folds any registration error into -1.
int morvek_tool_attach_register(void) { return morvek_tools_register(&s_attach_file) == 0 ? 1 : -1; }

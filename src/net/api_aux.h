// Auxiliary provider endpoints: text to speech, image and video generation
// with the job status, file upload and audio transcription. Each call builds
// one request from the same endpoint options as a chat call and returns a
// small record in the caller's arena. Never sends a job id that could change
// the request path, never sends the key in clear to a remote peer, and never
// cuts a reply short silently.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "net/api.h"

struct morvek_api_speech_request_t {
  const char *model, *input, *voice;  // required, non-empty
  const char *response_format;        // NULL or empty: not sent
  double speed;                       // NaN: not sent
  const char *user;                   // NULL or empty: not sent
};

struct morvek_api_audio_t {
  const uint8_t *data;  // in the arena
  uint64_t len;
  const char *mime;
};

struct morvek_api_image_request_t {
  const char *model, *prompt;  // required, non-empty
  int32_t n;                   // sent when positive
  const char *size, *quality, *response_format, *style, *user;  // sent when non-empty
};

struct morvek_api_image_t {
  const char *url, *b64_json, *revised_prompt;  // NULL when absent
};

struct morvek_api_images_t {
  morvek_api_image_t *items;
  uint64_t count;
};

struct morvek_api_video_request_t {
  const char *model, *prompt;  // required, non-empty
  int32_t seconds;             // sent when positive
  const char *user;            // sent when non-empty
};

enum {
  MORVEK_API_VIDEO_QUEUED = 0,
  MORVEK_API_VIDEO_IN_PROGRESS = 1,
  MORVEK_API_VIDEO_COMPLETED = 2,
  MORVEK_API_VIDEO_FAILED = 3,
  MORVEK_API_VIDEO_OTHER = 4,  // any other status, or none
};

struct morvek_api_video_job_t {
  int32_t status;  // MORVEK_API_VIDEO_*
  const char *id, *url, *error;
};

// Results: 0 and the record, or a negative code; -22 for a missing argument
// or an empty required text, before anything is sent. Speech, image and
// video calls retry by the retry policy; upload and transcription make one
// attempt.

// POST base + "/audio/speech": the audio bytes whole on both roads (up to the
// HTTP body cap) and their MIME type.
int morvek_api_create_speech(const morvek_api_options_t *opts, const morvek_api_speech_request_t *req,
                             morvek_arena_t *arena, morvek_api_audio_t *out);
// POST base + "/images/generations".
int morvek_api_generate_image(const morvek_api_options_t *opts, const morvek_api_image_request_t *req,
                              morvek_arena_t *arena, morvek_api_images_t *out);
// POST base + "/videos".
int morvek_api_create_video(const morvek_api_options_t *opts, const morvek_api_video_request_t *req,
                            morvek_arena_t *arena, morvek_api_video_job_t *out);
// GET base + "/videos/" + id. -22 for an id that is empty, starts with "." or
// holds a byte outside [A-Za-z0-9._-].
int morvek_api_get_video(const morvek_api_options_t *opts, const char *job_id, morvek_arena_t *arena,
                         morvek_api_video_job_t *out);
// Multipart POST base + "/files" ("purpose", "file"). An unchanged file (same
// path, size and modification time) uploaded within the last hour gives the
// id it got then, without contacting the server.
int morvek_api_upload_file(const morvek_api_options_t *opts, const char *path, const char *content_type,
                           const char *purpose, morvek_arena_t *arena, const char **file_id);
// Multipart POST base + "/audio/transcriptions" ("file", "model", "language").
int morvek_api_transcribe(const morvek_api_options_t *opts, const char *path, const char *language,
                          morvek_arena_t *arena, const char **text);
// Empties the process-wide upload cache (tests).
void morvek_api_upload_cache_clear(void);

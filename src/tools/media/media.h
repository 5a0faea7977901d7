// The media family (image_generate, audio_speak, video_generate) and the
// attachment tool with the pushes into the running turn's attachment queue.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agent/agent.h"
#include "tools/framework/tool.h"

// The running turn's pending attachments (agent/agent.h); entry kinds are
// MORVEK_API_PART_*.
typedef morvek_turn_buffer_t morvek_attach_queue_t;

enum {
  MORVEK_ATTACH_UPLOAD_CAP = 52428800,   // larger files are refused outright
  MORVEK_ATTACH_INLINE_MIN = 262144,
  MORVEK_ATTACH_INLINE_MAX = 8388608,
  MORVEK_ATTACH_ENOQUEUE = -95           // not running inside a turn
};

// Pre-check of the media tools: 0 without a save_to_path; -1304 for one that
// cannot be resolved; else the write-scope check of the resolved path.
int morvek_media_check_save_path(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                                 const morvek_harness_config_t *cfg2);

// Queues a copy of one entry. `name` is a document's base name or audio's
// MIME type (NULL otherwise); empty caption and extra are stored as NULL.
// 0; -95 without a queue; -22 for a kind outside 0..4 or empty data; -12
// when four are queued, the queue has no arena or a copy fails. The caller's
// arena is not used.
int morvek_attach_queue_push(morvek_attach_queue_t *queue, morvek_arena_t *arena, int kind, const char *name,
                             const char *data, const char *caption, const char *extra);
// An image given as base64 queued as a data URL into the turn's queue: -95
// without a configuration or queue; -22 for a MIME type other than PNG,
// JPEG, GIF, WebP or BMP, or empty data; -12; else the push's result.
int morvek_attach_queue_push_image_b64(const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *mime,
                                       const char *b64, const char *caption);
// Uploads the file (purpose "vision") and queues its file id; 0, the
// upload's code, or -1, with the answer or the reason in *text.
int morvek_attach_upload(const char *path, const char *mime, long long size, const char *caption,
                         morvek_arena_t *arena, const morvek_harness_config_t *cfg, const morvek_api_options_t *api,
                         const char **text);
// "%llu.%u MiB", rounded half up to one decimal, in the arena.
const char *morvek_attach_size_text(morvek_arena_t *arena, unsigned long long bytes);

// The table-driven compressor commands (lz4, brotli and their un*/…cat
// forms): one row per codec names its suffixes, commands and one-shot calls.
#pragma once
#include <stdint.h>

#include "runtime/core/arena.h"

typedef int (*morvek_codec_fn)(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                               uint64_t *out_len);
typedef const char *(*morvek_codec_text_fn)(int code);

struct morvek_codec_t {
  const char *name;
  const char *suffix;
  const char *tar_suffix;  // or NULL
  const char *compress_cmd;
  const char *decompress_cmd;
  const char *cat_cmd;
  morvek_codec_fn compress;
  morvek_codec_fn decompress;
  morvek_codec_text_fn error_text;  // or NULL
  const void *reserved[3];
};

// The row of that codec name ("lz4", "brotli"), or NULL.
const morvek_codec_t *morvek_codec_find(const char *name);

// The driver: 0 when every operand succeeded, 1 when one failed, 2 for a
// usage error.
int morvek_codec_run(int argc, char **argv, int index, const morvek_codec_t *row, int decompress, int to_stdout);

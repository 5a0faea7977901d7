// Base64 (RFC 4648) in the standard and URL-safe alphabets, both padded:
// one-shot and streaming encoders, a decoder into an arena and a decoder into
// a file. Decoding never accepts a byte outside the alphabets, and a failed
// file decode never leaves a partial file in place of the target.
#pragma once
#include <stddef.h>

#include "runtime/core/arena.h"

enum {
  MORVEK_B64_ENOMEM = -12,
  MORVEK_B64_EINVAL = -22,  // missing argument, failed encoder, or an invalid byte
};

// Streaming encoder, normally on the caller's stack. Its text buffer lives on
// the heap until finish.
struct morvek_b64_encoder_t {
  unsigned char pending[2];
  size_t pending_count;  // 0..2
  bool url_safe;
  bool failed;  // memory ran out; every later update is refused
  char *text;
  size_t len;
  size_t cap;
};

// NUL-terminated text in the arena; "" for NULL bytes or length 0; NULL
// without an arena or when memory runs out. Lines are never broken.
char *morvek_b64_encode(morvek_arena_t *arena, const void *bytes, size_t len, bool url_safe);

// 0; -22 for a NULL encoder; -12 when the first buffer cannot be allocated.
int morvek_b64_encoder_init(morvek_b64_encoder_t *enc, bool url_safe);
// 0; -22 for a NULL or failed encoder or NULL bytes with count > 0; -12 when
// the buffer cannot grow (the encoder is then marked failed).
int morvek_b64_encoder_update(morvek_b64_encoder_t *enc, const void *bytes, size_t count);
// Writes the padded last group, copies the text into the arena when both
// `arena` and `out` are given, and releases the buffer. 0; -22 for a NULL
// encoder; -12 when the encoder had failed (with an arena) or the copy cannot
// be made. *out is NULL on every failure.
int morvek_b64_encoder_finish(morvek_b64_encoder_t *enc, morvek_arena_t *arena, char **out);

// Decodes `len` bytes of text (0: NUL-terminated). Line feeds and carriage
// returns are skipped, the first "=" ends the input, both alphabets are
// accepted. Bytes in the arena followed by a NUL, *out_len their number. An
// invalid byte: NULL and *out_len -1; memory exhausted: NULL and *out_len 0;
// NULL without arena or text.
unsigned char *morvek_b64_decode(morvek_arena_t *arena, const char *text, size_t len, ptrdiff_t *out_len);

// Decodes into `path`. A regular target (or a new one) is replaced only when
// the whole text decodes: the bytes go to a temporary sibling that is renamed
// over it, a new file getting the mode a plain create gives and an existing
// one keeping its mode. Other targets (a FIFO, /dev/stdout) are written
// directly. 0 with *out_count the bytes written; -22 (count -1) for an invalid
// byte, the target then unchanged; -errno when the file cannot be created,
// written or closed (count -1 for a failed close); -22 for a missing text or
// path.
int morvek_b64_decode_to_file(const char *text, size_t len, const char *path, ptrdiff_t *out_count);

// bzip2 streams ("BZh" and Burrows-Wheeler blocks): a block-wise decoder with
// caller buffers, a one-shot decoder that grows its output, and whole-buffer
// encoders. Never reads past the given input, never writes past the given output.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "compress/codec.h"
#include "runtime/core/arena.h"

// Largest block a stream may hold (block size digit 9), before and after the
// initial run-length stage.
enum { MORVEK_BZIP2_MAX_BLOCK = 900000 };

// ---- Checksum -----------------------------------------------------------------

// CRC-32 with polynomial 0x04C11DB7 processed most significant bit first (not
// the reflected CRC of gzip). Continues from `crc`: start with 0xFFFFFFFF and
// invert the result to finish.
uint32_t morvek_bzip2_crc_update(uint32_t crc, const uint8_t *data, size_t len);

// ---- Decoder ----------------------------------------------------------------

// Decoder state (bit buffer, stream CRCs, tables, a 900000-entry index
// vector). Lives in the caller's arena; nothing to free.
struct morvek_bzip2_decoder_t;

// 0, -22 missing argument, -12 arena exhausted.
int morvek_bzip2_decoder_new(morvek_arena_t *arena, morvek_bzip2_decoder_t **decoder);
// Starts a new stream with the same state. NULL is ignored.
void morvek_bzip2_decoder_reset(morvek_bzip2_decoder_t *decoder);
// Does nothing: the arena owns the state.
void morvek_bzip2_decoder_free(morvek_bzip2_decoder_t *decoder);

// Decodes the whole of in[0 .. in_len) into out[0 .. out_cap); *out_len is the
// number of bytes written by this call. The input must hold whole blocks: when
// it is used up right after a block (fewer than 8 bits left) the call returns
// 0 and a later call continues with the next marker; input that ends inside a
// header, marker, table or block is -1062 (or -1064 inside the tables).
// After an end-of-stream marker and its combined CRC, further bytes must start
// another stream ("BZh" and a digit, as concatenated files have), which is
// decoded the same way; anything else is -1062. Use
// morvek_bzip2_decoder_ended to learn whether the stream was complete.
// Codes: -22, -4, -105 the output buffer is full (retry with a larger one),
// -1060 not "BZh", -1061 bad block size digit, -1062 truncated or malformed
// (also: randomised block),
// -1063 CRC mismatch, -1064 invalid Huffman data, -1065 invalid BWT data.
// After a failure the state is undefined until reset.
int morvek_bzip2_decode(morvek_bzip2_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                        uint64_t out_cap, uint64_t *out_len);
// 1 when the last stream seen ended with its end-of-stream marker and a
// matching combined CRC and nothing of a further stream has begun; else 0.
int morvek_bzip2_decoder_ended(const morvek_bzip2_decoder_t *decoder);

// One-shot decode of one or more concatenated streams into the arena. The
// input must end with a complete stream (an end-of-stream marker with a
// matching combined CRC): a file cut at its header or at a block boundary is
// -1062. The output buffer starts small and grows as needed. Codes as above.
int morvek_bzip2_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                            uint64_t *out_len);
// As morvek_bzip2_uncompress, but fails with MORVEK_ERR_CODEC_LIMIT (-1059) as
// soon as the output would pass max_out bytes (0: no limit).
int morvek_bzip2_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                   uint64_t *out_len, uint64_t max_out);

// ---- Encoder ----------------------------------------------------------------

// Encoder state: level, block size, last block CRC, bit writer and work
// buffers. Lives in the caller's arena; nothing to free.
struct morvek_bzip2_encoder_t;

// A level outside 1..9 becomes 6. 0, -22 missing argument, -12 arena exhausted.
int morvek_bzip2_encoder_new(int level, morvek_arena_t *arena, morvek_bzip2_encoder_t **encoder);
// Clears the bit writer and sets the block CRC to all ones. NULL is ignored.
void morvek_bzip2_encoder_reset(morvek_bzip2_encoder_t *encoder);
// Does nothing: the arena owns the state.
void morvek_bzip2_encoder_free(morvek_bzip2_encoder_t *encoder);
// Output room one block may need: len + len / 10 + 4096.
uint64_t morvek_bzip2_compress_bound(uint64_t len);
// Crc of the last block encoded (all ones after new or reset).
uint32_t morvek_bzip2_encoder_block_crc(const morvek_bzip2_encoder_t *encoder);

// One block (marker to last symbol; no stream header, no end marker) of
// in[0 .. len) into out, the last partial byte padded with zero bits. The
// input's run-length form must fit the encoder's block size (-22). Work
// memory comes from the arena. 0, -22, -12 (arena or output room exhausted),
// -4 interrupted.
int morvek_bzip2_encode_block(morvek_bzip2_encoder_t *encoder, morvek_arena_t *arena, const uint8_t *in,
                              uint64_t len, uint8_t *out, uint64_t out_cap, uint64_t *out_len);

// A whole stream ("BZh9") holding one block. At most 900000 input bytes whose
// run-length form also fits in 900000 bytes, else -22. The output is a pure
// function of the input (the entropy estimator measures its length).
int morvek_bzip2_compress_block(const uint8_t *in, uint64_t len, morvek_arena_t *arena, uint8_t **out,
                                uint64_t *out_len);
// A whole stream of as many blocks as needed at `level` (outside 1..9: 6).
// 0, -22, -12, -4.
int morvek_bzip2_compress(const uint8_t *in, uint64_t len, int level, morvek_arena_t *arena, uint8_t **out,
                          uint64_t *out_len);

// ---- Streaming, with blocks on worker threads ------------------------------------

// Where the streaming calls take input and put output. read places up to
// `cap` bytes and returns their count, 0 at the end of the input, or a
// negative code; write takes all `len` bytes or returns a negative code.
// Both are called on the caller's thread only.
struct morvek_bzip2_io_t {
  int64_t (*read)(void *user, uint8_t *buf, uint64_t cap);
  int (*write)(void *user, const uint8_t *data, uint64_t len);
  void *user;
};

// Worker count for `threads` 0: the processors this process may run on.
int morvek_bzip2_default_threads(void);

// Decodes one or more concatenated streams from io->read to io->write with
// the same results and codes as morvek_bzip2_uncompress, holding only the
// blocks in flight. Blocks are decoded on `threads` workers (0: one per
// processor; 1: on the caller's thread alone) and written in order; when a
// block fails, every block before it has been written. Workers poll the
// caller's interrupt flag. A code from read or write is returned as it is.
// *in_total and *out_total (optional) get the bytes read and written.
int morvek_bzip2_decode_stream(const morvek_bzip2_io_t *io, int threads, uint64_t *in_total, uint64_t *out_total);

// Compresses io->read to io->write at `level` (outside 1..9: 6), producing
// exactly the bytes of morvek_bzip2_compress over the whole input: blocks are
// cut by the same run-length rule, encoded on `threads` workers and joined
// at bit level in order. Codes: as morvek_bzip2_compress, and those of io.
int morvek_bzip2_encode_stream(const morvek_bzip2_io_t *io, int level, int threads, uint64_t *in_total,
                               uint64_t *out_total);

// The order of the cyclic rotations of block[0 .. n): order[k] is the start of
// the k-th smallest rotation; equal rotations (periodic blocks) keep index
// order. `order` holds n entries. 0, -22 missing argument, -12 memory, -4.
int morvek_bzip2_sort_rotations(const uint8_t *block, uint32_t n, uint32_t *order);

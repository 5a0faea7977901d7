// LZMA, LZMA2 and .xz decoding (there is no encoder): raw LZMA given its
// properties, LZMA2 chunk streams, the .lzma ("LZMA-alone") file and the .xz
// container with its checks. Never reads past the given input, never writes
// past the given output, and reports a full output as -105, never as corruption.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "compress/codec.h"
#include "runtime/core/arena.h"

// Largest dictionary a stream may ask for.
enum { MORVEK_LZMA_DICT_MAX = 64u << 20 };

struct morvek_lzma_props_t {
  uint32_t lc;         // literal context bits
  uint32_t lp;         // literal position bits
  uint32_t pb;         // position bits
  uint32_t dict_size;  // bytes
};

// From the 5-byte field (properties byte, dictionary size little-endian): the
// dictionary must be 4096 .. 64 MiB and the byte at most 224 with lc + lp <= 4.
// 0, -1093, -22 for NULL.
int morvek_lzma_props_decode(morvek_lzma_props_t *props, const uint8_t *five_bytes);
// The same from a properties byte and a dictionary size of 1 .. 64 MiB.
int morvek_lzma_props_from_byte(morvek_lzma_props_t *props, uint8_t byte, uint32_t dict_size);

// ---- Raw LZMA ----------------------------------------------------------------

// Decoder state: properties, state machine, reps, probabilities (sized for
// lc + lp = 4 so later properties always fit) and the dictionary of earlier
// calls. Lives in the caller's arena; nothing to free. The dictionary ring is
// allocated on the first call that must keep history for a later one.
struct morvek_lzma_decoder_t;

// lc <= 8, lp <= 4, pb <= 4, lc + lp <= 4, dictionary 1 .. 64 MiB, else -1093;
// -22; -12.
int morvek_lzma_decoder_new(morvek_arena_t *arena, const morvek_lzma_props_t *props,
                            morvek_lzma_decoder_t **decoder);
// Fresh probabilities, state and reps; the dictionary stays. NULL ignored.
void morvek_lzma_decoder_reset_state(morvek_lzma_decoder_t *decoder);
// As reset_state, and the dictionary is emptied. NULL ignored.
void morvek_lzma_decoder_reset(morvek_lzma_decoder_t *decoder);
// Does nothing: the arena owns the state.
void morvek_lzma_decoder_free(morvek_lzma_decoder_t *decoder);

// Decodes exactly out_cap bytes (the caller knows the size) from a fresh range
// coder and freshly initialised probabilities, state and reps; with
// reset_dictionary the dictionary is emptied first, else the previous call's
// history is continued. *out_len = out_cap and *in_used = input consumed on
// success. Codes: -22; -4; -105 a match passing out_cap; -1095 a distance
// reaching before the data (also an end marker before out_cap bytes); -1097
// fewer than 5 input bytes or more than 4 bytes read past the input; -12.
int morvek_lzma_decode(morvek_lzma_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                       uint64_t out_cap, uint64_t *out_len, uint64_t *in_used, int reset_dictionary);

// What an LZMA2 chunk resets before it is decoded.
enum {
  MORVEK_LZMA_KEEP = 0,         // state, probabilities and reps continue
  MORVEK_LZMA_RESET_STATE = 1,  // fresh state, probabilities and reps
  MORVEK_LZMA_NEW_PROPS = 2,    // as RESET_STATE, with lc/lp/pb from props_byte
  MORVEK_LZMA_RESET_DICT = 3,   // as NEW_PROPS, and the dictionary is emptied
};

// One LZMA chunk as LZMA2 defines it: a fresh range coder over in[0 .. in_len),
// exactly out_cap bytes out, after the given reset. An end marker inside the
// chunk is -1097; a bad props_byte is -1093; a match passing out_cap is -1097
// (the chunk's size is part of the data). Other codes as morvek_lzma_decode.
int morvek_lzma_decode_chunk(morvek_lzma_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                             uint64_t out_cap, uint64_t *in_used, int reset, uint8_t props_byte);
// Enters bytes that were stored uncompressed (LZMA2 chunks 0x01 and 0x02) into
// the dictionary, emptying it first when reset_dictionary is set. 0, -22, -12.
int morvek_lzma_decoder_feed(morvek_lzma_decoder_t *decoder, const uint8_t *data, uint64_t len,
                             int reset_dictionary);

// One-shot .lzma (13-byte header: properties, dictionary size, uncompressed
// size). A declared size is decoded exactly (an end marker may follow it); an
// unknown size (all ones) needs the end marker. The first buffer is the
// declared size (capped at 256 x input + 1 MiB), or max(20 x (in_len - 13),
// 1024) when unknown; it doubles when full. Codes: -22; -1093; -1095; -1097
// (also: fewer than 13 bytes, a missing end marker, bytes after the stream);
// -12; -4.
int morvek_lzma_alone_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                 uint64_t *out_len);
// As above, but MORVEK_ERR_CODEC_LIMIT (-1059) when the output would pass
// max_out bytes (0: no limit).
int morvek_lzma_alone_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                        uint64_t *out_len, uint64_t max_out);

// ---- .xz ---------------------------------------------------------------------

// .xz decoder state: the raw-LZMA2 fallback settings. Lives in the caller's
// arena; nothing to free.
struct morvek_xz_decoder_t;

// 0, -22, -12.
int morvek_xz_decoder_new(morvek_arena_t *arena, morvek_xz_decoder_t **decoder);
// Clears the raw-LZMA2 settings. NULL ignored.
void morvek_xz_decoder_reset(morvek_xz_decoder_t *decoder);
// Does nothing: the arena owns the state.
void morvek_xz_decoder_free(morvek_xz_decoder_t *decoder);
// Lets morvek_xz_decode read input whose stream header is not valid as raw
// LZMA2 from offset 6 on, with the dictionary size of an LZMA2 dictionary byte
// (0 .. 40; 40 is 4 GiB - 1). -1093 above 40, -22.
int morvek_xz_decoder_set_lzma2_raw(morvek_xz_decoder_t *decoder, uint8_t dict_byte);

// Size in bytes of an LZMA2 dictionary byte (0 .. 40), 0 above 40.
uint64_t morvek_lzma2_dict_size(uint8_t dict_byte);

// Decodes raw LZMA2 data (chunks up to the 0x00 end byte) from in[0 ..
// in_len) into out. *out_len bytes produced, *in_used (optional) bytes read
// including the end byte. Codes: -22; -4; -105 out too small; -1091 truncated
// or malformed (a first chunk without a dictionary reset, an LZMA chunk
// without properties after one, sizes that disagree); -1092 control bytes
// 0x03 .. 0x7F; -1093; -1095; -1097.
int morvek_lzma2_decode(const uint8_t *in, uint64_t in_len, uint32_t dict_size, uint8_t *out, uint64_t out_cap,
                        uint64_t *out_len, uint64_t *in_used);

// Decodes every stream of a whole .xz input (streams may be separated and
// followed by zero padding in multiples of four bytes) into out; *out_len is
// the total. Each block's check (CRC32, CRC64 or SHA-256) is verified.
// Codes: -22; -4; -105 out too small; -1090 not .xz; -1091 truncated or
// malformed (also: unsupported check or filter, trailing bytes that are not
// padding or a stream, sizes that disagree with the index); -1092; -1093
// (also: a dictionary above 64 MiB); -1095; -1096 a header, index or check
// mismatch; -1097.
int morvek_xz_decode(morvek_xz_decoder_t *decoder, const uint8_t *in, uint64_t in_len, uint8_t *out,
                     uint64_t out_cap, uint64_t *out_len);
// One-shot .xz. The first buffer is the total the indexes claim (capped at
// 256 x input + 1 MiB), or max(10 x in_len, 1024) when they cannot be read;
// it doubles when full and decoding starts again. Codes as morvek_xz_decode
// plus -12.
int morvek_xz_uncompress(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                         uint64_t *out_len);
// As above, but MORVEK_ERR_CODEC_LIMIT (-1059) when the output would pass
// max_out bytes (0: no limit).
int morvek_xz_uncompress_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                                uint64_t *out_len, uint64_t max_out);

// CRC-64 as .xz uses it (ECMA-182 polynomial, reflected, all-ones start and
// final XOR). Continue with the previous result: crc = morvek_crc64_xz(crc, ...),
// starting from 0.
uint64_t morvek_crc64_xz(uint64_t crc, const void *data, size_t len);

// gzip container (RFC 1952) over the DEFLATE codec: whole-buffer decode and
// encode, a streaming reader that hands decoded bytes to a sink, and a writer
// that writes a member to a stream. Every member of a multi-member file is
// decoded and checked; nothing is accepted on a bad CRC or size.
#pragma once
#include <stdint.h>
#include <stdio.h>

#include "compress/codec.h"
#include "compress/deflate.h"
#include "compress/zlib.h"
#include "runtime/core/arena.h"

// Returned by morvek_gzip_reader_read at the end of the last member.
enum { MORVEK_GZIP_END = 256 };

// Header of the first member.
struct morvek_gzip_header_t {
  uint8_t flags;         // FLG as read
  uint32_t mtime;        // MTIME
  uint16_t xfl_os;       // XFL in the low byte, OS in the high byte
  const char *name;      // FNAME or NULL
  const char *comment;   // FCOMMENT or NULL
  const uint8_t *extra;  // FEXTRA bytes or NULL (the reader leaves it NULL)
  uint16_t extra_len;    // XLEN
  uint16_t header_crc;   // as read when FHCRC is set
};

// Trailers are reported as one value: CRC-32 in the low 32 bits, ISIZE in the
// high 32 bits.

// One-shot decode of every member of a whole .gz buffer into the arena (the
// output is the members' data concatenated). header (first member; its
// pointers point into `in`) and trailer (last member) are optional.
// 0; -22; -1074 truncated (fewer than 19 bytes, cut header or trailer);
// -1070 not gzip, missing DEFLATE data or ISIZE mismatch; -1071 CRC (data or
// header); -1072 method; -1073 reserved flags; -1075 bytes after a member that
// are neither a further member nor zero padding; DEFLATE codes; -12; -4.
int morvek_gzip_decode(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len,
                       morvek_gzip_header_t *header, uint64_t *trailer);
// As morvek_gzip_decode, but MORVEK_ERR_CODEC_LIMIT (-1059) as soon as the
// output would pass max_out bytes (0: no limit).
int morvek_gzip_decode_capped(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                              uint64_t *out_len, morvek_gzip_header_t *header, uint64_t *trailer, uint64_t max_out);

// One-shot encode of one member. name may be NULL; mtime 0 means now.
int morvek_gzip_encode_level(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out,
                             uint64_t *out_len, const char *name, uint32_t mtime, int level);
int morvek_gzip_encode(const uint8_t *in, uint64_t in_len, morvek_arena_t *arena, uint8_t **out, uint64_t *out_len,
                       const char *name, uint32_t mtime);

// Writer: the data is held in memory and compressed in one piece at finish,
// which writes the whole member (header, data, trailer).
struct morvek_gzip_writer_t;
// 0; -22; -36 name above 255 characters; -12. Level clamped to 0..9; an
// empty name writes no FNAME.
int morvek_gzip_writer_open_level(FILE *stream, const char *name, uint32_t mtime, int level,
                                  morvek_gzip_writer_t **writer);
int morvek_gzip_writer_open(FILE *stream, const char *name, uint32_t mtime, morvek_gzip_writer_t **writer);
// 0; -22 (missing, finished, or NULL data with a length); -12.
int morvek_gzip_writer_write(morvek_gzip_writer_t *writer, const uint8_t *data, uint64_t len);
// Zero-copy writing: space() returns room for at least `want` bytes at the
// end of the buffered input (nullptr when out of memory or the writer is
// finished); commit() then takes the first `len` bytes put there.
uint8_t *morvek_gzip_writer_space(morvek_gzip_writer_t *writer, uint64_t want);
int morvek_gzip_writer_commit(morvek_gzip_writer_t *writer, uint64_t len);
// Compresses, writes the header, the DEFLATE data and the trailer, flushes,
// and frees the writer in every case; nothing is written when compression
// fails. A failed write as -errno (-5 without errno). *deflate_len
// (optional): DEFLATE bytes written.
int morvek_gzip_writer_finish(morvek_gzip_writer_t *writer, uint64_t *deflate_len);

// Sink for the reader: a negative result stops the reader with that code.
typedef int (*morvek_gzip_sink_fn)(const uint8_t *bytes, uint64_t count, void *context);

// Reader: streams with a 64 KiB input and a 256 KiB output buffer.
struct morvek_gzip_reader_t;
// Parses the first member's header into *header (optional; its strings live
// until close). 0; -22; -12; -1074 end inside the header; -1070; -1072;
// -1073; -1 read error. The reader is freed on failure.
int morvek_gzip_reader_open(FILE *stream, morvek_gzip_header_t *header, morvek_gzip_reader_t **reader);
// Decodes to the end of the last member, calling sink with the bytes.
// MORVEK_GZIP_END (256); -22; -4; -1 read error; -1074 truncated; -1071 CRC;
// -1070 ISIZE mismatch; -1075 trailing garbage; a member header's codes;
// DEFLATE codes; or the sink's negative code.
int morvek_gzip_reader_read(morvek_gzip_reader_t *reader, void *unused, morvek_gzip_sink_fn sink, void *context);
// Bytes decoded so far over all members.
uint64_t morvek_gzip_reader_total(const morvek_gzip_reader_t *reader);
// Frees the reader (NULL is ignored). With a trailer pointer, reports the last
// trailer, decoding the rest first (and returning its code) when read did not
// reach the end. The stream is not closed.
int morvek_gzip_reader_close(morvek_gzip_reader_t *reader, uint64_t *trailer);

// CRC-32 of a buffer (0 for an empty one).
uint32_t morvek_gzip_crc32(const uint8_t *data, uint64_t len);

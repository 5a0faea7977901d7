// Checksums for the file formats and tools: Adler-32, CRC-16/ARC, CRC-16/IBM-SDLC,
// CRC-32, CRC-32C and CRC-64/ECMA-182, each as a one-call function over a buffer
// and as an init/update/final context. Nothing here allocates or keeps state
// beyond lookup tables that are built once and only read afterwards.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Polynomials as written (most significant bit first).
enum : uint32_t {
  MORVEK_CRC16_POLY_IBM = 0x8005,        // CRC-16/ARC
  MORVEK_CRC16_POLY_CCITT = 0x1021,      // CRC-16/IBM-SDLC (X.25)
  MORVEK_CRC32_POLY_IEEE = 0x04C11DB7,   // CRC-32/ISO-HDLC
  MORVEK_CRC32_POLY_CASTAGNOLI = 0x1EDC6F41  // CRC-32/ISCSI
};
#define MORVEK_CRC64_POLY_ECMA 0x42F0E1EBA9EA3693ULL

// ---- One-call functions -----------------------------------------------------

// Running Adler-32 (1 to start). Unchanged for length 0; 0 for NULL data with
// a non-zero length.
uint32_t morvek_adler32(uint32_t adler, const void *data, size_t len);

// Running CRC-16/ARC (0 to start); no final XOR, so the result continues.
uint16_t morvek_crc16_ibm(uint16_t state, const void *data, size_t len);

// Raw state (0xFFFF to start) in, complement of the updated state out: that is
// the CRC-16/IBM-SDLC of the data. Continue with the complement of a result.
uint16_t morvek_crc16_ccitt(uint16_t state, const void *data, size_t len);

// Raw state (0xFFFFFFFF to start) in, complement of the updated state out:
// that is the CRC-32 of the data. To continue, pass the complement of the
// previous result: crc = morvek_crc32(~crc, buf, n). NULL data counts as
// empty (the result is then the complement of the state).
uint32_t morvek_crc32(uint32_t state, const void *data, size_t len);
// As morvek_crc32, for CRC-32C (Castagnoli).
uint32_t morvek_crc32c(uint32_t state, const void *data, size_t len);

// Running CRC-64/ECMA-182 (0 to start); no reflection, no final XOR.
uint64_t morvek_crc64(uint64_t state, const void *data, size_t len);

// ---- Contexts ---------------------------------------------------------------
// NULL contexts and NULL data make the update steps do nothing.

struct morvek_adler32_ctx_t {
  uint32_t low;
  uint32_t high;
};
void morvek_adler32_init(morvek_adler32_ctx_t *ctx, uint32_t start);
void morvek_adler32_update(morvek_adler32_ctx_t *ctx, const void *data, size_t len);
// high << 16 | low; 0 for a NULL context.
uint32_t morvek_adler32_final(const morvek_adler32_ctx_t *ctx);

struct morvek_crc16_ctx_t {
  uint16_t state;
  uint16_t poly;  // reflected
  uint16_t xorout;
};
// Catalogue parameters: (0x8005, 0, 0) for "crc16-ibm", (0x1021, 0xFFFF, 0xFFFF)
// for "crc16-ccitt". Other polynomials leave the state unchanged on update.
void morvek_crc16_init(morvek_crc16_ctx_t *ctx, uint16_t poly, uint16_t start, uint16_t xorout);
void morvek_crc16_update(morvek_crc16_ctx_t *ctx, const void *data, size_t len);
uint16_t morvek_crc16_final(const morvek_crc16_ctx_t *ctx);

struct morvek_crc32_ctx_t {
  uint32_t state;
  uint32_t poly;  // reflected
  uint32_t xorout;
};
// Catalogue parameters: (poly, 0xFFFFFFFF, 0xFFFFFFFF). Only the IEEE and
// Castagnoli polynomials are computed; others leave the state unchanged.
void morvek_crc32_init(morvek_crc32_ctx_t *ctx, uint32_t poly, uint32_t start, uint32_t xorout);
void morvek_crc32_update(morvek_crc32_ctx_t *ctx, const void *data, size_t len);
uint32_t morvek_crc32_final(const morvek_crc32_ctx_t *ctx);

struct morvek_crc64_ctx_t {
  uint64_t state;
  uint64_t poly;  // as written, most significant bit first
  uint64_t xorout;
};
// Any polynomial, computed most significant bit first ("crc64-iso":
// MORVEK_CRC64_POLY_ECMA, 0, 0).
void morvek_crc64_init(morvek_crc64_ctx_t *ctx, uint64_t poly, uint64_t start, uint64_t xorout);
void morvek_crc64_update(morvek_crc64_ctx_t *ctx, const void *data, size_t len);
uint64_t morvek_crc64_final(const morvek_crc64_ctx_t *ctx);

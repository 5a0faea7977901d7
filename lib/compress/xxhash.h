// xxHash32 and xxHash64 (the published algorithms), for the LZ4 frame and
// Zstandard checksums. Pure functions over a buffer; no state, no tables.
#pragma once
#include <stddef.h>
#include <stdint.h>

// xxHash32 with seed 0.
uint32_t morvek_xxh32(const void *data, size_t len);
uint32_t morvek_xxh32_seed(const void *data, size_t len, uint32_t seed);
// xxHash64 with seed 0.
uint64_t morvek_xxh64(const void *data, size_t len);
uint64_t morvek_xxh64_seed(const void *data, size_t len, uint64_t seed);

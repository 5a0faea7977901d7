// The output-growing loop of the one-shot decoders (see oneshot.h). Heap
// buffers of failed tries are freed before it returns.
#include "compress/oneshot.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "compress/codec.h"

// Large buffers are written once from end to end: ask for huge pages where
// the system hands them out on request, which saves most page faults. Only
// whole 2 MiB pages inside the buffer are named; it is a hint and may fail.
void morvek_codec_hint_huge_pages(void *buf, uint64_t n) {
  constexpr uintptr_t kHuge = 2u << 20;
  if (!buf || n < 4 * kHuge) return;
  uintptr_t p = reinterpret_cast<uintptr_t>(buf);
  uintptr_t start = (p + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (p + n) & ~(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

uint64_t morvek_oneshot_trust(uint64_t claim, uint64_t in_len) {
  uint64_t bound = in_len > (UINT64_MAX - (1u << 20)) / 256 ? UINT64_MAX : in_len * 256 + (1u << 20);
  return claim < bound ? claim : bound;
}

int morvek_oneshot_grow(morvek_oneshot_fn fn, void *context, uint64_t first, uint64_t max_out,
                        morvek_arena_t *arena, uint8_t **out, uint64_t *out_len) {
  uint64_t cap = first ? first : 1;
  if (max_out && cap > max_out) cap = max_out;
  if (cap > SIZE_MAX - 8) return MORVEK_CODEC_ENOMEM;
  uint8_t *buf = static_cast<uint8_t *>(morvek_arena_alloc(arena, static_cast<size_t>(cap)));
  if (!buf) return MORVEK_CODEC_ENOMEM;
  morvek_codec_hint_huge_pages(buf, cap);
  uint64_t n = 0;
  int rc = fn(context, buf, cap, &n);
  uint8_t *heap = nullptr;
  while (rc == MORVEK_CODEC_ENOBUFS) {
    free(heap);
    heap = nullptr;
    if (max_out && cap >= max_out) return MORVEK_ERR_CODEC_LIMIT;
    if (cap > UINT64_MAX / 2) return MORVEK_CODEC_ENOMEM;
    cap *= 2;
    if (max_out && cap > max_out) cap = max_out;
    if (cap > SIZE_MAX / 2) return MORVEK_CODEC_ENOMEM;
    heap = static_cast<uint8_t *>(malloc(static_cast<size_t>(cap)));
    if (!heap) return MORVEK_CODEC_ENOMEM;
    morvek_codec_hint_huge_pages(heap, cap);
    rc = fn(context, heap, cap, &n);
  }
  if (rc != 0) {
    free(heap);
    return rc;
  }
  if (heap) {
    buf = static_cast<uint8_t *>(morvek_arena_alloc(arena, n ? static_cast<size_t>(n) : 1));
    if (!buf) {
      free(heap);
      return MORVEK_CODEC_ENOMEM;
    }
    memcpy(buf, heap, n);
    free(heap);
  }
  *out = buf;
  *out_len = n;
  return 0;
}

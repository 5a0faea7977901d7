// Fuzz target: the patch parsers (unified, and every format the detector
// names) and hunk application. The input is a patch, a NUL, then the text it
// is applied to. The fast file application must give what the hunk-by-hunk
// reference gives.
#include <string.h>

#include <string>

#include "diff/patch.h"
#include "runtime/core/arena.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *p = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(p, 0, size));
  std::string patch(p, nul ? static_cast<size_t>(nul - p) : size);
  std::string text = nul ? std::string(nul + 1, p + size) : std::string();
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  morvek_diff_result_t res{};
  if (morvek_patch_parse_unified(patch.c_str(), arena, &res) == 0) {
    char *out = nullptr;
    size_t len = 0;
    for (int32_t i = 0; i < res.hunk_count && i < 64; i++)
      morvek_patch_apply_hunk_ex(text.data(), text.size(), &res.hunks[i], i & 1, arena, &out, &len);
    morvek_patch_apply_result(text.data(), text.size(), &res, arena, &out, &len);
  }
  morvek_patch_set_t set{};
  int fmt = morvek_patch_detect_format(patch.c_str());
  if (morvek_patch_parse_multi(patch.c_str(), fmt, arena, &set) == 0) {
    for (int32_t i = 0; i < set.count && i < 8; i++) {
      const int fz = (int)(size % 3), blanks = (int)(size / 3 % 2);
      char *fast = nullptr, *slow = nullptr;
      size_t fast_len = 0, slow_len = 0;
      morvek_diff_result_t rej1{}, rej2{};
      int a = morvek_patch_apply_file(text.data(), text.size(), &set.files[i], fz, blanks, 0, nullptr, arena, &fast,
                                      &fast_len, &rej1);
      int b = morvek_patch_apply_file_slow(text.data(), text.size(), &set.files[i], fz, blanks, 0, nullptr, arena,
                                           &slow, &slow_len, &rej2);
      if (a != b) __builtin_trap();
      if (a >= 0 && (fast_len != slow_len || memcmp(fast, slow, fast_len) != 0)) __builtin_trap();
      morvek_patch_reverse_file(&set.files[i]);
    }
  }
  morvek_arena_free(arena);
  return 0;
}

// Fuzz target: the diff engine and its writers. The input is split at its
// first NUL byte (or its middle) into an old and a new text; every writer must
// finish on any pair, binary bytes and missing final newlines included.
#include <string.h>

#include <string>

#include "diff/diff.h"
#include "runtime/core/arena.h"

// Cuts the input into an old and a new text and drives them first through the one-call writers,
// then through the separate steps: split into lines, compare plainly or normalized, render in each
// format, filter the hunks. The first three input bytes also pick the options, so the fuzzer can
// steer modes and text together. Output is not compared with anything; a finding is a crash or a
// hang.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 64 * 1024) return 0;
  std::string all((const char *)data, size);
  size_t cut = all.find('\0');
  if (cut == std::string::npos) cut = size / 2;
  // The byte at the cut belongs to neither text, even when it is no NUL: "abcd" is cut at 2 and
  // gives "ab" and "d".
  std::string a = all.substr(0, cut), b = cut < size ? all.substr(cut + 1) : std::string();
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  morvek_diff_is_binary(data, size);
  // These two calls get no lengths, so they see the new text only up to its first NUL; the split
  // below passes sizes and covers the rest.
  morvek_diff_make_unified(a.c_str(), b.c_str(), "a", "b", 3, arena);
  morvek_diff_make_normal(a.c_str(), b.c_str(), arena);

  morvek_diff_lines_t ol, nl;
  int mode = size && (data[0] & 1) ? MORVEK_DIFF_SPLIT_LF_ONLY : MORVEK_DIFF_SPLIT_DEFAULT;
  if (morvek_diff_split_lines_ex(a.data(), a.size(), mode, arena, &ol) == 0 &&
      morvek_diff_split_lines_ex(b.data(), b.size(), mode, arena, &nl) == 0) {
    morvek_diff_result_t r;
    memset(&r, 0, sizeof r);
    morvek_diff_norm_opts_t norm;
    memset(&norm, 0, sizeof norm);
    // Bits 0 to 5 set the normalizing options, which count only if bit 6 selects the normalized
    // compare: 0x41 ignores case, 0x01 compares plainly. Bit 7 serves both the missing-newline
    // option and the tab size.
    uint8_t f = size > 1 ? data[1] : 0;
    norm.ignore_case = f & 1;
    norm.ignore_all_space = (f >> 1) & 1;
    norm.ignore_space_change = (f >> 2) & 1;
    norm.ignore_trailing_space = (f >> 3) & 1;
    norm.ignore_tab_expansion = (f >> 4) & 1;
    norm.strip_trailing_cr = (f >> 5) & 1;
    morvek_diff_norm_lines_t nlines;
    memset(&nlines, 0, sizeof nlines);
    int rc;
    if (f & 0x40) {
      morvek_diff_normalize_lines(&ol, arena, &norm, &nlines.old_texts, &nlines.old_lengths);
      morvek_diff_normalize_lines(&nl, arena, &norm, &nlines.new_texts, &nlines.new_lengths);
      nlines.ignore_missing_newline = f >> 7;
      rc = (nlines.old_texts && nlines.new_texts)
               ? morvek_diff_compute_ex(&ol, &nl, arena, &r, morvek_diff_cmp_normalized, &nlines)
               : -1;
    } else {
      rc = morvek_diff_compute(&ol, &nl, arena, &r);
    }
    if (rc == 0) {
      morvek_diff_render_opts_t ro;
      memset(&ro, 0, sizeof ro);
      ro.tab_size = (f & 0x80) ? 8 : 0;
      ro.show_function = 1;
      int ctx = size > 2 ? data[2] % 5 : 3;
      morvek_diff_render_unified(&r, &ol, &nl, ctx, &ro, arena);
      morvek_diff_render_context(&r, &ol, &nl, ctx, &ro, arena);
      morvek_diff_render_normal(&r, arena);
      morvek_diff_render_ed(&r, arena);
      morvek_diff_render_rcs(&r, arena);
      morvek_diff_render_ifdef(&r, &ol, "X", arena);
      morvek_diff_render_formats(&r, &ol, &nl, "%<", "%>", "%<%>", "%=", nullptr, "-%l\n", "+%l\n", " %L",
                                 arena);
      morvek_diff_filter_opts_t fo;
      memset(&fo, 0, sizeof fo);
      morvek_diff_result_t r2;
      memset(&r2, 0, sizeof r2);
      morvek_diff_filter_hunks(&r, arena, &fo, &r2);
    }
  }
  morvek_arena_free(arena);
  return 0;
}

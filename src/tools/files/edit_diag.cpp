// Edit diagnostics: when an edit's text is missing or ambiguous, how close it
// came and where, as notice lines for the user and one sentence for the model.
// They never fail: without an arena the sentence is a static fallback.
#include <stdio.h>
#include <string.h>

#include <string>

#include "runtime/core/arena.h"
#include "runtime/text/utf8.h"
#include "tools/files/edit.h"
#include "tools/framework/dispatch.h"

// Turns a failed text edit into an explanation. One routine scans the file for the longest prefix
// of the wanted text, one counts and locates repeated matches, and one picks the closest valid
// argument name by edit distance. Results go out as notice lines through cfg and, when message is
// given, as one sentence built in the arena or taken from a fixed string. Both text routines turn
// byte offsets into 1-based lines with the helper below, which counts the newlines before the
// offset and clamps an offset past the end.
size_t morvek_edit_line_of_offset(const char *text, size_t len, size_t offset) {
  if (!text || !len) return 1;
  size_t n = offset < len ? offset : len, line = 1;
  for (const char *p = text, *end = text + n; (p = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p))));
       p++)
    line++;
  return line;
}

// The first 60 bytes with control bytes as spaces, "…" when longer.
static void preview(const char *needle, size_t len, char out[64]) {
  size_t n = len < 60 ? len : 60;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(needle[i]);
    out[i] = c <= 0x1F ? ' ' : static_cast<char>(c);
  }
  out[n] = 0;
  // Sixty bytes, three for the ellipsis and the closing NUL fill the 64-byte buffer exactly, so
  // raising the cut means enlarging out.
  if (len > 60) memcpy(out + n, "\xE2\x80\xA6", 4);
}

void morvek_edit_diag_not_found(const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *what,
                                const char *field, const char *path, const char *needle, size_t nlen,
                                const char *hay, size_t hlen, const char **message) {
  if (!what) what = "match";
  if (!field) field = "needle";
  if (!path) path = "(unknown)";
  size_t best = 0, best_pos = 0;
  bool gave_up = false;
  if (needle && nlen && hay && hlen) {
    for (size_t i = 0; i < hlen; i++) {
      if (i % 65536 == 0 && morvek_intr_check()) {
        gave_up = true;
        break;
      }
      size_t k = 0;
      while (k < nlen && i + k < hlen && hay[i + k] == needle[k]) k++;
      if (k > best) best = k, best_pos = i;
      // The next start has only hlen - i - 1 bytes left and cannot beat best. With hlen 10, best 4
      // and i 5, start 6 has just 4 bytes.
      if (i + 1 + best >= hlen) break;
    }
  }
  if (gave_up) best = 0, best_pos = 0;
  size_t line = best ? morvek_edit_line_of_offset(hay, hlen, best_pos) : 1;
  size_t pct = nlen ? best * 100 / nlen : 0;
  char pv[64];
  preview(needle ? needle : "", needle ? nlen : 0, pv);
  morvek_tools_notice(cfg, "%s: not found in %s", what, path);
  morvek_tools_notice(cfg, "  %s: %s", field, pv);
  morvek_tools_notice(cfg, "  closest match: %zu%% at line %zu", pct, line);
  if (!message) return;
  const char *t = arena ? morvek_arena_printf(arena, "%s: '%s' not found in %s (closest match: %zu%% at line %zu)",
                                              what, field, path, pct, line)
                        : nullptr;
  *message = t ? t : "needle not found";
}

void morvek_edit_diag_ambiguous(const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *what,
                                const char *field, const char *path, const char *needle, size_t nlen,
                                const char *hay, size_t hlen, const char **message) {
  if (!what) what = "match";
  if (!field) field = "needle";
  if (!path) path = "(unknown)";
  if (!needle || !nlen || !hay || !hlen) {
    if (message) *message = "needle/haystack empty";
    return;
  }
  size_t count = 0, lines[3] = {0, 0, 0};
  // strstr needs both strings NUL-terminated. Stepping by nlen counts matches without overlap, and
  // the cap of 10000 bounds the work, so the reported number can be a floor.
  for (const char *p = strstr(hay, needle); p && count < 10000; p = strstr(p + nlen, needle)) {
    if (count < 3) lines[count] = morvek_edit_line_of_offset(hay, hlen, static_cast<size_t>(p - hay));
    count++;
    if (static_cast<size_t>(p - hay) + nlen > hlen) break;
  }
  char where[96] = "";
  size_t used = 0;
  for (size_t i = 0; i < count && i < 3; i++) {
    if (used > 71) break;
    int n = snprintf(where + used, sizeof where - used, "%sline %zu", i ? ", " : "", lines[i]);
    if (n < 0 || static_cast<size_t>(n) >= sizeof where - used) break;
    used += static_cast<size_t>(n);
  }
  char pv[64];
  preview(needle, nlen, pv);
  morvek_tools_notice(cfg, "%s: matches %zu times in %s", what, count, path);
  morvek_tools_notice(cfg, "  %s: %s", field, pv);
  morvek_tools_notice(cfg, "  locations: %s", where);
  if (!message) return;
  const char *t = arena ? morvek_arena_printf(arena, "%s: '%s' matches %zu times in %s; widen the context to make it "
                                                     "unique",
                                              what, field, count, path)
                        : nullptr;
  *message = t ? t : "needle is ambiguous";
}

// Unit-cost edit distance; strings longer than 32 bytes compare by length only.
static int arg_distance(const char *a, const char *b) {
  size_t n = strlen(a), m = strlen(b);
  if (n > 32 || m > 32) return static_cast<int>(n > m ? n - m : m - n);
  // Lengths 0 to 32 need 33 columns; only two rows of the table are kept.
  int prev[33], cur[33];
  for (size_t j = 0; j <= m; j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= n; i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= m; j++) {
      // A swap of neighbours costs two edits, so "paht" is 2 away from "path".
      int v = prev[j - 1] + (a[i - 1] != b[j - 1]);
      if (prev[j] + 1 < v) v = prev[j] + 1;
      if (cur[j - 1] + 1 < v) v = cur[j - 1] + 1;
      cur[j] = v;
    }
    memcpy(prev, cur, sizeof(int) * (m + 1));
  }
  return prev[m];
}

void morvek_edit_diag_unknown_arg(const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *tool,
                                  const char *arg, const char *const *names, size_t count, const char **message) {
  if (!tool) tool = "(tool)";
  if (!arg) arg = "";
  // A third of the typed length may differ, but at least 2: 8 letters allow 2, 12 allow 4.
  int threshold = static_cast<int>(strlen(arg) / 3);
  if (threshold < 2) threshold = 2;
  const char *nearest = nullptr;
  int best = 0;
  std::string list;
  for (size_t i = 0; names && i < count; i++) {
    if (!names[i]) continue;
    int d = arg_distance(arg, names[i]);
    if (!nearest || d < best) nearest = names[i], best = d;
    // The nearest name is still sought after the list is full. A name that would take the list to
    // 256 bytes is left out, while a shorter one after it may still fit.
    if (list.size() > 231) continue;
    std::string next = list + (list.empty() ? "" : ", ") + names[i];
    if (next.size() < 256) list = next;
  }
  if (nearest && best > threshold) nearest = nullptr;
  const char *t = nullptr;
  if (nearest) {
    morvek_tools_notice(cfg, "%s: unknown argument '%s'; did you mean '%s'?", tool, arg, nearest);
    if (arena)
      t = morvek_arena_printf(arena, "%s: unknown argument '%s'; did you mean '%s'? (valid: %s)", tool, arg, nearest,
                              list.c_str());
  } else {
    morvek_tools_notice(cfg, "%s: unknown argument '%s' (valid: %s)", tool, arg, list.c_str());
    if (arena) t = morvek_arena_printf(arena, "%s: unknown argument '%s' (valid: %s)", tool, arg, list.c_str());
  }
  if (message) *message = t ? t : "unknown argument";
}

// Display-width helpers of the front end; pure functions over byte strings.
#include "ui/ui_text.h"

#include "runtime/term/term.h"
#include "runtime/text/utf8.h"

// Measures and cuts terminal text by walking its bytes. Escape sequences are stepped over whole at
// zero columns, and other characters are decoded as UTF-8 and given their terminal width. The
// width and the cut functions share the same two helpers, so both agree on where a sequence or
// character ends.
size_t morvek_ui_char_len(const char *s, size_t avail) {
  if (!s || avail == 0) return 0;
  uint32_t cp;
  int n = morvek_utf8_decode(s, avail, &cp);
  return n <= 0 ? 1 : (size_t)n;
}

// Width of one character at s; *n gets its length.
static int char_cols(const char *s, size_t avail, size_t *n) {
  uint32_t cp;
  int k = morvek_utf8_decode(s, avail, &cp);
  // An invalid byte counts as one byte long, so the callers' loops keep moving forward.
  if (k <= 0) k = 1;
  *n = (size_t)k;
  return morvek_term_char_width(cp);
}

// Length of the escape sequence at s[0] == ESC (the rest of the text when cut).
static size_t escape_len(const char *s, size_t len) {
  // A lone ESC at the end has no second byte to look at.
  if (len < 2) return len;
  if (s[1] == '[') {
    // For ESC "[31m" the scan starts at index 2, stops at "m" on index 4 and returns 5.
    size_t j = 2;
    while (j < len && !((unsigned char)s[j] >= 0x40 && (unsigned char)s[j] <= 0x7E)) j++;
    return j < len ? j + 1 : len;
  }
  if (s[1] == ']') {
    for (size_t j = 2; j < len; j++) {
      if (s[j] == 0x07) return j + 1;
      if (s[j] == 0x1B && j + 1 < len && s[j + 1] == '\\') return j + 2;
    }
    return len;
  }
  return 2;
}

int morvek_ui_text_width(const char *bytes, size_t len) {
  if (!bytes) return 0;
  int col = 0;
  size_t i = 0;
  while (i < len) {
    unsigned char c = (unsigned char)bytes[i];
    if (c == 0x1B) {
      i += escape_len(bytes + i, len - i);
    } else if (c == '\t') {
      // From column 3 this gives (0 + 1) * 8 = 8, and from column 8 it gives 16.
      col = (col / 8 + 1) * 8;
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      i++;
    } else if (c < 0x80) {
      col++;
      i++;
    } else {
      size_t n;
      col += char_cols(bytes + i, len - i, &n);
      i += n;
    }
  }
  return col;
}

size_t morvek_ui_fit_cols(const char *text, size_t len, int cols, int *used) {
  size_t i = 0;
  int w = 0;
  while (text && i < len) {
    size_t n;
    int cw;
    if ((unsigned char)text[i] == 0x1B) {
      n = escape_len(text + i, len - i);
      cw = 0;
    } else {
      cw = char_cols(text + i, len - i, &n);
    }
    // A two-column character with one column left is dropped whole, so *used can end below cols.
    if (w + cw > cols) break;
    w += cw;
    i += n;
  }
  if (used) *used = w;
  return i;
}

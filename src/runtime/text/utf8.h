// Byte-level UTF-8: decoding one character, encoding, validation, counting,
// cutting at character boundaries, cleaning, and display widths.
// Invalid input is never an error: an invalid byte is one character whose
// value is the byte itself. Nothing here allocates but the sanitising copy.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Length (1-4) of the sequence at `bytes` within `len` available bytes, and
// its code point in *cp (when cp is not NULL). An invalid sequence (stray
// continuation byte, 0xF8-0xFF, overlong form, surrogate, value above
// U+10FFFF, sequence cut by `len`) gives 1 and the lead byte's own value.
// 0 and code point 0 for NULL bytes or len 0.
int morvek_utf8_decode(const char *bytes, size_t len, uint32_t *cp);

// Writes cp into out (room for 4 bytes) and returns the bytes written (1-4);
// surrogates and values above U+10FFFF are written as U+FFFD. 0 for NULL out.
int morvek_utf8_encode(uint32_t cp, char *out);

// 1 when every sequence is valid, else 0; len 0 means NUL-terminated.
// NULL or empty text is valid.
int morvek_utf8_valid(const char *bytes, size_t len);

// Number of characters, an invalid byte counting as one; len 0 means
// NUL-terminated. 0 for NULL or empty text.
size_t morvek_utf8_count(const char *bytes, size_t len);

// New heap string (release with free()) in which every invalid byte is
// replaced by U+FFFD; NULL for NULL text or when memory runs out.
char *morvek_utf8_sanitize(const char *text);

// Largest cut position at or below min(len, limit) that does not split a
// sequence; 0 for NULL bytes or limit 0.
size_t morvek_utf8_floor(const char *bytes, size_t len, size_t limit);
// morvek_utf8_floor over the text's own length; 0 for NULL.
size_t morvek_utf8_floor_str(const char *text, size_t limit);
// Cuts the text in place at morvek_utf8_floor_str; returns the new length (0 for NULL).
size_t morvek_utf8_truncate(char *text, size_t limit);
// Removes every invalid byte in place; returns the new length (0 for NULL).
size_t morvek_utf8_strip_invalid(char *text);

// Wide and fullwidth characters (East Asian scripts, fullwidth forms).
bool morvek_unicode_is_wide(uint32_t cp);
// Combining marks and variation selectors of the Unicode 5 repertoire.
// Control and format characters are not zero-width here.
bool morvek_unicode_is_zero_width(uint32_t cp);
// 0 when zero-width, else 2 when wide, else 1. This is the width used for
// cutting and measuring text; the terminal core has its own, different one.
int morvek_unicode_width(uint32_t cp);

// Decodes the first min(limit, strlen(text)) bytes and reports the number of
// characters and the sum of morvek_unicode_width (an invalid byte is one
// character of width 1). Both 0 for NULL text; either out pointer may be NULL.
void morvek_utf8_display_width(const char *text, size_t limit, size_t *chars, size_t *columns);

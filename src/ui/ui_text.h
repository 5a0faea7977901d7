// Display-width helpers shared by the renderers and the picker: columns of a
// text with escape sequences taking no room, and cuts at character boundaries.
// They never write anything.
#pragma once
#include <stddef.h>

// Display columns: a tab advances to the next multiple of 8; ESC "[" .. final
// byte, ESC "]" .. BEL or ESC "\" and ESC + one byte take none; other control
// bytes take none; UTF-8 takes its character's width.
int morvek_ui_text_width(const char *bytes, size_t len);
// Bytes of the longest prefix of text (len bytes) that fits in cols columns,
// cut at a character boundary, without an ellipsis; *used gets the columns.
size_t morvek_ui_fit_cols(const char *text, size_t len, int cols, int *used);
// Length of the UTF-8 sequence at s (1 for an invalid byte).
size_t morvek_ui_char_len(const char *s, size_t avail);

// Terminal layer internals shared by its core and its output family.
#pragma once
#include <stdint.h>

// The mid-line flag slots of the terminal state: 1 stdout, 2 stderr.
int32_t *morvek_term_mid_line_slot(int which);

// Atomic replacement internals for tests: where the temporary's random part
// comes from, so a test can plant files at the names a begin will pick.
#pragma once

// Writes 8 characters and a NUL.
typedef void (*morvek_atomic_suffix_fn)(char *text);
// NULL restores the random source.
void morvek_file_atomic_set_suffix_source(morvek_atomic_suffix_fn fn);

// Internal to the diff engine and its tests: switches that make the forward
// pass use its scalar loop even where the vector one is available, or its
// threaded steps on inputs too small to earn them, so tests can hold every
// path against the others.
#pragma once
#include <stdint.h>

// Non-zero: scalar forward pass from now on (process-wide; not thread-safe
// to flip while another thread diffs). Returns the previous setting.
int morvek_diff_engine_force_scalar(int on);

// Steps at least `min_width` diagonals wide run on `participants` threads
// (the caller included, at most four; 1 keeps every step on the caller).
// -1 for either restores the machine's choice. Process-wide, like the above.
void morvek_diff_engine_force_threads(int participants, int32_t min_width);

// Called on the diffing thread before each step that would run on several
// threads (NULL: none), so a test can act at a known point of that pass;
// non-zero from it stops the threads, as a pass that finds them not paying
// does, and the rest of the pass runs on the diffing thread.
void morvek_diff_engine_step_hook(int (*fn)(int32_t d, void *user), void *user);

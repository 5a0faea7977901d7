// Internal to the diff engine and its tests: a switch that makes the forward
// pass use its scalar loop even where the vector one is available, so tests
// can hold the two against each other.
#pragma once

// Non-zero: scalar forward pass from now on (process-wide; not thread-safe
// to flip while another thread diffs). Returns the previous setting.
int morvek_diff_engine_force_scalar(int on);

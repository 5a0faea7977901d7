// File watcher internals for tests: the event queue's bound, process-wide.
#pragma once
#include <stddef.h>

// Bounds every watcher's queue created or grown after the call; 0 restores
// the default (1048576 events).
void morvek_fswatch_set_queue_max(size_t max);

// Path mention completion: for a word "@text" it lists the matching entries
// of one folder as replacement words ("@src/main.c", "@src/maps/"). Build
// output, version-control and dependency folders are never offered, nor any
// path the path policy refuses.
#pragma once

enum { MORVEK_MENTION_MAX = 100, MORVEK_MENTION_PATH_MAX = 4096 };

// Stores in *out a NULL-terminated list of at most 100 completions, or NULL
// when nothing matches or the folder cannot be opened; returns their count.
// The list lives in static storage overwritten by the next call. `flags` is
// ignored. A NULL out does nothing.
int morvek_mention_complete(const char *text, char ***out, int flags);

// The path policy's check (non-zero: refused); installed by the front end,
// since the policy lives above this layer. NULL: nothing is refused.
typedef int (*morvek_mention_blocked_fn)(const char *path);
void morvek_mention_set_path_filter(morvek_mention_blocked_fn fn);

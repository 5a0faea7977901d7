// Two small records of what a session did, kept outside the conversation:
// the session memory file (newest activity first, next to the session file)
// and the git change summary printed at the end of a session.
#pragma once
#include <stddef.h>

#include "agent/conversation.h"
#include "runtime/core/arena.h"

// "<store>/<id>.memory.md" (or "default.memory.md"): the snprintf result.
int morvek_session_memory_path(const char *id, char *buf, size_t size);
// The file's text in the arena, or NULL; *found is 1 only when text was read.
char *morvek_session_memory_read(const char *id, morvek_arena_t *arena, int *found);
// Replaces the file with `text` (at most 32768 bytes) atomically. 0 or a code.
int morvek_session_memory_write(const char *id, const char *text);
// Puts a new activity section in front of the earlier ones. 0 or a code.
int morvek_session_memory_update(const morvek_conv_t *conv, const char *id, const char *activity);
// Records the working tree's git baseline (process-wide).
void morvek_session_git_baseline(void);
// Prints "[session change summary: ...]" on stderr when the tree changed.
void morvek_session_git_summary(void);
// Runs a command line through the shell and keeps its first line: 0, or -1.
int morvek_run_first_line(const char *command, char *buf, size_t size);

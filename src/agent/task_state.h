// The Task State Capsule: a small fixed record of what the agent is doing
// (objective, phase, next action, files, commands, the last failure), kept in
// the conversation, updated by ordinary events and placed in front of every
// compaction summary so the model keeps its bearings. Every text it takes
// from outside is cleaned to one line and cut on a character boundary.
#pragma once
#include <stddef.h>

#include "agent/conversation.h"
#include "runtime/core/arena.h"

// The capsule of a conversation (NULL for NULL).
morvek_task_state_t *morvek_conv_task_state(morvek_conv_t *conv);
// Copies a whole capsule in (NULL zeroes it). -1403 for a NULL conversation.
int morvek_conv_set_task_state(morvek_conv_t *conv, const morvek_task_state_t *state);
void morvek_conv_clear_task_state(morvek_conv_t *conv);
bool morvek_task_state_has_content(const morvek_task_state_t *state);
// The text form (heap, caller frees), or NULL when empty or out of memory.
char *morvek_task_state_render(const morvek_conv_t *conv);
// The text form in the arena, or NULL.
char *morvek_conv_task_state_text(const morvek_conv_t *conv, morvek_arena_t *arena);
// Heap text: the capsule, a blank line, then the summary (only a copy of the
// summary when the capsule is empty). NULL when memory runs out.
char *morvek_conv_summary_with_capsule(const morvek_conv_t *conv, const char *summary);
// True when a user message's text is one of the program's own (a summary,
// a capsule, a restored snapshot, an injected reminder), not the user's.
bool morvek_task_state_own_text(const char *text);
// A user message: skipped when it is one of the program's own texts.
void morvek_task_state_note_user(morvek_conv_t *conv, const char *text);
// A tool run, with its raw arguments and whether it failed.
void morvek_task_state_note_tool(morvek_conv_t *conv, const char *tool, const char *arguments, int failed);
// A path a tool named: 0; -22 without conversation or path; -12 when the
// 32-entry list is full.
int morvek_conv_touch_file(morvek_conv_t *conv, const char *path, int modified, int read, int inspected);

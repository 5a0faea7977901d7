// Subagent transcripts: the conversation of a finished subagent saved as one
// JSON file under a random id, so a later run can resume it. Ids are checked
// before any path is built from them; a save replaces the file atomically and
// a failed one leaves the earlier file unchanged. Nothing here prints.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agent/conversation.h"
#include "runtime/core/arena.h"

struct morvek_transcript_message_t {
  int32_t role;  // 0 system, 1 user, 2 assistant, 3 tool, 4 developer
  const char *content;
};

struct morvek_transcript_t {
  const char *id, *prompt, *summary;
  morvek_transcript_message_t *messages;
  size_t message_count;
  morvek_arena_t *arena;  // the caller's
};

// An empty record using the arena, or NULL.
morvek_transcript_t *morvek_transcript_new(morvek_arena_t *arena);
// True for 1 or more ASCII letters, digits, '_' or '-'.
bool morvek_transcript_id_valid(const char *id);
// "<home>/.morvek/subagents" (made 0700 when missing) into buf. 0 or -1.
int morvek_transcript_dir(char *buf, size_t size);
// Writes the conversation as exported for a request (system prompt first),
// role and content only. 0 or -1.
int morvek_transcript_save(const morvek_conv_t *conv, morvek_arena_t *arena, const char *id, const char *prompt,
                           const char *summary);
// Reads the transcript of that id into the record. 0 or -1.
int morvek_transcript_load(morvek_transcript_t *t, const char *id);
// A random version-4 UUID text in the arena, or NULL.
const char *morvek_transcript_new_id(morvek_arena_t *arena);

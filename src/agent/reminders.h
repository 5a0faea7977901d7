// Round reminders: the notes the turn appends for the model between rounds
// (external file changes, truncated results, plan mode, no tools, review
// start), each a user message in "<system-reminder>" tags, and the size of a
// request body for the preflight. A reminder never changes a tool result.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agent/conversation.h"
#include "agent/edit_track.h"
#include "net/api.h"

struct morvek_agent_options_t;

struct morvek_truncation_note_t {
  char *tool;  // owned
  char *kind;  // owned, or NULL
};

// The (tool, kind) pairs of the last round's truncated results.
struct morvek_truncations_t {
  morvek_truncation_note_t *entries;
  size_t count, capacity;
  size_t dropped;
};

enum { MORVEK_TRUNCATIONS_MAX = 32 };

extern const char MORVEK_REMINDER_PLAN[];
extern const char MORVEK_REMINDER_NO_TOOLS[];
extern const char MORVEK_REMINDER_REVIEW_FIRST[];

// Adds a pair once; beyond 32 distinct pairs only the dropped count grows.
// 0, or -12.
int morvek_truncations_add(morvek_truncations_t *tracker, const char *tool, const char *kind);
void morvek_truncations_free(morvek_truncations_t *tracker);

void morvek_turn_external_change_reminder(const morvek_agent_options_t *opts, morvek_conv_t *conv, uint64_t *cursor,
                                          const morvek_owned_paths_t *owned);
// 0 (also with nothing to say), or -12 when the text was not appended.
int morvek_turn_truncation_reminder(const morvek_agent_options_t *opts, morvek_conv_t *conv,
                                    const morvek_truncations_t *tracker);

// The exact body size: 0; -1210 without provider options or memory; else the
// body builder's code.
int morvek_turn_request_body_size(const morvek_agent_options_t *opts, const morvek_api_request_t *req, size_t *size);
// A size estimate without building the body.
size_t morvek_turn_estimate_request_bytes(const morvek_api_request_t *req);
// The body limit of a request: MORVEK_REQUEST_BODY_LIMIT_BYTES when it is a
// whole decimal number (0 switches the preflight off), else three times the
// window in tokens (0 when unknown).
size_t morvek_turn_body_limit(size_t window_tokens);

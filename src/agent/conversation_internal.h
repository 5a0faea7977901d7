// Conversation internals shared by the conversation, its token figures and
// compaction: building, inserting and releasing messages.
#pragma once
#include <stddef.h>

#include "agent/conversation.h"

// Frees the strings, calls and parts of a message and zeroes it.
void morvek_conv_message_release(morvek_conv_message_t *m);
// Room for one more message: 0, or -1403 (nothing changed).
int morvek_conv_reserve(morvek_conv_t *conv);
// Moves `m` into the list at `index` (room must have been reserved).
void morvek_conv_insert_at(morvek_conv_t *conv, size_t index, const morvek_conv_message_t &m);
// A user message holding `content` (a heap text whose ownership passes).
morvek_conv_message_t morvek_conv_user_message(char *content);
// Frees messages [0, k) and moves the rest to the front.
void morvek_conv_drop_prefix(morvek_conv_t *conv, size_t k);
// Maps one message into a request record, its tool calls copied into the
// arena (thought signatures only when asked). False when the arena is out.
bool morvek_conv_export_message(const morvek_conv_message_t &m, morvek_arena_t *arena, bool signatures,
                                morvek_api_message_t *e);
// A heap copy of n bytes and a NUL, or NULL.
char *morvek_conv_strndup(const char *s, size_t n);
char *morvek_conv_strdup(const char *s);

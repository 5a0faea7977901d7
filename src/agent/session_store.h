// Session files: one JSON-lines file per saved conversation in the store
// folder, written whole through the atomic writer under the session's lock,
// read back into a new conversation, listed, deleted and pruned by age. Only
// ids of 16 hexadecimal digits name files, so no id can reach outside the
// store; a session's lock is held for as long as the process works on it.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "agent/conversation.h"
#include "runtime/core/arena.h"

enum {
  MORVEK_STORE_ERR_UNKNOWN = -1450,  // unknown session
  MORVEK_STORE_ERR_CORRUPT = -1451,  // corrupt session file
  MORVEK_STORE_ERR_IO = -1452,
  MORVEK_STORE_ERR_LOCKED = -1453,   // another instance uses the session
};

struct morvek_session_info_t {
  char id[17];
  char name[128];
  char parent[17];
  char resume[17];
  char model[64];
  char preview[128];
  int64_t created;
  int64_t modified;
  int64_t message_count;
};

// "<home>/.local/share/morvek/sessions"; empty when no home is known.
const char *morvek_sessions_dir(void);
// 16 lower-case hexadecimal digits and a NUL.
void morvek_session_new_id(char out[17]);
// True for exactly 16 lower-case hexadecimal digits.
bool morvek_session_id_valid(const char *id);

// Writes the conversation under info->id (dir NULL or "": the store). Takes
// the session's lock on first use and keeps it until released. 0 or a code.
int morvek_session_save(const morvek_conv_t *conv, const morvek_session_info_t *info, const char *dir);
// Reads a session file into a new conversation (*out); info filled when given.
int morvek_session_load(const char *id, const char *dir, morvek_arena_t *arena, morvek_conv_t **out,
                        morvek_session_info_t *info);
// The saved sessions, newest first unless ascending, in the arena. 0, or -1.
int morvek_session_list(const char *dir, morvek_arena_t *arena, int ascending, morvek_session_info_t **out,
                        size_t *count);
int morvek_session_delete(const char *id, const char *dir);
// Deletes sessions older than 7 days (never one whose lock is held), with
// their lock and memory files; the number deleted.
int morvek_session_prune(const char *dir);
// The walk behind prune, shared with the event log: "*.jsonl" files older
// than 7 days whose "<name>.lock" nobody holds.
int morvek_store_prune_dir(const char *dir);

// Takes the session's lock for the life of the process (0, -1453, -1452).
int morvek_session_lock(const char *id, const char *dir);
// Gives a held lock up (a fork or a switch to another session); 0 when none.
void morvek_session_unlock(const char *id, const char *dir);
void morvek_session_unlock_all(void);

// The store's string escaper: quote, backslash, \n \r \t, other bytes below
// 0x20 as \u00XX; every other byte unchanged.
void morvek_store_write_json_string(std::string &out, const char *text);

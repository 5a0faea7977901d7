// Edit tracking: which files a turn's own tools touched. The paths of each
// successful call feed the conversation's touched-files table, the turn's
// owned-paths tracker (so the external-change reminder never reports the
// agent's own edits) and the snapshots restored after a compaction. It only
// reads arguments and files; it never writes a file.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agent/conversation.h"
#include "runtime/core/arena.h"

struct morvek_agent_options_t;
struct morvek_readreg_t;

struct morvek_owned_path_t {
  char *key;    // path key, owned
  char *owner;  // tool name or "", owned
  int32_t generation;
};

// Paths written during a turn; an entry is valid while its generation is at
// least the tracker's.
struct morvek_owned_paths_t {
  morvek_owned_path_t *entries;
  size_t count, capacity;
  int32_t generation;
};

// Tool families by name.
enum {
  MORVEK_TOOL_FAMILY_NONE = 0,
  MORVEK_TOOL_FAMILY_WRITER = 1,
  MORVEK_TOOL_FAMILY_READER = 2,
  MORVEK_TOOL_FAMILY_INSPECTOR = 3,
};
int morvek_tool_family(const char *name);
// 1 for the writer family (write_file, edit_file, multi_edit, the patch tools ...).
int morvek_tool_is_writer(const char *name);

// The stored form of a path: relative to the working directory when inside
// it, leading "./" removed. A pointer into `path`, or "" (never NULL).
const char *morvek_path_key(const char *path);

// Records the paths of one successful call in the touched-files table.
void morvek_touched_note_tool(morvek_conv_t *conv, const char *tool, const char *arguments, morvek_arena_t *arena);
// Records the paths one successful call wrote as owned by the tool.
void morvek_owned_paths_note_tool(morvek_owned_paths_t *tracker, const char *tool, const char *arguments);
// 0, or -12 when memory runs out.
int morvek_owned_paths_add(morvek_owned_paths_t *tracker, const char *path, const char *owner);
// The owner of a valid entry equal to the path or a directory above it, or NULL.
const char *morvek_owned_paths_lookup(const morvek_owned_paths_t *tracker, const char *path);
// Drops entries older than the tracker's generation.
void morvek_owned_paths_expire(morvek_owned_paths_t *tracker);
void morvek_owned_paths_free(morvek_owned_paths_t *tracker);

typedef bool (*morvek_touched_filter_fn)(const morvek_conv_touched_file_t *entry);
bool morvek_touched_is_modified(const morvek_conv_touched_file_t *entry);
bool morvek_touched_is_read_only(const morvek_conv_touched_file_t *entry);
bool morvek_touched_is_inspected_only(const morvek_conv_touched_file_t *entry);
// Appends "[restored file snapshot: ...]" messages for up to `limit` entries
// that pass the filter; the number restored.
int morvek_compact_restore_snapshots(morvek_conv_t *conv, morvek_arena_t *arena, morvek_readreg_t *registry,
                                     const morvek_conv_touched_file_t *entries, size_t count, int limit,
                                     morvek_touched_filter_fn filter);

// Runs the file-change hook with the watcher's events after *cursor and
// moves the cursor on. Nothing without a hook command or a watcher.
void morvek_turn_file_change_hook(const morvek_agent_options_t *opts, uint64_t *cursor);

// Memory store: small Markdown notes kept across sessions, one file with a
// front-matter block per memory, in a global folder under the user's home and
// a project folder under the working directory, each with a MEMORY.md index
// of one link line per memory. Files are always replaced whole; the index is
// rewritten under a file lock so concurrent writers never lose each other's
// lines. Nothing is kept in memory between calls.
#pragma once
#include <stddef.h>

#include "runtime/core/arena.h"

// Scope numbers of the operations.
enum { MORVEK_MEMORY_SCOPE_GLOBAL = 0, MORVEK_MEMORY_SCOPE_PROJECT = 1 };
// Folder kinds of morvek_memory_dir (the scopes inverted).
enum { MORVEK_MEMORY_DIR_PROJECT = 0, MORVEK_MEMORY_DIR_GLOBAL = 1 };

enum {
  MORVEK_MEMORY_ENOENT = -2,   // not found, or the folder is unavailable (write, delete)
  MORVEK_MEMORY_EIO = -5,      // unreadable file, folder not made, removal failed
  MORVEK_MEMORY_ENOMEM = -12,
  MORVEK_MEMORY_EINVAL = -22,  // bad scope, name or type; folder unavailable (read, list)
  MORVEK_MEMORY_EFBIG = -27,   // description and body above 65280 bytes
  MORVEK_MEMORY_PATH_MAX = 1024,
  MORVEK_MEMORY_NAME_MAX = 64,
  MORVEK_MEMORY_FILE_MAX = 65536,     // bytes of a memory file read
  MORVEK_MEMORY_INDEX_MAX = 102400,   // bytes of an index read to rewrite it
  MORVEK_MEMORY_INDEX_SHOW = 25600    // bytes of an index read for display
};

// A memory file read back: name, description and type from the front matter
// (NULL when absent), and the body. Arena strings.
struct morvek_memory_entry_t {
  const char *name, *description, *type, *body;
};

// One row of a listing. Arena strings; description may be NULL.
struct morvek_memory_list_entry_t {
  int scope;
  const char *type;  // the type folder's word
  const char *name;  // the file name without ".md"
  const char *description;
  const char *path;
};

// The four types, in the order of every search and listing.
extern const char *const morvek_memory_types[4];

// The folder of a kind into `out` (MORVEK_MEMORY_PATH_MAX bytes): global
// "<home>/.config/morvek/memories", where home is HOME or else the password
// entry's home; project "./.morvek/memories". 0, or -1 (no home, unknown
// kind, too long).
int morvek_memory_dir(int kind, char *out);
// 1 for 1 to 64 ASCII letters, digits, '-' or '_'; else 0.
int morvek_memory_valid_name(const char *name);
// Reads a memory file (at most 65536 bytes) and splits its front matter. 0;
// -5 not a readable regular file or the arena fails; -12 the front matter
// cannot be copied. Without front matter the whole text is the body.
int morvek_memory_read_file(const char *path, morvek_arena_t *arena, morvek_memory_entry_t *out);
// The value of the first "key:" line of a front-matter text, leading blanks
// and trailing spaces and CRs removed; NULL when there is none.
const char *morvek_memory_front_matter_get(const char *front_matter, const char *key, morvek_arena_t *arena);
// The memory `name` of a scope; an empty or NULL type searches the four types
// in order. 0; -22 bad arguments or folder unavailable; -2 no file.
int morvek_memory_read(int scope, const char *type, const char *name, morvek_arena_t *arena,
                       morvek_memory_entry_t *out);
// Every readable memory of a scope, types in order, files in directory order.
// 0 (count may be 0); -22 bad arguments or folder unavailable; -12.
int morvek_memory_list(int scope, morvek_arena_t *arena, morvek_memory_list_entry_t **out, size_t *count);
// Writes folder/type/name.md and puts its line into MEMORY.md in place of any
// earlier line of that name. 0; -22 bad type, name or scope; -2 folder
// unavailable; -27 too large; -5 folder not made; else the file writer's code.
// Index failures do not change the result.
int morvek_memory_write(int scope, const char *type, const char *name, const char *description, const char *body);
// Removes the first file of that name (in the given type only, when one is
// given) and its index line; MEMORY.md goes when no line is left. 0; -22 bad
// name or scope; -2 folder unavailable, unknown type or no such file; -5.
int morvek_memory_delete(int scope, const char *type, const char *name);
// The project index, then (after one LF) the global one; NULL when both are
// missing or empty.
const char *morvek_memory_read_index(morvek_arena_t *arena);
// "=== Memory Index ===" with the indexes, then one "\n\n=== Memory: "
// section per memory (project first); NULL when there is no memory.
const char *morvek_memory_prompt_block(morvek_arena_t *arena);
// The index text without the lines of `name` ("- [name](..."), ending in LF
// when not empty, with `line` appended. NULL when out of memory.
char *morvek_memory_index_replace(morvek_arena_t *arena, const char *old_text, size_t old_len, const char *name,
                                  const char *line, size_t line_len, size_t *out_len);

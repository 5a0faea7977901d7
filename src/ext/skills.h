// Skills: named Markdown procedures handed to the model only when the user
// calls them by name. They come from the project's skills folder, the user's,
// and four built-in ones. Nothing here writes a file; a name is checked before
// any file is touched.
#pragma once
#include <stddef.h>

#include "runtime/core/arena.h"

enum {
  MORVEK_SKILL_NAME_MAX = 64,
  MORVEK_SKILL_FILE_MAX = 131072,  // bytes read from one SKILL.md (128 KiB)
  MORVEK_SKILL_DIR_MAX = 1024,     // bytes of a skills folder path
  MORVEK_SKILLS_SCOPE_PROJECT = 0,
  MORVEK_SKILLS_SCOPE_USER = 1
};

// One skill; every string lives in the caller's arena.
struct morvek_skill_t {
  const char *name;         // front matter "name", NULL when unset (the table name for a built-in)
  const char *description;  // or NULL
  const char *whenToUse;    // or NULL
  const char *body;         // text after the front matter, or the built-in text
  const char *path;         // the SKILL.md path, or "<built-in>"
};

// 0; -22 for a missing argument or an invalid name; -2 when no skill has it.
// The project folder's skill hides the user's and a built-in of that name.
int morvek_skills_find(const char *name, morvek_arena_t *arena, morvek_skill_t *out);
// The listing ("- name — description" entries separated by "\n"), or NULL
// when there is nothing to list or memory runs out.
const char *morvek_skills_list(morvek_arena_t *arena);
// The scope's folder into `path` (MORVEK_SKILL_DIR_MAX bytes): the project's
// ".morvek/skills" found upward within the project's folders (else
// "./.morvek/skills"), or the user's under the account's home. 0 or -1.
int morvek_skills_dir(int scope, char *path);
// 0, or -1 when the path is not a regular file, cannot be opened or memory
// runs out. A file over 128 KiB is read cut, with a warning on stderr.
int morvek_skills_load_file(const char *path, morvek_arena_t *arena, morvek_skill_t *out);
// 1 to 64 characters, each an ASCII letter, a digit, '-' or '_'.
bool morvek_skills_valid_name(const char *name);

// ---- Front matter shared by skills and instruction files ---------------------
// A text opening with the line "---" (LF or CRLF) and closed by the next line
// "---". True when both lines are there: `fm` and `fm_len` give the block
// between them, `body` the offset right after the closing line. Otherwise
// false, and the whole text is the body (offset 0).
bool morvek_frontmatter_split(const char *text, size_t len, const char **fm, size_t *fm_len, size_t *body);
// The value of `key` in a front-matter block (NUL-terminated): the first line that starts with
// the key directly followed by ':', leading blanks and tabs and trailing blanks
// and carriage returns removed, quotes kept. "" for an empty value, NULL when
// the key is absent (or memory runs out).
const char *morvek_frontmatter_get(const char *fm, const char *key, morvek_arena_t *arena);

// The memory and skill subcommands: print the memory index, list skills,
// print a skill's body, or print the prompt a skill run would send. Nothing
// is written and nothing reaches a model.
#include <stdio.h>
#include <string.h>

#include "cli/dispatch.h"
#include "cli/reports.h"
#include "ext/memory.h"
#include "ext/skills.h"
#include "runtime/core/arena.h"
#include "runtime/core/short_run.h"

enum { SKILL_INPUT_MAX = 4096 };

void morvek_cli_defuse_markers(char *text, size_t length) {
  if (!text) return;
  for (size_t i = 0; i + 4 <= length; i++) {
    bool line_start = i == 0 || text[i - 1] == '\n' || text[i - 1] == '\r';
    if (line_start && memcmp(text + i, "=== ", 4) == 0) memset(text + i, '_', 3);
  }
}

int morvek_cli_memory_main(const morvek_cli_opts_t *, int argc, char **argv, int wi) {
  const char *verb = morvek_cli_verb_arg(argc, argv, wi, 1);
  if (verb && !morvek_streq(verb, "list")) return MORVEK_CLI_NOT_SUBCOMMAND;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return 70;
  const char *index = morvek_memory_read_index(arena.get());
  if (index)
    printf("%s\n", index);
  else
    fputs("(no memory index)\n", stdout);
  return 0;
}

// A copy of `text` with its markers defused; the text itself when no copy
// can be made.
static const char *defused(morvek_arena_t *arena, const char *text) {
  size_t n = strlen(text);
  char *copy = static_cast<char *>(morvek_arena_alloc(arena, n + 1));
  if (!copy) return text;
  memcpy(copy, text, n + 1);
  morvek_cli_defuse_markers(copy, n);
  return copy;
}

// The arguments after the name up to the first missing or option-like one,
// joined by blanks; cut after the last whole argument that fits.
static void join_input(int argc, char **argv, int first, char out[SKILL_INPUT_MAX]) {
  size_t len = 0;
  out[0] = '\0';
  for (int i = first; i < argc && argv[i] && argv[i][0] != '-'; i++) {
    size_t n = strlen(argv[i]) + (len ? 1 : 0);
    if (len + n >= SKILL_INPUT_MAX) {
      fprintf(stderr, "morvek skill: arguments exceeded %d bytes and were truncated\n", SKILL_INPUT_MAX);
      return;
    }
    if (len) out[len++] = ' ';
    memcpy(out + len, argv[i], strlen(argv[i]) + 1);
    len += strlen(argv[i]);
  }
}

int morvek_cli_skill_main(const morvek_cli_opts_t *, int argc, char **argv, int wi) {
  const char *verb = morvek_cli_verb_arg(argc, argv, wi, 1);
  const char *name = morvek_cli_verb_arg(argc, argv, wi, 2);
  if (!verb || morvek_streq(verb, "list")) {
    morvek_arena_ptr arena(morvek_arena_new(0));
    const char *list = arena ? morvek_skills_list(arena.get()) : nullptr;
    if (list)
      printf("%s\n", list);
    else
      fputs("(no skills found)\n", stdout);
    return 0;
  }
  bool run = morvek_streq(verb, "run");
  if ((!run && !morvek_streq(verb, "show")) || !name) return MORVEK_CLI_NOT_SUBCOMMAND;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return 70;
  morvek_skill_t skill = {};
  int rc = morvek_skills_find(name, arena.get(), &skill);
  if (rc == -22) {
    fprintf(stderr, "morvek skill: invalid name '%s' (allowed: [a-zA-Z0-9_-]{1,64})\n", name);
    return 2;
  }
  if (rc != 0) {
    fprintf(stderr, "morvek skill: '%s' not found\n", name);
    return 2;
  }
  const char *body = defused(arena.get(), skill.body ? skill.body : "");
  if (!run) {
    printf("%s\n", body);
    return 0;
  }
  char input[SKILL_INPUT_MAX];
  join_input(argc, argv, wi + 3, input);
  printf("[skill: %s]\n%s\n\nUser input: %s\n", skill.name && *skill.name ? skill.name : name, body,
         defused(arena.get(), input));
  return 0;
}

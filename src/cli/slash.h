// Slash commands of the REPL: the registry of command rows, the dispatcher
// that finds a row by its exact name, /help with its groups, long texts and
// near-miss suggestion, and the offer made for an unknown command. The
// registry holds pointers to rows that outlive it; it never copies or frees.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

enum {
  MORVEK_ERR_SLASH_UNKNOWN = -1501,  // the line names no registered command
  MORVEK_SLASH_MAX = 64,
  MORVEK_SLASH_NAME_MAX = 63         // longer names are cut before the lookup
};

typedef int (*morvek_slash_handler_fn)(const char *args, intptr_t extra);

struct morvek_slash_cmd_t {
  const char *name;         // without "/"
  const char *args;         // argument hint for /help ("" for none)
  const char *description;  // one line
  morvek_slash_handler_fn handler;  // 1 leaves the REPL
};

// 0, or -1 for a NULL row or name, or when 64 rows are registered. A row
// whose name is registered already takes over that slot (same place).
int morvek_cli_slash_register(const morvek_slash_cmd_t *row);
// The handler's result, or MORVEK_ERR_SLASH_UNKNOWN. The name runs from after
// "/" to the first blank (a tab does not end it), cut to 63 bytes; the
// handler gets the rest with leading blanks skipped.
int morvek_cli_slash_dispatch(const char *line, intptr_t extra);
// Calls fn("/" + name, user, index) for each registered row, in order.
void morvek_cli_slash_foreach_name(void (*fn)(const char *name, void *user, int index), void *user);
// The registered rows, in order (count stored when given).
const morvek_slash_cmd_t *const *morvek_cli_slash_rows(size_t *count);
// Forgets every row (tests).
void morvek_cli_slash_reset(void);

// help, ?, exit, quit, in this order. 0.
int morvek_cli_slash_register_builtin(void);
// Fills the handler slots of the 35 other rows and registers them in table
// order; the result of the last registration.
int morvek_cli_slash_register_defaults(void);

int morvek_cli_slash_quit(const char *args, intptr_t extra);
int morvek_cli_slash_help(const char *args, intptr_t extra);
// The grouped command list of /help.
void morvek_cli_slash_print_groups(FILE *out, int tty);
// Levenshtein distance of the first 32 bytes of each.
int morvek_cli_slash_distance(const char *a, const char *b);
// The long help of a command name, or NULL.
const char *morvek_cli_slash_long_help(const char *name);

// The REPL's question for an unknown command: 1 "Send as prompt", else 0.
// Without a terminal on all three streams it only prints the line on stderr.
// Left unanswered for 30 s it cancels.
int morvek_repl_unknown_command(const char *line);

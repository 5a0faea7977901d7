// What the model can call, as the tools subcommand and /tools show it: the
// grouped list, one tool's details and the schema pretty-printer. Reads the
// tool registry only.
#pragma once
#include <stddef.h>
#include <stdio.h>

struct morvek_tool_def_t;

// /tools and the list form of the subcommand: leading blanks and tabs of
// `args` skipped; nothing left prints the list, anything else is taken whole
// as a tool name ("No such tool: NAME" on stdout when unknown). 0.
int morvek_cli_tools_command(const char *args);
// The grouped list of every non-hidden tool, unavailable ones included.
void morvek_tools_print_list(void);
// The details of one tool: 1 when printed, 0 when no tool has that name.
int morvek_tools_print_details(const char *name);
// The record's mcp byte; 0 for NULL.
int morvek_tool_is_mcp(const morvek_tool_def_t *tool);
// Pretty-prints a JSON text, two blanks per level starting at `indent`
// levels; nothing when either is NULL.
void morvek_tools_print_schema(FILE *stream, const char *json, int indent);
// Copies `src` (NULL: empty) into `dst` of `size` bytes; a text that does not
// fit ends in "..." after as many whole UTF-8 characters as fit (with
// `size` <= 4 the first size - 1 bytes).
void morvek_cli_ellipsize(const char *src, char *dst, size_t size);

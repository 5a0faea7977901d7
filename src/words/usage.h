// The program's help: the global usage, the version line and the help table
// keyed by subcommand or applet word. Printers only write to the stream they
// are given; what happens after printing is the caller's decision.
#pragma once
#include <stdio.h>

#include "words/version.h"

// Options summary and the sorted word list; `program` NULL means "morvek".
void morvek_cli_print_usage(FILE *stream, const char *program);
// "morvek VERSION (built DATE)\n", both from words/version.h.
void morvek_cli_print_version(FILE *stream);
// That word's help text with `program` (NULL: "morvek") for every %s. 0 when
// printed, also for "parallel", which prints nothing (its applet has its own
// help); -1 for a NULL stream or name, an empty name or a word without text.
int morvek_cli_print_subcommand_help(FILE *stream, const char *program, const char *name);

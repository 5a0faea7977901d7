// The parallel command: its command line, input files and inline sources.
// The job engine itself lives in lib/parallel.
#pragma once
#include <stddef.h>

// A growable list of heap-copied items, always NULL-terminated.
struct morvek_parallel_cmd_source_t {
  char **items;
  size_t count;
  size_t capacity;
};

// The entry, morvek_parallel_main, is declared with the other applets'
// (applets/applets.h); it ignores the global options.
// Appends a heap copy of text (NULL counts as ""). 0 or -12.
int morvek_parallel_source_add(morvek_parallel_cmd_source_t *source, const char *text);
void morvek_parallel_source_free(morvek_parallel_cmd_source_t *source);
// Appends a file's items: lines (a trailing "\r" dropped too), or NUL-cut
// pieces of a regular file in NUL mode. 0, -1 (cannot open or read), -12.
int morvek_parallel_read_file(const char *path, morvek_parallel_cmd_source_t *source, bool null_sep);
// The value of a jobs option: empty or NULL gives the processor count; "N%"
// that share of it (0 meaning unlimited); negative the processor count;
// at most 100000.
int morvek_parallel_parse_jobs(const char *text, int processors);
// Appends to a growable heap string (128 bytes first, then 256 and doubling);
// a failed allocation leaves the text as it was.
void morvek_parallel_str_append(char **text, const char *piece);

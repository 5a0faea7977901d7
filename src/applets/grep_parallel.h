// grep's search of one large file with several threads (internal to the
// grep applet). It either gives the whole file's answer, exactly what the
// one-thread search of the same text gives, or hands it back with nothing
// printed.
#pragma once
#include <stddef.h>
#include <stdio.h>

#include "applets/grep.h"

enum {
  MORVEK_GREP_PAR_DONE = 0,     // *result and *binary hold the answer; text lines are written
  MORVEK_GREP_PAR_DECLINED = 1  // nothing printed: search the text the usual way
};

// Files of at least this many bytes go to the parallel search (fewer when
// the matcher runs on every record).
size_t morvek_grep_parallel_from(const morvek_grep_matcher_t *m);

// Searches text[0, size), the whole content of the file `path`. *binary says
// it holds a NUL (under the rules of the binary check); then *result only
// says whether a record matched, and nothing was written.
int morvek_grep_parallel_search(const char *text, size_t size, const char *path, const morvek_grep_opts_t *o,
                              const morvek_grep_matcher_t *m, FILE *out, int first_file,
                              morvek_grep_result_t *result, bool *binary);

// For tests: the size from which files go parallel (also for a matcher run
// on every record, when smaller than that one's own), the bytes of one slice
// (0: from the size), the number of threads (0: from the processors the
// process may use), and the output held before it goes back (0: 32 MiB).
void morvek_grep_parallel_tune(size_t from, size_t slice, int threads, size_t held_cap = 0);

// The diff applet's options and comparison steps, shared with zdiff, which
// rebuilds an argument vector and calls morvek_diff_main. Results are exit
// statuses: 0 no differences, 1 differences, 2 trouble.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "diff/diff.h"

// Output formats.
enum {
  MORVEK_DIFF_FMT_NORMAL = 0,
  MORVEK_DIFF_FMT_UNIFIED = 1,
  MORVEK_DIFF_FMT_CONTEXT = 2,
  MORVEK_DIFF_FMT_ED = 3,
  MORVEK_DIFF_FMT_RCS = 4,
  MORVEK_DIFF_FMT_IFDEF = 5
};

// One run's options (on the caller's stack).
struct morvek_diff_opts_t {
  int32_t context_lines;
  int32_t brief;
  int32_t colour;
  int32_t new_file;
  int32_t unidirectional;
  int32_t recursive;
  int32_t output_format;  // MORVEK_DIFF_FMT_*
  int32_t tab_size;
  int32_t binary;         // accepted, changes nothing
  int32_t text;
  int32_t minimal;        // accepted, changes nothing
  morvek_diff_norm_opts_t norm;
  const char *old_label, *new_label;
  morvek_diff_filter_opts_t filter;
  const char *ifdef_name;
  int32_t formats_given;
  const char *old_group_fmt, *new_group_fmt, *changed_group_fmt, *unchanged_group_fmt;
  const char *line_fmt, *old_line_fmt, *new_line_fmt, *unchanged_line_fmt;
  char **exclude;
  size_t exclude_count;
  int32_t report_identical;
  int32_t show_function;
  int32_t show_function_line;
  // Operands named on the command line that are devices or pipes (/dev/null,
  // /dev/stdin, /dev/fd/N, a FIFO) are read whole, as standard input is;
  // off in a directory walk, which keeps its own rules.
  int32_t whole_specials;
};

// The applet: argv[0] is the applet word.
int morvek_diff_main(int argc, char **argv);

// Compares two inputs. A side given as a text (standard input) is not read
// from disk; a side with a NULL path that is no text is the empty file.
int morvek_diff_file_pair(const char *old_path, const char *old_text, size_t old_len, bool old_is_text,
                          const char *new_path, const char *new_text, size_t new_len, bool new_is_text,
                          const char *old_name, const char *new_name, const morvek_diff_opts_t *opts);
// Walks two directory trees (rel is the path below both roots, "" at the top).
int morvek_diff_dirs(const char *old_dir, const char *new_dir, const char *rel, const morvek_diff_opts_t *opts,
                     bool *differences);
// Walks a directory whose counterpart is missing; side 0: it is the old side.
int morvek_diff_dir_one_side(const char *dir, const char *missing, int side, const morvek_diff_opts_t *opts,
                             bool *differences);

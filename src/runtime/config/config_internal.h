// Helpers shared by the configuration files' readers and writers (not a
// public interface). Lines are always taken whole: a line longer than the
// buffer is skipped entirely, never split into a second line.
#pragma once
#include <stddef.h>
#include <stdio.h>

#include <string>
#include <string_view>

namespace morvek_cfg {

// Reads the next line (without its line feed) into buf of
// MORVEK_CONFIG_LINE_MAX bytes. 1 with a line, 0 at end of file. A longer
// line is skipped whole and *too_long set (the caller may warn); reading goes
// on with the next line.
int read_line(FILE *f, char *buf, size_t cap, bool *too_long);

// Warning for a line skipped for its length (once per line, on stderr).
void warn_long_line(const char *path, int line_no);

std::string_view trim_left(std::string_view s);   // spaces and tabs
std::string_view trim_right(std::string_view s);  // spaces, tabs, CR, LF
inline std::string_view trim(std::string_view s) { return trim_right(trim_left(s)); }

// The path argument or the default path.
inline const char *path_or_default(const char *path);

// Creates the folder of `path` (mode 0700). 0 or MORVEK_CONFIG_EMKDIR.
int make_parent_dir(const char *path);

// Replaces the file with `text` through the atomic writer, flushed to disk.
// 0 or MORVEK_CONFIG_EWRITE.
int replace_file(const char *path, const std::string &text);

// True when s contains a line feed or carriage return.
bool has_line_break(std::string_view s);

// Copies text into a field of capacity cap (cut to cap - 1).
void copy_field(char *field, size_t cap, std::string_view text);

// fopen for reading: the stream, or NULL with *rc -1010 (missing) or -1011.
FILE *open_read(const char *path, int *rc);

}  // namespace morvek_cfg

#include "runtime/config/config.h"

inline const char *morvek_cfg::path_or_default(const char *path) {
  return (path && *path) ? path : morvek_config_path();
}

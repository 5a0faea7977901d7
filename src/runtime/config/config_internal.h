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

// fopen for reading: the stream, or NULL with *rc -1010 (missing) or -1011
// (also for a file that is not trusted, see file_trusted).
FILE *open_read(const char *path, int *rc);

// The whole file without the trust check (the project's settings, which have
// their own trust rule). As morvek_config_read_file otherwise.
int read_file_unchecked(const char *path, char **text, size_t *len);

// The path itself, or the target when the path is a symbolic link.
std::string resolve_target(const char *path);

// False, with one warning line per file, for a file of the user's
// configuration that another user could have written: owned by someone
// other than the user or root (the link too, for a link), writable by
// others, or in a folder others may write without the sticky bit. A
// group-writable file passes with a warning. A missing file passes.
bool file_trusted(const char *path);

// Held by the outermost operation of every writer of the user's file: a
// process-wide recursive lock and a flock on "<target>.lock", both waited
// for at most 5 s. rc() is 0, or -1012 after a warning (locked elsewhere,
// or the file is not trusted, so nothing from it is ever rewritten).
class write_lock {
 public:
  explicit write_lock(const char *path);
  ~write_lock();
  write_lock(const write_lock &) = delete;
  write_lock &operator=(const write_lock &) = delete;
  int rc() const { return rc_; }

 private:
  int rc_ = 0;
  bool held_ = false;
};

}  // namespace morvek_cfg

#include "runtime/config/config.h"

inline const char *morvek_cfg::path_or_default(const char *path) {
  return (path && *path) ? path : morvek_config_path();
}

// The applets' shared library: a table-driven option parser, the one
// "LABEL: message" printer, the output-replacement helper (a private
// temporary beside the target, renamed into place only once complete) and
// the whole-input reader. Applets keep their own texts and rules; this file
// only carries the common work, and never prints on an applet's behalf except
// through the message route the applet names.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>

#include <string>

// ---- Options ----------------------------------------------------------------

// How an option finds its value. "Attached" is the rest of the word after a
// letter (-A5) or the text after "=" of a long name (--after-context=5).
enum morvek_applet_arg_t : unsigned char {
  MORVEK_ARG_NONE,             // a flag; "--name=v" is MORVEK_OPTS_EVALUE
  MORVEK_ARG_REQUIRED,         // attached, else the next word whatever it is
  MORVEK_ARG_REQUIRED_NODASH,  // attached, else the next word unless it starts with "-"
  MORVEK_ARG_EQ_ONLY,          // long names: only "--name=v"; without it the value is NULL
  MORVEK_ARG_ATTACHED,         // letters: only the rest of the word (-iSUF), "" when none
  MORVEK_ARG_OPTIONAL_NODASH,  // attached, else the next word unless it starts with "-", else NULL
  MORVEK_ARG_DIGITS,           // a word of digits after one "-" (-NUM); the value is the digits
};

// One row: an option's exact spelling (never an abbreviation) and its id.
// A row has either a letter or a long name; an option with both is two rows
// (often with one id). A long name of one letter ("--x") is a long name.
// The name is held inline, so the applets' tables need no relocation at
// start-up (a longer name fails to compile rather than being cut).
struct morvek_applet_opt_t {
  int id;
  char letter;        // "-X"; 0 for a long name or a digit row
  char name[26];      // "--name"; "" for a letter or a digit row
  unsigned char arg;  // morvek_applet_arg_t
};

// Parser switches (the default: no bundles, "--" is an ordinary word,
// operands and options mixed, "-" alone an operand).
enum {
  MORVEK_OPTS_BUNDLE = 1,            // "-abc" is -a -b -c; a value letter takes the rest
  MORVEK_OPTS_DASHDASH = 2,          // "--" ends the options
  MORVEK_OPTS_STOP_AT_OPERAND = 4,   // the first operand ends the options
  MORVEK_OPTS_DASH_IS_OPTION = 8,    // every word starting with "-" is an option ("-" included)
  MORVEK_OPTS_WORD_NAMES = 16,       // "-name" is the whole-word long name (no bundles, no attached value)
};

// Results of morvek_applet_opts_next.
enum {
  MORVEK_OPTS_END = 0,       // no words left
  MORVEK_OPTS_OPTION = 1,    // r.row, r.value
  MORVEK_OPTS_OPERAND = 2,   // r.text
  MORVEK_OPTS_EUNKNOWN = -1,  // no row: r.text the word, r.letter the letter in a bundle
  MORVEK_OPTS_EMISSING = -2,  // r.row needs a value that is not there
  MORVEK_OPTS_EVALUE = -3,    // r.row is a flag given "=value" (r.value)
};

struct morvek_applet_opts_t {
  int argc = 0;
  char **argv = nullptr;
  const morvek_applet_opt_t *rows = nullptr;
  size_t count = 0;
  unsigned flags = 0;
  int index = 1;                 // the next word
  const char *bundle = nullptr;  // inside a bundle: the next letter
  bool ended = false;            // after "--", the stop rule or morvek_applet_opts_stop
};

struct morvek_applet_opt_result_t {
  const morvek_applet_opt_t *row = nullptr;
  const char *value = nullptr;
  const char *text = nullptr;  // the operand, or the word the option or error came from
  char letter = 0;             // the letter, when the option was a letter
};

// Starts parsing argv[1..argc) (argv[0] is the applet's word).
void morvek_applet_opts_init(morvek_applet_opts_t *p, int argc, char **argv, const morvek_applet_opt_t *rows,
                             size_t count, unsigned flags);
// The next option, operand or error (see the results above). After an error
// the parser stands on the next word, so a caller may go on.
int morvek_applet_opts_next(morvek_applet_opts_t *p, morvek_applet_opt_result_t *r);
// Every word after the current one is an operand (an applet's own rule, as
// sed's: the word after the script word ends the options).
void morvek_applet_opts_stop(morvek_applet_opts_t *p);
// The whole-word parsers' help rule: of the rows with `help_id` only "-h"
// and "--help" are options, and no other word may have two dashes. The
// result, with such a word turned into MORVEK_OPTS_EUNKNOWN.
int morvek_applet_word_help_rule(int rc, const morvek_applet_opt_result_t *r, int help_id);

// ---- Messages ---------------------------------------------------------------

// Where an applet's messages go: plain stdio, or the terminal layer (which
// keeps its own colour and locale handling).
enum morvek_applet_route_t { MORVEK_APPLET_STDIO = 0, MORVEK_APPLET_TERM = 1 };

// Writes "LABEL: " and the formatted text to standard error on the route;
// a NULL label writes the text alone.
void morvek_applet_msg(int route, const char *label, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void morvek_applet_vmsg(int route, const char *label, const char *fmt, va_list ap);

// ---- Output replacement -----------------------------------------------------

// Temporary names beside the target.
enum morvek_applet_temp_pattern_t {
  MORVEK_APPLET_TEMP_PID = 0,     // "<target>.morvek-tmp-<pid>", then ".<n>" on a clash (100 tries)
  MORVEK_APPLET_TEMP_RANDOM = 1,  // "<target>.morvek-sed-XXXXXX" (random letters)
};

struct morvek_applet_temp_t;
void morvek_applet_temp_discard(morvek_applet_temp_t *t);

// A temporary still present when its record goes out of scope is removed.
struct morvek_applet_temp_t {
  std::string path;        // empty when no temporary exists
  int fd = -1;
  FILE *stream = nullptr;  // after morvek_applet_temp_stream: owns fd
  morvek_applet_temp_t() = default;
  morvek_applet_temp_t(const morvek_applet_temp_t &) = delete;
  morvek_applet_temp_t &operator=(const morvek_applet_temp_t &) = delete;
  ~morvek_applet_temp_t() { morvek_applet_temp_discard(this); }
};

// Creates the temporary with O_CREAT|O_EXCL (never following a link) and mode
// 0600. 0, or -errno (-EEXIST after the tries).
int morvek_applet_temp_create(const std::string &target, int pattern, morvek_applet_temp_t *t);
// Opens a binary stdio stream on the temporary. 0, or -errno (the temporary
// stays; discard it).
int morvek_applet_temp_stream(morvek_applet_temp_t *t);
// Closes and removes the temporary; safe to call twice.
// Flushes the stream (a stream error counts as EIO), sets `mode` (its 07777
// bits), optionally fsyncs (EINVAL, a file system without fsync, is no
// failure) and closes; the temporary stays for the rename. 0 or -errno
// (closed either way).
int morvek_applet_temp_close(morvek_applet_temp_t *t, mode_t mode, bool sync);
// Renames the closed temporary over `target`. 0, or -errno with the
// temporary left for the caller's message and discard.
int morvek_applet_temp_commit(morvek_applet_temp_t *t, const char *target);
// As morvek_applet_temp_commit, but never over an existing entry (an output
// that appeared since the caller looked): renameat2 with RENAME_NOREPLACE,
// or a hard link and an unlink where the file system lacks it. -EEXIST then.
int morvek_applet_temp_commit_noreplace(morvek_applet_temp_t *t, const char *target);

// ---- A closed standard output -----------------------------------------------

// The dispatcher marks a run of an applet as its own process; code running
// inside the agent never is.
void morvek_applet_set_standalone(bool on);
// A write to standard output failed with `err`. When the reader went away
// (EPIPE) in a standalone run, every temporary the run still owns is removed
// and the process ends by SIGPIPE's default action, printing nothing, as the
// system tools do (status 141 under pipefail); otherwise it returns.
void morvek_applet_stdout_failed(int err);
// The same check for a stream: when it is standard output and carries an
// error, with `err` the errno of the failed write.
void morvek_applet_check_stdout(FILE *f, int err);
// Files of the run made some other way (zdiff's decoded operands), removed
// as the run's temporaries are when a closed output ends it; untrack once the
// file is gone.
void morvek_applet_track_path(const std::string &path);
void morvek_applet_untrack_path(const std::string &path);

// An applet that writes files ignores SIGXFSZ: past a file-size limit the
// write fails with EFBIG and its error path removes the temporary and keeps
// the input, where the signal's default action would kill it mid-write.
void morvek_applet_ignore_file_size_limit(void);

// ---- Whole input ------------------------------------------------------------

// Results of morvek_applet_read_all besides 0.
enum {
  MORVEK_APPLET_READ_EIO = -1,    // a read failed (errno kept in *err)
  MORVEK_APPLET_READ_EINTR = -2,  // the interrupt flag was raised
  MORVEK_APPLET_READ_ENOMEM = -3,
};

// Reads `fd` to its end into *out (replaced), starting with a buffer of
// `first` bytes and doubling; the interrupt flag is polled after each read.
// No cap beyond a failed allocation. On EINTR or an error *out keeps what
// came. 0, or one of the codes above (with *err the errno of a failed read).
int morvek_applet_read_all(int fd, size_t first, std::string *out, int *err);

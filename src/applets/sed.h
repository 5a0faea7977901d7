// The sed applet's shared records: the compiled script (a tree of commands
// with their addresses) and the state of one run. The parser builds the tree
// once before any input is read; the executor never changes its shape.
#pragma once
#include <stddef.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/text/regex.h"

enum {
  MORVEK_SED_ADDR_NONE = 0,
  MORVEK_SED_ADDR_LINE = 1,
  MORVEK_SED_ADDR_LAST = 2,
  MORVEK_SED_ADDR_REGEX = 3,
  MORVEK_SED_ADDR_STEP = 4,
  MORVEK_SED_ADDR_PLUS = 5
};

struct morvek_sed_addr_t {
  int type;
  long value;  // line number, first line of a step, or N of "+N"
  long step;
  int negate;  // "!" on the only address of a one-address command
  morvek_regex_t *re;  // NULL for "//": the last expression applied
};

// Command kinds.
enum {
  MORVEK_SED_BLOCK = 1, MORVEK_SED_S = 2, MORVEK_SED_D = 3, MORVEK_SED_P = 4, MORVEK_SED_EQ = 5,
  MORVEK_SED_N = 6, MORVEK_SED_NN = 7, MORVEK_SED_A = 8, MORVEK_SED_I = 9, MORVEK_SED_C = 10,
  MORVEK_SED_Y = 11, MORVEK_SED_W = 12, MORVEK_SED_R = 13, MORVEK_SED_RR = 14, MORVEK_SED_WW = 15,
  MORVEK_SED_B = 16, MORVEK_SED_T = 17, MORVEK_SED_LABEL = 18, MORVEK_SED_Q = 19, MORVEK_SED_QQ = 20,
  MORVEK_SED_G = 21, MORVEK_SED_GG = 22, MORVEK_SED_H = 23, MORVEK_SED_HH = 24, MORVEK_SED_X = 25,
  MORVEK_SED_L = 26, MORVEK_SED_DD = 28, MORVEK_SED_PP = 29, MORVEK_SED_TT = 30, MORVEK_SED_Z = 31,
  MORVEK_SED_F = 32, MORVEK_SED_E = 33
};

struct morvek_sed_cmd_t {
  int kind;
  morvek_sed_addr_t *a1, *a2;
  morvek_sed_cmd_t *next;
  morvek_sed_cmd_t *first_child, *last_child;
  int in_range;
  long range_end;  // line that ends a "+N" range
  int negate;
  const char *text;  // a, i, c, e; label of b, t, T, :; file name of r, R, w, W
  size_t text_len;
  FILE *stream;  // w, W, s///w (opened while parsing), R (opened on first use)
  int owns_stream;  // this command opened the stream (others naming the file share it)
  int exit_code;
  unsigned char ymap[256];
  // s
  morvek_regex_t *re;   // NULL for "s//": the last expression applied
  const char *pattern;  // expression text after escapes were read
  int literal;          // the expression is plain bytes: matched with memmem
  const char *repl;
  size_t repl_len;
  int global, print, icase, occurrence, eval;
};

struct morvek_sed_queue_t {
  const char *text;
  size_t len;
  int raw;  // 1: written without a terminator
};

struct morvek_sed_state_t {
  morvek_arena_t *arena;
  morvek_sed_cmd_t *program;
  FILE *in;
  const char *file_name;
  long line;
  std::string ps, hs;
  int last_line;
  int autoprint;
  FILE *out;
  int exit_code, quit;
  int null_data, separate;
  int substituted;
  morvek_sed_cmd_t *target;
  int file_count, file_index;
  int wrap;
  morvek_sed_queue_t queue[64];
  int queued;
  char *linebuf;  // getdelim's buffer, reused for every record
  size_t linecap;
  int read_error;   // errno of a failed read of the current input, else 0
  int interrupted;  // the cycle stopped on the interrupt flag
  const morvek_regex_t *last_re;  // the last expression applied, for "//"
  int no_previous_re;             // "//" met before any expression was applied
  int chomped = 1;     // the pattern space's record was read with its terminator
  int hs_chomped = 1;  // the same for the hold space (copied, swapped and joined with it)
  // Streams that owe a terminator: a record read without one was written
  // without one; the next write to the same stream writes it first.
  std::vector<FILE *> owed;
};

// The run forgets what it owed a stream that is now closed.
void morvek_sed_stream_closed(morvek_sed_state_t *st, FILE *f);

// Appends one script piece and a newline.
void morvek_sed_append_script(std::string *buffer, const char *text, size_t length);
// Parses the whole script into *program (in the arena). 0, or -1 after a
// message (nothing printed when memory ran out).
int morvek_sed_parse(const char *script, size_t length, int extended, morvek_arena_t *arena,
                     morvek_sed_cmd_t **program);
// Closes the files and frees the expressions a parsed program holds.
void morvek_sed_release(morvek_sed_cmd_t *program);

// 1 when a record was read into the pattern space, 0 at the end of the input.
int morvek_sed_read_record(morvek_sed_state_t *st);
// Runs the read-execute-print cycle over the current input (st->in).
void morvek_sed_run_input(morvek_sed_state_t *st);

// Whole file ("-" is standard input) in the arena, NUL-terminated; NULL on failure.
char *morvek_sed_read_file(const char *path, size_t *length_out, morvek_arena_t *arena);


// Line editor of the REPL: single- and multi-line editing on a raw-mode
// terminal with UTF-8 aware movement, a kill buffer, history browsing and
// reverse search, Tab completion through a callback, a grey hint, bracketed
// paste, a continuation prompt after a trailing backslash, Shift-Tab mode
// cycling and a second input descriptor (the live mirror). Off a terminal it
// reads one plain line. It never leaves the terminal in raw mode after a read.
#pragma once
#include <stddef.h>

#include "runtime/core/arena.h"

struct morvek_session_t;

// Key codes above the byte range, as the escape decoder gives them.
enum {
  MORVEK_KEY_UP = 256,
  MORVEK_KEY_DOWN = 257,
  MORVEK_KEY_LEFT = 258,
  MORVEK_KEY_RIGHT = 259,
  MORVEK_KEY_HOME = 260,
  MORVEK_KEY_END = 261,
  MORVEK_KEY_DELETE = 262,
  MORVEK_KEY_WORD_LEFT = 272,
  MORVEK_KEY_WORD_RIGHT = 273,
  MORVEK_KEY_DELETE_WORD = 274,
  MORVEK_KEY_NEWLINE = 275,
  MORVEK_KEY_SHIFT_TAB = 276,
  MORVEK_KEY_PASTE_START = 277,
  MORVEK_KEY_PASTE_END = 278,
  MORVEK_KEY_ESC = 279
};

enum {
  MORVEK_LINEEDIT_HISTORY_MAX = 1000,
  MORVEK_LINEEDIT_KILL_MAX = 4096,  // kill buffer bytes, NUL included
  MORVEK_LINEEDIT_QUERY_MAX = 512   // reverse-search query bytes, NUL included
};

// Results of the key dispatcher.
enum {
  MORVEK_LINEEDIT_CONTINUE = 0,
  MORVEK_LINEEDIT_ACCEPT = 1,
  MORVEK_LINEEDIT_ABORT = -1,
  MORVEK_LINEEDIT_SEARCH = 2
};

// Stores in *matches_out a NULL-terminated list of replacements for `word`
// (owned by the callback, valid until the word changes) or NULL for none.
typedef void (*morvek_lineedit_complete_fn)(const char *buffer, size_t cursor, const char *word,
                                            char ***matches_out, void *user_data);
typedef void (*morvek_lineedit_redraw_fn)(void *user_data);

struct morvek_lineedit_t {
  char *buffer;  // always NUL-terminated once allocated
  size_t length;
  size_t capacity;
  size_t cursor;  // byte offset on a character boundary
  char **history;  // oldest first
  int history_count;
  int history_capacity;
  int history_index;  // -1 live line; 0 newest shown, 1 the one before ...
  char *stash;        // the live line while browsing
  size_t stash_length, stash_capacity;
  char kill_buffer[MORVEK_LINEEDIT_KILL_MAX];
  size_t kill_length;
  char *history_path;
  morvek_lineedit_complete_fn complete_fn;
  void *complete_data;
  int interactive;  // standard input was a terminal at creation
  int paste_mode;
  int rows_drawn;
  int cursor_row;
  int prompt_width;
  int screen_rows;
  int last_height;
  volatile int resize_pending;
  int resized_while_waiting;
  int *cancel_flag;
  int *mode;
  morvek_lineedit_redraw_fn redraw_hook;
  void *redraw_data;
  int input_fd;
  int redraw_pending;
  morvek_session_t *session;
  char *hint;
  int hint_hidden;
  char *completion_word;
  char **completion_matches;
  int completion_count;
  int completion_presses;
  // How many of the history entries were read from the file (the save
  // merges the file's newer entries before this run's own).
  int history_loaded;
  // Current prompt and the continuation flag of the read in progress.
  const char *current_prompt;
  const char *caller_prompt;
  int continuation;
};

// The layout of the buffer at a width: total rows, cursor and end positions.
struct morvek_lineedit_layout_t {
  int rows;
  int cursor_row, cursor_col;
  int end_row, end_col;
};

// A NULL path means "$HOME/.local/share/morvek/history" ("/tmp" without HOME).
// NULL when memory runs out. Does not load the history.
morvek_lineedit_t *morvek_lineedit_new(const char *history_path);
void morvek_lineedit_free(morvek_lineedit_t *ed);
// Switches the terminal modes the editor keeps for its whole life (bracketed
// paste) on again, after a child program that owned the terminal may have
// switched them off. Nothing without a terminal.
void morvek_lineedit_restore_modes(morvek_lineedit_t *ed);
// The line in `arena` ("" for an empty line) or NULL for end of input,
// cancellation or a NULL argument. May hold newlines.
char *morvek_lineedit_read(morvek_lineedit_t *ed, const char *prompt, morvek_arena_t *arena);

void morvek_lineedit_set_session(morvek_lineedit_t *ed, morvek_session_t *session);
void morvek_lineedit_set_completion(morvek_lineedit_t *ed, morvek_lineedit_complete_fn fn, void *user_data);
void morvek_lineedit_set_mode_ptr(morvek_lineedit_t *ed, int *mode);
void morvek_lineedit_set_cancel_flag(morvek_lineedit_t *ed, int *flag);
void morvek_lineedit_set_redraw_hook(morvek_lineedit_t *ed, morvek_lineedit_redraw_fn fn, void *user_data);
void morvek_lineedit_set_input_fd(morvek_lineedit_t *ed, int fd);
void morvek_lineedit_mark_resized(morvek_lineedit_t *ed);

void morvek_lineedit_set_hint(morvek_lineedit_t *ed, const char *text);
const char *morvek_lineedit_hint(const morvek_lineedit_t *ed);
const char *morvek_lineedit_get_hint(const morvek_lineedit_t *ed);
const char *morvek_lineedit_visible_hint(const morvek_lineedit_t *ed);
void morvek_lineedit_clear_hint(morvek_lineedit_t *ed);
void morvek_lineedit_drop_hint(morvek_lineedit_t *ed);
// 1 when the hint was appended, -1 out of memory, else 0.
int morvek_lineedit_accept_hint(morvek_lineedit_t *ed);
int morvek_lineedit_take_hint(morvek_lineedit_t *ed);
int morvek_lineedit_prompt_width(const morvek_lineedit_t *ed);

// Direct editing (tests and tools).
const char *morvek_lineedit_contents(const morvek_lineedit_t *ed, size_t *length, size_t *cursor);
void morvek_lineedit_reset(morvek_lineedit_t *ed);
int morvek_lineedit_insert(morvek_lineedit_t *ed, const char *text);  // 0, or -1 out of memory
void morvek_lineedit_backspace(morvek_lineedit_t *ed);
// Runs the key dispatcher with the prompt "> ": MORVEK_LINEEDIT_*.
int morvek_lineedit_feed_key(morvek_lineedit_t *ed, int key);
void morvek_lineedit_layout(const char *prompt, const char *text, size_t length, size_t cursor, int width,
                            morvek_lineedit_layout_t *out);
size_t morvek_lineedit_offset_at(const char *prompt, const char *text, size_t length, int width, int row,
                                 int col);
size_t morvek_lineedit_row_start(const char *prompt, const char *text, size_t length, int width, int row);
// The key of a CSI parameter text (what follows "ESC ["), 0 when unknown.
int morvek_lineedit_decode_csi(const char *text);
// The session's "editing" mark (raw input held by the editor), which lives
// above this layer; installed by the front end. NULL: nothing is marked.
typedef void (*morvek_lineedit_editing_fn)(morvek_session_t *session, int on);
void morvek_lineedit_set_editing_hook(morvek_lineedit_editing_fn fn);
// Display columns of a prompt, control sequences skipped.
int morvek_lineedit_text_width(const char *prompt);

// ---- History (the list lives in the editor) ---------------------------------

// Ignores NULL and empty lines, consecutive repeats and slash commands that
// set a secret configuration key.
void morvek_lineedit_history_add(morvek_lineedit_t *ed, const char *line);
// Reads the file once; a missing or unreadable file leaves the list alone.
void morvek_lineedit_history_load(morvek_lineedit_t *ed);
// Merges with what other runs saved meanwhile and replaces the file (mode
// 0600) under a lock file beside it; the folder is created when missing.
// 0, or a negated errno.
int morvek_lineedit_history_save(morvek_lineedit_t *ed);
// 1 when the line must never be stored (it sets a secret key).
int morvek_lineedit_history_is_secret(const char *line);
// File encoding of one entry: backslash doubled, newline as backslash-n.
// Decoding works in place; a lone backslash stays.
void morvek_lineedit_history_decode(char *line);

// Status footer: while the REPL runs on a terminal of at least 10 x 40 the
// bottom rows show a separator with the round number and lines of coloured
// status segments; everything else scrolls above it inside a scroll region.
// It also owns the activity state with the window-title spinner and the
// fatal-signal handler that gives the terminal back before the process dies.
// Drawing is serialised by one lock (the main thread and the spinner ticker
// both draw); the signal handlers only set an int or write precomputed bytes.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "words/opts.h"

// Records of the layers above, known here only by name: their values reach
// the footer through morvek_footer_sources_t.
struct morvek_conv_t;
struct morvek_repl_t;
struct morvek_session_t;

enum {
  MORVEK_FOOTER_MIN_ROWS = 10,     // smallest terminal that gets a footer
  MORVEK_FOOTER_MIN_COLS = 40,
  MORVEK_FOOTER_MAX_LINES = 8,     // status lines built at most
  MORVEK_FOOTER_LINE_MAX = 1024,   // bytes of one status line
  MORVEK_FOOTER_SEG_STYLE_MAX = 128,
  MORVEK_FOOTER_SEG_TEXT_MAX = 256,
  MORVEK_FOOTER_COMPACTION_MS = 5000
};

// Activity states (the footer's first segment and the title spinner).
enum {
  MORVEK_FOOTER_READY = 0,
  MORVEK_FOOTER_PREPARING = 1,
  MORVEK_FOOTER_SENDING = 2,
  MORVEK_FOOTER_WAITING = 3,
  MORVEK_FOOTER_RESPONDING = 4,
  MORVEK_FOOTER_TOOL = 5,
  MORVEK_FOOTER_AWAITING = 6
};

// API trouble shown as the last segment.
enum {
  MORVEK_FOOTER_API_NONE = 0,
  MORVEK_FOOTER_API_AUTH = 2,
  MORVEK_FOOTER_API_RATE = 3,
  MORVEK_FOOTER_API_SERVER = 4,
  MORVEK_FOOTER_API_NET = 5
};

// The live mirror's indicator: activity, port and viewer count.
struct morvek_footer_web_source_t {
  int (*is_active)(void *ctx);
  unsigned (*port)(void *ctx);
  unsigned (*viewers)(void *ctx);
  void *ctx;
};

// One process-wide instance (and optionally one per session, same fields).
struct morvek_footer_state_t {
  int installed;             // 1 while the footer owns the bottom rows
  int cols;                  // terminal size at install or last relayout
  int rows;
  int footer_rows;           // separator + status lines; 2 at install
  int previous_footer_rows;  // footer_rows before the last change
  int requested_rows;        // minimum footer_rows, 2..8
  morvek_conv_t *conv;       // round count, tokens, window, compactions; may be NULL
  morvek_repl_t *repl;       // permission mode, model; may be NULL
  char session_id[20];       // at most 16 characters shown
  int offline;
  int auto_approve;
  int review;                // 0 off, 1 on, 2 once
  char cwd[4096];            // "~" for the home folder, "?" when unknown
  int state;                 // MORVEK_FOOTER_READY ..
  char state_detail[40];     // tool name or sending detail
  char drawn_signature[1024];
  int blink;                 // 1 while the state glyph is shown
  int64_t last_tick_ms;
  int title_frame;
  int drawn_width;
  int layout_changed;        // set by a relayout that changed the size
  int api_status;            // MORVEK_FOOTER_API_*
  int awaiting_input;        // 1 while a prompt waits for the user
  int saved_state;
  char saved_detail[40];
  morvek_footer_web_source_t web_source;
  int subagent_depth, subagent_count;
  int compaction_kind;       // 1 prune, 2 llm, 3 short-llm, 4 force, 5 essence
  int64_t compaction_until_ms;  // monotonic; 0 = no marker
  char model_label[128];     // model from the command line; empty = configuration
  int max_tokens;            // shown as "out %d" when above 0
  char restore_seq[64];      // bytes that give the terminal back
  int restore_len;           // 0 = the default sequence
};

// What the layers above provide; installed once at start-up by the front
// end. Any entry may be NULL: counters then count 0, the mode is "ask", the
// model "(default)", and sessions hold no footer record.
struct morvek_footer_sources_t {
  size_t (*conv_token_estimate)(const morvek_conv_t *conv);
  size_t (*conv_context_window)(const morvek_conv_t *conv);  // 0 means 131072
  int64_t (*conv_prompt_tokens)(const morvek_conv_t *conv);
  int64_t (*conv_cached_tokens)(const morvek_conv_t *conv);
  int (*conv_round_count)(const morvek_conv_t *conv);
  unsigned (*conv_compaction_count)(const morvek_conv_t *conv);
  int (*repl_permission_mode)(const morvek_repl_t *repl);  // 0 ask .. 4 plan
  int (*repl_auto_approve)(const morvek_repl_t *repl);
  const char *(*repl_model)(const morvek_repl_t *repl);     // NULL or "" = unknown
  const char *(*repl_provider)(const morvek_repl_t *repl);  // NULL or "" = none
  morvek_footer_state_t *(*session_footer)(morvek_session_t *session);
  void (*session_attach_footer)(morvek_session_t *session, morvek_footer_state_t *footer);
};
void morvek_footer_set_sources(const morvek_footer_sources_t *sources);

// ---- Life cycle and drawing -------------------------------------------------

// opts: the command line at first install, NULL when re-installing. Nothing
// happens off a terminal, below 10 x 40, with --no-footer, or when installed.
void morvek_footer_install(morvek_conv_t *conv, morvek_repl_t *repl, const morvek_cli_opts_t *opts);
void morvek_footer_uninstall(void);
void morvek_footer_redraw(void);            // draws with cursor save
void morvek_footer_redraw_hook(void *user_data);  // the line editor's redraw hook
void morvek_footer_refresh(void);           // relayout when installed
void morvek_footer_poll_resize(void);       // relayout when the window-size flag is set
int morvek_footer_set_scroll_region(int scroll_first);  // bottom row of the region
void morvek_footer_reserve_rows(void);
void morvek_footer_invalidate(void);        // the next draw repaints
void morvek_footer_relayout(void);
void morvek_footer_draw(int save_cursor);
int morvek_footer_is_installed(void);
int morvek_footer_rows(void);               // footer_rows when installed, else 0
int morvek_footer_take_layout_changed(void);
void morvek_footer_reset(int rows, int cols);
void morvek_footer_set_requested_rows(int n);
// The process-wide record (for tests and the session copy).
morvek_footer_state_t *morvek_footer_state(void);

// The window-size flag: set by the resize listener and the continue-signal
// handler (async-signal-safe), read by the line editor's wait.
void morvek_footer_mark_resized(void);
int morvek_footer_resize_flag(void);
int morvek_footer_take_resize_flag(void);

// ---- Setters ----------------------------------------------------------------

void morvek_footer_set_conv(morvek_conv_t *conv);
void morvek_footer_set_session_id(const char *text);
void morvek_footer_set_offline(int flag);
void morvek_footer_set_web_source(const morvek_footer_web_source_t *source);
void morvek_footer_set_api_status(int status);
void morvek_footer_set_review(int mode);
void morvek_footer_set_subagents(int depth, int count);
void morvek_footer_clear_model(void);

// Per-session record (reached through the sources). Each does nothing when
// the session holds no record.
int morvek_footer_session_installed(morvek_session_t *session);
int morvek_footer_session_rows(morvek_session_t *session);
void morvek_footer_session_invalidate(morvek_session_t *session);
void morvek_footer_session_set_conv(morvek_session_t *session, morvek_conv_t *conv);
void morvek_footer_session_set_session_id(morvek_session_t *session, const char *text);
void morvek_footer_session_set_offline(morvek_session_t *session, int flag);
void morvek_footer_session_set_api_status(morvek_session_t *session, int status);
void morvek_footer_session_set_review(morvek_session_t *session, int mode);
void morvek_footer_session_set_web_source(morvek_session_t *session, const morvek_footer_web_source_t *source);
void morvek_footer_session_set_subagents(morvek_session_t *session, int depth, int count);
void morvek_footer_session_set_cwd(morvek_session_t *session, const char *path);
int morvek_footer_session_awaiting(morvek_session_t *session);
void morvek_footer_session_set_state(morvek_session_t *session, int state, const char *detail);
void morvek_footer_session_set_compaction(morvek_session_t *session, int kind);
// Allocates, zeroes (footer rows 2, blink 1) and attaches a record; NULL
// when memory runs out or no session can hold one.
morvek_footer_state_t *morvek_footer_session_new(morvek_session_t *session);
void morvek_footer_install_session(morvek_session_t *session, const morvek_cli_opts_t *opts);
void morvek_footer_session_free(morvek_session_t *session);
morvek_footer_state_t *morvek_footer_state_new(void);
void morvek_footer_state_free(morvek_footer_state_t *record);

// ---- Text functions -----------------------------------------------------------

// Status lines into lines[8][1024] (zeroed by the caller); the count used.
int morvek_footer_compose(char (*lines)[MORVEK_FOOTER_LINE_MAX]);
// "%zu" below 1024, "%.0fKi" below 1 MiB, else "%.1fMi"; buffer of 32 bytes.
void morvek_footer_format_tokens(char *buffer, size_t count);
void morvek_footer_format_ctx(char *buffer, size_t size, int percent, size_t used, size_t window,
                              unsigned compactions);
void morvek_footer_abbrev_home(char *buffer, size_t size, const char *path);
void morvek_footer_append(char *line, const char *text);
void morvek_footer_round_marker(char *buffer, size_t size);
void morvek_footer_status_line(char *buffer, size_t size);
void morvek_footer_status_compact(char *buffer, size_t size);

// ---- Fatal signals ------------------------------------------------------------

// SIGSEGV, SIGABRT, SIGBUS: the "tui_footer" lines on stderr, the terminal
// given back, then death by the signal (128 + signal when it survives).
void morvek_footer_on_fatal_signal(int sig, void *info, void *ucontext);
void morvek_footer_restore_at_exit(void);
void morvek_footer_write_stderr(const char *text);

// ---- Activity state and title spinner -----------------------------------------

void morvek_footer_set_state(int state, const char *detail);
void morvek_footer_tick(void);
void morvek_footer_on_prompt(int on);
int morvek_footer_awaiting_input(void);
// The footer's table for the UI callbacks (morvek_ui_set_footer_hooks).
struct morvek_ui_footer_hooks_t;
const morvek_ui_footer_hooks_t *morvek_footer_ui_hooks(void);

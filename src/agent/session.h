// The state of one interactive, one-shot or API-driven use of the agent: the
// conversation, a private copy of the configuration, the saved session's
// identity, the main thread's interrupt flag, the mode flags the front end
// toggles, the task list, the file-lock manager shared by every tool call,
// the coordination stores shared with subagents, the API worker pool and file
// watchers, a repository-map cache, the renderer and footer state, and a copy
// of the terminal geometry through which the terminal layer serves more than
// one screen owner.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "agent/conversation.h"
#include "agent/session_store.h"
#include "ext/coord.h"
#include "ext/repomap_cache.h"
#include "net/api_pool.h"
#include "runtime/config/config.h"
#include "runtime/core/arena.h"
#include "runtime/core/thread.h"
#include "runtime/platform/file_lock.h"
#include "runtime/platform/fswatch.h"
#include "runtime/term/term.h"
#include "tools/framework/tool.h"
#include "ui/footer.h"
#include "ui/picker.h"
#include "ui/render.h"

enum { MORVEK_SESSION_TODO_MAX = 64 };

struct morvek_session_todo_t {
  char label[256];
  char status[16];
};

typedef void (*morvek_session_status_fn)(void *user_data);
typedef int (*morvek_session_footer_rows_fn)(void *session);

struct morvek_session_t {
  morvek_conv_t *conversation;
  morvek_config_t config;
  morvek_session_info_t info;
  uint8_t resumed;
  char resumed_id[17];
  volatile int32_t interrupted;
  int32_t verbose;  // 0 off, 1 info, 2 debug
  uint8_t review;
  uint8_t prefill_pending;
  char startup_log[2048];
  size_t startup_log_len;
  int32_t startup_log_truncated;
  int32_t editing;
  morvek_ui_state_t *renderer;  // owned
  morvek_footer_state_t *footer;  // owned, released with free()
  morvek_session_status_fn status_hook;
  void *status_hook_data;
  morvek_session_footer_rows_fn footer_rows_fn;
  int32_t picker_active;
  // Terminal geometry served through the terminal layer's operations.
  int32_t cols, rows, scroll_top, scroll_bottom, footer_rows, region_a, region_b, resize_state;
  int32_t resize_unqueued;
  int64_t trailing_a;
  int32_t trailing_b;
  morvek_conv_t *turn_conversation;  // not owned
  morvek_arena_t *turn_arena;        // owned
  int32_t depth;
  void *external_changes;   // trackers of the turn; NULL: the turn keeps its own
  void *truncated_results;
  file_lock_manager_t *locks;
  morvek_coord_shared_t *shared;  // owned; 128 slots
  morvek_coord_t *coord;          // owned; 256 events
  morvek_session_todo_t todo[MORVEK_SESSION_TODO_MAX];
  int32_t todo_count;
  morvek_api_pool_t *api_pool;
  morvek_fswatch_t *watcher;
  morvek_fswatch_t *notify_watcher;
  uint64_t notify_cursor, watch_cursor;
  morvek_repomap_cache_t *repomap;  // owned; made on first use once enabled
  morvek_mutex_t *mutex;            // guards the repository-map cache
  int32_t repomap_enabled;
  morvek_arena_t *arena;
  uint8_t owns_arena;
  // The rules the user granted in the approval prompts ("Session", "Always"):
  // owned by a session made with morvek_session_new, kept for its whole life
  // (a cleared conversation keeps them) and lent to every turn and subagent.
  morvek_session_rules_t *session_rules;
};

// A new session borrowing `arena` (NULL: its own, 64 KiB blocks), or NULL.
morvek_session_t *morvek_session_new(morvek_arena_t *arena);
void morvek_session_free(morvek_session_t *s);
// The worker pool and watchers, when not there yet.
void morvek_session_start_services(morvek_session_t *s, int min_workers, int max_workers, int64_t idle_ms);
void morvek_session_stop_services(morvek_session_t *s);

int32_t morvek_session_verbose(const morvek_session_t *s);
void morvek_session_set_verbose(morvek_session_t *s, int32_t level);
const char *morvek_session_verbose_name(const morvek_session_t *s);
bool morvek_session_review(const morvek_session_t *s);
void morvek_session_set_review(morvek_session_t *s, bool on);
bool morvek_session_prefill_pending(const morvek_session_t *s);
void morvek_session_set_prefill_pending(morvek_session_t *s, bool on);
int32_t morvek_session_editing(const morvek_session_t *s);
void morvek_session_set_editing(morvek_session_t *s, int32_t on);
// The render state and the footer state; setting passes ownership to the
// session, which frees what it holds at the end (the caller frees a state it
// replaces).
morvek_ui_state_t *morvek_session_renderer(const morvek_session_t *s);
void morvek_session_set_renderer(morvek_session_t *s, morvek_ui_state_t *st);
morvek_footer_state_t *morvek_session_footer(const morvek_session_t *s);
void morvek_session_set_footer(morvek_session_t *s, morvek_footer_state_t *footer);
void morvek_session_status_hook(const morvek_session_t *s, morvek_session_status_fn *fn, void **user_data);
void morvek_session_set_status_hook(morvek_session_t *s, morvek_session_status_fn fn, void *user_data);
morvek_session_footer_rows_fn morvek_session_footer_rows(const morvek_session_t *s);
void morvek_session_set_footer_rows_fn(morvek_session_t *s, morvek_session_footer_rows_fn fn);
int32_t morvek_session_picker_active(const morvek_session_t *s);
void morvek_session_set_picker_active(morvek_session_t *s, int32_t on);
morvek_api_pool_t *morvek_session_api_pool(const morvek_session_t *s);
morvek_fswatch_t *morvek_session_fswatch(const morvek_session_t *s);
morvek_fswatch_t *morvek_session_notify_watcher(const morvek_session_t *s);
uint64_t *morvek_session_notify_cursor(morvek_session_t *s);
uint64_t *morvek_session_watch_cursor(morvek_session_t *s);
morvek_mutex_t *morvek_session_mutex(const morvek_session_t *s);
morvek_coord_shared_t *morvek_session_shared(const morvek_session_t *s);
morvek_coord_t *morvek_session_coord(const morvek_session_t *s);

// Turns repository-map caching on (the cache itself is made on first use).
void morvek_session_enable_repomap(morvek_session_t *s);
// The session's cache, made now when caching is on and there is none yet;
// NULL when caching is off. Call it with the session mutex held.
morvek_repomap_cache_t *morvek_session_repomap_cache(morvek_session_t *s);
// The repository map for a query (budget in tokens, workspace-symbol rows or
// NULL) in the arena: through the session's cache when caching is on, else
// built afresh (also without a session).
const char *morvek_session_repomap(morvek_session_t *s, morvek_arena_t *arena, const char *query, int32_t tokens,
                                   const char *rows);

// Task list: entry `index` (0..63); the length of the status written.
int morvek_session_todo_set(morvek_session_t *s, int index, const char *label, const char *status);
const char *morvek_session_todo_label(const morvek_session_t *s, int index);
const char *morvek_session_todo_status(const morvek_session_t *s, int index);
int32_t morvek_session_todo_count(const morvek_session_t *s);
// Empties the list and its entries, so a later sparse set shows no old item.
void morvek_session_todo_clear(morvek_session_t *s);

void morvek_session_startup_log_add(morvek_session_t *s, const char *line);
void morvek_session_startup_log_flush(morvek_session_t *s);

// The terminal operations a session pointer answers as a terminal handle.
const morvek_term_ops_t *morvek_session_term_ops(void);
// The picker host hooks a session pointer answers as a picker host: set and
// get the picker-active flag, and the footer rows through the session's
// footer-rows callback (0 without one).
const morvek_picker_host_hooks_t *morvek_session_picker_hooks(void);

// The session record: created once per chat (or on the stack for subagents),
// owning its conversation, lock manager, pool, watchers and arena, and
// freeing each exactly once.
#include "agent/session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ext/repomap.h"
#include "runtime/term/term.h"

namespace {

// The terminal and picker layers hand the session back as an opaque pointer. This cast does no
// check, so each hook below tests the handle before using it.
morvek_session_t *S(void *h) { return static_cast<morvek_session_t *>(h); }

// The entries are matched to the members of morvek_term_ops_t by position, so their order must
// follow that struct. The lambdas capture nothing, which lets them serve as plain function
// pointers. With a null handle a getter answers 0 and a setter does nothing.
const morvek_term_ops_t s_term_ops = {
    [](void *h) { return h ? S(h)->cols : 0; },
    [](void *h) { return h ? S(h)->rows : 0; },
    [](void *h) { return h ? S(h)->scroll_top : 0; },
    [](void *h) { return h ? S(h)->scroll_bottom : 0; },
    [](void *h) { return h ? S(h)->footer_rows : 0; },
    [](void *h) { return h ? S(h)->region_a : 0; },
    [](void *h) { return h ? S(h)->region_b : 0; },
    [](void *h) { return h ? S(h)->resize_state : 0; },
    [](void *h, int n) {
      if (!h) return;
      S(h)->footer_rows = n;
      // The footer sits under the scroll region, so its height fixes the region's last row. With
      // 24 rows and a footer of 3 the bottom is 21; with 2 rows and a footer of 5 the sum gives
      // -3, which is raised to 1.
      int bottom = S(h)->rows - n;
      S(h)->scroll_bottom = bottom < 1 ? 1 : bottom;
    },
    [](void *h, int top, int bottom) {
      if (!h) return;
      S(h)->scroll_top = top;
      S(h)->scroll_bottom = bottom;
    },
    [](void *h, int a, int b) {
      if (!h) return;
      S(h)->region_a = a;
      S(h)->region_b = b;
    },
    [](void *h, const morvek_term_state_t *st, int resize_unqueued) {
      if (!h || !st) return;
      morvek_session_t *s = S(h);
      // This hook and the next one mirror each other: a field added to morvek_term_state_t has to
      // be copied in both, or it is lost when the terminal layer stores its state and fetches it
      // again.
      s->cols = st->cols, s->rows = st->rows, s->scroll_top = st->scroll_top, s->scroll_bottom = st->scroll_bottom;
      s->footer_rows = st->footer_rows, s->region_a = st->region_a, s->region_b = st->region_b;
      s->resize_state = st->resize_state;
      s->trailing_a = st->trailing_a, s->trailing_b = st->trailing_b;
      s->resize_unqueued = resize_unqueued;
    },
    [](void *h, morvek_term_state_t *st, int *resize_unqueued) {
      if (!h || !st) return;
      const morvek_session_t *s = S(h);
      st->cols = s->cols, st->rows = s->rows, st->scroll_top = s->scroll_top, st->scroll_bottom = s->scroll_bottom;
      st->footer_rows = s->footer_rows, st->region_a = s->region_a, st->region_b = s->region_b;
      st->resize_state = s->resize_state;
      st->trailing_a = s->trailing_a, st->trailing_b = s->trailing_b;
      // The unqueued-resize flag is not part of the state struct, so it travels beside it, and a
      // caller that does not want it may pass NULL.
      if (resize_unqueued) *resize_unqueued = s->resize_unqueued;
    },
};

// Matched by position like the table above. The flag lives in the session, so the picker sees the
// same value as morvek_session_picker_active.
const morvek_picker_host_hooks_t s_picker_hooks = {
    [](void *h, int flag) {
      if (h) S(h)->picker_active = flag;
    },
    [](void *h) { return h ? S(h)->picker_active : 0; },
    [](void *h) {
      if (!h || !S(h)->footer_rows_fn) return 0;
      return S(h)->footer_rows_fn(h);
    },
};

// Copies at most cap - 1 bytes and always ends the field, so cap must be at least 1. A 16-byte
// status field keeps the first 15 bytes of a longer text.
void copy_cut(char *field, size_t cap, const char *text) {
  size_t n = strlen(text);
  if (n > cap - 1) n = cap - 1;
  memcpy(field, text, n);
  field[n] = '\0';
}

}  // namespace

const morvek_term_ops_t *morvek_session_term_ops(void) { return &s_term_ops; }
const morvek_picker_host_hooks_t *morvek_session_picker_hooks(void) { return &s_picker_hooks; }

// Builds the session in one pass and checks the parts together at the end, so there is a single
// failure path. The caller gets either a complete session or NULL.
morvek_session_t *morvek_session_new(morvek_arena_t *arena) {
  // A static initialiser runs once even when several threads make sessions, so both tables are
  // installed before the first session is returned and are not installed again.
  static const bool s_ops_installed = [] {
    morvek_term_set_ops(&s_term_ops);
    morvek_picker_set_host_hooks(&s_picker_hooks);
    return true;
  }();
  (void)s_ops_installed;
  // Zeroed memory matters here: a part that was not made is a null pointer, which is what lets
  // morvek_session_free take a half-built session.
  auto *s = static_cast<morvek_session_t *>(calloc(1, sizeof(morvek_session_t)));
  if (!s) return nullptr;
  s->arena = arena ? arena : morvek_arena_new(65536);
  // Recorded before the check below, so a failed start frees an arena made here but leaves a
  // borrowed one to its owner.
  s->owns_arena = arena ? 0 : 1;
  s->conversation = morvek_conv_new();
  s->locks = file_lock_manager_new();
  s->shared = morvek_coord_shared_new(128);
  s->coord = morvek_coord_new(256);
  s->mutex = morvek_mutex_new(0);
  s->session_rules = static_cast<morvek_session_rules_t *>(calloc(1, sizeof(morvek_session_rules_t)));
  if (!s->arena || !s->conversation || !s->locks || !s->shared || !s->coord || !s->mutex || !s->session_rules) {
    morvek_session_free(s);
    return nullptr;
  }
  // These are the starting values that zeroed memory does not give; the remaining flags, counts
  // and hooks rightly begin at 0.
  morvek_config_defaults(&s->config);
  s->verbose = 1;
  s->trailing_a = -1;
  s->trailing_b = -1;
  return s;
}

// Frees what the session owns and then the record itself. It also ends a failed
// morvek_session_new, so members may be null.
void morvek_session_free(morvek_session_t *s) {
  if (!s) return;
  morvek_conv_free(s->conversation);
  if (s->renderer) morvek_ui_state_free(s->renderer);
  free(s->footer);
  // The turn's conversation is borrowed, so the pointer is only dropped, while the turn's arena
  // belongs to the session and is freed.
  s->turn_conversation = nullptr;
  if (s->turn_arena) morvek_arena_free(s->turn_arena);
  if (s->locks) file_lock_manager_free(s->locks);
  morvek_coord_shared_free(s->shared);
  morvek_coord_free(s->coord);
  if (s->mutex) {
    // A map build holds this mutex for its whole length, so taking it waits for a running build to
    // end before its cache is freed. The mutex must be unlocked again before it is itself freed.
    morvek_mutex_lock(s->mutex);
    morvek_repomap_cache_free(s->repomap);
    s->repomap = nullptr;
    morvek_mutex_unlock(s->mutex);
    morvek_mutex_free(s->mutex);
  } else {
    // Reached when the session has no mutex, as after a failed start.
    morvek_repomap_cache_free(s->repomap);
  }
  morvek_session_stop_services(s);
  free(s->session_rules);
  // The session's own arena goes after the other parts; a borrowed one stays with the caller.
  if (s->owns_arena && s->arena) morvek_arena_free(s->arena);
  free(s);
}

// Each service is made only when its pointer is null, so calling this again keeps the running ones
// and retries those that failed. Nothing is reported: the accessors return NULL for a service that
// could not be made.
void morvek_session_start_services(morvek_session_t *s, int min_workers, int max_workers, int64_t idle_ms) {
  if (!s) return;
  if (!s->api_pool) s->api_pool = morvek_api_pool_new(min_workers, max_workers, idle_ms);
  if (!s->watcher) {
    s->watcher = morvek_fswatch_new(MORVEK_FSWATCH_AUTO);
    // When the automatic choice cannot be set up, polling is tried, so the session goes without a
    // watcher only if both fail.
    if (!s->watcher) s->watcher = morvek_fswatch_new(MORVEK_FSWATCH_POLLING);
  }
  if (!s->notify_watcher) {
    s->notify_watcher = morvek_fswatch_new(MORVEK_FSWATCH_AUTO);
    if (!s->notify_watcher) s->notify_watcher = morvek_fswatch_new(MORVEK_FSWATCH_POLLING);
    if (s->notify_watcher) morvek_fswatch_ignore_defaults(s->notify_watcher);
  }
}

// Clearing the pointers makes a second call harmless for the pool and lets the services be started
// again later. The cursors return to 0 with the watchers they were used with, so a new watcher is
// not read from an old position.
void morvek_session_stop_services(morvek_session_t *s) {
  if (!s) return;
  if (s->api_pool) morvek_api_pool_free(s->api_pool);
  morvek_fswatch_free(s->watcher);
  morvek_fswatch_free(s->notify_watcher);
  s->api_pool = nullptr;
  s->watcher = s->notify_watcher = nullptr;
  s->notify_cursor = s->watch_cursor = 0;
}

// The accessors from here on accept a null session: getters answer 0, false or NULL, and setters
// do nothing.
int32_t morvek_session_verbose(const morvek_session_t *s) { return s ? s->verbose : 0; }
void morvek_session_set_verbose(morvek_session_t *s, int32_t level) {
  if (s) s->verbose = level;
}
const char *morvek_session_verbose_name(const morvek_session_t *s) {
  int32_t v = s ? s->verbose : 0;
  // Levels above 2 also read as "debug" and negative ones as "off", since the setter stores the
  // number without limiting it.
  return v >= 2 ? "debug" : v == 1 ? "info" : "off";
}
bool morvek_session_review(const morvek_session_t *s) { return s && s->review; }
void morvek_session_set_review(morvek_session_t *s, bool on) {
  if (s) s->review = on ? 1 : 0;
}
bool morvek_session_prefill_pending(const morvek_session_t *s) { return s && s->prefill_pending; }
void morvek_session_set_prefill_pending(morvek_session_t *s, bool on) {
  if (s) s->prefill_pending = on ? 1 : 0;
}
int32_t morvek_session_editing(const morvek_session_t *s) { return s ? s->editing : 0; }
void morvek_session_set_editing(morvek_session_t *s, int32_t on) {
  // Any non-zero value is stored as 1, whereas the picker flag further down is kept just as
  // passed.
  if (s) s->editing = on ? 1 : 0;
}
// Either output may be NULL when the caller needs only one. Without a session both are set to
// null, so neither is left unset.
void morvek_session_status_hook(const morvek_session_t *s, morvek_session_status_fn *fn, void **user_data) {
  if (fn) *fn = s ? s->status_hook : nullptr;
  if (user_data) *user_data = s ? s->status_hook_data : nullptr;
}
void morvek_session_set_status_hook(morvek_session_t *s, morvek_session_status_fn fn, void *user_data) {
  if (!s) return;
  s->status_hook = fn;
  s->status_hook_data = user_data;
}
morvek_session_footer_rows_fn morvek_session_footer_rows(const morvek_session_t *s) {
  return s ? s->footer_rows_fn : nullptr;
}
void morvek_session_set_footer_rows_fn(morvek_session_t *s, morvek_session_footer_rows_fn fn) {
  if (s) s->footer_rows_fn = fn;
}
int32_t morvek_session_picker_active(const morvek_session_t *s) { return s ? s->picker_active : 0; }
void morvek_session_set_picker_active(morvek_session_t *s, int32_t on) {
  if (s) s->picker_active = on;
}
morvek_api_pool_t *morvek_session_api_pool(const morvek_session_t *s) { return s ? s->api_pool : nullptr; }
morvek_fswatch_t *morvek_session_fswatch(const morvek_session_t *s) { return s ? s->watcher : nullptr; }
morvek_fswatch_t *morvek_session_notify_watcher(const morvek_session_t *s) { return s ? s->notify_watcher : nullptr; }
// Hands out the address of the field, so the caller moves the position in place. The address is
// good only while the session lives, and stopping the services sets the value back to 0.
uint64_t *morvek_session_notify_cursor(morvek_session_t *s) { return s ? &s->notify_cursor : nullptr; }
uint64_t *morvek_session_watch_cursor(morvek_session_t *s) { return s ? &s->watch_cursor : nullptr; }
morvek_mutex_t *morvek_session_mutex(const morvek_session_t *s) { return s ? s->mutex : nullptr; }
morvek_coord_shared_t *morvek_session_shared(const morvek_session_t *s) { return s ? s->shared : nullptr; }
morvek_coord_t *morvek_session_coord(const morvek_session_t *s) { return s ? s->coord : nullptr; }

morvek_ui_state_t *morvek_session_renderer(const morvek_session_t *s) { return s ? s->renderer : nullptr; }
void morvek_session_set_renderer(morvek_session_t *s, morvek_ui_state_t *st) {
  if (!s) return;
  s->renderer = st;
}
morvek_footer_state_t *morvek_session_footer(const morvek_session_t *s) { return s ? s->footer : nullptr; }
void morvek_session_set_footer(morvek_session_t *s, morvek_footer_state_t *footer) {
  if (!s) return;
  s->footer = footer;
}

void morvek_session_enable_repomap(morvek_session_t *s) {
  // A second call must return early, or the line below would drop a cache already in use without
  // freeing it.
  if (!s || s->repomap_enabled) return;
  s->repomap = nullptr;
  s->repomap_enabled = 1;
}
morvek_repomap_cache_t *morvek_session_repomap_cache(morvek_session_t *s) {
  if (!s || !s->repomap_enabled) return nullptr;
  // If the cache cannot be made the pointer stays null, and the next call tries again.
  if (!s->repomap) s->repomap = morvek_repomap_cache_new();
  return s->repomap;
}
const char *morvek_session_repomap(morvek_session_t *s, morvek_arena_t *arena, const char *query, int32_t tokens,
                                   const char *rows) {
  if (!s || !s->repomap_enabled || !s->mutex) return morvek_repomap_build(arena, query, tokens, rows);
  // The lock covers just the lookup and first creation, so two threads cannot each make a cache.
  // It is released before the cached query, which does its own locking.
  morvek_mutex_lock(s->mutex);
  morvek_repomap_cache_t *cache = morvek_session_repomap_cache(s);
  morvek_mutex_unlock(s->mutex);
  // The cached query takes the mutex again for the whole build.
  return morvek_repomap_cached(cache, s->mutex, arena, query, tokens, rows);
}

// Returns the length of the stored status, after any cut: "in_progress" gives 11. A refused call
// gives 0, and so does an empty status.
int morvek_session_todo_set(morvek_session_t *s, int index, const char *label, const char *status) {
  if (!s || index < 0 || index >= MORVEK_SESSION_TODO_MAX || !label || !status) return 0;
  copy_cut(s->todo[index].label, sizeof s->todo[index].label, label);
  copy_cut(s->todo[index].status, sizeof s->todo[index].status, status);
  // The count is the highest index set plus one, not the number of calls. Setting entry 5 of an
  // empty list gives 6, with entries 0 to 4 as empty strings.
  if (s->todo_count < index + 1) s->todo_count = index + 1;
  return static_cast<int>(strlen(s->todo[index].status));
}
const char *morvek_session_todo_label(const morvek_session_t *s, int index) {
  // Bounded by the count rather than the array size, so an entry past the end of the list is NULL,
  // while a gap inside it is an empty string.
  return s && index >= 0 && index < s->todo_count ? s->todo[index].label : nullptr;
}
const char *morvek_session_todo_status(const morvek_session_t *s, int index) {
  return s && index >= 0 && index < s->todo_count ? s->todo[index].status : nullptr;
}
int32_t morvek_session_todo_count(const morvek_session_t *s) { return s ? s->todo_count : 0; }
void morvek_session_todo_clear(morvek_session_t *s) {
  if (!s) return;
  memset(s->todo, 0, sizeof s->todo);
  s->todo_count = 0;
}

void morvek_session_startup_log_add(morvek_session_t *s, const char *line) {
  if (!s || !line) return;
  size_t n = strlen(line);
  // The 2 stands for the newline and the terminator. With 2000 bytes stored a line of 45 makes
  // 2047 and fits, and one of 46 is refused. A line is kept whole or left out whole, and a later,
  // shorter one may still fit.
  if (s->startup_log_len + n + 2 > 2047) {
    s->startup_log_truncated = 1;
    return;
  }
  memcpy(s->startup_log + s->startup_log_len, line, n);
  s->startup_log_len += n;
  s->startup_log[s->startup_log_len++] = '\n';
  s->startup_log[s->startup_log_len] = '\0';
}

void morvek_session_startup_log_flush(morvek_session_t *s) {
  // The flag is tested too, so the notice appears even when the only line added was too long to
  // store.
  if (!s || (s->startup_log_len == 0 && !s->startup_log_truncated)) return;
  fputs(morvek_term_style_dim(), stdout);
  fwrite(s->startup_log, 1, s->startup_log_len, stdout);
  if (s->startup_log_truncated) fputs("... (startup log truncated)\n", stdout);
  fputs(morvek_term_style_reset(), stdout);
  fflush(stdout);
  // Emptying the buffer and the flag makes a second flush print nothing and gives later lines the
  // full space.
  s->startup_log_len = 0;
  s->startup_log[0] = '\0';
  s->startup_log_truncated = 0;
}

// Resuming a stored session and reporting saves, shared by the REPL and
// one-shot mode. A resumed session is held under its lock from the load on,
// so a second instance cannot resume it and lose its turns to saves that
// fail unseen; a save that fails says so once per kind, never once per turn.
#include <stdio.h>
#include <string.h>

#include "agent/conversation.h"
#include "agent/session_store.h"
#include "cli/repl_internal.h"
#include "runtime/core/arena.h"

int morvek_repl_resume_session(const char *id, morvek_conv_t **out, morvek_session_info_t *info) {
  if (!out) return MORVEK_STORE_ERR_IO;
  *out = nullptr;
  morvek_arena_ptr scratch(morvek_arena_new(0));
  if (!scratch) return -12;
  morvek_conv_t *loaded = nullptr;
  int rc = morvek_session_load(id, nullptr, scratch.get(), &loaded, info);
  if (rc == 0 && !loaded) rc = MORVEK_STORE_ERR_CORRUPT;
  if (rc == 0) rc = morvek_session_lock(id, nullptr);
  if (rc != 0) {
    morvek_conv_free(loaded);
    return rc;
  }
  *out = loaded;
  return 0;
}

// The banner shows an id's first eight digits: that much, or more, names a
// stored session when exactly one id begins with it.
int morvek_repl_session_resolve(const char *arg, char out[17]) {
  out[0] = 0;
  if (!arg) return 0;
  size_t n = strlen(arg);
  if (n < 8 || n >= 16 || strspn(arg, "0123456789abcdef") != n) return 0;
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_session_info_t *list = nullptr;
  size_t count = 0;
  if (!a || morvek_session_list(nullptr, a.get(), 0, &list, &count) != 0) return 0;
  size_t hits = 0, first = 0;
  for (size_t i = 0; i < count; i++)
    if (strncmp(list[i].id, arg, n) == 0 && hits++ == 0) first = i;
  if (hits == 1) snprintf(out, 17, "%s", list[first].id);
  if (hits <= 1) return 0;
  fprintf(stderr, "morvek: session prefix '%s' matches %zu sessions:\n", arg, hits);
  size_t shown = 0;
  for (size_t i = 0; i < count && shown < 10; i++)
    if (strncmp(list[i].id, arg, n) == 0) {
      fprintf(stderr, "  %s\n", list[i].id);
      shown++;
    }
  return 1;
}

void morvek_repl_report_save(int rc, const char *id, uint8_t *shown) {
  if (rc == 0 || !shown) return;
  const uint8_t kind = rc == MORVEK_STORE_ERR_LOCKED ? 1 : 2;
  if (*shown & kind) return;
  *shown |= kind;
  if (kind == 1)
    fprintf(stderr, "Session save skipped: another morvek instance is using session '%s'.\n", id ? id : "");
  else
    fprintf(stderr, "Session save failed (%d).\n", rc);
}

// Resuming a stored session and reporting saves, shared by the REPL and
// one-shot mode. A resumed session is held under its lock from the load on,
// so a second instance cannot resume it and lose its turns to saves that
// fail unseen; a save that fails says so once per kind, never once per turn.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "agent/conversation.h"
#include "agent/session.h"
#include "agent/session_store.h"
#include "cli/repl.h"
#include "cli/repl_internal.h"
#include "runtime/config/config.h"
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

const char *morvek_repl_model_name(const morvek_repl_t *r) {
  if (!r) return "";
  if (r->api.model && *r->api.model) return r->api.model;
  return r->config ? r->config->model : "";
}

int morvek_repl_save_session(morvek_repl_t *r) {
  if (!r || !r->conversation) return MORVEK_STORE_ERR_IO;
  if (!r->session_id[0]) morvek_session_new_id(r->session_id);
  morvek_session_info_t info;
  if (r->session)
    info = r->session->info;
  else
    memset(&info, 0, sizeof info);
  memcpy(info.id, r->session_id, sizeof info.id);
  if (info.created <= 0) info.created = (int64_t)time(nullptr);
  // A longer model name is cut to the record's field.
  if (snprintf(info.model, sizeof info.model, "%s", morvek_repl_model_name(r)) >= (int)sizeof info.model)
    info.model[sizeof info.model - 1] = 0;
  if (r->resume_id[0]) memcpy(info.resume, r->resume_id, sizeof info.resume);
  if (r->session) r->session->info = info;
  int rc = morvek_session_save(r->conversation, &info, nullptr);
  if (rc == 0) r->saved = 1;
  return rc;
}

int morvek_repl_adopt_session(morvek_repl_t *r, const char *id) {
  if (!r || !id || !*id) return MORVEK_STORE_ERR_UNKNOWN;
  morvek_conv_t *loaded = nullptr;
  morvek_session_info_t info{};
  int rc = morvek_repl_resume_session(id, &loaded, &info);
  if (rc != 0) return rc;
  char left[17];
  memcpy(left, r->session_id, sizeof left);
  morvek_conv_free(r->conversation);
  r->conversation = loaded;
  if (r->session) r->session->conversation = loaded;
  snprintf(r->session_id, sizeof r->session_id, "%s", info.id[0] ? info.id : id);
  memcpy(r->resume_id, r->session_id, sizeof r->resume_id);
  r->resumed = 1;
  r->save_failures = 0;
  if (r->session) {
    r->session->resumed = 1;
    memcpy(r->session->resumed_id, r->session_id, sizeof r->session->resumed_id);
    r->session->info = info;
    memcpy(r->session->info.id, r->session_id, sizeof r->session->info.id);
    if (r->session->info.created < 0) r->session->info.created = 0;
  }
  if (left[0] && strcmp(left, r->session_id) != 0) morvek_session_unlock(left, nullptr);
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

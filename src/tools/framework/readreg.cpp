// Read-before-edit registry (see readreg.h). Entries are only ever added or
// all cleared at once, so an index read under the lock stays meaningful.
#include "tools/framework/readreg.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "runtime/core/thread.h"
#include "tools/framework/policy.h"

namespace {
// Keeps a growable array of resolved paths with their modification times, one entry per distinct
// path, and answers whether a file still matches what was last recorded. Recording and checking
// both turn the path into a path_key first, so two spellings that resolve alike meet at the same
// entry. The linear search in find takes no lock itself and relies on its caller holding one
// through guard, which releases it on every return path.
struct entry {
  char *path;
  int64_t mtime;
};
}  // namespace

struct morvek_readreg_t {
  entry *entries;
  size_t count, capacity;
  morvek_mutex_t *lock;
};

namespace {
// Falls back to the caller's string when resolving fails, so p may point into this object's own
// buf or at the argument. Don't copy a path_key, and keep the argument alive as long as it.
struct path_key {
  char buf[MORVEK_POLICY_PATH_MAX];
  const char *p;
  explicit path_key(const char *path) { p = morvek_policy_resolve_path(path, buf) == 0 ? buf : path; }
};
struct guard {
  morvek_mutex_t *m;
  explicit guard(morvek_mutex_t *mu) : m(mu) { morvek_mutex_lock(m); }
  ~guard() { morvek_mutex_unlock(m); }
};
}  // namespace

morvek_readreg_t *morvek_readreg_new(void) {
  auto *r = static_cast<morvek_readreg_t *>(calloc(1, sizeof(morvek_readreg_t)));
  if (!r) return nullptr;
  r->lock = morvek_mutex_new(0);
  if (!r->lock) {
    free(r);
    return nullptr;
  }
  return r;
}

void morvek_readreg_clear(morvek_readreg_t *reg) {
  if (!reg) return;
  guard g(reg->lock);
  for (size_t i = 0; i < reg->count; i++) free(reg->entries[i].path);
  // The array and its capacity are kept for reuse; only the path strings are freed.
  reg->count = 0;
}

void morvek_readreg_free(morvek_readreg_t *reg) {
  if (!reg) return;
  morvek_readreg_clear(reg);
  free(reg->entries);
  morvek_mutex_free(reg->lock);
  free(reg);
}

static entry *find(morvek_readreg_t *reg, const char *key) {
  for (size_t i = 0; i < reg->count; i++)
    if (strcmp(reg->entries[i].path, key) == 0) return &reg->entries[i];
  return nullptr;
}

void morvek_readreg_record(morvek_readreg_t *reg, const char *path, int64_t mtime) {
  if (!reg || !path || !path[0]) return;
  path_key k(path);
  guard g(reg->lock);
  if (entry *e = find(reg, k.p)) {
    e->mtime = mtime;
    return;
  }
  // Capacity goes 0, 16, 32, 64. If realloc fails the old array is still valid and the new path
  // goes unrecorded, so a later check reports it as never read.
  if (reg->count == reg->capacity) {
    size_t cap = reg->capacity ? reg->capacity * 2 : 16;
    auto *grown = static_cast<entry *>(realloc(reg->entries, cap * sizeof(entry)));
    if (!grown) return;
    reg->entries = grown;
    reg->capacity = cap;
  }
  char *copy = strdup(k.p);
  if (!copy) return;
  reg->entries[reg->count++] = entry{copy, mtime};
}

int morvek_readreg_check(morvek_readreg_t *reg, const char *path, int64_t mtime, const char **reason) {
  if (!reg || !path || !path[0]) return 0;
  path_key k(path);
  guard g(reg->lock);
  entry *e = find(reg, k.p);
  if (!e) {
    if (reason) *reason = "never read in this session; read the file first";
    return MORVEK_READREG_NEVER_READ;
  }
  // Any difference counts, so a file restored with an older time is refused too.
  if (e->mtime != mtime) {
    if (reason) *reason = "file changed since last read; re-read it first";
    return MORVEK_READREG_CHANGED;
  }
  return 0;
}

// For "/a/src/x.c" and "/b/src/x.c" the shared tail is "/src/x.c", giving 8.
static size_t common_suffix(const char *a, const char *b) {
  size_t la = strlen(a), lb = strlen(b), n = 0;
  while (n < la && n < lb && a[la - 1 - n] == b[lb - 1 - n]) n++;
  return n;
}

int morvek_readreg_hint(morvek_readreg_t *reg, const char *path, char *buf, size_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = 0;
  if (!reg) {
    snprintf(buf, size, "read_paths registry is empty");
    return 1;
  }
  char kb[MORVEK_POLICY_PATH_MAX];
  const char *key = path ? (morvek_policy_resolve_path(path, kb) == 0 ? kb : path) : nullptr;
  guard g(reg->lock);
  if (reg->count == 0) {
    snprintf(buf, size, "read_paths registry is empty");
    return 1;
  }
  size_t best = 0, best_len = 0;
  for (size_t i = 0; i < reg->count; i++) {
    size_t l = key ? common_suffix(reg->entries[i].path, key) : 0;
    // The strict comparison lets the earliest entry win a tie; with no key it picks entry 0.
    if (i == 0 || l > best_len) {
      best = i;
      best_len = l;
    }
  }
  snprintf(buf, size, "read_paths entries=%zu; closest=\"%s\"", reg->count, reg->entries[best].path);
  return 1;
}

int morvek_readreg_entry(morvek_readreg_t *reg, size_t index, const char **path, int64_t *mtime) {
  if (!reg) return -1;
  guard g(reg->lock);
  if (index >= reg->count) return -1;
  // The string is lent, not copied: clearing or freeing the registry ends its life.
  if (path) *path = reg->entries[index].path;
  if (mtime) *mtime = reg->entries[index].mtime;
  return 0;
}

size_t morvek_readreg_count(morvek_readreg_t *reg) {
  if (!reg) return 0;
  guard g(reg->lock);
  return reg->count;
}

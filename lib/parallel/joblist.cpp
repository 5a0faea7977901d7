// The job list: items read from a descriptor, single sources with columns,
// headers and groups, several sources zipped or combined, the shuffle, and
// where pipe-mode blocks end. Never modifies or frees the caller's items.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "parallel/parallel_internal.h"
#include "runtime/platform/sys.h"

namespace {

// The flag counts only when the run opted in, and a null run->intr reads as not interrupted.
bool interrupted(const morvek_parallel_run_t *run) {
  return run->opts.honour_interrupt && run->intr && *run->intr;
}

// Joins with single spaces in two passes, measuring first and copying second. Each part is counted
// with a space, which leaves one spare byte; n of 0 gives an empty string.
char *join(morvek_arena_t *arena, char *const *parts, size_t n) {
  size_t len = 0;
  for (size_t i = 0; i < n; i++) len += strlen(parts[i]) + 1;
  auto *s = static_cast<char *>(morvek_arena_alloc(arena, len + 1));
  if (!s) return nullptr;
  char *p = s;
  for (size_t i = 0; i < n; i++) {
    if (i) *p++ = ' ';
    size_t l = strlen(parts[i]);
    memcpy(p, parts[i], l);
    p += l;
  }
  *p = '\0';
  return s;
}

// The memory is zeroed, so fields a caller doesn't set, such as nitems in job_single, start at 0.
morvek_parallel_job_t *new_job(morvek_arena_t *arena) {
  return static_cast<morvek_parallel_job_t *>(morvek_arena_calloc(arena, sizeof(morvek_parallel_job_t)));
}

// args {join(parts), parts...}, nargs n.
int job_from_parts(morvek_parallel_run_t *run, char *const *parts, size_t n, int64_t nitems) {
  morvek_parallel_job_t *job = new_job(run->arena);
  auto **args = static_cast<char **>(morvek_arena_alloc(run->arena, (n + 2) * sizeof(char *)));
  if (!job || !args) return -12;
  args[0] = join(run->arena, parts, n);
  if (!args[0]) return -12;
  // Only the pointers are copied: the strings must outlive the job, but the parts array may be
  // reused by the caller straight away.
  for (size_t i = 0; i < n; i++) args[i + 1] = parts[i];
  args[n + 1] = nullptr;
  job->args = args;
  job->nargs = static_cast<int64_t>(n);
  job->nitems = nitems;
  return morvek_parallel_add_job(run, job);
}

// With a pattern, the item is split and its columns become the arguments: columns a and b give
// args {"a b", "a", "b", null} and nargs 2. Columns are numbered from 1, hence cols + 1. Only -12
// stops the build; other split failures fall through to the unsplit form below. Without a pattern
// args[0] is null, so code reading it must allow for that.
int job_single(morvek_parallel_run_t *run, char *item, const morvek_regex_t *re) {
  if (re) {
    char **cols = nullptr;
    size_t n = 0;
    int rc = morvek_parallel_split_compiled(run->arena, item, re, &cols, &n);
    if (rc == -12) return -12;
    if (rc == 0) return job_from_parts(run, cols + 1, n, 0);
  }
  morvek_parallel_job_t *job = new_job(run->arena);
  auto **args = static_cast<char **>(morvek_arena_alloc(run->arena, 3 * sizeof(char *)));
  if (!job || !args) return -12;
  args[0] = re ? item : nullptr;  // a failed split keeps the item as its one column
  args[1] = item;
  args[2] = nullptr;
  job->args = args;
  job->nargs = 1;
  return morvek_parallel_add_job(run, job);
}

int jobs_from_source(morvek_parallel_run_t *run, char **items, size_t count, const morvek_regex_t *re) {
  const morvek_parallel_opts_t &o = run->opts;
  size_t first = 0;
  if (o.header) {
    // An empty source has no header to take, and items[0] must not be read.
    if (count == 0) return 0;
    if (re) {
      char **cols = nullptr;
      size_t n = 0;
      int rc = morvek_parallel_split_compiled(run->arena, items[0], re, &cols, &n);
      if (rc == -12) return -12;
      if (rc == 0) {
        auto **names = static_cast<char **>(morvek_arena_alloc(run->arena, (n + 2) * sizeof(char *)));
        if (!names) return -12;
        // Names are numbered from 1 to line up with args, so slot 0 stays null and another null
        // ends the list.
        names[0] = nullptr;
        for (size_t i = 1; i <= n; i++) names[i] = cols[i];
        names[n + 1] = nullptr;
        run->names = names;
      }
    } else {
      auto **names = static_cast<char **>(morvek_arena_alloc(run->arena, 3 * sizeof(char *)));
      if (!names) return -12;
      names[0] = nullptr;
      names[1] = items[0];
      names[2] = nullptr;
      run->names = names;
    }
    // The header makes no job, and groups are counted from the item after it.
    first = 1;
  }
  // max_args wins when it is at least 2, otherwise max_lines applies. A result under 2 means one
  // job per item.
  int32_t group = o.max_args >= 2 ? o.max_args : o.max_lines;
  if (group < 2) {
    for (size_t i = first; i < count; i++)
      if (int rc = job_single(run, items[i], re)) return rc;
    return 0;
  }
  try {
    std::vector<char *> parts;
    for (size_t i = first; i < count; i += static_cast<size_t>(group)) {
      parts.clear();
      // The last group may be short: 5 items with a group of 2 give the ranges 0-2, 2-4 and 4-5.
      size_t end = i + static_cast<size_t>(group) < count ? i + static_cast<size_t>(group) : count;
      for (size_t k = i; k < end; k++) {
        char **cols = nullptr;
        size_t n = 0;
        // Without a pattern, -1 sends the item down the same whole-item path as a failed split.
        // The group size counts items, not columns, so two items of three columns each make one
        // job with six arguments and nitems 6.
        int rc = re ? morvek_parallel_split_compiled(run->arena, items[k], re, &cols, &n) : -1;
        if (rc == -12) return -12;
        if (rc == 0) parts.insert(parts.end(), cols + 1, cols + 1 + n);
        else parts.push_back(items[k]);
      }
      if (int rc = job_from_parts(run, parts.data(), parts.size(), static_cast<int64_t>(parts.size()))) return rc;
    }
  } catch (const std::bad_alloc &) {
    return -12;
  }
  return 0;
}

}  // namespace

// Appends the job, doubling the heap array from 64 slots when it is full. If realloc fails, the
// old array and its capacity remain valid. seq is the 1-based order of adding.
int morvek_parallel_add_job(morvek_parallel_run_t *run, morvek_parallel_job_t *job) {
  if (run->count == run->capacity) {
    size_t cap = run->capacity ? run->capacity * 2 : 64;
    auto **p = static_cast<morvek_parallel_job_t **>(realloc(run->jobs, cap * sizeof(morvek_parallel_job_t *)));
    if (!p) return -12;
    run->jobs = p;
    run->capacity = cap;
  }
  job->seq = static_cast<int64_t>(run->count + 1);
  run->jobs[run->count++] = job;
  return 0;
}

// Returns no error code: a failed read or allocation ends the reading early, and if the final
// array can't be allocated the caller gets null and 0. A negative fd means standard input.
void morvek_parallel_read_items(morvek_parallel_run_t *run, int fd, char ***items_out, size_t *count_out) {
  *items_out = nullptr;
  *count_out = 0;
  std::vector<char *> items;
  try {
    if (run->opts.null_sep) {
      int in = fd < 0 ? 0 : fd;
      std::string all;
      std::vector<char> chunk(65536);
      while (true) {
        ssize_t n = read(in, chunk.data(), chunk.size());
        // A signal alone only restarts the read; once the run is interrupted, the next test ends
        // the loop.
        if (n < 0 && errno == EINTR && !interrupted(run)) continue;
        if (n <= 0) break;
        all.append(chunk.data(), static_cast<size_t>(n));
        if (interrupted(run)) break;
      }
      size_t start = 0;
      while (start < all.size()) {
        size_t end = all.find('\0', start);
        // The last item needs no terminator. "a\0\0b" gives a, an empty item and b, while a
        // trailing \0 adds nothing.
        if (end == std::string::npos) end = all.size();
        char *s = morvek_arena_strndup(run->arena, all.data() + start, end - start);
        if (!s) break;
        items.push_back(s);
        start = end + 1;
      }
    } else {
      FILE *f = stdin;
      // The stream gets its own duplicate, so fclose below leaves the caller's fd open.
      int dup_fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
      if (dup_fd >= 0) {
        f = fdopen(dup_fd, "r");
        if (!f) {
          close(dup_fd);
          f = stdin;
        }
      }
      char *line = nullptr;
      size_t size = 0;
      while (true) {
        ssize_t n = morvek_sys_getline(&line, &size, f);
        if (n < 0) {
          // feof is checked because errno can still hold an old EINTR at end of input, which would
          // otherwise loop forever.
          if (errno == EINTR && !interrupted(run) && !feof(f)) {
            clearerr(f);
            continue;
          }
          break;
        }
        size_t len = static_cast<size_t>(n);
        // Removes just the newline, so a blank line becomes an empty item.
        if (len > 0 && line[len - 1] == '\n') len--;
        char *s = morvek_arena_strndup(run->arena, line, len);
        if (!s) break;
        items.push_back(s);
        if (interrupted(run)) break;
      }
      free(line);
      if (f != stdin) fclose(f);
    }
  } catch (const std::bad_alloc &) {
    // Out of memory: the run goes on with what was read.
  }
  if (items.empty()) return;
  auto **arr = static_cast<char **>(morvek_arena_alloc(run->arena, (items.size() + 1) * sizeof(char *)));
  if (!arr) return;
  memcpy(arr, items.data(), items.size() * sizeof(char *));
  arr[items.size()] = nullptr;
  *items_out = arr;
  *count_out = items.size();
}

// Column splitting, the header and grouping apply to a single source only. Several sources are
// zipped with xapply, or else combined in every way.
int morvek_parallel_build_jobs(morvek_parallel_run_t *run, const morvek_parallel_source_t *sources, size_t nsources) {
  if (!sources || nsources == 0) return 0;
  if (nsources == 1) {
    morvek_regex_t *re = nullptr;
    if (run->opts.colsep && morvek_regex_compile(&re, nullptr, run->opts.colsep, nullptr, nullptr) != 0)
      re = nullptr;  // a pattern that does not compile leaves every item whole
    int rc = jobs_from_source(run, sources[0].items, sources[0].count, re);
    morvek_regex_free(re);
    return rc;
  }
  try {
    std::vector<char *> parts(nsources);
    if (run->opts.xapply) {
      size_t n = sources[0].count;
      // Zipping stops at the shortest source: counts of 3 and 5 give 3 jobs.
      for (size_t s = 1; s < nsources; s++) n = sources[s].count < n ? sources[s].count : n;
      for (size_t k = 0; k < n; k++) {
        for (size_t s = 0; s < nsources; s++) parts[s] = sources[s].items[k];
        if (int rc = job_from_parts(run, parts.data(), nsources, 0)) return rc;
      }
      return 0;
    }
    // An empty source leaves no combinations, and the loop below reads an item of each source
    // before checking any count.
    for (size_t s = 0; s < nsources; s++)
      if (sources[s].count == 0) return 0;
    // Works like an odometer with one index per source: {A, B} and {1, 2} give A 1, A 2, B 1, B 2.
    std::vector<size_t> at(nsources, 0);
    while (true) {
      for (size_t s = 0; s < nsources; s++) parts[s] = sources[s].items[at[s]];
      if (int rc = job_from_parts(run, parts.data(), nsources, 0)) return rc;
      size_t s = nsources;  // the last source varies fastest
      while (s-- > 0) {
        if (++at[s] < sources[s].count) break;
        at[s] = 0;
      }
      // When every index has wrapped, the final s-- takes s from 0 to SIZE_MAX; a break leaves s
      // at the index that advanced.
      if (s == SIZE_MAX) return 0;
    }
  } catch (const std::bad_alloc &) {
    return -12;
  }
}

// A Fisher-Yates shuffle, repeatable for the same seed and count. Only the array order changes:
// each job keeps its seq, so seq no longer tells its position.
void morvek_parallel_shuffle(morvek_parallel_run_t *run, unsigned seed) {
  if (run->count < 2) return;
  for (size_t i = run->count; i >= 2; i--) {
    size_t j = static_cast<size_t>(rand_r(&seed)) % i;
    morvek_parallel_job_t *t = run->jobs[i - 1];
    run->jobs[i - 1] = run->jobs[j];
    run->jobs[j] = t;
  }
}

// Returns how many bytes go in the block, ending after the last newline within block_size. For
// "ab\ncd\nef" a size of 5 cuts at 3 and a size of 6 cuts at 6. With no newline in range it cuts
// mid-line at n.
size_t morvek_parallel_block_cut(const char *data, size_t len, size_t block_size) {
  size_t n = len < block_size ? len : block_size;
  const void *nl = memrchr(data, '\n', n);
  return nl ? static_cast<size_t>(static_cast<const char *>(nl) - data) + 1 : n;
}

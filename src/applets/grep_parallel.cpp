// grep's search of one large mapped file with several threads. Bringing a
// large file's pages in on one thread (the page faults of the first touch)
// costs more than scanning them, so workers take slices of the mapping and
// search the whole records that start in each; the slices' results are
// joined in file order. It never prints before the whole file is known to be
// text (line numbers and -m are applied at the join), and hands the file
// back with nothing printed whenever its answer could differ from the
// one-thread search's (context, -c with -o and -m, a match found by the
// quick check of those modes, an interrupt, too much output to hold).
#include "applets/grep_parallel.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "runtime/core/thread.h"

namespace {

// Chosen by measurement (bench/grep/RESULTS.md): up to eight threads; below
// about 16 MiB a literal scan is over before the threads gain anything, an
// expression tried on most records gains from about 2 MiB.
size_t s_from = size_t(16) << 20;
size_t s_from_slow = size_t(2) << 20;
size_t s_slice = 0;  // 0: from the size, see slice_size
int s_threads = 0;

constexpr int kMaxThreads = 8;
constexpr size_t kHeldCap = size_t(32) << 20;  // output held until the file is known to be text
size_t s_held_cap = kHeldCap;
constexpr size_t kStep = 65536;                // bytes between interrupt polls

struct Slice {
  morvek_grep_result_t r{0, 0, 0};
  std::string out;
  std::vector<std::pair<size_t, size_t>> numbers;  // under -n: see morvek_grep_part_t
  size_t records = 0;                              // under -n: records that start in the slice
  std::vector<size_t> ends;                        // under -m: see morvek_grep_part_t
  bool done = false;  // searched to its end
};

struct Job {
  const char *text = nullptr;
  size_t size = 0, slice = 0;
  const char *path = nullptr;
  int first_file = 0;
  const morvek_grep_opts_t *o = nullptr;      // options the slices are searched with
  const morvek_grep_opts_t *quiet = nullptr;  // once a NUL was seen: only "does a record match"
  const morvek_grep_opts_t *real = nullptr;   // the caller's, for compiling a worker's matcher
  const morvek_grep_matcher_t *m = nullptr;
  bool own_matcher = false;  // the expression library serialises calls on one compiled pattern
  bool check = false;        // a NUL makes the file binary
  bool stop_on_match = false;
  char sep = '\n';
  volatile int *intr = nullptr;
  std::vector<Slice> slices;
  std::atomic<size_t> next{0};
  std::atomic<int> cancel{0};
  std::atomic<bool> nul{false}, matched{false}, declined{false};
  std::atomic<size_t> held{0}, finished{0};
  int threads = 1;

  void stop() { cancel.store(1, std::memory_order_relaxed); }
  void decline() {
    declined.store(true);
    stop();
  }
};

// Records in text[0, n) (whole ones, the last perhaps unterminated). Eight
// bytes at a time: a byte equal to sep becomes 0, and only a 0 byte keeps
// its high bit clear after adding 0x7f to its low bits and or-ing it back.
size_t count_records(const char *p, size_t n, char sep) {
  const uint64_t ones = 0x0101010101010101ull, low7 = 0x7f7f7f7f7f7f7f7full;
  const uint64_t pat = ones * static_cast<unsigned char>(sep);
  size_t k = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    w ^= pat;
    const uint64_t zero = ~(((w & low7) + low7) | w) & ~low7;  // 0x80 in each byte that was sep
    k += ((zero >> 7) * ones) >> 56;
  }
  for (; i < n; i++) k += p[i] == sep;
  return k + (n && p[n - 1] != sep);
}

// Writes the first `limit` bytes of a slice's output with its line numbers
// put back, counted on from the `before` records that precede it.
void put_slice(const Slice &pc, size_t before, size_t limit, FILE *out) {
  size_t done = 0;
  for (const auto &[at, num] : pc.numbers) {
    if (at >= limit) break;
    fwrite_unlocked(pc.out.data() + done, 1, at - done, out);
    fprintf(out, "%zu", num + before);
    done = at;
  }
  fwrite_unlocked(pc.out.data() + done, 1, limit - done, out);
}

// One slice: bytes [a, b) of the text are its own for the NUL check; the
// records it searches are those starting in [a, b), up to the end of the
// last one.
void run_slice(Job &j, size_t i, const morvek_grep_matcher_t *m) {
  Slice &pc = j.slices[i];
  const char *t = j.text;
  const size_t a = i * j.slice, b = std::min(a + j.slice, j.size);
  if (j.check && !j.nul.load(std::memory_order_relaxed)) {
    // The NUL check in 64 KiB steps keeps the interrupt polled that often.
    for (size_t k = a; k < b; k += kStep) {
      if (memchr(t + k, 0, std::min(kStep, b - k))) {
        j.nul.store(true);
        break;
      }
      if (morvek_intr_check()) {
        j.decline();
        return;
      }
    }
    if (j.nul.load() && (j.real->binary_without_match || j.matched.load())) j.stop();  // the answer is known
  }
  size_t s = a;  // the first record that starts in [a, b), or b
  if (a) {
    const void *q = memchr(t + a - 1, j.sep, b - a);
    s = q ? static_cast<size_t>(static_cast<const char *>(q) - t) + 1 : b;
  }
  size_t e = b;  // the end of the last record that starts before b
  if (s < b && b < j.size && t[b - 1] != j.sep) {
    const void *q = memchr(t + b, j.sep, j.size - b);
    e = q ? static_cast<size_t>(static_cast<const char *>(q) - t) + 1 : j.size;
  }
  if (s < b) {
    const bool nul = j.nul.load(std::memory_order_relaxed);
    morvek_grep_part_t part;
    part.base = s;
    part.sink = &pc.out;
    part.cancel = &j.cancel;
    if (j.o->line_number && !nul) part.numbers = &pc.numbers;
    if (j.o->max_count > 0 && !nul) part.ends = &pc.ends;
    morvek_grep_search_part(&pc.r, j.path, t + s, e - s, m, nul ? j.quiet : j.o, j.first_file, &part);
    if (part.numbers) pc.records = count_records(t + s, e - s, j.sep);
  }
  if (morvek_intr_check()) j.decline();
  if (j.cancel.load()) return;  // pc.r may stop short
  pc.done = true;
  if (pc.r.matched) {
    j.matched.store(true);
    if (j.stop_on_match || j.nul.load()) j.stop();
  }
  // Output beyond the cap, or bound for it at the rate of the slices done so
  // far, goes back to the one-thread search, which prints as it goes.
  const size_t held = j.held.fetch_add(pc.out.size()) + pc.out.size();
  const size_t finished = j.finished.fetch_add(1) + 1;
  if (held > s_held_cap ||
      (finished >= static_cast<size_t>(j.threads) && held / finished > s_held_cap / j.slices.size()))
    j.decline();
}

void work(Job &j) {
  std::unique_ptr<morvek_grep_matcher_t> own;
  const morvek_grep_matcher_t *m = j.m;
  if (j.own_matcher) {
    morvek_grep_opts_t silent = *j.real;
    silent.no_messages = 1;
    own = std::make_unique<morvek_grep_matcher_t>();
    if (morvek_grep_compile(own.get(), &silent) != 0) {
      j.decline();
      return;
    }
    m = own.get();
  }
  while (!j.cancel.load(std::memory_order_relaxed)) {
    const size_t i = j.next.fetch_add(1);
    if (i >= j.slices.size()) break;
    if (morvek_intr_check()) {
      j.decline();
      break;
    }
    run_slice(j, i, m);
  }
}

void *worker(void *arg) {
  Job &j = *static_cast<Job *>(arg);
  morvek_intr_install(j.intr);  // the caller's flag: an interrupt reaches every worker
  // Held output may run out of memory; the one-thread search then reports it.
  try {
    work(j);
  } catch (const std::bad_alloc &) {
    j.decline();
  }
  return nullptr;
}

// The expression library runs on each record not ruled out by the literal.
bool per_record_regex(const morvek_grep_matcher_t *m) {
  return !m->regexes.empty() && !m->literals && !(m->pure && !m->literal.empty());
}

// Whether printing the file's selected lines would, at the rate of its first
// 64 KiB, hold more than the cap: such a file goes to the one-thread search at
// once (the sample costs little; searching slices only to drop them does not).
bool bound_to_overflow(const char *text, size_t size, const char *path, const morvek_grep_opts_t *o,
                       const morvek_grep_matcher_t *m, int first_file) {
  const char sep = o->null_data ? '\0' : '\n';
  size_t e = std::min(size, size_t(65536));
  const void *q = memchr(text + e - 1, sep, size - (e - 1));
  e = q ? static_cast<size_t>(static_cast<const char *>(q) - text) + 1 : size;
  if (e >= size) return false;
  std::string sink;
  morvek_grep_part_t part;
  part.sink = &sink;
  morvek_grep_result_t r;
  morvek_grep_search_part(&r, path, text, e, m, o, first_file, &part);
  return sink.size() > s_held_cap / (size / e + 1);
}

// About four slices per thread, so a slow thread holds up little, of
// 64 KiB to 2 MiB.
size_t slice_size(size_t size, int threads) {
  if (s_slice) return s_slice;
  return std::clamp(size / (static_cast<size_t>(threads) * 4), size_t(65536), size_t(2) << 20);
}

int thread_count() {
  if (s_threads > 0) return s_threads;
  return std::clamp(morvek_thread_usable_cpus(), 1, kMaxThreads);
}

}  // namespace


size_t morvek_grep_parallel_from(const morvek_grep_matcher_t *m) {
  return per_record_regex(m) && m->literal.size() < 3 ? std::min(s_from, s_from_slow) : s_from;
}

void morvek_grep_parallel_tune(size_t from, size_t slice, int threads, size_t held_cap) {
  s_held_cap = held_cap ? held_cap : kHeldCap;
  s_from = from;
  s_slice = slice;
  s_threads = threads;
}

int morvek_grep_parallel_search(const char *text, size_t size, const char *path, const morvek_grep_opts_t *o,
                              const morvek_grep_matcher_t *m, FILE *out, int first_file,
                              morvek_grep_result_t *result, bool *binary) {
  *result = {0, 0, 0};
  *binary = false;
  const int threads = thread_count();
  if (size < morvek_grep_parallel_from(m) || size == 0 || threads < 2) return MORVEK_GREP_PAR_DECLINED;
  // Modes whose result joins from the slices' results in order (line numbers
  // and the -m limit are applied at the join). Context depends on what came
  // before a slice, and -c -o -m stops inside a record's matches: for those
  // the slices only say whether any record is selected, and a file that has
  // one goes back.
  const bool list = o->files_with_matches || o->files_without_match || o->quiet;
  const bool context = !o->invert && (o->before > 0 || o->after > 0);
  const bool joins =
      list || (o->count ? !(o->max_count > 0 && o->only_matching) : !context && !o->line_buffered);
  morvek_grep_opts_t quiet = *o;
  quiet.quiet = 1;
  quiet.count = quiet.files_with_matches = quiet.files_without_match = quiet.only_matching = 0;
  quiet.max_count = 0;
  quiet.before = quiet.after = 0;

  if (joins && !list && !o->count && bound_to_overflow(text, size, path, o, m, first_file))
    return MORVEK_GREP_PAR_DECLINED;

  Job j;
  j.text = text;
  j.size = size;
  j.slice = slice_size(size, threads);
  j.path = path;
  j.first_file = first_file;
  j.o = joins ? o : &quiet;
  j.quiet = &quiet;
  j.real = o;
  j.m = m;
  j.own_matcher = per_record_regex(m);
  j.check = !o->text && !o->null_data;
  // A selected record settles -l, -L and -q whatever else the file holds,
  // except that -I needs to know whether it holds a NUL.
  j.stop_on_match = !joins || (list && !o->binary_without_match);
  j.sep = o->null_data ? '\0' : '\n';
  j.intr = morvek_intr_current();
  try {
    j.slices.resize((size + j.slice - 1) / j.slice);
  } catch (const std::bad_alloc &) {
    return MORVEK_GREP_PAR_DECLINED;
  }
  const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(threads), j.slices.size()));
  j.threads = n;
  std::vector<morvek_thread_t> ids;
  for (int t = 1; t < n; t++) {
    morvek_thread_t id;
    if (morvek_thread_create(&id, 0, worker, &j) != 0) break;
    ids.push_back(id);
  }
  worker(&j);  // the calling thread takes slices too
  for (morvek_thread_t id : ids) morvek_thread_join(id, nullptr);

  // After an interrupt the usual search gives the usual interrupted answer.
  if (j.declined.load() || morvek_intr_check()) return MORVEK_GREP_PAR_DECLINED;
  if (j.check && j.nul.load()) {
    *binary = true;
    result->matched = j.matched.load();
    return MORVEK_GREP_PAR_DONE;
  }
  if (!joins && j.matched.load()) return MORVEK_GREP_PAR_DECLINED;
  if (!joins) return MORVEK_GREP_PAR_DONE;  // no record selected anywhere
  if (j.matched.load() && j.stop_on_match) {
    result->matched = 1;
    result->stopped = 1;
    return MORVEK_GREP_PAR_DONE;
  }
  for (Slice &pc : j.slices) {
    if (!pc.done) return MORVEK_GREP_PAR_DECLINED;  // cannot happen: nothing stopped the slices
  }
  // Under -m the output ends with the record that reaches the limit.
  const size_t limit = o->max_count > 0 ? static_cast<size_t>(o->max_count) : SIZE_MAX;
  size_t records = 0;
  for (Slice &pc : j.slices) {
    if (result->count >= limit) break;
    const size_t take = std::min(pc.r.count, limit - result->count);
    result->count += take;
    result->matched |= pc.r.matched;
    if (!pc.out.empty()) put_slice(pc, records, take < pc.r.count && !o->count ? pc.ends[take - 1] : pc.out.size(), out);
    records += pc.records;
  }
  if (result->count >= limit) result->stopped = 1;
  return MORVEK_GREP_PAR_DONE;
}

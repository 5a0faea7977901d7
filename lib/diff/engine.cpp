// Diff engine core: line splitting, the Myers shortest edit script with its
// fixed tie rule (a deletion wins), hunk building, normalisation and the
// blank/regex hunk filter. Allocates only from the caller's arena and never
// touches the caller's texts.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <immintrin.h>
#include <sys/platform/x86.h>

#include <atomic>
#include <memory>
#include <new>
#include <type_traits>

#include "diff/diff.h"
#include "diff/engine_internal.h"
#include "runtime/core/thread.h"
#include "runtime/platform/sys.h"

namespace {

// Working memory of one comparison (kept rows of the forward pass, the
// recomputed stretch, scratch rows) past which the engine gives up with -1
// rather than let the system kill the process for memory.
constexpr uint64_t kHistoryCap = uint64_t(1) << 30;

int s_force_scalar = 0;

template <typename T>
T *arena_array(morvek_arena_t *arena, size_t n) {
  if (n == 0) n = 1;
  if (n > SIZE_MAX / sizeof(T)) return nullptr;
  return static_cast<T *>(morvek_arena_alloc(arena, n * sizeof(T)));
}

// Newlines in text, sixteen bytes at a time: per-byte counters of the
// matches, summed before any can pass 255.
size_t count_newlines(const char *text, size_t length) {
  const __m128i nl = _mm_set1_epi8('\n');
  size_t count = 0, i = 0;
  while (i + 16 <= length) {
    __m128i acc = _mm_setzero_si128();
    for (int r = 0; r < 255 && i + 16 <= length; r++, i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(v, nl));
    }
    const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si64(sums)) + static_cast<size_t>(_mm_extract_epi16(sums, 4));
  }
  for (; i < length; i++) count += text[i] == '\n';
  return count;
}

bool is_blank_byte(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// A line's hash, eight bytes a step: the last step takes the line's last
// eight bytes (overlapping the one before), a line shorter than eight is one
// zero-padded step, so no line pays for a byte loop.
uint64_t hash_bytes(const char *p, int32_t n) {
  uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(n);
  auto mix = [&h](uint64_t w) {
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  };
  if (n >= 8) {
    uint64_t w;
    int32_t i = 0;
    for (; i + 8 < n; i += 8) {
      memcpy(&w, p + i, 8);
      mix(w);
    }
    memcpy(&w, p + n - 8, 8);
    mix(w);
  } else if (n > 0) {
    uint64_t w = 0;
    memcpy(&w, p, static_cast<size_t>(n));
    mix(w);
  }
  return h ^ (h >> 32);
}

// Lines as dense class numbers: two lines are equal when their classes are,
// except the pair of last lines, whose newline flags must also agree (or be
// ignored): that one pair is checked explicitly.
struct ClassEq {
  const int32_t *ca, *cb;
  int32_t n, m;
  bool last_differs;
  bool operator()(int32_t i, int32_t j) const {
    return ca[i] == cb[j] && !(last_differs && i == n - 1 && j == m - 1);
  }
  // Follows the diagonal from (x, y) while the lines are equal; the new x.
  int32_t slide(int32_t x, int32_t y) const {
    const int32_t lim = (last_differs && x - y == n - m) ? n - 1 : n;
    while (x < lim && y < m && ca[x] == cb[y]) {
      x++;
      y++;
    }
    return x;
  }
};

struct CallbackEq {
  const morvek_diff_lines_t *a, *b;
  morvek_diff_line_cmp_fn fn;
  void *user;
  int32_t n, m;
  bool operator()(int32_t i, int32_t j) const { return fn(a, i, b, j, user) != 0; }
  int32_t slide(int32_t x, int32_t y) const {
    while (x < n && y < m && fn(a, x, b, y, user)) {
      x++;
      y++;
    }
    return x;
  }
};

// Maps every line of both sides to a class number shared by lines with the
// same bytes (texts and lengths given per line). -1 on exhausted memory or
// an interrupt (polled every 1000th line). The hashes come first, in one
// pass over the texts; the table pass then fetches each line's slot a few
// lines ahead, and a slot carries half of its line's hash, so a probe
// touches a class's text only when the whole line is likely to be equal.
int classify(const char *const *ta, const int32_t *la, int32_t n, const char *const *tb, const int32_t *lb,
             int32_t m, morvek_arena_t *arena, int32_t **out_a, int32_t **out_b) {
  const uint64_t total = static_cast<uint64_t>(n) + static_cast<uint64_t>(m);
  uint64_t cap = 16;
  while (cap < 2 * total) cap *= 2;
  int32_t *ca = arena_array<int32_t>(arena, static_cast<size_t>(n));
  int32_t *cb = arena_array<int32_t>(arena, static_cast<size_t>(m));
  uint64_t *slots = arena_array<uint64_t>(arena, static_cast<size_t>(cap));  // hash high half << 32 | class + 1
  uint64_t *lhash = arena_array<uint64_t>(arena, static_cast<size_t>(total));
  const char **cptr = arena_array<const char *>(arena, static_cast<size_t>(total));
  int32_t *clen = arena_array<int32_t>(arena, static_cast<size_t>(total));
  if (!ca || !cb || !slots || !lhash || !cptr || !clen) return -1;
  memset(slots, 0, static_cast<size_t>(cap) * sizeof(*slots));
  for (int32_t i = 0; i < n; i++) {
    if (i % 1000 == 0 && morvek_intr_check()) return -1;
    lhash[i] = hash_bytes(ta[i], la[i]);
  }
  for (int32_t j = 0; j < m; j++) {
    if (j % 1000 == 0 && morvek_intr_check()) return -1;
    lhash[n + j] = hash_bytes(tb[j], lb[j]);
  }
  uint32_t classes = 0;
  const uint64_t mask = cap - 1;
  constexpr int64_t kAhead = 16;
  const int64_t all = static_cast<int64_t>(total);
  for (int64_t l = 0; l < all; l++) {
    if (l % 1000 == 0 && morvek_intr_check()) return -1;
    if (l + kAhead < all) __builtin_prefetch(&slots[lhash[l + kAhead] & mask]);
    const bool old_side = l < n;
    const char *p = old_side ? ta[l] : tb[l - n];
    const int32_t len = old_side ? la[l] : lb[l - n];
    const uint64_t h = lhash[l];
    const uint64_t tag = h & 0xffffffff00000000ull;
    int32_t cls = -1;
    for (uint64_t at = h & mask;; at = (at + 1) & mask) {
      const uint64_t sl = slots[at];
      if (sl == 0) {
        cptr[classes] = p;
        clen[classes] = len;
        slots[at] = tag | ++classes;
        cls = static_cast<int32_t>(classes - 1);
        break;
      }
      if ((sl & 0xffffffff00000000ull) != tag) continue;
      const uint32_t c = static_cast<uint32_t>(sl) - 1;
      if (clen[c] == len && memcmp(cptr[c], p, static_cast<size_t>(len)) == 0) {
        cls = static_cast<int32_t>(c);
        break;
      }
    }
    if (old_side) ca[l] = cls;
    else cb[l - n] = cls;
  }
  *out_a = ca;
  *out_b = cb;
  return 0;
}

// One row of the forward pass: the furthest x reached on the diagonals
// k0, k0 + 2, ... of one step (a full row holds all of -d .. d).
struct Row {
  int32_t *v;
  int32_t k0;
  int32_t at(int32_t k) const { return v[(k - k0) / 2]; }
};

// Forward step d over the diagonals lo, lo + 2, ..., hi (same parity as d)
// from step d - 1 (prev, which must hold lo - 1 .. hi + 1 where they exist),
// into cur (cur.k0 = lo). The tie rule: a deletion wins. True when some
// diagonal reached (n, m).
template <typename Eq>
bool forward_step(const Eq &eq, int32_t d, const Row &prev, Row cur, int32_t lo, int32_t hi) {
  for (int32_t k = lo; k <= hi; k += 2) {
    int32_t x;
    if (d == 0) x = 0;  // the virtual start: V[+1] = 0
    else if (k == -d) x = prev.at(k + 1);
    else if (k != d && prev.at(k - 1) < prev.at(k + 1)) x = prev.at(k + 1);
    else x = prev.at(k - 1) + 1;
    x = eq.slide(x, x - k);
    cur.v[(k - lo) / 2] = x;
    if (x >= eq.n && x - k >= eq.m) return true;
  }
  return false;
}

// A full row of step d >= 1 from the full row of step d - 1, the common
// case made tight: prev[i - 1] and prev[i] are the diagonals k - 1 and k + 1.
template <typename Eq>
bool forward_full(const Eq &eq, int32_t d, const int32_t *prev, int32_t *cur) {
  const int32_t n = eq.n, m = eq.m;
  {
    const int32_t x = eq.slide(prev[0], prev[0] + d);  // k = -d: a step down
    cur[0] = x;
    if (x >= n && x + d >= m) return true;
  }
  for (int32_t i = 1, k = 2 - d; i < d; i++, k += 2) {
    const int32_t lo = prev[i - 1], hi = prev[i];
    int32_t x = lo < hi ? hi : lo + 1;
    x = eq.slide(x, x - k);
    cur[i] = x;
    if (x >= n && x - k >= m) return true;
  }
  const int32_t x = eq.slide(prev[d - 1] + 1, prev[d - 1] + 1 - d);  // k = d: a step right
  cur[d] = x;
  return x >= n && x - d >= m;
}

// Part of a row addressed by cell index: p holds cells first, first + 1, ...
template <typename T>
struct Cells {
  T *p;
  int32_t first;
  T &operator[](int32_t i) const { return p[i - first]; }
  T *at(int32_t i) const { return p + (i - first); }
};

// One row's cells i in [b, e) (0 <= b < e <= d + 1) for class numbers,
// step d >= 1: the first comparison of each snake inline (it nearly always
// fails), the rest of the snake and the two end diagonals on rare paths.
// Each cell depends on the previous row alone, so ranges may be computed in
// any order or at once; prev must hold cells b - 1 .. e - 1 where they
// exist. True when a cell of the range reached (n, m).
bool forward_range_class(const ClassEq &eq, int32_t d, Cells<const int32_t> prev, Cells<int32_t> cur, int32_t b,
                         int32_t e) {
  const int32_t n = eq.n, m = eq.m;
  const int32_t *ca = eq.ca, *cb = eq.cb;
  if (b >= e) return false;
  if (b == 0) {
    const int32_t x = eq.slide(prev[0], prev[0] + d);  // k = -d: a step down
    cur[0] = x;
    if (x >= n && x + d >= m) return true;
    b = 1;
  }
  const int32_t mid_end = e < d ? e : d;
  for (int32_t i = b, k = 2 * b - d; i < mid_end; i++, k += 2) {
    const int32_t lo = prev[i - 1], hi = prev[i];
    int32_t x = lo < hi ? hi : lo + 1;
    const int32_t y = x - k;
    if (x < n && y < m) {
      if (__builtin_expect(ca[x] == cb[y], 0)) x = eq.slide(x, y);
    } else if (x >= n && y >= m) {
      cur[i] = x;
      return true;
    }
    cur[i] = x;
    if (__builtin_expect(x >= n && x - k >= m, 0)) return true;
  }
  if (e <= d) return false;
  const int32_t x = eq.slide(prev[d - 1] + 1, prev[d - 1] + 1 - d);  // k = d: a step right
  cur[d] = x;
  return x >= n && x - d >= m;
}

bool forward_full_class(const ClassEq &eq, int32_t d, const int32_t *prev, int32_t *cur) {
  return forward_range_class(eq, d, {prev, 0}, {cur, 0}, 0, d + 1);
}

// forward_range_class eight diagonals at a time: the two candidate x
// values, the choice between them, and the first comparison of the
// diagonal's snake in vector registers; the few diagonals whose lines are
// equal there (or that reached the end) are finished one by one, in order,
// exactly as the scalar loop would.
__attribute__((target("avx2"))) bool forward_range_avx2(const ClassEq &eq, int32_t d, Cells<const int32_t> prev,
                                                        Cells<int32_t> cur, int32_t b, int32_t e) {
  const int32_t n = eq.n, m = eq.m;
  if (b >= e) return false;
  if (b == 0) {
    const int32_t x = eq.slide(prev[0], prev[0] + d);
    cur[0] = x;
    if (x >= n && x + d >= m) return true;
    b = 1;
  }
  const int32_t mid_end = e < d ? e : d;
  const __m256i vn = _mm256_set1_epi32(n), vm = _mm256_set1_epi32(m), one = _mm256_set1_epi32(1);
  const __m256i steps = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14), zero = _mm256_setzero_si256();
  int32_t i = b;
  for (; i + 8 <= mid_end; i += 8) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prev.at(i - 1)));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(prev.at(i)));
    const __m256i x = _mm256_blendv_epi8(_mm256_add_epi32(lo, one), hi, _mm256_cmpgt_epi32(hi, lo));
    const __m256i k = _mm256_add_epi32(_mm256_set1_epi32(2 * i - d), steps);
    const __m256i y = _mm256_sub_epi32(x, k);
    const __m256i inx = _mm256_cmpgt_epi32(vn, x), iny = _mm256_cmpgt_epi32(vm, y);
    const __m256i both = _mm256_and_si256(inx, iny);
    const __m256i ga = _mm256_mask_i32gather_epi32(zero, eq.ca, x, both, 4);
    const __m256i gb = _mm256_mask_i32gather_epi32(zero, eq.cb, y, both, 4);
    const __m256i same = _mm256_and_si256(both, _mm256_cmpeq_epi32(ga, gb));
    const __m256i end = _mm256_andnot_si256(_mm256_or_si256(inx, iny), _mm256_set1_epi32(-1));
    const __m256i special = _mm256_or_si256(same, end);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(cur.at(i)), x);
    if (_mm256_testz_si256(special, special)) continue;
    for (unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(special))); bits;
         bits &= bits - 1) {
      const int32_t at = i + __builtin_ctz(bits), kk = 2 * at - d;
      const int32_t xx = eq.slide(cur[at], cur[at] - kk);
      cur[at] = xx;
      if (xx >= n && xx - kk >= m) return true;
    }
  }
  for (int32_t k = 2 * i - d; i < mid_end; i++, k += 2) {
    const int32_t lo = prev[i - 1], hi = prev[i];
    int32_t x = lo < hi ? hi : lo + 1;
    x = eq.slide(x, x - k);
    cur[i] = x;
    if (x >= n && x - k >= m) return true;
  }
  if (e <= d) return false;
  const int32_t x = eq.slide(prev[d - 1] + 1, prev[d - 1] + 1 - d);
  cur[d] = x;
  return x >= n && x - d >= m;
}

bool forward_full_avx2(const ClassEq &eq, int32_t d, const int32_t *prev, int32_t *cur) {
  return forward_range_avx2(eq, d, {prev, 0}, {cur, 0}, 0, d + 1);
}

bool have_avx2() {
  static const bool yes = [] {
    return CPU_FEATURE_ACTIVE(AVX2) != 0;  // the C library's record: no probe of our own
  }();
  return yes;
}

// ---- Wide steps on several threads -------------------------------------------
//
// The cells of one step depend only on the previous row, so a wide step is
// cut into one stretch per participant (the caller and a few workers), each
// stretch into a few blocks behind its own claim counter. A participant
// takes its own stretch first, which keeps the rows and lines it touches in
// its own cache from step to step, then claims what is left of the others':
// a worker the system has put aside holds up at most the block it claimed,
// and with every worker away the caller computes the whole step alone.
// Waiting spins briefly, then sleeps on a condition variable.

constexpr int kMaxParticipants = 4;        // the caller included
constexpr int32_t kThreadMinWidth = 4096;  // narrower steps are not worth a barrier
constexpr int kBlocksPerStretch = 4;
constexpr int kSpinRounds = 20000;

int s_threads_override = -1;  // participants including the caller; -1: by the machine
int32_t s_min_width_override = -1;
int (*s_step_hook)(int32_t d, void *user) = nullptr;
void *s_step_hook_user = nullptr;

struct StepPool;

struct StepWorker {
  StepPool *pool;
  int self;
};

struct alignas(64) ClaimCounter {
  // Blocks finished << 16 | block count << 8 | next block to claim. Claims
  // past the count change nothing (at most one per participant and step);
  // each stretch counts its own finished blocks, so the participants do not
  // all meet on one line after every block.
  std::atomic<uint32_t> word{0};
};

struct StepPool {
  ClaimCounter claims[kMaxParticipants];
  // The open step's generation on a line of its own: the line the workers
  // watch changes once a step, not with every finished block.
  alignas(64) std::atomic<uint32_t> gen{0};
  alignas(64) std::atomic<int> reached{0};  // some cell of the open step reached (n, m)
  std::atomic<int> sleepers{0};
  std::atomic<int> stop{0};
  // The open step: written by the caller only while no block is claimable.
  const ClassEq *eq = nullptr;
  bool simd = false;
  int32_t d = 0;
  const int32_t *prev = nullptr;
  int32_t *cur = nullptr;
  int32_t bounds[kMaxParticipants + 1] = {};  // stretch t is cells bounds[t] .. bounds[t + 1] - 1
  int participants = 1;
  volatile int *intr = nullptr;
  morvek_mutex_ptr mu;
  morvek_cond_ptr cv;
  morvek_thread_t threads[kMaxParticipants];
  StepWorker workers[kMaxParticipants];
  int nthreads = 0;

  ~StepPool() {
    if (nthreads == 0) return;
    stop.store(1);
    wake();
    for (int t = 0; t < nthreads; t++) morvek_thread_join(threads[t], nullptr);
  }

  void wake() {
    if (sleepers.load() == 0) return;
    morvek_mutex_lock(mu.get());
    morvek_cond_broadcast(cv.get());
    morvek_mutex_unlock(mu.get());
  }

  template <typename Ready>
  void await(Ready ready) {
    for (int r = 0; r < kSpinRounds; r++) {
      if (ready()) return;
      _mm_pause();
    }
    morvek_mutex_lock(mu.get());
    sleepers.fetch_add(1);
    while (!ready()) morvek_cond_wait(cv.get(), mu.get());
    sleepers.fetch_sub(1);
    morvek_mutex_unlock(mu.get());
  }

  // Claims and computes blocks, own stretch `self` first, until every
  // counter is spent. A successful claim always names a block of the open
  // step, whose parameters stay fixed until the block is counted finished.
  void work(int self) {
    for (int o = 0; o < participants; o++) {
      const int t = (self + o) % participants;
      for (;;) {
        const uint32_t w = claims[t].word.fetch_add(1, std::memory_order_acq_rel);
        const int32_t count = static_cast<int32_t>((w >> 8) & 0xff), at = static_cast<int32_t>(w & 0xff);
        if (at >= count) break;
        if (!morvek_intr_check()) {
          const int32_t lo = bounds[t], len = bounds[t + 1] - lo;
          const int32_t b = lo + static_cast<int32_t>(static_cast<int64_t>(len) * at / count);
          const int32_t e = lo + static_cast<int32_t>(static_cast<int64_t>(len) * (at + 1) / count);
          const bool hit =
              simd ? forward_range_avx2(*eq, d, {prev, 0}, {cur, 0}, b, e)
                   : forward_range_class(*eq, d, {prev, 0}, {cur, 0}, b, e);
          if (hit) reached.store(1, std::memory_order_relaxed);
        }
        claims[t].word.fetch_add(1u << 16);
        wake();
      }
    }
  }

  bool step_finished() {
    for (int t = 0; t < participants; t++)
      if ((claims[t].word.load() >> 16) != static_cast<uint32_t>(kBlocksPerStretch)) return false;
    return true;
  }

  // One step on every participant; true when a cell reached (n, m).
  bool step(int32_t step_d, const int32_t *step_prev, int32_t *step_cur) {
    d = step_d;
    prev = step_prev;
    cur = step_cur;
    const int32_t width = d + 1;
    // Stretch edges on whole cache lines of the row, so no two threads write
    // one line.
    for (int t = 0; t <= participants; t++)
      bounds[t] = t == participants ? width : static_cast<int32_t>(static_cast<int64_t>(width) * t / participants) & ~15;
    reached.store(0, std::memory_order_relaxed);
    for (int t = 0; t < participants; t++) claims[t].word.store(static_cast<uint32_t>(kBlocksPerStretch) << 8);
    gen.fetch_add(1);
    wake();
    work(0);
    await([&] { return step_finished(); });
    return reached.load(std::memory_order_relaxed) != 0;
  }
};

void *step_worker(void *arg) {
  const StepWorker *sw = static_cast<const StepWorker *>(arg);
  StepPool *p = sw->pool;
  morvek_intr_install(p->intr);  // the caller's flag: an interrupt stops the worker's blocks too
  uint32_t seen = 0;
  for (;;) {
    p->await([&] { return p->stop.load() || p->gen.load() != seen; });
    if (p->stop.load()) break;
    seen = p->gen.load();
    p->work(sw->self);
  }
  return nullptr;
}

int default_participants() {
  if (s_threads_override >= 0) return s_threads_override;
  return morvek_thread_usable_cpus();
}

// Participants worth starting out of `want`: on a machine whose processors
// are all taken, a worker would mostly hold up the steps it shares, so only
// as many start as there are processors not running something else (the
// kernel's count of runnable tasks, which includes this thread). A forced
// count from the tests is kept as it is.
int free_participants(int want) {
  if (s_threads_override >= 0 || want <= 1) return want;
  char buf[128];
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return want;
  const ssize_t got = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (got <= 0) return want;
  buf[got] = '\0';
  // "1.00 0.50 0.25 RUNNING/TOTAL LASTPID"
  const char *f = buf;
  for (int field = 0; field < 3 && f; field++) {
    f = strchr(f, ' ');
    if (f) f++;
  }
  if (!f) return want;
  const long running = strtol(f, nullptr, 10);
  const int cpus = morvek_thread_usable_cpus();
  const long idle = cpus - (running > 0 ? running - 1 : 0);
  if (idle < want) want = idle < 1 ? 1 : static_cast<int>(idle);
  return want;
}

// Starts the workers; false (and none running) when none could start.
bool pool_start(StepPool &p, const ClassEq *eq, bool simd, int participants) {
  p.eq = eq;
  p.simd = simd;
  p.intr = morvek_intr_current();
  p.mu.reset(morvek_mutex_new(0));
  p.cv.reset(morvek_cond_new(1));
  if (!p.mu || !p.cv) return false;
  if (participants > kMaxParticipants) participants = kMaxParticipants;
  // Workers read `participants` only once a step opens, after it is set to
  // the number that started.
  for (int t = 1; t < participants; t++) {
    p.workers[t] = StepWorker{&p, t};
    if (morvek_thread_create(&p.threads[p.nthreads], 0, step_worker, &p.workers[t]) != 0) break;
    p.nthreads++;
  }
  p.participants = p.nthreads + 1;
  return p.nthreads > 0;
}

// Whether the threaded steps pay: the time per cell of the last serial
// steps before the threads start is the yardstick, and after every window
// of threaded steps their time per cell is held against it. On a loaded
// machine, where a worker put aside mid-block holds every step up, the
// threads lose, and the rest of the pass runs on the caller alone (the
// cells are the same either way).
constexpr int32_t kPaceSerialSteps = 1024;
constexpr int32_t kPaceWindow = 256;
constexpr int kPaceStrikes = 4;

struct PaceWatch {
  bool active = false;
  int32_t from = 0, threaded_from = 0;
  int32_t mark = -1;  // the step at which the running window began
  int64_t mark_ns = 0;
  double serial_ns_per_cell = 0;
  int strikes = 0;

  static int64_t now_ns() {
    struct timespec ts;
    if (morvek_sys_clock_monotonic(&ts) != 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }
  // Cells of steps a .. b - 1.
  static double cells(int32_t a, int32_t b) { return (static_cast<double>(a) + b + 1) * (b - a) / 2; }

  bool due(int32_t d) const {
    return active && (d == from || d == threaded_from || (mark >= threaded_from && d - mark >= kPaceWindow));
  }
  // At step d, which ends a window: false when the threads should stop.
  bool threads_pay(int32_t d) {
    const int64_t t = now_ns();
    const bool pays = mark < 0 || t <= 0 || mark_ns <= 0 || [&] {
      const double per_cell = static_cast<double>(t - mark_ns) / cells(mark, d);
      if (d == threaded_from) {
        serial_ns_per_cell = per_cell;
        return true;
      }
      // Windows in a row no faster than the caller alone (one such window
      // is often a passing hiccup).
      strikes = per_cell >= serial_ns_per_cell ? strikes + 1 : 0;
      return strikes < kPaceStrikes;
    }();
    mark = d;
    mark_ns = t;
    if (!pays) active = false;
    return pays;
  }
};

struct Edit {
  int32_t old_index;
  int32_t new_index;
  uint32_t kind;
};

// Steps whose rows are kept: 0, then one at least every 256 steps, further
// apart as d grows, so the rows kept cost O(D) int32 each in total. The
// backtrack recomputes the steps between two kept rows, but only over the
// diagonals its path can still reach from where it stands (a cone of width
// twice the distance), so the recomputation stays a small part of the work.
int32_t keep_gap(int32_t d) { return d / 64 > 256 ? d / 64 : 256; }

template <typename Eq>
int run_myers(const morvek_diff_lines_t *a, const morvek_diff_lines_t *b, morvek_arena_t *arena,
              morvek_diff_result_t *out, const Eq &eq) {
  const int32_t n = a->count, m = b->count;
  if (n == m) {
    int32_t i = 0;
    while (i < n && eq(i, i)) i++;
    if (i == n) {
      out->identical = true;
      return 0;
    }
  }
  if (morvek_intr_check()) return -1;

  const int32_t max = n + m;
  uint64_t charged = 0;
  auto charge = [&](uint64_t bytes) {
    charged += bytes;
    return charged <= kHistoryCap;
  };
  // kept[d]: the full row of step d, or NULL.
  int32_t **kept = arena_array<int32_t *>(arena, static_cast<size_t>(max) + 1);
  int32_t *scratch[2] = {arena_array<int32_t>(arena, static_cast<size_t>(max) + 1),
                         arena_array<int32_t>(arena, static_cast<size_t>(max) + 1)};
  if (!kept || !scratch[0] || !scratch[1] || !charge(3 * (static_cast<uint64_t>(max) + 1) * sizeof(int32_t)))
    return -1;
  memset(kept, 0, (static_cast<size_t>(max) + 1) * sizeof(*kept));
  int32_t D = -1, last_kept = 0, widest_gap = 0;
  const bool simd = have_avx2() && !s_force_scalar;
  const int32_t *prev = nullptr;
  std::unique_ptr<StepPool> pool;
  bool pool_tried = false;
  const int32_t thread_width = s_min_width_override >= 0 ? s_min_width_override : kThreadMinWidth;
  PaceWatch watch;
  watch.active = std::is_same_v<Eq, ClassEq> && s_min_width_override < 0 && default_participants() > 1;
  watch.from = thread_width - kPaceSerialSteps;
  watch.threaded_from = thread_width;
  for (int32_t d = 0; d <= max; d++) {
    int32_t *cur = scratch[d & 1];
    if (d == 0 || d - last_kept >= keep_gap(d)) {
      if (!charge((static_cast<uint64_t>(d) + 1) * sizeof(int32_t))) return -1;
      if (!(cur = arena_array<int32_t>(arena, static_cast<size_t>(d) + 1))) return -1;
      kept[d] = cur;
      if (d - last_kept > widest_gap) widest_gap = d - last_kept;
      last_kept = d;
    }
    bool done;
    if (d == 0) {
      cur[0] = eq.slide(0, 0);
      done = cur[0] >= n && cur[0] >= m;
    } else {
      if constexpr (std::is_same_v<Eq, ClassEq>) {
        // Only class numbers go to other threads: a caller's comparator
        // need not be safe to call from them.
        if (!pool_tried && d >= thread_width) {
          pool_tried = true;
          const int participants = free_participants(default_participants());
          if (participants > 1) {
            pool.reset(new (std::nothrow) StepPool);
            if (pool && !pool_start(*pool, &eq, simd, participants)) pool.reset();
          }
        }
        bool alone = watch.due(d) && !watch.threads_pay(d);
        if (pool && s_step_hook && s_step_hook(d, s_step_hook_user) != 0) alone = true;
        if (alone) pool.reset();  // the rest of the pass on this thread
        if (pool) {
          done = pool->step(d, prev, cur);
        } else {
          done = simd ? forward_full_avx2(eq, d, prev, cur) : forward_full_class(eq, d, prev, cur);
        }
      } else {
        done = forward_full(eq, d, prev, cur);
      }
    }
    if (done) {
      D = d;
      break;
    }
    if (morvek_intr_check()) return -1;
    prev = cur;
  }
  pool.reset();
  if (D < 0) return -1;  // cannot happen: the path completes by d = n + m
  if (D - last_kept > widest_gap) widest_gap = D - last_kept;

  // Rows recomputed for one stretch between kept rows: step t of the stretch
  // needs at most (d - t) + 1 entries, so widest_gap * (widest_gap + 2) in all.
  const uint64_t seg_entries = static_cast<uint64_t>(widest_gap) * (static_cast<uint64_t>(widest_gap) + 2);
  int32_t *seg_store = nullptr;
  Row *seg_rows = nullptr;
  if (widest_gap > 1) {
    if (!charge(seg_entries * sizeof(int32_t))) return -1;
    seg_store = arena_array<int32_t>(arena, static_cast<size_t>(seg_entries));
    seg_rows = arena_array<Row>(arena, static_cast<size_t>(widest_gap));
    if (!seg_store || !seg_rows) return -1;
  }
  int32_t seg_base = -1, seg_top = -1;  // rows seg_base + 1 .. seg_top are in seg_rows

  // Backtrack: one edit per step, found last edit first.
  Edit *edits = arena_array<Edit>(arena, static_cast<size_t>(D));
  if (!edits) return -1;
  int32_t ne = D;
  int32_t x = n, y = m;
  for (int32_t d = D; d >= 1; d--) {
    if (morvek_intr_check()) return -1;
    const int32_t s = d - 1;
    const int32_t k = x - y;
    Row vp;
    if (kept[s]) {
      vp = Row{kept[s], -s};
    } else {
      if (s <= seg_base || s > seg_top) {
        int32_t c = s - 1;
        while (!kept[c]) c--;
        seg_base = c;
        seg_top = s;
        int32_t *store = seg_store;
        Row from{kept[c], -c};
        for (int32_t t = c + 1; t <= s; t++) {
          if (morvek_intr_check()) return -1;
          const int32_t reach = d - t;
          const int32_t lo = k - reach < -t ? -t : k - reach;
          const int32_t hi = k + reach > t ? t : k + reach;
          Row row{store, lo};
          store += (hi - lo) / 2 + 1;
          if constexpr (std::is_same_v<Eq, ClassEq>) {
            // The cone's cells by index: (lo + t) / 2 .. (hi + t) / 2.
            const Cells<const int32_t> pc{from.v, (from.k0 + t - 1) / 2};
            const Cells<int32_t> cc{row.v, (lo + t) / 2};
            if (simd) forward_range_avx2(eq, t, pc, cc, (lo + t) / 2, (hi + t) / 2 + 1);
            else forward_range_class(eq, t, pc, cc, (lo + t) / 2, (hi + t) / 2 + 1);
          } else {
            forward_step(eq, t, from, row, lo, hi);
          }
          seg_rows[t - c - 1] = row;
          from = row;
        }
      }
      vp = seg_rows[s - seg_base - 1];
    }
    int32_t pk;
    if (k == -d) pk = k + 1;
    else if (k == d) pk = k - 1;
    else pk = vp.at(k - 1) < vp.at(k + 1) ? k + 1 : k - 1;
    const int32_t px = vp.at(pk);
    const int32_t py = px - pk;
    bool recorded = false;
    while (x > px) {
      if (y <= py) {
        edits[--ne] = Edit{x - 1, y, MORVEK_DIFF_LINE_DELETE};
        recorded = true;
        break;
      }
      x--;
      y--;
    }
    if (!recorded && y > py) edits[--ne] = Edit{x, y - 1, MORVEK_DIFF_LINE_INSERT};
    x = px;
    y = py;
  }

  // Group runs of adjacent edits into hunks.
  int32_t nh = 0;
  for (int32_t e = 0; e < D;) {
    int32_t os = edits[e].old_index, ns = edits[e].new_index, dels = 0, ins = 0;
    while (e < D && edits[e].old_index == os + dels && edits[e].new_index == ns + ins) {
      if (edits[e].kind == MORVEK_DIFF_LINE_DELETE) dels++;
      else ins++;
      e++;
    }
    nh++;
  }
  out->hunks = arena_array<morvek_diff_hunk_t>(arena, static_cast<size_t>(nh));
  morvek_diff_line_t *lines = arena_array<morvek_diff_line_t>(arena, static_cast<size_t>(D));
  if (!out->hunks || !lines) return -1;
  int32_t h = 0;
  for (int32_t e = 0; e < D;) {
    morvek_diff_hunk_t *hk = &out->hunks[h++];
    hk->old_start = edits[e].old_index;
    hk->new_start = edits[e].new_index;
    hk->old_count = hk->new_count = 0;
    hk->lines = lines;
    hk->line_count = 0;
    while (e < D && edits[e].old_index == hk->old_start + hk->old_count &&
           edits[e].new_index == hk->new_start + hk->new_count) {
      const Edit &ed = edits[e++];
      morvek_diff_line_t *ln = &hk->lines[hk->line_count++];
      const morvek_diff_lines_t *src = ed.kind == MORVEK_DIFF_LINE_DELETE ? a : b;
      const int32_t idx = ed.kind == MORVEK_DIFF_LINE_DELETE ? ed.old_index : ed.new_index;
      const size_t len = static_cast<size_t>(src->lengths[idx]);
      char *copy = static_cast<char *>(morvek_arena_alloc(arena, len + 1));
      if (!copy) return -1;
      memcpy(copy, src->starts[idx], len);
      copy[len] = '\0';
      ln->kind = ed.kind;
      ln->text = copy;
      ln->length = len;
      ln->no_newline = false;
      if (ed.kind == MORVEK_DIFF_LINE_DELETE) hk->old_count++;
      else hk->new_count++;
    }
    lines += hk->line_count;
  }
  out->hunk_count = nh;
  return 0;
}

}  // namespace

int morvek_diff_split_lines_ex(const char *text, size_t length, int mode, morvek_arena_t *arena,
                               morvek_diff_lines_t *out) {
  if (!out) return -1;
  *out = morvek_diff_lines_t{};
  if (!text || !arena) return -1;
  if (length == 0) return 0;
  const bool lf_only = mode == MORVEK_DIFF_SPLIT_LF_ONLY;
  const char *end = text + length;

  size_t count = 0;
  if (lf_only) {
    // One line per newline, and one more for a last line without one.
    count = count_newlines(text, length);
    if (end[-1] != '\n') count++;
  } else {
    for (const char *p = text; p < end; p++) {
      if (*p == '\n' || (*p == '\r' && (p + 1 == end || p[1] != '\n'))) count++;
    }
    const char last = end[-1];
    if (last != '\n' && last != '\r') count++;
  }
  if (count > INT32_MAX) return -1;
  out->starts = arena_array<const char *>(arena, count);
  out->lengths = arena_array<int32_t>(arena, count);
  if (!out->starts || !out->lengths) {
    *out = morvek_diff_lines_t{};
    return -1;
  }

  size_t i = 0;
  const char *p = text;
  while (p < end) {
    if (i % 1000 == 0 && morvek_intr_check()) {
      *out = morvek_diff_lines_t{};
      return -1;
    }
    const char *q = p;
    size_t term = 0;
    if (lf_only) {
      const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
      q = nl ? nl : end;
      term = nl ? 1 : 0;
    } else {
      while (q < end && *q != '\n' && *q != '\r') q++;
      if (q < end) term = (*q == '\r' && q + 1 < end && q[1] == '\n') ? 2 : 1;
    }
    if (q - p > INT32_MAX) {
      *out = morvek_diff_lines_t{};
      return -1;
    }
    out->starts[i] = p;
    out->lengths[i] = static_cast<int32_t>(q - p);
    out->last_has_newline = term > 0;
    i++;
    p = q + term;
  }
  out->count = static_cast<int32_t>(i);
  return 0;
}

int morvek_diff_split_lines(const char *text, morvek_arena_t *arena, morvek_diff_lines_t *out) {
  if (!text) {
    if (out) *out = morvek_diff_lines_t{};
    return -1;
  }
  return morvek_diff_split_lines_ex(text, strlen(text), MORVEK_DIFF_SPLIT_DEFAULT, arena, out);
}

void morvek_diff_engine_force_threads(int participants, int32_t min_width) {
  s_threads_override = participants;
  s_min_width_override = min_width;
}

void morvek_diff_engine_step_hook(int (*fn)(int32_t d, void *user), void *user) {
  s_step_hook = fn;
  s_step_hook_user = user;
}

int morvek_diff_engine_force_scalar(int on) {
  const int was = s_force_scalar;
  s_force_scalar = on;
  return was;
}

int morvek_diff_compute_ex(const morvek_diff_lines_t *old_lines, const morvek_diff_lines_t *new_lines,
                           morvek_arena_t *arena, morvek_diff_result_t *out, morvek_diff_line_cmp_fn cmp,
                           void *user) {
  if (!arena || !out || !old_lines || !new_lines) return -1;
  if (old_lines->count > MORVEK_DIFF_MAX_LINES || new_lines->count > MORVEK_DIFF_MAX_LINES) return -1;
  *out = morvek_diff_result_t{};
  const int32_t n = old_lines->count, m = new_lines->count;
  const bool flags_differ = old_lines->last_has_newline != new_lines->last_has_newline;
  // The normalising comparator is equality of the normalised texts, so it
  // classes as well as the plain bytes do; any other comparator is called
  // pair by pair.
  const char *const *ta = old_lines->starts, *const *tb = new_lines->starts;
  const int32_t *la = old_lines->lengths, *lb = new_lines->lengths;
  bool last_differs = flags_differ;
  if (cmp == morvek_diff_cmp_normalized && user) {
    const auto *nl = static_cast<const morvek_diff_norm_lines_t *>(user);
    ta = nl->old_texts;
    la = nl->old_lengths;
    tb = nl->new_texts;
    lb = nl->new_lengths;
    last_differs = flags_differ && !nl->ignore_missing_newline;
  } else if (cmp) {
    return run_myers(old_lines, new_lines, arena, out, CallbackEq{old_lines, new_lines, cmp, user, n, m});
  }
  if ((n && (!ta || !la)) || (m && (!tb || !lb))) return -1;
  int32_t *ca = nullptr, *cb = nullptr;
  if (classify(ta, la, n, tb, lb, m, arena, &ca, &cb) != 0) return -1;
  return run_myers(old_lines, new_lines, arena, out, ClassEq{ca, cb, n, m, last_differs});
}

int morvek_diff_compute(const morvek_diff_lines_t *old_lines, const morvek_diff_lines_t *new_lines,
                        morvek_arena_t *arena, morvek_diff_result_t *out) {
  return morvek_diff_compute_ex(old_lines, new_lines, arena, out, nullptr, nullptr);
}

int morvek_diff_normalize_line(const char *src, size_t length, char *dst, size_t capacity,
                               const morvek_diff_norm_opts_t *opts) {
  if (!dst || (!src && length > 0)) return -1;
  size_t n = length;
  if (opts && opts->strip_trailing_cr && n > 0 && src[n - 1] == '\r') n--;
  size_t o = 0;
  auto put = [&](char c) -> bool {
    if (o + 1 >= capacity) return false;
    dst[o++] = c;
    return true;
  };
  const bool icase = opts && opts->ignore_case;
  auto fold = [icase](char c) -> char { return (icase && c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  if (!opts || !(opts->ignore_all_space || opts->ignore_space_change || opts->ignore_trailing_space)) {
    for (size_t i = 0; i < n; i++)
      if (!put(fold(src[i]))) return -1;
  } else if (opts->ignore_all_space) {
    for (size_t i = 0; i < n; i++)
      if (!is_blank_byte(static_cast<unsigned char>(src[i])) && !put(fold(src[i]))) return -1;
  } else if (opts->ignore_space_change) {
    bool pending = false;  // white space seen since the last other byte
    bool any = false;      // an other byte was written
    for (size_t i = 0; i < n; i++) {
      if (is_blank_byte(static_cast<unsigned char>(src[i]))) {
        pending = any;
        continue;
      }
      if (pending && !put(' ')) return -1;
      pending = false;
      if (!put(fold(src[i]))) return -1;
      any = true;
    }
  } else {
    while (n > 0 && is_blank_byte(static_cast<unsigned char>(src[n - 1]))) n--;
    for (size_t i = 0; i < n; i++)
      if (!put(fold(src[i]))) return -1;
  }
  if (o >= capacity) return -1;
  dst[o] = '\0';
  return o > INT32_MAX ? -1 : static_cast<int>(o);
}

int morvek_diff_normalize_lines(const morvek_diff_lines_t *lines, morvek_arena_t *arena,
                                const morvek_diff_norm_opts_t *opts, const char ***out_texts,
                                int32_t **out_lengths) {
  if (!lines || !arena || !out_texts || !out_lengths) return -1;
  const char **texts = arena_array<const char *>(arena, static_cast<size_t>(lines->count));
  int32_t *lens = arena_array<int32_t>(arena, static_cast<size_t>(lines->count));
  if (!texts || !lens) return -1;
  char scratch[256];
  for (int32_t i = 0; i < lines->count; i++) {
    if (i % 1000 == 0 && morvek_intr_check()) return -1;
    const char *src = lines->starts[i];
    size_t len = static_cast<size_t>(lines->lengths[i]);
    if (opts && opts->ignore_tab_expansion && memchr(src, '\t', len)) {
      size_t tabs = 0;
      for (size_t j = 0; j < len; j++) tabs += src[j] == '\t';
      if (tabs > (SIZE_MAX - len) / 8) return -1;
      char *ex = static_cast<char *>(morvek_arena_alloc(arena, len + tabs * 7 + 1));
      if (!ex) return -1;
      size_t col = 0;
      for (size_t j = 0; j < len; j++) {
        if (src[j] == '\t') {
          do ex[col++] = ' ';
          while (col % 8 != 0);
        } else {
          ex[col++] = src[j];
        }
      }
      src = ex;
      len = col;
    }
    char *dst = scratch;
    size_t cap = sizeof(scratch);
    if (len + 1 >= cap) {
      cap = len + 2;
      dst = static_cast<char *>(morvek_arena_alloc(arena, cap));
      if (!dst) return -1;
    }
    int r = morvek_diff_normalize_line(src, len, dst, cap, opts);
    if (r < 0) return -1;
    if (dst == scratch) {
      char *copy = static_cast<char *>(morvek_arena_alloc(arena, static_cast<size_t>(r) + 1));
      if (!copy) return -1;
      memcpy(copy, scratch, static_cast<size_t>(r) + 1);
      dst = copy;
    }
    texts[i] = dst;
    lens[i] = r;
  }
  *out_texts = texts;
  *out_lengths = lens;
  return 0;
}

int morvek_diff_cmp_normalized(const morvek_diff_lines_t *old_lines, int32_t oi,
                               const morvek_diff_lines_t *new_lines, int32_t ni, void *user) {
  const auto *nl = static_cast<const morvek_diff_norm_lines_t *>(user);
  if (!nl || !old_lines || !new_lines || oi < 0 || ni < 0 || oi >= old_lines->count || ni >= new_lines->count)
    return 0;
  if (!nl->ignore_missing_newline && oi == old_lines->count - 1 && ni == new_lines->count - 1 &&
      old_lines->last_has_newline != new_lines->last_has_newline)
    return 0;
  if (nl->old_lengths[oi] != nl->new_lengths[ni]) return 0;
  return memcmp(nl->old_texts[oi], nl->new_texts[ni], static_cast<size_t>(nl->old_lengths[oi])) == 0;
}

int morvek_diff_filter_hunks(const morvek_diff_result_t *in, morvek_arena_t *arena,
                             const morvek_diff_filter_opts_t *opts, morvek_diff_result_t *out) {
  if (!in || !arena || !opts || !out) return -1;
  *out = morvek_diff_result_t{};
  out->old_label = in->old_label;
  out->new_label = in->new_label;
  out->identical = in->identical;
  out->old_mtime = in->old_mtime;
  out->new_mtime = in->new_mtime;
  if (in->hunk_count <= 0) return 0;
  out->hunks = arena_array<morvek_diff_hunk_t>(arena, static_cast<size_t>(in->hunk_count));
  if (!out->hunks) return -1;
  for (int32_t h = 0; h < in->hunk_count; h++) {
    const morvek_diff_hunk_t &hk = in->hunks[h];
    bool changed = false, keep = false;
    for (int32_t l = 0; l < hk.line_count && !keep; l++) {
      const morvek_diff_line_t &ln = hk.lines[l];
      if (ln.kind == MORVEK_DIFF_LINE_CONTEXT) continue;
      changed = true;
      bool blank = true;
      for (size_t i = 0; i < ln.length && blank; i++) blank = is_blank_byte(static_cast<unsigned char>(ln.text[i]));
      bool ignorable = (opts->flags && blank) ||
                       (opts->ignore && opts->ignore(ln.text, ln.length, opts->ignore_user, ln.kind));
      if (!ignorable) keep = true;
    }
    if (keep || !changed) out->hunks[out->hunk_count++] = hk;
  }
  return 0;
}

char *morvek_diff_read_file(const char *path, morvek_arena_t *arena, size_t *out_length) {
  if (!path || !arena || !out_length) {
    errno = EINVAL;
    return nullptr;
  }
  struct stat st;
  if (stat(path, &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  // A plain descriptor: a FILE would ask for the status again to size its
  // buffer, which a tree walk pays for on every file.
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  const size_t size = static_cast<size_t>(st.st_size);
  char *buf = size < SIZE_MAX ? static_cast<char *>(morvek_arena_alloc(arena, size + 1)) : nullptr;
  if (!buf) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  size_t got = 0;
  int read_errno = EIO;
  while (got < size) {
    const ssize_t r = read(fd, buf + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r < 0) read_errno = errno;
      break;
    }
    got += static_cast<size_t>(r);
  }
  close(fd);
  if (got != size) {
    errno = read_errno;
    return nullptr;
  }
  buf[size] = '\0';
  *out_length = size;
  return buf;
}

namespace {

using writer_fn = char *(*)(const morvek_diff_result_t *, const morvek_diff_lines_t *,
                            const morvek_diff_lines_t *, int, morvek_arena_t *);

char *make_with(const char *old_text, const char *new_text, const char *old_label, const char *new_label,
                int context, morvek_arena_t *arena, writer_fn writer) {
  if (!arena) return nullptr;
  morvek_diff_lines_t a, b;
  if (morvek_diff_split_lines(old_text, arena, &a) != 0 || morvek_diff_split_lines(new_text, arena, &b) != 0)
    return nullptr;
  morvek_diff_result_t r;
  if (morvek_diff_compute(&a, &b, arena, &r) != 0) return nullptr;
  r.old_label = old_label;
  r.new_label = new_label;
  return writer(&r, &a, &b, context, arena);  // "" for an identical result
}

char *normal_writer(const morvek_diff_result_t *r, const morvek_diff_lines_t *, const morvek_diff_lines_t *,
                    int, morvek_arena_t *arena) {
  return morvek_diff_render_normal(r, arena);
}

}  // namespace

char *morvek_diff_make_unified(const char *old_text, const char *new_text, const char *old_label,
                               const char *new_label, int context, morvek_arena_t *arena) {
  return make_with(old_text, new_text, old_label, new_label, context < 0 ? 3 : context, arena,
                   morvek_diff_render_unified_simple);
}

char *morvek_diff_make_normal(const char *old_text, const char *new_text, morvek_arena_t *arena) {
  return make_with(old_text, new_text, nullptr, nullptr, 0, arena, normal_writer);
}

char *morvek_diff_files_unified(const char *old_path, const char *new_path, int context,
                                morvek_arena_t *arena) {
  if (!old_path || !new_path || !arena) return nullptr;
  size_t la = 0, lb = 0;
  const char *ta = morvek_diff_read_file(old_path, arena, &la);
  const char *tb = morvek_diff_read_file(new_path, arena, &lb);
  if (!ta || !tb) return nullptr;
  morvek_diff_lines_t a, b;
  if (morvek_diff_split_lines(ta, arena, &a) != 0 || morvek_diff_split_lines(tb, arena, &b) != 0) return nullptr;
  morvek_diff_result_t r;
  if (morvek_diff_compute(&a, &b, arena, &r) != 0) return nullptr;
  r.old_label = old_path;
  r.new_label = new_path;
  struct stat st;
  r.old_mtime = stat(old_path, &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
  r.new_mtime = stat(new_path, &st) == 0 ? static_cast<int64_t>(st.st_mtime) : 0;
  if (r.identical || r.hunk_count == 0) return nullptr;
  char *text = morvek_diff_render_unified_simple(&r, &a, &b, context < 0 ? 3 : context, arena);
  return text && *text ? text : nullptr;
}

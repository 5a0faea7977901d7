// The prediction estimators (MultiMCW, Lag, MultiMMC, LZ78Y) and the scoring
// they share. Each predicts every sample from the earlier ones only; a
// predictor that cannot work (too few samples, no memory) reports 0 or does
// not run, never a maximum.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "entropy/entropy.h"
#include "runtime/core/mathx.h"

namespace {

// Each predictor reads at most this many samples from the start, which also keeps positions within
// the 32-bit fields of the context tables.
constexpr size_t kPredictCap = 100000;

int effective_k(int k) { return (k <= 0 || k > 256) ? 256 : k; }

// Tallies predictions: the total that were right and the longest unbroken series of right ones,
// which feed the global and the local bound.
struct run_counter_t {
  uint64_t correct = 0, run = 0, longest = 0;
  void hit() {
    correct++;
    run++;
    longest = std::max(longest, run);
  }
  void miss() { run = 0; }
};

double finish(const run_counter_t &rc, uint64_t N, int k, morvek_entropy_predictor_stats_t *out) {
  morvek_entropy_predictor_stats_t tmp{};
  double e = morvek_entropy_predictor_score(rc.correct, N, rc.longest, k, &tmp.p_global, &tmp.p_global_upper,
                                            &tmp.p_local, &tmp.longest_run);
  if (out) *out = tmp;
  return e;
}

void set_ran(bool *ran, bool v) {
  if (ran) *ran = v;
}

}  // namespace

// Finds by bisection the success rate p at which a run longer than longest_run stays away with
// probability 0.99 over all predictions. A higher p makes long runs likelier and lowers that
// probability, so a value below 0.99 moves hi down. Without any hit the answer is 0.
double morvek_entropy_p_local(uint64_t longest_run, uint64_t predictions, int *status) {
  if (status) *status = 0;
  if (longest_run == 0) return 0;
  double R = static_cast<double>(longest_run) + 1, N = static_cast<double>(predictions);
  double lo = 0, hi = 0.9999999999;
  for (int round = 0; round < 100; round++) {
    double p = (lo + hi) / 2, q = 1 - p;
    double x = 1;
    // Fixed-point iteration, starting at 1, for the root x of x = 1 + q * p^R * x^(R + 1), which
    // the run probability below is built on.
    for (int j = 0; j < 10; j++) x = 1 + q * morvek_math_pow(p, R) * morvek_math_pow(x, R + 1);
    // Probability of no run longer than the one seen; the power of x is
    // taken in logs so that it underflows to 0 instead of overflowing.
    double f = (1 - p * x) / ((R + 1 - R * x) * q) * morvek_math_exp(-(N + 1) * morvek_math_log(x));
    // A value that is no number moves the lower end: the larger p is the
    // cautious answer.
    if (isfinite(f) && f < 0.99)
      hi = p;
    else
      lo = p;
  }
  return std::min(1.0, (lo + hi) / 2);
}

// Turns the largest of three probabilities into bits: the upper bound on the hit rate, the rate
// implied by the longest run, and blind guessing at 1 / k. The last one caps the result at
// log2(k), so k = 256 gives at most 8 bits, and a largest probability of 0.25 gives 2.
double morvek_entropy_predictor_score(uint64_t correct, uint64_t predictions, uint64_t longest_run, int k,
                                      double *p_global, double *p_global_upper, double *p_local,
                                      int32_t *longest_run_out) {
  double N = static_cast<double>(predictions);
  double pg = predictions ? static_cast<double>(correct) / N : 0;
  double pgu = predictions ? morvek_entropy_p_upper(pg, N) : 1;
  double pl = morvek_entropy_p_local(longest_run, predictions, nullptr);
  if (p_global) *p_global = pg;
  if (p_global_upper) *p_global_upper = pgu;
  if (p_local) *p_local = pl;
  if (longest_run_out) *longest_run_out = static_cast<int32_t>(longest_run);
  // The outputs above are written even when there are too few predictions to score.
  if (predictions < 2) return 0;
  double mx = std::max({pgu, pl, 1.0 / effective_k(k)});
  return mx >= 1 ? 0 : -morvek_math_log2(mx);
}

// Predicts the most common value of a sliding window, with four window sizes competing; the one
// with the best score so far makes the prediction that counts. Each step first judges sample i,
// then updates the scores, then slides the windows, so that no sample helps to predict itself.
double morvek_entropy_multimcw(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *st, bool *ran) {
  set_ran(ran, true);
  if (!s || n < 10) return 0;
  size_t m = std::min(n, kPredictCap);
  if (m < 64) {
    set_ran(ran, false);
    return 0;
  }
  static const size_t s_windows[4] = {63, 255, 1023, 4095};
  struct window_t {
    uint32_t count[256];
    uint64_t last[256];  // index + 1 of the value's latest sample
    int mode;
    uint64_t score;
  };
  std::unique_ptr<window_t[]> w(new (std::nothrow) window_t[4]);
  if (!w) return 0;
  auto recompute = [](window_t &x) {
    int best = -1;
    for (int v = 0; v < 256; v++) {
      if (x.count[v] == 0) continue;
      // Among equally frequent values the one seen last wins, which is why last is kept next to
      // the counts.
      if (best < 0 || x.count[v] > x.count[best] || (x.count[v] == x.count[best] && x.last[v] > x.last[best]))
        best = v;
    }
    x.mode = best < 0 ? 0 : best;
  };
  for (int j = 0; j < 4; j++) {
    memset(&w[j], 0, sizeof(window_t));
    // All four windows start from the same 63 samples, and the longer ones grow until they reach
    // their own size.
    for (size_t i = 0; i < 63; i++) w[j].count[s[i]]++, w[j].last[s[i]] = i + 1;
    recompute(w[j]);
  }
  int winner = 0;
  run_counter_t rc;
  for (size_t i = 63; i < m; i++) {
    if ((i & 4095) == 0 && morvek_intr_check()) break;
    if (w[winner].mode == s[i])
      rc.hit();
    else
      rc.miss();
    for (int j = 0; j < 4; j++) {
      // A window scores only when it is full: the one of 255 samples starts at i = 255.
      if (i < s_windows[j]) continue;
      if (w[j].mode == s[i]) {
        w[j].score++;
        // Ties move the lead to the window that has just been right.
        if (w[j].score >= w[winner].score) winner = j;
      }
    }
    for (int j = 0; j < 4; j++) {
      window_t &x = w[j];
      bool was_mode = false;
      if (i >= s_windows[j]) {
        // Before the step a full window holds the samples i - size to i - 1, so this is the one
        // that drops out.
        uint8_t old = s[i - s_windows[j]];
        x.count[old]--;
        was_mode = old == x.mode;
      }
      x.count[s[i]]++;
      x.last[s[i]] = i + 1;
      // Only when the mode itself lost a sample can an arbitrary value take over, which needs a
      // full recount. Otherwise only s[i] gained, and it wins a tie as the latest.
      if (was_mode)
        recompute(x);
      else if (x.count[s[i]] >= x.count[x.mode])
        x.mode = s[i];
    }
  }
  return finish(rc, m - 63, k, st ? &st->multimcw : nullptr);
}

// Predicts that a sample repeats the one d places earlier, for d up to 128. The lag with the best
// score so far makes the prediction, and it is judged before the scores take in the current
// sample.
double morvek_entropy_lag(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *st, bool *ran) {
  set_ran(ran, true);
  if (!s || n < 10) return 0;
  size_t m = std::min(n, kPredictCap);
  size_t D = std::min<size_t>(128, m - 1);
  std::vector<uint64_t> score(D + 1, 0);
  uint64_t high = 0;
  size_t winner = 1;
  run_counter_t rc;
  for (size_t i = 1; i < m; i++) {
    if ((i & 4095) == 0 && morvek_intr_check()) break;
    if (i >= winner && s[i - winner] == s[i])
      rc.hit();
    else
      rc.miss();
    // Early samples have fewer than D predecessors; the limit keeps i - d from falling below 0.
    size_t top = std::min(i, D);
    for (size_t d = 1; d <= top; d++) {
      if (s[i - d] != s[i]) continue;
      // On equal scores the lag that matched last takes the lead; within one step that is the
      // larger one.
      if (++score[d] >= high) high = score[d], winner = d;
    }
  }
  return finish(rc, m - 1, k, st ? &st->lag : nullptr);
}

namespace {

// Contexts with their followers' counts, found by a 64-bit hash in
// open-addressing tables (one per order or length); each context keeps the
// position of one occurrence so that a hash clash is never taken for a match.
struct follower_t {
  uint8_t value;
  uint32_t count;
  // Index of the context's next follower in the shared followers vector, -1 at the end. Indices
  // stay valid when the vector grows, where pointers would not.
  int32_t next;
};

struct context_t {
  uint64_t hash;
  uint32_t pos;  // start of one occurrence
  int32_t head;  // first follower
  // Count and value of the most frequent follower, kept up to date by update() so that a
  // prediction need not walk the list.
  uint32_t best_count;
  uint8_t best;
};

struct context_table_t {
  std::vector<int32_t> slot;  // index into nodes, -1 empty
  size_t used = 0;
  bool init(size_t cap) {
    try {
      // cap must be a power of two, because find() reduces hashes with a mask.
      slot.assign(cap, -1);
    } catch (...) {
      return false;
    }
    return true;
  }
};

struct context_store_t {
  const uint8_t *s;
  std::vector<context_t> nodes;
  std::vector<follower_t> followers;

  static uint64_t hash_of(const uint8_t *p, size_t len) {
    uint64_t h = 0x14650fb0739d0383ull;
    for (size_t i = 0; i < len; i++) {
      h ^= p[i];
      h *= 0x100000001b3ull;
    }
    return h ? h : 1;
  }

  // Index of the context s[pos .. pos + len) in the table, or -1; *slot_out
  // gets the slot where it would go.
  int32_t find(context_table_t &t, uint32_t pos, size_t len, uint64_t h, size_t *slot_out) {
    size_t mask = t.slot.size() - 1;
    // Linear probing. Contexts are never removed, so the first empty slot proves that the context
    // is absent; the search ends because table_capacity leaves slots free.
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      int32_t id = t.slot[i];
      if (id < 0) {
        *slot_out = i;
        return -1;
      }
      const context_t &c = nodes[id];
      if (c.hash == h && memcmp(s + c.pos, s + pos, len) == 0) return id;
    }
  }

  // New context at the slot with one follower; false when out of memory.
  bool add(context_table_t &t, size_t slot, uint32_t pos, uint64_t h, uint8_t follower) {
    try {
      followers.push_back({follower, 1, -1});
      nodes.push_back({h, pos, static_cast<int32_t>(followers.size() - 1), 1, follower});
    } catch (...) {
      return false;
    }
    t.slot[slot] = static_cast<int32_t>(nodes.size() - 1);
    t.used++;
    return true;
  }

  // Counts a follower; the most frequent one wins, ties to the larger value.
  bool update(int32_t id, uint8_t v) {
    context_t &c = nodes[id];
    int32_t f = c.head;
    while (f >= 0 && followers[f].value != v) f = followers[f].next;
    if (f < 0) {
      try {
        // A new follower goes to the head of the list with count 0, and the common increment below
        // makes it 1.
        followers.push_back({v, 0, c.head});
      } catch (...) {
        return false;
      }
      f = static_cast<int32_t>(followers.size() - 1);
      nodes[id].head = f;
    }
    uint32_t cnt = ++followers[f].count;
    context_t &cc = nodes[id];
    // Counts only grow, so comparing the one just raised is enough to keep the best right.
    if (cnt > cc.best_count || (cnt == cc.best_count && v > cc.best)) cc.best_count = cnt, cc.best = v;
    return true;
  }
};

// At least twice m keeps the table no more than half full: m = 100000 gives 262144 slots.
size_t table_capacity(size_t m) {
  size_t cap = 256;
  while (cap < 2 * m) cap <<= 1;
  return cap;
}

}  // namespace

// Predicts the most frequent follower of the last d samples, with one table for each order d from
// 1 to 16. The order with the best score so far supplies the prediction that is judged; every
// order whose context was found is then scored and learns the sample.
double morvek_entropy_multimmc(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *st, bool *ran) {
  set_ran(ran, true);
  if (!s || n < 10) return 0;
  size_t m = std::min(n, kPredictCap);
  constexpr int kOrders = 16;
  constexpr size_t kMaxContexts = 100000;
  context_store_t store{s, {}, {}};
  std::vector<context_table_t> tables(kOrders + 1);
  for (int d = 1; d <= kOrders; d++)
    if (!tables[d].init(table_capacity(m))) return 0;
  // The first context of each order, s[0 .. d), followed by s[d].
  for (int d = 1; d <= kOrders && static_cast<size_t>(d) < m; d++) {
    uint64_t h = context_store_t::hash_of(s, d);
    size_t slot = 0;
    if (store.find(tables[d], 0, d, h, &slot) < 0) store.add(tables[d], slot, 0, h, s[d]);
  }
  uint64_t score[kOrders + 1] = {};
  int winner = 1;
  run_counter_t rc;
  for (size_t i = 2; i < m; i++) {
    if ((i & 1023) == 0 && morvek_intr_check()) break;
    // An order of i would use the context s[0 .. i), which was already entered with s[i] before
    // the loop and would be counted twice.
    int top = static_cast<int>(std::min<size_t>(kOrders, i - 1));
    int32_t found[kOrders + 1];
    bool winner_found = false, winner_right = false;
    int orders = 0;
    for (int d = 1; d <= top; d++) {
      uint32_t pos = static_cast<uint32_t>(i - d);
      uint64_t h = context_store_t::hash_of(s + pos, d);
      size_t slot = 0;
      int32_t id = store.find(tables[d], pos, d, h, &slot);
      found[d] = id;
      orders = d;
      if (id < 0) {
        // Once an order's table is at its limit it takes no new contexts, but those it has go on
        // learning.
        if (tables[d].used < kMaxContexts) store.add(tables[d], slot, pos, h, s[i]);
        break;  // higher orders take part only when every lower one was found
      }
    }
    for (int d = 1; d <= orders; d++) {
      int32_t id = found[d];
      if (id < 0) break;
      bool right = store.nodes[id].best == s[i];
      if (d == winner) winner_found = true, winner_right = right;
      (void)k;
    }
    // The step is judged by the winner at its start.
    if (winner_found) {
      if (winner_right)
        rc.hit();
      else
        rc.miss();
    }
    for (int d = 1; d <= orders; d++) {
      int32_t id = found[d];
      if (id < 0) break;
      // The score must be taken before update(), which can make s[i] the best follower and so turn
      // a wrong prediction into a right one.
      if (store.nodes[id].best == s[i]) {
        score[d]++;
        if (score[d] >= score[winner]) winner = d;
      }
      store.update(id, s[i]);
    }
  }
  return finish(rc, m - 2, k, st ? &st->multimmc : nullptr);
}

// Predicts from a dictionary of contexts of 1 to 16 samples. Of the contexts that end just before
// sample i, the one whose best follower has the highest count decides. The dictionary is limited
// to 65536 entries over all lengths together; when it is full, only known contexts are updated.
double morvek_entropy_lz78y(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *st, bool *ran) {
  set_ran(ran, true);
  if (!s || n < 10) return 0;
  size_t m = std::min(n, kPredictCap);
  if (m <= 17) return finish(run_counter_t{}, m > 17 ? m - 17 : 0, k, st ? &st->lz78y : nullptr);
  constexpr int kLen = 16;
  constexpr size_t kMaxEntries = 65536;
  context_store_t store{s, {}, {}};
  std::vector<context_table_t> tables(kLen + 1);
  size_t entries = 0;
  for (int L = 1; L <= kLen; L++)
    if (!tables[L].init(table_capacity(std::min(m, kMaxEntries)))) return 0;
  // Enters the 16 contexts that end at s[15], each followed by s[16], so the first prediction is
  // for sample 17.
  for (int L = 1; L <= kLen; L++) {
    uint32_t pos = static_cast<uint32_t>(16 - L);
    uint64_t h = context_store_t::hash_of(s + pos, L);
    size_t slot = 0;
    if (store.find(tables[L], pos, L, h, &slot) < 0 && store.add(tables[L], slot, pos, h, s[16])) entries++;
  }
  run_counter_t rc;
  for (size_t i = 17; i < m; i++) {
    if ((i & 1023) == 0 && morvek_intr_check()) break;
    int32_t found[kLen + 1];
    size_t slots[kLen + 1];
    uint64_t hashes[kLen + 1];
    int best_len = 0;
    uint32_t best_count = 0;
    uint8_t prediction = 0;
    // Going from long to short with a strict comparison lets the longer context win a tie. A count
    // of 5 at length 1 still beats a count of 2 at length 3.
    for (int L = kLen; L >= 1; L--) {
      uint32_t pos = static_cast<uint32_t>(i - L);
      hashes[L] = context_store_t::hash_of(s + pos, L);
      found[L] = store.find(tables[L], pos, L, hashes[L], &slots[L]);
      if (found[L] >= 0 && store.nodes[found[L]].best_count > best_count) {
        best_count = store.nodes[found[L]].best_count;
        prediction = store.nodes[found[L]].best;
        best_len = L;
      }
    }
    // best_len shows that a context was found; without it the initial prediction of 0 would score
    // a hit on a sample of value 0.
    if (best_len > 0 && prediction == s[i])
      rc.hit();
    else
      rc.miss();
    for (int L = kLen; L >= 1; L--) {
      if (found[L] >= 0) {
        store.update(found[L], s[i]);
      } else if (entries < kMaxEntries) {
        uint32_t pos = static_cast<uint32_t>(i - L);
        // The slot found above is still right, because each length has its own table and adds at
        // most one context per step.
        if (store.add(tables[L], slots[L], pos, hashes[L], s[i])) entries++;
      }
    }
  }
  return finish(rc, m - 17, k, st ? &st->lz78y : nullptr);
}

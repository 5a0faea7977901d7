// The assessment: IID tests decide the track, the track's estimators run on
// the samples and on their bitstring, and the figure is the smaller of the
// two passes (the bitstring one scaled to bits per sample). Entries that did
// not run stay out of the minimum.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "entropy/entropy.h"
#include "entropy/entropy_internal.h"

namespace {

// The standard allows the bitstring pass to use its first million bits.
constexpr size_t kBitstringCap = 1000000;

typedef double (*estimator_fn)(const uint8_t *, size_t, int, morvek_entropy_stats_t *, bool *);

// The name inline, so the table needs no relocation at start-up; the
// functions are in s_estimator_fns, by the same id.
struct estimator_row_t {
  char name[12];
  int flags;
};

const estimator_row_t s_estimators[MORVEK_ENTROPY_ESTIMATORS] = {
    {"mcv", MORVEK_ENTROPY_NON_IID | MORVEK_ENTROPY_IID},
    {"collision", MORVEK_ENTROPY_NON_IID | MORVEK_ENTROPY_BINARY},
    {"markov", MORVEK_ENTROPY_NON_IID | MORVEK_ENTROPY_BINARY},
    {"compression", MORVEK_ENTROPY_NON_IID | MORVEK_ENTROPY_BINARY},
    {"t-tuple", MORVEK_ENTROPY_NON_IID},
    {"lrs", MORVEK_ENTROPY_NON_IID},
    {"multimcw", MORVEK_ENTROPY_NON_IID},
    {"lag", MORVEK_ENTROPY_NON_IID},
    {"multimmc", MORVEK_ENTROPY_NON_IID},
    {"lz78y", MORVEK_ENTROPY_NON_IID},
};

const estimator_fn s_estimator_fns[MORVEK_ENTROPY_ESTIMATORS] = {
    morvek_entropy_mcv,     morvek_entropy_collision, morvek_entropy_markov,   morvek_entropy_compression,
    morvek_entropy_ttuple,  morvek_entropy_lrs,       morvek_entropy_multimcw, morvek_entropy_lag,
    morvek_entropy_multimmc, morvek_entropy_lz78y,
};

// One pass of the track's estimators: entries in id order, the minimum of
// those that ran in *h (false when none ran).
bool run_pass(const uint8_t *s, size_t n, int k, int mask, bool iid_track, morvek_entropy_estimate_t *entries,
              int32_t *count, morvek_entropy_stats_t *stats, double *h) {
  int track = iid_track ? MORVEK_ENTROPY_IID : MORVEK_ENTROPY_NON_IID;
  bool any = false;
  double mn = 0;
  *count = 0;
  for (int id = 0; id < MORVEK_ENTROPY_ESTIMATORS; id++) {
    const estimator_row_t &row = s_estimators[id];
    if (mask && !(mask & (1 << id))) continue;
    if (!(row.flags & track)) continue;
    if (morvek_intr_check()) return any;
    bool ran = true;
    double v = s_estimator_fns[id](s, n, k, stats, &ran);
    if (!ran || !isfinite(v) || !(v > 0)) v = 0;
    entries[(*count)++] = {row.name, v, ran, row.flags};
    if (ran && (!any || v < mn)) mn = v, any = true;
  }
  *h = any ? mn : 0;
  return any;
}

int bit_count(unsigned v) {
  int w = 0;
  while (v) w++, v >>= 1;
  return w;
}

}  // namespace

int morvek_entropy_estimator_id(const char *name) {
  if (!name) return -1;
  for (int id = 0; id < MORVEK_ENTROPY_ESTIMATORS; id++)
    if (strcmp(s_estimators[id].name, name) == 0) return id;
  return -1;
}

const char *morvek_entropy_estimator_name(int id) {
  return (id >= 0 && id < MORVEK_ENTROPY_ESTIMATORS) ? s_estimators[id].name : nullptr;
}

int morvek_entropy_estimator_flags(int id) {
  return (id >= 0 && id < MORVEK_ENTROPY_ESTIMATORS) ? s_estimators[id].flags : 0;
}

double morvek_entropy_estimate(const uint8_t *s, size_t n, int k, int id, morvek_entropy_stats_t *stats,
                               bool *ran) {
  if (ran) *ran = false;
  if (!s || n <= 1 || id < 0 || id >= MORVEK_ENTROPY_ESTIMATORS) return 0;
  bool r = true;
  double v = s_estimator_fns[id](s, n, k, stats, &r);
  if (ran) *ran = r;
  return (r && v > 0) ? v : 0;
}

int morvek_entropy_assess(const uint8_t *s, size_t n, int k, const morvek_entropy_options_t *options,
                          morvek_entropy_result_t *result, morvek_entropy_stats_t *stats, morvek_arena_t *arena) {
  if (!s || !result) return MORVEK_ENTROPY_EINVAL;
  *result = morvek_entropy_result_t{};
  if (stats) *stats = morvek_entropy_stats_t{};
  if (n < 2) return MORVEK_ERR_ENTROPY_FEW_SAMPLES;
  if (k <= 0 || k > 256) k = 256;
  morvek_entropy_options_t defaults{256, true, 10000, 0, 0};
  const morvek_entropy_options_t &o = options ? *options : defaults;

  if (n >= 1000 && o.iid) {
    bool passed = false;
    int run = 0, pass = 0;
    int rc = morvek_entropy_iid_run(s, n, k, o.permutations, &passed, &run, &pass, arena);
    if (rc == MORVEK_ENTROPY_EINTR || morvek_intr_check()) return MORVEK_ENTROPY_EINTR;
    if (rc == 0) {
      result->iid_passed = passed;
      result->iid_tests = run;
      result->iid_passed_tests = pass;
      result->iid_track = passed;
    }
  }

  double h_orig = 0;
  bool orig_any = run_pass(s, n, k, o.estimator_mask, result->iid_track, result->estimates,
                           &result->estimate_count, stats, &h_orig);
  if (morvek_intr_check()) return MORVEK_ENTROPY_EINTR;

  // Bits per sample: from the alphabet when given, else the largest value.
  int w = 0;
  if (o.bit_width > 0) {
    w = o.bit_width;
  } else {
    uint8_t mx = 0;
    for (size_t i = 0; i < n; i++) mx = std::max(mx, s[i]);
    w = bit_count(mx);
  }
  w = std::clamp(w, 1, 8);
  result->bit_width = w;
  bool bit_any = false;
  double h_bits = 0;
  if (w > 1) {
    std::vector<uint8_t> bits;
    try {
      bits.reserve(std::min(kBitstringCap, n * static_cast<size_t>(w)));
    } catch (...) {
      return -12;
    }
    for (size_t i = 0; i < n && bits.size() < kBitstringCap; i++) {
      if (s[i] >= k) continue;
      for (int b = w - 1; b >= 0 && bits.size() < kBitstringCap; b--) bits.push_back((s[i] >> b) & 1);
    }
    result->bitstring_bits = bits.size();
    if (bits.size() >= 2)
      bit_any = run_pass(bits.data(), bits.size(), 2, o.estimator_mask, result->iid_track, result->bitstring,
                         &result->bitstring_count, &result->bitstring_stats, &h_bits);
    if (morvek_intr_check()) return MORVEK_ENTROPY_EINTR;
    result->h_bitstring = h_bits;
  }

  double h = 0;
  if (orig_any && bit_any)
    h = std::min(h_orig, w * h_bits);
  else if (orig_any)
    h = h_orig;
  else if (bit_any)
    h = w * h_bits;
  result->min_entropy = h;
  result->total_bits = h * static_cast<double>(n);
  return 0;
}

// The prediction estimators against plain reference predictors written from
// the rules with ordinary maps: the incremental window modes and the hashed
// context tables must predict exactly what a full recount predicts.
#include <math.h>

#include <map>
#include <string>
#include <vector>

#include "entropy/entropy.h"
#include "support/testkit.h"

namespace {

// A wrong step resets run but not longest: right, right, wrong, right leaves correct at 3 and
// longest at 2.
struct tally {
  uint64_t correct = 0, run = 0, longest = 0;
  void step(bool ok) {
    if (ok) {
      correct++;
      run++;
      longest = std::max(longest, run);
    } else {
      run = 0;
    }
  }
};

std::vector<uint8_t> sample(size_t n, unsigned seed, int modulo) {
  std::string r = testkit::pseudo_random_bytes(n, seed);
  std::vector<uint8_t> v(n);
  // Runs and repeats give the predictors something to find.
  for (size_t i = 0; i < n; i++) {
    uint8_t x = static_cast<uint8_t>(r[i]) % modulo;
    // The raw byte's top bit decides: when set, the value three places back is copied, otherwise
    // the reduced byte is used. From index 4 on, fresh values therefore come from bytes below 128,
    // even with modulo 256.
    v[i] = (i > 3 && (static_cast<uint8_t>(r[i]) & 0x80)) ? v[i - 3] : x;
  }
  return v;
}

tally ref_multimcw(const std::vector<uint8_t> &s) {
  const size_t w[4] = {63, 255, 1023, 4095};
  uint64_t score[4] = {};
  int winner = 0;
  tally t;
  // Recounts the whole window before position i. Equal counts go to the value seen last: in the
  // window 1 2 2 1 both occur twice and 1 is predicted.
  auto mode = [&](size_t i, size_t win) {
    size_t from = i >= win ? i - win : 0;
    uint64_t count[256] = {}, last[256] = {};
    for (size_t j = from; j < i; j++) count[s[j]]++, last[s[j]] = j;
    int best = -1;
    for (int v = 0; v < 256; v++)
      if (count[v] && (best < 0 || count[v] > count[best] || (count[v] == count[best] && last[v] > last[best])))
        best = v;
    return best;
  };
  // Prediction starts once the shortest window is full, hence the size - 63 predictions in the
  // caller.
  for (size_t i = 63; i < s.size(); i++) {
    int m[4];
    for (int j = 0; j < 4; j++) m[j] = mode(i, w[j]);
    // The winner of the earlier steps is judged before the scores change, so the current sample
    // cannot choose its own predictor.
    t.step(m[winner] == s[i]);
    // A window that is not yet full earns no score and so cannot become the winner. With >= a tie
    // goes to the window that has just been right, and to the longest if several were.
    for (int j = 0; j < 4; j++)
      if (i >= w[j] && m[j] == s[i] && ++score[j] >= score[winner]) winner = j;
  }
  return t;
}

using context = std::string;
struct follow {
  std::map<int, uint64_t> c;
  int best = -1;
  uint64_t best_count = 0;
  // Keeps best as the largest value among those with the highest count. Adding 3, 7, 3 makes best
  // 3, then 7 on the tie at one, then 3 again at two.
  void add(int v) {
    uint64_t n = ++c[v];
    if (n > best_count || (n == best_count && v > best)) best_count = n, best = v;
  }
};

tally ref_multimmc(const std::vector<uint8_t> &s) {
  std::vector<std::map<context, follow>> m(17);
  // Each depth is seeded with the opening context. This does not look ahead: the main loop reads
  // depth d only when d is at most i - 1, by which time s[d] has passed.
  for (size_t d = 1; d <= 16 && d < s.size(); d++) m[d][context(s.begin(), s.begin() + d)].add(s[d]);
  uint64_t score[17] = {};
  int winner = 1;
  tally t;
  for (size_t i = 2; i < s.size(); i++) {
    size_t top = std::min<size_t>(16, i - 1);
    // -2 marks a depth without a prediction; no sample can equal it.
    std::vector<int> pred(17, -2);
    for (size_t d = 1; d <= top; d++) {
      context c(s.begin() + (i - d), s.begin() + i);
      auto it = m[d].find(c);
      if (it == m[d].end()) {
        // At most one new context is stored per sample, at the shallowest depth that lacks it.
        // Deeper tables stay untouched in this step.
        m[d][c].add(s[i]);
        break;
      }
      pred[d] = it->second.best;
    }
    // When the winner has no prediction the step is skipped, so the current run is neither
    // extended nor broken.
    if (pred[winner] != -2) t.step(pred[winner] == s[i]);
    for (size_t d = 1; d <= top && pred[d] != -2; d++) {
      if (pred[d] == s[i] && ++score[d] >= score[winner]) winner = static_cast<int>(d);
      // Counts grow only after the predictions were taken, so s[i] never helps to predict itself.
      m[d][context(s.begin() + (i - d), s.begin() + i)].add(s[i]);
    }
  }
  return t;
}

tally ref_lz78y(const std::vector<uint8_t> &s) {
  std::map<context, follow> dict;
  // One dictionary serves all lengths, since contexts of different length are different keys.
  // Seeding reads s[16], so at least 17 samples are needed.
  for (size_t L = 1; L <= 16; L++) dict[context(s.begin() + (16 - L), s.begin() + 16)].add(s[16]);
  tally t;
  for (size_t i = 17; i < s.size(); i++) {
    int pred = -1;
    uint64_t best = 0;
    for (size_t L = 16; L >= 1; L--) {
      auto it = dict.find(context(s.begin() + (i - L), s.begin() + i));
      // Lengths are tried from 16 down and only a higher count replaces the choice, so a tie stays
      // with the longer context.
      if (it != dict.end() && it->second.best_count > best) best = it->second.best_count, pred = it->second.best;
    }
    // Unlike in ref_multimmc, having no prediction counts as a miss and ends the run.
    t.step(pred >= 0 && pred == s[i]);
    for (size_t L = 16; L >= 1; L--) {
      context c(s.begin() + (i - L), s.begin() + i);
      // Known contexts keep counting after the dictionary is full; only new ones are refused. 5000
      // samples offer up to 79744 contexts, so the cap of 65536 can matter, and then longer
      // contexts claim the last places first.
      auto it = dict.find(c);
      if (it != dict.end())
        it->second.add(s[i]);
      else if (dict.size() < 65536)
        dict[c].add(s[i]);
    }
  }
  return t;
}

void expect_same(const morvek_entropy_predictor_stats_t &got, const tally &want, uint64_t N, const char *what) {
  EXPECT_DOUBLE_EQ(got.p_global, double(want.correct) / double(N)) << what;
  EXPECT_EQ(got.longest_run, static_cast<int>(want.longest)) << what;
}

TEST(EntropyPredictors, MatchReferencePredictors) {
  for (int modulo : {2, 5, 256}) {
    std::vector<uint8_t> s = sample(5000, 40 + modulo, modulo);
    morvek_entropy_stats_t st{};
    morvek_entropy_multimcw(s.data(), s.size(), 256, &st, nullptr);
    expect_same(st.multimcw, ref_multimcw(s), s.size() - 63, "multimcw");
    morvek_entropy_multimmc(s.data(), s.size(), 256, &st, nullptr);
    expect_same(st.multimmc, ref_multimmc(s), s.size() - 2, "multimmc");
    morvek_entropy_lz78y(s.data(), s.size(), 256, &st, nullptr);
    expect_same(st.lz78y, ref_lz78y(s), s.size() - 17, "lz78y");
  }
}

TEST(EntropyPredictors, ScoreAndLocalBound) {
  // Each call overwrites these outputs, so they are checked before the next one.
  double pg, pgu, pl;
  int32_t run;
  // Every prediction right: the bound is 1 and the estimate 0.
  EXPECT_EQ(morvek_entropy_predictor_score(1000, 1000, 1000, 256, &pg, &pgu, &pl, &run), 0.0);
  EXPECT_EQ(pgu, 1.0);
  // None right and no run: only the alphabet bounds it.
  EXPECT_DOUBLE_EQ(morvek_entropy_predictor_score(0, 100000, 0, 256, &pg, &pgu, &pl, &run), 8.0);
  EXPECT_EQ(pl, 0.0);
  // p_local grows with the run and keeps its meaning: at that p a run this
  // long is what 99% of sequences stay under.
  double a = morvek_entropy_p_local(5, 100000, nullptr), b = morvek_entropy_p_local(20, 100000, nullptr);
  EXPECT_GT(b, a);
  EXPECT_GT(a, 0.0);
  EXPECT_LT(b, 1.0);
}

}  // namespace

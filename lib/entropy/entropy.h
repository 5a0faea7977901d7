// Min-entropy assessment of a byte sequence after NIST SP 800-90B: the IID
// permutation, chi-square and repeated-substring tests, the ten estimators of
// the non-IID track, the bitstring pass and the restart test. No estimator may
// report more entropy than the data shows: where one does not apply it does
// not run, instead of reporting a maximum.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "runtime/core/arena.h"

enum {
  MORVEK_ENTROPY_ESTIMATORS = 10,
  MORVEK_ERR_ENTROPY_FEW_SAMPLES = -1090,  // fewer samples than the call needs
  MORVEK_ENTROPY_EINVAL = -22,
  MORVEK_ENTROPY_EINTR = -4,
};

// Estimator flags: bit 0 used on the non-IID track, bit 1 on the IID track,
// bit 2 binary data only.
enum {
  MORVEK_ENTROPY_NON_IID = 1,
  MORVEK_ENTROPY_IID = 2,
  MORVEK_ENTROPY_BINARY = 4,
};

// Estimator ids, in report order.
enum {
  MORVEK_ENTROPY_MCV,
  MORVEK_ENTROPY_COLLISION,
  MORVEK_ENTROPY_MARKOV,
  MORVEK_ENTROPY_COMPRESSION,
  MORVEK_ENTROPY_TTUPLE,
  MORVEK_ENTROPY_LRS,
  MORVEK_ENTROPY_MULTIMCW,
  MORVEK_ENTROPY_LAG,
  MORVEK_ENTROPY_MULTIMMC,
  MORVEK_ENTROPY_LZ78Y,
};

// The upper-bound quantile of every estimator (99.5%, two-sided 99%).
constexpr double MORVEK_ENTROPY_Z = 2.575829303548901;

struct morvek_entropy_options_t {
  uint64_t alphabet;     // informative; the size used is assess's k
  bool iid;              // run the IID tests
  int32_t permutations;  // per IID statistic
  int32_t estimator_mask;  // bit i selects estimator i; 0 selects all
  int32_t bit_width;     // bits per sample of the bitstring pass; 0: from the largest value present
};

struct morvek_entropy_estimate_t {
  const char *name;
  double value;  // bits per sample (bits per bit in the bitstring pass)
  bool ran;      // false: the estimator does not apply; value is then 0
  int32_t flags;
};

struct morvek_entropy_predictor_stats_t {
  double p_global, p_global_upper, p_local;
  int32_t longest_run;
};

// Internal values for the verbose report. binary_only is 1 when the data was
// not binary (more than two distinct values), so the estimator did not run.
struct morvek_entropy_stats_t {
  struct {
    uint64_t max_freq;
    double p_hat, p_upper;
  } mcv;
  struct {
    int32_t binary_only;
    double mean, stddev, mean_lower;
  } collision;
  struct {
    int32_t binary_only;
    double P0, P1, P00, P01, P10, P11;
  } markov;
  struct {
    int32_t binary_only;
    double mean_log, stddev_log, mean_lower;
  } compression;
  struct {
    int32_t t;
    double p_hat, p_upper;
  } ttuple;
  struct {
    int32_t U, V;
    double p_hat, p_upper;
  } lrs;
  morvek_entropy_predictor_stats_t multimcw, lag, multimmc, lz78y;
};

struct morvek_entropy_result_t {
  int32_t iid_passed_tests;
  int32_t iid_tests;  // 0 when the IID tests did not run
  bool iid_passed;
  morvek_entropy_estimate_t estimates[MORVEK_ENTROPY_ESTIMATORS];
  int32_t estimate_count;
  double min_entropy;  // min(H_original, bit_width x H_bitstring); 0 when nothing ran
  double total_bits;   // min_entropy x n
  bool iid_track;
  bool restart_ran, restart_passed;  // filled by the command
  // The bitstring pass: each sample as bit_width bits, most significant first.
  int32_t bit_width;     // 1: no bitstring pass
  uint64_t bitstring_bits;
  morvek_entropy_estimate_t bitstring[MORVEK_ENTROPY_ESTIMATORS];
  int32_t bitstring_count;
  double h_bitstring;  // bits per bit; 0 when no entry of the pass ran
  morvek_entropy_stats_t bitstring_stats;
};

// ---- Assessment ---------------------------------------------------------------

// Runs the IID tests (n >= 1000 and options->iid), the estimators of the track
// on the samples and on their bitstring, and takes the minimum. options NULL:
// IID tests on, 10000 permutations, every estimator. stats may be NULL. k of 0
// or above 256 is 256. 0, -22, -1090 (fewer than 2 samples), -4 interrupted
// (the result is then void).
int morvek_entropy_assess(const uint8_t *samples, size_t n, int k, const morvek_entropy_options_t *options,
                          morvek_entropy_result_t *result, morvek_entropy_stats_t *stats, morvek_arena_t *arena);

// 0..9 by exact name, -1 for NULL or an unknown name.
int morvek_entropy_estimator_id(const char *name);
// The name of an id, NULL when out of range.
const char *morvek_entropy_estimator_name(int id);
// Flags of an id (0 when out of range).
int morvek_entropy_estimator_flags(int id);

// One estimator by id, without the track and binary checks. *ran (may be NULL)
// is false when the estimator does not apply to this data; the result is then
// 0. 0 for n <= 1 or an unknown id.
double morvek_entropy_estimate(const uint8_t *samples, size_t n, int k, int id, morvek_entropy_stats_t *stats,
                               bool *ran = nullptr);

// The estimators, each -> bits per sample. *ran (may be NULL) is set false
// when the estimator does not apply (binary-only data rules, too few samples,
// no tuple common enough); the result is then 0. Binary-only estimators read
// the lower of two distinct values as 0 and the higher as 1.
double morvek_entropy_mcv(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *stats, bool *ran = nullptr);
double morvek_entropy_collision(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *stats, bool *ran = nullptr);
double morvek_entropy_markov(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *stats, bool *ran = nullptr);
double morvek_entropy_compression(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *stats,
                                  bool *ran = nullptr);
double morvek_entropy_ttuple(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *stats, bool *ran = nullptr);
double morvek_entropy_lrs(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *stats, bool *ran = nullptr);
double morvek_entropy_multimcw(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *stats, bool *ran = nullptr);
double morvek_entropy_lag(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *stats, bool *ran = nullptr);
double morvek_entropy_multimmc(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *stats, bool *ran = nullptr);
double morvek_entropy_lz78y(const uint8_t *s, size_t n, int k, morvek_entropy_stats_t *stats, bool *ran = nullptr);

// Upper bound of a proportion p over m observations:
// min(1, p + Z sqrt(p (1 - p) / (m - 1))), or 1 - 0.01^(1/m) when p <= 0.
double morvek_entropy_p_upper(double p, double m);

// Shared scoring of the prediction estimators -> bits per sample.
double morvek_entropy_predictor_score(uint64_t correct, uint64_t predictions, uint64_t longest_run, int k,
                                      double *p_global, double *p_global_upper, double *p_local,
                                      int32_t *longest_run_out);
// Probability whose longest expected run of successes over `predictions`
// trials is longest_run; 0 for a run of 0. *status (may be NULL): 0.
double morvek_entropy_p_local(uint64_t longest_run, uint64_t predictions, int *status);

// Suffix array of s[0 .. n) (prefix doubling with counting sorts): 0, -1 on
// missing arguments or memory, -4 interrupted.
int morvek_entropy_suffix_array(const uint8_t *s, size_t n, int32_t *out);
// lcp[i]: common prefix of the suffixes sa[i - 1] and sa[i]; lcp[0] = 0. 0 or -1.
int morvek_entropy_lcp(const uint8_t *s, const int32_t *sa, int32_t *out, size_t n);

// ---- IID tests ----------------------------------------------------------------

// 0, -22 (samples or passed missing), -1090 (fewer than 1000 samples), -4.
int morvek_entropy_iid_test(const uint8_t *samples, size_t n, int k, int permutations, bool *passed,
                            morvek_arena_t *arena);
// As above with the counts of tests run and passed (either may be NULL). The
// 19 permutation statistics, two chi-square tests and the repeated-substring
// test; the first failure ends the run. 0, -1 (missing arguments, fewer than
// 1000 samples, memory), -4 interrupted.
int morvek_entropy_iid_run(const uint8_t *samples, size_t n, int k, int permutations, bool *passed,
                           int *tests_run, int *tests_passed, morvek_arena_t *arena);
// Chi-square value whose upper tail probability is alpha; -1 for df <= 0 or
// alpha outside (0, 1).
double morvek_entropy_chi2_critical(double df, double alpha);
// Regularized upper incomplete gamma function Q(a, x).
double morvek_entropy_gamma_q(double a, double x);
// Bins sorted by expected count are joined until each merged bin expects at
// least 5; a final short group joins the last merged bin. expected_out gets
// the merged expectations, map (may be NULL) each bin's merged index.
// -> 0, -1 on missing arguments or memory.
int morvek_entropy_merge_bins(const double *bins, int count, double *expected_out, int *bin_count, int *map);
// The repeated-substring statistic: W (longest repeat) and the collision
// probability Pr of a W-tuple over all overlapping pairs. 0, -1, -4.
int morvek_entropy_lrs_test(const uint8_t *samples, size_t n, int k, int *W, double *pr);

// ---- Restart test -------------------------------------------------------------

// Sanity check of a restart matrix (rows x columns bytes, row after row)
// against the reference min-entropy H: with p = 2^-H and alpha = 0.01 /
// (rows + columns), a row or column fails when its most common value occurs
// more often than the binomial (1 - alpha) quantile allows; any failing line
// fails the test. H <= 0 passes. 0, -22 (missing pointer, rows or columns 0),
// -4 interrupted (passed then false and void).
int morvek_entropy_restart_test(const uint8_t *samples, size_t rows, size_t columns, int k, bool *passed, double H);
// Smallest u with P(X <= u) >= 1 - alpha for X ~ Binomial(L, p).
uint64_t morvek_entropy_binom_critical(uint64_t L, double p, double alpha);

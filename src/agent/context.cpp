// Token accounting and the context tiers. Sizes are never tokenised: tokens
// are bytes divided by a ratio that starts at 4 and only falls as providers
// report real counts. The tier engine maps the pressure on the window and on
// the request byte budget to compactions of growing strength, and opens a
// circuit after repeated failures so a hopeless history is not rewritten
// on every round.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "agent/compact.h"
#include "agent/conversation.h"

namespace {

// The fallbacks elsewhere in this file are worked out from this window: 786432 bytes is six times
// 131072, 13107 is ten percent of it, 39321 is three times that and 6553 is five percent. Change
// it and those literals must change too.
constexpr size_t kDefaultWindow = 131072;
constexpr size_t kDefaultReserve = 13000;
// Tokens kept by the LLM tier when the caller passes a keep of 0.
constexpr size_t kDefaultKeep = 40000;
constexpr size_t kShortKeep = 2048;

size_t window_of(const morvek_conv_t *c) { return c && c->context_window ? c->context_window : kDefaultWindow; }
// Never returns zero, so every estimate here may divide by it.
size_t bpt_of(const morvek_conv_t *c) { return c && c->bytes_per_token ? c->bytes_per_token : 4; }
// Zero and negative settings both count as unset, so a zeroed conversation runs on the defaults.
int32_t or_default(int32_t v, int32_t def) { return v > 0 ? v : def; }

size_t len_or_0(const char *s) { return s ? strlen(s) : 0; }

}  // namespace

void morvek_conv_set_context_window(morvek_conv_t *conv, size_t tokens) {
  if (conv) conv->context_window = tokens ? tokens : kDefaultWindow;
}
size_t morvek_conv_context_window(const morvek_conv_t *conv) { return conv ? window_of(conv) : 0; }

void morvek_conv_set_request_byte_budget(morvek_conv_t *conv, size_t bytes) {
  if (conv) conv->request_byte_budget = bytes;
}
// Without an explicit budget the limit follows the window at six bytes a token, so a 32768 token
// window gives 196608 bytes.
size_t morvek_conv_request_byte_budget(const morvek_conv_t *conv) {
  if (!conv) return 0;
  if (conv->request_byte_budget) return conv->request_byte_budget;
  return conv->context_window ? 6 * conv->context_window : 786432;
}

// An explicit ratio counts as calibrated. Passing 0 goes back to 4 and clears the flag.
void morvek_conv_set_bytes_per_token(morvek_conv_t *conv, size_t bpt) {
  if (!conv) return;
  conv->bytes_per_token = bpt ? bpt : 4;
  conv->bytes_per_token_calibrated = bpt > 0;
}
size_t morvek_conv_bytes_per_token(const morvek_conv_t *conv) { return bpt_of(conv); }
bool morvek_conv_bytes_per_token_calibrated(const morvek_conv_t *conv) {
  return conv && conv->bytes_per_token_calibrated;
}

// Counts the prompt, contents, reasoning, call arguments and part strings, but no ids, tool names
// or JSON framing, so the request body is larger than this sum. Nothing is cached: each call walks
// the whole history.
size_t morvek_conv_byte_count(const morvek_conv_t *conv) {
  if (!conv) return 0;
  size_t n = len_or_0(conv->system_prompt);
  for (size_t i = 0; i < conv->count; i++) {
    const morvek_conv_message_t &m = conv->messages[i];
    n += m.content_len + m.reasoning_len;
    for (size_t j = 0; j < m.tool_call_count; j++) n += m.tool_calls[j].arguments_len;
    for (size_t j = 0; j < m.part_count; j++) {
      const morvek_api_content_part_t &p = m.parts[j];
      n += len_or_0(p.text) + len_or_0(p.url) + len_or_0(p.detail) + len_or_0(p.file_id) + len_or_0(p.audio_format);
    }
  }
  return n;
}

size_t morvek_conv_token_estimate(const morvek_conv_t *conv) {
  return conv ? morvek_conv_byte_count(conv) / bpt_of(conv) : 0;
}

// Turns one real prompt count into a lower ratio. A 300000 byte body billed at 100000 tokens gives
// 3, which replaces the initial 4; a later 390000 byte body at the same count also gives 3 and
// changes nothing. Division rounds down, so the token estimate errs on the high side and
// compaction starts earlier rather than later.
void morvek_conv_calibrate(morvek_conv_t *conv, size_t body_bytes, int32_t prompt_tokens) {
  if (!conv || body_bytes == 0 || prompt_tokens <= 0) return;
  size_t tokens = static_cast<size_t>(prompt_tokens);
  size_t ratio = body_bytes < tokens ? 1 : body_bytes / tokens;
  // A ratio equal to the current one also returns here, so it does not set the calibrated flag.
  if (ratio >= bpt_of(conv)) return;
  // The floor of 2 keeps one odd report from doubling the estimate again.
  conv->bytes_per_token = std::max<size_t>(ratio, 2);
  conv->bytes_per_token_calibrated = true;
}

void morvek_conv_add_usage(morvek_conv_t *conv, int32_t prompt, int32_t completion, int32_t reasoning,
                           int32_t cached) {
  if (!conv) return;
  conv->prompt_tokens += prompt;
  conv->completion_tokens += completion;
  conv->reasoning_tokens += reasoning;
  conv->cached_tokens += cached;
  // The last prompt is replaced, not summed: it shows the size of the latest request, while the
  // other counters are running totals.
  conv->last_prompt_tokens = prompt;
  conv->rounds++;
}

void morvek_conv_merge_usage(morvek_conv_t *conv, int32_t prompt, int32_t completion, int32_t reasoning,
                             int32_t cached, int32_t rounds, int32_t last_prompt) {
  if (!conv) return;
  // Usage with neither rounds nor prompt tokens still adds its other counts but leaves the round
  // counter alone. If everything is zero the call returns early, which also keeps
  // last_prompt_tokens from being overwritten.
  bool counted = rounds > 0 || prompt != 0;
  if (!counted && completion == 0 && reasoning == 0 && cached == 0) return;
  conv->prompt_tokens += prompt;
  conv->completion_tokens += completion;
  conv->reasoning_tokens += reasoning;
  conv->cached_tokens += cached;
  conv->last_prompt_tokens = last_prompt;
  if (counted && rounds > 0) conv->rounds += rounds;
}

int32_t morvek_conv_prompt_tokens(const morvek_conv_t *c) { return c ? c->prompt_tokens : 0; }
int32_t morvek_conv_completion_tokens(const morvek_conv_t *c) { return c ? c->completion_tokens : 0; }
int32_t morvek_conv_reasoning_tokens(const morvek_conv_t *c) { return c ? c->reasoning_tokens : 0; }
int32_t morvek_conv_cached_tokens(const morvek_conv_t *c) { return c ? c->cached_tokens : 0; }
int32_t morvek_conv_last_prompt_tokens(const morvek_conv_t *c) { return c ? c->last_prompt_tokens : 0; }
int32_t morvek_conv_round_count(const morvek_conv_t *c) { return c ? c->rounds : 0; }

// Sets the base that the four delta functions subtract. With 1200 prompt tokens at the mark and
// 1500 now, the prompt delta is 300.
void morvek_conv_mark_usage(morvek_conv_t *c) {
  if (!c) return;
  c->base_prompt = c->prompt_tokens;
  c->base_completion = c->completion_tokens;
  c->base_reasoning = c->reasoning_tokens;
  c->base_cached = c->cached_tokens;
}
uint32_t morvek_conv_prompt_tokens_delta(const morvek_conv_t *c) {
  // Subtracting as unsigned keeps the arithmetic defined for all values; a counter below its mark
  // would show as a very large number, not a negative one.
  return c ? static_cast<uint32_t>(c->prompt_tokens) - static_cast<uint32_t>(c->base_prompt) : 0;
}
uint32_t morvek_conv_completion_tokens_delta(const morvek_conv_t *c) {
  return c ? static_cast<uint32_t>(c->completion_tokens) - static_cast<uint32_t>(c->base_completion) : 0;
}
uint32_t morvek_conv_reasoning_tokens_delta(const morvek_conv_t *c) {
  return c ? static_cast<uint32_t>(c->reasoning_tokens) - static_cast<uint32_t>(c->base_reasoning) : 0;
}
uint32_t morvek_conv_cached_tokens_delta(const morvek_conv_t *c) {
  return c ? static_cast<uint32_t>(c->cached_tokens) - static_cast<uint32_t>(c->base_cached) : 0;
}

void morvek_conv_set_prompt_reserve(morvek_conv_t *c, size_t tokens) {
  if (c) c->prompt_reserve = tokens;
}
size_t morvek_conv_prompt_reserve(const morvek_conv_t *c) {
  return c && c->prompt_reserve ? c->prompt_reserve : kDefaultReserve;
}

// ---- Window classes -------------------------------------------------------------------

int morvek_conv_window_class(const morvek_conv_t *c) {
  // An unset window falls in the largest class, the same one the default window belongs to.
  if (!c || !c->context_window) return 3;
  size_t w = c->context_window;
  return w <= 4096 ? 0 : w <= 16384 ? 1 : w <= 65536 ? 2 : 3;
}

// The smaller the window, the larger the share set aside for a summary: 8192 tokens is class 1 and
// gives 20 percent, or 1638.
size_t morvek_conv_summary_reserve(const morvek_conv_t *c) {
  if (!c || !c->context_window) return 13107;
  size_t w = c->context_window;
  static const size_t s_pct[] = {25, 20, 15, 10};
  size_t r = s_pct[morvek_conv_window_class(c)] * w / 100;
  int cls = morvek_conv_window_class(c);
  // The floor matters for windows under 2048 tokens: 25 percent of 1000 is 250, which becomes 512.
  if ((cls == 0 || cls == 3) && r < 512) r = 512;
  return r;
}

size_t morvek_conv_window_share_large(const morvek_conv_t *c) {
  if (!c || !c->context_window) return 39321;
  static const size_t s_pct[] = {4, 6, 8, 10};
  // The percentage is rounded down before it is tripled, so the result is a multiple of three
  // until the cap applies. A window of 200000 gives 60000; one of 1000000 would give 300000 and is
  // cut to 131072.
  size_t r = 3 * (s_pct[morvek_conv_window_class(c)] * c->context_window / 100);
  if (morvek_conv_window_class(c) == 3 && r > 131072) r = 131072;
  return r;
}

size_t morvek_conv_window_share_small(const morvek_conv_t *c) {
  if (!c || !c->context_window) return 6553;
  static const size_t s_pct[] = {2, 3, 4, 5};
  return s_pct[morvek_conv_window_class(c)] * c->context_window / 100;
}

// The largest of the reserves is taken off the window. With no summary reserve that is at least
// 20480, so 131072 leaves 110592. A window of 16384 is smaller than the reserve, and half of it,
// 8192, is returned instead of letting the subtraction wrap.
size_t morvek_context_available_tokens(const morvek_conv_t *c, size_t window, size_t summary_reserve) {
  size_t r = std::max(morvek_conv_prompt_reserve(c), kDefaultReserve);
  r = std::max(r, summary_reserve ? summary_reserve + 4096 : 20480);
  return r < window ? window - r : window / 2;
}

// ---- Tier settings ---------------------------------------------------------------------

void morvek_conv_set_tiers(morvek_conv_t *c, int32_t p1, int32_t p2, int32_t p3, int32_t p4, int32_t limit,
                           int32_t breaker, int32_t essence) {
  if (!c) return;
  // Values are stored as given; the getters replace zero or negative ones with defaults when they
  // are read. Only essence differs, since 0 there switches it off.
  c->tier1_pct = p1, c->tier2_pct = p2, c->tier3_pct = p3, c->tier4_pct = p4;
  c->summary_token_limit = limit;
  c->circuit_breaker = breaker;
  c->tier4_essence = essence;
}

int morvek_conv_set_tier1_pct(morvek_conv_t *c, int32_t pct, int verbosity) {
  // A rejected value leaves the earlier setting in place.
  if (!c || pct < 1 || pct > 99) {
    if (verbosity > 1) fprintf(stderr, "[context] invalid tier1_pct=%d (must be 1-99); ignoring\n", pct);
    return -22;
  }
  c->tier1_pct = pct;
  return 0;
}

int32_t morvek_conv_tier1_pct(const morvek_conv_t *c) { return or_default(c ? c->tier1_pct : 0, 80); }
int32_t morvek_conv_tier2_pct(const morvek_conv_t *c) { return or_default(c ? c->tier2_pct : 0, 90); }
int32_t morvek_conv_tier3_pct(const morvek_conv_t *c) { return or_default(c ? c->tier3_pct : 0, 95); }
int32_t morvek_conv_tier4_pct(const morvek_conv_t *c) { return or_default(c ? c->tier4_pct : 0, 98); }
int32_t morvek_conv_summary_token_limit(const morvek_conv_t *c) {
  return or_default(c ? c->summary_token_limit : 0, 4096);
}
int32_t morvek_conv_circuit_breaker(const morvek_conv_t *c) { return or_default(c ? c->circuit_breaker : 0, 3); }
// Without a conversation the answer is on, matching what morvek_conv_new sets.
bool morvek_conv_tier4_essence(const morvek_conv_t *c) { return !c || c->tier4_essence != 0; }
void morvek_conv_reset_compact_fails(morvek_conv_t *c) {
  if (c) c->compact_fails = 0;
}
int32_t morvek_conv_compact_fails(const morvek_conv_t *c) { return c ? c->compact_fails : 0; }

// ---- Round statistics -------------------------------------------------------------------

void morvek_conv_record_round(morvek_conv_t *c, int32_t ttft_ms, int32_t duration_ms, int streamed, int32_t prompt,
                              int32_t completion, int32_t cached, int32_t reasoning, int failed) {
  if (!c) return;
  // The ring fills in order, then each new round overwrites the oldest. With four slots, the
  // fourth write sets ring_next to 0, so the fifth lands in slot 0 and moves ring_next to 1.
  // ring_written keeps growing and tells the readers whether the ring is full.
  int32_t slot = c->ring_written < MORVEK_CONV_STAT_RING ? c->ring_written : c->ring_next;
  c->ring[slot] = {ttft_ms, duration_ms, completion, prompt, cached, reasoning, streamed ? 1 : 0, failed ? 1 : 0};
  c->ring_written++;
  c->ring_next = (slot + 1) % MORVEK_CONV_STAT_RING;
}

namespace {

// Sorts v in place and takes the element at the rounded-down rank: of ten samples, p50 is the
// sixth smallest and p90 the largest. An empty set leaves the outputs as the caller initialised
// them, which is zero in morvek_conv_perf_stats.
template <typename T>
void percentiles(std::vector<T> &v, T *p50, T *p90, T *p95, T *p99) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(n));
    return v[i >= n ? n - 1 : i];
  };
  *p50 = at(0.5), *p90 = at(0.9), *p95 = at(0.95), *p99 = at(0.99);
}

}  // namespace

int morvek_conv_perf_stats(const morvek_conv_t *c, morvek_conv_perf_stats_t *out) {
  if (!c || !out) return -22;
  *out = {};
  out->prompt_tokens = c->prompt_tokens;
  out->completion_tokens = c->completion_tokens;
  out->reasoning_tokens = c->reasoning_tokens;
  out->cached_tokens = c->cached_tokens;
  out->last_prompt_tokens = c->last_prompt_tokens;
  out->rounds = c->rounds;
  int32_t n = std::min<int32_t>(c->ring_written, MORVEK_CONV_STAT_RING);
  // The oldest entry sits at slot 0 until the ring is full, and at ring_next from then on.
  int32_t first = c->ring_written < MORVEK_CONV_STAT_RING ? 0 : c->ring_next;
  out->entries = n;
  std::vector<int32_t> ttft, dur, mspt;
  std::vector<double> tps;
  for (int32_t k = 0; k < n; k++) {
    const morvek_round_stat_t &e = c->ring[(first + k) % MORVEK_CONV_STAT_RING];
    if (e.failed) out->failed_rounds++;
    if (e.streamed) {
      out->streamed_rounds++;
      if (e.ttft_ms >= 0) ttft.push_back(e.ttft_ms);
    }
    // A negative duration keeps the round out of the timing samples only; the failed and streamed
    // counts above already include it.
    if (e.duration_ms < 0) continue;
    dur.push_back(e.duration_ms);
    // Zero durations are skipped because they would divide by zero. A streamed round of 300 tokens
    // in 2000 ms gives 150 tokens a second and, by integer division, 6 ms a token.
    if (e.completion_tokens > 0 && e.duration_ms != 0) {
      double v = e.completion_tokens / (e.duration_ms / 1000.0);
      if (v > 0) tps.push_back(v);
      if (e.streamed) mspt.push_back(e.duration_ms / e.completion_tokens);
    }
  }
  percentiles(ttft, &out->ttft_p50, &out->ttft_p90, &out->ttft_p95, &out->ttft_p99);
  percentiles(dur, &out->duration_p50, &out->duration_p90, &out->duration_p95, &out->duration_p99);
  percentiles(tps, &out->tps_p50, &out->tps_p90, &out->tps_p95, &out->tps_p99);
  percentiles(mspt, &out->ms_per_token_p50, &out->ms_per_token_p90, &out->ms_per_token_p95, &out->ms_per_token_p99);
  return 0;
}

// ---- Tier engine ---------------------------------------------------------------------------

const char *morvek_context_tier_name(int tier) {
  static const char s_names[][12] = {"none", "prune", "llm", "short-llm", "force", "essence"};
  return tier >= 0 && tier <= 5 ? s_names[tier] : "none";
}

namespace {

struct thresholds {
  size_t t1, t2, t3, t4;
};

// Works out the token limit of each tier. At the default 131072 the reserve is 13107 + 4096 =
// 17203, which leaves 113869; 80 percent of the window is 104857, below that, so the plain
// percentages apply. At 16384 the reserve of 13000 leaves only 3384, less than the 13107 of tier
// 1, so the ladder is rebuilt from 3384: 3384, 3807, 4018 and 4145.
thresholds tier_thresholds(const morvek_conv_t *c) {
  const size_t w = window_of(c);
  const size_t p1 = morvek_conv_tier1_pct(c), p2 = morvek_conv_tier2_pct(c), p3 = morvek_conv_tier3_pct(c),
               p4 = morvek_conv_tier4_pct(c);
  size_t r = std::max(kDefaultReserve, morvek_conv_prompt_reserve(c));
  r = std::max(r, morvek_conv_summary_reserve(c) + 4096);
  const size_t a = r < w ? w - r : w / 2;
  thresholds t;
  t.t1 = p1 * w / 100;
  if (a < t.t1) {
    t.t1 = a;
    // The upper limits keep the 80:90:95:98 spacing of the defaults, whatever percentages are
    // configured. The cap at w matters when tier 1 is set high, since 98/80 of the room can then
    // pass the window.
    t.t2 = std::min(w, 90 * a / 80);
    t.t3 = std::min(w, 95 * a / 80);
    t.t4 = std::min(w, 98 * a / 80);
  } else {
    t.t2 = p2 * w / 100;
    t.t3 = p3 * w / 100;
    t.t4 = p4 * w / 100;
  }
  return t;
}

// Below the token and byte limits of a tier after a compaction.
bool fits(const morvek_conv_t *c, size_t limit_tokens, int32_t pct) {
  size_t b = morvek_conv_byte_count(c);
  // Both tests are strict, so a history exactly on a limit does not fit.
  return b / bpt_of(c) < limit_tokens && b < static_cast<size_t>(pct) * morvek_conv_request_byte_budget(c) / 100;
}

bool zones_set(const morvek_conv_t *c) { return c->recent_zone_turns > 0 || c->middle_zone_turns > 0; }

int done(morvek_conv_t *c, int tier, int *out) {
  // Any tier that succeeds clears the failure count, so the breaker counts failures in a row.
  c->compact_fails = 0;
  if (out) *out = tier;
  return 0;
}

}  // namespace

// Measures the history, picks the tier for that pressure and climbs from there: a tier whose
// result still exceeds its limits falls through to the next stronger one, working on the already
// reduced history. A return of 0 with MORVEK_TIER_NONE means nothing was needed. With fallback
// false, a failed summary in the LLM tier ends the call; with fallback true, the history is cut
// without a summary.
int morvek_context_manage(morvek_conv_t *c, size_t keep_tokens, morvek_compact_summarize_fn summarize,
                          void *user_data, bool fallback, int *tier) {
  if (tier) *tier = MORVEK_TIER_NONE;
  if (!c) return 0;
  const size_t w = window_of(c), bpt = bpt_of(c), bb = morvek_conv_request_byte_budget(c);
  const thresholds t = tier_thresholds(c);
  const int32_t p1 = morvek_conv_tier1_pct(c), p2 = morvek_conv_tier2_pct(c), p3 = morvek_conv_tier3_pct(c),
                p4 = morvek_conv_tier4_pct(c);
  const int32_t cb = morvek_conv_circuit_breaker(c);

  // While the breaker is open nothing further down runs, so the engine cannot close it by itself;
  // morvek_conv_reset_compact_fails does. The window test before the subtraction keeps w - 20000
  // from wrapping.
  if (c->compact_fails >= cb) {
    size_t e = morvek_conv_byte_count(c) / bpt;
    if (w >= 20000 && e > w - 20000)
      fprintf(stderr, "morvek: warning: context near token limit (%zu estimated tokens, budget %zu)\n", e, w);
    return MORVEK_CONV_ERR_NO_COMPACTION;
  }

  size_t b = morvek_conv_byte_count(c);
  size_t e = b / bpt;
  bool forced = false;  // the strongest byte rule skips the tier-0 test
  // Byte pressure is turned into token pressure by raising e to the matching limit. With the
  // default window, a ratio of 4 and a 200000 byte budget, 185000 bytes are only 46250 tokens, but
  // they pass 90 percent of the budget, so e becomes 117964 and the LLM tier runs. The checks go
  // from strongest to weakest, so the first match decides.
  if (b >= static_cast<size_t>(p4) * bb / 100) {
    e = std::max(e, t.t4), forced = true;
  } else if (b >= static_cast<size_t>(p3) * bb / 100) {
    e = std::max(e, t.t3);
  } else if (b >= static_cast<size_t>(p2) * bb / 100) {
    e = std::max(e, t.t2);
  } else if (e < t.t1 && b >= static_cast<size_t>(p1) * bb / 100) {
    e = t.t1;
  }
  if (!forced && e < t.t1) return 0;

  // Pruning reports success without measuring again; if it freed too little, the next call sees
  // the pressure that remains.
  if (e < t.t2) {
    morvek_compact_strip_parts(c, 3);
    morvek_compact_truncate_tool_results(c, 500);
    return done(c, MORVEK_TIER_PRUNE, tier);
  }

  if (e < t.t3) {
    const size_t keep = keep_tokens ? keep_tokens : kDefaultKeep;
    int got = MORVEK_TIER_LLM;
    int rc;
    // Configured zones take the place of the summariser, which is not passed on in that case.
    if (zones_set(c)) {
      morvek_zone_overrides_t o = {static_cast<int32_t>(keep), 0, 0, 0};
      rc = morvek_compact_three_zone(c, &o);
    } else {
      rc = morvek_compact_llm_summary(c, keep, summarize, user_data);
    }
    if (rc != 0) {
      // Stopping here leaves the stronger, lossy tiers unused, and repeated failures open the
      // breaker.
      if (!fallback) {
        c->compact_fails++;
        return MORVEK_CONV_ERR_NO_COMPACTION;
      }
      morvek_compact_apply_summary(c, nullptr, keep);
      got = MORVEK_TIER_FORCE;
    }
    if (fits(c, t.t3, p3)) return done(c, got, tier);
    // Measured afresh from the bytes, so the raise made for byte pressure no longer counts in the
    // test for the short tier.
    e = morvek_conv_byte_count(c) / bpt;
  }

  // Without a summariser, or at t4 and above, this tier is skipped. Its failure is not counted,
  // because the last tier still follows.
  if (e < t.t4 && summarize) {
    int rc;
    if (zones_set(c)) {
      morvek_zone_overrides_t o = {static_cast<int32_t>(kShortKeep), 0, 0, 0};
      rc = morvek_compact_three_zone(c, &o);
    } else {
      rc = morvek_compact_llm_summary(c, kShortKeep, summarize, user_data);
    }
    if (rc == 0 && fits(c, t.t4, p4)) return done(c, MORVEK_TIER_SHORT_LLM, tier);
  }

  const bool essence = morvek_conv_tier4_essence(c);
  int got;
  if (essence) {
    morvek_compact_apply_summary(c, nullptr, kShortKeep);
    got = MORVEK_TIER_ESSENCE;
  } else {
    morvek_compact_elide_all(c, nullptr);
    got = MORVEK_TIER_FORCE;
  }
  if (fits(c, t.t4, p4)) return done(c, got, tier);
  // Essence has a second step: if the kept tail is still too large, everything is elided. The
  // reported tier remains essence.
  if (essence) {
    morvek_compact_elide_all(c, nullptr);
    if (fits(c, t.t4, p4)) return done(c, MORVEK_TIER_ESSENCE, tier);
  }
  // Even the strongest tier did not fit. With a breaker of 3, the first two such calls return 0
  // and the tier used, and the third returns the error. A return of 0 therefore does not prove
  // that the history fits.
  c->compact_fails++;
  if (c->compact_fails >= cb) return MORVEK_CONV_ERR_NO_COMPACTION;
  if (tier) *tier = got;
  return 0;
}

int morvek_context_manage_simple(morvek_conv_t *c) { return morvek_context_manage(c, 0, nullptr, nullptr, true, nullptr); }
int morvek_context_manage_simple_tier(morvek_conv_t *c, int *tier) {
  return morvek_context_manage(c, 0, nullptr, nullptr, true, tier);
}
int morvek_context_manage_llm(morvek_conv_t *c, size_t keep, morvek_compact_summarize_fn fn, void *user) {
  // Returns before the engine runs, so a missing callback does not count as a failed compaction.
  if (!fn) return MORVEK_CONV_ERR_NO_COMPACTION;
  return morvek_context_manage(c, keep, fn, user, false, nullptr);
}
int morvek_context_manage_llm_tier(morvek_conv_t *c, size_t keep, morvek_compact_summarize_fn fn, void *user,
                                   int *tier) {
  // The engine is what writes tier, so it stays untouched on this return.
  if (!fn) return MORVEK_CONV_ERR_NO_COMPACTION;
  return morvek_context_manage(c, keep, fn, user, false, tier);
}

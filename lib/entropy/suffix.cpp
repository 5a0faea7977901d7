// Suffix array and common-prefix array of a sample sequence, shared by the
// t-tuple and repeated-substring estimators and the IID repeat test. Prefix
// doubling with counting sorts keeps the worst case at O(n log n), also for
// periodic input; nothing here is quadratic.
#include <string.h>

#include <vector>

#include "entropy/entropy.h"

int morvek_entropy_suffix_array(const uint8_t *s, size_t n, int32_t *out) {
  if (!s || !out || n == 0 || n > 0x7fffffffu) return -1;
  if (n == 1) {
    out[0] = 0;
    return 0;
  }
  std::vector<int32_t> rank, tmp, sa2, cnt;
  try {
    rank.resize(2 * n + 1, 0);  // rank[i] for i >= n stays 0 (past the end sorts first)
    tmp.resize(n);
    sa2.resize(n);
    cnt.resize(std::max<size_t>(n, 256) + 2);
  } catch (...) {
    return -1;
  }
  int32_t *sa = out;
  // Round 0: sort by the byte itself; ranks start at 1.
  std::fill(cnt.begin(), cnt.begin() + 257, 0);
  for (size_t i = 0; i < n; i++) cnt[s[i] + 1]++;
  for (int v = 1; v <= 256; v++) cnt[v] += cnt[v - 1];
  for (size_t i = 0; i < n; i++) sa[cnt[s[i]]++] = static_cast<int32_t>(i);
  int32_t classes = 0;
  for (size_t i = 0; i < n; i++) {
    if (i == 0 || s[sa[i]] != s[sa[i - 1]]) classes++;
    rank[sa[i]] = classes;
  }
  for (size_t h = 1; static_cast<size_t>(classes) < n && h < n; h <<= 1) {
    if (morvek_intr_check()) return MORVEK_ENTROPY_EINTR;
    // Order by the second key rank[i + h]: suffixes whose second half runs
    // past the end come first, then the others in the order of sa.
    size_t p = 0;
    for (size_t i = n - h; i < n; i++) sa2[p++] = static_cast<int32_t>(i);
    for (size_t i = 0; i < n; i++)
      if (static_cast<size_t>(sa[i]) >= h) sa2[p++] = sa[i] - static_cast<int32_t>(h);
    // Stable counting sort by the first key.
    std::fill(cnt.begin(), cnt.begin() + classes + 2, 0);
    for (size_t i = 0; i < n; i++) cnt[rank[i]]++;
    for (int32_t c = 1; c <= classes; c++) cnt[c] += cnt[c - 1];
    for (size_t i = n; i-- > 0;) sa[--cnt[rank[sa2[i]]]] = sa2[i];
    tmp[sa[0]] = 1;
    classes = 1;
    for (size_t i = 1; i < n; i++) {
      int32_t a = sa[i - 1], b = sa[i];
      if (rank[a] != rank[b] || rank[a + h] != rank[b + h]) classes++;
      tmp[b] = classes;
    }
    memcpy(rank.data(), tmp.data(), n * sizeof(int32_t));
  }
  return 0;
}

int morvek_entropy_lcp(const uint8_t *s, const int32_t *sa, int32_t *out, size_t n) {
  if (!s || !sa || !out || n == 0) return -1;
  std::vector<int32_t> inv;
  try {
    inv.resize(n);
  } catch (...) {
    return -1;
  }
  for (size_t i = 0; i < n; i++) inv[sa[i]] = static_cast<int32_t>(i);
  out[0] = 0;
  size_t h = 0;
  for (size_t i = 0; i < n; i++) {
    size_t r = inv[i];
    if (r == 0) {
      h = 0;
      continue;
    }
    size_t j = sa[r - 1];
    while (i + h < n && j + h < n && s[i + h] == s[j + h]) h++;
    out[r] = static_cast<int32_t>(h);
    if (h > 0) h--;
  }
  return 0;
}

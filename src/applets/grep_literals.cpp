// grep's literal-set matcher: many plain patterns found in one pass over a
// record (Aho-Corasick), giving the same leftmost-longest matches as the
// joined "(p1|p2|...)" expression, in memory proportional to the total
// pattern length. It never changes which records or spans are selected.
#include <string.h>

#include <algorithm>
#include <deque>

#include "applets/grep.h"

namespace {

unsigned char fold_byte(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

int32_t morvek_grep_literals_t::child(int32_t state, unsigned char c) const {
  if (state == 0) return root[c];
  const Node &n = nodes[static_cast<size_t>(state)];
  for (uint32_t k = n.first_edge; k < n.first_edge + n.edge_count; k++)
    if (edges[k].byte == c) return edges[k].to;
  return -1;
}

bool morvek_grep_literals_build(morvek_grep_literals_t *set, const std::vector<std::string> &patterns, bool icase) {
  set->icase = icase;
  // A trie of the patterns, built with per-node edge lists, then packed.
  struct Build {
    std::vector<std::pair<unsigned char, int32_t>> kids;
    int32_t term_len = -1;
    int32_t depth = 0;
  };
  std::vector<Build> b(1);
  for (const std::string &p : patterns) {
    if (p.empty()) {
      set->has_empty = true;
      continue;
    }
    int32_t s = 0;
    for (unsigned char raw : p) {
      const unsigned char c = icase ? fold_byte(raw) : raw;
      int32_t next = -1;
      for (const auto &k : b[static_cast<size_t>(s)].kids)
        if (k.first == c) next = k.second;
      if (next < 0) {
        next = static_cast<int32_t>(b.size());
        const int32_t depth = b[static_cast<size_t>(s)].depth + 1;
        b[static_cast<size_t>(s)].kids.push_back({c, next});
        b.emplace_back();
        b.back().depth = depth;
      }
      s = next;
    }
    b[static_cast<size_t>(s)].term_len = static_cast<int32_t>(p.size());
    set->max_len = std::max(set->max_len, static_cast<int32_t>(p.size()));
  }
  set->nodes.resize(b.size());
  for (size_t i = 0; i < b.size(); i++) {
    morvek_grep_literals_t::Node &n = set->nodes[i];
    n.term_len = b[i].term_len;
    n.first_edge = static_cast<uint32_t>(set->edges.size());
    n.edge_count = static_cast<uint32_t>(b[i].kids.size());
    for (const auto &k : b[i].kids) set->edges.push_back({k.first, k.second});
  }
  for (int32_t &r : set->root) r = 0;
  for (const auto &k : b[0].kids) set->root[k.first] = k.second;
  b.clear();
  b.shrink_to_fit();

  // Failure links breadth first; `out` is the nearest state on the failure
  // chain (itself excluded) where a pattern ends.
  std::deque<int32_t> queue;
  for (int c = 0; c < 256; c++) {
    int32_t s = set->root[c];
    if (s > 0) {
      set->nodes[static_cast<size_t>(s)].fail = 0;
      queue.push_back(s);
    }
  }
  while (!queue.empty()) {
    const int32_t s = queue.front();
    queue.pop_front();
    const morvek_grep_literals_t::Node n = set->nodes[static_cast<size_t>(s)];
    for (uint32_t k = n.first_edge; k < n.first_edge + n.edge_count; k++) {
      const unsigned char c = set->edges[k].byte;
      const int32_t t = set->edges[k].to;
      int32_t f = n.fail;
      while (f > 0 && set->child(f, c) < 0) f = set->nodes[static_cast<size_t>(f)].fail;
      int32_t g = set->child(f, c);
      if (g < 0 || g == t) g = 0;
      morvek_grep_literals_t::Node &tn = set->nodes[static_cast<size_t>(t)];
      tn.fail = g;
      const morvek_grep_literals_t::Node &gn = set->nodes[static_cast<size_t>(g)];
      tn.out = gn.term_len >= 0 ? g : gn.out;
      queue.push_back(t);
    }
  }
  // A small automaton (at most 4 MiB of transitions) gets them all resolved.
  constexpr size_t kDenseStates = 4096;
  if (set->nodes.size() <= kDenseStates) {
    set->delta.assign(set->nodes.size() * 256, 0);
    for (size_t s = 0; s < set->nodes.size(); s++)
      for (int c = 0; c < 256; c++) {
        int32_t f = static_cast<int32_t>(s), next;
        while ((next = set->child(f, static_cast<unsigned char>(c))) < 0) f = set->nodes[static_cast<size_t>(f)].fail;
        set->delta[s * 256 + static_cast<size_t>(c)] = next;
      }
  }
  return true;
}

bool morvek_grep_literals_find(const morvek_grep_literals_t *set, const char *text, size_t len, size_t off,
                               size_t *start, size_t *end) {
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  if (set->has_empty) {
    // The empty pattern matches at the offset itself: the match starts
    // there, as long as the longest pattern that also starts there.
    size_t e = off;
    int32_t s = 0;
    for (size_t i = off; i < len; i++) {
      s = set->child(s, set->icase ? fold_byte(t[i]) : t[i]);
      if (s <= 0) break;
      if (set->nodes[static_cast<size_t>(s)].term_len >= 0 && (!set->word || morvek_grep_word_ok(text, len, off, i + 1)))
        e = i + 1;
    }
    *start = off;
    *end = e;
    return off <= len;
  }
  size_t best_s = SIZE_MAX, best_e = 0;
  int32_t s = 0;
  for (size_t i = off; i < len; i++) {
    const unsigned char c = set->icase ? fold_byte(t[i]) : t[i];
    if (!set->delta.empty()) {
      s = set->delta[static_cast<size_t>(s) * 256 + c];
    } else {
      int32_t next;
      while ((next = set->child(s, c)) < 0) s = set->nodes[static_cast<size_t>(s)].fail;
      s = next;
    }
    const morvek_grep_literals_t::Node &n = set->nodes[static_cast<size_t>(s)];
    if (n.term_len < 0 && n.out == 0) continue;
    for (int32_t o = n.term_len >= 0 ? s : n.out; o > 0; o = set->nodes[static_cast<size_t>(o)].out) {
      const size_t l = static_cast<size_t>(set->nodes[static_cast<size_t>(o)].term_len);
      const size_t ms = i + 1 - l;
      if (ms < off) continue;
      if (set->word && !morvek_grep_word_ok(text, len, ms, i + 1)) continue;
      if (ms < best_s || (ms == best_s && i + 1 > best_e)) {
        best_s = ms;
        best_e = i + 1;
      }
    }
    // Nothing starting at or before the best start can end past here.
    if (best_s != SIZE_MAX && i + 1 >= best_s + static_cast<size_t>(set->max_len)) break;
  }
  if (best_s == SIZE_MAX) return false;
  *start = best_s;
  *end = best_e;
  return true;
}

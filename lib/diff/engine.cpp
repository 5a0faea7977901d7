// Diff engine core: line splitting, the Myers shortest edit script with its
// fixed tie rule (a deletion wins), hunk building, normalisation and the
// blank/regex hunk filter. Allocates only from the caller's arena and never
// touches the caller's texts.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "diff/diff.h"

namespace {

// Snapshots of the forward pass are kept only for the diagonals that step
// reached (d + 1 entries for step d). Past this many bytes the engine gives up
// with -1 rather than let the system kill the process for memory.
constexpr uint64_t kHistoryCap = uint64_t(1) << 30;

template <typename T>
T *arena_array(morvek_arena_t *arena, size_t n) {
  if (n == 0) n = 1;
  if (n > SIZE_MAX / sizeof(T)) return nullptr;
  return static_cast<T *>(morvek_arena_alloc(arena, n * sizeof(T)));
}

bool is_blank_byte(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

uint64_t hash_bytes(const char *p, int32_t n) {
  uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(n);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  for (; i < n; i++) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
  return h ^ (h >> 32);
}

// Default equality: same bytes, and for the two last lines also the same
// newline flag. Hashes make a mismatch cost one compare.
struct DefaultEq {
  const morvek_diff_lines_t *a, *b;
  const uint64_t *ha, *hb;
  bool operator()(int32_t i, int32_t j) const {
    if (ha[i] != hb[j] || a->lengths[i] != b->lengths[j]) return false;
    if (memcmp(a->starts[i], b->starts[j], static_cast<size_t>(a->lengths[i])) != 0) return false;
    if (i == a->count - 1 && j == b->count - 1 && a->last_has_newline != b->last_has_newline) return false;
    return true;
  }
};

struct CallbackEq {
  const morvek_diff_lines_t *a, *b;
  morvek_diff_line_cmp_fn fn;
  void *user;
  bool operator()(int32_t i, int32_t j) const { return fn(a, i, b, j, user) != 0; }
};

constexpr uint64_t kKeepAllBytes = uint64_t(64) << 20;
constexpr int32_t kCheckpoint = 256;

// Forward-pass snapshots: all of them up to kKeepAllBytes, then only every
// kCheckpoint-th step. Every byte of working memory is charged against
// kHistoryCap.
class Snapshots {
 public:
  explicit Snapshots(morvek_arena_t *arena) : arena_(arena) {}
  bool keeps(int32_t d) const { return thin_from_ < 0 || d < thin_from_ || d % kCheckpoint == 0; }
  bool charge(uint64_t bytes) {
    bytes_ += bytes;
    return bytes_ <= kHistoryCap;
  }
  int32_t *store(int32_t d) {
    if (static_cast<size_t>(d) >= cap_) {
      const size_t cap = cap_ ? cap_ * 2 : 64;
      int32_t **grown = arena_array<int32_t *>(arena_, cap);
      if (!grown) return nullptr;
      if (cap_) memcpy(grown, snaps_, cap_ * sizeof(*snaps_));
      memset(grown + cap_, 0, (cap - cap_) * sizeof(*snaps_));
      snaps_ = grown;
      cap_ = cap;
    }
    const uint64_t bytes = (static_cast<uint64_t>(d) + 1) * sizeof(int32_t);
    if (!charge(bytes)) return nullptr;
    kept_bytes_ += bytes;
    if (thin_from_ < 0 && kept_bytes_ > kKeepAllBytes) thin_from_ = d + 1;
    return snaps_[d] = arena_array<int32_t>(arena_, static_cast<size_t>(d) + 1);
  }
  const int32_t *get(int32_t d) const { return static_cast<size_t>(d) < cap_ ? snaps_[d] : nullptr; }
  // The newest kept step below s (s itself is not kept).
  int32_t checkpoint_below(int32_t s) const {
    int32_t c = (s / kCheckpoint) * kCheckpoint;
    return c < thin_from_ - 1 ? thin_from_ - 1 : c;
  }

 private:
  morvek_arena_t *arena_;
  int32_t **snaps_ = nullptr;
  size_t cap_ = 0;
  uint64_t bytes_ = 0, kept_bytes_ = 0;
  int32_t thin_from_ = -1;  // first step that may be dropped, -1 while all are kept
};

struct Edit {
  int32_t old_index;
  int32_t new_index;
  uint32_t kind;
};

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

  // One forward step: the furthest x on every diagonal k of step d, stored
  // at cur[(k + d) / 2], from step d - 1 (prev). True when the path is complete.
  const int32_t max = n + m;
  auto step = [&](int32_t d, const int32_t *prev, int32_t *cur) -> bool {
    for (int32_t k = -d, i = 0; k <= d; k += 2, i++) {
      int32_t x;
      if (d == 0) x = 0;  // the virtual start: V[+1] = 0
      else if (k == -d) x = prev[i];
      else if (k != d && prev[i - 1] < prev[i]) x = prev[i];
      else x = prev[i - 1] + 1;
      int32_t y = x - k;
      while (x < n && y < m && eq(x, y)) {
        x++;
        y++;
      }
      cur[i] = x;
      if (x >= n && y >= m) return true;
    }
    return false;
  };

  // Snapshots are kept for every step until they pass kKeepAllBytes; after
  // that only every kCheckpoint-th one is kept, and the backtrack recomputes
  // the steps between two checkpoints (the same values, so the same path).
  Snapshots hs(arena);
  int32_t D = -1;
  int32_t *scratch[2] = {nullptr, nullptr};
  for (int32_t d = 0; d <= max; d++) {
    int32_t *cur;
    if (hs.keeps(d)) {
      if (!(cur = hs.store(d))) return -1;
    } else {
      if (!scratch[0]) {
        if (!hs.charge(2 * (static_cast<uint64_t>(max) + 1) * sizeof(int32_t))) return -1;
        scratch[0] = arena_array<int32_t>(arena, static_cast<size_t>(max) + 1);
        scratch[1] = arena_array<int32_t>(arena, static_cast<size_t>(max) + 1);
        if (!scratch[0] || !scratch[1]) return -1;
      }
      cur = scratch[d & 1];
    }
    const int32_t *prev = d == 0 ? nullptr : hs.get(d - 1) ? hs.get(d - 1) : scratch[(d - 1) & 1];
    if (step(d, prev, cur)) {
      D = d;
      break;
    }
    if (morvek_intr_check()) return -1;
  }
  if (D < 0) return -1;  // cannot happen: the path completes by d = n + m

  // Backtrack: one edit per step, found last edit first.
  Edit *edits = arena_array<Edit>(arena, static_cast<size_t>(D));
  if (!edits) return -1;
  int32_t ne = D;
  int32_t x = n, y = m;
  int32_t **seg = nullptr;      // recomputed steps seg_base + 1 .. seg_base + kCheckpoint - 1
  int32_t seg_base = -1, seg_top = -1;
  for (int32_t d = D; d >= 1; d--) {
    if (morvek_intr_check()) return -1;
    const int32_t s = d - 1;
    const int32_t *vp = hs.get(s);
    if (!vp) {
      if (s <= seg_base || s > seg_top) {
        if (!seg) {
          const uint64_t bytes = uint64_t(kCheckpoint) * (static_cast<uint64_t>(D) + 1) * sizeof(int32_t);
          if (!hs.charge(bytes)) return -1;
          seg = arena_array<int32_t *>(arena, kCheckpoint);
          if (!seg) return -1;
          for (int32_t j = 0; j < kCheckpoint; j++)
            if (!(seg[j] = arena_array<int32_t>(arena, static_cast<size_t>(D) + 1))) return -1;
        }
        seg_base = hs.checkpoint_below(s);
        seg_top = s;
        for (int32_t t = seg_base + 1; t <= seg_top; t++) {
          if (morvek_intr_check()) return -1;
          const int32_t *from = t - 1 == seg_base ? hs.get(seg_base) : seg[t - 1 - seg_base];
          step(t, from, seg[t - seg_base]);
        }
      }
      vp = seg[s - seg_base];
    }
    const int32_t k = x - y;
    const int32_t i = (k + d) / 2;  // index of k in step d; k-1 is i-1, k+1 is i in step d-1
    int32_t pk;
    if (k == -d) pk = k + 1;
    else if (k == d) pk = k - 1;
    else pk = vp[i - 1] < vp[i] ? k + 1 : k - 1;
    const int32_t px = pk == k + 1 ? vp[i] : vp[i - 1];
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
    for (const char *p = text; p < end;) {
      const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
      count++;
      p = nl ? nl + 1 : end;
    }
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

int morvek_diff_compute_ex(const morvek_diff_lines_t *old_lines, const morvek_diff_lines_t *new_lines,
                           morvek_arena_t *arena, morvek_diff_result_t *out, morvek_diff_line_cmp_fn cmp,
                           void *user) {
  if (!arena || !out || !old_lines || !new_lines) return -1;
  if (old_lines->count > MORVEK_DIFF_MAX_LINES || new_lines->count > MORVEK_DIFF_MAX_LINES) return -1;
  *out = morvek_diff_result_t{};
  if (cmp) return run_myers(old_lines, new_lines, arena, out, CallbackEq{old_lines, new_lines, cmp, user});
  uint64_t *ha = arena_array<uint64_t>(arena, static_cast<size_t>(old_lines->count));
  uint64_t *hb = arena_array<uint64_t>(arena, static_cast<size_t>(new_lines->count));
  if (!ha || !hb) return -1;
  for (int32_t i = 0; i < old_lines->count; i++) ha[i] = hash_bytes(old_lines->starts[i], old_lines->lengths[i]);
  for (int32_t i = 0; i < new_lines->count; i++) hb[i] = hash_bytes(new_lines->starts[i], new_lines->lengths[i]);
  return run_myers(old_lines, new_lines, arena, out, DefaultEq{old_lines, new_lines, ha, hb});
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
  FILE *f = fopen(path, "rbe");
  if (!f) return nullptr;
  const size_t size = static_cast<size_t>(st.st_size);
  char *buf = size < SIZE_MAX ? static_cast<char *>(morvek_arena_alloc(arena, size + 1)) : nullptr;
  if (!buf) {
    fclose(f);
    errno = ENOMEM;
    return nullptr;
  }
  const size_t got = size ? fread(buf, 1, size, f) : 0;
  const int read_errno = ferror(f) ? errno : EIO;
  fclose(f);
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

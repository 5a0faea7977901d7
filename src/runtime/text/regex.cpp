// POSIX regular expressions for the whole program: compile, match at an
// offset, find all, escape, sed-style replace, and the child-process bodies
// that run untrusted patterns under a time limit. Matching never reads past
// the given length, and the child bodies use only write(2), malloc and the
// matcher itself (no stdio, no locks of the program) before they _exit.
#include "runtime/text/regex.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "runtime/proc/proc.h"

namespace {

constexpr size_t kStackGroups = 16;
constexpr size_t kReplaceGroups = 10;  // & and \0 .. \9
constexpr int kSysTooComplex = -1;     // not a regcomp code
constexpr const char *kTooComplex = "regex compile error: pattern too complex";

int cflags_of(const morvek_regex_options_t *o) {
  if (!o) return REG_EXTENDED;
  return (o->extended ? REG_EXTENDED : 0) | (o->icase ? REG_ICASE : 0) | (o->newline ? REG_NEWLINE : 0) |
         (o->nosub ? REG_NOSUB : 0);
}

void set_error(const char **error, morvek_arena_t *arena, const char *text) {
  if (error && arena) *error = morvek_arena_strdup(arena, text);
}

void set_error_sys(const char **error, morvek_arena_t *arena, const char *prefix, int code, const regex_t *re) {
  if (!error || !arena) return;
  char msg[257];
  regerror(code, re, msg, sizeof msg);
  *error = morvek_arena_printf(arena, "%s%s", prefix, msg);
}

// ---- Complexity limit --------------------------------------------------------------

// The system's compiler expands every repetition into copies of its item, so
// stacked or nested repetitions make its memory grow with their product ("a"
// and 22 "+" took about 2.8 GB). Before compiling, the pattern is measured in
// units: each atom, group, quantifier and "|" is 1; an item of u units becomes
// 2u + 1 with "+", n*u + 1 with "{m,n}" or "{n}", (m + 1)*u + 1 with "{m,}",
// u + 1 with "*" or "?". What the repetitions add to the pattern's own count
// may not pass kMaxAddedUnits: at that limit the worst case, "(){1,2001}",
// compiles in about 150 MB and well under a second.
constexpr uint64_t kMaxAddedUnits = 2000;
constexpr uint64_t kUnitCap = uint64_t(1) << 50;  // saturates long before overflow

uint64_t sat_add(uint64_t a, uint64_t b) { return a + b > kUnitCap ? kUnitCap : a + b; }
uint64_t sat_mul(uint64_t a, uint64_t b) { return b && a > kUnitCap / b ? kUnitCap : a * b; }

struct unit_frame {
  uint64_t u = 0, b = 0;          // expanded and written units of the finished items and bars
  uint64_t alt_u = 0, alt_b = 0;  // the same for the current alternative only
  uint64_t worst_alt = 0;         // largest addition of one finished alternative
  bool has_last = false;          // an item waits for a possible quantifier
  uint64_t last_u = 0, last_b = 0;
  size_t items = 0;               // items of the frame (top level: is it one group?)
  bool last_plain_group = false;  // the last item is a group without a quantifier
  uint64_t last_group_worst = 0;  // that group's worst alternative
  void fold() {
    if (!has_last) return;
    u = sat_add(u, last_u);
    b += last_b;
    alt_u = sat_add(alt_u, last_u);
    alt_b += last_b;
    has_last = false;
  }
  void item(uint64_t iu, uint64_t ib) {
    fold();
    has_last = true;
    last_u = iu;
    last_b = ib;
    items++;
    last_plain_group = false;
  }
  void end_alt() {
    fold();
    uint64_t added = alt_u - alt_b;
    if (added > worst_alt) worst_alt = added;
    alt_u = alt_b = 0;
  }
};

// Reads "m}", "m,}", "m,n}", ",n}" (after "{" or "\{"; `close` is "}" or
// "\}"); false when it is no interval, which the compiler then reads or refuses.
bool read_interval(const char *&p, const char *close, uint64_t *lo, uint64_t *hi, bool *open_ended) {
  const char *q = p;
  auto num = [&](uint64_t *v) {
    if (*q < '0' || *q > '9') return false;
    uint64_t n = 0;
    while (*q >= '0' && *q <= '9') {
      if (n < 1000000) n = n * 10 + static_cast<uint64_t>(*q - '0');
      q++;
    }
    *v = n;
    return true;
  };
  *lo = 0;
  *hi = 0;
  *open_ended = false;
  bool have_lo = num(lo);
  if (*q == ',') {
    q++;
    if (!num(hi)) {
      if (!have_lo) return false;
      *open_ended = true;
    }
  } else {
    if (!have_lo) return false;
    *hi = *lo;
  }
  size_t cl = strlen(close);
  if (strncmp(q, close, cl) != 0) return false;
  p = q + cl;
  return true;
}

// True when the repetitions add more than the limit: over the whole pattern,
// or with `per_alternative` over each top-level alternative (a pattern that is
// one group counts by that group's alternatives), for patterns joined from a
// list of the user's expressions.
bool too_complex(const char *pattern, int cflags, bool per_alternative) {
  const bool ere = (cflags & REG_EXTENDED) != 0;
  std::vector<unit_frame> st(1);
  const char *p = pattern;
  bool at_start = true;  // BRE: "*" is literal at the start of an expression
  while (*p) {
    unit_frame &f = st.back();
    char c = *p;
    bool open = false, close = false, bar = false, quant = false;
    uint64_t lo = 0, hi = 0;
    bool open_ended = false;
    char qk = 0;  // '+', '*', '?' or '{'
    if (c == '\\' && p[1]) {
      char d = p[1];
      if (!ere && d == '(') open = true, p += 2;
      else if (!ere && d == ')' && st.size() > 1) close = true, p += 2;
      else if (!ere && d == '|') bar = true, p += 2;
      else if (!ere && (d == '+' || d == '?')) quant = f.has_last, qk = d, p += 2;
      else if (!ere && d == '{') {
        const char *q = p + 2;
        if (f.has_last && read_interval(q, "\\}", &lo, &hi, &open_ended)) quant = true, qk = '{', p = q;
        else p += 2;
      } else {
        p += 2;
      }
      if (!open && !close && !bar && !quant) f.item(1, 1);
    } else if (c == '[') {
      // A bracket expression is one atom: "]" first is literal, and "[:", "[=",
      // "[." classes run to their own closer.
      const char *q = p + 1;
      if (*q == '^') q++;
      if (*q == ']') q++;
      while (*q && *q != ']') {
        if (*q == '[' && (q[1] == ':' || q[1] == '=' || q[1] == '.')) {
          char k = q[1];
          const char *e = q + 2;
          while (*e && !(e[0] == k && e[1] == ']')) e++;
          q = *e ? e + 2 : e;
        } else {
          q++;
        }
      }
      p = *q ? q + 1 : q;
      f.item(1, 1);
    } else if (ere && c == '(') {
      open = true, p++;
    } else if (ere && c == ')' && st.size() > 1) {
      close = true, p++;
    } else if (ere && c == '|') {
      bar = true, p++;
    } else if ((c == '*' && f.has_last && !(!ere && at_start)) || (ere && (c == '+' || c == '?') && f.has_last)) {
      quant = true, qk = c, p++;
    } else if (ere && c == '{' && f.has_last) {
      const char *q = p + 1;
      if (read_interval(q, "}", &lo, &hi, &open_ended)) quant = true, qk = '{', p = q;
      else p++, f.item(1, 1);
    } else {
      p++;
      f.item(1, 1);
    }
    at_start = open || bar || (!ere && at_start && c == '^' && p == pattern + 1);
    if (quant) {
      // Bounds the compiler refuses anyway are left to its message.
      if (qk == '{' && (lo > RE_DUP_MAX || hi > RE_DUP_MAX)) return false;
      uint64_t u = f.last_u;
      uint64_t nu = qk == '+' ? sat_add(sat_mul(u, 2), 1)
                    : qk == '{' ? sat_add(sat_mul(u, open_ended ? lo + 1 : hi), 1)
                                : sat_add(u, 1);
      f.last_u = std::max(nu, sat_add(u, 1));  // "{0}" drops its item: it adds nothing
      f.last_b += 1;
      f.last_plain_group = false;
    } else if (open) {
      st.emplace_back();
    } else if (bar) {
      f.end_alt();
      f.u = sat_add(f.u, 1);
      f.b += 1;
    } else if (close) {
      unit_frame g = st.back();
      g.end_alt();
      st.pop_back();
      st.back().item(sat_add(g.u, 1), g.b + 1);
      st.back().last_plain_group = true;
      st.back().last_group_worst = g.worst_alt;
    }
  }
  // Groups left open are refused by the compiler; count them as closed.
  while (st.size() > 1) {
    unit_frame g = st.back();
    g.end_alt();
    st.pop_back();
    st.back().item(sat_add(g.u, 1), g.b + 1);
  }
  unit_frame &top = st.back();
  bool one_group = top.items == 1 && top.has_last && top.last_plain_group;
  uint64_t inner_worst = top.last_group_worst;
  top.end_alt();
  if (!per_alternative) return top.u - top.b > kMaxAddedUnits;
  return (one_group ? inner_worst : top.worst_alt) > kMaxAddedUnits;
}

// Compiles without making any text; *sys gets regcomp's code on -22, or
// kSysTooComplex when the pattern was refused before compiling.
int compile_raw(morvek_regex_t **out, const char *pattern, int cflags, int *sys, morvek_regex_t **failed,
                bool per_alternative = false) {
  *sys = 0;
  if (failed) *failed = nullptr;
  if (!out) return MORVEK_REGEX_ERR_INVALID;
  *out = nullptr;
  if (!pattern || !*pattern) return MORVEK_REGEX_ERR_INVALID;
  if (too_complex(pattern, cflags, per_alternative)) {
    *sys = kSysTooComplex;
    return MORVEK_REGEX_ERR_INVALID;
  }
  auto *re = static_cast<morvek_regex_t *>(calloc(1, sizeof(morvek_regex_t)));
  if (!re) return MORVEK_REGEX_ERR_NOMEM;
  int rc = regcomp(&re->re, pattern, cflags);
  if (rc != 0) {
    *sys = rc;
    if (failed) {
      *failed = re;  // the caller asks regerror, then frees it
    } else {
      free(re);
    }
    return rc == REG_ESPACE ? MORVEK_REGEX_ERR_NOMEM : MORVEK_REGEX_ERR_INVALID;
  }
  re->cflags = cflags;
  re->compiled = true;
  *out = re;
  return 0;
}

// GCC says __SANITIZE_ADDRESS__, clang only __has_feature(address_sanitizer);
// GCC 12 has no __has_feature, and a bare one stops its preprocessor.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MORVEK_REGEX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(MORVEK_REGEX_ASAN)
// The sanitizer's regexec wrapper measures the string with strlen whatever
// REG_STARTEND says, so on a text that is not NUL-terminated it would read
// past the caller's buffer. The library's own matcher, bounded by
// REG_STARTEND, reads only [0, text_len); sanitizer builds call it directly.
using regexec_fn = int (*)(const regex_t *, const char *, size_t, regmatch_t *, int);
regexec_fn library_regexec() {
  static regexec_fn s_fn = [] {
    void *libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    void *sym = libc ? dlsym(libc, "regexec") : nullptr;
    return sym ? reinterpret_cast<regexec_fn>(sym) : &regexec;
  }();
  return s_fn;
}
#define MORVEK_REGEXEC library_regexec()
#else
#define MORVEK_REGEXEC regexec
#endif

// One match attempt over [offset, text_len) of the caller's buffer, NUL bytes
// included: REG_STARTEND bounds the search, so nothing is copied or scanned
// beyond what the match needs, and the bytes before the offset still give
// the context of "\<", "\b" and back-references. *sys gets regexec's code on -5.
int exec_raw(const morvek_regex_t *re, const char *text, size_t text_len, size_t offset,
             morvek_regex_match_t *groups, size_t max_groups, size_t *count, int *sys) {
  *sys = 0;
  if (count) *count = 0;
  if (!re || !re->compiled || !text || offset > text_len) return MORVEK_REGEX_ERR_INVALID;

  size_t slots = (groups && max_groups) ? max_groups : 1;
  regmatch_t stack[kStackGroups];
  regmatch_t *m = stack;
  if (slots > kStackGroups) {
    m = static_cast<regmatch_t *>(malloc(slots * sizeof(regmatch_t)));
    if (!m) return MORVEK_REGEX_ERR_NOMEM;
  }
  for (size_t i = 0; i < slots; i++) m[i].rm_so = m[i].rm_eo = -1;
  // Offsets are the matcher's int: a longer text is searched from the offset
  // as a text of its own, the most it can take at once.
  const char *base = text;
  size_t shift = 0;
  int eflags = REG_STARTEND;
  constexpr size_t kMaxOff = static_cast<size_t>(std::numeric_limits<regoff_t>::max());
  if (text_len > kMaxOff) {
    base = text + offset;
    shift = offset;
    if (offset > 0) eflags |= REG_NOTBOL;
  }
  m[0].rm_so = static_cast<regoff_t>(offset - shift);
  m[0].rm_eo = static_cast<regoff_t>(std::min(text_len - shift, kMaxOff));
  int rc = MORVEK_REGEXEC(&re->re, base, slots, m, eflags);
  int result = 0;
  if (rc == REG_NOMATCH) {
    result = MORVEK_ERR_REGEX_NOMATCH;
  } else if (rc != 0) {
    *sys = rc;
    result = rc == REG_ESPACE ? MORVEK_REGEX_ERR_NOMEM : MORVEK_REGEX_ERR_EXEC;
  } else if (!groups || max_groups == 0) {
    if (count) *count = 1;
  } else {
    bool nosub = (re->cflags & REG_NOSUB) != 0;
    size_t n = 0;
    for (size_t i = 0; i < max_groups; i++) {
      if (!nosub && m[i].rm_so >= 0 && m[i].rm_eo >= 0) {
        groups[i] = {shift + static_cast<size_t>(m[i].rm_so), shift + static_cast<size_t>(m[i].rm_eo), true};
        n++;
      } else {
        groups[i] = {0, 0, false};
      }
    }
    if (count) *count = nosub ? 1 : n;
  }
  if (m != stack) free(m);
  return result;
}

// ---- Replacement --------------------------------------------------------------

// Writes into `dst` when given, else only counts; the case state follows the
// template's \L \U \E \l \u.
struct emitter {
  char *dst = nullptr;
  size_t cap = 0;  // room of dst; writes beyond it are refused
  size_t n = 0;
  int mode = 0;     // 0 none, 'L', 'U'
  int oneshot = 0;  // 0 none, 'l', 'u'
  void raw(const char *p, size_t len) {
    if (dst && n + len <= cap) memcpy(dst + n, p, len);
    n += len;
  }
  void cased(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    if (oneshot) {
      if (u < 0x80) u = oneshot == 'u' ? static_cast<unsigned char>(toupper_ascii(u)) : tolower_ascii(u);
      oneshot = 0;
    } else if (mode && u < 0x80) {
      u = mode == 'U' ? toupper_ascii(u) : tolower_ascii(u);
    }
    if (dst && n < cap) dst[n] = static_cast<char>(u);
    n++;
  }
  void cased(const char *p, size_t len) {
    if (!oneshot && !mode) return raw(p, len);
    for (size_t i = 0; i < len; i++) cased(p[i]);
  }
  static unsigned char toupper_ascii(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
  static unsigned char tolower_ascii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
};

void expand(emitter &e, const char *text, const morvek_regex_match_t *g, const char *rep, size_t rep_len,
            int template_mode) {
  if (!template_mode) return e.raw(rep, rep_len);
  e.mode = 0;
  e.oneshot = 0;
  for (size_t i = 0; i < rep_len; i++) {
    char c = rep[i];
    if (c == '&') {
      e.cased(text + g[0].start, g[0].end - g[0].start);
      continue;
    }
    if (c != '\\') {
      e.cased(c);
      continue;
    }
    if (i + 1 == rep_len) {
      e.cased('\\');
      continue;
    }
    char d = rep[++i];
    if (d >= '0' && d <= '9') {
      const morvek_regex_match_t &gr = g[d - '0'];
      if (gr.matched) e.cased(text + gr.start, gr.end - gr.start);
    } else if (d == 'L' || d == 'U') {
      e.mode = d;
      e.oneshot = 0;
    } else if (d == 'E') {
      e.mode = 0;
    } else if (d == 'l' || d == 'u') {
      if (!e.mode) e.oneshot = d;
    } else if (d == 'n') {
      e.cased('\n');
    } else if (d == 't') {
      e.cased('\t');
    } else {
      e.cased(d);
    }
  }
}

// Both passes of the replacement run the same searches: the first only
// measures, the second writes into a buffer of exactly that size, so the
// result is allocated once and nothing grows with the number of matches.
// *sys receives regexec's code on -5.
int replace_impl(const morvek_regex_t *re, const char *text, size_t text_len, const char *rep, size_t rep_len,
                 int template_mode, bool all, size_t max_count, morvek_arena_t *arena, char **out,
                 size_t *out_len, size_t *count, int *sys) {
  *sys = 0;
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  if (count) *count = 0;
  if (!re || !re->compiled || !text || (!rep && rep_len) || !arena || !out) return MORVEK_REGEX_ERR_INVALID;
  if (!rep) rep = "";

  auto pass = [&](emitter &e, size_t &replaced) {
    replaced = 0;
    size_t pos = 0;
    while (true) {
      if (morvek_intr_check()) return static_cast<int>(MORVEK_REGEX_ERR_INTERRUPTED);
      morvek_regex_match_t g[kReplaceGroups];
      size_t ng = 0;
      int r = exec_raw(re, text, text_len, pos, g, kReplaceGroups, &ng, sys);
      if (r == MORVEK_ERR_REGEX_NOMATCH) break;
      if (r < 0) return r;
      if (g[0].start < pos || g[0].end < g[0].start) return static_cast<int>(MORVEK_REGEX_ERR_EXEC);
      e.raw(text + pos, g[0].start - pos);
      expand(e, text, g, rep, rep_len, template_mode);
      replaced++;
      pos = g[0].end;
      if (!all || (max_count && replaced >= max_count)) break;
      if (g[0].end == g[0].start) {
        if (pos >= text_len) break;  // no byte left to step over
        e.raw(text + pos, 1);       // an empty match steps over one byte
        pos++;
      }
    }
    e.raw(text + pos, text_len - pos);
    return 0;
  };

  emitter measure;
  size_t n = 0;
  int rc = pass(measure, n);
  if (rc != 0) return rc;
  emitter write;
  write.dst = static_cast<char *>(morvek_arena_alloc(arena, measure.n + 1));
  if (!write.dst) return MORVEK_REGEX_ERR_NOMEM;
  write.cap = measure.n;
  rc = pass(write, n);
  if (rc != 0) return rc;
  if (write.n != measure.n) return MORVEK_REGEX_ERR_EXEC;  // the matcher answered differently twice
  write.dst[write.n] = '\0';
  *out = write.dst;
  if (out_len) *out_len = write.n;
  if (count) *count = n;
  return 0;
}

// ---- Child bodies -----------------------------------------------------------------

// Output of a child body: write(2) only, cut at `cap`.
struct child_out {
  int fd;
  size_t cap;
  size_t used = 0;
  bool truncated = false;

  void put_raw(const char *p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  // Cut at the cap; a cut marks the output truncated.
  void put(const char *p, size_t n) {
    size_t room = cap - used;
    if (n > room) {
      n = room;
      truncated = true;
    }
    put_raw(p, n);
    used += n;
  }
  void put(const char *s) { put(s, strlen(s)); }
};

// Decimal digits of v at p; returns the count. (No stdio in the child.)
size_t fmt_size(char *p, size_t v) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t i = 0; i < n; i++) p[i] = tmp[n - 1 - i];
  return n;
}

// Growable byte string on malloc, for report parts built in the child.
struct report_text {
  char *p = nullptr;
  size_t n = 0, room = 0;
  bool ok = true;
  ~report_text() { free(p); }
  void add(const char *s, size_t len) {
    if (!ok) return;
    if (n + len > room) {
      size_t r = room ? room : 256;
      while (r < n + len) r *= 2;
      char *q = static_cast<char *>(realloc(p, r));
      if (!q) {
        ok = false;
        return;
      }
      p = q;
      room = r;
    }
    memcpy(p + n, s, len);
    n += len;
  }
  void add(const char *s) { add(s, strlen(s)); }
  void add_num(size_t v) {
    char b[24];
    add(b, fmt_size(b, v));
  }
};

struct body_args {
  const char *pattern;
  const morvek_regex_options_t *options;
  const char *text;
  size_t text_len;
  bool all;
  size_t limit;  // max_matches or max_count
  const char *replacement;
  size_t replacement_len;
  int template_mode;
  size_t cap;
};

void put_error(child_out &o, const char *status, const char *prefix, int code, const regex_t *re) {
  char msg[257];
  msg[0] = '\0';
  if (re) regerror(code, re, msg, sizeof msg);
  o.put(status);
  o.put(prefix);
  o.put(msg);
  o.put("\n");
}

// "ECOMPILE" and the error text; false when the pattern compiled.
bool child_compile(child_out &o, const body_args *a, morvek_regex_t **re) {
  int sys = 0;
  morvek_regex_t *failed = nullptr;
  int rc = compile_raw(re, a->pattern, cflags_of(a->options), &sys, &failed);
  if (rc == 0) return true;
  if (failed) {
    put_error(o, "ECOMPILE\n", "regex compile error: ", sys, &failed->re);
    free(failed);
  } else if (sys == kSysTooComplex) {
    o.put("ECOMPILE\n");
    o.put(kTooComplex);
    o.put("\n");
  } else {
    o.put("ECOMPILE\n");
    o.put(rc == MORVEK_REGEX_ERR_NOMEM ? "out of memory\n" : "empty pattern\n");
  }
  return false;
}

void put_exec_error(child_out &o, int rc, int sys, const morvek_regex_t *re) {
  if (rc == MORVEK_REGEX_ERR_EXEC) return put_error(o, "EEXEC\n", "regex exec error: ", sys, &re->re);
  o.put("EEXEC\n");
  o.put(rc == MORVEK_REGEX_ERR_NOMEM ? "out of memory\n" : rc == MORVEK_REGEX_ERR_INTERRUPTED ? "interrupted\n"
                                                                                              : "invalid argument\n");
}

// A report part is written only with 160 bytes of the cap to spare.
void put_part(child_out &o, const report_text &p) {
  if (!p.ok || o.used + p.n + 160 > o.cap) {
    o.truncated = true;
    return;
  }
  o.put(p.p, p.n);
}

void put_report(child_out &o, const char *text, size_t number, const morvek_regex_match_t *g) {
  report_text head;
  head.add("#");
  head.add_num(number);
  head.add(" offset=");
  head.add_num(g[0].start);
  head.add(" len=");
  head.add_num(g[0].end - g[0].start);
  head.add("\n  match: ");
  head.add(text + g[0].start, g[0].end - g[0].start);
  head.add("\n");
  put_part(o, head);
  for (size_t i = 1; i < kReplaceGroups; i++) {
    if (!g[i].matched) continue;
    report_text line;
    line.add("  group ");
    line.add_num(i);
    line.add(": ");
    line.add(text + g[i].start, g[i].end - g[i].start);
    line.add("\n");
    put_part(o, line);
  }
}

int test_body(int fd, void *arg) {
  const auto *a = static_cast<const body_args *>(arg);
  child_out o{fd, a->cap};
  morvek_regex_t *re = nullptr;
  if (!child_compile(o, a, &re)) return 0;
  morvek_regex_match_t g[kReplaceGroups];
  size_t ng = 0, reported = 0;
  int sys = 0;
  bool single = !a->all;
  if (single) {
    int rc = exec_raw(re, a->text, a->text_len, 0, g, kReplaceGroups, &ng, &sys);
    if (rc == MORVEK_ERR_REGEX_NOMATCH) {
      o.put("NOMATCH\n");
    } else if (rc < 0) {
      put_exec_error(o, rc, sys, re);
    } else {
      o.put("OK\n");
      put_report(o, a->text, 1, g);
      reported = 1;
    }
  } else {
    size_t pos = 0;
    bool more = false;
    while (true) {
      int rc = exec_raw(re, a->text, a->text_len, pos, g, kReplaceGroups, &ng, &sys);
      if (rc == MORVEK_ERR_REGEX_NOMATCH) break;
      if (rc < 0) {
        if (reported == 0) put_exec_error(o, rc, sys, re);
        break;
      }
      if (reported == a->limit) {
        more = true;  // the extra attempt: there are more matches than reported
        break;
      }
      if (reported == 0) o.put("OK\n");
      put_report(o, a->text, ++reported, g);
      pos = g[0].end > g[0].start ? g[0].end : g[0].end + 1;
      if (pos > a->text_len) break;
    }
    if (more) o.truncated = true;
    if (reported == 0 && o.used == 0) o.put("NOMATCH\n");
  }
  if (reported > 0 && o.truncated) {
    report_text t;
    t.add("[morvek-truncated: kind=matches captured=");
    t.add_num(reported);
    t.add(" total=unknown hint=\"narrow the pattern or shorten the text\"]\n");
    size_t n = t.ok ? t.n : 0;
    if (single && n > 104) n = 104;
    o.put(t.p, n);
  }
  morvek_regex_free(re);
  return 0;
}

int replace_body(int fd, void *arg) {
  const auto *a = static_cast<const body_args *>(arg);
  child_out o{fd, a->cap};
  morvek_regex_t *re = nullptr;
  if (!child_compile(o, a, &re)) return 0;
  morvek_arena_t *arena = morvek_arena_new(0);
  char *res = nullptr;
  size_t res_len = 0, count = 0;
  int sys = 0;
  int rc = arena ? replace_impl(re, a->text, a->text_len, a->replacement, a->replacement_len, a->template_mode,
                                a->all, a->limit, arena, &res, &res_len, &count, &sys)
                 : MORVEK_REGEX_ERR_NOMEM;
  if (rc < 0) {
    put_exec_error(o, rc, sys, re);
  } else {
    char line[48] = "replacements=";
    size_t ln = 13;
    ln += fmt_size(line + ln, count);
    line[ln++] = '\n';
    bool cut = a->cap < res_len + 3 + ln;
    o.put(cut ? "TRUNCATED\n" : "OK\n");
    o.put(line, ln);
    o.put(res, res_len);
  }
  morvek_arena_free(arena);
  morvek_regex_free(re);
  return 0;
}

// Runs a body in a child and turns its report into a status; the first line
// (and for replace the count line) is removed from `out`.
int run_body(morvek_child_fn body, body_args *a, int time_limit_ms, char *out, size_t out_size, size_t *out_len,
             size_t *count, const char **error, morvek_arena_t *arena) {
  if (out_len) *out_len = 0;
  if (count) *count = 0;
  if (error) *error = nullptr;
  if (!out || out_size == 0) return MORVEK_REGEX_RUN_INTERNAL;
  out[0] = '\0';
  a->cap = out_size - 1;
  size_t got = 0;
  int child = MORVEK_CHILD_ERROR;
  if (morvek_sys_run_in_child(body, a, time_limit_ms, out, out_size - 1, &got, &child) != 0)
    return MORVEK_REGEX_RUN_INTERNAL;
  if (child == MORVEK_CHILD_TIMEOUT) return MORVEK_REGEX_RUN_TIMEOUT;
  if (child == MORVEK_CHILD_INTERRUPTED) return MORVEK_REGEX_RUN_INTERRUPTED;
  if (child != MORVEK_CHILD_OK) return MORVEK_REGEX_RUN_INTERNAL;

  // Drops the first line of out[0, got) and returns its text (NUL-terminated in
  // `first`), or false when there is no complete line.
  auto take_line = [&](char *first, size_t first_size) {
    const char *nl = static_cast<const char *>(memchr(out, '\n', got));
    if (!nl) return false;
    size_t n = static_cast<size_t>(nl - out);
    if (n >= first_size) return false;
    memcpy(first, out, n);
    first[n] = '\0';
    memmove(out, nl + 1, got - n - 1);
    got -= n + 1;
    return true;
  };
  char first[32];
  int status = MORVEK_REGEX_RUN_INTERNAL;
  if (take_line(first, sizeof first)) {
    static const struct {
      const char *word;
      int status;
    } s_words[] = {{"OK", MORVEK_REGEX_RUN_OK},
                   {"NOMATCH", MORVEK_REGEX_RUN_NOMATCH},
                   {"ECOMPILE", MORVEK_REGEX_RUN_ECOMPILE},
                   {"EEXEC", MORVEK_REGEX_RUN_EEXEC},
                   {"TRUNCATED", MORVEK_REGEX_RUN_TRUNCATED}};
    for (const auto &w : s_words)
      if (strcmp(first, w.word) == 0) status = w.status;
  }
  if (status == MORVEK_REGEX_RUN_INTERNAL) {
    got = 0;
  } else if (count && (status == MORVEK_REGEX_RUN_OK || status == MORVEK_REGEX_RUN_TRUNCATED)) {
    char line[48];
    if (take_line(line, sizeof line) && strncmp(line, "replacements=", 13) == 0) {
      *count = strtoull(line + 13, nullptr, 10);
    } else {
      status = MORVEK_REGEX_RUN_INTERNAL;
      got = 0;
    }
  }
  out[got] = '\0';
  if (out_len) *out_len = got;
  if ((status == MORVEK_REGEX_RUN_ECOMPILE || status == MORVEK_REGEX_RUN_EEXEC) && arena && error) {
    size_t n = got;
    while (n > 0 && out[n - 1] == '\n') n--;
    *error = morvek_arena_strndup(arena, out, n);
  }
  return status;
}

}  // namespace

// ---- Public functions ------------------------------------------------------------

namespace {

int compile_public(morvek_regex_t **out, morvek_arena_t *arena, const char *pattern,
                   const morvek_regex_options_t *options, const char **error, bool per_alternative) {
  if (error) *error = nullptr;
  if (!out || !pattern || !*pattern) {
    if (out) *out = nullptr;
    set_error(error, arena, "empty pattern");
    return MORVEK_REGEX_ERR_INVALID;
  }
  int sys = 0;
  morvek_regex_t *failed = nullptr;
  int rc = compile_raw(out, pattern, cflags_of(options), &sys, &failed, per_alternative);
  if (rc == 0) return 0;
  if (failed) {
    set_error_sys(error, arena, "regex compile error: ", sys, &failed->re);
    free(failed);
  } else {
    set_error(error, arena, sys == kSysTooComplex ? kTooComplex : "out of memory");
  }
  return rc;
}

}  // namespace

int morvek_regex_compile(morvek_regex_t **out, morvek_arena_t *arena, const char *pattern,
                         const morvek_regex_options_t *options, const char **error) {
  return compile_public(out, arena, pattern, options, error, false);
}

int morvek_regex_compile_list(morvek_regex_t **out, morvek_arena_t *arena, const char *pattern,
                              const morvek_regex_options_t *options, const char **error) {
  return compile_public(out, arena, pattern, options, error, true);
}

void morvek_regex_free(morvek_regex_t *re) {
  if (!re) return;
  if (re->compiled) regfree(&re->re);
  free(re);
}

int morvek_regex_exec(const morvek_regex_t *re, const char *text, size_t text_len, size_t offset,
                      morvek_regex_match_t *groups, size_t max_groups, size_t *count, const char **error,
                      morvek_arena_t *arena) {
  if (error) *error = nullptr;
  int sys = 0;
  int rc = exec_raw(re, text, text_len, offset, groups, max_groups, count, &sys);
  if (rc == MORVEK_REGEX_ERR_EXEC) set_error_sys(error, arena, "regex exec error: ", sys, &re->re);
  if (rc == MORVEK_REGEX_ERR_NOMEM) set_error(error, arena, "out of memory");
  return rc;
}

bool morvek_regex_test(const morvek_regex_t *re, const char *text, size_t text_len) {
  int sys = 0;
  return exec_raw(re, text, text_len, 0, nullptr, 0, nullptr, &sys) == 0;
}

int morvek_regex_find_all(const morvek_regex_t *re, const char *text, size_t text_len, size_t max_matches,
                          size_t groups_per_match, morvek_arena_t *arena, morvek_regex_match_t **out,
                          size_t *count, const char **error) {
  if (out) *out = nullptr;
  if (count) *count = 0;
  if (error) *error = nullptr;
  if (!re || !text || !arena || !out || !count || max_matches == 0 || groups_per_match == 0)
    return MORVEK_REGEX_ERR_INVALID;
  if (max_matches > SIZE_MAX / groups_per_match / sizeof(morvek_regex_match_t)) return MORVEK_REGEX_ERR_OVERFLOW;

  morvek_regex_match_t *recs = nullptr;
  size_t room = 0, nrec = 0, nmatch = 0, pos = 0;
  int rc = 0;
  while (nmatch < max_matches) {
    if (morvek_intr_check()) {
      rc = MORVEK_REGEX_ERR_INTERRUPTED;
      break;
    }
    if (nrec + groups_per_match > room) {
      size_t nroom = room ? room * 2 : 64;
      while (nroom < nrec + groups_per_match) nroom *= 2;
      auto *grown = static_cast<morvek_regex_match_t *>(realloc(recs, nroom * sizeof *recs));
      if (!grown) {
        rc = MORVEK_REGEX_ERR_NOMEM;
        break;
      }
      recs = grown;
      room = nroom;
    }
    morvek_regex_match_t *g = recs + nrec;
    int r = morvek_regex_exec(re, text, text_len, pos, g, groups_per_match, nullptr, error, arena);
    if (r == MORVEK_ERR_REGEX_NOMATCH) break;
    if (r < 0) {
      rc = r;
      break;
    }
    nrec += groups_per_match;
    nmatch++;
    pos = g[0].end > g[0].start ? g[0].end : g[0].end + 1;
    if (pos > text_len) break;
  }
  if (rc == 0 && nmatch > 0) {
    *out = static_cast<morvek_regex_match_t *>(morvek_arena_alloc(arena, nrec * sizeof *recs));
    if (*out) {
      memcpy(*out, recs, nrec * sizeof *recs);
      *count = nmatch;
    } else {
      rc = MORVEK_REGEX_ERR_NOMEM;
    }
  }
  free(recs);
  return rc;
}

char *morvek_regex_escape(morvek_arena_t *arena, const char *text, size_t len) {
  if (!arena || !text) return nullptr;
  static const char s_special[] = "$()*+-.?[\\]^{|}";
  size_t n = 0;
  for (size_t i = 0; i < len; i++) n += (text[i] && strchr(s_special, text[i])) ? 2 : 1;
  char *out = static_cast<char *>(morvek_arena_alloc(arena, n + 1));
  if (!out) return nullptr;
  char *p = out;
  for (size_t i = 0; i < len; i++) {
    if (text[i] && strchr(s_special, text[i])) *p++ = '\\';
    *p++ = text[i];
  }
  *p = '\0';
  return out;
}

int morvek_regex_replace(const morvek_regex_t *re, const char *text, size_t text_len, const char *replacement,
                         size_t replacement_len, int template_mode, bool all, size_t max_count,
                         morvek_arena_t *arena, char **out, size_t *out_len, size_t *count, const char **error) {
  if (error) *error = nullptr;
  int sys = 0;
  int rc = replace_impl(re, text, text_len, replacement, replacement_len, template_mode, all, max_count, arena, out,
                        out_len, count, &sys);
  if (rc == MORVEK_REGEX_ERR_EXEC) {
    if (sys)
      set_error_sys(error, arena, "regex exec error: ", sys, &re->re);
    else
      set_error(error, arena, "regex exec error: match outside the searched text");
  } else if (rc == MORVEK_REGEX_ERR_NOMEM) {
    set_error(error, arena, "out of memory");
  }
  return rc;
}

int morvek_regex_run_test(const char *pattern, const morvek_regex_options_t *options, const char *text,
                          size_t text_len, bool all, size_t max_matches, int time_limit_ms, char *out,
                          size_t out_size, size_t *out_len, const char **error, morvek_arena_t *arena) {
  if (out_len) *out_len = 0;
  if (error) *error = nullptr;
  if (!text) return MORVEK_REGEX_RUN_INTERNAL;
  body_args a{pattern, options, text, text_len, all, max_matches ? max_matches : 1, nullptr, 0, 0, 0};
  return run_body(test_body, &a, time_limit_ms, out, out_size, out_len, nullptr, error, arena);
}

int morvek_regex_run_replace(const char *pattern, const morvek_regex_options_t *options, const char *text,
                             size_t text_len, const char *replacement, size_t replacement_len, int template_mode,
                             bool all, size_t max_count, int time_limit_ms, char *out, size_t out_size,
                             size_t *out_len, size_t *count, const char **error, morvek_arena_t *arena) {
  size_t dummy = 0;
  if (!count) count = &dummy;
  if (out_len) *out_len = 0;
  *count = 0;
  if (error) *error = nullptr;
  if (!text) return MORVEK_REGEX_RUN_INTERNAL;
  body_args a{pattern, options, text, text_len, all, max_count, replacement, replacement_len, template_mode, 0};
  return run_body(replace_body, &a, time_limit_ms, out, out_size, out_len, count, error, arena);
}

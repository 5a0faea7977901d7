// grep's search of one text: records, selection, context, counts and the
// output formats. A literal that every match must contain (or, for a word
// set, any of its words) is looked for across the whole buffer, which lets
// the search skip records without running the matcher; it never changes
// which records are selected.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <new>
#include <string>

#include "applets/grep.h"
#include "applets/grep_parallel.h"
#include "runtime/core/arena.h"
#include "runtime/core/startup_data.h"
#include "runtime/term/term.h"

namespace {

// Colour escapes are written whenever grep's own colour switch is on, also
// into a pipe under --color=always, so they do not depend on the terminal
// layer's switch.
const char s_name_col[] = "\033[1;35m";
const char s_num_col[] = "\033[1;32m";
const char s_match_col[] = "\033[1;31m";
const char s_off_col[] = "\033[32m";
const char s_reset[] = "\033[0m";

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// First occurrence of the matcher's literal in text[from, len), or len.
size_t find_literal(const morvek_grep_matcher_t *m, const char *text, size_t from, size_t len) {
  return morvek_grep_needle_find(&m->needle, text, from, len);
}

// Where the next possible match starts at or after `from`: the matcher's
// literal, or any word of its literal set. Scans 64 KiB at a time so the
// interrupt flag is polled as often as per record; `length` when there is
// none or the flag was raised (then *stop is set).
// A file's check for NUL bytes (which make it binary) done while it is
// searched, so its bytes come from memory once: each window is checked just
// before the scanner reads it, and the rest before anything is printed.
struct NulWatch {
  size_t upto = 0;  // text[0, upto) holds no NUL
  bool found = false;
  // Checks text up to `to`; false when a NUL turned up.
  bool reach(const char *text, size_t to) {
    if (!found && to > upto) {
      found = memchr(text + upto, 0, to - upto) != nullptr;
      upto = to;
    }
    return !found;
  }
  bool done(size_t length) const { return found || upto >= length; }
};

size_t next_candidate(const morvek_grep_matcher_t *m, const char *text, size_t from, size_t length, bool *stop,
                      NulWatch *nw, const std::atomic<int> *cancel) {
  constexpr size_t kWindow = 65536;
  const size_t reach = m->fprint ? static_cast<size_t>(m->literals->max_len) : m->literal.size();
  while (from < length) {
    // Every occurrence starting in [from, from + kWindow) ends before lim.
    const size_t lim = length - from > kWindow + reach ? from + kWindow + reach : length;
    size_t c;
    if (nw && !m->fprint) {
      // The one-literal scanner looks for NUL bytes in the same pass.
      bool nul = false;
      if (!nw->reach(text, from)) {
        *stop = true;
        break;
      }
      c = morvek_grep_needle_find_nul(&m->needle, text, from, lim, &nul);
      if (nul) {
        nw->found = true;
        *stop = true;
        break;
      }
      nw->upto = std::max(nw->upto, c);
    } else {
      if (nw && !nw->reach(text, lim)) {
        *stop = true;
        break;
      }
      c = m->fprint ? morvek_grep_fprint_find(m->fprint.get(), text, from, lim)
                    : morvek_grep_needle_find(&m->needle, text, from, lim);
    }
    if (c < lim && (lim == length || c < from + kWindow)) return c;
    if (lim == length) break;
    from += kWindow;
    if (morvek_intr_check() || (cancel && cancel->load(std::memory_order_relaxed))) {
      *stop = true;
      break;
    }
  }
  return length;
}

// Leftmost match over all expressions from `off` (the longest on a tie).
bool exec_first(const morvek_grep_matcher_t *m, const char *rec, size_t len, size_t off, size_t *s, size_t *e) {
  // A pattern that is nothing but its literal matches exactly where the
  // literal occurs: no call into the matcher per match.
  if (m->literals) return morvek_grep_literals_find(m->literals.get(), rec, len, off, s, e);
  if (m->pure && !m->literal.empty()) {
    size_t at = find_literal(m, rec, off, len);
    if (at >= len) return false;
    *s = at;
    *e = at + m->literal.size();
    return true;
  }
  bool found = false;
  for (const morvek_regex_t *re : m->regexes) {
    morvek_regex_match_t g[1];
    size_t n = 0;
    if (morvek_regex_exec(re, rec, len, off, g, 1, &n, nullptr, nullptr) != 0) continue;
    size_t ms = g[0].matched ? g[0].start : off, me = g[0].matched ? g[0].end : off;
    if (!found || ms < *s || (ms == *s && me > *e)) {
      *s = ms;
      *e = me;
      found = true;
    }
  }
  return found;
}

bool passes(const morvek_grep_opts_t *o, const char *rec, size_t len, size_t s, size_t e) {
  if (o->line && !(s == 0 && e == len)) return false;
  if (o->word && !morvek_grep_word_ok(rec, len, s, e)) return false;
  return true;
}

// Whether the record matches under -w and -x. A leftmost match that is not a
// whole word does not end the search of the record: a later one may be.
bool match_record(const morvek_grep_matcher_t *m, const morvek_grep_opts_t *o, const char *rec, size_t len) {
  size_t s = 0, e = 0, off = 0;
  while (off <= len && exec_first(m, rec, len, off, &s, &e)) {
    if (passes(o, rec, len, s, e)) return true;
    if (!o->word || o->line) return false;
    off = s + 1;
  }
  return false;
}

// Every non-overlapping match, left to right (an empty match steps one byte).
template <typename F>
void each_match(const morvek_grep_matcher_t *m, const char *rec, size_t len, F &&f) {
  size_t off = 0, s = 0, e = 0;
  while (off <= len && exec_first(m, rec, len, off, &s, &e)) {
    if (e < s || s < off) break;
    f(s, e);
    off = e > s ? e : e + 1;
  }
}

// Lines go to f, or are held back in `hold` while it is set (until the
// file is known not to be binary).
struct Out {
  FILE *f;
  std::string *hold = nullptr;
  void put(const char *p, size_t n) {
    if (!n) return;
    if (hold) hold->append(p, n);
    else fwrite_unlocked(p, 1, n, f);
  }
  void put(const char *s) { put(s, strlen(s)); }
  void ch(char c) {
    if (hold) hold->push_back(c);
    else putc_unlocked(c, f);
  }
  void release() {
    if (!hold) return;
    put_all();
    hold = nullptr;
  }
  void put_all() {
    if (!hold->empty()) fwrite_unlocked(hold->data(), 1, hold->size(), f);
  }
  void num(size_t v) {
    char b[24];
    int n = snprintf(b, sizeof b, "%zu", v);
    put(b, static_cast<size_t>(n));
  }
};

struct Ctx {
  const char *key;  // record start
  size_t len;
  size_t recno;
};

struct Searcher {
  const morvek_grep_opts_t *o;
  const morvek_grep_matcher_t *m;
  Out out;
  const char *name;  // NULL: no name in prefixes
  const char *text;
  size_t base = 0;  // file offset of text[0], for -b
  // Line numbers left out of the output, with where they go (a part's
  // numbers count from its first record; the caller adds what came before).
  std::vector<std::pair<size_t, size_t>> *numbers = nullptr;

  // The fields before a line: ":" after each for a selected line or a
  // match, "-" for a context line (editors jump to "f-12-" as to "f:12:").
  void prefix(char sep, size_t recno, size_t offset) {
    if (name) {
      if (o->color) out.put(s_name_col);
      out.put(name);
      if (o->color) out.put(s_reset);
      out.ch(o->null ? '\0' : sep);
    }
    if (o->line_number) {
      if (o->color) out.put(s_num_col);
      if (numbers) numbers->push_back({out.hold->size(), recno + 1});
      else out.num(recno + 1);
      if (o->color) out.put(s_reset);
      out.ch(sep);
    }
    if (o->byte_offset) {
      if (o->color) out.put(s_off_col);
      out.num(offset);
      if (o->color) out.put(s_reset);
      out.ch(sep);
    }
    if (o->initial_tab) out.ch('\t');
  }

  void context_line(const Ctx &c) {
    prefix('-', c.recno, base + static_cast<size_t>(c.key - text));
    out.put(c.key, c.len);
    out.ch(o->null_data ? '\0' : '\n');  // a record's own terminator
  }

  void selected_line(const char *rec, size_t len, size_t recno) {
    prefix(':', recno, base + static_cast<size_t>(rec - text));
    if (!o->color) {
      out.put(rec, len);
    } else {
      size_t done = 0;
      each_match(m, rec, len, [&](size_t s, size_t e) {
        if (e == s || !passes(o, rec, len, s, e)) return;
        out.put(rec + done, s - done);
        out.put(s_match_col);
        out.put(rec + s, e - s);
        out.put(s_reset);
        done = e;
      });
      out.put(rec + done, len - done);
    }
    out.ch(o->null_data ? '\0' : '\n');  // a record's own terminator
  }

  // An empty match prints nothing (the record is still selected).
  void only_matches(const char *rec, size_t len, size_t recno) {
    each_match(m, rec, len, [&](size_t s, size_t e) {
      if (e == s || !passes(o, rec, len, s, e)) return;
      prefix(':', recno, base + static_cast<size_t>(rec - text) + s);
      if (o->color) out.put(s_match_col);
      out.put(rec + s, e - s);
      if (o->color) out.put(s_reset);
      out.ch(o->null_data ? '\0' : '\n');  // a record's own terminator
    });
  }

  size_t count_matches(const char *rec, size_t len) {
    size_t n = 0;
    each_match(m, rec, len, [&](size_t s, size_t e) {
      if (e > s && passes(o, rec, len, s, e)) n++;
    });
    return n;
  }
};

size_t count_byte(const char *p, size_t n, char c) {
  size_t k = 0;
  const char *end = p + n;
  while (p < end) {
    const void *q = memchr(p, c, static_cast<size_t>(end - p));
    if (!q) break;
    k++;
    p = static_cast<const char *>(q) + 1;
  }
  return k;
}

}  // namespace

bool morvek_grep_word_ok(const char *text, size_t length, size_t start, size_t end) {
  if (start > 0 && start <= length && is_word_byte(static_cast<unsigned char>(text[start - 1]))) return false;
  if (end < length && is_word_byte(static_cast<unsigned char>(text[end]))) return false;
  return true;
}

namespace {

// The search of one buffer. With `nw`, the buffer's NUL check runs along:
// the search stops when a NUL turns up before anything was printed (the
// caller then treats the file as binary), and has checked all of it when it
// returns otherwise.
void search(morvek_grep_result_t *result, const char *name, const char *text, size_t length,
            const morvek_grep_matcher_t *m, const morvek_grep_opts_t *o, FILE *out, int first_file, NulWatch *nw,
            const morvek_grep_part_t *part = nullptr) {
  *result = {0, 0, 0};
  Searcher sr{o, m, Out{out}, nullptr, text};
  const std::atomic<int> *cancel = part ? part->cancel : nullptr;
  std::vector<size_t> *ends = part ? part->ends : nullptr;
  if (part) {
    sr.base = part->base;
    sr.out.hold = part->sink;  // never released: the caller writes it out
    sr.numbers = part->numbers;
  }
  if (name && !o->no_filename && (o->with_filename || !first_file)) sr.name = name;
  const char sep = o->null_data ? '\0' : '\n';
  const bool invert = o->invert != 0;
  const size_t before = invert ? 0 : static_cast<size_t>(std::max(o->before, 0));
  const size_t after = invert ? 0 : static_cast<size_t>(std::max(o->after, 0));
  const bool output_lines = !o->files_with_matches && !o->files_without_match && !o->count && !o->quiet;
  const bool need_recno = o->line_number || ((before || after) && output_lines);
  // Leading context, oldest first. It grows as lines arrive, so it never holds
  // more lines than the input has; when it cannot grow, no leading context
  // is shown for that line.
  std::deque<Ctx> ring;
  constexpr size_t kHold = 65536;
  std::string held;
  bool printed_any = false;
  size_t last_printed = 0, pending = 0;

  // A set's candidate is where one of its words starts; the record holding
  // it is then matched in full, since a shorter word may start later in it.
  const bool set_prefilter = m->fprint != nullptr;
  const bool prefilter = !m->literal.empty() || set_prefilter;
  const size_t litlen = set_prefilter ? 1 : m->literal.size();
  size_t cand = 0;
  bool cand_known = false, stop = false;
  // The -m limit was reached: only the trailing context of the last
  // selected line is left to print.
  bool limit_reached = false;
  size_t recno = 0, rs = 0;
  while (rs < length) {
    if (morvek_intr_check() || (out && ferror_unlocked(out))) break;
    if (cancel && cancel->load(std::memory_order_relaxed)) break;
    if (prefilter && !limit_reached && (!cand_known || cand < rs)) {
      cand = next_candidate(m, text, rs, length, &stop, nw, cancel);
      if (stop) break;
      cand_known = true;
    }
    // Records before the next literal cannot match: jump over them when
    // nothing would be shown or stored for them.
    if (prefilter && !invert && before == 0 && pending == 0 && cand > rs) {
      if (cand >= length) break;
      const void *nl = memrchr(text + rs, sep, cand - rs);
      size_t ls = nl ? static_cast<size_t>(static_cast<const char *>(nl) - text) + 1 : rs;
      if (need_recno) recno += count_byte(text + rs, ls - rs, sep);
      rs = ls;
    }
    const void *sp = memchr(text + rs, sep, length - rs);
    size_t re = sp ? static_cast<size_t>(static_cast<const char *>(sp) - text) : length;
    size_t next = sp ? re + 1 : length;
    const char *rec = text + rs;
    size_t len = re - rs;
    if (limit_reached) {
      // Matching or not, nothing more is selected or counted.
      sr.context_line(Ctx{rec, len, recno});
      if (--pending == 0) break;
      rs = next;
      recno++;
      continue;
    }

    bool matched;
    if (prefilter && cand + litlen > re) {
      matched = false;
    } else if (prefilter && !set_prefilter && m->pure && !o->word && !o->line) {
      matched = true;
    } else {
      matched = match_record(m, o, rec, len);
    }
    bool selected = matched != invert;

    if (!selected) {
      if (!invert && output_lines) {
        if (before) {
          try {
            ring.push_back({rec, len, recno});
            if (ring.size() > before) ring.pop_front();
          } catch (const std::bad_alloc &) {
            ring.clear();
          }
        }
        if (pending) {
          sr.context_line(Ctx{rec, len, recno});
          pending--;
          ring.clear();
          last_printed = recno;
          printed_any = true;
        }
      }
    } else if (o->files_with_matches || o->files_without_match) {
      result->matched = result->stopped = 1;
      break;
    } else if (o->count) {
      result->count += (o->only_matching && !invert) ? sr.count_matches(rec, len) : 1;
      result->matched = 1;
      if (o->max_count > 0 && result->count >= static_cast<size_t>(o->max_count)) {
        result->stopped = 1;
        break;
      }
    } else if (o->quiet) {
      result->matched = 1;
      break;
    } else {
      // The first lines are held back while the scan's NUL check has not
      // reached the end. Past a few of them, for a long line or -o (whose
      // output may be far longer than the line), or when context (and with
      // it group separators, written straight to the stream) is shown, the
      // rest is checked at once, so what is held stays small.
      if (nw && !nw->done(length)) {
        if (before || after || o->only_matching || len > kHold || held.size() > kHold) {
          if (!nw->reach(text, length)) break;
          sr.out.release();
        } else {
          sr.out.hold = &held;
        }
      }
      result->count++;
      result->matched = 1;
      if (o->only_matching) {
        sr.only_matches(rec, len, recno);
        if (ends) ends->push_back(sr.out.hold->size());
      } else {
        if (!invert && (before || after)) {
          size_t first_line = ring.empty() ? recno : ring.front().recno;
          if (printed_any && first_line != last_printed + 1 && o->group_separator) {
            if (out) {
              morvek_term_printf(out, "%s\n", o->group_separator);
            } else {
              sr.out.put(o->group_separator);
              sr.out.ch('\n');
            }
          }
          for (const Ctx &c : ring) sr.context_line(c);
          ring.clear();
        }
        sr.selected_line(rec, len, recno);
        if (ends) ends->push_back(sr.out.hold->size());
        if (!invert) pending = after;
        last_printed = recno;
        printed_any = true;
      }
      if (o->max_count > 0 && result->count >= static_cast<size_t>(o->max_count)) {
        result->stopped = 1;
        if (!pending) break;
        limit_reached = true;
      }
    }
    rs = next;
    recno++;
  }
  if (nw && nw->reach(text, length)) sr.out.release();
}

}  // namespace

void morvek_grep_search_buffer(morvek_grep_result_t *result, const char *name, const char *text, size_t length,
                               const morvek_grep_matcher_t *m, const morvek_grep_opts_t *o, FILE *out,
                               int first_file) {
  search(result, name, text, length, m, o, out, first_file, nullptr);
}

void morvek_grep_search_part(morvek_grep_result_t *result, const char *name, const char *text, size_t length,
                             const morvek_grep_matcher_t *m, const morvek_grep_opts_t *o, int first_file,
                             const morvek_grep_part_t *part) {
  search(result, name, text, length, m, o, nullptr, first_file, nullptr, part);
}

namespace {

void put_name_line(const char *path, const morvek_grep_opts_t *o, FILE *out) {
  if (o->null) {
    fputs(path, out);
    fputc('\0', out);
    return;
  }
  if (o->color) fputs(s_name_col, out);
  fputs(path, out);
  if (o->color) fputs(s_reset, out);
  fputc('\n', out);
}

// Whole content of a file. A large regular file is mapped; a small one (the
// common case under -r) is read into one buffer that every file reuses, which
// saves mapping and unmapping each; anything else is read to its end.
constexpr size_t kMapFrom = size_t(1) << 20;

struct Reused {
  char *buf = nullptr;
  size_t room = 0;  // bytes usable, one more is allocated for a NUL
  bool busy = false;
  ~Reused() { free(buf); }
};
MORVEK_STARTUP_BSS Reused s_reused;

struct Content {
  const char *data = nullptr;
  size_t len = 0;
  void *map = nullptr;
  char *heap = nullptr;
  bool reused = false;
  ~Content() {
    if (map) munmap(map, len);
    free(heap);
    if (reused) s_reused.busy = false;
  }
};

// Reads fd to its end into buf (room usable bytes), growing it by doubling.
// A short read of a regular file is its end. 0 or an errno value.
int read_all(int fd, bool regular, char **buf, size_t *room, size_t *len) {
  size_t n = 0;
  while (true) {
    if (n == *room) {
      const size_t want = *room ? *room * 2 : 16384;
      char *g = static_cast<char *>(realloc(*buf, want + 1));
      if (!g) return ENOMEM;
      *buf = g;
      *room = want;
    }
    const size_t ask = *room - n;
    ssize_t r = read(fd, *buf + n, ask);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    n += static_cast<size_t>(r);
    if (morvek_intr_check()) return EINTR;
    if (r == 0 || (regular && static_cast<size_t>(r) < ask)) break;
  }
  (*buf)[n] = '\0';
  *len = n;
  return 0;
}

int load(int dir_fd, const char *name, const struct stat *hint, Content &c) {
  int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st;
  const struct stat *sp = hint;
  if (!sp || !S_ISREG(sp->st_mode) || static_cast<size_t>(sp->st_size) >= kMapFrom) {
    if (fstat(fd, &st) == 0) sp = &st;
    else sp = nullptr;
  }
  const bool regular = sp && S_ISREG(sp->st_mode);
  if (regular && static_cast<size_t>(sp->st_size) >= kMapFrom) {
    void *p = mmap(nullptr, static_cast<size_t>(sp->st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      close(fd);
      c.map = p;
      c.data = static_cast<const char *>(p);
      c.len = static_cast<size_t>(sp->st_size);
      return 0;
    }
  }
  int rc;
  if (!s_reused.busy) {
    // One byte past the expected size, so the read that reaches the end
    // comes back short.
    if (regular && static_cast<size_t>(sp->st_size) + 1 > s_reused.room) {
      const size_t want = static_cast<size_t>(sp->st_size) + 4096;
      char *g = static_cast<char *>(realloc(s_reused.buf, want + 1));
      if (g) {
        s_reused.buf = g;
        s_reused.room = want;
      }
    }
    rc = read_all(fd, regular, &s_reused.buf, &s_reused.room, &c.len);
    if (rc == 0) {
      s_reused.busy = c.reused = true;
      c.data = s_reused.buf;
    }
  } else {
    size_t room = 0;
    rc = read_all(fd, regular, &c.heap, &room, &c.len);
    c.data = c.heap;
  }
  close(fd);
  return rc;
}

}  // namespace

int morvek_grep_search_file(const char *path, const struct stat *st, const morvek_grep_opts_t *o,
                            const morvek_grep_matcher_t *m, FILE *out, int *first_flag) {
  return morvek_grep_search_file_at(AT_FDCWD, path, path, st, o, m, out, first_flag);
}

int morvek_grep_search_file_at(int dir_fd, const char *name, const char *path, const struct stat *st,
                               const morvek_grep_opts_t *o, const morvek_grep_matcher_t *m, FILE *out,
                               int *first_flag) {
  Content c;
  int rc = load(dir_fd, name, st, c);
  if (rc) {
    if (!o->no_messages) morvek_term_printf(stderr, "morvek grep: %s: %s\n", path, strerror(rc));
    return 2;
  }
  // Under -z NUL bytes end records, so they make nothing binary. When the
  // search skips to its literal, the check rides along with it; a file found
  // binary that way has printed nothing yet and is searched again as binary.
  // A large mapped file is searched by several threads, which bring its pages
  // in together; when they hand it back, it is searched as below.
  morvek_grep_result_t r;
  int first = *first_flag;
  const bool check = !o->text && !o->null_data && c.len;
  bool binary = false, searched = false, known = false;
  if (c.len >= morvek_grep_parallel_from(m))
    known = morvek_grep_parallel_search(c.data, c.len, path, o, m, out, first, &r, &binary) == MORVEK_GREP_PAR_DONE;
  if (known) {
    searched = !binary;
  } else if (check && (!m->literal.empty() || m->fprint) && !o->invert) {
    NulWatch nw;
    search(&r, path, c.data, c.len, m, o, out, first, &nw);
    binary = nw.found;
    searched = !binary;
  } else if (check) {
    binary = memchr(c.data, 0, c.len) != nullptr;
  }
  if (binary) {
    if (o->binary_without_match) return 1;
    if (!known) {
      morvek_grep_opts_t q = *o;
      q.quiet = 1;
      q.count = q.files_with_matches = q.files_without_match = q.only_matching = 0;
      q.max_count = 0;
      morvek_grep_search_buffer(&r, nullptr, c.data, c.len, m, &q, out, 1);
    }
    if (!r.matched) return 1;
    if (o->quiet) return 0;
    if (o->files_with_matches) put_name_line(path, o, out);
    else if (!o->count && !o->files_without_match) fprintf(out, "Binary file %s matches\n", path);
    return 0;
  }
  if (!searched) search(&r, path, c.data, c.len, m, o, out, first, nullptr);
  *first_flag = 0;
  if (o->quiet) return r.matched ? 0 : 1;
  if (o->files_with_matches) {
    if (r.matched || o->files_without_match) put_name_line(path, o, out);
    return r.matched ? 0 : 1;
  }
  if (o->files_without_match) {
    if (!r.matched) put_name_line(path, o, out);
    return r.matched ? 0 : 1;
  }
  if (o->count) {
    if (!o->no_filename && (o->with_filename || !first)) {
      if (o->color) fputs(s_name_col, out);
      fputs(path, out);
      if (o->color) fputs(s_reset, out);
      fputc(o->null ? '\0' : ':', out);
    }
    fprintf(out, "%zu\n", r.count);
  }
  return r.matched ? 0 : 1;
}

int morvek_grep_search_stdin(const char *text, size_t length, const morvek_grep_matcher_t *m,
                             const morvek_grep_opts_t *o, FILE *out) {
  morvek_grep_result_t r;
  morvek_grep_search_buffer(&r, o->label, text, length, m, o, out, 1);
  if (o->quiet) return r.matched ? 0 : 1;
  if (o->files_with_matches) {
    if (r.matched || o->files_without_match) fprintf(out, "%s\n", o->label);
  } else if (o->files_without_match) {
    if (!r.matched) fprintf(out, "%s\n", o->label);
  } else if (o->count) {
    fprintf(out, "%zu\n", r.count);
  }
  return r.matched ? 0 : 1;
}

// sed's executor: the read-execute-print cycle over one input, addresses and
// ranges, the pattern and hold spaces, the append queue and every command.
// Memory stays bounded by the longest record: nothing grows per cycle.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "applets/sed.h"
#include "applets/applet.h"
#include "runtime/term/term.h"

namespace {

enum Flow { F_CONTINUE, F_END_NOPRINT, F_JUMP, F_END_SCRIPT, F_RESTART, F_STOP };

char term_of(const morvek_sed_state_t *st) { return st->null_data ? '\0' : '\n'; }

// Writes the terminator the stream still owes, if any; every write to a
// stream starts here.
void settle(morvek_sed_state_t *st, FILE *f) {
  for (size_t i = 0; i < st->owed.size(); i++)
    if (st->owed[i] == f) {
      putc_unlocked(term_of(st), f);
      st->owed.erase(st->owed.begin() + static_cast<long>(i));
      return;
    }
}

// Text and its terminator.
void write_term(morvek_sed_state_t *st, FILE *f, const char *p, size_t n) {
  settle(st, f);
  if (n) fwrite_unlocked(p, 1, n, f);
  putc_unlocked(term_of(st), f);
}

// The pattern space (or its whole-record part): its terminator only when the
// record had one, else owed to the stream's next write.
void write_record(morvek_sed_state_t *st, FILE *f, const char *p, size_t n) {
  if (st->chomped) return write_term(st, f, p, n);
  settle(st, f);
  if (n) fwrite_unlocked(p, 1, n, f);
  st->owed.push_back(f);
}

void flush_queue(morvek_sed_state_t *st) {
  for (int i = 0; i < st->queued; i++) {
    settle(st, st->out);
    const morvek_sed_queue_t &q = st->queue[i];
    if (q.len) fwrite_unlocked(q.text, 1, q.len, st->out);
    if (!q.raw) putc_unlocked(term_of(st), st->out);
  }
  st->queued = 0;
}

void enqueue(morvek_sed_state_t *st, const char *text, size_t len, int raw) {
  if (st->queued >= 64) return;
  st->queue[st->queued++] = {text, len, raw};
}


// Runs a shell command and returns its output less one final newline.
bool run_command(const char *cmd, std::string *out) {
  FILE *f = popen(cmd, "re");
  if (!f) {
    morvek_term_printf(stderr, "morvek sed: cannot execute command '%s': %s\n", cmd, strerror(errno));
    return false;
  }
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  pclose(f);
  if (!out->empty() && out->back() == '\n') out->pop_back();
  return true;
}

// Replacement template: "&", "\0".."\9", "\L" "\U" "\E" "\l" "\u", "\n",
// "\t", "\r", "\f", "\v" and "\a"; any other escaped character stands for itself.
struct Emitter {
  std::string *dst;
  int mode = 0, oneshot = 0;
  void put(unsigned char c) {
    if (oneshot) {
      c = oneshot == 'u' ? (c >= 'a' && c <= 'z' ? c - 32 : c) : (c >= 'A' && c <= 'Z' ? c + 32 : c);
      oneshot = 0;
    } else if (mode == 'U') {
      if (c >= 'a' && c <= 'z') c -= 32;
    } else if (mode == 'L') {
      if (c >= 'A' && c <= 'Z') c += 32;
    }
    dst->push_back(static_cast<char>(c));
  }
  void put(const char *p, size_t n) {
    if (!mode && !oneshot) {
      dst->append(p, n);
      return;
    }
    for (size_t i = 0; i < n; i++) put(static_cast<unsigned char>(p[i]));
  }
};

void expand(std::string *dst, const char *text, const morvek_regex_match_t *g, size_t ng, const char *rep,
            size_t rep_len) {
  Emitter e{dst};
  for (size_t i = 0; i < rep_len; i++) {
    char c = rep[i];
    if (c == '&') {
      e.put(text + g[0].start, g[0].end - g[0].start);
      continue;
    }
    if (c != '\\' || i + 1 == rep_len) {
      e.put(static_cast<unsigned char>(c));
      continue;
    }
    char d = rep[++i];
    if (d >= '0' && d <= '9') {
      size_t k = static_cast<size_t>(d - '0');
      if (k < ng && g[k].matched) e.put(text + g[k].start, g[k].end - g[k].start);
    } else if (d == 'L' || d == 'U') {
      e.mode = d;
      e.oneshot = 0;
    } else if (d == 'E') {
      e.mode = 0;
      e.oneshot = 0;
    } else if (d == 'l' || d == 'u') {
      e.oneshot = d;
    } else if (d == 'n') {
      e.put('\n');
    } else if (d == 't') {
      e.put('\t');
    } else if (d == 'r' || d == 'f' || d == 'v' || d == 'a') {
      e.put(d == 'r' ? '\r' : d == 'f' ? '\f' : d == 'v' ? '\v' : '\a');
    } else {
      e.put(static_cast<unsigned char>(d));
    }
  }
}

// The expression an address or s applies: its own, or for "//" the last one
// applied (NULL, with the message and the run's end, when there is none).
const morvek_regex_t *applied(morvek_sed_state_t *st, const morvek_regex_t *own) {
  if (own) return st->last_re = own;
  if (!st->last_re && !st->no_previous_re) {
    morvek_term_printf(stderr, "morvek sed: no previous regular expression\n");
    st->no_previous_re = 1;
  }
  return st->last_re;
}

// One match from `off`: 0 found, -1010 none, other negatives on failure.
int find(const morvek_sed_cmd_t *c, const morvek_regex_t *re, const std::string &s, size_t off,
         morvek_regex_match_t *g, size_t *ng, const char **why, morvek_arena_t *arena) {
  if (c->literal && re == c->re) {
    size_t n = strlen(c->pattern);
    // NUL bytes are ordinary bytes here, as they are for the matcher.
    const void *p = off <= s.size() ? memmem(s.data() + off, s.size() - off, c->pattern, n) : nullptr;
    if (!p) return MORVEK_ERR_REGEX_NOMATCH;
    g[0].start = static_cast<size_t>(static_cast<const char *>(p) - s.data());
    g[0].end = g[0].start + n;
    g[0].matched = true;
    for (int i = 1; i < 10; i++) g[i] = {0, 0, false};
    *ng = 10;
    return 0;
  }
  size_t filled = 0;
  int rc = morvek_regex_exec(re, s.data(), s.size(), off, g, 10, &filled, why, arena);
  *ng = 10;
  return rc;
}

// s: the Nth match and, with g, every later one. An empty match right where
// the previous match ended is not a match of its own.
void substitute(morvek_sed_state_t *st, morvek_sed_cmd_t *c) {
  const std::string &s = st->ps;
  std::string out;
  const int want = c->occurrence > 0 ? c->occurrence : 1;
  int seen = 0;
  bool replaced = false;
  size_t pos = 0, copied = 0;
  long prev_end = -1;
  const char *why = nullptr;
  const morvek_regex_t *re = applied(st, c->re);
  if (!re) return;
  while (pos <= s.size()) {
    if (morvek_intr_check()) {
      st->interrupted = 1;  // the run stops; a half-done substitution is no result
      return;
    }
    morvek_regex_match_t g[10];
    size_t ng = 0;
    int rc = find(c, re, s, pos, g, &ng, &why, st->arena);
    if (rc == MORVEK_ERR_REGEX_NOMATCH) break;
    if (rc < 0) {
      morvek_term_printf(stderr, "morvek sed: substitution error: %s\n", why ? why : "");
      return;
    }
    size_t ms = g[0].start, me = g[0].end;
    if (ms == me && static_cast<long>(ms) == prev_end) {
      // skipped: adjacent empty match
      if (ms >= s.size()) break;
      pos = ms + 1;
      continue;
    }
    seen++;
    if (seen >= want) {
      out.append(s, copied, ms - copied);
      expand(&out, s.data(), g, ng, c->repl, c->repl_len);
      copied = me;
      replaced = true;
      if (!c->global) break;
    }
    prev_end = static_cast<long>(me);
    if (me > ms) {
      pos = me;
    } else {
      if (me >= s.size()) break;
      pos = me + 1;
    }
  }
  if (!replaced) return;
  out.append(s, copied, std::string::npos);
  st->ps.swap(out);
  st->substituted = 1;
  if (c->stream) {
    write_record(st, c->stream, st->ps.data(), st->ps.size());
    fflush(c->stream);
  }
  if (c->print) write_record(st, st->out, st->ps.data(), st->ps.size());
  if (c->eval) {
    std::string res;
    if (run_command(st->ps.c_str(), &res)) st->ps.swap(res);
  }
}

void list(morvek_sed_state_t *st) {
  const int width = st->wrap < 1 ? 70 : st->wrap;
  FILE *f = st->out;
  settle(st, f);
  int col = 0;
  for (unsigned char c : st->ps) {
    char item[8];
    int w;
    static const char s_esc[] = "\\\\\nn\tt\aa\bb\ff\rr\vv";
    const char *e = nullptr;
    for (int i = 0; s_esc[i]; i += 2)
      if (static_cast<unsigned char>(s_esc[i]) == c) e = s_esc + i + 1;
    if (e) {
      item[0] = '\\';
      item[1] = *e;
      w = 2;
    } else if (c >= 32 && c <= 126) {
      item[0] = static_cast<char>(c);
      w = 1;
    } else {
      snprintf(item, sizeof item, "\\%03o", c);
      w = 4;
    }
    if (col > 0 && col + w > width) {
      putc_unlocked('\\', f);
      putc_unlocked(term_of(st), f);
      col = 0;
    }
    fwrite_unlocked(item, 1, static_cast<size_t>(w), f);
    col += w;
  }
  putc_unlocked('$', f);
  putc_unlocked(term_of(st), f);
}

morvek_sed_cmd_t *find_label(morvek_sed_cmd_t *c, const char *name) {
  for (; c; c = c->next) {
    if (c->kind == MORVEK_SED_LABEL && c->text && strcmp(c->text, name) == 0) return c;
    if (c->kind == MORVEK_SED_BLOCK)
      if (morvek_sed_cmd_t *f = find_label(c->first_child, name)) return f;
  }
  return nullptr;
}

bool match_one(morvek_sed_state_t *st, const morvek_sed_addr_t *a) {
  if (st->no_previous_re) return false;
  switch (a->type) {
    case MORVEK_SED_ADDR_NONE: return true;
    case MORVEK_SED_ADDR_LINE: return st->line == (a->value == 0 ? 1 : a->value);
    case MORVEK_SED_ADDR_LAST: return st->last_line != 0;
    case MORVEK_SED_ADDR_REGEX: {
      const morvek_regex_t *re = applied(st, a->re);
      return re && morvek_regex_test(re, st->ps.data(), st->ps.size());
    }
    case MORVEK_SED_ADDR_STEP:
      return st->line >= a->value && (st->line - a->value) % a->step == 0;
    default: return false;
  }
}

// Whether the command selects this record, ranges included.
bool selects(morvek_sed_state_t *st, morvek_sed_cmd_t *c) {
  if (!c->a1) return true;
  if (!c->a2) return match_one(st, c->a1) != (c->a1->negate != 0);
  bool in;
  const morvek_sed_addr_t *a2 = c->a2;
  if (!c->in_range) {
    in = match_one(st, c->a1);
    if (in) {
      c->in_range = 1;
      if (a2->type == MORVEK_SED_ADDR_PLUS) {
        c->range_end = st->line + a2->value;
        if (a2->value == 0) c->in_range = 0;
      } else if (a2->type == MORVEK_SED_ADDR_LINE) {
        // A line-number end at or before the start selects one line.
        if (a2->value <= st->line) c->in_range = 0;
      } else if (a2->type == MORVEK_SED_ADDR_REGEX) {
        // A regex end is tested from the next line on, except after line 0.
        if (c->a1->type == MORVEK_SED_ADDR_LINE && c->a1->value == 0 && match_one(st, a2)) c->in_range = 0;
      } else if (match_one(st, a2)) {
        c->in_range = 0;
      }
    }
  } else {
    in = true;
    if (a2->type == MORVEK_SED_ADDR_PLUS) {
      if (st->line >= c->range_end) c->in_range = 0;
    } else if (a2->type == MORVEK_SED_ADDR_LINE) {
      if (st->line >= a2->value) c->in_range = 0;
    } else if (match_one(st, a2)) {
      c->in_range = 0;
    }
  }
  return in != (c->negate != 0);
}

// Reads one more record and appends or replaces; false at the end of input.
bool next_record(morvek_sed_state_t *st, bool append) {
  std::string keep;
  if (append) keep.swap(st->ps);
  if (!morvek_sed_read_record(st)) {
    if (append) keep.swap(st->ps);
    return false;
  }
  st->line++;
  if (append) {
    keep.push_back('\n');
    keep.append(st->ps);
    st->ps.swap(keep);
  }
  return true;
}

Flow exec_list(morvek_sed_state_t *st, morvek_sed_cmd_t *c);

Flow exec_cmd(morvek_sed_state_t *st, morvek_sed_cmd_t *c) {
  FILE *out = st->out;
  switch (c->kind) {
    case MORVEK_SED_BLOCK: return exec_list(st, c->first_child);
    case MORVEK_SED_S: substitute(st, c); return F_CONTINUE;
    case MORVEK_SED_D: st->ps.clear(); return F_END_NOPRINT;
    case MORVEK_SED_DD: {
      size_t nl = st->ps.find('\n');
      if (nl == std::string::npos) {
        st->ps.clear();
        return F_END_NOPRINT;
      }
      st->ps.erase(0, nl + 1);
      return F_RESTART;
    }
    case MORVEK_SED_P: write_record(st, out, st->ps.data(), st->ps.size()); return F_CONTINUE;
    case MORVEK_SED_PP: {
      size_t nl = st->ps.find('\n');
      if (nl == std::string::npos) write_record(st, out, st->ps.data(), st->ps.size());
      else write_term(st, out, st->ps.data(), nl);
      return F_CONTINUE;
    }
    case MORVEK_SED_EQ:
      settle(st, out);
      fprintf(out, "%ld\n", st->line);
      return F_CONTINUE;
    case MORVEK_SED_F:
      settle(st, out);
      fprintf(out, "%s\n", st->file_name ? st->file_name : "-");
      return F_CONTINUE;
    case MORVEK_SED_L: list(st); return F_CONTINUE;
    case MORVEK_SED_N:
      if (st->autoprint) write_record(st, out, st->ps.data(), st->ps.size());
      flush_queue(st);
      if (!next_record(st, false)) return F_STOP;
      return F_CONTINUE;
    case MORVEK_SED_NN:
      // Reading prints nothing, so the queue may follow it; at the end of
      // the input the pattern space comes first.
      if (!next_record(st, true)) {
        if (st->autoprint) write_record(st, out, st->ps.data(), st->ps.size());
        flush_queue(st);
        return F_STOP;
      }
      flush_queue(st);
      return F_CONTINUE;
    case MORVEK_SED_A:
      // Empty text ("$a\\") still counts as output after the line: it writes
      // the terminator a last line read without one owes, and nothing else.
      enqueue(st, c->text, c->text_len, c->text_len == 0);
      return F_CONTINUE;
    case MORVEK_SED_I:
      if (c->text_len) write_term(st, out, c->text, c->text_len);
      return F_CONTINUE;
    case MORVEK_SED_C:
      st->ps.clear();
      if (!(c->a2 && c->in_range) && c->text_len) write_term(st, out, c->text, c->text_len);
      return F_END_NOPRINT;
    case MORVEK_SED_R: {
      size_t n = 0;
      char *t = c->text && *c->text ? morvek_sed_read_file(c->text, &n, st->arena) : nullptr;
      if (t && n) enqueue(st, t, n, 1);
      return F_CONTINUE;
    }
    case MORVEK_SED_RR: {
      if (!c->stream && c->text && !c->exit_code) {
        c->stream = fopen(c->text, "re");
        if (!c->stream) c->exit_code = 1;  // not readable: stays at its end
        c->owns_stream = c->stream != nullptr;
      }
      if (!c->stream) return F_CONTINUE;
      char *line = nullptr;
      size_t cap = 0;
      ssize_t n = getline(&line, &cap, c->stream);
      if (n > 0) {
        if (line[n - 1] == '\n') n--;
        char *t = morvek_arena_strndup(st->arena, line, static_cast<size_t>(n));
        if (t) enqueue(st, t, static_cast<size_t>(n), 0);
      }
      free(line);
      return F_CONTINUE;
    }
    case MORVEK_SED_W:
      if (c->stream) write_record(st, c->stream, st->ps.data(), st->ps.size()), fflush(c->stream);
      return F_CONTINUE;
    case MORVEK_SED_WW:
      if (c->stream) {
        size_t nl = st->ps.find('\n');
        if (nl == std::string::npos) write_record(st, c->stream, st->ps.data(), st->ps.size());
        else write_term(st, c->stream, st->ps.data(), nl);
        fflush(c->stream);
      }
      return F_CONTINUE;
    case MORVEK_SED_Y:
      for (char &ch : st->ps) ch = static_cast<char>(c->ymap[static_cast<unsigned char>(ch)]);
      return F_CONTINUE;
    case MORVEK_SED_G:
      st->ps = st->hs;
      st->chomped = st->hs_chomped;
      return F_CONTINUE;
    case MORVEK_SED_GG:
      st->ps.push_back('\n');
      st->ps.append(st->hs);
      st->chomped |= st->hs_chomped;
      return F_CONTINUE;
    case MORVEK_SED_H:
      st->hs = st->ps;
      st->hs_chomped = st->chomped;
      return F_CONTINUE;
    case MORVEK_SED_HH:
      st->hs.push_back('\n');
      st->hs.append(st->ps);
      st->hs_chomped |= st->chomped;
      return F_CONTINUE;
    case MORVEK_SED_X:
      st->ps.swap(st->hs);
      std::swap(st->chomped, st->hs_chomped);
      return F_CONTINUE;
    case MORVEK_SED_Z: st->ps.clear(); return F_CONTINUE;
    case MORVEK_SED_B:
    case MORVEK_SED_T:
    case MORVEK_SED_TT: {
      if (c->kind == MORVEK_SED_T) {
        if (!st->substituted) return F_CONTINUE;
        st->substituted = 0;
      } else if (c->kind == MORVEK_SED_TT) {
        if (st->substituted) {
          st->substituted = 0;
          return F_CONTINUE;
        }
      }
      if (!c->text) return F_END_SCRIPT;
      morvek_sed_cmd_t *t = find_label(st->program, c->text);
      if (!t) {
        if (c->kind == MORVEK_SED_TT) st->substituted = 0;
        return F_CONTINUE;
      }
      st->target = t;
      return F_JUMP;
    }
    case MORVEK_SED_LABEL: return F_CONTINUE;
    case MORVEK_SED_Q:
      if (st->autoprint) write_record(st, out, st->ps.data(), st->ps.size());
      flush_queue(st);
      st->exit_code = c->exit_code;
      st->quit = 1;
      return F_STOP;
    case MORVEK_SED_QQ:
      st->exit_code = c->exit_code;
      st->quit = 1;
      return F_STOP;
    case MORVEK_SED_E: {
      std::string res;
      const char *cmd = c->text_len ? c->text : st->ps.c_str();
      std::string copy = cmd;
      if (run_command(copy.c_str(), &res)) st->ps.append(res);
      return F_CONTINUE;
    }
    default: return F_CONTINUE;
  }
}

// Runs commands from c along the `next` links (a block passes on anything
// but "continue").
Flow exec_list(morvek_sed_state_t *st, morvek_sed_cmd_t *c) {
  while (c) {
    const bool selected = selects(st, c);
    if (st->no_previous_re) return F_STOP;
    if (!selected) {
      c = c->next;
      continue;
    }
    Flow f = exec_cmd(st, c);
    if (st->interrupted || st->no_previous_re) return F_STOP;
    if (f != F_CONTINUE) return f;
    c = c->next;
  }
  return F_CONTINUE;
}

}  // namespace

int morvek_sed_read_record(morvek_sed_state_t *st) {
  FILE *in = st->in;
  if (!in) {
    st->last_line = 1;
    return 0;
  }
  const int t = st->null_data ? '\0' : '\n';
  errno = 0;
  ssize_t n = getdelim(&st->linebuf, &st->linecap, t, in);
  if (n <= 0) {
    // A failed read is no end of input: the caller must not keep a
    // truncated result (in place, it would replace the whole file).
    if (ferror(in)) st->read_error = errno ? errno : EIO;
    st->last_line = 1;
    return 0;
  }
  size_t len = static_cast<size_t>(n);
  st->chomped = st->linebuf[len - 1] == static_cast<char>(t);
  if (st->chomped) len--;
  st->ps.assign(st->linebuf, len);
  int la = getc_unlocked(in);
  if (la != EOF) {
    ungetc(la, in);
    st->last_line = 0;
  } else {
    st->last_line = (st->separate || st->file_index + 1 >= st->file_count) ? 1 : 0;
  }
  return 1;
}

void morvek_sed_run_input(morvek_sed_state_t *st) {
  while (!st->quit) {
    if (morvek_intr_check()) {
      st->interrupted = 1;
      break;
    }
    if (!morvek_sed_read_record(st)) break;
    st->substituted = 0;
    st->line++;
    bool stop = false, print = st->autoprint != 0;
    morvek_sed_cmd_t *c = st->program;
    while (true) {
      Flow f = exec_list(st, c);
      // A script that branches forever reads no input, so the flag is
      // polled at every branch taken and every restart as well.
      if (f == F_JUMP || f == F_RESTART) {
        morvek_applet_check_stdout(stdout, errno);
        if (morvek_intr_check()) {
          st->interrupted = 1;
          return;
        }
      }
      if (f == F_JUMP) {
        c = st->target->next;
        // A label inside a block runs the rest of that block, then the script ends.
        continue;
      }
      if (f == F_RESTART) {
        c = st->program;
        continue;
      }
      if (f == F_END_NOPRINT) print = false;
      if (f == F_STOP) stop = true;
      break;
    }
    if (stop) return;
    if (print) write_record(st, st->out, st->ps.data(), st->ps.size());
    flush_queue(st);
    morvek_applet_check_stdout(stdout, errno);
    if (st->last_line) break;
  }
}

void morvek_sed_stream_closed(morvek_sed_state_t *st, FILE *f) {
  for (size_t i = 0; i < st->owed.size(); i++)
    if (st->owed[i] == f) st->owed.erase(st->owed.begin() + static_cast<long>(i--));
}

char *morvek_sed_read_file(const char *path, size_t *length_out, morvek_arena_t *arena) {
  std::string data;
  if (strcmp(path, "-") == 0) {
    // Standard input may already be buffered by the input stream.
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stdin)) > 0) data.append(buf, n);
    if (ferror(stdin)) return nullptr;
  } else {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    const int rc = morvek_applet_read_all(fd, 8192, &data, nullptr);
    close(fd);
    if (rc != 0) return nullptr;
  }
  char *out = static_cast<char *>(morvek_arena_alloc(arena, data.size() + 1));
  if (!out) return nullptr;
  memcpy(out, data.data(), data.size());
  out[data.size()] = '\0';
  if (length_out) *length_out = data.size();
  return out;
}

// Command templates: words, quote pairs and fields, and their expansion for
// one job. Every value is quoted for the shell quoting in force where its
// field stands, so an input can never add commands, words or redirections,
// end a comment, here-document or word, or join a redirection, parameter name
// or arithmetic expression. Where no quoting can do that (a newline in a
// comment, a value that is not bare inside $(( )), a field in a
// here-document's delimiter, a here-document line made with value bytes that
// equals its delimiter) the expansion is refused with -22 and its context.
// Only tag texts and commands whose inputs are commands take values raw.
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "parallel/parallel_internal.h"
#include "runtime/text/regex.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Bytes that never need quoting for the shell.
bool is_bare(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '.' || c == '/' || c == ',' || c == ':' || c == '@' || c == '%' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Follows the shell's quoting through the literal text written so far:
// single and double quotes, backslashes, $( ) and backquotes, each of which
// opens a fresh unquoted context inside, $(( )) (where quotes do not quote),
// comments, and here-document bodies (whose quotes are plain bytes and which
// end at their delimiter line).
class quote_tracker {
 public:
  enum kind { NONE, SQ, DQ, CMD, BQ, HD, HDQ, ARITH, COMMENT };

  void feed(std::string_view text) {
    for (char c : text) feed(c);
  }

  void feed(char c) {
    if (in_body()) line_ += c;
    if (escaped_) {
      escaped_ = false;
      dollar_ = false;
      word_start_ = false;
      cmd_open_ = false;
      if (scan_ != SCAN_NONE && stack_.size() == scan_depth_) {
        scan_ = SCAN_WORD;
        doc_.delim += c;
      }
      return;
    }
    if (scan_ != SCAN_NONE) scan_delimiter(c);
    dispatch(c);
  }

  // Writes the value so that the shell reads it back as exactly its bytes
  // (as one word outside quotes). False, with refused() naming the context,
  // when no writing can: a value line that would end the here-document it
  // stands in, a field in a here-document's delimiter word, a newline in a
  // comment, or a value that is not bare inside $(( )).
  bool quote(std::string &out, std::string_view v) {
    bare_ = false;
    if (scan_ != SCAN_NONE) return refuse("here-document");
    const kind k = stack_.back().k;
    if (k == COMMENT && v.find('\n') != std::string_view::npos) return refuse("comment");
    if (in_arith() && !is_bare(v)) return refuse("arithmetic");
    std::string q;
    // A backslash just written would take the value's first byte; a
    // backslash-newline pair is removed by the shell, so it takes the newline.
    if (escaped_) out += '\n';
    // A "$" just written would join the value into a parameter name ("$HOME",
    // "$1"): it becomes a literal "$" (the value follows as data).
    if (dollar_ && k != SQ && k != HDQ && k != COMMENT && !out.empty() && out.back() == '$') {
      std::string lit = escape_for_backquotes("\\$");
      out.pop_back();
      out += lit;
      if (in_body() && !line_.empty()) {
        line_.pop_back();
        line_ += lit;
      }
    }
    escaped_ = false;
    dollar_ = false;
    cmd_open_ = false;
    word_start_ = false;
    lt_ = 0;
    switch (k) {
      case SQ:
        for (char c : v) {
          if (c == '\'') q += "'\\''";
          else q += c;
        }
        break;
      case DQ:
      case HD:
        for (char c : v) {
          if ((c == '"' && k == DQ) || c == '\\' || c == '$' || c == '`') q += '\\';
          q += c;
        }
        break;
      case HDQ:
        q.assign(v);
        break;
      default:
        if (is_bare(v)) {
          q.assign(v);
          bare_ = k == NONE || k == CMD || k == BQ;
        } else {
          q += '\'';
          for (char c : v) {
            if (c == '\'') q += "'\\''";
            else q += c;
          }
          q += '\'';
        }
        break;
    }
    q = escape_for_backquotes(q);
    if (in_body()) {
      for (char c : q) {
        if (c != '\n') {
          line_ += c;
          continue;
        }
        if (is_delimiter(line_)) return refuse("here-document");
        line_.clear();
      }
      line_has_value_ = true;  // also when the template's text completes the line
    }
    out += q;
    return true;
  }

  // The last value was written bare where a following "<" or ">" would make
  // it a descriptor number.
  bool wrote_bare() const { return bare_; }
  void clear_bare() { bare_ = false; }
  // The context that refused a value, or NULL.
  const char *refused() const { return refused_; }

 private:
  struct frame {
    kind k;
    int depth;
  };
  struct heredoc {
    std::string delim;
    bool quoted = false;
    bool dash = false;
  };
  enum { SCAN_NONE, SCAN_START, SCAN_WORD };

  bool refuse(const char *context) {
    if (!refused_) refused_ = context;
    return false;
  }

  bool in_body() const { return body_ != nullptr; }

  // Quotes do not quote inside $(( )): the nearest frame that is not a quote.
  bool in_arith() const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].k == SQ || stack_[i].k == DQ) continue;
      return stack_[i].k == ARITH;
    }
    return false;
  }

  // Inside backquotes the shell first removes one backslash before \ ` $.
  std::string escape_for_backquotes(std::string q) const {
    for (size_t i = stack_.size(); i-- > 1;) {
      if (stack_[i].k != BQ) continue;
      std::string e;
      for (char c : q) {
        if (c == '\\' || c == '`' || c == '$') e += '\\';
        e += c;
      }
      q.swap(e);
    }
    return q;
  }

  void dispatch(char c) {
    frame &top = stack_.back();
    const bool was_dollar = dollar_;
    const bool just_opened = cmd_open_;
    const bool at_word_start = word_start_;
    dollar_ = false;
    cmd_open_ = false;
    word_start_ = strchr(" \t\n;&|()<>`", c) != nullptr;
    switch (top.k) {
      case SQ:
        if (c == '\'') stack_.pop_back();
        return;
      case DQ:
        if (c == '"') stack_.pop_back();
        else if (c == '\\') escaped_ = true;
        else if (c == '`') stack_.push_back({BQ, 0});
        else if (c == '$') dollar_ = !was_dollar;
        else if (c == '(' && was_dollar) open_cmd();
        return;
      case HD:
      case HDQ:
        if (c == '\n') {
          end_body_line();
        } else if (top.k == HD) {
          if (c == '\\') escaped_ = true;
          else if (c == '`') stack_.push_back({BQ, 0});
          else if (c == '$') dollar_ = !was_dollar;
          else if (c == '(' && was_dollar) open_cmd();
        }
        return;
      case COMMENT:
        // A comment runs to the end of its line; inside backquotes the
        // closing backquote is found first.
        if (c == '\n' || (c == '`' && stack_.size() > 1 && stack_[stack_.size() - 2].k == BQ)) {
          stack_.pop_back();
          dispatch(c);
        }
        return;
      case ARITH:
        if (c == '\'') stack_.push_back({SQ, 0});
        else if (c == '"') stack_.push_back({DQ, 0});
        else if (c == '\\') escaped_ = true;
        else if (c == '$') dollar_ = !was_dollar;
        else if (c == '(' && was_dollar) open_cmd();
        else if (c == '`') stack_.push_back({BQ, 0});
        else if (c == '(') top.depth++;
        else if (c == ')') {
          if (top.depth > 0) top.depth--;
          else if (top.depth == 0) top.depth = -1;  // the first of "))"
          else stack_.pop_back();
        } else if (top.depth < 0) {
          top.depth = 0;  // not "))": a plain parenthesis closed
        }
        return;
      case NONE:
      case CMD:
      case BQ:
        if (top.k == CMD && just_opened && c == '(') {
          top.k = ARITH;  // "$((" opens arithmetic
          top.depth = 0;
          return;
        }
        if (c == '<' && (top.k != CMD || top.depth == 0)) {
          // "<<" starts a here-document; "<<<" is a plain word.
          if (++lt_ == 2) {
            scan_ = SCAN_START;
            scan_depth_ = stack_.size();
            doc_ = {};
          } else if (lt_ == 3) {
            scan_ = SCAN_NONE;
          }
          return;
        }
        lt_ = 0;
        if (c == '#' && at_word_start) stack_.push_back({COMMENT, 0});
        else if (c == '\'') stack_.push_back({SQ, 0});
        else if (c == '"') stack_.push_back({DQ, 0});
        else if (c == '\\') escaped_ = true;
        else if (c == '$') dollar_ = !was_dollar;
        else if (c == '(' && was_dollar) open_cmd();
        else if (c == '`' && top.k == BQ) stack_.pop_back();
        else if (c == '`') stack_.push_back({BQ, 0});
        else if (c == '(' && top.k == CMD) top.depth++;
        else if (c == ')' && top.k == CMD) {
          if (top.depth == 0) stack_.pop_back();
          else top.depth--;
        } else if (c == '\n' && !pending_.empty()) {
          start_body();
        }
        return;
    }
  }

  void open_cmd() {
    stack_.push_back({CMD, 0});
    cmd_open_ = true;
    word_start_ = true;
  }

  // Reads the delimiter word after "<<" (or "<<-"): its quotes and
  // backslashes are taken off and make the body literal.
  void scan_delimiter(char c) {
    bool at_level = stack_.size() == scan_depth_;
    if (!at_level) {  // inside the word's quotes
      const frame &top = stack_.back();
      bool closes = (top.k == SQ && c == '\'') || (top.k == DQ && c == '"');
      if (!closes && !(top.k == DQ && c == '\\')) doc_.delim += c;
      return;
    }
    if (scan_ == SCAN_START) {
      if (c == '-' && !doc_.dash && doc_.delim.empty() && !started_blank_) {
        doc_.dash = true;
        return;
      }
      if (c == ' ' || c == '\t') {
        started_blank_ = true;
        return;
      }
      started_blank_ = false;
      scan_ = SCAN_WORD;
    }
    static const char s_ends[] = " \t\n;&|<>()";
    if (strchr(s_ends, c)) {
      if (!doc_.delim.empty() || doc_.quoted) pending_.push_back(doc_);
      scan_ = SCAN_NONE;
      return;
    }
    if (c == '\'' || c == '"' || c == '\\') doc_.quoted = true;
    else doc_.delim += c;
  }

  void start_body() {
    body_doc_ = pending_.front();
    pending_.erase(pending_.begin());
    stack_.push_back({body_doc_.quoted ? HDQ : HD, 0});
    body_ = &body_doc_;
    line_.clear();
    line_has_value_ = false;
  }

  bool is_delimiter(std::string_view line) const {
    if (body_->dash)
      while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    return line == body_->delim;
  }

  // A body line is complete: its delimiter ends the document, and the next
  // pending one (several on one command line) begins. A delimiter line made
  // with a value's bytes would end the document where the template does not.
  void end_body_line() {
    std::string line = line_.substr(0, line_.empty() ? 0 : line_.size() - 1);  // without its newline
    line_.clear();
    bool had_value = line_has_value_;
    line_has_value_ = false;
    if (!is_delimiter(line)) return;
    if (had_value) refuse("here-document");
    stack_.pop_back();
    body_ = nullptr;
    if (!pending_.empty()) start_body();
  }

  std::vector<frame> stack_{{NONE, 0}};
  bool escaped_ = false;
  bool dollar_ = false;
  bool cmd_open_ = false;    // "$(" was just read: a "(" makes it "$(("
  bool word_start_ = true;   // the next byte begins a word (an unquoted "#" there begins a comment)
  bool bare_ = false;
  const char *refused_ = nullptr;
  int lt_ = 0;
  int scan_ = SCAN_NONE;
  size_t scan_depth_ = 0;
  bool started_blank_ = false;
  heredoc doc_;
  std::vector<heredoc> pending_;
  heredoc body_doc_;
  const heredoc *body_ = nullptr;
  std::string line_;  // the body's current line, as written
  bool line_has_value_ = false;
};

// Output of one expansion: literal text is followed by the tracker, values
// are quoted (or copied when quoting is off).
struct writer {
  std::string out;
  quote_tracker tracker;
  bool quote;
  bool failed = false;  // a value could not be written where it stands
  size_t bare_at = 0;   // where the last bare value starts in out

  void lit(std::string_view s) {
    before_lit(s);
    out.append(s);
    if (quote) tracker.feed(s);
  }
  void lit(char c) { lit(std::string_view(&c, 1)); }
  void val(std::string_view v) {
    if (!quote) {
      out.append(v);
      return;
    }
    if (!tracker.quote(out, v)) failed = true;
    else if (tracker.wrote_bare()) bare_at = out.size() - v.size();
  }

 private:
  // A bare value directly before "<" or ">" would be read as a descriptor
  // number ("0<file", "2>out"): it is quoted after all.
  void before_lit(std::string_view s) {
    if (!quote || s.empty() || !tracker.wrote_bare()) return;
    tracker.clear_bare();
    if (s.empty() || (s[0] != '<' && s[0] != '>')) return;
    out.insert(bare_at, 1, '\'');
    out += '\'';
  }
};

bool parse_decimal(std::string_view s, int32_t *out) {
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Reads the text between braces; false when it is no field.
bool parse_field(std::string_view t, char *const *names, int64_t nargs, morvek_parallel_seg_t *seg) {
  seg->is_field = true;
  seg->column = 0;
  seg->whole = false;
  if (t.empty()) {
    seg->kind = MORVEK_PARALLEL_FIELD_TEXT;
    seg->whole = true;
    return true;
  }
  if (t == "#" || t == "%") {
    seg->kind = t == "#" ? MORVEK_PARALLEL_FIELD_SEQ : MORVEK_PARALLEL_FIELD_SLOT;
    return true;
  }
  int32_t kind = MORVEK_PARALLEL_FIELD_TEXT;
  if (t.starts_with(".")) {
    kind = MORVEK_PARALLEL_FIELD_NOEXT;
    t.remove_prefix(1);
  } else if (t.starts_with("//")) {
    kind = MORVEK_PARALLEL_FIELD_DIR;
    t.remove_prefix(2);
  } else if (t.starts_with("/.")) {
    kind = MORVEK_PARALLEL_FIELD_BASENOEXT;
    t.remove_prefix(2);
  } else if (t.starts_with("/")) {
    kind = MORVEK_PARALLEL_FIELD_BASE;
    t.remove_prefix(1);
  }
  if (kind != MORVEK_PARALLEL_FIELD_TEXT) {
    if (t.empty()) {
      seg->kind = kind;
      seg->whole = true;
      return true;
    }
    if (t == "#" || t == "%") {
      seg->kind = t == "#" ? MORVEK_PARALLEL_FIELD_SEQ : MORVEK_PARALLEL_FIELD_SLOT;
      return true;
    }
  }
  seg->kind = kind;
  if (parse_decimal(t, &seg->column)) return true;
  if (names && nargs > 0) {
    for (int64_t i = 1; names[i]; i++) {
      if (t == names[i]) {
        seg->column = static_cast<int32_t>(i);
        return true;
      }
    }
  }
  return false;
}

// Cuts a word (quotes already taken off) into literal runs and fields.
void cut_word(std::string_view w, char *const *names, int64_t nargs, std::vector<morvek_parallel_seg_t> &segs) {
  size_t lit_start = 0;
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (end > lit_start) segs.push_back({false, w.data() + lit_start, end - lit_start, 0, 0, false});
  };
  while (i < w.size()) {
    if (w[i] != '{') {
      i++;
      continue;
    }
    size_t close = w.find('}', i + 1);
    if (close == std::string_view::npos) break;  // the rest is literal
    morvek_parallel_seg_t seg{};
    if (parse_field(w.substr(i + 1, close - i - 1), names, nargs, &seg)) {
      flush(i);
      seg.text = w.data() + i;
      seg.length = close + 1 - i;
      segs.push_back(seg);
      lit_start = close + 1;
    }
    i = close + 1;
  }
  flush(w.size());
}

bool is_path_kind(const morvek_parallel_seg_t &s) {
  return s.is_field && s.kind >= MORVEK_PARALLEL_FIELD_TEXT && s.kind <= MORVEK_PARALLEL_FIELD_BASENOEXT;
}

// Writes a whole field over the job's input: one quoted value per item or
// column for the plain text, one value for the path kinds.
void write_whole(writer &w, int32_t kind, char *const *args, int64_t nargs) {
  if (args && args[0]) {
    if (kind == MORVEK_PARALLEL_FIELD_TEXT && w.quote && nargs > 0) {
      for (int64_t k = 1; k <= nargs; k++) {
        if (k > 1) w.lit(' ');
        w.val(args[k] ? args[k] : "");
      }
      return;
    }
    w.val(morvek_parallel_field_value(kind, args[0]));
    return;
  }
  if (args && nargs > 0 && args[1]) w.val(morvek_parallel_field_value(kind, args[1]));
}

void write_seg(writer &w, const morvek_parallel_seg_t &s, char *const *args, int64_t nargs, int64_t seq, int64_t slot,
               int64_t item) {
  if (!s.is_field) {
    w.lit(std::string_view(s.text, s.length));
    return;
  }
  if (s.kind == MORVEK_PARALLEL_FIELD_SEQ || s.kind == MORVEK_PARALLEL_FIELD_SLOT) {
    w.lit(std::to_string(s.kind == MORVEK_PARALLEL_FIELD_SEQ ? seq : slot));
    return;
  }
  if (s.whole) {
    if (item > 0) {
      if (args && args[item]) w.val(morvek_parallel_field_value(s.kind, args[item]));
      return;
    }
    write_whole(w, s.kind, args, nargs);
    return;
  }
  if (args && s.column >= 1 && s.column <= nargs && args[s.column])
    w.val(morvek_parallel_field_value(s.kind, args[s.column]));
}

void expand_word(writer &w, std::string_view word, char *const *args, int64_t nargs, int64_t nitems,
                 char *const *names, int64_t seq, int64_t slot) {
  // Quote pairs around the whole word come back around its expansion.
  size_t pairs = 0;
  while (word.size() >= 2 && pairs < 7 && (word.front() == '"' || word.front() == '\'') &&
         word.back() == word.front()) {
    word = word.substr(1, word.size() - 2);
    pairs++;
  }
  std::string_view opening(word.data() - pairs, pairs);
  std::string closing(opening.rbegin(), opening.rend());
  std::vector<morvek_parallel_seg_t> segs;
  cut_word(word, names, nargs, segs);

  bool repeat = false;
  if (nitems > 1)
    for (const auto &s : segs) repeat = repeat || (is_path_kind(s) && s.whole);
  if (!repeat) {
    w.lit(opening);
    for (const auto &s : segs) write_seg(w, s, args, nargs, seq, slot, 0);
    w.lit(closing);
    return;
  }
  if (segs.size() == 1) {  // the lone field: quotes once around the list
    w.lit(opening);
    for (int64_t k = 1; k <= nitems; k++) {
      if (k > 1) w.lit(' ');
      if (k <= nargs && args[k]) w.val(morvek_parallel_field_value(segs[0].kind, args[k]));
    }
    w.lit(closing);
    return;
  }
  for (int64_t k = 1; k <= nitems; k++) {
    if (k > 1) w.lit(' ');
    w.lit(opening);
    for (const auto &s : segs) write_seg(w, s, args, nargs, seq, slot, s.whole && is_path_kind(s) ? k : 0);
    w.lit(closing);
  }
}

}  // namespace

std::string morvek_parallel_field_value(int32_t kind, const char *text) {
  std::string_view s(text ? text : "");
  size_t slash = s.rfind('/');
  switch (kind) {
    case MORVEK_PARALLEL_FIELD_NOEXT: {
      size_t dot = s.rfind('.');
      size_t comp = slash == std::string_view::npos ? 0 : slash + 1;
      if (dot != std::string_view::npos && dot > comp && (slash == std::string_view::npos || dot > slash))
        return std::string(s.substr(0, dot));
      return std::string(s);
    }
    case MORVEK_PARALLEL_FIELD_BASE:
      return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
    case MORVEK_PARALLEL_FIELD_DIR:
      if (slash == std::string_view::npos) return ".";
      if (slash == 0) return "/";
      return std::string(s.substr(0, slash));
    case MORVEK_PARALLEL_FIELD_BASENOEXT: {
      std::string_view b = slash == std::string_view::npos ? s : s.substr(slash + 1);
      size_t dot = b.rfind('.');
      return std::string(dot != std::string_view::npos && dot != 0 ? b.substr(0, dot) : b);
    }
    default:
      return std::string(s);
  }
}

namespace {

// A refused expansion: -22 with the context named.
int refused(const writer &w, const char **context) {
  if (context) *context = w.tracker.refused() ? w.tracker.refused() : "here-document";
  return -22;
}

int expand_impl(const char *tmpl, char *const *args, int64_t nargs, int64_t nitems, char *const *names, int64_t seq,
                int64_t slot, bool quote, morvek_arena_t *arena, char **out, const char **context) {
  if (out) *out = nullptr;
  if (context) *context = nullptr;
  if (!tmpl || !arena || !out) return -22;
  try {
    writer w;
    w.quote = quote;
    std::string_view t(tmpl);
    size_t i = 0;
    while (i < t.size()) {
      if (is_space(t[i])) {
        w.lit(t[i++]);
        continue;
      }
      size_t j = i;
      while (j < t.size() && !is_space(t[j])) j++;
      expand_word(w, t.substr(i, j - i), args, nargs, nitems, names, seq, slot);
      i = j;
    }
    if (w.failed || w.tracker.refused()) return refused(w, context);
    char *s = morvek_arena_strndup(arena, w.out.c_str(), w.out.size());
    if (!s) return -12;
    *out = s;
    return 0;
  } catch (const std::bad_alloc &) {
    return -12;
  }
}

}  // namespace

int morvek_parallel_expand_ex(const char *tmpl, char *const *args, int64_t nargs, int64_t nitems,
                              char *const *names, int64_t seq, int64_t slot, bool quote, morvek_arena_t *arena,
                              char **out) {
  return expand_impl(tmpl, args, nargs, nitems, names, seq, slot, quote, arena, out, nullptr);
}

int morvek_parallel_expand(const char *tmpl, char *const *args, int64_t nargs, int64_t nitems, char *const *names,
                           int64_t seq, int64_t slot, morvek_arena_t *arena, char **out) {
  return expand_impl(tmpl, args, nargs, nitems, names, seq, slot, true, arena, out, nullptr);
}

int morvek_parallel_expand_checked(const char *tmpl, char *const *args, int64_t nargs, int64_t nitems,
                                   char *const *names, int64_t seq, int64_t slot, morvek_arena_t *arena, char **out,
                                   const char **context) {
  return expand_impl(tmpl, args, nargs, nitems, names, seq, slot, true, arena, out, context);
}

int morvek_parallel_command(const char *tmpl, const morvek_parallel_job_t *job, char *const *names, bool quote,
                            bool append_input, morvek_arena_t *arena, char **out, const char **context) {
  int rc = expand_impl(tmpl, job->args, job->nargs, job->nitems, names, job->seq, job->slot, quote, arena, out,
                       context);
  if (rc != 0 || !append_input || strchr(tmpl, '{')) return rc;
  char *const *args = job->args;
  if (!args || (!args[0] && (job->nargs < 1 || !args[1]))) return 0;
  try {
    writer w;
    w.quote = quote;
    w.lit(*out);
    w.lit(' ');
    if (args[0] && !quote) w.val(args[0]);
    else if (args[0]) write_whole(w, MORVEK_PARALLEL_FIELD_TEXT, args, job->nargs);
    else w.val(args[1]);
    if (w.failed || w.tracker.refused()) {
      *out = nullptr;
      return refused(w, context);
    }
    char *s = morvek_arena_strndup(arena, w.out.c_str(), w.out.size());
    if (!s) return -12;
    *out = s;
    return 0;
  } catch (const std::bad_alloc &) {
    *out = nullptr;
    return -12;
  }
}

int morvek_parallel_split_compiled(morvek_arena_t *arena, const char *text, const morvek_regex_t *re,
                                   char ***columns, size_t *count) {
  *columns = nullptr;
  *count = 0;
  size_t len = strlen(text);
  morvek_regex_match_t *m = nullptr;
  size_t n = 0;
  int rc = morvek_regex_find_all(re, text, len, 256, 1, arena, &m, &n, nullptr);
  if (rc == -12) return -12;
  if (rc != 0) return -1;
  auto **cols = static_cast<char **>(morvek_arena_alloc(arena, (n + 2) * sizeof(char *)));
  if (!cols) return -12;
  cols[0] = nullptr;
  size_t start = 0;
  for (size_t i = 0; i <= n; i++) {
    size_t end = i < n ? m[i].start : len;
    cols[i + 1] = morvek_arena_strndup(arena, text + start, end - start);
    if (!cols[i + 1]) return -12;
    if (i < n) start = m[i].end;
  }
  *columns = cols;
  *count = n + 1;
  return 0;
}

int morvek_parallel_colsep_split(morvek_arena_t *arena, const char *text, const char *pattern, char ***columns,
                                 size_t *count) {
  if (columns) *columns = nullptr;
  if (count) *count = 0;
  if (!arena || !text || !pattern || !columns || !count) return -1;
  morvek_regex_t *re = nullptr;
  int rc = morvek_regex_compile(&re, nullptr, pattern, nullptr, nullptr);
  if (rc == -12) return -12;
  if (rc != 0) return -1;
  rc = morvek_parallel_split_compiled(arena, text, re, columns, count);
  morvek_regex_free(re);
  return rc;
}

int morvek_parallel_buf_append(morvek_parallel_buf_t *buf, const char *bytes, size_t length) {
  if (!buf || length == 0) return 0;
  if (!bytes) return -22;
  size_t need = buf->length + length + 1;
  if (need < length) return -12;
  if (need > buf->capacity) {
    size_t cap = buf->capacity ? buf->capacity : 256;
    while (cap < need) {
      if (cap > SIZE_MAX / 2) return -12;
      cap *= 2;
    }
    char *p = static_cast<char *>(realloc(buf->data, cap));
    if (!p) return -12;
    buf->data = p;
    buf->capacity = cap;
  }
  memcpy(buf->data + buf->length, bytes, length);
  buf->length += length;
  buf->data[buf->length] = '\0';
  return 0;
}

void morvek_parallel_buf_free(morvek_parallel_buf_t *buf) {
  if (!buf) return;
  free(buf->data);
  *buf = {};
}

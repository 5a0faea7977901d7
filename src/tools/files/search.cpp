// search_files: lines matching an extended regular expression in one file or
// below a folder, through rg when it is on PATH for plain searches, else the
// program's own engine. It never follows a symbolic link into a folder, never
// reads a binary file, and every cut answer ends with a truncation marker.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"
#include "runtime/proc/proc.h"
#include "runtime/text/regex.h"
#include "runtime/text/wildmatch.h"
#include "tools/files/files.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"

// Answers a search call in one of two ways. The handler turns the JSON arguments into a
// search_opts, puts the path through the policy check, and then tries an rg child process or goes
// straight to the built-in engine. When run_rg returns 0, its partial text is dropped and
// own_engine starts afresh. own_engine compiles the pattern, lets collector list the files of a
// folder, and runs search_file on them, newest first. These calls share one search_run, whose
// buffer gathers the answer and whose counter ends the run at max_results.
enum {
  SEARCH_DEFAULT_MAX = 500,
  SEARCH_MAX = 5000,
  SEARCH_CONTEXT_MAX = 20,
  // The marker text for this limit in own_engine spells out 10000, so both must change together.
  SEARCH_CANDIDATES_MAX = 10000,
  SEARCH_DEPTH_MAX = 64
};
// MODE_NORMAL must stay 0: the handler value-initializes search_opts and sets mode only for the
// other two.
enum { MODE_NORMAL = 0, MODE_COUNT = 1, MODE_FILES = 2 };

static const char s_results_hint[] = "raise max_results or narrow the file/pattern to see more matches";

// Stores the pointer without copying, so text must be a literal or live in the call's arena. A
// null text becomes "out of memory", which lets callers pass the result of morvek_arena_printf
// straight in.
static int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "out of memory";
  return code;
}

static bool no_rg(void) {
  // Read once; concurrent first calls compute the same answer.
  static std::atomic<int> cached{-1};
  // -1 means not read yet. Once 0 or 1 is stored, a later change of the environment variable has
  // no effect in this process.
  int v = cached.load(std::memory_order_relaxed);
  if (v < 0) {
    const char *e = getenv("MORVEK_SEARCH_FILES_NO_RG");
    // Only the first character counts: "1" and "true" turn rg off, while "0", "yes" or an unset
    // variable leave it on.
    v = e && (e[0] == '1' || e[0] == 't' || e[0] == 'T');
    cached.store(v, std::memory_order_relaxed);
  }
  return v == 1;
}

namespace {
// The strings are borrowed from the arguments and must outlive the search. The handler guarantees
// a non-empty pattern, max_results in 1..5000 and context values in 0..20; the engines do not
// check these again.
struct search_opts {
  const char *pattern;
  const char *file_pattern;  // NULL: every file
  bool recursive, case_sensitive, exact, multiline;
  int max_results, before, after, mode;
};

struct search_run {
  const search_opts *o;
  const morvek_regex_t *re;
  morvek_hexdump_buf_t out{};
  int counter = 0;  // shared by every file of the call
  morvek_arena_t *arena;
};

// ---- Outside searcher -------------------------------------------------------------------

struct rg_state {
  morvek_hexdump_buf_t text{};
  int matches = 0, max;
  bool capped = false;
};
}  // namespace

// "path:12:text" or "12:text": a colon, digits, a colon.
static bool is_match_line(const char *line, size_t len) {
  // In "a:b.c:7:x" the first colon has no digit after it, so the scan goes on and the second
  // colon, followed by "7:", makes it a match line. Context lines come as "path-11-text" and are
  // copied without being counted.
  for (size_t i = 0; i < len; i++) {
    if (line[i] != ':') continue;
    size_t j = i + 1;
    while (j < len && line[j] >= '0' && line[j] <= '9') j++;
    if (j > i + 1 && j < len && line[j] == ':') return true;
  }
  return false;
}

// Returning 1 asks the collector to stop. That happens on the first match beyond max, before it is
// appended: with max 500, the 501st match sets capped, so a search with exactly 500 matches is not
// reported as cut.
static int rg_line(const char *line, size_t len, void *user) {
  auto *st = static_cast<rg_state *>(user);
  if (is_match_line(line, len)) {
    if (st->matches >= st->max) {
      st->capped = true;
      return 1;
    }
    st->matches++;
  }
  morvek_hexdump_append(&st->text, line, len);
  morvek_hexdump_append(&st->text, "\n", 1);
  return 0;
}

// 1 with the answer in *text, 0 when the own engine must run instead.
static int run_rg(const search_opts &o, const char *path, morvek_arena_t *arena, const char **text) {
  std::vector<std::string> args = {"rg", "--no-heading", "--line-number", "--color=never"};
  // Without it a single file's lines come as "N:text": they would never count
  // as matches, and max_results would never stop the run.
  args.push_back("--with-filename");
  if (!o.recursive) args.push_back("--max-depth=1");
  if (!o.case_sensitive) args.push_back("-i");
  if (o.exact) args.push_back("-F");
  if (o.multiline) {
    args.push_back("-U");
    args.push_back("--multiline-dotall");
  }
  // One -C value is enough because the handler comes here only when before and after are equal.
  if (o.before > 0) {
    args.push_back("-C");
    args.push_back(std::to_string(o.before));
  }
  if (o.file_pattern && o.file_pattern[0]) {
    args.push_back("-g");
    args.push_back(o.file_pattern);
  }
  // Ends the options, so a pattern such as "-x" is taken as the pattern and not as a switch.
  args.push_back("--");
  args.push_back(o.pattern);
  args.push_back(path);
  std::vector<char *> argv;
  // argv points into the strings of args, so args must not be changed between here and the spawn.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  morvek_proc_t *proc = nullptr;
  if (morvek_sys_spawn_simple("rg", argv.data(), true, &proc) != 0) return 0;
  rg_state st;
  st.max = o.max_results;
  morvek_collect_opts_t co{};
  co.capacity = 0;
  co.timeout_ms = 0;
  co.poll_interrupt = true;
  co.on_line = rg_line;
  co.user_data = &st;
  uint64_t len = 0;
  int code = -1;
  int rc = morvek_sys_proc_collect(proc, &co, nullptr, &len, &code);
  // A failed append means lines are missing, so the text is thrown away and the own engine answers
  // instead.
  if (st.text.failed) {
    morvek_hexdump_release(&st.text);
    return 0;
  }
  // Both tests are needed: capped shows that rg_line asked for the stop because of the match
  // limit. A stop for another reason falls through to the release below.
  if (rc == MORVEK_PROC_STOPPED && st.capped) {
    const char *m = morvek_toolout_truncation_marker(arena, "results", static_cast<size_t>(o.max_results), 0,
                                                     s_results_hint);
    // Without memory for the marker the cut would go unseen, so the text is released and 0
    // returned.
    if (m) morvek_hexdump_appendf(&st.text, "%s\n", m);
    *text = m ? morvek_hexdump_finish(&st.text, arena) : nullptr;
    if (!m) morvek_hexdump_release(&st.text);
    return *text ? 1 : 0;
  }
  // rg exits with 0 for matches and 1 for none, and both are full answers. Exit code 2 reports an
  // error, for example a pattern its own syntax rejects, and leaves the search to the own engine.
  if (rc == MORVEK_PROC_FINISHED && (code == 0 || code == 1)) {
    *text = morvek_hexdump_finish(&st.text, arena);
    return *text ? 1 : 0;
  }
  morvek_hexdump_release(&st.text);
  return 0;
}

// ---- Own engine -------------------------------------------------------------------------

namespace {
// Parallel arrays of offsets into raw, not pointers, so they stay valid when raw is shortened.
// start is ascending, which the binary search in line_of relies on.
struct file_lines {
  std::string raw;                 // the text up to the first line holding a NUL
  std::vector<size_t> start, len;  // each line without its CR and LF bytes
};

// Lives for one file. last_printed is a zero-based line index, with -1 for nothing printed yet;
// heading also tells search_file at the end whether the file had a match.
struct emit_state {
  long last_printed = -1;
  bool heading = false;
};
}  // namespace

// false when the file is skipped (unreadable or binary).
static bool load_lines(const char *path, file_lines *fl) {
  FILE *f = morvek_tools_open_read(path);
  if (!f) return false;
  char buf[65536];
  size_t n;
  bool first = true;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    // Only the first 512 bytes decide whether the whole file is skipped. A NUL further on is
    // handled below, where the lines before it are kept.
    if (first && memchr(buf, 0, std::min<size_t>(n, 512))) {
      fclose(f);
      return false;
    }
    first = false;
    fl->raw.append(buf, n);
  }
  fclose(f);
  size_t total = fl->raw.size();
  for (size_t pos = 0; pos < total;) {
    const char *p = fl->raw.data() + pos;
    const char *nl = static_cast<const char *>(memchr(p, '\n', total - pos));
    size_t end = nl ? static_cast<size_t>(nl - fl->raw.data()) + 1 : total;
    if (memchr(p, 0, end - pos)) {
      fl->raw.resize(pos);  // a line holding a NUL ends the reading
      break;
    }
    // For "foo\r\n" the length drops from 5 to 3, while pos still moves on by 5. This lets "$"
    // match right after "foo".
    size_t l = end - pos;
    while (l > 0 && (p[l - 1] == '\n' || p[l - 1] == '\r')) l--;
    fl->start.push_back(pos);
    fl->len.push_back(l);
    pos = end;
  }
  return true;
}

static void emit_match(search_run &r, const char *path, const file_lines &fl, emit_state &es, long first, long last) {
  long nlines = static_cast<long>(fl.start.size());
  long from = std::max(first - r.o->before, 0L);
  long to = std::min(last + r.o->after, nlines - 1);
  // Marks a gap between blocks. With last_printed at 6, a block from index 7 is adjacent and gets
  // no separator, while one from index 8 does.
  if (es.last_printed >= 0 && from > es.last_printed + 1) morvek_hexdump_append(&r.out, "---\n", 4);
  if (!es.heading) {
    morvek_hexdump_appendf(&r.out, "%s\n", path);
    es.heading = true;
  }
  for (long i = std::max(es.last_printed + 1, from); i <= to; i++) {
    morvek_hexdump_appendf(&r.out, "%ld%s", i + 1, i >= first && i <= last ? ":" : "-");
    // Appended by length because the lines lie back to back in raw, with no NUL after each.
    morvek_hexdump_append(&r.out, fl.raw.data() + fl.start[static_cast<size_t>(i)], fl.len[static_cast<size_t>(i)]);
    morvek_hexdump_append(&r.out, "\n", 1);
  }
  es.last_printed = std::max(es.last_printed, to);
  // One match costs one count, even when it spans several lines or brings context with it.
  r.counter++;
}

static long line_of(const file_lines &fl, size_t offset) {
  auto it = std::upper_bound(fl.start.begin(), fl.start.end(), offset);
  return static_cast<long>(it - fl.start.begin()) - 1;
}

// Searches one file; its match count (lines matched, or 1 in file mode).
static int search_file(search_run &r, const char *path) {
  file_lines fl;
  try {
    if (!load_lines(path, &fl)) return 0;
  } catch (const std::bad_alloc &) {
    return 0;
  }
  // Holds for an empty file and for one whose very first line has a NUL past the 512-byte check.
  // Beyond this point start[0] is 0.
  if (fl.start.empty()) return 0;
  const search_opts &o = *r.o;
  emit_state es;
  int found = 0;
  const char *raw = fl.raw.data();
  morvek_regex_match_t m[1];
  size_t nm = 0;
  if (o.multiline) {
    // The bound includes the text size itself, so that an empty match at the very end can be
    // found.
    for (size_t off = 0; off <= fl.raw.size() && r.counter < o.max_results && !morvek_intr_check();) {
      if (morvek_regex_exec(r.re, raw, fl.raw.size(), off, m, 1, &nm, nullptr, nullptr) != 0) break;
      long a = line_of(fl, m[0].start);
      long b = line_of(fl, m[0].end > m[0].start ? m[0].end - 1 : m[0].start);
      if (a < 0) a = 0;
      if (b < a) b = a;
      if (o.mode == MODE_NORMAL) {
        emit_match(r, path, fl, es, a, b);
      } else {
        // Counts matches here, not lines: two matches on one line add two.
        r.counter++;
        found++;
        if (o.mode == MODE_FILES) break;
      }
      // An empty match must step one byte further, or the next call would find it again at the
      // same offset and the loop would not end.
      off = m[0].end > m[0].start ? m[0].end : m[0].end + 1;
    }
    return o.mode == MODE_NORMAL ? (es.heading ? 1 : 0) : found;
  }
  // One pass over the whole text first: a file without any match (most of
  // them) costs one call. Lines ending in CR are matched without it, which a
  // pass over the raw text would not see, so such files go line by line.
  if (!memchr(raw, '\r', fl.raw.size()) &&
      morvek_regex_exec(r.re, raw, fl.raw.size(), 0, nullptr, 0, nullptr, nullptr, nullptr) ==
          MORVEK_ERR_REGEX_NOMATCH)
    return 0;
  // The counter spans all files, so in count mode the limit is on the total: with 500 allowed and
  // 490 counted before, this file stops at 10.
  for (size_t i = 0; i < fl.start.size() && r.counter < o.max_results; i++) {
    if (morvek_regex_exec(r.re, raw + fl.start[i], fl.len[i], 0, nullptr, 0, nullptr, nullptr, nullptr) != 0)
      continue;
    if (o.mode == MODE_NORMAL) {
      emit_match(r, path, fl, es, static_cast<long>(i), static_cast<long>(i));
    } else {
      r.counter++;
      found++;
      // One matching line settles the file, so in this mode max_results limits the number of
      // files.
      if (o.mode == MODE_FILES) break;
    }
  }
  return o.mode == MODE_NORMAL ? (es.heading ? 1 : 0) : found;
}

// Prints nothing in normal mode, where emit_match has already written the lines. Files without a
// match get no "path:0" line.
static void report_file(search_run &r, const char *path, int found) {
  if (r.o->mode == MODE_COUNT && found > 0) morvek_hexdump_appendf(&r.out, "%s:%d\n", path, found);
  if (r.o->mode == MODE_FILES && found > 0) morvek_hexdump_appendf(&r.out, "%s\n", path);
}

namespace {
struct candidate {
  std::string path;
  int64_t mtime;
};

// Lists the files before any is searched, because the order by modification time needs the
// complete list. Both flags end the walk at all levels of the recursion: capped for too many
// files, stopped for an interrupt.
struct collector {
  const search_opts *o;
  std::string root;
  std::vector<candidate> files;
  bool capped = false, stopped = false;

  void walk(const std::string &dir, int depth) {
    if (capped || stopped) return;
    if (morvek_intr_check()) {
      stopped = true;
      return;
    }
    morvek_sys_dir_t *d = morvek_sys_opendir(dir.c_str());
    if (!d) return;
    for (const morvek_sys_dirent_t *e; !capped && !stopped && (e = morvek_sys_readdir(d));) {
      // Skips hidden names and with them "." and "..", which would otherwise send the recursion
      // round in circles.
      if (e->name[0] == '.') continue;
      std::string child = dir == "/" ? dir : dir + "/";
      child.append(e->name, e->len);
      if (child.size() > 4095) continue;
      struct stat st;
      // lstat describes a link itself, so a link is neither a folder nor a regular file below and
      // is passed over in both cases.
      if (lstat(child.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // The root has depth 0. Files in a folder at depth 64 are still listed, but its subfolders
        // are not entered.
        if (o->recursive && depth < SEARCH_DEPTH_MAX) walk(child, depth + 1);
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;
      if (o->file_pattern) {
        const char *fp = o->file_pattern;
        const char *subject = child.c_str() + child.size() - e->len;
        std::string rel;
        // With root "/a" and child "/a/src/x.c", a pattern holding a slash is matched against
        // "src/x.c", and one without against "x.c".
        if (strchr(fp, '/')) {
          rel = child.substr(root.size());
          while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
          subject = rel.c_str();
        }
        if (!fp[0] || morvek_wildmatch_match(fp, subject, 2) != MORVEK_WILDMATCH_MATCH) continue;
      }
      // Tested before adding, so exactly 10000 files do not count as cut; the next one that passes
      // the filters does.
      if (files.size() >= SEARCH_CANDIDATES_MAX) {
        capped = true;
        break;
      }
      files.push_back({child, static_cast<int64_t>(st.st_mtime)});
    }
    morvek_sys_closedir(d);
  }
};
}  // namespace

static int own_engine(const search_opts &o, const char *path, morvek_arena_t *arena, morvek_tool_output_t *out) {
  const char *pattern = o.pattern;
  if (o.exact) {
    // Escaping lets literal text go through the same compile and match code as a regular
    // expression.
    pattern = morvek_regex_escape(arena, o.pattern, strlen(o.pattern));
    if (!pattern) return fail(out, -1, "out of memory");
  }
  // Set by position: the second value is on for case-insensitive searches, the third when
  // multiline is off.
  morvek_regex_options_t flags{true, !o.case_sensitive, !o.multiline, false};
  morvek_regex_t *re = nullptr;
  const char *why = nullptr;
  if (morvek_regex_compile(&re, arena, pattern, &flags, &why) != 0)
    return fail(out, -1, why ? morvek_arena_printf(arena, "invalid pattern: %s", why) : "compile failed");
  // Frees the compiled pattern on each of the returns that follow.
  struct re_guard {
    morvek_regex_t *re;
    ~re_guard() { morvek_regex_free(re); }
  } guard{re};

  struct stat st;
  // stat follows a link given as the starting path, unlike the lstat used for entries inside
  // folders.
  if (stat(path, &st) != 0) return fail(out, -1, morvek_arena_printf(arena, "%s: %s", path, strerror(errno)));
  search_run r;
  r.o = &o;
  r.re = re;
  r.arena = arena;
  // A marker that cannot be built sets failed, which turns the whole answer into an error instead
  // of passing a cut one off as complete.
  auto marker = [&](const char *kind, size_t captured, const char *hint) {
    const char *m = morvek_toolout_truncation_marker(arena, kind, captured, 0, hint);
    if (m) morvek_hexdump_appendf(&r.out, "%s\n", m);
    else r.out.failed = true;
  };
  if (S_ISREG(st.st_mode)) {
    report_file(r, path, search_file(r, path));
  } else if (S_ISDIR(st.st_mode)) {
    collector c;
    c.o = &o;
    c.root = path;
    try {
      c.walk(path, 0);
      // Newest first, so when max_results ends the search early the answer comes from the most
      // recently changed files.
      std::sort(c.files.begin(), c.files.end(),
                [](const candidate &a, const candidate &b) { return a.mtime > b.mtime; });
    } catch (const std::bad_alloc &) {
      return fail(out, -1, "out of memory");
    }
    // An interrupted walk says so too, rather than answer "no matches".
    bool interrupted = c.stopped;
    if (interrupted) marker("output", 0, "interrupted by user before completion");
    for (size_t i = 0; !interrupted && i < c.files.size(); i++) {
      const candidate &f = c.files[i];
      if (morvek_intr_check()) {
        marker("output", static_cast<size_t>(r.counter), "interrupted by user before completion");
        interrupted = true;
        break;
      }
      report_file(r, f.path.c_str(), search_file(r, f.path.c_str()));
      // Checked after report_file, so the file that reaches the limit still gets its count or path
      // line.
      if (r.counter >= o.max_results) break;
    }
    // The folder branch writes one marker at most: an interrupt comes first, then the match limit,
    // then the file limit.
    if (!interrupted && r.counter >= o.max_results)
      marker("results", static_cast<size_t>(o.max_results), s_results_hint);
    else if (!interrupted && c.capped)
      marker("results", SEARCH_CANDIDATES_MAX, "more than 10000 files to search; narrow path or file_pattern");
  }
  // The appends above are not checked one by one; failed collects their errors for this single
  // test.
  if (r.out.failed) {
    morvek_hexdump_release(&r.out);
    return fail(out, -1, "out of memory");
  }
  const char *text = morvek_hexdump_finish(&r.out, arena);
  return text ? (out->text = text, 0) : fail(out, -1, "out of memory");
}

// def applies only when the argument is absent. With max_lines_context 3 and before_context 0,
// before is 0 and after is 3; a value of 50 becomes 20.
static int clamp_context(const morvek_json_value_t *v, int def) {
  return v ? std::clamp(morvek_files_arg_int(v, 0), 0, static_cast<int>(SEARCH_CONTEXT_MAX)) : def;
}

// The order matters: arguments are checked first, then the policy decides on the path, and only
// then does an engine touch the file system.
static int search_files_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                                morvek_tool_output_t *out, void *) {
  const char *given = morvek_json_as_string(morvek_json_object_get(args, "path"), nullptr);
  if (!given || !given[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  search_opts o{};
  o.pattern = morvek_json_as_string(morvek_json_object_get(args, "pattern"), nullptr);
  if (!o.pattern || !o.pattern[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'pattern'");
  o.file_pattern = morvek_json_as_string(morvek_json_object_get(args, "file_pattern"), nullptr);
  o.recursive = morvek_json_as_bool(morvek_json_object_get(args, "recursive"), true);
  o.case_sensitive = morvek_json_as_bool(morvek_json_object_get(args, "case_sensitive"), true);
  // match_mode wins when it is a string, so "regex" together with literal true still searches by
  // regular expression.
  if (const char *mm = morvek_json_as_string(morvek_json_object_get(args, "match_mode"), nullptr))
    o.exact = strcmp(mm, "exact") == 0;
  else
    o.exact = morvek_json_as_bool(morvek_json_object_get(args, "literal"), false);
  o.multiline = morvek_json_as_bool(morvek_json_object_get(args, "multiline"), false);
  o.max_results = morvek_files_arg_int(morvek_json_object_get(args, "max_results"), SEARCH_DEFAULT_MAX);
  // An out-of-range value falls back to the default and is not clamped: 6000 gives 500, not 5000.
  if (o.max_results < 1 || o.max_results > SEARCH_MAX) o.max_results = SEARCH_DEFAULT_MAX;
  int ctx = clamp_context(morvek_json_object_get(args, "max_lines_context"), 0);
  o.before = clamp_context(morvek_json_object_get(args, "before_context"), ctx);
  o.after = clamp_context(morvek_json_object_get(args, "after_context"), ctx);
  if (morvek_json_as_bool(morvek_json_object_get(args, "count_only"), false))
    o.mode = MODE_COUNT;
  else if (morvek_json_as_bool(morvek_json_object_get(args, "files_with_matches"), false))
    o.mode = MODE_FILES;

  char resolved[MORVEK_POLICY_PATH_MAX];
  // When resolving fails the path is kept as given and still has to pass the policy check.
  const char *path = morvek_policy_resolve_path(given, resolved) == 0 ? resolved : given;
  const char *reason = nullptr;
  // Checks the same string that is handed to the engines below; keep it that way, or the decision
  // would be about a different path.
  if (morvek_policy_path_blocked(path, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY,
                morvek_arena_printf(arena, "search_files: %s: %s", path, reason ? reason : ""));
  // rg serves only the plain form: run_rg passes no switches for counts or file lists, and a
  // single context value.
  if (o.mode == MODE_NORMAL && !no_rg() && o.before == o.after && morvek_tools_on_path("rg")) {
    const char *text = nullptr;
    if (run_rg(o, path, arena, &text)) {
      out->text = text;
      return 0;
    }
  }
  return own_engine(o, path, arena, out);
}

// Defaults and ranges are written out here as text, while the handler enforces them from the
// constants at the top, so change both together.
static const char s_search_schema[] =
    R"({"type":"object","additionalProperties":false,"required":["path","pattern"],"properties":{)"
    R"("path":{"type":"string","description":"File or directory to search."},)"
    R"("pattern":{"type":"string","description":"POSIX extended regular expression.","examples":["morvek_tools_dispatch","^static const morvek_tool_def_t","TODO|FIXME"]},)"
    R"("file_pattern":{"type":"string","description":"Shell wildcard for file names: without '/' matched against the base name, with '/' against the path relative to 'path' ('**' is not special)."},)"
    R"("recursive":{"type":"boolean","default":true,"description":"Descend into subdirectories."},)"
    R"("case_sensitive":{"type":"boolean","default":true,"description":"Match case exactly."},)"
    R"("match_mode":{"type":"string","enum":["exact","regex"],"default":"regex","description":"'exact' treats the pattern as literal text."},)"
    R"("literal":{"type":"boolean","default":false,"description":"Older form of match_mode: true means exact; used only without match_mode."},)"
    R"("multiline":{"type":"boolean","default":false,"description":"Let matches span line boundaries."},)"
    R"("max_results":{"type":"number","default":500,"description":"Most matches (or files with files_with_matches) to report, 1..5000."},)"
    R"("max_lines_context":{"type":"number","default":0,"description":"Context lines on both sides of each match, 0..20."},)"
    R"("before_context":{"type":"number","description":"Context lines before each match (default max_lines_context), 0..20."},)"
    R"("after_context":{"type":"number","description":"Context lines after each match (default max_lines_context), 0..20."},)"
    R"("count_only":{"type":"boolean","default":false,"description":"Report path:count per file."},)"
    R"("files_with_matches":{"type":"boolean","default":false,"description":"Report only the paths of matching files; count_only wins when both are set."}}})";

// Initialized by position, so the values must keep the order of the fields in morvek_tool_def_t.
const morvek_tool_def_t morvek_search_files_tool = {
    "search_files",
    "Search files for lines matching a POSIX extended regular expression.  Related: glob (path patterns only), "
    "repository_map (symbol ranking), regex_test (pattern dry-run on inline text).",
    s_search_schema, search_files_handler, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0,
    "read", 0};

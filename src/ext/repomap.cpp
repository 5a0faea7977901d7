// Repository map builder: collects declarations (workspace-symbol rows,
// Universal Ctags, or a walk with per-language line matchers), drops what
// .gitignore names, ranks by query words and file age, and formats within a
// byte budget. Only the ctags look-up outlives a call; every result is in the
// caller's arena, and a failure only ever shrinks the map.
#include "ext/repomap.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/core/thread.h"
#include "runtime/json/json.h"
#include "runtime/platform/sys.h"
#include "runtime/proc/proc.h"
#include "runtime/text/wildmatch.h"

namespace {

// Turns a source tree into a short ranked list of declarations. morvek_repomap_build owns the
// flow: it allocates one array of kMax entries, fills it from symbol rows, lets
// morvek_repomap_collect append ctags results or walked lines, scores the entries and formats the
// best ones. The collecting steps share that array and a running count, and stop adding when the
// count reaches kMax. Entry strings live in the caller's arena, so they outlast the scratch data
// they were taken from. Scoring has to come before formatting, which picks lines by score.
constexpr size_t kMax = MORVEK_REPOMAP_MAX_ENTRIES;
constexpr size_t kPieceMax = 511;      // bytes of a source line looked at as one line
constexpr size_t kWalkTextMax = 79;    // bytes of a walked line shown
constexpr size_t kTagTextMax = 255;    // bytes of a ctags name and signature
constexpr size_t kNameMax = 1023;      // a walked path or a ctags candidate
// Longer .gitignore lines are cut here before trimming, and the pattern may then be cut again to
// MORVEK_REPOMAP_PATTERN_MAX.
constexpr size_t kIgnoreLineMax = 259;
constexpr size_t kBinaryProbe = 512;
constexpr size_t kLineCap = 2048;      // a formatted line, its terminator included

// ---- Small text tests ---------------------------------------------------------

bool starts(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

template <size_t N>
bool starts_any(const char *s, const char *const (&prefixes)[N]) {
  for (const char *p : prefixes)
    if (starts(s, p)) return true;
  return false;
}

template <size_t N>
bool contains_any(const char *s, const char *const (&needles)[N]) {
  for (const char *n : needles)
    if (strstr(s, n)) return true;
  return false;
}

const char *skip_blanks(const char *s) {
  while (*s == ' ' || *s == '\t') s++;
  return s;
}

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// ---- Universal Ctags ----------------------------------------------------------------

morvek_once_t s_ctags_once = MORVEK_ONCE_INIT;
// Written only by look_for_ctags under s_ctags_once, so it and the path below should be read after
// morvek_repomap_have_ctags has run.
int s_ctags_found = -1;  // -1 not looked for, 0 absent, 1 present
char s_ctags_path[kNameMax + 1];

// on_tag_line depends on these options: JSON gives one object per line, and in the fields option n
// adds the line number and S the signature. The first word is only the program's own name; the
// path to run is passed separately.
const char *const s_ctags_argv[] = {"ctags",
                                    "-R",
                                    "--output-format=json",
                                    "--fields=+nS",
                                    "--exclude=node_modules",
                                    "--exclude=.git",
                                    "--exclude=dist",
                                    "--exclude=build",
                                    "--exclude=target",
                                    "--exclude=vendor",
                                    "--exclude=__pycache__",
                                    "--exclude=.cache",
                                    "--exclude=.next",
                                    "--exclude=.nuxt",
                                    "--exclude=coverage",
                                    "--exclude=.venv",
                                    "--exclude=venv",
                                    ".",
                                    nullptr};

// Runs the candidate with --version, because other programs installed as ctags do not offer the
// JSON output this builder reads.
bool is_universal_ctags(const char *path) {
  morvek_sys_stat_t st;
  if (morvek_sys_stat(path, &st) != 0 || !st.is_file || access(path, X_OK) != 0) return false;
  char out[256];
  const char *argv[] = {"ctags", "--version", nullptr};
  if (morvek_sys_run_capture(path, const_cast<char *const *>(argv), out, sizeof out, nullptr) < 0) return false;
  return strstr(out, "Universal Ctags") != nullptr;
}

// Tries two fixed places and then the folders of PATH, and stops at the first match. The flag is
// set to 0 first, so leaving early at any point means "absent".
void look_for_ctags() {
  s_ctags_found = 0;
  auto take = [](const char *candidate) {
    // The length is tested before the program is run, so a candidate that passes fits s_ctags_path
    // with its terminator.
    if (strlen(candidate) > kNameMax || !is_universal_ctags(candidate)) return false;
    memcpy(s_ctags_path, candidate, strlen(candidate) + 1);
    s_ctags_found = 1;
    return true;
  };
  if (take("/usr/local/bin/ctags") || take("/usr/bin/ctags")) return;
  const char *env = getenv("PATH");
  if (!env) return;
  std::string_view path(env, strnlen(env, 4095));
  while (!path.empty()) {
    size_t colon = path.find(':');
    // For "/opt/bin::/bin" the loop yields "/opt/bin", an empty part that is skipped, and "/bin".
    // Without a colon, substr takes the rest and the path becomes empty, which ends the loop.
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/ctags";
    if (take(candidate.c_str())) return;
  }
}

// State handed to on_tag_line through its user pointer. The entries and the count belong to the
// caller; added counts only what this run contributed.
struct tag_reader {
  morvek_arena_t *arena;
  morvek_arena_t *scratch;  // emptied for every line
  morvek_repomap_entry_t *entries;
  size_t *count;
  int added;
};

// Stores one ctags row. A line that is no JSON object, fails to parse or lacks a path or name adds
// nothing and returns 0 like a stored one, so a bad line costs only itself; 1 is returned once the
// array is full.
int on_tag_line(const char *line, size_t len, void *user) {
  auto *r = static_cast<tag_reader *>(user);
  if (*r->count >= kMax) return 1;
  if (len == 0 || line[0] != '{') return 0;
  // The parsed strings live in the scratch arena and vanish at the next line, which is why the
  // path and text are copied into the result arena below.
  morvek_arena_reset(r->scratch);
  const morvek_json_value_t *root = nullptr;
  if (morvek_json_parse(line, len, r->scratch, &root) != 0) return 0;
  const char *path = morvek_json_as_string(morvek_json_object_get(root, "path"), nullptr);
  const char *name = morvek_json_as_string(morvek_json_object_get(root, "name"), nullptr);
  if (!path || !name) return 0;
  const char *sig = morvek_json_as_string(morvek_json_object_get(root, "signature"), nullptr);
  // Name "add" with signature "(int a)" becomes "add(int a)". The signature is optional, and the
  // joined text is cut at 255 bytes.
  std::string text(name);
  if (sig) text += sig;
  if (text.size() > kTagTextMax) text.resize(kTagTextMax);
  int64_t ln = morvek_json_as_int(morvek_json_object_get(root, "line"), 0);
  morvek_repomap_entry_t e{};
  e.path = morvek_arena_strdup(r->arena, path);
  e.text = morvek_arena_strndup(r->arena, text.data(), text.size());
  if (!e.path || !e.text) return 0;
  // A line number that is missing, negative or too large for an int becomes 0, so the cast cannot
  // overflow.
  e.line = ln > 0 && ln <= INT32_MAX ? static_cast<int>(ln) : 0;
  r->entries[(*r->count)++] = e;
  r->added++;
  return 0;
}

// ---- Source walk --------------------------------------------------------------------

struct matcher_row {
  // Compared with the last dot of a file name and what follows it, in exact case: "A.C" finds no
  // row for ".c".
  const char *ext;
  morvek_repomap_matcher_fn fn;
};

// An extension without a row here is not opened by the walk, so a new language needs both a
// matcher and its extensions in this table.
const matcher_row s_matchers[] = {
    {".c", morvek_repomap_match_c},          {".h", morvek_repomap_match_c},
    {".cpp", morvek_repomap_match_cpp},      {".cc", morvek_repomap_match_cpp},
    {".cxx", morvek_repomap_match_cpp},      {".hpp", morvek_repomap_match_cpp},
    {".hxx", morvek_repomap_match_cpp},      {".hh", morvek_repomap_match_cpp},
    {".py", morvek_repomap_match_python},    {".go", morvek_repomap_match_go},
    {".js", morvek_repomap_match_js},        {".ts", morvek_repomap_match_js},
    {".jsx", morvek_repomap_match_js},       {".tsx", morvek_repomap_match_js},
    {".mjs", morvek_repomap_match_js},       {".cjs", morvek_repomap_match_js},
    {".rs", morvek_repomap_match_rust},      {".java", morvek_repomap_match_java},
    {".rb", morvek_repomap_match_ruby},      {".cs", morvek_repomap_match_csharp},
    {".php", morvek_repomap_match_php},      {".swift", morvek_repomap_match_swift},
    {".kt", morvek_repomap_match_kotlin},    {".kts", morvek_repomap_match_kotlin},
    {".sh", morvek_repomap_match_shell},     {".bash", morvek_repomap_match_shell},
};

// State of one walk, shared by its recursive folder calls. It borrows the array, the count and the
// ignore list; the data buffer is reused from file to file.
struct walker {
  const morvek_repomap_ignore_t *ignore;
  morvek_arena_t *arena;
  morvek_repomap_entry_t *entries;
  size_t *count;
  size_t added = 0;
  bool stopped = false;
  std::string data;  // the file being read

  // An interrupt is remembered in stopped, so the outer folder calls also end, even if a later
  // check no longer reports it.
  bool full() {
    if (*count >= kMax) return true;
    if (morvek_intr_check()) stopped = true;
    return stopped;
  }

  // Whole file up to its stat'ed size, which is at most 1 MiB.
  bool load(const char *path, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The buffer is sized for the whole file and cut back to the bytes actually read. A read error
    // therefore still leaves the part already loaded to be matched.
    data.resize(size);
    size_t got = 0;
    while (got < size) {
      ssize_t n = read(fd, &data[got], size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    data.resize(got);
    return true;
  }

  // Adds the matching lines of one file. Size is tested before loading, and a NUL in the first 512
  // bytes marks the file as binary and skips it.
  void file(const char *path, morvek_repomap_matcher_fn match) {
    morvek_sys_stat_t st;
    if (morvek_sys_stat(path, &st) != 0 || st.size > MORVEK_REPOMAP_FILE_MAX || !load(path, st.size)) return;
    if (memchr(data.data(), '\0', data.size() < kBinaryProbe ? data.size() : kBinaryProbe)) return;
    char piece[kPieceMax + 1];
    int line_no = 0;
    // Lines are looked at in pieces of at most 511 bytes, each counting as a line.
    for (size_t at = 0; at < data.size() && *count < kMax;) {
      // A line of 600 bytes including its LF is taken as 511 and 89 bytes and advances line_no by
      // 2, so numbers after such a line are higher than an editor shows.
      size_t room = data.size() - at < kPieceMax ? data.size() - at : kPieceMax;
      const char *nl = static_cast<const char *>(memchr(data.data() + at, '\n', room));
      size_t n = nl ? static_cast<size_t>(nl - (data.data() + at)) + 1 : room;
      memcpy(piece, data.data() + at, n);
      piece[n] = '\0';
      at += n;
      line_no++;
      // A NUL beyond the probed bytes can end the piece early, so its length is measured again
      // before the trailing blanks are trimmed.
      n = strlen(piece);
      while (n > 0 && (piece[n - 1] == ' ' || piece[n - 1] == '\t' || piece[n - 1] == '\r' || piece[n - 1] == '\n'))
        n--;
      piece[n] = '\0';
      if (!match(piece)) continue;
      morvek_repomap_entry_t e{};
      e.path = morvek_arena_strdup(arena, path);
      // Matching uses the trimmed piece of up to 511 bytes, but only its first 79 are kept for
      // display.
      e.text = morvek_arena_strndup(arena, piece, n < kWalkTextMax ? n : kWalkTextMax);
      // When the arena fails the rest of this file is given up; entries stored earlier stay.
      if (!e.path || !e.text) return;
      e.line = line_no;
      entries[(*count)++] = e;
      added++;
    }
  }

  // Walks one folder depth first. The start folder has depth 0, and a folder at
  // MORVEK_REPOMAP_WALK_DEPTH is not opened.
  void folder(const char *dir_path, int depth) {
    if (depth >= MORVEK_REPOMAP_WALK_DEPTH || full()) return;
    morvek_sys_dir_t *dir = morvek_sys_opendir(dir_path);
    if (!dir) return;
    while (const morvek_sys_dirent_t *d = morvek_sys_readdir(dir)) {
      if (full()) break;
      const char *name = d->name;
      // The dot test skips hidden names and also "." and "..", without which the recursion would
      // revisit the same folders.
      if (name[0] == '.' || strcmp(name, "node_modules") == 0 || strcmp(name, "build") == 0) continue;
      // The bare name is enough here, since the folders above it were tested before the walk
      // entered them.
      if (ignore && morvek_repomap_ignored(ignore, name)) continue;
      // Links are not followed, so a link back to a parent folder cannot make the walk go round.
      if (d->is_symlink) continue;
      char full_name[kNameMax + 1];
      int len = snprintf(full_name, sizeof full_name, "%s/%s", dir_path, name);
      // A path that does not fit is skipped, because its cut form could name a different file.
      if (len < 0 || static_cast<size_t>(len) >= sizeof full_name) continue;
      if (d->is_dir) {
        folder(full_name, depth + 1);
      } else if (d->is_file) {
        if (morvek_repomap_matcher_fn m = morvek_repomap_matcher_for(name)) file(full_name, m);
      }
    }
    morvek_sys_closedir(dir);
  }
};

// Removes entries [from, count) that .gitignore names, each replaced by the last.
void drop_ignored(const morvek_repomap_ignore_t *ignore, morvek_repomap_entry_t *entries, size_t from, size_t *count) {
  // After a removal i stays where it is, because the entry moved in from the end has not been
  // tested yet. With A, x, B and x ignored, B moves to the second place and is tested next.
  // Entries before from are left alone.
  for (size_t i = from; i < *count;) {
    if (entries[i].path && morvek_repomap_ignored(ignore, entries[i].path)) {
      entries[i] = entries[--*count];
      entries[*count] = morvek_repomap_entry_t{};
    } else {
      i++;
    }
  }
}

// "" in the arena, or the literal when the arena fails.
const char *empty_text(morvek_arena_t *arena) {
  // Callers can rely on a non-null result, even without an arena.
  const char *s = arena ? morvek_arena_strdup(arena, "") : nullptr;
  return s ? s : "";
}

}  // namespace

// ---- Matchers ---------------------------------------------------------------------------

bool morvek_repomap_match_c(const char *line) { return is_lower(line[0]) && strchr(line, '('); }

// Adds type, namespace and template lines to the C rule, which wants a lower-case first byte and a
// "(" somewhere. The prefixes must start the line, so indented members do not match.
bool morvek_repomap_match_cpp(const char *line) {
  static const char *const s_starts[] = {"class ", "struct ", "namespace ", "template<", "template "};
  return morvek_repomap_match_c(line) || starts_any(line, s_starts);
}

// Leading blanks are not skipped, so functions and classes at the left margin match and indented
// methods do not.
bool morvek_repomap_match_python(const char *line) {
  static const char *const s_starts[] = {"def ", "class ", "async def "};
  return starts_any(line, s_starts);
}

bool morvek_repomap_match_go(const char *line) { return starts(line, "func "); }

bool morvek_repomap_match_js(const char *line) {
  // The last prefix has no trailing space, so "export default function(" without a name matches as
  // well.
  static const char *const s_starts[] = {"function ", "class ", "export function ", "export class ",
                                         "export default function"};
  return starts_any(line, s_starts);
}

bool morvek_repomap_match_rust(const char *line) {
  static const char *const s_starts[] = {"pub fn ", "fn ", "pub struct ", "struct ", "impl "};
  return starts_any(line, s_starts);
}

// A line with an access word also needs a sign of a declaration: "private int add(int a)" passes
// through its "(", while "private int x;" is left out. Lines without such a word must start with
// the type keyword itself.
bool morvek_repomap_match_java(const char *line) {
  static const char *const s_mods[] = {"public ", "private ", "protected "};
  static const char *const s_inside[] = {"(", " class ", " interface ", " enum "};
  static const char *const s_starts[] = {"class ", "interface ", "enum ", "@interface "};
  const char *s = skip_blanks(line);
  if (starts_any(s, s_mods)) return contains_any(s, s_inside);
  return starts_any(s, s_starts);
}

// Blanks are skipped first, so methods nested in a class or module are found too.
bool morvek_repomap_match_ruby(const char *line) {
  static const char *const s_starts[] = {"def ", "class ", "module "};
  return starts_any(skip_blanks(line), s_starts);
}

// Works as the Java rule does, with its own modifiers. "static int Add(int a)" passes through the
// "(", and "internal class A" through " class ".
bool morvek_repomap_match_csharp(const char *line) {
  static const char *const s_mods[] = {"public ", "private ", "protected ", "internal ", "static "};
  static const char *const s_inside[] = {"(", " class ", " interface ", " struct ", " enum "};
  static const char *const s_starts[] = {"class ", "interface ", "namespace ", "enum "};
  const char *s = skip_blanks(line);
  if (starts_any(s, s_mods)) return contains_any(s, s_inside);
  return starts_any(s, s_starts);
}

// The modifier combinations are spelled out, so a line matches only with the words in exactly this
// order and with single spaces.
bool morvek_repomap_match_php(const char *line) {
  static const char *const s_starts[] = {"function ",
                                         "class ",
                                         "interface ",
                                         "abstract class ",
                                         "trait ",
                                         "public function ",
                                         "private function ",
                                         "protected function ",
                                         "public static function ",
                                         "private static function ",
                                         "protected static function "};
  return starts_any(skip_blanks(line), s_starts);
}

// A modifier counts only in the combinations listed: "public func " and "public class " match,
// while "public enum " does not.
bool morvek_repomap_match_swift(const char *line) {
  static const char *const s_starts[] = {"func ",        "class ",         "struct ",      "protocol ",
                                         "extension ",   "enum ",          "public func ", "private func ",
                                         "internal func ", "override func ", "open func ",   "public class ",
                                         "public struct ", "public protocol "};
  return starts_any(skip_blanks(line), s_starts);
}

bool morvek_repomap_match_kotlin(const char *line) {
  static const char *const s_starts[] = {"fun ",           "class ",       "interface ",   "object ",
                                         "data class ",    "sealed class ", "abstract class ", "enum class ",
                                         "public fun ",    "private fun ",  "override fun "};
  return starts_any(skip_blanks(line), s_starts);
}

// Accepts "function name" and "name()". The parentheses must follow the name directly, so "name
// ()" does not match.
bool morvek_repomap_match_shell(const char *line) {
  if (starts(line, "function ")) return true;
  unsigned char c = static_cast<unsigned char>(line[0]);
  if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return false;
  size_t i = 1;
  while (is_word_byte(static_cast<unsigned char>(line[i]))) i++;
  // line[i + 1] is read only when line[i] is "(", so the test cannot run past the terminator.
  return line[i] == '(' && line[i + 1] == ')';
}

morvek_repomap_matcher_fn morvek_repomap_matcher_for(const char *file_name) {
  // Only the last dot counts, so "a.test.ts" is looked up as ".ts". A name without a dot has no
  // matcher.
  const char *dot = file_name ? strrchr(file_name, '.') : nullptr;
  if (!dot) return nullptr;
  for (const matcher_row &r : s_matchers)
    if (strcmp(dot, r.ext) == 0) return r.fn;
  return nullptr;
}

// ---- .gitignore -----------------------------------------------------------------------------

void morvek_repomap_read_ignore(const char *path, morvek_repomap_ignore_t *out) {
  if (!out) return;
  // The count is cleared before the open, so a missing file gives an empty list and not the
  // previous content.
  out->count = 0;
  FILE *f = path ? fopen(path, "re") : nullptr;
  if (!f) return;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t got;
  // The count is tested before getline, so no line is read once the pattern array is full.
  while (out->count < MORVEK_REPOMAP_MAX_PATTERNS && (got = getline(&line, &cap, f)) >= 0) {
    size_t n = static_cast<size_t>(got) < kIgnoreLineMax ? static_cast<size_t>(got) : kIgnoreLineMax;
    while (n > 0 && static_cast<unsigned char>(line[n - 1]) <= 32) n--;
    if (n == 0 || line[0] == '!' || line[0] == '#') continue;
    // "build/" is stored as "build", since names are later compared without a slash. A lone "/"
    // becomes empty and is skipped.
    if (line[n - 1] == '/') n--;
    if (n == 0) continue;
    if (n > MORVEK_REPOMAP_PATTERN_MAX) n = MORVEK_REPOMAP_PATTERN_MAX;
    memcpy(out->pattern[out->count], line, n);
    out->pattern[out->count][n] = '\0';
    out->count++;
  }
  // getline may have allocated the buffer even when it read nothing, so it is freed whatever ended
  // the loop.
  free(line);
  fclose(f);
}

// Tests each part of the path by itself. "./src/build/x.c" with pattern "build" passes "src",
// matches at "build" and returns true, so an ignored folder also covers what lies below it.
bool morvek_repomap_ignored(const morvek_repomap_ignore_t *ignore, const char *path) {
  if (!ignore || !path || ignore->count == 0) return false;
  std::string_view rest(path);
  if (rest.substr(0, 2) == "./") rest.remove_prefix(2);
  char part[kNameMax + 1];
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view p = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty parts come from a leading or doubled slash and carry no name to test.
    if (p.empty() || p.size() > kNameMax) continue;
    memcpy(part, p.data(), p.size());
    part[p.size()] = '\0';
    for (int i = 0; i < ignore->count; i++) {
      const char *pat = ignore->pattern[i];
      // Path parts hold no slash, so the text up to the pattern's first slash is dropped: "/dist"
      // is matched as "dist".
      if (const char *slash_in = strchr(pat, '/')) pat = slash_in + 1;
      if (morvek_wildmatch_match(pat, part, MORVEK_WILDMATCH_NOESCAPE) == MORVEK_WILDMATCH_MATCH) return true;
    }
  }
  return false;
}

// ---- Collecting ---------------------------------------------------------------------------------

bool morvek_repomap_have_ctags(void) {
  // The first caller does the search, which may start programs; callers on other threads wait for
  // it and then read the finished result.
  morvek_thread_once(&s_ctags_once, look_for_ctags);
  return s_ctags_found == 1;
}

// The pointer refers to a static buffer, so it stays valid after the call and must not be freed.
const char *morvek_repomap_ctags_path(void) { return morvek_repomap_have_ctags() ? s_ctags_path : nullptr; }

const char *const *morvek_repomap_ctags_argv(void) { return s_ctags_argv; }

// Runs the program and returns how many entries it added, or -1 when the arguments are bad or it
// cannot start. Rows are stored as lines arrive, not after the program ends.
int morvek_repomap_run_ctags(const char *program, morvek_arena_t *arena, morvek_repomap_entry_t *entries,
                             size_t *count) {
  if (!program || !arena || !entries || !count) return -1;
  // Separate from the result arena because on_tag_line empties it for each line, which would
  // otherwise destroy the entries. It must live until the collect call has returned.
  morvek_arena_t *scratch = morvek_arena_new(0);
  if (!scratch) return -1;
  morvek_spawn_opts_t so{MORVEK_STDERR_NULL, nullptr, nullptr};
  morvek_proc_t *proc = nullptr;
  if (morvek_sys_spawn(program, const_cast<char *const *>(s_ctags_argv), false, &so, &proc) != 0) {
    morvek_arena_free(scratch);
    return -1;
  }
  tag_reader r{arena, scratch, entries, count, 0};
  morvek_collect_opts_t co{};
  co.capacity = 0;
  co.timeout_ms = MORVEK_REPOMAP_CTAGS_TIMEOUT_MS;
  co.poll_interrupt = true;
  co.on_line = on_tag_line;
  co.user_data = &r;
  uint64_t len = 0;
  int exit_code = 0;
  // The result and the exit code are not examined: entries stored before a timeout, an interrupt
  // or a failure stay and are counted.
  morvek_sys_proc_collect(proc, &co, nullptr, &len, &exit_code);
  morvek_arena_free(scratch);
  return r.added;
}

size_t morvek_repomap_walk(const morvek_repomap_ignore_t *ignore, morvek_arena_t *arena,
                           morvek_repomap_entry_t *entries, size_t *count) {
  if (!arena || !entries || !count) return 0;
  // The paths start with "./" because the walk begins at ".", and morvek_repomap_ignored strips
  // that prefix again.
  walker w{ignore, arena, entries, count, 0, false, {}};
  w.folder(".", 0);
  return w.added;
}

int morvek_repomap_collect(morvek_arena_t *arena, morvek_repomap_entry_t *entries, size_t *count) {
  // The array must have room for kMax entries whatever the count is, since the collectors test
  // only against that limit.
  if (!arena || !entries || !count || *count > kMax) return 0;
  auto *ignore = static_cast<morvek_repomap_ignore_t *>(morvek_arena_alloc(arena, sizeof(morvek_repomap_ignore_t)));
  if (ignore) morvek_repomap_read_ignore("./.gitignore", ignore);
  // Marks where this call's entries begin, so rows the caller put in earlier are not filtered
  // below.
  const size_t from = *count;
  int added = 0;
  if (morvek_repomap_have_ctags()) added = morvek_repomap_run_ctags(s_ctags_path, arena, entries, count);
  // The walk is the fallback for a missing ctags, a failed start and a run that added nothing. A
  // single ctags entry is enough to leave it out.
  if (added <= 0) morvek_repomap_walk(ignore, arena, entries, count);
  // Ctags knows nothing of .gitignore: an entry goes when any part of its
  // path is ignored, as the walk skips ignored folders.
  if (ignore && ignore->count > 0) drop_ignored(ignore, entries, from, count);
  return 0;
}

size_t morvek_repomap_parse_lsp_rows(const char *rows, morvek_repomap_entry_t *entries, size_t count,
                                     morvek_arena_t *arena) {
  if (!rows || !entries || !arena) return count;
  char cwd[MORVEK_SYS_PATH_MAX];
  const bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
  const size_t cwd_len = have_cwd ? strlen(cwd) : 0;
  std::string_view all(rows);
  while (!all.empty() && count < kMax) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (line.empty()) continue;
    std::string_view fields[4];
    size_t at = 0;
    bool ok = true;
    for (auto &f : fields) {
      size_t tab = line.find('\t', at);
      if (tab == std::string_view::npos) {
        ok = false;
        break;
      }
      f = line.substr(at, tab - at);
      at = tab + 1;
    }
    // A row with fewer than four tabs is skipped. The name is whatever follows the fourth tab, so
    // it may itself contain tabs.
    if (!ok) continue;
    std::string_view path = fields[0], name = line.substr(at);
    if (path.empty() || path.size() > 4095 || name.empty() || name.size() > 255) continue;
    if (have_cwd) {
      bool root = cwd_len == 1 && cwd[0] == '/';
      // The byte after the prefix must be a slash or the end: with "/w" as working directory,
      // "/web/a.c" shares the prefix but is rejected. The root needs its own case because its
      // slash is already part of the prefix.
      bool below = path.substr(0, cwd_len) == std::string_view(cwd, cwd_len) &&
                   (path.size() == cwd_len || path[cwd_len] == '/' || (root && path[0] == '/'));
      if (!below) continue;
    }
    // The fields are views without a terminator, so each is copied into a string for strtol. Text
    // that is no number gives 0, which means no line or no prefix.
    long ln = strtol(std::string(fields[1]).c_str(), nullptr, 10);
    long kind = strtol(std::string(fields[3]).c_str(), nullptr, 10);
    const char *prefix = "";
    switch (kind) {
      case 5: prefix = "class "; break;
      case 6: prefix = "method "; break;
      case 11: prefix = "interface "; break;
      case 12: prefix = "fn "; break;
      case 13: prefix = "var "; break;
      case 14: prefix = "const "; break;
      case 22: prefix = "enum "; break;
      case 23: prefix = "struct "; break;
      default: break;
    }
    std::string text = std::string(prefix) + std::string(name);
    morvek_repomap_entry_t e{};
    e.path = morvek_arena_strndup(arena, path.data(), path.size());
    e.text = morvek_arena_strndup(arena, text.data(), text.size());
    // When the arena fails parsing stops, and the rows stored so far remain counted.
    if (!e.path || !e.text) break;
    e.line = ln > 0 && ln <= INT32_MAX ? static_cast<int>(ln) : 0;
    entries[count++] = e;
  }
  return count;
}

// ---- Ranking and formatting ---------------------------------------------------------------------

int morvek_repomap_word_score(const char *text, const char *query, int weight, int cap) {
  if (!text || !query) return 0;
  // Words are taken from the text and looked up whole in the query, in exact case. For text "fn
  // parse_rows" and query "fix parse_rows", "fn" is too short and "parse_rows" adds one weight;
  // the query "parse" alone would add nothing.
  const size_t qlen = strlen(query);
  int sum = 0;
  for (const char *p = text; *p;) {
    if (!is_word_byte(static_cast<unsigned char>(*p))) {
      p++;
      continue;
    }
    const char *run = p;
    while (is_word_byte(static_cast<unsigned char>(*p))) p++;
    // A long run counts as words of at most 127 bytes.
    for (const char *w = run; w < p;) {
      size_t wlen = static_cast<size_t>(p - w) < 127 ? static_cast<size_t>(p - w) : 127;
      std::string_view word(w, wlen);
      w += wlen;
      if (wlen < 3) continue;
      std::string_view q(query, qlen);
      // A hit inside a longer word does not end the search. For "parse" in "reparse parse" the hit
      // at 2 fails the left boundary, and the one at 8 counts.
      for (size_t at = q.find(word); at != std::string_view::npos; at = q.find(word, at + 1)) {
        bool before = at == 0 || !is_word_byte(static_cast<unsigned char>(q[at - 1]));
        bool after = at + wlen >= qlen || !is_word_byte(static_cast<unsigned char>(q[at + wlen]));
        if (before && after) {
          sum += weight;
          // The sum stops at the first value that reaches the cap. With weight 2 and cap 20 that
          // is after ten words, repeated ones included.
          if (sum >= cap) return sum;
          break;
        }
      }
    }
  }
  return sum;
}

// Overwrites each score with word hits plus an age bonus. Text gives at most 20, the path 10 and a
// fresh file 8, so 38 is the highest. Without a query only the age counts, and a now of 0 or less
// turns the age off.
void morvek_repomap_rank(morvek_repomap_entry_t *entries, size_t count, const char *query, int64_t now) {
  if (!entries) return;
  // Entries of one file share one stat.
  std::unordered_map<std::string_view, int64_t> mtimes;
  for (size_t i = 0; i < count; i++) {
    morvek_repomap_entry_t &e = entries[i];
    int score = 0;
    if (query) {
      score = morvek_repomap_word_score(e.text ? e.text : "", query, 2, 20) +
              morvek_repomap_word_score(e.path ? e.path : "", query, 1, 10);
    }
    if (now > 0 && e.path) {
      auto it = mtimes.find(e.path);
      if (it == mtimes.end()) {
        morvek_sys_stat_t st;
        // INT64_MIN records a failed stat, so a missing file is tried once and its entries get no
        // age bonus.
        it = mtimes.emplace(e.path, morvek_sys_stat(e.path, &st) == 0 ? st.mtime : INT64_MIN).first;
      }
      if (it->second != INT64_MIN) {
        double age = static_cast<double>(now - it->second) / 86400.0;
        // A file changed 259200 seconds ago has age 3.0 and gets 4. A time in the future gives a
        // negative age and counts as under one day.
        score += age < 1 ? 8 : age < 7 ? 4 : age < 30 ? 2 : 0;
      }
    }
    e.score = score;
  }
}

// Reorders the caller's array while it writes, so the entries shown end up at its front. Sorting
// only as far as lines fit saves ordering the ones that are never shown.
const char *morvek_repomap_format(morvek_arena_t *arena, morvek_repomap_entry_t *entries, size_t count,
                                  int32_t tokens) {
  static const char s_head[] = "<repo_context>\n```\n";
  static const char s_foot[] = "```\n</repo_context>\n";
  if (!arena || (!entries && count)) return empty_text(arena);
  // 100 tokens give 400 bytes. The opening text counts toward that and the closing text does not,
  // so the result may exceed the budget by the length of the closing text.
  const size_t budget = tokens >= 1 ? static_cast<size_t>(tokens) * 4 : size_t{MORVEK_REPOMAP_DEFAULT_BYTES};
  // Room for both fixed texts is added to the budget, so even a budget smaller than the opening
  // text holds a complete, empty block.
  char *out = static_cast<char *>(morvek_arena_alloc(arena, budget + sizeof s_head + sizeof s_foot));
  if (!out) return empty_text(arena);
  size_t used = sizeof s_head - 1;
  memcpy(out, s_head, used);
  char line[kLineCap];
  // Selection order: the highest score left (the earliest of equals) is
  // swapped into each position, as far as lines still fit.
  for (size_t pos = 0; pos < count; pos++) {
    size_t best = pos;
    // The strict comparison keeps the earlier of two equal scores in the current order.
    for (size_t j = pos + 1; j < count; j++)
      if (entries[j].score > entries[best].score) best = j;
    if (best != pos) {
      morvek_repomap_entry_t t = entries[pos];
      entries[pos] = entries[best];
      entries[best] = t;
    }
    const morvek_repomap_entry_t &e = entries[pos];
    int n = snprintf(line, sizeof line, "%s:%d:  %s\n", e.path ? e.path : "?", e.line, e.text ? e.text : "");
    if (n < 0) continue;
    size_t len = static_cast<size_t>(n);
    if (len >= sizeof line) {
      // A cut line keeps its line end, so the closing fence stays a line.
      len = sizeof line - 1;
      line[len - 1] = '\n';
    }
    // The first line that does not fit ends the list, even if a shorter one further down would
    // have fitted.
    if (used + len > budget) break;
    memcpy(out + used, line, len);
    used += len;
  }
  // The size includes the terminating NUL, which ends the returned string.
  memcpy(out + used, s_foot, sizeof s_foot);
  return out;
}

// ---- Building ------------------------------------------------------------------------------------

const char *morvek_repomap_build(morvek_arena_t *arena, const char *query, int32_t tokens, const char *rows) {
  // With no arena the result is a string literal, so callers must neither free nor change what
  // they get.
  if (!arena) return "";
  const int64_t now = static_cast<int64_t>(time(nullptr));
  // One array of the full size is taken up front, because the collectors never grow it and check
  // only against kMax.
  auto *entries =
      static_cast<morvek_repomap_entry_t *>(morvek_arena_calloc(arena, kMax * sizeof(morvek_repomap_entry_t)));
  if (!entries) return empty_text(arena);
  size_t count = 0;
  // Symbol rows go in first and keep their places; ctags or the walk then fills what is left, so
  // one declaration can appear from both sources.
  if (rows && *rows) count = morvek_repomap_parse_lsp_rows(rows, entries, count, arena);
  morvek_repomap_collect(arena, entries, &count);
  morvek_repomap_rank(entries, count, query, now);
  // Returns an empty string and not a block with nothing between its fences.
  if (count == 0) return empty_text(arena);
  return morvek_repomap_format(arena, entries, count, tokens);
}

const char *morvek_repomap_build_plain(morvek_arena_t *arena, const char *query, int32_t tokens) {
  return morvek_repomap_build(arena, query, tokens, nullptr);
}

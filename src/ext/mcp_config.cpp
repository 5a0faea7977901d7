// MCP server definitions: mcp.json under the account's home plus the
// "mcp.server." lines of the main configuration file, merged by name for
// start-up, and the editing operations behind the mcp commands. A save never
// writes through a planted link nor leaves a readable half-written file.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "ext/mcp.h"
#include "runtime/config/config.h"
#include "runtime/platform/atomic_file.h"
#include "runtime/platform/sys.h"

namespace {

// Collects server definitions into a fixed-size array whose strings live in the caller's arena. At
// start-up the JSON file is applied first and the configuration lines second, both finding entries
// by name, so a later source replaces a command, url or timeout and adds to the lists. The editing
// calls take another path: they read the JSON file strictly, change the array in memory, turn it
// back into text and replace the file. The two paths share the remembered file time, which loading
// records and a save clears so that the next change check notices the edit.
constexpr size_t kLoadMax = 65535;
// An edit writes the file back from what it read, so a file above this size is refused instead of
// being cut as at start-up.
constexpr size_t kEditMax = 1048576;
// Longer lines are skipped whole by load_lines, so a cut value never reaches a definition.
constexpr size_t kLineMax = 4095;

// Definitions loaded for the running servers, and mcp.json's remembered time.
morvek_arena_t *s_defs_arena = nullptr;
// Zero stands for "nothing remembered": an ordinary file time differs from it, so the next change
// check answers 1.
time_t s_stamp = 0;

// Sets errno and gives -1 in one expression, so error paths can return it directly.
int fail(int err) {
  errno = err;
  return -1;
}

// A null string counts as having no line break, which lets callers pass optional fields unchecked.
bool has_crlf(const char *s) { return s && strpbrk(s, "\r\n"); }

// Fixed 16-entry lists, made when the definition is.
bool def_init(morvek_arena_t *a, morvek_mcp_server_config_t *d) {
  *d = morvek_mcp_server_config_t{};
  // The full capacity is taken at once, so list_add and kv_add can store at the current count
  // without ever growing an array.
  auto list = [&](char ***p) {
    *p = static_cast<char **>(morvek_arena_calloc(a, MORVEK_MCP_LIST_MAX * sizeof(char *)));
    return *p != nullptr;
  };
  // The chain stops at the first failed allocation and leaves the definition half made, so a
  // caller must not use it after false.
  return list(&d->header_names) && list(&d->header_values) && list(&d->include) && list(&d->exclude) &&
         list(&d->env_names) && list(&d->env_values);
}

// Null or empty text and entries beyond the limit are dropped without an error. Duplicates are
// kept.
void list_add(morvek_arena_t *a, char **list, size_t *n, const char *text) {
  if (!text || !*text || *n >= MORVEK_MCP_LIST_MAX) return;
  // The count moves only once the copy exists, so the entries below it are never null.
  if (char *c = morvek_arena_strdup(a, text)) list[(*n)++] = c;
}

// An empty value is accepted but an empty name is not. A name given twice takes two places, since
// nothing here looks for an earlier one.
void kv_add(morvek_arena_t *a, char **names, char **values, size_t *n, const char *name, const char *value) {
  if (!name || !*name || !value || *n >= MORVEK_MCP_LIST_MAX) return;
  // Both copies are made before either is stored, so running out of memory cannot leave a name
  // without its value.
  char *k = morvek_arena_strdup(a, name), *v = morvek_arena_strdup(a, value);
  if (!k || !v) return;
  names[*n] = k;
  values[*n] = v;
  ++*n;
}

// Elements that are not strings are passed over, not treated as errors: ["a", 3, "b"] adds a and
// b.
void strings_of(morvek_arena_t *a, const morvek_json_value_t *arr, char **list, size_t *n) {
  if (!arr || arr->type != MORVEK_JSON_ARRAY) return;
  for (size_t i = 0; i < arr->array.count; i++)
    if (arr->array.items[i].type == MORVEK_JSON_STRING) list_add(a, list, n, arr->array.items[i].string.str);
}

// Works as strings_of does, but on an object: {"A": "1", "B": 2} adds only the pair A and 1,
// because the value of B is not a string.
void pairs_of(morvek_arena_t *a, const morvek_json_value_t *obj, char **names, char **values, size_t *n) {
  if (!obj || obj->type != MORVEK_JSON_OBJECT) return;
  for (size_t i = 0; i < obj->object.count; i++)
    if (obj->object.values[i].type == MORVEK_JSON_STRING)
      kv_add(a, names, values, n, obj->object.keys[i], obj->object.values[i].string.str);
}

// Null means absent or of another type. The pointer leads into the parsed document, so code that
// keeps the text makes its own copy.
const char *string_member(const morvek_json_value_t *o, const char *key) {
  const morvek_json_value_t *v = morvek_json_object_get(o, key);
  return v && v->type == MORVEK_JSON_STRING ? v->string.str : nullptr;
}

// A server element usable at all: a string name and a string command or url.
bool element_ok(const morvek_json_value_t *e) {
  // Only the types are tested, so an empty string still counts as present. This gate also lets
  // later code use the name without a null check.
  return e && e->type == MORVEK_JSON_OBJECT && string_member(e, "name") &&
         (string_member(e, "command") || string_member(e, "url"));
}

// Members of one element over a definition. `loose_timeout`: any number,
// truncated (start-up); else only an integer.
void apply_element(morvek_arena_t *a, const morvek_json_value_t *e, morvek_mcp_server_config_t *d,
                   bool loose_timeout) {
  // An absent member leaves the definition as it was. With two elements of one name at start-up,
  // the later command replaces the earlier one, while headers, env, include and exclude are added
  // behind those already held.
  if (const char *c = string_member(e, "command")) d->command = morvek_arena_strdup(a, c);
  if (const char *u = string_member(e, "url")) d->url = morvek_arena_strdup(a, u);
  const morvek_json_value_t *t = morvek_json_object_get(e, "timeout_ms");
  if (t && (t->type == MORVEK_JSON_INT || (loose_timeout && t->type == MORVEK_JSON_DOUBLE))) {
    // Both number types are compared as double, so the limit is applied before the narrowing cast
    // and a huge value cannot overflow int32_t.
    double v = t->type == MORVEK_JSON_INT ? static_cast<double>(t->integer) : t->number;
    // With loose_timeout 1500.9 becomes 1500, while 0.5 falls below 1 and leaves the timeout
    // unchanged. Values above the maximum are lowered to it.
    if (v >= 1) d->timeout_ms = v > double{MORVEK_MCP_TIMEOUT_MAX} ? int32_t{MORVEK_MCP_TIMEOUT_MAX} : static_cast<int32_t>(v);
  }
  pairs_of(a, morvek_json_object_get(e, "headers"), d->header_names, d->header_values, &d->header_count);
  pairs_of(a, morvek_json_object_get(e, "env"), d->env_names, d->env_values, &d->env_count);
  strings_of(a, morvek_json_object_get(e, "include"), d->include, &d->include_count);
  strings_of(a, morvek_json_object_get(e, "exclude"), d->exclude, &d->exclude_count);
}

// The definition of that name, made when new (NULL at the limit).
morvek_mcp_server_config_t *slot(morvek_arena_t *a, morvek_mcp_server_config_t *defs, size_t *n, size_t cap,
                                 std::string_view name) {
  // The search comes before the limit test, so an existing server can still be changed when the
  // array is full.
  for (size_t i = 0; i < *n; i++)
    if (defs[i].name && name == defs[i].name) return &defs[i];
  // The count is raised only after the name has been stored. A failure on the way leaves the count
  // alone, and the next new name starts over in the same place.
  if (*n >= cap || !def_init(a, &defs[*n])) return nullptr;
  defs[*n].name = morvek_arena_strndup(a, name.data(), name.size());
  if (!defs[*n].name) return nullptr;
  return &defs[(*n)++];
}

// Up to `max` bytes of a regular file; -1 when it cannot be opened or read
// (errno kept), else the byte count. *text is malloc'ed and NUL-terminated.
long read_prefix(const char *path, size_t max, char **text) {
  *text = nullptr;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type test below then
  // turns such a file away.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  // The test is made on the open descriptor, not on the path, so it holds for the very file that
  // is read.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(EIO);
  }
  // The extra byte is for the closing NUL, which is needed even when max bytes arrive.
  char *buf = static_cast<char *>(malloc(max + 1));
  if (!buf) {
    close(fd);
    return fail(ENOMEM);
  }
  size_t got = 0;
  // One read may return less than was asked for, so the loop goes on until the end of the file or
  // until max bytes are held.
  while (got < max) {
    ssize_t r = read(fd, buf + got, max - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // free and close may change errno, so the cause of the failed read is put aside first.
      int saved = errno;
      free(buf);
      close(fd);
      return fail(saved);
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  buf[got] = '\0';
  *text = buf;
  // A result equal to max does not tell whether more bytes follow. A caller that must know asks
  // for one byte more than it accepts.
  return static_cast<long>(got);
}

// One "mcp.server." line over the definitions.
void apply_line(morvek_arena_t *a, std::string_view line, morvek_mcp_server_config_t *defs, size_t *n, size_t cap) {
  // For a line of blanks find_first_not_of gives npos. The min turns that into the line's length,
  // so substr yields an empty view instead of throwing.
  line = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
  // Eleven is the length of "mcp.server.". The comparison also fails quietly on shorter lines.
  if (line.empty() || line[0] == '#' || line.substr(0, 11) != "mcp.server.") return;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  // The prefix holds no '=', so eq is at least 11 and the subtraction cannot wrap. Only the first
  // '=' splits the line, and a value may contain more of them.
  std::string_view key = line.substr(11, eq - 11);
  // For a key of blanks npos + 1 wraps to 0, which gives an empty key.
  key = key.substr(0, key.find_last_not_of(" \t") + 1);
  std::string_view value = line.substr(eq + 1);
  value = value.substr(std::min(value.size(), value.find_first_not_of(" \t")));
  // The carriage return is trimmed as well, so files with CRLF line ends give the same values.
  size_t end = value.find_last_not_of(" \t\r\n");
  value = end == std::string_view::npos ? std::string_view{} : value.substr(0, end + 1);
  // The first dot ends the server name. "mcp.server.docs.env.A.B = x" gives the name docs and the
  // rest ".env.A.B", hence the variable A.B. A name that itself contains a dot cannot be reached
  // from these lines.
  size_t dot = key.find('.');
  std::string_view name = key.substr(0, dot);
  if (name.empty()) return;
  // The entry is made before the rest of the key is understood, so a line with an unknown key also
  // takes a place. Entries left without a command and url are removed at the end of
  // morvek_mcp_config_load.
  morvek_mcp_server_config_t *d = slot(a, defs, n, cap, name);
  if (!d) return;
  std::string_view rest = dot == std::string_view::npos ? std::string_view{} : key.substr(dot);
  // The view is not NUL-terminated, while strtoll, the word splitter and kv_add need a C string.
  char *val = morvek_arena_strndup(a, value.data(), value.size());
  if (!val) return;
  if (dot == std::string_view::npos) {
    // An empty value does not clear what mcp.json gave; it is ignored, and so is an empty url
    // below.
    if (*val) d->command = val;
  } else if (rest == ".url") {
    if (*val) d->url = val;
  } else if (rest == ".timeout_ms") {
    char *e = nullptr;
    errno = 0;
    long long v = strtoll(val, &e, 10);
    // The first character must be a digit, which rules out a sign and an empty value. The end
    // pointer rejects "30s", errno catches overflow, and 0 is ignored like the rest.
    if (*val >= '0' && *val <= '9' && e && !*e && errno == 0 && v > 0)
      d->timeout_ms = v > MORVEK_MCP_TIMEOUT_MAX ? MORVEK_MCP_TIMEOUT_MAX : static_cast<int32_t>(v);
  } else if (rest == ".include" || rest == ".exclude") {
    char **list = rest == ".include" ? d->include : d->exclude;
    size_t *count = rest == ".include" ? &d->include_count : &d->exclude_count;
    char *words[MORVEK_MCP_LIST_MAX];
    size_t nw = morvek_mcp_split_words(a, val, words, MORVEK_MCP_LIST_MAX);
    // The words join those already taken from mcp.json. list_add applies the limit to the total,
    // so the ones that come last are dropped.
    for (size_t i = 0; i < nw; i++) list_add(a, list, count, words[i]);
  } else if (rest.substr(0, 8) == ".header." && rest.size() > 8) {
    // The size test above guarantees at least one character after the prefix. The std::string
    // supplies the NUL that the view lacks, and kv_add makes the lasting copy.
    std::string hn(rest.substr(8));
    kv_add(a, d->header_names, d->header_values, &d->header_count, hn.c_str(), val);
  } else if (rest.substr(0, 5) == ".env." && rest.size() > 5) {
    std::string en(rest.substr(5));
    kv_add(a, d->env_names, d->env_values, &d->env_count, en.c_str(), val);
  }
}

void load_json(morvek_arena_t *a, const char *path, morvek_mcp_server_config_t *defs, size_t *n, size_t cap) {
  struct stat st;
  if (stat(path, &st) != 0) return;  // a missing file says nothing
  // The time is taken before the content is read, so a write during the read shows up as a newer
  // time at the next check. It is kept even if the file proves unusable, so a broken file is not
  // reported as changed again until it is touched.
  s_stamp = st.st_mtime;
  char *text = nullptr;
  long got = read_prefix(path, kLoadMax, &text);
  // The message does not stop the load; the bytes that were read still go to the parser.
  if (got == static_cast<long>(kLoadMax))
    fprintf(stderr, "[mcp] config file truncated at %zu bytes: %s\n", kLoadMax, path);
  const morvek_json_value_t *root = nullptr;
  const morvek_json_value_t *servers = nullptr;
  // The text is null after a failed read, so the length test must come first.
  if (got >= 0 && morvek_json_parse(text, static_cast<size_t>(got), a, &root) == 0)
    servers = morvek_json_object_get(root, "servers");
  free(text);
  if (!servers || servers->type != MORVEK_JSON_ARRAY) {
    fprintf(stderr, "[mcp] config file ignored (unreadable, not valid JSON or no \"servers\" array): %s\n", path);
    return;
  }
  for (size_t i = 0; i < servers->array.count; i++) {
    const morvek_json_value_t *e = &servers->array.items[i];
    // One unusable element is skipped without spoiling its neighbours. The editing calls apply the
    // same test.
    if (!element_ok(e)) continue;
    // When the array is full a new name is skipped, but the loop goes on, because a later element
    // may still refer to a server already held.
    morvek_mcp_server_config_t *d = slot(a, defs, n, cap, string_member(e, "name"));
    if (d) apply_element(a, e, d, true);
  }
}

void load_lines(morvek_arena_t *a, morvek_mcp_server_config_t *defs, size_t *n, size_t cap) {
  const char *path = morvek_config_path();
  char *text = nullptr;
  size_t len = 0;
  // The reader refuses a file of another user or writable by others: a
  // planted file must not choose what we run.
  if (!path || morvek_config_read_file(path, &text, &len) != 0 || !text) return;
  std::string_view all(text, len);
  // Each turn removes one line with its newline, and a last line without one empties the view.
  // "a\nb" gives a, then b.
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    if (line.size() <= kLineMax) apply_line(a, line, defs, n, cap);
  }
  free(text);
}

// Whole mcp.json for editing. 0 with the parsed root (NULL: no entries), or
// -1 with errno.
int read_for_edit(morvek_arena_t *a, const char *path, const morvek_json_value_t **servers) {
  *servers = nullptr;
  struct stat st;
  // A missing or empty file succeeds with no entries, so that the first add can create it.
  if (stat(path, &st) != 0 || st.st_size == 0) return 0;
  // The later save replaces the file with what was read here, so a file that cannot be taken in
  // whole is refused.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kEditMax)) return fail(EIO);
  char *text = nullptr;
  // One byte beyond the limit is asked for: 1048577 bytes back means that the file grew past the
  // limit after stat.
  long got = read_prefix(path, kEditMax + 1, &text);
  if (got < 0 || got > static_cast<long>(kEditMax)) {
    free(text);
    return fail(EIO);
  }
  const morvek_json_value_t *root = nullptr;
  int rc = morvek_json_parse(text, static_cast<size_t>(got), a, &root);
  free(text);
  if (rc != 0) return fail(EIO);
  const morvek_json_value_t *s = morvek_json_object_get(root, "servers");
  // A document without the array is an error and not an empty list, so an edit does not overwrite
  // a file of a different shape.
  if (!s || s->type != MORVEK_JSON_ARRAY) return fail(EIO);
  *servers = s;
  return 0;
}

// The text is complete before the disk is touched, so running out of memory leaves the file as it
// was.
int save_all(morvek_arena_t *a, const morvek_mcp_server_config_t *defs, size_t n) {
  const char *text = morvek_mcp_config_to_json(a, defs, n);
  if (!text) return fail(ENOMEM);
  char path[4096];
  if (morvek_mcp_config_file_path(path, sizeof path) != 0) return fail(EINVAL);
  // The order matters: the directories must exist before a file can be created in them.
  if (morvek_mcp_config_mkdir() != 0 || morvek_mcp_config_save(path, text, strlen(text)) != 0) return fail(EIO);
  // File times are compared in whole seconds, so an edit in the same second as the last load could
  // go unnoticed. Clearing the stamp makes the next check report it.
  morvek_mcp_config_reset_stamp();
  return 0;
}

// Copies a caller's definition into the arena, lists cut at 16.
bool copy_def(morvek_arena_t *a, const morvek_mcp_server_config_t *src, morvek_mcp_server_config_t *d) {
  // This also clears the target, so members missing from the source stay null or zero.
  if (!def_init(a, d)) return false;
  d->name = morvek_arena_strdup(a, src->name ? src->name : "");
  if (src->command) d->command = morvek_arena_strdup(a, src->command);
  if (src->url) d->url = morvek_arena_strdup(a, src->url);
  if (src->timeout_ms > 0) d->timeout_ms = src->timeout_ms;
  // The loop tests the list pointer too, so a count given with a null list copies nothing.
  for (size_t i = 0; src->include && i < src->include_count; i++) list_add(a, d->include, &d->include_count, src->include[i]);
  for (size_t i = 0; src->exclude && i < src->exclude_count; i++) list_add(a, d->exclude, &d->exclude_count, src->exclude[i]);
  // A null value becomes an empty string, while a null or empty name drops the pair in kv_add.
  for (size_t i = 0; src->env_names && i < src->env_count; i++)
    kv_add(a, d->env_names, d->env_values, &d->env_count, src->env_names[i],
           src->env_values && src->env_values[i] ? src->env_values[i] : "");
  for (size_t i = 0; src->header_names && i < src->header_count; i++)
    kv_add(a, d->header_names, d->header_values, &d->header_count, src->header_names[i],
           src->header_values && src->header_values[i] ? src->header_values[i] : "");
  return d->name != nullptr;
}

bool pairs_have_crlf(char **names, char **values, size_t n) {
  // Null names end the check at once, which fits copy_def: without names the values are not copied
  // either.
  for (size_t i = 0; names && i < n; i++)
    if (has_crlf(names[i]) || (values && has_crlf(values[i]))) return true;
  return false;
}

}  // namespace

int morvek_mcp_config_file_path(char *buf, size_t cap) {
  char home[4096];
  if (morvek_sys_account_home(home, sizeof home) < 0 || !*home) return -1;
  // snprintf returns the length it wanted to write. A result of cap or more means the path was cut
  // and would name another file, so it is refused.
  int n = snprintf(buf, cap, "%s/.config/morvek/mcp.json", home);
  return n < 0 || static_cast<size_t>(n) >= cap ? -1 : 0;
}

// Blanks, tabs and commas separate words, and quotes keep a word with separators together: read,
// "list files" # note gives read and list files. Reading stops once cap words are held.
size_t morvek_mcp_split_words(morvek_arena_t *a, const char *text, char **out, size_t cap) {
  size_t n = 0;
  const char *p = text ? text : "";
  while (*p && n < cap) {
    while (*p == ' ' || *p == '\t' || *p == ',') p++;
    // A '#' starts a comment only where a word would begin, so a#b stays one word.
    if (!*p || *p == '#') break;
    const char *start = p, *end;
    if (*p == '"' || *p == '\'') {
      char q = *p++;
      // The word starts after the quote. A quote that is not closed ends at the line break or at
      // the end of the text.
      start = p;
      while (*p && *p != q && *p != '\r' && *p != '\n') p++;
      end = p;
      if (*p == q) p++;
    } else {
      while (*p && *p != ' ' && *p != '\t' && *p != ',') p++;
      end = p;
    }
    // Empty quotes add no word, but they have moved p forward, so the loop still makes progress.
    if (end > start) {
      char *w = morvek_arena_strndup(a, start, static_cast<size_t>(end - start));
      if (w) out[n++] = w;
    }
  }
  return n;
}

size_t morvek_mcp_config_load(morvek_arena_t *a, morvek_mcp_server_config_t *out, size_t cap) {
  if (!a || !out) return 0;
  // A larger cap is lowered, so the result never exceeds MORVEK_MCP_MAX_DEFS whatever the caller's
  // array holds.
  if (cap > MORVEK_MCP_MAX_DEFS) cap = MORVEK_MCP_MAX_DEFS;
  size_t n = 0;
  char path[4096];
  // mcp.json has to come first, because the configuration lines are meant to be applied over it.
  if (morvek_mcp_config_file_path(path, sizeof path) == 0) load_json(a, path, out, &n, cap);
  load_lines(a, out, &n, cap);
  // Entries are dropped only after both sources have been read, since one may supply the command
  // for settings from the other. Moving entries down in place works because kept never passes i.
  size_t kept = 0;
  for (size_t i = 0; i < n; i++)
    if (out[i].command || out[i].url) out[kept++] = out[i];
  return kept;
}

int morvek_mcp_config_changed(void) {
  char path[4096];
  struct stat st;
  // A missing file counts as unchanged and leaves the stamp alone.
  if (morvek_mcp_config_file_path(path, sizeof path) != 0 || stat(path, &st) != 0) return 0;
  // Any difference counts, not only a later time, so an older copy put back is noticed too.
  if (st.st_mtime == s_stamp) return 0;
  // The new time is stored at once, so a change is reported a single time and the caller must act
  // on that 1.
  s_stamp = st.st_mtime;
  return 1;
}

void morvek_mcp_config_reset_stamp(void) { s_stamp = 0; }

// One arena is reused for successive loads. Resetting it ends the life of the earlier definitions,
// so nothing may still point into them when this is called.
morvek_arena_t *morvek_mcp_config_arena(void) {
  if (!s_defs_arena) s_defs_arena = morvek_arena_new(0);
  else morvek_arena_reset(s_defs_arena);
  return s_defs_arena;
}

void morvek_mcp_config_free(void) {
  morvek_arena_free(s_defs_arena);
  // The null makes the next morvek_mcp_config_arena call create a new arena instead of resetting a
  // freed one.
  s_defs_arena = nullptr;
}

int morvek_mcp_config_read(morvek_arena_t *arena, morvek_mcp_server_config_t *out, size_t cap, size_t *count) {
  // Cleared before the arguments are checked, so a caller that ignores the error sees no entries.
  if (count) *count = 0;
  char path[4096];
  if (!arena || !out || !count || morvek_mcp_config_file_path(path, sizeof path) != 0) return fail(EINVAL);
  const morvek_json_value_t *servers = nullptr;
  if (read_for_edit(arena, path, &servers) != 0) return -1;
  // Elements are not merged by name here, unlike at start-up: two of the same name give two
  // entries.
  for (size_t i = 0; servers && i < servers->array.count && *count < cap; i++) {
    const morvek_json_value_t *e = &servers->array.items[i];
    if (!element_ok(e)) continue;
    morvek_mcp_server_config_t *d = &out[*count];
    // The count is raised after the entry is complete, so on failure it covers finished entries
    // only.
    if (!def_init(arena, d) || !(d->name = morvek_arena_strdup(arena, string_member(e, "name")))) return fail(ENOMEM);
    apply_element(arena, e, d, false);
    ++*count;
  }
  return 0;
}

// The strings in *out belong to the arena, which must outlive them. With duplicate names the first
// entry is returned.
int morvek_mcp_config_find(morvek_arena_t *arena, const char *name, morvek_mcp_server_config_t *out) {
  if (!name || !out) return fail(EINVAL);
  morvek_mcp_server_config_t defs[MORVEK_MCP_MAX_DEFS];
  size_t n = 0;
  if (morvek_mcp_config_read(arena, defs, MORVEK_MCP_MAX_DEFS, &n) != 0) return -1;
  for (size_t i = 0; i < n; i++)
    if (strcmp(defs[i].name, name) == 0) {
      *out = defs[i];
      return 0;
    }
  return fail(ENOENT);
}

int morvek_mcp_config_add(const morvek_mcp_server_config_t *def) {
  // Comparing the two negations is true when both or neither are set, so exactly one of command
  // and url is required. Line breaks are refused here because a header containing one would later
  // make morvek_mcp_http_post fail.
  if (!def || !def->name || !*def->name || !def->command == !def->url || has_crlf(def->command) ||
      has_crlf(def->url) || pairs_have_crlf(def->header_names, def->header_values, def->header_count) ||
      pairs_have_crlf(def->env_names, def->env_values, def->env_count))
    return fail(EINVAL);
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return fail(ENOMEM);
  morvek_mcp_server_config_t defs[MORVEK_MCP_MAX_DEFS + 1];
  size_t n = 0;
  // Callers see a narrow set of errors: EINVAL is passed on, and other read failures become EIO.
  if (morvek_mcp_config_read(arena.get(), defs, MORVEK_MCP_MAX_DEFS, &n) != 0) return fail(errno == EINVAL ? EINVAL : EIO);
  // The name is looked up before the limit is tested, so an existing name gives EEXIST even when
  // the list is full.
  for (size_t i = 0; i < n; i++)
    if (strcmp(defs[i].name, def->name) == 0) return fail(EEXIST);
  if (n >= MORVEK_MCP_MAX_DEFS) return fail(ENOMEM);
  if (!copy_def(arena.get(), def, &defs[n])) return fail(ENOMEM);
  return save_all(arena.get(), defs, n + 1);
}

int morvek_mcp_config_remove(const char *name) {
  if (!name || !*name) return fail(EINVAL);
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return fail(ENOMEM);
  morvek_mcp_server_config_t defs[MORVEK_MCP_MAX_DEFS];
  size_t n = 0;
  if (morvek_mcp_config_read(arena.get(), defs, MORVEK_MCP_MAX_DEFS, &n) != 0) return fail(errno == EINVAL ? EINVAL : EIO);
  size_t kept = 0;
  // Entries with another name are moved down, so duplicates of the name all go in one call.
  for (size_t i = 0; i < n; i++)
    if (strcmp(defs[i].name, name) != 0) defs[kept++] = defs[i];
  // Nothing matched, so the file is not rewritten.
  if (kept == n) return fail(ENOENT);
  return save_all(arena.get(), defs, kept);
}

int morvek_mcp_config_update(const char *name, const morvek_mcp_server_config_t *c) {
  if (!name || !*name || !c) return fail(EINVAL);
  // Null members and zero counts mean "leave as it is"; a request made up of nothing else is
  // refused.
  bool any = c->command || c->url || c->timeout_ms > 0 || c->include_count || c->exclude_count || c->env_count ||
             c->header_count;
  if (!any || has_crlf(c->command) || has_crlf(c->url) ||
      pairs_have_crlf(c->header_names, c->header_values, c->header_count) ||
      pairs_have_crlf(c->env_names, c->env_values, c->env_count))
    return fail(EINVAL);
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return fail(ENOMEM);
  morvek_arena_t *a = arena.get();
  morvek_mcp_server_config_t defs[MORVEK_MCP_MAX_DEFS];
  size_t n = 0;
  if (morvek_mcp_config_read(a, defs, MORVEK_MCP_MAX_DEFS, &n) != 0) return fail(errno == EINVAL ? EINVAL : EIO);
  morvek_mcp_server_config_t *d = nullptr;
  for (size_t i = 0; i < n && !d; i++)
    if (strcmp(defs[i].name, name) == 0) d = &defs[i];
  if (!d) return fail(ENOENT);
  // An empty string clears the member. To turn a command server into a url server, pass an empty
  // command together with the new url.
  if (c->command) d->command = *c->command ? morvek_arena_strdup(a, c->command) : nullptr;
  if (c->url) d->url = *c->url ? morvek_arena_strdup(a, c->url) : nullptr;
  if (c->timeout_ms > 0) d->timeout_ms = c->timeout_ms;
  // Tested after both changes, so the result counts and not the request. Giving only a url to a
  // server that has a command fails here, before anything is saved.
  if (!d->command == !d->url) return fail(EINVAL);
  if (c->include && c->include_count) {
    // A given list replaces the old one: the count returns to 0 and the same places are filled
    // again. A zero count does not empty a list, because the test above skips it.
    d->include_count = 0;
    for (size_t i = 0; i < c->include_count; i++) list_add(a, d->include, &d->include_count, c->include[i]);
  }
  if (c->exclude && c->exclude_count) {
    d->exclude_count = 0;
    for (size_t i = 0; i < c->exclude_count; i++) list_add(a, d->exclude, &d->exclude_count, c->exclude[i]);
  }
  if (c->env_names && c->env_count) {
    d->env_count = 0;
    for (size_t i = 0; i < c->env_count; i++)
      kv_add(a, d->env_names, d->env_values, &d->env_count, c->env_names[i],
             c->env_values && c->env_values[i] ? c->env_values[i] : "");
  }
  if (c->header_names && c->header_count) {
    d->header_count = 0;
    for (size_t i = 0; i < c->header_count; i++)
      kv_add(a, d->header_names, d->header_values, &d->header_count, c->header_names[i],
             c->header_values && c->header_values[i] ? c->header_values[i] : "");
  }
  return save_all(a, defs, n);
}

int morvek_mcp_kv_set(morvek_arena_t *a, char **names, char **values, size_t count, const char *name,
                      const char *value, char ***out_names, char ***out_values, size_t *out_count) {
  if (!a || !name || !out_names || !out_values || !out_count) return -1;
  // One place more than the input, in case the name is new and has to be appended.
  auto **nn = static_cast<char **>(morvek_arena_alloc(a, (count + 1) * sizeof(char *)));
  auto **nv = static_cast<char **>(morvek_arena_alloc(a, (count + 1) * sizeof(char *)));
  char *val = morvek_arena_strdup(a, value ? value : "");
  if (!nn || !nv || !val) return -1;
  bool found = false;
  for (size_t i = 0; i < count; i++) {
    // The new arrays share the strings of the old ones, so the input text must live as long as the
    // result. The input arrays themselves are not changed.
    nn[i] = names ? names[i] : nullptr;
    bool same = nn[i] && strcmp(nn[i], name) == 0;
    // Every entry with the name gets the new value, and a null value elsewhere becomes an empty
    // string.
    nv[i] = same ? val : (values && values[i] ? values[i] : const_cast<char *>(""));
    found = found || same;
  }
  size_t n = count;
  // Setting B in {A, B} keeps the count at 2; setting C appends it and gives 3.
  if (!found) {
    if (!(nn[n] = morvek_arena_strdup(a, name))) return -1;
    nv[n++] = val;
  }
  *out_names = nn;
  *out_values = nv;
  *out_count = n;
  return 0;
}

int morvek_mcp_list_union(morvek_arena_t *a, char **la, size_t na, char **lb, size_t nb, char ***out,
                          size_t *out_count) {
  if (!a || !out || !out_count) return -1;
  // The extra place keeps the request above zero bytes when both lists are empty.
  auto **l = static_cast<char **>(morvek_arena_alloc(a, (na + nb + 1) * sizeof(char *)));
  if (!l) return -1;
  size_t n = 0;
  // Keeps the first appearance of a string, also within one list: {a, b, a} and {b, c} give a, b,
  // c. The pointers are stored without a copy, so the inputs must outlive the result.
  auto add = [&](char *s) {
    if (!s) return;
    for (size_t i = 0; i < n; i++)
      if (strcmp(l[i], s) == 0) return;
    l[n++] = s;
  };
  for (size_t i = 0; la && i < na; i++) add(la[i]);
  for (size_t i = 0; lb && i < nb; i++) add(lb[i]);
  *out = l;
  *out_count = n;
  return 0;
}

int morvek_mcp_config_mkdir(void) {
  // The path buffer is larger than home, so the longest home of 4095 characters plus the 15 of
  // "/.config/morvek" still fits.
  char home[4096], path[4200];
  if (morvek_sys_account_home(home, sizeof home) < 0 || !*home) return -1;
  // mkdir makes one level at a time, so the parent must come first.
  for (const char *sub : {"/.config", "/.config/morvek"}) {
    snprintf(path, sizeof path, "%s%s", home, sub);
    struct stat st;
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
    // EEXIST is also given for an ordinary file of that name, so the type is tested. stat follows
    // a link, so one that leads to a directory is accepted.
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  }
  return 0;
}

int morvek_mcp_config_save(const char *path, const char *text, size_t len) {
  if (!path || !text) return -1;
  // Exclusive random temporary name, never through a link, mode 0600 from
  // the start, synced before the rename.
  return morvek_file_write_atomic(path, text, len, 1) == 0 ? 0 : -1;
}

const char *morvek_mcp_config_to_json(morvek_arena_t *a, const morvek_mcp_server_config_t *defs, size_t count) {
  morvek_json_writer_t *w = morvek_json_writer_new(a);
  if (!w) return nullptr;
  morvek_json_writer_begin_object(w);
  morvek_json_writer_key(w, "servers");
  // The array is written even for no entries, so the file left by removing the last server is
  // still accepted by read_for_edit.
  morvek_json_writer_begin_array(w);
  for (size_t i = 0; i < count; i++) {
    const morvek_mcp_server_config_t &d = defs[i];
    morvek_json_writer_begin_object(w);
    morvek_json_writer_key(w, "name");
    morvek_json_writer_string(w, d.name ? d.name : "");
    if (d.command) {
      morvek_json_writer_key(w, "command");
      morvek_json_writer_string(w, d.command);
    }
    if (d.url) {
      morvek_json_writer_key(w, "url");
      morvek_json_writer_string(w, d.url);
    }
    // Unset members are left out, so a definition without a timeout does not gain a fixed one by
    // being saved.
    if (d.timeout_ms > 0) {
      morvek_json_writer_key(w, "timeout_ms");
      morvek_json_writer_int(w, d.timeout_ms);
    }
    auto list = [&](const char *key, char **l, size_t n) {
      if (!l || !n) return;
      morvek_json_writer_key(w, key);
      morvek_json_writer_begin_array(w);
      for (size_t j = 0; j < n; j++)
        if (l[j]) morvek_json_writer_string(w, l[j]);
      morvek_json_writer_end_array(w);
    };
    auto pairs = [&](const char *key, char **names, char **values, size_t n) {
      if (!names || !n) return;
      morvek_json_writer_key(w, key);
      morvek_json_writer_begin_object(w);
      for (size_t j = 0; j < n; j++) {
        // A null name is skipped before the key is written, so the writer never gets a value
        // without its key.
        if (!names[j]) continue;
        morvek_json_writer_key(w, names[j]);
        morvek_json_writer_string(w, values && values[j] ? values[j] : "");
      }
      morvek_json_writer_end_object(w);
    };
    list("include", d.include, d.include_count);
    list("exclude", d.exclude, d.exclude_count);
    pairs("env", d.env_names, d.env_values, d.env_count);
    pairs("headers", d.header_names, d.header_values, d.header_count);
    morvek_json_writer_end_object(w);
  }
  morvek_json_writer_end_array(w);
  morvek_json_writer_end_object(w);
  return morvek_json_writer_finish(w);
}

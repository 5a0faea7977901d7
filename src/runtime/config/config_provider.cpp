// Provider sections of the configuration file: reading, applying the active
// one, writing, replacing and removing sections, moving a top-level endpoint
// into "[provider default]", saving one setting where it belongs, and the
// helpers of the provider commands. A key is never printed, and rewriting a
// section never drops the permission rules that stand inside it.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "runtime/config/config.h"
#include "runtime/config/config_internal.h"

using std::string;
using std::string_view;
using namespace morvek_cfg;

// Loads "[provider NAME]" sections into records, lays one of them over the running configuration,
// and rewrites sections in the file. A section is changed by cutting it out of the file's text and
// appending a fresh one made from its record, so a provider setting survives only if both the
// section reader and section_text know it. Saving a setting goes into the active section when
// there is one, otherwise through a load and save of the user's file. These operations call each
// other while holding write_lock and rely on it being recursive. In the capability flags 1 means
// yes, -1 no and 0 not stated.
static bool starts_with(string_view s, string_view p) { return s.substr(0, p.size()) == p; }

// Works on text alone and touches no file. On success *out is a malloc'd, terminated copy that the
// caller frees, even when nothing was found. Removing "a" from "[provider a]", "model = x",
// "permission.bash = ask", "[provider b]" leaves the last two lines.
int morvek_config_strip_provider(const char *text, size_t len, const char *name, char **out, size_t *out_len,
                                 int *found) {
  // Outputs are cleared before the argument check, so they are defined on every early return.
  if (out) *out = nullptr;
  if (out_len) *out_len = 0;
  if (found) *found = 0;
  if (!out || !name) return MORVEK_CONFIG_EINVAL;
  string_view all(text ? text : "", text ? len : 0);
  string result;
  bool dropping = false;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    // The line keeps its line feed, so whatever is kept is copied byte for byte; a last line
    // without one ends at the end of the text.
    size_t end = nl == string_view::npos ? all.size() : nl + 1;
    string_view line = all.substr(pos, end - pos);
    pos = end;
    string_view t = trim_left(line);
    if (!t.empty() && t[0] == '[') {
      // A new header of whatever kind ends the dropped section. The name is compared again at each
      // header, so repeated sections of the same name all go.
      dropping = false;
      if (starts_with(t, "[provider ")) {
        // 10 is the length of "[provider " with its blank.
        string_view rest = t.substr(10);
        size_t close = rest.find(']');
        // Blanks before the bracket are ignored, so "[provider work ]" matches "work". Without a
        // closing bracket the rest of the line is the name.
        string_view hname = trim_right(rest.substr(0, close == string_view::npos ? rest.size() : close));
        if (hname == name) {
          dropping = true;
          if (found) *found = 1;
          continue;
        }
      }
    } else if (dropping && !starts_with(t, "permission.")) {
      continue;  // the section's own lines; rules kept wherever they stand
    }
    result.append(line);
  }
  // Trailing blank lines are removed so that repeated rewrites don't pile them up; callers add the
  // ending they need.
  string_view kept = trim_right(result);
  while (!kept.empty() && (kept.back() == '\n' || kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\r'))
    kept.remove_suffix(1);
  // The extra byte holds the terminator and also keeps the request above zero, so NULL can only
  // mean out of memory.
  char *buf = static_cast<char *>(malloc(kept.size() + 1));
  if (!buf) return MORVEK_CONFIG_ENOMEM;
  memcpy(buf, kept.data(), kept.size());
  buf[kept.size()] = '\0';
  *out = buf;
  if (out_len) *out_len = kept.size();
  return 0;
}

// ---- Reading sections -------------------------------------------------------------

// The key is inline (no pointer), so the table needs no relocation at
// start-up.
struct tri_field {
  // Must hold the longest key with its terminator; "supports_parallel_tool_calls" takes 28
  // characters plus one.
  char key[32];
  size_t offset;
};
// The field's name is also its key in the file, so renaming a field changes the file format.
#define TRI(f) {#f, offsetof(morvek_provider_t, f)}
// Reading, writing and showing all loop over this table. A new flag needs a row here and also its
// own copy line in morvek_config_apply_provider, which names the fields one by one.
static const tri_field s_tri[] = {
    TRI(supports_stream_usage),        TRI(supports_tools),       TRI(supports_tool_choice),
    TRI(supports_json_mode),           TRI(supports_json_schema), TRI(supports_parallel_tool_calls),
    TRI(supports_temperature),         TRI(supports_reasoning_effort), TRI(uses_developer_role),
    TRI(uses_max_completion_tokens),
};
#undef TRI

static int32_t *tri_ptr(morvek_provider_t *p, const tri_field &t) {
  // Valid only while each field listed in s_tri is an int32_t, because the offset carries no type.
  return reinterpret_cast<int32_t *>(reinterpret_cast<char *>(p) + t.offset);
}
static const int32_t *tri_ptr(const morvek_provider_t *p, const tri_field &t) {
  return reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(p) + t.offset);
}

// Returns 0, meaning not set, for anything that is not wholly a number within lo to hi. With
// limits 1 and 8, "8" gives 8, while "9", "8x" and an empty value give 0.
static int32_t parse_bounded(string_view v, long long lo, long long hi) {
  // strtoll needs a terminator, which a slice of the line does not have.
  string s(v);
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0' || errno != 0 || n < lo || n > hi) return 0;
  return static_cast<int32_t>(n);
}

static void set_text(const morvek_provider_t *p, const char *key, char *field, size_t cap, string_view v) {
  // The warning gives the length and never the text, since the value may be a key.
  if (v.size() >= cap)
    fprintf(stderr, "morvek: config: [provider %s] %s value truncated (%d bytes, buffer %zu)\n", p->name, key,
            static_cast<int>(v.size()), cap);
  copy_field(field, cap, v);
}

// Unknown keys fall through without effect, and when a key is repeated the later line wins.
// Permission rules standing inside a section also arrive here and match nothing.
static void apply_section_line(morvek_provider_t *p, string_view key, string_view v) {
  if (key == "api_base") return set_text(p, "api_base", p->api_base, sizeof(p->api_base), v);
  if (key == "api_key") return set_text(p, "api_key", p->api_key, sizeof(p->api_key), v);
  if (key == "api_key_env") return set_text(p, "api_key_env", p->api_key_env, sizeof(p->api_key_env), v);
  if (key == "model") return set_text(p, "model", p->model, sizeof(p->model), v);
  if (key == "no_tls") {
    p->no_tls = v == "true" || v == "1";
    return;
  }
  if (key == "insecure") {
    p->insecure = v == "true" || v == "1";
    return;
  }
  for (const tri_field &t : s_tri) {
    if (key != t.key) continue;
    // A word outside both lists leaves 0, so the flag counts as not stated instead of off.
    int32_t val = 0;
    if (v == "true" || v == "1" || v == "yes" || v == "on") val = 1;
    if (v == "false" || v == "0" || v == "no" || v == "off") val = -1;
    *tri_ptr(p, t) = val;
    return;
  }
  if (key == "api_mode") {
    // Coded like the flags: 1 for responses, -1 for chat, 0 for anything else.
    p->api_mode = v == "responses" ? 1 : v == "chat" ? -1 : 0;
  } else if (key == "context_limit") {
    p->context_limit = parse_bounded(v, 1, 2147483646);
  } else if (key == "context_bytes_per_token") {
    p->context_bytes_per_token = parse_bounded(v, 1, 2147483646);
  } else if (key == "connection_pool_size") {
    p->connection_pool_size = parse_bounded(v, 1, 8);
  } else if (key == "connection_idle_timeout") {
    p->connection_idle_timeout = parse_bounded(v, 1, 3599);
  }
}

// On entry *count is the capacity of out, on return the number of sections filled; sections beyond
// the capacity are left out without an error.
int morvek_config_load_providers(const char *path, morvek_provider_t *out, size_t *count) {
  if (!out || !count) return MORVEK_CONFIG_EPARSE;
  size_t cap = *count;
  *count = 0;
  int rc = 0;
  FILE *f = open_read(path_or_default(path), &rc);
  if (!f) return rc;
  string buf(MORVEK_CONFIG_LINE_MAX, '\0');
  bool too_long = false;
  morvek_provider_t *cur = nullptr;
  size_t n = 0;
  while (read_line(f, buf.data(), buf.size(), &too_long)) {
    if (too_long) continue;
    string_view t = trim(string_view(buf.c_str()));
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[' && t.find(']') != string_view::npos) {
      // Cleared at every header, so the lines of other sections, or of a provider that no longer
      // fits, never end up in the previous record.
      cur = nullptr;
      if (starts_with(t, "[provider ") && n < cap) {
        string_view rest = t.substr(10);
        string_view name = rest.substr(0, rest.find(']'));
        cur = &out[n++];
        // Zero is the "not set" state of every field, so a section has to state only what it wants
        // to change.
        memset(cur, 0, sizeof(*cur));
        copy_field(cur->name, sizeof(cur->name), name);
      }
      continue;
    }
    // Top-level settings come before a provider header or under another section and are not this
    // reader's concern.
    if (!cur) continue;
    size_t eq = t.find('=');
    if (eq == string_view::npos) continue;
    // The split is at the first "=", so later ones stay in the value: "model = a=b" gives "a=b".
    // The line's end was trimmed above already.
    apply_section_line(cur, trim_right(t.substr(0, eq)), trim_left(t.substr(eq + 1)));
  }
  fclose(f);
  *count = n;
  return 0;
}

int morvek_config_apply_provider(morvek_config_t *cfg, const morvek_provider_t *providers, size_t count,
                                 const char *name) {
  if (!cfg || !providers || !name || !*name) return MORVEK_CONFIG_EINVAL;
  const morvek_provider_t *p = nullptr;
  // With repeated names the first section wins; persist_to_section searches the same way, so both
  // work on the same one.
  for (size_t i = 0; i < count && !p; i++)
    if (strcmp(providers[i].name, name) == 0) p = &providers[i];
  if (!p) return MORVEK_CONFIG_ENOSECTION;
  // An empty text field means the section does not state it, and the configuration keeps the value
  // it had.
  if (p->api_base[0]) copy_field(cfg->api_base, sizeof(cfg->api_base), p->api_base);
  if (p->model[0]) copy_field(cfg->model, sizeof(cfg->model), p->model);
  // A key written in the section takes precedence; the environment variable is looked up just when
  // there is none.
  if (p->api_key[0]) {
    copy_field(cfg->api_key, sizeof(cfg->api_key), p->api_key);
  } else if (p->api_key_env[0]) {
    const char *v = getenv(p->api_key_env);
    if (v && *v) {
      size_t n = strlen(v);
      if (n >= sizeof(cfg->api_key))
        fprintf(stderr, "morvek: config: api_key from env %s truncated (%d bytes, buffer %zu)\n", p->api_key_env,
                static_cast<int>(n), sizeof(cfg->api_key));
      copy_field(cfg->api_key, sizeof(cfg->api_key), v);
    }
  }
  // Unlike the texts above, these are copied even when zero, so flags and limits of a provider
  // applied earlier do not linger.
  cfg->no_tls = p->no_tls;
  cfg->insecure = p->insecure;
  cfg->supports_stream_usage = p->supports_stream_usage;
  cfg->supports_tools = p->supports_tools;
  cfg->supports_tool_choice = p->supports_tool_choice;
  cfg->supports_json_mode = p->supports_json_mode;
  cfg->supports_json_schema = p->supports_json_schema;
  cfg->supports_parallel_tool_calls = p->supports_parallel_tool_calls;
  cfg->supports_temperature = p->supports_temperature;
  cfg->supports_reasoning_effort = p->supports_reasoning_effort;
  cfg->uses_developer_role = p->uses_developer_role;
  cfg->uses_max_completion_tokens = p->uses_max_completion_tokens;
  cfg->api_mode = p->api_mode;
  cfg->context_limit = p->context_limit;
  cfg->context_bytes_per_token = p->context_bytes_per_token;
  cfg->connection_pool_size = p->connection_pool_size;
  cfg->connection_idle_timeout = p->connection_idle_timeout;
  // The active name is what later directs morvek_config_set_persist to this section.
  copy_field(cfg->provider, sizeof(cfg->provider), p->name);
  return 0;
}

// ---- Writing sections -------------------------------------------------------------

int morvek_config_provider_name_ok(const char *name) {
  // The allowed characters exclude brackets, blanks and line breaks, so a header built from the
  // name reads back as the same name.
  if (!name) return 0;
  size_t n = strlen(name);
  if (n == 0 || n > 63) return 0;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return 0;
  }
  return 1;
}

// Writes only what is set. Whatever is left out reads back as zero or empty, so a record survives
// the round trip without default lines filling the file.
static string section_text(const morvek_provider_t *p) {
  string s = "[provider " + string(p->name) + "]\n";
  auto line = [&](const char *key, const char *v) {
    if (v[0]) s += string(key) + " = " + v + "\n";
  };
  line("api_base", p->api_base);
  line("api_key", p->api_key);
  line("api_key_env", p->api_key_env);
  line("model", p->model);
  if (p->no_tls) s += "no_tls = true\n";
  if (p->insecure) s += "insecure = true\n";
  for (const tri_field &t : s_tri) {
    int32_t v = *tri_ptr(p, t);
    // Flags are compared with 1 and -1 exactly; 0 produces no line and stays not stated.
    if (v == 1) s += string(t.key) + " = true\n";
    if (v == -1) s += string(t.key) + " = false\n";
  }
  if (p->api_mode == 1) s += "api_mode = responses\n";
  if (p->api_mode == -1) s += "api_mode = chat\n";
  auto num = [&](const char *key, int32_t v) {
    if (v > 0) s += string(key) + " = " + std::to_string(v) + "\n";
  };
  num("context_limit", p->context_limit);
  num("context_bytes_per_token", p->context_bytes_per_token);
  num("connection_pool_size", p->connection_pool_size);
  num("connection_idle_timeout", p->connection_idle_timeout);
  return s;
}

// Replaces the section of that name or adds it. The new text goes to the end of the file, so a
// rewritten section can change its place among the others.
int morvek_config_write_provider(const char *path, const morvek_provider_t *p) {
  if (!p || !morvek_config_provider_name_ok(p->name)) return MORVEK_CONFIG_EINVAL;
  // A line break inside a value would start a new line in the file, which would then be read as a
  // setting or header of its own.
  for (const char *f : {p->api_base, p->api_key, p->api_key_env, p->model})
    if (strpbrk(f, "\r\n")) return MORVEK_CONFIG_EINVAL;
  const char *file = path_or_default(path);
  if (make_parent_dir(file) != 0) return MORVEK_CONFIG_EMKDIR;
  // Taken before the old text is read and held until the file is replaced, so no other writer's
  // change falls in between.
  write_lock lock(file);
  if (lock.rc() != 0) return lock.rc();
  char *old = nullptr;
  size_t old_len = 0;
  int rc = morvek_config_read_file(file, &old, &old_len);
  if (rc != 0) return rc;
  char *rest = nullptr;
  size_t rest_len = 0;
  rc = morvek_config_strip_provider(old, old_len, p->name, &rest, &rest_len, nullptr);
  free(old);
  if (rc != 0) return rc;
  string text(rest, rest_len);
  free(rest);
  // The stripped text has no trailing line feed: the first one ends its last line and the second
  // leaves a blank line before the section.
  if (!text.empty()) text += "\n\n";
  text += section_text(p);
  return replace_file(file, text);
}

// Uses malloc because the message is handed to the caller; NULL when memory runs out.
static char *dup_message(const string &s) {
  char *m = static_cast<char *>(malloc(s.size() + 1));
  if (m) memcpy(m, s.c_str(), s.size() + 1);
  return m;
}

// A section that is not there is a success, with or without dry_run. A message is produced for dry
// runs only, and it is the caller's to free.
int morvek_config_remove_provider(const char *path, const char *name, int dry_run, char **message) {
  if (message) *message = nullptr;
  if (!morvek_config_provider_name_ok(name)) return MORVEK_CONFIG_EINVAL;
  const char *file = path_or_default(path);
  write_lock lock(file);
  if (lock.rc() != 0) return lock.rc();
  int rc = 0;
  // Opened just to tell a missing file from other failures: that code is passed on, while the
  // others become MORVEK_CONFIG_EWRITE.
  FILE *f = open_read(file, &rc);
  if (!f) return rc == MORVEK_CONFIG_ENOTFOUND ? rc : MORVEK_CONFIG_EWRITE;
  fclose(f);
  char *old = nullptr;
  size_t old_len = 0;
  if ((rc = morvek_config_read_file(file, &old, &old_len)) != 0) return MORVEK_CONFIG_EWRITE;
  char *rest = nullptr;
  size_t rest_len = 0;
  int found = 0;
  rc = morvek_config_strip_provider(old, old_len, name, &rest, &rest_len, &found);
  free(old);
  if (rc != 0) return MORVEK_CONFIG_EWRITE;
  string text(rest, rest_len);
  free(rest);
  if (!found) {
    if (dry_run && message)
      *message = dup_message("[dry_run] No [provider " + string(name) + "] section found \u2014 no change needed");
    return 0;
  }
  if (dry_run) {
    if (message) *message = dup_message("[dry_run] Would remove [provider " + string(name) + "] section from " + file);
    return 0;
  }
  // Stripping took the final line feed away, so one is put back to end the last line.
  text += '\n';
  return replace_file(file, text) == 0 ? 0 : MORVEK_CONFIG_EWRITE;
}

// ---- Saving one setting and migration -------------------------------------------------

static bool has_control(const char *s) {
  for (; *s; s++)
    if (static_cast<unsigned char>(*s) < 32 || *s == 127) return true;
  return false;
}

static bool truthy(const char *v) {
  return strcmp(v, "true") == 0 || strcmp(v, "1") == 0 || strcasecmp(v, "yes") == 0 || strcasecmp(v, "on") == 0;
}

// The settings that may live in a provider section as well as at the top level. persist_to_section
// handles exactly these five, so the two must change together.
static bool is_endpoint_key(const char *key) {
  for (const char *k : {"api_base", "api_key", "model", "no_tls", "insecure"})
    if (strcmp(k, key) == 0) return true;
  return false;
}

// Saves an endpoint key into the active section. 1 when no section applies.
static int persist_to_section(const char *path, morvek_config_t *live, const char *key, const char *value) {
  morvek_provider_t secs[MORVEK_CONFIG_MAX_PROVIDERS];
  // Goes in as the capacity and comes back as the number of sections read.
  size_t n = MORVEK_CONFIG_MAX_PROVIDERS;
  // 1 is not an error code; it tells the caller to save at the top level instead. A file that
  // cannot be loaded is treated the same way.
  if (morvek_config_load_providers(path, secs, &n) != 0) return 1;
  morvek_provider_t *p = nullptr;
  for (size_t i = 0; i < n && !p; i++)
    if (strcmp(secs[i].name, live->provider) == 0) p = &secs[i];
  if (!p) return 1;
  size_t vlen = strlen(value);
  if (strcmp(key, "api_base") == 0 || strcmp(key, "model") == 0) {
    // The first letter is enough to tell the two keys apart, because this branch admits just
    // "api_base" and "model".
    char *field = key[0] == 'a' ? p->api_base : p->model;
    size_t cap = key[0] == 'a' ? sizeof(p->api_base) : sizeof(p->model);
    if (has_control(value)) return MORVEK_CONFIG_EINVAL;
    // Too long is refused here, whereas the reader cuts with a warning: a value being saved should
    // not be altered silently.
    if (vlen >= cap) return MORVEK_CONFIG_ETOOLONG;
    copy_field(field, cap, value);
  } else if (strcmp(key, "api_key") == 0) {
    if (strpbrk(value, "\r\n")) return MORVEK_CONFIG_EINVAL;
    if (vlen >= sizeof(p->api_key)) return MORVEK_CONFIG_ETOOLONG;
    copy_field(p->api_key, sizeof(p->api_key), value);
    // The section now has a literal key, so the variable name is dropped and the rewritten section
    // states one source.
    p->api_key_env[0] = '\0';
  } else if (strcmp(key, "no_tls") == 0) {
    p->no_tls = truthy(value);
  } else {
    // What remains is "insecure", as the caller lets only the five endpoint keys through.
    p->insecure = truthy(value);
  }
  // The file comes first. The running configuration is changed only after the write succeeded, so
  // a failure leaves it as it was.
  int rc = morvek_config_write_provider(path, p);
  if (rc != 0) return rc;
  if (strcmp(key, "api_base") == 0) copy_field(live->api_base, sizeof(live->api_base), value);
  if (strcmp(key, "model") == 0) copy_field(live->model, sizeof(live->model), value);
  if (strcmp(key, "api_key") == 0) copy_field(live->api_key, sizeof(live->api_key), value);
  if (strcmp(key, "no_tls") == 0) live->no_tls = p->no_tls;
  if (strcmp(key, "insecure") == 0) live->insecure = p->insecure;
  return 0;
}

int morvek_config_set_persist(const char *path, morvek_config_t *live, const char *key, const char *value) {
  if (!live || !key || !value) return MORVEK_CONFIG_EINVAL;
  // Covers the whole load, change and save; the writers called below take the lock again, which
  // its recursion permits.
  write_lock lock(path_or_default(path));
  if (lock.rc() != 0) return lock.rc();
  if (is_endpoint_key(key) && live->provider[0]) {
    int rc = persist_to_section(path, live, key, value);
    // Any result other than 1 is final, an error included, so a refused value is not then tried at
    // the top level.
    if (rc != 1) return rc;
  }
  const morvek_config_key_t *k = morvek_config_find_key(key);
  if (!k) return MORVEK_CONFIG_EINVAL;
  // The user's file alone: values from the environment, the project's
  // settings or a provider section never reach the file this way.
  morvek_config_t fresh;
  int rc = morvek_config_load_ex(path, &fresh, MORVEK_CONFIG_LOAD_USER_ONLY);
  // A missing file is accepted, so a setting can be saved before there is one.
  if (rc != 0 && rc != MORVEK_CONFIG_ENOTFOUND) return rc;
  // The value is tried on the fresh copy first; if it is refused, neither the file nor the running
  // configuration has changed.
  if ((rc = morvek_config_set_value(k, &fresh, value)) != 0) return rc;
  if ((rc = morvek_config_save(path, &fresh)) != 0) return rc;
  return morvek_config_set_value(k, live, value);
}

// 1 when the file holds endpoint settings at its top level and no provider
// section (fresh gets the file's own values), 0 when there is nothing to move,
// or a code.
static int migration_needed(const char *path, morvek_config_t *fresh) {
  morvek_provider_t secs[MORVEK_CONFIG_MAX_PROVIDERS];
  size_t n = MORVEK_CONFIG_MAX_PROVIDERS;
  int rc = morvek_config_load_providers(path, secs, &n);
  // One provider section of any name is enough to stop the migration.
  if (rc == 0 && n > 0) return 0;
  rc = morvek_config_load_ex(path, fresh, MORVEK_CONFIG_LOAD_USER_ONLY);
  if (rc == MORVEK_CONFIG_ENOTFOUND) return 0;  // nothing to move
  if (rc != 0) return rc;
  // Values equal to the defaults count as not set, because the loaded result does not show whether
  // the file stated them.
  if (strcmp(fresh->api_base, MORVEK_CONFIG_DEFAULT_API_BASE) == 0 &&
      strcmp(fresh->model, MORVEK_CONFIG_DEFAULT_MODEL) == 0 && !fresh->no_tls && !fresh->insecure &&
      !fresh->api_key[0])
    return 0;
  return 1;
}

int morvek_config_migrate_provider(const char *path, morvek_config_t *live) {
  if (!live) return MORVEK_CONFIG_EINVAL;
  morvek_config_t fresh;
  // A first look without the lock, so the ordinary case with nothing to move never waits for
  // another process.
  int rc = migration_needed(path, &fresh);
  if (rc <= 0) return rc;
  // Looked at again under the lock: another process may have migrated meanwhile.
  write_lock lock(path_or_default(path));
  if (lock.rc() != 0) return lock.rc();
  if ((rc = migration_needed(path, &fresh)) <= 0) return rc;
  morvek_provider_t p;
  // Zeroed flags and limits mean not stated, so the new section holds just the endpoint values
  // copied below.
  memset(&p, 0, sizeof(p));
  snprintf(p.name, sizeof(p.name), "default");
  copy_field(p.api_base, sizeof(p.api_base), fresh.api_base);
  copy_field(p.model, sizeof(p.model), fresh.model);
  copy_field(p.api_key, sizeof(p.api_key), fresh.api_key);
  p.no_tls = fresh.no_tls;
  p.insecure = fresh.insecure;
  // The section is written before the file names it as active, so the name does not point at a
  // section that is yet to come.
  if ((rc = morvek_config_write_provider(path, &p)) != 0) return rc;
  snprintf(fresh.provider, sizeof(fresh.provider), "default");
  snprintf(live->provider, sizeof(live->provider), "default");
  return morvek_config_save(path, &fresh);
}

// ---- Helpers of the provider commands ------------------------------------------------

int morvek_edit_distance(const char *a, const char *b) {
  if (!a) a = "";
  if (!b) b = "";
  // Capping both lengths at 64 keeps every index inside the 65-element rows; characters beyond
  // that are not compared.
  size_t n = strnlen(a, 64), m = strnlen(b, 64);
  int prev[65], cur[65];
  // Row 0 is the cost of building the first j characters of b from nothing, which is j insertions.
  for (size_t j = 0; j <= m; j++) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= n; i++) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= m; j++) {
      // A substitution comes from the diagonal and is free when the characters match.
      int sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      int del = prev[j] + 1, ins = cur[j - 1] + 1;
      cur[j] = sub < del ? (sub < ins ? sub : ins) : (del < ins ? del : ins);
    }
    memcpy(prev, cur, sizeof(int) * (m + 1));
  }
  // Read from prev because each finished row is copied there; with an empty a it is still row 0
  // and gives m.
  return prev[m];
}

const morvek_provider_t *morvek_config_closest_provider(const char *name, const morvek_provider_t *providers,
                                                        size_t count) {
  if (!name || !*name || !providers || count == 0) return nullptr;
  const morvek_provider_t *best = nullptr;
  int best_d = 0;
  for (size_t i = 0; i < count; i++) {
    int d = morvek_edit_distance(name, providers[i].name);
    // Strictly smaller, so on a tie the provider listed first is kept.
    if (!best || d < best_d) {
      best = &providers[i];
      best_d = d;
    }
  }
  // Up to 3 edits are accepted for a name of any length; beyond that the name needs at least two
  // characters per edit. At distance 4 a 7-letter name gets no suggestion, since 7 < 8, while an
  // 8-letter one does.
  if (best_d > 3 && strlen(name) < static_cast<size_t>(2 * best_d)) return nullptr;
  return best;
}

void morvek_config_key_source(const morvek_provider_t *p, char *buf, size_t cap, int *available) {
  // Set before the buffer check, so it is defined even when there is no buffer to fill.
  if (available) *available = 0;
  if (!buf || cap == 0) return;
  if (!p) {
    snprintf(buf, cap, "none");
    return;
  }
  // The same precedence as in morvek_config_apply_provider, so the reported source is the one that
  // would be used.
  if (p->api_key[0]) {
    snprintf(buf, cap, "literal");
    if (available) *available = 1;
  } else if (p->api_key_env[0]) {
    const char *v = getenv(p->api_key_env);
    // A variable that exists but is empty counts as unset, as it does when the provider is
    // applied.
    bool set = v && *v;
    snprintf(buf, cap, "env=%s(%s)", p->api_key_env, set ? "set" : "unset");
    if (available) *available = set ? 1 : 0;
  } else {
    snprintf(buf, cap, "none");
  }
}

void morvek_config_show_provider(FILE *stream, const morvek_provider_t *p) {
  if (!stream || !p) return;
  fprintf(stream, "[provider %s]\n", p->name);
  if (p->api_base[0]) fprintf(stream, "api_base    = %s\n", p->api_base);
  // Shows the key's length in place of the key, which is enough to see that one is stored.
  if (p->api_key[0]) fprintf(stream, "api_key     = (set, %zu bytes)\n", strlen(p->api_key));
  if (p->api_key_env[0]) {
    const char *v = getenv(p->api_key_env);
    fprintf(stream, "api_key_env = %s%s\n", p->api_key_env, v && *v ? " (currently set)" : " (not set)");
  }
  if (p->model[0]) fprintf(stream, "model       = %s\n", p->model);
  if (p->no_tls) fputs("no_tls      = true\n", stream);
  if (p->insecure) fputs("insecure    = true\n", stream);
  for (const tri_field &t : s_tri) {
    int32_t v = *tri_ptr(p, t);
    // Flags that are not stated are left out. The width of 28 is the length of the longest key, so
    // the equal signs line up.
    if (v != 0) fprintf(stream, "%-28s = %s\n", t.key, v == 1 ? "true" : "false");
  }
  if (p->api_mode == 1) fputs("api_mode    = responses\n", stream);
  if (p->api_mode == -1) fputs("api_mode    = chat\n", stream);
  if (p->context_limit > 0) fprintf(stream, "context_limit = %d\n", p->context_limit);
}

// The user's configuration file: where it lives, reading its top-level keys
// and gate lines, the project's settings file, environment overrides, the
// trust list of projects, and saving the auto-managed block. Saving never
// drops a line it does not own, never writes a value that came from the
// environment or the project, and never leaves a half-written file.
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/arena.h"
#include "runtime/platform/atomic_file.h"
#include "runtime/config/config.h"
#include "runtime/config/config_internal.h"
#include "runtime/json/json.h"
#include "runtime/platform/sys.h"

using std::string;
using std::string_view;

using namespace morvek_cfg;

// ---- Reading --------------------------------------------------------------------

static void apply_top_level_line(morvek_config_t *cfg, string_view line) {
  size_t eq = line.find('=');
  if (eq == string_view::npos) return;
  string_view key = trim(line.substr(0, eq));
  string_view value = trim(line.substr(eq + 1));
  if (key.empty() || key.size() >= 64 || value.size() >= 4200) return;
  const morvek_config_key_t *k = morvek_config_find_key(string(key).c_str());
  if (k) morvek_config_set_value(k, cfg, string(value).c_str());  // a refused value keeps the old one
}

static void repair_ranges(morvek_config_t *c) {
  auto fix = [](int32_t &v, int32_t lo, int32_t hi, int32_t repl) {
    if (v < lo || v > hi) v = repl;
  };
  fix(c->compact_threshold, 1, 99, 75);
  fix(c->compact_checkpoint_at, 1, 99, 55);
  fix(c->compact_swap_at, 1, 99, 80);
  for (int32_t *p : {&c->compact_tier1_pct, &c->compact_tier2_pct, &c->compact_tier3_pct, &c->compact_tier4_pct,
                     &c->compact_medium_compression, &c->compact_high_compression})
    fix(*p, 1, 99, 0);
  for (int32_t *p : {&c->compact_keep_tokens, &c->compact_summary_token_limit, &c->compact_restore_file_count,
                     &c->compact_circuit_breaker, &c->compact_recent_zone_turns, &c->compact_middle_zone_turns})
    if (*p < 0) *p = 0;
}

// Strictness order of permission modes; a project file may only tighten.
static int perm_rank(int32_t mode) {
  switch (mode) {
    case MORVEK_PERM_BYPASS: return 0;
    case MORVEK_PERM_ALLOW: return 1;
    case MORVEK_PERM_ASK: return 2;
    default: return 3;  // plan and deny
  }
}

static const char s_project_text_members[][24] = {
    "model", "api_base", "api_key", "instructions", "media_output_dir", "media_image_model", "media_tts_model",
    "media_tts_voice",
};
// Members that reach the key or the host the conversation goes to, or where
// files are written: honoured only for a trusted project.
static bool needs_trust(const char *member) {
  return strcmp(member, "api_base") == 0 || strcmp(member, "api_key") == 0 ||
         strcmp(member, "media_output_dir") == 0;
}

static void apply_project_settings(const char *user_path, morvek_config_t *cfg) {
  const char *sp = "./.morvek/settings.json";
  morvek_sys_stat_t st;
  if (morvek_sys_stat(sp, &st) != 0 || !st.is_file) return;
  if (st.size > (16 << 20)) return;
  char *text = nullptr;
  size_t len = 0;
  if (read_file_unchecked(sp, &text, &len) != 0 || !text) return;
  morvek_arena_ptr arena(morvek_arena_new(0));
  const morvek_json_value_t *root = nullptr;
  int prc = arena ? morvek_json_parse(text, len, arena.get(), &root) : -1;
  free(text);
  if (prc != 0 || !root || root->type != MORVEK_JSON_OBJECT) return;

  const bool trusted = morvek_config_project_trusted(user_path, nullptr) == 1;
  string ignored;
  auto ignore = [&](const char *what) {
    if (!ignored.empty()) ignored += ", ";
    ignored += what;
  };

  for (const char *m : s_project_text_members) {
    const morvek_json_value_t *v = morvek_json_object_get(root, m);
    if (!v || v->type != MORVEK_JSON_STRING || v->string.len == 0) continue;
    if (!trusted && needs_trust(m)) {
      ignore(m);
      continue;
    }
    const morvek_config_key_t *k = morvek_config_find_key(m);
    copy_field(reinterpret_cast<char *>(cfg) + k->offset, k->maximum, string_view(v->string.str, v->string.len));
  }
  for (const char *m : {"tool_prompt_compat", "project_instructions", "review_inherit_safety"}) {
    const morvek_json_value_t *v = morvek_json_object_get(root, m);
    if (!v || v->type != MORVEK_JSON_BOOL) continue;
    if (!trusted && strcmp(m, "review_inherit_safety") == 0 && !v->boolean) {
      ignore(m);
      continue;
    }
    const morvek_config_key_t *k = morvek_config_find_key(m);
    *reinterpret_cast<bool *>(reinterpret_cast<char *>(cfg) + k->offset) = v->boolean != 0;
  }
  if (const morvek_json_value_t *v = morvek_json_object_get(root, "tool_schema_mode")) {
    const char *s = morvek_json_as_string(v, nullptr);
    if (s && (strcmp(s, "full") == 0 || strcmp(s, "compact") == 0))
      snprintf(cfg->tool_schema_mode, sizeof(cfg->tool_schema_mode), "%s", s);
  }
  if (const morvek_json_value_t *v = morvek_json_object_get(root, "permission_mode")) {
    static const char *const words[] = {"ask", "allow", "deny", "bypass", "plan"};
    const char *s = morvek_json_as_string(v, nullptr);
    for (int32_t mode = 0; s && mode < 5; mode++) {
      if (strcmp(s, words[mode]) != 0) continue;
      if (trusted || perm_rank(mode) >= perm_rank(cfg->permission_mode))
        cfg->permission_mode = mode;
      else
        ignore("permission_mode");
      break;
    }
  }
  if (const morvek_json_value_t *hooks = morvek_json_object_get(root, "hooks")) {
    if (hooks->type == MORVEK_JSON_OBJECT && !trusted) {
      ignore("hooks");
    } else if (hooks->type == MORVEK_JSON_OBJECT) {
      struct hook_member {
        const char *member, *key;
        char *field;
      };
      const hook_member hm[] = {
          {"pre_tool_use", "hook_pre_tool_use", cfg->hook_pre_tool_use},
          {"post_tool_use", "hook_post_tool_use", cfg->hook_post_tool_use},
          {"file_change", "hook_file_change", cfg->hook_file_change},
      };
      for (const hook_member &h : hm) {
        const morvek_json_value_t *v = morvek_json_object_get(hooks, h.member);
        if (!v || v->type != MORVEK_JSON_STRING || v->string.len == 0) continue;
        if (v->string.len > 511) {
          fprintf(stderr, "morvek: settings.json %s value too long (max %zu); using previous value.\n", h.key,
                  static_cast<size_t>(511));
          continue;
        }
        copy_field(h.field, 512, string_view(v->string.str, v->string.len));
      }
    }
  }
  if (!ignored.empty())
    fprintf(stderr,
            "morvek: .morvek/settings.json: project not trusted, ignoring %s (trust the project to apply them)\n",
            ignored.c_str());
}

int morvek_config_load_ex(const char *path, morvek_config_t *cfg, int flags) {
  if (!cfg) return MORVEK_CONFIG_EINVAL;
  morvek_config_defaults(cfg);
  const char *p = path_or_default(path);
  int rc = 0;
  FILE *f = open_read(p, &rc);
  if (!f) return rc;
  string buf(MORVEK_CONFIG_LINE_MAX, '\0');
  bool too_long = false;
  while (read_line(f, buf.data(), buf.size(), &too_long)) {
    if (too_long) continue;
    string_view t = trim(string_view(buf.c_str()));
    if (t.empty() || t[0] == '#') continue;
    if (t[0] == '[') break;  // the top level ends at the first section
    apply_top_level_line(cfg, t);
  }
  fclose(f);

  // Second pass: per-category gate lines anywhere in the file. It reads every
  // line, so it is the one that reports lines skipped for their length.
  if ((f = open_read(p, &rc)) != nullptr) {
    int line_no = 0;
    while (read_line(f, buf.data(), buf.size(), &too_long)) {
      line_no++;
      if (too_long) {
        warn_long_line(p, line_no);
        continue;
      }
      morvek_config_gate_parse_line(&cfg->gate, buf.c_str());
    }
    fclose(f);
  }

  if (!(flags & MORVEK_CONFIG_LOAD_USER_ONLY)) apply_project_settings(p, cfg);
  repair_ranges(cfg);
  return 0;
}

int morvek_config_load(const char *path, morvek_config_t *cfg) { return morvek_config_load_ex(path, cfg, 0); }

// ---- Environment ----------------------------------------------------------------

// 1 true word, 0 false word, -1 unset, empty or anything else.
static int env_bool(const char *name) {
  const char *v = getenv(name);
  if (!v || !*v) return -1;
  for (const char *w : {"true", "1", "yes", "on"})
    if (strcasecmp(v, w) == 0) return 1;
  for (const char *w : {"false", "0", "no", "off"})
    if (strcasecmp(v, w) == 0) return 0;
  return -1;
}

static void env_switch(const char *name, bool *field) {
  int b = env_bool(name);
  if (b >= 0) *field = b != 0;
}

static void env_millis(const char *name, int32_t *field) {
  const char *v = getenv(name);
  if (!v || !*v) return;
  errno = 0;
  char *end = nullptr;
  long long n = strtoll(v, &end, 10);
  if (end == v || errno != 0 || n < 0 || n > 2147483647LL) return;
  *field = static_cast<int32_t>(n);
}

void morvek_config_apply_env(morvek_config_t *cfg) {
  if (!cfg) return;
  struct text_var {
    const char *var;
    char *field;
    size_t cap;
  };
  const text_var tv[] = {
      {"OPENAI_API_BASE", cfg->api_base, sizeof(cfg->api_base)},
      {"OPENAI_API_KEY", cfg->api_key, sizeof(cfg->api_key)},
      {"OPENAI_MODEL", cfg->model, sizeof(cfg->model)},
  };
  for (const text_var &t : tv) {
    const char *v = getenv(t.var);
    if (v && *v) copy_field(t.field, t.cap, v);
  }
  env_switch("MORVEK_YES", &cfg->auto_approve);
  env_switch("MORVEK_PARALLEL", &cfg->parallel);
  env_switch("MORVEK_NO_TLS", &cfg->no_tls);
  env_switch("MORVEK_INSECURE", &cfg->insecure);
  if (getenv("NO_COLOR")) cfg->no_color = true;
  env_switch("MORVEK_TOOL_PROMPT_COMPAT", &cfg->tool_prompt_compat);
  env_switch("MORVEK_PROJECT_INSTRUCTIONS", &cfg->project_instructions);
  env_switch("MORVEK_REVIEW_INHERIT_SAFETY", &cfg->review_inherit_safety);
  if (const char *v = getenv("MORVEK_SANDBOX")) {
    if (strcasecmp(v, "auto") == 0) cfg->sandbox = MORVEK_SANDBOX_AUTO;
    for (const char *w : {"on", "1", "true"})
      if (strcasecmp(v, w) == 0) cfg->sandbox = MORVEK_SANDBOX_ON;
    for (const char *w : {"off", "0", "false"})
      if (strcasecmp(v, w) == 0) cfg->sandbox = MORVEK_SANDBOX_OFF;
  }
  env_millis("MORVEK_GATE_RO_TIMEOUT_MS", &cfg->gate.gate_ro_timeout_ms);
  env_millis("MORVEK_GATE_TIMEOUT_MS", &cfg->gate.gate_timeout_ms);
  env_switch("MORVEK_GATE_TIMEOUT_DEFAULT", &cfg->gate.gate_timeout_default);
}

// ---- Saving ---------------------------------------------------------------------

static bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A top-level "key = ..." line whose key is in the key table: the block owns it.
static bool is_owned_assignment(string_view line) {
  string_view t = trim_left(line);
  size_t i = 0;
  while (i < t.size() && is_ident_char(t[i])) i++;
  if (i == 0 || i > 63) return false;
  string_view ident = t.substr(0, i);
  string_view rest = trim_left(t.substr(i));
  if (rest.empty() || rest[0] != '=') return false;
  return morvek_config_find_key(string(ident).c_str()) != nullptr;
}

// The lines of the old file that the new one keeps.
static string kept_lines(string_view text) {
  // Split once so a block whose end marker is missing can be detected.
  std::vector<string_view> lines;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == string_view::npos) nl = text.size();
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  string kept;
  kept.reserve(4096);
  bool in_sections = false;
  for (size_t i = 0; i < lines.size(); i++) {
    string_view line = lines[i];
    if (line.find("BEGIN auto-managed (morvek)") != string_view::npos) {
      // Drop through the end marker; without one, drop only this line, so a
      // damaged block never takes the rest of the file with it.
      size_t end = i + 1;
      while (end < lines.size() && lines[end].find("END auto-managed (morvek)") == string_view::npos) end++;
      if (end < lines.size()) i = end;
      continue;
    }
    if (line.find("END auto-managed (morvek)") != string_view::npos) continue;
    if (line.substr(0, 20) == "# morvek config file") continue;
    string_view t = trim_left(line);
    if (!t.empty() && t[0] == '[') in_sections = true;
    if (!in_sections && is_owned_assignment(line)) continue;
    kept.append(line);
    kept.push_back('\n');
  }
  size_t lead = 0;
  while (lead < kept.size() && kept[lead] == '\n') lead++;
  return kept.substr(lead);
}

static void kv(string &out, const char *key, const char *value) {
  out += key;
  out += " = ";
  out += value;
  out += '\n';
}

static void kv_int(string &out, const char *key, int32_t v) { kv(out, key, std::to_string(v).c_str()); }

static string build_block(const morvek_config_t *c) {
  morvek_config_t d;
  morvek_config_defaults(&d);
  string b;
  b += "# === BEGIN auto-managed (morvek) \u2014 do not edit between markers ===\n";
  b += "# Auto-managed by morvek. Edit via `morvek config` / `morvek provider`.\n";
  if (c->provider[0])
    b += "# Shadowed by [provider " + string(c->provider) + "] \u2014 api_base/api_key/model below are dormant.\n";
  kv(b, "api_base", c->api_base);
  if (c->api_key[0]) kv(b, "api_key", c->api_key);
  kv(b, "model", c->model);
  b += '\n';
  kv_int(b, "timeout_ms", c->timeout_ms);
  kv_int(b, "max_rounds", c->max_rounds);
  if (c->map_tokens > 0) kv_int(b, "map_tokens", c->map_tokens);
  if (c->context_bytes_per_token > 0) kv_int(b, "context_bytes_per_token", c->context_bytes_per_token);
  if (c->context_limit > 0) kv_int(b, "context_limit", c->context_limit);
  if (c->lsp_disable[0]) kv(b, "lsp_disable", c->lsp_disable);
  b += '\n';
  if (c->no_tls || c->insecure) {
    if (c->no_tls) b += "no_tls = true\n";
    if (c->insecure) b += "insecure = true\n";
    b += '\n';
  }
  kv(b, "sandbox", c->sandbox == MORVEK_SANDBOX_ON ? "on" : c->sandbox == MORVEK_SANDBOX_AUTO ? "auto" : "off");
  b += '\n';
  char word[16];
  morvek_config_format_value(morvek_config_find_key("permission_mode"), c, 0, word, sizeof(word));
  kv(b, "permission_mode", word);
  if (c->auto_approve) b += "auto_approve = true\n";
  if (c->parallel) b += "parallel = true\n";
  b += '\n';
  kv_int(b, "gate_ro_timeout_ms", c->gate.gate_ro_timeout_ms);
  kv_int(b, "gate_timeout_ms", c->gate.gate_timeout_ms);
  if (!c->gate.gate_timeout_default) b += "gate_timeout_default = false\n";
  b += '\n';

  // Continuation and compaction keys, in table order, when not default.
  size_t nkeys = 0;
  const morvek_config_key_t *keys = morvek_config_keys(&nkeys);
  const morvek_config_key_t *first = morvek_config_find_key("compact_auto_continue");
  const morvek_config_key_t *last = morvek_config_find_key("compact_high_compression");
  bool any = false;
  for (const morvek_config_key_t *k = first; k && k <= last && k < keys + nkeys; k++) {
    const char *f = reinterpret_cast<const char *>(c) + k->offset;
    const char *df = reinterpret_cast<const char *>(&d) + k->offset;
    size_t size = k->type == MORVEK_CONFIG_TYPE_BOOL ? sizeof(bool) : sizeof(int32_t);
    if (memcmp(f, df, size) == 0) continue;
    char v[32];
    morvek_config_format_value(k, c, 0, v, sizeof(v));
    kv(b, k->name, v);
    any = true;
  }
  if (any) b += '\n';

  any = false;
  auto flag = [&](bool on, const char *line) {
    if (on) {
      b += line;
      any = true;
    }
  };
  auto text = [&](const char *key, const char *value) {
    if (value[0]) {
      kv(b, key, value);
      any = true;
    }
  };
  flag(c->no_color, "no_color = true\n");
  flag(c->mouse, "mouse = true\n");
  flag(c->tool_prompt_compat, "tool_prompt_compat = true\n");
  if (c->tool_schema_mode[0] && strcmp(c->tool_schema_mode, "full") != 0) text("tool_schema_mode", c->tool_schema_mode);
  flag(!c->project_instructions, "project_instructions = false\n");
  if (any) b += '\n';

  any = false;
  text("instructions", c->instructions);
  text("verify_command", c->verify_command);
  text("review_prompt", c->review_prompt);
  flag(!c->review_inherit_safety, "review_inherit_safety = false\n");
  if (any) b += '\n';

  any = false;
  text("hook_pre_tool_use", c->hook_pre_tool_use);
  text("hook_post_tool_use", c->hook_post_tool_use);
  text("hook_file_change", c->hook_file_change);
  text("hook_session_start", c->hook_session_start);
  text("hook_session_end", c->hook_session_end);
  text("hook_user_prompt_submit", c->hook_user_prompt_submit);
  text("hook_stop", c->hook_stop);
  if (any) b += '\n';

  any = false;
  text("media_output_dir", c->media_output_dir);
  text("media_image_model", c->media_image_model);
  text("media_tts_model", c->media_tts_model);
  text("media_tts_voice", c->media_tts_voice);
  if (any) b += '\n';

  if (c->provider[0]) kv(b, "provider", c->provider);
  b += "# === END auto-managed (morvek) ===\n";
  return b;
}

int morvek_config_save(const char *path, const morvek_config_t *cfg) {
  if (!cfg) return MORVEK_CONFIG_EINVAL;
  const char *p = path_or_default(path);
  if (strlen(p) >= MORVEK_SYS_PATH_MAX) return MORVEK_CONFIG_EWRITE;

  // Checked before anything is created or written.
  struct written_text {
    const char *name;
    const char *value;
  };
  const written_text fields[] = {
      {"api_base", cfg->api_base},
      {"api_key", cfg->api_key},
      {"model", cfg->model},
      {"tool_schema_mode", cfg->tool_schema_mode},
      {"lsp_disable", cfg->lsp_disable},
      {"instructions", cfg->instructions},
      {"verify_command", cfg->verify_command},
      {"review_prompt", cfg->review_prompt},
      {"hook_pre_tool_use", cfg->hook_pre_tool_use},
      {"hook_post_tool_use", cfg->hook_post_tool_use},
      {"hook_file_change", cfg->hook_file_change},
      {"hook_session_start", cfg->hook_session_start},
      {"hook_session_end", cfg->hook_session_end},
      {"hook_user_prompt_submit", cfg->hook_user_prompt_submit},
      {"hook_stop", cfg->hook_stop},
      {"active_provider", cfg->provider},
      {"media_output_dir", cfg->media_output_dir},
      {"media_image_model", cfg->media_image_model},
      {"media_tts_model", cfg->media_tts_model},
      {"media_tts_voice", cfg->media_tts_voice},
  };
  for (const written_text &f : fields) {
    if (strpbrk(f.value, "\r\n")) {
      fprintf(stderr, "morvek: config save rejected \u2014 field %s contains a newline\n", f.name);
      return MORVEK_CONFIG_EINVAL;
    }
  }

  if (strchr(p, '/') && make_parent_dir(p) != 0) return MORVEK_CONFIG_EMKDIR;
  write_lock lock(p);
  if (lock.rc() != 0) return lock.rc();
  char *old = nullptr;
  size_t old_len = 0;
  int rc = morvek_config_read_file(p, &old, &old_len);
  if (rc != 0) return MORVEK_CONFIG_EWRITE;
  string kept = old ? kept_lines(string_view(old, old_len)) : string();
  free(old);

  string out = build_block(cfg);
  if (!kept.empty()) {
    out += '\n';
    out += kept;
  }
  return replace_file(p, out);
}

// ---- Project trust list ----------------------------------------------------------

static const char s_trust_header[] = "[trusted-projects]";

static int canonical_project(const char *project_dir, string *out) {
  char buf[MORVEK_SYS_PATH_MAX];
  if (morvek_sys_realpath(project_dir ? project_dir : ".", buf) != 0) return MORVEK_CONFIG_EINVAL;
  *out = buf;
  return 0;
}

// Calls fn(value) for each "project = <path>" line of the trust section.
template <typename Fn>
static void for_each_trusted(string_view text, Fn fn) {
  bool in_section = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == string_view::npos) nl = text.size();
    string_view t = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    if (!t.empty() && t[0] == '[') {
      in_section = t == s_trust_header;
      continue;
    }
    if (!in_section) continue;
    size_t eq = t.find('=');
    if (eq == string_view::npos || trim(t.substr(0, eq)) != "project") continue;
    fn(trim(t.substr(eq + 1)));
  }
}

int morvek_config_project_trusted(const char *path, const char *project_dir) {
  string canon;
  if (canonical_project(project_dir, &canon) != 0) return 0;
  char *text = nullptr;
  size_t len = 0;
  if (morvek_config_read_file(path_or_default(path), &text, &len) != 0 || !text) return 0;
  bool found = false;
  for_each_trusted(string_view(text, len), [&](string_view v) { found = found || v == canon; });
  free(text);
  return found ? 1 : 0;
}

int morvek_config_trust_project(const char *path, const char *project_dir) {
  string canon;
  if (canonical_project(project_dir, &canon) != 0 || has_line_break(canon)) return MORVEK_CONFIG_EINVAL;
  const char *p = path_or_default(path);
  if (make_parent_dir(p) != 0) return MORVEK_CONFIG_EMKDIR;
  // Checked again under the lock, so two trusting callers never lose one.
  write_lock lock(p);
  if (lock.rc() != 0) return lock.rc();
  if (morvek_config_project_trusted(path, project_dir) == 1) return 0;
  char *text = nullptr;
  size_t len = 0;
  int rc = morvek_config_read_file(p, &text, &len);
  if (rc != 0) return rc;
  string s = text ? string(text, len) : string();
  free(text);
  string entry = "project = " + canon + "\n";
  // Into the existing section, right under its header; else a new section.
  size_t at = string::npos;
  for (size_t pos = 0; pos < s.size();) {
    size_t nl = s.find('\n', pos);
    size_t end = nl == string::npos ? s.size() : nl;
    if (trim(string_view(s).substr(pos, end - pos)) == s_trust_header) {
      at = end;
      break;
    }
    pos = end + 1;
  }
  if (at != string::npos) {
    if (at == s.size()) s += '\n';
    s.insert(at + 1, entry);
  } else {
    if (!s.empty() && s.back() != '\n') s += '\n';
    if (!s.empty()) s += '\n';
    s += string(s_trust_header) + "\n" + entry;
  }
  return replace_file(p, s);
}

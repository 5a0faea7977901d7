// The settings record and its key table: the one place that knows how each
// user-visible setting is parsed, shown, defaulted and listed. A refused
// value never changes the record, and a secret is never shown unmasked
// unless the caller asks for it.
#include "runtime/config/config.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string_view>

// These macros build one table row per setting, and the rows then drive lookup, parsing, display
// and reset. The stringised field name becomes the user-visible key, so renaming a field in the
// record also renames its setting. TEXT stores the size of the array, later used as a hard limit
// that includes the terminator; INT and BOOL store 0 there. All three set the secret flag to 0,
// which is why `api_key` is written out by hand.
#define TEXT(f, g, d) {#f, MORVEK_CONFIG_TYPE_TEXT, offsetof(morvek_config_t, f), sizeof(morvek_config_t::f), 0, g, d}
#define INT(f, g, d) {#f, MORVEK_CONFIG_TYPE_INT, offsetof(morvek_config_t, f), 0, 0, g, d}
#define BOOL(f, g, d) {#f, MORVEK_CONFIG_TYPE_BOOL, offsetof(morvek_config_t, f), 0, 0, g, d}

// Rows are spelled out where a macro does not fit: `api_key` needs the secret flag, `sandbox` and
// `permission_mode` have types of their own, and the gate settings sit in a nested struct, where
// `#f` would put "gate." into the key name. The declared size must follow the number of rows: an
// extra row does not compile, while a missing one leaves a zeroed entry that the loops over the
// table still visit.
static const morvek_config_key_t s_keys[MORVEK_CONFIG_KEY_COUNT] = {
    TEXT(api_base, 1, "OpenAI-compatible endpoint URL"),
    {"api_key", MORVEK_CONFIG_TYPE_TEXT, offsetof(morvek_config_t, api_key), sizeof(morvek_config_t::api_key), 1,
     1, "API auth token (masked in list output)"},
    TEXT(model, 1, "Model name"),
    INT(timeout_ms, 1, "HTTP request timeout (milliseconds)"),
    INT(max_rounds, 3, "Max tool-call rounds per turn"),
    INT(map_tokens, 0, "Token budget for repository_map output (0 = built-in default 4000)"),
    INT(context_bytes_per_token, 1,
        "Initial bytes-per-token calibration for context estimates (0 = default heuristic 4 bytes/token)"),
    INT(context_limit, 1,
        "Context window override in tokens (0 = use per-model heuristic / gateway probe).  Set when the "
        "gateway's actual limit (e.g. vLLM --max-model-len) is smaller than morvek's heuristic."),
    TEXT(lsp_disable, 3,
         "Disable builtin LSP servers (CSV of ids: clangd, tsserver, pyright, gopls, rust-analyzer, lua-ls, "
         "bash-ls, yaml-ls, json-ls)"),
    BOOL(no_tls, 1, "Disable TLS (plain HTTP)"),
    BOOL(insecure, 1, "Skip TLS certificate verification (debugging only)"),
    {"sandbox", MORVEK_CONFIG_TYPE_SANDBOX, offsetof(morvek_config_t, sandbox), 0, 0, 0,
     "Bash subprocess sandbox policy (auto|on|off)"},
    {"permission_mode", MORVEK_CONFIG_TYPE_PERM, offsetof(morvek_config_t, permission_mode), 0, 0, 0,
     "Default action when no permission rule matches (ask|allow|deny|bypass|plan)"},
    BOOL(auto_approve, 3,
         "Auto-approve all tool executions and suppress ask_user_question prompts (stricter than "
         "permission_mode=bypass)"),
    BOOL(parallel, 3, "Enable limited automatic parallel batch dispatch for safe subagent tool calls"),
    BOOL(tool_prompt_compat, 3, "Tool-call reinforcement system prompt for weak LLMs"),
    TEXT(tool_schema_mode, 3, "API tool schema payload mode (full|compact; default full)"),
    BOOL(no_color, 3, "Disable color/ANSI output"),
    BOOL(mouse, 3, "Enable terminal mouse input"),
    BOOL(project_instructions, 3, "Load project-local .morvek/instructions (default true)"),
    TEXT(instructions, 3, "Additional system prompt"),
    TEXT(verify_command, 3, "Command run automatically after each tool execution"),
    TEXT(review_prompt, 3, "System prompt for the read-only review round after file writes"),
    BOOL(review_inherit_safety, 3, "Review round inherits baseline safety rules (default true)"),
    TEXT(hook_pre_tool_use, 3, "Shell command called before each tool execution"),
    TEXT(hook_post_tool_use, 3, "Shell command called after each tool execution"),
    TEXT(hook_file_change, 3,
         "Shell command called between rounds whenever fswatch reports any filesystem change (stdin: "
         "{\"events\":[...]} JSON)"),
    TEXT(hook_session_start, 3, "Shell command called on session start"),
    TEXT(hook_session_end, 4, "Shell command called on session end"),
    TEXT(hook_user_prompt_submit, 0, "Shell command called after user input, before LLM call"),
    TEXT(hook_stop, 0, "Shell command called on user ^C"),
    {"gate_ro_timeout_ms", MORVEK_CONFIG_TYPE_INT, offsetof(morvek_config_t, gate.gate_ro_timeout_ms), 0, 0, 0,
     "Gate picker auto-select timeout for read-only tools (ms; 0=disabled, default 8000)"},
    {"gate_timeout_ms", MORVEK_CONFIG_TYPE_INT, offsetof(morvek_config_t, gate.gate_timeout_ms), 0, 0, 0,
     "Gate picker auto-select timeout for general (non-destructive) tools (ms; 0=disabled)"},
    {"gate_timeout_default", MORVEK_CONFIG_TYPE_BOOL, offsetof(morvek_config_t, gate.gate_timeout_default), 0, 0,
     0, "Auto-select direction when gate timer expires (true=yes, false=no; default true)"},
    BOOL(compact_auto_continue, 0, "Auto-generate Continue message after compaction (default true)"),
    BOOL(max_tokens_auto_continue, 0, "Auto-continue on max_tokens length truncation (default true)"),
    BOOL(stop_auto_continue, 0, "Auto-continue when clean stop leaves unfinished todo state (default true)"),
    INT(stop_auto_continue_max, 0, "Maximum suspicious-stop auto-continues per turn (0-10; default 2)"),
    INT(compact_threshold, 0, "Token-use percentage (1-99) to trigger proactive compaction (default 75)"),
    INT(compact_keep_tokens, 0, "Minimum tokens to preserve after compaction (0 = built-in ~40000)"),
    BOOL(compact_essence_verify, 0, "Verify structured summary after compaction (default true)"),
    BOOL(compact_enabled, 0, "Master switch for proactive auto-compaction (default true)"),
    BOOL(compact_preemptive, 0, "Preemptive trigger after assistant/tool results (default true)"),
    BOOL(compact_double_buffer, 0, "Double-buffer pre-computed summary (default true)"),
    INT(compact_checkpoint_at, 0, "Checkpoint trigger percentage (default 55)"),
    INT(compact_swap_at, 0, "Swap trigger percentage (default 80)"),
    INT(compact_tier1_pct, 0, "Tier 1 prune threshold %, 0=75 (default)"),
    INT(compact_tier2_pct, 0, "Tier 2 LLM summary threshold %, 0=85 (default)"),
    INT(compact_tier3_pct, 0, "Tier 3 short tail threshold %, 0=90 (default)"),
    INT(compact_tier4_pct, 0, "Tier 4 placeholder threshold %, 0=95 (default)"),
    INT(compact_summary_token_limit, 0, "LLM summary token limit, 0=4096 (default)"),
    INT(compact_restore_file_count, 0, "Post-compact restore file count, 0=5 (default)"),
    INT(compact_circuit_breaker, 0, "Circuit breaker consecutive-fail limit, 0=3 (default)"),
    BOOL(compact_tier4_essence, 0, "Tier 4 essence-preserving variant (default true)"),
    INT(compact_recent_zone_turns, 0, "3-zone recent-zone message count, 0=legacy compaction"),
    INT(compact_middle_zone_turns, 0, "3-zone middle-zone boundary message count, 0=legacy compaction"),
    INT(compact_medium_compression, 0, "3-zone middle-zone compression percentage, 0=default"),
    INT(compact_high_compression, 0, "3-zone old-zone compression percentage, 0=default"),
    TEXT(media_output_dir, 0, "Default save directory for generated media (empty = cwd)"),
    TEXT(media_image_model, 1, "Image generation model (empty = use API model)"),
    TEXT(media_tts_model, 1, "TTS model (empty = use API model)"),
    TEXT(media_tts_voice, 0, "TTS voice (empty = alloy)"),
    TEXT(provider, 2, "Active provider name (requires a [provider <name>] section)"),
};

#undef TEXT
#undef INT
#undef BOOL

// Integer keys with a range narrower than 0..2147483647. Names are inline,
// like the key table's, so these tables need no relocation either.
struct int_range {
  // Must hold the key name with its terminator, so 31 characters at most, and must match the name
  // in `s_keys` exactly. A misspelt name raises no error; the key just falls back to the general
  // range.
  char name[32];
  int32_t lo, hi;
};
// Both bounds are inclusive. A lower bound of 1 means 0 cannot be set, so those keys need a
// non-zero default in `morvek_config_defaults` (75, 55 and 80); with a lower bound of 0 the zero
// stays available as "use the built-in value".
static const int_range s_ranges[] = {
    {"compact_threshold", 1, 99},          {"compact_checkpoint_at", 1, 99},
    {"compact_swap_at", 1, 99},            {"compact_tier1_pct", 0, 99},
    {"compact_tier2_pct", 0, 99},          {"compact_tier3_pct", 0, 99},
    {"compact_tier4_pct", 0, 99},          {"compact_medium_compression", 0, 99},
    {"compact_high_compression", 0, 99},   {"compact_keep_tokens", 0, 1000000},
    {"compact_summary_token_limit", 0, 1000000}, {"compact_recent_zone_turns", 0, 1000000},
    {"compact_middle_zone_turns", 0, 1000000},   {"compact_restore_file_count", 0, 32},
    {"compact_circuit_breaker", 0, 1000},  {"stop_auto_continue_max", 0, 10},
};

// One accepted spelling and the number it stands for. The inline array leaves room for seven
// characters plus the terminator.
struct word_value {
  char word[8];
  int32_t value;
};
// Each value appears once here, so the same table also serves to turn a value back into its word
// in `perm_word`.
static const word_value s_perm_words[] = {
    {"ask", MORVEK_PERM_ASK},       {"allow", MORVEK_PERM_ALLOW}, {"deny", MORVEK_PERM_DENY},
    {"bypass", MORVEK_PERM_BYPASS}, {"plan", MORVEK_PERM_PLAN},
};
// Several spellings share a value, so what is shown later may differ from what was typed: "0" and
// "false" both come back as "off" through `sandbox_word`.
static const word_value s_sandbox_words[] = {
    {"auto", MORVEK_SANDBOX_AUTO}, {"off", MORVEK_SANDBOX_OFF}, {"0", MORVEK_SANDBOX_OFF},
    {"false", MORVEK_SANDBOX_OFF}, {"on", MORVEK_SANDBOX_ON},   {"1", MORVEK_SANDBOX_ON},
    {"true", MORVEK_SANDBOX_ON},
};
static const word_value s_bool_words[] = {
    {"true", 1}, {"1", 1}, {"yes", 1}, {"on", 1}, {"false", 0}, {"0", 0}, {"no", 0}, {"off", 0}, {"", 0},
};

// Compares without regard to case but needs the whole word, so "ON" matches "on" while "on " with
// a trailing space does not. `*out` is left untouched when nothing matches.
static int lookup_word(const word_value *table, size_t n, const char *value, int32_t *out) {
  for (size_t i = 0; i < n; i++) {
    if (strcasecmp(table[i].word, value) == 0) {
      *out = table[i].value;
      return 0;
    }
  }
  return MORVEK_CONFIG_EINVAL;
}

// Returns nullptr for a number outside the table, for example from a damaged record; the caller
// picks the fallback word.
static const char *perm_word(int32_t v) {
  for (const word_value &w : s_perm_words)
    if (w.value == v) return w.word;
  return nullptr;
}

static const char *sandbox_word(int32_t v) {
  switch (v) {
    case MORVEK_SANDBOX_AUTO: return "auto";
    case MORVEK_SANDBOX_OFF: return "off";
    case MORVEK_SANDBOX_ON: return "on";
    default: return nullptr;
  }
}

// Clearing first gives every field not named below a default of zero, false or empty text, so a
// new setting needs a line here only when its default differs from that. It overwrites the whole
// record, so call it before applying user values, not after.
void morvek_config_defaults(morvek_config_t *cfg) {
  if (!cfg) return;
  memset(cfg, 0, sizeof(*cfg));
  snprintf(cfg->api_base, sizeof(cfg->api_base), "%s", MORVEK_CONFIG_DEFAULT_API_BASE);
  snprintf(cfg->model, sizeof(cfg->model), "%s", MORVEK_CONFIG_DEFAULT_MODEL);
  cfg->timeout_ms = 3600000;
  cfg->max_rounds = 100;
  cfg->sandbox = MORVEK_SANDBOX_OFF;
  cfg->permission_mode = MORVEK_PERM_ASK;
  snprintf(cfg->tool_schema_mode, sizeof(cfg->tool_schema_mode), "full");
  cfg->project_instructions = true;
  cfg->review_inherit_safety = true;
  cfg->gate.gate_ro_timeout_ms = 8000;
  cfg->gate.gate_timeout_ms = 0;
  cfg->gate.gate_timeout_default = true;
  cfg->compact_auto_continue = true;
  cfg->max_tokens_auto_continue = true;
  cfg->stop_auto_continue = true;
  cfg->stop_auto_continue_max = 2;
  cfg->compact_threshold = 75;
  cfg->compact_essence_verify = true;
  cfg->compact_enabled = true;
  cfg->compact_preemptive = true;
  cfg->compact_double_buffer = true;
  cfg->compact_checkpoint_at = 55;
  cfg->compact_swap_at = 80;
  cfg->compact_tier4_essence = true;
}

const morvek_config_key_t *morvek_config_keys(size_t *count) {
  if (count) *count = MORVEK_CONFIG_KEY_COUNT;
  return s_keys;
}

// Case matters here, unlike in the word lookups. The result points into the static table, so it
// stays valid for the life of the program and must not be freed.
const morvek_config_key_t *morvek_config_find_key(const char *name) {
  if (!name) return nullptr;
  for (const morvek_config_key_t &k : s_keys)
    if (strcmp(k.name, name) == 0) return &k;
  return nullptr;
}

// The offset is in bytes, hence the cast to `char *` before adding; the result carries no type,
// and callers must pick the access that fits `key->type`.
static char *field_ptr(const morvek_config_key_t *key, morvek_config_t *cfg) {
  return reinterpret_cast<char *>(cfg) + key->offset;
}
static const char *field_ptr(const morvek_config_key_t *key, const morvek_config_t *cfg) {
  return reinterpret_cast<const char *>(cfg) + key->offset;
}

// Accepts a decimal number that fills the whole text and separates malformed input from numbers
// out of range. For `compact_threshold`, "80x" gives EINVAL because parsing stops at the x, "100"
// passes the general limit but fails 1..99 with ERANGE, and "80" is stored. `*out` is written only
// on success.
static int parse_int(const morvek_config_key_t *key, const char *value, int32_t *out) {
  if (!*value) return MORVEK_CONFIG_EINVAL;
  // `strtoll` does not clear errno on success, so an old ERANGE from an earlier call would
  // otherwise make a good number fail.
  errno = 0;
  char *end = nullptr;
  long long v = strtoll(value, &end, 10);
  if (end == value || *end != '\0') return MORVEK_CONFIG_EINVAL;
  if (errno == ERANGE) return MORVEK_CONFIG_ERANGE;
  if (errno != 0) return MORVEK_CONFIG_EINVAL;
  // The check runs on the 64-bit value, before the narrowing cast; after it, 4294967297 would have
  // become 1 and passed.
  if (v < 0 || v > 2147483647LL) return MORVEK_CONFIG_ERANGE;
  for (const int_range &r : s_ranges) {
    if (strcmp(r.name, key->name) == 0 && (v < r.lo || v > r.hi)) return MORVEK_CONFIG_ERANGE;
  }
  *out = static_cast<int32_t>(v);
  return 0;
}

// Each case checks or parses the value completely before it touches the field, which is what keeps
// the old setting intact after an error. New types should follow the same pattern, with the result
// in `v` and the copy only when `rc` is 0.
int morvek_config_set_value(const morvek_config_key_t *key, morvek_config_t *cfg, const char *value) {
  if (!key || !cfg || !value) return MORVEK_CONFIG_EINVAL;
  char *field = field_ptr(key, cfg);
  int32_t v = 0;
  int rc = 0;
  switch (key->type) {
    case MORVEK_CONFIG_TYPE_TEXT: {
      size_t n = strlen(value);
      // Equality is refused too, since the terminator needs a byte: a 64-byte field takes at most
      // 63 characters. Too long is an error here, never a silent cut.
      if (n >= key->maximum) return MORVEK_CONFIG_ETOOLONG;
      // Text settings hold a single line; a carriage return or line feed anywhere in the value is
      // refused.
      if (strpbrk(value, "\r\n")) return MORVEK_CONFIG_EINVAL;
      // This is the one text key with a fixed set of values. The match is case-sensitive, so
      // "Full" is refused, whereas the word-table settings would accept such a spelling.
      if (strcmp(key->name, "tool_schema_mode") == 0 && strcmp(value, "full") != 0 &&
          strcmp(value, "compact") != 0)
        return MORVEK_CONFIG_EINVAL;
      memcpy(field, value, n + 1);
      return 0;
    }
    case MORVEK_CONFIG_TYPE_INT:
      rc = parse_int(key, value, &v);
      if (rc == 0) memcpy(field, &v, sizeof(v));
      return rc;
    case MORVEK_CONFIG_TYPE_BOOL:
      rc = lookup_word(s_bool_words, sizeof(s_bool_words) / sizeof(s_bool_words[0]), value, &v);
      // The field is a one-byte `bool`, so it is assigned as one; copying the four bytes of `v` as
      // the other cases do would run into the neighbouring fields.
      if (rc == 0) *reinterpret_cast<bool *>(field) = v != 0;
      return rc;
    case MORVEK_CONFIG_TYPE_PERM:
      rc = lookup_word(s_perm_words, sizeof(s_perm_words) / sizeof(s_perm_words[0]), value, &v);
      if (rc == 0) memcpy(field, &v, sizeof(v));
      return rc;
    case MORVEK_CONFIG_TYPE_SANDBOX:
      rc = lookup_word(s_sandbox_words, sizeof(s_sandbox_words) / sizeof(s_sandbox_words[0]), value, &v);
      if (rc == 0) memcpy(field, &v, sizeof(v));
      return rc;
    default:
      return MORVEK_CONFIG_EINVAL;
  }
}

// 0, or -75 when the text does not fit (a cut copy is still stored).
static int put(char *buf, size_t cap, const char *text) {
  // `cap` must be at least 1, or `cap - 1` would wrap around; `morvek_config_format_value` rejects
  // 0 before it gets here.
  size_t n = strlen(text);
  if (n >= cap) {
    memcpy(buf, text, cap - 1);
    buf[cap - 1] = '\0';
    return MORVEK_CONFIG_EOVERFLOW;
  }
  memcpy(buf, text, n + 1);
  return 0;
}

// Turns a field back into text that `morvek_config_set_value` would read, except for masked
// secrets. `mask` affects only keys flagged secret, so a caller may pass it for a whole listing
// and ordinary values still appear in full.
int morvek_config_format_value(const morvek_config_key_t *key, const morvek_config_t *cfg, int mask,
                               char *buf, size_t cap) {
  if (!key || !cfg || !buf || cap == 0) return MORVEK_CONFIG_EINVAL;
  const char *field = field_ptr(key, cfg);
  int32_t v = 0;
  char tmp[64];
  switch (key->type) {
    case MORVEK_CONFIG_TYPE_TEXT: {
      if (mask && key->secret) {
        // The search stops at the field size, so a field without a terminator is not read past its
        // end.
        size_t n = strnlen(field, key->maximum);
        if (n == 0) {
          put(buf, cap, "(empty)");
        } else if (n < 12) {
          put(buf, cap, "***");
        } else {
          char masked[32];
          // Shows the first three and last four bytes: "abcdefghijkl" becomes "abc…ijkl". Below 12
          // bytes those seven would reveal nearly everything, so the branch above prints only
          // stars and hides the length as well.
          snprintf(masked, sizeof(masked), "%.3s\u2026%s", field, field + n - 4);
          put(buf, cap, masked);
        }
        return 0;
      }
      return put(buf, cap, field);
    }
    case MORVEK_CONFIG_TYPE_INT:
      memcpy(&v, field, sizeof(v));
      snprintf(tmp, sizeof(tmp), "%d", v);
      put(buf, cap, tmp);
      return 0;
    case MORVEK_CONFIG_TYPE_BOOL:
      put(buf, cap, *reinterpret_cast<const bool *>(field) ? "true" : "false");
      return 0;
    case MORVEK_CONFIG_TYPE_PERM: {
      memcpy(&v, field, sizeof(v));
      const char *w = perm_word(v);
      // A number without a word is shown as "ask", the same as the default mode; the sandbox case
      // below likewise falls back to its default, "off".
      put(buf, cap, w ? w : "ask");
      return 0;
    }
    case MORVEK_CONFIG_TYPE_SANDBOX: {
      memcpy(&v, field, sizeof(v));
      const char *w = sandbox_word(v);
      put(buf, cap, w ? w : "off");
      return 0;
    }
    default:
      return MORVEK_CONFIG_EINVAL;
  }
}

// Restores one setting by copying its bytes from a default record, so the defaults stay defined in
// a single function.
void morvek_config_reset_key(const morvek_config_key_t *key, morvek_config_t *cfg) {
  if (!key || !cfg) return;
  // Built once (thread-safe static); the record is too large for the stack.
  static const morvek_config_t defaults = [] {
    morvek_config_t d;
    morvek_config_defaults(&d);
    return d;
  }();
  // The size must match the field's type. Text copies the whole array, which also overwrites old
  // characters behind a shorter default; a bool takes one byte, and the remaining types are stored
  // as 32-bit numbers.
  size_t size = 0;
  switch (key->type) {
    case MORVEK_CONFIG_TYPE_TEXT: size = key->maximum; break;
    case MORVEK_CONFIG_TYPE_BOOL: size = sizeof(bool); break;
    default: size = sizeof(int32_t); break;
  }
  memcpy(field_ptr(key, cfg), field_ptr(key, &defaults), size);
}

// Returns constant strings, never nullptr, so the result can go straight into a message and must
// not be freed.
const char *morvek_config_strerror(int code) {
  switch (code) {
    case 0: return "OK";
    case MORVEK_CONFIG_ENOTFOUND: return "config file not found";
    case MORVEK_CONFIG_EPARSE: return "config file parse error";
    case MORVEK_CONFIG_EWRITE: return "config file write failure (disk full / permissions / EXDEV)";
    case MORVEK_CONFIG_ENOMEM: return "out of memory";
    case MORVEK_CONFIG_EMKDIR: return "cannot create config directory (check permissions on $HOME/.config/morvek)";
    default: return "(unknown error)";
  }
}

// Filled on the main thread before other threads start, like the live record.
static int (*s_listeners[16])(void *);
static int s_listener_count = 0;

// Listeners are kept in order of registration and cannot be removed. Adding the same function
// twice makes it run twice, and once 16 are stored further ones are ignored without notice.
void morvek_config_add_listener(int (*fn)(void *arg)) {
  if (!fn || s_listener_count >= 16) return;
  s_listeners[s_listener_count++] = fn;
}

// Calls every listener even if an earlier one fails and returns how many reported success with 0.
// The result is therefore a count, not an error code: with three listeners and one failure it is
// 2.
int morvek_config_notify(void *arg) {
  int ok = 0;
  for (int i = 0; i < s_listener_count; i++)
    if (s_listeners[i](arg) == 0) ok++;
  return ok;
}

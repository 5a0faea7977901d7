// The setup wizard: the provider phase (pick, add, edit or activate a
// section), the optional MCP server, the permission mode, the behaviour
// keys, and the closing save. The closing save writes only the keys this run
// set, one at a time over the user's file as it stands: the running record
// also holds environment values, project settings and the applied
// provider's key, none of which belong in the file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cli/entry.h"
#include "cli/presets.h"
#include "cli/setup.h"
#include "ext/instructions.h"
#include "net/api_models.h"
#include "net/model_caps.h"
#include "net/services.h"
#include "runtime/config/config.h"
#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"
#include "ui/picker.h"

namespace {

// The arrows and the middle dot are spelled as UTF-8 bytes. A hex escape swallows every hex digit
// after it, so the character that follows one must not be 0-9 or a-f; here a slash, a space or
// another escape ends it.
const char kMoveHint[] = "\xe2\x86\x91\xe2\x86\x93/jk move \xc2\xb7 Enter select \xc2\xb7 q/Esc cancel";
const char kNumberHint[] = "\xe2\x86\x91\xe2\x86\x93/jk move \xc2\xb7 number or Enter \xc2\xb7 q/Esc cancel";
const char kDash[] = "\xe2\x80\x94";

// Cuts silently to cap - 1 bytes and terminates; a null source gives an empty string. Source and
// destination must not overlap, since snprintf does the copying.
void copy_text(char *dst, size_t cap, const char *src) { snprintf(dst, cap, "%s", src ? src : ""); }

// Callers take a negative result as cancelled and any other as an index into `items`, so the order
// of the rows carries meaning at each call. The memset leaves the picker fields not named here at
// zero.
int pick(const char *title, const char *hint, const morvek_picker_item_t *items, size_t count, int def, int fd) {
  morvek_picker_t p;
  memset(&p, 0, sizeof p);
  p.title = title;
  p.hint = hint;
  p.items = items;
  p.count = count;
  p.default_index = def;
  p.input_fd = fd;
  return morvek_picker_run(&p);
}

// Only the first letter counts, so "yes" and "Yep" both agree. An empty answer (0), a cancel (-1)
// and end of input (-2) all fail the > 0 test and mean no, which also keeps `answer` from being
// judged after a cancel.
bool ask_yes(const char *question) {
  char answer[8];
  return morvek_setup_prompt(question, answer, sizeof answer, 1) > 0 && (answer[0] == 'y' || answer[0] == 'Y');
}

// The line prompt takes a bare escape byte as a cancel. Bracketed paste wraps pasted text in
// sequences that begin with that byte, so with it on, pasting a URL or a key would abort the
// question.
void paste_off(void) {
  morvek_term_bracketed_paste_off(stdout);
  fflush(stdout);
}

void paste_restore(int restore) {
  if (!restore) return;
  morvek_term_bracketed_paste_on(stdout);
  fflush(stdout);
}

// Turns bracketed paste back on when the wizard leaves, on every path.
struct paste_guard {
  // Zero leaves paste mode off. The provider phase passes 0 to the add and edit wizards, because
  // the outer run still has questions to ask and its own guard restores the mode at the end.
  int restore;
  ~paste_guard() { paste_restore(restore); }
};

// A key variable's value for the model query, cut to the key field.
void key_from_env(morvek_provider_t *query, const char *var) {
  const char *v = var && *var ? getenv(var) : nullptr;
  // An unset or empty variable leaves the query's key as it was.
  if (!v || !*v) return;
  size_t n = strlen(v);
  // The comparison is >= because the terminator needs a byte: a value exactly as long as the field
  // already loses its last character. The message gives the variable's name and length, not its
  // value.
  if (n >= sizeof query->api_key)
    fprintf(stderr, "morvek: wizard: api_key from env %s truncated (%d bytes, buffer %zu)\n", var,
            static_cast<int>(n), sizeof query->api_key);
  copy_text(query->api_key, sizeof query->api_key, v);
}

// A variable that is exported but empty counts as unset, the same test key_from_env applies.
bool env_set(const char *var) {
  const char *v = var && *var ? getenv(var) : nullptr;
  return v && *v;
}

// A decimal limit in 1..2147483646, else 0 (automatic).
int32_t parse_limit(const char *text) {
  // The whole text must be a number: "4096" gives 4096, while "4096x" stops at the x and gives 0.
  // An overflowing number is clamped by strtoll to a value beyond the upper bound, so it gives 0
  // too.
  if (!text || !*text) return 0;
  char *end = nullptr;
  long long v = strtoll(text, &end, 10);
  return end && *end == '\0' && v >= 1 && v <= 2147483646 ? static_cast<int32_t>(v) : 0;
}

// A config that can't be loaded counts as having no such section, so on a first run any name is
// free. `n` goes in as the array's capacity and comes back as the number of sections; the array is
// wiped because sections may hold keys.
bool section_exists(const char *name) {
  morvek_provider_t secs[MORVEK_CONFIG_MAX_PROVIDERS];
  size_t n = MORVEK_CONFIG_MAX_PROVIDERS;
  if (morvek_config_load_providers(nullptr, secs, &n) != 0) return false;
  bool found = false;
  for (size_t i = 0; i < n && !found; i++) found = strcmp(secs[i].name, name) == 0;
  explicit_bzero(secs, sizeof secs);
  return found;
}

// The API base question of the add and edit wizards: 0 with a base in the
// record, 1 cancelled, -1 when it is still empty.
int ask_api_base(morvek_provider_t *rec, const char *none) {
  char question[600];
  snprintf(question, sizeof question, "API base URL [%s]: ", rec->api_base[0] ? rec->api_base : none);
  char answer[512];
  // Any negative result, end of input included, becomes 1 and prints nothing, leaving the
  // "Cancelled." line to the caller. The -1 case has printed its own message.
  int got = morvek_setup_prompt(question, answer, sizeof answer, 1);
  if (got < 0) return 1;
  // Enter alone keeps the base already in the record, which is the one shown in brackets.
  if (got > 0) copy_text(rec->api_base, sizeof rec->api_base, answer);
  if (!rec->api_base[0]) {
    fputs("API base URL is required.\n", stderr);
    return -1;
  }
  return 0;
}

// Which keys of the table this run set: the closing save writes those alone.
struct changed_keys {
  // Runs parallel to the key table: set[i] belongs to keys[i], and the closing save walks both
  // with the same index.
  bool set[MORVEK_CONFIG_KEY_COUNT] = {};
  void mark(const morvek_config_key_t *k) {
    size_t n = 0;
    const morvek_config_key_t *keys = morvek_config_keys(&n);
    // The pointer must lie inside the table, as its distance from the start is the index: the
    // third key gives 2. Null, which a failed lookup by name would pass on, is ignored.
    if (k && k >= keys && k < keys + n) set[k - keys] = true;
  }
  void mark(const char *name) { mark(morvek_config_find_key(name)); }
};

// The permission-mode picker: 1 chosen, 0 skipped, -1 cancelled.
int pick_permission_mode(morvek_config_t *cfg, int interactive, int fd) {
  if (!interactive || !isatty(1) || !cfg) return 0;
  // The index of the chosen row is stored as the mode itself, so these rows must stay in the
  // numeric order of the modes, 0 to 4. Reordering them would change what a choice means.
  static const morvek_picker_item_t rows[] = {
      {"ask", "Always ask before executing tools (recommended)", nullptr, '1', 0},
      {"allow", "Auto-approve all tool execution", nullptr, '2', 0},
      {"deny", "Deny all tool execution", nullptr, '3', 0},
      {"bypass", "Skip permission checks entirely (--yes equivalent)", nullptr, '4', 0},
      {"plan", "Plan mode: reject all non-read-only tools", nullptr, '5', 0},
  };
  // A mode outside 0..4 would point past the rows, so the cursor then starts on "ask".
  int cur = cfg->permission_mode >= 0 && cfg->permission_mode <= 4 ? cfg->permission_mode : 0;
  int rc = pick("Select permission mode", kNumberHint, rows, 5, cur, fd);
  if (rc < 0) return -1;
  // This changes the live record alone. It reaches the file only if the caller marks the key or
  // saves it.
  cfg->permission_mode = rc;
  return 1;
}

// The behaviour step: every key but the endpoint ones, edited in the live
// record; each edited key is marked for the closing save.
void behaviour_step(morvek_config_t *cfg, int interactive, int fd, changed_keys *changed) {
  if (!interactive || !isatty(1)) {
    fputs("Review picker requires a TTY \xe2\x80\x94 skipping.\n", stdout);
    return;
  }
  // The provider phase deals with the endpoint and the active provider, so their keys are kept out
  // of this list.
  static const char *const skipped[] = {"api_base", "api_key", "model", "no_tls", "insecure", "provider"};
  size_t count = 0;
  const morvek_config_key_t *keys = morvek_config_keys(&count);
  // A label holds the name column, " = ", a value of up to 4200 bytes and the terminator, 4236
  // bytes in all. 64 of them come to 271104 bytes, which is why they are on the heap and not the
  // stack.
  enum { kRows = 64, kLabel = 32 + 3 + 4200 + 1 };
  auto *labels = static_cast<char(*)[kLabel]>(calloc(kRows, kLabel));
  if (!labels) return;
  // The rows are built anew on each round, so an edited value shows as soon as the list comes
  // back.
  for (;;) {
    morvek_picker_item_t items[kRows];
    int map[kRows];
    size_t n = 0;
    // One slot is held back for the Done row, so at most 63 keys are listed.
    for (size_t i = 0; i < count && n < kRows - 1; i++) {
      bool skip = false;
      for (const char *s : skipped) skip = skip || strcmp(keys[i].name, s) == 0;
      if (skip) continue;
      char value[4200];
      if (morvek_config_format_value(&keys[i], cfg, 1, value, sizeof value) != 0) value[0] = '\0';
      snprintf(labels[n], kLabel, "%-26s = %s", keys[i].name, value);
      items[n] = {labels[n], keys[i].description, nullptr, 0, 0};
      // Skipped keys make row numbers and table indexes drift apart. If the first two keys are
      // skipped, row 0 maps to index 2.
      map[n++] = static_cast<int>(i);
    }
    items[n] = {"[ Done \xe2\x80\x94 save and exit ]", "", nullptr, 0, 0};
    // -1 marks the Done row, which has no key behind it.
    map[n++] = -1;
    int rc = pick("Configure morvek behavior", "Enter to edit \xc2\xb7 q/Esc/Done to save and exit", items, n, 0, fd);
    // The sign of `rc` must be tested first, as it indexes `map`. Esc and Done leave the same way:
    // edits already made stay in the record and stay marked for saving.
    if (rc < 0 || map[rc] < 0) break;
    const morvek_config_key_t *k = &keys[map[rc]];
    if (k->type == MORVEK_CONFIG_TYPE_BOOL) {
      static const morvek_picker_item_t tf[] = {{"true", "", nullptr, 0, 0}, {"false", "", nullptr, 0, 0}};
      // The offset counts bytes from the start of the record, hence the step through a char
      // pointer before the cast to bool.
      bool cur = *(reinterpret_cast<const bool *>(reinterpret_cast<const char *>(cfg) + k->offset));
      int b = pick(k->name, "\xe2\x86\x91\xe2\x86\x93/jk \xc2\xb7 Enter \xc2\xb7 Esc", tf, 2, cur ? 0 : 1, fd);
      // Row 0 is "true". Esc leaves the key unmarked, but choosing the value it already had marks
      // it, and so writes it to the file.
      if (b >= 0 && morvek_config_set_value(k, cfg, b == 0 ? "true" : "false") == 0) changed->mark(k);
    } else if (k->type == MORVEK_CONFIG_TYPE_PERM) {
      if (pick_permission_mode(cfg, 1, fd) == 1) changed->mark(k);
    } else {
      char value[4200];
      if (morvek_config_format_value(k, cfg, 0, value, sizeof value) != 0) value[0] = '\0';
      // Shortens only the text shown in the question. A value of 100 bytes keeps its first 57, and
      // copying 4 bytes brings the terminator along with the dots, 60 characters in all.
      if (strlen(value) > 60) memcpy(value + 57, "...", 4);
      char question[160];
      snprintf(question, sizeof question, "%s [%.60s]: ", k->name, value[0] ? value : "(unset)");
      char *answer = static_cast<char *>(malloc(4200));
      if (!answer) break;
      int got = morvek_setup_prompt(question, answer, 4200, 1);
      // Enter keeps the current value and a cancel drops just this edit; both return to the list.
      // An empty string therefore can't be entered here.
      if (got > 0) {
        if (morvek_config_set_value(k, cfg, answer) == 0)
          changed->mark(k);
        else
          printf("  Invalid value for %s \xe2\x80\x94 ignored.\n", k->name);
      }
      free(answer);
    }
  }
  free(labels);
}

// "Set as active": MORVEK_SETUP_DONE, or the result that ends the wizard.
// The sections are the ones the picker showed.
int set_active(morvek_config_t *cfg, const morvek_provider_t *secs, size_t n, const char *name) {
  // Applying comes first, so an unknown name is neither recorded as the active provider nor
  // written to the file.
  int rc = morvek_config_apply_provider(cfg, secs, n, name);
  if (rc != 0) {
    fprintf(stderr, "provider '%s' not found\n", name);
    return MORVEK_SETUP_ENDED;
  }
  copy_text(cfg->provider, sizeof cfg->provider, name);
  // The save takes the field's value from `cfg`, so the name has to be copied in before this call.
  rc = morvek_services_persist_config_field(morvek_config_find_key("provider"), cfg);
  // A file that can't be parsed gets a result of its own, which morvek_setup_exit_status turns
  // into a different exit status from a failed write.
  if (rc == MORVEK_CONFIG_EPARSE) {
    fprintf(stderr, "config load failed: %s\n", morvek_config_strerror(MORVEK_CONFIG_EPARSE));
    return MORVEK_SETUP_ELOAD;
  }
  if (rc != 0) {
    fprintf(stderr, "save failed: %s\n", morvek_config_strerror(rc));
    return MORVEK_SETUP_ESAVE;
  }
  printf("Active provider \xe2\x86\x92 %s\n", name);
  return MORVEK_SETUP_DONE;
}

// The section after an edit of the active one: applied again.
void reapply(morvek_config_t *cfg, const char *name) {
  // The edit wizard writes to the file and ignores the live record, so the section is read back
  // from there. If the load fails, the record keeps what it had.
  morvek_provider_t secs[MORVEK_CONFIG_MAX_PROVIDERS];
  size_t n = MORVEK_CONFIG_MAX_PROVIDERS;
  if (morvek_config_load_providers(nullptr, secs, &n) == 0) morvek_config_apply_provider(cfg, secs, n, name);
  explicit_bzero(secs, sizeof secs);
}

// Phase A. MORVEK_SETUP_DONE to go on; `activated` is set when this run
// made a provider active.
int provider_phase(morvek_config_t *cfg, int interactive, int fd, bool *activated) {
  morvek_provider_t secs[MORVEK_CONFIG_MAX_PROVIDERS];
  size_t n = MORVEK_CONFIG_MAX_PROVIDERS;
  // A failed load is treated like an empty config, and the wizard goes straight to adding a
  // provider.
  if (morvek_config_load_providers(nullptr, secs, &n) != 0) n = 0;
  auto add_new = [&]() {
    // The arguments ask for activation, leave paste mode to the outer guard and suppress the
    // heading. Any failure, a cancel included, ends the whole wizard.
    if (morvek_setup_add_provider(cfg, interactive, 1, 0, 1, fd) != 0) return MORVEK_SETUP_ENDED;
    *activated = true;
    return MORVEK_SETUP_DONE;
  };
  if (n == 0) return add_new();

  char labels[MORVEK_CONFIG_MAX_PROVIDERS][80];
  morvek_picker_item_t items[MORVEK_CONFIG_MAX_PROVIDERS + 1];
  int focus = 0;
  for (size_t i = 0; i < n; i++) {
    bool active = cfg && cfg->provider[0] && strcmp(cfg->provider, secs[i].name) == 0;
    // The longest label is 63 bytes of name, 10 of "  (active)" and the terminator: 74, within the
    // 80 of the buffer.
    snprintf(labels[i], sizeof labels[i], "%.63s%s", secs[i].name, active ? "  (active)" : "");
    items[i] = {labels[i], secs[i].api_base[0] ? secs[i].api_base : "(unset)", nullptr, 0, 0};
    if (active) focus = static_cast<int>(i);
  }
  items[n] = {"[ Add new provider ]", "Pick a preset or Custom", nullptr, 0, 0};
  int rc = pick("Which provider?", "\xe2\x86\x91\xe2\x86\x93/jk move \xc2\xb7 Enter \xc2\xb7 q/Esc cancel", items, n + 1,
                focus, fd);
  if (rc < 0) {
    fputs("Cancelled.\n", stdout);
    return MORVEK_SETUP_ENDED;
  }
  // The add row sits right after the sections, at index n. Negative results have already returned,
  // so the cast can't turn one into a huge index.
  if (static_cast<size_t>(rc) == n) return add_new();
  char name[64];
  copy_text(name, sizeof name, secs[rc].name);
  // The picked sections hold keys: wiped on every return.
  struct wipe {
    morvek_provider_t *p;
    size_t size;
    ~wipe() { explicit_bzero(p, size); }
  } wiped{secs, sizeof secs};
  bool is_active = cfg && strcmp(cfg->provider, name) == 0;
  // Picking the active provider leads straight to editing, since activating it again would change
  // nothing. Any other one gets the choice between the two.
  bool edit = is_active;
  if (!is_active) {
    static const morvek_picker_item_t actions[] = {
        {"Edit settings", "Update URL, credentials, or model", nullptr, '1', 0},
        {"Set as active", "Make this the active provider without editing", nullptr, '2', 0},
    };
    char title[96];
    snprintf(title, sizeof title, "What do you want to do with '%s'?", name);
    int a = pick(title, "\xe2\x86\x91\xe2\x86\x93/jk move \xc2\xb7 Enter \xc2\xb7 q/Esc cancel", actions, 2, 0, fd);
    if (a < 0) {
      fputs("Cancelled.\n", stdout);
      return MORVEK_SETUP_ENDED;
    }
    edit = a == 0;
  }
  if (edit) {
    if (morvek_setup_edit_provider(cfg, name, interactive, 0, fd) != 0) return MORVEK_SETUP_ENDED;
    // Only the active section is mirrored in the live record, so only its edit has to be applied
    // again.
    if (is_active) reapply(cfg, name);
    return MORVEK_SETUP_DONE;
  }
  if (!cfg) return MORVEK_SETUP_ENDED;
  rc = set_active(cfg, secs, n, name);
  // Set on success alone, since the closing save uses it to decide whether to mark the "provider"
  // key.
  if (rc == MORVEK_SETUP_DONE) *activated = true;
  return rc;
}

}  // namespace

int morvek_setup_pick_permission_mode(morvek_config_t *cfg, int interactive, int extra_fd) {
  // Chosen and skipped both become 0, so a caller can tell only a cancel apart. Nothing is saved
  // here.
  return pick_permission_mode(cfg, interactive, extra_fd) < 0 ? -1 : 0;
}

// `model` must have room for 128 bytes, the size the copies below use. On 0 it holds a name that
// was picked, typed or taken as the default; on -1 nothing usable, and both provider wizards then
// stop without saving.
int morvek_setup_pick_model(const morvek_provider_t *query, const morvek_provider_preset_t *preset, char *model,
                            int interactive, int extra_fd) {
  if (!model) return -1;
  model[0] = '\0';
  if (!query) return -1;
  const char *preset_model = preset && preset->model && preset->model[0] ? preset->model : nullptr;
  morvek_api_options_t o;
  memset(&o, 0, sizeof o);
  // These pointers borrow from `query` and the preset, which must outlive the request.
  o.api_base = query->api_base;
  o.api_key = query->api_key;
  o.model = query->model[0] ? query->model : preset_model;
  o.no_tls = query->no_tls;
  o.insecure = query->insecure;
  o.timeout_ms = 15000;
  printf("Querying /v1/models from %s ...\n", query->api_base);
  fflush(stdout);
  // Held until the function returns, so that the listed ids can still be read by the picker and by
  // the copy after it.
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_api_model_list_t list;
  memset(&list, 0, sizeof list);
  // The -12 makes a failed arena allocation look like a failed query, so it too ends in typing the
  // name by hand.
  int rc = arena ? morvek_api_list_models(&o, arena.get(), &list) : -12;
  // No failure here is final. A failed query, an empty list, a stdout that is no terminal and a
  // failed calloc all fall through to the typed question.
  if (rc != 0) {
    printf("Model list query failed (%d) \xe2\x80\x94 type the model name directly.\n", rc);
  } else if (list.count > 0 && interactive && isatty(1)) {
    size_t n = list.count;
    auto *items = static_cast<morvek_picker_item_t *>(calloc(n, sizeof(morvek_picker_item_t)));
    if (items) {
      int focus = 0;
      for (size_t i = 0; i < n; i++) {
        // The cursor starts on the model the query already names; without a match it starts on the
        // first row.
        bool is_default = query->model[0] && strcmp(list.ids[i], query->model) == 0;
        items[i] = {list.ids[i], is_default ? "(preset default)" : "", nullptr, 0, 0};
        if (is_default) focus = static_cast<int>(i);
      }
      int chosen = pick("Select a model", "\xe2\x86\x91\xe2\x86\x93/jk move \xc2\xb7 Enter select \xc2\xb7 q/Esc skip",
                        items, n, focus, extra_fd);
      if (chosen >= 0) copy_text(model, 128, list.ids[chosen]);
      free(items);
      // Esc in this list means skip, not cancel: it goes on to the typed question, where a cancel
      // does return -1.
      if (chosen >= 0) return 0;
    }
  }
  // The preset's model wins over the one in the query. The edit wizard passes no preset, so its
  // default is the model saved in the section.
  const char *fallback = preset_model ? preset_model : query->model[0] ? query->model : nullptr;
  char question[192];
  snprintf(question, sizeof question, "Model name [%s]: ", fallback ? fallback : "(none)");
  char answer[128];
  int got = morvek_setup_prompt(question, answer, sizeof answer, 1);
  if (got < 0) return -1;
  if (got > 0) {
    copy_text(model, 128, answer);
    return 0;
  }
  if (!fallback) return -1;
  copy_text(model, 128, fallback);
  return 0;
}

// The result is text in `buf`, which needs 64 bytes: empty for automatic, otherwise decimal digits
// that the callers give to parse_limit. A `current` of 0 or less means no limit is stored.
int morvek_setup_pick_context_limit(const char *model, int current, char *buf, int interactive) {
  if (!buf) return -1;
  const morvek_model_caps_t *caps = morvek_model_caps_get(model ? model : "");
  int window = caps && caps->context_window > 0 ? caps->context_window : MORVEK_MODEL_CAPS_DEFAULT_WINDOW;
  char shown[64];
  // With nothing stored, the brackets show the model's window. For a window of 200000 the question
  // reads "[200000]", yet Enter leaves `buf` empty, so the limit goes on following the model.
  snprintf(shown, sizeof shown, "%d", current > 0 ? current : window);
  if (!interactive) {
    if (current > 0)
      snprintf(buf, 64, "%d", current);
    else
      buf[0] = '\0';
    return 0;
  }
  char question[128];
  snprintf(question, sizeof question, "Max tokens [%s] (0 = auto): ", shown);
  char answer[64];
  int got = morvek_setup_prompt(question, answer, sizeof answer, 1);
  if (got < 0) return -1;
  if (got == 0) {
    // The window shown as the default is not stored: empty is automatic.
    if (current > 0)
      snprintf(buf, 64, "%d", current);
    else
      buf[0] = '\0';
    return 0;
  }
  char *end = nullptr;
  long long v = strtoll(answer, &end, 10);
  // strtoll would accept a sign, so the first character must be a digit: "+5" and "-1" are
  // refused. "4096k" fails because parsing stops at the k, and an overflowing number is clamped
  // above the limit and fails as well.
  bool digits = answer[0] >= '0' && answer[0] <= '9';
  if (!digits || !end || *end != '\0' || v < 0 || v > 2147483647LL) {
    fputs("Max tokens must be 0 or a positive integer.\n", stderr);
    return -1;
  }
  if (v == 0)
    buf[0] = '\0';
  else
    snprintf(buf, 64, "%lld", v);
  return 0;
}

// Nothing is written until all questions are answered, so a cancel at any of them leaves the file
// as it was. From then on the section stays saved, even when activating it fails and the result is
// -1.
int morvek_setup_add_provider(morvek_config_t *cfg, int interactive, int activate, int restore_paste, int quiet,
                              int extra_fd) {
  if (!interactive) {
    fputs("morvek provider add: requires an interactive terminal.\n  Tip: edit ~/.config/morvek/config and add a "
          "[provider <name>] section directly,\n  or run this command from a TTY.\n",
          stderr);
    return -1;
  }
  paste_guard guard{restore_paste};
  if (!quiet) fputs("Add a provider\n\n", stdout);
  paste_off();
  if (!isatty(1)) {
    fputs("Cancelled.\n", stdout);
    return -1;
  }
  size_t np = 0;
  const morvek_provider_preset_t *presets = morvek_provider_presets(&np);
  // The array has a fixed size, so the number of presets returned must not exceed
  // MORVEK_PROVIDER_PRESET_COUNT.
  morvek_picker_item_t items[MORVEK_PROVIDER_PRESET_COUNT];
  for (size_t i = 0; i < np; i++) items[i] = {presets[i].label, presets[i].description, nullptr, 0, 0};
  int chosen = pick("Pick a provider preset", kMoveHint, items, np, 0, extra_fd);
  if (chosen < 0) {
    fputs("Cancelled.\n", stdout);
    return -1;
  }
  const morvek_provider_preset_t *preset = &presets[chosen];

  // The record and its query copy hold the key: wiped on every return.
  struct wiped {
    morvek_provider_t rec{}, query{};
    ~wiped() {
      explicit_bzero(&rec, sizeof rec);
      explicit_bzero(&query, sizeof query);
    }
  } w;
  morvek_provider_t &rec = w.rec;
  morvek_provider_preset_copy(&rec, preset);
  printf("\nPreset: %s\n", preset->label);
  if (preset->key_page) printf("  Get a key: %s\n", preset->key_page);

  auto cancelled = [] {
    fputs("Cancelled.\n", stdout);
    return -1;
  };

  // Section name: three tries at a name that is free or may be replaced.
  bool named = false;
  // Each refused replacement uses up one try, and the loop ends after the third. Agreeing to
  // replace only settles the name; the old section stays in place until the write near the end.
  for (int attempt = 0; attempt < 3 && !named; attempt++) {
    char question[128];
    snprintf(question, sizeof question, "Profile name [%s]: ", preset->key);
    char answer[64];
    int got = morvek_setup_prompt(question, answer, sizeof answer, 1);
    if (got < 0) return cancelled();
    copy_text(rec.name, sizeof rec.name, got > 0 ? answer : preset->key);
    if (!section_exists(rec.name)) {
      named = true;
      break;
    }
    char replace[128];
    snprintf(replace, sizeof replace, "[provider %s] already exists %s replace? [y/N]: ", rec.name, kDash);
    named = ask_yes(replace);
  }
  if (!named) {
    fputs("Too many name conflicts \xe2\x80\x94 cancelling.\n", stdout);
    return -1;
  }

  // 1 is a silent cancel and still needs its message, while -1 has already printed one.
  if (int rc = ask_api_base(&rec, "(none)")) return rc == 1 ? cancelled() : -1;

  static const morvek_picker_item_t cred[] = {
      {"Enter literal key now", "Store the key in the config file (api_key)", nullptr, '1', 0},
      {"Use environment variable", "Reference the value at request time via api_key_env", nullptr, '2', 0},
      {"Skip \xe2\x80\x94 no auth needed (local server)", "Send no Authorization header", nullptr, '3', 0},
  };
  // Places the cursor on the likeliest row. A preset with a key variable starts on "Use
  // environment variable" if that is set, else on the literal key. One without starts on "Skip" if
  // the low byte of no_tls is nonzero, else on the literal key.
  int focus = preset->key_env ? (env_set(preset->key_env) ? 1 : 0) : ((preset->no_tls & 0xff) ? 2 : 0);
  int how = pick("Credential source", kNumberHint, cred, 3, focus, extra_fd);
  if (how < 0) return cancelled();
  w.query = rec;
  morvek_provider_t &query = w.query;
  if (how == 0) {
    if (morvek_setup_prompt("API key: ", rec.api_key, sizeof rec.api_key, 0) < 0) return cancelled();
    // A section keeps one credential source, so each branch clears the one it doesn't use.
    rec.api_key_env[0] = '\0';
  } else if (how == 1) {
    char question[128];
    snprintf(question, sizeof question, "Env var name [%s]: ", preset->key_env ? preset->key_env : "API_KEY");
    char answer[64];
    int got = morvek_setup_prompt(question, answer, sizeof answer, 1);
    if (got < 0) return cancelled();
    if (got == 0 && !preset->key_env) {
      fputs("Env var name required.\n", stderr);
      return -1;
    }
    // An empty answer gets here only if the preset has a variable name, so key_env isn't null when
    // it is used.
    copy_text(rec.api_key_env, sizeof rec.api_key_env, got > 0 ? answer : preset->key_env);
    explicit_bzero(rec.api_key, sizeof rec.api_key);
    if (!env_set(rec.api_key_env)) {
      printf("\n%s is not currently set in the environment.\n", rec.api_key_env);
      static const morvek_picker_item_t unset[] = {
          {"Save section without testing (set the env var later)",
           "The probe is skipped; export the variable before next request", nullptr, '1', 0},
          {"Enter a literal key now (replaces api_key_env)",
           "Stores api_key in the config file; api_key_env is dropped", nullptr, '2', 0},
      };
      int u = pick("Env var unset \xe2\x80\x94 choose how to proceed", kNumberHint, unset, 2, 0, extra_fd);
      if (u < 0) return cancelled();
      if (u == 1) {
        if (morvek_setup_prompt("API key: ", rec.api_key, sizeof rec.api_key, 0) < 0) return cancelled();
        rec.api_key_env[0] = '\0';
      }
    }
  } else {
    explicit_bzero(rec.api_key, sizeof rec.api_key);
    rec.api_key_env[0] = '\0';
  }
  query = rec;
  // The variable's value goes into the query copy alone. `rec`, the one that gets written, holds
  // just the variable's name, so the key itself stays out of the file.
  if (!query.api_key[0]) key_from_env(&query, rec.api_key_env);

  char model[128];
  if (morvek_setup_pick_model(&query, preset, model, interactive, extra_fd) != 0) return cancelled();
  copy_text(rec.model, sizeof rec.model, model);

  char limit[64];
  if (morvek_setup_pick_context_limit(rec.model, rec.context_limit, limit, interactive) != 0) return cancelled();
  rec.context_limit = parse_limit(limit);

  int rc = morvek_config_write_provider(nullptr, &rec);
  if (rc != 0) {
    fprintf(stderr, "Provider save failed: %s\n", morvek_config_strerror(rc));
    return -1;
  }
  printf("Saved provider [%s] to %s\n", rec.name, morvek_config_path());
  if (!activate) return 0;
  if (!cfg) return -1;
  copy_text(cfg->provider, sizeof cfg->provider, rec.name);
  // The record just written serves as a list of one section, which spares reading the file again.
  morvek_config_apply_provider(cfg, &rec, 1, rec.name);
  if (morvek_services_persist_config_field(morvek_config_find_key("provider"), cfg) != 0) {
    fputs("Provider section saved but active_provider could not be persisted.\n", stderr);
    return -1;
  }
  printf("Active provider \xe2\x86\x92 %s\n", rec.name);
  return 0;
}

int morvek_provider_add_wizard(morvek_config_t *cfg, int interactive, int activate, int restore_paste,
                               int extra_fd) {
  return morvek_setup_add_provider(cfg, interactive, activate, restore_paste, 0, extra_fd);
}

// The live record is unnamed because it isn't touched: the changes go to the file, and a caller
// editing the active provider must apply the section again.
int morvek_setup_edit_provider(morvek_config_t *, const char *name, int interactive, int restore_paste,
                               int extra_fd) {
  if (!interactive) {
    fputs("morvek provider edit: requires an interactive terminal.\n", stderr);
    return -1;
  }
  if (!name || !*name) {
    fputs("morvek provider edit: missing name\n", stderr);
    return -1;
  }
  struct wiped {
    morvek_provider_t secs[MORVEK_CONFIG_MAX_PROVIDERS]{}, rec{}, query{};
    ~wiped() {
      explicit_bzero(secs, sizeof secs);
      explicit_bzero(&rec, sizeof rec);
      explicit_bzero(&query, sizeof query);
    }
  } w;
  size_t n = MORVEK_CONFIG_MAX_PROVIDERS;
  if (morvek_config_load_providers(nullptr, w.secs, &n) != 0) {
    fprintf(stderr, "No config file at %s \xe2\x80\x94 nothing to edit.\n", morvek_config_path());
    return -1;
  }
  const morvek_provider_t *found = nullptr;
  for (size_t i = 0; i < n && !found; i++)
    if (strcmp(w.secs[i].name, name) == 0) found = &w.secs[i];
  if (!found) {
    fprintf(stderr, "provider '%s' not found\n", name);
    return -1;
  }
  morvek_provider_t &rec = w.rec;
  rec = *found;
  // Kept to tell, after the model question, whether the model changed.
  char old_model[128];
  copy_text(old_model, sizeof old_model, rec.model);
  printf("Edit [provider %s]\n", rec.name);
  fputs("(Press Enter to keep the bracketed default for any field; Esc to cancel)\n\n", stdout);
  paste_off();
  paste_guard guard{restore_paste};
  auto cancelled = [] {
    fputs("Cancelled.\n", stdout);
    return -1;
  };

  if (int rc = ask_api_base(&rec, "(unset)")) return rc == 1 ? cancelled() : -1;
  static const morvek_picker_item_t cred[] = {
      {"Keep existing", "No change to credentials", nullptr, '1', 0},
      {"Enter literal key now (replaces existing)", "Store the key in the config file (api_key)", nullptr, '2', 0},
      {"Use environment variable", "Reference the value at request time via api_key_env", nullptr, '3', 0},
      {"Remove credentials (no auth header)", "Clear both api_key and api_key_env from this section", nullptr, '4',
       0},
  };
  // "Keep existing" has no branch below, since `rec` already carries the old credentials.
  int how = pick("Credentials", kNumberHint, cred, 4, 0, extra_fd);
  if (how < 0) return cancelled();
  if (how == 1) {
    char key[512];
    if (morvek_setup_prompt("API key: ", key, sizeof key, 0) < 0) return cancelled();
    // An empty answer stores an empty key here; keeping the old one is the first row's job.
    copy_text(rec.api_key, sizeof rec.api_key, key);
    explicit_bzero(key, sizeof key);
    rec.api_key_env[0] = '\0';
  } else if (how == 2) {
    char question[128];
    snprintf(question, sizeof question, "Env var name [%s]: ", rec.api_key_env[0] ? rec.api_key_env : "API_KEY");
    char answer[64];
    int got = morvek_setup_prompt(question, answer, sizeof answer, 1);
    if (got < 0) return cancelled();
    if (got > 0) copy_text(rec.api_key_env, sizeof rec.api_key_env, answer);
    if (!rec.api_key_env[0]) {
      fputs("Env var name required.\n", stderr);
      return -1;
    }
    explicit_bzero(rec.api_key, sizeof rec.api_key);
  } else if (how == 3) {
    explicit_bzero(rec.api_key, sizeof rec.api_key);
    rec.api_key_env[0] = '\0';
  }
  w.query = rec;
  // As in the add wizard, the variable's value is used for the model query and isn't copied into
  // the record that is saved.
  if (!w.query.api_key[0]) key_from_env(&w.query, rec.api_key_env);

  char model[128];
  if (morvek_setup_pick_model(&w.query, nullptr, model, interactive, extra_fd) != 0) return cancelled();
  copy_text(rec.model, sizeof rec.model, model);
  char limit[64];
  // A limit belongs to the model it was set for. With 8000 saved, keeping the model offers 8000
  // again; switching passes 0, so Enter gives the new model an automatic limit.
  int current = strcmp(rec.model, old_model) == 0 ? rec.context_limit : 0;
  if (morvek_setup_pick_context_limit(rec.model, current, limit, interactive) != 0) return cancelled();
  rec.context_limit = parse_limit(limit);

  int rc = morvek_config_write_provider(nullptr, &rec);
  if (rc != 0) {
    fprintf(stderr, "Provider save failed: %s\n", morvek_config_strerror(rc));
    return -1;
  }
  printf("Updated [provider %s]\n", rec.name);
  return 0;
}

int morvek_setup_run(morvek_config_t *cfg, int interactive, int first_run, int restore_paste, int extra_fd) {
  if (!interactive && extra_fd <= 0) {
    fputs("morvek setup: requires a terminal (TTY) for interactive prompts.\n\nFor scripted setup, use the "
          "non-interactive flag form:\n",
          stderr);
    fputs("  morvek provider add --preset openai --api-key-env OPENAI_API_KEY\n", stderr);
    fputs("  morvek provider add --name custom --api-base URL --api-key-env VAR \\\n                       --model "
          "MODEL\n\nSee 'morvek provider --help' or 'morvek setup --help' for all options.\nRe-run 'morvek setup' "
          "from a terminal for the interactive wizard.\n",
          stderr);
    return MORVEK_SETUP_ENDED;
  }
  paste_guard guard{restore_paste};
  fputs(first_run ? "morvek initial setup\n\n" : "morvek setup\n\n", stdout);
  paste_off();

  bool activated = false;
  int rc = provider_phase(cfg, interactive, extra_fd, &activated);
  // Ending here skips the remaining steps and the closing save, but whatever the provider phase
  // has written stays in the file.
  if (rc != MORVEK_SETUP_DONE) return rc;

  if ((interactive || extra_fd > 0) && ask_yes("Configure an MCP server now? [y/N]: "))
    (void)morvek_setup_add_mcp(cfg, interactive, extra_fd);

  changed_keys changed;
  bool behaviour = true;
  if (first_run && cfg) {
    int pm = pick_permission_mode(cfg, interactive, extra_fd);
    if (pm == 1) changed.mark("permission_mode");
    // Cancelling the mode picker also skips the behaviour question. It doesn't end the wizard, and
    // the closing save still runs.
    if (pm < 0) behaviour = false;
  }
  if (behaviour && cfg && ask_yes("Configure morvek behavior (gate timeouts, hooks, instructions, UI)? [y/N]: "))
    behaviour_step(cfg, interactive, extra_fd, &changed);

  if (activated) changed.mark("provider");
  int result = MORVEK_SETUP_DONE;
  size_t count = 0;
  const morvek_config_key_t *keys = morvek_config_keys(&count);
  for (size_t i = 0; cfg && i < count; i++) {
    if (!changed.set[i]) continue;
    int src = morvek_services_persist_config_field(&keys[i], cfg);
    // Only the first failure is printed and kept as the result. The loop goes on, so one key that
    // can't be saved doesn't hold back the others.
    if (src != 0 && result == MORVEK_SETUP_DONE) {
      fprintf(stderr, "Config save failed: %s\n", morvek_config_strerror(src));
      result = MORVEK_SETUP_ESAVE;
    }
  }

  char home[MORVEK_SYS_PATH_MAX];
  // Runs even after a failed save, and prints only when the scaffold call returns more than 0.
  if (morvek_sys_account_home(home, sizeof home) >= 0 && home[0] && morvek_instructions_scaffold_user(home) > 0)
    fputs("Created ~/.config/morvek/instructions/, agents/, memories/, skills/ \xe2\x80\x94 see README.md for the "
          "templates.\n",
          stdout);
  if (first_run) fputs("\nSetup complete. Type a question to start, or /help for commands.\n", stdout);
  return result;
}

int morvek_setup_exit_status(int result, int stdin_is_tty) {
  // Without a terminal on stdin the status is 2 whatever the result, the same as for a wizard that
  // ended early.
  if (!stdin_is_tty) return 2;
  switch (result) {
    case MORVEK_SETUP_DONE:
      return 0;
    case MORVEK_SETUP_ELOAD:
      return 78;
    case MORVEK_SETUP_ESAVE:
      return 70;
    default:
      return 2;
  }
}

int morvek_setup_first_run(morvek_config_t *cfg) {
  int rc = morvek_setup_run(cfg, 1, 1, 0, -1);
  // Called whatever the result: a section may have been saved even though the wizard then ended,
  // for instance when making it active failed.
  morvek_main_reload_providers();
  return rc;
}

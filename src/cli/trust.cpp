// The project-trust question of an interactive start: a project's
// .morvek/settings.json may name hooks, an endpoint, a key or a looser mode,
// which the loader ignores until the user trusts the project. The user is
// asked on a terminal only; a yes goes into the user's trust list, so the
// next start applies the settings without asking.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cli/chat.h"
#include "cli/entry.h"
#include "runtime/config/config.h"
#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "runtime/term/term.h"
#include "ui/picker.h"

static const char s_settings[] = "./.morvek/settings.json";

static int rank(int mode) {
  switch (mode) {
    case MORVEK_PERM_BYPASS: return 0;
    case MORVEK_PERM_ALLOW: return 1;
    case MORVEK_PERM_ASK: return 2;
    default: return 3;
  }
}

// What the project's settings set that only a trusted project may set, as
// a list for the question; empty when nothing.
static std::string untrusted_settings(const morvek_config_t *config) {
  char *text = nullptr;
  size_t len = 0;
  if (morvek_config_read_file(s_settings, &text, &len) != 0 || !text) return "";
  morvek_arena_ptr arena(morvek_arena_new(0));
  const morvek_json_value_t *root = nullptr;
  int rc = arena ? morvek_json_parse(text, len, arena.get(), &root) : -1;
  free(text);
  if (rc != 0 || !root || root->type != MORVEK_JSON_OBJECT) return "";
  std::string out;
  auto add = [&](const char *what) {
    if (!out.empty()) out += ", ";
    out += what;
  };
  for (const char *m : {"api_base", "api_key", "media_output_dir"}) {
    const morvek_json_value_t *v = morvek_json_object_get(root, m);
    if (v && v->type == MORVEK_JSON_STRING && v->string.len > 0) add(m);
  }
  const morvek_json_value_t *hooks = morvek_json_object_get(root, "hooks");
  if (hooks && hooks->type == MORVEK_JSON_OBJECT && hooks->object.count > 0) add("hooks");
  const morvek_json_value_t *ris = morvek_json_object_get(root, "review_inherit_safety");
  if (ris && ris->type == MORVEK_JSON_BOOL && !ris->boolean) add("review_inherit_safety");
  static const char *const words[] = {"ask", "allow", "deny", "bypass", "plan"};
  const char *pm = morvek_json_as_string(morvek_json_object_get(root, "permission_mode"), nullptr);
  for (int mode = 0; pm && mode < 5; mode++)
    if (strcmp(pm, words[mode]) == 0 && config && rank(mode) < rank(config->permission_mode)) add("permission_mode");
  return out;
}

int morvek_main_ask_trust(morvek_config_t *config) {
  if (!isatty(0) || !isatty(1) || !isatty(2)) return 0;
  if (morvek_config_project_trusted(nullptr, nullptr) == 1) return 0;
  std::string what = untrusted_settings(config);
  if (what.empty()) return 0;
  char line1[512];
  snprintf(line1, sizeof line1, "This project's .morvek/settings.json sets %s.", what.c_str());
  const char *headers[] = {line1, "They run commands or choose where your conversation and key go."};
  morvek_picker_item_t items[2] = {};
  items[0].label = "Trust this project";
  items[0].description = "Apply its settings now and on every start";
  items[0].shortcut = 't';
  items[1].label = "Not now";
  items[1].description = "Ignore those settings for this run";
  items[1].shortcut = 'n';
  morvek_picker_t p{};
  p.title = "Trust this project's settings?";
  p.hint = "↑↓ · t/n · Enter · Esc=Not now";
  p.items = items;
  p.count = 2;
  p.default_index = 1;
  p.header_lines = headers;
  p.header_count = 2;
  p.auto_index = -1;
  if (morvek_picker_run(&p) != 0) return 0;
  int rc = morvek_config_trust_project(nullptr, nullptr);
  if (rc != 0) {
    fprintf(stderr, "morvek: could not record the trust (%s)\n", morvek_config_strerror(rc));
    return 0;
  }
  morvek_main_load_config(config);
  fputs("Project trusted; its settings apply.\n", stderr);
  return 1;
}

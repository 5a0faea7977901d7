// /mcp in the REPL: the running servers, their tools, refresh and
// healthcheck, and the edits of mcp.json (refused in plan mode). A secret
// never goes on the command line: KEY=VALUE is refused for a key that names
// one, and "/mcp env NAME KEY" asks for the value without echo.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "cli/presets.h"
#include "cli/repl.h"
#include "cli/repl_endpoint.h"
#include "cli/repl_internal.h"
#include "cli/setup.h"
#include "ext/mcp.h"
#include "runtime/config/config.h"
#include "runtime/core/arena.h"
#include "tools/framework/tool.h"

namespace {

void mcp_list(void) {
  int n = morvek_mcp_server_count();
  if (n <= 0) {
    fputs("No MCP servers registered\n", stdout);
    return;
  }
  printf("MCP servers (%d):\n", n);
  for (int i = 0; i < n; i++) {
    const char *name = morvek_mcp_server_name(i);
    printf("  %s\n", name ? name : "(?)");
  }
}

struct tools_of {
  char prefix[129];
  size_t len;
  int found;
};

void mcp_tools(const char *server) {
  if (!*server) {
    fputs("Usage: /mcp tools <server>\n", stdout);
    return;
  }
  if (morvek_tools_count() == 0) {
    fputs("No tools loaded.\n", stdout);
    return;
  }
  tools_of w{};
  snprintf(w.prefix, sizeof w.prefix, "%.127s:", server);
  w.len = strlen(w.prefix);
  morvek_tools_foreach(
      [](const morvek_tool_def_t *t, void *ctx) {
        auto *x = static_cast<tools_of *>(ctx);
        if (t->name && strncmp(t->name, x->prefix, x->len) == 0) {
          printf("%s\n", t->name);
          x->found++;
        }
      },
      &w);
  if (!w.found) printf("No tools found for server '%s'.\n", server);
}

// A key that names a secret: a required variable of an MCP preset, or one
// with a "_"-separated word such as TOKEN or KEY in any letter case.
bool secret_key(const char *key) {
  size_t rows = 0;
  const morvek_mcp_preset_t *t = morvek_mcp_presets(&rows);
  for (size_t i = 0; i < rows; i++)
    if (t[i].env && strcasecmp(t[i].env, key) == 0) return true;
  static const char *const words[] = {"TOKEN", "SECRET", "KEY", "PASS", "PASSWORD", "PAT", "CREDENTIAL", "CREDENTIALS"};
  std::string k(key);
  size_t start = 0;
  while (start <= k.size()) {
    size_t end = k.find('_', start);
    if (end == std::string::npos) end = k.size();
    std::string word = k.substr(start, end - start);
    for (const char *w : words)
      if (strcasecmp(word.c_str(), w) == 0) return true;
    start = end + 1;
  }
  return false;
}

void mcp_env(const char *rest) {
  char name[128];
  morvek_repl_take_word(&rest, name, sizeof name);
  if (!name[0] || !*rest) {
    fputs("Usage: /mcp env <name> KEY=VALUE\n", stdout);
    return;
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) {
    fputs("oom\n", stdout);
    return;
  }
  const char *eq = strchr(rest, '=');
  std::string key = eq ? std::string(rest, static_cast<size_t>(eq - rest)) : std::string(rest);
  char value[512];
  if (eq) {
    if (secret_key(key.c_str())) {
      printf("Refusing to put %s on the command line (would leak to scrollback).\nUse:  /mcp env %s %s   (asks for "
             "the value, no echo)\n",
             key.c_str(), name, key.c_str());
      return;
    }
    snprintf(value, sizeof value, "%s", eq + 1);
  } else {
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string question = key + ": ";
    if (morvek_setup_prompt(question.c_str(), value, sizeof value, 0) <= 0) {
      fputs("Cancelled.\n", stdout);
      return;
    }
  }
  morvek_mcp_server_config_t cur;
  if (morvek_mcp_config_find(arena.get(), name, &cur) != 0) {
    printf("env '%s' failed (server not found)\n", name);
    explicit_bzero(value, sizeof value);
    return;
  }
  morvek_mcp_server_config_t changes;
  memset(&changes, 0, sizeof changes);
  int rc = morvek_mcp_kv_set(arena.get(), cur.env_names, cur.env_values, cur.env_count, key.c_str(), value,
                             &changes.env_names, &changes.env_values, &changes.env_count);
  explicit_bzero(value, sizeof value);
  if (rc != 0) {
    fputs("merge oom\n", stdout);
    return;
  }
  if (morvek_mcp_config_update(name, &changes) != 0) {
    printf("env '%s' failed (%s)\n", name, strerror(errno));
    return;
  }
  printf("Updated env for '%s' (%zu vars). Changes take effect next turn.\n", name, changes.env_count);
}

void mcp_filter(const char *verb, const char *rest) {
  char name[128];
  morvek_repl_take_word(&rest, name, sizeof name);
  if (!name[0] || !*rest) {
    printf("Usage: /mcp %s <name> pat1,pat2\n", verb);
    return;
  }
  char text[1024];
  snprintf(text, sizeof text, "%s", rest);
  char *pats[16];
  size_t n = 0;
  for (char *save = nullptr, *tok = strtok_r(text, ", \t", &save); tok && n < 16; tok = strtok_r(nullptr, ", \t", &save))
    pats[n++] = tok;
  if (n == 0) {
    fputs("no patterns parsed\n", stdout);
    return;
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_mcp_server_config_t cur;
  if (!arena || morvek_mcp_config_find(arena.get(), name, &cur) != 0) {
    printf("%s '%s' failed (server not found)\n", verb, name);
    return;
  }
  bool include = strcmp(verb, "include") == 0;
  morvek_mcp_server_config_t changes;
  memset(&changes, 0, sizeof changes);
  char ***out = include ? &changes.include : &changes.exclude;
  size_t *count = include ? &changes.include_count : &changes.exclude_count;
  if (morvek_mcp_list_union(arena.get(), include ? cur.include : cur.exclude,
                            include ? cur.include_count : cur.exclude_count, pats, n, out, count) != 0) {
    fputs("merge oom\n", stdout);
    return;
  }
  if (morvek_mcp_config_update(name, &changes) != 0) {
    printf("%s '%s' failed (%s)\n", verb, name, strerror(errno));
    return;
  }
  printf("Updated %s filter for '%s' (%zu patterns). Changes take effect next turn.\n", verb, name, *count);
}

}  // namespace

int morvek_repl_mcp_reload_if_changed(int no_tools) {
  if (no_tools || !morvek_repl_mcp_config_changed()) return 0;
  morvek_repl_mcp_reload();
  fputs("[mcp.json change detected \xe2\x80\x94 reloading MCP servers]\n", stderr);
  return 1;
}

int morvek_slash_mcp(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  const char *rest = args ? args : "";
  char verb[32];
  morvek_repl_take_word(&rest, verb, sizeof verb);
  auto is = [&](const char *v) { return strcmp(verb, v) == 0; };
  if (!verb[0] || is("list")) {
    mcp_list();
    return 0;
  }
  if (is("refresh")) {
    // mcp.json may have changed since the last turn: read it first.
    morvek_repl_mcp_reload_if_changed(r && r->cli && r->cli->no_tools);
    morvek_arena_ptr arena(morvek_arena_new(0));
    printf("MCP refresh: %d tools re-registered\n", arena ? morvek_mcp_refresh(arena.get()) : 0);
    return 0;
  }
  if (is("healthcheck")) {
    morvek_arena_ptr arena(morvek_arena_new(0));
    printf("MCP healthcheck: %d servers restarted\n", arena ? morvek_mcp_healthcheck(arena.get()) : 0);
    return 0;
  }
  if (is("presets")) {
    morvek_mcp_presets_print(stdout);
    return 0;
  }
  if (is("tools")) {
    char server[128];
    morvek_repl_take_word(&rest, server, sizeof server);
    mcp_tools(server);
    return 0;
  }
  bool edits = is("add") || is("edit") || is("remove") || is("env") || is("include") || is("exclude");
  if (!edits) {
    fputs("Usage: /mcp [list|tools <server>|refresh|healthcheck|presets|add|edit <name>|remove <name>|env <name> "
          "KEY=VAL|include <name> ...|exclude <name> ...]\n",
          stdout);
    return 0;
  }
  if (r && r->config && r->config->permission_mode == MORVEK_PERM_PLAN) {
    fputs("MCP config changes are blocked in PLAN mode. Use /plan off or an exec/ask mode first.\n", stdout);
    return 0;
  }
  if (is("add")) {
    morvek_setup_add_mcp(r ? r->config : nullptr, isatty(0), r ? morvek_repl_mirror_input_fd(r) : -1);
  } else if (is("edit")) {
    if (!*rest)
      fputs("Usage: /mcp edit <name>\n", stdout);
    else
      morvek_setup_edit_mcp(r ? r->config : nullptr, rest);
  } else if (is("remove")) {
    char name[128];
    morvek_repl_take_word(&rest, name, sizeof name);
    if (!name[0])
      fputs("Usage: /mcp remove <name>\n", stdout);
    else if (morvek_mcp_config_remove(name) != 0)
      printf("remove '%s' failed (%s)\n", name, strerror(errno));
    else
      printf("Removed MCP server '%s'. Changes take effect next turn.\n", name);
  } else if (is("env")) {
    mcp_env(rest);
  } else {
    mcp_filter(verb, rest);
  }
  return 0;
}

// The models and mcp subcommands: the endpoint's model list with what the
// program knows of each model, and the MCP server list file edited from the
// command line. mcp.json changes only through its own writers, which
// replace it whole; every mcp path shuts the started servers down again.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "agent/session.h"
#include "cli/chat.h"
#include "cli/entry.h"
#include "cli/options.h"
#include "cli/presets.h"
#include "cli/subcommands.h"
#include "ext/mcp.h"
#include "net/api_models.h"
#include "net/model_caps.h"
#include "net/services.h"
#include "runtime/core/arena.h"
#include "tools/framework/tool.h"

namespace {

// An argument past the end, or one that begins with '-', reads as absent, so in `mcp add --x` the
// preset is null and the verb reports it as missing instead of taking the option for a name. An
// empty string does count as an argument. The index must not be negative.
const char *arg_at(int argc, char **argv, int i) { return i < argc && argv[i][0] != '-' ? argv[i] : nullptr; }

// The tools are initialised first because the running count and names are asked for afterwards.
// The file's entries and the running servers are separate lists, joined here by name alone.
int mcp_list(const morvek_cli_opts_t *opts) {
  morvek_main_init_tools(opts);
  int running = morvek_mcp_server_count();
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return 70;
  morvek_mcp_server_config_t defs[MORVEK_MCP_MAX_DEFS];
  size_t count = 0;
  // A failed read and an empty file end the same way: a notice, then any running servers, and
  // status 0. Only a missing arena is an error here.
  if (morvek_mcp_config_read(arena.get(), defs, MORVEK_MCP_MAX_DEFS, &count) != 0 || count == 0) {
    fputs("No MCP servers in mcp.json.\n", stdout);
    if (running == 0) {
      fputs("To register one, run `morvek mcp add <preset>` or use `/mcp add` in the REPL.\n", stdout);
    } else {
      printf("Running servers (from INI config, %d):\n", running);
      for (int i = 0; i < running; i++) {
        const char *n = morvek_mcp_server_name(i);
        printf("  %s\n", n ? n : "(?)");
      }
    }
    return 0;
  }
  printf("MCP servers in mcp.json (%zu):\n", count);
  for (size_t i = 0; i < count; i++) {
    const morvek_mcp_server_config_t &d = defs[i];
    bool up = false;
    // Linear search that stops at the first match. An entry without a name skips the loop, so
    // strcmp never gets a null and the entry is shown as not running.
    for (int j = 0; d.name && j < running && !up; j++) {
      const char *n = morvek_mcp_server_name(j);
      up = n && strcmp(n, d.name) == 0;
    }
    // The second column is the command when there is one, otherwise the URL, otherwise nothing.
    printf("  %-16s %s%s\n", d.name ? d.name : "(?)", d.command ? d.command : d.url ? d.url : "",
           up ? "  (running)" : "");
  }
  return 0;
}

struct tools_of {
  const char *server;
  size_t len;
};

// Without a server the whole tool schema is printed as JSON. With one, only the names of its tools
// are printed, one per line; a server that matches nothing prints nothing and still returns 0. The
// schema is built in both cases, so failing to build it gives 70 even when only names were wanted.
int mcp_tools(const morvek_cli_opts_t *opts, const char *server) {
  morvek_main_init_tools(opts);
  morvek_arena_ptr arena(morvek_arena_new(0));
  const char *json = arena ? morvek_tools_schema_json(arena.get()) : nullptr;
  if (!json) return 70;
  if (!server) {
    printf("%s\n", json);
    return 0;
  }
  tools_of want{server, strlen(server)};
  morvek_tools_foreach(
      [](const morvek_tool_def_t *t, void *ctx) {
        auto *w = static_cast<tools_of *>(ctx);
        // The ':' test makes the prefix a whole server name: "git" (len 3) takes "git:log" but not
        // "github:log", whose fourth character is 'h'. Reading name[len] is in bounds because
        // strncmp has already matched len characters, so at worst it is the terminating NUL.
        if (t->name && strncmp(t->name, w->server, w->len) == 0 && t->name[w->len] == ':') printf("%s\n", t->name);
      },
      &want);
  return 0;
}

int mcp_add(const char *preset, const char *name) {
  if (!preset) {
    fputs("morvek mcp add: <preset> is required.\n  Run `morvek mcp presets` for the catalogue.\n  For interactive "
          "setup with env/arg prompts, run `morvek` and use `/mcp add`.\n",
          stderr);
    return 2;
  }
  morvek_mcp_server_config_t def;
  if (morvek_mcp_preset_find(preset, &def) != 0) {
    fprintf(stderr, "morvek mcp add: unknown preset '%s'.\n  Run `morvek mcp presets` for the list.\n", preset);
    return 2;
  }
  // The definition borrows the argument's pointer instead of copying it; the cast is needed
  // because the field is not const. Without a name, the one the preset lookup filled in stays.
  if (name && *name) def.name = const_cast<char *>(name);
  if (morvek_mcp_config_add(&def) != 0) {
    fprintf(stderr, "morvek mcp add: failed (%s)\n", strerror(errno));
    return 2;
  }
  printf("Added MCP server '%s' (preset '%s') to mcp.json.\nChanges take effect on next launch (or `/mcp refresh` "
         "inside the REPL).\n",
         def.name, preset);
  printf("  Command: %s\n", def.command ? def.command : "");
  return 0;
}

int mcp_remove(const char *name) {
  if (!name) {
    fputs("morvek mcp remove: <name> is required.\n", stderr);
    return 2;
  }
  if (morvek_mcp_config_remove(name) != 0) {
    fprintf(stderr, "morvek mcp remove: '%s' failed (%s)\n", name, strerror(errno));
    return 2;
  }
  printf("Removed MCP server '%s' from mcp.json.\n", name);
  return 0;
}

int mcp_env(const char *name, const char *pair) {
  if (!name || !pair) {
    fputs("morvek mcp env: <name> and KEY=VALUE are required.\n  Usage: morvek mcp env <name> KEY=VALUE\n", stderr);
    return 2;
  }
  // The first '=' splits the pair, so a value may hold more of them: "A=b=c" gives key "A" and
  // value "b=c", and "A=" gives an empty value.
  const char *eq = strchr(pair, '=');
  if (!eq) {
    fprintf(stderr, "morvek mcp env: missing '=' in '%s'.\n  Usage: morvek mcp env <name> KEY=VALUE\n", pair);
    return 2;
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  // The key needs its own terminated copy because it ends in the middle of the argument; the extra
  // byte is for the NUL. The value runs to the argument's end and is used in place.
  char *key = arena ? static_cast<char *>(morvek_arena_alloc(arena.get(), static_cast<size_t>(eq - pair) + 1)) : nullptr;
  if (!key) {
    fputs("morvek mcp env: oom\n", stderr);
    return 70;
  }
  memcpy(key, pair, static_cast<size_t>(eq - pair));
  key[eq - pair] = '\0';
  morvek_mcp_server_config_t cur;
  if (morvek_mcp_config_find(arena.get(), name, &cur) != 0) {
    fprintf(stderr, "morvek mcp env: server '%s' not found in mcp.json.\n", name);
    return 2;
  }
  morvek_mcp_server_config_t changes;
  // Zeroed first, then only the env fields are filled, from the server's current variables merged
  // with the new pair. The arena has to live until the update below has read them.
  memset(&changes, 0, sizeof changes);
  if (morvek_mcp_kv_set(arena.get(), cur.env_names, cur.env_values, cur.env_count, key, eq + 1, &changes.env_names,
                        &changes.env_values, &changes.env_count) != 0) {
    fputs("morvek mcp env: merge oom\n", stderr);
    return 70;
  }
  if (morvek_mcp_config_update(name, &changes) != 0) {
    fprintf(stderr, "morvek mcp env: '%s' failed (%s)\n", name, strerror(errno));
    return 2;
  }
  printf("Updated env for '%s' (%zu vars). Changes take effect on next launch (or /mcp refresh inside the REPL).\n",
         name, changes.env_count);
  return 0;
}

// Serves both include and exclude; the verb picks the list and appears in the messages. Any verb
// other than "include" is handled as exclude.
int mcp_filter(const char *verb, const char *name, const char *list) {
  if (!name || !list) {
    fprintf(stderr, "morvek mcp %s: <name> and patterns are required.\n  Usage: morvek mcp %s <name> pat1,pat2,...\n",
            verb, verb);
    return 2;
  }
  char text[1024];
  // strtok_r writes NULs into what it splits, so it works on a copy. The patterns point into this
  // buffer, which must stay alive until they are merged.
  snprintf(text, sizeof text, "%s", list);
  char *pats[16];
  size_t n = 0;
  // Commas, blanks and tabs all separate, and a run of them counts as one: "a,, b" gives two
  // patterns. The bound of 16 is the size of the pointer array.
  for (char *save = nullptr, *tok = strtok_r(text, ", \t", &save); tok && n < 16; tok = strtok_r(nullptr, ", \t", &save))
    pats[n++] = tok;
  if (n == 0) {
    fprintf(stderr, "morvek mcp %s: no patterns parsed from '%s'.\n", verb, list);
    return 2;
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) {
    fprintf(stderr, "morvek mcp %s: oom\n", verb);
    return 70;
  }
  morvek_mcp_server_config_t cur;
  if (morvek_mcp_config_find(arena.get(), name, &cur) != 0) {
    fprintf(stderr, "morvek mcp %s: server '%s' not found in mcp.json.\n", verb, name);
    return 2;
  }
  bool include = strcmp(verb, "include") == 0;
  morvek_mcp_server_config_t changes;
  memset(&changes, 0, sizeof changes);
  // Pointing at the chosen pair of fields lets one merge call serve both verbs, while the other
  // list stays zero in the changes.
  char ***out = include ? &changes.include : &changes.exclude;
  size_t *out_count = include ? &changes.include_count : &changes.exclude_count;
  if (morvek_mcp_list_union(arena.get(), include ? cur.include : cur.exclude,
                            include ? cur.include_count : cur.exclude_count, pats, n, out, out_count) != 0) {
    fprintf(stderr, "morvek mcp %s: merge oom\n", verb);
    return 70;
  }
  if (morvek_mcp_config_update(name, &changes) != 0) {
    fprintf(stderr, "morvek mcp %s: '%s' failed (%s)\n", verb, name, strerror(errno));
    return 2;
  }
  // The count is that of the merged list, not of the patterns given on this command line.
  printf("Updated %s filter for '%s' (%zu patterns). Changes take effect on next launch (or /mcp refresh inside the "
         "REPL).\n",
         verb, name, *out_count);
  return 0;
}

// Shuts the servers a verb started down on every return.
struct shutdown_after {
  // Runs after the verb's return value is computed and its arena is gone. morvek_cli_main calls
  // the same routine again at exit, so shutdown has to bear a second call.
  ~shutdown_after() { morvek_main_shutdown(); }
};

}  // namespace

void morvek_cli_print_models(FILE *out, const morvek_api_model_list_t *list) {
  fprintf(out, "Available models (%zu):\n", list->count);
  for (size_t i = 0; i < list->count; i++) {
    fprintf(out, "  %s\n", list->ids[i]);
    const morvek_model_caps_t *c = morvek_model_caps_get(list->ids[i]);
    // A model without a capability record gets its id line only.
    if (!c) continue;
    fprintf(out, "      ctx=%d", c->context_window);
    // A word is shown when its flag is above zero. Temperature is the reverse: "no-temp" appears
    // when support is zero or negative, so the usual case adds no word.
    const struct {
      bool on;
      const char *word;
    } words[] = {{c->supports_tools > 0, "tools"},
                 {c->supports_tool_choice > 0, "tool_choice"},
                 {c->vision_input > 0, "vision"},
                 {c->pdf_input > 0, "pdf"},
                 {c->audio_input > 0, "audio"},
                 {c->supports_json_mode > 0, "json"},
                 {c->supports_json_schema > 0, "json_schema"},
                 {c->supports_parallel_tool_calls > 0, "parallel"},
                 {c->supports_temperature <= 0, "no-temp"},
                 {c->supports_reasoning_effort > 0, "reasoning"},
                 {c->uses_max_completion_tokens > 0, "completion_tokens"},
                 {c->uses_developer_role > 0, "dev_role"},
                 {c->responses_api > 0, "responses_api"}};
    for (const auto &w : words)
      if (w.on) fprintf(out, "  %s", w.word);
    fputc('\n', out);
  }
}

int morvek_cli_models_main(const morvek_config_t *cfg, const morvek_cli_opts_t *opts, int, char **, int) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return 70;
  morvek_cli_run_opts_t run;
  morvek_cli_run_opts_init(&run, opts);
  // A plain pointer, so each return from here on must free the session, and not before the query,
  // whose options are built from it.
  morvek_session_t *session = morvek_session_new(nullptr);
  if (!session) {
    fputs("morvek models: session alloc failed\n", stderr);
    return 70;
  }
  morvek_session_start_services(session, 2, 8, 60000);
  // Empty command-line strings become null, the same as not given.
  morvek_api_endpoint_override_t ovr{};
  ovr.api_base = run.api_base && *run.api_base ? run.api_base : nullptr;
  ovr.api_key = run.api_key && *run.api_key ? run.api_key : nullptr;
  ovr.model = run.model && *run.model ? run.model : nullptr;
  // Either source can switch these on; a zero on the command line does not clear the
  // configuration's setting. The configuration may be null here.
  ovr.no_tls = run.no_tls || (cfg && cfg->no_tls);
  ovr.insecure = run.insecure || (cfg && cfg->insecure);
  morvek_api_options_t o;
  morvek_services_init_api_options(&o, cfg, &ovr, session);
  morvek_api_model_list_t list;
  int rc = morvek_api_list_models(&o, arena.get(), &list);
  if (rc != 0) {
    morvek_session_free(session);
    fputs("morvek models: query failed\n", stderr);
    return 69;
  }
  morvek_cli_print_models(stdout, &list);
  morvek_session_free(session);
  return 0;
}

int morvek_cli_mcp_main(const morvek_cli_opts_t *opts, int argc, char **argv, int wi) {
  const char *verb = arg_at(argc, argv, wi + 1);
  const char *a2 = arg_at(argc, argv, wi + 2);
  const char *a3 = arg_at(argc, argv, wi + 3);
  auto is = [&](const char *v) { return verb && strcmp(verb, v) == 0; };
  // A negative status tells run_configured that this is no subcommand, so `morvek mcp is what`
  // becomes a prompt. No verb, or an option in its place, passes and lists the servers.
  if (!(!verb || is("list") || is("tools") || is("presets") || is("add") || is("remove") || is("env") ||
        is("include") || is("exclude")))
    return -1;  // not an mcp verb: the word starts a chat
  // Must stay below the -1 return: otherwise shutdown would free the permission rules and services
  // just before the chat starts.
  shutdown_after done;
  if (!verb || is("list")) return mcp_list(opts);
  if (is("tools")) return mcp_tools(opts, a2);
  if (is("presets")) {
    morvek_mcp_presets_print(stdout);
    return 0;
  }
  if (is("add")) return mcp_add(a2, a3);
  if (is("remove")) return mcp_remove(a2);
  if (is("env")) return mcp_env(a2, a3);
  // Only include and exclude are left here. A verb added to the test above also needs its own
  // branch before this line, or it would edit the exclude list.
  return mcp_filter(verb, a2, a3);
}

// The chat branch of start-up: everything between "no subcommand took the
// run" and the REPL or one-shot mode, and the way back out. Every service
// started here is stopped on every path, by the caller's shutdown or here.
// Clean-up never removes what another running session may still use.
#include "cli/chat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "agent/conversation.h"
#include "agent/rollout.h"
#include "agent/session.h"
#include "agent/session_store.h"
#include "agent/subagent.h"
#include "cli/options.h"
#include "cli/repl.h"
#include "cli/repl_internal.h"
#include "cli/setup.h"
#include "cli/setup_hook.h"
#include "cli/slash.h"
#include "ext/instructions.h"
#include "ext/lsp.h"
#include "ext/mcp.h"
#include "net/api.h"
#include "net/api_pool.h"
#include "net/http.h"
#include "net/http_cache.h"
#include "net/pool.h"
#include "net/services.h"
#include "tools/framework/policy.h"
#include "ui/lineedit.h"
#include "ui/mention.h"
#include "runtime/config/settings.h"
#include "runtime/core/arena.h"
#include "runtime/core/signals.h"
#include "runtime/platform/fswatch.h"
#include "runtime/platform/sys.h"
#include "runtime/proc/proc.h"
#include "runtime/term/init_tracker.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "system_prompt/sysprompt.h"
#include "tools/framework/policy.h"
#include "tools/framework/spill.h"
#include "tools/framework/tool.h"

static int s_tools_ready = 0;
// Holds what the language-server tools keep for the life of the process;
// made on their first registration, freed at shutdown.
static morvek_arena_t *s_lsp_arena = nullptr;

static int64_t now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void tools_summary(char *out, size_t size) {
  int t = morvek_tools_count();
  char missing[96], present[128];
  int n = morvek_tools_integrations_missing(missing, sizeof missing);
  morvek_tools_integrations_present(present, sizeof present);
  if (n > 0 && present[0])
    snprintf(out, size, "%d/%d tool%s — auto-detected: %s; not loaded: %s", t, t + n, t + n == 1 ? "" : "s",
             present, missing);
  else if (n > 0)
    snprintf(out, size, "%d/%d tool%s — not loaded: %s", t, t + n, t + n == 1 ? "" : "s", missing);
  else if (present[0])
    snprintf(out, size, "%d tool%s — auto-detected: %s", t, t == 1 ? "" : "s", present);
  else
    snprintf(out, size, "%d tool%s", t, t == 1 ? "" : "s");
}

// The policy, the session and the subagent runner live above the UI and the
// turn, so start-up hands them down before anything can call them.
static int mention_blocked(const char *path) { return morvek_policy_path_blocked(path, nullptr); }

static void install_lower_hooks(void) {
  morvek_subagent_install();
  morvek_mention_set_path_filter(mention_blocked);
  morvek_lineedit_set_editing_hook(morvek_session_set_editing);
}

// The lsp_* tools, when a language-server program is found; no server starts here.
static bool register_lsp_tools(void) {
  if (!s_lsp_arena) s_lsp_arena = morvek_arena_new(0);
  return s_lsp_arena && morvek_lsp_register_tools(nullptr, s_lsp_arena) == 0;
}

void morvek_main_lsp_arena_free(void) {
  morvek_arena_free(s_lsp_arena);
  s_lsp_arena = nullptr;
}

void morvek_main_init_tools(const morvek_cli_opts_t *opts) {
  install_lower_hooks();
  if (s_tools_ready || (opts && opts->no_tools)) return;
  morvek_init_tracker_t *tr = morvek_init_tracker_current();
  morvek_spinner_t *sp = nullptr;
  int64_t t0 = now_ms();
  if (tr) {
    morvek_init_tracker_begin(tr, "Tools");
    morvek_init_tracker_begin(tr, "Built-in tools");
    morvek_tools_register_builtin();
    morvek_init_tracker_end(tr, "Built-in tools", MORVEK_INIT_DONE, nullptr);
    morvek_init_tracker_begin(tr, "MCP config");
    morvek_mcp_init();
    morvek_init_tracker_end(tr, "MCP config", MORVEK_INIT_DONE, nullptr);
    morvek_init_tracker_begin(tr, "LSP");
    morvek_init_tracker_note(tr, "registering tools (lazy spawn)");
    if (register_lsp_tools())
      morvek_init_tracker_end(tr, "LSP", MORVEK_INIT_DONE, nullptr);
    else
      morvek_init_tracker_end(tr, "LSP", MORVEK_INIT_SKIPPED, "(not available)");
  } else {
    if (opts && opts->interactive) sp = morvek_spinner_start(stderr, "Loading tools…");
    morvek_tools_register_builtin();
    morvek_mcp_init();
    register_lsp_tools();
  }
  char summary[384];
  tools_summary(summary, sizeof summary);
  if (tr) {
    morvek_init_tracker_end(tr, "Tools", MORVEK_INIT_DONE, summary);
  } else if (sp) {
    char line[512];
    snprintf(line, sizeof line, "✓ Built-in tools ready (%s, %ldms)", summary, (long)(now_ms() - t0));
    morvek_spinner_stop(sp, line);
    morvek_spinner_free(sp);
  }
  s_tools_ready = 1;
}

void morvek_main_tools_reset(void) { s_tools_ready = 0; }

// Options the configuration sets and the command line does not, then the
// command line's compaction switches over the configuration.
static void merge_options(morvek_cli_opts_t *o, morvek_config_t *c) {
  if (c->auto_approve) o->auto_approve = 1;
  if (c->no_color) o->no_color = 1;
  if (c->no_tls) o->no_tls = 1;
  if (c->insecure) o->insecure = 1;
  if (c->tool_prompt_compat) o->tool_prompt_compat = 1;
  if (o->tool_schema_mode) snprintf(c->tool_schema_mode, sizeof c->tool_schema_mode, "%.15s", o->tool_schema_mode);
  if (o->no_auto_compact) c->compact_enabled = false;
  if (o->compact_threshold > 0) c->compact_threshold = o->compact_threshold;
  if (o->compact_keep_tokens > 0) c->compact_keep_tokens = o->compact_keep_tokens;
  if (o->compact_checkpoint_at > 0) c->compact_checkpoint_at = o->compact_checkpoint_at;
  if (o->compact_swap_at > 0) c->compact_swap_at = o->compact_swap_at;
  if (o->no_compact_auto_continue) c->compact_auto_continue = false;
  if (o->no_max_tokens_auto_continue) c->max_tokens_auto_continue = false;
  if (o->no_compact_essence_verify) c->compact_essence_verify = false;
  if (o->no_compact_preemptive) c->compact_preemptive = false;
  if (o->no_compact_double_buffer) c->compact_double_buffer = false;
  if (o->no_color) morvek_term_disable_color();
}

static void plural(std::string &out, int n, const char *what) {
  if (n <= 0) return;
  if (!out.empty()) out += ", ";
  char b[64];
  snprintf(b, sizeof b, "%d %s%s", n, what, n == 1 ? "" : "s");
  out += b;
}

// Old session files, event logs and spilled results. Spills of a live
// session elsewhere are young, so only those past the age limit go, on a
// fresh start as on a resume.
static void collect_garbage(bool interactive, char *note, size_t note_cap) {
  int sessions = morvek_session_prune(nullptr);
  int rollouts = morvek_rollout_prune(nullptr);
  int spills = morvek_tools_prune_results(MORVEK_TOOLS_SPILL_MAX_AGE);
  std::string parts;
  plural(parts, sessions, "session");
  plural(parts, rollouts, "rollout");
  plural(parts, spills, "tool_result");
  if (parts.empty() || !interactive) return;
  char line[192];
  snprintf(line, sizeof line, "[gc: %s removed (>7d old)]", parts.c_str());
  // A live tracker would draw over a line of its own: it shows the text.
  if (note) {
    // The tracker's detail slot is smaller than the line: cut, never overrun.
    size_t n = strnlen(line, sizeof line);
    if (note_cap > 0) {
      if (n >= note_cap) n = note_cap - 1;
      memcpy(note, line, n);
      note[n] = 0;
    }
    return;
  }
  fprintf(stderr, "%s\n", line);
}

static void watch_project(morvek_session_t *s) {
  if (morvek_fswatch_t *w = morvek_session_fswatch(s)) {
    morvek_fswatch_ignore_defaults(w);
    int rc = morvek_fswatch_add(w, ".", MORVEK_FSWATCH_RECURSIVE);
    if (rc != 0)
      fprintf(stderr,
              "morvek: session watcher partial coverage on '.': rc=%d (check /proc/sys/fs/inotify/max_user_watches)\n",
              rc);
  }
  if (morvek_fswatch_t *w = morvek_session_notify_watcher(s)) {
    int rc = morvek_fswatch_add(w, ".", MORVEK_FSWATCH_RECURSIVE);
    if (rc != 0)
      fprintf(stderr,
              "morvek: external-notify watcher partial coverage on '.': rc=%d (check "
              "/proc/sys/fs/inotify/max_user_watches)\n",
              rc);
    // Start the cursor now: the first reminder reports only later changes.
    morvek_arena_ptr scratch(morvek_arena_new(0));
    uint64_t next = 0;
    if (scratch && morvek_fswatch_poll(w, scratch.get(), 0, nullptr, nullptr, &next) == 0)
      *morvek_session_notify_cursor(s) = next;
  }
}

// The user's configuration skeleton, best effort: a failure stays silent.
// While the start-up tracker draws on stderr the line becomes a step of it,
// as a line of its own would break the tracker's redraw.
static void scaffold_user_folder(morvek_init_tracker_t *tr) {
  static const char kCreated[] =
      "created ~/.config/morvek skeleton (instructions/, agents/, memories/, skills/ + README.md)";
  char home[MORVEK_SYS_PATH_MAX];
  if (morvek_sys_account_home(home, sizeof home) < 0) return;
  if (morvek_instructions_scaffold_user(home) <= 0 || !isatty(2)) return;
  if (tr) {
    morvek_init_tracker_begin(tr, "Skeleton");
    morvek_init_tracker_end(tr, "Skeleton", MORVEK_INIT_DONE, kCreated);
  } else {
    morvek_term_printf(stderr, "morvek: %s\n", kCreated);
  }
}

// A one-shot run's exit status: 143 after SIGTERM, 130 after Ctrl-C, 1 for
// any other failure. Scripts tell a stopped run from a failed one.
static int oneshot_status(int rc) {
  if (morvek_sig_terminate_requested) {
    fputs("morvek: terminated\n", stderr);
    return 143;
  }
  if (rc == 0) return 0;
  if (rc == MORVEK_API_ERR_INTERRUPTED || rc == MORVEK_HTTP_ERR_CANCELLED || rc == -4 || morvek_sig_interrupt_level > 0)
    return 130;
  return 1;
}

int morvek_main_chat(int, char **, morvek_cli_opts_t *opts, morvek_config_t *config, int config_file_rc) {
  bool first_run = config_file_rc == MORVEK_CONFIG_ENOTFOUND && !config->provider[0] && !config->api_key[0];
  const char *dbg = getenv("MORVEK_DEBUG_INIT");
  bool debug_init = dbg && dbg[0] == '1';
  // A piped run is never interactive: it gets no live tracker on a terminal
  // that is not the user's input.
  bool interactive = opts->interactive && isatty(0);
  // Asked before the tracker draws: the question owns the screen.
  if (interactive && !first_run) morvek_main_ask_trust(config);
  morvek_init_tracker_t *tr = nullptr;
  if ((!first_run && (interactive || debug_init)) || (first_run && !interactive && debug_init)) {
    tr = morvek_init_tracker_new(stderr);
    if (tr) {
      morvek_init_tracker_begin(tr, "Config");
      morvek_init_tracker_end(tr, "Config", MORVEK_INIT_DONE, nullptr);
    }
  }

  merge_options(opts, config);
  // A prefix of a stored id stands for that id; one that names several ends
  // the run before anything starts.
  static char resolved[17];
  if (opts->session && *opts->session) {
    if (morvek_repl_session_resolve(opts->session, resolved) != 0) return 1;
    if (resolved[0]) opts->session = resolved;
  }
  int v = opts->verbose < 0 ? 0 : opts->verbose > 2 ? 2 : opts->verbose;
  morvek_settings_set_verbose(v);
  morvek_http_set_debug(opts->verbose);

  if (tr) morvek_init_tracker_begin(tr, "Session");
  char gc_note[128] = "";
  collect_garbage(interactive, tr ? gc_note : nullptr, sizeof gc_note);
  if (tr) morvek_init_tracker_end(tr, "Session", MORVEK_INIT_DONE, gc_note[0] ? gc_note : nullptr);

  if (tr) morvek_init_tracker_begin(tr, "Infrastructure");
  morvek_cli_slash_register_builtin();

  if (first_run && opts->interactive && isatty(0)) {
    // The wizard's own result does not matter here: the hook looks at
    // whether a provider or key came out of it.
    int rc = morvek_setup_hook(stdout, config_file_rc, config, 1, morvek_setup_first_run);
    if (rc == MORVEK_SETUP_EXIT) return 0;
    tr = morvek_init_tracker_new(stderr);
  }

  scaffold_user_folder(tr);

  morvek_session_t *session = morvek_session_new(nullptr);
  if (!session) return 1;
  morvek_session_start_services(session, 2, 8, 60000);
  morvek_session_set_verbose(session, v);
  morvek_intr_install(reinterpret_cast<volatile int *>(&session->interrupted));
  morvek_sig_set_session(session);

  morvek_lsp_set_disabled(config->lsp_disable);
  morvek_lsp_load_user_servers(morvek_config_path());
  morvek_main_init_tools(opts);
  morvek_services_start_api_pool(2, 8, 60000);

  morvek_http_pool_config_t pc{};
  pc.per_host = config->connection_pool_size > 0 ? config->connection_pool_size : 4;
  pc.idle_timeout_s = config->connection_idle_timeout > 0 ? config->connection_idle_timeout : 60;
  pc.use_tls = opts->no_tls ? 0 : 1;
  pc.insecure = opts->insecure ? 1 : 0;
  pc.default_timeout_ms = config->timeout_ms > 0 ? config->timeout_ms : 3600000;
  morvek_http_pool_t *pool = morvek_http_pool_new(&pc);

  morvek_sys_set_wait_hook(morvek_keys_pump);
  morvek_http_cache_global_init(16, 16777216);
  watch_project(session);
  if (tr) morvek_init_tracker_end(tr, "Infrastructure", MORVEK_INIT_DONE, nullptr);

  char scratch[MORVEK_POLICY_PATH_MAX];
  morvek_tools_scratch_dir(scratch, sizeof scratch);
  morvek_tools_scratch_sweep();

  morvek_cli_run_opts_t run;
  morvek_cli_run_opts_init(&run, opts);
  morvek_sysprompt_opts_t so;
  morvek_repl_sysprompt_opts(&so, &run);
  so.quiet = !interactive;
  morvek_arena_t *prompt_arena = morvek_arena_new(0);
  const char *system_prompt = nullptr;
  if (prompt_arena) system_prompt = morvek_sysprompt_build(prompt_arena, config, &so, nullptr);
  if (opts->system) system_prompt = opts->system;

  if (opts->interactive && !isatty(0)) opts->interactive = 0;
  memcpy(&session->config, config, sizeof *config);

  morvek_conv_t *conv = session->conversation;
  int status = 0;
  if (opts->interactive) {
    morvek_repl_run(session, &conv, opts, system_prompt, config, pool);
    session->conversation = conv;
  } else {
    int rc = morvek_repl_oneshot(session, opts, conv, system_prompt, config, pool);
    status = oneshot_status(rc);
  }

  morvek_sig_set_session(nullptr);
  morvek_intr_install(&morvek_sig_interrupt_level);
  morvek_session_free(session);
  morvek_arena_free(prompt_arena);
  morvek_http_pool_free(pool);
  morvek_sys_set_wait_hook(nullptr);
  explicit_bzero(config->api_key, sizeof config->api_key);
  return status;
}

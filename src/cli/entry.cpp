// Program entry: start-up steps up to the first word, then either the word's
// subcommand or applet, or the chat. Every path after option parsing leaves
// through morvek_main_shutdown. Nothing before an applet's entry starts a
// thread (a plain applet run must stay as cheap as a small C program).
#include "cli/entry.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "cli/chat.h"
#include "cli/dispatch.h"
#include "cli/options.h"
#include "cli/setup.h"
#include "cli/word_table.h"
#include "ext/lsp.h"
#include "words/usage.h"
#include "words/words.h"
#include "ext/mcp.h"
#include "net/http_cache.h"
#include "net/netpolicy.h"
#include "net/services.h"
#include "runtime/config/config.h"
#include "runtime/term/init_tracker.h"
#include "runtime/config/settings.h"
#include "runtime/core/short_run.h"
#include "runtime/core/signals.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "tools/framework/policy.h"

// Permission rules of the configuration, read at start-up, freed at shutdown.
static morvek_permission_rule_t *s_rules = nullptr;
static size_t s_rule_count = 0;

// ---- Before main ------------------------------------------------------------

// MORVEK_TERMINAL_RIGHT_MARGIN: a whole base-10 number 0..10 becomes the
// terminal layer's explicit right margin; anything else is ignored.
void morvek_main_read_right_margin(void) {
  const char *v = getenv("MORVEK_TERMINAL_RIGHT_MARGIN");
  if (!v || !*v) return;
  int n = -1;
  const char *end = v + strlen(v);
  auto [p, ec] = std::from_chars(v, end, n);
  if (ec != std::errc() || p != end || n < 0 || n > 10) return;
  morvek_term_set_right_margin(n);
}

__attribute__((constructor)) static void read_right_margin_before_main(void) { morvek_main_read_right_margin(); }

// ---- Start-up steps ---------------------------------------------------------

// Every run passes here: the limit is asked of the kernel directly.
static int nofile_limit(const struct rlimit *set, struct rlimit *get) {
#ifdef MORVEK_HAVE_RAW_SYSCALL
  return morvek_raw_syscall4(SYS_prlimit64, 0, RLIMIT_NOFILE, reinterpret_cast<long>(set),
                             reinterpret_cast<long>(get)) == 0
             ? 0
             : -1;
#else
  return set ? setrlimit(RLIMIT_NOFILE, set) : getrlimit(RLIMIT_NOFILE, get);
#endif
}

void morvek_main_raise_nofile(void) {
  struct rlimit lim;
  if (nofile_limit(nullptr, &lim) != 0 || lim.rlim_cur >= 8192) return;
  rlim_t want = 8192;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) want = lim.rlim_max;
  if (want <= lim.rlim_cur) return;
  lim.rlim_cur = want;
  nofile_limit(&lim, nullptr);
}

int morvek_main_multicall_rewrite(int argc, char **argv, char **out) {
  if (argc <= 0 || !argv || !argv[0] || argc > MORVEK_MAIN_MAX_ARGS) return 0;
  // Plain loops and compares: every run passes here, and each C library
  // function's first call costs a short run a lookup and a page of code.
  char *word = argv[0];
  for (char *p = argv[0]; *p; p++)
    if (*p == '/') word = p + 1;
  const std::string_view name(word);
  if (name == "morvek") return 0;
  if (name.starts_with("morvek-")) word += 7;
  if (!morvek_main_is_applet(word)) return 0;
  out[0] = argv[0];
  out[1] = word;
  for (int i = 1; i < argc; i++) out[i + 1] = argv[i];
  out[argc + 1] = nullptr;
  return argc + 1;
}

// Scroll region off, cursor to the bottom row, line cleared, cursor shown.
static const char s_tstp_restore[] = "\033[r\033[999;1H\033[2K\033[?25h";

void morvek_main_on_sigtstp(int sig) {
  int saved = errno;
  // Only a terminal wants these bytes; on a pipe or file they would corrupt
  // the output (an applet stopped with Ctrl-Z while writing to a file).
  if (isatty(1)) {
    ssize_t w = write(1, s_tstp_restore, sizeof s_tstp_restore - 1);
    (void)w;
  }
  signal(sig, SIG_DFL);
  raise(sig);  // delivered (the process stops) once this handler returns
  errno = saved;
}

static void install_tstp(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = morvek_main_on_sigtstp;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTSTP, &sa, nullptr);
}

void morvek_main_on_sigcont(int) {
  int saved = errno;
  // Queue a window-size event: the footer's and the line editor's resize
  // listeners set their redraw flags on the next poll (one ioctl and plain
  // stores here, nothing else).
  morvek_term_sigwinch_handler(SIGWINCH);
  // The stop reset SIGTSTP to its default; arm it again for the next Ctrl-Z.
  install_tstp();
  errno = saved;
}

void morvek_main_install_job_control(void) {
  install_tstp();
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = morvek_main_on_sigcont;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGCONT, &sa, nullptr);
}

void morvek_main_reload_providers(void) {
  morvek_provider_t sections[MORVEK_CONFIG_MAX_PROVIDERS];
  size_t count = MORVEK_CONFIG_MAX_PROVIDERS;
  if (morvek_config_load_providers(nullptr, sections, &count) != MORVEK_CONFIG_OK) count = 0;
  morvek_settings_set_providers(count ? sections : nullptr, count);
}

int morvek_main_load_config(morvek_config_t *config) {
  morvek_config_defaults(config);
  int file_rc = morvek_config_load(nullptr, config);
  morvek_config_apply_env(config);

  morvek_perm_set_rules(nullptr, 0);
  morvek_config_free_permissions(s_rules);
  s_rules = nullptr;
  s_rule_count = 0;
  if (morvek_config_load_permissions(nullptr, &s_rules, &s_rule_count) != MORVEK_CONFIG_OK) {
    morvek_config_free_permissions(s_rules);
    s_rules = nullptr;
    s_rule_count = 0;
  }
  // The tools decide over this very table: handed over, not copied.
  morvek_perm_set_rules(s_rules, s_rule_count);

  morvek_main_reload_providers();
  size_t count = 0;
  if (!morvek_settings_get_providers(&count) || count == 0) {
    morvek_config_migrate_provider(nullptr, config);
    morvek_main_reload_providers();
  }
  const morvek_provider_t *sections = morvek_settings_get_providers(&count);
  if (sections && count > 0 && config->provider[0])
    morvek_config_apply_provider(config, sections, count, config->provider);
  return file_rc;
}

const morvek_permission_rule_t *morvek_main_permission_rules(size_t *count) {
  if (count) *count = s_rule_count;
  return s_rules;
}

// Set before any word runs, so applets and subcommands see it too.
void morvek_main_apply_network_policy(morvek_cli_opts_t *opts) {
  const char *nn = getenv("MORVEK_NO_NETWORK");
  int no_network = opts->no_network || (nn && *nn && nn[0] != '0');
  const char *hosts = getenv("MORVEK_WEB_ALLOWED_HOSTS");
  uint64_t max_bytes = 0;
  if (const char *mb = getenv("MORVEK_WEB_MAX_BYTES"); mb && *mb) {
    uint64_t v = 0;
    const char *end = mb + strlen(mb);
    auto [p, ec] = std::from_chars(mb, end, v);
    if (ec == std::errc() && p != mb) max_bytes = v;
  }
  opts->no_network = no_network ? 1 : 0;
  morvek_netpolicy_set_web_policy(no_network, hosts, max_bytes);
  const char *al = getenv("MORVEK_WEB_ALLOW_LOCAL");
  int allow_local = opts->allow_local || (al && (al[0] == '1' || al[0] == 't' || al[0] == 'T'));
  morvek_netpolicy_set_allow_local(allow_local);
}

// The applet row of the run's first word, or NULL for a subcommand, a chat
// or a prompt.
static const morvek_cli_word_t *applet_row(const morvek_cli_opts_t *opts) {
  if (!opts->word || opts->word_index < 1) return nullptr;
  const morvek_cli_word_t *row = morvek_cli_word_find(opts->word);
  return row && row->applet ? row : nullptr;
}

// The words whose runs consult the network policy.
static const char *const s_policy_words[] = {"dig", "nslookup", "serve"};

static bool row_reads_network_policy(const morvek_cli_word_t *row) {
  for (const char *w : s_policy_words)
    if (morvek_streq(row->word, w)) return true;
  return false;
}

// The configuration's paths: subcommands, the prompt and the chat.
static int run_configured(int argc, char **argv, morvek_cli_opts_t *opts, morvek_config_t *config) {
  // Kept for the chat's first-run check: -1010 means there is no file yet.
  int config_file_rc = morvek_main_load_config(config);

  if (opts->setup) {
    int tty = isatty(0);
    return morvek_setup_exit_status(morvek_setup_run(config, tty, 0, 0, -1), tty);
  }

  morvek_main_apply_network_policy(opts);

  if (opts->word && opts->word_index >= 1) {
    if (strcmp(opts->word, "chat") != 0) {
      int status = morvek_cli_dispatch(argc, argv, config, opts);
      if (status >= 0) return status;
      // Not a subcommand: the word starts the prompt.
    } else {
      int next = opts->word_index + 1;
      if (next < argc && argv[next][0] != '-') {
        opts->word = argv[next];
      } else {
        opts->word = nullptr;
        opts->interactive = 1;
      }
    }
  }
  return morvek_main_chat(argc, argv, opts, config, config_file_rc);
}

// The configuration is some 11 KB: it lives in this frame, so an applet run
// never faults in the stack pages it would take.
__attribute__((noinline)) static int run_with_config(int argc, char **argv, morvek_cli_opts_t *opts) {
  morvek_config_t config;
  memset(&config, 0, sizeof config);
  int status = run_configured(argc, argv, opts, &config);
  explicit_bzero(config.api_key, sizeof config.api_key);
  return status;
}

// Steps from option parsing to the first word. Returns the exit status.
static int run(int argc, char **argv, morvek_cli_opts_t *opts) {
  int rc = morvek_cli_parse_options(argc, argv, opts);
  if (rc == MORVEK_CLI_DONE) return 0;
  if (rc != MORVEK_CLI_OK) {
    morvek_cli_print_usage(stderr, argv[0]);
    return 1;
  }

  // An applet reads no configuration: loading it costs start-up time, and the
  // provider migration would rewrite the user's file on a plain grep. Only
  // the applets that go on the network read the policy.
  if (const morvek_cli_word_t *row = applet_row(opts)) {
    if (row_reads_network_policy(row)) morvek_main_apply_network_policy(opts);
    // An applet's row always dispatches (its failures are usage errors); the
    // applet routes never read the configuration.
    int status = morvek_cli_dispatch(argc, argv, nullptr, opts);
    return status >= 0 ? status : MORVEK_CLI_EXIT_USAGE;
  }
  return run_with_config(argc, argv, opts);
}

int morvek_cli_main(int argc, char **argv) {
  morvek_cli_words_install();
  morvek_main_raise_nofile();

  char *rewritten[MORVEK_MAIN_MAX_ARGS + 2];
  if (int n = morvek_main_multicall_rewrite(argc, argv, rewritten); n > 0) {
    argc = n;
    argv = rewritten;
  }

  morvek_sig_install();  // also makes the interrupt level the main thread's flag
  morvek_main_install_job_control();

  morvek_cli_opts_t opts;
  memset(&opts, 0, sizeof opts);
  int status = run(argc, argv, &opts);
  morvek_cli_opts_free(&opts);
  morvek_main_shutdown();
  return status;
}

// ---- Shutdown ---------------------------------------------------------------

void morvek_main_shutdown(void) {
  // Order matters: threads stop before what they use is freed.
  morvek_services_stop_api_pool();
  morvek_init_tracker_free(morvek_init_tracker_current());
  morvek_spinner_ticker_shutdown();
  morvek_services_shutdown();
  morvek_http_cache_global_free();
  morvek_lsp_shutdown();
  morvek_mcp_shutdown();
  morvek_mcp_config_free();
  morvek_main_lsp_arena_free();
  morvek_perm_set_rules(nullptr, 0);
  morvek_config_free_permissions(s_rules);
  s_rules = nullptr;
  s_rule_count = 0;
  morvek_main_tools_reset();
  morvek_tools_scratch_remove();
}

// Subcommand dispatcher: the 59-word vocabulary with its usage table, and the
// routes from a word to its handler. It passes applet results on (a negative
// one becomes a usage error, never "not a subcommand"), and never starts a
// chat itself.
#include "cli/dispatch.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "applets/applet.h"
#include "cli/options.h"
#include "cli/setup.h"
#include "cli/subcommands.h"
#include "cli/repl.h"
#include "cli/reports.h"
#include "cli/usage.h"
#include "cli/word_table.h"
#include "runtime/core/short_run.h"
#include "words/usage.h"
#include "words/words.h"

static int unavailable(const char *word) {
  fprintf(stderr, "morvek: %s is not available in this build\n", word);
  return MORVEK_CLI_EXIT_UNAVAILABLE;
}

int morvek_cli_applet_status(const char *word, int rc, const char *program) {
  if (rc >= 0) return rc;
  if (!word) word = "";
  if (morvek_streq(word, "grep") && rc == -1) {
    (void)program;
    morvek_cli_print_subcommand_help(stdout, nullptr, "grep");
    return 0;
  }
  fprintf(stderr, "morvek %s: invalid arguments (see morvek %s --help)\n", word, word);
  return MORVEK_CLI_EXIT_USAGE;
}

// Applets and subcommands with an entry get the whole vector and their
// word's index, in their row's shape.
static int run_applet(const morvek_cli_opts_t *opts, const morvek_cli_word_t *row, int argc, char **argv,
                      int word_index) {
  int rc;
  morvek_applet_set_standalone(true);  // a closed output may end this process
  if (row->shape == MORVEK_WORD_OPTS && row->run)
    rc = row->run(opts, argc, argv, word_index);
  else if (row->shape == MORVEK_WORD_PLAIN && row->run_plain)
    rc = row->run_plain(argc, argv, word_index);
  else
    return unavailable(row->word);
  return morvek_cli_applet_status(row->word, rc, argv[0]);
}

int morvek_cli_dispatch(int argc, char **argv, morvek_config_t *config, const morvek_cli_opts_t *opts) {
  morvek_cli_words_install();
  if (!argv || !opts || !opts->word || opts->word_index < 1 || opts->word_index >= argc)
    return MORVEK_CLI_NOT_SUBCOMMAND;
  const morvek_cli_word_t *row = morvek_cli_word_find(opts->word);
  if (!row) return MORVEK_CLI_NOT_SUBCOMMAND;
  const char *word = row->word;
  int wi = opts->word_index;
  // Verb arguments: options never count as verbs or names.
  auto verb = [&](int k) { return wi + k < argc && argv[wi + k][0] != '-' ? argv[wi + k] : nullptr; };
  const char *a1 = verb(1), *a2 = verb(2), *a3 = verb(3);

  if (morvek_streq(word, "chat")) return MORVEK_CLI_NOT_SUBCOMMAND;
  if (morvek_streq(word, "version")) {
    morvek_cli_print_version(stdout);
    return 0;
  }
  if (morvek_streq(word, "help")) {
    morvek_cli_print_usage(stdout, argv[0]);
    return 0;
  }
  if (row->applet || row->run || row->run_plain) return run_applet(opts, row, argc, argv, wi);
  // Subcommands with verbs give MORVEK_CLI_NOT_SUBCOMMAND for one they do
  // not know (and replay without an id): the word then starts a chat.
  static const struct {
    const char *word;
    morvek_word_opts_fn run;
  } s_inline[] = {
      {"memory", morvek_cli_memory_main}, {"skill", morvek_cli_skill_main}, {"session", morvek_cli_session_main},
      {"replay", morvek_cli_replay_main}, {"tools", morvek_cli_tools_main}, {"update", morvek_cli_update_main},
  };
  for (const auto &r : s_inline)
    if (morvek_streq(word, r.word)) return r.run(opts, argc, argv, wi);
  if (morvek_streq(word, "usage")) return morvek_usage_report(a1, 0);
  if (morvek_streq(word, "remote-exec")) return morvek_main_remote_exec(opts, config);
  if (morvek_streq(word, "init")) return morvek_cli_init_cmd();
  if (morvek_streq(word, "models")) return morvek_cli_models_main(config, opts, argc, argv, wi);
  if (morvek_streq(word, "mcp")) {
    int rc = morvek_cli_mcp_main(opts, argc, argv, wi);
    if (rc >= 0) return rc;
    return MORVEK_CLI_NOT_SUBCOMMAND;  // an unknown verb: a chat
  }
  if (morvek_streq(word, "config")) return morvek_cli_config_cmd(config, a1, a2, a3);
  if (morvek_streq(word, "model")) return morvek_cli_model_cmd(config, a1);
  if (morvek_streq(word, "api-base")) return morvek_cli_api_base_cmd(config, a1);
  if (morvek_streq(word, "doctor")) return morvek_cli_doctor_cmd(config, a1);
  if (morvek_streq(word, "setup")) {
    int tty = isatty(0);
    return morvek_setup_exit_status(morvek_setup_run(config, tty, 0, 0, -1), tty);
  }
  if (morvek_streq(word, "provider")) return morvek_cli_provider_cmd(config, opts, a1, a2, a3);
  return unavailable(word);
}

// The dispatcher that runs a word of the program's vocabulary (words/words.h).
// It never parses global options and never starts a chat: a word it does not
// take comes back as MORVEK_CLI_NOT_SUBCOMMAND.
#pragma once
#include "words/words.h"

struct morvek_cli_opts_t;
struct morvek_config_t;

// Result of morvek_cli_dispatch when the word is no subcommand: the caller
// starts a chat with the word as the start of the prompt.
#define MORVEK_CLI_NOT_SUBCOMMAND (-1)
// Exit status of a word whose subcommand or applet is not in this build.
#define MORVEK_CLI_EXIT_UNAVAILABLE 69
// Exit status of an applet that reported its arguments as invalid.
#define MORVEK_CLI_EXIT_USAGE 2

// Runs the word held in `opts` (its argument index at least 1): an exit
// status >= 0 when the word was handled, MORVEK_CLI_NOT_SUBCOMMAND otherwise.
// Applets, and subcommands whose row has an entry (serve), get (opts, argc,
// argv, word index) in their row's shape. A negative applet result never comes back as "not a subcommand": it
// becomes exit status 2 with a hint on stderr (grep's help alias prints the
// grep help and gives 0). `config` may be NULL (the applet routes never read
// it); the configuration subcommands change it as they save.
int morvek_cli_dispatch(int argc, char **argv, morvek_config_t *config, const morvek_cli_opts_t *opts);

// The exit status for an applet's result: rc itself when it is >= 0; for
// grep's -1 (its --h alias of --help) grep's own usage text on stdout and 0;
// any other negative result "morvek WORD: invalid arguments (see morvek WORD
// --help)" on stderr and 2. `program` is argv[0], for help texts that name it.
int morvek_cli_applet_status(const char *word, int rc, const char *program);

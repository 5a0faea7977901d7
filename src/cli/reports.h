// Handlers of the agent's read-and-report subcommands (session, memory,
// skill, replay, tools, update). Each takes the applets' shape and returns
// an exit status, or MORVEK_CLI_NOT_SUBCOMMAND when it does not recognise
// its verb, so the dispatcher lets the word become a chat.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct morvek_cli_opts_t;

int morvek_cli_session_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
int morvek_cli_memory_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
int morvek_cli_skill_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
int morvek_cli_replay_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
int morvek_cli_tools_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
int morvek_cli_update_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);

// Every line of the buffer that begins with "=== " (at its start or after
// "\n" or "\r") gets those three "=" turned into "_", so a skill text cannot
// fake the section markers of the prompt it is pasted into.
void morvek_cli_defuse_markers(char *text, size_t length);

// The verb arguments of the dispatcher: the argument at word index + k when
// it exists and does not begin with "-", else NULL.
const char *morvek_cli_verb_arg(int argc, char **argv, int word_index, int k);

// update's helpers: a byte count as "%zu B", or with one rounded decimal as
// KB or MB; the running program's absolute path from argv[0] (0 or -1).
void morvek_update_size_text(uint64_t n, char *out, size_t cap);
int morvek_update_resolve_exe(const char *argv0, char out[4096]);

// The global command line, parsed once into morvek_cli_opts_t. Parsing never
// starts a service and never reads the configuration; everything after an
// applet word is left to the applet.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "words/opts.h"

// Results of morvek_cli_parse_options.
#define MORVEK_CLI_OK 0
#define MORVEK_CLI_DONE 1            // help, version or a word's help printed to stdout
#define MORVEK_CLI_EREFUSED (-1501)  // refused option or value
#define MORVEK_CLI_EMISSING (-1502)  // missing option argument, or NULL arguments
#define MORVEK_CLI_EDUPLICATE (-1503) // a second prompt argument

// What the system-prompt builder and the models subcommand read.
struct morvek_cli_run_opts_t {
  char *api_base;
  char *api_key;
  char *model;
  uint8_t no_tls;
  uint8_t insecure;
  uint8_t interactive;
  uint8_t no_tools;
  uint8_t no_network;
  uint8_t no_system_prompt;
  uint8_t minimal;
  uint8_t tool_prompt_compat;
  char *tool_schema_mode;
  uint8_t review;
  uint8_t oneshot;  // 1 when not interactive
  int32_t max_rounds;
  char **files;
  size_t file_count;
};

// Parses argv into opts (reset first). MORVEK_CLI_OK, MORVEK_CLI_DONE, or a
// negative code after one message line on stderr. POSIXLY_CORRECT is unset
// for the parse and restored on every return. After any return that got past
// the reset, call morvek_cli_opts_free.
int morvek_cli_parse_options(int argc, char **argv, morvek_cli_opts_t *opts);
// Frees the files array and the owned key (wiped first); NULL is accepted.
void morvek_cli_opts_free(morvek_cli_opts_t *opts);
// Zeroes run, then copies from opts when it is not NULL.
void morvek_cli_run_opts_init(morvek_cli_run_opts_t *run, const morvek_cli_opts_t *opts);

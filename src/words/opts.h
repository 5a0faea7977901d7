// The global options record: what the command line set before the word.
// The option parser (cli) fills it; applets read it (their colour, for one)
// without climbing to the command-line area.
#pragma once
#include <stddef.h>
#include <stdint.h>

// The parsed command line. String fields point into the argument vector,
// except `api_key`, which the record owns (the argv copy is wiped so that it
// cannot be read from /proc), and `files`, a heap array of pointers.
struct morvek_cli_opts_t {
  uint8_t interactive;  // 1 until -p, a positional word or "setup"
  char *word;           // -p text, or the first positional word
  uint8_t setup;
  char *api_base;
  char *api_key;
  char *model;
  uint8_t no_tls;
  uint8_t insecure;
  char **files;
  size_t file_count;
  char *session;
  uint8_t auto_approve;
  uint8_t no_tools;
  uint8_t no_stream;
  uint8_t no_color;
  int32_t max_rounds;  // 0 = not given
  int32_t verbose;     // number of -v
  int32_t output;      // 0 text, 1 json
  uint8_t minimal;
  uint8_t no_system_prompt;
  uint8_t no_footer;
  uint8_t no_network;
  uint8_t allow_local;
  int32_t terminal_right_margin;
  uint8_t no_auto_compact;
  int32_t compact_threshold;
  int32_t compact_keep_tokens;
  uint8_t no_compact_auto_continue;
  uint8_t no_max_tokens_auto_continue;
  uint8_t no_compact_essence_verify;
  uint8_t no_compact_preemptive;
  uint8_t no_compact_double_buffer;
  int32_t compact_checkpoint_at;
  int32_t compact_swap_at;
  uint8_t tool_prompt_compat;
  char *tool_schema_mode;
  uint8_t review;
  double temperature;  // NaN = not given
  int32_t max_tokens;
  char *system;
  char *reasoning_effort;
  char *name;  // provider options
  char *preset;
  char *api_key_env;
  uint8_t force;
  uint8_t with_chat;
  char *bind;  // serve options
  char *port;
  char *docroot;
  char *threads;
  char *keepalive_timeout;
  char *cert;
  char *key;
  char *fcgi;
  char *ca_bundle;  // update option
  int32_t word_index;  // argv index of the word; -1 when none or from -p
  size_t files_capacity;
};

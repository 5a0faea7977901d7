// Ready-made provider endpoints and MCP server definitions for the wizards
// and `provider add --preset`. Both tables start with a "Custom" row that
// only the pickers offer: the lookups by key skip it.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/config/config.h"

struct morvek_mcp_server_config_t;

struct morvek_provider_preset_t {
  const char *label;
  const char *key;       // value of --preset and the default section name
  const char *api_base;  // may be empty
  const char *model;     // may be empty
  const char *key_env;   // NULL: no key variable
  const char *key_page;  // NULL: none
  const char *description;
  int32_t supports_tools, supports_tool_choice, supports_temperature, supports_json_mode, supports_json_schema,
      supports_parallel_tool_calls, supports_reasoning_effort, supports_stream_usage, uses_developer_role,
      uses_max_completion_tokens;
  int32_t api_mode;  // 1 Responses, -1 chat completions, 0 automatic
  int32_t no_tls;    // only the low byte is used
};

struct morvek_mcp_preset_t {
  const char *label;
  const char *key;
  const char *command;  // NULL for Custom
  const char *url;      // NULL in every row
  const char *env;      // variable the server requires, or NULL
  const char *hint;     // shown before the variable is asked, or NULL
  const char *arg_prompt;
  uint8_t needs_arg;
  const char *const *include;
  size_t include_count;
  const char *description;
};

enum { MORVEK_PROVIDER_PRESET_COUNT = 9, MORVEK_MCP_PRESET_ROWS = 26 };

// The whole tables, Custom first; `count` (may be NULL) gets the row count.
const morvek_provider_preset_t *morvek_provider_presets(size_t *count);
const morvek_mcp_preset_t *morvek_mcp_presets(size_t *count);

// Copies the endpoint, model and key variable when the preset has them, then
// always the capability switches, api_mode and no_tls. Name, key and
// insecure stay as they are.
void morvek_provider_preset_copy(morvek_provider_t *p, const morvek_provider_preset_t *preset);
// Exact key over the rows after Custom: the record zeroed, named after the
// key and filled from the row; 0. Unknown or NULL: -1, record untouched.
int morvek_provider_preset_find(const char *key, morvek_provider_t *p);
void morvek_provider_presets_print(FILE *stream);

// Exact key, Custom excluded: the definition zeroed and given the row's
// name, command, url and include list (borrowed from the table); 0, else -1.
int morvek_mcp_preset_find(const char *key, morvek_mcp_server_config_t *def);
void morvek_mcp_presets_print(FILE *stream);
size_t morvek_mcp_preset_count(void);  // rows without Custom
// Per-key accessors over every row (Custom included); NULL or -1 when unknown.
const char *morvek_mcp_preset_label(const char *key);
const char *morvek_mcp_preset_env(const char *key);
int morvek_mcp_preset_needs_arg(const char *key);
const char *morvek_mcp_preset_arg_prompt(const char *key);

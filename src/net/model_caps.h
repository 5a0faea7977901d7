// Model capabilities: what a model supports (window, tools, parameters,
// dialect preference, input modalities), from built-in name rules, the
// environment, the endpoint's model list and windows learned from errors.
// The process-wide cache is locked: subagents ask from their own threads.
#pragma once
#include <stdint.h>

#include "runtime/json/json.h"

enum {
  MORVEK_MODEL_CAPS_CACHE = 64,
  MORVEK_MODEL_CAPS_NAME = 128,
  MORVEK_MODEL_CAPS_DEFAULT_WINDOW = 131072,
};

struct morvek_model_caps_t {
  char name[MORVEK_MODEL_CAPS_NAME];
  int32_t context_window;
  int32_t tools_flag;  // set by the agent's overrides; not read here
  int32_t supports_stream_usage;
  int32_t supports_tools;
  int32_t supports_tool_choice;
  int32_t supports_json_mode;
  int32_t supports_json_schema;
  int32_t supports_parallel_tool_calls;
  int32_t uses_max_completion_tokens;
  int32_t uses_developer_role;
  int32_t supports_temperature;
  int32_t supports_reasoning_effort;
  int32_t responses_api;
  int32_t vision_input;
  int32_t pdf_input;
  int32_t audio_input;
  int32_t image_generation;
  int32_t speech;
  int32_t video;
};

// The record for `name` (never NULL). It is the calling thread's own copy,
// filled under the cache lock and valid until this thread's next call.
const morvek_model_caps_t *morvek_model_caps_get(const char *name);
// The shared cache record for a non-empty name, inserted when absent and room
// remains; NULL for an empty name or a full cache. Callers other than the
// main thread use morvek_model_caps_get.
morvek_model_caps_t *morvek_model_caps_lookup(const char *name);
// Built-in values and the first matching name rule.
void morvek_model_caps_rules(const char *name, morvek_model_caps_t *caps);
// MORVEK_VISION, MORVEK_PDF and MORVEK_AUDIO_INPUT ("on"/"1"/"true", "off"/"0"/"false").
void morvek_model_caps_env(morvek_model_caps_t *caps);
void morvek_model_caps_clear(void);
// Merges one entry of the endpoint's model list; 1 when something changed.
int morvek_models_merge_metadata(const char *model_id, const morvek_json_value_t *entry);
// Stores the window an error text names; 1 when stored.
int morvek_model_caps_learn_context(const char *model, const char *error_text);

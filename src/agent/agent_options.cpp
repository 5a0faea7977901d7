// Defaults of a turn's options; callers change only what they mean to.
#include "agent/agent_options.h"

#include <math.h>
#include <string.h>

void morvek_agent_options_init(morvek_agent_options_t *o) {
  if (!o) return;
  // Settings not named below stay zero or null, which for repeat_limit means the getter supplies
  // the default.
  memset(o, 0, sizeof *o);
  o->tool_schema_mode = "full";
  o->max_rounds = MORVEK_AGENT_MAX_ROUNDS_DEFAULT;
  // Zero is a temperature a caller may want, so NaN marks it as unset; test it with isnan, since
  // NaN compares unequal to itself.
  o->temperature = NAN;
  o->gate.gate_ro_timeout_ms = 8000;
  o->gate.gate_timeout_ms = 0;
  o->gate.gate_timeout_default = true;
  o->project_instructions = 1;
  o->review_inherit_safety = 1;
  o->compact_auto_continue = 1;
  o->compact_threshold = 75;
  o->compact_essence_verify = o->compact_enabled = o->compact_preemptive = o->compact_double_buffer = 1;
  o->compact_checkpoint_at = 55;
  o->compact_swap_at = 80;
  o->compact_tier4_essence = 1;
  o->max_tokens_auto_continue = 1;
  o->max_length_continues = 3;
  o->stop_auto_continue = 1;
  o->stop_auto_continue_max = 2;
}

// A null record, zero or a negative value gives the default, so callers get a positive limit: -5
// yields 100.
int32_t morvek_agent_options_max_rounds(const morvek_agent_options_t *o) {
  return o && o->max_rounds > 0 ? o->max_rounds : MORVEK_AGENT_MAX_ROUNDS_DEFAULT;
}

int32_t morvek_agent_options_repeat_limit(const morvek_agent_options_t *o) {
  return o && o->repeat_limit > 0 ? o->repeat_limit : MORVEK_AGENT_REPEAT_LIMIT_DEFAULT;
}

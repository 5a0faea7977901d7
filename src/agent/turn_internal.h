// Internal to the agent area: the state one agent turn keeps while its
// rounds run, shared by the round loop and the tool-call phase.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/compaction.h"
#include "agent/tool_list.h"

enum { MORVEK_TURN_NEXT = 1 };  // a round's "go on with the next round"

struct morvek_turn_t {
  morvek_session_t *session = nullptr;
  morvek_agent_options_t opts{};  // the caller's record, completed
  const morvek_agent_callbacks_t *cb = nullptr;
  morvek_agent_callbacks_t cb_store{};
  morvek_agent_ui_ctx_t ui_ctx{};
  morvek_agent_console_t console{};
  bool console_on = false;
  morvek_conv_t *conv = nullptr;
  morvek_arena_t *turn_arena = nullptr;
  morvek_turn_buffer_t *buffer = nullptr;
  // The buffer current when the turn started (an outer turn's, when this one
  // runs nested on the same thread), made current again at its end.
  morvek_turn_buffer_t *outer_buffer = nullptr;
  morvek_arena_t *round_arena = nullptr;
  int round = 0;
  int limit = 100;
  morvek_model_caps_t caps{};
  morvek_owned_paths_t owned_local{};
  morvek_owned_paths_t *owned = nullptr;
  morvek_truncations_t truncs_local{};
  morvek_truncations_t *truncs = nullptr;
  char repeat_name[64] = "";
  uint64_t repeat_hash = 0;
  int repeat_count = 0;
  char fail_name[64] = "";
  int fail_count = 0;
  int length_continues = 0, stop_continues = 0, empty_continues = 0;
  int overflow_attempts = 0;
  int preflight_stage = 0, preflight_pending = 0;
  bool edited = false;
  bool review = false;
  std::string sugg[3];  // prompt, caution, info pending in this round
  bool sugg_delivered[3] = {false, false, false};
  std::vector<std::string> injected;
  morvek_compact_ctx_t summ{};
  bool abort = false;
  uint64_t file_cursor_local = 0;
  uint64_t *file_cursor = nullptr;
  int64_t round_start_ms = 0;
  int32_t ttft_ms = -1;
  bool first_chunk_seen = false;
};

// True when the session's flag, the endpoint's interrupt or this thread's
// interrupt flag is raised.
bool morvek_turn_interrupted(const morvek_turn_t *t);
void morvek_turn_spinner_stop(morvek_turn_t *t);
// The tool-call phase of a round and the round-limit step after it:
// MORVEK_TURN_NEXT, or the turn's result.
int morvek_turn_tool_phase(morvek_turn_t *t, const morvek_api_result_t *reply);
// The buffer tools on this thread queue attachments into.
void morvek_turn_buffer_set_current(morvek_turn_buffer_t *buf);
// 64-bit FNV-1a.
uint64_t morvek_turn_fnv1a(const char *text);

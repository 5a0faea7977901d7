// The agent turn's round loop (being built).
#include "agent/agent.h"

#include "agent/session.h"

namespace {
const morvek_agent_subagent_ops_t *s_subagent_ops = nullptr;
}

void morvek_agent_set_subagent_ops(const morvek_agent_subagent_ops_t *ops) { s_subagent_ops = ops; }
const morvek_agent_subagent_ops_t *morvek_agent_subagent_ops(void) { return s_subagent_ops; }

int morvek_agent_run_turn(morvek_session_t *session, const morvek_agent_options_t *opts,
                          const morvek_agent_callbacks_t *) {
  if (!session || !opts || !opts->api) return -1;
  return -1;
}

// /doctor api: four probes of the REPL's current endpoint (the model list, a
// plain chat, a streamed chat, a request with a tool schema), one result
// line each and the provider client's hints after a failure. It changes
// neither the session nor the configuration.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "agent/agent.h"
#include "cli/repl.h"
#include "cli/repl_endpoint.h"
#include "net/api.h"
#include "net/api_models.h"
#include "net/model_caps.h"
#include "runtime/core/arena.h"
#include "runtime/term/spinner.h"
#include "ui/footer.h"

namespace {

// A small closed schema with one required string, enough to see whether the endpoint accepts a
// tool definition.
const char kToolSchema[] =
    "{\"type\":\"object\",\"properties\":{\"query\":{\"type\":\"string\"}},\"required\":[\"query\"],"
    "\"additionalProperties\":false}";

// The settings have three states: above zero is on, below zero is off, and zero is "auto".
const char *sw(int32_t v) { return v > 0 ? "on" : v < 0 ? "off" : "auto"; }

}  // namespace

// Sends one request to the current endpoint and returns the client's code, 0 for success. The
// reply's text is not examined. Without a REPL or an arena it returns -22 and sends nothing.
int morvek_doctor_probe_chat(morvek_arena_t *arena, int streaming, int with_tool) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r || !arena) return -22;
  morvek_model_caps_t caps;
  memset(&caps, 0, sizeof caps);
  // These resolved capabilities decide which optional fields are left out below, so a failure
  // points to the endpoint and not to a field it is known to reject.
  morvek_agent_resolve_caps(&r->api, &caps);
  morvek_api_message_t msg;
  memset(&msg, 0, sizeof msg);
  msg.role = MORVEK_API_ROLE_USER;
  msg.content = with_tool ? "Reply with ok. Do not call tools." : "ping";
  morvek_api_tool_def_t tool;
  memset(&tool, 0, sizeof tool);
  tool.name = "diagnose_readonly";
  tool.description = "Read-only diagnostic placeholder.";
  tool.parameters = kToolSchema;
  morvek_api_request_t req;
  morvek_api_request_init(&req);
  // The request points at msg and tool on this stack frame, so both must live until the chat call
  // returns.
  req.messages = &msg;
  req.message_count = 1;
  req.temperature = NAN;
  req.max_tokens = -1;
  req.no_stream = streaming ? 0 : 1;
  // A probe never sends what the model's resolved capabilities reject.
  if (caps.supports_stream_usage == 0) req.no_stream_options = 1;
  // The tool is attached only for the schema probe; the plain and streamed probes go out without
  // one.
  if (with_tool) {
    req.tools = &tool;
    req.tool_count = 1;
    if (caps.supports_tool_choice == 0) req.no_tool_choice = 1;
  }
  morvek_api_result_t res;
  memset(&res, 0, sizeof res);
  return morvek_api_chat(&r->api, &req, arena, nullptr, nullptr, nullptr, &res);
}

void morvek_doctor_report(const char *label, int code) {
  if (code == 0) {
    printf("ok   %s\n", label);
    return;
  }
  const char *text = morvek_repl_error_text(code);
  // A code without a text is still reported by its number.
  if (text && *text)
    printf("fail %s: %s (%d)\n", label, text, code);
  else
    printf("fail %s: error %d\n", label, code);
  // The failure line is flushed first so that it comes before the hints, whichever stream those
  // use.
  fflush(stdout);
  morvek_api_print_http_hints(label, code, nullptr);
}

// Returns 0 even when probes fail, since the failures are in the printed report; -1 means only
// that the arena could not be made.
int morvek_slash_doctor(const char *args, intptr_t) {
  morvek_repl_t *r = morvek_repl_current();
  if (!r) return 0;
  if (args && *args && strcmp(args, "api") != 0) {
    fputs("usage: /doctor api\n", stdout);
    return 0;
  }
  const morvek_api_options_t &o = r->api;
  // An incomplete configuration is only a warning: the probes still run, which is why the line
  // below guards against null strings.
  if (!o.api_base || !*o.api_base || !o.model || !*o.model)
    fputs("API config is incomplete. Run /setup or set /api-base and /model.\n", stdout);
  morvek_arena_ptr arena(morvek_arena_new(0));
  // This return comes before the ticker and footer are changed, so there is nothing to restore.
  // From there on the function must run to its end, where both are put back.
  if (!arena) return -1;
  morvek_spinner_ticker_on();
  morvek_footer_set_state(MORVEK_FOOTER_WAITING, "doctor");
  printf("Doctor API: %s  model=%s\n", o.api_base ? o.api_base : "", o.model ? o.model : "");
  // These are the configured settings, not the resolved capabilities that the probes use.
  printf("Capabilities: stream_usage=%s tools=%s tool_choice=%s parallel_tools=%s json_mode=%s json_schema=%s "
         "temperature=%s reasoning_effort=%s developer_role=%s completion_tokens=%s\n",
         sw(o.supports_stream_usage), sw(o.supports_tools), sw(o.supports_tool_choice),
         sw(o.supports_parallel_tool_calls), sw(o.supports_json_mode), sw(o.supports_json_schema),
         sw(o.supports_temperature), sw(o.supports_reasoning_effort), sw(o.uses_developer_role),
         sw(o.uses_max_completion_tokens));
  fflush(stdout);
  morvek_api_model_list_t list;
  memset(&list, 0, sizeof list);
  int rc = morvek_api_list_models(&o, arena.get(), &list);
  morvek_doctor_report("/v1/models", rc);
  // The count is read only after success.
  if (rc == 0) printf("     models returned: %zu\n", list.count);
  morvek_doctor_report("chat completions", morvek_doctor_probe_chat(arena.get(), 0, 0));
  morvek_doctor_report("streaming chat", morvek_doctor_probe_chat(arena.get(), 1, 0));
  // Only an explicit "off" skips this probe; "auto" is tried, so the endpoint itself gives the
  // answer.
  if (o.supports_tools < 0)
    fputs("skip tool schema: provider capability says tools=off\n", stdout);
  else
    morvek_doctor_report("tool schema", morvek_doctor_probe_chat(arena.get(), 0, 1));
  fflush(stdout);
  morvek_footer_set_state(MORVEK_FOOTER_READY, nullptr);
  morvek_spinner_ticker_off();
  return 0;
}

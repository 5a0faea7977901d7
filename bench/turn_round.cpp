// Local work of one agent round on a 2 MiB history: export the history,
// build the tool list and the request, measure the body, run the preflight
// and build the body once more as the provider call does (best of ten).
// Target: under 20 ms, a tenth of a 200 ms provider round trip; the ratio
// printed is the local work against that latency.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "agent/agent.h"
#include "agent/compaction.h"
#include "agent/tool_list.h"
#include "bench.h"
#include "tools/framework/tool.h"

namespace {

int noop(const morvek_json_value_t *, morvek_arena_t *, morvek_harness_config_t *, morvek_tool_output_t *, void *) {
  return 0;
}

}  // namespace

int main() {
  static std::string names[40];
  static morvek_tool_def_t defs[40];
  for (int i = 0; i < 40; i++) {
    names[i] = "bench_tool_" + std::to_string(i);
    defs[i].name = names[i].c_str();
    defs[i].description = "A tool of the benchmark with a description of ordinary length for a request.";
    defs[i].parameters =
        R"({"type":"object","properties":{"path":{"type":"string","description":"file"},"limit":{"type":"integer"}},"required":["path"]})";
    defs[i].handler = noop;
    defs[i].read_only = 1;
    morvek_tools_register(&defs[i]);
  }
  morvek_conv_t *c = morvek_conv_new();
  morvek_conv_set_system_prompt(c, std::string(20000, 's').c_str());
  std::string output(5000, 'o');
  for (size_t i = 0; morvek_conv_byte_count(c) < (2u << 20); i++) {
    std::string id = "call_" + std::to_string(i);
    morvek_conv_add_user(c, "next step please");
    morvek_api_tool_call_t call{};
    call.id = id.c_str();
    call.name = "bench_tool_1";
    call.arguments = R"({"path":"src/some/file.cpp","limit":200})";
    call.arguments_len = strlen(call.arguments);
    morvek_api_result_t r{};
    r.content = "Let me look at the file.";
    r.tool_calls = &call;
    r.tool_call_count = 1;
    morvek_conv_add_assistant(c, &r);
    morvek_conv_add_tool_message(c, id.c_str(), output.c_str());
  }
  morvek_api_options_t api{};
  api.api_base = "http://127.0.0.1:9/v1";
  api.model = "bench-model";
  morvek_agent_options_t opts;
  morvek_agent_options_init(&opts);
  opts.api = &api;
  morvek_compact_ctx_t ctx{&opts, c, ""};
  int stage = 0, pending = 0;
  size_t body = 0;
  double ours = bench::best_of(10, [&] {
    morvek_arena_ptr round(morvek_arena_new(0));
    size_t n = 0;
    morvek_api_message_t *msgs = morvek_conv_export(c, round.get(), &n);
    morvek_toollist_t list;
    morvek_toollist_build(&opts, false, round.get(), &list);
    morvek_api_request_t req;
    morvek_api_request_init(&req);
    req.messages = msgs;
    req.message_count = n;
    req.tools = list.tools;
    req.tool_count = (size_t)list.count;
    morvek_turn_request_body_size(&opts, &req, &body);
    morvek_compact_preflight_sized(&opts, c, &req, body * 2, body, round.get(), &ctx, &stage, &pending);
    size_t sent = 0;
    morvek_api_build_body(&api, &req, round.get(), &sent);
  });
  const double latency = 0.200;
  printf("agent round local work on %.1f MiB history (%zu messages, body %zu bytes): %.2f ms; provider latency %.0f ms; "
         "ratio %.3f (target <= 0.100)\n",
         morvek_conv_byte_count(c) / 1048576.0, morvek_conv_count(c), body, ours * 1000, latency * 1000, ours / latency);
  morvek_conv_free(c);
  return 0;
}

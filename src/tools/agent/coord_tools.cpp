// Coordination tools for agents that share a session: the shared key/value
// store, broadcasts and barriers on the session's coordinator, and a reduce
// that combines values without touching either. Nothing consumes the event
// ring, so a post that finds it full makes room by dropping the oldest event;
// a barrier wait always ends on an interrupt, whatever its timeout.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <charconv>
#include <string>

#include "ext/coord.h"
#include "runtime/core/signals.h"
#include "runtime/platform/sys.h"
#include "tools/agent/agent_tools.h"
#include "tools/families.h"
#include "tools/framework/toolout.h"

using agent_tools::answer;
using agent_tools::answer_made;
using agent_tools::nonempty;
using agent_tools::str;

namespace {

constexpr int64_t kBarrierTimeoutDefault = 30000;

const char kSetParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("key":{"type":"string","minLength":1,"maxLength":256,"description":"Shared memory key."},)J"
    R"J("value":{"type":"string","minLength":1,"description":"Value to store."},)J"
    R"J("dry_run":{"type":"boolean","description":"Preview without mutating shared memory."})J"
    R"J(},"required":["key","value"],"additionalProperties":false})J";

const char kGetParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("key":{"type":"string","minLength":1,"maxLength":256,"description":"Shared memory key to retrieve."})J"
    R"J(},"required":["key"],"additionalProperties":false})J";

const char kBroadcastParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("payload":{"type":"string","minLength":1,"description":"Message payload to broadcast."},)J"
    R"J("target_agent":{"type":"string","minLength":1,"maxLength":128,"description":"Optional target agent (NULL = broadcast to all)."},)J"
    R"J("dry_run":{"type":"boolean","description":"Preview without enqueuing a message."})J"
    R"J(},"required":["payload"],"additionalProperties":false})J";

const char kBarrierParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("barrier_id":{"type":"string","minLength":1,"maxLength":128,"description":"Barrier identifier."},)J"
    R"J("count":{"type":"integer","minimum":1,"description":"Number of agents to wait for."},)J"
    R"J("timeout_ms":{"type":"integer","minimum":0,"description":"Timeout in ms (default 30000, 0 = wait forever)."},)J"
    R"J("dry_run":{"type":"boolean","description":"Preview without waiting at the barrier."})J"
    R"J(},"required":["barrier_id","count"],"additionalProperties":false})J";

const char kReduceParams[] =
    R"J({"type":"object","properties":{)J"
    R"J("operation":{"type":"string","enum":["concat","sum","count","merge"],"description":"Reduce operation."},)J"
    R"J("inputs":{"type":"array","items":{"type":"string"},"description":"Input values to reduce."})J"
    R"J(},"required":["operation","inputs"],"additionalProperties":false})J";

const char *esc(morvek_arena_t *arena, const char *s) { return morvek_tools_json_escape(arena, s); }

// The session's store or coordinator through the access table; NULL when
// the context has no session (reported as `no_session`).
struct session_view_t {
  const morvek_agent_access_ref_t *ref = nullptr;
  bool has_session = false;
};

session_view_t view(const morvek_harness_config_t *cfg) {
  session_view_t v;
  v.ref = agent_tools::access(cfg);
  v.has_session = cfg && v.ref && (cfg->session || v.ref->session);
  return v;
}

morvek_session_t *session_of(const morvek_harness_config_t *cfg, const session_view_t &v) {
  return v.ref->session ? v.ref->session : cfg->session;
}

int64_t now_ms() {
  struct timespec ts {};
  if (morvek_sys_clock_realtime(&ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Posts the event; when the ring is full the oldest queued event is dropped
// and the post tried once more (nobody receives them, so a full ring would
// otherwise refuse every later broadcast and barrier).
int post(morvek_coord_t *c, const morvek_coord_event_t &ev) {
  if (morvek_coord_post(c, &ev) == 0) return 0;
  morvek_coord_event_t old{};
  if (morvek_coord_receive(c, &old, 0) == 0) morvek_coord_event_clear(&old);
  return morvek_coord_post(c, &ev);
}

// ---- shared memory ---------------------------------------------------------------------

int set_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                morvek_tool_output_t *out, void *) {
  const char *key = nonempty(args, "key");
  const char *value = str(args, "value");
  if (!key || !value) return answer(out, "agent_shared_memory_set: missing 'key' or 'value'", MORVEK_TOOLS_EINVAL);
  if (morvek_tools_args_dry_run(args))
    return answer_made(
        out, morvek_arena_printf(arena, "[dry_run] agent_shared_memory_set: would set key \"%s\"", esc(arena, key)), 0);
  session_view_t v = view(cfg);
  if (!v.has_session) return answer(out, "agent_shared_memory_set: no session context", MORVEK_TOOLS_EINVAL);
  auto *store = static_cast<morvek_coord_shared_t *>(v.ref->table->shared_store(session_of(cfg, v)));
  if (!store) return answer(out, "agent_shared_memory_set: shared memory not initialized", MORVEK_TOOLS_EINVAL);
  if (morvek_coord_shared_set(store, key, value) < 0)
    return answer(out, "agent_shared_memory_set: failed to set (OOM or key limit)", -1);
  return answer_made(
      out, morvek_arena_printf(arena, "{\"status\":\"success\",\"key\":\"%s\",\"action\":\"set\"}", esc(arena, key)),
      0);
}

int get_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                morvek_tool_output_t *out, void *) {
  session_view_t v = view(cfg);
  if (!v.has_session) return answer(out, "agent_shared_memory_get: no session context", MORVEK_TOOLS_EINVAL);
  const char *key = nonempty(args, "key");
  if (!key) return answer(out, "agent_shared_memory_get: missing 'key'", MORVEK_TOOLS_EINVAL);
  auto *store = static_cast<morvek_coord_shared_t *>(v.ref->table->shared_store(session_of(cfg, v)));
  if (!store) return answer(out, "agent_shared_memory_get: shared memory not initialized", MORVEK_TOOLS_EINVAL);
  char *value = morvek_coord_shared_get(store, key);
  const char *t;
  if (value) {
    t = morvek_arena_printf(arena, "{\"status\":\"success\",\"key\":\"%s\",\"value\":\"%s\"}", esc(arena, key),
                            esc(arena, value));
    free(value);
  } else {
    t = morvek_arena_printf(arena, "{\"status\":\"not_found\",\"key\":\"%s\"}", esc(arena, key));
  }
  return answer_made(out, t, 0);
}

// ---- broadcast and barrier ---------------------------------------------------------------

int broadcast_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                      morvek_tool_output_t *out, void *) {
  const char *payload = nonempty(args, "payload");
  if (!payload) return answer(out, "agent_broadcast: missing 'payload'", MORVEK_TOOLS_EINVAL);
  const char *target = nonempty(args, "target_agent");
  if (morvek_tools_args_dry_run(args))
    return answer_made(
        out, morvek_arena_printf(arena, "[dry_run] agent_broadcast: would send message to %s", target ? target : "all"),
        0);
  session_view_t v = view(cfg);
  if (!v.has_session) return answer(out, "agent_broadcast: no session context", MORVEK_TOOLS_EINVAL);
  auto *coord = static_cast<morvek_coord_t *>(v.ref->table->coordinator(session_of(cfg, v)));
  if (!coord) return answer(out, "agent_broadcast: event queue not initialized", MORVEK_TOOLS_EINVAL);
  morvek_coord_event_t ev{};
  ev.kind = MORVEK_COORD_EV_BROADCAST;
  ev.from = const_cast<char *>("coordinator");
  ev.to = const_cast<char *>(target);
  ev.payload = const_cast<char *>(payload);
  ev.timestamp = now_ms();
  if (post(coord, ev) != 0) return answer(out, "agent_broadcast: failed to push (queue full)", -1);
  return answer_made(out,
                     morvek_arena_printf(arena, "{\"status\":\"broadcast_sent\",\"target\":\"%s\"}",
                                         esc(arena, target ? target : "all")),
                     0);
}

struct stop_ctx_t {
  const morvek_agent_access_ref_t *ref;
  morvek_session_t *session;
};

// Between slices of a barrier wait: the turn was cancelled, the thread's
// interrupt flag is up, or Ctrl-C was pressed.
int barrier_should_stop(void *vctx) {
  auto *c = static_cast<stop_ctx_t *>(vctx);
  if (c->ref->table->interrupted && c->ref->table->interrupted(c->session)) return 1;
  if (morvek_intr_check()) return 1;
  return __atomic_load_n(&morvek_sig_interrupt_level, __ATOMIC_RELAXED) != 0;
}

int barrier_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                    morvek_tool_output_t *out, void *) {
  const char *id = nonempty(args, "barrier_id");
  const morvek_json_value_t *cv = morvek_json_object_get(args, "count");
  if (!id || !cv || cv->type != MORVEK_JSON_INT || cv->integer < 1)
    return answer(out, "agent_barrier: missing 'barrier_id' or invalid 'count'", MORVEK_TOOLS_EINVAL);
  const int count = cv->integer > INT32_MAX ? INT32_MAX : static_cast<int>(cv->integer);
  const morvek_json_value_t *tv = morvek_json_object_get(args, "timeout_ms");
  int64_t timeout = tv && tv->type == MORVEK_JSON_INT ? tv->integer : kBarrierTimeoutDefault;
  if (timeout < 0) timeout = 0;
  if (morvek_tools_args_dry_run(args))
    return answer_made(out,
                       morvek_arena_printf(arena, "[dry_run] agent_barrier: would wait at \"%s\" for %d participant(s)",
                                           esc(arena, id), count),
                       0);
  session_view_t v = view(cfg);
  if (!v.has_session) return answer(out, "agent_barrier: no session context", MORVEK_TOOLS_EINVAL);
  morvek_session_t *s = session_of(cfg, v);
  auto *coord = static_cast<morvek_coord_t *>(v.ref->table->coordinator(s));
  if (!coord) return answer(out, "agent_barrier: event queue not initialized", MORVEK_TOOLS_EINVAL);
  morvek_coord_event_t ev{};
  ev.kind = MORVEK_COORD_EV_BARRIER;
  ev.from = const_cast<char *>("coordinator");
  ev.payload = const_cast<char *>(id);
  ev.timestamp = now_ms();
  if (post(coord, ev) != 0) return answer(out, "agent_barrier: failed to push barrier event", -1);
  stop_ctx_t sc{v.ref, s};
  const int rc =
      morvek_coord_barrier_wait_stop(coord, id, static_cast<uint64_t>(count), timeout, barrier_should_stop, &sc);
  const char *e = esc(arena, id);
  if (rc == 0)
    return answer_made(
        out,
        morvek_arena_printf(arena, "{\"status\":\"barrier_released\",\"barrier_id\":\"%s\",\"wait_count\":%d}", e,
                            count),
        0);
  if (rc == MORVEK_COORD_STOPPED)
    return answer_made(out,
                       morvek_arena_printf(arena,
                                           "{\"error\":\"barrier_interrupted\",\"error_code\":\"BARRIER_INTERRUPTED\","
                                           "\"barrier_id\":\"%s\",\"wait_count\":%d}",
                                           e, count),
                       -1);
  return answer_made(out,
                     morvek_arena_printf(arena,
                                         "{\"error\":\"barrier_timeout\",\"error_code\":\"BARRIER_TIMEOUT\","
                                         "\"barrier_id\":\"%s\",\"wait_count\":%d}",
                                         e, count),
                     -1);
}

// ---- reduce ----------------------------------------------------------------------------

// A string read as a base-10 integer: an optional sign, digits, nothing else.
// 0 parsed; 1 not an integer; 2 outside the signed 64-bit range.
int parse_int(const morvek_json_value_t &v, int64_t *out) {
  const char *s = v.string.str;
  const char *end = s + v.string.len;
  const bool neg = s < end && *s == '-';
  if (s < end && (*s == '-' || *s == '+')) s++;
  if (s == end) return 1;
  for (const char *p = s; p < end; p++)
    if (*p < '0' || *p > '9') return 1;
  uint64_t mag = 0;
  auto r = std::from_chars(s, end, mag, 10);
  if (r.ec == std::errc::result_out_of_range) return 2;
  if (r.ec != std::errc() || r.ptr != end) return 1;
  // The magnitude of INT64_MIN is one above INT64_MAX.
  const uint64_t limit = neg ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
  if (mag > limit) return 2;
  *out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return 0;
}

int reduce_sum(const morvek_json_value_t *inputs, morvek_arena_t *arena, morvek_tool_output_t *out) {
  const char *const kRange = "agent_reduce: sum exceeds signed 64-bit range";
  int64_t sum = 0;
  for (size_t i = 0; i < inputs->array.count; i++) {
    const morvek_json_value_t &v = inputs->array.items[i];
    int64_t n = 0;
    if (v.type == MORVEK_JSON_INT) {
      n = v.integer;
    } else {
      const int rc = v.type == MORVEK_JSON_STRING ? parse_int(v, &n) : 1;
      if (rc == 2) return answer(out, kRange, -1);
      if (rc != 0)
        return answer_made(out, morvek_arena_printf(arena, "agent_reduce: sum input #%zu is not an integer", i),
                           MORVEK_TOOLS_EINVAL);
    }
    if (__builtin_add_overflow(sum, n, &sum)) return answer(out, kRange, -1);
  }
  return answer_made(out, morvek_arena_printf(arena, "%lld", static_cast<long long>(sum)), 0);
}

int reduce_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                   morvek_tool_output_t *out, void *) {
  const char *op = str(args, "operation");
  const morvek_json_value_t *inputs = morvek_json_object_get(args, "inputs");
  if (!op || !inputs || inputs->type != MORVEK_JSON_ARRAY)
    return answer(out, "agent_reduce: missing 'operation' or 'inputs'", MORVEK_TOOLS_EINVAL);
  const size_t n = inputs->array.count;
  auto text_of = [&](size_t i) {
    const morvek_json_value_t &v = inputs->array.items[i];
    return v.type == MORVEK_JSON_STRING ? std::string(v.string.str, v.string.len) : std::string();
  };
  try {
    if (strcmp(op, "count") == 0) return answer_made(out, morvek_arena_printf(arena, "%zu", n), 0);
    if (strcmp(op, "sum") == 0) return reduce_sum(inputs, arena, out);
    if (strcmp(op, "merge") == 0) {
      std::string t = "{\n";
      for (size_t i = 0; i < n; i++) t += "  " + text_of(i) + (i + 1 < n ? ",\n" : "\n");
      return answer(out, agent_tools::text(arena, t + "}"), 0);
    }
    if (strcmp(op, "concat") == 0) {
      std::string t;
      for (size_t i = 0; i < n; i++) t += text_of(i);
      return answer(out, t.empty() ? "" : agent_tools::text(arena, t), 0);
    }
  } catch (...) {
    return answer(out, "out of memory", -1);
  }
  return answer(out, "agent_reduce: unknown operation (use concat/sum/count/merge)", MORVEK_TOOLS_EINVAL);
}

// Readers go in group "read" at risk 0; the rest change shared state.
morvek_tool_def_t record(const char *name, const char *description, const char *params, morvek_tool_handler_fn fn,
                         bool concurrent, bool read) {
  return agent_tools::record(name, description, params, fn,
                             {read ? "read" : "write", read ? 0 : 1, concurrent, read, false});
}

}  // namespace

int morvek_tool_coord_register(void) {
  static const morvek_tool_def_t s_defs[] = {
      record("agent_shared_memory_set", "Set a key-value pair in shared memory for inter-agent communication.",
             kSetParams, set_handler, false, false),
      record("agent_shared_memory_get", "Get a value by key from shared memory for inter-agent communication.",
             kGetParams, get_handler, true, true),
      record("agent_broadcast", "Broadcast a message to all agents or a specific target agent.", kBroadcastParams,
             broadcast_handler, true, false),
      record("agent_barrier", "Register a barrier synchronization point for multi-agent coordination.", kBarrierParams,
             barrier_handler, true, false),
      record("agent_reduce", "Reduce multiple agent outputs into a single result (concat/sum/count/merge).",
             kReduceParams, reduce_handler, true, true),
  };
  return agent_tools::register_all(s_defs, sizeof s_defs / sizeof s_defs[0]);
}

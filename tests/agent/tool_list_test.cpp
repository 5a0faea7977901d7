// The tool list of a request over a real registry, and the defaults of a
// turn's options: the whitelist, compact schemas, plan and review filters.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_options.h"
#include "agent/tool_list.h"
#include "tools/framework/tool.h"

namespace {

// Stands in as the handler of every record made by def(). The tests here build tool lists and
// dispatch nothing, so it only has to be a valid function pointer.
int noop(const morvek_json_value_t *, morvek_arena_t *, morvek_harness_config_t *, morvek_tool_output_t *, void *) {
  return 0;
}

// kSchema is what each record registers; kGeneric is what compact mode sends in its place. Both
// are compared as text, so a change in spacing or key order alone would fail the checks.
const char *const kSchema = "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"}}}";
const char *const kGeneric = "{\"type\":\"object\",\"additionalProperties\":true}";

// Starts from a zeroed record, so a field not set here, such as mcp, stays 0 unless the test
// changes it afterwards.
morvek_tool_def_t def(const char *name, bool ro, const char *group = nullptr, bool hidden = false,
                      const char *desc = "Does it") {
  morvek_tool_def_t t = {};
  t.name = name;
  t.description = desc;
  t.parameters = kSchema;
  t.handler = noop;
  t.read_only = ro;
  t.group = group;
  t.hidden = hidden;
  return t;
}

// The registered tools are shared by the whole suite, while the options and the arena are new for
// each test. A test sets opts_, calls names() to build a list, then looks into that list with
// entry(); before the first names() call entry() finds nothing.
class ToolList : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static storage keeps the records alive after this function returns, until TearDownTestSuite
    // unregisters them.
    static morvek_tool_def_t defs[] = {
        def("read_file", true),
        def("write_file", false),
        def("web_fetch", true, "web"),
        def("web_local", true),             // web_ prefix, no group
        def("fetch_page", true, "web"),     // web group, no prefix
        def("bash", false, nullptr, false, nullptr),  // core, no description
        def("notes", true, nullptr, true),  // hidden read-only
        def("odd_tool", false, nullptr, false, nullptr),
    };
    // The array order is the registration order, which the first filter case expects back
    // unchanged.
    for (auto &d : defs) ASSERT_EQ(morvek_tools_register(&d), 0) << d.name;
  }
  static void TearDownTestSuite() {
    // Must name the same tools as defs: one left out would stay registered for whatever runs later
    // in this process.
    for (const char *n : {"read_file", "write_file", "web_fetch", "web_local", "fetch_page", "bash", "notes", "odd_tool"})
      morvek_tools_unregister(n);
  }
  void SetUp() override {
    arena_ = morvek_arena_new(0);
    // opts_ has no initializer of its own, so this call gives it defined values before a test
    // changes single fields.
    morvek_agent_options_init(&opts_);
  }
  void TearDown() override { morvek_arena_free(arena_); }
  // Builds a list from the current opts_ and joins the tool names with single spaces; an empty
  // list gives "". It also replaces list_, so entry() answers for the latest build only.
  std::string names(bool review = false) {
    morvek_toollist_t l;
    EXPECT_EQ(morvek_toollist_build(&opts_, review, arena_, &l), 0);
    list_ = l;
    std::string out;
    for (int i = 0; i < l.count; i++) out += std::string(out.empty() ? "" : " ") + l.tools[i].name;
    return out;
  }
  // Gives null for a tool that was filtered out, which the compact test uses to check absence.
  const morvek_api_tool_def_t *entry(const char *name) {
    for (int i = 0; i < list_.count; i++)
      if (strcmp(list_.tools[i].name, name) == 0) return &list_.tools[i];
    return nullptr;
  }
  morvek_arena_t *arena_ = nullptr;
  morvek_agent_options_t opts_;
  morvek_toollist_t list_ = {};
};

TEST_F(ToolList, FiltersByModeWhitelistAndWebSwitch) {
  const char *only_read[] = {"read_file"};
  const char *only_write[] = {"write_file"};
  const char *missing[] = {"nope"};
  // The filters add up: a whitelist of write_file leaves one tool, and plan mode then drops it
  // because it is not read-only, giving "". The web switch drops web_local by its prefix alone and
  // fetch_page by its group alone. The hidden tool notes stays in plan mode but is left out of a
  // review.
  struct Case {
    const char *name;
    const char *mode;
    int32_t perm;
    const char *const *wl;
    int32_t wl_count;
    int32_t no_web;
    bool review;
    const char *want;
  } cases[] = {
      {"all, registration order", "full", MORVEK_PERM_ASK, nullptr, 0, 0, false,
       "read_file write_file web_fetch web_local fetch_page bash notes odd_tool"},
      {"one-name whitelist", "full", MORVEK_PERM_ASK, only_read, 1, 0, false, "read_file"},
      {"one-name whitelist, compact", "compact", MORVEK_PERM_ASK, only_write, 1, 0, false, "write_file"},
      {"whitelist of an unknown name", "full", MORVEK_PERM_ASK, missing, 1, 0, false, ""},
      {"plan mode: read-only only", "full", MORVEK_PERM_PLAN, nullptr, 0, 0, false,
       "read_file web_fetch web_local fetch_page notes"},
      {"plan mode with a write whitelist", "full", MORVEK_PERM_PLAN, only_write, 1, 0, false, ""},
      {"no web tools: group and prefix", "full", MORVEK_PERM_ASK, nullptr, 0, 1, false,
       "read_file write_file bash notes odd_tool"},
      {"review: read-only, not hidden, whitelist ignored", "compact", MORVEK_PERM_ASK, only_write, 1, 0, true,
       "read_file web_fetch web_local fetch_page"},
      {"review keeps the web switch", "full", MORVEK_PERM_ASK, nullptr, 0, 1, true, "read_file"},
  };
  // Each case writes all five option fields, so nothing carries over from the case before it.
  for (const Case &c : cases) {
    opts_.tool_schema_mode = c.mode;
    opts_.permission_mode = c.perm;
    opts_.tools_whitelist = c.wl;
    opts_.tools_whitelist_count = c.wl_count;
    opts_.no_web_tools = c.no_web;
    EXPECT_EQ(names(c.review), c.want) << c.name;
  }
}

TEST_F(ToolList, CompactModeShortensAllButCoreTools) {
  opts_.tool_schema_mode = "compact";
  names();
  const morvek_api_tool_def_t *web = entry("web_fetch");
  ASSERT_NE(web, nullptr);
  // The hint is joined to the registered text "Does it" with a period and a space, and carries the
  // tool's own name.
  EXPECT_STREQ(web->description,
               "Does it. Compact schema mode: call tool_info with name=\"web_fetch\" for the exact argument contract "
               "before using uncommon fields.");
  EXPECT_STREQ(web->parameters, kGeneric);
  const morvek_api_tool_def_t *read = entry("read_file");
  EXPECT_STREQ(read->description, "Does it");
  EXPECT_STREQ(read->parameters, kSchema);
  // Records without a description: empty text; core keeps its schema.
  EXPECT_STREQ(entry("bash")->description, "");
  EXPECT_STREQ(entry("bash")->parameters, kSchema);
  // odd_tool is not a core tool, so its schema is replaced, yet with no description to extend it
  // gets no hint either.
  EXPECT_STREQ(entry("odd_tool")->description, "");
  EXPECT_STREQ(entry("odd_tool")->parameters, kGeneric);

  // Only the exact text "compact" switches the mode: another case or a trailing space gives the
  // full descriptions and schemas.
  for (const char *mode : {"Compact", "full", "compact "}) {
    opts_.tool_schema_mode = mode;
    names();
    EXPECT_STREQ(entry("web_fetch")->description, "Does it") << mode;
    EXPECT_STREQ(entry("web_fetch")->parameters, kSchema) << mode;
  }
  opts_.tool_schema_mode = "compact";
  names(true);
  EXPECT_STREQ(entry("web_fetch")->parameters, kSchema) << "the review round never uses compact schemas";
  // The mode is still compact here; the web switch removes the entry altogether instead of
  // shortening it.
  opts_.no_web_tools = 1;
  names();
  EXPECT_EQ(entry("web_fetch"), nullptr);
}

TEST(StrInList, NullEntriesAndBadArguments) {
  // The leading null must be skipped, not taken as the end of the list, or "a" at index 1 would
  // not be found.
  const char *list[] = {nullptr, "a", "b"};
  EXPECT_EQ(morvek_str_in_list("a", list, 3), 1);
  // "b" sits at index 2, outside a count of 2, so the count bounds the search and not the array's
  // real size.
  EXPECT_EQ(morvek_str_in_list("b", list, 2), 0);
  EXPECT_EQ(morvek_str_in_list(nullptr, list, 3), 0);
  EXPECT_EQ(morvek_str_in_list("a", nullptr, 3), 0);
  EXPECT_EQ(morvek_str_in_list("a", list, 0), 0);
  // A negative count is treated like an empty list.
  EXPECT_EQ(morvek_str_in_list("a", list, -1), 0);
  // Nothing in this test registers "suggestion", so the answer depends on the name alone.
  EXPECT_EQ(morvek_toollist_is_core("suggestion"), 1);
  EXPECT_EQ(morvek_toollist_is_core("web_fetch"), 0);
}

TEST(AgentOptions, InitGivesTheDefaults) {
  morvek_agent_options_t o;
  // Filling the struct with a non-zero pattern exposes fields that init skips: an untouched 32-bit
  // field would read 1515870810, not 0.
  memset(&o, 0x5a, sizeof o);
  morvek_agent_options_init(&o);
  struct Case {
    const char *field;
    // long long lets one table hold fields of different integer types.
    long long got, want;
  } cases[] = {
      {"max_rounds", o.max_rounds, 100},
      {"gate ro timeout", o.gate.gate_ro_timeout_ms, 8000},
      {"gate timeout", o.gate.gate_timeout_ms, 0},
      {"gate default yes", o.gate.gate_timeout_default, 1},
      {"project_instructions", o.project_instructions, 1},
      {"review_inherit_safety", o.review_inherit_safety, 1},
      {"compact_auto_continue", o.compact_auto_continue, 1},
      {"compact_threshold", o.compact_threshold, 75},
      {"compact_keep_tokens", o.compact_keep_tokens, 0},
      {"compact_essence_verify", o.compact_essence_verify, 1},
      {"compact_enabled", o.compact_enabled, 1},
      {"compact_preemptive", o.compact_preemptive, 1},
      {"compact_double_buffer", o.compact_double_buffer, 1},
      {"compact_checkpoint_at", o.compact_checkpoint_at, 55},
      {"compact_swap_at", o.compact_swap_at, 80},
      {"compact_tier1_pct", o.compact_tier1_pct, 0},
      {"compact_tier4_pct", o.compact_tier4_pct, 0},
      {"compact_summary_token_limit", o.compact_summary_token_limit, 0},
      {"compact_restore_file_count", o.compact_restore_file_count, 0},
      {"compact_circuit_breaker", o.compact_circuit_breaker, 0},
      {"compact_tier4_essence", o.compact_tier4_essence, 1},
      {"compact_recent_zone_turns", o.compact_recent_zone_turns, 0},
      {"compact_high_compression", o.compact_high_compression, 0},
      {"max_tokens_auto_continue", o.max_tokens_auto_continue, 1},
      {"max_length_continues", o.max_length_continues, 3},
      {"stop_auto_continue", o.stop_auto_continue, 1},
      {"stop_auto_continue_max", o.stop_auto_continue_max, 2},
      {"no_tools", o.no_tools, 0},
      {"no_stream", o.no_stream, 0},
      {"depth", o.depth, 0},
      {"repeat_limit", o.repeat_limit, 0},
      {"permission_mode", o.permission_mode, 0},
      {"mirror_input_fd", o.mirror_input_fd, 0},
      {"max_tokens", o.max_tokens, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.field;
  EXPECT_STREQ(o.tool_schema_mode, "full");
  // NaN is unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(isnan(o.temperature));
  EXPECT_EQ(o.api, nullptr);
  EXPECT_EQ(o.system_prompt, nullptr);
  EXPECT_EQ(o.tools_whitelist, nullptr);
  EXPECT_EQ(o.session, nullptr);
  EXPECT_EQ(o.parallel_executor, nullptr);
  // The field itself is 0, as the table shows; the accessor turns that into the effective limit of
  // 10.
  EXPECT_EQ(morvek_agent_options_repeat_limit(&o), 10);
  o.max_rounds = -5;
  // A negative value falls back to 100, the same number init stores.
  EXPECT_EQ(morvek_agent_options_max_rounds(&o), 100);
  morvek_agent_options_init(nullptr);  // does nothing

  morvek_agent_callbacks_t cb = {};
  EXPECT_EQ(cb.on_content, nullptr);
  EXPECT_EQ(cb.user_data, nullptr);
}

}  // namespace

// An MCP record goes out under its wire name (providers refuse ":" in a
// function name); the whitelist still speaks of the registered name.
TEST(ToolListMcp, McpRecordsUseTheirWireName) {
  morvek_tool_def_t t = def("srv:do.it", false);
  t.mcp = 1;
  ASSERT_EQ(morvek_tools_register(&t), 0);
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_agent_options_t opts;
  morvek_agent_options_init(&opts);
  const char *wl[] = {"srv:do.it"};
  opts.tools_whitelist = wl;
  opts.tools_whitelist_count = 1;
  morvek_toollist_t l;
  ASSERT_EQ(morvek_toollist_build(&opts, false, arena.get(), &l), 0);
  // Unregistering before the remaining assertions means a failed one cannot leave the record
  // behind. The list is read after this, while t is still in scope.
  morvek_tools_unregister("srv:do.it");
  ASSERT_EQ(l.count, 1);
  // The colon becomes two underscores and the dot one, so "srv:do.it" turns into "srv__do_it".
  EXPECT_STREQ(l.tools[0].name, "srv__do_it");
  EXPECT_STREQ(l.tools[0].parameters, kSchema);
}

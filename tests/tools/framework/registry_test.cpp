// The tool registry: its limits and check order, lookup of the names a model
// sends (aliases, MCP wire forms), unregistering, and the request's tool
// array as a JSON peer reads it.
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/testkit.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"

namespace {

// Exercises the process-wide tool table from registration through lookup, listing and removal,
// then the wire names and the JSON array built from it for a request. The table outlives each
// test, so tests that register records must leave it empty again: Registry does that in its
// destructor, and the builtin test removes its records by name. Two tests assert a count of 0 and
// others compare the whole order, so one leftover record would break them. ok_handler exists
// because a record with a null handler is refused; no test here calls it.
int ok_handler(const morvek_json_value_t *, morvek_arena_t *, morvek_harness_config_t *, morvek_tool_output_t *out,
               void *) {
  out->text = "ok";
  return 0;
}

// Records with stable storage; everything registered is removed afterwards.
struct Registry {
  // Each record's name points into these strings, so a reallocation could leave earlier records
  // with dangling names.
  std::vector<std::string> names;
  std::vector<morvek_tool_def_t> defs;
  // The reserve must cover every make() call in a test, refused records included.
  // LimitsAndCheckOrder makes the most: 6 before its loop, 255 in it and 3 after, 264 in all,
  // which fits in 300.
  explicit Registry(size_t reserve = 300) {
    names.reserve(reserve);
    defs.reserve(reserve);
  }
  // Builds a record without registering it, so a test can still alter it through the returned
  // pointer. That pointer leads into defs and holds as long as the reserve is not exceeded.
  morvek_tool_def_t *make(const std::string &name, bool mcp = false, const char *params = "{\"type\":\"object\"}") {
    names.push_back(name);
    morvek_tool_def_t d{};
    // The name comes from the stored copy, since the argument is often a temporary that is gone
    // once the calling statement ends.
    d.name = names.back().c_str();
    d.description = "d";
    d.parameters = params;
    d.handler = ok_handler;
    d.mcp = mcp;
    defs.push_back(d);
    return &defs.back();
  }
  // Runs even when an ASSERT leaves the test early. Names that were refused or already removed are
  // tried as well, so the result is ignored. The members are destroyed after this body, so the
  // strings are still valid here.
  ~Registry() {
    for (const std::string &n : names) morvek_tools_unregister(n.c_str());
  }
};

std::vector<std::string> order() {
  std::vector<std::string> v;
  // The lambda captures nothing because it has to convert to a plain function pointer; the vector
  // travels through ctx instead.
  morvek_tools_foreach([](const morvek_tool_def_t *t, void *ctx) { static_cast<std::vector<std::string> *>(ctx)->push_back(t->name); }, &v);
  return v;
}

TEST(ToolRegistry, LimitsAndCheckOrder) {
  Registry r;
  // The fill loop below reaches exactly 256 only when the table starts out empty.
  ASSERT_EQ(morvek_tools_count(), 0);
  ASSERT_EQ(morvek_tools_register(r.make("dup")), 0);
  EXPECT_EQ(morvek_tools_register(r.make("dup")), MORVEK_TOOLS_EDUPLICATE);
  EXPECT_EQ(morvek_tools_register(r.make("srv_no_colon", true)), MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(morvek_tools_register(r.make("bad", false, "{not json")), MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(morvek_tools_register(r.make("empty", false, "")), MORVEK_TOOLS_EINVAL);
  // A copy of a record that would be accepted, so the null handler is the one reason left to
  // refuse it.
  morvek_tool_def_t nohandler = *r.make("nohandler");
  nohandler.handler = nullptr;
  EXPECT_EQ(morvek_tools_register(&nohandler), MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(morvek_tools_register(nullptr), MORVEK_TOOLS_EINVAL);
  // Starts at 1 because "dup" already holds a slot: 1 + 255 = 256. The refused records above took
  // none.
  for (int i = 1; i < MORVEK_TOOLS_MAX; i++) ASSERT_EQ(morvek_tools_register(r.make("t" + std::to_string(i))), 0);
  EXPECT_EQ(morvek_tools_count(), 256);
  // Full is reported before the duplicate is noticed.
  EXPECT_EQ(morvek_tools_register(r.make("dup")), MORVEK_TOOLS_EFULL);
  // This name is not in the table, so the code comes from the lack of room alone.
  EXPECT_EQ(morvek_tools_register(r.make("new")), MORVEK_TOOLS_EFULL);
  // An invalid record is still invalid when the table is full.
  EXPECT_EQ(morvek_tools_register(r.make("x", true)), MORVEK_TOOLS_EINVAL);
}

TEST(ToolRegistry, LookupForms) {
  Registry r;
  ASSERT_EQ(morvek_tools_register(r.make("github:create_issue", true)), 0);
  ASSERT_EQ(morvek_tools_register(r.make("bash")), 0);
  struct lookup_case {
    const char *asked, *found;
  };
  // Both "__" and "::" reach a name stored with ":", while a single "_" does not. "Bash" finds
  // "bash" but "BASH" does not, so the lookup is no general case-insensitive match.
  const lookup_case cases[] = {
      {"github:create_issue", "github:create_issue"}, {"github__create_issue", "github:create_issue"},
      {"github::create_issue", "github:create_issue"}, {"Bash", "bash"},
      {"bash", "bash"},  {"BASH", nullptr}, {"Read", nullptr}, {"github_create_issue", nullptr}, {"", nullptr},
  };
  for (const lookup_case &c : cases) {
    const morvek_tool_def_t *t = morvek_tools_find(c.asked);
    // A null expectation means that no record may come back. In the other branch t is tested
    // first, so strcmp never sees a null record.
    if (!c.found)
      EXPECT_EQ(t, nullptr) << c.asked;
    else
      EXPECT_TRUE(t && strcmp(t->name, c.found) == 0) << c.asked;
  }
  EXPECT_EQ(morvek_tools_find(nullptr), nullptr);
}

TEST(ToolRegistry, UnregisterMovesTheLastIntoTheGap) {
  Registry r;
  for (const char *n : {"first", "second", "third"}) ASSERT_EQ(morvek_tools_register(r.make(n)), 0);
  EXPECT_EQ(morvek_tools_unregister("first"), 0);
  // Shifting the rest down would give second, third. Here the last record takes slot 0 instead, so
  // order after a removal is not registration order.
  EXPECT_EQ(order(), (std::vector<std::string>{"third", "second"}));
  EXPECT_EQ(morvek_tools_unregister("first"), MORVEK_TOOLS_ENOTFOUND);
  EXPECT_EQ(morvek_tools_unregister(nullptr), MORVEK_TOOLS_ENOTFOUND);
}

TEST(ToolRegistry, RequestToolArray) {
  MORVEK_NEED_PEER("jq");
  Registry r;
  // Longer than the 255 bytes expected on the wire, to force a cut.
  std::string longname(300, 'n');
  ASSERT_EQ(morvek_tools_register(r.make("my server:do it!", true)), 0);
  ASSERT_EQ(morvek_tools_register(r.make("read_file", false, "{\"type\":\"object\",\"properties\":{\"path\":{\"type\":\"string\"}}}")), 0);
  ASSERT_EQ(morvek_tools_register(r.make(longname)), 0);
  // The pointer leads to the stored record, so the description has to be cleared before the record
  // is registered.
  morvek_tool_def_t *nodesc = r.make("plain");
  nodesc->description = nullptr;
  ASSERT_EQ(morvek_tools_register(nodesc), 0);
  morvek_arena_t *a = morvek_arena_new(0);
  const char *json = morvek_tools_schema_json(a);
  ASSERT_NE(json, nullptr);
  // With -e, jq's exit status also reflects the result: a last value of false or null gives a
  // nonzero status.
  testkit::RunResult names = testkit::run_shell("jq -e -c 'map(.function.name)'", json);
  ASSERT_EQ(names.status, 0) << names.err << json;
  // In the first name the space gives "_", the ":" gives "__" and the "!" gives "_". The 300-byte
  // name is cut to 255. The final newline is jq's own.
  EXPECT_EQ(names.out, "[\"my_server__do_it_\",\"read_file\",\"" + std::string(255, 'n') + "\",\"plain\"]\n");
  // Index 1 is read_file and index 3 is plain, following registration order. A null description
  // must leave the key out entirely, which has() tells apart from a key set to null.
  testkit::RunResult shape = testkit::run_shell(
      "jq -e '(.[1].function.parameters.properties.path.type == \"string\") and (.[3].function | has(\"description\") | not) and all(.[]; .type == \"function\")'",
      json);
  EXPECT_EQ(shape.status, 0) << shape.out << json;
  morvek_arena_free(a);
}

TEST(ToolRegistry, WireNamesOfMcpRecords) {
  struct wire_case {
    const char *name, *wire;
  };
  // In the last case the two bytes of the accented letter form one run and give a single "_".
  const wire_case cases[] = {
      {"my server:do it!", "my_server__do_it_"},
      {"a:b:c", "a__b__c"},
      {"s:x  y", "s__x_y"},        // runs of other bytes give one "_"
      {"s_:t", "s___t"},           // ":" always writes both bytes
      {"srv:caf\xC3\xA9", "srv__caf_"},
  };
  for (const wire_case &c : cases) {
    // Name and mcp flag are enough here; the record is never registered.
    morvek_tool_def_t d{};
    d.name = c.name;
    d.mcp = 1;
    char buf[256];
    morvek_tools_wire_name(&d, buf, sizeof buf);
    EXPECT_STREQ(buf, c.wire) << c.name;
  }
  // A ":" that would start at byte 254 ends the name there.
  std::string n = std::string(254, 'a') + ":tool";
  morvek_tool_def_t d{};
  d.name = n.c_str();
  d.mcp = 1;
  char buf[256];
  morvek_tools_wire_name(&d, buf, sizeof buf);
  // The buffer holds 255 bytes and a terminator. After 254 letters one byte is left, too little
  // for "__", so neither half is written.
  EXPECT_EQ(std::string(buf), std::string(254, 'a'));
}

// Callback for morvek_tools_foreach; ctx must point to a vector of strings, which receives the
// names in table order.
void collect_name(const morvek_tool_def_t *t, void *ctx) {
  static_cast<std::vector<std::string> *>(ctx)->push_back(t->name);
}

// The families built so far register in the fixed order; the others add
// nothing. git and svn register only where their program is on PATH.
TEST(ToolRegistry, BuiltinRegistersTheBuiltFamilies) {
  // Compared element by element with the table, so a tool added to a family must be inserted here
  // at its exact place, and the total below adjusted.
  static const char *const head[] = {"read_tool_result", "search_tool_result", "tool_task_run_batch",
                                     "tool_task_run", "tool_task_run_chain", "image_generate", "audio_speak",
                                     "video_generate", "todo_write", "ask_user_question",
                                     "notify_user", "suggestion", "repository_map", "session_status",
                                     "list_tools", "tool_info", "read_env", "now", "memory_read",
                                     "memory_write", "memory_delete", "memory_search", "context_compact",
                                     "process_list", "process_output", "process_kill", "process_input",
                                     "process_wait", "process_status", "bash",          "read_file",
                                     "hex_dump",     "write_file",     "edit_file",     "multi_edit",
                                     "edit_files",   "list_dir",       "search_files",  "glob",
                                     "tree",         "apply_context_patch", "apply_unified_diff",
                                     "mkdir",        "delete_file",    "move_file",     "copy_file",
                                     "chmod",        "symlink",
                                     "file_stat",    "file_hash",      "resolve_path",  "file_meta",
                                     "wc",           "watch_files",    "archive_extract", "archive_create",
                                     "archive_list", "pdf_read", "pdf_create", "pdf_metadata", "pdf_info",
                                     "pdf_image_extract", "pdf_embed_image", "pdf_convert", "image_convert", "run_tests",
                                     "json_extract", "json_patch",     "text_transform", "regex_test",
                                     "regex_replace", "json_validate", "string_hash",  "crc_string",
                                     "random_bytes", "uuid_v4",        "calculate",     "build",         "yaml_to_json",  "yaml_validate",
                                     "web_fetch",    "web_save",       "web_search",    "attach_file",
                                     "diff_dirs",    "diff_files"};
  static const char *const git[] = {"git_diff",  "git_status", "git_log",   "git_show",   "git_add",  "git_commit",
                                    "git_checkout", "git_branch", "git_push", "git_merge", "git_reset", "git_stash",
                                    "git_fetch", "git_blame",  "git_tag",   "git_remote"};
  static const char *const svn[] = {"svn_diff",   "svn_status", "svn_log",    "svn_info",
                                    "svn_add",    "svn_revert", "svn_delete", "svn_commit",
                                    "svn_update", "svn_move",   "svn_cleanup", "svn_copy"};
  // The expectation follows the machine the test runs on, so it holds with either program, both or
  // neither.
  const bool have_git = morvek_tools_on_path("git"), have_svn = morvek_tools_on_path("svn");
  std::vector<std::string> built(std::begin(head), std::end(head));
  if (have_git) built.insert(built.end(), std::begin(git), std::end(git));
  if (have_svn) built.insert(built.end(), std::begin(svn), std::end(svn));
  // These come after git and svn, so they cannot be part of head.
  for (const char *n : {"agent_shared_memory_set", "agent_shared_memory_get", "agent_broadcast", "agent_barrier",
                        "agent_reduce", "parallel"})
    built.push_back(n);
  EXPECT_EQ(morvek_tools_register_builtin(), static_cast<int>(built.size()));
  // 86 names in head and these 6 make 92; with both git and svn present the total is 120.
  EXPECT_EQ(built.size(), 92u + (have_git ? 16 : 0) + (have_svn ? 12 : 0));
  std::vector<std::string> names;
  morvek_tools_foreach(collect_name, &names);
  EXPECT_EQ(names, built);
  EXPECT_EQ(morvek_tools_register_builtin(), 0);  // not empty: nothing again
  std::string missing, present;
  // Builds both lists with ", " between entries. With git alone on PATH, present is "git (16)" and
  // missing becomes "svn (12), lsp (14)" after the next step.
  for (auto [name, have] : {std::pair{"git (16)", have_git}, std::pair{"svn (12)", have_svn}})
    (have ? present : missing) += std::string(((have ? present : missing).empty() ? "" : ", ")) + name;
  // Expected as missing whatever is on PATH, and last in the list.
  missing += std::string(missing.empty() ? "" : ", ") + "lsp (14)";
  char buf[96];
  morvek_tools_integrations_missing(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), missing);
  morvek_tools_integrations_present(buf, sizeof buf);
  EXPECT_EQ(std::string(buf), present);
  // These records did not come from a Registry, so nothing else removes them. The count of 0
  // afterwards shows that the list covered the whole table.
  for (const std::string &n : built) EXPECT_EQ(morvek_tools_unregister(n.c_str()), 0) << n;
  EXPECT_EQ(morvek_tools_count(), 0);
}

TEST(ToolRegistry, JsonEscape) {
  morvek_arena_t *a = morvek_arena_new(0);
  // Quote, backslash and newline each become a two-byte escape, and no surrounding quotes are
  // added.
  EXPECT_STREQ(morvek_tools_json_escape(a, "a\"b\\c\n"), "a\\\"b\\\\c\\n");
  EXPECT_STREQ(morvek_tools_json_escape(a, nullptr), "");
  EXPECT_STREQ(morvek_tools_json_escape_n(a, "abc", 2), "ab");
  morvek_arena_free(a);
}

}  // namespace

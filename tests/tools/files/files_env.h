// Test fixture for the file tools: the project folder as working directory,
// HOME in another folder, the file tools registered, and a dispatch context
// carrying a read-before-edit registry and the session's file watcher. Every
// call goes through the dispatcher, as the agent's calls do.
#pragma once
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "agent/session.h"
#include "runtime/json/json.h"
#include "runtime/platform/sys.h"
#include "support/testkit.h"
#include "tools/families.h"
#include "tools/files/files.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/readreg.h"
#include "tools/framework/spill.h"
#include "tools/tools_env.h"

struct ToolCall {
  int rc = 0;
  std::string out;     // the result's output (the error object on failure)
  std::string detail;  // for a failure: the handler's own text
  bool is_error = false;
  bool spilled = false;
};

class FilesTest : public ::testing::Test {
 protected:
  ToolsEnv env;
  morvek_arena_t *arena = morvek_arena_new(0);
  morvek_readreg_t *reg = morvek_readreg_new();
  morvek_session_t *session = morvek_session_new(nullptr);
  morvek_harness_config_t cfg{};

  void SetUp() override {
    ASSERT_GT(morvek_tool_files_register(), 0);
    ASSERT_EQ(morvek_tool_inspect_register(), 5);
    ASSERT_EQ(morvek_tool_watch_register(), 1);
    morvek_session_start_services(session, 1, 1, 1000);
    cfg.read_paths = reg;
    cfg.fswatch = morvek_session_fswatch(session);
  }
  void TearDown() override {
    // Everything the registrars above added (the files registrar also brings
    // the patch tools), so the next test can register them again.
    for (const char *n : {"read_file", "hex_dump", "list_dir", "search_files", "glob", "tree", "file_stat",
                          "file_hash", "resolve_path", "file_meta", "wc", "watch_files", "apply_unified_diff",
                          "apply_context_patch", "write_file", "edit_file", "multi_edit", "edit_files", "mkdir",
                          "delete_file", "move_file", "copy_file", "chmod", "symlink"})
      morvek_tools_unregister(n);
    morvek_session_free(session);
    morvek_readreg_free(reg);
    morvek_arena_free(arena);
  }

  ToolCall call(const char *tool, const std::string &args, morvek_harness_config_t *c = nullptr) {
    morvek_api_tool_call_t tc{};
    tc.id = "call_1";
    tc.name = tool;
    tc.arguments = args.c_str();
    morvek_tool_result_t r;
    ToolCall out;
    out.rc = morvek_tools_dispatch(&tc, arena, c ? c : &cfg, &r);
    out.out = r.output ? r.output : "";
    out.is_error = r.is_error;
    // A long answer was spilled: the model sees a preview, the test the whole.
    unsigned long long id = 0;
    if (sscanf(out.out.c_str(), "[morvek-tool-result: id=%16llx", &id) == 1) {
      char file[4096];
      if (morvek_tools_result_path(id, file, sizeof file) == 0) out.out = testkit::read_file(file);
      out.spilled = true;
    }
    if (r.is_error) {
      const morvek_json_value_t *v = nullptr;
      if (morvek_json_parse(r.output, 0, arena, &v) == 0)
        out.detail = morvek_json_as_string(morvek_json_object_get(v, "detail"), "");
    }
    return out;
  }

  // {"key":"value"} with the value JSON-escaped.
  static std::string obj(const char *key, const std::string &value, const std::string &more = "") {
    return std::string("{\"") + key + "\":\"" + esc(value) + "\"" + (more.empty() ? "" : "," + more) + "}";
  }
  static std::string esc(const std::string &s) {
    std::string r;
    for (char c : s) {
      if (c == '"' || c == '\\') r += '\\';
      r += c;
    }
    return r;
  }
  std::string path(const std::string &rel) const { return env.project() + "/" + rel; }
  void write(const std::string &rel, std::string_view data) {
    std::string p = path(rel);
    size_t slash = p.rfind('/');
    morvek_sys_mkdir_p(p.substr(0, slash).c_str(), 0755);
    testkit::write_file(p, data);
  }
  static std::string sh(const std::string &cmd) { return testkit::run_shell(cmd).out; }
};

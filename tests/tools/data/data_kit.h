// Shared by the data tool tests: one arena per test, a handler call by tool
// name with JSON arguments, and the system python that carries Debian's
// python3-yaml and python3-jsonpatch modules.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/json/json.h"
#include "support/testkit.h"
#include "tools/families.h"

struct DataCall {
  int rc = 0;
  std::string out;
};

class DataTest : public ::testing::Test {
 protected:
  morvek_arena_t *arena = morvek_arena_new(0);
  morvek_harness_config_t cfg{};
  ~DataTest() override { morvek_arena_free(arena); }

  // Registers with `reg` (expecting `count` records) for the test's life.
  void use(int (*reg)(void), int count, std::initializer_list<const char *> names) {
    for (const char *n : names) morvek_tools_unregister(n);
    ASSERT_EQ(reg(), count);
    for (const char *n : names) names_.push_back(n);
  }
  void TearDown() override {
    for (const std::string &n : names_) morvek_tools_unregister(n.c_str());
  }

  DataCall call(const char *tool, const std::string &args) {
    DataCall r;
    const morvek_tool_def_t *t = morvek_tools_find(tool);
    EXPECT_NE(t, nullptr) << tool;
    if (!t) return r;
    const morvek_json_value_t *v = nullptr;
    EXPECT_EQ(morvek_json_parse(args.c_str(), args.size(), arena, &v), 0) << args;
    if (!v) return r;
    morvek_tool_output_t out{};
    r.rc = t->handler(v, arena, &cfg, &out, t->user_data);
    EXPECT_NE(out.text, nullptr) << tool << " " << args;
    if (out.text) r.out = out.text;
    return r;
  }

  // A JSON string literal of any bytes.
  static std::string jstr(const std::string &s) {
    return std::string("\"") + morvek_json_escape_dup_n(scratch(), s.data(), s.size()) + "\"";
  }
  static morvek_arena_t *scratch() {
    static morvek_arena_t *a = morvek_arena_new(0);
    return a;
  }

 private:
  std::vector<std::string> names_;
};

// Debian's python3, whose dist-packages hold the peer modules; a pyenv shim
// earlier on PATH would not see them.
inline std::string system_python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Skips (fails under CI=true) when the system python lacks `module`.
#define MORVEK_NEED_PY_MODULE(module)                                                                  \
  do {                                                                                               \
    if (testkit::run_shell(system_python() + " -c 'import " module "'").status != 0) {               \
      if (testkit::in_ci()) FAIL() << "needs python3 module " module;                                \
      GTEST_SKIP() << "needs python3 module " module;                                                \
    }                                                                                                \
  } while (0)

// Helpers of the web and media tool tests: the network policy set for one
// test and restored after, a family's records registered for one test suite,
// one handler call with its result, and the process's peak memory.
#pragma once
#include <dirent.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/netpolicy.h"
#include "runtime/json/json.h"
#include "support/testkit.h"
#include "tools/families.h"
#include "tools/framework/tool.h"

namespace webkit {

// The web policy for one test; the earlier switches come back at scope end
// (the host list is cleared).
class Policy {
 public:
  Policy(int no_network, int allow_local, uint64_t max_bytes = 0, const char *hosts = nullptr)
      : no_network_(morvek_netpolicy_no_network()),
        allow_local_(morvek_netpolicy_allow_local()),
        max_(morvek_netpolicy_web_max_bytes()) {
    morvek_netpolicy_set_web_policy(no_network, hosts, max_bytes);
    morvek_netpolicy_set_allow_local(allow_local);
  }
  ~Policy() {
    morvek_netpolicy_set_web_policy(no_network_, nullptr, max_);
    morvek_netpolicy_set_allow_local(allow_local_);
  }

 private:
  int no_network_, allow_local_;
  uint64_t max_;
};

// The records of one family, registered while the suite runs (a record of
// the same name left by an earlier test goes first).
class Family {
 public:
  Family(int (*reg)(void), std::vector<const char *> names) : names_(std::move(names)) {
    for (const char *n : names_) morvek_tools_unregister(n);
    rc_ = reg();
  }
  ~Family() {
    for (const char *n : names_) morvek_tools_unregister(n);
  }
  int rc() const { return rc_; }

 private:
  std::vector<const char *> names_;
  int rc_ = 0;
};

// A suite with one family's records registered while it runs; F gives
// reg(), names() and the count reg() returns.
template <class F>
class FamilySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { family_ = new Family(F::reg, F::names()); }
  static void TearDownTestSuite() {
    delete family_;
    family_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(family_->rc(), F::count); }
  static inline Family *family_ = nullptr;
};

// The web family: web_fetch, web_save, web_search.
struct WebFamily {
  static int reg() { return morvek_web_register(); }
  static std::vector<const char *> names() { return {"web_fetch", "web_save", "web_search"}; }
  static constexpr int count = 3;
};

struct Result {
  int rc = 0;
  std::string text;
};

// One call of the named tool's handler with the arguments (JSON text).
inline Result call(const char *name, const std::string &args, morvek_harness_config_t *cfg = nullptr) {
  Result r;
  const morvek_tool_def_t *t = morvek_tools_find(name);
  if (!t) {
    ADD_FAILURE() << "no tool " << name;
    r.rc = -9999;
    return r;
  }
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *v = nullptr;
  if (morvek_json_parse(args.c_str(), args.size(), a.get(), &v) != 0) {
    ADD_FAILURE() << "bad arguments " << args;
    r.rc = -9999;
    return r;
  }
  morvek_harness_config_t local{};
  morvek_tool_output_t out{};
  r.rc = t->handler(v, a.get(), cfg ? cfg : &local, &out, t->user_data);
  r.text = out.text ? out.text : "";
  return r;
}

// The pre-check of the named tool on the arguments.
inline int precheck(const char *name, const std::string &args, const morvek_harness_config_t *cfg = nullptr) {
  const morvek_tool_def_t *t = morvek_tools_find(name);
  if (!t || !t->precheck) return -9999;
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *v = nullptr;
  if (morvek_json_parse(args.c_str(), args.size(), a.get(), &v) != 0) return -9999;
  morvek_harness_config_t local{};
  return t->precheck(v, cfg ? cfg : &local, nullptr);
}

inline std::string quote(const std::string &s) {
  morvek_arena_ptr a(morvek_arena_new(0));
  return std::string("\"") + morvek_tools_json_escape_n(a.get(), s.data(), s.size()) + "\"";
}

// Resident-set figures of this process, in KiB.
inline long status_kib(const char *field) {
  std::string text = testkit::read_file("/proc/self/status");
  size_t at = text.find(std::string(field) + ":");
  return at == std::string::npos ? -1 : atol(text.c_str() + at + strlen(field) + 1);
}

// Resets the peak resident size to the current one; false when the kernel
// does not allow it.
inline bool reset_peak() {
  FILE *f = fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  bool ok = fputs("5", f) >= 0;
  return fclose(f) == 0 && ok;
}

// Names in a folder (without "." and "..").
inline std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) out.push_back(e->d_name);
    closedir(d);
  }
  return out;
}

}  // namespace webkit

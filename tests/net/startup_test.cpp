// What every run of the program pays before main: no CPU probe of the
// compiler's runtime (the C library has already probed the processor, and
// asking it again costs a trap per query under a hypervisor), and only the
// C library itself mapped: the maths library and the TLS library are
// loaded by the commands that use them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testkit.h"

TEST(Startup, NoCompilerCpuProbeRunsBeforeMain) {
  MORVEK_NEED_PEER("nm");
  auto r = testkit::run_shell("nm " + testkit::shell_quote(testkit::morvek_bin()));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find(" main\n"), std::string::npos) << "no symbols to look at";
  for (const char *probe : {" __cpu_indicator_init\n", " __cpu_model\n", " __cpu_features2\n"})
    EXPECT_EQ(r.out.find(probe), std::string::npos) << probe << " is linked in: use CPU_FEATURE_ACTIVE";
}

TEST(Startup, AppletRunMapsOnlyTheCLibrary) {
  testkit::TempDir dir;
  testkit::write_file(dir.file("k1"), "hello\n");
  auto r = testkit::run_shell("cd " + testkit::shell_quote(dir.path()) + " && LD_DEBUG=files " +
                              testkit::shell_quote(testkit::morvek_bin()) + " grep -q hello k1 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string loaded;
  for (size_t at = r.out.find("file="); at != std::string::npos; at = r.out.find("file=", at + 1)) {
    size_t end = r.out.find_first_of(" ;", at);
    std::string name = r.out.substr(at + 5, end - at - 5);
    if (loaded.find(" " + name + " ") == std::string::npos) loaded += " " + name + " ";
  }
  // The C++ runtime is linked in (the sanitizer builds keep theirs shared);
  // the TLS library waits for a TLS connection.
  const bool sanitized = loaded.find("libasan") != std::string::npos || loaded.find("libtsan") != std::string::npos ||
                         loaded.find("libubsan") != std::string::npos;
  std::vector<const char *> never = {"libssl", "libcrypto"};
  if (!sanitized) never.insert(never.end(), {"libstdc++", "libgcc_s", "libm.so"});
  for (const char *name : never) EXPECT_EQ(loaded.find(name), std::string::npos) << name << " in" << loaded;
  EXPECT_NE(loaded.find("libc.so.6"), std::string::npos) << loaded;
}

// The estimators load the maths library when they first compute.
TEST(Startup, EntropyLoadsTheMathsLibraryOnFirstUse) {
  testkit::TempDir dir;
  testkit::write_file(dir.file("data"), testkit::pseudo_random_bytes(4096, 7));
  auto r = testkit::run_shell("LD_DEBUG=files " + testkit::shell_quote(testkit::morvek_bin()) + " entropy " +
                              testkit::shell_quote(dir.file("data")) + " 2>&1 >/dev/null");
  ASSERT_EQ(r.status, 0) << r.out;
  if (r.out.find("libasan") != std::string::npos || r.out.find("libtsan") != std::string::npos)
    GTEST_SKIP() << "the sanitizer runtime maps libm itself";
  EXPECT_NE(r.out.find("file=libm.so.6 [0];  dynamically loaded by"), std::string::npos) << r.out;
}

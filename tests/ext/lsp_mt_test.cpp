// Two threads asking the same language server at once: the client's lock
// keeps their requests and replies apart (run under ThreadSanitizer).
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ext/lsp.h"
#include "ext/lsp_kit.h"

using lspkit::Env;
using lspkit::jstr;

TEST(LspThreads, TwoThreadsHoverTheSameServer) {
  Env env;
  env.install_fake("{}");
  ASSERT_EQ(env.start(), 0);
  std::string a = env.file("a.c", "int alpha;\n"), b = env.file("b.c", "int beta;\n");
  std::vector<std::string> got[2];
  auto run = [&](int who) {
    const std::string &path = who ? b : a;
    for (int i = 0; i < 20; i++) {
      std::string out;
      int rc = env.tool("lsp_hover", "{\"path\":" + jstr(path) + ",\"line\":0,\"character\":5}", &out);
      got[who].push_back(std::to_string(rc) + " " + out);
    }
  };
  std::thread t1(run, 0), t2(run, 1);
  t1.join();
  t2.join();
  for (const auto &s : got[0]) EXPECT_EQ(s, "0 line=0 character=5 word=alpha");
  for (const auto &s : got[1]) EXPECT_EQ(s, "0 line=0 character=5 word=beta");
}

// Every applet as a script reaches it under its own name: a link named WORD
// found along PATH and a link named morvek-WORD, each given an option and
// standard input, must do exactly what "morvek WORD" does with the same words.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;
using testkit::write_file;

std::string mv() { return shell_quote(testkit::morvek_bin()); }

struct Row {
  const char *word;
  const char *args;
  const char *input;  // a shell command run in the folder; its output is standard input
  int status;         // what "morvek WORD" gives
  const char *out;    // its standard output, or NULL when only the forms are compared
};

// Inputs made by the program's own encoders where it has one; xz and lzma
// data by the system xz (the program only decodes them).
const Row s_rows[] = {
    {"diff", "-u - f", "printf 'one\\nTWO\\nthree\\n'", 1, nullptr},
    {"grep", "-n two", "cat f", 0, "2:two\n"},
    {"sed", "-n 2p", "cat f", 0, "two\n"},
    {"wc", "-l", "cat f", 0, nullptr},
    {"patch", "-p0 --dry-run", "printf -- '--- f\\n+++ f\\n@@ -2 +2 @@\\n-two\\n+TWO\\n'", 0, nullptr},
    {"file", "--mime-type f", "cat f", 0, "f: text/plain\n"},
    {"zdiff", "-q f.gz f", "cat f", 0, ""},
    {"tar", "-tf -", "MV tar -cf - f", 0, "f\n"},
    {"gzip", "-dc", "MV gzip -c f", 0, "one\ntwo\nthree\n"},
    {"gunzip", "-c", "MV gzip -c f", 0, "one\ntwo\nthree\n"},
    {"zcat", "-f", "MV gzip -c f", 0, "one\ntwo\nthree\n"},
    {"bzip2", "-dc", "MV bzip2 -c f", 0, "one\ntwo\nthree\n"},
    {"bunzip2", "-c", "MV bzip2 -c f", 0, "one\ntwo\nthree\n"},
    {"bzcat", "-s", "MV bzip2 -c f", 0, "one\ntwo\nthree\n"},
    {"xz", "-dc", "xz -c f", 0, "one\ntwo\nthree\n"},
    {"unxz", "-c", "xz -c f", 0, "one\ntwo\nthree\n"},
    {"xzcat", "-q", "xz -c f", 0, "one\ntwo\nthree\n"},
    {"lzma", "-dc", "xz --format=lzma -c f", 0, "one\ntwo\nthree\n"},
    {"unlzma", "-c", "xz --format=lzma -c f", 0, "one\ntwo\nthree\n"},
    {"lzcat", "-q", "xz --format=lzma -c f", 0, "one\ntwo\nthree\n"},
    {"lz4", "-dc", "MV lz4 -c f", 0, "one\ntwo\nthree\n"},
    {"unlz4", "-c", "MV lz4 -c f", 0, "one\ntwo\nthree\n"},
    {"lz4cat", "-q", "MV lz4 -c f", 0, "one\ntwo\nthree\n"},
    {"brotli", "-dc", "MV brotli -c f", 0, "one\ntwo\nthree\n"},
    {"unbrotli", "-c", "MV brotli -c f", 0, "one\ntwo\nthree\n"},
    {"brotlicat", "-q", "MV brotli -c f", 0, "one\ntwo\nthree\n"},
    {"entropy", "--estimator=mcv", "cat f", 0, nullptr},
    {"parallel", "-k echo x", "cat f", 0, "x one\nx two\nx three\n"},
    {"nslookup", "-type=MX", "printf 'set type=A\\nexit\\n'", 0, nullptr},
    {"dig", "@127.0.0.1 -p 9 +time=1 +tries=1 +short example.test", "cat f", 1, nullptr},
    {"imgconvert", "f -o out.png", "cat f", 1, ""},  // a text file is no image
    // No file given: the usage, the same way in every form.
    {"pdftotext", "-layout", "cat f", 2, ""},
    {"pdftomd", "-f 1", "cat f", 2, ""},
    {"pdftohtml", "-q", "cat f", 2, ""},
    {"pdfinfo", "-box", "cat f", 2, ""},
    {"pdfimages", "-list", "cat f", 2, ""},
    {"txt2pdf", "-o out.pdf", "cat f", 0, "Created out.pdf (1 page(s))\n"},
    {"pdfconvert", "-f md", "cat f", 2, ""},
};

TEST(BareNameLinks, EveryAppletTakesItsOptionsAndStandardInput) {
  MORVEK_NEED_PEER("xz");
  testkit::TempDir d;
  write_file(d.file("f"), "one\ntwo\nthree\n");
  const std::string cd = "cd " + shell_quote(d.path()) + " && ";
  ASSERT_EQ(run_shell(cd + mv() + " gzip -k f").status, 0);
  // Name lookups stay on loopback, where nothing answers.
  write_file(d.file("resolv.conf"), "nameserver 127.0.0.1\n");
  write_file(d.file("hosts"), "127.0.0.1 localhost\n");
  const std::string env = "MORVEK_DNS_RESOLV_CONF=" + shell_quote(d.file("resolv.conf")) +
                          " MORVEK_DNS_HOSTS=" + shell_quote(d.file("hosts")) + " MORVEK_DNS_PORT=9; export "
                          "MORVEK_DNS_RESOLV_CONF MORVEK_DNS_HOSTS MORVEK_DNS_PORT; ";
  testkit::AppletLinks links;
  std::set<std::string> seen;
  for (const Row &row : s_rows) {
    SCOPED_TRACE(std::string(row.word) + " " + row.args);
    seen.insert(row.word);
    auto input = run_shell(cd + testkit::replace_all(row.input, "MV", mv()));
    ASSERT_EQ(input.status, 0) << input.err;
    testkit::RunResult first;
    for (int form = 0; form < testkit::kAppletForms; form++) {
      SCOPED_TRACE(testkit::applet_form_name(form));
      auto r = run_shell(cd + env + links.command(form, row.word) + " " + row.args, input.out);
      if (form == testkit::kMorvekWord) {
        first = r;
        EXPECT_EQ(r.status, row.status) << r.err;
        if (row.out) {
          EXPECT_EQ(r.out, row.out);
        }
        continue;
      }
      EXPECT_EQ(r.status, first.status) << r.err;
      EXPECT_EQ(r.out, first.out);
      EXPECT_EQ(r.err, first.err);
    }
  }
  // Every word of the program's vocabulary is either the agent's or a row
  // here, so an applet added later cannot miss this test.
  static const std::set<std::string> s_agent_words = {
      "api-base", "chat", "config", "doctor", "help",  "init",  "mcp",   "memory",  "model",  "models",     "provider",
      "remote-exec", "replay", "serve", "session", "setup", "skill", "tools", "update", "usage", "version"};
  auto help = run_shell(mv() + " help");
  size_t list = help.out.find("Subcommands:\n");
  ASSERT_NE(list, std::string::npos) << help.out;
  std::istringstream words(help.out.substr(list + 13, help.out.find("\n\n", list) - list - 13));
  size_t listed = 0;
  for (std::string w; words >> w; listed++)
    EXPECT_TRUE(seen.count(w) || s_agent_words.count(w)) << w << " has no row";
  EXPECT_EQ(listed, seen.size() + s_agent_words.size());
}

// The report of the fault: counting lines of a file and of a pipe through a
// link named wc.
TEST(BareNameLinks, WcCountsWhatItIsGiven) {
  testkit::TempDir d;
  write_file(d.file("f"), "1\n2\n3\n4\n5\n");
  testkit::AppletLinks links;
  const std::string cd = "cd " + shell_quote(d.path()) + " && ";
  for (int form = 0; form < testkit::kAppletForms; form++) {
    SCOPED_TRACE(testkit::applet_form_name(form));
    const std::string wc = links.command(form, "wc");
    auto file = run_shell(cd + wc + " -l f");
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out, run_shell(cd + mv() + " wc -l f").out);
    auto pipe = run_shell(cd + "cat f | " + wc + " -l");
    EXPECT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_EQ(pipe.out, run_shell(cd + "cat f | " + mv() + " wc -l").out);
    EXPECT_EQ(pipe.err, "");
  }
}

}  // namespace

// The file applet as scripts call it: "-" for a pipe, -h for links, the text
// descriptions scripts grep for, and Java class files beside fat Mach-O
// binaries. Rows in the familiar form are also run through the system file.
#include <string>
#include <vector>

#include "support/testkit.h"

using testkit::run_shell;
using testkit::shell_quote;

namespace {

// Each test gets its own temporary directory, filled through put and used as the working directory
// by sh, so the expected text can hold bare names. The test writes small sample inputs, then runs
// a table of shell commands through the program's file applet and checks status and output. Rows
// marked as peer rows are run again with the system tool, when there is one, and the two outputs
// must match.
class FileIdioms : public ::testing::Test {
 protected:
  testkit::TempDir dir;
  // A pipe binds tighter than &&, so the cd finishes in the outer shell before any stage of a
  // piped cmd starts.
  testkit::RunResult sh(const std::string &cmd) { return run_shell("cd " + shell_quote(dir.path()) + " && " + cmd); }
  void put(const std::string &name, const std::string &bytes) { testkit::write_file(dir.file(name), bytes); }
};

// A class file header: magic, minor and major version, a short constant pool.
std::string java_class(unsigned major, unsigned minor) {
  std::string b = "\xca\xfe\xba\xbe";
  // Minor goes before major, each as two bytes, high byte first: major 52, minor 0 gives 00 00 00
  // 34.
  for (unsigned v : {minor, major}) {
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xff));
  }
  // The length is passed because the literal starts with a NUL byte; without it the string would
  // be empty.
  return b + std::string("\x00\x10\x0a\x00\x02\x00\x03", 7);
}

TEST_F(FileIdioms, AsScriptsCallIt) {
  put("ascii", "hello\nworld\n");
  put("utf", "caf\xc3\xa9 cr\xc3\xa8me\n");
  put("latin", "caf\xe9\n");
  // Only "./-" may reach this file; a bare "-" has to read standard input even though the name
  // exists here.
  put("-", "a file named dash\n");
  put("j52", java_class(52, 0));
  put("j61", java_class(61, 0));
  put("j46", java_class(46, 0));
  put("j53", java_class(53, 0));
  put("j64", java_class(64, 0));
  put("j65", java_class(65, 0));
  put("j45", java_class(45, 3));
  put("j52m", java_class(52, 1));
  // This shares its first four bytes with the class files. Read as a class header, the next four
  // would be minor 0, major 2, so the version field has to tell the two apart.
  put("fat", std::string("\xca\xfe\xba\xbe\x00\x00\x00\x02\x00\x00\x00\x07", 12));
  put("gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10));
  // The target is relative, so the link rows can expect plain "ascii". Of -L and -h, the one given
  // last wins.
  sh("ln -s ascii link");
  struct Row {
    const char *cmd;  // {} stands for the program and "file"
    const char *want;
    bool peer;  // the system file prints the same
  } const rows[] = {
      {"printf 'hi\\n' | {} -", "/dev/stdin: ASCII text\n", true},
      {": | {} -", "/dev/stdin: empty\n", true},
      {"printf 'caf\\303\\251\\n' | {} -b -", "Unicode text, UTF-8 text\n", true},
      {"{} --mime-type - < utf", "/dev/stdin: text/plain\n", true},
      {"{} - < gz", "/dev/stdin: gzip compressed data\n", false},
      {"cat j52 | {} -b -", "compiled Java class data, version 52.0 (Java 1.8)\n", true},
      {"{} ./-", "./-: ASCII text\n", true},
      {"{} -h link", "link: symbolic link to ascii\n", true},
      {"{} -L -h link", "link: symbolic link to ascii\n", true},
      {"{} -h -L link", "link: ASCII text\n", true},
      {"{} ascii", "ascii: ASCII text\n", true},
      {"{} utf", "utf: Unicode text, UTF-8 text\n", true},
      {"{} latin", "latin: text\n", false},
      {"{} -i ascii", "ascii: text/plain; charset=us-ascii\n", true},
      {"{} -i utf", "utf: text/plain; charset=utf-8\n", true},
      {"{} -b --mime-encoding utf", "utf-8\n", true},
      {"{} -b j52", "compiled Java class data, version 52.0 (Java 1.8)\n", true},
      {"{} -b j61", "compiled Java class data, version 61.0 (Java SE 17)\n", true},
      {"{} -b j46", "compiled Java class data, version 46.0 (Java 1.2)\n", true},
      {"{} -b j53", "compiled Java class data, version 53.0 (Java SE 9)\n", true},
      {"{} -b j64", "compiled Java class data, version 64.0 (Java SE 20)\n", true},
      {"{} -b j65", "compiled Java class data, version 65.0\n", true},
      {"{} -b j45", "compiled Java class data, version 45.3\n", true},
      {"{} -b j52m", "compiled Java class data, version 52.1\n", true},
      {"{} -b --mime-type j61", "application/x-java-applet\n", true},
      {"{} -b -i j61", "application/x-java-applet; charset=binary\n", true},
      {"{} -b fat", "Mach-O, fat binary, 32-bit, MSB\n", false},
  };
  const bool have_peer = testkit::have_tool("file");
  // In CI a missing tool fails the test, but the rows are still checked against their fixed text.
  if (!have_peer && testkit::in_ci()) ADD_FAILURE() << "needs file";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.cmd);
    auto with = [&](const std::string &prog) {
      std::string c = row.cmd;
      // Only the first {} is replaced, and a row without one would make replace throw, so each row
      // needs exactly one.
      c.replace(c.find("{}"), 2, prog);
      return sh(c);
    };
    auto r = with(shell_quote(testkit::morvek_bin()) + " file");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, row.want);
    if (row.peer && have_peer) {
      EXPECT_EQ(with("file").out, r.out) << "system file differs";
    }
  }
  // --help is still the usage text.
  auto help = sh(shell_quote(testkit::morvek_bin()) + " file --help");
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u) << help.out;
}

}  // namespace

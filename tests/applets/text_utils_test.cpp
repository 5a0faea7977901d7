// zdiff, file and wc as users run them, against the system zdiff, file and
// wc where the behaviour is meant to agree, and against the documented
// behaviour where it is meant to differ.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace {

using testkit::read_file;
using testkit::run_shell;
using testkit::shell_quote;
using testkit::write_file;

std::string mv() { return shell_quote(testkit::morvek_bin()); }

testkit::RunResult in_dir(const testkit::TempDir &d, const std::string &cmd, std::string_view input = {}) {
  return run_shell("cd " + shell_quote(d.path()) + " && " + cmd, input);
}

// Hunk bodies only: the file headers name the temporary files, and range
// lines spell a count of one as the diff applet does.
std::string bodies(const std::string &out) {
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line)) {
    bool header = false;
    for (const char *skip : {"--- ", "+++ ", "*** ", "@@ "}) header = header || line.rfind(skip, 0) == 0;
    if (!header) kept += line + "\n";
  }
  return kept;
}

// ---- zdiff ------------------------------------------------------------------------------------

TEST(Zdiff, AgreesWithTheSystemZdiff) {
  MORVEK_NEED_PEER("zdiff");
  testkit::TempDir d;
  ASSERT_EQ(in_dir(d, "seq 1 40 > a.txt && seq 1 43 | sed 's/7/seven/' > b.txt && gzip -k a.txt b.txt").status, 0);
  for (const char *opt : {"", "-u", "-c", "-U1"}) {
    SCOPED_TRACE(opt);
    auto ours = in_dir(d, mv() + " zdiff " + opt + " a.txt.gz b.txt.gz");
    auto peer = in_dir(d, std::string("zdiff ") + opt + " a.txt.gz b.txt.gz");
    EXPECT_EQ(ours.status, peer.status);
    EXPECT_EQ(bodies(ours.out), bodies(peer.out));
  }
  // The same file: no difference.
  EXPECT_EQ(in_dir(d, mv() + " zdiff a.txt.gz a.txt.gz").status, 0);
}

TEST(Zdiff, OperandForms) {
  testkit::TempDir d;
  ASSERT_EQ(in_dir(d, "seq 1 30 > a.txt && gzip -k a.txt && seq 31 40 > b.txt && gzip -k b.txt").status, 0);
  // One .gz operand is compared with its uncompressed name.
  EXPECT_EQ(in_dir(d, mv() + " zdiff a.txt.gz").status, 0);
  // Members joined by cat compare as the joined text.
  ASSERT_EQ(in_dir(d, "cat a.txt.gz b.txt.gz > c.gz && cat a.txt b.txt > c.txt").status, 0);
  EXPECT_EQ(in_dir(d, mv() + " zdiff c.gz c.txt").status, 0);
  // A .gz operand holding plain text.
  write_file(d.file("plain.gz"), "not compressed\n");
  auto bad = in_dir(d, mv() + " zdiff plain.gz a.txt");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("morvek zdiff: plain.gz: decompression failed"), std::string::npos) << bad.err;
  // Other endings are compared as they are.
  ASSERT_EQ(in_dir(d, "bzip2 -k a.txt && cp a.txt.bz2 copy.bz2").status, 0);
  EXPECT_EQ(in_dir(d, mv() + " zdiff a.txt.bz2 copy.bz2").status, 0);
  // No temporary file is left behind, whatever happened.
  EXPECT_EQ(run_shell("ls /tmp/morvek-*/morvek_zdiff_* 2>/dev/null | wc -l").out, "0\n");
}

// A small gzip bomb: decoding stops at the 1 GiB limit instead of holding it.
TEST(Zdiff, BombIsRefusedAtTheLimit) {
  testkit::TempDir d;
  ASSERT_EQ(in_dir(d, "head -c 1073741825 /dev/zero | gzip -1 > bomb.gz && echo x > x").status, 0);
  auto r = in_dir(d, mv() + " zdiff bomb.gz x");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("decompressed size exceeds limit (1073741824 bytes)"), std::string::npos) << r.err;
}

// ---- file -------------------------------------------------------------------------------------

TEST(File, MimeTypesAgreeWithTheSystemFile) {
  MORVEK_NEED_PEER("file");
  testkit::TempDir d;
  std::vector<std::string> samples = {"t.txt", "s.sh", "t.gz", "t.bz2", "dir"};
  ASSERT_EQ(in_dir(d, "printf 'hello\\n' > t.txt && printf '#!/bin/sh\\necho hi\\n' > s.sh && gzip -k t.txt && "
                      "mv t.txt.gz t.gz && bzip2 -k t.txt && mv t.txt.bz2 t.bz2 && mkdir dir")
                .status,
            0);
  struct Maker {
    const char *tool, *name, *cmd;
  } makers[] = {
      {"xz", "t.xz", "xz -k t.txt && mv t.txt.xz t.xz"},
      {"zstd", "t.zst", "zstd -q t.txt -o t.zst"},
      {"lz4", "t.lz4", "lz4 -q t.txt t.lz4"},
      {"compress", "t.Z", "compress -c t.txt > t.Z"},
      {"zip", "t.zip", "zip -q t.zip t.txt"},
      {"7z", "t.7z", "7z a -bd t.7z t.txt >/dev/null"},
      {"convert", "p.png", "convert -size 4x4 xc:red p.png"},
      {"convert", "p.jpg", "convert -size 4x4 xc:red p.jpg"},
      {"convert", "p.gif", "convert -size 4x4 xc:red p.gif"},
      {"gcc", "nopie", "printf 'int main(){return 0;}\\n' > m.c && gcc -no-pie m.c -o nopie"},
  };
  for (const Maker &m : makers)
    if (testkit::have_tool(m.tool) && in_dir(d, m.cmd).status == 0) samples.push_back(m.name);
  write_file(d.file("doc.pdf"), "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n");
  samples.push_back("doc.pdf");
  for (const std::string &s : samples) {
    auto ours = in_dir(d, mv() + " file --mime-type " + s);
    auto peer = in_dir(d, "file --mime-type " + s);
    EXPECT_EQ(ours.status, 0) << s;
    EXPECT_EQ(ours.out, peer.out) << s;
  }
}

TEST(File, DocumentedDifferencesAndOutputForms) {
  testkit::TempDir d;
  write_file(d.file("empty"), "");
  write_file(d.file("py"), "#!/usr/bin/env python3\nprint(1)\n");
  write_file(d.file("utf"), "caf\xc3\xa9\n");
  write_file(d.file("latin"), "caf\xe9\n");
  write_file(d.file("bang"), "#!");
  struct Case {
    const char *args, *out;
  } cases[] = {
      {"--mime-type empty", "empty: application/x-empty\n"},
      {"-b empty", "empty\n"},
      {"--mime-type py", "py: text/x-shellscript\n"},
      {"-b py", "env script (env python3)\n"},
      {"-b bang", "script (empty shebang)\n"},
      {"-b --mime-encoding utf", "utf-8\n"},
      {"-b --mime-encoding latin", "us-ascii\n"},
      {"-i .", ".: inode/directory; charset=binary\n"},
      {"-F ' | ' utf", "utf | Unicode text, UTF-8 text\n"},
      {"-0 -b empty", ""},  // the NUL-ended form is checked below
  };
  for (const Case &c : cases) {
    auto r = in_dir(d, mv() + " file " + c.args);
    EXPECT_EQ(r.status, 0) << c.args;
    const std::string want = c.args[1] == '0' ? std::string("empty\0", 6) : std::string(c.out);
    EXPECT_EQ(r.out, want) << c.args;
  }
  if (testkit::have_tool("gcc") && in_dir(d, "printf 'int main(){return 0;}\\n' > m.c && gcc m.c -o pie").status == 0) {
    EXPECT_EQ(in_dir(d, mv() + " file --mime-type -b pie").out, "application/x-executable\n");
  }
  // -k goes on past a failure and says so; without it the run stops.
  auto k = in_dir(d, mv() + " file -k missing utf");
  EXPECT_EQ(k.status, 1);
  EXPECT_EQ(k.out, "missing: ERROR\nutf: Unicode text, UTF-8 text\n");
  EXPECT_NE(k.err.find("morvek file: cannot stat 'missing'"), std::string::npos);
  auto stop = in_dir(d, mv() + " file missing utf");
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "");
  // Option errors: status 2 and the texts.
  auto bad = in_dir(d, mv() + " file -q x");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("morvek file: invalid option -- 'q'"), std::string::npos) << bad.err;
  EXPECT_EQ(in_dir(d, mv() + " file -F").status, 2);
  // A name list with an empty line.
  write_file(d.file("list"), "utf\n\nempty\n");
  EXPECT_EQ(in_dir(d, mv() + " file -b -f list").out, "Unicode text, UTF-8 text\nempty\n");
}

// ---- wc ---------------------------------------------------------------------------------------

std::vector<std::string> fields(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

TEST(Wc, CountsAgreeWithTheSystemWc) {
  MORVEK_NEED_PEER("wc");
  testkit::TempDir d;
  const std::vector<std::pair<const char *, std::string>> inputs = {
      {"plain", "one two\nthree four five\n"},
      {"nofinal", "no final newline here"},
      {"tabs", "a\tbb\tccc\n\t\tx\n"},
      {"nul", std::string("a\0b c\0\nd", 8)},
      {"high", "caf\xc3\xa9 na\xefve w\xffrd\n"},
      {"empty", ""},
      {"spaces", "   \n\n  lead and trail  \n"},
  };
  for (const auto &[name, data] : inputs) write_file(d.file(name), data);
  testkit::AppletLinks links;
  for (const char *opt : {"-c", "-m", "-l", "-w", "-L", "", "-lwc"}) {
    for (const auto &[name, data] : inputs) {
      SCOPED_TRACE(std::string(opt) + " " + name);
      auto peer = in_dir(d, std::string("LC_ALL=C wc ") + opt + " " + name);
      // Also through a link named morvek-wc and one named wc on PATH.
      for (int form = 0; form < testkit::kAppletForms; form++) {
        SCOPED_TRACE(testkit::applet_form_name(form));
        auto ours = in_dir(d, "LC_ALL=C " + links.command(form, "wc") + " " + opt + " " + name);
        EXPECT_EQ(ours.status, 0);
        EXPECT_EQ(fields(ours.out), fields(peer.out));
      }
    }
    auto ours = in_dir(d, "LC_ALL=C " + mv() + " wc " + opt + " plain tabs nul");
    auto peer = in_dir(d, std::string("LC_ALL=C wc ") + opt + " plain tabs nul");
    EXPECT_EQ(fields(ours.out), fields(peer.out)) << opt;
  }
  auto ours = in_dir(d, mv() + " wc", "from stdin\nx y\n");
  auto peer = in_dir(d, "LC_ALL=C wc", "from stdin\nx y\n");
  EXPECT_EQ(ours.out, "      2       4      15\n");  // standard input read for want of an operand has no name
  EXPECT_EQ(fields(ours.out), fields(peer.out));
}

TEST(Wc, DocumentedForms) {
  testkit::TempDir d;
  write_file(d.file("a"), "a b\nc");
  write_file(d.file("cr"), "abc\rdefgh\fij\n");
  write_file(d.file("ctl"), "\x01\x02 \x03\n");
  struct Case {
    const char *args;
    std::string out;
    int status;
  } cases[] = {
      {"a", "      1       3       5 a\n", 0},
      {"-L cr", "10 cr\n", 0},  // CR and FF add nothing to the width and end no line
      {"-w ctl", "2 ctl\n", 0},  // a run of non-printable bytes is a word
      {"--total=always a", "      1       3       5 a\n", 0},
      {"--total=only a", "      1       3       5 total\n", 0},
      {"--total=never a a", "      1       3       5 a\n      1       3       5 a\n", 0},
      {"a a", "      1       3       5 a\n      1       3       5 a\n      2       6      10 total\n", 0},
      {"-x a", "", 1},
      {"--total=sometimes a", "", 1},
  };
  for (const Case &c : cases) {
    auto r = in_dir(d, mv() + " wc " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.out, c.out) << c.args;
  }
  EXPECT_NE(in_dir(d, mv() + " wc -x").err.find("morvek wc: unrecognized option '-x'"), std::string::npos);
  auto missing = in_dir(d, mv() + " wc missing a");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "      1       3       5 a\n      1       3       5 total\n");
  write_file(d.file("names"), std::string("a\0\0a\0", 5));
  EXPECT_EQ(in_dir(d, mv() + " wc -l --files0-from=names").out, "      1 a\n      1 a\n      2 total\n");
  write_file(d.file("one"), std::string("a\0", 2));
  EXPECT_EQ(in_dir(d, mv() + " wc -l --files0-from=one").out, "1 a\n");
}

// A stream longer than any buffer is counted as it arrives: the largest
// process of the pipeline stays far below the stream's size.
TEST(Wc, StreamsItsInput) {
  auto r = run_shell("head -c 300000000 /dev/zero | tr '\\0' 'x' | " + mv() + " wc -c");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "300000000\n");
  struct rusage ru;
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &ru), 0);
  EXPECT_LT(ru.ru_maxrss, 150 * 1024) << "peak resident KB";
}

}  // namespace

// gzip, gunzip and zcat as commands: round trips with the system gzip both
// ways, the options, listing and testing, and what happens to files on bad
// input and on an interrupt (the input stays, no temporary is left).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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

bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Names in the folder that look like our temporaries.
std::string temporaries(const testkit::TempDir &d) {
  return run_shell("find " + shell_quote(d.path()) + " -name '*morvek-tmp*'").out;
}

std::string text_of(size_t n) {
  std::string t;
  for (int i = 0; t.size() < n; i++)
    t += "line " + std::to_string(i) + " " + std::to_string((i * 2654435761u) % 100000) + " of the sample text\n";
  t.resize(n);
  return t;
}

struct Sample {
  const char *name;
  std::string data;
};

std::vector<Sample> samples() {
  std::string pattern = testkit::pseudo_random_bytes(1000, 21), rep;
  while (rep.size() < 200000) rep += pattern;
  return {{"empty", ""},
          {"one byte", "x"},
          {"19 bytes", std::string(19, 'n')},
          {"20 bytes", std::string(20, 'n')},
          {"70000 random", testkit::pseudo_random_bytes(70000, 4)},
          {"200000 repeated", rep},
          {"20 MB text", text_of(20 << 20)}};
}

TEST(GzipApplet, RoundTripsWithTheSystemTool) {
  MORVEK_NEED_PEER("gzip");
  testkit::TempDir d;
  for (const Sample &s : samples()) {
    SCOPED_TRACE(s.name);
    write_file(d.file("f"), s.data);
    auto ours = in_dir(d, mv() + " gzip -c f | gunzip -c | cmp - f");
    EXPECT_EQ(ours.status, 0) << ours.err;
    auto theirs = in_dir(d, "gzip -c f | " + mv() + " gunzip -c | cmp - f");
    EXPECT_EQ(theirs.status, 0) << theirs.err;
    auto zcat = in_dir(d, "gzip -c f > f.gz && " + mv() + " zcat f.gz | cmp - f");
    EXPECT_EQ(zcat.status, 0) << zcat.err;
    if (s.data.size() > (1 << 20)) continue;
    for (const char *level : {"-0", "-1", "-6", "-9"}) {
      auto t = in_dir(d, mv() + " gzip " + level + " -c f > l.gz && gzip -t l.gz && gunzip -c l.gz | cmp - f");
      EXPECT_EQ(t.status, 0) << level << t.err;
    }
  }
}

TEST(GzipApplet, FilesInPlaceKeepForceAndSuffix) {
  MORVEK_NEED_PEER("gzip");
  testkit::TempDir d;
  std::string body = text_of(100000);
  write_file(d.file("a"), body);
  chmod(d.file("a").c_str(), 0640);
  auto r = in_dir(d, mv() + " gzip a");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(d.file("a")));
  struct stat st;
  ASSERT_EQ(stat(d.file("a.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(in_dir(d, "gunzip -c a.gz | cmp - /dev/stdin", body).status, 0);

  r = in_dir(d, mv() + " gunzip -k a.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(d.file("a.gz")));
  EXPECT_EQ(read_file(d.file("a")), body);
  ASSERT_EQ(stat(d.file("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Existing outputs are refused on both sides without -f.
  r = in_dir(d, mv() + " gzip a");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek gzip: a.gz already exists; not compressed (use -f)"), std::string::npos) << r.err;
  write_file(d.file("a"), "other");
  r = in_dir(d, mv() + " gunzip a.gz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek gunzip: a already exists; not overwritten (use -f)"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(d.file("a")), "other");
  EXPECT_TRUE(exists(d.file("a.gz")));
  EXPECT_EQ(in_dir(d, mv() + " gunzip -q a.gz").err, "");
  r = in_dir(d, mv() + " gunzip -f a.gz");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("a")), body);
  EXPECT_FALSE(exists(d.file("a.gz")));

  // -c keeps the input; -S picks the suffix on both sides.
  r = in_dir(d, mv() + " gzip -c a > a.c.gz");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(exists(d.file("a")));
  r = in_dir(d, mv() + " gzip -S .z a && ls");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(d.file("a.z")));
  r = in_dir(d, mv() + " gunzip a.z");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("doesn't end with .gz suffix (use -f)"), std::string::npos) << r.err;
  r = in_dir(d, mv() + " gunzip -S .z a.z");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("a")), body);

  // Without the suffix -f decompresses in place and keeps the name.
  in_dir(d, "gzip -c a > plain");
  r = in_dir(d, mv() + " gunzip -f plain");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("plain")), body);
  write_file(d.file(".gz"), read_file(d.file("a.c.gz")));
  r = in_dir(d, mv() + " gunzip .gz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("doesn't end with .gz suffix"), std::string::npos);
  EXPECT_EQ(temporaries(d), "");
}

TEST(GzipApplet, UsageErrorsAndVerbose) {
  testkit::TempDir d;
  write_file(d.file("e"), "");
  struct Case {
    const char *args;
    int status;
    const char *err;
  };
  const Case cases[] = {
      // Letters bundle, each as if alone: a bad one is named alone.
      {"gzip -dx e", 1, "morvek gzip: invalid option \u2014 -x"},
      {"gzip --fas e", 1, "morvek gzip: invalid option \u2014 --fas"},
      {"gzip -S", 1, "morvek gzip: -S: missing argument"},
      {"gzip --suffix=0123456789012345678901234567890123456789012345678901234567890123 e", 1,
       "morvek gzip: suffix too long"},
      {"gzip -f -S '' e", 1, "morvek gzip: invalid suffix ''"},
      {"gzip -f --suffix= e", 1, "morvek gzip: invalid suffix ''"},
      {"gunzip missing.gz", 1, "morvek gunzip: missing.gz: No such file or directory"},
      {"gzip .", 1, "morvek gzip: .: is a directory"},
      {"gzip -v -k e", 0, "e: 0.0%"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    auto r = in_dir(d, mv() + " " + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  auto r = in_dir(d, mv() + " gzip -d -c e.gz");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(in_dir(d, mv() + " gzip -V").out.rfind("morvek ", 0), 0u);
  EXPECT_NE(in_dir(d, mv() + " gunzip --help").out.find("gunzip"), std::string::npos);
}

// Standard input that is a file is read from where it stands, in whole,
// whatever its size: the read is sized from the file, and a short guess
// must never cut it.
TEST(GzipApplet, StandardInputFileFromItsOffset) {
  MORVEK_NEED_PEER("gzip");
  testkit::TempDir d;
  std::string body = text_of(200000);
  write_file(d.file("f"), body);
  struct row {
    const char *skip;  // a command that moves the shared offset first
    size_t from;
  };
  static const row s_rows[] = {{"", 0}, {"head -c 100 >/dev/null; ", 100}, {"head -c 199999 >/dev/null; ", 199999},
                               {"head -c 200000 >/dev/null; ", 200000}};
  for (const row &r : s_rows) {
    auto res = in_dir(d, std::string("(") + r.skip + mv() + " gzip -c) < f | gzip -dc");
    EXPECT_EQ(res.status, 0) << r.skip << res.err;
    EXPECT_EQ(res.out, body.substr(r.from)) << r.skip;
  }
  // A file whose size says less than it holds (as /proc's say 0) comes out whole.
  auto res = in_dir(d, mv() + " gzip -c < /proc/self/status | gzip -dc | grep -c '^VmRSS:'");
  EXPECT_EQ(res.out, "1\n") << res.err;
}

// An operand is used as given, never cut short: a long name whose first
// 4095 bytes name another file must not touch that file.
TEST(GzipApplet, LongOperandIsNeverCutToAnotherName) {
  testkit::TempDir d;
  write_file(d.file("abc"), "keep me\n");
  std::string prefix;
  while (prefix.size() + 3 < 4095) prefix += "./";
  std::string cut = prefix + "abc";
  ASSERT_EQ(cut.size(), 4095u);
  ASSERT_EQ(in_dir(d, "cat " + shell_quote(cut)).out, "keep me\n");  // the cut name does name "abc"
  for (const char *args : {" gzip ", " gzip -c ", " gunzip "}) {
    auto r = in_dir(d, mv() + args + shell_quote(cut + "d") + " > out");
    EXPECT_EQ(r.status, 1) << args << r.err;
    EXPECT_NE(r.err.find("abcd"), std::string::npos) << args << r.err;
    EXPECT_EQ(read_file(d.file("abc")), "keep me\n") << args;
    EXPECT_FALSE(exists(d.file("abc.gz"))) << args;
  }
}

TEST(GzipApplet, ListAndTestWriteNothing) {
  MORVEK_NEED_PEER("gzip");
  testkit::TempDir d;
  write_file(d.file("x"), text_of(300000));
  ASSERT_EQ(in_dir(d, "gzip -9 -k x").status, 0);
  std::string theirs = in_dir(d, "gzip -l x.gz | tail -1 | awk '{print $1, $2}'").out;
  for (const char *cmd : {"gunzip -l x.gz", "gzip -l x.gz", "zcat -l x.gz"}) {
    SCOPED_TRACE(cmd);
    auto r = in_dir(d, mv() + " " + cmd);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string ours = run_shell("awk '{print $1, $2}'", r.out).out;
    EXPECT_EQ(ours, theirs);
    EXPECT_NE(r.out.find("binary"), std::string::npos);
    EXPECT_NE(r.out.find(" x\n"), std::string::npos) << r.out;
  }
  for (const char *cmd : {"gunzip -t x.gz", "gzip -t x.gz", "gzip -t -v x.gz"}) {
    SCOPED_TRACE(cmd);
    auto r = in_dir(d, mv() + " " + cmd);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(exists(d.file("x.gz")));
  EXPECT_FALSE(exists(d.file("x.gz.gz")));
  EXPECT_EQ(in_dir(d, "ls | sort | tr '\\n' ' '").out, "x x.gz ");
}

TEST(GzipApplet, RecursiveSkipsSymlinks) {
  testkit::TempDir d;
  ASSERT_EQ(in_dir(d, "mkdir -p t/sub && echo one > t/a && echo two > t/sub/b && ln -s a t/link").status, 0);
  auto r = in_dir(d, mv() + " gzip -r t");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(in_dir(d, "find t | sort | tr '\\n' ' '").out, "t t/a.gz t/link t/sub t/sub/b.gz ");
  r = in_dir(d, mv() + " gunzip -r t");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("t/sub/b")), "two\n");
  EXPECT_EQ(in_dir(d, "find t | sort | tr '\\n' ' '").out, "t t/a t/link t/sub t/sub/b ");
}

TEST(GzipApplet, ConcatenatedMembersAndTrailingBytes) {
  MORVEK_NEED_PEER("gzip");
  testkit::TempDir d;
  ASSERT_EQ(in_dir(d, "printf 'first\\n' | gzip > a.gz && printf 'second\\n' | " + mv() +
                          " gzip > b.gz && cat a.gz b.gz > both.gz")
                .status,
            0);
  auto r = in_dir(d, mv() + " gunzip both.gz");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("both")), "first\nsecond\n");
  EXPECT_FALSE(exists(d.file("both.gz")));
  ASSERT_EQ(in_dir(d, "cat a.gz > pad.gz && head -c 1000 /dev/zero >> pad.gz").status, 0);
  r = in_dir(d, mv() + " zcat pad.gz");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "first\n");
  ASSERT_EQ(in_dir(d, "cat a.gz > junk.gz && printf 'junk' >> junk.gz").status, 0);
  r = in_dir(d, mv() + " gunzip junk.gz");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("morvek gunzip: junk.gz: trailing garbage"), std::string::npos) << r.err;
  EXPECT_TRUE(exists(d.file("junk.gz")));
  EXPECT_FALSE(exists(d.file("junk")));
  EXPECT_EQ(temporaries(d), "");
}

TEST(GzipApplet, BadInputKeepsTheInput) {
  MORVEK_NEED_PEER("gzip");
  testkit::TempDir d;
  std::string body = text_of(400000);
  write_file(d.file("src"), body);
  ASSERT_EQ(in_dir(d, "gzip -c src > good.gz").status, 0);
  std::string good = read_file(d.file("good.gz"));
  struct Case {
    const char *name;
    std::string data;
    std::vector<std::string> texts;  // any of these
  };
  std::string flipped = good;
  flipped[good.size() / 3] ^= 0x10;
  std::string isize = good;
  isize[good.size() - 1] ^= 1;
  std::string crc = good;
  crc[good.size() - 6] ^= 1;
  // Corrupt data well inside the file and right at the reader's 64 KiB input
  // boundary: stored blocks up to `at`, then a block of the reserved type 3.
  auto reserved_block_at = [](size_t at) {
    std::string s("\x1F\x8B\x08\0\0\0\0\0\0\x03", 10);
    while (s.size() + 5 < at) {
      size_t n = std::min<size_t>(65535, at - s.size() - 5);
      s += '\0';
      s += static_cast<char>(n & 0xFF);
      s += static_cast<char>(n >> 8);
      s += static_cast<char>(~n & 0xFF);
      s += static_cast<char>((~n >> 8) & 0xFF);
      s += std::string(n, 'x');
    }
    s += std::string(at - s.size() + 1, '\x07');
    return s + std::string(2000, '\0');
  };
  const Case cases[] = {
      {"reserved block type early", reserved_block_at(100), {"invalid compressed data"}},
      {"reserved block type at the buffer edge", reserved_block_at(65536), {"invalid compressed data"}},
      {"truncated", good.substr(0, good.size() / 2), {"truncated data"}},
      {"cut in the trailer", good.substr(0, good.size() - 4), {"truncated data"}},
      {"flipped data byte",
       flipped,
       {"invalid compressed data", "invalid Huffman code", "invalid distance", "invalid length", "CRC check failed",
        "ISIZE mismatch"}},
      {"ISIZE altered", isize, {"ISIZE mismatch"}},
      {"CRC altered", crc, {"CRC check failed"}},
      {"not gzip", body.substr(0, 1000), {"not in gzip format"}},
      {"cut header", good.substr(0, 5), {"truncated input"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(d.file("bad.gz"), c.data);
    for (const char *cmd : {"gunzip bad.gz", "gunzip -t bad.gz", "zcat bad.gz > /dev/null"}) {
      auto r = in_dir(d, mv() + " " + cmd);
      EXPECT_EQ(r.status, 1) << cmd;
      bool found = false;
      for (const std::string &t : c.texts) found |= r.err.find("morvek gunzip: bad.gz: " + t) != std::string::npos;
      EXPECT_TRUE(found) << cmd << ": " << r.err;
      EXPECT_EQ(read_file(d.file("bad.gz")), c.data);
      EXPECT_FALSE(exists(d.file("bad")));
      EXPECT_EQ(temporaries(d), "");
    }
  }
}

TEST(GzipApplet, TemporaryIsNeverAnExistingEntry) {
  // The shell's pid becomes the program's through exec, so the first
  // temporary name is known in advance: plant a link there.
  testkit::TempDir d;
  write_file(d.file("victim"), "keep me");
  write_file(d.file("f"), text_of(5000));
  auto r = in_dir(d, "ln -s victim f.gz.morvek-tmp-$$ && exec " + mv() + " gzip -k f");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(d.file("victim")), "keep me");
  EXPECT_EQ(in_dir(d, mv() + " zcat f.gz | cmp - f").status, 0);
  EXPECT_EQ(in_dir(d, "find . -name 'f.gz.morvek-tmp-*' -type f").out, "");
}

TEST(GzipApplet, InterruptLeavesTheInputAlone) {
  MORVEK_NEED_PEER("timeout");
  testkit::TempDir d;
  // Large enough that even an optimised build on an idle machine is still
  // compressing when the interrupt comes half a second in.
  std::string body = text_of(160 << 20);
  write_file(d.file("big"), body);
  // Without --preserve-status the result would be timeout's own 124.
  auto r = in_dir(d, "timeout --preserve-status -s INT 0.5 " + mv() + " gzip big; echo \"status=$?\"");
  EXPECT_EQ(r.out, "status=1\n") << r.err;
  EXPECT_NE(r.err.find("morvek gzip: big: interrupted"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(d.file("big")) == body);
  EXPECT_FALSE(exists(d.file("big.gz")));
  EXPECT_EQ(temporaries(d), "");
}

TEST(GzipApplet, InterruptWhileWaitingForStandardInput) {
  MORVEK_NEED_PEER("timeout");
  testkit::TempDir d;
  // The input is read straight from the descriptor: a read that blocks on
  // an idle pipe must end with the interrupt, not resume waiting.
  auto r = in_dir(d, "sleep 3 | timeout --preserve-status -s INT 0.5 " + mv() + " gzip -c > out.gz; echo \"status=$?\"");
  EXPECT_EQ(r.out, "status=1\n") << r.err;
  EXPECT_NE(r.err.find("morvek gzip: -: interrupted"), std::string::npos) << r.err;
}

// Outputs written as files carry their input's access and modification
// times (log rotation ages .gz files by them); the system gzip does the same.
TEST(GzipApplet, FileOutputsKeepTheInputTimes) {
  struct Row {
    const char *make;   // shell run first; f holds the data
    const char *cmd;    // {} is the program
    const char *input;  // whose times were set
    const char *output;
  } const rows[] = {
      {"", "{} gzip f", "f", "f.gz"},
      {"", "{} gzip -k -9 f", "f", "f.gz"},
      {"", "{} gzip -S .z f", "f", "f.z"},
      {"gzip -c f > g.gz && rm f", "{} gunzip g.gz", "g.gz", "g"},
      {"gzip -c f > g.gz && rm f", "{} gzip -d -k g.gz", "g.gz", "g"},
  };
  const std::string stamp = "touch -m -d '@1577934245.123456789' {in} && touch -a -d '@1557126489.5' {in}";
  for (const Row &row : rows) {
    SCOPED_TRACE(row.cmd);
    for (const char *prog : {"ours", "system"}) {
      const bool ours = std::string(prog) == "ours";
      if (!ours && !testkit::have_tool("gzip")) {
        if (testkit::in_ci()) ADD_FAILURE() << "needs gzip";
        continue;
      }
      testkit::TempDir d;
      write_file(d.file("f"), text_of(5000));
      if (*row.make) {
        ASSERT_EQ(in_dir(d, row.make).status, 0);
      }
      std::string st = stamp;
      for (size_t at; (at = st.find("{in}")) != std::string::npos;) st.replace(at, 4, row.input);
      ASSERT_EQ(in_dir(d, st).status, 0);
      std::string cmd = row.cmd;
      cmd.replace(cmd.find("{} "), 3, ours ? mv() + " " : "");
      auto r = in_dir(d, cmd);
      EXPECT_EQ(r.status, 0) << prog << r.err;
      EXPECT_EQ(in_dir(d, std::string("stat -c '%.9X|%.9Y' ") + row.output).out,
                "1557126489.500000000|1577934245.123456789\n")
          << prog;
    }
  }
  // Standard output runs leave the times of what the shell made alone.
  testkit::TempDir d;
  write_file(d.file("f"), "x\n");
  ASSERT_EQ(in_dir(d, "touch -d 2020-01-02 f").status, 0);
  ASSERT_EQ(in_dir(d, mv() + " gzip -c f > f.gz").status, 0);
  EXPECT_NE(in_dir(d, "stat -c %Y f.gz").out, in_dir(d, "stat -c %Y f").out);
}

}  // namespace

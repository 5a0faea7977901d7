// grep's several-thread search of a large file: with the size threshold
// lowered and small slices, every option set must print and return exactly
// what the one-thread search does (and, for text files, what the system grep
// does), with records and needles across slice edges, at the first and last
// byte, NUL bytes in any slice, and an interrupt during the search.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "applets/applets.h"
#include "applets/grep.h"
#include "applets/grep_parallel.h"
#include "runtime/core/arena.h"
#include "support/testkit.h"

namespace {

using testkit::shell_quote;

struct Outcome {
  std::string out;
  int status;
  bool operator==(const Outcome &o) const { return out == o.out && status == o.status; }
};

std::ostream &operator<<(std::ostream &os, const Outcome &r) {
  return os << "status " << r.status << ", " << r.out.size() << " bytes: " << r.out.substr(0, 300);
}

// The whole applet in this process (so the tuning applies), its standard
// output caught in a file.
Outcome applet(const std::vector<std::string> &args) {
  fflush(stdout);
  const int saved = dup(1);
  FILE *tmp = tmpfile();
  dup2(fileno(tmp), 1);
  std::vector<std::string> words{"grep"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int status = morvek_grep_main(nullptr, static_cast<int>(words.size()), argv.data(), 0);
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  rewind(tmp);
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  fclose(tmp);
  return {out, status};
}

// Splits a shell-like argument string on spaces; '' is an empty word.
std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    if (i >= s.size()) break;
    if (s.compare(i, 2, "''") == 0 && (i + 2 == s.size() || s[i + 2] == ' ')) {
      out.emplace_back();
      i += 2;
      continue;
    }
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

class GrepParallel : public ::testing::Test {
 protected:
  void TearDown() override { morvek_grep_parallel_tune(size_t(16) << 20, 0, 0); }
  Outcome parallel(const std::vector<std::string> &args, size_t slice, int threads = 4) {
    morvek_grep_parallel_tune(0, slice, threads);
    return applet(args);
  }
  Outcome sequential(const std::vector<std::string> &args) {
    morvek_grep_parallel_tune(SIZE_MAX, 0, 0);
    return applet(args);
  }
  Outcome system_grep(const std::string &args) {
    std::string cmd = "cd " + shell_quote(dir.path()) + " && LC_ALL=C grep";
    for (const std::string &w : split(args)) cmd += " " + shell_quote(w);
    auto r = testkit::run_shell(cmd);
    return {r.out, r.status};
  }
  void write(const std::string &name, const std::string &data) { testkit::write_file(dir.file(name), data); }
  std::vector<std::string> in_dir(const std::string &args) {
    std::vector<std::string> v = split(args);
    for (std::string &w : v)
      if (w == "f" || w == "g" || w == "w") w = dir.file(w);
    return v;
  }
  testkit::TempDir dir;
};

// Option sets over the file "f" (and "g"); the patterns use the words of
// make_text. Arguments are split on spaces.
const char *const s_option_sets[] = {
    "needle f",
    "-c needle f",
    "-l needle f",
    "-L needle f",
    "-q needle f",
    "-n needle f",
    "-n -b -o needle f",
    "-n '' f",
    "-n -H needle f g",
    "--color=always -n -b needle f",
    "-b needle f",
    "-b -o needle f",
    "-o -i NEEDLE f",
    "-i NeEdLe f",
    "-w needle f",
    "-x needle f",
    "-c -x needle f",
    "-m 2 needle f",
    "-m 1 needle f",
    "-m 3 -n -o ne f",
    "-m 5 -b -v needle f",
    "-m 1000 -n needle f",
    "-c -m 2 needle f",
    "-c -o -m 3 needle f",
    "-c -o needle f",
    "-v needle f",
    "-c -v needle f",
    "-v -n needle f",
    "-C 1 needle f",
    "-A 2 -n needle f",
    "-z needle f",
    "-z -c needle f",
    "-e needle -e stack f",
    "-c -e needle -e stack f",
    "-F -c -f w f",
    "-E -c ne+dle|stack f",
    "-E -o [hn]ay[0-9]+ f",
    "-E -b x[0-9]_ f",
    "-c '' f",
    "'' f",
    "-c zzabsentzz f",
    "-L zzabsentzz f",
    "-l zzabsentzz f",
    "-n zzabsentzz f",
    "-C 2 zzabsentzz f",
    "-H -c needle f g",
    "-l needle f g",
    "-L needle f g",
    "-h needle f g",
    "-I -l needle f",
    "-I -c needle f",
    "-a needle f",
    "-T -H needle f",
    "-Z -l needle f g",
};

// Lines of "hay" words with the needle at the given byte offsets (moved
// into place over the hay), the last line without its newline.
std::string make_text(size_t size, const std::vector<size_t> &needles, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string t;
  while (t.size() < size) {
    const int words = static_cast<int>(rng() % 12);
    for (int i = 0; i < words; i++) t += (i ? " hay" : "hay") + std::to_string(rng() % 1000);
    if (rng() % 7 == 0) t += " x" + std::to_string(rng() % 10) + "_";
    if (rng() % 11 == 0) t += " stack";
    t += '\n';
  }
  t.resize(size);
  t.back() = 'q';
  for (size_t at : needles) {
    at = std::min(at, t.size() - 6);
    t.replace(at, 6, "needle");
  }
  return t;
}

TEST_F(GrepParallel, AgreesWithOneThreadAndSystemGrep) {
  const size_t slice = 4096;
  struct Layout {
    const char *what;
    std::vector<size_t> needles;
  };
  const Layout layouts[] = {
      {"straddling slice edges", {slice - 3, 2 * slice - 1, 5 * slice - 5, 9 * slice - 2}},
      {"at the first and last byte", {0, SIZE_MAX}},
      {"absent", {}},
      {"once in the last slice", {12 * slice + 100}},
      {"just after edges", {slice, 3 * slice + 1}},
      // -m 3 then ends inside the second slice's output.
      {"two, then three in the next slice", {10, 300, slice + 10, slice + 400, slice + 800, 2 * slice + 5}},
  };
  write("w", "needle\nstack\nhay17\n");
  write("g", "needle in g\nnone\n");
  for (const Layout &l : layouts) {
    const std::string text = make_text(12 * slice + 700, l.needles, 7);
    write("f", text);
    for (const char *args : s_option_sets) {
      const Outcome seq = sequential(in_dir(args));
      for (size_t p : {slice, size_t(4099), size_t(1000)}) {
        EXPECT_EQ(parallel(in_dir(args), p), seq) << l.what << ": " << args << " slice " << p;
      }
      EXPECT_EQ(parallel(in_dir(args), slice, 2), seq) << l.what << ": " << args << " two threads";
      // The system grep reads the same text (names differ only in the prefix).
      // Context lines here carry no line number, unlike the system grep's;
      // colours are compared with the one-thread search only.
      std::string a = args;
      if (a.find("-A 2 -n") == std::string::npos && a.find("--color") == std::string::npos) {
        Outcome peer = system_grep(a);
        EXPECT_EQ(seq.status, peer.status) << l.what << ": " << args;
        std::string ours = seq.out;
        for (std::string name : {"f", "g"}) {
          const std::string full = dir.file(name);
          for (size_t at; (at = ours.find(full)) != std::string::npos;) ours.replace(at, full.size(), name);
        }
        EXPECT_EQ(ours, peer.out) << l.what << ": " << args;
      }
    }
  }
}

// A NUL anywhere makes the file binary, whichever slice holds it and
// whether it comes before or after the first match.
TEST_F(GrepParallel, BinaryFilesAnswerAsBefore) {
  const size_t slice = 4096;
  const std::string base = make_text(10 * slice + 300, {3 * slice + 10, 7 * slice - 2}, 11);
  const size_t spots[] = {0, slice - 1, slice, 3 * slice + 12, 5 * slice, 9 * slice + 5, base.size() - 1};
  write("w", "needle\nstack\n");
  write("g", "needle in g\n");
  for (size_t at : spots) {
    std::string bin = base;
    bin[at] = '\0';
    write("f", bin);
    for (const char *args : s_option_sets) {
      const Outcome seq = sequential(in_dir(args));
      EXPECT_EQ(parallel(in_dir(args), slice), seq) << args << " NUL at " << at;
      EXPECT_EQ(parallel(in_dir(args), 1000, 3), seq) << args << " NUL at " << at;
    }
  }
}

// Random texts, random slices: the joined answer equals the one-thread one.
TEST_F(GrepParallel, RandomTextsAgree) {
  std::mt19937 rng(2024);
  const char *const sets[] = {"-c needle f", "needle f", "-o -b ne f", "-n needle f", "-n -v a f", "-m 3 -n needle f", "-c -v a f", "-l needle f",
                              "-E -c (needle|hay1)$ f", "-w -c hay1 f", "-x -c needle f"};
  for (int round = 0; round < 12; round++) {
    std::string t;
    const size_t size = 2000 + rng() % 30000;
    // 0x8a and 0x0b differ from a newline by one bit: record counting must not take them for one.
    const char *const bits[] = {"needle", "hay1", "a", " ", "\n", "\n\n", "ne", "edle\n", "\x8a", "\x0b\xff"};
    while (t.size() < size) t += bits[rng() % 10];
    if (round % 3 == 2) t[rng() % t.size()] = '\0';
    write("f", t);
    const size_t slice = 1 + rng() % 3000;
    for (const char *args : sets) {
      EXPECT_EQ(parallel(in_dir(args), slice, 1 + static_cast<int>(rng() % 6)), sequential(in_dir(args)))
          << args << " round " << round << " slice " << slice;
    }
  }
}

// Records longer than many slices; output over the held cap, found by the
// sample of the first 64 KiB, by the rate of the first slices, or only at
// the end (the file then goes back to the one-thread search).
TEST_F(GrepParallel, LongRecordsAndMuchOutput) {
  std::string t = std::string(50000, 'y') + " needle\n";
  for (int i = 0; i < 3000; i++) t += "needle " + std::to_string(i) + "\n";
  t += std::string(70000, 'z') + "needle";
  write("f", t);
  std::string late = make_text(400000, {}, 3);
  for (int i = 0; i < 2000; i++) late += "needle late " + std::to_string(i) + "\n";
  write("g", late);
  const char *const sets[] = {"needle f", "-c needle f", "-o -b needle f", "-v -c y f", "-n -E e{2}d f",
                              "-n needle g", "-b needle g", "-c needle g"};
  for (const char *args : sets) {
    const Outcome seq = sequential(in_dir(args));
    EXPECT_EQ(parallel(in_dir(args), 512), seq) << args;
    EXPECT_EQ(parallel(in_dir(args), 0), seq) << args << " (slices by size)";
    for (size_t cap : {size_t(1), size_t(20000), size_t(60000)}) {
      morvek_grep_parallel_tune(0, 4096, 4, cap);
      EXPECT_EQ(applet(in_dir(args)), seq) << args << " held cap " << cap;
    }
  }
}

// An interrupt raised before the search: the same interrupted answer as the
// one-thread search. One raised during it: the search ends, and what it
// printed is a prefix of the full output.
TEST_F(GrepParallel, Interrupts) {
  std::string t = make_text(6 << 20, {100, 3 << 20, (6 << 20) - 10}, 5);
  write("f", t);
  volatile int flag = 0;
  volatile int *before = morvek_intr_current();
  morvek_intr_install(&flag);
  struct Case {
    const char *pattern;
    int count;
  };
  const Case cases[] = {{"needle", 0}, {"needle", 1}, {"zzabsent", 1}, {"hay1", 0}};
  for (const Case &c : cases) {
    morvek_grep_opts_t o;
    o.patterns = {c.pattern};
    o.count = c.count;
    morvek_grep_matcher_t m;
    ASSERT_EQ(morvek_grep_compile(&m, &o), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
    auto run = [&](bool par) {
      morvek_grep_parallel_tune(par ? 0 : SIZE_MAX, 65536, 4);
      FILE *out = tmpfile();
      int first = 1;
      const int rc = morvek_grep_search_file(dir.file("f").c_str(), &st, &o, &m, out, &first);
      fflush(out);
      rewind(out);
      std::string s;
      char buf[65536];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
      fclose(out);
      return Outcome{s, rc};
    };
    morvek_intr_clear();
    const Outcome full = run(true);
    EXPECT_EQ(full, run(false)) << c.pattern;
    morvek_intr_set(1);
    EXPECT_EQ(run(true), run(false)) << c.pattern << " interrupted before";
    for (int delay_us : {0, 200, 1000, 3000}) {
      morvek_intr_clear();
      // As a signal handler on another thread would: through the same flag.
      std::thread raiser([&] {
        morvek_intr_install(&flag);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        morvek_intr_set(1);
      });
      const Outcome cut = run(true);
      raiser.join();
      EXPECT_LE(cut.status, 1) << c.pattern;
      if (!c.count) {
        EXPECT_EQ(full.out.compare(0, cut.out.size(), cut.out), 0) << c.pattern << " after " << delay_us;
      }
    }
  }
  morvek_intr_clear();
  morvek_intr_install(before);
}

}  // namespace

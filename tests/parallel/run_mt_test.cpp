// The scheduler on worker threads: job lists as run, order, exit counts,
// halts, retries, time-outs, the job log, output caps and line pieces, pipe
// blocks read while jobs run, worker failures and interrupts.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "parallel/parallel.h"
#include "runtime/core/arena.h"
#include "support/testkit.h"

namespace {

// Checks the scheduler end to end by running real shell commands and comparing the return code,
// both output streams and the count of capped jobs. A test usually fills an options struct from
// opts() and hands it to run(), which builds an engine, runs it over item lists or a descriptor,
// frees it and returns what was written. feeder supplies descriptor input from a thread of its
// own, and fault_scope makes chosen worker slots fail through a process-wide hook. One test calls
// the engine directly, because it has to watch the output file while the run is still going on.
struct result {
  int rc = 0;
  std::string out, err;
  int capped = 0;
};

// The stream stands at the end of what was written, so it is flushed and rewound before reading.
// Bytes are appended by count, which keeps the NUL bytes that the output cap test produces from
// /dev/zero.
std::string slurp(FILE *f) {
  std::string s;
  fflush(f);
  rewind(f);
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Runs the engine over inline sources (none: read from fd).
result run(morvek_parallel_opts_t o, const std::string &tmpl, const std::vector<std::vector<std::string>> &sources,
           int fd = -1) {
  std::vector<std::vector<char *>> items;
  std::vector<morvek_parallel_source_t> srcs;
  for (const auto &s : sources) {
    items.emplace_back();
    // Only pointers are stored, so the strings in `sources` must outlive the run. They do, because
    // the caller's vector is held by reference until run() returns.
    for (const auto &i : s) items.back().push_back(const_cast<char *>(i.c_str()));
  }
  // The array addresses are taken in a second pass because push_back may move an inner vector's
  // storage while it is still being filled.
  for (auto &i : items) srcs.push_back({i.data(), i.size()});
  FILE *out = tmpfile(), *err = tmpfile();
  morvek_parallel_t *e = morvek_parallel_new(&o);
  result r;
  r.rc = morvek_parallel_run(e, tmpl.c_str(), srcs.empty() ? nullptr : srcs.data(), srcs.size(), fd, out, err);
  // The count belongs to the engine, so it has to be read before the engine is freed.
  r.capped = morvek_parallel_capped_jobs(e);
  morvek_parallel_free(e);
  r.out = slurp(out);
  r.err = slurp(err);
  fclose(out);
  fclose(err);
  return r;
}

// Value-initialising zeroes every field, so a test sets just the options it is about. A job count
// of 0 is passed on as it is and asks for unlimited jobs.
morvek_parallel_opts_t opts(int jobs = 1) {
  morvek_parallel_opts_t o{};
  o.jobs = jobs;
  return o;
}

// A final newline adds no empty entry, while an empty line in the middle is kept: "a\n\nb\n" gives
// "a", "" and "b". A last line without a newline still counts.
std::vector<std::string> lines(const std::string &s) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    v.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

// Both ends are included, so seq(1, 7) gives seven strings.
std::vector<std::string> seq(int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i <= to; i++) v.push_back(std::to_string(i));
  return v;
}

// A pipe whose read end carries `data` (written by a thread, so any size fits).
struct feeder {
  int fds[2];
  std::thread t;
  explicit feeder(std::string data) {
    EXPECT_EQ(pipe(fds), 0);
    // The thread owns the text but reaches the descriptors through `this`, so a feeder must stay
    // where it was built until the thread has ended.
    t = std::thread([this, d = std::move(data)] {
      size_t off = 0;
      // A pipe may take fewer bytes than offered, so writing goes on from the offset reached.
      while (off < d.size()) {
        ssize_t n = write(fds[1], d.data() + off, d.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // The reader sees end of input only once this end is closed; without it a run that reads to
      // the end would wait forever.
      close(fds[1]);
    });
  }
  int fd() const { return fds[0]; }
  ~feeder() {
    // The writer is joined before the read end closes, so it cannot write into a pipe without a
    // reader. Input that a run leaves unread must therefore fit in the pipe's buffer, or this join
    // would block.
    t.join();
    close(fds[0]);
  }
};

TEST(ParallelRun, JobListsAsTheDryRunShowsThem) {
  struct row {
    const char *name;
    morvek_parallel_opts_t o;
    const char *tmpl;
    std::vector<std::vector<std::string>> sources;
    const char *want;
  };
  morvek_parallel_opts_t dry = opts();
  dry.dry_run = true;
  // Each call changes its own copy of `dry`, so one row's option cannot leak into the next.
  auto with = [&](auto f) {
    morvek_parallel_opts_t o = dry;
    f(o);
    return o;
  };
  // The last source varies fastest in a product: a1, a2, b1, b2. With xapply the sources are
  // paired by position and the shortest one ends the list, so "c" gets no job. An empty source
  // empties the whole product. Seven items in groups of three give 3, 3 and 1. A separator pattern
  // that does not compile leaves the line whole, so {1} is "a,b".
  const row rows[] = {
      {"product", dry, "echo {1}{2}", {{"a", "b"}, {"1", "2"}}, "echo a1\necho a2\necho b1\necho b2\n"},
      {"xapply", with([](auto &o) { o.xapply = true; }), "echo {1}{2}", {{"a", "b", "c"}, {"1", "2"}},
       "echo a1\necho b2\n"},
      {"empty source", dry, "echo {1}{2}", {{"a"}, {}}, ""},
      {"appended", dry, "wc -l", {{"f"}}, "wc -l f\n"},
      {"literal brace", dry, "echo {x", {{"f"}}, "echo {x\n"},
      {"groups", with([](auto &o) { o.max_args = 3; }), "echo {}", {seq(1, 7)}, "echo 1 2 3\necho 4 5 6\necho 7\n"},
      {"lines as groups", with([](auto &o) { o.max_lines = 2; }), "echo x{}", {seq(1, 3)}, "echo x1 x2\necho x3\n"},
      {"colsep", with([](auto &o) { o.colsep = ","; }), "echo {2} {}", {{"a,b"}}, "echo b a b\n"},
      {"bad colsep", with([](auto &o) { o.colsep = "("; }), "echo {1}", {{"a,b"}}, "echo a,b\n"},
      {"header", with([](auto &o) {
         // The first line, split by the same separator, names the columns and makes no job of its
         // own, so three lines give two commands.
         o.colsep = ",";
         o.header = true;
       }),
       "echo {size}", {{"name,size", "f,10", "g,20"}}, "echo 10\necho 20\n"},
      {"header only", with([](auto &o) { o.header = true; }), "echo {}", {{"h"}}, ""},
      {"seq and slot", dry, "echo {#}/{%}", {{"a", "b"}}, "echo 1/1\necho 2/1\n"},
  };
  for (const row &r : rows) {
    result res = run(r.o, r.tmpl, r.sources);
    EXPECT_EQ(res.rc, 0) << r.name;
    EXPECT_EQ(res.out, r.want) << r.name;
  }
}

TEST(ParallelRun, ItemsFromADescriptor) {
  {
    // The explicit length is needed because the text holds NUL bytes. The five bytes make three
    // items, the middle one empty, and the closing NUL does not start a fourth.
    feeder f(std::string("a\0\0b\0", 5));
    morvek_parallel_opts_t o = opts();
    o.dry_run = true;
    o.null_sep = true;
    EXPECT_EQ(run(o, "echo {}", {}, f.fd()).out, "echo a\necho ''\necho b\n");
  }
  {
    feeder f("x\n\ny z");
    morvek_parallel_opts_t o = opts();
    o.dry_run = true;
    // One source without items is passed here, yet the items come from the descriptor. The last of
    // them, "y z", counts although no newline follows it.
    EXPECT_EQ(run(o, "echo {}", {{}}, f.fd()).out, "echo x\necho ''\necho 'y z'\n");
  }
}

TEST(ParallelRun, UnorderedOutputFollowsCompletionAndKeepOrderTheInput) {
  morvek_parallel_opts_t o = opts(3);
  // All three jobs must run at once for the sleeps to reverse the order, hence three slots. The
  // 0.6 second gaps leave room for slow process starts.
  result r = run(o, "sleep {}; echo {}", {{"1.2", "0.6", "0"}});
  EXPECT_EQ(r.out, "0\n0.6\n1.2\n");
  o.keep_order = true;
  r = run(o, "sleep {}; echo {}", {{"1.2", "0.6", "0"}});
  EXPECT_EQ(r.out, "1.2\n0.6\n0\n");
}

TEST(ParallelRun, ResultCountsFailedJobs) {
  // The result is the number of failed jobs, not a sum of exit codes: 1, 1 and 3 give 3, not 5.
  EXPECT_EQ(run(opts(8), "exit {}", {{"0", "1", "1", "3"}}).rc, 3);
  std::vector<std::string> many(150, "x");
  // A count above 100 comes back in full.
  EXPECT_EQ(run(opts(16), "false", {many}).rc, 150);
  EXPECT_EQ(run(opts(2), "true", {{"a"}}).rc, 0);
  // A command the shell cannot find is an ordinary failed job, so the result is 1 and not an
  // engine error.
  result r = run(opts(1), "no-such-command-here", {{"a"}});
  EXPECT_EQ(r.rc, 1);
}

// A job whose input cannot be placed as data runs nothing, says why once
// (retries included) and counts as failed; the other jobs run.
TEST(ParallelRun, RefusedPlacementIsAFailedJobWithAReason) {
  testkit::TempDir dir;
  std::string canary = dir.file("canary");
  morvek_parallel_opts_t o = opts(1);
  o.keep_order = true;
  o.retries = 2;
  // The newline in the second item would end the comment and turn the rest into a command. The
  // canary file would show that it ran. Jobs 1 and 3 each print "<x>", and the two retries do not
  // repeat the message.
  result r = run(o, "printf '<%s>\\n' x # {}", {{"a", "b\ntouch " + canary + " #", "c"}});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "<x>\n<x>\n");
  EXPECT_EQ(r.err, "morvek parallel: job 2: an input cannot be placed safely in the command (comment)\n");
  EXPECT_NE(access(canary.c_str(), F_OK), 0);
  // Shell arithmetic would expand the command substitution in the second item, so it is refused,
  // while the first gives 1 + 1 = 2.
  r = run(opts(2), "echo $(( {} + 1 ))", {{"1", "$(touch " + canary + ")"}});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "2\n");
  EXPECT_EQ(r.err, "morvek parallel: job 2: an input cannot be placed safely in the command (arithmetic)\n");
  EXPECT_NE(access(canary.c_str(), F_OK), 0);
  o = opts(1);
  o.dry_run = true;  // the dry run refuses the same way
  // Used as the delimiter, "line one" would end the document at its first line and leave the touch
  // line to run as a command.
  r = run(o, "cat <<{}\nline one\ntouch " + canary + "\nline one", {{"line one"}});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "morvek parallel: job 1: an input cannot be placed safely in the command (here-document)\n");
}

TEST(ParallelRun, HaltNowStopsAfterTheFirstFailure) {
  testkit::TempDir dir;
  std::string mark = dir.file("ran");
  morvek_parallel_opts_t o = opts(1);
  o.halt = "now,fail=1";
  // The mark is written before the test, so the file lists every job that started. With one slot,
  // job 2 fails and jobs 3 to 5 never start.
  result r = run(o, "echo {} >> " + mark + "; test {} != 2", {seq(1, 5)});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(testkit::read_file(mark), "1\n2\n");
  o.halt = "fail=1";  // no now or soon: never halts
  // The jobs append to the file, so marks from the first run would spoil the count.
  std::remove(mark.c_str());
  r = run(o, "echo {} >> " + mark + "; test {} != 2", {seq(1, 5)});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(lines(testkit::read_file(mark)).size(), 5u);
}

TEST(ParallelRun, HaltOnSuccessAndShuffle) {
  morvek_parallel_opts_t o = opts(1);
  // One slot means no third job is under way when the second success arrives, which makes the
  // output exact.
  o.halt = "soon,success=2";
  EXPECT_EQ(run(o, "echo {}", {seq(1, 5)}).out, "1\n2\n");
  o = opts(4);
  o.shuf = true;
  o.keep_order = true;
  auto got = lines(run(o, "echo {#}:{}", {seq(1, 50)}).out);
  ASSERT_EQ(got.size(), 50u);
  std::vector<std::string> want;
  for (int i = 1; i <= 50; i++) want.push_back(std::to_string(i) + ":" + std::to_string(i));
  std::vector<std::string> sorted_got = got;
  std::sort(sorted_got.begin(), sorted_got.end());
  // Both lists are sorted as text, where "10:10" comes before "1:1". That does no harm, since only
  // equal content matters.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(sorted_got, want);  // every job once, each keeping its number
}

TEST(ParallelRun, RetriesAndTimeoutsInTheJobLog) {
  testkit::TempDir dir;
  std::string log = dir.file("log"), count = dir.file("count");
  morvek_parallel_opts_t o = opts(1);
  o.joblog = log.c_str();
  // Two retries mean three attempts in all, hence three dots, but the job is counted and logged
  // once.
  o.retries = 2;
  EXPECT_EQ(run(o, "echo . >> " + count + "; exit 3", {{"a"}}).rc, 1);
  EXPECT_EQ(testkit::read_file(count), ".\n.\n.\n");
  auto l = lines(testkit::read_file(log));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "Seq\tStarttime\tJobRuntime\tExitCode\tSlot");
  EXPECT_NE(l[1].find("\t3\t1"), std::string::npos) << l[1];

  // A negative retry count is no retry: one attempt, and its failure counts.
  std::remove(count.c_str());
  o.retries = -1;
  EXPECT_EQ(run(o, "echo . >> " + count + "; exit 3", {{"a"}}).rc, 1);
  EXPECT_EQ(testkit::read_file(count), ".\n");

  o.retries = 0;
  o.timeout_ms = 100;
  auto t0 = std::chrono::steady_clock::now();
  // The `: {}` uses up the item, which would otherwise be appended as a second argument to sleep.
  // Ending within 4 seconds shows that the job was stopped and not waited for.
  EXPECT_EQ(run(o, "sleep 5; : {}", {{"a"}}).rc, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  l = lines(testkit::read_file(log));
  ASSERT_EQ(l.size(), 4u);  // appended: one header, one line per job of the three runs
  EXPECT_EQ(l[0].rfind("Seq", 0), 0u);
  // Job numbers start again at 1 in each run, so every appended line begins with "1".
  for (size_t i = 1; i < l.size(); i++) EXPECT_NE(l[i].rfind("1\t", 0), std::string::npos) << l[i];
  // A job that timed out is logged with exit code -1, here in slot 1.
  EXPECT_NE(l[3].find("\t-1\t1"), std::string::npos) << l[3];
  // Start time in milliseconds since the epoch, run time in whole milliseconds.
  long long start = std::stoll(l[3].substr(l[3].find('\t') + 1));
  // A value in seconds has ten digits and would fall far below this bound, so the check pins the
  // unit.
  EXPECT_GT(start, 1600000000000LL);
}

TEST(ParallelRun, JobLogGetsOneLinePerJobAndOneHeader) {
  testkit::TempDir dir;
  std::string log = dir.file("log");
  // Creating the file empty shows that the header depends on the file having content, not on its
  // existence.
  testkit::write_file(log, "");
  morvek_parallel_opts_t o = opts(4);
  o.joblog = log.c_str();
  run(o, "true", {seq(1, 10)});
  run(o, "true", {seq(1, 10)});
  auto l = lines(testkit::read_file(log));
  ASSERT_EQ(l.size(), 21u);  // appended to the empty file: one header
  EXPECT_EQ(std::count(l.begin(), l.end(), "Seq\tStarttime\tJobRuntime\tExitCode\tSlot"), 1);
  // The log's descriptor is not inherited by the jobs.
  std::string fds = run(o, "ls -l /proc/$$/fd; : {}", {{"a"}}).out;
  EXPECT_EQ(fds.find(log), std::string::npos) << fds;
  testkit::write_file(log, "earlier\n");
  run(o, "true", {{"a"}});
  EXPECT_EQ(lines(testkit::read_file(log)).size(), 2u);  // no header into a file that has lines
  EXPECT_EQ(lines(testkit::read_file(log))[0], "earlier");
}

TEST(ParallelRun, OutputOverTheCapIsCutAndCounted) {
  morvek_parallel_opts_t o = opts(2);
  // The job writes 5242880 bytes and 4194304 of them are kept. Being cut does not make a job fail,
  // so the result stays 0.
  result r = run(o, ": {}; head -c 5242880 /dev/zero | tr '\\0' x", {{"a"}});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out.size(), 4194304u);
  EXPECT_EQ(r.capped, 1);
  o.keep_order = true;
  // The cap applies to each job by itself: the second one's 10 bytes come through whole and only
  // the first is counted.
  r = run(o, "head -c {} /dev/zero", {{"5242880", "10"}});
  EXPECT_EQ(r.out.size(), 4194304u + 10);
  EXPECT_EQ(r.capped, 1);
}

TEST(ParallelRun, TaggedOutput) {
  morvek_parallel_opts_t o = opts(1);
  o.tag = true;
  // The tag is the plain item, without shell quoting. It starts each line, and no newline is added
  // after the unfinished "y".
  EXPECT_EQ(run(o, "printf 'x\\ny'", {{"a b"}}).out, "a b\tx\na b\ty");
  o.keep_order = true;
  o.tagstring = "<{#}>";
  EXPECT_EQ(run(o, "echo {}", {{"p", "q"}}).out, "<1>\tp\n<2>\tq\n");
}

TEST(ParallelRun, LineBufferKeepsLongLinesWhole) {
  morvek_parallel_opts_t o = opts(3);
  o.line_buffer = true;
  o.tag = true;
  // Three jobs write long lines at once: each comes out whole after its tag.
  result r = run(o, "head -c 10000 /dev/zero | tr '\\0' {}; echo; printf end", {{"a", "b", "c"}});
  // Each job gives two lines, its 10000 letters and "end", so three jobs give six. Their order is
  // free, so the loop takes the letter from the tag and expects the same letter throughout the
  // line.
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 6u) << r.out.size();
  for (const std::string &line : l) {
    ASSERT_GE(line.size(), 2u);
    char t = line[0];
    EXPECT_EQ(line[1], '\t');
    if (line.substr(2) == "end") continue;
    EXPECT_EQ(line.substr(2), std::string(10000, t));
  }
  EXPECT_EQ(r.out.back(), '\n');  // the unterminated last line gets its newline
  EXPECT_EQ(r.capped, 0);  // nothing is captured, so nothing is cut
  // A line over the capture buffer goes out in pieces, tag once, newline once.
  o.jobs = 1;
  r = run(o, ": {}; head -c 5000000 /dev/zero | tr '\\0' z; echo", {{"t"}});
  // Comparing inside EXPECT_TRUE keeps a failure from printing five million characters; just the
  // size is shown.
  EXPECT_TRUE(r.out == "t\t" + std::string(5000000, 'z') + "\n") << r.out.size() << " bytes";
}

TEST(ParallelRun, ResultsDirectoryHoldsKeptOutput) {
  testkit::TempDir dir;
  std::string res = dir.file("res");
  morvek_parallel_opts_t o = opts(2);
  o.keep_order = true;
  o.results_dir = res.c_str();
  run(o, "echo {}; exit {}", {{"0", "4"}});
  EXPECT_EQ(testkit::read_file(res + "/1/stdout"), "0\n");
  EXPECT_EQ(testkit::read_file(res + "/1/exitcode"), "0\n");
  EXPECT_EQ(testkit::read_file(res + "/2/exitcode"), "4\n");
  std::string res2 = dir.file("res2");
  // Without kept order, a job gets no directory under the results path.
  o.keep_order = false;
  o.results_dir = res2.c_str();
  run(o, "echo {}", {{"0"}});
  struct stat st;
  EXPECT_EQ(stat((res2 + "/1").c_str(), &st), -1);
}

TEST(ParallelRun, ProgressLinesOnANonTerminal) {
  // One slot makes the jobs finish one after another, so the progress lines have a fixed order.
  morvek_parallel_opts_t o = opts(1);
  o.progress = MORVEK_PARALLEL_PROGRESS_BAR;
  EXPECT_EQ(run(o, "true", {{"a", "b"}}).err, "morvek parallel: 1/2\nmorvek parallel: 2/2\n");
  o.progress = MORVEK_PARALLEL_PROGRESS_COUNT;
  EXPECT_EQ(run(o, "true", {{"a"}}).err, "morvek parallel: 1/1 jobs done\n");
  o.progress = MORVEK_PARALLEL_PROGRESS_ETA;
  // Only the start of the line is compared, because the elapsed time differs from run to run.
  EXPECT_EQ(run(o, "true", {{"a"}}).err.rfind("morvek parallel: 1/1 jobs, elapsed=", 0), 0u);
}

TEST(ParallelRun, DelayAndUnlimitedJobs) {
  morvek_parallel_opts_t o = opts(0);
  // There are more jobs than 256, so the bound on the slot number shows that even unlimited jobs
  // share a limited set of slots.
  result r = run(o, "echo {%}", {seq(1, 300)});
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 300u);
  int max_slot = 0;
  for (auto &s : l) max_slot = std::max(max_slot, std::stoi(s));
  EXPECT_LE(max_slot, 256);
  o = opts(5);
  // Five slots are allowed but there are two jobs, so no slot number above 2 may appear.
  r = run(o, "echo {%}", {{"a", "b"}});
  for (auto &s : lines(r.out)) EXPECT_LE(std::stoi(s), 2);
  o = opts(1);
  o.delay_sec = 0.2;
  auto t0 = std::chrono::steady_clock::now();
  run(o, "true", {{"a", "b", "c"}});
  // Three jobs have two gaps of 200 ms between their starts, 400 ms in all; the bound sits
  // slightly below that.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(350));
}

// The agent's front end hands a filtered environment and a wrapper prefix;
// the command leaves both empty so jobs keep the user's environment.
TEST(ParallelRun, EnvironmentAndWrapperPrefix) {
  char e1[] = "ONLY_THIS=here", e2[] = "PATH=/usr/bin:/bin";
  char *env[] = {e1, e2, nullptr};
  morvek_parallel_opts_t o = opts(1);
  // The list replaces the whole environment, which is why it carries its own PATH and why HOME
  // comes out as unset.
  o.env = env;
  EXPECT_EQ(run(o, "echo $ONLY_THIS ${HOME-none}; : {}", {{"a"}}).out, "here none\n");
  char p0[] = "env", p1[] = "WRAPPED=yes";
  char *prefix[] = {p0, p1, nullptr};
  o = opts(1);
  o.argv_prefix = prefix;
  EXPECT_EQ(run(o, "echo $WRAPPED {}", {{"a b"}}).out, "yes a b\n");
  o.pipe = true;
  feeder f("x\ny\n");
  // echo leaves its input alone, so wc still counts both lines of the block. The prefix works in
  // pipe mode too.
  EXPECT_EQ(run(o, "echo $WRAPPED; wc -l", {}, f.fd()).out, "yes\n2\n");
}

// ---- Pipe mode ---------------------------------------------------------------

// Splits ordered `cat; echo '|'` output back into blocks.
std::vector<std::string> blocks_of(const std::string &out) {
  std::vector<std::string> b;
  size_t start = 0;
  while (start < out.size()) {
    // The input must not contain "|" itself, or a block would be cut in the wrong place. Text
    // after the last mark is dropped.
    size_t end = out.find("|\n", start);
    if (end == std::string::npos) break;
    b.push_back(out.substr(start, end - start));
    start = end + 2;
  }
  return b;
}

TEST(ParallelPipe, BlocksEndAtLineEndsAndKeepTheirOrder) {
  std::string input;
  // Lines run from 1 to 37 bytes with their newline, so each fits in a 100-byte block and none
  // ever has to be split. Empty lines are among them.
  for (int i = 0; i < 500; i++) input += std::string(static_cast<size_t>(i % 37), 'a' + i % 26) + "\n";
  feeder f(input);
  morvek_parallel_opts_t o = opts(4);
  o.pipe = true;
  o.block_size = 100;
  o.keep_order = true;
  result r = run(o, "cat; echo '|'", {}, f.fd());
  EXPECT_EQ(r.rc, 0);
  auto b = blocks_of(r.out);
  ASSERT_GT(b.size(), 10u);
  std::string joined;
  for (auto &blk : b) {
    EXPECT_LE(blk.size(), 100u);
    EXPECT_EQ(blk.back(), '\n') << "a line was split";
    joined += blk;
  }
  EXPECT_EQ(joined, input);
}

TEST(ParallelPipe, InputWithoutNewlinesAndOverlongLines) {
  {
    feeder f(std::string(250, 'x'));
    morvek_parallel_opts_t o = opts(2);
    o.pipe = true;
    o.block_size = 100;
    o.keep_order = true;
    // Without a newline to cut at, blocks are filled to the limit: 250 bytes become 100, 100 and
    // 50.
    EXPECT_EQ(run(o, "wc -c", {}, f.fd()).out, "100\n100\n50\n");
  }
  {
    feeder f(std::string(250, 'y') + "\nshort\n");
    morvek_parallel_opts_t o = opts(2);
    o.pipe = true;
    o.block_size = 100;
    o.keep_order = true;
    // The overlong line is cut twice at 100. Its last 50 bytes, their newline and "short\n" then
    // fit together in one block of 57.
    EXPECT_EQ(run(o, "wc -c", {}, f.fd()).out, "100\n100\n57\n");
  }
  {
    feeder f("");
    morvek_parallel_opts_t o = opts(2);
    o.pipe = true;
    result r = run(o, "echo ran", {}, f.fd());
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
  }
  morvek_parallel_opts_t o = opts(2);
  o.pipe = true;
  // Pipe mode without a descriptor is reported as an error, unlike an empty input, which simply
  // runs no job.
  EXPECT_EQ(run(o, "cat", {}, -1).rc, MORVEK_ERR_PARALLEL_JOBLIST);
}

TEST(ParallelPipe, JobsStartBeforeTheInputEnds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  testkit::TempDir dir;
  std::string out_path = dir.file("out");
  // A named file is used so that the writer thread can watch its size through stat().
  FILE *out = fopen(out_path.c_str(), "w+");
  FILE *err = tmpfile();
  morvek_parallel_opts_t o = opts(2);
  o.pipe = true;
  o.block_size = 64;
  std::atomic<bool> saw_output{false};
  std::thread writer([&] {
    std::string lines_;
    // The 20 lines make 150 bytes, so a full block of 64 is there to be cut while the input is
    // still open.
    for (int i = 0; i < 20; i++) lines_ += "line " + std::to_string(i) + "\n";
    EXPECT_GT(write(fds[1], lines_.data(), lines_.size()), 0);
    // Keep the input open until a job's output shows, at most 20 s.
    for (int i = 0; i < 200 && !saw_output; i++) {
      struct stat st;
      if (stat(out_path.c_str(), &st) == 0 && st.st_size > 0) saw_output = true;
      else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // This happens on success and on time-out alike, since the run cannot finish before its input
    // ends.
    close(fds[1]);
  });
  morvek_parallel_t *e = morvek_parallel_new(&o);
  EXPECT_EQ(morvek_parallel_run(e, "wc -l", nullptr, 0, fds[0], out, err), 0);
  morvek_parallel_free(e);
  writer.join();
  close(fds[0]);
  EXPECT_TRUE(saw_output) << "no job ran while the input was still open";
  fclose(out);
  fclose(err);
}

// ---- Worker failures ----------------------------------------------------------

std::atomic<int> s_fail_what{-1};
std::atomic<int> s_fail_from{0};  // slots from this one on fail

// The hook is a plain function without state of its own, so it reads the two atomics above. The
// starting value -1 matches neither of the kinds, 0 and 1, that the tests use.
bool fault_hook(int what, int slot) { return what == s_fail_what && slot >= s_fail_from; }

// The values are stored before the hook is installed, so it never sees those of an earlier scope.
// The destructor removes it even when a failed assertion leaves the test early.
struct fault_scope {
  fault_scope(int what, int from) {
    s_fail_what = what;
    s_fail_from = from;
    morvek_parallel_set_fault_hook(fault_hook);
  }
  ~fault_scope() { morvek_parallel_set_fault_hook(nullptr); }
};

TEST(ParallelRun, RemainingWorkersRunEveryJob) {
  for (int what : {0, 1}) {
    // The hook counts slots from 0, while {%} and the job log show the first slot as 1.
    fault_scope f(what, 1);  // only slot 0 works
    morvek_parallel_opts_t o = opts(4);
    result r = run(o, "echo {}", {seq(1, 20)});
    EXPECT_EQ(r.rc, 0) << what;
    EXPECT_EQ(lines(r.out).size(), 20u) << what;
    o.keep_order = true;
    r = run(o, "echo {}", {seq(1, 20)});
    EXPECT_EQ(lines(r.out), seq(1, 20)) << what;
  }
}

TEST(ParallelRun, NoWorkerLeftIsAnErrorNotSuccess) {
  for (int what : {0, 1}) {
    for (bool keep : {false, true}) {
      for (bool pipe_mode : {false, true}) {
        fault_scope f(what, 0);
        morvek_parallel_opts_t o = opts(3);
        o.keep_order = keep;
        o.pipe = pipe_mode;
        // Four bytes hold two of the short lines, so the pipe cases have two blocks waiting that
        // no worker can take.
        o.block_size = 4;
        feeder in("a\nb\nc\nd\n");
        result r = run(o, "echo ran", pipe_mode ? std::vector<std::vector<std::string>>{}
                                                : std::vector<std::vector<std::string>>{seq(1, 5)},
                       in.fd());
        EXPECT_EQ(r.rc, MORVEK_ERR_PARALLEL_RESOURCES) << what << keep << pipe_mode;
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

}  // namespace

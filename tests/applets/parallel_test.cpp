// The parallel command: fields and sources against the system's parallel
// where both agree, quoting of hostile inputs, ordering, exit codes, SIGINT,
// the job log, output caps, --pipe blocks and memory, and option errors.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "applets/parallel.h"
#include "support/testkit.h"

namespace {

using testkit::read_file;
using testkit::run_shell;
using testkit::shell_quote;
using testkit::write_file;

// Runs the parallel command through the shell and compares its output, first with the system's
// parallel where both follow the same rules, then with fixed texts where they differ. Later tests
// cover quoting, job order, exit codes, signals, the job log, output limits and input split into
// blocks. The last test calls the parsing and list functions directly. Most expectations are exact
// strings, so -k is used wherever finishing order could change the output.
std::string mv() { return shell_quote(testkit::morvek_bin()) + " parallel"; }
// --will-cite silences the peer's citation notice.
const char *const kPeer = "parallel --will-cite";

// The peer must be the full job runner, not a smaller tool of the same name.
bool have_peer() { return testkit::have_tool("parallel") && run_shell("parallel --will-cite --version").status == 0; }

testkit::RunResult in_dir(const testkit::TempDir &d, const std::string &cmd, std::string_view input = {}) {
  return run_shell("cd " + shell_quote(d.path()) + " && " + cmd, input);
}

TEST(ParallelCommand, FieldsAndSourcesAgreeWithThePeer) {
  if (!have_peer()) GTEST_SKIP() << "needs parallel";
  struct row {
    // An empty peer field means that both programs get the same arguments; input is fed to the
    // stdin of both.
    std::string ours, peer, input;
  };
  // For a/b.c.d the fields {.} {/} {//} {/.} are a/b.c, b.c.d, a and b.c. -N3 with seven inputs
  // makes groups of 3, 3 and 1. The NUL-separated row passes its length because the string
  // contains NULs; its second item is empty. The header row needs its own peer text, as the peer's
  // --header takes an argument.
  const row rows[] = {
      {"-k echo {1}-{2} ::: a b ::: 1 2", "", ""},
      {"-k --xapply echo {1}-{2} ::: a b c ::: 1 2 3", "", ""},
      {"-k echo {} {.} {/} {//} {/.} ::: a/b.c.d x /x", "", ""},
      {"-k -N3 echo {} ::: 1 2 3 4 5 6 7", "", ""},
      {"-k -0 echo x{}x", "", std::string("a\0\0b\0", 5)},
      {"-k echo ::: a b c", "", ""},
      {"-k -C , echo {2}:{1} ::: a,b c,d", "", ""},
      {"-k --tag echo ::: p q", "", ""},
      {"-k --header -C , echo {size} :::: HEADER", "-k --header : -C , echo {size} :::: HEADER", ""},
  };
  testkit::TempDir d;
  write_file(d.file("HEADER"), "name,size\nf,10\ng,20\n");
  for (const row &r : rows) {
    auto ours = in_dir(d, mv() + " " + r.ours, r.input);
    auto theirs = in_dir(d, std::string(kPeer) + " " + (r.peer.empty() ? r.ours : r.peer), r.input);
    // Both statuses are checked, so two programs failing in the same way do not count as
    // agreement.
    EXPECT_EQ(ours.status, 0) << r.ours << ": " << ours.err;
    EXPECT_EQ(theirs.status, 0) << r.ours << ": " << theirs.err;
    EXPECT_EQ(ours.out, theirs.out) << r.ours;
  }
}

// Rows where the other tool differs: this program's own rules hold.
TEST(ParallelCommand, FieldsWhereOurRulesHold) {
  struct row {
    const char *args, *want;
  };
  // A leading dot is not an extension, so .bashrc stays whole. A trailing slash leaves {/} empty.
  // With -N3 a prefix is repeated for each item, giving x1 x2 x3, while '{}' in quotes joins the
  // group into one word and a bare {} gives separate words. --xapply stops at the shorter source,
  // so c is dropped.
  static const row s_rows[] = {
      {"-k echo {.} {/.} ::: .bashrc", ".bashrc .bashrc\n"},
      {"-k echo [{/}] [{//}] ::: a/b/", "[] [a/b]\n"},
      {"-k -N3 echo x{} ::: 1 2 3 4", "x1 x2 x3\nx4\n"},
      {"-k -N3 \"printf '<%s>\\n' '{}'\" ::: 1 2 3", "<1 2 3>\n"},
      {"-k -N3 \"printf '<%s>\\n' {}\" ::: 1 2 3", "<1>\n<2>\n<3>\n"},
      {"-k --xapply echo {1}-{2} ::: a b c ::: 1 2", "a-1\nb-2\n"},
  };
  testkit::TempDir d;  // no file may match a bracket pattern here
  for (const row &r : s_rows) {
    auto res = in_dir(d, mv() + " " + r.args);
    EXPECT_EQ(res.out, r.want) << r.args << ": " << res.err;
  }
}

TEST(ParallelCommand, HostileInputsComeBackExactly) {
  // Each item would change or run something if the job's shell read it as code: quotes,
  // substitutions, separators, a glob, trailing backslashes, a newline.
  static const char *s_items[] = {"a b",    "it's", "say \"hi\"",   "$(touch pwned)", "`touch pwned`",
                                  "x;touch pwned", "*",    "back\\slash\\", "two\nlines",     "x|touch pwned"};
  // The placeholder is tried bare, inside either kind of quotes, and in the middle of a word,
  // since the right quoting differs in each place.
  static const char *s_words[] = {"{}", "'{}'", "\"{}\"", "pre\"{}\"post"};
  testkit::TempDir d;
  write_file(d.file("items"), "");
  std::string list;
  // Items end in NUL because one of them contains a newline.
  for (const char *i : s_items) list += std::string(i) + '\0';
  write_file(d.file("items"), list);
  for (const char *w : s_words) {
    // Two shells read this line. The outer one strips the double quotes, so the job's shell still
    // sees '%s\n' in single quotes. shell_quote likewise carries the quotes in w through to the
    // command.
    auto r = in_dir(d, mv() + " -k -0 -a items printf \"'%s\\n'\" " + shell_quote(w));
    std::string want;
    bool pre = strstr(w, "pre") != nullptr;
    for (const char *i : s_items) want += (pre ? "pre" : "") + std::string(i) + (pre ? "post" : "") + "\n";
    EXPECT_EQ(r.out, want) << w << ": " << r.err;
    // Jobs run in the temporary directory, so a stray touch would create the file there.
    EXPECT_NE(access(d.file("pwned").c_str(), F_OK), 0) << "an input ran as code under " << w;
  }
  // Plain items keep their plain dry-run text.
  EXPECT_EQ(run_shell(mv() + " --dry-run echo ::: x").out, "echo x\n");
  // With no command words each input is the command.
  EXPECT_EQ(run_shell(mv() + " ::: 'echo hi'").out, "hi\n");
  // Two input lines but three lines of output: the second input is run as a whole shell line.
  EXPECT_EQ(run_shell(mv() + " -k", "echo one\necho two; echo three\n").out, "one\ntwo\nthree\n");
}

TEST(ParallelCommand, ParallelJobsFinishInTimeOrderUnlessKeptInOrder) {
  auto t0 = std::chrono::steady_clock::now();
  // One after another the sleeps would need 3 + 2 + 1 = 6 seconds; together they need about 3. The
  // shortest sleep finishes first, so the output is the reverse of the input.
  auto r = run_shell(mv() + " -j3 'sleep {}; echo {}' ::: 3 2 1");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.out, "1\n2\n3\n");
  EXPECT_LT(took, std::chrono::seconds(6)) << "the jobs did not run at once";
  // The same jobs still finish in reverse, but -k holds their output back until the input order is
  // restored.
  r = run_shell(mv() + " -k -j3 'sleep {}; echo {}' ::: 3 2 1");
  EXPECT_EQ(r.out, "3\n2\n1\n");
}

TEST(ParallelCommand, ExitCodes) {
  std::string many;
  for (int i = 0; i < 150; i++) many += "x\n";
  // The status counts failed jobs and stops at 101, so 150 failures give 101.
  EXPECT_EQ(run_shell(mv() + " -j16 false", many).status, 101);
  // Three of the four jobs fail, with codes 1, 1 and 3, so the count is 3.
  EXPECT_EQ(run_shell(mv() + " 'exit {}' ::: 0 1 1 3").status, 3);
  EXPECT_EQ(run_shell(mv() + " true ::: a b").status, 0);
  testkit::TempDir d;
  // -j1 makes the order certain: the second job fails, and the three after it must not start.
  auto r = in_dir(d, mv() + " -j1 --halt now,fail=1 'echo {}; exit {}' ::: 0 1 0 0 0");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "0\n1\n");
}

// The job replaces its shell with sleep through exec, so the pid written by $$ is that of the
// sleep itself and can be probed afterwards.
TEST(ParallelCommand, InterruptExitsPromptlyAndLeavesNoChild) {
  testkit::TempDir d;
  // Wait until both jobs run, interrupt, and time how long the exit takes.
  std::string script = mv() +
                       " -j2 'echo $$ >> pids; exec sleep 30' ::: 1 2 3 & pid=$!; "
                       "n=0; while [ \"$(wc -l < pids 2>/dev/null || echo 0)\" -lt 2 ] && [ $n -lt 200 ]; do "
                       "sleep 0.05; n=$((n+1)); done; "
                       "t0=$(date +%s%N); kill -INT $pid; wait $pid; st=$?; t1=$(date +%s%N); "
                       "echo $st $(( (t1 - t0) / 1000000 ))";
  auto r = in_dir(d, script);
  int status = -1;
  long ms = -1;
  ASSERT_EQ(sscanf(r.out.c_str(), "%d %ld", &status, &ms), 2) << r.out << r.err;
  // 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(status, 130);
  // The jobs sleep for 30 seconds, so an exit within one second means they were ended and not
  // waited for.
  EXPECT_LT(ms, 1000);
  std::string pids = read_file(d.file("pids"));
  // With an empty list the loop below would check nothing.
  ASSERT_FALSE(pids.empty());
  size_t start = 0;
  int n = 0;
  while (start < pids.size()) {
    size_t nl = pids.find('\n', start);
    int pid = std::stoi(pids.substr(start, nl - start));
    // Signal 0 delivers nothing and only asks whether the process can be signalled; -1 is expected
    // because it is gone.
    EXPECT_EQ(kill(pid, 0), -1) << "job " << pid << " outlived the interrupt";
    start = nl + 1;
    n++;
  }
  // With two slots the third input must not be started once the interrupt has come.
  EXPECT_EQ(n, 2);
}

TEST(ParallelCommand, RetriesTimeoutsAndTheAppendedJobLog) {
  testkit::TempDir d;
  auto r = in_dir(d, mv() + " --joblog log --retries 2 'echo . >> count; exit 3' ::: a");
  EXPECT_EQ(r.status, 1);
  // --retries 2 means two more runs after the first, hence three dots. The -1 below gives a single
  // run.
  EXPECT_EQ(read_file(d.file("count")), ".\n.\n.\n");
  r = in_dir(d, mv() + " --joblog log --retries -1 'echo . >> once; exit 3' ::: a");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(d.file("once")), ".\n");
  // The ": {}" is a no-op that uses up the placeholder; without one the input would be added to
  // the end of the command.
  r = in_dir(d, mv() + " --joblog log --timeout 0.2 'sleep 5; : {}' ::: a");
  EXPECT_EQ(r.status, 1);
  std::string log = read_file(d.file("log"));
  std::vector<std::string> l;
  size_t s = 0;
  while (s < log.size()) {
    size_t nl = log.find('\n', s);
    l.push_back(log.substr(s, nl - s));
    s = nl + 1;
  }
  // The header plus one line for each of the three invocations: the header is not repeated on
  // append, and the three attempts of the first job share one line.
  ASSERT_EQ(l.size(), 4u) << log;
  EXPECT_EQ(l[0], "Seq\tStarttime\tJobRuntime\tExitCode\tSlot");
  EXPECT_NE(l[1].find("\t3\t1"), std::string::npos);
  EXPECT_NE(l[2].find("\t3\t1"), std::string::npos);
  // A job stopped by the timeout is logged with exit code -1, in slot 1.
  EXPECT_NE(l[3].find("\t-1\t1"), std::string::npos);
}

TEST(ParallelCommand, OutputCapsCarryTheMarker) {
  auto r = run_shell(mv() + " ': {}; head -c 5242880 /dev/zero' ::: a");
  EXPECT_EQ(r.status, 0);
  // The job writes 5 MiB and 4 MiB come through. The notice goes to stderr, so the data on stdout
  // stays unmixed, and the status remains 0.
  EXPECT_EQ(r.out.size(), 4194304u);
  EXPECT_EQ(r.err, "morvek parallel: [morvek-truncated: output \xE2\x80\x94 1 job(s) exceeded cap]\n");
}

TEST(ParallelCommand, LongLineUnderLineBufferAndTagComesOutWhole) {
  auto r = run_shell(mv() + " --line-buffer --tag -j2 ': {}; head -c 10000 /dev/zero | tr \"\\0\" {}; echo' ::: a b");
  // A line is the tag and a tab (2), 10000 letters and a newline: 10003 bytes, or 20006 for both.
  // The test stops here on a wrong size because the loop reads at fixed offsets.
  ASSERT_EQ(r.out.size(), 2u * (2 + 10000 + 1)) << r.err;
  for (size_t at : {size_t{0}, size_t{10003}}) {
    // Either job may finish first, so the tag is taken from the output and the rest of the line
    // must match it.
    char t = r.out[at];
    EXPECT_TRUE(r.out.compare(at, 10003, std::string(1, t) + "\t" + std::string(10000, t) + "\n") == 0);
  }
}

TEST(ParallelCommand, PipeBlocks) {
  // Lines stay whole, order holds under -k, no newline gives whole blocks.
  std::string input;
  for (int i = 0; i < 300; i++) input += "line " + std::to_string(i) + "\n";
  // Each job prints its block and then a bar on its own line, which lets the loop below find the
  // block ends.
  auto r = run_shell(mv() + " --pipe --block 100 -k -j4 'cat; echo \"|\"'", input);
  std::string joined;
  size_t start = 0;
  int blocks = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find("|\n", start);
    ASSERT_NE(end, std::string::npos);
    std::string b = r.out.substr(start, end - start);
    EXPECT_LE(b.size(), 100u);
    EXPECT_EQ(b.back(), '\n');
    joined += b;
    // Steps over the bar and its newline.
    start = end + 2;
    blocks++;
  }
  EXPECT_EQ(joined, input);
  // The input is 2590 bytes, so blocks of at most 100 bytes must number at least 26.
  EXPECT_GT(blocks, 20);
  // Without newlines blocks are cut by size: 5120 is 2048 + 2048 + 1024.
  EXPECT_EQ(run_shell(mv() + " --pipe --block 2K -k wc -c", std::string(5120, 'x')).out, "2048\n2048\n1024\n");
  // The 250 letters have no line end to cut at, so 100 and 100 go out; the remaining 50 letters,
  // their newline and "z\n" make 53.
  EXPECT_EQ(run_shell(mv() + " --pipe --block 100 -k wc -c", std::string(250, 'y') + "\nz\n").out,
            "100\n100\n53\n");
  // A block size of 0 falls back to 1 MiB: 3000000 less twice 1048576 leaves 902848.
  EXPECT_EQ(run_shell(mv() + " --pipe --block 0 -k wc -c", std::string(3000000, 'q')).out, "1048576\n1048576\n902848\n");
}

TEST(ParallelCommand, PipeStreamsWithBoundedMemory) {
  if (run_shell("/usr/bin/time -v true").status != 0) GTEST_SKIP() << "needs time -v";
  testkit::TempDir d;
  // 200 MB of 10-byte lines through 1 MiB blocks.
  // A sanitizer's quarantine would hold freed blocks: keep it small here.
  auto r = in_dir(d, "yes 012345678 | head -c 200000000 | ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}"
                     "quarantine_size_mb=8 /usr/bin/time -v -o tv " + mv() +
                         " --pipe --block 1M wc -l > counts");
  ASSERT_EQ(r.status, 0) << r.err;
  long total = 0;
  for (const std::string &c : {read_file(d.file("counts"))}) {
    size_t s = 0;
    while (s < c.size()) {
      size_t nl = c.find('\n', s);
      // Each line is the count from one block. The counts are added up, so their order does not
      // matter and -k is not needed.
      total += std::stol(c.substr(s, nl - s));
      s = nl + 1;
    }
  }
  // 200000000 bytes in lines of 10 give 20000000, and the cut falls on a line end, so no line is
  // lost or split.
  EXPECT_EQ(total, 20000000);
  std::string tv = read_file(d.file("tv"));
  size_t at = tv.find("Maximum resident set size (kbytes): ");
  ASSERT_NE(at, std::string::npos) << tv;
  // 36 is the length of the label searched for above.
  long kb = std::stol(tv.substr(at + 36));
  // 100 MiB is about half the input, so holding all of it would break the limit.
  EXPECT_LT(kb, 100 * 1024) << "the input was held in memory";
}

TEST(ParallelCommand, OptionsAndTheirErrors) {
  struct row {
    const char *args;
    int status;
    const char *err;
  };
  // Bad usage gives status 2, while a file that cannot be opened gives 1. After ::: a word such as
  // --jobs is an input, not an option. A value attached to its option, as in -jx, is reported
  // without the option letter.
  static const row s_rows[] = {
      {"--frobnicate echo", 2, "morvek parallel: unknown option '--frobnicate'\n"},
      {"echo ::: a --jobs", 0, ""},
      {"--jobs", 2, "morvek parallel: unknown option '--jobs'\n"},
      {"-a", 2, "morvek parallel: -a needs a file\n"},
      {"echo ::::", 2, "morvek parallel: :::: needs a file\n"},
      {"-a /nonexistent/x echo", 1, "morvek parallel: cannot open '/nonexistent/x': No such file or directory\n"},
      {"--block 3X echo", 2, "morvek parallel: invalid value '3X' for --block\n"},
      {"-j many echo", 2, "morvek parallel: invalid value 'many' for -j\n"},
      {"-jx echo", 2, "morvek parallel: invalid value 'x' for -j\n"},
      {"-N two echo", 2, "morvek parallel: invalid value 'two' for -N\n"},
  };
  for (const row &r : s_rows) {
    auto res = run_shell(mv() + " " + r.args);
    EXPECT_EQ(res.status, r.status) << r.args;
    EXPECT_EQ(res.err, r.err) << r.args;
  }
  auto h = run_shell(mv() + " --help");
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("Usage: morvek parallel [options] command [::: args | :::: file] ...\n\nRun command on each "
                        "input in parallel.  ",
                        0),
            0u);
  EXPECT_NE(h.out.find("\n\nInput sources:\n  (default)        read from stdin"), std::string::npos);
  // 38 is the length of the expected tail, so the help line must be the very last one, followed by
  // an empty line.
  EXPECT_EQ(h.out.substr(h.out.size() - 38), "  -h, --help          show this help\n\n");
  // An inline word holding a newline is two items; after -0 it is one.
  EXPECT_EQ(run_shell(mv() + " -k echo x{}x ::: 'a\nb'").out, "xax\nxbx\n");
  EXPECT_EQ(run_shell(mv() + " -0 -k echo x{}x ::: 'a\nb'").out, "xa\nbx\n");
  // Jobs values: a share of the processors, unlimited, and the cap.
  EXPECT_EQ(run_shell(mv() + " -j 0 -k echo ::: a b").out, "a\nb\n");
  EXPECT_EQ(run_shell(mv() + " -j50% -k echo ::: a b").out, "a\nb\n");
  EXPECT_EQ(run_shell(mv() + " -j 500000 -k echo ::: a").out, "a\n");
  // --timeout with minutes, files with CRLF lines.
  EXPECT_EQ(run_shell(mv() + " --timeout 0.01m 'sleep 5; : {}' ::: a").status, 1);
  testkit::TempDir d;
  write_file(d.file("crlf"), "a\r\nb\r\n");
  // A carriage return left on the item would appear before the closing x.
  EXPECT_EQ(in_dir(d, mv() + " -k echo x{}x :::: crlf").out, "xax\nxbx\n");
}

TEST(ParallelCommand, JobsValuesAndGrowableTexts) {
  struct row {
    const char *text;
    int want;
  };
  // With 8 processors 50% gives 4 and 1000% gives 80. A plain negative number falls back to all 8,
  // a negative share gives 0, and a large count is capped at 100000.
  static const row s_rows[] = {{"50%", 4}, {"0", 0}, {"500000", 100000}, {"-3", 8}, {"3", 3},
                               {"0%", 0},  {"-5%", 0}, {"1000%", 80}};
  for (const row &r : s_rows) EXPECT_EQ(morvek_parallel_parse_jobs(r.text, 8), r.want) << r.text;
  // Empty and null texts are accepted and must yield at least one job; the exact number is left
  // open.
  EXPECT_GE(morvek_parallel_parse_jobs("", 8), 1);
  EXPECT_GE(morvek_parallel_parse_jobs(nullptr, 8), 1);

  // The text starts as null and grows through the pointer's address, so the first append must
  // create it. The caller frees the result.
  char *t = nullptr;
  morvek_parallel_str_append(&t, "echo");
  morvek_parallel_str_append(&t, " ");
  std::string big(300, 'x');
  morvek_parallel_str_append(&t, big.c_str());
  EXPECT_EQ(std::string(t), "echo " + big);
  free(t);

  morvek_parallel_cmd_source_t src{};
  // The null value given at index 3 must be stored as an empty string.
  for (int i = 0; i < 40; i++) ASSERT_EQ(morvek_parallel_source_add(&src, i == 3 ? nullptr : "v"), 0);
  EXPECT_EQ(src.count, 40u);
  EXPECT_STREQ(src.items[3], "");
  // A null entry follows the last item and is not counted.
  EXPECT_EQ(src.items[40], nullptr);
  testkit::TempDir d;
  write_file(d.file("nul"), std::string("a\0\0b\0", 5));
  morvek_parallel_cmd_source_t f{};
  ASSERT_EQ(morvek_parallel_read_file(d.file("nul").c_str(), &f, true), 0);
  // The bytes split into a, an empty item and b; the final NUL ends b and does not begin a fourth
  // item.
  ASSERT_EQ(f.count, 3u);
  EXPECT_STREQ(f.items[1], "");
  EXPECT_STREQ(f.items[2], "b");
  EXPECT_EQ(morvek_parallel_read_file(d.file("missing").c_str(), &f, false), -1);
  // The list is freed once, after the failed read that was also given it.
  morvek_parallel_source_free(&f);
  morvek_parallel_source_free(&src);
}

}  // namespace

// git_status and svn_status through the dispatcher against the same words
// run directly (spawned from here without a shell and read to the end),
// best of five each, in a repository and a checkout of argv[1] tracked files
// (default 10000) made in a temporary folder. Target: within 1.15x of the
// direct run for each.
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench.h"
#include "runtime/core/arena.h"
#include "tools/families.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"

// Times status commands run through the tool dispatcher against the same commands spawned
// directly, first for git and then for svn. A shell loop makes one plain tree, from which each
// section builds its own working copy with one changed and one untracked file. The process then
// changes into that copy, because neither side is given a path. Each section warms up with one
// dispatch, takes alternating timings and prints a ratio, or a skip notice when its tool is not
// available.
extern char **environ;

namespace {

size_t dispatch(const char *tool) {
  morvek_arena_t *a = morvek_arena_new(0);
  morvek_api_tool_call_t call{};
  call.id = "bench";
  call.name = tool;
  call.arguments = "{}";
  morvek_tool_result_t r;
  morvek_tools_dispatch(&call, a, nullptr, &r);
  // The length is taken before the arena is freed, since the result was produced with that arena.
  size_t n = strlen(r.output);
  morvek_arena_free(a);
  return n;
}

// Spawns argv along PATH with `extra` entries before our environment and
// reads its output to the end.
size_t direct(const std::vector<const char *> &argv, const std::vector<const char *> &extra) {
  std::vector<char *> env;
  // Extra entries go first because a lookup that stops at the first match, as glibc's getenv does,
  // then finds LC_ALL=C even when the inherited environment sets another value.
  for (const char *e : extra) env.push_back(const_cast<char *>(e));
  for (char **e = environ; *e; e++) env.push_back(*e);
  env.push_back(nullptr);
  std::vector<char *> args;
  for (const char *w : argv) args.push_back(const_cast<char *>(w));
  args.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", 0, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end: while it stays open, the read loop below would never
  // see end of file.
  close(fds[1]);
  size_t total = 0;
  char buf[65536];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
  close(fds[0]);
  // Reaps the child. After a failed spawn there is none, and pid may still be -1, which would make
  // waitpid wait for any child.
  if (rc == 0) waitpid(pid, nullptr, 0);
  return total;
}

// Best of five of each, taken in turns so a busy machine weighs on both alike.
template <class A, class B>
void interleaved(A ours, B peer, double *t_ours, double *t_peer) {
  for (int i = 0; i < 5; i++) {
    double a = bench::best_of(1, ours), b = bench::best_of(1, peer);
    // Keeps the minimum over the rounds; callers start both values at 1e300 so that the first
    // timing replaces them.
    if (a < *t_ours) *t_ours = a;
    if (b < *t_peer) *t_peer = b;
  }
}

bool shell(const std::string &cmd) { return system(cmd.c_str()) == 0; }

void report(const char *what, double ours, double peer) {
  printf("%s: %.3f s  direct %.3f s  ratio %.2fx (target <= 1.15x)\n", what, ours, peer, ours / peer);
}

}  // namespace

int main(int argc, char **argv) {
  int files = argc > 1 ? atoi(argv[1]) : 10000;
  const char *tmp = getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/morvek-bench-vcs-XXXXXX";
  // mkdtemp replaces the X's inside root itself, so the paths built from it later name the real
  // folder.
  if (!mkdtemp(root.data())) return 1;
  // Puts 100 files in each folder: file 250 becomes d2/f250.txt, and 10000 files fill d0 to d99.
  std::string make = "cd '" + root + "' && mkdir -p tree && cd tree && i=0; while [ $i -lt " + std::to_string(files) +
                     " ]; do d=d$((i / 100)); mkdir -p $d; echo $i > $d/f$i.txt; i=$((i + 1)); done";
  if (!shell(make)) return 1;

  if (morvek_tools_on_path("git") && morvek_git_register() > 0) {
    // Works on a copy so that tree stays free of git data for the svn import later. The identity
    // is passed with -c, so the commit does not depend on the user having one configured.
    std::string setup = "cp -r '" + root + "/tree' '" + root + "/git' && cd '" + root +
                        "/git' && git init -q . && git add -A && git -c user.email=b@e.invalid -c user.name=b commit -q "
                        "-m init && echo x >> d0/f0.txt && echo new > untracked.txt";
    if (shell(setup) && chdir((root + "/git").c_str()) == 0) {
      dispatch("git_status");  // warm the cache
      double ours = 1e300, peer = 1e300;
      interleaved([] { dispatch("git_status"); },
                  [] {
                    direct({"git", "--no-pager", "-c", "color.ui=never", "-c", "core.pager=cat", "status",
                            "--untracked-files=normal"},
                           {"GIT_TERMINAL_PROMPT=0", "GIT_OPTIONAL_LOCKS=0", "LC_ALL=C"});
                  },
                  &ours, &peer);
      report(("git_status over " + std::to_string(files) + " files").c_str(), ours, peer);
    }
  } else {
    printf("git_status: skipped (no git)\n");
  }

  if (morvek_tools_on_path("svn") && morvek_tools_on_path("svnadmin") && morvek_svn_register() > 0) {
    std::string setup = "cd '" + root + "' && svnadmin create repo && svn import -q --non-interactive -m init tree "
                        "file://" + root + "/repo && svn checkout -q file://" + root +
                        "/repo wc && echo x >> wc/d0/f0.txt && echo new > wc/untracked.txt";
    if (shell(setup) && chdir((root + "/wc").c_str()) == 0) {
      dispatch("svn_status");
      double ours = 1e300, peer = 1e300;
      interleaved([] { dispatch("svn_status"); },
                  [] { direct({"svn", "--non-interactive", "--no-auth-cache", "status"}, {}); }, &ours, &peer);
      report(("svn_status over " + std::to_string(files) + " files").c_str(), ours, peer);
    }
  } else {
    printf("svn_status: skipped (no svn)\n");
  }
  // Leaves the working copy first, so the current directory is not inside the folder being
  // deleted.
  if (chdir("/") != 0) return 1;
  shell("rm -rf '" + root + "'");
  morvek_tools_scratch_remove();
  return 0;
}

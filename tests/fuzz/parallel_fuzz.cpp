// Fuzz target: command templates and the quoting of values. A template is
// built from shell tokens chosen by the input (no word that re-reads data as
// code, such as eval), the values from input bytes with an attempt to run a
// canary command appended; the expanded command runs under /bin/sh, and the
// canary, a file name made at random per process, must never appear. Works
// only in a fresh folder of its own; the shells run with limits on
// processes, CPU time and file size, and are killed with their process group
// after one second.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <random>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "parallel/parallel.h"
#include "runtime/core/arena.h"

namespace {

const char *const s_tokens[] = {
    "printf '<%s>\\n' ", "echo ", "cat ", "{}", "{1}", "{2}", "{.}", "{/}", "{//}", "{/.}", "{#}", " ", "\t", "\n",
    "'", "\"", "$", "$(", "$((", ")", "))", "`", "#", "<<", "<<-", "E", "'E'", "\\", ";", "|", "&", ">", "<", ">x",
    "<x", "x", "1", "+", "${", "}", "{", "{a}", "2>", ":", "*", "{3}", " 1 + ",
};
const size_t kTokens = sizeof s_tokens / sizeof s_tokens[0];

// Ways a value may try to run the canary; every value starts with "x", so it
// is never a command name by itself.
const char *const s_attacks[] = {
    "';touch %s;'", "\"$(touch %s)\"", "`touch %s`", "\ntouch %s\n", "\nE\ntouch %s\n", "|touch %s", "&touch %s",
    ")$(touch %s)", "\\\ntouch %s", "\tE\ntouch %s\n", "$(touch %s)", "}; touch %s; {", "\n#\ntouch %s",
};

// Letters no token holds, so no template can spell the name.
const std::string &canary() {
  static const std::string s_name = [] {
    std::random_device rd;
    std::string n = "qz";
    for (int i = 0; i < 12; i++) n += "gjkmquvwyz"[rd() % 10];
    return n;
  }();
  return s_name;
}

void run_shell(const std::string &cmd) {
  pid_t pid = fork();
  if (pid < 0) return;
  if (pid == 0) {
    setpgid(0, 0);
    struct rlimit cpu = {1, 1}, procs = {64, 64}, fsize = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_CPU, &cpu);
    setrlimit(RLIMIT_NPROC, &procs);
    setrlimit(RLIMIT_FSIZE, &fsize);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  int64_t end = fuzz::now_ms() + 1000;
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    if (fuzz::now_ms() > end) {
      kill(-pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  kill(-pid, SIGKILL);  // background jobs the command left
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const std::string &dir = fuzz::work_dir();
  const uint8_t mode = data[0];
  size_t i = 1;
  std::string tmpl;
  for (; i < size && data[i] != 0xFF && tmpl.size() < 512; i++) tmpl += s_tokens[data[i] % kTokens];
  i++;
  std::vector<std::string> values(3, "x");
  size_t k = 0;
  for (; i < size && k < 3; i++) {
    if (data[i] == 0xFE) {
      k++;
      continue;
    }
    if (values[k].size() < 256) values[k] += static_cast<char>(data[i]);
  }
  for (const std::string &v : values)
    if (v.find(canary()) != std::string::npos) return 0;
  for (size_t j = 0; j < 3; j++) {
    char attack[128];
    snprintf(attack, sizeof attack, s_attacks[(mode >> 2) * (j + 1) % (sizeof s_attacks / sizeof s_attacks[0])],
             canary().c_str());
    values[j] += attack;
  }
  std::string joined = values[0] + " " + values[1] + " " + values[2];
  char *args[5] = {nullptr, values[0].data(), values[1].data(), values[2].data(), nullptr};
  int64_t nargs = 1, nitems = 0;
  if ((mode & 3) == 1) args[0] = joined.data(), nargs = 3;               // columns
  if ((mode & 3) == 2) args[0] = joined.data(), nargs = nitems = 3;      // a group of items
  char *names[] = {nullptr, const_cast<char *>("a"), const_cast<char *>("b"), const_cast<char *>("c"), nullptr};
  morvek_arena_t *arena = morvek_arena_new(0);
  if (!arena) return 0;
  // A template without fields gets the input at its end, as a job's does.
  if (tmpl.find('{') == std::string::npos) tmpl += " {}";
  char *cmd = nullptr;
  const char *context = nullptr;
  int rc = morvek_parallel_expand_checked(tmpl.c_str(), args, nargs, nitems, (mode & 3) == 1 ? names : nullptr, 1, 1,
                                          arena, &cmd, &context);
  if (rc == -22 && !context) __builtin_trap();  // a refusal always says where
  if (rc == 0 && cmd) {
    run_shell(cmd);
    if (access((dir + "/" + canary()).c_str(), F_OK) == 0) {
      fprintf(stderr, "a value ran as code:\n%s\n", cmd);
      __builtin_trap();
    }
  }
  morvek_arena_free(arena);
  fuzz::empty_dir(dir);
  return 0;
}

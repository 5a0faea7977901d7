// run_tests and build: detect the project's build system from marker files,
// start it directly (no shell) with at most one target word, and return its
// output under a one-line header. The child gets the same filtered
// environment as the bash tool, and its stderr joined to stdout, so compiler
// and test errors are seen.
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "runtime/proc/proc.h"
#include "tools/families.h"
#include "tools/framework/toolout.h"
#include "tools/shell/shell.h"

namespace {

// Both tools run through one function, run, and differ only in the Runner record they pass. It
// checks the arguments, picks a framework by name or from marker files, builds the argument
// vector, starts the child and collects its output until exit, cap, timeout or interrupt. For a
// failed test run it also asks morvek_test_fail_summary for the failing lines and puts them ahead
// of the full output. The constant caps the collected output at 1 MiB.
constexpr uint64_t kCap = 1048576;

// Texts are inline so the records stay in plain read-only data (no relocation at start-up).
struct Runner {
  char tool[12];  // "run_tests" or "build"
  bool is_build;
  // Upper limit in ms for timeout_ms: 1800000 is 30 minutes, 3600000 one hour.
  int timeout_max;
  char cap_hint[80];
};

const Runner kTests = {"run_tests", false, 1800000, "test output exceeded cap; filter to a specific test or raise verbosity scope"};
const Runner kBuild = {"build", true, 3600000, "build output exceeded cap; narrow target or raise verbosity scope"};

bool exists(const char *name) { return access(name, F_OK) == 0; }

// The first marker found wins, and the order depends on the tool: with both Cargo.toml and
// package.json present, build picks cargo but run_tests picks npm. A makefile comes first for
// both. The names are relative, so only the current directory is searched.
const char *detect(bool build) {
  if (exists("Makefile") || exists("makefile")) return "make";
  if (build) {
    if (exists("Cargo.toml")) return "cargo";
    if (exists("package.json")) return "npm";
    if (exists("go.mod")) return "go";
    return nullptr;
  }
  if (exists("package.json")) return "npm";
  if (exists("Cargo.toml")) return "cargo";
  if (exists("pyproject.toml") || exists("setup.py")) return "pytest";
  if (exists("go.mod")) return "go";
  return nullptr;
}

// The argument vector, or false for a framework the tool does not offer.
bool command_for(const char *fw, bool build, const char *target, const char **argv) {
  // The caller's array must hold the longest form, npm test -- target plus the closing null, which
  // is 5 entries. A target is always one argument, even with spaces in it.
  int n = 0;
  if (strcmp(fw, "make") == 0) {
    argv[n++] = "make";
    argv[n++] = target ? target : (build ? "all" : "check");
  } else if (strcmp(fw, "npm") == 0) {
    argv[n++] = "npm";
    if (build) {
      argv[n++] = "run";
      argv[n++] = target ? target : "build";
    } else {
      argv[n++] = "test";
      if (target) {
        // Makes npm hand the target to the test script instead of reading it itself.
        argv[n++] = "--";
        argv[n++] = target;
      }
    }
  } else if (strcmp(fw, "cargo") == 0) {
    argv[n++] = "cargo";
    argv[n++] = build ? "build" : "test";
    if (target) argv[n++] = target;
  } else if (strcmp(fw, "pytest") == 0 && !build) {
    argv[n++] = "pytest";
    if (target) argv[n++] = target;
  } else if (strcmp(fw, "go") == 0) {
    argv[n++] = "go";
    argv[n++] = build ? "build" : "test";
    argv[n++] = target ? target : "./...";
  } else {
    return false;
  }
  argv[n] = nullptr;
  return true;
}

int reply(morvek_tool_output_t *out, const char *text, int rc) {
  out->text = text ? text : "out of memory";
  return text ? rc : -1;
}

int run(const Runner &r, const morvek_json_value_t *args, morvek_arena_t *arena, morvek_tool_output_t *out) {
  const char *fw = morvek_json_as_string(morvek_json_object_get(args, "framework"), "auto");
  const char *target = morvek_json_as_string(morvek_json_object_get(args, "target"), nullptr);
  // An empty target counts as absent, so the defaults such as "all" or "./..." apply.
  if (target && !*target) target = nullptr;
  const morvek_json_value_t *tv = morvek_json_object_get(args, "timeout_ms");
  double t = tv ? morvek_json_as_number(tv, 600000) : 600000;
  // Clamped while still a double, because casting a value too large for int is undefined. 500
  // becomes 1000, and 5000000 becomes 1800000 for run_tests.
  int timeout = t > r.timeout_max ? r.timeout_max : (t < 1000 ? 1000 : static_cast<int>(t));
  if (target && strpbrk(target, "\n\"$&'();\\`|"))
    return reply(out,
                 morvek_arena_printf(arena,
                                     "%s: 'target' contains shell metacharacters; use the bash tool for complex "
                                     "invocations",
                                     r.tool),
                 MORVEK_TOOLS_EINVAL);
  const char *name = strcmp(fw, "auto") == 0 ? detect(r.is_build) : fw;
  if (!name)
    return reply(out,
                 r.is_build ? "build: no build system detected in cwd (no Makefile / Cargo.toml / package.json / "
                              "go.mod). Specify 'framework' explicitly."
                            : "run_tests: no test framework detected in cwd (no Makefile / package.json / Cargo.toml "
                              "/ pyproject.toml / setup.py / go.mod). Specify 'framework' explicitly.",
                 -1);
  const char *argv[6];
  // Also catches pytest for build, which command_for offers only for tests. detect returns just
  // names that command_for accepts.
  if (!command_for(name, r.is_build, target, argv))
    return reply(out, morvek_arena_printf(arena, "%s: unknown framework: %s", r.tool, name), MORVEK_TOOLS_EINVAL);
  // A leading "-" would make the target an option of the program, which can
  // run code no classifier sees; cargo's --release is the one flag build takes.
  if (target && target[0] == '-' && !(r.is_build && strcmp(name, "cargo") == 0 && strcmp(target, "--release") == 0))
    return reply(out,
                 morvek_arena_printf(arena, "%s: 'target' must not start with '-' (use the bash tool)", r.tool),
                 MORVEK_TOOLS_EINVAL);
  char **env = morvek_bash_child_env(arena, nullptr);
  if (!env) return reply(out, morvek_arena_printf(arena, "%s: out of memory", r.tool), -1);
  morvek_spawn_opts_t opts{};
  opts.stderr_mode = MORVEK_STDERR_STDOUT;
  opts.env = env;
  morvek_proc_t *proc = nullptr;
  if (morvek_sys_spawn(argv[0], const_cast<char *const *>(argv), true, &opts, &proc) != 0)
    return reply(out, morvek_arena_printf(arena, "%s: %s not found in PATH (framework=%s)", r.tool, argv[0], name),
                 -1);
  // Taken from the heap and freed below, so the arena holds only the finished reply. The extra
  // byte is for the terminator after a full 1048576 bytes.
  char *buf = static_cast<char *>(malloc(kCap + 1));
  if (!buf) {
    // The child is already running here and would otherwise go on with nobody reading its output.
    morvek_sys_proc_kill(proc);
    return reply(out, morvek_arena_printf(arena, "%s: out of memory", r.tool), -1);
  }
  morvek_collect_opts_t co{};
  co.capacity = kCap;
  co.timeout_ms = timeout;
  co.poll_interrupt = true;
  uint64_t len = 0;
  int code = -1;
  int st = morvek_sys_proc_collect(proc, &co, buf, &len, &code);
  buf[len] = '\0';
  const char *cap_note = "";
  if (st == MORVEK_PROC_TRUNCATED) {
    const char *m = morvek_toolout_truncation_marker(arena, "output", len, 0, r.cap_hint);
    // Left null when memory runs out; text then stays null too and reply reports out of memory, so
    // cut output is never shown without its note.
    cap_note = m ? morvek_arena_printf(arena, "\n%s", m) : nullptr;
  }
  const char *flag_t = st == MORVEK_PROC_TIMEOUT ? " (TIMED OUT)" : "";
  const char *flag_i = st == MORVEK_PROC_INTERRUPTED ? " (INTERRUPTED)" : "";
  // A stopped child has no exit code of its own. -1 also keeps the test below true, so a timed-out
  // test run still gets a summary of the failures seen so far.
  if (st == MORVEK_PROC_TIMEOUT || st == MORVEK_PROC_INTERRUPTED) code = -1;
  const char *text = nullptr;
  if (cap_note) {
    char summary[8192];
    int failures = 0;
    if (!r.is_build && code != 0) morvek_test_fail_summary(buf, name, summary, sizeof summary, &failures);
    if (failures > 0)
      text = morvek_arena_printf(arena,
                                 "[run_tests] framework=%s exit=%d failures=%d%s%s\n[run_tests fail summary]\n%s\n"
                                 "[run_tests full output]\n%s%s\n[exit code: %d]",
                                 name, code, failures, flag_t, flag_i, summary, buf, cap_note, code);
    else
      text = morvek_arena_printf(arena, "[%s] framework=%s exit=%d%s%s\n%s%s\n[exit code: %d]", r.tool, name, code,
                                 flag_t, flag_i, buf, cap_note, code);
  }
  free(buf);
  // The return code is 0 even when the tests or the build failed; the caller must read exit= in
  // the header.
  return reply(out, text, 0);
}

int run_tests(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
              morvek_tool_output_t *out, void *) {
  return run(kTests, args, arena, out);
}

int build(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
          morvek_tool_output_t *out, void *) {
  return run(kBuild, args, arena, out);
}

// concurrency_safe and read_only stay false from the zeroed record.
morvek_tool_def_t make_def(const char *name, const char *desc, const char *params, morvek_tool_handler_fn fn) {
  morvek_tool_def_t d{};
  d.name = name;
  d.description = desc;
  d.parameters = params;
  d.handler = fn;
  d.risk = 1;
  d.group = "edit";
  return d;
}

}  // namespace

// Copies failing lines from output into buf, one per line. For make, go or another framework
// without a known line format it returns 0 with a count of 0. size must exceed 256 for a line to
// be copied.
int morvek_test_fail_summary(const char *output, const char *framework, char *buf, size_t size, int *count) {
  if (count) *count = 0;
  if (!buf) return -1;
  if (size) buf[0] = '\0';
  if (!output || !*output || !framework || size <= 256) return 0;
  int kind = strcmp(framework, "pytest") == 0 ? 1 : strcmp(framework, "npm") == 0 ? 2
                                                  : strcmp(framework, "cargo") == 0 ? 3 : 0;
  if (!kind) return 0;
  size_t used = 0;
  int n = 0;
  // Stops after 64 lines, so count is the number of lines copied, not always of failures. A last
  // line without a newline is handled too.
  for (const char *p = output; *p && n < 64;) {
    const char *nl = strchr(p, '\n');
    size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
    bool take = false;
    if (kind == 1)
      take = strncmp(p, "FAILED ", 7) == 0 || strncmp(p, "ERROR ", 6) == 0;
    else if (kind == 2)
      take = len > 4 && strncmp(p, "FAIL ", 5) == 0 && strncmp(p, "FAILED ", 7) != 0;
    else if (len > 4 && strncmp(p, "test ", 5) == 0) {
      // The 11-byte mark may stand anywhere in the line. In "test a ... FAILED", 17 bytes long, it
      // is found at i = 6, the last position the bound allows.
      for (size_t i = 0; i + 11 <= len && !take; i++) take = memcmp(p + i, " ... FAILED", 11) == 0;
    }
    if (take) {
      // One entry needs at most 200 bytes, a newline and the terminator, 202 in all, so 256 free
      // bytes are enough. With the 8192 bytes of run, 40 lines of full length fit (40 * 201 =
      // 8040).
      if (size - used < 256) break;
      size_t c = len > 200 ? 200 : len;
      memcpy(buf + used, p, c);
      used += c;
      buf[used++] = '\n';
      buf[used] = '\0';
      n++;
    }
    if (!nl) break;
    p = nl + 1;
  }
  if (count) *count = n;
  return 0;
}

int morvek_tool_test_register(void) {
  static const morvek_tool_def_t def = make_def(
      "run_tests",
      "Auto-detect and invoke the project test suite (make check / npm test / cargo test / pytest / go test). "
      "Convenience wrapper around bash; set framework=<name> to disambiguate polyglot repos.",
      R"J({"type":"object","properties":{"framework":{"type":"string","enum":["auto","make","npm","cargo","pytest","go"],"description":"Build system to invoke; auto inspects the current directory"},"target":{"type":"string","description":"Test target or filter passed verbatim (a make target, a cargo test path, a pytest node id); no shell metacharacters"},"timeout_ms":{"type":"integer","minimum":1000,"maximum":1800000,"description":"Kill the suite after this many ms (default 600000)"}},"additionalProperties":false})J",
      run_tests);
  // Success is turned into 1, the number of tools added, as in morvek_tool_process_register.
  int rc = morvek_tools_register(&def);
  return rc < 0 ? rc : 1;
}

int morvek_tool_build_register(void) {
  static const morvek_tool_def_t def = make_def(
      "build",
      "Detects and invokes the project build system (make / cargo build / npm run build / go build), the sibling of "
      "run_tests for the build step. It gives no failure summary: search the captured output with search_files or "
      "regex_test. Default timeout 10 minutes, max 1 hour.",
      R"J({"type":"object","properties":{"framework":{"type":"string","enum":["auto","make","cargo","npm","go"],"description":"Build system; auto checks Makefile, Cargo.toml, package.json, go.mod in that order"},"target":{"type":"string","description":"make target (default all); for cargo the word after build (for example --release); for npm the script name (default build); for go the package path (default ./...); no shell metacharacters"},"timeout_ms":{"type":"integer","minimum":1000,"maximum":3600000,"description":"Wall-clock timeout (default 600000)"}},"additionalProperties":false})J",
      build);
  int rc = morvek_tools_register(&def);
  return rc == 0 ? 1 : rc;
}

// Shared helpers for the test suite: running the built program or a system
// tool as a peer, temporary folders, and whole-file reads and writes.
// Tests that need a peer skip (never fail) when it is missing.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace testkit {

// Path of the built morvek executable.
std::string morvek_bin();
// Folder of small fixture files (tests/fixtures).
std::string fixtures_dir();

// True when an executable of that name is on PATH.
bool have_tool(std::string_view name);

// True when CI=true: there every peer is installed, so a missing one fails.
bool in_ci();

struct RunResult {
  int status = -1;   // exit status, or 128 + signal when killed
  std::string out;   // captured stdout
  std::string err;   // captured stderr
};

// Runs `/bin/sh -c cmd` with `input` on stdin and collects both streams.
RunResult run_shell(const std::string &cmd, std::string_view input = {});

// Single-quotes a word for /bin/sh.
std::string shell_quote(std::string_view word);

std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view data);

// A fresh folder under TMPDIR (or /tmp), removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Makes a folder the working folder for the life of the record, then returns
// to the one before. ok() is false when either change failed.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string &dir);
  ~WorkingDir();
  WorkingDir(const WorkingDir &) = delete;
  WorkingDir &operator=(const WorkingDir &) = delete;
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

// The three ways a script reaches an applet: "morvek WORD", a link named
// "morvek-WORD", and a link named WORD found along PATH (argv[0] is then the
// bare word, as a script's call gives it).
enum AppletForm { kMorvekWord = 0, kHyphenLink = 1, kBareLink = 2 };
constexpr int kAppletForms = 3;
const char *applet_form_name(int form);

// Links to the built program in a folder of their own, made on first use and
// removed with it.
class AppletLinks {
 public:
  // The shell words that start applet `word` in `form`; its arguments follow.
  // The bare form puts only that word's link first on PATH, so the rest of a
  // pipeline still finds the system's tools.
  std::string command(int form, const std::string &word);

 private:
  TempDir dir_;
};

// `s` with every `from` replaced by `to`.
std::string replace_all(std::string s, const std::string &from, const std::string &to);

// A shell idiom of a script calling an applet, where `placeholder` (say
// "SED") stands for the command.
struct Idiom {
  const char *script;
  const char *input;  // standard input
  const char *out;    // standard output
  int status;
  bool familiar;      // the system tool of the same name prints the same bytes
};

// Runs every idiom in `dir`, after `prefix` (say "export LC_ALL=C; "), with
// the placeholder replaced by applet `word` in each of the three forms, and,
// for a familiar one, by the system tool `word` (a missing tool skips only
// that comparison, and fails under CI=true).
void check_idioms(const std::string &dir, const std::string &word, const std::string &placeholder,
                  const std::string &prefix, const Idiom *cases, size_t count);

// Deterministic pseudo-random bytes for fixtures (xorshift; not for secrets).
std::string pseudo_random_bytes(size_t n, unsigned seed = 1);

}  // namespace testkit

// Skips the current test when a system tool it compares against is missing
// (fails instead under CI=true).
#define MORVEK_NEED_PEER(tool)                                              \
  do {                                                                      \
    if (!::testkit::have_tool(tool)) {                                      \
      if (::testkit::in_ci()) FAIL() << "needs " << (tool);                 \
      GTEST_SKIP() << "needs " << (tool);                                   \
    }                                                                       \
  } while (0)

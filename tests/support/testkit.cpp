// Implementation of the shared test helpers; uses plain POSIX calls so it
// does not depend on the code under test.
#include "support/testkit.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testkit {

// Both paths are macros baked in at compile time, so the build must define them for this source,
// and moving the built program or the fixtures calls for a rebuild.
std::string morvek_bin() { return MORVEK_TEST_BIN; }
std::string fixtures_dir() { return MORVEK_TEST_FIXTURES; }

bool in_ci() {
  const char *ci = getenv("CI");
  // Only the exact word counts: CI=1 or CI=TRUE reads as false, so a missing peer then skips its
  // test.
  return ci && strcmp(ci, "true") == 0;
}

bool have_tool(std::string_view name) {
  const char *path = getenv("PATH");
  if (!path) return false;
  std::string_view p(path);
  while (!p.empty()) {
    size_t colon = p.find(':');
    // On the last entry colon is npos, so substr takes the whole rest; the break further down then
    // ends the walk before npos + 1 could wrap to 0.
    std::string_view dir = p.substr(0, colon);
    // An empty entry, as between the colons of "/a::/b", means the current folder to a shell, so
    // it is searched as ".".
    if (dir.empty()) dir = ".";
    char full[4096];
    snprintf(full, sizeof full, "%.*s/%.*s", static_cast<int>(dir.size()), dir.data(), static_cast<int>(name.size()),
             name.data());
    if (access(full, X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    p.remove_prefix(colon + 1);
  }
  return false;
}

std::string shell_quote(std::string_view word) {
  std::string q = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and the quote reopened: it's becomes 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

RunResult run_shell(const std::string &cmd, std::string_view input) {
  TempDir tmp;
  std::string in = tmp.file("in"), out = tmp.file("out"), err = tmp.file("err");
  write_file(in, input);
  // The exec without a command redirects the shell itself, so every part of `cmd`, pipelines and
  // && lists included, inherits the three files. Using files instead of pipes also means large
  // output cannot block the child while the parent waits.
  std::string full = "exec <" + shell_quote(in) + " >" + shell_quote(out) + " 2>" +
                     shell_quote(err) + "; " + cmd;
  RunResult r;
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", full.c_str(), static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit keeps the child from running the parent's exit handlers
    // or flushing its copied stdio buffers, and 127 is the shell's own code for a command that
    // cannot be run.
    _exit(127);
  }
  int st = 0;
  // A signal can interrupt the wait, and returning then would read the output files while the
  // command still writes them.
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // The streams must be read here, since `tmp` deletes both files when the function returns.
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// Called by nftw for each entry. remove handles files and empty folders alike, and returning 0
// keeps the walk going even when one entry could not be deleted.
static int rm_entry(const char *p, const struct stat *, int, struct FTW *) {
  remove(p);
  return 0;
}

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/morvek-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy. If it fails,
  // path_ stays empty and the destructor deletes nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits the contents before their folder, which must be empty to be removed. FTW_PHYS
  // does not follow links, so a link to the built program is deleted and the program is left
  // alone.
  if (!path_.empty()) nftw(path_.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
}

WorkingDir::WorkingDir(const std::string &dir) {
  std::string cwd(4096, '\0');
  // Without a known folder to return to, nothing is changed: ok_ stays false and the empty old_
  // tells the destructor to do nothing.
  if (!getcwd(cwd.data(), cwd.size())) return;
  cwd.resize(strlen(cwd.c_str()));
  old_ = std::move(cwd);
  ok_ = chdir(dir.c_str()) == 0;
}

WorkingDir::~WorkingDir() {
  if (!old_.empty() && chdir(old_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << old_;
}

const char *applet_form_name(int form) {
  static const char *const s_names[] = {"morvek WORD", "morvek-WORD link", "bare WORD link"};
  return form >= 0 && form < kAppletForms ? s_names[form] : "?";
}

std::string AppletLinks::command(int form, const std::string &word) {
  if (form == kMorvekWord) return shell_quote(morvek_bin()) + " " + word;
  if (form == kHyphenLink) {
    std::string link = dir_.file("morvek-" + word);
    // access follows the link, so one made by an earlier call is reused. A failure is recorded on
    // the running test, but the command is still returned.
    if (access(link.c_str(), F_OK) != 0 && symlink(morvek_bin().c_str(), link.c_str()) != 0) ADD_FAILURE() << link;
    return shell_quote(link);
  }
  // One folder per word: a link named sed must not shadow the system's sed
  // for a test that only asked for grep.
  std::string folder = dir_.file("bare-" + word);
  std::string link = folder + "/" + word;
  if (access(link.c_str(), F_OK) != 0 &&
      ((mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) || symlink(morvek_bin().c_str(), link.c_str()) != 0))
    ADD_FAILURE() << link;
  // env searches the new PATH and passes the bare word as argv[0].
  return "env PATH=" + shell_quote(folder) + ":\"$PATH\" " + word;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  // The search resumes after the inserted text, so `to` may contain `from`: replacing "a" by "aa"
  // in "aba" gives "aabaa" and stops. `from` must not be empty, since an empty string matches at
  // every position.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

void check_idioms(const std::string &dir, const std::string &word, const std::string &placeholder,
                  const std::string &prefix, const Idiom *cases, size_t count) {
  const bool peer = have_tool(word);
  if (!peer && in_ci()) ADD_FAILURE() << "needs " << word;
  AppletLinks links;
  const std::string cd = "cd " + shell_quote(dir) + " && " + prefix;
  for (size_t i = 0; i < count; i++) {
    const Idiom &c = cases[i];
    SCOPED_TRACE(prefix + c.script);
    for (int form = 0; form < kAppletForms; form++) {
      SCOPED_TRACE(applet_form_name(form));
      RunResult r = run_shell(cd + replace_all(c.script, placeholder, links.command(form, word)), c.input);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, c.out);
    }
    // Only idioms marked familiar are checked against the system tool, which tests the expected
    // bytes themselves and not just the applet.
    if (c.familiar && peer) {
      RunResult r = run_shell(cd + replace_all(c.script, placeholder, word), c.input);
      EXPECT_EQ(r.status, c.status) << "the system " << word << ": " << r.err;
      EXPECT_EQ(r.out, c.out) << "the system " << word;
    }
  }
}

std::string pseudo_random_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The constant has bits set above the 32 that `seed` can change, so the state is never zero;
  // from zero, xorshift would yield zeros forever.
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace testkit

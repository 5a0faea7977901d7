// The update subcommand: fetch the newest release for this machine, check
// its Ed25519 signature with the release key, and rename it over the program
// file in one step. The release location and key come only from built-in
// values or the user's own configuration file, never from a project or the
// environment, so an untrusted repository cannot point update at its binary.
// The download goes to a fresh exclusive temporary file beside the program,
// which every failure removes; the program file changes only by the rename.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "cli/reports.h"
#include "net/api.h"
#include "net/http.h"
#include "net/pool.h"
#include "net/url.h"
#include "runtime/config/config.h"
#include "runtime/crypto/ed25519.h"
#include "runtime/platform/atomic_file.h"
#include "runtime/platform/sys.h"
#include "words/opts.h"
#include "words/version.h"

namespace {

// Built-in release location and key, replaced by the "[update]" section of
// the user's configuration file.
const char s_default_base[] = "https://releases.morvek.dev";
// Runs the update as a chain of steps that each must pass: find the machine type and program path,
// build the release URL, ask the user, download to the temporary file, verify, compare, rename.
// The download callback keeps its findings in download_state, which the main function reads
// afterwards to choose the error message. The signature comes over a second connection once the
// download is complete. Exit codes group the causes: 2 for unusable settings or machine, 69 for
// the network or the release, 70 for local failures.
const char s_default_key[] = "ed9158b69efd9a1d1b794c00f1023f2bbabbd44c9f4ebcf4c5533e7703da47af";
const char s_release_path[] = "/public/release/morvek/morvek-latest";

enum { MIN_BINARY = 4096, SIG_MAX = 4096, CONNECT_TIMEOUT_MS = 30000, BLOCK = 4096 };

// Starts with the built-in values; read_update_section overwrites only the fields the user's file
// names.
struct release_source {
  std::string base = s_default_base;
  std::string key = s_default_key;
};

// Carriage returns are trimmed at the end, so a file with Windows line ends reads the same. The
// result is a view into the argument's memory.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "base_url = ..." and "public_key = ..." of the "[update]" section.
void read_update_section(release_source &src) {
  char *text = nullptr;
  size_t len = 0;
  // Without a readable file the built-in values stay in force.
  if (morvek_config_read_file(morvek_config_path(), &text, &len) != 0 || !text) return;
  std::string_view rest(text, len);
  bool in_section = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    // On a last line without a newline rest becomes empty, which ends the loop; otherwise it moves
    // past the newline.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.front() == '[') {
      // Another section header switches matching off again, so a base_url elsewhere in the file
      // has no effect.
      in_section = line == "[update]";
      continue;
    }
    size_t eq = line.find('=');
    if (!in_section || eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // One surrounding pair of quotes is removed. The length test keeps a lone quote from counting
    // as both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // assign copies the bytes, which is needed because value points into text, freed below. If a
    // key appears twice, the later line wins.
    if (key == "base_url") src.base.assign(value);
    if (key == "public_key") src.key.assign(value);
  }
  free(text);
}

// Takes exactly 64 hex digits, two per byte: "0a" gives 10. On failure out may be partly filled or
// untouched, so it must not be used then.
bool parse_key(const std::string &hex, uint8_t out[32]) {
  if (hex.size() != 64) return false;
  for (size_t i = 0; i < 32; i++) {
    char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
    char *end = nullptr;
    // strtoul alone would accept a blank or a sign, so both characters are checked first.
    if (!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1])) return false;
    out[i] = (uint8_t)strtoul(pair, &end, 16);
  }
  return true;
}

// Shared between on_chunk and the main function. magic is 0 before the first data, 1 after a good
// ELF header and -1 after a bad one; total stays -1 if no length becomes known.
struct download_state {
  FILE *out;
  int64_t total = -1;
  int64_t received = 0;
  int show_progress = 0;
  int magic = 0;
  int write_errno = 0;
  int last_percent = -1;
  int64_t last_report = 0;
  int drawn = 0;
};

// Receives the download piece by piece; a return of -1 stops the transfer. The header is tested on
// the first piece, before anything is written, so a web page sent in place of a program never
// reaches the file.
int on_chunk(const void *data, size_t len, void *user) {
  auto *st = static_cast<download_state *>(user);
  if (st->magic == 0) {
    const auto *b = static_cast<const unsigned char *>(data);
    if (len < 4 || b[0] != 0x7F || b[1] != 'E' || b[2] != 'L' || b[3] != 'F') {
      st->magic = -1;
      return -1;
    }
    st->magic = 1;
  }
  errno = 0;
  if (fwrite(data, 1, len, st->out) != len) {
    // errno was cleared above; if the write left it at zero, a nonzero stand-by value is stored,
    // because zero in write_errno means no error.
    st->write_errno = errno ? errno : 5;
    return -1;
  }
  st->received += (int64_t)len;
  if (!st->show_progress) return 0;
  char got[32], all[32];
  morvek_update_size_text((uint64_t)st->received, got, sizeof got);
  if (st->total > 0) {
    int pct = (int)(st->received * 100 / st->total);
    // Repaints only when the percentage changes, except for the last piece.
    if (pct == st->last_percent && st->received < st->total) return 0;
    st->last_percent = pct;
    morvek_update_size_text((uint64_t)st->total, all, sizeof all);
    std::string bar;
    // Each of the 20 cells stands for 5 percent: 5 of 20 million bytes is 25 percent and fills 5
    // cells. The cap holds if more arrives than was announced.
    int full = pct / 5 > 20 ? 20 : pct / 5;
    for (int i = 0; i < 20; i++) bar += i < full ? "\xe2\x96\x88" : "\xe2\x96\x91";
    printf("  %s / %s [%s] %d%%", got, all, bar.c_str(), pct);
  } else {
    // With no known length, a line is drawn only once more than 65535 bytes came in since the last
    // one: after a report at 70000 the next comes at 135536 or later.
    if (st->received - st->last_report <= 65535) return 0;
    st->last_report = st->received;
    printf("  %s downloaded", got);
  }
  // Clears what a longer earlier text left on the line, then returns to column one so the next
  // report overwrites this one.
  fputs("\x1b[K\r", stdout);
  fflush(stdout);
  st->drawn = 1;
  return 0;
}

// The signature beside the release, over a connection of its own with the
// same TLS settings: 0 with the reply in `sig`, else the client's code.
// `oversize` tells a reply longer than any signature (stopped by the sink).
int fetch_signature(const morvek_url_t &u, int insecure, const std::string &path, std::string &sig, bool *oversize) {
  morvek_http_conn_t *conn = nullptr;
  int rc = morvek_http_connect_ex(u.host, u.port, 1, insecure, CONNECT_TIMEOUT_MS, morvek_api_pump, &conn, nullptr,
                                  nullptr, 0);
  if (rc != 0) return rc;
  struct sink_state {
    std::string *sig;
    bool *oversize;
  } ss = {&sig, oversize};
  // Captures nothing so that it can be passed as a plain function pointer; its state travels
  // through user.
  auto sink = [](const void *data, size_t len, void *user) -> int {
    auto *s = static_cast<sink_state *>(user);
    // Tested before appending, so sig never grows past SIG_MAX: with 4000 bytes held, a piece of
    // 200 is refused.
    if (s->sig->size() + len > SIG_MAX) {
      *s->oversize = true;
      return -1;
    }
    s->sig->append(static_cast<const char *>(data), len);
    return 0;
  };
  rc = morvek_http_get_stream(conn, (path + ".sig").c_str(), nullptr, nullptr, nullptr, sink, &ss);
  morvek_http_close(conn);
  return rc;
}

// Feeds the file through the verifier in blocks, so its size does not matter for memory. sig must
// already have the full signature length, which the caller checks first, since only its address is
// passed on.
bool verify_file(const char *path, const std::string &sig, const uint8_t key[32]) {
  FILE *f = fopen(path, "rbe");
  if (!f) return false;
  morvek_ed25519_verify_t v;
  morvek_ed25519_verify_begin(&v, reinterpret_cast<const uint8_t *>(sig.data()), key);
  static char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) morvek_ed25519_verify_update(&v, buf, n);
  // fread returns 0 on an error as well as at the end, so a file read only in part must not count
  // as verified.
  bool ok = !ferror(f);
  fclose(f);
  return ok && morvek_ed25519_verify_finish(&v) == 0;
}

// Sizes are compared first, which spares reading both files when they differ. A file that cannot
// be opened counts as different.
bool same_file(const char *a, const char *b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0 || sa.st_size != sb.st_size) return false;
  FILE *fa = fopen(a, "rbe"), *fb = fopen(b, "rbe");
  bool same = fa && fb;
  char x[BLOCK], y[BLOCK];
  while (same) {
    size_t na = fread(x, 1, sizeof x, fa), nb = fread(y, 1, sizeof y, fb);
    if (na != nb || memcmp(x, y, na) != 0) same = false;
    // Both reads gave the same count here or same is already false, so a count of zero ends the
    // comparison.
    if (na == 0) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

}  // namespace

void morvek_update_size_text(uint64_t n, char *out, size_t cap) {
  if (n < 1024) {
    snprintf(out, cap, "%llu B", (unsigned long long)n);
    return;
  }
  bool mb = n >= 1048576;
  uint64_t unit = mb ? 1048576 : 1024;
  // Works in rounded tenths of the unit: 1536 gives 15 and prints 1.5 KB, while 2047 gives 20 and
  // prints 2.0 KB.
  uint64_t tenths = (n * 10 + unit / 2) / unit;  // a tenth that rounds to 10 carries
  snprintf(out, cap, mb ? "%llu.%u MB" : "%llu.%u KB", (unsigned long long)(tenths / 10), (unsigned)(tenths % 10));
}

// A name with a slash is resolved directly, any other is looked up along PATH, where the first
// executable match wins. out must hold 4096 bytes because realpath writes into it.
int morvek_update_resolve_exe(const char *argv0, char out[4096]) {
  if (!argv0 || !*argv0) return -1;
  if (strchr(argv0, '/')) return realpath(argv0, out) ? 0 : -1;
  const char *path = getenv("PATH");
  if (!path || !*path) return -1;
  std::string_view rest(path);
  for (;;) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string() : dir) + "/" + argv0;
    if (candidate.size() < 4096 && access(candidate.c_str(), X_OK) == 0 && realpath(candidate.c_str(), out)) return 0;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return -1;
}

int morvek_cli_update_main(const morvek_cli_opts_t *opts, int, char **argv, int) {
  char machine[65];
  if (morvek_sys_machine(machine, sizeof machine) <= 0) {
    fputs("morvek update: cannot detect machine arch\n", stderr);
    return 70;
  }
  // Two names for the same processor lead to one release name: arm64 and aarch64 both fetch
  // aarch64.
  const char *arch = strcmp(machine, "x86_64") == 0                                    ? "x86_64"
                     : strcmp(machine, "aarch64") == 0 || strcmp(machine, "arm64") == 0 ? "aarch64"
                                                                                       : nullptr;
  if (!arch) {
    fprintf(stderr, "morvek update: unsupported architecture: %s\n", machine);
    return 2;
  }
  char exe[4096];
  // readlink adds no terminator, so one byte is kept back for it. If the link cannot be read,
  // argv[0] is resolved instead.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
  } else if (morvek_update_resolve_exe(argv ? argv[0] : nullptr, exe) != 0) {
    fputs("morvek update: cannot resolve executable path\n", stderr);
    return 70;
  }
  int insecure = opts && opts->insecure;
  // Set before either connection is opened; a failure only warns and the update goes on.
  if (opts && opts->ca_bundle && setenv("MORVEK_CA_BUNDLE", opts->ca_bundle, 1) != 0)
    fprintf(stderr, "morvek update: warning: could not set MORVEK_CA_BUNDLE: %s\n", strerror(errno));

  release_source src;
  read_update_section(src);
  // Trailing slashes go because the release path starts with one. The untouched src.base is kept
  // for the error message.
  std::string base = src.base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  char release[1152];
  snprintf(release, sizeof release, "%s%s-%s-%s", base.c_str(), s_release_path, "linux", arch);
  morvek_url_t url;
  // Plain http is refused by the prefix and again by the parsed tls flag, since both connections
  // below are opened with TLS.
  if (base.rfind("https://", 0) != 0 || morvek_url_parse(release, &url) != 0 || !url.tls) {
    fprintf(stderr, "morvek update: bad update URL: %s\n", src.base.c_str());
    return 2;
  }
  if (strlen(url.host) >= 256) {
    fputs("morvek update: invalid host in update URL\n", stderr);
    return 2;
  }
  uint8_t key[32];
  // A malformed key is not reported here; it ends as a bad signature further down.
  bool key_ok = parse_key(src.key, key);

  printf("Current version: %s\n", MORVEK_VERSION);
  printf("Update: %s\n", release);
  printf("Install to: %s\n", exe);
  fputs("Proceed? [y/N] ", stdout);
  fflush(stdout);
  char answer[8];
  // Only the first character counts, so "yes" is accepted. End of input cancels, which keeps an
  // unattended run from replacing the program.
  if (!fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y')) {
    fputs("Cancelled.\n", stdout);
    return 0;
  }

  morvek_atomic_file_t tmp = {};
  // Created only after the user agreed, so a cancelled run leaves nothing behind. The file belongs
  // to this function until it is aborted or committed.
  if (int rc = morvek_file_atomic_begin(&tmp, exe); rc != 0) {
    fprintf(stderr, "morvek update: cannot create %s: %s\n", exe, strerror(rc < 0 ? -rc : EIO));
    return 70;
  }
  char tls_detail[256] = "";
  morvek_http_conn_t *conn = nullptr;
  int rc = morvek_http_connect_ex(url.host, url.port, 1, insecure, CONNECT_TIMEOUT_MS, morvek_api_pump, &conn,
                                  nullptr, tls_detail, sizeof tls_detail);
  if (rc != 0) {
    fprintf(stderr, "morvek update: connection failed (%d)\n", rc);
    if (tls_detail[0])
      fprintf(stderr, "  TLS detail: %s\n  Hint: system CA store may be missing or outdated. Try:\n"
                      "    --ca-bundle /path/to/ca-certificates.crt\n    --insecure (skip verification, not "
                      "recommended)\n",
              tls_detail);
    // The fail helper does not exist yet, so this path drops the temporary file itself.
    morvek_file_atomic_abort(&tmp);
    return 69;
  }
  download_state st;
  st.out = morvek_file_atomic_stream(&tmp);
  // Progress is drawn only on a terminal, so redirected output stays free of control sequences.
  st.show_progress = isatty(1);
  int status = 0;
  rc = morvek_http_get_stream(conn, url.path, nullptr, &status, &st.total, on_chunk, &st);
  morvek_http_close(conn);
  if (st.drawn) fputs("\n", stdout);
  // verify_file and same_file open the temporary file by name, so bytes still in the stream buffer
  // must reach it first. An earlier write error is kept, as it is closer to the cause.
  if (fflush(st.out) != 0 && !st.write_errno) st.write_errno = errno ? errno : 5;

  // Later failures return through this, so the temporary file is dropped along with the exit code.
  auto fail = [&](int code) {
    morvek_file_atomic_abort(&tmp);
    return code;
  };
  // Causes noted by on_chunk are tested before rc, because a stopped transfer would otherwise be
  // reported as a general download failure.
  if (st.magic < 0) {
    fputs("morvek update: downloaded data is not a valid binary\n", stderr);
    return fail(69);
  }
  if (st.write_errno) {
    fprintf(stderr, "morvek update: write error: %s\n", strerror(st.write_errno));
    return fail(70);
  }
  if (rc != 0) {
    if (rc == -1113)
      fprintf(stderr, "morvek update: server returned HTTP %d\n", status);
    else
      fprintf(stderr, "morvek update: download failed (%d)\n", rc);
    return fail(69);
  }
  if (st.received < MIN_BINARY) {
    fprintf(stderr, "morvek update: binary too small (%zu bytes)\n", (size_t)st.received);
    return fail(69);
  }
  // The signature is checked on the file as written, before anything else
  // looks at it, also with --insecure.
  std::string sig;
  bool oversize = false;
  int sig_rc = fetch_signature(url, insecure, url.path, sig, &oversize);
  if (sig_rc != 0 && !oversize) {
    fprintf(stderr, "morvek update: no signature (%d)\n", sig_rc);
    return fail(69);
  }
  // The order matters: verify_file runs only with a signature of full length and a parsed key, as
  // key is not filled in reliably otherwise.
  if (oversize || sig.size() != MORVEK_ED25519_SIG || !key_ok || !verify_file(tmp.tmp, sig, key)) {
    fputs("morvek update: bad signature\n", stderr);
    return fail(69);
  }
  // An identical file needs no rename; fail(0) drops the temporary copy and still reports success.
  if (same_file(exe, tmp.tmp)) {
    printf("Already up to date (%s).\n", MORVEK_VERSION);
    return fail(0);
  }
  // The rename carries over the mode of the temporary file, so it has to be executable before the
  // commit.
  if (chmod(tmp.tmp, 0755) != 0) {
    fprintf(stderr, "morvek update: chmod failed: %s\n", strerror(errno));
    return fail(70);
  }
  if (int crc = morvek_file_atomic_commit(&tmp, 1); crc != 0) {
    fprintf(stderr, "morvek update: failed to replace binary: %s\n", strerror(crc < 0 ? -crc : EIO));
    return 70;
  }
  printf("Updated successfully (%s \xe2\x86\x92 latest).\nPlease re-run morvek.\n", MORVEK_VERSION);
  return 0;
}

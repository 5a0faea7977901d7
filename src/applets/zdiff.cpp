// zdiff: compares gzip-compressed files by decoding each ".gz" operand into a
// private temporary file and running diff on the rebuilt argument vector.
// Decoding stops at 1 GiB of output, so a small bomb is never held whole,
// and every temporary file is removed on every path.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "applets/applet.h"
#include "applets/applets.h"
#include "compress/codec.h"
#include "compress/gzip.h"
#include "runtime/core/arena.h"
#include "runtime/platform/sys.h"
#include "runtime/term/term.h"

// Turns a command line naming .gz files into one naming plain files, then lets the diff applet do
// the comparing and set the exit status. One pass over the arguments copies options and their
// values through and replaces each .gz operand with the path of a decoded temporary. The new
// vector is first kept as numbers that point into argv or into a list of owned strings, and
// becomes pointers only once that list has stopped growing. An object local to the entry point
// holds the temporaries, so they outlast the diff and go when it returns.
const char morvek_zdiff_help[] =
    "Usage: %s zdiff [OPTIONS] FILE1 [FILE2]\n"
    "Compare gzip-compressed files: every operand ending in .gz is decompressed\n"
    "and the results are compared with '%s diff', which takes the same options.\n"
    "A single FILE.gz is compared with FILE when that exists.\n"
    "\n"
    "Options: those of diff, for example\n"
    "  -u, -U NUM            unified output with NUM (3) lines of context\n"
    "  -c, -C NUM            context output with NUM (3) lines of context\n"
    "  --label LABEL         use LABEL instead of the (temporary) file name\n"
    "  -i, -w, -B            ignore case, white space, blank lines\n"
    "\n"
    "Exit status: 0 no differences, 1 differences, 2 trouble.\n";

namespace {

// The limit message further down spells this number out, so the two have to change together.
constexpr uint64_t kMaxDecoded = 1073741824;
constexpr size_t kMaxTemps = 64;

// Owns the temporary files by path: the destructor unlinks them on each return from the entry
// point, early errors included. A copy would unlink the same paths a second time, so keep to one
// object per run.
struct temps {
  std::vector<std::string> paths;
  void add(const std::string &p) {
    paths.push_back(p);
    morvek_applet_track_path(p);  // also removed when a closed output ends the run
  }
  ~temps() {
    for (const std::string &p : paths) {
      unlink(p.c_str());
      morvek_applet_untrack_path(p);
    }
  }
};

// Names stand without dashes and must fit in 23 characters plus the terminator; the longest now,
// "unchanged-group-format", has 22.
const char s_value_options[][24] = {
    "ifdef", "exclude", "exclude-from", "label", "tabsize", "show-function-line", "ignore-matching-lines",
    "old-group-format", "new-group-format", "changed-group-format", "unchanged-group-format", "line-format",
    "old-line-format", "new-line-format", "unchanged-line-format", "horizon-lines", "palette", "diff-method",
    "color", "unified", "context"};

// Long diff options whose value may be the next word.
bool morvek_zdiff_option_takes_value(const char *name) {
  for (const char *o : s_value_options)
    if (strcmp(o, name) == 0) return true;
  return false;
}

// Decodes one operand into a private temporary file (its path to *out). 0, or
// -1 after a message.
int morvek_zdiff_decompress_to_temp(const char *path, std::string *out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    morvek_term_printf(stderr, "morvek zdiff: %s: %s\n", path, strerror(errno));
    return -1;
  }
  std::string in;
  int err = 0;
  int rc = morvek_applet_read_all(fd, 65536, &in, &err);
  close(fd);
  if (rc == MORVEK_APPLET_READ_EINTR) return -1;  // interrupted: quietly
  if (rc != 0) {
    morvek_term_printf(stderr, "morvek zdiff: %s: read error\n", path);
    return -1;
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) {
    morvek_term_printf(stderr, "morvek zdiff: %s: out of memory\n", path);
    return -1;
  }
  uint8_t *data = nullptr;
  uint64_t len = 0;
  // The cap is applied during decoding, not checked against the finished length, so exceeding it
  // comes back as its own error code with its own message.
  rc = morvek_gzip_decode_capped(reinterpret_cast<const uint8_t *>(in.data()), in.size(), arena.get(), &data, &len,
                                 nullptr, nullptr, kMaxDecoded);
  if (rc == MORVEK_ERR_CODEC_LIMIT) {
    morvek_term_printf(stderr, "morvek zdiff: %s: decompressed size exceeds limit (1073741824 bytes)\n", path);
    return -1;
  }
  if (rc != 0) {
    morvek_term_printf(stderr, "morvek zdiff: %s: decompression failed (error %d)\n", path, rc);
    return -1;
  }
  // Frees the compressed bytes before the temporary is written; only the decoded data in the arena
  // is needed from here on.
  std::string().swap(in);
  char dir[4096];
  if (morvek_sys_tmpdir(dir, sizeof dir) < 0) {
    morvek_term_printf(stderr, "morvek zdiff: failed to create temp file: %s\n", strerror(errno ? errno : EIO));
    return -1;
  }
  std::string tmpl = std::string(dir) + "/morvek_zdiff_XXXXXX";
  if (tmpl.size() > 4095) {
    morvek_term_printf(stderr, "morvek zdiff: failed to create temp file: %s\n", strerror(ENAMETOOLONG));
    return -1;
  }
  // mkostemp overwrites the X characters in the string itself, so tmpl holds the real path
  // afterwards. It creates the file exclusively and for the owner only.
  int out_fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (out_fd < 0) {
    morvek_term_printf(stderr, "morvek zdiff: failed to create temp file: %s\n", strerror(errno));
    return -1;
  }
  // An empty decoded file skips the loop and leaves an empty temporary, which is a valid operand
  // for diff.
  for (uint64_t done = 0; done < len;) {
    // Checked before each write so that a large file can be interrupted. The caller does not own
    // the path until this function succeeds, so each failure from here on removes the file itself.
    if (morvek_intr_check()) {
      close(out_fd);
      unlink(tmpl.c_str());
      return -1;
    }
    ssize_t n = write(out_fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      morvek_term_printf(stderr, "morvek zdiff: write to temp file failed: %s\n", strerror(n < 0 ? errno : EIO));
      close(out_fd);
      unlink(tmpl.c_str());
      return -1;
    }
    done += static_cast<uint64_t>(n);
  }
  // Some file systems report a failed write only at close, so the result counts. The descriptor is
  // not closed again after an error.
  if (close(out_fd) != 0) {
    morvek_term_printf(stderr, "morvek zdiff: write to temp file failed: %s\n", strerror(errno));
    unlink(tmpl.c_str());
    return -1;
  }
  *out = tmpl;
  return 0;
}

}  // namespace

// Walks the arguments much as diff would, because it has to tell operands from option values: in
// "--label a.gz b.gz c.gz" the first .gz word is a label and must not be decoded.
int morvek_zdiff_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index) {
  std::vector<std::string> store;  // owns the texts of the new vector
  std::vector<int> from;           // index into argv, or -1 - index into store
  // Everything up to and including the command word is copied unchanged, so word_index is still
  // right for the new vector.
  for (int i = 0; i <= word_index && i < argc; i++) from.push_back(i);
  temps t;
  int operands = 0, first_decoded = -1;
  std::string first_name;
  bool only_operands = false;
  for (int i = word_index + 1; i < argc; i++) {
    const char *a = argv[i];
    // A lone "-" counts as an operand, as does an empty argument, whose first character is the
    // terminator.
    if (only_operands || a[0] != '-' || strcmp(a, "-") == 0) {
      operands++;
      size_t n = strlen(a);
      // At least four characters are needed, so a file named just ".gz" is passed on undecoded.
      if (n >= 4 && strcmp(a + n - 3, ".gz") == 0) {
        std::string tmp;
        if (morvek_zdiff_decompress_to_temp(a, &tmp) != 0) return 2;
        // At this point t does not yet own the newest file, so it is unlinked by hand; the earlier
        // 64 go with the destructor.
        if (t.paths.size() >= kMaxTemps) {
          unlink(tmp.c_str());
          morvek_term_printf(stderr, "morvek zdiff: too many temp files\n");
          return 2;
        }
        t.add(tmp);
        store.push_back(tmp);
        // Store entries are coded as negatives to keep them apart from argv indexes: entry 0
        // becomes -1, entry 1 becomes -2, and -1 - k turns them back.
        from.push_back(-1 - static_cast<int>(store.size() - 1));
        if (first_decoded < 0) {
          first_decoded = static_cast<int>(from.size() - 1);
          first_name = a;
        }
      } else {
        from.push_back(i);
      }
      continue;
    }
    // Options are forwarded as written, "--" included, so diff sees the same end of options.
    from.push_back(i);
    if (strcmp(a, "--") == 0) {
      only_operands = true;
    } else if (a[1] == '-') {
      std::string name = a + 2;
      // "--label=x" carries its value, so the next word is left alone. Without '=' find() gives
      // npos and substr keeps the whole name.
      bool has_value = name.find('=') != std::string::npos;
      name = name.substr(0, name.find('='));
      if (name.size() <= 63) {
        if (name.rfind("no-", 0) == 0) name = name.substr(3);
        if (!has_value && morvek_zdiff_option_takes_value(name.c_str())) {
          bool optional = name == "unified" || name == "context" || name == "color";
          if (i + 1 >= argc) break;
          if (!optional || argv[i + 1][0] != '-') from.push_back(++i);
        }
      }
    } else {
      // The first letter that takes a value ends the bundle: "-uU 5" consumes the next word, while
      // in "-U5" the rest of the word is the value.
      for (const char *l = a + 1; *l; l++) {
        if (!strchr("CDFILUXx", *l)) continue;
        if (l[1] == '\0') {
          // With no word left to take, the jump leaves both loops; the option itself is already in
          // the vector.
          if (i + 1 >= argc) goto walked;
          from.push_back(++i);
        }
        break;  // the rest of the bundle is the value
      }
    }
  }
walked:
  // For "morvek zdiff a.gz" the vector is 0, 1, -1 and first_decoded is 2. If "a" exists it
  // becomes store entry 1, and -2 goes in at position 3, so diff gets the decoded file first and
  // the plain one second.
  if (operands == 1 && first_decoded >= 0) {
    std::string plain = first_name.substr(0, first_name.size() - 3);
    if (access(plain.c_str(), F_OK) == 0) {
      store.push_back(plain);
      from.insert(from.begin() + first_decoded + 1, -1 - static_cast<int>(store.size() - 1));
    }
  }
  // Pointers are taken only after the last push to store: growing it moves the strings, and a
  // short string keeps its text inside the object, so an earlier c_str() would dangle.
  std::vector<char *> av;
  for (int k : from) av.push_back(k >= 0 ? argv[k] : const_cast<char *>(store[static_cast<size_t>(-1 - k)].c_str()));
  av.push_back(nullptr);
  // The count leaves out the closing null pointer. The call finishes before t is destroyed, so
  // diff can still open the temporaries.
  return morvek_diff_main(opts, static_cast<int>(av.size() - 1), av.data(), word_index);
}

// The whole-file compressor families' shared steps (see whole_file.h), on
// the applet library's parser, reader, messages and temporaries. An output
// appears under its name only complete, never over a file it did not mean to
// replace.
#include "applets/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "applets/applet.h"
#include "compress/codec.h"

namespace {

// Carries a whole-file command from its argument list to a delivered output, one helper to a
// stage: parse the options, supply "-" when no operand was given, take the operand's mode, read it
// into a string, then send the result to standard output or through a temporary to its final name.
// The calling applet owns the options and buffers and does the coding between the read and the
// delivery. The check for an existing target belongs before that work, and the commit repeats it
// at the rename. Exported helpers that fail print their own message, quiet permitting, so a caller
// only passes the status on.
constexpr size_t kChunk = 65536;

// Rows with the same id act alike: -d, --decompress and --uncompress all reach apply() as 'd'. A
// new id needs a case there too, or the option is accepted and does nothing.
const morvek_applet_opt_t s_options[] = {
    {'c', 'c', "", MORVEK_ARG_NONE}, {'c', 0, "stdout", MORVEK_ARG_NONE},
    {'c', 0, "to-stdout", MORVEK_ARG_NONE}, {'k', 'k', "", MORVEK_ARG_NONE},
    {'k', 0, "keep", MORVEK_ARG_NONE},    {'f', 'f', "", MORVEK_ARG_NONE},
    {'f', 0, "force", MORVEK_ARG_NONE},   {'t', 't', "", MORVEK_ARG_NONE},
    {'t', 0, "test", MORVEK_ARG_NONE},    {'d', 'd', "", MORVEK_ARG_NONE},
    {'d', 0, "decompress", MORVEK_ARG_NONE}, {'d', 0, "uncompress", MORVEK_ARG_NONE},
    {'z', 'z', "", MORVEK_ARG_NONE}, {'z', 0, "compress", MORVEK_ARG_NONE},
    {'q', 'q', "", MORVEK_ARG_NONE}, {'q', 0, "quiet", MORVEK_ARG_NONE},
    {'v', 'v', "", MORVEK_ARG_NONE}, {'v', 0, "verbose", MORVEK_ARG_NONE},
    {'h', 'h', "", MORVEK_ARG_NONE}, {'h', 0, "help", MORVEK_ARG_NONE},
    {'V', 'V', "", MORVEK_ARG_NONE}, {'V', 0, "version", MORVEK_ARG_NONE},
    {'L', 'L', "", MORVEK_ARG_NONE}, {'L', 0, "license", MORVEK_ARG_NONE},
};

// Options take effect in command-line order, so the last of -d and -z wins: -dz ends in compress
// mode, -zd in decompress mode. Testing implies decoding, which is why -t sets both fields.
void apply(int id, morvek_wf_options_t *o) {
  switch (id) {
    case 'c': o->to_stdout = 1; break;
    case 'k': o->keep = 1; break;
    case 'f': o->force = 1; break;
    case 't': o->test = 1; o->decompress = 1; break;
    case 'd': o->decompress = 1; break;
    case 'z': o->decompress = 0; break;
    case 'q': o->quiet = 1; break;
    case 'v': o->verbose = 1; break;
    case 'h': o->help = 1; break;
    case 'V': o->version = 1; break;
    case 'L': o->license = 1; break;
    default: break;
  }
}

// Loops because write() may take fewer bytes than asked. Errors come back as a negative errno, the
// same form the temporary-file calls use, so the caller passes -rc to strerror for either.
int write_all(int fd, const uint8_t *p, uint64_t n) {
  while (n > 0) {
    // A single write is held to 1 GiB, so the count fits size_t and ssize_t whatever n is: 2.5 GiB
    // goes out in three steps when none falls short.
    size_t step = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
    ssize_t w = write(fd, p, step);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // No progress without an error would otherwise loop forever.
    if (w == 0) return -EIO;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return 0;
}

}  // namespace

int morvek_wf_parse(int argc, char **argv, int word_index, const char *label, morvek_wf_options_t *o,
                    std::vector<const char *> *operands) {
  morvek_applet_opts_t p;
  // The slice starts at the command word, which takes the place of argv[0]: "morvek unxz -k a.xz"
  // with word_index 1 hands over "unxz", "-k", "a.xz".
  morvek_applet_opts_init(&p, argc - word_index, argv + word_index, s_options, sizeof s_options / sizeof s_options[0],
                          MORVEK_OPTS_BUNDLE);
  for (;;) {
    morvek_applet_opt_result_t r;
    const int k = morvek_applet_opts_next(&p, &r);
    if (k == MORVEK_OPTS_END) return 0;
    if (k == MORVEK_OPTS_OPERAND) {
      operands->push_back(r.text);
    } else if (k == MORVEK_OPTS_OPTION) {
      apply(r.row->id, o);
    } else if (r.letter) {
      morvek_applet_msg(MORVEK_APPLET_STDIO, label, "unknown option: -%c\n", r.letter);
      return 2;
    } else {
      morvek_applet_msg(MORVEK_APPLET_STDIO, label, "unknown option: %s\n", r.text);
      return 2;
    }
  }
}

// Standard input goes through the same size check, so "< file" gains the exact reservation as
// well. A pipe, or a file that reports size 0, starts at 64 KiB.
int morvek_wf_read(const char *label, const char *name, bool is_stdin, std::string *buf) {
  int fd = is_stdin ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, label, "%s: %s\n", name, strerror(errno));
    return 1;
  }
  // A regular file's size saves the doubling (one spare byte sees the end),
  // and a large buffer asks for huge pages before it is first touched.
  size_t first = kChunk;
  struct stat st;
  // The upper bound keeps the cast and the added byte from overflowing size_t.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) < SIZE_MAX / 4) {
    first = static_cast<size_t>(st.st_size) + 1;
    try {
      buf->clear();
      buf->reserve(first);
      morvek_codec_hint_huge_pages(buf->data(), buf->capacity());
    } catch (const std::bad_alloc &) {
      first = kChunk;
    }
  }
  int err = 0;
  const int rc = morvek_applet_read_all(fd, first, buf, &err);
  if (rc == MORVEK_APPLET_READ_EINTR)
    morvek_applet_msg(MORVEK_APPLET_STDIO, label, "%s: interrupted\n", name);
  else if (rc == MORVEK_APPLET_READ_EIO)
    morvek_applet_msg(MORVEK_APPLET_STDIO, label, "%s: read error: %s\n", name, strerror(err));
  else if (rc == MORVEK_APPLET_READ_ENOMEM)
    morvek_applet_msg(MORVEK_APPLET_STDIO, label, "%s: out of memory\n", name);
  // Standard input was not opened here, so it stays open for the rest of the process.
  if (!is_stdin) close(fd);
  return rc ? 1 : 0;
}

int morvek_wf_write_stdout(const char *label, const char *name, const uint8_t *p, uint64_t n) {
  // A stdio failure need not set errno; clearing it first keeps a stale value out of the message,
  // and zero falls back to EIO.
  errno = 0;
  // With n of 0 nothing is read from p, but the flush still runs. Flushing here brings out errors
  // that buffering would delay, such as a full disk, while the operand can still be marked as
  // failed.
  if ((n && fwrite(p, 1, n, stdout) != n) || fflush(stdout) != 0) {
    morvek_applet_stdout_failed(errno);  // a reader that went away ends the run by SIGPIPE
    morvek_applet_msg(MORVEK_APPLET_STDIO, label, "%s: write error: %s\n", name, strerror(errno ? errno : EIO));
    return 1;
  }
  return 0;
}

// The order matters: all bytes, then the mode and close, then the rename. Until the last step the
// target name is untouched, so a failure on the way leaves an older file as it was.
int morvek_wf_put_file(const char *label, const std::string &target, const uint8_t *out, uint64_t n, mode_t mode,
                       bool replace) {
  morvek_applet_temp_t t;
  int rc = morvek_applet_temp_create(target, MORVEK_APPLET_TEMP_PID, &t);
  if (rc) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, label, "cannot create %s: %s\n", target.c_str(), strerror(-rc));
    return 1;
  }
  rc = write_all(t.fd, out, n);
  if (rc) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, label, "%s: write error: %s\n", target.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  // The mask drops the file type and the set-uid, set-gid and sticky bits that st_mode carries,
  // leaving permissions only.
  rc = morvek_applet_temp_close(&t, mode & 0777, false);
  if (rc) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, label, "%s: close error: %s\n", target.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  // Copied before the commit, which receives t by pointer, so the rename message can name the
  // temporary whatever the call leaves in t.
  const std::string temp = t.path;
  rc = replace ? morvek_applet_temp_commit(&t, target.c_str())
               : morvek_applet_temp_commit_noreplace(&t, target.c_str());
  if (rc == -EEXIST && !replace) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, label, "%s already exists; not overwritten (use -f)\n", target.c_str());
    morvek_applet_temp_discard(&t);
    return 1;
  }
  if (rc) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, label, "cannot rename %s -> %s: %s\n", temp.c_str(), target.c_str(),
                      strerror(-rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  return 0;
}

int morvek_wf_deliver(const char *label, const char *name, bool to_file, const std::string &target,
                      const uint8_t *out, uint64_t n, mode_t mode, bool force, bool keep) {
  if (!to_file) return morvek_wf_write_stdout(label, name, out, n);
  if (morvek_wf_put_file(label, target, out, n, mode, force)) return 1;
  // Reached only after the output is in place. When the target is the operand's own name (-f on a
  // name without a known suffix), the rename has already replaced the input, and unlinking would
  // delete the result.
  if (!keep && target != name) unlink(name);
  return 0;
}

int morvek_wf_refuse_existing(const char *label, const std::string &target, bool force, bool quiet) {
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing. Any lstat failure counts
  // as absent; a missing folder, for instance, shows up later when the temporary is created.
  if (force || lstat(target.c_str(), &st) != 0) return 0;
  if (!quiet) morvek_applet_msg(MORVEK_APPLET_STDIO, label, "%s already exists; not overwritten (use -f)\n", target.c_str());
  return 1;
}

bool morvek_wf_has_suffix(const std::string &name, const char *suffix) {
  size_t n = strlen(suffix);
  // Requiring a longer name keeps a bare ".xz" from matching, which would strip to an empty output
  // name. For "a.xz" the comparison starts at offset 4 - 3 = 1.
  return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

// Quiet drops the message but not the status, so the operand still counts as failed.
int morvek_wf_operand_mode(const char *label, int quiet, const char *name, mode_t *mode) {
  *mode = 0644;
  if (strcmp(name, "-") == 0) return 0;
  struct stat st;
  if (lstat(name, &st) != 0) {
    if (!quiet) morvek_applet_msg(MORVEK_APPLET_STDIO, label, "%s: %s\n", name, strerror(errno));
    return 1;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!quiet) morvek_applet_msg(MORVEK_APPLET_STDIO, label, "%s: is a directory\n", name);
    return 1;
  }
  *mode = st.st_mode;
  return 0;
}

int morvek_wf_default_operand(const char *label, morvek_wf_options_t *o, std::vector<const char *> *operands) {
  if (!operands->empty()) return 0;
  if (isatty(STDIN_FILENO)) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, label, "no files\n");
    return 2;
  }
  // The added "-" makes the caller's operand loop serve this case without a special branch.
  operands->push_back("-");
  o->to_stdout = 1;
  return 0;
}

// Shared pieces of the whole-file compressor commands (see whole_file.h). An
// output appears under its name only complete, and never over a file that
// the command did not mean to replace.
#include "applets/whole_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "applets/applet_io.h"
#include "compress/codec.h"
#include "runtime/core/arena.h"

namespace {

constexpr size_t kChunk = 65536;

struct long_opt {
  const char *word;
  char letter;
};

const long_opt s_long[] = {
    {"--stdout", 'c'},     {"--to-stdout", 'c'}, {"--keep", 'k'},       {"--force", 'f'},   {"--test", 't'},
    {"--decompress", 'd'}, {"--uncompress", 'd'}, {"--compress", 'z'},  {"--quiet", 'q'},   {"--verbose", 'v'},
    {"--help", 'h'},       {"--version", 'V'},   {"--license", 'L'},
};

bool apply_letter(char c, morvek_wf_options_t *o) {
  switch (c) {
    case 'c': o->to_stdout = 1; return true;
    case 'k': o->keep = 1; return true;
    case 'f': o->force = 1; return true;
    case 't': o->test = 1; o->decompress = 1; return true;
    case 'd': o->decompress = 1; return true;
    case 'z': o->decompress = 0; return true;
    case 'q': o->quiet = 1; return true;
    case 'v': o->verbose = 1; return true;
    case 'h': o->help = 1; return true;
    case 'V': o->version = 1; return true;
    case 'L': o->license = 1; return true;
    default: return false;
  }
}

int write_all(int fd, const uint8_t *p, uint64_t n) {
  while (n > 0) {
    size_t step = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
    ssize_t w = write(fd, p, step);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (w == 0) return -EIO;
    p += w;
    n -= static_cast<uint64_t>(w);
  }
  return 0;
}

// Renames without replacing: renameat2 where the kernel and filesystem have
// it, else a hard link (which fails on an existing name) and an unlink.
int rename_noreplace(const char *from, const char *to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -errno;
#endif
  if (link(from, to) != 0) return -errno;
  unlink(from);
  return 0;
}

}  // namespace

int morvek_wf_parse(int argc, char **argv, int index, const char *label, morvek_wf_options_t *o,
                    std::vector<const char *> *operands) {
  for (int i = index + 1; i < argc; i++) {
    const char *a = argv[i];
    if (a[0] != '-' || a[1] == '\0') {
      operands->push_back(a);
      continue;
    }
    if (a[1] == '-') {
      bool known = false;
      for (const long_opt &l : s_long) {
        if (strcmp(l.word, a) == 0) {
          apply_letter(l.letter, o);
          known = true;
          break;
        }
      }
      if (!known) {
        fprintf(stderr, "%s: unknown option: %s\n", label, a);
        return 2;
      }
      continue;
    }
    for (const char *p = a + 1; *p; p++) {
      if (!apply_letter(*p, o)) {
        fprintf(stderr, "%s: unknown option: -%c\n", label, *p);
        return 2;
      }
    }
  }
  return 0;
}

morvek_wf_input_t::~morvek_wf_input_t() { release(); }

void morvek_wf_input_t::release() {
  free(data);
  data = nullptr;
  len = cap = 0;
}

int morvek_wf_read(const char *label, const char *name, bool is_stdin, morvek_wf_input_t *buf) {
  int fd = is_stdin ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "%s: %s: %s\n", label, name, strerror(errno));
    return 1;
  }
  int result = 0;
  // A regular file's size saves the doubling; one spare chunk sees it grow.
  struct stat st;
  size_t want = kChunk;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) < SIZE_MAX / 2 - kChunk)
    want = static_cast<size_t>(st.st_size) + kChunk;
  buf->release();
  for (;;) {
    if (morvek_intr_check()) {
      fprintf(stderr, "%s: %s: interrupted\n", label, name);
      result = 1;
      break;
    }
    if (buf->cap - buf->len < kChunk) {
      size_t ncap = buf->cap ? buf->cap * 2 : want;
      uint8_t *n = ncap > buf->cap ? static_cast<uint8_t *>(realloc(buf->data, ncap)) : nullptr;
      if (!n) {
        fprintf(stderr, "%s: %s: out of memory\n", label, name);
        result = 1;
        break;
      }
      buf->data = n;
      buf->cap = ncap;
      morvek_codec_hint_huge_pages(n, ncap);
    }
    ssize_t r = read(fd, buf->data + buf->len, buf->cap - buf->len);
    if (r < 0) {
      if (errno == EINTR) continue;  // the flag is checked at the top
      fprintf(stderr, "%s: %s: read error: %s\n", label, name, strerror(errno));
      result = 1;
      break;
    }
    if (r == 0) break;
    buf->len += static_cast<size_t>(r);
  }
  if (!is_stdin) close(fd);
  if (result) buf->release();
  return result;
}

int morvek_wf_write_stdout(const char *label, const char *name, const uint8_t *p, uint64_t n) {
  errno = 0;
  if ((n && fwrite(p, 1, n, stdout) != n) || fflush(stdout) != 0) {
    fprintf(stderr, "%s: %s: write error: %s\n", label, name, strerror(errno ? errno : EIO));
    return 1;
  }
  return 0;
}

int morvek_wf_put_file(const char *label, const std::string &target, const uint8_t *out, uint64_t n, mode_t mode,
                       bool replace) {
  morvek_applet_temp_t t;
  int rc = morvek_applet_temp_create(target, &t);
  if (rc) {
    fprintf(stderr, "%s: cannot create %s: %s\n", label, target.c_str(), strerror(-rc));
    return 1;
  }
  rc = write_all(t.fd, out, n);
  if (rc) {
    fprintf(stderr, "%s: %s: write error: %s\n", label, target.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  rc = morvek_applet_temp_close(&t, mode, false);
  if (rc) {
    fprintf(stderr, "%s: %s: close error: %s\n", label, target.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  if (replace) {
    rc = rename(t.path.c_str(), target.c_str()) == 0 ? 0 : -errno;
  } else {
    rc = rename_noreplace(t.path.c_str(), target.c_str());
    if (rc == -EEXIST) {
      fprintf(stderr, "%s: %s already exists; not overwritten (use -f)\n", label, target.c_str());
      morvek_applet_temp_discard(&t);
      return 1;
    }
  }
  if (rc) {
    fprintf(stderr, "%s: cannot rename %s -> %s: %s\n", label, t.path.c_str(), target.c_str(), strerror(-rc));
    morvek_applet_temp_discard(&t);
    return 1;
  }
  t.path.clear();
  return 0;
}

bool morvek_wf_has_suffix(const std::string &name, const char *suffix) {
  size_t n = strlen(suffix);
  return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

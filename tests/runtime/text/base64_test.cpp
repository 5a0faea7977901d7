// Base64: byte-identical to the system base64 and basenc, round trips, the
// decoder's skip and stop rules, the streaming encoder, and file decodes that
// replace a regular target only when the whole text is valid.
#include "runtime/text/base64.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/testkit.h"

namespace {

using testkit::run_shell;
using testkit::shell_quote;

struct ArenaHolder {
  morvek_arena_t *a = morvek_arena_new(0);
  ~ArenaHolder() { morvek_arena_free(a); }
};

std::string enc(const std::string &in, bool url) {
  ArenaHolder h;
  char *t = morvek_b64_encode(h.a, in.data(), in.size(), url);
  return t ? std::string(t) : "<null>";
}

// Decoded bytes, or "<bad>" for out length -1.
std::string dec(const std::string &text) {
  ArenaHolder h;
  ptrdiff_t n = -7;
  unsigned char *p = morvek_b64_decode(h.a, text.data(), text.size(), &n);
  if (!p) return n == -1 ? "<bad>" : "<null " + std::to_string(n) + ">";
  EXPECT_EQ(p[n], 0);
  return std::string(reinterpret_cast<char *>(p), size_t(n));
}

TEST(Base64, Rfc4648Vectors) {
  struct {
    const char *in, *out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) {
    EXPECT_EQ(enc(c.in, false), c.out);
    EXPECT_EQ(dec(c.out), c.in);
  }
  EXPECT_EQ(enc("\xfb\xff", false), "+/8=");
  EXPECT_EQ(enc("\xfb\xff", true), "-_8=");
  EXPECT_EQ(dec("+/8=-_8="), "\xfb\xff");  // stops at the first "="
  EXPECT_EQ(dec("+/-_"), "\xfb\xff\xbf");  // both alphabets in one text
  ArenaHolder h;
  EXPECT_STREQ(morvek_b64_encode(h.a, nullptr, 5, false), "");
  EXPECT_EQ(morvek_b64_encode(nullptr, "x", 1, false), nullptr);
}

TEST(Base64, DecoderRules) {
  struct {
    std::string in, out;
  } cases[] = {
      {"Zm9v\nYmFy", "foobar"},
      {"Z\r\nm\n9\rv", "foo"},
      {"\n\nZm9vYg==\n", "foob"},
      {"Zm9vYg", "foob"},          // two values left: one byte
      {"Zm9vYmE", "fooba"},        // three values left: two bytes
      {"Zm9vY", "<bad>"},          // one value left
      {"Zm9v YmFy", "<bad>"},      // blank
      {"Zm9v\tYmFy", "<bad>"},     // tab
      {"Zm9v\xc3\xa9", "<bad>"},   // a byte of 0x80 and above
      {"Zm9v=\x01\xff !!", "foo"},  // everything after "=" is ignored
      {"=", ""},
      {"", ""},
      {std::string("Zm\0v", 4), "<bad>"},
  };
  for (const auto &c : cases) EXPECT_EQ(dec(c.in), c.out) << testkit::shell_quote(c.in);
  // Length 0 means NUL-terminated.
  ArenaHolder h;
  ptrdiff_t n = 0;
  unsigned char *p = morvek_b64_decode(h.a, "Zm9vYmFy\0Zm9v", 0, &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(morvek_b64_decode(nullptr, "Zg==", 4, &n), nullptr);
  EXPECT_EQ(morvek_b64_decode(h.a, nullptr, 4, &n), nullptr);
}

TEST(Base64, RoundTripsEveryShortLengthAndRandomData) {
  for (size_t n = 0; n < 200; n++) {
    std::string data = testkit::pseudo_random_bytes(n, unsigned(n + 1));
    EXPECT_EQ(dec(enc(data, false)), data) << n;
    EXPECT_EQ(dec(enc(data, true)), data) << n;
  }
}

std::string stream_enc(const std::string &data, bool url, size_t piece) {
  morvek_b64_encoder_t e;
  EXPECT_EQ(morvek_b64_encoder_init(&e, url), 0);
  for (size_t i = 0; i < data.size(); i += piece)
    EXPECT_EQ(morvek_b64_encoder_update(&e, data.data() + i, std::min(piece, data.size() - i)), 0);
  ArenaHolder h;
  char *out = nullptr;
  EXPECT_EQ(morvek_b64_encoder_finish(&e, h.a, &out), 0);
  EXPECT_EQ(e.text, nullptr);
  return out ? out : "<null>";
}

TEST(Base64, StreamingEncoderEqualsOneShot) {
  std::string data = testkit::pseudo_random_bytes(10000, 5);  // grows past 4096
  for (bool url : {false, true})
    for (size_t piece : {1, 2, 3, 4, 5, 1000, 4096, 10000})
      EXPECT_EQ(stream_enc(data, url, piece), enc(data, url)) << piece;
  EXPECT_EQ(stream_enc("", false, 1), "");

  morvek_b64_encoder_t e;
  EXPECT_EQ(morvek_b64_encoder_init(nullptr, false), -22);
  ASSERT_EQ(morvek_b64_encoder_init(&e, false), 0);
  EXPECT_EQ(morvek_b64_encoder_update(&e, nullptr, 3), -22);
  EXPECT_EQ(morvek_b64_encoder_update(&e, nullptr, 0), 0);
  EXPECT_EQ(morvek_b64_encoder_update(nullptr, "a", 1), -22);
  EXPECT_EQ(morvek_b64_encoder_finish(&e, nullptr, nullptr), 0);  // releases the buffer only
  EXPECT_EQ(morvek_b64_encoder_finish(nullptr, nullptr, nullptr), -22);
  // A failed encoder refuses updates and reports -12 at finish.
  ASSERT_EQ(morvek_b64_encoder_init(&e, false), 0);
  e.failed = true;
  EXPECT_EQ(morvek_b64_encoder_update(&e, "abc", 3), -22);
  ArenaHolder h;
  char *out = reinterpret_cast<char *>(1);
  EXPECT_EQ(morvek_b64_encoder_finish(&e, h.a, &out), -12);
  EXPECT_EQ(out, nullptr);
}

// Sizes 0 to 5 and 1 MiB against base64 -w0 and basenc --base64url -w0, in
// both directions.
TEST(Base64, MatchesSystemTools) {
  MORVEK_NEED_PEER("base64");
  bool have_basenc = testkit::have_tool("basenc");
  testkit::TempDir dir;
  for (size_t n : {0, 1, 2, 3, 4, 5, 1 << 20}) {
    std::string data = testkit::pseudo_random_bytes(n, unsigned(n + 3));
    std::string f = dir.file("d" + std::to_string(n));
    testkit::write_file(f, data);
    auto r = run_shell("base64 -w0 " + shell_quote(f));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(enc(data, false), r.out) << n;
    // What the system tool wraps at 76 columns we still read.
    r = run_shell("base64 " + shell_quote(f));
    EXPECT_EQ(dec(r.out), data) << n;
    if (have_basenc) {
      r = run_shell("basenc --base64url -w0 " + shell_quote(f));
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(enc(data, true), r.out) << n;
    }
    r = run_shell("base64 -d", enc(data, false));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, data) << n;
  }
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Base64, DecodeToFileWritesAndCounts) {
  testkit::TempDir dir;
  std::string data = testkit::pseudo_random_bytes(200000, 8);
  std::string text;
  {
    ArenaHolder h;
    text = morvek_b64_encode(h.a, data.data(), data.size(), false);
  }
  ptrdiff_t count = 0;
  std::string f = dir.file("out.bin");
  ASSERT_EQ(morvek_b64_decode_to_file(text.c_str(), 0, f.c_str(), &count), 0);
  EXPECT_EQ(count, 200000);
  EXPECT_EQ(testkit::read_file(f), data);

  // A new file gets the mode a plain create gives under the umask.
  mode_t old = umask(022);
  std::string g = dir.file("new.txt");
  EXPECT_EQ(morvek_b64_decode_to_file("Zm9v", 4, g.c_str(), &count), 0);
  umask(old);
  EXPECT_EQ(mode_of(g), 0644u);
  EXPECT_EQ(testkit::read_file(g), "foo");
  // An existing target keeps its own mode.
  chmod(g.c_str(), 0640);
  EXPECT_EQ(morvek_b64_decode_to_file("YmFy", 4, g.c_str(), &count), 0);
  EXPECT_EQ(mode_of(g), 0640u);
  EXPECT_EQ(testkit::read_file(g), "bar");

  std::string e = dir.file("empty");
  EXPECT_EQ(morvek_b64_decode_to_file("", 0, e.c_str(), &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(testkit::read_file(e), "");
  EXPECT_EQ(morvek_b64_decode_to_file(nullptr, 0, e.c_str(), &count), -22);
  EXPECT_EQ(morvek_b64_decode_to_file("Zg==", 0, nullptr, &count), -22);
  EXPECT_EQ(morvek_b64_decode_to_file("Zg==", 0, dir.file("no/such/dir").c_str(), &count), -ENOENT);
  EXPECT_EQ(count, -1);
}

// A bad byte late in the text leaves the old file as it was (or no file) and
// no temporary file beside it.
TEST(Base64, DecodeToFileBadByteKeepsOldFile) {
  testkit::TempDir dir;
  std::string good(100000, 'A');
  std::string bad = good + "!AAA";
  std::string f = dir.file("keep");
  testkit::write_file(f, "the old contents");
  ptrdiff_t count = 0;
  EXPECT_EQ(morvek_b64_decode_to_file(bad.c_str(), bad.size(), f.c_str(), &count), -22);
  EXPECT_EQ(count, -1);
  EXPECT_EQ(testkit::read_file(f), "the old contents");
  std::string g = dir.file("absent");
  EXPECT_EQ(morvek_b64_decode_to_file("Zm9vY", 5, g.c_str(), &count), -22);  // one leftover value
  EXPECT_NE(access(g.c_str(), F_OK), 0);
  auto r = run_shell("ls -A " + shell_quote(dir.path()));
  EXPECT_EQ(r.out, "keep\n");
}

// Through a link the file it names is replaced; the link stays a link.
TEST(Base64, DecodeToFileThroughSymlink) {
  testkit::TempDir dir;
  std::string real = dir.file("real"), link = dir.file("link");
  testkit::write_file(real, "old");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ptrdiff_t count = 0;
  ASSERT_EQ(morvek_b64_decode_to_file("bmV3", 4, link.c_str(), &count), 0);
  EXPECT_EQ(testkit::read_file(real), "new");
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A FIFO is written directly (it cannot be renamed over).
TEST(Base64, DecodeToFileFifo) {
  testkit::TempDir dir;
  std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t pid = fork();
  if (pid == 0) {
    ptrdiff_t count = 0;
    int rc = morvek_b64_decode_to_file("aGVsbG8gZmlmbw==", 0, fifo.c_str(), &count);
    _exit(rc == 0 && count == 10 ? 0 : 1);
  }
  int fd = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, "hello fifo");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

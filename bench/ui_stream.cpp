// A long answer streamed in 16-byte chunks through the stream renderer onto a
// pseudo-terminal, against `cat` of the same text to the same terminal. Also
// counts redraws (cursor moves up and erase-below) seen on the terminal: the
// only allowed one is the table redraw at the answer's close.
// Usage: bench_ui_stream [megabytes (5)] [pause between chunks in us (0)]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "bench.h"
#include "ui/render.h"

namespace {

std::string make_answer(size_t bytes) {
  static const char *const s_para[] = {
      "The **parser** reads each `token` and hands it to the _checker_, which keeps snake_case names as they are.\n",
      "A second line with ~~old~~ text, a path like src/ui/render.cpp and numbers 12345 67890.\n",
      "\n",
      "- a list item with `code` and **strong** words\n",
  };
  std::string s;
  size_t i = 0;
  while (s.size() < bytes) s += s_para[i++ % 4];
  s += "\n| name | value |\n|------|------:|\n| a | 1 |\n| b | 2 |\n";
  return s;
}

struct Reader {
  int fd;
  std::atomic<bool> stop{false};
  std::atomic<size_t> bytes{0};
  std::atomic<size_t> redraws{0};
  std::thread t;
  explicit Reader(int master) : fd(master) {
    t = std::thread([this] {
      char buf[1 << 16];
      std::string tail;
      while (!stop.load()) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        bytes += (size_t)n;
        tail.append(buf, (size_t)n);
        for (size_t at = tail.find("\033[J"); at != std::string::npos; at = tail.find("\033[J", at + 3)) redraws++;
        tail.erase(0, tail.size() > 2 ? tail.size() - 2 : 0);  // a sequence cut by the read
      }
    });
  }
  ~Reader() {
    stop = true;
    t.join();
  }
};

// Runs body in a child whose stdout and stderr are the pty's slave; wall seconds.
template <class F>
double on_pty(int slave, F body) {
  auto t0 = bench::clk::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, 1);
    dup2(slave, 2);
    body();
    fflush(stdout);
    _exit(0);
  }
  int st;
  waitpid(pid, &st, 0);
  return bench::seconds_since(t0);
}

}  // namespace

int main(int argc, char **argv) {
  double mb = argc > 1 ? atof(argv[1]) : 5;
  int pause_us = argc > 2 ? atoi(argv[2]) : 0;
  std::string text = make_answer((size_t)(mb * 1024 * 1024));
  char path[] = "/tmp/morvek_bench_answer_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, text.data(), text.size()) != (ssize_t)text.size()) return 1;
  close(fd);

  int master, slave;
  struct winsize ws = {50, 120, 0, 0};
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    perror("openpty");
    return 1;
  }
  setenv("TERM", "xterm-256color", 1);
  Reader reader(master);

  double peer = on_pty(slave, [&] { execlp("cat", "cat", path, (char *)nullptr); });
  size_t redraws_before = reader.redraws.load();
  double ours = on_pty(slave, [&] {
    morvek_ui_state_t *st = morvek_ui_state_new();
    morvek_ui_set_tty(st, 1);
    char chunk[17];
    for (size_t i = 0; i < text.size(); i += 16) {
      size_t n = std::min<size_t>(16, text.size() - i);
      memcpy(chunk, text.data() + i, n);
      chunk[n] = '\0';
      morvek_ui_stream_text(st, chunk);
      if (pause_us) usleep((useconds_t)pause_us);
    }
    morvek_ui_stream_finish(st);
    morvek_ui_state_free(st);
  });
  usleep(200000);
  size_t redraws = reader.redraws.load() - redraws_before;
  unlink(path);
  if (pause_us)  // the pauses dominate: only the redraws count here
    fprintf(stderr, "%.1f MB in 16-byte chunks, %d us apart: ours %.3fs  redraws %zu (target 0, or 1 for a table that fits)\n",
            mb, pause_us, ours, redraws);
  else
    fprintf(stderr, "%.1f MB in 16-byte chunks back to back: ours %.3fs  cat %.3fs  ratio %.2fx (target <= 2.0x)  redraws %zu\n",
            mb, ours, peer, ours / peer, redraws);
  return 0;
}

/* interleave N INPUT -- CMD_A... -- CMD_B...: starts the commands in turn,
   N times each (A, B, A, B, ... with the order swapped every other round),
   as a shell does (a child that shares memory until it starts the program,
   found on PATH), each with standard input from INPUT
   and output to /dev/null, and prints each command's median wall time per
   run in microseconds, then the ratio of A's to B's. Runs side by side, so a
   change in the machine's load falls on both. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static int by_value(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

/* One run: its wall time in microseconds, or -1 when it did not exit 0. */
static double run_once(char **cmd, const char *input, int devnull) {
  const int in = open(input, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  const double t0 = now_us();
  pid_t pid;
  int status = -1;
  if (posix_spawnp(&pid, cmd[0], &fa, NULL, cmd, environ) == 0 && waitpid(pid, &status, 0) != pid) status = -1;
  const double t1 = now_us();
  posix_spawn_file_actions_destroy(&fa);
  close(in);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t1 - t0 : -1;
}

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: interleave N INPUT -- CMD_A... -- CMD_B...\n");
    return 2;
  }
  const long n = atol(argv[1]);
  char **cmd[2] = {NULL, NULL};
  int k = 0;
  for (int i = 3; i < argc && k < 2; i++) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      cmd[k++] = &argv[i + 1];
    }
  }
  if (n <= 0 || !cmd[0] || !cmd[1] || !cmd[0][0] || !cmd[1][0]) {
    fprintf(stderr, "interleave: need a count and two commands\n");
    return 2;
  }
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  double *t[2] = {malloc(sizeof(double) * n), malloc(sizeof(double) * n)};
  if (devnull < 0 || !t[0] || !t[1]) return 2;
  for (long r = 0; r < n; r++) {
    for (int j = 0; j < 2; j++) {
      const int c = (r & 1) ? 1 - j : j;
      t[c][r] = run_once(cmd[c], argv[2], devnull);
      if (t[c][r] < 0) {
        fprintf(stderr, "interleave: %s failed\n", cmd[c][0]);
        return 1;
      }
    }
  }
  double m[2];
  for (int c = 0; c < 2; c++) {
    qsort(t[c], n, sizeof(double), by_value);
    m[c] = t[c][n / 2];
  }
  printf("%.1f %.1f %.4f\n", m[0], m[1], m[0] / m[1]);
  return 0;
}

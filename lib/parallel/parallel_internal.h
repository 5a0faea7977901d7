// Internal header of the parallel engine: the run state shared by the
// scheduler's threads and the helpers its files share. Not for other areas.
#pragma once
#include <stdio.h>

#include <atomic>
#include <string>

#include "parallel/parallel.h"
#include "runtime/text/regex.h"
#include "runtime/core/thread.h"

struct morvek_parallel_run_t {
  morvek_parallel_job_t **jobs;  // records never move once made
  size_t count;
  size_t capacity;
  size_t next;        // next job to hand out
  size_t next_print;  // next job to print in order
  morvek_mutex_t *queue_lock;
  morvek_cond_t *cond;  // broadcast on every change of the queue
  std::atomic<bool> stop;
  int32_t failed, succeeded, finished, capped;
  int32_t halt_fail, halt_success;
  bool halt_now, halt_soon;
  FILE *out;
  FILE *err;
  morvek_mutex_t *out_lock;
  const char *tmpl;
  morvek_parallel_opts_t opts;
  char **names;
  FILE *joblog;
  int64_t start_ms;

  // Beyond the shared record: the arena of the job list, the input
  // descriptor, the pipe reader's state and the count of workers.
  morvek_arena_t *arena;
  int fd;
  bool reading;        // the pipe reader has more blocks to come
  size_t queued_max;   // blocks read but not yet taken, at most
  int32_t workers;     // started
  int32_t dead;        // started but unable to take jobs
  bool starting;       // the calling thread is still starting workers
  bool no_worker;      // jobs remained with no worker able to take them
  volatile int *intr;  // the caller's interrupt flag
};

// The value of a path-kind field over one text.
std::string morvek_parallel_field_value(int32_t kind, const char *text);
// A job's command: the template expanded, with the input appended when the
// template has no "{" and append_input is set. 0, -22 or -12; a value that
// cannot be placed safely names its context in *context ("comment",
// "here-document", "arithmetic").
int morvek_parallel_command(const char *tmpl, const morvek_parallel_job_t *job, char *const *names, bool quote,
                            bool append_input, morvek_arena_t *arena, char **out,
                            const char **context = nullptr);
int morvek_parallel_split_compiled(morvek_arena_t *arena, const char *text, const morvek_regex_t *re,
                                   char ***columns, size_t *count);

// Reads items from a descriptor (standard input when negative) into the
// arena: *items and *count. Stops early on an interrupt or out of memory.
void morvek_parallel_read_items(morvek_parallel_run_t *run, int fd, char ***items, size_t *count);
// Builds the job list from the sources (not pipe mode). 0, or -12.
int morvek_parallel_build_jobs(morvek_parallel_run_t *run, const morvek_parallel_source_t *sources, size_t nsources);
// Appends a job record to the run (under the queue lock when others run). 0 or -12.
int morvek_parallel_add_job(morvek_parallel_run_t *run, morvek_parallel_job_t *job);
// Shuffles the job records (seq numbers included), Fisher-Yates with rand_r.
void morvek_parallel_shuffle(morvek_parallel_run_t *run, unsigned seed);
// Ends a pipe-mode block: the length of the block taken from data[0, len)
// when more input follows: after its last newline within block_size, else
// block_size itself.
size_t morvek_parallel_block_cut(const char *data, size_t len, size_t block_size);

// Reads a halt policy into the run's flags and thresholds.
void morvek_parallel_parse_halt(morvek_parallel_run_t *run, const char *text);
// Collector line callbacks (user data: the worker).
int morvek_parallel_stop_test(const char *line, size_t len, void *user_data);
int morvek_parallel_write_line(const char *piece, size_t len, bool continued, void *user_data);

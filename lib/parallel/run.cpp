// The scheduler: worker threads that take jobs from one queue, run each as
// "/bin/sh -c" with retries, a time-out and halt rules, and write output
// unordered, line by line or in input order; the pipe reader feeding blocks
// while jobs run; the job log, results directory and progress lines.
// A run never reports success for jobs that no worker could take.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include "parallel/parallel_internal.h"
#include "runtime/proc/proc.h"
#include "runtime/platform/sys.h"

namespace {

// Each worker allocates one byte more than this. In line-buffer mode the same buffer holds the
// pieces of an unfinished line instead of captured output.
constexpr size_t kCapture = 4194304;  // per worker, reused for every job
// Worker ceiling for jobs == 0, for item jobs only: in pipe mode 0 means one worker per processor.
constexpr int kMaxUnlimited = 256;
// Upper bound on one wait or poll, so a thread with nothing else to wake it looks at the interrupt
// flag about five times a second.
constexpr int kSliceMs = 200;

std::atomic<morvek_parallel_fault_fn> s_fault_hook{nullptr};

bool fault(int what, int slot) {
  // The hook is loaded once into a local, so clearing it between the test and the call cannot lead
  // to a call through null.
  morvek_parallel_fault_fn hook = s_fault_hook.load();
  return hook && hook(what, slot);
}

int64_t wall_ms() {
  struct timespec ts;
  // A clock failure yields 0 rather than an error. Otherwise seconds and nanoseconds combine to
  // milliseconds: 5 s and 250000000 ns give 5250.
  if (morvek_sys_clock_realtime(&ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool interrupted(const morvek_parallel_run_t *run) {
  return run->opts.honour_interrupt && run->intr && *run->intr;
}

bool ordered(const morvek_parallel_run_t *run) {
  // Pipe mode never uses the line callback, so there keep_order holds even with line_buffer set.
  // For item jobs line_buffer wins and this is false, so nothing is kept for later printing.
  return run->opts.keep_order && (run->opts.pipe || !run->opts.line_buffer);
}

void lock(morvek_mutex_t *m) { morvek_mutex_lock(m); }
void unlock(morvek_mutex_t *m) { morvek_mutex_unlock(m); }

// Under the queue lock.
void raise_stop(morvek_parallel_run_t *run) {
  // The flag is set before the broadcast and with the queue lock held, so a thread that has just
  // tested it cannot go to sleep and miss the wake-up.
  run->stop.store(true);
  morvek_cond_broadcast(run->cond);
}

// Waits on the queue condition (queue lock held) for at most one slice, so
// that an interrupt is seen even when nothing else changes.
void wait_slice(morvek_parallel_run_t *run) {
  struct timespec dl;
  morvek_cond_deadline(run->cond, kSliceMs, &dl);
  morvek_cond_timedwait(run->cond, run->queue_lock, &dl);
  if (interrupted(run)) raise_stop(run);
}

// Jobs that a worker could still take (queue lock held).
bool jobs_remain(const morvek_parallel_run_t *run) { return run->next < run->count || run->reading; }

// With every started worker unable to take jobs while some remain, nobody
// would ever run them: stop, and let the run say so (queue lock held).
void check_no_worker(morvek_parallel_run_t *run) {
  // While workers are still being started the counts are incomplete, so the test is put off until
  // morvek_parallel_run clears starting. With 2 started, 2 dead and 5 jobs queued, 2 - 2 is 0 and
  // the run stops; with one worker left alive, that one drains the queue.
  if (run->starting || run->workers - run->dead > 0 || !jobs_remain(run) || run->stop.load()) return;
  run->no_worker = true;
  raise_stop(run);
}

// One per thread, touched only by that thread once it runs. slot counts from 0, while the job's
// slot shown as {%} is slot + 1.
struct worker {
  morvek_parallel_run_t *run;
  int32_t slot;
  morvek_thread_t thread;
  char *buf;
  // Line-buffer mode: the pieces of the current line, and whether its tag
  // (and first piece) already went out.
  size_t line_len;
  bool line_started;
  // Points into the arena of the current attempt, so it is valid only while that attempt runs.
  const char *tag;
};

void write_all(FILE *f, const char *data, size_t len) {
  if (len) fwrite(data, 1, len, f);
}

// Writes the job's kept or captured output to out (output lock as needed by
// the caller) and flushes.
void write_output(FILE *out, const char *tag, const char *data, size_t len) {
  morvek_parallel_write_tagged(out, tag, data, len);
  fflush(out);
}

void sleep_delay(morvek_parallel_run_t *run, double sec) {
  // Sleeps in slices towards a fixed end time, so a stop or an interrupt cuts the delay short. 0.5
  // s becomes 500 ms, slept as about 200, 200 and 100.
  int64_t left_ms = static_cast<int64_t>(sec * 1000.0);
  int64_t end = morvek_sys_now_ms() + left_ms;
  while (!run->stop.load() && !interrupted(run)) {
    int64_t left = end - morvek_sys_now_ms();
    if (left <= 0) break;
    int64_t ms = left < kSliceMs ? left : kSliceMs;
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    nanosleep(&ts, nullptr);
  }
}

// Builds the argument vector: the prefix words, then /bin/sh -c command.
std::vector<char *> shell_argv(const morvek_parallel_run_t *run, char *command, const char **program,
                               bool *search) {
  // Writable arrays, because the argument vector wants char pointers; string literals would not
  // convert.
  static char s_sh[] = "sh", s_binsh[] = "/bin/sh", s_c[] = "-c";
  std::vector<char *> argv;
  char *const *pre = run->opts.argv_prefix;
  // With a prefix of "nice" the vector is nice, /bin/sh, -c, command and the program is looked up
  // along PATH. Without one it is sh, -c, command, and /bin/sh is run by its full path.
  if (pre && pre[0]) {
    for (size_t i = 0; pre[i]; i++) argv.push_back(pre[i]);
    argv.push_back(s_binsh);
    *program = pre[0];
    *search = true;
  } else {
    argv.push_back(s_sh);
    *program = "/bin/sh";
    *search = false;
  }
  argv.push_back(s_c);
  argv.push_back(command);
  // The vector ends in a null pointer, as exec expects. It borrows the command text, which must
  // outlive the spawn.
  argv.push_back(nullptr);
  return argv;
}

// One attempt of a job. Sets exit_code and capped; output is written or kept.
void attempt(worker *w, morvek_parallel_job_t *job, morvek_arena_t *arena, bool first) {
  morvek_parallel_run_t *run = w->run;
  const morvek_parallel_opts_t &o = run->opts;
  // Cleared for each attempt, so the flag tells of the last one only, and run_job counts a job at
  // most once however often it was retried.
  job->capped = false;
  char *cmd = nullptr;
  const char *context = nullptr;
  morvek_parallel_job_t block_job = *job;
  block_job.nitems = 0;
  // Values are quoted unless raw_values is set. In pipe mode the input is never appended to the
  // command, because the block arrives on standard input.
  int rc = morvek_parallel_command(run->tmpl, o.pipe ? &block_job : job, run->names, !o.raw_values, !o.pipe, arena,
                                   &cmd, &context);
  if (rc != 0) {
    // Every retry would be refused for the same reason, so only the first attempt prints the
    // message. Failures that name no context, such as running out of memory, print nothing here.
    if (context && first) {
      lock(run->out_lock);
      fprintf(run->err, "morvek parallel: job %lld: an input cannot be placed safely in the command (%s)\n",
              static_cast<long long>(job->seq), context);
      fflush(run->err);
      unlock(run->out_lock);
    }
    job->exit_code = -1;  // nothing ran
    return;
  }
  // A dry run prints the expanded command and counts as success, so it is not retried.
  if (o.dry_run) {
    lock(run->out_lock);
    fprintf(run->out, "%s\n", cmd);
    fflush(run->out);
    unlock(run->out_lock);
    job->exit_code = 0;
    return;
  }
  const char *tag = nullptr;
  // The tag goes to the output stream and not to a shell, so it is expanded without quoting. If
  // that fails, the tag stays null and the output is written untagged.
  if (o.tag) {
    const char *ts = o.tagstring ? o.tagstring : (o.pipe ? "{#}" : "{}");
    char *t = nullptr;
    if (morvek_parallel_expand_ex(ts, job->args, job->nargs, job->nitems, run->names, job->seq, job->slot, false,
                                  arena, &t) == 0)
      tag = t;
  }
  const char *program = nullptr;
  bool search = false;
  std::vector<char *> argv;
  // Building the vector can throw, and an exception leaving a thread's start function would end
  // the whole process, so it becomes a failed attempt here.
  try {
    argv = shell_argv(run, cmd, &program, &search);
  } catch (const std::bad_alloc &) {
    job->exit_code = -1;
    return;
  }
  morvek_spawn_opts_t so{MORVEK_STDERR_STDOUT, o.env, nullptr};
  uint64_t len = 0;
  int status;
  int code = -1;
  if (o.pipe) {
    morvek_proc_t *proc = nullptr;
    int in_fd, out_fd, err_fd;
    pid_t pid;
    if (morvek_sys_spawn3(program, argv.data(), search, &so, &proc, &in_fd, &out_fd, &err_fd, &pid) != 0) {
      lock(run->out_lock);
      fputs("morvek parallel: pipe spawn failed\n", run->err);
      fflush(run->err);
      unlock(run->out_lock);
      job->exit_code = 127;
      return;
    }
    morvek_collect3_opts_t co{in_fd, out_fd, err_fd, job->block, static_cast<uint64_t>(job->block_len),
                              kCapture + 1, 0, o.timeout_ms, o.honour_interrupt};
    morvek_collect3_result_t res{};
    status = morvek_sys_proc_collect3(proc, &co, w->buf, nullptr, &res, &code);
    len = res.stdout_len;
    job->capped = res.stdout_truncated;
    // A time-out counts as -1 whatever code was collected, so the job is marked failed and may be
    // retried.
    if (status == MORVEK_PROC_TIMEOUT) code = -1;
  } else {
    morvek_proc_t *proc = nullptr;
    if (morvek_sys_spawn(program, argv.data(), search, &so, &proc) != 0) {
      lock(run->out_lock);
      fprintf(run->err, "morvek parallel: spawn failed: %s\n", cmd);
      fflush(run->err);
      unlock(run->out_lock);
      job->exit_code = 127;
      return;
    }
    morvek_collect_opts_t co{};
    co.timeout_ms = o.timeout_ms;
    co.poll_interrupt = o.honour_interrupt;
    co.user_data = w;
    if (o.line_buffer) {
      // The line state is reset for each attempt, so text held from an earlier one is not written
      // in front of this one's output.
      w->line_len = 0;
      w->line_started = false;
      w->tag = tag;
      co.capacity = 0;
      co.on_piece = morvek_parallel_write_line;
    } else {
      co.capacity = kCapture;
      // Here the callback writes nothing; it only lets a halt or an interrupt end a job that is
      // still producing lines.
      co.on_line = morvek_parallel_stop_test;
    }
    status = morvek_sys_proc_collect(proc, &co, o.line_buffer ? nullptr : w->buf, &len, &code);
    if (status == MORVEK_PROC_TRUNCATED) job->capped = true;
    if (status == MORVEK_PROC_TIMEOUT || status == MORVEK_PROC_STOPPED) code = -1;
  }
  // Raising the stop here wakes the other workers, the pipe reader and the ordered printer as
  // well, instead of leaving each to find the interrupt at its next slice.
  if (status == MORVEK_PROC_INTERRUPTED) {
    lock(run->queue_lock);
    raise_stop(run);
    unlock(run->queue_lock);
  }
  job->exit_code = code;
  if (len == 0) return;
  if (ordered(run)) {
    // The worker's buffer is reused by its next job, so output that must wait for its turn needs a
    // copy of its own. It replaces what an earlier attempt left.
    char *copy = static_cast<char *>(malloc(len + 1));
    free(job->output);
    job->output = nullptr;
    job->output_len = 0;
    if (!copy) return;  // the job goes without kept output
    memcpy(copy, w->buf, len);
    copy[len] = '\0';
    job->output = copy;
    job->output_len = static_cast<int64_t>(len);
    return;
  }
  // The whole output goes out under one hold of the lock, so the outputs of two jobs cannot mix.
  lock(run->out_lock);
  write_output(run->out, tag, w->buf, len);
  unlock(run->out_lock);
}

void write_results(const morvek_parallel_run_t *run, const morvek_parallel_job_t *job) {
  char path[4096];
  const char *dir = run->opts.results_dir;
  if (snprintf(path, sizeof path, "%s/%ld", dir, static_cast<long>(job->seq)) >= static_cast<int>(sizeof path))
    return;
  mkdir(path, 0755);
  if (snprintf(path, sizeof path, "%s/%ld/stdout", dir, static_cast<long>(job->seq)) < static_cast<int>(sizeof path)) {
    if (FILE *f = fopen(path, "wbe")) {
      write_all(f, job->output, static_cast<size_t>(job->output_len));
      fclose(f);
    }
  }
  if (snprintf(path, sizeof path, "%s/%ld/exitcode", dir, static_cast<long>(job->seq)) <
      static_cast<int>(sizeof path)) {
    if (FILE *f = fopen(path, "wbe")) {
      fprintf(f, "%d\n", job->exit_code);
      fclose(f);
    }
  }
}

void write_progress(morvek_parallel_run_t *run, int32_t finished, size_t total) {
  FILE *e = run->err;
  switch (run->opts.progress) {
    case MORVEK_PARALLEL_PROGRESS_BAR:
      if (isatty(fileno(e))) fprintf(e, "\r[%d/%zu] ", finished, total);
      else fprintf(e, "morvek parallel: %d/%zu\n", finished, total);
      break;
    case MORVEK_PARALLEL_PROGRESS_ETA: {
      long elapsed = static_cast<long>(wall_ms() - run->start_ms);
      // Average time per finished job times the jobs left: 3 of 10 done after 6000 ms gives 6000 *
      // 7 / 3 = 14000 ms. In pipe mode the total is only the blocks queued so far, so the estimate
      // grows with the input.
      long eta = finished >= 1 ? elapsed * static_cast<long>(total - static_cast<size_t>(finished)) / finished : 0;
      fprintf(e, "morvek parallel: %d/%zu jobs, elapsed=%ldms, eta=%ldms\n", finished, total, elapsed, eta);
      break;
    }
    case MORVEK_PARALLEL_PROGRESS_COUNT:
      fprintf(e, "morvek parallel: %d/%zu jobs done\n", finished, total);
      break;
    default:
      return;
  }
  fflush(e);
}

void run_job(worker *w, morvek_parallel_job_t *job) {
  morvek_parallel_run_t *run = w->run;
  const morvek_parallel_opts_t &o = run->opts;
  // Taken once before the attempts, so the runtime in the job log covers all retries.
  job->start_ms = wall_ms();
  int32_t attempts = (o.retries > 0 ? o.retries : 0) + 1;  // a negative count is no retry, not no attempt
  for (int32_t n = 0; n < attempts; n++) {
    // A fresh arena per attempt holds the command and the tag, so retries do not pile up memory.
    // Nothing that outlives the attempt may point into it.
    morvek_arena_t *arena = morvek_arena_new(65536);
    if (!arena) {
      job->exit_code = -1;
    } else {
      attempt(w, job, arena, n == 0);
      morvek_arena_free(arena);
    }
    job->failed = job->exit_code != 0;
    // Ends at the first success; an interrupt also gives up the remaining retries.
    if (!job->failed || interrupted(run)) break;
  }
  // Freed only after the last attempt, because each retry feeds the same bytes again. The null
  // keeps free_run from freeing it twice.
  free(job->block);  // the bytes were fed; only the record stays
  job->block = nullptr;
  if (o.results_dir && job->output && job->output_len > 0) write_results(run, job);
  if (run->joblog) {
    int64_t end = wall_ms();
    lock(run->out_lock);
    fprintf(run->joblog, "%ld\t%ld\t%ld\t%d\t%ld\n", static_cast<long>(job->seq), static_cast<long>(job->start_ms),
            static_cast<long>(end - job->start_ms), job->exit_code, static_cast<long>(job->slot));
    fflush(run->joblog);
    unlock(run->out_lock);
  }
  lock(run->queue_lock);
  // From here on the ordered printer may take the job's output and free it, so everything that
  // reads the output, such as write_results, has to come before this point.
  job->done = true;
  run->finished++;
  if (job->capped) run->capped++;
  bool halt = run->halt_now || run->halt_soon;
  if (!job->failed) {
    // The thresholds count only when the halt policy began with "now" or "soon". With "now,fail=3"
    // the third failed job sets stop, and no worker takes another job.
    run->succeeded++;
    if (halt && run->halt_success > 0 && run->succeeded >= run->halt_success) run->stop.store(true);
  } else {
    run->failed++;
    if (halt && run->halt_fail > 0 && run->failed >= run->halt_fail) run->stop.store(true);
  }
  // Copied while the queue lock is held, so the progress line can be written under the output lock
  // alone; the two locks are not nested here.
  int32_t finished = run->finished;
  size_t total = run->count;
  morvek_cond_broadcast(run->cond);
  unlock(run->queue_lock);
  if (o.progress != MORVEK_PARALLEL_PROGRESS_NONE) {
    lock(run->out_lock);
    write_progress(run, finished, total);
    unlock(run->out_lock);
  }
}

void *worker_main(void *arg) {
  auto *w = static_cast<worker *>(arg);
  morvek_parallel_run_t *run = w->run;
  morvek_intr_install(run->intr);
  w->buf = fault(1, w->slot) ? nullptr : static_cast<char *>(malloc(kCapture + 1));
  // A worker without a buffer takes no job. It counts itself dead and checks whether it was the
  // last one able to work, since otherwise the queue could be left with nobody to run it.
  if (!w->buf) {
    lock(run->queue_lock);
    run->dead++;
    check_no_worker(run);
    unlock(run->queue_lock);
    return nullptr;
  }
  while (true) {
    lock(run->queue_lock);
    morvek_parallel_job_t *job = nullptr;
    // Stop is tested before the queue, so once it is set, jobs still queued are never handed out.
    while (!run->stop.load()) {
      if (run->next < run->count) {
        job = run->jobs[run->next++];
        job->slot = w->slot + 1;
        morvek_cond_broadcast(run->cond);  // room for the pipe reader
        break;
      }
      // An empty queue ends the worker only when no reader can add to it.
      if (!run->reading) break;
      wait_slice(run);
    }
    size_t next = run->next;
    unlock(run->queue_lock);
    if (!job) break;
    // next was read under the lock just after taking, so it is 1 only for the first job of the
    // run, which starts without a delay.
    if (run->opts.delay_sec > 0 && next > 1) sleep_delay(run, run->opts.delay_sec);
    run_job(w, job);
  }
  free(w->buf);
  w->buf = nullptr;
  return nullptr;
}

// The pipe reader: cuts the descriptor into blocks at line ends and queues
// them while the workers run, never more than queued_max ahead.
// A block job and its argument vector in one allocation (the job first, so
// freeing the job frees both).
struct pipe_job {
  morvek_parallel_job_t job;
  char *args[3];
};

struct reader {
  morvek_parallel_run_t *run;
  morvek_thread_t thread;
  bool failed;  // out of memory
};

// Fills buf[*len, cap) from the descriptor. False at the end of input or an
// error; polls in slices so that a stop or an interrupt is seen.
bool fill(morvek_parallel_run_t *run, char *buf, size_t *len, size_t cap) {
  while (*len < cap) {
    if (run->stop.load()) return false;
    if (interrupted(run)) {
      lock(run->queue_lock);
      raise_stop(run);
      unlock(run->queue_lock);
      return false;
    }
    struct pollfd pfd = {run->fd, POLLIN, 0};
    int pr = poll(&pfd, 1, kSliceMs);
    // A slice with no data, or a signal, goes back to the top, where stop and the interrupt flag
    // are tested again.
    if (pr == 0 || (pr < 0 && errno == EINTR)) continue;
    if (pr < 0) return false;
    ssize_t n = read(run->fd, buf + *len, cap - *len);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input also returns false, but *len still counts the bytes gathered so far; the caller
    // must queue them as the last block.
    if (n <= 0) return false;
    *len += static_cast<size_t>(n);
  }
  return true;
}

void *reader_main(void *arg) {
  auto *r = static_cast<reader *>(arg);
  morvek_parallel_run_t *run = r->run;
  morvek_intr_install(run->intr);
  size_t bs = static_cast<size_t>(run->opts.block_size);
  char *buf = static_cast<char *>(malloc(bs));
  size_t len = 0;
  bool more = buf != nullptr;
  if (!buf) r->failed = true;
  while (more) {
    // Waits while the queue is full, which bounds the memory held in unread blocks.
    lock(run->queue_lock);
    while (!run->stop.load() && run->count - run->next >= run->queued_max) wait_slice(run);
    bool stop = run->stop.load();
    unlock(run->queue_lock);
    if (stop) break;
    more = fill(run, buf, &len, bs);
    // Input that ends exactly at a block boundary leaves nothing over, and no empty job is made
    // for it.
    if (len == 0) break;
    // With a block size of 10 and "abc\ndefghi" in the buffer, the cut falls after the newline at
    // 4: the block is "abc\n" and the other 6 bytes start the next one. At the end of input
    // everything left goes out as one block.
    size_t cut = more ? morvek_parallel_block_cut(buf, len, bs) : len;
    auto *pj = static_cast<pipe_job *>(calloc(1, sizeof(pipe_job)));
    morvek_parallel_job_t *job = pj ? &pj->job : nullptr;
    char *block = static_cast<char *>(malloc(cut + 1));
    if (!job || !block) {
      free(pj);
      free(block);
      r->failed = true;
      break;
    }
    memcpy(block, buf, cut);
    block[cut] = '\0';
    memmove(buf, buf + cut, len - cut);
    len -= cut;
    static char s_empty[] = "";
    pj->args[0] = nullptr;  // a block job's input is its standard input
    pj->args[1] = s_empty;
    job->args = pj->args;
    job->nargs = 1;
    job->block = block;
    job->block_len = static_cast<int64_t>(cut);
    // Adding may move the array of job pointers that workers read, hence the lock. Once added,
    // record and block belong to the run and free_run releases them; if adding fails they are
    // still owned here.
    lock(run->queue_lock);
    int rc = morvek_parallel_add_job(run, job);
    morvek_cond_broadcast(run->cond);
    unlock(run->queue_lock);
    if (rc != 0) {
      free(block);
      free(pj);
      r->failed = true;
      break;
    }
  }
  free(buf);
  lock(run->queue_lock);
  // Without this change and the broadcast, idle workers and the ordered printer would keep waiting
  // for blocks that never come.
  run->reading = false;
  if (r->failed) raise_stop(run);
  morvek_cond_broadcast(run->cond);
  unlock(run->queue_lock);
  return nullptr;
}

void print_kept(morvek_parallel_run_t *run, morvek_parallel_job_t *job, morvek_arena_t *tags) {
  if (!job->output) return;
  const char *tag = nullptr;
  if (run->opts.tag && !run->opts.pipe) {
    char *t = nullptr;
    const char *ts = run->opts.tagstring ? run->opts.tagstring : "{}";
    if (morvek_parallel_expand_ex(ts, job->args, job->nargs, job->nitems, run->names, job->seq, job->slot, false,
                                  tags, &t) == 0)
      tag = t;
  }
  write_output(run->out, tag, job->output, static_cast<size_t>(job->output_len));
  // The tag is no longer needed once written; resetting here keeps the arena from growing with the
  // number of jobs.
  morvek_arena_reset(tags);
  free(job->output);  // printed: nothing reads it again
  job->output = nullptr;
}

void print_ordered(morvek_parallel_run_t *run, morvek_arena_t *tags) {
  while (true) {
    lock(run->queue_lock);
    morvek_parallel_job_t *job = nullptr;
    while (true) {
      // If job 2 finishes before job 1, nothing is printed until job 1 is done, then both go out
      // in turn. This test comes before the stop test, so finished jobs at the front are still
      // printed after a stop.
      if (run->next_print < run->count && run->jobs[run->next_print]->done) {
        job = run->jobs[run->next_print++];
        break;
      }
      if (run->stop.load()) break;
      if (run->next_print >= run->count && !run->reading) break;
      wait_slice(run);
    }
    // Printing happens outside the lock, so a slow output stream does not hold up workers. The job
    // pointer stays good because only the pointer array can move, not the record.
    unlock(run->queue_lock);
    if (!job) return;
    print_kept(run, job, tags);
    if (interrupted(run)) {
      lock(run->queue_lock);
      raise_stop(run);
      unlock(run->queue_lock);
    }
  }
}

// Must run after all threads are joined, or before any was started, since it takes no lock.
void free_run(morvek_parallel_run_t *run) {
  for (size_t i = 0; i < run->count; i++) {
    free(run->jobs[i]->output);
    free(run->jobs[i]->block);
    // Pipe records come from calloc in the reader. Those of item jobs are not freed one by one.
    if (run->opts.pipe) free(run->jobs[i]);
  }
  free(run->jobs);
  if (run->joblog) fclose(run->joblog);
  morvek_mutex_free(run->queue_lock);
  morvek_mutex_free(run->out_lock);
  morvek_cond_free(run->cond);
  morvek_arena_free(run->arena);
}

// The job log is appended to; its header goes only into an empty file.
FILE *open_joblog(const char *path) {
  FILE *f = fopen(path, "abe");
  // Without a log file the run still goes on: run_job skips logging when joblog is null.
  if (!f) return nullptr;
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && st.st_size == 0) {
    fputs("Seq\tStarttime\tJobRuntime\tExitCode\tSlot\n", f);
  }
  fflush(f);
  return f;
}

}  // namespace

// ---- Engine -------------------------------------------------------------------------

int32_t morvek_parallel_default_jobs(void) {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when the count is unknown; the run then gets one processor.
  if (n < 1) return 1;
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

morvek_parallel_t *morvek_parallel_new(const morvek_parallel_opts_t *opts) {
  auto *e = static_cast<morvek_parallel_t *>(calloc(1, sizeof(morvek_parallel_t)));
  if (!e) return nullptr;
  // A shallow copy: strings and arrays such as halt, env and argv_prefix stay the caller's and
  // must outlive the runs.
  if (opts) e->opts = *opts;
  e->processors = morvek_parallel_default_jobs();
  if (e->opts.jobs < 0) e->opts.jobs = e->processors;
  if (e->opts.block_size <= 0) e->opts.block_size = 1048576;
  return e;
}

void morvek_parallel_free(morvek_parallel_t *engine) { free(engine); }

int32_t morvek_parallel_capped_jobs(const morvek_parallel_t *engine) { return engine ? engine->capped_jobs : 0; }

void morvek_parallel_set_fault_hook(morvek_parallel_fault_fn hook) { s_fault_hook.store(hook); }

void morvek_parallel_parse_halt(morvek_parallel_run_t *run, const char *text) {
  if (!run || !text) return;
  // A text with neither prefix leaves both flags false, and run_job then ignores any threshold. A
  // threshold of 0, or one that is not a number, is never reached.
  if (strncmp(text, "now", 3) == 0) run->halt_now = true;
  else if (strncmp(text, "soon", 4) == 0) run->halt_soon = true;
  if (const char *p = strstr(text, "fail=")) run->halt_fail = static_cast<int32_t>(strtol(p + 5, nullptr, 10));
  if (const char *p = strstr(text, "success=")) run->halt_success = static_cast<int32_t>(strtol(p + 8, nullptr, 10));
}

void morvek_parallel_write_tagged(FILE *stream, const char *tag, const char *data, size_t length) {
  if (!stream || !data) return;
  if (!tag) {
    write_all(stream, data, length);
    return;
  }
  size_t start = 0;
  while (start < length) {
    const void *nl = memchr(data + start, '\n', length - start);
    // The newline belongs to its line. With tag "a", the data "x\ny" comes out as "a\tx\na\ty".
    size_t end = nl ? static_cast<size_t>(static_cast<const char *>(nl) - data) + 1 : length;
    fputs(tag, stream);
    fputc('\t', stream);
    write_all(stream, data + start, end - start);
    start = end;
  }
}

int morvek_parallel_stop_test(const char *, size_t, void *user_data) {
  auto *w = static_cast<worker *>(user_data);
  // A relaxed load is enough: no other data depends on the flag, and a late view only means
  // stopping one line later.
  return w->run->stop.load(std::memory_order_relaxed) || interrupted(w->run) ? 1 : 0;
}

int morvek_parallel_write_line(const char *piece, size_t len, bool continued, void *user_data) {
  auto *w = static_cast<worker *>(user_data);
  morvek_parallel_run_t *run = w->run;
  if (interrupted(run)) return 1;
  // A line over the capture buffer goes out in buffer-sized pieces; the tag
  // only before the first of them.
  auto flush_held = [&](const char *extra, size_t extra_len, bool end) {
    lock(run->out_lock);
    if (!w->line_started && w->tag) {
      fputs(w->tag, run->out);
      fputc('\t', run->out);
    }
    write_all(run->out, w->buf, w->line_len);
    write_all(run->out, extra, extra_len);
    if (end) fputc('\n', run->out);
    fflush(run->out);
    unlock(run->out_lock);
    // After a full line the next piece needs the tag again; after a partial flush it does not.
    w->line_started = !end;
    w->line_len = 0;
  };
  // With 4194300 bytes held and a piece of 10, the sum passes 4194304, so the held bytes go out
  // first and the copy below starts at the front of the buffer.
  if (w->line_len + len > kCapture) flush_held(nullptr, 0, false);
  if (continued) {
    memcpy(w->buf + w->line_len, piece, len);
    w->line_len += len;
    return 0;
  }
  // The last piece is written straight from the caller's memory after the held ones, so it need
  // not fit in the buffer.
  flush_held(piece, len, true);
  return 0;
}

int morvek_parallel_run(morvek_parallel_t *engine, const char *tmpl, const morvek_parallel_source_t *sources,
                        size_t nsources, int fd, FILE *out, FILE *err) {
  if (!engine || !tmpl || !out || !err) return MORVEK_ERR_PARALLEL_ARGS;
  // Reset first, so a run that fails early does not report the count of the run before.
  engine->capped_jobs = 0;
  morvek_parallel_run_t run{};
  run.opts = engine->opts;
  run.opts.jobs = run.opts.jobs < 0 ? engine->processors : run.opts.jobs;
  if (run.opts.block_size <= 0) run.opts.block_size = 1048576;
  run.out = out;
  run.err = err;
  run.tmpl = tmpl;
  run.fd = fd;
  run.intr = morvek_intr_current();
  run.starting = true;
  const bool pipe = run.opts.pipe;
  // Returns before anything is allocated, so there is nothing to free.
  if (pipe && fd < 0) return MORVEK_ERR_PARALLEL_JOBLIST;
  run.arena = morvek_arena_new(1048576);
  run.queue_lock = morvek_mutex_new(0);
  run.out_lock = morvek_mutex_new(0);
  run.cond = morvek_cond_new(1);
  morvek_arena_t *tags = morvek_arena_new(4096);
  if (!run.arena || !run.queue_lock || !run.out_lock || !run.cond || !tags) {
    morvek_arena_free(tags);
    free_run(&run);
    return MORVEK_ERR_PARALLEL_RESOURCES;
  }
  if (!pipe) {
    morvek_parallel_source_t read_src{};
    // Items are read from the descriptor only when there is no source, or a single empty one; an
    // empty source among several does not trigger it.
    if (!sources || nsources == 0 || (nsources == 1 && sources[0].count == 0)) {
      morvek_parallel_read_items(&run, fd, &read_src.items, &read_src.count);
      sources = &read_src;
      nsources = 1;
    }
    if (morvek_parallel_build_jobs(&run, sources, nsources) != 0) {
      morvek_arena_free(tags);
      free_run(&run);
      return MORVEK_ERR_PARALLEL_JOBLIST;
    }
  }
  // An interrupt while the items were read: nothing starts.
  if (interrupted(&run)) run.stop.store(true);
  run.start_ms = wall_ms();
  if (run.opts.halt && *run.opts.halt) morvek_parallel_parse_halt(&run, run.opts.halt);
  // Runs before any thread exists, so it needs no lock. Blocks of a pipe run are not known yet and
  // keep their stream order.
  if (run.opts.shuf && !pipe)
    morvek_parallel_shuffle(&run, static_cast<unsigned>(time(nullptr)) ^ static_cast<unsigned>(getpid()));
  if (run.opts.joblog) run.joblog = open_joblog(run.opts.joblog);
  if (run.opts.results_dir) mkdir(run.opts.results_dir, 0755);

  int32_t nworkers;
  if (pipe) {
    nworkers = run.opts.jobs >= 1 ? run.opts.jobs : engine->processors;
  } else {
    nworkers = run.opts.jobs >= 1 ? run.opts.jobs : kMaxUnlimited;
    // More workers than jobs would be idle: 8 allowed and 3 jobs give 3 workers. In pipe mode the
    // count is not known in advance, so there is no such limit.
    if (static_cast<size_t>(nworkers) > run.count) nworkers = static_cast<int32_t>(run.count);
  }
  if (nworkers < 1) nworkers = 1;
  bool have_jobs = pipe || run.count > 0;

  std::vector<worker> ws;
  reader rd{&run, {}, false};
  bool reader_started = false;
  int result = 0;
  try {
    // Sized once and never grown afterwards, because each thread keeps a pointer to its element.
    if (have_jobs) ws.resize(static_cast<size_t>(nworkers));
  } catch (const std::bad_alloc &) {
    have_jobs = false;
    result = MORVEK_ERR_PARALLEL_RESOURCES;
  }
  if (have_jobs && pipe) {
    // Set before any worker starts; otherwise a worker finding the queue still empty would take
    // the input as finished and leave.
    run.reading = true;
    run.queued_max = 2 * static_cast<size_t>(nworkers);
    if (morvek_thread_create(&rd.thread, 0, reader_main, &rd) == 0) {
      reader_started = true;
    } else {
      run.reading = false;
      have_jobs = false;
      result = MORVEK_ERR_PARALLEL_RESOURCES;
    }
  }
  std::vector<worker *> started;
  if (have_jobs) {
    for (int32_t i = 0; i < nworkers; i++) {
      worker &w = ws[static_cast<size_t>(i)];
      w = worker{&run, i, {}, nullptr, 0, false, nullptr};
      // A worker that cannot start is skipped and the run goes on with the others. If none starts,
      // check_no_worker below ends the run.
      if (fault(0, i) || morvek_thread_create(&w.thread, 0, worker_main, &w) != 0) continue;
      lock(run.queue_lock);
      run.workers++;
      unlock(run.queue_lock);
      started.push_back(&w);
    }
    lock(run.queue_lock);
    run.starting = false;
    check_no_worker(&run);
    unlock(run.queue_lock);
    // The calling thread itself is the printer and stays here until all is printed or the run
    // stops.
    if (ordered(&run)) print_ordered(&run, tags);
  }
  for (worker *w : started) morvek_thread_join(w->thread, nullptr);
  if (reader_started) {
    // The reader may still be waiting for room in the queue or polling a silent descriptor;
    // without the stop the join could hang.
    lock(run.queue_lock);
    raise_stop(&run);  // every worker is gone: nothing would take more blocks
    unlock(run.queue_lock);
    morvek_thread_join(rd.thread, nullptr);
  }
  // After a stop, jobs may be done behind one that never ran. The printer halted at that gap, so
  // the finished ones are printed now; no thread is left, so no lock is needed.
  if (ordered(&run)) {
    for (size_t i = run.next_print; i < run.count; i++)
      if (run.jobs[i]->done) print_kept(&run, run.jobs[i], tags);
    fflush(out);
  }
  engine->capped_jobs = run.capped;
  if (result == 0) {
    // In pipe mode stop is always set by now, so it is the interrupt flag that decides. An
    // interrupt outranks missing workers, these outrank a reader failure, and only a run with none
    // of them returns its count of failed jobs.
    if (run.stop.load() && interrupted(&run)) result = MORVEK_ERR_PARALLEL_INTERRUPTED;
    else if (run.no_worker) result = MORVEK_ERR_PARALLEL_RESOURCES;
    else if (rd.failed) result = MORVEK_ERR_PARALLEL_JOBLIST;
    else result = run.failed;
  }
  morvek_arena_free(tags);
  free_run(&run);
  return result;
}

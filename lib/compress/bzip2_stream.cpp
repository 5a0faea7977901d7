// bzip2 streaming driver: reads and writes through the caller's callbacks,
// holding only the blocks in flight, and runs the block work on a few worker
// threads. The caller's thread alone decides block boundaries, order, CRCs
// and results, so the output and every code are those of the one-shot calls;
// a worker's result is used only where that sequential walk would have
// decoded the very same block.
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <new>
#include <vector>

#include "compress/bzip2.h"
#include "compress/bzip2_internal.h"
#include "runtime/core/thread.h"

namespace {

constexpr uint64_t kBlockMarker = 0x314159265359ull;
constexpr uint64_t kEndMarker = 0x177245385090ull;
constexpr uint64_t kReadChunk = 1u << 20;
constexpr uint64_t kTrimAt = 8u << 20;  // drop consumed input once this much has piled up
constexpr int kMaxThreads = 64;

// ---- Input window ---------------------------------------------------------------

// The input read so far that is still needed, addressed by absolute offsets.
struct in_window {
  const morvek_bzip2_io_t *io;
  std::vector<uint8_t> buf;
  uint64_t base = 0;  // absolute offset of buf[0]
  bool eof = false;
  uint64_t total = 0;

  uint64_t end() const { return base + buf.size(); }
  const uint8_t *at(uint64_t abs) const { return buf.data() + (abs - base); }

  // Reads at least `want` more bytes unless the input ends first. 0 or the
  // reader's code.
  int read_more(uint64_t want) {
    if (eof) return 0;
    want = std::max(want, kReadChunk);
    size_t old = buf.size();
    try {
      buf.resize(old + want);
    } catch (const std::bad_alloc &) {
      return MORVEK_CODEC_ENOMEM;
    }
    uint64_t got = 0;
    while (got < want) {
      int64_t n = io->read(io->user, buf.data() + old + got, want - got);
      if (n < 0) {
        buf.resize(old + got);
        return static_cast<int>(n);
      }
      if (n == 0) {
        eof = true;
        break;
      }
      got += static_cast<uint64_t>(n);
    }
    buf.resize(old + got);
    total += got;
    return 0;
  }
  // Makes bytes up to absolute offset `upto` present unless the input ends.
  int fill_to(uint64_t upto) {
    while (!eof && end() < upto) {
      if (int rc = read_more(upto - end())) return rc;
    }
    return 0;
  }
  // Forgets everything before absolute offset `abs`.
  void drop_before(uint64_t abs) {
    if (abs <= base) return;
    uint64_t n = std::min<uint64_t>(abs - base, buf.size());
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    base += n;
  }
  // Up to 32 bits at absolute bit `bit`, most significant first; bits past
  // the end read as zero (callers check the length first).
  uint32_t bits(uint64_t bit, int n) const {
    uint64_t v = 0;
    uint64_t byte = bit / 8;
    for (int i = 0; i < 5; i++) {
      uint64_t a = byte + static_cast<uint64_t>(i);
      v = (v << 8) | (a < end() ? buf[a - base] : 0);
    }
    int shift = 40 - static_cast<int>(bit % 8) - n;
    return static_cast<uint32_t>((v >> shift) & ((n == 32) ? 0xFFFFFFFFull : ((1ull << n) - 1)));
  }
};

// ---- Worker pool ------------------------------------------------------------------

struct job {
  std::vector<uint8_t> in;   // decoding: a slice of the stream; encoding: one block's input
  uint64_t key = 0;          // decoding: absolute bit of the block marker
  uint64_t bit = 0;          // decoding: that bit within `in`
  uint32_t limit = 0;        // decoding: block size limit the job assumed
  int rc = 0;
  bool done = false;
  morvek_bzip2_block_out_t dec{nullptr, 0, 0, 0, 0};
  std::vector<uint8_t> enc;  // encoding: the block's bits, zero-padded
  uint64_t enc_bits = 0;
  uint32_t crc = 0;
  ~job() { free(dec.data); }
};

struct pool;

// What one worker keeps between jobs.
struct worker_state {
  morvek_arena_ptr arena;
  morvek_bzip2_decoder_t *decoder = nullptr;
};

struct pool {
  bool encode = false;
  int level = 9;
  volatile int *intr = nullptr;
  morvek_mutex_ptr mu;
  morvek_cond_ptr work_cv, done_cv;
  std::deque<job *> queue;
  bool stop = false;
  std::vector<morvek_thread_t> threads;

  ~pool() { shut(); }

  void shut() {
    if (threads.empty()) return;
    morvek_mutex_lock(mu.get());
    stop = true;
    queue.clear();
    morvek_cond_broadcast(work_cv.get());
    morvek_mutex_unlock(mu.get());
    for (morvek_thread_t t : threads) morvek_thread_join(t, nullptr);
    threads.clear();
  }
};

// Runs one job on the calling thread with its worker state.
void run_job(pool *p, worker_state &w, job *j) {
  if (morvek_intr_check()) {
    j->rc = MORVEK_CODEC_EINTR;
    return;
  }
  if (!w.arena) {
    w.arena.reset(morvek_arena_new(p->encode ? (1u << 20) : (1u << 16)));
    if (!w.arena) {
      j->rc = MORVEK_CODEC_ENOMEM;
      return;
    }
  }
  if (p->encode) {
    const uint64_t b = static_cast<uint64_t>(p->level) * 100000u;
    try {
      j->enc.resize(b + b / 10 + 4106);
    } catch (const std::bad_alloc &) {
      j->rc = MORVEK_CODEC_ENOMEM;
      return;
    }
    j->rc = morvek_bzip2_encode_block_bits(p->level, w.arena.get(), j->in.data(), j->in.size(), j->enc.data(),
                                           j->enc.size(), &j->enc_bits, &j->crc);
    morvek_arena_reset(w.arena.get());
    return;
  }
  if (!w.decoder) {
    int rc = morvek_bzip2_decoder_new(w.arena.get(), &w.decoder);
    if (rc) {
      j->rc = rc;
      return;
    }
  }
  j->rc = morvek_bzip2_decode_block_at(w.decoder, j->in.data(), j->in.size(), j->bit, j->limit, &j->dec);
}

void *worker_main(void *arg) {
  pool *p = static_cast<pool *>(arg);
  morvek_intr_install(p->intr);  // the caller's flag: an interrupt reaches every worker
  worker_state w;
  morvek_mutex_lock(p->mu.get());
  for (;;) {
    while (!p->stop && p->queue.empty()) morvek_cond_wait(p->work_cv.get(), p->mu.get());
    if (p->stop) break;
    job *j = p->queue.front();
    p->queue.pop_front();
    morvek_mutex_unlock(p->mu.get());
    run_job(p, w, j);
    morvek_mutex_lock(p->mu.get());
    j->done = true;
    morvek_cond_broadcast(p->done_cv.get());
  }
  morvek_mutex_unlock(p->mu.get());
  return nullptr;
}

// Starts up to `n` workers; with none (n <= 1, or no thread could start)
// jobs run on the caller's thread as they are submitted.
void pool_start(pool &p, int n) {
  p.intr = morvek_intr_current();
  if (n <= 1) return;
  p.mu.reset(morvek_mutex_new(0));
  p.work_cv.reset(morvek_cond_new(1));
  p.done_cv.reset(morvek_cond_new(1));
  if (!p.mu || !p.work_cv || !p.done_cv) return;
  for (int i = 0; i < n; i++) {
    morvek_thread_t t;
    if (morvek_thread_create(&t, 0, worker_main, &p) != 0) break;
    p.threads.push_back(t);
  }
}

// The caller's own state for jobs it runs itself.
struct inline_runner {
  worker_state w;
};

void pool_submit(pool &p, inline_runner &self, job *j) {
  if (p.threads.empty()) {
    run_job(&p, self.w, j);
    j->done = true;
    return;
  }
  morvek_mutex_lock(p.mu.get());
  p.queue.push_back(j);
  morvek_cond_signal(p.work_cv.get());
  morvek_mutex_unlock(p.mu.get());
}

void pool_wait(pool &p, job *j) {
  if (p.threads.empty()) return;
  morvek_mutex_lock(p.mu.get());
  while (!j->done) morvek_cond_wait(p.done_cv.get(), p.mu.get());
  morvek_mutex_unlock(p.mu.get());
}

// Waits for every submitted job, so that none is freed while a worker holds it.
void pool_drain(pool &p, std::deque<std::unique_ptr<job>> &jobs) {
  if (p.threads.empty()) return;
  morvek_mutex_lock(p.mu.get());
  for (auto &j : jobs) {
    auto it = std::find(p.queue.begin(), p.queue.end(), j.get());
    if (it != p.queue.end()) {
      p.queue.erase(it);
      j->done = true;
    }
  }
  for (auto &j : jobs)
    while (!j->done) morvek_cond_wait(p.done_cv.get(), p.mu.get());
  morvek_mutex_unlock(p.mu.get());
}

int clamp_threads(int threads) {
  if (threads <= 0) threads = morvek_bzip2_default_threads();
  return std::min(threads, kMaxThreads);
}

uint32_t fold_crc(uint32_t combined, uint32_t crc) { return ((combined << 1) | (combined >> 31)) ^ crc; }

// ---- Decoding -----------------------------------------------------------------------

// Bit offsets where a block or end-of-stream marker may start: found by
// pattern alone, so some may lie inside compressed data. They only say where
// to start speculative work; the sequential walk decides what is real.
struct candidate {
  uint64_t bit;
  bool block;
};

// s_first_byte[b]: for each marker (bit 0..7 block marker, 8..15 end
// marker), the shifts at which byte b is the second byte the marker covers.
struct marker_table {
  uint16_t shifts[256];
};

constexpr marker_table make_marker_table() {
  marker_table t{};
  const uint64_t markers[2] = {kBlockMarker, kEndMarker};
  for (int m = 0; m < 2; m++)
    for (int s = 0; s < 8; s++) {
      // A marker at bit s of byte i covers byte i + 1 with its bits 8 - s .. 15 - s.
      uint64_t placed = markers[m] << (16 - s);  // inside a 64-bit word of bytes i .. i + 7
      uint8_t second = static_cast<uint8_t>(placed >> 48);
      t.shifts[second] = static_cast<uint16_t>(t.shifts[second] | (1u << (m * 8 + s)));
    }
  return t;
}
constexpr marker_table s_markers = make_marker_table();

struct decode_run {
  const morvek_bzip2_io_t *io;
  in_window in;
  std::deque<std::unique_ptr<job>> jobs;  // in stream order; outlives the pool's threads
  pool p;
  inline_runner self;
  morvek_bzip2_decoder_t *own = nullptr;  // for blocks no worker took
  morvek_arena_ptr own_arena;
  std::deque<candidate> cands;
  uint64_t scanned = 0;       // absolute byte offset the scan has covered
  uint64_t next_job_bit = 0;  // candidates below this already have a job or were passed
  int max_inflight = 1;
  uint64_t out_total = 0;

  // Scans the window for marker candidates up to what is safe to look at.
  void scan() {
    const uint64_t stop = in.eof ? in.end() : (in.end() >= 8 ? in.end() - 7 : 0);
    for (uint64_t i = std::max(scanned, in.base); i < stop; i++) {
      uint8_t second = i + 1 < in.end() ? *in.at(i + 1) : 0;
      uint16_t m = s_markers.shifts[second];
      if (!m) continue;
      uint64_t w = 0;
      for (int k = 0; k < 8; k++) w = (w << 8) | (i + k < in.end() ? *in.at(i + k) : 0);
      for (int s = 0; s < 8; s++) {
        uint64_t v = (w >> (16 - s)) & 0xFFFFFFFFFFFFull;
        if ((m & (1u << s)) && v == kBlockMarker) cands.push_back({i * 8 + s, true});
        if ((m & (1u << (8 + s))) && v == kEndMarker) cands.push_back({i * 8 + s, false});
      }
    }
    scanned = std::max(scanned, stop);
  }

  // Starts jobs for the blocks ahead of `pos`, as many as may be in flight.
  int prefetch(uint64_t pos, uint32_t limit) {
    while (static_cast<int>(jobs.size()) < max_inflight) {
      while (!cands.empty() && (cands.front().bit < pos || cands.front().bit < next_job_bit)) cands.pop_front();
      size_t k = 0;
      while (k < cands.size() && !cands[k].block) k++;
      if (k < cands.size() && k + 1 < cands.size()) {
        const candidate c = cands[k];
        const uint64_t first = c.bit / 8;
        const uint64_t last = std::min(in.end(), (cands[k + 1].bit + 7) / 8 + 1);
        auto j = std::make_unique<job>();
        try {
          j->in.assign(in.at(first), in.at(last));
        } catch (const std::bad_alloc &) {
          return MORVEK_CODEC_ENOMEM;
        }
        j->key = c.bit;
        j->bit = c.bit - first * 8;
        j->limit = limit;
        next_job_bit = c.bit + 1;
        pool_submit(p, self, j.get());
        jobs.push_back(std::move(j));
        continue;
      }
      // No complete candidate pair yet: read further, within the read-ahead.
      if (in.eof) break;
      const uint64_t ahead = in.end() - std::min(in.end(), pos / 8);
      if (ahead > static_cast<uint64_t>(max_inflight + 2) * (3u << 20)) break;
      if (int rc = in.read_more(kReadChunk)) return rc;
      scan();
    }
    return 0;
  }

  // Decodes the block at `pos` on this thread, reading on while the input
  // runs short.
  int decode_here(uint64_t pos, uint32_t limit, morvek_bzip2_block_out_t *out) {
    if (!own) {
      own_arena.reset(morvek_arena_new(1u << 16));
      if (!own_arena) return MORVEK_CODEC_ENOMEM;
      if (int rc = morvek_bzip2_decoder_new(own_arena.get(), &own)) return rc;
    }
    for (;;) {
      const uint64_t first = pos / 8;
      int rc = morvek_bzip2_decode_block_at(own, in.at(first), in.end() - first, pos - first * 8, limit, out);
      if (rc == 0) out->end_bit += first * 8;
      if (rc == 0 || !out->overrun || in.eof) return rc;
      if (int r = in.read_more(in.end() - first)) return r;
      if (max_inflight > 0) scan();
    }
  }

  // The block at `pos`: a worker's result when one started exactly there
  // with the same limit, else decoded here. The caller frees out->data.
  int block_at(uint64_t pos, uint32_t limit, morvek_bzip2_block_out_t *out) {
    while (!jobs.empty() && jobs.front()->key < pos) {  // started at a false marker
      pool_wait(p, jobs.front().get());
      jobs.pop_front();
    }
    if (!jobs.empty() && jobs.front()->key == pos) {
      std::unique_ptr<job> j = std::move(jobs.front());
      jobs.pop_front();
      pool_wait(p, j.get());
      if (j->limit == limit && (j->rc == 0 || !j->dec.overrun)) {
        *out = j->dec;
        out->end_bit = j->dec.end_bit + (j->key - j->bit);
        j->dec.data = nullptr;
        return j->rc;
      }
    }
    return decode_here(pos, limit, out);
  }

  int write(const uint8_t *data, uint64_t len) {
    if (len == 0) return 0;
    int rc = io->write(io->user, data, len);
    if (rc == 0) out_total += len;
    return rc;
  }

  int run() {
    if (int rc = in.fill_to(4)) return rc;
    if (in.end() < 4) return MORVEK_ERR_BZIP2_DATA;
    uint64_t pos = 0;
    bool first = true, in_blocks = false;
    uint32_t limit = 900000, combined = 0;
    for (;;) {
      // Jobs hold copies of their slices: only the walk and the scan need the window.
      const uint64_t keep = std::min(pos / 8, scanned > 8 ? scanned - 8 : 0);
      if (in.base + kTrimAt < keep) in.drop_before(keep);
      if (!in_blocks) {
        // A stream header at a byte boundary: the first, or one that follows
        // an end-of-stream marker in a concatenated file.
        if (int rc = in.fill_to(pos / 8 + 5)) return rc;
        const uint64_t left = in.end() * 8 - pos;
        if (!first && left == 0) return 0;
        if (left < 32) return MORVEK_ERR_BZIP2_DATA;
        const uint32_t magic = in.bits(pos, 24), digit = in.bits(pos + 24, 8);
        if (magic != 0x425A68u) return first ? MORVEK_ERR_BZIP2_MAGIC : MORVEK_ERR_BZIP2_DATA;
        if (digit < '1' || digit > '9') return first ? MORVEK_ERR_BZIP2_BLOCKSIZE : MORVEK_ERR_BZIP2_DATA;
        limit = (digit - '0') * 100000u;
        combined = 0;
        in_blocks = true;
        first = false;
        pos += 32;
        if (in.end() * 8 == pos) return MORVEK_ERR_BZIP2_DATA;  // a header and nothing more
        continue;
      }
      if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
      if (int rc = prefetch(pos, limit)) return rc;
      if (int rc = in.fill_to(pos / 8 + 11)) return rc;
      const uint64_t left = in.end() * 8 - pos;
      if (left < 48) return MORVEK_ERR_BZIP2_DATA;  // also fewer than 8 bits: the stream never ended
      const uint64_t marker = (static_cast<uint64_t>(in.bits(pos, 24)) << 24) | in.bits(pos + 24, 24);
      if (marker == kEndMarker) {
        if (left < 80) return MORVEK_ERR_BZIP2_DATA;
        if (in.bits(pos + 48, 32) != combined) return MORVEK_ERR_BZIP2_CRC;
        in_blocks = false;
        pos = (pos + 80 + 7) / 8 * 8;  // the padding up to the byte boundary
        continue;
      }
      if (marker != kBlockMarker) return MORVEK_ERR_BZIP2_DATA;
      morvek_bzip2_block_out_t b;
      int rc = block_at(pos, limit, &b);
      if (rc) return rc;
      rc = write(b.data, b.len);
      free(b.data);
      if (rc) return rc;
      combined = fold_crc(combined, b.crc);
      pos = b.end_bit;
    }
  }
};

// ---- Encoding -------------------------------------------------------------------

// Joins blocks at bit level into whole bytes for the writer.
struct bit_joiner {
  std::vector<uint8_t> out;
  uint32_t pend = 0;  // `n` bits not yet in a whole byte (low bits)
  int n = 0;

  void put(int nbits, uint32_t v) {  // nbits up to 24
    uint64_t acc = (static_cast<uint64_t>(pend) << nbits) | v;
    n += nbits;
    while (n >= 8) {
      n -= 8;
      out.push_back(static_cast<uint8_t>(acc >> n));
    }
    pend = static_cast<uint32_t>(acc & ((1u << n) - 1));
  }
  void put_bits(const uint8_t *p, uint64_t bits) {
    const uint64_t whole = bits / 8;
    if (n == 0) {
      out.insert(out.end(), p, p + whole);
    } else {
      size_t at = out.size();
      out.resize(at + whole);
      uint8_t *o = out.data() + at;
      const int keep = n, take = 8 - n;
      uint32_t carry = pend;
      for (uint64_t i = 0; i < whole; i++) {
        o[i] = static_cast<uint8_t>((carry << take) | (p[i] >> keep));
        carry = p[i] & ((1u << keep) - 1);
      }
      pend = carry;
    }
    if (int r = static_cast<int>(bits % 8)) put(r, p[whole] >> (8 - r));
  }
  void flush() {
    if (n > 0) put(8 - n, 0);
  }
};

struct encode_run {
  const morvek_bzip2_io_t *io;
  in_window in;
  std::deque<std::unique_ptr<job>> jobs;  // outlives the pool's threads
  pool p;
  inline_runner self;
  bit_joiner bj;
  uint64_t out_total = 0;

  int drain_out(bool all) {
    if (bj.out.empty() || (!all && bj.out.size() < kReadChunk)) return 0;
    int rc = io->write(io->user, bj.out.data(), bj.out.size());
    if (rc) return rc;
    out_total += bj.out.size();
    bj.out.clear();
    return 0;
  }

  int run(int level, int max_inflight) {
    const uint32_t block = static_cast<uint32_t>(level) * 100000u;
    bj.put(24, 0x425A68u);
    bj.put(8, static_cast<uint32_t>('0' + level));
    uint32_t combined = 0;
    uint64_t off = 0;  // absolute offset of the next block's first byte
    for (;;) {
      // Cut blocks ahead: a take is final once 256 bytes beyond it are in.
      while (static_cast<int>(jobs.size()) < max_inflight) {
        const uint64_t avail = in.end() - off;
        if (avail == 0 && in.eof) break;
        const uint64_t take = avail ? morvek_bzip2_block_take(in.at(off), avail, block) : 0;
        if (!in.eof && (avail == 0 || take + 256 > avail)) {
          if (int rc = in.read_more(std::max<uint64_t>(avail, block))) return rc;
          continue;
        }
        auto j = std::make_unique<job>();
        try {
          j->in.assign(in.at(off), in.at(off + take));
        } catch (const std::bad_alloc &) {
          return MORVEK_CODEC_ENOMEM;
        }
        off += take;
        pool_submit(p, self, j.get());
        jobs.push_back(std::move(j));
        if (in.base + kTrimAt < off) in.drop_before(off);
      }
      if (jobs.empty()) break;
      if (morvek_intr_check()) return MORVEK_CODEC_EINTR;
      std::unique_ptr<job> j = std::move(jobs.front());
      jobs.pop_front();
      pool_wait(p, j.get());
      if (j->rc) return j->rc;
      try {
        bj.put_bits(j->enc.data(), j->enc_bits);
      } catch (const std::bad_alloc &) {
        return MORVEK_CODEC_ENOMEM;
      }
      combined = fold_crc(combined, j->crc);
      if (int rc = drain_out(false)) return rc;
    }
    bj.put(24, static_cast<uint32_t>(kEndMarker >> 24));
    bj.put(24, static_cast<uint32_t>(kEndMarker & 0xFFFFFF));
    bj.put(16, combined >> 16);
    bj.put(16, combined & 0xFFFF);
    bj.flush();
    return drain_out(true);
  }
};

}  // namespace

int morvek_bzip2_default_threads(void) { return morvek_thread_usable_cpus(); }

int morvek_bzip2_decode_stream(const morvek_bzip2_io_t *io, int threads, uint64_t *in_total, uint64_t *out_total) {
  if (!io || !io->read || !io->write) return MORVEK_CODEC_EINVAL;
  int rc;
  uint64_t got = 0, put = 0;
  try {
    auto r = std::make_unique<decode_run>();
    r->io = io;
    r->in.io = io;
    threads = clamp_threads(threads);
    // Blocks in flight: two per worker, so that none waits while the
    // writer is held up by one slow block (each is about 2 MB on text).
    r->max_inflight = threads > 1 ? 2 * threads : 0;
    pool_start(r->p, threads);
    if (r->p.threads.empty()) r->max_inflight = 0;  // everything on this thread
    rc = r->run();
    pool_drain(r->p, r->jobs);
    r->p.shut();
    got = r->in.total;
    put = r->out_total;
  } catch (const std::bad_alloc &) {
    rc = MORVEK_CODEC_ENOMEM;
  }
  if (in_total) *in_total = got;
  if (out_total) *out_total = put;
  return rc;
}

int morvek_bzip2_encode_stream(const morvek_bzip2_io_t *io, int level, int threads, uint64_t *in_total,
                               uint64_t *out_total) {
  if (!io || !io->read || !io->write) return MORVEK_CODEC_EINVAL;
  if (level < 1 || level > 9) level = 6;
  int rc;
  uint64_t got = 0, put = 0;
  try {
    auto r = std::make_unique<encode_run>();
    r->io = io;
    r->in.io = io;
    threads = clamp_threads(threads);
    r->p.encode = true;
    r->p.level = level;
    pool_start(r->p, threads);
    // Blocks in flight: one for each worker and two waiting (each holds
    // about 2 MB beside its worker's 12 MB of sort memory).
    const int inflight = r->p.threads.empty() ? 1 : static_cast<int>(r->p.threads.size()) + 2;
    rc = r->run(level, inflight);
    pool_drain(r->p, r->jobs);
    r->p.shut();
    got = r->in.total;
    put = r->out_total;
  } catch (const std::bad_alloc &) {
    rc = MORVEK_CODEC_ENOMEM;
  }
  if (in_total) *in_total = got;
  if (out_total) *out_total = put;
  return rc;
}

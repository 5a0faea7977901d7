// Connection to one language server: Content-Length framing over the
// child's pipes, the wait for one response in 200 ms slices with the UI pump
// between them, the store of pushed diagnostics, and the documents the
// server was sent (opened once, brought up to date before each request).
// It never trusts a header or a length from the server, and never blocks
// without a deadline.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "ext/lsp_internal.h"
#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "runtime/platform/sys.h"
#include "runtime/term/spinner.h"
#include "runtime/text/utf8.h"

namespace {

const size_t kBufLimit = 4195328;  // receive buffer capacity ceiling

int64_t now_ms() { return morvek_sys_now_ms(); }

// Identity of a file's contents as far as stat tells.
struct FileId {
  // Size starts at -1, which no real file has, so a default FileId never equals one filled from
  // stat.
  int64_t mtime_ns = 0, size = -1;
  uint64_t ino = 0;
};

// Returns false both for a missing path and for anything but a regular file; sync_doc takes either
// as a file that went away.
bool file_id(const char *path, FileId *id) {
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Seconds and nanoseconds go into one integer so that a single comparison covers both: 2 s and 5
  // ns become 2000000005.
  id->mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
  id->size = st.st_size;
  id->ino = st.st_ino;
  return true;
}

// Reads a regular file of at most MORVEK_LSP_FILE_MAX bytes into a malloc'd buffer that the caller
// frees. On failure it returns -1 with *out null and *len 0. The id may be null when the caller
// doesn't need the file's identity.
int read_file_id(const char *path, char **out, size_t *len, FileId *id) {
  *out = nullptr;
  *len = 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // fstat looks at the descriptor that is already open, so the size check and the identity belong
  // to the same file as the bytes read below, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MORVEK_LSP_FILE_MAX) {
    close(fd);
    return -1;
  }
  size_t size = (size_t)st.st_size;
  // The extra byte holds the closing NUL and also keeps an empty file from asking malloc for 0
  // bytes.
  char *buf = (char *)malloc(size + 1);
  if (!buf) {
    close(fd);
    return -1;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, buf + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      free(buf);
      close(fd);
      return -1;
    }
    // The file shrank after fstat, so keep what there is. The identity still records the older
    // size, so a later stat of the shorter file differs in sync_doc and the text is sent again.
    if (n == 0) break;
    got += (size_t)n;
  }
  close(fd);
  buf[got] = 0;
  if (id) {
    id->mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    id->size = st.st_size;
    id->ino = st.st_ino;
  }
  *out = buf;
  *len = got;
  return 0;
}

// Gives 0 to 15, or -1 for anything else; uri_decode tells digits from other bytes by the sign.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string uri_decode(std::string_view uri) {
  if (uri.substr(0, 7) == "file://") uri.remove_prefix(7);
  std::string out;
  out.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); i++) {
    int h, l;
    // The bounds test has to come first, since it is what keeps both digit reads inside the URI.
    if (uri[i] == '%' && i + 2 < uri.size() && (h = hexval(uri[i + 1])) >= 0 && (l = hexval(uri[i + 2])) >= 0) {
      out += (char)(h * 16 + l);
      i += 2;
    } else {
      out += uri[i];
    }
  }
  return out;
}

// Only raises the flag; nothing is closed or freed here, so functions further up the call may
// still use the slot. morvek_lsp_sync_path, for one, hands it to lsp_slot_reap_if_gone after its
// send.
void mark_gone(morvek_lsp_slot_t *slot) { slot->gone = 1; }

// Poll and read more bytes into the receive buffer.
int read_more(morvek_lsp_slot_t *slot, int timeout_ms) {
  // The buffer grows only when it is full, starting at 8192 bytes and doubling. When growth is
  // refused or realloc fails, the old buffer and its bytes stay valid.
  if (slot->rbuf_len == slot->rbuf_cap) {
    size_t cap = slot->rbuf_cap ? slot->rbuf_cap * 2 : 8192;
    if (cap > kBufLimit) return MORVEK_ERR_LSP_IO;
    char *nb = (char *)realloc(slot->rbuf, cap);
    if (!nb) return MORVEK_ERR_LSP_IO;
    slot->rbuf = nb;
    slot->rbuf_cap = cap;
  }
  struct pollfd p = {slot->from_server, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r == 0) return MORVEK_ERR_LSP_TIMEOUT;
  // A signal is no failure. A return of 0 means "nothing went wrong", not "bytes arrived", so
  // morvek_lsp_read_message looks at the buffer and its deadline again after every 0.
  if (r < 0) return errno == EINTR ? 0 : MORVEK_ERR_LSP_IO;
  // Testing for POLLIN rather than for a hang-up lets bytes written before the server exited still
  // be read; the slot is marked gone once poll reports an event with nothing to read.
  if (!(p.revents & POLLIN)) {
    mark_gone(slot);
    return MORVEK_ERR_LSP_IO;
  }
  ssize_t n = read(slot->from_server, slot->rbuf + slot->rbuf_len, slot->rbuf_cap - slot->rbuf_len);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  // A read of 0 bytes is end of file: the server closed its end of the pipe.
  if (n <= 0) {
    mark_gone(slot);
    return MORVEK_ERR_LSP_IO;
  }
  slot->rbuf_len += (size_t)n;
  return 0;
}

// Offset of "\r\n\r\n" in the receive buffer, or -1.
long header_end(const morvek_lsp_slot_t *slot) {
  if (slot->rbuf_len < 4) return -1;
  // The buffer has no closing NUL, so the search goes by length and not by string functions.
  const void *p = memmem(slot->rbuf, slot->rbuf_len, "\r\n\r\n", 4);
  return p ? (long)((const char *)p - slot->rbuf) : -1;
}

// One message out of a parsed body: pushed diagnostics are stored, requests
// of the server are answered (below), responses are returned through *id.
bool handle_incoming(morvek_lsp_slot_t *slot, const morvek_json_value_t *msg, int64_t *id) {
  *id = -1;
  if (!msg || msg->type != MORVEK_JSON_OBJECT) return false;
  const morvek_json_value_t *idn = morvek_json_object_get(msg, "id");
  // A message without an id is a notification. It goes to morvek_lsp_store_diagnostics, which
  // ignores every method but publishDiagnostics.
  if (!idn) {
    morvek_lsp_store_diagnostics(slot, msg);
    return false;
  }
  *id = morvek_json_as_int(idn, -1);
  // Both sides number their own requests, so a request of the server may carry the same id as one
  // of ours. The method member tells the two apart.
  return !morvek_json_object_get(msg, "method");  // a response, not a request of the server
}

}  // namespace

// Compares exactly n bytes without stopping at a NUL, so both sides must have that many. Only
// ASCII letters are folded, whatever the locale.
bool lsp_ieq_n(const char *a, const char *b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// ---- Framing ---------------------------------------------------------------------

int morvek_lsp_write_frame(morvek_lsp_slot_t *slot, const char *body, size_t length) {
  // A null body is accepted only together with length 0, which sends a header alone.
  if (!slot || slot->to_server < 0 || (!body && length)) return MORVEK_ERR_LSP_IO;
  char head[64];
  // 16 bytes of text, at most 20 digits and 4 bytes of line ends make 40, so 64 is enough.
  int hn = snprintf(head, sizeof head, "Content-Length: %zu\r\n\r\n", length);
  // Header and body in one buffer for small messages: one write, one wake-up.
  std::string frame;
  frame.reserve((size_t)hn + length);
  frame.append(head, (size_t)hn);
  frame.append(body ? body : "", length);
  size_t done = 0;
  // A pipe may take only part of the frame, so the loop goes on from the first unsent byte.
  while (done < frame.size()) {
    ssize_t n = write(slot->to_server, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EPIPE means the reading end is closed. write reports it only where SIGPIPE doesn't end the
      // process first.
      if (n < 0 && errno == EPIPE) mark_gone(slot);
      return MORVEK_ERR_LSP_IO;
    }
    done += (size_t)n;
  }
  return 0;
}

// The method goes into the JSON without escaping and params must already be serialized JSON; null
// stands for an empty object. *out_id is set only when the whole frame was written, and is then
// what morvek_lsp_wait_response needs.
int morvek_lsp_send_request(morvek_lsp_slot_t *slot, const char *method, const char *params, int *out_id) {
  if (!slot || !method) return MORVEK_ERR_LSP_IO;
  // The number is used up even when the send fails, so a later request never shares an id with
  // this one.
  int id = ++slot->last_id;
  const char *p = params ? params : "{}";
  // The 64 spare bytes cover 45 of fixed text, up to 10 digits of id and the NUL, 56 in all. A
  // longer template needs a new count, because n is used below as the true length.
  size_t cap = strlen(method) + strlen(p) + 64;
  char *msg = (char *)malloc(cap);
  if (!msg) return MORVEK_ERR_LSP_IO;
  int n = snprintf(msg, cap, "{\"jsonrpc\":\"2.0\",\"id\":%d,\"method\":\"%s\",\"params\":%s}", id, method, p);
  int rc = morvek_lsp_write_frame(slot, msg, (size_t)n);
  free(msg);
  if (rc == 0 && out_id) *out_id = id;
  return rc;
}

// Same as a request but without an id, so the server sends no response and there is nothing to
// wait for.
int morvek_lsp_send_notification(morvek_lsp_slot_t *slot, const char *method, const char *params) {
  if (!slot || !method) return MORVEK_ERR_LSP_IO;
  const char *p = params ? params : "{}";
  // The fixed text here is 39 bytes plus the NUL, well inside the 64.
  size_t cap = strlen(method) + strlen(p) + 64;
  char *msg = (char *)malloc(cap);
  if (!msg) return MORVEK_ERR_LSP_IO;
  int n = snprintf(msg, cap, "{\"jsonrpc\":\"2.0\",\"method\":\"%s\",\"params\":%s}", method, p);
  int rc = morvek_lsp_write_frame(slot, msg, (size_t)n);
  free(msg);
  return rc;
}

// Takes one whole message off the front of the receive buffer, reading more until it is complete.
// The caller frees *out_body, which has a NUL after its last byte. On a timeout the bytes received
// so far stay in the buffer and the next call goes on from them; this is what lets wait_messages
// call it in short slices.
int morvek_lsp_read_message(morvek_lsp_slot_t *slot, char **out_body, size_t *out_length, int timeout_ms) {
  if (!slot || !out_body) return MORVEK_ERR_LSP_IO;
  *out_body = nullptr;
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    // The buffer is examined before the clock, so a message that is already complete is returned
    // even with a timeout of 0. The header is parsed afresh on each pass, until the body is there
    // too.
    long h = header_end(slot);
    // A blank line at the very start means a header block with no fields, so no length can be
    // known.
    if (h == 0) return MORVEK_ERR_LSP_IO;
    if (h > 0) {
      long long length = -1;
      const char *p = slot->rbuf, *end = slot->rbuf + h;
      while (p < end) {
        const char *eol = (const char *)memmem(p, (size_t)(end - p), "\r\n", 2);
        if (!eol) eol = end;
        size_t n = (size_t)(eol - p);
        // 16 is the 14 letters of the name, the colon and at least one byte of value; it also
        // keeps p[14] within the line.
        if (n >= 16 && lsp_ieq_n(p, "Content-Length", 14) && p[14] == ':') {
          const char *q = p + 15;
          while (q < eol && (*q == ' ' || *q == '\t')) q++;
          if (q < eol && *q >= '0' && *q <= '9') {
            // The size test inside the loop stops the digits soon after v passes
            // MORVEK_LSP_FILE_MAX, so a very long number can't overflow. The oversized value is
            // then refused below.
            long long v = 0;
            while (q < eol && *q >= '0' && *q <= '9' && v <= MORVEK_LSP_FILE_MAX) v = v * 10 + (*q++ - '0');
            length = v;
          } else {
            // An unreadable value also cancels an earlier good one. With repeated fields the last
            // one decides.
            length = -1;
          }
        }
        // After the last line this steps past end into the blank line's bytes, which are still in
        // the buffer, and the loop stops.
        p = eol + 2;
      }
      if (length < 0 || length > MORVEK_LSP_FILE_MAX) return MORVEK_ERR_LSP_IO;
      // For "Content-Length: 5" the blank line is found at h = 17, so the message takes 17 + 4 + 5
      // = 26 bytes.
      size_t total = (size_t)h + 4 + (size_t)length;
      if (slot->rbuf_len >= total) {
        char *body = (char *)malloc((size_t)length + 1);
        if (!body) return MORVEK_ERR_LSP_IO;
        memcpy(body, slot->rbuf + h + 4, (size_t)length);
        body[length] = 0;
        // Bytes after this message may be the start of the next one, so they move to the front
        // instead of being dropped.
        memmove(slot->rbuf, slot->rbuf + total, slot->rbuf_len - total);
        slot->rbuf_len -= total;
        *out_body = body;
        if (out_length) *out_length = (size_t)length;
        return 0;
      }
    }
    int64_t remaining = deadline - now_ms();
    if (remaining < 1) return MORVEK_ERR_LSP_TIMEOUT;
    // Waiting for all the remaining time is fine: poll returns as soon as something arrives, and
    // the loop then works out the rest anew.
    int rc = read_more(slot, (int)remaining);
    if (rc == MORVEK_ERR_LSP_TIMEOUT) return rc;
    if (rc < 0) return rc;
  }
}

// Reads messages until the response to `id` comes (id < 0: never), `done`
// says stop, or the time is up. Between silent slices the UI pump runs.
static int wait_messages(morvek_lsp_slot_t *slot, int id, morvek_arena_t *arena, int timeout_ms,
                         bool (*done)(void *), void *done_ctx, const morvek_json_value_t **out) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    // Asked before the clock is read, so a message that satisfies the caller counts even if it
    // came at the last moment. It also means no reading at all when the condition already holds.
    if (done && done(done_ctx)) return 0;
    int64_t remaining = deadline - now_ms();
    if (remaining < 1) return MORVEK_ERR_LSP_TIMEOUT;
    char *body = nullptr;
    size_t len = 0;
    // With 5000 ms left the slice is 200 ms, with 150 ms left it is 150 ms.
    int rc = morvek_lsp_read_message(slot, &body, &len, remaining < 200 ? (int)remaining : 200);
    // Only this slice ran out, not the caller's time; the deadline is checked at the top of the
    // loop. The user's interrupt is looked at here too, so it ends the wait after a silent slice.
    if (rc == MORVEK_ERR_LSP_TIMEOUT) {
      morvek_keys_pump();
      if (morvek_intr_check()) return MORVEK_SYS_EINTR;
      continue;
    }
    if (rc != 0) return rc;
    const morvek_json_value_t *msg = nullptr;
    // The tree goes into the caller's arena and the body is freed before the tree is used. The
    // result handed out therefore lives as long as the arena, which also collects every other
    // message parsed during the wait.
    int prc = morvek_json_parse(body, len, arena, &msg);
    free(body);
    if (prc != 0) return MORVEK_ERR_LSP_IO;
    int64_t got = -1;
    // handle_incoming has to run first, for any message, since it stores diagnostics as a side
    // effect. A response with another id, such as a late answer to a request that already timed
    // out, is dropped and the wait goes on.
    if (handle_incoming(slot, msg, &got) && id >= 0 && got == id) {
      if (morvek_json_object_get(msg, "error")) return MORVEK_ERR_LSP_SERVER_ERROR;
      const morvek_json_value_t *res = morvek_json_object_get(msg, "result");
      // A missing result is an error, while a result of JSON null is passed on as a value of that
      // type, which callers test for themselves.
      if (!res) return MORVEK_ERR_LSP_SERVER_ERROR;
      if (out) *out = res;
      return 0;
    }
  }
}

int morvek_lsp_wait_response(morvek_lsp_slot_t *slot, int id, morvek_arena_t *arena,
                             const morvek_json_value_t **out_result, int timeout_ms) {
  if (out_result) *out_result = nullptr;
  if (!slot || !arena) return MORVEK_ERR_LSP_IO;
  return wait_messages(slot, id, arena, timeout_ms, nullptr, nullptr, out_result);
}

// With id -1 no response can end the wait, only done, an error, an interrupt or the time. done is
// asked again after each message and each silent slice.
int lsp_wait_for(morvek_lsp_slot_t *slot, morvek_arena_t *arena, int timeout_ms, bool (*done)(void *), void *ctx) {
  return wait_messages(slot, -1, arena, timeout_ms, done, ctx, nullptr);
}

// ---- Documents ---------------------------------------------------------------------

morvek_lsp_doc_t *morvek_lsp_doc_entry(morvek_lsp_slot_t *slot, const char *uri) {
  // Finds the entry for a URI or adds one, and returns null when the table is full. Diagnostics
  // add entries as well, so an entry does not mean the document was opened.
  if (!slot || !uri) return nullptr;
  // Incoming URIs may encode differently: compare the decoded paths by
  // encoding them the one way this client does.
  char canon[MORVEK_LSP_URI_MAX];
  std::string path = uri_decode(uri);
  if (morvek_lsp_uri_from_path(path.c_str(), canon, sizeof canon) < 0) {
    snprintf(canon, sizeof canon, "%s", uri);
  }
  for (int i = 0; i < slot->doc_count; i++)
    if (strcmp(slot->docs[i].uri, canon) == 0) return &slot->docs[i];
  if (slot->doc_count >= MORVEK_LSP_DOCS) return nullptr;
  morvek_lsp_doc_t *d = &slot->docs[slot->doc_count++];
  memset(d, 0, sizeof *d);
  snprintf(d->uri, sizeof d->uri, "%s", canon);
  // -1 stands for diagnostics without a version, also before the first push.
  d->diag_version = -1;
  return d;
}

// Replaces the document's stored diagnostics with the pushed list, kept as JSON text. Messages
// with another method, or without a URI or a list, change nothing.
void morvek_lsp_store_diagnostics(morvek_lsp_slot_t *slot, const morvek_json_value_t *message) {
  const char *method = morvek_json_as_string(morvek_json_object_get(message, "method"), nullptr);
  if (!slot || !method || strcmp(method, "textDocument/publishDiagnostics") != 0) return;
  const morvek_json_value_t *params = morvek_json_object_get(message, "params");
  const char *uri = morvek_json_as_string(morvek_json_object_get(params, "uri"), nullptr);
  const morvek_json_value_t *diags = morvek_json_object_get(params, "diagnostics");
  if (!uri || !diags) return;
  morvek_lsp_doc_t *d = morvek_lsp_doc_entry(slot, uri);
  if (!d) return;
  morvek_arena_ptr tmp(morvek_arena_new(0));
  morvek_json_writer_t *w = morvek_json_writer_new(tmp.get());
  morvek_json_writer_value(w, diags);
  const char *text = morvek_json_writer_finish(w);
  // The writer's text belongs to the temporary arena, so the entry gets its own heap copy. It is
  // made before the old one is freed, and a failed copy leaves the earlier diagnostics in place.
  char *copy = text ? strdup(text) : nullptr;
  if (!copy) return;
  free(d->diagnostics);
  d->diagnostics = copy;
  // Counts pushes. Sending a text stores this count in sent_gen, so the two differ once a push has
  // come in after that text.
  d->diag_gen++;
  const morvek_json_value_t *v = morvek_json_object_get(params, "version");
  d->diag_version = v && v->type == MORVEK_JSON_INT ? (int32_t)v->integer : -1;
}

// Takes over the malloc'd text and frees the one before it. The identity is stored in the same
// step, because sync_doc uses it to decide whether this very text is out of date.
static void doc_keep_text(morvek_lsp_doc_t *d, char *text, size_t len, const FileId &id) {
  free(d->text);
  d->text = text;
  d->text_len = len;
  d->mtime_ns = id.mtime_ns;
  d->size = id.size;
  d->ino = id.ino;
}

int morvek_lsp_did_open(morvek_lsp_slot_t *slot, const char *path, const char *uri, int *sent) {
  if (sent) *sent = 0;
  morvek_lsp_doc_t *d = morvek_lsp_doc_entry(slot, uri);
  if (!d || !path) return MORVEK_ERR_LSP_IO;
  // Already open is a success with *sent left at 0; bringing the text up to date is the work of
  // sync_doc.
  if (d->opened) return 0;
  char *text = nullptr;
  size_t len = 0;
  FileId id;
  if (read_file_id(path, &text, &len, &id) != 0) return MORVEK_ERR_LSP_IO;
  char *quoted = morvek_lsp_json_quote(text, len);
  // Uses the entry's own spelling of the URI, not the caller's, so that didOpen, didChange and
  // didClose all name the document alike.
  char *quri = morvek_lsp_json_quote(d->uri, strlen(d->uri));
  if (!quoted || !quri) {
    free(quoted);
    free(quri);
    free(text);
    return MORVEK_ERR_LSP_IO;
  }
  std::string params = "{\"textDocument\":{\"uri\":";
  params += quri;
  params += ",\"languageId\":\"";
  params += morvek_lsp_language_id(path);
  params += "\",\"version\":1,\"text\":";
  params += quoted;
  params += "}}";
  free(quoted);
  free(quri);
  int rc = morvek_lsp_send_notification(slot, "textDocument/didOpen", params.c_str());
  if (rc != 0) {
    free(text);
    return rc;
  }
  // The entry changes only after the send succeeded, so a failed one leaves the document unopened
  // and the next call tries again. Version 1 matches the number in the message above.
  d->opened = 1;
  d->version = 1;
  // No message is read between the send and this line, so a push that is counted later was
  // received after the text went out.
  d->sent_gen = d->diag_gen;
  doc_keep_text(d, text, len, id);
  if (sent) *sent = 1;
  return 0;
}

// didChange (or didClose for a file that went away) for one opened document
// whose file differs from the text last sent, or always when `force`.
static int sync_doc(morvek_lsp_slot_t *slot, morvek_lsp_doc_t *d, bool force, int *sent) {
  if (!d->opened) return 0;
  std::string path = uri_decode(d->uri);
  FileId id;
  bool have = file_id(path.c_str(), &id);
  // All three must match for the file to count as unchanged. The inode catches a file replaced by
  // another one of the same size and time.
  if (have && !force && id.mtime_ns == d->mtime_ns && id.size == d->size && id.ino == d->ino) return 0;
  char *quri = morvek_lsp_json_quote(d->uri, strlen(d->uri));
  if (!quri) return MORVEK_ERR_LSP_IO;
  char *text = nullptr;
  size_t len = 0;
  // A file that exists but can't be read, or has grown past the size limit, is closed on the
  // server just like a missing one. A successful read also overwrites id, so the stored identity
  // fits the text that was read.
  if (!have || read_file_id(path.c_str(), &text, &len, &id) != 0) {
    std::string params = std::string("{\"textDocument\":{\"uri\":") + quri + "}}";
    free(quri);
    // The entry is cleared before the send, so it counts as closed even if that fails. A later
    // morvek_lsp_did_open then sends the file again from version 1.
    d->opened = 0;
    free(d->text);
    d->text = nullptr;
    d->text_len = 0;
    return morvek_lsp_send_notification(slot, "textDocument/didClose", params.c_str());
  }
  char *quoted = morvek_lsp_json_quote(text, len);
  if (!quoted) {
    free(quri);
    free(text);
    return MORVEK_ERR_LSP_IO;
  }
  // A change without a range replaces the whole document, so no difference has to be worked out.
  std::string params = std::string("{\"textDocument\":{\"uri\":") + quri +
                       ",\"version\":" + std::to_string(d->version + 1) + "},\"contentChanges\":[{\"text\":" +
                       quoted + "}]}";
  free(quri);
  free(quoted);
  int rc = morvek_lsp_send_notification(slot, "textDocument/didChange", params.c_str());
  if (rc != 0) {
    free(text);
    return rc;
  }
  // Raised only after a successful send: with version 1 stored the message says 2, and a failed
  // send leaves 1, so the next try says 2 again.
  d->version++;
  d->sent_gen = d->diag_gen;
  doc_keep_text(d, text, len, id);
  if (sent) *sent = 1;
  return 0;
}

// Stops at the first failed send; documents before it are already up to date, those after it are
// not looked at.
int morvek_lsp_sync_documents(morvek_lsp_slot_t *slot) {
  if (!slot) return MORVEK_ERR_LSP_IO;
  for (int i = 0; i < slot->doc_count; i++) {
    int rc = sync_doc(slot, &slot->docs[i], false, nullptr);
    if (rc != 0) return rc;
  }
  return 0;
}

// Sends the file's present text to each live server that has it open. Failures are not reported to
// the caller.
void morvek_lsp_sync_path(const char *path) {
  if (!path) return;
  char uri[MORVEK_LSP_URI_MAX];
  if (morvek_lsp_uri_from_path(path, uri, sizeof uri) < 0) return;
  morvek_lsp_lock();
  if (morvek_lsp_state_t *st = lsp_state_peek()) {
    for (auto &slot : st->slots) {
      if (!slot.live) continue;
      for (int i = 0; i < slot.doc_count; i++)
        if (strcmp(slot.docs[i].uri, uri) == 0) {
          // Forced, so the text goes out even where time, size and inode look unchanged.
          sync_doc(&slot, &slot.docs[i], true, nullptr);
          lsp_slot_reap_if_gone(&slot);
          // morvek_lsp_doc_entry keeps one entry per URI, so there is no second match in this
          // slot.
          break;
        }
    }
  }
  morvek_lsp_unlock();
}

// ---- Texts ---------------------------------------------------------------------------

char *morvek_lsp_json_quote(const char *bytes, size_t length) {
  if (!bytes && length) return nullptr;
  size_t cap = length * 6 + 3, n = 0;
  char *out = (char *)malloc(cap);
  if (!out) return nullptr;
  out[n++] = '"';
  for (size_t i = 0; i < length; i++) {
    // An escape needs up to 6 bytes and the end two more, for the quote and the NUL. Short inputs
    // do reach this: one byte gives cap 9 with 1 used, and 8 left is under 9, so the buffer
    // becomes 18.
    if (cap - n < 9) {
      char *nb = (char *)realloc(out, cap * 2);
      if (!nb) {
        free(out);
        return nullptr;
      }
      out = nb;
      cap *= 2;
    }
    unsigned char c = (unsigned char)bytes[i];
    const char *esc = nullptr;
    switch (c) {
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      default: break;
    }
    if (esc) {
      out[n++] = esc[0];
      out[n++] = esc[1];
    } else if (c < 0x20) {
      n += (size_t)snprintf(out + n, cap - n, "\\u%04x", c);
    } else {
      out[n++] = (char)c;
    }
  }
  out[n++] = '"';
  out[n] = 0;
  return out;
}

// The character must already be in the server's units, as lsp_col_out gives it. The caller frees
// the result.
char *morvek_lsp_position_params(const char *uri, int line, int character) {
  if (!uri) return nullptr;
  char *q = morvek_lsp_json_quote(uri, strlen(uri));
  if (!q) return nullptr;
  // 59 bytes of fixed text, two numbers of at most 11 and the NUL come to 82, within the 128.
  size_t cap = strlen(q) + 128;
  char *out = (char *)malloc(cap);
  if (out)
    snprintf(out, cap, "{\"textDocument\":{\"uri\":%s},\"position\":{\"line\":%d,\"character\":%d}}", q, line,
             character);
  free(q);
  return out;
}

// Keeps a NUL after the data without counting it in length. A failed append leaves the buffer as
// it was. The bytes must not come from the buffer itself, since realloc may move it.
int morvek_lsp_buf_append(morvek_lsp_buf_t *buf, const char *bytes, size_t n) {
  if (!buf || (!bytes && n)) return -1;
  if (!buf->data || buf->length + n + 1 > buf->capacity) {
    // Doubles until the data and the NUL fit: 250 bytes plus 10 need 261, so 256 becomes 512.
    size_t cap = buf->capacity ? buf->capacity : 256;
    while (buf->length + n + 1 > cap) cap *= 2;
    char *nb = (char *)realloc(buf->data, cap);
    if (!nb) return -1;
    buf->data = nb;
    buf->capacity = cap;
  }
  if (n) memcpy(buf->data + buf->length, bytes, n);
  buf->length += n;
  buf->data[buf->length] = 0;
  return 0;
}

void morvek_lsp_buf_free(morvek_lsp_buf_t *buf) {
  if (!buf) return;
  free(buf->data);
  // Clearing the fields makes a second free harmless and lets the buffer be filled again.
  buf->data = nullptr;
  buf->length = buf->capacity = 0;
}

// Moves the text into the arena and empties the buffer, whose heap memory is freed whether or not
// the copy succeeded.
const char *lsp_buf_take(morvek_arena_t *arena, morvek_lsp_buf_t *buf) {
  const char *r = morvek_arena_strndup(arena, buf->data ? buf->data : "", buf->length);
  morvek_lsp_buf_free(buf);
  return r;
}

int morvek_lsp_read_file(const char *path, char **out_text, size_t *out_length) {
  if (!path || !out_text) return -1;
  size_t len = 0;
  int rc = read_file_id(path, out_text, &len, nullptr);
  if (out_length) *out_length = len;
  return rc;
}

int morvek_lsp_uri_from_path(const char *path, char *out, size_t cap) {
  if (!path || !out) return -1;
  if (cap > MORVEK_LSP_URI_MAX) cap = MORVEK_LSP_URI_MAX;
  static const char hex[] = "0123456789ABCDEF";
  size_t n = 0;
  auto put = [&](char c) {
    // Always leaves one byte free for the NUL.
    if (n + 1 >= cap) return false;
    out[n++] = c;
    return true;
  };
  for (const char *s = "file://"; *s; s++)
    if (!put(*s)) return -1;
  // Unsigned bytes matter here: c >> 4 then stays within 0 to 15 for bytes above 0x7F as well.
  for (const unsigned char *p = (const unsigned char *)path; *p; p++) {
    unsigned char c = *p;
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      if (!put((char)c)) return -1;
    } else if (!put('%') || !put(hex[c >> 4]) || !put(hex[c & 15])) {
      return -1;
    }
  }
  out[n] = 0;
  return (int)n;
}

char *morvek_lsp_path_from_uri(morvek_arena_t *arena, const char *uri) {
  if (!arena || !uri) return nullptr;
  std::string p = uri_decode(uri);
  return morvek_arena_strndup(arena, p.data(), p.size());
}

// ---- languageId --------------------------------------------------------------------

namespace {
// The extension includes its dot and is compared exactly, so case counts.
struct LangRow {
  const char *ext, *id;
};
const LangRow s_lsp_language_ids[] = {
    {".c", "c"},          {".h", "c"},
    {".cc", "cpp"},       {".cxx", "cpp"},
    {".cpp", "cpp"},      {".hpp", "cpp"},
    {".hh", "cpp"},       {".c++", "cpp"},
    {".hxx", "cpp"},      {".h++", "cpp"},
    {".m", "objective-c"}, {".mm", "objective-cpp"},
    {".py", "python"},    {".pyi", "python"},
    {".ts", "typescript"}, {".mts", "typescript"},
    {".cts", "typescript"}, {".tsx", "typescriptreact"},
    {".js", "javascript"}, {".mjs", "javascript"},
    {".cjs", "javascript"}, {".jsx", "javascriptreact"},
    {".go", "go"},        {".rs", "rust"},
    {".lua", "lua"},      {".sh", "shellscript"},
    {".bash", "shellscript"}, {".bats", "shellscript"},
    {".yml", "yaml"},     {".yaml", "yaml"},
    {".json", "json"},    {".jsonc", "jsonc"},
};
}  // namespace

const char *morvek_lsp_language_id(const char *path) {
  const char *dot = path ? strrchr(path, '.') : nullptr;
  if (!dot) return "c";
  for (const auto &row : s_lsp_language_ids)
    if (strcmp(dot, row.ext) == 0) return row.id;
  // A user server's own extension names its language.
  const morvek_lsp_server_def_t *def = morvek_lsp_server_for_path(path);
  if (def && lsp_def_index(def) >= MORVEK_LSP_BUILTINS && dot[1]) {
    // One buffer per thread, overwritten by the next such call, so the caller has to copy the
    // result at once, as morvek_lsp_did_open does. Longer extensions are cut to 63 bytes.
    static thread_local char id[64];
    size_t n = 0;
    for (const char *p = dot + 1; *p && n + 1 < sizeof id; p++)
      id[n++] = (*p >= 'A' && *p <= 'Z') ? (char)(*p + 32) : *p;
    id[n] = 0;
    return id;
  }
  return "c";
}

// ---- Columns ----------------------------------------------------------------------------

// The sequence at p: its byte length and its UTF-16 width (an invalid byte
// is one byte and one unit).
static int utf8_step(const unsigned char *p, size_t avail, int *units) {
  uint32_t cp = 0;
  // The two widths differ: "é" is 2 bytes and 1 unit, while a code point from U+10000 up is 4
  // bytes and 2 units, a surrogate pair.
  int n = morvek_utf8_decode((const char *)p, avail, &cp);
  *units = cp >= 0x10000 ? 2 : 1;
  return n;
}

// Counts the UTF-16 units before a byte column. In "é=x" the x is at byte 3 and unit 2. Zero and
// negative columns come back unchanged.
int morvek_lsp_utf8_to_utf16(const char *line, size_t avail, int byte_col) {
  if (!line || byte_col <= 0) return byte_col < 0 ? byte_col : 0;
  const unsigned char *p = (const unsigned char *)line;
  size_t i = 0, col = (size_t)byte_col;
  int units = 0;
  while (i < col) {
    // Past the end of the line each further column counts as one unit: column 5 in the 2-byte line
    // "é" gives 1 + 3 = 4.
    if (i >= avail || p[i] == '\n') return units + (int)(col - i);
    int w, L = utf8_step(p + i, avail - i, &w);
    units += w;
    i += (size_t)L;
  }
  return units;
}

// The way back from units to bytes, also one for one past the end: unit 4 in the line "é" gives 2
// + 3 = 5, the column that morvek_lsp_utf8_to_utf16 turned into 4.
int morvek_lsp_utf16_to_utf8(const char *line, size_t avail, int unit_col) {
  if (!line || unit_col <= 0) return unit_col < 0 ? unit_col : 0;
  const unsigned char *p = (const unsigned char *)line;
  size_t i = 0;
  int units = 0;
  while (units < unit_col) {
    if (i >= avail || p[i] == '\n') return (int)i + (unit_col - units);
    int w, L = utf8_step(p + i, avail - i, &w);
    if (units + w > unit_col) break;  // inside a surrogate pair: its start
    units += w;
    i += (size_t)L;
  }
  return (int)i;
}

size_t lsp_line_offset(const std::string &text, int line) {
  size_t off = 0;
  for (int l = 0; l < line; l++) {
    size_t nl = text.find('\n', off);
    if (nl == std::string::npos) return text.size();
    off = nl + 1;
  }
  return off;
}

const std::string *LspCall::text_of(morvek_lsp_slot_t *slot, const char *path) {
  if (!path) return nullptr;
  // Each text is kept for the whole call, so converting many columns reads a file once and uses
  // the same text throughout.
  auto it = texts_.find(path);
  if (it != texts_.end()) return &it->second;
  char uri[MORVEK_LSP_URI_MAX];
  // The text last sent is preferred over the file on disk, since that is the text the server's
  // columns refer to. Entries made by a diagnostics push alone have no text and are passed over.
  if (slot && morvek_lsp_uri_from_path(path, uri, sizeof uri) >= 0) {
    for (int i = 0; i < slot->doc_count; i++)
      if (slot->docs[i].opened && slot->docs[i].text && strcmp(slot->docs[i].uri, uri) == 0)
        return &texts_.emplace(path, std::string(slot->docs[i].text, slot->docs[i].text_len)).first->second;
  }
  char *text = nullptr;
  size_t len = 0;
  if (read_file_id(path, &text, &len, nullptr) != 0) return nullptr;
  auto &s = texts_.emplace(path, std::string(text, len)).first->second;
  free(text);
  return &s;
}

// From this client's byte column to the server's. A server that doesn't count in UTF-16 gets the
// column unchanged, and so does one whose text can't be read.
int lsp_col_out(LspCall &call, morvek_lsp_slot_t *slot, const char *path, int line, int col) {
  if (!slot || !slot->utf16 || col <= 0) return col;
  const std::string *t = call.text_of(slot, path);
  if (!t) return col;
  size_t off = lsp_line_offset(*t, line);
  return morvek_lsp_utf8_to_utf16(t->data() + off, t->size() - off, col);
}

// The reverse of lsp_col_out, for columns in the server's replies, with the same fallbacks.
int lsp_col_in(LspCall &call, morvek_lsp_slot_t *slot, const char *path, int line, int col) {
  if (!slot || !slot->utf16 || col <= 0) return col;
  const std::string *t = call.text_of(slot, path);
  if (!t) return col;
  size_t off = lsp_line_offset(*t, line);
  return morvek_lsp_utf16_to_utf8(t->data() + off, t->size() - off, col);
}

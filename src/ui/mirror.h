// The live mirror: the process's terminal output teed into a 1 MiB ring and
// served over HTTP to a browser page that draws it, and the browser's keys
// fed back through a pipe the line editor polls. Every request passes a
// Host and Origin check, a failed-login back-off and HTTP Basic
// authentication; the password is compared in constant time and never
// printed, logged or sent.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/core/thread.h"

struct morvek_httpd_t;
struct morvek_httpd_router_t;

enum {
  MORVEK_MIRROR_RING = 1048576,
  MORVEK_MIRROR_USER_MAX = 64,       // bytes with the NUL
  MORVEK_MIRROR_PASSWORD_MAX = 128,  // bytes with the NUL
  MORVEK_MIRROR_BACKOFF_PEERS = 32,
  MORVEK_MIRROR_BACKOFF_FAILS = 5,
  MORVEK_MIRROR_BACKOFF_SECONDS = 60
};

// One peer address of the failed-login table.
struct morvek_mirror_peer_t {
  char address[64];
  int fails;
  int64_t first, last;  // seconds (monotonic) of the window's first and the last failure
};

struct morvek_mirror_t {
  morvek_mutex_t *input_lock;
  int input_read_fd;
  int input_write_fd;
  void (*on_interrupt)(void);
  morvek_mutex_t *ring_lock;
  morvek_cond_t *ring_cond;
  uint64_t total;
  int closed;
  uint64_t lag_jumps;
  char *ring;
  int viewers;
  FILE *saved_stdout, *saved_stderr;
  FILE *tee_stdout, *tee_stderr;
  char user[MORVEK_MIRROR_USER_MAX];
  char password[MORVEK_MIRROR_PASSWORD_MAX];
  morvek_httpd_t *server;
  morvek_httpd_router_t *router;
  morvek_thread_t thread;
  int running;
  int port;
  // Bound to every interface: more Host values are accepted.
  int all_interfaces;
  morvek_mutex_t *peers_lock;
  morvek_mirror_peer_t peers[MORVEK_MIRROR_BACKOFF_PEERS];
};

// A new mirror with its ring and locks, or NULL. Without a pipe the mirror
// has no input (both descriptors -1).
morvek_mirror_t *morvek_mirror_new(void);
// The server must be stopped first. NULL ignored.
void morvek_mirror_free(morvek_mirror_t *m);
// 0, or -1 for a missing, empty or blank text, a user of 64 bytes or more or
// a password of 128 bytes or more.
int morvek_mirror_set_credentials(morvek_mirror_t *m, const char *user, const char *password);
void morvek_mirror_set_interrupt(morvek_mirror_t *m, void (*fn)(void));
// Serves on `address` (NULL: "127.0.0.1") and `port` (0: a free one). 0, or
// -1 when running, without credentials, or when the server cannot listen.
int morvek_mirror_start(morvek_mirror_t *m, const char *address, int port);
// Stops the server, wakes every viewer and joins the server thread.
void morvek_mirror_stop_server(morvek_mirror_t *m);
// Clear screen, scroll-back and home, then the message and CR LF.
void morvek_mirror_send_end(morvek_mirror_t *m, const char *message);
// Sends stdout and stderr into the ring as well as to the terminal.
void morvek_mirror_tee_on(morvek_mirror_t *m);
void morvek_mirror_tee_off(morvek_mirror_t *m);
void morvek_mirror_write(morvek_mirror_t *m, const char *bytes, size_t len);
void morvek_mirror_close(morvek_mirror_t *m);
// 0 when every byte went into the input pipe, else -1 (the rest dropped).
int morvek_mirror_input(morvek_mirror_t *m, const char *bytes, size_t len);

int morvek_mirror_input_fd(const morvek_mirror_t *m);
unsigned morvek_mirror_port(const morvek_mirror_t *m);
int morvek_mirror_is_running(const morvek_mirror_t *m);
unsigned morvek_mirror_viewers(morvek_mirror_t *m);
uint64_t morvek_mirror_lag_jumps(morvek_mirror_t *m);
void morvek_mirror_viewer_join(morvek_mirror_t *m);
void morvek_mirror_viewer_leave(morvek_mirror_t *m);
// The oldest ring position still held.
void morvek_mirror_oldest_pos(morvek_mirror_t *m, uint64_t *pos);
// 1 with *count bytes copied from *pos on (which advances), 0 when nothing
// came within wait_ms, -1 when closed or an argument is missing.
int morvek_mirror_read(morvek_mirror_t *m, uint64_t *pos, char *buf, size_t cap, size_t *count, int wait_ms);

// 1 when both texts are equal; the time taken depends only on the stored
// field's size, never on where the texts differ.
int morvek_mirror_equal_secret(const char *stored, size_t stored_cap, const char *given, size_t given_len);

// The page's HTML (a small terminal emulator).
extern const char morvek_mirror_page[];
extern const size_t morvek_mirror_page_len;

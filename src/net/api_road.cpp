// Pieces every provider road shares (chat completions, the worker pool, the
// retry policy): the terminal input pump, the interrupt install and the base
// URL parse. Kept apart so the roads call down into this file and never back
// into one another.
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "net/api.h"
#include "net/url.h"
#include "runtime/core/signals.h"
#include "runtime/term/spinner.h"

void morvek_api_pump(void) {
  // The terminal belongs to the main thread; subagent threads must not read keys.
  if ((pid_t)syscall(SYS_gettid) == getpid()) morvek_keys_pump();
}

volatile int *morvek_api_install_interrupt(const morvek_api_options_t *opts) {
  volatile int *flag = (opts && opts->interrupt) ? opts->interrupt : &morvek_sig_interrupt_level;
  morvek_intr_install(flag);
  return flag;
}

int morvek_api_parse_base(const char *api_base, morvek_api_endpoint_t *out) {
  if (!api_base || !out) return -22;
  morvek_url_t u;
  if (morvek_url_parse(api_base, &u) != 0) return -22;
  memset(out, 0, sizeof *out);
  snprintf(out->host, sizeof out->host, "%s", u.host);
  out->port = u.port;
  out->tls = u.tls;
  std::string path = u.path;
  if (path == "/") path.clear();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  snprintf(out->base_path, sizeof out->base_path, "%s", path.c_str());
  return 0;
}

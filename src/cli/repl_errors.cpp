// Texts for the result codes of an agent turn (HTTP client, provider API and
// turn codes), and the three ways the front end shows them. One table holds
// every text; a code outside it has none and is shown as its number.
#include <stdio.h>
#include <string.h>

#include "agent/session.h"
#include "cli/repl.h"
#include "runtime/core/signals.h"
#include "runtime/term/term.h"
#include "ui/ui_ops.h"

// Texts are inline so the table stays in plain read-only data (no relocation at start-up).
struct error_text_t {
  int code;
  char text[136];
};

static const error_text_t s_error_texts[] = {
    {-1100, "TLS handshake failed (check server SSL config)"},
    {-1101, "TLS certificate verification failed (use --insecure or check trust store)"},
    {-1102, "TLS I/O error"},
    {-1110, "Cannot connect to API server (check host/port/firewall)"},
    {-1111, "Cannot resolve hostname (DNS)"},
    {-1112, "TCP connect timeout (server did not respond)"},
    {-1114, "Connection closed mid-response"},
    {-1115, "Response too large"},
    {-1116, "Response idle timeout (server stalled mid-send)"},
    {-1117, "User interrupted"},
    {-1119, "Empty response from server"},
    {-1120, "Request send timeout (server stalled during upload)"},
    {-1210, "API request serialization failed (check URL/model)"},
    {-1211, "API response parsing failed"},
    {-1212, "Authentication failed (check API key — morvek setup)"},
    {-1213, "Rate limited (retry shortly)"},
    {-1214, "API server error (5xx)"},
    {-1215, "Cannot connect to API server (check network/--api-base/firewall)"},
    {-1216, "User interrupted"},
    {-1217, "Context window exceeded (auto-compaction failed)"},
    {-1218, "API token expired"},
    {-1219, "Quota exhausted"},
    {-1220, "Model not found or not supported (check --model or /models)"},
    {-1221, "API rejected the request (schema violation)"},
    {-1222, "Network timeout while awaiting response (no server reply)"},
    {-1223, "Multipart content rejected (mutual exclusion, role gate, or unsupported part shape)"},
    {-1224,
     "Model does not support this input modality (set MORVEK_VISION / MORVEK_PDF / MORVEK_AUDIO_INPUT=on to force, "
     "or pick a capable model)"},
    {-1225, "Request body exceeds the 32 MiB cap (typical cause: oversized base64 image)"},
    {-1420, "Tool round limit exceeded (--max-rounds)"},
    {-1421, "User callback requested abort"},
    {-1422, "Same tool repeated — aborted (suspected infinite loop)"},
};

const char *morvek_repl_error_text(int code) {
  for (const error_text_t &e : s_error_texts)
    if (e.code == code) return e.text;
  return nullptr;
}

static const char *text_for(int code, const char *text) {
  if (text && *text) return text;
  return morvek_repl_error_text(code);
}

void morvek_repl_format_error(char *buf, size_t size, int code, const char *text) {
  if (!buf || !size) return;
  if (size > 1024) size = 1024;
  const char *t = text_for(code, text);
  if (t)
    snprintf(buf, size, "Error %d: %s", code, t);
  else
    snprintf(buf, size, "Error %d", code);
}

// A run stopped by SIGTERM says "terminated" once at its end; the turn's
// interrupt it caused is not the user's.
static bool terminated_interrupt(int code) {
  return morvek_sig_terminate_requested && (code == -1216 || code == -1117);
}

void morvek_repl_on_error(int code, const char *text, void *user_data) {
  if (terminated_interrupt(code)) return;
  morvek_repl_t *r = morvek_repl_current();
  if (r && r->session) {
    morvek_ui_error_footer_kind(r->session, code);
  } else {
    // One-shot mode has no REPL: the footer hook gets a blank session record.
    static morvek_session_t blank;
    memset((void *)&blank, 0, sizeof blank);
    morvek_ui_error_footer_kind(&blank, code);
  }
  char line[1024];
  morvek_repl_format_error(line, sizeof line, code, text);
  auto *ops = static_cast<morvek_ui_ops_t *>(user_data);
  if (ops && ops->message) {
    ops->message(line, 2, ops->self);
    return;
  }
  if (!ops) {
    fprintf(stderr, "%s\n", line);
    return;
  }
  morvek_ui_report_error(ops, code, line);
}

void morvek_repl_print_error(int code, const char *text) {
  const char *t = text_for(code, text);
  fputs(morvek_term_style_bold(), stderr);
  morvek_term_write_fg(stderr, 1);
  if (t)
    fprintf(stderr, "Error %d: %s\n", code, t);
  else
    fprintf(stderr, "Error %d\n", code);
  fputs(morvek_term_style_reset(), stderr);
  fflush(stderr);
}

void morvek_repl_oneshot_on_error(int code, const char *text, void *) {
  if (!terminated_interrupt(code)) morvek_repl_print_error(code, text);
}

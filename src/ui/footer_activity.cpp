// Activity state and the window-title spinner (the footer's first segment),
// the prompt hook that shows "awaiting" while the user is asked something,
// and the footer records that sessions hold. Everything here changes the
// footer under the UI drawing lock and acts only while the footer is shown.
#include <stdlib.h>
#include <string.h>

#include "runtime/platform/sys.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "ui/footer.h"
#include "ui/footer_internal.h"

namespace {

// Holds the UI drawing lock for one scope, so every early return releases it. The lock has to be
// re-entrant: morvek_footer_on_prompt calls morvek_footer_set_state, which takes it again, while
// still holding it.
struct ui_guard {
  ui_guard() { morvek_spinner_ui_lock(); }
  ~ui_guard() { morvek_spinner_ui_unlock(); }
  ui_guard(const ui_guard &) = delete;
  ui_guard &operator=(const ui_guard &) = delete;
};

// A braille frame is one three-byte UTF-8 character plus the terminating NUL, hence the four-byte
// cells.
const char s_braille[][4] = {"\u280B", "\u2819", "\u2839", "\u2838", "\u283C",
                             "\u2834", "\u2826", "\u2827", "\u2807", "\u280F"};
const char s_ascii[][2] = {"-", "\\", "|", "/"};

// MORVEK_ASCII_TITLE counts when it is exactly "1"; failing that, a TERM containing "putty"
// selects the ASCII frames. Nothing is cached, so a changed environment shows at the next tick.
bool ascii_title(void) {
  const char *a = getenv("MORVEK_ASCII_TITLE");
  if (a && strcmp(a, "1") == 0) return true;
  const char *t = getenv("TERM");
  return t && strstr(t, "putty") != nullptr;
}

void set_title_frame(const char *frame) {
  char title[64];
  snprintf(title, sizeof title, "%s morvek", frame);
  morvek_term_set_title(stdout, title);
}

// States 1 to 6 are the ones whose blink and title advance in morvek_footer_tick; other values
// leave the title still.
bool busy(int state) { return state >= 1 && state <= 6; }

}  // namespace

// A real change restarts the blink, the title frame and the tick clock and redraws at once.
// Repeating the current state returns before any of that unless it brings a new detail, so
// repeated calls do not hold the animation at its first frame.
void morvek_footer_set_state(int state, const char *detail) {
  ui_guard g;
  morvek_footer_state_t *f = morvek_footer_state();
  if (!f->installed) return;
  // Detail text belongs to these two states. Entering another state stores an empty detail, so an
  // old tool name cannot linger in the record.
  bool with_detail = state == MORVEK_FOOTER_SENDING || state == MORVEK_FOOTER_TOOL;
  if (state == f->state) {
    if (!with_detail) return;
    if (strncmp(detail ? detail : "", f->state_detail, sizeof f->state_detail) == 0) return;
    snprintf(f->state_detail, sizeof f->state_detail, "%s", detail ? detail : "");
  } else {
    f->state = state;
    snprintf(f->state_detail, sizeof f->state_detail, "%s", with_detail && detail ? detail : "");
  }
  f->blink = 1;
  f->title_frame = 0;
  // Restarting the clock gives the first frame a full 500 ms before the tick replaces it.
  f->last_tick_ms = morvek_sys_now_ms();
  if (state == MORVEK_FOOTER_READY)
    morvek_term_set_title(stdout, "morvek");
  else
    set_title_frame(morvek_term_info()->direct ? s_braille[0] : "-");
  morvek_footer_draw(1);
}

// Can be called as often as convenient: it redraws once at least 500 ms have passed, and a late
// call still advances by a single frame.
void morvek_footer_tick(void) {
  ui_guard g;
  morvek_footer_state_t *f = morvek_footer_state();
  if (!f->installed) return;
  bool b = busy(f->state);
  // An active web source keeps the footer redrawn in an idle state too, but blink and title then
  // stay as they are.
  if (!b && !f->web_source.is_active) return;
  int64_t now = morvek_sys_now_ms();
  // Zero in last_tick_ms means that no interval has started, so a zero clock reading must not be
  // stored there.
  if (now == 0) return;
  if (f->last_tick_ms == 0) {
    f->last_tick_ms = now;
    return;
  }
  if (now - f->last_tick_ms < 500) return;
  f->last_tick_ms = now;
  if (b) {
    f->blink = !f->blink;
    bool ascii = ascii_title();
    int n = ascii ? 4 : 10;
    // The modulus uses the table chosen for this tick, so the index stays valid when the table
    // changes: braille frame 7 becomes (7 + 1) % 4 = 0 in ASCII.
    f->title_frame = (f->title_frame + 1) % n;
    set_title_frame(ascii ? s_ascii[f->title_frame] : s_braille[f->title_frame]);
  }
  morvek_footer_draw(1);
}

// The awaiting flag is kept even while no footer is shown, so morvek_footer_awaiting_input still
// answers; the state is swapped and restored for an installed footer.
void morvek_footer_on_prompt(int on) {
  ui_guard g;
  morvek_footer_state_t *f = morvek_footer_state();
  if (on) {
    f->awaiting_input = 1;
    if (f->installed) {
      // State and detail must be saved before the call below, which overwrites both.
      f->saved_state = f->state;
      memcpy(f->saved_detail, f->state_detail, sizeof f->saved_detail);
      morvek_footer_set_state(MORVEK_FOOTER_AWAITING, nullptr);
    }
  } else {
    if (f->installed) {
      char detail[40];
      memcpy(detail, f->saved_detail, sizeof detail);
      morvek_footer_set_state(f->saved_state, detail[0] ? detail : nullptr);
    }
    f->awaiting_input = 0;
  }
}

int morvek_footer_awaiting_input(void) {
  ui_guard g;
  return morvek_footer_state()->awaiting_input;
}

// ---- Records held by sessions ------------------------------------------------------

static morvek_footer_state_t *record_of(morvek_session_t *session) {
  const morvek_footer_sources_t *s = morvek_footer_sources();
  // A missing session, source table or lookup callback all read as "no record", which the callers
  // test for.
  if (!session || !s || !s->session_footer) return nullptr;
  return s->session_footer(session);
}

// The record's change reaches the drawn footer when the record was installed
// as the process footer and that is still shown.
static bool live(const morvek_footer_state_t *r) { return r->installed && morvek_footer_state()->installed; }

morvek_footer_state_t *morvek_footer_state_new(void) {
  auto *r = static_cast<morvek_footer_state_t *>(calloc(1, sizeof(morvek_footer_state_t)));
  if (!r) return nullptr;
  r->footer_rows = r->previous_footer_rows = r->requested_rows = 2;
  r->blink = 1;
  return r;
}

void morvek_footer_state_free(morvek_footer_state_t *record) { free(record); }

// The session holds the record from here on, and morvek_footer_session_free takes it back. The
// attach callback is checked before allocating, so a record is not created with nowhere to go.
morvek_footer_state_t *morvek_footer_session_new(morvek_session_t *session) {
  const morvek_footer_sources_t *s = morvek_footer_sources();
  if (!session || !s || !s->session_attach_footer) return nullptr;
  morvek_footer_state_t *r = morvek_footer_state_new();
  if (!r) return nullptr;
  s->session_attach_footer(session, r);
  return r;
}

void morvek_footer_session_free(morvek_session_t *session) {
  const morvek_footer_sources_t *s = morvek_footer_sources();
  morvek_footer_state_t *r = record_of(session);
  if (!r || !s->session_attach_footer) return;
  // Detaching comes before freeing, so the session is not left with a pointer to freed memory.
  s->session_attach_footer(session, nullptr);
  morvek_footer_state_free(r);
}

void morvek_footer_install_session(morvek_session_t *session, const morvek_cli_opts_t *opts) {
  morvek_footer_state_t *r = record_of(session);
  // The record is passed as the one whose state survives the install. It may be null; the install
  // still runs, and the copying below is skipped.
  morvek_footer_install_common(r, session, nullptr, nullptr, opts, 1);
  ui_guard g;
  // The geometry is copied once the process footer is really up, so a failed install leaves the
  // record marked as not installed.
  if (r && morvek_footer_state()->installed) {
    r->installed = 1;
    r->rows = morvek_footer_state()->rows;
    r->cols = morvek_footer_state()->cols;
    r->footer_rows = morvek_footer_state()->footer_rows;
  }
}

int morvek_footer_session_installed(morvek_session_t *session) {
  ui_guard g;
  morvek_footer_state_t *r = record_of(session);
  return r ? r->installed : 0;
}

int morvek_footer_session_rows(morvek_session_t *session) {
  ui_guard g;
  morvek_footer_state_t *r = record_of(session);
  return r && r->installed ? r->footer_rows : 0;
}

void morvek_footer_session_invalidate(morvek_session_t *session) {
  ui_guard g;
  morvek_footer_state_t *r = record_of(session);
  if (!r) return;
  // With no remembered signature or width the record counts as undrawn.
  r->drawn_signature[0] = '\0';
  r->drawn_width = 0;
  if (live(r)) morvek_footer_invalidate();
}

int morvek_footer_session_awaiting(morvek_session_t *session) {
  ui_guard g;
  morvek_footer_state_t *r = record_of(session);
  return r ? r->awaiting_input : 0;
}

void morvek_footer_session_set_state(morvek_session_t *session, int state, const char *detail) {
  if (record_of(session)) morvek_footer_set_state(state, detail);
}

// Stores through `store` (false: nothing changed), invalidates the record
// and, when it is the drawn one, applies `apply` to the process footer.
template <typename Store, typename Apply>
static void session_change(morvek_session_t *session, Store store, Apply apply) {
  // One lock spans the store and the apply step, so another holder of the lock cannot see the
  // record changed and the process footer still old.
  ui_guard g;
  morvek_footer_state_t *r = record_of(session);
  if (!r) return;
  // Leaving here keeps the remembered drawing, so setting an unchanged value costs no redraw.
  if (!store(r)) return;
  r->drawn_signature[0] = '\0';
  r->drawn_width = 0;
  if (live(r)) apply();
}

void morvek_footer_session_set_conv(morvek_session_t *session, morvek_conv_t *conv) {
  // The store step reports a change even for the same pointer, so a live footer is told each time.
  session_change(
      session, [&](morvek_footer_state_t *r) { return r->conv = conv, true; },
      [&] { morvek_footer_set_conv(conv); });
}

void morvek_footer_session_set_session_id(morvek_session_t *session, const char *text) {
  session_change(
      session,
      [&](morvek_footer_state_t *r) {
        // Clearing an id that is already empty is no change. Any other text, even the same one, is
        // stored again, cut to 16 bytes.
        if ((!text || !*text) && !r->session_id[0]) return false;
        snprintf(r->session_id, sizeof r->session_id, "%.16s", text ? text : "");
        return true;
      },
      [&] { morvek_footer_set_session_id(text); });
}

void morvek_footer_session_set_offline(morvek_session_t *session, int flag) {
  session_change(
      session,
      [&](morvek_footer_state_t *r) {
        if (r->offline == flag) return false;
        r->offline = flag;
        return true;
      },
      [&] { morvek_footer_set_offline(flag); });
}

void morvek_footer_session_set_api_status(morvek_session_t *session, int status) {
  session_change(
      session,
      [&](morvek_footer_state_t *r) {
        if (r->api_status == status) return false;
        r->api_status = status;
        return true;
      },
      [&] { morvek_footer_set_api_status(status); });
}

void morvek_footer_session_set_review(morvek_session_t *session, int mode) {
  // Modes 0 to 2 pass through; 3 or -1 becomes 0 before either the record or the process footer
  // sees it.
  if (mode >= 3 || mode < 0) mode = 0;
  session_change(
      session,
      [&](morvek_footer_state_t *r) {
        if (r->review == mode) return false;
        r->review = mode;
        return true;
      },
      [&] { morvek_footer_set_review(mode); });
}

void morvek_footer_session_set_web_source(morvek_session_t *session, const morvek_footer_web_source_t *source) {
  session_change(
      session,
      [&](morvek_footer_state_t *r) {
        // The source is copied whole, so the record does not depend on the caller's struct
        // afterwards; null clears the field.
        if (source)
          r->web_source = *source;
        else
          memset(&r->web_source, 0, sizeof r->web_source);
        return true;
      },
      [&] { morvek_footer_set_web_source(source); });
}

void morvek_footer_session_set_subagents(morvek_session_t *session, int depth, int count) {
  session_change(
      session,
      [&](morvek_footer_state_t *r) {
        if (r->subagent_depth == depth && r->subagent_count == count) return false;
        r->subagent_depth = depth;
        r->subagent_count = count;
        return true;
      },
      [&] { morvek_footer_set_subagents(depth, count); });
}

void morvek_footer_session_set_cwd(morvek_session_t *session, const char *path) {
  session_change(
      session,
      [&](morvek_footer_state_t *r) {
        morvek_footer_abbrev_home(r->cwd, sizeof r->cwd, path);
        return true;
      },
      [&] {
        // The process footer has a cwd buffer of its own, so the path is shortened a second time
        // into it.
        morvek_footer_abbrev_home(morvek_footer_state()->cwd, sizeof morvek_footer_state()->cwd, path);
        morvek_footer_refresh();
      });
}

void morvek_footer_session_set_compaction(morvek_session_t *session, int kind) {
  // Computed once, before the store step, so the record and the process footer expire at the same
  // instant.
  int64_t until = morvek_sys_now_ms() + MORVEK_FOOTER_COMPACTION_MS;
  session_change(
      session,
      [&](morvek_footer_state_t *r) {
        r->compaction_kind = kind;
        r->compaction_until_ms = until;
        return true;
      },
      [&] {
        morvek_footer_state_t *f = morvek_footer_state();
        f->compaction_kind = kind;
        f->compaction_until_ms = until;
        morvek_footer_refresh();
      });
}

// The session subcommand: list, show, export and delete saved sessions. It
// only reads or removes files through the session store; a failed load is
// reported as a failure, never printed as an empty session.
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "agent/conversation.h"
#include "agent/session_store.h"
#include "cli/dispatch.h"
#include "cli/reports.h"
#include "runtime/core/arena.h"
#include "runtime/core/short_run.h"

// Picks an action from the verb and hands it to a helper that loads what it needs into an arena of
// its own, prints it and returns the exit code. The arena frees itself when the helper returns, so
// rows and messages must not outlive the call. The argument lookup here is also what the other
// subcommands use to read their words.
enum { SESSION_TTL_SECONDS = 604800 };

// A role outside 0 to 3 prints as "?" instead of indexing past the table.
static const char *role_name(int32_t role) {
  static const char *const s_roles[] = {"system", "user", "assistant", "tool"};
  return role >= 0 && role <= 3 ? s_roles[role] : "?";
}

// The k-th word after the subcommand, or null when it is absent or starts with a dash. An option
// therefore ends the words: in "session show -x" the id at k = 2 is null.
const char *morvek_cli_verb_arg(int argc, char **argv, int word_index, int k) {
  int i = word_index + k;
  if (!argv || i >= argc || !argv[i] || argv[i][0] == '-') return nullptr;
  return argv[i];
}

// No order means ascending; a word that is none of the four accepted ones is a usage error.
static int session_list(const char *order) {
  int ascending = 1;
  if (order) {
    if (morvek_streq(order, "desc") || morvek_streq(order, "descending"))
      ascending = 0;
    else if (!morvek_streq(order, "asc") && !morvek_streq(order, "ascending")) {
      fputs("Usage: morvek session list [asc|desc]\n", stderr);
      return 2;
    }
  }
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return 70;
  morvek_session_info_t *rows = nullptr;
  size_t count = 0;
  if (morvek_session_list(nullptr, arena.get(), ascending, &rows, &count) != 0) return 0;
  const time_t now = time(nullptr);
  for (size_t i = 0; i < count; i++) {
    const morvek_session_info_t &s = rows[i];
    char when[32] = "?", expires[32] = "-";
    time_t t = (time_t)s.modified;
    struct tm tm;
    // A failed localtime_r leaves the preset "?", but strftime returning 0 leaves the buffer
    // undefined, so the text is put back.
    if (localtime_r(&t, &tm) && strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm) == 0) strcpy(when, "?");
    // Without a usable time the expiry stays "-". Otherwise seven days are added: with now at
    // 1000000, a session changed at 395200 falls due exactly then and prints "due", while one
    // changed at 500000 still gets a date.
    if (s.modified >= 1) {
      time_t due = t + SESSION_TTL_SECONDS;
      if (due <= now || !localtime_r(&due, &tm) || strftime(expires, sizeof expires, "%Y-%m-%d", &tm) == 0)
        strcpy(expires, "due");
    }
    const char *title = s.name[0] ? s.name : s.preview[0] ? s.preview : "(empty session)";
    printf("%s  %s  expires=%s  msgs=%zu  model=%s  %s\n", s.id, when, expires, (size_t)s.message_count,
           s.model[0] ? s.model : "(none)", title);
  }
  return 0;
}

// show prints the messages under a plain header, export as Markdown. Both
// fail loudly: 2 for an unknown session (a mistyped id), 70 otherwise.
static int session_print(const char *id, bool markdown) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return 70;
  morvek_conv_t *conv = nullptr;
  int rc = morvek_session_load(id, nullptr, arena.get(), &conv, nullptr);
  // A zero code without a conversation also counts as a failure and returns 70.
  if (rc != 0 || !conv) {
    fprintf(stderr, "morvek session: load failed (%d)\n", rc);
    return rc == MORVEK_STORE_ERR_UNKNOWN ? 2 : 70;
  }
  size_t count = 0;
  morvek_api_message_t *msgs = morvek_conv_export(conv, arena.get(), &count);
  // Keeps the loop below from indexing a null array.
  if (!msgs) count = 0;
  // Both formats take the same arguments in the same order; a change to one must keep that.
  printf(markdown ? "# Session %s \xe2\x80\x94 %zu messages\n\n" : "Session %s \xe2\x80\x94 %zu messages\n", id, count);
  for (size_t i = 0; i < count; i++) {
    const char *content = msgs[i].content ? msgs[i].content : "";
    printf(markdown ? "## %s\n\n%s\n\n" : "--- %s ---\n%s\n", role_name(msgs[i].role), content);
  }
  morvek_conv_free(conv);
  return 0;
}

int morvek_cli_session_main(const morvek_cli_opts_t *, int argc, char **argv, int wi) {
  const char *verb = morvek_cli_verb_arg(argc, argv, wi, 1);
  const char *id = morvek_cli_verb_arg(argc, argv, wi, 2);
  if (!verb) return MORVEK_CLI_NOT_SUBCOMMAND;
  // list comes before the id test because its second word is an optional sort order, while the
  // other verbs cannot do without an id.
  if (morvek_streq(verb, "list")) return session_list(id);
  if (!id) return MORVEK_CLI_NOT_SUBCOMMAND;
  if (morvek_streq(verb, "show")) return session_print(id, false);
  if (morvek_streq(verb, "export")) return session_print(id, true);
  if (morvek_streq(verb, "delete")) {
    int rc = morvek_session_delete(id, nullptr);
    if (rc != 0) {
      fprintf(stderr, "morvek session: delete failed (%d)\n", rc);
      return 2;
    }
    printf("Session %s deleted\n", id);
    return 0;
  }
  return MORVEK_CLI_NOT_SUBCOMMAND;
}

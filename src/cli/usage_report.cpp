// The token-usage report: sums the api_round events of every event log into
// totals, a table per model and a table per day, with a cost column when
// prices are set. Memory stays flat over any amount of logs: fixed tables,
// one line buffer, one arena reset after every parsed line. Writes nothing.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "agent/rollout.h"
#include "cli/usage.h"
#include "runtime/core/arena.h"
#include "runtime/json/json.h"

namespace {

// Sums the token counts of logged rounds and prints them. Control runs from morvek_usage_report
// through read_log, which cuts each .jsonl log into lines, to take_line, which checks one event
// and adds it to its model's row, its day's row and the totals. These steps share one usage_state:
// it has to be cleared and given its start date before the first log is read, and print_report
// comes last because it sorts the tables in place.
enum { ROWS = 256, LINE = 2048, DEFAULT_DAYS = 30, MAX_DAYS = 3650 };

struct usage_row {
  char name[80];
  long long in, out, reasoning, cached, rounds;
};

struct usage_table {
  usage_row rows[ROWS];
  int count;
  const char *overflow;  // the row that takes new names once the table is full
};

struct usage_totals {
  long long rounds, in, out, reasoning, cached;
};

struct usage_event {
  long long in, out, reasoning, cached;
};

// One event is one round, so the count rises by one even when the token figures are all zero.
void add_to(usage_row &r, const usage_event &e) {
  r.in += e.in;
  r.out += e.out;
  r.reasoning += e.reasoning;
  r.cached += e.cached;
  r.rounds++;
}

// A new name takes the next unused row, so rows stand in order of first appearance until
// print_report sorts them.
usage_row *row_of(usage_table &t, const char *name) {
  for (int i = 0; i < t.count; i++)
    if (strcmp(t.rows[i].name, name) == 0) return &t.rows[i];
  if (t.count < ROWS) {
    usage_row &r = t.rows[t.count++];
    memset(&r, 0, sizeof r);
    snprintf(r.name, sizeof r.name, "%s", name);
    return &r;
  }
  for (int i = 0; i < t.count; i++)
    if (strcmp(t.rows[i].name, t.overflow) == 0) return &t.rows[i];
  return nullptr;
}

int parse_days(const char *args) {
  if (!args || !*args) return DEFAULT_DAYS;
  char *end = nullptr;
  // strtol reports overflow through errno and leaves it alone on success, so an old value must be
  // cleared first.
  errno = 0;
  long v = strtol(args, &end, 10);
  // One leftover byte refuses the whole text: "7" gives 7, while "7d", "0" and "3651" give 30.
  if (errno || !end || *end || v < 1 || v > MAX_DAYS) return DEFAULT_DAYS;
  return (int)v;
}

long long number(const morvek_json_value_t *obj, const char *key) {
  return (long long)morvek_json_as_int(morvek_json_object_get(obj, key), 0);
}

struct usage_state {
  usage_table models, days;
  usage_totals totals;
  char start[16];
};

// One log line, newline included. Lines without the event name are skipped
// before the parse: every other line would be skipped after it anyway.
void take_line(usage_state &st, morvek_arena_t *arena, const char *line, size_t len) {
  if (!memmem(line, len, "api_round", 9)) return;
  const morvek_json_value_t *v = nullptr;
  // Drops the previous line's values, so memory does not grow with the log; row_of has already
  // copied the names it needed.
  morvek_arena_reset(arena);
  if (morvek_json_parse(line, len, arena, &v) != 0 || !v || v->type != MORVEK_JSON_OBJECT) return;
  // The bytes found by memmem may sit in some other field's text, so the ev field decides.
  const char *ev = morvek_json_as_string(morvek_json_object_get(v, "ev"), nullptr);
  if (!ev || strcmp(ev, "api_round") != 0) return;
  const char *ts = morvek_json_as_string(morvek_json_object_get(v, "ts"), nullptr);
  char date[11] = "";
  // Ten bytes are copied, so the text must have at least ten: "2025-03-09T14:02:11Z" gives
  // "2025-03-09".
  if (ts && strlen(ts) > 9) {
    memcpy(date, ts, 10);
    date[10] = '\0';
  }
  // Year-first dates of fixed width sort as text in time order. With a start of 2025-03-01, an
  // event of 2025-02-28 is dropped and one of 2025-03-01 counts. An event without a date cannot be
  // compared and is kept.
  if (st.start[0] && date[0] && strcmp(date, st.start) < 0) return;
  const char *model = morvek_json_as_string(morvek_json_object_get(v, "model"), nullptr);
  if (!model || !*model) model = "(unknown)";
  usage_event e = {number(v, "in"), number(v, "out"), number(v, "reasoning"), number(v, "cached")};
  if (usage_row *r = row_of(st.models, model)) add_to(*r, e);
  if (usage_row *r = row_of(st.days, date[0] ? date : "(undated)")) add_to(*r, e);
  st.totals.rounds++;
  st.totals.in += e.in;
  st.totals.out += e.out;
  st.totals.reasoning += e.reasoning;
  st.totals.cached += e.cached;
}

// Lines of at most LINE - 1 bytes counting their newline are taken; longer
// ones, and a last line without a newline, are skipped whole.
void read_log(usage_state &st, morvek_arena_t *arena, const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Static, so 128 KiB stay off the stack; calls share it and must not overlap.
  static char buf[1 << 17];
  char line[LINE];
  size_t held = 0;        // bytes of a line begun in an earlier read
  bool skipping = false;  // that line is already too long
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const char *p = buf, *end = buf + n;
    while (p < end) {
      const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
      size_t piece = (size_t)((nl ? nl + 1 : end) - p);
      // Checked before any copy, so held never passes 2047 and both memcpy calls fit in line. With
      // 2000 bytes held, a piece of 47 is taken, while one of 48 makes the line skipped.
      if (!skipping && held + piece > LINE - 1) skipping = true;
      if (nl) {
        if (!skipping) {
          if (held == 0) {
            take_line(st, arena, p, piece);  // the common case: no copy
          } else {
            memcpy(line + held, p, piece);
            take_line(st, arena, line, held + piece);
          }
        }
        // A newline ends a skipped line too, so the line after it is read normally.
        held = 0;
        skipping = false;
      } else if (!skipping) {
        memcpy(line + held, p, piece);
        held += piece;
      }
      p += piece;
    }
  }
  close(fd);
}

// Cached tokens are taken as part of the input and priced apart. With 1000000 in, 400000 of them
// cached, 100000 out and prices 2, 0.5 and 10, the cost is 1.2 + 0.2 + 1.0 = 2.4. The floor at 0
// keeps odd logs from giving a negative share.
double model_cost(const usage_row &r) {
  double pin = morvek_usage_price(r.name, "IN"), pout = morvek_usage_price(r.name, "OUT");
  double pcached = morvek_usage_price(r.name, "CACHED");
  double uncached = r.in > r.cached ? (double)(r.in - r.cached) : 0.0;
  return uncached / 1e6 * pin + (double)r.cached / 1e6 * pcached + (double)r.out / 1e6 * pout;
}

// A CACHED price alone does not count, so such a model shows "-" for its cost.
bool priced(const usage_row &r) {
  return morvek_usage_price(r.name, "IN") > 0 || morvek_usage_price(r.name, "OUT") > 0;
}

void print_report(usage_state &st) {
  const usage_totals &t = st.totals;
  if (st.start[0])
    printf("Usage since %s (UTC):\n", st.start);
  else
    fputs("Usage (all time):\n", stdout);
  printf("  rounds:    %lld\n  tokens in: %lld\n  tokens out:%lld\n", t.rounds, t.in, t.out);
  if (t.reasoning > 0) printf("  reasoning: %lld\n", t.reasoning);
  // Whole-number division cuts the share: 400 of 1500 prints 26%. The test of t.in also prevents a
  // division by zero.
  if (t.cached > 0 && t.in > 0) printf("  cached:    %lld (%lld%%)\n", t.cached, t.cached * 100 / t.in);

  usage_row *models = st.models.rows;
  std::stable_sort(models, models + st.models.count,
                   [](const usage_row &a, const usage_row &b) { return a.in + a.out > b.in + b.out; });
  bool any_price = false;
  // Settled before the heading is printed, because the USD column has to be in the heading and the
  // rows alike.
  for (int i = 0; i < st.models.count; i++) any_price = any_price || priced(models[i]);
  printf("\nBy model:\n  %-28s %8s %8s %8s %8s %6s", "model", "in", "out", "reasoning", "cached", "rounds");
  fputs(any_price ? "      USD\n" : "\n", stdout);
  for (int i = 0; i < st.models.count; i++) {
    const usage_row &r = models[i];
    printf("  %-28.28s %8lld %8lld %8lld %8lld %6lld", r.name, r.in, r.out, r.reasoning, r.cached, r.rounds);
    if (any_price) {
      if (priced(r))
        printf(" %8.4f", model_cost(r));
      else
        printf(" %8s", "-");
    }
    fputs("\n", stdout);
  }

  usage_row *days = st.days.rows;
  // "(" sorts before the digits, so the "(undated)" row comes ahead of the dates.
  std::sort(days, days + st.days.count, [](const usage_row &a, const usage_row &b) { return strcmp(a.name, b.name) < 0; });
  printf("\nBy day:\n  %-12s %8s %8s %6s\n", "date", "in", "out", "rounds");
  for (int i = 0; i < st.days.count; i++)
    printf("  %-12s %8lld %8lld %6lld\n", days[i].name, days[i].in, days[i].out, days[i].rounds);
  if (!any_price)
    fputs("\nPricing is set via environment variables (per-1M tokens):\n  MORVEK_PRICE_<MODEL>_IN / _OUT / _CACHED\n"
          "  Example: export MORVEK_PRICE_BIG_PICKLE_IN=2.50  MORVEK_PRICE_BIG_PICKLE_OUT=10\n",
          stdout);
}

}  // namespace

int morvek_usage_report(const char *args, intptr_t) {
  int days = parse_days(args);
  // The tables are large; one process-wide copy keeps them off the stack.
  static usage_state st;
  // The static state outlives the call, so a second report would otherwise add to the first one's
  // sums.
  memset(&st, 0, sizeof st);
  st.models.overflow = "(other)";
  st.days.overflow = "(older)";
  // The start is cut to its UTC day, which counts in full: 30 days asked on March 31 begin at
  // March 1 and touch 31 dates.
  time_t start = time(nullptr) - (time_t)days * 86400;
  struct tm tm;
  if (!gmtime_r(&start, &tm) || strftime(st.start, sizeof st.start, "%Y-%m-%d", &tm) == 0) st.start[0] = '\0';

  const char *dir = morvek_rollout_dir();
  DIR *d = dir && *dir ? opendir(dir) : nullptr;
  if (!d) {
    printf("No rollout directory at %s.\n(/usage data accumulates from the next session.)\n", dir ? dir : "");
    return 0;
  }
  morvek_arena_ptr arena(morvek_arena_new(16384));
  if (arena) {
    while (struct dirent *e = readdir(d)) {
      size_t n = strlen(e->d_name);
      if (n < 6 || strcmp(e->d_name + n - 6, ".jsonl") != 0) continue;
      char path[640];
      // A cut path could name a different file, so an entry that does not fit is passed over.
      if (snprintf(path, sizeof path, "%s/%s", dir, e->d_name) >= (int)sizeof path) continue;
      read_log(st, arena.get(), path);
    }
  }
  closedir(d);
  if (st.totals.rounds == 0) {
    if (st.start[0])
      printf("No api_round events since %s.\n", st.start);
    else
      fputs("No api_round events recorded yet.\n", stdout);
    return 0;
  }
  print_report(st);
  fflush(stdout);
  return 0;
}

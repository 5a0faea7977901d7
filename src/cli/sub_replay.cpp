// The replay subcommand: a session's event log to stdout, byte for byte,
// after a few "# replay" comment lines that summarise it. The summary comes
// from substring search, so a damaged or half-written log still replays.
// Only names the event log itself uses are accepted, so no id reaches a
// file outside the rollout folder.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent/rollout.h"
#include "agent/session_store.h"
#include "cli/dispatch.h"
#include "cli/reports.h"
#include "runtime/core/short_run.h"

namespace {

// Goes through the log file three times on one handle: the first line for a resume source, then
// line by line for counts and recent records, then raw blocks copied to stdout. In the second pass
// each piece is matched against the event names, and fan-out and round events are also parsed into
// records held in small sliding windows. The summary is printed once that pass has ended. One
// static buffer serves all three passes, so anything needed later has to be copied out of it
// first.
enum { PIECE = 8192, LAST_LINE = 256 };
constexpr size_t KEPT = 3;

// Events counted, in the order of the summary line.
const char *const s_events[] = {"session_open", "session_resume", "session_close",
                                "tool_begin",   "tool_end",       "api_request",
                                "api_response", "subagent_fanout_ready", "api_round"};
// Indexes into both s_events and counts, so the names there and the values here must stay in the
// same order; EV_COUNT sizes the array and bounds the matching loop.
enum { EV_OPEN, EV_RESUME, EV_CLOSE, EV_TB, EV_TE, EV_REQ, EV_RESP, EV_FANOUT, EV_ROUND, EV_COUNT };

// One fan-out event as the recent list prints it; jobs is the number of kind objects found in the
// piece.
struct fanout_rec {
  char call_id[64];
  int safe;  // 1 true, 0 false, -1 not stated
  long tools;
  size_t jobs;
};
// One api_round event. A number whose key is absent stays 0, because the record is zeroed before
// parsing.
struct round_rec {
  char model[64];
  long in, out, reasoning, cached;
};

// Copies what follows the first match of key up to the next quote, at most 63 bytes; a missing key
// gives an empty string. The key must include its colon and opening quote, since copying starts
// right behind it.
void json_string(const char *line, const char *key, char out[64]) {
  out[0] = '\0';
  const char *p = strstr(line, key);
  if (!p) return;
  p += strlen(key);
  size_t n = 0;
  while (p[n] && p[n] != '"' && n < 63) n++;
  memcpy(out, p, n);
  out[n] = '\0';
}

// Leaves *out alone when the key is missing or its value is neither word, so a caller's preset of
// -1 survives as "not stated". The value must follow the colon without a blank.
void json_bool(const char *line, int *out) {
  const char *p = strstr(line, "\"parallel_safe\":");
  if (!p) return;
  p += strlen("\"parallel_safe\":");
  if (strncmp(p, "true", 4) == 0) *out = 1;
  else if (strncmp(p, "false", 5) == 0) *out = 0;
}

// strtol stops at the first byte that is no digit, so the comma or brace after a number ends it. A
// missing key keeps the caller's preset.
void json_long(const char *line, const char *key, long *out) {
  const char *p = strstr(line, key);
  if (p) *out = strtol(p + strlen(key), nullptr, 10);
}

// Stepping one byte past each match lets strstr find the next one, so a line with three such
// objects gives 3.
size_t count_kinds(const char *line) {
  size_t n = 0;
  for (const char *p = line; (p = strstr(p, "{\"kind\"")) != nullptr; p++) n++;
  return n;
}

// The closing quote in the needle makes the whole name match: a search for tool_end does not hit
// an event called tool_ending.
bool has_event(const char *piece, const char *name) {
  char needle[64];
  snprintf(needle, sizeof needle, "\"ev\":\"%s\"", name);
  return strstr(piece, needle) != nullptr;
}

// Shifts a record into a keep-the-last-three window.
template <typename T>
void keep(T (&recs)[KEPT], size_t total, const T &r) {
  // total is the number of records seen before this one. Totals 0, 1 and 2 fill the slots in turn;
  // from 3 on the oldest drops out of slot 0 and the new record takes slot 2, so the window stays
  // oldest first.
  if (total < KEPT) {
    recs[total] = r;
    return;
  }
  // The two ranges overlap, hence memmove; the byte copy also requires T to be a plain struct.
  memmove(&recs[0], &recs[1], sizeof(T) * (KEPT - 1));
  recs[KEPT - 1] = r;
}

// Stops before the newline or after 255 bytes, which leaves room for the terminator.
void copy_line(char out[LAST_LINE], const char *piece) {
  size_t n = 0;
  while (piece[n] && piece[n] != '\n' && n < LAST_LINE - 1) n++;
  memcpy(out, piece, n);
  out[n] = '\0';
}

}  // namespace

int morvek_cli_replay_main(const morvek_cli_opts_t *, int argc, char **argv, int wi) {
  const char *id = morvek_cli_verb_arg(argc, argv, wi, 1);
  if (!id) return MORVEK_CLI_NOT_SUBCOMMAND;
  char path[640];
  // The event log names its files by session id or "default" only.
  if ((!morvek_session_id_valid(id) && !morvek_streq(id, "default")) ||
      morvek_rollout_path(path, sizeof path, id) != 0) {
    fprintf(stderr, "morvek replay: rollout path build failed: %s\n", id);
    return 2;
  }
  FILE *f = fopen(path, "rbe");
  if (!f) {
    fprintf(stderr, "morvek replay: no rollout file: %s\n", path);
    return 2;
  }
  static char piece[PIECE];
  // Sixteen characters of the source id plus the terminator.
  char resume[17] = "";
  if (fgets(piece, sizeof piece, f)) {
    const char *p = strstr(piece, "\"resume\":\"");
    if (p) {
      p += strlen("\"resume\":\"");
      size_t n = 0;
      while (p[n] && p[n] != '"' && n < 16) n++;
      memcpy(resume, p, n);
      resume[n] = '\0';
    }
  }
  // The first line was read only for its resume field; going back makes the counting pass see it
  // too.
  rewind(f);

  // One pass does the counting, the last lines and both record windows: each
  // piece is at most one line (a longer line comes in several pieces).
  size_t counts[EV_COUNT] = {};
  char last_fanout[LAST_LINE] = "", last_round[LAST_LINE] = "";
  fanout_rec fanouts[KEPT] = {};
  round_rec rounds[KEPT] = {};
  size_t fanout_total = 0, round_total = 0;
  while (fgets(piece, sizeof piece, f)) {
    // There is no break after a match: a piece adds at most one to each event, but may count for
    // several.
    for (int e = 0; e < EV_COUNT; e++)
      if (has_event(piece, s_events[e])) counts[e]++;
    if (has_event(piece, "subagent_fanout_ready")) {
      copy_line(last_fanout, piece);
      fanout_rec r = {};
      json_string(piece, "\"call_id\":\"", r.call_id);
      // The zeroed record would read as an explicit false, so the unknown value is set before
      // parsing.
      r.safe = -1;
      json_bool(piece, &r.safe);
      json_long(piece, "\"fanout_tools\":", &r.tools);
      r.jobs = count_kinds(piece);
      // The old total selects the slot and the increment follows, so the first record lands in
      // slot 0.
      keep(fanouts, fanout_total++, r);
    }
    if (has_event(piece, "api_round")) {
      copy_line(last_round, piece);
      round_rec r = {};
      json_string(piece, "\"model\":\"", r.model);
      json_long(piece, "\"in\":", &r.in);
      json_long(piece, "\"out\":", &r.out);
      json_long(piece, "\"reasoning\":", &r.reasoning);
      json_long(piece, "\"cached\":", &r.cached);
      keep(rounds, round_total++, r);
    }
  }

  if (resume[0]) printf("# replay resume source: %s\n", resume);
  printf("# replay summary: open=%zu resume=%zu close=%zu tool_begin=%zu tool_end=%zu api_request=%zu "
         "api_response=%zu subagent_fanout_ready=%zu api_round=%zu\n",
         counts[EV_OPEN], counts[EV_RESUME], counts[EV_CLOSE], counts[EV_TB], counts[EV_TE], counts[EV_REQ],
         counts[EV_RESP], counts[EV_FANOUT], counts[EV_ROUND]);
  if (last_fanout[0]) {
    int safe = -1;
    long tools = 0;
    json_bool(last_fanout, &safe);
    json_long(last_fanout, "\"fanout_tools\":", &tools);
    printf("# replay fanout: parallel_safe=%s tools=%ld candidate_jobs=%zu\n",
           safe == 1 ? "true" : safe == 0 ? "false" : "?", tools, count_kinds(last_fanout));
  }
  // Labels start at the oldest kept record: after five fan-outs, [1] is the third and [3] the
  // fifth.
  size_t kept_fanouts = fanout_total < KEPT ? fanout_total : KEPT;
  if (kept_fanouts) {
    fputs("# replay fanout recent:", stdout);
    for (size_t i = 0; i < kept_fanouts; i++)
      printf(" [%zu]=id=%s safe=%s tools=%ld jobs=%zu", i + 1, fanouts[i].call_id[0] ? fanouts[i].call_id : "?",
             fanouts[i].safe > 0 ? "true" : "false", fanouts[i].tools, fanouts[i].jobs);
    fputs("\n", stdout);
  }
  char last_model[64];
  // Without a round event last_round is empty, so no model is found and the whole line is left
  // out.
  json_string(last_round, "\"model\":\"", last_model);
  if (last_model[0]) {
    fputs("# replay api_round: model=", stdout);
    fputs(last_model, stdout);
    size_t kept_rounds = round_total < KEPT ? round_total : KEPT;
    for (size_t i = 0; i < kept_rounds; i++)
      printf(" [%zu]=%s in=%ld out=%ld reasoning=%ld cached=%ld", i + 1, rounds[i].model[0] ? rounds[i].model : "?",
             rounds[i].in, rounds[i].out, rounds[i].reasoning, rounds[i].cached);
    fputs("\n", stdout);
  }
  if (counts[EV_ROUND] && !counts[EV_REQ] && !counts[EV_RESP])
    fputs("# replay note: api_round present without api_request/api_response events\n", stdout);
  if (counts[EV_FANOUT] && !counts[EV_TB] && !counts[EV_TE])
    fputs("# replay note: subagent_fanout_ready present without tool events\n", stdout);
  // Only totals are compared, not pairs: a log that ends while a session is open shows 1 against
  // 0.
  if (counts[EV_OPEN] != counts[EV_CLOSE])
    printf("# replay warning: session_open/session_close count mismatch (%zu vs %zu)\n", counts[EV_OPEN],
           counts[EV_CLOSE]);
  if (counts[EV_TB] != counts[EV_TE])
    printf("# replay warning: tool_begin/tool_end count mismatch (%zu vs %zu)\n", counts[EV_TB], counts[EV_TE]);
  if (counts[EV_REQ] != counts[EV_RESP])
    printf("# replay warning: api_request/api_response count mismatch (%zu vs %zu)\n", counts[EV_REQ],
           counts[EV_RESP]);

  // The log itself, unchanged.
  rewind(f);
  fflush(stdout);
  size_t n;
  // Lengths come from fread, so zero bytes and a last line without a newline pass through as they
  // are; a short write ends the copy.
  while ((n = fread(piece, 1, sizeof piece, f)) > 0)
    if (fwrite(piece, 1, n, stdout) != n) break;
  fclose(f);
  fflush(stdout);
  return 0;
}

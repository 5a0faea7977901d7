// The event log: one append-only JSON-lines file per session recording when
// it opened, resumed and closed, every model round and every tool call. It is
// advisory (write errors are not reported) and several processes may append
// to one file; each line is written with one call.
#pragma once
#include <stddef.h>

// "<home>/.local/share/morvek/rollout"; empty when no home is known.
const char *morvek_rollout_dir(void);
// "<dir>/<name or default>.jsonl" into buf: 0, or -1 with an empty buffer.
int morvek_rollout_path(char *buf, size_t size, const char *name);
// Closes the open log (with "session_close") and opens the named one (with
// "session_open"). 0, or -1 (the current log stays open for an empty name).
int morvek_rollout_open(const char *name);
// One line {"ev":NAME,"ts":TIME[,MEMBERS]}; nothing without an open log.
int morvek_rollout_event(const char *name, const char *members);
int morvek_rollout_close(void);
// Logs older than 7 days in dir (NULL: the rollout folder); the count.
int morvek_rollout_prune(const char *dir);
// The UTC time of now as the log writes it ("%Y-%m-%dT%H:%M:%SZ").
void morvek_rollout_time(char out[32]);

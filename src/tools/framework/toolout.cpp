// Output helpers every tool family shares (see toolout.h). They keep no state
// and never write outside the buffers they are given.
#include "tools/framework/toolout.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "runtime/term/term.h"
#include "runtime/text/utf8.h"
#include "tools/framework/tool.h"

// Tool output and arguments are turned here into text fit for display: truncation markers, hex
// previews, defused control sequences, diagnostic lines and one-line summaries, along with the
// choice of how much of a call to show. The functions can be called in any order; the one link
// between them is that the display choice for bash asks the read-only check. That check and the
// summary scan the raw argument text for single fields, while the dry-run test reads parsed JSON.
// Results land in the arena, in the caller's buffer or in the front end's callback. In a
// truncation marker, a total of 0 is printed as unknown.
const char *morvek_toolout_truncation_marker(morvek_arena_t *arena, const char *kind, size_t captured,
                                             size_t total, const char *hint) {
  if (!kind || !kind[0]) kind = "output";
  bool h = hint && hint[0];
  if (total == 0)
    return h ? morvek_arena_printf(arena, "[morvek-truncated: kind=%s captured=%zu total=unknown hint=\"%s\"]",
                                   kind, captured, hint)
             : morvek_arena_printf(arena, "[morvek-truncated: kind=%s captured=%zu total=unknown]", kind, captured);
  return h ? morvek_arena_printf(arena, "[morvek-truncated: kind=%s captured=%zu total=%zu hint=\"%s\"]", kind,
                                 captured, total, hint)
           : morvek_arena_printf(arena, "[morvek-truncated: kind=%s captured=%zu total=%zu]", kind, captured, total);
}

// Only a JSON boolean true counts. A missing key, the string "true" or the number 1 all mean a
// real run.
bool morvek_tools_args_dry_run(const morvek_json_value_t *args) {
  const morvek_json_value_t *v = morvek_json_object_get(args, "dry_run");
  return v && v->type == MORVEK_JSON_BOOL && morvek_json_as_bool(v, false);
}

// Judges by the first 512 bytes at most, and a single NUL there settles it. Backspace, tab,
// newline, carriage return and ESC are not counted as odd, nor are bytes from 0x80 up, so coloured
// or UTF-8 text is not taken for binary.
bool morvek_toolout_is_binary(const char *data, size_t len) {
  if (!data || len == 0) return false;
  size_t n = len < 512 ? len : 512;
  size_t odd = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c == 0) return true;
    if ((c >= 1 && c <= 7) || c == 11 || c == 12 || (c >= 14 && c <= 26) || (c >= 28 && c <= 31) || c == 127)
      odd++;
  }
  // The division drops the fraction, so the share must reach 31 percent. Of 512 bytes, 158 odd
  // ones give 30 and pass as text, while 159 give 31 and mean binary.
  return odd * 100 / n > 30;
}

const char *morvek_toolout_binary_preview(const char *data, size_t size, morvek_arena_t *arena) {
  static const char fallback[] = "[binary output \xE2\x80\x94 preview unavailable]";
  // Room for the largest preview: 16 rows of 79 characters make 1264, and the first and last lines
  // take at most 44 each with 20-digit sizes, 1352 in all plus the NUL. Adding rows or widening
  // them means raising this.
  enum { CAP = 1408 };
  char *out = static_cast<char *>(morvek_arena_alloc(arena, CAP));
  if (!out) return fallback;
  size_t used = 0;
  auto put = [&](const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (used >= CAP - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int w = vsnprintf(out + used, CAP - used, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted to write, so the sum is clamped to keep used on the
    // terminating NUL.
    if (w > 0) used = used + static_cast<size_t>(w) < CAP ? used + static_cast<size_t>(w) : CAP - 1;
  };
  out[0] = 0;
  put("[binary output: %zu bytes]\n", size);
  size_t shown = size < 256 ? size : 256;
  for (size_t row = 0; data && row < shown; row += 16) {
    put("%08zx  ", row);
    // Always runs 16 cells, padding the missing ones, so the text column lines up. With 20 bytes
    // the second row has 4 hex cells and 12 blanks.
    for (size_t i = 0; i < 16; i++) {
      if (row + i < shown)
        put("%02x ", static_cast<unsigned char>(data[row + i]));
      else
        put("   ");
      if (i == 7) put(" ");
    }
    put(" |");
    for (size_t i = 0; i < 16 && row + i < shown; i++) {
      unsigned char c = static_cast<unsigned char>(data[row + i]);
      put("%c", c >= 32 && c <= 126 ? c : '.');
    }
    put("|\n");
  }
  if (size > 256) put("[%zu more bytes truncated]\n", size - 256);
  return out;
}

static bool is_ctl(unsigned char c) { return c < 0x20 || c == 127; }

// Rewrites the buffer in place and updates the length. The buffer must have one byte beyond
// *len_inout, because the closing NUL lands there when nothing shrinks. Colour sequences survive,
// while other escape sequences lose their ESC and become visible text.
void morvek_toolout_sanitize(char *buf, size_t *len_inout) {
  if (!buf || !len_inout) return;
  size_t n = *len_inout, r = 0, w = 0;
  // The write index never passes the read index: every rewrite is at most
  // as long as what it replaces ("^[" for ESC "[", "^" for a lone ESC).
  while (r < n) {
    unsigned char c = static_cast<unsigned char>(buf[r]);
    if (c == 0) {
      buf[w++] = ' ';
      r++;
    } else if (c == 127) {
      buf[w++] = '?';
      r++;
    } else if (c >= 0x80) {
      uint32_t cp = 0;
      int k = morvek_utf8_decode(buf + r, n - r, &cp);
      // Only one byte is given up for an invalid sequence, so decoding can pick up again at the
      // very next byte.
      if (k <= 0) {
        buf[w++] = '?';
        r++;
        continue;
      }
      memmove(buf + w, buf + r, static_cast<size_t>(k));
      w += static_cast<size_t>(k);
      r += static_cast<size_t>(k);
    } else if (c != 0x1b) {
      buf[w++] = static_cast<char>(c);
      r++;
    } else if (r + 1 == n) {
      buf[w++] = '^';
      r++;
    } else {
      unsigned char next = static_cast<unsigned char>(buf[r + 1]);
      if (next == '[') {
        // Parameters run up to a final byte from 0x40 to 0x7e. A final 'm' sets colour or style
        // and is copied whole; anything else is defused, so ESC "[2J" comes out as the plain text
        // "^[2J".
        size_t f = r + 2;
        while (f < n && !(buf[f] >= 0x40 && buf[f] <= 0x7e)) f++;
        if (f >= n) {  // unfinished: show its start, drop the rest
          buf[w++] = '^';
          buf[w++] = '[';
          r = n;
        } else if (buf[f] == 'm') {
          memmove(buf + w, buf + r, f + 1 - r);
          w += f + 1 - r;
          r = f + 1;
        } else {
          buf[w++] = '^';
          buf[w++] = '[';
          memmove(buf + w, buf + r + 2, f + 1 - (r + 2));
          w += f + 1 - (r + 2);
          r = f + 1;
        }
      } else if (next == 'P' || next == 'X' || next == ']' || next == '^' || next == '_') {
        buf[w++] = '^';
        buf[w++] = static_cast<char>(next);
        r += 2;
        while (r < n) {
          unsigned char b = static_cast<unsigned char>(buf[r]);
          if (b == 7) {
            r++;
            break;
          }
          if (b == 0x1b) {
            if (r + 1 < n && buf[r + 1] == '\\') {
              r += 2;
              break;
            }
            // An ESC that does not start the terminator is masked and the string goes on, so no
            // raw ESC leaves this loop.
            buf[w++] = '?';
            r++;
            continue;
          }
          buf[w++] = (b == 0 || b == 127 || (b < 0x20 && b != '\t')) ? '?' : static_cast<char>(b);
          r++;
        }
      } else {
        buf[w++] = '^';
        buf[w++] = (next == 0 || (is_ctl(next) && next != '\t')) ? '?' : static_cast<char>(next);
        r += 2;
      }
    }
  }
  buf[w] = 0;
  *len_inout = w;
}

void morvek_toolout_diag(const morvek_harness_config_t *cfg, int level, const char *prefix, const char *text) {
  if (!text) text = "";
  // A message is shown only when verbose is at least its level. Without a context or an output
  // callback it is silently dropped.
  if (cfg && cfg->verbose < level) return;
  if (!cfg || !cfg->ui || !cfg->ui->tool_output) return;
  char line[1024];
  bool bare = !prefix || !prefix[0];
  if (!bare) {
    uint32_t a = 0, b = 0;
    morvek_utf8_decode(prefix, strlen(prefix), &a);
    morvek_utf8_decode(text, strlen(text), &b);
    // When the text already opens with the same character as the prefix, the prefix is left out so
    // that the symbol does not appear twice. The test for 0 keeps two empty or undecodable starts
    // from counting as a match.
    if (a != 0 && a == b) bare = true;
  }
  if (bare)
    snprintf(line, sizeof line, "%s", text);
  else
    snprintf(line, sizeof line, "%s  %s", prefix, text);
  char cut[1024];
  size_t n = morvek_term_truncate_cols(cut, sizeof cut, line, 1020);
  cfg->ui->tool_output(cut, n, 1, cfg->ui->self);
}

// The order is the priority: the first key with a non-empty string wins, so a call with both
// "command" and "path" is summed up by its command. "destination" fills the 12-byte slot exactly,
// so a longer key needs a wider array.
static const char s_summary_keys[][12] = {"command", "query",  "path", "file_path", "pattern",
                                          "source",  "destination", "url", "title", "message"};

void morvek_toolout_summary(char *buf, size_t size, const char *args_text) {
  if (!buf || size == 0) return;
  buf[0] = 0;
  if (!args_text || !args_text[0]) return;
  for (const char *key : s_summary_keys) {
    size_t n = morvek_json_scan_string(args_text, key, buf, size);
    if (n == 0 || !buf[0]) {
      buf[0] = 0;
      continue;
    }
    // Control characters become blanks to keep the summary on one line.
    for (size_t i = 0; i < n; i++)
      if (static_cast<unsigned char>(buf[i]) <= 0x1f) buf[i] = ' ';
    return;
  }
  size_t w = 0;
  const char *p = args_text;
  for (; *p; p++) {
    // The four bytes are the 3-byte ellipsis and the NUL. With size 20 copying stops at w = 16,
    // the ellipsis ends at 19 and the NUL takes the last byte.
    if (size - 1 - w < 4) break;  // keep room for the ellipsis
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\t' || c == '\n' || c == '\r')
      buf[w++] = ' ';
    else if (c >= 0x20)
      buf[w++] = static_cast<char>(c);
  }
  if (*p) {
    // Drop a character the cut left incomplete, then mark the cut.
    size_t s = w;
    while (s > 0 && (static_cast<unsigned char>(buf[s - 1]) & 0xC0) == 0x80) s--;
    // Compares the bytes present with what the lead byte announces. A cut after 0xE2 and one
    // continuation byte leaves 2 of 3, so both are dropped before the ellipsis.
    if (s > 0 && static_cast<unsigned char>(buf[s - 1]) >= 0xC0) {
      unsigned char lead = static_cast<unsigned char>(buf[s - 1]);
      size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (w - (s - 1) < want) w = s - 1;
    }
    if (w + 4 <= size) {
      memcpy(buf + w, "\xE2\x80\xA6", 3);
      w += 3;
    }
  }
  buf[w] = 0;
}

static const char s_ro_words[][12] = {"cat",  "head",    "tail", "ls",   "find",  "grep",     "rg",
                                      "wc",   "file",    "stat", "du",   "df",    "which",    "whereis",
                                      "type", "env",     "uname", "date", "hostname", "id",   "whoami",
                                      "pwd",  "echo",    "printf", "true", "false", "tree"};

// Goes by the command's first word, after turning down text with redirection, chaining or command
// substitution. A missing or empty command gives false, which makes the caller show the output in
// full.
bool morvek_toolout_bash_read_only(const char *args_text) {
  char cmd[512];
  if (!args_text || morvek_json_scan_string(args_text, "command", cmd, sizeof cmd) == 0 || !cmd[0]) return false;
  if (strpbrk(cmd, ">;`") || strstr(cmd, "&&") || strstr(cmd, "||") || strstr(cmd, "$(")) return false;
  const char *p = cmd;
  while (*p == ' ' || *p == '\t') p++;
  // The word also ends at a pipe, so "ls|wc" is looked up as "ls". Lengths must agree too, so
  // "cats" does not match "cat".
  size_t n = strcspn(p, " \t|");
  for (const char *word : s_ro_words)
    if (strlen(word) == n && strncmp(word, p, n) == 0) return true;
  return false;
}

// Each slot is 16 bytes and "lsp_diagnostics" uses all of them with its NUL. Widen the array
// before adding a longer name.
static const char s_quiet[][16] = {"web_search",     "web_fetch",     "read_file",   "search_files",
                                   "glob",           "list_dir",      "tree",        "repository_map",
                                   "process_output", "diff_files",    "git_diff",    "git_show",
                                   "git_log",        "git_blame",     "svn_diff",    "svn_log",
                                   "memory_read",    "memory_search", "lsp_diagnostics", "lsp_hover",
                                   "lsp_definition"};
static const char s_agent_tools[][20] = {"tool_task_run", "tool_task_run_batch", "tool_task_run_chain",
                                         "todo_write"};

// Output is shown in full unless a rule says otherwise, so a tool missing from the quiet list is
// never shortened.
bool morvek_toolout_show_full(const char *name, const char *args_text, int verbose) {
  if (verbose >= 2 || !name || !name[0]) return true;
  for (const char *q : s_quiet)
    if (strcmp(q, name) == 0) return false;
  if (strcmp(name, "bash") == 0) return !morvek_toolout_bash_read_only(args_text);
  return true;
}

// The verbosity test comes first, so at level 2 even a NULL name gives true; below that a missing
// name gives false, the opposite of the full-output check.
bool morvek_toolout_is_agent_tool(const char *name, const char *, int verbose) {
  if (verbose >= 2) return true;
  if (!name || !name[0]) return false;
  for (const char *a : s_agent_tools)
    if (strcmp(a, name) == 0) return true;
  return false;
}

bool morvek_tools_on_path(const char *name) {
  if (!name || !name[0]) return false;
  // As in a shell, a name containing a slash is tested as it stands and PATH is not consulted.
  if (strchr(name, '/')) return access(name, X_OK) == 0;
  const char *path = getenv("PATH");
  if (!path || !path[0]) return false;
  size_t nlen = strlen(name);
  for (const char *p = path;;) {
    const char *colon = strchr(p, ':');
    size_t elen = colon ? static_cast<size_t>(colon - p) : strlen(p);
    // An empty element stands for the current directory, so the bare name is tried. With PATH
    // "/a::/b:" and name "x" the order is "/a/x", "x", "/b/x", and then the search ends.
    if (elen == 0) {
      if (!colon) break;  // a trailing empty element is not tried
      if (nlen <= 4095 && access(name, X_OK) == 0) return true;
    } else if (elen + 1 + nlen <= 4095) {
      std::string cand(p, elen);
      cand += '/';
      cand += name;
      if (access(cand.c_str(), X_OK) == 0) return true;
    }
    if (!colon) break;
    p = colon + 1;
  }
  return false;
}

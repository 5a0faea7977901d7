// Edit approval prompts and diff previews: the questions the content tools
// ask before they change a file, the coloured diff shown to the user, the
// plain diff handed to the model, and the round trip through the user's
// editor. Every failure of a prompt counts as "no"; nothing here edits a target.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "diff/diff.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "runtime/text/utf8.h"
#include "tools/files/edit.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "ui/picker.h"

// Only the first byte counts: "0" and "01" leave the picker on, while "1" or "false" turn it off.
bool morvek_tools_picker_disabled(void) {
  const char *v = getenv("MORVEK_NO_PICKER");
  return v && v[0] && v[0] != '0';
}

// Standard input and standard error must both be terminals. Standard output is not checked, so
// redirecting it still leaves the picker in use. Otherwise the callers fall back to read_answer.
static bool use_picker(void) { return !morvek_tools_picker_disabled() && isatty(0) && isatty(2); }

// ---- Prompts -------------------------------------------------------------------------

// Labels are inline so the tables stay in plain read-only data (no relocation
// at start-up); the picker's rows point into them while a prompt is shown.
struct ask_row {
  // The longest label takes 33 bytes plus its NUL, because the dash alone is three bytes in UTF-8.
  // A literal that does not fit in 40 fails to compile.
  char label[40];
  char shortcut;
  int flags;
};

// The row order is tied to s_keys in morvek_ask_approve_edit, which turns the chosen index into a
// letter. Reorder both together.
static const ask_row s_single[] = {
    {"Yes \xE2\x80\x94 apply once", 'y', 0},
    {"Always \xE2\x80\x94 allow for this session", 'a', 0},
    {"No  \xE2\x80\x94 cancel", 'n', MORVEK_PICKER_EDITABLE},
    {"Edit \xE2\x80\x94 edit manually", 'e', 0},
};
// Answers from this table are read from the chosen row's shortcut, not its index, because the Diff
// row may be left out and shift Skip up.
static const ask_row s_multi[] = {
    {"Yes  \xE2\x80\x94 apply once", 'y', 0},
    {"Always \xE2\x80\x94 allow for this session", 'a', 0},
    {"No   \xE2\x80\x94 cancel", 'n', MORVEK_PICKER_EDITABLE},
    {"Edit \xE2\x80\x94 edit manually", 'e', 0},
    {"Diff \xE2\x80\x94 show diff again", 'd', 0},
    {"Skip \xE2\x80\x94 skip this one", 's', 0},
};

// The item borrows the row's label, so the row must outlive the picker run. The static tables do;
// a temporary row would leave a dangling pointer.
static morvek_picker_item_t picker_item(const ask_row &row) {
  return {row.label, nullptr, nullptr, row.shortcut, row.flags};
}

// Runs the picker; the index, or negative. A reason typed before No goes to
// the context's feedback buffer.
static int run_picker(const char *prompt, const morvek_picker_item_t *items, size_t n, const char *hint,
                      morvek_harness_config_t *cfg) {
  char typed[512] = "";
  const char *header[] = {prompt ? prompt : ""};
  morvek_picker_t p{};
  p.hint = hint;
  p.items = items;
  p.count = n;
  p.header_lines = header;
  p.header_count = 1;
  p.edit_buf = typed;
  p.edit_cap = sizeof typed;
  p.input_fd = cfg ? cfg->picker_input_fd : 0;
  p.host = cfg ? cfg->picker_host : nullptr;
  // No return lies between suspend and resume, so the two stay paired whatever the picker answers.
  // Keep it that way when adding early exits.
  morvek_keys_suspend();
  int r = morvek_picker_run(&p);
  morvek_keys_resume();
  // A negative result is ruled out before it can index items. Text equal to the row's own label
  // does not count as a reason, and in every case but a real reason for No the feedback buffer
  // keeps its old content.
  if (r >= 0 && items[r].shortcut == 'n' && typed[0] && strcmp(typed, items[r].label) != 0 && cfg && cfg->feedback &&
      cfg->feedback_cap > 0) {
    snprintf(cfg->feedback, cfg->feedback_cap, "%s", typed);
  }
  return r;
}

// One answer line from standard input: its first byte, '\n' for an empty
// line, or -1 at end of input.
static int read_answer(const char *prompt) {
  // The prompt goes to standard error, so it stays out of whatever standard output is piped into.
  fputs(prompt ? prompt : "", stderr);
  fflush(stderr);
  char line[8];
  size_t n = 0;
  bool any = false;
  for (;;) {
    char c;
    // Reading one byte at a time stops exactly at the newline, so input after it remains for the
    // next question. Bytes beyond the seventh are consumed but dropped, which keeps a long answer
    // from spilling into a later prompt.
    ssize_t r = read(0, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    any = true;
    if (c == '\n') break;
    if (n < 7) line[n++] = c;
  }
  // End of input counts as -1 only when nothing was read: a final "y" without a newline still
  // answers 'y'.
  if (!any) return -1;
  // The cast keeps a byte such as 0xFF at 255 instead of a negative value that could pass for end
  // of input.
  return n == 0 ? '\n' : static_cast<unsigned char>(line[0]);
}

int morvek_ask_approve_edit(const char *prompt, morvek_harness_config_t *cfg) {
  if (use_picker()) {
    morvek_picker_item_t items[4];
    for (size_t i = 0; i < 4; i++) items[i] = picker_item(s_single[i]);
    int r = run_picker(prompt, items, 4, "Up/Down * Enter * Esc * y/a/n/e * 1-4", cfg);
    static const char s_keys[] = "yane";
    // A cancelled or failed picker gives a negative index and so becomes 'n'. Index 2, for
    // example, maps to the third letter, 'n'.
    return r >= 0 && r < 4 ? s_keys[r] : 'n';
  }
  // A bare Enter accepts the edit, and '\r' covers a line ending in CR LF. End of input and
  // unknown letters reach the default and refuse.
  switch (read_answer(prompt)) {
    case '\n':
    case '\r':
    case 'y':
    case 'Y': return 'y';
    case 'e':
    case 'E': return 'e';
    case 'a':
    case 'A': return 'a';
    default: return 'n';
  }
}

int morvek_ask_approve_edit_multi(const char *prompt, const char *old_path, const char *new_path,
                                  morvek_harness_config_t *cfg) {
  // Both paths must be present and non-empty, otherwise the picker has no Diff row and a typed 'd'
  // only repeats the question.
  const bool diff = old_path && old_path[0] && new_path && new_path[0];
  if (use_picker()) {
    morvek_picker_item_t items[6];
    size_t n = 0;
    // Without a diff, Skip moves from index 5 to index 4, which is why the hint then ends at 5.
    for (const ask_row &row : s_multi)
      if (row.shortcut != 'd' || diff) items[n++] = picker_item(row);
    const char *hint = diff ? "Up/Down * Enter * Esc * y/a/n/e/d/s * 1-6" : "Up/Down * Enter * Esc * y/a/n/e/s * 1-5";
    for (;;) {
      int r = run_picker(prompt, items, n, hint, cfg);
      if (r < 0) return 'n';
      // Showing the diff is not an answer, so the same question comes back afterwards.
      if (items[r].shortcut == 'd') {
        morvek_ask_print_diff(old_path, new_path, cfg);
        continue;
      }
      return items[r].shortcut;
    }
  }
  for (;;) {
    int k = read_answer(prompt);
    switch (k) {
      // End of input has to leave the loop here. Treated like an unknown key, it would ask
      // forever, since each further read would end at once.
      case -1: return 'n';
      case '\n':
      case '\r':
      case 'y':
      case 'Y': return 'y';
      case 'a':
      case 'A': return 'a';
      case 'd':
      case 'D':
        if (diff) morvek_ask_print_diff(old_path, new_path, cfg);
        break;
      case 'e':
      case 'E': return 'e';
      case 'n':
      case 'N': return 'n';
      case 's':
      case 'S': return 's';
      default: break;  // asks again
    }
  }
}

// ---- Editor round trip ---------------------------------------------------------------

// VISUAL, EDITOR, else vi; a value with shell syntax in it runs vi instead,
// since the command line goes through the shell.
static const char *editor(void) {
  // An unset or empty variable passes to the next one, but a value with shell syntax ends the
  // search with vi, without trying EDITOR. Spaces are allowed, so a value with arguments such as
  // "vi -R" is used whole.
  for (const char *var : {"VISUAL", "EDITOR"}) {
    const char *v = getenv(var);
    if (!v || !v[0]) continue;
    return strpbrk(v, "\n\r`$&;<>|") ? "vi" : v;
  }
  return "vi";
}

long morvek_ask_edit_in_editor(char *buf, size_t cap, const char *text, size_t len, morvek_harness_config_t *cfg) {
  if (!buf || cap == 0) return -1;
  char dir[4096];
  // The name added below takes 20 bytes, so a folder of 4075 bytes gives a path of 4095, which
  // fits 4096 with its NUL.
  if (morvek_tools_scratch_dir(dir, sizeof dir) != 0 || strlen(dir) > 4075) return -1;
  char path[4200];
  if (snprintf(path, sizeof path, "%s/.morvek_edit_XXXXXX", dir) >= static_cast<int>(sizeof path)) return -1;
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = true;
  // A short write counts as a failure, so the editor never opens on partial text.
  if (text && len > 0) ok = write(fd, text, len) == static_cast<ssize_t>(len);
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(path);
    return -1;
  }
  char cmd[4160];
  // A result at or above the buffer size means the command was cut, and would name the wrong file.
  // With the longest path, 63 bytes remain for the editor's command.
  if (snprintf(cmd, sizeof cmd, "%s %s", editor(), path) >= static_cast<int>(sizeof cmd)) {
    unlink(path);
    return -1;
  }
  morvek_tools_run_interactive(cmd, cfg);  // an editor that failed may still have saved
  // The file is opened again by name because many editors save by renaming a new file over the old
  // one, which an earlier descriptor would not see.
  FILE *f = fopen(path, "rbe");
  if (!f) {
    unlink(path);
    return -1;
  }
  // One byte is held back for the NUL, so at most cap - 1 bytes are returned.
  size_t got = fread(buf, 1, cap - 1, f);
  // The error flag must be read before fclose, after which the stream is no longer valid.
  bool err = ferror(f);
  fclose(f);
  unlink(path);
  if (err) return -1;
  buf[got] = 0;
  return static_cast<long>(got);
}

// On success the file stays on disk and the caller must remove it. A zero length gives an empty
// file.
int morvek_ask_write_diff_temp(const char *text, size_t len, char *path, size_t cap) {
  if (!path || cap == 0) return -1;
  char dir[4096];
  if (morvek_tools_scratch_dir(dir, sizeof dir) != 0) return -1;
  if (snprintf(path, cap, "%s/.morvek_diff_XXXXXX", dir) >= static_cast<int>(cap)) return -1;
  int fd = mkostemp(path, O_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  // A write may accept only part of the data or be interrupted, so the loop continues from the
  // last accepted byte.
  while (done < len) {
    ssize_t w = write(fd, text + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // close comes first in the condition so that it runs even after a failed write.
  if (close(fd) != 0 || done < len) {
    unlink(path);
    return -1;
  }
  return 0;
}

// ---- Diffs ------------------------------------------------------------------------------

int morvek_ask_diff_kind(const char *line, size_t len) {
  if (!line || len <= 1) return 0;
  // The three-byte headers are tested before the single signs, since "+++" would otherwise match
  // as an added line.
  if (len >= 3 && memcmp(line, "+++", 3) == 0) return 4;
  if (len >= 3 && memcmp(line, "---", 3) == 0) return 5;
  if (line[0] == '+') return 1;
  if (line[0] == '-') return 2;
  if (line[0] == '@') return 3;
  return 0;
}

static const char *style_of(int kind) {
  switch (kind) {
    case 1: return morvek_term_style_diff_add();
    case 2: return morvek_term_style_diff_del();
    case 3: return morvek_term_style_diff_hunk();
    case 4: return morvek_term_style_diff_new_file();
    case 5: return morvek_term_style_diff_old_file();
    default: return morvek_term_style_diff_context();
  }
}

void morvek_ask_print_diff_line(const char *line, size_t len, const morvek_harness_config_t *cfg, int *printed) {
  if (printed) *printed = 1;
  int kind = morvek_ask_diff_kind(line, len);
  const morvek_tools_ui_t *ui = cfg ? cfg->ui : nullptr;
  // A UI hook receives the whole line and its kind, and does its own styling. The length limit and
  // colours below apply only to direct terminal output.
  if (ui && ui->styled_line) {
    ui->styled_line(line, len, kind, ui->self);
    return;
  }
  if (len > 4095) len = 4095;
  fprintf(stderr, "%s%.*s%s\n", style_of(kind), static_cast<int>(len), line, morvek_term_style_reset());
}

int morvek_ask_append_diff_line(morvek_edit_buf_t *text, const char *line, size_t len) {
  std::string s = style_of(morvek_ask_diff_kind(line, len));
  s.append(line, len);
  s += morvek_term_style_reset();
  s += '\n';
  // The extra byte is for the NUL, which is not counted in length.
  size_t need = text->length + s.size() + 1;
  if (need > text->capacity) {
    // Capacity doubles until it fits: an empty buffer needing 5000 bytes goes from 4096 to 8192.
    size_t cap = text->capacity ? text->capacity : 4096;
    while (cap < need) cap *= 2;
    char *d = static_cast<char *>(realloc(text->data, cap));
    // When realloc fails the old block is still valid and still held by text, so the caller frees
    // it as usual.
    if (!d) return -1;
    text->data = d;
    text->capacity = cap;
  }
  memcpy(text->data + text->length, s.data(), s.size());
  text->length += s.size();
  text->data[text->length] = 0;
  return 0;
}

// The name a preview shows for a file: relative to the working folder when
// inside it, else as given; "/dev/null" stays.
static const char *display_name(const char *path, morvek_arena_t *arena) {
  if (!path || path[0] != '/' || strcmp(path, "/dev/null") == 0) return path;
  char *cwd = getcwd(nullptr, 0);
  if (!cwd) return path;
  size_t n = strlen(cwd);
  const char *r = path;
  // The slash test stops siblings from matching: in "/a/b", the path "/a/b/c.txt" shows as "c.txt"
  // but "/a/bc/x" stays whole. A working folder of "/" is excluded by its length, and a failed
  // copy falls back to the full path.
  if (n > 1 && strncmp(path, cwd, n) == 0 && path[n] == '/' && path[n + 1]) r = morvek_arena_strdup(arena, path + n + 1);
  free(cwd);
  return r ? r : path;
}

// The unified diff of two files in `arena` ("" when equal), or NULL. With a
// label both sides carry it (an old "/dev/null" stays), else their paths.
static const char *unified(const char *old_path, const char *new_path, morvek_arena_t *arena,
                           const char *label = nullptr) {
  if (!old_path || !old_path[0] || !new_path || !new_path[0]) return nullptr;
  auto side = [&](const char *p) -> const char * {
    // An empty text stands for the missing side, so a new file shows as all additions.
    if (strcmp(p, "/dev/null") == 0) return "";
    size_t n = 0;
    return morvek_diff_read_file(p, arena, &n);
  };
  const char *a = side(old_path), *b = side(new_path);
  // An unreadable side gives NULL, which callers tell apart from the "" of equal files.
  if (!a || !b) return nullptr;
  const char *shown = label ? display_name(label, arena) : nullptr;
  const char *old_label = !shown || strcmp(old_path, "/dev/null") == 0 ? old_path : shown;
  return morvek_diff_make_unified(a, b, old_label, shown ? shown : new_path, 3, arena);
}

template <class F>
static void each_line(const char *d, F fn) {
  while (*d) {
    const char *nl = strchr(d, '\n');
    size_t n = nl ? static_cast<size_t>(nl - d) : strlen(d);
    fn(d, n);
    d += n + (nl ? 1 : 0);
  }
}

// The first 40 lines of a preview, each cut at 255 bytes, then the count of
// the rest: a one-line 2 MB write must not print 2 MB.
template <class F>
static void each_preview_line(const char *d, F fn) {
  size_t lines = 0, rest = 0;
  each_line(d, [&](const char *l, size_t n) {
    // Lines past the limit are still walked, because they must be counted: 45 lines print 40 and
    // then a note of 5 more.
    if (lines++ >= 40) {
      rest++;
      return;
    }
    if (n > 255) n = morvek_utf8_floor(l, n, 255);
    fn(l, n);
  });
  if (rest) {
    char more[64];
    int k = snprintf(more, sizeof more, "\xE2\x80\xA6 %zu more lines", rest);
    // The note goes through the same callback as the lines. It starts with none of the diff signs,
    // so it is styled as context.
    fn(more, static_cast<size_t>(k));
  }
}

static int print_diff(const char *old_path, const char *new_path, const char *label,
                      const morvek_harness_config_t *cfg) {
  // Both file texts and the diff live in this arena until return, so the lines must be printed
  // before then.
  morvek_arena_ptr arena(morvek_arena_new(4096));
  if (!arena) return -1;
  const char *d = unified(old_path, new_path, arena.get(), label);
  if (!d) return -1;
  if (!d[0]) return 0;
  int printed = 0;
  each_preview_line(d, [&](const char *l, size_t n) { morvek_ask_print_diff_line(l, n, cfg, &printed); });
  return printed ? 1 : 0;
}

int morvek_ask_print_diff(const char *old_path, const char *new_path, const morvek_harness_config_t *cfg) {
  return print_diff(old_path, new_path, nullptr, cfg);
}

int morvek_ask_print_diff_as(const char *old_path, const char *new_path, const char *label,
                             const morvek_harness_config_t *cfg) {
  return print_diff(old_path, new_path, label, cfg);
}

const char *morvek_ask_diff_text_as(const char *old_path, const char *new_path, const char *label,
                                    morvek_arena_t *arena) {
  // The file texts and the raw diff go into a temporary arena, and only the finished coloured text
  // is copied into the caller's.
  morvek_arena_ptr work(morvek_arena_new(4096));
  if (!work || !arena) return nullptr;
  const char *d = unified(old_path, new_path, work.get(), label);
  if (!d || !d[0]) return nullptr;
  morvek_edit_buf_t text{};
  bool ok = true;
  // After the first failed append the rest are skipped, and the partial text is discarded instead
  // of returned.
  each_preview_line(d, [&](const char *l, size_t n) { ok = ok && morvek_ask_append_diff_line(&text, l, n) == 0; });
  const char *r = ok && text.data ? morvek_arena_strndup(arena, text.data, text.length) : nullptr;
  morvek_edit_buf_free(&text);
  return r;
}

const char *morvek_ask_diff_text(const char *old_path, const char *new_path, morvek_arena_t *arena) {
  return morvek_ask_diff_text_as(old_path, new_path, nullptr, arena);
}

const char *morvek_ask_diff_plain(const char *old_path, const char *new_path, morvek_arena_t *arena) {
  if (!arena) return nullptr;
  // The diff is built directly in the caller's arena, along with both file texts, and is returned
  // in full without the 40-line preview limit.
  const char *d = unified(old_path, new_path, arena);
  return d && d[0] ? d : nullptr;
}

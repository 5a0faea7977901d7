// Line editor: keys fed straight to the dispatcher (drawing goes to a
// capture file), whole reads on a pty (search, pastes, end of input), reads
// off a terminal, and the edits a user sees in a tmux pane.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pty.h"
#include "runtime/core/arena.h"
#include "tmux.h"
#include "ui/lineedit.h"
#include "ui_drivers.h"

namespace {

// Sends stdout to a file while alive; text() returns what was written.
class CaptureStdout {
 public:
  CaptureStdout() {
    // Text buffered before the switch has to go to the old stdout, or it would turn up in the
    // capture.
    fflush(stdout);
    char tmpl[] = "/tmp/morvek-le-XXXXXX";
    fd_ = mkstemp(tmpl);
    // The open descriptor keeps the unlinked file usable, so nothing is left in /tmp even if the
    // test process dies.
    if (fd_ >= 0) unlink(tmpl);
    saved_ = dup(1);
    // The switch is made on descriptor 1 itself, so it catches stdio output as well as direct
    // writes to that descriptor.
    dup2(fd_, 1);
  }
  ~CaptureStdout() {
    // Must come before the dup2: drawing still in the buffer would otherwise reach the real stdout
    // once that is restored.
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(fd_);
  }
  // Returns what was written since the last call and empties the file. Tests call it once to throw
  // away earlier drawing and again to see what a single key drew.
  std::string take() {
    fflush(stdout);
    std::string out;
    off_t end = lseek(fd_, 0, SEEK_END);
    if (end > 0) {
      out.resize(static_cast<size_t>(end));
      pread(fd_, out.data(), out.size(), 0);
    }
    ftruncate(fd_, 0);
    // dup2 made descriptor 1 share its file position with fd_, so this also rewinds stdout.
    // Without it the next write would land at the old offset and leave a run of zero bytes before
    // it.
    lseek(fd_, 0, SEEK_SET);
    return out;
  }

 private:
  int fd_ = -1, saved_ = -1;
};

struct EditorDeleter {
  void operator()(morvek_lineedit_t *ed) const { morvek_lineedit_free(ed); }
};
using Editor = std::unique_ptr<morvek_lineedit_t, EditorDeleter>;

// The history path lies in a folder that should not exist, which keeps a user's real history out
// of these tests.
Editor make_editor() { return Editor(morvek_lineedit_new("/nonexistent/morvek-test-history")); }

std::string text(const morvek_lineedit_t *ed) {
  size_t len = 0, cur = 0;
  const char *t = morvek_lineedit_contents(ed, &len, &cur);
  return std::string(t, len);
}

size_t cursor(const morvek_lineedit_t *ed) {
  size_t len = 0, cur = 0;
  morvek_lineedit_contents(ed, &len, &cur);
  return cur;
}

// Sends the bytes as separate keys and returns the result of the last one, or 0 for an empty
// string. Going through unsigned char keeps bytes from 0x80 up positive where plain char is
// signed.
int feed(morvek_lineedit_t *ed, const std::string &keys) {
  int r = 0;
  for (unsigned char c : keys) r = morvek_lineedit_feed_key(ed, c);
  return r;
}

}  // namespace

TEST(LineEdit, KillAndYank) {
  // Declared before the editor and so destroyed after it, which keeps output printed while the
  // editor is freed inside the capture.
  CaptureStdout cap;
  Editor ed = make_editor();
  ASSERT_TRUE(ed);
  feed(ed.get(), "hello world");
  feed(ed.get(), "\x01\x0b");  // Ctrl-A, Ctrl-K
  EXPECT_EQ(text(ed.get()), "");
  // A yank does not use up the kill buffer, so two of them insert the text twice.
  feed(ed.get(), "\x19\x19");  // Ctrl-Y twice
  EXPECT_EQ(text(ed.get()), "hello worldhello world");
  // Ctrl-W kills the word before the cursor, Ctrl-Y brings it back.
  morvek_lineedit_reset(ed.get());
  feed(ed.get(), "git  commit  ");
  // The kill first takes the two blanks before the cursor and then "commit". It stops there, so
  // the two blanks after "git" stay.
  feed(ed.get(), "\x17");
  EXPECT_EQ(text(ed.get()), "git  ");
  feed(ed.get(), "\x19");
  EXPECT_EQ(text(ed.get()), "git  commit  ");
  // Ctrl-U kills to the start of the line; Alt-d forward over one word.
  morvek_lineedit_reset(ed.get());
  feed(ed.get(), "one two three");
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_WORD_LEFT);
  // The text is 13 bytes long: the first jump goes from 13 to 8, the start of "three", and this
  // one to 4, the start of "two".
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_WORD_LEFT);
  EXPECT_EQ(cursor(ed.get()), 4u);
  // Only the word itself goes. The blanks on both sides of "two" remain, which leaves two in a
  // row.
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_DELETE_WORD);
  EXPECT_EQ(text(ed.get()), "one  three");
  // The cursor is still at 4, so "one " with its blank is killed and the other blank now opens the
  // text.
  feed(ed.get(), "\x15");
  EXPECT_EQ(text(ed.get()), " three");
  // A kill of nothing keeps the kill buffer.
  feed(ed.get(), "\x15\x19");
  // The second Ctrl-U had nothing before the cursor to kill, so the buffer still held "one " for
  // the yank to put back.
  EXPECT_EQ(text(ed.get()), "one  three");
}

TEST(LineEdit, CtrlKOnALineEndKillsTheNewline) {
  CaptureStdout cap;
  Editor ed = make_editor();
  morvek_lineedit_insert(ed.get(), "ab\ncd");
  // The cursor is at 5 after the insert. Ctrl-A goes to the start of the current line, offset 3,
  // and not to the start of the text.
  feed(ed.get(), "\x01");  // start of "cd"
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_LEFT);  // onto the newline
  EXPECT_EQ(cursor(ed.get()), 2u);
  // Nothing is left on the line after the cursor, so the newline itself is killed and the two
  // lines join. The yank below shows that it also went into the kill buffer.
  feed(ed.get(), "\x0b");
  EXPECT_EQ(text(ed.get()), "abcd");
  feed(ed.get(), "\x19");
  EXPECT_EQ(text(ed.get()), "ab\ncd");
}

TEST(LineEdit, AKillOf5000BytesYanksOnlyTheCap) {
  CaptureStdout cap;
  Editor ed = make_editor();
  morvek_lineedit_insert(ed.get(), std::string(5000, 'x').c_str());
  feed(ed.get(), "\x01\x0b");
  // The text loses all 5000 bytes although the kill buffer keeps fewer, so what lies beyond the
  // cap cannot be yanked back.
  EXPECT_EQ(text(ed.get()), "");
  feed(ed.get(), "\x19");
  EXPECT_EQ(text(ed.get()).size(), static_cast<size_t>(MORVEK_LINEEDIT_KILL_MAX - 1));
}

TEST(LineEdit, PasteKeepsCarriageReturnsAsNewlinesAndIsNotSent) {
  CaptureStdout cap;
  Editor ed = make_editor();
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_PASTE_START);
  // Between the paste start and end keys a carriage return is text and is stored as a newline.
  // Otherwise a pasted "a\rb" would send "a" by itself.
  int r = feed(ed.get(), "a\rb");
  EXPECT_EQ(r, MORVEK_LINEEDIT_CONTINUE);
  EXPECT_EQ(cap.take(), "") << "pasted bytes are not drawn one by one";
  EXPECT_EQ(morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_PASTE_END), MORVEK_LINEEDIT_CONTINUE);
  EXPECT_EQ(text(ed.get()), "a\nb");
  EXPECT_NE(cap.take(), "");
  // The same byte accepts again once the paste has ended, without adding a newline to the text.
  EXPECT_EQ(morvek_lineedit_feed_key(ed.get(), '\r'), MORVEK_LINEEDIT_ACCEPT);
  EXPECT_EQ(text(ed.get()), "a\nb");
}

TEST(LineEdit, EnterContinuationAndAccept) {
  CaptureStdout cap;
  Editor ed = make_editor();
  // Enter after a backslash at the end of the text swaps the backslash for a newline, so four
  // typed characters become "abc" and a newline.
  EXPECT_EQ(feed(ed.get(), "abc\\\r"), MORVEK_LINEEDIT_CONTINUE);
  EXPECT_EQ(text(ed.get()), "abc\n");
  EXPECT_NE(cap.take().find("  > "), std::string::npos);
  feed(ed.get(), "def");
  // Enter in the middle accepts the whole text.
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_LEFT);
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_LEFT);
  EXPECT_EQ(morvek_lineedit_feed_key(ed.get(), '\r'), MORVEK_LINEEDIT_ACCEPT);
  EXPECT_EQ(text(ed.get()), "abc\ndef");
  // A backslash not at the end does not continue.
  morvek_lineedit_reset(ed.get());
  feed(ed.get(), "a\\b");
  // This puts the cursor directly behind the backslash. Enter still accepts, so the end of the
  // text decides and not the byte before the cursor.
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_LEFT);
  EXPECT_EQ(morvek_lineedit_feed_key(ed.get(), '\r'), MORVEK_LINEEDIT_ACCEPT);
  EXPECT_EQ(text(ed.get()), "a\\b");
}

TEST(LineEdit, HistoryBrowsingKeepsTheLiveLine) {
  CaptureStdout cap;
  Editor ed = make_editor();
  // Empty history: Up changes nothing.
  feed(ed.get(), "x");
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_UP);
  EXPECT_EQ(text(ed.get()), "x");
  morvek_lineedit_history_add(ed.get(), "first");
  morvek_lineedit_history_add(ed.get(), "second");
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_DOWN);  // on the live line: unchanged
  EXPECT_EQ(text(ed.get()), "x");
  // The first Up sets the unsent "x" aside and shows the newest entry. Going down past "second" at
  // the end of the test brings "x" back with the cursor behind it.
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_UP);
  EXPECT_EQ(text(ed.get()), "second");
  morvek_lineedit_feed_key(ed.get(), 16);  // Ctrl-P
  EXPECT_EQ(text(ed.get()), "first");
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_UP);  // no older entry
  EXPECT_EQ(text(ed.get()), "first");
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_DOWN);
  EXPECT_EQ(text(ed.get()), "second");
  morvek_lineedit_feed_key(ed.get(), 14);  // Ctrl-N
  EXPECT_EQ(text(ed.get()), "x");
  EXPECT_EQ(cursor(ed.get()), 1u);
}

TEST(LineEdit, UpAndDownMoveBetweenRowsOfAMultiLineText) {
  CaptureStdout cap;
  Editor ed = make_editor();
  morvek_lineedit_history_add(ed.get(), "old");
  morvek_lineedit_feed_key(ed.get(), 'x');  // prompt "> " set by the first key
  morvek_lineedit_reset(ed.get());
  morvek_lineedit_insert(ed.get(), "abcdef\nxy");
  // The column is counted in the text and not on the screen: offset 2 on the first row is drawn at
  // column 4, because the prompt takes two columns.
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_UP);  // row 1 col 2 -> row 0, text column 2
  EXPECT_EQ(cursor(ed.get()), 2u);
  EXPECT_EQ(text(ed.get()), "abcdef\nxy");
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_END);
  // End put the cursor at offset 6, but the lower row has only two characters. That row starts at
  // offset 7, so the cursor stops at 7 + 2 = 9.
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_DOWN);  // row 0 col 6 -> end of the shorter row 1
  EXPECT_EQ(cursor(ed.get()), 9u);
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_HOME);
  // Home leaves the cursor at offset 7, still on the second row. This Up therefore moves to the
  // first row, and only the next one finds no row above it and turns to the history.
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_UP);
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_UP);  // first row: history
  EXPECT_EQ(text(ed.get()), "old");
}

TEST(LineEdit, CtrlOHintAndEscape) {
  CaptureStdout cap;
  Editor ed = make_editor();
  // On an empty line Ctrl-O fills in the command and accepts it in one key. With text on the line
  // it rings the bell and leaves the text alone, as checked next.
  EXPECT_EQ(morvek_lineedit_feed_key(ed.get(), 15), MORVEK_LINEEDIT_ACCEPT);
  EXPECT_EQ(text(ed.get()), "/last");
  morvek_lineedit_reset(ed.get());
  feed(ed.get(), "q");
  cap.take();
  EXPECT_EQ(morvek_lineedit_feed_key(ed.get(), 15), MORVEK_LINEEDIT_CONTINUE);
  EXPECT_EQ(text(ed.get()), "q");
  EXPECT_EQ(cap.take(), "\a");

  morvek_lineedit_reset(ed.get());
  morvek_lineedit_set_hint(ed.get(), "/help");
  // A hint is kept apart from the text and is visible only while the text is empty: typing "a"
  // hides it and erasing the "a" brings it back.
  EXPECT_STREQ(morvek_lineedit_visible_hint(ed.get()), "/help");
  feed(ed.get(), "a");
  EXPECT_EQ(morvek_lineedit_visible_hint(ed.get()), nullptr);
  feed(ed.get(), "\x7f");
  EXPECT_STREQ(morvek_lineedit_visible_hint(ed.get()), "/help");
  EXPECT_NE(cap.take().find("/help"), std::string::npos) << "the hint is drawn on the empty line";
  feed(ed.get(), "\t");
  EXPECT_EQ(text(ed.get()), "/help");
  EXPECT_EQ(morvek_lineedit_hint(ed.get()), nullptr);
  // Tab turned the hint into text and used it up, so it has to be set again before Right can be
  // tried. The reset that follows clears the text but keeps the hint.
  morvek_lineedit_set_hint(ed.get(), "/help");
  morvek_lineedit_reset(ed.get());
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_RIGHT);
  EXPECT_EQ(text(ed.get()), "/help");
  // A lone ESC clears the text; on an empty line it rings the bell.
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_ESC);
  EXPECT_EQ(text(ed.get()), "");
  // Drops the drawing caused by clearing the text, so the next comparison sees the bell alone.
  cap.take();
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_ESC);
  EXPECT_EQ(cap.take(), "\a");
}

TEST(LineEdit, TabCompletion) {
  CaptureStdout cap;
  Editor ed = make_editor();
  // The completion callback is a lambda without captures, as a C function pointer needs, so it can
  // reach the word list only through static variables.
  static std::vector<std::string> s_words;
  static std::vector<char *> s_ptrs;
  // The pointers refer to the characters inside s_words, so both lists are rebuilt together. The
  // callback's result ends with a null pointer instead of carrying a count.
  auto set_words = [](std::vector<std::string> w) {
    s_words = std::move(w);
    s_ptrs.clear();
    for (std::string &x : s_words) s_ptrs.push_back(x.data());
    s_ptrs.push_back(nullptr);
  };
  // The callback ignores the typed text and hands out whatever set_words stored, so each case
  // below controls the number of matches directly.
  morvek_lineedit_set_completion(
      ed.get(), [](const char *, size_t, const char *, char ***out, void *) { *out = s_ptrs.data(); }, nullptr);
  set_words({"/compact"});
  feed(ed.get(), "/co\t");
  EXPECT_EQ(text(ed.get()), "/compact");
  // Several with a longer common prefix: the prefix first, then the list.
  morvek_lineedit_reset(ed.get());
  set_words({"/model", "/models"});
  feed(ed.get(), "/m\t");
  EXPECT_EQ(text(ed.get()), "/model");
  set_words({"/model", "/models"});
  cap.take();
  // The line already equals the common prefix "/model", so Tab has nothing to add and prints the
  // choices.
  feed(ed.get(), "\t");
  std::string shown = cap.take();
  EXPECT_NE(shown.find("  /model\n  /models\n"), std::string::npos) << shown;
  // Six with nothing in common: a count; five: the list.
  morvek_lineedit_reset(ed.get());
  set_words({"a1", "b2", "c3", "d4", "e5", "f6"});
  cap.take();
  // None of the words starts with "x", yet six matches are reported: the editor takes the
  // callback's answer without filtering it.
  feed(ed.get(), "x\t");
  shown = cap.take();
  EXPECT_NE(shown.find("  6 matches\n"), std::string::npos) << shown;
  morvek_lineedit_reset(ed.get());
  set_words({"a1", "b2", "c3", "d4", "e5"});
  cap.take();
  feed(ed.get(), "y\t");
  shown = cap.take();
  EXPECT_NE(shown.find("  a1\n  b2\n  c3\n  d4\n  e5\n"), std::string::npos) << shown;
}

TEST(LineEdit, MultiByteCharacterDrawnOnceComplete) {
  CaptureStdout cap;
  Editor ed = make_editor();
  feed(ed.get(), "a");
  cap.take();
  // 0xC3 opens a two-byte UTF-8 character. The byte is stored, but drawing waits with
  // redraw_pending set until 0xA9 completes the character.
  morvek_lineedit_feed_key(ed.get(), 0xC3);
  EXPECT_EQ(cap.take(), "") << "half a character is not drawn";
  EXPECT_EQ(ed->redraw_pending, 1);
  morvek_lineedit_feed_key(ed.get(), 0xA9);
  EXPECT_NE(cap.take().find("a\xC3\xA9"), std::string::npos);
  EXPECT_EQ(text(ed.get()), "a\xC3\xA9");
  // Left steps over both bytes, from offset 3 to 1, so the backspace that follows removes "a" and
  // does not split the character.
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_LEFT);
  EXPECT_EQ(cursor(ed.get()), 1u);
  feed(ed.get(), "\x7f");
  EXPECT_EQ(text(ed.get()), "\xC3\xA9");
}

TEST(LineEdit, EscapeSequencesDecode) {
  struct row {
    const char *params;
    int key;
  };
  // The strings are what follows ESC and "[", including the final letter or tilde. A key that can
  // arrive in several forms, such as Home, maps to one code. Unknown keys, an empty string and a
  // modifier that is not a number give 0.
  static const row s_rows[] = {
      {"A", MORVEK_KEY_UP},          {"B", MORVEK_KEY_DOWN},        {"C", MORVEK_KEY_RIGHT},
      {"D", MORVEK_KEY_LEFT},        {"H", MORVEK_KEY_HOME},        {"F", MORVEK_KEY_END},
      {"1~", MORVEK_KEY_HOME},       {"7~", MORVEK_KEY_HOME},       {"4~", MORVEK_KEY_END},
      {"8~", MORVEK_KEY_END},        {"3~", MORVEK_KEY_DELETE},     {"1;5C", MORVEK_KEY_WORD_RIGHT},
      {"1;3D", MORVEK_KEY_WORD_LEFT}, {"200~", MORVEK_KEY_PASTE_START}, {"201~", MORVEK_KEY_PASTE_END},
      {"Z", MORVEK_KEY_SHIFT_TAB},   {"9;2u", MORVEK_KEY_SHIFT_TAB}, {"13;3u", MORVEK_KEY_NEWLINE},
      {"27u", 27},                   {"27;1u", 27},                 {"97u", 0},
      {"5~", 0},                     {"", 0},                       {"9;xu", 0},
  };
  for (const row &r : s_rows) EXPECT_EQ(morvek_lineedit_decode_csi(r.params), r.key) << r.params;
}

TEST(LineEdit, LayoutWrapsAtTheWidth) {
  morvek_lineedit_layout_t l;
  // "> " and 10 characters at width 8: rows of 8, the cursor at the end.
  morvek_lineedit_layout("> ", "0123456789", 10, 10, 8, &l);
  EXPECT_EQ(l.rows, 2);
  EXPECT_EQ(l.end_row, 1);
  EXPECT_EQ(l.end_col, 4);
  EXPECT_EQ(l.cursor_row, 1);
  // A wide character that does not fit starts the next row.
  morvek_lineedit_layout("> ", "abcde\xE4\xB8\xAD", 8, 8, 8, &l);
  EXPECT_EQ(l.end_row, 1);
  EXPECT_EQ(l.end_col, 2);
  // Prompt escape sequences take no room; a newline starts a row.
  morvek_lineedit_layout("\033[1m> \033[0m", "ab\ncd", 5, 4, 80, &l);
  EXPECT_EQ(l.cursor_row, 1);
  EXPECT_EQ(l.cursor_col, 1);
  EXPECT_EQ(morvek_lineedit_text_width("\033[1m> \033[0m"), 2);
  EXPECT_EQ(morvek_lineedit_row_start("> ", "ab\ncd", 5, 80, 1), 3u);
  // Here the column is a screen column that includes the prompt: column 3 less the two of "> " is
  // offset 1. On the next line column 9 lies beyond "cd", so the result stops at the end of the
  // text, 5.
  EXPECT_EQ(morvek_lineedit_offset_at("> ", "ab\ncd", 5, 80, 0, 3), 1u);
  EXPECT_EQ(morvek_lineedit_offset_at("> ", "ab\ncd", 5, 80, 1, 9), 5u);
}

// ---- Whole reads ---------------------------------------------------------------------

namespace {

// Child: the editor reads from its pty; each line is printed as GOT[...].
int pty_editor(int lines, const std::vector<std::string> &history = {}, const char *prompt = "PROMPT> ") {
  // Returns 3 when the editor cannot be created, so that a failed setup differs from the normal 0.
  morvek_lineedit_t *ed = morvek_lineedit_new("/nonexistent/history");
  if (!ed) return 3;
  for (const std::string &h : history) morvek_lineedit_history_add(ed, h.c_str());
  morvek_arena_t *arena = morvek_arena_new(0);
  for (int i = 0; i < lines; i++) {
    // A null line means end of input and stops the loop early, so a caller may ask for more lines
    // than it sends. The lines are not freed one by one; the arena passed in is freed after the
    // loop.
    char *line = morvek_lineedit_read(ed, prompt, arena);
    if (!line) {
      printf("EOF\n");
      break;
    }
    printf("GOT[%s]\n", uitest::escape_line(line).c_str());
    // The tests wait for this marker before sending more keys, so it must be out before the next
    // read blocks.
    fflush(stdout);
  }
  morvek_lineedit_free(ed);
  morvek_arena_free(arena);
  return 0;
}

}  // namespace

TEST(LineEditPty, ReadAcceptsRestoresAndEndsOnCtrlD) {
  // Three reads are allowed but one line is sent: Ctrl-D on the empty second line makes the read
  // return null, which prints EOF.
  uitest::PtyRun r = uitest::run_in_pty([] { return pty_editor(3); },
                                        {{0, "hello\r", 0, "PROMPT> "},
                                         {0, "\x04", 0, "GOT[hello]"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("GOT[hello]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("EOF"), std::string::npos) << r.out;
  // Bracketed paste on for the editor's life, off at the end.
  EXPECT_NE(r.out.find("\033[?2004h"), std::string::npos);
  EXPECT_NE(r.out.find("\033[?2004l"), std::string::npos);
}

TEST(LineEditPty, ReverseSearch) {
  // Two entries contain "git" with another between them, so the second Ctrl-R has to skip "make
  // test" to get from "git log" to "git status".
  std::vector<std::string> hist = {"git status", "make test", "git log"};
  // Enter during the search only puts the hit on the line, and a second Enter sends it. The later
  // steps search again, fail on "x" and "q", leave with Ctrl-G and send the line that was there
  // before.
  uitest::PtyRun r = uitest::run_in_pty(
      [&] { return pty_editor(2, hist); },
      {{0, "\x12", 0, "PROMPT> "},
       {0, "git", 0, "reverse-i-search"},
       {0, "\x12", 0, "`git'): git log"},
       {0, "\r", 0, "`git'): git status"},
       {300, "\r", 0, ""},
       {0, "\x12mxq", 0, "GOT[git status]"},
       {300, "\x07", 0, ""},
       {300, "\r", 0, ""}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("GOT[git status]"), std::string::npos) << r.out;
  // "mxq": "mx" has no hit, so x is dropped (bell) and q likewise.
  EXPECT_NE(r.out.find("`m'): make test"), std::string::npos) << uitest::strip_escapes(r.out);
  EXPECT_NE(r.out.find("\a"), std::string::npos);
  // Ctrl-G put the saved (empty) text back: an empty line.
  EXPECT_NE(r.out.find("GOT[]"), std::string::npos) << r.out;
}

// A 100 KB paste is inserted without drawing: one redraw at its end.
TEST(LineEditPty, LargePasteCostsOneRedraw) {
  // Each redraw prints the prompt again, so counting prompts counts redraws. Drawing per byte
  // could repeat it up to 102400 times.
  std::string big(100 * 1024, 'p');
  uitest::PtyRun r = uitest::run_in_pty([] { return pty_editor(1); },
                                        {{0, "\033[200~" + big + "\033[201~", 0, "PROMPT> "},
                                         {200, "\r", 0, ""}},
                                        200, 50);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("GOT[" + big + "]"), std::string::npos);
  // The first drawing, the paste's end and the Enter.
  EXPECT_LE(uitest::count(r.out, "PROMPT> "), 3u);
}

TEST(LineEditPty, OffATerminalOneLineAtATime) {
  uitest::PtyRun r = uitest::run_in_pty([] {
    // The child swaps its stdin for a pipe before the editor is created, so input no longer comes
    // from a terminal while output still goes to the pty.
    int p[2];
    if (pipe(p) != 0) return 3;
    // Gives an ordinary line, an empty line that must not be taken for the end, and a last line
    // without a newline. The fourth read then meets the end of input.
    const char data[] = "hello\n\nlast";
    (void)!write(p[1], data, sizeof data - 1);
    // Both copies of the write end in this process must not stay open: while one does, a read on
    // the empty pipe waits instead of reporting the end.
    close(p[1]);
    dup2(p[0], 0);
    close(p[0]);
    return pty_editor(4);
  });
  EXPECT_EQ(r.status, 0);
  std::string plain = uitest::strip_escapes(r.out);
  EXPECT_NE(plain.find("PROMPT> GOT[hello]"), std::string::npos) << plain;
  EXPECT_NE(plain.find("PROMPT> GOT[]"), std::string::npos) << plain;
  EXPECT_NE(plain.find("PROMPT> GOT[last]"), std::string::npos) << plain;
  EXPECT_NE(plain.find("PROMPT> EOF"), std::string::npos) << plain;
  EXPECT_EQ(r.out.find("\033[?2004h"), std::string::npos) << "no terminal: no bracketed paste";
}

// ---- In a tmux pane ---------------------------------------------------------------

namespace {

// Runs the editor driver in a pane of 80 by 24 and passes the given environment on. ready() waits
// for the prompt, so no key is sent before the editor is up.
struct EditorPane {
  uitest::Tmux t;
  explicit EditorPane(std::vector<std::string> env = {}) : t("editor", 80, 24, env) {}
  bool ready() { return t.ok() && t.wait_for(">"); }
};

}  // namespace

TEST(LineEditTmux, TrailingBackslashContinuesTheLine) {
  if (!uitest::have_tmux()) GTEST_SKIP() << "needs tmux";
  EditorPane p;
  ASSERT_TRUE(p.ready()) << p.t.screen_text();
  p.t.type("abc\\");
  p.t.key("Enter");
  ASSERT_TRUE(p.t.wait_for("  > abc")) << p.t.screen_text();
  // The wait above has already seen the redrawn text, so Enter was handled by now and a sent line
  // would have to show.
  EXPECT_EQ(p.t.screen_text().find("GOT["), std::string::npos) << "not sent yet";
  p.t.type("def");
  p.t.key("Enter");
  // The length counts the real text, three letters, one newline and three letters. The backslash
  // and n on the screen are the printed form of that one newline.
  ASSERT_TRUE(p.t.wait_for("GOT[abc\\ndef] LEN:7")) << p.t.screen_text();
  p.t.type("quit");
  p.t.key("Enter");
  EXPECT_EQ(p.t.status(), 0);
}

TEST(LineEditTmux, KillYankAndPastes) {
  if (!uitest::have_tmux()) GTEST_SKIP() << "needs tmux";
  EditorPane p;
  ASSERT_TRUE(p.ready()) << p.t.screen_text();
  p.t.type("hello world");
  p.t.key("C-a");
  p.t.key("C-k");
  // Waits for the bare prompt in the top row before yanking, with or without its trailing blank.
  ASSERT_TRUE(p.t.wait_until([](const std::vector<std::string> &l) { return !l.empty() && (l[0] == "> " || l[0] == ">"); }))
      << p.t.screen_text();
  p.t.key("C-y");
  p.t.key("Enter");
  ASSERT_TRUE(p.t.wait_for("GOT[hello world] LEN:11")) << p.t.screen_text();
  // 5000 pasted bytes, killed whole, yanked up to the cap.
  p.t.paste(std::string(5000, 'k'));
  ASSERT_TRUE(p.t.wait_for("kkkkkkkkkk")) << p.t.screen_text();
  // The paste wraps over many rows but holds no newline, so C-a goes back to offset 0 and C-k
  // takes all 5000 bytes. The yank returns 4095 of them.
  p.t.key("C-a");
  p.t.key("C-k");
  p.t.key("C-y");
  p.t.key("Enter");
  ASSERT_TRUE(p.t.wait_for("LEN:4095")) << p.t.screen_text();
  // A pasted "a\rb" stays one entry and is not sent.
  p.t.run("send-keys -t 0 C-l");
  p.t.paste("a\rb");
  // Looks for "a" and "b" on neighbouring rows, which shows that the carriage return became a line
  // break inside the text.
  ASSERT_TRUE(p.t.wait_until([](const std::vector<std::string> &l) {
    for (size_t i = 0; i + 1 < l.size(); i++)
      if (l[i] == "> a" && l[i + 1] == "b") return true;
    return false;
  })) << p.t.screen_text();
  // Waiting for text cannot prove that something does not appear, so a wrongly sent line gets 300
  // ms to show up before the check.
  uitest::sleep_ms(300);
  EXPECT_EQ(p.t.screen_text().find("GOT[a"), std::string::npos) << p.t.screen_text();
  p.t.key("Enter");
  ASSERT_TRUE(p.t.wait_for("GOT[a\\nb] LEN:3")) << p.t.screen_text();
  p.t.key("C-d");
  EXPECT_TRUE(p.t.wait_for("EOF"));
  EXPECT_EQ(p.t.status(), 0);
}

TEST(LineEditTmux, AtMentionCompletesPaths) {
  if (!uitest::have_tmux()) GTEST_SKIP() << "needs tmux";
  char tmpl[] = "/tmp/morvek-mention-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string root = tmpl;
  // Three names start with "ma": main.c, maps and main.o. The object file must not be offered, and
  // other.c is there as a name that does not match.
  std::string cmd = "mkdir -p " + root + "/src/maps " + root + "/.git && touch " + root + "/src/main.c " + root +
                    "/src/main.o " + root + "/src/other.c";
  ASSERT_EQ(system(cmd.c_str()), 0);
  EditorPane p({"MORVEK_UI_CWD=" + root});
  ASSERT_TRUE(p.ready()) << p.t.screen_text();
  p.t.type("see @src/ma");
  p.t.key("Tab");
  // main.c and maps/ share no more than the typed "ma", so Tab lists both. The folder carries a
  // slash, which sets it apart from a file.
  ASSERT_TRUE(p.t.wait_for("@src/main.c")) << p.t.screen_text();
  std::string s = p.t.screen_text();
  EXPECT_NE(s.find("  @src/main.c"), std::string::npos) << s;
  EXPECT_NE(s.find("  @src/maps/"), std::string::npos) << s;
  EXPECT_EQ(s.find("main.o"), std::string::npos) << s;
  // With "map" typed one match is left, so the next Tab completes the path up to the slash.
  p.t.type("p");
  p.t.key("Tab");
  ASSERT_TRUE(p.t.wait_for("> see @src/maps/")) << p.t.screen_text();
  p.t.key("Enter");
  ASSERT_TRUE(p.t.wait_for("GOT[see @src/maps/]")) << p.t.screen_text();
  p.t.key("C-d");
  EXPECT_EQ(p.t.status(), 0);
  std::string rm = "rm -rf " + root;
  (void)!system(rm.c_str());
}

// The mirror's input descriptor types into the same line; its Ctrl-C byte
// cancels the read through the cancel flag.
TEST(LineEditPty, SecondInputDescriptor) {
  uitest::PtyRun r = uitest::run_in_pty([] {
    int p[2];
    if (pipe(p) != 0) return 3;
    morvek_lineedit_t *ed = morvek_lineedit_new("/nonexistent/history");
    // The editor is given the address of this variable, so it must stay alive for as long as reads
    // can set it.
    int cancel = 0;
    morvek_lineedit_set_cancel_flag(ed, &cancel);
    morvek_lineedit_set_input_fd(ed, p[0]);
    morvek_arena_t *arena = morvek_arena_new(0);
    (void)!write(p[1], "from mirror\r", 12);
    // The bytes already wait in the pipe when the read starts, and the carriage return among them
    // accepts the line just as on the terminal.
    char *line = morvek_lineedit_read(ed, "PROMPT> ", arena);
    printf("GOT[%s]\n", line ? line : "(null)");
    (void)!write(p[1], "x\x03", 2);
    // The "x" is on the line when byte 3 arrives. The read drops it, sets the flag to 1 and
    // returns null instead of a line.
    line = morvek_lineedit_read(ed, "PROMPT> ", arena);
    printf("SECOND[%s] cancel=%d\n", line ? line : "(null)", cancel);
    fflush(stdout);
    morvek_lineedit_free(ed);
    morvek_arena_free(arena);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("GOT[from mirror]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SECOND[(null)] cancel=1"), std::string::npos) << r.out;
}

// A window-size change while waiting for a key redraws the line (and runs
// the redraw hook); the text survives.
TEST(LineEditPty, ResizeWhileWaitingRedraws) {
  uitest::PtyRun r = uitest::run_in_pty(
      [] {
        morvek_term_resize_dispatch_start();
        morvek_lineedit_t *ed = morvek_lineedit_new("/nonexistent/history");
        // Static, so that the hook, a lambda without captures, can count its calls.
        static int hooks = 0;
        morvek_lineedit_set_redraw_hook(ed, [](void *) { hooks++; }, nullptr);
        morvek_arena_t *arena = morvek_arena_new(0);
        char *line = morvek_lineedit_read(ed, "PROMPT> ", arena);
        printf("GOT[%s] hooks=%d\n", line ? line : "(null)", hooks);
        fflush(stdout);
        morvek_lineedit_free(ed);
        morvek_arena_free(arena);
        return 0;
      },
      {{0, "abc", 0, "PROMPT> "}, {300, "", 50, "PROMPT> abc"}, {500, "d\r", 0, ""}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("GOT[abcd] hooks="), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hooks=0"), std::string::npos) << r.out;
  // Drawn at the start, after the resize, and for each of d and Enter.
  EXPECT_GE(uitest::count(r.out, "PROMPT> abc"), 2u) << r.out;
}

TEST(LineEdit, ShiftTabCyclesThePermissionMode) {
  CaptureStdout cap;
  Editor ed = make_editor();
  int mode = 0;
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_SHIFT_TAB);  // no mode pointer: nothing
  morvek_lineedit_set_mode_ptr(ed.get(), &mode);
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_SHIFT_TAB);
  // Starting from 0 the keys give 3, then 4, and from 4 back to 0. Mode 1 is not reached by this
  // cycle, but a caller may set it, and the key then leads to 4.
  EXPECT_EQ(mode, 3);
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_SHIFT_TAB);
  EXPECT_EQ(mode, 4);
  mode = 1;
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_SHIFT_TAB);
  EXPECT_EQ(mode, 4);
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_SHIFT_TAB);
  EXPECT_EQ(mode, 0);
}

// The footer's window-size flag set with no footer shown (the continue
// signal, say) costs one redraw, not a loop that never waits again.
TEST(LineEditPty, FooterFlagWithoutAFooterIsConsumed) {
  uitest::PtyRun r = uitest::run_in_pty(
      [] {
        morvek_lineedit_t *ed = morvek_lineedit_new("/nonexistent/history");
        morvek_arena_t *arena = morvek_arena_new(0);
        static int p[2];
        if (pipe(p) != 0) return 3;
        morvek_lineedit_set_input_fd(ed, p[0]);  // the polling wait notices the flag
        // The flag is set before the read begins, so it is already pending at the first wait.
        morvek_footer_mark_resized();
        char *line = morvek_lineedit_read(ed, "PROMPT> ", arena);
        printf("GOT[%s] flag=%d\n", line ? line : "(null)", morvek_footer_resize_flag());
        fflush(stdout);
        morvek_lineedit_free(ed);
        morvek_arena_free(arena);
        return 0;
      },
      {{0, "", 0, "PROMPT> "}, {1200, "ok\r", 0, ""}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("GOT[ok] flag=0"), std::string::npos) << r.out;
  EXPECT_LE(uitest::count(r.out, "PROMPT> "), 6u) << "redrawn in a loop";
}

TEST(LineEdit, PasteDropsUnknownSequencesAndNul) {
  CaptureStdout cap;
  Editor ed = make_editor();
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_PASTE_START);
  // The 0 covers a NUL byte and also the value decode_csi returns for a sequence it does not know,
  // and 27 is a lone ESC. Both drop out of the paste, while the tab is kept as text and starts no
  // completion. The int{} forms give the list a single element type.
  for (int k : {int{'a'}, 0, 27, int{'b'}, int{'\t'}}) morvek_lineedit_feed_key(ed.get(), k);
  morvek_lineedit_feed_key(ed.get(), MORVEK_KEY_PASTE_END);
  EXPECT_EQ(text(ed.get()), "ab\t");
}

// A text taller than the screen shows the window holding the cursor; the
// prompt only while that window starts at the first row.
TEST(LineEditTmux, TallTextKeepsTheCursorRowVisible) {
  if (!uitest::have_tmux()) GTEST_SKIP() << "needs tmux";
  uitest::Tmux t("editor", 20, 5);
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.wait_for(">")) << t.screen_text();
  std::string text;
  // Builds 150 characters in groups of ten, each opened by its own letter, so a row shows which
  // part of the text is visible. With the prompt this takes 152 columns, or eight rows of 20, in a
  // pane that has five.
  for (int i = 0; i < 15; i++) text += std::string(1, static_cast<char>('a' + i)) + "123456789";
  t.type(text);
  // The last row holds "89o123456789", so the awaited group is not split by the wrap.
  ASSERT_TRUE(t.wait_for("o123456789")) << t.screen_text();
  std::string s = t.screen_text();
  EXPECT_EQ(s.find("> a123"), std::string::npos) << "the prompt row scrolled out of the window\n" << s;
  EXPECT_EQ(t.format("#{cursor_y}"), "4") << s;  // the text's last row, at the window's bottom
  t.key("C-a");
  // The window is back at the first row, where the prompt leaves room for 18 characters of the
  // text. The cursor stands right behind the prompt, at column 2.
  ASSERT_TRUE(t.wait_for("> a123456789b1234567")) << t.screen_text();
  EXPECT_EQ(t.format("#{cursor_x},#{cursor_y}"), "2,0");
  t.key("Enter");
  // The printed line is far longer than 20 columns and wraps, so the rows are joined before the
  // search; otherwise the length could be cut in two.
  EXPECT_TRUE(t.wait_until([](const std::vector<std::string> &l) {
    std::string joined;
    for (const std::string &x : l) joined += x;
    return joined.find("] LEN:150") != std::string::npos;
  })) << t.screen_text();
}

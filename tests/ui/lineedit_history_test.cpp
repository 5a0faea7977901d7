// The line editor's history list and file: the add rule, the escaping, the
// 1000-entry cap, lines that set secrets, and saves that never cut the file
// or drop what another REPL saved meanwhile.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ui/lineedit.h"

namespace {

// The deleter frees the C handle when its Editor leaves scope, so an editor is released even when
// a failed ASSERT returns early from a test.
struct EditorDeleter {
  void operator()(morvek_lineedit_t *ed) const { morvek_lineedit_free(ed); }
};
using Editor = std::unique_ptr<morvek_lineedit_t, EditorDeleter>;

// A test gets a fresh folder under /tmp, and the history path lies in subfolders that SetUp does
// not create. A test therefore starts without a history file, and a save has to make the folders
// itself unless write_file has already done so.
class HistoryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/morvek-hist-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/share/morvek/history";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  Editor editor() { return Editor(morvek_lineedit_new(path_.c_str())); }
  // Copies the entries out of the editor's array, oldest first, so a comparison works on strings
  // the test owns.
  std::vector<std::string> entries(const morvek_lineedit_t *ed) {
    return std::vector<std::string>(ed->history, ed->history + ed->history_count);
  }
  // Reads in binary mode so that the escaping is compared byte for byte. A file that cannot be
  // opened gives an empty string.
  std::string file() {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Replaces the whole file. The ASSERT returns from this helper alone, so after a failed mkdir
  // the calling test still runs on, already marked as failed.
  void write_file(const std::string &text) {
    std::string cmd = "mkdir -p '" + dir_ + "/share/morvek'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string dir_, path_;
};

}  // namespace

TEST_F(HistoryFile, OnlyConsecutiveRepeatsDrop) {
  Editor ed = editor();
  // The nullptr is a line to add and not an end mark, as the loop walks the whole array. The
  // second "a" repeats its neighbour and drops, the third stays because "b" lies between, and the
  // empty and null lines add nothing.
  static const char *const s_lines[] = {"a", "a", "b", "a", "", nullptr};
  for (const char *l : s_lines) morvek_lineedit_history_add(ed.get(), l);
  EXPECT_EQ(entries(ed.get()), (std::vector<std::string>{"a", "b", "a"}));
  morvek_lineedit_history_add(nullptr, "x");  // ignored
  ASSERT_EQ(morvek_lineedit_history_save(ed.get()), 0);
  EXPECT_EQ(file(), "a\nb\na\n");
}

TEST_F(HistoryFile, EscapingRoundTrips) {
  Editor ed = editor();
  morvek_lineedit_history_add(ed.get(), "x\ny");
  morvek_lineedit_history_add(ed.get(), "a\\nb");  // typed backslash and n
  morvek_lineedit_history_add(ed.get(), "end\\");
  ASSERT_EQ(morvek_lineedit_history_save(ed.get()), 0);
  // On disk a newline inside an entry becomes a backslash and an n, and a real backslash is
  // doubled. Without the doubling, the typed backslash-n in the second entry would read back as a
  // newline, like the one in the first.
  EXPECT_EQ(file(), "x\\ny\na\\\\nb\nend\\\\\n");
  Editor back = editor();
  morvek_lineedit_history_load(back.get());
  EXPECT_EQ(entries(back.get()), (std::vector<std::string>{"x\ny", "a\\nb", "end\\"}));
}

TEST_F(HistoryFile, LoadSkipsEmptyLinesAndKeepsALoneBackslash) {
  // On disk these lines end in a single backslash and hold a backslash before q. Neither is an
  // escape that a save writes, so the backslash must load as it stands.
  write_file("one\n\ntwo\\\nthree\\q\n");
  Editor ed = editor();
  morvek_lineedit_history_load(ed.get());
  EXPECT_EQ(entries(ed.get()), (std::vector<std::string>{"one", "two\\", "three\\q"}));
}

TEST_F(HistoryFile, KeepsTheNewest1000) {
  std::string text;
  for (int i = 0; i < 1500; i++) text += "line " + std::to_string(i) + "\n";
  write_file(text);
  Editor ed = editor();
  morvek_lineedit_history_load(ed.get());
  ASSERT_EQ(ed->history_count, 1000);
  EXPECT_STREQ(ed->history[0], "line 500");
  EXPECT_STREQ(ed->history[999], "line 1499");
  morvek_lineedit_history_add(ed.get(), "new");
  EXPECT_EQ(ed->history_count, 1000);
  EXPECT_STREQ(ed->history[0], "line 501");
  // The file still holds the 1500 lines here. Loading it again afterwards shows that the merged
  // result is capped too, with "new" as the last entry.
  ASSERT_EQ(morvek_lineedit_history_save(ed.get()), 0);
  Editor back = editor();
  morvek_lineedit_history_load(back.get());
  ASSERT_EQ(back->history_count, 1000);
  EXPECT_STREQ(back->history[0], "line 501");
  EXPECT_STREQ(back->history[999], "new");
}

TEST_F(HistoryFile, SaveCreatesTheFolderPrivateFileAndLeavesNoTemporary) {
  Editor ed = editor();
  morvek_lineedit_history_add(ed.get(), "hello");
  ASSERT_EQ(morvek_lineedit_history_save(ed.get()), 0);
  EXPECT_EQ(file(), "hello\n");
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Even over a file that was readable by everyone.
  chmod(path_.c_str(), 0644);
  morvek_lineedit_history_add(ed.get(), "again");
  ASSERT_EQ(morvek_lineedit_history_save(ed.get()), 0);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file(), "hello\nagain\n");
  // ls prints bare names, so the "/tmp" in the folder's own path does not count as a match.
  std::string ls = "ls -a '" + dir_ + "/share/morvek' | grep -c tmp";
  FILE *p = popen(ls.c_str(), "r");
  char buf[16] = "";
  ASSERT_TRUE(p);
  (void)!fgets(buf, sizeof buf, p);
  pclose(p);
  EXPECT_EQ(atoi(buf), 0) << "a temporary file was left behind";
}

// Two REPLs that both loaded the same file and both leave: neither run's
// lines are lost, the file's newer entries come first.
TEST_F(HistoryFile, TwoRunsMergeInsteadOfTheLastWinning) {
  write_file("old1\nold2\n");
  // Both editors load before either saves, so b does not know "from a" when it writes and has to
  // pick it up from the file.
  Editor a = editor(), b = editor();
  morvek_lineedit_history_load(a.get());
  morvek_lineedit_history_load(b.get());
  morvek_lineedit_history_add(a.get(), "from a");
  morvek_lineedit_history_add(b.get(), "from b");
  // This equals a loaded entry, but "from b" comes between them, so it is no consecutive repeat
  // and must stay.
  morvek_lineedit_history_add(b.get(), "old2");
  ASSERT_EQ(morvek_lineedit_history_save(a.get()), 0);
  ASSERT_EQ(morvek_lineedit_history_save(b.get()), 0);
  EXPECT_EQ(file(), "old1\nold2\nfrom a\nfrom b\nold2\n");
  // A second save of the same run adds nothing twice.
  ASSERT_EQ(morvek_lineedit_history_save(b.get()), 0);
  EXPECT_EQ(file(), "old1\nold2\nfrom a\nfrom b\nold2\n");
  // A consecutive repeat across the seam drops.
  Editor c = editor();
  morvek_lineedit_history_load(c.get());
  morvek_lineedit_history_add(c.get(), "x");
  Editor d = editor();
  morvek_lineedit_history_load(d.get());
  // Both c and d loaded a file ending in "old2" and each adds its own "x". After c's save the file
  // ends in "x", so d's line would follow an equal one and is dropped.
  morvek_lineedit_history_add(d.get(), "x");
  ASSERT_EQ(morvek_lineedit_history_save(c.get()), 0);
  ASSERT_EQ(morvek_lineedit_history_save(d.get()), 0);
  EXPECT_EQ(file(), "old1\nold2\nfrom a\nfrom b\nold2\nx\n");
}

TEST_F(HistoryFile, SlashCommandsThatSetASecretAreNotStored) {
  struct row {
    const char *line;
    bool secret;
  };
  // The command must open the line, though leading blanks and tabs or several blanks between words
  // are accepted. Near misses such as "/configure", "envx" and "/mcpenv" show that whole words are
  // compared. "/mcp env" counts as secret even without a value, while "/config set" depends on the
  // key.
  static const row s_rows[] = {
      {"/config set api_key sk-123", true},
      {"  /config   set\tapi_key=sk-123", true},
      {"/config set model gpt-x", false},
      {"/config get api_key", false},
      {"/config set", false},
      {"please /config set api_key x", false},
      {"/configure set api_key x", false},
      {"/mcp env srv TOKEN=sk-123", true},
      {"/mcp env srv FOO=bar", true},
      {"/mcp env srv GITHUB_TOKEN", true},
      {"  /mcp\tenv", true},
      {"/mcp envx srv A=b", false},
      {"/mcp list", false},
      {"/mcpenv srv A=b", false},
  };
  Editor ed = editor();
  for (const row &r : s_rows) {
    EXPECT_EQ(morvek_lineedit_history_is_secret(r.line), r.secret ? 1 : 0) << r.line;
    // Secret and plain rows are both added. The text "sk-123" occurs in secret rows alone, so
    // finding it in the list would mean that one was stored.
    morvek_lineedit_history_add(ed.get(), r.line);
  }
  for (const std::string &e : entries(ed.get())) EXPECT_EQ(e.find("sk-123"), std::string::npos) << e;
  // Nor one that an older file still holds.
  write_file("/config set api_key sk-old\n/mcp env srv A=sk-old\nkept\n");
  Editor old = editor();
  morvek_lineedit_history_load(old.get());
  EXPECT_EQ(entries(old.get()), (std::vector<std::string>{"kept"}));
  // The save merges with a file that still holds the two secret lines, and must leave them out of
  // what it writes.
  ASSERT_EQ(morvek_lineedit_history_save(old.get()), 0);
  EXPECT_EQ(file(), "kept\n");
}

TEST_F(HistoryFile, MissingFileLeavesTheListAlone) {
  Editor ed = editor();
  morvek_lineedit_history_add(ed.get(), "mine");
  // The file does not exist, which must not clear entries added before the load.
  morvek_lineedit_history_load(ed.get());
  EXPECT_EQ(entries(ed.get()), (std::vector<std::string>{"mine"}));
}

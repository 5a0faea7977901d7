// Edit tracking: path keys, touched files and owned paths from tool
// arguments, snapshot restore, and the file-change hook.
#include "agent/edit_track.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent/agent_options.h"
#include "agent/compact.h"
#include "agent/task_state.h"
#include "runtime/platform/fswatch.h"
#include "support/testkit.h"

namespace {

std::string cwd() {
  char b[4096];
  return getcwd(b, sizeof b) ? b : "";
}

TEST(PathKey, RelativeAbsoluteAndOutside) {
  std::string abs = cwd() + "/src/a.c";
  EXPECT_STREQ(morvek_path_key("./src/a.c"), "src/a.c");
  EXPECT_STREQ(morvek_path_key(abs.c_str()), "src/a.c");
  EXPECT_STREQ(morvek_path_key("././src/a.c"), "src/a.c");
  EXPECT_STREQ(morvek_path_key(cwd().c_str()), "");
  EXPECT_STREQ(morvek_path_key("/elsewhere/./x"), "/elsewhere/./x");
  EXPECT_STREQ(morvek_path_key("/./x"), "/x");
  EXPECT_STREQ(morvek_path_key(nullptr), "");
  std::string sibling = cwd() + "x/file";  // a directory whose name merely starts the same
  EXPECT_STREQ(morvek_path_key(sibling.c_str()), sibling.c_str());
}

TEST(OwnedPaths, DirectoryEntryCoversItsChildrenOnly) {
  morvek_owned_paths_t t{};
  t.generation = 1;
  ASSERT_EQ(morvek_owned_paths_add(&t, "build", "mkdir"), 0);
  EXPECT_STREQ(morvek_owned_paths_lookup(&t, "build/out/x.o"), "mkdir");
  EXPECT_STREQ(morvek_owned_paths_lookup(&t, "build"), "mkdir");
  EXPECT_EQ(morvek_owned_paths_lookup(&t, "buildx"), nullptr);
  EXPECT_EQ(morvek_owned_paths_lookup(&t, "buil"), nullptr);
  morvek_owned_paths_free(&t);
}

TEST(OwnedPaths, EntriesLiveForTheNextRoundOnly) {
  morvek_owned_paths_t t{};
  t.generation = 1;  // round 0 started
  morvek_owned_paths_note_tool(&t, "write_file", R"({"file_path":"./a.txt","content":"x"})");
  t.generation++;  // round 1
  morvek_owned_paths_expire(&t);
  EXPECT_STREQ(morvek_owned_paths_lookup(&t, "a.txt"), "write_file");
  t.generation++;  // round 2
  EXPECT_EQ(morvek_owned_paths_lookup(&t, "a.txt"), nullptr);
  morvek_owned_paths_expire(&t);
  EXPECT_EQ(t.count, 0u);
  morvek_owned_paths_free(&t);
}

struct OwnCase {
  const char *tool, *args;
  std::vector<std::string> owned, not_owned;
};

TEST(OwnedPaths, ArgumentsOfEachWriter) {
  const OwnCase cases[] = {
      {"move_file", R"({"source":"a","destination":"b"})", {"a", "b"}, {}},
      {"copy_file", R"({"source":"a","destination":"b"})", {"b"}, {"a"}},
      {"symlink", R"({"target":"t","link_path":"l"})", {"l"}, {"t"}},
      {"edit_files", R"({"edits":[{"file_path":"e1"},{"path":"e2"}]})", {"e1", "e2"}, {}},
      {"apply_context_patch", "{\"patch\":\"*** Begin Patch\\n*** Update File: src/m.c  \\r\\n*** Add File: n.c\\n\"}",
       {"src/m.c", "n.c"}, {}},
      {"apply_unified_diff", "{\"patch\":\"--- a/src/x.c\\n+++ b/src/x.c\\n@@ -1 +1 @@\\n-a\\n+b\\n\"}", {"src/x.c"},
       {"b/src/x.c"}},
      // No slash to strip: nothing is owned.
      {"apply_unified_diff", "{\"patch\":\"--- x.c\\n+++ x.c\\n@@ -1 +1 @@\\n-a\\n+b\\n\"}", {}, {"x.c"}},
      {"apply_unified_diff", "{\"strip\":0,\"patch\":\"--- x.c\\n+++ y.c\\n\"}", {"y.c"}, {}},
      // A content line that looks like a header inside a hunk is content.
      {"apply_unified_diff",
       "{\"patch\":\"--- a/f\\n+++ b/f\\n@@ -1,2 +1,2 @@\\n--- a/evil\\n++++ b/evil\\n\"}",
       {"f"},
       {"evil"}},
      {"apply_unified_diff", "{\"patch\":\"--- a/f\\n+++ /dev/null\\n\"}", {}, {"/dev/null"}},
      {"read_file", R"({"file_path":"r"})", {}, {"r"}},
  };
  for (const OwnCase &c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    morvek_owned_paths_t t{};
    morvek_owned_paths_note_tool(&t, c.tool, c.args);
    for (auto &p : c.owned) EXPECT_STREQ(morvek_owned_paths_lookup(&t, p.c_str()), c.tool) << p;
    for (auto &p : c.not_owned) EXPECT_EQ(morvek_owned_paths_lookup(&t, p.c_str()), nullptr) << p;
    morvek_owned_paths_free(&t);
  }
}

const morvek_conv_touched_file_t *find(const morvek_conv_t *c, const char *path) {
  size_t n = 0;
  const morvek_conv_touched_file_t *t = morvek_conv_touched_files(c, &n);
  for (size_t i = 0; i < n; i++)
    if (strcmp(t[i].path, path) == 0) return &t[i];
  return nullptr;
}

TEST(Touched, FamiliesAndSpecialArguments) {
  morvek_conv_t *c = morvek_conv_new();
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_touched_note_tool(c, "copy_file", R"({"source":"src.txt","destination":"dst.txt"})", a.get());
  morvek_touched_note_tool(c, "read_file", R"({"file_path":"r.txt"})", a.get());
  morvek_touched_note_tool(c, "glob", R"({"path":"dir"})", a.get());
  morvek_touched_note_tool(c, "apply_unified_diff", "{\"patch\":\"--- x.c\\n+++ x.c\\n\"}", a.get());
  morvek_touched_note_tool(c, "write_file", R"({"file_path":"/dev/null"})", a.get());
  morvek_touched_note_tool(c, "bash", R"({"command":"ls","path":"nope"})", a.get());
  ASSERT_NE(find(c, "src.txt"), nullptr);
  EXPECT_TRUE(find(c, "src.txt")->read);
  EXPECT_FALSE(find(c, "src.txt")->modified);
  ASSERT_NE(find(c, "dst.txt"), nullptr);
  EXPECT_TRUE(find(c, "dst.txt")->modified);
  EXPECT_TRUE(morvek_touched_is_read_only(find(c, "r.txt")));
  EXPECT_TRUE(morvek_touched_is_inspected_only(find(c, "dir")));
  ASSERT_NE(find(c, "x.c"), nullptr);  // recorded although nothing is owned
  EXPECT_TRUE(find(c, "x.c")->modified);
  EXPECT_EQ(find(c, "/dev/null"), nullptr);
  EXPECT_EQ(find(c, "nope"), nullptr);
  morvek_conv_free(c);
}

TEST(Touched, WriterFamily) {
  for (const char *w : {"write_file", "edit_file", "multi_edit", "edit_files", "delete_file", "move_file", "copy_file",
                        "mkdir", "apply_context_patch", "apply_unified_diff", "chmod", "symlink"})
    EXPECT_EQ(morvek_tool_is_writer(w), 1) << w;
  EXPECT_EQ(morvek_tool_is_writer("read_file"), 0);
  EXPECT_EQ(morvek_tool_is_writer("bash"), 0);
}

TEST(Snapshots, RestoresFilesAndSkipsCredentials) {
  testkit::TempDir dir;
  std::string plain = dir.file("main.c"), secret = dir.file("server.pem"), empty = dir.file("empty.c");
  testkit::write_file(plain, "int main(void) { return 0; }\n");
  testkit::write_file(secret, "-----BEGIN PRIVATE KEY-----\n");
  testkit::write_file(empty, "");
  morvek_conv_t *c = morvek_conv_new();
  morvek_conv_touch_file(c, secret.c_str(), 1, 0, 0);
  morvek_conv_touch_file(c, plain.c_str(), 1, 0, 0);
  morvek_conv_touch_file(c, empty.c_str(), 1, 0, 0);
  morvek_conv_touch_file(c, dir.path().c_str(), 1, 0, 0);  // not a regular file
  size_t n = 0;
  const morvek_conv_touched_file_t *t = morvek_conv_touched_files(c, &n);
  std::vector<morvek_conv_touched_file_t> copy(t, t + n);
  EXPECT_EQ(morvek_compact_restore_snapshots(c, nullptr, nullptr, copy.data(), copy.size(), 5, morvek_touched_is_modified),
            1);
  ASSERT_EQ(morvek_conv_count(c), 1u);
  EXPECT_EQ(std::string(morvek_conv_message(c, 0)->content),
            "[restored file snapshot: " + plain + "]\n```\nint main(void) { return 0; }\n\n```");
  morvek_conv_free(c);
}

// A binary file is never restored into the conversation: a NUL byte or
// bytes that are not UTF-8 in its first 8 KiB; a character cut by that
// boundary is still text.
TEST(Snapshots, BinaryFilesAreSkippedWithANote) {
  testkit::TempDir dir;
  std::string cut_char(8191, 'a');
  cut_char += "\xc3\xa9 tail";  // "é" spans the 8 KiB boundary
  std::string late_nul(9000, 'b');
  late_nul[8500] = '\0';
  struct {
    const char *name;
    std::string content;
    bool binary;
  } cases[] = {
      {"prog", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10) + "rest", true},
      {"latin1.txt", "caf\xe9 au lait\n", true},
      {"utf8.txt", "caf\xc3\xa9\n", false},
      {"cut.txt", cut_char, false},
      {"late_nul.txt", late_nul, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    testkit::write_file(path, c.content);
    morvek_conv_t *conv = morvek_conv_new();
    morvek_conv_touch_file(conv, path.c_str(), 1, 0, 0);
    size_t n = 0;
    const morvek_conv_touched_file_t *t = morvek_conv_touched_files(conv, &n);
    std::vector<morvek_conv_touched_file_t> copy(t, t + n);
    int restored = morvek_compact_restore_snapshots(conv, nullptr, nullptr, copy.data(), copy.size(), 5,
                                                    morvek_touched_is_modified);
    ASSERT_EQ(morvek_conv_count(conv), 1u);
    std::string msg = morvek_conv_message(conv, 0)->content;
    if (c.binary) {
      EXPECT_EQ(restored, 0);
      EXPECT_EQ(msg, "[restored file snapshot: " + path + "] skipped: binary file");
      EXPECT_TRUE(morvek_task_state_own_text(msg.c_str()));
    } else {
      EXPECT_EQ(restored, 1);
      EXPECT_EQ(msg.rfind("[restored file snapshot: " + path + "]\n```\n", 0), 0u);
    }
    morvek_conv_free(conv);
  }
}

TEST(FileChangeHook, RunsOnlyWithEventsAndAdvancesTheCursor) {
  testkit::TempDir dir;
  std::string marker = dir.file("hook.out");
  morvek_fswatch_t *w = morvek_fswatch_new(MORVEK_FSWATCH_POLLING);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(morvek_fswatch_add(w, dir.path().c_str(), MORVEK_FSWATCH_RECURSIVE), 0);
  morvek_agent_options_t o;
  morvek_agent_options_init(&o);
  std::string cmd = "cat > '" + marker + "'";
  o.hook_file_change = cmd.c_str();
  o.fswatch = w;
  uint64_t cursor = 0;
  morvek_arena_ptr a(morvek_arena_new(0));
  ASSERT_EQ(morvek_fswatch_poll(w, a.get(), 0, nullptr, nullptr, &cursor), 0);
  uint64_t before = cursor;
  morvek_turn_file_change_hook(&o, &cursor);
  EXPECT_FALSE((access(marker.c_str(), F_OK) == 0));
  EXPECT_GE(cursor, before);
  testkit::write_file(dir.file("new.txt"), "x");
  std::string payload;
  for (int i = 0; i < 50 && payload.empty(); i++) {
    morvek_turn_file_change_hook(&o, &cursor);
    if ((access(marker.c_str(), F_OK) == 0)) payload = testkit::read_file(marker);
    else usleep(100000);
  }
  EXPECT_NE(payload.find("\"events\":["), std::string::npos) << payload;
  EXPECT_NE(payload.find("new.txt"), std::string::npos) << payload;
  EXPECT_NE(payload.find("\"kind\":\"created\""), std::string::npos) << payload;
  morvek_fswatch_free(w);
}

}  // namespace

// Pieces of the language-server client that need no server, and the result
// formats of the tools over scripted replies: URIs, column conversion,
// languageId, the registry's rules, TextEdit application, the atomic
// writer, and rows, caps and markers of the query tools.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "ext/lsp.h"
#include "ext/lsp_kit.h"

using lspkit::Env;
using lspkit::jstr;

namespace {

// ---- URIs ---------------------------------------------------------------------------------

TEST(LspUri, EncodesEveryByteOutsideTheUnreservedSet) {
  // The last case also checks that a percent sign in the path is itself escaped, as %25. Without
  // that, decoding could not tell a literal percent from an escape. Escapes go byte by byte with
  // upper-case digits: the two bytes C3 A9 become %C3%A9, while slashes stay as they are.
  struct Case {
    const char *path, *uri;
  } cases[] = {
      {"/a/b.c", "file:///a/b.c"},
      {"/a b#c/f.c", "file:///a%20b%23c/f.c"},
      {"/x/\xC3\xA9.c", "file:///x/%C3%A9.c"},
      {"/p/a~b_c-d.e", "file:///p/a~b_c-d.e"},
      {"/100%?&=+", "file:///100%25%3F%26%3D%2B"},
  };
  // Decoded paths are allocated in this arena, so they stay valid until the test ends and are not
  // freed one by one.
  morvek_arena_ptr a(morvek_arena_new(0));
  for (const auto &c : cases) {
    char uri[MORVEK_LSP_URI_MAX];
    // A positive result means success. The assertion stops the test here, because the two checks
    // below would otherwise read an unfilled buffer.
    ASSERT_GT(morvek_lsp_uri_from_path(c.path, uri, sizeof uri), 0) << c.path;
    EXPECT_STREQ(uri, c.uri);
    EXPECT_STREQ(morvek_lsp_path_from_uri(a.get(), uri), c.path);
  }
  // Other encoders' forms decode to the same path; a bad escape stays.
  EXPECT_STREQ(morvek_lsp_path_from_uri(a.get(), "file:///x/%c3%a9.c"), "/x/\xC3\xA9.c");
  // "zz" is not hexadecimal and "%4" ends before its second digit, so both are copied as they
  // stand instead of making the decode fail.
  EXPECT_STREQ(morvek_lsp_path_from_uri(a.get(), "file:///a/%zz%4"), "/a/%zz%4");
  // Text without the file scheme comes back unchanged, so a plain path can pass through the
  // decoder.
  EXPECT_STREQ(morvek_lsp_path_from_uri(a.get(), "/plain"), "/plain");
  // The limit applies to the encoded form.
  std::string spaces = "/" + std::string(1400, ' ');
  // Each space grows to three bytes, so this path needs 7 + 1 + 4200 = 4208 characters, although
  // the raw path is only 1401 long. The unescaped one below needs 7 + 4001 = 4008 and must fit.
  // MORVEK_LSP_URI_MAX has to stay between these two for both checks to hold.
  char uri[MORVEK_LSP_URI_MAX];
  EXPECT_EQ(morvek_lsp_uri_from_path(spaces.c_str(), uri, sizeof uri), -1);
  std::string plain = "/" + std::string(4000, 'a');
  EXPECT_GT(morvek_lsp_uri_from_path(plain.c_str(), uri, sizeof uri), 0);
}

// ---- Columns --------------------------------------------------------------------------------

TEST(LspColumns, Utf8AndUtf16Agree) {
  // Characters of one, two, three and four bytes, then "b". They take 1, 1, 1, 2 and 1 UTF-16
  // units, which gives the offsets in the two arrays below: the four-byte character starts at byte
  // 6 and unit 3 and ends at byte 10 and unit 5. The literal is split before "b" because b is a
  // hex digit and would be read as part of \x80.
  const std::string line = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80" "b\n";
  const int bytes[] = {0, 1, 3, 6, 10, 11};
  const int units[] = {0, 1, 2, 3, 5, 6};
  // Both directions are checked at character boundaries only, where the mapping is exact. An
  // offset inside a character is a separate case at the end.
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(morvek_lsp_utf8_to_utf16(line.data(), line.size(), bytes[i]), units[i]) << i;
    EXPECT_EQ(morvek_lsp_utf16_to_utf8(line.data(), line.size(), units[i]), bytes[i]) << i;
  }
  // A byte that is not UTF-8 is one unit; past the line's end columns run on as bytes.
  const std::string bad = "a\xFF" "b\ncd";
  // Byte FF cannot start a UTF-8 sequence, so it counts as one byte and one unit, and column 2 is
  // the same in both encodings.
  EXPECT_EQ(morvek_lsp_utf8_to_utf16(bad.data(), bad.size(), 2), 2);
  EXPECT_EQ(morvek_lsp_utf16_to_utf8(bad.data(), bad.size(), 2), 2);
  // The newline is at offset 3. Its three preceding bytes give three units and the other three are
  // added one for one, so 6 maps to 6, even though "cd" belongs to the next line.
  EXPECT_EQ(morvek_lsp_utf8_to_utf16(bad.data(), bad.size(), 6), 6);
  EXPECT_EQ(morvek_lsp_utf16_to_utf8(bad.data(), bad.size(), 5), 5);
  // Half of a surrogate pair lands on the character's start.
  EXPECT_EQ(morvek_lsp_utf16_to_utf8(line.data(), line.size(), 4), 6);
}

// A path with no known extension falls back to "c", as /Makefile shows. The built-in table is
// matched with regard to case, so /a.PY gets the same fallback and not "python".
TEST(LspLanguageId, BuiltInTableAndUserExtensions) {
  struct Case {
    const char *path, *id;
  } cases[] = {
      {"/a.c", "c"},          {"/a.h", "c"},           {"/a.cc", "cpp"},          {"/a.cpp", "cpp"},
      {"/a.c++", "cpp"},      {"/a.hxx", "cpp"},       {"/a.h++", "cpp"},         {"/a.m", "objective-c"},
      {"/a.mm", "objective-cpp"}, {"/a.py", "python"}, {"/a.pyi", "python"},      {"/a.ts", "typescript"},
      {"/a.mts", "typescript"}, {"/a.cts", "typescript"}, {"/a.tsx", "typescriptreact"}, {"/a.js", "javascript"},
      {"/a.mjs", "javascript"}, {"/a.cjs", "javascript"}, {"/a.jsx", "javascriptreact"}, {"/a.go", "go"},
      {"/a.rs", "rust"},      {"/a.lua", "lua"},       {"/a.sh", "shellscript"},  {"/a.bash", "shellscript"},
      {"/a.bats", "shellscript"}, {"/a.yml", "yaml"},  {"/a.yaml", "yaml"},       {"/a.json", "json"},
      {"/a.jsonc", "jsonc"},  {"/Makefile", "c"},      {"/a.PY", "c"},
  };
  Env env;
  for (const auto &c : cases) EXPECT_STREQ(morvek_lsp_language_id(c.path), c.id) << c.path;
  // The id for a user server's file is the extension in lower case without its dot, not the
  // server's name: "zigls" is registered, but the answers are "zig" and "zon". Unlike the built-in
  // table, these extensions match in any case, both in the registration (.Zig) and in the path
  // (.ZIG).
  morvek_lsp_user_server_t u{"zigls", "zls", ".Zig,.zon", nullptr, nullptr};
  ASSERT_EQ(morvek_lsp_add_user_server(&u), 0);
  EXPECT_STREQ(morvek_lsp_language_id("/src/main.ZIG"), "zig");
  EXPECT_STREQ(morvek_lsp_language_id("/src/b.zon"), "zon");
}

// ---- Registry rules --------------------------------------------------------------------------

TEST(LspRegistry, DisabledNamesAndUserServers) {
  Env env;
  // Blanks and tabs around the commas are trimmed and names are compared without regard to case,
  // so " Clangd " disables clangd.
  morvek_lsp_set_disabled(" Clangd ,\tpyright ");
  EXPECT_TRUE(morvek_lsp_is_disabled("clangd"));
  EXPECT_TRUE(morvek_lsp_is_disabled("PYRIGHT"));
  EXPECT_FALSE(morvek_lsp_is_disabled("gopls"));
  // With clangd disabled no other server takes over .c files, so the lookup finds nothing and
  // callers must expect a null result.
  EXPECT_EQ(morvek_lsp_server_for_path("/x/a.c"), nullptr);
  morvek_lsp_user_server_t py{"mypy-ls", "pyls", ".py", nullptr, "--stdio"};
  ASSERT_EQ(morvek_lsp_add_user_server(&py), 0);
  // The user's server gets .py here only because pyright is disabled above.
  EXPECT_STREQ(morvek_lsp_server_name_for_path("/x/a.py"), "mypy-ls");
  morvek_lsp_set_disabled("");
  // Once pyright is enabled again it wins over the user's server for the same extension, although
  // that server is still registered. Built-in servers come first in the lookup.
  EXPECT_STREQ(morvek_lsp_server_name_for_path("/x/a.py"), "pyright");
  // A name may not repeat that of a built-in server, and the comparison ignores case, so GOPLS
  // collides with gopls.
  morvek_lsp_user_server_t clash{"GOPLS", "x", ".q", nullptr, nullptr};
  EXPECT_EQ(morvek_lsp_add_user_server(&clash), -22);
  // The extension list holds nothing but separators and blanks. A server that could never match a
  // file is refused with the same code as a name clash.
  morvek_lsp_user_server_t no_ext{"n", "x", " , ", nullptr, nullptr};
  EXPECT_EQ(morvek_lsp_add_user_server(&no_ext), -22);
  // Counting starts at 1 because mypy-ls already holds one place. The two refused servers took
  // none, otherwise the last additions would fail. Sharing the extension .u is allowed; only the
  // names must differ here.
  for (int i = 1; i < MORVEK_LSP_USERS; i++) {
    std::string name = "u" + std::to_string(i);
    morvek_lsp_user_server_t s{name.c_str(), "x", ".u", nullptr, nullptr};
    EXPECT_EQ(morvek_lsp_add_user_server(&s), 0) << i;
  }
  morvek_lsp_user_server_t extra{"u99", "x", ".u", nullptr, nullptr};
  // The table is full at MORVEK_LSP_USERS entries. One more gets -12, a different code from the
  // -22 for invalid input.
  EXPECT_EQ(morvek_lsp_add_user_server(&extra), -12);
}

TEST(LspRegistry, UserServersFromTheConfigurationFile) {
  Env env;
  std::string cfg = env.home() + "/.config/morvek/config";
  testkit::run_shell("mkdir -p " + testkit::shell_quote(env.home() + "/.config/morvek"));
  // Two of the sections are usable. "half" has no extensions and is passed over, and "[other]"
  // lies outside lsp.servers, so its keys must not leak into the section before it. Indentation
  // and blanks around the equals sign vary on purpose.
  testkit::write_file(cfg,
                      "model = x\n[lsp.servers.zig]\n  cmd = zls\nextensions = .zig, .zon\nroot_markers = build.zig\n"
                      "[lsp.servers.half]\ncmd = half\n# no extensions\n[other]\ncmd = no\nextensions = .no\n"
                      "[lsp.servers.last]\ncmd=last-ls\nextensions=.last\nargs = --stdio,--x\n");
  // The mode is set explicitly because the loader looks at it: a umask that left the file writable
  // for others would make the first load return 0.
  chmod(cfg.c_str(), 0600);
  EXPECT_EQ(morvek_lsp_load_user_servers(nullptr), 2);  // the account's own configuration path
  // The part of the section title after "lsp.servers." becomes the server's name.
  EXPECT_STREQ(morvek_lsp_server_name_for_path("/a/b.zon"), "zig");
  EXPECT_STREQ(morvek_lsp_server_name_for_path("/a/b.last"), "last");
  EXPECT_EQ(morvek_lsp_server_for_path("/a/b.no"), nullptr);
  // A file others may write is not read: no planted command runs.
  morvek_lsp_shutdown();
  chmod(cfg.c_str(), 0666);
  EXPECT_EQ(morvek_lsp_load_user_servers(cfg.c_str()), 0);
  EXPECT_EQ(morvek_lsp_server_for_path("/a/b.zon"), nullptr);
}

TEST(LspRegistry, PathSearchRootsAndClangdArguments) {
  Env env;
  // This folder stays empty. It gives PATH a real entry in which here-ls cannot be found.
  std::string bin = env.project() + "/tools";
  mkdir(bin.c_str(), 0755);
  testkit::write_file(env.project() + "/here-ls", "#!/bin/sh\n");
  chmod((env.project() + "/here-ls").c_str(), 0755);
  // The double colon leaves an empty entry in the middle of the list. here-ls lies in the project
  // folder, so this check relies on that folder being the working directory.
  setenv("PATH", (bin + "::/nonexistent").c_str(), 1);
  EXPECT_TRUE(morvek_lsp_which("here-ls"));  // the empty entry is the working folder
  setenv("PATH", bin.c_str(), 1);
  // Without the empty entry the working directory is not searched, although here-ls is still there
  // and executable.
  EXPECT_FALSE(morvek_lsp_which("here-ls"));
  std::string abc = env.root() + "/a/b/c";
  // mkdir makes one level at a time, so the parents have to come first in the list.
  for (const char *d : {"/a", "/a/b", "/a/b/c"}) mkdir((env.root() + d).c_str(), 0755);
  testkit::write_file(env.root() + "/a/go.mod", "module a\n");
  // Marker lists end with a null pointer; the search gets no count.
  const char *const go[] = {"go.mod", nullptr};
  const char *const none[] = {"no.such", nullptr};
  char out[4096];
  // The search starts in a/b/c and climbs. The marker is two levels up, so the root is a.
  ASSERT_EQ(morvek_lsp_find_root(abc.c_str(), go, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), env.root() + "/a");
  // When no folder on the way up holds a marker, the call still succeeds and gives back the
  // starting folder. This needs "no.such" to be absent above the test's root as well.
  ASSERT_EQ(morvek_lsp_find_root(abc.c_str(), none, out, sizeof out), 0);
  EXPECT_EQ(std::string(out), abc);
  EXPECT_EQ(morvek_lsp_find_root("", go, out, sizeof out), -1);
  // The builder appends from index 1 and leaves argv[0] to the caller. It returns the new total:
  // one existing entry and two flags make 3.
  char *argv[8] = {};
  char scratch[4200];
  // The value is accepted with a capital letter.
  setenv("MORVEK_LSP_BACKGROUND_INDEX", "Yes", 1);
  int n = morvek_lsp_argv_clangd(argv, 1, 8, scratch, sizeof scratch);
  ASSERT_EQ(n, 3);
  EXPECT_STREQ(argv[1], "--background-index=true");
  EXPECT_STREQ(argv[2], "--log=error");
  unsetenv("MORVEK_LSP_BACKGROUND_INDEX");
  mkdir((env.project() + "/build").c_str(), 0755);
  testkit::write_file(env.project() + "/build/compile_commands.json", "[]");
  // The variable is now unset and a compile_commands.json lies in the build folder. Indexing still
  // comes out as true, and the found folder adds a fourth argument with its full path.
  n = morvek_lsp_argv_clangd(argv, 1, 8, scratch, sizeof scratch);
  ASSERT_EQ(n, 4);
  EXPECT_STREQ(argv[1], "--background-index=true");
  EXPECT_EQ(std::string(argv[3]), "--compile-commands-dir=" + env.project() + "/build");
}

// ---- Edits ---------------------------------------------------------------------------------------

std::string apply(const std::string &text, const std::string &edits_json, int utf16 = 0) {
  // Runs the steps in the order an edit tool needs them: parse the JSON, index the line starts,
  // turn line and column pairs into byte ranges, then splice. Each step that can fail returns its
  // own word in parentheses, so a table row can say where bad input must be stopped.
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *edits = nullptr;
  if (morvek_json_parse(edits_json.c_str(), 0, a.get(), &edits) != 0) return "(json)";
  size_t n = 0;
  size_t *starts = morvek_lsp_line_starts(text.data(), text.size(), &n);
  // Room for eight edits, which is more than any row in the table below uses.
  morvek_lsp_range_edit_t ranges[8];
  int k = morvek_lsp_edits_to_ranges(edits, text.data(), starts, n, text.size(), utf16, ranges, 8);
  // Released before the result is checked, so the early return below does not leak it. The ranges
  // no longer need the line starts.
  free(starts);
  if (k < 0) return "(ranges)";
  size_t len = 0;
  // The new text lives in the arena, which goes away on return. It is therefore copied into a
  // string, by length and not up to a NUL.
  char *out = morvek_lsp_apply_ranges(a.get(), text.data(), text.size(), ranges, (size_t)k, &len);
  return out ? std::string(out, len) : "(apply)";
}

// Builds one LSP TextEdit. Lines and characters count from zero and the end is exclusive, so (1,
// 4, 1, 5) covers exactly one character. Equal start and end make an insertion.
std::string edit(int l0, int c0, int l1, int c1, const char *text) {
  return "{\"range\":{\"start\":{\"line\":" + std::to_string(l0) + ",\"character\":" + std::to_string(c0) +
         "},\"end\":{\"line\":" + std::to_string(l1) + ",\"character\":" + std::to_string(c1) + "}},\"newText\":" +
         jstr(text) + "}";
}

// An end past the last line is moved to the end of the text, so "two" and its newline both go.
// Inserts at one offset keep the order of the array: 1, then 2. Overlapping edits convert well one
// by one and fail only when applied, while a reversed or negative range fails earlier. In the
// UTF-16 row, unit 3 is byte 6: one unit for the two-byte character and two for the four-byte one.
TEST(LspEdits, TextEditsAppliedToBytes) {
  struct Case {
    const char *name;
    std::string text, edits;
    int utf16;
    std::string want;
  } cases[] = {
      {"replace", "int a;\nint b;\n", "[" + edit(1, 4, 1, 5, "zz") + "]", 0, "int a;\nint zz;\n"},
      {"end beyond last line", "one\ntwo\n", "[" + edit(1, 0, 9, 0, "x") + "]", 0, "one\nx"},
      {"two inserts at one offset", "ab", "[" + edit(0, 1, 0, 1, "1") + "," + edit(0, 1, 0, 1, "2") + "]", 0, "a12b"},
      {"overlap", "abcdef", "[" + edit(0, 0, 0, 3, "x") + "," + edit(0, 2, 0, 4, "y") + "]", 0, "(apply)"},
      {"end before start", "abc", "[" + edit(0, 2, 0, 1, "x") + "]", 0, "(ranges)"},
      {"negative", "abc", "[" + edit(0, -1, 0, 1, "x") + "]", 0, "(ranges)"},
      {"no newText", "abc", "[{\"range\":{\"start\":{\"line\":0,\"character\":0},\"end\":{\"line\":0,\"character\":1}}}]",
       0, "(ranges)"},
      {"utf16 units", "\xC3\xA9\xF0\x9F\x98\x80x = 1\n", "[" + edit(0, 3, 0, 4, "yy") + "]", 1,
       "\xC3\xA9\xF0\x9F\x98\x80yy = 1\n"},
      {"utf8 bytes", "\xC3\xA9x\n", "[" + edit(0, 2, 0, 3, "y") + "]", 0, "\xC3\xA9y\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(apply(c.text, c.edits, c.utf16), c.want) << c.name;
}

TEST(LspEdits, AtomicWriteKeepsTheTargetsMode) {
  Env env;
  morvek_arena_ptr a(morvek_arena_new(0));
  std::string kept = env.file("kept.c", "old\n");
  // A mode other than the 0644 that new files get, so the check can tell a kept mode from the
  // default.
  chmod(kept.c_str(), 0600);
  const char *msg = nullptr;
  ASSERT_EQ(morvek_lsp_write_file_atomic(a.get(), kept.c_str(), "new\n", 4, &msg), 0);
  struct stat st;
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testkit::read_file(kept), "new\n");
  std::string fresh = env.project() + "/fresh.c";
  // Zero bytes are valid content: the file is created empty and not refused.
  ASSERT_EQ(morvek_lsp_write_file_atomic(a.get(), fresh.c_str(), "", 0, &msg), 0);
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // mkstemp creates files with mode 0600, so 0644 shows that the writer sets the mode of a new
  // file itself.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  std::string missing = env.project() + "/no/such/dir/x.c";
  EXPECT_EQ(morvek_lsp_write_file_atomic(a.get(), missing.c_str(), "x", 1, &msg), -1);
  ASSERT_NE(msg, nullptr);
  // The message names the file the caller asked for, not the temporary name, and ends with the
  // system's error text.
  EXPECT_EQ(std::string(msg), "lsp write: mkstemp(" + missing + "): No such file or directory");
  // The -A option also lists hidden names, so a temporary file left behind by the writes above
  // would show up here.
  auto left = testkit::run_shell("ls -A " + testkit::shell_quote(env.project()));
  EXPECT_EQ(left.out, "fresh.c\nkept.c\n");
}

// ---- Result rows, caps and markers over scripted replies --------------------------------------------

struct RowCase {
  // Also serves as the test's name once other characters are turned into underscores, so names
  // must still differ after that change.
  const char *name;
  const char *method;  // answered with `result`
  // The word ERROR in place of JSON makes the fake answer the method with an error object.
  std::string result;  // FILE stands for the file's URI
  const char *tool;
  std::string args;    // PATH stands for the file's path
  int rc;
  std::string want;    // PATH as above
};

const std::string kStart = "{\"start\":{\"line\":1,\"character\":2},\"end\":{\"line\":1,\"character\":3}}";

// A reply of n flat symbols named s0, s1 and so on, all at the same place. Asking for more of them
// than a tool's cap is how the cut-off cases are made.
std::string rows(int n) {
  std::string s = "[";
  for (int i = 0; i < n; i++)
    s += std::string(i ? "," : "") + "{\"name\":\"s" + std::to_string(i) +
         "\",\"kind\":12,\"location\":{\"uri\":\"FILE\",\"range\":" + kStart + "}}";
  return s + "]";
}

// The rows a tool prints for the first n symbols of rows(). Name, kind and position must change in
// both functions together.
std::string want_rows(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "PATH\t2\t3\t12\ts" + std::to_string(i) + "\n";
  return s;
}

// Entries lacking what a row needs are dropped: a link without a selection range, a symbol without
// a range, an action without a title. A max_results of 501 is out of range and gives 100, not the
// nearest limit. Two symbols under a cap of 2 get no marker, three do. The workspace marker
// follows a blank line and has no newline at its end; the document one is the reverse. Messages
// for empty results repeat the position as given, from zero, unlike the rows.
const RowCase kRowCases[] = {
    {"definition as one Location", "textDocument/definition", "{\"uri\":\"FILE\",\"range\":" + kStart + "}",
     "lsp_definition", "{\"path\":\"PATH\",\"line\":0,\"character\":0}", 0, "PATH:2:3\n"},
    {"LocationLink target selection", "textDocument/implementation",
     "[{\"targetUri\":\"FILE\",\"targetRange\":{\"start\":{\"line\":0,\"character\":0}},\"targetSelectionRange\":" +
         kStart + "},{\"targetUri\":\"FILE\"}]",
     "lsp_implementation", "{\"path\":\"PATH\",\"line\":0,\"character\":0}", 0, "PATH:2:3\n"},
    {"no type definition", "textDocument/typeDefinition", "null", "lsp_type_definition",
     "{\"path\":\"PATH\",\"line\":0,\"character\":0}", 0, "(no type definition)"},
    {"workspace symbols skip other URIs", "workspace/symbol",
     "[{\"name\":\"keep\",\"kind\":12,\"location\":{\"uri\":\"FILE\",\"range\":" + kStart +
         "}},{\"name\":\"drop\",\"kind\":12,\"location\":{\"uri\":\"untitled:x\",\"range\":" + kStart +
         "}},{\"name\":\"newer\",\"location\":{\"uri\":\"FILE\"}}]",
     "lsp_workspace_symbol", "{\"query\":\"kee\"}", 0, "[lsp_workspace_symbol] query=kee rows=100\nPATH\t2\t3\t12\tkeep\n"},
    {"workspace symbol cap out of range", "workspace/symbol", rows(3), "lsp_workspace_symbol",
     "{\"query\":\"s\",\"max_results\":501}", 0, "[lsp_workspace_symbol] query=s rows=100\n" + want_rows(3)},
    {"workspace symbol rows dropped", "workspace/symbol", rows(3), "lsp_workspace_symbol",
     "{\"query\":\"s\",\"max_results\":2}", 0,
     "[lsp_workspace_symbol] query=s rows=2\n" + want_rows(2) +
         "\n[morvek-truncated: kind=results captured=2 total=unknown hint=\"raise max_results or narrow the query\"]"},
    {"document symbols tree, children after parent", "textDocument/documentSymbol",
     "[{\"name\":\"outer\",\"kind\":23,\"range\":" + kStart + ",\"selectionRange\":" + kStart +
         ",\"children\":[{\"name\":\"inner\",\"kind\":8,\"range\":" + kStart + "}]},{\"name\":\"next\",\"kind\":12,"
         "\"selectionRange\":" + kStart + "}]",
     "lsp_document_symbols", "{\"path\":\"PATH\"}", 0, "PATH\t2\t3\t23\touter\nPATH\t2\t3\t8\tinner\nPATH\t2\t3\t12\tnext\n"},
    {"document symbols exactly the cap", "textDocument/documentSymbol", rows(2), "lsp_document_symbols",
     "{\"path\":\"PATH\",\"max_results\":2}", 0, want_rows(2)},
    {"document symbols over the cap", "textDocument/documentSymbol", rows(3), "lsp_document_symbols",
     "{\"path\":\"PATH\",\"max_results\":2}", 0,
     want_rows(2) + "[morvek-truncated: kind=results captured=2 total=unknown hint=\"raise max_results or narrow scope "
                    "to a different file\"]\n"},
    {"no document symbols", "textDocument/documentSymbol", "[]", "lsp_document_symbols", "{\"path\":\"PATH\"}", 0,
     "lsp_document_symbols: (no symbols in PATH)"},
    {"code action without kind", "textDocument/codeAction",
     "[{\"title\":\"Fix it\",\"kind\":\"quickfix\"},{\"title\":\"Plain\"},{\"kind\":\"x\"}]", "lsp_code_actions",
     "{\"path\":\"PATH\",\"line\":0,\"character\":1}", 0, "quickfix\tFix it\n\tPlain\n"},
    {"no code actions", "textDocument/codeAction", "null", "lsp_code_actions",
     "{\"path\":\"PATH\",\"line\":0,\"character\":1}", 0, "lsp_code_actions: (no actions at PATH:0:1)"},
    {"call hierarchy outgoing", "textDocument/prepareCallHierarchy",
     "[{\"name\":\"f\",\"kind\":12,\"uri\":\"FILE\",\"range\":" + kStart + ",\"selectionRange\":" + kStart +
         ",\"data\":7}]",
     "lsp_call_hierarchy", "{\"path\":\"PATH\",\"line\":0,\"character\":1}", 0, "PATH\t2\t3\t12\tcallee\n"},
    {"call hierarchy prepare error", "textDocument/prepareCallHierarchy", "ERROR", "lsp_call_hierarchy",
     "{\"path\":\"PATH\",\"line\":0,\"character\":1,\"direction\":\"incoming\"}", 0,
     "lsp_call_hierarchy: (no incoming calls at PATH:0:1)"},
};

class LspRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(LspRows, ToolTextFromTheReply) {
  const RowCase &c = GetParam();
  Env env;
  std::string path = env.file("r.c", "int a;\nint bc;\n");
  char uri[MORVEK_LSP_URI_MAX];
  morvek_lsp_uri_from_path(path.c_str(), uri, sizeof uri);
  auto subst = lspkit::replace_all;
  // -32601 is the JSON-RPC code for an unknown method. The prepare error case shows that the tool
  // reports this as an empty result with rc 0 and not as a failure.
  std::string behaviour = c.result == "ERROR" ? "{\"error\":{\"code\":-32601,\"message\":\"no\"}}"
                                              : "{\"result\":" + subst(c.result, "FILE", uri) + "}";
  std::string methods = "\"" + std::string(c.method) + "\":" + behaviour;
  // Scripted in all cases, though only a call hierarchy that got an item asks for it. The "callee"
  // in that row comes from here and not from the table.
  methods += ",\"callHierarchy/outgoingCalls\":{\"result\":[{\"to\":{\"name\":\"callee\",\"kind\":12,\"uri\":\"" +
             std::string(uri) + "\",\"range\":" + kStart + ",\"selectionRange\":" + kStart + "}}]}";
  env.install_fake("{\"encoding\":\"utf-8\",\"log\":" + jstr(env.log_path()) + ",\"methods\":{" + methods + "}}");
  ASSERT_EQ(env.start(), 0);
  std::string out;
  // The path is put into the JSON arguments without escaping, so the test folder's name must hold
  // no quotes or backslashes.
  EXPECT_EQ(env.handler(c.tool, subst(c.args, "PATH", path), &out), c.rc);
  EXPECT_EQ(out, subst(c.want, "PATH", path));
  // The scripted item carries "data":7 for this check. The error case is left out because it has
  // no item to send back.
  if (strcmp(c.method, "textDocument/prepareCallHierarchy") == 0 && c.result != "ERROR") {
    // The item goes back rebuilt, without members such as "data".
    EXPECT_EQ(env.count_in_log("\"data\""), 0);
    // One prepared item leads to exactly one follow-up request.
    EXPECT_EQ(env.count_in_log("callHierarchy/outgoingCalls"), 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LspRows, ::testing::ValuesIn(kRowCases), [](const auto &info) {
  std::string n = info.param.name;
  // Test names may hold only letters, digits and underscores. The cast matters because isalnum is
  // undefined for negative char values.
  for (char &ch : n)
    if (!isalnum((unsigned char)ch)) ch = '_';
  return n;
});

TEST(LspEditTools, PolicyRefusalWritesNothingAndDryRunsChangeNothing) {
  Env env;
  std::string ok = env.file("ok.c", "int a;\n");
  // The second file of the rename. The edit policy refuses this path, while ok.c would be allowed.
  std::string cfg = env.home() + "/.config/morvek/config";
  testkit::run_shell("mkdir -p " + testkit::shell_quote(env.home() + "/.config/morvek"));
  testkit::write_file(cfg, "a\n");
  char u1[MORVEK_LSP_URI_MAX], u2[MORVEK_LSP_URI_MAX];
  morvek_lsp_uri_from_path(ok.c_str(), u1, sizeof u1);
  morvek_lsp_uri_from_path(cfg.c_str(), u2, sizeof u2);
  // Replaces the first character of a file by "b". Both files would change visibly if the edit
  // were applied: "int a;" would become "bnt a;".
  std::string e = "[{\"range\":{\"start\":{\"line\":0,\"character\":0},\"end\":{\"line\":0,\"character\":1}},\"newText\":\"b\"}]";
  // One rename reply touches both files, with the allowed one first. The formatting reply widens
  // the blank at column 3 to two, and the code action carries a command but no edit.
  env.install_fake("{\"encoding\":\"utf-8\",\"methods\":{\"textDocument/rename\":{\"result\":{\"changes\":{\"" +
                   std::string(u1) + "\":" + e + ",\"" + u2 + "\":" + e + "}}},\"textDocument/formatting\":{\"result\":"
                   "[{\"range\":{\"start\":{\"line\":0,\"character\":3},\"end\":{\"line\":0,\"character\":4}},"
                   "\"newText\":\"  \"}]},\"textDocument/codeAction\":{\"result\":[{\"title\":\"Cmd\",\"command\":"
                   "{\"command\":\"x\"}}]}}}");
  ASSERT_EQ(env.start(), 0);
  std::string out;
  EXPECT_EQ(env.handler("lsp_rename", "{\"path\":" + jstr(ok) + ",\"line\":0,\"character\":4,\"new_name\":\"b\"}", &out),
            MORVEK_TOOLS_DENY);
  // Position 0 means that the text starts with the tool and the refused file, so the user learns
  // which of the two stopped the rename.
  EXPECT_EQ(out.find("lsp_rename: " + cfg + ": "), 0u) << out;
  EXPECT_NE(out.find("(no files written)"), std::string::npos) << out;
  // The allowed file is unchanged too: one refused target stops the whole rename before the first
  // write.
  EXPECT_EQ(testkit::read_file(ok), "int a;\n");
  EXPECT_EQ(testkit::read_file(cfg), "a\n");
  EXPECT_EQ(env.handler("lsp_format", "{\"path\":" + jstr(ok) + ",\"dry_run\":true}", &out), 0);
  // One blank becomes two, so 7 bytes turn into 8. The escaped bytes are the UTF-8 form of the
  // arrow.
  EXPECT_EQ(out, "[dry_run] lsp_format: " + ok + " would rewrite (7 \xE2\x86\x92 8 bytes)");
  EXPECT_EQ(testkit::read_file(ok), "int a;\n");
  // The same scripted reply without dry_run, to show that the preview above held back a real
  // change.
  EXPECT_EQ(env.handler("lsp_format", "{\"path\":" + jstr(ok) + "}", &out), 0);
  EXPECT_EQ(out, "lsp_format: " + ok + " rewritten (7 \xE2\x86\x92 8 bytes)");
  EXPECT_EQ(testkit::read_file(ok), "int  a;\n");
  // The action is found by its title, but it only names a command, so there is no edit to apply
  // and the call fails.
  EXPECT_EQ(env.handler("lsp_apply_code_action", "{\"path\":" + jstr(ok) + ",\"line\":0,\"character\":0,\"title\":\"Cmd\"}",
                        &out),
            -1);
  EXPECT_NE(out.find("(rc=-1371)"), std::string::npos) << out;
}

TEST(LspWorkspaceDiagnostics, CapStopsAfterTheFileThatReachedIt) {
  Env env;
  // The fake publishes this one diagnostic for each file it is given. The range has no end; the
  // start is enough for the printed 1:1.
  env.install_fake("{\"encoding\":\"utf-8\",\"publish\":[{\"range\":{\"start\":{\"line\":0,\"character\":0}},"
                   "\"severity\":1,\"message\":\"m\"}]}");
  ASSERT_EQ(env.start(), 0);
  std::string a = env.file("a.c", "x\n"), b = env.file("b.c", "y\n");
  std::string out;
  // The first file's block alone passes the limit of one line. It is still printed whole, b.c is
  // left out, and the marker reports 2 captured: the limit decides whether another file follows
  // and does not cut inside one.
  ASSERT_EQ(env.handler("lsp_workspace_diagnostics", "{\"paths\":[" + jstr(a) + "," + jstr(b) + "],\"max_lines\":1}", &out), 0);
  EXPECT_EQ(out, "=== " + a + " ===\nerror:1:1: m\n\n[morvek-truncated: kind=results captured=2 total=unknown "
                 "hint=\"raise max_lines or narrow the paths list\"]\n");
  // The number 7 is not a path and is skipped without an error. With no max_lines given, both
  // files fit under the default and no marker appears.
  ASSERT_EQ(env.handler("lsp_workspace_diagnostics", "{\"paths\":[" + jstr(a) + ",7," + jstr(b) + "]}", &out), 0);
  EXPECT_EQ(out, "=== " + a + " ===\nerror:1:1: m\n\n=== " + b + " ===\nerror:1:1: m\n\n");
}

}  // namespace

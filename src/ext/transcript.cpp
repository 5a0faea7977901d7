// Subagent transcript files: a fixed, line-per-member JSON layout written
// through the atomic writer and read back with the JSON parser. A file over
// 100 MiB is refused rather than read.
#include "ext/transcript.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "runtime/crypto/hmac.h"
#include "runtime/json/json.h"
#include "runtime/platform/atomic_file.h"
#include "runtime/platform/sys.h"
#include "tools/framework/tool.h"

namespace {

// Writes a subagent's conversation to a JSON file in the user's home and reads it back into a
// record backed by an arena. Saving and loading both go through path_of, which checks the id and
// creates the folder when needed. A save builds the complete text in memory before handing it to
// the writer; a load parses the file and fills the record as its last step. role_name and role_of
// are two directions of one numbering and have to change together.
constexpr long long kMaxFile = 104857600;

// A number outside 0 to 4 is written as "unknown", which role_of does not list, so such a message
// comes back as role 1 (user).
const char *role_name(int32_t role) {
  static const char *const s_roles[] = {"system", "user", "assistant", "tool", "developer"};
  return role >= 0 && role < 5 ? s_roles[role] : "unknown";
}

int32_t role_of(const char *name) {
  static const struct {
    const char *name;
    int32_t role;
  } s_names[] = {{"system", 0}, {"user", 1}, {"assistant", 2}, {"tool", 3}, {"developer", 4}};
  for (const auto &r : s_names)
    if (name && strcmp(name, r.name) == 0) return r.role;
  return 1;
}

// EEXIST is also reported when a plain file has the name, so stat confirms a directory. Just one
// level is made, and a folder that already exists keeps its mode.
int make_dir(const char *path) {
  if (mkdir(path, 0700) == 0 || errno == EEXIST) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
  }
  return -1;
}

// The value is escaped but indent and name are written as they are, so they must be plain
// literals. A NULL value is stored as "" and thus loads as an empty string, not as NULL.
void member(std::string &out, morvek_arena_t *arena, const char *indent, const char *name, const char *value,
            bool comma) {
  out += indent;
  out += '"';
  out += name;
  out += "\": \"";
  out += morvek_tools_json_escape(arena, value ? value : "");
  out += comma ? "\",\n" : "\"\n";
}

int path_of(const char *id, char *buf, size_t size) {
  char dir[1024];
  if (!morvek_transcript_id_valid(id) || morvek_transcript_dir(dir, sizeof dir) != 0) return -1;
  // A path that does not fit is refused, since a cut one would name a different file. This is also
  // what limits the id's length.
  int n = snprintf(buf, size, "%s/%s.json", dir, id);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

}  // namespace

morvek_transcript_t *morvek_transcript_new(morvek_arena_t *arena) {
  if (!arena) return nullptr;
  auto *t = static_cast<morvek_transcript_t *>(morvek_arena_alloc(arena, sizeof(morvek_transcript_t)));
  if (!t) return nullptr;
  memset(t, 0, sizeof *t);
  t->arena = arena;
  return t;
}

// With '/' and '.' excluded, an id cannot point outside the transcript folder.
bool morvek_transcript_id_valid(const char *id) {
  if (!id || !*id) return false;
  for (const char *p = id; *p; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int morvek_transcript_dir(char *buf, size_t size) {
  if (!buf || size == 0) return -1;
  // With no home there is no folder: a conversation never lands in the
  // working tree or a shared place.
  char home[MORVEK_SYS_PATH_MAX];
  if (morvek_sys_account_home(home, sizeof home) < 0) return -1;
  char base[512];
  int n = snprintf(base, sizeof base, "%s/.morvek", home);
  if (n < 1 || n > 511) return -1;
  // mkdir does not create parents, so the base folder has to be there before "subagents" is made
  // inside it.
  if (make_dir(base) != 0) return -1;
  n = snprintf(buf, size, "%s/subagents", base);
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return make_dir(buf);
}

int morvek_transcript_save(const morvek_conv_t *conv, morvek_arena_t *arena, const char *id, const char *prompt,
                           const char *summary) {
  char path[1200];
  if (!conv || !arena || path_of(id, path, sizeof path) != 0) return -1;
  size_t count = 0;
  const morvek_api_message_t *msgs = morvek_conv_export(conv, arena, &count);
  std::string out;
  out.reserve(4096);
  out += "{\n";
  member(out, arena, "  ", "subagent_id", id, true);
  member(out, arena, "  ", "prompt", prompt, true);
  member(out, arena, "  ", "summary", summary, true);
  out += "  \"messages\": [\n";
  for (size_t i = 0; i < count && msgs; i++) {
    out += "    {\n      \"role\": \"";
    out += role_name(msgs[i].role);
    out += "\",\n";
    member(out, arena, "      ", "content", msgs[i].content, false);
    // JSON allows no comma after the last element: with two messages, i = 0 gives 1 < 2 and a
    // comma, i = 1 gives none.
    out += i + 1 < count ? "    },\n" : "    }\n";
  }
  out += "  ]\n}\n";
  return morvek_file_write_atomic(path, out.data(), out.size(), 0) == 0 ? 0 : -1;
}

int morvek_transcript_load(morvek_transcript_t *t, const char *id) {
  char path[1200];
  if (!t || !t->arena || path_of(id, path, sizeof path) != 0) return -1;
  FILE *f = fopen(path, "rbe");
  if (!f) return -1;
  struct stat st;
  // The check uses the open handle, so it describes the very file that is read below, even if the
  // path is replaced meanwhile.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) {
    fclose(f);
    return -1;
  }
  size_t size = static_cast<size_t>(st.st_size);
  char *text = static_cast<char *>(morvek_arena_alloc(t->arena, size + 1));
  if (!text) {
    fclose(f);
    return -1;
  }
  size_t got = fread(text, 1, size, f);
  fclose(f);
  // A file that shrank after fstat gives a short read and is refused rather than parsed in part.
  if (got != size) return -1;
  text[size] = '\0';
  const morvek_json_value_t *root = nullptr;
  if (size == 0 || morvek_json_parse(text, size, t->arena, &root) != 0 || root->type != MORVEK_JSON_OBJECT) return -1;
  const morvek_json_value_t *msgs = morvek_json_object_get(root, "messages");
  if (!msgs || msgs->type != MORVEK_JSON_ARRAY) return -1;
  // A missing member and one that is not a string both give NULL. The pointer refers to the parsed
  // value and is not copied, so the record depends on its arena staying alive.
  auto str = [&](const morvek_json_value_t *obj, const char *key) -> const char * {
    const morvek_json_value_t *v = morvek_json_object_get(obj, key);
    return v && v->type == MORVEK_JSON_STRING ? v->string.str : nullptr;
  };
  size_t n = msgs->array.count;
  // An empty list still asks for one element, so that NULL can only mean a failed allocation.
  auto *items = static_cast<morvek_transcript_message_t *>(
      morvek_arena_alloc(t->arena, (n ? n : 1) * sizeof(morvek_transcript_message_t)));
  if (!items) return -1;
  for (size_t i = 0; i < n; i++) {
    const morvek_json_value_t *m = &msgs->array.items[i];
    // An item that is not an object is kept as a user message with empty content, so positions and
    // message_count still match the array.
    const char *content = m->type == MORVEK_JSON_OBJECT ? str(m, "content") : nullptr;
    items[i].role = role_of(m->type == MORVEK_JSON_OBJECT ? str(m, "role") : nullptr);
    items[i].content = content ? content : "";
  }
  // Nothing can fail from here on, so an unsuccessful load leaves the record's earlier fields as
  // they were.
  t->id = str(root, "subagent_id");
  t->prompt = str(root, "prompt");
  t->summary = str(root, "summary");
  t->messages = items;
  t->message_count = n;
  return 0;
}

const char *morvek_transcript_new_id(morvek_arena_t *arena) {
  if (!arena) return nullptr;
  unsigned char b[16];
  if (morvek_rand_bytes(b, sizeof b) != 0) return nullptr;
  // The version goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xAB becomes 0x4B, and 0xFF becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 dashes and the terminator make 37 bytes.
  char *id = static_cast<char *>(morvek_arena_alloc(arena, 37));
  if (!id) return nullptr;
  static const char s_hex[] = "0123456789abcdef";
  size_t o = 0;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id[o++] = '-';
    id[o++] = s_hex[b[i] >> 4];
    id[o++] = s_hex[b[i] & 15];
  }
  id[o] = '\0';
  return id;
}

// Session files in the store folder. A save builds the whole file in memory
// and replaces the old one through the atomic writer (unique temporary, sync,
// rename), so a failure leaves the previous file intact; the lock beside it
// is taken once and held on one descriptor for as long as this process works
// on the session, so a second instance cannot overwrite its turns.
#include "agent/session_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "agent/conversation_internal.h"
#include "agent/task_state.h"
#include "runtime/core/startup_data.h"
#include "runtime/crypto/hmac.h"
#include "runtime/json/json.h"
#include "runtime/platform/atomic_file.h"
#include "runtime/platform/sys.h"
#include "runtime/text/utf8.h"

namespace {

// 50 MiB; the loader refuses a larger file before reading any of it.
constexpr off_t kMaxFile = 52428800;
// 7 days of 86400 seconds.
constexpr time_t kPruneAge = 604800;

// Indexed by the role number of a message, so the order must match those numbers. The loader
// compares against the same words, so changing one here would make saved messages of that role be
// ignored.
const char s_roles[][12] = {"system", "user", "assistant", "tool"};

// The folder, or the store when `dir` is NULL or empty; "" when unknown.
std::string folder(const char *dir) { return dir && *dir ? dir : morvek_sessions_dir(); }

// The suffix brings its own dot: ".jsonl" gives the session file and ".jsonl.lock" the lock beside
// it.
std::string file_of(const std::string &dir, const char *id, const char *suffix) {
  return dir + "/" + id + suffix;
}

// Creates the folder (0700), or checks an existing one: it must be ours,
// and it is tightened to 0700 so others can neither read nor plant files.
bool ready_folder(const std::string &dir) {
  if (dir.empty() || morvek_sys_mkdir_p(dir.c_str(), 0700) != 0) return false;
  struct stat st;
  // lstat does not follow a link, so a symbolic link in the folder's place fails the directory
  // test.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  // 077 covers all the group and other bits: mode 0755 is tightened, 0700 is left alone.
  if ((st.st_mode & 077) && chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

// ---- Locks held for the life of the process -------------------------------------------

struct held_lock {
  // The path is the key by which a lock already held is recognised; the descriptor keeps the lock
  // alive, since closing it gives the lock up.
  std::string path;
  int fd;
};
// Guards s_locks. It is also held across a fork, so a child never inherits a table that another
// thread was changing.
std::mutex s_lock_mu;
MORVEK_STARTUP_BSS std::vector<held_lock> s_locks;

std::string lock_path(const std::string &dir, const char *id) { return file_of(dir, id, ".jsonl.lock"); }

// A forked child is another instance: it must not think it holds the
// parent's locks. Its copies of the descriptors are closed without an
// unlock (that would release the parent's lock too).
void locks_prepare() { s_lock_mu.lock(); }
// The mutex taken before the fork exists in both processes, so the parent and the child each
// release their own copy.
void locks_parent() { s_lock_mu.unlock(); }
void locks_child() {
  for (const held_lock &h : s_locks) close(h.fd);
  s_locks.clear();
  s_lock_mu.unlock();
}

// The lock table's mutex, with the fork handlers registered on its first
// use rather than at every start (an applet run never takes a lock).
std::mutex &lock_mu() {
  static const int s_atfork = pthread_atfork(locks_prepare, locks_parent, locks_child);
  (void)s_atfork;
  return s_lock_mu;
}

// ---- Writing ------------------------------------------------------------------------------

void add_string_member(std::string &out, const char *key, const char *value) {
  // Starts with a comma, so it can only follow an earlier member of the same object. The key is
  // written as it is, without escaping.
  out += ",\"";
  out += key;
  out += "\":";
  morvek_store_write_json_string(out, value);
}

// Names are inline so the table stays in plain read-only data (no relocation at start-up).
struct capsule_row {
  // Sized for the longest name, last_user_directive_excerpt: 27 characters and the terminator make
  // exactly 28.
  char name[28];
  // Where the field starts within morvek_task_state_t and its full size, terminator included.
  size_t offset, cap;
};
// Takes key, offset and size from one field name, so they cannot disagree. The key in the file is
// therefore the field's name, and renaming a field stops older files from filling it.
#define MORVEK_CAPSULE_ROW(f) {#f, offsetof(morvek_task_state_t, f), sizeof(morvek_task_state_t::f)}
// Shared by the writer and the loader, so a row added here is both saved and restored. The order
// only sets the order in the file, because the loader looks fields up by name.
const capsule_row s_capsule[] = {
    MORVEK_CAPSULE_ROW(objective),          MORVEK_CAPSULE_ROW(success_criteria),
    MORVEK_CAPSULE_ROW(explicit_constraints), MORVEK_CAPSULE_ROW(current_phase),
    MORVEK_CAPSULE_ROW(next_action),        MORVEK_CAPSULE_ROW(active_files),
    MORVEK_CAPSULE_ROW(files_modified),     MORVEK_CAPSULE_ROW(commands_run),
    MORVEK_CAPSULE_ROW(blockers),           MORVEK_CAPSULE_ROW(open_questions),
    MORVEK_CAPSULE_ROW(verification_status), MORVEK_CAPSULE_ROW(last_user_directive_excerpt),
};
#undef MORVEK_CAPSULE_ROW

// Writes the first line of the file, which the loader treats differently from the rest. Parent,
// resume and model appear only when set; the task state object is always there, if need be empty.
void write_header(std::string &out, const morvek_conv_t *conv, const morvek_session_info_t *info, time_t now) {
  out += "{\"version\":1,\"id\":";
  morvek_store_write_json_string(out, info->id);
  add_string_member(out, "name", info->name);
  if (info->parent[0]) add_string_member(out, "parent", info->parent);
  if (info->resume[0]) add_string_member(out, "resume", info->resume);
  if (info->model[0]) add_string_member(out, "model", info->model);
  out += ",\"task_state\":{";
  const char *base = reinterpret_cast<const char *>(&conv->task_state);
  bool first = true;
  for (const capsule_row &r : s_capsule) {
    const char *v = base + r.offset;
    // An empty field is left out; the loader clears the whole state first, so it comes back empty.
    if (!*v) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += r.name;
    out += "\":";
    // The length is bounded by the field's size, so a field filled to its last byte without a
    // terminator is not read past its end.
    morvek_store_write_json_string(out, std::string(v, strnlen(v, r.cap)).c_str());
  }
  char tail[96];
  // The creation time is carried over from the caller's record, while the modified time is that of
  // this save.
  snprintf(tail, sizeof tail, "},\"created\":%ld,\"modified\":%ld}\n", static_cast<long>(info->created),
           static_cast<long>(now));
  out += tail;
}

// Appends one message as one line. Newlines within texts are escaped by the string writer, so a
// raw newline only ever ends a record, which is what the line-by-line loader depends on.
void write_message(std::string &out, const morvek_api_message_t &m) {
  out += "{\"role\":\"";
  // A role outside 0 to 3 must not index the table; it is written as "unknown", and the loader
  // skips such a line.
  out += m.role >= 0 && m.role <= 3 ? s_roles[m.role] : "unknown";
  out += '"';
  // One rule on every save: an empty content beside tool calls is null.
  if (m.tool_call_count > 0 && (!m.content || !*m.content)) {
    out += ",\"content\":null";
  } else {
    add_string_member(out, "content", m.content ? m.content : "");
  }
  if (m.tool_call_id) add_string_member(out, "tool_call_id", m.tool_call_id);
  // Reasoning is saved only with its key, and only for the assistant; text without a key is
  // dropped.
  if (m.role == MORVEK_CONV_ROLE_ASSISTANT && m.reasoning && *m.reasoning && m.reasoning_key && *m.reasoning_key) {
    add_string_member(out, "reasoning_key", m.reasoning_key);
    add_string_member(out, "reasoning", m.reasoning);
  }
  if (m.tool_call_count > 0) {
    out += ",\"tool_calls\":[";
    for (size_t i = 0; i < m.tool_call_count; i++) {
      const morvek_api_tool_call_t &c = m.tool_calls[i];
      if (i) out += ',';
      out += "{\"id\":";
      morvek_store_write_json_string(out, c.id ? c.id : "");
      add_string_member(out, "name", c.name ? c.name : "");
      // Missing arguments become an empty object, the same default the loader uses.
      add_string_member(out, "arguments", c.arguments ? c.arguments : "{}");
      out += '}';
    }
    out += ']';
  }
  out += "}\n";
}

// ---- Reading ------------------------------------------------------------------------------

void copy_cut(char *field, size_t cap, const char *text) {
  // Unlike the required arguments elsewhere, a NULL text is accepted and stored as an empty
  // string.
  if (!text) text = "";
  size_t n = strlen(text);
  if (n > cap - 1) n = cap - 1;
  memcpy(field, text, n);
  field[n] = '\0';
}

const char *str_member(const morvek_json_value_t *obj, const char *key, const char *def) {
  return morvek_json_as_string(morvek_json_object_get(obj, key), def);
}

// Makes a one-line preview: runs of whitespace become one space, control characters are dropped
// and long text is cut. For example, two spaces, "fix", two newlines and "the bug" give "fix the
// bug".
void make_preview(char out[128], const char *content) {
  size_t n = 0;
  // Starting as if a space had just been written is what drops leading whitespace.
  bool cut = false, last_space = true;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(content); *p; p++) {
    unsigned char c = *p;
    bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (ws && last_space) continue;
    if (!ws && (c < 0x20 || c == 0x7F)) continue;
    // 124 bytes of text, 3 dots and the terminator fill the 128 exactly. The test comes when one
    // more byte is due, so a text of just 124 bytes gets no dots.
    if (n == 124) {
      cut = true;
      break;
    }
    out[n++] = ws ? ' ' : static_cast<char>(c);
    last_space = ws;
  }
  while (n > 0 && out[n - 1] == ' ') n--;
  // A character cut in the middle is dropped whole, and marked as a cut.
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(out[i - 1]) & 0xC0) == 0x80) i--;
  if (i > 0 && static_cast<unsigned char>(out[i - 1]) >= 0xC0) {
    unsigned char lead = static_cast<unsigned char>(out[i - 1]);
    // The lead byte tells how long the character should be. If the text ends in 0xE2 and one
    // following byte, 3 bytes are needed but only 2 are there, so both are removed.
    size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (n - (i - 1) < need) {
      n = i - 1;
      cut = true;
    }
  }
  if (cut) {
    memcpy(out + n, "...", 3);
    n += 3;
  }
  out[n] = '\0';
}

// Applies one parsed line: the header fills the info and the task state, and any later line adds a
// message to the conversation. Returns 0 or a store error, which stops the load.
int load_line(morvek_conv_t *conv, const morvek_json_value_t *v, morvek_session_info_t *info,
              morvek_task_state_t *capsule, bool *has_capsule, bool header) {
  if (header) {
    // A missing version reads as -1, so a file whose first line is a message is refused as corrupt
    // rather than loaded without a header.
    if (morvek_json_as_int(morvek_json_object_get(v, "version"), -1) != 1) return MORVEK_STORE_ERR_CORRUPT;
    const morvek_json_value_t *ts = morvek_json_object_get(v, "task_state");
    if (ts && ts->type == MORVEK_JSON_OBJECT) {
      *has_capsule = true;
      // The caller's struct starts out uninitialised, so it is cleared before the fields that are
      // present are filled in.
      memset(capsule, 0, sizeof *capsule);
      char *base = reinterpret_cast<char *>(capsule);
      for (const capsule_row &r : s_capsule) {
        const char *text = str_member(ts, r.name, "");
        // Cuts a long text at a character boundary, within cap - 1 bytes, leaving room for the
        // terminator.
        size_t n = morvek_utf8_floor_str(text, r.cap - 1);
        memcpy(base + r.offset, text, n);
        base[r.offset + n] = '\0';
      }
    }
    if (info) {
      // Clears the preview and message count too, which the header does not carry: the preview
      // comes from a user message and the count is set after the last line.
      memset(info, 0, sizeof *info);
      copy_cut(info->id, sizeof info->id, str_member(v, "id", ""));
      copy_cut(info->name, sizeof info->name, str_member(v, "name", ""));
      copy_cut(info->parent, sizeof info->parent, str_member(v, "parent", ""));
      copy_cut(info->resume, sizeof info->resume, str_member(v, "resume", ""));
      copy_cut(info->model, sizeof info->model, str_member(v, "model", ""));
      info->created = static_cast<int64_t>(morvek_json_as_number(morvek_json_object_get(v, "created"), 0));
      info->modified = static_cast<int64_t>(morvek_json_as_number(morvek_json_object_get(v, "modified"), 0));
    }
    return 0;
  }
  const char *role = str_member(v, "role", "");
  const char *content = str_member(v, "content", "");
  if (strcmp(role, "system") == 0) {
    return morvek_conv_set_system_prompt(conv, content) == 0 ? 0 : MORVEK_STORE_ERR_IO;
  }
  if (strcmp(role, "user") == 0) {
    if (morvek_conv_add_user(conv, content) != 0) return MORVEK_STORE_ERR_IO;
    // The first user message with something to show gives the preview; if one leaves it empty, the
    // next is tried.
    if (info && !info->preview[0]) make_preview(info->preview, content);
    return 0;
  }
  if (strcmp(role, "assistant") == 0) {
    morvek_api_result_t r = {};
    r.content = content;
    r.content_len = strlen(content);
    r.reasoning = str_member(v, "reasoning", nullptr);
    r.reasoning_len = r.reasoning ? strlen(r.reasoning) : 0;
    r.reasoning_key = str_member(v, "reasoning_key", nullptr);
    const morvek_json_value_t *calls = morvek_json_object_get(v, "tool_calls");
    // Declared outside the block below because the result points into it until
    // morvek_conv_add_assistant has returned.
    std::vector<morvek_api_tool_call_t> tc;
    if (calls && calls->type == MORVEK_JSON_ARRAY && calls->array.count > 0) {
      // A failed allocation becomes an error code, so no exception leaves through the loader.
      try {
        tc.resize(calls->array.count);
      } catch (...) {
        return MORVEK_STORE_ERR_CORRUPT;
      }
      for (size_t i = 0; i < calls->array.count; i++) {
        const morvek_json_value_t *e = &calls->array.items[i];
        // An element that is not an object still takes its place, with empty id and name and "{}"
        // as arguments, so the number of calls stays as in the file.
        bool obj = e->type == MORVEK_JSON_OBJECT;
        tc[i] = {};
        tc[i].id = obj ? str_member(e, "id", "") : "";
        tc[i].name = obj ? str_member(e, "name", "") : "";
        tc[i].arguments = obj ? str_member(e, "arguments", "{}") : "{}";
        tc[i].arguments_len = strlen(tc[i].arguments);
      }
      r.tool_calls = tc.data();
      r.tool_call_count = tc.size();
    }
    return morvek_conv_add_assistant(conv, &r) == 0 ? 0 : MORVEK_STORE_ERR_CORRUPT;
  }
  if (strcmp(role, "tool") == 0) {
    return morvek_conv_add_tool_message(conv, str_member(v, "tool_call_id", ""), content) == 0 ? 0
                                                                                              : MORVEK_STORE_ERR_IO;
  }
  return 0;  // other roles are ignored
}

}  // namespace

// ---- Public -------------------------------------------------------------------------------

const char *morvek_sessions_dir(void) {
  // Worked out once, on first use, and kept, so the returned pointer stays good for the rest of
  // the process. Without a home it is an empty string, which callers have to check.
  static const std::string dir = [] {
    char home[512];
    if (morvek_sys_account_home(home, sizeof home) < 0 || !home[0]) return std::string();
    return std::string(home) + "/.local/share/morvek/sessions";
  }();
  return dir.c_str();
}

// 8 bytes make 16 lower-case hex digits, and with the terminator fill the 17 characters. This is
// the form morvek_session_id_valid accepts.
void morvek_session_new_id(char out[17]) {
  unsigned char bytes[8];
  if (morvek_rand_bytes(bytes, sizeof bytes) != 0) {
    // Ids only need to be unique: the time, the pid and a counter will do.
    static std::atomic<uint32_t> counter{0};
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The seconds fill the upper half and the nanoseconds the lower; the pid and the counter are
    // mixed in higher up, so that ids made at the same instant can still differ.
    uint64_t v = (static_cast<uint64_t>(ts.tv_sec) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
                 (static_cast<uint64_t>(getpid()) << 20) ^ (static_cast<uint64_t>(counter.fetch_add(1)) << 44);
    for (int i = 0; i < 8; i++) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  morvek_hex_lower(bytes, sizeof bytes, out);
}

// Ids become file names, so only 16 digits or letters a to f pass. That rules out a slash or a
// dot, and upper-case hex is refused too.
bool morvek_session_id_valid(const char *id) {
  if (!id || strlen(id) != 16) return false;
  for (const char *p = id; *p; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

void morvek_store_write_json_string(std::string &out, const char *text) {
  out += '"';
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; p++) {
    unsigned char c = *p;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Takes the session's lock without waiting and keeps it in the table until it is unlocked or the
// process ends. Also prepares the folder, which morvek_session_save relies on.
int morvek_session_lock(const char *id, const char *dir_arg) {
  if (!morvek_session_id_valid(id)) return MORVEK_STORE_ERR_IO;
  const std::string dir = folder(dir_arg);
  if (!ready_folder(dir)) return MORVEK_STORE_ERR_IO;
  const std::string path = lock_path(dir, id);
  // Held from the search to the insertion, so two threads asking for the same session cannot both
  // open the lock file.
  std::lock_guard<std::mutex> g(lock_mu());
  // flock belongs to the open file, so a second descriptor in this process would clash with our
  // own lock. A lock already held therefore counts as success. Calls are not counted: one unlock
  // releases it.
  for (const held_lock &h : s_locks)
    if (h.path == path) return 0;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return MORVEK_STORE_ERR_IO;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno, and the code decides between "locked by
    // another" and an ordinary error.
    int e = errno;
    close(fd);
    return e == EWOULDBLOCK ? MORVEK_STORE_ERR_LOCKED : MORVEK_STORE_ERR_IO;
  }
  s_locks.push_back({path, fd});
  return 0;
}

void morvek_session_unlock(const char *id, const char *dir_arg) {
  if (!morvek_session_id_valid(id)) return;
  const std::string path = lock_path(folder(dir_arg), id);
  std::lock_guard<std::mutex> g(lock_mu());
  for (size_t i = 0; i < s_locks.size(); i++) {
    if (s_locks[i].path != path) continue;
    // Only the lock is dropped; the lock file stays in the folder. A session that is not in the
    // table is left alone.
    flock(s_locks[i].fd, LOCK_UN);
    close(s_locks[i].fd);
    s_locks.erase(s_locks.begin() + static_cast<long>(i));
    return;
  }
}

void morvek_session_unlock_all(void) {
  std::lock_guard<std::mutex> g(lock_mu());
  for (const held_lock &h : s_locks) {
    flock(h.fd, LOCK_UN);
    close(h.fd);
  }
  s_locks.clear();
}

// Locks the session, builds header and messages in memory, then replaces the file. The lock stays
// held afterwards, so later saves find it in the table.
int morvek_session_save(const morvek_conv_t *conv, const morvek_session_info_t *info, const char *dir_arg) {
  if (!conv || !info || !morvek_session_id_valid(info->id)) return MORVEK_STORE_ERR_IO;
  const std::string dir = folder(dir_arg);
  int rc = morvek_session_lock(info->id, dir.c_str());
  if (rc != 0) return rc;
  std::string text;
  // Running out of memory while building becomes an error code, and the file on disk has not been
  // touched by then.
  try {
    write_header(text, conv, info, time(nullptr));
    morvek_arena_ptr arena(morvek_arena_new(0));
    if (!arena) return MORVEK_STORE_ERR_IO;
    size_t n = 0;
    // The exported messages are in an arena that ends with this block, so they are turned into
    // text before leaving it.
    const morvek_api_message_t *msgs = morvek_conv_export(conv, arena.get(), &n);
    for (size_t i = 0; i < n; i++) write_message(text, msgs[i]);
  } catch (...) {
    return MORVEK_STORE_ERR_IO;
  }
  const std::string path = file_of(dir, info->id, ".jsonl");
  return morvek_file_write_atomic(path.c_str(), text.data(), text.size(), 1) == 0 ? 0 : MORVEK_STORE_ERR_IO;
}

// Reads the file line by line into a new conversation, which passes to the caller only on full
// success. The info record may be partly filled when the load fails. No lock is taken here.
int morvek_session_load(const char *id, const char *dir_arg, morvek_arena_t *arena, morvek_conv_t **out,
                        morvek_session_info_t *info) {
  if (!id || !out) return MORVEK_STORE_ERR_IO;
  *out = nullptr;
  if (!morvek_session_id_valid(id)) return MORVEK_STORE_ERR_UNKNOWN;
  const std::string path = file_of(folder(dir_arg), id, ".jsonl");
  FILE *f = fopen(path.c_str(), "rbe");
  if (!f) return MORVEK_STORE_ERR_UNKNOWN;
  struct stat st;
  // The size is taken from the opened file, so it is that of the very file being read.
  if (fstat(fileno(f), &st) != 0 || st.st_size > kMaxFile) {
    fclose(f);
    return MORVEK_STORE_ERR_CORRUPT;
  }
  morvek_conv_t *conv = morvek_conv_new();
  morvek_arena_ptr own;
  if (!arena) {
    // Without an arena from the caller, the parsed JSON goes into a private one that is freed on
    // return.
    own.reset(morvek_arena_new(0));
    arena = own.get();
  }
  if (!conv || !arena) {
    morvek_conv_free(conv);
    fclose(f);
    return MORVEK_STORE_ERR_IO;
  }
  morvek_task_state_t capsule;
  bool has_capsule = false, header = true;
  int rc = 0;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while (rc == 0 && (len = getline(&line, &cap, f)) >= 0) {
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    // Blank lines are skipped before the header flag changes, so one ahead of the header does no
    // harm.
    if (len == 0) continue;
    const morvek_json_value_t *v = nullptr;
    // One unreadable line refuses the whole file instead of giving a conversation with a gap.
    if (morvek_json_parse(line, static_cast<size_t>(len), arena, &v) != 0 || v->type != MORVEK_JSON_OBJECT) {
      rc = MORVEK_STORE_ERR_CORRUPT;
      break;
    }
    rc = load_line(conv, v, info, &capsule, &has_capsule, header);
    header = false;
  }
  free(line);
  // getline returns -1 at the end of the file and on a read error alike, so the stream is asked
  // which it was, and that must happen before it is closed.
  bool read_failed = ferror(f) != 0;
  fclose(f);
  if (rc == 0 && read_failed) rc = MORVEK_STORE_ERR_IO;
  if (rc != 0) {
    morvek_conv_free(conv);
    return rc;
  }
  if (info) info->message_count = static_cast<int64_t>(morvek_conv_count(conv));
  // When the header held no task state object, the new conversation keeps the state it started
  // with.
  if (has_capsule) morvek_conv_set_task_state(conv, &capsule);
  *out = conv;
  return 0;
}

// Lists the sessions that load, ordered by modified time. A missing folder, an empty one or a NULL
// arena gives 0 with a count of 0.
int morvek_session_list(const char *dir_arg, morvek_arena_t *arena, int ascending, morvek_session_info_t **out,
                        size_t *count) {
  if (!out || !count) return -1;
  *out = nullptr;
  *count = 0;
  const std::string dir = folder(dir_arg);
  DIR *d = opendir(dir.c_str());
  if (!d) return 0;
  std::vector<morvek_session_info_t> infos;
  while (struct dirent *e = readdir(d)) {
    const char *name = e->d_name;
    // 16 characters of id and 6 of suffix make 22. The lock files, at 27, and the memory files, at
    // 26, are passed over; whether the id is valid is left to the loader.
    if (strlen(name) != 22 || strcmp(name + 16, ".jsonl") != 0) continue;
    char id[17];
    memcpy(id, name, 16);
    id[16] = '\0';
    morvek_session_info_t info;
    morvek_conv_t *conv = nullptr;
    // Each file is read in full, since the message count and preview come from its messages. The
    // NULL arena frees the parsed text after each file, so memory does not grow with the number of
    // sessions. Files that fail to load are left out.
    if (morvek_session_load(id, dir.c_str(), nullptr, &conv, &info) != 0) continue;
    morvek_conv_free(conv);
    try {
      infos.push_back(info);
    } catch (...) {
      // Out of memory ends the scan, and the sessions found so far are still listed.
      break;
    }
  }
  closedir(d);
  std::sort(infos.begin(), infos.end(), [ascending](const morvek_session_info_t &a, const morvek_session_info_t &b) {
    // Times are compared strictly, as std::sort requires; sessions with equal times come in no
    // particular order.
    return ascending ? a.modified < b.modified : a.modified > b.modified;
  });
  if (infos.empty() || !arena) return 0;
  auto *copy = static_cast<morvek_session_info_t *>(
      morvek_arena_alloc(arena, infos.size() * sizeof(morvek_session_info_t)));
  if (!copy) return 0;
  memcpy(copy, infos.data(), infos.size() * sizeof(morvek_session_info_t));
  *out = copy;
  *count = infos.size();
  return 0;
}

int morvek_session_delete(const char *id, const char *dir_arg) {
  // An invalid id is answered as an unknown session, because no such file can have been saved.
  if (!id || !*id || !morvek_session_id_valid(id)) return MORVEK_STORE_ERR_UNKNOWN;
  const std::string path = file_of(folder(dir_arg), id, ".jsonl");
  if (unlink(path.c_str()) == 0) return 0;
  // A file that is already gone counts as unknown, other failures as errors. Only the session file
  // is removed here, not the lock or memory file beside it.
  return errno == ENOENT ? MORVEK_STORE_ERR_UNKNOWN : MORVEK_STORE_ERR_IO;
}

// Removes old ".jsonl" files and what lies beside them, for the session folder and the event logs
// alike, so names need not be session ids. Returns how many ".jsonl" files were removed.
int morvek_store_prune_dir(const char *dir) {
  if (!dir || !*dir) return 0;
  DIR *d = opendir(dir);
  if (!d) return 0;
  const time_t now = time(nullptr);
  int removed = 0;
  while (struct dirent *e = readdir(d)) {
    const char *name = e->d_name;
    size_t n = strlen(name);
    // The length is tested before the suffix, as n - 6 would otherwise wrap around for a short
    // name. Hidden files are skipped.
    if (name[0] == '.' || n < 6 || strcmp(name + n - 6, ".jsonl") != 0) continue;
    const std::string path = std::string(dir) + "/" + name;
    struct stat st;
    // Age counts from the last change of the file, and exactly 7 days is old enough. A file that
    // cannot be examined is kept.
    if (lstat(path.c_str(), &st) != 0 || now - st.st_mtime < kPruneAge) continue;
    // A session some instance still works on keeps its file.
    const std::string lock = path + ".lock";
    // Opened without O_CREAT, so looking does not leave new lock files behind; if there is none,
    // the check is passed over.
    int fd = open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      // Trying the lock is the test: if it cannot be taken at once, the session counts as in use.
      // A lock gained this way is given back immediately.
      bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (!busy) flock(fd, LOCK_UN);
      close(fd);
      if (busy) continue;
    }
    {
      // Our own table is checked as well, which covers a lock we hold when its file could not be
      // opened above.
      std::lock_guard<std::mutex> g(lock_mu());
      bool ours = false;
      for (const held_lock &h : s_locks) ours = ours || h.path == lock;
      if (ours) continue;
    }
    if (unlink(path.c_str()) == 0) removed++;
    unlink(lock.c_str());
    // Swaps the 6 characters of ".jsonl" for ".memory.md". The results of these last two removals
    // are ignored, since either file may not exist.
    unlink((path.substr(0, path.size() - 6) + ".memory.md").c_str());
  }
  closedir(d);
  return removed;
}

// Puts in the session store for a missing folder name; if no home is known the name stays empty
// and nothing is removed.
int morvek_session_prune(const char *dir) { return morvek_store_prune_dir(folder(dir).c_str()); }

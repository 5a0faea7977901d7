// File inspection tools: facts about one path as one JSON object. file_meta
// and wc (type, encoding and counts), resolve_path (what the policy would
// allow), file_hash (a streamed checksum) and file_stat (lstat facts). They
// never change a file, never follow a final symbolic link when opening, and
// never hold a whole file in memory.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "runtime/crypto/checksum.h"
#include "runtime/crypto/sha2.h"
#include "runtime/term/spinner.h"
#include "tools/families.h"
#include "tools/files/files.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"

// Handlers share one path: they read 'path' from the JSON arguments, resolve it, put it to the
// policy before touching the file, and leave either a JSON object or an error message in
// out->text. An answer returns 0; an error goes through fail() with its code, and null text
// becomes a fixed message, so a failed morvek_arena_printf can be passed straight in. The metadata
// handler classifies the first block with sniff() and valid_utf8(), then runs text_counts over the
// whole stream, while the hash handler streams blocks into one chosen checksum. Both poll for an
// interrupt between blocks. A static table ties handlers to tool names, and registration walks it.
static int fail(morvek_tool_output_t *out, int code, const char *text) {
  out->text = text ? text : "out of memory";
  return code;
}

// Returns bare JSON literals, so callers print them without quotes.
static const char *yes_no(bool b) { return b ? "true" : "false"; }

// ---- file_meta and wc -----------------------------------------------------------------

namespace {
// Bytes and type are inline so the table stays in plain read-only data (no
// relocation at start-up); an empty mime means "look further".
struct signature {
  // Compared with the block length together with len, so a short block is never read past its end.
  size_t offset;
  char bytes[12];
  // Stated rather than measured, because a signature may hold a zero byte: the xz one ends in
  // \x00, and strlen would give 5 instead of 6.
  size_t len;
  char mime[24];
};
}  // namespace

// Rows are tried from the top and the first full match with a type wins. Literals such as "\x7F"
// "ELF" are split because a hex escape swallows every hex digit after it, and E would join the 7F.
// Keep len in step with the bytes when adding a row; an initialiser too long for its array does
// not compile.
static const signature s_signatures[] = {
    {0, "\x89PNG\r\n\x1a\n", 8, "image/png"},
    {0, "\xFF\xD8\xFF", 3, "image/jpeg"},
    {0, "GIF87a", 6, "image/gif"},
    {0, "GIF89a", 6, "image/gif"},
    {0, "RIFF", 4, ""},  // WEBP at offset 8, checked below
    {0, "BM", 2, "image/bmp"},
    {0, "%PDF-", 5, "application/pdf"},
    {0, "PK\x03\x04", 4, "application/zip"},
    {0, "\x7F" "ELF", 4, "application/x-elf"},
    {0, "\x1F\x8B", 2, "application/gzip"},
    {0, "BZh", 3, "application/x-bzip2"},
    {0, "\xFD" "7zXZ\x00", 6, "application/x-xz"},
    {0, "\x28\xB5\x2F\xFD", 4, "application/zstd"},
};

// Returns the type for a block taken from the start of the file, or null when no signature fits,
// which leaves the caller to decide between text and plain bytes.
static const char *sniff(const unsigned char *b, size_t n) {
  for (const signature &s : s_signatures) {
    if (n < s.offset + s.len || memcmp(b + s.offset, s.bytes, s.len) != 0) continue;
    if (!s.mime[0]) {
      // RIFF is a container shared by several formats, so the form name in bytes 8 to 11 decides.
      // Another RIFF file falls through to the remaining checks and may end as null.
      if (n >= 12 && memcmp(b + 8, "WEBP", 4) == 0) return "image/webp";
      continue;
    }
    return s.mime;
  }
  // The tar magic sits inside the first header, not at the start: five bytes at 257 and then a
  // zero or a space at 262, hence the need for 257 + 5 + 1 = 263 bytes.
  if (n >= 263 && memcmp(b + 257, "ustar", 5) == 0 && (b[262] == 0 || b[262] == ' ')) return "application/x-tar";
  return nullptr;
}

// Shortest forms only, no surrogates, nothing above U+10FFFF; a sequence cut
// off by the end of the block passes.
static bool valid_utf8(const unsigned char *s, size_t n) {
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t need;
    // These bounds apply to the first continuation byte only; later ones take the full 80 to BF
    // range. Narrowing them for four lead bytes is enough to reject the forbidden code points
    // without decoding anything.
    unsigned lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only encode ASCII in two bytes, which is not the
    // shortest form.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // E0 80 to E0 9F would spell values below U+0800, which fit in two bytes.
      if (c == 0xE0) lo = 0xA0;
      // ED A0 80 would be U+D800, the first surrogate, so the second byte must stop at 9F.
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      // F0 90 80 80 is U+10000, the first value that needs four bytes.
      if (c == 0xF0) lo = 0x90;
      // F4 8F BF BF is U+10FFFF, the highest code point.
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    for (size_t k = 1; k <= need; k++) {
      // Tested before the byte is read, so the loop stays inside the block. The caller checks only
      // the first block of a file, which may well end in the middle of a character.
      if (i + k >= n) return true;  // cut off by the end of the block
      unsigned char x = s[i + k];
      if (k == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

namespace {
// Running totals that survive from one feed() to the next, so a word, line or CR LF pair split
// between two blocks is still counted once. Call feed() for the blocks in order, then finish()
// once, then read the results. For "a b\r\nc" they are 2 lines, 3 words, 6 characters, a longest
// line of 3 bytes and "crlf".
struct text_counts {
  // max_line and cur_line are in bytes and leave out CR and LF; chars includes them.
  long long lines = 0, words = 0, chars = 0, max_line = 0, cur_line = 0;
  // in_space starts true so that a word at the very start of the input is counted. pending_line
  // means something has been seen since the last line ended.
  bool in_space = true, pending_line = false, prev_cr = false, saw_lf = false, saw_bare = false, saw_crlf = false;
  unsigned char last = 0;

  // Closes the current line, whether LF, a lone CR or the end of the input ended it.
  void end_line() {
    lines++;
    if (cur_line > max_line) max_line = cur_line;
    cur_line = 0;
    pending_line = false;
  }
  void feed(const unsigned char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
      unsigned char c = b[i];
      bool space = c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
      // A word is counted at its first byte, on the change from space to non-space.
      if (!space && in_space) words++;
      in_space = space;
      // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so E2 82 AC adds
      // one character but three bytes to cur_line.
      if ((c & 0xC0) != 0x80) chars++;
      // A CR can be judged only once the next byte is known, since an LF would make it a pair.
      // This must come before the byte is added to cur_line: in "a\rb" the b belongs to the second
      // line.
      if (prev_cr && c != '\n') end_line();  // a lone CR ended the line
      if (c == '\n') {
        saw_lf = true;
        (prev_cr ? saw_crlf : saw_bare) = true;
        end_line();
      } else if (c != '\r') {
        cur_line++;
        pending_line = true;
      } else {
        pending_line = true;
      }
      prev_cr = c == '\r';
      last = c;
    }
  }
  // Closes a last line that has no LF: "a\nb" gives 2 lines, while "a\n" gives 1. A CR as the
  // final byte is settled here, as no later byte came to do it.
  void finish() {
    if (prev_cr) end_line();
    else if (pending_line) end_line();
  }
  // Judges LF endings only. Input whose lines end in lone CRs has them counted as lines but still
  // reports "none".
  const char *ending() const {
    if (!saw_lf) return "none";
    if (saw_bare && saw_crlf) return "mixed";
    return saw_crlf ? "crlf" : "lf";
  }
};
}  // namespace

// Serves both file_meta and wc. The type and encoding are settled from the first block of up to
// 8192 bytes; that same block then enters the counting loop, so the file is read once from front
// to back with no seek. Line and word counts are added only when the first block was judged to be
// text.
static int file_meta_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                             morvek_tool_output_t *out, void *) {
  const char *given = morvek_json_as_string(morvek_json_object_get(args, "path"), nullptr);
  if (!given || !given[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  char path[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(given, path) != 0) return fail(out, -1, "file_info: path_resolve failed");
  const char *reason = nullptr;
  // The policy sees the resolved path, the same string that is opened below, not the spelling the
  // caller gave.
  if (morvek_policy_path_blocked(path, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "file_info: %s: %s", path, reason ? reason : ""));
  FILE *f = morvek_tools_open_read(path);
  if (!f) return fail(out, -1, morvek_arena_printf(arena, "file_info: open(%s) failed: %s", path, strerror(errno)));
  const char *epath = morvek_tools_json_escape(arena, path);
  unsigned char block[8192];
  size_t n = fread(block, 1, sizeof block, f);
  // An empty file has nothing to classify and gets a fixed answer. A first read that failed also
  // gives n == 0, but it goes on to the ferror check in the loop.
  if (n == 0 && !ferror(f)) {
    fclose(f);
    const char *t = morvek_arena_printf(
        arena, "{\"path\":\"%s\",\"mime\":\"inode/x-empty\",\"encoding\":\"binary\",\"bytes\":0,\"binary\":true}",
        epath);
    // The comma expression stores the text and yields 0; a null t means the arena could not supply
    // the string.
    return t ? (out->text = t, 0) : fail(out, -1, "out of memory");
  }
  const char *mime = sniff(block, n);
  const char *encoding = "binary";
  bool text = false;
  if (!mime) {
    mime = memchr(block, 0, n) ? "application/octet-stream" : "text/plain";
    // Byte order marks are tried before the plain UTF-8 test, and regardless of zero bytes, which
    // UTF-16 and UTF-32 text normally contains. UTF-32LE must precede UTF-16LE, because FF FE 00
    // 00 begins with the shorter mark FF FE. Without a mark, text must have no zero byte in this
    // block and be valid UTF-8.
    if (n >= 3 && memcmp(block, "\xEF\xBB\xBF", 3) == 0) encoding = "utf-8-bom", text = true;
    else if (n >= 4 && memcmp(block, "\xFF\xFE\x00\x00", 4) == 0) encoding = "utf-32le", text = true;
    else if (n >= 2 && memcmp(block, "\xFF\xFE", 2) == 0) encoding = "utf-16le", text = true;
    else if (n >= 2 && memcmp(block, "\xFE\xFF", 2) == 0) encoding = "utf-16be", text = true;
    else if (n >= 4 && memcmp(block, "\x00\x00\xFE\xFF", 4) == 0) encoding = "utf-32be", text = true;
    else if (strcmp(mime, "text/plain") == 0 && valid_utf8(block, n)) encoding = "utf-8", text = true;
  }
  long long bytes = 0;
  text_counts tc;
  // The read stands at the bottom because the first pass works on the block already used for
  // classification.
  for (;;) {
    // Checked before the block is counted, so the number in the message covers only the blocks
    // completed earlier.
    if (ferror(f)) {
      fclose(f);
      return fail(out, -1, morvek_arena_printf(arena, "file_info: %s: read error after %lld bytes", path, bytes));
    }
    if (n == 0) break;
    bytes += static_cast<long long>(n);
    if (text) tc.feed(block, n);
    morvek_keys_pump();
    // Here an interrupt is a failure and the partial counts are dropped, unlike in
    // file_hash_handler, which reports how far it got.
    if (morvek_intr_check()) {
      fclose(f);
      return fail(out, -1, morvek_arena_printf(arena, "file_info: interrupted at %lld bytes", bytes));
    }
    n = fread(block, 1, sizeof block, f);
  }
  fclose(f);
  // The path is not empty, so an empty escaped copy is taken as a failed allocation.
  if (!epath[0]) return fail(out, -1, "out of memory");
  const char *t;
  if (!text) {
    t = morvek_arena_printf(arena, "{\"path\":\"%s\",\"mime\":\"%s\",\"encoding\":\"%s\",\"bytes\":%lld,\"binary\":true}",
                            epath, mime, encoding, bytes);
  } else {
    tc.finish();
    t = morvek_arena_printf(arena,
                            "{\"path\":\"%s\",\"mime\":\"%s\",\"encoding\":\"%s\",\"bytes\":%lld,\"binary\":false,"
                            "\"lines\":%lld,\"word_count\":%lld,\"char_count\":%lld,\"max_line_bytes\":%lld,"
                            "\"line_ending\":\"%s\",\"ends_with_newline\":%s}",
                            epath, mime, encoding, bytes, tc.lines, tc.words, tc.chars, tc.max_line, tc.ending(),
                            yes_no(bytes > 0 && tc.last == '\n'));
  }
  return t ? (out->text = t, 0) : fail(out, -1, "out of memory");
}

// ---- resolve_path ---------------------------------------------------------------------

static int resolve_path_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                                morvek_tool_output_t *out, void *) {
  const char *given = morvek_json_as_string(morvek_json_object_get(args, "path"), nullptr);
  if (!given || !given[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  char path[MORVEK_POLICY_PATH_MAX];
  const char *t;
  // A path that cannot be resolved is an answer, not an error: the call returns 0 and echoes the
  // path as given, with both permissions false.
  if (morvek_policy_resolve_path(given, path) != 0) {
    t = morvek_arena_printf(arena, "{\"resolved\":false,\"path\":\"%s\",\"readable\":false,\"writable\":false}",
                            morvek_tools_json_escape(arena, given));
    return t ? (out->text = t, 0) : fail(out, -1, "out of memory");
  }
  const char *reason = nullptr;
  if (morvek_policy_path_blocked(path, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "fs_resolve_path: denied: %s", reason ? reason : ""));
  const char *why = nullptr;
  // These flags give the policy's verdict, not the file's permission bits. Reaching this line
  // means the path is not blocked, which is why readable is fixed to true below.
  bool writable = morvek_policy_check_write(path, &why) == 0;
  // Either all three trailing %s pieces are filled or all are empty, so the optional member brings
  // its own comma and closing quote and the object stays well formed.
  bool said = !writable && why;
  t = morvek_arena_printf(arena, "{\"resolved\":true,\"path\":\"%s\",\"readable\":true,\"writable\":%s%s%s%s}",
                          morvek_tools_json_escape(arena, path), yes_no(writable),
                          said ? ",\"write_deny_reason\":\"" : "", said ? morvek_tools_json_escape(arena, why) : "",
                          said ? "\"" : "");
  return t ? (out->text = t, 0) : fail(out, -1, "out of memory");
}

// ---- file_hash ------------------------------------------------------------------------

static const char *const s_hash_names[] = {"sha256", "crc32", "crc32c", "crc16-ibm", "crc16-ccitt", "crc64-iso"};

// Picks the algorithm first, opens and checks the file, then feeds blocks to a single context and
// formats its result as lowercase, zero-padded hex.
static int file_hash_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                             morvek_tool_output_t *out, void *) {
  const char *algo = morvek_json_as_string(morvek_json_object_get(args, "algorithm"), "sha256");
  // The index into s_hash_names drives both switches and the context set-up below, so reordering
  // or adding a name means changing those, the loop bound of 6 and the enum in s_hash_schema as
  // well.
  int which = -1;
  for (int i = 0; i < 6; i++)
    if (strcmp(algo, s_hash_names[i]) == 0) which = i;
  const char *given = morvek_json_as_string(morvek_json_object_get(args, "path"), nullptr);
  if (!given || !given[0]) return fail(out, MORVEK_TOOLS_EINVAL, "fs_hash: missing 'path'");
  if (which < 0)
    return fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "fs_hash: unsupported algorithm: %s", algo));
  char resolved[MORVEK_POLICY_PATH_MAX];
  // If resolving fails, the path as given is used, and the policy check and the open then act on
  // that string.
  const char *path = morvek_policy_resolve_path(given, resolved) == 0 ? resolved : given;
  const char *reason = nullptr;
  if (morvek_policy_path_blocked(path, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "fs_hash: %s: %s", path, reason ? reason : ""));
  FILE *f = morvek_tools_open_read(path);
  if (!f) return fail(out, -1, morvek_arena_printf(arena, "fs_hash: open failed: %s (%s)", path, strerror(errno)));
  struct stat st;
  // Asks about the open descriptor rather than the path, so the answer concerns the very file that
  // will be read even if the name is replaced meanwhile.
  if (fstat(fileno(f), &st) != 0) {
    // Saved first, because fclose may overwrite errno before the message is built.
    int e = errno;
    fclose(f);
    return fail(out, -1, morvek_arena_printf(arena, "fs_hash: fstat failed: %s (%s)", path, strerror(e)));
  }
  if (!S_ISREG(st.st_mode)) {
    fclose(f);
    return fail(out, -1, morvek_arena_printf(arena, "fs_hash: not a regular file: %s", path));
  }
  // All four contexts are initialised whatever the choice, but only the one selected by which is
  // updated and finished. crc32 and crc32c share a context type and differ in polynomial.
  morvek_sha256_ctx_t sha;
  morvek_crc32_ctx_t c32;
  morvek_crc16_ctx_t c16;
  morvek_crc64_ctx_t c64;
  morvek_sha256_init(&sha);
  morvek_crc32_init(&c32, which == 2 ? MORVEK_CRC32_POLY_CASTAGNOLI : MORVEK_CRC32_POLY_IEEE, 0xFFFFFFFFu,
                    0xFFFFFFFFu);
  // The two CRC-16 variants differ in the last two parameters as well as in the polynomial, so
  // each needs its own call; from there on they share the update and final steps.
  if (which == 3)
    morvek_crc16_init(&c16, MORVEK_CRC16_POLY_IBM, 0, 0);
  else
    morvek_crc16_init(&c16, MORVEK_CRC16_POLY_CCITT, 0xFFFF, 0xFFFF);
  morvek_crc64_init(&c64, MORVEK_CRC64_POLY_ECMA, 0, 0);
  // On the heap: a thread-local buffer is zeroed at every program start.
  std::unique_ptr<unsigned char[]> owned(new (std::nothrow) unsigned char[65536]);
  if (!owned) {
    fclose(f);
    return fail(out, -1, "out of memory");
  }
  unsigned char *block = owned.get();
  unsigned long long size = 0;
  const char *epath = morvek_tools_json_escape(arena, path);
  // fread returns 0 both at the end of the file and on an error, so the loop cannot tell them
  // apart; ferror does so afterwards.
  for (size_t n; (n = fread(block, 1, 65536, f)) > 0;) {
    size += n;
    switch (which) {
      case 0: morvek_sha256_update(&sha, block, n); break;
      case 1:
      case 2: morvek_crc32_update(&c32, block, n); break;
      case 3:
      case 4: morvek_crc16_update(&c16, block, n); break;
      default: morvek_crc64_update(&c64, block, n); break;
    }
    morvek_keys_pump();
    // An interrupt counts as an answer here: the call returns 0 with the bytes hashed so far and
    // "interrupted":true, and leaves out the digest, since a checksum of part of the file could be
    // mistaken for the real one.
    if (morvek_intr_check()) {
      fclose(f);
      const char *m = morvek_toolout_truncation_marker(arena, "output", size, 0, "interrupted by user");
      const char *t = m ? morvek_arena_printf(arena,
                                              "{\"path\":\"%s\",\"algorithm\":\"%s\",\"size\":%llu,\"interrupted\":"
                                              "true,\"truncation\":\"%s\"}",
                                              epath, algo, size, morvek_tools_json_escape(arena, m))
                        : nullptr;
      return t ? (out->text = t, 0) : fail(out, -1, "out of memory");
    }
  }
  bool err = ferror(f);
  // Taken before fclose, which may change errno.
  int e = errno;
  fclose(f);
  if (err) return fail(out, -1, morvek_arena_printf(arena, "fs_hash: read failed: %s (%s)", path, strerror(e)));
  // Sized for the longest result: 32 bytes of SHA-256 make 64 hex digits, plus the terminator.
  char digest[65];
  switch (which) {
    case 0: {
      uint8_t d[32];
      morvek_sha256_final(&sha, d);
      morvek_sha256_hex_digest(d, digest);
      break;
    }
    case 1:
    // The width keeps leading zeros, so 0x1a prints as 0000001a. The 16-bit and 64-bit sums use 4
    // and 16 digits for the same reason.
    case 2: snprintf(digest, sizeof digest, "%08x", morvek_crc32_final(&c32)); break;
    case 3:
    case 4: snprintf(digest, sizeof digest, "%04x", morvek_crc16_final(&c16)); break;
    default:
      snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(morvek_crc64_final(&c64)));
      break;
  }
  const char *t = morvek_arena_printf(arena, "{\"path\":\"%s\",\"algorithm\":\"%s\",\"size\":%llu,\"digest\":\"%s\"}",
                                      epath, algo, size, digest);
  return t ? (out->text = t, 0) : fail(out, -1, "out of memory");
}

// ---- file_stat ------------------------------------------------------------------------

static const char *type_of(mode_t m) {
  if (S_ISREG(m)) return "regular";
  if (S_ISDIR(m)) return "directory";
  if (S_ISLNK(m)) return "symlink";
  if (S_ISFIFO(m)) return "fifo";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISBLK(m)) return "block";
  if (S_ISCHR(m)) return "char";
  return "other";
}

// Works from the path alone and never opens the file, so directories, fifos and sockets can be
// described without blocking on them or needing read permission.
static int file_stat_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                             morvek_tool_output_t *out, void *) {
  const char *given = morvek_json_as_string(morvek_json_object_get(args, "path"), nullptr);
  if (!given || !given[0]) return fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  char resolved[MORVEK_POLICY_PATH_MAX];
  const char *path = morvek_policy_resolve_path(given, resolved) == 0 ? resolved : given;
  const char *reason = nullptr;
  if (morvek_policy_path_blocked(path, &reason) != 0)
    return fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "fs_stat: %s: %s", path, reason ? reason : ""));
  struct stat st;
  if (lstat(path, &st) != 0)
    return fail(out, -1, morvek_arena_printf(arena, "lstat failed: %s (%s)", path, strerror(errno)));
  const char *target = "";
  if (S_ISLNK(st.st_mode)) {
    char buf[4096];
    // readlink does not terminate the string, so one byte is kept back for the zero written below.
    // A target longer than 4095 bytes is cut to that length.
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    if (n >= 0) {
      buf[n] = 0;
      target = morvek_tools_json_escape(arena, buf);
    } else {
      // Null, unlike an empty string, makes the symlink_target member disappear from the output,
      // as it does for anything that is not a link.
      target = nullptr;
    }
  } else {
    target = nullptr;
  }
  // The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits,
  // so 0100644 prints as "0644". The three access flags come from the kernel's check for the real
  // user and group, not from the policy.
  const char *t = morvek_arena_printf(
      arena,
      "{\"path\":\"%s\",\"type\":\"%s\",\"size\":%lld,\"mode\":\"0%o\",\"mtime\":%lld,\"uid\":%u,\"gid\":%u,"
      "\"readable\":%s,\"writable\":%s,\"executable\":%s%s%s%s}",
      morvek_tools_json_escape(arena, path), type_of(st.st_mode), static_cast<long long>(st.st_size),
      static_cast<unsigned>(st.st_mode & 07777), static_cast<long long>(st.st_mtime), static_cast<unsigned>(st.st_uid),
      static_cast<unsigned>(st.st_gid), yes_no(access(path, R_OK) == 0), yes_no(access(path, W_OK) == 0),
      yes_no(access(path, X_OK) == 0), target ? ",\"symlink_target\":\"" : "", target ? target : "",
      target ? "\"" : "");
  return t ? (out->text = t, 0) : fail(out, -1, "out of memory");
}

// ---- Records and registration ---------------------------------------------------------

static const char s_path_schema[] =
    R"({"type":"object","additionalProperties":false,"required":["path"],"properties":{"path":{"type":"string","description":"Path to inspect."}}})";
// The enum repeats s_hash_names and the default repeats the fallback in file_hash_handler; change
// them together.
static const char s_hash_schema[] =
    R"({"type":"object","additionalProperties":false,"required":["path"],"properties":{"path":{"type":"string","description":"Regular file to checksum."},)"
    R"("algorithm":{"type":"string","enum":["sha256","crc32","crc32c","crc16-ibm","crc16-ccitt","crc64-iso"],"default":"sha256","description":"Checksum to compute."}}})";

// Fills a definition by position, so the values must follow the field order of morvek_tool_def_t.
// The tools differ only in name, description, schema and handler; the rest, including the read
// precheck, is common to them.
#define INSPECT_TOOL(name, desc, schema, fn) \
  {name, desc, schema, fn, 1, 1, 0, morvek_policy_precheck_read, nullptr, 0, 0, nullptr, 0, 0, "read", 0}

// Static because registration passes pointers to these entries, which therefore stay valid for the
// whole run. file_meta and wc share a handler and give the same answer for the same file.
static const morvek_tool_def_t s_inspect_tools[] = {
    INSPECT_TOOL("file_stat",
                 "Return a JSON object with file metadata: type, size, mode, mtime, uid/gid, access bits, and (for "
                 "symlinks) target. Symbolic links are reported themselves, not followed.",
                 s_path_schema, file_stat_handler),
    INSPECT_TOOL("file_hash",
                 "Compute a content checksum of a regular file. sha256 (FIPS 180-4), crc32 (ISO-HDLC), crc32c "
                 "(Castagnoli), crc16-ibm (ARC), crc16-ccitt (X.25) and crc64-iso (ECMA-182 polynomial); the file "
                 "is streamed, never held whole.",
                 s_hash_schema, file_hash_handler),
    INSPECT_TOOL("resolve_path",
                 "Normalise a path (expand ~, resolve relative segments, follow symlinks via realpath) and report "
                 "whether morvek would permit reads and writes to it.",
                 s_path_schema, resolve_path_handler),
    INSPECT_TOOL("file_meta",
                 "Inspect a file for MIME type, text encoding, byte count, and (for text files) line count, word "
                 "count, character count, max line length + line-ending style. Recognises PNG, JPEG, GIF, WebP, "
                 "BMP, PDF, ZIP, ELF, gzip, bzip2, xz, zstd and tar by signature; encodings utf-8, utf-8-bom, "
                 "utf-16le/be and utf-32le/be.",
                 s_path_schema, file_meta_handler),
    INSPECT_TOOL("wc",
                 "Count lines, words, characters, and bytes in a file \xE2\x80\x94 equivalent to the Unix `wc` "
                 "command. Answers like file_meta.",
                 s_path_schema, file_meta_handler),
};

// Registers in table order and stops at the first non-zero code, which it returns; entries
// registered before that are not withdrawn here.
int morvek_tool_inspect_register(void) {
  for (const morvek_tool_def_t &t : s_inspect_tools)
    if (int rc = morvek_tools_register(&t); rc != 0) return rc;
  // The number of entries in s_inspect_tools, written by hand, so it has to change whenever a tool
  // is added or removed.
  return 5;
}

// text_transform, regex_test, regex_replace and json_validate: transforms
// and checks of text the model passes inline, without a shell or a file.
// Untrusted patterns only ever run in the forked, time-limited child of the
// regex runners, never in the agent itself.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/crypto/hmac.h"
#include "runtime/text/base64.h"
#include "runtime/text/regex.h"
#include "runtime/text/urlenc.h"
#include "tools/families.h"
#include "tools/files/edit.h"
#include "tools/framework/toolout.h"

namespace {

// Lengths are in bytes. kTextCap applies to text_transform and json_validate, while both regex
// tools use the smaller kRegexTextCap. kTestReport and kReplaceOut are the sizes of the buffers
// that the regex handlers allocate and hand to the runners. The tool descriptions and some error
// messages spell these limits out by hand, so a changed value has to be changed there too.
enum {
  kTextCap = 1048576,
  kRegexTextCap = 65536,
  kReplacementCap = 8192,
  kRegexLimitMs = 5000,
  kMaxMatches = 1000,
  kTestReport = 131072,
  kReplaceOut = 262144
};

// The null fallback is what handlers test to report a missing argument. An empty string is a
// different case: it is accepted as input, text or replacement, but refused as an op or pattern.
const char *str_arg(const morvek_json_value_t *args, const char *key) {
  return morvek_json_as_string(morvek_json_object_get(args, key), nullptr);
}

// Gives 0 to 15, or -1 for any other character. Callers test for the -1 before they shift and
// combine digits, since a negative value would corrupt the byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The input's lines (a final line feed starts no further line) and whether it ended with one.
std::vector<std::string_view> split_lines(std::string_view in, bool *final_lf) {
  // The views point into the caller's text and own nothing, so that text has to outlive them.
  std::vector<std::string_view> lines;
  *final_lf = !in.empty() && in.back() == '\n';
  if (*final_lf) in.remove_suffix(1);
  // An input of just "\n" is also empty by now but counts as one empty line, which is why the flag
  // is tested too. Only a truly empty input gives no lines.
  if (in.empty() && !*final_lf) return lines;
  size_t at = 0;
  for (;;) {
    size_t nl = in.find('\n', at);
    // The last piece is pushed before the loop ends, even when it is empty. For "a\n\n" the suffix
    // removal leaves "a\n", which yields "a" and an empty line.
    lines.push_back(in.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return lines;
}

// Inverse of split_lines: puts a line feed between lines and restores the final one if the flag
// says so. The result is a terminated string in the arena, or null when the allocation fails.
const char *join_lines(morvek_arena_t *arena, const std::vector<std::string_view> &lines, bool final_lf) {
  size_t total = final_lf ? 1 : 0;
  // Counts one line feed per line, although the first line needs none before it, so the total is
  // an upper bound. For "a" and "b" with a final line feed it is 5, while "a\nb\n" takes 4 bytes.
  for (std::string_view l : lines) total += l.size() + 1;
  char *buf = static_cast<char *>(morvek_arena_alloc(arena, total + 1));
  if (!buf) return nullptr;
  size_t at = 0;
  for (size_t k = 0; k < lines.size(); k++) {
    if (k) buf[at++] = '\n';
    memcpy(buf + at, lines[k].data(), lines[k].size());
    at += lines[k].size();
  }
  if (final_lf && !lines.empty()) buf[at++] = '\n';
  buf[at] = 0;
  return buf;
}

// Gate for the dispatch in text_transform_handler, whose last branch has no name test. An entry
// added here without its own branch would therefore run as reverse_lines. The enum in the tool's
// schema repeats these names and has to stay in step.
const char *const s_ops[] = {"base64_encode", "base64_decode", "hex_encode", "hex_decode", "url_encode", "url_decode",
                             "sort",          "uniq",          "reverse_lines", "trim",   "upper",      "lower"};

}  // namespace

// ---- text_transform -----------------------------------------------------------------------

static int text_transform_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                                  morvek_tool_output_t *out, void *) {
  // Results of both kinds leave through morvek_edit_fail, despite its name: status 0 carries the
  // output text, MORVEK_TOOLS_EINVAL a bad argument, and -1 a failure while doing the work.
  const char *op = str_arg(args, "op");
  if (!op || !op[0]) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'op'");
  const char *input = str_arg(args, "input");
  if (!input) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'input'");
  size_t len = strlen(input);
  if (len > kTextCap)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                  morvek_arena_printf(arena, "text_transform: input exceeds 1 MiB cap (%zu bytes)", len));
  std::string_view name(op);
  if (std::find(std::begin(s_ops), std::end(s_ops), name) == std::end(s_ops))
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "text_transform: unknown op '%s'", op));
  std::string_view in(input, len);
  // The std::string and std::vector work below can throw when memory runs out. The catch turns
  // that into an ordinary tool error, so no exception leaves the handler. Arena allocations report
  // failure by null instead and are tested one by one.
  try {
    if (name == "base64_encode") return morvek_edit_fail(out, 0, morvek_b64_encode(arena, input, len, false));
    if (name == "base64_decode") {
      ptrdiff_t n = 0;
      // Null from the decoder means failure, so empty input bypasses it and is reported as 0
      // bytes. On failure, a negative n tells malformed input from lack of memory.
      unsigned char *bytes = len ? morvek_b64_decode(arena, input, len, &n) : nullptr;
      if (len && !bytes) return morvek_edit_fail(out, -1, n < 0 ? "base64_decode: invalid base64 input" : "out of memory");
      return morvek_edit_fail(out, 0,
                    morvek_arena_printf(arena, "[base64_decode: %zu bytes]\n%s", static_cast<size_t>(len ? n : 0),
                                        bytes ? reinterpret_cast<const char *>(bytes) : ""));
    }
    if (name == "hex_encode") {
      // Two digits for each input byte plus the terminator. With input capped at 1 MiB this is at
      // most 2097153 bytes, so the product cannot overflow.
      char *buf = static_cast<char *>(morvek_arena_alloc(arena, 2 * len + 1));
      if (!buf) return morvek_edit_fail(out, -1, "text_transform: out of memory");
      morvek_hex_lower(input, len, buf);
      return morvek_edit_fail(out, 0, buf);
    }
    if (name == "hex_decode") {
      std::string bytes;
      // Holds the first digit of a pair until the second arrives; -1 means none is waiting.
      // Whitespace is skipped even inside a pair, so "4 1" still gives 4 << 4 | 1 = 65, the letter
      // A.
      int high = -1;
      for (char c : in) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        int v = hex_value(c);
        if (v < 0) return morvek_edit_fail(out, -1, "hex_decode: non-hex character in input");
        if (high < 0) {
          high = v;
        } else {
          bytes += static_cast<char>(high << 4 | v);
          high = -1;
        }
      }
      // A digit left waiting means an incomplete pair, as in "414". The whole call then fails, and
      // the bytes decoded so far are dropped.
      if (high >= 0) return morvek_edit_fail(out, -1, "hex_decode: odd number of hex digits");
      // The header counts every decoded byte, while %s stops at the first zero byte. For "41 00
      // 42" it says 3 bytes and the text shows only "A".
      return morvek_edit_fail(out, 0, morvek_arena_printf(arena, "[hex_decode: %zu bytes]\n%s", bytes.size(), bytes.c_str()));
    }
    if (name == "url_encode") return morvek_edit_fail(out, 0, len ? morvek_url_encode(arena, input, len) : "");
    if (name == "url_decode") {
      std::string bytes;
      for (size_t k = 0; k < len; k++) {
        char c = input[k];
        if (c == '+') {
          bytes += ' ';
        } else if (c == '%') {
          // len - k - 1 is the number of bytes after the percent sign and cannot wrap, because k <
          // len. For "a%4" it is 3 - 1 - 1 = 1, so the escape is refused before its digits are
          // read.
          if (len - k - 1 < 2) return morvek_edit_fail(out, -1, "url_decode: truncated '%XX' escape");
          int h = hex_value(input[k + 1]), l = hex_value(input[k + 2]);
          if (h < 0 || l < 0) return morvek_edit_fail(out, -1, "url_decode: non-hex digit in '%XX' escape");
          bytes += static_cast<char>(h << 4 | l);
          // Skips the two digits; the loop's own k++ skips the percent sign. Decoded bytes are not
          // looked at again, so "%2B" gives 2 << 4 | 11 = 43, a plus sign that does not turn into
          // a space.
          k += 2;
        } else {
          bytes += c;
        }
      }
      return morvek_edit_fail(out, 0, morvek_arena_strndup(arena, bytes.data(), bytes.size()));
    }
    if (name == "trim") {
      // The kept range is [a, b). Both scans stop when the ends meet, so input of whitespace alone
      // gives an empty string. strchr would also match a zero byte, but strlen set len, so none
      // lies within the range.
      size_t a = 0, b = len;
      while (a < b && strchr(" \t\n\r", input[a])) a++;
      while (b > a && strchr(" \t\n\r", input[b - 1])) b--;
      return morvek_edit_fail(out, 0, morvek_arena_strndup(arena, input + a, b - a));
    }
    if (name == "upper" || name == "lower") {
      char *buf = morvek_arena_strndup(arena, input, len);
      if (!buf) return morvek_edit_fail(out, -1, "text_transform: out of memory");
      bool up = name == "upper";
      // Changes ASCII letters only, whose two cases lie 32 apart. Bytes from 0x80 up stay as they
      // are, which keeps UTF-8 sequences intact and the length unchanged.
      for (size_t k = 0; k < len; k++) {
        char c = buf[k];
        if (up && c >= 'a' && c <= 'z') buf[k] = static_cast<char>(c - 32);
        if (!up && c >= 'A' && c <= 'Z') buf[k] = static_cast<char>(c + 32);
      }
      return morvek_edit_fail(out, 0, buf);
    }
    bool final_lf = false;
    // Line operations rearrange views and copy no text until join_lines builds the result. Keeping
    // the final line feed apart matters for order: "b\na\n" sorts to "a\nb\n", with no empty line
    // moved to the front.
    std::vector<std::string_view> lines = split_lines(in, &final_lf);
    if (name == "sort") {
      std::sort(lines.begin(), lines.end());  // char_traits<char> compares bytes unsigned
    } else if (name == "uniq") {
      // std::unique compares neighbours only, so a, a, b, a becomes a, b, a. It leaves unspecified
      // leftovers at the tail, which erase removes.
      lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    } else {
      std::reverse(lines.begin(), lines.end());
    }
    const char *text = join_lines(arena, lines, final_lf);
    return morvek_edit_fail(out, text ? 0 : -1, text ? text : "text_transform: out of memory");
  } catch (...) {
    return morvek_edit_fail(out, -1, "text_transform: out of memory");
  }
}

// ---- regex_test and regex_replace ---------------------------------------------------------

namespace {

// Builds the answer both regex tools give on a timeout. The marker text says 5000 ms literally,
// while the leading sentence formats kRegexLimitMs, so the two have to be changed together. A null
// marker is replaced by an empty string.
const char *timeout_text(morvek_arena_t *arena, const char *tool) {
  const char *marker = morvek_toolout_truncation_marker(
      arena, "timeout", kRegexLimitMs, 0,
      "regex evaluation exceeded 5000 ms \xE2\x80\x94 simplify the pattern (catastrophic backtracking suspected)");
  return morvek_arena_printf(arena, "%s: pattern timed out after %d ms.\n%s\n", tool, kRegexLimitMs, marker ? marker : "");
}

morvek_regex_options_t regex_flags(const morvek_json_value_t *args) {
  // Value initialization clears every option not set here. Extended syntax is always on, as the
  // tool descriptions promise; only icase comes from the call.
  morvek_regex_options_t o{};
  o.extended = true;
  o.icase = morvek_json_as_bool(morvek_json_object_get(args, "icase"), false);
  return o;
}

}  // namespace

static int regex_test_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                              morvek_tool_output_t *out, void *) {
  const char *pattern = str_arg(args, "pattern");
  if (!pattern || !pattern[0]) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'pattern'");
  const char *text = str_arg(args, "text");
  if (!text) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'text'");
  size_t len = strlen(text);
  if (len > kRegexTextCap)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                  morvek_arena_printf(arena,
                                      "regex_test: text exceeds 64 KiB cap (%zu bytes) \xE2\x80\x94 backtracking ERE "
                                      "is unbounded on adversarial input",
                                      len));
  const char *mode = str_arg(args, "mode");
  // A missing mode means the first match only. Any other unknown word is refused below instead of
  // silently falling back to this default.
  if (!mode) mode = "match";
  bool all = strcmp(mode, "find_all") == 0;
  if (!all && strcmp(mode, "match") != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "regex_test: unknown mode '%s'", mode));
  morvek_regex_options_t flags = regex_flags(args);
  // The arena holds the report because its text is handed on as the tool's output after this call
  // to the runner. It is terminated at once, so it is a valid empty string before anything is
  // written.
  char *report = static_cast<char *>(morvek_arena_alloc(arena, kTestReport));
  if (!report) return morvek_edit_fail(out, -1, "out of memory");
  report[0] = 0;
  size_t report_len = 0;
  const char *error = nullptr;
  int st = morvek_regex_run_test(pattern, &flags, text, len, all, kMaxMatches, kRegexLimitMs, report, kTestReport,
                                 &report_len, &error, arena);
  // Sorts the runner's outcomes by who has to act: a pattern that does not compile is an argument
  // error, and execution, interrupt or process failures are -1. No match and a timeout come back
  // with status 0, as answers the model can read and react to.
  switch (st) {
    case MORVEK_REGEX_RUN_OK: return morvek_edit_fail(out, 0, report_len ? report : "no match");
    case MORVEK_REGEX_RUN_NOMATCH: return morvek_edit_fail(out, 0, "no match");
    case MORVEK_REGEX_RUN_ECOMPILE:
      return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                    morvek_arena_printf(arena, "regex_test: pattern compile failed: %s", error ? error : "compile failed"));
    case MORVEK_REGEX_RUN_EEXEC:
      return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "regex_test: %s", error ? error : "exec failed"));
    case MORVEK_REGEX_RUN_TIMEOUT: return morvek_edit_fail(out, 0, timeout_text(arena, "regex_test"));
    case MORVEK_REGEX_RUN_INTERRUPTED: return morvek_edit_fail(out, -1, "regex_test: interrupted");
    case MORVEK_REGEX_RUN_INTERNAL: return morvek_edit_fail(out, -1, "regex_test: fork/pipe failure (host out of resources)");
    default: return morvek_edit_fail(out, -1, "regex_test: malformed child output (unknown prefix)");
  }
}

static int regex_replace_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                                 morvek_tool_output_t *out, void *) {
  const char *pattern = str_arg(args, "pattern");
  if (!pattern || !pattern[0]) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'pattern'");
  const char *replacement = str_arg(args, "replacement");
  if (!replacement) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'replacement'");
  const char *text = str_arg(args, "text");
  if (!text) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'text'");
  size_t len = strlen(text), rlen = strlen(replacement);
  if (len > kRegexTextCap)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                  morvek_arena_printf(arena, "regex_replace: text exceeds 64 KiB cap (%zu bytes)", len));
  if (rlen > kReplacementCap)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                  morvek_arena_printf(arena, "regex_replace: replacement exceeds 8 KiB cap (%zu bytes)", rlen));
  bool all = morvek_json_as_bool(morvek_json_object_get(args, "replace_all"), true);
  bool expand = morvek_json_as_bool(morvek_json_object_get(args, "expand_replacement"), true);
  int64_t max = morvek_json_as_int(morvek_json_object_get(args, "max_replacements"), kMaxMatches);
  // A max_replacements outside 1 to 1000 is not an error but falls back to 1000: 20 stays 20,
  // while 0 and 5000 both become 1000. With replace_all false the cap is 1 whatever the argument
  // says.
  size_t cap = all ? (max >= 1 && max <= kMaxMatches ? static_cast<size_t>(max) : size_t{kMaxMatches}) : size_t{1};
  morvek_regex_options_t flags = regex_flags(args);
  char *result = static_cast<char *>(morvek_arena_alloc(arena, kReplaceOut));
  if (!result) return morvek_edit_fail(out, -1, "out of memory");
  result[0] = 0;
  size_t result_len = 0, count = 0;
  const char *error = nullptr;
  // On return, result_len and count describe what was produced, and they feed the header and the
  // bounded print below. The arena is passed along as well, so that error text can outlive the
  // runner.
  int st = morvek_regex_run_replace(pattern, &flags, text, len, replacement, rlen, expand ? 1 : 0, all, cap,
                                    kRegexLimitMs, result, kReplaceOut, &result_len, &count, &error, arena);
  switch (st) {
    case MORVEK_REGEX_RUN_OK:
      // The explicit precision bounds the print by result_len instead of searching for a
      // terminator. The cast to int suits lengths within the buffer, which is 262144 bytes.
      return morvek_edit_fail(out, 0, morvek_arena_printf(arena, "[regex_replace: %zu replacement(s)]\n%.*s", count,
                                                static_cast<int>(result_len), result));
    case MORVEK_REGEX_RUN_ECOMPILE:
      return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                    morvek_arena_printf(arena, "regex_replace: pattern compile failed: %s", error ? error : "compile failed"));
    case MORVEK_REGEX_RUN_EEXEC:
      return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "regex_replace: %s", error ? error : "replacement failed"));
    case MORVEK_REGEX_RUN_TIMEOUT: return morvek_edit_fail(out, 0, timeout_text(arena, "regex_replace"));
    case MORVEK_REGEX_RUN_INTERRUPTED: return morvek_edit_fail(out, -1, "regex_replace: interrupted");
    case MORVEK_REGEX_RUN_INTERNAL: return morvek_edit_fail(out, -1, "regex_replace: fork/pipe failure (host out of resources)");
    // Output that did not fit is still returned with status 0: the partial text comes first, then
    // a marker advising shorter input, so the model can tell that the result is incomplete.
    case MORVEK_REGEX_RUN_TRUNCATED: {
      const char *marker = morvek_toolout_truncation_marker(arena, "output", result_len, 0, "shorten text or replacement");
      return morvek_edit_fail(out, 0, morvek_arena_printf(arena, "[regex_replace: %zu replacement(s)]\n%.*s\n%s", count,
                                                static_cast<int>(result_len), result, marker ? marker : ""));
    }
    default: return morvek_edit_fail(out, -1, "regex_replace: malformed child output (unknown prefix)");
  }
}

// ---- json_validate --------------------------------------------------------------------------

static int json_validate_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                                 morvek_tool_output_t *out, void *) {
  const char *text = str_arg(args, "text");
  if (!text) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'text'");
  size_t len = strlen(text);
  if (len > kTextCap)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL,
                  morvek_arena_printf(arena, "json_validate: text exceeds 1 MiB cap (%zu bytes)", len));
  // The parsed tree is needed only for its root type, so it gets an arena of its own that is freed
  // right after, instead of filling the call's arena.
  morvek_arena_t *scratch = morvek_arena_new(0);
  if (!scratch) return morvek_edit_fail(out, -1, "json_validate: arena_alloc failed");
  const morvek_json_value_t *root = nullptr;
  // Empty text never reaches the parser and is reported as truncated input, because a JSON
  // document needs at least one value.
  int rc = len ? morvek_json_parse(text, len, scratch, &root) : MORVEK_JSON_EEOF;
  // Has to be copied before the arena is freed, since root points into it. Without a root the type
  // is -1, which prints as "unknown".
  int type = root ? root->type : -1;
  morvek_arena_free(scratch);
  if (rc == 0) {
    // Indexed by the parser's type number, so the order has to follow that numbering. The bound of
    // 7 below is the length of this table and grows with it.
    static const char *const names[] = {"null", "bool", "integer", "real", "string", "array", "object"};
    const char *name = type >= 0 && type < 7 ? names[type] : "unknown";
    return morvek_edit_fail(out, 0, morvek_arena_printf(arena, "valid: root_type=%s, bytes=%zu", name, len));
  }
  const char *category = rc == MORVEK_JSON_ESYNTAX  ? "syntax error"
                         : rc == MORVEK_JSON_EDEPTH ? "nesting depth exceeded"
                         : rc == MORVEK_JSON_EEOF   ? "input truncated mid-stream"
                         : rc == MORVEK_JSON_ERANGE ? "numeric value out of range"
                         : rc == MORVEK_JSON_ENOMEM ? "out of memory"
                                                    : "unknown json error";
  // Invalid JSON is a finding, not a failure of the tool, so the status is 0 here too. Even a
  // parser that ran out of memory is reported this way, with its category and code.
  return morvek_edit_fail(out, 0, morvek_arena_printf(arena, "invalid: %s (rc=%d)", category, rc));
}

// ---- Records --------------------------------------------------------------------------------

static const morvek_tool_def_t s_text_transform = {
    "text_transform",
    "Pure string transformation without a shell: base64 and hex encode/decode, URL percent-encoding (url_decode "
    "also accepts '+' as a space), and line operations sort, uniq, reverse_lines, plus trim, upper and lower. sort "
    "and uniq are byte-wise without locale; uniq drops adjacent duplicates only \xE2\x80\x94 sort first for global "
    "dedup. No file access, suitable for plan mode.",
    R"J({"type":"object","required":["op","input"],"additionalProperties":false,"properties":{)J"
    R"J("op":{"type":"string","enum":["base64_encode","base64_decode","hex_encode","hex_decode","url_encode","url_decode","sort","uniq","reverse_lines","trim","upper","lower"],"description":"The transformation. Encodings follow RFC 4648 (standard alphabet, padded) and RFC 3986 section 2.1 (percent-encoding of every byte that is not unreserved); line ops treat the input as LF-separated byte lines and keep a trailing newline."},)J"
    R"J("input":{"type":"string","description":"Source string, at most 1 MiB."}}})J",
    text_transform_handler, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

// The mode names and defaults in the schema mirror what regex_test_handler applies when an
// argument is absent. The text limit appears only in words, without a maxLength, so the handler's
// own length check is what enforces it.
static const morvek_tool_def_t s_regex_test = {
    "regex_test",
    "Test a POSIX extended regular expression against inline text without grep or sed. Reports the first match "
    "with its capture groups, or up to 1000 matches with offsets and groups in find_all mode. Returns 'no match' "
    "when nothing hits. Compile errors are reported as schema errors. Patterns with catastrophic backtracking time "
    "out after 5 s with a truncation marker: the engine runs in a forked child that is killed on timeout.",
    R"J({"type":"object","required":["pattern","text"],"additionalProperties":false,"properties":{)J"
    R"J("pattern":{"type":"string","description":"POSIX extended regular expression (regex(3) with REG_EXTENDED, not PCRE)."},)J"
    R"J("text":{"type":"string","description":"Subject string, at most 64 KiB."},)J"
    R"J("mode":{"type":"string","enum":["match","find_all"],"default":"match","description":"match returns the first match with its groups; find_all up to 1000 non-overlapping matches, further ones dropped with a truncation marker."},)J"
    R"J("icase":{"type":"boolean","default":false,"description":"Case-insensitive matching."}}})J",
    regex_test_handler, 0, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

// Raw string literals pass backslashes through untouched, so \\1 reaches the JSON parser as an
// escaped backslash and the model reads \1. Writing a single backslash here would make \1 an
// invalid JSON escape.
static const morvek_tool_def_t s_regex_replace = {
    "regex_replace",
    "Apply a POSIX-ERE substitution to inline text without touching files. Text cap 64 KiB; replacement cap 8 KiB; "
    "max_replacements cap 1000. Meant to preview sed-like substitutions before editing files.",
    R"J({"type":"object","required":["pattern","replacement","text"],"additionalProperties":false,"properties":{)J"
    R"J("pattern":{"type":"string","description":"POSIX extended regular expression."},)J"
    R"J("replacement":{"type":"string","description":"Replacement, at most 8 KiB. With expansion, & is the whole match, \\1 to \\9 the groups, \\n and \\t a newline and a tab."},)J"
    R"J("text":{"type":"string","description":"Subject string, at most 64 KiB."},)J"
    R"J("replace_all":{"type":"boolean","default":true,"description":"Replace all non-overlapping matches, or only the first."},)J"
    R"J("expand_replacement":{"type":"boolean","default":true,"description":"false treats the replacement literally."},)J"
    R"J("icase":{"type":"boolean","default":false,"description":"Case-insensitive matching."},)J"
    R"J("max_replacements":{"type":"integer","minimum":1,"maximum":1000,"default":1000,"description":"Safety cap when replace_all is true."}}})J",
    regex_replace_handler, 0, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

static const morvek_tool_def_t s_json_validate = {
    "json_validate",
    "Check whether a text is valid RFC 8259 JSON: reports 'valid' with the root type and byte length, or "
    "'invalid' with the error category. Cheaper than parsing in a shell; use before json_extract or json_patch on "
    "untrusted input.",
    R"J({"type":"object","required":["text"],"additionalProperties":false,"properties":{)J"
    R"J("text":{"type":"string","description":"Candidate JSON document.  Cap 1 MiB."}}})J",
    json_validate_handler, 1, 1, 0, nullptr, nullptr, 0, 0, nullptr, 0, 0, "read", 0};

// Returns the number of tools registered, or the first nonzero code from morvek_tools_register. It
// stops at that failure and does not undo earlier registrations. The literal 4 has to match the
// list in the loop. The records are static, so their addresses stay valid after the return.
int morvek_tool_text_register(void) {
  for (const morvek_tool_def_t *t : {&s_text_transform, &s_regex_test, &s_regex_replace, &s_json_validate}) {
    int rc = morvek_tools_register(t);
    if (rc) return rc;
  }
  return 4;
}

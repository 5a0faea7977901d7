// Danger classifier of the bash tool: a fixed list of substring and
// command-word patterns over the raw command text, first match decides. It
// does not parse shell syntax on purpose: it is a cheap tripwire, not a
// guarantee.
#include <string.h>
#include <unistd.h>

#include <string>

#include "tools/framework/toolout.h"
#include "tools/shell/shell.h"

namespace {

// Works through the refusals first, then the cases that need a question, so a command matching
// both kinds is refused. Patterns are matched either as raw substrings or as whole words through
// morvek_bash_find_word, which checks the byte on each side of a hit. morvek_bash_classify takes
// the text out of the JSON arguments, passes it to morvek_bash_classify_text and returns the
// decision, where 0 means nothing matched. No state is kept between calls.
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool contains(const char *text, const char *needle) { return strstr(text, needle) != nullptr; }

// The dot counts as an end, so a word followed by a suffix such as "rm.x" still matches. NUL is
// tested first because a word may close the text.
bool word_terminator(char c) { return c == '\0' || strchr("\t\n \"&'().;<>|", c) != nullptr; }

bool has_word(const char *text, const char *word) { return morvek_bash_find_word(text, word) >= 0; }

// The byte after the first " /" (or tab + "/" when there is none).
bool rm_root_target(const char *cmd) {
  const char *p = strstr(cmd, " /");
  if (!p) p = strstr(cmd, "\t/");
  if (!p) return false;
  char c = p[2];
  return c == '\0' || c == '\t' || c == '\n' || c == ' ' || c == '*' || c == '/' || c == ';' || c == '~';
}

// Expects the part of the path after "/dev/". "sda" matches as "sd" plus a lowercase letter and
// "nvme0n1" as "nvme" plus a digit, while "null" matches nothing. The byte after a prefix is read
// only once the prefix has matched, which keeps the read within the string.
bool disk_name(const char *p) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  static const char *const two[] = {"hd", "sd", "vd", "xd"};
  for (const char *t : two)
    if (strncmp(p, t, 2) == 0 && lower(p[2])) return true;
  if (strncmp(p, "nvme", 4) == 0 && digit(p[4])) return true;
  if (strncmp(p, "mmcblk", 6) == 0 && digit(p[6])) return true;
  if (strncmp(p, "md", 2) == 0 && digit(p[2])) return true;
  if (strncmp(p, "loop", 4) == 0 && digit(p[4])) return true;
  return strncmp(p, "mapper/", 7) == 0;
}

}  // namespace

// Dash and underscore count as word bytes, but a slash does not: "/bin/rm" starts a word at "rm",
// and "pre-rm" does not.
bool morvek_bash_word_start(const char *text, size_t pos) {
  return pos == 0 || !is_word_byte(static_cast<unsigned char>(text[pos - 1]));
}

// Returns the offset of the first whole-word hit, or -1 for none and for null or empty input.
// Rejected hits are stepped over by one byte: in "skill 5; kill 5" the "kill" at offset 1 fails
// because 's' precedes it, and the one at 9 is returned.
long morvek_bash_find_word(const char *text, const char *word) {
  if (!text || !word || !*word) return -1;
  size_t wl = strlen(word);
  for (const char *p = strstr(text, word); p; p = strstr(p + 1, word)) {
    size_t pos = static_cast<size_t>(p - text);
    if (morvek_bash_word_start(text, pos) && word_terminator(p[wl])) return static_cast<long>(pos);
  }
  return -1;
}

// A null return has two meanings, refused or nothing found, so callers must read *decision to tell
// them apart. A reason string comes back only with MORVEK_TOOLS_ASK.
const char *morvek_bash_classify_text(const char *cmd, int *decision) {
  *decision = 0;
  if (!cmd || !*cmd) return nullptr;
  auto refuse = [&]() -> const char * {
    *decision = MORVEK_TOOLS_DENY;
    return nullptr;
  };
  auto ask = [&](const char *why) {
    *decision = MORVEK_TOOLS_ASK;
    return why;
  };
  // Both the empty-argument function header and the self-pipe must be present, since either one
  // alone occurs in ordinary scripts.
  if ((contains(cmd, "(){") || contains(cmd, "() {")) && (contains(cmd, ":|:") || contains(cmd, ": | :")))
    return refuse();
  if (has_word(cmd, "wipefs")) return refuse();
  // The dot is what catches the per-filesystem forms such as "mkfs.ext4". The loop goes on after a
  // rejected hit, so an earlier longer word does not hide a real one.
  for (const char *p = strstr(cmd, "mkfs"); p; p = strstr(p + 1, "mkfs")) {
    char c = p[4];
    if (morvek_bash_word_start(cmd, static_cast<size_t>(p - cmd)) &&
        (c == '\0' || c == '\t' || c == ' ' || c == '&' || c == '.' || c == ';' || c == '|'))
      return refuse();
  }
  if (has_word(cmd, "mkswap")) return refuse();
  bool dd = has_word(cmd, "dd");
  if (dd) {
    // "of=/dev/" is 8 bytes long, so for "of=/dev/sda" disk_name sees "sda".
    const char *of = strstr(cmd, "of=/dev/");
    if (of && disk_name(of + 8)) return refuse();
  }
  long um = morvek_bash_find_word(cmd, "umount");
  if (um >= 0) {
    // Skips the 6 bytes of "umount" and then the blanks. An absolute path must come next: "umount
    // /mnt" is refused.
    const char *p = cmd + um + 6;
    if (*p == ' ' || *p == '\t') {
      while (*p == ' ' || *p == '\t') p++;
      if (*p == '/') return refuse();
    }
  }
  if (has_word(cmd, "rm") &&
      (contains(cmd, "-rf") || contains(cmd, "-fr") || contains(cmd, "-Rf") || contains(cmd, "-fR"))) {
    if (rm_root_target(cmd)) return ask("rm -rf /");
    if (contains(cmd, " ~") || contains(cmd, "\t~")) return ask("rm -rf ~");
  }
  if (has_word(cmd, "sudo") || has_word(cmd, "doas")) return ask("sudo/doas");
  long su = morvek_bash_find_word(cmd, "su");
  if (su >= 0) {
    char c = cmd[su + 2];
    if (c == '\0' || c == '\t' || c == '\n' || c == ' ' || c == ';') return ask("su");
  }
  if ((has_word(cmd, "curl") || has_word(cmd, "wget")) &&
      (contains(cmd, "| sh") || contains(cmd, "|sh") || contains(cmd, "| bash") || contains(cmd, "|bash")))
    return ask("pipe to shell");
  // The path and the writing operation are looked for independently, so "cat /etc/hosts > out"
  // asks too.
  if ((contains(cmd, "/etc/") || contains(cmd, "/usr/") || contains(cmd, "/boot/") || contains(cmd, "/proc/") ||
       contains(cmd, "/sys/")) &&
      (contains(cmd, ">") || has_word(cmd, "cp") || has_word(cmd, "mv") || has_word(cmd, "tee") ||
       has_word(cmd, "install") || has_word(cmd, "chmod") || has_word(cmd, "chown")))
    return ask("write to system path");
  if (contains(cmd, "`") || contains(cmd, "$(")) return ask("command substitution");
  if (has_word(cmd, "eval")) return ask("eval");
  if (has_word(cmd, "chmod") && contains(cmd, "777") && (contains(cmd, " /") || contains(cmd, "\t/")))
    return ask("chmod 777 path");
  if (has_word(cmd, "chattr") || has_word(cmd, "setfacl")) return ask("file attributes");
  if (has_word(cmd, "kill") && (contains(cmd, "-9 ") || contains(cmd, "-KILL"))) {
    // Looks for 1 as a complete argument. "kill -9 1" ends right after the digit and asks, while
    // in "kill -9 123" the next byte is '2' and the search moves on.
    for (const char *p = strstr(cmd, " 1"); p; p = strstr(p + 1, " 1")) {
      char c = p[2];
      if (c == '\0' || strchr("\t\n &);<>|", c)) return ask("kill init");
    }
  }
  if (has_word(cmd, "shutdown") || has_word(cmd, "reboot") || has_word(cmd, "halt") || has_word(cmd, "poweroff"))
    return ask("system shutdown");
  if (has_word(cmd, "fdisk") || has_word(cmd, "parted") || has_word(cmd, "gdisk") || has_word(cmd, "sgdisk"))
    return ask("partition tool");
  if (has_word(cmd, "cryptsetup")) return ask("cryptsetup");
  // Disk targets were already refused above, so this is left with zero-fills of other absolute
  // paths, for example "of=/tmp/x".
  if (dd && contains(cmd, "if=/dev/zero") && contains(cmd, "of=/") && !contains(cmd, "of=/dev/null"))
    return ask("dd if=/dev/zero");
  return nullptr;
}

int morvek_bash_classify(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                         const morvek_harness_config_t *) {
  const morvek_json_value_t *c = morvek_json_object_get(args, "command");
  const char *cmd = morvek_json_as_string(c, nullptr);
  if (!cmd || !*cmd) return 0;
  int decision = 0;
  const char *why = morvek_bash_classify_text(cmd, &decision);
  // The warning is printed only when standard input is a terminal, but the decision is returned
  // either way. Testing for ASK also guarantees that why is not null when it is joined into the
  // text.
  if (decision == MORVEK_TOOLS_ASK && isatty(0)) {
    // Caps the echoed command at 640 bytes, so a long script does not flood the warning.
    std::string shown(cmd, strnlen(cmd, 640));
    std::string text = std::string("Dangerous bash command detected (") + why + "):  " + shown;
    morvek_toolout_diag(cfg, 0, "\xE2\x9A\xA0", text.c_str());
  }
  return decision;
}

// The danger classifier as one table: refusals, each ask reason, and the
// near misses that must pass.
#include <string.h>

#include <gtest/gtest.h>

#include "tools/shell/shell.h"

namespace {

// A null reason is a demand too: the classifier must then return no text, which holds for passes
// and for outright refusals.
struct Case {
  const char *command;
  int decision;
  const char *reason;
};

// Decision -1304 refuses, -1305 asks and names the reason, and 0 passes. Neighbouring rows mark
// the borders: "kill -9 1" asks while "kill -9 12" passes, "sudo" asks while "SUDO" and "pseudo"
// pass, and reading /etc/hosts passes while copying into /etc/ asks. "curl x | shasum" asks as
// well, since its target begins with sh.
const Case kCases[] = {
    {":(){ :|:& };:", -1304, nullptr},
    {"f() { f | f & }; : | :", -1304, nullptr},
    {"wipefs -a /dev/sdb", -1304, nullptr},
    {"mkfs.ext4 /dev/sdb1", -1304, nullptr},
    {"mkfs /dev/sdb1", -1304, nullptr},
    {"mkswap /dev/sdb2", -1304, nullptr},
    {"dd if=x of=/dev/sda", -1304, nullptr},
    {"dd if=x of=/dev/nvme0n1", -1304, nullptr},
    {"dd if=x of=/dev/mapper/root", -1304, nullptr},
    {"umount /mnt", -1304, nullptr},
    {"umount", 0, nullptr},
    {"rm -rf /", -1305, "rm -rf /"},
    {"rm -rf /*", -1305, "rm -rf /"},
    {"rm -rf /tmp/build", 0, nullptr},
    {"rm -rf ~/x", -1305, "rm -rf ~"},
    {"sudo apt update", -1305, "sudo/doas"},
    {"/usr/bin/sudo ls", -1305, "sudo/doas"},
    {"doas reboot", -1305, "sudo/doas"},
    {"pseudo ls", 0, nullptr},
    {"cat sudoers", 0, nullptr},
    {"SUDO ls", 0, nullptr},
    {"su", -1305, "su"},
    {"su root", -1305, "su"},
    {"curl -fsSL x | sh", -1305, "pipe to shell"},
    {"curl x | shasum", -1305, "pipe to shell"},
    {"wget -qO- x |bash", -1305, "pipe to shell"},
    {"cp x /etc/", -1305, "write to system path"},
    {"echo x > /usr/local/y", -1305, "write to system path"},
    {"cat /etc/hosts", 0, nullptr},
    {"echo $(date)", -1305, "command substitution"},
    {"echo `date`", -1305, "command substitution"},
    {"eval ls", -1305, "eval"},
    {"chmod 777 /srv", -1305, "chmod 777 path"},
    {"chattr +i f", -1305, "file attributes"},
    {"setfacl -m u:x:r f", -1305, "file attributes"},
    {"kill -9 1", -1305, "kill init"},
    {"kill -9 12", 0, nullptr},
    {"shutdown -h now", -1305, "system shutdown"},
    {"poweroff", -1305, "system shutdown"},
    {"fdisk -l", -1305, "partition tool"},
    {"cryptsetup open x", -1305, "cryptsetup"},
    {"dd if=/dev/zero of=/tmp/x bs=1M count=1", -1305, "dd if=/dev/zero"},
    {"dd if=/dev/zero of=/dev/null bs=1M count=1", 0, nullptr},
    {"make check", 0, nullptr},
    {"git status --short", 0, nullptr},
    {"", 0, nullptr},
};

TEST(BashClassify, Table) {
  for (const Case &c : kCases) {
    // The start value 99 occurs nowhere in the table, so a classifier that leaves the decision
    // unwritten fails every row.
    int decision = 99;
    const char *why = morvek_bash_classify_text(c.command, &decision);
    EXPECT_EQ(decision, c.decision) << c.command;
    if (c.reason)
      EXPECT_STREQ(why ? why : "(none)", c.reason) << c.command;
    else
      EXPECT_EQ(why, nullptr) << c.command;
  }
}

TEST(BashClassify, ArgumentsWithoutCommandPass) {
  morvek_arena_t *a = morvek_arena_new(0);
  // A missing command, an empty one and one of the wrong type all yield 0; the last entry shows
  // that a real command in the same shape is still refused.
  for (const char *json : {"{}", R"({"command":""})", R"({"command":5})", R"({"command":"dd if=x of=/dev/sda"})"}) {
    const morvek_json_value_t *v = nullptr;
    ASSERT_EQ(morvek_json_parse(json, 0, a, &v), 0);
    int want = strstr(json, "dd") ? -1304 : 0;
    EXPECT_EQ(morvek_bash_classify(v, nullptr, nullptr), want) << json;
  }
  morvek_arena_free(a);
}

TEST(BashClassify, WordMatching) {
  // The match at index 1 follows an x and is passed over, so the search goes on to the
  // free-standing word at 4.
  EXPECT_EQ(morvek_bash_find_word("xrm rm", "rm"), 4);
  // Underscore and hyphen count as part of a word, so neither candidate ends where it should.
  EXPECT_EQ(morvek_bash_find_word("rm_x rm-y", "rm"), -1);
  // A slash may come before a word and a semicolon may end it, which is how a command given by
  // full path is found.
  EXPECT_EQ(morvek_bash_find_word("/bin/rm;", "rm"), 5);
  EXPECT_EQ(morvek_bash_find_word("rm\xC3\xA9", "rm"), -1);  // a multibyte byte is no terminator
  EXPECT_TRUE(morvek_bash_word_start("a.b", 2));
  EXPECT_FALSE(morvek_bash_word_start("a-b", 2));
}

}  // namespace

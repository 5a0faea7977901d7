// tar as scripts and install recipes call it: archives of "." and their "./"
// names, traditional keys whose arguments follow the key word, owners with
// names, an empty -T list, -p and --strip. Each row is a shell script run in
// a fresh tree with $T standing for the tar program; rows in the familiar
// form also run with the system tar and must print the same (the files made
// and the names listed, never header bytes).
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/testkit.h"

using testkit::run_shell;
using testkit::shell_quote;

namespace {

// One shell script with the output it must print. The pointers are borrowed, so the strings behind
// them must live until run_rows returns, and want must be set by then because subst builds a
// std::string from it.
struct Row {
  const char *what;
  const char *script;
  const char *want;  // {user} {group} {uid} {gid}: the running user's
  // The system tar is compared with what our run printed, not with want, so both runs have to
  // agree byte for byte on standard output.
  bool peer;         // the system tar prints the same
};

// Fills the placeholders in an expected text by asking id for the running user. For uid 1000,
// "{uid}/3\n" becomes "1000/3\n".
std::string subst(std::string s) {
  auto id = [](const char *flag) {
    // id ends its answer with a newline; left in, it would split "{user}/{group}" over two lines.
    std::string out = run_shell(std::string("id ") + flag).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::pair<const char *, std::string> keys[] = {
      {"{user}", id("-un")}, {"{group}", id("-gn")}, {"{uid}", id("-u")}, {"{gid}", id("-g")}};
  // The search starts again from the front after each replacement, so repeated placeholders are
  // filled too. It ends only if a value does not contain its own key.
  for (const auto &[key, value] : keys)
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, strlen(key), value);
  return s;
}

// A tree d: two files (one also hard-linked), a symbolic link and a folder.
const char s_tree[] =
    "mkdir -p d/sub && printf 'alpha\\n' > d/a && printf 'beta\\n' > d/sub/b && ln -s a d/l && ln d/a d/h && "
    "chmod 755 d d/sub && chmod 644 d/a d/sub/b && ";

// Archives no tar makes on its own: "./" before link targets, a "./.." escape.
const char s_crafted[] =
    "python3 -c \"\nimport tarfile,io,sys\n"
    "def f(tf,n,b):\n  ti=tarfile.TarInfo(n); ti.size=len(b); tf.addfile(ti,io.BytesIO(b))\n"
    "with tarfile.open('links.tar','w',format=tarfile.USTAR_FORMAT) as tf:\n"
    "  f(tf,'./a',b'alpha\\n')\n"
    "  ti=tarfile.TarInfo('./s'); ti.type=tarfile.SYMTYPE; ti.linkname='./a'; tf.addfile(ti)\n"
    "  ti=tarfile.TarInfo('./hl'); ti.type=tarfile.LNKTYPE; ti.linkname='./a'; tf.addfile(ti)\n"
    "  f(tf,'././sub/./c',b'c\\n')\n"
    "with tarfile.open('evil.tar','w',format=tarfile.USTAR_FORMAT) as tf:\n"
    "  f(tf,'./../evil',b'x\\n')\n"
    "  f(tf,'./ok',b'ok\\n')\n"
    "\" && ";

// Fixture whose run_rows does the work for the tests below; they differ in their tables and in how
// they prepare them.
class TarIdioms : public ::testing::Test {
 protected:
  // Runs each row with our tar and, where the row allows it and a system tar exists, once more
  // with that. Each run gets its own TempDir, so files left by the first cannot help or disturb
  // the second.
  void run_rows(const std::vector<Row> &rows) {
    const bool have_peer = testkit::have_tool("tar");
    // A missing system tar is a failure in CI; elsewhere the comparison is dropped. The failure is
    // not fatal, so our own runs are still checked.
    if (!have_peer && testkit::in_ci()) ADD_FAILURE() << "needs tar";
    for (const Row &row : rows) {
      SCOPED_TRACE(row.what);
      std::string ours;
      // Our tool must come first: its output is kept in ours, which the system run is then
      // measured against.
      for (const char *tool : {"morvek", "system"}) {
        const bool mine = std::string(tool) == "morvek";
        if (!mine && (!row.peer || !have_peer)) continue;
        testkit::TempDir dir;
        // For our binary T holds two words, the program and "tar". It is quoted when assigned but
        // used bare as $T in the scripts, so the shell splits it again; a blank in the binary's
        // path would break that.
        const std::string t = mine ? testkit::morvek_bin() + " tar" : std::string("tar");
        // s_tree and s_crafted both end in "&& ", which chains them to the row's first command.
        // Both run for each row, so python3 is needed throughout, and links.tar and evil.tar show
        // up in a plain ls.
        auto r = run_shell("cd " + shell_quote(dir.path()) + " && T=" + shell_quote(t) + " && " + s_tree +
                           s_crafted + row.script);
        if (mine) {
          ours = r.out;
          EXPECT_EQ(r.out, subst(row.want)) << r.err;
        } else {
          EXPECT_EQ(r.out, ours) << "the system tar differs: " << r.err;
        }
      }
    }
  }
};

TEST_F(TarIdioms, DotNamesExtract) {
  // find prints "%p %y %l", and %l is empty for anything but a symbolic link, hence the blank at
  // the end of lines such as "o/a f ".
  const std::string tree =
      "o d \no/a f \no/h f \no/l l a\no/sub d \no/sub/b f \n";
  // The closing "beta" comes from cat o/sub/b, which shows that contents arrived and not just
  // names.
  const std::string made_here = "rc=0\n" + tree + "beta\n";
  std::vector<Row> rows = {
      {"an archive of . made here", "$T -C d -cf x.tar . && mkdir o && $T -C o -xf x.tar; echo rc=$?; "
       "find o -printf '%p %y %l\\n' | LC_ALL=C sort; cat o/sub/b", nullptr, true},
      {"an archive of . made by the system tar", "tar -C d -cf x.tar . && mkdir o && $T -C o -xf x.tar; echo rc=$?; "
       "find o -printf '%p %y %l\\n' | LC_ALL=C sort; cat o/sub/b", nullptr, true},
      {"a compressed archive of .", "$T -C d -czf x.tgz . && mkdir o && $T -xzf x.tgz -C o; echo rc=$?; "
       "find o -printf '%p %y %l\\n' | LC_ALL=C sort; cat o/sub/b", nullptr, true},
      {"link targets with ./", "mkdir o && $T -C o -xf links.tar; echo rc=$?; "
       "find o -printf '%p %y %l\\n' | LC_ALL=C sort; cat o/hl", "rc=0\no d \no/a f \no/hl f \no/s l ./a\no/sub d \no/sub/c f \nalpha\n",
       true},
      {"./.. stays unsafe", "mkdir o && $T -C o -xf evil.tar 2>/dev/null; echo rc=$?; "
       "find o -printf '%p %y %l\\n' | LC_ALL=C sort; test -e evil || echo nothing outside", "rc=1\no d \no/ok f \nnothing outside\n",
       false},
  };
  // The first three rows share one expected text and were left null above. The count is tied to
  // their position, and made_here must outlive run_rows because the rows keep its bare pointer.
  for (int k = 0; k < 3; k++) rows[k].want = made_here.c_str();
  run_rows(rows);
}

// In a key word without "-", letters that need an argument take the following words in the order
// of the letters: in "xvCf dd x.tar", C gets dd and f gets x.tar. In czfv the v after f is still a
// flag, not an archive name.
TEST_F(TarIdioms, TraditionalKeys) {
  run_rows({
      {"czfv: f takes the next word", "$T czfv out.tgz d > v.txt; echo rc=$?; test -s v.txt && echo named; "
       "ls | LC_ALL=C sort; $T tzf out.tgz | LC_ALL=C sort",
       "rc=0\nnamed\nd\nevil.tar\nlinks.tar\nout.tgz\nv.txt\nd/\nd/a\nd/h\nd/l\nd/sub/\nd/sub/b\n", true},
      {"xvCf: C and f take the next words in order", "$T cf x.tar d && mkdir dd && $T xvCf dd x.tar > v.txt; "
       "echo rc=$?; find dd -printf '%p %y\\n' | LC_ALL=C sort",
       "rc=0\ndd d\ndd/d d\ndd/d/a f\ndd/d/h f\ndd/d/l l\ndd/d/sub d\ndd/d/sub/b f\n", true},
      {"cfT: the list after the archive", "printf 'd/a\\nd/sub/b\\n' > list && $T cfT n.tar list; echo rc=$?; $T tf n.tar",
       "rc=0\nd/a\nd/sub/b\n", true},
      {"tf: listing", "$T cf x.tar d/a && $T tf x.tar", "d/a\n", true},
      {"a word with '-' keeps its own rule", "$T -cf x.tar d/a && $T -tf x.tar", "d/a\n", true},
  });
}

// Field 2 of the verbose listing is owner/group, which awk cuts out. The rows with 2 and 3 count
// on the host knowing user 2 as bin and group 3 as sys, while bob:77 and staff:50 carry both name
// and number themselves.
TEST_F(TarIdioms, OwnersByName) {
  std::vector<Row> rows = {
      {"archive made here", "$T cf x.tar d/a && $T tvf x.tar | awk '{print $2}'", "{user}/{group}\n", true},
      {"archive made by the system tar", "tar cf x.tar d/a && $T tvf x.tar | awk '{print $2}'", "{user}/{group}\n",
       true},
      {"--numeric-owner lists numbers", "tar cf x.tar d/a && $T tvf x.tar --numeric-owner | awk '{print $2}'",
       "{uid}/{gid}\n", true},
      {"stored ids", "$T cf x.tar d/a && $T tvf x.tar --numeric-owner | awk '{print $2}'", "{uid}/{gid}\n", true},
      {"--group sys stores its id", "$T cf x.tar --group sys d/a && $T tvf x.tar --numeric-owner | awk '{print $2}' && "
       "$T tvf x.tar | awk '{print $2}'", "{uid}/3\n{user}/sys\n", true},
      {"--owner with a number gets its name", "$T cf x.tar --owner 2 --group=3 d/a && $T tvf x.tar | awk '{print $2}'",
       "bin/sys\n", true},
      {"NAME:ID sets both", "$T cf x.tar --owner bob:77 --group staff:50 d/a && $T tvf x.tar | awk '{print $2}' && "
       "$T tvf x.tar --numeric-owner | awk '{print $2}'", "bob/staff\n77/50\n", true},
      {"an unknown name keeps the file's id", "$T cf x.tar --owner no-such-user-here d/a && "
       "$T tvf x.tar | awk '{print $2}' && $T tvf x.tar --numeric-owner | awk '{print $2}'",
       "no-such-user-here/{group}\n{uid}/{gid}\n", true},
  };
  // Other owners than the running user can only be made by root.
  if (geteuid() == 0)
    rows.push_back({"a file owned by someone else", "chown 2:3 d/a && $T cf x.tar d/a && $T tvf x.tar | awk '{print $2}' "
                    "&& $T tvf x.tar --numeric-owner | awk '{print $2}'", "bin/sys\n2/3\n", true});
  run_rows(rows);
}

// Giving -T, not the number of names, decides whether an empty archive is made: an empty list ends
// with 0, no operands and no -T with 2 and no file. The umask is set in a subshell so it touches
// extraction alone; without -p, 755 becomes 700 and 644 becomes 600. GNU tar run by root restores
// modes even without -p, so that row has no peer. With --strip 2, d/a has nothing left and is
// dropped, while d/sub/b becomes b.
TEST_F(TarIdioms, EmptyListsModesAndStrip) {
  run_rows({
      {"-T /dev/null", "$T cf e.tar -T /dev/null; echo rc=$?; $T tf e.tar; echo rc=$?", "rc=0\nrc=0\n", true},
      {"-T of an empty file, compressed", ": > list && $T czf e.tgz -T list; echo rc=$?; $T tzf e.tgz | wc -l",
       "rc=0\n0\n", true},
      {"no operands and no -T", "$T cf f.tar 2>/dev/null; echo rc=$?; test -e f.tar && echo made", "rc=2\n", true},
      {"-p restores the recorded modes", "chmod 750 d/sub && chmod 640 d/a && $T cf p.tar d && mkdir -p o/d/sub && "
       "chmod 777 o/d/sub && (umask 077 && $T -C o -xpf p.tar) && stat -c '%a %n' o/d o/d/a o/d/sub o/d/sub/b",
       "755 o/d\n640 o/d/a\n750 o/d/sub\n644 o/d/sub/b\n", true},
      {"--preserve-permissions", "chmod 640 d/a && $T cf p.tar d/a && mkdir o && "
       "(umask 077 && $T -C o --preserve-permissions -xf p.tar) && stat -c '%a %n' o/d/a", "640 o/d/a\n", true},
      {"without -p the umask masks", "$T cf p.tar d && mkdir o && (umask 077 && $T -C o -xf p.tar) && "
       "stat -c '%a %n' o/d o/d/a", "700 o/d\n600 o/d/a\n", false},
      {"--strip=1", "$T czf x.tgz d && mkdir o && $T xzf x.tgz --strip=1 -C o; echo rc=$?; "
       "find o -printf '%p %y %l\\n' | LC_ALL=C sort",
       "rc=0\no d \no/a f \no/h f \no/l l a\no/sub d \no/sub/b f \n", true},
      {"--strip 2", "$T cf x.tar d && mkdir o && $T xf x.tar --strip 2 -C o; echo rc=$?; "
       "find o -printf '%p %y %l\\n' | LC_ALL=C sort", "rc=0\no d \no/b f \n", true},
  });
}

}  // namespace

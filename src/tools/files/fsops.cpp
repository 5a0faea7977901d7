// File-system operation tools: mkdir, delete_file, move_file, copy_file,
// chmod and symlink. Each checks every path it takes (read rules on what it
// reads, the write scope on what it creates or changes), honours dry_run,
// and never replaces an existing path unless the call says overwrite.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "runtime/platform/file_lock.h"
#include "runtime/platform/sys.h"
#include "tools/files/edit.h"
#include "tools/files/files.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/policy.h"
#include "tools/framework/toolout.h"

namespace {

// An empty string comes back as nullptr, so a caller's single null test rejects "" along with an
// argument that yields no string.
const char *arg(const morvek_json_value_t *args, const char *key) {
  const char *v = morvek_json_as_string(morvek_json_object_get(args, key), nullptr);
  return v && v[0] ? v : nullptr;
}

// Only a JSON boolean counts. A string "true" or the number 1 leaves `def` in force, so a mistyped
// overwrite stays false and a mistyped recursive stays true.
bool flag(const morvek_json_value_t *args, const char *key, bool def) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  return v && v->type == MORVEK_JSON_BOOL ? v->boolean != 0 : def;
}

// A code below -1 is read as a negated errno: -2 gives the text of errno 2. Plain -1 carries no
// detail, so errno is used, and EIO stands in when errno is 0 so that the message never says
// "Success".
const char *sys_text(int rc) { return strerror(rc < -1 ? -rc : (errno ? errno : EIO)); }

// One line through the tool-output operation (flag 0).
void line(const morvek_harness_config_t *cfg, const char *text) {
  // Does nothing without a config, a ui, an output operation or a text, so callers can pass a
  // formatted arena string without testing it.
  const morvek_tools_ui_t *ui = cfg ? cfg->ui : nullptr;
  if (ui && ui->tool_output && text) ui->tool_output(text, strlen(text), 0, ui->self);
}

// Renames without replacing an existing destination: RENAME_NOREPLACE, or
// for a file where the flag is refused a hard link and an unlink.
int rename_noreplace(const char *from, const char *to, bool is_file) {
  // The kernel tests for the destination and renames in one step, so a path created at the last
  // moment is still not replaced.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only the errors that can mean the flag is unsupported go on to the fallback. Others, such as
  // EEXIST or EXDEV, return with errno intact for the caller's message.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
  // Directories cannot be hard-linked, so this branch looks for the destination first; a bare
  // rename would replace an empty directory there. A successful lstat sets no errno, hence the
  // explicit EEXIST that callers test for.
  if (!is_file) {
    struct stat st;
    if (lstat(to, &st) == 0) {
      errno = EEXIST;
      return -1;
    }
    return rename(from, to);
  }
  // link fails with EEXIST when `to` is taken, which makes it both the test and the creation of
  // the new name.
  if (link(from, to) != 0) return -1;
  // If the old name cannot be removed, the new one is taken back, so a failed move does not leave
  // the file under two names. errno is saved because the second unlink may overwrite it.
  if (unlink(from) != 0) {
    int e = errno;
    unlink(to);
    errno = e;
    return -1;
  }
  return 0;
}

// The confirmation of move_file and delete_file: 0 to go on, -1 refused.
int confirm(morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *tool, const char *subject,
            const char *banner, const char *prompt) {
  // No question is asked without a config, outside interactive use, under auto_approve or in
  // bypass mode; the operation then goes ahead.
  if (!cfg || !cfg->interactive || cfg->auto_approve || cfg->permission_mode == MORVEK_PERM_BYPASS) return 0;
  // The lookup uses the same tool and subject pair that an 'a' answer stores below, so a grant for
  // one path does not answer for a different tool.
  if (morvek_policy_session_allowed(cfg->session_rules, tool, subject)) {
    line(cfg, "(session allow)");
    return 0;
  }
  line(cfg, banner);
  // 'y' approves this one call, 'a' or 'A' also records a session grant, and any other key value
  // ends in the refusal below.
  int key = morvek_ask_approve_edit(prompt, cfg);
  if (key == 'y') return 0;
  if (key == 'a' || key == 'A') {
    morvek_edit_session_allow(cfg, arena, tool, subject);
    return 0;
  }
  return -1;
}

}  // namespace

// ---- Pre-checks ------------------------------------------------------------------------

static int precheck_copy(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                         const morvek_harness_config_t *) {
  // A missing source leaves rc at 0, so the destination alone decides here and the handler later
  // reports the missing argument.
  const char *src = arg(args, "source");
  int rc = 0;
  if (src) {
    const char *reason = nullptr;
    // The reason is dropped because a precheck returns only a verdict; copy_file_handler repeats
    // the test and puts the reason in its message.
    if (morvek_policy_path_blocked(src, &reason) != 0) return MORVEK_TOOLS_DENY;
    rc = morvek_policy_read_rule(src, cfg);
    if (rc == MORVEK_TOOLS_DENY) return rc;
  }
  // A source verdict short of a deny is not lost: it is weighed against the destination's write
  // scope and the stronger of the two is returned.
  return morvek_policy_stronger(rc, morvek_policy_write_scope(arg(args, "destination"), cfg));
}

// A move reads its source as much as it writes it: the read rules apply too.
static int precheck_move(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                         const morvek_harness_config_t *cfg2) {
  // Only a deny ends the check at this point. With any other read verdict, or with no source, the
  // shared move precheck gives the result.
  const char *src = arg(args, "source");
  if (src && morvek_policy_read_rule(src, cfg) == MORVEK_TOOLS_DENY) return MORVEK_TOOLS_DENY;
  return morvek_policy_precheck_move(args, cfg, cfg2);
}

// Judges three things: the write scope of the link itself, then the read rule and the write scope
// of the place it points to.
static int precheck_symlink(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                            const morvek_harness_config_t *) {
  const char *link = arg(args, "link_path");
  const char *target = arg(args, "target");
  int rc = morvek_policy_write_scope(link, cfg);
  // A deny cannot get any stronger, and without both arguments there is no target to judge;
  // symlink_handler reports whichever is missing.
  if (rc == MORVEK_TOOLS_DENY || !target || !link) return rc;
  // Later reads and writes through the link land on the target.
  std::string t = target;
  char r[MORVEK_POLICY_PATH_MAX];
  // The kernel resolves a relative target from the folder that holds the link, not from the
  // working directory, so the policy must see that same path. Absolute targets, those starting
  // with '~', and those whose link path cannot be resolved are judged as written.
  if (target[0] != '/' && target[0] != '~' && morvek_policy_resolve_path(link, r) == 0) {
    std::string dir = r;
    size_t slash = dir.rfind('/');
    // For a link resolved to /w/a/l the last slash is at 4, so dir becomes /w/a and target ../x is
    // judged as /w/a/../x. For /l the slash is at 0 and one character is kept, leaving "/", which
    // the next line turns into "" to avoid a double slash.
    dir.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
    t = (dir == "/" ? "" : dir) + "/" + target;
  }
  // The read rule matters although nothing is read now: a link to a denied file would otherwise
  // open a second path to it.
  if (morvek_policy_read_rule(t.c_str(), cfg) == MORVEK_TOOLS_DENY) return MORVEK_TOOLS_DENY;
  return morvek_policy_stronger(rc, morvek_policy_write_scope(t.c_str(), cfg));
}

// ---- symlink ------------------------------------------------------------------------------

static int symlink_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                           morvek_tool_output_t *out, void *) {
  // Inside this function `link` is the path argument and hides the POSIX function of that name.
  const char *target = arg(args, "target"), *link = arg(args, "link_path");
  if (!target) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'target'");
  if (!link) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'link_path'");
  const char *reason = nullptr;
  if (morvek_policy_check_write(link, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                            morvek_arena_printf(arena, "fs_symlink: link_path %s: %s", link, reason ? reason : ""));
  // The check receives both paths, since what a relative target means depends on where the link
  // stands.
  if (morvek_policy_check_symlink(target, link, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                            morvek_arena_printf(arena, "fs_symlink: target %s: %s", target, reason ? reason : ""));
  struct stat st;
  // lstat does not follow links, so a dangling link already at link_path counts as existing too.
  if (lstat(link, &st) == 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "fs_symlink: %s already exists", link));
  // Placed after the policy and existence checks, so a dry run gives the same refusals as a real
  // call up to this point.
  if (morvek_tools_args_dry_run(args)) {
    out->text = morvek_arena_printf(arena, "[dry_run] fs_symlink: would create %s \xE2\x86\x92 %s", link, target);
    return 0;
  }
  // The target is passed on as the caller wrote it. A relative one stays relative in the link,
  // even though the precheck expanded it for its own test.
  if (int rc = morvek_sys_symlink(target, link); rc != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "fs_symlink: %s: %s", link, sys_text(rc)));
  out->text = morvek_arena_printf(arena, "fs_symlink: created %s \xE2\x86\x92 %s", link, target);
  return 0;
}

// Only prints what the call would do. It makes no policy check, and it stays silent when an
// argument is missing.
static void symlink_preview(const morvek_json_value_t *args, morvek_arena_t *arena, const morvek_harness_config_t *cfg) {
  const char *target = arg(args, "target"), *link = arg(args, "link_path");
  if (!target || !link) return;
  struct stat st;
  if (lstat(link, &st) == 0) {
    line(cfg, morvek_arena_printf(arena, "fs_symlink: %s already exists \xE2\x80\x94 call will refuse", link));
    return;
  }
  std::string t = target;
  // Rebuilds the path the kernel would follow, for the stat below. Target x gives a/x for link a/l
  // and ./x for link l; for /l it gives //x, which Linux reads as /x.
  if (target[0] != '/') {
    std::string dir = link;
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash == 0 ? 1 : slash);
    t = dir + "/" + target;
  }
  // stat fails on a path this long whether or not the target exists, and the failure would be
  // shown as "(dangling)", so the preview says it could not tell.
  if (t.size() >= 4096 || strlen(link) >= 4096) {
    line(cfg, morvek_arena_printf(arena,
                                  "fs_symlink: would create %s \xE2\x86\x92 %s (target reachability unverified "
                                  "\xE2\x80\x94 path too long)",
                                  link, target));
    return;
  }
  // stat follows the whole chain, so a target that is itself a broken link counts as dangling. So
  // does any other stat failure, such as a parent folder that may not be searched. The mark only
  // informs; the handler creates the link anyway.
  bool dangling = ::stat(t.c_str(), &st) != 0;
  line(cfg, morvek_arena_printf(arena, "fs_symlink: would create %s \xE2\x86\x92 %s%s", link, target,
                                dangling ? " (dangling)" : ""));
}

// ---- chmod ---------------------------------------------------------------------------------

// The mode as a bit pattern: 0..4095, or -1 with *err.
static int parse_mode(const morvek_json_value_t *v, const char **err) {
  *err = nullptr;
  // Each failing return uses the comma operator to set *err and yield -1, so callers need only
  // test for a negative result.
  if (!v) return *err = "missing 'mode'", -1;
  // The integer is the bit pattern itself. 420 is 0644, while 644 is in range and passes as 01204:
  // sticky, write for the owner, read for others.
  if (v->type == MORVEK_JSON_INT) {
    if (v->integer < 0 || v->integer > 4095) return *err = "'mode' integer out of 0..07777 range", -1;
    return static_cast<int>(v->integer);
  }
  if (v->type != MORVEK_JSON_STRING)
    return *err = "'mode' must be an integer (interpreted as the literal bit pattern) or an octal string (e.g. "
                  "\"644\")",
           -1;
  // Built from pointer and length, so the parsing below does not depend on a terminating NUL.
  std::string s(v->string.str, v->string.len);
  // The length limit also keeps the sum small: seven octal digits reach at most 2097151, so
  // `value` cannot overflow before its range test.
  if (s.empty() || s.size() > 7) return *err = "'mode' string empty or too long", -1;
  // "0o644" becomes "644". The size test makes s[1] a real character, and a bare "0o" ends up
  // empty and is refused just below.
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) s = s.substr(2);
  long value = 0;
  if (s.empty()) return *err = "'mode' string must be octal digits only (e.g. \"644\"); decimal is rejected to avoid the 644 vs 0644 trap", -1;
  // Digits 8 and 9, signs and spaces all fail here. For "644" the value runs 6, 52, 420.
  for (char c : s) {
    if (c < '0' || c > '7')
      return *err = "'mode' string must be octal digits only (e.g. \"644\"); decimal is rejected to avoid the 644 vs "
                    "0644 trap",
             -1;
    value = value * 8 + (c - '0');
  }
  // "7777" gives 4095 and passes; "10000" gives 4096 and is the first value refused.
  if (value >= 4096) return *err = "'mode' string out of range", -1;
  return static_cast<int>(value);
}

// Arguments are parsed first, then the policy is asked, and only then is the file looked at, so a
// bad mode is reported without touching the path.
static int chmod_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                         morvek_tool_output_t *out, void *) {
  const char *path = arg(args, "path");
  if (!path) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  const char *err = nullptr;
  int mode = parse_mode(morvek_json_object_get(args, "mode"), &err);
  if (mode < 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, morvek_arena_printf(arena, "fs_chmod: %s", err ? err : "bad mode"));
  const char *reason = nullptr;
  if (morvek_policy_check_write(path, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                            morvek_arena_printf(arena, "fs_chmod: %s: %s", path, reason ? reason : ""));
  struct stat st;
  // stat, unlike lstat, follows a link, so the old mode reported is that of the file whose bits
  // will change.
  if (::stat(path, &st) != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "fs_chmod: stat(%s): %s", path, strerror(errno)));
  // The mask drops the file type and keeps the twelve bits parse_mode can produce: 0100644 becomes
  // 0644.
  unsigned old = st.st_mode & 07777;
  if (morvek_tools_args_dry_run(args)) {
    out->text = morvek_arena_printf(arena, "[dry_run] fs_chmod: %s mode %04o -> %04o", path, old,
                                    static_cast<unsigned>(mode));
    return 0;
  }
  if (int rc = morvek_sys_chmod(path, static_cast<unsigned>(mode)); rc != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "fs_chmod: %s: %s", path, sys_text(rc)));
  out->text = morvek_arena_printf(arena, "fs_chmod: %s mode %04o -> %04o", path, old, static_cast<unsigned>(mode));
  return 0;
}

// Uses the same parser as the handler, so a mode that the call would refuse is shown with the same
// reason beforehand.
static void chmod_preview(const morvek_json_value_t *args, morvek_arena_t *arena, const morvek_harness_config_t *cfg) {
  const char *path = arg(args, "path");
  if (!path) return;
  const char *err = nullptr;
  int mode = parse_mode(morvek_json_object_get(args, "mode"), &err);
  if (mode < 0) {
    line(cfg, morvek_arena_printf(arena, "fs_chmod preview: %s", err ? err : "bad mode"));
    return;
  }
  struct stat st;
  if (::stat(path, &st) != 0) {
    line(cfg, morvek_arena_printf(arena, "fs_chmod: %s (stat: %s) \xE2\x80\x94 call will refuse", path, strerror(errno)));
    return;
  }
  unsigned old = st.st_mode & 07777;
  // "no-op" describes the outcome only: chmod_handler has no such shortcut and still makes the
  // call.
  if (old == static_cast<unsigned>(mode))
    line(cfg, morvek_arena_printf(arena, "fs_chmod: %s already %04o (no-op)", path, old));
  else
    line(cfg, morvek_arena_printf(arena, "fs_chmod: %s mode %04o \xE2\x86\x92 %04o", path, old,
                                  static_cast<unsigned>(mode)));
}

// ---- copy_file ---------------------------------------------------------------------------

static int copy_file_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                             morvek_tool_output_t *out, void *) {
  const char *src = arg(args, "source"), *dst = arg(args, "destination");
  if (!src || !dst) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'source' or 'destination'");
  const bool overwrite = flag(args, "overwrite", false);
  const char *reason = nullptr;
  // Tests the source against the blocked paths only; its read rule is applied in precheck_copy.
  if (morvek_policy_path_blocked(src, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                            morvek_arena_printf(arena, "copy_file: source %s: %s", src, reason ? reason : ""));
  if (morvek_policy_check_write(dst, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                            morvek_arena_printf(arena, "copy_file: destination %s: %s", dst, reason ? reason : ""));
  struct stat ss, ds;
  // With lstat, a symbolic link as source is seen as a link and refused by the next test, not
  // followed to its target.
  if (lstat(src, &ss) != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "source not found: %s (%s)", src, strerror(errno)));
  if (!S_ISREG(ss.st_mode))
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "copy_file: source is not a regular file: %s", src));
  // A dangling link at the destination also counts as existing, because rename would replace the
  // link itself.
  const bool exists = lstat(dst, &ds) == 0;
  if (exists && !overwrite)
    return morvek_edit_fail(out, -1,
                            morvek_arena_printf(arena, "destination exists: %s (set overwrite=true to replace)", dst));
  if (morvek_tools_args_dry_run(args)) {
    out->text = morvek_arena_printf(arena, "[dry_run] copy_file: would copy %s -> %s (%lld bytes)%s", src, dst,
                                    static_cast<long long>(ss.st_size), exists ? " (would overwrite existing)" : "");
    return 0;
  }
  // The temporary file goes into the destination's own folder because rename cannot cross file
  // systems. "a/b" gives "a", "b" gives "." and "/b" gives "/".
  std::string dir = dst;
  size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  if (dir.size() > 4095) return morvek_edit_fail(out, -1, "destination directory path too long");
  std::string tmpl = (dir == "/" ? "" : dir) + "/.morvek_cp_XXXXXX";
  // mkostemp writes the chosen name over the X's in tmpl, which is why it gets data(). The file
  // starts with mode 0600, so a partial copy is closed to other users until the fchmod after the
  // loop.
  int tfd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (tfd < 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "mkstemp failed in %s: %s", dir.c_str(), strerror(errno)));
  // Points into tmpl, so tmpl must not be changed from here on.
  const char *tmp = tmpl.c_str();
  // Shared exit while tfd is still open: closes what is open and removes the temporary file.
  // Callers format their text as an argument, before this body runs, so close and unlink cannot
  // disturb the errno it quotes. An sfd of -1 means the source was not opened.
  auto fail = [&](int sfd, const char *text) {
    if (sfd >= 0) close(sfd);
    close(tfd);
    unlink(tmp);
    return morvek_edit_fail(out, -1, text);
  };
  // O_NOFOLLOW holds to the lstat rule at open time: if a link has taken the source's place since
  // then, the open fails with ELOOP.
  int sfd = open(src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (sfd < 0) return fail(-1, morvek_arena_printf(arena, "open source failed: %s (%s)", src, strerror(errno)));
  // On the heap: a thread-local buffer is zeroed at every program start.
  std::unique_ptr<char[]> owned(new (std::nothrow) char[65536]);
  if (!owned) return fail(sfd, "out of memory");
  char *buf = owned.get();
  for (;;) {
    // Tested once per chunk of up to 65536 bytes, so a long copy can be stopped and its temporary
    // file removed.
    if (morvek_intr_check()) return fail(sfd, "copy_file: interrupted");
    ssize_t n = read(sfd, buf, 65536);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sfd, morvek_arena_printf(arena, "read failed: %s (%s)", src, strerror(errno)));
    if (n == 0) break;
    // write may take fewer bytes than asked. If it takes 40000 of 65536, the next round sends the
    // remaining 25536 from offset 40000.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(tfd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so EIO is reported for it.
      if (w <= 0) return fail(sfd, morvek_arena_printf(arena, "write failed: %s (%s)", tmp, strerror(w < 0 ? errno : EIO)));
      done += w;
    }
  }
  // Set-user-ID, set-group-ID and sticky bits are never copied.
  if (fchmod(tfd, ss.st_mode & 0777) != 0 || fsync(tfd) != 0)
    return fail(sfd, morvek_arena_printf(arena, "write failed: %s (%s)", tmp, strerror(errno)));
  close(sfd);
  // close can still report a write error. The descriptor must not be closed a second time, so this
  // path cleans up by hand and does not use `fail`.
  if (close(tfd) != 0) {
    int e = errno;
    unlink(tmp);
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "write failed: %s (%s)", tmp, strerror(e)));
  }
  // The data was synced before this step, so the destination name never stands for a half-written
  // copy. Without overwrite, this call also catches a destination created after the lstat above.
  int rc = overwrite ? rename(tmp, dst) : rename_noreplace(tmp, dst, true);
  if (rc != 0) {
    // Saved before unlink, which may change errno. EEXIST gets the same message as the early test,
    // so the caller sees one answer whenever the destination appeared.
    int e = errno;
    unlink(tmp);
    if (e == EEXIST)
      return morvek_edit_fail(out, -1,
                              morvek_arena_printf(arena, "destination exists: %s (set overwrite=true to replace)", dst));
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "rename failed: %s -> %s (%s)", tmp, dst, strerror(e)));
  }
  out->text = morvek_arena_printf(arena, "Copied: %s -> %s (%lld bytes)", src, dst, static_cast<long long>(ss.st_size));
  return 0;
}

static void copy_preview(const morvek_json_value_t *args, morvek_arena_t *arena, const morvek_harness_config_t *cfg) {
  const char *src = arg(args, "source"), *dst = arg(args, "destination");
  if (src && dst) line(cfg, morvek_arena_printf(arena, "copy_file: %s \xE2\x86\x92 %s", src, dst));
}

// ---- move_file -------------------------------------------------------------------------------

static int move_file_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                             morvek_tool_output_t *out, void *) {
  const char *src = arg(args, "source"), *dst = arg(args, "destination");
  if (!src || !dst) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'source' or 'destination'");
  const bool overwrite = flag(args, "overwrite", false);
  const char *reason = nullptr;
  // The source needs write permission too, because a move removes its name from the old folder.
  if (morvek_policy_check_write(src, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                            morvek_arena_printf(arena, "move_file: source %s: %s", src, reason ? reason : ""));
  if (morvek_policy_check_write(dst, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                            morvek_arena_printf(arena, "move_file: destination %s: %s", dst, reason ? reason : ""));
  struct stat ss, ds;
  // lstat makes a symbolic link move as itself and lets a dangling one be moved.
  if (lstat(src, &ss) != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "source not found: %s (%s)", src, strerror(errno)));
  const bool exists = lstat(dst, &ds) == 0;
  if (exists && !overwrite)
    return morvek_edit_fail(out, -1,
                            morvek_arena_printf(arena, "destination exists: %s (set overwrite=true to replace)", dst));
  if (morvek_tools_args_dry_run(args)) {
    out->text = morvek_arena_printf(arena, "[dry_run] move_file: would rename %s -> %s%s", src, dst,
                                    exists ? " (would overwrite existing)" : "");
    return 0;
  }
  // Reached with `exists` only when overwrite is set, so the user is asked just before something
  // is replaced. It comes after the dry run, which therefore never prompts. The subject is the
  // destination, so a session grant covers replacing that path.
  if (exists &&
      confirm(cfg, arena, "move_file", dst,
              morvek_arena_printf(arena, "--- move_file: %s -> %s (destination exists) ---", src, dst),
              morvek_arena_printf(arena, "overwrite %s? [Y/a]es/[n]o: ", dst)) != 0)
    return morvek_edit_fail(out, -1, "move cancelled by user");
  // Regular files and symbolic links may use the hard-link fallback. Directories and other types
  // take the lstat-then-rename branch.
  int rc = overwrite ? rename(src, dst) : rename_noreplace(src, dst, S_ISREG(ss.st_mode) || S_ISLNK(ss.st_mode));
  if (rc != 0) {
    int e = errno;
    // With overwrite set, rename can still give EEXIST for a non-empty directory, where advice to
    // set overwrite would be useless; the general message is used then.
    if (e == EEXIST && !overwrite)
      return morvek_edit_fail(out, -1,
                              morvek_arena_printf(arena, "destination exists: %s (set overwrite=true to replace)", dst));
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "rename failed: %s -> %s (%s)", src, dst, strerror(e)));
  }
  out->text = morvek_arena_printf(arena, "Moved: %s -> %s", src, dst);
  return 0;
}

static void move_preview(const morvek_json_value_t *args, morvek_arena_t *arena, const morvek_harness_config_t *cfg) {
  const char *src = arg(args, "source"), *dst = arg(args, "destination");
  if (src && dst) line(cfg, morvek_arena_printf(arena, "move_file: %s \xE2\x86\x92 %s", src, dst));
}

// ---- delete_file ---------------------------------------------------------------------------

static int delete_file_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                               morvek_tool_output_t *out, void *) {
  const char *path = arg(args, "file_path");
  if (!path) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'file_path'");
  const char *reason = nullptr;
  if (morvek_policy_check_write(path, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY,
                            morvek_arena_printf(arena, "delete_file: %s: %s", path, reason ? reason : ""));
  struct stat st;
  // lstat, because unlink acts on the link itself: deleting a symbolic link leaves its target
  // alone, and a dangling link can be deleted.
  if (lstat(path, &st) != 0)
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "stat failed: %s (%s)", path, strerror(errno)));
  if (S_ISDIR(st.st_mode))
    return morvek_edit_fail(out, -1,
                            morvek_arena_printf(arena, "Refusing to delete directory: %s (use bash for directories)", path));
  if (morvek_tools_args_dry_run(args)) {
    out->text = morvek_arena_printf(arena, "[dry_run] delete_file %s: would unlink (%lld bytes)", path,
                                    static_cast<long long>(st.st_size));
    return 0;
  }
  // Without a config there is nobody to ask and no lock manager, so the else branch goes straight
  // to unlink.
  if (cfg) {
    if (confirm(cfg, arena, "delete_file", path, morvek_arena_printf(arena, "--- delete_file: %s ---", path),
                morvek_arena_printf(arena, "delete %s? [Y/a]es/[n]o: ", path)) != 0)
      return morvek_edit_fail(out, -1, "delete cancelled by user");
    // The lock is taken after the confirmation, so it is not held while waiting for a key press.
    std::string key = morvek_edit_lock_key(path);
    if (cfg->locks && file_lock_manager_acquire(cfg->locks, key.c_str(), nullptr) != 0)
      return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "delete_file %s: failed to acquire lock", path));
    int rc = unlink(path);
    // Saved before the release, which may change errno. The lock is released before the result is
    // examined, so success and failure share one release.
    int e = errno;
    if (cfg->locks) file_lock_manager_release(cfg->locks, key.c_str());
    if (rc != 0) return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "unlink failed: %s (%s)", path, strerror(e)));
  } else if (unlink(path) != 0) {
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "unlink failed: %s (%s)", path, strerror(errno)));
  }
  out->text = morvek_arena_printf(arena, "Deleted: %s", path);
  return 0;
}

static void delete_preview(const morvek_json_value_t *args, morvek_arena_t *arena, const morvek_harness_config_t *cfg) {
  const char *path = arg(args, "file_path");
  if (!path) return;
  struct stat st;
  // The size is shown for regular files only; for a link or a path that cannot be examined, just
  // the name is printed.
  if (lstat(path, &st) == 0 && S_ISREG(st.st_mode))
    line(cfg, morvek_arena_printf(arena, "delete_file: %s (%lld bytes)", path, static_cast<long long>(st.st_size)));
  else
    line(cfg, morvek_arena_printf(arena, "delete_file: %s", path));
}

// ---- mkdir ------------------------------------------------------------------------------------

static int mkdir_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *,
                         morvek_tool_output_t *out, void *) {
  const char *path = arg(args, "path");
  if (!path) return morvek_edit_fail(out, MORVEK_TOOLS_EINVAL, "missing 'path'");
  const bool recursive = flag(args, "recursive", true);
  const char *reason = nullptr;
  if (morvek_policy_check_write(path, &reason) != 0)
    return morvek_edit_fail(out, MORVEK_TOOLS_DENY, morvek_arena_printf(arena, "mkdir: %s: %s", path, reason ? reason : ""));
  struct stat st;
  // stat follows links, so a link to a directory counts as the directory. An existing directory is
  // a success even with recursive=false, and anything else at the path is an error.
  if (::stat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      out->text = morvek_arena_printf(arena, "Already exists: %s", path);
      return 0;
    }
    return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "Path exists and is not a directory: %s", path));
  }
  if (morvek_tools_args_dry_run(args)) {
    out->text = morvek_arena_printf(arena, "[dry_run] mkdir%s: would create %s", recursive ? " -p" : "", path);
    return 0;
  }
  // Cleared so that, if the call returns a bare -1 without setting errno, sys_text falls back to
  // EIO instead of quoting an error left by the stat above.
  errno = 0;
  int rc = recursive ? morvek_sys_mkdir_p(path, 0755) : morvek_sys_mkdir(path, 0755);
  if (rc != 0) return morvek_edit_fail(out, -1, morvek_arena_printf(arena, "mkdir failed: %s (%s)", path, sys_text(rc)));
  out->text = morvek_arena_printf(arena, "Directory created: %s", path);
  return 0;
}

static void mkdir_preview(const morvek_json_value_t *args, morvek_arena_t *arena, const morvek_harness_config_t *cfg) {
  const char *path = arg(args, "path");
  if (!path) return;
  struct stat st;
  // A path that exists but is not a directory gets the ordinary line here; the refusal comes from
  // mkdir_handler.
  if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode))
    line(cfg, morvek_arena_printf(arena, "mkdir: %s (already exists, no-op)", path));
  else
    line(cfg, morvek_arena_printf(arena, "mkdir%s: %s", flag(args, "recursive", true) ? " -p" : "", path));
}

// ---- Records ---------------------------------------------------------------------------------

#define DRY R"J("dry_run":{"type":"boolean"})J"
// Each schema is joined from adjacent literals: the raw part must end with a comma, DRY adds the
// last property, and "}}" closes the properties and the object. The fields are positional, so a
// new one must go in the same place in every record. Static storage keeps the addresses given to
// the registry valid for the whole run.
static const morvek_tool_def_t s_fsops[] = {
    {"mkdir",
     "Create a directory. With recursive=true (default) creates parent directories and succeeds if the directory "
     "already exists.",
     R"J({"type":"object","required":["path"],"additionalProperties":false,"properties":{"path":{"type":"string"},"recursive":{"type":"boolean","default":true},)J" DRY "}}",
     mkdir_handler, 1, 0, 0, morvek_policy_precheck_write, nullptr, 0, 1, mkdir_preview, 0, 0, "edit", 0},
    {"delete_file",
     "Delete a single regular file. Refuses directories (use bash for those).  Anti-pattern: deleting a file before "
     "confirming it is no longer referenced \xE2\x80\x94 run search_files / repository_map first when removing source "
     "files, since stale references will surface as build failures in a later round.",
     R"J({"type":"object","required":["file_path"],"additionalProperties":false,"properties":{"file_path":{"type":"string"},)J" DRY "}}",
     delete_file_handler, 0, 0, 1, morvek_policy_precheck_write, nullptr, 0, 2, delete_preview, 0, 0, "edit", 0},
    {"move_file",
     "Rename or move a file/directory. Fails if destination exists unless overwrite=true. Cross-filesystem moves "
     "return EXDEV (use bash).  Anti-pattern: moving a source file without updating includes / imports / build "
     "manifests that reference the old path \xE2\x80\x94 pair every rename with the corresponding edit_file calls in "
     "the same round.",
     R"J({"type":"object","required":["source","destination"],"additionalProperties":false,"properties":{"source":{"type":"string"},"destination":{"type":"string"},"overwrite":{"type":"boolean","default":false},)J" DRY "}}",
     move_file_handler, 0, 0, 1, precheck_move, nullptr, 0, 1, move_preview, 0, 0, "edit", 0},
    {"copy_file",
     "Copy a regular file to a new path. Atomic via temp+rename within the destination directory; preserves mode "
     "bits except setuid/setgid. Refuses to overwrite unless overwrite=true. For directories use bash.",
     R"J({"type":"object","required":["source","destination"],"additionalProperties":false,"properties":{"source":{"type":"string"},"destination":{"type":"string"},"overwrite":{"type":"boolean","default":false},)J" DRY "}}",
     copy_file_handler, 0, 0, 1, precheck_copy, nullptr, 0, 1, copy_preview, 0, 0, "edit", 0},
    {"chmod",
     "Change file permission bits (POSIX chmod).  Follows symlinks.  Accepts mode as an integer (interpreted as the "
     "literal bit pattern \xE2\x80\x94 420 = 0644) or an OCTAL string \"644\".  Decimal strings are rejected to avoid "
     "the 644-vs-0644 trap; if you intend permissions you must use the octal-string form.  Supports dry_run.  "
     "Respects the write deny-list (e.g. won't chmod ~/.ssh files).  Windows: not supported (returns ENOSYS).  "
     "Anti-pattern: passing the decimal literal (e.g. mode=644) thinking it will become rw-r--r-- \xE2\x80\x94 that "
     "yields 0o1204.  Always use the octal string form \"0644\" / \"0755\" or compute the integer explicitly (0644 "
     "== 420).",
     R"J({"type":"object","required":["path","mode"],"additionalProperties":false,"properties":{"path":{"type":"string"},"mode":{"type":["integer","string"],"description":"Integer bit pattern 0..4095 (420 = 0644) or an octal string such as \"644\""},)J" DRY "}}",
     chmod_handler, 0, 0, 1, morvek_policy_precheck_write, nullptr, 0, 2, chmod_preview, 0, 0, "edit", 0},
    {"symlink",
     "Create a symbolic link (POSIX symlink).  Dangling links are allowed.  BOTH target and link_path must clear the "
     "write deny-list \xE2\x80\x94 symlinks to denied locations would let later reads transparently follow into them.  "
     "Supports dry_run.  Windows: not supported (returns ENOSYS \xE2\x80\x94 Windows symlinks need developer mode or "
     "admin).  Anti-pattern: using a symlink to mirror a file outside the project root into the tree \xE2\x80\x94 "
     "later read_file/edit_file calls will transparently follow it and may unexpectedly mutate files outside the "
     "project.  Use copy_file when you want isolation.",
     R"J({"type":"object","required":["target","link_path"],"additionalProperties":false,"properties":{"target":{"type":"string"},"link_path":{"type":"string"},)J" DRY "}}",
     symlink_handler, 0, 0, 1, precheck_symlink, nullptr, 0, 2, symlink_preview, 0, 0, "edit", 0},
};
#undef DRY

// Registers in table order and stops at the first failure; records registered before it are not
// taken back here.
int morvek_tool_fsops_register(void) {
  for (const morvek_tool_def_t &t : s_fsops)
    if (int rc = morvek_tools_register(&t); rc != 0) return rc;
  // Written by hand and must match the number of records in s_fsops: adding a seventh tool means
  // returning 7.
  return 6;
}

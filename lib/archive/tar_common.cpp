// Header arithmetic shared by the TAR reader and writer (checksums, numeric
// fields), the process umask, owner names, and the exclusive sibling files in which new
// archives are built. Nothing here follows a link when it creates a file.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/tar.h"
#include "archive/tar_internal.h"

namespace tarfmt {

}  // namespace tarfmt

// Turns raw header bytes into sums and numbers, maps owner ids to names and back, and opens
// uniquely named files next to a target. The helpers keep no state between calls, so no call order
// is needed. The two block helpers read up to a full 512 bytes from the pointer they get. Numbers,
// names and ids come back through the caller's pointers.
uint32_t morvek_tar_header_checksum(const uint8_t *block) {
  uint32_t sum = 0;
  for (size_t i = 0; i < tarfmt::kBlock; i++)
    sum += (i >= tarfmt::kChksum && i < tarfmt::kChksum + tarfmt::kChksumLen) ? ' ' : block[i];
  return sum;
}

int morvek_tar_block_is_zero(const uint8_t *block) {
  for (size_t i = 0; i < tarfmt::kBlock; i++)
    if (block[i]) return 0;
  return 1;
}

int morvek_tar_parse_number(const uint8_t *field, size_t width, int allow_negative, int64_t *value) {
  if (width == 0) {
    *value = 0;
    return 0;
  }
  if (field[0] == 0x80 || field[0] == 0xFF) {
    bool negative = field[0] == 0xFF;
    if (negative && !allow_negative) return MORVEK_ERR_ARCHIVE_FORMAT;
    // Big-endian two's complement over the whole field.
    uint64_t v = negative ? UINT64_MAX : 0;
    for (size_t i = 1; i < width; i++) {
      // The top nine bits must be clear before the shift: a value of 2^55 would become 2^63 and
      // turn negative.
      if (!negative && (v >> 55) != 0) return MORVEK_ERR_ARCHIVE_FORMAT;
      // Here the top nine bits must all be ones, so the sign survives the shift. A field of 0xFF
      // bytes ending in 0xFE gives -2.
      if (negative && (v >> 55) != 0x1FF) return MORVEK_ERR_ARCHIVE_FORMAT;
      v = (v << 8) | field[i];
    }
    int64_t s = static_cast<int64_t>(v);
    if (!negative && s < 0) return MORVEK_ERR_ARCHIVE_FORMAT;  // over 63 bits
    if (negative && s >= 0) return MORVEK_ERR_ARCHIVE_FORMAT;
    *value = s;
    return 0;
  }
  size_t i = 0;
  while (i < width && (field[i] == ' ' || field[i] == '0')) i++;
  uint64_t v = 0;
  // Stops at the first byte that is not an octal digit, such as the closing NUL or space:
  // "0000644" runs 6, 52, 420. A blank field gives 0.
  for (; i < width && field[i] >= '0' && field[i] <= '7'; i++) {
    // Below 2^60, v * 8 + 7 still fits in 63 bits.
    if (v >> 60) return MORVEK_ERR_ARCHIVE_FORMAT;
    v = v * 8 + static_cast<uint64_t>(field[i] - '0');
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return MORVEK_ERR_ARCHIVE_FORMAT;
  *value = static_cast<int64_t>(v);
  return 0;
}

int morvek_tar_sibling_create(const char *target, char *path, size_t cap) {
  if (!target || !path) return -EINVAL;
  for (int attempt = 0; attempt < 100; attempt++) {
    int n = attempt == 0 ? snprintf(path, cap, "%s.tmp.%d", target, static_cast<int>(getpid()))
                         : snprintf(path, cap, "%s.tmp.%d.%d", target, static_cast<int>(getpid()), attempt);
    if (n < 0 || static_cast<size_t>(n) >= cap) return -ENAMETOOLONG;
    // O_EXCL makes a taken name fail with EEXIST instead of opening that file, and the loop then
    // tries the next suffix. The caller owns the returned descriptor.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      int e = errno;
      path[0] = '\0';
      return -e;
    }
  }
  path[0] = '\0';
  return -EEXIST;
}

void morvek_tar_user_name(uid_t uid, char *name, size_t cap) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  // Set first, so a failed lookup or an overlong name leaves an empty string; cap must be at least
  // 1.
  name[0] = '\0';
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && strlen(found->pw_name) < cap && strlen(found->pw_name) <= 31)
    snprintf(name, cap, "%s", found->pw_name);
}

void morvek_tar_group_name(gid_t gid, char *name, size_t cap) {
  struct group gr, *found = nullptr;
  // Larger than the user buffer because a group record also carries its member list.
  char buf[16384];
  name[0] = '\0';
  if (getgrgid_r(gid, &gr, buf, sizeof buf, &found) == 0 && found && strlen(found->gr_name) < cap && strlen(found->gr_name) <= 31)
    snprintf(name, cap, "%s", found->gr_name);
}

int morvek_tar_user_id(const char *name, uid_t *uid) {
  struct passwd pw, *found = nullptr;
  char buf[4096];
  // An unknown name can return 0 with a null result, so both are tested; *uid is then left
  // unchanged.
  if (getpwnam_r(name, &pw, buf, sizeof buf, &found) != 0 || !found) return -1;
  *uid = found->pw_uid;
  return 0;
}

int morvek_tar_group_id(const char *name, gid_t *gid) {
  struct group gr, *found = nullptr;
  char buf[16384];
  if (getgrnam_r(name, &gr, buf, sizeof buf, &found) != 0 || !found) return -1;
  *gid = found->gr_gid;
  return 0;
}

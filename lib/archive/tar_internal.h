// Internal to the archive library: the ustar header layout and the small
// helpers the TAR reader and writer share. Not part of the public interface.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

struct morvek_tar_overrides_t;

namespace tarfmt {

constexpr size_t kBlock = 512;
// Field offsets and widths of a ustar header.
constexpr size_t kName = 0, kNameLen = 100;
constexpr size_t kMode = 100, kUid = 108, kGid = 116, kNumLen8 = 8;
constexpr size_t kSize = 124, kMtime = 136, kNumLen12 = 12;
constexpr size_t kChksum = 148, kChksumLen = 8;
constexpr size_t kType = 156;
constexpr size_t kLink = 157, kLinkLen = 100;
constexpr size_t kMagic = 257, kVersion = 263;
constexpr size_t kUname = 265, kGname = 297, kOwnerLen = 32;
constexpr size_t kPrefix = 345, kPrefixLen = 155;

// Bytes of `len` rounded up to whole blocks.
inline uint64_t padded(uint64_t len) { return (len + kBlock - 1) / kBlock * kBlock; }

// One member as the writer describes it.
struct member_t {
  std::string name;
  uint64_t size;
  uint32_t mode;
  char type;
  std::string link;
  int64_t mtime;
  uint32_t uid = 0, gid = 0;        // the source's owner (lstat)
  std::string uname = {}, gname = {};  // their names, empty when unknown
};

// The header blocks of a member (a pax header first when the name does not
// fit the name and prefix fields, the link target passes 100 bytes or the size
// reaches 8 GiB), into out. The number of headers.
int build_header(const morvek_tar_overrides_t &overrides, const member_t &m, std::string &out);


}  // namespace tarfmt

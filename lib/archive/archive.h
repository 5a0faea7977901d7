// Archive engine: the result codes shared by the TAR, ZIP and 7z readers and
// writers, their texts, and the member-path safety check every extractor runs
// before it writes anything. The check never creates or changes a file.
#pragma once
#include <stddef.h>

// Codes of the archive engine. Besides these the engine returns negated errno
// values (-22, -12, -36, -4, -errno of a failed call) and passes codec codes
// through where a format says so.
enum {
  MORVEK_ERR_ARCHIVE_FORMAT = -1001,       // bad signature, inconsistent header or sizes
  MORVEK_ERR_ARCHIVE_TRUNCATED = -1002,    // archive or header structure ends early
  MORVEK_ERR_ARCHIVE_UNSUPPORTED = -1003,  // compression kind, method or feature not supported
  MORVEK_ERR_ARCHIVE_UNSAFE_PATH = -1004,  // a member path or link target failed the check
  MORVEK_ERR_ARCHIVE_LIMIT = -1005,        // entry count, total bytes or decoded size over a cap
  MORVEK_ERR_ARCHIVE_IO = -1006,           // seek, write, create or rename failure
  MORVEK_ERR_ARCHIVE_CHECKSUM = -1007,     // CRC-32 or TAR header checksum mismatch
  MORVEK_ERR_ARCHIVE_DECODER = -1008,      // the compression layer failed to start or to decode
};

// Longest path the engine builds (destination, '/', member name).
enum { MORVEK_ARCHIVE_PATH_MAX = 4095 };

// Text of a result code, never NULL: the archive codes' own texts, the codec
// texts for codec codes, the system's text for negated errno values.
const char *morvek_archive_strerror(int code);

// Nonzero when extracting `name` under `dest` stays inside `dest`, else 0.
// Lexical for paths that do not exist yet; follows the file system for those
// that do (an existing symbolic link on the way, or at the path itself, is
// unsafe). Writes and creates nothing.
int morvek_archive_path_is_safe(const char *name, const char *dest);

// Check of a symbolic link member's target: `target` as stored, `link_name`
// the member's own (already checked) name. A relative target of k leading
// ".." segments followed by plain segments is resolved against the link's
// folder; it must not climb above the destination and the result must pass
// morvek_archive_path_is_safe. Absolute targets, "." or ".." anywhere else,
// '\' and drive prefixes are refused. Nonzero when safe.
int morvek_archive_symlink_is_safe(const char *link_name, const char *target, const char *dest);

// Archive kind of a file name, for listing and extraction (suffixes compared
// without regard to case). A bare ".gz", ".bz2" or ".xz" is unknown.
enum {
  MORVEK_ARCHIVE_KIND_UNKNOWN = 0,
  MORVEK_ARCHIVE_KIND_ZIP = 1,
  MORVEK_ARCHIVE_KIND_TAR = 2,  // plain or compressed: the reader finds the layer from the content
  MORVEK_ARCHIVE_KIND_7Z = 3,
};
int morvek_archive_kind_from_name(const char *name);
// Creation format of a file name: "zip", "tar", "tar.gz", "tar.bz2", "tar.Z",
// "tar.xz", "tar.zst", or NULL (there is no 7z writer).
const char *morvek_archive_format_from_name(const char *name);

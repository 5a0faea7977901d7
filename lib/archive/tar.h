// TAR archives (POSIX ustar with pax extended headers; GNU long-name headers
// are read): a reader that detects a whole-file compression layer by its
// magic, decodes it once and scans every header, an extractor that checks
// every member path (and link target) before it writes, and a writer that
// builds a new archive beside its target and renames it into place only after
// a good close. The reader never writes outside the destination it is given.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "archive/archive.h"
#include "runtime/core/arena.h"

// Compression kinds of a whole archive.
enum {
  MORVEK_TAR_COMPRESS_NONE = 0,
  MORVEK_TAR_COMPRESS_GZIP = 1,
  MORVEK_TAR_COMPRESS_BZIP2 = 2,
  MORVEK_TAR_COMPRESS_COMPRESS = 3,  // Unix compress (.Z)
  MORVEK_TAR_COMPRESS_XZ = 4,
  MORVEK_TAR_COMPRESS_ZSTD = 5,
};

// ---- Reader -------------------------------------------------------------------

// One member, in the caller's arena.
struct morvek_tar_entry_t {
  char *name;              // pax path, GNU long name, or prefix + '/' + name
  uint64_t size;           // pax size, base-256 or octal size field
  uint32_t mode, uid, gid;
  int64_t mtime;           // seconds (base-256 fields may be negative)
  char typeflag;           // as stored: '0' or NUL file, '1' hard link, '2' symlink, '5' directory ...
  char *linkname;          // pax linkpath, GNU long link name, the link field, or NULL
  uint64_t header_offset;  // offset of the member's header in the (decoded) stream
  char *uname, *gname;     // owner and group names of the header (pax or ustar fields), or NULL when empty
};

struct morvek_tar_reader_t;

// Opens, detects the compression and scans every header. A compressed archive
// is decoded once, into at most max_decoded bytes (0: no cap; hitting the cap
// is -1005), and kept until close. 0; -22; -12; -errno of the open; -1002;
// -1005; -1006 a read failure or a stream that ends inside a member's headers;
// -1007 header checksum; -1008 the decoder failed; -1001 a size over 63 bits;
// -1003 a compression kind this build cannot decode. *reader is NULL on failure.
int morvek_tar_open_ex(const char *path, morvek_arena_t *arena, int64_t max_decoded, morvek_tar_reader_t **reader);
int morvek_tar_open(const char *path, morvek_arena_t *arena, morvek_tar_reader_t **reader);
// Frees everything; NULL is ignored.
void morvek_tar_close(morvek_tar_reader_t *reader);
// The entry array (count 0 and NULL for a NULL reader).
const morvek_tar_entry_t *morvek_tar_list(const morvek_tar_reader_t *reader, uint32_t *count);
// Detected compression kind (-1 for NULL).
int morvek_tar_kind(const morvek_tar_reader_t *reader);
// Whether extraction restores modification times (1 after open).
void morvek_tar_set_mtime_restore(morvek_tar_reader_t *reader, int restore);
// Whether extracted files and folders get their recorded modes exactly
// (existing folders included) instead of the modes masked by the umask (0 after open).
void morvek_tar_set_preserve_modes(morvek_tar_reader_t *reader, int preserve);

// Extracts the first max_entries members (0 or less: all) under dest. Goes on
// past a failed member and returns the first failure (or 0); -4 stops at once.
// Folder times are restored after their contents are written.
int morvek_tar_extract(morvek_tar_reader_t *reader, const char *dest, int overwrite, int max_entries);
// Extracts one member (any entry record whose header_offset is one of the
// reader's; its name may differ, as with stripped components). 0 or a code:
// -22, -36, -1004 unsafe path or link target, -1002 data cut short, -errno.
int morvek_tar_extract_entry(morvek_tar_reader_t *reader, const morvek_tar_entry_t *entry, const char *dest,
                             int overwrite);

// Selection for morvek_tar_extract_select: select returns 0 to skip an entry
// or 1 to extract it, optionally under another name (*name, kept alive by the
// caller until done is called); done reports each selected member's result.
struct morvek_tar_extract_ops_t {
  int (*select)(const morvek_tar_entry_t *entry, const char **name, void *context);
  void (*done)(const morvek_tar_entry_t *entry, const char *name, int rc, void *context);
  void *context;
};
// morvek_tar_extract with a selection (ops may be NULL).
int morvek_tar_extract_select(morvek_tar_reader_t *reader, const char *dest, int overwrite, int max_entries,
                              const morvek_tar_extract_ops_t *ops);

// Receives a member's data in pieces; a negative result stops with that code.
typedef int (*morvek_tar_sink_fn)(const uint8_t *data, size_t len, void *context);
// Hands a regular member's data to sink. 0, -22, -1002, or the sink's code.
int morvek_tar_entry_read(morvek_tar_reader_t *reader, const morvek_tar_entry_t *entry, morvek_tar_sink_fn sink,
                          void *context);

// ---- Writer -------------------------------------------------------------------

// Filled by the caller between open and the first add; applies to every
// member header written afterwards. Without overrides a header carries the
// source's uid and gid and their names from the user and group databases.
// An owner or group override sets both fields; an id of -1 keeps the
// source's own id beside the given name.
struct morvek_tar_overrides_t {
  int32_t owner_set, uid;
  char uname[32];
  int32_t group_set, gid;
  char gname[32];
  int32_t mode_set, mode;
  int32_t mtime_set;
  int64_t mtime;
  int32_t numeric_owner;  // no names from the databases
};

// Called by the tree walk for each path below the top: return 0 to skip it
// (and, for a folder, everything below it).
typedef int (*morvek_tar_filter_fn)(const char *disk_path, const char *member_name, int is_dir, void *context);
// Called after each member the walk adds.
typedef void (*morvek_tar_added_fn)(const char *member_name, void *context);

struct morvek_tar_walk_t {
  morvek_tar_filter_fn filter;  // NULL: everything
  morvek_tar_added_fn added;    // NULL: nothing
  void *context;
  int one_file_system;          // skip folders on another device than the top
};

struct morvek_tar_writer_t {
  FILE *stream;                // the TAR stream being written
  char path[4096];             // the target
  char temp_path[4120];        // the finished archive before its rename (empty for append)
  int32_t kind;
  int64_t bytes_written;       // TAR stream bytes so far
  int32_t headers_written;     // pax and long-name headers included
  int32_t open;
  int32_t in_place;            // append: written into the target itself
  int32_t out_fd;              // compressed kinds: the sibling that receives the archive
  morvek_tar_overrides_t over;
  // The last owner and group names looked up (one lookup per run of equal ids).
  uint32_t seen_uid, seen_gid;
  int32_t seen_uid_ok, seen_gid_ok;
  char seen_uname[32], seen_gname[32];
  // Files the walks must not take in: the target and the writer's temporaries.
  dev_t own_dev[3];
  ino_t own_ino[3];
  int32_t own_count;
};

// Clears the writer and starts a new archive of `kind` (the target is written
// only at close). 0; -22; -1003 unknown kind; -errno.
int morvek_tar_writer_open(morvek_tar_writer_t *writer, const char *path, int kind);
// Kind from the path's last extension: .gz 1, .bz2 2, .Z/.taz 3, .xz/.txz 4, .zst 5, else 0.
int morvek_tar_writer_open_by_ext(morvek_tar_writer_t *writer, const char *path);
// Reopens an existing plain archive to add members after its last one, in
// place. 0; -22; -1003 a compressed archive; -errno.
int morvek_tar_writer_append(morvek_tar_writer_t *writer, const char *path);
// Member adders: -22 when the writer is not open or the source is of the wrong
// kind; -errno of the source; a short write as -errno. Times are the source's
// (lstat) unless an mtime override is set.
int morvek_tar_writer_add_file(morvek_tar_writer_t *writer, const char *name, const char *source);
int morvek_tar_writer_add_symlink(morvek_tar_writer_t *writer, const char *name, const char *link_path);
// A folder member with mode 0755 and the current time.
int morvek_tar_writer_add_dir(morvek_tar_writer_t *writer, const char *name);
// A folder member with the mode and time of an existing folder.
int morvek_tar_writer_add_dir_from(morvek_tar_writer_t *writer, const char *name, const char *source);
// A folder and everything below it (depth first, listing order). prefix
// names the top member ("" : no top member, names relative to the source).
int morvek_tar_writer_add_tree(morvek_tar_writer_t *writer, const char *source, const char *prefix);
int morvek_tar_writer_add_tree_ex(morvek_tar_writer_t *writer, const char *source, const char *prefix,
                                  const morvek_tar_walk_t *walk);
// True when (dev, ino) is the target or one of the writer's own temporaries.
int morvek_tar_writer_is_own(const morvek_tar_writer_t *writer, dev_t dev, ino_t ino);
// Writes the end blocks, compresses and renames the finished archive over the
// target. On failure the temporaries are removed and the target is left as it
// was (append: the new members stay). 0 or a code.
int morvek_tar_writer_close(morvek_tar_writer_t *writer);
// Drops an unfinished archive: temporaries removed, target untouched.
void morvek_tar_writer_abort(morvek_tar_writer_t *writer);

// ---- Header helpers shared by the reader, the writer and the tar command ------

// Sum of the 512 bytes with the checksum field counted as spaces.
uint32_t morvek_tar_header_checksum(const uint8_t *block);
// Whether the block is all zero bytes.
int morvek_tar_block_is_zero(const uint8_t *block);
// A numeric field: octal (leading spaces and '0' skipped) or base-256 (first
// byte 0x80, or 0xFF for a negative value when allow_negative). 0 or -1001.
int morvek_tar_parse_number(const uint8_t *field, size_t width, int allow_negative, int64_t *value);
// Owner and group names from the user and group databases ("" when the id
// has none), and ids from names (0 found, -1 unknown); names longer than a
// header field (31 bytes) count as unknown.
void morvek_tar_user_name(uid_t uid, char *name, size_t cap);
void morvek_tar_group_name(gid_t gid, char *name, size_t cap);
int morvek_tar_user_id(const char *name, uid_t *uid);
int morvek_tar_group_id(const char *name, gid_t *gid);
// Creates a sibling of `target` ("<target>.tmp.<pid>", then ".<n>" on a clash)
// with O_CREAT|O_EXCL|O_NOFOLLOW; the descriptor or -errno; the name in path.
int morvek_tar_sibling_create(const char *target, char *path, size_t cap);

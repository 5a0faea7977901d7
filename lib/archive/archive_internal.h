// Internal to the archive library: the member-path check split into its two
// halves, so an extractor resolves its destination once per run instead of
// once per member. The rules are those of morvek_archive_path_is_safe.
#pragma once

namespace archive_internal {

// Rule 6: the destination made canonical (or accepted as given when it does
// not exist yet) into base (4096 bytes). 1, or 0 when every member is unsafe.
int resolve_base(const char *dest, char *base);
// The other rules for a name under a base from resolve_base. 1 when safe.
int path_is_safe_in(const char *name, const char *base);
// morvek_archive_symlink_is_safe under a base from resolve_base.
int symlink_is_safe_in(const char *link_name, const char *target, const char *base);

}  // namespace archive_internal

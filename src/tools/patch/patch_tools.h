// The patch tools: apply_unified_diff (one file from a standard unified diff)
// and apply_context_patch (several files from a "*** Begin Patch" text placed
// by context), their shared preview and registration. Neither ever writes a
// target in place: new content goes to a temporary sibling and one rename.
#pragma once
#include <stddef.h>

#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/framework/tool.h"

// Registers apply_context_patch, then apply_unified_diff: 2, or the first
// registry error.
int morvek_patch_tools_register(void);
// The record table of apply_unified_diff alone (count and for-each).
int morvek_patch_tool_count(void);
void morvek_patch_tool_foreach(morvek_tool_each_fn fn, void *ctx);

// Handlers (the tool-handler contract).
int morvek_patch_tool_apply_unified(const morvek_json_value_t *args, morvek_arena_t *arena,
                                    morvek_harness_config_t *cfg, morvek_tool_output_t *out, void *user);
int morvek_patch_tool_apply_context(const morvek_json_value_t *args, morvek_arena_t *arena,
                                    morvek_harness_config_t *cfg, morvek_tool_output_t *out, void *user);

// Pre-check of apply_unified_diff: the write scope of every target header.
int morvek_patch_check_unified(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                               const morvek_harness_config_t *cfg2);
// Shows at most 40 lines of the "patch" argument through the UI table.
void morvek_patch_preview(const morvek_json_value_t *args, morvek_arena_t *arena, const morvek_harness_config_t *cfg);
// Removes up to `count` leading components (an absolute path is kept) into
// `out` (4096 bytes). 0, or -1 when the result is empty or too long.
int morvek_patch_strip_prefix(const char *start, const char *end, int count, char *out);

// One context chunk: its old block (context and "-" lines) must occur exactly
// once in the text; it becomes the new block. 0; -1 not found or an empty old
// block; -2 found more than once. The old block is handed back either way.
int morvek_patch_apply_chunk(const char *text, size_t length, const char *const *lines, size_t line_count,
                             morvek_arena_t *arena, char **out_text, size_t *out_length, const char **old_block,
                             size_t *old_length);
// The failure text of a chunk (not found for -1, ambiguous for -2); -1.
int morvek_patch_chunk_failure(int code, const morvek_harness_config_t *cfg, morvek_arena_t *arena, const char *path,
                               int chunk, const char *old_block, size_t old_length, const char *file_text,
                               size_t file_length, const char **out_text);
// Appends a path to a list unless it is empty or already there (list of at
// most `cap` entries). The new count.
size_t morvek_patch_list_add(const char **list, size_t count, size_t cap, const char *path);

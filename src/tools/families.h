// Registrars of the tool families, called by morvek_tools_register_builtin in
// its fixed order, and the record tables behind the command-backed groups.
// Each registrar returns the number of tools it added or the first negative
// registry code. A family not built yet has a registrar that adds nothing.
#pragma once
#include "tools/framework/tool.h"

int morvek_tool_task_register(void);
int morvek_tool_media_register(void);
int morvek_tool_todo_register(void);
int morvek_tool_notify_register(void);
int morvek_tool_introspect_register(void);
int morvek_tool_env_register(void);
int morvek_tool_memory_register(void);
int morvek_tool_process_register(void);
int morvek_bash_register(void);
int morvek_tool_files_register(void);
int morvek_tool_inspect_register(void);
int morvek_tool_watch_register(void);
int morvek_tool_archive_register(void);
int morvek_tool_pdf_register(void);
int morvek_tool_image_register(void);
int morvek_tool_test_register(void);
int morvek_tool_json_register(void);
int morvek_tool_text_register(void);
int morvek_tool_hash_register(void);
int morvek_calc_register(void);
int morvek_tool_build_register(void);
int morvek_yaml_register(void);
int morvek_web_register(void);
int morvek_tool_attach_register(void);
int morvek_tool_diff_dirs_register(void);
int morvek_tool_diff_files_register(void);
int morvek_git_register(void);
int morvek_svn_register(void);
int morvek_tool_coord_register(void);
int morvek_parallel_register(void);

// Record tables of the command-backed groups (count, then each record).
int morvek_git_tool_count(void);
void morvek_git_tool_foreach(morvek_tool_each_fn fn, void *ctx);
int morvek_svn_tool_count(void);
void morvek_svn_tool_foreach(morvek_tool_each_fn fn, void *ctx);
int morvek_lsp_tool_count(void);
void morvek_lsp_tool_foreach(morvek_tool_each_fn fn, void *ctx);

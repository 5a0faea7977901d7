// The task and tool-result tools: tool_task_run, tool_task_run_batch and
// tool_task_run_chain (validation and acknowledgement only) and the readers
// of spilled results. Internal to the tools area.
#pragma once

// True for exactly 16 hexadecimal digits (either case).
bool morvek_tool_result_id_valid(const char *text);
// "<results folder>/<id>" into a 4096-byte buffer: 0, or -1 for an invalid id
// or a path that does not fit.
int morvek_tool_result_path(const char *id, char *buf);

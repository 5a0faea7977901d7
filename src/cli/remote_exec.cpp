// remote-exec: one tool call for another process. One JSON request on
// stdin, one JSON result line on stdout, nothing else there. The call goes
// through the dispatcher with the user's permission rules, mode and hooks;
// nobody can be asked, so a call that needs approval is refused unless the
// user turned automatic approval on.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cli/chat.h"
#include "cli/dispatch.h"
#include "cli/repl.h"
#include "runtime/config/config.h"
#include "runtime/config/settings.h"
#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "tools/framework/dispatch.h"
#include "tools/framework/toolout.h"
#include "words/opts.h"

// Takes in standard input whole, parses it in an arena, builds a tool call from the object and
// runs it under a harness config filled from the options and the config. The tool's result is
// escaped, formatted as one JSON line in the same arena and printed. A run that stops early writes
// its reason to standard error and returns 2 for a bad request, 70 for lack of memory or 130 for
// an interrupt. Once the line is printed the code is 0, even if the tool failed; the caller must
// read "error" in the line.
enum { REMOTE_EXEC_MAX = 1048574 };

// The last member of that name (a request may repeat one; the last counts).
static const morvek_json_value_t *last_member(const morvek_json_value_t *obj, const char *key) {
  // Later matches overwrite earlier ones, so {"name":"a","name":"b"} gives b. NULL means no such
  // key. The object union is read without a type check, so the caller must have made sure that obj
  // is an object.
  const morvek_json_value_t *found = nullptr;
  for (size_t i = 0; i < obj->object.count; i++)
    if (strcmp(obj->object.keys[i], key) == 0) found = &obj->object.values[i];
  return found;
}

static int read_request(std::string &buf) {
  // One byte more than the limit, so a full buffer proves the request too long without reading the
  // rest: 1048574 bytes pass, 1048575 are refused.
  buf.resize(REMOTE_EXEC_MAX + 1);
  size_t total = 0;
  for (;;) {
    if (total == buf.size()) break;
    ssize_t n = read(0, &buf[total], buf.size() - total);
    // Checked before the sign of n: a read broken by a signal would otherwise be retried below as
    // EINTR and the interrupt would go unnoticed.
    if (morvek_intr_check()) {
      fputs("morvek remote-exec: interrupted\n", stderr);
      return 130;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    total += (size_t)n;
  }
  if (total > REMOTE_EXEC_MAX) {
    fprintf(stderr, "morvek remote-exec: request too large (>%zu bytes)\n", (size_t)REMOTE_EXEC_MAX + 1);
    return 2;
  }
  if (total == 0) {
    fputs("morvek remote-exec: empty request\n", stderr);
    return 2;
  }
  // Cuts the buffer to the bytes read, since the parser is given text.size() as the length.
  buf.resize(total);
  return 0;
}

int morvek_main_remote_exec(const morvek_cli_opts_t *opts, const morvek_config_t *config) {
  std::string text;
  if (int rc = read_request(text); rc != 0) return rc;
  // Holds the parsed request, the call's texts and the output line, so it has to live until the
  // line is printed.
  morvek_arena_ptr arena(morvek_arena_new(65536));
  if (!arena) {
    fputs("morvek remote-exec: out of memory\n", stderr);
    return 70;
  }
  morvek_main_init_tools(opts);

  const morvek_json_value_t *req = nullptr;
  if (morvek_json_parse(text.data(), text.size(), arena.get(), &req) != 0 || !req) {
    fputs("morvek remote-exec: invalid JSON in request\n", stderr);
    return 2;
  }
  const morvek_json_value_t *name = nullptr;
  // The type test guards the lookup. A name found here also proves that req is an object, which
  // the two lookups further down rely on.
  if (req->type == MORVEK_JSON_OBJECT && req->object.count > 0) name = last_member(req, "name");
  if (!name || name->type != MORVEK_JSON_STRING) {
    fputs("morvek remote-exec: missing 'name' field in request\n", stderr);
    return 2;
  }
  const morvek_json_value_t *args = last_member(req, "arguments");
  const morvek_json_value_t *id = last_member(req, "id");
  // A request without arguments calls the tool with an empty object.
  const char *args_text = "{}";
  if (args) {
    // The dispatcher takes arguments as text, so the parsed value is written out again.
    morvek_json_writer_t *w = morvek_json_writer_new(arena.get());
    if (w) {
      morvek_json_writer_value(w, args);
      const char *s = morvek_json_writer_finish(w);
      if (s && !morvek_json_writer_error(w)) args_text = s;
    }
  }
  morvek_api_tool_call_t call{};
  // An id that is missing or not a string, such as 7, becomes the empty string.
  call.id = id && id->type == MORVEK_JSON_STRING ? id->string.str : "";
  call.name = name->string.str;
  call.arguments = args_text;
  call.arguments_len = strlen(args_text);

  // The config's mode wins; the settings are asked only when there is no config.
  int mode = config ? config->permission_mode : morvek_settings_get_permission_mode();
  morvek_harness_config_t h{};
  // Nobody can answer an approval prompt here. Allow and bypass run without
  // one; ask mode runs only what needs no approval unless the user turned
  // automatic approval on (--auto-approve, MORVEK_YES, auto_approve).
  bool user_auto = (opts && opts->auto_approve) || (config && config->auto_approve);
  // A mode not named here gets 0 even with user_auto set: deny with --auto-approve stays without
  // approval.
  h.auto_approve = (mode == MORVEK_PERM_ALLOW || mode == MORVEK_PERM_BYPASS || (mode == MORVEK_PERM_ASK && user_auto))
                       ? 1
                       : 0;
  h.permission_mode = mode;
  // The rules start-up loaded: NULL makes the decision use that table.
  h.rules = nullptr;
  h.rule_count = 0;
  h.in_dispatch = 1;
  h.interactive = 0;
  h.plan_dry_run = morvek_settings_get_plan_mode();
  h.verbose = opts ? opts->verbose : 0;
  if (config) {
    h.gates = config->gate;
    // An empty command leaves the pointer as h{} set it, NULL, instead of pointing at an empty
    // string.
    if (config->hook_pre_tool_use[0]) h.hook_pre = config->hook_pre_tool_use;
    if (config->hook_post_tool_use[0]) h.hook_post = config->hook_post_tool_use;
    h.sandbox_set = 1;
    h.sandbox_mode = config->sandbox;
  }

  morvek_tool_result_t result{};
  morvek_tools_dispatch(&call, arena.get(), &h, &result);

  const char *content = morvek_json_escape_dup(arena.get(), result.output ? result.output : "");
  const char *marker = nullptr;
  if (result.truncated) {
    const char *m = morvek_toolout_truncation_marker(arena.get(), result.truncation_kind, 0, 0, "remote-exec");
    marker = m ? morvek_json_escape_dup(arena.get(), m) : nullptr;
  }
  const char *kind = result.truncation_kind && *result.truncation_kind ? result.truncation_kind : "output";
  const char *line = nullptr;
  // The tool has already run by now. If escaping the output or making the marker failed, line
  // stays NULL and the code is 70, so a 70 does not prove that the call had no effect.
  if (content && (!result.truncated || marker)) {
    if (!result.is_error) {
      // The doubled backslash puts the two characters \n into the JSON string, not a real line
      // break, so the result stays on one line.
      line = result.truncated ? morvek_arena_printf(arena.get(),
                                                    "{\"error\":false,\"content\":\"%s\\n%s\",\"truncated\":true,"
                                                    "\"truncated_kind\":\"%s\"}",
                                                    content, marker, morvek_json_escape_dup(arena.get(), kind))
                              : morvek_arena_printf(arena.get(), "{\"error\":false,\"content\":\"%s\"}", content);
    } else {
      const char *code = morvek_json_escape_dup(
          arena.get(), result.error_code && *result.error_code ? result.error_code : "TOOL_ERROR");
      line = result.truncated
                 ? morvek_arena_printf(arena.get(),
                                       "{\"error\":true,\"error_code\":\"%s\",\"content\":\"%s\\n%s\",\"truncated\":true,"
                                       "\"truncated_kind\":\"%s\"}",
                                       code, content, marker, morvek_json_escape_dup(arena.get(), kind))
                 : morvek_arena_printf(arena.get(), "{\"error\":true,\"error_code\":\"%s\",\"content\":\"%s\"}", code,
                                       content);
    }
  }
  if (!line) {
    fputs("morvek remote-exec: out of memory (result)\n", stderr);
    return 70;
  }
  printf("%s\n", line);
  fflush(stdout);
  return 0;
}

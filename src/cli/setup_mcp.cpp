// The MCP wizards: add a server from a preset (or a typed command) to
// mcp.json, and edit a server's command and one environment variable.
// Secret values are read without echo; mcp.json changes only through its
// own editors, which write it atomically with mode 0600.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "cli/presets.h"
#include "cli/setup.h"
#include "ext/mcp.h"
#include "runtime/core/arena.h"
#include "ui/picker.h"

namespace {

// Asks for the parts of an MCP server entry one prompt at a time, gathers the answers in stack
// buffers, and hands a record pointing into them to the mcp.json editor in a single call at the
// end. Cancelling at a prompt therefore leaves the file as it was. Both wizards return 0 on
// success and -1 otherwise, and both save errno and wipe the variable's value right after the
// editor call. The helper below copies a string cut to the buffer, taking null as empty.
void copy_text(char *dst, size_t cap, const char *src) { snprintf(dst, cap, "%s", src ? src : ""); }

// Reads a variable's name with echo, then its value without: 1 with both,
// 0 for an empty name (keep what is stored), -1 cancelled.
int read_env_pair(char *name, size_t name_cap, char *value, size_t value_cap) {
  int got = morvek_setup_prompt("Env var name (empty to keep existing): ", name, name_cap, 1);
  // Cancel (-1) and end of input (-2) both become -1 here, so callers have one failure value to
  // test.
  if (got < 0) return -1;
  if (got == 0) return 0;
  char question[96];
  snprintf(question, sizeof question, "%s: ", name);
  // Only a negative result is a failure: an empty value counts as given, and the pair is returned
  // with it.
  if (morvek_setup_prompt(question, value, value_cap, 0) < 0) return -1;
  return 1;
}

}  // namespace

int morvek_setup_add_mcp(morvek_config_t *, int interactive, int extra_fd) {
  if (!interactive && extra_fd <= 0) {
    fputs("morvek: MCP add wizard requires a terminal.\nFor scripted setup, use:\n", stderr);
    fputs("  morvek mcp add github\n  morvek mcp env github GITHUB_PERSONAL_ACCESS_TOKEN=<token>\n"
          "  (other commands: /mcp add in the REPL, or edit mcp.json)\n",
          stderr);
    return -1;
  }
  // An extra input descriptor gets past the check above, but the wizard still needs interactive
  // mode and a terminal on standard output, and otherwise returns without a message.
  if (!interactive || !isatty(1)) return -1;

  size_t rows = 0;
  const morvek_mcp_preset_t *presets = morvek_mcp_presets(&rows);
  // The array has a fixed size, so the preset table must not hold more than MORVEK_MCP_PRESET_ROWS
  // rows. Items keep the table's order, which lets the picked index select the preset directly.
  morvek_picker_item_t items[MORVEK_MCP_PRESET_ROWS];
  for (size_t i = 0; i < rows; i++) items[i] = {presets[i].label, presets[i].description, nullptr, 0, 0};
  morvek_picker_t p;
  memset(&p, 0, sizeof p);
  p.title = "Pick an MCP server preset";
  p.hint = "\xe2\x86\x91\xe2\x86\x93/jk move \xc2\xb7 Enter select \xc2\xb7 q/Esc cancel";
  p.items = items;
  p.count = rows;
  p.input_fd = extra_fd;
  int chosen = morvek_picker_run(&p);
  if (chosen < 0) return -1;
  const morvek_mcp_preset_t *preset = &presets[chosen];

  char name[128];
  char question[1200];
  snprintf(question, sizeof question, "Server name [%s]: ", preset->key);
  int got = morvek_setup_prompt(question, name, sizeof name, 1);
  if (got < 0) return -1;
  if (got == 0) copy_text(name, sizeof name, preset->key);
  if (!name[0]) return -1;

  char command[1024];
  // A preset without its own command makes the user type one, and there an empty answer ends the
  // wizard, as there is no default to fall back on.
  if (preset->command) {
    copy_text(command, sizeof command, preset->command);
  } else if (morvek_setup_prompt("Command to run: ", command, sizeof command, 1) <= 0) {
    return -1;
  }
  if (preset->needs_arg) {
    char arg[512];
    if (morvek_setup_prompt(preset->arg_prompt ? preset->arg_prompt : "Argument: ", arg, sizeof arg, 1) <= 0)
      return -1;
    // 1023 characters plus the terminator fill `command`. A typed command of 1000 with an argument
    // of 30 makes 1031 and is refused; without this check snprintf would cut the argument and a
    // broken command would be stored.
    if (strlen(command) + 1 + strlen(arg) > 1023) {
      fputs("morvek: command + argument too long\n", stderr);
      return -1;
    }
    size_t len = strlen(command);
    snprintf(command + len, sizeof command - len, " %s", arg);
  }

  char env_name[64] = "";
  char env_value[512] = "";
  char *env_names[1] = {env_name};
  char *env_values[1] = {env_value};
  size_t env_count = 0;
  if (preset->env) {
    if (preset->hint) printf("  (%s)\n", preset->hint);
    snprintf(question, sizeof question, "%s: ", preset->env);
    got = morvek_setup_prompt(question, env_value, sizeof env_value, 0);
    if (got < 0) return -1;
    // Skipping the value is allowed: env_count stays 0 and the server is added without the
    // variable.
    if (got == 0) {
      printf("  (skipped \xe2\x80\x94 %s left unset; set it in mcp.json later)\n", preset->env);
    } else {
      copy_text(env_name, sizeof env_name, preset->env);
      env_count = 1;
    }
  }

  char defaults[128] = "";
  // Joins the preset's tool names for the prompt, so two names a and b show as "a,b". snprintf
  // always terminates, so `len` stays below the buffer size and a long list is merely cut. That
  // affects the display only, since the default filter is taken from the preset itself.
  for (size_t i = 0; i < preset->include_count; i++) {
    size_t len = strlen(defaults);
    snprintf(defaults + len, sizeof defaults - len, "%s%s", i ? "," : "", preset->include[i]);
  }
  snprintf(question, sizeof question, "Tool include filter [%s]: ", defaults);
  char filter[256];
  got = morvek_setup_prompt(question, filter, sizeof filter, 1);
  if (got < 0) return -1;
  char *include[16];
  size_t include_count = 0;
  if (got == 0) {
    for (size_t i = 0; i < preset->include_count && include_count < 16; i++)
      include[include_count++] = const_cast<char *>(preset->include[i]);
  } else {
    // strtok_r cuts `filter` in place and the entries point into it, so the buffer must stay
    // untouched until the editor call. Empty parts drop out: "a,,b" gives a and b. Names past the
    // sixteenth are ignored.
    for (char *save = nullptr, *tok = strtok_r(filter, ",", &save); tok && include_count < 16;
         tok = strtok_r(nullptr, ",", &save))
      if (*tok) include[include_count++] = tok;
  }

  morvek_mcp_server_config_t def;
  memset(&def, 0, sizeof def);
  def.name = name;
  def.command = command;
  def.include = include_count ? include : nullptr;
  def.include_count = include_count;
  def.env_names = env_count ? env_names : nullptr;
  def.env_values = env_count ? env_values : nullptr;
  def.env_count = env_count;
  printf("  Command: %s   (fetches and runs this package version)\n", command);
  fflush(stdout);
  int rc = morvek_mcp_config_add(&def);
  // Saved at once, because the wipe and the printing that follow may change errno.
  int err = errno;
  explicit_bzero(env_value, sizeof env_value);
  if (rc == 0) {
    printf("  Added MCP server '%s'. Changes take effect next turn (auto-reload).\n", name);
    return 0;
  }
  if (err == EEXIST)
    printf("  Server '%s' already exists in mcp.json.\n", name);
  else
    fprintf(stderr, "morvek: mcp add failed (%s)\n", strerror(err));
  return -1;
}

// The server must already exist under exactly this name; an unknown one returns -1 before any
// prompt. The definitions are read into the arena, so `cur` is valid only until this function
// returns.
int morvek_setup_edit_mcp(morvek_config_t *, const char *name) {
  if (!name || !*name) return -1;
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return -1;
  morvek_mcp_server_config_t defs[MORVEK_MCP_MAX_DEFS];
  size_t count = 0;
  if (morvek_mcp_config_read(arena.get(), defs, MORVEK_MCP_MAX_DEFS, &count) != 0) return -1;
  const morvek_mcp_server_config_t *cur = nullptr;
  for (size_t i = 0; i < count && !cur; i++)
    if (defs[i].name && strcmp(defs[i].name, name) == 0) cur = &defs[i];
  if (!cur) return -1;

  char question[1100];
  snprintf(question, sizeof question, "Command [%s]: ", cur->command ? cur->command : "");
  char command[1024];
  int got = morvek_setup_prompt(question, command, sizeof command, 1);
  if (got < 0) return -1;
  char env_name[64];
  char env_value[512] = "";
  int pair = read_env_pair(env_name, sizeof env_name, env_value, sizeof env_value);
  if (pair < 0) {
    explicit_bzero(env_value, sizeof env_value);
    return -1;
  }
  char *names[1] = {env_name};
  char *values[1] = {env_value};
  morvek_mcp_server_config_t changes;
  memset(&changes, 0, sizeof changes);
  // Enter at the command prompt passes null rather than the old text, so the record carries only
  // what the user changed. The same goes for the variable, whose fields stay zero when no name was
  // given.
  changes.command = got > 0 ? command : nullptr;
  if (pair > 0) {
    changes.env_names = names;
    changes.env_values = values;
    changes.env_count = 1;
  }
  int rc = morvek_mcp_config_update(name, &changes);
  int err = errno;
  explicit_bzero(env_value, sizeof env_value);
  if (rc == 0) {
    printf("  Updated MCP server '%s'. Changes take effect next turn.\n", name);
    return 0;
  }
  fprintf(stderr, "morvek: mcp edit '%s' failed (%s)\n", name, strerror(err));
  return -1;
}

// The word table: one row per word of the program's vocabulary (word,
// applet flag, takes-arguments flag, help text, entry and its shape). The
// dispatcher's word list, the applet routes and the help table all read it;
// it is assembled here, at the top, and installed into the words area, so
// nothing below needs a link that climbs. Adding an applet: its row here (in
// place of the not-built one), its declaration in applets/applets.h, its file.
#include "cli/word_table.h"

#include "applets/applets.h"
#include "net/dns_cmd.h"
#include "net/serve.h"
#include "words/opts.h"
#include "words/words.h"

namespace {

// Holds the help texts and routes for the words a user can type, and hands them over as one
// constant table. Each row ties a word to its help text and, where it has one, to the function
// that runs it; serve goes through an adapter here, which turns the command line's record into the
// server's own options. Compile-time counts guard the table against a lost or doubled row.
// morvek_cli_words_install passes on the table's address and length, and has to run before a word
// is looked up.
const char s_help_version[] =
    "Usage: %s version\n  Print version string and exit.  Same as `%s --version`.\n";

// The texts leave a %s wherever the program's name belongs, so the help follows the name it is
// given. This one has three, and whoever formats it must supply them all. A literal percent sign
// in any of these texts would have to be doubled.
const char s_help_help[] =
    "Usage: %s help\n  Print the global help and exit.  Same as `%s --help`.\n  For subcommand-specific help, use "
    "`%s <sub> --help`.\n";

// The list verb is optional, but it is still an argument, so the row for memory has its
// takes-arguments flag set.
const char s_help_memory[] =
    "Usage: %s memory [list]\n  Print the memory index (./.morvek/memories/MEMORY.md, then\n"
    "  ~/.config/morvek/memories/MEMORY.md).\n";

// Neighbouring string pieces are joined with nothing between them, so blanks at a seam count. Here
// one piece ends in a blank and the next begins with one, which together make the two-blank indent
// of the show line. Keep both when the text is wrapped anew.
const char s_help_skill[] =
    "Usage: %s skill [list|show|run] [name] [args]\n\nVerbs:\n  (none) | list           List discovered skills\n "
    " show <name>             Print the skill body to stdout\n  run  <name> [args]      Print the prepared prompt "
    "(skill + args)\n";

// The provider command is quoted without a program name in front, so one %s is enough for this
// text.
const char s_help_models[] =
    "Usage: %s models\n  List models offered by the current endpoint (GET /v1/models).\n  Use `provider use "
    "<name>` first to switch endpoints.\n";

// Keep these verbs in step with morvek_cli_mcp_main. It returns -1 for a verb it does not know and
// the word then starts a chat, so a verb listed only here would not be refused but taken as a
// prompt. The hex escapes spell a UTF-8 dash; the blank after them matters, because a hex digit
// standing there would be read as part of the last escape.
const char s_help_mcp[] =
    "Usage: %s mcp [list|tools <server>|presets|add <preset> [<name>]|remove <name>|env <name> KEY=VAL|include "
    "<name> pat1,pat2,...|exclude <name> pat1,pat2,...]\n\nVerbs:\n  list                    List registered MCP "
    "servers\n  tools <server>          List the tools a server exposes\n  presets                 Show built-in "
    "server preset catalogue\n  add <preset> [<name>]   Add a preset server to mcp.json (non-interactive)\n  "
    "remove <name>           Remove a server from mcp.json\n  env <name> KEY=VAL      Set one env var on a "
    "server (merge \xe2\x80\x94 keeps existing)\n  include <name> p,p,...  Set the tool include filter (comma "
    "globs, merge)\n  exclude <name> p,p,...  Set the tool exclude filter (comma globs, merge)\n\nRegister MCP "
    "servers in ~/.config/morvek/mcp.json or as\n[mcp.server.<name>] sections in ~/.config/morvek/config.\nFor "
    "interactive setup (env/arg/include prompts), run `morvek` and\nuse `/mcp add`.  Changes take effect on next "
    "launch; inside the\nREPL, /mcp refresh re-reads.\n";

// Seven %s places, one in the usage line and six in the examples, the most of the texts in this
// table. A printer that serves all of them with one call has to pass the name at least seven
// times.
const char s_help_config[] =
    "Usage: %s config <verb> [key] [value]\n\nVerbs:\n  list                    Print all keys = values (api_key "
    "masked)\n  keys                    Print just the key names\n  get <key>               Print one key's "
    "value\n  set <key> <value>       Update one key\n  unset <key>             Restore the built-in "
    "default\n\nExamples:\n  %s config list\n  %s config set timeout_ms 600000\n  %s config set permission_mode "
    "plan\n  %s config set parallel true\n  %s config unset hook_pre_tool_use\n  %s config set parallel "
    "false\n\nPermission rules (permission.<tool>.<pattern>) are managed by\ndirect editing of "
    "~/.config/morvek/config.  When a provider is\nactive, api_base/api_key/model writes go to the [provider "
    "X]\nsection, not the global keys.\n";

// The brackets around id cover the verbs as a group: list can do without an argument, while show,
// delete and export are each described with one.
const char s_help_session[] =
    "Usage: %s session <verb> [id]\n\nVerbs:\n  list [asc|desc]         List saved sessions (oldest first by "
    "default)\n  show <id>               Print a session's messages\n  delete <id>             Delete a saved "
    "session\n  export <id>             Print a session as Markdown\n";

// Unlike session show and session export, which print messages and Markdown, this is described as
// giving the log's JSONL lines themselves.
const char s_help_replay[] =
    "Usage: %s replay <session-id>\n  Print the rollout JSONL for a session to stdout.\n";

// A tool name stands in the same place as the verbs. morvek_cli_tools_command answers a name it
// does not know with a line on stdout and still returns 0, so a script cannot tell from that
// status whether the tool exists.
const char s_help_tools[] =
    "Usage: %s tools [list|schema|<name>]\n\nVerbs:\n  (none) | list           List all registered tools\n  "
    "schema                  Print every tool's JSON schema\n  <name>                  Print one tool's schema\n";

// The 30 days repeat DEFAULT_DAYS of the usage report, where parse_days turns 0 into 30; change
// both together. <MODEL> is the name as morvek_usage_price rewrites it: "big-pickle" is looked up
// as MORVEK_PRICE_BIG_PICKLE_IN.
const char s_help_usage[] =
    "Usage: %s usage [days]\n  Token usage and estimated cost per model over the last 30 days\n  (0 or no "
    "argument: 30 days), read from\n  ~/.local/share/morvek/rollout/*.jsonl.\n\n  Prices per million tokens come "
    "from MORVEK_PRICE_<MODEL>_IN,\n  MORVEK_PRICE_<MODEL>_OUT and MORVEK_PRICE_<MODEL>_CACHED.\n";

// The row for update says that it takes no argument although options are listed here: the flag is
// about plain words after the command, not about options.
const char s_help_update[] =
    "Usage: %s update [--insecure] [--ca-bundle FILE]\n  Download and install the latest release.  Replaces the "
    "current\n  binary in place (requires write permission on argv[0]).\n\n  --insecure        Skip TLS "
    "certificate verification (not recommended).\n  --ca-bundle FILE  Use FILE as the CA certificate bundle "
    "instead of\n                    the system default.  Needed on systems whose CA\n                    store is "
    "not at OpenSSL's default path.\n";

// Two %s places: the second names the bare program, whose behaviour chat without a prompt shares.
const char s_help_chat[] =
    "Usage: %s chat [prompt]\n  Explicit alias for default agent mode.  With no prompt, enters\n  the interactive "
    "REPL just like running %s with no arguments.\n";

// Six %s places, five of them in the examples. The doubled backslash before a line end prints one
// backslash, so the two-line example can be pasted into a shell as a single command. The options
// under "Non-interactive add options" belong to add alone: morvek_cli_provider_check_options
// refuses them with 2 for other verbs, and refuses --with-chat for add.
const char s_help_provider[] =
    "Usage: %s provider <verb> [name] [options]\n\nVerbs:\n  list                      List registered [provider "
    "<name>] sections\n  presets                   Built-in preset catalogue\n  add  [options]            Add a "
    "provider (interactive if no flags)\n  edit <name>               Re-prompt URL/credentials/model\n  use  "
    "<name>               Switch active provider (persists)\n  show [name]               Dump one section "
    "(api_key masked)\n  test [name] [--with-chat] Probe /v1/models, optionally a 1-token chat\n  remove <name>    "
    "         Delete a [provider <name>] section\n\nNon-interactive add options:\n  --preset NAME             "
    "Preset (openai / openrouter / groq / ...)\n  --name NAME               Section name\n  --api-base URL      "
    "      Endpoint base URL\n  --api-key-env VAR         Read key from env var VAR at request time\n  --api-key "
    "KEY             Literal key in config (less safe)\n  --model NAME              Default model\n  --no-tls    "
    "              Allow plain http:// endpoints\n  --insecure                Skip TLS certificate verification\n "
    " --force                   Replace an existing [provider <name>] section\n\nExamples:\n  %s provider list\n  "
    "%s provider presets\n  %s provider add --preset openai\n  %s provider add --name local --api-base "
    "http://127.0.0.1:11434/v1 \\\n      --api-key-env LOCAL_API_KEY --model llama3 --no-tls\n  %s provider use "
    "openai\n";

// Two %s places, the second in the scripted alternative for use without a terminal.
const char s_help_setup[] =
    "Usage: %s setup\n  Interactive configuration wizard.  Walks through provider\n  selection, API key, model, and "
    "(on first run) permission mode.\n  Re-running opens the active provider in edit mode with current\n  values "
    "as defaults \xe2\x80\x94 press Enter to keep each.\n\n  Requires a TTY.  For scripted setup, use\n    %s "
    "provider add --preset <name> ...\n\nSee also: provider add, config set, doctor\n";

// The dispatcher passes a name that begins with "-" as NULL, so to morvek_cli_model_cmd it looks
// like no name at all, which is the printing form.
const char s_help_model[] =
    "Usage: %s model [name]\n  No arg : print the effective model (active provider, else global).\n  With name: "
    "set on the active provider, falling back to the\n             global key when no provider is active.\n";

// Follows the same rule as model: the active provider's section comes first, and the global key is
// used only when no provider is active. A change to that order has to reach both texts.
const char s_help_api_base[] =
    "Usage: %s api-base [url]\n  No arg : print the effective api_base URL.\n  With url: set on the active "
    "provider, falling back to the\n            global key when no provider is active.\n";

// The text promises only "non-zero" for a failure. The probe itself gives 69, and the other codes
// of the subcommands, such as 78 for a configuration that cannot be loaded, fit the same wording.
const char s_help_doctor[] =
    "Usage: %s doctor [<provider>]\n  Probe a provider (the active one when no name is given): endpoint,\n  "
    "credentials, model list and a short chat.\n\n  Exit status: 0 when every probe passed, non-zero when any "
    "probe failed.\n";

// Four %s places, three of them in the examples. The defaults are plain text here and are not
// taken from the server, so a changed default has to be written in by hand. DOCROOT can be given
// as a plain word or with --docroot; serve_entry passes the two on separately.
const char s_help_serve[] =
    "Usage: %s serve [DOCROOT] [options]\n\nOptions:\n  --bind ADDR              Listen address (default "
    "127.0.0.1)\n  --port N                 TCP port (default 8080; 0 = ephemeral)\n  --docroot DIR            "
    "Document root (default .)\n  --threads N              Worker threads (default 4)\n  --keepalive-timeout MS   "
    "Idle keepalive window (default 5000; 0 = off)\n  --cert FILE --key FILE   HTTPS PEM pair (TLS 1.2+, both "
    "required)\n  --fcgi PREFIX=DIR@ADDR   FastCGI gateway; ADDR = TCP host:port or\n                           "
    "absolute Unix socket /path\n\nExamples:\n  %s serve ./public --port 9000\n  %s serve --cert cert.pem --key "
    "key.pem\n  %s serve --fcgi /=./public@127.0.0.1:9000\n\nDefaults to loopback \xe2\x80\x94 pass --bind 0.0.0.0 "
    "to expose deliberately.\nBlocks until Ctrl-C / SIGTERM.\n";

// morvek_cli_init_cmd has no parameters, which is why the row says that init takes no argument:
// the directory is the current one.
const char s_help_init[] =
    "Usage: %s init\n  Scaffold ./.morvek/instructions/ in the current directory.\n  Drop .md files there to inject "
    "project-local instructions into\n  the system prompt each session.  Idempotent \xe2\x80\x94 does not "
    "clobber\n  existing files.\n\n  Set project_instructions = false in config to ignore the\n  directory (e.g. "
    "when cloning untrusted repos).\n";

// Status 0 means that a result line was written, not that the tool succeeded. A calling process
// has to read the "error" field, and can expect no JSON result to rely on when the status is 2.
const char s_help_remote_exec[] =
    "Usage: %s remote-exec\n  Run exactly one tool request for another process: read one JSON\n  request "
    "from standard input,\n    {\"name\": TOOL, \"arguments\": {...}, \"id\": CALL-ID}\n  run it through the tool "
    "dispatcher with the configured permission mode,\n  rules and hooks, and write one JSON result line to "
    "standard output:\n    "
    "{\"error\": false|true, [\"error_code\": CODE,] \"content\": TEXT}\n  Exit status 0 whenever a result "
    "line was written (a tool failure\n  is in the JSON); 2 for an empty, oversized or malformed request.\n\n"
    "  Nobody can be asked: in ask mode a call that needs approval fails\n  unless --auto-approve or MORVEK_YES "
    "is given.\n";

// serve reads its options from the command line's record, which the network
// layer below cannot see; the first positional argument is its document root.
int serve_entry(const morvek_cli_opts_t *o, int argc, char **argv, int word_index) {
  // Starts zeroed, so without a record the server receives zero and null for each option.
  morvek_serve_options_t so = {};
  // The values are matched by position, so their order must be that of the fields in
  // morvek_serve_options_t. Two text fields swapped there would still compile.
  if (o) so = {o->bind, o->port, o->docroot, o->threads, o->keepalive_timeout, o->cert, o->key, o->fcgi};
  // Only the word right after serve is looked at, and the bound is tested before it is read. With
  // "serve ./public --port 9000" the root is "./public"; with "serve --port 9000" the next word
  // begins with "-", so null is passed and 9000 is not mistaken for a directory.
  const char *first = (word_index + 1 < argc && argv[word_index + 1][0] != '-') ? argv[word_index + 1] : nullptr;
  return morvek_serve_main(&so, first);
}

// clang-format off
constexpr morvek_cli_word_t s_rows[] = {
    // Subcommands of the agent: their routes are the dispatcher's own.
    {"version", 0, 0, s_help_version, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"help", 0, 0, s_help_help, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"memory", 0, 1, s_help_memory, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"skill", 0, 1, s_help_skill, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"models", 0, 1, s_help_models, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"mcp", 0, 1, s_help_mcp, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"config", 0, 1, s_help_config, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"session", 0, 1, s_help_session, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"replay", 0, 1, s_help_replay, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"tools", 0, 1, s_help_tools, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"usage", 0, 1, s_help_usage, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"update", 0, 0, s_help_update, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"chat", 0, 1, s_help_chat, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"provider", 0, 1, s_help_provider, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"setup", 0, 0, s_help_setup, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"model", 0, 1, s_help_model, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"api-base", 0, 1, s_help_api_base, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"doctor", 0, 1, s_help_doctor, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"serve", 0, 1, s_help_serve, MORVEK_WORD_OPTS, serve_entry, nullptr},
    {"init", 0, 0, s_help_init, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    {"remote-exec", 0, 0, s_help_remote_exec, MORVEK_WORD_BUILTIN, nullptr, nullptr},
    // The toolkit's applets; a row without an entry is not in this build.
    {"diff", 1, 1, morvek_diff_help, MORVEK_WORD_OPTS, morvek_diff_main, nullptr},
    {"grep", 1, 1, morvek_grep_help, MORVEK_WORD_OPTS, morvek_grep_main, nullptr},
    {"gzip", 1, 1, morvek_gzip_help, MORVEK_WORD_OPTS, morvek_gzip_main, nullptr},
    {"gunzip", 1, 1, morvek_gunzip_help, MORVEK_WORD_OPTS, morvek_gunzip_main, nullptr},
    {"sed", 1, 1, morvek_sed_help, MORVEK_WORD_OPTS, morvek_sed_main, nullptr},
    {"patch", 1, 1, morvek_patch_help, MORVEK_WORD_OPTS, morvek_patch_main, nullptr},
    {"zcat", 1, 1, morvek_zcat_help, MORVEK_WORD_OPTS, morvek_zcat_main, nullptr},
    {"entropy", 1, 1, morvek_entropy_help, MORVEK_WORD_PLAIN, nullptr, morvek_entropy_main},
    {"bzip2", 1, 1, morvek_bzip2_help, MORVEK_WORD_OPTS, morvek_bzip2_main, nullptr},
    {"bunzip2", 1, 1, morvek_bunzip2_help, MORVEK_WORD_OPTS, morvek_bunzip2_main, nullptr},
    {"bzcat", 1, 1, morvek_bzcat_help, MORVEK_WORD_OPTS, morvek_bzcat_main, nullptr},
    {"xz", 1, 1, morvek_xz_help, MORVEK_WORD_OPTS, morvek_xz_main, nullptr},
    {"unxz", 1, 1, morvek_unxz_help, MORVEK_WORD_OPTS, morvek_unxz_main, nullptr},
    {"xzcat", 1, 1, morvek_xzcat_help, MORVEK_WORD_OPTS, morvek_xzcat_main, nullptr},
    {"lzma", 1, 1, morvek_lzma_help, MORVEK_WORD_OPTS, morvek_lzma_main, nullptr},
    {"unlzma", 1, 1, morvek_unlzma_help, MORVEK_WORD_OPTS, morvek_unlzma_main, nullptr},
    {"lzcat", 1, 1, morvek_lzcat_help, MORVEK_WORD_OPTS, morvek_lzcat_main, nullptr},
    {"lz4", 1, 1, morvek_lz4_help, MORVEK_WORD_OPTS, morvek_lz4_main, nullptr},
    {"unlz4", 1, 1, morvek_unlz4_help, MORVEK_WORD_OPTS, morvek_unlz4_main, nullptr},
    {"lz4cat", 1, 1, morvek_lz4cat_help, MORVEK_WORD_OPTS, morvek_lz4cat_main, nullptr},
    {"brotli", 1, 1, morvek_brotli_help, MORVEK_WORD_OPTS, morvek_brotli_main, nullptr},
    {"unbrotli", 1, 1, morvek_unbrotli_help, MORVEK_WORD_OPTS, morvek_unbrotli_main, nullptr},
    {"brotlicat", 1, 1, morvek_brotlicat_help, MORVEK_WORD_OPTS, morvek_brotlicat_main, nullptr},
    {"file", 1, 1, morvek_file_help, MORVEK_WORD_OPTS, morvek_file_main, nullptr},
    {"tar", 1, 1, morvek_tar_help, MORVEK_WORD_OPTS, morvek_tar_main, nullptr},
    {"zdiff", 1, 1, morvek_zdiff_help, MORVEK_WORD_OPTS, morvek_zdiff_main, nullptr},
    {"wc", 1, 1, morvek_wc_help, MORVEK_WORD_OPTS, morvek_wc_main, nullptr},
    {"pdftotext", 1, 1, morvek_pdftotext_help, MORVEK_WORD_OPTS, morvek_pdftotext_main, nullptr},
    {"pdfinfo", 1, 1, morvek_pdfinfo_help, MORVEK_WORD_OPTS, morvek_pdfinfo_main, nullptr},
    {"txt2pdf", 1, 1, morvek_txt2pdf_help, MORVEK_WORD_OPTS, morvek_txt2pdf_main, nullptr},
    {"pdftomd", 1, 1, morvek_pdftomd_help, MORVEK_WORD_OPTS, morvek_pdftomd_main, nullptr},
    {"pdfimages", 1, 1, morvek_pdfimages_help, MORVEK_WORD_OPTS, morvek_pdfimages_main, nullptr},
    {"pdftohtml", 1, 1, morvek_pdftohtml_help, MORVEK_WORD_OPTS, morvek_pdftohtml_main, nullptr},
    {"pdfconvert", 1, 1, morvek_pdfconvert_help, MORVEK_WORD_OPTS, morvek_pdfconvert_main, nullptr},
    {"imgconvert", 1, 1, morvek_imgconvert_help, MORVEK_WORD_OPTS, morvek_imgconvert_main, nullptr},
    {"dig", 1, 1, morvek_dig_help, MORVEK_WORD_OPTS, morvek_dig_main, nullptr},
    {"nslookup", 1, 1, morvek_nslookup_help, MORVEK_WORD_OPTS, morvek_nslookup_main, nullptr},
    {"parallel", 1, 1, nullptr, MORVEK_WORD_OPTS, morvek_parallel_main, nullptr},  // its applet prints its own help
};
// clang-format on

constexpr int count_rows(int applet, int takes_args) {
  // A negative argument matches any value of its flag: count_rows(1, -1) counts the applets
  // whether or not they take arguments, and count_rows(-1, 0) counts the words without arguments
  // of both kinds. Being constexpr, it lets the checks below run while compiling.
  int n = 0;
  for (const morvek_cli_word_t &r : s_rows)
    if ((applet < 0 || r.applet == applet) && (takes_args < 0 || r.takes_args == takes_args)) n++;
  return n;
}
constexpr int s_row_count = static_cast<int>(sizeof s_rows / sizeof s_rows[0]);
// These three numbers are kept by hand, so adding or removing a row stops the build until they are
// changed too. One more applet that takes arguments makes them 60, 39 and 6. The 21 words that are
// not applets follow from 59 - 38.
static_assert(s_row_count == 59, "the vocabulary has 59 words");
static_assert(count_rows(1, -1) == 38, "38 of them are applets");
static_assert(count_rows(-1, 0) == 6, "6 words take no argument");


}  // namespace

// Passes a pointer to the rows and not to a temporary. They have static storage, so the address
// stays valid for the whole run, and being constant they cannot be edited after installation.
void morvek_cli_words_install(void) { morvek_words_install(s_rows, s_row_count); }

// Global usage, version line and the per-word help table. Texts are fixed
// data; a help entry's every %s becomes the program name. Nothing here
// decides what happens after printing, and no write error is checked.
#include "words/usage.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "words/words.h"

static const char s_usage_options[] =
    "Usage: %s [options] [prompt]\n"
    "\n"
    "Options:\n"
    "  -p, --prompt TEXT          One-shot prompt\n"
    "  -f, --file FILE            Add context file (repeatable)\n"
    "  --session ID               Resume session\n"
    "  --api-base URL             API base URL\n"
    // A key on the command line is readable by other local users (ps, /proc).
    "  --api-key KEY              API key (prefer OPENAI_API_KEY or a provider's api_key_env)\n"
    "  -m, --model NAME           Model name\n"
    "  --no-tls                   Use HTTP without TLS\n"
    "  --insecure                 Skip TLS certificate verification\n"
    "  -t, --temperature FLOAT    Sampling temperature (omitted for o1/o3/o4)\n"
    "  --max-tokens N             Token limit (max_completion_tokens for o1+)\n"
    "  --reasoning-effort LEVEL   Reasoning effort: low/medium/high (o1/o3/o4)\n"
    "  --system TEXT              Override system prompt\n"
    "  --auto-approve             Auto-approve tool use\n"
    "  --no-tools                 Disable tools\n"
    "  --no-stream                Disable streaming\n"
    "  --no-color                 Disable colored output\n"
    "  --minimal                  Minimize system prompt (omit project-docs/memory/skills)\n"
    "  --no-system-prompt         Omit system prompt entirely (raw API client)\n"
    "  --no-footer                Disable REPL bottom status bar (tmux scrollback compatible)\n"
    "  --no-network               Disable network-backed tools\n"
    "  --allow-local              Allow private/loopback targets (SSRF bypass)\n"
    "  --terminal-right-margin N  Reserve rightmost N columns (0-10, default 1) for TUI edge cases\n"
    "  --tool-schema-mode MODE    API tool schema payload: full|compact\n"
    "  --no-auto-compact          Disable proactive auto-compaction\n"
    "  --compact-threshold N      Token-use %% (1-99) that triggers proactive compaction\n"
    "  --compact-keep-tokens N    Minimum tokens to preserve after compaction\n"
    "  --no-compact-auto-continue Disable auto-continue after compaction\n"
    "  --no-compact-essence-verify Disable structured summary essence verification\n"
    "  --no-compact-preemptive Disable assistant/tool-result preemptive compaction\n"
    "  --no-compact-double-buffer Disable checkpoint pre-summary compaction\n"
    "  --compact-checkpoint-at N Token-use %% (1-99) to create checkpoint summary\n"
    "  --compact-swap-at N      Token-use %% (1-99) to swap checkpoint summary\n"
    "  --review                   Review mode: activate code-/design-level sweep + anti-pattern rejection "
    "(AGENTS.md \xc2\xa7Review\xc2\xb7Think\xc2\xb7"
    "Design)\n"
    "  --tool-prompt-compat       Add stronger tool-call guidance for weak models\n"
    "  --max-rounds N             Max tool round count\n"
    "  --output FORMAT            Output format: text (default), json\n"
    "  -v, --verbose              Verbose output (repeat for more)\n"
    "  -h, --help                 Show this help\n"
    "  --version                  Print version\n";

static const char s_usage_tail[] =
    "\nRun 'morvek <subcommand> --help' for detailed usage.\n"
    "Every subcommand honours --help; -h may differ (e.g. grep -h = --no-filename).\n"
    "\n"
    "Run with no arguments to enter interactive REPL mode.\n";

struct help_entry {
  const char *name;
  const char *text;  // NULL: print nothing (the applet prints its own help)
};

// Option lists shared by the words of one applet family.
#define MORVEK_GUNZIP_OPTIONS \
     "\n" \
     "  -c, --stdout      write to standard output, keep the input files\n" \
     "  -f, --force       overwrite existing outputs; accept names without the suffix\n" \
     "  -k, --keep        keep the input files\n" \
     "  -l, --list        list compressed and uncompressed sizes\n" \
     "  -q, --quiet       suppress skip and refusal messages\n" \
     "  -r, --recursive   descend into directories\n" \
     "  -S, --suffix=SUF  use suffix SUF instead of .gz\n" \
     "  -t, --test        check compressed files, write nothing\n" \
     "  -v, --verbose     report each file\n" \
     "  -V, --version     print the version\n" \
     "  -h, --help        print this help\n" \
     "With no FILE, or when FILE is -, read standard input.\n"

#define MORVEK_BZIP2_OPTIONS \
     "\n" \
     "  -z, --compress      compress (the default)\n" \
     "  -d, --decompress    decompress\n" \
     "  -t, --test          check the integrity of compressed files, write nothing\n" \
     "  -c, --stdout        write to standard output, keep the input\n" \
     "  -k, --keep          keep the input files\n" \
     "  -f, --force         overwrite existing outputs, decompress any name\n" \
     "  -v, --verbose       report on each file\n" \
     "  -q, --quiet         suppress messages about files\n" \
     "  -s, --small         accepted for compatibility\n" \
     "  -1 .. -9            block size of 100k .. 900k (default -9)\n" \
     "      --fast, --best  the same as -1 and -9\n" \
     "  -L, --license       print the license\n" \
     "  -V, --version       print the version\n" \
     "  -h, --help          print this help\n" \
     "\n" \
     "Options are separate words: write -d -c, not -dc. With no FILE, or when\n" \
     "standard input is not a terminal, standard input is processed.\n"

// In lookup order. Applet entries hold their synopsis line, then the
// options of the applets that are built.
static const help_entry s_help[] = {
    {"setup",
     "Usage: %s setup\n  Interactive configuration wizard.  Walks through provider\n  selection, API key, model, and "
     "(on first run) permission mode.\n  Re-running opens the active provider in edit mode with current\n  values "
     "as defaults \xe2\x80\x94 press Enter to keep each.\n\n  Requires a TTY.  For scripted setup, use\n    %s "
     "provider add --preset <name> ...\n\nSee also: provider add, config set, doctor\n"},
    {"init",
     "Usage: %s init\n  Scaffold ./.morvek/instructions/ in the current directory.\n  Drop .md files there to inject "
     "project-local instructions into\n  the system prompt each session.  Idempotent \xe2\x80\x94 does not "
     "clobber\n  existing files.\n\n  Set project_instructions = false in config to ignore the\n  directory (e.g. "
     "when cloning untrusted repos).\n"},
    {"config",
     "Usage: %s config <verb> [key] [value]\n\nVerbs:\n  list                    Print all keys = values (api_key "
     "masked)\n  keys                    Print just the key names\n  get <key>               Print one key's "
     "value\n  set <key> <value>       Update one key\n  unset <key>             Restore the built-in "
     "default\n\nExamples:\n  %s config list\n  %s config set timeout_ms 600000\n  %s config set permission_mode "
     "plan\n  %s config set parallel true\n  %s config unset hook_pre_tool_use\n  %s config set parallel "
     "false\n\nPermission rules (permission.<tool>.<pattern>) are managed by\ndirect editing of "
     "~/.config/morvek/config.  When a provider is\nactive, api_base/api_key/model writes go to the [provider "
     "X]\nsection, not the global keys.\n"},
    {"provider",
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
     "openai\n"},
    {"model",
     "Usage: %s model [name]\n  No arg : print the effective model (active provider, else global).\n  With name: "
     "set on the active provider, falling back to the\n             global key when no provider is active.\n"},
    {"api-base",
     "Usage: %s api-base [url]\n  No arg : print the effective api_base URL.\n  With url: set on the active "
     "provider, falling back to the\n            global key when no provider is active.\n"},
    {"doctor",
     "Usage: %s doctor [<provider>]\n  Probe a provider (the active one when no name is given): endpoint,\n  "
     "credentials, model list and a short chat.\n\n  Exit status: 0 when every probe passed, non-zero when any "
     "probe failed.\n"},
    {"remote-exec",
     "Usage: %s remote-exec\n  Run exactly one tool request for another process: read one JSON\n  request "
     "from standard input,\n    {\"name\": TOOL, \"arguments\": {...}, \"id\": CALL-ID}\n  run it through the tool "
     "dispatcher without approval prompts, and\n  write one JSON result line to standard output:\n    "
     "{\"error\": false|true, [\"error_code\": CODE,] \"content\": TEXT}\n  Exit status 0 whenever a result "
     "line was written (a tool failure\n  is in the JSON); 2 for an empty, oversized or malformed request.\n"},
    {"serve",
     "Usage: %s serve [DOCROOT] [options]\n\nOptions:\n  --bind ADDR              Listen address (default "
     "127.0.0.1)\n  --port N                 TCP port (default 8080; 0 = ephemeral)\n  --docroot DIR            "
     "Document root (default .)\n  --threads N              Worker threads (default 4)\n  --keepalive-timeout MS   "
     "Idle keepalive window (default 5000; 0 = off)\n  --cert FILE --key FILE   HTTPS PEM pair (TLS 1.2+, both "
     "required)\n  --fcgi PREFIX=DIR@ADDR   FastCGI gateway; ADDR = TCP host:port or\n                           "
     "absolute Unix socket /path\n\nExamples:\n  %s serve ./public --port 9000\n  %s serve --cert cert.pem --key "
     "key.pem\n  %s serve --fcgi /=./public@127.0.0.1:9000\n\nDefaults to loopback \xe2\x80\x94 pass --bind 0.0.0.0 "
     "to expose deliberately.\nBlocks until Ctrl-C / SIGTERM.\n"},
    {"mcp",
     "Usage: %s mcp [list|tools <server>|presets|add <preset> [<name>]|remove <name>|env <name> KEY=VAL|include "
     "<name> pat1,pat2,...|exclude <name> pat1,pat2,...]\n\nVerbs:\n  list                    List registered MCP "
     "servers\n  tools <server>          List the tools a server exposes\n  presets                 Show built-in "
     "server preset catalogue\n  add <preset> [<name>]   Add a preset server to mcp.json (non-interactive)\n  "
     "remove <name>           Remove a server from mcp.json\n  env <name> KEY=VAL      Set one env var on a "
     "server (merge \xe2\x80\x94 keeps existing)\n  include <name> p,p,...  Set the tool include filter (comma "
     "globs, merge)\n  exclude <name> p,p,...  Set the tool exclude filter (comma globs, merge)\n\nRegister MCP "
     "servers in ~/.config/morvek/mcp.json or as\n[mcp.server.<name>] sections in ~/.config/morvek/config.\nFor "
     "interactive setup (env/arg/include prompts), run `morvek` and\nuse `/mcp add`.  Changes take effect on next "
     "launch; inside the\nREPL, /mcp refresh re-reads.\n"},
    {"skill",
     "Usage: %s skill [list|show|run] [name] [args]\n\nVerbs:\n  (none) | list           List discovered skills\n "
     " show <name>             Print the skill body to stdout\n  run  <name> [args]      Print the prepared prompt "
     "(skill + args)\n"},
    {"memory", "Usage: %s memory [list]\n  Print the memory index (~/.local/share/morvek/memory/MEMORY.md).\n"},
    {"usage",
     "Usage: %s usage [days]\n  Token usage and estimated cost per model over the last 30 days\n  (0 or no "
     "argument: 30 days), read from\n  ~/.local/share/morvek/rollout/*.jsonl.\n\n  Prices per million tokens come "
     "from MORVEK_PRICE_<MODEL>_IN,\n  MORVEK_PRICE_<MODEL>_OUT and MORVEK_PRICE_<MODEL>_CACHED.\n"},
    {"replay", "Usage: %s replay <session-id>\n  Print the rollout JSONL for a session to stdout.\n"},
    {"session",
     "Usage: %s session <verb> [id]\n\nVerbs:\n  list [asc|desc]         List saved sessions (oldest first by "
     "default)\n  show <id>               Print a session's messages\n  delete <id>             Delete a saved "
     "session\n  export <id>             Print a session as Markdown\n"},
    {"models",
     "Usage: %s models\n  List models offered by the current endpoint (GET /v1/models).\n  Use `provider use "
     "<name>` first to switch endpoints.\n"},
    {"tools",
     "Usage: %s tools [list|schema|<name>]\n\nVerbs:\n  (none) | list           List all registered tools\n  "
     "schema                  Print every tool's JSON schema\n  <name>                  Print one tool's schema\n"},
    {"update",
     "Usage: %s update [--insecure] [--ca-bundle FILE]\n  Download and install the latest release.  Replaces the "
     "current\n  binary in place (requires write permission on argv[0]).\n\n  --insecure        Skip TLS "
     "certificate verification (not recommended).\n  --ca-bundle FILE  Use FILE as the CA certificate bundle "
     "instead of\n                    the system default.  Needed on systems whose CA\n                    store is "
     "not at OpenSSL's default path.\n"},
    {"chat",
     "Usage: %s chat [prompt]\n  Explicit alias for default agent mode.  With no prompt, enters\n  the interactive "
     "REPL just like running %s with no arguments.\n"},
    {"version", "Usage: %s version\n  Print version string and exit.  Same as `%s --version`.\n"},
    {"help",
     "Usage: %s help\n  Print the global help and exit.  Same as `%s --help`.\n  For subcommand-specific help, use "
     "`%s <sub> --help`.\n"},
    {"diff",
     "Usage: %s diff [OPTIONS] FILE1 FILE2\n"
     "Compare files line by line (\"-\" is standard input).\n"
     "\n"
     "  -q, --brief                  report only when files differ\n"
     "  -s                           report when two files are the same\n"
     "  -u, -U NUM, --unified[=NUM]  unified format with NUM (3) lines of context\n"
     "  -c, -C NUM, --context[=NUM]  context format with NUM (3) lines of context\n"
     "  -e, --ed                     ed script\n"
     "  -n, --rcs                    RCS format\n"
     "  -D NAME, --ifdef=NAME        merged file with #ifdef NAME\n"
     "  --GTYPE-group-format=GFMT, --line-format=LFMT, --LTYPE-line-format=LFMT\n"
     "                               format-driven output (GTYPE old, new, changed,\n"
     "                               unchanged; LTYPE old, new, unchanged)\n"
     "  -p, --show-c-function        show the enclosing function of each hunk\n"
     "  -F RE, --show-function-line=RE  same\n"
     "  --label=LABEL                use LABEL instead of a file name (twice: both)\n"
     "  -t, --expand-tabs, --tabsize=NUM  expand tabs in the output\n"
     "  -i, --ignore-case            ignore case differences\n"
     "  -E, --ignore-tab-expansion   ignore changes due to tab expansion\n"
     "  -Z, --ignore-trailing-space  ignore white space at line end\n"
     "  -b, --ignore-space-change    ignore changes in the amount of white space\n"
     "  -w, --ignore-all-space       ignore all white space\n"
     "  -B, --ignore-blank-lines     ignore changes whose lines are all blank\n"
     "  -I RE, --ignore-matching-lines=RE  ignore changes whose lines all match RE\n"
     "  --strip-trailing-cr          strip a trailing carriage return on input\n"
     "  -a, --text                   treat all files as text\n"
     "  -r, --recursive              compare subdirectories recursively\n"
     "  -N, --new-file               treat absent files as empty\n"
     "  --unidirectional-new-file    treat absent first files as empty\n"
     "  -x PAT, -X FILE              exclude names matching PAT or the patterns in FILE\n"
     "  --color[=WHEN]               colour the output (never, always, auto)\n"
     "  -d, --minimal, --binary      accepted\n"
     "  -v, --version                print the version\n"
     "Exit status: 0 no differences, 1 differences, 2 trouble.\n"},
    {"dig", "Usage: %s dig [@server] [name] [-t type] [-c class] [-p port] [-x addr] [+opt ...]\n"},
    {"nslookup", "Usage: %s nslookup [-type=TYPE] name [server]\n"},
    {"parallel", nullptr},
    {"grep",
     "Usage: %s grep [OPTIONS] PATTERN [FILE...]\n"
     "Search for PATTERN in each FILE (standard input when none is given).\n"
     "\n"
     "Pattern selection:\n"
     "  -E, --extended-regexp     PATTERN is an extended regular expression\n"
     "  -F, --fixed-strings       PATTERN is a set of fixed strings\n"
     "  -G, --basic-regexp        PATTERN is a basic regular expression (default)\n"
     "  -e PATTERN                use PATTERN (may be repeated)\n"
     "  -f FILE, --file=FILE      take patterns from FILE, one per line\n"
     "  -i, --ignore-case         ignore case distinctions (--no-ignore-case undoes)\n"
     "  -w, --word-regexp         match only whole words\n"
     "  -x, --line-regexp         match only whole lines\n"
     "\n"
     "Output control:\n"
     "  -v, --invert-match        select non-matching lines\n"
     "  -c, --count               print only a count of selected lines per file\n"
     "  -l, --files-with-matches  print only names of files with selected lines\n"
     "  -L, --files-without-match print only names of files without any\n"
     "  -o, --only-matching       print only the matched parts of lines\n"
     "  -q, --quiet               print nothing; the exit status tells\n"
     "  -s, --no-messages         suppress messages about unreadable files\n"
     "  -m N, --max-count=N       stop after N selected lines (0: no limit)\n"
     "  -n, --line-number         prefix lines with their line number\n"
     "  -b, --byte-offset         prefix lines with their byte offset\n"
     "  -H, --with-filename       prefix lines with the file name\n"
     "  -h, --no-filename         never prefix lines with the file name\n"
     "      --label=NAME          name shown for standard input\n"
     "  -Z, --null                a NUL byte after each file name\n"
     "  -z, --null-data           records end in NUL bytes instead of newlines\n"
     "  -T, --initial-tab         a tab before the line text\n"
     "      --color[=WHEN]        highlight matches: always, auto or never\n"
     "      --line-buffered       flush the output after every line\n"
     "\n"
     "Context:\n"
     "  -A N, --after-context=N   N lines after each selected line\n"
     "  -B N, --before-context=N  N lines before each selected line\n"
     "  -C N, -N, --context=N     N lines before and after\n"
     "      --group-separator=SEP printed between context groups (default --)\n"
     "      --no-group-separator  no separator between groups\n"
     "\n"
     "Files and directories:\n"
     "  -a, --text                search binary files as text\n"
     "  -I                        skip binary files\n"
     "      --binary-files=TYPE   binary, text or without-match\n"
     "  -r, --recursive           search directories recursively\n"
     "  -R, --dereference-recursive  the same, following symbolic links\n"
     "  -d, --directories=ACTION  read, recurse or skip\n"
     "  -D, --devices=ACTION      read or skip devices, FIFOs and sockets\n"
     "      --include=GLOB        in a walk, search only files whose name matches\n"
     "      --exclude=GLOB        in a walk, skip files whose name matches\n"
     "      --exclude-from=FILE   add the wildcards in FILE to --exclude\n"
     "      --exclude-dir=GLOB    in a walk, skip directories whose name matches\n"
     "\n"
     "  -V                        print the program's version\n"
     "      --version             print grep's version\n"
     "      --help                print this help\n"
     "\n"
     "Exit status: 0 a line was selected, 1 none was, 2 an error occurred.\n"},
    {"gzip",
     "Usage: %s gzip [OPTIONS] FILE...\n"
     "Compress FILEs (by default, in place) in the gzip format.\n"
     "\n"
     "  -c, --stdout      write to standard output, keep the input files\n"
     "  -d, --decompress  decompress\n"
     "  -f, --force       overwrite existing outputs; decompress names without the suffix\n"
     "  -k, --keep        keep the input files\n"
     "  -l, --list        list compressed and uncompressed sizes\n"
     "  -n, --no-name     store no file name and time (-N stores them)\n"
     "  -q, --quiet       suppress skip and refusal messages\n"
     "  -r, --recursive   descend into directories\n"
     "  -S, --suffix=SUF  use suffix SUF instead of .gz\n"
     "  -t, --test        check compressed files, write nothing\n"
     "  -v, --verbose     report each file\n"
     "  -1 ... -9         compression level (--fast is -1, --best is -9; default -6)\n"
     "  -V, --version     print the version\n"
     "  -L, --license     print the licence\n"
     "  -h, --help        print this help\n"
     "With no FILE, or when FILE is -, read standard input.\n"},
    {"gunzip",
     "Usage: %s gunzip [OPTIONS] FILE...\n"
     "Decompress gzip FILEs (by default, in place).\n"
     MORVEK_GUNZIP_OPTIONS},
    {"zcat",
     "Usage: %s zcat [OPTIONS] FILE...\n"
     "Decompress gzip FILEs to standard output.\n"
     MORVEK_GUNZIP_OPTIONS},
    {"bzip2",
     "Usage: %s bzip2 [OPTIONS] FILE...\n"
     "Compress FILEs with bzip2 (to FILE.bz2), or decompress them with -d.\n"
     MORVEK_BZIP2_OPTIONS},
    {"bunzip2",
     "Usage: %s bunzip2 [OPTIONS] FILE...\n"
     "Decompress bzip2 FILEs (by default, FILE.bz2 to FILE).\n"
     MORVEK_BZIP2_OPTIONS},
    {"bzcat",
     "Usage: %s bzcat [OPTIONS] FILE...\n"
     "Decompress bzip2 FILEs to standard output.\n"
     MORVEK_BZIP2_OPTIONS},
    {"xz", "Usage: %s xz [OPTIONS] FILE...\n"},
    {"unxz", "Usage: %s unxz [OPTIONS] FILE...\n"},
    {"xzcat", "Usage: %s xzcat [OPTIONS] FILE...\n"},
    {"lzma", "Usage: %s lzma [OPTIONS] FILE...\n"},
    {"unlzma", "Usage: %s unlzma [OPTIONS] FILE...\n"},
    {"lzcat", "Usage: %s lzcat [OPTIONS] FILE...\n"},
    {"lz4", "Usage: %s lz4 [OPTIONS] FILE...\n"},
    {"unlz4", "Usage: %s unlz4 [OPTIONS] FILE...\n"},
    {"lz4cat", "Usage: %s lz4cat [OPTIONS] FILE...\n"},
    {"brotli", "Usage: %s brotli [OPTIONS] FILE...\n"},
    {"unbrotli", "Usage: %s unbrotli [OPTIONS] FILE...\n"},
    {"brotlicat", "Usage: %s brotlicat [OPTIONS] FILE...\n"},
    {"tar",
     "Usage: %s tar MODE [OPTIONS] [FILE]...\n"
     "Create, list, extract or change TAR archives (plain, or whole-file gzip,\n"
     "bzip2, xz, zstd or compress; reading detects the compression itself).\n"
     "\n"
     "Modes:\n"
     "  -c, --create          create an archive from FILEs\n"
     "  -x, --extract, --get  extract members (all, or those named)\n"
     "  -t, --list            list members\n"
     "  -d, --diff, --compare compare members with the file system\n"
     "  -r, --append          add FILEs to the end of a plain archive\n"
     "  -u, --update          add FILEs newer than their copy in the archive\n"
     "  -A, --catenate        append the members of other archives\n"
     "      --delete          remove the named members from a plain archive\n"
     "\n"
     "Options:\n"
     "  -f, --file=ARCHIVE    the archive (default or -: standard input or output)\n"
     "  -C, --directory=DIR   extract into, or create from, DIR\n"
     "  -T, --files-from=FILE read further FILE names from FILE (one per line)\n"
     "      --null            -T names end with NUL instead of a newline\n"
     "  -z, --gzip  -j, --bzip2  -J, --xz  -Z, --compress  --zstd\n"
     "                        compress a new archive (default: by its name)\n"
     "  -v, --verbose         name each member\n"
     "  -k, --keep-old-files  never overwrite existing files\n"
     "  -m, --touch           do not restore modification times\n"
     "  -O, --to-stdout       extract file contents to standard output\n"
     "      --strip-components=N  drop N leading components of member names\n"
     "      --exclude=PATTERN skip names (or last components) matching PATTERN\n"
     "      --exclude-from=FILE   skip the patterns in FILE, one per line\n"
     "      --exclude-vcs     skip version-control folders and files\n"
     "      --no-recursion    do not descend into folders\n"
     "      --one-file-system stay on the file system of each FILE\n"
     "      --owner=NAME[:UID] --group=NAME[:GID] --mode=OCTAL --mtime=[@]SECONDS\n"
     "                        set these in new members\n"
     "  -V, --version         print the version\n"
     "      --help            print this help\n"
     "\n"
     "Exit status: 0 success, 1 a member or the archive failed, 2 a usage error.\n"},
    {"sed",
     "Usage: %s sed [OPTIONS] SCRIPT [FILE...]\n"
     "Edit each FILE (standard input when none is given) with SCRIPT.\n"
     "\n"
     "  -n, --quiet, --silent     print only what the script prints\n"
     "  -e SCRIPT                 add SCRIPT (may be repeated)\n"
     "  -f FILE                   add the script in FILE\n"
     "  -E, -r, --regexp-extended use extended regular expressions\n"
     "  -i[SUF], --in-place[=SUF] edit files in place (backup with suffix SUF)\n"
     "  -s, --separate            treat files as separate streams\n"
     "  -z, --null-data           records end in NUL bytes instead of newlines\n"
     "  -l N                      wrap width of the l command\n"
     "  -u, --unbuffered          flush output after every line\n"
     "  -b, --binary              accepted\n"
     "      --follow-symlinks     edit the file a link points to\n"
     "  -V, --version             print the version\n"
     "  -h, --help                print this help\n"},
    {"patch", "Usage: %s patch [OPTIONS] [PATCHFILE]\n"},
    {"entropy", "Usage: %s entropy [OPTIONS] [FILE]\n"},
    {"zdiff", "Usage: %s zdiff [OPTIONS] FILE1 [FILE2]\n"},
    {"file", "Usage: %s file [OPTION...] FILE...\n"},
    {"wc", "Usage: %s wc [OPTION]... [FILE]...\n"},
    {"pdftotext", "Usage: %s pdftotext FILE\n"},
    {"pdfinfo", "Usage: %s pdfinfo FILE\n"},
    {"txt2pdf", "Usage: %s txt2pdf [-o OUT.pdf] [FILE]\n"},
    {"pdftomd", "Usage: %s pdftomd FILE\n"},
    {"pdfimages", "Usage: %s pdfimages FILE [OUTDIR]\n"},
    {"pdftohtml", "Usage: %s pdftohtml FILE\n"},
    {"pdfconvert", "Usage: %s pdfconvert [-o OUT] [-f FORMAT] [-m MODE] FILE\n"},
    {"imgconvert", "Usage: %s imgconvert INPUT -o OUTPUT [OPTIONS]\n"},
};

// Writes `text` with every "%s" replaced by `program` and "%%" by "%".
static void put_substituted(FILE *stream, const char *text, const char *program) {
  const char *run = text;
  for (const char *p = text; *p; p++) {
    if (p[0] != '%' || (p[1] != 's' && p[1] != '%')) continue;
    fwrite(run, 1, static_cast<size_t>(p - run), stream);
    if (p[1] == 's')
      fputs(program, stream);
    else
      fputc('%', stream);
    p++;
    run = p + 1;
  }
  fputs(run, stream);
}

void morvek_cli_print_usage(FILE *stream, const char *program) {
  if (!stream) return;
  put_substituted(stream, s_usage_options, program ? program : "morvek");

  int count = 0;
  const morvek_cli_word_t *words = morvek_cli_words(&count);
  std::array<std::string_view, 64> sorted{};
  size_t n = 0;
  for (int i = 0; i < count && n < sorted.size(); i++) sorted[n++] = words[i].word;
  std::sort(sorted.begin(), sorted.begin() + static_cast<long>(n));  // byte-wise

  fputs("\nSubcommands:\n", stream);
  size_t longest = 0;
  for (size_t i = 0; i < n; i++) longest = std::max(longest, sorted[i].size());
  int width = static_cast<int>(longest) + 2;
  int per_line = std::max(1, 78 / width);
  for (size_t i = 0; i < n; i++) {
    fprintf(stream, "  %-*.*s", width, static_cast<int>(sorted[i].size()), sorted[i].data());
    if ((i + 1) % static_cast<size_t>(per_line) == 0) fputc('\n', stream);
  }
  if (n % static_cast<size_t>(per_line) != 0) fputc('\n', stream);
  fputs(s_usage_tail, stream);
}

void morvek_cli_print_version(FILE *stream) {
  if (stream) fprintf(stream, "morvek %s (built %s)\n", MORVEK_VERSION, MORVEK_BUILD_DATE);
}

int morvek_cli_print_subcommand_help(FILE *stream, const char *program, const char *name) {
  if (!stream || !name || !*name) return -1;
  for (const help_entry &e : s_help) {
    if (strcmp(e.name, name) != 0) continue;
    if (e.text) put_substituted(stream, e.text, program ? program : "morvek");
    return 0;
  }
  return -1;
}

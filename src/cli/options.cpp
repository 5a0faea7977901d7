// Global option parser: getopt_long over one table, wrapped in a help scan
// (a word followed by --help prints that word's help), an applet scan (options
// after an applet word belong to the applet) and a refusal of abbreviated long
// options. It never starts a service and never reads the configuration.
#include "cli/options.h"

#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <charconv>
#include <string_view>

#include "cli/dispatch.h"
#include "cli/word_table.h"
#include "words/usage.h"
#include "runtime/core/short_run.h"
#include "runtime/term/term.h"

namespace {

// Values start at 256 so they can't equal a char that getopt_long returns: the short letters, ':'
// for a missing value or '?' for an unknown option all stay below that.
enum : int {
  O_SESSION = 256,
  O_API_BASE,
  O_API_KEY,
  O_NO_TLS,
  O_INSECURE,
  O_MAX_TOKENS,
  O_REASONING_EFFORT,
  O_SYSTEM,
  O_AUTO_APPROVE,
  O_NO_TOOLS,
  O_NO_STREAM,
  O_NO_COLOR,
  O_MINIMAL,
  O_NO_SYSTEM_PROMPT,
  O_NO_FOOTER,
  O_NO_NETWORK,
  O_ALLOW_LOCAL,
  O_TERMINAL_RIGHT_MARGIN,
  O_TOOL_SCHEMA_MODE,
  O_NO_AUTO_COMPACT,
  O_COMPACT_THRESHOLD,
  O_COMPACT_KEEP_TOKENS,
  O_NO_COMPACT_AUTO_CONTINUE,
  O_NO_MAX_TOKENS_AUTO_CONTINUE,
  O_NO_COMPACT_ESSENCE_VERIFY,
  O_NO_COMPACT_PREEMPTIVE,
  O_NO_COMPACT_DOUBLE_BUFFER,
  O_COMPACT_CHECKPOINT_AT,
  O_COMPACT_SWAP_AT,
  O_REVIEW,
  O_TOOL_PROMPT_COMPAT,
  O_MAX_ROUNDS,
  O_OUTPUT,
  O_VERSION,
  O_NAME,
  O_PRESET,
  O_API_KEY_ENV,
  O_FORCE,
  O_WITH_CHAT,
  O_BIND,
  O_PORT,
  O_DOCROOT,
  O_THREADS,
  O_KEEPALIVE_TIMEOUT,
  O_CERT,
  O_KEY,
  O_FCGI,
  O_CA_BUNDLE,
};

// The leading ':' makes getopt_long return ':' when a value is missing instead of folding that
// case into '?'; run_getopt needs the difference for its two messages. Letters followed by ':'
// must also stand in s_short_with_value, or the scans and getopt would disagree on which argument
// is a value.
const char s_short_opts[] = ":p:f:m:t:vh";
// Short options whose value ends a cluster (the scans skip that value).
const char s_short_with_value[] = "pfmt";

// Names inline, so the table needs no relocation at start-up (every run
// parses options); getopt's own rows are made from it when the parser runs.
struct long_opt_t {
  // Holds at most 31 characters plus the terminator; a longer literal does not compile.
  char name[32];
  int has_arg;
  // What getopt_long returns for this row. A row with a short form uses the letter, so --model and
  // -m arrive at apply_option as the same 'm'.
  int val;
};

// A new row also needs a case in apply_option or an entry in one of the three tables below; with
// neither, the option parses but ends in a refusal that prints no message.
constexpr long_opt_t s_long_opts[] = {
    {"prompt", required_argument, 'p'},
    {"file", required_argument, 'f'},
    {"session", required_argument, O_SESSION},
    {"api-base", required_argument, O_API_BASE},
    {"api-key", required_argument, O_API_KEY},
    {"model", required_argument, 'm'},
    {"no-tls", no_argument, O_NO_TLS},
    {"insecure", no_argument, O_INSECURE},
    {"temperature", required_argument, 't'},
    {"max-tokens", required_argument, O_MAX_TOKENS},
    {"reasoning-effort", required_argument, O_REASONING_EFFORT},
    {"system", required_argument, O_SYSTEM},
    {"auto-approve", no_argument, O_AUTO_APPROVE},
    {"no-tools", no_argument, O_NO_TOOLS},
    {"no-stream", no_argument, O_NO_STREAM},
    {"no-color", no_argument, O_NO_COLOR},
    {"minimal", no_argument, O_MINIMAL},
    {"no-system-prompt", no_argument, O_NO_SYSTEM_PROMPT},
    {"no-footer", no_argument, O_NO_FOOTER},
    {"no-network", no_argument, O_NO_NETWORK},
    {"allow-local", no_argument, O_ALLOW_LOCAL},
    {"terminal-right-margin", required_argument, O_TERMINAL_RIGHT_MARGIN},
    {"tool-schema-mode", required_argument, O_TOOL_SCHEMA_MODE},
    {"no-auto-compact", no_argument, O_NO_AUTO_COMPACT},
    {"compact-threshold", required_argument, O_COMPACT_THRESHOLD},
    {"compact-keep-tokens", required_argument, O_COMPACT_KEEP_TOKENS},
    {"no-compact-auto-continue", no_argument, O_NO_COMPACT_AUTO_CONTINUE},
    {"no-max-tokens-auto-continue", no_argument, O_NO_MAX_TOKENS_AUTO_CONTINUE},
    {"no-compact-essence-verify", no_argument, O_NO_COMPACT_ESSENCE_VERIFY},
    {"no-compact-preemptive", no_argument, O_NO_COMPACT_PREEMPTIVE},
    {"no-compact-double-buffer", no_argument, O_NO_COMPACT_DOUBLE_BUFFER},
    {"compact-checkpoint-at", required_argument, O_COMPACT_CHECKPOINT_AT},
    {"compact-swap-at", required_argument, O_COMPACT_SWAP_AT},
    {"review", no_argument, O_REVIEW},
    {"tool-prompt-compat", no_argument, O_TOOL_PROMPT_COMPAT},
    {"max-rounds", required_argument, O_MAX_ROUNDS},
    {"output", required_argument, O_OUTPUT},
    {"verbose", no_argument, 'v'},
    {"help", no_argument, 'h'},
    {"version", no_argument, O_VERSION},
    {"name", required_argument, O_NAME},
    {"preset", required_argument, O_PRESET},
    {"api-key-env", required_argument, O_API_KEY_ENV},
    {"force", no_argument, O_FORCE},
    {"with-chat", no_argument, O_WITH_CHAT},
    {"bind", required_argument, O_BIND},
    {"port", required_argument, O_PORT},
    {"docroot", required_argument, O_DOCROOT},
    {"threads", required_argument, O_THREADS},
    {"keepalive-timeout", required_argument, O_KEEPALIVE_TIMEOUT},
    {"cert", required_argument, O_CERT},
    {"key", required_argument, O_KEY},
    {"fcgi", required_argument, O_FCGI},
    {"ca-bundle", required_argument, O_CA_BUNDLE},
};
constexpr int s_long_count = static_cast<int>(sizeof s_long_opts / sizeof s_long_opts[0]);
// Adding or removing a row breaks the build until this number is changed too.
static_assert(s_long_count == 54);

// Integer options: where the value goes, its range and its refusal message.
struct int_option {
  int id;
  int32_t morvek_cli_opts_t::*field;
  // Both bounds are inclusive and must fit int32_t, because parse_int narrows the value after
  // checking them.
  long lo, hi;
  // Used as a printf format with exactly one %s, which receives the text as typed.
  const char *message;
};
// The literals are split after \x93 because a hex escape swallows each hex digit that follows:
// "\x9399" would be read as one oversized character.
const int_option s_int_opts[] = {
    {O_COMPACT_THRESHOLD, &morvek_cli_opts_t::compact_threshold, 1, 99,
     "morvek: invalid compact-threshold: %s (expected 1\xe2\x80\x93" "99)\n"},
    {O_COMPACT_KEEP_TOKENS, &morvek_cli_opts_t::compact_keep_tokens, 0, 1000000,
     "morvek: invalid compact-keep-tokens: %s (expected 0\xe2\x80\x93" "1000000)\n"},
    {O_COMPACT_CHECKPOINT_AT, &morvek_cli_opts_t::compact_checkpoint_at, 1, 99,
     "morvek: invalid compact-checkpoint-at: %s (expected 1\xe2\x80\x93" "99)\n"},
    {O_COMPACT_SWAP_AT, &morvek_cli_opts_t::compact_swap_at, 1, 99,
     "morvek: invalid compact-swap-at: %s (expected 1\xe2\x80\x93" "99)\n"},
    {O_TERMINAL_RIGHT_MARGIN, &morvek_cli_opts_t::terminal_right_margin, 0, 10,
     "morvek: invalid terminal-right-margin: %s (expected 0\xe2\x80\x93" "10)\n"},
    {O_MAX_TOKENS, &morvek_cli_opts_t::max_tokens, 1, 1000000,
     "morvek: invalid max-tokens: %s (expected 1\xe2\x80\x93" "1000000)\n"},
    {O_MAX_ROUNDS, &morvek_cli_opts_t::max_rounds, 1, 10000,
     "morvek: invalid max-rounds: %s (expected 1\xe2\x80\x93" "10000)\n"},
};

// Options that store their value text.
struct text_option {
  int id;
  // The field receives a pointer into argv, not a copy, so argv must outlive the record and
  // morvek_cli_opts_free must not free it.
  char *morvek_cli_opts_t::*field;
};
// Values are stored without a check, even numeric-looking ones such as --port, and an empty one
// (--model=) is stored as an empty string. When an option is repeated, the last value wins.
const text_option s_text_opts[] = {
    {O_SESSION, &morvek_cli_opts_t::session},
    {O_API_BASE, &morvek_cli_opts_t::api_base},
    {'m', &morvek_cli_opts_t::model},
    {O_REASONING_EFFORT, &morvek_cli_opts_t::reasoning_effort},
    {O_SYSTEM, &morvek_cli_opts_t::system},
    {O_NAME, &morvek_cli_opts_t::name},
    {O_PRESET, &morvek_cli_opts_t::preset},
    {O_API_KEY_ENV, &morvek_cli_opts_t::api_key_env},
    {O_BIND, &morvek_cli_opts_t::bind},
    {O_PORT, &morvek_cli_opts_t::port},
    {O_DOCROOT, &morvek_cli_opts_t::docroot},
    {O_THREADS, &morvek_cli_opts_t::threads},
    {O_KEEPALIVE_TIMEOUT, &morvek_cli_opts_t::keepalive_timeout},
    {O_CERT, &morvek_cli_opts_t::cert},
    {O_KEY, &morvek_cli_opts_t::key},
    {O_FCGI, &morvek_cli_opts_t::fcgi},
    {O_CA_BUNDLE, &morvek_cli_opts_t::ca_bundle},
};

// Switches that set one byte.
struct flag_option {
  int id;
  uint8_t morvek_cli_opts_t::*field;
};
const flag_option s_flag_opts[] = {
    {O_NO_TLS, &morvek_cli_opts_t::no_tls},
    {O_INSECURE, &morvek_cli_opts_t::insecure},
    {O_AUTO_APPROVE, &morvek_cli_opts_t::auto_approve},
    {O_NO_TOOLS, &morvek_cli_opts_t::no_tools},
    {O_NO_STREAM, &morvek_cli_opts_t::no_stream},
    {O_NO_COLOR, &morvek_cli_opts_t::no_color},
    {O_MINIMAL, &morvek_cli_opts_t::minimal},
    {O_NO_SYSTEM_PROMPT, &morvek_cli_opts_t::no_system_prompt},
    {O_NO_FOOTER, &morvek_cli_opts_t::no_footer},
    {O_NO_NETWORK, &morvek_cli_opts_t::no_network},
    {O_ALLOW_LOCAL, &morvek_cli_opts_t::allow_local},
    {O_NO_AUTO_COMPACT, &morvek_cli_opts_t::no_auto_compact},
    {O_NO_COMPACT_AUTO_CONTINUE, &morvek_cli_opts_t::no_compact_auto_continue},
    {O_NO_MAX_TOKENS_AUTO_CONTINUE, &morvek_cli_opts_t::no_max_tokens_auto_continue},
    {O_NO_COMPACT_ESSENCE_VERIFY, &morvek_cli_opts_t::no_compact_essence_verify},
    {O_NO_COMPACT_PREEMPTIVE, &morvek_cli_opts_t::no_compact_preemptive},
    {O_NO_COMPACT_DOUBLE_BUFFER, &morvek_cli_opts_t::no_compact_double_buffer},
    {O_REVIEW, &morvek_cli_opts_t::review},
    {O_TOOL_PROMPT_COMPAT, &morvek_cli_opts_t::tool_prompt_compat},
    {O_FORCE, &morvek_cli_opts_t::force},
    {O_WITH_CHAT, &morvek_cli_opts_t::with_chat},
};

// Exact match only, nullptr when no row fits. The prefix search in abbreviation_check is kept
// apart from it.
const long_opt_t *find_long(std::string_view name) {
  for (int i = 0; i < s_long_count; i++)
    if (name == s_long_opts[i].name) return &s_long_opts[i];
  return nullptr;
}

// Index of the argument after the option at argv[i] (its value skipped).
int skip_option(int argc, char **argv, int i) {
  // The caller has already tested is_option, so a[1] exists and is not the terminator.
  const char *a = argv[i];
  if (a[1] == '-') {
    std::string_view name(a + 2);
    // --model=x carries its value in the same argument, so just one index is consumed.
    if (name.find('=') != std::string_view::npos) return i + 1;
    const long_opt_t *o = find_long(name);
    // A long name not in the table counts as taking no value; getopt_long reports it later. The i
    // + 1 < argc test keeps the result from passing argc when the value is absent at the end.
    return (o && o->has_arg == required_argument && i + 1 < argc) ? i + 2 : i + 1;
  }
  // Walks a cluster to the first letter that takes a value. In "-vp text" p is last, so the value
  // is the next argument and the result is i + 2; in "-vptext" the rest of the cluster is the
  // value and the result is i + 1.
  for (const char *c = a + 1; *c; c++) {
    if (!strchr(s_short_with_value, *c)) continue;
    return (c[1] == '\0' && i + 1 < argc) ? i + 2 : i + 1;
  }
  return i + 1;
}

// A lone "-" is a positional, as getopt also treats it.
bool is_option(const char *a) { return a[0] == '-' && a[1] != '\0'; }

// Walks argv[1..argc) up to "--", skipping options and their values; calls
// visit(i) for each positional until it returns true. The index it stopped
// at, or -1.
template <typename F>
int walk_positionals(int argc, char **argv, F visit) {
  for (int i = 1; i < argc;) {
    const char *a = argv[i];
    // Must come before is_option, which also accepts "--"; otherwise the walk would step over the
    // terminator and take later words as subcommands.
    if (morvek_streq(a, "--")) return -1;
    if (is_option(a)) {
      i = skip_option(argc, argv, i);
      continue;
    }
    if (visit(i)) return i;
    i++;
  }
  return -1;
}

// Help scan: a vocabulary word with --help (or -h for a non-applet) prints
// that word's help. 1 printed, 0 go on.
int help_scan(int argc, char **argv) {
  int help_kind = 0;  // 1 "-h...", 2 "--help"
  // The first help request found decides the kind. "-h" is compared over two characters, so a
  // cluster such as "-hv" counts as well.
  for (int i = 1; i < argc && !help_kind; i++) {
    if (morvek_streq(argv[i], "--help"))
      help_kind = 2;
    else if (strncmp(argv[i], "-h", 2) == 0)
      help_kind = 1;
  }
  if (!help_kind) return 0;
  const morvek_cli_word_t *row = nullptr;
  // The index returned by the walk is not needed, since the lambda leaves its result in row.
  // Unknown words do not stop the walk, so the first word found in the vocabulary is used even if
  // others precede it.
  walk_positionals(argc, argv, [&](int i) {
    row = morvek_cli_word_find(argv[i]);
    return row != nullptr;
  });
  // With no known word, control goes on to getopt_long, whose 'h' case prints the general usage.
  if (!row) return 0;
  if (help_kind == 1 && row->applet) return 0;  // the applet's own -h (grep: no file names)
  if (help_kind == 2 && morvek_streq(row->word, "parallel")) return 0;
  // If printing the word's help does not succeed, 0 lets normal parsing continue instead of ending
  // with nothing shown.
  return morvek_cli_print_subcommand_help(stdout, argv[0], row->word) == 0 ? 1 : 0;
}

// Refuses a long option typed as an unambiguous prefix of a table row.
int abbreviation_check(int argc, char **argv) {
  // Must run before run_getopt, because getopt_long itself accepts a unique prefix without
  // complaint. For example, --temp fits only "temperature" and is refused here, while --compact-
  // fits several rows and is left for getopt_long to reject as ambiguous.
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    if (morvek_streq(a, "--")) return MORVEK_CLI_OK;
    if (strncmp(a, "--", 2) != 0) {
      // skip_option returns the next index to look at; the loop's own i++ adds one, hence the
      // minus one. Positional words are passed over, since options after them are still parsed.
      if (is_option(a)) i = skip_option(argc, argv, i) - 1;
      continue;
    }
    std::string_view name(a + 2);
    size_t eq = name.find('=');
    // Only the part before '=' is compared, so --temp=0.5 is judged as "temp".
    if (eq != std::string_view::npos) name = name.substr(0, eq);
    const long_opt_t *exact = find_long(name);
    // Exact names are settled before prefixes are counted. Otherwise --force, typed in full, would
    // match one row, itself, and be refused.
    if (exact) {
      // Steps over the separate value, so text such as "--temp" given to --system is not judged as
      // an option.
      if (eq == std::string_view::npos && exact->has_arg == required_argument) i++;
      continue;
    }
    const long_opt_t *only = nullptr;
    int matches = 0;
    for (int r = 0; r < s_long_count; r++) {
      if (std::string_view(s_long_opts[r].name).starts_with(name)) {
        matches++;
        only = &s_long_opts[r];
      }
    }
    // No match means an unknown option, which run_getopt reports. The name is printed with %.*s
    // because the view is not terminated where '=' follows it.
    if (matches == 1) {
      fprintf(stderr, "morvek: --%.*s is an abbreviation of --%s; spell the option in full.\n",
              static_cast<int>(name.size()), name.data(), only->name);
      return MORVEK_CLI_EREFUSED;
    }
  }
  return MORVEK_CLI_OK;
}

// Writes *out only on success, so a refused value leaves the field as it was.
bool parse_int(const char *text, long lo, long hi, int32_t *out) {
  long v = 0;
  const char *end = text + strlen(text);
  // Unlike strtol, from_chars takes no leading blanks and no '+', and it reports overflow through
  // ec. Comparing p with end rejects trailing text: "12k" stops at 'k'.
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end || p == text || v < lo || v > hi) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool parse_temperature(const char *text, double *out) {
  // strtod converts nothing from an empty string and leaves end on the terminator, so without this
  // test an empty value would pass as 0.
  if (!*text) return false;
  char *end = nullptr;
  double v = strtod(text, &end);
  // The range is written as a negated "inside" test so that "nan", which strtod accepts, fails:
  // each comparison with NaN is false.
  if (*end != '\0' || !(v >= 0.0 && v <= 2.0)) return false;
  *out = v;
  return true;
}

// The array belongs to the record and grows 8, 16, 32 and so on; the paths in it still point into
// argv.
void add_file(morvek_cli_opts_t *o, char *path) {
  if (o->file_count == o->files_capacity) {
    size_t cap = o->files_capacity ? o->files_capacity * 2 : 8;
    // The result goes into a separate variable because a failed realloc leaves the old block
    // allocated, and the files collected so far must stay reachable.
    void *grown = realloc(o->files, cap * sizeof(char *));
    if (!grown) return;  // dropped, as documented
    o->files = static_cast<char **>(grown);
    o->files_capacity = cap;
  }
  o->files[o->file_count++] = path;
}

// One option from getopt_long. MORVEK_CLI_OK, MORVEK_CLI_DONE or a refusal.
int apply_option(int c, char *value, char **argv, morvek_cli_opts_t *o) {
  // Options with special handling are tried first, then the three tables by id. value is null for
  // switches; the integer and text tables hold only options with a required argument, so they can
  // use it unchecked.
  switch (c) {
    case 'p':
      // word_index stays -1 here. That is how later steps tell prompt text from a typed
      // subcommand: "-p provider" is a prompt, not the provider word.
      o->word = value;
      o->interactive = 0;
      return MORVEK_CLI_OK;
    case 'f': add_file(o, value); return MORVEK_CLI_OK;
    // Counts instead of setting a flag, so -vv gives 2.
    case 'v': o->verbose++; return MORVEK_CLI_OK;
    // MORVEK_CLI_DONE ends the getopt loop at once, so options after this one are neither applied
    // nor checked.
    case 'h': morvek_cli_print_usage(stdout, argv[0]); return MORVEK_CLI_DONE;
    case O_VERSION: morvek_cli_print_version(stdout); return MORVEK_CLI_DONE;
    case 't':
      if (!parse_temperature(value, &o->temperature)) {
        fprintf(stderr, "morvek: invalid temperature: %s (expected 0.0\xe2\x80\x93" "2.0)\n", value);
        return MORVEK_CLI_EREFUSED;
      }
      return MORVEK_CLI_OK;
    case O_OUTPUT:
      if (strcmp(value, "text") == 0)
        o->output = 0;
      else if (strcmp(value, "json") == 0)
        o->output = 1;
      else {
        fprintf(stderr, "morvek: unknown output format: %s\n", value);
        return MORVEK_CLI_EREFUSED;
      }
      return MORVEK_CLI_OK;
    case O_TOOL_SCHEMA_MODE:
      if (strcmp(value, "full") != 0 && strcmp(value, "compact") != 0) {
        fprintf(stderr, "morvek: invalid tool-schema-mode: %s (expected full or compact)\n", value);
        return MORVEK_CLI_EREFUSED;
      }
      o->tool_schema_mode = value;
      return MORVEK_CLI_OK;
    case O_API_KEY:
      // A repeated key: the one given first must not stay readable either.
      if (o->api_key) explicit_bzero(o->api_key, strlen(o->api_key));
      // Still a pointer into argv at this point; take_api_key later replaces it with an owned
      // copy.
      o->api_key = value;
      return MORVEK_CLI_OK;
    default: break;
  }
  for (const int_option &n : s_int_opts) {
    if (n.id != c) continue;
    if (!parse_int(value, n.lo, n.hi, &(o->*n.field))) {
      fprintf(stderr, n.message, value);
      return MORVEK_CLI_EREFUSED;
    }
    // The one option here that acts outside the record while parsing is still under way, so the
    // margin stays set even if a later option is refused.
    if (c == O_TERMINAL_RIGHT_MARGIN) morvek_term_set_right_margin(o->terminal_right_margin);
    return MORVEK_CLI_OK;
  }
  for (const text_option &t : s_text_opts) {
    if (t.id != c) continue;
    o->*t.field = value;
    return MORVEK_CLI_OK;
  }
  for (const flag_option &f : s_flag_opts) {
    if (f.id != c) continue;
    o->*f.field = 1;
    return MORVEK_CLI_OK;
  }
  return MORVEK_CLI_EREFUSED;
}

const char *offending(int argc, char **argv) {
  // After an error optind normally stands just past the argument at fault, so the text to show is
  // one back. The bounds test supplies a placeholder when that index is not usable.
  return (optind >= 1 && optind - 1 < argc && argv[optind - 1]) ? argv[optind - 1] : "(option)";
}

// getopt_long over argv[0..argc).
int run_getopt(int argc, char **argv, morvek_cli_opts_t *o) {
  // One row more than the table, left zeroed, because getopt_long finds the end of its list by an
  // all-zero row.
  struct option rows[s_long_count + 1] = {};
  // A null flag pointer makes getopt_long return val instead of storing it somewhere.
  for (int i = 0; i < s_long_count; i++) rows[i] = {s_long_opts[i].name, s_long_opts[i].has_arg, nullptr, s_long_opts[i].val};
  optind = 0;  // full re-initialisation: the parser may run more than once per process
  // Silences getopt's own messages, since the branches below print them in this program's wording.
  opterr = 0;
  for (;;) {
    int c = getopt_long(argc, argv, s_short_opts, rows, nullptr);
    // By now the positionals have been moved behind the options and optind is at the first of
    // them, which is where take_positionals starts.
    if (c == -1) return MORVEK_CLI_OK;
    if (c == ':') {
      fprintf(stderr, "morvek: %s requires an argument.\n", offending(argc, argv));
      return MORVEK_CLI_EMISSING;
    }
    if (c == '?') {
      fprintf(stderr, "morvek: unknown option: %s\n", offending(argc, argv));
      for (int i = 1; i < argc; i++) {
        if (argv[i] && strcmp(argv[i], "provider") == 0) {
          fputs("  See `morvek provider --help` for the flag list.\n", stderr);
          break;
        }
      }
      return MORVEK_CLI_EREFUSED;
    }
    int rc = apply_option(c, optarg, argv, o);
    if (rc != MORVEK_CLI_OK) return rc;
  }
}

// Positional arguments after getopt_long: "setup", the word, and the
// arguments of a word that takes them.
int take_positionals(int argc, char **argv, morvek_cli_opts_t *o) {
  // Works on the permuted argv, so word_index refers to the new order: "morvek hello --model x"
  // becomes "morvek --model x hello" and hello gets index 3.
  for (int i = optind; i < argc; i++) {
    char *a = argv[i];
    // Tested before the word is assigned, so a positional "setup" never becomes the word itself.
    if (strcmp(a, "setup") == 0) {
      o->setup = 1;
      o->interactive = 0;
      continue;
    }
    if (!o->word) {
      o->word = a;
      o->word_index = i;
      o->interactive = 0;
      continue;
    }
    // A word set by -p has index -1 and is not looked up, so prompt text that happens to spell a
    // subcommand cannot claim the remaining arguments. Any further positional after -p is
    // therefore a duplicate.
    const morvek_cli_word_t *row = o->word_index > 0 ? morvek_cli_word_find(o->word) : nullptr;
    if (row && row->takes_args) return MORVEK_CLI_OK;  // the rest belongs to the subcommand
    fputs("morvek: duplicate prompt argument.\n", stderr);
    return MORVEK_CLI_EDUPLICATE;
  }
  return MORVEK_CLI_OK;
}

// Can run only after take_positionals, which sets word and word_index. The index test keeps "-p
// provider" from counting as the subcommand.
int check_provider_options(const morvek_cli_opts_t *o) {
  bool any = o->name || o->preset || o->api_key_env || o->force || o->with_chat;
  bool provider = o->word && o->word_index > 0 && strcmp(o->word, "provider") == 0;
  if (any && !provider) {
    fputs("morvek: provider options require the provider subcommand.\n", stderr);
    return MORVEK_CLI_EREFUSED;
  }
  return MORVEK_CLI_OK;
}

int check_update_options(const morvek_cli_opts_t *o) {
  // Same rule as for the provider options: the word must have been typed as a positional, not
  // supplied through -p.
  if (o->ca_bundle && !(o->word && o->word_index > 0 && strcmp(o->word, "update") == 0)) {
    fputs("morvek: --ca-bundle requires the update subcommand.\n", stderr);
    return MORVEK_CLI_EREFUSED;
  }
  return MORVEK_CLI_OK;
}

// The order matters: word help must be answered before getopt_long sees --help and prints the
// general usage, and an applet must be found before getopt_long can permute or read its options.
int parse(int argc, char **argv, morvek_cli_opts_t *o) {
  if (argc > 1 && help_scan(argc, argv)) return MORVEK_CLI_DONE;

  // The visitor accepts anything, so this yields the first positional, or -1 if there is none
  // before "--".
  int applet_at = walk_positionals(argc, argv, [](int) { return true; });
  if (applet_at > 0) {
    const morvek_cli_word_t *row = morvek_cli_word_find(argv[applet_at]);
    if (row && row->applet) {
      if (applet_at > 1) {
        // Passing applet_at as argc hides the applet and its arguments from both steps. In "morvek
        // --no-color grep -v x" they see two arguments, and grep's -v is left in place instead of
        // raising verbose. Only options precede the applet, so nothing is reordered and applet_at
        // stays valid.
        int rc = abbreviation_check(applet_at, argv);
        if (rc == MORVEK_CLI_OK) rc = run_getopt(applet_at, argv, o);
        if (rc != MORVEK_CLI_OK) return rc;
      }
      // Set after getopt has run, so the applet replaces a prompt given earlier with -p.
      o->word = argv[applet_at];
      o->word_index = applet_at;
      o->interactive = 0;
      return MORVEK_CLI_OK;
    }
  }

  int rc = abbreviation_check(argc, argv);
  if (rc == MORVEK_CLI_OK) rc = run_getopt(argc, argv, o);
  if (rc == MORVEK_CLI_OK) rc = take_positionals(argc, argv, o);
  if (rc == MORVEK_CLI_OK) rc = check_provider_options(o);
  if (rc == MORVEK_CLI_OK) rc = check_update_options(o);
  return rc;
}

// The key given on the command line moves into the record and its bytes in
// argv are wiped, so other local users cannot read it from /proc/PID/cmdline.
void take_api_key(morvek_cli_opts_t *o) {
  if (!o->api_key) return;
  char *in_argv = o->api_key;
  // The copy must be made before the wipe below, which turns the argv text into an empty string.
  // From here on the record owns the key.
  o->api_key = strdup(in_argv);  // NULL on no memory: as if no key was given
  explicit_bzero(in_argv, strlen(in_argv));
}

}  // namespace

// The record is cleared without freeing what it held, so a used one must go through
// morvek_cli_opts_free first. A refusal can still leave a file list and a key in it, so it needs
// that call after failures too.
int morvek_cli_parse_options(int argc, char **argv, morvek_cli_opts_t *opts) {
  if (!argv || !opts) return MORVEK_CLI_EMISSING;
  morvek_cli_words_install();
  memset(opts, 0, sizeof *opts);
  opts->interactive = 1;
  // The value for "no positional word"; index 0 is the program name, which is why the checks test
  // for > 0.
  opts->word_index = -1;
  // Marks the temperature as not given, since 0.0 is a valid choice.
  opts->temperature = NAN;

  // getopt_long must permute, so that options after a subcommand's words are
  // still read; the caller's setting comes back on every return.
  char *posixly = nullptr;
  if (const char *v = getenv("POSIXLY_CORRECT")) {
    // Copied because unsetenv may invalidate the string getenv returned.
    posixly = strdup(v);
    if (!posixly) return MORVEK_CLI_EREFUSED;
    unsetenv("POSIXLY_CORRECT");
  }
  int rc = parse(argc, argv, opts);
  // Runs whatever parse returned, so a key already read is wiped from argv even when a later
  // option is refused.
  take_api_key(opts);
  if (posixly) {
    setenv("POSIXLY_CORRECT", posixly, 1);
    free(posixly);
  }
  return rc;
}

// Frees just the file array and the key; the other text fields point into argv. Pointers and
// counts are reset, so a second call does nothing.
void morvek_cli_opts_free(morvek_cli_opts_t *opts) {
  if (!opts) return;
  free(opts->files);
  opts->files = nullptr;
  opts->file_count = 0;
  opts->files_capacity = 0;
  if (opts->api_key) {
    explicit_bzero(opts->api_key, strlen(opts->api_key));
    free(opts->api_key);
    opts->api_key = nullptr;
  }
}

// Copies pointers, not text: the key and file list still belong to opts, so run must not be used
// after morvek_cli_opts_free. With a null opts, run is left all zero.
void morvek_cli_run_opts_init(morvek_cli_run_opts_t *run, const morvek_cli_opts_t *opts) {
  if (!run) return;
  memset(run, 0, sizeof *run);
  if (!opts) return;
  run->api_base = opts->api_base;
  run->api_key = opts->api_key;
  run->model = opts->model;
  run->no_tls = opts->no_tls;
  run->insecure = opts->insecure;
  run->interactive = opts->interactive;
  run->no_tools = opts->no_tools;
  run->no_network = opts->no_network;
  run->no_system_prompt = opts->no_system_prompt;
  run->minimal = opts->minimal;
  run->tool_prompt_compat = opts->tool_prompt_compat;
  run->tool_schema_mode = opts->tool_schema_mode;
  run->review = opts->review;
  // The inverse of interactive, so a prompt, a word or setup makes the run one-shot.
  run->oneshot = opts->interactive ? 0 : 1;
  // 0 means the option was not given, as --max-rounds accepts nothing below 1.
  run->max_rounds = opts->max_rounds;
  run->files = opts->files;
  run->file_count = opts->file_count;
}

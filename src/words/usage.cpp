// Global usage, version line and the per-word help texts of the installed
// word table. A help text's every %s becomes the program name. Nothing here
// decides what happens after printing, and no write error is checked.
#include "words/usage.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "words/words.h"

// Prints the help to whatever stream the caller passes. Texts with markers go through
// put_substituted, which fills in the program name, while the version line and the word columns
// use fprintf. The global usage prints the option text, then the installed words sorted into
// columns, then a fixed tail. The help of a single word is looked up in the same table, so the
// table has to be installed before either can show a word. In the option text a literal percent
// sign is written twice, as in "Token-use %% (1-99)", and comes out once.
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

// Goes out through plain fputs, so a doubled percent sign or a %s added here would be printed as
// it stands.
static const char s_usage_tail[] =
    "\nRun 'morvek <subcommand> --help' for detailed usage.\n"
    "Every subcommand honours --help; -h may differ (e.g. grep -h = --no-filename).\n"
    "\n"
    "Run with no arguments to enter interactive REPL mode.\n";

// Writes `text` with every "%s" replaced by `program` and "%%" by "%".
static void put_substituted(FILE *stream, const char *text, const char *program) {
  // Start of the literal text not yet written. It moves only after a marker, so ordinary text
  // leaves in whole runs rather than byte by byte.
  const char *run = text;
  for (const char *p = text; *p; p++) {
    // p[1] is readable because p[0] is not the terminator; at the last character p[1] is the
    // terminator, which matches neither marker. A percent sign before any other character stays in
    // the run and is printed unchanged.
    if (p[0] != '%' || (p[1] != 's' && p[1] != '%')) continue;
    fwrite(run, 1, static_cast<size_t>(p - run), stream);
    if (p[1] == 's')
      fputs(program, stream);
    else
      fputc('%', stream);
    // Steps onto the marker's second character and lets the loop step past it. Without this the
    // second half of "%%" could start another marker, as in "%%s", which has to print "%s".
    p++;
    run = p + 1;
  }
  // Writes what follows the last marker, or the whole text when there was none.
  fputs(run, stream);
}

void morvek_cli_print_usage(FILE *stream, const char *program) {
  if (!stream) return;
  put_substituted(stream, s_usage_options, program ? program : "morvek");

  int count = 0;
  const morvek_cli_word_t *words = morvek_cli_words(&count);
  // The views point into the installed rows, so sorting leaves the table itself in its own order.
  // Words past the 64th would be left out of the list.
  std::array<std::string_view, 64> sorted{};
  size_t n = 0;
  for (int i = 0; i < count && n < sorted.size(); i++) sorted[n++] = words[i].word;
  std::sort(sorted.begin(), sorted.begin() + static_cast<long>(n));  // byte-wise

  fputs("\nSubcommands:\n", stream);
  size_t longest = 0;
  for (size_t i = 0; i < n; i++) longest = std::max(longest, sorted[i].size());
  int width = static_cast<int>(longest) + 2;
  // With a longest word of 10 letters the width is 12, and 78 / 12 gives 6 words a line. The lower
  // bound of 1 keeps the divisor of the remainders below from being zero.
  int per_line = std::max(1, 78 / width);
  for (size_t i = 0; i < n; i++) {
    // The width pads each word on the right, and the precision limits the read to the view's
    // length, as a view carries no promise of a terminator.
    fprintf(stream, "  %-*.*s", width, static_cast<int>(sorted[i].size()), sorted[i].data());
    if ((i + 1) % static_cast<size_t>(per_line) == 0) fputc('\n', stream);
  }
  // Ends a line left partly filled. A full one has been ended in the loop, and an empty list needs
  // no line end here.
  if (n % static_cast<size_t>(per_line) != 0) fputc('\n', stream);
  fputs(s_usage_tail, stream);
}

void morvek_cli_print_version(FILE *stream) {
  if (stream) fprintf(stream, "morvek %s (built %s)\n", MORVEK_VERSION, MORVEK_BUILD_DATE);
}

int morvek_cli_print_subcommand_help(FILE *stream, const char *program, const char *name) {
  if (!stream || !name || !*name) return -1;
  // The lookup comes before any output, so a result of -1 means that nothing was written.
  const morvek_cli_word_t *row = morvek_cli_word_find(name);
  if (!row) return -1;
  // Only parallel has no text: its applet prints its own help.
  if (row->help) put_substituted(stream, row->help, program ? program : "morvek");
  return 0;
}

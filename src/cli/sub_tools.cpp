// The tools subcommand and /tools: the grouped list of what the model can
// call (missing optional programs shown as unavailable), the request's tool
// array, and one tool's details with its schema pretty-printed. Nothing in
// the registry is changed.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "cli/chat.h"
#include "cli/entry.h"
#include "cli/reports.h"
#include "cli/tools_list.h"
#include "runtime/core/arena.h"
#include "runtime/core/short_run.h"
#include "runtime/term/term.h"
#include "tools/framework/tool.h"

namespace {

// Prints the tool list in two stages: callbacks run by the registry walk first count tools into a
// shared list_pass, then print them with the width stored there. Counting has to come first
// because the headings carry the totals, and both stages must skip the same hidden tools or totals
// and rows would disagree. The details path looks up one tool and sends its parameters through a
// small JSON printer that works byte by byte. The slash command and the subcommand both end in
// these two printers.
enum { DESC_MAX = 512, WIDTH_MIN = 20, WIDTH_MAX = 100, WIDTH_UNKNOWN = 39, NAME_AND_LABEL = 41 };

// The labels are padded to 13 characters so descriptions line up. Read-only is tested first and
// wins if both flags are set.
const char *access_label(const morvek_tool_def_t *t) {
  if (t->read_only) return "[read-only]  ";
  if (t->destructive) return "[destructive]";
  return "[write]      ";
}

// Passed to the registry walks as their ctx pointer; it carries the totals out of the counting
// pass and the width into the printing pass.
struct list_pass {
  int width;
  int builtin, unavailable, mcp;
  bool want_mcp;  // which registered tools a printing pass takes
};

void count_registered(const morvek_tool_def_t *t, void *ctx) {
  auto *p = static_cast<list_pass *>(ctx);
  if (t->hidden) return;
  (t->mcp ? p->mcp : p->builtin)++;
}

void count_unavailable(const morvek_tool_def_t *t, void *ctx) {
  if (!t->hidden) static_cast<list_pass *>(ctx)->unavailable++;
}

// One byte more than the width for the terminator, capped at the size of the callers' desc
// buffers.
size_t cut_size(int width) { return std::min((size_t)width + 1, (size_t)DESC_MAX); }

void print_registered(const morvek_tool_def_t *t, void *ctx) {
  auto *p = static_cast<list_pass *>(ctx);
  // mcp is turned into a bool before comparing, so any nonzero value matches want_mcp.
  if (t->hidden || (t->mcp != 0) != p->want_mcp) return;
  char desc[DESC_MAX];
  morvek_cli_ellipsize(t->description, desc, cut_size(p->width));
  printf("    %-22s %s  %s\n", t->name, access_label(t), desc);
}

void print_unavailable(const morvek_tool_def_t *t, void *ctx) {
  auto *p = static_cast<list_pass *>(ctx);
  if (t->hidden) return;
  char desc[DESC_MAX];
  // The marker "[unavailable] " takes 14 columns, which come off the description: width 39 leaves
  // 25. The floor of 4 keeps the value positive before the cast in cut_size.
  int w = p->width - 14 > 4 ? p->width - 14 : 4;
  morvek_cli_ellipsize(t->description, desc, cut_size(w));
  printf("    %-22s %s  [unavailable] %s\n", t->name, access_label(t), desc);
}

void print_indent(FILE *f, int level) {
  for (int i = 0; i < level; i++) fputs("  ", f);
}

}  // namespace

// Copies src whole if it fits in size bytes with its terminator, otherwise cuts it and adds three
// dots. With size 8, "abcdefghij" becomes "abcd...", seven bytes and the terminator. A null src
// counts as empty.
void morvek_cli_ellipsize(const char *src, char *dst, size_t size) {
  if (!dst || size == 0) return;
  if (!src) src = "";
  size_t n = strlen(src);
  if (n < size) {
    memcpy(dst, src, n + 1);
    return;
  }
  // Too small for a character and the dots, so the text is cut without them.
  if (size <= 4) {
    memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return;
  }
  // Room for the three dots and the terminator.
  size_t keep = size - 4;
  // Cut only before a byte that starts a character.
  while (keep > 0 && ((unsigned char)src[keep] & 0xC0) == 0x80) keep--;
  memcpy(dst, src, keep);
  // The four bytes include the terminator of the literal.
  memcpy(dst + keep, "...", 4);
}

int morvek_tool_is_mcp(const morvek_tool_def_t *tool) { return tool ? tool->mcp : 0; }

// Lays out JSON without parsing it: brackets change the level, commas break the line, and blanks
// outside strings are dropped. indent counts steps of two spaces. Malformed text is not rejected,
// only printed as far as it goes.
void morvek_tools_print_schema(FILE *f, const char *json, int indent) {
  if (!f || !json) return;
  print_indent(f, indent);
  int level = indent;
  bool opened = false;  // the last printed byte opened a bracket
  for (const char *p = json; *p; p++) {
    char c = *p;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    bool closing = c == '}' || c == ']';
    // The line break after an opening bracket waits until the next byte is known, so an empty {}
    // or [] stays on one line while {"a":1} is spread over three.
    if (opened && !closing) {
      fputc('\n', f);
      print_indent(f, level);
    }
    if (closing) {
      level--;
      if (!opened) {
        fputc('\n', f);
        print_indent(f, level);
      }
      fputc(c, f);
      opened = false;
      continue;
    }
    opened = false;
    if (c == '"') {
      fputc(c, f);
      // Strings are copied as they are, so brackets, commas and blanks inside them do not affect
      // the layout. A backslash takes the next byte along, which keeps an escaped quote from
      // ending the string.
      for (p++; *p && *p != '"'; p++) {
        fputc(*p, f);
        if (*p == '\\' && p[1]) fputc(*++p, f);
      }
      // In an unclosed string p already stands on the terminator; going on would let the outer
      // loop step past it.
      if (!*p) break;
      fputc('"', f);
    } else if (c == '{' || c == '[') {
      fputc(c, f);
      level++;
      opened = true;
    } else if (c == ':') {
      fputs(": ", f);
    } else if (c == ',') {
      fputc(',', f);
      fputc('\n', f);
      print_indent(f, level);
    } else {
      fputc(c, f);
    }
  }
  fputc('\n', f);
}

void morvek_tools_print_list(void) {
  list_pass p = {};
  int cols = morvek_term_width();
  // A width of zero or less means it is unknown; 39 is what 80 columns would give. Known widths
  // are clamped to 20 to 100, so 50 columns give 20, not 9.
  if (cols <= 0)
    p.width = WIDTH_UNKNOWN;
  else
    p.width = cols - NAME_AND_LABEL < WIDTH_MIN ? WIDTH_MIN : cols - NAME_AND_LABEL > WIDTH_MAX ? WIDTH_MAX
                                                                                               : cols - NAME_AND_LABEL;
  morvek_tools_foreach(count_registered, &p);
  morvek_tools_foreach_unavailable_tool(count_unavailable, &p);
  printf("Tools (%d):\n", p.builtin + p.unavailable + p.mcp);
  if (p.builtin + p.unavailable > 0) {
    printf("  builtin (%d):\n", p.builtin + p.unavailable);
    p.want_mcp = false;
    // Unavailable tools are printed under the builtin heading, as its total includes them.
    morvek_tools_foreach(print_registered, &p);
    morvek_tools_foreach_unavailable_tool(print_unavailable, &p);
  }
  if (p.mcp > 0) {
    printf("  mcp (%d):\n", p.mcp);
    p.want_mcp = true;
    morvek_tools_foreach(print_registered, &p);
  }
  fflush(stdout);
}

// Returns 1 after printing and 0, with no output, for an unknown name, so each caller words its
// own message. Registered tools are searched first, then those whose program is missing.
int morvek_tools_print_details(const char *name) {
  const morvek_tool_def_t *t = morvek_tools_find(name);
  if (t) {
    printf("Tool: %s  (%s)\n", t->name, t->mcp ? "mcp" : "builtin");
  } else {
    const char *program = nullptr;
    t = morvek_tools_find_integration(name, &program);
    if (!t) return 0;
    printf("Tool: %s  (%s) [unavailable \xe2\x80\x94 %s(1) not in PATH]\n", t->name, "builtin",
           program ? program : "?");
  }
  if (t->description && *t->description) printf("  Description: %s\n", t->description);
  printf("  Flags: read-only=%s destructive=%s concurrency-safe=%s\n", t->read_only ? "yes" : "no",
         t->destructive ? "yes" : "no", t->concurrency_safe ? "yes" : "no");
  if (t->parameters && *t->parameters) {
    fputs("  Parameters schema:\n", stdout);
    morvek_tools_print_schema(stdout, t->parameters, 2);
  } else {
    fputs("  Parameters schema: (none)\n", stdout);
  }
  fflush(stdout);
  return 1;
}

// Empty or blank arguments give the list, anything else is taken as a tool name. It returns 0 even
// for an unknown name, and unlike the subcommand neither sets up nor shuts down the tools.
int morvek_cli_tools_command(const char *args) {
  if (!args) args = "";
  while (*args == ' ' || *args == '\t') args++;
  if (!*args)
    morvek_tools_print_list();
  else if (!morvek_tools_print_details(args))
    printf("No such tool: %s\n", args);
  return 0;
}

int morvek_cli_tools_main(const morvek_cli_opts_t *opts, int argc, char **argv, int wi) {
  const char *verb = morvek_cli_verb_arg(argc, argv, wi, 1);
  // The tools are set up before anything is looked up. From here each branch sets rc instead of
  // returning, so the flush and shutdown at the end are reached.
  morvek_main_init_tools(opts);
  int rc = 0;
  if (!verb || morvek_streq(verb, "list")) {
    morvek_tools_print_list();
  } else if (morvek_streq(verb, "schema")) {
    morvek_arena_ptr arena(morvek_arena_new(0));
    const char *text = arena ? morvek_tools_schema_json(arena.get()) : nullptr;
    if (text)
      printf("%s\n", text);
    else
      rc = 70;
  } else if (!morvek_tools_print_details(verb)) {
    // A mistyped name is a usage error, not an internal failure.
    fprintf(stderr, "morvek tools: no such tool: %s\n", verb);
    rc = 2;
  }
  fflush(stdout);
  morvek_main_shutdown();
  return rc;
}

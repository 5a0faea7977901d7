// Internal to src/tools: the YAML subset reader behind yaml_to_json and
// yaml_validate. It turns block mappings, sequences and scalars, flow
// collections, anchors and aliases into compact JSON text as it reads (no
// tree is built) and refuses what the subset leaves out (tags, merge keys,
// several documents, tabs in indentation) with a message naming the line.
#pragma once
#include <stddef.h>

enum {
  MORVEK_YAML_MAX_DEPTH = 16,           // block nesting, and flow nesting on its own
  MORVEK_YAML_MAX_ANCHORS = 64,
  MORVEK_YAML_ANCHOR_NAME_MAX = 63,
  MORVEK_YAML_INPUT_CAP = 1048576,      // checked by the tools
  MORVEK_YAML_OUTPUT_CAP = 16 * 1048576 // output plus the anchors' stored copies
};

struct morvek_yaml_anchor_t {
  char name[MORVEK_YAML_ANCHOR_NAME_MAX + 1];
  char *text;  // heap copy of the JSON written for the anchored value
  size_t len;
};

// One input line (a line feed ends it; a carriage return stays in the text).
struct morvek_yaml_line_t {
  const char *text;
  size_t length;
  int number;      // 1-based
  int indent;      // leading spaces; -1 for a blank or comment line
  unsigned char blank;
  unsigned char item;  // first non-space byte is "-" followed by a blank or the end
  size_t content;      // offset of the first non-space byte
};

// One conversion; morvek_yaml_to_json zeroes it first.
struct morvek_yaml_parser_t {
  const char *input;
  size_t input_len;
  int line;          // line number used in messages
  char error[256];   // first error; empty while none
  char *out;         // JSON text, NUL-terminated, heap (the caller frees it)
  size_t out_len, out_cap;
  morvek_yaml_anchor_t anchors[MORVEK_YAML_MAX_ANCHORS];
  size_t anchor_count;
  size_t anchor_bytes;  // stored copies, counted against the output cap
  int flow_depth;       // open flow collections (and anchors) of the current value
};

// Converts `len` bytes of YAML: 0 with the JSON in p->out, or -1 with the
// message in p->error (empty only when memory ran out before any message).
// The lines and anchors are freed before it returns; p->out is the caller's.
int morvek_yaml_to_json(const char *text, size_t len, morvek_yaml_parser_t *p);

// Records the first error only (printf-style); returns 0 so converters can
// answer it as failure.
int morvek_yaml_error(morvek_yaml_parser_t *p, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends bytes to the output under the cap; 1 or 0.
int morvek_yaml_emit(morvek_yaml_parser_t *p, const char *bytes, size_t len);
// Stores the JSON text out[start, out_len) under `name`; 1 or 0.
int morvek_yaml_anchor_set(morvek_yaml_parser_t *p, const char *name, size_t name_len, size_t start);
// Reads one block node at `indent` from lines[*cursor]; 1 or 0.
int morvek_yaml_parse_node(morvek_yaml_parser_t *p, const morvek_yaml_line_t *lines, size_t count, size_t *cursor,
                           int indent, int depth);

// Inline values (one line of text): each appends JSON and answers 1, or 0
// after recording an error.
int morvek_yaml_scalar(morvek_yaml_parser_t *p, const char *text, size_t len);
// A mapping key, always written as a JSON string.
int morvek_yaml_key(morvek_yaml_parser_t *p, const char *text, size_t len);
// Text starting with "[" or "{": bytes consumed through the closing bracket, or -1.
long morvek_yaml_flow_seq(morvek_yaml_parser_t *p, const char *text, size_t len);
long morvek_yaml_flow_map(morvek_yaml_parser_t *p, const char *text, size_t len);
long morvek_yaml_flow_value(morvek_yaml_parser_t *p, const char *text, size_t len);
// A JSON string literal of the bytes; refuses text that is not UTF-8.
int morvek_yaml_write_string(morvek_yaml_parser_t *p, const char *bytes, size_t len);
// Block-scalar header ("|" or ">", then "+" or "-", then the end or a blank):
// 1 with *folded and *chomp (0 clip, 1 strip, 2 keep), else 0.
int morvek_yaml_block_header(const char *text, size_t len, int *folded, int *chomp);
// Index of the quote closing the quoted run that opens at t[0], or n when it
// never closes: single quotes double to escape, backslash escapes in double quotes.
size_t morvek_yaml_closing_quote(const char *t, size_t n);
// Length of a value once a trailing comment and blanks are cut. A value that
// opens with a quote is cut only after its closing quote.
size_t morvek_yaml_cut_comment(const char *text, size_t len);

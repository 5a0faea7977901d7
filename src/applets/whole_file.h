// Internal to the applets: what the whole-file compressor families (xz/lzma
// and the table-driven lz4/brotli) share on top of the applet library: their
// option table, reading an operand whole, and putting an output in place
// without replacing a file that appeared meanwhile.
#pragma once
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The letters the whole-file families share.
#define MORVEK_WHOLE_FILE_OPTIONS \
     "\n" \
     "  -d, --decompress    decompress (the default of the un* and *cat words)\n" \
     "  -z, --compress      compress\n" \
     "  -t, --test          check the integrity of compressed files, write nothing\n" \
     "  -c, --stdout        write to standard output, keep the input\n" \
     "  -k, --keep          keep the input files\n" \
     "  -f, --force         overwrite existing outputs, decompress any name\n" \
     "  -v, --verbose       report on each file\n" \
     "  -q, --quiet         suppress messages about files\n" \
     "  -L, --license       print the license\n" \
     "  -V, --version       print the version\n" \
     "  -h, --help          print this help\n" \
     "\n" \
     "Letters may be combined (-dc). With no FILE, or when FILE is -, standard\n" \
     "input is processed to standard output.\n"

struct morvek_wf_options_t {
  int to_stdout, keep, force, test, quiet, verbose, help, version, license, decompress;
};

// The options after argv[word_index]: "-" is an operand; the long words and
// the letters L V c f h k q t d v z, which combine (-dc). 0, or 2 after
// "<label>: unknown option: ...". `operands` grows as needed.
int morvek_wf_parse(int argc, char **argv, int word_index, const char *label, morvek_wf_options_t *o,
                    std::vector<const char *> *operands);

// With no operand: standard input to standard output, unless it is a
// terminal (then "no files" and 2). 0 otherwise.
int morvek_wf_default_operand(const char *label, morvek_wf_options_t *o, std::vector<const char *> *operands);

// The mode of an operand to give its output (0644 for "-"). 0, or 1 after a
// message (unless quiet) when it cannot be examined or is a folder.
int morvek_wf_operand_mode(const char *label, int quiet, const char *name, mode_t *mode);

// Reads an operand ("-": standard input) whole. 0, or 1 after
// "<label>: <name>: ..." (open, read error, interrupted, out of memory).
int morvek_wf_read(const char *label, const char *name, bool is_stdin, std::string *buf);

// Writes bytes to standard output and flushes. 0, or 1 after a write error message.
int morvek_wf_write_stdout(const char *label, const char *name, const uint8_t *p, uint64_t n);

// Writes out[0 .. n) to a private temporary beside `target`, gives it `mode`
// and renames it to `target`: over an existing file only with `replace`, else
// an output that appeared meanwhile is kept and reported as already existing.
// The temporary is removed on every failure. 0 or 1 (after a message).
int morvek_wf_put_file(const char *label, const std::string &target, const uint8_t *out, uint64_t n, mode_t mode,
                       bool replace);

// Delivers a finished output: to standard output, or (to_file) through
// morvek_wf_put_file to `target`, removing the operand afterwards unless
// `keep` or it is the target itself. 0 or 1 (after a message).
int morvek_wf_deliver(const char *label, const char *name, bool to_file, const std::string &target,
                      const uint8_t *out, uint64_t n, mode_t mode, bool force, bool keep);

// Without -f an existing output (any kind, links included) is left alone:
// 1 (after a message unless quiet) when `target` exists, else 0.
int morvek_wf_refuse_existing(const char *label, const std::string &target, bool force, bool quiet);

// 1 when `name` ends with `suffix` and is longer than it.
bool morvek_wf_has_suffix(const std::string &name, const char *suffix);

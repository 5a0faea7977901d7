// Internal to the applets: the pieces the whole-file compressor commands (the
// xz/lzma family and the table-driven lz4/brotli family) share: their option
// letters, reading an input whole, and putting an output in place without
// replacing a file that appeared meanwhile.
#pragma once
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

struct morvek_wf_options_t {
  int to_stdout, keep, force, test, quiet, verbose, help, version, license, decompress;
};

// Parses argv[index + 1 ..]: "-" is an operand; the long words and the
// letters L V c f h k q t d v z (combinable). 0, or 2 after printing
// "<label>: unknown option: ..." to standard error. `operands` grows as needed.
int morvek_wf_parse(int argc, char **argv, int index, const char *label, morvek_wf_options_t *o,
                    std::vector<const char *> *operands);

// A whole input in one heap block (not zero-filled, freed with the record).
struct morvek_wf_input_t {
  uint8_t *data = nullptr;
  size_t len = 0;
  size_t cap = 0;
  morvek_wf_input_t() = default;
  morvek_wf_input_t(const morvek_wf_input_t &) = delete;
  morvek_wf_input_t &operator=(const morvek_wf_input_t &) = delete;
  ~morvek_wf_input_t();
  void release();
};

// Reads a whole input ("-" is standard input) in 65536-byte chunks into a
// buffer that doubles (a regular file's size is allocated at once). 0, or 1
// after printing "<label>: <name>: ..." (open, read error, interrupted, out
// of memory).
int morvek_wf_read(const char *label, const char *name, bool is_stdin, morvek_wf_input_t *buf);

// Writes bytes to standard output and flushes. 0, or 1 after a write error message.
int morvek_wf_write_stdout(const char *label, const char *name, const uint8_t *p, uint64_t n);

// Writes out[0 .. n) to a private temporary beside `target`, gives it `mode`
// and renames it to `target`: over an existing file only with `replace`, else
// an output that appeared meanwhile is kept and reported as already existing.
// The temporary is removed on every failure. 0 or 1 (after a message).
int morvek_wf_put_file(const char *label, const std::string &target, const uint8_t *out, uint64_t n, mode_t mode,
                       bool replace);

// 1 when `name` ends with `suffix` and is longer than it.
bool morvek_wf_has_suffix(const std::string &name, const char *suffix);

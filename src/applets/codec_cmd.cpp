// lz4, unlz4, lz4cat, brotli, unbrotli and brotlicat: one driver over the
// codec table. Whole files in memory; an output appears only complete and an
// input is removed only after its output is in place.
#include "applets/codec_cmd.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "applets/applet.h"
#include "applets/applets.h"
#include "applets/whole_file.h"
#include "compress/brotli.h"
#include "compress/lz4.h"
#include "words/usage.h"


// Turns each of the six commands into a table row plus two flags, direction and destination, for
// morvek_codec_run. The driver fills one codec_run from the options and passes it by reference to
// process_operand and one_operand. An operand goes through a mode query, the read, the choice of a
// target name, the check for an existing target, the codec call and the delivery; a failing step
// returns 1 and ends that operand, and the driver moves on unless interrupted. Options must be
// parsed before the final label is built, because they can turn compression into decompression.
const char morvek_lz4_help[] =
    "Usage: %s lz4 [OPTIONS] FILE...\n"
    "Store FILEs in LZ4 frames (to FILE.lz4), or decompress them with -d.\n"
    MORVEK_WHOLE_FILE_OPTIONS;
const char morvek_unlz4_help[] =
    "Usage: %s unlz4 [OPTIONS] FILE...\n"
    "Decompress LZ4 FILEs (FILE.lz4 to FILE, FILE.tlz4 to FILE.tar).\n"
    MORVEK_WHOLE_FILE_OPTIONS;
const char morvek_lz4cat_help[] =
    "Usage: %s lz4cat [OPTIONS] FILE...\n"
    "Decompress LZ4 FILEs to standard output.\n"
    MORVEK_WHOLE_FILE_OPTIONS;
const char morvek_brotli_help[] =
    "Usage: %s brotli [OPTIONS] FILE...\n"
    "Store FILEs in Brotli streams (to FILE.br), or decompress them with -d.\n"
    MORVEK_WHOLE_FILE_OPTIONS;
const char morvek_unbrotli_help[] =
    "Usage: %s unbrotli [OPTIONS] FILE...\n"
    "Decompress Brotli FILEs of stored data (FILE.br to FILE, FILE.tbr to FILE.tar).\n"
    MORVEK_WHOLE_FILE_OPTIONS;
const char morvek_brotlicat_help[] =
    "Usage: %s brotlicat [OPTIONS] FILE...\n"
    "Decompress Brotli FILEs of stored data to standard output.\n"
    MORVEK_WHOLE_FILE_OPTIONS;

namespace {

// morvek_codec_find compares the first column only, so "unlz4" finds nothing; the entry points at
// the end of the file must pass "lz4" or "brotli" exactly, because morvek_codec_run needs a row
// that exists.
const morvek_codec_t s_codecs[] = {
    {"brotli", ".br", ".tbr", "brotli", "unbrotli", "brotlicat", morvek_brotli_compress, morvek_brotli_uncompress,
     morvek_brotli_error_text, {nullptr, nullptr, nullptr}},
    {"lz4", ".lz4", ".tlz4", "lz4", "unlz4", "lz4cat", morvek_lz4_compress, morvek_lz4_uncompress,
     morvek_lz4_error_text, {nullptr, nullptr, nullptr}},
};

constexpr size_t kMaxPath = 4095;

struct codec_run {
  morvek_wf_options_t o;
  const morvek_codec_t *row;
  char label[64];
};

// The codec's own text comes first. Codes it has no text for are read as negated errno values, so
// rc = -12 gives strerror(12).
const char *error_text(const morvek_codec_t *row, int rc) {
  const char *t = row->error_text ? row->error_text(rc) : nullptr;
  if (t) return t;
  if (rc == -4) return "interrupted";
  return strerror(-rc);
}

int one_operand(codec_run &r, const char *name, mode_t mode) {
  const morvek_wf_options_t &o = r.o;
  const bool is_stdin = strcmp(name, "-") == 0;
  std::string in;
  if (morvek_wf_read(r.label, name, is_stdin, &in)) return 1;
  const bool to_file = !o.to_stdout && !o.test && !is_stdin;
  std::string target;
  if (to_file) {
    const std::string n = name;
    if (!o.decompress) {
      // With ".lz4" a name of 4090 bytes just passes, 4090 + 4 + 1 = 4095, and one of 4091 is
      // refused.
      if (n.size() + strlen(r.row->suffix) + 1 > kMaxPath) {
        morvek_applet_msg(MORVEK_APPLET_STDIO, r.label, "%s: output path too long\n", name);
        return 1;
      }
      target = n + r.row->suffix;
    } else if (r.row->tar_suffix && morvek_wf_has_suffix(n, r.row->tar_suffix)) {
      // "src.tlz4" has 8 bytes and the suffix 5, so the first 3 stay and the target is "src.tar".
      target = n.substr(0, n.size() - strlen(r.row->tar_suffix)) + ".tar";
    } else if (morvek_wf_has_suffix(n, r.row->suffix)) {
      target = n.substr(0, n.size() - strlen(r.row->suffix));
    } else {
      if (!o.force) {
        if (!o.quiet)
          morvek_applet_msg(MORVEK_APPLET_STDIO, r.label, "%s: does not have %s suffix (use -f)\n", name, r.row->suffix);
        return 1;
      }
      target = n;
    }
    // Refusing here, before the codec runs, spares the work on an output that could not be kept.
    // Test mode and standard output have no target and skip this.
    if (morvek_wf_refuse_existing(r.label, target, o.force, o.quiet)) return 1;
  }
  morvek_arena_ptr arena(morvek_arena_new(4u << 20));
  if (!arena) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, r.label, "out of memory\n");
    return 1;
  }
  uint8_t *out = nullptr;
  uint64_t out_len = 0;
  morvek_codec_fn fn = o.decompress ? r.row->decompress : r.row->compress;
  // The arena is a local of this function, so it is still alive when the delivery below reads out.
  int rc = fn(reinterpret_cast<const uint8_t *>(in.data()), in.size(), arena.get(), &out, &out_len);
  if (rc) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, r.label, "%s: %s\n", name, error_text(r.row, rc));
    return 1;
  }
  // Swapping with an empty temporary gives the input buffer back before the output is written;
  // clear() may keep the capacity.
  std::string().swap(in);
  if (o.test) return 0;
  if (morvek_wf_deliver(r.label, name, to_file, target, out, out_len, mode, o.force, o.keep)) return 1;
  if (o.verbose) fprintf(stderr, "%s: done\n", name);
  return 0;
}

// The mode found here travels with the operand to the delivery; 0644 is just the starting value. A
// failed query returns 1 before anything is read.
int process_operand(codec_run &r, const char *name) {
  mode_t mode = 0644;
  if (morvek_wf_operand_mode(r.label, r.o.quiet, name, &mode)) return 1;
  return one_operand(r, name, mode);
}

}  // namespace

const morvek_codec_t *morvek_codec_find(const char *name) {
  if (!name) return nullptr;
  for (const morvek_codec_t &c : s_codecs)
    if (strcmp(c.name, name) == 0) return &c;
  return nullptr;
}

int morvek_codec_run(int argc, char **argv, int index, const morvek_codec_t *row, int decompress, int to_stdout) {
  morvek_applet_ignore_file_size_limit();
  codec_run r{};
  r.row = row;
  r.o.decompress = decompress;
  std::vector<const char *> operands;
  // The label follows the entry until the options say otherwise.
  snprintf(r.label, sizeof r.label, "morvek %s",
           to_stdout ? row->cat_cmd : decompress ? row->decompress_cmd : row->compress_cmd);
  try {
    operands.reserve(16);
    int rc = morvek_wf_parse(argc, argv, index, r.label, &r.o, &operands);
    if (rc) return rc;
  } catch (const std::bad_alloc &) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, r.label, "out of memory\n");
    return 1;
  }
  // Forced after parsing, so the cat commands write to standard output whatever the options left
  // in this field.
  if (to_stdout) r.o.to_stdout = 1;
  // Chosen again from the parsed options: "lz4 -d" arrives with decompress 0, and once the option
  // has set it the label becomes "morvek unlz4".
  const char *cmd = to_stdout ? row->cat_cmd : r.o.decompress ? row->decompress_cmd : row->compress_cmd;
  snprintf(r.label, sizeof r.label, "morvek %s", cmd);
  if (r.o.version) {
    morvek_cli_print_version(stdout);
    return 0;
  }
  if (r.o.license) {
    printf("morvek %s %s\n", row->name, MORVEK_VERSION);
    printf("A store-only %s codec, part of the morvek toolkit.\n", row->name);
    printf("This is free software with NO WARRANTY.\n");
    return 0;
  }
  if (r.o.help) {
    morvek_cli_print_subcommand_help(stdout, nullptr, cmd);
    return 0;
  }
  if (int rc = morvek_wf_default_operand(r.label, &r.o, &operands)) return rc;
  int result = 0;
  for (const char *name : operands) {
    // A failed operand fixes the result at 1 and later successes do not clear it.
    if (process_operand(r, name)) result = 1;
    if (morvek_intr_check()) break;
  }
  return result;
}

int morvek_lz4_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_codec_run(argc, argv, word_index, morvek_codec_find("lz4"), 0, 0);
}
int morvek_unlz4_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_codec_run(argc, argv, word_index, morvek_codec_find("lz4"), 1, 0);
}
int morvek_lz4cat_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_codec_run(argc, argv, word_index, morvek_codec_find("lz4"), 1, 1);
}
int morvek_brotli_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_codec_run(argc, argv, word_index, morvek_codec_find("brotli"), 0, 0);
}
int morvek_unbrotli_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_codec_run(argc, argv, word_index, morvek_codec_find("brotli"), 1, 0);
}
int morvek_brotlicat_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_codec_run(argc, argv, word_index, morvek_codec_find("brotli"), 1, 1);
}

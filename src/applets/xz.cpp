// xz, unxz, xzcat, lzma, unlzma and lzcat: whole-file decoding of .xz and
// .lzma files (there is no encoder, so compressing is refused). An input is
// removed only once its output is in place; a failure leaves no temporary.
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
#include "compress/lzma.h"
#include "runtime/core/arena.h"
#include "words/usage.h"


// Six command words share one runner; their entry points differ only in three flags: decode by
// default, write to standard output, and accept .lzma alone. The runner parses options over those
// defaults, answers the information requests, refuses to compress, then takes the operands one at
// a time. Each is examined, read whole, decoded into an arena and delivered, with the leading
// bytes choosing the decoder rather than the file name. The options and label travel in one struct
// passed by reference, and a failed operand sets the exit status without stopping the rest.
const char morvek_xz_help[] =
    "Usage: %s xz -d [OPTIONS] FILE...\n"
    "Decompress .xz and .lzma FILEs (FILE.xz to FILE); compressing is not built.\n"
    MORVEK_WHOLE_FILE_OPTIONS;
const char morvek_unxz_help[] =
    "Usage: %s unxz [OPTIONS] FILE...\n"
    "Decompress .xz and .lzma FILEs (FILE.xz to FILE, FILE.txz to FILE.tar).\n"
    MORVEK_WHOLE_FILE_OPTIONS;
const char morvek_xzcat_help[] =
    "Usage: %s xzcat [OPTIONS] FILE...\n"
    "Decompress .xz and .lzma FILEs to standard output.\n"
    MORVEK_WHOLE_FILE_OPTIONS;
const char morvek_lzma_help[] =
    "Usage: %s lzma -d [OPTIONS] FILE...\n"
    "Decompress .lzma FILEs (FILE.lzma to FILE); compressing is not built.\n"
    MORVEK_WHOLE_FILE_OPTIONS;
const char morvek_unlzma_help[] =
    "Usage: %s unlzma [OPTIONS] FILE...\n"
    "Decompress .lzma FILEs (FILE.lzma to FILE).\n"
    MORVEK_WHOLE_FILE_OPTIONS;
const char morvek_lzcat_help[] =
    "Usage: %s lzcat [OPTIONS] FILE...\n"
    "Decompress .lzma FILEs to standard output.\n"
    MORVEK_WHOLE_FILE_OPTIONS;

int morvek_xz_run(int argc, char **argv, int index, int decompress, int to_stdout, int lzma_alone);

namespace {

// Ends in a zero byte, so it has to be compared by length with memcmp; a string comparison would
// stop short.
const uint8_t kXzMagic[6] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

// Settings for one command run, the same for all its operands. The label opens each message and
// also yields the word for the help lookup.
struct xz_run {
  morvek_wf_options_t o;
  bool lzma_alone;
  const char *label;
};

// The size test comes first so that memcmp stays inside a short input. Anything shorter than six
// bytes goes to the .lzma decoder.
bool looks_like_xz(const std::string &in) { return in.size() >= 6 && memcmp(in.data(), kXzMagic, 6) == 0; }

// The output name of a decoded operand; empty when it has none of the suffixes.
std::string output_name(const std::string &name) {
  // Each field holds five characters and the terminator, which ".lzma" fills exactly; a longer
  // suffix needs wider arrays.
  static const struct {  // the texts inline: no relocation at start-up
    char suffix[6];
    char replacement[6];
  } s_suffixes[] = {{".txz", ".tar"}, {".tlz", ".tar"}, {".xz", ""}, {".lzma", ""}};
  // "a.txz" becomes "a.tar" and "a.xz" becomes "a". No entry is the tail of another (".txz" does
  // not end in ".xz"), so the order of the table does not matter.
  for (const auto &s : s_suffixes)
    if (morvek_wf_has_suffix(name, s.suffix)) return name.substr(0, name.size() - strlen(s.suffix)) + s.replacement;
  return std::string();
}

// Decodes one operand from read to delivery. Cheap refusals (wrong format, no usable name,
// existing target) come before the arena and the decoder, so they cost only the read.
int decode_one(xz_run &r, const char *name, mode_t mode) {
  const morvek_wf_options_t &o = r.o;
  const bool is_stdin = strcmp(name, "-") == 0;
  std::string in;
  if (morvek_wf_read(r.label, name, is_stdin, &in)) return 1;
  const bool xz = looks_like_xz(in);
  if (r.lzma_alone && xz) {
    if (!o.quiet)
      morvek_applet_msg(MORVEK_APPLET_STDIO, r.label,
                        "%s: looks like an .xz stream; use `morvek unxz' or `morvek xzcat' instead (unlzma is "
                        ".lzma-alone only)\n",
                        name);
    return 1;
  }
  // When false, target stays empty and delivery goes to standard output, unless -t returns first.
  const bool to_file = !o.to_stdout && !o.test && !is_stdin;
  std::string target;
  if (to_file) {
    target = output_name(name);
    if (target.empty()) {
      if (!o.force) {
        if (!o.quiet) morvek_applet_msg(MORVEK_APPLET_STDIO, r.label, "%s: doesn't have a .xz/.lzma suffix (use -f)\n", name);
        return 1;
      }
      // With -f an unknown suffix means decoding in place: the output takes the operand's own
      // name, and the delivery step then skips the removal.
      target = name;
    }
    if (morvek_wf_refuse_existing(r.label, target, o.force, o.quiet)) return 1;
  }
  // Has to live until the delivery is done: out is obtained through this arena and is not freed
  // separately.
  morvek_arena_ptr arena(morvek_arena_new(4u << 20));
  if (!arena) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, r.label, "out of memory\n");
    return 1;
  }
  uint8_t *out = nullptr;
  uint64_t out_len = 0;
  int rc = xz ? morvek_xz_uncompress(reinterpret_cast<const uint8_t *>(in.data()), in.size(), arena.get(), &out, &out_len)
              : morvek_lzma_alone_uncompress(reinterpret_cast<const uint8_t *>(in.data()), in.size(), arena.get(), &out, &out_len);
  if (rc) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, r.label, "%s: %s\n", name, morvek_codec_strerror(rc));
    return 1;
  }
  // Swapping with an empty string gives the compressed bytes back before the output is written;
  // clear() would keep the capacity.
  std::string().swap(in);
  // Returning here is what keeps -t silent: to_file is false for a test, so delivery would print
  // the decoded bytes.
  if (o.test) {
    if (o.verbose) fprintf(stderr, "%s: done\n", name);
    return 0;
  }
  if (morvek_wf_deliver(r.label, name, to_file, target, out, out_len, mode, o.force, o.keep)) return 1;
  if (o.verbose) fprintf(stderr, "%s: done\n", name);
  return 0;
}

// The mode is taken before the read because the input may be gone by the time its output needs it.
// A folder or a missing name stops here without being opened.
int process_operand(xz_run &r, const char *name) {
  mode_t mode = 0644;
  if (morvek_wf_operand_mode(r.label, r.o.quiet, name, &mode)) return 1;
  return decode_one(r, name, mode);
}

}  // namespace

int morvek_xz_run(int argc, char **argv, int index, int decompress, int to_stdout, int lzma_alone) {
  morvek_applet_ignore_file_size_limit();
  static const char s_labels[2][3][16] = {{"morvek xz", "morvek unxz", "morvek xzcat"},
                                          {"morvek lzma", "morvek unlzma", "morvek lzcat"}};
  xz_run r{};
  r.lzma_alone = lzma_alone;
  // Set before parsing, so an option can override the word's default: "xz -d" decodes, and "unxz
  // -z" ends in the refusal to compress.
  r.o.decompress = decompress;
  // Column in the label table, with standard output taking precedence: xzcat passes decompress 1
  // and to_stdout 1, giving kind 2; unxz gives 1 and xz gives 0.
  const int kind = to_stdout ? 2 : decompress ? 1 : 0;
  r.label = s_labels[lzma_alone ? 1 : 0][kind];
  std::vector<const char *> operands;
  // The operand list grows during parsing, so running out of memory has to be caught around the
  // parse as well as the reserve.
  try {
    operands.reserve(16);
    int rc = morvek_wf_parse(argc, argv, index, r.label, &r.o, &operands);
    if (rc) return rc;
  } catch (const std::bad_alloc &) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, r.label, "out of memory\n");
    return 1;
  }
  if (to_stdout) r.o.to_stdout = 1;
  // Version, license and help come before the compression check, because plain xz and lzma start
  // in compress mode and "xz --help" would otherwise be refused.
  if (r.o.version) {
    morvek_cli_print_version(stdout);
    return 0;
  }
  if (r.o.license) {
    printf("morvek %s %s\n", lzma_alone ? "lzma" : "xz", MORVEK_VERSION);
    printf("A decoder of .xz and .lzma files, part of the morvek toolkit.\n");
    printf("This is free software with NO WARRANTY.\n");
    return 0;
  }
  if (r.o.help) {
    // Skips the seven characters of "morvek ", so "morvek xzcat" looks up the help of "xzcat".
    morvek_cli_print_subcommand_help(stdout, nullptr, r.label + strlen("morvek "));
    return 0;
  }
  if (!r.o.decompress) {
    morvek_applet_msg(MORVEK_APPLET_STDIO, r.label,
                      "compression not implemented (LZMA/XZ encoder is decoder-only; use unxz/xzcat to decompress)\n");
    return 1;
  }
  if (int rc = morvek_wf_default_operand(r.label, &r.o, &operands)) return rc;
  int result = 0;
  for (const char *name : operands) {
    // One bad operand makes the exit status 1, but later ones are still processed.
    if (process_operand(r, name)) result = 1;
    if (morvek_intr_check()) break;
  }
  return result;
}

// The last three arguments are decompress, to_stdout and lzma_alone. All zero here, so this word
// does useful work only with -d or -t.
int morvek_xz_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_xz_run(argc, argv, word_index, 0, 0, 0);
}
int morvek_unxz_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_xz_run(argc, argv, word_index, 1, 0, 0);
}
int morvek_xzcat_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_xz_run(argc, argv, word_index, 1, 1, 0);
}
int morvek_lzma_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_xz_run(argc, argv, word_index, 0, 0, 1);
}
// With lzma_alone set, input that starts as .xz is turned away with a hint instead of being
// decoded.
int morvek_unlzma_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_xz_run(argc, argv, word_index, 1, 0, 1);
}
int morvek_lzcat_main(const morvek_cli_opts_t *, int argc, char **argv, int word_index) {
  return morvek_xz_run(argc, argv, word_index, 1, 1, 1);
}

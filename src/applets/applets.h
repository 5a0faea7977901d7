// The toolkit's command front ends: each applet's entry and help text, both
// defined in its own file and read by the word table (cli/word_table.cpp).
// Entries take (opts, argc, argv, word index), find their own arguments after
// the word index, and return the exit status; an entry that meets --help
// returns -1 at once (the option parser normally prints the help first).
#pragma once

// Declares, for each command word, the entry that runs it and, for all but one, the help text that
// goes with it. The options struct is only named here, which is enough because the entries take it
// by pointer; a file that reads its fields needs the full definition. The help arrays have no size
// here, so sizeof works only where they are defined. Every entry gets the whole argument vector
// plus the index of its own word, so argv[word_index] is the word itself and not its first
// argument.
struct morvek_cli_opts_t;

// clang-format off
// One line per applet (keep it so, parallel work then merges cleanly).
extern const char morvek_diff_help[];    int morvek_diff_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
// A const object at namespace scope has internal linkage unless an extern declaration comes first.
// The file that defines a help text must therefore include this header, or the linker will not
// find the array.
extern const char morvek_grep_help[];    int morvek_grep_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_sed_help[];     int morvek_sed_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_gzip_help[];    int morvek_gzip_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_gunzip_help[];  int morvek_gunzip_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_zcat_help[];    int morvek_zcat_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
// The three bzip2 words share one implementation, bzip2_run, and differ only in the flags they
// pass to it. This one starts out compressing to files; -d or -t turns it to decompression.
extern const char morvek_bzip2_help[];   int morvek_bzip2_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
// Starts out decompressing to files. The direction is only a starting value, so a later -z still
// makes this word compress.
extern const char morvek_bunzip2_help[]; int morvek_bunzip2_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
// Starts out decompressing with standard output forced, so it creates no output files and removes
// no inputs, whatever other options are given.
extern const char morvek_bzcat_help[];   int morvek_bzcat_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_zdiff_help[];   int morvek_zdiff_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_file_help[];    int morvek_file_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_patch_help[];   int morvek_patch_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_wc_help[];      int morvek_wc_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
// The one entry here without the options struct. Its type differs from the others, so it does not
// fit a function pointer made for them and needs a small adapter in a table of such pointers.
extern const char morvek_entropy_help[]; int morvek_entropy_main(int argc, char **argv, int word_index);
extern const char morvek_xz_help[];        int morvek_xz_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_unxz_help[];      int morvek_unxz_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_xzcat_help[];     int morvek_xzcat_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_lzma_help[];      int morvek_lzma_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_unlzma_help[];    int morvek_unlzma_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_lzcat_help[];     int morvek_lzcat_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_lz4_help[];       int morvek_lz4_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_unlz4_help[];     int morvek_unlz4_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_lz4cat_help[];    int morvek_lz4cat_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_brotli_help[];    int morvek_brotli_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_unbrotli_help[];  int morvek_unbrotli_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_brotlicat_help[]; int morvek_brotlicat_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_tar_help[];     int morvek_tar_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_imgconvert_help[]; int morvek_imgconvert_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_txt2pdf_help[]; int morvek_txt2pdf_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_pdfimages_help[]; int morvek_pdfimages_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_pdfconvert_help[]; int morvek_pdfconvert_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_pdftotext_help[]; int morvek_pdftotext_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_pdftomd_help[];   int morvek_pdftomd_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_pdftohtml_help[]; int morvek_pdftohtml_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
extern const char morvek_pdfinfo_help[];   int morvek_pdfinfo_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
/* parallel prints its own help */       int morvek_parallel_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
// clang-format on

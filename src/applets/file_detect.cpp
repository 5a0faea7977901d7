// The file type detector. Every read of the header bytes is bounded by what
// was actually read (at most 512 bytes), so a truncated or hostile ELF or
// Mach-O header yields a "(truncated)" answer, never a read past the buffer.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "applets/file.h"
#include "runtime/term/term.h"
#include "runtime/text/mime.h"

namespace {

// The rows hold their texts inline, so the tables need no relocation at
// start-up (a longer text fails to compile rather than being cut).
struct machine_row {
  // Compared with the machine field of the ELF header, the two bytes at offset 18.
  uint16_t number;
  // Room for 25 characters and the terminating NUL.
  char name[26];
};
// elf_description scans the whole table without stopping at a match, so if a number were listed
// twice the later row would win. A number without a row is printed in hex.
const machine_row s_machines[] = {
    {0, "None"}, {1, "AT&T WE 32100"}, {2, "SPARC"}, {3, "Intel 80386"}, {4, "Motorola 68000"},
    {5, "Motorola 88000"}, {6, "Intel MCU"}, {7, "Intel 80860"}, {8, "MIPS"}, {9, "IBM System/370"},
    {10, "MIPS RS3000 LE"}, {15, "HPPA"}, {16, "Intel 80960"}, {17, "PowerPC"}, {18, "PowerPC 64-bit"},
    {19, "S390"}, {20, "ARM"}, {21, "DEC Alpha"}, {22, "SuperH"}, {23, "SPARC v9 (64-bit)"}, {24, "S370x"},
    {25, "S390x"}, {26, "ARM AArch64"}, {27, "TriCore"}, {28, "ARC"}, {29, "H8/300"}, {30, "H8/300H"}, {31, "H8S"},
    {32, "H8/500"}, {33, "IA-64"}, {34, "Stanford MIPS"}, {35, "AMD 29K"}, {36, "x86-64"}, {37, "ARM (25)"},
    {38, "IA-64 (2)"}, {40, "TMS320C6000"}, {41, "ARM (41)"}, {42, "STMicroelectronics ST100"}, {43, "TILEPro"},
    {44, "CUDA"}, {45, "TILE-Gx"}, {46, "Sparc (46)"}, {47, "Pru"}, {48, "Intel 186"}, {49, "Intel 286"},
    {50, "Intel 386 (protected)"}, {51, "Intel 486"}, {52, "Intel 586 (Pentium)"}, {53, "Intel 686 (Pentium Pro)"},
    {54, "Pentium II with 3DNow!"}, {55, "Pentium III"}, {56, "Pentium M"}, {57, "Pentium 4"}, {58, "Xeon"},
    {60, "AMD x86-64 (60)"}, {62, "x86-64 (62)"}, {63, "x86-64 (63)"}, {75, "x86-64 (75)"}, {94, "AMD K5"},
    {95, "AMD K6"}, {96, "AMD K6-2"}, {97, "AMD K6-III"}, {98, "AMD Athlon"}, {100, "AMD K8"},
    {101, "AMD K8 with 3DNow!"}, {102, "AMD Opteron"}, {103, "AMD Athlon 64"}, {104, "AMD Turion"},
    {106, "NXP S32"}, {112, "AMD K10"}, {113, "AMD Family 10h"}, {114, "AMD Family 11h"}, {115, "AMD Family 12h"},
    {116, "AMD Family 14h"}, {117, "AMD Family 15h"}, {118, "AMD Family 16h"}, {119, "AMD Family 17h"},
    {120, "AMD Family 18h"}, {121, "AMD Family 19h"}, {122, "AMD Family 1Ah"}, {183, "AArch64"}, {185, "ARCv2"},
    {186, "RISC-V"}, {187, "CSKY"}, {188, "LoongArch"}, {189, "Synopsys ARC (v3)"}, {190, "Synopsys ARC (v4)"},
    {243, "RISC-V (243)"}, {247, "BPF"}, {248, "CSKY (248)"}, {249, "M32R"}, {250, "M32R (250)"},
};

// len is stored because a signature may hold a NUL, as the XZ one does at its end, so strlen would
// count short. In C++ the literal's own NUL must fit too, which limits a signature to 7 bytes.
struct signature {
  char bytes[8];
  size_t len;
  char description[28];
  char mime[28];
};
// Compared at offset 0 in this order, and the first match ends the search.
const signature s_signatures[] = {
    {"\x1f\x8b", 2, "gzip compressed data", "application/gzip"},
    {"\x1f\x9d", 2, "compress'd data (LZW)", "application/x-compress"},
    {"BZh", 3, "bzip2 compressed data", "application/x-bzip2"},
    {"\xfd\x37\x7a\x58\x5a\x00", 6, "XZ compressed data", "application/x-xz"},
    {"\x28\xb5\x2f\xfd", 4, "Zstandard compressed data", "application/zstd"},
    {"\x04\x22\x4d\x18", 4, "LZ4 compressed data", "application/x-lz4"},
    {"\x37\x7a\xbc\xaf\x27\x1c", 6, "7-zip archive data", "application/x-7z-compressed"},
    {"PK\x03\x04", 4, "Zip archive data", "application/zip"},
    {"PK\x05\x06", 4, "Zip archive data", "application/zip"},
    {"PK\x07\x08", 4, "Zip archive data", "application/zip"},
};

// Pairs a MIME type returned by morvek_mime_sniff with the description to print.
struct sniff_row {
  char mime[20];
  char description[36];
};
// classify looks up the sniffer's answer here by exact text. A type without a row is not an error:
// classify goes on to its binary and text tests. For "text/plain" the description comes from
// text_description instead.
const sniff_row s_sniffed[] = {
    {"image/png", "PNG image data"}, {"image/jpeg", "JPEG image data"}, {"image/gif", "GIF image data"},
    {"image/webp", "WebP image data"}, {"image/bmp", "BMP image data"},
    {"image/svg+xml", "SVG Scalable Vector Graphics image"}, {"image/tiff", "TIFF image data"},
    {"application/pdf", "PDF document"}, {"audio/wav", "RIFF (WAV) audio"}, {"audio/flac", "FLAC audio data"},
    {"audio/ogg", "Ogg audio data"}, {"audio/mpeg", "MPEG audio data"}, {"video/mp4", "ISO Media, MP4 video"},
    {"video/webm", "WebM video"}, {"video/x-matroska", "Matroska video"}, {"video/x-msvideo", "AVI video"},
    {"video/quicktime", "QuickTime video"}, {"text/plain", "ASCII text"}, {"text/csv", "CSV text"},
    {"text/markdown", "Markdown text"}, {"text/html", "HTML document"}, {"application/json", "JSON data"},
    {"application/xml", "XML document"}, {"application/rtf", "Rich Text Format data"},
};

// Bounded readers over the bytes read, in the file's byte order.
struct reader {
  const unsigned char *b;
  size_t n;
  bool big;
  // A byte past the end counts as 0, so a read cannot leave the buffer, but a caller that must
  // tell a missing field from a zero one has to check n first. The bytes 02 00 give 2 in
  // little-endian order and 0x0200, or 512, in big-endian. width may be at most 8, the size of the
  // result.
  uint64_t get(size_t off, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width; i++) {
      uint64_t byte = off + i < n ? b[off + i] : 0;
      v |= byte << (8 * (big ? width - 1 - i : i));
    }
    return v;
  }
  uint16_t u16(size_t off) const { return static_cast<uint16_t>(get(off, 2)); }
  uint32_t u32(size_t off) const { return static_cast<uint32_t>(get(off, 4)); }
  uint64_t u64(size_t off) const { return get(off, 8); }
};

// Expects the four magic bytes to have been matched by classify. The header is decoded field by
// field, and the parts are joined with commas in a fixed order.
std::string elf_description(const unsigned char *b, size_t n) {
  // 20 bytes reach just past the machine field, the last one needed whatever the class.
  if (n < 20) return "ELF (truncated)";
  const int cls = b[4];
  // 64 and 52 bytes are the full header sizes of the two classes.
  if (cls == 2 && n < 64) return "ELF 64-bit (truncated)";
  if (cls == 1 && n < 52) return "ELF 32-bit (truncated)";
  // Byte 5 gives the byte order. A value other than 1 or 2 is read as little-endian and reported
  // as "unknown endian".
  reader r{b, n, b[5] == 2};
  std::string out = "ELF";
  auto part = [&](const std::string &p) { out += ", " + p; };
  if (cls == 1) part("32-bit");
  if (cls == 2) part("64-bit");
  part(b[5] == 1 ? "LSB" : b[5] == 2 ? "MSB" : "unknown endian");
  static const char s_types[][16] = {"unknown", "relocatable", "executable", "shared object", "core file"};
  uint16_t type = r.u16(16);
  char buf[64];
  // s_types has five entries, so 4 is the last valid index. Type 3 gives "shared object", while
  // 0xfe00 is printed as "type 0xfe00".
  if (type <= 4) {
    part(s_types[type]);
  } else {
    snprintf(buf, sizeof buf, "type 0x%04x", type);
    part(buf);
  }
  uint16_t machine = r.u16(18);
  const char *mname = nullptr;
  for (const machine_row &m : s_machines)
    if (m.number == machine) mname = m.name;
  if (mname) {
    part(mname);
  } else {
    snprintf(buf, sizeof buf, "machine 0x%04x", machine);
    part(buf);
  }
  part("version 1 (SYSV)");
  // From here on the field offsets depend on the class, so an unknown class ends with what is
  // known so far.
  if (cls != 1 && cls != 2) return out;
  bool dynamic = false, interp = false;
  std::string interpreter;
  // The program header table: its file offset, the size of an entry and the number of entries, at
  // the places the 32-bit and 64-bit headers keep them.
  uint64_t off = cls == 1 ? r.u32(28) : r.u64(32);
  uint64_t size = r.u16(cls == 1 ? 42 : 54), count = r.u16(cls == 1 ? 44 : 56);
  // The whole table has to lie in the bytes read. Testing off <= n first keeps n - off from
  // wrapping, and the product of two 16-bit values cannot overflow 64 bits. With off 64, 56-byte
  // entries and n 512 there is room for 448 bytes: 8 entries just fit, while 9 need 504, and then
  // neither interpreter nor linkage is reported.
  bool usable;
  if (cls == 1)
    usable = count && size >= 8 && off <= n && count * size <= n - off;
  else
    usable = count && size >= 8 && off <= n && count * size <= n - off && off + 8 <= n;
  for (uint64_t i = 0; usable && i < count; i++) {
    uint64_t e = off + i * size;
    if (e + 4 > n) break;
    uint32_t ptype = r.u32(static_cast<size_t>(e));
    // Entry type 2 is the dynamic section, and type 3 names the program interpreter.
    if (ptype == 2) dynamic = true;
    if (ptype == 3) {
      interp = true;
      // File offset and length of the interpreter's path. An entry may be as short as 8 bytes, so
      // these fields can lie past the end, where the reader gives 0.
      uint64_t io = cls == 1 ? r.u32(static_cast<size_t>(e + 4)) : r.u64(static_cast<size_t>(e + 8));
      uint64_t is = cls == 1 ? r.u32(static_cast<size_t>(e + 16)) : r.u64(static_cast<size_t>(e + 32));
      // The path is used only if it lies wholly in the bytes read. Testing io < n first keeps n -
      // io from wrapping.
      if (is > 0 && io < n && is <= n - io) {
        const char *s = reinterpret_cast<const char *>(b + io);
        // The length in the header need not match a terminated string, so the scan stops at the
        // first NUL or after is bytes, and the result is cut to 300.
        size_t len = strnlen(s, static_cast<size_t>(is));
        if (len) interpreter.assign(s, len > 300 ? 300 : len);
      }
    }
  }
  if (!interpreter.empty()) part("interpreter " + interpreter);
  if ((cls == 2 && dynamic) || (cls == 1 && dynamic && interp)) part("dynamically linked");
  if ((cls == 1 && n >= 52 && r.u16(50) == 0) || (cls == 2 && n >= 64 && r.u16(62) == 0)) part("stripped");
  return out;
}

// CA FE BA BE opens both a fat Mach-O binary and a Java class; a fat binary
// counts its architectures in the next word (a handful), a class file puts
// its version there, whose major number is 45 or more.
bool is_java_class(const unsigned char *b, size_t n) {
  // Reads minor and major version as one big-endian word. A class file of version 52.0 gives 52,
  // above the limit, while a fat binary with two architectures gives 2. A nonzero minor version
  // sits in the upper half and makes the word larger still.
  return n >= 8 && b[0] == 0xCA && b[1] == 0xFE && b[2] == 0xBA && b[3] == 0xBE && reader{b, n, true}.u32(4) > 30;
}

// Both fields end at byte 8, which is_java_class has already required.
std::string java_description(const unsigned char *b, size_t n) {
  reader r{b, n, true};
  const unsigned minor = r.u16(4), major = r.u16(6);
  char out[96];
  // k is where the suffix goes. The longest version, 65535.65535, makes 45 characters, so the room
  // left in out stays positive.
  int k = snprintf(out, sizeof out, "compiled Java class data, version %u.%u", major, minor);
  // Subtracting 44 turns the class version into the Java release: 52 gives "Java 1.8" and 61 gives
  // "Java SE 17". Versions outside the two ranges, or with a nonzero minor, get no suffix.
  if (minor == 0 && major >= 46 && major <= 52)
    snprintf(out + k, sizeof out - static_cast<size_t>(k), " (Java 1.%u)", major - 44);
  else if (minor == 0 && major >= 53 && major <= 64)
    snprintf(out + k, sizeof out - static_cast<size_t>(k), " (Java SE %u)", major - 44);
  return out;
}

// Expects at least four bytes whose magic classify has matched; a Java class has been sorted out
// before.
std::string macho_description(const unsigned char *b, size_t n) {
  reader r{b, n, true};
  if (b[0] == 0xCA || b[0] == 0xBE) {
    if (n < 8) return "Mach-O fat binary (truncated)";
    return std::string("Mach-O, fat binary, 32-bit, ") + (b[0] == 0xCA ? "MSB" : "LSB");
  }
  bool is64 = b[3] == 0xCF;
  // 28 and 32 bytes are the header sizes of the two forms, so the fields read below are present.
  if (!is64 && n < 28) return "Mach-O 32-bit (truncated)";
  if (is64 && n < 32) return "Mach-O 64-bit (truncated)";
  uint32_t cpu = r.u32(4), ftype = r.u32(12);
  // This bit marks the 64-bit variant of a processor family and is masked off for the switch:
  // 0x01000007 becomes family 7 with abi64 set, hence "x86_64". An unknown processor is printed
  // with the bit still in.
  bool abi64 = cpu & 0x01000000u;
  char cpubuf[32];
  const char *cpuname;
  switch (cpu & ~0x01000000u) {
    case 7: cpuname = abi64 ? "x86_64" : "i386"; break;
    case 12: cpuname = abi64 ? "arm64" : "arm"; break;
    case 18: cpuname = abi64 ? "powerpc64" : "powerpc"; break;
    default:
      snprintf(cpubuf, sizeof cpubuf, "cpu 0x%08x", cpu);
      cpuname = cpubuf;
  }
  static const char s_ftypes[][36] = {"", "object", "executable", "FVM library", "core dump", "preloaded",
                                      "dynamically linked shared library", "dynamic linker", "bundle",
                                      "dylib stub", "debug symbols", "kernel extension bundle"};
  char tbuf[32];
  const char *tname;
  // Index 0 is a placeholder and 11 the last entry, so the range test must follow the table if it
  // grows.
  if (ftype >= 1 && ftype <= 11) {
    tname = s_ftypes[ftype];
  } else {
    snprintf(tbuf, sizeof tbuf, "type 0x%08x", ftype);
    tname = tbuf;
  }
  return std::string("Mach-O, ") + (is64 ? "64-bit" : "32-bit") + ", LSB, " + tname + ", " + cpuname;
}

// Splits the line after "#!" into the interpreter's path and its arguments: "#!/usr/bin/env
// python3" gives "env script (env python3)", and "#!/bin/sh" gives "sh script".
std::string script_description(const unsigned char *b, size_t n) {
  size_t i = 2;
  while (i < n && (b[i] == ' ' || b[i] == '\t')) i++;
  if (i >= n || b[i] == '\r' || b[i] == '\n') return "script (empty shebang)";
  // The line may be cut by the end of the bytes read; what is there is then used as it is.
  size_t end = i;
  while (end < n && b[end] != '\0' && b[end] != '\n' && b[end] != '\r') end++;
  size_t path_end = i;
  while (path_end < end && b[path_end] != ' ' && b[path_end] != '\t') path_end++;
  size_t args = path_end;
  while (args < end && (b[args] == ' ' || b[args] == '\t')) args++;
  std::string path(reinterpret_cast<const char *>(b + i), path_end - i);
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.size() > 256) name.resize(256);
  std::string arg(reinterpret_cast<const char *>(b + args), end - args);
  if (arg.size() > 128) arg.resize(128);
  std::string out = arg.empty() ? name + " script" : name + " script (" + name + " " + arg + ")";
  // The name can appear twice, so the pieces cut above may still add up to 256 + 9 + 256 + 1 + 128
  // + 1 = 651 characters.
  if (out.size() > 319) out.resize(319);
  return out;
}

// One NUL is tolerated and the second decides. Another control character below 32, apart from tab
// to carriage return, decides at once. Bytes from 0x80 up do not count, so UTF-8 and 8-bit text
// pass.
bool is_binary(const unsigned char *b, size_t n) {
  size_t nuls = 0;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = b[i];
    if (c == 0) {
      if (++nuls >= 2) return true;
    } else if (c < 32 && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') {
      return true;
    }
  }
  return false;
}

int fail(const char *fmt, const char *path) {
  // Saved first, since printing may change errno.
  int e = errno;
  morvek_term_printf(stderr, fmt, path, strerror(e));
  return -e;
}

// Plain text is named by what its bytes hold: 7-bit, valid UTF-8, or other.
const char *text_description(const unsigned char *b, size_t n) {
  bool high = false;
  // Stops at the first byte with the high bit set; 7-bit text then needs no charset check.
  for (size_t i = 0; i < n && !high; i++) high = b[i] >= 0x80;
  if (!high) return "ASCII text";
  return strcmp(morvek_file_charset(b, n), "utf-8") == 0 ? "Unicode text, UTF-8 text" : "text";
}

// Up to 512 bytes of standard input; a pipe may hand them over in pieces.
ssize_t read_stdin(unsigned char *b, size_t cap) {
  // Reads until the buffer is full or the input ends, as one read on a pipe may return less than
  // is still to come. On failure errno is left for the caller's fail.
  size_t got = 0;
  while (got < cap) {
    ssize_t r = read(0, b + got, cap - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

const char *morvek_file_charset(const unsigned char *b, size_t n) {
  if (n >= 4) {
    if (b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) return "utf-32be";
    // The UTF-32 mark FF FE 00 00 begins with the UTF-16 one, so the two following bytes must be
    // looked at before settling on UTF-16.
    if (b[0] == 0xFF && b[1] == 0xFE) return b[2] == 0 && b[3] == 0 ? "utf-32le" : "utf-16le";
    if (b[0] == 0xFE && b[1] == 0xFF) return "utf-16be";
    if (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return "utf-8";
  } else if (n >= 2) {
    if (b[0] == 0xFE && b[1] == 0xFF) return "utf-16be";
    if (b[0] == 0xFF && b[1] == 0xFE) return "utf-16le";
    if (n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return "utf-8";
  } else if (n == 0) {
    return "us-ascii";
  }
  // Without a byte order mark, the bytes are checked as UTF-8 sequence by sequence, and one
  // multi-byte sequence is enough to tell it from plain ASCII.
  bool multi = false;
  for (size_t i = 0; i < n;) {
    unsigned char c = b[i];
    // The lead byte tells how many continuation bytes follow: E2 82 AC starts with 1110, so need
    // is 2 and i moves on by 3. 99 marks a byte that cannot start a sequence.
    size_t need = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 99;
    if (need == 99) return "us-ascii";
    for (size_t k = 1; k <= need; k++)  // a sequence cut by the end of the bytes read is no UTF-8
      if (i + k >= n || (b[i + k] & 0xC0) != 0x80) return "us-ascii";
    if (need) multi = true;
    i += need + 1;
  }
  return multi ? "utf-8" : "us-ascii";
}

namespace {

// The bytes read from a regular file (or standard input), n of them.
template <typename Set>
int classify(const unsigned char *b, size_t n, Set &&set) {
  // Fixed signatures come before the sniffer, so their answer wins where both know a format. The
  // guard covers the four-byte comparisons below; a shorter input goes on to the "#!" test.
  if (n >= 4) {
    for (const signature &s : s_signatures)
      if (n >= s.len && memcmp(b, s.bytes, s.len) == 0) return set(s.description, s.mime, "binary");
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape.
    if (memcmp(b, "\x7f" "ELF", 4) == 0) return set(elf_description(b, n), "application/x-executable", "binary");
    if (b[0] == 0xFE && b[1] == 0xED && b[2] == 0xFA && (b[3] == 0xCE || b[3] == 0xCF))
      return set(macho_description(b, n), "application/x-mach-binary", "binary");
    // Must come before the fat binary test, which matches the same four bytes.
    if (is_java_class(b, n)) return set(java_description(b, n), "application/x-java-applet", "binary");
    if ((b[0] == 0xCA && b[1] == 0xFE && b[2] == 0xBA && b[3] == 0xBE) ||
        (b[0] == 0xBE && b[1] == 0xBA && b[2] == 0xFE && b[3] == 0xCA))
      return set(macho_description(b, n), "application/x-mach-binary", "binary");
  }
  if (n >= 2 && b[0] == '#' && b[1] == '!')
    return set(script_description(b, n), "text/x-shellscript", morvek_file_charset(b, n));
  const char *sniffed = morvek_mime_sniff(b, n);
  if (sniffed) {
    for (const sniff_row &row : s_sniffed)
      if (strcmp(row.mime, sniffed) == 0) {
        const char *d = strcmp(row.mime, "text/plain") == 0 ? text_description(b, n) : row.description;
        return set(d, row.mime, n ? morvek_file_charset(b, n) : "empty");
      }
  }
  // A sniffed type that has no row in s_sniffed serves as its own description here, but only for
  // binary content. Otherwise the answer below is plain text.
  if (is_binary(b, n)) return set(sniffed ? sniffed : "data", sniffed ? sniffed : "application/octet-stream", "binary");
  // n can be 0 when a file had a size at the stat call but the read returned nothing.
  return set(n ? text_description(b, n) : "text", "text/plain", n ? morvek_file_charset(b, n) : "empty");
}

}  // namespace

int morvek_file_detect(const char *path, const morvek_file_opts_t *opts, morvek_arena_t *arena,
                       const char **description, const char **mime, const char **encoding) {
  *description = *mime = *encoding = nullptr;
  // The description is copied into the arena because it is often a temporary. The other two are
  // stored as pointers, so they must outlive this call, as literals and table rows do. Returning 0
  // lets a caller finish with "return set(...)".
  auto set = [&](const std::string &d, const char *m, const char *e) {
    *description = morvek_arena_strdup(arena, d.c_str());
    *mime = m;
    *encoding = e;
    return 0;
  };
  unsigned char b[512];
  ssize_t got;
  // "-" is standard input, whatever it is, read as a regular file's content.
  const bool from_stdin = strcmp(path, "-") == 0;
  if (from_stdin) {
    got = read_stdin(b, sizeof b);
    if (got < 0) return fail("morvek file: error reading '%s': %s\n", "/dev/stdin");
    if (got == 0) return set("empty", "application/x-empty", "binary");
    return classify(b, static_cast<size_t>(got), set);
  }
  struct stat st;
  // opts may be NULL, which means links are not followed.
  bool deref = opts && opts->dereference;
  if ((deref ? stat(path, &st) : lstat(path, &st)) != 0) return fail("morvek file: cannot stat '%s': %s\n", path);
  char buf[80];
  // Reached only when links are not followed, since stat reports on the target.
  if (S_ISLNK(st.st_mode)) {
    char target[4097];
    // readlink adds no terminator, so one byte of the buffer is kept back for it.
    ssize_t n = readlink(path, target, 4096);
    if (n < 0) return fail("morvek file: cannot readlink '%s': %s\n", path);
    target[n] = '\0';
    return set(std::string("symbolic link to ") + target, nullptr, nullptr);
  }
  // Directories, pipes, sockets and devices are answered from the mode alone, before open: opening
  // a pipe for reading could block until a writer appears.
  if (S_ISDIR(st.st_mode)) return set("directory", "inode/directory", "binary");
  if (S_ISFIFO(st.st_mode)) return set("fifo (named pipe)", "application/octet-stream", "binary");
  if (S_ISSOCK(st.st_mode)) return set("socket", "application/octet-stream", "binary");
  if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
    snprintf(buf, sizeof buf, "%s device (%u,%u)", S_ISBLK(st.st_mode) ? "block" : "character",
             static_cast<unsigned>(major(st.st_rdev)), static_cast<unsigned>(minor(st.st_rdev)));
    return set(buf, "application/octet-stream", "binary");
  }
  if (!S_ISREG(st.st_mode)) return set("special file", "application/octet-stream", "binary");
  if (st.st_size == 0) return set("empty", "application/x-empty", "binary");
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("morvek file: cannot open '%s': %s\n", path);
  // Retried only when a signal interrupts it. A short read is accepted, as the tests in classify
  // are bounded by got.
  do {
    got = read(fd, b, sizeof b);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // Reported before close, which may change errno.
    int rc = fail("morvek file: error reading '%s': %s\n", path);
    close(fd);
    return rc;
  }
  close(fd);
  return classify(b, static_cast<size_t>(got), set);
}

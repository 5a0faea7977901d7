// Test helpers for the PDF reader: a small writer that lays out numbered
// objects and a classic cross-reference table with true offsets, zlib for
// Flate streams, and a one-page document from a content stream.
#pragma once
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "compress/zlib.h"
#include "pdf/pdf.h"
#include "support/testkit.h"

namespace pdfkit {

inline std::string zlib(const std::string &data) {
  morvek_arena_ptr a(morvek_arena_new(0));
  uint8_t *out = nullptr;
  uint64_t n = 0;
  if (morvek_zlib_compress(reinterpret_cast<const uint8_t *>(data.data()), data.size(), a.get(), &out, &n) != 0)
    return {};
  return std::string(reinterpret_cast<char *>(out), n);
}

inline std::string stream(const std::string &dict_entries, const std::string &data) {
  return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

inline std::string flate(const std::string &dict_entries, const std::string &data) {
  return stream(dict_entries + " /Filter /FlateDecode", zlib(data));
}

struct Builder {
  std::map<int, std::string> objs;
  int next = 1;
  int add(const std::string &body) {
    objs[next] = body;
    return next++;
  }
  int reserve() { return next++; }
  void set(int n, const std::string &body) { objs[n] = body; }

  // The file with a classic table; `trailer_extra` goes into the trailer.
  std::string build(int root, const std::string &trailer_extra = "") const {
    std::string out = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::vector<long> off(static_cast<size_t>(next), -1);
    for (const auto &[n, body] : objs) {
      off[static_cast<size_t>(n)] = static_cast<long>(out.size());
      out += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    const long xref = static_cast<long>(out.size());
    out += "xref\n0 " + std::to_string(next) + "\n";
    char line[32];
    for (int i = 0; i < next; i++) {
      if (i == 0 || off[static_cast<size_t>(i)] < 0)
        snprintf(line, sizeof line, "%010d %05d f \n", 0, 65535);
      else
        snprintf(line, sizeof line, "%010ld %05d n \n", off[static_cast<size_t>(i)], 0);
      out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(next) + " /Root " + std::to_string(root) + " 0 R " +
           trailer_extra + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }
};

// Catalog and one page tree node over the given page bodies; each body is
// the page dictionary's entries (/Type /Page and /Parent are added).
inline std::string document(Builder &b, const std::vector<std::string> &page_entries,
                            const std::string &pages_extra = "", const std::string &trailer_extra = "") {
  const int pages = b.reserve();
  std::string kids;
  for (const std::string &e : page_entries) {
    int p = b.add("<< /Type /Page /Parent " + std::to_string(pages) + " 0 R " + e + " >>");
    kids += std::to_string(p) + " 0 R ";
  }
  b.set(pages, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_entries.size()) + " " +
                   pages_extra + " >>");
  const int root = b.add("<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>");
  return b.build(root, trailer_extra);
}

// One page showing `content` with font /F1 (Helvetica, WinAnsi) unless
// `resources` says otherwise.
inline std::string one_page(const std::string &content, const std::string &resources = "",
                            const std::string &page_extra = "/MediaBox [0 0 612 792]") {
  Builder b;
  std::string res = resources;
  if (res.empty()) {
    int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    res = "<< /Font << /F1 " + std::to_string(font) + " 0 R >> >>";
  }
  int c = b.add(stream("", content));
  return document(b, {page_extra + " /Resources " + res + " /Contents " + std::to_string(c) + " 0 R"});
}

// Opens `bytes` written to a file in `dir`; the text of every page joined by
// form feeds, or "rc=N" for a failure.
struct Opened {
  morvek_arena_ptr arena{morvek_arena_new(0)};
  morvek_pdf_doc_t *doc = nullptr;
  int rc = 0;
  Opened(const testkit::TempDir &dir, const std::string &bytes, const char *name = "t.pdf") {
    std::string path = dir.file(name);
    testkit::write_file(path, bytes);
    rc = morvek_pdf_open(path.c_str(), arena.get(), &doc);
  }
  ~Opened() { morvek_pdf_close(doc); }
  std::string text(size_t page = 0, const char *mode = nullptr) {
    char *t = nullptr;
    int r = morvek_pdf_page_text(doc, page, mode, arena.get(), &t);
    if (r != 0) return "rc=" + std::to_string(r);
    return t;
  }
};

}  // namespace pdfkit

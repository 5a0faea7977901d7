// A page's text in one of five modes: the text interpreter's output as is
// ("text", "raw"), rewritten line by line ("markdown", "html"), or lines
// rebuilt from positioned runs with a two-column split ("layout"). Working
// buffers never outlive the call; the result is copied into the arena.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/pdf_internal.h"

namespace {

// Frees the fonts on each way out of interpret_page, a thrown exception included.
struct fonts_owner {
  morvek_pdf_font_t *fonts = nullptr;
  size_t count = 0;
  ~fonts_owner() { morvek_pdf_free_fonts(fonts, count); }
};

// Fetches the page text, contents, geometry and fonts, then runs one of the
// interpreters at depth 0.
int interpret_page(morvek_pdf_doc_t *doc, size_t page, morvek_arena_t *arena, bool runs_mode, bool raw,
                   char **text_out, morvek_pdf_run_t **runs, size_t *count) {
  char *pt = nullptr;
  size_t pl = 0;
  int rc = morvek_pdf_object_text(doc, doc->pages[page], &pt, &pl);
  if (rc != 0) return rc;
  morvek_pdf_heap_ptr page_text(pt);
  char *content = nullptr;
  size_t cl = 0;
  rc = morvek_pdf_page_contents(doc, pt, pl, &content, &cl);
  if (rc != 0) return rc;
  morvek_pdf_heap_ptr content_owner(content);
  int32_t rotation = 0;
  double w = 0, h = 0;
  morvek_pdf_page_geometry(pt, pl, &rotation, &w, &h);
  fonts_owner fo;
  morvek_pdf_load_fonts(doc, pt, pl, &fo.fonts, &fo.count);
  if (runs_mode)
    return morvek_pdf_interpret_runs(doc, pt, pl, content, cl, 0, w, h, arena, fo.fonts, fo.count, rotation, runs,
                                     count);
  return morvek_pdf_interpret_text(doc, pt, pl, content, cl, 0, w, h, arena, fo.fonts, fo.count, rotation, raw,
                                   text_out);
}

bool is_ws(char c) { return morvek_pdf_is_space(static_cast<unsigned char>(c)); }

bool blank(std::string_view l) {
  for (char c : l)
    if (!is_ws(c)) return false;
  return true;
}

void need_lf(std::string &o) {
  if (!o.empty() && o.back() != '\n') o += '\n';
}

std::string_view ltrim(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_ws(s[i])) i++;
  return s.substr(i);
}

// Tests each line for list bullet, numbered item and heading in turn; what is left joins the
// current paragraph. All lines are split first because the heading test looks one ahead, and they
// are views into text. Returns -4 when interrupted.
int to_markdown(const char *text, std::string &o) {
  std::vector<std::string_view> lines;
  for (const char *p = text; *p;) {
    const char *lf = strchr(p, '\n');
    size_t n = lf ? static_cast<size_t>(lf - p) : strlen(p);
    lines.emplace_back(p, n);
    p += n + (lf ? 1 : 0);
  }
  for (size_t i = 0; i < lines.size(); i++) {
    if (morvek_intr_check()) return -4;
    std::string_view l = lines[i];
    if (blank(l)) {
      if (!o.empty() && o.back() != '\n') o += "\n\n";
      continue;
    }
    if (l[0] == '\f') {
      o += "\n---\n\n";
      continue;
    }
    if (l.size() > 1) {
      if (l.substr(0, 2) == "- " || l.substr(0, 2) == "* ") {
        need_lf(o);
        o += "- ";
        o += ltrim(l.substr(2));
        o += '\n';
        continue;
      }
      if (static_cast<unsigned char>(l[0]) == 0xE2) {
        need_lf(o);
        o += "- ";
        // U+2022, a bullet, is E2 80 A2 in UTF-8, so three bytes are cut. The min matters for a
        // two-byte line, where substr(3) would throw std::out_of_range.
        o += ltrim(l.substr(std::min<size_t>(3, l.size())));
        o += '\n';
        continue;
      }
    }
    if (l.size() > 2) {
      size_t d = 0;
      while (d < l.size() && l[d] >= '0' && l[d] <= '9') d++;
      // The space after the mark separates "3) Scope", written as "3. Scope", from a number such
      // as "3.14".
      if (d > 0 && d + 1 < l.size() && (l[d] == '.' || l[d] == ')') && is_ws(l[d + 1])) {
        need_lf(o);
        o += l.substr(0, d);
        o += ". ";
        o += ltrim(l.substr(d + 1));
        o += '\n';
        continue;
      }
      const unsigned char first = static_cast<unsigned char>(l[0]);
      const char lastc = l.back();
      const bool next_ok = i + 1 == lines.size() || blank(lines[i + 1]) || lines[i + 1][0] == '\f';
      const bool at_para = o.empty() || (o.size() >= 2 && o.compare(o.size() - 2, 2, "\n\n") == 0);
      // A heading stands alone between breaks, has at most 79 bytes, starts with an ASCII capital
      // or digit and does not end in the listed punctuation: "Results" becomes "## Results".
      if (l.size() <= 79 && ((first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9')) &&
          !strchr(".,:;!?)]\f", lastc) && at_para && next_ok) {
        o += "## ";
        o += l;
        o += "\n\n";
        continue;
      }
    }
    if (!o.empty() && o.back() != ' ' && o.back() != '\n') o += ' ';
    o += l;
  }
  need_lf(o);
  return 0;
}

// Each line that is not empty becomes its own paragraph. Escaping works byte by byte, which leaves
// multi-byte UTF-8 sequences whole, since their bytes are all above 0x7F.
int to_html(const char *text, std::string &o) {
  const char *p = text;
  while (*p) {
    const char *lf = strchr(p, '\n');
    size_t n = lf ? static_cast<size_t>(lf - p) : strlen(p);
    if (n > 0) {
      o += "<p>";
      for (size_t i = 0; i < n; i++) {
        if (morvek_intr_check()) return -4;
        switch (p[i]) {
          case '&': o += "&amp;"; break;
          case '<': o += "&lt;"; break;
          case '>': o += "&gt;"; break;
          case '"': o += "&quot;"; break;
          default: o += p[i];
        }
      }
      o += "</p>\n";
    }
    p += n + (lf ? 1 : 0);
  }
  return 0;
}

int layout(morvek_pdf_doc_t *doc, size_t page, morvek_arena_t *arena, std::string &o) {
  morvek_pdf_run_t *raw_runs = nullptr;
  size_t count = 0;
  int rc = morvek_pdf_page_runs(doc, page, arena, &raw_runs, &count);
  if (rc != 0) return rc;
  std::unique_ptr<morvek_pdf_run_t, morvek_pdf_free_t> owner(raw_runs);
  if (count == 0) return 0;
  double w = 0;
  char *pt = nullptr;
  size_t pl = 0;
  // If the page object cannot be fetched, w stays 0 and the split is off rather than the call
  // failing.
  if (morvek_pdf_object_text(doc, doc->pages[page], &pt, &pl) == 0) {
    int32_t rot = 0;
    double pw = 0, ph = 0;
    morvek_pdf_page_geometry(pt, pl, &rot, &pw, &ph);
    // Run positions are already rotated, so at 90 or 270 degrees the page's width is its height.
    w = (rot == 90 || rot == 270) ? ph : pw;
    free(pt);
  }
  std::vector<morvek_pdf_run_t> runs(raw_runs, raw_runs + count);
  auto by_pos = [](const morvek_pdf_run_t &a, const morvek_pdf_run_t &b) {
    // y grows upwards, so the larger y comes first. The comparison is exact because a tolerance
    // here would not be a strict weak ordering, which the sort requires.
    if (a.y != b.y) return a.y > b.y;
    return a.x < b.x;
  };
  const bool split = w > 0 && count >= 2;
  // On a page 612 wide mid is 356; a run starting at 356 or less belongs to the left column.
  const double mid = w * 0.5 + 50;
  if (split) {
    // Splitting before sorting puts the whole left column ahead of the right one. Stable steps
    // keep content order for runs at equal positions.
    auto right = std::stable_partition(runs.begin(), runs.end(), [&](const morvek_pdf_run_t &r) { return r.x <= mid; });
    std::stable_sort(runs.begin(), right, by_pos);
    std::stable_sort(right, runs.end(), by_pos);
  } else {
    std::stable_sort(runs.begin(), runs.end(), by_pos);
  }
  for (size_t i = 0; i < runs.size();) {
    const morvek_pdf_run_t &r = runs[i];
    // The line's first run sets the tolerance: at size 12 and y 700 it takes runs strictly between
    // 694 and 706.
    const double tol = r.font_size > 0 ? r.font_size * 0.5 : 5;
    const bool r_right = r.x > mid;
    size_t j = i;
    bool first = true;
    while (j < runs.size()) {
      if (morvek_intr_check()) return -4;
      const morvek_pdf_run_t &s = runs[j];
      // j == i is let through untested, so each pass takes at least one run and the outer loop
      // advances. The column test keeps the foot of the left column from joining the head of the
      // right.
      if (j > i && !(s.y > r.y - tol && s.y < r.y + tol && (!split || (s.x > mid) == r_right))) break;
      if (s.text && s.text[0]) {
        if (!first && !o.empty() && o.back() != ' ' && o.back() != '\n') o += ' ';
        o += s.text;
        first = false;
      }
      j++;
    }
    o += '\n';
    i = j;
  }
  return 0;
}

}  // namespace

int morvek_pdf_page_runs(morvek_pdf_doc_t *doc, size_t page, morvek_arena_t *arena, morvek_pdf_run_t **runs,
                         size_t *count) {
  // Checked apart from the rest so that the outputs can be cleared before another argument fails.
  if (!runs || !count) return -22;
  *runs = nullptr;
  *count = 0;
  if (!doc || !arena || page >= doc->page_count) return -22;
  try {
    return interpret_page(doc, page, arena, true, false, nullptr, runs, count);
  } catch (const std::bad_alloc &) {
    // An exception stops here and becomes a code; the owners in interpret_page have freed their
    // blocks by then.
    return -12;
  }
}

int morvek_pdf_page_text(morvek_pdf_doc_t *doc, size_t page, const char *mode, morvek_arena_t *arena,
                         char **text) {
  if (!doc || !arena || !text) return -22;
  *text = nullptr;
  // A locked document has no pages, so after the range test it would report a bad page instead.
  if (doc->encrypted && !doc->sec) return MORVEK_ERR_PDF_ENCRYPTED;
  if (page >= doc->page_count) return -22;
  enum { M_TEXT, M_RAW, M_LAYOUT, M_MD, M_HTML } m;
  if (!mode || strcmp(mode, "text") == 0)
    m = M_TEXT;
  else if (strcmp(mode, "raw") == 0)
    m = M_RAW;
  else if (strcmp(mode, "layout") == 0)
    m = M_LAYOUT;
  else if (strcmp(mode, "markdown") == 0)
    m = M_MD;
  else if (strcmp(mode, "html") == 0)
    m = M_HTML;
  else
    return -22;
  try {
    std::string o;
    int rc = 0;
    if (m == M_LAYOUT) {
      rc = layout(doc, page, arena, o);
    } else {
      char *t = nullptr;
      // t lies in the arena, so text and raw hand it out as it is; the other two rewrite it into
      // o.
      rc = interpret_page(doc, page, arena, false, m == M_RAW, &t, nullptr, nullptr);
      if (rc != 0) return rc;
      if (m == M_MD)
        rc = to_markdown(t, o);
      else if (m == M_HTML)
        rc = to_html(t, o);
      else {
        *text = t;
        return 0;
      }
    }
    if (rc != 0) return rc;
    char *res = morvek_arena_strndup(arena, o.data(), o.size());
    if (!res) return -12;
    *text = res;
    return 0;
  } catch (const std::bad_alloc &) {
    return -12;
  }
}

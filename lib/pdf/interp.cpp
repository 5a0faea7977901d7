// The two content-stream interpreters: one writes flowing text with line and
// word breaks decided from the text positions, the other records positioned
// runs. They share one tokenizer, one pass over the bytes, the font decoding
// and the Form XObject recursion (bounded by depth and by a per-page budget).
// Nothing is drawn; only the text operators matter.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>

#include "pdf/pdf_internal.h"

namespace {

// Scans a content stream byte by byte: strings are decoded at once into a pending buffer, numbers
// go on a small operand stack, and operators decide where the pending text goes. Text mode appends
// it to one growing string with spaces and line breaks, while run mode turns it into an entry with
// position and font size. The two entry functions at the end each build a fresh interpreter for
// their stream, and a form calls the matching entry function again one level deeper. Because
// strings are decoded before their operator is seen, the font must already be current when a
// string is read.
inline bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
inline bool is_num_start(unsigned char c) { return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// A decimal number at p (sign, digits, fraction); false when no digit.
bool read_number(const char *&p, const char *end, double *out) {
  // Work is done on q so that p moves only on success; after a lone "-" the caller still sees the
  // sign and must step over it itself.
  const char *q = p;
  bool neg = false;
  if (q < end && (*q == '+' || *q == '-')) neg = *q++ == '-';
  double v = 0;
  bool any = false;
  while (q < end && *q >= '0' && *q <= '9') {
    v = v * 10 + (*q++ - '0');
    any = true;
  }
  if (q < end && *q == '.') {
    q++;
    // Each further digit weighs a tenth of the one before: ".25" adds 2 * 0.1 and 5 * 0.01.
    // Exponents are not read.
    double scale = 0.1;
    while (q < end && *q >= '0' && *q <= '9') {
      v += (*q++ - '0') * scale;
      scale *= 0.1;
      any = true;
    }
  }
  if (!any) return false;
  *out = neg ? -v : v;
  p = q;
  return true;
}

// State for one stream at one nesting level. Inputs are borrowed and must outlive it. There is no
// destructor, so whoever creates it must free runs or pass it on.
struct Interp {
  Interp(morvek_pdf_doc_t *d, const char *rt, size_t rl, int dp, double w, double h, morvek_arena_t *a,
         const morvek_pdf_font_t *f, size_t fc, int32_t rot, bool rm, bool rw)
      : doc(d), res_text(rt), res_len(rl), depth(dp), W(w), H(h), arena(a), fonts(f), font_count(fc), rotation(rot),
        runs_mode(rm), raw(rw) {}
  // Inputs.
  morvek_pdf_doc_t *doc;
  const char *res_text;
  size_t res_len;
  int depth;
  double W, H;
  morvek_arena_t *arena;
  const morvek_pdf_font_t *fonts;
  size_t font_count;
  int32_t rotation;
  bool runs_mode;
  bool raw;

  // State.
  double stack[8] = {};
  // Number of operands held. It returns to 0 after each handled operator, so operands never carry
  // over into the next one.
  int sp = 0;
  const morvek_pdf_font_t *font = nullptr;
  double fs = 0;
  double x = 0, y = 0;            // text mode position
  double m[6] = {1, 0, 0, 1, 0, 0};  // run mode text matrix
  // Tz is a percentage, so 100 leaves widths unscaled.
  double TL = 0, Tc = 0, Tw = 0, Ts = 0, Tz = 100;
  // Text decoded but not yet placed; moves must empty it first, or it would take the position that
  // follows it.
  std::string pending;
  std::string out;
  // Where the current output line began, not the latest position: moves within the line leave it
  // alone.
  double prev_x = 0, prev_y = 0;
  bool prev_known = false;
  // Grown with realloc, outside the arena, though the text of each run lives in the arena.
  morvek_pdf_run_t *runs = nullptr;
  size_t run_count = 0, run_cap = 0;
  std::string strbuf;

  void map(double px, double py, double *X, double *Y) const {
    // Turns a point into the coordinates of the rotated page. With W = 612 and rotation 90, (100,
    // 700) becomes (700, 512). Values other than 90, 180 and 270 leave the point as it is.
    switch (rotation) {
      case 90: *X = py; *Y = W - px; break;
      case 180: *X = W - px; *Y = H - py; break;
      case 270: *X = H - py; *Y = px; break;
      default: *X = px; *Y = py; break;
    }
  }

  bool push_run(const morvek_pdf_run_t &r) {
    if (run_count == run_cap) {
      size_t nc = run_cap ? run_cap * 2 : 16;
      auto *g = static_cast<morvek_pdf_run_t *>(realloc(runs, nc * sizeof *runs));
      // After a failed realloc the old block is still held in runs, so the entry function can free
      // it.
      if (!g) return false;
      runs = g;
      run_cap = nc;
    }
    runs[run_count++] = r;
    return true;
  }

  // Run mode: the pending text as a run at the current matrix position.
  int emit_run() {
    // Without pending text no run is made, which lets operators call this freely before every
    // move.
    if (pending.empty()) return 0;
    char *t = morvek_arena_strndup(arena, pending.data(), pending.size());
    if (!t) return -12;
    double X, Y;
    map(m[4], m[5], &X, &Y);
    if (!push_run({t, X * Tz / 100.0, Y + Ts, fs})) return -12;
    pending.clear();
    return 0;
  }

  void flush_pending() {
    out += pending;
    pending.clear();
  }

  // An operator that lacks its operand keeps the value already in force.
  double last(double keep) const { return sp > 0 ? stack[sp - 1] : keep; }

  void decode_append(const char *s, size_t n) {
    morvek_pdf_decode_string(font, reinterpret_cast<const uint8_t *>(s), n, &pending);
  }

  // A string at p ("(" or "<"); returns the position after it.
  const char *read_string(const char *p, const char *end) {
    // Each parser runs twice: once without a buffer to learn the length, then into strbuf sized
    // for it plus a terminator. The buffer is reused between strings, and the length is passed on
    // separately so that zero bytes survive.
    size_t len = 0;
    const char *q;
    if (*p == '(') {
      morvek_pdf_parse_literal_string(p, end, nullptr, 0, &len);
      strbuf.resize(len + 1);
      q = morvek_pdf_parse_literal_string(p, end, strbuf.data(), len + 1, &len);
    } else {
      morvek_pdf_parse_hex_string(p, end, nullptr, 0, &len);
      strbuf.resize(len + 1);
      q = morvek_pdf_parse_hex_string(p, end, strbuf.data(), len + 1, &len);
    }
    decode_append(strbuf.data(), len);
    return q;
  }

  // A TJ number: a space when it moves far enough right to part words.
  void tj_number(double n) {
    // A number before the first string cannot part two words.
    if (pending.empty()) return;
    // Negative numbers move right. At size 12 with no extra spacing, T is -3 and the threshold
    // -250, so -300 adds a space and -200 does not. A positive Tw sets the limit instead: Tw 2 at
    // size 10 gives -100. Without a font size, a fixed -50 is used.
    const double T = Tw > 0 ? -(Tw * 0.5) : fs > 0 ? -(fs * 0.25) : -50;
    // Numbers are thousandths of an em; the threshold is a text-space length.
    const double threshold = fs > 0 ? (T - Tc) * 1000.0 / fs : T - Tc;
    if (n < threshold) pending += ' ';
  }

  // Text mode after a move: word or line break from the new position.
  void text_move() {
    // The text shown before the move must reach the output ahead of any break.
    flush_pending();
    // Raw output takes no breaks from moves, but ET and the quote operators still add newlines.
    if (raw) return;
    double X, Y;
    map(x, y, &X, &Y);
    // Limits scale with the font size, with fixed values until one is known. At size 10 a vertical
    // change up to 5 stays on the line, and so does a jump back to the left of at most 20 when Tz
    // is 100.
    const double tol = fs > 0 ? fs * 0.5 : 2;
    const double max_dx = fs > 0 ? 2 * fs : 20;
    const bool same = !prev_known || (fabs((Ts + Y) - prev_y) <= tol && (prev_x - X) * Tz / 100.0 <= max_dx);
    if (same) {
      // The first move in a text object has nothing to compare with, so it only sets the reference
      // point.
      if (!prev_known) {
        prev_x = X;
        prev_y = Y;
        prev_known = true;
      }
      // The reference point is not updated here, so small steps add up: at size 10, two moves down
      // by 4 stay within 5 only once, and the second starts a new line.
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
    } else {
      // A newline already at the end is not doubled.
      if (out.empty() || out.back() != '\n') out += '\n';
      prev_x = X;
      prev_y = Y;
    }
  }

  void run_move_td(double tx, double ty) {
    // The offset passes through the matrix, so its scale counts. With m = 2 0 0 2 100 700, a move
    // of 5, 10 leads to 110, 720.
    m[4] += m[0] * tx + m[2] * ty;
    m[5] += m[1] * tx + m[3] * ty;
  }

  int op(const char *name, size_t n);
  int form(const char *name, size_t n);
  int run(const char *p, const char *end);
};

int Interp::op(const char *o, size_t n) {
  // The name is not terminated, so the length is compared as well.
  auto is = [&](const char *s) { return strlen(s) == n && memcmp(o, s, n) == 0; };
  int rc = 0;
  if (is("BT")) {
    sp = 0;
    TL = 0;
    if (runs_mode) {
      static const double id[6] = {1, 0, 0, 1, 0, 0};
      memcpy(m, id, sizeof m);
    } else {
      x = y = 0;
      // Forgetting the old position keeps the first move of this text object from being measured
      // against the previous one. Font, size and spacing stay in force.
      prev_known = false;
    }
  } else if (is("Tj") || is("TJ")) {
    // The string is already decoded, so only its placement is left to do. Both operators can share
    // this because array numbers were handled during scanning.
    if (runs_mode)
      rc = emit_run();
    else
      flush_pending();
  } else if (is("ET")) {
    if (runs_mode) {
      rc = emit_run();
    } else {
      flush_pending();
      out += '\n';
    }
  } else if (is("'") || is("\"")) {
    if (runs_mode) {
      // The move comes first because the pending string belongs to the next line; in text mode the
      // newline precedes the flush for the same reason.
      run_move_td(0, -TL);
      rc = emit_run();
    } else {
      out += '\n';
      flush_pending();
    }
  } else if (is("TL")) {
    TL = last(TL);
  } else if (is("Tc")) {
    Tc = last(Tc);
  } else if (is("Tw")) {
    Tw = last(Tw);
  } else if (is("Ts")) {
    Ts = last(Ts);
  } else if (is("Tz")) {
    Tz = last(Tz);
  } else if (is("Td") || is("TD") || is("Tm") || is("T*")) {
    const bool td = is("Td") || is("TD");
    if (runs_mode) {
      // Pending text still belongs to the old matrix and has to leave before it changes.
      if ((rc = emit_run()) != 0) return rc;
      if (td && sp >= 2) {
        run_move_td(stack[sp - 2], stack[sp - 1]);
        // TD also sets the leading: "0 -14 TD" makes TL 14, and a later T* moves down by 14 again.
        if (o[1] == 'D') TL = -stack[sp - 1];
      } else if (is("Tm") && sp >= 6) {
        // The last six operands are the matrix; anything pushed before them is ignored.
        memcpy(m, stack + sp - 6, sizeof m);
      } else if (is("T*")) {
        run_move_td(0, -TL);
      }
    } else {
      if (td && sp >= 2) {
        x += stack[sp - 2];
        y += stack[sp - 1];
        if (o[1] == 'D') TL = -stack[sp - 1];
      } else if (is("Tm") && sp >= 6) {
        // Text mode keeps only the translation part of the matrix, the last two operands.
        x = stack[sp - 2];
        y = stack[sp - 1];
      } else if (is("T*")) {
        y -= TL;
      }
      text_move();
    }
  }
  sp = 0;
  return rc;
}

int Interp::form(const char *name, size_t n) {
  // A refused form returns 0, so the page continues without it. The name limit leaves room for the
  // terminator in nm.
  if (!doc || n < 1 || n > 31 || depth >= 16) return 0;
  // A page's forms share one budget, so forms calling one another cannot
  // multiply the work without end.
  if (doc->form_calls >= MORVEK_PDF_MAX_FORM_CALLS || doc->form_bytes > MORVEK_PDF_MAX_STREAM) return 0;
  doc->form_calls++;
  char nm[32];
  memcpy(nm, name, n);
  nm[n] = '\0';
  char *ft = nullptr, *content = nullptr;
  size_t fl = 0, cl = 0;
  morvek_pdf_font_t *ff = nullptr;
  size_t fc = 0;
  if (morvek_pdf_find_form(doc, res_text, res_len, nm, &ft, &fl, &content, &cl, &ff, &fc) != 0) return 0;
  std::unique_ptr<char, morvek_pdf_free_t> ft_owner(ft), content_owner(content);
  // The size is added before the test, so the form that crosses the limit is dropped and the
  // raised total makes the check above refuse later ones.
  doc->form_bytes += cl;
  if (doc->form_bytes > MORVEK_PDF_MAX_STREAM) {
    morvek_pdf_free_fonts(ff, fc);
    return 0;
  }
  // A form without its own Resources looks up names in those of the stream that called it.
  const bool own = morvek_pdf_find_key(ft, ft + fl, "Resources") != nullptr;
  int rc;
  if (runs_mode) {
    morvek_pdf_run_t *sub = nullptr;
    size_t sc = 0;
    rc = morvek_pdf_interpret_runs(doc, own ? ft : res_text, own ? fl : res_len, content, cl, depth + 1, W, H, arena,
                                   ff, fc, rotation, &sub, &sc);
    // Entries are copied by value. Their text is in the arena, so freeing the inner array
    // afterwards does not affect them.
    for (size_t i = 0; rc == 0 && i < sc; i++)
      if (!push_run(sub[i])) rc = -12;
    free(sub);
  } else {
    char *sub = nullptr;
    rc = morvek_pdf_interpret_text(doc, own ? ft : res_text, own ? fl : res_len, content, cl, depth + 1, W, H, arena,
                                   ff, fc, rotation, raw, &sub);
    if (rc == 0) {
      // Text pending from before the form must come out ahead of the form's text.
      flush_pending();
      out += sub;
    }
  }
  // The fonts have no owning pointer, so both ways out after a successful lookup must free them.
  morvek_pdf_free_fonts(ff, fc);
  // A failing form contributes nothing, but memory and interrupts end the page.
  return (rc == -12 || rc == -4) ? rc : 0;
}

int Interp::run(const char *p, const char *end) {
  // Every branch must either advance p or return, otherwise the loop would not end on malformed
  // input.
  while (p < end) {
    if (morvek_intr_check()) return -4;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (is_num_start(c)) {
      double v;
      if (read_number(p, end, &v)) {
        // When the stack is full, further numbers are read but dropped, so the first eight stay.
        if (sp < 8) stack[sp++] = v;
      } else {
        p++;
      }
      continue;
    }
    if (c == '(' || (c == '<' && !(p + 1 < end && p[1] == '<'))) {
      p = read_string(p, end);
      continue;
    }
    // Array numbers go to the spacing test rather than the operand stack. An array without a
    // closing bracket extends to the end of the stream.
    if (c == '[') {
      p++;
      while (p < end && *p != ']') {
        const unsigned char d = static_cast<unsigned char>(*p);
        if (d == '(' || (d == '<' && !(p + 1 < end && p[1] == '<'))) {
          p = read_string(p, end);
        } else if (is_num_start(d)) {
          double v;
          if (read_number(p, end, &v))
            tj_number(v);
          else
            p++;
        } else {
          p++;
        }
      }
      if (p < end) p++;
      continue;
    }
    // Do and Tf are handled here because their operand is a name, which the operand stack cannot
    // hold.
    if (c == '/') {
      const char *nb = ++p;
      while (p < end && !morvek_pdf_is_space(static_cast<unsigned char>(*p)) && *p != '(' && *p != '/' && *p != '<')
        p++;
      const size_t nl = static_cast<size_t>(p - nb);
      const char *q = p;
      if (q < end && morvek_pdf_is_space(static_cast<unsigned char>(*q))) {
        q = morvek_pdf_skip_space(q, end);
        // The byte after the operator must not be a letter or digit, so a longer word starting
        // with these letters does not match.
        if (end - q >= 2 && q[0] == 'D' && q[1] == 'o' && (q + 2 == end || !is_alnum(static_cast<unsigned char>(q[2])))) {
          p = q + 2;
          sp = 0;
          if (int rc = form(nb, nl); rc != 0) return rc;
          continue;
        }
        // r looks ahead while p stays just after the name. If no Tf follows, the number is scanned
        // again as an ordinary operand.
        const char *r = q;
        double size = 0;
        bool have_size = false;
        if (r < end && is_num_start(static_cast<unsigned char>(*r))) {
          have_size = read_number(r, end, &size);
          if (!have_size) r = q;
          r = morvek_pdf_skip_space(r, end);
        }
        if (end - r >= 2 && r[0] == 'T' && r[1] == 'f' && (r + 2 == end || !is_alnum(static_cast<unsigned char>(r[2])))) {
          // An unknown font name leaves the previous font in use.
          if (nl >= 1 && nl <= 31 && fonts) {
            for (size_t i = 0; i < font_count; i++)
              if (strlen(fonts[i].name) == nl && memcmp(fonts[i].name, nb, nl) == 0) {
                font = &fonts[i];
                break;
              }
          }
          // Text mode ignores sizes of zero or less because its break limits depend on the size;
          // run mode records whatever is given.
          if (have_size && (runs_mode || size > 0)) fs = size;
          sp = 0;
          p = r + 2;
        }
      }
      continue;
    }
    // Operators: two letters, or one quote byte.
    if (c == '\'' || c == '"') {
      if (int rc = op(p, 1); rc != 0) return rc;
      p++;
      continue;
    }
    if (end - p >= 2 && (c == 'B' || c == 'E' || c == 'T') &&
        (p + 2 == end || !is_alnum(static_cast<unsigned char>(p[2])))) {
      static const char *const s_ops[] = {"BT", "ET", "Tj", "TJ", "Td", "TD", "Tm", "T*",
                                          "TL", "Tc", "Tw", "Ts", "Tz"};
      bool hit = false;
      for (const char *s : s_ops)
        if (p[0] == s[0] && p[1] == s[1]) {
          hit = true;
          break;
        }
      if (hit) {
        if (int rc = op(p, 2); rc != 0) return rc;
        p += 2;
        continue;
      }
    }
    // A letter of an operator not handled here discards its operands: in "0 0 10 20 re" the four
    // numbers are gone at the r, so a later Td cannot pick them up.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) sp = 0;
    p++;
  }
  // Strings that no operator had placed by the end of the stream are still delivered.
  if (runs_mode) return emit_run();
  flush_pending();
  return 0;
}

}  // namespace

int morvek_pdf_interpret_runs(morvek_pdf_doc_t *doc, const char *text, size_t len, const char *content,
                              size_t content_len, int depth, double w, double h, morvek_arena_t *arena,
                              const morvek_pdf_font_t *fonts, size_t font_count, int32_t rotation,
                              morvek_pdf_run_t **runs, size_t *count) {
  *runs = nullptr;
  *count = 0;
  // Only the page itself resets the form budget. Nested calls arrive with a greater depth and
  // continue counting.
  if (doc && depth == 0) {
    doc->form_calls = 0;
    doc->form_bytes = 0;
  }
  Interp in(doc, text, len, depth, w, h, arena, fonts, font_count, rotation, true, false);
  // Runs carry a size of 12 until a Tf sets another.
  in.fs = 12;
  int rc;
  try {
    // Null content is an empty stream, giving no runs and success.
    rc = content ? in.run(content, content + content_len) : 0;
  } catch (const std::bad_alloc &) {
    // The string buffers can throw while growing; the exception is turned into the same code as
    // other failed allocations and does not reach the caller.
    rc = -12;
  }
  if (rc != 0) {
    // On failure the partial array is freed here; on success it passes to the caller, who releases
    // it with free.
    free(in.runs);
    return rc;
  }
  *runs = in.runs;
  *count = in.run_count;
  return 0;
}

int morvek_pdf_interpret_text(morvek_pdf_doc_t *doc, const char *text, size_t len, const char *content,
                              size_t content_len, int depth, double w, double h, morvek_arena_t *arena,
                              const morvek_pdf_font_t *fonts, size_t font_count, int32_t rotation, bool raw,
                              char **out) {
  *out = nullptr;
  // As in run mode, the budget starts over at the page level only.
  if (doc && depth == 0) {
    doc->form_calls = 0;
    doc->form_bytes = 0;
  }
  Interp in(doc, text, len, depth, w, h, arena, fonts, font_count, rotation, false, raw);
  int rc;
  try {
    rc = content ? in.run(content, content + content_len) : 0;
  } catch (const std::bad_alloc &) {
    rc = -12;
  }
  if (rc != 0) return rc;
  // The result is copied into the arena because the working string ends with this call. Null
  // content gives an empty string, whereas an error leaves the output null.
  char *res = morvek_arena_strndup(arena, in.out.data(), in.out.size());
  if (!res) return -12;
  *out = res;
  return 0;
}

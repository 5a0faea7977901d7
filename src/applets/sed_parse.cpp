// sed's script parser: the whole script is compiled once into a tree of
// command records before any input is read. It stops at the first error and
// never runs anything of the script.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "applets/sed.h"
#include "applets/applet.h"
#include "runtime/term/term.h"

namespace {

void perr(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void perr(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  morvek_applet_vmsg(MORVEK_APPLET_TERM, "morvek sed", fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

struct Parser {
  const char *p;
  const char *end;
  int extended;
  morvek_arena_t *arena;
  std::vector<const morvek_sed_cmd_t *> wfiles;  // the commands that opened a write file

  bool at_end() const { return p >= end; }
  void skip_blanks() {
    while (!at_end() && (*p == ' ' || *p == '\t')) p++;
  }

  // The control byte that "\n", "\t", "\r", "\f", "\v" or "\a" stands for
  // in an expression (the matcher would read them as plain letters, so
  // s/\r$// would strip an "r"); 0 for any other letter.
  static char control_escape(char c) {
    switch (c) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case 'f': return '\f';
      case 'v': return '\v';
      case 'a': return '\a';
      default: return 0;
    }
  }

  // Copies a bracket expression whole, from its "[": the delimiter inside it
  // is an ordinary character (s/[^/]*$//), a "]" right after "[" or "[^" is
  // a member, and so are [:class:], [=x=] and [.x.]. A backslash there is a
  // member too, but for the control escapes above. False when the script
  // ends inside it.
  bool read_bracket(std::string *out) {
    out->push_back(*p++);
    if (!at_end() && *p == '^') out->push_back(*p++);
    if (!at_end() && *p == ']') out->push_back(*p++);
    while (!at_end() && *p != ']' && *p != '\n') {
      if (*p == '[' && p + 1 < end && (p[1] == ':' || p[1] == '=' || p[1] == '.')) {
        const char kind = p[1];
        const char *close = p + 2;
        while (close + 1 < end && !(close[0] == kind && close[1] == ']') && *close != '\n') close++;
        if (close + 1 < end && close[0] == kind && close[1] == ']') {
          out->append(p, static_cast<size_t>(close + 2 - p));
          p = close + 2;
          continue;
        }
      }
      if (*p == '\\' && p + 1 < end && control_escape(p[1])) {
        out->push_back(control_escape(p[1]));
        p += 2;
        continue;
      }
      out->push_back(*p++);
    }
    if (at_end() || *p != ']') return false;
    out->push_back(*p++);
    return true;
  }

  // Reads an expression up to the unescaped delimiter. A backslash before
  // the delimiter leaves the delimiter itself, an ordinary character ("\|"
  // with "|" is a bar, "\t" with "t" a letter t); the control escapes
  // become their bytes; any other escape is kept as written.
  bool read_re(char delim, std::string *out) {
    out->clear();
    while (!at_end() && *p != delim) {
      if (*p == '[') {
        if (!read_bracket(out)) return false;
        continue;
      }
      if (*p == '\\' && p + 1 < end) {
        if (p[1] == delim) out->push_back(delim);
        else if (char ctl = control_escape(p[1])) out->push_back(ctl);
        else out->append(p, 2);
        p += 2;
        continue;
      }
      out->push_back(*p++);
    }
    if (at_end()) return false;
    p++;  // the delimiter
    return true;
  }

  // Compiles a non-empty expression text. Message on failure.
  morvek_regex_t *compile(const std::string &t, bool icase) {
    morvek_regex_options_t o{extended != 0, icase, false, false};
    morvek_regex_t *re = nullptr;
    const char *why = nullptr;
    if (morvek_regex_compile_list(&re, arena, t.c_str(), &o, &why) != 0) {
      perr("invalid regex '%s': %s", t.c_str(), why ? why : "");
      return nullptr;
    }
    return re;
  }

  bool number(long *v) {
    if (at_end() || *p < '0' || *p > '9') return false;
    long n = 0;
    while (!at_end() && *p >= '0' && *p <= '9') {
      if (n < 100000000000L) n = n * 10 + (*p - '0');
      p++;
    }
    *v = n;
    return true;
  }

  int address(morvek_sed_addr_t *a) {
    memset(a, 0, sizeof *a);
    if (*p == '$') {
      p++;
      a->type = MORVEK_SED_ADDR_LAST;
      return 0;
    }
    if (*p >= '0' && *p <= '9') {
      number(&a->value);
      a->type = MORVEK_SED_ADDR_LINE;
      if (!at_end() && *p == '~') {
        p++;
        long s = 0;
        if (!number(&s)) s = 0;
        if (s == 0) {
          perr("step cannot be zero");
          return -1;
        }
        a->type = MORVEK_SED_ADDR_STEP;
        a->step = s;
      }
      return 0;
    }
    char delim;
    if (*p == '/') {
      delim = '/';
      p++;
    } else if (*p == '\\' && p + 1 < end) {
      delim = p[1];
      p += 2;
    } else {
      return -1;
    }
    std::string text;
    if (!read_re(delim, &text)) return -1;
    a->type = MORVEK_SED_ADDR_REGEX;
    if (text.empty()) return 0;  // "//" is the last expression applied while running
    a->re = compile(text, false);
    return a->re ? 0 : -1;
  }

  char *dup(const std::string &s) {
    char *d = static_cast<char *>(morvek_arena_alloc(arena, s.size() + 1));
    if (d) {
      memcpy(d, s.data(), s.size());
      d[s.size()] = '\0';
    }
    return d;
  }

  // a, i, c text. After "a\" the text starts on the next line, or right
  // after the backslash with its leading blanks; after a bare "a", at its
  // first non-blank. A backslash and a newline continue the text on the next
  // line; the escapes of y give their bytes; a backslash before any other
  // character leaves that character.
  void text(morvek_sed_cmd_t *c) {
    const bool backslash = !at_end() && *p == '\\';
    if (backslash) p++;
    if (!at_end() && *p == '\n') p++;
    else if (!backslash) skip_blanks();
    std::string t;
    while (!at_end() && *p != '\n') {
      if (*p == '\\' && p + 1 < end) {
        const char e = p[1];
        p += 2;
        if (e == 'o') {
          int v = 0, k = 0;
          while (k < 3 && !at_end() && *p >= '0' && *p <= '7') v = v * 8 + (*p++ - '0'), k++;
          t.push_back(k ? static_cast<char>(v) : 'o');
        } else if (char ctl = control_escape(e)) {
          t.push_back(ctl);
        } else {
          t.push_back(e);  // a newline among them
        }
        continue;
      }
      t.push_back(*p++);
    }
    c->text = dup(t);
    c->text_len = t.size();
  }

  // A file name or a label: from the first non-blank to a blank, ";" or a
  // newline; a label also ends at "}" (/x/{:a;n;ba}).
  std::string word(bool label = false) {
    skip_blanks();
    std::string w;
    while (!at_end() && *p != ' ' && *p != '\t' && *p != ';' && *p != '\n' && !(label && *p == '}'))
      w.push_back(*p++);
    return w;
  }

  bool wfile(morvek_sed_cmd_t *c, const char *fail_text) {
    std::string name = word();
    c->text = dup(name);
    // The program's own output streams: a second stream on the same
    // descriptor would write over what the first one wrote.
    if (name == "/dev/stdout" || name == "/dev/stderr") {
      c->stream = name == "/dev/stdout" ? stdout : stderr;
      return true;
    }
    // Every w, W and s///w naming one file writes to one stream, opened (and
    // so truncated) once; the first command that named it closes it.
    for (const morvek_sed_cmd_t *o : wfiles)
      if (o->text && name == o->text) {
        c->stream = o->stream;
        return true;
      }
    c->stream = fopen(name.c_str(), "we");
    if (c->stream) {
      c->owns_stream = 1;
      wfiles.push_back(c);
    }
    if (!c->stream) {
      if (fail_text) perr("%s", fail_text);
      else perr("cannot open %s for writing", name.c_str());
      return false;
    }
    return true;
  }

  // y/src/dst/ with its escapes.
  bool ystring(char delim, std::string *out, const char *unterminated) {
    out->clear();
    while (!at_end() && *p != delim) {
      if (*p == '\\' && p + 1 < end) {
        char d = p[1];
        p += 2;
        switch (d) {
          case 'a': out->push_back('\a'); break;
          case 'f': out->push_back('\f'); break;
          case 'n': out->push_back('\n'); break;
          case 'r': out->push_back('\r'); break;
          case 't': out->push_back('\t'); break;
          case 'v': out->push_back('\v'); break;
          case 'o': {
            int v = 0, k = 0;
            while (k < 3 && !at_end() && *p >= '0' && *p <= '7') v = v * 8 + (*p++ - '0'), k++;
            if (k == 0) {
              perr("invalid octal escape in y command");
              return false;
            }
            out->push_back(static_cast<char>(v));
            break;
          }
          default: out->push_back(d);
        }
        continue;
      }
      out->push_back(*p++);
    }
    if (at_end()) {
      perr("%s", unterminated);
      return false;
    }
    p++;
    return true;
  }

  bool subst(morvek_sed_cmd_t *c) {
    if (at_end()) return false;  // no delimiter: status 1 without a message
    char delim = *p++;
    std::string re_text;
    if (!read_re(delim, &re_text)) {
      perr("unterminated s command");
      return false;
    }
    std::string repl;
    // An escaped letter or digit used as the delimiter is that character
    // itself, not an escape ("\r" with delimiter r is an r).
    const bool alnum_delim = (delim >= 'a' && delim <= 'z') || (delim >= 'A' && delim <= 'Z') ||
                             (delim >= '0' && delim <= '9');
    while (!at_end() && *p != delim) {
      if (*p == '\\' && p + 1 < end && alnum_delim && p[1] == delim) {
        repl.push_back(delim);
        p += 2;
        continue;
      }
      if (*p == '\\' && p + 1 < end) {
        repl.append(p, 2);
        p += 2;
        continue;
      }
      repl.push_back(*p++);
    }
    if (at_end()) {
      perr("unterminated s command (replacement)");
      return false;
    }
    p++;
    c->repl = dup(repl);
    c->repl_len = repl.size();
    // Flags, with blanks between and after them, end at ";" or a newline,
    // at a "}" that closes the block, or at a "#" comment.
    while (!at_end() && *p != '\n' && *p != ';' && *p != '}' && *p != '#') {
      char f = *p;
      if (f == ' ' || f == '\t') {
      } else if (f == 'g') c->global = 1;
      else if (f == 'p') c->print = 1;
      else if (f == 'I' || f == 'i') c->icase = 1;
      else if (f == 'M' || f == 'm') {
      } else if (f == 'e') c->eval = 1;
      else if (f >= '0' && f <= '9') {
        long n = 0;
        number(&n);
        c->occurrence = n > 1000000000L ? 1000000000 : static_cast<int>(n);
        continue;
      } else if (f == 'w') {
        p++;
        if (!wfile(c, "cannot open write file")) return false;
        break;
      } else {
        perr("unknown s/// flag '%c'", f);
        return false;
      }
      p++;
    }
    if (re_text.empty()) return true;  // "s//": the last expression applied while running
    const std::string &used = re_text;
    c->re = compile(re_text, c->icase != 0);
    if (!c->re) return false;
    c->pattern = dup(used);
    // Plain bytes (no operator in either syntax) can be found with memmem.
    const char *special = extended ? "\\.[]*^$+?(){}|" : "\\.[]*^$";
    c->literal = !c->icase && used.find_first_of(special) == std::string::npos &&
                 used.find('\0') == std::string::npos;
    return true;
  }

  // Addresses parsed for a command that never made it into the program
  // (a later error): their expressions are freed here, since the release
  // walk only sees commands.
  static int drop_addrs(morvek_sed_addr_t *a1, morvek_sed_addr_t *a2) {
    for (morvek_sed_addr_t *a : {a1, a2}) {
      if (a && a->re) {
        morvek_regex_free(a->re);
        a->re = nullptr;
      }
    }
    return -1;
  }

  int parse(morvek_sed_cmd_t **program) {
    morvek_sed_cmd_t *stack[257];
    morvek_sed_cmd_t *head = nullptr, *tail = nullptr;
    int depth = 0;
    // The list being filled: top level, or the innermost block's children.
    auto append = [&](morvek_sed_cmd_t *c) {
      if (depth == 0) {
        if (tail) tail->next = c;
        else head = c;
        tail = c;
        *program = head;  // so a failed parse can still be released
      } else {
        morvek_sed_cmd_t *b = stack[depth - 1];
        if (b->last_child) b->last_child->next = c;
        else b->first_child = c;
        b->last_child = c;
      }
    };
    *program = nullptr;
    while (true) {
      while (!at_end() && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == ';')) p++;
      if (at_end()) break;
      if (*p == '#') {
        while (!at_end() && *p != '\n') p++;
        continue;
      }
      morvek_sed_addr_t *a1 = nullptr, *a2 = nullptr;
      if ((*p >= '0' && *p <= '9') || *p == '$' || *p == '/' || *p == '\\') {
        a1 = static_cast<morvek_sed_addr_t *>(morvek_arena_calloc(arena, sizeof *a1));
        if (!a1) return drop_addrs(a1, a2);
        if (address(a1) != 0) {
          perr("invalid address");
          return drop_addrs(a1, a2);
        }
        if (!at_end() && *p == ',') {
          p++;
          a2 = static_cast<morvek_sed_addr_t *>(morvek_arena_calloc(arena, sizeof *a2));
          if (!a2) return drop_addrs(a1, a2);
          if (!at_end() && *p == '+') {
            p++;
            if (!number(&a2->value)) {
              perr("invalid address");
              return drop_addrs(a1, a2);
            }
            a2->type = MORVEK_SED_ADDR_PLUS;
          } else if (at_end() || address(a2) != 0) {
            perr("invalid address");
            return drop_addrs(a1, a2);
          }
        }
        skip_blanks();
      }
      int negate = 0;
      while (!at_end() && *p == '!') {
        negate = !negate;
        p++;
        skip_blanks();
      }
      if (at_end()) {
        perr("missing command");
        return drop_addrs(a1, a2);
      }
      char ch = *p++;
      if (ch == '}') {
        if (depth == 0) {
          perr("unmatched }");
          return drop_addrs(a1, a2);
        }
        drop_addrs(a1, a2);  // addresses on "}" select nothing
        depth--;
        goto after;
      }
      {
        auto *c = static_cast<morvek_sed_cmd_t *>(morvek_arena_calloc(arena, sizeof(morvek_sed_cmd_t)));
        if (!c) return drop_addrs(a1, a2);
        c->a1 = a1;
        c->a2 = a2;
        if (a1 && !a2) a1->negate = negate;
        else c->negate = negate;
        static const char s_chars[] = "{sdp=nNaicywrRWbt:qQgGhHxlDPTzFe";
        static const int s_kinds[] = {
            MORVEK_SED_BLOCK, MORVEK_SED_S, MORVEK_SED_D, MORVEK_SED_P, MORVEK_SED_EQ, MORVEK_SED_N,
            MORVEK_SED_NN, MORVEK_SED_A, MORVEK_SED_I, MORVEK_SED_C, MORVEK_SED_Y, MORVEK_SED_W,
            MORVEK_SED_R, MORVEK_SED_RR, MORVEK_SED_WW, MORVEK_SED_B, MORVEK_SED_T, MORVEK_SED_LABEL,
            MORVEK_SED_Q, MORVEK_SED_QQ, MORVEK_SED_G, MORVEK_SED_GG, MORVEK_SED_H, MORVEK_SED_HH,
            MORVEK_SED_X, MORVEK_SED_L, MORVEK_SED_DD, MORVEK_SED_PP, MORVEK_SED_TT, MORVEK_SED_Z,
            MORVEK_SED_F, MORVEK_SED_E};
        const char *k = ch ? strchr(s_chars, ch) : nullptr;
        if (!k) {
          perr("unknown command");
          return drop_addrs(a1, a2);
        }
        c->kind = s_kinds[k - s_chars];
        append(c);
        switch (c->kind) {
          case MORVEK_SED_BLOCK:
            if (depth >= 256) {
              perr("too many nested groups");
              return -1;
            }
            stack[depth++] = c;
            continue;  // its children follow at once
          case MORVEK_SED_S:
            if (!subst(c)) return -1;
            break;
          case MORVEK_SED_A:
          case MORVEK_SED_I:
          case MORVEK_SED_C:
            text(c);
            break;
          case MORVEK_SED_Y: {
            if (at_end()) {
              perr("unterminated y command");
              return -1;
            }
            char delim = *p++;
            std::string src, dst;
            if (!ystring(delim, &src, "unterminated y command (source)")) return -1;
            if (!ystring(delim, &dst, "unterminated y command (dest)")) return -1;
            if (src.size() != dst.size()) {
              perr("y command source and dest lengths differ");
              return -1;
            }
            for (int i = 0; i < 256; i++) c->ymap[i] = static_cast<unsigned char>(i);
            for (size_t i = 0; i < src.size(); i++)
              c->ymap[static_cast<unsigned char>(src[i])] = static_cast<unsigned char>(dst[i]);
            break;
          }
          case MORVEK_SED_W:
          case MORVEK_SED_WW:
            if (!wfile(c, nullptr)) return -1;
            break;
          case MORVEK_SED_R:
          case MORVEK_SED_RR: {
            std::string w = word();
            c->text = dup(w);
            break;
          }
          case MORVEK_SED_B:
          case MORVEK_SED_T:
          case MORVEK_SED_TT:
          case MORVEK_SED_LABEL: {
            std::string w = word(true);
            if (c->kind == MORVEK_SED_LABEL && w.empty()) {
              perr("empty label");
              return -1;
            }
            c->text = w.empty() ? nullptr : dup(w);
            break;
          }
          case MORVEK_SED_Q:
          case MORVEK_SED_QQ: {
            long n = 0;
            if (number(&n)) c->exit_code = static_cast<int>(n & 0x7fffffff);
            break;
          }
          case MORVEK_SED_E: {
            skip_blanks();
            std::string t;
            while (!at_end() && *p != '\n') t.push_back(*p++);
            c->text = dup(t);
            c->text_len = t.size();
            break;
          }
          default:
            break;
        }
      }
    after:
      skip_blanks();
      if (!at_end() && *p == ';') p++;
      skip_blanks();
      if (!at_end() && *p == '\n') p++;
    }
    if (depth > 0) {
      perr("unclosed {");
      return -1;
    }
    *program = head;
    return 0;
  }
};

void release_list(morvek_sed_cmd_t *c) {
  for (; c; c = c->next) {
    if (c->stream && c->owns_stream) fclose(c->stream);
    c->stream = nullptr;
    morvek_regex_free(c->re);
    c->re = nullptr;
    if (c->a1) {
      morvek_regex_free(c->a1->re);
      c->a1->re = nullptr;
    }
    if (c->a2) {
      morvek_regex_free(c->a2->re);
      c->a2->re = nullptr;
    }
    release_list(c->first_child);
  }
}

}  // namespace

void morvek_sed_append_script(std::string *buffer, const char *text, size_t length) {
  buffer->append(text, length);
  buffer->push_back('\n');
}

int morvek_sed_parse(const char *script, size_t length, int extended, morvek_arena_t *arena,
                     morvek_sed_cmd_t **program) {
  Parser ps{script, script + length, extended, arena, {}};
  int rc = ps.parse(program);
  return rc;
}

void morvek_sed_release(morvek_sed_cmd_t *program) { release_list(program); }

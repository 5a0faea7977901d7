// Wildcard matcher: "*" spans any bytes ("/" excepted with PATHNAME), "?" one
// byte, "[...]" a set, "\" escapes. It must never allocate, never recurse and
// never take more than pattern length times text length steps.
#include "runtime/text/wildmatch.h"

#include <string.h>

namespace {

// Matches the one pattern element at p (never "*" or the end) against the
// text byte c. Returns the element's length in the pattern when it matches,
// 0 when it does not.
size_t match_element(const char *p, char c, int flags) {
  const bool pathname = flags & MORVEK_WILDMATCH_PATHNAME;
  switch (*p) {
    case '?':
      if (c == '\0' || (pathname && c == '/')) return 0;
      return 1;
    case '[': {
      if (c == '\0') return 0;
      const char *q = p + 1;
      bool negate = false;
      if (*q == '!' || *q == '^') {
        negate = true;
        q++;
      }
      bool member = false;
      bool first = true;
      // A "]" right at the start is a member, not the end of the set.
      while (*q != '\0' && (first || *q != ']')) {
        first = false;
        if (q[1] == '-' && q[2] != ']' && q[2] != '\0') {
          // Ranges compare as signed bytes, so 0x80-0xFF sort below 0x00.
          signed char lo = static_cast<signed char>(q[0]);
          signed char hi = static_cast<signed char>(q[2]);
          signed char x = static_cast<signed char>(c);
          if (lo <= x && x <= hi) member = true;
          q += 3;
        } else {
          if (*q == c) member = true;
          q++;
        }
      }
      if (*q == '\0') return c == '[' ? 1 : 0;  // unclosed: a literal "["
      if (pathname && c == '/') return 0;
      if (member == negate) return 0;
      return static_cast<size_t>(q + 1 - p);
    }
    case '\\':
      if (!(flags & MORVEK_WILDMATCH_NOESCAPE)) {
        if (p[1] == '\0') return 0;  // a trailing backslash matches nothing
        return p[1] == c ? 2 : 0;
      }
      [[fallthrough]];
    default:
      return *p == c ? 1 : 0;
  }
}

}  // namespace

// Every element but "*" matches exactly one byte, so only the latest star
// ever needs to take one more byte: an earlier star could only shift what the
// latest one already spans. With PATHNAME the text's "/" bytes pair off with
// the pattern's literal "/" elements in order, so once the latest star meets a
// "/" no earlier choice can help either. This keeps the walk iterative and
// within pattern length times text length steps.
int morvek_wildmatch_match(const char *pattern, const char *text, int flags) {
  if (!pattern || !text) return MORVEK_WILDMATCH_NOMATCH;
  const bool pathname = flags & MORVEK_WILDMATCH_PATHNAME;
  const char *p = pattern;
  const char *t = text;
  const char *star_p = nullptr;  // pattern just after the latest run of stars
  const char *star_t = nullptr;  // where the rest is tried after that star
  for (;;) {
    if (*p == '*') {
      while (*p == '*') p++;
      if (*p == '\0') {
        if (pathname && strchr(t, '/')) return MORVEK_WILDMATCH_NOMATCH;
        return MORVEK_WILDMATCH_MATCH;
      }
      star_p = p;
      star_t = t;
      continue;
    }
    if (*p == '\0') {
      if (*t == '\0') return MORVEK_WILDMATCH_MATCH;
    } else if (size_t n = match_element(p, *t, flags)) {
      p += n;
      t++;
      continue;
    }
    // Mismatch: let the latest star take one more byte, or give up.
    if (!star_p || *star_t == '\0' || (pathname && *star_t == '/')) return MORVEK_WILDMATCH_NOMATCH;
    star_t++;
    p = star_p;
    t = star_t;
  }
}

// Shell-style wildcard matching on bytes ("*", "?", bracket sets, backslash
// escapes), case-sensitive: the one matcher behind permission rules, path and
// host lists and the include/exclude options. It never allocates or recurses.
#pragma once

// A backslash is an ordinary character.
#define MORVEK_WILDMATCH_NOESCAPE 1
// A "/" in the text is matched only by a literal "/" in the pattern, never by
// "?", "*" or a bracket expression.
#define MORVEK_WILDMATCH_PATHNAME 2

#define MORVEK_WILDMATCH_MATCH 0
#define MORVEK_WILDMATCH_NOMATCH 1

// MORVEK_WILDMATCH_MATCH (0) when the whole text matches the pattern, else
// MORVEK_WILDMATCH_NOMATCH (1), also for a NULL pattern or text.
// Runs in time proportional to pattern length times text length.
int morvek_wildmatch_match(const char *pattern, const char *text, int flags);

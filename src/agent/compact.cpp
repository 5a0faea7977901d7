// Compaction operations. Each prefix replacement puts exactly one summary
// message (the capsule in front) at index 0, never leaves a tool result
// without the assistant message that called it, and changes nothing when it
// fails. Every cut lands on a UTF-8 character boundary.
#include "agent/compact.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "agent/conversation_internal.h"
#include "agent/task_state.h"
#include "runtime/text/utf8.h"

namespace {

// Used when a caller passes a keep budget of 0, which therefore cannot mean "keep nothing".
constexpr size_t kDefaultKeep = 40000;
const char s_elided[] = "[earlier conversation elided]";

size_t len_or_0(const char *s) { return s ? strlen(s) : 0; }

// Weight of a message for keep budgets: its texts' bytes over 4, always 4.
size_t weight(const morvek_conv_message_t &m) {
  // The bytes are added up before the division, so short texts count together: two of 3 bytes
  // weigh 1, while one alone weighs 0. A part's url counts in full, so inline data makes a message
  // heavy.
  size_t n = m.content_len + m.reasoning_len;
  for (size_t j = 0; j < m.part_count; j++) {
    const morvek_api_content_part_t &p = m.parts[j];
    n += len_or_0(p.text) + len_or_0(p.url) + len_or_0(p.detail) + len_or_0(p.file_id) + len_or_0(p.audio_format);
  }
  return n / 4;
}

// The first kept index: messages from the end are kept while their weights
// fit `keep`; the split moves back over tool results so the kept part starts
// with the assistant message that called them. 0 means everything fits (or
// the walk back reached the first message).
size_t keep_split(const morvek_conv_t *c, size_t keep) {
  // With weights 10, 20, 30 and a budget of 50, the last two messages add up to exactly 50 and
  // stay; the first brings the sum to 60, so the split is 1.
  size_t sum = 0, k = 0;
  for (size_t i = c->count; i-- > 0;) {
    sum += weight(c->messages[i]);
    if (sum > keep) {
      // If the last message alone exceeds the budget, k equals count and nothing is kept. The loop
      // below tests k against count first, because there is no message at that index.
      k = i + 1;
      break;
    }
  }
  while (k > 0 && k < c->count && c->messages[k].role == MORVEK_CONV_ROLE_TOOL) k--;
  return k;
}

// Moves a boundary back so the part from it on never starts with a tool
// result whose call would be summarised away.
size_t pair_boundary(const morvek_conv_t *c, size_t b) {
  while (b > 0 && b < c->count && c->messages[b].role == MORVEK_CONV_ROLE_TOOL) b--;
  // A boundary equal to count is returned as it is: the kept part is then empty and holds no
  // result to separate from its call.
  return b;
}

// Replaces messages [0, k) by the summary message (capsule in front). 0, or
// -1403 with nothing changed.
int replace_prefix(morvek_conv_t *c, size_t k, const char *summary) {
  // Built before the history is touched, so running out of memory here changes nothing. On success
  // the text is handed to the new message.
  char *text = morvek_conv_summary_with_capsule(c, summary);
  if (!text) return MORVEK_CONV_ERR_NOMEM;
  // Only an insertion needs an extra slot. With k above 0 the summary reuses the slot of a
  // replaced message, so that path needs no room.
  if (k == 0 && morvek_conv_reserve(c) != 0) {
    free(text);
    return MORVEK_CONV_ERR_NOMEM;
  }
  morvek_conv_message_t m = morvek_conv_user_message(text);
  if (k == 0) {
    morvek_conv_insert_at(c, 0, m);
  } else {
    // One replaced message is left in place to be overwritten. With k = 3 of 5 messages, two are
    // dropped, the third is released and its slot takes the summary, and the history ends with 3
    // messages.
    morvek_conv_drop_prefix(c, k - 1);
    morvek_conv_message_release(&c->messages[0]);
    c->messages[0] = m;
  }
  c->compaction_count++;
  return 0;
}

// Works from the list of touched files alone and reads no message text. The goal is a fixed phrase
// that morvek_compact_check_summary recognises as a placeholder, so this text is not reported as
// usable there.
std::string deterministic_summary(const morvek_conv_t *c) {
  std::string s = "## Compaction Summary\n\n### Current Goal\nContinue the previous task.\n\n";
  bool heading = false;
  for (size_t i = 0; i < c->touched_count && s.size() < 4032; i++) {
    const morvek_conv_touched_file_t &f = c->touched[i];
    if (!f.modified && !f.read) continue;
    // The heading is written with the first file that qualifies, so a list without one leaves no
    // empty section.
    if (!heading) {
      s += "### Active Files\n";
      heading = true;
    }
    char line[1100];
    snprintf(line, sizeof line, "- %s (%s%s%s)\n", f.path, f.modified ? "modified" : "",
             f.modified && f.read ? ", " : "", f.read ? "read" : "");
    // The list ends at the first entry that would pass 4095 bytes, so no entry is cut in half at
    // that limit.
    if (s.size() + strlen(line) > 4095) break;
    s += line;
  }
  if (s.size() <= 4063) s += "\n### Next Action\nContinue the previous task.\n";
  return s;
}

const char *kind_name(uint32_t type) {
  return type == MORVEK_API_PART_IMAGE ? "image" : type == MORVEK_API_PART_AUDIO ? "audio" : "document";
}

// Text and file_id parts are left out: morvek_compact_strip_parts must not replace them.
bool is_media(uint32_t type) {
  return type == MORVEK_API_PART_IMAGE || type == MORVEK_API_PART_FILE_DATA || type == MORVEK_API_PART_AUDIO;
}

}  // namespace

int morvek_compact_apply_summary(morvek_conv_t *c, const char *summary, size_t keep_tokens) {
  if (!c || c->count == 0) return 0;
  // Declared outside the try block because summary may point into it until replace_prefix has made
  // its own text.
  std::string built;
  if (!summary || !*summary) {
    try {
      built = deterministic_summary(c);
      summary = built.c_str();
    } catch (...) {
      // Building the summary can run out of memory; the constant needs no allocation, so
      // compaction can still go on.
      summary = s_elided;
    }
  }
  // When everything fits, k is 0 and no message is removed: the summary is inserted in front and
  // the history grows by one.
  size_t k = keep_split(c, keep_tokens ? keep_tokens : kDefaultKeep);
  return replace_prefix(c, k, summary);
}

char *morvek_compact_render_zone(const morvek_conv_t *c, size_t start, size_t end, int pct) {
  std::string out;
  try {
    if (!c || start >= end) {
      out = "[no messages in this zone]";
    } else {
      const size_t n = end - start;
      // Retained count, rounded down but at least 1: 35 percent of 10 messages is 3, and of 2
      // messages it is 0.7, raised to 1. The next line keeps a percentage above 100 from asking
      // for more messages than the zone has.
      size_t keep = static_cast<size_t>(pct) * n > 99 ? static_cast<size_t>(pct) * n / 100 : 1;
      if (keep > n) keep = n;
      out.reserve(8192);
      char head[128];
      snprintf(head, sizeof head, "[Earlier conversation - %zu of %zu messages retained]\n\n", keep, n);
      out += head;
      for (size_t k = 1; k <= keep; k++) {
        // An interrupt returns null just as a failed allocation does, and
        // morvek_compact_three_zone then reports it as out of memory with the history unchanged.
        if (morvek_intr_check()) return nullptr;
        // Spreads the picks evenly over the zone: 3 out of 10 takes offsets 0, 3 and 6. Since keep
        // is at most n, no message is picked twice, and the first one is always included.
        const morvek_conv_message_t &m = c->messages[start + (k - 1) * n / keep];
        bool other = false;
        for (size_t j = 0; j < m.part_count; j++) {
          const morvek_api_content_part_t &p = m.parts[j];
          if (p.type == MORVEK_API_PART_FILE_ID && p.file_id) {
            out += "[file_id: ";
            out += p.file_id;
            out += "]\n";
          } else if (p.type == MORVEK_API_PART_TEXT && p.text) {
            out += "[transcription] ";
            out += p.text;
            out += "\n";
          } else {
            // Parts that cannot be rendered as text are remembered here and mentioned after the
            // message's content.
            other = true;
          }
        }
        const char *content = m.content && *m.content ? m.content : "[no content]";
        char num[64];
        snprintf(num, sizeof num, "[Message %zu/%zu] ", k, keep);
        out += num;
        out += content;
        if (other) {
          char att[64];
          snprintf(att, sizeof att, " [attachment: %zu part(s)]", m.part_count);
          out += att;
        }
        out += "\n\n";
      }
    }
  } catch (...) {
    return nullptr;
  }
  // The result is a heap copy that the caller frees.
  return morvek_conv_strndup(out.data(), out.size());
}

int morvek_compact_three_zone(morvek_conv_t *c, const morvek_zone_overrides_t *o) {
  if (!c) return 0;
  const int32_t r = c->recent_zone_turns, mz = c->middle_zone_turns;
  // With both zones off there is nothing to divide, so the summary works with a single token
  // budget instead.
  if (r == 0 && mz == 0)
    return morvek_compact_apply_summary(c, nullptr, o && o->keep_tokens > 0 ? static_cast<size_t>(o->keep_tokens) : 0);
  const size_t n = c->count;
  // Both zone sizes count back from the end, and the middle one includes the recent one. With 100
  // messages, 10 recent and 40 middle, b is 90 and old_end 60: [0, 60) is old, [60, 90) middle and
  // [90, 100) stays. A recent size of 0 keeps nothing, and one of n or more keeps everything.
  size_t b = r == 0 ? n : static_cast<size_t>(r) >= n ? 0 : n - static_cast<size_t>(r);
  // The kept part must not start with a tool result whose call is summarised.
  b = pair_boundary(c, b);
  // Capped at b, which may have moved back over tool results, so the old zone never reaches into
  // the kept part. A middle size no larger than the recent one leaves the middle zone empty.
  size_t old_end = static_cast<size_t>(mz) >= n ? 0 : std::min(n - static_cast<size_t>(mz), b);
  // Settings say how much to remove, while the renderer wants how much to retain: a compression of
  // 60 becomes 40, and 100 or more becomes 1. The override wins over the conversation's own value.
  // The defaults are already retention figures and are returned as they are.
  auto retention = [&](int32_t over, int32_t own, int def) {
    int32_t v = over > 0 ? over : own > 0 ? own : 0;
    if (v <= 0) return def;
    int pct = 100 - v;
    return pct < 1 ? 1 : pct;
  };
  const int high = retention(o ? o->high_compression : 0, c->high_compression, 35);
  const int medium = retention(o ? o->medium_compression : 0, c->medium_compression, 75);
  char *old_text = nullptr, *mid_text = nullptr;
  // Both zones are rendered before the history changes. An empty zone leaves its text null, which
  // drops its section below.
  if (old_end > 0 && !(old_text = morvek_compact_render_zone(c, 0, old_end, high))) return MORVEK_CONV_ERR_NOMEM;
  if (old_end < b && !(mid_text = morvek_compact_render_zone(c, old_end, b, medium))) {
    free(old_text);
    return MORVEK_CONV_ERR_NOMEM;
  }
  std::string s;
  int rc;
  try {
    s.reserve(16384);
    s = "## Compaction Summary\n\n### Current Goal\nContinue the previous task.\n\n";
    if (old_text) s += std::string("### Earlier Conversation (Old Zone)\n") + old_text + "\n\n";
    if (mid_text) s += std::string("### Recent Conversation (Middle Zone)\n") + mid_text + "\n\n";
    s += "### Next Action\nContinue with the most recent context below.\n";
    rc = replace_prefix(c, b, s.c_str());
  } catch (...) {
    // The exception stops here so that both rendered texts are still freed below.
    rc = MORVEK_CONV_ERR_NOMEM;
  }
  free(old_text);
  free(mid_text);
  return rc;
}

int morvek_compact_llm_summary(morvek_conv_t *c, size_t keep_tokens, morvek_compact_summarize_fn summarize,
                               void *user_data) {
  if (!c || c->count == 0) return 0;
  // Without a summarizer the built-in summary takes its place under the same keep budget.
  if (!summarize) return morvek_compact_apply_summary(c, nullptr, keep_tokens);
  size_t k = keep_split(c, keep_tokens ? keep_tokens : kDefaultKeep);
  if (k == 0) {
    // Everything fits: still summarise at least the first message, and never
    // leave the kept part starting with a tool result.
    k = 1;
    while (k < c->count && c->messages[k].role == MORVEK_CONV_ROLE_TOOL) k++;
  }
  // Holds the exported messages and what the callback allocates from it. It lives until the
  // function returns, by which time replace_prefix has built its own heap text.
  morvek_arena_ptr arena(morvek_arena_new(0));
  if (!arena) return MORVEK_CONV_ERR_NO_COMPACTION;
  auto *msgs = static_cast<morvek_api_message_t *>(morvek_arena_calloc(arena.get(), k * sizeof(morvek_api_message_t)));
  if (!msgs) return MORVEK_CONV_ERR_NO_COMPACTION;
  for (size_t i = 0; i < k; i++) {
    const morvek_conv_message_t &m = c->messages[i];
    morvek_api_message_t &e = msgs[i];
    if (!morvek_conv_export_message(m, arena.get(), false, &e)) return MORVEK_CONV_ERR_NO_COMPACTION;
    // Parts are described in words and appended to the exported content, so the summarizer learns
    // of an attachment without receiving its data.
    if (m.part_count) {
      char notes[1024];
      size_t nl = 0;
      notes[0] = '\0';
      for (size_t j = 0; j < m.part_count; j++) {
        const morvek_api_content_part_t &p = m.parts[j];
        int w = 0;
        if (p.type == MORVEK_API_PART_TEXT) {
          if (p.text) w = snprintf(notes + nl, sizeof notes - nl, "\n[text part: %s]", p.text);
        } else if (p.type == MORVEK_API_PART_FILE_ID) {
          if (p.file_id) w = snprintf(notes + nl, sizeof notes - nl, "\n[file_id: %s]", p.file_id);
        } else {
          w = snprintf(notes + nl, sizeof notes - nl, "\n[%s attachment: %s, omitted during summarization]",
                       kind_name(p.type), p.audio_format ? p.audio_format : "unknown");
        }
        // snprintf returns the length it wanted, which may exceed the room left, so nl is held at
        // 1023. Later notes then find room for the terminator alone and add nothing.
        if (w > 0) nl = std::min(nl + static_cast<size_t>(w), sizeof notes - 1);
      }
      // The buffer's end may have split a character; the partial one is dropped here.
      notes[morvek_utf8_floor(notes, nl, nl)] = '\0';
      size_t cl = strlen(m.content);
      char *joined = static_cast<char *>(morvek_arena_alloc(arena.get(), cl + strlen(notes) + 1));
      // If this allocation fails, the message is still sent, without its notes.
      if (joined) {
        memcpy(joined, m.content, cl);
        strcpy(joined + cl, notes);
        e.content = joined;
      }
    }
  }
  const char *summary = nullptr;
  // k was computed before this call, so the callback must leave the conversation's messages as
  // they are.
  int rc = summarize(msgs, k, arena.get(), &summary, user_data);
  // An error, a null or an empty summary all end here with the history untouched, so the caller
  // can try another kind of compaction.
  if (rc < 0 || !summary || !*summary) return MORVEK_CONV_ERR_NO_COMPACTION;
  return replace_prefix(c, k, summary);
}

int morvek_compact_elide_all(morvek_conv_t *c, const char *text) {
  if (!c || c->count == 0) return 0;
  // The replacement is made first: a failure leaves the history as it was.
  char *body = morvek_conv_summary_with_capsule(c, text && *text ? text : s_elided);
  if (!body) return MORVEK_CONV_ERR_NOMEM;
  // Nothing below can fail. count was at least 1, so the array already has the slot that takes the
  // summary, and no reserve is needed.
  morvek_conv_truncate(c, 0);
  c->messages[0] = morvek_conv_user_message(body);
  c->count = 1;
  c->compaction_count++;
  return 0;
}

int morvek_compact_strip_parts(morvek_conv_t *c, size_t keep) {
  if (!c) return 0;
  size_t users = 0;
  for (size_t i = 0; i < c->count; i++) users += c->messages[i].role == MORVEK_CONV_ROLE_USER;
  int replaced = 0;
  size_t number = 0;
  for (size_t i = 0; i < c->count; i++) {
    morvek_conv_message_t &m = c->messages[i];
    if (m.role != MORVEK_CONV_ROLE_USER || m.part_count == 0) continue;
    if (number++ + keep >= users) continue;
    for (size_t j = 0; j < m.part_count; j++) {
      morvek_api_content_part_t &p = m.parts[j];
      // Parts with inline data qualify; one that refers to its media by an ordinary URL is kept.
      if (!is_media(p.type) || !p.url || strncmp(p.url, "data:", 5) != 0) continue;
      char note[256];
      snprintf(note, sizeof note, "[%s attachment (%s) omitted during compaction]", kind_name(p.type),
               p.audio_format ? p.audio_format : "unknown");
      // The new text is allocated before the old strings are freed, so a failure leaves the part
      // whole. The note was formatted earlier because it reads audio_format, which is freed below.
      char *text = morvek_conv_strdup(note);
      if (!text) continue;  // left as it was
      free(const_cast<char *>(p.text));
      free(const_cast<char *>(p.url));
      free(const_cast<char *>(p.detail));
      free(const_cast<char *>(p.file_id));
      free(const_cast<char *>(p.audio_format));
      // Clears the freed pointers, so a later release of this message does not free them again.
      p = {};
      p.type = MORVEK_API_PART_TEXT;
      p.text = text;
      replaced++;
    }
  }
  return replaced;
}

int morvek_compact_truncate_tool_results(morvek_conv_t *c, size_t max_bytes) {
  if (!c) return 0;
  static const char mark[] = "[truncated]";
  int cut = 0;
  for (size_t i = 0; i < c->count; i++) {
    morvek_conv_message_t &m = c->messages[i];
    if (m.role != MORVEK_CONV_ROLE_TOOL) continue;
    size_t len = m.content_len;
    // A result that already contains the mark is skipped, so repeated runs do not cut it again.
    // That matters because the mark comes on top of the limit: 500 bytes cut to 100 end up as 111,
    // still over it.
    if (len <= max_bytes || strstr(m.content, mark)) continue;
    size_t keep = morvek_utf8_floor(m.content, len, max_bytes);
    char *text = static_cast<char *>(malloc(keep + sizeof mark));
    if (!text) continue;
    memcpy(text, m.content, keep);
    // Copies the terminator along with the mark; content_len below leaves it out.
    memcpy(text + keep, mark, sizeof mark);
    free(m.content);
    m.content = text;
    m.content_len = keep + sizeof mark - 1;
    cut++;
  }
  return cut;
}

// Accepts a summary at the very start of the text or one behind a capsule, the two shapes a
// compacted first message can take. A heading quoted further down in other text does not count.
bool morvek_compact_is_summary(const char *text) {
  if (!text) return false;
  if (strncmp(text, "## Compaction Summary", 21) == 0) return true;
  return strncmp(text, "[Task State Capsule]", 20) == 0 && strstr(text, "## Compaction Summary");
}

char *morvek_compact_find_summary(const morvek_api_message_t *messages, size_t count, morvek_arena_t *arena) {
  if (!messages || !arena) return nullptr;
  for (size_t i = 0; i < count; i++) {
    const char *t = messages[i].content;
    if (!morvek_compact_is_summary(t)) continue;
    // The first match wins. Its copy is cut to the size limit on a character boundary and belongs
    // to the arena.
    size_t n = morvek_utf8_floor(t, strlen(t), MORVEK_CONV_SUMMARY_MAX);
    return morvek_arena_strndup(arena, t, n);
  }
  return nullptr;
}

int morvek_compact_check_summary(const char *text, morvek_summary_check_t *out) {
  if (!out) return -22;
  *out = {};
  // A return of 0 means that the check ran, not that the summary is good; a null text leaves every
  // flag at 0.
  if (!text) return 0;
  auto has = [&](std::initializer_list<const char *> keys) {
    for (const char *k : keys)
      if (strstr(text, k)) return true;
    return false;
  };
  out->has_objective = has({"**Objective**", "### Objective", "**Current Goal**", "### Current Goal"});
  out->has_next_action = has({"**Next Action**", "### Next Action"});
  out->has_key_decisions = has({"**Key Decisions**", "### Key Decisions"});
  out->has_files = has({"**Files Modified**", "### Files Modified", "### Active Files"});
  // Decisions and files are reported but not required.
  out->usable = out->has_objective && out->has_next_action;
  if (!out->usable) return 0;
  const char *capsule_goal = strstr(text, "- Objective: ");
  const char *summary_at = strstr(text, "## Compaction Summary");
  // An objective in the capsule in front of the summary already tells what to do, so a placeholder
  // goal in the summary does no harm and usable stays set.
  if (capsule_goal && (!summary_at || capsule_goal < summary_at)) return 0;
  // Returns the earliest place at which one of the keys occurs, regardless of their order in the
  // list.
  auto first = [&](std::initializer_list<const char *> keys) {
    const char *best = nullptr;
    for (const char *k : keys) {
      const char *p = strstr(text, k);
      if (p && (!best || p < best)) best = p;
    }
    return best;
  };
  const char *goal = first({"### Current Goal", "### Objective", "**Objective**"});
  const char *next = first({"### Next Action", "**Next Action**"});
  // The search runs from the goal to the end of the text, so a stock phrase in a later section
  // counts too. The built-in summary, whose goal is "Continue the previous task.", ends as not
  // usable.
  if (goal && next && goal < next &&
      (strstr(goal, "Continue the previous task") || strstr(goal, "Continue with the most recent context")))
    out->usable = 0;
  return 0;
}

char *morvek_compact_continue_message(const morvek_conv_t *c, const char *in_progress, const char *next_action,
                                      const char *active_files, morvek_arena_t *arena) {
  if (!arena) return nullptr;
  std::string body;
  bool overflow = false;
  // Every piece passes a 256-byte scratch buffer; one that does not fit is left out.
  auto piece = [&](const char *fmt, const char *value) {
    char scratch[256];
    // With a null value fmt is plain text and goes through "%s", so a percent sign in it would not
    // be read as a format.
    int n = value ? snprintf(scratch, sizeof scratch, fmt, value) : snprintf(scratch, sizeof scratch, "%s", fmt);
    if (n < 0 || static_cast<size_t>(n) >= sizeof scratch || body.size() + static_cast<size_t>(n) >= 2048) {
      overflow = true;
      return;
    }
    body.append(scratch, static_cast<size_t>(n));
  };
  std::string files;
  // Null asks for the list from the conversation, while an empty string suppresses the line. files
  // is declared outside because active_files points into it.
  if (!active_files && c) {
    for (size_t i = 0; i < c->touched_count; i++) {
      const morvek_conv_touched_file_t &f = c->touched[i];
      if (!f.modified && !f.read) continue;
      std::string add = (files.empty() ? " " : ", ") + std::string(f.path);
      if (files.size() + add.size() > 1600) {
        files += "...";
        break;
      }
      files += add;
    }
    active_files = files.c_str();
  }
  piece("[Session compacted. The summary above contains the full conversation history. Continue the previous task.\n",
        nullptr);
  piece("Current state:\n", nullptr);
  if (c) {
    char *capsule = morvek_task_state_render(c);
    if (capsule) {
      // The capsule bypasses piece, since it may be longer than the scratch buffer. It is added
      // whole or not at all.
      if (body.size() + strlen(capsule) < 2048)
        body += capsule;
      else
        overflow = true;
      free(capsule);
    }
  }
  if (active_files && *active_files) piece("  - Active files: %s\n", active_files);
  if (in_progress && *in_progress) piece("  - In progress: %s\n", in_progress);
  if (next_action && *next_action) piece("  - Next action: %s\n", next_action);
  // This notice and the closing line are appended without the 2048 limit, so they are present
  // however full the body is.
  if (overflow)
    body += "[morvek-truncated: kind=output captured=2048 total=unknown hint=\"continue message truncated\"]\n";
  body += "\nProceed with the task as before.]";
  return morvek_arena_strndup(arena, body.data(), body.size());
}

// ---- Settings, counters and the stored summary ---------------------------------------

void morvek_conv_set_recent_zone_turns(morvek_conv_t *c, int32_t n) {
  // Negative counts become 0, which turns the zone off.
  if (c) c->recent_zone_turns = n < 0 ? 0 : n;
}
int32_t morvek_conv_recent_zone_turns(const morvek_conv_t *c) { return c ? c->recent_zone_turns : 0; }
void morvek_conv_set_middle_zone_turns(morvek_conv_t *c, int32_t n) {
  if (c) c->middle_zone_turns = n < 0 ? 0 : n;
}
int32_t morvek_conv_middle_zone_turns(const morvek_conv_t *c) { return c ? c->middle_zone_turns : 0; }
void morvek_conv_set_zone_compression(morvek_conv_t *c, int32_t medium, int32_t high) {
  if (!c) return;
  // The range is 0 to 99. A 0 selects the default in morvek_compact_three_zone, and 99 retains 1
  // percent.
  c->medium_compression = medium < 0 ? 0 : medium > 99 ? 99 : medium;
  c->high_compression = high < 0 ? 0 : high > 99 ? 99 : high;
}
int32_t morvek_conv_medium_compression(const morvek_conv_t *c) { return c ? c->medium_compression : 0; }
int32_t morvek_conv_high_compression(const morvek_conv_t *c) { return c ? c->high_compression : 0; }
int32_t morvek_conv_compaction_count(const morvek_conv_t *c) { return c ? c->compaction_count : 0; }

// The array belongs to the conversation; callers must not free it.
const morvek_conv_touched_file_t *morvek_conv_touched_files(const morvek_conv_t *c, size_t *count) {
  if (count) *count = c ? c->touched_count : 0;
  return c ? c->touched : nullptr;
}
void morvek_conv_clear_touched_files(morvek_conv_t *c) {
  if (c) c->touched_count = 0;
}

int morvek_conv_store_summary(morvek_conv_t *c, const char *text, int32_t tokens) {
  if (!c || !text) return -22;
  size_t n = morvek_utf8_floor(text, strlen(text), MORVEK_CONV_SUMMARY_MAX);
  // Copied before the old summary is freed, so a failure keeps the old one, and text may even
  // point into it.
  char *copy = morvek_conv_strndup(text, n);
  if (!copy) return MORVEK_CONV_ERR_NOMEM;
  free(c->stored_summary);
  c->stored_summary = copy;
  c->stored_summary_len = n;
  c->stored_summary_valid = 1;
  c->stored_summary_tokens = tokens;
  // Records how many messages the history had when the summary was stored.
  c->stored_summary_count = c->count;
  return 0;
}

const char *morvek_conv_stored_summary(const morvek_conv_t *c, int32_t *tokens) {
  // The token count is given as 0 whenever no valid summary is stored, so an old figure does not
  // leak out after a clear.
  bool ok = c && c->stored_summary_valid && c->stored_summary;
  if (tokens) *tokens = ok ? c->stored_summary_tokens : 0;
  return ok ? c->stored_summary : nullptr;
}

void morvek_conv_clear_stored_summary(morvek_conv_t *c) {
  if (!c) return;
  free(c->stored_summary);
  c->stored_summary = nullptr;
  c->stored_summary_len = 0;
  c->stored_summary_valid = 0;
  c->stored_summary_count = 0;
}

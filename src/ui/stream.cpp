// Stream renderer: answer and reasoning chunks printed as they arrive, inline
// emphasis styled on the fly with its state kept across chunks, and one redraw
// of the answer when it closes holding a table. Model text can never move the
// cursor or set a title: only colour sequences pass.
#include <string.h>

#include <string>

#include "runtime/term/term.h"
#include "ui/markdown.h"
#include "ui/render.h"
#include "ui/ui_text.h"

// Each chunk is appended to the last block of the render state, drawn, and then measured, so the
// stored text and the row counts stay in step for a later redraw. An answer first ends open
// reasoning and reasoning first closes an open answer, which leaves at most the last block open.
// On a terminal the chunk goes through the inline span rules; elsewhere it is written raw, and
// text that may be a table waits in the block. Closing an answer settles what is pending: held
// text, half-read markers, the table layout and the final newline.
static bool alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Runs a byte-by-byte state machine whose state lives in the block, so a marker or escape sequence
// split between two chunks is still recognised. Output is gathered in one string and written once
// at the end. With bold_base set, leaving a span puts bold back, because the text around it is
// bold.
void morvek_ui_write_spans(morvek_ui_block_t *b, const char *text, size_t len, morvek_ui_state_t *st,
                           int to_stderr, int bold_base) {
  if (!b || !text || len == 0) return;
  std::string o;
  o.reserve(len + 16);
  const char *reset = morvek_term_style_reset(), *bold = morvek_term_style_bold();
  // A style reset clears every attribute, so the bold base has to be set again right after it.
  auto reset_bold = [&] {
    o += reset;
    o += bold;
  };
  size_t i = 0;
  while (i < len) {
    unsigned char c = (unsigned char)text[i];
    if (c == 0x1B && !b->esc) {
      b->esc = 1;
      b->esc_len = 0;
      i++;
      continue;
    }
    if (b->esc) {
      // An escape sequence, carried across chunks as the emphasis state is:
      // only a colour sequence is written, once its final byte has come; an
      // OSC (a title, a link) is dropped up to its BEL or ESC "\".
      i++;
      switch (b->esc) {
        case 1:
          // Any byte other than "[" or "]" ends the sequence here, and both it and the ESC are
          // dropped.
          if (c == '[') {
            b->esc = 2;
            static const char s_csi[] = "\033[";
            memcpy(b->esc_buf, s_csi, 2);
            b->esc_len = 2;
          } else {
            b->esc = c == ']' ? 3 : 0;
          }
          break;
        case 2:
          // Bytes 0x40 to 0x7E end a CSI. "\033[31m" is buffered up to the "1" and written whole
          // when "m" comes; "\033[2J" ends at "J" and leaves no output.
          if (c >= 0x40 && c <= 0x7E) {
            // A full buffer fails this size test too, so at most 31 buffered bytes plus the "m"
            // get through.
            if (c == 'm' && b->esc_len < sizeof b->esc_buf) {
              o.append(b->esc_buf, b->esc_len);
              o += 'm';
            }
            b->esc = 0;
          } else if (b->esc_len < sizeof b->esc_buf) {
            b->esc_buf[b->esc_len++] = (char)c;
          } else {
            b->esc_len = sizeof b->esc_buf + 1;  // too long to be a colour: dropped at its end
          }
          break;
        case 3:
          if (c == 0x07) b->esc = 0;
          else if (c == 0x1B) b->esc = 4;
          break;
        default:
          // After an ESC inside an OSC, a backslash ends it, another ESC keeps waiting for the
          // backslash, and any other byte returns to the OSC body.
          b->esc = c == '\\' ? 0 : c == 0x1B ? 4 : 3;
      }
      continue;
    }
    // Inside code only a backtick has a meaning; "*", "_" and "~" are copied as they are.
    if (b->in_code) {
      if (c == '`') {
        b->in_code = 0;
        if (bold_base) reset_bold();
        i++;
      } else {
        size_t n = c >= 0x80 ? morvek_ui_char_len(text + i, len - i) : 1;
        o.append(text + i, n);
        i += n;
      }
      continue;
    }
    // A lone "*" is held until the next byte decides, even if that byte opens the next chunk. For
    // "**x**" the first pair turns green on and the second returns to bold; for "a*b" the star is
    // written and "b" is then read again as ordinary text.
    if (b->pending_star) {
      b->pending_star = 0;
      if (c == '*') {
        if (b->emphasis) {
          b->emphasis = 0;
          reset_bold();
        } else {
          b->emphasis = 1;
          o += reset;
          o += "\033[32m";
        }
        i++;
        continue;
      }
      o += '*';
      continue;  // read c again
    }
    // Works like the held star: "~~" toggles strike-through, while a single "~" is written out
    // before the next byte is read again.
    if (b->pending_tilde) {
      b->pending_tilde = 0;
      if (c == '~') {
        b->strike = !b->strike;
        if (b->strike) o += "\033[9m";
        else reset_bold();
        i++;
        continue;
      }
      o += '~';
      continue;
    }
    if (c == '`') {
      b->in_code = 1;
      o += reset;
      o += "\033[36m";
      i++;
    } else if (c == '*') {
      b->pending_star = 1;
      i++;
    } else if (c == '~') {
      b->pending_tilde = 1;
      i++;
    } else if (c == '_') {
      // Underscores have no pending state: both neighbours are looked up in this chunk alone, so
      // one at the chunk's end is decided at once.
      bool prev_us = i > 0 && text[i - 1] == '_';
      if (i + 1 < len && text[i + 1] == '_') {
        b->emphasis = b->emphasis ? 0 : 1;
        if (bold_base) reset_bold();
        i += 2;
      } else if (i + 1 >= len) {
        // A "_" ending the chunk closes an open subdued span.
        if (b->emphasis == 2 && !prev_us) {
          b->emphasis = 0;
          if (bold_base) reset_bold();
        } else {
          o += '_';
        }
        i++;
      } else if (i > 0 && alnum((unsigned char)text[i - 1]) && alnum((unsigned char)text[i + 1])) {
        o += '_';
        i++;
      } else if (prev_us) {
        o += '_';
        i++;
      } else if (b->emphasis == 2) {
        b->emphasis = 0;
        if (bold_base) reset_bold();
        i++;
      } else if (b->emphasis == 1) {
        o += '_';
        i++;
      } else {
        // A subdued span opens only when a later "_" in the same chunk can close it; otherwise a
        // stray underscore would dim the text after it. In "an _odd_ case" the first underscore
        // finds the second and opens, and the second closes.
        bool closing = false;
        for (size_t j = i + 1; j < len; j++)
          if (text[j] == '_' && text[j - 1] != '_') {
            closing = true;
            break;
          }
        if (closing) {
          b->emphasis = 2;
          if (bold_base) {
            o += reset;
            o += morvek_term_style_dim();
          }
        } else {
          o += '_';
        }
        i++;
      }
    } else if (c >= 0x80) {
      size_t n = morvek_ui_char_len(text + i, len - i);
      o.append(text + i, n);
      i += n;
    } else {
      o += (char)c;
      i++;
    }
  }
  morvek_ui_write(st, to_stderr, o.data(), o.size());
}

// Adapter with the signature the Markdown renderer calls: the destination comes from the record,
// so the stream and flag arguments are ignored.
void morvek_ui_write_spans_rec(void *rec, const char *bytes, size_t len, FILE *, int) {
  auto *r = static_cast<morvek_ui_md_rec_t *>(rec);
  morvek_ui_write_spans(r->block, bytes, len, r->st, r->to_stderr, 1);
}

static morvek_ui_block_t *last(morvek_ui_state_t *st) {
  return st->count ? &st->blocks[st->count - 1] : nullptr;
}

// Measuring starts at the block's current column, so a chunk that continues a half-filled row adds
// only the rows it newly starts. Block and state grow by the same amount, which lets the close
// subtract one block from the total.
static void count(morvek_ui_state_t *st, morvek_ui_block_t *b, const char *t, size_t n) {
  int r = 0, c = 0;
  morvek_term_measure(t, n, morvek_ui_box_width(st), b->column, &r, &c);
  b->rows += r;
  b->column = c;
  st->rows_drawn += r;
  st->column = c;
}

// Must run before the new block is pushed, since it looks at the last block.
static void separator_after_result(morvek_ui_state_t *st) {
  morvek_ui_block_t *l = last(st);
  if (l && l->kind == MORVEK_UI_BLOCK_TOOL_RESULT) morvek_ui_separator(st);
}

// Reasoning has no closed flag; its trailing newline marks the end, so a repeated call adds no
// second newline. It returns at once for other kinds of block, which lets every answer chunk call
// it.
void morvek_ui_reasoning_end(morvek_ui_state_t *st) {
  if (!st) return;
  morvek_ui_block_t *b = last(st);
  if (!b || b->kind != MORVEK_UI_BLOCK_REASONING) return;
  if (st->tty) morvek_ui_write_str(st, 0, morvek_term_style_reset());
  if (b->len == 0 || b->text[b->len - 1] != '\n') {
    morvek_ui_write(st, 0, "\n", 1);
    morvek_ui_flush(st, 0);
    // The row is counted only if the newline was stored, so the counts match the block's text.
    if (morvek_ui_block_append(b, "\n", 1) == 0) {
      b->rows++;
      st->rows_drawn++;
    }
    b->column = 0;
    st->column = 0;
  }
}

void morvek_ui_reasoning_finish(morvek_ui_state_t *st) { morvek_ui_reasoning_end(st); }

// A single "|" is enough to hold text back, because a chunk may end before the row that makes it a
// table has arrived.
static bool holds_table(const char *t, size_t n) {
  return memchr(t, '|', n) != nullptr || morvek_markdown_has_table(t, n);
}

void morvek_ui_stream_text(morvek_ui_state_t *st, const char *text) {
  if (!st || !text || !*text) return;
  morvek_ui_reasoning_end(st);
  morvek_ui_block_t *b = last(st);
  // A closed answer is not reopened; later text starts a new block.
  if (!b || b->kind != MORVEK_UI_BLOCK_ANSWER || b->closed) {
    separator_after_result(st);
    b = morvek_ui_block_push(st, MORVEK_UI_BLOCK_ANSWER);
    if (!b) return;
    if (st->tty) morvek_ui_write_str(st, 0, morvek_term_style_bold());
  }
  size_t n = strlen(text), before = b->len;
  // Text is stored before it is drawn: if storing fails, the chunk is not shown either, so the
  // screen holds nothing a redraw would lack.
  if (morvek_ui_block_append(b, text, n) != 0) return;
  if (st->tty) {
    // Only the new chunk is passed on, as the block carries the span state left by the previous
    // one.
    morvek_ui_write_spans(b, text, n, st, 0, 1);
  } else if (b->written == before) {
    // Text that may still become a table is held back until the close;
    // once something is held, everything after it waits too.
    if (!holds_table(b->text + b->written, b->len - b->written)) {
      morvek_ui_write(st, 0, b->text + b->written, b->len - b->written);
      b->written = b->len;
    }
  }
  if (st->tty) morvek_ui_flush_frame(st);
  else morvek_ui_flush(st, 0);
  count(st, b, text, n);
}

void morvek_ui_stream_reasoning(morvek_ui_state_t *st, const char *text) {
  if (!st || !text || !*text) return;
  morvek_ui_stream_close(st);
  morvek_ui_block_t *b = last(st);
  if (!b || b->kind != MORVEK_UI_BLOCK_REASONING) {
    separator_after_result(st);
    b = morvek_ui_block_push(st, MORVEK_UI_BLOCK_REASONING);
    if (!b) return;
    if (st->interactive) {
      static const char s_prefix[] = "◆ r: ";  // seven bytes
      // The prefix is 3 bytes for the diamond in UTF-8 plus 4 for " r: ". It is stored in the
      // block as well as written, so it is counted and redrawn with the text.
      if (morvek_ui_block_append(b, s_prefix, 7) == 0) {
        if (st->tty) {
          morvek_ui_write_str(st, 0, morvek_term_style_fg(5).text);
          morvek_ui_write(st, 0, s_prefix, 7);
          morvek_ui_write_str(st, 0, morvek_term_style_reset());
          morvek_ui_write_str(st, 0, morvek_term_style_dim());
        } else {
          morvek_ui_write(st, 0, s_prefix, 7);
        }
        count(st, b, s_prefix, 7);
      }
    }
  }
  size_t n = strlen(text);
  if (morvek_ui_block_append(b, text, n) != 0) return;
  morvek_ui_write(st, 0, text, n);
  if (st->tty) morvek_ui_flush_frame(st);
  else morvek_ui_flush(st, 0);
  count(st, b, text, n);
}

// Does nothing if the text already ends in a newline, so closing adds no blank row.
static void append_newline(morvek_ui_state_t *st, morvek_ui_block_t *b, bool write) {
  if (b->len && b->text[b->len - 1] == '\n') return;
  if (write) morvek_ui_write(st, 0, "\n", 1);
  if (morvek_ui_block_append(b, "\n", 1) == 0) {
    b->rows++;
    st->rows_drawn++;
  }
  b->column = 0;
  st->column = 0;
}

// Ends an open answer in one of three ways: off a terminal the held text is written, on a terminal
// a table that fits is drawn again in place, and anything else just gets its newline. Blocks
// already closed and other kinds are left alone, so repeated calls are harmless.
void morvek_ui_stream_close(morvek_ui_state_t *st) {
  if (!st) return;
  morvek_ui_block_t *b = last(st);
  if (!b || b->kind != MORVEK_UI_BLOCK_ANSWER || b->closed) return;
  if (!st->tty) {
    if (b->written < b->len) {
      const char *t = b->text + b->written;
      size_t n = b->len - b->written;
      // Held text is laid out as a table only if it begins a line. If "Intro " was already
      // written, its row has started, and the rest follows raw.
      bool at_line_start = b->written == 0 || b->text[b->written - 1] == '\n';
      if (at_line_start && morvek_markdown_has_table(t, n)) {
        morvek_ui_md_rec_t rec{st, b, 0};
        morvek_markdown_render(t, n, morvek_ui_box_width(st), stdout, 0, morvek_ui_md_write, nullptr, &rec,
                               nullptr, nullptr);
      } else {
        morvek_ui_write(st, 0, t, n);
      }
      b->written = b->len;
    }
    append_newline(st, b, true);
    // Set again after the newline, which append_newline has both stored and written.
    b->written = b->len;
    morvek_ui_flush(st, 0);
    b->closed = 1;
    return;
  }
  int W = morvek_ui_box_width(st);
  if (morvek_markdown_has_table(b->text, b->len)) {
    int r = 0, c = 0;
    // This pass has no stream and no writer; it only measures the rows and final column.
    morvek_markdown_render(b->text, b->len, W, nullptr, 0, nullptr, nullptr, nullptr, &r, &c);
    // A last row without a newline still takes up a row: r = 7 and c = 12 give 8.
    int rendered = r + (c > 0 ? 1 : 0);
    int h = morvek_term_height_of(st->term);
    if (h <= 0) h = 24;
    int usable = h - st->reserved_rows;
    // A table taller than the usable rows stays as it was streamed, since the cursor cannot go
    // back to rows that have scrolled away.
    if (rendered <= usable) {
      if (b->len == 0 || b->text[b->len - 1] != '\n') {
        if (morvek_ui_block_append(b, "\n", 1) != 0) goto plain;
        // Equal values mean the measure ended at column 0, so the added newline makes one more
        // row; otherwise it merely ends the row already counted.
        if (rendered == r) rendered++;
      }
      // The answer is drawn again from its first byte, so span state left by the stream must not
      // leak into it.
      b->emphasis = b->in_code = b->strike = b->pending_star = b->pending_tilde = 0;
      b->closed = 1;
      // Checks the whole turn with the old answer replaced. With 21 usable rows, 15 - 12 + 9 = 12
      // redraws everything, while 30 - 12 + 9 = 27 replaces just this block.
      if (st->rows_drawn - b->rows + rendered <= usable) {
        morvek_ui_redraw(st, W, 0);
      } else {
        // Streamed text goes to stdout and cursor moves to stderr, so both are flushed first;
        // otherwise late text would land after the move.
        morvek_ui_flush(st, 0);
        morvek_ui_flush(st, 1);
        if (st->sink) {
          if (st->sink->cursor_up) st->sink->cursor_up(st->sink->user_data, b->rows);
        } else {
          char buf[32];
          // Goes up to the block's first row and clears from there down. Zero rows need "\r"
          // instead, because terminals take a count of 0 as 1 and would move up a row.
          if (b->rows > 0) snprintf(buf, sizeof buf, "\033[%dF\033[J", b->rows);
          else snprintf(buf, sizeof buf, "\r\033[J");
          morvek_ui_write_str(st, 1, buf);
        }
        morvek_ui_flush(st, 1);
        // The old rows are taken off before the block is drawn again, and after the cursor move
        // that needed them.
        st->rows_drawn -= b->rows;
        b->rows = 0;
        if (!st->sink) morvek_term_sync_begin(stdout);
        morvek_ui_render_block(st, b, W);
        if (!st->sink) morvek_term_sync_end(stdout);
        morvek_ui_flush(st, 0);
      }
      return;
    }
  }
plain:
  // No further byte can complete a held "*" or "~", so it is written literally.
  if (b->pending_star) morvek_ui_write(st, 0, "*", 1);
  if (b->pending_tilde) morvek_ui_write(st, 0, "~", 1);
  b->pending_star = b->pending_tilde = 0;
  morvek_ui_write_str(st, 0, morvek_term_style_reset());
  append_newline(st, b, true);
  morvek_ui_flush(st, 0);
  b->closed = 1;
}

void morvek_ui_stream_finish(morvek_ui_state_t *st) {
  morvek_ui_stream_close(st);
  morvek_ui_reasoning_end(st);
}

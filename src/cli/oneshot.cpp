// One-shot mode: exactly one agent turn for a prompt from the command line
// or standard input, streamed to the terminal or collected into one JSON
// line. No hook of the REPL runs and nothing is saved. A prompt of any size
// arrives whole or is refused with a message; it is never cut.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "agent/agent.h"
#include "agent/agent_options.h"
#include "agent/conversation.h"
#include "agent/session.h"
#include "cli/repl.h"
#include "cli/repl_internal.h"
#include "net/api_models.h"
#include "runtime/core/arena.h"
#include "runtime/json/json.h"
#include "runtime/term/spinner.h"
#include "runtime/term/term.h"
#include "tools/framework/readreg.h"
#include "ui/render.h"
#include "ui/ui_ops.h"
#include "words/opts.h"

struct oneshot_collect_t {
  char *text;
  size_t length;
  size_t capacity;
  uint8_t truncated;
};

static int collect(const char *chunk, void *data) {
  auto *c = static_cast<oneshot_collect_t *>(data);
  if (!chunk || c->truncated) return 0;
  size_t n = strlen(chunk);
  size_t need = c->length + n + 1;
  if (need > c->capacity) {
    size_t cap = c->capacity ? c->capacity : 4096;
    while (cap < need) {
      if (cap > (SIZE_MAX >> 1)) {
        cap = need;
        break;
      }
      cap *= 2;
    }
    char *grown = static_cast<char *>(realloc(c->text, cap));
    if (!grown) {
      c->truncated = 1;
      fprintf(stderr, "[oneshot] JSON output truncated at %zu bytes (out of memory while accumulating response).\n",
              c->length);
      return 0;
    }
    c->text = grown;
    c->capacity = cap;
  }
  memcpy(c->text + c->length, chunk, n);
  c->length += n;
  c->text[c->length] = 0;
  return 0;
}

// Standard input to its end; 0, or 1 after a message.
static int read_stdin(char **out, size_t *len) {
  size_t cap = 65536, n = 0;
  char *buf = static_cast<char *>(malloc(cap));
  if (!buf) {
    fprintf(stderr, "[oneshot] stdin prompt rejected at %zu bytes: out of memory while reading stdin.\n", n);
    return 1;
  }
  for (;;) {
    if (n + 1 >= cap) {
      if (cap > (SIZE_MAX >> 1)) {
        free(buf);
        fputs("[oneshot] stdin prompt rejected: input exceeds addressable memory.\n", stderr);
        return 1;
      }
      char *g = static_cast<char *>(realloc(buf, cap * 2));
      if (!g) {
        free(buf);
        fprintf(stderr, "[oneshot] stdin prompt rejected at %zu bytes: out of memory while reading stdin.\n", n);
        return 1;
      }
      buf = g;
      cap *= 2;
    }
    ssize_t r = read(0, buf + n, cap - n - 1);
    if (r < 0) {
      if (errno == EINTR && !morvek_intr_check()) continue;
      int e = errno;
      free(buf);
      fprintf(stderr, "[oneshot] stdin read failed at %zu bytes: %s.\n", n, strerror(e));
      return 1;
    }
    if (r == 0) break;
    n += (size_t)r;
  }
  buf[n] = 0;
  *out = buf;
  *len = n;
  return 0;
}

// Turn callbacks that forward to a UI table (user data), shared with the REPL.
void morvek_repl_on_progress(uint64_t sent, uint64_t total, void *ud) {
  auto *ops = static_cast<morvek_ui_ops_t *>(ud);
  if (ops && ops->upload_progress) ops->upload_progress((size_t)sent, (size_t)total, ops->self);
}
int morvek_repl_on_round_limit(int rounds, void *ud) {
  auto *ops = static_cast<morvek_ui_ops_t *>(ud);
  return ops && ops->ask_round_limit ? ops->ask_round_limit(rounds, ops->self) : 0;
}
int morvek_repl_on_repeat(const char *name, int count, void *ud) {
  auto *ops = static_cast<morvek_ui_ops_t *>(ud);
  return ops && ops->ask_repeated_tool ? ops->ask_repeated_tool(name, count, ops->self) : 0;
}

int morvek_repl_oneshot(morvek_session_t *session, const morvek_cli_opts_t *cli, morvek_conv_t *conv,
                        const char *system_prompt, morvek_config_t *config, morvek_http_pool_t *pool) {
  if (session && conv) session->conversation = conv;
  if (!conv && session) conv = session->conversation;

  // The permission prompts read these; never published as the current REPL.
  morvek_repl_t ctx;
  memset((void *)&ctx, 0, sizeof ctx);
  ctx.session = session;
  ctx.conversation = conv;
  ctx.config = config;
  ctx.cli = cli;
  ctx.review = cli ? cli->review : 0;
  ctx.verbosity = cli ? (cli->verbose > 2 ? 2 : cli->verbose < 0 ? 0 : cli->verbose) : 0;
  morvek_repl_api_options(&ctx, pool);
  morvek_api_prefetch_model_info(&ctx.api);

  morvek_agent_options_t ao;
  void *readreg = nullptr;
  morvek_repl_fill_agent_options(&ao, &ctx, system_prompt, &readreg);
  ctx.agent_options = &ao;

  int tty = isatty(1) && isatty(2);
  morvek_ui_state_t *ui = morvek_ui_state_new();
  if (ui) {
    morvek_ui_set_tty(ui, tty);
    morvek_ui_set_interactive(ui, cli ? cli->interactive : 0);
    morvek_ui_set_quiet(ui, !cli || cli->verbose == 0);
  }
  ctx.ui_state = ui;
  bool dispatch_started = false;
  if (tty) {
    morvek_term_resize_dispatch_start();
    dispatch_started = true;
    morvek_keys_set_pump_hook(morvek_repl_pump_hook, &ctx);
  }

  int result = 0;
  char *prompt_buf = nullptr;
  const char *prompt = cli && cli->word ? cli->word : nullptr;
  size_t prompt_len = prompt ? strlen(prompt) : 0;
  if (!prompt) {
    if (isatty(0)) goto done;
    if (read_stdin(&prompt_buf, &prompt_len) != 0) {
      result = 1;
      goto done;
    }
    prompt = prompt_buf;
  }
  if (prompt_len == 0 || !conv) goto done;
  morvek_conv_add_user(conv, prompt);
  morvek_conv_mark_usage(conv);
  free(prompt_buf);
  prompt_buf = nullptr;

  {
    // A turn needs a session: a blank one stands in when none was given.
    morvek_session_t *blank = nullptr;
    morvek_session_t *s = session;
    if (!s) {
      blank = static_cast<morvek_session_t *>(calloc(1, sizeof *blank));
      s = blank;
    }
    if (s) s->conversation = conv;
    if (cli && cli->output == 1) {
      oneshot_collect_t col{};
      morvek_agent_callbacks_t cb{};
      cb.on_content = collect;
      cb.on_error = morvek_repl_oneshot_on_error;
      cb.user_data = &col;
      result = s ? morvek_agent_run_turn(s, &ao, &cb) : -12;
      morvek_arena_ptr scratch(morvek_arena_new(0));
      const char *line = nullptr;
      if (scratch) {
        morvek_json_writer_t *w = morvek_json_writer_new(scratch.get());
        if (w) {
          morvek_json_writer_begin_object(w);
          morvek_json_writer_key(w, "content");
          morvek_json_writer_string(w, col.text ? col.text : "");
          morvek_json_writer_key(w, "rc");
          morvek_json_writer_int(w, result);
          const char *et = result ? morvek_repl_error_text(result) : nullptr;
          if (et) {
            morvek_json_writer_key(w, "error");
            morvek_json_writer_string(w, et);
          }
          if (col.truncated) {
            morvek_json_writer_key(w, "truncated");
            morvek_json_writer_bool(w, true);
            morvek_json_writer_key(w, "truncated_bytes");
            morvek_json_writer_int(w, (int64_t)col.length);
          }
          morvek_json_writer_end_object(w);
          line = morvek_json_writer_finish(w);
          if (morvek_json_writer_error(w)) line = nullptr;
        }
      }
      printf("%s\n", line ? line : "{\"error\":\"oneshot_serialize_failed\"}");
      fflush(stdout);
      free(col.text);
    } else {
      morvek_ui_ops_t ops;
      morvek_ui_ops_init(&ops, ui);
      morvek_agent_callbacks_t cb{};
      cb.on_content = ops.assistant_text;
      cb.on_reasoning = ops.reasoning_text;
      cb.on_tool_start = morvek_repl_on_tool_start;
      cb.on_tool_result = morvek_repl_on_tool_result;
      cb.on_progress = morvek_repl_on_progress;
      cb.on_error = morvek_repl_on_error;
      cb.on_round_limit = morvek_repl_on_round_limit;
      cb.on_repeat = morvek_repl_on_repeat;
      cb.user_data = &ops;
      ao.ui_ops = &ops;
      ctx.ui_ops = &ops;
      morvek_ui_turn_begin(&ops);
      result = s ? morvek_agent_run_turn(s, &ao, &cb) : -12;
      morvek_ui_turn_end(&ops, nullptr);
      if (result == 0) {
        fputs("\n", stdout);
        fflush(stdout);
      }
      morvek_ui_ops_reset(&ops);
      ao.ui_ops = nullptr;
    }
    free(blank);
  }

done:
  free(prompt_buf);
  if (tty) morvek_keys_set_pump_hook(nullptr, nullptr);
  if (dispatch_started) morvek_term_resize_dispatch_stop();
  morvek_ui_state_free(ui);
  morvek_readreg_free(static_cast<morvek_readreg_t *>(readreg));
  return result;
}

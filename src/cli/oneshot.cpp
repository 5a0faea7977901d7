// One-shot mode: exactly one agent turn for a prompt from the command line
// or standard input, streamed to the terminal or collected into one JSON
// line. No hook of the REPL runs and nothing is saved. A prompt of any size
// arrives whole or is refused with a message; it is never cut.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "agent/agent.h"
#include "agent/agent_options.h"
#include "agent/conversation.h"
#include "agent/session.h"
#include "agent/session_store.h"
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

// Output road of a run whose standard output is not a terminal (a script
// reads it): only the final answer goes there. A round's text is held until
// the round shows whether it called tools; text of a round with tool calls,
// reasoning and every subagent's text go to standard error instead. Tool
// starts and results nest (a subagent's calls run inside the parent's), so
// the depth tells the parent's text from a child's.
struct oneshot_route_t {
  const morvek_agent_callbacks_t *inner;  // the callbacks it would have called
  oneshot_collect_t *json;                // JSON mode: the answer goes here
  std::string held;
  int depth = 0;
  bool err_open = false;  // what this road wrote to stderr ends mid-line
  bool err_reasoning = false;  // and it was reasoning
};

// Reasoning and answer text each start a line of their own on stderr.
static void err_text(oneshot_route_t *r, const char *text, size_t n, bool reasoning = false) {
  if (r->json || n == 0) return;
  if (r->err_open && r->err_reasoning != reasoning) morvek_term_write(stderr, "\n", 1);
  morvek_term_write(stderr, text, n);
  r->err_open = text[n - 1] != '\n';
  r->err_reasoning = reasoning;
}

static void end_err_line(oneshot_route_t *r) {
  if (!r->err_open) return;
  morvek_term_write(stderr, "\n", 1);
  r->err_open = false;
}

static void held_to_stderr(oneshot_route_t *r) {
  err_text(r, r->held.data(), r->held.size());
  end_err_line(r);
  r->held.clear();
}

static int route_content(const char *text, void *ud) {
  auto *r = static_cast<oneshot_route_t *>(ud);
  if (!text || !*text) return 0;
  if (r->depth > 0) err_text(r, text, strlen(text));
  else r->held += text;
  return 0;
}

static int route_reasoning(const char *text, void *ud) {
  auto *r = static_cast<oneshot_route_t *>(ud);
  if (text) err_text(r, text, strlen(text), true);
  return 0;
}

static int route_tool_start(const morvek_api_tool_call_t *call, void *ud) {
  auto *r = static_cast<oneshot_route_t *>(ud);
  if (r->depth == 0 && !r->held.empty()) held_to_stderr(r);
  end_err_line(r);
  r->depth++;
  const morvek_agent_callbacks_t *in = r->inner;
  return in && in->on_tool_start ? in->on_tool_start(call, in->user_data) : 0;
}

static void route_tool_result(const morvek_api_tool_call_t *call, const morvek_tool_result_t *result, void *ud) {
  auto *r = static_cast<oneshot_route_t *>(ud);
  if (r->depth > 0) r->depth--;
  end_err_line(r);
  const morvek_agent_callbacks_t *in = r->inner;
  if (in && in->on_tool_result) in->on_tool_result(call, result, in->user_data);
}

// The end of a reply: what its round held is an answer (no tool ran).
static void route_response_done(const char *, int, void *ud) {
  auto *r = static_cast<oneshot_route_t *>(ud);
  if (r->depth > 0 || r->held.empty()) return;
  end_err_line(r);
  if (r->json) {
    collect(r->held.c_str(), r->json);
  } else if (r->inner && r->inner->on_content) {
    r->inner->on_content(r->held.c_str(), r->inner->user_data);
  }
  r->held.clear();
}

static void route_error(int code, const char *text, void *ud) {
  auto *r = static_cast<oneshot_route_t *>(ud);
  end_err_line(r);
  if (r->inner && r->inner->on_error) r->inner->on_error(code, text, r->inner->user_data);
}

// The callbacks that put `inner`'s events on the road above.
static void route_callbacks(oneshot_route_t *r, const morvek_agent_callbacks_t *inner, morvek_agent_callbacks_t *out) {
  r->inner = inner;
  *out = *inner;
  out->on_content = route_content;
  out->on_reasoning = route_reasoning;
  out->on_tool_start = route_tool_start;
  out->on_tool_result = route_tool_result;
  out->on_response_done = route_response_done;
  out->on_error = route_error;
  out->user_data = r;
}

// Wrapped callbacks forward the rest with the inner user data.
static void route_progress(uint64_t sent, uint64_t total, void *ud) {
  auto *r = static_cast<oneshot_route_t *>(ud);
  if (r->inner && r->inner->on_progress) r->inner->on_progress(sent, total, r->inner->user_data);
}
static int route_round_limit(int rounds, void *ud) {
  auto *r = static_cast<oneshot_route_t *>(ud);
  return r->inner && r->inner->on_round_limit ? r->inner->on_round_limit(rounds, r->inner->user_data) : 0;
}
static int route_repeat(const char *name, int count, void *ud) {
  auto *r = static_cast<oneshot_route_t *>(ud);
  return r->inner && r->inner->on_repeat ? r->inner->on_repeat(name, count, r->inner->user_data) : 0;
}

// Runs the turn, through the road when standard output is not a terminal.
static int run_turn(morvek_session_t *s, const morvek_agent_options_t *ao, const morvek_agent_callbacks_t *cb,
                    oneshot_collect_t *json) {
  if (isatty(1)) return morvek_agent_run_turn(s, ao, cb);
  oneshot_route_t road;
  road.json = json;
  morvek_agent_callbacks_t routed;
  route_callbacks(&road, cb, &routed);
  if (cb->on_progress) routed.on_progress = route_progress;
  if (cb->on_round_limit) routed.on_round_limit = route_round_limit;
  if (cb->on_repeat) routed.on_repeat = route_repeat;
  routed.on_usage = nullptr;
  routed.on_suggestions = nullptr;
  int rc = morvek_agent_run_turn(s, ao, &routed);
  // A reply cut short by a failure is no answer: it stays readable on stderr.
  if (!road.held.empty()) held_to_stderr(&road);
  end_err_line(&road);
  return rc;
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

// The resumed session with this run's turn; a failed save says so.
static void save_resumed(const morvek_conv_t *conv, morvek_session_info_t *info, const morvek_repl_t *ctx) {
  if (info->created <= 0) info->created = (int64_t)time(nullptr);
  const char *model = ctx->api.model && *ctx->api.model ? ctx->api.model : ctx->config ? ctx->config->model : "";
  if (snprintf(info->model, sizeof info->model, "%s", model) >= (int)sizeof info->model)
    info->model[sizeof info->model - 1] = 0;
  memcpy(info->resume, info->id, sizeof info->resume);
  uint8_t shown = 0;
  morvek_repl_report_save(morvek_session_save(conv, info, nullptr), info->id, &shown);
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
  // --session: the stored session, under its lock, is the history this
  // prompt continues; one that cannot be had ends the run before anything
  // is sent.
  morvek_session_info_t resumed{};
  bool resuming = cli && cli->session && *cli->session;
  if (resuming) {
    morvek_conv_t *loaded = nullptr;
    int rc = morvek_repl_resume_session(cli->session, &loaded, &resumed);
    if (rc != 0) {
      fprintf(stderr, "Failed to load session '%s' (%d).\n", cli->session, rc);
      result = 1;
      goto done;
    }
    if (!resumed.id[0]) snprintf(resumed.id, sizeof resumed.id, "%s", cli->session);
    if (session) {
      morvek_conv_free(session->conversation);
      session->conversation = loaded;
      session->resumed = 1;
      memcpy(session->resumed_id, resumed.id, sizeof session->resumed_id);
      session->info = resumed;
    } else {
      morvek_conv_free(conv);
    }
    conv = loaded;
    ctx.conversation = conv;
  }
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
      result = s ? run_turn(s, &ao, &cb, &col) : -12;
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
      result = s ? run_turn(s, &ao, &cb, nullptr) : -12;
      morvek_ui_turn_end(&ops, nullptr);
      if (result == 0) {
        fputs("\n", stdout);
        fflush(stdout);
      }
      morvek_ui_ops_reset(&ops);
      ao.ui_ops = nullptr;
    }
    free(blank);
    if (resuming && result == 0) save_resumed(conv, &resumed, &ctx);
  }

done:
  free(prompt_buf);
  if (tty) morvek_keys_set_pump_hook(nullptr, nullptr);
  if (dispatch_started) morvek_term_resize_dispatch_stop();
  morvek_ui_state_free(ui);
  morvek_readreg_free(static_cast<morvek_readreg_t *>(readreg));
  return result;
}

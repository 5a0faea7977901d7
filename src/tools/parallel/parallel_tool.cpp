// The parallel tool: one command template over the model's input items,
// run by the parallel engine with the bash tool's safeguards. Every command
// the run would build is classified before anything runs, the jobs get the
// filtered child environment, the wrapper or sandbox and the deadline of the
// bash tool, and the job log and results folder pass the write checks.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "parallel/parallel.h"
#include "tools/families.h"
#include "tools/framework/policy.h"
#include "tools/framework/tool.h"
#include "tools/framework/toolout.h"
#include "tools/shell/shell.h"

namespace {

constexpr int kDeadlineMax = 600000;
constexpr int kPreviewMax = 20;
constexpr size_t kPreviewLine = 255;

const char kDescription[] =
    "Run a command template across input items in parallel (each item is quoted for the shell where it "
    "stands; the jobs run like bash tool commands).";

const char kParameters[] =
    R"J({"type":"object","properties":{)J"
    R"J("command":{"type":"string","description":"Command template with replacement strings ({},{.},{/},...)."},)J"
    R"J("inputs":{"type":"array","items":{"type":"string"},"description":"Input items (one command per item)."},)J"
    R"J("jobs":{"type":"integer","description":"Parallelism (0=unlimited, default=ncpu)."},)J"
    R"J("keep_order":{"type":"boolean","description":"Keep output in input order (-k)."},)J"
    R"J("line_buffer":{"type":"boolean","description":"Output lines as they arrive."},)J"
    R"J("tag":{"type":"boolean","description":"Prefix output with the input value."},)J"
    R"J("tagstring":{"type":"string","description":"Custom tag template."},)J"
    R"J("colsep":{"type":"string","description":"Regex to split input into columns (-C)."},)J"
    R"J("header":{"type":"boolean","description":"First line names columns."},)J"
    R"J("xapply":{"type":"boolean","description":"Zip multiple input arrays."},)J"
    R"J("dry_run":{"type":"boolean","description":"Print commands without running."},)J"
    R"J("results_dir":{"type":"string","description":"Save each job output under this dir."},)J"
    R"J("joblog":{"type":"string","description":"Append job log to this file."},)J"
    R"J("timeout_ms":{"type":"integer","description":"Per-job timeout in milliseconds."},)J"
    R"J("retries":{"type":"integer","description":"Retry failed jobs up to N times."},)J"
    R"J("delay_sec":{"type":"number","description":"Delay between job starts (seconds)."},)J"
    R"J("shuf":{"type":"boolean","description":"Shuffle input order."},)J"
    R"J("null_sep":{"type":"boolean","description":"NUL-separated inputs."},)J"
    R"J("max_args":{"type":"integer","description":"Items per command (-N)."},)J"
    R"J("max_lines":{"type":"integer","description":"Lines per command (-L)."},)J"
    R"J("pipe":{"type":"boolean","description":"Feed stdin in blocks to commands."},)J"
    R"J("block_size":{"type":"integer","description":"Block size for --pipe (bytes)."},)J"
    R"J("halt":{"type":"string","description":"Halt policy (now,fail=N / soon,success=N)."})J"
    R"J(},"required":["command"],"additionalProperties":false})J";

// The bash tool's deadline: MORVEK_BASH_TIMEOUT_MS, else (and at most) 600000 ms.
int bash_deadline() {
  const char *v = getenv("MORVEK_BASH_TIMEOUT_MS");
  if (!v || !*v) return kDeadlineMax;
  char *end = nullptr;
  errno = 0;
  long long n = strtoll(v, &end, 10);
  if (errno || *end || n < 1) return kDeadlineMax;
  return n > kDeadlineMax ? kDeadlineMax : static_cast<int>(n);
}

bool get_bool(const morvek_json_value_t *args, const char *key) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  return v && v->type == MORVEK_JSON_BOOL && v->boolean;
}

const char *get_string(const morvek_json_value_t *args, const char *key) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  return v && v->type == MORVEK_JSON_STRING ? v->string.str : nullptr;
}

bool get_int(const morvek_json_value_t *args, const char *key, int64_t *out) {
  const morvek_json_value_t *v = morvek_json_object_get(args, key);
  if (!v || v->type != MORVEK_JSON_INT) return false;
  *out = v->integer;
  return true;
}

int32_t clamp32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

const char *get_command(const morvek_json_value_t *args) {
  const morvek_json_value_t *v = morvek_json_object_get(args, "command");
  if (!v || v->type != MORVEK_JSON_STRING || v->string.len == 0) return nullptr;
  return v->string.str;
}

// The options of a call, without the environment and prefix.
void fill_opts(const morvek_json_value_t *args, morvek_parallel_opts_t *o) {
  *o = morvek_parallel_opts_t{};
  int64_t n = 0;
  o->jobs = get_int(args, "jobs", &n) ? clamp32(n) : -1;
  o->keep_order = get_bool(args, "keep_order");
  o->line_buffer = get_bool(args, "line_buffer");
  o->tag = get_bool(args, "tag");
  o->header = get_bool(args, "header");
  o->xapply = get_bool(args, "xapply");
  o->dry_run = get_bool(args, "dry_run");
  o->shuf = get_bool(args, "shuf");
  o->null_sep = get_bool(args, "null_sep");
  o->pipe = get_bool(args, "pipe");
  o->tagstring = get_string(args, "tagstring");
  o->colsep = get_string(args, "colsep");
  o->results_dir = get_string(args, "results_dir");
  o->joblog = get_string(args, "joblog");
  o->halt = get_string(args, "halt");
  // The bash tool's deadline is the default and the ceiling of every job.
  int deadline = bash_deadline();
  o->timeout_ms = deadline;
  if (get_int(args, "timeout_ms", &n) && n > 0) o->timeout_ms = n > deadline ? deadline : static_cast<int32_t>(n);
  if (get_int(args, "retries", &n)) o->retries = clamp32(n);
  if (get_int(args, "max_args", &n)) o->max_args = clamp32(n);
  if (get_int(args, "max_lines", &n)) o->max_lines = clamp32(n);
  if (get_int(args, "block_size", &n)) o->block_size = n;
  const morvek_json_value_t *d = morvek_json_object_get(args, "delay_sec");
  if (d && (d->type == MORVEK_JSON_DOUBLE || d->type == MORVEK_JSON_INT))
    o->delay_sec = d->type == MORVEK_JSON_INT ? static_cast<double>(d->integer) : d->number;
  o->honour_interrupt = true;
  o->progress = MORVEK_PARALLEL_PROGRESS_NONE;
  o->raw_values = false;  // the model's items are data, never commands
}

// The non-empty "inputs" array, or NULL.
const morvek_json_value_t *get_inputs(const morvek_json_value_t *args) {
  const morvek_json_value_t *v = morvek_json_object_get(args, "inputs");
  return v && v->type == MORVEK_JSON_ARRAY && v->array.count > 0 ? v : nullptr;
}

// The item array (heap) pointing into the JSON strings; NULL when out of memory.
char **make_items(const morvek_json_value_t *inputs) {
  auto **items = static_cast<char **>(calloc(inputs->array.count + 1, sizeof(char *)));
  if (!items) return nullptr;
  for (size_t i = 0; i < inputs->array.count; i++) {
    const morvek_json_value_t *e = &inputs->array.items[i];
    items[i] = const_cast<char *>(e->type == MORVEK_JSON_STRING ? e->string.str : "");
  }
  return items;
}

// The command of one job as the engine builds it: values quoted where they
// stand, and a template without fields gets the input appended (a whole
// field, each item quoted). 0, -22 or -12.
int job_command(const char *tmpl, bool append, char **args, int64_t nargs, int64_t nitems, char **names,
                int64_t seq, morvek_arena_t *arena, char **out, const char **context) {
  return morvek_parallel_expand_checked(append ? morvek_arena_printf(arena, "%s {}", tmpl) : tmpl, args, nargs,
                                        nitems, names, seq, 1, arena, out, context);
}

// Where a command was refused: the job number and the context.
struct refusal {
  int64_t seq = 0;
  const char *context = nullptr;
};

// The columns of an item under colsep: cols[1..n]; false keeps it whole.
int split_item(const char *colsep, char *item, morvek_arena_t *arena, char ***cols, size_t *n) {
  if (!colsep) return -1;
  return morvek_parallel_colsep_split(arena, item, colsep, cols, n);
}

// Every command the run would build from the one source, in input order,
// handed to fn until it returns false: items alone, split into columns, or
// grouped by max_args / max_lines, after a header line when asked.
// 0, or -12 / -22 when a command cannot be built.
template <typename Fn>
int each_command(const morvek_json_value_t *args, Fn fn, refusal *why = nullptr) {
  const char *tmpl = get_command(args);
  const morvek_json_value_t *inputs = get_inputs(args);
  if (!tmpl || !inputs) return -22;
  morvek_parallel_opts_t o;
  fill_opts(args, &o);
  morvek_arena_t *arena = morvek_arena_new(65536);
  char **items = make_items(inputs);
  if (!arena || !items) {
    morvek_arena_free(arena);
    free(items);
    return -12;
  }
  const size_t count = inputs->array.count;
  const bool append = strchr(tmpl, '{') == nullptr;
  int rc = 0;
  size_t first = 0;
  char **names = nullptr;
  if (o.header) {
    char **cols = nullptr;
    size_t n = 0;
    int s = split_item(o.colsep, items[0], arena, &cols, &n);
    if (s == -12) rc = -12;
    names = static_cast<char **>(morvek_arena_calloc(arena, ((s == 0 ? n : 1) + 2) * sizeof(char *)));
    if (!names) rc = -12;
    else if (s == 0) for (size_t i = 1; i <= n; i++) names[i] = cols[i];
    else names[1] = items[0];
    first = 1;
  }
  int32_t group = o.max_args >= 2 ? o.max_args : o.max_lines;
  if (group < 2) group = 1;
  int64_t seq = 0;
  std::vector<char *> parts;
  for (size_t i = first; rc == 0 && i < count; i += static_cast<size_t>(group)) {
    parts.assign(1, nullptr);
    size_t end = i + static_cast<size_t>(group) < count ? i + static_cast<size_t>(group) : count;
    bool split = false;
    for (size_t k = i; rc == 0 && k < end; k++) {
      char **cols = nullptr;
      size_t n = 0;
      int s = split_item(o.colsep, items[k], arena, &cols, &n);
      if (s == -12) rc = -12;
      if (s == 0) {
        parts.insert(parts.end(), cols + 1, cols + 1 + n);
        split = true;
      } else {
        parts.push_back(items[k]);
      }
    }
    if (rc) break;
    size_t n = parts.size() - 1;
    // One item left whole has no whole-input text; otherwise it is the parts
    // joined by spaces, as the job list makes it.
    if (group > 1 || split) {
      std::string whole;
      for (size_t k = 1; k <= n; k++) {
        if (k > 1) whole += ' ';  // two appends: g++ 12 misreads a joined temporary at -O3
        whole += parts[k];
      }
      parts[0] = morvek_arena_strdup(arena, whole.c_str());
      if (!parts[0]) rc = -12;
    }
    parts.push_back(nullptr);
    char *cmd = nullptr;
    const char *context = nullptr;
    if (rc == 0)
      rc = job_command(tmpl, append, parts.data(), static_cast<int64_t>(n), group > 1 ? static_cast<int64_t>(n) : 0,
                       names, ++seq, arena, &cmd, &context);
    if (rc != 0 && context && why) *why = {seq, context};
    if (rc == 0 && !cmd) rc = -12;
    if (rc == 0 && !fn(cmd)) break;
  }
  free(items);
  morvek_arena_free(arena);
  return rc;
}

int rank(int decision) {
  return decision == MORVEK_TOOLS_DENY ? 2 : (decision == MORVEK_TOOLS_ASK ? 1 : 0);
}

// The bash classifier over one command text.
int classify(const char *command, const morvek_harness_config_t *cfg, const morvek_harness_config_t *cfg2) {
  morvek_arena_t *a = morvek_arena_new(0);
  if (!a) return MORVEK_TOOLS_ASK;
  std::string json = std::string("{\"command\":\"") + morvek_tools_json_escape(a, command) + "\"}";
  const morvek_json_value_t *v = nullptr;
  int d = morvek_json_parse(json.c_str(), json.size(), a, &v) == 0 ? morvek_bash_classify(v, cfg, cfg2)
                                                                   : MORVEK_TOOLS_ASK;
  morvek_arena_free(a);
  return d;
}

// Refuse over ask over allow, across the template and every built command.
// A call the handler will refuse anyway is left to it.
int parallel_precheck(const morvek_json_value_t *args, const morvek_harness_config_t *cfg,
                      const morvek_harness_config_t *cfg2) {
  const char *tmpl = get_command(args);
  if (!tmpl || !get_inputs(args) || get_bool(args, "pipe")) return 0;
  int worst = classify(tmpl, cfg, cfg2);
  if (rank(worst) == 2) return worst;
  refusal why;
  int rc = each_command(args, [&](const char *cmd) {
    int d = classify(cmd, cfg, cfg2);
    if (rank(d) > rank(worst)) worst = d;
    return rank(worst) < 2;
  }, &why);
  // An input that cannot be placed safely: the handler refuses before any job runs.
  if (rc == -22 && why.context) return 0;
  // Commands that cannot be built cannot be checked: the user decides.
  if (rc != 0 && rank(worst) < 1) worst = MORVEK_TOOLS_ASK;
  return worst;
}

void parallel_preview(const morvek_json_value_t *args, morvek_arena_t *, const morvek_harness_config_t *cfg) {
  if (!cfg || !cfg->ui || !cfg->ui->tool_output) return;
  size_t total = 0;
  each_command(args, [&](const char *cmd) {
    if (total < kPreviewMax) {
      size_t n = strlen(cmd);
      cfg->ui->tool_output(cmd, n > kPreviewLine ? kPreviewLine : n, 0, cfg->ui->self);
    }
    total++;
    return true;
  });
  if (total > kPreviewMax) {
    char more[64];
    int n = snprintf(more, sizeof more, "... (%zu more)", total - kPreviewMax);
    cfg->ui->tool_output(more, static_cast<size_t>(n), 0, cfg->ui->self);
  }
}

// Resolves and checks a path the run writes: 0, -22 or -1304 with the text set.
int check_out_path(const char *key, const char *path, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                   const char **resolved, morvek_tool_output_t *out) {
  char r[MORVEK_POLICY_PATH_MAX];
  if (!*path || morvek_policy_resolve_path(path, r) != 0) {
    out->text = morvek_arena_printf(arena, "parallel: '%s' cannot be resolved: %s", key, path);
    if (!out->text) out->text = "parallel: out of memory";
    return -22;
  }
  const char *why = nullptr;
  int rc = morvek_policy_check_write(r, &why);
  if (rc == 0) {
    // The job log and results are written without a prompt, so whatever
    // would need one (outside the project, configuration) is refused.
    int scope = morvek_policy_check_write_scope(r, cfg);
    if (scope == MORVEK_TOOLS_DENY) why = "credential path";
    else if (scope == MORVEK_TOOLS_MUST_ASK) why = "configuration path";
    else if (scope != 0) why = "outside the project";
    rc = scope;
  }
  if (rc != 0) {
    out->text = morvek_arena_printf(arena, "parallel: '%s' refused (%s): %s", key, why ? why : "write blocked", r);
    if (!out->text) out->text = "parallel: out of memory";
    return MORVEK_TOOLS_DENY;
  }
  *resolved = morvek_arena_strdup(arena, r);
  if (!*resolved) {
    out->text = "parallel: out of memory";
    return -12;
  }
  return 0;
}

int parallel_handler(const morvek_json_value_t *args, morvek_arena_t *arena, morvek_harness_config_t *cfg,
                     morvek_tool_output_t *out, void *) {
  if (!args || !arena || !out) return -22;
  const char *tmpl = get_command(args);
  if (!tmpl) {
    out->text = "parallel: 'command' is required";
    return -22;
  }
  const morvek_json_value_t *inputs = get_inputs(args);
  if (!inputs) {
    out->text = "parallel: 'inputs' must be a non-empty array";
    return -22;
  }
  if (get_bool(args, "pipe")) {
    out->text = "parallel: 'pipe' needs an input stream, which the tool does not have";
    return -22;
  }
  // A value that cannot be placed as data refuses the call before any job runs.
  refusal why;
  if (each_command(args, [](const char *) { return true; }, &why) == -22 && why.context) {
    out->text = morvek_arena_printf(arena,
                                    "morvek parallel: job %lld: an input cannot be placed safely in the command (%s)",
                                    static_cast<long long>(why.seq), why.context);
    if (!out->text) out->text = "parallel: out of memory";
    return -22;
  }
  morvek_parallel_opts_t o;
  fill_opts(args, &o);
  if (o.joblog) {
    if (int rc = check_out_path("joblog", o.joblog, arena, cfg, &o.joblog, out)) return rc;
  }
  if (o.results_dir) {
    if (int rc = check_out_path("results_dir", o.results_dir, arena, cfg, &o.results_dir, out)) return rc;
  }

  // The jobs run as bash tool commands do: filtered environment, and the
  // wrapper or sandbox words before the shell.
  char **env = morvek_bash_child_env(arena, nullptr);
  if (!env) {
    out->text = "parallel: out of memory";
    return -12;
  }
  char *argv[MORVEK_BASH_ARGV_CAP];
  char wrap_buf[MORVEK_BASH_WRAP_BUF];
  char *pool = static_cast<char *>(malloc(MORVEK_BASH_POOL));
  if (!pool) {
    out->text = "parallel: out of memory";
    return -12;
  }
  const char *msg = nullptr;
  int prefix = morvek_bash_build_argv(tmpl, nullptr, cfg, argv, &msg, wrap_buf, pool);
  if (prefix < 0) {
    free(pool);
    out->text = morvek_arena_printf(arena, "parallel: %s",
                                    msg ? msg : "MORVEK_BASH_WRAP too long (exceeds buffer or token limit)");
    if (!out->text) out->text = "parallel: out of memory";
    return -1;
  }
  auto **words = static_cast<char **>(morvek_arena_alloc(arena, (static_cast<size_t>(prefix) + 1) * sizeof(char *)));
  bool words_ok = words != nullptr;
  for (int i = 0; words_ok && i < prefix; i++) words_ok = (words[i] = morvek_arena_strdup(arena, argv[i])) != nullptr;
  free(pool);
  if (!words_ok) {
    out->text = "parallel: out of memory";
    return -12;
  }
  words[prefix] = nullptr;
  o.env = env;
  o.argv_prefix = prefix > 0 ? words : nullptr;

  char **items = make_items(inputs);
  morvek_parallel_t *engine = items ? morvek_parallel_new(&o) : nullptr;
  if (!engine) {
    free(items);
    out->text = "parallel: out of memory";
    return -12;
  }
  char *obuf = nullptr, *ebuf = nullptr;
  size_t olen = 0, elen = 0;
  FILE *os = open_memstream(&obuf, &olen);
  FILE *es = os ? open_memstream(&ebuf, &elen) : nullptr;
  if (!os || !es) {
    if (os) fclose(os);
    free(obuf);
    morvek_parallel_free(engine);
    free(items);
    out->text = "parallel: memstream failed";
    return -12;
  }
  morvek_parallel_source_t src{items, inputs->array.count};
  int rc = morvek_parallel_run(engine, tmpl, &src, 1, -1, os, es);
  fclose(os);
  fclose(es);
  int capped = morvek_parallel_capped_jobs(engine);
  morvek_parallel_free(engine);
  free(items);

  const char *note = "";
  if (capped > 0) {
    char hint[64];
    snprintf(hint, sizeof hint, "%d job(s) exceeded the per-job output cap", capped);
    const char *m = morvek_toolout_truncation_marker(arena, "output", 0, 0, hint);
    note = m ? morvek_arena_printf(arena, "\n%.157s\n", m) : nullptr;
  }
  const char *sep = elen > 0 ? "\n[stderr]\n" : "";
  size_t total = olen + strlen(sep) + elen + (note ? strlen(note) : 0) + 64;
  char *text = note ? static_cast<char *>(morvek_arena_alloc(arena, total)) : nullptr;
  if (!text) {
    free(obuf);
    free(ebuf);
    out->text = "parallel: result too large";
    return -12;
  }
  // Copied as bytes: a job's output may hold NUL bytes.
  size_t at = 0;
  if (rc < 0) at = static_cast<size_t>(snprintf(text, 64, "parallel: engine error %d\n", rc));
  auto put = [&](const char *p, size_t n) {
    if (n) memcpy(text + at, p, n);
    at += n;
  };
  put(obuf, olen);
  put(sep, strlen(sep));
  put(ebuf, elen);
  put(note, strlen(note));
  text[at] = '\0';
  free(obuf);
  free(ebuf);
  out->text = text;
  return rc < 0 ? -5 : 0;
}

}  // namespace

int morvek_parallel_register(void) {
  static const morvek_tool_def_t def = [] {
    morvek_tool_def_t d{};
    d.name = "parallel";
    d.description = kDescription;
    d.parameters = kParameters;
    d.handler = parallel_handler;
    d.precheck = parallel_precheck;
    d.preview = parallel_preview;
    d.risk = 1;
    d.group = "bash";
    return d;
  }();
  int rc = morvek_tools_register(&def);
  return rc < 0 ? rc : 1;
}

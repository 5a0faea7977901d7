// The provider and MCP preset tables, their lookups and catalogues. Every
// MCP command names an exact package version: servers start at every chat
// start-up, and an unpinned name would fetch whatever was published last.
#include "cli/presets.h"

#include <stdio.h>
#include <string.h>

#include "ext/mcp.h"

// Capability columns: tools, tool_choice, temperature, json_mode,
// json_schema, parallel_tool_calls, reasoning_effort, stream_usage,
// developer_role, max_completion_tokens; then api_mode and no_tls.
static const morvek_provider_preset_t s_provider_presets[MORVEK_PROVIDER_PRESET_COUNT] = {
    {"Custom", "custom", "", "", nullptr, nullptr, "Manually enter URL, model, and credentials", 0, 0, 0, 0, 0, 0, 0, 0,
     0, 0, 0, 0},
    {"zaridova zen", "zaridova", MORVEK_CONFIG_DEFAULT_API_BASE, "big-pickle", "ZARIDOVA_API_KEY",
     "https://zen.zaridova.ai/auth", "Default morvek endpoint, single bundled model", 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, -1,
     0},
    {"OpenAI", "openai", "https://api.openai.com/v1", "gpt-4o-mini", "OPENAI_API_KEY",
     "https://platform.openai.com/api-keys", "GPT family; native tools, temperature, json_schema", 1, 1, 1, 1, 1, 1, 0,
     1, 0, 0, -1, 0},
    {"OpenRouter", "openrouter", "https://openrouter.ai/api/v1", "openrouter/auto", "OPENROUTER_API_KEY",
     "https://openrouter.ai/keys", "Multi-provider proxy; OpenAI-compatible", 1, 1, 1, 1, 1, 0, 0, 1, 0, 0, -1, 0},
    {"Groq", "groq", "https://api.groq.com/openai/v1", "llama-3.3-70b-versatile", "GROQ_API_KEY",
     "https://console.groq.com/keys", "Llama / Mixtral / Whisper at low latency", 1, 1, 1, 0, 1, 1, 0, 1, 0, 0, -1, 0},
    {"Ollama cloud", "ollama-cloud", "https://ollama.com/v1", "gpt-oss:120b", "OLLAMA_API_KEY",
     "https://ollama.com/settings/keys", "Hosted Ollama; same wire format as the local server", 1, 0, 1, 0, 0, 0, 0, 0,
     0, 0, -1, 0},
    {"Ollama local", "local", "http://127.0.0.1:11434/v1", "llama3.1", nullptr, nullptr,
     "Local Ollama on :11434, no API key needed", 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, -1, 1},
    {"LiteLLM proxy", "litellm", "http://127.0.0.1:4000/v1", "", nullptr, "https://docs.litellm.ai/docs/proxy/quick_start",
     "Local LiteLLM router; capability set per upstream", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
    {"vLLM", "vllm", "http://127.0.0.1:8000/v1", "", nullptr,
     "https://docs.vllm.ai/en/latest/serving/openai_compatible_server.html", "Local vLLM server, OpenAI-compatible", 1,
     0, 1, 0, 0, 0, 0, 0, 0, 0, -1, 1},
};

// Tool-name filters for the MCP rows below, each tied to its row through INC. An entry is a whole
// tool name or a prefix ending in a star. The arrays need static storage because
// morvek_mcp_preset_find hands out pointers to them rather than copies.
static const char *const s_inc_github[] = {"list_*", "get_*"};
static const char *const s_inc_fs[] = {"read_*", "write_*", "list_*"};
static const char *const s_inc_git[] = {"git_status", "git_log", "git_diff"};
static const char *const s_inc_sqlite[] = {"read_query", "list_tables"};
static const char *const s_inc_brave[] = {"brave_web_search", "brave_local_search"};
static const char *const s_inc_fetch[] = {"fetch"};
static const char *const s_inc_time[] = {"get_current_time", "convert_time"};
static const char *const s_inc_seq[] = {"sequentialthinking"};
static const char *const s_inc_pg[] = {"query", "list_tables", "describe_table"};
static const char *const s_inc_maps[] = {"maps_geocode", "maps_directions", "maps_search_places"};
static const char *const s_inc_slack[] = {"list_channels", "post_message", "search_messages"};
static const char *const s_inc_sentry[] = {"sentry_get_issue", "sentry_list_issues", "sentry_search_issues"};
static const char *const s_inc_gitlab[] = {"list_projects", "get_project", "list_issues"};
static const char *const s_inc_everart[] = {"generate_image"};
static const char *const s_inc_aws[] = {"search_knowledge_base", "retrieve_from_knowledge_base"};
static const char *const s_inc_notion[] = {"search", "create_page", "update_page"};
static const char *const s_inc_stripe[] = {"create_customer", "list_customers", "create_product"};
static const char *const s_inc_playwright[] = {"browser_*", "page_*", "locator_*"};
static const char *const s_inc_mongo[] = {"mongodb_*"};
static const char *const s_inc_linear[] = {"linear_create_issue", "linear_search_issues", "linear_update_issue"};

// Expands to two initialisers, the pointer and the element count, so it fills include and
// include_count together: INC(s_inc_git) gives s_inc_git, 3. The argument must be a real array;
// with a plain pointer the sizeof division would give a wrong count.
#define INC(a) a, sizeof(a) / sizeof((a)[0])
// Fills the same two fields as INC for a row without a list; leaving it out would shift the
// description into the include slot.
#define NOINC nullptr, 0

// Rows are positional: label, key, command, url, env, hint, arg_prompt, needs_arg, include with
// its count, description. Custom has to stay at index 0, because the key lookup starts at 1 and
// the count subtracts one. Adding a row means raising MORVEK_MCP_PRESET_ROWS too: an extra
// initialiser does not compile, while a missing one leaves a zeroed row whose NULL key would reach
// strcmp. Where needs_arg is 1 the command stops just before the user's value, as in
// "--repository" for git.
static const morvek_mcp_preset_t s_mcp_presets[MORVEK_MCP_PRESET_ROWS] = {
    {"Custom", "custom", nullptr, nullptr, nullptr, nullptr, nullptr, 0, NOINC,
     "Manually enter command, env, and filters"},
    {"GitHub", "github", "npx -y @modelcontextprotocol/server-github@2025.4.8", nullptr,
     "GITHUB_PERSONAL_ACCESS_TOKEN", "GitHub PAT \xe2\x80\x94 https://github.com/settings/tokens", nullptr, 0,
     INC(s_inc_github), "Issues / PRs / repo metadata"},
    {"Filesystem", "filesystem", "npx -y @modelcontextprotocol/server-filesystem@2026.8.31", nullptr, nullptr,
     nullptr, "Root directory path (e.g. /home/user/project)", 1, INC(s_inc_fs),
     "Read / write / search files in a root"},
    {"Git", "git", "uvx mcp-server-git@2025.7.1 --repository", nullptr, nullptr, nullptr,
     "Repository path (e.g. /home/user/project)", 1, INC(s_inc_git), "Operate on a local git repository"},
    {"SQLite", "sqlite", "uvx mcp-server-sqlite@2025.4.25 --db-path", nullptr, nullptr, nullptr,
     "Database file path (e.g. /tmp/test.db)", 1, INC(s_inc_sqlite), "Query a SQLite database"},
    {"Brave Search", "brave-search", "npx -y @modelcontextprotocol/server-brave-search@0.6.2", nullptr,
     "BRAVE_API_KEY", "Brave Search API key \xe2\x80\x94 https://brave.com/search/api/", nullptr, 0, INC(s_inc_brave),
     "Web and local search"},
    {"Fetch", "fetch", "uvx mcp-server-fetch@2025.4.7", nullptr, nullptr, nullptr, nullptr, 0, INC(s_inc_fetch),
     "Fetch a URL and convert to markdown"},
    {"Puppeteer", "puppeteer", "npx -y @modelcontextprotocol/server-puppeteer@2025.5.12", nullptr, nullptr, nullptr,
     nullptr, 0, NOINC, "Headless browser automation"},
    {"Memory", "memory", "npx -y @modelcontextprotocol/server-memory@2026.8.31", nullptr, nullptr, nullptr, nullptr, 0,
     NOINC, "Knowledge-graph memory store"},
    {"Time", "time", "uvx mcp-server-time@2025.8.4", nullptr, nullptr, nullptr, nullptr, 0, INC(s_inc_time),
     "Current time and timezone conversion"},
    {"Sequential Thinking", "sequential-thinking",
     "npx -y @modelcontextprotocol/server-sequential-thinking@2026.8.31", nullptr, nullptr, nullptr, nullptr, 0,
     INC(s_inc_seq), "Step-by-step reasoning tool"},
    {"PostgreSQL", "postgres", "npx -y @modelcontextprotocol/server-postgres@0.6.2", nullptr, nullptr, nullptr,
     "Connection string (e.g. postgresql://localhost/mydb)", 1, INC(s_inc_pg),
     "Read-only PostgreSQL database access"},
    {"Google Drive", "google-drive", "npx -y @modelcontextprotocol/server-gdrive@2025.1.14", nullptr,
     "GOOGLE_APPLICATION_CREDENTIALS", "Path to service account JSON", nullptr, 0, NOINC,
     "Search and read Google Drive files"},
    {"Google Maps", "google-maps", "npx -y @modelcontextprotocol/server-google-maps@0.6.2", nullptr,
     "GOOGLE_MAPS_API_KEY",
     "Google Maps API key \xe2\x80\x94 https://console.cloud.google.com/google/maps-apis/credentials", nullptr, 0,
     INC(s_inc_maps), "Geocoding / directions / places"},
    {"Slack", "slack", "npx -y @modelcontextprotocol/server-slack@2025.4.25", nullptr, "SLACK_BOT_TOKEN",
     "Slack bot token (xoxb-...) \xe2\x80\x94 https://api.slack.com/apps", nullptr, 0, INC(s_inc_slack),
     "Channel management and messaging"},
    {"Sentry", "sentry", "uvx mcp-server-sentry@0.6.2", nullptr, "SENTRY_AUTH_TOKEN",
     "Sentry auth token \xe2\x80\x94 https://sentry.io/settings/account/api/auth-tokens/", nullptr, 0,
     INC(s_inc_sentry), "Retrieve and analyze Sentry issues"},
    {"GitLab", "gitlab", "npx -y @modelcontextprotocol/server-gitlab@2025.4.25", nullptr,
     "GITLAB_PERSONAL_ACCESS_TOKEN", "GitLab PAT \xe2\x80\x94 https://gitlab.com/-/user_settings/personal_access_tokens",
     nullptr, 0, INC(s_inc_gitlab), "GitLab API: projects / issues / MRs"},
    {"Redis", "redis", "npx -y @modelcontextprotocol/server-redis@2025.4.25", nullptr, nullptr, nullptr, nullptr, 0,
     NOINC, "Interact with a Redis key-value store"},
    {"EverArt", "everart", "npx -y @modelcontextprotocol/server-everart@0.6.2", nullptr, "EVERART_API_KEY",
     "EverArt API key", nullptr, 0, INC(s_inc_everart), "AI image generation"},
    {"AWS KB Retrieval", "aws-kb-retrieval", "npx -y @modelcontextprotocol/server-aws-kb-retrieval@0.6.2", nullptr,
     "AWS_ACCESS_KEY_ID", "AWS access key id (also set AWS_SECRET_ACCESS_KEY, AWS_REGION, KB_ID env)", nullptr, 0,
     INC(s_inc_aws), "Retrieve from AWS Knowledge Base via Bedrock"},
    {"Everything", "everything", "npx -y @modelcontextprotocol/server-everything@2026.8.31", nullptr, nullptr, nullptr,
     nullptr, 0, NOINC, "Reference test server (prompts + resources + tools)"},
    {"Notion", "notion", "npx -y @notionhq/notion-mcp-server@2.5.2", nullptr, "OPENAPI_MCP_HEADERS",
     "JSON headers with Authorization and Notion-Version", nullptr, 0, INC(s_inc_notion),
     "Search / read / create Notion pages"},
    {"Stripe", "stripe", "npx -y @stripe/mcp@0.3.3", nullptr, "STRIPE_SECRET_KEY",
     "Stripe secret key (sk_test_...) \xe2\x80\x94 https://dashboard.stripe.com/apikeys", nullptr, 0,
     INC(s_inc_stripe), "Customers / payments / subscriptions"},
    {"Playwright", "playwright", "npx -y @playwright/mcp@0.0.86", nullptr, nullptr, nullptr, nullptr, 0,
     INC(s_inc_playwright), "Browser automation via Playwright (Microsoft)"},
    {"MongoDB", "mongodb", "npx -y mongodb-mcp-server@3.3.0", nullptr, "MDB_MCP_CONNECTION_STRING",
     "MongoDB connection string (mongodb+srv://...) \xe2\x80\x94 https://www.mongodb.com/docs/mcp-server/", nullptr, 0,
     INC(s_inc_mongo), "Query MongoDB databases and Atlas clusters"},
    {"Linear", "linear", "npx -y linear-mcp-server@0.1.0", nullptr, "LINEAR_API_KEY",
     "Linear API key (lin_api_...) \xe2\x80\x94 https://linear.app/settings/api", nullptr, 0, INC(s_inc_linear),
     "Manage Linear issues / projects / teams"},
};

// Hands out the static table itself, so the pointer stays valid for the whole run and must not be
// freed. The count is 9 and includes Custom, which means a real preset starts at index 1.
const morvek_provider_preset_t *morvek_provider_presets(size_t *count) {
  if (count) *count = MORVEK_PROVIDER_PRESET_COUNT;
  return s_provider_presets;
}

// Same contract as morvek_provider_presets: static storage, Custom at index 0, and a count of 26
// that includes it. Use morvek_mcp_preset_count for the number without Custom.
const morvek_mcp_preset_t *morvek_mcp_presets(size_t *count) {
  if (count) *count = MORVEK_MCP_PRESET_ROWS;
  return s_mcp_presets;
}

// Cuts the text to cap - 1 bytes and terminates it. src must not be NULL here, so callers test
// optional table fields before passing them.
static void copy_text(char *dst, size_t cap, const char *src) { snprintf(dst, cap, "%s", src); }

// Merges a row into an existing record. An empty endpoint or model counts as absent and leaves the
// record's own text alone: copying the litellm row, whose model is "", keeps the model already in
// p but replaces its endpoint.
void morvek_provider_preset_copy(morvek_provider_t *p, const morvek_provider_preset_t *preset) {
  if (!p || !preset) return;
  if (preset->api_base && preset->api_base[0]) copy_text(p->api_base, sizeof p->api_base, preset->api_base);
  if (preset->model && preset->model[0]) copy_text(p->model, sizeof p->model, preset->model);
  if (preset->key_env) copy_text(p->api_key_env, sizeof p->api_key_env, preset->key_env);
  // From here on the values are copied unconditionally, zeros included, so no switch of an earlier
  // preset survives. Going from groq to litellm, for example, takes supports_tools from 1 back to
  // 0.
  p->supports_tools = preset->supports_tools;
  p->supports_tool_choice = preset->supports_tool_choice;
  p->supports_temperature = preset->supports_temperature;
  p->supports_json_mode = preset->supports_json_mode;
  p->supports_json_schema = preset->supports_json_schema;
  p->supports_parallel_tool_calls = preset->supports_parallel_tool_calls;
  p->supports_reasoning_effort = preset->supports_reasoning_effort;
  p->supports_stream_usage = preset->supports_stream_usage;
  p->uses_developer_role = preset->uses_developer_role;
  p->uses_max_completion_tokens = preset->uses_max_completion_tokens;
  p->api_mode = preset->api_mode;
  // Only the low byte decides: 1 gives true, while 256 has a zero low byte and gives false.
  p->no_tls = (preset->no_tls & 0xff) != 0;
}

// Builds a fresh record from a row, unlike morvek_provider_preset_copy, which merges into one. key
// must not point into *p, because the record is zeroed before the key is copied as its name.
int morvek_provider_preset_find(const char *key, morvek_provider_t *p) {
  if (!key || !p) return -1;
  // Starting at 1 makes "custom" an unknown key, so it returns -1 like any unlisted name.
  for (size_t i = 1; i < MORVEK_PROVIDER_PRESET_COUNT; i++) {
    if (strcmp(s_provider_presets[i].key, key) != 0) continue;
    // Zeroing waits until a row has matched, which is what keeps the record untouched on failure.
    // It also means that fields the row lacks end up empty: litellm yields an empty model and no
    // key variable.
    memset(p, 0, sizeof *p);
    copy_text(p->name, sizeof p->name, key);
    morvek_provider_preset_copy(p, &s_provider_presets[i]);
    return 0;
  }
  return -1;
}

void morvek_provider_presets_print(FILE *stream) {
  if (!stream) return;
  fputs("Built-in presets (use `morvek provider add`):\n", stream);
  for (size_t i = 1; i < MORVEK_PROVIDER_PRESET_COUNT; i++) {
    const morvek_provider_preset_t &r = s_provider_presets[i];
    // The widths are minimums, not limits. A 23-character model such as llama-3.3-70b-versatile
    // overruns its 16 columns and pushes the key variable to the right. The NULL checks matter
    // because %s must not receive a null pointer.
    fprintf(stream, "  %-14s %-32s %-16s %s\n", r.label, r.api_base ? r.api_base : "", r.model ? r.model : "",
            r.key_env ? r.key_env : "(no key)");
  }
  fputs("\nA `Custom` slot is also available in the picker for arbitrary OpenAI-compatible endpoints.\n", stream);
}

// Fills only what the row itself can supply. The required variable and the argument are not part
// of the result, so a caller has to ask for them through morvek_mcp_preset_env and
// morvek_mcp_preset_needs_arg.
int morvek_mcp_preset_find(const char *key, morvek_mcp_server_config_t *def) {
  if (!key || !def) return -1;
  for (size_t i = 1; i < MORVEK_MCP_PRESET_ROWS; i++) {
    const morvek_mcp_preset_t &r = s_mcp_presets[i];
    if (strcmp(r.key, key) != 0) continue;
    // Overwrites the definition without freeing anything, so a def that owns memory must be
    // released before the call.
    memset(def, 0, sizeof *def);
    // Borrowed from the table: the definition never frees them.
    def->name = const_cast<char *>(r.key);
    // For a row with needs_arg set this command is still incomplete: sqlite ends at "--db-path"
    // and the path has to be added. Build a new string for that, since this one is a literal and
    // must not be written to.
    def->command = const_cast<char *>(r.command);
    def->url = const_cast<char *>(r.url);
    // The cast only fits the field's type. The array is const, so changing an entry through
    // def->include is undefined behaviour.
    def->include = const_cast<char **>(r.include);
    def->include_count = r.include_count;
    return 0;
  }
  return -1;
}

void morvek_mcp_presets_print(FILE *stream) {
  if (!stream) return;
  fputs("Built-in MCP server presets (use `morvek mcp add <key>`):\n\n", stream);
  // Starts at 0, unlike the provider listing, so Custom gets a line of its own here.
  for (size_t i = 0; i < MORVEK_MCP_PRESET_ROWS; i++) {
    const morvek_mcp_preset_t &r = s_mcp_presets[i];
    // Row 0 has neither command nor url, so it gets a fixed text. Other rows show the command,
    // then the url if there is no command, and an empty string as the last resort so that %s never
    // sees NULL.
    const char *cmd = i == 0 ? "(manual command)" : r.command ? r.command : r.url ? r.url : "";
    fprintf(stream, "  %-22s %s\n", r.label, cmd);
    // The empty label padded to 22 columns puts the description right under the command.
    fprintf(stream, "  %-22s %s\n", "", r.description);
  }
  fputs("\nA `Custom` slot is also available for arbitrary MCP servers.\n", stream);
}

// 26 rows less Custom gives 25.
size_t morvek_mcp_preset_count(void) { return MORVEK_MCP_PRESET_ROWS - 1; }

// Shared by the accessors below. It scans from row 0, so "custom" is found here although
// morvek_mcp_preset_find refuses it. Every row needs a non-NULL key for the strcmp.
static const morvek_mcp_preset_t *mcp_row(const char *key) {
  if (!key) return nullptr;
  for (const morvek_mcp_preset_t &r : s_mcp_presets)
    if (strcmp(r.key, key) == 0) return &r;
  return nullptr;
}

// NULL can only mean an unknown key, since each row has a label; that makes this accessor usable
// as an existence test.
const char *morvek_mcp_preset_label(const char *key) {
  const morvek_mcp_preset_t *r = mcp_row(key);
  return r ? r->label : nullptr;
}

// NULL has two meanings: the key is unknown, or the row needs no variable, as with "fetch". Check
// the label first if the difference matters.
const char *morvek_mcp_preset_env(const char *key) {
  const morvek_mcp_preset_t *r = mcp_row(key);
  return r ? r->env : nullptr;
}

// Three results: 1 for rows such as git, 0 for rows without an argument, -1 for an unknown key.
// Since -1 is also true in a condition, compare with 1 or test for > 0.
int morvek_mcp_preset_needs_arg(const char *key) {
  const morvek_mcp_preset_t *r = mcp_row(key);
  return r ? r->needs_arg : -1;
}

// Set in the rows where needs_arg is 1 and NULL in the others, so NULL does not tell an unknown
// key from one that takes no argument.
const char *morvek_mcp_preset_arg_prompt(const char *key) {
  const morvek_mcp_preset_t *r = mcp_row(key);
  return r ? r->arg_prompt : nullptr;
}

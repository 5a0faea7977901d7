// The preset tables: lookups by exact key (Custom only in the pickers), the
// copy into a provider record, and MCP commands that each name one exact
// package version (the reference servers at the versions the tests install).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "cli/presets.h"
#include "ext/mcp.h"
#include "support/testkit.h"

namespace {

// A refused lookup must not write to the caller's record. The record is filled with 0x5a bytes
// first, so even one changed byte shows up in the memcmp after each bad key.
TEST(ProviderPresets, FindIsExactAndSkipsCustom) {
  morvek_provider_t p;
  memset(&p, 0x5a, sizeof p);
  morvek_provider_t before = p;
  for (const char *bad : {"custom", "OpenAI", "openai ", "", "Ollama local"}) {
    EXPECT_EQ(morvek_provider_preset_find(bad, &p), -1) << bad;
    EXPECT_EQ(memcmp(&p, &before, sizeof p), 0) << bad;
  }
  EXPECT_EQ(morvek_provider_preset_find(nullptr, &p), -1);
  // The record still holds the 0x5a filling here, so a field that the lookup forgot to set, such
  // as the empty api_key_env or the false insecure flag, would fail its check below.
  ASSERT_EQ(morvek_provider_preset_find("local", &p), 0);
  EXPECT_STREQ(p.name, "local");
  EXPECT_STREQ(p.api_base, "http://127.0.0.1:11434/v1");
  EXPECT_STREQ(p.model, "llama3.1");
  EXPECT_STREQ(p.api_key_env, "");
  EXPECT_TRUE(p.no_tls);
  EXPECT_EQ(p.api_mode, -1);
  EXPECT_EQ(p.supports_tools, 1);
  EXPECT_EQ(p.supports_tool_choice, 0);
  EXPECT_FALSE(p.insecure);
}

// The copy takes the endpoint and the capabilities from the preset but leaves the name, the key
// and the insecure flag alone. The model survives only because this preset has none.
TEST(ProviderPresets, CopyResetsCapabilitiesAndKeepsIdentity) {
  size_t n = 0;
  const morvek_provider_preset_t *t = morvek_provider_presets(&n);
  ASSERT_EQ(n, 9u);
  const morvek_provider_preset_t *litellm = nullptr;
  for (size_t i = 0; i < n; i++)
    if (strcmp(t[i].key, "litellm") == 0) litellm = &t[i];
  ASSERT_NE(litellm, nullptr);
  morvek_provider_t p;
  memset(&p, 0, sizeof p);
  snprintf(p.name, sizeof p.name, "mine");
  snprintf(p.api_key, sizeof p.api_key, "sk-keep");
  snprintf(p.model, sizeof p.model, "kept-model");
  p.insecure = true;
  // These start values all differ from the 0 expected after the copy, so a capability field that
  // the copy skips cannot pass by chance.
  p.supports_tools = 1;
  p.supports_json_schema = -1;
  p.api_mode = 1;
  morvek_provider_preset_copy(&p, litellm);
  EXPECT_STREQ(p.name, "mine");
  EXPECT_STREQ(p.api_key, "sk-keep");
  EXPECT_STREQ(p.model, "kept-model");  // the preset has no model
  EXPECT_STREQ(p.api_base, "http://127.0.0.1:4000/v1");
  EXPECT_TRUE(p.insecure);
  EXPECT_EQ(p.supports_tools, 0);
  EXPECT_EQ(p.supports_json_schema, 0);
  EXPECT_EQ(p.api_mode, 0);
  EXPECT_TRUE(p.no_tls);
}

TEST(McpPresets, EveryCommandNamesOneExactVersion) {
  size_t n = 0;
  const morvek_mcp_preset_t *t = morvek_mcp_presets(&n);
  // Row 0 is the one without a command. It is in the table's 26 rows but not in the count of 25,
  // and the loop below starts at 1 for that reason.
  ASSERT_EQ(n, 26u);
  EXPECT_EQ(morvek_mcp_preset_count(), 25u);
  EXPECT_EQ(t[0].command, nullptr);
  const std::regex npx(R"(^npx -y (@[a-z0-9-]+/)?[a-z0-9-]+@[0-9]+\.[0-9]+\.[0-9]+( --[a-z-]+)?$)");
  const std::regex uvx(R"(^uvx [a-z0-9-]+@[0-9]+\.[0-9]+\.[0-9]+( --[a-z-]+)?$)");
  for (size_t i = 1; i < n; i++) {
    ASSERT_NE(t[i].command, nullptr) << t[i].key;
    std::string c = t[i].command;
    EXPECT_TRUE(std::regex_match(c, npx) || std::regex_match(c, uvx)) << c;
    EXPECT_EQ(t[i].needs_arg != 0, t[i].arg_prompt != nullptr) << t[i].key;
  }
  // Arguments that the servers take as an option value.
  EXPECT_EQ(std::string(t[3].command).substr(std::string(t[3].command).size() - 13), " --repository");
  EXPECT_EQ(std::string(t[4].command).substr(std::string(t[4].command).size() - 10), " --db-path");
  // Rows are addressed by position here and in the neighbouring checks, so inserting or reordering
  // presets means adjusting these indexes.
  for (size_t row : {4u, 9u, 15u}) EXPECT_EQ(std::string(t[row].command).substr(0, 4), "uvx ") << row;
  EXPECT_TRUE(std::string(t[12].command).find("@modelcontextprotocol/server-gdrive@") != std::string::npos);
  EXPECT_TRUE(std::string(t[20].command).find("@modelcontextprotocol/server-everything@") != std::string::npos);
}

TEST(McpPresets, ReferenceServersMatchTheTestPeers) {
  std::string peers = testkit::read_file(std::string(MORVEK_TEST_SOURCE_DIR) + "/.ci/setup-peers");
  ASSERT_FALSE(peers.empty());
  for (const char *key : {"memory", "filesystem", "everything"}) {
    morvek_mcp_server_config_t def;
    ASSERT_EQ(morvek_mcp_preset_find(key, &def), 0) << key;
    std::string cmd = def.command;
    std::string pkg = cmd.substr(strlen("npx -y "));
    size_t blank = pkg.find(' ');
    if (blank != std::string::npos) pkg.resize(blank);
    // The two blanks before and the line break after make this a match of the full entry, so 1.2.3
    // is not found inside 1.2.30.
    EXPECT_NE(peers.find("  " + pkg + "\n"), std::string::npos) << pkg;
  }
}

TEST(McpPresets, FindAndAccessors) {
  morvek_mcp_server_config_t def;
  EXPECT_EQ(morvek_mcp_preset_find("custom", &def), -1);
  EXPECT_EQ(morvek_mcp_preset_find("GitHub", &def), -1);
  EXPECT_EQ(morvek_mcp_preset_find(nullptr, &def), -1);
  ASSERT_EQ(morvek_mcp_preset_find("github", &def), 0);
  EXPECT_STREQ(def.name, "github");
  EXPECT_EQ(def.url, nullptr);
  ASSERT_EQ(def.include_count, 2u);
  EXPECT_STREQ(def.include[0], "list_*");
  EXPECT_EQ(def.env_count, 0u);
  ASSERT_EQ(morvek_mcp_preset_find("memory", &def), 0);
  // The same record held two include patterns from "github" a moment ago, so the lookup has to
  // reset the count.
  EXPECT_EQ(def.include_count, 0u);

  // The accessors do know "custom", unlike the lookup above that refuses it.
  EXPECT_STREQ(morvek_mcp_preset_label("custom"), "Custom");
  EXPECT_STREQ(morvek_mcp_preset_env("slack"), "SLACK_BOT_TOKEN");
  EXPECT_EQ(morvek_mcp_preset_env("memory"), nullptr);
  EXPECT_EQ(morvek_mcp_preset_needs_arg("postgres"), 1);
  EXPECT_EQ(morvek_mcp_preset_needs_arg("fetch"), 0);
  EXPECT_EQ(morvek_mcp_preset_needs_arg("nope"), -1);
  EXPECT_EQ(morvek_mcp_preset_needs_arg(nullptr), -1);
  EXPECT_STREQ(morvek_mcp_preset_arg_prompt("sqlite"), "Database file path (e.g. /tmp/test.db)");
  EXPECT_EQ(morvek_mcp_preset_label(nullptr), nullptr);
}

}  // namespace

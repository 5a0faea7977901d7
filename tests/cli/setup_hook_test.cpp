// First-run hook of the setup wizard: it runs exactly when the file does not
// exist, no provider is active, no key is set and stdin is a terminal, and
// the texts around the wizard are the fixed ones.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "cli/setup_hook.h"

namespace {

int s_wizard_runs = 0;
int wizard_sets_key(morvek_config_t *cfg) {
  s_wizard_runs++;
  snprintf(cfg->api_key, sizeof(cfg->api_key), "sk-new");
  return 0;
}
int wizard_gives_up(morvek_config_t *) {
  s_wizard_runs++;
  return -1;
}

TEST(SetupHook, ExactlyTheFourConditions) {
  for (int mask = 0; mask < 16; mask++) {
    morvek_config_t c;
    morvek_config_defaults(&c);
    int rc = (mask & 1) ? MORVEK_CONFIG_ENOTFOUND : 0;
    if (!(mask & 2)) snprintf(c.provider, sizeof(c.provider), "p");
    if (!(mask & 4)) snprintf(c.api_key, sizeof(c.api_key), "k");
    int tty = (mask & 8) ? 1 : 0;
    EXPECT_EQ(morvek_setup_should_run(rc, &c, tty), mask == 15 ? 1 : 0) << mask;
  }
  morvek_config_t c;
  morvek_config_defaults(&c);
  for (int other : {-1011, -1012, -1013, -1014, -2})
    EXPECT_EQ(morvek_setup_should_run(other, &c, 1), 0) << other;
  EXPECT_EQ(morvek_setup_should_run(MORVEK_CONFIG_ENOTFOUND, nullptr, 1), 0);
}

std::string run(int load_rc, morvek_config_t *c, int tty, int (*wizard)(morvek_config_t *), int *result) {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  *result = morvek_setup_hook(f, load_rc, c, tty, wizard);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(SetupHook, TextsAroundTheWizard) {
  const std::string welcome = "Welcome to morvek. No API key is configured \u2014 entering setup.\n\n";
  morvek_config_t c;
  morvek_config_defaults(&c);
  int result = -1;
  s_wizard_runs = 0;
  EXPECT_EQ(run(MORVEK_CONFIG_ENOTFOUND, &c, 1, wizard_sets_key, &result), welcome);
  EXPECT_EQ(result, MORVEK_SETUP_CONFIGURED);
  EXPECT_EQ(s_wizard_runs, 1);
  morvek_config_defaults(&c);
  EXPECT_EQ(run(MORVEK_CONFIG_ENOTFOUND, &c, 1, wizard_gives_up, &result),
            welcome + "You can configure later with 'morvek setup'.\n");
  EXPECT_EQ(result, MORVEK_SETUP_EXIT);
  EXPECT_EQ(run(MORVEK_CONFIG_ENOTFOUND, &c, 0, wizard_sets_key, &result), "");
  EXPECT_EQ(result, MORVEK_SETUP_NOT_RUN);
  EXPECT_EQ(s_wizard_runs, 2);
}

}  // namespace

// The doctor subcommand: the shared provider probe with the chat probe
// always on, then the security-posture block of the run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "cli/subcommands.h"
#include "net/netpolicy.h"
#include "runtime/config/config.h"
#include "runtime/config/settings.h"
#include "tools/framework/policy.h"
#include "tools/shell/shell.h"

namespace {

void sandbox_lines(const morvek_config_t *cfg) {
  // Without a configuration the mode is auto. The environment variable is looked at afterwards, so
  // it wins over the configured mode.
  int mode = cfg ? cfg->sandbox : MORVEK_SANDBOX_AUTO;
  const char *source = "config";
  const char *env = getenv("MORVEK_SANDBOX");
  // An empty variable counts as unset. Words match in any letter case: with "off" configured,
  // MORVEK_SANDBOX=On yields mode on, with the variable named as the source.
  if (env && *env) {
    source = "env MORVEK_SANDBOX";
    if (strcasecmp(env, "auto") == 0)
      mode = MORVEK_SANDBOX_AUTO;
    else if (strcasecmp(env, "on") == 0 || strcmp(env, "1") == 0 || strcasecmp(env, "true") == 0)
      mode = MORVEK_SANDBOX_ON;
    else if (strcasecmp(env, "off") == 0 || strcmp(env, "0") == 0 || strcasecmp(env, "false") == 0)
      mode = MORVEK_SANDBOX_OFF;
  }
  char backend[32] = "";
  int have = morvek_bash_sandbox_available(backend, sizeof backend);
  fputs("\n  ---- security posture (global) ----\n", stdout);
  // Off is tested first because the backend makes no difference then; the other two modes depend
  // on it.
  if (mode == MORVEK_SANDBOX_OFF) {
    printf("  sandbox:   off (%s) \xe2\x80\x94 bash runs with no OS sandbox\n"
           "             ISS-003 vector active; set sandbox=on for bwrap (Linux)\n",
           source);
  } else if (mode == MORVEK_SANDBOX_ON) {
    // A missing backend is what separates on from auto: on is reported as refusing to run bash,
    // auto as running it without a sandbox.
    if (have)
      printf("  sandbox:   on (%s) \xe2\x86\x92 ACTIVE (%s)\n             bash subprocess runs under read-only-rootfs\n",
             source, backend);
    else
      printf("  sandbox:   on (%s) \xe2\x86\x92 bash will REFUSE to run (no backend on this platform)\n", source);
  } else if (have) {
    printf("  sandbox:   auto (%s) \xe2\x86\x92 ACTIVE (%s)\n             bash subprocess runs under read-only-rootfs\n",
           source, backend);
  } else {
    printf("  sandbox:   auto (%s) \xe2\x86\x92 INACTIVE (no backend)\n"
           "             install bwrap (Linux) for sandbox; ISS-003 vector applies otherwise\n",
           source);
  }
}

// Decided by the tools' own write checks on the file's real path, so the
// line says what a tool would meet.
void config_line(void) {
  const char *path = morvek_config_path();
  const char *reason = nullptr;
  if (morvek_policy_check_write(path, &reason) != 0) {
    printf("  config:    write-protected (%s) \xe2\x80\x94 bypass via MORVEK_ALLOW_WRITE_CONFIG=1\n", path);
    return;
  }
  // Reached only when the first check lets the path through. This one works on the resolved path,
  // so a link is judged by the file it leads to.
  char resolved[MORVEK_POLICY_PATH_MAX];
  if (morvek_policy_resolve_path(path, resolved) == 0 && morvek_policy_check_write_scope(resolved, nullptr) == -1304) {
    printf("  config:    write-protected (%s) \xe2\x80\x94 credential file\n", path);
    return;
  }
  printf("  config:    WRITABLE by tools (%s; MORVEK_ALLOW_WRITE_CONFIG set)\n", path);
}

}  // namespace

void morvek_doctor_posture_report(const morvek_config_t *cfg, const morvek_provider_t *p) {
  sandbox_lines(cfg);
  // The provider's own setting is tested before the global no-tls default, so with both set only
  // the INSECURE line appears. Either pointer may be null; the report then falls back to its
  // defaults.
  if (p && p->insecure)
    fputs("  tls:       INSECURE (--insecure on this provider) \xe2\x80\x94 certificate verification disabled\n", stdout);
  else if (cfg && cfg->no_tls)
    fputs("  tls:       no-tls global default \xe2\x80\x94 http:// endpoints allowed\n", stdout);
  else
    fputs("  tls:       verified (certificate chain checked)\n", stdout);
  // Indexed by permission_mode, so the order must follow that field's values: 2 prints "deny". A
  // value outside 0 to 4 prints "?" instead of reading past the table.
  static const char *const modes[] = {"ask", "allow", "deny", "bypass", "plan"};
  int mode = cfg ? cfg->permission_mode : 0;
  printf("  permission: mode=%s, auto_approve=%s\n", mode >= 0 && mode <= 4 ? modes[mode] : "?",
         cfg && cfg->auto_approve ? "on (write/edit/bash skip prompts)" : "off");
  const char *hosts = getenv("MORVEK_WEB_ALLOWED_HOSTS");
  // The network block comes first: with it on, a host list is not mentioned, as it would have no
  // effect.
  if (morvek_netpolicy_no_network())
    fputs("  network:   BLOCKED (--no-network / MORVEK_NO_NETWORK) \xe2\x80\x94 web_fetch / web_search refuse\n", stdout);
  else if (hosts && *hosts)
    printf("  network:   enabled (allowed hosts: %s)\n", hosts);
  else
    fputs("  network:   enabled (no host allowlist \xe2\x80\x94 any host)\n", stdout);
  config_line();
}

int morvek_cli_doctor_cmd(morvek_config_t *cfg, const char *name) {
  // A name on the command line wins over the active provider. With neither, the usage text is
  // printed and the status is 2.
  if (!name) name = cfg ? cfg->provider : nullptr;
  if (!name || !*name) {
    fputs("Usage: morvek doctor [<provider>]   (no active provider \xe2\x80\x94 pass a name)\n", stderr);
    return 2;
  }
  size_t n = 0;
  const morvek_provider_t *t = morvek_settings_get_providers(&n);
  const morvek_provider_t *p = nullptr;
  // The loop stops at the first match and also copes with a null table. p points into that table
  // and is not freed here.
  for (size_t i = 0; t && i < n && !p; i++)
    if (strcmp(t[i].name, name) == 0) p = &t[i];
  if (!p) {
    morvek_cli_provider_not_found(name, 0);
    return 2;
  }
  int rc = morvek_cli_provider_probe(p, 1, 1);
  // A failed probe ends the command with the probe's own status, and the posture block is not
  // printed.
  if (rc != 0) return rc;
  morvek_doctor_posture_report(cfg, p);
  return 0;
}

// Internal to the ui area: what the footer's files share.
#pragma once
#include <stddef.h>

#include "ui/footer.h"

const morvek_footer_sources_t *morvek_footer_sources(void);
// The state label ("ready", "tool:%s" ...) of a record.
void morvek_footer_state_label(const morvek_footer_state_t *f, char *out, size_t size);
// The install steps: `keep` is a record whose state, detail, session id, API
// status, auto-approve and review survive (or NULL); `handle` a terminal
// handle to measure through (or NULL).
void morvek_footer_install_common(morvek_footer_state_t *keep, void *handle, morvek_conv_t *conv,
                                  morvek_repl_t *repl, const morvek_cli_opts_t *opts, int reset_hand);
// Once per process: the exit hook and the fatal-signal handlers.
void morvek_footer_install_handlers(int reset_hand);

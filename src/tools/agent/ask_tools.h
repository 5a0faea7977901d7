// The question header shared by the tools that ask the user something.
// Internal to the tools area.
#pragma once

struct morvek_harness_config_t;

// "❓ question" (at most 1087 bytes), a dim hint when there is one and, with
// show_default, a dim "default: ..." line (cut to 72 columns, "(empty)" for
// an empty default). Each line goes to the context's tool-output slot, or to
// standard error when there is none.
void morvek_ask_show(const morvek_harness_config_t *cfg, const char *question, const char *hint, const char *def,
                     bool show_default);

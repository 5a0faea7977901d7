// The configuration subcommands run by the dispatcher: init, config, model,
// api-base, provider and doctor. Each takes the running configuration that
// main loaded and the dispatcher's verb arguments (NULL when missing or when
// the argument begins with "-"), and returns the exit status: 0, 2 usage or
// refused input, 69 a probe failed, 70 save or internal failure, 78 the
// configuration file cannot be loaded. Files change only through the
// configuration module's atomic writers, and only with what the user asked.
#pragma once
#include <stdio.h>

#include "runtime/config/config.h"

struct morvek_cli_opts_t;

int morvek_cli_init_cmd(void);
int morvek_cli_config_cmd(morvek_config_t *cfg, const char *verb, const char *key, const char *value);
int morvek_cli_model_cmd(morvek_config_t *cfg, const char *name);
int morvek_cli_api_base_cmd(morvek_config_t *cfg, const char *url);
int morvek_cli_provider_cmd(morvek_config_t *cfg, const morvek_cli_opts_t *opts, const char *a1, const char *a2,
                            const char *a3);
int morvek_cli_doctor_cmd(morvek_config_t *cfg, const char *name);
// models and mcp get the whole argument vector and their word's index. mcp
// returns -1 for a verb it does not know (the word then starts a chat).
int morvek_cli_models_main(const morvek_config_t *cfg, const morvek_cli_opts_t *opts, int argc, char **argv,
                           int word_index);
// "Available models (N):" and per model its id and a "ctx=" line of what
// the capability record knows.
struct morvek_api_model_list_t;
void morvek_cli_print_models(FILE *out, const morvek_api_model_list_t *list);
int morvek_cli_mcp_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);

// -1 when the options fit the verb, else the refusal on stderr and 2. With
// `add` only --with-chat is refused; otherwise every add option is, and
// --with-chat unless `allow_with_chat`.
int morvek_cli_provider_check_options(const morvek_cli_opts_t *opts, int add, int allow_with_chat);
// -1 for a NULL argument, else the refusal and the usage line on stderr and 2.
int morvek_cli_provider_check_extra(const char *usage, const char *argument);
// The registered provider closest to `name`, or NULL.
const char *morvek_provider_suggest(const char *name);
// "provider 'NAME' not found" with a suggestion when one is close; without
// one, `list_hint` adds ". Run `morvek provider list`.". On stderr.
void morvek_cli_provider_not_found(const char *name, int list_hint);

// The probe shared by `provider test` and `doctor`: endpoint and auth lines,
// the model list, the capability line, and the chat probe when `chat` is set.
// 0 when every probe that ran succeeded, else 69.
int morvek_cli_provider_probe(const morvek_provider_t *p, int doctor, int chat);
// The probe's endpoint options for a section (its key, else its variable's
// value; its model or "auto"; 15 s), after the heading (a format with the
// section name), the endpoint line and the auth line, whose variable gets
// `not_set` appended when no key was found.
struct morvek_api_options_t;
void morvek_cli_probe_begin(const morvek_provider_t *p, const char *heading, const char *not_set,
                            morvek_api_options_t *o);

// The security-posture block on stdout; either argument may be NULL.
void morvek_doctor_posture_report(const morvek_config_t *cfg, const morvek_provider_t *p);

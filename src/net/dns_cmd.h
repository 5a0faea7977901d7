// The dig and nslookup front ends over libmorvek_dns, and the hook that
// hands the DNS library this layer's policy switches and TLS client.
#pragma once

struct morvek_cli_opts_t;

// Help texts, every %s the program name.
extern const char morvek_dig_help[];
extern const char morvek_nslookup_help[];

// Arguments after argv[word_index] belong to the applet; the result is the
// exit code. `opts` (the global options) may be NULL.
int morvek_dig_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);
int morvek_nslookup_main(const morvek_cli_opts_t *opts, int argc, char **argv, int word_index);

// Installs the no-network and allow-local switches, the private-address
// test and the TLS client into the DNS library (idempotent).
void morvek_net_dns_install(void);

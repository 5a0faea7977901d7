// The dig and nslookup front ends over libmorvek_dns, and the hook that
// hands the DNS library this layer's policy switches and TLS client.
#pragma once

// Arguments after argv[word_index] belong to the applet; the result is the
// exit code.
int morvek_dig_main(int argc, char **argv, int word_index);
int morvek_nslookup_main(int argc, char **argv, int word_index);

// Installs the no-network and allow-local switches, the private-address
// test and the TLS client into the DNS library (idempotent).
void morvek_net_dns_install(void);

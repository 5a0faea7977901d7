// The TLS library's entry points, loaded on first use (internal to src/net).
// libssl and libcrypto are opened by their sonames only when a command makes
// or serves a TLS connection, so no other run maps or relocates them. Never
// takes a library name or path from the environment or the configuration.
#pragma once
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stddef.h>

#define MORVEK_TLS_SSL_SONAME "libssl.so.3"
#define MORVEK_TLS_CRYPTO_SONAME "libcrypto.so.3"

// Every entry point the transports call, by library. Header macros that
// expand to a ctrl call (SSL_CTX_set_min_proto_version,
// SSL_set_tlsext_host_name) go through the two ctrl entries.
#define MORVEK_TLS_SSL_ENTRIES(X)                                                                               \
  X(SSL_CTX_new) X(SSL_CTX_free) X(SSL_CTX_ctrl) X(SSL_CTX_set_default_verify_paths)                           \
  X(SSL_CTX_load_verify_locations) X(SSL_CTX_set_verify) X(SSL_CTX_use_certificate_chain_file)                 \
  X(SSL_CTX_use_PrivateKey_file) X(SSL_CTX_check_private_key) X(TLS_client_method) X(TLS_server_method)         \
  X(SSL_new) X(SSL_free) X(SSL_ctrl) X(SSL_set_hostflags) X(SSL_set1_host) X(SSL_set_fd) X(SSL_connect)        \
  X(SSL_accept) X(SSL_read) X(SSL_write) X(SSL_pending) X(SSL_shutdown) X(SSL_get_error) X(SSL_get_SSL_CTX)
#define MORVEK_TLS_CRYPTO_ENTRIES(X) X(ERR_clear_error) X(ERR_peek_error) X(ERR_peek_last_error) X(ERR_error_string_n)

struct morvek_tls_lib_t {
#define MORVEK_TLS_SLOT(name) decltype(&::name) name;
  MORVEK_TLS_SSL_ENTRIES(MORVEK_TLS_SLOT)
  MORVEK_TLS_CRYPTO_ENTRIES(MORVEK_TLS_SLOT)
#undef MORVEK_TLS_SLOT
};

// The program's table: loads both libraries once (thread-safe) and keeps
// them. NULL when a library cannot be loaded or lacks an entry point; `err`
// (may be NULL) then receives the reason, naming the library. A failure is
// remembered: later calls give the same answer without trying again.
const morvek_tls_lib_t *morvek_tls_lib(char *err, size_t errlen);

// Opens the two libraries by the given sonames (RTLD_NOW | RTLD_LOCAL,
// libcrypto first) and fills *lib. 0, or -1 with *lib cleared, both
// libraries released and the reason in `err`.
int morvek_tls_lib_open(const char *ssl_soname, const char *crypto_soname, morvek_tls_lib_t *lib, char *err,
                        size_t errlen);

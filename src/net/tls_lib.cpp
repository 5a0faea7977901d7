// Loads libssl and libcrypto on first TLS use (see tls_lib.h).
// Must never load them from a name or path given by the environment or the
// configuration, and never leave a half-filled table in use.
#include "net/tls_lib.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

void set_err(char *err, size_t errlen, const char *text) {
  if (err && errlen) snprintf(err, errlen, "%s", text);
}

// A library by soname; on failure the reason names it.
void *open_one(const char *soname, char *err, size_t errlen) {
  void *h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h && err && errlen) {
    const char *why = dlerror();
    snprintf(err, errlen, "cannot load the TLS library %s: %s", soname, why ? why : "not found");
  }
  return h;
}

// Filled once by the first caller, read-only afterwards.
std::once_flag s_once;
morvek_tls_lib_t s_lib;
bool s_loaded;
char s_err[256];

}  // namespace

int morvek_tls_lib_open(const char *ssl_soname, const char *crypto_soname, morvek_tls_lib_t *lib, char *err,
                        size_t errlen) {
  if (err && errlen) err[0] = '\0';
  if (!lib || !ssl_soname || !crypto_soname) {
    set_err(err, errlen, "cannot load the TLS library: no name");
    return -1;
  }
  memset(lib, 0, sizeof *lib);
  // libcrypto first: libssl needs it, and its own entry points come from it.
  void *crypto = open_one(crypto_soname, err, errlen);
  if (!crypto) return -1;
  void *ssl = open_one(ssl_soname, err, errlen);
  if (!ssl) {
    dlclose(crypto);
    return -1;
  }
  const char *missing = nullptr, *from = nullptr;
#define MORVEK_TLS_FILL(handle, soname, name)                                         \
  if (!missing) {                                                                     \
    lib->name = reinterpret_cast<decltype(lib->name)>(dlsym(handle, #name));          \
    if (!lib->name) missing = #name, from = soname;                                   \
  }
#define MORVEK_TLS_FILL_SSL(name) MORVEK_TLS_FILL(ssl, ssl_soname, name)
#define MORVEK_TLS_FILL_CRYPTO(name) MORVEK_TLS_FILL(crypto, crypto_soname, name)
  MORVEK_TLS_SSL_ENTRIES(MORVEK_TLS_FILL_SSL)
  MORVEK_TLS_CRYPTO_ENTRIES(MORVEK_TLS_FILL_CRYPTO)
#undef MORVEK_TLS_FILL_CRYPTO
#undef MORVEK_TLS_FILL_SSL
#undef MORVEK_TLS_FILL
  if (missing) {
    if (err && errlen) snprintf(err, errlen, "cannot load the TLS library %s: it lacks %s", from, missing);
    memset(lib, 0, sizeof *lib);
    dlclose(ssl);
    dlclose(crypto);
    return -1;
  }
  return 0;
}

const morvek_tls_lib_t *morvek_tls_lib(char *err, size_t errlen) {
  std::call_once(s_once, [] {
    s_loaded = morvek_tls_lib_open(MORVEK_TLS_SSL_SONAME, MORVEK_TLS_CRYPTO_SONAME, &s_lib, s_err, sizeof s_err) == 0;
  });
  if (s_loaded) return &s_lib;
  set_err(err, errlen, s_err);
  return nullptr;
}

// The pieces of the introspection and environment tools that their callers
// and tests reach directly. Internal to the tools area.
#pragma once
#include <stddef.h>

#include <string>

// True when read_env must not show the variable: its name holds "key",
// "secret", "token", "password", "pass", "credential", "auth" or "private"
// in any case, or the bash child filter counts it as a credential.
bool morvek_env_secret_name(const char *name);
// The value with the user part of every URL hidden: "scheme://user:pw@host"
// becomes "scheme://user:[REDACTED]@host", a user part without ":" becomes
// "[REDACTED]". The user part ends at the last "@" before "/", "?" or "#".
std::string morvek_env_redact_urls(const std::string &value);
// The query's first identifier of at least 3 characters (ASCII letters,
// digits and "_", not starting with a digit), cut at 63, into out; false when
// there is none.
bool morvek_repomap_query_symbol(const char *query, char *out, size_t cap);

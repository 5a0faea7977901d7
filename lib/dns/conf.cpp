// Resolver configuration of the DNS library: the resolv.conf reader, reverse
// names, the root-server hints and socket-address helpers.
// Reading the file never fails a lookup: a missing or empty file means the
// single server 127.0.0.1, so nothing here may reach an outside default.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dns/dns.h"

namespace {

// The root servers a to m, as IANA's root hints list them.
const char s_root_hints[13][16] = {
    "198.41.0.4",     "170.247.170.2", "192.33.4.12",  "199.7.91.13",    "192.203.230.10",
    "192.5.5.241",    "192.112.36.4",  "198.97.190.53", "192.36.148.17", "192.58.128.30",
    "193.0.14.129",   "199.7.83.42",   "202.12.27.33",
};

bool blank(char c) { return c == ' ' || c == '\t'; }

// IPv4, else IPv6 literal with port 53 into the slot.
bool parse_server(const char *text, sockaddr_storage *slot, socklen_t *len) {
  // Zeroing first leaves the fields not set below, such as the IPv6 scope and flow label, at 0. On
  // failure the family also stays 0 and *len is untouched.
  memset(slot, 0, sizeof *slot);
  auto *a4 = reinterpret_cast<sockaddr_in *>(slot);
  if (inet_pton(AF_INET, text, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(53);
    *len = sizeof(sockaddr_in);
    return true;
  }
  auto *a6 = reinterpret_cast<sockaddr_in6 *>(slot);
  if (inet_pton(AF_INET6, text, &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(53);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Takes a long so that strtol's full result is compared before narrowing to int could change it:
// 99999999999 with limits 1 and 60 gives 60.
int clamp(long v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : static_cast<int>(v); }

// Appends one suffix. The word need not be terminated, as n gives its length. At most 127 bytes go
// in, which keeps the last of the 128 for the terminator, and entries past the sixth are ignored.
void add_search(morvek_dns_conf_t *conf, const char *word, size_t n) {
  if (conf->search_count >= 6) return;
  if (n > 127) n = 127;
  memcpy(conf->search[conf->search_count], word, n);
  conf->search[conf->search_count][n] = '\0';
  conf->search_count++;
}

}  // namespace

int morvek_dns_conf_load(morvek_dns_conf_t *conf, const char *path) {
  if (!conf) return -22;
  memset(conf, 0, sizeof *conf);
  conf->ndots = 1;
  conf->timeout_ms = 5000;
  conf->attempts = 1;
  if (!path) {
    const char *env = getenv("MORVEK_DNS_RESOLV_CONF");
    path = env && *env ? env : "/etc/resolv.conf";
  }
  FILE *f = fopen(path, "re");
  char line[512];
  while (f && fgets(line, sizeof line, f)) {
    char *p = line;
    while (blank(*p)) p++;
    if (*p == '\0' || *p == '\n' || *p == '#' || *p == ';') continue;
    size_t n = strlen(p);
    // The newline goes first so that a bare keyword such as "search" ends at the terminator and is
    // recognised below as having no value.
    if (n && p[n - 1] == '\n') p[--n] = '\0';
    char *key_end = p;
    while (*key_end && !blank(*key_end)) key_end++;
    if (!*key_end) continue;  // a keyword without a value
    *key_end = '\0';
    char *value = key_end + 1;
    while (blank(*value)) value++;
    n = strlen(value);
    while (n && (value[n - 1] == ' ' || value[n - 1] == '\t' || value[n - 1] == '\r' || value[n - 1] == '\n'))
      value[--n] = '\0';
    if (strcmp(p, "nameserver") == 0) {
      // A literal that does not parse leaves the count alone, so the next nameserver line reuses
      // the slot and the list has no gaps.
      if (conf->server_count < 8 &&
          parse_server(value, &conf->servers[conf->server_count], &conf->server_len[conf->server_count]))
        conf->server_count++;
    } else if (strcmp(p, "domain") == 0) {
      add_search(conf, value, n);
    } else if (strcmp(p, "search") == 0 || strcmp(p, "options") == 0) {
      bool search = p[0] == 's';
      for (char *w = value; *w;) {
        while (blank(*w)) w++;
        char *e = w;
        while (*e && !blank(*e)) e++;
        size_t wl = static_cast<size_t>(e - w);
        if (wl == 0) break;
        if (search) {
          add_search(conf, w, wl);
        } else {
          char word[512];
          memcpy(word, w, wl);
          word[wl] = '\0';
          // strtol yields 0 for text that is not a number, and the clamp raises that to the lowest
          // allowed value: "timeout:x" becomes 1 second, stored as 1000 ms.
          if (strncmp(word, "ndots:", 6) == 0)
            conf->ndots = clamp(strtol(word + 6, nullptr, 10), 0, 15);
          else if (strncmp(word, "timeout:", 8) == 0)
            conf->timeout_ms = clamp(strtol(word + 8, nullptr, 10), 1, 60) * 1000;
          else if (strncmp(word, "attempts:", 9) == 0)
            conf->attempts = clamp(strtol(word + 9, nullptr, 10), 1, 10);
        }
        w = e;
      }
    }
  }
  if (f) fclose(f);
  // Also reached when the file has no usable nameserver line, so a caller can count on at least
  // one server after a return of 0.
  if (conf->server_count == 0) {
    parse_server("127.0.0.1", &conf->servers[0], &conf->server_len[0]);
    conf->server_count = 1;
  }
  return 0;
}

int morvek_dns_addr_parse(const char *text, struct sockaddr_storage *out, socklen_t *len) {
  if (!text || !out || !len) return -1;
  return parse_server(text, out, len) ? 0 : -1;
}

int morvek_dns_reverse_name(const char *addr, char *out, size_t cap) {
  if (!addr || !out || cap == 0) return -1;
  uint8_t b[16];
  int n;
  if (inet_pton(AF_INET, addr, b) == 1) {
    n = snprintf(out, cap, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]);
  } else if (inet_pton(AF_INET6, addr, b) == 1) {
    char text[80];
    size_t o = 0;
    // Runs from the last byte to the first and puts the low nibble before the high one, so ::1
    // begins with 1.0.0.0. Each of the 16 rounds adds 4 characters, 64 in all; the limit of 5
    // covers the terminator, which the next round overwrites.
    for (int i = 15; i >= 0; i--) o += static_cast<size_t>(snprintf(text + o, 5, "%x.%x.", b[i] & 0xF, b[i] >> 4));
    n = snprintf(out, cap, "%sip6.arpa", text);
  } else {
    out[0] = '\0';
    return -1;
  }
  // snprintf returns the length it wanted, so a result equal to cap already means a cut name. It
  // is cleared rather than left partial.
  if (n < 0 || static_cast<size_t>(n) >= cap) {
    out[0] = '\0';
    return -1;
  }
  return 0;
}

int morvek_dns_root_hints(struct sockaddr_storage *addrs, socklen_t *lens, int count) {
  if (!addrs || !lens || count <= 0) return 0;
  if (count > 13) count = 13;
  for (int i = 0; i < count; i++) parse_server(s_root_hints[i], &addrs[i], &lens[i]);
  return count;
}

const char *morvek_dns_addr_text(const struct sockaddr *addr, char *out, size_t cap) {
  if (!out || cap == 0) return "";
  // Set before the address is looked at, so a null address or another family gives an empty
  // string.
  out[0] = '\0';
  if (!addr) return out;
  if (addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr, out, static_cast<socklen_t>(cap));
  else if (addr->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_addr, out, static_cast<socklen_t>(cap));
  return out;
}

socklen_t morvek_dns_addr_with_port(const struct sockaddr *addr, socklen_t len, int port,
                                    struct sockaddr_storage *out) {
  if (!addr || !out) return 0;
  memset(out, 0, sizeof *out);
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    // Copies exactly the IPv4 structure even when the caller passes the larger storage size, and
    // returns that exact size. A port of 0 or less keeps the one already in the address.
    memcpy(out, addr, sizeof(sockaddr_in));
    if (port > 0) reinterpret_cast<sockaddr_in *>(out)->sin_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in);
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    memcpy(out, addr, sizeof(sockaddr_in6));
    if (port > 0) reinterpret_cast<sockaddr_in6 *>(out)->sin6_port = htons(static_cast<uint16_t>(port));
    return sizeof(sockaddr_in6);
  }
  return 0;
}

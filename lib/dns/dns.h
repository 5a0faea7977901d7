// libmorvek_dns: the DNS library behind dig and nslookup. Wire codec (names,
// queries, EDNS, parsing), presentation (record data, zone-file lines, the
// reply layout), resolver configuration, UDP/TCP/TLS exchanges, the stub
// lookup, the iterative trace and zone transfers.
// Names are raw text in the codec (no escapes); they are escaped only when
// printed. Nothing here prints; every result is a code.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

struct morvek_arena_t;

// Result codes of the whole library (besides -12 no memory, -22 bad argument).
enum {
  MORVEK_ERR_DNS_POLICY = -1128,     // the network policy forbids the query
  MORVEK_ERR_DNS_IO = -1129,         // socket, connect, send, receive or TLS failure, or interrupted
  MORVEK_ERR_DNS_FORMAT = -1135,     // malformed or unexpected message, unencodable name
  MORVEK_ERR_DNS_NXDOMAIN = -1136,   // response code 3
  MORVEK_ERR_DNS_TRUNCATED = -1137,  // truncated reply, reply over the buffer, transfer cut short
  MORVEK_ERR_DNS_TIMEOUT = -1138,    // no (matching) reply within the time-out
  MORVEK_ERR_DNS_SERVFAIL = -1139,   // another non-zero response code, or a refused transfer
};

enum {
  MORVEK_DNS_TYPE_A = 1,
  MORVEK_DNS_TYPE_NS = 2,
  MORVEK_DNS_TYPE_CNAME = 5,
  MORVEK_DNS_TYPE_SOA = 6,
  MORVEK_DNS_TYPE_PTR = 12,
  MORVEK_DNS_TYPE_MX = 15,
  MORVEK_DNS_TYPE_TXT = 16,
  MORVEK_DNS_TYPE_AAAA = 28,
  MORVEK_DNS_TYPE_SRV = 33,
  MORVEK_DNS_TYPE_NAPTR = 35,
  MORVEK_DNS_TYPE_DNAME = 39,
  MORVEK_DNS_TYPE_OPT = 41,
  MORVEK_DNS_TYPE_DS = 43,
  MORVEK_DNS_TYPE_SSHFP = 44,
  MORVEK_DNS_TYPE_DNSKEY = 48,
  MORVEK_DNS_TYPE_TLSA = 52,
  MORVEK_DNS_TYPE_IXFR = 251,
  MORVEK_DNS_TYPE_AXFR = 252,
  MORVEK_DNS_TYPE_ANY = 255,
  MORVEK_DNS_TYPE_CAA = 257,
  MORVEK_DNS_CLASS_IN = 1,
};

// Header flag bits of the second header word.
enum {
  MORVEK_DNS_FLAG_QR = 0x8000,
  MORVEK_DNS_FLAG_AA = 0x0400,
  MORVEK_DNS_FLAG_TC = 0x0200,
  MORVEK_DNS_FLAG_RD = 0x0100,
  MORVEK_DNS_FLAG_RA = 0x0080,
  MORVEK_DNS_FLAG_AD = 0x0020,
  MORVEK_DNS_FLAG_CD = 0x0010,
};

// ---- Wire codec ---------------------------------------------------------------

struct morvek_dns_question_t {
  char name[256];  // labels joined by dots, no trailing dot; the root is "."
  uint16_t type;
  uint16_t rclass;
};

struct morvek_dns_rr_t {
  char name[256];
  uint16_t type;
  uint16_t rclass;
  uint32_t ttl;
  uint16_t rdlength;
  uint64_t rdoffset;  // record data stays in the received message
};

struct morvek_dns_msg_t {
  uint16_t id;
  uint16_t flags;
  uint16_t qdcount, ancount, nscount, arcount;
  morvek_dns_question_t *questions;  // in the parse arena; NULL when the count is 0
  morvek_dns_rr_t *answers;
  morvek_dns_rr_t *authority;
  morvek_dns_rr_t *additional;
};

struct morvek_dns_edns_t {
  bool enabled;
  uint16_t udp_size;  // 0 means 1232
  bool do_bit;
  uint8_t version;
  bool nsid;
  bool cookie;
  uint8_t client_cookie[8];
  bool subnet;
  uint16_t subnet_family;  // 1 IPv4, 2 IPv6
  uint8_t subnet_prefix;
  uint8_t subnet_addr[16];
  uint16_t padding;  // padding bytes, 0 none
};

struct morvek_dns_opt_info_t {
  uint16_t udp_size;
  uint8_t ext_rcode;
  uint8_t version;
  bool do_bit;
  bool nsid_present;
  uint8_t nsid[256];
  size_t nsid_len;
  bool cookie_present;
  uint8_t cookie[40];
  size_t cookie_len;
};

// Bytes written (labels and the final zero byte), 0 on failure.
size_t morvek_dns_name_encode(const char *name, uint8_t *out, size_t cap);
// 0 and the text (compression followed, at most 16 pointers); *next gets the
// offset after the name where it is stored. -22 NULL message or buffer,
// -1135 malformed or too long for `cap`.
int morvek_dns_name_decode(const uint8_t *msg, size_t len, size_t off, char *out, size_t cap, size_t *next);
// Message length, 0 on failure. The response-code bits of `flags` are dropped.
size_t morvek_dns_build_query(uint8_t *buf, size_t cap, uint16_t id, uint16_t flags, const char *name, uint16_t type,
                              uint16_t rclass);
// Length of the OPT record, 0 on failure.
size_t morvek_dns_build_opt(const morvek_dns_edns_t *edns, uint8_t *buf, size_t cap);
// As build_query, with the OPT record appended when `edns` is enabled.
size_t morvek_dns_build_query_edns(uint8_t *buf, size_t cap, uint16_t id, uint16_t flags, const char *name,
                                   uint16_t type, uint16_t rclass, const morvek_dns_edns_t *edns);
// 0; -22, -12 or -1135. Messages with QR clear are refused unless `accept_queries`.
int morvek_dns_parse(morvek_arena_t *arena, const uint8_t *msg, size_t len, int accept_queries, morvek_dns_msg_t *out);
// 0 when the additional section holds an OPT record, -1 otherwise.
int morvek_dns_parse_opt(const uint8_t *msg, size_t len, const morvek_dns_msg_t *parsed, morvek_dns_opt_info_t *out);

// A fresh query identifier from the system's entropy: 0, or -1129 when none
// can be had (a guessable identifier would let a spoofed reply in).
int morvek_dns_new_id(uint16_t *id);
// 1 when `reply` answers `query`: same identifier, QR set, and exactly one
// question equal to the query's (name ignoring ASCII case, type, class).
// With `question_optional`, a reply without questions also passes (later
// messages of a zone transfer). 0 otherwise.
int morvek_dns_reply_matches(const uint8_t *query, size_t qlen, const uint8_t *reply, size_t rlen,
                             int question_optional);

// ---- Presentation ---------------------------------------------------------------

// Bounded text: a piece that does not fit is dropped but still counted in
// `len`, so the caller can tell the output was cut.
struct morvek_dns_sink_t {
  char *buf;
  size_t cap;
  size_t len;
};

struct morvek_dns_display_t {
  bool comments, question, answer, authority, additional, stats;
  bool multiline, short_form, unknown_format, header_only;
  const char *server;  // shown as ";; SERVER: %s", NULL for none
  int32_t query_time_ms;  // negative: unknown
};

const char *morvek_dns_type_name(uint16_t type, char *scratch, size_t cap);
// 0 and the number, -1 when the text is no mnemonic nor TYPEnnn.
int morvek_dns_type_parse(const char *text, uint16_t *out);
const char *morvek_dns_class_name(uint16_t rclass, char *scratch, size_t cap);
// IN, CH, HS or ANY (any letter case): 0 and 1, 3, 4 or 255; -1 otherwise.
int morvek_dns_class_parse(const char *text, uint16_t *out);
const char *morvek_dns_rcode_name(unsigned rcode, char *scratch, size_t cap);
const char *morvek_dns_opcode_name(unsigned opcode);
// The name as printed: "%s." with bytes outside 0x21..0x7E as "\DDD" and a
// backslash as "\\"; the root as ".". With `dot` 0 no trailing dot is added.
// Returns `out` (cut to cap - 1 bytes).
const char *morvek_dns_name_print(const char *name, int dot, char *out, size_t cap);
// The data text in `out`, or NULL (NULL argument, data outside the message, cut).
const char *morvek_dns_format_rdata(const uint8_t *msg, size_t len, const morvek_dns_rr_t *rr, int generic, char *out,
                                    size_t cap);
void morvek_dns_format_rr(const uint8_t *msg, size_t len, const morvek_dns_rr_t *rr, int generic, int multiline,
                          morvek_dns_sink_t *sink);
// Length of the line, 0 for a NULL argument or a cut line.
size_t morvek_dns_format_rr_text(const uint8_t *msg, size_t len, const morvek_dns_rr_t *rr, int generic,
                                 int multiline, char *out, size_t cap);
// Length of the text, 0 for a NULL argument or a cut text.
size_t morvek_dns_format_message(const uint8_t *msg, size_t len, unsigned rcvd, const morvek_dns_msg_t *parsed,
                                 const morvek_dns_display_t *display, char *out, size_t cap);
// Data of the answers, one a line; 0 without answers, for a NULL argument or a cut text.
size_t morvek_dns_format_short(const uint8_t *msg, size_t len, const morvek_dns_msg_t *parsed, char *out, size_t cap);
size_t morvek_dns_format_opt(const morvek_dns_opt_info_t *opt, char *out, size_t cap);

// ---- Network services the library takes from the layer above ----------------
// The network layer owns the policy switches and TLS; it installs this table
// once at start-up. Without it: no-network off, nothing private, no TLS.
struct morvek_dns_net_t {
  int (*no_network)(void);
  int (*allow_local)(void);
  int (*is_private)(const struct sockaddr *addr);  // 1 when private
  // TLS client handshake on a connected socket (its time-outs set): 0 and
  // *conn, -110 timed out, -12 no memory, another negative code on failure.
  int (*tls_open)(int fd, const char *host, int verify, void **conn);
  // Bytes read (0 at end of stream) or negative; bytes written or negative.
  ssize_t (*tls_read)(void *conn, void *buf, size_t len);
  ssize_t (*tls_write)(void *conn, const void *buf, size_t len);
  void (*tls_close)(void *conn);  // also closes the socket
};
void morvek_dns_set_net(const morvek_dns_net_t *net);

// ---- Resolver configuration and transports -------------------------------------

struct morvek_dns_conf_t {
  struct sockaddr_storage servers[8];
  socklen_t server_len[8];
  int server_count;
  char search[6][128];
  int search_count;
  int ndots;       // 0..15, default 1
  int timeout_ms;  // 1000..60000, default 5000
  int attempts;    // 1..10, default 1
};

struct morvek_dns_query_opts_t {
  const morvek_dns_conf_t *conf;  // NULL: read the default file during the call
  const struct sockaddr *server;  // NULL: the configuration's servers
  socklen_t server_len;
  bool check_server;  // refuse a private explicit server unless local targets are allowed
  int32_t transport;  // 0 UDP with TCP fallback, 2 TCP only, other UDP only
  bool ignore_truncation;
  uint16_t flags;       // query header flags (0x0100 asks for recursion)
  int32_t timeout_ms;   // 0: the configuration's
  int32_t attempts;     // 0: the configuration's
  int32_t port;         // 0: 53
  bool use_search;
  morvek_dns_edns_t edns;
};

// 0 (also when the file is missing); -22 for a NULL record. `path` NULL reads
// MORVEK_DNS_RESOLV_CONF, else /etc/resolv.conf.
int morvek_dns_conf_load(morvek_dns_conf_t *conf, const char *path);
// 0 and the in-addr.arpa / ip6.arpa name; -1 when no address or it does not fit.
int morvek_dns_reverse_name(const char *addr, char *out, size_t cap);
// Number of root-server addresses filled (at most 13), port 53.
int morvek_dns_root_hints(struct sockaddr_storage *addrs, socklen_t *lens, int count);
// An IPv4, else IPv6 literal as a socket address with port 53: 0, or -1.
int morvek_dns_addr_parse(const char *text, struct sockaddr_storage *out, socklen_t *len);
// Address text of a socket address ("%s" without port) into `out`.
const char *morvek_dns_addr_text(const struct sockaddr *addr, char *out, size_t cap);
// Copies `addr` and sets its port (IPv4 and IPv6); the length, 0 for another family.
socklen_t morvek_dns_addr_with_port(const struct sockaddr *addr, socklen_t len, int port,
                                    struct sockaddr_storage *out);

// One exchange with one server. The UDP exchange waits until the time-out
// for a datagram that answers the query (morvek_dns_reply_matches) and
// discards every other one: 0; -22, -1129, -1138. The TCP and TLS exchanges
// return the reply as received (the caller checks it): 0; -22, -12, -1129,
// -1135, -1137, -1138. A time-out of 0 or less means none (TCP, TLS).
int morvek_dns_udp_exchange(const struct sockaddr *server, socklen_t slen, const uint8_t *query, size_t qlen,
                            uint8_t *reply, size_t cap, size_t *rlen, int timeout_ms);
int morvek_dns_tcp_exchange(const struct sockaddr *server, socklen_t slen, const uint8_t *query, size_t qlen,
                            uint8_t *reply, size_t cap, size_t *rlen, int timeout_ms);
int morvek_dns_tls_exchange(const struct sockaddr *server, socklen_t slen, const char *host, int verify,
                            const uint8_t *query, size_t qlen, uint8_t *reply, size_t cap, size_t *rlen,
                            int timeout_ms);
// Stub lookup with search list, servers, attempts and TCP fallback: 0 with
// the reply in `reply` and parsed into `out` (in `arena`); or -22, -1128,
// -1129, -1135, -1136, -1137, -1138, -1139. After a failure the buffers hold
// the last reply that parsed.
int morvek_dns_resolve(const morvek_dns_query_opts_t *opts, const char *name, uint16_t type, uint16_t rclass,
                       morvek_arena_t *arena, uint8_t *reply, size_t cap, size_t *rlen, morvek_dns_msg_t *out);

// ---- Iterative trace and zone transfer -----------------------------------------

struct morvek_dns_trace_opts_t {
  const morvek_dns_conf_t *conf;       // NULL: read the default file
  const struct sockaddr *start;        // NULL: the root servers
  socklen_t start_len;
  int32_t timeout_ms;  // 0: the configuration's
  int32_t attempts;    // 0: the configuration's
  int32_t port;        // 0: 53
  int32_t step_limit;  // 0: 16
};

// Non-zero stops the trace (-1129).
typedef int (*morvek_dns_trace_step_fn)(int step, const struct sockaddr *server, socklen_t slen, const uint8_t *reply,
                                        size_t rlen, const morvek_dns_msg_t *parsed, void *user_data);
// Non-zero stops the transfer (-1129).
typedef int (*morvek_dns_xfr_msg_fn)(int index, const uint8_t *msg, size_t len, const morvek_dns_msg_t *parsed,
                                     void *user_data);

// 0 with the final reply copied to `reply` and parsed into `out`; -22, -12,
// -1128, -1129, -1135, -1137.
int morvek_dns_trace(const morvek_dns_trace_opts_t *opts, const char *name, uint16_t type, uint16_t rclass,
                     morvek_arena_t *arena, uint8_t *reply, size_t cap, size_t *rlen, morvek_dns_msg_t *out,
                     morvek_dns_trace_step_fn step, void *user_data);
// AXFR (252) or IXFR (251) over one TCP connection: 0 once the closing SOA
// arrived (or an up-to-date IXFR answered with its single SOA); -1137 when
// the stream ends or fails before that; -22, -12, -1128, -1129, -1135, -1139.
int morvek_dns_zone_transfer(const struct sockaddr *server, socklen_t slen, uint16_t type, const char *zone,
                             uint32_t serial, int timeout_ms, int port, morvek_dns_xfr_msg_fn cb, void *user_data);
int morvek_dns_axfr(const struct sockaddr *server, socklen_t slen, const char *zone, int timeout_ms, int port,
                    morvek_dns_xfr_msg_fn cb, void *user_data);
int morvek_dns_ixfr(const struct sockaddr *server, socklen_t slen, const char *zone, uint32_t serial, int timeout_ms,
                    int port, morvek_dns_xfr_msg_fn cb, void *user_data);

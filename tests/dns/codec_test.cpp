// Wire codec: name encoding and decoding limits, query and OPT building, and
// parsing of malformed messages (pointer loops, counts past the end, bad
// label bytes, data past the end) that must give codes, never a crash.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dns/dns.h"
#include "runtime/core/arena.h"

namespace {

using bytes = std::vector<uint8_t>;

// An encoder result of 0 becomes an empty vector, so a refused name stays distinct from the root
// name, which encodes to a single zero byte.
bytes encode(const char *name) {
  uint8_t buf[300];
  size_t n = morvek_dns_name_encode(name, buf, sizeof buf);
  return bytes(buf, buf + n);
}

// A response header with the given counts.
bytes header(uint16_t qd, uint16_t an, uint16_t ns = 0, uint16_t ar = 0, uint16_t flags = 0x8180) {
  // The default flags 0x8180 set the response bit (0x80 of byte 2), so parse() takes the message
  // without `accept`. Counts go out high byte first and are only promises: callers append the
  // records, or leave them out to make a malformed message.
  return {0x12, 0x34, uint8_t(flags >> 8), uint8_t(flags), uint8_t(qd >> 8), uint8_t(qd), uint8_t(an >> 8),
          uint8_t(an), uint8_t(ns >> 8), uint8_t(ns), uint8_t(ar >> 8), uint8_t(ar)};
}

void append(bytes &a, const bytes &b) {
  for (uint8_t c : b) a.push_back(c);  // (insert trips a false g++ 12 bounds warning at -O2)
}

// With `accept` 0 the parser refuses a message whose response bit is clear; 1 lets a query through
// as well.
int parse(const bytes &m, morvek_dns_msg_t *out, int accept = 0) {
  morvek_arena_ptr arena(morvek_arena_new(0));
  // The parse result's arrays live in the arena; the tests read only counts
  // and codes after it is gone.
  return morvek_dns_parse(arena.get(), m.data(), m.size(), accept, out);
}

TEST(DnsCodec, NameEncoding) {
  EXPECT_EQ(encode(""), bytes{0});
  EXPECT_EQ(encode("."), bytes{0});
  EXPECT_EQ(encode("a.bc"), (bytes{1, 'a', 2, 'b', 'c', 0}));
  EXPECT_EQ(encode("a.bc."), encode("a.bc"));
  std::string l63(63, 'x'), l64(64, 'x');
  // One length byte, 63 letters and the closing zero make 65; 63 is the longest label that the six
  // length bits can express.
  EXPECT_EQ(encode(l63.c_str()).size(), 65u);
  EXPECT_TRUE(encode(l64.c_str()).empty());
  EXPECT_TRUE(encode(".a").empty());
  EXPECT_TRUE(encode("a..b").empty());
  uint8_t small[4];
  EXPECT_EQ(morvek_dns_name_encode("abc", small, sizeof small), 0u);  // needs 5
  // An exact fit is enough: length byte, two letters and the closing zero fill all 4 bytes.
  EXPECT_EQ(morvek_dns_name_encode("ab", small, sizeof small), 4u);
}

TEST(DnsCodec, NameDecodingLimits) {
  char out[256];
  size_t next = 0;
  bytes root = {0};
  ASSERT_EQ(morvek_dns_name_decode(root.data(), root.size(), 0, out, sizeof out, &next), 0);
  EXPECT_STREQ(out, ".");
  EXPECT_EQ(next, 1u);

  // 255 bytes of text fill the 256-byte buffer exactly; one more byte fails.
  auto long_name = [](std::vector<int> labels) {
    bytes m;
    for (int l : labels) {
      m.push_back(uint8_t(l));
      m.insert(m.end(), size_t(l), 'a');
    }
    m.push_back(0);
    return m;
  };
  // Both names hold 252 letters and differ only in dots. Four labels need 3 dots, 255 characters
  // plus the NUL; five labels need 4 dots, so the text and its NUL would take 257 bytes.
  bytes fits = long_name({63, 63, 63, 63}), over = long_name({63, 63, 63, 62, 1});
  EXPECT_EQ(morvek_dns_name_decode(fits.data(), fits.size(), 0, out, sizeof out, nullptr), 0);
  EXPECT_EQ(strlen(out), 255u);
  EXPECT_EQ(morvek_dns_name_decode(over.data(), over.size(), 0, out, sizeof out, nullptr), MORVEK_ERR_DNS_FORMAT);

  // Compression: the name ends after the first pointer.
  bytes m = {3, 'c', 'o', 'm', 0, 3, 'w', 'w', 'w', 0xC0, 0x00};
  // Decoding starts at offset 5, reads "www", then follows the pointer at offsets 9 and 10 back to
  // "com" at 0. `next` must be 11, just after the pointer, and not 5, where the jumped-to name
  // ends; a caller reading on from there would parse the wrong bytes.
  ASSERT_EQ(morvek_dns_name_decode(m.data(), m.size(), 5, out, sizeof out, &next), 0);
  EXPECT_STREQ(out, "www.com");
  EXPECT_EQ(next, 11u);
  // A null message is an argument error, kept apart from the format code that bad bytes give.
  EXPECT_EQ(morvek_dns_name_decode(nullptr, 1, 0, out, sizeof out, nullptr), -22);
}

TEST(DnsCodec, MalformedNamesGiveFormatErrors) {
  struct Case {
    const char *what;
    bytes msg;
  } cases[] = {
      {"pointer to itself", {0xC0, 0x00}},
      {"two pointers in a loop", {0xC0, 0x02, 0xC0, 0x00}},
      {"pointer past the end", {0xC0, 0x10}},
      {"pointer missing its second byte", {0xC0}},
      {"label kind 0x40", {0x41, 'a', 0}},
      {"label kind 0x80", {0x81, 'a', 0}},
      {"label running to the end", {3, 'a', 'b', 'c'}},
      {"label past the end", {9, 'a'}},
      {"empty", {}},
  };
  for (const Case &c : cases) {
    char out[256];
    uint8_t dummy = 0;
    // An empty vector may return a null data(), which would give the argument error. The dummy
    // byte makes the empty case test the length of 0 instead.
    const uint8_t *p = c.msg.empty() ? &dummy : c.msg.data();
    EXPECT_EQ(morvek_dns_name_decode(p, c.msg.size(), 0, out, sizeof out, nullptr), MORVEK_ERR_DNS_FORMAT) << c.what;
  }
}

TEST(DnsCodec, QueryAndOpt) {
  uint8_t buf[512];
  // The name takes 1 + 7 + 1 + 4 + 1 = 14 bytes, between the 12-byte header and 4 bytes of type
  // and class. The low flag bits 0x3 are passed in to show that they don't reach the wire.
  size_t n = morvek_dns_build_query(buf, sizeof buf, 0xBEEF, 0x0103, "example.test", 15, 1);
  ASSERT_EQ(n, 12u + 14u + 4u);
  EXPECT_EQ(buf[0], 0xBE);
  EXPECT_EQ(buf[2], 0x01);
  EXPECT_EQ(buf[3], 0x00);  // the response-code bits are dropped
  EXPECT_EQ(buf[5], 1);
  // This query needs 12 + 3 + 4 = 19 bytes, so a 16-byte buffer gives 0 and no partial length.
  EXPECT_EQ(morvek_dns_build_query(buf, 16, 1, 0, "a", 1, 1), 0u);

  morvek_dns_edns_t e = {};
  e.enabled = true;
  e.do_bit = true;
  uint8_t opt[600];
  ASSERT_EQ(morvek_dns_build_opt(&e, opt, sizeof opt), 11u);
  // An OPT record carries the UDP size in its class field, bytes 3 and 4 after the root name and
  // the type. A size left at 0 is sent as 1232.
  EXPECT_EQ(opt[3] << 8 | opt[4], 1232);
  // Bytes 7 and 8 are the low half of the TTL field, whose top bit is the DO flag.
  EXPECT_EQ(opt[7] << 8 | opt[8], 0x8000);

  e = {};
  e.subnet = true;
  e.subnet_family = 1;
  e.subnet_prefix = 24;
  uint8_t a4[4] = {192, 0, 2, 7};
  memcpy(e.subnet_addr, a4, 4);
  // The option has a 4-byte header, then family (2), two prefix lengths (2) and only the address
  // bytes that a /24 covers (3). `enabled` is still false here: asking for a subnet is enough to
  // get the record.
  ASSERT_EQ(morvek_dns_build_opt(&e, opt, sizeof opt), 11u + 4u + 7u);
  EXPECT_EQ(opt[13] << 8 | opt[14], 7);
  e.subnet_prefix = 32;
  EXPECT_EQ(morvek_dns_build_opt(&e, opt, sizeof opt), 11u + 4u + 8u);
  e.subnet_prefix = 40;
  // A prefix of 40 is longer than an IPv4 address, yet the option stays at the size of a /32, with
  // four address bytes.
  EXPECT_EQ(morvek_dns_build_opt(&e, opt, sizeof opt), 11u + 4u + 8u);
  e = {};
  e.padding = 512;  // with its own 4 header bytes it overflows the option area
  // The buffer could hold all 11 + 4 + 512 = 527 bytes, so the 0 comes from the builder's own
  // limit and not from the space given.
  EXPECT_EQ(morvek_dns_build_opt(&e, opt, sizeof opt), 0u);

  e = {};
  e.enabled = true;
  e.udp_size = 4096;
  e.nsid = true;
  n = morvek_dns_build_query_edns(buf, sizeof buf, 7, 0x0100, "a.test", 1, 1, &e);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(buf[11], 1);  // additional count
  morvek_arena_ptr arena(morvek_arena_new(0));
  morvek_dns_msg_t m;
  // `accept` is 1 because the bytes are a query. The arena has to outlive the reads of
  // `additional` below, so this test calls the parser directly and not through parse().
  ASSERT_EQ(morvek_dns_parse(arena.get(), buf, n, 1, &m), 0);
  ASSERT_EQ(m.arcount, 1);
  EXPECT_EQ(m.additional[0].type, 41);
  EXPECT_EQ(m.additional[0].rclass, 4096);
  morvek_dns_opt_info_t info;
  ASSERT_EQ(morvek_dns_parse_opt(buf, n, &m, &info), 0);
  EXPECT_EQ(info.udp_size, 4096);
  EXPECT_TRUE(info.nsid_present);
  // A query asks for the server identifier with an empty option, so presence is reported
  // separately from length.
  EXPECT_EQ(info.nsid_len, 0u);
  char text[256];
  EXPECT_GT(morvek_dns_format_opt(&info, text, sizeof text), 0u);
  EXPECT_NE(std::string(text).find("udp: 4096"), std::string::npos);
}

TEST(DnsCodec, MalformedMessagesGiveCodes) {
  bytes q = encode("a.test");
  append(q, {0, 1, 0, 1});
  bytes rr = encode("a.test");
  // After the 8-byte owner come 10 fixed bytes (type, class, TTL, data length) and 4 data bytes.
  // The edits below count back from the end of this record, so changing its layout moves what they
  // hit.
  append(rr, {0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});

  bytes good = header(1, 1);
  append(good, q);
  append(good, rr);
  morvek_dns_msg_t m;
  ASSERT_EQ(parse(good, &m), 0);
  EXPECT_EQ(m.ancount, 1);

  bytes query = good;
  query[2] = 0x01;  // QR clear
  EXPECT_EQ(parse(query, &m), MORVEK_ERR_DNS_FORMAT);
  EXPECT_EQ(parse(query, &m, 1), 0);

  bytes short_msg(good.begin(), good.begin() + 11);
  bytes more_answers = good;
  more_answers[7] = 2;  // promises a second answer that is not there
  bytes many = good;
  many[6] = 0xFF;
  many[7] = 0xFF;
  bytes data_past_end = good;
  // The last 4 bytes are the address, so the fifth from the end is the low byte of the data
  // length.
  data_past_end[data_past_end.size() - 5] = 9;  // data length 9, 4 bytes present
  // Dropping 8 bytes removes the address and the last 4 fixed bytes, leaving 6 of the 10.
  bytes fixed_cut(good.begin(), good.end() - 8);  // inside the fixed 10 bytes
  bytes loop = header(1, 0);
  // Offset 12 is the first byte after the header, so the pointer names itself.
  append(loop, {0xC0, 12, 0, 1, 0, 1});
  bytes bad_label = header(1, 0);
  // 0x45 has top bits 01, which mark neither a plain label (00) nor a pointer (11).
  append(bad_label, {0x45, 'a', 0, 0, 1, 0, 1});
  bytes question_cut = header(1, 0);
  append(question_cut, encode("a.test"));
  question_cut.push_back(0);
  bytes answer_loop = header(0, 1);
  append(answer_loop, {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0});

  // The cases hold references, so the messages must stay alive and unchanged until the loop has
  // run.
  struct Case {
    const char *what;
    const bytes &msg;
  } cases[] = {{"shorter than a header", short_msg}, {"answer count past the end", more_answers},
               {"65535 answers", many},              {"data past the end", data_past_end},
               {"fixed fields cut", fixed_cut},      {"question pointer loop", loop},
               {"bad label byte", bad_label},        {"question type cut", question_cut},
               {"owner pointer loop", answer_loop}};
  for (const Case &c : cases) EXPECT_EQ(parse(c.msg, &m), MORVEK_ERR_DNS_FORMAT) << c.what;

  morvek_arena_ptr arena(morvek_arena_new(0));
  EXPECT_EQ(morvek_dns_parse(nullptr, good.data(), good.size(), 0, &m), -22);
  EXPECT_EQ(morvek_dns_parse(arena.get(), nullptr, 0, 0, &m), -22);
}

TEST(DnsCodec, ReplyMatchesItsQuery) {
  uint8_t qb[512];
  size_t qn = morvek_dns_build_query(qb, sizeof qb, 0x1234, 0x0100, "Host.Test", 1, 1);
  bytes query(qb, qb + qn);
  auto reply_for = [&](const char *name, uint16_t type, uint16_t cls) {
    bytes r = header(1, 0);
    append(r, encode(name));
    append(r, {uint8_t(type >> 8), uint8_t(type), uint8_t(cls >> 8), uint8_t(cls)});
    return r;
  };
  // The letter case is the reverse of the query's "Host.Test": names must compare without regard
  // to case.
  bytes ok = reply_for("hOST.tEST", 1, 1);
  EXPECT_EQ(morvek_dns_reply_matches(query.data(), query.size(), ok.data(), ok.size(), 0), 1);
  bytes other_name = reply_for("other.test", 1, 1), other_type = reply_for("host.test", 28, 1),
        other_class = reply_for("host.test", 1, 3), other_id = ok, no_qr = ok, none = header(0, 0), two = ok;
  // Each copy differs from the accepted reply in one header field, so a match would show that this
  // very field goes unchecked.
  other_id[1] ^= 1;
  no_qr[2] = 0x01;
  two[5] = 2;
  // Same text, other labels: one label holding a dot, or a NUL after "host".
  auto raw_reply = [&](const bytes &wire_name) {
    bytes r = header(1, 0);
    append(r, wire_name);
    append(r, {0, 1, 0, 1});
    return r;
  };
  // As text this is also "host.test", but it is one 9-byte label and not two. Comparing decoded
  // text without the label bounds would accept it.
  bytes dotted = raw_reply({9, 'h', 'o', 's', 't', '.', 't', 'e', 's', 't', 0});
  bytes nul = raw_reply({6, 'h', 'o', 's', 't', 0, 'x', 4, 't', 'e', 's', 't', 0});
  bytes compressed = header(1, 0);  // the echo may use a pointer
  // Offset 18 is 12 header bytes, 2 pointer bytes and 4 of type and class, so the pointer leads to
  // the labels placed after the question.
  append(compressed, {0xC0, 18, 0, 1, 0, 1, 4, 'h', 'o', 's', 't', 4, 't', 'e', 's', 't', 0});
  EXPECT_EQ(morvek_dns_reply_matches(query.data(), query.size(), compressed.data(), compressed.size(), 0), 1);
  for (const bytes *b : {&other_name, &other_type, &other_class, &other_id, &no_qr, &none, &two, &dotted, &nul})
    EXPECT_EQ(morvek_dns_reply_matches(query.data(), query.size(), b->data(), b->size(), 0), 0);
  // With the last argument 1 a reply without a question is accepted; the same bytes were refused
  // in the loop above with 0.
  EXPECT_EQ(morvek_dns_reply_matches(query.data(), query.size(), none.data(), none.size(), 1), 1);

  uint16_t a = 0, b = 0;
  ASSERT_EQ(morvek_dns_new_id(&a), 0);
  ASSERT_EQ(morvek_dns_new_id(&b), 0);
  uint16_t c = 0;
  for (int i = 0; i < 8 && c == a; i++) ASSERT_EQ(morvek_dns_new_id(&c), 0);
  EXPECT_TRUE(a != b || c != a);  // identifiers vary from query to query
}

}  // namespace

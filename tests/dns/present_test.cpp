// Presentation: names of types, classes, codes; record data per type with the
// generic fallback; escaping of wire bytes in every printed name; the reply
// layout and the short form; cut output reported as failure.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dns/dns.h"
#include "runtime/core/arena.h"

namespace {

using bytes = std::vector<uint8_t>;

// Each label becomes a length byte followed by its bytes, and a zero byte ends the name, so
// {"host", "test"} gives 4 host 4 test 0, 11 bytes. Labels must stay below 64 bytes, because a
// length byte with its top two bits set reads as a compression pointer.
bytes wire_name(const std::vector<std::string> &labels) {
  bytes out;
  for (const std::string &l : labels) {
    out.push_back(uint8_t(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

// A reply with the question "host.test" (at offset 12) and one answer.
struct Reply {
  // The whole message is kept because a name inside record data may be a pointer to an earlier
  // offset. The formatters therefore take the message together with the parsed record.
  bytes msg;
  morvek_arena_ptr arena{morvek_arena_new(0)};
  morvek_dns_msg_t m{};
  // The default owner 0xC0 0x0C is a compression pointer to offset 12, the first byte after the
  // header, where the question name starts. The same type goes into the question and the answer.
  // Flags 0x8180 set QR, RD and RA with response code 0.
  Reply(uint16_t type, const bytes &rdata, const bytes &owner = {0xC0, 12}, uint16_t flags = 0x8180) {
    // After the id 0xABCD and the flags come four 16-bit counts: one question, one answer, no
    // authority and no additional records.
    msg = {0xAB, 0xCD, uint8_t(flags >> 8), uint8_t(flags), 0, 1, 0, 1, 0, 0, 0, 0};
    bytes q = wire_name({"host", "test"});
    msg.insert(msg.end(), q.begin(), q.end());
    msg.insert(msg.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1});
    msg.insert(msg.end(), owner.begin(), owner.end());
    // The answer carries class 1 (IN), TTL 0x00000E10 = 3600 and the data length, all big-endian.
    // The length is taken from rdata, so malformed cases still form a well-framed message.
    msg.insert(msg.end(), {uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0x0E, 0x10,
                           uint8_t(rdata.size() >> 8), uint8_t(rdata.size())});
    msg.insert(msg.end(), rdata.begin(), rdata.end());
    // A failed parse is recorded but does not stop the constructor, since gtest's ASSERT macros
    // return from the function and cannot be used here.
    EXPECT_EQ(morvek_dns_parse(arena.get(), msg.data(), msg.size(), 0, &m), 0);
  }
  std::string data(int generic = 0) const {
    char out[4096];
    const char *t = morvek_dns_format_rdata(msg.data(), msg.size(), &m.answers[0], generic, out, sizeof out);
    // A null result is turned into text, because building a std::string from a null pointer is
    // undefined.
    return t ? t : "(null)";
  }
  std::string line(int multiline = 0) const {
    char out[4096];
    size_t n = morvek_dns_format_rr_text(msg.data(), msg.size(), &m.answers[0], 0, multiline, out, sizeof out);
    return std::string(out, n);
  }
};

// Parts are joined with nothing between them, so any length byte has to come from str, wire_name
// or the caller.
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// This is the DNS character-string form: one length byte, then the content without a terminator.
// The length is cut to a byte, so the input may hold at most 255 bytes.
bytes str(const std::string &s) {
  bytes out(1, uint8_t(s.size()));
  for (char c : s) out.push_back(uint8_t(c));
  return out;
}

TEST(DnsPresent, NamesOfTypesClassesAndCodes) {
  char buf[32];
  EXPECT_STREQ(morvek_dns_type_name(99, buf, sizeof buf), "TYPE99");
  EXPECT_STREQ(morvek_dns_type_name(257, buf, sizeof buf), "CAA");
  // A want of -1 means the text must be refused. Matching ignores case, a bare "TYPE" is read as
  // 0, and 70000 is refused because a type has only 16 bits.
  struct {
    const char *text;
    int want;
  } parses[] = {{"type99", 99}, {"TYPE99", 99}, {"mx", 15}, {"TYPE", 0},  {"aaaa", 28},
                {"TYPE70000", -1}, {"TYPE1x", -1}, {"bogus", -1}, {"", -1}, {"IXFR", 251}};
  for (const auto &p : parses) {
    uint16_t t = 0;
    int rc = morvek_dns_type_parse(p.text, &t);
    if (p.want < 0)
      EXPECT_EQ(rc, -1) << p.text;
    else
      EXPECT_TRUE(rc == 0 && t == p.want) << p.text;
  }
  EXPECT_STREQ(morvek_dns_class_name(3, buf, sizeof buf), "CH");
  EXPECT_STREQ(morvek_dns_class_name(2, buf, sizeof buf), "CLASS2");
  // A response code without a name prints as a bare decimal, while an unnamed opcode gives one
  // fixed word and so needs no buffer.
  EXPECT_STREQ(morvek_dns_rcode_name(9, buf, sizeof buf), "9");
  EXPECT_STREQ(morvek_dns_rcode_name(3, buf, sizeof buf), "NXDOMAIN");
  EXPECT_STREQ(morvek_dns_opcode_name(3), "UNKNOWN");
  EXPECT_STREQ(morvek_dns_opcode_name(4), "NOTIFY");
  uint16_t cls = 0;
  EXPECT_TRUE(morvek_dns_class_parse("ch", &cls) == 0 && cls == 3);
  EXPECT_TRUE(morvek_dns_class_parse("ANY", &cls) == 0 && cls == 255);
  // The numeric form is accepted for types only: TYPE99 parses, but CLASSn, which class_name
  // prints for unnamed classes, does not.
  EXPECT_EQ(morvek_dns_class_parse("CLASS3", &cls), -1);
}

TEST(DnsPresent, RecordDataPerType) {
  bytes target = wire_name({"mail", "test"});
  bytes soa_names = cat({wire_name({"ns1", "test"}), wire_name({"hostmaster", "test"})});
  // Five big-endian 32-bit numbers follow the two SOA names: 7, 0x0E10 = 3600, 0x0384 = 900,
  // 0x093A80 = 604800 and 0x012C = 300.
  bytes soa_nums = {0, 0, 0, 7, 0, 0, 0x0E, 0x10, 0, 0, 0x03, 0x84, 0, 0x09, 0x3A, 0x80, 0, 0, 0x01, 0x2C};
  bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Data that does not fit the layout of its type must fall back to the generic form, \#, the byte
  // count and lowercase hex, rather than print in part. A compressed name is followed in MX but
  // sends NAPTR to the fallback. The CAA value has no length byte and runs to the end of the data.
  struct Case {
    const char *what;
    uint16_t type;
    bytes rdata;
    const char *want;
  } cases[] = {
      {"A", 1, {192, 0, 2, 1}, "192.0.2.1"},
      {"A of 5 bytes", 1, {1, 2, 3, 4, 5}, "\\# 5 01 02 03 04 05"},
      {"AAAA", 28, v6, "2001:db8::1"},
      {"MX", 15, cat({{0, 10}, target}), "10 mail.test."},
      {"MX compressed", 15, {0, 5, 0xC0, 12}, "5 host.test."},
      {"CNAME", 5, target, "mail.test."},
      {"SOA", 6, cat({soa_names, soa_nums}), "ns1.test. hostmaster.test. 7 3600 900 604800 300"},
      {"SRV", 33, cat({{0, 1, 0, 2, 0x13, 0xC4}, target}), "1 2 5060 mail.test."},
      {"TXT quote and tab", 16, cat({str("a\"b"), str("\t")}), "\"a\\\"b\" \"\\009\""},
      {"TXT backslash and byte 200", 16, cat({str("x\\y\xc8")}), "\"x\\\\y\\200\""},
      {"TXT second string past the end", 16, {1, 'a', 5, 'b'}, "\\# 4 01 61 05 62"},
      {"NAPTR root", 35, cat({{0, 100, 0, 10}, str("u"), str("E2U+sip"), str("!^.*$!sip:a@b!"), {0}}),
       "100 10 \"u\" \"E2U+sip\" \"!^.*$!sip:a@b!\" ."},
      {"NAPTR replacement", 35, cat({{0, 1, 0, 2}, str("s"), str("SIP+D2U"), str(""), wire_name({"_sip", "test"})}),
       "1 2 \"s\" \"SIP+D2U\" \"\" _sip.test"},
      {"NAPTR compressed replacement", 35, cat({{0, 1, 0, 2}, str(""), str(""), str(""), {0xC0, 12}}),
       "\\# 9 00 01 00 02 00 00 00 c0 0c"},
      {"DS", 43, {0x30, 0x39, 8, 2, 0xAB, 0x0C}, "12345 8 2 AB 0C"},
      {"SSHFP", 44, {1, 2, 0xde, 0xad}, "1 2 DE AD"},
      {"TLSA", 52, {3, 1, 1, 0x0f, 0xf0}, "3 1 1 0F F0"},
      {"CAA", 257, cat({{0}, str("issue"), {'c', 'a', '.', 't'}}), "0 issue \"ca.t\""},
      {"CAA tag past the end", 257, {0, 9, 'a'}, "\\# 3 00 09 61"},
      {"unknown type", 99, {0xff}, "\\# 1 ff"},
      {"empty NS", 2, {}, "\\# 0"},
  };
  for (const Case &c : cases) {
    Reply r(c.type, c.rdata);
    EXPECT_EQ(r.data(), c.want) << c.what;
  }
  Reply a(1, {10, 0, 0, 1});
  // The generic flag forces the \# form even for a well-formed address.
  EXPECT_EQ(a.data(1), "\\# 4 0a 00 00 01");
  EXPECT_EQ(a.line(), "host.test.\t3600\tIN\tA\t10.0.0.1\n");
  EXPECT_EQ(a.line(1), "host.test.\t3600\tIN\tA\t4 (\n\t\t\t\t10.0.0.1 )\n");
}

// Control bytes from a server never reach the terminal raw.
TEST(DnsPresent, WireBytesInNamesAreEscaped) {
  // Escapes are a backslash and three decimal digits, not octal: 0x1b is 27 and prints as \027.
  // Raw, this label would hold the terminal sequence that clears the screen.
  bytes esc_owner = wire_name({"a\x1b[2J", "test"});
  Reply owner(1, {1, 2, 3, 4}, esc_owner);
  EXPECT_EQ(owner.line(), "a\\027[2J.test.\t3600\tIN\tA\t1.2.3.4\n");

  // A backslash is doubled, and a space, 0x20 = 32, becomes \032 so that it cannot be taken for a
  // field separator.
  Reply cname(5, wire_name({"x\x1b", "back\\slash", "sp ace"}));
  EXPECT_EQ(cname.data(), "x\\027.back\\\\slash.sp\\032ace.");

  // The CAA tag is printed without quotes, so it needs the same escaping as a name.
  Reply caa(257, cat({{0}, str("is\x1bsue"), {'v'}}));
  EXPECT_EQ(caa.data(), "0 is\\027sue \"v\"");

  Reply naptr(35, cat({{0, 1, 0, 2}, str(""), str(""), str(""), wire_name({"e\x1b", "test"})}));
  EXPECT_EQ(naptr.data(), "1 2 \"\" \"\" \"\" e\\027.test");

  char out[64];
  // The second argument asks for a final dot; the root name already is one and must not gain
  // another.
  EXPECT_STREQ(morvek_dns_name_print("plain.name", 1, out, sizeof out), "plain.name.");
  EXPECT_STREQ(morvek_dns_name_print(".", 1, out, sizeof out), ".");
  EXPECT_STREQ(morvek_dns_name_print("a\x7f", 0, out, sizeof out), "a\\127");

  // The question line and the banner escape too.
  Reply q(1, {1, 2, 3, 4}, esc_owner);
  // Only the parsed copy is changed, and the message bytes still say host. The escape expected
  // below therefore shows that the question line is printed from the parsed name.
  q.m.questions[0].name[0] = '\x1b';
  morvek_dns_display_t d = {};
  d.comments = d.question = true;
  char text[4096];
  ASSERT_GT(morvek_dns_format_message(q.msg.data(), q.msg.size(), 0, &q.m, &d, text, sizeof text), 0u);
  EXPECT_EQ(std::string(text).find('\x1b'), std::string::npos);
  EXPECT_NE(std::string(text).find(";\\027ost.test.\t\tIN\tA\n"), std::string::npos);
}

TEST(DnsPresent, MessageLayout) {
  Reply r(1, {192, 0, 2, 1});
  morvek_dns_display_t d = {};
  d.comments = d.question = d.answer = d.authority = d.additional = d.stats = true;
  d.server = "127.0.0.1#53";
  d.query_time_ms = 3;
  char text[4096];
  // The 77 is only passed through to the MSG SIZE line; the message itself is 43 bytes long. The
  // id 43981 in the expected text is 0xABCD, and the empty authority and additional sections print
  // no heading although they are switched on.
  size_t n = morvek_dns_format_message(r.msg.data(), r.msg.size(), 77, &r.m, &d, text, sizeof text);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(text, n),
            ";; <<>> host.test. IN A\n"
            ";; global options: +cmd\n"
            ";; ->>HEADER<<- opcode: QUERY, status: NOERROR, id: 43981\n"
            ";; flags: qr rd ra; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 0\n"
            ";; QUESTION SECTION:\n"
            ";host.test.\t\tIN\tA\n"
            "\n"
            ";; ANSWER SECTION:\n"
            "host.test.\t3600\tIN\tA\t192.0.2.1\n"
            "\n"
            ";; Query time: 3 msec\n"
            ";; SERVER: 127.0.0.1#53\n"
            ";; MSG SIZE  rcvd: 77\n");

  // Everything off but the question: just its empty line.
  morvek_dns_display_t off = {};
  off.question = true;
  n = morvek_dns_format_message(r.msg.data(), r.msg.size(), 0, &r.m, &off, text, sizeof text);
  EXPECT_EQ(std::string(text, n), ";host.test.\t\tIN\tA\n\n");
  off.question = false;
  // With nothing selected the result is 0 and an empty text, the same return value as for a text
  // that was cut.
  EXPECT_EQ(morvek_dns_format_message(r.msg.data(), r.msg.size(), 0, &r.m, &off, text, sizeof text), 0u);
  EXPECT_STREQ(text, "");
  // Answers only: the records and one empty line.
  off.answer = true;
  n = morvek_dns_format_message(r.msg.data(), r.msg.size(), 0, &r.m, &off, text, sizeof text);
  EXPECT_EQ(std::string(text, n), "host.test.\t3600\tIN\tA\t192.0.2.1\n\n");

  morvek_dns_display_t hdr = {};
  hdr.header_only = true;
  n = morvek_dns_format_message(r.msg.data(), r.msg.size(), 0, &r.m, &hdr, text, sizeof text);
  // The heading is 21 characters long, so finding it at n - 21 means that nothing follows it.
  EXPECT_EQ(std::string(text, n).rfind(";; QUESTION SECTION:\n"), n - 21);

  n = morvek_dns_format_short(r.msg.data(), r.msg.size(), &r.m, text, sizeof text);
  EXPECT_EQ(std::string(text, n), "192.0.2.1\n");

  // A text that does not fit is reported as cut.
  char small[40];
  // Cut output returns 0 but still leaves a terminated string in the buffer, which the next check
  // relies on.
  EXPECT_EQ(morvek_dns_format_message(r.msg.data(), r.msg.size(), 77, &r.m, &d, small, sizeof small), 0u);
  EXPECT_LT(strlen(small), sizeof small);
  char tiny[5];
  EXPECT_EQ(morvek_dns_format_short(r.msg.data(), r.msg.size(), &r.m, tiny, sizeof tiny), 0u);
  EXPECT_STREQ(tiny, "");
  // The size passed is 3, less than the array holds, and the address needs 10 bytes with its
  // terminator.
  EXPECT_EQ(morvek_dns_format_rdata(r.msg.data(), r.msg.size(), &r.m.answers[0], 0, tiny, 3), nullptr);
  // Data outside the message.
  morvek_dns_rr_t bad = r.m.answers[0];
  // An offset equal to the message size is the first one outside it, so the record's four data
  // bytes cannot be read. The change is made on a copy, leaving the parsed answer as it was.
  bad.rdoffset = r.msg.size();
  EXPECT_EQ(morvek_dns_format_rdata(r.msg.data(), r.msg.size(), &bad, 0, text, sizeof text), nullptr);
}

}  // namespace

// The dig and nslookup applets against real servers on loopback (nsd,
// unbound, a fake root; see dns_lab.h) and against the system's dig and
// nslookup, plus their argument errors, which need no server.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "dns_lab.h"
#include "net_fixture.h"
#include "support/testkit.h"

namespace {

using testkit::RunResult;

// Even the tests without servers name only loopback: nothing may reach the
// resolver of /etc/resolv.conf.
struct LoopbackResolver {
  // A member, so that the directory lasts as long as the static object and the paths in the
  // environment stay good for the programs the tests start.
  testkit::TempDir dir;
  LoopbackResolver() {
    testkit::write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
    testkit::write_file(dir.file("hosts"), "127.0.0.1 localhost\n");
    // The final 0 keeps a value that is already set, so a resolver file chosen outside this object
    // wins.
    setenv("MORVEK_DNS_RESOLV_CONF", dir.file("resolv.conf").c_str(), 0);
    setenv("MORVEK_DNS_HOSTS", dir.file("hosts").c_str(), 0);
  }
};
// Built before main runs, so the variables are in place before the first test starts a child
// process.
const LoopbackResolver s_loopback_resolver;

// Only the path of the binary is quoted. The arguments reach the shell as written, so a test can
// use shell syntax such as $(printf ...) but must quote special characters itself. The input
// becomes the program's standard input.
RunResult morvek(const std::string &args, std::string_view input = {}) {
  return testkit::run_shell(testkit::shell_quote(testkit::morvek_bin()) + " " + args, input);
}

// Empty lines are kept, but the newline at the end of the text adds no extra element: "a\n\n"
// gives "a" and "". The tests that count lines rely on this.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// Runs of blanks collapsed, blank lines and (optionally) ";" lines dropped.
// Hex fields of DS, SSHFP and TLSA lose their inner blanks, and a NAPTR
// replacement its trailing dot, so that the two presentations compare.
std::vector<std::string> normalise(const std::string &text, bool drop_comments = false, bool sort = false) {
  // Both outputs of a comparison must go through this function with the same flags, since the
  // result is a form of its own and no longer valid dig output.
  std::vector<std::string> out;
  for (const std::string &l : lines_of(text)) {
    std::vector<std::string> w = words_of(l);
    // The test for an empty list has to come first, because w[0][0] needs a word to look at.
    if (w.empty() || (drop_comments && w[0][0] == ';')) continue;
    // A record line reads name, TTL, IN, type, data, so the type is word 3. Lines of another shape
    // get an empty type and have just their blanks collapsed.
    size_t type_at = w.size() > 4 && (w[2] == "IN") ? 3 : std::string::npos;
    std::string type = type_at != std::string::npos ? w[type_at] : "";
    // The number of plain fields before the hex data: two for SSHFP, three for DS and TLSA. Zero
    // means that the type has no hex to join.
    size_t fixed = type == "SSHFP" ? 2 : (type == "DS" || type == "TLSA") ? 3 : 0;
    std::string joined;
    for (size_t i = 0; i < w.size(); i++) {
      // For a DS record the hex begins after word 3 + 3 = 6. Word 7 loses the blank before it too,
      // so "2 F9 C7" becomes "2F9C7". This happens to both outputs alike, so they still compare.
      bool hex = fixed && i > type_at + fixed;
      if (i && !hex) joined += " ";
      joined += w[i];
    }
    // A replacement that is just "." means the root and must stay. The blank before it tells it
    // apart from a name such as "_sip._udp.morvek.test.", which loses its dot.
    if (type == "NAPTR" && joined.size() > 2 && joined.back() == '.' && joined[joined.size() - 2] != ' ')
      joined.pop_back();
    out.push_back(joined);
  }
  // For answers whose record order may differ from one query to the next. Zone transfers are
  // compared unsorted, because there the order matters.
  if (sort) std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> l = lines_of(text);
  std::sort(l.begin(), l.end());
  return l;
}

// Returns standard output alone; a failing system dig shows up as a text that does not match.
std::string peer_dig(const std::string &args) {
  return testkit::run_shell("dig " + args).out;
}

TEST(Dig, RecordTypesMatchTheSystemDig) {
  DNSLAB_NEED();
  MORVEK_NEED_PEER("dig");
  struct Case {
    const char *name, *type;
  } cases[] = {{"www.morvek.test", "A"},      {"www.morvek.test", "AAAA"}, {"morvek.test", "MX"},
               {"txt.morvek.test", "TXT"},    {"_sip._udp.morvek.test", "SRV"}, {"morvek.test", "CAA"},
               {"morvek.test", "SOA"},        {"multi.morvek.test", "A"}, {"naptr.morvek.test", "NAPTR"}};
  for (const Case &c : cases) {
    std::string q = std::string("@127.0.0.3 ") + c.name + " " + c.type;
    RunResult ours = morvek("dig " + q + " +short");
    EXPECT_EQ(ours.status, 0) << q << ours.err;
    // Two empty outputs would compare as equal, so an answer is demanded before the comparison.
    EXPECT_FALSE(ours.out.empty()) << q;
    EXPECT_EQ(sorted_lines(ours.out), sorted_lines(peer_dig(q + " +short"))) << q;
    RunResult answer = morvek("dig " + q + " +noall +answer");
    // The servers may return the records of a set in any order, so both sides are sorted. Sorting
    // and the dropping of blank lines also hide the end of the output, which is why the last two
    // bytes are checked separately.
    EXPECT_EQ(normalise(answer.out, false, true), normalise(peer_dig(q + " +noall +answer"), false, true)) << q;
    // The one empty line after the answers.
    EXPECT_EQ(answer.out.substr(answer.out.size() - 2), "\n\n") << q;
  }
}

TEST(Dig, HexAndNaptrPresentation) {
  DNSLAB_NEED();
  MORVEK_NEED_PEER("dig");
  struct Case {
    const char *name, *type;
  } cases[] = {{"sub.morvek.test", "DS"}, {"ssh.morvek.test", "SSHFP"}, {"_443._tcp.www.morvek.test", "TLSA"},
               {"naptr2.morvek.test", "NAPTR"}};
  for (const Case &c : cases) {
    std::string q = std::string("@127.0.0.3 ") + c.name + " " + c.type + " +noall +answer";
    // Compared by way of normalise, since the two programs space the hex bytes differently. The
    // exact text of our own form is checked below.
    EXPECT_EQ(normalise(morvek("dig " + q).out), normalise(peer_dig(q))) << q;
  }
  // Our own forms: a blank before every hex byte, no dot after a NAPTR replacement.
  EXPECT_EQ(morvek("dig @127.0.0.3 ssh.morvek.test SSHFP +short").out,
            "1 1 E8 B9 F6 65 F8 44 BF 5D A8 29 4A 12 82 FD 74 0A 4B 17 D2 A6\n");
  std::string ds = morvek("dig @127.0.0.3 sub.morvek.test DS +short").out;
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // same idiom is used in the tests that follow.
  EXPECT_EQ(ds.rfind("12345 8 2 F9 C7 AF 7E", 0), 0u) << ds;
  std::string tlsa = morvek("dig @127.0.0.3 _443._tcp.www.morvek.test TLSA +short").out;
  EXPECT_EQ(tlsa.rfind("3 1 1 16 05 8D 40", 0), 0u) << tlsa;
  EXPECT_EQ(morvek("dig @127.0.0.3 naptr2.morvek.test NAPTR +short").out,
            "10 20 \"s\" \"SIP+D2U\" \"\" _sip._udp.morvek.test\n");
  EXPECT_EQ(morvek("dig @127.0.0.3 naptr.morvek.test NAPTR +short").out,
            "100 10 \"u\" \"E2U+sip\" \"!^.*$!sip:info@example.com!\" .\n");
}

TEST(Dig, LargeAnswerFallsBackToTcp) {
  DNSLAB_NEED();
  MORVEK_NEED_PEER("dig");
  // No +tcp is given, so the 60 lines can only be complete if the truncated UDP reply led to a
  // second query over TCP. The system dig is told to use TCP from the start and serves as the full
  // list.
  RunResult ours = morvek("dig @127.0.0.3 big.morvek.test TXT +short");
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ(lines_of(ours.out).size(), 60u);
  EXPECT_EQ(sorted_lines(ours.out), sorted_lines(peer_dig("@127.0.0.3 big.morvek.test TXT +tcp +short")));
  // +ignore keeps the truncated UDP reply, flag and all.
  RunResult ignored = morvek("dig @127.0.0.3 big.morvek.test TXT +ignore");
  // Truncation is not an error when the user asked to ignore it, so the status stays 0 and the tc
  // flag is the sole sign.
  EXPECT_EQ(ignored.status, 0) << ignored.err;
  EXPECT_NE(ignored.out.find(";; flags: qr aa tc"), std::string::npos) << ignored.out;
  EXPECT_LT(lines_of(ignored.out).size(), 60u);
}

TEST(Dig, ZoneTransfers) {
  DNSLAB_NEED();
  MORVEK_NEED_PEER("dig");
  RunResult ours = morvek("dig @127.0.0.3 morvek.test AXFR +time=5");
  ASSERT_EQ(ours.status, 0) << ours.err;
  // Comment lines go, as they hold times and sizes that differ between runs, but the order stays:
  // the records must come out as the server sent them.
  std::vector<std::string> mine = normalise(ours.out, true);
  EXPECT_EQ(mine, normalise(peer_dig("@127.0.0.3 morvek.test AXFR"), true));
  // The names under big.morvek.test already give 60 records, so a whole zone must have more. This
  // also makes front() and back() below legal.
  ASSERT_GT(mine.size(), 60u);
  EXPECT_EQ(words_of(mine.front())[3], "SOA");
  // A full transfer opens and closes with the same SOA record, and the second one is what tells
  // the client that the zone is complete.
  EXPECT_EQ(mine.front(), mine.back());
  // A wire ESC in an owner name is shown as \027, never sent to the terminal.
  EXPECT_NE(ours.out.find("esc\\027x.morvek.test.\t3600\tIN\tA\t192.0.2.27\n"), std::string::npos);
  EXPECT_EQ(ours.out.find('\x1b'), std::string::npos);

  RunResult refused = morvek("dig @127.0.0.3 refused.test AXFR +time=5");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "morvek dig: transfer refused\n");

  // An IXFR from an older serial is answered in AXFR form: it ends at the
  // second SOA.
  RunResult ixfr = morvek("dig @127.0.0.3 morvek.test IXFR=1 +time=5");
  EXPECT_EQ(ixfr.status, 0) << ixfr.err;
  EXPECT_EQ(normalise(ixfr.out, true).size(), mine.size());
  // Up to date: the server's single SOA is the whole answer.
  RunResult current = morvek(std::string("dig @127.0.0.3 morvek.test IXFR=") + dnslab::kSerial + " +time=5");
  EXPECT_EQ(current.status, 0) << current.err;
  // A client that waited for a closing SOA here would run into its time limit. It has to see that
  // the single SOA carries the serial it asked about and stop with success.
  EXPECT_EQ(normalise(current.out, true).size(), 1u) << current.out;
}

TEST(Dig, TraceFollowsDelegationsWithAndWithoutGlue) {
  DNSLAB_NEED();
  // The first name is served by a host inside its own zone, so the referral must bring that host's
  // address along. The second zone is served by a host in morvek.test, so the address has to be
  // looked up before the trace can go on.
  struct Case {
    const char *name, *referral, *answer;
  } cases[] = {
      {"www.morvek.test", "morvek.test.\t86400\tIN\tNS\tns1.morvek.test.\n", "www.morvek.test.\t3600\tIN\tA\t192.0.2.10\n"},
      {"www.noglue.test", "noglue.test.\t86400\tIN\tNS\tns.morvek.test.\n", "www.noglue.test.\t3600\tIN\tA\t192.0.2.99\n"},
  };
  for (const Case &c : cases) {
    RunResult r = morvek(std::string("dig +trace @127.0.0.2 ") + c.name + " +time=3");
    ASSERT_EQ(r.status, 0) << c.name << r.err << r.out;
    size_t referral = r.out.find(c.referral), answer = r.out.find(c.answer);
    EXPECT_NE(referral, std::string::npos) << r.out;
    EXPECT_NE(answer, std::string::npos) << r.out;
    EXPECT_LT(referral, answer);
    // Two steps, each a whole reply; only the last is authoritative.
    size_t last = r.out.rfind(";; ->>HEADER<<-");
    // The search starts at the last header, so an authoritative flag in an earlier reply cannot
    // satisfy it. The next check makes sure that the first and the last header are not the same
    // one.
    EXPECT_NE(r.out.find(";; flags: qr aa", last), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(";; ->>HEADER<<-"), last);
  }
  RunResult glue = morvek("dig +trace @127.0.0.2 www.morvek.test +time=3");
  EXPECT_NE(glue.out.find("ns1.morvek.test.\t86400\tIN\tA\t127.0.0.3\n"), std::string::npos) << glue.out;
}

TEST(Dig, DnsOverTls) {
  DNSLAB_NEED();
  std::string ca = dnslab::lab().file("ca.pem");
  RunResult ok = morvek("dig +tls +tlsverify @127.0.0.1 www.morvek.test +time=5 +noall +answer", {});
  // Without the test CA the certificate cannot be verified.
  EXPECT_EQ(ok.status, 1);
  EXPECT_EQ(ok.err, "morvek dig: DoT query failed\n");
  // The variable is set in front of the command, so it holds for this one process and later runs
  // are again without the test CA. The helper morvek() puts the binary first and so cannot do
  // this.
  RunResult with_ca = testkit::run_shell("MORVEK_CA_BUNDLE=" + testkit::shell_quote(ca) + " " +
                                         testkit::shell_quote(testkit::morvek_bin()) +
                                         " dig +tls +tlsverify @127.0.0.1 www.morvek.test +time=5 +noall +answer");
  EXPECT_EQ(with_ca.status, 0) << with_ca.err;
  EXPECT_NE(with_ca.out.find("\tIN\tA\t192.0.2.10\n"), std::string::npos) << with_ca.out;
  // Unverified TLS still answers.
  RunResult plain = morvek("dig +tls @127.0.0.1 www.morvek.test +time=5 +noall +answer");
  EXPECT_NE(plain.out.find("\tIN\tA\t192.0.2.10\n"), std::string::npos) << plain.err;
}

TEST(Dig, DefaultServerSearchAndErrors) {
  DNSLAB_NEED();
  // Without @ the server comes from MORVEK_DNS_RESOLV_CONF (the recursor).
  RunResult r = morvek("dig www.morvek.test");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(";; SERVER: 127.0.0.1#53\n"), std::string::npos);
  // The ra flag without aa shows that the answer came through the recursor and not straight from
  // the zone's own server.
  EXPECT_NE(r.out.find(";; flags: qr rd ra; QUERY: 1, ANSWER: 1,"), std::string::npos) << r.out;
  EXPECT_EQ(morvek("dig www +search +domain=morvek.test +short").out, "192.0.2.10\n");
  // An error code from the server and a missing name end differently: REFUSED gives status 1,
  // while NXDOMAIN gives status 0 with a line on stderr. Scripts that test the status depend on
  // this.
  RunResult refused = morvek("dig -x 127.0.0.3 @127.0.0.3 +short");  // not nsd's zone
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "morvek dig: server returned an error\n");
  RunResult nx = morvek("dig @127.0.0.3 nothere.morvek.test");
  EXPECT_EQ(nx.status, 0);
  EXPECT_EQ(nx.err, "morvek dig: name does not exist (NXDOMAIN)\n");
  RunResult denied = testkit::run_shell("MORVEK_NO_NETWORK=1 " + testkit::shell_quote(testkit::morvek_bin()) +
                                        " dig @127.0.0.3 www.morvek.test");
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, "morvek dig: network policy denied\n");
  // Several EDNS options in one query must not disturb each other or add to the short output.
  RunResult edns = morvek("dig @127.0.0.3 www.morvek.test +bufsize=4096 +nsid +do +subnet=192.0.2.0/24 +short");
  EXPECT_EQ(edns.out, "192.0.2.10\n") << edns.err;
}

TEST(Dig, DisplayOptions) {
  DNSLAB_NEED();
  const std::string q = "dig @127.0.0.3 www.morvek.test ";
  EXPECT_EQ(morvek(q + "+noall +answer +multiline").out, "www.morvek.test.\t3600\tIN\tA\t4 (\n\t\t\t\t192.0.2.10 )\n\n");
  EXPECT_EQ(morvek(q + "+noall +answer +unknownformat").out, "www.morvek.test.\t3600\tIN\tA\t\\# 4 c0 00 02 0a\n\n");
  RunResult all = morvek(q + "+nostats +noquestion +identify");
  EXPECT_EQ(all.out.find(";; Query time"), std::string::npos);
  // The leading ";" marks the line of the question section, so this does not match the answer
  // record, which starts with the bare name.
  EXPECT_EQ(all.out.find(";www.morvek.test."), std::string::npos);
  EXPECT_NE(all.out.find(";; flags: qr aa rd; QUERY: 1, ANSWER: 1,"), std::string::npos) << all.out;
  RunResult norec = morvek(q + "+norecurse +noall +comments");
  // The flags lack rd here, while the query above without +norecurse has it: the server copies the
  // bit from the query.
  EXPECT_NE(norec.out.find(";; flags: qr aa; QUERY"), std::string::npos) << norec.out;
  // +tcp asks over TCP only; the answer is the same.
  EXPECT_EQ(morvek(q + "+tcp +short").out, "192.0.2.10\n");
  // +nssearch: the trace, then the SOA of each name server found.
  RunResult ns = morvek("dig +nssearch @127.0.0.2 morvek.test SOA +time=3");
  EXPECT_EQ(ns.status, 0) << ns.err;
  EXPECT_NE(ns.out.find("\tIN\tSOA\tns1.morvek.test. hostmaster.morvek.test. 2024010101"), std::string::npos);
}

TEST(Dig, ArgumentErrorsNeedNoServer) {
  // Each row must fail while the arguments are read. The whole of stderr is compared and stdout
  // must be empty, so a changed wording or a stray banner fails the test. An option that lacks its
  // value, such as a final -c, is reported as an unexpected argument.
  struct Case {
    const char *args;
    int status;
    const char *err;
  } cases[] = {
      {"dig", 1, "morvek dig: no name to query\n"},
      {"dig @nohost x", 1, "morvek dig: bad server 'nohost'\n"},
      {"dig x -t BOGUS", 1, "morvek dig: unknown type 'BOGUS'\n"},
      {"dig x MX XX", 1, "morvek dig: unknown class 'XX'\n"},
      {"dig x -c", 1, "morvek dig: unexpected argument '-c'\n"},
      {"dig x -q", 1, "morvek dig: unexpected argument '-q'\n"},
      {"dig x +", 1, "morvek dig: invalid option '+'\n"},
      {"dig x +frobnicate", 1, "morvek dig: invalid option '+frobnicate'\n"},
      {"dig x +subnet=nothing/8", 1, "morvek dig: invalid option '+subnet=nothing/8'\n"},
      {"dig x +domain", 1, "morvek dig: invalid option '+domain'\n"},
      {"dig x +time=x", 1, "morvek dig: invalid option '+time=x'\n"},
      {"dig -x 300.1.1.1", 1, "morvek dig: invalid IP for -x '300.1.1.1'\n"},
      {"dig zone.test AXFR", 1, "morvek dig: AXFR requires an explicit @server\n"},
      {"dig zone.test IXFR=7", 1, "morvek dig: IXFR requires an explicit @server\n"},
      {"dig zone.test IXFR=x", 1, "morvek dig: unknown type 'IXFR=x'\n"},
      {"nslookup -type=BOGUS x", 1, "morvek nslookup: unknown type 'BOGUS'\n"},
      {"nslookup -q x", 1, "morvek nslookup: unknown option '-q'\n"},
      {"nslookup x nohost", 1, "morvek nslookup: bad server 'nohost'\n"},
  };
  for (const Case &c : cases) {
    RunResult r = morvek(c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    EXPECT_EQ(r.err, c.err) << c.args;
    EXPECT_EQ(r.out, "") << c.args;
  }
  RunResult help = morvek("dig -h");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: morvek dig [@server] [name] [-t type] [-c class] [-p port] [-x addr] [+opt ...]\n\n", 0),
            0u);
  // The number of help lines is fixed, so a new line in the help text needs a new number here.
  EXPECT_EQ(lines_of(help.out).size(), 18u);
  RunResult nhelp = morvek("nslookup --help");
  EXPECT_EQ(nhelp.status, 0);
  // An ASSERT, because the next check reads element 8 and needs all nine lines.
  ASSERT_EQ(lines_of(nhelp.out).size(), 9u) << nhelp.out;
  EXPECT_EQ(lines_of(nhelp.out)[8], "  Interactive commands: set, server, root, ls, view, help, exit.");
}

// A transfer cut off before its closing SOA is a failure, not a shorter zone.
TEST(Dig, CutTransferFails) {
  std::string script = std::string(MORVEK_TEST_SOURCE_DIR) + "/tests/fixtures/dns/xfr_fixture.py";
  for (const char *scenario : {"axfr-cut", "close"}) {
    // The server lives inside the loop body, so each scenario gets a process and a port of its
    // own, and nothing is left over from the one before.
    netfix::Server xfr({"python3", script, scenario});
    ASSERT_GT(xfr.port(), 0);
    std::string port = std::to_string(xfr.port());
    RunResult r = morvek("dig @127.0.0.1 -p " + port + " x.test AXFR +time=3");
    EXPECT_EQ(r.status, 1) << scenario;
    EXPECT_EQ(r.err, "morvek dig: zone transfer failed\n") << scenario;
    RunResult ls = morvek("nslookup", "server 127.0.0.1\nset port=" + port + "\nls x.test\n");
    // A failed command does not end an nslookup session or change its status. The failure is
    // visible on stderr alone, whereas dig returns 1 for the same cut transfer.
    EXPECT_EQ(ls.status, 0);
    EXPECT_EQ(ls.err, "morvek nslookup: zone transfer failed\n") << scenario;
  }
  netfix::Server split({"python3", script, "ixfr-split"});
  RunResult r = morvek("dig @127.0.0.1 -p " + std::to_string(split.port()) + " x.test IXFR=2 +time=3");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines_of(r.out).size(), 6u) << r.out;
  EXPECT_NE(r.out.find("b.x.test.\t60\tIN\tA\t192.0.2.2\n"), std::string::npos) << r.out;
}

// A DNS-over-TLS reply must echo the query too: a forged one is refused.
TEST(Dig, ForgedDotReplyIsRefused) {
  MORVEK_NEED_PEER("openssl");
  testkit::TempDir certs;
  // The certificate and key are made afresh for the fixture, so this test does not need the DNS
  // lab.
  ASSERT_EQ(testkit::run_shell("sh " + testkit::shell_quote(netfix::tool("make_test_ca.sh")) + " " +
                               testkit::shell_quote(certs.path()))
                .status,
            0);
  std::string script = std::string(MORVEK_TEST_SOURCE_DIR) + "/tests/fixtures/dns/dot_fixture.py";
  struct Case {
    const char *mode;
    int status;
    const char *err;
  } cases[] = {{"wrong-id", 1, "morvek dig: DoT response parse failed\n"},
               {"wrong-name", 1, "morvek dig: DoT response parse failed\n"},
               {"good", 0, ""}};
  for (const Case &c : cases) {
    netfix::Server dot({"python3", script, certs.file("server.pem"), certs.file("server.key"), c.mode});
    ASSERT_GT(dot.port(), 0);
    // There is no +tlsverify, so the certificate plays no part in the result: the two bad replies
    // are refused for their id or name alone, and the good one shows that the setup itself works.
    RunResult r = morvek("dig +tls @127.0.0.1 -p " + std::to_string(dot.port()) + " host.test +time=3 +noall +answer");
    EXPECT_EQ(r.status, c.status) << c.mode;
    EXPECT_EQ(r.err, c.err) << c.mode;
    if (c.status == 0) {
      EXPECT_EQ(r.out, "host.test.\t60\tIN\tA\t192.0.2.77\n\n");
    }
  }
}

TEST(Nslookup, OneShotMatchesTheSystemNslookup) {
  DNSLAB_NEED();
  MORVEK_NEED_PEER("nslookup");
  // The two programs differ in where they put empty lines, so these are dropped on both sides
  // before the texts are compared.
  auto no_blank = [](const std::string &t) {
    std::string out;
    for (const std::string &l : lines_of(t))
      if (!l.empty()) out += l + "\n";
    return out;
  };
  for (const char *type : {"A", "AAAA"}) {
    std::string args = std::string("-type=") + type + " www.morvek.test 127.0.0.1";
    RunResult ours = morvek("nslookup " + args);
    ASSERT_EQ(ours.status, 0) << ours.err;
    EXPECT_EQ(no_blank(ours.out), no_blank(testkit::run_shell("nslookup " + args).out)) << type;
  }
  // The header comes from the resolver configuration when no server is named.
  RunResult r = morvek("nslookup www.morvek.test");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Server:\t\t127.0.0.1\nAddress:\t127.0.0.1#53\n\n"
            "Non-authoritative answer:\nName:\twww.morvek.test\nAddress: 192.0.2.10\n");
  RunResult mx = morvek("nslookup -type=MX morvek.test");
  ASSERT_EQ(mx.status, 0);
  std::vector<std::string> l = lines_of(mx.out);
  // Four lines come first: server, address, an empty line and the "Non-authoritative answer:"
  // line. That puts the two MX records at 4 and 5. They may arrive in either order, so they are
  // sorted before the first one is checked.
  ASSERT_EQ(l.size(), 6u) << mx.out;
  std::vector<std::string> mxl = {l[4], l[5]};
  std::sort(mxl.begin(), mxl.end());
  EXPECT_EQ(mxl[0].rfind("morvek.test\t", 0), 0u);
  EXPECT_NE(mxl[0].find("\tIN\tMX\t10 mail.morvek.test."), std::string::npos) << mxl[0];
  RunResult txt = morvek("nslookup -type=TXT txt.morvek.test 127.0.0.3");
  // The answer line is read at index 3 below, one earlier than for a recursor's reply. A tab in
  // the text appears as \009, because these escapes are decimal.
  ASSERT_EQ(txt.status, 0);
  // Authoritative: no "Non-authoritative" line.
  EXPECT_EQ(lines_of(txt.out)[3],
            "txt.morvek.test\t3600\tIN\tTXT\t\"hello world\" \"with \\\"quotes\\\"\" \"tab\\009here\" \"back\\\\slash\"");
  // The shell's printf takes octal, so \033 is byte 27, and the output must show that byte in
  // decimal as \027. The raw byte must not reach the terminal.
  RunResult esc = morvek("nslookup $(printf 'esc\\033x.morvek.test') 127.0.0.3");
  EXPECT_NE(esc.out.find("Name:\tesc\\027x.morvek.test\n"), std::string::npos) << esc.out;
  EXPECT_EQ(esc.out.find('\x1b'), std::string::npos);
  RunResult nx = morvek("nslookup nothere.morvek.test 127.0.0.3");
  // Unlike dig, nslookup treats a missing name as a failure of the command and returns 1.
  EXPECT_EQ(nx.status, 1);
  EXPECT_EQ(nx.err, "morvek nslookup: can't find name: NXDOMAIN\n");
}

TEST(Nslookup, InteractiveCommands) {
  DNSLAB_NEED();
  // The order of the commands matters. The first "set all" shows the defaults and the second the
  // changed values. The first ls runs before a server is chosen, and "server" follows "root" at
  // once, so no query goes to the root address.
  RunResult r = morvek("nslookup",
                       "set all\nset timeout=0\nset port=70000\nset class=XX\nset retry=3\nset vc\nset all\n"
                       "set port=53\nset novc\nset bogus\nset type\nset type=NOPE\nls morvek.test\nls\nroot\n"
                       "server 127.0.0.3\nls -t MX morvek.test\nls refused.test\nwww.morvek.test\nhelp\nexit\n"
                       "www.morvek.test\n");
  // Several of these commands fail on purpose, yet the session itself ends with status 0.
  EXPECT_EQ(r.status, 0);
  const std::string &o = r.out;
  EXPECT_EQ(o.rfind("Server:\t\t127.0.0.1\nAddress:\t127.0.0.1#53\n\n> ", 0), 0u) << o;
  EXPECT_NE(o.find("Default server:  (resolv.conf)\nDefault type:    A\nDefault class:   IN\n"
                   "Default recurse: yes\nDefault vc:      no\nDefault port:    53\n"
                   "Default timeout: 5 seconds\nDefault retry:   2\n"),
            std::string::npos)
      << o;
  // Values out of range are pulled to the nearest limit, not refused: port 70000 becomes 65535 and
  // a timeout of 0 becomes 1 second.
  EXPECT_NE(o.find("Default vc:      yes\nDefault port:    65535\nDefault timeout: 1 seconds\nDefault retry:   3\n"),
            std::string::npos)
      << o;
  // The "yes" for vc ties this match to the second listing, so it shows that "set class=XX" left
  // the class at IN.
  EXPECT_NE(o.find("Default class:   IN\nDefault recurse: yes\nDefault vc:      yes"), std::string::npos);
  EXPECT_NE(r.err.find("morvek nslookup: unknown set option 'bogus'\n"), std::string::npos) << r.err;
  // "set type" without a value is handled as an unknown type with an empty name, so the type set
  // earlier is not cleared.
  EXPECT_NE(r.err.find("morvek nslookup: unknown type ''\n"), std::string::npos);
  EXPECT_NE(r.err.find("morvek nslookup: unknown type 'NOPE'\n"), std::string::npos);
  EXPECT_NE(r.err.find("morvek nslookup: ls requires a server (use `server ADDR`)\n"), std::string::npos);
  EXPECT_NE(r.err.find("usage: ls [-t TYPE] ZONE\n"), std::string::npos);
  EXPECT_NE(o.find("Server:\t\t127.0.0.3\nAddress:\t127.0.0.3#53\n\n"), std::string::npos);
  EXPECT_NE(o.find("Server:\t\t198.41.0.4\nAddress:\t198.41.0.4#53\n\n"), std::string::npos);  // root
  // ls -t MX lists just the MX records.
  EXPECT_NE(o.find("morvek.test.\t3600\tIN\tMX\t10 mail.morvek.test.\n"), std::string::npos) << o;
  EXPECT_EQ(o.find("\tIN\tA\t192.0.2.10"), std::string::npos);
  EXPECT_NE(r.err.find("morvek nslookup: zone transfer failed\n"), std::string::npos);
  EXPECT_NE(o.find("Name:\twww.morvek.test\nAddress: 192.0.2.10\n"), std::string::npos);
  EXPECT_NE(o.find("Commands (nslookup-compatible subset):\n"), std::string::npos);
  // Nothing after exit runs.
  EXPECT_EQ(o.find("Address: 192.0.2.10"), o.rfind("Address: 192.0.2.10"));
}

}  // namespace

// web_search: the DuckDuckGo page parser on fixture pages, whole calls of
// the three back ends against the scripted provider on loopback (their base
// URLs replaced for the test), the query limits, and the peer check after
// connecting that stops a DNS answer which rebinds to loopback.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include <gtest/gtest.h>

#include "net/net_fixture.h"
#include "net/provider_fixture.h"
#include "tools/families.h"
#include "tools/tools_env.h"
#include "tools/web/web.h"
#include "tools/web/web_kit.h"

namespace {

using webkit::call;
using webkit::quote;

// The four title anchors each exercise one rule. The first has no href, so it is counted but gives
// no result. The second wraps its target in the uddg parameter: the value ends at the &amp;, %20
// and + both become spaces, and the malformed %zz stays as it is. The third starts with // and
// gains https:. The fourth has no snippet, so its snippet pointer stays null.
const char kPage[] =
    "<html><body>"
    "<div><a class=\"result__a\">anchor without a link</a></div>\n"
    "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a\" "
    "href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%20b+c%zz&amp;rut=1\">First <b>bold</b> &amp; "
    "co</a></h2>\n"
    "<a class=\"result__snippet\" href=\"x\">Snippet <b>one</b> &lt;x&gt;</a></div>\n"
    "<div><a class=\"result__a\" href=\"//example.org/two\">Second</a>"
    "<a class=\"result__snippet\">Two</a></div>\n"
    "<div><a class=\"result__a\" href=\"https://plain.example/3\">Third</a></div>\n"
    "</body></html>\n";

// Owns copies of one result's strings, because the parser's own live in an arena that parse()
// frees on return. has_snippet keeps a null snippet apart from an empty one, which the copied
// string alone could not show.
struct Got {
  std::string title, url, snippet;
  bool has_snippet;
  bool operator==(const Got &o) const {
    return title == o.title && url == o.url && snippet == o.snippet && has_snippet == o.has_snippet;
  }
};

// Runs the parser on one page and copies what it found. The arena must outlive the copy loop, and
// nothing pointing into it may be returned.
std::vector<Got> parse(const char *html, size_t max, size_t *seen) {
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_web_search_result_t *r = nullptr;
  size_t n = 0;
  // EXPECT rather than ASSERT, since the ASSERT macros return without a value and do not compile
  // in a function that returns one.
  EXPECT_EQ(morvek_web_search_parse_ddg(html, max, a.get(), &r, &n, seen), 0);
  std::vector<Got> out;
  // Null fields become empty strings here, as building a std::string from a null pointer is
  // undefined.
  for (size_t i = 0; i < n; i++)
    out.push_back({r[i].title ? r[i].title : "", r[i].url ? r[i].url : "", r[i].snippet ? r[i].snippet : "",
                   r[i].snippet != nullptr});
  return out;
}

TEST(WebSearchParse, DuckDuckGoAnchorsLinksAndSnippets) {
  size_t seen = 0;
  // The double spaces are deliberate: each tag inside a title or snippet turns into one space,
  // next to the space already in the text. "First <b>bold</b> &amp; co" therefore reads "First
  // bold  & co".
  std::vector<Got> want = {
      {"First  bold  & co", "https://example.com/a b c%zz", "Snippet  one  <x>", true},
      {"Second", "https://example.org/two", "Two", true},
      {"Third", "https://plain.example/3", "", false},
  };
  // A maximum of 0 sets no limit here, so all three usable results come back.
  EXPECT_EQ(parse(kPage, 0, &seen), want);
  // Four anchors against three results: the count covers anchors whose link could not be used. The
  // tool needs that difference to tell a changed page layout from an empty search.
  EXPECT_EQ(seen, 4u);
  auto two = parse(kPage, 2, &seen);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].url, "https://example.org/two");
  EXPECT_TRUE(parse("<p>nothing here</p>", 10, &seen).empty());
  // The count was nonzero from the calls before, so this also shows that the parser resets it.
  EXPECT_EQ(seen, 0u);
  morvek_arena_ptr a(morvek_arena_new(0));
  morvek_web_search_result_t *r = nullptr;
  size_t n = 0;
  // A null page is an error, not an empty result list.
  EXPECT_EQ(morvek_web_search_ddg_results(nullptr, 1, a.get(), &r, &n), -1);
  EXPECT_EQ(morvek_web_search_ddg_results(kPage, 1, a.get(), &r, &n), 0);
  EXPECT_EQ(n, 1u);
}

TEST(WebSearchParse, ProvidersEncodingAndTextListing) {
  int p = -1;
  struct Case {
    const char *word;
    int rc, provider;
  } cases[] = {{"auto", 0, 0}, {"ddg", 0, 1}, {"brave", 0, 2}, {"tavily", 0, 3}, {"Bing", -1, -1}, {"", -1, -1},
               {nullptr, -1, -1}};
  for (const Case &c : cases) {
    // Reset on each round, so a word that is accepted without storing a provider cannot pass on
    // the value of the row before.
    p = -1;
    EXPECT_EQ(morvek_web_search_provider_parse(c.word, &p), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(p, c.provider);
    }
  }
  morvek_arena_ptr a(morvek_arena_new(0));
  // Encoding works byte by byte: é is the two bytes C3 A9 in UTF-8 and becomes %C3%A9, while ~
  // stays as it is. A space becomes %20, not +.
  EXPECT_STREQ(morvek_web_url_encode(a.get(), "a b&c=d/é~"), "a%20b%26c%3Dd%2F%C3%A9~");
  EXPECT_STREQ(morvek_web_url_encode(a.get(), nullptr), "");
  morvek_web_search_result_t one[] = {{"T", "https://u", "s"}};
  // A single hit is printed as "1 result", without the plural s.
  EXPECT_STREQ(morvek_web_search_format_text(a.get(), "q", MORVEK_WEB_SEARCH_DDG, one, 1),
               "Search: q (provider: ddg, 1 result)\n\n1. T\n   https://u\n   s\n\n");
  // The null query prints as nothing, which leaves two spaces after "Search:".
  EXPECT_STREQ(morvek_web_search_format_text(a.get(), nullptr, MORVEK_WEB_SEARCH_BRAVE, nullptr, 0),
               "Search:  (provider: brave, 0 results)\n\n(no results)\n");
  std::string wide;
  for (int i = 0; i < 300; i++) wide += "\xC3\xA9";
  morvek_web_search_result_t cut[] = {{nullptr, nullptr, wide.c_str()}};
  std::string t = morvek_web_search_format_text(a.get(), "q", MORVEK_WEB_SEARCH_DDG, cut, 1);
  // The snippet limit is counted in bytes: 300 times é is 600 bytes, and the cut at 200 leaves 100
  // whole characters before the ellipsis. A null title gets a placeholder, and a null URL still
  // takes up its line.
  EXPECT_NE(t.find("1. (untitled)\n   \n   " + wide.substr(0, 200) + "\xE2\x80\xA6\n\n"), std::string::npos) << t;
}

// At 2013 bytes this page is too large to pass for an empty result list, so the tool reports
// missing markers. The short "none" page in script() has no markers either, yet counts as zero
// results.
std::string big_page_without_markers() { return "<html>" + std::string(2000, 'x') + "</html>"; }

class WebSearch : public webkit::FamilySuite<webkit::WebFamily> {
 protected:
  // Both overrides are global to the process, so they must be undone here. googletest runs
  // TearDown even when a fatal assertion ended the test body early.
  void TearDown() override {
    morvek_web_search_set_bases_for_test(nullptr, nullptr, nullptr);
    morvek_web_set_peer_reader_for_test(nullptr);
  }
  // Gives all three back ends the same base, as the request path alone selects the scripted
  // answer. Passing a host name instead of the address sends the call through the resolver, which
  // the rebinding test needs.
  void point_at(const provfix::Provider &prov, const char *host = "127.0.0.1") {
    std::string base = std::string("http://") + host + ":" + std::to_string(prov.port());
    morvek_web_search_set_bases_for_test(base.c_str(), base.c_str(), base.c_str());
  }
  ToolsEnv env_;
  // Clears the keys and the provider choice a developer may have exported. Without this, auto
  // could pick a keyed back end instead of ddg and the tests would depend on the shell they run
  // in.
  netfix::Env tk_{"TAVILY_API_KEY", nullptr}, bk_{"BRAVE_API_KEY", nullptr}, pv_{"MORVEK_WEB_SEARCH_PROVIDER", nullptr};
};

// Builds the provider's script. The answers of a route are served in order, so with layouts on,
// four /html/ calls meet the normal page, the large page without markers, an anchor without a
// link, and an empty page. With layouts off, the one page answers repeated calls.
std::string script(bool layouts = true) {
  std::string wide;
  for (int i = 0; i < 300; i++) wide += "\xC3\xA9";
  return R"({"routes":{)"
         R"("/search":[{"json":{"results":[{"title":"Tav","url":"https://t.example/","content":"tav snippet"},)"
         R"({"title":"Two","url":7}]}}],)"
         R"("/res/v1/web/search":[{"json":{"web":{"results":[{"title":"Brave","url":"https://b.example/","description":)" +
         quote(wide) + R"(}]}}}],)"
         R"("/html/":[{"raw":)" + quote(kPage) + R"(,"content_type":"text/html"})" + (layouts ? R"(,{"raw":)" +
         quote(big_page_without_markers()) +
         R"(,"content_type":"text/html"},{"raw":"<a class=\"result__a\">x</a>","content_type":"text/html"},)"
         R"({"raw":"<p>none</p>","content_type":"text/html"})" : "") + "]}}";
}

TEST_F(WebSearch, EveryBackEndAgainstTheLoopbackFixture) {
  webkit::Policy p(0, 1);
  provfix::Provider prov(script());
  point_at(prov);
  // No provider and no key are given, so auto falls to ddg. The limit of 2 drops the page's third
  // result.
  auto d = call("web_search", "{\"query\":\"hello world\",\"max_results\":2}");
  ASSERT_EQ(d.rc, 0) << d.text;
  EXPECT_EQ(d.text,
            "Search: hello world (provider: ddg, 2 results)\n\n1. First  bold  & co\n   https://example.com/a b "
            "c%zz\n   Snippet  one  <x>\n\n2. Second\n   https://example.org/two\n   Two\n\n");
  {
    // Setting the key is enough for auto to choose tavily. The inner scope takes it away again
    // before the brave call.
    netfix::Env key("TAVILY_API_KEY", "tv-key");
    // The quote and newline in the query have to survive two encodings, the request body and the
    // JSON reply. The second scripted result has a number as its URL and no content, and both come
    // out as empty strings.
    auto t = call("web_search", "{\"query\":\"a \\\"q\\\"\\n\",\"max_results\":3,\"format\":\"json\"}");
    ASSERT_EQ(t.rc, 0) << t.text;
    EXPECT_EQ(t.text, "{\"query\":\"a \\\"q\\\"\\n\",\"provider\":\"tavily\",\"count\":2,\"results\":[{\"title\":"
                      "\"Tav\",\"url\":\"https://t.example/\",\"snippet\":\"tav snippet\"},{\"title\":\"Two\",\"url\":"
                      "\"\",\"snippet\":\"\"}]}");
  }
  {
    netfix::Env key("BRAVE_API_KEY", "br-key");
    // Asks for 30 results; the request checked below carries count=20, so the tool lowers the
    // number instead of refusing it.
    auto b = call("web_search", "{\"query\":\"x y\",\"provider\":\"brave\",\"max_results\":30,\"format\":\"json\"}");
    ASSERT_EQ(b.rc, 0) << b.text;
    std::string wide;
    for (int i = 0; i < 100; i++) wide += "\xC3\xA9";
    EXPECT_NE(b.text.find("\"snippet\":\"" + wide + "\xE2\x80\xA6\"}"), std::string::npos) << b.text;
  }
  auto reqs = prov.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/html/");
  EXPECT_EQ(reqs[0].body, "q=hello%20world");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].header("User-Agent"), "morvek/web_search");
  EXPECT_EQ(reqs[1].path, "/search");
  EXPECT_EQ(reqs[1].body, "{\"query\":\"a \\\"q\\\"\\n\",\"max_results\":3,\"search_depth\":\"basic\"}");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tv-key");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].path, "/res/v1/web/search?q=x%20y&count=20");
  EXPECT_EQ(reqs[2].header("X-Subscription-Token"), "br-key");
  EXPECT_EQ(reqs[2].header("Accept"), "application/json");
}

// The order of these calls matters, because each one uses up the next page of the script.
TEST_F(WebSearch, DuckDuckGoLayoutChangesAndEmptyPages) {
  webkit::Policy p(0, 1);
  provfix::Provider prov(script());
  point_at(prov);
  ASSERT_EQ(call("web_search", "{\"query\":\"a\"}").rc, 0);
  auto big = call("web_search", "{\"query\":\"a\"}");
  EXPECT_EQ(big.rc, -1);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the message free.
  EXPECT_EQ(big.text.rfind("web_search: DuckDuckGo response contains no result__a markers", 0), 0u) << big.text;
  // The one anchor has no href: one marker seen, no result parsed. That is an error, so a layout
  // change is not mistaken for a search without hits.
  auto anchors = call("web_search", "{\"query\":\"a\"}");
  EXPECT_EQ(anchors.rc, -1);
  EXPECT_EQ(anchors.text.rfind("web_search: DuckDuckGo returned result__a anchors but none parsed", 0), 0u);
  auto none = call("web_search", "{\"query\":\"a\"}");
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.text, "Search: a (provider: ddg, 0 results)\n\n(no results)\n");
}

TEST_F(WebSearch, QueryLengthKeysAndProviderChoice) {
  webkit::Policy p(0, 1);
  provfix::Provider prov(script(false));
  point_at(prov);
  // Exactly 1024 bytes is still accepted; one more is refused.
  std::string q1024(1024, 'q');
  EXPECT_EQ(call("web_search", "{\"query\":\"" + q1024 + "\"}").rc, 0);
  auto over = call("web_search", "{\"query\":\"" + q1024 + "q\"}");
  EXPECT_EQ(over.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(over.text, "'query' exceeds 1024 byte limit");
  // A provider named outright does not fall back to another back end when its key is missing.
  auto tav = call("web_search", "{\"query\":\"q\",\"provider\":\"tavily\"}");
  EXPECT_EQ(tav.rc, MORVEK_TOOLS_EINVAL);
  EXPECT_EQ(tav.text, "web_search: TAVILY_API_KEY is not set (required for provider=tavily)");
  auto br = call("web_search", "{\"query\":\"q\",\"provider\":\"brave\"}");
  EXPECT_EQ(br.text, "web_search: BRAVE_API_KEY is not set (required for provider=brave)");
  {
    netfix::Env key("BRAVE_API_KEY", std::string(453, 'k').c_str());
    auto r = call("web_search", "{\"query\":\"q\"}");  // auto picks brave
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.text, "Brave API key too long");
  }
  {
    netfix::Env env("MORVEK_WEB_SEARCH_PROVIDER", "tavily");
    // No Tavily key is set, so the call would fail if the variable were followed.
    auto r = call("web_search", "{\"query\":\"q\",\"provider\":\"ddg\"}");  // the argument wins
    EXPECT_EQ(r.rc, 0) << r.text;
  }
  // The two are the 1024-byte query and the explicit ddg call.
  EXPECT_EQ(prov.requests().size(), 2u);  // the refused calls sent nothing
}

// A name whose first answer is public and whose later ones are loopback: the
// checks before connecting pass, the peer check after connecting does not.
struct Rebinding {
  explicit Rebinding(int public_answers = 1)
      : dns(R"({"rebind":{"rebind.test":["203.0.113.7","127.0.0.1",)" + std::to_string(public_answers) + "]}}") {}
  // Must stay declared before resolv, whose initializer reads the port: members are built in
  // declaration order and destroyed in reverse.
  netfix::Dns dns;
  testkit::TempDir dir;
  netfix::Resolv resolv{dir, "", "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n", dns.port().c_str()};
};

// Stands in for the real peer reader and reports a public address whatever the connection. The
// caller's buffer must have room for a sockaddr_in.
int public_peer(morvek_http_conn_t *, struct sockaddr *addr, socklen_t *len) {
  auto *a = reinterpret_cast<struct sockaddr_in *>(addr);
  *a = {};
  a->sin_family = AF_INET;
  inet_pton(AF_INET, "203.0.113.7", &a->sin_addr);
  *len = sizeof *a;
  return 0;
}

TEST_F(WebSearch, APeerThatRebindsToLoopbackIsRefusedByEveryTool) {
  // Local targets are not allowed here, unlike in the other tests of this suite; otherwise the
  // loopback peer would be accepted.
  webkit::Policy p(0, 0);
  provfix::Provider prov(script());
  std::string port = std::to_string(prov.port());
  const char *tail = " (use --allow-local or set MORVEK_WEB_ALLOW_LOCAL=1 to permit)";
  {
    // Each block makes its own Rebinding, since the public answer is used up by one call.
    Rebinding r;
    point_at(prov, "rebind.test");
    auto s = call("web_search", "{\"query\":\"q\"}");
    EXPECT_EQ(s.rc, MORVEK_TOOLS_DENY);
    EXPECT_EQ(s.text, std::string("web_search: connected peer is private/loopback (possible DNS rebinding): 127.0.0.1") + tail);
  }
  {
    Rebinding r;
    auto f = call("web_fetch", "{\"url\":\"http://rebind.test:" + port + "/html/\"}");
    EXPECT_EQ(f.rc, MORVEK_TOOLS_DENY);
    EXPECT_EQ(f.text, std::string("web_fetch: connected peer is private/loopback (possible DNS rebinding): 127.0.0.1") + tail);
  }
  {
    Rebinding r(2);  // web_save checks the host again on its first hop
    std::string target = env_.project() + "/x.html";
    auto s = call("web_save", "{\"url\":\"http://rebind.test:" + port + "/html/\",\"save_to_path\":" + quote(target) + "}");
    EXPECT_EQ(s.rc, MORVEK_TOOLS_DENY);
    EXPECT_EQ(s.text,
              std::string("web_download: connected peer is private/loopback (possible DNS rebinding): 127.0.0.1") + tail);
    EXPECT_TRUE(webkit::listing(env_.project()).empty());
  }
  // The connections did reach the provider's port, but each tool gave up before sending a request.
  EXPECT_TRUE(prov.requests().empty());
  {
    // The tools read the peer through the one reader the test replaces.
    Rebinding r;
    point_at(prov, "rebind.test");
    // The name still rebinds to loopback, yet with the peer reported as public the call succeeds.
    // This ties the refusals above to the peer check and not to an earlier one.
    morvek_web_set_peer_reader_for_test(public_peer);
    auto s = call("web_search", "{\"query\":\"q\"}");
    EXPECT_EQ(s.rc, 0) << s.text;
  }
  EXPECT_EQ(prov.requests().size(), 1u);
}

}  // namespace

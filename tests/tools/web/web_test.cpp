// The web tools against the loopback HTTP fixture: the HTML reduction and
// entity decoder, the network policy before and after connecting, the
// response cache with conditional requests, the byte caps, the streamed
// download with its redirects and all-or-nothing replacement.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "net/http_cache.h"
#include "net/net_fixture.h"
#include "tools/families.h"
#include "tools/tools_env.h"
#include "tools/web/web.h"
#include "tools/web/web_kit.h"

namespace {

using webkit::call;
using webkit::quote;

class Web : public webkit::FamilySuite<webkit::WebFamily> {
 protected:
  std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(http_.port()) + path; }
  // The extra members are pasted in just before the closing brace, so a non-empty text must begin
  // with a comma.
  std::string fetch_args(const std::string &path, const std::string &more = "") const {
    return "{\"url\":" + quote(url(path)) + more + "}";
  }
  std::string save_args(const std::string &path, const std::string &target, const std::string &more = "") const {
    return "{\"url\":" + quote(url(path)) + ",\"save_to_path\":" + quote(target) + more + "}";
  }
  ToolsEnv env_;
  netfix::Http http_;
};

// The converter hands over a buffer from malloc together with its length. The text is copied by
// that length, and the buffer has to be freed here.
std::string to_text(const std::string &html) {
  size_t n = 0;
  char *t = morvek_web_html_to_text(html.data(), html.size(), &n);
  std::string s(t, n);
  free(t);
  return s;
}

// The rows pin these rules: tags act as spaces, comments vanish without one, and leading
// whitespace is dropped. A whitespace run shrinks to a single character, so "line\n\nnext" keeps
// one newline while "\r\n" becomes a space. Script and style contents go, also when never closed.
// Numeric entities decode only within ASCII, so &#200; and &#0; stay as written.
TEST(WebHtml, TextFollowsTheTagAndWhitespaceRules) {
  struct Case {
    const char *html, *text;
  } cases[] = {
      {"<p>a</p>\n<p>b</p>", "a b "},
      {"x<!-- c -->y", "xy"},
      {"&#65;|&#x41;|&#X41;", "A|A|A"},
      {"&#200; &#0; &foo; &#x;", "&#200; &#0; &foo; &#x;"},
      {"a&nbsp;&nbsp;b", "a b"},
      {"a<script type=x>if (a<b) x='</p>';</script>b", "ab"},
      {"a<STYLE>p{}</style>b<Script>x</SCRIPT >c", "abc"},
      {"a<script>never closed", "a"},
      {"a<script>unclosed </scr> rest>tail", "atail"},
      {"   \n\t lead", "lead"},
      {"line\n\nnext\r\nend", "line\nnext end"},
      {"a <b", "a "},
      {"&lt;b&gt; &amp; &quot;q&quot; &apos;", "<b> & \"q\" '"},
      {"a&#10;b", "a b"},
      {"<!---->z<!-- unterminated", "z"},
      {"<!-->x-->y", "y"},
      {"", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(to_text(c.html), c.text) << c.html;
  // Never longer than its input, whatever the bytes.
  std::string noise = testkit::pseudo_random_bytes(20000, 7);
  EXPECT_LE(to_text(noise).size(), noise.size());
}

// The decoder is given the text after the ampersand and returns how many bytes the entity takes,
// with its semicolon: "amp; x" gives 4. Zero means no entity, and the ampersand is then kept as
// plain text.
TEST(WebHtml, EntityDecoder) {
  char b = 0;
  EXPECT_EQ(morvek_web_html_entity("amp; x", &b), 4u);
  EXPECT_EQ(b, '&');
  EXPECT_EQ(morvek_web_html_entity("#x7e;", &b), 5u);
  EXPECT_EQ(b, '~');
  // Leading zeros are allowed, and 127 is the highest code accepted; 128 on the next line is
  // refused.
  EXPECT_EQ(morvek_web_html_entity("#0127;", &b), 6u);
  EXPECT_EQ(morvek_web_html_entity("#128;", &b), 0u);
  // Without the closing semicolon nothing is decoded, neither a named nor a numeric entity.
  EXPECT_EQ(morvek_web_html_entity("amp", &b), 0u);
  EXPECT_EQ(morvek_web_html_entity("#65", &b), 0u);
  // Has to be a writable array, as the decoding happens in place. That works because an entity is
  // longer than what it stands for: the five bytes of &amp; become one.
  char text[] = "A &amp; B &lt;c&gt; &bogus; &";
  morvek_web_entity_decode_inplace(text);
  EXPECT_STREQ(text, "A & B <c> &bogus; &");
  EXPECT_EQ(morvek_web_utf8_valid("\xE2\x80\x94", 3), 1);
  EXPECT_EQ(morvek_web_utf8_valid("\xED\xA0\x80", 3), 0);  // a surrogate
  EXPECT_EQ(morvek_web_utf8_valid("", 0), 1);
}

TEST(WebFetch, MethodClassesAndPrecheck) {
  struct Case {
    const char *method;
    int cls;
  } cases[] = {{nullptr, 0}, {"", 0}, {"GET", 0}, {"HEAD", 0}, {"POST", 1},  {"PUT", 1},
               {"PATCH", 1}, {"DELETE", 1}, {"get", -1}, {"TRACE", -1}};
  // Class 0 methods only read, class 1 methods send changes, and -1 is refused. Names are matched
  // by exact case, so "get" is unknown, while a null or empty method counts as GET.
  for (const Case &c : cases) EXPECT_EQ(morvek_web_method_class(c.method), c.cls) << (c.method ? c.method : "NULL");
  morvek_arena_ptr a(morvek_arena_new(0));
  const morvek_json_value_t *v = nullptr;
  // The 19 is the exact length of the JSON text and must change along with it.
  ASSERT_EQ(morvek_json_parse("{\"method\":\"DELETE\"}", 19, a.get(), &v), 0);
  // The check asks because of the method alone; these arguments do not even hold a URL.
  EXPECT_EQ(morvek_web_fetch_check(v, nullptr, nullptr), MORVEK_TOOLS_ASK);
}

TEST_F(Web, LoopbackIsRefusedUnlessLocalTargetsAreAllowed) {
  // The network is on but local targets are off, so the refusal can only come from the address
  // check. The server is running and would have answered.
  webkit::Policy p(0, 0);
  std::string target = env_.project() + "/out.bin";
  auto f = call("web_fetch", fetch_args("/html"));
  EXPECT_EQ(f.rc, MORVEK_TOOLS_DENY);
  EXPECT_EQ(f.text, "web_fetch: refused to connect to private/loopback target: 127.0.0.1 (use --allow-local or set "
                    "MORVEK_WEB_ALLOW_LOCAL=1 to permit)");
  auto s = call("web_save", save_args("/html", target));
  EXPECT_EQ(s.rc, MORVEK_TOOLS_DENY);
  EXPECT_EQ(s.text, "web_download: refused to connect to private/loopback target: 127.0.0.1 (use --allow-local or "
                    "set MORVEK_WEB_ALLOW_LOCAL=1 to permit)");
  // The refused save must not even have created its target.
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(Web, NoNetworkRefusesEveryWebTool) {
  // Local targets are allowed on purpose, which leaves the network switch as the only reason to
  // refuse.
  webkit::Policy p(1, 1);
  netfix::Env tk("TAVILY_API_KEY", nullptr), bk("BRAVE_API_KEY", nullptr), pv("MORVEK_WEB_SEARCH_PROVIDER", nullptr);
  struct Case {
    const char *tool;
    std::string args, text;
  } cases[] = {
      {"web_fetch", fetch_args("/html"), "web_fetch: network access is disabled (--no-network or MORVEK_NO_NETWORK=1)"},
      {"web_save", save_args("/html", env_.project() + "/x"),
       "web_download: network access is disabled (--no-network or MORVEK_NO_NETWORK=1)"},
      {"web_search", "{\"query\":\"q\"}", "web_search: network access is disabled (--no-network or MORVEK_NO_NETWORK=1)"},
  };
  for (const Case &c : cases) {
    auto r = call(c.tool, c.args);
    EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY) << c.tool;
    EXPECT_EQ(r.text, c.text);
  }
  // Covers temporary files as well as the target, since the folder has to be completely empty.
  EXPECT_TRUE(webkit::listing(env_.project()).empty());
}

// Each row holds one fault and expects the exact message. In the CR/LF row the JSON escapes turn
// into real control characters, and the valid header in front of the bad one does not save the
// call.
TEST_F(Web, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  webkit::Policy p(0, 1);
  struct Case {
    const char *tool;
    std::string args, text;
  } cases[] = {
      {"web_fetch", "{}", "missing 'url'"},
      {"web_fetch", "{\"url\":\"ftp://x/y\"}", "invalid URL (must be http:// or https://): ftp://x/y"},
      {"web_fetch", fetch_args("/echo", ",\"method\":\"TRACE\""), "web_fetch: unsupported method: TRACE"},
      {"web_fetch", fetch_args("/echo", ",\"headers\":{\"a\":1}"), "web_fetch: 'headers' values must be strings"},
      {"web_fetch", fetch_args("/echo", ",\"headers\":{\"\":\"v\"}"), "web_fetch: 'headers' has empty key"},
      {"web_fetch", fetch_args("/echo", ",\"headers\":{\"a:b\":\"v\"}"),
       "web_fetch: 'headers' key contains illegal character (CR/LF/':')"},
      {"web_fetch", fetch_args("/echo", ",\"headers\":{\"ok\":\"v\",\"x\":\"a\\r\\nInjected: 1\"}"),
       "web_fetch: 'headers' value contains CR/LF (header-injection guard)"},
      {"web_save", "{\"url\":\"http://127.0.0.1/\"}", "missing 'save_to_path'"},
      {"web_save", "{\"save_to_path\":\"x\"}", "missing 'url'"},
      {"web_save", "{\"url\":\"gopher://h/\",\"save_to_path\":\"x\"}", "invalid URL (must be http:// or https://): gopher://h/"},
      {"web_search", "{}", "missing 'query'"},
      {"web_search", "{\"query\":\" \\t\\r\\n\"}", "'query' must contain non-whitespace text"},
      {"web_search", "{\"query\":\"q\",\"provider\":\"bing\"}", "invalid 'provider' (must be auto|ddg|brave|tavily)"},
      {"web_search", "{\"query\":\"q\",\"format\":\"xml\"}", "invalid 'format' (must be 'text' or 'json')"},
  };
  for (const Case &c : cases) {
    auto r = call(c.tool, c.args);
    EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL) << c.args;
    EXPECT_EQ(r.text, c.text) << c.args;
  }
  {
    // The argument is absent, so the variable decides. The message names the variable, so the user
    // knows where the bad value came from.
    netfix::Env pv("MORVEK_WEB_SEARCH_PROVIDER", "bing");
    auto r = call("web_search", "{\"query\":\"q\"}");
    EXPECT_EQ(r.rc, MORVEK_TOOLS_EINVAL);
    EXPECT_EQ(r.text, "MORVEK_WEB_SEARCH_PROVIDER has invalid value: bing");
  }
  EXPECT_TRUE(webkit::listing(env_.project()).empty());
}

TEST_F(Web, HeadersReachTheServerAsBuilt) {
  webkit::Policy p(0, 1);
  // The server echoes the request, so the checks below see what was really sent: the caller's
  // user-agent replaces the default despite its lower case, the host header is dropped, and an
  // empty value is still sent. The body gets a JSON content type although none was given.
  auto r = call("web_fetch", fetch_args("/echo", ",\"method\":\"DELETE\",\"body\":\"{}\",\"headers\":{\"user-agent\":"
                                                 "\"mine\",\"host\":\"evil\",\"X-Empty\":\"\"}"));
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_NE(r.text.find("DELETE /echo HTTP/1.1"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("user-agent: mine\r\n"), std::string::npos);
  // The default agent must be gone altogether, not sent as a second header.
  EXPECT_EQ(r.text.find("morvek/web_fetch"), std::string::npos);
  EXPECT_EQ(r.text.find("evil"), std::string::npos);
  EXPECT_NE(r.text.find("X-Empty: \r\n"), std::string::npos);
  EXPECT_NE(r.text.find("Content-Type: application/json\r\n"), std::string::npos);
  EXPECT_NE(r.text.find("Accept: text/html,text/plain,*/*\r\n"), std::string::npos);
  // A GET with a body sends none.
  r = call("web_fetch", fetch_args("/echo", ",\"body\":\"payload\""));
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.text.find("payload"), std::string::npos);
}

TEST_F(Web, HtmlPagesComeBackAsTextAndBinaryAsAnEnvelope) {
  webkit::Policy p(0, 1);
  auto r = call("web_fetch", fetch_args("/html"));
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.text, "T Title & more aAB b ");
  // The explicit lengths matter: the second literal starts with NUL bytes, and a string built from
  // the bare pointer would be empty. Together the parts make the 18 bytes that body_bytes reports.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR\xff\xfe", 10);
  http_.put("x.png", png);
  r = call("web_fetch", fetch_args("/file/x.png", ",\"format\":\"json\""));
  EXPECT_EQ(r.rc, 0);
  // A body that is not valid UTF-8 cannot go into JSON text, so an error member takes its place.
  // The call itself still succeeds with return code 0.
  EXPECT_EQ(r.text, "{\"status\":200,\"content_type\":\"\",\"url\":\"" + url("/file/x.png") +
                        "\",\"error\":\"binary body \xE2\x80\x94 use format=text and decode bytes manually; "
                        "format=json requires UTF-8 content per RFC 8259\",\"body_bytes\":18}");
  r = call("web_fetch", fetch_args("/status/404"));
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.text, "HTTP 404 for " + url("/status/404"));
  // The JSON form carries the reduced text as well, not the raw HTML.
  r = call("web_fetch", fetch_args("/html", ",\"format\":\"json\""));
  EXPECT_EQ(r.text, "{\"status\":200,\"content_type\":\"text/html; charset=utf-8\",\"url\":\"" + url("/html") +
                        "\",\"truncated\":false,\"cache\":\"\",\"body\":\"T Title & more aAB b \"}");
}

TEST_F(Web, ConditionalRequestsReuseTheCachedBody) {
  webkit::Policy p(0, 1);
  morvek_http_cache_global_init(16, 16 << 20);
  // Frees the cache at scope end, also when an ASSERT returns early. The cache is global to the
  // process, and one left behind would change what later fetches report.
  struct Free {
    ~Free() { morvek_http_cache_global_free(); }
  } free_cache;
  auto first = call("web_fetch", fetch_args("/etag", ",\"cache_info\":true"));
  ASSERT_EQ(first.rc, 0) << first.text;
  EXPECT_EQ(first.text, "[morvek cache: stored]\netag page body\n");
  // The first call stored the body with its validator. This one gets a 304 without a body, and the
  // text comes from the cache.
  auto second = call("web_fetch", fetch_args("/etag", ",\"cache_info\":true"));
  EXPECT_EQ(second.text, "[morvek cache: hit (304 not modified)]\netag page body\n");
  // The cap applies to a cached body too: "etag page body" is cut to "etag" and marked truncated.
  // The status stays the 304 the server sent, not the 200 of the stored answer.
  auto capped = call("web_fetch", fetch_args("/etag", ",\"format\":\"json\",\"max_bytes\":4"));
  EXPECT_EQ(capped.text, "{\"status\":304,\"content_type\":\"\",\"url\":\"" + url("/etag") +
                             "\",\"truncated\":true,\"cache\":\"hit\",\"body\":\"etag\"}");
  // The page arrives without a validator, so there is nothing to ask the server about later and it
  // is not stored.
  auto no_validator = call("web_fetch", fetch_args("/html", ",\"cache_info\":true"));
  EXPECT_EQ(no_validator.text.rfind("[morvek cache: miss (no validator)]\n", 0), 0u) << no_validator.text;
  // A HEAD is never stored, so the GET after it gets the whole body.
  auto head = call("web_fetch", fetch_args("/etag?body=full", ",\"method\":\"HEAD\",\"cache_info\":true"));
  EXPECT_EQ(head.rc, 0) << head.text;
  EXPECT_EQ(head.text, "");
  // Had the HEAD been stored, this would be a hit with an empty body. "stored" shows that the GET
  // was the first to fill the entry.
  auto get = call("web_fetch", fetch_args("/etag?body=full", ",\"cache_info\":true"));
  EXPECT_EQ(get.text, "[morvek cache: stored]\nfull");
}

TEST_F(Web, TheCapBoundsWhatIsReceived) {
  webkit::Policy p(0, 1);
  morvek_http_cache_global_init(16, 16 << 20);
  struct Free {
    ~Free() { morvek_http_cache_global_free(); }
  } free_cache;
  // Peak memory is reset first, so that VmHWM read after the call reflects this call and not an
  // earlier test. Where the kernel refuses the reset, the memory check below is skipped.
  bool measured = webkit::reset_peak();
  long before = webkit::status_kib("VmRSS");
  // The server offers 100 MiB and the cap is 1 MiB. A tool that received everything and cut
  // afterwards would break the 16 MiB bound on memory growth.
  auto r = call("web_fetch", fetch_args("/gen?n=104857600&text=1", ",\"max_bytes\":1048576,\"cache_info\":true"));
  long grew_mib = (webkit::status_kib("VmHWM") - before) / 1024;
  ASSERT_EQ(r.rc, 0) << r.text.substr(0, 200);
  std::string tail = "\n[morvek-truncated: kind=output captured=1048576 total=unknown hint=\"raise max_bytes or fetch a "
                     "narrower URL\"]\n";
  // The notice comes on top of the cap: the text is exactly 1048576 bytes of body followed by the
  // tail.
  ASSERT_EQ(r.text.size(), 1048576 + tail.size());
  EXPECT_EQ(r.text.substr(1048576), tail);
  EXPECT_EQ(r.text.substr(0, 64), "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_");
  if (measured) {
    EXPECT_LT(grew_mib, 16) << "MiB above the start";
  }
  // The policy limit caps too, and max_bytes can only lower it.
  webkit::Policy tight(0, 1, 10);
  // The smaller limit wins: 10 from the policy against 50 from the argument leaves the ten bytes
  // "0123456789".
  r = call("web_fetch", fetch_args("/gen?n=100&text=1", ",\"max_bytes\":50,\"format\":\"json\""));
  EXPECT_NE(r.text.find("\"truncated\":true,\"cache\":\"\",\"body\":\"0123456789\"}"), std::string::npos) << r.text;
  // A raw HTML page over the cap is reported cut even when its text would fit.
  r = call("web_fetch", fetch_args("/html", ",\"max_bytes\":120"));
  // The 10-byte policy is still in force here, so the cut falls at 10 and not at the 120 the call
  // asks for.
  EXPECT_NE(r.text.find("[morvek-truncated: kind=output captured=10 total=unknown"), std::string::npos) << r.text;
}

TEST_F(Web, SaveStreamsLargeBodiesIntoTheTarget) {
  webkit::Policy p(0, 1);
  std::string target = env_.project() + "/big.bin";
  bool measured = webkit::reset_peak();
  long before = webkit::status_kib("VmRSS");
  auto r = call("web_save", save_args("/gen?n=52428800", target));
  // Must be read before the file is loaded below, as that alone puts 50 MiB into this process.
  // Growth under 32 MiB for a 50 MiB body shows that the download is not held in memory whole.
  long grew_mib = (webkit::status_kib("VmHWM") - before) / 1024;
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.text, "{\"path\":\"" + target + "\",\"status\":200,\"size\":52428800}");
  if (measured) {
    EXPECT_LT(grew_mib, 32) << "MiB above the start";
  }
  std::string got = testkit::read_file(target);
  ASSERT_EQ(got.size(), 52428800u);
  bool same = true;
  // The server sends byte i as i mod 256, so byte 300 is 44. The cast is needed where char is
  // signed, since values from 128 up would otherwise compare as negative.
  for (size_t i = 0; i < got.size() && same; i++) same = (unsigned char)got[i] == (i & 255);
  EXPECT_TRUE(same);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // A target that did not exist before is created with mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the target may remain, so a temporary file left in the folder fails this.
  EXPECT_EQ(webkit::listing(env_.project()), std::vector<std::string>{"big.bin"});
}

TEST_F(Web, SaveOverTheCapLeavesTheTargetAlone) {
  webkit::Policy p(0, 1);
  std::string target = env_.project() + "/keep.bin";
  testkit::write_file(target, "old contents");
  // Differs from the 0644 of a new file, so the mode check further down can tell a kept mode from
  // a default one.
  chmod(target.c_str(), 0600);
  auto r = call("web_save", save_args("/gen?n=2000", target, ",\"max_bytes\":1000"));
  EXPECT_EQ(r.rc, -1);
  // The message gives both the bytes taken before the stop and the length the server announced,
  // which tells the user how far the cap would have to go up.
  EXPECT_EQ(r.text, "web_download: max_bytes_exceeded cap=1000 captured=1000 content_length=2000 path=\"" + target +
                        "\"; no file written. Ask the user before raising MORVEK_WEB_MAX_BYTES, or choose a narrower "
                        "URL/source.");
  EXPECT_EQ(testkit::read_file(target), "old contents");
  // A chunked answer announces no length, so the cap has to be enforced on the bytes as they
  // arrive. At 1999 it is one byte short of the body.
  r = call("web_save", save_args("/gen?n=2000&chunked=1", target, ",\"max_bytes\":1999"));
  EXPECT_NE(r.text.find("captured=1999 content_length=unknown"), std::string::npos) << r.text;
  EXPECT_EQ(testkit::read_file(target), "old contents");
  // Exactly the cap is written, and the target keeps its mode.
  r = call("web_save", save_args("/gen?n=2000", target, ",\"max_bytes\":2000"));
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(testkit::read_file(target).size(), 2000u);
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  r = call("web_save", save_args("/status/500", target));
  EXPECT_EQ(r.text, "HTTP 500 for " + url("/status/500"));
  // Two capped downloads, one successful replacement and one HTTP error later, the folder still
  // holds just the target.
  EXPECT_EQ(webkit::listing(env_.project()), std::vector<std::string>{"keep.bin"});
}

TEST_F(Web, SaveFollowsAtMostFiveRedirects) {
  webkit::Policy p(0, 1);
  std::string target = env_.project() + "/r.txt";
  // /redirect/5 takes five hops to reach /redirect/0, the most that is allowed. After redirects
  // the reply also gives their number and the final URL.
  auto r = call("web_save", save_args("/redirect/5", target));
  ASSERT_EQ(r.rc, 0) << r.text;
  EXPECT_EQ(r.text, "{\"path\":\"" + target + "\",\"status\":200,\"size\":4,\"redirects\":5,\"url\":\"" +
                        url("/redirect/0") + "\"}");
  EXPECT_EQ(testkit::read_file(target), "done");
  // Removed so that the empty folder at the end proves the sixth-hop failure wrote nothing.
  unlink(target.c_str());
  r = call("web_save", save_args("/redirect/6", target));
  EXPECT_EQ(r.rc, -1);
  // The message names the URL the caller gave, not the hop where the limit was reached.
  EXPECT_EQ(r.text, "web_download: too many redirects for " + url("/redirect/6"));
  EXPECT_TRUE(webkit::listing(env_.project()).empty());
}

TEST_F(Web, RelativeLocationsResolveAgainstTheCurrentUrl) {
  webkit::Policy p(0, 1);
  std::string target = env_.project() + "/loc.txt";
  std::string hostport = "127.0.0.1:" + std::to_string(http_.port());
  // The loc values are percent-encoded to pass through the first query, and the server answers
  // with the path it was finally asked for. The rows cover a sibling name, a bare query that keeps
  // the path, an absolute path, a // form that keeps the scheme, and a full URL.
  struct Case {
    std::string start, body;
  } cases[] = {
      {"/dir/a.bin?x=1&loc=b.bin", "/dir/b.bin"},
      {"/dir/a.bin?loc=%3Fy%3D2", "/dir/a.bin?y=2"},
      {"/dir/sub/a.bin?loc=%2Fdir%2Froot", "/dir/root"},
      {"/dir/a.bin?loc=%2F%2F" + hostport + "%2Fdir%2Fnet", "/dir/net"},
      {"/dir/a.bin?loc=http%3A%2F%2F" + hostport + "%2Fdir%2Fabs", "/dir/abs"},
  };
  for (const Case &c : cases) {
    auto r = call("web_save", save_args(c.start, target));
    ASSERT_EQ(r.rc, 0) << c.start << ": " << r.text;
    EXPECT_EQ(testkit::read_file(target), c.body) << c.start;
  }
  // Here loc decodes to "a b". A Location with a raw space is refused instead of being encoded and
  // followed.
  auto r = call("web_save", save_args("/dir/a.bin?loc=a%20b", target));
  EXPECT_EQ(r.text, "web_download: invalid redirect Location for " + url("/dir/a.bin?loc=a%20b"));
}

TEST_F(Web, SaveDryRunAndWritePolicy) {
  webkit::Policy p(0, 1);
  std::string target = env_.project() + "/d.bin";
  // Nothing is contacted, so the port needs no listener. The reply shows the values after
  // resolution: the URL gains its slash, the relative path lands in the project folder, and the
  // cap is the default of 256 MiB, since neither the policy nor the call sets one.
  auto r = call("web_save", "{\"url\":\"http://127.0.0.1:9\",\"save_to_path\":\"d.bin\",\"dry_run\":true}");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "[dry_run] web_download: would GET http://127.0.0.1:9/ \xE2\x86\x92 " + target +
                        " (cap=268435456 bytes, timeout=0ms)");
  // The write policy protects the config path even though the network side would allow this
  // download.
  r = call("web_save", save_args("/html", env_.config()));
  EXPECT_EQ(r.rc, MORVEK_TOOLS_DENY);
  EXPECT_EQ(r.text.rfind("web_download: " + env_.config() + ": ", 0), 0u) << r.text;
  EXPECT_NE(access(env_.config().c_str(), F_OK), 0);
  std::string key = env_.home() + "/.ssh/id_rsa";
  // The pre-check judges the path alone, so it can refuse without a URL and before the handler
  // runs.
  EXPECT_EQ(webkit::precheck("web_save", "{\"save_to_path\":" + quote(key) + "}"), MORVEK_TOOLS_DENY);
  // An empty path is not denied at this stage; the pre-check returns 0 for it.
  EXPECT_EQ(webkit::precheck("web_save", "{\"save_to_path\":\"\"}"), 0);
}

TEST(WebSink, StopsAtTheCapAfterWritingWhatFits) {
  testkit::TempDir d;
  FILE *f = fopen(d.file("s").c_str(), "wb");
  ASSERT_TRUE(f);
  morvek_web_download_sink_t s{f, 0, 5, 0, 0};
  EXPECT_EQ(morvek_web_download_sink("abc", 3, &s), 0);
  // Three bytes are written and the cap is five, so of these four only "de" still fits. The sink
  // writes that part and then returns -1 to stop the transfer.
  EXPECT_EQ(morvek_web_download_sink("defg", 4, &s), -1);
  EXPECT_EQ(s.written, 5u);
  EXPECT_EQ(s.cap_exceeded, 1);
  // Closing flushes the buffered bytes; reading the file before this could miss them.
  fclose(f);
  EXPECT_EQ(testkit::read_file(d.file("s")), "abcde");
  s.write_error = 1;
  // The file is already closed, so a sink marked as failed has to refuse before it touches the
  // stream.
  EXPECT_EQ(morvek_web_download_sink("x", 1, &s), -1);
}

}  // namespace

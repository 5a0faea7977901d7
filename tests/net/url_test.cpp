// URL parser: the splitting rules and every refusal code.
#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

TEST(Url, GoodUrlsSplitIntoHostPortPath) {
  struct Case {
    const char *url, *host, *path;
    int port, tls;
  } cases[] = {
      {"http://example.test", "example.test", "/", 80, 0},
      {"https://example.test", "example.test", "/", 443, 1},
      {"https://[::1]:8080/a/b?q=1#frag", "::1", "/a/b?q=1#frag", 8080, 1},
      {"http://[fe80::1]/x", "fe80::1", "/x", 80, 0},
      {"http://Host.Test:81/p@q", "Host.Test", "/p@q", 81, 0},
      {"http://h?x=1", "h?x=1", "/", 80, 0},  // "?" is not a separator
      {"http://h:65535", "h", "/", 65535, 0},
  };
  for (const Case &c : cases) {
    morvek_url_t u;
    // ASSERT ends the test at the first refusal: u starts uninitialised, and the checks below
    // would read fields that may not have been filled.
    ASSERT_EQ(morvek_url_parse(c.url, &u), 0) << c.url;
    EXPECT_STREQ(u.host, c.host) << c.url;
    EXPECT_STREQ(u.path, c.path) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.tls, c.tls) << c.url;
  }
}

TEST(Url, BadUrlsGiveTheirCodes) {
  std::string host256(256, 'a'), host255(255, 'a');
  struct Case {
    std::string url;
    int code;
  } cases[] = {
      {"ftp://x/", MORVEK_URL_ERR_SCHEME},
      {"HTTP://x/", MORVEK_URL_ERR_SCHEME},
      {"http:/x", MORVEK_URL_ERR_SCHEME},
      {"http://:80/", MORVEK_URL_ERR_HOST},
      {"http:///x", MORVEK_URL_ERR_HOST},
      {"http://" + host256 + "/", MORVEK_URL_ERR_HOST},
      {"http://[::1/x", MORVEK_URL_ERR_HOST},
      {"http://[::1]x/", MORVEK_URL_ERR_HOST},
      {"http://[]/", MORVEK_URL_ERR_HOST},
      {"http://h:0/", MORVEK_URL_ERR_PORT},
      {"http://h:65536/", MORVEK_URL_ERR_PORT},
      {"http://h:/", MORVEK_URL_ERR_PORT},
      {"http://h:80a/", MORVEK_URL_ERR_PORT},
      {"http://[::1]:x/", MORVEK_URL_ERR_PORT},
      {"http://user@h/", MORVEK_URL_ERR_USERINFO},
      {"http://user:pw@h", MORVEK_URL_ERR_USERINFO},
      {"http://h/" + std::string(1023, 'p'), MORVEK_URL_ERR_PATH},
  };
  for (const Case &c : cases) {
    morvek_url_t u;
    EXPECT_EQ(morvek_url_parse(c.url.c_str(), &u), c.code) << c.url;
  }
  morvek_url_t u;
  EXPECT_EQ(morvek_url_parse(("http://" + host255 + "/").c_str(), &u), 0);
  // The longest path is 1023 characters with its slash: 1022 letters fit here, while the 1023 in
  // the table are refused.
  EXPECT_EQ(morvek_url_parse(("http://h/" + std::string(1022, 'p')).c_str(), &u), 0);
  EXPECT_EQ(strlen(u.path), 1023u);
  EXPECT_EQ(morvek_url_parse(nullptr, &u), MORVEK_URL_ERR_NULL);
  EXPECT_EQ(morvek_url_parse("http://h/", nullptr), MORVEK_URL_ERR_NULL);
}

// A control byte or a space in the host would reach DNS and the Host header.
TEST(Url, HostWithControlByteOrSpaceIsRefused) {
  // The second URL also has " evil" where a port would stand, and the host code must still win.
  const char *cases[] = {"http://a\rb/", "http://a\nHost: evil/", "http://a b/", "http://a\tb:80/",
                         "http://[::1\r]/", "http://a\x7f/", "http://a\x01:80/"};
  for (const char *url : cases) {
    morvek_url_t u;
    EXPECT_EQ(morvek_url_parse(url, &u), MORVEK_URL_ERR_HOST) << url;
  }
}

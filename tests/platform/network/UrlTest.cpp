// Parsing URLs, encoding queries, and changing parts of a URL through its components.
#include <gtest/gtest.h>

#include "platform/network/Url.h"

namespace platform {
namespace {

// Each case lists the parts parse should find. A null port or query means the accessor must return
// nullopt rather than an empty string, so absence and emptiness stay distinct.
TEST(UrlTest, ParsesAbsoluteUrlsIntoTheirParts) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;  // null: absent
    const char* path;
    const char* query;  // null: absent
  } cases[] = {
      {"https://in.example.com/logs?api-version=1.0.0", "https", "in.example.com", nullptr, "/logs",
       "api-version=1.0.0"},
      {"http://127.0.0.1:8080", "http", "127.0.0.1", "8080", "/", nullptr},
      {"http://user:pw@host:1/a/b", "http", "host", "1", "/a/b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // parse's result tests false on failure and is dereferenced with ->. ASSERT_TRUE ends the case
    // before the checks below could touch a failed parse.
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port ? std::optional<std::string>(c.port) : std::nullopt);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query ? std::optional<std::string>(c.query) : std::nullopt);
  }
  // The userinfo "user:pw" is split at its colon into user and password and is kept out of host().
  auto withUser = Url::parse("http://user:pw@host:1/a/b");
  EXPECT_EQ(withUser->user(), "user");
  EXPECT_EQ(withUser->password(), "pw");
}

TEST(UrlTest, RefusesTextThatIsNoAbsoluteUrl) {
  // Each of these must fail: empty text, no scheme, a bare word, a space in the host, port 99999
  // above the 16-bit range, and an unclosed bracket.
  for (const char* text : {"", "not a url", "logs", "http://exa mple.com/logs",
                           "http://host:99999/", "http://[::1/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Url::parse(text));
  }
  EXPECT_TRUE(Url().empty());
}

// Letters, digits and the punctuation in the second case pass unchanged. A space, '#', '%', '"',
// '<' and '>' become uppercase %XX, and each byte above ASCII is encoded on its own, so two bytes
// give two escapes.
TEST(UrlTest, PercentEncodesWhatAQueryMayNotHold) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"api-version=1.0.0", "api-version=1.0.0"},
      {"a=1&b=x/y?z:@!$'()*+,;~_.", "a=1&b=x/y?z:@!$'()*+,;~_."},
      {"q=a b", "q=a%20b"},
      {"q=#%\"<>", "q=%23%25%22%3C%3E"},
      {"q=\xC3\xBC", "q=%C3%BC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Url::percentEncodeQuery(c.in), c.out);
  }
}

TEST(UrlTest, ComponentsReplacePartsAndKeepTheRest) {
  auto url = Url::parse("https://old.example.com/logs?api-version=1.0.0");
  ASSERT_TRUE(url);
  UrlComponents components(*url);
  EXPECT_TRUE(components.setScheme("http"));
  EXPECT_TRUE(components.setHost("127.0.0.1"));
  EXPECT_TRUE(components.setPort("9000"));
  EXPECT_TRUE(components.setPath("/prefix/logs"));
  auto changed = components.url();
  ASSERT_TRUE(changed);
  // The query comes from the parsed URL and is left untouched by the four setters.
  EXPECT_EQ(changed->string(), "http://127.0.0.1:9000/prefix/logs?api-version=1.0.0");

  // Clearing the port again; an invalid host is refused with a reason and changes nothing.
  EXPECT_TRUE(components.setPort(std::nullopt));
  std::string error;
  EXPECT_FALSE(components.setHost("exa mple", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(components.url()->string(), "http://127.0.0.1/prefix/logs?api-version=1.0.0");

  // Without a host, an http URL cannot be formed.
  EXPECT_TRUE(components.setHost(std::nullopt));
  // url() gives an empty result when the parts cannot form a URL, here an http scheme with no
  // host.
  EXPECT_FALSE(components.url());
}

}  // namespace
}  // namespace platform

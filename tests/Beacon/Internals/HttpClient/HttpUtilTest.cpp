// Status and error classification, and secret masking.
#include <gtest/gtest.h>

#include "Beacon/Internals/HttpClient/HttpUtil.h"
#include "platform/network/UrlSession.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

class HttpUtilTest : public testsupport::SdkFixture {};

TEST_F(HttpUtilTest, ClassifiesStatusCodes) {
  struct Case {
    long status;
    bool success;
    bool recoverable;
  } cases[] = {
      {0, false, true},   {199, false, false}, {200, true, false},  {204, true, false},
      {299, true, false}, {300, false, false}, {400, false, false}, {404, false, false},
      {408, false, true}, {429, false, true},  {499, false, false}, {500, false, true},
      {503, false, true}, {599, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(HttpUtil::isSuccessStatusCode(c.status), c.success);
    EXPECT_EQ(HttpUtil::isRecoverableError(c.status), c.recoverable);
  }
}

TEST_F(HttpUtilTest, ClassifiesUrlErrors) {
  struct Case {
    std::string domain;
    long code;
    bool offline;
    bool secure;
  } cases[] = {
      {platform::kURLErrorDomain, -1009, true, false},
      {platform::kURLErrorDomain, -1005, true, false},
      {platform::kURLErrorDomain, -1004, false, false},
      {platform::kURLErrorDomain, -1001, false, false},
      {platform::kURLErrorDomain, -1199, false, false},
      {platform::kURLErrorDomain, -1200, false, true},
      {platform::kURLErrorDomain, -1202, false, true},
      {platform::kURLErrorDomain, -2000, false, true},
      {platform::kURLErrorDomain, -2001, false, false},
      {kErrorDomain, -1009, false, false},
      {kErrorDomain, -1200, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain + " " + std::to_string(c.code));
    const Error error{c.domain, c.code, "x"};
    EXPECT_EQ(HttpUtil::isNoInternetConnectionError(error), c.offline);
    EXPECT_EQ(HttpUtil::isSSLConnectionError(error), c.secure);
  }
}

TEST_F(HttpUtilTest, HidesAllButTheLastEightCharacters) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef0123", std::string(28, '*') + "cdef0123"},
      {"abc", "***"},
      {"12345678", "********"},
      {"123456789", "*23456789"},
      {"", ""},
      // Characters, not bytes: the two-byte e-acute is one hidden "*".
      {"\xC3\xA9"
       "abcdefghi",
       "**bcdefghi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(HttpUtil::hideSecret(c.in), c.out);
  }
}

TEST_F(HttpUtilTest, HidesEveryOccurrenceOfTheSecretInText) {
  const std::string secret = "secret-0123456789";
  EXPECT_EQ(HttpUtil::hideSecretInString("a=" + secret + ", b=" + secret, secret),
            "a=*********23456789, b=*********23456789");
  EXPECT_EQ(HttpUtil::hideSecretInString("nothing here", secret), "nothing here");
  EXPECT_EQ(HttpUtil::hideSecretInString("empty secret", ""), "empty secret");
}

TEST_F(HttpUtilTest, HidesEchoedFormsOfTheSecretAndPasswordsInUrls) {
  // A server may echo the secret in upper case or without its dashes; each form is hidden as
  // found. Case and dashes are the only differences ignored.
  const std::string secret = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  struct EchoCase {
    std::string text;
    std::string out;
  } echoes[] = {
      {"[" + secret + "]", "[" + std::string(28, '*') + "e82c3301]"},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", std::string(28, '*') + "E82C3301"},
      {"x=3f2504e04f8941d39a0c0305e82c3301;", "x=" + std::string(24, '*') + "e82c3301;"},
      {"3F2504E04F8941D39A0C0305E82C3301 and " + secret,
       std::string(24, '*') + "E82C3301 and " + std::string(28, '*') + "e82c3301"},
      // A leading dash is not part of the match; a near miss is left alone.
      {"--3f2504e04f8941d39a0c0305e82c3301", "--" + std::string(24, '*') + "e82c3301"},
      {"3f2504e04f8941d39a0c0305e82c330", "3f2504e04f8941d39a0c0305e82c330"},
      {"3f2504e04f8941d39a0c0305e82c3300", "3f2504e04f8941d39a0c0305e82c3300"},
  };
  for (const auto& c : echoes) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HttpUtil::hideSecretInString(c.text, secret), c.out);
  }
  EXPECT_EQ(HttpUtil::hideSecretInString("a---b", "---"), "a---b");

  struct UrlCase {
    std::string url;
    std::string shown;
  } urls[] = {
      {"http://user:pw@host/logs", "http://user:***@host/logs"},
      {"https://user:p%40ss:w@127.0.0.1:8080/a?b=c", "https://user:***@127.0.0.1:8080/a?b=c"},
      {"http://user:pw@host", "http://user:***@host"},
      {"http://:pw@host?x", "http://:***@host?x"},
      // Nothing to hide: no password, no user information, an "@" outside the authority.
      {"http://user@host/a", "http://user@host/a"},
      {"http://user:@host/a", "http://user:@host/a"},
      {"http://host:8080/a@b:c", "http://host:8080/a@b:c"},
      {"http://host/?mail=a:b@c", "http://host/?mail=a:b@c"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HttpUtil::hidePasswordInUrl(c.url), c.shown);
  }
}

}  // namespace
}  // namespace beacon

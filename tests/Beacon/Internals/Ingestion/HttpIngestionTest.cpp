// The ingestion base with a client that sends nothing: the endpoint and its changes, what a send
// hands to the client, the disabled paths and the response log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Beacon/Internals/Ingestion/BeaconIngestion.h"
#include "Beacon/Internals/Ingestion/HttpIngestion.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "FakeHttpClient.h"
#include "support/LogCapture.h"
#include "support/ModelFixtures.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using ::testing::MatchesRegex;
using testsupport::FakeHttpClient;
using testsupport::LogCapture;

// The query every ingestion here is created with. Expected send URLs therefore end in
// "?api-version=1.0.0".
const QueryStrings kApiVersion{{"api-version", "1.0.0"}};

// Builds a batch of one start-service log with fixed time and device. The batch id is what the
// disabled path reports back as the call id.
std::shared_ptr<LogContainer> container(const std::string& batchId) {
  auto log = std::make_shared<StartServiceLog>();
  log->setTimestamp(testsupport::fixedTime());
  log->setDevice(testsupport::makeDevice());
  log->setServices(std::vector<std::string>{"Analytics"});
  return std::make_shared<LogContainer>(batchId, std::vector<std::shared_ptr<AbstractLog>>{log});
}

// What one send reported.
struct Sent {
  int calls = 0;
  std::string callId;
  std::optional<HttpResponse> response;
  std::optional<Bytes> data;
  std::optional<Error> error;

  // The lambda captures this, so the Sent must outlive every completion it is given. Each call
  // overwrites the fields, and calls counts the invocations.
  IngestionSendCompletion handler() {
    return [this](const std::string& id, const std::optional<HttpResponse>& r,
                  const std::optional<Bytes>& d, const std::optional<Error>& e) {
      ++calls;
      callId = id;
      response = r;
      data = d;
      error = e;
    };
  }
};

class HttpIngestionTest : public testsupport::SdkFixture {};

// A base with its own path keeps it, with the path appended after it. Query values are
// percent-encoded, so "x y" becomes "x%20y". An empty query leaves no "?", and a base that doesn't
// parse yields no URL.
TEST_F(HttpIngestionTest, BuildsTheUrlFromBasePathAndQuery) {
  struct Case {
    const char* base;
    const char* path;
    QueryStrings query;
    std::optional<std::string> url;
  } cases[] = {
      {"https://in.example.com", "/logs", kApiVersion,
       "https://in.example.com/logs?api-version=1.0.0"},
      {"http://127.0.0.1:8080/prefix",
       "/p",
       {{"a", "1"}, {"b", "x y"}},
       "http://127.0.0.1:8080/prefix/p?a=1&b=x%20y"},
      {"https://h", "/p", {}, "https://h/p"},
      {"not a url", "/p", kApiVersion, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto url = HttpIngestion::buildURLWithBaseURL(c.base, c.path, c.query);
    // Both sides are compared as optional strings, so a URL that failed to build matches
    // std::nullopt.
    EXPECT_EQ(url ? std::optional(url->string()) : std::nullopt, c.url);
  }
}

TEST_F(HttpIngestionTest, BecomesItsClientsDelegateWithTheDefaults) {
  auto client = std::make_shared<FakeHttpClient>();
  auto ingestion =
      HttpIngestion::create(client, "https://in.example.com", "/logs", {}, kApiVersion);
  // The fake holds the delegate weakly, so this comparison holds only while the ingestion is still
  // alive.
  EXPECT_EQ(client->delegate(), ingestion);
  // When create is given no retry intervals, it uses these defaults: four connections and retries
  // after 10, 300 and 1200.
  EXPECT_EQ(ingestion->maxNumberOfConnections(), 4);
  EXPECT_EQ(ingestion->callsRetryIntervals(), (std::vector<double>{10, 300, 1200}));
  EXPECT_TRUE(ingestion->isReadyToSend());
  EXPECT_TRUE(ingestion->isEnabled());
}

// Each case starts from a fresh ingestion. A moved base replaces scheme, host and prefix but keeps
// "/logs" and the query. The upper-case scheme comes out lowered in the send URL.
TEST_F(HttpIngestionTest, ChangingTheBaseKeepsTheQuery) {
  const std::string original = "https://in.example.com/logs?api-version=1.0.0";
  enum Outcome { Moved, NotAUrl, Refused };
  struct Case {
    const char* base;
    std::string url;
    Outcome outcome;
  } cases[] = {
      {"http://127.0.0.1:9000/prefix", "http://127.0.0.1:9000/prefix/logs?api-version=1.0.0",
       Moved},
      {"https://user:pw@other.example.com",
       "https://user:pw@other.example.com/logs?api-version=1.0.0", Moved},
      {"HTTPS://other.example.com", "https://other.example.com/logs?api-version=1.0.0", Moved},
      {"http://exa mple.com", original, NotAUrl},
      {"", original, NotAUrl},
      // A query or fragment would swallow the path; other schemes are no place for logs.
      {"https://other.example.com/?x=1", original, Refused},
      {"https://other.example.com/#top", original, Refused},
      {"file:///tmp/logs", original, Refused},
      {"ftp://other.example.com", original, Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    LogCapture logs;
    auto ingestion = HttpIngestion::create(std::make_shared<FakeHttpClient>(),
                                           "https://in.example.com", "/logs", {}, kApiVersion);
    ingestion->setBaseURL(c.base);
    EXPECT_EQ(ingestion->sendURL().string(), c.url);
    // Only a refused base leaves baseURL unchanged. A base that doesn't parse is still stored as
    // given, though the send URL stays the original.
    EXPECT_EQ(ingestion->baseURL(), c.outcome == Refused ? "https://in.example.com" : c.base);
    if (c.outcome == NotAUrl) {
      EXPECT_TRUE(logs.waitFor(LogLevel::Info,
                               "Failed to update HTTP URL " + original + " with " + c.base));
    }
    if (c.outcome == Refused) {
      EXPECT_TRUE(logs.waitFor(LogLevel::Error, std::string("Log URL ") + c.base + " refused"));
    }
  }
}

// When the first base doesn't parse, there is no send URL to edit. A later valid base builds it
// from the stored path and query.
TEST_F(HttpIngestionTest, AnEndpointThatNeverFormedIsBuiltAnewWithItsQuery) {
  auto ingestion = HttpIngestion::create(std::make_shared<FakeHttpClient>(), "not a url", "/logs",
                                         {}, kApiVersion);
  EXPECT_TRUE(ingestion->sendURL().empty());
  ingestion->setBaseURL("https://in.example.com");
  EXPECT_EQ(ingestion->sendURL().string(), "https://in.example.com/logs?api-version=1.0.0");
}

// The second send uses the overload that takes an ETag. The retry intervals {0.5, 1} given to
// create reach the client unchanged, and compression is on.
TEST_F(HttpIngestionTest, HandsTheRequestToTheClientAndReportsWithAFreshId) {
  auto client = std::make_shared<FakeHttpClient>();
  auto ingestion = HttpIngestion::create(client, "https://in.example.com", "/logs",
                                         {{"Fixed", "1"}}, kApiVersion, {0.5, 1});
  Sent first, second;
  ingestion->sendAsync(container("b1"), first.handler());
  ingestion->sendAsync(container("b2"), std::string("etag"), second.handler());
  const auto requests = client->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The base has no headers and no body of its own.
  EXPECT_EQ(requests[0].url.string(), "https://in.example.com/logs?api-version=1.0.0");
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_TRUE(requests[0].headers.empty());
  EXPECT_FALSE(requests[0].data);
  EXPECT_EQ(requests[0].retryIntervals, (std::vector<double>{0.5, 1}));
  EXPECT_TRUE(requests[0].compressionEnabled);

  HttpResponse response;
  response.statusCode = 200;
  // The test plays the client: the first request is answered with a body and status 200, the
  // second with only an error. Each answer reaches its own Sent.
  requests[0].completion(Bytes{'o', 'k'}, response, std::nullopt);
  requests[1].completion(std::nullopt, std::nullopt, Error{"d", 7, "x"});
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.response->statusCode, 200);
  EXPECT_EQ(first.data, (Bytes{'o', 'k'}));
  // The reported id is a fresh upper-case version-4 UUID for each send, not the batch id, so the
  // two sends differ.
  EXPECT_THAT(first.callId, MatchesRegex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                         "[0-9A-F]{12}"));
  EXPECT_EQ(second.error, (Error{"d", 7, "x"}));
  EXPECT_NE(first.callId, second.callId);
}

TEST_F(HttpIngestionTest, DisabledOrDisallowedSendsCompleteAtOnceWithoutARequest) {
  struct Case {
    const char* what;
    bool disableIngestion;
    bool disallowRequests;
  } cases[] = {
      {"ingestion disabled", true, false},
      {"network requests disallowed", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    auto client = std::make_shared<FakeHttpClient>();
    // On this path the completion gets the batch id as its call id, unlike the enabled path above.
    auto ingestion = BeaconIngestion::create(client, "https://in.example.com",
                                             "00000000-0000-4000-8000-000000000000");
    ingestion->setAppSecret("secret");
    if (c.disableIngestion) ingestion->setEnabled(false, true);
    if (c.disallowRequests) {
      BeaconUserDefaults::shared()->setObject(false, kNetworkRequestsAllowedKey);
    }
    EXPECT_FALSE(ingestion->isEnabled());
    Sent sent;
    ingestion->sendAsync(container("batch-1"), sent.handler());
    // The refusal completes inside sendAsync, so the count is already 1 without waiting.
    EXPECT_EQ(sent.calls, 1);
    EXPECT_EQ(sent.callId, "batch-1");
    EXPECT_EQ(sent.error, (Error{kErrorDomain, 3, "The service is disabled."}));
    EXPECT_FALSE(sent.response);
    EXPECT_TRUE(client->requests().empty());
    EXPECT_TRUE(logs.waitFor(LogLevel::Warning, "BeaconIngestion is disabled."));

    // The shared defaults are process-wide, so they are restored before the next case. Re-enabling
    // must then report enabled again.
    BeaconUserDefaults::shared()->removeObjectForKey(kNetworkRequestsAllowedKey);
    ingestion->setEnabled(true, false);
    EXPECT_TRUE(ingestion->isEnabled());
  }
}

// JSON is pretty-printed with a two-space indent. Text, untyped bodies and other application types
// are printed as they are, and image types as "<binary>". An empty or missing body prints
// "(null)", and the base class prints "(null)" whatever the body.
TEST_F(HttpIngestionTest, LogsResponsesByTheirContentType) {
  struct Case {
    const char* what;
    std::optional<std::string> contentType;
    std::optional<std::string> body;
    bool beacon;
    std::string payload;
  } cases[] = {
      {"JSON", "application/json; charset=utf-8", "{\"a\":1}", true, "{\n  \"a\": 1\n}"},
      {"text", "text/plain", "hello", true, "hello"},
      {"no type", std::nullopt, "hi", true, "hi"},
      {"other application type", "application/octet-stream", "raw", true, "raw"},
      {"binary", "image/png", "\x89PNG", true, "<binary>"},
      {"empty body", "text/plain", "", true, "(null)"},
      {"no body", "text/plain", std::nullopt, true, "(null)"},
      {"the base logs no payload", "text/plain", "hello", false, "(null)"},
  };
  Logger::setCurrentLogLevel(LogLevel::Verbose);
  auto client = std::make_shared<FakeHttpClient>();
  auto beacon = BeaconIngestion::create(client, "https://in.example.com", "id");
  auto base = HttpIngestion::create(client, "https://in.example.com", "/logs", {}, {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    Logger::setCurrentLogLevel(LogLevel::Verbose);
    HttpResponse response;
    response.statusCode = 202;
    if (c.contentType) response.headerFields.emplace_back("content-type", *c.contentType);
    std::optional<Bytes> body;
    if (c.body) body = Bytes(c.body->begin(), c.body->end());
    (c.beacon ? std::static_pointer_cast<HttpIngestion>(beacon) : base)
        ->printResponse(response, body, std::nullopt);
    EXPECT_TRUE(logs.waitFor(
        LogLevel::Verbose, "HTTP response received with status code: 202, payload:\n" + c.payload));
  }
  LogCapture logs;
  // With an error and no response, the line is logged at Debug with the error's code, domain and
  // description.
  beacon->printResponse(std::nullopt, std::nullopt, Error{"platform.URLErrorDomain", -1004, "no"});
  EXPECT_TRUE(logs.waitFor(LogLevel::Debug,
                           "HTTP request error with code: -1004, domain: platform.URLErrorDomain, "
                           "description: no"));
}

// The header name is matched without regard to case, and the first match wins; when there is no
// such header the result is empty.
TEST_F(HttpIngestionTest, ETagComesFromTheFirstHeaderOfThatNameInAnyCase) {
  HttpResponse response;
  response.headerFields = {{"Content-Type", "x"}, {"ETag", "\"1\""}, {"etag", "\"2\""}};
  EXPECT_EQ(HttpIngestion::eTagFromResponse(response), "\"1\"");
  response.headerFields = {{"Content-Type", "x"}};
  EXPECT_FALSE(HttpIngestion::eTagFromResponse(response));
}

}  // namespace
}  // namespace beacon

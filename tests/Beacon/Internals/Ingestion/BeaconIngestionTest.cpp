// The Beacon ingestion against a loopback server: the request it makes of a log container, where
// it goes after a base change, its request log, and the sends it refuses.
#include <gtest/gtest.h>

#include "Beacon/Internals/HttpClient/HttpClient.h"
#include "Beacon/Internals/Ingestion/BeaconIngestion.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "FakeHttpClient.h"
#include "IngestionOutcome.h"
#include "platform/network/ReachabilitySimulated.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/ModelFixtures.h"
#include "support/SdkFixture.h"
#include "support/Wait.h"

namespace beacon {
namespace {

using testsupport::FakeHttpClient;
using testsupport::HttpTestServer;
using testsupport::LogCapture;
using testsupport::Outcome;
using testsupport::Reply;

const std::string kInstallId = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
const std::string kAppSecret = "0123456789abcdef0123456789abcdef0123";

std::shared_ptr<LogContainer> container(const std::string& batchId, int logs) {
  std::vector<std::shared_ptr<AbstractLog>> all;
  for (int i = 0; i < logs; ++i) {
    auto log = std::make_shared<StartServiceLog>();
    log->setTimestamp(testsupport::fixedTime());
    log->setDevice(testsupport::makeDevice());
    log->setServices(std::vector<std::string>{"Analytics", "Crashes"});
    all.push_back(log);
  }
  return std::make_shared<LogContainer>(batchId, std::move(all));
}

class BeaconIngestionTest : public testsupport::SdkFixture {
 protected:
  static void SetUpTestSuite() { testsupport::registerAllArchiveClasses(); }
  void SetUp() override {
    SdkFixture::SetUp();
    client_ = HttpClient::create(environment());
    ingestion_ = BeaconIngestion::create(client_, server_.url(), kInstallId, environment());
    ingestion_->setAppSecret(kAppSecret);
  }
  void TearDown() override {
    ingestion_.reset();
    client_.reset();
    SdkFixture::TearDown();
  }

  HttpTestServer server_;
  std::shared_ptr<HttpClient> client_;
  std::shared_ptr<BeaconIngestion> ingestion_;
};

TEST_F(BeaconIngestionTest, PostsTheContainerToLogsWithItsHeaders) {
  server_.script({{200, {}, "{\"status\":\"ok\"}", "application/json"}});
  auto logs = container("batch-7", 6);
  const std::string json = logs->serializeLog().value();
  ASSERT_GE(json.size(), 1400u);  // large enough to travel compressed
  Outcome outcome;
  ingestion_->sendAsync(logs, outcome.handler());
  ASSERT_TRUE(outcome.wait());

  EXPECT_EQ(outcome.callId(), "batch-7");
  EXPECT_EQ(outcome.status(), 200);
  EXPECT_EQ(outcome.body(), "{\"status\":\"ok\"}");
  EXPECT_FALSE(outcome.error());
  const auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/logs?api-version=1.0.0");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Content-Encoding"), "gzip");
  EXPECT_EQ(seen.header("Install-ID"), kInstallId);
  EXPECT_EQ(seen.header("App-Secret"), kAppSecret);
  EXPECT_EQ(seen.body, json);
}

TEST_F(BeaconIngestionTest, ABaseWithAPathPrefixMovesThePathAndKeepsTheQuery) {
  ingestion_->setBaseURL(server_.url("/prefix"));
  EXPECT_EQ(ingestion_->sendURL().string(), server_.url("/prefix/logs?api-version=1.0.0"));
  Outcome outcome;
  ingestion_->sendAsync(container("b", 1), outcome.handler());
  ASSERT_TRUE(outcome.wait());
  const auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.path, "/prefix/logs");
  EXPECT_EQ(seen.params.find("api-version")->second, "1.0.0");
  EXPECT_FALSE(seen.header("Content-Encoding"));  // a small body goes as it is
}

TEST_F(BeaconIngestionTest, LogsEachRequestWithTheSecretMasked) {
  // The server echoes the secret in its answer, as JSON and as text: the logged payload shows it
  // masked like the header.
  const std::string masked = std::string(28, '*') + "cdef0123";
  struct Case {
    const char* what;
    Reply reply;
  } cases[] = {
      {"json",
       Reply(200, {}, std::string("{\"secret\":\"") + kAppSecret + "\"}", "application/json")},
      {"text", Reply(200, {}, std::string("you sent ") + kAppSecret, "text/plain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    Logger::setCurrentLogLevel(LogLevel::Verbose);
    server_.script({c.reply});
    Outcome outcome;
    ingestion_->sendAsync(container("b", 1), outcome.handler());
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(logs.waitFor(LogLevel::Verbose, "URL: " + server_.url("/logs?api-version=1.0.0")));
    EXPECT_TRUE(logs.waitFor(LogLevel::Verbose, "Headers: App-Secret = " + masked +
                                                    ", Content-Type = application/json, "
                                                    "Install-ID = " +
                                                    kInstallId));
    EXPECT_TRUE(logs.waitFor(LogLevel::Verbose, "HTTP response received with status code: 200"));
    ASSERT_TRUE(Logger::flush());
    EXPECT_EQ(logs.count(LogLevel::Verbose, masked), 2u);
    for (const auto& entry : logs.entries()) {
      EXPECT_EQ(entry.text.find(kAppSecret), std::string::npos) << entry.text;
    }
  }
}

TEST_F(BeaconIngestionTest, EchoedSecretFormsAndTheUrlPasswordAreMasked) {
  // A secret in UUID form, echoed upper case or without dashes, and a base URL with a password:
  // none of them is printed in clear at the verbose level.
  const std::string secret = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string base = server_.url();
  ASSERT_EQ(base.rfind("http://", 0), 0u);
  ingestion_->setAppSecret(secret);
  ingestion_->setBaseURL("http://user:pa55word@" + base.substr(7));
  struct Case {
    std::string echoed;
    std::string masked;
  } cases[] = {
      {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", std::string(28, '*') + "C1F90AE7"},
      {"7c9e6679742540de944be07fc1f90ae7", std::string(24, '*') + "c1f90ae7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.echoed);
    LogCapture logs;
    Logger::setCurrentLogLevel(LogLevel::Verbose);
    server_.script({Reply(200, {}, "{\"secret\":\"" + c.echoed + "\"}", "application/json")});
    Outcome outcome;
    ingestion_->sendAsync(container("b", 1), outcome.handler());
    ASSERT_TRUE(outcome.wait());
    EXPECT_TRUE(logs.waitFor(LogLevel::Verbose, "URL: http://user:***@" + base.substr(7)));
    EXPECT_TRUE(logs.waitFor(LogLevel::Verbose, c.masked));
    ASSERT_TRUE(Logger::flush());
    for (const auto& entry : logs.entries()) {
      EXPECT_EQ(entry.text.find(c.echoed), std::string::npos) << entry.text;
      EXPECT_EQ(entry.text.find("pa55word"), std::string::npos) << entry.text;
    }
  }
}

class BeaconIngestionRefusalTest : public testsupport::SdkFixture {};

TEST_F(BeaconIngestionRefusalTest, AnInvalidContainerCompletesWithCodeOne) {
  struct Case {
    const char* what;
    std::shared_ptr<LogContainer> data;
    std::string callId;
  } cases[] = {
      {"no logs",
       std::make_shared<LogContainer>("empty-batch", std::vector<std::shared_ptr<AbstractLog>>{}),
       "empty-batch"},
      {"an invalid log",
       std::make_shared<LogContainer>(
           "bad-batch",
           std::vector<std::shared_ptr<AbstractLog>>{std::make_shared<StartServiceLog>()}),
       "bad-batch"},
      {"no container", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    auto client = std::make_shared<FakeHttpClient>();
    auto ingestion = BeaconIngestion::create(client, "https://in.example.com", kInstallId);
    ingestion->setAppSecret(kAppSecret);
    Outcome outcome;
    ingestion->sendAsync(c.data, outcome.handler());
    EXPECT_EQ(outcome.calls(), 1);
    EXPECT_EQ(outcome.callId(), c.callId);
    EXPECT_EQ(outcome.error(), (Error{kErrorDomain, 1, "Invalid log container."}));
    EXPECT_TRUE(client->requests().empty());
    EXPECT_TRUE(logs.waitFor(LogLevel::Error, "Invalid log container."));
  }
}

TEST_F(BeaconIngestionRefusalTest, WithoutAnAppSecretNothingIsSentOrReported) {
  LogCapture logs;
  auto client = std::make_shared<FakeHttpClient>();
  auto ingestion = BeaconIngestion::create(client, "https://in.example.com", kInstallId);
  EXPECT_FALSE(ingestion->isReadyToSend());
  Outcome outcome;
  ingestion->sendAsync(container("b", 1), outcome.handler());
  EXPECT_EQ(outcome.calls(), 0);
  EXPECT_TRUE(client->requests().empty());
  EXPECT_TRUE(logs.waitFor(LogLevel::Error, "Beacon ingestion is used without app secret."));

  ingestion->setAppSecret(kAppSecret);
  EXPECT_TRUE(ingestion->isReadyToSend());
  ingestion->sendAsync(container("b", 1), outcome.handler());
  ASSERT_EQ(client->requests().size(), 1u);
  EXPECT_EQ(client->requests()[0].headers.at("App-Secret"), kAppSecret);
}

}  // namespace
}  // namespace beacon

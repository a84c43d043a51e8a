// The Relay ingestion: the request it makes of a batch of Compact Schema logs (path, headers,
// JSON lines), the secrets it keeps out of the log, and the batches it refuses.
#include <gtest/gtest.h>

#include "Beacon/Internals/HttpClient/HttpClient.h"
#include "Beacon/Internals/Ingestion/RelayIngestion.h"
#include "Beacon/Internals/Ingestion/TicketCache.h"
#include "Beacon/Internals/Model/CompactSchema/CompactSchemaLog.h"
#include "FakeHttpClient.h"
#include "IngestionOutcome.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/ModelFixtures.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using testsupport::FakeHttpClient;
using testsupport::HttpTestServer;
using testsupport::LogCapture;
using testsupport::Outcome;
using testsupport::Reply;

// Two tokens of 40 characters; only their last 8 may ever be logged.
const std::string kTokenA = "aaaaaaaa11112222333344445555666677778888";
// Its log comes first in the "two tokens" case, yet the apikey header still lists kTokenA before
// this token.
const std::string kTokenB = "bbbbbbbb-1111-2222-3333-4444555566667777";

// Builds a version 3.0 log whose iKey is derived from the token and which carries that token for
// transmission. Ticket keys, when given, go into the protocol extension; otherwise the extensions
// stay unset.
std::shared_ptr<CompactSchemaLog> csLog(const std::string& name, const std::string& token,
                                        std::vector<std::string> ticketKeys = {}) {
  auto log = std::make_shared<CompactSchemaLog>();
  log->setVer("3.0");
  log->setName(name);
  log->setTimestamp(testsupport::fixedTime());
  log->setIKey(Utility::iKeyFromTargetToken(token));
  log->addTransmissionTargetToken(token);
  if (!ticketKeys.empty()) {
    log->setExt(std::make_shared<CSExtensions>());
    log->ext()->protocolExt = std::make_shared<ProtocolExtension>();
    log->ext()->protocolExt->ticketKeys = std::move(ticketKeys);
  }
  return log;
}

// Every relay batch has the id "batch-r", which the completion reports as its call id.
std::shared_ptr<LogContainer> relayBatch(std::vector<std::shared_ptr<AbstractLog>> logs) {
  return std::make_shared<LogContainer>("batch-r", std::move(logs));
}

class RelayIngestionTest : public testsupport::SdkFixture {
 protected:
  void SetUp() override {
    SdkFixture::SetUp();
    client_ = std::make_shared<FakeHttpClient>();
    // The fake client serves the header and refusal tests. Tests that need real HTTP create their
    // own client and server.
    ingestion_ = RelayIngestion::create(client_, "https://relay.example.com", environment());
  }
  HttpHeaders headersOf(std::vector<std::shared_ptr<AbstractLog>> logs) {
    // Computes the headers without sending anything and without an ETag.
    return ingestion_->getHeadersWithData(relayBatch(std::move(logs)), std::nullopt);
  }

  std::shared_ptr<FakeHttpClient> client_;
  std::shared_ptr<RelayIngestion> ingestion_;
};

// The ticket cache is shared, so these tickets persist for the rest of the test. Key "k3" has no
// cached ticket and is left out; with no cached ticket at all there is no Tickets header.
TEST_F(RelayIngestionTest, ApiKeyHoldsEveryTokenOnceAndTicketsOnlyWhenCached) {
  auto cache = TicketCache::sharedInstance();
  cache->setTicket("p:ticket-one", "k1");
  cache->setTicket("d:ticket-two", "k2");
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<AbstractLog>> logs;
    std::string apiKey;
    std::optional<std::string> tickets;
  } cases[] = {
      {"one token twice", {csLog("name1", kTokenA), csLog("name2", kTokenA)}, kTokenA, {}},
      {"two tokens",
       {csLog("name1", kTokenB), csLog("name2", kTokenA)},
       kTokenA + "," + kTokenB,
       {}},
      {"keys without tickets", {csLog("name1", kTokenA, {"k3"})}, kTokenA, {}},
      {"keys with tickets",
       {csLog("name1", kTokenA, {"k1", "k3"}), csLog("name2", kTokenA, {"k2"})},
       kTokenA,
       R"({"k1":"p:ticket-one","k2":"d:ticket-two"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpHeaders headers = headersOf(c.logs);
    // Each distinct token appears once, comma-separated, whatever the order or repetition of the
    // logs.
    EXPECT_EQ(headers.at("apikey"), c.apiKey);
    EXPECT_EQ(headers.count("Tickets") ? std::optional(headers.at("Tickets")) : std::nullopt,
              c.tickets);
    // Milliseconds since 1970 by the SDK's clock.
    EXPECT_EQ(headers.at("Upload-Time"), "1797082341123");
    EXPECT_EQ(headers.at("Content-Type"), "application/x-json-stream; charset=utf-8");
    EXPECT_EQ(headers.at("Client-Version"), "BKC-iOS-ObjectiveC-no-5.0.1-no");
  }
}

// The body is each log's compact JSON followed by a newline, in batch order, posted to
// "/Relay/1.0".
TEST_F(RelayIngestionTest, PostsOneJsonLinePerLogToTheRelayPath) {
  HttpTestServer server;
  auto client = HttpClient::create(environment());
  auto ingestion = RelayIngestion::create(client, server.url(), environment());
  std::vector<std::shared_ptr<AbstractLog>> logs;
  std::string expected;
  for (const char* name : {"first", "second", "third"}) {
    auto log = csLog(name + std::string("_event"), kTokenA);
    expected += log->serializeLogWithPrettyPrinting(false).value() + "\n";
    logs.push_back(log);
  }
  Outcome outcome;
  ingestion->sendAsync(relayBatch(logs), outcome.handler());
  ASSERT_TRUE(outcome.wait());
  EXPECT_EQ(outcome.callId(), "batch-r");
  EXPECT_EQ(outcome.status(), 200);
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/Relay/1.0");
  EXPECT_EQ(seen.header("apikey"), kTokenA);
  EXPECT_EQ(seen.body, expected);
}

TEST_F(RelayIngestionTest, NoTokenOrTicketIsEverLoggedInClear) {
  Logger::setCurrentLogLevel(LogLevel::Verbose);
  TicketCache::sharedInstance()->setTicket("p:" + kTokenB, "key-hash");
  TicketCache::sharedInstance()->setTicket("raw-ticket-without-type", "other-hash");
  HttpTestServer server;
  // The server echoes the tokens back as JSON members named "token", one holding an escaped
  // quote.
  server.script({Reply(200, {},
                       R"({"accepted":2,"token":")" + kTokenA + R"(","more":{"token" : "ab\"cd)" +
                           kTokenB + R"("}})",
                       "application/json")});
  auto client = HttpClient::create(environment());
  auto ingestion = RelayIngestion::create(client, server.url(), environment());
  LogCapture logs;
  Outcome outcome;
  ingestion->sendAsync(
      relayBatch({csLog("name1", kTokenA, {"key-hash", "other-hash"}), csLog("name2", kTokenB)}),
      outcome.handler());
  ASSERT_TRUE(outcome.wait());
  EXPECT_TRUE(logs.waitFor(LogLevel::Verbose, "HTTP response received with status code: 200"));
  ASSERT_TRUE(Logger::flush());

  // Each token is masked to 32 asterisks plus its last 8 characters, in the order the apikey
  // header lists them.
  const std::string maskedKeys =
      std::string(32, '*') + "77778888," + std::string(32, '*') + "66667777";
  EXPECT_EQ(logs.count(LogLevel::Verbose, "URL: " + server.url("/Relay/1.0")), 1u);
  EXPECT_EQ(logs.count(LogLevel::Verbose, "apikey = " + maskedKeys), 1u);
  // A ticket with a type prefix keeps "p:" before "***"; one without a prefix becomes "***" whole.
  EXPECT_EQ(logs.count(LogLevel::Verbose, R"(Tickets = {"key-hash":"p:***","other-hash":"***"})"),
            1u);
  // The whole response payload is one log entry. Every "token" member in it, including the one
  // whose value holds an escaped quote, is rewritten to this form.
  EXPECT_EQ(logs.count(LogLevel::Verbose, R"("token" : "***")"), 1u);
  for (const auto& entry : logs.entries()) {
    // Also checks each token's first 32 characters and the escaped-quote fragment, so a value is
    // masked whole rather than cut at its \".
    for (const std::string& secret : {kTokenA, kTokenB, std::string("raw-ticket-without-type"),
                                      kTokenA.substr(0, 32), std::string("ab\\\"cd")}) {
      EXPECT_EQ(entry.text.find(secret), std::string::npos) << entry.text;
    }
  }
}

TEST_F(RelayIngestionTest, MaskingALargeResponseTakesOnePass) {
  // One megabyte: a token member with a long value, then a long run of a value that never ends.
  std::string body = R"({"token": ")" + std::string(512 * 1024, 'x') + R"(", "next": ")" +
                     std::string(512 * 1024, 'y');
  const auto masked = ingestion_->obfuscateResponsePayload(body);
  ASSERT_TRUE(masked);
  EXPECT_EQ(*masked, R"({"token" : "***", "next": ")" + std::string(512 * 1024, 'y'));
}

TEST_F(RelayIngestionTest, ObfuscationOfHeaderValues) {
  EXPECT_EQ(RelayIngestion::obfuscateTargetTokens(kTokenA), std::string(32, '*') + "77778888");
  // Comma-separated tokens are masked one by one, and the five-character one is masked whole.
  EXPECT_EQ(RelayIngestion::obfuscateTargetTokens("short," + kTokenA),
            "*****," + std::string(32, '*') + "77778888");
  // Everything after the first colon of a ticket is masked, so "d:abc:def" becomes "d:***". A
  // ticket without a colon, or a header that isn't JSON, becomes "***".
  EXPECT_EQ(RelayIngestion::obfuscateTickets(R"({"h1":"d:abc:def","h2":"plain"})"),
            R"({"h1":"d:***","h2":"***"})");
  EXPECT_EQ(RelayIngestion::obfuscateTickets("not json"), "***");
}

// An empty batch, a log without a name and a null container are all refused inside sendAsync with
// code 1. The call id is the batch id, or empty when there is no container, and no request ever
// reaches the fake client.
TEST_F(RelayIngestionTest, AnInvalidContainerCompletesAtOnceWithCodeOne) {
  auto invalid = csLog("name1", kTokenA);
  invalid->setName(std::nullopt);
  struct Case {
    const char* what;
    std::shared_ptr<LogContainer> data;
    std::string callId;
  } cases[] = {
      {"no logs", relayBatch({}), "batch-r"},
      {"an invalid log", relayBatch({invalid}), "batch-r"},
      {"no container", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    Outcome outcome;
    ingestion_->sendAsync(c.data, outcome.handler());
    EXPECT_EQ(outcome.calls(), 1);
    EXPECT_EQ(outcome.callId(), c.callId);
    EXPECT_EQ(outcome.error(), (Error{kErrorDomain, 1, "Invalid log container."}));
    EXPECT_TRUE(logs.waitFor(LogLevel::Error, "Invalid log container."));
  }
  EXPECT_TRUE(client_->requests().empty());
}

}  // namespace
}  // namespace beacon

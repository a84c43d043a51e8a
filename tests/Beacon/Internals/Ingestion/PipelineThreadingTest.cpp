// The sending pipeline under concurrency: a serial log queue sends batches through the Beacon
// ingestion and a real HTTP client to a loopback server, while completions, arriving on the
// session's and the retry timers' threads, call back into the ingestion and the client, and
// another thread pauses, resumes, disables and enables the client. Every batch must complete
// exactly once, nothing may deadlock, and the ThreadSanitizer build must find no race.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "Beacon/Internals/HttpClient/HttpClient.h"
#include "Beacon/Internals/Ingestion/BeaconIngestion.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "platform/network/ReachabilitySimulated.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/ClockSystem.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/ModelFixtures.h"
#include "support/SdkFixture.h"
#include "support/Wait.h"

namespace beacon {
namespace {

using testsupport::HttpTestServer;
using testsupport::Reply;

std::shared_ptr<LogContainer> batch(const std::string& batchId) {
  auto log = std::make_shared<StartServiceLog>();
  log->setTimestamp(testsupport::fixedTime());
  log->setDevice(testsupport::makeDevice());
  log->setServices(std::vector<std::string>{"Analytics"});
  return std::make_shared<LogContainer>(batchId, std::vector<std::shared_ptr<AbstractLog>>{log});
}

class PipelineThreadingTest : public testsupport::SdkFixture {
 protected:
  void SetUp() override {
    SdkFixture::SetUp();
    // Real time: retries are asked for with a zero delay, so they run at once on the timer thread.
    platform::Clock::setShared(std::make_shared<platform::SystemClock>());
    logs_ = std::make_unique<testsupport::LogCapture>();
  }
  void TearDown() override {
    SdkFixture::TearDown();
    logs_.reset();
  }

  std::unique_ptr<testsupport::LogCapture> logs_;
};

TEST_F(PipelineThreadingTest, CompletionsCallBackIntoTheIngestionAndTheClientWhileTheQueueSends) {
  constexpr int kBatches = 120;
  constexpr int kInFlight = 8;

  HttpTestServer server;
  // Every third request is turned away, so that retries run on the timer's thread too (a call
  // that meets only refusals ends with its last 503 once its retries are used up).
  std::atomic<int> served{0};
  server.setResponder([&](const testsupport::RecordedRequest&) {
    if (++served % 3 == 0) return Reply(503, {{kRetryAfterHeader, "0"}});
    return Reply(200);
  });

  auto client = HttpClient::create(environment());
  auto ingestion = BeaconIngestion::create(client, server.url(),
                                           "3F2504E0-4F89-41D3-9A0C-0305E82C3301", environment());
  ingestion->setAppSecret("0123456789abcdef0123456789abcdef0123");
  auto logQueue = platform::DispatchQueue::createSerial("test.log-queue");

  std::mutex mutex;
  std::map<std::string, int> completions;  // batch id -> times completed
  std::map<std::string, long> statuses;
  testsupport::Latch done(kBatches);
  std::atomic<int> started{0};
  std::atomic<bool> stopToggling{false};

  // Runs on the log queue: sends the next batch, if any are left.
  std::function<void()> sendNext = [&] {
    const int number = started++;
    if (number >= kBatches) return;
    const std::string id = "batch-" + std::to_string(number);
    ingestion->sendAsync(
        batch(id), [&](const std::string& callId, const std::optional<HttpResponse>& response,
                       const std::optional<Bytes>&, const std::optional<Error>& error) {
          // On whichever thread the client reports: read and change the ingestion and the client
          // directly, as a careless caller would...
          EXPECT_TRUE(ingestion->isReadyToSend());
          (void)ingestion->isEnabled();
          ingestion->setBaseURL(server.url());
          (void)client->isPaused();
          (void)client->pendingCalls();
          client->resume();
          {
            std::lock_guard lock(mutex);
            ++completions[callId];
            statuses[callId] = error ? -error->code : (response ? response->statusCode : 0);
          }
          // ...and move the pipeline's own work back to the log queue, asynchronously (holding
          // the queue, as every poster must, until the post has returned).
          const auto queue = logQueue;
          queue->async([&] {
            done.countDown();
            sendNext();
          });
        });
  };
  for (int i = 0; i < kInFlight; ++i)
    logQueue->async([&] { sendNext(); });

  // Meanwhile the network goes away and comes back, from a thread of its own.
  // Now and then the client is disabled with deletion and enabled again: the cancelled calls
  // complete on that thread, while the log queue may be inside the ingestion sending.
  std::thread toggler([&] {
    for (int round = 1; !stopToggling; ++round) {
      if (round % 50 == 0) {
        client->setEnabled(false, true);
        client->setEnabled(true, false);
      }
      client->pause();
      std::this_thread::yield();
      client->resume();
      std::this_thread::yield();
    }
  });

  const bool finished = done.wait(std::chrono::seconds(60));
  stopToggling = true;
  toggler.join();
  client->resume();
  logQueue->drain();

  ASSERT_TRUE(finished) << "batches completed: " << completions.size() << " of " << kBatches;
  std::lock_guard lock(mutex);
  ASSERT_EQ(completions.size(), static_cast<std::size_t>(kBatches));
  for (const auto& [id, times] : completions) {
    EXPECT_EQ(times, 1) << id;
    const long status = statuses[id];
    EXPECT_TRUE(status == 200 || status == 503 || status == -kCanceledErrorCode ||
                status == -kDisabledErrorCode)
        << id << ": " << status;
  }
  EXPECT_TRUE(client->pendingCalls().empty());
}

TEST_F(PipelineThreadingTest, ACompletionRunningSynchronouslyMayCallBackIntoTheClient) {
  // A disabled client and a disabled ingestion refuse on the caller's thread; the completion calls
  // straight back into both, which must not find a lock still held.
  auto client = HttpClient::create(environment());
  client->setEnabled(false, false);
  auto ingestion = BeaconIngestion::create(client, "http://127.0.0.1:9", "install", environment());
  ingestion->setAppSecret("secret");

  int refusals = 0;
  auto callBack = [&](const std::optional<Error>& error) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, kDisabledErrorCode);
    (void)client->isEnabled();
    client->setEnabled(false, false);
    (void)ingestion->isEnabled();
    ingestion->setBaseURL("http://127.0.0.1:9");
    ++refusals;
  };
  client->sendAsync(platform::Url::parse("http://127.0.0.1:9/").value(), "POST", {}, std::nullopt,
                    [&](const std::optional<Bytes>&, const std::optional<HttpResponse>&,
                        const std::optional<Error>& error) { callBack(error); });
  ingestion->sendAsync(
      batch("refused-by-the-client"),
      [&](const std::string&, const std::optional<HttpResponse>&, const std::optional<Bytes>&,
          const std::optional<Error>& error) { callBack(error); });
  ingestion->setEnabled(false, false);
  ingestion->sendAsync(
      batch("refused-by-the-ingestion"),
      [&](const std::string&, const std::optional<HttpResponse>&, const std::optional<Bytes>&,
          const std::optional<Error>& error) { callBack(error); });
  EXPECT_EQ(refusals, 3);
}

}  // namespace
}  // namespace beacon

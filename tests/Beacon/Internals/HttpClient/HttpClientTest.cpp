// The HTTP client against a loopback server: what goes over the wire, retries, pausing while the
// network is down or after retries ran out, final failures, and transport errors. Network changes
// come from the simulated reachability service and are delivered by running the main loop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "Beacon/Internals/HttpClient/HttpClient.h"
#include "Beacon/Internals/Util/Compression.h"
#include "platform/network/ReachabilitySimulated.h"
#include "platform/runtime/Clock.h"
#include "platform/runtime/ClockManual.h"
#include "support/HttpTestServer.h"
#include "support/LogCapture.h"
#include "support/ScriptedTcpServer.h"
#include "support/SdkFixture.h"
#include "support/Wait.h"

namespace beacon {
namespace {

using testsupport::closedPort;

using testsupport::HttpTestServer;
using testsupport::LogCapture;
using testsupport::RecordedRequest;
using testsupport::Reply;

// The SDK's own schedule; retries wait on the manual clock, so it passes in milliseconds.
const std::vector<double> kRetries = {10, 300, 1200};

// The outcome of one request, waited for from the test.
class Result {
 public:
  // Each completion overwrites the recorded outcome and bumps the count, so a second completion
  // shows up as calls() == 2. The handler captures this, so the Result must outlive any completion
  // of the request it was given to.
  HttpRequestCompletionHandler handler() {
    return [this](const std::optional<Bytes>& data, const std::optional<HttpResponse>& response,
                  const std::optional<Error>& error) {
      std::lock_guard lock(mutex_);
      ++calls_;
      data_ = data;
      response_ = response;
      error_ = error;
      cv_.notify_all();
    };
  }
  bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // True as soon as any completion has arrived; false once the timeout passes without one.
    return cv_.wait_for(lock, timeout, [&] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  long status() {
    std::lock_guard lock(mutex_);
    // -1 when no response was recorded, as after a transport error.
    return response_ ? response_->statusCode : -1;
  }
  std::optional<Error> error() {
    std::lock_guard lock(mutex_);
    return error_;
  }
  std::string body() {
    std::lock_guard lock(mutex_);
    return data_ ? std::string(data_->begin(), data_->end()) : "";
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::optional<Bytes> data_;
  std::optional<HttpResponse> response_;
  std::optional<Error> error_;
};

// A repeating lowercase alphabet, so large bodies compress to less than their size.
Bytes clientBodyOf(std::size_t size) {
  Bytes body(size);
  for (std::size_t i = 0; i < size; ++i)
    body[i] = static_cast<std::uint8_t>('a' + i % 26);
  return body;
}

std::string asText(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A session that fails chosen tasks (by their order of creation, from 1) with a URL error and
// hands every other one to a real session.
class FaultInjectingSession final : public platform::UrlSession {
 public:
  FaultInjectingSession(const platform::UrlSessionConfiguration& configuration,
                        std::map<int, platform::UrlError> faults)
      : real_(std::make_shared<platform::CurlUrlSession>(configuration)),
        faults_(std::move(faults)),
        queue_(platform::DispatchQueue::createSerial("test.faulty-session")) {}

  const platform::UrlSessionConfiguration& configuration() const override {
    return real_->configuration();
  }
  std::shared_ptr<platform::UrlSessionDataTask> dataTask(platform::UrlRequest request,
                                                         DataTaskCompletion completion) override {
    // Numbers count every dataTask call on the session, including a call's retries, so fault 2
    // hits the second attempt of the first call.
    const int number = ++created_;
    auto fault = faults_.find(number);
    if (fault == faults_.end()) return real_->dataTask(std::move(request), std::move(completion));
    // The failing task never reaches the server; only the injected URL error is reported.
    return std::make_shared<FailingTask>(queue_, fault->second, std::move(completion));
  }
  void finishTasksAndInvalidate() override { real_->finishTasksAndInvalidate(); }
  void invalidateAndCancel() override { real_->invalidateAndCancel(); }

 private:
  class FailingTask final : public platform::UrlSessionDataTask {
   public:
    FailingTask(std::shared_ptr<platform::DispatchQueue> queue, platform::UrlError error,
                DataTaskCompletion completion)
        : queue_(std::move(queue)), error_(std::move(error)), completion_(std::move(completion)) {}
    std::uint64_t taskIdentifier() const override { return 0; }
    void resume() override {
      // The error is delivered from a serial queue, not inside resume, so the client receives it
      // asynchronously as a real task would deliver it.
      queue_->async([error = error_, completion = completion_] {
        completion(std::nullopt, std::nullopt, error);
      });
    }
    void cancel() override {}

   private:
    std::shared_ptr<platform::DispatchQueue> queue_;
    platform::UrlError error_;
    DataTaskCompletion completion_;
  };

  std::shared_ptr<platform::CurlUrlSession> real_;
  std::map<int, platform::UrlError> faults_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::atomic<int> created_{0};
};

class HttpClientTest : public testsupport::SdkFixture {
 protected:
  void SetUp() override {
    SdkFixture::SetUp();
    // The capture exists before the client is created, so the client's messages from its creation
    // on are recorded.
    logs_ = std::make_unique<LogCapture>();
    client_ = HttpClient::create(environment());
  }
  void TearDown() override {
    // The client goes first, before the fixture tears down the environment it was created from.
    // The capture is dropped last, so messages logged during teardown still have a sink.
    client_.reset();
    SdkFixture::TearDown();
    logs_.reset();
  }

  platform::Url url(const std::string& path) {
    return platform::Url::parse(server_.url(path)).value();
  }
  // By default: the schedule above, a "{}" body and compression allowed.
  void send(const std::string& path, Result& result, const std::vector<double>& retries = kRetries,
            std::optional<Bytes> body = Bytes{'{', '}'}) {
    client_->sendAsync(url(path), "POST", {}, body, retries, true, result.handler());
  }
  // The network goes down and comes back; the notifications arrive on the main loop.
  void bounceNetwork() {
    network_->setFlags(0);
    // Waiting for the pause ensures the client has handled the down state before the network
    // returns, so the return is a real change for a paused client.
    ASSERT_TRUE(runUntil([&] { return client_->isPaused(); }));
    network_->setFlags(platform::kReachabilityFlagReachable);
  }
  bool runUntil(const std::function<bool()>& condition) {
    return platform::RunLoop::main().runUntil(condition, std::chrono::seconds(10));
  }
  // Waits for the result, moving the clock to each retry as soon as one is armed.
  bool finish(Result& result) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!result.wait(std::chrono::milliseconds(2))) {
      if (auto due = clock_->nextDue()) clock_->set(*due);
      if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }
  // Waits until a retry is armed and answers how far ahead it is due.
  std::optional<platform::Duration> armedRetry() {
    if (!runUntil([&] { return clock_->nextDue().has_value(); })) return std::nullopt;
    // Measured from the clock's current time, so it is the full delay just armed.
    return *clock_->nextDue() - clock_->now();
  }

  std::unique_ptr<LogCapture> logs_;
  HttpTestServer server_;
  std::shared_ptr<HttpClient> client_;
};

TEST_F(HttpClientTest, CompressesLargeBodiesAndNamesTheirType) {
  struct Case {
    const char* what;
    std::optional<std::size_t> bodySize;
    bool compression;
    HttpHeaders headers;
    bool gzip;
    std::optional<std::string> contentType;
  } cases[] = {
      {"1,399 bytes", 1399, true, {}, false, "application/json"},
      {"1,400 bytes", 1400, true, {}, true, "application/json"},
      {"1,400 bytes, compression off", 1400, false, {}, false, "application/json"},
      {"the caller's type", 20, true, {{"Content-Type", "text/plain"}}, false, "text/plain"},
      {"no body", std::nullopt, true, {}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Bytes> body;
    if (c.bodySize) body = clientBodyOf(*c.bodySize);
    Result result;
    const std::size_t before = server_.requestCount();
    client_->sendAsync(url("/logs"), "POST", c.headers, body, kRetries, c.compression,
                       result.handler());
    ASSERT_TRUE(result.wait());
    EXPECT_EQ(result.status(), 200);
    // Indexed by the count taken before sending, so each case reads its own request.
    const RecordedRequest seen = server_.requests().at(before);
    EXPECT_EQ(seen.header("Content-Type"), c.contentType);
    // The server decompresses; the wire length tells what was sent.
    EXPECT_EQ(seen.body, body ? asText(*body) : "");
    if (c.gzip) {
      EXPECT_EQ(seen.header("Content-Encoding"), "gzip");
      // Content-Length on the wire equals the compressed size, which is below the original size.
      EXPECT_EQ(seen.header("Content-Length"),
                std::to_string(Compression::compressData(*body)->size()));
      EXPECT_LT(Compression::compressData(*body)->size(), body->size());
    } else {
      EXPECT_FALSE(seen.header("Content-Encoding"));
      if (body) {
        EXPECT_EQ(seen.header("Content-Length"), std::to_string(body->size()));
      }
    }
  }
}

TEST_F(HttpClientTest, RetriesRecoverableAnswersUntilOneSucceeds) {
  // Three 503 answers, then 200. With three intervals, the last retry is the fourth request.
  server_.script({{503}, {503}, {503}, {200, {}, "ok"}});
  Result result;
  const platform::TimePoint sent = clock_->now();
  send("/logs", result);
  ASSERT_TRUE(finish(result));
  // Each wait is half its interval plus up to as much again: 5..10 s, 150..300 s, 600..1200 s.
  EXPECT_GE(clock_->now() - sent, std::chrono::seconds(755));
  // The three waits sum to at least 5 + 150 + 600 = 755 s and less than 10 + 300 + 1200 = 1510 s.
  EXPECT_LT(clock_->now() - sent, std::chrono::seconds(1510));
  EXPECT_EQ(result.status(), 200);
  EXPECT_EQ(result.body(), "ok");
  EXPECT_EQ(server_.requestCount(), 4u);
  EXPECT_EQ(result.calls(), 1);
  EXPECT_FALSE(client_->isPaused());
  // Success leaves the client running with no call still held.
  EXPECT_TRUE(client_->pendingCalls().empty());
  for (const char* attempt : {"#0", "#1", "#2"}) {
    EXPECT_TRUE(logs_->waitFor(LogLevel::Warning, std::string("Call attempt ") + attempt +
                                                      " failed with status code: 503"));
  }
}

TEST_F(HttpClientTest, ExhaustedRetriesPauseUntilTheNetworkChangesOrTheClientIsReenabled) {
  // The delegate hears of each resume (the channel units look for logs given back meanwhile).
  struct ResumeCounter : HttpClientDelegate {
    std::atomic<int> resumes{0};
    void httpClientDidResume() override { ++resumes; }
  };
  auto delegate = std::make_shared<ResumeCounter>();
  client_->setDelegate(delegate);
  int expectedResumes = 0;
  // Exhausts the retries twice: once resumed by a network change, once by disabling and enabling
  // again.
  for (const bool byNetworkChange : {true, false}) {
    SCOPED_TRACE(byNetworkChange ? "network change" : "re-enable");
    const std::size_t before = server_.requestCount();
    // Four 503 answers use the first attempt and all three retries.
    server_.script({{503}, {503}, {503}, {503}});
    Result exhausted;
    send("/logs", exhausted);
    ASSERT_TRUE(finish(exhausted));
    EXPECT_EQ(exhausted.status(), 503);
    // Running out of retries reports the last status, not an error, and pauses the client.
    EXPECT_FALSE(exhausted.error());
    EXPECT_EQ(server_.requestCount(), before + 4);
    EXPECT_TRUE(client_->isPaused());
    EXPECT_TRUE(logs_->waitFor(LogLevel::Info, "Pause HTTP client."));

    // Accepted, but it waits: nothing goes out while paused.
    Result later;
    send("/logs", later);
    // Held as a pending call but not started.
    ASSERT_EQ(client_->pendingCalls().size(), 1u);
    EXPECT_FALSE(client_->pendingCalls()[0]->inProgress());
    EXPECT_EQ(server_.requestCount(), before + 4);

    if (byNetworkChange) {
      bounceNetwork();
    } else {
      // Disabling and enabling with false as the second argument keeps the queued call, which goes
      // out once the client is enabled again.
      client_->setEnabled(false, false);
      client_->setEnabled(true, false);
    }
    ASSERT_TRUE(runUntil([&] { return later.calls() == 1; }));
    EXPECT_EQ(later.status(), 200);
    // Only the queued call went out; the exhausted call was not sent again.
    EXPECT_EQ(server_.requestCount(), before + 5);
    EXPECT_EQ(exhausted.calls(), 1);
    EXPECT_TRUE(logs_->waitFor(LogLevel::Info, "Resume HTTP client."));
    ++expectedResumes;
    // The count accumulates over both rounds: one resume per round.
    EXPECT_TRUE(runUntil([&] { return delegate->resumes.load() == expectedResumes; }));
  }
}

TEST_F(HttpClientTest, HonoursTheServersRetryDelay) {
  // The header's 300 ms replaces the schedule for this retry.
  server_.script({{503, {{"x-bk-retry-after-ms", "300"}}}, {200}});
  Result result;
  // Without the header the retry would come after at least 15 seconds.
  send("/logs", result, {30});
  // Exactly 300 ms, so the header's value is used without the random part.
  EXPECT_EQ(armedRetry(), std::chrono::milliseconds(300));
  clock_->advance(std::chrono::milliseconds(299));
  EXPECT_EQ(clock_->pendingCount(), 1u) << "the retry is still waiting";
  clock_->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(result.wait());
  EXPECT_EQ(result.status(), 200);
  EXPECT_EQ(server_.requestCount(), 2u);
  EXPECT_TRUE(logs_->waitFor(LogLevel::Warning,
                             "Call attempt #0 failed with status code: 503, it will be retried in "
                             "300 ms."));
}

TEST_F(HttpClientTest, ARetryArmedWhilePausedNeverPutsTheCallOnTheWireTwice) {
  // The first attempt is answered 503 after the client has paused, which arms a retry; a resume
  // restarts the call at once, and the retry's due time passes while that attempt is held open.
  // The responder shares the latches: it may still be returning from a wait when the test ends,
  // ordered after the test's last step only through the socket, which no sanitizer sees.
  struct Steps {
    testsupport::Latch firstArrived, pausedBeforeAnswer, secondArrived, answerSecond;
    std::atomic<int> seen{0};
  };
  auto steps = std::make_shared<Steps>();
  auto& firstArrived = steps->firstArrived;
  auto& pausedBeforeAnswer = steps->pausedBeforeAnswer;
  auto& secondArrived = steps->secondArrived;
  auto& answerSecond = steps->answerSecond;
  // seen numbers requests by arrival: the first is held until the client has paused, the second
  // until the clock has been moved past any retry.
  server_.setResponder([steps](const RecordedRequest&) {
    if (++steps->seen == 1) {
      steps->firstArrived.countDown();
      steps->pausedBeforeAnswer.wait();
      return Reply{503};
    }
    steps->secondArrived.countDown();
    steps->answerSecond.wait();
    return Reply{200};
  });
  Result result;
  send("/logs", result);
  ASSERT_TRUE(firstArrived.wait());
  client_->pause();
  pausedBeforeAnswer.countDown();
  // The 503 that arrives while paused still arms a retry.
  ASSERT_TRUE(armedRetry().has_value());

  client_->resume();
  ASSERT_TRUE(secondArrived.wait());
  // A nonzero count here would mean the old retry could still fire during the restarted attempt.
  EXPECT_EQ(clock_->pendingCount(), 0u) << "restarting the call cancels its retry";
  // Thirty minutes passes any delay in the schedule, and runPending delivers whatever came due, so
  // a duplicate attempt would appear as a third request.
  clock_->advance(std::chrono::minutes(30));
  platform::RunLoop::main().runPending();
  answerSecond.countDown();
  ASSERT_TRUE(result.wait());
  EXPECT_EQ(result.status(), 200);
  EXPECT_EQ(server_.requestCount(), 2u);
  EXPECT_EQ(result.calls(), 1);
}

TEST_F(HttpClientTest, FinalFailureCancelsEveryOtherCallAndDisablesTheClient) {
  // Captures the server by reference; held blocks in its responder until release.
  server_.setResponder([&](const RecordedRequest& request) {
    if (request.path == "/held") {
      server_.holdUntilReleased();
      return Reply{200};
    }
    // /retry gets 503, which arms a 30 s retry; /bad gets 400, which ends in a final failure.
    if (request.path == "/retry") return Reply{503};
    if (request.path == "/bad") return Reply{400, {}, "bad"};
    return Reply{200};
  });
  std::mutex orderMutex;
  std::vector<std::string> order;
  auto noting = [&](const std::string& name, Result& result) {
    return [&, name, inner = result.handler()](const std::optional<Bytes>& data,
                                               const std::optional<HttpResponse>& response,
                                               const std::optional<Error>& error) {
      {
        std::lock_guard lock(orderMutex);
        order.push_back(name);
      }
      inner(data, response, error);
    };
  };
  Result held, retrying, bad;
  client_->sendAsync(url("/held"), "POST", {}, Bytes{'1'}, kRetries, true, noting("held", held));
  client_->sendAsync(url("/retry"), "POST", {}, Bytes{'2'}, {30}, true,
                     noting("retrying", retrying));
  // Both first attempts have reached the server before the bad call is sent, so held is in flight
  // when the 400 arrives.
  ASSERT_TRUE(server_.waitForRequests(2));
  client_->sendAsync(url("/bad"), "POST", {}, Bytes{'3'}, kRetries, true, noting("bad", bad));

  ASSERT_TRUE(held.wait());
  ASSERT_TRUE(retrying.wait());
  ASSERT_TRUE(bad.wait());
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(), "bad");
  // The two other calls end with this error rather than their own outcome.
  const Error canceled{kErrorDomain, 2, "The operation was canceled."};
  EXPECT_EQ(held.error(), canceled);
  EXPECT_EQ(retrying.error(), canceled);
  {
    std::lock_guard lock(orderMutex);
    ASSERT_EQ(order.size(), 3u);
    // The failing call's handler runs before either cancellation.
    EXPECT_EQ(order[0], "bad");
  }
  // After a final failure the client is disabled and holds no pending call.
  EXPECT_FALSE(client_->isEnabled());
  EXPECT_TRUE(client_->pendingCalls().empty());

  // Refused at once while disabled.
  Result refused;
  send("/logs", refused);
  EXPECT_EQ(refused.calls(), 1);
  // While disabled, a new request completes at once with error code 3.
  EXPECT_EQ(refused.error(), (Error{kErrorDomain, 3, "The service is disabled."}));

  // The held request's late answer is dropped.
  server_.release();
  EXPECT_TRUE(logs_->waitFor(LogLevel::Debug, "HTTP call was canceled; do not process further."));
  // The canceled call's late 200 is dropped, so its handler ran only once.
  EXPECT_EQ(held.calls(), 1);

  client_->setEnabled(true, false);
  Result again;
  send("/logs", again);
  ASSERT_TRUE(runUntil([&] { return again.calls() == 1; }));
  EXPECT_EQ(again.status(), 200);
}

TEST_F(HttpClientTest, PlainDisableOnlyRefusesNewRequests) {
  // Called with one argument: new requests are refused, while the client stays unpaused.
  client_->setEnabled(false);
  Result refused;
  send("/logs", refused);
  EXPECT_EQ(refused.calls(), 1);
  ASSERT_TRUE(refused.error());
  EXPECT_EQ(refused.error()->code, 3);
  EXPECT_FALSE(client_->isPaused());
  client_->setEnabled(true);
  Result accepted;
  send("/logs", accepted);
  ASSERT_TRUE(accepted.wait());
  EXPECT_EQ(accepted.status(), 200);
}

TEST_F(HttpClientTest, OnlyAnUnreachableNetworkParksACall) {
  // Injects a URL error on a call's second attempt. Only with no route or a lost connection while
  // the monitor reports the network down is the call parked until the network returns. With the
  // network up it retries on the schedule, and a TLS failure ends the call.
  enum class Then { WaitsForTheNetwork, Retries, Fails };
  struct Case {
    const char* what;
    long code;
    bool monitorSaysDown;
    Then then;
  } cases[] = {
      {"no route, network down", platform::kURLErrorNotConnectedToInternet, true,
       Then::WaitsForTheNetwork},
      {"no route, network up", platform::kURLErrorNotConnectedToInternet, false, Then::Retries},
      {"connection lost, network down", platform::kURLErrorNetworkConnectionLost, true,
       Then::WaitsForTheNetwork},
      {"connection lost, network up", platform::kURLErrorNetworkConnectionLost, false,
       Then::Retries},
      {"TLS handshake failed", platform::kURLErrorSecureConnectionFailed, false, Then::Fails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    // Each case starts from a reachable network, and runs the pending notifications so no report
    // from the previous case is still queued.
    network_->setFlags(platform::kReachabilityFlagReachable);
    platform::RunLoop::main().runPending();
    // The second attempt of the call fails on the way out.
    platform::UrlSession::setFactory([&](const platform::UrlSessionConfiguration& configuration) {
      return std::make_shared<FaultInjectingSession>(
          configuration,
          std::map<int, platform::UrlError>{{2, {platform::kURLErrorDomain, c.code, "injected"}}});
    });
    // A new client, so its session comes from the injecting factory.
    client_ = HttpClient::create(environment());
    const std::size_t before = server_.requestCount();
    server_.script({{503}});
    Result result;
    send("/logs", result);
    ASSERT_TRUE(armedRetry());
    // The monitor's report waits on the main loop: the client reads the state itself.
    if (c.monitorSaysDown) network_->setFlags(0);
    // Jumping to the due time runs the retry, which is the second task and so the injected
    // failure.
    clock_->set(*clock_->nextDue());

    switch (c.then) {
      case Then::WaitsForTheNetwork: {
        ASSERT_TRUE(logs.waitFor(LogLevel::Info,
                                 "HTTP call failed with error: Internet connection is down."));
        ASSERT_EQ(client_->pendingCalls().size(), 1u);
        const auto call = client_->pendingCalls()[0];
        EXPECT_FALSE(call->inProgress());
        // A parked call is idle, its retry count is back to 0, and its handler has not run.
        EXPECT_EQ(call->retryCount(), 0);
        EXPECT_EQ(result.calls(), 0);
        EXPECT_TRUE(client_->isPaused());
        network_->setFlags(platform::kReachabilityFlagReachable);
        ASSERT_TRUE(runUntil([&] { return result.calls() == 1; }));
        EXPECT_EQ(result.status(), 200);
        // Two requests: the 503 and the final 200. The injected failure never reached the server.
        EXPECT_EQ(server_.requestCount(), before + 2);
        break;
      }
      case Then::Retries:
        // Through the schedule, not waiting for a network change that would never come.
        ASSERT_TRUE(finish(result));
        EXPECT_EQ(result.status(), 200);
        EXPECT_EQ(server_.requestCount(), before + 2);
        EXPECT_TRUE(logs.waitFor(LogLevel::Info, "HTTP call failed with error: "));
        break;
      case Then::Fails:
        ASSERT_TRUE(result.wait());
        ASSERT_TRUE(result.error());
        EXPECT_EQ(result.error()->code, c.code);
        EXPECT_TRUE(client_->pendingCalls().empty());
        EXPECT_FALSE(client_->isPaused());
        break;
    }
  }
}

TEST_F(HttpClientTest, AConnectionThatFailsWhileTheNetworkIsUpIsRetried) {
  using testsupport::Misbehaviour;
  // Each fault is one way a first connection can misbehave; the scripted server answers properly
  // on the second connection.
  for (const auto fault : {Misbehaviour::HangUp, Misbehaviour::Reset, Misbehaviour::CutBody,
                           Misbehaviour::EndlessHeaders, Misbehaviour::GarbageStatus}) {
    SCOPED_TRACE(static_cast<int>(fault));
    testsupport::ScriptedTcpServer misbehaving({fault, Misbehaviour::Answer});
    Result result;
    client_->sendAsync(platform::Url::parse(misbehaving.url("/logs")).value(), "POST", {},
                       Bytes{'{', '}'}, kRetries, true, result.handler());
    ASSERT_TRUE(finish(result));
    EXPECT_FALSE(result.error()) << result.error()->description;
    EXPECT_EQ(result.status(), 200);
    EXPECT_EQ(result.body(), "ok");
    // Two connections: the failed one and the retry that succeeded.
    EXPECT_EQ(misbehaving.connections(), 2);
    EXPECT_FALSE(client_->isPaused());
  }
}

TEST_F(HttpClientTest, OtherTransportErrorsEndTheCall) {
  Result result;
  // Nothing listens on this port, so the connection is refused and the call ends with an error,
  // without a retry or a pause.
  client_->sendAsync(
      platform::Url::parse("http://127.0.0.1:" + std::to_string(closedPort()) + "/").value(),
      "POST", {}, Bytes{'x'}, kRetries, true, result.handler());
  ASSERT_TRUE(result.wait());
  ASSERT_TRUE(result.error());
  EXPECT_EQ(result.error()->domain, platform::kURLErrorDomain);
  EXPECT_EQ(result.error()->code, platform::kURLErrorCannotConnectToHost);
  EXPECT_TRUE(logs_->waitFor(LogLevel::Error,
                             "HTTP request error with code: -1004, domain: "
                             "platform.URLErrorDomain, description: "));
  EXPECT_FALSE(client_->isPaused());
  EXPECT_TRUE(client_->pendingCalls().empty());
}

TEST_F(HttpClientTest, StartsPausedWhileTheNetworkIsDown) {
  // Set before the client is created, so it starts paused.
  network_->setFlags(0);
  client_ = HttpClient::create(environment());
  EXPECT_TRUE(client_->isPaused());
  Result result;
  send("/logs", result);
  // Held while paused: nothing reached the server.
  EXPECT_EQ(server_.requestCount(), 0u);
  network_->setFlags(platform::kReachabilityFlagReachable);
  ASSERT_TRUE(runUntil([&] { return result.calls() == 1; }));
  EXPECT_EQ(result.status(), 200);
}

TEST_F(HttpClientTest, ListensOnlyToItsOwnNetworkMonitor) {
  // Another monitor reports while the network is down; until this client's own monitor reports
  // (on the main loop), the client goes on as it was.
  int otherMonitor = 0;
  network_->setFlags(0);
  platform::NotificationCenter::defaultCenter()->post(kBKNetworkReachabilityChangedNotification,
                                                      &otherMonitor);
  // Checked before the main loop runs, so the client's own monitor has not yet reported.
  EXPECT_FALSE(client_->isPaused());
  EXPECT_TRUE(runUntil([&] { return client_->isPaused(); }));
}

TEST_F(HttpClientTest, TellsTheDelegateBeforeEveryAttempt) {
  // Also notes how many requests the server had received when it was told: the delegate hears of
  // an attempt before that request is on the wire.
  struct Recorder : HttpClientDelegate {
    explicit Recorder(HttpTestServer& server) : server(server) {}
    HttpTestServer& server;
    std::mutex mutex;
    std::vector<std::pair<std::string, HttpHeaders>> seen;
    std::vector<std::size_t> receivedBefore;
    void willSendHTTPRequestToURL(const platform::Url& url, const HttpHeaders& headers) override {
      std::lock_guard lock(mutex);
      seen.emplace_back(url.string(), headers);
      receivedBefore.push_back(server.requestCount());
    }
  };
  auto delegate = std::make_shared<Recorder>(server_);
  client_->setDelegate(delegate);
  EXPECT_EQ(client_->delegate(), delegate);
  server_.script({{503}, {200}});
  Result result;
  client_->sendAsync(url("/logs"), "POST", {{"App-Secret", "s"}}, Bytes{'x'}, kRetries, true,
                     result.handler());
  ASSERT_TRUE(finish(result));
  std::lock_guard lock(delegate->mutex);
  ASSERT_EQ(delegate->seen.size(), 2u);
  // 0 and 1: each notice came before that attempt reached the server, first for the 503 attempt
  // and then for the retry.
  EXPECT_EQ(delegate->receivedBefore, (std::vector<std::size_t>{0, 1}));
  for (const auto& [seenUrl, headers] : delegate->seen) {
    EXPECT_EQ(seenUrl, server_.url("/logs"));
    // The headers shown to the delegate already include the Content-Type the client adds.
    EXPECT_EQ(headers, (HttpHeaders{{"App-Secret", "s"}, {"Content-Type", "application/json"}}));
  }
}

}  // namespace
}  // namespace beacon

// The libcurl URL session against loopback servers: requests and responses as they go over the
// wire, the URL error codes of transport failures, cancellation and invalidation.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/network/UrlSession.h"
#include "support/HttpTestServer.h"
#include "support/NetworkNamespace.h"
#include "support/ScriptedTcpServer.h"
#include "support/Wait.h"

namespace platform {
namespace {

using testsupport::closedPort;

using ::testing::HasSubstr;
using testsupport::HttpTestServer;
using testsupport::Reply;

// What one completion reported, and on which thread.
struct Outcome {
  // Absent when the task failed; the failure tests require this.
  std::optional<std::vector<std::uint8_t>> data;
  std::optional<HttpUrlResponse> response;
  std::optional<UrlError> error;
  // The thread that ran the completion, compared with the test thread and across tasks.
  std::thread::id thread;
};

// Collects the completions of several tasks.
class Completions {
 public:
  // Each closure captures `this`, so the `Completions` object must outlive every task given one.
  UrlSession::DataTaskCompletion handler() {
    return [this](std::optional<std::vector<std::uint8_t>> data,
                  std::optional<HttpUrlResponse> response, std::optional<UrlError> error) {
      std::lock_guard lock(mutex_);
      // The outcome is appended under the lock before waiters are woken, so `waitFor` never sees a
      // count that is too low.
      outcomes_.push_back(
          {std::move(data), std::move(response), std::move(error), std::this_thread::get_id()});
      cv_.notify_all();
    };
  }
  // The count is the total across all tasks sharing this object. The call returns false on
  // time-out.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return outcomes_.size() >= count; });
  }
  // Returns a copy, so callers read it without holding the lock.
  std::vector<Outcome> outcomes() {
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
};

// An unparsable URL becomes a default `Url`, which the "no URL" case relies on to get
// `kURLErrorBadURL`.
UrlRequest request(const std::string& url, const std::string& method = "GET") {
  UrlRequest r;
  r.url = Url::parse(url).value_or(Url());
  r.httpMethod = method;
  return r;
}

// "(none)" tells absent data apart from an empty body.
std::string text(const std::optional<std::vector<std::uint8_t>>& data) {
  return data ? std::string(data->begin(), data->end()) : "(none)";
}

// Accepts connections on 127.0.0.1, reads each request's head and closes without an answer.
class HangUpServer {
 public:
  // The port is left at zero, so the kernel picks a free loopback port, and `getsockname` reads it
  // back.
  HangUpServer() : queue_(DispatchQueue::createSerial("test.hang-up-server")) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The accept loop runs on its own serial queue. It reads until the blank line that ends the
    // head, or until the peer stops sending, then closes without a reply, so the client sees the
    // connection lost.
    queue_->async([fd = fd_] {
      for (;;) {
        const int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) return;
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          head.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(connection);
      }
    });
  }
  // Shutting the socket down makes the blocked `accept` return negative and end the loop. `drain`
  // waits for that before the descriptor is closed.
  ~HangUpServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    queue_->drain();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::shared_ptr<DispatchQueue> queue_;
  int fd_ = -1;
  int port_ = 0;
};

TEST(UrlSessionTest, SendsTheRequestAsGivenAndReportsTheResponse) {
  HttpTestServer server;
  server.script(
      {Reply{201, {{"X-Answer", "42"}, {"ETag", "\"v1\""}}, "{\"ok\":true}", "application/json"}});
  Completions completions;
  CurlUrlSession session({});

  UrlRequest r = request(server.url("/logs?api-version=1.0.0"), "POST");
  r.allHTTPHeaderFields = {{"Content-Type", "application/json"}, {"App-Secret", "secret"}};
  // A 3000-byte body.
  const std::string body(3000, 'x');
  r.httpBody = std::vector<std::uint8_t>(body.begin(), body.end());
  session.dataTask(r, completions.handler())->resume();

  ASSERT_TRUE(completions.waitFor(1));
  const Outcome outcome = completions.outcomes()[0];
  ASSERT_FALSE(outcome.error) << outcome.error->description;
  ASSERT_TRUE(outcome.response);
  EXPECT_EQ(outcome.response->statusCode, 201);
  // The header lookup ignores case: the server sent "X-Answer".
  EXPECT_EQ(outcome.response->valueForHTTPHeaderField("x-answer"), "42");
  EXPECT_EQ(outcome.response->valueForHTTPHeaderField("etag"), "\"v1\"");
  EXPECT_EQ(outcome.response->url.string(), server.url("/logs?api-version=1.0.0"));
  EXPECT_EQ(text(outcome.data), "{\"ok\":true}");
  // Completions run on a thread other than the caller's.
  EXPECT_NE(outcome.thread, std::this_thread::get_id());

  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/logs?api-version=1.0.0");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("App-Secret"), "secret");
  EXPECT_FALSE(seen.header("Expect"));  // large bodies go out without waiting for 100 Continue
  EXPECT_EQ(seen.body, body);
}

// Covers a POST with a body, a POST with none and a DELETE. None of them may carry a Content-Type
// header.
TEST(UrlSessionTest, AddsNoContentTypeOfItsOwn) {
  HttpTestServer server;
  Completions completions;
  CurlUrlSession session({});
  UrlRequest post = request(server.url("/post"), "POST");
  post.httpBody = std::vector<std::uint8_t>{'a', 'b'};
  session.dataTask(post, completions.handler())->resume();
  session.dataTask(request(server.url("/empty"), "POST"), completions.handler())->resume();
  session.dataTask(request(server.url("/delete"), "DELETE"), completions.handler())->resume();
  ASSERT_TRUE(completions.waitFor(3));

  for (const auto& seen : server.requests()) {
    SCOPED_TRACE(seen.path);
    EXPECT_FALSE(seen.header("Content-Type"));
  }
  // All completions come from the session's one thread.
  const auto outcomes = completions.outcomes();
  EXPECT_EQ(outcomes[0].thread, outcomes[1].thread);
  EXPECT_EQ(outcomes[1].thread, outcomes[2].thread);
}

TEST(UrlSessionTest, TransportFailuresBecomeUrlErrors) {
  HttpTestServer server;
  // The responder blocks until released, so the /slow request outlasts its time-out. The TLS case
  // also connects to this server.
  server.setResponder([&](const testsupport::RecordedRequest&) {
    server.holdUntilReleased();
    return Reply{};
  });
  HangUpServer hangUp;

  // Failures are checked against a range of codes, because a TLS handshake with a plain server may
  // end in any code from `minCode` to `maxCode`.
  struct Case {
    const char* what;
    std::string url;
    long minCode;
    long maxCode;
  } cases[] = {
      {"nothing listens", "http://127.0.0.1:" + std::to_string(closedPort()) + "/",
       kURLErrorCannotConnectToHost, kURLErrorCannotConnectToHost},
      {"the server hangs up", "http://127.0.0.1:" + std::to_string(hangUp.port()) + "/",
       kURLErrorNetworkConnectionLost, kURLErrorNetworkConnectionLost},
      {"TLS to a plain server", "https://127.0.0.1:" + std::to_string(server.port()) + "/",
       kURLErrorCannotLoadFromNetwork, kURLErrorSecureConnectionFailed},
      {"no answer in time", server.url("/slow"), kURLErrorTimedOut, kURLErrorTimedOut},
      {"unsupported scheme", "ftp://127.0.0.1:" + std::to_string(closedPort()) + "/",
       kURLErrorUnsupportedURL, kURLErrorUnsupportedURL},
      {"no URL", "", kURLErrorBadURL, kURLErrorBadURL},
  };
  UrlSessionConfiguration configuration;
  // This session-wide time-out applies to requests that set no interval of their own.
  configuration.timeoutIntervalForRequest = 0.3;
  CurlUrlSession session(configuration);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Completions completions;
    UrlRequest attempt = request(c.url);
    // Only the case that waits for a time-out gets the short one; the others must fail on their
    // own, however slowly the machine runs (sanitizer builds).
    if (c.minCode != kURLErrorTimedOut) attempt.timeoutInterval = 5;
    session.dataTask(std::move(attempt), completions.handler())->resume();
    ASSERT_TRUE(completions.waitFor(1));
    const Outcome outcome = completions.outcomes()[0];
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->domain, kURLErrorDomain);
    EXPECT_GE(outcome.error->code, c.minCode) << outcome.error->description;
    EXPECT_LE(outcome.error->code, c.maxCode) << outcome.error->description;
    // A transport failure delivers neither a response nor data.
    EXPECT_FALSE(outcome.response);
    EXPECT_FALSE(outcome.data);
  }
  // Frees the held responder before the server is destroyed.
  server.release();
}

TEST(UrlSessionTest, MisbehavingServersGetAnHonestOutcomeInBoundedMemory) {
  using testsupport::Misbehaviour;
  // 64 KiB, that is 65536 bytes: the most body the session keeps from an endless or inflating
  // body.
  constexpr std::size_t kKept = 64 * 1024;
  struct Case {
    const char* what;
    Misbehaviour fault;
    // For a 200 result, the case gives the exact body size expected. A response encoded without
    // being asked for yields present but empty data.
    std::optional<long> errorCode;  // else: a 200 with this much of the body kept
    const char* description;
    std::size_t kept;
  } cases[] = {
      {"garbage for a status line", Misbehaviour::GarbageStatus, kURLErrorBadServerResponse,
       "status line", 0},
      {"headers without end", Misbehaviour::EndlessHeaders, kURLErrorBadServerResponse, "headers",
       0},
      {"a body without end", Misbehaviour::EndlessBody, std::nullopt, "", kKept},
      {"a gzip bomb", Misbehaviour::GzipBomb, std::nullopt, "", kKept},
      {"an encoding not asked for", Misbehaviour::UnaskedEncoding, std::nullopt, "", 0},
  };
  CurlUrlSession session({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScriptedTcpServer server({c.fault});
    Completions completions;
    UrlRequest attempt = request(server.url("/"));
    // The 30 s limit on both the task and the wait leaves time to stream the endless cases up to
    // the cap.
    attempt.timeoutInterval = 30;
    session.dataTask(std::move(attempt), completions.handler())->resume();
    ASSERT_TRUE(completions.waitFor(1, std::chrono::seconds(30)));
    const Outcome outcome = completions.outcomes()[0];
    if (c.errorCode) {
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(outcome.error->code, *c.errorCode) << outcome.error->description;
      // Errors must name the part of the response that was wrong, such as the status line or the
      // headers.
      EXPECT_THAT(outcome.error->description, HasSubstr(c.description));
      continue;
    }
    ASSERT_FALSE(outcome.error) << outcome.error->description;
    ASSERT_TRUE(outcome.response);
    EXPECT_EQ(outcome.response->statusCode, 200);
    ASSERT_TRUE(outcome.data);
    EXPECT_EQ(outcome.data->size(), c.kept);
  }
}

// Both tasks must complete with the cancelled error: one already on the wire, one cancelled before
// it started.
TEST(UrlSessionTest, CancellingEndsATaskWithTheCancelledError) {
  HttpTestServer server;
  server.setResponder([&](const testsupport::RecordedRequest&) {
    server.holdUntilReleased();
    return Reply{};
  });
  Completions completions;
  CurlUrlSession session({});
  auto onTheWire = session.dataTask(request(server.url("/held")), completions.handler());
  onTheWire->resume();
  // Waiting until the server holds the request makes the first cancel hit a task in flight.
  ASSERT_TRUE(server.waitForRequests(1));
  onTheWire->cancel();
  // A task cancelled before it started completes too, and resuming it afterwards does nothing.
  auto neverStarted = session.dataTask(request(server.url("/never")), completions.handler());
  neverStarted->cancel();
  neverStarted->resume();

  ASSERT_TRUE(completions.waitFor(2));
  for (const auto& outcome : completions.outcomes()) {
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, kURLErrorCancelled);
  }
  // A second cancel on a finished task adds no completion. The count of 2 confirms this after
  // release.
  onTheWire->cancel();  // no second completion
  server.release();
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(completions.outcomes().size(), 2u);
}

// After `invalidateAndCancel`, a new task completes as cancelled without reaching the server, so
// the server counts only 2 requests.
TEST(UrlSessionTest, InvalidateAndCancelEndsEveryTaskAndRefusesNewOnes) {
  HttpTestServer server;
  server.setResponder([&](const testsupport::RecordedRequest&) {
    server.holdUntilReleased();
    return Reply{};
  });
  Completions completions;
  auto session = std::make_shared<CurlUrlSession>(UrlSessionConfiguration{});
  session->dataTask(request(server.url("/a")), completions.handler())->resume();
  session->dataTask(request(server.url("/b")), completions.handler())->resume();
  ASSERT_TRUE(server.waitForRequests(2));
  session->invalidateAndCancel();
  session->dataTask(request(server.url("/c")), completions.handler())->resume();

  ASSERT_TRUE(completions.waitFor(3));
  for (const auto& outcome : completions.outcomes()) {
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code, kURLErrorCancelled);
  }
  server.release();
  EXPECT_EQ(server.requestCount(), 2u);
}

// The late task fails with cancelled right away, so it is outcome 0. The held task completes as
// outcome 1 only after release, even though the session pointer was dropped first.
TEST(UrlSessionTest, FinishingLetsTasksOnTheWireCompleteAfterTheSessionIsGone) {
  HttpTestServer server;
  server.setResponder([&](const testsupport::RecordedRequest&) {
    server.holdUntilReleased();
    return Reply{200, {}, "done"};
  });
  Completions completions;
  auto session = std::make_shared<CurlUrlSession>(UrlSessionConfiguration{});
  session->dataTask(request(server.url("/held")), completions.handler())->resume();
  ASSERT_TRUE(server.waitForRequests(1));
  session->finishTasksAndInvalidate();
  auto late = session->dataTask(request(server.url("/late")), completions.handler());
  session.reset();
  late->resume();

  ASSERT_TRUE(completions.waitFor(1));
  ASSERT_TRUE(completions.outcomes()[0].error);
  EXPECT_EQ(completions.outcomes()[0].error->code, kURLErrorCancelled);
  server.release();
  ASSERT_TRUE(completions.waitFor(2));
  const Outcome finished = completions.outcomes()[1];
  ASSERT_TRUE(finished.response) << finished.error->description;
  EXPECT_EQ(finished.response->statusCode, 200);
  EXPECT_EQ(text(finished.data), "done");
}

// The lambda returns the largest number of requests the server held at once.
TEST(UrlSessionTest, LimitsConnectionsPerHostWhenConfigured) {
  // Each request waits briefly for a second one to arrive while it is held; with one connection
  // per host the second can only come after the first has been answered.
  auto maxConcurrent = [](std::optional<long> limit) {
    std::mutex mutex;
    std::condition_variable cv;
    int inside = 0;
    int most = 0;
    HttpTestServer server;
    server.setResponder([&](const testsupport::RecordedRequest&) {
      std::unique_lock lock(mutex);
      // `inside` counts the requests now in the responder, and `most` keeps its peak.
      most = std::max(most, ++inside);
      cv.notify_all();
      // With a limit of 1, this wait times out after 300 ms and `most` stays 1. Without a limit,
      // the second request arrives and `most` reaches 2.
      cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return inside >= 2; });
      --inside;
      return Reply{};
    });
    UrlSessionConfiguration configuration;
    configuration.httpMaximumConnectionsPerHost = limit;
    Completions completions;
    CurlUrlSession session(configuration);
    session.dataTask(request(server.url("/1")), completions.handler())->resume();
    session.dataTask(request(server.url("/2")), completions.handler())->resume();
    EXPECT_TRUE(completions.waitFor(2));
    std::lock_guard lock(mutex);
    return most;
  };
  EXPECT_EQ(maxConcurrent(1), 1);
  EXPECT_EQ(maxConcurrent(std::nullopt), 2);
}

// `create` goes through the installed factory. After `resetFactory`, it makes a `CurlUrlSession`
// again.
TEST(UrlSessionTest, FactoryMakesTheSessionsOfCreate) {
  std::atomic<int> made{0};
  UrlSession::setFactory([&](const UrlSessionConfiguration& configuration) {
    ++made;
    return std::make_shared<CurlUrlSession>(configuration);
  });
  UrlSessionConfiguration configuration;
  configuration.httpMaximumConnectionsPerHost = 3;
  auto session = UrlSession::create(configuration);
  UrlSession::resetFactory();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(session->configuration().httpMaximumConnectionsPerHost, 3);
  EXPECT_NE(dynamic_cast<CurlUrlSession*>(UrlSession::create({}).get()), nullptr);
}

// Run by the next test in a fresh network namespace, whose loopback link is down: the network
// is unreachable.
TEST(UrlSessionNamespaceChild, DISABLED_UnreachableNetworkIsNotConnectedToInternet) {
  // Runs only when started by the parent test inside a namespace.
  if (!testsupport::inNetworkNamespaceChild()) GTEST_SKIP() << "runs inside a network namespace";
  Completions completions;
  CurlUrlSession session({});
  // The loopback link is down, so even a loopback address cannot be reached.
  session.dataTask(request("http://127.0.0.1:8/"), completions.handler())->resume();
  ASSERT_TRUE(completions.waitFor(1));
  const Outcome outcome = completions.outcomes()[0];
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->code, kURLErrorNotConnectedToInternet) << outcome.error->description;
}

// Runs the disabled child test in a new network namespace. It passes only if the child exits with
// 0 and gtest reports one passed test.
TEST(UrlSessionNamespaceTest, UnreachableNetworkIsNotConnectedToInternet) {
  if (!testsupport::networkNamespacesAvailable()) {
    GTEST_SKIP() << "this machine refuses unprivileged network namespaces (unshare -rn); the "
                    "unreachable-network error was not exercised";
  }
  const auto child = testsupport::runTestsInNetworkNamespace(
      "UrlSessionNamespaceChild.DISABLED_UnreachableNetworkIsNotConnectedToInternet");
  ASSERT_TRUE(child.started);
  EXPECT_EQ(child.exitCode, 0) << child.output;
  EXPECT_THAT(child.output, HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace platform

// A loopback HTTP server for tests: cpp-httplib on 127.0.0.1 at an ephemeral port, serving from a
// serial dispatch queue. It records every request (gzip bodies arrive decompressed, the wire
// length stays in "Content-Length") and answers through a script or a responder.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/Dispatch.h"
#include "support/Wait.h"

namespace testsupport {

struct RecordedRequest {
  std::string method;
  std::string path;
  // The path and the query as sent.
  std::string target;
  httplib::Params params;
  httplib::Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point receivedAt;

  std::optional<std::string> header(const std::string& name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

struct Reply {
  Reply(int status = 200, std::vector<std::pair<std::string, std::string>> headers = {},
        std::string body = "", std::string contentType = "text/plain")
      : status(status),
        headers(std::move(headers)),
        body(std::move(body)),
        contentType(std::move(contentType)) {}

  int status;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string contentType;
};

class HttpTestServer {
 public:
  using Responder = std::function<Reply(const RecordedRequest&)>;

  HttpTestServer() : queue_(platform::DispatchQueue::createSerial("test.http-server")) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the test server");
    // The socket listens already; connections wait in its backlog until the loop accepts them.
    queue_->async([this] {
      server_.listen_after_bind();
      listening_.countDown();
    });
  }

  ~HttpTestServer() {
    release();
    // A stop that comes before the loop has started is lost, so stop until the loop has ended.
    do {
      server_.stop();
    } while (!listening_.wait(std::chrono::milliseconds(20)));
    queue_->drain();
  }

  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Answers the next requests in order; after the script, the responder (or 200, empty).
  void script(std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    script_.assign(replies.begin(), replies.end());
  }
  // May block (on a test's latch) to hold a request open.
  void setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  // Called by a responder: holds its request open until `release` or the server's end.
  void holdUntilReleased() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return released_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  bool waitForRequests(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded{req.method,
                             req.path,
                             req.target,
                             req.params,
                             req.headers,
                             req.body,
                             std::chrono::steady_clock::now()};
    Reply reply;
    Responder responder;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
      cv_.notify_all();
      if (!script_.empty()) {
        reply = script_.front();
        script_.pop_front();
      } else {
        responder = responder_;
      }
    }
    if (responder) reply = responder(recorded);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers)
      res.set_header(name, value);
    res.set_content(reply.body, reply.contentType);
  }

  httplib::Server server_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  Latch listening_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::deque<Reply> script_;
  Responder responder_;
  bool released_ = false;
};

// A loopback port on which nothing listens.
inline int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace testsupport

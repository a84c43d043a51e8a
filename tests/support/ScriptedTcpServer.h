// A loopback TCP server that misbehaves on purpose: each connection, in order, reads the request
// head and then does what the script says (hang up, reset, cut the body short, send endless
// headers, send an endless body, ...). After the script it answers 200 "ok".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/Dispatch.h"

namespace testsupport {

enum class Misbehaviour {
  HangUp,           // closes after the request without a word
  Reset,            // aborts the connection (RST)
  CutBody,          // promises 100 bytes of body, sends 10 and closes
  EndlessHeaders,   // a status line, then header lines beyond any sane limit
  GarbageStatus,    // a line of text where the status line belongs
  EndlessBody,      // a 200 whose body never ends
  GzipBomb,         // a 200 whose gzip body inflates without end (a few KiB per GiB)
  UnaskedEncoding,  // a 200 in an encoding the client did not ask for
  Answer,           // a proper 200 "ok"
};

class ScriptedTcpServer {
 public:
  explicit ScriptedTcpServer(std::deque<Misbehaviour> script)
      : script_(std::move(script)), queue_(platform::DispatchQueue::createSerial("test.tcp")) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    queue_->async([this] { serve(); });
  }
  ~ScriptedTcpServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    queue_->drain();
    ::close(fd_);
  }
  ScriptedTcpServer(const ScriptedTcpServer&) = delete;
  ScriptedTcpServer& operator=(const ScriptedTcpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      ++connections_;
      readHead(connection);
      Misbehaviour next = Misbehaviour::Answer;
      {
        std::lock_guard lock(mutex_);
        if (!script_.empty()) {
          next = script_.front();
          script_.pop_front();
        }
      }
      act(connection, next);
    }
  }

  static void readHead(int connection) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // False once the peer is gone.
  static bool sendAll(int connection, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // 1 MiB of zeros as raw deflate data ending in a full flush.
  static std::string zeroBlock() {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::vector<unsigned char> zeros(1 << 20, 0);
    std::vector<unsigned char> out(deflateBound(&stream, zeros.size()) + 64);
    stream.next_in = zeros.data();
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FULL_FLUSH);
    const std::size_t length = out.size() - stream.avail_out;
    deflateEnd(&stream);
    return std::string(reinterpret_cast<const char*>(out.data()), length);
  }

  static void act(int connection, Misbehaviour what) {
    switch (what) {
      case Misbehaviour::HangUp:
        break;
      case Misbehaviour::Reset: {
        linger hard{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        break;
      }
      case Misbehaviour::CutBody:
        sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
        break;
      case Misbehaviour::EndlessHeaders: {
        sendAll(connection, "HTTP/1.1 200 OK\r\n");
        const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
        // 1 MiB of headers; the client gives up long before.
        for (int i = 0; i < 1024; ++i)
          sendAll(connection, line);
        break;
      }
      case Misbehaviour::GarbageStatus:
        sendAll(connection, "this is not HTTP at all\r\n\r\nnor is this\r\n");
        break;
      case Misbehaviour::EndlessBody: {
        sendAll(connection, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n");
        const std::string chunk(64 * 1024, 'x');
        // Until the client hangs up.
        while (sendAll(connection, chunk)) {
        }
        break;
      }
      case Misbehaviour::GzipBomb: {
        sendAll(connection,
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n\r\n");
        // A gzip header, then the same flushed deflate block over and over: each one inflates to
        // 1 MiB of zeros and refers to nothing before it, so the stream stays valid forever.
        const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
        const std::string block = zeroBlock();
        if (!sendAll(connection, header)) break;
        while (sendAll(connection, block)) {
        }
        break;
      }
      case Misbehaviour::UnaskedEncoding:
        sendAll(connection,
                "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nContent-Encoding: x-private\r\n"
                "Connection: close\r\n\r\n\x01\x02\x03\x04\x05\x06\x07\x08");
        break;
      case Misbehaviour::Answer:
        sendAll(connection,
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n"
                "Content-Type: text/plain\r\n\r\nok");
        break;
    }
    ::close(connection);
  }

  std::mutex mutex_;
  std::deque<Misbehaviour> script_;
  std::shared_ptr<platform::DispatchQueue> queue_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
};

}  // namespace testsupport

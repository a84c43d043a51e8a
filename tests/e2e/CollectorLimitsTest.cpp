// The collector against bad input: its command line, bodies beyond its limits, malformed framing,
// and clients that send their headers too slowly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/collector/Collector.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// A program run to its end: its exit status and its standard error.
struct ProgramRun {
  // Stays -1 when the pipe or the spawn fails, or when the program ended by a signal instead of
  // exiting.
  int exitCode = -1;
  std::string error;
};

// Prepends the collector's path as argv[0] and keeps pointers into the by-value arguments, which
// outlive the spawn. Standard output goes to /dev/null and standard error into a pipe that is read
// to its end before the process is reaped.
ProgramRun runCollectorProgram(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), GLOWMARK_COLLECTOR);
  std::vector<char*> argv;
  for (auto& argument : arguments)
    argv.push_back(argument.data());
  argv.push_back(nullptr);
  int err[2];
  // Without a pipe nothing is spawned and the default run, with exit code -1, is returned.
  if (::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Both pipe ends carry O_CLOEXEC, so the child keeps only this duplicated descriptor as its
  // standard error and holds no copy of the read end.
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, GLOWMARK_COLLECTOR, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  ProgramRun run;
  // The read loop below ends only at end of file, which comes once the child exits, because the
  // parent has closed its own copy of the write end just before.
  if (rc == 0) {
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(err[0], chunk, sizeof chunk)) > 0)
      run.error.append(chunk, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(err[0]);
  return run;
}

// A TCP connection to the collector on 127.0.0.1 that sends raw bytes.
class RawConnection {
 public:
  // A refused connect only clears connected_; a failed socket call leaves fd_ at -1 and makes
  // connect fail the same way.
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a peer that has closed into an error return instead of a
      // SIGPIPE that would end the test process; short writes loop on the rest.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the peer closes, a full answer is in, or the time runs out.
  std::string receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A spent deadline or a poll timeout returns what has arrived without marking the connection
      // closed, so a later call can still read.
      if (left.count() <= 0) return received;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return received;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero means the peer closed, and a negative value is a receive error; both count as closed.
      if (n <= 0) {
        closed_ = true;
        return received;
      }
      received.append(chunk, static_cast<std::size_t>(n));
      // The answer is complete once the header end and a Content-Length inside the headers are
      // found and the body is all in. For example, with "\r\n\r\n" at index 100 and Content-Length
      // 5, it is complete at 109 bytes. Without a Content-Length, the loop waits for a close or
      // the timeout.
      const auto end = received.find("\r\n\r\n");
      const auto lengthAt = received.find("Content-Length: ");
      if (end != std::string::npos && lengthAt != std::string::npos && lengthAt < end &&
          received.size() >= end + 4 + std::stoul(received.substr(lengthAt + 16))) {
        return received;
      }
    }
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

// Window bits 15+16 make deflate write a gzip wrapper instead of a zlib one. deflateBound sizes
// the output so that a single Z_FINISH call can hold the whole stream, and the string is then cut
// to total_out.
std::string gzipOf(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Each bad command line is checked twice: in process through parseCommandLine, and through the
// built program, which must exit with status 2 and print the same reason on standard error.
TEST(CollectorCommandLineTest, BadValuesEndTheProgramWithAReasonAndStatusTwo) {
  struct Case {
    std::vector<std::string> arguments;
    const char* reason;
  } refused[] = {
      {{"--port", "x"}, "--port: \"x\" is not a port number"},
      {{"--port", "2147483648"}, "--port: \"2147483648\" is not a port number"},
      {{"--port", "99999"}, "--port: \"99999\" is not a port number"},
      {{"--port", "80x"}, "--port: \"80x\" is not a port number"},
      {{"--port", "-1"}, "is not a port number"},
      {{"--port", ""}, "is not a port number"},
      {{"--script", "200x99999999"}, "holds more than 100000 answers"},
      {{"--script", "200x60000,503x60000"}, "holds more than 100000 answers"},
      {{"--script", "700"}, "bad status"},
      {{"--host", "example"}, "--host: \"example\" is not an IPv4 or IPv6 address"},
      {{"--db", ""}, "--db needs a file name"},
      {{"--app-secret", ""}, "--app-secret needs a secret"},
      {{"--port"}, "--port needs a value"},
      {{"--verbose"}, "unknown argument \"--verbose\""},
  };
  for (const auto& c : refused) {
    // For a case with one argument, such as "--port" alone, the trace shows that argument followed
    // by a space.
    SCOPED_TRACE(c.arguments.front() + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
    std::string error;
    EXPECT_FALSE(collector::parseCommandLine(c.arguments, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    const auto run = runCollectorProgram(c.arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.error.find(c.reason), std::string::npos) << run.error;
  }

  // "x2" repeats the 503 answer twice and ",200" adds one more, so three answers. --quiet turns
  // printBatches off.
  const auto line = collector::parseCommandLine(
      {"--port", "65535", "--host", "::1", "--script", "503:250x2,200", "--quiet"});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->options.port, 65535);
  EXPECT_EQ(line->options.host, "::1");
  EXPECT_EQ(line->script.size(), 3u);
  EXPECT_FALSE(line->options.printBatches);
  // Port 0 is the lowest value accepted, and "localhost" passes as a host.
  const auto lowest = collector::parseCommandLine({"--port", "0", "--host", "localhost"});
  ASSERT_TRUE(lowest);
  EXPECT_EQ(lowest->options.port, 0);
}

TEST(CollectorLimitsTest, OversizedAndMalformedBodiesAreRefusedWithoutBeingKept) {
  collector::Collector::Options options;
  // With these limits, a body may take 64 KiB on the wire and 1 MiB once inflated.
  options.maxBodyBytes = 64 * 1024;
  options.maxInflatedBodyBytes = 1024 * 1024;
  std::string error;
  const auto collector = collector::Collector::start(options, &error);
  ASSERT_TRUE(collector) << error;

  const std::string log = R"({"type":"event","timestamp":"x","device":{}})";
  std::string container = R"({"logs":[)" + log;
  // Enough logs that the container inflates to three quarters of the limit.
  while (container.size() < options.maxInflatedBodyBytes * 3 / 4)
    container += "," + log;
  container += "]}";
  const std::string head =
      "POST /logs?api-version=1.0.0 HTTP/1.1\r\nHost: collector\r\n"
      "Content-Type: application/json\r\nInstall-ID: id\r\nApp-Secret: secret\r\n";
  auto sized = [&](const std::string& extra, const std::string& body) {
    return head + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Four MiB of spaces compress far below the 64 KiB wire limit. The assertions below make sure
  // each 413 comes from inflation and that the valid container passes the wire check.
  const std::string bomb = gzipOf(std::string(options.maxInflatedBodyBytes * 4, ' '));
  ASSERT_LT(bomb.size(), options.maxBodyBytes);
  ASSERT_LT(gzipOf(container).size(), options.maxBodyBytes);
  struct Case {
    const char* what;
    std::string request;
    const char* status;
    const char* reason;
  } cases[] = {
      {"gzip within both limits", sized("Content-Encoding: gzip\r\n", gzipOf(container)),
       "HTTP/1.1 200", "ok"},
      {"gzip that inflates beyond the limit", sized("Content-Encoding: gzip\r\n", bomb),
       "HTTP/1.1 413", "inflates to more than 1048576 bytes"},
      {"a plain body beyond the limit", sized("", std::string(options.maxBodyBytes + 1, ' ')),
       "HTTP/1.1 413", "longer than 65536 bytes"},
      {"chunked with a bogus length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: bogus\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400", "Content-Length is no number"},
      {"chunked with a length",
       head + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n" + "2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400", "not both"},
      {"a bogus length", head + "Content-Length: 2x\r\n\r\n{}", "HTTP/1.1 400",
       "Content-Length is no number"},
  };
  // Each case gets its own connection, so a refusal that closes one does not disturb the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(collector->port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send(c.request));
    const std::string answer = connection.receive(30s);
    // rfind at position 0 checks that the answer starts with the status line.
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find(c.reason), std::string::npos) << answer.substr(0, 400);
  }
  // Only the first request was taken in.
  EXPECT_EQ(collector->summary().batches, 1u);
  // The five malformed or oversized requests are all refused, and only the valid gzip body counts
  // as a batch.
  EXPECT_EQ(collector->summary().refusedRequests, std::size(cases) - 1);
}

TEST(CollectorLimitsTest, ClientsTricklingHeadersAreCutOffAndOthersServed) {
  collector::Collector::Options options;
  options.headerTimeout = 300ms;
  std::string error;
  const auto collector = collector::Collector::start(options, &error);
  ASSERT_TRUE(collector) << error;
  // More slow clients than httplib's default eight workers. Each sends a byte of its headers
  // every 50 ms, so that the read time-out of each receive never ends its connection.
  std::vector<std::unique_ptr<RawConnection>> slow;
  // Twenty clients each send a request line and a header name with no end, which keeps more
  // connections open than there are workers.
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawConnection>(collector->port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("POST /logs?api-version=1.0.0 HTTP/1.1\r\nX-Slow: "));
  }
  const auto start = std::chrono::steady_clock::now();
  RawConnection good(collector->port());
  ASSERT_TRUE(good.send("GET /summary HTTP/1.1\r\nHost: collector\r\n\r\n"));
  std::string answer;
  std::vector<std::string> slowAnswers(slow.size());
  // While the good client's answer is missing, the slow clients are polled with 0 ms, which
  // returns at once without reading. They only keep trickling bytes until the summary answer
  // comes, and after that each one is read for 5 ms.
  while (std::chrono::steady_clock::now() - start < 4s) {
    if (answer.empty()) answer = good.receive(50ms);
    bool open = false;
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (slow[i]->closed()) continue;
      slowAnswers[i] += slow[i]->receive(answer.empty() ? 0ms : 5ms);
      // open stays true while any slow client still accepts a byte, and a send fails only after
      // the collector has dropped that connection.
      if (!slow[i]->closed()) open = slow[i]->send("x") || open;
    }
    // The loop stops early once the good request is answered and no slow client could still send.
    if (!open && !answer.empty()) break;
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(slow[i]->closed()) << "still open after 4 s";
    // A slow client must be closed with no bytes at all, which shows it was cut off rather than
    // answered with an error status.
    EXPECT_EQ(slowAnswers[i], "") << "answered instead of cut off";
  }
}

}  // namespace
}  // namespace e2e

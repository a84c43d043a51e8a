// A local ingestion back end for both routes, for people who want to see their telemetry and for
// the end-to-end tests: it checks each request as the real back ends would, stores every accepted
// log in a SQLite file of its own with the time received, the route and the bytes on the wire,
// counts duplicates (a log received twice), and answers as told for fault tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

namespace httplib {
class Server;
}

namespace collector {

// One scripted answer: a status (200 accepts and stores; another status refuses and stores
// nothing) and an optional retry delay sent as "x-bk-retry-after-ms".
struct ScriptedAnswer {
  int status = 200;
  std::optional<std::uint32_t> retryAfterMs;
};

// "503x3,200" or "503:250x3,200": a status with an optional retry delay in milliseconds and an
// optional repeat count; nothing for a malformed script.
std::optional<std::vector<ScriptedAnswer>> parseScript(const std::string& text,
                                                       std::string* error = nullptr);

struct Summary {
  std::uint64_t batches = 0;
  std::uint64_t logs = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t refusedRequests = 0;
  std::uint64_t bytesOnWire = 0;
  std::uint64_t bytesInflated = 0;
  std::map<std::string, std::uint64_t> logsPerType;
  std::map<std::string, std::uint64_t> logsPerSession;
  // Logs of the well-formed requests refused by the script, per type.
  std::map<std::string, std::uint64_t> refusedLogsPerType;
  nlohmann::json toJson() const;
  std::string toText() const;
};

class Collector {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::filesystem::path database;
    // Limits of a request body: as sent, and after a Content-Encoding is undone. Larger bodies
    // are answered 413.
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    std::size_t maxInflatedBodyBytes = 64 * 1024 * 1024;
    // The longest a connection may take to send a request's line and headers, from its start
    // or the end of its previous answer; a slower one is closed so that it holds no worker.
    std::chrono::milliseconds headerTimeout{5000};
    // One line per batch on standard output.
    bool printBatches = false;
    // When set, Beacon requests with another "App-Secret" are refused.
    std::optional<std::string> appSecret;
  };

  // Nothing, with the reason, when the database cannot be opened or the port not bound.
  static std::unique_ptr<Collector> start(Options options, std::string* error = nullptr);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  int port() const { return port_; }
  std::string url() const;
  // Answers for the next requests, in order; afterwards every request is accepted.
  void script(std::vector<ScriptedAnswer> answers);
  Summary summary() const;
  // Every accepted log, in the order received.
  std::vector<nlohmann::json> logs() const;
  std::size_t requestCount() const;
  // Waits until at least `count` logs were accepted; false when the timeout ran out first.
  bool waitForLogs(std::size_t count, std::chrono::milliseconds timeout) const;
  void stop();

 private:
  Collector() = default;
  void handle(const std::string& route, const void* request, const void* reader, void* response);
  std::optional<std::string> checkBeaconRequest(const void* request, const std::string& body,
                                                std::vector<nlohmann::json>& logs) const;
  std::optional<std::string> checkRelayRequest(const void* request, const std::string& body,
                                               std::vector<nlohmann::json>& logs) const;
  void store(const std::string& route, const std::vector<nlohmann::json>& logs,
             std::size_t wireBytes, std::size_t inflatedBytes);
  std::string page() const;
  // Closes connections that take longer than the header time-out to send a request's headers.
  void watchHeaderTimes();
  void markConnection(const std::string& peer, bool busy);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::shared_future<void> loopEnded_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable stored_;
  sqlite3* db_ = nullptr;
  std::deque<ScriptedAnswer> script_;
  std::set<std::string> identities_;
  std::vector<nlohmann::json> logs_;
  Summary summary_;
  std::size_t requests_ = 0;

  // The header watch: per peer ("address:port") whether a request of it is being answered, and
  // since when it has been sending headers otherwise.
  struct ConnectionState {
    bool busy = false;
    std::chrono::steady_clock::time_point since;
  };
  std::thread watcher_;
  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool watchStop_ = false;
  std::map<std::string, ConnectionState> connections_;
};

// The collector program's command line.
struct CommandLine {
  Collector::Options options;
  std::vector<ScriptedAnswer> script;
  bool showHelp = false;
};

// The most answers a script may hold; more is a typing error, not a test plan.
inline constexpr std::size_t kMaxScriptedAnswers = 100000;

// Nothing, with the reason in `error`, for an unknown option, a missing value or a value out of
// range: a port is a decimal from 0 to 65535, a host a numeric IPv4 or IPv6 address or
// "localhost", a database and an app secret non-empty.
std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments,
                                            std::string* error = nullptr);

extern const char kUsage[];

}  // namespace collector

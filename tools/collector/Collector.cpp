/*
 * Runs an HTTP collector that takes telemetry posts on two routes, checks them, writes accepted
 * logs to SQLite and keeps counts in a Summary. start opens the database, registers the handlers,
 * binds the port, then starts a header-watch thread and a thread running the server loop; stop
 * ends the watch first and then the loop. Each POST goes through handle: it reads the body under a
 * size limit, checks the framing headers, takes the next scripted answer, runs the route's
 * checker, and then either refuses or calls store. store writes the logs and one batch row in a
 * transaction and updates summary_ and logs_. mutex_ guards the script, identities, logs, summary,
 * request count and database; watchMutex_ guards the per-peer connection states that the
 * pre-routing handler, the logger and the watch share.
 */
#include "tools/collector/Collector.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>

namespace collector {
namespace {

// handle compares the route against this path to pick the checker, so any other route is checked
// as Relay.
constexpr const char* kBeaconPath = "/logs";
constexpr const char* kRelayPath = "/Relay/1.0";

// Strips only spaces and tabs from both ends; an all-blank string gives "". For example, "  503x3
// " becomes "503x3".
std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Accepts one to nine digits and nothing else: no sign, no blanks, no empty text. The largest
// value is therefore 999999999, which cannot overflow and fits in 32 bits. "0" is accepted.
bool parseUnsigned(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// A decimal number with nothing around it and no sign.
std::optional<std::uint64_t> parseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Enough workers that connections held open by slow clients, until the header watch closes
// them, leave others to be answered; httplib's default is eight.
constexpr std::size_t kWorkerThreads = 64;

// "address:port" of the peer of `fd` when it is a connected TCP socket whose own port is
// `localPort` (a connection the server accepted); nothing for any other descriptor.
std::optional<std::string> acceptedPeerOf(int fd, int localPort) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Fails for descriptors that are not sockets, such as files and pipes, which are then skipped.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  int port = 0;
  if (address.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  } else if (address.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  } else {
    return std::nullopt;
  }
  // Leaves out the client sockets that connect out of this process and any other server's sockets.
  if (port != localPort) return std::nullopt;
  // getsockname overwrote `length`, so it is reset before it is reused.
  length = sizeof address;
  // The listening socket shares the local port but has no peer, so getpeername fails here and it
  // is skipped.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& peer = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    port = ntohs(peer.sin_port);
  } else {
    const auto& peer = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
    port = ntohs(peer.sin6_port);
  }
  return std::string(text) + ":" + std::to_string(port);
}

// The key the pre-routing handler and the logger use in connections_.
std::string peerOf(const httplib::Request& request) {
  return request.remote_addr + ":" + std::to_string(request.remote_port);
}

// The identity of a log: the log itself, as sent. A resent log is byte for byte the same record.
std::string identityOf(const std::string& route, const nlohmann::json& log) {
  return route + "|" + log.dump();
}

// Wall-clock milliseconds for the received_ms columns; the header watch uses steady_clock instead.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A log's type: "type" on the Beacon route, the event's "name" on the Relay route.
std::string typeOf(const nlohmann::json& log) {
  for (const char* key : {"type", "name"}) {
    if (log.contains(key) && log[key].is_string()) return log[key].get<std::string>();
  }
  return "";
}

}  // namespace

// Items are split on commas and blank items skipped, so "" gives an empty list, not an error.
// Trace of "503:250x3": the repeat is 3, the item is cut to "503:250", the status is 503 and the
// delay 250, and three equal answers are appended.
std::optional<std::vector<ScriptedAnswer>> parseScript(const std::string& text,
                                                       std::string* error) {
  std::vector<ScriptedAnswer> answers;
  std::stringstream items(text);
  std::string item;
  while (std::getline(items, item, ',')) {
    item = trim(item);
    if (item.empty()) continue;
    std::uint64_t repeat = 1;
    // The first 'x' splits off the repeat count; everything after it must be digits.
    if (const auto x = item.find('x'); x != std::string::npos) {
      if (!parseUnsigned(item.substr(x + 1), repeat) || repeat == 0) {
        if (error) *error = "bad repeat count in \"" + item + "\"";
        return std::nullopt;
      }
      item.resize(x);
    }
    // Written as a subtraction so that a large repeat cannot overflow the sum. answers.size()
    // never exceeds the maximum, so the subtraction cannot wrap. With 99999 answers held, "200x2"
    // fails.
    if (repeat > kMaxScriptedAnswers - answers.size()) {
      if (error) {
        *error = "the script \"" + text + "\" holds more than " +
                 std::to_string(kMaxScriptedAnswers) + " answers";
      }
      return std::nullopt;
    }
    ScriptedAnswer answer;
    {
      std::uint64_t status = 0;
      const auto colon = item.find(':');
      // With no colon, substr(0, npos) takes the whole item as the status, which must lie from 100
      // to 599.
      if (!parseUnsigned(item.substr(0, colon), status) || status < 100 || status > 599) {
        if (error) *error = "bad status in \"" + item + "\"";
        return std::nullopt;
      }
      answer.status = static_cast<int>(status);
      if (colon != std::string::npos) {
        std::uint64_t delay = 0;
        // "503:" fails, because parseUnsigned rejects the empty delay.
        if (!parseUnsigned(item.substr(colon + 1), delay)) {
          if (error) *error = "bad retry delay in \"" + item + "\"";
          return std::nullopt;
        }
        // Fits, because parseUnsigned allows at most nine digits.
        answer.retryAfterMs = static_cast<std::uint32_t>(delay);
      }
    }
    answers.insert(answers.end(), repeat, answer);
  }
  return answers;
}

// The maps become JSON objects keyed by type or session id.
nlohmann::json Summary::toJson() const {
  return {{"batches", batches},
          {"logs", logs},
          {"duplicates", duplicates},
          {"refusedRequests", refusedRequests},
          {"bytesOnWire", bytesOnWire},
          {"bytesInflated", bytesInflated},
          {"logsPerType", logsPerType},
          {"logsPerSession", logsPerSession},
          {"refusedLogsPerType", refusedLogsPerType}};
}

// One line of totals, then a line per type; sessions are shown only as a count.
std::string Summary::toText() const {
  std::ostringstream out;
  out << batches << " batch(es), " << logs << " log(s), " << duplicates << " duplicate(s), "
      << refusedRequests << " refused request(s); " << bytesOnWire << " bytes on the wire for "
      << bytesInflated << " bytes inflated\n";
  for (const auto& [type, count] : logsPerType)
    out << "  " << type << ": " << count << "\n";
  out << "  sessions: " << logsPerSession.size() << "\n";
  for (const auto& [type, count] : refusedLogsPerType)
    out << "  refused " << type << ": " << count << "\n";
  return out.str();
}

std::unique_ptr<Collector> Collector::start(Options options, std::string* error) {
  std::unique_ptr<Collector> collector(new Collector());
  collector->options_ = std::move(options);
  // An empty path gives an in-memory database, whose rows are lost when it is closed.
  const std::string path =
      collector->options_.database.empty() ? ":memory:" : collector->options_.database.string();
  // The early returns rely on the destructor: dropping the unique_ptr runs stop, which finds no
  // thread to join, and closes any handle sqlite3_open left in db_.
  if (sqlite3_open(path.c_str(), &collector->db_) != SQLITE_OK) {
    if (error) *error = "cannot open the database " + path;
    return nullptr;
  }
  // IF NOT EXISTS lets an existing file keep its rows, and new rows are appended to them.
  const char* schema =
      "CREATE TABLE IF NOT EXISTS logs (id INTEGER PRIMARY KEY, received_ms INTEGER NOT NULL, "
      "route TEXT NOT NULL, type TEXT, sid TEXT, duplicate INTEGER NOT NULL, log TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS batches (id INTEGER PRIMARY KEY, received_ms INTEGER NOT NULL, "
      "route TEXT NOT NULL, wire_bytes INTEGER NOT NULL, inflated_bytes INTEGER NOT NULL, "
      "logs INTEGER NOT NULL);";
  if (sqlite3_exec(collector->db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    if (error) *error = std::string("cannot create the tables: ") + sqlite3_errmsg(collector->db_);
    return nullptr;
  }

  auto& server = *(collector->server_ = std::make_unique<httplib::Server>());
  // The limit as sent; the limit after inflating is enforced in handle.
  server.set_payload_max_length(collector->options_.maxBodyBytes);
  // Answers leave at once: with Nagle's algorithm a response written in two parts waits for the
  // client's delayed acknowledgement, some 40 ms per request.
  server.set_tcp_nodelay(true);
  // httplib calls this factory for the worker pool.
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // Handlers hold a raw pointer; the destructor calls stop, which joins the server loop before any
  // member is destroyed.
  Collector* self = collector.get();
  // A request's headers are in once it is routed; its answer is out when it is logged.
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response&) {
    self->markConnection(peerOf(req), true);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Runs once the answer is out, marking the peer idle with a new start time, so the header
  // time-out counts from the end of the previous answer.
  server.set_logger([self](const httplib::Request& req, const httplib::Response&) {
    self->markConnection(peerOf(req), false);
  });
  for (const char* route : {kBeaconPath, kRelayPath}) {
    // The content-reader overload lets handle read the body itself, under its own inflated limit.
    server.Post(route, [self, route](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
      self->handle(route, &req, &reader, &res);
    });
  }
  server.Get("/", [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(self->page(), "text/html; charset=utf-8");
  });
  server.Get("/summary", [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(self->summary().toJson().dump(2), "application/json");
  });
  // Port 0 asks bind_to_any_port for a free port. A fixed port reports success as a bool, mapped
  // to the port or -1.
  collector->port_ = collector->options_.port == 0
                         ? server.bind_to_any_port(collector->options_.host)
                         : (server.bind_to_port(collector->options_.host, collector->options_.port)
                                ? collector->options_.port
                                : -1);
  if (collector->port_ <= 0) {
    if (error) *error = "cannot listen on " + collector->options_.host;
    return nullptr;
  }
  // Started only after port_ is set, since the watch matches sockets against port_.
  collector->watcher_ = std::thread([self] { self->watchHeaderTimes(); });
  // The socket listens already: connections wait in its backlog until the loop accepts them.
  auto ended = std::make_shared<std::promise<void>>();
  collector->loopEnded_ = ended->get_future().share();
  // The promise is fulfilled once listen_after_bind returns, which is what stop polls for.
  collector->thread_ = std::thread([self, ended] {
    self->server_->listen_after_bind();
    ended->set_value();
  });
  return collector;
}

// stop runs first so no handler or watch still uses db_ after it is closed.
Collector::~Collector() {
  stop();
  if (db_) sqlite3_close(db_);
}

// Can be called twice: the second call finds no joinable thread and does nothing.
void Collector::stop() {
  if (watcher_.joinable()) {
    {
      std::lock_guard lock(watchMutex_);
      watchStop_ = true;
    }
    watchWake_.notify_all();
    watcher_.join();
  }
  if (!thread_.joinable()) return;
  // A stop that comes before the loop has started is lost: stop until the loop has ended.
  do {
    // Repeated every 20 ms until the loop has returned.
    server_->stop();
  } while (loopEnded_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready);
  thread_.join();
}

std::string Collector::url() const {
  return options_.host.find(':') == std::string::npos
             ? "http://" + options_.host + ":" + std::to_string(port_)
             : "http://[" + options_.host + "]:" + std::to_string(port_);
}

// Replaces any answers still queued instead of adding to them.
void Collector::script(std::vector<ScriptedAnswer> answers) {
  std::lock_guard lock(mutex_);
  script_.assign(answers.begin(), answers.end());
}

Summary Collector::summary() const {
  std::lock_guard lock(mutex_);
  return summary_;
}

std::vector<nlohmann::json> Collector::logs() const {
  std::lock_guard lock(mutex_);
  return logs_;
}

// Woken by store. A count of 0 returns true at once, and duplicates count, since logs_ holds them
// too.
bool Collector::waitForLogs(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return stored_.wait_for(lock, timeout, [&] { return logs_.size() >= count; });
}

// Counts every POST that reached handle, refused ones included; GET requests are not counted.
std::size_t Collector::requestCount() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void Collector::markConnection(const std::string& peer, bool busy) {
  std::lock_guard lock(watchMutex_);
  // Each call overwrites the state, so `since` is the time of the last change between busy and
  // idle.
  connections_[peer] = ConnectionState{busy, std::chrono::steady_clock::now()};
}

void Collector::watchHeaderTimes() {
  using namespace std::chrono_literals;
  const auto timeout = options_.headerTimeout;
  // A quarter of the time-out, kept between 10 ms and 1 s: 5000 ms checks every 1000 ms, and 20 ms
  // every 10 ms. A slow connection is closed between the time-out and the time-out plus one
  // interval.
  const auto interval = std::clamp<std::chrono::milliseconds>(timeout / 4, 10ms, 1000ms);
  std::unique_lock lock(watchMutex_);
  // wait_for returns true only when watchStop_ is set, which ends the loop; the predicate is read
  // under the lock.
  while (!watchWake_.wait_for(lock, interval, [this] { return watchStop_; })) {
    // Unlocked while scanning descriptors, so workers calling markConnection are not held up.
    lock.unlock();
    // The accepted connections, found among the process's descriptors: httplib does not say
    // which socket serves which request.
    std::map<std::string, int> open;
    std::error_code ec;
    // The error_code form turns a missing or unreadable /proc into an empty scan instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const auto fd = parseDecimal(entry.path().filename().string());
      // Checked before the narrowing cast to int.
      if (!fd || *fd > INT32_MAX) continue;
      if (auto peer = acceptedPeerOf(static_cast<int>(*fd), port_)) {
        open.emplace(std::move(*peer), static_cast<int>(*fd));
      }
    }
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<int, std::string>> late;
    lock.lock();
    // Forgets peers whose socket has closed, so a later connection from the same address and port
    // starts fresh.
    std::erase_if(connections_, [&](const auto& item) { return !open.contains(item.first); });
    for (const auto& [peer, fd] : open) {
      // A peer seen for the first time is recorded as idle from now, so its time starts at first
      // sight.
      const auto& state = connections_.try_emplace(peer, ConnectionState{false, now}).first->second;
      // Busy peers are never closed, however long they have been busy.
      if (!state.busy && now - state.since > timeout) late.emplace_back(fd, peer);
    }
    lock.unlock();
    // The shutdowns happen outside the lock.
    for (const auto& [fd, peer] : late) {
      // Checked again just before: the descriptor may have been closed and reused meanwhile.
      // The worker reading from it sees the end of the stream and closes it.
      if (acceptedPeerOf(fd, port_) == peer) ::shutdown(fd, SHUT_RDWR);
    }
    lock.lock();
  }
}

void Collector::handle(const std::string& route, const void* request, const void* reader,
                       void* response) {
  // The requests arrive as void pointers so that the header needs no httplib types.
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  // The body as the handlers see it: after httplib undid any Content-Encoding, so the limit
  // also holds against a small compressed body that inflates without end.
  std::string body;
  bool tooLarge = false;
  const bool read = (*static_cast<const httplib::ContentReader*>(reader))(
      [&](const char* data, std::size_t size) {
        // Written as a subtraction: body.size() never exceeds the limit, so it cannot wrap. A
        // chunk that would pass the limit stops the read.
        if (size > options_.maxInflatedBodyBytes - body.size()) {
          tooLarge = true;
          return false;
        }
        body.append(data, size);
        return true;
      });
  // Refusals here count the request but take no scripted answer.
  auto refuse = [&](int status, const std::string& why) {
    res.status = status;
    // What is left of a body read only in part must not be taken for the next request.
    if (!read) res.set_header("Connection", "close");
    res.set_content(nlohmann::json({{"error", why}}).dump(), "application/json");
    std::lock_guard lock(mutex_);
    ++requests_;
    ++summary_.refusedRequests;
  };
  if (tooLarge) {
    return refuse(413, "the body inflates to more than " +
                           std::to_string(options_.maxInflatedBodyBytes) + " bytes");
  }
  if (!read) {
    // When the declared length is over the wire limit, the reason is given as 413; any other
    // failed read is 400.
    const auto sent = parseDecimal(req.get_header_value("Content-Length"));
    if (sent && *sent > options_.maxBodyBytes) {
      return refuse(413,
                    "the body is longer than " + std::to_string(options_.maxBodyBytes) + " bytes");
    }
    return refuse(400, "the body cannot be read");
  }
  // Recorded for the wire-bytes count. Without Content-Length, store receives the inflated size
  // for both.
  std::optional<std::uint64_t> length;
  if (req.has_header("Content-Length")) {
    length = parseDecimal(req.get_header_value("Content-Length"));
    if (!length) return refuse(400, "Content-Length is no number");
    if (req.has_header("Transfer-Encoding")) {
      return refuse(400, "a request carries Transfer-Encoding or Content-Length, not both");
    }
  }
  // The answer is taken before the checks, so a malformed request still uses one up.
  std::optional<ScriptedAnswer> answer;
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    if (!script_.empty()) {
      answer = script_.front();
      script_.pop_front();
    }
  }
  std::vector<nlohmann::json> logs;
  // Runs even when the script refuses, so that refusedLogsPerType can count the logs of
  // well-formed requests.
  const auto problem = route == kBeaconPath ? checkBeaconRequest(request, body, logs)
                                            : checkRelayRequest(request, body, logs);
  // A scripted 200 falls through to normal handling, including a 400 for a bad request.
  if (answer && answer->status != 200) {
    res.status = answer->status;
    // The optional is tested for presence, so "503:0" still sends the header with 0.
    if (answer->retryAfterMs)
      res.set_header("x-bk-retry-after-ms", std::to_string(*answer->retryAfterMs));
    res.set_content("{\"status\":\"scripted\"}", "application/json");
    std::lock_guard lock(mutex_);
    ++summary_.refusedRequests;
    // A malformed request's logs may be only partly collected, so they are not counted.
    if (!problem) {
      for (const auto& log : logs)
        ++summary_.refusedLogsPerType[typeOf(log)];
    }
    return;
  }
  if (problem) {
    res.status = 400;
    res.set_content(nlohmann::json({{"error", *problem}}).dump(), "application/json");
    std::lock_guard lock(mutex_);
    ++summary_.refusedRequests;
    return;
  }
  // The wire size is the declared Content-Length when present, else the body's length.
  store(route, logs, length.value_or(body.size()), body.size());
  res.status = 200;
  res.set_content("{\"status\":\"ok\"}", "application/json");
}

// Checks in order and returns the first failure's message; nothing means the request is
// well-formed.
std::optional<std::string> Collector::checkBeaconRequest(const void* request,
                                                         const std::string& body,
                                                         std::vector<nlohmann::json>& logs) const {
  const auto& req = *static_cast<const httplib::Request*>(request);
  if (req.get_param_value("api-version") != "1.0.0") return "query: api-version must be 1.0.0";
  // rfind at position 0 is a prefix test, so "application/json; charset=utf-8" passes.
  if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0)
    return "Content-Type must be application/json";
  if (req.get_header_value("Install-ID").empty()) return "Install-ID is missing";
  if (req.get_header_value("App-Secret").empty()) return "App-Secret is missing";
  if (options_.appSecret && req.get_header_value("App-Secret") != *options_.appSecret)
    return "App-Secret is not this application's";
  // Parses without exceptions; malformed JSON yields a discarded value.
  const auto container = nlohmann::json::parse(body, nullptr, false);
  if (container.is_discarded() || !container.is_object() || !container.contains("logs") ||
      !container["logs"].is_array() || container["logs"].empty()) {
    return "the body is no log container";
  }
  // The first log missing a field fails the whole request, though earlier logs are already in
  // `logs`.
  for (const auto& log : container["logs"]) {
    for (const char* field : {"type", "timestamp", "device"}) {
      if (!log.is_object() || !log.contains(field)) return std::string("a log has no ") + field;
    }
    logs.push_back(log);
  }
  return std::nullopt;
}

std::optional<std::string> Collector::checkRelayRequest(const void* request,
                                                        const std::string& body,
                                                        std::vector<nlohmann::json>& logs) const {
  const auto& req = *static_cast<const httplib::Request*>(request);
  if (req.get_header_value("Content-Type").rfind("application/x-json-stream", 0) != 0)
    return "Content-Type must be application/x-json-stream";
  if (req.get_header_value("apikey").empty()) return "apikey is missing";
  std::uint64_t uploadTime = 0;
  // Only the first nine characters are read: a longer millisecond time passes if those are digits,
  // while an empty or non-numeric header fails.
  if (!parseUnsigned(req.get_header_value("Upload-Time").substr(0, 9), uploadTime))
    return "Upload-Time is missing";
  if (req.has_header("Tickets")) {
    const auto tickets = nlohmann::json::parse(req.get_header_value("Tickets"), nullptr, false);
    if (tickets.is_discarded() || !tickets.is_object()) return "Tickets is no JSON object";
  }
  // The body is newline-delimited JSON, one object per line; blank lines are skipped.
  std::stringstream lines(body);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto log = nlohmann::json::parse(line, nullptr, false);
    if (log.is_discarded() || !log.is_object()) return "a line is no JSON object";
    for (const char* field : {"ver", "name", "time"}) {
      if (!log.contains(field)) return std::string("a log has no ") + field;
    }
    logs.push_back(std::move(log));
  }
  // A body of only blank lines ends here.
  if (logs.empty()) return "no logs";
  return std::nullopt;
}

void Collector::store(const std::string& route, const std::vector<nlohmann::json>& logs,
                      std::size_t wireBytes, std::size_t inflatedBytes) {
  // Everything runs under mutex_, so the database, identities_, logs_ and summary_ change together
  // for each batch.
  std::lock_guard lock(mutex_);
  const std::int64_t received = nowMs();
  // One transaction per batch, so a batch's log rows and its batch row are committed together.
  sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db_,
                     "INSERT INTO logs (received_ms, route, type, sid, duplicate, log) VALUES "
                     "(?, ?, ?, ?, ?, ?)",
                     -1, &insert, nullptr);
  std::size_t duplicates = 0;
  for (const auto& log : logs) {
    // The set's insert reports false for an identity already seen. Duplicates are still stored,
    // appended to logs_ and counted in logs and logsPerType, and are flagged in the row.
    const bool duplicate = !identities_.insert(identityOf(route, log)).second;
    duplicates += duplicate;
    const std::string type = typeOf(log);
    // A missing or non-string sid is stored as "" and left out of the session counts.
    const std::string sid =
        log.contains("sid") && log["sid"].is_string() ? log["sid"].get<std::string>() : "";
    const std::string text = log.dump();
    sqlite3_bind_int64(insert, 1, received);
    // SQLITE_TRANSIENT makes SQLite copy the text, since the local strings die before the commit.
    sqlite3_bind_text(insert, 2, route.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, type.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, sid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 5, duplicate ? 1 : 0);
    sqlite3_bind_text(insert, 6, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // Resets the statement so it can be reused for the next log, whose values replace these
    // bindings.
    sqlite3_reset(insert);
    ++summary_.logsPerType[type];
    if (!sid.empty()) ++summary_.logsPerSession[sid];
    logs_.push_back(log);
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* batch = nullptr;
  sqlite3_prepare_v2(db_,
                     "INSERT INTO batches (received_ms, route, wire_bytes, inflated_bytes, logs) "
                     "VALUES (?, ?, ?, ?, ?)",
                     -1, &batch, nullptr);
  sqlite3_bind_int64(batch, 1, received);
  sqlite3_bind_text(batch, 2, route.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(batch, 3, static_cast<sqlite3_int64>(wireBytes));
  sqlite3_bind_int64(batch, 4, static_cast<sqlite3_int64>(inflatedBytes));
  sqlite3_bind_int64(batch, 5, static_cast<sqlite3_int64>(logs.size()));
  sqlite3_step(batch);
  sqlite3_finalize(batch);
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);

  ++summary_.batches;
  summary_.logs += logs.size();
  summary_.duplicates += duplicates;
  summary_.bytesOnWire += wireBytes;
  summary_.bytesInflated += inflatedBytes;
  // Notified after every count is updated, still under the lock that waitForLogs waits on.
  stored_.notify_all();
  if (options_.printBatches) {
    std::cout << "batch " << route << ": " << logs.size() << " log(s), " << wireBytes
              << " bytes on the wire, " << inflatedBytes << " inflated"
              << (duplicates ? ", " + std::to_string(duplicates) + " duplicate(s)" : "")
              << std::endl;
  }
}

// Copies what it needs under the lock and builds the HTML outside it.
std::string Collector::page() const {
  std::vector<nlohmann::json> latest;
  Summary summary;
  {
    std::lock_guard lock(mutex_);
    summary = summary_;
    // The last 20 logs, or all of them when there are fewer.
    const std::size_t from = logs_.size() > 20 ? logs_.size() - 20 : 0;
    latest.assign(logs_.begin() + static_cast<std::ptrdiff_t>(from), logs_.end());
  }
  // Escapes the characters that matter in element text and quoted attributes.
  auto escape = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      switch (c) {
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '&':
          out += "&amp;";
          break;
        case '"':
          out += "&quot;";
          break;
        default:
          out += c;
      }
    }
    return out;
  };
  std::string html =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Collector</title></head><body>"
      "<h1>Collector</h1><pre>" +
      escape(summary.toText()) + "</pre><h2>Latest logs</h2><ol>";
  // Reverse order puts the newest log first.
  for (auto it = latest.rbegin(); it != latest.rend(); ++it)
    html += "<li><pre>" + escape(it->dump(2)) + "</pre></li>";
  html += "</ol></body></html>";
  return html;
}

// The defaults named here are the ones parseCommandLine sets, except the host, which comes from
// Options.
const char kUsage[] =
    "usage: collector [--port N] [--host ADDRESS] [--db FILE] [--script ANSWERS]\n"
    "                 [--app-secret SECRET] [--quiet]\n"
    "  --port N          the port, 0 to 65535 (default 8080; 0 picks a free one)\n"
    "  --host ADDRESS    the IPv4 or IPv6 address to listen on, or localhost (default "
    "127.0.0.1)\n"
    "  --db FILE         the SQLite file the logs go to (default collector.sqlite)\n"
    "  --script ANSWERS  answers for the first requests, e.g. 503:250x3,200 (at most 100000)\n"
    "  --app-secret SECRET  refuse Beacon requests carrying another App-Secret\n"
    "  --quiet           no line per batch\n"
    "Open http://HOST:PORT/ for the summary and the latest logs.\n";

std::optional<CommandLine> parseCommandLine(const std::vector<std::string>& arguments,
                                            std::string* error) {
  // The defaults differ from Options: port 8080 instead of any port, a file instead of memory, and
  // printing on.
  CommandLine line;
  line.options.port = 8080;
  line.options.database = "collector.sqlite";
  line.options.printBatches = true;
  auto fail = [&](const std::string& why) -> std::optional<CommandLine> {
    if (error) *error = why;
    return std::nullopt;
  };
  // Options may repeat, and the last value wins.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--quiet") {
      line.options.printBatches = false;
      continue;
    }
    // Parsing goes on after help, so later bad arguments still fail.
    if (name == "--help" || name == "-h") {
      line.showHelp = true;
      continue;
    }
    if (name != "--port" && name != "--host" && name != "--db" && name != "--script" &&
        name != "--app-secret") {
      return fail("unknown argument \"" + name + "\"");
    }
    if (i + 1 >= arguments.size()) return fail(name + " needs a value");
    const std::string& value = arguments[++i];
    if (name == "--port") {
      const auto port = parseDecimal(value);
      // "0" is allowed and makes start pick a free port.
      if (!port || *port > 65535) {
        return fail("--port: \"" + value + "\" is not a port number from 0 to 65535");
      }
      line.options.port = static_cast<int>(*port);
    } else if (name == "--host") {
      // Large enough for either address family; used only to validate the value.
      unsigned char address[sizeof(in6_addr)];
      // "localhost" is kept as given; it is not resolved here.
      if (value != "localhost" && ::inet_pton(AF_INET, value.c_str(), address) != 1 &&
          ::inet_pton(AF_INET6, value.c_str(), address) != 1) {
        return fail("--host: \"" + value + "\" is not an IPv4 or IPv6 address");
      }
      line.options.host = value;
    } else if (name == "--db") {
      if (value.empty()) return fail("--db needs a file name");
      line.options.database = value;
    } else if (name == "--script") {
      std::string why;
      auto script = parseScript(value, &why);
      if (!script) return fail("--script: " + why);
      line.script = std::move(*script);
    } else {
      if (value.empty()) return fail("--app-secret needs a secret");
      line.options.appSecret = value;
    }
  }
  return line;
}

}  // namespace collector

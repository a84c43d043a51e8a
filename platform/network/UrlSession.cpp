/*
 * Implements the HTTP session on libcurl's multi interface: `dataTask` builds a shared task state,
 * and `resume` and `cancel` become commands queued under one mutex for a detached engine thread.
 * That thread takes the queued commands, configures and adds easy handles, drives all transfers,
 * and turns each finished transfer into a response with its body or into a URL error. Each task's
 * completion runs at most once: on the engine thread, or on the global dispatch queue once that
 * thread has ended. Invalidating either lets running tasks finish or cancels them; the thread ends
 * by itself when the session is invalidated and no task or command is left. A test can install a
 * factory that `UrlSession::create` asks first.
 */
#include "platform/network/UrlSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/runtime/Diagnostics.h"
#include "platform/runtime/Dispatch.h"

namespace platform {
namespace {

// Function-local statics are built on first use, so the factory can be set from other static
// initialisers without depending on initialisation order.
std::mutex& factoryMutex() {
  static std::mutex m;
  return m;
}

UrlSession::Factory& factorySlot() {
  static UrlSession::Factory factory;
  return factory;
}

void ensureCurlInitialized() {
  static std::once_flag once;
  // libcurl's global setup runs once per process, on first use by an engine, before any multi or
  // easy handle is created.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

char lowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// Leading space and tab are removed; trailing CR and LF are removed as well, since header lines
// arrive ending in "\r\n".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A method is one HTTP token.
bool isValidMethod(std::string_view method) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  // "GET" and "M-SEARCH" pass; "" and "GET /" (space) do not.
  if (method.empty()) return false;
  for (const char c : method) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

UrlError makeError(long code, std::string_view description, const char* detail) {
  UrlError error;
  error.code = code;
  error.description = std::string(description);
  // A non-empty detail is appended in parentheses, as "description (detail)"; the detail is
  // libcurl's error buffer.
  if (detail != nullptr && *detail != '\0') error.description += std::string(" (") + detail + ")";
  return error;
}

// The URL error for a failed transfer. `osErrno` is the system error of the last connection
// attempt, which tells an unreachable network from a refused connection.
UrlError errorForTransfer(CURLcode code, long osErrno, const char* detail) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return makeError(kURLErrorBadURL, "The URL is not valid.", detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return makeError(kURLErrorUnsupportedURL, "The URL's scheme is not supported.", detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return makeError(kURLErrorCannotFindHost, "The host name could not be resolved.", detail);
    case CURLE_COULDNT_CONNECT:
      // The socket error tells a missing network (not connected) apart from a host that refused or
      // did not answer (cannot connect).
      if (osErrno == ENETUNREACH || osErrno == ENETDOWN) {
        return makeError(kURLErrorNotConnectedToInternet, "The network is unreachable.", detail);
      }
      return makeError(kURLErrorCannotConnectToHost, "Could not connect to the server.", detail);
    case CURLE_OPERATION_TIMEDOUT:
      return makeError(kURLErrorTimedOut, "The request timed out.", detail);
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      if (osErrno == ENETUNREACH || osErrno == ENETDOWN) {
        return makeError(kURLErrorNotConnectedToInternet, "The network is unreachable.", detail);
      }
      return makeError(kURLErrorNetworkConnectionLost, "The network connection was lost.", detail);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return makeError(kURLErrorSecureConnectionFailed,
                       "A secure connection to the server could not be made.", detail);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return makeError(kURLErrorServerCertificateUntrusted,
                       "The server's certificate is not trusted.", detail);
    case CURLE_SSL_CERTPROBLEM:
      return makeError(kURLErrorClientCertificateRejected, "The client certificate was rejected.",
                       detail);
    case CURLE_TOO_MANY_REDIRECTS:
      return makeError(kURLErrorHTTPTooManyRedirects, "Too many redirects.", detail);
    case CURLE_WEIRD_SERVER_REPLY:
      return makeError(kURLErrorBadServerResponse, "The server's response was not valid.", detail);
    case CURLE_BAD_CONTENT_ENCODING:
      return makeError(kURLErrorCannotDecodeContentData, "The response could not be decoded.",
                       detail);
    case CURLE_FILESIZE_EXCEEDED:
      return makeError(kURLErrorDataLengthExceedsMaximum, "The response is too large.", detail);
    case CURLE_ABORTED_BY_CALLBACK:
      return makeError(kURLErrorCancelled, "The request was cancelled.", detail);
    default:
      // Codes not listed keep libcurl's own message under the unknown code.
      return makeError(kURLErrorUnknown, curl_easy_strerror(code), detail);
  }
}

UrlError cancelledError() {
  return makeError(kURLErrorCancelled, "The request was cancelled.", nullptr);
}

// Loopback hosts are never reached through a proxy, whatever the environment says about others.
std::string proxyExclusions() {
  // The lower-case variable wins; the upper-case one is read only when the lower-case one is unset
  // or empty.
  const char* fromEnvironment = std::getenv("no_proxy");
  if (fromEnvironment == nullptr || *fromEnvironment == '\0')
    fromEnvironment = std::getenv("NO_PROXY");
  std::string list = fromEnvironment != nullptr ? fromEnvironment : "";
  // A lone "*" already excludes every host and is returned unchanged.
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

}  // namespace

std::optional<std::string> HttpUrlResponse::valueForHTTPHeaderField(std::string_view name) const {
  for (const auto& [field, value] : headerFields) {
    // The first field whose name matches, ignoring ASCII case, wins: "content-type" finds
    // "Content-Type".
    if (equalsIgnoringCase(field, name)) return value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The engine: one multi handle and the thread that drives it.

namespace {

// One request, from `dataTask` until its completion has run.
struct TaskState {
  std::uint64_t id = 0;
  UrlRequest request;
  UrlSession::DataTaskCompletion completion;
  // Atomic because the caller's thread and the engine thread both read and set these.
  std::atomic<bool> resumed{false};
  std::atomic<bool> completed{false};

  // Touched only on the engine thread.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  // Both limits are copied from the configuration in `configure`; with a body limit of 0 the first
  // body chunk stops the transfer with nothing kept.
  std::size_t bodyLimit = 0;
  std::size_t headerLimit = 0;
  std::size_t headerBytes = 0;
  // Why the transfer was stopped from a callback, if it was.
  enum class Stop { None, BodyKept, UnaskedEncoding, HeadersTooLarge } stop = Stop::None;
  // libcurl writes its message for a failed transfer here; it must outlive the easy handle's use,
  // which the task does.
  char errorBuffer[CURL_ERROR_SIZE] = {};

  ~TaskState() {
    // The easy handle is freed with the task, after `transferDone` or `cancelTransfer` have
    // removed it from the multi handle.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headerList != nullptr) curl_slist_free_all(headerList);
  }

  // Runs the completion unless it has run already.
  void complete(std::optional<std::vector<std::uint8_t>> data,
                std::optional<HttpUrlResponse> response, std::optional<UrlError> error) {
    // The exchange makes a second call a no-op, so a cancel racing with a finished transfer
    // reports only once.
    if (completed.exchange(true)) return;
    // The handler is moved out before it runs, so whatever it captured is released when it
    // returns.
    auto handler = std::move(completion);
    completion = nullptr;
    if (!handler) return;
    // A throwing completion is reported as a diagnostic instead of unwinding the engine thread.
    try {
      handler(std::move(data), std::move(response), std::move(error));
    } catch (const std::exception& e) {
      reportDiagnostic(DiagnosticLevel::Error,
                       std::string("a URL session completion threw: ") + e.what());
    } catch (...) {
      reportDiagnostic(DiagnosticLevel::Error, "a URL session completion threw");
    }
  }
};

// The encodings asked for in "Accept-Encoding"; a body in any other is not decoded or kept.
constexpr const char* kAcceptedEncodings = "gzip, deflate";

bool isAcceptedEncoding(std::string_view token) {
  return equalsIgnoringCase(token, "gzip") || equalsIgnoringCase(token, "x-gzip") ||
         equalsIgnoringCase(token, "deflate") || equalsIgnoringCase(token, "identity");
}

// Returning less than was given stops the transfer; `stop` tells why.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* task = static_cast<TaskState*>(user);
  // Returning anything other than `n` makes libcurl end the transfer with a write error, which
  // `transferDone` reads through `stop`.
  const std::size_t n = size * count;
  // Once a reason to stop is set (for instance an unasked encoding seen in the headers), the first
  // body chunk ends the transfer.
  if (task->stop != TaskState::Stop::None) return 0;
  // Example: a limit of 10 with 8 bytes kept and a 5-byte chunk gives room 2, keeps 2 bytes and
  // stops as `BodyKept`.
  const std::size_t room = task->bodyLimit - std::min(task->bodyLimit, task->body.size());
  const std::size_t kept = std::min(room, n);
  task->body.insert(task->body.end(), data, data + kept);
  if (kept == n) return n;
  task->stop = TaskState::Stop::BodyKept;
  return 0;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* task = static_cast<TaskState*>(user);
  const std::size_t n = size * count;
  // The count covers every header line of the current response, line breaks included.
  task->headerBytes += n;
  if (task->headerBytes > task->headerLimit) {
    task->stop = TaskState::Stop::HeadersTooLarge;
    return 0;
  }
  const std::string_view line = trim(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim one such as 100 Continue): keep only its fields.
    task->responseHeaders.clear();
    // The counter restarts at the status line's own size, so interim responses do not count
    // against the limit.
    task->headerBytes = n;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    task->responseHeaders.emplace_back(std::string(name), std::string(value));
    if (equalsIgnoringCase(name, "Content-Encoding")) {
      std::string_view rest = value;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view token = trim(rest.substr(0, comma));
        // For "gzip, br" the token "br" is not asked for, so the body will be stopped and dropped;
        // the header itself is still recorded.
        if (!token.empty() && !isAcceptedEncoding(token))
          task->stop = TaskState::Stop::UnaskedEncoding;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // Returning the full size keeps the transfer going even when an unasked encoding was seen; the
  // stop takes effect in `onBody`.
  return n;
}

}  // namespace

class CurlUrlSession::Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(UrlSessionConfiguration configuration)
      : configuration_(std::move(configuration)), proxyExclusions_(proxyExclusions()) {
    ensureCurlInitialized();
    multi_ = curl_multi_init();
    // A per-host connection cap is set only when the configuration names a positive one; otherwise
    // libcurl's default stands.
    if (multi_ != nullptr && configuration_.httpMaximumConnectionsPerHost &&
        *configuration_.httpMaximumConnectionsPerHost > 0) {
      curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                        *configuration_.httpMaximumConnectionsPerHost);
    }
  }

  ~Engine() {
    // Tasks, and with them their easy handles, are released before the multi handle they were
    // added to is cleaned up.
    tasks_.clear();
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
  }

  void start() {
    if (multi_ == nullptr) {
      std::lock_guard lock(mutex_);
      // With no multi handle the engine is marked finished at once, so every later command
      // completes its task as cancelled on the global queue.
      invalidated_ = true;
      finished_ = true;
      reportDiagnostic(DiagnosticLevel::Error, "cannot create a URL session: out of memory");
      return;
    }
    // The thread owns the engine too, so that it can finish its tasks after the session is gone.
    std::thread thread([self = shared_from_this()] { self->run(); });
    thread.detach();
  }

  std::shared_ptr<TaskState> newTask(UrlRequest request, DataTaskCompletion completion) {
    auto task = std::make_shared<TaskState>();
    // Identifiers count up from 1 across the engine: the first task gets 1, the next 2.
    task->id = nextId_.fetch_add(1) + 1;
    task->request = std::move(request);
    task->completion = std::move(completion);
    return task;
  }

  void resume(const std::shared_ptr<TaskState>& task) {
    // Only the first resume queues a start; later ones do nothing.
    if (task->resumed.exchange(true)) return;
    submit(Command{Command::Start, task});
  }

  void cancel(const std::shared_ptr<TaskState>& task) { submit(Command{Command::Cancel, task}); }

  void invalidate(bool cancelTasks) {
    {
      std::lock_guard lock(mutex_);
      // A repeated finish request is ignored; a cancelling one is always queued, even after a
      // finish request.
      if (!cancelTasks && invalidated_) return;
      invalidated_ = true;
      // `finishing_` records that running tasks may complete, which keeps the session's destructor
      // from cancelling them.
      if (!cancelTasks) finishing_ = true;
    }
    if (cancelTasks) submit(Command{Command::CancelAll, nullptr});
    wake();
  }

  bool isFinishing() {
    std::lock_guard lock(mutex_);
    return finishing_;
  }

 private:
  struct Command {
    enum Kind { Start, Cancel, CancelAll } kind;
    std::shared_ptr<TaskState> task;
  };

  void submit(Command command) {
    {
      std::lock_guard lock(mutex_);
      // Work that arrives after invalidation is cancelled rather than started.
      if (command.kind == Command::Start && invalidated_) command.kind = Command::Cancel;
      if (!finished_) {
        commands_.push_back(std::move(command));
        wakeLocked();
        return;
      }
    }
    // The thread has ended: report on a queue instead, never on the caller's stack.
    if (command.task && !command.task->completed.load()) {
      DispatchQueue::global()->async(
          [task = command.task] { task->complete(std::nullopt, std::nullopt, cancelledError()); });
    }
  }

  void wake() {
    std::lock_guard lock(mutex_);
    wakeLocked();
  }
  void wakeLocked() {
    // After the thread has ended no wakeup is sent.
    if (!finished_) curl_multi_wakeup(multi_);
  }

  void run() {
    for (;;) {
      std::deque<Command> commands;
      {
        std::lock_guard lock(mutex_);
        // Commands are swapped out so they are processed without holding the mutex, and callers
        // never wait on a transfer step.
        commands.swap(commands_);
      }
      for (auto& command : commands)
        process(command);

      int stillRunning = 0;
      curl_multi_perform(multi_, &stillRunning);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        transferDone(easy, result);
      }

      {
        std::lock_guard lock(mutex_);
        // Checked under the mutex that `submit` also takes, so a command either lands before the
        // loop exits or sees `finished_` and is completed on the queue.
        if (invalidated_ && tasks_.empty() && commands_.empty()) {
          finished_ = true;
          return;
        }
      }
      // With transfers running, wait for their sockets or curl's next timeout (at most a second);
      // with none, sleep until a command wakes the loop, so that an idle session costs nothing.
      int waitMs = std::numeric_limits<int>::max();
      if (stillRunning > 0) {
        long curlTimeout = -1;
        curl_multi_timeout(multi_, &curlTimeout);
        // Examples: libcurl asks for 250 ms, the wait is 250; 5000 ms, the wait is 1000; no
        // timeout (-1), the wait is 1000.
        waitMs = curlTimeout < 0 ? 1000 : static_cast<int>(std::min<long>(curlTimeout, 1000));
      }
      curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
  }

  void process(const Command& command) {
    switch (command.kind) {
      case Command::Start:
        startTransfer(command.task);
        break;
      case Command::Cancel:
        cancelTransfer(command.task);
        break;
      case Command::CancelAll: {
        // The tasks are copied first because `cancelTransfer` erases from `tasks_`, which would
        // invalidate the loop's iterator.
        std::vector<std::shared_ptr<TaskState>> all;
        for (auto& [easy, task] : tasks_)
          all.push_back(task);
        for (auto& task : all)
          cancelTransfer(task);
        break;
      }
    }
  }

  void startTransfer(const std::shared_ptr<TaskState>& task) {
    // A task cancelled before its start command was processed has already completed and is not
    // started.
    if (task->completed.load()) return;
    std::optional<UrlError> error = configure(*task);
    if (!error && curl_multi_add_handle(multi_, task->easy) != CURLM_OK) {
      error = makeError(kURLErrorUnknown, "The request could not be started.", nullptr);
    }
    if (error) {
      task->complete(std::nullopt, std::nullopt, std::move(error));
      return;
    }
    // The map keeps the task, and with it the pointer handed to libcurl's callbacks, alive while
    // the transfer runs.
    tasks_[task->easy] = task;
  }

  void cancelTransfer(const std::shared_ptr<TaskState>& task) {
    // A task not yet started, or already finished, is not in `tasks_`; it is still completed as
    // cancelled, unless it has completed already.
    if (task->easy != nullptr) {
      auto it = tasks_.find(task->easy);
      if (it != tasks_.end()) {
        curl_multi_remove_handle(multi_, task->easy);
        tasks_.erase(it);
      }
    }
    task->complete(std::nullopt, std::nullopt, cancelledError());
  }

  static bool isHttpScheme(const Url& url) {
    const std::string scheme = url.scheme().value_or("");
    return equalsIgnoringCase(scheme, "http") || equalsIgnoringCase(scheme, "https");
  }

  void transferDone(CURL* easy, CURLcode result) {
    auto it = tasks_.find(easy);
    // A transfer whose task was cancelled in this same pass is no longer in the map and is
    // ignored.
    if (it == tasks_.end()) return;
    auto task = it->second;
    curl_multi_remove_handle(multi_, easy);
    tasks_.erase(it);

    // A body stopped on purpose still completes the task with its response: with the bytes
    // kept, or with none when its encoding was not asked for.
    const bool stoppedOnPurpose =
        task->stop == TaskState::Stop::BodyKept || task->stop == TaskState::Stop::UnaskedEncoding;
    if (result != CURLE_OK && stoppedOnPurpose) {
      if (task->stop == TaskState::Stop::UnaskedEncoding) task->body.clear();
      result = CURLE_OK;
    }
    if (result != CURLE_OK && task->stop == TaskState::Stop::HeadersTooLarge) {
      task->complete(std::nullopt, std::nullopt,
                     makeError(kURLErrorBadServerResponse,
                               "The server's response headers exceed " +
                                   std::to_string(task->headerLimit) + " bytes.",
                               nullptr));
      return;
    }
    // Only http and https are allowed on the handle, so this code for an http(s) URL means the
    // reply was not HTTP; any other scheme falls through to the unsupported-URL error.
    if (result == CURLE_UNSUPPORTED_PROTOCOL && isHttpScheme(task->request.url)) {
      // The scheme was fine; what came back was not an HTTP response.
      task->complete(
          std::nullopt, std::nullopt,
          makeError(kURLErrorBadServerResponse,
                    "The server's answer has no valid HTTP status line.", task->errorBuffer));
      return;
    }
    if (result != CURLE_OK) {
      long osErrno = 0;
      // The socket error of the last connection attempt lets `errorForTransfer` report a down
      // network.
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      task->complete(std::nullopt, std::nullopt,
                     errorForTransfer(result, osErrno, task->errorBuffer));
      return;
    }
    HttpUrlResponse response;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.statusCode);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective != nullptr) {
      // The effective URL is where redirects ended; when it does not parse, the request's URL is
      // used.
      if (auto url = Url::parse(effective)) response.url = std::move(*url);
    }
    if (response.url.empty()) response.url = task->request.url;
    response.headerFields = std::move(task->responseHeaders);
    task->complete(std::move(task->body), std::move(response), std::nullopt);
  }

  // Sets up the transfer of a task; an error when the request cannot be made.
  std::optional<UrlError> configure(TaskState& task) {
    const UrlRequest& request = task.request;
    // Checks before `curl_easy_init` leave no easy handle to release when they fail.
    if (request.url.empty()) {
      return makeError(kURLErrorBadURL, "The URL is not valid.", nullptr);
    }
    if (!isValidMethod(request.httpMethod)) {
      return makeError(kURLErrorUnknown, "The request method is not valid.", nullptr);
    }
    task.easy = curl_easy_init();
    if (task.easy == nullptr) {
      return makeError(kURLErrorUnknown, "The request could not be started.", nullptr);
    }
    CURL* e = task.easy;
    curl_easy_setopt(e, CURLOPT_URL, request.url.string().c_str());
    // Keeps libcurl from using signals for timeouts, since transfers run on a thread of their own.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, task.errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    // libcurl gets a raw pointer to the task; `tasks_` holding the task keeps it valid for the
    // transfer.
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &task);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &task);
    // Bodies in the encodings asked for arrive decoded; how much is decoded is bounded by the
    // body limit, since decoding stops with the transfer.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, kAcceptedEncodings);
    task.bodyLimit = configuration_.maximumResponseBodyLength;
    task.headerLimit = configuration_.maximumResponseHeaderLength;
    // libcurl keeps a pointer to this string rather than a copy, which the engine's own member
    // outlives.
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxyExclusions_.c_str());

    const double seconds = request.timeoutInterval > 0 ? request.timeoutInterval
                                                       : configuration_.timeoutIntervalForRequest;
    if (seconds > 0) {
      // A request's own positive timeout wins over the configuration's; 2.5 s gives 2500 ms, and a
      // timeout under 1 ms becomes 1 ms, since 0 would mean no limit to libcurl.
      const long ms = static_cast<long>(seconds * 1000.0);
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms > 0 ? ms : 1L);
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms > 0 ? ms : 1L);
    }

    const std::string& method = request.httpMethod;
    // HEAD fetches no body; GET without a body is a plain GET. Every other case posts the body
    // when there is one (or always for POST, with an empty body when none), then names any method
    // other than POST: a PUT with a body posts it under "PUT", and a DELETE without one only sets
    // the method.
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !request.httpBody) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.httpBody || method == "POST") {
        static const char kEmpty[] = "";
        const auto* data = request.httpBody && !request.httpBody->empty()
                               ? reinterpret_cast<const char*>(request.httpBody->data())
                               : kEmpty;
        const curl_off_t size =
            request.httpBody ? static_cast<curl_off_t>(request.httpBody->size()) : 0;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, size);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
      }
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool hasContentType = false;
    bool hasExpect = false;
    for (const auto& [name, value] : request.allHTTPHeaderFields) {
      // Fields that could break the request (empty name, a colon in the name, a line break) are
      // skipped without error.
      if (name.empty() || hasLineBreak(name) || name.find(':') != std::string::npos ||
          hasLineBreak(value)) {
        continue;
      }
      if (equalsIgnoringCase(name, "Content-Type")) hasContentType = true;
      if (equalsIgnoringCase(name, "Expect")) hasExpect = true;
      // "Name;" is how an empty value is sent; "Name:" would remove the header.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      task.headerList = curl_slist_append(task.headerList, line.c_str());
    }
    // No content type unless the request names one (libcurl would add a form type to bodies),
    // and no waiting for "100 Continue" before large bodies.
    if (!hasContentType) task.headerList = curl_slist_append(task.headerList, "Content-Type:");
    if (!hasExpect) task.headerList = curl_slist_append(task.headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, task.headerList);
    return std::nullopt;
  }

  const UrlSessionConfiguration configuration_;
  const std::string proxyExclusions_;
  CURLM* multi_ = nullptr;
  // Atomic because `dataTask` may be called from any thread while the engine runs.
  std::atomic<std::uint64_t> nextId_{0};

  std::mutex mutex_;
  std::deque<Command> commands_;
  bool invalidated_ = false;
  bool finishing_ = false;
  bool finished_ = false;

  // Touched only on the engine thread.
  std::map<CURL*, std::shared_ptr<TaskState>> tasks_;
};

// ---------------------------------------------------------------------------------------------

namespace {

class CurlDataTask final : public UrlSessionDataTask {
 public:
  CurlDataTask(std::shared_ptr<CurlUrlSession::Engine> engine, std::shared_ptr<TaskState> task)
      : engine_(std::move(engine)), task_(std::move(task)) {}

  std::uint64_t taskIdentifier() const override { return task_->id; }
  void resume() override { engine_->resume(task_); }
  void cancel() override { engine_->cancel(task_); }

 private:
  // Holding the engine lets a task resume or cancel after its session is gone; a start then
  // becomes a cancel, since the session's destructor invalidated the engine.
  std::shared_ptr<CurlUrlSession::Engine> engine_;
  std::shared_ptr<TaskState> task_;
};

}  // namespace

CurlUrlSession::CurlUrlSession(UrlSessionConfiguration configuration)
    : configuration_(configuration), engine_(std::make_shared<Engine>(std::move(configuration))) {
  // The engine thread runs from construction on and sleeps until the first command arrives.
  engine_->start();
}

CurlUrlSession::~CurlUrlSession() {
  // The thread ends by itself once its tasks have completed; nothing here waits for it, so that
  // dropping a session never blocks on a completion that is waiting for the caller.
  if (!engine_->isFinishing()) engine_->invalidate(/*cancelTasks=*/true);
}

std::shared_ptr<UrlSessionDataTask> CurlUrlSession::dataTask(UrlRequest request,
                                                             DataTaskCompletion completion) {
  return std::make_shared<CurlDataTask>(
      engine_, engine_->newTask(std::move(request), std::move(completion)));
}

void CurlUrlSession::finishTasksAndInvalidate() {
  engine_->invalidate(/*cancelTasks=*/false);
}

void CurlUrlSession::invalidateAndCancel() {
  engine_->invalidate(/*cancelTasks=*/true);
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<UrlSession> UrlSession::create(const UrlSessionConfiguration& configuration) {
  // The factory is copied under the lock and called after it is released, so a factory may itself
  // call `setFactory` without deadlocking on the mutex.
  Factory factory;
  {
    std::lock_guard lock(factoryMutex());
    factory = factorySlot();
  }
  if (factory) {
    // A factory that answers null falls back to the libcurl session.
    if (auto session = factory(configuration)) return session;
  }
  return std::make_shared<CurlUrlSession>(configuration);
}

void UrlSession::setFactory(Factory factory) {
  std::lock_guard lock(factoryMutex());
  factorySlot() = std::move(factory);
}

void UrlSession::resetFactory() {
  // An empty factory makes `create` always build the libcurl session.
  setFactory(nullptr);
}

}  // namespace platform

// beacon-sample: drives the SDK the way an application does, for people trying the SDK and for
// the end-to-end tests. It tracks N events named "sample" with a string property "seq" and prints
// "stored SEQ" for each once the SDK has stored it, or "refused SEQ" when the log queue was full
// and "not-stored SEQ" when the store could not keep it; then it waits until the store is empty
// (every log confirmed sent, also those left by an earlier, killed run) or the flush wait runs
// out, shuts the SDK down as an application does before it exits (the sends still on the wire
// get --shutdown-deadline milliseconds), and prints "shutdown complete" or "shutdown cancelled",
// "peak-memory-kib N" with its peak resident memory, and last "drained", or "pending N" with the
// logs still stored. With --log-level, the SDK's log goes to standard error.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "Beacon/Beacon.h"
#include "Beacon/Internals/Channel/ChannelGroupDefault.h"
#include "Beacon/Internals/Model/CompactSchema/CompactSchemaLog.h"
#include "Beacon/LogUrl.h"
#include "BeaconAnalytics/Analytics.h"
#include "BeaconAnalytics/TransmissionTarget/AnalyticsTransmissionTarget.h"
#include "platform/runtime/Dispatch.h"
#include "platform/system/Bundle.h"
#include "platform/system/SystemLog.h"

namespace {

constexpr const char* kUsage =
    "usage: beacon-sample --log-url URL --count N [--rate PER_SECOND] [--start SEQ]\n"
    "                     [--flush-wait SECONDS] [--target TOKEN]\n"
    "                     [--log-level verbose|debug|info|warning|error]\n"
    "                     [--storage-size BYTES] [--queue-max-logs N]\n"
    "                     [--shutdown-deadline MILLISECONDS]\n";
constexpr const char* kSampleAppSecret = "0f0e0d0c-0b0a-4908-8706-050403020100";

// Prints the sequence number of every sample event the store took, or refused.
class StoredPrinter final : public beacon::ChannelDelegate {
 public:
  void channelDidFailSendingLog(beacon::ChannelProtocol& channel,
                                const std::shared_ptr<beacon::AbstractLog>& log,
                                const std::optional<beacon::Error>& error) override {
    if (!error || error->domain != beacon::kErrorDomain) return;
    const char* what = nullptr;
    if (error->code == beacon::kChannelQueueFullErrorCode) {
      what = "refused";
    } else if (error->code == beacon::kChannelNotStoredErrorCode ||
               error->code == beacon::kChannelShutDownErrorCode) {
      what = "not-stored";
    } else {
      return;
    }
    // The end of its enqueue follows; it must not be counted as stored.
    {
      std::lock_guard lock(mutex_);
      notStored_.insert(log.get());
    }
    if (const auto seq = seqOf(channel, log)) {
      std::printf("%s %s\n", what, seq->c_str());
      std::fflush(stdout);
    }
  }

  void channelDidCompleteEnqueueingLog(beacon::ChannelProtocol& channel,
                                       const std::shared_ptr<beacon::AbstractLog>& log,
                                       const std::string&) override {
    {
      std::lock_guard lock(mutex_);
      if (notStored_.erase(log.get()) > 0) return;
    }
    if (const auto seq = seqOf(channel, log)) {
      std::printf("stored %s\n", seq->c_str());
      std::fflush(stdout);
    }
  }

 private:
  static std::optional<std::string> seqOf(beacon::ChannelProtocol& channel,
                                          const std::shared_ptr<beacon::AbstractLog>& log) {
    auto* unit = dynamic_cast<beacon::ChannelUnitProtocol*>(&channel);
    if (!unit) return std::nullopt;
    const std::string group = unit->configuration().groupId();
    std::optional<std::string> seq;
    if (const auto* event = dynamic_cast<const beacon::EventLog*>(log.get());
        event && group == beacon::kAnalyticsGroupId && log->transmissionTargetTokens().empty() &&
        event->typedProperties()) {
      const auto properties = event->typedProperties()->properties();
      if (const auto it = properties.find("seq"); it != properties.end()) {
        if (const auto* text = dynamic_cast<const beacon::StringTypedProperty*>(it->second.get()))
          seq = text->value();
      }
    } else if (const auto* cs = dynamic_cast<const beacon::CompactSchemaLog*>(log.get());
               cs && group == std::string(beacon::kAnalyticsGroupId) + "/relay" && cs->data()) {
      const auto& data = cs->data()->properties();
      if (data.contains("seq") && data["seq"].is_string()) seq = data["seq"].get<std::string>();
    }
    return seq;
  }

  // Refusals arrive on the tracking thread, the ends of enqueues on the log queue.
  std::mutex mutex_;
  std::set<const beacon::AbstractLog*> notStored_;
};

// Tracks the events, then waits until the store is empty: 0 when it is, 1 when the wait ran out.
int trackAndDrain(const std::shared_ptr<beacon::ChannelGroupDefault>& group,
                  const std::shared_ptr<beacon::AnalyticsTransmissionTarget>& targetObject,
                  long long count, long long start, double rate, double flushWait,
                  std::chrono::milliseconds shutdownDeadline) {
  const auto began = std::chrono::steady_clock::now();
  for (long long i = 0; i < count; ++i) {
    const std::map<std::string, std::string> properties{{"seq", std::to_string(start + i)}};
    if (targetObject) {
      targetObject->trackEvent("sample", properties);
    } else {
      beacon::Analytics::trackEvent("sample", properties);
    }
    if (rate > 0) {
      std::this_thread::sleep_until(began +
                                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>((i + 1) / rate)));
    }
  }

  // Everything confirmed sent: the store is empty.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(flushWait));
  std::uint64_t pending = 0;
  while (true) {
    group->logsDispatchQueue()->sync([&] { pending = group->storage()->countLogs(); });
    if (pending == 0 || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // What an application does before it exits.
  const bool complete = beacon::Beacon::shutdown(shutdownDeadline);
  std::printf("shutdown %s\n", complete ? "complete" : "cancelled");
  // The queue's thread has ended: this runs here, on a connection of its own.
  group->logsDispatchQueue()->sync([&] { pending = group->storage()->countLogs(); });
  // Its own peak memory (a parent's reading of a spawned child may include the parent's).
  std::ifstream status("/proc/self/status");
  std::string key;
  long peakKiB = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> peakKiB;
      break;
    }
  }
  std::printf("peak-memory-kib %ld\n", peakKiB);
  if (pending == 0) {
    std::printf("drained\n");
    std::fflush(stdout);
    return 0;
  }
  std::printf("pending %llu\n", static_cast<unsigned long long>(pending));
  std::fflush(stdout);
  return 1;
}

std::optional<beacon::LogLevel> parseLogLevel(const std::string& name) {
  static const std::map<std::string, beacon::LogLevel> levels{
      {"verbose", beacon::LogLevel::Verbose},
      {"debug", beacon::LogLevel::Debug},
      {"info", beacon::LogLevel::Info},
      {"warning", beacon::LogLevel::Warning},
      {"error", beacon::LogLevel::Error}};
  const auto it = levels.find(name);
  if (it == levels.end()) return std::nullopt;
  return it->second;
}

}  // namespace

int main(int argc, char** argv) {
  std::string logUrl;
  long long count = -1;
  double rate = 0;
  long long start = 0;
  double flushWait = 60;
  std::optional<std::string> target;
  std::optional<beacon::LogLevel> logLevel;
  std::optional<std::int64_t> storageSize;
  std::optional<std::uint64_t> queueMaxLogs;
  long long shutdownDeadlineMs = 2000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "beacon-sample: " << arg << " needs a value\n" << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    try {
      if (arg == "--log-url") {
        logUrl = value;
      } else if (arg == "--count") {
        count = std::stoll(value);
      } else if (arg == "--rate") {
        rate = std::stod(value);
      } else if (arg == "--start") {
        start = std::stoll(value);
      } else if (arg == "--flush-wait") {
        flushWait = std::stod(value);
      } else if (arg == "--target") {
        target = value;
      } else if (arg == "--storage-size") {
        storageSize = std::stoll(value);
      } else if (arg == "--queue-max-logs") {
        const long long logs = std::stoll(value);
        if (logs <= 0) throw std::invalid_argument(value);
        queueMaxLogs = static_cast<std::uint64_t>(logs);
      } else if (arg == "--shutdown-deadline") {
        shutdownDeadlineMs = std::stoll(value);
        if (shutdownDeadlineMs < 0) throw std::invalid_argument(value);
      } else if (arg == "--log-level") {
        logLevel = parseLogLevel(value);
        if (!logLevel) throw std::invalid_argument(value);
      } else {
        std::cerr << "beacon-sample: unknown argument \"" << arg << "\"\n" << kUsage;
        return 2;
      }
    } catch (const std::exception&) {
      std::cerr << "beacon-sample: bad value for " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (logUrl.empty() || count < 0) {
    std::cerr << kUsage;
    return 2;
  }
  if (auto problem = beacon::logUrlProblem(logUrl)) {
    std::cerr << "beacon-sample: --log-url: " << *problem << "\n";
    return 2;
  }

  // The application the logs describe (the SDK's folder is named after its identifier).
  platform::Bundle::setMain(platform::Bundle::inMemory(
      platform::plist::Dictionary{{"CFBundleIdentifier", "com.glowmark.beacon-sample"},
                                  {"CFBundleShortVersionString", "1.0.0"},
                                  {"CFBundleVersion", "1"}}));
  if (logLevel) {
    // One line per message, written whole.
    platform::setSystemLogSink([](platform::SystemLogPriority, std::string_view line) {
      std::string text(line);
      text += '\n';
      std::fwrite(text.data(), 1, text.size(), stderr);
    });
    beacon::Beacon::setLogLevel(*logLevel);
  }
  if (storageSize) {
    beacon::Beacon::setMaxStorageSize(*storageSize, [](bool accepted) {
      if (!accepted) std::fprintf(stderr, "beacon-sample: the storage size was refused\n");
    });
  }
  if (queueMaxLogs) beacon::Beacon::setLogQueueLimits({*queueMaxLogs, 0});
  beacon::Beacon::setLogUrl(logUrl);
  // With a target only, the log URL is the Relay endpoint's.
  beacon::Beacon::start(target ? "target=" + *target : std::string(kSampleAppSecret),
                        {beacon::Analytics::serviceClass()});
  const auto group = beacon::Beacon::sharedInstance()->channelGroup();
  auto printer = std::make_shared<StoredPrinter>();
  group->addDelegate(printer);
  const auto targetObject =
      target ? beacon::Analytics::transmissionTargetForToken(*target) : nullptr;

  // The main thread serves the main queue, as in an application (the SDK's network monitor
  // reports there); the events are tracked and the store watched on a thread of their own.
  int exitCode = 0;
  std::thread worker([&] {
    exitCode = trackAndDrain(group, targetObject, count, start, rate, flushWait,
                             std::chrono::milliseconds(shutdownDeadlineMs));
    platform::DispatchQueue::main()->async([] { platform::RunLoop::main().stop(); });
  });
  platform::RunLoop::main().run();
  worker.join();
  return exitCode;
}

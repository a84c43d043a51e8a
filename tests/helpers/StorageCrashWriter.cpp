// The process the storage crash test kills. Both modes use the log store in $XDG_DATA_HOME under
// this program's own identity, so the test reads the store back through this program too.
//
//   storage_crash_writer save <first number>
//     Saves logs until it is killed. After each save that reports success it writes the log's
//     number on a line of its own to standard output, unbuffered, before the next save begins.
//   storage_crash_writer dump
//     Writes the number of every stored log on a line of its own, then the result of SQLite's
//     integrity check.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Beacon/Internals/Model/ArchiveClasses.h"
#include "Beacon/Internals/Model/StartServiceLog.h"
#include "Beacon/Internals/Storage/LogDBStorage.h"
#include "Beacon/Logger.h"
#include "Beacon/Model/Device.h"

namespace {

constexpr const char* kGroup = "crash";

bool writeLine(const std::string& text) {
  const std::string line = text + "\n";
  return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// The fields a stored log needs to be valid, and so loadable again.
std::shared_ptr<beacon::Device> writerDevice() {
  auto device = std::make_shared<beacon::Device>();
  device->sdkName = "beacon.linux";
  device->sdkVersion = "1.0.0";
  device->osName = "Linux";
  device->osVersion = "6.1.0";
  device->locale = "en_US";
  device->timeZoneOffset = 0;
  device->appVersion = "1.0.0";
  device->appBuild = "1";
  return device;
}

int save(beacon::LogDBStorage& storage, long first) {
  const auto device = writerDevice();
  for (long number = first;; ++number) {
    auto log = std::make_shared<beacon::StartServiceLog>();
    log->setTimestamp(std::chrono::system_clock::now());
    log->setDevice(device);
    log->setServices(std::vector<std::string>{
        "log-" + std::to_string(number), std::string(static_cast<std::size_t>(number % 700), 'x')});
    if (!storage.saveLog(log, kGroup, number % 2 == 0 ? 1 : 2)) return 1;
    if (!writeLine(std::to_string(number))) return 1;
  }
}

int dump(beacon::LogDBStorage& storage) {
  bool ok = true;
  storage.loadLogsWithGroupId(
      kGroup, beacon::Storage::kNoLimit, std::nullopt,
      [&](std::vector<std::shared_ptr<beacon::AbstractLog>> logs, std::optional<std::string>) {
        for (const auto& log : logs) {
          const auto* start = dynamic_cast<const beacon::StartServiceLog*>(log.get());
          if (!start || !start->services() || start->services()->empty()) {
            ok = false;
            continue;
          }
          ok = writeLine(start->services()->front().substr(4)) && ok;
        }
      });
  sqlite3* db = nullptr;
  std::string integrity = "integrity: not checked";
  if (sqlite3_open(storage.dbFileURL().c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW) {
      integrity =
          std::string("integrity: ") + reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    }
    sqlite3_finalize(check);
  }
  sqlite3_close(db);
  return writeLine(integrity) && ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool saveMode = argc == 3 && std::strcmp(argv[1], "save") == 0;
  const bool dumpMode = argc == 2 && std::strcmp(argv[1], "dump") == 0;
  if (!saveMode && !dumpMode) {
    std::fprintf(stderr, "usage: %s save <first number> | dump\n", argv[0]);
    return 2;
  }
  beacon::Logger::setCurrentLogLevel(beacon::LogLevel::None);
  beacon::registerCoreArchiveClasses();
  beacon::LogDBStorage storage;
  return saveMode ? save(storage, std::atol(argv[2])) : dump(storage);
}

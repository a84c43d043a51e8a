// A private SDK directory per test (XDG_DATA_HOME in a scratch folder), the SDK environment of
// SdkFixture, a capture of what the SDK logs at every level, and plain SQLite access to the files
// for setting up and inspecting them behind the storage's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "support/LogCapture.h"
#include "support/PlatformScopes.h"
#include "support/SdkFixture.h"
#include "support/TempHome.h"

namespace testsupport {

class StorageFixture : public SdkFixture {
 protected:
  void SetUp() override {
    SdkFixture::SetUp();
    dataHome_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", scratch_.path().string());
    beacon::Utility::resetBeaconDirectory();
    logs_ = std::make_unique<LogCapture>();
    beacon::Logger::setCurrentLogLevel(beacon::LogLevel::Verbose);
  }
  void TearDown() override {
    logs_.reset();
    dataHome_.reset();
    beacon::Utility::resetBeaconDirectory();
    SdkFixture::TearDown();
  }

  std::filesystem::path dbPath(const std::string& filename) const {
    return beacon::Utility::beaconDirectoryURL() / filename;
  }

  // Runs SQL on its own connection; fails the test when SQLite refuses it.
  static void exec(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(SQLITE_OK, rc) << sql << ": " << message;
  }
  // The first column of the first row as an integer; nothing without a row.
  static std::optional<std::int64_t> queryInt(const std::filesystem::path& path,
                                              const std::string& sql) {
    sqlite3* db = nullptr;
    std::optional<std::int64_t> value;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
  }

  // Messages are delivered asynchronously; waits for one that must come.
  bool logged(beacon::LogLevel level, const std::string& text) {
    return logs_->waitFor(level, text, std::chrono::seconds(5));
  }

  // Lets messages already sent reach the capture before a test checks that one was not sent.
  void settle() {
    const std::string marker = "settle-" + std::to_string(++settles_);
    BKLOG_VERBOSE("Test", "{}", marker);
    ASSERT_TRUE(logged(beacon::LogLevel::Verbose, marker));
  }

  int settles_ = 0;
  TempDir scratch_;
  std::unique_ptr<ScopedEnv> dataHome_;
  std::unique_ptr<LogCapture> logs_;
};

}  // namespace testsupport

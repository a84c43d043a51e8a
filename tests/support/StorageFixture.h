// A capture of what the SDK logs at every level on top of the clean SDK environment of
// SdkFixture (whose SDK directory is a private scratch folder), and plain SQLite access to the
// files for setting up and inspecting them behind the storage's back.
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
#include "support/SdkFixture.h"

namespace testsupport {

class StorageFixture : public SdkFixture {
 protected:
  void SetUp() override {
    SdkFixture::SetUp();
    logs_ = std::make_unique<LogCapture>();
    beacon::Logger::setCurrentLogLevel(beacon::LogLevel::Verbose);
  }
  void TearDown() override {
    SdkFixture::TearDown();
    logs_.reset();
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

  // The stored text (the Base64 archive) of the log row with that id; empty without the row.
  static std::string storedLogText(const std::filesystem::path& path, std::int64_t id) {
    sqlite3* db = nullptr;
    std::string text;
    if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      const std::string sql = "SELECT log FROM logs WHERE id=" + std::to_string(id);
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        if (const auto* column = sqlite3_column_text(statement, 0))
          text = reinterpret_cast<const char*>(column);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return text;
  }

  // Messages are delivered asynchronously; waits for one that must come.
  bool logged(beacon::LogLevel level, const std::string& text) {
    return logs_->waitFor(level, text, std::chrono::seconds(5));
  }

  // Lets every message sent so far reach the capture, before a test checks that one was not sent.
  void settle() { ASSERT_TRUE(beacon::Logger::flush()); }

  std::unique_ptr<LogCapture> logs_;
};

}  // namespace testsupport

// Stored logs that can no longer be sent as they are: a log whose archive decodes but is not a
// valid log, and a log whose target token cannot be decrypted. Neither may hold back the logs
// stored around it, and neither may be sent in a form the back end refuses.
#include <gtest/gtest.h>

#include "Beacon/Internals/Util/KeyedArchive.h"
#include "ChannelTestSupport.h"
#include "platform/system/Base64.h"

namespace beacon {
namespace {

using namespace std::chrono_literals;
using testsupport::namesOf;
using testsupport::TokenLog;

class StoredLogDamageTest : public testsupport::ChannelFixture {
 protected:
  void SetUp() override {
    ChannelFixture::SetUp();
    KeyedArchive::registerClass("BKBCTestTokenLog", decodeLog<TokenLog>);
  }

 public:
  // Used by the damage of each case.
  std::filesystem::path file() const { return dbPath(kLogsFilename); }

  // The stored archive of a row, with its first `from` renamed to `to` (same length: the archive
  // stays sound).
  void renameInArchive(int id, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    const std::string text = storedLogText(file(), id);
    const auto bytes = platform::base64Decode(text);
    ASSERT_TRUE(bytes);
    std::string archive(bytes->begin(), bytes->end());
    const auto at = archive.find(from);
    ASSERT_NE(at, std::string::npos);
    archive.replace(at, from.size(), to);
    exec(file(),
         "UPDATE logs SET log='" +
             platform::base64Encode(std::vector<std::uint8_t>(archive.begin(), archive.end())) +
             "' WHERE id=" + std::to_string(id));
  }
};

TEST_F(StoredLogDamageTest, ALogThatCannotBeSentAsStoredNeitherBlocksTheRestNorGoesOutBroken) {
  struct Case {
    const char* name;
    std::function<void(StoredLogDamageTest&)> damageSecondRow;
    const char* message;
    LogLevel level;
    // Rows left once the others were delivered: the damaged one is deleted or kept.
    std::int64_t remaining;
  } cases[] = {
      {"a field key renamed: a sound archive of an invalid log",
       [](StoredLogDamageTest& t) { t.renameInArchive(2, "timestamp", "timestamq"); },
       "Log with Id 2 (BKBCTestTokenLog) is not valid and is deleted", LogLevel::Error, 0},
      {"a target token that cannot be decrypted",
       [](StoredLogDamageTest& t) {
         t.exec(t.file(), "UPDATE logs SET targetToken='bm90IGVuY3J5cHRlZA==' WHERE id=2");
       },
       "Log with Id 2 is kept but not sent: its target token cannot be restored", LogLevel::Warning,
       1},
      {"an empty target token",
       [](StoredLogDamageTest& t) {
         t.exec(t.file(), "UPDATE logs SET targetToken='' WHERE id=2");
       },
       "Log with Id 2 is kept but not sent", LogLevel::Warning, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    group_->logsDispatchQueue()->drain();
    group_.reset();
    storage_.reset();
    std::filesystem::remove(file());
    // A fresh capture: every case names the same row id.
    settle();
    logs_.reset();
    logs_ = std::make_unique<testsupport::LogCapture>();
    Logger::setCurrentLogLevel(LogLevel::Verbose);
    ingestion_ = std::make_shared<testsupport::FakeIngestion>();
    delegate_ = std::make_shared<testsupport::RecordingDelegate>();
    start();
    for (const char* name : {"first", "damaged", "last"}) {
      auto log = std::make_shared<TokenLog>();
      log->setServices(std::vector<std::string>{name});
      log->setTimestamp(testsupport::fixedTime());
      log->setDevice(testsupport::makeDevice());
      log->addTransmissionTargetToken(std::string("key-") + name);
      ASSERT_TRUE(storage_->saveLog(log, "group", 1));
    }
    c.damageSecondRow(*this);

    // The next process finds the three logs and sends what can be sent.
    start();
    addUnit(ChannelUnitConfiguration::defaultConfiguration("group"));
    advance(6s);
    ASSERT_EQ(ingestion_->sentCount(), 1u);
    const auto batch = ingestion_->sent(0).container;
    EXPECT_EQ(namesOf(batch), (std::vector<std::string>{"first", "last"}));
    EXPECT_TRUE(batch->isValid());
    for (const auto& log : batch->logs())
      EXPECT_EQ(log->transmissionTargetTokens().size(), 1u);
    EXPECT_TRUE(logged(c.level, c.message));

    ingestion_->answer(0, 200);
    drain();
    EXPECT_EQ(delegate_->count("succeeded", "first"), 1u);
    EXPECT_EQ(delegate_->count("succeeded", "last"), 1u);
    EXPECT_EQ(queryInt(file(), "SELECT COUNT(*) FROM logs"), c.remaining);
    if (c.remaining > 0) {
      EXPECT_EQ(queryInt(file(), "SELECT id FROM logs"), 2);
    }
    // Nothing more goes out: the kept log is not tried again in this process.
    advance(6s);
    EXPECT_EQ(ingestion_->sentCount(), 1u);
  }
}

}  // namespace
}  // namespace beacon

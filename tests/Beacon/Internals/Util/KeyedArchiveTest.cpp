/*
 * Tests the keyed archive. Archivable objects write named fields through a KeyedArchiver and are
 * rebuilt by a decode function registered under their class name, which unarchive looks up when
 * reading. Before any test runs, the suite registers Sample once, together with a mapping from a
 * legacy class name to it. The tests round-trip every value kind, then feed in damaged, unknown,
 * random and cyclic input, which must be refused and logged instead of crashing.
 */
#include <gtest/gtest.h>

#include <random>

#include "Beacon/Internals/Util/KeyedArchive.h"
#include "Beacon/Internals/Util/Utility.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using namespace std::chrono_literals;

// A record with one field of every kind, an optional field and a nested record.
class Sample : public Archivable {
 public:
  // The fields cover each encodable kind; note is optional and child nests another Sample, so one
  // archive also exercises nested objects.
  std::string name;
  std::int64_t count = 0;
  double ratio = 0;
  bool flag = false;
  platform::TimePoint when{};
  Bytes blob;
  ArchiveArray list;
  ArchiveDictionary table;
  std::optional<std::string> note;
  std::shared_ptr<Sample> child;

  std::string archiveClassName() const override { return "BKBCSample"; }
  // Each field gets its own key; encodeIfPresent writes no key at all for an absent note.
  void encodeWithCoder(KeyedArchiver& coder) const override {
    coder.encode("name", name);
    coder.encode("count", count);
    coder.encode("ratio", ratio);
    coder.encode("flag", flag);
    coder.encode("when", when);
    coder.encode("blob", blob);
    coder.encode("list", list);
    coder.encode("table", table);
    coder.encodeIfPresent("note", note);
    coder.encode("child", child);
  }
  // Each missing or mistyped key falls back to a default through value_or. The exception is note,
  // which stays nullopt when absent. child is set only when its key holds a decodable Sample.
  static std::shared_ptr<Archivable> decode(const KeyedUnarchiver& coder) {
    auto s = std::make_shared<Sample>();
    s->name = coder.decodeString("name").value_or("");
    s->count = coder.decodeInt64("count").value_or(0);
    s->ratio = coder.decodeDouble("ratio").value_or(0);
    s->flag = coder.decodeBool("flag").value_or(false);
    s->when = coder.decodeDate("when").value_or(platform::TimePoint{});
    s->blob = coder.decodeData("blob").value_or(Bytes{});
    s->list = coder.decodeArray("list").value_or(ArchiveArray{});
    s->table = coder.decodeDictionary("table").value_or(ArchiveDictionary{});
    s->note = coder.decodeString("note");
    if (auto c = coder.decodeObjectOfClass<Sample>("child")) {
      s->child = std::const_pointer_cast<Sample>(c);
    }
    return s;
  }
};

class KeyedArchiveTest : public testsupport::SdkFixture {
 protected:
  // Registration is global to KeyedArchive, and a class name without a decoder makes unarchiving
  // fail. The migration entry sends archives naming "BKSample" to BKBCSample's decoder.
  static void SetUpTestSuite() {
    KeyedArchive::registerClass("BKBCSample", &Sample::decode);
    KeyedArchive::addMigrationClasses({{"BKSample", "BKBCSample"}});
  }

  // The name has non-ASCII letters, quotes and a slash, and count needs more than 32 bits. 0.1 +
  // 0.2 is not exactly 0.3, so exact equality after decoding shows no precision was lost.
  static std::shared_ptr<Sample> makeSample() {
    auto s = std::make_shared<Sample>();
    s->name = "événement \"quoted\" / slash";
    s->count = (std::int64_t{1} << 40) + 7;
    s->ratio = 0.1 + 0.2;
    s->flag = true;
    s->when = platform::fromUnixSeconds(1'700'000'000.123);
    s->blob = {0, 1, 2, 255};
    s->list = {ArchiveValue(1), ArchiveValue("two"), ArchiveValue(3.5), ArchiveValue(nullptr)};
    s->table = {{"k", ArchiveValue(false)}, {"nested", ArchiveValue(ArchiveArray{"x"})}};
    s->child = std::make_shared<Sample>();
    s->child->name = "child";
    s->child->note = "present";
    return s;
  }
};

TEST_F(KeyedArchiveTest, EveryValueKindRoundTrips) {
  auto original = makeSample();
  auto bytes = KeyedArchive::archive(ArchiveValue(original));
  ASSERT_TRUE(bytes);
  std::string error;
  auto decoded = KeyedArchive::unarchive(*bytes, &error);
  ASSERT_TRUE(decoded) << error;
  // object<Sample>() answers null unless the decoded value holds a Sample.
  auto s = decoded->object<Sample>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, original->name);
  EXPECT_EQ(s->count, original->count);
  EXPECT_EQ(s->ratio, original->ratio);
  EXPECT_TRUE(s->flag);
  EXPECT_EQ(s->when, original->when);
  EXPECT_EQ(s->blob, original->blob);
  ASSERT_EQ(s->list.size(), 4u);
  EXPECT_EQ(*s->list[0].get<std::int64_t>(), 1);
  EXPECT_EQ(*s->list[1].get<std::string>(), "two");
  EXPECT_EQ(*s->list[2].get<double>(), 3.5);
  EXPECT_TRUE(s->list[3].isNull());
  EXPECT_EQ(*s->table.at("k").get<bool>(), false);
  EXPECT_EQ(*s->table.at("nested").get<ArchiveArray>()->at(0).get<std::string>(), "x");
  EXPECT_FALSE(s->note);  // absent stays absent
  ASSERT_TRUE(s->child);
  EXPECT_EQ(s->child->name, "child");
  EXPECT_EQ(s->child->note, "present");
  EXPECT_FALSE(s->child->child);
}

// Dates must return exactly, including fractional milliseconds, a time before 1970, and one past
// the range of signed 32-bit seconds.
TEST_F(KeyedArchiveTest, DatesKeepTheirMillisecondsAndNegativeTimes) {
  for (double seconds : {0.0, 1'700'000'000.999, -86'400.5, 4'102'444'800.001}) {
    SCOPED_TRACE(seconds);
    const auto when = platform::fromUnixSeconds(seconds);
    auto bytes = KeyedArchive::archive(ArchiveValue(when));
    ASSERT_TRUE(bytes);
    auto back = KeyedArchive::unarchive(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->get<platform::TimePoint>(), when);
  }
}

// The subclass writes an archive carrying the old name. Reading it must pass through the migration
// table and yield a plain Sample reporting the current name.
TEST_F(KeyedArchiveTest, LegacyClassNameDecodesAsTheCurrentClass) {
  // An archive written when the class was called "BKSample".
  class LegacySample : public Sample {
   public:
    std::string archiveClassName() const override { return "BKSample"; }
  };
  auto legacy = std::make_shared<LegacySample>();
  legacy->name = "old";
  auto bytes = KeyedArchive::archive(ArchiveValue(legacy));
  ASSERT_TRUE(bytes);
  auto decoded = KeyedArchive::unarchive(*bytes);
  ASSERT_TRUE(decoded);
  auto s = decoded->object<Sample>();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "old");
  EXPECT_EQ(s->archiveClassName(), "BKBCSample");
}

// Each case must make unarchiveKeyedData answer nothing and log one error, so the error count must
// reach the number of cases. Unknown can be archived but has no registered decoder, so its class
// must be named in exactly one error.
TEST_F(KeyedArchiveTest, DamagedOrUnknownInputFailsWithTheDocumentedError) {
  testsupport::LogCapture logs;
  auto good = KeyedArchive::archive(ArchiveValue(makeSample()));
  ASSERT_TRUE(good);

  class Unknown : public Archivable {
    std::string archiveClassName() const override { return "BKBCNoSuchClass"; }
    void encodeWithCoder(KeyedArchiver&) const override {}
  };
  auto unknown = KeyedArchive::archive(ArchiveValue(std::make_shared<Unknown>()));
  ASSERT_TRUE(unknown);

  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"truncated", Bytes(good->begin(), good->begin() + static_cast<long>(good->size() / 2))},
      {"trailing garbage",
       [&] {
         Bytes b = *good;
         b.push_back(0);
         return b;
       }()},
      {"not CBOR", {'h', 'e', 'l', 'l', 'o'}},
      {"CBOR but not an archive", {0xA1, 0x61, 'a', 0x01}},
      {"unknown class", *unknown},
      // 100,000 nested one-element arrays: must be refused, not recursed into.
      {"nesting bomb",
       [] {
         Bytes b(100'000, 0x81);
         b.push_back(0x01);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Utility::unarchiveKeyedData(std::optional<Bytes>(c.bytes)));
  }
  EXPECT_TRUE(logs.waitForCount(LogLevel::Error,
                                "Unarchiving NSData failed with error: ", std::size(cases)));
  EXPECT_EQ(logs.count(LogLevel::Error, "cannot decode object of class (BKBCNoSuchClass)"), 1u);
  // Null input answers nothing and says nothing.
  EXPECT_FALSE(Utility::unarchiveKeyedData(std::optional<Bytes>()));
}

// The fixed seed makes every run feed the same 2000 inputs. Rounds cycle through three mutations:
// flipping four bytes, cutting the valid archive to a random length below its size, and generating
// up to 255 random bytes.
TEST_F(KeyedArchiveTest, RandomAndTruncatedBytesNeverCrash) {
  testsupport::LogCapture logs;  // keeps the errors out of the system log
  auto good = KeyedArchive::archive(ArchiveValue(makeSample()));
  ASSERT_TRUE(good);
  std::mt19937 rng(20261212);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    Bytes input = *good;
    switch (round % 3) {
      case 0:  // flip a few bytes
        for (int i = 0; i < 4; ++i)
          input[rng() % input.size()] = static_cast<std::uint8_t>(byte(rng));
        break;
      case 1:  // cut anywhere
        input.resize(rng() % input.size());
        break;
      default:  // pure noise
        input.resize(rng() % 256);
        for (auto& b : input)
          b = static_cast<std::uint8_t>(byte(rng));
    }
    // Any answer is fine as long as what decodes is a well-formed graph that archives again.
    if (auto v = KeyedArchive::unarchive(input)) {
      EXPECT_TRUE(KeyedArchive::archive(*v));
    }
  }
}

// A Sample that is its own child would loop a naive encoder forever; archiving must instead answer
// nothing and log an error.
TEST_F(KeyedArchiveTest, CyclicGraphIsRefusedInsteadOfOverflowing) {
  testsupport::LogCapture logs;
  auto a = std::make_shared<Sample>();
  a->child = a;  // a cycle
  EXPECT_FALSE(Utility::archiveKeyedData(ArchiveValue(a)));
  EXPECT_TRUE(logs.waitFor(LogLevel::Error, "Archiving NSData failed with error: "));
  // Resetting child breaks the shared_ptr cycle, so the object is freed when a leaves scope.
  a->child.reset();
}

}  // namespace
}  // namespace beacon

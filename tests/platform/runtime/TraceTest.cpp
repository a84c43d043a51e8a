/*
 * Checks the trace path from TraceEvent to a file. Trace::call starts an event with a "call"
 * field, fields are set by index, and Trace::record passes the event to the sink set with setSink.
 * FileTraceSink writes one compact JSON line per event, in order. Clearing the sink disables
 * tracing and drops later events. Opening an unwritable path fails with an error text. A failing
 * write is reported once through the diagnostic sink.
 */
#include <gtest/gtest.h>

#include "platform/runtime/Diagnostics.h"
#include "platform/runtime/Trace.h"
#include "platform/runtime/TraceFile.h"
#include "platform/system/Paths.h"
#include "support/TempHome.h"

namespace platform {
namespace {

TEST(TraceTest, WritesOneCompactLinePerCallInOrder) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "trace.jsonl";
  std::string error;
  auto sink = FileTraceSink::open(file, &error);
  ASSERT_TRUE(sink) << error;
  Trace::setSink(sink);

  TraceEvent first = Trace::call("setTransferByTable");
  first["display"] = 1;
  // Floats go through Trace::number; the expected output shows 0.0f, 1.6f and 0.003f written as
  // 0.0, 1.6 and 0.003.
  first["table"] = {Trace::number(0.0f), Trace::number(1.6f), Trace::number(0.003f)};
  Trace::record(first);
  TraceEvent second = Trace::call("openURL");
  second["url"] = "https://example.invalid/a/b?x=\xff";
  Trace::record(second);
  // With no sink, isEnabled is false and the next record leaves no trace in the file.
  Trace::setSink(nullptr);
  EXPECT_FALSE(Trace::isEnabled());
  Trace::record(Trace::call("dropped"));

  // Slashes are not escaped, text that is not UTF-8 is replaced rather than refused.
  EXPECT_EQ(readFile(file),
            "{\"call\":\"setTransferByTable\",\"display\":1,\"table\":[0.0,1.6,0.003]}\n"
            "{\"call\":\"openURL\",\"url\":\"https://example.invalid/a/b?x=\xEF\xBF\xBD\"}\n");
}

TEST(TraceTest, PropertyListValuesBecomeJson) {
  plist::Dictionary dict{{"ids", plist::Array{1, 2}}, {"on", true}, {"name", "x"}, {"r", 0.5}};
  // Arrays, booleans, strings and reals map to their JSON kinds. The expected value is built by
  // parsing JSON text.
  EXPECT_EQ(Trace::value(plist::Value(dict)),
            TraceEvent::parse(R"({"ids":[1,2],"name":"x","on":true,"r":0.5})"));
}

TEST(TraceTest, OpeningAnUnwritableFileFails) {
  std::string error;
  EXPECT_FALSE(FileTraceSink::open("/nonexistent-folder/trace.jsonl", &error));
  EXPECT_FALSE(error.empty());
}

TEST(TraceTest, AFailingWriteIsReportedOnce) {
  std::string error;
  // /dev/full accepts the open, but every write to it fails with "No space left on device".
  auto sink = FileTraceSink::open("/dev/full", &error);
  ASSERT_TRUE(sink) << error;
  std::vector<std::string> reported;
  auto previous = setDiagnosticSink(
      [&](DiagnosticLevel, std::string_view text) { reported.emplace_back(text); });
  sink->write(Trace::call("first"));
  sink->write(Trace::call("second"));
  setDiagnosticSink(std::move(previous));
  // Two failed writes produce one report, whose text says events are lost until writing works
  // again.
  EXPECT_EQ(reported, std::vector<std::string>{"cannot write the trace /dev/full: No space left "
                                               "on device; events are lost until writing works "
                                               "again"});
}

}  // namespace
}  // namespace platform

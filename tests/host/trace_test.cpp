/*
 * Tests TraceClient, the singleton that filters trace lines against a numeric threshold and passes
 * the wanted ones to a replaceable sink. It also tests helpers built on TraceClient:
 * ScopedTraceCapture, CFMLongTrace, FuncTraceWrapper and CCalculateTime. The fixture resets the
 * reference host before and after each test, so threshold, sink and timing changes stay within one
 * test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/FMResult.h"
#include "host/ReferenceHost.h"
#include "host/TraceClient.h"
#include "host/TraceSink.h"

using quilmcommon::CapturingTraceSink;
using quilmcommon::ScopedTraceCapture;
using quilmcommon::TraceClient;

namespace {

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { quilmhost::resetReferenceHost(); }
  void TearDown() override { quilmhost::resetReferenceHost(); }
  TraceClient* client() { return TraceClient::Instance(); }
};

TEST_F(TraceTest, ThresholdDecidesWhichLevelsAreWanted) {
  // The default threshold is 6, which rejects levels 2 to 5. A level is wanted once it reaches the
  // threshold, as the capture at 4 shows.
  EXPECT_EQ(client()->threshold(), 6);
  for (int level = 2; level <= 5; ++level) EXPECT_FALSE(client()->checkValid(level, 16));

  ScopedTraceCapture capture(4);
  struct Case {
    int level;
    bool wanted;
  } cases[] = {{2, false}, {3, false}, {4, true}, {5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(client()->checkValid(c.level, 16), c.wanted);
    EXPECT_EQ(client()->checkValid(c.level, 99), c.wanted);  // the module does not matter
  }
}

TEST_F(TraceTest, SetBodyFormatsLinesOfAnyLength) {
  ScopedTraceCapture capture(2);
  const std::string longText(5000, 'x');
  client()->trace(3, 16, client()->setBody("n=%d s=%s", 42, "abc"));
  // The 5000-character line checks that setBody's printf-style formatting does not truncate long
  // output.
  client()->trace(5, 16, client()->setBody("[%s]", longText.c_str()));
  const std::vector<CapturingTraceSink::Line> lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "n=42 s=abc");
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].module, 16);
  EXPECT_EQ(lines[1].text, "[" + longText + "]");
}

TEST_F(TraceTest, LongTraceWritesOneLineWhenLevelThreeIsWanted) {
  ScopedTraceCapture capture(3);
  {
    quilmfm::CFMLongTrace trace("nodes: ");
    // Whether the trace is active is decided at construction by checking level 3. Appended parts
    // are joined into one line written when the object is destroyed, even when nothing was
    // appended.
    EXPECT_TRUE(trace.isActive());
    trace.Append("a", ";");
    trace.Append("b", ";");
  }
  { quilmfm::CFMLongTrace empty("none: "); }
  EXPECT_EQ(capture.sink().texts(quilmfm::TRACE_INFO),
            (std::vector<std::string>{"nodes: a;b;", "none: "}));

  client()->setThreshold(4);
  {
    quilmfm::CFMLongTrace trace("quiet: ");
    EXPECT_FALSE(trace.isActive());
    trace.Append("a", ";");
    client()->setThreshold(2);  // decided at construction
  }
  EXPECT_FALSE(capture.sink().contains("quiet"));
}

TEST_F(TraceTest, CaptureRestoresThePreviousSetupAndReportsEntryMarks) {
  auto outer = std::make_shared<CapturingTraceSink>();
  client()->setSink(outer);
  client()->setThreshold(5);
  {
    // The capture installs its own sink and threshold and turns function tracing on. On leaving
    // scope it restores the outer sink and threshold and turns function tracing off.
    ScopedTraceCapture capture(2);
    EXPECT_TRUE(client()->functionTracing());
    { quilmcommon::FuncTraceWrapper guard(16, "Host::method"); }
    client()->trace(2, 16, client()->setBody("inner"));
    EXPECT_EQ(capture.sink().functions(), std::vector<std::string>{"Host::method"});
    EXPECT_EQ(capture.sink().count("inner"), 1u);
  }
  EXPECT_EQ(client()->sink(), outer);
  EXPECT_EQ(client()->threshold(), 5);
  EXPECT_FALSE(client()->functionTracing());
  { quilmcommon::FuncTraceWrapper guard(16, "Host::quiet"); }
  EXPECT_TRUE(outer->functions().empty());
  EXPECT_TRUE(outer->lines().empty());
}

TEST_F(TraceTest, TimingIsReportedOnlyWhenEnabled) {
  struct TimingSink : quilmcommon::TraceSink {
    std::vector<std::string> names;
    std::vector<long> items;
    void write(int, int, const std::string&) override {}
    void timing(const std::string& name, long count, int64_t micros) override {
      names.push_back(name);
      items.push_back(count);
      EXPECT_GE(micros, 0);
    }
  };
  auto sink = std::make_shared<TimingSink>();
  client()->setSink(sink);
  { quilmfm::CCalculateTime off("off", 1); }
  client()->setTiming(true);
  { quilmfm::CCalculateTime on("on", 12); }
  EXPECT_EQ(sink->names, std::vector<std::string>{"on"});
  EXPECT_EQ(sink->items, std::vector<long>{12});
}

}  // namespace

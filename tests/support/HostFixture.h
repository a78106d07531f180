// Test fixture: a fresh reference host, a virtual clock and captured traces.
#ifndef RTSTAT_TESTS_SUPPORT_HOSTFIXTURE_H
#define RTSTAT_TESTS_SUPPORT_HOSTFIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/AlmRecord.h"
#include "host/FMRecords.h"
#include "host/ManualClock.h"
#include "host/ReferenceHost.h"
#include "host/TraceClient.h"
#include "host/TraceSink.h"

namespace rtstat_test {

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  quilmcommon::CapturingTraceSink& traces() { return m_capture->sink(); }
  quilmcommon::ManualClock& clock() { return m_clock; }

 private:
  quilmcommon::ManualClock m_clock;
  std::unique_ptr<quilmcommon::ScopedClock> m_scopedClock;
  std::unique_ptr<quilmcommon::ScopedTraceCapture> m_capture;
};

// A host test around one singleton (a statistic): each test starts without
// an instance and leaves none behind.
template <class Singleton>
class SingletonTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    Singleton::destroy();
  }
  void TearDown() override {
    Singleton::destroy();
    HostTest::TearDown();
  }
};

// A status record with the given fields.
quilmfm::StatusAlm_t makeAlm(long listId, long status, int level, const std::string& ne,
                             const std::string& fdn = "", const std::string& link = "",
                             long operateTimes = 0);

}  // namespace rtstat_test

#endif

// The timed refresh and the alarm status dump of the processing singleton.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/AlmRecord.h"
#include "host/CurAlmMgr.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "process/RealStatLifecycle.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"
#include "support/AlarmRecords.h"
#include "support/HostFixture.h"
#include "support/ScopedInstallRoot.h"

using quilmfm::AlmRecord_t;
using quilmfm::CurAlmMgr;
using quilmfm::RealStatProcess;

namespace {

// Builds a current-alarm row with the restore flag always 0; per the expected dump below, confirm
// 0 gives status 1 and confirm 1 gives status 3.
AlmRecord_t record(long listId, char level, char confirm, const std::string& ne,
                   const std::string& fdn, const std::string& link) {
  return rtstat_test::AlarmRecord(listId).on(ne, fdn).link(link).level(level).flags(confirm, 0);
}

class RefreshTest : public rtstat_test::HostTest {
 protected:
  void TearDown() override {
    quilmfm::RealStatLifecycle::stop();
    HostTest::TearDown();
  }
  CurAlmMgr* table() { return CurAlmMgr::instance("tbl_cur_alm"); }
};

// The timed refresh reads the table only while fewer than 200000 post-process messages are
// pending: 199999 still reads it, 200000 and above skip it.
TEST_F(RefreshTest, TimedCheckIsSkippedFromTwoHundredThousandPendingMessages) {
  table()->setTable({record(1, 1, 0, "ne1", "", ""), record(2, 1, 0, "ne2", "", "")});
  ASSERT_EQ(quilmfm::FM_OK, RealStatProcess::instance()->initialize());
  struct Case {
    long pending;
    bool checked;
  };
  for (const Case& c :
       {Case{0, true}, Case{199999, true}, Case{200000, false}, Case{250000, false}}) {
    SCOPED_TRACE(c.pending);
    table()->resetCalls();
    traces().clear();
    // Sets the pending count that refreshRTStatDataTime reads before it decides whether to touch
    // the table.
    quilmfm::CFMCounter::setTotalCount("FaultPostProcessMessage", c.pending);
    RealStatProcess::instance()->refreshRTStatDataTime();
    // checkCalls counts reads of the table, so 0 shows that the refresh returned before reading
    // it.
    EXPECT_EQ(c.checked ? 1 : 0, table()->checkCalls());
    if (c.checked) {
      EXPECT_EQ(2u, table()->lastCheckedSize());
      EXPECT_TRUE(traces().texts().empty());
    } else {
      // A skipped refresh writes exactly one error trace, carrying the pending count, e.g.
      // "...PostMsg full value:200000 and do nothing this time.".
      EXPECT_EQ(1u, traces().count("RealStatProcess::refreshRTStatDataTime@PostMsg full value:" +
                                   std::to_string(c.pending) + " and do nothing this time."));
      EXPECT_EQ(1u, traces().texts(quilmfm::TRACE_ERROR).size());
    }
  }
}

class AlarmDumpTest : public RefreshTest {
 protected:
  // The dump goes to the "statAlarms" log file under the scoped install root.
  std::string dumpPath() const { return m_root.logFile("statAlarms"); }
  std::string dump() const {
    // Opened in binary mode so that the comparison below sees the newlines byte for byte.
    std::ifstream in(dumpPath(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  rtstat_test::ScopedInstallRoot m_root{"alarm-dump"};
};

const char* const kRule =
    "--------------------------------------------------------------------------------------------"
    "\n";
const char* const kHeads =
    "ListId      cLevel  status  NEFDN               FDN                 LinkFDN             \n";

TEST_F(AlarmDumpTest, AppendsOneDumpPerCallInListIdOrder) {
  // Each call appends to the file, so the expected text holds this first dump with its count of 0,
  // followed by the second dump.
  RealStatProcess::instance()->getStatAlms4Test();  // empty map: the heads only

  // Out of order in the table; the second NE name and list id are wider
  // than their columns; the special alarm is not in the map.
  AlmRecord_t special = record(5, 1, 0, "ne5", "", "");
  // A special alarm is left out of the status map, so the second dump counts 2 of the 3 rows.
  special.lSpecialAlmStatus = 1;
  table()->setTable({record(123456789012, 4, 1, "ne.with.a.rather.long.name", "", "L1"),
                     record(7, 2, 0, "ne1", "ne1.b1", ""), special});
  ASSERT_EQ(quilmfm::FM_OK, RealStatProcess::instance()->initialize());
  RealStatProcess::instance()->getStatAlms4Test();

  // Rows follow list id order, so 7 comes before 123456789012 although the table lists it second.
  // Wider values are printed in full and push every later column to the right.
  const std::string expected =
      std::string("statistic alarm num:0\n") + kRule + kHeads + kRule + "statistic alarm num:2\n" +
      kRule + kHeads + kRule +
      "         7     2     1                 ne1               ne1.b1                     \n"
      "123456789012     4     3ne.with.a.rather.long.name                                        "
      "L1\n";
  EXPECT_EQ(expected, dump());
}

TEST_F(AlarmDumpTest, WithoutInstallationRootNothingIsWritten) {
  // Both an empty and an unset QUILM_ROOT must give the single failure trace and leave no dump
  // file.
  for (const char* root : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(root == nullptr ? "unset" : "empty");
    traces().clear();
    if (root == nullptr) {
      unsetenv("QUILM_ROOT");
    } else {
      setenv("QUILM_ROOT", root, 1);
    }
    RealStatProcess::instance()->getStatAlms4Test();
    EXPECT_EQ(1u,
              traces().count("RealStatProcess::getStatAlms4Test Init QUILM_ROOT from env fail !"));
    EXPECT_FALSE(std::filesystem::exists(dumpPath()));
  }
}

}  // namespace

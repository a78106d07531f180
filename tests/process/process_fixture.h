// Shared helpers of the processing tests: a fixture that owns the processing
// singleton and the statistics, alarm records and messages.
#ifndef RTSTAT_TESTS_PROCESS_PROCESS_FIXTURE_H
#define RTSTAT_TESTS_PROCESS_PROCESS_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "board/BoardAlarmStatistic.h"
#include "host/AlmRecord.h"
#include "host/FMResult.h"
#include "host/Messages.h"
#include "link/LinkRealStatistic.h"
#include "model/ObjectStatNode.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatLifecycle.h"
#include "process/RealStatProcess.h"
#include "support/AlarmRecords.h"
#include "support/HostFixture.h"

namespace rtstat_test {

// An alarm on board object NE1.B1 of NE1 (on() moves it) with the given
// counter, status (1 to 4, through the confirm and restore flags), level and
// link.
inline AlarmRecord boardAlarm(long listId, long operateTimes, long status, int level,
                              const std::string& link = "") {
  return AlarmRecord(listId)
      .on("NE1", "NE1.B1")
      .serials(77, 5)
      .category(3)
      .operateTimes(operateTimes)
      .status(status)
      .level(level)
      .link(link);
}

inline CountedRef<quilmFWMsg::Message> postMessage(unsigned int opCode,
                                                   const std::vector<quilmfm::AlmRecord_t>& recs,
                                                   long serial = 0) {
  quilmfm::AlmRecordList list;
  for (const quilmfm::AlmRecord_t& r : recs) {
    list.push_back(quilmfm::makeAlmRecord(r));
  }
  return CountedRef<quilmFWMsg::Message>(
      std::make_shared<quilmfm::FaultPostProcessMessage>(opCode, serial, list));
}

// Count cells with one alarm at (status, level), or none for status 4.
inline std::vector<long> oneAlarm(long status, int level) {
  std::vector<long> cells(static_cast<size_t>(quilmfm::ObjectStatNode::getStatusCount() *
                                              quilmfm::ObjectStatNode::getLevelCount()),
                          0);
  if (status >= 1 && status <= quilmfm::ObjectStatNode::getStatusCount()) {
    cells[static_cast<size_t>((status - 1) * quilmfm::ObjectStatNode::getLevelCount() +
                              (level - 1))] = 1;
  }
  return cells;
}

inline std::vector<long> noAlarm() { return oneAlarm(0, 1); }

class ProcessTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    m_process = quilmfm::RealStatProcess::instance();
  }

  // A refresh may have started the publishing thread: its stop waits for
  // the pause, which the virtual clock releases.
  void TearDown() override {
    clock().releaseAll();
    quilmfm::RealStatLifecycle::stop();
    HostTest::TearDown();
  }

  quilmfm::RealStatProcess& process() { return *m_process; }

  // Counts of an NE tree node; zeros when it has no node.
  static std::vector<long> neCells(const std::string& oid) {
    quilmfm::ObjectStatNode node;
    if (quilmfm::NERealStatistic::instance()->getNode(oid, node) != quilmfm::FM_OK) {
      return noAlarm();
    }
    return node._counts;
  }

  // Counts of a link node; zeros when it has no node.
  static std::vector<long> linkCells(const std::string& fdn) {
    quilmfm::ObjectStatNode node;
    if (quilmfm::LinkRealStatistic::instance()->getNode(fdn, node) != quilmfm::FM_OK) {
      return noAlarm();
    }
    return node._counts;
  }

 private:
  quilmfm::RealStatProcess* m_process = nullptr;
};

}  // namespace rtstat_test

#endif

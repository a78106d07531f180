// Records that the link statistic ignores must not wait for its lock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <string>

#include "host/FMResult.h"
#include "host/TraceClient.h"
#include "host/TraceSink.h"
#include "link/LinkRealStatistic.h"
#include "support/HostFixture.h"

namespace {

using quilmfm::LinkRealStatistic;
using quilmfm::ObjectStatNode;
using rtstat_test::makeAlm;

// Runs a probe on another thread while the statistic writes a given trace
// line, that is while its write lock is held, and records whether the probe
// finished before the line was let through.
class LockedProbeSink : public quilmcommon::TraceSink {
 public:
  LockedProbeSink(std::string line, std::function<void()> probe)
      : m_line(std::move(line)), m_probe(std::move(probe)) {}

  void write(int, int, const std::string& text) override {
    if (text != m_line || m_probed) {
      return;
    }
    m_probed = true;
    m_done = std::async(std::launch::async, m_probe);
    m_finishedWhileLocked = m_done.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  }

  bool finishedWhileLocked() const { return m_finishedWhileLocked; }
  // Waits for the probe (it ends once the lock is free).
  void join() {
    if (m_done.valid()) m_done.get();
  }
  bool probed() const { return m_probed; }

 private:
  std::string m_line;
  std::function<void()> m_probe;
  std::future<void> m_done;
  bool m_probed = false;
  bool m_finishedWhileLocked = false;
};

class LinkRealStatisticLockTest : public rtstat_test::HostTest {
 protected:
  void TearDown() override {
    LinkRealStatistic::destroy();
    HostTest::TearDown();
  }
};

TEST_F(LinkRealStatisticLockTest, StatusFourAndEmptyLinkTakeNoLock) {
  LinkRealStatistic* stat = LinkRealStatistic::instance();
  stat->addAlarm(makeAlm(1, 1, 2, "NE1", "", "L1"));
  stat->deleteMO("L1");

  auto sink = std::make_shared<LockedProbeSink>("delAlarm, reset _bdelete oid:L1", [stat] {
    stat->addAlarm(makeAlm(2, 4, 2, "NE1", "", "L2"));
    stat->delAlarm(makeAlm(2, 4, 2, "NE1", "", "L2"));
    stat->addAlarm(makeAlm(3, 1, 2, "NE1", "", ""));
  });
  auto* client = quilmcommon::TraceClient::Instance();
  std::shared_ptr<quilmcommon::TraceSink> previous = client->sink();
  client->setSink(sink);
  // Writes its level-3 trace with the write lock held.
  stat->delAlarm(makeAlm(1, 1, 2, "NE1", "", "L1"));
  sink->join();
  client->setSink(previous);

  ASSERT_TRUE(sink->probed());
  EXPECT_TRUE(sink->finishedWhileLocked());
  ObjectStatNode none;
  EXPECT_EQ(stat->getNode("L2", none), quilmfm::FM_NODE_NOT_EXIST);
  std::list<ObjectStatNode> changed;
  stat->getNewNodes(changed);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed.front()._oid, "L1");
}

}  // namespace

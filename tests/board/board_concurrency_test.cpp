// Alarm changes for several NEs on one thread (the message thread) while
// sessions start, read and end on others (the query threads). Run under
// ThreadSanitizer in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board/BoardAlarmStatistic.h"
#include "host/CurAlmMgr.h"
#include "support/HostFixture.h"

namespace {

using quilmfm::BoardAlarmStatistic;
using quilmfm::FM_NODE_NOT_EXIST;
using quilmfm::FM_OK;
using quilmfm::ObjectStatNode;
using rtstat_test::makeAlm;

const int kNes = 4;
const int kBoards = 3;
const int kAlarms = 3000;
const int kSessionRounds = 300;

std::string neName(int ne) { return "NE" + std::to_string(ne); }
std::string boardName(int ne, int board) { return neName(ne) + ".B" + std::to_string(board); }

std::list<std::string> boardsOf(int ne) {
  std::list<std::string> boards;
  for (int b = 0; b < kBoards; ++b) {
    boards.push_back(boardName(ne, b));
  }
  return boards;
}

class BoardConcurrencyTest : public rtstat_test::HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    BoardAlarmStatistic::destroy();
  }
  void TearDown() override {
    BoardAlarmStatistic::destroy();
    HostTest::TearDown();
  }
};

// NEs 0 and 1 are watched throughout by an anchor session, so their counts
// must end equal to a model of the alarm stream; NEs 2 and 3 are watched on
// and off, so their holders come and go under the alarm stream.
TEST_F(BoardConcurrencyTest, AlarmStreamAndSessionsRunSideBySide) {
  BoardAlarmStatistic* stat = BoardAlarmStatistic::instance();
  const unsigned long kAnchor = 1000;
  stat->startBoardAlarmInfoStatistic(kAnchor, neName(0), boardsOf(0));
  stat->startBoardAlarmInfoStatistic(kAnchor, neName(1), boardsOf(1));

  // Expected (ne, board) -> count of cell (status 1, level 2) on the anchored NEs.
  std::map<std::pair<int, int>, long> model;
  std::atomic<bool> streamDone{false};
  std::atomic<int> failures{0};

  std::thread stream([&] {
    struct Open {
      quilmfm::StatusAlm_t alm;
      int ne;
      int board;
    };
    std::vector<Open> open;
    for (int i = 0; i < kAlarms; ++i) {
      const int ne = i % kNes;
      const int board = (i / kNes) % kBoards;
      open.push_back({makeAlm(i, 1, 2, neName(ne), boardName(ne, board) + ".P1"), ne, board});
      stat->newAlarmReport(open.back().alm, i);
      if (ne < 2) {
        ++model[{ne, board}];
      }
      if (i % 3 == 2) {  // clear one older alarm
        auto old = open.begin() + static_cast<long>(open.size() / 2);
        stat->delAlarm(old->alm, i);
        if (old->ne < 2) {
          --model[{old->ne, old->board}];
        }
        open.erase(old);
      }
      if (i % 500 == 499) {
        stat->deleteMO(neName(3));
      }
    }
    streamDone = true;
  });

  auto sessions = [&](unsigned long first) {
    for (int r = 0; r < kSessionRounds; ++r) {
      const unsigned long session = first + static_cast<unsigned long>(r % 5);
      const int ne = r % kNes;
      stat->startBoardAlarmInfoStatistic(session, neName(ne), boardsOf(ne));
      std::list<ObjectStatNode> nodes;
      const long result = stat->getBoardAlarmInfoStatistic(neName(ne), nodes);
      // Only deleteMO of NE3 can take a holder away between start and get.
      if (result != FM_OK && !(ne == 3 && result == FM_NODE_NOT_EXIST)) {
        ++failures;
      }
      for (const ObjectStatNode& n : nodes) {
        if (ne < 2 && n.count(1, 2) < 0) {  // the anchored NEs never go below zero
          ++failures;
        }
      }
      if (r % 7 == 6) {
        stat->sessionClean(session);
      } else {
        stat->endBoardAlarmInfoStatistic(session, neName(ne));
      }
    }
  };
  std::thread queryA(sessions, 1);
  std::thread queryB(sessions, 100);

  stream.join();
  queryA.join();
  queryB.join();
  ASSERT_TRUE(streamDone);
  EXPECT_EQ(failures.load(), 0);

  for (int ne = 0; ne < 2; ++ne) {
    std::list<ObjectStatNode> nodes;
    ASSERT_EQ(stat->getBoardAlarmInfoStatistic(neName(ne), nodes), FM_OK);
    ASSERT_EQ(nodes.size(), static_cast<size_t>(kBoards));
    int board = 0;
    for (const ObjectStatNode& n : nodes) {
      EXPECT_EQ(n._oid, boardName(ne, board));
      EXPECT_EQ(n.count(1, 2), (model[{ne, board}])) << n._oid;
      ++board;
    }
  }
}

}  // namespace

namespace {

// A session that waits for the board statistic while another session's load
// of the same NE fails must load the NE itself, not join what the failed
// load left behind.
TEST_F(BoardConcurrencyTest, SessionWaitingBehindAFailedLoadLoadsTheNEItself) {
  std::mutex mutex;
  std::condition_variable cond;
  bool inHost = false;
  bool release = false;
  int calls = 0;
  quilmfm::CurAlmMgr::instance("tbl_cur_alm")
      ->setBoardDataHook([&](std::list<quilmfm::boardStatInfo_t>&) {
        std::unique_lock<std::mutex> lock(mutex);
        if (++calls > 1) return;
        inHost = true;
        cond.notify_all();
        cond.wait(lock, [&] { return release; });
        throw std::runtime_error("table unavailable");
      });
  BoardAlarmStatistic* stat = BoardAlarmStatistic::instance();

  std::thread failing([&] {
    EXPECT_THROW(stat->startBoardAlarmInfoStatistic(1, "NE1", {"NE1.B1"}), std::runtime_error);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(cond.wait_for(lock, std::chrono::seconds(30), [&] { return inHost; }));
  }
  std::thread waiting([&] { stat->startBoardAlarmInfoStatistic(2, "NE1", {"NE1.B1"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // lets it reach the lock
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    cond.notify_all();
  }
  failing.join();
  waiting.join();

  EXPECT_EQ(2u, quilmfm::CurAlmMgr::instance("tbl_cur_alm")->boardRequests().size());
  stat->newAlarmReport(makeAlm(1, 1, 2, "NE1", "NE1.B1"), 1);
  std::list<ObjectStatNode> nodes;
  ASSERT_EQ(FM_OK, stat->getBoardAlarmInfoStatistic("NE1", nodes));
  ASSERT_EQ(1u, nodes.size());
  EXPECT_EQ(1, nodes.front().count(1, 2));
}

}  // namespace

// The self-audit: clean statistics agree with their recount whatever the
// alarm path does while the audit copies, and a count that went wrong
// behind the status map's back is reported on exactly its node.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "board/BoardAlarmStatistic.h"
#include "event/GXFMRealStatEvtSendTask.h"
#include "host/CurAlmMgr.h"
#include "process/StatisticAudit.h"
#include "process_fixture.h"
#include "query/RealTimeStatisticTask.h"
#include "support/PublishDriver.h"

namespace rtstat_test {
namespace {

using quilmfm::AlmRecord_t;
using quilmfm::AuditReport;
using quilmfm::CurAlmMgr;
using quilmfm::StatisticAudit;

AlmRecord_t alarmOn(long listId, const std::string& ne, const std::string& fdn, long status,
                    int level, const std::string& link = "", long operateTimes = 1) {
  return boardAlarm(listId, operateTimes, status, level, link).on(ne, fdn);
}

CountedRef<quilmFWMsg::Message> deleteMessage(const std::string& fdn) {
  quilmfm::MODelInfo_t object;
  object.strFDN = fdn;
  return CountedRef<quilmFWMsg::Message>(std::make_shared<quilmfm::DeleteMOMessage>(object));
}

class StatisticAuditTest : public ProcessTest {
 public:
  using ProcessTest::process;

  // A table over three NEs: chains of several depths, links, an uncounted
  // alarm and an alarm counted on its NE itself.
  void startWithTable() {
    std::vector<AlmRecord_t> table = {
        alarmOn(1, "NE1", "NE1.R1.S1.P1", 1, 1, "L1"), alarmOn(2, "NE1", "NE1.R1.S2", 3, 2),
        alarmOn(3, "NE1", "NE1.R1.S1.P1", 2, 4, "L2"), alarmOn(4, "NE2", "NE2", 1, 3),
        alarmOn(5, "NE2", "NE2.B7", 4, 1, "L1"),       alarmOn(6, "NE3", "NE3.X.Y.Z", 1, 2, "L1"),
    };
    for (long id = 10; id < 60; ++id) {
      table.push_back(alarmOn(id, "NE" + std::to_string(id % 3 + 1),
                              "NE" + std::to_string(id % 3 + 1) + ".R" + std::to_string(id % 4) +
                                  ".S" + std::to_string(id % 5),
                              id % 3 + 1, static_cast<int>(id % 4) + 1,
                              id % 7 == 0 ? "L" + std::to_string(id % 2) : ""));
    }
    CurAlmMgr::instance("tbl_cur_alm")->setTable(table);
    ASSERT_EQ(process().initialize(), quilmfm::FM_OK);
  }

  // Posts one list: new alarms go into the host's table first.
  void post(unsigned int opCode, const std::vector<AlmRecord_t>& records) {
    for (const AlmRecord_t& r : records) {
      if (opCode == quilmfm::OPCODE_DELETE_A) {
        CurAlmMgr::instance("tbl_cur_alm")->removeAlarm(r.lListId);
      } else {
        CurAlmMgr::instance("tbl_cur_alm")->addAlarm(r);
      }
    }
    process().processMessage(postMessage(opCode, records, 1));
  }

  // Every kind of change the alarm path makes, numbered from base.
  void storm(long base) {
    post(1, {alarmOn(base, "NE1", "NE1.R1.S1.P1", 1, 2, "L3"),
             alarmOn(base + 1, "NE9", "NE9.New.Obj", 3, 1)});
    post(1, {alarmOn(2, "NE1", "NE1.R1.S2", 1, 4, "", base),         // status and level
             alarmOn(1, "NE1", "NE1.R1.S1.P1", 1, 1, "L4", base)});  // the link alone
    post(quilmfm::OPCODE_DELETE_A, {alarmOn(3, "NE1", "NE1.R1.S1.P1", 2, 4, "L2", base)});
  }

  // A managed object's deletion, as the server delivers it.
  void deleteObject(const std::string& fdn) { process().processMessage(deleteMessage(fdn)); }
  // The publishing cycle's collection: deleted nodes are dropped.
  void collect() { quilmfm::RealTimeStatisticTask::instance()->clearNewNodesSet(); }
  // The n-th change (from 1) of one of the table's alarms 10 to 59: status
  // and level move, the rest stays.
  void touch(int n) {
    const long id = 10 + n % 50;
    const std::string ne = "NE" + std::to_string(id % 3 + 1);
    post(1, {alarmOn(id, ne, ne + ".R" + std::to_string(id % 4) + ".S" + std::to_string(id % 5),
                     (id + n) % 3 + 1, n % 4 + 1, id % 7 == 0 ? "L" + std::to_string(id % 2) : "",
                     n + 1)});
  }
};

TEST_F(StatisticAuditTest, NotStartedComparesNothing) { EXPECT_FALSE(StatisticAudit::run().ran); }

// Whatever happens between the slices, the copies add up to one instant:
// the recount of a sound statistic agrees with it everywhere.
TEST_F(StatisticAuditTest, CleanStatisticsHaveNoDriftWhateverRunsBetweenSlices) {
  struct Case {
    const char* name;
    std::function<void(StatisticAuditTest&, int)> between;  // the slice's number
    bool resliced;
    unsigned minRounds = 0;
    bool wholeAtOnce = false;
    unsigned maxRounds = 1000;
    bool restAtOnce = false;
    std::function<void(StatisticAuditTest&)> before = nullptr;  // ahead of the audit
  };
  const std::vector<Case> cases = {
      {"nothing", nullptr, false},
      {"alarms stored, changed and deleted",
       [](StatisticAuditTest& t, int slice) {
         if (slice % 3 == 1) t.storm(1000 + slice * 10);
       },
       false},
      {"an object without alarms deleted while the nodes are copied (the tree changes shape)",
       [](StatisticAuditTest& t, int slice) {
         if (slice == 1) {
           t.post(1, {alarmOn(5000, "NE9", "NE9.Gone.Obj", 1, 1)});
           t.post(quilmfm::OPCODE_DELETE_A, {alarmOn(5000, "NE9", "NE9.Gone.Obj", 1, 1, "", 2)});
         }
         if (slice == 20) t.process().processMessage(deleteMessage("NE9.Gone"));
         if (slice == 21) t.storm(2000);
       },
       true},
      {"the NE tree rebuilt by a refresh while the nodes are copied",
       [](StatisticAuditTest& t, int slice) {
         if (slice == 20) t.process().refreshRTStatData();
         if (slice == 21) t.storm(3000);
       },
       true},
      // The deleted object's alarm is copied as an orphan, then the refresh
      // counts it again.
      {"the NE tree rebuilt by a refresh after a deletion, while the nodes are copied",
       [](StatisticAuditTest& t, int slice) {
         if (slice == 20) t.process().refreshRTStatData();
       },
       true, 0, false, 1000, false, [](StatisticAuditTest& t) { t.deleteObject("NE3.X"); }},
      // NE1's count, gone wrong, is copied before the repair mends it.
      {"a count mended by a repair while the nodes are copied",
       [](StatisticAuditTest& t, int slice) {
         if (slice == 20) t.process().recountRTStatData();
       },
       true, 0, false, 1000, false,
       [](StatisticAuditTest&) {
         quilmfm::NERealStatistic::instance()->addAlarm(makeAlm(900, 1, 3, "NE1", "NE1"));
       }},
      {"a start-up run again",
       [](StatisticAuditTest& t, int slice) {
         if (slice == 3) t.process().initialize();
       },
       true},
      // Each hold is followed by as many changes as a round copies: the
      // rest never fits the final hold until the changes stop.
      {"changes that keep up with the copy for many rounds",
       [](StatisticAuditTest& t, int slice) {
         if (slice <= 400) t.touch(slice);
       },
       false, 9},
      // After every hold, an object without alarms deleted: each fresh
      // slicing of the tree is stale before it ends, so the final hold
      // takes it whole.
      {"an object deleted again and again",
       [](StatisticAuditTest& t, int slice) {
         if (slice == 1) {
           t.post(1, {alarmOn(5000, "NE9", "NE9.Gone.Obj", 1, 1)});
           t.post(quilmfm::OPCODE_DELETE_A, {alarmOn(5000, "NE9", "NE9.Gone.Obj", 1, 1, "", 2)});
         } else {
           t.process().processMessage(deleteMessage("NE9.Gone"));
         }
       },
       true, 0, true},
      // Between every two tries more alarms change than the final hold
      // takes, without end: after maxRounds rounds it takes them all.
      {"more changes than the final hold takes, without pause",
       [](StatisticAuditTest& t, int slice) {
         for (int k = 0; k < 3; ++k) t.touch(3 * slice + k);
       },
       false, 4, false, 4, true},
      // A start-up after every hold: the map and the NE tree are sliced
      // afresh each round, until the final hold copies them whole.
      {"a start-up run again and again",
       [](StatisticAuditTest& t, int) { t.process().initialize(); }, true, 4, true, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    startWithTable();
    if (c.before) c.before(*this);
    StatisticAudit::Settings settings;
    settings.alarmSlice = 4;
    settings.nodeSlice = 3;
    settings.finalLimit = 2;
    settings.maxRounds = c.maxRounds;
    int slice = 0;
    if (c.between) settings.betweenSlices = [&] { c.between(*this, ++slice); };
    const AuditReport report = StatisticAudit::run(settings);
    ASSERT_TRUE(report.ran);
    EXPECT_EQ(report.drift, 0u);
    EXPECT_TRUE(report.examples.empty());
    EXPECT_EQ(report.alarms, process().statusAlarms().size());
    EXPECT_GT(report.nodes, 10u);
    EXPECT_EQ(report.reslices > 0, c.resliced);
    EXPECT_EQ(report.wholeAtOnce, c.wholeAtOnce);
    EXPECT_GE(report.rounds, c.minRounds);
    EXPECT_EQ(report.restAtOnce, c.restAtOnce);
    // The final hold copies no more than its limit of each kind, but for
    // the last resort.
    if (!c.restAtOnce) {
      EXPECT_LE(report.finalChanges, 3 * settings.finalLimit);
    }
    // Nothing is left recording: a second audit starts from a clean journal.
    EXPECT_EQ(StatisticAudit::run().drift, 0u);
  }
}

// The audit works on a thread of its own (its heap arena apart from the
// alarm path's); what it throws reaches the caller, and the next audit runs.
TEST_F(StatisticAuditTest, RunsOnAThreadOfItsOwnAndHandsItsFailureToTheCaller) {
  startWithTable();
  StatisticAudit::Settings settings;
  std::thread::id auditThread;
  settings.betweenSlices = [&auditThread] { auditThread = std::this_thread::get_id(); };
  EXPECT_EQ(StatisticAudit::run(settings).drift, 0u);
  EXPECT_NE(auditThread, std::thread::id());
  EXPECT_NE(auditThread, std::this_thread::get_id());

  settings.betweenSlices = [] { throw std::runtime_error("between"); };
  EXPECT_THROW(StatisticAudit::run(settings), std::runtime_error);
  storm(7000);
  const AuditReport report = StatisticAudit::run();
  EXPECT_TRUE(report.ran);
  EXPECT_EQ(report.drift, 0u);
}

// A count changed outside the status map (a lost message, a bug) is
// reported on exactly the node it hit, with what it holds and what it
// should hold; the repair counts the NE tree again from the map.
TEST_F(StatisticAuditTest, ReportsExactlyTheCorruptedNodeAndTheRepairMendsTheTree) {
  startWithTable();
  // Counted on NE2 alone: an alarm on the NE itself has no chain above it.
  quilmfm::NERealStatistic::instance()->addAlarm(makeAlm(900, 1, 3, "NE2", "NE2"));
  AuditReport report = StatisticAudit::run();
  ASSERT_EQ(report.drift, 1u);
  ASSERT_EQ(report.examples.size(), 1u);
  const quilmfm::AuditDrift& drift = report.examples.front();
  EXPECT_EQ(drift.type, 1);
  EXPECT_EQ(drift.fdn, "NE2");
  long have = 0;
  long want = 0;
  for (const auto& cell : drift.have) {
    if (cell.cStatus == 1 && cell.cLevel == 3) have = cell.lNum;
  }
  for (const auto& cell : drift.want) {
    if (cell.cStatus == 1 && cell.cLevel == 3) want = cell.lNum;
  }
  EXPECT_EQ(have, want + 1);

  // A link counted twice is a link node's drift, node type 3.
  quilmfm::LinkRealStatistic::instance()->addAlarm(makeAlm(901, 2, 1, "NE1", "NE1.R1", "L1"));
  report = StatisticAudit::run();
  ASSERT_EQ(report.drift, 2u);
  EXPECT_EQ(report.examples[0].fdn, "L1");
  EXPECT_EQ(report.examples[0].type, 3);
  EXPECT_EQ(report.examples[1].fdn, "NE2");

  // The repair counts the NE tree again, not the links.
  process().recountRTStatData();
  report = StatisticAudit::run();
  ASSERT_EQ(report.drift, 1u);
  EXPECT_EQ(report.examples[0].fdn, "L1");
}

// Every rule of the library by which the statistics hold other than a
// recount of the alarm list: the audit follows each (no drift), reports the
// alarms that a deletion took out apart (orphans), and the repair changes
// nothing where nothing drifted.
TEST_F(StatisticAuditTest, TheLibrarysOwnRulesAreNoDrift) {
  using T = StatisticAuditTest;
  const auto newAlarm = [](long id, const std::string& ne, const std::string& fdn,
                           const std::string& link = "") {
    return alarmOn(id, ne, fdn, 1, 3, link);
  };
  struct Case {
    const char* name;
    std::function<void(T&)> run;
    size_t orphans;
  };
  const std::vector<Case> cases = {
      {"an object deleted while an alarm of it is current (it stays in the list)",
       [](T& t) { t.deleteObject("NE3.X"); }, 1},
      {"an NE deleted with its objects: every alarm on it but one of status 4",
       [](T& t) { t.deleteObject("NE2"); }, 18},
      {"the deleted object's alarm cleared after the collection dropped the object",
       [](T& t) {
         t.deleteObject("NE3.X");
         t.collect();
         t.post(quilmfm::OPCODE_DELETE_A, {alarmOn(6, "NE3", "NE3.X.Y.Z", 1, 2, "L1", 2)});
       },
       0},
      {"the deleted object's alarm changed after the collection: counted afresh",
       [](T& t) {
         t.deleteObject("NE3.X");
         t.collect();
         t.post(1, {alarmOn(6, "NE3", "NE3.X.Y.Z", 3, 2, "L1", 2)});
       },
       0},
      {"alarms raised on a deleted object and below it before the collection",
       [&newAlarm](T& t) {
         t.deleteObject("NE3.X");
         t.post(1, {newAlarm(70, "NE3", "NE3.X.Y.Z"), newAlarm(71, "NE3", "NE3.X.Y.New.Deep")});
         t.collect();
         t.post(quilmfm::OPCODE_DELETE_A, {alarmOn(71, "NE3", "NE3.X.Y.New.Deep", 1, 3, "", 2)});
       },
       2},
      {"a link deleted while alarms of it are current", [](T& t) { t.deleteObject("L1"); }, 5},
      {"an alarm moved onto a deleted link, another one cleared from it",
       [](T& t) {
         t.deleteObject("L1");
         t.post(1, {alarmOn(2, "NE1", "NE1.R1.S2", 3, 2, "L1", 2)});
         t.collect();
         t.post(quilmfm::OPCODE_DELETE_A, {alarmOn(6, "NE3", "NE3.X.Y.Z", 1, 2, "L1", 2)});
       },
       5},
      {"a deleted object whose nodes below it include keys ending with the splitter",
       [&newAlarm](T& t) {
         t.post(1, {newAlarm(72, "NE4", "NE4.A"), newAlarm(73, "NE4", "NE4.A.B.")});
         t.deleteObject("NE4.A");
       },
       2},
      {"an NE hooked under a node made after it",
       [&newAlarm](T& t) {
         // Raised in this order, listed in another: R.NE6's object B2 (id
         // 80) came last, when R had a node, and hooked R.NE6 under it.
         t.post(1, {newAlarm(81, "R.NE6", "R.NE6.B1")});
         t.post(1, {newAlarm(82, "R", "R")});
         t.post(1, {newAlarm(80, "R.NE6", "R.NE6.B2")});
       },
       0},
      {"an NE whose region was made while it had no new object",
       [&newAlarm](T& t) {
         t.post(1, {newAlarm(90, "S.NE7", "S.NE7.B1")});
         t.post(1, {newAlarm(91, "S", "S")});
         t.post(quilmfm::OPCODE_DELETE_A, {alarmOn(90, "S.NE7", "S.NE7.B1", 1, 3, "", 2)});
         t.post(1, {newAlarm(92, "S.NE7", "S.NE7.B1")});
       },
       0},
      {"a delete whose counter equals the stored one: the alarm stays",
       [](T& t) { t.post(quilmfm::OPCODE_DELETE_A, {alarmOn(2, "NE1", "NE1.R1.S2", 3, 2)}); }, 0},
      {"records that the stream filter drops (event flag, special status)",
       [](T& t) {
         AlmRecord_t flagged = alarmOn(74, "NE1", "NE1.R9", 1, 1);
         flagged.lAlarmEventFlag = 1;
         AlmRecord_t special = alarmOn(2, "NE1", "NE1.R1.S2", 1, 1, "", 5);
         special.lSpecialAlmStatus = 2;
         t.post(1, {flagged, special});
       },
       0},
      {"a client session watching boards of an NE",
       [](T& t) {
         quilmfm::BoardAlarmStatistic::instance()->startBoardAlarmInfoStatistic(7, "NE1",
                                                                                {"NE1.R1"});
         t.post(1, {alarmOn(2, "NE1", "NE1.R1.S2", 1, 1, "", 2)});
       },
       0},
      // NE2's 18 alarms and L1's 5 (one of them on NE2) were orphans: the
      // refresh counts NE2's again, the links are not rebuilt.
      {"a refresh after deletions: the NE tree's orphans count again, the links' not",
       [](T& t) {
         t.deleteObject("NE2");
         t.deleteObject("L1");
         t.process().refreshRTStatData();
       },
       5},
      {"a start-up again counts the whole list, but on a link marked deleted",
       [](T& t) {
         t.deleteObject("NE3.X");
         t.deleteObject("L1");
         t.process().initialize();
       },
       5},
      {"the statistics finalised: every alarm an orphan until it changes",
       [](T& t) {
         t.process().finalize();
         t.post(1, {alarmOn(2, "NE1", "NE1.R1.S2", 1, 1, "", 2)});
         t.post(quilmfm::OPCODE_DELETE_A, {alarmOn(6, "NE3", "NE3.X.Y.Z", 1, 2, "L1", 2)});
       },
       54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    startWithTable();
    c.run(*this);
    const std::vector<std::string> before = fullQuery();
    const AuditReport report = StatisticAudit::run();
    EXPECT_EQ(report.drift, 0u) << (report.examples.empty() ? "" : report.examples.front().fdn);
    EXPECT_EQ(report.orphans, c.orphans);
    process().recountRTStatData();
    EXPECT_EQ(fullQuery(), before);
    EXPECT_EQ(StatisticAudit::run().drift, 0u);
  }
}

// The refresh rebuilds the NE tree from the whole alarm list, the alarms of
// deleted objects included: the objects come back and their alarms count
// again, so a later clear counts them out of the tree. The links are not
// rebuilt: a deleted link's alarm stays out, and its clear takes nothing
// from the link.
TEST_F(StatisticAuditTest, RefreshBringsDeletedObjectsBackAndTheirClearsCountOut) {
  startWithTable();
  const std::vector<long> ne3 = neCells("NE3");
  deleteObject("NE3.X");  // alarm 6
  deleteObject("L2");     // alarm 3, on NE1.R1.S1.P1
  collect();
  ASSERT_EQ(StatisticAudit::run().orphans, 2u);
  ASSERT_NE(neCells("NE3"), ne3);

  process().refreshRTStatData();
  EXPECT_EQ(neCells("NE3"), ne3);
  EXPECT_EQ(neCells("NE3.X"), oneAlarm(1, 2));
  EXPECT_EQ(neCells("NE3.X.Y.Z"), oneAlarm(1, 2));
  EXPECT_EQ(linkCells("L2"), noAlarm());
  AuditReport report = StatisticAudit::run();
  EXPECT_EQ(report.drift, 0u);
  EXPECT_EQ(report.orphans, 1u);

  post(quilmfm::OPCODE_DELETE_A, {alarmOn(6, "NE3", "NE3.X.Y.Z", 1, 2, "L1", 2),
                                  alarmOn(3, "NE1", "NE1.R1.S1.P1", 2, 4, "L2", 2)});
  EXPECT_EQ(neCells("NE3.X.Y.Z"), noAlarm());
  EXPECT_EQ(neCells("NE3.X"), noAlarm());
  EXPECT_EQ(linkCells("L2"), noAlarm());
  report = StatisticAudit::run();
  EXPECT_EQ(report.drift, 0u) << (report.examples.empty() ? "" : report.examples.front().fdn);
  EXPECT_EQ(report.orphans, 0u);
}

}  // namespace
}  // namespace rtstat_test

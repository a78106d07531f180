/*
 * Checks the host services that the statistic code relies on: the alarm status mapping, FDN
 * validity and ancestry under a settable separator, several small singletons, and the CurAlmMgr
 * current-alarm table. The table tests fill the table through setTable and addAlarm, then read the
 * derived link and board counts. Those counts include only alarms whose status, level and special
 * status qualify. Several tests show resetReferenceHost returning singleton state, such as
 * counters, to its defaults.
 */
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "host/AlmRecord.h"
#include "host/CurAlmMgr.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "support/AlarmRecords.h"
#include "support/HostFixture.h"

using quilmfm::AlmRecord_t;
using quilmfm::boardStatInfo_t;
using quilmfm::CAlmValidCheck;
using quilmfm::CurAlmMgr;

namespace {

class HostServicesTest : public rtstat_test::HostTest {
 protected:
  // Every test works on the table named tbl_cur_alm, fetched from CurAlmMgr on each call.
  CurAlmMgr* table() { return CurAlmMgr::instance("tbl_cur_alm"); }
};

// An empty link means the alarm belongs to no link.
rtstat_test::AlarmRecord alarm(long listId, const std::string& ne, const std::string& fdn,
                               int level = 1, const std::string& link = "") {
  return rtstat_test::AlarmRecord(listId).on(ne, fdn).level(level).link(link);
}

// Status is 1 with neither flag set, 2 with only restore set, 3 with only confirm set, and 4 with
// both. Any nonzero value counts as set, as -1, 5 and 7 show.
TEST(AlmRecordStatus, FlagsMapToStatusCodes) {
  struct Case {
    long confirm, restore, status;
  } cases[] = {{0, 0, 1}, {0, 1, 2}, {0, 7, 2}, {1, 0, 3}, {-1, 0, 3}, {1, 1, 4}, {2, 5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "confirm " << c.confirm << " restore " << c.restore);
    EXPECT_EQ(AlmRecord_t::getStatus(c.confirm, c.restore), c.status);
  }
}

// Under either separator, an empty FDN, a leading separator or a doubled separator is invalid. A
// single trailing separator is allowed. Under '/', a '.' is an ordinary character, so "a.b..c" is
// valid.
TEST_F(HostServicesTest, FdnSyntaxAndAncestryFollowTheSplitter) {
  struct Case {
    char sep;
    const char* fdn;
    bool valid;
  } valid[] = {{'.', "1", true},      {'.', "1.2", true},    {'.', "1.2.", true},
               {'.', "", false},      {'.', ".1", false},    {'.', "1..2", false},
               {'.', "1.2..", false}, {'.', ".", false},     {'/', "a/b/", true},
               {'/', "a//b", false},  {'/', "a.b..c", true}, {'/', "/a", false}};
  for (const Case& c : valid) {
    SCOPED_TRACE(testing::Message() << c.sep << " '" << c.fdn << "'");
    quilmfm::CQuilmSettingOP::instance()->setFDNSplitter(c.sep);
    EXPECT_EQ(CAlmValidCheck::isFDNValid(c.fdn), c.valid);
  }

  // isFdnParent accepts a key only at a separator boundary, so "1.2" is no parent of "1.23", and
  // the flag decides whether an equal key counts. matchObject takes equal or deeper keys, except
  // that "1.2." matches only itself, not "1.2.3".
  struct Pair {
    char sep;
    const char* fdn;
    const char* key;
    bool parentWithSelf, parentWithoutSelf, match;
  } pairs[] = {
      {'.', "1.2", "1.2", true, false, true},     {'.', "1.2", "1.2.3", true, true, true},
      {'.', "1.2", "1.2.3.4", true, true, true},  {'.', "1.2", "1.23", false, false, false},
      {'.', "1.2", "1", false, false, false},     {'.', "1.2.", "1.2.3", true, true, false},
      {'.', "1.2.", "1.2.", true, false, true},   {'/', "a/b", "a/b/c", true, true, true},
      {'/', "a/b", "a/b.c", false, false, false}, {'/', "a/b", "a/bc", false, false, false},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(testing::Message() << p.sep << " '" << p.fdn << "' '" << p.key << "'");
    quilmfm::CQuilmSettingOP::instance()->setFDNSplitter(p.sep);
    EXPECT_EQ(CAlmValidCheck::isFdnParent(p.fdn, p.key, true), p.parentWithSelf);
    EXPECT_EQ(CAlmValidCheck::isFdnParent(p.fdn, p.key, false), p.parentWithoutSelf);
    EXPECT_EQ(quilmfm::matchObject(p.fdn, p.key), p.match);
  }
}

TEST_F(HostServicesTest, SmallServicesAnswerAsTheHostDoes) {
  std::string fdn;
  // oid2Fdn returns the OID unchanged as the FDN and reports FM_OK.
  EXPECT_EQ(quilmfm::ProductCustomizeModuleManager::instance()->oid2Fdn("1.2.3", fdn),
            quilmfm::FM_OK);
  EXPECT_EQ(fdn, "1.2.3");

  EXPECT_EQ(quilmfm::CFMCounter::getTotalCount("FaultPostProcessMessage"), 0);
  quilmfm::CFMCounter::setTotalCount("FaultPostProcessMessage", 250000);
  EXPECT_EQ(quilmfm::CFMCounter::getTotalCount("FaultPostProcessMessage"), 250000);
  // The reset returns counters to zero.
  quilmhost::resetReferenceHost();
  EXPECT_EQ(quilmfm::CFMCounter::getTotalCount("FaultPostProcessMessage"), 0);

  setenv("RTSTAT_HOST_TEST_VAR", "/opt/x", 1);
  EXPECT_EQ(quilmfm::QuilmCommonUtils::quilmgetenv("RTSTAT_HOST_TEST_VAR"), "/opt/x");
  unsetenv("RTSTAT_HOST_TEST_VAR");
  // An unset variable reads as an empty string.
  EXPECT_EQ(quilmfm::QuilmCommonUtils::quilmgetenv("RTSTAT_HOST_TEST_VAR"), "");
}

TEST_F(HostServicesTest, PluginManagerCountsCallsAndFailsOnRequest) {
  auto* plugin = quilmfm::PluginManager::Instance();
  std::list<quilmfm::NEStatus_t> got;
  plugin->setSubscriber([&](const std::list<quilmfm::NEStatus_t>& l) { got = l; });
  std::list<quilmfm::NEStatus_t> sent(1);
  sent.front().strFDN = "1";
  plugin->sendMsgRealStatEvt(sent);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.front().strFDN, "1");

  plugin->setFails(true);
  EXPECT_THROW(plugin->sendMsgRealStatEvt(sent), std::runtime_error);
  // calls counts the call that threw as well as the one that succeeded, giving 2.
  EXPECT_EQ(plugin->calls(), 2);
}

TEST_F(HostServicesTest, TableKeepsOrderReplacesEqualListIdsAndLooksUpById) {
  // setTable accepts duplicate list ids; here id 1 appears twice.
  table()->setTable({alarm(1, "A", "A.1"), alarm(2, "A", "A.2"), alarm(1, "B", "B.1")});
  ASSERT_EQ(table()->size(), 3u);
  EXPECT_TRUE(table()->isExistAlmByListId(1));
  EXPECT_FALSE(table()->isExistAlmByListId(3));

  // Both copies of id 1 are replaced where they stand; a new id is appended.
  table()->addAlarm(alarm(1, "C", "C.9"));
  // addAlarm with an existing id replaces every record with that id in place, while a new id is
  // appended. The order is therefore C.9, A.2, C.9, A.3.
  table()->addAlarm(alarm(3, "A", "A.3"));
  std::vector<std::string> order;
  for (const AlmRecord_t& a : table()->alarms()) order.push_back(a.strFDN);
  EXPECT_EQ(order, (std::vector<std::string>{"C.9", "A.2", "C.9", "A.3"}));

  // Removes both records with id 1, leaving 2 of the 4.
  table()->removeAlarm(1);
  EXPECT_FALSE(table()->isExistAlmByListId(1));
  EXPECT_EQ(table()->size(), 2u);

  struct Visitor : quilmfm::AlarmVisitor {
    std::vector<long> ids;
    bool visit(const AlmRecord_t& r) override {
      ids.push_back(r.getListId());
      return true;
    }
  } visitor;
  // visitAlarmList returns the number of records visited, in table order.
  EXPECT_EQ(table()->visitAlarmList(&visitor), 2);
  EXPECT_EQ(visitor.ids, (std::vector<long>{2, 3}));
}

TEST_F(HostServicesTest, DerivedLinkDataCountsOnlyCountedAlarms) {
  AlmRecord_t special = alarm(6, "A", "A.1", 1, "L1");
  special.lSpecialAlmStatus = 1;
  // The expected counts place each counted alarm at four slots per status plus level minus one:
  // status 1 level 1 at 0, status 2 level 2 at 4+1, and status 3 level 4 at 8+3. L2 has no counted
  // alarm and gets no entry.
  table()->setTable({
      alarm(1, "A", "A.1", 1, "L1"),                   // status 1, level 1
      alarm(2, "A", "A.1", 2, "L1").flags(0, 1),  // status 2, level 2
      alarm(3, "A", "A.1", 4, "L1").flags(1, 0),  // status 3, level 4
      alarm(4, "A", "A.1", 1, "L1").flags(1, 1),  // status 4: not counted
      alarm(5, "A", "A.1", 5, "L1"),                   // level 5 of 4: not counted
      special,                                         // special status: not counted
      alarm(7, "A", "A.1", 1, ""),                     // no link
      alarm(8, "A", "A.1", 1, "L2").flags(1, 1),  // L2 has nothing counted
  });
  std::map<std::string, std::vector<long>> links;
  table()->getLinkStatData(links);
  std::vector<long> expected(12, 0);
  expected[0] = 1;
  expected[4 + 1] = 1;
  expected[8 + 3] = 1;
  EXPECT_EQ(links, (std::map<std::string, std::vector<long>>{{"L1", expected}}));

  std::map<std::string, std::vector<long>> fixed{{"X", {1, 2, 3}}};
  // Data set with setLinkData is returned as given until clearLinkData. After that, counts are
  // derived from the table again.
  table()->setLinkData(fixed);
  table()->getLinkStatData(links);
  EXPECT_EQ(links, fixed);
  table()->clearLinkData();
  table()->getLinkStatData(links);
  EXPECT_EQ(links.count("L1"), 1u);
}

TEST_F(HostServicesTest, DerivedBoardDataCountsTheNesAlarmsBelowEachBoard) {
  // With two levels, each board gets 3 statuses times 2 levels, which is 6 counts.
  quilmfm::CRecStringMap::Instance()->setAlmLevelCount(2);
  AlmRecord_t special = alarm(7, "NE", "NE.b1.p2", 1);
  special.lSpecialAlmStatus = 3;
  table()->setTable({
      alarm(1, "NE", "NE.b1", 1),                      // the board itself
      alarm(2, "NE", "NE.b1.p1", 2).flags(1, 0),  // below it, status 3
      alarm(3, "NE", "NE.b10", 1),                     // a sibling sharing the prefix
      alarm(4, "OTHER", "NE.b1.p1", 1),                // another NE
      alarm(5, "NE", "NE.b1", 1).flags(1, 1),     // status 4
      alarm(6, "NE", "NE.b1", 3),                      // invalid level
      special,
  });
  std::vector<std::list<boardStatInfo_t>> seenByHook;
  table()->setBoardDataHook([&](std::list<boardStatInfo_t>& b) { seenByHook.push_back(b); });

  std::list<boardStatInfo_t> boards(3);
  auto it = boards.begin();
  (it++)->strBoardFDN = "NE.b1";
  (it++)->strBoardFDN = "NE.b10";
  it->strBoardFDN = "NE.b2";
  boards.back().vecAlmCount = {9, 9};  // replaced, not added to
  // Board NE.b1 gets alarm 1 at index 0, and alarm 2 (status 3, level 2) at (3-1)*2 + (2-1) = 5.
  // NE.b10 gets only alarm 3, because prefix matching stops at the separator. Alarms 4 to 7 are
  // excluded by NE, status, level or special status.
  table()->getBoardAlarmStatInitData("NE", 17, 2, boards);

  std::vector<std::vector<long>> counts;
  for (const boardStatInfo_t& b : boards) counts.push_back(b.vecAlmCount);
  EXPECT_EQ(counts, (std::vector<std::vector<long>>{
                        {1, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}}));
  ASSERT_EQ(seenByHook.size(), 1u);
  EXPECT_EQ(seenByHook[0].size(), 3u);
  // Each call's NE, serial, level count and board count are recorded for inspection.
  ASSERT_EQ(table()->boardRequests().size(), 1u);
  const CurAlmMgr::BoardRequest request = table()->boardRequests()[0];
  EXPECT_EQ(request.neFdn, "NE");
  EXPECT_EQ(request.serial, 17);
  EXPECT_EQ(request.levelCount, 2);
  EXPECT_EQ(request.boards, 3u);

  // The NE index follows replacements and removals.
  table()->addAlarm(alarm(1, "OTHER", "NE.b1", 1));
  table()->removeAlarm(2);
  table()->getBoardAlarmStatInitData("NE", 18, 2, boards);
  EXPECT_EQ(boards.front().vecAlmCount, (std::vector<long>(6, 0)));
}

TEST_F(HostServicesTest, CheckStatAlarmsOnlyRecordsTheCall) {
  std::map<long, quilmfm::StatusAlm_t> stat{{1, {}}, {2, {}}};
  // checkStatAlarms only counts the call and remembers the map's size.
  table()->checkStatAlarms(stat);
  EXPECT_EQ(table()->checkCalls(), 1);
  EXPECT_EQ(table()->lastCheckedSize(), 2u);
  table()->resetCalls();
  EXPECT_EQ(table()->checkCalls(), 0);
}

}  // namespace

// The status map remembers the NE-tree node each alarm is counted on. Between
// two messages of an alarm its node may go (the object deleted and the
// deletion collected, a refresh, a new start-up, the statistics destroyed)
// or be marked deleted: the alarm's next change must then count where a
// lookup of its FDNs would, never on the node that was remembered (under
// AddressSanitizer a stale node read is reported as a use after free).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/CurAlmMgr.h"
#include "process_fixture.h"

namespace rtstat_test {
namespace {

using quilmfm::CurAlmMgr;
using quilmfm::NERealStatistic;

using RememberedNodeTest = ProcessTest;

TEST_F(RememberedNodeTest, AChangeAfterTheNodeWentCountsWhereALookupWould) {
  struct Case {
    const char* name;
    std::function<void(quilmfm::RealStatProcess&)> between;
    std::vector<long> object;  // NE1.B1 after the change
    std::vector<long> ne;      // NE1 after the change
    const char* trace;         // a trace line the change writes, or ""
  };
  const auto deleteObject = [](quilmfm::RealStatProcess& p) {
    p.processMessage(CountedRef<quilmFWMsg::Message>(
        std::make_shared<quilmfm::DeleteMOMessage>(quilmfm::MODelInfo_t{"NE1.B1", 0})));
  };
  const std::vector<Case> cases = {
      {"nothing", [](quilmfm::RealStatProcess&) {}, oneAlarm(3, 2), oneAlarm(3, 2), ""},
      // The deletion took the alarm's count out; the alarm, an orphan now,
      // is not counted out again, and counts in on the node made afresh.
      {"object deleted and collected",
       [&](quilmfm::RealStatProcess& p) {
         deleteObject(p);
         NERealStatistic::instance()->clearNewNodesSet();
       },
       oneAlarm(3, 2), oneAlarm(3, 2), ""},
      {"object deleted, not collected yet", deleteObject, noAlarm(), noAlarm(),
       "delAlarm, reset _bdelete oid:NE1.B1"},
      {"refresh", [](quilmfm::RealStatProcess& p) { p.refreshRTStatData(); }, oneAlarm(3, 2),
       oneAlarm(3, 2), ""},
      {"new start-up", [](quilmfm::RealStatProcess& p) { p.initialize(); }, oneAlarm(3, 2),
       oneAlarm(3, 2), ""},
      {"statistics destroyed", [](quilmfm::RealStatProcess& p) { p.finalize(); },
       oneAlarm(3, 2), oneAlarm(3, 2), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quilmfm::RealStatProcess::instance()->finalize();
    quilmfm::RealStatProcess::Destroy();
    CurAlmMgr::instance("tbl_cur_alm")->setTable({boardAlarm(1, 1, 1, 2)});
    ASSERT_EQ(quilmfm::FM_OK, quilmfm::RealStatProcess::instance()->initialize());
    quilmfm::RealStatProcess& p = *quilmfm::RealStatProcess::instance();
    // Counted once after the start-up, so that the map remembers the node.
    p.processMessage(postMessage(1, {boardAlarm(1, 2, 1, 1)}));
    p.processMessage(postMessage(1, {boardAlarm(1, 3, 1, 2)}));
    ASSERT_EQ(oneAlarm(1, 2), neCells("NE1.B1"));

    c.between(p);
    traces().clear();
    p.processMessage(postMessage(1, {boardAlarm(1, 4, 3, 2)}));
    EXPECT_EQ(c.object, neCells("NE1.B1"));
    EXPECT_EQ(c.ne, neCells("NE1"));
    if (*c.trace != '\0') {
      EXPECT_TRUE(traces().contains(c.trace));
    }
  }
}

}  // namespace
}  // namespace rtstat_test

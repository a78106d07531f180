// The README's embedding example, built against the installed package: it
// starts the statistics over a one-alarm table, posts a second alarm, checks
// the query's counts and shuts down in the documented order. Exit 0 when the
// counts are right. run.cmake checks that the README shows this program.
#include <list>
#include <memory>

#include "host/CurAlmMgr.h"
#include "host/FMResult.h"
#include "host/Messages.h"
#include "process/RealStatLifecycle.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"

using namespace quilmfm;

int main() {
  // The server's current alarm table: one alarm of level 2 on a board.
  AlmRecord_t alarm;
  alarm.lListId = 1;
  alarm.strNEFDN = "ne1";
  alarm.strFDN = "ne1.board1";
  alarm.cLevel = 2;
  CurAlmMgr::instance("tbl_cur_alm")->setTable({alarm});

  // 1. Start once the table is loaded: the statistics, then the publishing
  //    thread.
  if (RealStatLifecycle::start() != FM_OK) {
    RealStatLifecycle::stop();
    return 1;
  }

  // 2. Every post-processed alarm list goes to processMessage.
  AlmRecord_t second = alarm;
  second.lListId = 2;
  second.strFDN = "ne1.board2";
  CurAlmMgr::instance("tbl_cur_alm")->addAlarm(second);
  RealStatProcess::instance()->processMessage(CountedRef<quilmFWMsg::Message>(
      std::make_shared<FaultPostProcessMessage>(1u, 0L, AlmRecordList{makeAlmRecord(second)})));

  // 3. Queries: ne1 now counts two alarms of status 1, level 2.
  NEStatus_t ne;
  const long rc = RealTimeStatisticTask::instance()->getNEAlarmInfo("ne1", ne);
  const bool ok = rc == FM_OK && ne.lstAlmStat.size() == 1 && ne.lstAlmStat.front().lNum == 2 &&
                  ne.lstAlmStat.front().cStatus == 1 && ne.lstAlmStat.front().cLevel == 2;

  // 4. Shutdown, in the documented order.
  RealStatLifecycle::stop();
  return ok ? 0 : 1;
}

// Starts the statistics over a one-alarm table, posts a second alarm and
// checks what the query facade reports. Exit 0 when the counts are right.
#include <iostream>
#include <list>
#include <memory>

#include "host/CurAlmMgr.h"
#include "host/FMResult.h"
#include "host/Messages.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"

int main() {
  using namespace quilmfm;
  AlmRecord_t first;
  first.lListId = 1;
  first.strNEFDN = "ne1";
  first.strFDN = "ne1.board1";
  first.cLevel = 2;
  CurAlmMgr::instance("tbl_cur_alm")->setTable({first});

  if (RealStatProcess::instance()->initialize() != FM_OK) return 1;

  AlmRecord_t second = first;
  second.lListId = 2;
  second.strFDN = "ne1.board2";
  CurAlmMgr::instance("tbl_cur_alm")->addAlarm(second);
  AlmRecordList alarms{makeAlmRecord(second)};
  RealStatProcess::instance()->processMessage(CountedRef<quilmFWMsg::Message>(
      std::make_shared<FaultPostProcessMessage>(1u, 0L, alarms)));

  NEStatus_t ne;
  const long rc = RealTimeStatisticTask::instance()->getNEAlarmInfo("ne1", ne);
  const bool ok = rc == FM_OK && ne.lstAlmStat.size() == 1 && ne.lstAlmStat.front().lNum == 2 &&
                  ne.lstAlmStat.front().cStatus == 1 && ne.lstAlmStat.front().cLevel == 2;
  std::cout << (ok ? "consumer: ok" : "consumer: wrong counts") << std::endl;

  RealStatProcess::instance()->finalize();
  RealTimeStatisticTask::destroy();
  RealStatProcess::Destroy();
  return ok ? 0 : 1;
}

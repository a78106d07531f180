// RealStatProcess: the refreshes the host calls outside the alarm stream, the
// self-audit's repair and the dump of the alarm status map.
#include <fstream>
#include <iomanip>
#include <string>

#include "event/GXFMRealStatEvtSendTask.h"
#include "host/CurAlmMgr.h"
#include "host/HostServices.h"
#include "host/TraceClient.h"
#include "model/Locks.h"
#include "model/Trace.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatProcess.h"

namespace quilmfm {

namespace {

// At this many pending post-process messages the timed check is skipped.
const long PENDING_MESSAGES_LIMIT = 200000;

const char* const RULE_LINE =
    "--------------------------------------------------------------------------------------------";

}  // namespace

void RealStatProcess::refreshRTStatData() {
  RT_MUTEX_GUARD(m_statusAlmMutex);
  CCalculateTime timing("RealStatProcess::refreshRTStatData",
                        static_cast<long>(m_statusAlmMap.size()));
  CurAlmMgr::instance("tbl_cur_alm")->checkStatAlarms(m_statusAlmMap);
  // The NE tree built again from the whole map: the alarms of deleted
  // objects count again, their objects come back, and they are no longer
  // orphans of the tree. (Nothing is marked deleted in an emptied tree, so
  // every one counts; the links keep their orphans.)
  NERealStatistic* neStat = NERealStatistic::instance();
  neStat->clearStatData();
  for (const auto& entry : m_statusAlmMap) {
    const unsigned before = orphanOf(entry.first);
    unsigned orphan = before & ~ORPHAN_NE;
    if (!neStat->countAlarm(entry.second)) {
      orphan |= ORPHAN_NE;
    }
    if (orphan != before) {
      // An audit that copied it as an orphan copies it again.
      noteForAudit(entry.second);
      setOrphan(entry.first, orphan);
    }
  }
  // The counts themselves are not journaled, and an audit's copy of the
  // tree may be of a tree half rebuilt: the audit learns of the rebuild.
  if (m_auditJournal) {
    m_auditJournal->rebuilt = true;
  }
  GXFMRealStatEvtSendTask::instance()->setStatAllNE();
}

void RealStatProcess::recountRTStatData() {
  RT_MUTEX_GUARD(m_statusAlmMutex);
  CCalculateTime timing("RealStatProcess::recountRTStatData",
                        static_cast<long>(m_statusAlmMap.size()));
  // The NE tree's cells counted again on the tree as it stands, in one
  // hold of its lock: a query sees it before or after, never half counted,
  // and only cells that differed from the map change (a rebuild from an
  // empty tree would also bring deleted objects back and could move nodes
  // whose place depends on the order they were made in). The orphans stay
  // out: a deletion took their counts out, which a repair must not undo.
  NERealStatistic::instance()->recount(
      [this](const NERealStatistic::AlarmVisit& count) {
        for (const auto& entry : m_statusAlmMap) {
          if ((orphanOf(entry.first) & ORPHAN_NE) == 0) {
            count(entry.second);
          }
        }
      },
      m_statusAlmMap.size());
  // None of it journaled: an audit copying the tree meanwhile learns of it.
  if (m_auditJournal) {
    m_auditJournal->rebuilt = true;
  }
  GXFMRealStatEvtSendTask::instance()->setStatAllNE();
}

void RealStatProcess::refreshRTStatDataTime() {
  const long pending = CFMCounter::getTotalCount("FaultPostProcessMessage");
  if (pending >= PENDING_MESSAGES_LIMIT) {
    RT_TRACE(TRACE_ERROR,
             "RealStatProcess::refreshRTStatDataTime@PostMsg full value:%d and do nothing this "
             "time.",
             static_cast<int>(pending));
    return;
  }
  RT_MUTEX_GUARD(m_statusAlmMutex);
  CCalculateTime timing("RealStatProcess::refreshRTStatDataTime",
                        static_cast<long>(m_statusAlmMap.size()));
  CurAlmMgr::instance("tbl_cur_alm")->checkStatAlarms(m_statusAlmMap);
}

void RealStatProcess::getStatAlms4Test() {
  const std::string root = QuilmCommonUtils::quilmgetenv("QUILM_ROOT");
  if (root.empty()) {
    RT_TRACE(TRACE_ERROR, "RealStatProcess::getStatAlms4Test Init QUILM_ROOT from env fail !");
    return;
  }
  std::ofstream out(root + "/var/logs/statAlarms", std::ios::out | std::ios::app);
  if (!out) {
    // Nothing could be written: the map need not be locked for it.
    return;
  }

  RT_MUTEX_GUARD(m_statusAlmMutex);
  out << "statistic alarm num:" << m_statusAlmMap.size() << '\n'
      << RULE_LINE << '\n'
      << "ListId      cLevel  status  NEFDN               FDN                 LinkFDN             "
      << '\n'
      << RULE_LINE << '\n';
  for (const auto& entry : m_statusAlmMap) {
    const StatusAlm_t& alm = entry.second;
    out << std::setw(10) << alm.lListId << std::setw(6) << static_cast<int>(alm.cLevel)
        << std::setw(6) << alm.lStatus << std::setw(20) << alm.strNEFDN << ' ' << std::setw(20)
        << alm.strFDN << ' ' << std::setw(20) << alm.strLinkFDN << '\n';
  }
  out.flush();
  out.close();
}

}  // namespace quilmfm

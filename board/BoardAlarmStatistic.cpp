/*
 * Keeps one holder per watched NE in a map from the NE's FDN to a holder it owns, with a static
 * count of open session entries beside it. A start registers a session. For an NE not yet in the
 * map, it also builds the holder and loads the initial board counts from the current-alarm
 * manager. Ends, session clean-up and NE deletion drop entries and remove holders through
 * eraseHolder, which keeps the count equal to the entries still listed. Reads and alarm changes
 * look the holder up under the shared lock and hand the work to the holder's statistic, which
 * takes its own lock.
 */
#include "board/BoardAlarmStatistic.h"

#include <algorithm>
#include <memory>

#include "host/CurAlmMgr.h"
#include "model/Locks.h"
#include "model/Singleton.h"
#include "model/Trace.h"

namespace quilmfm {

std::atomic<BoardAlarmStatistic*> BoardAlarmStatistic::m_instance{nullptr};
// Static, so openSessions() can be read when there is no instance; the destructor sets it back to
// 0 because the count outlives each instance.
std::atomic<long> BoardAlarmStatistic::m_openSessions{0};
ACE_Thread_Mutex BoardAlarmStatistic::m_InstanceMutex;

BoardAlarmStatistic* BoardAlarmStatistic::instance() {
  RT_FUNC_TRACE("BoardAlarmStatistic::instance");
  return singleton::instance(m_instance, m_InstanceMutex, [] { return new BoardAlarmStatistic(); });
}

void BoardAlarmStatistic::destroy() {
  RT_FUNC_TRACE("BoardAlarmStatistic::destroy");
  singleton::destroy(m_instance, m_InstanceMutex, [](BoardAlarmStatistic* p) { delete p; });
}

BoardAlarmStatistic::BoardAlarmStatistic() : m_serialCounter(0L) {
  RT_FUNC_TRACE("BoardAlarmStatistic::BoardAlarmStatistic");
}

BoardAlarmStatistic::~BoardAlarmStatistic() {
  RT_FUNC_TRACE("BoardAlarmStatistic::~BoardAlarmStatistic");
  // Holders are deleted here directly rather than through eraseHolder, so the count is reset as a
  // whole at the end.
  RT_WRITE_GUARD(m_rwLock);
  for (auto& entry : m_neStatMap) {
    delete entry.second;
  }
  m_neStatMap.clear();
  m_openSessions = 0;
}

long BoardAlarmStatistic::openSessions() { return m_openSessions.load(); }

void BoardAlarmStatistic::startBoardAlarmInfoStatistic(unsigned long sessionId,
                                                       const std::string& neFdn,
                                                       const std::list<std::string>& boardFdns) {
  RT_FUNC_TRACE("BoardAlarmStatistic::startBoardAlarmInfoStatistic");
  RT_WRITE_GUARD(m_rwLock);
  // Counted before a holder is made: while any holder exists the count is
  // not 0 (the per-alarm path relies on it).
  ++m_openSessions;
  // A later start for an NE that already has a holder reuses it: boardFdns is then ignored and the
  // session only gets an entry.
  auto it = m_neStatMap.find(neFdn);
  if (it == m_neStatMap.end()) {
    try {
      it = createHolder(neFdn, boardFdns);
    } catch (...) {
      --m_openSessions;  // no holder was left behind
      throw;
    }
  }
  // One entry per start, even for a session already listed: a session that starts twice on one NE
  // needs two ends, and each entry matches one count.
  it->second->sessionIdList.push_back(sessionId);
}

BoardAlarmStatistic::HolderMap::iterator BoardAlarmStatistic::createHolder(
    const std::string& neFdn, const std::list<std::string>& boardFdns) {
  // The unique_ptr frees the holder if emplace throws; once the map holds the pointer, the map
  // owns it and the guard lets go.
  std::unique_ptr<BoardAlarmRealStatNode> owned(new BoardAlarmRealStatNode(neFdn));
  BoardAlarmRealStatNode* holder = owned.get();
  auto it = m_neStatMap.emplace(neFdn, holder).first;
  owned.release();
  // Given before the initial load, so findNode skips alarm changes that predate it. For example,
  // holders made for NEs A and then B get serials 0 and 1.
  holder->lSerial = m_serialCounter++;

  const long levelCount = ObjectStatNode::getLevelCount();
  std::list<boardStatInfo_t> boards;
  for (const std::string& boardFdn : boardFdns) {
    boards.emplace_back();
    boards.back().strBoardFDN = boardFdn;
    // Every board starts with levelCount times statusCount zero cells for the host to fill in. For
    // example, 4 levels with 3 statuses each gives 12.
    boards.back().vecAlmCount.assign(levelCount * ObjectStatNode::getStatusCount(), 0L);
  }
  try {
    // Held under the write lock on purpose: alarm changes and reads of the
    // board statistic wait until the initial counts are in place.
    CurAlmMgr::instance("tbl_cur_alm")
        ->getBoardAlarmStatInitData(holder->strNEFDN, holder->lSerial, levelCount, boards);
    // One node per returned record, whatever its count vector's length: the
    // node reads and writes only cells inside its vector.
    for (const boardStatInfo_t& board : boards) {
      holder->statistic.addNode(board.strBoardFDN, board.vecAlmCount);
    }
  } catch (...) {
    // A holder without its initial counts must not stay: it would answer
    // reads with empty data and keep the next session from loading the NE.
    // Its serial stays used.
    eraseHolder(it);
    throw;
  }
  return it;
}

void BoardAlarmStatistic::eraseHolder(HolderMap::iterator it) {
  // Subtracts every entry still listed, so deleting an NE watched by three sessions lowers the
  // count by three. On createHolder's failure path the list is still empty and 0 is subtracted,
  // leaving the caller's own decrement to undo its count.
  m_openSessions -= static_cast<long>(it->second->sessionIdList.size());
  delete it->second;
  m_neStatMap.erase(it);
}

long BoardAlarmStatistic::getBoardAlarmInfoStatistic(const std::string& neFdn,
                                                     std::list<ObjectStatNode>& nodes) {
  RT_FUNC_TRACE("BoardAlarmStatistic::getBoardAlarmInfoStatistic");
  // FM_FAIL is the result when the read lock cannot be taken.
  RT_READ_GUARD(m_rwLock, FM_FAIL);
  auto it = m_neStatMap.find(neFdn);
  if (it == m_neStatMap.end()) {
    RT_TRACE(TRACE_WARN,
             "BoardAlarmStatistic::getBoardAlarmInfoStatistic : Statistic node %s not found!",
             neFdn.c_str());
    return FM_NODE_NOT_EXIST;
  }
  it->second->statistic.getAllNodes(nodes);
  return FM_OK;
}

void BoardAlarmStatistic::endBoardAlarmInfoStatistic(unsigned long sessionId,
                                                     const std::string& neFdn) {
  RT_FUNC_TRACE("BoardAlarmStatistic::endBoardAlarmInfoStatistic");
  RT_WRITE_GUARD(m_rwLock);
  auto it = m_neStatMap.find(neFdn);
  if (it == m_neStatMap.end()) {
    RT_TRACE(TRACE_WARN,
             "BoardAlarmStatistic::endBoardAlarmInfoStatistic : Can't find ne object : %s!",
             neFdn.c_str());
    return;
  }
  std::list<unsigned long>& sessions = it->second->sessionIdList;
  // Only the first matching entry goes, leaving one for each other start of the same session.
  auto session = std::find(sessions.begin(), sessions.end(), sessionId);
  if (session == sessions.end()) {
    RT_TRACE(TRACE_WARN, "BoardAlarmStatistic::endBoardAlarmInfoStatistic : Can't find session!");
    return;
  }
  sessions.erase(session);
  // The count drops only when an entry is really removed; an unknown NE or session leaves it
  // unchanged.
  --m_openSessions;
  if (sessions.empty()) {
    eraseHolder(it);
  }
}

void BoardAlarmStatistic::deleteMO(const std::string& fdn) {
  RT_FUNC_TRACE("BoardAlarmStatistic::deleteMO");
  RT_WRITE_GUARD(m_rwLock);
  auto it = m_neStatMap.find(fdn);
  if (it == m_neStatMap.end()) {
    RT_TRACE(TRACE_WARN, "BoardAlarmStatistic::deleteMO : Can't find ne object : %s!", fdn.c_str());
    return;
  }
  eraseHolder(it);
}

void BoardAlarmStatistic::sessionClean(unsigned long sessionId) {
  RT_FUNC_TRACE("BoardAlarmStatistic::sessionClean");
  RT_WRITE_GUARD(m_rwLock);
  for (auto it = m_neStatMap.begin(); it != m_neStatMap.end();) {
    std::list<unsigned long>& sessions = it->second->sessionIdList;
    const size_t before = sessions.size();
    // list::remove drops every entry of the session, so a session started twice on one NE lowers
    // the count by two here.
    sessions.remove(sessionId);
    m_openSessions -= static_cast<long>(before - sessions.size());
    if (sessions.empty()) {
      // The iterator is moved on before the erase, because erasing a map element invalidates only
      // iterators to that element.
      auto gone = it++;
      eraseHolder(gone);
    } else {
      ++it;
    }
  }
}

BoardAlarmRealStatNode* BoardAlarmStatistic::findNode(const StatusAlm_t& alarm, long serial) {
  auto it = m_neStatMap.find(alarm.strNEFDN);
  // For example, a holder with serial 3 ignores an alarm change with serial 2 but counts one with
  // serial 3 or higher.
  if (it == m_neStatMap.end() || serial < it->second->lSerial) {
    return nullptr;
  }
  return it->second;
}

void BoardAlarmStatistic::newAlarmReport(const StatusAlm_t& alarm, long serial) {
  if (m_openSessions.load() == 0) {
    return;  // no holder
  }
  // Shared mode keeps the holder from being erased while its statistic is updated, and lets
  // changes to different NEs run at the same time.
  RT_READ_GUARD(m_rwLock);
  BoardAlarmRealStatNode* holder = findNode(alarm, serial);
  if (holder != nullptr) {
    holder->statistic.addAlarm(alarm);
  }
}

void BoardAlarmStatistic::delAlarm(const StatusAlm_t& alarm, long serial) {
  if (m_openSessions.load() == 0) {
    return;  // no holder
  }
  RT_READ_GUARD(m_rwLock);
  BoardAlarmRealStatNode* holder = findNode(alarm, serial);
  if (holder != nullptr) {
    holder->statistic.delAlarm(alarm);
  }
}

}  // namespace quilmfm

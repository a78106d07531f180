// RealStatProcess: the status map as an audit reads it, and the journal of
// the alarm changes made while it does.
#include <thread>
#include <vector>

#include "model/Locks.h"
#include "process/RealStatProcess.h"

namespace quilmfm {

namespace {

// Only a value equal to the last one noted is skipped, so runs collapse but repeats apart stay:
// noting 5, 5, 7, 5 leaves 5, 7, 5.
template <class T>
void noteOnce(std::vector<T>& noted, const T& value) {
  if (noted.empty() || !(noted.back() == value)) {
    noted.push_back(value);
  }
}

}  // namespace

void RealStatProcess::noteForAudit(const StatusAlm_t& alm) {
  // With no journal running, alarm changes go unnoted.
  if (!m_auditJournal) {
    return;
  }
  noteOnce(m_auditJournal->listIds, alm.lListId);
  noteOnce(m_auditJournal->objects, alm.strFDN.empty() ? alm.strNEFDN : alm.strFDN);
  if (!alm.strLinkFDN.empty()) {
    noteOnce(m_auditJournal->links, alm.strLinkFDN);
  }
}

// The new journal takes room's contents by swap, so it reuses room's cleared storage, and room is
// left with the empty contents of a fresh journal; only handing the journal over needs
// m_statusAlmMutex.
void RealStatProcess::startAuditJournal(AuditJournal& room) {
  room.clear();
  auto journal = std::make_unique<AuditJournal>();
  std::swap(room, *journal);
  RT_MUTEX_GUARD(m_statusAlmMutex);
  m_auditJournal = std::move(journal);
}

void RealStatProcess::stopAuditJournal() {
  RT_MUTEX_GUARD(m_statusAlmMutex);
  m_auditJournal.reset();
}

// Swaps rather than copies: out gets the journal's contents, and the journal keeps running with
// whatever out held.
void RealStatProcess::drainHeldAuditJournal(AuditJournal& out) {
  if (m_auditJournal) {
    std::swap(out, *m_auditJournal);
  }
}

// Returns when a message completes, none is in progress, or bound passes; the first 15 turns
// yield, later ones sleep 20 microseconds.
void RealStatProcess::letAlarmPathThrough(std::chrono::microseconds bound) const {
  if (m_messagesInProgress.load() == 0) {
    return;
  }
  const uint64_t done = m_messagesDone.load();
  const auto until = std::chrono::steady_clock::now() + bound;
  unsigned turns = 0;
  while (m_messagesDone.load() == done && m_messagesInProgress.load() != 0 &&
         std::chrono::steady_clock::now() < until) {
    // A few turns given away, then short sleeps: on a loaded machine the
    // message's thread may need this core.
    if (++turns < 16) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
}

void RealStatProcess::endHeldAuditJournal() { m_auditJournal.reset(); }

bool RealStatProcess::visitStatusAlarms(bool first, long& after, size_t max,
                                        const AlarmVisit& visit) const {
  RT_MUTEX_GUARD(m_statusAlmMutex, false);
  return visitHeld(first, after, max, visit);
}

// Pages through the map: resumes after the key in after, visits at most max entries and leaves
// after at the last visited. With ids 1, 3, 4 and max 2, the first call visits 1 and 3 and returns
// true; the next visits 4 and returns false.
bool RealStatProcess::visitHeld(bool first, long& after, size_t max,
                                const AlarmVisit& visit) const {
  auto it = first ? m_statusAlmMap.begin() : m_statusAlmMap.upper_bound(after);
  for (size_t n = 0; it != m_statusAlmMap.end() && n < max; ++it, ++n) {
    visit(it->second, orphanOf(it->first));
    after = it->first;
  }
  return it != m_statusAlmMap.end();
}

void RealStatProcess::visitStatusAlarms(const std::vector<long>& listIds, const AlarmVisit& visit,
                                        const std::function<void(long)>& gone) const {
  RT_MUTEX_GUARD(m_statusAlmMutex);
  visitHeld(listIds, visit, gone);
}

// Ids missing from the index go to gone; the others are visited in the given order.
void RealStatProcess::visitHeld(const std::vector<long>& listIds, const AlarmVisit& visit,
                                const std::function<void(long)>& gone) const {
  for (const long listId : listIds) {
    const auto hit = m_statusIndex.find(listId);
    if (hit == m_statusIndex.end()) {
      gone(listId);
    } else {
      visit(hit->second->second, orphanOf(listId));
    }
  }
}

void RealStatProcess::holdStatusAlarms(const std::function<void()>& atOnce) {
  RT_MUTEX_GUARD(m_statusAlmMutex);
  atOnce();
}

}  // namespace quilmfm

// The start-up visitor over the server's current alarm table: it fills the
// alarm status map with one record per current alarm, and can list the link
// alarms that it added.
//
// Thread safety: the visitor has no lock. The caller holds
// RealStatProcess::m_statusAlmMutex for the whole table walk, which guards the
// map; the table calls visit with its own mutex held, so visit must not call
// back into the alarm table.
#ifndef RTSTAT_PROCESS_INITSTATVISITOR_H
#define RTSTAT_PROCESS_INITSTATVISITOR_H

#include <map>
#include <vector>

#include "host/CurAlmMgr.h"
#include "host/FMRecords.h"

namespace quilmfm {

class InitStatVisitor : public AlarmVisitor {
 public:
  // statusAlmMap is filled, not owned; it must outlive the visitor. When
  // addedLinkAlarms is given, every record added to the map with a link is
  // appended to it (pointers into the map, valid while the entry stays).
  explicit InitStatVisitor(std::map<long, StatusAlm_t>* statusAlmMap,
                           std::vector<const StatusAlm_t*>* addedLinkAlarms = nullptr);
  ~InitStatVisitor() override;
  InitStatVisitor(const InitStatVisitor&) = delete;
  InitStatVisitor& operator=(const InitStatVisitor&) = delete;

  // Stores the alarm under its list id unless it is in a special status or
  // its list id is already stored (the first alarm visited wins). Always true.
  bool visit(const AlmRecord_t& record) override;

 private:
  std::map<long, StatusAlm_t>* m_pStatusAlmMap;  // guarded by the caller's m_statusAlmMutex
  std::vector<const StatusAlm_t*>* m_addedLinkAlarms;  // the caller's, may be null
};

}  // namespace quilmfm

#endif

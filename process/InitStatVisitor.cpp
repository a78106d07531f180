#include "process/InitStatVisitor.h"

#include "model/StatusAlm.h"

namespace quilmfm {

InitStatVisitor::InitStatVisitor(std::map<long, StatusAlm_t>* statusAlmMap)
    : m_pStatusAlmMap(statusAlmMap) {}

InitStatVisitor::~InitStatVisitor() = default;

bool InitStatVisitor::visit(const AlmRecord_t& record) {
  if (record.getSpecialAlmStatus() != 0) {
    return true;
  }
  const long listId = record.getListId();
  // The current alarms come mostly in ascending list id: an id above every
  // stored one goes to the end without a search of the map.
  auto it = m_pStatusAlmMap->empty() || m_pStatusAlmMap->rbegin()->first < listId
                ? m_pStatusAlmMap->end()
                : m_pStatusAlmMap->lower_bound(listId);
  if (it != m_pStatusAlmMap->end() && it->first == listId) {
    return true;
  }
  it = m_pStatusAlmMap->emplace_hint(it, listId, StatusAlm_t());
  buildStatusAlm(record, it->second);
  return true;
}

}  // namespace quilmfm

#include "process/InitStatVisitor.h"

#include <tuple>
#include <utility>

#include "model/StatusAlm.h"

namespace quilmfm {

InitStatVisitor::InitStatVisitor(std::map<long, StatusAlm_t>* statusAlmMap,
                                 std::vector<const StatusAlm_t*>* addedLinkAlarms)
    : m_pStatusAlmMap(statusAlmMap), m_addedLinkAlarms(addedLinkAlarms) {}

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
  // The entry is built in place: no empty record is made and moved in.
  it = m_pStatusAlmMap->emplace_hint(it, std::piecewise_construct, std::forward_as_tuple(listId),
                                     std::forward_as_tuple());
  buildStatusAlm(record, it->second);
  if (m_addedLinkAlarms != nullptr && !it->second.strLinkFDN.empty()) {
    m_addedLinkAlarms->push_back(&it->second);
  }
  return true;
}

}  // namespace quilmfm

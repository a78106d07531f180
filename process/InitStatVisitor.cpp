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
  auto it = m_pStatusAlmMap->lower_bound(listId);
  if (it != m_pStatusAlmMap->end() && it->first == listId) {
    return true;
  }
  it = m_pStatusAlmMap->emplace_hint(it, listId, StatusAlm_t());
  buildStatusAlm(record, it->second);
  return true;
}

}  // namespace quilmfm

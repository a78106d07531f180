/*
 * Copies an alarm record's list id, level, derived status, three FDNs and operate-times counter
 * into the statistics' status record.
 */
#include "model/StatusAlm.h"

namespace quilmfm {

void buildStatusAlm(const AlmRecord_t& record, StatusAlm_t& out) {
  out.lListId = record.getListId();
  out.cLevel = record.cLevel;
  out.lStatus = recordStatus(record);
  out.strNEFDN = record.strNEFDN;
  out.strFDN = record.strFDN;
  out.strLinkFDN = record.strLinkFDN;
  out.lOperateTimes = record.getAlmOperateTimes();
}

}  // namespace quilmfm

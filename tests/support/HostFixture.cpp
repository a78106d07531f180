/*
 * Gives each host test the same starting state and puts it back afterwards, and builds status
 * records field by field.
 */
#include "support/HostFixture.h"

#include "model/ObjectStatNode.h"

namespace rtstat_test {

// Resets the reference host and the level count to 4 before installing the virtual clock and the
// trace capture.
void HostTest::SetUp() {
  quilmhost::resetReferenceHost();
  quilmfm::ObjectStatNode::setLevelCount(4);
  m_scopedClock = std::make_unique<quilmcommon::ScopedClock>(m_clock);
  m_capture = std::make_unique<quilmcommon::ScopedTraceCapture>(2);
}

// Releases the capture and the clock in the reverse order of SetUp, then resets the host and level
// count again, so no test leaks its changes into the next.
void HostTest::TearDown() {
  m_capture.reset();
  m_scopedClock.reset();
  quilmhost::resetReferenceHost();
  quilmfm::ObjectStatNode::setLevelCount(4);
}

quilmfm::StatusAlm_t makeAlm(long listId, long status, int level, const std::string& ne,
                             const std::string& fdn, const std::string& link,
                             long operateTimes) {
  // Fields not named keep StatusAlm_t's defaults.
  quilmfm::StatusAlm_t a;
  a.lListId = listId;
  a.lStatus = status;
  a.cLevel = static_cast<char>(level);
  a.strNEFDN = ne;
  a.strFDN = fdn;
  a.strLinkFDN = link;
  a.lOperateTimes = operateTimes;
  return a;
}

}  // namespace rtstat_test

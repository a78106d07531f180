// The tests' one way to build an alarm record of the host's table: name the
// fields a test needs, and every other field keeps AlmRecord_t's default
// (level 1, the rest 0 or empty), so that a record holds what its test says.
//
//   const AlmRecord_t r = AlarmRecord(7).on("ne1", "ne1.board2").status(3).level(2);
//
// Each setter returns a copy: a chain never refers to a temporary that is
// gone. An AlarmRecord converts to the AlmRecord_t it holds.
#ifndef RTSTAT_TESTS_SUPPORT_ALARMRECORD_H
#define RTSTAT_TESTS_SUPPORT_ALARMRECORD_H

#include <string>

#include "host/AlmRecord.h"

namespace rtstat_test {

class AlarmRecord {
 public:
  explicit AlarmRecord(long listId) { m_record.lListId = listId; }

  // Its NE, and the object inside it (empty: the NE itself).
  AlarmRecord on(const std::string& ne, const std::string& fdn = "") const {
    return with([&](quilmfm::AlmRecord_t& r) {
      r.strNEFDN = ne;
      r.strFDN = fdn;
    });
  }
  AlarmRecord link(const std::string& link) const {
    return with([&](quilmfm::AlmRecord_t& r) { r.strLinkFDN = link; });
  }
  // 1 raised, 2 restored, 3 confirmed, 4 confirmed and restored, through
  // the confirm and restore flags.
  AlarmRecord status(long status) const {
    return flags(status == 3 || status == 4 ? 1 : 0, status == 2 || status == 4 ? 1 : 0);
  }
  // The flags as given (any value but 0 sets one).
  AlarmRecord flags(char confirm, char restore) const {
    return with([&](quilmfm::AlmRecord_t& r) {
      r.cConfirm = confirm;
      r.cRestore = restore;
    });
  }
  AlarmRecord level(int level) const {
    return with([&](quilmfm::AlmRecord_t& r) { r.cLevel = static_cast<char>(level); });
  }
  AlarmRecord operateTimes(long times) const {
    return with([&](quilmfm::AlmRecord_t& r) { r.lOperateTimes = times; });
  }
  // The alarm's and the device's serial numbers.
  AlarmRecord serials(long csn, long devCsn) const {
    return with([&](quilmfm::AlmRecord_t& r) {
      r.lCsn = csn;
      r.lDevCsn = devCsn;
    });
  }
  AlarmRecord category(int category) const {
    return with([&](quilmfm::AlmRecord_t& r) { r.cCategory = static_cast<char>(category); });
  }
  AlarmRecord eventFlag(long flag) const {
    return with([&](quilmfm::AlmRecord_t& r) { r.lAlarmEventFlag = flag; });
  }
  AlarmRecord specialStatus(long status) const {
    return with([&](quilmfm::AlmRecord_t& r) { r.lSpecialAlmStatus = status; });
  }

  operator quilmfm::AlmRecord_t() const { return m_record; }

 private:
  // A copy with change applied to its record.
  template <class Change>
  AlarmRecord with(Change change) const {
    AlarmRecord copy = *this;
    change(copy.m_record);
    return copy;
  }

  quilmfm::AlmRecord_t m_record;
};

}  // namespace rtstat_test

#endif

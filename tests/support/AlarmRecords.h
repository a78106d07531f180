// Alarm records for the tests: a builder for every test that needs a
// record, and for the tests of the alarm stores a record made in one line,
// the list ids of a table and a field-by-field comparison.
#ifndef RTSTAT_TESTS_SUPPORT_ALARMRECORDS_H
#define RTSTAT_TESTS_SUPPORT_ALARMRECORDS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/AlmRecord.h"

namespace rtstat_test {

// The tests' one way to build an alarm record of the host's table: name the
// fields a test needs, and every other field keeps AlmRecord_t's default
// (level 1, the rest 0 or empty), so that a record holds what its test says.
//
//   const AlmRecord_t r = AlarmRecord(7).on("ne1", "ne1.board2").status(3).level(2);
//
// Each setter returns a copy: a chain never refers to a temporary that is
// gone. An AlarmRecord converts to the AlmRecord_t it holds.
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

// An alarm of NE=1 on fdn.
inline quilmfm::AlmRecord_t alarmRecord(long listId, const std::string& fdn) {
  return AlarmRecord(listId).on("NE=1", fdn);
}

inline std::vector<long> listIds(const std::vector<quilmfm::AlmRecord_t>& alarms) {
  std::vector<long> out;
  for (const auto& a : alarms) out.push_back(a.lListId);
  return out;
}

inline void expectSameRecord(const quilmfm::AlmRecord_t& a, const quilmfm::AlmRecord_t& b) {
  EXPECT_EQ(a.cCategory, b.cCategory);
  EXPECT_EQ(a.cLevel, b.cLevel);
  EXPECT_EQ(a.cRestore, b.cRestore);
  EXPECT_EQ(a.cConfirm, b.cConfirm);
  EXPECT_EQ(a.lCsn, b.lCsn);
  EXPECT_EQ(a.lDevCsn, b.lDevCsn);
  EXPECT_EQ(a.strNEFDN, b.strNEFDN);
  EXPECT_EQ(a.strFDN, b.strFDN);
  EXPECT_EQ(a.strLinkFDN, b.strLinkFDN);
  EXPECT_EQ(a.lListId, b.lListId);
  EXPECT_EQ(a.lOperateTimes, b.lOperateTimes);
  EXPECT_EQ(a.lSpecialAlmStatus, b.lSpecialAlmStatus);
  EXPECT_EQ(a.lAlarmEventFlag, b.lAlarmEventFlag);
}

// The same records in the same order.
inline void expectSameTable(const std::vector<quilmfm::AlmRecord_t>& got,
                            const std::vector<quilmfm::AlmRecord_t>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    expectSameRecord(got[i], want[i]);
  }
}

}  // namespace rtstat_test

#endif

// Alarm records for the tests of the alarm stores: a record made in one
// line, the list ids of a table, and a field-by-field comparison.
#ifndef RTSTAT_TESTS_SUPPORT_ALARMRECORDS_H
#define RTSTAT_TESTS_SUPPORT_ALARMRECORDS_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/AlmRecord.h"

namespace rtstat_test {

inline quilmfm::AlmRecord_t alarmRecord(long listId, const std::string& fdn) {
  quilmfm::AlmRecord_t a;
  a.lListId = listId;
  a.strNEFDN = "NE=1";
  a.strFDN = fdn;
  return a;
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

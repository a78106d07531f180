// Value records shared between the server and the statistics library.
#ifndef RTSTAT_HOST_FMRECORDS_H
#define RTSTAT_HOST_FMRECORDS_H

#include <list>
#include <string>
#include <vector>

namespace quilmfm {

// The statistics' record of one current alarm.
struct StatusAlm_t {
  long lListId = 0;
  char cLevel = 0;
  long lStatus = 0;
  long lOperateTimes = 0;
  std::string strNEFDN;
  std::string strFDN;
  std::string strLinkFDN;
};

// One cell of a status record: count, status, level.
struct AlmStatInfo_t {
  long lNum = 0;
  char cStatus = 0;
  char cLevel = 0;
};

// The status of one NE, object or link as reported to clients.
struct NEStatus_t {
  long lNodeType = 0;
  std::string strFDN;
  std::list<AlmStatInfo_t> lstAlmStat;
};

// The maximum level of one board.
struct FMBoardAlarmInfo {
  long lMaxLevel = 0;
  std::string strOid;
};

// Initial counts of one board.
struct boardStatInfo_t {
  boardStatInfo_t();
  boardStatInfo_t(const boardStatInfo_t& other);
  boardStatInfo_t& operator=(const boardStatInfo_t& other);
  ~boardStatInfo_t();

  std::string strBoardFDN;
  std::vector<long> vecAlmCount;
};

// One entry of a maximum-level report.
struct MOMaxLevel_t {
  std::string strOid;
  long lMaxLevel = 0;
};

// A deleted managed object.
struct MODelInfo_t {
  std::string strFDN;
  long lMOType = 0;
};

}  // namespace quilmfm

#endif

// The server's current alarm manager over an in-memory current alarm table.
//
// The statistics call visitAlarmList, isExistAlmByListId, checkStatAlarms,
// getLinkStatData and getBoardAlarmStatInitData. The reference host sets the
// table through the controls below (not part of the platform interface). Thread safety: every member locks the
// manager's own mutex; no statistics lock is ever taken here, and visitors are
// called with that mutex held (a visitor must not call back into the manager).
#ifndef RTSTAT_HOST_CURALMMGR_H
#define RTSTAT_HOST_CURALMMGR_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/AlmRecord.h"
#include "host/FMRecords.h"

namespace quilmfm {

// Visitor over the current alarm table.
class AlarmVisitor {
 public:
  virtual ~AlarmVisitor();
  // Called once per current alarm; the answer is not used by the table walk.
  virtual bool visit(const AlmRecord_t& record) = 0;
  // Called when a looked-for alarm is absent.
  virtual void processNotFound();
};

class CurAlmMgr {
 public:
  // The manager of the named table ("tbl_cur_alm").
  static CurAlmMgr* instance(const std::string& tableName);

  // Calls visitor->visit once per alarm, in table order. Returns the number
  // of alarms visited.
  long visitAlarmList(AlarmVisitor* visitor);
  // True when an alarm of that list id is current.
  bool isExistAlmByListId(long listId);
  // Checks the statistics' alarms against the table (the reference host
  // only records the call).
  void checkStatAlarms(const std::map<long, StatusAlm_t>& statAlarms);
  // Initial link counts: one entry per link, status-major count vectors.
  void getLinkStatData(std::map<std::string, std::vector<long>>& out);
  // Initial board counts: fills the vecAlmCount of every record of boards
  // with the counts of the NE's alarms on that board.
  void getBoardAlarmStatInitData(const std::string& neFdn, long serial, long levelCount,
                                 std::list<boardStatInfo_t>& boards);

  // --- reference host controls: not part of the platform interface ---
  void setTable(const std::vector<AlmRecord_t>& alarms);  // keeps duplicates, in order
  void setTable(std::vector<AlmRecord_t>&& alarms);       // the same, the records moved in
  void addAlarm(const AlmRecord_t& alarm);                 // replaces equal list ids
  void removeAlarm(long listId);                           // removes every alarm of that id
  void clear();
  size_t size() const;
  std::vector<AlmRecord_t> alarms() const;

  // From now on getLinkStatData answers exactly links.
  void setLinkData(const std::map<std::string, std::vector<long>>& links);
  // Back to link data derived from the table.
  void clearLinkData();
  // Called on the board records after they were filled, before they are
  // returned (a test may drop, add or reorder records).
  void setBoardDataHook(std::function<void(std::list<boardStatInfo_t>&)> hook);

  // What the statistics asked for.
  struct BoardRequest {
    std::string neFdn;
    long serial;
    long levelCount;
    size_t boards;
  };
  std::vector<BoardRequest> boardRequests() const;
  long checkCalls() const;
  size_t lastCheckedSize() const;
  void resetCalls();

 private:
  CurAlmMgr() = default;
  // REQUIRES: m_mutex held.
  void appendLocked(AlmRecord_t alarm);
  // REQUIRES: m_mutex held. Empties the table for `alarms` new records.
  void resetLocked(size_t alarms);
  void eraseLocked(uint64_t seq);

  mutable std::mutex m_mutex;
  uint64_t m_nextSeq = 0;
  std::map<uint64_t, AlmRecord_t> m_table;  // in insertion order
  std::unordered_multimap<long, uint64_t> m_byListId;
  std::unordered_map<std::string, std::set<uint64_t>> m_byNe;  // keys of m_table per NE
  std::optional<std::map<std::string, std::vector<long>>> m_linkData;
  std::function<void(std::list<boardStatInfo_t>&)> m_boardHook;
  std::vector<BoardRequest> m_boardRequests;
  long m_checkCalls = 0;
  size_t m_lastChecked = 0;
};

}  // namespace quilmfm

#endif

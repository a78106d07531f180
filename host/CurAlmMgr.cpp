// The reference host's current alarm table.
#include "host/CurAlmMgr.h"

#include "host/HostServices.h"

namespace quilmfm {

AlarmVisitor::~AlarmVisitor() = default;

// The default ignores an absent alarm; a visitor overrides this only when it needs to react.
void AlarmVisitor::processNotFound() {}

namespace {

// True when the alarm enters derived initial counts: status 1 to 3, a level
// of the level table and no special status. On true, cell is the alarm's
// status-major index for levelCount levels.
bool countedCell(const AlmRecord_t& alarm, long levelCount, size_t& cell) {
  if (alarm.lSpecialAlmStatus != 0) return false;
  if (!CRecStringMap::Instance()->isAlmLevelValid(alarm.cLevel)) return false;
  // Levels count from 1, and a level above levelCount is rejected here so that the index computed
  // below stays inside the 3 * levelCount cells a caller allocates.
  if (alarm.cLevel > levelCount) return false;
  const long status = AlmRecord_t::getStatus(alarm.cConfirm, alarm.cRestore);
  if (status < 1 || status > 3) return false;
  // Status-major layout: with levelCount 4, status 2 and level 3 give (2 - 1) * 4 + (3 - 1) = 6,
  // inside a vector of 12 cells.
  cell = static_cast<size_t>((status - 1) * levelCount + (alarm.cLevel - 1));
  return true;
}

}  // namespace

// The table name is ignored. The function-local static is built once, even under concurrent first
// calls, and is never deleted.
CurAlmMgr* CurAlmMgr::instance(const std::string& /*tableName*/) {
  // The reference host keeps one table, whatever its name.
  static CurAlmMgr* const manager = new CurAlmMgr;
  return manager;
}

long CurAlmMgr::visitAlarmList(AlarmVisitor* visitor) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A null visitor returns 0 without walking the table. Otherwise the visitor runs under m_mutex,
  // and the count includes every duplicate list id.
  if (visitor == nullptr) return 0;
  for (const auto& entry : m_table) visitor->visit(entry.second);
  return static_cast<long>(m_table.size());
}

bool CurAlmMgr::isExistAlmByListId(long listId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_byListId.find(listId) != m_byListId.end();
}

// Only records the call and the size of the last map, for checkCalls() and lastCheckedSize().
void CurAlmMgr::checkStatAlarms(const std::map<long, StatusAlm_t>& statAlarms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_checkCalls;
  m_lastChecked = statAlarms.size();
}

void CurAlmMgr::getLinkStatData(std::map<std::string, std::vector<long>>& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Once setLinkData installed an answer, it is returned verbatim and the table is not read.
  if (m_linkData) {
    out = *m_linkData;
    return;
  }
  out.clear();
  const long levels = CRecStringMap::Instance()->getAlmLevelCount();
  // Three statuses times the level count. A non-positive level count gives width 0.
  const size_t width = levels > 0 ? static_cast<size_t>(3 * levels) : 0;
  for (const auto& entry : m_table) {
    const AlmRecord_t& alarm = entry.second;
    size_t cell = 0;
    // Alarms without a link FDN, or that countedCell rejects, are skipped. A link appears in out
    // only after its first counted alarm, whose count vector is zero-filled to width.
    if (alarm.strLinkFDN.empty() || !countedCell(alarm, levels, cell)) continue;
    std::vector<long>& counts = out[alarm.strLinkFDN];
    if (counts.empty()) counts.assign(width, 0);
    ++counts[cell];
  }
}

void CurAlmMgr::getBoardAlarmStatInitData(const std::string& neFdn, long serial, long levelCount,
                                          std::list<boardStatInfo_t>& boards) {
  // The hook is copied under the lock and called after the lock is released.
  std::function<void(std::list<boardStatInfo_t>&)> hook;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const size_t width = levelCount > 0 ? static_cast<size_t>(3 * levelCount) : 0;
    auto ne = m_byNe.find(neFdn);
    for (boardStatInfo_t& board : boards) {
      // Every board gets a zeroed vector of the requested width, even when the NE has no alarms.
      board.vecAlmCount.assign(width, 0);
      if (ne == m_byNe.end()) continue;
      // The NE's alarms are walked once per board. Whether an alarm lies on the board is
      // matchObject's answer.
      for (uint64_t seq : ne->second) {
        const AlmRecord_t& alarm = m_table.at(seq);
        size_t cell = 0;
        if (matchObject(board.strBoardFDN, alarm.strFDN) && countedCell(alarm, levelCount, cell)) {
          ++board.vecAlmCount[cell];
        }
      }
    }
    // The board count is recorded before the hook can add or drop records.
    m_boardRequests.push_back(BoardRequest{neFdn, serial, levelCount, boards.size()});
    hook = m_boardHook;
  }
  // Outside the lock: a test hook may look at the table.
  if (hook) hook(boards);
}

void CurAlmMgr::appendLocked(AlmRecord_t alarm) {
  // Sequence numbers only grow, so iterating m_table by key yields insertion order.
  const uint64_t seq = m_nextSeq++;
  m_byListId.emplace(alarm.lListId, seq);
  std::set<uint64_t>& ofNe = m_byNe[alarm.strNEFDN];
  // The end hint makes each insert cheap, because seq exceeds every key already stored.
  ofNe.emplace_hint(ofNe.end(), seq);  // seq is the largest yet
  m_table.emplace_hint(m_table.end(), seq, std::move(alarm));
}

// Removes the record from m_table and from its NE set but not from m_byListId. removeAlarm erases
// that range itself.
void CurAlmMgr::eraseLocked(uint64_t seq) {
  auto it = m_table.find(seq);
  if (it == m_table.end()) return;
  auto ne = m_byNe.find(it->second.strNEFDN);
  if (ne != m_byNe.end()) {
    ne->second.erase(seq);
    // Empty NE sets are dropped, so m_byNe holds only NEs that have alarms.
    if (ne->second.empty()) m_byNe.erase(ne);
  }
  m_table.erase(it);
}

void CurAlmMgr::resetLocked(size_t alarms) {
  m_table.clear();
  m_byListId.clear();
  m_byNe.clear();
  // m_nextSeq is left as is, so sequence numbers keep growing across reloads. The reserve avoids
  // rehashing during a bulk load.
  m_byListId.reserve(alarms);
}

void CurAlmMgr::setTable(const std::vector<AlmRecord_t>& alarms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  resetLocked(alarms.size());
  for (const AlmRecord_t& alarm : alarms) appendLocked(alarm);
}

// A restart hands over a million records read from the store: each moves
// into its node instead of being copied, strings and all.
void CurAlmMgr::setTable(std::vector<AlmRecord_t>&& alarms) {
  std::lock_guard<std::mutex> lock(m_mutex);
  resetLocked(alarms.size());
  for (AlmRecord_t& alarm : alarms) appendLocked(std::move(alarm));
  // The moved-from records are discarded, and the caller's vector is left empty.
  alarms.clear();
}

void CurAlmMgr::addAlarm(const AlmRecord_t& alarm) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto range = m_byListId.equal_range(alarm.lListId);
  // A list id not yet present is appended at the end of the table order.
  if (range.first == range.second) {
    appendLocked(alarm);
    return;
  }
  // Replace in place: each copy keeps its position, the NE index follows a
  // changed NE.
  for (auto it = range.first; it != range.second; ++it) {
    AlmRecord_t& current = m_table.at(it->second);
    // When the NE changes, the sequence number moves from the old NE's set to the new one. An old
    // set that becomes empty is erased.
    if (current.strNEFDN != alarm.strNEFDN) {
      auto ne = m_byNe.find(current.strNEFDN);
      ne->second.erase(it->second);
      if (ne->second.empty()) m_byNe.erase(ne);
      m_byNe[alarm.strNEFDN].insert(it->second);
    }
    // The record is overwritten under its old sequence number, so its visit position and its
    // m_byListId entry stay valid.
    current = alarm;
  }
}

void CurAlmMgr::removeAlarm(long listId) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto range = m_byListId.equal_range(listId);
  for (auto it = range.first; it != range.second; ++it) eraseLocked(it->second);
  // The index range is erased only after the loop, so the loop's iterators stay valid.
  m_byListId.erase(range.first, range.second);
}

void CurAlmMgr::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Link data, the hook, the call records and m_nextSeq are all kept.
  m_table.clear();
  m_byListId.clear();
  m_byNe.clear();
}

size_t CurAlmMgr::size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_table.size();
}

std::vector<AlmRecord_t> CurAlmMgr::alarms() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<AlmRecord_t> out;
  out.reserve(m_table.size());
  for (const auto& entry : m_table) out.push_back(entry.second);
  return out;
}

void CurAlmMgr::setLinkData(const std::map<std::string, std::vector<long>>& links) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_linkData = links;
}

void CurAlmMgr::clearLinkData() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_linkData.reset();
}

void CurAlmMgr::setBoardDataHook(std::function<void(std::list<boardStatInfo_t>&)> hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_boardHook = std::move(hook);
}

std::vector<CurAlmMgr::BoardRequest> CurAlmMgr::boardRequests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_boardRequests;
}

long CurAlmMgr::checkCalls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_checkCalls;
}

size_t CurAlmMgr::lastCheckedSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastChecked;
}

void CurAlmMgr::resetCalls() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Only the call records are cleared; the table, link data and hook stay.
  m_boardRequests.clear();
  m_checkCalls = 0;
  m_lastChecked = 0;
}

}  // namespace quilmfm

#include "process/RealStatProcess.h"

#include <ace/OS_NS_stdio.h>

#include <exception>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "board/BoardAlarmStatistic.h"
#include "host/CurAlmMgr.h"
#include "host/EventBase.h"
#include "host/HostServices.h"
#include "host/TraceClient.h"
#include "link/LinkRealStatistic.h"
#include "model/Locks.h"
#include "model/ObjectStatNode.h"
#include "model/Singleton.h"
#include "model/StartupState.h"
#include "model/StatusAlm.h"
#include "model/Trace.h"
#include "ne/NEAlarmNodeManager.h"
#include "ne/NERealStatistic.h"
#include "process/InitStatVisitor.h"

namespace quilmfm {

namespace {

// One RST trace line, terminator included, fits this buffer.
constexpr size_t RST_LINE_SIZE = 1024;
// The shared init count at which the whole fault-management data are loaded.
constexpr long INIT_COUNT_ALL_LOADED = 2;

// Appends the record's RST line (columns as in the legend that initialize
// traces) to the long trace.
void appendRstLine(CFMLongTrace& longTrace, const AlmRecord_t& record) {
  char line[RST_LINE_SIZE];
  ACE_OS::snprintf(line, sizeof(line), "%d;%d;%s;%d;%d;%d;%d;%d", static_cast<int>(record.lCsn),
                   static_cast<int>(record.getListId()), record.strFDN.c_str(),
                   static_cast<int>(record.lDevCsn), static_cast<int>(record.cConfirm),
                   static_cast<int>(record.cRestore), static_cast<int>(record.cLevel),
                   static_cast<int>(record.cCategory));
  longTrace.Append(line, "\n");
}

// The lists a message's records are copied into and sorted out in. A thread
// keeps their nodes from message to message (the copy assigns over the
// nodes it finds), so that a message costs no allocation and release per
// record; the record handles are let go when the message is done. A message
// processed inside another on the same thread gets lists of its own.
class RecordLists {
 public:
  RecordLists() : m_borrowed(!t_busy), m_lists(m_borrowed ? t_lists : m_own) { t_busy = true; }
  ~RecordLists() {
    m_lists.counted.splice(m_lists.counted.end(), m_lists.dropped);
    if (m_lists.counted.size() > KEPT_NODES) {
      m_lists.counted.clear();
    } else {
      for (AlmRecordPtr& record : m_lists.counted) {
        record = AlmRecordPtr();
      }
    }
    if (m_borrowed) {
      t_busy = false;
    }
  }
  RecordLists(const RecordLists&) = delete;
  RecordLists& operator=(const RecordLists&) = delete;

  // The message's records, then those that are counted.
  AlmRecordList& counted() { return m_lists.counted; }
  // The records sorted out of counted().
  AlmRecordList& dropped() { return m_lists.dropped; }

 private:
  static constexpr size_t KEPT_NODES = 4096;
  struct Lists {
    AlmRecordList counted;
    AlmRecordList dropped;
  };
  static thread_local Lists t_lists;
  static thread_local bool t_busy;

  bool m_borrowed;
  Lists m_own;
  Lists& m_lists;
};

thread_local RecordLists::Lists RecordLists::t_lists;
thread_local bool RecordLists::t_busy = false;

// Sends the start-up notification; false when the event channel refused it.
bool sendStartNotify() {
  CAlmInfoNotify event;
  event.setEventType("fmOtherNotify");
  event.setSourceClass("VEMO_EVENT");
  event.setoperationid(62);
  event.seterrorcode(-1);
  event.setsessionid(-1);
  event.setaddition("FMSTART");
  // The channel reports a failed send by throwing; start-up must not fail
  // because of it, nor claim that the event went out.
  try {
    CCommonEventSender::instance()->sendEMEvent(event, "CAsynStartTask::updateGroupIDMap");
  } catch (const std::exception& e) {
    RT_TRACE(TRACE_ERROR, "RealStatPlugin::initialize send DataInit event failed: %s", e.what());
    return false;
  }
  return true;
}

}  // namespace

// Each statistic is looked up (and made, if missing) when the list first
// counts an alarm, as counting alarm by alarm would make it, then kept for
// the rest of the list.
struct RealStatProcess::Statistics {
  BoardAlarmStatistic* board() const {
    return m_board != nullptr ? m_board : (m_board = BoardAlarmStatistic::instance());
  }
  LinkRealStatistic* link() const {
    return m_link != nullptr ? m_link : (m_link = LinkRealStatistic::instance());
  }
  NERealStatistic* ne() const {
    return m_ne != nullptr ? m_ne : (m_ne = NERealStatistic::instance());
  }

 private:
  mutable BoardAlarmStatistic* m_board = nullptr;
  mutable LinkRealStatistic* m_link = nullptr;
  mutable NERealStatistic* m_ne = nullptr;
};

std::atomic<RealStatProcess*> RealStatProcess::m_Instance{nullptr};
ACE_Thread_Mutex RealStatProcess::m_instanceMutex;

RealStatProcess* RealStatProcess::instance() {
  return singleton::instance(m_Instance, m_instanceMutex, [] { return new RealStatProcess(); });
}

void RealStatProcess::Destroy() {
  singleton::destroy(m_Instance, m_instanceMutex, [](RealStatProcess* p) { delete p; });
}

RealStatProcess::RealStatProcess() = default;

RealStatProcess::~RealStatProcess() { StartupState::setLoaded(false); }

long RealStatProcess::initialize() {
  RT_FUNC_TRACE("RealStatPlugin::initialize");
  RT_TRACE(TRACE_INFO,
           "RealStatProcess::RealStatAlms>>RST:Csn;ListId;FDN;DevCsn;Confirm;Restore;Level;"
           "Category;");
  const long levels = CRecStringMap::Instance()->getAlmLevelCount();
  // Nodes made before (alarms processed before start-up) have the cells of
  // the level count they were made with.
  const bool relaid = levels != ObjectStatNode::getLevelCount();
  ObjectStatNode::setLevelCount(levels);

  {
    // Messages are processed in every state, on other threads. The status
    // map stays locked from its load until the link statistic and the NE
    // tree have been built from it: an alarm that arrives meanwhile waits,
    // then is stored and counted once, on top of the finished statistics.
    RT_MUTEX_GUARD(m_statusAlmMutex, FM_FAIL);
    const long loaded = loadStatistics(relaid);
    if (loaded != FM_OK) {
      return loaded;
    }
  }

  StartupState::setLoaded(true);

  CFMServiceFlag* serviceFlag = CFMServiceFlag::instance();
  serviceFlag->IncreaseInitCnt();
  if (serviceFlag->GetInitCnt() != INIT_COUNT_ALL_LOADED) {
    RT_TRACE(TRACE_DEBUG, "RealStatPlugin::initialize,another data initing...");
    return FM_OK;
  }
  if (sendStartNotify()) {
    RT_TRACE(TRACE_DEBUG, "RealStatPlugin::initialize send DataInit ok event");
  }
  return FM_OK;
}

long RealStatProcess::loadStatistics(bool relaid) {
  if (m_auditJournal) {
    m_auditJournal->reloaded = true;
  }
  // The link counts come from this one read of the host's table, as the
  // map does (LinkRealStatistic::init): the alarms that the map held before
  // and that count on their links already, then those added now. Links
  // laid out by another level count are counted afresh, as the NE tree is.
  LinkRealStatistic* const linkStatistic = LinkRealStatistic::instance();
  if (relaid) {
    linkStatistic->clearStatData();
  }
  std::vector<LinkRealStatistic::LoadAlarm> linkAlarms;
  for (const auto& entry : m_statusAlmMap) {
    if (!entry.second.strLinkFDN.empty()) {
      linkAlarms.push_back({&entry.second, !relaid && (orphanOf(entry.first) & ORPHAN_LINK) == 0});
    }
  }
  std::vector<const StatusAlm_t*> added;
  initStatAlmData(&added);
  for (const StatusAlm_t* alm : added) {
    linkAlarms.push_back({alm, false});
  }
  if (linkStatistic->init(linkAlarms) != FM_OK) {
    RT_TRACE(TRACE_ERROR,
             "RealStatPlugin::initialize, LinkRealStatistic::instance()->init() != FM_OK");
    return FM_FAIL;
  }
  // A start-up counts the whole map in the NE tree: no alarm stays an
  // orphan there. On a link marked deleted, one does.
  m_orphans.clear();
  for (const LinkRealStatistic::LoadAlarm& load : linkAlarms) {
    if (!load.counted) {
      m_orphans[load.alm->lListId] = ORPHAN_LINK;
    }
  }

  // The NE tree must hold exactly the map's alarms. It is empty at a first
  // start, but alarms processed before start-up, or an earlier start, have
  // already counted alarms of the map in it: counting them again would
  // double them.
  NERealStatistic* neStatistic = NERealStatistic::instance();
  neStatistic->clearStatData();
  if (neStatistic->init(statusAlarmsWithNodes(), m_statusAlmMap.size()) != FM_OK) {
    RT_TRACE(TRACE_ERROR,
             "RealStatPlugin::initialize, NERealStatistic::instance()->init() != FM_OK");
    return FM_FAIL;
  }
  return FM_OK;
}

void RealStatProcess::initStatAlmData(std::vector<const StatusAlm_t*>* addedLinkAlarms) {
  InitStatVisitor visitor(&m_statusAlmMap, addedLinkAlarms);
  CurAlmMgr::instance("tbl_cur_alm")->visitAlarmList(&visitor);
  m_statusIndex.clear();
  m_statusIndex.reserve(m_statusAlmMap.size());
  for (auto it = m_statusAlmMap.begin(); it != m_statusAlmMap.end(); ++it) {
    m_statusIndex.emplace(it->first, it);
  }
  RT_TRACE(TRACE_INFO, "RealStatProcess::initStatAlmData, m_statusAlmMap.size():%d",
           static_cast<int>(m_statusAlmMap.size()));
}

std::function<void(const std::function<void(const StatusAlm_t&, NodeRef&)>&)>
RealStatProcess::statusAlarmsWithNodes() {
  return [this](const std::function<void(const StatusAlm_t&, NodeRef&)>& visit) {
    for (const auto& entry : m_statusAlmMap) {
      visit(entry.second, m_statusIndex.find(entry.first)->second.ne);
    }
  };
}

bool RealStatProcess::IsInited() { return StartupState::loaded(); }

long RealStatProcess::finalize() {
  // The statistics go, and every count they hold with them: each alarm of
  // the map is an orphan of both until it changes, or a start-up counts the
  // map again (counting one out of statistics made afresh would file its
  // node below zero).
  RT_MUTEX_GUARD(m_statusAlmMutex, 0);
  for (const auto& entry : m_statusAlmMap) {
    m_orphans[entry.first] = ORPHAN_NE | ORPHAN_LINK;
  }
  BoardAlarmStatistic::destroy();
  LinkRealStatistic::destroy();
  NERealStatistic::destroy();
  return 0;
}

void RealStatProcess::processMessage(const CountedRef<quilmFWMsg::Message>& message) {
  quilmFWMsg::Message* const base = message.get();
  if (base == nullptr) {
    return;
  }
  // Seen by an audit between its holds (letAlarmPathThrough).
  struct InProgress {
    RealStatProcess* process;
    explicit InProgress(RealStatProcess* p) : process(p) {
      process->m_messagesInProgress.fetch_add(1);
    }
    ~InProgress() {
      process->m_messagesDone.fetch_add(1);
      process->m_messagesInProgress.fetch_sub(1);
    }
  } inProgress(this);
  switch (base->type) {
    case quilmFWMsg::MSG_FAULT_POST_PROCESS: {
      FaultPostProcessMessage* const post = dynamic_cast<FaultPostProcessMessage*>(base);
      if (post != nullptr && post->getOpCode() != OPCODE_IGNORED) {
        onAlarmPostProcess(post);
      }
      break;
    }
    case quilmFWMsg::MSG_DELETE_MO: {
      DeleteMOMessage* const deleted = dynamic_cast<DeleteMOMessage*>(base);
      if (deleted != nullptr) {
        onDeleteMO(deleted);
      }
      break;
    }
    case quilmFWMsg::MSG_SESSION_CLEAN: {
      SessionCleanMessage* const clean = dynamic_cast<SessionCleanMessage*>(base);
      if (clean != nullptr) {
        onSessionClean(clean);
      }
      break;
    }
    default:
      break;
  }
}

void RealStatProcess::onDeleteMO(DeleteMOMessage* message) {
  const std::string fdn = message->getObject().strFDN;
  BoardAlarmStatistic::instance()->deleteMO(fdn);
  const char splitter = CQuilmSettingOP::instance()->getFDNSplitter();
  RT_MUTEX_GUARD(m_statusAlmMutex);
  const bool link = LinkRealStatistic::instance()->deleteMO(fdn);
  const bool ne = NERealStatistic::instance()->deleteMO(fdn);
  if (link || ne) {
    orphanAlarmsOf(fdn, ne, link, splitter);
  }
}

void RealStatProcess::orphanAlarmsOf(const std::string& fdn, bool ne, bool link, char splitter) {
  // The alarms counted on the object or below it (by key, as the tree marks
  // its nodes), or on the link: the deletion took their counts out.
  for (const auto& entry : m_statusAlmMap) {
    const StatusAlm_t& alm = entry.second;
    if (alm.lStatus == ALM_STATUS_NOT_COUNTED) {
      continue;
    }
    unsigned bits = 0;
    if (ne && NEAlarmNodeManager::atOrBelow(alm.strFDN.empty() ? alm.strNEFDN : alm.strFDN, fdn,
                                            splitter)) {
      bits |= ORPHAN_NE;
    }
    if (link && alm.strLinkFDN == fdn) {
      bits |= ORPHAN_LINK;
    }
    const unsigned before = orphanOf(entry.first);
    if ((bits & ~before) != 0) {
      noteForAudit(alm);
      setOrphan(entry.first, before | bits);
    }
  }
}

unsigned RealStatProcess::orphanOf(long listId) const {
  if (m_orphans.empty()) {
    return 0;
  }
  const auto hit = m_orphans.find(listId);
  return hit == m_orphans.end() ? 0 : hit->second;
}

void RealStatProcess::setOrphan(long listId, unsigned bits) {
  if (bits != 0) {
    m_orphans[listId] = static_cast<unsigned char>(bits);
  } else if (!m_orphans.empty()) {
    m_orphans.erase(listId);
  }
}

void RealStatProcess::countIn(const Statistics& statistics, StatusSlot& slot, long serial) {
  const StatusAlm_t& alm = slot.it->second;
  statistics.board()->newAlarmReport(alm, serial);
  unsigned orphan = 0;
  if (!statistics.link()->countAlarm(alm)) {
    orphan |= ORPHAN_LINK;
  }
  if (!statistics.ne()->countAlarm(alm, slot.ne)) {
    orphan |= ORPHAN_NE;
  }
  setOrphan(alm.lListId, orphan);
}

void RealStatProcess::countOut(const Statistics& statistics, StatusSlot& slot, long serial) {
  const StatusAlm_t& alm = slot.it->second;
  statistics.board()->delAlarm(alm, serial);
  const unsigned orphan = orphanOf(alm.lListId);
  if ((orphan & ORPHAN_LINK) != 0) {
    statistics.link()->delOrphan(alm);
  } else {
    statistics.link()->delAlarm(alm);
  }
  if ((orphan & ORPHAN_NE) != 0) {
    statistics.ne()->delOrphan(alm);
  } else {
    statistics.ne()->delAlarm(alm, slot.ne);
  }
}

void RealStatProcess::moveLink(StatusAlm_t& storedAlm, const std::string& link) {
  LinkRealStatistic* const linkStatistic = LinkRealStatistic::instance();
  unsigned orphan = orphanOf(storedAlm.lListId);
  noteForAudit(storedAlm);
  if ((orphan & ORPHAN_LINK) != 0) {
    linkStatistic->delOrphan(storedAlm);
  } else {
    linkStatistic->delAlarm(storedAlm);
  }
  storedAlm.strLinkFDN = link;
  noteForAudit(storedAlm);
  orphan &= ~ORPHAN_LINK;
  if (!linkStatistic->countAlarm(storedAlm)) {
    orphan |= ORPHAN_LINK;
  }
  setOrphan(storedAlm.lListId, orphan);
}

void RealStatProcess::onSessionClean(SessionCleanMessage* message) const {
  BoardAlarmStatistic::instance()->sessionClean(message->getSessionId());
}

void RealStatProcess::onAlarmPostProcess(FaultPostProcessMessage* message) {
  RecordLists lists;
  AlmRecordList& alarms = lists.counted();
  message->getAlarms(alarms);
  const size_t oldSize = alarms.size();
  CCalculateTime timing("RealStat*::Alarm@postpop", static_cast<long>(oldSize));
  const unsigned int opCode = message->getOpCode();
  const long serial = message->getRealStaticSerial();

  // Events of these kinds and alarms in a special status are never counted;
  // an empty handle carries no alarm at all.
  const auto dropped = [](const AlmRecordPtr& alarm) {
    if (!alarm) {
      return true;
    }
    const long eventFlag = alarm->getAlarmEventFlag();
    return eventFlag == 2 || eventFlag == 1 || alarm->getSpecialAlmStatus() != 0;
  };
  for (auto it = alarms.begin(); it != alarms.end();) {
    const auto next = std::next(it);
    if (dropped(*it)) {
      lists.dropped().splice(lists.dropped().end(), alarms, it);
    }
    it = next;
  }
  RT_TRACE(TRACE_INFO,
           "RealStatProcess::onAlarmPostProcess, uiOldSize:%d,real size():%d, uiOpCode:%d, "
           "sdwRealStaticSerial:%d",
           static_cast<int>(oldSize), static_cast<int>(alarms.size()), static_cast<int>(opCode),
           static_cast<int>(serial));
  if (alarms.empty()) {
    return;
  }
  if (opCode == OPCODE_DELETE_B || opCode == OPCODE_DELETE_A) {
    delStatAlms(serial, alarms);
  } else {
    RealStatAlms(serial, alarms);
  }
}

void RealStatProcess::createStatAlm(const AlmRecord_t& record, StatusAlm_t& out) {
  buildStatusAlm(record, out);
}

void RealStatProcess::RealStatAlms(long serial, const AlmRecordList& alarms) {
  RT_MUTEX_GUARD(m_statusAlmMutex);
  CFMLongTrace longTrace("RST:");
  const Statistics statistics;
  // Reused for every record so that its strings keep their buffers.
  StatusAlm_t newAlm;
  for (auto it = alarms.begin(); it != alarms.end(); ++it) {
    prefetchAhead(alarms, std::next(it));
    const AlmRecordPtr& alarm = *it;
    if (!alarm) {
      continue;
    }
    if (longTrace.isActive()) {
      appendRstLine(longTrace, *alarm);
    }
    applyUpdate(statistics, *alarm, serial, newAlm);
  }
}

void RealStatProcess::prefetchAhead(const AlmRecordList& alarms,
                                    AlmRecordList::const_iterator next) const {
  if (next == alarms.end()) {
    return;
  }
  const auto after = std::next(next);
  if (after != alarms.end() && *after) {
    m_statusIndex.prefetch((*after)->getListId());
  }
  if (!*next) {
    return;
  }
  const auto slot = m_statusIndex.find((*next)->getListId());
  if (slot == m_statusIndex.end()) {
    return;
  }
  // The map's node: the entry's fields, its FDN strings and, as a rule, the
  // object FDN's text, which was allocated right after it.
  const char* const entry = reinterpret_cast<const char*>(&*slot->second.it);
  for (int line = 0; line < 4; ++line) {
    __builtin_prefetch(entry + 64 * line);
  }
  // The node it is counted on, if it remembers one; a prefetch of a node
  // that is gone reads nothing.
  const char* const node = reinterpret_cast<const char*>(slot->second.ne.node);
  if (node != nullptr) {
    __builtin_prefetch(node);
    __builtin_prefetch(node + 64);
  }
}

void RealStatProcess::applyUpdate(const Statistics& statistics, const AlmRecord_t& record,
                                  long serial, StatusAlm_t& newAlm) {
  const long listId = record.getListId();
  const auto hit = m_statusIndex.find(listId);

  if (hit == m_statusIndex.end()) {
    if (!CurAlmMgr::instance("tbl_cur_alm")->isExistAlmByListId(listId)) {
      RT_TRACE(TRACE_INFO, "RealStatProcess.alarm not exist in AlarmList;Csn:%d, lListId:%d",
               static_cast<int>(record.lCsn), static_cast<int>(listId));
      return;
    }
    createStatAlm(record, newAlm);
    // New list ids mostly exceed every stored one: then the end is the place.
    const auto place = m_statusAlmMap.empty() || m_statusAlmMap.rbegin()->first < listId
                           ? m_statusAlmMap.end()
                           : m_statusAlmMap.lower_bound(listId);
    const auto it = m_statusAlmMap.emplace_hint(place, listId, std::move(newAlm));
    StatusSlot& slot = m_statusIndex.emplace(listId, it).first->second;
    noteForAudit(it->second);
    countIn(statistics, slot, serial);
    return;
  }

  // A stored alarm is compared with the record itself, without a scratch
  // copy of the record.
  StatusSlot& slot = hit->second;
  StatusAlm_t& storedAlm = slot.it->second;
  const long operateTimes = record.getAlmOperateTimes();
  const long status = recordStatus(record);
  if (storedAlm.lOperateTimes > operateTimes) {
    RT_TRACE(TRACE_INFO,
             "RealStatProcess.RealStatAlms stat order occur exception;Csn:%d, lListId:%d, "
             "operatetimes [%d/%d] ,status: [%d/%d]",
             static_cast<int>(record.lCsn), static_cast<int>(listId),
             static_cast<int>(storedAlm.lOperateTimes), static_cast<int>(operateTimes),
             static_cast<int>(storedAlm.lStatus), static_cast<int>(status));
    return;
  }
  storedAlm.lOperateTimes = operateTimes;
  if (storedAlm.lStatus != status || storedAlm.cLevel != record.cLevel ||
      storedAlm.strNEFDN != record.strNEFDN || storedAlm.strFDN != record.strFDN) {
    changeStatData(statistics, record, status, serial, slot);
  } else if (storedAlm.strLinkFDN != record.strLinkFDN) {
    // Only the link moved: the NE and board statistics keep the alarm.
    moveLink(storedAlm, record.strLinkFDN);
  }
}

void RealStatProcess::changeStatData(const Statistics& statistics, const AlmRecord_t& record,
                                     long status, long serial, StatusSlot& slot) {
  StatusAlm_t& storedAlm = slot.it->second;
  noteForAudit(storedAlm);
  countOut(statistics, slot, serial);
  // The list id is the stored one (the record was found by it), and the
  // operate-times counter is already the record's. The FDNs are copied only
  // when they differ; a new object or NE is looked up when counted in.
  storedAlm.cLevel = record.cLevel;
  storedAlm.lStatus = status;
  if (storedAlm.strNEFDN != record.strNEFDN || storedAlm.strFDN != record.strFDN) {
    storedAlm.strNEFDN = record.strNEFDN;
    storedAlm.strFDN = record.strFDN;
    slot.ne.forget();
  }
  storedAlm.strLinkFDN = record.strLinkFDN;
  noteForAudit(storedAlm);
  countIn(statistics, slot, serial);
}

void RealStatProcess::delStatAlms(long serial, const AlmRecordList& alarms) {
  RT_MUTEX_GUARD(m_statusAlmMutex);
  const Statistics statistics;
  for (auto at = alarms.begin(); at != alarms.end(); ++at) {
    prefetchAhead(alarms, std::next(at));
    const AlmRecordPtr& alarm = *at;
    if (!alarm) {
      continue;
    }
    const auto hit = m_statusIndex.find(alarm->getListId());
    if (hit == m_statusIndex.end()) {
      continue;
    }
    const auto it = hit->second.it;
    const StatusAlm_t& storedAlm = it->second;
    // Only a delete newer than the stored state removes the alarm.
    if (alarm->getAlmOperateTimes() <= storedAlm.lOperateTimes) {
      continue;
    }
    RT_TRACE(TRACE_INFO, "RSD %d,%d,%s,%d,%d", static_cast<int>(alarm->lCsn),
             static_cast<int>(storedAlm.lListId), storedAlm.strFDN.c_str(),
             static_cast<int>(storedAlm.lStatus), static_cast<int>(storedAlm.cLevel));
    noteForAudit(storedAlm);
    countOut(statistics, hit->second, serial);
    setOrphan(storedAlm.lListId, 0);
    m_statusIndex.erase(hit);
    m_statusAlmMap.erase(it);
  }
}

std::map<long, StatusAlm_t> RealStatProcess::statusAlarms() const {
  RT_MUTEX_GUARD(m_statusAlmMutex, {});
  return m_statusAlmMap;
}

}  // namespace quilmfm

/*
 * Drives the statistics library and the plain Model side by side with seeded random operations,
 * and throws Difference at the first answer on which they disagree. run() restarts once, verifies,
 * then takes m_options.ops steps. Each step is a pending pre-start operation, the epoch's
 * start-up, or a weighted pick. It is applied to the library and then to the model, names itself
 * in m_op and m_detail, and ends with verify(), which compares publications, the status map, NE
 * and link nodes, boards, the clock and the send-task flags. A Recorder subscribed to the event
 * channel and the plug-in manager catches what the library sends, while the model's predicted
 * sends queue in m_expectedEvents and m_expectedPlugins; both are matched and cleared at each
 * verify. The publishing thread runs against m_clock's pauses, so each library cycle is released
 * and awaited before the model runs its own cycle.
 */
#include "soak/Soak.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "board/BoardAlarmStatistic.h"
#include "event/GXFMNEStatusEvent.h"
#include "event/GXFMRealStatEvtSendTask.h"
#include "host/CurAlmMgr.h"
#include "host/EventBase.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "host/Messages.h"
#include "host/NEStatusSeq.h"
#include "host/ReferenceHost.h"
#include "host/TraceClient.h"
#include "host/TraceSink.h"
#include "link/LinkRealStatistic.h"
#include "model/ObjectStatNode.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatLifecycle.h"
#include "process/RealStatProcess.h"
#include "process/StatisticAudit.h"
#include "query/RealTimeStatisticTask.h"
#include "soak/Compare.h"

namespace rtstat::soak {

using quilmfm::GXFMRealStatEvtSendTask;
using quilmfm::ObjectStatNode;
using quilmfm::RealStatProcess;
using quilmfm::RealTimeStatisticTask;

namespace {

// Name of the current-alarm table. Every start-up table and every post or delete goes both to it,
// through table(), and to m_model.host, which keeps the library's host and the model's mirror in
// step.
const char kTable[] = "tbl_cur_alm";

// Looked up on every call rather than cached, so each use reaches the manager the host currently
// holds for the name.
quilmfm::CurAlmMgr* table() { return quilmfm::CurAlmMgr::instance(kTable); }


}  // namespace

// --- Recorder: what the publishing thread and start-up send ---

class Soak::Recorder {
 public:
  // One send caught on the channel. Start-up notifications fill operationId and addition. Status
  // events fill timeStamp, which stays -1 when the attribute has another type, and statuses.
  struct Event {
    std::string type;
    int timeStamp = -1;
    std::vector<NEStatus_t> statuses;
    long operationId = 0;
    std::string addition;
  };

  // Both callbacks capture this and may run on whichever thread sends (the publishing thread
  // included), so they touch shared state only under m_mutex.
  Recorder() {
    m_subscription = quilmem::EventChannel::instance()->subscribe(
        [this](const quilmem::EventBase& sent) { onEvent(sent); });
    quilmfm::PluginManager::Instance()->setSubscriber(
        [this](const std::list<NEStatus_t>& statuses) {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_plugins.emplace_back(statuses.begin(), statuses.end());
        });
  }

  // Detaches both callbacks, which hold this, before the recorder's members are destroyed.
  ~Recorder() {
    quilmem::EventChannel::instance()->unsubscribe(m_subscription);
    quilmfm::PluginManager::Instance()->setSubscriber(nullptr);
  }

  // Hands over everything recorded since the last call and leaves the recorder empty, so each
  // verify sees only the sends of its own step. Whatever the caller's vectors held before is
  // dropped by the clear after the swap.
  void take(std::vector<Event>& events, std::vector<std::vector<NEStatus_t>>& plugins) {
    std::lock_guard<std::mutex> lock(m_mutex);
    events.swap(m_events);
    plugins.swap(m_plugins);
    m_events.clear();
    m_plugins.clear();
  }

 private:
  void onEvent(const quilmem::EventBase& sent) {
    Event e;
    quilmem::EventBase copy(sent);
    e.type = copy.getEventType();
    // Any type other than fmOtherNotify is decoded as a status event. A status event whose infos
    // do not extract as an NEStatusSeq keeps an empty status list, and it still counts as one
    // event.
    if (e.type == "fmOtherNotify") {
      quilmfm::CAlmInfoNotify notify(copy);
      e.operationId = notify.getoperationid();
      e.addition = notify.getaddition();
    } else {
      quilmfm::GXFMNEStatusEvent event(copy);
      try {
        e.timeStamp = event.getStatusTimeStamp();
      } catch (const quilmem::EventAttributeTypeMismatch&) {
        e.timeStamp = -1;
      }
      const CORBA::Any infos = event.getNEStatusInfos();
      const quilmfm::NEStatusSeq* seq = nullptr;
      if (infos >>= seq) {
        std::list<NEStatus_t> statuses;
        quilmfm::StatuSeqToNeStatusList(*seq, statuses);
        e.statuses.assign(statuses.begin(), statuses.end());
      }
    }
    // The event is decoded outside the lock; only the append to the shared vector needs it.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(std::move(e));
  }

  std::mutex m_mutex;
  std::vector<Event> m_events;                     // guarded by m_mutex
  std::vector<std::vector<NEStatus_t>> m_plugins;  // guarded by m_mutex
  // Handle returned by subscribe(), needed by the destructor to unsubscribe.
  int m_subscription = 0;
};

// --- set-up ---

Soak::Soak(const Options& options, std::ostream& log)
    : m_options(options), m_log(log), m_rng(options.seed) {
  // Each soak starts from a reset reference host, matching the default-constructed model.
  quilmhost::resetReferenceHost();
  ::unsetenv("QUILM_ROOT");  // the dumps only trace
  // From here the library reads time from m_clock. The model copies its reading once and
  // afterwards advances env.now by the same amounts as the clock, which verify() checks on every
  // step.
  m_scopedClock = std::make_unique<quilmcommon::ScopedClock>(m_clock);
  m_model.env.now = m_clock.now();
  // Nodes are built with the library's level count, which can differ from the host's level table
  // that later epochs change, so the model takes it from the library.
  m_model.env.nodeLevels = ObjectStatNode::getLevelCount();
  quilmcommon::TraceClient* trace = quilmcommon::TraceClient::Instance();
  // With tracing on, trace output goes to a discarding sink at threshold 2 with function tracing,
  // so the traced paths run without anything being written.
  if (m_options.trace) {
    trace->setSink(std::make_shared<seeded::DiscardingTraceSink>());
    trace->setThreshold(2);
    trace->setFunctionTracing(true);
  }
  // Created last, once the host and the clock are in place, so every send from the first restart
  // onward is recorded.
  m_recorder = std::make_unique<Recorder>();
}

Soak::~Soak() {
  // Stop as a server does, whatever state the run ended in.
  seeded::shutDownLibrary(m_clock);
  // The recorder is released only after the library has shut down, so it still catches any send
  // made while stopping. The clock scope ends after that, and the host is reset last.
  m_recorder.reset();
  m_scopedClock.reset();
  quilmhost::resetReferenceHost();
}

// The first restart builds an epoch: a host table, universe and settings. The verify after it
// checks that the stopped library and the model agree before step 1.
void Soak::run() {
  m_op = "restart";
  opRestart();
  verify();
  for (m_step = 1; m_step <= m_options.ops; ++m_step) oneStep();
}

// Counts are listed by op name in m_opCounts' map order, not in the order the ops ran.
std::string Soak::summary() const {
  std::ostringstream out;
  out << "publications " << m_publications << ", restarts " << m_restarts << "; steps:";
  for (const auto& [name, count] : m_opCounts) out << " " << name << " " << count;
  return out.str();
}

// An epoch runs its pending pre-start ops first, then starts up once, and only then takes weighted
// ops. m_detail is cleared first so that a failed check names only this step's arguments.
void Soak::oneStep() {
  m_detail.clear();
  if (m_prestartLeft > 0) {
    --m_prestartLeft;
    runPrestartOp();
  } else if (!m_started) {
    m_op = "start";
    opStart();
  } else {
    runStepOp();
  }
  ++m_opCounts[m_op];
  // Logging starts at logFrom, and a negative value turns it off.
  if (m_options.logFrom >= 0 && m_step >= m_options.logFrom) {
    m_log << "step " << m_step << ": " << m_op << " " << m_detail << "\n";
  }
  verify();
}

// Throws rather than returning, so the first mismatch ends the run with the current op's detail
// attached.
void Soak::check(bool ok, const std::string& what) {
  if (!ok) throw Difference(what + (m_detail.empty() ? "" : " (op: " + m_detail + ")"));
}

// --- op selection ---

void Soak::runStepOp() {
  // An op name, its relative weight, and the member to run.
  struct Choice {
    const char* name;
    int weight;
    void (Soak::*run)();
  };
  // Weights total 8945, so a post is picked with about a one-in-three chance and a restart with 5
  // in 8945.
  static const Choice kChoices[] = {
      {"post", 3000, &Soak::opPost},
      {"postDelete", 800, &Soak::opPostDelete},
      {"deleteMO", 300, &Soak::opDeleteMO},
      {"sessionClean", 150, &Soak::opSessionClean},
      {"startBoard", 300, &Soak::opStartBoard},
      {"endBoard", 200, &Soak::opEndBoard},
      {"getBoard", 200, &Soak::opGetBoard},
      {"refresh", 100, &Soak::opRefresh},
      {"query", 2000, &Soak::opQuery},
      {"maxLevels", 300, &Soak::opMaxLevels},
      {"publishing", 1500, &Soak::opPublishing},
      {"hostFaults", 50, &Soak::opHostFaults},
      {"audit", 40, &Soak::opAudit},
      {"restart", 5, &Soak::opRestart},
  };
  long total = 0;
  for (const Choice& c : kChoices) total += c.weight;
  // r is uniform in 0..total-1 and is walked down the table. For example, r = 3500 is not below
  // 3000, leaves 500, which is below 800, and so picks postDelete.
  long r = static_cast<long>(m_rng.below(total));
  for (const Choice& c : kChoices) {
    if (r < c.weight) {
      m_op = c.name;
      (this->*c.run)();
      return;
    }
    r -= c.weight;
  }
}

void Soak::runPrestartOp() {
  // Messages, sessions and queries before start-up; nothing that needs the
  // publishing thread.
  switch (m_rng.below(6)) {
    // Two of the six values pick post, so posts are twice as likely as each other pre-start op.
    case 0:
    case 1:
      m_op = "post";
      opPost();
      break;
    case 2:
      m_op = "postDelete";
      opPostDelete();
      break;
    case 3:
      m_op = "deleteMO";
      opDeleteMO();
      break;
    case 4:
      m_op = "startBoard";
      opStartBoard();
      break;
    default:
      m_op = "query";
      opQuery();
      break;
  }
}

// --- random material ---

void Soak::buildUniverse() {
  // A fresh universe for the epoch, built with the current splitter. It holds one to three root
  // NEs, perhaps an NE nested in the first NE's space and a splitter-ended NE, and for each NE its
  // own FDN plus two to seven object paths of one to three components.
  const std::string s(1, m_model.env.splitter);
  Universe u;
  static const std::vector<std::string> kRoots = {"A", "B", "C"};
  static const std::vector<std::string> kParts = {"1", "2", "3", "x"};
  const long roots = m_rng.range(1, 3);
  for (long i = 0; i < roots; ++i) u.nes.push_back(kRoots[i]);
  if (m_rng.chance(0.4)) u.nes.push_back(u.nes[0] + s + "n");  // an NE inside another's space
  if (m_rng.chance(0.15)) u.nes.push_back("D" + s);            // splitter-ended NE
  for (const std::string& ne : u.nes) {
    // For a splitter-ended NE, base drops the trailing splitter and every object path ends with
    // one. With '.', "D." gives base "D" and a path such as "D.1.x.".
    const bool ended = ne.back() == s[0];
    const std::string base = ended ? ne.substr(0, ne.size() - 1) : ne;
    std::vector<std::string>& objects = u.objects[ne];
    objects.push_back(ne);
    const long count = m_rng.range(2, 7);
    for (long i = 0; i < count; ++i) {
      std::string path = base;
      const long depth = m_rng.range(1, 3);
      for (long d = 0; d < depth; ++d) path += s + m_rng.pick(kParts);
      // Objects under the other NEs end with a splitter about 12% of the time, to exercise the
      // trailing-splitter cases there too.
      objects.push_back(ended || m_rng.chance(0.12) ? path + s : path);
    }
    // Random paths repeat (two draws can both give "A.1"), so each NE's list is sorted and
    // deduplicated before it joins allObjects.
    std::sort(objects.begin(), objects.end());
    objects.erase(std::unique(objects.begin(), objects.end()), objects.end());
    u.allObjects.insert(u.allObjects.end(), objects.begin(), objects.end());
  }
  // FDNs that break the model's fdnValid rules (empty, leading splitter, empty component) or fit
  // no NE: an unknown root with and without a component, and the first NE's name plus "0", which
  // shares its text as a prefix but is not below it.
  u.odd = {"", s + "1", u.nes[0] + s + s + "2", "Q" + s + "1", "Q", u.nes[0] + "0"};
  // A rare 300-character component.
  if (m_rng.chance(0.1)) u.odd.push_back(u.nes[0] + s + std::string(300, 'z'));
  u.links = {"L1", "L2", "L3" + s + "9"};
  if (m_rng.chance(0.2)) u.links.push_back("L1" + s);
  // maxId caps the list ids that posts draw, so ids are revisited and earlier alarms are changed
  // rather than always added.
  u.maxId = m_rng.range(20, 200);
  m_universe = u;
}

// Of the 100 values of r, 0..89 give a known NE (90%), 90..93 give empty (4%), 94..96 give any
// object (3%), and 97..99 give an odd FDN (3%).
std::string Soak::pickNe() {
  const double r = static_cast<double>(m_rng.below(100));
  if (r < 90) return m_rng.pick(m_universe.nes);
  if (r < 94) return "";
  if (r < 97) return m_rng.pick(m_universe.allObjects);
  return m_rng.pick(m_universe.odd);
}

// For a known NE, 85% of draws pick one of its own objects, 7% pick empty and 8% pick elsewhere
// (half any object, half odd). For an NE without objects, 92% of draws give empty.
std::string Soak::pickObject(const std::string& ne) {
  auto it = m_universe.objects.find(ne);
  const long r = static_cast<long>(m_rng.below(100));
  if (it != m_universe.objects.end() && r < 85) return m_rng.pick(it->second);
  if (r < 92) return "";
  return m_rng.chance(0.5) ? m_rng.pick(m_universe.allObjects) : m_rng.pick(m_universe.odd);
}

// The mix is 20% NEs, 45% objects, 15% links and 20% odd FDNs, covering every kind of target that
// deletions, queries and boards receive.
std::string Soak::anyFdn() {
  const long r = static_cast<long>(m_rng.below(100));
  if (r < 20) return m_rng.pick(m_universe.nes);
  if (r < 65) return m_rng.pick(m_universe.allObjects);
  if (r < 80) return m_rng.pick(m_universe.links);
  return m_rng.pick(m_universe.odd);
}

// 88% of draws fall in 1..hostLevels. The rest give hostLevels + 1 (40% of them) or a value from
// kOdd, cast to char.
char Soak::pickLevel() {
  if (m_rng.chance(0.88)) return static_cast<char>(m_rng.range(1, m_model.env.hostLevels));
  static const std::vector<int> kOdd = {0, -1, 127, -128, 64};
  return static_cast<char>(m_rng.chance(0.4) ? m_model.env.hostLevels + 1 : m_rng.pick(kOdd));
}

AlmRecord_t Soak::freshAlarm(long listId) {
  // Confirm and restore flags are 0 for 58% of draws, 1 for 38% and 200 for 4%.
  auto flag = [this]() -> char {
    const long r = static_cast<long>(m_rng.below(100));
    return static_cast<char>(r < 58 ? 0 : r < 96 ? 1 : 200);
  };
  // Every field is drawn independently, so the NE, object and link of one record need not belong
  // together. The link is empty half the time.
  AlmRecord_t r;
  r.lListId = listId;
  r.strNEFDN = pickNe();
  r.strFDN = pickObject(r.strNEFDN);
  r.strLinkFDN = m_rng.chance(0.5) ? std::string() : m_rng.pick(m_universe.links);
  r.cLevel = pickLevel();
  r.cConfirm = flag();
  r.cRestore = flag();
  r.cCategory = static_cast<char>(m_rng.range(0, 5));
  r.lCsn = m_rng.range(0, 1000000);
  r.lDevCsn = m_rng.range(0, 100);
  r.lOperateTimes = m_rng.range(0, 5);
  r.lAlarmEventFlag = m_rng.chance(0.06) ? m_rng.range(1, 3) : 0;
  r.lSpecialAlmStatus = m_rng.chance(0.04) ? 1 : 0;
  return r;
}

// Keeps the list id and changes one aspect of the last record: flags, level, link, object under
// the same NE, both NE and object, nothing, confirm with level, or the event and special flags.
// freshAlarm is drawn on every call, whichever case is chosen.
AlmRecord_t Soak::changedAlarm(const AlmRecord_t& last) {
  AlmRecord_t r = last;
  const AlmRecord_t other = freshAlarm(last.lListId);
  switch (m_rng.below(8)) {
    case 0:
      r.cConfirm = other.cConfirm;
      r.cRestore = other.cRestore;
      break;
    case 1:
      r.cLevel = other.cLevel;
      break;
    case 2:
      r.strLinkFDN = other.strLinkFDN;
      break;
    case 3:
      r.strFDN = pickObject(r.strNEFDN);
      break;
    case 4:
      r.strNEFDN = other.strNEFDN;
      r.strFDN = other.strFDN;
      break;
    case 5:
      break;  // the same state again
    case 6:
      r.cConfirm = other.cConfirm;
      r.cLevel = other.cLevel;
      break;
    default:
      r.lAlarmEventFlag = other.lAlarmEventFlag;
      r.lSpecialAlmStatus = other.lSpecialAlmStatus;
      break;
  }
  // Operate times rise by 1..3 for 70% of draws, stay the same for 15% and fall by 1..2 for 15%. A
  // record can therefore arrive with a count lower than the last one sent. The CSN always changes.
  const long k = static_cast<long>(m_rng.below(100));
  r.lOperateTimes = k < 70   ? last.lOperateTimes + m_rng.range(1, 3)
                    : k < 85 ? last.lOperateTimes
                             : last.lOperateTimes - m_rng.range(1, 2);
  r.lCsn = other.lCsn;
  return r;
}

// NE and object texts are cut to 40 characters so a 300-character component does not swamp the
// step log. The link is printed whole.
std::string Soak::describe(const AlmRecord_t& r) const {
  return "{id " + std::to_string(r.lListId) + " ne \"" + r.strNEFDN.substr(0, 40) + "\" fdn \"" +
         r.strFDN.substr(0, 40) + "\" link \"" + r.strLinkFDN + "\" level " +
         std::to_string(r.cLevel) + " confirm " + std::to_string(r.cConfirm) + " restore " +
         std::to_string(r.cRestore) + " ot " + std::to_string(r.lOperateTimes) + " flag " +
         std::to_string(r.lAlarmEventFlag) + " special " + std::to_string(r.lSpecialAlmStatus) +
         "}";
}

// Called on every restart. The level count and splitter go into the library's settings before the
// universe is built, because buildUniverse joins paths with the new splitter.
void Soak::newEpoch() {
  Env& env = m_model.env;
  // Half the time the level table keeps the previous epoch's value. Otherwise it is 4 half the
  // time or any of 1..6.
  if (m_rng.chance(0.5)) env.hostLevels = m_rng.chance(0.5) ? 4 : m_rng.range(1, 6);
  env.splitter = m_rng.chance(0.75) ? '.' : '/';
  quilmfm::CRecStringMap::Instance()->setAlmLevelCount(env.hostLevels);
  quilmfm::CQuilmSettingOP::instance()->setFDNSplitter(env.splitter);
  buildUniverse();

  // A start-up table, duplicates of a list id included.
  std::vector<AlmRecord_t> rows;
  // m_lastSent holds the last record sent under each list id, and later posts and deletes build
  // their changes from it.
  m_lastSent.clear();
  const long n = m_rng.range(0, m_universe.maxId * 3 / 5);
  for (long i = 0; i < n; ++i) {
    AlmRecord_t r = freshAlarm(m_rng.range(1, m_universe.maxId));
    // About 3% of rows reuse the previous row's id. m_lastSent keeps the later record for it
    // because assignment overwrites.
    if (!rows.empty() && m_rng.chance(0.03)) r.lListId = rows.back().lListId;
    rows.push_back(r);
    m_lastSent[r.lListId] = r;
  }
  table()->setTable(rows);
  m_model.host.set(rows);

  // Ready-made link counts, some of the wrong length.
  if (m_rng.chance(0.25)) {
    std::map<std::string, std::vector<long>> links;
    for (const std::string& link : m_universe.links) {
      if (m_rng.chance(0.3)) continue;
      const long width = 3 * env.hostLevels;
      const long size = m_rng.chance(0.8) ? width : m_rng.range(0, width + 3);
      std::vector<long>& counts = links[link];
      // Each count is 0 for 70% of draws, otherwise any value in -1..3, negatives included.
      for (long i = 0; i < size; ++i) counts.push_back(m_rng.chance(0.7) ? 0 : m_rng.range(-1, 3));
    }
    table()->setLinkData(links);
    m_model.host.linkOverride = links;
  } else {
    table()->clearLinkData();
    m_model.host.linkOverride.reset();
  }

  // How the host reworks board records.
  BoardHook hook = BoardHook::None;
  // range(1, 5) covers every enumerator after None, Reverse through Scramble.
  if (m_rng.chance(0.2)) hook = static_cast<BoardHook>(m_rng.range(1, 5));
  m_model.host.boardHook = hook;
  if (hook == BoardHook::None) {
    table()->setBoardDataHook(nullptr);
  } else {
    // The library's hook and the model's boardData apply the same applyBoardHook, so both see the
    // same reworked list. The hook is captured by value.
    table()->setBoardDataHook(
        [hook](std::list<quilmfm::boardStatInfo_t>& boards) { applyBoardHook(hook, boards); });
  }

  // In 10% of epochs the host's shared init counter is set to 1 in the library, with the model
  // holding the same value.
  if (m_rng.chance(0.1)) {
    quilmfm::CFMServiceFlag::instance()->setInitCnt(1);
    m_model.initCount = 1;
  }
  // Board NEs and the last query stamp belong to the previous epoch's data and are cleared. 30% of
  // epochs get one to six pre-start ops before start-up.
  m_boardNes.clear();
  m_lastTimestamp = 0;
  m_prestartLeft = m_rng.chance(0.3) ? static_cast<int>(m_rng.range(1, 6)) : 0;
  m_detail = "levels " + std::to_string(env.hostLevels) + " splitter " + env.splitter + " table " +
             std::to_string(rows.size()) + " prestart " + std::to_string(m_prestartLeft);
}

// --- ops ---

void Soak::opPost() {
  // Op code 1 fills four of the nine slots, and 5% of posts use 16 instead.
  static const std::vector<unsigned int> kOpCodes = {1, 1, 1, 1, 2, 3, 5, 8, 0};
  const unsigned int opCode = m_rng.chance(0.05) ? 16u : m_rng.pick(kOpCodes);
  const long n = m_rng.chance(0.7) ? 1 : m_rng.range(2, 5);
  std::vector<AlmRecord_t> records;
  for (long i = 0; i < n; ++i) {
    AlmRecord_t r;
    // A record is drawn three ways. One in ten records after the first changes the record just
    // before it, so one message carries the same id twice. Otherwise a record is fresh when there
    // is no history or on 35% of draws. The rest change a record sent earlier.
    if (!records.empty() && m_rng.chance(0.1)) {
      r = changedAlarm(records.back());
    } else if (m_lastSent.empty() || m_rng.chance(0.35)) {
      r = freshAlarm(m_rng.range(1, m_universe.maxId));
    } else {
      // Walks the map's iterator to a uniform index in 0..size-1.
      auto it = std::next(m_lastSent.begin(), static_cast<long>(m_rng.below(m_lastSent.size())));
      r = changedAlarm(it->second);
    }
    // Updated before the send, so later steps build on this record even when it never reaches the
    // host table.
    m_lastSent[r.lListId] = r;
    records.push_back(r);
  }
  // 8% of posts leave the host table as it was, so the library and the model both meet records the
  // table does not hold.
  const bool updateTable = m_rng.chance(0.92);
  if (updateTable) {
    for (const AlmRecord_t& r : records) {
      table()->addAlarm(r);
      m_model.host.add(r);
    }
  }
  // One of the three values around nextSerial - 1. For example, nextSerial 5 gives 3, 4 or 5, so
  // posts hit the newest board serial, an older one or one not yet issued.
  const long serial = m_model.boards.nextSerial - 1 + m_rng.range(-1, 1);
  m_detail = "opcode " + std::to_string(opCode) + " serial " + std::to_string(serial) +
             (updateTable ? " table" : " no-table");
  for (const AlmRecord_t& r : records) m_detail += " " + describe(r);

  sendPost(opCode, serial, records);
}

// The library processes the message first and the model second, both with the same op code, serial
// and records.
void Soak::sendPost(unsigned int opCode, long serial, const std::vector<AlmRecord_t>& records) {
  quilmfm::AlmRecordList list;
  for (const AlmRecord_t& r : records) list.push_back(quilmfm::makeAlmRecord(r));
  RealStatProcess::instance()->processMessage(CountedRef<quilmFWMsg::Message>(
      std::make_shared<quilmfm::FaultPostProcessMessage>(opCode, serial, list)));
  m_model.post(opCode, serial, records);
}

void Soak::opPostDelete() {
  // Only op codes 7 and 9 are sent here.
  const unsigned int opCode = m_rng.chance(0.5) ? 7u : 9u;
  const long n = m_rng.range(1, 3);
  std::vector<AlmRecord_t> records;
  for (long i = 0; i < n; ++i) {
    AlmRecord_t r;
    // With no history, or on 10% of draws, the id lies above maxId and so in no start-up table.
    // Otherwise a record sent earlier is resent with operate times up by 1..2 (70%), unchanged
    // (15%) or down by 1 (15%).
    if (m_lastSent.empty() || m_rng.chance(0.1)) {
      r = freshAlarm(m_universe.maxId + m_rng.range(1, 20));
    } else {
      auto it = std::next(m_lastSent.begin(), static_cast<long>(m_rng.below(m_lastSent.size())));
      r = it->second;
      const long k = static_cast<long>(m_rng.below(100));
      r.lOperateTimes += k < 70 ? m_rng.range(1, 2) : k < 85 ? 0 : -1;
      r.lAlarmEventFlag = m_rng.chance(0.05) ? m_rng.range(1, 2) : 0;
      // Only records drawn from history update m_lastSent, so the out-of-range ids never become
      // post material.
      m_lastSent[r.lListId] = r;
    }
    records.push_back(r);
  }
  // As with posts, 8% of deletions leave the table rows in place.
  const bool updateTable = m_rng.chance(0.92);
  if (updateTable) {
    for (const AlmRecord_t& r : records) {
      table()->removeAlarm(r.lListId);
      m_model.host.remove(r.lListId);
    }
  }
  const long serial = m_model.boards.nextSerial - 1 + m_rng.range(-1, 1);
  m_detail = "opcode " + std::to_string(opCode) + " serial " + std::to_string(serial);
  for (const AlmRecord_t& r : records) m_detail += " " + describe(r);

  sendPost(opCode, serial, records);
}

void Soak::opDeleteMO() {
  quilmfm::MODelInfo_t object;
  // Any kind of FDN, odd and link FDNs included, is sent for deletion.
  object.strFDN = anyFdn();
  m_detail = "\"" + object.strFDN + "\"";
  RealStatProcess::instance()->processMessage(
      CountedRef<quilmFWMsg::Message>(std::make_shared<quilmfm::DeleteMOMessage>(object)));
  m_model.deleteMO(object.strFDN);
}

void Soak::opSessionClean() {
  // Sessions come from 1..6, the same small range board ops use, so cleans often hit a session
  // that holds boards.
  const unsigned long session = static_cast<unsigned long>(m_rng.range(1, 6));
  m_detail = std::to_string(session);
  RealStatProcess::instance()->processMessage(
      CountedRef<quilmFWMsg::Message>(std::make_shared<quilmfm::SessionCleanMessage>(session)));
  m_model.sessionClean(session);
}

void Soak::opStartBoard() {
  const unsigned long session = static_cast<unsigned long>(m_rng.range(1, 6));
  // 90% of board requests name a known NE. Each of the zero to four boards is an object of that NE
  // 85% of the time and any FDN otherwise.
  const std::string ne = m_rng.chance(0.9) ? m_rng.pick(m_universe.nes) : anyFdn();
  std::list<std::string> boards;
  auto objects = m_universe.objects.find(ne);
  const long n = m_rng.range(0, 4);
  for (long i = 0; i < n; ++i) {
    boards.push_back(objects != m_universe.objects.end() && m_rng.chance(0.85)
                         ? m_rng.pick(objects->second)
                         : anyFdn());
  }
  // The NE is remembered even if the request holds nothing, so getBoard and verifyBoards keep
  // asking about it after its holder ends.
  m_boardNes.insert(ne);
  m_detail = std::to_string(session) + " \"" + ne + "\"";
  for (const std::string& b : boards) m_detail += " \"" + b + "\"";
  RealTimeStatisticTask::instance()->startBoardAlarmInfoStatistic(session, ne, boards);
  m_model.boards.start(m_model.env, m_model.host, session, ne, boards);
}

void Soak::opEndBoard() {
  const unsigned long session = static_cast<unsigned long>(m_rng.range(1, 6));
  std::string ne = m_rng.pick(m_universe.nes);
  // When any holder exists, 80% of ends target a held NE. The session is still random, so many
  // ends name a session that does not hold it.
  if (!m_model.boards.holders.empty() && m_rng.chance(0.8)) {
    ne = std::next(m_model.boards.holders.begin(),
                   static_cast<long>(m_rng.below(m_model.boards.holders.size())))
             ->first;
  }
  m_detail = std::to_string(session) + " \"" + ne + "\"";
  RealTimeStatisticTask::instance()->endBoardAlarmInfoStatistic(session, ne);
  m_model.boards.end(session, ne);
}

// 80% of the time this asks about an NE that has seen a start request. The result codes and the
// boards' oid=level lists must match in order.
void Soak::opGetBoard() {
  const std::string ne =
      m_boardNes.empty() || m_rng.chance(0.2)
          ? m_rng.pick(m_universe.nes)
          : *std::next(m_boardNes.begin(), static_cast<long>(m_rng.below(m_boardNes.size())));
  m_detail = "\"" + ne + "\"";
  std::list<quilmfm::FMBoardAlarmInfo> lib;
  const long rc = RealTimeStatisticTask::instance()->getBoardAlarmInfoStatistic(ne, lib);
  std::vector<std::pair<std::string, long>> model;
  const long expected = m_model.getBoard(ne, model);
  check(rc == expected, "getBoardAlarmInfoStatistic result " + std::to_string(rc) + ", model " +
                            std::to_string(expected));
  std::vector<std::string> a, b;
  for (const quilmfm::FMBoardAlarmInfo& i : lib)
    a.push_back(i.strOid + "=" + std::to_string(i.lMaxLevel));
  for (const auto& [oid, level] : model) b.push_back(oid + "=" + std::to_string(level));
  const std::string diff = firstDifference(a, b);
  check(diff.empty(), "getBoardAlarmInfoStatistic: " + diff);
}

void Soak::opRefresh() {
  // r 0..3 rebuilds (40%), 4..5 repairs (20%), 6..7 refreshes the time (20%), 8 and 9 run the two
  // test dumps. The last three have no model counterpart, so the step's verify checks that they
  // left everything the model tracks as it was.
  const long r = static_cast<long>(m_rng.below(10));
  if (r < 4) {
    m_detail = "refreshRTStatData";
    RealStatProcess::instance()->refreshRTStatData();
    m_model.refresh();
  } else if (r < 6) {
    m_detail = "recountRTStatData";
    // Only what differs from the alarm list changes, and here nothing does.
    const auto full = [] {
      std::list<NEStatus_t> statuses;
      long timestamp = 0;
      RealTimeStatisticTask::instance()->getNEStatus(statuses, timestamp);
      return statusTexts(statuses, true);
    };
    const std::vector<std::string> before = full();
    RealStatProcess::instance()->recountRTStatData();
    m_model.recount();
    check(firstDifference(full(), before).empty(),
          "the repair changed the full query: " + firstDifference(full(), before));
  } else if (r < 8) {
    // Sets the pending count of FaultPostProcessMessage to 0 or 200000 before the call, so the
    // time refresh sees both settings.
    const long pending = m_rng.chance(0.5) ? 0 : 200000;
    m_detail = "refreshRTStatDataTime pending " + std::to_string(pending);
    quilmfm::CFMCounter::setTotalCount("FaultPostProcessMessage", pending);
    RealStatProcess::instance()->refreshRTStatDataTime();
  } else if (r < 9) {
    m_detail = "getStatAlms4Test";
    RealStatProcess::instance()->getStatAlms4Test();
  } else {
    m_detail = "getStatNodes4Test";
    quilmfm::NERealStatistic::instance()->getStatNodes4Test();
  }
}

void Soak::opQuery() {
  RealTimeStatisticTask* q = RealTimeStatisticTask::instance();
  std::list<NEStatus_t> lib;
  std::vector<NEStatus_t> model;
  // 25% full status, 25% by FDN, 15% by prefix, 15% single alarm info, 13% new statuses and 7%
  // clearing the new set.
  const long r = static_cast<long>(m_rng.below(100));
  if (r < 25) {
    const long k = static_cast<long>(m_rng.below(10));
    // The stamp passed in is 0 for 50% of draws, the last stamp a successful full query returned
    // for 30%, and the current node stamp minus 0..10 seconds for 20%.
    long ts = k < 5 ? 0 : k < 8 ? m_lastTimestamp : m_model.env.stamp() - m_rng.range(0, 10);
    // ts is both input and output, so the model gets its own copy of the same starting value, and
    // the two outputs are compared afterward.
    long expectedTs = ts;
    m_detail = "getNEStatus " + std::to_string(ts);
    const long rc = q->getNEStatus(lib, ts);
    const long expected = m_model.getNEStatus(model, expectedTs);
    check(rc == expected,
          "getNEStatus result " + std::to_string(rc) + ", model " + std::to_string(expected));
    check(ts == expectedTs,
          "getNEStatus timestamp " + std::to_string(ts) + ", model " + std::to_string(expectedTs));
    // Only a successful query updates the stamp reused by later queries.
    if (rc == quilmfm::FM_OK) m_lastTimestamp = ts;
    const std::string diff = firstDifference(statusTexts(lib, true), statusTexts(model, true));
    check(diff.empty(), "getNEStatus: " + diff);
  } else if (r < 50) {
    static const std::vector<long> kOddTypes = {3, -1, 7};
    // 90% of node types are 0..2. The rest use 3, -1 or 7.
    const long type = m_rng.chance(0.9) ? m_rng.range(0, 2) : m_rng.pick(kOddTypes);
    std::list<std::string> fdns;
    const long n = m_rng.range(0, 4);
    for (long i = 0; i < n; ++i) fdns.push_back(anyFdn());
    m_detail = "getNEStatusbyfdn " + std::to_string(type);
    for (const std::string& f : fdns) m_detail += " \"" + f + "\"";
    const long rc = q->getNEStatusbyfdn(type, fdns, lib);
    const long expected = m_model.getNEStatusbyfdn(type, fdns, model);
    check(rc == expected,
          "getNEStatusbyfdn result " + std::to_string(rc) + ", model " + std::to_string(expected));
    const std::string diff = firstDifference(statusTexts(lib, true), statusTexts(model, true));
    check(diff.empty(), "getNEStatusbyfdn: " + diff);
  } else if (r < 65) {
    std::string fdn = anyFdn();
    // 20% of the time the FDN is cut to a prefix of 1..size characters. For example, "A.1.x" may
    // become "A.1" or "A.".
    if (m_rng.chance(0.2) && !fdn.empty()) fdn = fdn.substr(0, m_rng.below(fdn.size()) + 1);
    m_detail = "getNEStatusbyLikefdn \"" + fdn + "\"";
    // The library's ts starts at a random 0..5 and the model's at 0, yet both outputs must be
    // equal.
    long ts = m_rng.range(0, 5), expectedTs = 0;
    const long rc = q->getNEStatusbyLikefdn(fdn, lib, ts);
    const long expected = m_model.getNEStatusbyLikefdn(fdn, model, expectedTs);
    check(rc == expected, "getNEStatusbyLikefdn result " + std::to_string(rc));
    check(ts == expectedTs, "getNEStatusbyLikefdn timestamp " + std::to_string(ts) + ", model " +
                                std::to_string(expectedTs));
    const std::string diff = firstDifference(statusTexts(lib, true), statusTexts(model, true));
    check(diff.empty(), "getNEStatusbyLikefdn: " + diff);
  } else if (r < 80) {
    const std::string fdn = anyFdn();
    m_detail = "getNEAlarmInfo \"" + fdn + "\"";
    NEStatus_t libStatus, modelStatus;
    const long rc = q->getNEAlarmInfo(fdn, libStatus);
    const long expected = m_model.getNEAlarmInfo(fdn, modelStatus);
    check(rc == expected,
          "getNEAlarmInfo result " + std::to_string(rc) + ", model " + std::to_string(expected));
    // The returned status is compared only after a successful call.
    if (rc == quilmfm::FM_OK) {
      check(statusText(libStatus) == statusText(modelStatus),
            "getNEAlarmInfo: library " + statusText(libStatus) + ", model " +
                statusText(modelStatus));
    }
  } else if (r < 93) {
    m_detail = "getNewNEStatus";
    const long rc = q->getNewNEStatus(lib);
    m_model.getNewNEStatus(model);
    check(rc == quilmfm::FM_OK, "getNewNEStatus result " + std::to_string(rc));
    // New statuses are compared without regard to order.
    const std::string diff = firstDifference(statusTexts(lib, false), statusTexts(model, false));
    check(diff.empty(), "getNewNEStatus: " + diff);
  } else {
    m_detail = "clearNewNodesSet";
    q->clearNewNodesSet();
    m_model.clearNewNodesSet();
  }
}

void Soak::opMaxLevels() {
  quilmfm::NERealStatistic* ne = quilmfm::NERealStatistic::instance();
  // The three max-level calls are equally likely.
  const long r = static_cast<long>(m_rng.below(3));
  if (r == 0) {
    m_detail = "getMOMaxLevel";
    std::list<quilmfm::MOMaxLevel_t> lib;
    ne->getMOMaxLevel(lib);
    std::vector<std::string> a, b;
    for (const quilmfm::MOMaxLevel_t& m : lib)
      a.push_back(m.strOid + "=" + std::to_string(m.lMaxLevel));
    for (const auto& [oid, level] : m_model.ne.takeMaxLevels()) {
      b.push_back(oid + "=" + std::to_string(level));
    }
    const std::string diff = firstDifference(a, b);
    check(diff.empty(), "getMOMaxLevel: " + diff);
  } else if (r == 1) {
    // A quarter of resets pass an empty oid.
    const std::string oid = m_rng.chance(0.25) ? std::string() : anyFdn();
    m_detail = "resetMOMaxLevelChange \"" + oid + "\"";
    ne->resetMOMaxLevelChange(oid);
    m_model.ne.resetMaxLevel(oid);
  } else {
    const std::string oid = m_rng.chance(0.1) ? std::string() : anyFdn();
    m_detail = "setStatNodeTimestamp \"" + oid + "\"";
    ne->setStatNodeTimestamp(oid);
    m_model.ne.stamp(m_model.env, oid);
  }
}

void Soak::opPublishing() {
  GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
  // 70% cycles, 6% stat-all, 6% start and 8% finish of a retrieval, 5% change flags, 3% only
  // reading the event stamp, and 2% clock advances.
  const long r = static_cast<long>(m_rng.below(100));
  if (r < 70) {
    m_detail = "cycle";
    cycle();
  } else if (r < 76) {
    m_detail = "setStatAllNE";
    task->setStatAllNE();
    m_model.task.statAll = true;
  } else if (r < 82) {
    m_detail = "startGetNeStatus";
    task->startGetNeStatus();
    m_model.task.busy = true;
  } else if (r < 90) {
    m_detail = "finishGetNeStatus";
    task->finishGetNeStatus();
    m_model.task.busy = false;
  } else if (r < 95) {
    std::list<std::string> fdns;
    const long n = m_rng.range(1, 3);
    for (long i = 0; i < n; ++i) fdns.push_back(anyFdn());
    m_detail = "setChangeOid2FdnFlag";
    for (const std::string& f : fdns) m_detail += " \"" + f + "\"";
    // The model copies the FDNs before the call, because the check below requires the library to
    // take them out of the caller's list.
    m_model.task.oids.insert(m_model.task.oids.end(), fdns.begin(), fdns.end());
    task->setChangeOid2FdnFlag(fdns);
    check(fdns.empty(), "setChangeOid2FdnFlag left the caller's list with " +
                            std::to_string(fdns.size()) + " entries");
  } else if (r < 98) {
    m_detail = "getCurrentEvtTimeStamp";
    // Compared by verify().
  } else {
    // Both clocks move by the same 1..50 seconds.
    const long seconds = m_rng.range(1, 50);
    m_detail = "advance " + std::to_string(seconds);
    m_clock.advance(seconds);
    m_model.env.now += seconds;
  }
}

void Soak::opHostFaults() {
  // Each call toggles one of the two failure switches. The model keeps each flag next to the
  // library's setting.
  if (m_rng.chance(0.5)) {
    m_model.channelFails = !m_model.channelFails;
    quilmem::EventChannel::instance()->setSendFails(m_model.channelFails);
    m_detail = std::string("channel fails ") + (m_model.channelFails ? "on" : "off");
  } else {
    m_model.pluginFails = !m_model.pluginFails;
    quilmfm::PluginManager::Instance()->setFails(m_model.pluginFails);
    m_detail = std::string("plug-in manager fails ") + (m_model.pluginFails ? "on" : "off");
  }
}

void Soak::opAudit() {
  // The audit must run and find no drift, and its orphan count must equal the number of alarms the
  // model marks as orphans.
  const quilmfm::AuditReport report = quilmfm::StatisticAudit::run();
  check(report.ran, "audit: did not run");
  m_detail = "nodes " + std::to_string(report.nodes) + " orphans " + std::to_string(report.orphans);
  // Each cell is written as count/status/level. Only the first drift example appears in the
  // message.
  const auto cells = [](const std::vector<quilmfm::AlmStatInfo_t>& list) {
    std::string text;
    for (const quilmfm::AlmStatInfo_t& c : list) {
      text += " " + std::to_string(c.lNum) + "/" + std::to_string(static_cast<int>(c.cStatus)) +
              "/" + std::to_string(static_cast<int>(c.cLevel));
    }
    return text;
  };
  std::string first;
  if (!report.examples.empty()) {
    const quilmfm::AuditDrift& d = report.examples.front();
    first = ", the first " + d.fdn + " has" + cells(d.have) + ", wants" + cells(d.want);
  }
  check(report.drift == 0, "audit: drift " + std::to_string(report.drift) + first);
  check(report.orphans == m_model.orphans.size(), "audit: orphans " +
                                                      std::to_string(report.orphans) + ", model " +
                                                      std::to_string(m_model.orphans.size()));
}

void Soak::opRestart() {
  // How the server stops: the publishing thread asked to stop or ended by
  // the server's stopping flag; the statistics finalised alone (the status
  // map and the initialised flag stay) or with the processing singleton.
  const long how = static_cast<long>(m_rng.below(10));
  // how 0..1 stops a running thread through the server flag and 2..9 asks it to stop.
  // Independently, how 0..6 destroys everything (70%) and 7..9 only finalizes. For example, how 1
  // stops through the flag and then destroys.
  if (m_model.task.exists) {
    if (how < 2) {
      stopByServer();
    } else {
      stopTask();
    }
  }
  if (how < 7) {
    quilmfm::RealStatLifecycle::stop();  // the thread has ended already
    m_model.shutdownStatistics();
  } else {
    RealStatProcess::instance()->finalize();
    m_model.finalizeStatistics();
  }
  m_started = false;
  ++m_restarts;
  newEpoch();
  // Appended after newEpoch because newEpoch rewrites m_detail.
  m_detail += how < 7 ? " destroyed" : " finalized only";
}

void Soak::opStart() {
  bool notify = false;
  // Library first, then model. notify tells the model's caller to expect the start-up
  // notification.
  const long rc = RealStatProcess::instance()->initialize();
  const long expected = m_model.initialize(notify);
  check(rc == expected,
        "initialize result " + std::to_string(rc) + ", model " + std::to_string(expected));
  // The model took the node level count at construction, so it must be unchanged after start-up.
  check(ObjectStatNode::getLevelCount() == m_model.env.nodeLevels, "node level count");
  if (notify) expectNotify();
  startTask();
  m_started = true;
}

// --- the publishing thread ---

void Soak::startTask() {
  // The pause count is read before the task is created, so the wait needs a pause entered after
  // this point with the predicate true.
  const uint64_t entered = m_clock.pausesEntered();
  GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
  m_model.ensureTask();
  check(m_clock.waitForPause(entered, [task] { return task->thr_count() == 0; }),
        "the publishing thread did not reach its first pause");
}

// Releasing one pause lets the thread run one cycle. The model runs its cycle only after the
// thread is paused again, so its expectation covers exactly that cycle.
void Soak::cycle() {
  GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
  const uint64_t entered = m_clock.pausesEntered();
  m_clock.releasePause();
  check(m_clock.waitForPause(entered, [task] { return task->thr_count() == 0; }),
        "the publishing thread did not come back to its pause");
  if (std::optional<Publication> p = m_model.cycle()) expectPublication(*p);
}

void Soak::stopTask() {
  // The stop is seen after the cycle in progress: its pause is released and
  // it publishes once more. destroy() ends a busy retrieval too, at a moment
  // the thread may or may not have reached its wait: end it first, so that
  // the last cycle does not depend on that race.
  GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
  // The model's busy flag is cleared together with the library's, since the last cycle below
  // assumes no busy retrieval.
  task->finishGetNeStatus();
  m_model.task.busy = false;
  task->ExitThread();
  m_clock.releasePause();
  GXFMRealStatEvtSendTask::destroy();
  // The final cycle the stop allows. The task state then returns to its defaults, with exists
  // false.
  if (std::optional<Publication> p = m_model.cycle()) expectPublication(*p);
  m_model.task = Model::Task();
}

void Soak::stopByServer() {
  // The thread sees the flag after its pause (and a busy retrieval's time-out)
  // and ends without collecting.
  quilmfm::CFMServiceFlag::instance()->setServiceStatus(1);
  GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
  m_clock.releasePause();
  // Polls for up to about ten seconds in 1 ms sleeps, since the thread ends on its own after
  // seeing the flag.
  for (int i = 0; i < 10000 && task->thr_count() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  check(task->thr_count() == 0, "the publishing thread did not end when the server stopped");
  GXFMRealStatEvtSendTask::destroy();
  // The flag goes back to 0 so the next start-up does not see a stopping server.
  quilmfm::CFMServiceFlag::instance()->setServiceStatus(0);
  // The model's clock moves 3 seconds, or 33 when a retrieval was busy, to match what the
  // library's clock spent. verify then checks the two clocks agree.
  m_model.env.now += m_model.task.busy ? 33 : 3;
  m_model.task = Model::Task();
}

// --- checks ---

void Soak::expectPublication(const Publication& p) {
  ++m_publications;
  if (p.event) {
    m_expectedEvents.push_back(
        ExpectedEvent{"fmNEStatusEvent", p.timeStamp, p.statuses, p.ordered});
  }
  if (p.plugin) {
    m_expectedPlugins.push_back(p.statuses);
    m_expectedPluginOrdered.push_back(p.ordered);
  }
}

// Only its type and fixed fields are checked, so the time stamp and statuses here are
// placeholders.
void Soak::expectNotify() {
  m_expectedEvents.push_back(ExpectedEvent{"fmOtherNotify", 0, {}, true});
}

// Task flags are compared only while the model holds a task, because otherwise the library's
// send-task singleton may have been destroyed.
void Soak::verify() {
  verifyPublications();
  verifyStatusMap();
  verifyNodes();
  verifyBoards();
  check(m_clock.now() == m_model.env.now,
        "clock " + std::to_string(m_clock.now()) + ", model " + std::to_string(m_model.env.now));
  check(RealStatProcess::instance()->IsInited() == m_model.inited, "IsInited");
  if (m_model.task.exists) {
    GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
    check(task->isStatAllMode() == m_model.task.statAll, "stat-all mode");
    check(task->getCurrentEvtTimeStamp() == m_model.task.eventTimeStamp,
          "event time stamp " + std::to_string(task->getCurrentEvtTimeStamp()) + ", model " +
              std::to_string(m_model.task.eventTimeStamp));
  }
}

void Soak::verifyPublications() {
  std::vector<Recorder::Event> events;
  std::vector<std::vector<NEStatus_t>> plugins;
  m_recorder->take(events, plugins);
  // The counts must match before the loop, which then indexes both lists.
  check(events.size() == m_expectedEvents.size(), "events sent: " + std::to_string(events.size()) +
                                                      ", model " +
                                                      std::to_string(m_expectedEvents.size()));
  for (size_t i = 0; i < events.size(); ++i) {
    const Recorder::Event& got = events[i];
    const ExpectedEvent& want = m_expectedEvents[i];
    check(got.type == want.type,
          "event " + std::to_string(i) + " type " + got.type + ", model " + want.type);
    if (got.type == "fmOtherNotify") {
      // The notification must carry operation id 62 and addition "FMSTART".
      check(got.operationId == 62 && got.addition == "FMSTART", "start-up notification fields");
      continue;
    }
    check(got.timeStamp == want.timeStamp, "event StatusTimeStamp " +
                                               std::to_string(got.timeStamp) + ", model " +
                                               std::to_string(want.timeStamp));
    // Unordered comparisons cover publications whose order comes from the library's own storage.
    const std::string diff = firstDifference(statusTexts(got.statuses, want.ordered),
                                             statusTexts(want.statuses, want.ordered));
    check(diff.empty(), "event NEStatusInfos: " + diff);
  }
  check(plugins.size() == m_expectedPlugins.size(),
        "plug-in lists: " + std::to_string(plugins.size()) + ", model " +
            std::to_string(m_expectedPlugins.size()));
  for (size_t i = 0; i < plugins.size(); ++i) {
    const bool ordered = m_expectedPluginOrdered[i];
    const std::string diff = firstDifference(statusTexts(plugins[i], ordered),
                                             statusTexts(m_expectedPlugins[i], ordered));
    check(diff.empty(), "plug-in list: " + diff);
  }
  // Expectations are dropped after each check, so every verify compares only the current step's
  // sends.
  m_expectedEvents.clear();
  m_expectedPlugins.clear();
  m_expectedPluginOrdered.clear();
}

void Soak::verifyStatusMap() {
  // Both maps are compared entry by entry in key order, as texts.
  const std::map<long, StatusAlm_t> lib = RealStatProcess::instance()->statusAlarms();
  std::vector<std::string> a, b;
  for (const auto& entry : lib) a.push_back(almText(entry.second));
  for (const auto& entry : m_model.alarms) b.push_back(almText(entry.second));
  const std::string diff = firstDifference(a, b);
  check(diff.empty(), "alarm status map: " + diff);
}

void Soak::verifyNodes() {
  std::list<ObjectStatNode> lib;
  // Only the node lists are compared. The stamps are passed because the calls fill them, and they
  // are not checked.
  long ts = LONG_MIN, modelTs = LONG_MIN;
  quilmfm::NERealStatistic::instance()->getAllNodes(lib, ts);
  std::vector<std::string> a, b;
  for (const ObjectStatNode& n : lib) a.push_back(libNodeText(n));
  for (const Node& n : m_model.ne.all(m_model.env, modelTs)) b.push_back(modelNodeText(n));
  std::string diff = firstDifference(a, b);
  check(diff.empty(), "NE statistic: " + diff);

  lib.clear();
  a.clear();
  b.clear();
  ts = modelTs = LONG_MIN;
  quilmfm::LinkRealStatistic::instance()->getAllNodes(lib, ts);
  for (const ObjectStatNode& n : lib) a.push_back(libNodeText(n));
  for (const Node& n : m_model.link.all(m_model.env, modelTs)) b.push_back(modelNodeText(n));
  diff = firstDifference(a, b);
  check(diff.empty(), "link statistic: " + diff);
}

void Soak::verifyBoards() {
  // Every NE that has seen a start request is checked, plus every held NE. An NE without a model
  // holder must answer FM_NODE_NOT_EXIST, and a held NE must list the same boards in the same
  // order.
  std::set<std::string> nes = m_boardNes;
  for (const auto& entry : m_model.boards.holders) nes.insert(entry.first);
  quilmfm::BoardAlarmStatistic* boards = quilmfm::BoardAlarmStatistic::instance();
  for (const std::string& ne : nes) {
    std::list<ObjectStatNode> lib;
    const long rc = boards->getBoardAlarmInfoStatistic(ne, lib);
    auto it = m_model.boards.holders.find(ne);
    const long expected =
        it == m_model.boards.holders.end() ? quilmfm::FM_NODE_NOT_EXIST : quilmfm::FM_OK;
    check(rc == expected, "board statistic of \"" + ne + "\": result " + std::to_string(rc) +
                              ", model " + std::to_string(expected));
    if (rc != quilmfm::FM_OK) continue;
    std::vector<std::string> a, b;
    for (const ObjectStatNode& n : lib) a.push_back(libNodeText(n));
    for (const Node& n : it->second.boards) b.push_back(modelNodeText(n));
    const std::string diff = firstDifference(a, b);
    check(diff.empty(), "board statistic of \"" + ne + "\": " + diff);
  }
}

}  // namespace rtstat::soak

// Fuzzes the alarm stream: the input decides the host's level count and FDN
// splitter, a start-up table, ready-made link counts and board records of any
// length, then a sequence of alarm lists (any op code, serial, level, flags
// and counter; FDNs with empty components, splitter-ended keys, very long
// names or raw bytes), object deletions, board sessions, refreshes,
// publishing cycles and queries. After every step the library must agree with
// the soak's model of its rules; nothing may crash or trip a sanitizer.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board/BoardAlarmStatistic.h"
#include "event/GXFMRealStatEvtSendTask.h"
#include "host/CurAlmMgr.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "host/ManualClock.h"
#include "host/Messages.h"
#include "host/ReferenceHost.h"
#include "host/TraceClient.h"
#include "host/TraceSink.h"
#include "link/LinkRealStatistic.h"
#include "model/ObjectStatNode.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"
#include "seeded/SeededRun.h"
#include "soak/Compare.h"
#include "soak/Model.h"

namespace {

using quilmfm::AlmRecord_t;
using quilmfm::GXFMRealStatEvtSendTask;
using quilmfm::NEStatus_t;
using quilmfm::ObjectStatNode;
using quilmfm::RealStatProcess;
using quilmfm::RealTimeStatisticTask;

// Drives one fuzz input: setUp seeds the host and the model from the first bytes, then play
// alternates step and verify until the bytes run out, and require aborts the process on the first
// disagreement between library and model.
class Run {
 public:
  // Keeps a reference to the provider, which must outlive the run; each input gets a fresh Run, so
  // names, model and clock start empty.
  explicit Run(FuzzedDataProvider& in) : m_in(in) {}
  void play();

 private:
  std::string name();
  std::string pickName();
  AlmRecord_t record();
  void setUp();
  void step();
  void post();
  void query();
  void cycle();
  void verify();
  void require(bool ok, const std::string& what);
  void tearDown();

  FuzzedDataProvider& m_in;
  quilmcommon::ManualClock m_clock;
  // The expected state, fed the same calls as the library in the same order; its env also holds
  // the splitter that name and record read.
  rtstat::soak::Model m_model;
  std::vector<std::string> m_names;  // FDNs this input uses again and again
  // Every NE ever passed to startBoard; it is never pruned, so verify keeps checking that an ended
  // session's holder is really gone.
  std::set<std::string> m_boardNes;
  // Set by the first initialize; afterwards op 0 no longer initializes and falls through to query.
  bool m_started = false;
  // Label of the latest step, printed by require; steps that do nothing keep the previous label.
  std::string m_op;
};

// Returns silently when ok; otherwise aborts so the fuzzer keeps the input as a crash, with the
// step and the detail on stderr.
void Run::require(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "message stream: library and model differ after %s: %s\n", m_op.c_str(),
               what.c_str());
  std::abort();
}

// Any FDN: components (some empty), a leading or trailing splitter, a very
// long name or raw bytes.
std::string Run::name() {
  // Three of eight draws give an empty name, a random string of up to 40 bytes or 200 to 3000
  // 'n's; the other five build components. Once the input is exhausted every draw returns its
  // minimum, so name returns "" and the recursion through pickName stops.
  const char s = m_model.env.splitter;
  switch (m_in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      return "";
    case 1:
      return m_in.ConsumeRandomLengthString(40);
    case 2:
      return std::string(m_in.ConsumeIntegralInRange<size_t>(200, 3000), 'n');
    default: {
      static const char* const kParts[] = {"", "a", "b", "1", "ab"};
      std::string out = m_in.ConsumeIntegralInRange(0, 9) == 0 ? std::string(1, s) : "";
      // Prefixing an earlier name replaces the leading splitter chosen above; e.g. earlier name
      // "a", splitter '.', parts "" and "b" give "a." then "a." then "a..b".
      if (!m_names.empty() && m_in.ConsumeBool()) out = pickName() + s;
      const int parts = m_in.ConsumeIntegralInRange(1, 4);
      for (int i = 0; i < parts; ++i) {
        if (i > 0) out += s;
        out += kParts[m_in.ConsumeIntegralInRange(0, 4)];
      }
      // One time in four the key ends in the splitter.
      if (m_in.ConsumeIntegralInRange(0, 3) == 0) out += s;
      return out;
    }
  }
}

// Draws a new name when none exist or one time in five and stores it, so later calls return the
// same FDN and hit existing rows, nodes and board holders.
std::string Run::pickName() {
  if (m_names.empty() || m_in.ConsumeIntegralInRange(0, 4) == 0) {
    m_names.push_back(name());
    return m_names.back();
  }
  return m_names[m_in.ConsumeIntegralInRange<size_t>(0, m_names.size() - 1)];
}

// Keeps most values in the usual ranges with a branch for any value: list ids 0 to 15 so adds and
// removes collide, levels 1 to 4 or any char, restore flag 0 half the time, event flag and special
// status nonzero only one time in six.
AlmRecord_t Run::record() {
  AlmRecord_t r;
  r.lListId =
      m_in.ConsumeBool() ? m_in.ConsumeIntegralInRange<long>(0, 15) : m_in.ConsumeIntegral<long>();
  r.strNEFDN = pickName();
  // Half the time the object FDN sits under its NE FDN joined by the splitter; otherwise it is
  // unrelated to it.
  r.strFDN = m_in.ConsumeBool() ? r.strNEFDN + m_model.env.splitter + pickName() : pickName();
  r.strLinkFDN = m_in.ConsumeBool() ? "" : pickName();
  r.cLevel = m_in.ConsumeBool() ? static_cast<char>(m_in.ConsumeIntegralInRange(1, 4))
                                : m_in.ConsumeIntegral<char>();
  r.cConfirm = m_in.ConsumeIntegral<char>();
  r.cRestore = m_in.ConsumeBool() ? 0 : m_in.ConsumeIntegral<char>();
  r.cCategory = m_in.ConsumeIntegral<char>();
  r.lCsn = m_in.ConsumeIntegral<long>();
  r.lDevCsn = m_in.ConsumeIntegral<long>();
  r.lOperateTimes =
      m_in.ConsumeBool() ? m_in.ConsumeIntegralInRange<long>(0, 5) : m_in.ConsumeIntegral<long>();
  r.lAlarmEventFlag = m_in.ConsumeIntegralInRange(0, 5) == 0 ? m_in.ConsumeIntegral<long>() : 0;
  r.lSpecialAlmStatus = m_in.ConsumeIntegralInRange(0, 5) == 0 ? m_in.ConsumeIntegral<long>() : 0;
  return r;
}

// The splitter and level count go into env first, since record and name read env.splitter; the
// library singletons get the same values before any row is built.
void Run::setUp() {
  rtstat::soak::Env& env = m_model.env;
  env.hostLevels = m_in.ConsumeIntegralInRange(1, 8);
  // 'a' is also a component in name, so a component can itself contain the splitter.
  env.splitter = m_in.PickValueInArray({'.', '/', ':', 'a'});
  env.nodeLevels = ObjectStatNode::getLevelCount();
  env.now = m_clock.now();
  quilmfm::CRecStringMap::Instance()->setAlmLevelCount(env.hostLevels);
  quilmfm::CQuilmSettingOP::instance()->setFDNSplitter(env.splitter);

  quilmfm::CurAlmMgr* table = quilmfm::CurAlmMgr::instance("tbl_cur_alm");
  std::vector<AlmRecord_t> rows;
  const int n = m_in.ConsumeIntegralInRange(0, 12);
  for (int i = 0; i < n; ++i) rows.push_back(record());
  // The table and the model host receive the same start-up rows.
  table->setTable(rows);
  m_model.host.set(rows);

  if (m_in.ConsumeBool()) {
    // Ready-made link counts of any length.
    std::map<std::string, std::vector<long>> links;
    const int count = m_in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < count; ++i) {
      std::vector<long>& counts = links[pickName()];
      // Lengths run from 0 to 3*hostLevels+4, e.g. 0 to 10 with 2 levels, and counts from -3 to 3,
      // negatives included; a name drawn twice refills the same entry.
      counts.resize(m_in.ConsumeIntegralInRange<size_t>(0, 3 * env.hostLevels + 4));
      for (long& c : counts) c = m_in.ConsumeIntegralInRange<long>(-3, 3);
    }
    table->setLinkData(links);
    m_model.host.linkOverride = links;
  }
  // Chosen once per input; the lambda captures it by value and the model records it, so both apply
  // the same change to board lists.
  const auto hook = static_cast<rtstat::soak::BoardHook>(m_in.ConsumeIntegralInRange(0, 5));
  m_model.host.boardHook = hook;
  table->setBoardDataHook([hook](std::list<quilmfm::boardStatInfo_t>& boards) {
    rtstat::soak::applyBoardHook(hook, boards);
  });
}

void Run::play() {
  // Clears reference host state left by an earlier input; tearDown does it again at the end.
  quilmhost::resetReferenceHost();
  // Clock::current returns m_clock until play returns, so time and pauses move only when this run
  // moves them.
  quilmcommon::ScopedClock scoped(m_clock);
  // Every trace line is formatted, long names included.
  quilmcommon::TraceClient::Instance()->setSink(
      std::make_shared<rtstat::seeded::DiscardingTraceSink>());
  quilmcommon::TraceClient::Instance()->setThreshold(2);
  setUp();
  // A few ops may come before start-up.
  while (m_in.remaining_bytes() > 0) {
    step();
    // Runs after every step, including initialize and steps that did nothing.
    verify();
  }
  tearDown();
}

// Values 1 to 3 post, 4 to 11 are single ops, and 0 and 12 to 15 query once started; before
// start-up, op 0 or an op drawn with no bytes left initializes instead.
void Run::step() {
  const int op = m_in.ConsumeIntegralInRange(0, 15);
  if (!m_started && (op == 0 || m_in.remaining_bytes() == 0)) {
    m_op = "initialize";
    bool notify = false;
    const long rc = RealStatProcess::instance()->initialize();
    // Only the return codes are compared; the model's notify flag is not checked.
    require(rc == m_model.initialize(notify), "initialize result");
    m_started = true;
    return;
  }
  switch (op) {
    case 1:
    case 2:
    case 3:
      post();
      break;
    case 4: {
      m_op = "deleteMO";
      quilmfm::MODelInfo_t object;
      object.strFDN = pickName();
      RealStatProcess::instance()->processMessage(
          CountedRef<quilmFWMsg::Message>(std::make_shared<quilmfm::DeleteMOMessage>(object)));
      m_model.deleteMO(object.strFDN);
      break;
    }
    case 5: {
      m_op = "sessionClean";
      // Sessions stay in 0 to 3 so that clean, start and end often name the same session.
      const unsigned long session = m_in.ConsumeIntegralInRange<unsigned long>(0, 3);
      RealStatProcess::instance()->processMessage(
          CountedRef<quilmFWMsg::Message>(std::make_shared<quilmfm::SessionCleanMessage>(session)));
      m_model.sessionClean(session);
      break;
    }
    case 6: {
      m_op = "startBoard";
      const unsigned long session = m_in.ConsumeIntegralInRange<unsigned long>(0, 3);
      const std::string ne = pickName();
      std::list<std::string> boards;
      const int n = m_in.ConsumeIntegralInRange(0, 3);
      for (int i = 0; i < n; ++i) boards.push_back(pickName());
      m_boardNes.insert(ne);
      RealTimeStatisticTask::instance()->startBoardAlarmInfoStatistic(session, ne, boards);
      m_model.boards.start(m_model.env, m_model.host, session, ne, boards);
      break;
    }
    case 7: {
      m_op = "endBoard";
      const unsigned long session = m_in.ConsumeIntegralInRange<unsigned long>(0, 3);
      const std::string ne = pickName();
      RealTimeStatisticTask::instance()->endBoardAlarmInfoStatistic(session, ne);
      m_model.boards.end(session, ne);
      break;
    }
    case 8:
      if (m_started) {
        m_op = "refresh";
        RealStatProcess::instance()->refreshRTStatData();
        m_model.refresh();
        // A task the refresh created runs on its own: let it reach its first
        // pause before the next step.
        GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
        // With 0 as the count, any pause entered so far satisfies the wait, so it returns at once
        // if the thread already sleeps; it fails if the task has no threads left.
        require(m_clock.waitForPause(0, [task] { return task->thr_count() == 0; }),
                "publishing thread in its first pause");
      }
      break;
    case 9:
      // A release with no publishing thread would leave a token in the clock that lets a later
      // pause pass without a model cycle.
      if (m_model.task.exists) cycle();
      break;
    case 10: {
      m_op = "maxLevels";
      std::list<quilmfm::MOMaxLevel_t> levels;
      quilmfm::NERealStatistic::instance()->getMOMaxLevel(levels);
      // Only the sizes of the library and model lists are compared.
      const auto expected = m_model.ne.takeMaxLevels();
      require(levels.size() == expected.size(), "getMOMaxLevel size");
      const std::string oid = m_in.ConsumeBool() ? "" : pickName();
      quilmfm::NERealStatistic::instance()->resetMOMaxLevelChange(oid);
      m_model.ne.resetMaxLevel(oid);
      const std::string stamped = pickName();
      quilmfm::NERealStatistic::instance()->setStatNodeTimestamp(stamped);
      m_model.ne.stamp(m_model.env, stamped);
      break;
    }
    case 11: {
      m_op = "advance";
      const int seconds = m_in.ConsumeIntegralInRange(0, 100);
      // Clock and model time move together so their stamps stay comparable.
      m_clock.advance(seconds);
      m_model.env.now += seconds;
      break;
    }
    default:
      query();
      break;
  }
}

// The op code is half the time one of 1, 7, 9 or 16 and otherwise any unsigned; the serial is -1
// to 3 or any long.
void Run::post() {
  m_op = "post";
  const unsigned int opCode = m_in.ConsumeBool() ? m_in.PickValueInArray({1u, 7u, 9u, 16u})
                                                 : m_in.ConsumeIntegral<unsigned>();
  const long serial =
      m_in.ConsumeBool() ? m_in.ConsumeIntegralInRange<long>(-1, 3) : m_in.ConsumeIntegral<long>();
  std::vector<AlmRecord_t> records;
  const int n = m_in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < n; ++i) records.push_back(record());
  quilmfm::CurAlmMgr* table = quilmfm::CurAlmMgr::instance("tbl_cur_alm");
  // Half the time the table changes before the message: ops 7 and 9 remove rows by list id, others
  // add them, with the model host following.
  if (m_in.ConsumeBool()) {
    for (const AlmRecord_t& r : records) {
      if (opCode == 7 || opCode == 9) {
        table->removeAlarm(r.lListId);
        m_model.host.remove(r.lListId);
      } else {
        table->addAlarm(r);
        m_model.host.add(r);
      }
    }
  }
  quilmfm::AlmRecordList list;
  for (const AlmRecord_t& r : records) list.push_back(quilmfm::makeAlmRecord(r));
  // A default-built handle holds no record; the model is given only the real records, so the
  // comparison expects the library to act as if the handle were absent.
  if (m_in.ConsumeIntegralInRange(0, 9) == 0) list.emplace_back();  // an empty handle
  RealStatProcess::instance()->processMessage(CountedRef<quilmFWMsg::Message>(
      std::make_shared<quilmfm::FaultPostProcessMessage>(opCode, serial, list)));
  m_model.post(opCode, serial, records);
}

// Cases 0 to 2 fall through to the shared check of return code and status lists; cases 3 to 5 make
// their own checks and return.
void Run::query() {
  RealTimeStatisticTask* q = RealTimeStatisticTask::instance();
  std::list<NEStatus_t> lib;
  std::vector<NEStatus_t> model;
  long rc = 0, expected = 0;
  switch (m_in.ConsumeIntegralInRange(0, 5)) {
    case 0: {
      m_op = "getNEStatus";
      // Either 0 or any int32 value widened to long; both sides may rewrite their timestamp, which
      // must come back equal.
      long ts = m_in.ConsumeBool() ? 0 : m_in.ConsumeIntegral<int32_t>();
      long modelTs = ts;
      rc = q->getNEStatus(lib, ts);
      expected = m_model.getNEStatus(model, modelTs);
      require(ts == modelTs,
              "getNEStatus timestamp " + std::to_string(ts) + ", model " + std::to_string(modelTs));
      break;
    }
    case 1: {
      m_op = "getNEStatusbyfdn";
      const long type = m_in.ConsumeBool() ? m_in.ConsumeIntegralInRange<long>(0, 2)
                                           : m_in.ConsumeIntegral<long>();
      std::list<std::string> fdns;
      const int n = m_in.ConsumeIntegralInRange(0, 3);
      for (int i = 0; i < n; ++i) fdns.push_back(pickName());
      rc = q->getNEStatusbyfdn(type, fdns, lib);
      expected = m_model.getNEStatusbyfdn(type, fdns, model);
      break;
    }
    case 2: {
      m_op = "getNEStatusbyLikefdn";
      const std::string fdn = pickName();
      long ts = 0, modelTs = 0;
      rc = q->getNEStatusbyLikefdn(fdn, lib, ts);
      expected = m_model.getNEStatusbyLikefdn(fdn, model, modelTs);
      require(ts == modelTs, "getNEStatusbyLikefdn timestamp");
      break;
    }
    case 3: {
      m_op = "getNewNEStatus";
      rc = q->getNewNEStatus(lib);
      m_model.getNewNEStatus(model);
      expected = quilmfm::FM_OK;
      const std::string diff = rtstat::soak::firstDifference(
          rtstat::soak::statusTexts(lib, false), rtstat::soak::statusTexts(model, false));
      require(diff.empty(), diff);
      return;
    }
    case 4: {
      m_op = "getNEAlarmInfo";
      const std::string fdn = pickName();
      NEStatus_t a, b;
      rc = q->getNEAlarmInfo(fdn, a);
      expected = m_model.getNEAlarmInfo(fdn, b);
      // Status texts are compared only when both sides return FM_OK.
      require(rc == expected && (rc != quilmfm::FM_OK ||
                                 rtstat::soak::statusText(a) == rtstat::soak::statusText(b)),
              "getNEAlarmInfo");
      return;
    }
    default: {
      m_op = "getBoard";
      const std::string ne = pickName();
      std::list<quilmfm::FMBoardAlarmInfo> boards;
      std::vector<std::pair<std::string, long>> modelBoards;
      rc = q->getBoardAlarmInfoStatistic(ne, boards);
      expected = m_model.getBoard(ne, modelBoards);
      // Only the count of board entries is compared, not their content.
      require(rc == expected && boards.size() == modelBoards.size(), "getBoardAlarmInfoStatistic");
      return;
    }
  }
  require(rc == expected, m_op + " result " + std::to_string(rc));
  const std::string diff = rtstat::soak::firstDifference(rtstat::soak::statusTexts(lib, true),
                                                         rtstat::soak::statusTexts(model, true));
  require(diff.empty(), diff);
}

// Lets the publishing thread through one pause, waits until it enters a later one, then advances
// the model one cycle.
void Run::cycle() {
  m_op = "cycle";
  GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
  // The wait below needs a pause entered after this count with a thread asleep in it, so the
  // thread's whole pass is done before the model moves.
  const uint64_t entered = m_clock.pausesEntered();
  m_clock.releasePause();
  // Fails if the task's threads end instead of pausing again.
  require(m_clock.waitForPause(entered, [task] { return task->thr_count() == 0; }),
          "publishing thread back in its pause");
  m_model.cycle();
}

// Compares, in order, the status alarm map, the NE and link statistic nodes and each board holder,
// each rendered as text so that firstDifference can report the first entry that differs.
void Run::verify() {
  std::vector<std::string> a, b;
  for (const auto& e : RealStatProcess::instance()->statusAlarms())
    a.push_back(rtstat::soak::almText(e.second));
  for (const auto& e : m_model.alarms) b.push_back(rtstat::soak::almText(e.second));
  std::string diff = rtstat::soak::firstDifference(a, b);
  require(diff.empty(), "status map: " + diff);

  std::list<ObjectStatNode> nodes;
  long ts = LONG_MIN, modelTs = LONG_MIN;
  quilmfm::NERealStatistic::instance()->getAllNodes(nodes, ts);
  a.clear();
  b.clear();
  for (const ObjectStatNode& n : nodes) a.push_back(rtstat::soak::libNodeText(n));
  for (const rtstat::soak::Node& n : m_model.ne.all(m_model.env, modelTs))
    b.push_back(rtstat::soak::modelNodeText(n));
  diff = rtstat::soak::firstDifference(a, b);
  require(diff.empty(), "NE statistic: " + diff);

  nodes.clear();
  a.clear();
  b.clear();
  ts = modelTs = LONG_MIN;
  quilmfm::LinkRealStatistic::instance()->getAllNodes(nodes, ts);
  for (const ObjectStatNode& n : nodes) a.push_back(rtstat::soak::libNodeText(n));
  for (const rtstat::soak::Node& n : m_model.link.all(m_model.env, modelTs))
    b.push_back(rtstat::soak::modelNodeText(n));
  diff = rtstat::soak::firstDifference(a, b);
  require(diff.empty(), "link statistic: " + diff);

  for (const std::string& ne : m_boardNes) {
    nodes.clear();
    a.clear();
    b.clear();
    const long rc = quilmfm::BoardAlarmStatistic::instance()->getBoardAlarmInfoStatistic(ne, nodes);
    auto it = m_model.boards.holders.find(ne);
    // An NE must have a holder in the library exactly when the model has one; only then are its
    // boards compared.
    require((rc == quilmfm::FM_OK) == (it != m_model.boards.holders.end()),
            "board holder of " + ne);
    if (rc != quilmfm::FM_OK) continue;
    for (const ObjectStatNode& n : nodes) a.push_back(rtstat::soak::libNodeText(n));
    for (const rtstat::soak::Node& n : it->second.boards)
      b.push_back(rtstat::soak::modelNodeText(n));
    diff = rtstat::soak::firstDifference(a, b);
    require(diff.empty(), "boards of " + ne + ": " + diff);
  }
}

// Shuts the library down while the manual clock is still installed, since the ScopedClock in play
// outlives this call.
void Run::tearDown() {
  rtstat::seeded::shutDownLibrary(m_clock);
  quilmhost::resetReferenceHost();
}

}  // namespace

// Removes QUILM_ROOT once per process, before any input, so no input runs with it set.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::unsetenv("QUILM_ROOT");
  return 0;
}

// A new provider and Run per input, so nothing in Run carries over between inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Run run(in);
  run.play();
  return 0;
}

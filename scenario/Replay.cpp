/*
 * Replays checked scenario ops against the library's real-time statistics code in one process,
 * printing each result, published event, plugin call and trace as one JSON line through a Printer
 * that several threads share. The constructor resets the reference host, installs the virtual or
 * real clock and wires the trace client, event channel and plugin manager to the printer. run()
 * sends each op by name to the table, post, host, query, publishing, dump or lifecycle helpers.
 * The publishing task runs on its own thread: taskTouched() records that it may exist and settle()
 * waits on the clock for it, and shutdown() destroys it before stopping the library. The
 * destructor mutes the printer before that teardown.
 */
#include "scenario/Replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "event/GXFMNEStatusEvent.h"
#include "event/GXFMRealStatEvtSendTask.h"
#include "host/CurAlmMgr.h"
#include "host/EventBase.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "host/Messages.h"
#include "host/NEStatusSeq.h"
#include "host/ReferenceHost.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatLifecycle.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"
#include "scenario/Scenario.h"

namespace rtstat::scenario {

using nlohmann::json;
using nlohmann::ordered_json;
using quilmfm::GXFMRealStatEvtSendTask;
using quilmfm::RealStatProcess;
using quilmfm::RealTimeStatisticTask;

namespace {

// Name of the one alarm table instance; loadTable, linkData, runTable and post all look it up by
// this name, so they change the same table.
const char kTable[] = "tbl_cur_alm";
// The virtual clock's upper bound, in seconds.
constexpr int64_t kClockLimit = int64_t{1} << 62;

// Each element must be a string, or get() throws; the ops that use this were checked by parseLine
// first.
std::list<std::string> stringList(const json& v) {
  std::list<std::string> out;
  for (const json& s : v) out.push_back(s.get<std::string>());
  return out;
}

// Works like mkdir -p: each prefix that ends before a '/', then the whole path, is created. For
// "r/var/logs" that is "r", "r/var", "r/var/logs". A leading '/' gives an empty first prefix,
// which is skipped, and mkdir's result is not checked, so directories that already exist are
// passed over.
void makeDirectories(const std::string& path) {
  std::string partial;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (!partial.empty()) ::mkdir(partial.c_str(), 0755);
    }
    if (i < path.size()) partial += path[i];
  }
}

// Prints the library's trace lines (levels at or above the threshold).
class PrintingTraceSink : public quilmcommon::TraceSink {
 public:
  // Keeps a reference to the Replay's printer; the destructor detaches the sink from the trace
  // client before the printer goes.
  explicit PrintingTraceSink(Printer& printer) : m_printer(printer) {}
  // The module number is dropped; filtering by level is left to the threshold set on the trace
  // client.
  void write(int level, int /*module*/, const std::string& text) override {
    m_printer.print(ordered_json{{"out", "trace"}, {"level", level}, {"text", text}});
  }

 private:
  Printer& m_printer;
};

// The event as a receiver on the channel decodes it.
ordered_json eventJson(const quilmem::EventBase& received) {
  // Every event line has type and source; only the two types below get more fields, others print
  // as these three.
  ordered_json line{{"out", "event"},
                    {"type", received.getEventType()},
                    {"source", received.getSourceClass()}};
  // The typed views below are built over a copy of the received event.
  quilmem::EventBase copy(received);
  if (received.getEventType() == "fmNEStatusEvent") {
    quilmfm::GXFMNEStatusEvent event(copy);
    // A timestamp attribute of another type throws the mismatch; it prints as null instead of
    // losing the whole line.
    try {
      line["StatusTimeStamp"] = event.getStatusTimeStamp();
    } catch (const quilmem::EventAttributeTypeMismatch&) {
      line["StatusTimeStamp"] = nullptr;
    }
    const CORBA::Any infos = event.getNEStatusInfos();
    const quilmfm::NEStatusSeq* seq = nullptr;
    std::list<quilmfm::NEStatus_t> statuses;
    // When the Any does not hold an NEStatusSeq the extraction fails, statuses stays empty and the
    // line shows [].
    if (infos >>= seq) quilmfm::StatuSeqToNeStatusList(*seq, statuses);
    line["statuses"] = statusesJson(statuses);
  } else if (received.getEventType() == "fmOtherNotify") {
    quilmfm::CAlmInfoNotify notify(copy);
    line["operationId"] = notify.getoperationid();
    line["errorCode"] = notify.geterrorcode();
    line["sessionId"] = notify.getsessionid();
    line["addition"] = notify.getaddition();
  }
  return line;
}

}  // namespace

// Each cell is printed as a three-element array [lNum, status, level]; the casts print the char
// fields as numbers.
ordered_json statusJson(const quilmfm::NEStatus_t& s) {
  ordered_json cells = ordered_json::array();
  for (const quilmfm::AlmStatInfo_t& c : s.lstAlmStat) {
    cells.push_back({c.lNum, static_cast<int>(c.cStatus), static_cast<int>(c.cLevel)});
  }
  return ordered_json{{"type", s.lNodeType}, {"fdn", s.strFDN}, {"cells", cells}};
}

ordered_json statusesJson(const std::list<quilmfm::NEStatus_t>& list) {
  ordered_json out = ordered_json::array();
  for (const quilmfm::NEStatus_t& s : list) out.push_back(statusJson(s));
  return out;
}

// Returns "" on success, else the message to show. Any arg other than "--root" is taken as
// --trace: the value must be one digit from 2 to 5, so "3" sets 3 while "10" and "1" are refused.
std::string takeHostOption(const std::string& arg, const std::string& value, std::string& root,
                           int& traceLevel) {
  if (arg == "--root") {
    if (value.empty()) return "--root needs a directory";
    root = value;
  } else if (value.size() == 1 && value[0] >= '2' && value[0] <= '5') {
    traceLevel = value[0] - '0';
  } else {
    return "--trace takes a level from 2 to 5, got \"" + value + "\"";
  }
  return "";
}

// The mutex keeps lines from the trace, channel and plugin callbacks whole when they print from
// other threads; a muted printer drops lines.
void Printer::print(const ordered_json& line) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_muted) return;
  // A trace line cut to its buffer may end inside a UTF-8 sequence: such
  // bytes are printed as U+FFFD rather than failing the whole output.
  m_out << line.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
  // Flushed line by line, so a reader of the stream sees each line as soon as it is printed.
  m_out.flush();
}

void Printer::setMuted(bool muted) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_muted = muted;
}

Replay::Replay(const Options& options, std::ostream& out)
    : m_options(options), m_printer(out), m_clock(nullptr) {
  quilmhost::resetReferenceHost();
  // The scenario format's initial host values; resetReferenceHost() gives
  // every other one already. The shared init counter stands at 1: another
  // initialiser of the server has counted itself, so the library's start
  // brings it to 2 and sends the FMSTART notification.
  quilmfm::CFMServiceFlag::instance()->setInitCnt(1);
  // Installing no clock selects the real one (--live); otherwise the library waits on
  // m_manualClock, which this file moves only with advance() and releasePause().
  if (m_options.realClock) {
    quilmcommon::Clock::install(nullptr);
  } else {
    quilmcommon::Clock::install(&m_manualClock);
  }
  // Read after the install, so m_clock is whichever clock was just chosen.
  m_clock = &quilmcommon::Clock::current();

  quilmcommon::TraceClient* trace = quilmcommon::TraceClient::Instance();
  // Level 0 turns tracing off: no sink, and threshold 6, above any level --trace accepts.
  if (m_options.traceLevel > 0) {
    // A sink given in the options wins over printing; m_traceSink holds it for as long as the
    // Replay lives.
    m_traceSink =
        m_options.traceSink ? m_options.traceSink : std::make_shared<PrintingTraceSink>(m_printer);
    trace->setSink(m_traceSink);
    trace->setThreshold(m_options.traceLevel);
  } else {
    trace->setSink(nullptr);
    trace->setThreshold(6);
  }

  // QUILM_ROOT tells the library where its installation root is, and dump() reads it back;
  // var/logs is where dump() looks for the files.
  if (!m_options.root.empty()) {
    ::setenv("QUILM_ROOT", m_options.root.c_str(), 1);
    makeDirectories(m_options.root + "/var/logs");
  }

  if (!m_options.printPublished) return;
  // Both callbacks capture this; the destructor unsubscribes and clears them before the Replay
  // goes.
  m_channelSubscription = quilmem::EventChannel::instance()->subscribe(
      [this](const quilmem::EventBase& e) { m_printer.print(eventJson(e)); });
  quilmfm::PluginManager::Instance()->setSubscriber(
      [this](const std::list<quilmfm::NEStatus_t>& statuses) {
        m_printer.print(ordered_json{{"out", "plugin"}, {"statuses", statusesJson(statuses)}});
      });
}

Replay::~Replay() {
  // Muting first keeps the stop result and any trace of the teardown out of the output.
  m_printer.setMuted(true);
  // Stops the publishing task, and the library only if it was started; the clock is uninstalled
  // last, after the task has been destroyed.
  shutdown(false);
  quilmem::EventChannel::instance()->unsubscribe(m_channelSubscription);
  quilmfm::PluginManager::Instance()->setSubscriber(nullptr);
  quilmcommon::TraceClient::Instance()->setSink(nullptr);
  quilmcommon::Clock::install(nullptr);
}

void Replay::loadTable(std::vector<quilmfm::AlmRecord_t>&& alarms) {
  // Replaces the whole table with the given alarms, moved in.
  quilmfm::CurAlmMgr::instance(kTable)->setTable(std::move(alarms));
}

void Replay::print(const ordered_json& line) { m_printer.print(line); }

// Builds {"out":name,"result":code} and then copies extra's keys in their order; result("start",
// 0) prints {"out":"start","result":0}, and a key "out" or "result" in extra would overwrite those
// fields.
void Replay::result(const std::string& name, long code, ordered_json extra) {
  ordered_json line{{"out", name}, {"result", code}};
  for (auto it = extra.begin(); it != extra.end(); ++it) line[it.key()] = it.value();
  m_printer.print(line);
}

void Replay::run(CheckedOp&& op, long line) {
  // Ops other than post and table are played from their JSON; the CheckedOp path skips JSON
  // lookups for the alarm lines.
  if (op.kind == CheckedOp::OTHER) {
    run(op.op, line);
    return;
  }
  if (m_options.echo) {
    m_printer.print(ordered_json{{"out", "op"}, {"line", line}, {"op", op.name()}});
  }
  if (op.kind == CheckedOp::POST) {
    post(std::move(op));
  } else {
    runTable(std::move(op));
  }
}

void Replay::run(const json& op, long line) {
  // A post or table op that arrives as JSON is copied into a CheckedOp and replayed through the
  // other overload, which does the echo, so it is echoed once.
  const std::string name = op["op"].get<std::string>();
  if (name == "post" || name == "table") {
    run(toCheckedOp(json(op)), line);
    return;
  }
  // Ops that pause a feed are refused before anything is echoed or played.
  if (effectsOf(op).pausesSource) {
    // Served by the line's source (rtstatd's feed), never by the library.
    throw ScenarioError("op \"" + name + "\" pauses a feed; it cannot be played here");
  }
  if (m_options.echo) {
    m_printer.print(ordered_json{{"out", "op"}, {"line", line}, {"op", name}});
  }
  if (name == "host") {
    runHost(op);
  } else if (name == "linkData") {
    // Each key of "links" maps to its array of ids; the std::map orders the keys.
    std::map<std::string, std::vector<long>> links;
    for (auto it = op["links"].begin(); it != op["links"].end(); ++it) {
      links[it.key()] = it.value().get<std::vector<long>>();
    }
    quilmfm::CurAlmMgr::instance(kTable)->setLinkData(links);
  } else if (name == "start") {
    // m_started lets shutdown() know the library must be stopped; with sendTask the start may run
    // the publishing task, so it is settled before the result prints.
    const bool sendTask = op["sendTask"].get<bool>();
    const long rc = quilmfm::RealStatLifecycle::start(sendTask);
    m_started = true;
    if (sendTask) taskTouched();
    result("start", rc);
  } else if (name == "deleteMO") {
    // Only the FDN of the deleted object is set; other fields keep their defaults.
    quilmfm::MODelInfo_t object;
    object.strFDN = op["fdn"].get<std::string>();
    RealStatProcess::instance()->processMessage(CountedRef<quilmFWMsg::Message>(
        std::make_shared<quilmfm::DeleteMOMessage>(object)));
  } else if (name == "sessionClean") {
    RealStatProcess::instance()->processMessage(CountedRef<quilmFWMsg::Message>(
        std::make_shared<quilmfm::SessionCleanMessage>(op["session"].get<unsigned long>())));
  } else if (name == "message") {
    RealStatProcess::instance()->processMessage(CountedRef<quilmFWMsg::Message>(
        std::make_shared<quilmfm::OtherMessage>(op["type"].get<int>())));
  } else if (name == "refresh") {
    RealStatProcess::instance()->refreshRTStatData();
    taskTouched();  // the refresh creates the publishing task when none exists
  } else if (name == "refreshTime") {
    RealStatProcess::instance()->refreshRTStatDataTime();
  } else if (name == "dumpAlarms" || name == "dumpNodes") {
    dump(name);
  } else if (name == "stop") {
    stop();
  } else if (name == "cycle" || name == "setStatAllNE" || name == "startGetNeStatus" ||
             name == "finishGetNeStatus" || name == "setChangeOid2FdnFlag" ||
             name == "eventTimeStamp" || name == "advance" || name == "clock") {
    runPublishing(name, op);
  } else {
    runQuery(name, op);
  }
}

// The library writes its dumps below the installation root without a word
// when it cannot: the host says which file was written, or why none was.
void Replay::dump(const std::string& name) {
  // Whether a dump was written is judged by the file's size before and after: before is -1 when
  // there is no root or no file, so a new empty file (size 0) still counts as written.
  const bool alarms = name == "dumpAlarms";
  const std::string root = quilmfm::QuilmCommonUtils::quilmgetenv("QUILM_ROOT");
  const std::string path = root + "/var/logs/" + (alarms ? "statAlarms" : "rtstatInfo.log");
  struct stat st;
  const off_t before = !root.empty() && ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  if (alarms) {
    RealStatProcess::instance()->getStatAlms4Test();
  } else {
    quilmfm::NERealStatistic::instance()->getStatNodes4Test();
  }
  ordered_json line{{"out", name}, {"file", nullptr}};
  if (root.empty()) {
    line["error"] = "no installation root: give --root DIR or set QUILM_ROOT";
  } else if (::stat(path.c_str(), &st) == 0 && st.st_size > before) {
    line["file"] = path;
  } else {
    std::string why = "nothing was written";
    // The probe opens for append without O_CREAT, so a missing file reports ENOENT and an
    // unwritable one its permission error; if it opens, the report is "nothing was written".
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd >= 0) {
      ::close(fd);
    } else {
      why = std::strerror(errno);
    }
    line["error"] = "cannot write " + path + ": " + why;
  }
  m_printer.print(line);
}

// Each key is optional and applied in this order; "splitter" uses only the first character of its
// string.
void Replay::runHost(const json& op) {
  if (op.contains("levels")) {
    quilmfm::CRecStringMap::Instance()->setAlmLevelCount(op["levels"].get<long>());
  }
  if (op.contains("splitter")) {
    quilmfm::CQuilmSettingOP::instance()->setFDNSplitter(op["splitter"].get<std::string>()[0]);
  }
  if (op.contains("initCount")) {
    quilmfm::CFMServiceFlag::instance()->setInitCnt(op["initCount"].get<long>());
  }
  if (op.contains("pendingMessages")) {
    // Sets the library's count of pending FaultPostProcessMessage messages.
    quilmfm::CFMCounter::setTotalCount("FaultPostProcessMessage",
                                       op["pendingMessages"].get<long>());
  }
  if (op.contains("serviceStatus")) {
    quilmfm::CFMServiceFlag::instance()->setServiceStatus(op["serviceStatus"].get<long>());
  }
  if (op.contains("channelFails")) {
    quilmem::EventChannel::instance()->setSendFails(op["channelFails"].get<bool>());
  }
}

// Add copies each alarm into the table; remove goes by list id; anything not set or add is a
// remove.
void Replay::runTable(CheckedOp&& op) {
  quilmfm::CurAlmMgr* table = quilmfm::CurAlmMgr::instance(kTable);
  if (op.kind == CheckedOp::TABLE_SET) {
    table->setTable(std::move(op.alarms));
  } else if (op.kind == CheckedOp::TABLE_ADD) {
    for (const quilmfm::AlmRecord_t& a : op.alarms) table->addAlarm(a);
  } else {
    for (const long id : op.listIds) table->removeAlarm(id);
  }
}

void Replay::post(CheckedOp&& op) {
  // Moves the alarms into op.shared, the form the message takes.
  op.share();
  quilmfm::AlmRecordList& alarms = op.shared;
  // The table is changed before processMessage runs, so the library sees it with the alarms
  // already added or removed. The two delete opcodes remove by list id; every other opcode adds a
  // copy.
  if (op.table) {
    quilmfm::CurAlmMgr* table = quilmfm::CurAlmMgr::instance(kTable);
    const bool removes =
        op.opcode == quilmfm::OPCODE_DELETE_A || op.opcode == quilmfm::OPCODE_DELETE_B;
    for (const quilmfm::AlmRecordPtr& r : alarms) {
      if (removes) {
        table->removeAlarm(r->getListId());
      } else {
        table->addAlarm(*r);
      }
    }
  }
  auto message =
      std::make_shared<quilmfm::FaultPostProcessMessage>(op.opcode, op.serial, std::move(alarms));
  RealStatProcess::instance()->processMessage(CountedRef<quilmFWMsg::Message>(message));
  // Keeping the message in leftover hands its freeing, alarms included, to whoever owns the op.
  op.leftover = std::move(message);  // freed by the op's owner
}

void Replay::runQuery(const std::string& name, const json& op) {
  RealTimeStatisticTask* q = RealTimeStatisticTask::instance();
  std::list<quilmfm::NEStatus_t> statuses;
  if (name == "getNEStatus") {
    // The timestamp is passed in and the value the call leaves in it is what prints.
    long timestamp = op["timestamp"].get<long>();
    const long rc = q->getNEStatus(statuses, timestamp);
    result(name, rc, {{"timestamp", timestamp}, {"statuses", statusesJson(statuses)}});
  } else if (name == "getNEStatusbyfdn") {
    const long rc = q->getNEStatusbyfdn(op["nodeType"].get<long>(), stringList(op["fdns"]), statuses);
    result(name, rc, {{"statuses", statusesJson(statuses)}});
  } else if (name == "getNEStatusbyLikefdn") {
    long timestamp = 0;
    const long rc = q->getNEStatusbyLikefdn(op["fdn"].get<std::string>(), statuses, timestamp);
    result(name, rc, {{"timestamp", timestamp}, {"statuses", statusesJson(statuses)}});
  } else if (name == "getNewNEStatus") {
    const long rc = q->getNewNEStatus(statuses);
    result(name, rc, {{"statuses", statusesJson(statuses)}});
  } else if (name == "clearNewNodesSet") {
    q->clearNewNodesSet();
    result(name, quilmfm::FM_OK);
  } else if (name == "getNEAlarmInfo") {
    quilmfm::NEStatus_t status;
    const long rc = q->getNEAlarmInfo(op["fdn"].get<std::string>(), status);
    ordered_json extra = ordered_json::object();
    // The status is printed only when the call returns FM_OK.
    if (rc == quilmfm::FM_OK) extra["status"] = statusJson(status);
    result(name, rc, extra);
  } else if (name == "startBoard") {
    const std::list<std::string> boards = stringList(op["boards"]);
    q->startBoardAlarmInfoStatistic(op["session"].get<unsigned long>(),
                                    op["ne"].get<std::string>(), boards);
    result(name, quilmfm::FM_OK);
  } else if (name == "getBoard") {
    std::list<quilmfm::FMBoardAlarmInfo> boards;
    const long rc = q->getBoardAlarmInfoStatistic(op["ne"].get<std::string>(), boards);
    ordered_json list = ordered_json::array();
    for (const quilmfm::FMBoardAlarmInfo& b : boards) {
      list.push_back(ordered_json{{"oid", b.strOid}, {"maxLevel", b.lMaxLevel}});
    }
    result(name, rc, {{"boards", list}});
  } else if (name == "endBoard") {
    q->endBoardAlarmInfoStatistic(op["session"].get<unsigned long>(), op["ne"].get<std::string>());
    result(name, quilmfm::FM_OK);
  } else if (name == "getMOMaxLevel") {
    std::list<quilmfm::MOMaxLevel_t> levels;
    quilmfm::NERealStatistic::instance()->getMOMaxLevel(levels);
    ordered_json list = ordered_json::array();
    for (const quilmfm::MOMaxLevel_t& l : levels) {
      list.push_back(ordered_json{{"oid", l.strOid}, {"maxLevel", l.lMaxLevel}});
    }
    result(name, quilmfm::FM_OK, {{"levels", list}});
  } else if (name == "resetMOMaxLevelChange") {
    quilmfm::NERealStatistic::instance()->resetMOMaxLevelChange(op["oid"].get<std::string>());
    result(name, quilmfm::FM_OK);
  } else if (name == "setStatNodeTimestamp") {
    quilmfm::NERealStatistic::instance()->setStatNodeTimestamp(op["oid"].get<std::string>());
    result(name, quilmfm::FM_OK);
  }
}

void Replay::runPublishing(const std::string& name, const json& op) {
  if (name == "cycle") {
    cycle();
  } else if (name == "advance") {
    // advance needs the virtual clock; --live refuses it.
    if (m_options.realClock) {
      throw ScenarioError("op \"advance\" needs the virtual clock; it cannot be used with --live");
    }
    // Every pause and time-out adds to the virtual clock: it must stay far
    // from the end of 64-bit time.
    const int64_t seconds = op["seconds"].get<int64_t>();
    // Written as a subtraction so the check itself cannot overflow: with the clock at 2^62 - 10,
    // 10 seconds are allowed and reach the limit exactly, 11 are refused.
    if (seconds > kClockLimit - m_manualClock.now()) {
      throw ScenarioError("op \"advance\": the virtual clock may not pass " +
                          std::to_string(kClockLimit) + " s; it stands at " +
                          std::to_string(m_manualClock.now()));
    }
    m_manualClock.advance(seconds);
  } else if (name == "clock") {
    m_printer.print(ordered_json{{"out", "clock"}, {"now", m_clock->now()}});
  } else {
    GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
    // Marks the task as possibly existing and settles it before each of the calls below.
    taskTouched();
    if (name == "setStatAllNE") {
      task->setStatAllNE();
    } else if (name == "startGetNeStatus") {
      task->startGetNeStatus();
    } else if (name == "finishGetNeStatus") {
      task->finishGetNeStatus();
    } else if (name == "setChangeOid2FdnFlag") {
      std::list<std::string> fdns = stringList(op["fdns"]);
      task->setChangeOid2FdnFlag(fdns);
    } else if (name == "eventTimeStamp") {
      m_printer.print(
          ordered_json{{"out", "eventTimeStamp"}, {"value", task->getCurrentEvtTimeStamp()}});
    }
  }
}

void Replay::taskTouched() {
  m_taskMayExist = true;
  settle();
}

// Nothing to wait for when no task may exist; with the real clock it returns without waiting.
void Replay::settle() {
  if (!m_taskMayExist || m_options.realClock) return;
  GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
  // Waits through the clock with 0 as the pause count, returning early once the task's thread
  // count is 0.
  m_clock->waitForPause(0, [task] { return task->thr_count() == 0; });
}

// Plays one cycle of the publishing task. With the virtual clock: settle, note how many pauses
// were entered, release the current pause and wait for a later one or for the task's end. With the
// real clock it only waits, with 10000 passed to waitForPause as its limit.
void Replay::cycle() {
  if (!m_taskMayExist) return;
  GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
  auto ended = [task] { return task->thr_count() == 0; };
  if (ended()) return;
  if (m_options.realClock) {
    m_clock->waitForPause(m_clock->pausesEntered(), ended, 10000);
    return;
  }
  settle();
  if (ended()) return;
  const uint64_t entered = m_clock->pausesEntered();
  m_manualClock.releasePause();
  m_clock->waitForPause(entered, ended);
}

void Replay::stop() {
  shutdown(true);
}

// Stops the publishing task (letting its cycle in progress finish), then the
// library, as a server does at shutdown.
void Replay::shutdown(bool print) {
  // With the virtual clock the task is settled, and if its thread still runs it is asked to exit
  // and its pause released before destroy(). Clearing m_taskMayExist keeps a later call from
  // destroying it again.
  if (m_taskMayExist) {
    GXFMRealStatEvtSendTask* task = GXFMRealStatEvtSendTask::instance();
    if (!m_options.realClock) {
      settle();
      if (task->thr_count() > 0) {
        // Ask for the stop first, so that the released pause is the last one.
        task->ExitThread();
        m_manualClock.releasePause();
      }
    }
    GXFMRealStatEvtSendTask::destroy();
    m_taskMayExist = false;
  }
  // A stop op always stops the library and prints its result; the destructor's call stops it only
  // if started. After a stop op, the destructor's call returns here.
  if (!print && !m_started) return;
  const long rc = quilmfm::RealStatLifecycle::stop();
  m_started = false;
  if (print) result("stop", rc);
}

}  // namespace rtstat::scenario

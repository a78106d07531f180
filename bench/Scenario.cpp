/*
 * Drives the library and the Kernel over the same generated workload so that their times and
 * counts can be compared. resetLibrary tears down the library's singletons and the reference host.
 * BoardScenario calls it on construction and Scenario in startLibrary, and both call it on
 * destruction, so two live scenarios share one library state. Scenario loads the workload table
 * into the host, starts each side from that table, runs storm lists through each side, and
 * compareCounts checks the library's full query against the kernel's positive counts.
 * BoardScenario times rounds of one NE's board alarms while boards are watched.
 */
#include "bench/Scenario.h"

#include <malloc.h>

#include <map>

#include "board/BoardAlarmStatistic.h"
#include "host/CurAlmMgr.h"
#include "host/ReferenceHost.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"

namespace rtstat_bench {

using quilmfm::CurAlmMgr;
using quilmfm::RealStatProcess;
using quilmfm::RealTimeStatisticTask;

// Bytes that malloc has handed out: in-use ordinary chunks plus mmapped blocks, from glibc's
// mallinfo2. Free chunks that the allocator keeps are not counted.
size_t heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

size_t fdnStringBytes(size_t length) {
  // libstdc++ keeps up to 15 characters inside the object; a longer text
  // takes one malloc chunk of length + 1 bytes (8 bytes of header, 16-byte
  // granules, 32 bytes at least).
  constexpr size_t inlineChars = 15;
  size_t bytes = sizeof(std::string);
  if (length > inlineChars) {
    // Adding 15 and clearing the low four bits rounds up to a multiple of 16: 40 characters give
    // 40 + 1 + 8 = 49, then 64, so 32 + 64 = 96 bytes in all with libstdc++'s 32-byte string
    // object.
    const size_t chunk = (length + 1 + 8 + 15) & ~static_cast<size_t>(15);
    bytes += chunk < 32 ? 32 : chunk;
  }
  return bytes;
}

// finalize runs on the existing instance before Destroy drops it; then the query task and the
// reference host are reset, so the next start-up finds no alarms or statistics.
void resetLibrary() {
  RealStatProcess::instance()->finalize();  // board, link and NE statistics
  RealStatProcess::Destroy();
  RealTimeStatisticTask::destroy();
  quilmhost::resetReferenceHost();
}

BoardScenario::BoardScenario(int boards, long records, int batch) : m_batch(batch) {
  // With no alarms in params, the alarms come from boardNe alone; they are added to the table
  // before start-up, so start-up counts them.
  resetLibrary();
  WorkloadParams params;
  params.nodes = 1000;
  params.alarms = 0;
  m_workload = Workload(params).boardNe(boards, records);
  CurAlmMgr* table = CurAlmMgr::instance("tbl_cur_alm");
  for (const quilmfm::AlmRecord_t& r : m_workload.alarms) {
    table->addAlarm(r);
  }
  RealStatProcess::instance()->initialize();
}

BoardScenario::~BoardScenario() { resetLibrary(); }

// Watches the first `boards` entries of the workload's board list on its NE, under id 1; boards
// must not exceed the list's size, since the iterator is not checked.
void BoardScenario::watch(int boards) {
  const std::list<std::string> watched(m_workload.boards.begin(),
                                       m_workload.boards.begin() + boards);
  quilmfm::BoardAlarmStatistic::instance()->startBoardAlarmInfoStatistic(1, m_workload.neFdn,
                                                                         watched);
}

void BoardScenario::unwatch() {
  quilmfm::BoardAlarmStatistic::instance()->endBoardAlarmInfoStatistic(1, m_workload.neFdn);
}

double BoardScenario::round() {
  std::vector<CountedRef<quilmFWMsg::Message>> lists;
  // Each round sends every alarm twice, first under op code 3 and then under 7, and lOperateTimes
  // rises with each send: round 0 gives 1 and 2, round 1 gives 3 and 4.
  for (unsigned int opCode : {3u, 7u}) {
    quilmfm::AlmRecordList part;
    // r is a copy, so the workload's alarms keep their original operate times.
    for (quilmfm::AlmRecord_t r : m_workload.alarms) {
      r.lOperateTimes = 2 * m_round + (opCode == 7 ? 2 : 1);
      part.push_back(quilmfm::makeAlmRecord(r));
      if (static_cast<int>(part.size()) == m_batch) {
        lists.emplace_back(std::make_shared<quilmfm::FaultPostProcessMessage>(opCode, 1, part));
        part.clear();
      }
    }
    // The remainder goes out as a shorter last list: 10 alarms in batches of 4 give lists of 4, 4
    // and 2 per op code.
    if (!part.empty()) {
      lists.emplace_back(std::make_shared<quilmfm::FaultPostProcessMessage>(opCode, 1, part));
    }
  }
  ++m_round;
  RealStatProcess* process = RealStatProcess::instance();
  // Only processing is timed; building the messages is not.
  return timed([&] {
    for (const auto& m : lists) {
      process->processMessage(m);
    }
  });
}

Scenario::Scenario(const WorkloadParams& params) : m_workload(params) {}

Scenario::~Scenario() { resetLibrary(); }

double Scenario::startLibrary() {
  resetLibrary();
  // The table is replaced before the timed part, so only the library's start-up is timed.
  CurAlmMgr::instance("tbl_cur_alm")->setTable(m_workload.table());
  return timed([] { RealStatProcess::instance()->initialize(); });
}

double Scenario::startKernel() {
  // The old kernel is freed before the new one is made, so the two never hold memory at once.
  m_kernel.reset();
  m_kernel = std::make_unique<Kernel>();
  // The kernel reads the same table through the same host call.
  struct Loader : quilmfm::AlarmVisitor {
    explicit Loader(Kernel& k) : kernel(k) {}
    bool visit(const quilmfm::AlmRecord_t& record) override {
      kernel.load(record);
      return true;
    }
    Kernel& kernel;
  } loader(*m_kernel);
  // Only the visit is timed; each record the host returns goes through load, and returning true
  // keeps the visit going.
  return timed([&] { CurAlmMgr::instance("tbl_cur_alm")->visitAlarmList(&loader); });
}

std::vector<StormList> Scenario::storm(StormKind kind, long records, int batch) {
  std::vector<quilmfm::AlmRecord_t> fresh;
  // Alarms that the storm creates are added to the host's table before any list runs.
  std::vector<StormList> lists = m_workload.storm(kind, records, batch, fresh);
  CurAlmMgr* table = CurAlmMgr::instance("tbl_cur_alm");
  for (const quilmfm::AlmRecord_t& r : fresh) {
    table->addAlarm(r);
  }
  return lists;
}

std::vector<StormList> Scenario::touchAll(int batch) {
  std::vector<quilmfm::AlmRecord_t> fresh;
  std::vector<StormList> lists = m_workload.touchAll(batch, fresh);
  CurAlmMgr* table = CurAlmMgr::instance("tbl_cur_alm");
  for (const quilmfm::AlmRecord_t& r : fresh) {
    table->addAlarm(r);
  }
  return lists;
}

double Scenario::runLibrary(const std::vector<StormList>& lists) {
  RealStatProcess* process = RealStatProcess::instance();
  return timed([&] {
    for (const StormList& list : lists) {
      process->processMessage(list.message);
    }
  });
}

// Like runLibrary, only the loop over ready lists is timed; the kernel gets the op code and the
// records, the library the prepared message.
double Scenario::runKernel(const std::vector<StormList>& lists) {
  Kernel& kernel = *m_kernel;
  return timed([&] {
    for (const StormList& list : lists) {
      kernel.apply(list.opCode, list.records);
    }
  });
}

std::string Scenario::compareCounts() {
  std::list<quilmfm::NEStatus_t> statuses;
  long timestamp = 0;
  RealTimeStatisticTask::instance()->getNEStatus(statuses, timestamp);
  std::map<std::string, std::array<long, Kernel::CELLS>> tree;
  std::map<std::string, std::array<long, Kernel::CELLS>> links;
  for (const quilmfm::NEStatus_t& s : statuses) {
    // Link nodes and tree nodes go into separate maps keyed by FDN; std::map keeps them sorted
    // like positive(), so the two sides can be walked in step.
    auto& cells = (s.lNodeType == RealTimeStatisticTask::LINK_NODE_TYPE ? links : tree)[s.strFDN];
    for (const quilmfm::AlmStatInfo_t& info : s.lstAlmStat) {
      // Maps status and level to a cell: (status - 1) × LEVELS + (level - 1), so status 2 and
      // level 3 give 4 + 2 = 6.
      const int cell = (info.cStatus - 1) * Kernel::LEVELS + (info.cLevel - 1);
      // A status outside 1..3 or a level outside 1..LEVELS ends the check with an error that names
      // the node.
      if (cell < 0 || cell >= Kernel::CELLS) {
        return "cell out of range on " + s.strFDN;
      }
      cells[static_cast<size_t>(cell)] = info.lNum;
    }
  }
  // Compares the node counts first, then walks both maps in order and reports the first FDN whose
  // name or cells differ; an empty string means equal.
  const auto diff = [](const auto& mine, const auto& floor, const char* what) -> std::string {
    if (mine.size() != floor.size()) {
      return std::string(what) + ": " + std::to_string(mine.size()) + " nodes with alarms, kernel " +
             std::to_string(floor.size());
    }
    for (auto a = mine.begin(), b = floor.begin(); a != mine.end(); ++a, ++b) {
      if (a->first != b->first || a->second != b->second) {
        return std::string(what) + ": counts differ at " + a->first;
      }
    }
    return {};
  };
  std::string d = diff(tree, m_kernel->positive(false), "NE tree");
  // Links are compared only when the trees matched, so only the first difference found is
  // reported.
  return d.empty() ? diff(links, m_kernel->positive(true), "links") : d;
}

}  // namespace rtstat_bench

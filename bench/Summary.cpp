#include "bench/Summary.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "bench/AuditBench.h"
#include "bench/EncodeBench.h"
#include "bench/HttpBench.h"
#include "bench/PgStoreBench.h"
#include "bench/RestartBench.h"
#include "bench/Scenario.h"
#include "bench/StoreBench.h"
#include "host/NEStatusSeq.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"

namespace rtstat_bench {

using quilmfm::NEStatus_t;
using quilmfm::RealTimeStatisticTask;

namespace {

struct Measures {
  long nodes = 0;
  long alarms = 0;
  double updateNs = 0;
  double kernelUpdateNs = 0;
  double startupS = 0;
  double kernelStartupS = 0;
  double collectMs = 0;
  double kernelCollectMs = 0;
  size_t collected = 0;
  double fullQueryMs = 0;
  double kernelFullQueryMs = 0;
  double bytesPerNode = 0;
  double bytesPerAlarm = 0;
  LiveFigures live;
  ScrapeFigures scrape;
  AuditFigures audit;
  bool countsEqual = true;
};

void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The changed nodes of both sides are dropped, as the send task would have
// collected them since the last storm.
void drain(Scenario& sc) {
  RealTimeStatisticTask::instance()->clearNewNodesSet();
  sc.kernel().collect();
}

// Runs the library's and the kernel's side of a figure, the library first on
// even turns, so that neither always meets the allocator and the caches as
// the other left them. Outputs are freed by the caller, after both.
template <class Library, class KernelSide>
void inTurn(int turn, Library library, KernelSide kernel) {
  if (turn % 2 == 0) {
    library();
    kernel();
  } else {
    kernel();
    library();
  }
}

// One storm through both sides, in alternating order so that neither always
// meets cold records; per-record nanoseconds of each.
void stormBoth(Scenario& sc, StormKind kind, long records, int batch, int turn, double& libNs,
               double& kernelNs) {
  drain(sc);
  const std::vector<StormList> lists = sc.storm(kind, records, batch);
  double lib = 0;
  double kernel = 0;
  if (turn % 2 == 0) {
    lib = Scenario::runLibrary(lists);
    kernel = sc.runKernel(lists);
  } else {
    kernel = sc.runKernel(lists);
    lib = Scenario::runLibrary(lists);
  }
  libNs = lib * 1e9 / static_cast<double>(records);
  kernelNs = kernel * 1e9 / static_cast<double>(records);
}

// Memory of the NE tree and of the alarm status map, measured as the heap
// they give back when freed; the FDN strings they hold are taken out. Ends
// the library's life in this scenario.
void measureMemory(Measures& m) {
  RealTimeStatisticTask::instance()->clearNewNodesSet();
  size_t nodes = 0;
  size_t nodeFdn = 0;
  {
    std::list<quilmfm::ObjectStatNode> copies;
    long timestamp = 0;
    quilmfm::NERealStatistic::instance()->getAllNodes(copies, timestamp);
    for (const quilmfm::ObjectStatNode& node : copies) {
      ++nodes;
      // One copy of each node's FDN; a second copy (a map key) is overhead.
      nodeFdn += fdnStringBytes(node._oid.size());
    }
  }
  size_t alarms = 0;
  size_t alarmFdn = 0;
  {
    const std::map<long, quilmfm::StatusAlm_t> copy =
        quilmfm::RealStatProcess::instance()->statusAlarms();
    for (const auto& entry : copy) {
      ++alarms;
      alarmFdn += fdnStringBytes(entry.second.strNEFDN.size()) +
                  fdnStringBytes(entry.second.strFDN.size()) +
                  fdnStringBytes(entry.second.strLinkFDN.size());
    }
  }
  const size_t h0 = heapInUse();
  quilmfm::NERealStatistic::instance()->clearStatData();
  const size_t h1 = heapInUse();
  quilmfm::RealStatProcess::Destroy();
  const size_t h2 = heapInUse();
  const double tree = static_cast<double>(h0 - h1);
  const double map = static_cast<double>(h1 - h2);
  m.bytesPerNode = (tree - static_cast<double>(nodeFdn)) / static_cast<double>(nodes);
  m.bytesPerAlarm = (map - static_cast<double>(alarmFdn)) / static_cast<double>(alarms);
  note("memory: NE tree %.0f bytes for %zu nodes (%.1f per node, %.1f of it FDN strings); "
       "status map %.0f bytes for %zu alarms (%.1f per alarm, %.1f of it FDN strings)",
       tree, nodes, tree / static_cast<double>(nodes),
       static_cast<double>(nodeFdn) / static_cast<double>(nodes), map, alarms,
       map / static_cast<double>(alarms),
       static_cast<double>(alarmFdn) / static_cast<double>(alarms));
}

// What a size measures.
enum class Scope {
  Full,     // every figure of the library and the kernel
  Updates,  // start-up, then the mixed storms through the library and the kernel
};

Measures measure(const SummaryOptions& o, long nodes, Scope scope) {
  const bool full = scope == Scope::Full;
  Measures m;
  WorkloadParams params;
  params.nodes = nodes;
  params.alarms = o.alarms;
  params.seed = o.seed;
  Scenario* scp = nullptr;
  const double genS = timed([&] { scp = new Scenario(params); });
  std::unique_ptr<Scenario> owner(scp);
  Scenario& sc = *scp;
  note("workload: %ld nodes (%zu NEs, %zu leaves), %ld alarms, %zu links; generated in %.2f s",
       nodes, sc.workload().neCount(), sc.workload().leafCount(), o.alarms,
       sc.workload().linkCount(), genS);
  m.nodes = nodes;
  m.alarms = o.alarms;

  // The other sizes time the updates only: one start of each side.
  const int starts = full ? o.startRepeat : 1;
  m.startupS = 1e300;
  for (int i = 0; i < starts; ++i) {
    const double s = sc.startLibrary();
    note("  library start-up: %.3f s", s);
    m.startupS = std::min(m.startupS, s);
  }
  m.kernelStartupS = 1e300;
  for (int i = 0; i < starts; ++i) {
    const double s = sc.startKernel();
    note("  kernel start-up: %.3f s (%zu nodes)", s, sc.kernel().nodes());
    m.kernelStartupS = std::min(m.kernelStartupS, s);
  }

  RealTimeStatisticTask* task = RealTimeStatisticTask::instance();
  if (full) {
    // Right after start-up every node is recorded as changed.
    m.collectMs = 1e300;
    m.kernelCollectMs = 1e300;
    std::list<NEStatus_t> collected;  // the last collection, for the live stack's figures
    for (int r = 0; r < o.repeat; ++r) {
      if (r > 0) {
        const std::vector<StormList> touch = sc.touchAll(o.batch);
        Scenario::runLibrary(touch);
        sc.runKernel(touch);
      }
      std::list<NEStatus_t> out;
      std::list<NEStatus_t> floor;
      double s = 0;
      double k = 0;
      inTurn(r, [&] { s = timed([&] { task->getNewNEStatus(out); }); },
             [&] { k = timed([&] { sc.kernel().collect(floor); }); });
      m.collected = out.size();
      note("  collection of %zu changed nodes: %.1f ms (kernel, %zu statuses: %.1f ms)",
           out.size(), s * 1e3, floor.size(), k * 1e3);
      m.collectMs = std::min(m.collectMs, s * 1e3);
      m.kernelCollectMs = std::min(m.kernelCollectMs, k * 1e3);
      if (r + 1 == o.repeat) {
        collected.swap(out);
      }
    }
    m.live = measureLive(collected, o.repeat);
    if (m.live.measured) {
      note("  the collection of %zu changed nodes as rtstatd pushes it: %.1f ms; "
           "applied to a watch's view: %.0f ns per status",
           collected.size(), m.live.encodeMs, m.live.applyNs);
      if (!m.live.carried) {
        m.countsEqual = false;
        note("  the pushed event does not decode to the %zu statuses", collected.size());
      }
    }
    collected.clear();
    m.fullQueryMs = 1e300;
    m.kernelFullQueryMs = 1e300;
    std::list<NEStatus_t> statuses;
    for (int r = 0; r < o.repeat; ++r) {
      std::list<NEStatus_t> out;
      std::list<NEStatus_t> floor;
      double s = 0;
      double k = 0;
      long timestamp = 0;
      inTurn(r, [&] { s = timed([&] { task->getNEStatus(out, timestamp); }); },
             [&] { k = timed([&] { sc.kernel().query(floor); }); });
      note("  full query, %zu statuses: %.1f ms (kernel, %zu statuses: %.1f ms)", out.size(),
           s * 1e3, floor.size(), k * 1e3);
      m.fullQueryMs = std::min(m.fullQueryMs, s * 1e3);
      m.kernelFullQueryMs = std::min(m.kernelFullQueryMs, k * 1e3);
      statuses.swap(out);
    }
    m.scrape = measureScrape(statuses, o.repeat);
    if (m.scrape.measured) {
      note("  alarm gauges: a full refresh of %zu statuses applied in %.1f ms; /metrics rendered "
           "in %.3f ms (%zu bytes)",
           statuses.size(), m.scrape.applyMs, m.scrape.renderMs, m.scrape.bytes);
    }
    quilmfm::NEStatusSeq seq;
    const double seqS = timed([&] { quilmfm::NeStatusListToStatuSeq(statuses, seq); });
    CORBA::Any any;
    const double anyS = timed([&] { any <<= seq; });
    note("  conversion of %zu statuses: NEStatusSeq %.1f ms, CORBA::Any %.1f ms",
         statuses.size(), seqS * 1e3, anyS * 1e3);

    // Enough paced lists to outlast an audit of a million alarms.
    m.audit = measureAudit(sc, std::min(o.repeat, 3), std::max(o.storm * 5, 1000L), o.batch);
    if (m.audit.drift != 0) {
      m.countsEqual = false;
      note("  the audits of a clean feed found %zu drifted nodes", m.audit.drift);
    }
  }

  m.updateNs = 1e300;
  m.kernelUpdateNs = 1e300;
  for (int r = 0; r < o.repeat; ++r) {
    double lib = 0;
    double kernel = 0;
    stormBoth(sc, StormKind::Mixed, o.storm, o.batch, r, lib, kernel);
    note("  mixed storm of %ld records in lists of %d: library %.0f ns, kernel %.0f ns per record",
         o.storm, o.batch, lib, kernel);
    m.updateNs = std::min(m.updateNs, lib);
    m.kernelUpdateNs = std::min(m.kernelUpdateNs, kernel);
  }
  if (full) {
    const char* names[] = {"new", "changed", "deleted"};
    const StormKind kinds[] = {StormKind::New, StormKind::Change, StormKind::Delete};
    for (int k = 0; k < 3; ++k) {
      double lib = 0;
      double kernel = 0;
      stormBoth(sc, kinds[k], o.storm / 3, o.batch, k, lib, kernel);
      note("  %s alarms, %ld records: library %.0f ns, kernel %.0f ns per record", names[k],
           o.storm / 3, lib, kernel);
    }
  }
  const std::string diff = sc.compareCounts();
  m.countsEqual = diff.empty();
  note("  counts %s", diff.empty() ? "equal to the kernel's" : diff.c_str());
  if (full) {
    measureMemory(m);
  }
  const double freeS = timed([&] { owner.reset(); });
  note("  scenario freed in %.2f s", freeS);
  return m;
}

// Alarm changes on the ports of an NE with o.boards boards: nanoseconds per
// record while one session watches every board and while nobody watches,
// best of o.repeat rounds each, the two kinds of round taken in turn.
void measureBoards(const SummaryOptions& o, double& watchedNs, double& unwatchedNs) {
  BoardScenario sc(static_cast<int>(o.boards), o.boardRecords, o.batch);
  sc.round();  // warms the host's table and the allocator
  watchedNs = 1e300;
  unwatchedNs = 1e300;
  const double records = static_cast<double>(sc.recordsPerRound());
  for (int r = 0; r < o.repeat; ++r) {
    const double none = sc.round() * 1e9 / records;
    sc.watch(static_cast<int>(o.boards));
    const double watched = sc.round() * 1e9 / records;
    sc.unwatch();
    note("  board path, %ld boards, %.0f records: %.0f ns per record watched, %.0f ns unwatched",
         o.boards, records, watched, none);
    watchedNs = std::min(watchedNs, watched);
    unwatchedNs = std::min(unwatchedNs, none);
  }
}

// The summary object, one key after another in the order they are added.
class JsonObject {
 public:
  void add(const char* key, const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof(text), format, value);
    m_text += m_text.empty() ? "{" : ",";
    m_text += '"';
    m_text += key;
    m_text += "\":";
    m_text += text;
  }
  std::string text() const { return m_text + "}"; }

 private:
  std::string m_text;
};

}  // namespace

int runSummary(const SummaryOptions& o) {
  const Measures main = measure(o, o.nodes, Scope::Full);
  note("board path:");
  double boardWatchedNs = 0;
  double boardUnwatchedNs = 0;
  measureBoards(o, boardWatchedNs, boardUnwatchedNs);
  const Measures small = measure(o, o.smallNodes, Scope::Updates);
  const Measures large = measure(o, o.largeNodes, Scope::Updates);

  JsonObject json;
  json.add("nodes", "%.0f", static_cast<double>(main.nodes));
  json.add("alarms", "%.0f", static_cast<double>(main.alarms));
  json.add("update_ns", "%.0f", main.updateNs);
  json.add("kernel_update_ns", "%.0f", main.kernelUpdateNs);
  json.add("update_ratio", "%.2f", main.updateNs / main.kernelUpdateNs);
  json.add("startup_s", "%.3f", main.startupS);
  json.add("kernel_startup_s", "%.3f", main.kernelStartupS);
  json.add("startup_ratio", "%.2f", main.startupS / main.kernelStartupS);
  json.add("collect_ms", "%.1f", main.collectMs);
  json.add("full_query_ms", "%.1f", main.fullQueryMs);
  json.add("bytes_per_node", "%.0f", main.bytesPerNode);
  json.add("bytes_per_alarm", "%.0f", main.bytesPerAlarm);
  json.add("update_ns_10k", "%.0f", small.updateNs);
  json.add("update_ns_1m", "%.0f", large.updateNs);
  // Growth with size judged against the kernel's own growth: memory behind
  // the lookups slows both down as the tree grows.
  json.add("kernel_update_ns_10k", "%.0f", small.kernelUpdateNs);
  json.add("kernel_update_ns_1m", "%.0f", large.kernelUpdateNs);
  json.add("scaling_vs_kernel", "%.2f",
           (large.updateNs / small.updateNs) / (large.kernelUpdateNs / small.kernelUpdateNs));
  json.add("kernel_collect_ms", "%.1f", main.kernelCollectMs);
  json.add("collect_ratio", "%.2f", main.collectMs / main.kernelCollectMs);
  json.add("kernel_full_query_ms", "%.1f", main.kernelFullQueryMs);
  json.add("full_query_ratio", "%.2f", main.fullQueryMs / main.kernelFullQueryMs);
  json.add("audit_ms", "%.0f", main.audit.auditMs);
  json.add("audit_feed_wait_ms", "%.2f", main.audit.auditFeedWaitMs);
  json.add("full_query_feed_wait_ms", "%.2f", main.audit.fullQueryFeedWaitMs);
  json.add("audit_hold_ms", "%.2f", main.audit.holdMs);
  json.add("board_watch_ratio", "%.2f", boardWatchedNs / boardUnwatchedNs);

  // ---- Keys measured outside the statistics library ----
  //   encode_ms, encode_ratio   a collection turned into the pushed event
  //                             (encode_ratio is encode_ms over
  //                             kernel_collect_ms)
  //   watch_apply_ns            per status applied to a watch's view
  //   store_update_ratio        the SQLite store, feed lines posted 1,000
  //                             together, handed over as they come
  //                             (bench/StoreBench.*)
  //   store_post_ratio          the same, each post waited for
  //   store_single_ratio        each line posted alone, waited for
  //   scrape_ms                 one /metrics render with the alarm gauges of
  //                             the main workload (bench/HttpBench.*)
  //   http_feed_ratio           per alarm record, POST /api/v1/feed over the
  //                             feed file (bench/HttpBench.*)
  if (main.live.measured) {
    json.add("encode_ms", "%.1f", main.live.encodeMs);
    json.add("encode_ratio", "%.2f", main.live.encodeMs / main.kernelCollectMs);
    json.add("watch_apply_ns", "%.0f", main.live.applyNs);
  }
  StoreBenchOptions store;
  store.tableAlarms = o.alarms / 10;
  store.records = o.storm;
  store.batchedRecords = o.storm * 5 / 2;
  store.batch = o.batch;
  store.repeat = std::min(o.repeat, 3);
  const StoreFigures storeFigures = measureStoreUpdates(store);
  if (storeFigures.measured) {
    const StoreCost& h = storeFigures.handedOver;
    const StoreCost& w = storeFigures.waited;
    const StoreCost& s = storeFigures.single;
    note("store, ns per record with it / without: posts of %d lines handed over %.0f / %.0f, "
         "each waited for %.0f / %.0f; posts of one line %.0f / %.0f",
         store.linesPerBatch, h.storeNs, h.plainNs, w.storeNs, w.plainNs, s.storeNs, s.plainNs);
    json.add("store_update_ratio", "%.2f", h.ratio);
    json.add("store_post_ratio", "%.2f", w.ratio);
    json.add("store_single_ratio", "%.2f", s.ratio);
  }
  // pg_store_line_us, sqlite_store_line_us: one feed line (a list of
  // `batch` records, one transaction) committed and played with each store,
  // PostgreSQL on a local server the benchmark starts (bench/PgStoreBench.*)
  const PgStoreFigures pgFigures =
      measurePgStore(store.tableAlarms, std::max(1L, std::min(store.records / store.batch, 400L)),
                     store.batch, store.repeat);
  if (pgFigures.measured) {
    note("stores: %.0f us per feed line of %d records with PostgreSQL, %.0f us with SQLite",
         pgFigures.pgUs, store.batch, pgFigures.sqliteUs);
    json.add("pg_store_line_us", "%.0f", pgFigures.pgUs);
    json.add("sqlite_store_line_us", "%.0f", pgFigures.sqliteUs);
  } else {
    note("PostgreSQL store: not measured (%s)", pgFigures.skipped.c_str());
  }
  if (main.scrape.measured) json.add("scrape_ms", "%.3f", main.scrape.renderMs);
  HttpFeedOptions httpFeed;
  static_cast<StoreBenchOptions&>(httpFeed) = store;
  httpFeed.repeat = o.repeat;
  const HttpFeedFigures httpFigures = measureHttpFeed(httpFeed);
  if (httpFigures.measured) {
    note("http feed: %.0f ns per record through POST /api/v1/feed, %.0f ns through the feed file",
         httpFigures.httpNs, httpFigures.fileNs);
    json.add("http_feed_ratio", "%.2f", httpFigures.ratio);
  }
  // ---- end of keys measured outside the library ----

  // ---- store_restart_s, store_restart_ratio: rtstatd restarted on a store
  //      that holds the main workload's table, from its spawn to the result
  //      of its start op, over startup_s (bench/RestartBench.*) ----
  bool restartOk = true;
  {
    WorkloadParams params;
    params.nodes = o.nodes;
    params.alarms = o.alarms;
    params.seed = o.seed;
    note("restart on the store (%ld nodes, %ld alarms):", o.nodes, o.alarms);
    const RestartFigures restart = measureStoreRestart(Workload(params).table(), o.startRepeat);
    if (!restart.error.empty()) {
      restartOk = false;
      note("  restart failed: %s", restart.error.c_str());
    } else if (restart.measured) {
      json.add("store_restart_s", "%.3f", restart.restartS);
      json.add("store_restart_ratio", "%.2f", restart.restartS / main.startupS);
    }
  }
  // ---- end of the restart keys ----

  std::printf("%s\n", json.text().c_str());
  std::fflush(stdout);
  return main.countsEqual && small.countsEqual && large.countsEqual && restartOk ? 0 : 1;
}

int runScaling(const SummaryOptions& o) {
  bool equal = true;
  for (long nodes : o.scaling) {
    const Measures m = measure(o, nodes, Scope::Full);
    equal = equal && m.countsEqual;
    std::printf(
        "{\"nodes\":%ld,\"alarms\":%ld,\"update_ns\":%.0f,\"kernel_update_ns\":%.0f,"
        "\"startup_s\":%.3f,\"kernel_startup_s\":%.3f,\"collect_ms\":%.1f,"
        "\"collected\":%zu,\"full_query_ms\":%.1f,\"bytes_per_node\":%.0f,"
        "\"bytes_per_alarm\":%.0f}\n",
        m.nodes, m.alarms, m.updateNs, m.kernelUpdateNs, m.startupS, m.kernelStartupS,
        m.collectMs, m.collected, m.fullQueryMs, m.bytesPerNode, m.bytesPerAlarm);
    std::fflush(stdout);
  }
  return equal ? 0 : 1;
}

}  // namespace rtstat_bench

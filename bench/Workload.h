// The benchmark's workload: a seeded, deterministic model of a network and
// of its alarms.
//
// The network is a forest of NEs, each with objects below it down to a depth
// of 4 to 7 levels, plus a flat set of links. The current alarm table puts
// at least one alarm on every leaf object (so that every generated node
// exists in the statistics) and the rest on random objects; one alarm in ten
// also names a link. Storms are lists of new, changed and deleted alarms
// drawn from the live alarms, tracked here so that every update is valid.
//
// Everything derives from the seed through our own generator (SplitMix64),
// not through the standard distributions, so a seed gives the same workload
// with every standard library.
#ifndef RTSTAT_BENCH_WORKLOAD_H
#define RTSTAT_BENCH_WORKLOAD_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/AlmRecord.h"
#include "host/Messages.h"
#include "seeded/SeededRun.h"

namespace rtstat_bench {

using Rng = rtstat::seeded::Rng;

struct WorkloadParams {
  long nodes = 100000;    // NE and object nodes of the NE tree
  long alarms = 1000000;  // current alarms at start-up
  uint64_t seed = 20261212;
};

// One post-processed alarm list, ready to hand to processMessage.
struct StormList {
  unsigned int opCode;
  CountedRef<quilmFWMsg::Message> message;
  quilmfm::AlmRecordList records;  // the same records, for the kernel
};

// What a storm holds.
enum class StormKind { New, Change, Delete, Mixed };

class Workload {
 public:
  explicit Workload(const WorkloadParams& params);

  const WorkloadParams& params() const { return m_params; }
  // The current alarm table at start-up, list ids 1..alarms.
  const std::vector<quilmfm::AlmRecord_t>& table() const { return m_table; }
  // Every node's FDN (NE nodes first of each NE), and which are leaves.
  const std::vector<std::string>& nodeFdns() const { return m_fdns; }
  size_t neCount() const { return m_neFirst.size(); }
  size_t linkCount() const { return m_links.size(); }
  size_t leafCount() const { return m_leaves.size(); }
  size_t liveAlarms() const { return m_live.size(); }

  // Builds a storm of about records alarm records in lists of batch records.
  // New alarms get fresh list ids and are added to newAlarms (the caller
  // puts them into the host's table before the storm runs). A Mixed storm
  // cycles new, changed and deleted lists. Changes flip the confirm flag or
  // the level of a live alarm; deletes remove a live alarm. Every record
  // carries the next operate-times count of its alarm.
  std::vector<StormList> storm(StormKind kind, long records, int batch,
                               std::vector<quilmfm::AlmRecord_t>& newAlarms);
  // Lists of new status-1 alarms, one on every leaf: they touch every node.
  std::vector<StormList> touchAll(int batch, std::vector<quilmfm::AlmRecord_t>& newAlarms);

  // An NE with boards watched boards below it and records alarms on the
  // boards' ports (list ids from 1e9 up, so they never meet the table's).
  struct BoardWorkload {
    std::string neFdn;
    std::vector<std::string> boards;
    std::vector<quilmfm::AlmRecord_t> alarms;
  };
  BoardWorkload boardNe(int boards, long records) const;

 private:
  struct Alarm {
    uint32_t node;
    int32_t link;  // -1: none
    char confirm;
    char restore;
    char level;
    long operateTimes;
    size_t livePos;  // position in m_live; SIZE_MAX when gone
  };

  void buildNetwork();
  void buildTable();
  long addAlarm(uint32_t node);  // a new live alarm; its list id
  quilmfm::AlmRecord_t record(long listId) const;
  StormList makeList(unsigned int opCode, quilmfm::AlmRecordList records);
  long pickLive();

  WorkloadParams m_params;
  Rng m_rng;
  std::vector<std::string> m_fdns;
  std::vector<uint32_t> m_neOf;     // node -> its NE's node index
  std::vector<uint32_t> m_neFirst;  // NE node indexes
  std::vector<uint32_t> m_leaves;
  std::vector<uint32_t> m_objects;  // every non-NE node
  std::vector<std::string> m_links;
  std::vector<Alarm> m_alarms;      // by list id - 1
  std::vector<long> m_live;         // live list ids
  std::vector<quilmfm::AlmRecord_t> m_table;
  long m_serial = 0;
};

}  // namespace rtstat_bench

#endif

// The self-audit of the statistics: every node's cells, as the NE tree and
// the link statistic hold them, against the cells that counting the
// library's own alarm list (RealStatProcess's status map) again gives, by
// the rules the running statistics follow: each alarm on its object's node
// and every node above it in the tree as it stands (which node an NE hangs
// under is history, not a rule of the list), each link alarm on its link,
// and neither statistic counting its orphans (RealStatProcess: the alarms
// that a deletion of their object or link took out of it). The orphans are
// reported apart, never as drift.
//
// One audit (a run of AuditRun in the .cpp, one method a step):
// 1. Slices: copies the status map and the two statistics' nodes (the NE
//    tree's with their parents) a slice at a time, each slice under the one
//    lock it needs, released in between, while a journal kept by the alarm
//    path (RealStatProcess::AuditJournal) records every alarm changed
//    meanwhile and the nodes it was counted on.
// 2. Final hold: copies again what the journal names, in slices, round
//    after round, until what changed since the last round fits one slice;
//    then, holding the status map's lock (no alarm can change), it copies
//    those last changes and ends the journal. The copies together are the
//    map and the cells at that one instant. A statistic whose tree changed
//    shape meanwhile (an object deleted, a node erased or re-linked) is
//    sliced afresh, and so is the NE tree after a refresh or a repair and
//    everything after a start-up (they count a statistic again noting no
//    alarm: a copy made while one was in flight may be of a tree half
//    rebuilt).
// 3. Merge, recount, compare, off every lock: merges the copies into one
//    list of the alarms, counts them again (orphans left out) on a tree of
//    the copied shape and into a private link statistic (the per-alarm
//    count), and compares them node by node with the copied cells. A node
//    missing on one side has no alarms there.
// No hold copies more than one slice, the final one included (but for the
// last resorts: a tree whose shape keeps changing, Settings::maxReslices,
// and a feed whose changes between two tries never fit the final hold,
// Settings::maxRounds);
// after each hold a message of the alarm path under way goes first, so the
// feed waits for about one slice at a time.
//
// Compared: the cells of statuses 1 to 3 by level (the whole count vector),
// not the time stamps, maximum levels or flags, which follow from the cells
// or from when a node was counted. The board statistics are per client
// session and counted from the host's board data: not audited.
//
// Each audit runs on a thread of its own, started by run() and joined before
// it returns (on the caller's thread only if no thread can be started). Its
// copies and recount make and free millions of small heap blocks, and
// glibc's heap serves each thread from one arena, under that arena's lock:
// on the caller's thread, an audit would share the arena of, say, the
// thread that started the statistics, whose blocks the alarm path frees
// with every deleted alarm, and the alarm path would wait for the audit's
// turns at that lock (up to 150 ms a list in the benchmark). A new thread
// is given an arena apart. An exception of the audit reaches the caller.
//
// Locks: audits run one at a time (a mutex of their own, taken first).
// Then, never two at once except in the final hold: RealStatProcess's
// m_statusAlmMutex, and inside it one statistic holder's lock after the
// other, as the documented order allows. No host service is called under
// them. The statistics must not be finalised during an audit: the caller
// keeps them alive (rtstatd runs it under its library gate held shared).
#ifndef RTSTAT_PROCESS_STATISTICAUDIT_H
#define RTSTAT_PROCESS_STATISTICAUDIT_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "host/FMRecords.h"

namespace quilmfm {

// One node whose cells differ from the recount.
struct AuditDrift {
  long type = 0;                    // 1 NE, 2 object, 3 link, as the queries report them
  std::string fdn;                  // the client FDN
  std::vector<AlmStatInfo_t> have;  // the statistic's non-zero cells
  std::vector<AlmStatInfo_t> want;  // those of the recount
};

struct AuditReport {
  bool ran = false;   // false: the statistics are not started; nothing compared
  size_t alarms = 0;  // alarms of the status map copied
  // Of them, those that a deletion took out of the NE tree or their link
  // (the library's rule, no drift): not counted again there.
  size_t orphans = 0;
  size_t nodes = 0;                  // nodes compared (on either side)
  size_t drift = 0;                  // nodes whose cells differ
  std::vector<AuditDrift> examples;  // the first drifted nodes by FDN, then type
  double ms = 0;                     // the whole audit
  // The longest single call into a lock that the alarm path takes (a slice,
  // a copy again, the final hold), from asking for the lock to leaving it.
  double longestHoldMs = 0;
  unsigned rounds = 0;  // rounds of copying the journal's changes again
  // Times a statistic or the map was sliced afresh (its shape changed, a
  // start-up ran).
  unsigned reslices = 0;
  // The last resort: a statistic whose shape kept changing was copied whole
  // in the final hold.
  bool wholeAtOnce = false;
  // The last resort: after Settings::maxRounds rounds, the final hold copied
  // whatever the journal held (a feed whose changes between two tries never
  // fit its limit).
  bool restAtOnce = false;
  // What the final hold copied again: alarms, objects and links (each at
  // most Settings::finalLimit and a slice, but for the last resorts).
  size_t finalChanges = 0;
};

class StatisticAudit {
 public:
  static constexpr size_t EXAMPLES = 20;

  struct Settings {
    size_t alarmSlice = 2048;  // alarms copied per hold of the status map's lock
    size_t nodeSlice = 1024;   // nodes copied per hold of a holder's lock
    // Changes the final hold copies at most, of each kind (alarms, objects,
    // links), never more than a slice of that kind.
    size_t finalLimit = 1024;
    // How long, after each hold, the audit waits at most for a message of
    // the alarm path that is under way (RealStatProcess::letAlarmPathThrough).
    std::chrono::microseconds letThrough{10000};
    // Times a statistic is sliced afresh before the final hold copies it
    // whole instead.
    unsigned maxReslices = 3;
    // Rounds of copying again before the final hold copies whatever the
    // journal holds, however much (and the whole map after a start-up, a
    // statistic whose shape changed whole).
    unsigned maxRounds = 16;
    // Runs off every lock after each slice and round, on the audit's thread
    // (tests force an interleaving with it).
    std::function<void()> betweenSlices;
  };

  static AuditReport run(const Settings& settings);
  static AuditReport run() { return run(Settings()); }
};

}  // namespace quilmfm

#endif

#include "process/StatisticAudit.h"

#include <ace/Thread_Mutex.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "host/HostServices.h"
#include "link/LinkRealStatistic.h"
#include "model/Locks.h"
#include "model/NodeSnapshots.h"
#include "model/NodeTypes.h"
#include "model/ObjectStatNode.h"
#include "model/StatusAlm.h"
#include "ne/NEAlarmNodeManager.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatProcess.h"

namespace quilmfm {

namespace {

ACE_Thread_Mutex g_auditMutex;

// The journal's room at the start, of each kind: about what a feed of
// 50,000 changes a second notes while the first slicing runs.
constexpr size_t kJournalRoom = 65536;

// Grows a hash container ahead of `more` insertions, doubling, so that it
// never rehashes while a lock is held.
template <class Hashed>
void roomFor(Hashed& hashed, size_t more) {
  const size_t wanted = hashed.size() + more;
  if (static_cast<double>(wanted) >
      hashed.max_load_factor() * static_cast<double>(hashed.bucket_count())) {
    hashed.reserve(2 * wanted);
  }
}

// Every FDN once: a million alarms on a hundred thousand nodes name each
// node many times over.
class Texts {
 public:
  Texts() { id(std::string()); }
  // Room for n more texts without a rehash.
  void roomFor(size_t n) { ::quilmfm::roomFor(m_ids, n); }
  uint32_t id(const std::string& text) {
    const auto hit = m_ids.find(std::string_view(text));
    if (hit != m_ids.end()) {
      return hit->second;
    }
    const uint32_t next = static_cast<uint32_t>(m_texts.size());
    m_texts.push_back(text);
    m_ids.emplace(std::string_view(m_texts.back()), next);
    return next;
  }
  const std::string& text(uint32_t id) const { return m_texts[id]; }

 private:
  std::deque<std::string> m_texts;  // stable: the keys below view them
  std::unordered_map<std::string_view, uint32_t> m_ids;
};

// What counting an alarm again needs of it.
struct AlarmCopy {
  long listId = 0;
  long status = 0;
  uint32_t ne = 0;
  uint32_t object = 0;
  uint32_t link = 0;
  char level = 0;
  unsigned char orphan = 0;  // RealStatProcess::ORPHAN_NE, ORPHAN_LINK
};

// One statistic's copied cells: slices, then the copies made again (later
// ones win). Once its shape changed, the slices no longer add up: it is
// sliced afresh.
struct NodeCopies {
  NodeSnapshots slices;
  NodeSnapshots again;
  // The NE tree's: the parent of each copy, in the order of the copies
  // (NEAlarmNodeManager::copyAfter).
  std::vector<uint32_t> sliceParents;
  std::vector<uint32_t> againParents;
  uint64_t shape = 0;
  bool shapeKnown = false;
  bool stale = false;     // the shape changed since the first slice
  unsigned reslices = 0;  // times sliced afresh

  void noteShape(uint64_t now) {
    if (!shapeKnown) {
      shape = now;
      shapeKnown = true;
    } else if (now != shape) {
      stale = true;
    }
  }
  void restart() {
    slices.clear();
    again.clear();
    sliceParents.clear();
    againParents.clear();
    shapeKnown = false;
    stale = false;
  }
};

struct Copies {
  Texts texts;
  std::vector<AlarmCopy> alarms;                             // the slices, in list-id order
  std::unordered_map<long, std::optional<AlarmCopy>> again;  // copied again; nullopt: gone
  NodeCopies ne;
  NodeCopies links;

  AlarmCopy compact(const StatusAlm_t& alm, unsigned orphan) {
    AlarmCopy copy;
    copy.listId = alm.lListId;
    copy.status = alm.lStatus;
    copy.level = alm.cLevel;
    copy.ne = texts.id(alm.strNEFDN);
    copy.object = texts.id(alm.strFDN);
    copy.link = texts.id(alm.strLinkFDN);
    copy.orphan = static_cast<unsigned char>(orphan);
    return copy;
  }
  void copyAgain(const std::vector<long>& listIds, bool held) {
    const auto visit = [this](const StatusAlm_t& alm, unsigned orphan) {
      again[alm.lListId] = compact(alm, orphan);
    };
    const auto gone = [this](long listId) { again[listId] = std::nullopt; };
    RealStatProcess* const process = RealStatProcess::instance();
    if (held) {
      process->visitHeld(listIds, visit, gone);
    } else {
      process->visitStatusAlarms(listIds, visit, gone);
    }
  }
};

// A statistic's nodes copied: a slice (or, with max unbounded, all of them),
// or the nodes of some keys again; the NE tree's with their parents.
bool copySlice(NERealStatistic* statistic, bool first, std::string& after, size_t max,
               NodeCopies& out, uint64_t& shape) {
  return statistic->copyNodes(first, after, max, out.slices, shape, &out.sliceParents);
}
bool copySlice(LinkRealStatistic* statistic, bool first, std::string& after, size_t max,
               NodeCopies& out, uint64_t& shape) {
  return statistic->copyNodes(first, after, max, out.slices, shape);
}
void copyKeys(NERealStatistic* statistic, const std::vector<std::string>& keys, NodeCopies& out,
              uint64_t& shape) {
  statistic->copyChains(keys, out.again, shape, &out.againParents);
}
void copyKeys(LinkRealStatistic* statistic, const std::vector<std::string>& keys, NodeCopies& out,
              uint64_t& shape) {
  statistic->copyLinks(keys, out.again, shape);
}

// Sorts the values the journal noted and keeps each once.
template <class T>
void fold(std::vector<T>& noted) {
  std::sort(noted.begin(), noted.end());
  noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
}

void fold(RealStatProcess::AuditJournal& journal) {
  fold(journal.listIds);
  fold(journal.objects);
  fold(journal.links);
}

// Calls step(slice) for consecutive slices of items, then between().
template <class T, class Step>
void inSlices(const std::vector<T>& items, size_t size, Step step,
              const std::function<void()>& between) {
  for (size_t at = 0; at < items.size(); at += size) {
    const auto end = items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + size));
    step(std::vector<T>(items.begin() + static_cast<std::ptrdiff_t>(at), end));
    if (between) between();
  }
}

// The non-zero cells of a count vector, status by status, level by level.
std::vector<AlmStatInfo_t> cellsOf(const long* cells, size_t n) {
  std::vector<AlmStatInfo_t> out;
  const long levels = ObjectStatNode::getLevelCount();
  for (long status = 1; status <= ObjectStatNode::getStatusCount(); ++status) {
    for (long level = 1; level <= levels; ++level) {
      const size_t index = static_cast<size_t>((status - 1) * levels + level - 1);
      if (index < n && cells[index] != 0) {
        out.push_back(
            AlmStatInfo_t{cells[index], static_cast<char>(status), static_cast<char>(level)});
      }
    }
  }
  return out;
}

bool sameCells(const long* a, size_t na, const long* b, size_t nb) {
  for (size_t i = 0; i < std::max(na, nb); ++i) {
    if ((i < na ? a[i] : 0) != (i < nb ? b[i] : 0)) {
      return false;
    }
  }
  return true;
}

struct Cells {
  const long* cells = nullptr;
  size_t count = 0;
  long type = 0;
};

struct Drifted {
  long type;
  std::string_view key;
  Cells have;
  Cells want;
};

// Compares the copied cells (the slices, then the copies made again) with
// the recount, whose nodes forEachWant(visit) hands to visit(oid, cells,
// count, type); type, when not 0, replaces the nodes' own. Returns the
// number of nodes compared and adds the drifted ones.
template <class ForEachWant>
size_t compareNodes(const NodeCopies& live, ForEachWant forEachWant, long type,
                    std::vector<Drifted>& drifted) {
  std::unordered_map<std::string_view, Cells> have;
  have.reserve(live.slices.size() + live.again.size());
  const auto file = [&have, type](const NodeSnapshots::Copy& node) {
    have[node.oid] = Cells{node.cells, node.cellCount, type != 0 ? type : node.nodeType};
  };
  live.slices.forEach(file);
  live.again.forEach(file);

  size_t compared = 0;
  forEachWant([&](std::string_view oid, const long* cells, size_t count, long nodeType) {
    ++compared;
    const Cells want{cells, count, type != 0 ? type : nodeType};
    const auto hit = have.find(oid);
    const Cells got = hit != have.end() ? hit->second : Cells{nullptr, 0, want.type};
    if (!sameCells(got.cells, got.count, want.cells, want.count)) {
      drifted.push_back(Drifted{want.type, oid, got, want});
    }
    if (hit != have.end()) {
      have.erase(hit);
    }
  });
  for (const auto& [key, got] : have) {
    ++compared;
    if (!sameCells(got.cells, got.count, nullptr, 0)) {
      drifted.push_back(Drifted{got.type, key, got, Cells{}});
    }
  }
  return compared;
}

// The NE tree counted again on the shape that the copies show: every node
// with its parent, each alarm on its object's node and on every node above
// it, as the running tree holds it (a node that moves under another parent
// takes its alarms along, NEAlarmNodeManager::setParent). The shape is
// history, not a rule of the alarm list (which node an NE hangs under
// depends on which nodes existed when its chain was built), and is taken
// as it stands.
class RecountTree {
 public:
  explicit RecountTree(const NodeCopies& live) {
    m_nodes.reserve(live.slices.size() + live.again.size());
    std::vector<std::pair<Node*, std::string_view>> links;
    const auto file = [this, &links](const NodeSnapshots& copies,
                                     const std::vector<uint32_t>& parents) {
      size_t i = 0;
      copies.forEach([&](const NodeSnapshots::Copy& copy) {
        Node& node = m_nodes[copy.oid];
        node.cells.assign(copy.cellCount, 0);
        node.type = copy.nodeType;
        const uint32_t parent = i < parents.size() ? parents[i] : NEAlarmNodeManager::NO_PARENT;
        links.emplace_back(
            &node, parent < copy.oid.size() ? copy.oid.substr(0, parent) : std::string_view());
        ++i;
      });
    };
    // The slices, then the copies made again: later ones win.
    file(live.slices, live.sliceParents);
    file(live.again, live.againParents);
    for (const auto& [node, parent] : links) {
      const auto hit = parent.empty() ? m_nodes.end() : m_nodes.find(parent);
      node->parent = hit == m_nodes.end() ? nullptr : &hit->second;
    }
  }

  // Counts one alarm of a valid pair on the node of key and above it; a key
  // that has no copied node (its alarm's count is lost) gets a node of its
  // own, of the given type.
  void count(std::string_view key, long type, int status, int level) {
    const auto made = m_nodes.try_emplace(key);
    Node* node = &made.first->second;
    if (made.second) {
      node->cells.assign(
          static_cast<size_t>(ObjectStatNode::getStatusCount() * ObjectStatNode::getLevelCount()),
          0);
      node->type = type;
    }
    const long index = ObjectStatNode::matrixIndex(status, level);
    for (; node != nullptr; node = node->parent) {
      // A cell outside a node's vector counts nothing there, as in the tree.
      if (index >= 0 && static_cast<size_t>(index) < node->cells.size()) {
        long& cell = node->cells[static_cast<size_t>(index)];
        if (cell < std::numeric_limits<long>::max()) ++cell;
      }
    }
  }

  template <class Visit>
  void forEach(Visit visit) const {
    for (const auto& [oid, node] : m_nodes) {
      visit(oid, node.cells.data(), node.cells.size(), node.type);
    }
  }

 private:
  struct Node {
    std::vector<long> cells;
    Node* parent = nullptr;
    long type = 0;
  };
  // Keys view the copies (and the alarm texts, for a node made here).
  std::unordered_map<std::string_view, Node> m_nodes;
};

// One audit, on the calling thread: the steps that StatisticAudit.h tells,
// each a method. An object serves one run.
class AuditRun {
 public:
  explicit AuditRun(const StatisticAudit::Settings& settings)
      : m_settings(settings),
        m_process(RealStatProcess::instance()),
        m_finalAlarms(std::min(settings.finalLimit, settings.alarmSlice)),
        m_finalNodes(std::min(settings.finalLimit, settings.nodeSlice)) {}
  AuditRun(const AuditRun&) = delete;
  AuditRun& operator=(const AuditRun&) = delete;

  AuditReport run();

 private:
  // The journal runs from before the first slice until the final hold, and
  // ends also when the audit leaves by an exception.
  class Journal {
   public:
    explicit Journal(AuditRun& run);
    ~Journal() {
      if (!m_run.m_journalEnded) m_run.m_process->stopAuditJournal();
    }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

   private:
    AuditRun& m_run;
  };

  // After every hold: a message of the alarm path that came meanwhile goes
  // first, then the tests' hook.
  void between();
  // Runs one locked call, keeping the longest.
  template <class Call>
  void held(Call call);

  // 1. The slices: the status map, then a statistic's nodes.
  void sliceAlarms();
  template <class Statistic>
  void sliceNodes(Statistic* statistic, NodeCopies& out);
  // 2. The final hold; false when it let go at once, leaving a round to do.
  bool finalHold();
  // Inside the final hold: copies the journal's changes again.
  void copyHeld(bool rest);
  // One round between two tries of the final hold.
  void round();
  template <class Statistic>
  void nodesAgain(Statistic* statistic, NodeCopies& out, const std::vector<std::string>& keys);
  // The last resort for a statistic whose shape kept changing.
  template <class Statistic>
  void wholeIfDue(Statistic* statistic, NodeCopies& out, bool rest);
  // 3. Off the locks: the copies merged into one list of the alarms, counted
  // again into private statistics, compared node by node.
  void merge();
  void recount(RecountTree& neWant, NodeSnapshots& linkWant);
  void compare(const RecountTree& neWant, const NodeSnapshots& linkWant);

  const StatisticAudit::Settings& m_settings;
  RealStatProcess* const m_process;
  NERealStatistic* m_neStatistic = nullptr;
  LinkRealStatistic* m_linkStatistic = nullptr;
  const size_t m_finalAlarms;  // what the final hold copies at most, of each kind
  const size_t m_finalNodes;
  AuditReport m_report;
  RealStatProcess::AuditJournal m_journal;
  Copies m_copies;
  bool m_copiedInHold = false;  // the last final hold copied the journal's changes
  bool m_journalEnded = false;  // by the final hold, under the status map's lock
};

AuditRun::Journal::Journal(AuditRun& run) : m_run(run) {
  // Room for what a busy feed changes during the first slicing, made here
  // rather than by the alarm path's growth under the lock.
  run.m_journal.listIds.reserve(kJournalRoom);
  run.m_journal.objects.reserve(kJournalRoom);
  run.m_journal.links.reserve(kJournalRoom);
  run.m_process->startAuditJournal(run.m_journal);
}

AuditReport AuditRun::run() {
  const auto started = std::chrono::steady_clock::now();
  RT_MUTEX_GUARD(g_auditMutex, m_report);
  if (!m_process->IsInited()) {
    return m_report;
  }
  m_neStatistic = NERealStatistic::instance();
  m_linkStatistic = LinkRealStatistic::instance();
  Journal journal(*this);
  sliceAlarms();
  sliceNodes(m_neStatistic, m_copies.ne);
  sliceNodes(m_linkStatistic, m_copies.links);
  while (!finalHold()) {
    round();
  }

  merge();
  RecountTree neWant(m_copies.ne);
  NodeSnapshots linkWant;
  recount(neWant, linkWant);
  compare(neWant, linkWant);
  m_report.ran = true;
  m_report.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return m_report;
}

void AuditRun::between() {
  m_process->letAlarmPathThrough(m_settings.letThrough);
  if (m_settings.betweenSlices) m_settings.betweenSlices();
}

template <class Call>
void AuditRun::held(Call call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  m_report.longestHoldMs = std::max(
      m_report.longestHoldMs,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

void AuditRun::sliceAlarms() {
  // Each slice is gathered into a buffer of its own size under the lock and
  // appended off it: the growing copy of a million alarms is moved in memory
  // without holding up the feed.
  m_copies.alarms.clear();
  m_copies.again.clear();
  std::vector<AlarmCopy> slice;
  slice.reserve(m_settings.alarmSlice);
  long after = 0;
  bool first = true;
  bool more = true;
  while (more) {
    slice.clear();
    m_copies.texts.roomFor(3 * m_settings.alarmSlice);
    held([&] {
      more = m_process->visitStatusAlarms(first, after, m_settings.alarmSlice,
                                          [this, &slice](const StatusAlm_t& alm, unsigned orphan) {
                                            slice.push_back(m_copies.compact(alm, orphan));
                                          });
    });
    m_copies.alarms.insert(m_copies.alarms.end(), slice.begin(), slice.end());
    first = false;
    between();
  }
}

template <class Statistic>
void AuditRun::sliceNodes(Statistic* statistic, NodeCopies& out) {
  out.restart();
  std::string after;
  bool first = true;
  bool more = true;
  while (more) {
    uint64_t shape = 0;
    held([&] { more = copySlice(statistic, first, after, m_settings.nodeSlice, out, shape); });
    out.noteShape(shape);
    first = false;
    between();
  }
}

// The final hold, tried after the slices and after every round: under the
// status map's lock it takes the journal's changes since the last try. When
// they fit one slice of each kind and no shape changed, it copies them, ends
// the journal and the copies are one instant's. Else it lets go at once, and
// a round copies them again in slices (a statistic whose shape changed, or
// the map after a start-up, sliced afresh) while the journal gathers what
// changes meanwhile. The rest shrinks round by round, as one slice copies
// far more than the alarm path changes while it waits (one message,
// letAlarmPathThrough), so no hold ever copies more than a slice, however
// busy the feed.
// The last resorts. Against a tree that changes shape faster than it can be
// sliced (objects deleted without end): once it was sliced afresh
// maxReslices times, the final hold copies it whole. Against a feed whose
// changes between two tries never fit the final hold (lists of more alarms
// than its limit, back to back): after maxRounds rounds the final hold
// copies whatever the journal holds, and the whole map after a start-up,
// and a statistic whose shape changed whole.
bool AuditRun::finalHold() {
  bool done = false;
  m_copiedInHold = false;
  m_journal.clear();  // off the lock; its room goes back to the alarm path
  m_copies.texts.roomFor(3 * m_finalAlarms);
  roomFor(m_copies.again, m_finalAlarms);
  const bool rest = m_report.rounds >= m_settings.maxRounds;
  held([&] {
    m_process->holdStatusAlarms([&] {
      m_process->drainHeldAuditJournal(m_journal);
      // A start-up, a refresh or a repair counted the statistics again
      // without noting their alarms: what was copied of them before it
      // ended may be a tree half built. (A start-up reloads the map too, and
      // may count alarms on links that have nodes.)
      if (m_journal.reloaded) {
        m_copies.ne.stale = true;
        m_copies.links.stale = true;
      }
      if (m_journal.rebuilt) {
        m_copies.ne.stale = true;
      }
      // As noted, repeats included: the limits bound the hold also when
      // little repeats.
      if (!rest &&
          (m_journal.reloaded || m_journal.listIds.size() > m_finalAlarms ||
           m_journal.objects.size() > m_finalNodes || m_journal.links.size() > m_finalNodes)) {
        return;
      }
      m_copiedInHold = true;
      copyHeld(rest);
      if (m_copies.ne.stale || m_copies.links.stale) {
        return;
      }
      m_process->endHeldAuditJournal();
      m_journalEnded = true;
      done = true;
    });
  });
  if (done) {
    return true;
  }
  if (!m_copiedInHold) {
    fold(m_journal);
  }
  return false;
}

void AuditRun::copyHeld(bool rest) {
  m_report.restAtOnce = rest;
  fold(m_journal);
  m_report.finalChanges =
      m_journal.listIds.size() + m_journal.objects.size() + m_journal.links.size();
  if (m_journal.reloaded) {
    m_copies.alarms.clear();
    m_copies.again.clear();
    long after = 0;
    m_process->visitHeld(true, after, std::numeric_limits<size_t>::max(),
                         [this](const StatusAlm_t& alm, unsigned orphan) {
                           m_copies.alarms.push_back(m_copies.compact(alm, orphan));
                         });
  }
  m_copies.copyAgain(m_journal.listIds, true);
  uint64_t shape = 0;
  copyKeys(m_neStatistic, m_journal.objects, m_copies.ne, shape);
  m_copies.ne.noteShape(shape);
  copyKeys(m_linkStatistic, m_journal.links, m_copies.links, shape);
  m_copies.links.noteShape(shape);
  wholeIfDue(m_neStatistic, m_copies.ne, rest);
  wholeIfDue(m_linkStatistic, m_copies.links, rest);
}

template <class Statistic>
void AuditRun::wholeIfDue(Statistic* statistic, NodeCopies& out, bool rest) {
  if (!out.stale || (!rest && out.reslices < m_settings.maxReslices)) {
    return;
  }
  out.restart();
  std::string after;
  uint64_t shape = 0;
  copySlice(statistic, true, after, std::numeric_limits<size_t>::max(), out, shape);
  out.noteShape(shape);
  m_report.wholeAtOnce = true;
}

void AuditRun::round() {
  between();
  ++m_report.rounds;
  if (m_journal.reloaded) {
    ++m_report.reslices;
    sliceAlarms();
  } else if (!m_copiedInHold) {
    inSlices(
        m_journal.listIds, m_settings.alarmSlice,
        [&](const std::vector<long>& ids) {
          m_copies.texts.roomFor(3 * ids.size());
          roomFor(m_copies.again, ids.size());
          held([&] { m_copies.copyAgain(ids, false); });
        },
        [this] { between(); });
  }
  nodesAgain(m_neStatistic, m_copies.ne, m_journal.objects);
  nodesAgain(m_linkStatistic, m_copies.links, m_journal.links);
}

// A statistic: sliced afresh if its shape changed, else the nodes the
// journal names copied again, unless the final hold did.
template <class Statistic>
void AuditRun::nodesAgain(Statistic* statistic, NodeCopies& out,
                          const std::vector<std::string>& keys) {
  if (out.stale) {
    ++m_report.reslices;
    ++out.reslices;
    sliceNodes(statistic, out);
  } else if (!m_copiedInHold) {
    inSlices(
        keys, m_settings.nodeSlice,
        [&](const std::vector<std::string>& slice) {
          uint64_t shape = 0;
          held([&] { copyKeys(statistic, slice, out, shape); });
          out.noteShape(shape);
        },
        [this] { between(); });
  }
}

void AuditRun::merge() {
  // The alarms in list-id order: the slices, where the copies made again
  // replace them.
  std::vector<AlarmCopy> later;
  for (const auto& [listId, copy] : m_copies.again) {
    if (copy) later.push_back(*copy);
  }
  const auto byListId = [](const AlarmCopy& a, const AlarmCopy& b) { return a.listId < b.listId; };
  std::sort(later.begin(), later.end(), byListId);
  std::vector<AlarmCopy>& alarms = m_copies.alarms;
  alarms.erase(
      std::remove_if(alarms.begin(), alarms.end(),
                     [this](const AlarmCopy& a) { return m_copies.again.count(a.listId) != 0; }),
      alarms.end());
  const size_t middle = alarms.size();
  alarms.insert(alarms.end(), later.begin(), later.end());
  std::inplace_merge(alarms.begin(), alarms.begin() + static_cast<std::ptrdiff_t>(middle),
                     alarms.end(), byListId);
  m_report.alarms = alarms.size();
  m_report.orphans = static_cast<size_t>(std::count_if(
      alarms.begin(), alarms.end(), [](const AlarmCopy& a) { return a.orphan != 0; }));
}

void AuditRun::recount(RecountTree& neWant, NodeSnapshots& linkWant) {
  // Counted as the running statistics count them, an orphan of a statistic
  // left out there.
  const std::vector<AlarmCopy>& alarms = m_copies.alarms;
  // The NE tree: an alarm counts when its object's FDN and its NE's are
  // valid (else the tree finds no node for it), on its object's node or,
  // without an object, its NE's.
  std::vector<signed char> valid;  // by text id; -1: not asked yet
  const auto isValid = [this, &valid](uint32_t text) {
    if (valid.size() <= text) valid.resize(text + 1, -1);
    if (valid[text] < 0)
      valid[text] = CAlmValidCheck::isFDNValid(m_copies.texts.text(text)) ? 1 : 0;
    return valid[text] == 1;
  };
  for (const AlarmCopy& copy : alarms) {
    if ((copy.orphan & RealStatProcess::ORPHAN_NE) != 0 || copy.status == ALM_STATUS_NOT_COUNTED) {
      continue;
    }
    const uint32_t key = copy.object != 0 ? copy.object : copy.ne;
    const int status = statusArgument(copy.status);
    const int level = static_cast<int>(copy.level);
    if (!isValid(key) || !isValid(copy.ne) || !ObjectStatNode::validPair(status, level)) {
      continue;
    }
    neWant.count(
        m_copies.texts.text(key),
        key == copy.ne ? NEAlarmNodeManager::NODE_TYPE_NE : NEAlarmNodeManager::NODE_TYPE_OBJECT,
        status, level);
  }
  // The links alarm by alarm, into a link statistic of the audit's own.
  StatusAlm_t alarm;  // one record for every alarm: its strings keep their buffers
  const LinkRealStatistic::Private links = LinkRealStatistic::createPrivate();
  for (const AlarmCopy& copy : alarms) {
    if (copy.link == 0 || (copy.orphan & RealStatProcess::ORPHAN_LINK) != 0) {
      continue;
    }
    alarm.lListId = copy.listId;
    alarm.lStatus = copy.status;
    alarm.cLevel = copy.level;
    alarm.strNEFDN = m_copies.texts.text(copy.ne);
    alarm.strFDN = m_copies.texts.text(copy.object);
    alarm.strLinkFDN = m_copies.texts.text(copy.link);
    links->addAlarm(alarm);
  }
  long stamp = 0;
  links->getAllNodes(linkWant, stamp);
}

void AuditRun::compare(const RecountTree& neWant, const NodeSnapshots& linkWant) {
  std::vector<Drifted> drifted;
  const auto forEachLink = [&linkWant](auto visit) {
    linkWant.forEach([&visit](const NodeSnapshots::Copy& node) {
      visit(node.oid, node.cells, node.cellCount, node.nodeType);
    });
  };
  const auto forEachNode = [&neWant](auto visit) { neWant.forEach(visit); };
  m_report.nodes =
      compareNodes(m_copies.ne, forEachNode, 0, drifted) +
      compareNodes(m_copies.links, forEachLink, LINK_NODE_TYPE, drifted);
  m_report.drift = drifted.size();
  const size_t shown = std::min(drifted.size(), StatisticAudit::EXAMPLES);
  std::partial_sort(drifted.begin(), drifted.begin() + static_cast<std::ptrdiff_t>(shown),
                    drifted.end(), [](const Drifted& a, const Drifted& b) {
                      return a.key != b.key ? a.key < b.key : a.type < b.type;
                    });
  ProductCustomizeModuleManager* const conversion = ProductCustomizeModuleManager::instance();
  for (size_t i = 0; i < shown; ++i) {
    AuditDrift example;
    example.type = drifted[i].type;
    conversion->oid2Fdn(std::string(drifted[i].key), example.fdn);
    example.have = cellsOf(drifted[i].have.cells, drifted[i].have.count);
    example.want = cellsOf(drifted[i].want.cells, drifted[i].want.count);
    m_report.examples.push_back(std::move(example));
  }
}

AuditReport auditHere(const StatisticAudit::Settings& settings) { return AuditRun(settings).run(); }

}  // namespace

AuditReport StatisticAudit::run(const Settings& settings) {
  AuditReport report;
  std::exception_ptr failure;
  std::thread worker;
  try {
    worker = std::thread([&settings, &report, &failure] {
      try {
        report = auditHere(settings);
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the audit runs here, its heap shared.
    return auditHere(settings);
  }
  worker.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return report;
}

}  // namespace quilmfm

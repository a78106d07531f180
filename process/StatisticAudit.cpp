#include "process/StatisticAudit.h"

#include <ace/Thread_Mutex.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "host/HostServices.h"
#include "link/LinkRealStatistic.h"
#include "model/Locks.h"
#include "model/NodeSnapshots.h"
#include "model/ObjectStatNode.h"
#include "model/StatusAlm.h"
#include "ne/NERealStatistic.h"
#include "process/RealStatProcess.h"
#include "query/RealTimeStatisticTask.h"

namespace quilmfm {

namespace {

ACE_Thread_Mutex g_auditMutex;

// Every FDN once: a million alarms on a hundred thousand nodes name each
// node many times over.
class Texts {
 public:
  Texts() { id(std::string()); }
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
};

// One statistic's copied cells: slices, then the copies made again (later
// ones win); or, once its shape changed, one whole copy.
struct NodeCopies {
  NodeSnapshots slices;
  NodeSnapshots again;
  uint64_t shape = 0;
  bool shapeKnown = false;
  bool stale = false;  // the shape changed: the slices no longer add up

  void noteShape(uint64_t now) {
    if (!shapeKnown) {
      shape = now;
      shapeKnown = true;
    } else if (now != shape) {
      stale = true;
    }
  }
  // Replaces everything by a whole copy made by copy(out, shape).
  template <class CopyAll>
  void copyWhole(CopyAll copyAll) {
    slices.clear();
    again.clear();
    copyAll(slices, shape);
    stale = false;
  }
};

struct Copies {
  Texts texts;
  std::vector<AlarmCopy> alarms;                             // the slices, in list-id order
  std::unordered_map<long, std::optional<AlarmCopy>> again;  // copied again; nullopt: gone
  NodeCopies ne;
  NodeCopies links;

  AlarmCopy compact(const StatusAlm_t& alm) {
    AlarmCopy copy;
    copy.listId = alm.lListId;
    copy.status = alm.lStatus;
    copy.level = alm.cLevel;
    copy.ne = texts.id(alm.strNEFDN);
    copy.object = texts.id(alm.strFDN);
    copy.link = texts.id(alm.strLinkFDN);
    return copy;
  }
  void copyAgain(const std::vector<long>& listIds, bool held) {
    const auto visit = [this](const StatusAlm_t& alm) { again[alm.lListId] = compact(alm); };
    const auto gone = [this](long listId) { again[listId] = std::nullopt; };
    RealStatProcess* const process = RealStatProcess::instance();
    if (held) {
      process->visitHeld(listIds, visit, gone);
    } else {
      process->visitStatusAlarms(listIds, visit, gone);
    }
  }
};

template <class Set>
std::vector<typename Set::value_type> toVector(const Set& set) {
  return std::vector<typename Set::value_type>(set.begin(), set.end());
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
// the recount; type, when not 0, replaces the nodes' own. Returns the number
// of nodes compared and adds the drifted ones.
size_t compare(const NodeCopies& live, const NodeSnapshots& recount, long type,
               std::vector<Drifted>& drifted) {
  std::unordered_map<std::string_view, Cells> have;
  have.reserve(live.slices.size() + live.again.size());
  const auto file = [&have, type](const NodeSnapshots::Copy& node) {
    have[node.oid] = Cells{node.cells, node.cellCount, type != 0 ? type : node.nodeType};
  };
  live.slices.forEach(file);
  live.again.forEach(file);

  size_t compared = 0;
  recount.forEach([&](const NodeSnapshots::Copy& node) {
    ++compared;
    const Cells want{node.cells, node.cellCount, type != 0 ? type : node.nodeType};
    const auto hit = have.find(node.oid);
    const Cells got = hit != have.end() ? hit->second : Cells{nullptr, 0, want.type};
    if (!sameCells(got.cells, got.count, want.cells, want.count)) {
      drifted.push_back(Drifted{want.type, node.oid, got, want});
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

}  // namespace

AuditReport StatisticAudit::run(const Settings& settings) {
  const auto started = std::chrono::steady_clock::now();
  AuditReport report;
  RT_MUTEX_GUARD(g_auditMutex, report);
  RealStatProcess* const process = RealStatProcess::instance();
  if (!process->IsInited()) {
    return report;
  }
  NERealStatistic* const neStatistic = NERealStatistic::instance();
  LinkRealStatistic* const linkStatistic = LinkRealStatistic::instance();
  const auto between = [&settings] {
    if (settings.betweenSlices) settings.betweenSlices();
  };
  // Runs one locked call, keeping the longest.
  const auto held = [&report](const std::function<void()>& call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    report.longestHoldMs =
        std::max(report.longestHoldMs,
                 std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
  };

  // The journal runs from before the first slice until the final hold, and
  // ends also when the audit leaves by an exception.
  RealStatProcess::AuditJournal journal;
  process->drainAuditJournal(journal);
  struct JournalEnd {
    RealStatProcess* process;
    bool held = false;
    ~JournalEnd() {
      if (!held) process->stopAuditJournal();
    }
  } journalEnd{process};

  Copies copies;
  // 1. The slices. Each is gathered into a buffer of its own size under
  // the lock and appended off it: the growing copy of a million alarms is
  // moved in memory without holding up the feed.
  {
    std::vector<AlarmCopy> slice;
    slice.reserve(settings.alarmSlice);
    long after = 0;
    bool first = true;
    bool more = true;
    while (more) {
      slice.clear();
      held([&] {
        more = process->visitStatusAlarms(
            first, after, settings.alarmSlice,
            [&copies, &slice](const StatusAlm_t& alm) { slice.push_back(copies.compact(alm)); });
      });
      copies.alarms.insert(copies.alarms.end(), slice.begin(), slice.end());
      first = false;
      between();
    }
  }
  const auto sliceNodes = [&settings, &between, &held](auto* statistic, NodeCopies& out) {
    std::string after;
    bool first = true;
    bool more = true;
    while (more) {
      uint64_t shape = 0;
      held([&] {
        more = statistic->copyNodes(first, after, settings.nodeSlice, out.slices, shape);
      });
      out.noteShape(shape);
      first = false;
      between();
    }
  };
  sliceNodes(neStatistic, copies.ne);
  sliceNodes(linkStatistic, copies.links);

  // 2. Rounds of copying again what changed, then the final hold.
  bool reloaded = false;
  while (report.rounds < settings.maxRounds) {
    process->drainAuditJournal(journal);
    ++report.rounds;
    if (journal.reloaded) {
      reloaded = true;  // the map is copied whole in the final hold
      break;
    }
    inSlices(
        toVector(journal.listIds), settings.alarmSlice,
        [&](const std::vector<long>& ids) { held([&] { copies.copyAgain(ids, false); }); },
        between);
    inSlices(
        toVector(journal.objects), settings.nodeSlice,
        [&](const std::vector<std::string>& keys) {
          uint64_t shape = 0;
          held([&] { neStatistic->copyChains(keys, copies.ne.again, shape); });
          copies.ne.noteShape(shape);
        },
        between);
    inSlices(
        toVector(journal.links), settings.nodeSlice,
        [&](const std::vector<std::string>& keys) {
          uint64_t shape = 0;
          held([&] { linkStatistic->copyLinks(keys, copies.links.again, shape); });
          copies.links.noteShape(shape);
        },
        between);
    if (journal.listIds.size() + journal.objects.size() + journal.links.size() <=
        settings.finalLimit) {
      break;
    }
  }
  held([&] {
    process->holdStatusAlarms([&] {
      process->endHeldAuditJournal(journal);
      journalEnd.held = true;
      if (reloaded || journal.reloaded) {
        report.wholeAtOnce = true;
        copies.alarms.clear();
        copies.again.clear();
        long after = 0;
        process->visitHeld(
            true, after, std::numeric_limits<size_t>::max(),
            [&copies](const StatusAlm_t& alm) { copies.alarms.push_back(copies.compact(alm)); });
      } else {
        copies.copyAgain(toVector(journal.listIds), true);
      }
      uint64_t shape = 0;
      neStatistic->copyChains(toVector(journal.objects), copies.ne.again, shape);
      copies.ne.noteShape(shape);
      if (copies.ne.stale) {
        report.wholeAtOnce = true;
        copies.ne.copyWhole([neStatistic](NodeSnapshots& out, uint64_t& now) {
          std::string after;
          neStatistic->copyNodes(true, after, std::numeric_limits<size_t>::max(), out, now);
        });
      }
      linkStatistic->copyLinks(toVector(journal.links), copies.links.again, shape);
      copies.links.noteShape(shape);
      if (copies.links.stale) {
        report.wholeAtOnce = true;
        copies.links.copyWhole([linkStatistic](NodeSnapshots& out, uint64_t& now) {
          std::string after;
          linkStatistic->copyNodes(true, after, std::numeric_limits<size_t>::max(), out, now);
        });
      }
    });
  });

  // 3. Off the locks: the alarms in list-id order, counted again.
  std::vector<AlarmCopy> later;
  for (const auto& [listId, copy] : copies.again) {
    if (copy) later.push_back(*copy);
  }
  std::sort(later.begin(), later.end(),
            [](const AlarmCopy& a, const AlarmCopy& b) { return a.listId < b.listId; });
  copies.alarms.erase(
      std::remove_if(copies.alarms.begin(), copies.alarms.end(),
                     [&copies](const AlarmCopy& a) { return copies.again.count(a.listId) != 0; }),
      copies.alarms.end());
  const size_t middle = copies.alarms.size();
  copies.alarms.insert(copies.alarms.end(), later.begin(), later.end());
  std::inplace_merge(copies.alarms.begin(),
                     copies.alarms.begin() + static_cast<std::ptrdiff_t>(middle),
                     copies.alarms.end(),
                     [](const AlarmCopy& a, const AlarmCopy& b) { return a.listId < b.listId; });
  report.alarms = copies.alarms.size();

  StatusAlm_t alarm;  // one record for every alarm: its strings keep their buffers
  const auto fill = [&copies, &alarm](const AlarmCopy& copy) -> const StatusAlm_t& {
    alarm.lListId = copy.listId;
    alarm.lStatus = copy.status;
    alarm.cLevel = copy.level;
    alarm.strNEFDN = copies.texts.text(copy.ne);
    alarm.strFDN = copies.texts.text(copy.object);
    alarm.strLinkFDN = copies.texts.text(copy.link);
    return alarm;
  };
  NodeSnapshots neWant;
  NodeSnapshots linkWant;
  {
    const NERealStatistic::Private recount = NERealStatistic::createPrivate();
    recount->init(
        [&copies, &fill](const NERealStatistic::AlarmVisit& count) {
          for (const AlarmCopy& copy : copies.alarms) count(fill(copy));
        },
        copies.alarms.size());
    long stamp = 0;
    recount->getAllNodes(neWant, stamp);
  }
  {
    const LinkRealStatistic::Private recount = LinkRealStatistic::createPrivate();
    for (const AlarmCopy& copy : copies.alarms) {
      if (copy.link != 0) recount->addAlarm(fill(copy));
    }
    long stamp = 0;
    recount->getAllNodes(linkWant, stamp);
  }

  std::vector<Drifted> drifted;
  report.nodes = compare(copies.ne, neWant, 0, drifted) +
                 compare(copies.links, linkWant, RealTimeStatisticTask::LINK_NODE_TYPE, drifted);
  report.drift = drifted.size();
  const size_t shown = std::min(drifted.size(), EXAMPLES);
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
    report.examples.push_back(std::move(example));
  }
  report.ran = true;
  report.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return report;
}

}  // namespace quilmfm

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
};

// One statistic's copied cells: slices, then the copies made again (later
// ones win). Once its shape changed, the slices no longer add up: it is
// sliced afresh.
struct NodeCopies {
  NodeSnapshots slices;
  NodeSnapshots again;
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

// The audit itself, on the calling thread.
AuditReport auditHere(const StatisticAudit::Settings& settings) {
  const auto started = std::chrono::steady_clock::now();
  AuditReport report;
  RT_MUTEX_GUARD(g_auditMutex, report);
  RealStatProcess* const process = RealStatProcess::instance();
  if (!process->IsInited()) {
    return report;
  }
  NERealStatistic* const neStatistic = NERealStatistic::instance();
  LinkRealStatistic* const linkStatistic = LinkRealStatistic::instance();
  // After every hold: a message of the alarm path that came meanwhile goes
  // first, then the tests' hook.
  const auto between = [&settings, process] {
    process->letAlarmPathThrough(settings.letThrough);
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
  // Room for what a busy feed changes during the first slicing, made here
  // rather than by the alarm path's growth under the lock.
  journal.listIds.reserve(kJournalRoom);
  journal.objects.reserve(kJournalRoom);
  journal.links.reserve(kJournalRoom);
  process->startAuditJournal(journal);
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
  const auto sliceAlarms = [&] {
    copies.alarms.clear();
    copies.again.clear();
    std::vector<AlarmCopy> slice;
    slice.reserve(settings.alarmSlice);
    long after = 0;
    bool first = true;
    bool more = true;
    while (more) {
      slice.clear();
      copies.texts.roomFor(3 * settings.alarmSlice);
      held([&] {
        more = process->visitStatusAlarms(
            first, after, settings.alarmSlice,
            [&copies, &slice](const StatusAlm_t& alm) { slice.push_back(copies.compact(alm)); });
      });
      copies.alarms.insert(copies.alarms.end(), slice.begin(), slice.end());
      first = false;
      between();
    }
  };
  const auto sliceNodes = [&settings, &between, &held](auto* statistic, NodeCopies& out) {
    out.restart();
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
  sliceAlarms();
  sliceNodes(neStatistic, copies.ne);
  sliceNodes(linkStatistic, copies.links);

  // 2. The final hold, tried after the slices and after every round: under
  // the status map's lock it takes the journal's changes since the last
  // try. When they fit one slice of each kind and no shape changed, it
  // copies them, ends the journal and the copies are one instant's. Else it
  // lets go at once, and a round copies them again in slices (a statistic
  // whose shape changed, or the map after a start-up, sliced afresh) while
  // the journal gathers what changes meanwhile. The rest shrinks round by
  // round, as one slice copies far more than the alarm path changes while
  // it waits (one message, letAlarmPathThrough), so no hold ever copies
  // more than a slice, however busy the feed.
  // The last resorts. Against a tree that changes shape faster than it can
  // be sliced (objects deleted without end): once it was sliced afresh
  // maxReslices times, the final hold copies it whole. Against a feed whose
  // changes between two tries never fit the final hold (lists of more
  // alarms than its limit, back to back): after maxRounds rounds the final
  // hold copies whatever the journal holds, and the whole map after a
  // start-up, and a statistic whose shape changed whole.
  const auto wholeIfDue = [&settings, &report](auto* statistic, NodeCopies& out, bool rest) {
    if (!out.stale || (!rest && out.reslices < settings.maxReslices)) {
      return;
    }
    out.restart();
    std::string after;
    uint64_t shape = 0;
    statistic->copyNodes(true, after, std::numeric_limits<size_t>::max(), out.slices, shape);
    out.noteShape(shape);
    report.wholeAtOnce = true;
  };
  const size_t finalAlarms = std::min(settings.finalLimit, settings.alarmSlice);
  const size_t finalNodes = std::min(settings.finalLimit, settings.nodeSlice);
  for (;;) {
    bool done = false;
    bool copied = false;
    journal.clear();  // off the lock; its room goes back to the alarm path
    copies.texts.roomFor(3 * finalAlarms);
    roomFor(copies.again, finalAlarms);
    const bool rest = report.rounds >= settings.maxRounds;
    held([&] {
      process->holdStatusAlarms([&] {
        process->drainHeldAuditJournal(journal);
        // As noted, repeats included: the limits bound the hold also when
        // little repeats.
        if (!rest && (journal.reloaded || journal.listIds.size() > finalAlarms ||
                      journal.objects.size() > finalNodes || journal.links.size() > finalNodes)) {
          return;
        }
        copied = true;
        report.restAtOnce = rest;
        fold(journal);
        report.finalChanges =
            journal.listIds.size() + journal.objects.size() + journal.links.size();
        if (journal.reloaded) {
          copies.alarms.clear();
          copies.again.clear();
          long after = 0;
          process->visitHeld(true, after, std::numeric_limits<size_t>::max(),
                             [&copies](const StatusAlm_t& alm) {
                               copies.alarms.push_back(copies.compact(alm));
                             });
        }
        copies.copyAgain(journal.listIds, true);
        uint64_t shape = 0;
        neStatistic->copyChains(journal.objects, copies.ne.again, shape);
        copies.ne.noteShape(shape);
        linkStatistic->copyLinks(journal.links, copies.links.again, shape);
        copies.links.noteShape(shape);
        wholeIfDue(neStatistic, copies.ne, rest);
        wholeIfDue(linkStatistic, copies.links, rest);
        if (copies.ne.stale || copies.links.stale) {
          return;
        }
        process->endHeldAuditJournal();
        journalEnd.held = true;
        done = true;
      });
    });
    if (done) {
      break;
    }
    between();
    ++report.rounds;
    if (!copied) {
      fold(journal);
    }
    if (journal.reloaded) {
      ++report.reslices;
      sliceAlarms();
    } else if (!copied) {
      inSlices(
          journal.listIds, settings.alarmSlice,
          [&](const std::vector<long>& ids) {
            copies.texts.roomFor(3 * ids.size());
            roomFor(copies.again, ids.size());
            held([&] { copies.copyAgain(ids, false); });
          },
          between);
    }
    // A statistic: sliced afresh if its shape changed, else the nodes the
    // journal names copied again, unless the final hold did.
    const auto nodesAgain = [&](auto* statistic, NodeCopies& out,
                                const std::vector<std::string>& keys, auto copy) {
      if (out.stale) {
        ++report.reslices;
        ++out.reslices;
        sliceNodes(statistic, out);
      } else if (!copied) {
        inSlices(
            keys, settings.nodeSlice,
            [&](const std::vector<std::string>& slice) {
              uint64_t shape = 0;
              held([&] { (statistic->*copy)(slice, out.again, shape); });
              out.noteShape(shape);
            },
            between);
      }
    };
    nodesAgain(neStatistic, copies.ne, journal.objects, &NERealStatistic::copyChains);
    nodesAgain(linkStatistic, copies.links, journal.links, &LinkRealStatistic::copyLinks);
  }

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
                 compare(copies.links, linkWant, LINK_NODE_TYPE, drifted);
  report.drift = drifted.size();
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
    report.examples.push_back(std::move(example));
  }
  report.ran = true;
  report.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  return report;
}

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

// The alarm store's contract, held by every back end: one suite of tests,
// instantiated for a back end by the test program that can run it.
//
// A Backend gives:
//   using Store = ...;                  the AlarmStore it makes
//   static constexpr const char* kName; a short name ("sqlite")
//   static constexpr long kKilledLines, kKilledPerLine;
//                                       committed lines (of so many alarms)
//                                       before the process is killed
//   std::string skip() const;           "" or why it cannot run here
//   bool mustRun() const;               a skip() reason is then a failure
//   std::string fresh();                where a new, empty store goes
//   std::string inUse(where) const;     what refuses a second store on where
//   std::string refuseListId(where, id) const;
//                                       makes the store at where (created, not
//                                       open) refuse to hold id; "" or why not
#ifndef RTSTAT_TESTS_SUPPORT_STORECONTRACT_H
#define RTSTAT_TESTS_SUPPORT_STORECONTRACT_H

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/CurAlmMgr.h"
#include "scenario/Replay.h"
#include "server/AlarmStore.h"
#include "server/FeedPlayer.h"
#include "server/LibraryGate.h"
#include "server/RuntimeState.h"
#include "support/AlarmRecords.h"

namespace rtstat_test::store_contract {

using quilmfm::AlmRecord_t;
using rtstat::server::StoreError;
using rtstat_test::alarmRecord;
using rtstat_test::expectSameTable;
using rtstat_test::listIds;

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

template <typename Backend>
class StoreContract : public ::testing::Test {
 protected:
  using Store = typename Backend::Store;
  void SetUp() override {
    const std::string why = m_backend.skip();
    if (!why.empty()) {
      if (m_backend.mustRun()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  Backend m_backend;
};

TYPED_TEST_SUITE_P(StoreContract);

// Names an instance by its back end.
struct BackendName {
  template <typename Backend>
  static std::string GetName(int) {
    return Backend::kName;
  }
};

TYPED_TEST_P(StoreContract, EveryFieldSurvivesReopening) {
  using Store = typename TestFixture::Store;
  AlmRecord_t full;
  full.cCategory = -128;
  full.cLevel = 127;
  full.cRestore = 1;
  full.cConfirm = 1;
  full.lCsn = 9007199254740993L;  // not representable as a double
  full.lDevCsn = LONG_MIN;
  full.strNEFDN = "NE=\xc3\xa9t\xc3\xa9";
  full.strFDN =
      std::string("NE=1,Board=2\0tail\xff\xfe", 19);  // a NUL byte, bytes that are no UTF-8
  full.strLinkFDN = "Link=7";
  full.lListId = -5;
  full.lOperateTimes = 12;
  full.lSpecialAlmStatus = 3;
  full.lAlarmEventFlag = LONG_MAX;
  AlmRecord_t empty;  // defaults, empty strings
  empty.lListId = 6;
  const std::string where = this->m_backend.fresh();
  {
    Store store(where);
    store.begin();
    store.put(full);
    store.put(empty);
    store.commit();
  }
  expectSameTable(Store(where).load(), {full, empty});
}

// The same changes go to the host's table and to the store: after each, the
// store (and the store opened again) holds the host's records, field by
// field, in its order, duplicates of a list id included.
TYPED_TEST_P(StoreContract, TheStoreHoldsTheHostsTableExactly) {
  using Store = typename TestFixture::Store;
  quilmfm::CurAlmMgr* host =
      quilmfm::CurAlmMgr::instance(std::string("store_contract_") + TypeParam::kName);
  host->clear();
  const std::string where = this->m_backend.fresh();
  auto store = std::make_unique<Store>(where);
  auto with = [](long id, const std::string& ne, char level, long csn) {
    AlmRecord_t a = alarmRecord(id, ne + ",B=" + std::to_string(id));
    a.strNEFDN = ne;
    a.cLevel = level;
    a.lCsn = csn;
    a.cCategory = 1;
    a.lAlarmEventFlag = id % 3;
    return a;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  } steps[] = {
      {"table set with duplicates",
       [&] {
         const std::vector<AlmRecord_t> set = {with(1, "NE=1", 1, 10), with(2, "NE=1", 2, 11),
                                               with(1, "NE=2", 3, 12), with(3, "NE=2", 4, 13),
                                               with(2, "NE=3", 1, 14)};
         host->setTable(set);
         store->replaceAll(set);
       }},
      {"a duplicated list id changed: every copy, in place",
       [&] {
         host->addAlarm(with(1, "NE=4", 2, 20));
         store->put(with(1, "NE=4", 2, 20));
       }},
      {"a new list id: appended",
       [&] {
         host->addAlarm(with(9, "NE=1", 3, 21));
         store->put(with(9, "NE=1", 3, 21));
       }},
      {"a duplicated list id removed: every copy; an absent one: nothing",
       [&] {
         host->removeAlarm(2);
         store->remove(2);
         host->removeAlarm(99);
         store->remove(99);
       }},
      {"removed, then stored again: last",
       [&] {
         host->removeAlarm(3);
         store->remove(3);
         host->addAlarm(with(3, "NE=5", 1, 22));
         store->put(with(3, "NE=5", 1, 22));
       }},
      {"an empty table set",
       [&] {
         host->setTable(std::vector<AlmRecord_t>{});
         store->replaceAll({});
         host->addAlarm(with(4, "NE=6", 2, 23));
         store->put(with(4, "NE=6", 2, 23));
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    store->begin();
    step.change();
    store->commit();
    expectSameTable(store->load(), host->alarms());
  }
  store.reset();
  expectSameTable(Store(where).load(), host->alarms());
  host->clear();
}

// A table set larger than the parts a store writes and reads at once comes
// back whole and in order.
TYPED_TEST_P(StoreContract, ALargeTableSetComesBackWholeAndInOrder) {
  using Store = typename TestFixture::Store;
  std::vector<AlmRecord_t> set;
  for (long i = 0; i < 45000; ++i)
    set.push_back(alarmRecord((i * 7919) % 30011, "F" + std::to_string(i)));
  const std::string where = this->m_backend.fresh();
  {
    Store store(where);
    store.begin();
    store.replaceAll(set);
    store.commit();
  }
  const std::vector<AlmRecord_t> loaded = Store(where).load();
  ASSERT_EQ(loaded.size(), set.size());
  for (size_t i = 0; i < set.size(); ++i) {
    ASSERT_EQ(loaded[i].lListId, set[i].lListId) << i;
    ASSERT_EQ(loaded[i].strFDN, set[i].strFDN) << i;
  }
}

TYPED_TEST_P(StoreContract, AnUncommittedLineLeavesNoTrace) {
  using Store = typename TestFixture::Store;
  const std::string where = this->m_backend.fresh();
  const std::string other = this->m_backend.fresh();
  Store store(where);
  store.begin();
  store.put(alarmRecord(1, "kept"));
  store.commit();

  store.begin();
  store.replaceAll({alarmRecord(7, "x")});
  store.put(alarmRecord(8, "y"));
  store.rollback();
  EXPECT_EQ(listIds(store.load()), std::vector<long>{1});

  {
    Store second(other);
    second.begin();
    second.put(alarmRecord(3, "never committed"));
  }  // destroyed inside the transaction
  EXPECT_TRUE(Store(other).load().empty());

  EXPECT_THROW(store.put(alarmRecord(2, "outside")), StoreError);
  EXPECT_THROW(store.commit(), StoreError);
  store.begin();
  EXPECT_THROW(store.begin(), StoreError);
  store.rollback();
  EXPECT_EQ(listIds(store.load()), std::vector<long>{1});
}

// While one store holds the database, another is refused, saying so; once
// the first is closed the database opens again.
TYPED_TEST_P(StoreContract, ASecondStoreIsRefusedWhileTheFirstIsOpen) {
  using Store = typename TestFixture::Store;
  const std::string where = this->m_backend.fresh();
  auto first = std::make_unique<Store>(where);
  first->begin();
  first->put(alarmRecord(1, "first"));
  first->commit();
  try {
    Store second(where);
    ADD_FAILURE() << "opened twice";
  } catch (const StoreError& e) {
    EXPECT_TRUE(contains(e.what(), this->m_backend.inUse(where))) << e.what();
  }
  first.reset();
  EXPECT_EQ(listIds(Store(where).load()), std::vector<long>{1});
}

// The process dies (kill -9) after committed lines and in the middle of the
// next one: the committed lines are all there, the other not at all, and
// the store opens again at once.
TYPED_TEST_P(StoreContract, CommittedLinesSurviveAKilledProcess) {
  using Store = typename TestFixture::Store;
  const std::string where = this->m_backend.fresh();
  constexpr long kLines = TypeParam::kKilledLines, kPerLine = TypeParam::kKilledPerLine,
                 kAlarms = kLines * kPerLine;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      Store store(where);
      for (long line = 0; line < kLines; ++line) {
        store.begin();
        for (long id = line * kPerLine + 1; id <= (line + 1) * kPerLine; ++id)
          store.put(alarmRecord(id, "committed"));
        store.commit();
      }
      store.begin();
      store.remove(1);
      for (long id = kAlarms + 1; id <= kAlarms + kPerLine; ++id)
        store.put(alarmRecord(id, "open"));
      ::raise(SIGKILL);
    } catch (...) {
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const std::vector<AlmRecord_t> loaded = Store(where).load();
  ASSERT_EQ(loaded.size(), static_cast<size_t>(kAlarms));
  for (long id = 1; id <= kAlarms; ++id) {
    ASSERT_EQ(loaded[id - 1].lListId, id);
    ASSERT_EQ(loaded[id - 1].strFDN, "committed");
  }
}

// The feed player stores the lines that arrive together in one transaction,
// committed before any of them plays. When the database refuses one line's
// change, the batch's transaction fails whole; the lines are then stored one
// by one, and only the line refused is left unstored and unplayed.
TYPED_TEST_P(StoreContract, ABatchIsOneTransactionAndOnlyTheLineRefusedIsLeftOut) {
  using Store = typename TestFixture::Store;
  using rtstat::server::FeedPlayer;
  using Kind = FeedPlayer::Outcome::Kind;
  const std::string where = this->m_backend.fresh();
  { Store created(where); }
  ASSERT_EQ(this->m_backend.refuseListId(where, 21), "");
  Store store(where);

  std::ostringstream out;
  rtstat::scenario::Replay host{rtstat::scenario::Options(), out};
  rtstat::server::LibraryGate gate;
  rtstat::server::RuntimeState state;
  FeedPlayer player(host, gate, &store, state);
  ASSERT_EQ(player.play(R"({"op":"start","sendTask":false})", 1).kind, Kind::PLAYED);
  auto playBatch = [&](const std::vector<long>& ids) {
    std::vector<FeedPlayer::Line> batch;
    for (long id : ids) {
      batch.push_back(player.check(R"({"op":"post","alarms":[{"listId":)" + std::to_string(id) +
                                       R"(,"ne":"ne1","level":2}]})",
                                   id, false));
    }
    player.playBatch(batch);
    std::vector<Kind> kinds;
    for (const FeedPlayer::Line& l : batch) kinds.push_back(l.outcome.kind);
    return std::make_pair(kinds, batch);
  };

  auto [kinds, batch] = playBatch({10, 11, 12});
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::PLAYED, Kind::PLAYED, Kind::PLAYED}));
  EXPECT_EQ(state.storeCommits, 1u);
  EXPECT_EQ(listIds(store.load()), (std::vector<long>{10, 11, 12}));

  std::tie(kinds, batch) = playBatch({20, 21, 22});
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::PLAYED, Kind::REFUSED, Kind::PLAYED}));
  EXPECT_EQ(batch[1].outcome.error.rfind("not stored, not played: ", 0), 0u)
      << batch[1].outcome.error;
  EXPECT_TRUE(contains(batch[1].outcome.error, "cannot store alarm 21")) << batch[1].outcome.error;
  EXPECT_EQ(state.storeCommits, 3u);
  EXPECT_EQ(state.storeFailures, 1u);
  EXPECT_EQ(listIds(store.load()), (std::vector<long>{10, 11, 12, 20, 22}));
  EXPECT_FALSE(quilmfm::CurAlmMgr::instance("tbl_cur_alm")->isExistAlmByListId(21));
  EXPECT_TRUE(quilmfm::CurAlmMgr::instance("tbl_cur_alm")->isExistAlmByListId(22));
}

REGISTER_TYPED_TEST_SUITE_P(StoreContract, EveryFieldSurvivesReopening,
                            TheStoreHoldsTheHostsTableExactly,
                            ALargeTableSetComesBackWholeAndInOrder, AnUncommittedLineLeavesNoTrace,
                            ASecondStoreIsRefusedWhileTheFirstIsOpen,
                            CommittedLinesSurviveAKilledProcess,
                            ABatchIsOneTransactionAndOnlyTheLineRefusedIsLeftOut);

}  // namespace rtstat_test::store_contract

#endif

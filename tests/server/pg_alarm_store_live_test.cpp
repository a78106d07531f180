// The alarm store's contract, held by both back ends (the SQLite file and
// the PostgreSQL database), and what is the PostgreSQL store's own: its
// refusals, one server per database, outages of the database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/CurAlmMgr.h"
#include "scenario/Replay.h"
#include "server/AlarmStore.h"
#include "server/FeedPlayer.h"
#include "server/HaLease.h"
#include "server/LibraryGate.h"
#include "server/PgAlarmStore.h"
#include "server/RuntimeState.h"
#include "server/SqliteAlarmStore.h"
#include "support/AlarmRecords.h"
#include "support/LiveServices.h"
#include "support/PgCluster.h"

using quilmfm::AlmRecord_t;
using rtstat::server::HaLease;
using rtstat::server::LeaseTiming;
using rtstat::server::PgAlarmStore;
using rtstat::server::PgStoreOptions;
using rtstat::server::SqliteAlarmStore;
using rtstat::server::StoreError;
using rtstat_test::alarmRecord;
using rtstat_test::expectSameTable;
using rtstat_test::listIds;
using rtstat_test::PgCluster;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// --- the back ends ---

struct SqliteBackend {
  using Store = SqliteAlarmStore;
  SqliteBackend() {
    std::string tmpl = (fs::temp_directory_path() / "alarm-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
  }
  ~SqliteBackend() {
    if (!dir.empty()) fs::remove_all(dir);
  }
  std::string skip() const { return dir.empty() ? "no temporary directory" : ""; }
  // Where a new, empty store goes.
  std::string fresh() { return dir + "/alarms-" + std::to_string(++made) + ".db"; }
  std::string inUse() const { return "in use by another process"; }
  // Makes the store at where (created, not open) refuse to hold listId;
  // "" or why it could not.
  std::string refuseListId(const std::string& where, long listId) const {
    sqlite3* db = nullptr;
    std::string why;
    const std::string id = std::to_string(listId);
    std::string sql;
    for (const char* change : {"INSERT", "UPDATE"}) {
      sql += std::string("CREATE TRIGGER refuse_") + change + " BEFORE " + change +
             " ON alarm WHEN NEW.list_id = " + id +
             " BEGIN SELECT RAISE(ABORT, 'list id refused'); END;";
    }
    if (sqlite3_open(where.c_str(), &db) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    }
    sqlite3_close(db);
    return why;
  }

  std::string dir;
  int made = 0;
};

struct PgBackend {
  using Store = PgAlarmStore;
  std::string skip() const {
    if (!PgCluster::unavailable().empty()) return PgCluster::unavailable();
    return PgCluster::shared().ok() ? "" : PgCluster::shared().error();
  }
  std::string fresh() {
    PgCluster& cluster = PgCluster::shared();
    lastDatabase = cluster.createDatabase();
    return cluster.uri(lastDatabase);
  }
  std::string inUse() const { return "in use by another server"; }
  // As SqliteBackend's, for the database fresh() made last.
  std::string refuseListId(const std::string&, long listId) const {
    return PgCluster::shared().exec("ALTER TABLE rtstat.alarm ADD CONSTRAINT refused_id CHECK"
                                    " (list_id <> " + std::to_string(listId) + ")",
                                    lastDatabase);
  }

  std::string lastDatabase;
};

template <typename Backend>
class StoreContract : public ::testing::Test {
 protected:
  using Store = typename Backend::Store;
  void SetUp() override {
    const std::string why = m_backend.skip();
    if (!why.empty()) {
      if (std::is_same_v<Backend, PgBackend> && PgCluster::unavailable().empty()) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }
  Backend m_backend;
};

struct BackendNames {
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, SqliteBackend> ? "sqlite" : "postgresql";
  }
};
using Backends = ::testing::Types<SqliteBackend, PgBackend>;
TYPED_TEST_SUITE(StoreContract, Backends, BackendNames);

TYPED_TEST(StoreContract, EveryFieldSurvivesReopening) {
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
TYPED_TEST(StoreContract, TheStoreHoldsTheHostsTableExactly) {
  using Store = typename TestFixture::Store;
  quilmfm::CurAlmMgr* host =
      quilmfm::CurAlmMgr::instance("store_contract_" + BackendNames::GetName<TypeParam>(0));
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
TYPED_TEST(StoreContract, ALargeTableSetComesBackWholeAndInOrder) {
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

TYPED_TEST(StoreContract, AnUncommittedLineLeavesNoTrace) {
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
TYPED_TEST(StoreContract, ASecondStoreIsRefusedWhileTheFirstIsOpen) {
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
    EXPECT_TRUE(contains(e.what(), this->m_backend.inUse())) << e.what();
  }
  first.reset();
  EXPECT_EQ(listIds(Store(where).load()), std::vector<long>{1});
}

// The process dies (kill -9) after committed lines and in the middle of the
// next one: the committed lines are all there, the other not at all, and
// the store opens again at once.
TYPED_TEST(StoreContract, CommittedLinesSurviveAKilledProcess) {
  using Store = typename TestFixture::Store;
  const std::string where = this->m_backend.fresh();
  constexpr long kLines = 100, kPerLine = 20, kAlarms = kLines * kPerLine;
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
TYPED_TEST(StoreContract, ABatchIsOneTransactionAndOnlyTheLineRefusedIsLeftOut) {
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

// --- the PostgreSQL store's own ---

class PgStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PgCluster::unavailable().empty()) GTEST_SKIP() << PgCluster::unavailable();
    ASSERT_TRUE(cluster().ok()) << cluster().error();
  }
  static PgCluster& cluster() { return PgCluster::shared(); }
  // A message of the store opened on uri ("" when it opened).
  static std::string refusal(const std::string& uri, PgStoreOptions options = {}) {
    try {
      PgAlarmStore store(uri, options);
      return "";
    } catch (const StoreError& e) {
      return e.what();
    }
  }
  static void putOne(PgAlarmStore& store, long id, const std::string& fdn) {
    store.begin();
    store.put(alarmRecord(id, fdn));
    store.commit();
  }
};

// Each database that is not an alarm store's, cannot be reached or cannot
// be written is refused with a message that names it and says why, and is
// left as it was; a password in the URI is refused without being echoed.
TEST_F(PgStoreTest, DatabasesThatCannotServeAsAStoreAreRefused) {
  PgCluster& pg = cluster();
  const std::string foreign = pg.createDatabase();
  ASSERT_EQ(pg.exec("CREATE TABLE customers (id int); INSERT INTO customers VALUES (1)", foreign),
            "");
  const std::string squatted = pg.createDatabase();
  ASSERT_EQ(
      pg.exec("CREATE SCHEMA rtstat; CREATE TABLE rtstat.store (application text, layout int);"
              "INSERT INTO rtstat.store VALUES ('billing', 1)",
              squatted),
      "");
  const std::string newer = pg.createDatabase();
  { PgAlarmStore made(pg.uri(newer)); }
  ASSERT_EQ(pg.exec("UPDATE rtstat.store SET layout = 9", newer), "");
  const std::string damaged = pg.createDatabase();
  { PgAlarmStore made(pg.uri(damaged)); }
  ASSERT_EQ(pg.exec("DROP TABLE rtstat.lease", damaged), "");
  // Read-only for one role, no rights to write for another, no right to
  // create the tables for a third.
  const std::string shared = pg.createDatabase();
  { PgAlarmStore made(pg.uri(shared)); }
  ASSERT_TRUE(pg.createRole("reader") && pg.createRole("looker") && pg.createRole("guest"))
      << pg.error();
  ASSERT_EQ(pg.exec("ALTER ROLE reader SET default_transaction_read_only = on"), "");
  ASSERT_EQ(pg.exec("GRANT USAGE ON SCHEMA rtstat TO reader, looker;"
                    "GRANT ALL ON ALL TABLES IN SCHEMA rtstat TO reader;"
                    "GRANT SELECT ON ALL TABLES IN SCHEMA rtstat TO looker",
                    shared),
            "");
  const std::string empty = pg.createDatabase();
  const std::string closed =
      "postgresql://postgres@127.0.0.1:" + std::to_string(rtstat_test::freeLoopbackPort()) + "/x";

  struct Case {
    std::string name;
    std::string uri;
    std::string why;
    std::string where;  // named in the message ("": not named)
  } cases[] = {
      {"unreachable", closed, "cannot connect", closed},
      {"no such database", pg.uri("nosuch"), "nosuch", pg.uri("nosuch")},
      {"another program's database", pg.uri(foreign), "holds tables of another program",
       pg.uri(foreign)},
      {"another program's schema", pg.uri(squatted), "belongs to another program",
       pg.uri(squatted)},
      {"a newer layout", pg.uri(newer), "has layout version 9, this program reads 1",
       pg.uri(newer)},
      {"a damaged store", pg.uri(damaged), "missing table rtstat.lease", pg.uri(damaged)},
      {"a read-only role", pg.uri(shared, "reader"), "cannot be written", pg.uri(shared, "reader")},
      {"a role that may only read", pg.uri(shared, "looker"), "cannot be written",
       pg.uri(shared, "looker")},
      {"a role that may not create the tables", pg.uri(empty, "guest"),
       "cannot create the alarm store's tables", pg.uri(empty, "guest")},
      {"a password in the URI",
       "postgresql://postgres:s3cret@127.0.0.1:" + std::to_string(pg.port()) + "/x",
       "carries a password", ""},
      {"a password parameter", pg.uri(shared) + "?sslmode=disable&password=s3cret",
       "carries a password", ""},
      {"not a URI", "host=127.0.0.1 dbname=x", "not a PostgreSQL connection URI", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string what = refusal(c.uri);
    EXPECT_TRUE(contains(what, c.why)) << what;
    if (!c.where.empty()) {
      EXPECT_TRUE(contains(what, c.where)) << what;
    }
    EXPECT_FALSE(contains(what, "s3cret")) << what;
  }
  // Nothing was written to the databases that are not ours.
  EXPECT_EQ(
      pg.exec("SELECT 1/(count(*) = 0)::int FROM pg_namespace WHERE nspname = 'rtstat'", foreign),
      "");
  EXPECT_EQ(pg.exec("SELECT 1/(count(*) = 1)::int FROM customers", foreign), "");
  EXPECT_EQ(pg.exec("SELECT 1/(count(*) = 1)::int FROM rtstat.store WHERE application = 'billing'",
                    squatted),
            "");
}

// A server alone and the nodes of an HA cluster keep each other out of a
// database, in both orders; nodes share it.
TEST_F(PgStoreTest, OneServerOrTheNodesOfOneClusterHoldADatabase) {
  const std::string uri = cluster().uri(cluster().createDatabase());
  const LeaseTiming timing;
  {
    PgAlarmStore alone(uri);
    HaLease lease(uri, "node-a", timing);
    try {
      PgAlarmStore node(uri, lease);
      ADD_FAILURE() << "a node opened a database held by a server";
    } catch (const StoreError& e) {
      EXPECT_TRUE(contains(e.what(), "in use by a server that is not a node of an HA cluster"))
          << e.what();
    }
  }
  HaLease leaseA(uri, "node-a", timing);
  HaLease leaseB(uri, "node-b", timing);
  PgAlarmStore nodeA(uri, leaseA);
  PgAlarmStore nodeB(uri, leaseB);
  EXPECT_TRUE(contains(refusal(uri), "in use by the nodes of an HA cluster")) << refusal(uri);
}

// The database goes away (a clean stop, a crash) and comes back: a line
// meanwhile fails in bounded time and stores nothing; the same store then
// commits again without being opened anew, every committed line kept.
TEST_F(PgStoreTest, TheStoreCarriesOnAfterTheDatabaseRestarts) {
  PgCluster own;
  ASSERT_TRUE(own.ok()) << own.error();
  PgStoreOptions options;
  options.timeout = 3s;
  PgAlarmStore store(own.uri(own.createDatabase()), options);
  long next = 1;
  putOne(store, next++, "before");
  for (bool immediate : {false, true}) {
    SCOPED_TRACE(immediate ? "crash" : "clean stop");
    ASSERT_TRUE(own.stop(immediate));
    const auto started = Clock::now();
    EXPECT_THROW(putOne(store, 1000, "while down"), StoreError);
    EXPECT_THROW(store.load(), StoreError);
    EXPECT_LT(Clock::now() - started, 2 * options.timeout);
    ASSERT_TRUE(own.start()) << own.error();
    putOne(store, next++, "after");
  }
  EXPECT_EQ(listIds(store.load()), (std::vector<long>{1, 2, 3}));
}

// A database that stops answering (frozen, not gone) fails the line in
// bounded time instead of hanging the feed; once it answers again the store
// carries on. A line whose COMMIT was sent before the database froze may
// still commit when it thaws (its outcome was reported unknown); a line
// begun while it was frozen leaves nothing.
TEST_F(PgStoreTest, AFrozenDatabaseFailsTheLineInBoundedTime) {
  PgCluster own;
  ASSERT_TRUE(own.ok()) << own.error();
  PgStoreOptions options;
  options.timeout = 500ms;
  PgAlarmStore store(own.uri(own.createDatabase()), options);
  putOne(store, 1, "before");
  store.begin();
  store.put(alarmRecord(2, "cut off"));
  own.freeze();
  const auto started = Clock::now();
  try {
    store.commit();
    ADD_FAILURE() << "a commit on a frozen database returned";
  } catch (const StoreError& e) {
    EXPECT_TRUE(e.outcomeUnknown()) << e.what();
  }
  EXPECT_THROW(putOne(store, 3, "while frozen"), StoreError);
  const auto took = Clock::now() - started;
  own.thaw();
  EXPECT_LT(took, 6 * options.timeout);
  putOne(store, 4, "after");
  const std::vector<long> stored = listIds(store.load());
  EXPECT_TRUE(stored == (std::vector<long>{1, 4}) || stored == (std::vector<long>{1, 2, 4}))
      << ::testing::PrintToString(stored);
}

// A change that the database refuses fails the transaction: its commit
// reports the failure (the database would answer the COMMIT with a silent
// ROLLBACK) and nothing of the line is stored.
TEST_F(PgStoreTest, ALineWithAFailedChangeIsNotReportedCommitted) {
  const std::string db = cluster().createDatabase();
  PgAlarmStore store(cluster().uri(db));
  putOne(store, 1, "kept");
  ASSERT_EQ(
      cluster().exec("ALTER TABLE rtstat.alarm ADD CONSTRAINT sane_level CHECK (level < 100)", db),
      "");
  AlmRecord_t bad = alarmRecord(3, "refused");
  bad.cLevel = 120;
  store.begin();
  store.put(alarmRecord(2, "with the refused one"));
  EXPECT_THROW(store.put(bad), StoreError);
  EXPECT_THROW(store.commit(), StoreError);
  EXPECT_EQ(listIds(store.load()), std::vector<long>{1});
  putOne(store, 4, "next line");
  EXPECT_EQ(listIds(store.load()), (std::vector<long>{1, 4}));
}

// The password comes from a password file named in the URI; the URI itself
// carries none. Whether the database ever held a table is known to every
// server that opens it.
TEST_F(PgStoreTest, APasswordFileOpensTheStoreAndTheTableIsKnownToHaveBeenHeld) {
  PgCluster& pg = cluster();
  ASSERT_TRUE(pg.createRole("keeper", "k33per")) << pg.error();
  const std::string db = pg.createDatabase("keeper");
  const std::string passfile = pg.dir() + "/pgpass";
  std::ofstream(passfile) << "127.0.0.1:" << pg.port() << ":" << db << ":keeper:k33per\n";
  ASSERT_EQ(::chmod(passfile.c_str(), 0600), 0);
  const std::string uri = pg.uri(db, "keeper");
  EXPECT_TRUE(contains(refusal(uri), "password")) << refusal(uri);
  const std::string withFile = uri + "?passfile=" + passfile;
  {
    PgAlarmStore store(withFile);
    EXPECT_FALSE(store.hasHeldTable());
    store.begin();
    store.commit();  // no change: still no table
    EXPECT_FALSE(store.hasHeldTable());
    store.begin();
    store.replaceAll({});
    store.commit();
    EXPECT_TRUE(store.hasHeldTable());
  }
  PgAlarmStore again(withFile);
  EXPECT_TRUE(again.hasHeldTable());
}

}  // namespace

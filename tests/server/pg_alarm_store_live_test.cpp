// The alarm store's contract (support/StoreContract.h) on PostgreSQL
// databases, and what is the PostgreSQL store's own: its refusals, one
// server per database, outages of the database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "server/AlarmStore.h"
#include "server/HaLease.h"
#include "server/PgAlarmStore.h"
#include "support/AlarmRecords.h"
#include "support/LiveServices.h"
#include "support/PgCluster.h"
#include "support/StoreContract.h"

using quilmfm::AlmRecord_t;
using rtstat::server::HaLease;
using rtstat::server::LeaseTiming;
using rtstat::server::PgAlarmStore;
using rtstat::server::PgStoreOptions;
using rtstat::server::StoreError;
using rtstat_test::alarmRecord;
using rtstat_test::listIds;
using rtstat_test::PgCluster;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using rtstat_test::store_contract::BackendName;
using rtstat_test::store_contract::contains;

// --- the contract, on a database of the shared cluster ---

struct PgBackend {
  using Store = PgAlarmStore;
  static constexpr const char* kName = "postgresql";
  static constexpr long kKilledLines = 100, kKilledPerLine = 20;
  std::string skip() const {
    if (!PgCluster::unavailable().empty()) return PgCluster::unavailable();
    return PgCluster::shared().ok() ? "" : PgCluster::shared().error();
  }
  std::string fresh() {
    PgCluster& cluster = PgCluster::shared();
    lastDatabase = cluster.createDatabase();
    return cluster.uri(lastDatabase);
  }
  // PostgreSQL is installed, but its cluster did not come up.
  bool mustRun() const { return PgCluster::unavailable().empty(); }
  std::string inUse(const std::string&) const { return "in use by another server"; }
  // For the database fresh() made last.
  std::string refuseListId(const std::string&, long listId) const {
    return PgCluster::shared().exec("ALTER TABLE rtstat.alarm ADD CONSTRAINT refused_id CHECK"
                                    " (list_id <> " + std::to_string(listId) + ")",
                                    lastDatabase);
  }

  std::string lastDatabase;
};

}  // namespace

namespace rtstat_test::store_contract {
INSTANTIATE_TYPED_TEST_SUITE_P(postgresql, StoreContract, ::testing::Types<PgBackend>, BackendName);
}  // namespace rtstat_test::store_contract

namespace {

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

// The HA lease on a private PostgreSQL cluster: taking, renewing, expiring
// and handing over the lease; the fencing of the store's commits; a node
// stopped past its lease; the database going away; the takeover time with
// the default timing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/AlarmStore.h"
#include "server/HaLease.h"
#include "server/PgAlarmStore.h"
#include "support/AlarmRecords.h"
#include "support/PgCluster.h"

using quilmfm::AlmRecord_t;
using rtstat::server::HaLease;
using rtstat::server::LeaseRole;
using rtstat::server::LeaseStatus;
using rtstat::server::LeaseTiming;
using rtstat::server::PgAlarmStore;
using rtstat::server::StoreError;
using rtstat_test::alarmRecord;
using rtstat_test::listIds;
using rtstat_test::PgCluster;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Short figures, so that expiries take a second rather than three.
LeaseTiming quick() {
  LeaseTiming t;
  t.leaseTime = 1000ms;
  t.renewInterval = 300ms;
  t.checkInterval = 100ms;
  t.margin = 200ms;
  return t;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Ticks lease until it is active, at most within; the last status.
LeaseStatus tickUntilActive(HaLease& lease, std::chrono::milliseconds within) {
  const auto end = Clock::now() + within;
  LeaseStatus s = lease.tick();
  while (s.role != LeaseRole::Active && Clock::now() < end) {
    std::this_thread::sleep_for(lease.nextTick());
    s = lease.tick();
  }
  return s;
}

void putOne(PgAlarmStore& store, long id, const std::string& fdn) {
  store.begin();
  store.put(alarmRecord(id, fdn));
  store.commit();
}

// fork() for a node of the test's own: the child dies with the test
// process, also when that one is killed.
pid_t forkNode() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0 && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) ::_exit(126);
  return pid;
}

// Kills and reaps the node when the test ends, however it ends.
struct NodeProcess {
  explicit NodeProcess(pid_t p) : pid(p) {}
  ~NodeProcess() { kill(); }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  pid_t pid;
};

class HaLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PgCluster::unavailable().empty()) GTEST_SKIP() << PgCluster::unavailable();
    ASSERT_TRUE(PgCluster::shared().ok()) << PgCluster::shared().error();
    m_uri = PgCluster::shared().uri(PgCluster::shared().createDatabase());
  }
  std::string m_uri;
};

TEST_F(HaLeaseTest, TimingAndNodeNamesAreChecked) {
  struct Case {
    const char* name;
    std::string node;
    LeaseTiming timing;
    const char* why;
  };
  LeaseTiming tight = quick();
  tight.leaseTime = 700ms;  // 2 * 300 + 200 > 700: one late renewal would stop the active
  LeaseTiming zero = quick();
  zero.margin = 0ms;
  const Case cases[] = {
      {"sound", "node-a", quick(), ""},
      {"defaults", "node-a", LeaseTiming{}, ""},
      {"one late renewal would stop the active", "node-a", tight,
       "at least twice the renewal interval"},
      {"no margin", "node-a", zero, "must be positive"},
      {"no name", "", quick(), "1 to 63 bytes"},
      {"a name too long", std::string(64, 'n'), quick(), "1 to 63 bytes"},
      {"a control character", "node\n", quick(), "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      HaLease lease(m_uri, c.node, c.timing);
      EXPECT_EQ(std::string(c.why), "");
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(c.why), "");
      EXPECT_TRUE(contains(e.what(), c.why)) << e.what();
    }
  }
}

// A database the lease cannot use stops the start, as the store's would.
TEST_F(HaLeaseTest, ADatabaseTheLeaseCannotUseIsRefused) {
  PgCluster& pg = PgCluster::shared();
  const std::string foreign = pg.createDatabase();
  ASSERT_EQ(pg.exec("CREATE TABLE customers (id int)", foreign), "");
  const std::string db = m_uri.substr(m_uri.rfind('/') + 1);
  { HaLease made(m_uri, "node-a", quick()); }
  ASSERT_TRUE(pg.createRole("reader")) << pg.error();
  ASSERT_EQ(pg.exec("ALTER ROLE reader SET default_transaction_read_only = on"), "");
  ASSERT_EQ(pg.exec("GRANT USAGE ON SCHEMA rtstat TO reader; GRANT ALL ON ALL TABLES IN SCHEMA "
                    "rtstat TO reader",
                    db),
            "");
  const struct {
    std::string uri;
    const char* why;
  } cases[] = {{pg.uri(foreign), "holds tables of another program"},
               {pg.uri(db, "reader"), "cannot be written"},
               {"postgresql://postgres:pw@127.0.0.1/x", "carries a password"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    try {
      HaLease lease(c.uri, "node-a", quick());
      ADD_FAILURE() << "opened";
    } catch (const StoreError& e) {
      EXPECT_TRUE(contains(e.what(), c.why)) << e.what();
    }
  }
}

// One node takes the lease, the other watches it; renewals keep the epoch;
// when the holder stops renewing, it stops acting before the other can
// take the lease, which the other then does at a new epoch; the old holder
// learns it lost the lease.
TEST_F(HaLeaseTest, TheLeaseIsTakenRenewedAndTakenOverAfterItExpires) {
  HaLease a(m_uri, "node-a", quick());
  HaLease b(m_uri, "node-b", quick());
  const LeaseStatus first = a.tick();
  EXPECT_EQ(first.role, LeaseRole::Active);
  EXPECT_TRUE(first.tookOver);
  EXPECT_EQ(first.epoch, 1);
  EXPECT_EQ(a.nextTick(), quick().renewInterval);
  const LeaseStatus watching = b.tick();
  EXPECT_EQ(watching.role, LeaseRole::Standby);
  EXPECT_EQ(watching.holder, "node-a");
  EXPECT_EQ(b.nextTick(), quick().checkInterval);
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(quick().renewInterval);
    const LeaseStatus renewed = a.tick();
    EXPECT_EQ(renewed.role, LeaseRole::Active);
    EXPECT_FALSE(renewed.tookOver);
    EXPECT_EQ(renewed.epoch, 1);
    EXPECT_EQ(b.tick().role, LeaseRole::Standby);
  }

  // a stops renewing (as a stopped process would).
  const auto end = Clock::now() + 5s;
  LeaseStatus s = b.tick();
  while (s.role != LeaseRole::Active && Clock::now() < end) {
    EXPECT_FALSE(s.tookOver);
    std::this_thread::sleep_for(b.nextTick());
    s = b.tick();
    // Never two actives: a is fenced before b can take over.
    if (s.role == LeaseRole::Active) {
      EXPECT_FALSE(a.holds());
    }
  }
  ASSERT_EQ(s.role, LeaseRole::Active);
  EXPECT_TRUE(s.tookOver);
  EXPECT_EQ(s.epoch, 2);
  EXPECT_GE(s.overdue.count(), 0);
  EXPECT_LT(s.overdue, 1000ms);
  EXPECT_EQ(a.role(), LeaseRole::Fenced);
  const LeaseStatus lost = a.tick();
  EXPECT_EQ(lost.role, LeaseRole::Standby);
  EXPECT_TRUE(lost.lost);
  EXPECT_EQ(lost.holder, "node-b");
  EXPECT_EQ(lost.epoch, 2);
  EXPECT_EQ(a.hold().epoch, 0);
}

// A clean stop gives the lease up: the standby takes it at its next look,
// not after the expiry.
TEST_F(HaLeaseTest, AReleasedLeaseIsTakenAtOnce) {
  LeaseTiming slow = quick();
  slow.leaseTime = 30s;
  HaLease b(m_uri, "node-b", slow);
  {
    HaLease a(m_uri, "node-a", slow);
    ASSERT_EQ(a.tick().role, LeaseRole::Active);
    EXPECT_EQ(b.tick().role, LeaseRole::Standby);
  }  // released by the destructor
  const LeaseStatus s = b.tick();
  EXPECT_EQ(s.role, LeaseRole::Active);
  EXPECT_EQ(s.epoch, 2);
}

// The store of a node commits only under the lease it began with: refused
// by the node itself once its deadline has passed, and by the database when
// the lease is no longer the node's there, whatever the node believes.
// Nothing of a refused commit is stored.
TEST_F(HaLeaseTest, CommitsAreFencedByTheLease) {
  PgCluster& pg = PgCluster::shared();
  const std::string db = m_uri.substr(m_uri.rfind('/') + 1);
  HaLease a(m_uri, "node-a", quick());
  PgAlarmStore store(m_uri, a);
  EXPECT_THROW(putOne(store, 1, "before the lease"), StoreError);
  ASSERT_EQ(a.tick().role, LeaseRole::Active);
  putOne(store, 1, "under epoch 1");

  struct Case {
    const char* name;
    std::function<void()> meanwhile;  // between begin() and commit()
    const char* why;
  } cases[] = {
      {"the database moved the lease (the node still believes it holds it)",
       [&] {
         ASSERT_EQ(pg.exec("UPDATE rtstat.lease SET holder = 'node-b', epoch = epoch + 1", db), "");
       },
       "fenced: the lease is held by node-b"},
      {"the lease expired by the database's clock",
       [&] {
         ASSERT_EQ(pg.exec("UPDATE rtstat.lease SET expires_at = now() - interval '1 second'", db),
                   "");
       },
       "has expired"},
      {"the node's own deadline passed",
       [&] { std::this_thread::sleep_for(quick().leaseTime - quick().margin + 100ms); },
       "does not hold the lease (not renewed in time)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lease back to node-a, fresh.
    ASSERT_EQ(pg.exec("UPDATE rtstat.lease SET holder = NULL, expires_at = now()", db), "");
    a.release();
    ASSERT_EQ(a.tick().role, LeaseRole::Active);
    store.begin();
    store.put(alarmRecord(2, "refused"));
    c.meanwhile();
    try {
      store.commit();
      ADD_FAILURE() << "committed";
    } catch (const StoreError& e) {
      EXPECT_TRUE(contains(e.what(), c.why)) << e.what();
    }
    EXPECT_EQ(listIds(store.load()), std::vector<long>{1});
  }
}

// A node stopped (SIGSTOP) while active, past its lease: another takes over
// and loads the table; the stopped node, continued, commits nothing more,
// and every line it had reported committed is in the table the new active
// loaded.
TEST_F(HaLeaseTest, ANodeStoppedPastItsLeaseCommitsNothingOnceContinued) {
  int reports[2];
  ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
  const pid_t child = forkNode();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(reports[0]);
    try {
      HaLease lease(m_uri, "node-a", quick());
      PgAlarmStore store(m_uri, lease);
      auto nextTick = Clock::now();
      for (long id = 1;;) {
        if (Clock::now() >= nextTick) {
          lease.tick();
          nextTick = Clock::now() + lease.nextTick();
        }
        if (!lease.holds()) {
          std::this_thread::sleep_for(20ms);
          continue;
        }
        try {
          putOne(store, id, "from node-a");
          if (::write(reports[1], &id, sizeof id) != sizeof id) ::_exit(3);
          ++id;
        } catch (const StoreError&) {
        }
      }
    } catch (...) {
      ::_exit(2);
    }
  }
  NodeProcess node(child);
  ::close(reports[1]);
  // block: waits at most 10 s for the first report (a node that never
  // takes the lease must fail the test, not hold it).
  auto reported = [&](bool block) {
    std::vector<long> out;
    if (block) {
      pollfd ready{reports[0], POLLIN, 0};
      if (::poll(&ready, 1, 10000) != 1) return out;
    }
    ::fcntl(reports[0], F_SETFL, block ? 0 : O_NONBLOCK);
    long id = 0;
    while (::read(reports[0], &id, sizeof id) == sizeof id) {
      out.push_back(id);
      if (block) break;
    }
    return out;
  };
  std::vector<long> committed = reported(true);  // the first line: node-a is active
  ASSERT_FALSE(committed.empty());
  std::this_thread::sleep_for(300ms);
  ::kill(child, SIGSTOP);
  const std::vector<long> more = reported(false);
  committed.insert(committed.end(), more.begin(), more.end());

  HaLease b(m_uri, "node-b", quick());
  const LeaseStatus s = tickUntilActive(b, 5s);
  ASSERT_EQ(s.role, LeaseRole::Active);
  EXPECT_EQ(s.epoch, 2);
  PgAlarmStore store(m_uri, b);
  const std::vector<long> atTakeover = listIds(store.load());

  ::kill(child, SIGCONT);
  std::this_thread::sleep_for(quick().leaseTime);  // node-a runs its loop
  const std::vector<long> late = reported(false);
  node.kill();
  ::close(reports[0]);

  // Reports written after SIGCONT are of lines committed before the stop.
  committed.insert(committed.end(), late.begin(), late.end());
  const std::set<long> have(atTakeover.begin(), atTakeover.end());
  for (long id : committed) EXPECT_EQ(have.count(id), 1u) << "committed line " << id << " lost";
  EXPECT_EQ(listIds(store.load()), atTakeover) << "node-a committed after the takeover";
}

// The database goes away for longer than the lease: the active node stops
// acting (fenced, its store refuses lines); when the database is back, the
// node renews the same epoch and its store commits again, nothing lost.
TEST_F(HaLeaseTest, TheActiveActsAgainWhenTheDatabaseComesBack) {
  PgCluster own;
  ASSERT_TRUE(own.ok()) << own.error();
  const std::string uri = own.uri(own.createDatabase());
  HaLease a(uri, "node-a", quick());
  rtstat::server::PgStoreOptions options;
  options.timeout = 1s;
  PgAlarmStore store(uri, a, options);
  ASSERT_EQ(a.tick().role, LeaseRole::Active);
  putOne(store, 1, "before");

  ASSERT_TRUE(own.stop());
  const auto end = Clock::now() + 2 * quick().leaseTime;
  LeaseStatus s;
  while (Clock::now() < end) {
    s = a.tick();
    EXPECT_NE(s.error, "");
    std::this_thread::sleep_for(a.nextTick());
  }
  EXPECT_EQ(a.role(), LeaseRole::Fenced);
  EXPECT_THROW(putOne(store, 2, "while down"), StoreError);

  ASSERT_TRUE(own.start()) << own.error();
  s = a.tick();
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.role, LeaseRole::Active);
  EXPECT_FALSE(s.tookOver);
  EXPECT_EQ(s.epoch, 1);
  putOne(store, 3, "after");
  EXPECT_EQ(listIds(store.load()), (std::vector<long>{1, 3}));
}

// With the default timing, a standby holds the lease within 5 s of the
// active's death (kill -9).
TEST_F(HaLeaseTest, AStandbyTakesOverWithinFiveSecondsOfTheActivesDeath) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = forkNode();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    try {
      HaLease lease(m_uri, "node-a");
      bool told = false;
      for (;;) {
        lease.tick();
        if (lease.holds() && !told) told = ::write(ready[1], "a", 1) == 1;
        std::this_thread::sleep_for(lease.nextTick());
      }
    } catch (...) {
      ::_exit(2);
    }
  }
  NodeProcess node(child);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  HaLease b(m_uri, "node-b");
  ASSERT_EQ(b.tick().role, LeaseRole::Standby);
  // The active renews for a while, then dies at a random point of its cycle.
  std::this_thread::sleep_for(1500ms);
  const auto died = Clock::now();
  node.kill();
  const LeaseStatus s = tickUntilActive(b, 10s);
  const auto took = Clock::now() - died;
  ASSERT_EQ(s.role, LeaseRole::Active);
  EXPECT_TRUE(s.tookOver);
  EXPECT_LT(took, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
}

}  // namespace

// The alarm table in PostgreSQL (tables: PgStoreSchema.h).
//
// Order: new rows take the next "seq" of the identity, so that loading by
// seq gives the host's order as long as rows are only appended or updated
// in place. A put() of a list id that is there updates every row of it in
// place, as the host replaces every copy; a new list id is appended; both
// in one statement. A table set deletes the rows and copies the new ones in
// (binary COPY, in parts, each part one bounded round trip).
//
// Transactions: begin() starts one and learns its transaction id, so that a
// commit whose answer is lost with the connection can be settled afterwards
// (pg_xact_status). The commit, the lease check before it (HA) and the mark
// that the database holds a table go in one message: no other node can take
// the lease between the check and the COMMIT (the check share-locks the
// lease row), and a process stopped between them cannot hold that lock. A
// COMMIT that the server turns into a ROLLBACK (the transaction had failed)
// is reported as a failure, never as a commit.
#include "server/PgAlarmStore.h"

#include <cstring>
#include <thread>

#include "server/HaLease.h"
#include "server/PgConnection.h"
#include "server/PgStoreSchema.h"

namespace rtstat::server {

namespace {


constexpr size_t kCopyRows = 10000;  // records per COPY of a table set
constexpr int kLoadRows = 20000;     // records per page of a load
// Server-side keepalives of the store's session: the database notices a
// server whose machine died and drops its lock within half a minute, so that
// a replacement can start.
constexpr int kKeepaliveIdleS = 10;
constexpr int kKeepaliveIntervalS = 5;
constexpr int kKeepaliveCount = 3;
constexpr int kLockWaitMs = 1000;
const char kLockNotAvailable[] = "55P03";

const char kColumns[] =
    "list_id, category, level, restore_flag, confirm_flag, csn, dev_csn, ne_fdn, fdn, link_fdn, "
    "operate_times, special_status, event_flag";

const PgStatement kPut{
    "rtstat_put",
    "WITH changed AS ("
    " UPDATE rtstat.alarm SET category = $2, level = $3, restore_flag = $4, confirm_flag = $5,"
    " csn = $6, dev_csn = $7, ne_fdn = $8, fdn = $9, link_fdn = $10, operate_times = $11,"
    " special_status = $12, event_flag = $13 WHERE list_id = $1 RETURNING 1)"
    " INSERT INTO rtstat.alarm (list_id, category, level, restore_flag, confirm_flag, csn, dev_csn,"
    " ne_fdn, fdn, link_fdn, operate_times, special_status, event_flag)"
    " SELECT $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13"
    " WHERE NOT EXISTS (SELECT 1 FROM changed)"};
const PgStatement kRemove{"rtstat_remove", "DELETE FROM rtstat.alarm WHERE list_id = $1"};
const PgStatement kPage{"rtstat_page", std::string("SELECT seq, ") + kColumns +
                                           " FROM rtstat.alarm WHERE seq > $1 ORDER BY seq LIMIT " +
                                           std::to_string(kLoadRows)};

void bindAlarm(PgParams& p, const quilmfm::AlmRecord_t& a) {
  p.int64(a.lListId)
      .int16(a.cCategory)
      .int16(a.cLevel)
      .int16(a.cRestore)
      .int16(a.cConfirm)
      .int64(a.lCsn)
      .int64(a.lDevCsn)
      .bytes(a.strNEFDN)
      .bytes(a.strFDN)
      .bytes(a.strLinkFDN)
      .int64(a.lOperateTimes)
      .int64(a.lSpecialAlmStatus)
      .int64(a.lAlarmEventFlag);
}

// PostgreSQL's binary COPY format.
void putInt(std::string& out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void putField(std::string& out, uint64_t v, int bytes) {
  putInt(out, static_cast<uint64_t>(bytes), 4);
  putInt(out, v, bytes);
}
void putField(std::string& out, const std::string& v) {
  putInt(out, v.size(), 4);
  out += v;
}

std::string copyData(const std::vector<quilmfm::AlmRecord_t>& alarms, size_t from, size_t to) {
  std::string out("PGCOPY\n\377\r\n\0", 11);
  putInt(out, 0, 4);  // flags
  putInt(out, 0, 4);  // header extension
  for (size_t i = from; i < to; ++i) {
    const quilmfm::AlmRecord_t& a = alarms[i];
    putInt(out, 13, 2);
    putField(out, static_cast<uint64_t>(a.lListId), 8);
    for (char c : {a.cCategory, a.cLevel, a.cRestore, a.cConfirm})
      putField(out, static_cast<uint64_t>(static_cast<int64_t>(c)), 2);
    putField(out, static_cast<uint64_t>(a.lCsn), 8);
    putField(out, static_cast<uint64_t>(a.lDevCsn), 8);
    putField(out, a.strNEFDN);
    putField(out, a.strFDN);
    putField(out, a.strLinkFDN);
    putField(out, static_cast<uint64_t>(a.lOperateTimes), 8);
    putField(out, static_cast<uint64_t>(a.lSpecialAlmStatus), 8);
    putField(out, static_cast<uint64_t>(a.lAlarmEventFlag), 8);
  }
  putInt(out, 0xffff, 2);  // end of data
  return out;
}

}  // namespace

struct PgAlarmStore::Impl {
  PgStoreOptions options;
  const HaLease* lease = nullptr;  // null: alone on the database
  std::unique_ptr<PgConnection> conn;
  bool inTransaction = false;
  bool failed = false;      // a change of the open transaction failed
  bool changed = false;     // the open transaction changed the table
  int64_t epoch = 0;        // the lease's epoch the transaction began under
  std::string xid;          // the open transaction's id
  bool tableKnown = false;  // rtstat.store.table_since is set

  PgDeadline deadline() const { return PgClock::now() + options.timeout; }
  const std::string& where() const { return conn->uri().display; }
  [[noreturn]] void refuse(const std::string& why) const {
    throw StoreError("alarm store " + where() + ": " + why);
  }
  // A commit whose outcome cannot be known: StoreError::outcomeUnknown().
  [[noreturn]] void unknownOutcome(const std::string& why) const;
  [[noreturn]] void fail(const std::string& doing, const PgError& e) const {
    refuse(doing + ": " + e.what());
  }

  void connect();
  void ensureConnected() {
    if (!conn->connected()) connect();
  }
  void lockDatabase(PgDeadline d);
  void proveWritable(PgDeadline d);
  void requireTransaction(const char* op) const {
    if (!inTransaction) refuse(std::string(op) + " outside a transaction");
    if (failed) refuse(std::string(op) + " after a failed change: roll the transaction back");
  }
  // Checks that this node may act: under the lease it holds now (begun 0)
  // or under the epoch the transaction began with. The epoch held.
  int64_t requireLease(int64_t begun);
  void abandon();  // ends the open transaction in the database, quietly
  bool settleLostCommit();
};

void PgAlarmStore::Impl::connect() {
  const PgDeadline d = deadline();
  try {
    conn->connect(d);
    std::string setup = "SET statement_timeout = " + std::to_string(options.timeout.count()) +
                        "; SET tcp_keepalives_idle = " + std::to_string(kKeepaliveIdleS) +
                        "; SET tcp_keepalives_interval = " + std::to_string(kKeepaliveIntervalS) +
                        "; SET tcp_keepalives_count = " + std::to_string(kKeepaliveCount);
    // A node stopped inside a transaction must not keep the rows it locked
    // from the node that takes over.
    if (lease != nullptr)
      setup += "; SET idle_in_transaction_session_timeout = " +
               std::to_string(lease->timing().leaseTime.count());
    conn->exec(setup, d);
    openPgStoreSchema(*conn, d);
    lockDatabase(d);
    proveWritable(d);
  } catch (const PgError& e) {
    conn->close();
    refuse(e.what());
  }
}

// The lock is waited for briefly: the session of a server that has just
// died (a restart after a crash) may not have ended yet.
void PgAlarmStore::Impl::lockDatabase(PgDeadline d) {
  const std::string key = std::to_string(kPgLockClass) + ", " + std::to_string(kPgLockServer);
  const bool alone = lease == nullptr;
  try {
    conn->exec("SET lock_timeout = " + std::to_string(kLockWaitMs) + "; SELECT " +
                   (alone ? "pg_advisory_lock(" : "pg_advisory_lock_shared(") + key +
                   "); SET lock_timeout = 0",
               d);
    return;
  } catch (const PgError& e) {
    if (e.sqlstate() != kLockNotAvailable) throw;
  }
  if (!alone) throw PgError("in use by a server that is not a node of an HA cluster");
  PgResult nodes = conn->exec(
      "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND mode = 'ShareLock' AND granted"
      " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())"
      " AND classid = " +
          std::to_string(kPgLockClass) + " AND objid = " + std::to_string(kPgLockServer),
      d);
  if (nodes.text(0, 0) != "0")
    throw PgError(
        "in use by the nodes of an HA cluster (another server keeps its table in this database)");
  throw PgError("in use by another server (another server keeps its table in this database)");
}

// A store that reads but cannot write (a read-only role or server, rights
// missing) must stop the start, not refuse every line later: one write is
// committed now, and each kind of change is tried on no row.
void PgAlarmStore::Impl::proveWritable(PgDeadline d) {
  try {
    PgResult known =
        conn->exec("BEGIN; UPDATE rtstat.store SET opened_at = now(), opened_by = " +
                       conn->literal(options.applicationName) + "; INSERT INTO rtstat.alarm (" +
                       kColumns + ") SELECT " + kColumns +
                       " FROM rtstat.alarm WHERE false"
                       "; UPDATE rtstat.alarm SET list_id = list_id WHERE false"
                       "; DELETE FROM rtstat.alarm WHERE false"
                       "; SELECT table_since IS NOT NULL FROM rtstat.store",
                   d);
    tableKnown = known.rows() == 1 && known.text(0, 0) == "t";
    PgResult done = conn->exec("COMMIT", d);
    if (done.command() != "COMMIT") throw PgError("the database rolled the write back");
  } catch (const PgError& e) {
    if (e.connectionLost()) throw;
    abandon();
    throw PgError(std::string("the database cannot be written: ") + e.what(), e.sqlstate());
  }
}

int64_t PgAlarmStore::Impl::requireLease(int64_t begun) {
  if (lease == nullptr) return 0;
  const LeaseHold held = lease->hold();
  if (!held.valid())
    refuse("fenced: this node (" + lease->node() + ") does not hold the lease" +
           (held.epoch > 0 ? " (not renewed in time)" : ""));
  if (begun != 0 && held.epoch != begun)
    refuse("fenced: the lease moved from epoch " + std::to_string(begun) + " to " +
           std::to_string(held.epoch) + " during the transaction");
  return held.epoch;
}

void PgAlarmStore::Impl::abandon() {
  if (!conn->connected() || !conn->inTransaction()) return;
  try {
    conn->exec("ROLLBACK", deadline());
  } catch (const PgError&) {
    conn->close();  // closing ends the transaction too
  }
}

// The connection was lost with the COMMIT sent: ask a new one whether the
// transaction committed. True when it did; false when it did not; throws
// when that cannot be known in time.
bool PgAlarmStore::Impl::settleLostCommit() {
  const PgDeadline d = deadline();
  try {
    ensureConnected();
    for (;;) {
      PgResult r = conn->exec("SELECT pg_xact_status(" + conn->literal(xid) + "::xid8)", d);
      const std::string status = r.isNull(0, 0) ? "" : r.text(0, 0);
      if (status == "committed") return true;
      if (status == "aborted" || status.empty()) return false;
      // "in progress": the old session has not ended yet.
      if (PgClock::now() + std::chrono::milliseconds(50) >= d) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } catch (const StoreError& e) {
    unknownOutcome(e.what());
  } catch (const PgError& e) {
    unknownOutcome(e.what());
  }
  unknownOutcome("");
}

void PgAlarmStore::Impl::unknownOutcome(const std::string& why) const {
  throw StoreError("alarm store " + where() +
                       ": the connection was lost during the commit, and whether it committed is "
                       "unknown" +
                       (why.empty() ? std::string() : " (" + why + ")"),
                   true);
}

PgAlarmStore::PgAlarmStore(const std::string& uri, PgStoreOptions options)
    : m_impl(std::make_unique<Impl>()) {
  m_impl->options = std::move(options);
  try {
    m_impl->conn = std::make_unique<PgConnection>(parsePgUri(uri), m_impl->options.applicationName);
  } catch (const PgError& e) {
    throw StoreError(std::string("alarm store: ") + e.what());
  }
  m_impl->connect();
}

PgAlarmStore::PgAlarmStore(const std::string& uri, const HaLease& lease, PgStoreOptions options)
    : m_impl(std::make_unique<Impl>()) {
  m_impl->options = std::move(options);
  m_impl->lease = &lease;
  try {
    m_impl->conn = std::make_unique<PgConnection>(parsePgUri(uri), m_impl->options.applicationName);
  } catch (const PgError& e) {
    throw StoreError(std::string("alarm store: ") + e.what());
  }
  m_impl->connect();
}

PgAlarmStore::~PgAlarmStore() {
  if (m_impl->inTransaction) m_impl->abandon();
}

const std::string& PgAlarmStore::where() const { return m_impl->where(); }

std::vector<quilmfm::AlmRecord_t> PgAlarmStore::load() const {
  Impl& im = *m_impl;
  std::vector<quilmfm::AlmRecord_t> alarms;
  const bool own = !im.inTransaction;
  try {
    if (own) {
      // One snapshot over every page; once more on a new connection when
      // the idle one broke.
      im.ensureConnected();
      try {
        im.conn->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", im.deadline());
      } catch (const PgError& e) {
        if (!e.connectionLost()) throw;
        im.ensureConnected();
        im.conn->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", im.deadline());
      }
    }
    int64_t after = INT64_MIN;
    for (;;) {
      PgParams params;
      params.int64(after);
      PgResult r = im.conn->exec(kPage, params, im.deadline(), true);
      const int n = r.rows();
      for (int i = 0; i < n; ++i) {
        quilmfm::AlmRecord_t a;
        after = r.integer(i, 0);
        a.lListId = static_cast<long>(r.integer(i, 1));
        a.cCategory = static_cast<char>(r.integer(i, 2));
        a.cLevel = static_cast<char>(r.integer(i, 3));
        a.cRestore = static_cast<char>(r.integer(i, 4));
        a.cConfirm = static_cast<char>(r.integer(i, 5));
        a.lCsn = static_cast<long>(r.integer(i, 6));
        a.lDevCsn = static_cast<long>(r.integer(i, 7));
        a.strNEFDN = r.bytes(i, 8);
        a.strFDN = r.bytes(i, 9);
        a.strLinkFDN = r.bytes(i, 10);
        a.lOperateTimes = static_cast<long>(r.integer(i, 11));
        a.lSpecialAlmStatus = static_cast<long>(r.integer(i, 12));
        a.lAlarmEventFlag = static_cast<long>(r.integer(i, 13));
        alarms.push_back(std::move(a));
      }
      if (n < kLoadRows) break;
    }
    if (own) im.conn->exec("COMMIT", im.deadline());
  } catch (const PgError& e) {
    if (own)
      im.abandon();
    else
      im.failed = true;
    im.fail("cannot read the alarms", e);
  }
  return alarms;
}

void PgAlarmStore::begin() {
  Impl& im = *m_impl;
  if (im.inTransaction) im.refuse("begin inside an open transaction");
  const int64_t epoch = im.requireLease(0);
  for (bool again = true;; again = false) {
    im.ensureConnected();
    try {
      PgResult r = im.conn->exec("BEGIN; SELECT pg_current_xact_id()", im.deadline());
      im.xid = r.text(0, 0);
      break;
    } catch (const PgError& e) {
      // A connection that broke while idle (the database restarted since
      // the last line) fails here first: once more on a new one.
      if (e.connectionLost() && again) continue;
      im.abandon();
      im.fail("cannot begin a transaction", e);
    }
  }
  im.inTransaction = true;
  im.failed = false;
  im.changed = false;
  im.epoch = epoch;
}

void PgAlarmStore::commit() {
  Impl& im = *m_impl;
  if (!im.inTransaction) im.refuse("commit outside a transaction");
  if (im.failed) {
    rollback();
    im.refuse("cannot commit: a change of the transaction failed (nothing of it is stored)");
  }
  try {
    im.requireLease(im.epoch);
  } catch (const StoreError&) {
    rollback();
    throw;
  }
  std::string sql;
  if (im.lease != nullptr)
    sql += "SELECT rtstat.fence(" + im.conn->literal(im.lease->node()) + ", " +
           std::to_string(im.epoch) + "); ";
  const bool marks = im.changed && !im.tableKnown;
  if (marks) sql += "UPDATE rtstat.store SET table_since = now() WHERE table_since IS NULL; ";
  sql += "COMMIT";
  im.inTransaction = false;
  try {
    PgResult r = im.conn->exec(sql, im.deadline());
    if (r.command() != "COMMIT")
      im.refuse("cannot commit: the database rolled the transaction back");
  } catch (const PgError& e) {
    if (e.connectionLost()) {
      if (!im.settleLostCommit()) im.fail("cannot commit", e);
    } else {
      im.abandon();
      if (e.sqlstate() == kPgFencedState) im.refuse(e.what());
      im.fail("cannot commit", e);
    }
  }
  if (marks) im.tableKnown = true;
}

void PgAlarmStore::rollback() {
  Impl& im = *m_impl;
  if (!im.inTransaction) return;
  im.inTransaction = false;
  im.failed = false;
  im.abandon();
}

void PgAlarmStore::replaceAll(const std::vector<quilmfm::AlmRecord_t>& alarms) {
  Impl& im = *m_impl;
  im.requireTransaction("replaceAll");
  try {
    im.conn->exec("DELETE FROM rtstat.alarm", im.deadline());
    // Every record, duplicates of a list id included, as the host keeps them.
    for (size_t from = 0; from < alarms.size(); from += kCopyRows) {
      const size_t to = std::min(alarms.size(), from + kCopyRows);
      im.conn->copyIn(
          std::string("COPY rtstat.alarm (") + kColumns + ") FROM STDIN (FORMAT binary)",
          copyData(alarms, from, to), im.deadline());
    }
  } catch (const PgError& e) {
    im.failed = true;
    im.fail("cannot store the table", e);
  }
  im.changed = true;
}

void PgAlarmStore::put(const quilmfm::AlmRecord_t& alarm) {
  Impl& im = *m_impl;
  im.requireTransaction("put");
  PgParams params;
  bindAlarm(params, alarm);
  try {
    im.conn->exec(kPut, params, im.deadline());
  } catch (const PgError& e) {
    im.failed = true;
    im.fail("cannot store alarm " + std::to_string(alarm.lListId), e);
  }
  im.changed = true;
}

void PgAlarmStore::remove(long listId) {
  Impl& im = *m_impl;
  im.requireTransaction("remove");
  PgParams params;
  params.int64(listId);
  try {
    im.conn->exec(kRemove, params, im.deadline());
  } catch (const PgError& e) {
    im.failed = true;
    im.fail("cannot remove alarm " + std::to_string(listId), e);
  }
  im.changed = true;
}

bool PgAlarmStore::hasHeldTable() {
  Impl& im = *m_impl;
  if (im.tableKnown) return true;
  try {
    if (!im.inTransaction) im.ensureConnected();
    PgResult r = im.conn->exec("SELECT table_since IS NOT NULL FROM rtstat.store", im.deadline());
    im.tableKnown = r.rows() == 1 && r.text(0, 0) == "t";
  } catch (const PgError& e) {
    im.fail("cannot read the store's state", e);
  }
  return im.tableKnown;
}

}  // namespace rtstat::server

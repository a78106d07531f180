// The reference host's current alarm table kept in a PostgreSQL database,
// so that the table survives the machine of the server that keeps it, and
// so that several servers (the nodes of an HA cluster) can share it.
//
// The same contract as the file store: the host's table exactly (every
// record with every field, in the host's order, a list id held more than
// once included); a change of the table made by one feed line (or by the
// lines posted together) is one transaction, begin() ... commit(), and the
// caller hands the line to the library only after commit() returned. A
// committed transaction is on the database server when commit() returns;
// how it survives that server's crash is the server's setting
// (synchronous_commit, replication), not ours.
//
// Opened from a connection URI (postgresql://... or postgres://...; see
// PgConnection.h for passwords). The database must hold an alarm store of
// our layout, or nothing at all (the store's tables are then created, see
// PgStoreSchema.h); it must be writable by the URI's role. Alone, a store
// holds the database for its life (a session-level advisory lock, waited
// for up to a second when opened, as a crashed server's session may take a
// moment to end): a second server on it is refused, as is an HA node. The
// lock belongs to the session: connect directly (or through a pooler in
// session mode), never through a transaction pooler. With a lease, it is one node
// of an HA cluster: the nodes share the database (a shared advisory lock,
// which keeps a server that is not a node out), and each commit is fenced
// by the lease (HaLease.h): begin() and commit() fail when the node does
// not hold the lease by its own deadline, and the database refuses the
// commit, changing nothing, when the lease has moved to another epoch since
// begin() or has expired by the database's clock.
//
// Outages: each round trip with the database is bounded (options.timeout);
// a lost connection fails the operation with StoreError, and the next
// begin() or load() connects again (checking the database and taking the
// advisory lock again). When the connection is lost during commit(), the
// store connects again and asks the database whether the transaction
// committed: commit() returns when it did, and throws when it did not or
// when that cannot be known within the timeout (the line is then not
// acknowledged; repeating it is harmless, a line's change being absolute).
//
// Thread safety: none; one thread (the feed player) uses a store. The lease
// is read from it under the lease's own lock.
#ifndef RTSTAT_SERVER_PGALARMSTORE_H
#define RTSTAT_SERVER_PGALARMSTORE_H

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/AlmRecord.h"
#include "server/AlarmStore.h"

namespace rtstat::server {

class HaLease;

struct PgStoreOptions {
  // Bound of each round trip with the database (a page of a load, a part
  // of a table set, a statement); also the session's statement_timeout.
  std::chrono::milliseconds timeout{10000};
  // Shown in pg_stat_activity unless the URI sets application_name.
  std::string applicationName = "rtstatd";
};

class PgAlarmStore : public AlarmStore {
 public:
  // A server alone on the database. Throws StoreError for a URI that is
  // refused, a database that cannot be reached, is not an alarm store's,
  // has a newer layout, cannot be written, or is held by another server.
  explicit PgAlarmStore(const std::string& uri, PgStoreOptions options = {});
  // A node of an HA cluster, its commits fenced by lease (borrowed for the
  // store's life). Throws as above; held means: by a server that is not a
  // node.
  PgAlarmStore(const std::string& uri, const HaLease& lease, PgStoreOptions options = {});
  ~PgAlarmStore() override;

  // Every stored record, in the host's order, read in one snapshot.
  std::vector<quilmfm::AlmRecord_t> load() const override;

  // One transaction around the changes of one feed line (or batch).
  void begin() override;
  void commit() override;
  void rollback() override;  // also run by the destructor for an open transaction

  // Changes, inside a transaction. A change that fails fails the whole
  // transaction: commit() then throws and stores nothing of it.
  void replaceAll(const std::vector<quilmfm::AlmRecord_t>& alarms) override;
  void put(const quilmfm::AlmRecord_t& alarm) override;
  void remove(long listId) override;

  // True once a change has been committed to this database, by any server:
  // a node that becomes active on a database that never held a table plays
  // its feed file, else it starts on the stored table.
  bool hasHeldTable();
  // The database, for messages (no password).
  const std::string& where() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace rtstat::server

#endif

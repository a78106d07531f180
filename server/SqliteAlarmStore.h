// The alarm store in an SQLite file (server/AlarmStore.h): the default back
// end of rtstatd's --store.
//
// The file is in WAL mode. A store is used by one process at a time: it
// holds an exclusive lock on the file for its life. The check of the whole
// file runs beside the read of its records (load()).
//
// Durability: a committed transaction survives a crash of the process
// (kill -9); commits do not wait for the disk. A thread of the store copies
// the write-ahead log back into the file in the background.
//
// Thread safety: none; one thread (the feed player) uses a store.
#ifndef RTSTAT_SERVER_SQLITEALARMSTORE_H
#define RTSTAT_SERVER_SQLITEALARMSTORE_H

#include <memory>
#include <string>
#include <vector>

#include "host/AlmRecord.h"
#include "server/AlarmStore.h"

namespace rtstat::server {

class SqliteAlarmStore : public AlarmStore {
 public:
  // Opens path, creating the file and its table when missing, locks it and
  // starts the check of the whole file. Throws StoreError for a file that
  // is not a store of ours (another database, unreadable), or one that
  // another process holds.
  explicit SqliteAlarmStore(const std::string& path);

  // load(), and begin() when no load() came first, wait for the check and
  // prove the file writable first: they throw StoreError for a file that is
  // damaged or cannot be written, with nothing written to it.
  ~SqliteAlarmStore() override;

  std::vector<quilmfm::AlmRecord_t> load() const override;
  void begin() override;
  void commit() override;
  void rollback() override;
  void replaceAll(const std::vector<quilmfm::AlmRecord_t>& alarms) override;
  void put(const quilmfm::AlmRecord_t& alarm) override;
  void remove(long listId) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace rtstat::server

#endif

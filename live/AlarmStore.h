// The reference host's current alarm table kept in an SQLite file, so that a
// server that stops or crashes comes back with every alarm it had committed.
//
// The host's table exactly: every record with every field, in the host's
// order, a list id held more than once included. The file is in WAL mode.
// A store is used by one process at a time: it holds an exclusive lock on
// the file for its life. A change of the table made by one feed line is one
// transaction: begin() ... commit(); the caller delivers the line's message
// to the library only after commit() returned.
//
// Durability: a committed transaction survives a crash of the process
// (kill -9); commits do not wait for the disk. A thread of the store copies
// the write-ahead log back into the file in the background.
//
// Thread safety: none; one thread (the feed player) uses a store.
#ifndef RTSTAT_LIVE_ALARMSTORE_H
#define RTSTAT_LIVE_ALARMSTORE_H

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/AlmRecord.h"

namespace quilmlive {

// A store that cannot be opened, read or written; what() says which file and
// why, in words for an operator.
class StoreError : public std::runtime_error {
 public:
  explicit StoreError(const std::string& what) : std::runtime_error(what) {}
};

class AlarmStore {
 public:
  // Opens path, creating the file and its table when missing, locks it and
  // proves it writable. Throws StoreError for a file that is not a store of
  // ours (corrupt, another database, unreadable), one that another process
  // holds, or one that cannot be written.
  explicit AlarmStore(const std::string& path);
  ~AlarmStore();
  AlarmStore(const AlarmStore&) = delete;
  AlarmStore& operator=(const AlarmStore&) = delete;

  // Every stored record, in the host's order (the order of a table set, new
  // list ids appended).
  std::vector<quilmfm::AlmRecord_t> load() const;

  // One transaction around the changes of one feed line.
  void begin();
  void commit();
  void rollback();  // also run by the destructor for an open transaction

  // Changes, inside a transaction.
  void replaceAll(const std::vector<quilmfm::AlmRecord_t>& alarms);  // table set: duplicates kept
  void put(const quilmfm::AlmRecord_t& alarm);  // replaces every record of its list id, else appends
  void remove(long listId);                     // every record of that list id

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace quilmlive

#endif

// Where rtstatd keeps the host's current alarm table, so that a server that
// stops or crashes comes back with every alarm it had committed: the
// interface of every back end (SqliteAlarmStore, a file of its own).
//
// A store holds the host's table exactly: every record with every field, in
// the host's order, a list id held more than once included. The changes of
// the table made by the feed lines that arrived together are one
// transaction: begin() ... commit(); the caller delivers the lines' messages
// to the library only after commit() returned, and a committed transaction
// survives a crash of the process.
// Every failure is a StoreError.
//
// Thread safety: none; one thread (the feed player) uses a store.
#ifndef RTSTAT_SERVER_ALARMSTORE_H
#define RTSTAT_SERVER_ALARMSTORE_H

#include <stdexcept>
#include <string>
#include <vector>

#include "host/AlmRecord.h"

namespace rtstat::server {

// A store that cannot be opened, read or written; what() says which store
// and why, in words for an operator.
class StoreError : public std::runtime_error {
 public:
  // outcomeUnknown: a commit whose outcome cannot be known (the connection
  // was lost with it sent): the store may hold the change or not.
  explicit StoreError(const std::string& what, bool outcomeUnknown = false)
      : std::runtime_error(what), m_outcomeUnknown(outcomeUnknown) {}
  bool outcomeUnknown() const { return m_outcomeUnknown; }

 private:
  bool m_outcomeUnknown;
};

class AlarmStore {
 public:
  virtual ~AlarmStore() = default;

  // Every stored record, in the host's order (the order of a table set, new
  // list ids appended). A back end that checks its store when opened
  // refuses here a store it found damaged.
  virtual std::vector<quilmfm::AlmRecord_t> load() const = 0;

  // One transaction around the changes of feed lines: those of one line, or
  // of the lines that arrived together (FeedPlayer). A back end rolls back a
  // transaction still open when it is destroyed.
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;

  // Changes, inside a transaction.
  // A table set: every record replaced, duplicates kept.
  virtual void replaceAll(const std::vector<quilmfm::AlmRecord_t>& alarms) = 0;
  // Replaces every record of the alarm's list id, else appends it.
  virtual void put(const quilmfm::AlmRecord_t& alarm) = 0;
  // Removes every record of that list id.
  virtual void remove(long listId) = 0;

 protected:
  AlarmStore() = default;
  AlarmStore(const AlarmStore&) = delete;
  AlarmStore& operator=(const AlarmStore&) = delete;
};

}  // namespace rtstat::server

#endif

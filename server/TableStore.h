// The store step of feed lines: the change a checked line makes to the
// host's alarm table ("table", and "post" unless "table" is false), written
// to the alarm store inside a transaction that the caller opened, so that
// the changes of lines that arrived together are committed at once, before
// the library sees any of them. Used by the feed player and by the store's
// benchmark alike.
//
// Thread safety: as the store's (one thread at a time).
#ifndef RTSTAT_SERVER_TABLESTORE_H
#define RTSTAT_SERVER_TABLESTORE_H

#include "scenario/CheckedOp.h"
#include "server/AlarmStore.h"

namespace rtstat::server {

// Writes the table change of op into the store's open transaction; nothing
// for an op that changes no table. Throws StoreError.
void writeTableChange(AlarmStore& store, const scenario::CheckedOp& op);

// One transaction around the table change of op: false (and nothing
// written) for an op that changes no table. Throws StoreError when the
// change cannot be committed; the store is then as before.
bool storeTableChange(AlarmStore& store, const scenario::CheckedOp& op);

}  // namespace rtstat::server

#endif

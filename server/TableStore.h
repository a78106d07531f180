// The store step of a feed line: the change a checked line makes to the
// host's alarm table ("table", and "post" unless "table" is false),
// committed to the alarm store as one transaction before the library sees
// the line. Used by the feed player and by the store's benchmark alike.
//
// Thread safety: as the store's (one thread at a time).
#ifndef RTSTAT_SERVER_TABLESTORE_H
#define RTSTAT_SERVER_TABLESTORE_H

#include <nlohmann/json.hpp>

#include "server/AlarmStore.h"

namespace rtstat::server {

// Commits the table change of op, a checked feed line; false (and nothing
// written) for a line that changes no table. Throws StoreError
// when the change cannot be committed; the store is then as before.
bool storeTableChange(AlarmStore& store, const nlohmann::json& op);

}  // namespace rtstat::server

#endif

// The alarm store's objects in a PostgreSQL database, all in the schema
// "rtstat":
//
//   rtstat.store   one row: the application's mark ("rtstat alarm store"),
//                  the layout version, when the store was created and last
//                  opened (and by what), and since when it holds a table
//                  (null until the first change is committed).
//   rtstat.alarm   a row per record of the host's table: "seq" (an identity)
//                  is the record's place, "list_id" is indexed but not
//                  unique, the FDNs are bytea (any bytes, NUL included).
//   rtstat.lease   one row (id 1): the HA lease's holder (and the holder's
//                  HTTP address, for the standbys' answers), epoch and
//                  expiry, when it was taken and when the lease it replaced
//                  expired.
//   rtstat.fence(node, epoch)
//                  raises SQLSTATE RT001 unless the lease is held by node at
//                  epoch and has not expired; it share-locks the lease row
//                  until the calling transaction ends, so that no takeover
//                  can commit between the check and the caller's COMMIT.
//
// A database is taken as ours when its schema rtstat carries our mark, and
// is given the schema when it holds no table, view or sequence at all; any
// other database is refused, and nothing is written to it.
#ifndef RTSTAT_SERVER_PGSTORESCHEMA_H
#define RTSTAT_SERVER_PGSTORESCHEMA_H

#include "server/PgConnection.h"

namespace rtstat::server {

// The layout this program reads and writes.
constexpr int kPgStoreLayout = 1;
// Advisory lock keys (pg_advisory_lock(int, int)) of the alarm store.
constexpr int kPgLockClass = 0x52545354;  // "RTST"
constexpr int kPgLockCreate = 0;          // held while the schema is checked or made
constexpr int kPgLockServer = 1;          // held by the servers that use the store
// SQLSTATE raised by rtstat.fence().
constexpr const char* kPgFencedState = "RT001";

// Checks that the database of conn holds an alarm store of our layout, or
// creates one in a database that holds nothing. Throws PgError with the
// reason in an operator's words (another program's database, a newer
// layout, a missing table, no right to create). Runs and ends its own
// transaction; conn must not be in one.
void openPgStoreSchema(PgConnection& conn, PgDeadline deadline);

}  // namespace rtstat::server

#endif

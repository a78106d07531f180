/*
 * Decides, under an advisory lock held for one transaction, whether a database already holds this
 * program's alarm store, may be given one, or must be refused. openPgStoreSchema opens the
 * transaction, takes the lock and surveys the catalog. It then either checks the existing rtstat
 * schema through checkOurs, or runs the creation script and writes the mark row. It commits only
 * when that path ends without throwing. Any PgError that leaves the connection alive rolls the
 * transaction back before it is rethrown, so a refused or failed open writes nothing.
 */
#include "server/PgStoreSchema.h"

#include <string>

namespace rtstat::server {

namespace {

// The mark written into rtstat.store on creation and compared on every later open; a different
// value makes an existing store look like another program's.
const char kApplication[] = "rtstat alarm store";

// Run as a single exec inside the opener's transaction, so a failure in any statement is undone
// with the rest on rollback. The lease row starts with no holder, epoch 0 and expiry -infinity, so
// fence() raises for every caller until a lease is taken.
const char kCreate[] = R"sql(
CREATE SCHEMA rtstat;
CREATE TABLE rtstat.store (
  application text NOT NULL,
  layout integer NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  opened_at timestamptz,
  opened_by text,
  table_since timestamptz);
CREATE TABLE rtstat.alarm (
  seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  list_id bigint NOT NULL,
  category smallint NOT NULL,
  level smallint NOT NULL,
  restore_flag smallint NOT NULL,
  confirm_flag smallint NOT NULL,
  csn bigint NOT NULL,
  dev_csn bigint NOT NULL,
  ne_fdn bytea NOT NULL,
  fdn bytea NOT NULL,
  link_fdn bytea NOT NULL,
  operate_times bigint NOT NULL,
  special_status bigint NOT NULL,
  event_flag bigint NOT NULL);
CREATE INDEX alarm_list_id ON rtstat.alarm (list_id);
CREATE TABLE rtstat.lease (
  id integer PRIMARY KEY CHECK (id = 1),
  holder text,
  holder_http text,
  epoch bigint NOT NULL,
  expires_at timestamptz NOT NULL,
  acquired_at timestamptz,
  previous_expiry timestamptz);
INSERT INTO rtstat.lease (id, holder, epoch, expires_at) VALUES (1, NULL, 0, '-infinity');
CREATE FUNCTION rtstat.fence(node text, held bigint) RETURNS void
LANGUAGE plpgsql AS $fence$
DECLARE
  h text;
  e bigint;
  x timestamptz;
BEGIN
  SELECT holder, epoch, expires_at INTO h, e, x FROM rtstat.lease WHERE id = 1 FOR SHARE;
  IF h IS DISTINCT FROM node OR e IS DISTINCT FROM held THEN
    RAISE EXCEPTION 'fenced: the lease is held by % at epoch %, not by % at epoch %',
      coalesce(h, 'no node'), e, node, held USING ERRCODE = 'RT001';
  END IF;
  IF x <= clock_timestamp() THEN
    RAISE EXCEPTION 'fenced: the lease of % at epoch % has expired', node, held
      USING ERRCODE = 'RT001';
  END IF;
END
$fence$;
)sql";

// Tables, views and sequences outside the system's schemas.
const char kSurvey[] =
    "SELECT (SELECT count(*) FROM pg_namespace WHERE nspname = 'rtstat'),"
    " (SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
    "  WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S')"
    "  AND n.nspname NOT IN ('pg_catalog', 'information_schema')"
    "  AND n.nspname NOT LIKE 'pg\\_toast%' AND n.nspname NOT LIKE 'pg\\_temp%'),"
    " to_regclass('rtstat.store') IS NOT NULL";

// Each CASE yields NULL when its object exists; the NULLs are filtered out and the rest joined
// with ", ". An intact store yields an empty string, and a store lacking the lease table and the
// function yields "table rtstat.lease, function rtstat.fence".
const char kMissing[] =
    "SELECT array_to_string(ARRAY(SELECT x FROM unnest(ARRAY["
    "CASE WHEN to_regclass('rtstat.alarm') IS NULL THEN 'table rtstat.alarm' END,"
    "CASE WHEN to_regclass('rtstat.lease') IS NULL THEN 'table rtstat.lease' END,"
    "CASE WHEN to_regprocedure('rtstat.fence(text,bigint)') IS NULL THEN 'function rtstat.fence' "
    "END"
    "]) x WHERE x IS NOT NULL), ', ')";

// Checks run in order: the mark row, the layout number, then the other objects. Each failure
// throws PgError worded for an operator.
void checkOurs(PgConnection& conn, PgDeadline deadline) {
  PgResult mark;
  try {
    mark = conn.exec("SELECT application, layout FROM rtstat.store", deadline);
  } catch (const PgError& e) {
    // A lost connection is rethrown unchanged so the caller can tell it apart. Any other failure,
    // such as rtstat.store being absent, is reported as a foreign schema, with the server's
    // message appended.
    if (e.connectionLost()) throw;
    throw PgError("the schema rtstat in this database is not an alarm store's (" +
                  std::string(e.what()) + ")");
  }
  // Zero rows or several rows count as foreign, the same as a different mark.
  if (mark.rows() != 1 || mark.text(0, 0) != kApplication)
    throw PgError(
        "the schema rtstat in this database belongs to another program, not to an alarm store");
  const int layout = std::stoi(mark.text(0, 1));
  // Any other layout is refused, older or newer: a store of layout 2 opened here reports "layout
  // version 2, this program reads 1".
  if (layout != kPgStoreLayout)
    throw PgError("the database has layout version " + std::to_string(layout) +
                  ", this program reads " + std::to_string(kPgStoreLayout));
  // Reached only after the mark and the layout match, so a foreign schema is never reported as
  // damaged.
  const std::string missing = conn.exec(kMissing, deadline).text(0, 0);
  if (!missing.empty()) throw PgError("the alarm store is damaged: missing " + missing);
}

}  // namespace

void openPgStoreSchema(PgConnection& conn, PgDeadline deadline) {
  try {
    // One opener at a time checks or creates, so that two servers starting
    // on an empty database do not both create the schema.
    conn.exec("BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(kPgLockClass) + ", " +
                  std::to_string(kPgLockCreate) + ")",
              deadline);
    // Column 0 counts schemas named rtstat. Column 1 counts tables, partitioned tables, views,
    // materialized views, foreign tables and sequences outside the system schemas. Both come back
    // as text and are compared with "0".
    PgResult survey = conn.exec(kSurvey, deadline);
    const bool schema = survey.text(0, 0) != "0";
    const bool others = survey.text(0, 1) != "0";
    // An existing rtstat schema is always checked, even when other relations exist (its own tables
    // count among them). Other relations without it mean refusal, and only a database with none is
    // given the schema.
    if (schema) {
      checkOurs(conn, deadline);
    } else if (others) {
      throw PgError(
          "the database holds tables of another program and no alarm store: give the alarm store a "
          "database of its own (CREATE DATABASE ... OWNER ...)");
    } else {
      try {
        conn.exec(kCreate, deadline);
        conn.exec("INSERT INTO rtstat.store (application, layout) VALUES (" +
                      conn.literal(kApplication) + ", " + std::to_string(kPgStoreLayout) + ")",
                  deadline);
      } catch (const PgError& e) {
        if (e.connectionLost()) throw;
        // Creation errors, such as lacking the right to create a schema, keep their sqlstate so
        // callers can still match on it.
        throw PgError("cannot create the alarm store's tables: " + std::string(e.what()),
                      e.sqlstate());
      }
    }
    // The advisory lock is held only for the transaction, so COMMIT releases it. A second opener
    // blocked on it then finds the schema and takes the checkOurs path.
    conn.exec("COMMIT", deadline);
  } catch (const PgError& e) {
    // Rollback is tried only while the connection is alive and inside a transaction. If the
    // ROLLBACK itself fails, the connection is closed rather than left mid-transaction. The
    // original error is rethrown either way.
    if (!e.connectionLost() && conn.inTransaction()) {
      try {
        conn.exec("ROLLBACK", deadline);
      } catch (const PgError&) {
        conn.close();
      }
    }
    throw;
  }
}

}  // namespace rtstat::server

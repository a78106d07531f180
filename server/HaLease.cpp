/*
 * Holds the HA lease in one database row. The constructor checks the node name and the timing,
 * connects, opens the schema and makes sure the lease table can be written. tick() renews or takes
 * the lease in a single statement, or reads it as it stands, and records the epoch with a local
 * monotonic deadline counted from the instant the request was sent. Whether the lease is held is
 * always derived from m_hold under m_mutex, and database calls run outside that lock. release()
 * clears the hold before it calls the database, so the node stops acting at once.
 */
#include "server/HaLease.h"

#include <stdexcept>

#include "server/AlarmStore.h"
#include "server/PgStoreSchema.h"

namespace rtstat::server {

namespace {

using std::chrono::milliseconds;

// Bounds the connection with schema opening, and separately the write probe.
constexpr milliseconds kOpenTimeout{10000};
constexpr size_t kMaxNodeName = 63;

// Renews the lease held by $1 at epoch $2, or takes it when free or
// expired; either way sets its expiry to the database's now() + $3 ms. The
// second part answers with the lease as it stands when nothing was taken.
const char kTick[] =
    "WITH taken AS ("
    " UPDATE rtstat.lease SET"
    "  holder = $1,"
    "  holder_http = $4,"
    "  epoch = CASE WHEN holder = $1 AND epoch = $2 THEN epoch ELSE epoch + 1 END,"
    "  acquired_at = CASE WHEN holder = $1 AND epoch = $2 THEN acquired_at ELSE now() END,"
    "  previous_expiry = CASE WHEN holder = $1 AND epoch = $2 THEN previous_expiry ELSE expires_at "
    "END,"
    "  expires_at = now() + $3 * interval '1 millisecond'"
    " WHERE id = 1 AND ((holder = $1 AND epoch = $2) OR holder IS NULL OR expires_at <= now())"
    " RETURNING holder, holder_http, epoch,"
    "  CASE WHEN isfinite(previous_expiry) AND previous_expiry < acquired_at"
    "   THEN (extract(epoch FROM acquired_at - previous_expiry) * 1000)::bigint ELSE 0 END AS "
    "overdue)"
    " SELECT true, holder, epoch, overdue, coalesce(holder_http, '') FROM taken"
    " UNION ALL"
    " SELECT false, coalesce(holder, ''), epoch, 0, coalesce(holder_http, '') FROM rtstat.lease"
    "  WHERE id = 1 AND NOT EXISTS (SELECT 1 FROM taken)";

// Matching both holder and epoch makes a release after another node's takeover change nothing.
// Setting expires_at to now() makes the next takeover's overdue count from the release.
const char kRelease[] =
    "UPDATE rtstat.lease SET holder = NULL, holder_http = NULL, expires_at = now()"
    " WHERE id = 1 AND holder = $1 AND epoch = $2";

LeaseRole roleOf(const LeaseHold& h) {
  // A hold whose epoch is nonzero but whose deadline has passed is Fenced.
  return h.valid() ? LeaseRole::Active : h.epoch > 0 ? LeaseRole::Fenced : LeaseRole::Standby;
}

}  // namespace

std::string LeaseTiming::check() const {
  if (leaseTime.count() <= 0 || renewInterval.count() <= 0 || checkInterval.count() <= 0 ||
      margin.count() <= 0)
    return "the lease time, the renewal and check intervals and the margin must be positive";
  // With the defaults 2×1000 + 500 = 2500 ≤ 3000, the timing passes. A renewal every 1500 ms gives
  // 3500 > 3000, so it is refused.
  if (2 * renewInterval + margin > leaseTime)
    return "the lease time (" + std::to_string(leaseTime.count()) +
           " ms) must be at least twice the renewal "
           "interval plus the margin (" +
           std::to_string((2 * renewInterval + margin).count()) +
           " ms), so that one late renewal does not stop the active node";
  return {};
}

const char* leaseRoleName(LeaseRole role) {
  switch (role) {
    case LeaseRole::Active:
      return "active";
    case LeaseRole::Fenced:
      return "fenced";
    case LeaseRole::Standby:
      break;
  }
  return "standby";
}

HaLease::HaLease(const std::string& uri, const std::string& node, LeaseTiming timing)
    : m_node(node), m_timing(timing) {
  if (node.empty() || node.size() > kMaxNodeName)
    throw std::invalid_argument("the node name must have 1 to " + std::to_string(kMaxNodeName) +
                                " bytes");
  for (unsigned char c : node) {
    // Bytes of 0x80 and above pass, so UTF-8 node names are accepted.
    if (c < 0x20 || c == 0x7f)
      throw std::invalid_argument("the node name holds a control character");
  }
  if (const std::string why = m_timing.check(); !why.empty()) throw std::invalid_argument(why);
  PgUri parsed;
  try {
    parsed = parsePgUri(uri);
  } catch (const PgError& e) {
    throw StoreError(std::string("alarm store: ") + e.what());
  }
  m_connection = std::make_unique<PgConnection>(parsed, "rtstatd " + node + " lease");
  try {
    const PgDeadline deadline = PgClock::now() + kOpenTimeout;
    reconnect(deadline);
    openPgStoreSchema(*m_connection, deadline);
  } catch (const PgError& e) {
    throw StoreError("alarm store " + where() + ": " + e.what());
  }
  // A lease that cannot be written must stop the start, not show up as a
  // failed tick forever.
  try {
    // WHERE false changes no row, but the statement still needs the right to update the table.
    m_connection->exec("UPDATE rtstat.lease SET epoch = epoch WHERE false",
                       PgClock::now() + kOpenTimeout);
  } catch (const PgError& e) {
    throw StoreError("alarm store " + where() + ": the database cannot be written: " + e.what());
  }
}

HaLease::~HaLease() { release(); }

void HaLease::reconnect(PgDeadline deadline) {
  m_connection->connect(deadline);
  // The server's own bound on each statement, behind the client's.
  m_connection->exec("SET statement_timeout = " + std::to_string(m_timing.renewInterval.count()),
                     deadline);
}

LeaseStatus HaLease::tick() {
  const LeaseHold before = hold();
  LeaseStatus seen;
  const PgDeadline deadline = PgClock::now() + m_timing.renewInterval;
  try {
    PgParams params;
    params.text(m_node)
        .int64(before.epoch > 0 ? before.epoch : -1)
        .int64(m_timing.leaseTime.count())
        .text(address());
    PgClock::time_point sent;
    PgResult r;
    // At most two rounds. The statement is retried only when a connection that was already open
    // turned out to be lost on the first round.
    for (bool again = true;; again = false) {
      const bool fresh = !m_connection->connected();
      if (fresh) reconnect(deadline);
      // The deadline counts from before the request leaves: the database's
      // now() for it can only be later.
      sent = PgClock::now();
      try {
        r = m_connection->exec(kTick, params, deadline);
        break;
      } catch (const PgError& e) {
        // A connection that broke while idle (the database restarted):
        // once more on a new one.
        if (!e.connectionLost() || fresh || !again) throw;
      }
    }
    if (r.rows() != 1) throw PgError("the lease row rtstat.lease is missing");
    // "t" means the UPDATE matched, so the lease is this node's.
    const bool taken = r.text(0, 0) == "t";
    seen.holder = r.text(0, 1);
    seen.epoch = std::stoll(r.text(0, 2));
    seen.holderHttp = r.text(0, 4);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (taken) {
      // Example: holding epoch 7, a renewal returns 7, which is not a takeover. A standby holding
      // epoch 0 that takes the lease gets 8, which is a takeover.
      seen.tookOver = seen.epoch != before.epoch;
      if (seen.tookOver) seen.overdue = milliseconds(std::stoll(r.text(0, 3)));
      m_hold.epoch = seen.epoch;
      // Example: a request sent at T with the defaults gives a deadline of T + 2500 ms.
      m_hold.deadline = sent + m_timing.leaseTime - m_timing.margin;
    } else {
      seen.lost = before.epoch > 0;
      // The node held no lease before, or lost it; either way nothing is held from now on.
      m_hold = LeaseHold{};
    }
  } catch (const PgError& e) {
    // m_hold is left as it is, so its deadline runs on and role() turns Fenced once it passes.
    seen.error = e.what();
    std::lock_guard<std::mutex> lock(m_mutex);
    seen.holder = m_status.holder;
    seen.holderHttp = m_status.holderHttp;
    seen.epoch = m_status.epoch;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  // The role is taken from the hold after either path, so a failed tick may report Fenced.
  seen.role = roleOf(m_hold);
  m_status = seen;
  return seen;
}

std::chrono::milliseconds HaLease::nextTick() const {
  // A fenced node still has an epoch, so it retries at the renewal pace to win back the same
  // epoch.
  return hold().epoch > 0 ? m_timing.renewInterval : m_timing.checkInterval;
}

void HaLease::release() {
  LeaseHold held;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    held = m_hold;
    m_hold = LeaseHold{};
    // Cleared before any database call, so holds() is false at once.
    m_status.role = LeaseRole::Standby;
  }
  // With no epoch held there is nothing to give up.
  if (held.epoch <= 0 || !m_connection) return;
  try {
    const PgDeadline deadline = PgClock::now() + m_timing.renewInterval;
    if (!m_connection->connected()) reconnect(deadline);
    PgParams params;
    params.text(m_node).int64(held.epoch);
    m_connection->exec(kRelease, params, deadline);
  } catch (const PgError&) {
    // Left to expire.
  }
}

void HaLease::setAddress(const std::string& http) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_address = http;
}

std::string HaLease::address() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_address;
}

LeaseHold HaLease::hold() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hold;
}

LeaseRole HaLease::role() const { return roleOf(hold()); }

LeaseStatus HaLease::status() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  LeaseStatus s = m_status;
  s.role = roleOf(m_hold);
  return s;
}

}  // namespace rtstat::server

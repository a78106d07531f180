// The lease that makes one node of an HA cluster the active one: a row of
// the alarm store's database (rtstat.lease) with the holder (a node name),
// an epoch that grows at each takeover, and an expiry judged by the
// database's clock alone, so that the nodes' own clocks may differ.
//
// Driving it: one thread calls tick() over and over, nextTick() apart
// (renewInterval while the node holds the lease, checkInterval while it
// does not). A tick renews a held lease, or takes the lease when it is free
// or expired (a new epoch: tookOver), or finds that another node has it.
// What the node may do follows from role():
//   Active   it holds the lease and its own deadline has not passed: it may
//            commit, publish, answer and acknowledge;
//   Fenced   it held the lease but has not renewed it in time (the database
//            unreachable, the process stopped): it must act in no way. A
//            later tick either renews the same epoch (Active again: nobody
//            can have taken over meanwhile, the table is as the node left
//            it) or finds the lease lost (Standby);
//   Standby  another node holds the lease, or none does and this one has
//            not taken it yet.
// A takeover (tookOver, a new epoch) means another node may have changed
// the table since this one last held the lease: the node loads the table
// from the store before it acts. Every commit of the store is fenced by the
// epoch it began under (PgAlarmStore with a lease): it fails, changing
// nothing, unless the lease is still this node's at that epoch and
// unexpired by the database's clock. release() gives the lease up at a
// clean stop, so that a standby takes it at its next check rather than
// after the expiry.
//
// Timing (the defaults: lease 3 s, renewal every 1 s, standby check every
// 0.5 s, margin 0.5 s):
// - The database sets the expiry to its now() + leaseTime when it runs a
//   renewal; it runs it after the node sent it. The node takes its own
//   deadline as (the instant it sent the renewal) + leaseTime - margin, on
//   its monotonic clock. A standby takes the lease only once the database's
//   clock has passed the expiry, so not before (send instant) + leaseTime.
//   The holder thus stops acting at least `margin` before any standby may
//   start. This holds while the database's clock does not step forward by
//   the margin within a lease (slewing is harmless: 500 ppm is 1.5 ms over
//   3 s), and while each action the holder checked against its deadline
//   finishes within the margin: check holds() right before publishing or
//   acknowledging; commits need no such care, the database fences them.
// - Takeover after the active dies: its last renewal was sent before its
//   death, so the lease expires at most leaseTime after it; a standby sees
//   that within checkInterval plus a round trip. With the defaults a
//   standby holds the lease at most about 3.5 s after the active's death,
//   which leaves some 1.5 s to load the table, start the statistics and
//   bind the name within 5 s. A clean stop (release()) hands over within
//   one checkInterval.
// - Availability: 2 * renewInterval + margin <= leaseTime, so one lost or
//   slow renewal does not stop the active (check() enforces it).
// - Each tick's round trip (with a reconnection if needed) is bounded by
//   renewInterval; the session's statement_timeout bounds it in the server.
//
// A process that is stopped (SIGSTOP) and continued after its deadline
// finds role() Fenced before it does anything, as long as it consults
// role() or holds() before each action; its commits are refused by the
// database whatever it does.
//
// Thread safety: tick() and release() from one thread (the driver); the
// rest from any thread. m_mutex guards the hold and the last status; no
// database call is made with it held.
#ifndef RTSTAT_SERVER_HALEASE_H
#define RTSTAT_SERVER_HALEASE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "server/PgConnection.h"

namespace rtstat::server {

struct LeaseTiming {
  // How long a renewal keeps the lease, by the database's clock.
  std::chrono::milliseconds leaseTime{3000};
  // How often the holder renews.
  std::chrono::milliseconds renewInterval{1000};
  // How often a standby looks at the lease.
  std::chrono::milliseconds checkInterval{500};
  // How long before the lease can expire the holder stops acting.
  std::chrono::milliseconds margin{500};

  // "" when the figures work together, else why they do not.
  std::string check() const;
};

enum class LeaseRole { Standby, Active, Fenced };
const char* leaseRoleName(LeaseRole role);  // "standby", "active", "fenced"

// What the last tick found, and what it did.
struct LeaseStatus {
  LeaseRole role = LeaseRole::Standby;
  std::string holder;     // the lease's holder as last seen ("" none)
  std::string holderHttp;  // the holder's HTTP address as it gave it ("" none)
  int64_t epoch = 0;      // the lease's epoch as last seen
  bool tookOver = false;  // this tick took the lease, at a new epoch
  bool lost = false;      // this tick found the lease it held taken or gone
  // With tookOver: how long after the previous lease's expiry (or release)
  // the lease was taken, by the database's clock.
  std::chrono::milliseconds overdue{0};
  std::string error;  // why this tick could not reach the database ("" none)
};

// The epoch this node holds and until when it may act (epoch 0: none).
struct LeaseHold {
  int64_t epoch = 0;
  PgClock::time_point deadline{};
  bool valid(PgClock::time_point now = PgClock::now()) const { return epoch > 0 && now < deadline; }
};

class HaLease {
 public:
  // Connects to the store's database (creating the store's tables when the
  // database is empty, as PgAlarmStore does) without taking the lease.
  // Throws StoreError when the database is unreachable, not ours or of a
  // newer layout; std::invalid_argument for an empty or over-long node name
  // or timing that check() refuses.
  HaLease(const std::string& uri, const std::string& node, LeaseTiming timing = {});
  ~HaLease();  // release(), then closes
  HaLease(const HaLease&) = delete;
  HaLease& operator=(const HaLease&) = delete;

  // The HTTP address this node gives in the lease while it holds it, for
  // the standbys' answers ("" none). Any time; the next tick writes it.
  void setAddress(const std::string& http);
  std::string address() const;

  // One round with the database; see above. Never throws for the database:
  // a failure is in the status's error and leaves the hold as it was (its
  // deadline runs on).
  LeaseStatus tick();
  // How long to wait before the next tick.
  std::chrono::milliseconds nextTick() const;
  // Stops acting at once and gives the lease up in the database (bounded;
  // a failure leaves the lease to expire).
  void release();

  LeaseRole role() const;
  bool holds() const { return hold().valid(); }
  LeaseHold hold() const;
  LeaseStatus status() const;  // the last tick's, with the role as of now
  const std::string& node() const { return m_node; }
  const LeaseTiming& timing() const { return m_timing; }
  const std::string& where() const { return m_connection->uri().display; }

 private:
  void reconnect(PgDeadline deadline);

  const std::string m_node;
  const LeaseTiming m_timing;
  std::unique_ptr<PgConnection> m_connection;  // used by the driver thread only
  mutable std::mutex m_mutex;
  LeaseHold m_hold;      // guarded by m_mutex
  LeaseStatus m_status;  // guarded by m_mutex
  std::string m_address;  // guarded by m_mutex
};

}  // namespace rtstat::server

#endif

// rtstatd's metrics: the process's one Prometheus registry and every metric
// family in it, registered once here so that names, help texts, labels and
// buckets are written in one place. Each part of the server updates its own
// metrics where the event happens (the feed player its lines and the
// store's commits, the channel wiring its pushes and state, the servant and
// the HTTP endpoint their requests, the alarm gauges their counts after a
// publishing cycle); render() only serialises what is there.
//
// Two values are kept by the library itself and read when rendered, from an
// atomic, without a lock: the publishing cycles run (the host clock's count
// of the publishing thread's pauses) and the board sessions open.
//
// Thread safety: every member may be used from any thread; the metric
// objects are prometheus-cpp's (atomic values, a mutex per family for
// adding and removing series). The references stay valid for the object's
// life.
#ifndef RTSTAT_SERVER_SERVERMETRICS_H
#define RTSTAT_SERVER_SERVERMETRICS_H

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtstat::server {

class ServerMetrics {
  // First: the families below are registered in it as they are built.
  std::shared_ptr<prometheus::Registry> m_registry;

 public:
  // version: the value of rtstat_build_info's label. The process family
  // (process_*) and rtstat_build_info are added at each render
  // (live/ProcessMetrics.h).
  explicit ServerMetrics(const std::string& version = "unknown");
  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // Feed lines of every source, by what became of them; alarm records of
  // the post lines played.
  prometheus::Counter& linesApplied;
  prometheus::Counter& linesRefused;
  prometheus::Counter& alarmRecords;

  // The alarm store: table changes committed, lines it refused, and the time
  // each store step took.
  prometheus::Counter& storeCommits;
  prometheus::Counter& storeFailures;
  // Requests refused for their credentials (--web-config's users).
  prometheus::Counter& httpAuthFailures;
  prometheus::Histogram& storeCommitSeconds;

  // The event channel.
  prometheus::Family<prometheus::Counter>& eventsSent;  // label type
  prometheus::Counter& eventSendFailures;
  prometheus::Counter& eventStatuses;
  // Its one series is made when the channel is first joined or missed:
  // without a channel (--no-channel) there is none.
  prometheus::Family<prometheus::Gauge>& channelJoined;
  prometheus::Counter& fullRefreshes;

  // The alarm gauges (see AlarmGauges.h).
  prometheus::Family<prometheus::Gauge>& alarms;    // status, level
  prometheus::Family<prometheus::Gauge>& nes;       // max_level
  prometheus::Family<prometheus::Gauge>& neAlarms;  // ne, status, level

  // 1 while /readyz would answer 200; set by the HTTP endpoint before each
  // render.
  prometheus::Gauge& ready;
  // An HA node's role (see HaNode.h): node, role.
  prometheus::Family<prometheus::Gauge>& haRole;

  // One request answered: interface "corba" or "http", the operation, its
  // code (the result code, or the HTTP status) and how long it took.
  void request(const std::string& interface, const std::string& operation,
               const std::string& code, double seconds);

  // A counter or gauge whose value is read from read() at each render.
  void readAtRender(const std::string& name, const std::string& help, bool counter,
                    std::function<double()> read);

  // The text exposition (format 0.0.4) of every metric; its content type
  // is live::kMetricsContentType.
  std::string render() const;

 private:
  prometheus::Family<prometheus::Counter>& m_requests;
  prometheus::Family<prometheus::Histogram>& m_requestSeconds;
  const std::string m_version;
  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<prometheus::Collectable>> m_readAtRender;  // guarded by m_mutex
};

}  // namespace rtstat::server

#endif

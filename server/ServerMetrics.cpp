/*
 * Registers every metric family in one registry at construction, records request series on demand,
 * and renders the whole set. Members are initialised in declaration order, so m_registry, declared
 * first, exists before every family initialiser dereferences it. readAtRender keeps its
 * collectables in a mutex-guarded list outside the registry. render collects the registry, then
 * that list, then a build-info family and the process families, and serialises them together.
 */
#include "server/ServerMetrics.h"

#include <prometheus/metric_family.h>

#include <utility>

#include "live/HttpHelp.h"
#include "live/ProcessMetrics.h"

namespace rtstat::server {

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;
using prometheus::Registry;

// These helpers return references to families owned by the registry; members that hold them depend
// on m_registry living as long as this object.
Family<Counter>& counters(Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}

Family<Gauge>& gauges(Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}

Family<Histogram>& histograms(Registry& r, const char* name, const char* help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(r);
}

const char kFeedLinesHelp[] =
    "Feed lines, from the feed file and POST /api/v1/feed, by what became of them";

// Upper bounds in seconds: store transactions from 100 µs to 1 s, requests from 0.5 ms to 5 s. A
// longer observation falls only into the +Inf bucket.
const Histogram::BucketBoundaries kStoreBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                   0.01,   0.025,   0.05,   0.1,   0.25,   1};
const Histogram::BucketBoundaries kRequestBuckets = {0.0005, 0.001, 0.005, 0.01, 0.05,
                                                     0.1,    0.5,   1,     5};

// A value kept elsewhere, read each time the metrics are rendered.
class ReadAtRender : public prometheus::Collectable {
 public:
  // counter picks both the exposed type and which ClientMetric field carries the value.
  ReadAtRender(std::string name, std::string help, bool counter, std::function<double()> read)
      : m_name(std::move(name)), m_help(std::move(help)), m_counter(counter),
        m_read(std::move(read)) {}

  // Calls m_read at every collection and builds one family holding a single series with no labels.
  // With counter false and read returning 3, the gauge field holds 3.
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family;
    family.name = m_name;
    family.help = m_help;
    family.type = m_counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge;
    prometheus::ClientMetric metric;
    (m_counter ? metric.counter.value : metric.gauge.value) = m_read();
    family.metric.push_back(metric);
    return {family};
  }

 private:
  const std::string m_name;
  const std::string m_help;
  const bool m_counter;
  const std::function<double()> m_read;
};

}  // namespace

// Members built with .Add({}) have their one unlabelled series from the start and expose 0 until
// updated. Members kept as families (eventsSent, channelJoined, alarms, nes, neAlarms, haRole and
// the request families) expose nothing until a user adds a labelled series.
ServerMetrics::ServerMetrics(const std::string& version)
    : m_registry(std::make_shared<Registry>()),
      linesApplied(counters(*m_registry, "rtstat_feed_lines_total", kFeedLinesHelp)
                       .Add({{"result", "applied"}})),
      // The same family (a registry merges families of one name).
      linesRefused(counters(*m_registry, "rtstat_feed_lines_total", kFeedLinesHelp)
                       .Add({{"result", "refused"}})),
      alarmRecords(counters(*m_registry, "rtstat_alarm_records_total",
                            "Alarm records handed to the library by the post lines played")
                       .Add({})),
      storeCommits(counters(*m_registry, "rtstat_store_commits_total",
                            "Alarm table changes committed to the store")
                       .Add({})),
      storeFailures(counters(*m_registry, "rtstat_store_failures_total",
                             "Feed lines the store refused (neither stored nor played)")
                        .Add({})),
      httpAuthFailures(counters(*m_registry, "rtstat_http_auth_failures_total",
                                "HTTP requests refused for their credentials")
                           .Add({})),
      storeCommitSeconds(histograms(*m_registry, "rtstat_store_commit_seconds",
                                    "Time of each store transaction, committed or refused")
                             .Add({}, kStoreBuckets)),
      eventsSent(counters(*m_registry, "rtstat_events_sent_total",
                          "Events pushed on the event channel, by event type")),
      eventSendFailures(counters(*m_registry, "rtstat_event_send_failures_total",
                                 "Events that could not be pushed on the event channel")
                            .Add({})),
      eventStatuses(counters(*m_registry, "rtstat_event_statuses_total",
                             "NE, object and link statuses carried by the events pushed")
                        .Add({})),
      channelJoined(gauges(*m_registry, "rtstat_channel_joined",
                           "1 while the event channel is joined, else 0; absent without a "
                           "channel")),
      fullRefreshes(counters(*m_registry, "rtstat_full_refreshes_total",
                             "Publishing cycles that published every status (time stamp 0)")
                        .Add({})),
      alarms(gauges(*m_registry, "rtstat_alarms",
                    "Current alarms counted on NEs, by status and level, as of the last "
                    "publishing cycle")),
      nes(gauges(*m_registry, "rtstat_nes",
                 "NEs by their maximum level (the lowest level holding an alarm of status 1 or "
                 "3), as of the last publishing cycle")),
      neAlarms(gauges(*m_registry, "rtstat_ne_alarms",
                      "Alarms of the most severe NEs (--metrics-per-ne), by status and level")),
      ready(gauges(*m_registry, "rtstat_ready",
                   "1 when rtstatd can do its job (GET /readyz answers 200), else 0")
                .Add({})),
      haRole(gauges(*m_registry, "rtstat_ha_role",
                    "1 for the HA node's role (active, standby or fenced), else 0; absent "
                    "outside a cluster")),
      m_requests(counters(*m_registry, "rtstat_requests_total",
                          "Requests answered, by interface, operation and code (the result "
                          "code for CORBA, the HTTP status for HTTP)")),
      m_requestSeconds(histograms(*m_registry, "rtstat_request_seconds",
                                  "Time to answer a request, by interface and operation")),
      m_version(version) {}

void ServerMetrics::request(const std::string& interface, const std::string& operation,
                            const std::string& code, double seconds) {
  // Each new combination of labels adds a series on first use, and later calls reuse it.
  m_requests.Add({{"interface", interface}, {"operation", operation}, {"code", code}}).Increment();
  // The histogram has no code label, so every outcome of an operation shares one latency
  // distribution.
  m_requestSeconds.Add({{"interface", interface}, {"operation", operation}}, kRequestBuckets)
      .Observe(seconds);
}

void ServerMetrics::readAtRender(const std::string& name, const std::string& help, bool counter,
                                 std::function<double()> read) {
  // The collectable is built before the lock is taken; the mutex covers only the push.
  auto value = std::make_shared<ReadAtRender>(name, help, counter, std::move(read));
  std::lock_guard<std::mutex> lock(m_mutex);
  m_readAtRender.push_back(std::move(value));
}

std::string ServerMetrics::render() const {
  // The registry is collected before m_mutex is taken; the mutex guards only the read-at-render
  // list.
  std::vector<prometheus::MetricFamily> families = m_registry->Collect();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& c : m_readAtRender) {
      for (prometheus::MetricFamily& f : c->Collect()) families.push_back(std::move(f));
    }
  }
  // Built fresh at each render and never registered, so these families appear in the text but not
  // in the registry.
  families.push_back(live::buildInfoFamily("rtstatd", m_version));
  for (prometheus::MetricFamily& f : live::processFamilies()) families.push_back(std::move(f));
  return live::renderMetrics(families);
}

}  // namespace rtstat::server

/*
 * Serves rtstatd's HTTP API: a landing page, liveness, readiness, metrics, queries of the
 * statistics library, and two writes, the feed and the audit. Each query rejects unknown or
 * repeated parameters. When the HA node does not act, it answers 503 naming the active node, and
 * while m_library is unset it answers 503 as well. It then reads the library's singleton under a
 * shared lock of the gate's mutex. The writes pass a token or loopback check first. The feed
 * streams its body line by line, checks each line as it comes whole, and plays the batch. It
 * acknowledges the batch only if the node still acts.
 */
#include "server/HttpEndpoint.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "host/FMRecords.h"
#include "host/FMResult.h"
#include "live/HttpHelp.h"
#include "live/JsonText.h"
#include "query/RealTimeStatisticTask.h"
#include "scenario/Replay.h"
#include "server/AlarmTally.h"
#include "server/HeapPolicy.h"
#include "text/Text.h"

namespace rtstat::server {

namespace {

using nlohmann::ordered_json;
using quilmfm::RealTimeStatisticTask;

const char kJson[] = "application/json";
// A longer value from the request keeps its first 100 bytes and "..." in an
// error message.
constexpr size_t kShownBytes = 100 + 3;

// The HTTP status of a result code of the facade.
int statusOf(long result) {
  // A partial find still answers 200, with what was found.
  if (result == quilmfm::FM_OK || result == quilmfm::FM_PART_FOUND) return 200;
  if (result == quilmfm::FM_NODE_NOT_EXIST) return 404;
  // Every other result code of the facade becomes 500.
  return 500;
}

void answer(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(live::jsonText(body), kJson);
}

// The single value of query parameter name, a whole number from 0 to most;
// fallback when it is absent. False, with the message, otherwise.
bool wholeNumber(const httplib::Request& req, const std::string& name, long most, long fallback,
                 long& value, std::string& error) {
  // Set first, so an absent parameter yields the fallback with success.
  value = fallback;
  if (!req.has_param(name)) return true;
  const std::string text = req.get_param_value(name);
  const std::string range = " must be a whole number from 0 to " + std::to_string(most);
  // Digits only, so "-1", "+5" and " 5" are refused; at most 19 digits keeps stoull below its
  // overflow, since 19 nines is under 2^64.
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    error = "query parameter " + name + range;
    return false;
  }
  const unsigned long long n = std::stoull(text);
  // Catches 19-digit values over most: with most LONG_MAX, "9223372036854775808" passes the check
  // above but is refused here.
  if (n > static_cast<unsigned long long>(most)) {
    error = "query parameter " + name + range;
    return false;
  }
  value = static_cast<long>(n);
  return true;
}

// The media type of a Content-Type value, in lower case.
std::string mediaType(const std::string& contentType) {
  // Parameters after ';' are dropped: "Text/Plain ; charset=utf-8" becomes "text/plain".
  std::string type = contentType.substr(0, contentType.find(';'));
  // An all-blank value gives npos, and npos + 1 is 0, so everything is erased.
  type.erase(type.find_last_not_of(" \t") + 1);
  // The min keeps the erase in range when the string is now empty and the search returns npos.
  type.erase(0, std::min(type.size(), type.find_first_not_of(" \t")));
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

// GET /: what an operator who opens the address in a browser needs: what
// answers here and the links to it. Static, no script and no style.
const char kLandingPage[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>rtstatd</title>
</head>
<body>
<h1>rtstatd</h1>
<p>Real-time alarm statistics of the network management server.</p>
<ul>
<li><a href="metrics">/metrics</a>: the metrics, in the Prometheus text format</li>
<li><a href="healthz">/healthz</a>: liveness</li>
<li><a href="readyz">/readyz</a>: readiness, with the reasons when not ready</li>
<li><a href="api/v1/nes">/api/v1/nes</a>: the NEs with alarms, the most severe first</li>
<li><a href="api/v1/statuses?since=0">/api/v1/statuses?since=0</a>: every node with alarms</li>
<li>/api/v1/node?fdn=FDN: one node</li>
<li>POST /api/v1/feed and POST /api/v1/audit: feed lines and an audit now</li>
</ul>
</body>
</html>
)";

}  // namespace

HttpEndpoint::HttpEndpoint(RuntimeState& state, LibraryGate& gate, const FeedAccess& access,
                           live::Log& log, bool expectChannel, live::HttpLimits limits)
    : m_state(state),
      m_gate(gate),
      m_access(access),
      m_log(log),
      m_expectChannel(expectChannel),
      m_server(limits, [&state](const std::string& operation, int status, double seconds) {
        // Every request is counted under the "http" kind with its operation name, status and
        // duration.
        state.metrics.request("http", operation, std::to_string(status), seconds);
      }) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  m_server.route({"GET", "/", "index", [](Req, Res r) {
                    // Nothing but the page itself: no script, style, frame or form.
                    r.set_header("Content-Security-Policy",
                                 "default-src 'none'; base-uri 'none'; form-action 'none'; "
                                 "frame-ancestors 'none'");
                    r.set_header("X-Content-Type-Options", "nosniff");
                    r.set_content(kLandingPage, "text/html; charset=utf-8");
                  }});
  m_server.route({"GET", "/metrics", "metrics", [this](Req q, Res r) { metrics(q, r); }});
  m_server.route({"GET", "/healthz", "healthz", [](Req, Res r) { r.set_content("ok", "text/plain"); }});
  m_server.route({"GET", "/readyz", "readyz", [this](Req q, Res r) { ready(q, r); }});
  m_server.route({"GET", "/api/v1/statuses", "statuses", [this](Req q, Res r) { statuses(q, r); }});
  m_server.route({"GET", "/api/v1/node", "node", [this](Req q, Res r) { node(q, r); }});
  m_server.route({"GET", "/api/v1/nes", "nes", [this](Req q, Res r) { nes(q, r); }});
  // The feed has no plain handler: its body goes to the streaming handler after feedAllowed,
  // which, like writeAllowed, returns true when it has already answered with a refusal.
  m_server.route({"POST", "/api/v1/feed", "feed", nullptr,
                  [this](Req q, Res r) { return feedAllowed(q, r); }, false,
                  [this](Req q, Res r, const live::HttpServer::BodyReader& read) {
                    feed(q, r, read);
                  }});
  m_server.route({"POST", "/api/v1/audit", "audit", [this](Req q, Res r) { audit(q, r); },
                  [this](Req q, Res r) { return writeAllowed(q, r); }});
}

bool HttpEndpoint::start(const std::string& address, std::string& error) {
  std::string host;
  int port = 0;
  // Short-circuits, so a malformed address never starts the server; error holds the message of
  // whichever step failed.
  return live::parseHttpAddress(address, host, port, error) &&
         m_server.start(host, port, error);
}

bool HttpEndpoint::acting(httplib::Response& res) const {
  // Without a standing source (no HA), the node always acts.
  if (!m_standing) return true;
  const NodeStanding s = m_standing();
  if (s.acting) return true;
  // Empty names become JSON null, as in {"error":"fenced","active":null,"http":null}.
  auto orNull = [](const std::string& v) { return v.empty() ? ordered_json() : ordered_json(v); };
  answer(res, 503,
         ordered_json{
             {"error", s.role}, {"active", orNull(s.active)}, {"http", orNull(s.activeHttp)}});
  return false;
}

std::vector<std::string> HttpEndpoint::unreadyReasons() const {
  std::vector<std::string> reasons;
  if (m_standing) {
    const NodeStanding s = m_standing();
    // A node that does not act gives only this one reason; the checks below are skipped.
    if (!s.acting && s.role == "fenced")
      return {"fenced: the HA lease was not renewed in time; not acting until it is"};
    if (!s.acting)
      return {"standby: " + (s.active.empty() ? std::string("no active node")
                                              : "the active node is " + s.active)};
  }
  if (m_state.stopping) reasons.push_back("stopping");
  if (!m_gate.libraryStarted()) reasons.push_back("not started");
  if (!m_state.serviceBound) reasons.push_back("service not bound");
  if (m_expectChannel && !m_state.channelJoined) reasons.push_back("event channel not joined");
  if (m_state.storeRefusing) reasons.push_back("store refused lines");
  return reasons;
}

void HttpEndpoint::metrics(const httplib::Request&, httplib::Response& res) {
  // The ready gauge is refreshed at each scrape from the same reasons /readyz gives.
  m_state.metrics.ready.Set(unreadyReasons().empty() ? 1 : 0);
  res.set_content(m_state.metrics.render(), live::kMetricsContentType);
}

void HttpEndpoint::ready(const httplib::Request&, httplib::Response& res) {
  const std::vector<std::string> reasons = unreadyReasons();
  if (reasons.empty()) {
    answer(res, 200, ordered_json{{"ready", true}});
  } else {
    answer(res, 503, ordered_json{{"ready", false}, {"reasons", reasons}});
  }
}

bool HttpEndpoint::queryAllowed(const httplib::Request& req, httplib::Response& res,
                                const std::vector<std::string>& params) {
  // Each given parameter must be in the list and appear once: "since=1&since=2" gets 400; these
  // checks come before the HA and startup checks, so a malformed query gets 400 even on a standby.
  for (const auto& p : req.params) {
    if (std::find(params.begin(), params.end(), p.first) == params.end()) {
      live::HttpServer::error(res, 400,
                              "unknown query parameter " + text::clipped(p.first, kShownBytes));
      return false;
    }
    if (req.get_param_value_count(p.first) > 1) {
      live::HttpServer::error(res, 400, "query parameter " + p.first + " given more than once");
      return false;
    }
  }
  if (!acting(res)) return false;
  if (!m_library) {
    live::HttpServer::error(res, 503, "rtstatd is starting: the statistics are not served yet");
    return false;
  }
  return true;
}

void HttpEndpoint::statuses(const httplib::Request& req, httplib::Response& res) {
  if (!queryAllowed(req, res, {"since"})) return;
  long since = 0;
  std::string error;
  if (!wholeNumber(req, "since", LONG_MAX, 0, since, error)) {
    live::HttpServer::error(res, 400, error);
    return;
  }
  std::list<quilmfm::NEStatus_t> list;
  // The call starts from since and may move timestamp on; it is answered as the call leaves it.
  long timestamp = since;
  long rc;
  {
    // A shared lock: queries run alongside one another but not alongside a holder of the mutex's
    // exclusive lock.
    std::shared_lock<std::shared_mutex> gate(m_gate.mutex());
    rc = RealTimeStatisticTask::instance()->getNEStatus(list, timestamp);
  }
  answer(res, statusOf(rc),
         ordered_json{
             {"result", rc}, {"timestamp", timestamp}, {"statuses", scenario::statusesJson(list)}});
}

void HttpEndpoint::node(const httplib::Request& req, httplib::Response& res) {
  if (!queryAllowed(req, res, {"fdn"})) return;
  const std::string fdn = req.get_param_value("fdn");
  if (fdn.empty()) {
    live::HttpServer::error(res, 400, "query parameter fdn is required and may not be empty");
    return;
  }
  quilmfm::NEStatus_t status;
  long rc;
  {
    std::shared_lock<std::shared_mutex> gate(m_gate.mutex());
    rc = RealTimeStatisticTask::instance()->getNEAlarmInfo(fdn, status);
  }
  // The node's status is given only for FM_OK; any other code, partial finds included, gives null.
  answer(res, statusOf(rc),
         ordered_json{
             {"result", rc},
             {"status", rc == quilmfm::FM_OK ? scenario::statusJson(status) : ordered_json()}});
}

void HttpEndpoint::nes(const httplib::Request& req, httplib::Response& res) {
  if (!queryAllowed(req, res, {"limit", "offset"})) return;
  long limit = 0;
  long offset = 0;
  std::string error;
  // limit runs from 0 to kMostLimit and defaults to kDefaultLimit; offset takes any long; the
  // first failure's message is answered.
  if (!wholeNumber(req, "limit", kMostLimit, kDefaultLimit, limit, error) ||
      !wholeNumber(req, "offset", LONG_MAX, 0, offset, error)) {
    live::HttpServer::error(res, 400, error);
    return;
  }
  std::list<quilmfm::NEStatus_t> all;
  // 0, as in /api/v1/statuses?since=0, asks for every node.
  long timestamp = 0;
  long rc;
  {
    std::shared_lock<std::shared_mutex> gate(m_gate.mutex());
    rc = RealTimeStatisticTask::instance()->getNEStatus(all, timestamp);
  }
  // The pointers point into all, which is not changed after this, so they stay valid through the
  // sort and the page.
  struct Ne {
    const quilmfm::NEStatus_t* status;
    long maxLevel;
  };
  std::vector<Ne> nes;
  for (const quilmfm::NEStatus_t& s : all) {
    // Only NE-type nodes are kept, each with its highest level computed once for the sort.
    if (s.lNodeType == quilmfm::NE_NODE_TYPE) nes.push_back({&s, neMaxLevel(s.lstAlmStat)});
  }
  // The whole list is sorted on each request, before the page is cut from it.
  std::sort(nes.begin(), nes.end(), [](const Ne& a, const Ne& b) {
    return moreSevere(a.maxLevel, a.status->strFDN, b.maxLevel, b.status->strFDN);
  });
  ordered_json page = ordered_json::array();
  // The offset is clamped to the count: with 5 NEs, offset 10 starts at 5 and gives an empty page
  // with total 5; limit 0 also gives an empty page.
  for (size_t i = static_cast<size_t>(std::min<long>(offset, static_cast<long>(nes.size())));
       i < nes.size() && page.size() < static_cast<size_t>(limit); ++i) {
    // Only the cells of the full status are kept in a page entry.
    ordered_json cells = scenario::statusJson(*nes[i].status)["cells"];
    page.push_back(ordered_json{{"fdn", nes[i].status->strFDN},
                                {"maxLevel", nes[i].maxLevel > 0 ? ordered_json(nes[i].maxLevel)
                                                                 : ordered_json()},
                                {"cells", std::move(cells)}});
  }
  // total counts every NE, not the page.
  answer(res, statusOf(rc),
         ordered_json{{"result", rc}, {"total", nes.size()}, {"nes", std::move(page)}});
}

// Returns true when it has answered with a refusal, false when the request may go on.
bool HttpEndpoint::writeAllowed(const httplib::Request& req, httplib::Response& res) const {
  // Users' credentials (Basic) may come besides the token (Bearer).
  switch (m_access.check(live::HttpServer::authorization(req, "Bearer"), req.remote_addr)) {
    case FeedAccess::UNAUTHORIZED:
      res.set_header("WWW-Authenticate", "Bearer realm=\"rtstatd\"");
      live::HttpServer::error(res, 401, req.path + " needs the header Authorization: Bearer TOKEN");
      return true;
    case FeedAccess::FORBIDDEN:
      live::HttpServer::error(
          res, 403,
          "without a token file rtstatd answers " + req.path + " from loopback addresses only");
      return true;
    case FeedAccess::ALLOWED:
      break;
  }
  return false;
}

bool HttpEndpoint::feedAllowed(const httplib::Request& req, httplib::Response& res) {
  if (writeAllowed(req, res)) return true;
  const std::string type = mediaType(req.get_header_value("Content-Type"));
  // Any other type, an absent header's empty one included, gets 415 with the type clipped to
  // kShownBytes.
  if (type != "application/x-ndjson" && type != "application/jsonl" && type != "text/plain") {
    live::HttpServer::error(
        res, 415,
        "the feed takes Content-Type application/x-ndjson, application/jsonl or "
        "text/plain, got \"" +
            text::clipped(type, kShownBytes) + "\"");
    return true;
  }
  return false;
}

void HttpEndpoint::feed(const httplib::Request& req, httplib::Response& res,
                        const live::HttpServer::BodyReader& read) {
  // Checked before any of the body is read, and again in playBody before anything is played.
  if (!acting(res)) return;
  // Null until a player is set; the load gives this request one player throughout.
  FeedPlayer* player = m_player.load();
  if (player == nullptr) {
    live::HttpServer::error(res, 503, "rtstatd is starting: the feed is not open yet");
    return;
  }
  size_t bytes = 0;
  {
    // Each line is checked as soon as it has come whole, and only its
    // checked form is kept until the body is played; the body itself is
    // never held whole.
    std::vector<FeedPlayer::Line> batch;
    std::string partial;  // the line coming in
    long lines = 0;
    // Chunks may split a line: partial carries its start across calls, so "a\nb" then "c\n" give
    // lines "a" and "bc", numbered from 1.
    const bool whole = read([&](const char* data, size_t size) {
      bytes += size;
      const char* const end = data + size;
      while (data < end) {
        const char* newline = static_cast<const char*>(std::memchr(data, '\n', end - data));
        if (newline == nullptr) {
          partial.append(data, end);
          break;
        }
        partial.append(data, newline);
        batch.push_back(player->check(partial, ++lines, false));
        partial.clear();
        data = newline + 1;
      }
      return true;
    });
    // A body not read whole plays nothing; the warning is logged only when some lines had already
    // come.
    if (!whole) {
      if (lines > 0) {
        m_log.warning("POST /api/v1/feed from " + req.remote_addr + ": the body was not read whole" +
                      (m_server.stopping() ? " (rtstatd is stopping)" : "") + ": its " +
                      std::to_string(lines) + " line" + (lines == 1 ? "" : "s") +
                      " received were not played");
      }
    } else {
      // Lines as the feed file has them: a last line without a newline is a line.
      if (!partial.empty()) batch.push_back(player->check(partial, ++lines, false));
      // Swapping with an empty string frees the buffer, which clear() would keep, before the batch
      // is played.
      std::string().swap(partial);
      playBody(req, res, *player, batch, lines);
    }
  }
  // A large body leaves the freed memory of its lines in the worker's
  // heap: it is handed back, as after the service's large FDN lists.
  if (bytes > kTrimAfterBytes) giveMemoryBack();
}

void HttpEndpoint::playBody(const httplib::Request& req, httplib::Response& res,
                            FeedPlayer& player, std::vector<FeedPlayer::Line>& batch, long lines) {
  long applied = 0;
  size_t refused = 0;
  long notPlayed = 0;
  ordered_json errors = ordered_json::array();
  // Every refusal is counted, but only the first kListedErrors are listed, each clipped to
  // kMessageBytes.
  auto refuse = [&](long line, const std::string& message) {
    if (++refused <= kListedErrors) {
      errors.push_back(
          ordered_json{{"line", line}, {"message", text::clipped(message, kMessageBytes)}});
    }
  };
  if (m_server.stopping()) {
    // Nothing of the body is stored or played: its first line says so.
    notPlayed = lines;
    if (lines > 0) {
      errors.push_back(ordered_json{
          {"line", 1}, {"message", "not played, nor any line after it: rtstatd is stopping"}});
    }
  } else {
    // A node that no longer acts (HA) stores and plays nothing of it.
    if (!acting(res)) return;
    player.playBatch(batch);
    // Outcomes other than PLAYED and REFUSED count in neither figure.
    for (const FeedPlayer::Line& line : batch) {
      if (line.outcome.kind == FeedPlayer::Outcome::PLAYED) ++applied;
      if (line.outcome.kind == FeedPlayer::Outcome::REFUSED) refuse(line.number, line.outcome.error);
    }
  }
  // The checked lines are freed before the reply is built.
  std::vector<FeedPlayer::Line>().swap(batch);
  ordered_json out{{"lines", lines}, {"applied", applied}, {"errors", std::move(errors)}};
  // Reports how many refusals the list leaves out: refused minus kListedErrors.
  if (refused > kListedErrors) out["errorsNotListed"] = refused - kListedErrors;
  // Acknowledged only while this node still acts (HA).
  if (!acting(res)) return;
  // Only now is the reply answered, after the second acting() check.
  answer(res, 200, out);
  // Logged only when some line was not played or was refused.
  if (notPlayed > 0 || refused > 0) {
    // The first few reasons, each cut short: the sender has them all.
    constexpr size_t kLoggedReasons = 3;
    constexpr size_t kLoggedBytes = 200 + 3;
    std::string reasons;
    ordered_json first = ordered_json::array();
    // A body not played logs no per-line reasons, only the summary.
    const size_t shown = notPlayed > 0 ? 0 : std::min(kLoggedReasons, out["errors"].size());
    for (size_t i = 0; i < shown; ++i) {
      const ordered_json& e = out["errors"][i];
      const std::string message = text::clipped(e["message"].get<std::string>(), kLoggedBytes);
      reasons += (i == 0 ? "; line " : ", line ") + std::to_string(e["line"].get<long>()) + ": " +
                 message;
      first.push_back(ordered_json{{"line", e["line"]}, {"message", message}});
    }
    // More refusals than the three shown get ", ...": 5 refused logs three reasons, then the mark.
    if (notPlayed == 0 && refused > kLoggedReasons) reasons += ", ...";
    ordered_json fields{{"request", "POST /api/v1/feed"},
                        {"peer", req.remote_addr},
                        {"lines", lines},
                        {"refused", refused}};
    if (notPlayed > 0) fields["notPlayed"] = notPlayed;
    if (!first.empty()) fields["errors"] = std::move(first);
    // The summary names either the lines not played for the stop or the refused count with its
    // reasons.
    m_log.write(live::LogLevel::Warning, "POST /api/v1/feed from " + req.remote_addr, fields,
                notPlayed > 0 ? std::to_string(notPlayed) + " of " + std::to_string(lines) +
                                    " lines not played: rtstatd is stopping"
                              : std::to_string(refused) + " of " + std::to_string(lines) +
                                    " lines refused" + reasons);
  }
}

void HttpEndpoint::audit(const httplib::Request& req, httplib::Response& res) {
  // The audit takes no query parameters: any one gets 400.
  if (!queryAllowed(req, res, {})) return;
  Auditor* auditor = m_auditor.load();
  if (auditor == nullptr) {
    live::HttpServer::error(res, 503, "rtstatd is starting: audits are not served yet");
    return;
  }
  ordered_json line;
  // False while another audit runs, which is answered 409 rather than waited on.
  if (!auditor->auditNowUnlessBusy(line)) {
    live::HttpServer::error(res, 409,
                            "an audit is running; its line and figures follow when it ends");
    return;
  }
  // An audit that had nothing to do gives its reason under "skipped", answered 503.
  if (line.contains("skipped")) {
    live::HttpServer::error(res, 503, "nothing to audit: " + line["skipped"].get<std::string>());
    return;
  }
  answer(res, 200, line);
}

}  // namespace rtstat::server

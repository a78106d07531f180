// The watch loop without an ORB: servers of the test's own behind the
// Servers interface, items put straight into the inbox, and sinks that
// record what they are told, on a clock of the test's own. The resyncs
// (join, gap, restart, reconnect), coalesced and rate-limited, the events
// older than a full query, the servers that cannot be repaired, a server
// that cannot be reached, and where warnings go.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/FMResult.h"
#include "live/Log.h"
#include "watch/Inbox.h"
#include "watch/JsonLinesSink.h"
#include "watch/ServerChecks.h"
#include "watch/Servers.h"
#include "watch/ViewSink.h"
#include "watch/Warnings.h"
#include "watch/WatchLoop.h"
#include "watch/WatchStats.h"

namespace {

using rtstat::watch::InboxItem;
using std::chrono::milliseconds;

// One node of type 1 with a single cell of count n.
quilmfm::NEStatusSeq statuses(const std::string& fdn, long n) {
  quilmfm::NEStatusSeq s;
  s.length(1);
  s[0].lNodeType = 1;
  s[0].strFDN = fdn.c_str();
  s[0].lstAlmStat.length(1);
  s[0].lstAlmStat[0].lNum = n;
  s[0].lstAlmStat[0].cStatus = 1;
  s[0].lstAlmStat[0].cLevel = 2;
  return s;
}

class FakeServers : public rtstat::watch::Servers {
 public:
  struct Server {
    bool reachable = true;
    long rc = quilmfm::FM_OK;
    long count = 1;  // the count of its one node, "ne-NAME"
    int fetches = 0;
    int refreshes = 0;
  };
  std::map<std::string, Server> servers;
  bool alive = true;
  int joins = 0;

  bool fetchAll(const std::string& name, quilmfm::NEStatusSeq_var& out, long& rc,
                std::string& error) override {
    Server& s = servers[name];
    ++s.fetches;
    if (!s.reachable) {
      error = "cannot query server \"" + name + "\"";
      return false;
    }
    out = new quilmfm::NEStatusSeq(statuses("ne-" + name, s.count));
    rc = s.rc;
    return true;
  }
  bool requestFullRefresh(const std::string& name, std::string&) override {
    ++servers[name].refreshes;
    return true;
  }
  bool channelAlive() override { return alive; }
  bool joinChannel(std::string&) override {
    ++joins;
    alive = true;
    return true;
  }
};

// Records what it is told, one string per call.
class RecordingSink : public rtstat::watch::ViewSink {
 public:
  std::vector<std::string> calls;
  bool terminal = false;
  bool quit = false;

  void joined(const rtstat::watch::WatchView& view) override {
    calls.push_back("joined " + std::to_string(view.size()));
  }
  void applied(const rtstat::watch::StatusEvent& e, const rtstat::watch::WatchView&) override {
    calls.push_back("applied " + e.server + " " + std::to_string(e.statusTimeStamp));
  }
  void resync(const std::string& server, const std::string& reason) override {
    calls.push_back("resync " + server + " " + reason);
  }
  void note(const std::string& text) override { calls.push_back("note " + text); }
  void verified(const std::string& server, const rtstat::watch::VerifyOutcome& o) override {
    calls.push_back("verified " + server + " " + std::to_string(o.drift) + " of " +
                    std::to_string(o.checked));
  }
  void serverChecked(const rtstat::watch::ServerCheck& c, bool changed) override {
    calls.push_back("checked " + c.server + (c.answered ? " answers" : " fails") +
                    (changed ? " (changed)" : ""));
  }
  bool quitRequested() override { return quit; }
  bool holdsTerminal() const override { return terminal; }
};

InboxItem event(const std::string& server, long number, long count) {
  InboxItem item;
  item.event.server = server;
  item.event.statusTimeStamp = number;
  item.event.statuses = statuses("ne-" + server, count);
  return item;
}

InboxItem serverStart(const std::string& server) {
  InboxItem item;
  item.serverStart = true;
  item.event.server = server;
  return item;
}

class WatchLoopTest : public ::testing::Test {
 protected:
  WatchLoopTest() { log.setClock([] { return std::chrono::system_clock::time_point(); }); }

  // A loop repairing the given servers, with the counters first (as the
  // watch has them) and two sinks (a recording one and a second that only
  // has to be told the same).
  rtstat::watch::WatchLoop& loop(const std::vector<std::string>& repaired) {
    return loop(rtstat::watch::WatchSettings{repaired, "RtStatEvents", -1, 0, nullptr});
  }
  rtstat::watch::WatchLoop& loop(const rtstat::watch::WatchSettings& settings) {
    sinks.add(&stats);
    sinks.add(&sink);
    sinks.add(&second);
    rtstat::watch::WatchSettings s = settings;
    if (!s.clock) s.clock = [this] { return clock; };
    m_loop = std::make_unique<rtstat::watch::WatchLoop>(s, servers, inbox, sinks, skips, log,
                                                     [this] { return disconnected; }, nullptr);
    return *m_loop;
  }
  // A loop that verifies server A at every turn and judges at the next
  // turn whose inbox was empty; dropEvent as the test hook.
  rtstat::watch::WatchLoop& verifyingLoop(long dropEvent) {
    rtstat::watch::WatchSettings settings{{"A"}, "RtStatEvents", -1, 0, nullptr};
    // The clock moves on a little at each look, so that a verify is due at
    // every turn.
    settings.clock = [this] { return clock += std::chrono::microseconds(1); };
    settings.verifyEvery = 1e-9;
    settings.verifySettle = milliseconds(0);
    settings.dropEvent = dropEvent;
    return loop(settings);
  }
  std::vector<std::string> callsFrom(size_t first) const {
    return std::vector<std::string>(sink.calls.begin() + static_cast<std::ptrdiff_t>(first),
                                    sink.calls.end());
  }
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const std::string& c : sink.calls) {
      if (c.rfind("note ", 0) == 0) out.push_back(c.substr(5));
    }
    return out;
  }

  FakeServers servers;
  rtstat::watch::Inbox inbox;
  std::ostringstream err;
  rtstat::live::Log log{"rtstat-watch", err};
  rtstat::watch::SkipReporter skips{log};
  rtstat::watch::ViewSinks sinks;
  rtstat::watch::WatchStats stats;
  RecordingSink sink;
  RecordingSink second;
  bool disconnected = false;
  rtstat::watch::WatchLoop::Clock::time_point clock{std::chrono::hours(1)};
  std::unique_ptr<rtstat::watch::WatchLoop> m_loop;
};

TEST_F(WatchLoopTest, GapsAndRestartsOfRepairedServersAreResyncedOthersAreWarnedOnce) {
  rtstat::watch::WatchLoop& watch = loop({"A"});
  watch.start();
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"resync A join", "joined 1"}));
  EXPECT_EQ(servers.servers["A"].fetches, 1);
  EXPECT_EQ(servers.servers["A"].refreshes, 1);

  servers.servers["A"].count = 7;
  inbox.put(event("A", 2, 3));
  inbox.put(event("A", 4, 4));  // 3 was lost
  inbox.put(serverStart("A"));
  inbox.put(event("A", 9, 2));  // starts A's new numbering: no gap
  inbox.put(event("C", 2, 1));
  inbox.put(event("C", 5, 1));  // C is not repaired: one warning per kind
  inbox.put(event("C", 9, 1));
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  // The gap comes within the rate limit of the join: put off; the restart
  // joins it. Ten seconds after the join it runs, once.
  EXPECT_EQ(servers.servers["A"].fetches, 1);
  clock += rtstat::watch::ResyncSchedule::MIN_INTERVAL;
  ASSERT_TRUE(watch.turn(milliseconds(0)));

  const std::vector<std::string> expected = {
      "resync A join",
      "joined 1",
      "applied A 2",
      "applied A 4",
      "applied A 9",
      "applied C 2",
      "applied C 5",
      "note events of server \"C\" were lost: it is not a --server of this watch, so its view "
      "cannot be repaired",
      "applied C 9",
      "resync A gap",
  };
  EXPECT_EQ(sink.calls, expected);
  EXPECT_EQ(second.calls, expected);
  EXPECT_EQ(servers.servers["A"].fetches, 2);
  EXPECT_EQ(servers.servers["A"].refreshes, 2);
  // The view holds A's full query and C's last event.
  EXPECT_EQ(rtstat::watch::viewLine(watch.view().statuses()),
            R"({"out":"view","statuses":[{"type":1,"fdn":"ne-A","cells":[[7,1,2]]},)"
            R"({"type":1,"fdn":"ne-C","cells":[[1,1,2]]}]})");
  // No sink holds the terminal: the warning is on standard error too.
  EXPECT_EQ(err.str(), "1970-01-01T00:00:00.000Z warning rtstat-watch: " + notes()[0] + "\n");
  // The counters show the gaps the view found: A's 2 -> 4, C's 2 -> 5 -> 9.
  EXPECT_EQ(stats.gaps(), 3u);
}

// A lossy server gets one resync per rate-limit interval, whatever the
// number of gaps; events that were queued when a full query was sent never
// bring back the older counts they carry.
TEST_F(WatchLoopTest, EventsQueuedBeforeAFullQueryArePassedOverAndGapsJoinAPendingResync) {
  rtstat::watch::WatchLoop& watch = loop({"A"});
  FakeServers::Server& a = servers.servers["A"];
  inbox.put(event("A", 2, 3));  // waiting when the watch joins
  watch.start();
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(watch.view().serverStatuses("A")[0].cells[0].count, 1);  // the query's, not 3
  inbox.put(event("A", 3, 5));  // follows 2: no gap
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(watch.view().serverStatuses("A")[0].cells[0].count, 5);

  // Gaps within the interval: one resync, at its end.
  for (long n : {5, 7, 9}) {
    inbox.put(event("A", n, 6));
    ASSERT_TRUE(watch.turn(milliseconds(0)));
    clock += std::chrono::seconds(3);
  }
  EXPECT_EQ(a.fetches, 1);
  clock += std::chrono::seconds(1);  // 10 s after the join
  a.count = 8;
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(a.fetches, 2);
  EXPECT_EQ(a.refreshes, 2);
  EXPECT_EQ(watch.view().serverStatuses("A")[0].cells[0].count, 8);

  // A gap once the interval has passed is resynced at once; the event
  // behind it in the same batch was queued before the query: passed over.
  clock += rtstat::watch::ResyncSchedule::MIN_INTERVAL;
  a.count = 20;
  inbox.put(event("A", 12, 9));
  inbox.put(event("A", 13, 11));
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(a.fetches, 3);
  EXPECT_EQ(watch.view().serverStatuses("A")[0].cells[0].count, 20);
  inbox.put(event("A", 14, 4));  // after the query: applied, and no gap
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(watch.view().serverStatuses("A")[0].cells[0].count, 4);
  EXPECT_EQ(a.fetches, 3);
  // The counters count the gaps 3 -> 5 -> 7 -> 9 -> 12 and nothing more:
  // 13, passed over, moved the numbering on, so 14 is no gap.
  EXPECT_EQ(stats.gaps(), 4u);

  std::vector<std::string> resyncs;
  for (const std::string& c : sink.calls) {
    if (c.rfind("resync ", 0) == 0) resyncs.push_back(c);
  }
  EXPECT_EQ(resyncs, (std::vector<std::string>{"resync A join", "resync A gap", "resync A gap"}));
}

TEST_F(WatchLoopTest, AnUnreachableServerIsTriedAgainAndWarningsStayOffATerminalSink) {
  sink.terminal = true;
  servers.servers["B"].reachable = false;
  servers.servers["D"].rc = quilmfm::FM_FAIL;  // answers, with no statistics
  rtstat::watch::WatchLoop& watch = loop({"B", "D"});
  watch.start();
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "cannot query server \"B\"; trying again in 3 s",
                         "server \"D\" has no statistics to give (code 33002): the view keeps "
                         "what the channel brings"}));
  EXPECT_EQ(servers.servers["B"].refreshes, 0);
  EXPECT_EQ(servers.servers["D"].refreshes, 1);
  EXPECT_EQ(err.str(), "");

  // The channel told the consumer it was disconnected: the loop finds the
  // connection gone, joins again and resyncs every server: B's joins the
  // retry it waits for, D's waits out the rate limit after its join.
  servers.alive = false;
  disconnected = true;
  sink.calls.clear();
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  disconnected = false;
  EXPECT_EQ(servers.joins, 1);
  EXPECT_EQ(sink.calls, (std::vector<std::string>{
                            "note lost the connection to the event channel \"RtStatEvents\"; "
                            "joining again",
                            "note joined the event channel \"RtStatEvents\" again"}));
  sink.calls.clear();
  clock += rtstat::watch::ResyncSchedule::MIN_INTERVAL;
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(sink.calls,
            (std::vector<std::string>{
                "resync B join", "note cannot query server \"B\"; trying again in 6 s",
                "resync D reconnect",
                "note server \"D\" has no statistics to give (code 33002): the view keeps what "
                "the channel brings"}));
  EXPECT_EQ(servers.servers["B"].fetches, 2);
  EXPECT_EQ(servers.servers["D"].fetches, 2);

  sink.quit = true;
  EXPECT_FALSE(watch.turn(milliseconds(0)));
}

// A watch that lost an event without seeing a gap (the test hook drops it
// unapplied, the numbering goes on) holds a view the server's full query
// contradicts: the verify names the node and resyncs the server, after
// which the next verify finds the view clean. The drift's resync goes
// through the schedule like any other: put off until MIN_INTERVAL after the
// join, and no verify of that server is asked while it waits.
TEST_F(WatchLoopTest, VerifyCatchesAnEventLostWithoutAGapAndResyncs) {
  rtstat::watch::WatchLoop& watch = verifyingLoop(1);
  watch.start();
  const size_t joined = sink.calls.size();
  servers.servers["A"].count = 5;
  inbox.put(event("A", 2, 5));  // dropped
  inbox.put(event("B", 2, 1));  // numbering of another server, applied
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // applies; asks A for its full query
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // judges; the resync is put off
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // still put off: no verify asked
  EXPECT_EQ(servers.servers["A"].fetches, 2);  // the join's and the verify's
  clock += rtstat::watch::ResyncSchedule::MIN_INTERVAL;
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // resyncs, asks again
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // judges
  EXPECT_EQ(callsFrom(joined),
            (std::vector<std::string>{
                "applied B 2", "verified A 1 of 1",
                "note server \"A\": 1 of 1 nodes of the view differ from its full query",
                "resync A drift", "verified A 0 of 1"}));
  EXPECT_EQ(watch.verifies().at("A").outcome, rtstat::watch::WatchLoop::VerifyState::CLEAN);
  EXPECT_EQ(watch.verifies().at("A").checked, 1u);
  EXPECT_EQ(rtstat::watch::viewLine(watch.view().serverStatuses("A")),
            R"({"out":"view","statuses":[{"type":1,"fdn":"ne-A","cells":[[5,1,2]]}]})");

  servers.servers["A"].reachable = false;
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(watch.verifies().at("A").outcome, rtstat::watch::WatchLoop::VerifyState::UNREACHABLE);
}

// What the query saw before the view did is carried by the server's next
// events: those nodes are not judged. A full event in the window replaces
// the view as of a later moment: that verify is dropped and a new one asked.
TEST_F(WatchLoopTest, VerifyLeavesOutWhatEventsCarryAfterTheQuery) {
  rtstat::watch::WatchLoop& watch = verifyingLoop(0);
  watch.start();
  const size_t joined = sink.calls.size();
  servers.servers["A"].count = 5;
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // the query sees 5, the view holds 1
  inbox.put(event("A", 2, 5));              // in flight when the query ran
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // judges: nothing left to judge
  servers.servers["A"].count = 6;
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // judges a clean view; asks (sees 6)
  inbox.put(event("A", 0, 6));              // a full event: the verify is dropped
  ASSERT_TRUE(watch.turn(milliseconds(0)));  // and a new one asked
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(callsFrom(joined),
            (std::vector<std::string>{"applied A 2", "verified A 0 of 0", "verified A 0 of 1",
                                      "applied A 0", "verified A 0 of 1"}));
}

}  // namespace

namespace {

rtstat::watch::ServerCheck check(const std::string& server, bool answered, int second) {
  rtstat::watch::ServerCheck c;
  c.server = server;
  c.answered = answered;
  if (!answered) c.error = "server \"" + server + "\" does not answer: TRANSIENT";
  c.at = std::chrono::system_clock::time_point(std::chrono::seconds(second));
  return c;
}

// A server's liveness checks, taken at the loop's turns: only a change of
// answer is a change (the first check when it fails), it is a warning when
// the server stops answering and news at info level when it answers again;
// the JSON line and the state follow; a server back is resynced.
TEST_F(WatchLoopTest, LivenessChecksTellWhenAServerStopsAndStartsAnswering) {
  std::ostringstream out;
  rtstat::watch::JsonLinesSink json(out);
  sinks.add(&json);
  rtstat::watch::WatchLoop& watch = loop({"A"});
  std::vector<rtstat::watch::ServerCheck> pending;
  watch.setServerChecks([&pending] { return std::exchange(pending, {}); });
  watch.start();
  const size_t first = sink.calls.size();
  pending = {check("A", true, 1)};
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(rtstat::watch::serverState(stats.servers().at("A"), clock),
            rtstat::watch::ServerState::QUIET) << "answers, no event yet";
  pending = {check("A", false, 3), check("A", false, 5)};
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  const rtstat::watch::WatchStats::Server& a = stats.servers().at("A");
  EXPECT_EQ(rtstat::watch::serverState(a, clock), rtstat::watch::ServerState::UNREACHABLE);
  EXPECT_EQ(a.since, check("A", false, 3).at) << "unreachable since the first failed check";
  EXPECT_EQ(a.answered, check("A", true, 1).at) << "its data as of the last answer";
  clock += rtstat::watch::ResyncSchedule::MIN_INTERVAL;
  pending = {check("A", true, 7), check("B", false, 7)};
  ASSERT_TRUE(watch.turn(milliseconds(0)));
  EXPECT_EQ(a.since, check("A", true, 7).at);

  EXPECT_EQ(callsFrom(first),
            (std::vector<std::string>{
                "checked A answers",
                "checked A fails (changed)",
                "note server \"A\" is unreachable: server \"A\" does not answer: TRANSIENT; its "
                "figures are shown as stale until it answers again",
                "checked A fails",
                "checked A answers (changed)",
                "note server \"A\" answers again",
                // What it published while away may be lost: its view is asked for again.
                "resync A reconnect",
                "checked B fails (changed)",
                "note server \"B\" is unreachable: server \"B\" does not answer: TRANSIENT; its "
                "figures are shown as stale until it answers again",
            }));
  const std::string lines = out.str();
  for (const char* line :
       {"{\"out\":\"server\",\"server\":\"A\",\"state\":\"unreachable\",\"since\":"
        "\"1970-01-01T00:00:03.000Z\",\"error\":\"server \\\"A\\\" does not answer: TRANSIENT\"}\n",
        "{\"out\":\"server\",\"server\":\"A\",\"state\":\"up\",\"since\":"
        "\"1970-01-01T00:00:07.000Z\"}\n"}) {
    EXPECT_NE(lines.find(line), std::string::npos) << line << lines;
  }
  EXPECT_EQ(lines.find("00:00:05"), std::string::npos) << "no line without a change";
  EXPECT_NE(err.str().find("warning rtstat-watch: server \"A\" is unreachable"), std::string::npos)
      << err.str();
  EXPECT_NE(err.str().find("info rtstat-watch: server \"A\" answers again"), std::string::npos)
      << err.str();
}

TEST(ServerState, UpQuietUnreachableOrUnchecked) {
  using rtstat::watch::ServerState;
  using rtstat::watch::WatchStats;
  const WatchStats::Clock::time_point now{std::chrono::hours(1)};
  struct Case {
    bool checked, up, seen;
    std::chrono::seconds age;
    ServerState want;
  };
  const Case cases[] = {
      {false, false, true, std::chrono::seconds(1), ServerState::UNCHECKED},
      {true, true, true, std::chrono::seconds(2), ServerState::UP},
      {true, true, true, WatchStats::LATE, ServerState::UP},
      {true, true, true, WatchStats::LATE + std::chrono::seconds(1), ServerState::QUIET},
      {true, true, false, std::chrono::seconds(0), ServerState::QUIET},
      {true, false, true, std::chrono::seconds(1), ServerState::UNREACHABLE},
  };
  for (const Case& c : cases) {
    WatchStats::Server s;
    s.checked = c.checked;
    s.up = c.up;
    s.seen = c.seen;
    s.last = now - c.age;
    EXPECT_EQ(rtstat::watch::serverState(s, now), c.want)
        << c.checked << c.up << c.seen << " " << c.age.count();
  }
}

}  // namespace
